#pragma once
// The camera, measuring and window layout groups of the UI regression run.
// The camera group shows the main window off screen in the 3D view and notes
// the central splitter's geometry; the Quick Clip popup group runs between
// the two; the window layout group compares against the noted geometry and
// hides the window again.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Writes "measurement_endpoints.png" and "center_cross_pan.png" into `folder`.
void tarvikUiRegressionCameraGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Writes "fixed_workspace.png" into `folder`.
void tarvikUiRegressionWindowLayoutGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
