#pragma once
// The terrain nodes of an in-memory workflow run (Ground Filtering, DTM,
// Height Normalization, CHM) around the shared terrain engine: filling the
// run's SharedEngineState from the scene, the input node's vertical domain,
// putting the original elevations back before a node that needs them, one
// node step with its scene update and product file, and the throttled node
// progress reporter every node step reports through.
//
// The scene part is the headless half of the scene model: its terrain results
// and flags, the resident cloud and the original-elevation cache. What the
// GUI does besides (raster layers, view refreshes, reading a product back) it
// plugs in as the publish callback of the step context.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_params.h"
#include "terrain/height_grid.h"
#include "workflow/shared_engine_state.h"
#include "workflow/shared_terrain_engine.h"
#include "workflow/workflow_node.h"

namespace tarvik {

struct WorkflowGraph;

// The scene's terrain half, as references into the scene model that owns it
// (the desktop program's display model, or a headless caller's own fields).
struct TerrainScene {
    PointCloud& cloud; // the resident cloud
    // The elevations the first normalisation replaced, one per point while the
    // cloud holds heights above ground; otherwise empty or stale.
    std::vector<float>& original_z;
    std::vector<std::uint8_t>& ground_mask;
    std::uint64_t& ground_count;
    DTMGrid& dtm;
    DTMParams& dtm_params; // those the scene's DTM was built with; defaults before
    HeightGrid& chm;
    bool& normalized_points;  // the cloud's z are heights above ground
    bool& normalized_display; // the views show heights
};

// The settings a run's terrain node takes from the resident cloud: the DTM
// parameters and the CHM on the world lattice of the cloud's frame and, with
// `stored_steps` (see terrain_node_reads_stored_steps), the stored coordinate
// steps of its sources, the frame the ground filter holds them in and the
// height step of the normalised cloud a normalisation writes.
SharedTerrainSettings shared_terrain_settings_for(const PointCloud& cloud, const DTMParams& dtm_params,
                                                  bool stored_steps);

// The nodes that work from the sources' stored positions: a ground filter,
// a DTM, a height normalisation and a CHM.
bool terrain_node_reads_stored_steps(WorkflowTaskType type);

// Fills a run's state from the scene: ground mask, DTM, CHM and the
// normalised flag; no validity bytes and no terrain session. The run's DTM
// parameters are the scene's stored ones.
void fill_engine_state_from_scene(const TerrainScene& scene, SharedEngineState& state, DTMParams& dtm_params);

using RunLog = std::function<void(const std::string&)>;

// The Input LAS/LAZ node's vertical domain (1 = the source z already are
// heights above ground, anything else = elevations). `normalization_reusable`
// says the run found a completed Height Normalization it keeps.
void apply_input_vertical_domain(std::int32_t vertical_domain, bool normalization_reusable, TerrainScene& scene,
                                 SharedEngineState& state, const RunLog& log);

// Called before every executed node. Ground, DTM and normalisation nodes need
// elevations: when the cloud holds heights, the cached elevations go back
// into z. False (with the state error logged) when no cache of one value per
// point exists.
bool restore_original_elevation(const WorkflowNode& node, TerrainScene& scene, SharedEngineState& state,
                                const RunLog& log);

// Throttles node progress: a report reaches the sink only when it is 100, or
// moved at least 3 points, or 150 ms passed since the last one that did.
class NodeProgressReporter {
public:
    // The sink repaints the graph, shows the status and pumps events.
    using Sink = std::function<void(const WorkflowNode& node, int percent, const std::string& message)>;
    using StopQuery = std::function<bool()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit NodeProgressReporter(Sink sink = {}, StopQuery stop_requested = {}, Clock clock = {});

    // The node's progress always takes the percent.
    void report(WorkflowNode& node, int percent, const std::string& message);
    // report(), then true while no stop was requested.
    bool report_cancellable(WorkflowNode& node, int percent, const std::string& message);

    int last_percent() const { return last_percent_; }

private:
    Sink sink_;
    StopQuery stop_requested_;
    Clock clock_;
    int last_percent_ = -100;
    std::chrono::steady_clock::time_point last_time_;
};

// Runs engine work and hands its progress on; the GUI runs it off the window
// thread and forwards the latest progress every 100 ms. Without one the work
// runs on the calling thread.
using EngineWork = std::function<void(const SharedProgressCallback&)>;
using EngineRunner = std::function<void(const EngineWork& work, const SharedProgressCallback& progress)>;

struct TerrainNodeStepContext {
    RunLog log;                          // empty: the diagnostics log
    NodeProgressReporter* reporter = nullptr;
    EngineRunner run_engine;             // empty: inline
    // Called after the scene took the node's result, before the product is
    // written: the GUI updates its layers, views and the ground-source label.
    std::function<void(const WorkflowNode&)> publish;
    // Products go to the node's output folder, else to
    // <project>/TarvikFlow/Products/<tool>; with neither no product is written.
    std::filesystem::path project_folder;
    // The run's graph: a later node of a kind whose folder an earlier one
    // writes takes a level of its own there (workflow_node_product_level).
    const WorkflowGraph* graph = nullptr;
};

// One shared-engine node (kinds 2, 3, 13, 4, 14, 8, 15) on the scene's
// cloud. On failure `error` holds the node's error text and the scene is
// unchanged; the state may hold partial results.
bool run_shared_engine_node_step(WorkflowNode& node, TerrainScene& scene, SharedEngineState& state,
                                 const DTMParams& dtm_params, const TerrainNodeStepContext& context,
                                 std::string& error);

// The product file of a terrain node ("ground_filtered.laz", "DTM.tif",
// "height_normalized.laz", "CHM.tif") in its folder of `graph`
// (workflow_node_product_folder); empty for other kinds or when neither an
// output folder nor a project folder is known.
std::filesystem::path terrain_node_product_path(const WorkflowNode& node, const std::filesystem::path& project_folder,
                                                const WorkflowGraph* graph = nullptr);

} // namespace tarvik
