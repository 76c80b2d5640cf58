#pragma once
// The tree detection tool ("Individual Tree Detection", "Crown Delineation",
// "Individual Tree Detection & Extraction"): its run parameters, the
// parameter dialog with one page per method, the CHM and height-above-ground
// prerequisites, the method run and what it leaves in the scene (per-point
// tree IDs, the tree list, the "Tree Tops" and "Crown Boundaries" layers) and
// on disk.

#include <QString>

#include <cstdint>
#include <utility>
#include <filesystem>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "scene/layer_records.h"

namespace tarvik {

struct DTMGrid;
struct ToolRunContext;
struct WorkflowNode;

// Identifier the AMS3D_v2 tree plug-in reports; its list entry and its run use it.
inline constexpr const char* kAms3dV2PluginId = "org.tarvik.treeseg.ams3d_v2";
// Method code of the installed plug-in.
inline constexpr int kTreeMethodPlugin = 8;

// What a workflow run or the workflow editor asks of the next tree detection:
// the node's method (-1 none) and, for a workflow run, the node itself. GUI
// thread only; the caller sets it around its call and resets it afterwards.
struct PendingTreeRequest {
    int method = -1;
    const WorkflowNode* node = nullptr;
};
PendingTreeRequest& tarvikPendingTreeRequest();

struct TreeDetectionRun {
    int method = 0;
    bool crownBoundaries = true;
    // The user says the resident Z already is height above ground, as in the
    // CHM dialog; the CHM the method needs is then made from Z directly.
    bool inputNormalized = false;
    TreeDetectionParams params;
};

// The run parameters: method from the pending request (clamped to 0..8,
// else 0), defaults, and, for a non-interactive run of a workflow node, the
// node's values (its plug-in choice included).
TreeDetectionRun tarvikTreeDetectionRunParams(bool interactive);

// Methods that work on the CHM (the plug-in works on the points).
bool tarvikTreeMethodNeedsChm(int method);
// Methods that need heights above ground on the points.
bool tarvikTreeMethodNeedsHeights(int method);

// The parameter dialog; true after OK with an accepted input page, the
// selection and every page written back into `params`.
bool tarvikShowTreeDetectionDialog(ToolRunContext& run, TreeDetectionRun& params);

// The crown outlines of a method's output indexed by tree ID (empty where the
// method gives none). The AMS3D core lists its outlines in tree order; the
// CHM-based cores index them by ID already.
std::vector<CrownPolygon> tarvikCrownsByTreeId(const TreeDetectionOutput& output, int method);

// The two tree layers of a result: "Tree Tops" (one point a tree at its top)
// and "Crown Boundaries" (one closed ring a tree at its crown height): the
// method's outline, else the hull of the tree's points (with `crownBoundaries`),
// else a 36-vertex circle of the crown radius (at least 0.25 m; `metre` is
// the resident units a metre spans).
std::pair<VectorLayerRecord, VectorLayerRecord>
tarvikBuildTreeLayers(const std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                      const std::vector<std::int32_t>& labels, const std::vector<CrownPolygon>& crownsById,
                      const DTMGrid& dtm, bool heightsNormalized, bool crownBoundaries, double metre = 1.0);

// A copy of tree-detection settings typed in metres with every length and
// height in resident units: the units of the sources' CRS (feet for a CRS in
// feet; metres without sources) times `scale` (a scale that is not finite and
// non-zero counts as 1). Cell windows, fractions, ratios,
// percentages, angles and counts are left as they are.
TreeDetectionParams treeDetectionInResidentFrame(TreeDetectionParams params, double scale,
                                                 const std::vector<std::filesystem::path>& sources = {});

// The method run and its results (after the dialog and the prerequisites).
bool tarvikRunTreeDetectionMethod(ToolRunContext& run, const TreeDetectionRun& params);

// The whole body of the three tool names.
bool tarvikRunTreeDetectionBody(ToolRunContext& run);
void tarvikRegisterTreeDetectionToolBodies();

} // namespace tarvik
