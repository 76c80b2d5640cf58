#pragma once
// The canopy height model engine: one entry that turns height-normalised
// points into a HeightGrid, either by the direct point-to-raster maximum or
// by streaming the points through a registered algorithm.

#include <cstdint>
#include <string>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/ground_stop.h"
#include "terrain/height_grid.h"

namespace tarvik {

// The grid a source's displaced subcircle samples snap to, in the points'
// frame: the source's stored coordinate steps, so that the samples fall where
// they fall when the file itself is rasterised. A millimetre grid otherwise.
struct ChmSampleGrid {
    double scale_x = 0.001;
    double scale_y = 0.001;
    double offset_x = 0.0;
    double offset_y = 0.0;
};

// The sample grid of a source whose stored coordinates step by `scale_x`,
// `scale_y` from `offset_x`, `offset_y` (world units, the file's header), in
// the frame local = (world + shift) x scale of `frame`.
ChmSampleGrid chm_sample_grid_in_frame(double scale_x, double scale_y, double offset_x, double offset_y,
                                       const PointCloudLoadTransform& frame);

struct ChmParams {
    std::int32_t method = 3;          // used only when method_id is empty
    std::string method_id = "pitfree";
    float resolution = 1.0f;
    float subcircle_radius = 0.15f;   // 0 disables the subcircle
    float tin_max_edge = 0.0f;        // 0 = no trimming
    float pitfree_base_max_edge = 0.0f;
    float pitfree_upper_max_edge = 1.5f;
    std::int32_t idw_k = 10;
    float idw_power = 2.0f;
    float idw_radius = 50.0f;
    float spike_freeze_distance = 1.5f;
    float spike_height_buffer = 0.5f;
    bool highest_per_pixel = true;
    std::vector<float> pitfree_thresholds{0.0f, 2.0f, 5.0f, 10.0f, 15.0f};
    bool clip_to_footprint = true;
    float support_radius = 2.0f;      // negative = automatic
    bool remove_edge_artifacts = true;
    // Resident position of a point of the raster lattice (world zero, see
    // world_grid_anchor); the cells lie on whole multiples of the resolution
    // from it. Set by the caller from the cloud's frame; has no key.
    double anchor_x = 0.0;
    double anchor_y = 0.0;
    // Units of the points' coordinates in a metre (1/0.3048 for feet): the
    // fixed lengths of the kept-cell rule are metres. Has no key.
    double metre = 1.0;
    // A box in the points' frame the raster reaches at least (empty: min above
    // max, the default): points that are part of a larger set lay the
    // raster's edges, and so its outer ring, where the whole set's lie, as
    // far as the box reaches. Has no key.
    double reach_min_x = 0.0;
    double reach_min_y = 0.0;
    double reach_max_x = -1.0;
    double reach_max_y = -1.0;
    // The resolution in double precision when it was converted from the unit
    // it was given in (see lattice_step); 0 = none. Has no key.
    double resolution_exact = 0.0;
    // One entry per source index of the points (Point::source_index); a point
    // of a source without one snaps to the millimetre grid. Has no key.
    std::vector<ChmSampleGrid> sample_grids;
    // The lowest pit-free layer's samples along the hull of a larger set
    // these points are part of (see chm::PitFree::set_base_outline); empty for
    // a set on its own. Has no key.
    std::vector<chm::LayerSample> base_outline;
};

// The registry id of a method code; unknown codes give "pitfree".
std::string chm_method_id(std::int32_t method);

// The CHM of the points (z = height above ground). An empty grid when there is
// nothing to rasterise, when no algorithm carries the id or when no cell holds
// a value. Throws std::runtime_error, before allocating the raster, when the
// grid would exceed 1e8 cells. `keep` (optional) selects points: a point is used
// when the mask is absent or too short to cover it, or its byte is not 0.
// `stop` (optional, the ground filters' kind, thread-safe) is polled while the
// points stream in and, installed on the calling thread for the call, by the
// built-in algorithms' raster build (between its layers and its tiles, on
// every thread); it never throws. When it fires the call answers the empty
// grid, no partial raster; the caller tells the stop from an empty result by
// asking its query. A query that never fires changes nothing, to the byte.
// `lowest_layer` (optional) receives the pit-free method's lowest layer
// samples (see chm::PitFree::keep_lowest_layer); other methods leave it empty.
HeightGrid run_chm(const std::vector<Point>& points, bool heights_normalized, const ChmParams& params,
                   chm::ProgressCallback progress, const std::vector<std::uint8_t>* keep = nullptr,
                   const GroundStopQuery& stop = {}, std::vector<chm::LayerSample>* lowest_layer = nullptr);

// Clears the cells farther than the support radius from every input point.
void apply_chm_support_mask(HeightGrid& grid, const std::vector<Point>& points, const ChmParams& params);

using chm::report_chm_progress;

} // namespace tarvik
