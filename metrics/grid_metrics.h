#pragma once
// Grid Metrics: the resident points summarised cell by cell on a square grid,
// so that every metric becomes a map over the area. The engine lays the grid,
// sorts the points into cells, has worker threads compute whole grid rows and
// returns only the populated cells, south to north and west to east.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/lai_profile.h"
#include "metrics/metric_groups.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

// The largest grid the engine holds in memory; larger areas go through tiling.
inline constexpr std::uint64_t kGridMetricsMaxCells = 8'000'000;

struct GridMetricsParams {
    float grid_size = 20.0f;
    // The grid size in double precision when it was converted from the unit
    // it was given in (see lattice_step); 0 = none.
    double grid_size_exact = 0.0;
    // Metres per unit of the points' x and y (0.3048 for a cloud in feet):
    // densities are per square metre whatever the units. Set where the
    // record's lengths are turned into the cloud's units.
    double horizontal_unit_m = 1.0;
    float canopy_threshold = 2.0f;
    double minimum_height = 0.0;
    double maximum_height = 80.0;
    std::vector<std::uint8_t> classes; // empty keeps every class
    // 0 all, 1 first, 2 second, 3 third, 4 last, 5 single-return pulses; other values keep all.
    std::int32_t return_filter = 0;
    std::int32_t minimum_points = 3;
    bool use_height_above_ground = true;
    bool compute_intensity = true;
    bool compute_return_metrics = true;
    bool compute_class_metrics = true;
    bool align_grid = true;
    bool export_rasters_v2 = false; // read by the callers, not by the engine
    double align_origin_x = 0.0;
    double align_origin_y = 0.0;
    std::vector<std::int32_t> percentiles{1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
    bool compute_lai = false;
    LaiSettings lai;
    MetricGroupSettings metric_groups;
    bool compute_strata = true;
    std::vector<HeightStratum> strata = CloudMetricsParams{}.strata;
};

struct GridMetricsCell {
    std::int32_t col = 0;
    std::int32_t row = 0;
    double center_x = 0.0;
    double center_y = 0.0;
    std::uint64_t point_count = 0;
    std::map<std::string, double> metrics;
    std::vector<LaiLayer> light_profile;
};

struct GridMetricsResult {
    std::int32_t cols = 0;
    std::int32_t rows = 0; // row 0 is the southernmost
    double origin_x = 0.0; // west edge of column 0
    double origin_y = 0.0; // south edge of row 0
    float cell_size = 1.0f;
    std::vector<GridMetricsCell> cells; // populated cells only
    bool grid_id_column = false;
    bool valid = false; // a grid was laid; without cells nothing could be computed
};

// The working record of one grid row; only the worker computing the row touches it.
struct GridRowResult {
    std::vector<GridMetricsCell> cells;
    std::vector<std::string> messages;
    std::uint64_t height_rejected = 0;
    std::uint64_t class_rejected = 0;
    std::uint64_t return_rejected = 0;
    std::uint64_t passed = 0;
    double observed_min = std::numeric_limits<double>::infinity();
    double observed_max = -std::numeric_limits<double>::infinity();
};

using GridMetricsProgress = std::function<void(int, const std::string&)>;

// `valid_hag_mask`: bit i of word i/64 set when point i has a valid height above
// ground (read only when use_height_above_ground is on). `original_z`: the
// elevation of every point when the resident z holds heights above ground.
// Problems become messages; an exception raised while computing a row is
// rethrown after every worker stopped.
GridMetricsResult compute_grid_metrics(const std::vector<Point>& points, const GridMetricsParams& params,
                                       const DTMGrid* terrain, const std::vector<MetricDefinition>& metric_definitions,
                                       std::vector<std::string>& messages, const GridMetricsProgress& progress = {},
                                       const std::vector<std::uint64_t>* valid_hag_mask = nullptr,
                                       const std::vector<float>* original_z = nullptr, bool z_is_hag = false,
                                       const PointCloudLoadTransform* transform = nullptr);

// A copy in source coordinates: positions become local / |scale| + offset.
GridMetricsResult to_world_grid_metrics(const GridMetricsResult& result, double offset_x, double offset_y,
                                        double scale);

} // namespace tarvik
