#pragma once
// The Individual Tree Metrics tool: measures every labelled tree of the
// resident cloud (labels from a tree segmentation run or from the tree IDs the
// points carry), keeps the tree table in the scene, writes the compact tree
// list and the full per-tree table on request and replaces the AlphaShape3D
// crown layer.

#include <QString>

#include <filesystem>
#include <vector>

#include "canopy/tree_attributes.h"

namespace tarvik {

class QtSceneModel;
struct ToolRunContext;

// Copies the points' own tree IDs into the scene's per-point labels when the
// scene holds none and at least one point carries an ID. Returns the number
// of labels taken over (0 when nothing changed).
std::size_t recoverTreeLabelsFromPoints(QtSceneModel& scene);
// Labels are present when there is one per resident point.
bool sceneHasTreeLabels(const QtSceneModel& scene);

// A copy of measurement settings typed in metres with every length and
// height turned into resident units: the units of the sources' CRS times
// `scale`.
TreeAnalysisParams treeAnalysisInResidentFrame(TreeAnalysisParams params, double scale,
                                               const std::vector<std::filesystem::path>& sources = {});

// What the dialog decides besides the measurement settings.
struct TreeMetricsChoices {
    TreeAnalysisParams params;
    bool displayCrowns = false;
    double opacityPercent = 70.0;
};
// The dialog "Individual Tree Metrics Parameters"; false when it was
// cancelled or its input page refused.
bool showTreeMetricsDialog(ToolRunContext& run, TreeMetricsChoices& choices);

// The full table beside the compact list: <folder>/<complete base name>_full.csv.
QString treeMetricsFullTablePath(const QString& compactListPath);

// The tool's body.
bool tarvikRunTreeMetricsTool(ToolRunContext& run);

// Registers the bodies of "Boundary" and "Individual Tree Metrics".
void tarvikRegisterBoundaryAndTreeMetricsToolBodies();

} // namespace tarvik
