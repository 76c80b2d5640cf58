#pragma once
// The "AlphaShape3D Crowns" layer that an Individual Tree Metrics run leaves
// in the scene: one translucent triangle mesh of every measured crown surface,
// coloured per tree, with one geometry-free feature per tree whose attributes
// are that tree's metrics (the layer's attribute table lists them). The mesh
// holds heights above ground; the ground under each tree travels with every
// vertex so the 3D view can stand the crowns on the terrain.

#include <QColor>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

#include "canopy/tree_attributes.h"
#include "scene/layer_records.h"

namespace tarvik {

class QtSceneModel;
struct DTMGrid;
struct WorkflowNode;

inline constexpr const char* kAlphaShapeCrownLayerName = "AlphaShape3D Crowns";

// The attribute columns of the layer, in table order.
const QStringList& alphaShapeCrownAttributeNames();

// The colour of a tree's crown: golden-angle hues, so neighbouring IDs differ.
QColor alphaShapeCrownColor(std::uint32_t treeId);

// The layer for `trees` (only trees whose surface has at least nine vertices
// get triangles and a feature). `opacityPercent` is the crown surface opacity
// of the run; `treesWithSurface` receives the number of trees drawn.
VectorLayerRecord buildAlphaShapeCrownLayer(const std::vector<TarvikTreeAttribute>& trees, const DTMGrid& dtm,
                                            double opacityPercent, int* treesWithSurface = nullptr);

// What decides whether a run leaves a crown layer.
struct AlphaShapeCrownRun {
    bool interactive = false;
    bool displayCrowns = false;  // the dialog's display box (interactive runs)
    double opacityPercent = 70.0;
    // The workflow node being run when the workflow hands the run over; a
    // run without one displays the crowns unless it is interactive.
    const WorkflowNode* currentNode = nullptr;
};

// Removes every "AlphaShape3D Crowns" layer of the scene and, when the run
// displays crowns and the scene's tree table has surfaces, appends the new
// one built from the scene's trees and DTM. `log` receives the summary line.
// True when the scene's vector-layer list changed.
bool replaceAlphaShapeCrownLayer(QtSceneModel& scene, const AlphaShapeCrownRun& run,
                                 const std::function<void(const QString&)>& log);

} // namespace tarvik
