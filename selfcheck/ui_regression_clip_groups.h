#pragma once
// The clip layer and Quick Clip groups of the UI regression run. The first
// runs after the assistant-window group on the fixtures the LAS fixture group
// left resident; the second runs inside the camera group, after its pivot
// checks, and applies a Quick Clip.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Clip layer, layer toggles and the Quick Clip OUT/IN preview; the clip steps
// need more than two resident points.
void tarvikUiRegressionClipLayerGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// The Quick Clip popup and an apply that keeps both cameras; nothing without
// resident points.
void tarvikUiRegressionQuickClipCameraGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                            const QString& folder);

} // namespace tarvik
