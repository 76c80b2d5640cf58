#pragma once
// The virtual forest and walk groups of the UI regression run; the
// "--virtual-forest-check" self-check runs the same groups. Each records its
// assertions into the record in order and writes its pictures into `folder`.

#include <QString>

namespace tarvik {

class TarvikMainWindow;
struct UiRegressionRecord;

// The Virtual Forest dialog as it opens (its two tree modes, its size, no
// stray windows), on a one-point, one-tree scene set aside for the group;
// saves "virtual_forest_simple.png" and "virtual_forest_svs.png".
void tarvikUiRegressionForestPanelGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// The 3D view's forest picking check, the forest's distance limit and the
// walk physics check.
void tarvikUiRegressionForestPickingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Six pictures of the forester figures in walk mode on a flat stand set aside
// for the group ("walk_forester_*.png").
void tarvikUiRegressionForesterCapturesGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                             const QString& folder);
// The properties panel of the Virtual Forest layer and its two settings.
void tarvikUiRegressionForestLayerPanelGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                             const QString& folder);
// The ground the forest stands on without a DTM; leaves a 40 x 40 lattice of
// points in the scene, with its DTM and height-above-ground flag put back.
void tarvikUiRegressionForestGroundGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
