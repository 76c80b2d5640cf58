#pragma once
// The node steps of an in-memory workflow run for the nodes that are not
// terrain nodes: Canopy Gap, Contours, Grid Metrics and Cloud Metrics run
// their engines here on the resident cloud and write their products into the
// node's folder; Classification and Voxel Metrics go through the geometry
// run; Clip clips the files its "cloud" link hands it; a Plugin node runs its
// processing plug-in; every other tool node is handed to the standalone tool
// runner with the node's parameters. Each step answers success, or failure
// with the text the "Workflow stopped at" box shows.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "canopy/canopy_gaps.h"
#include "workflow/workflow_graph.h"
#include "pointcloud/length_units.h"

namespace tarvik {

class NodeProgressReporter;
class TarvikMainWindow;
struct SharedEngineState;

// What a tool node step works with besides its node.
struct WorkflowToolNodeRun {
    TarvikMainWindow& window;
    WorkflowGraph& graph;
    SharedEngineState& state;
    NodeProgressReporter& reporter;
    bool report = false; // the processing report is wanted: metric nodes fill their snapshots
    // The LAS/LAZ files that nodes of the session wrote in their last
    // successful run, by node id: a Clip node clips those of the node linked
    // into its "cloud" port. Null: none are known.
    const std::map<std::uint32_t, std::vector<std::filesystem::path>>* cloudFiles = nullptr;
    // Filled by the step: the LAS/LAZ files it wrote.
    std::vector<std::filesystem::path> written{};
};

// The CRS the run's products carry: the first source's assignment in the
// scene, else its header's, else the project's.
std::string tarvikWorkflowSourceCrs(const TarvikMainWindow& window);

// The folder a node's products go to: its output folder when set, else
// "<project folder>/TarvikFlow/Products/<defaultFolder>", with a level of
// its own for a later node of a kind in `graph` (workflow_node_product_folder).
QString tarvikWorkflowNodeFolder(const TarvikMainWindow& window, const WorkflowNode& node,
                                 const QString& defaultFolder, const WorkflowGraph* graph = nullptr);

// The Canopy Gap settings of a node on a cloud loaded at `scale`: threshold in
// local units, areas in square local units, connectivity 4 only when the
// node's method is 4, and the switches of its plug-in parameter text (a JSON
// object; missing keys keep their defaults).
struct CanopyGapNodeSettings {
    CanopyGapParams params;
    bool raster = true;
    bool polygons = true;
};
CanopyGapNodeSettings tarvikCanopyGapNodeSettings(const WorkflowNode& node, double scale);
// The same with the node's metre values turned into the CHM's units.
CanopyGapNodeSettings tarvikCanopyGapNodeSettings(const WorkflowNode& node, const LengthConversion& lengths);

// Runs the step of `node`, whose tool name is `tool`. False with the error
// text (may be empty when the step logged its details).
bool tarvikRunWorkflowToolNode(WorkflowToolNodeRun& run, WorkflowNode& node, const QString& tool,
                               std::string& error);

} // namespace tarvik
