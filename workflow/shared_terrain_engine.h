#pragma once
// Runs one node of the terrain family of a workflow or a Catalog tile on
// resident points: ground filtering, DTM, height normalisation or CHM. What a
// node produces stays in the caller's SharedEngineState, through which later
// nodes reuse the ground mask, the terrain session with its TIN, the DTM and
// the normalisation flags. The engine itself keeps nothing between calls.

#include <functional>
#include <string>
#include <vector>

#include "canopy/chm_engine.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/ground_stop.h"
#include "workflow/shared_engine_state.h"
#include "workflow/workflow_node.h"

namespace tarvik {

using SharedProgressCallback = std::function<void(int, const std::string&)>;

// How a source stores its coordinates: the LAS scales and offsets.
struct StoredCoordinateSteps {
    double scale_x = 0.0, scale_y = 0.0, scale_z = 0.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
};

struct SharedTerrainSettings {
    // Only idw_k, idw_power, idw_rmax and minimum_neighbors are read, for the
    // terrain sessions built after a ground node and for Direct TIN.
    DTMParams dtm_params;
    // The lattice anchor every DTM and CHM node of the run aligns to (resident frame).
    double anchor_x = 0.0;
    double anchor_y = 0.0;
    // When given (one entry per source index of the points), a Direct TIN
    // normalisation takes every height as the normalised rewrite of a source
    // does: from the stored position in double precision, over a terrain
    // whose long outer triangles are peeled, with the edge fallback beyond,
    // and kept at the written height step. The resident heights are then
    // those of the normalised cloud the run writes. A CHM snaps its displaced
    // subcircle samples to these steps, as a rasterisation of the file does.
    std::vector<StoredCoordinateSteps> stored_steps;
    PointCloudLoadTransform frame; // the points' frame (shift and scale)
    // With the stored steps: the frame the ground filter holds the points in,
    // centred on the sources' stored extent (as the console tools hold a
    // file), so that its decisions do not depend on the shift the points were
    // loaded with. Unused while its `enabled` is false.
    PointCloudLoadTransform filter_frame;
    double height_step = 0.0;      // step of the written heights; 0 = not rounded
    double height_offset = 0.0;
};

// The error of a node its caller's stop query ended.
inline constexpr const char* kSharedNodeStopped = "Stopped";

// One node. `error` is cleared at entry and holds the message on false. A
// normalisation node writes heights into the z of its valid points.
// Standard exceptions of the CHM step become false with their text; other
// exceptions pass to the caller. `stop` (optional, thread-safe, the ground
// filters' kind) is polled inside the ground filter, the DTM raster and the
// CHM raster build, and around the normalisation; it never throws: a node it
// ends answers false with kSharedNodeStopped and sets none of its results in
// `state` (mask, DTM, heights or CHM; the points keep their z).
bool run_shared_terrain_node(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
                             const SharedTerrainSettings& settings, std::string& error,
                             SharedProgressCallback progress, const GroundStopQuery& stop = {});

// The node's ground parameters with the algorithm taken from its method
// choice, clamped to 0..7.
GroundParams ground_params_for_node(const WorkflowNode& node);

// The CHM parameters of a node: resolution at least 0.02, the node's CHM
// method text and settings, and the pit-free thresholds read from its text
// (unreadable pieces skipped; 0, 2, 5, 10, 15 when none is left).
ChmParams chm_params_for_node(const WorkflowNode& node);

// Gives the state a ground mask (one byte per point) when it has none, with
// the node's own ground parameters; with `settings`, the filter's grids and
// the terrain's coverage lie on their anchor's lattice, as a ground node's do.
bool ensure_ground_mask(const WorkflowNode& node, const std::vector<Point>& points, SharedEngineState& state,
                        std::string& error, SharedProgressCallback progress, const GroundStopQuery& stop = {},
                        const SharedTerrainSettings* settings = nullptr);

// Whether the ground filter's triangles tile the convex hull of the ground
// points of the state's mask (areas equal within max(1e-8 x hull, 1e-6)).
bool ground_tin_covers_hull(const std::vector<TerrainTriangle>& triangles, const std::vector<Point>& points,
                            const SharedEngineState& state);

// The ground classification the engine runs. Tests may replace it; an empty
// function restores the built-in one. A replacement finds the node's stop
// query through current_ground_stop() and answers a result marked `stopped`
// when it ends on it.
using SharedGroundClassifier =
    std::function<GroundResult(const std::vector<Point>&, const GroundParams&, GroundProgressCallback)>;
void set_shared_ground_classifier(SharedGroundClassifier classifier);

} // namespace tarvik
