#pragma once
// Settings of the Grid Metrics tool: the record that the tool dialog, the
// workflow node, the Catalog tile stages and the grid metrics engine share.
// Each field is named by its key in the parameter text form ("classes" and
// "percentiles" travel as "classes_csv" and "percentiles_csv"); the defaults
// live here and nowhere else.

#include <cstdint>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/lai_profile.h"
#include "metrics/metric_groups.h"

namespace tarvik {

struct GridMetricsParams {
    float grid_size = 20.0f;        // cell edge in the cloud's local units
    float canopy_threshold = 2.0f;  // a return at or above this height counts as canopy
    double minimum_height = 0.0;    // retained height range, both ends inclusive
    double maximum_height = 80.0;
    std::vector<std::uint8_t> classes; // empty keeps every class
    // 0 all, 1 first, 2 second, 3 third, 4 last returns, 5 single-return
    // pulses; any other value keeps every return.
    std::int32_t return_filter = 0;
    std::int32_t minimum_points = 3; // retained points a cell needs to be reported
    bool use_height_above_ground = true;
    bool compute_intensity = true;
    bool compute_return_metrics = true;
    bool compute_class_metrics = true;
    bool align_grid = true;
    bool export_rasters_v2 = false; // read by the callers that write rasters, not by the engine
    // Alignment origin; callers set it so that tiles of one collection share a grid.
    double align_origin_x = 0.0;
    double align_origin_y = 0.0;
    std::vector<std::int32_t> percentiles{1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
    bool compute_lai = false;
    LaiSettings lai;
    MetricGroupSettings metric_groups;
    bool compute_strata = true;
    std::vector<HeightStratum> strata{{"ground_0_0p5", 0.0, 0.5},
                                      {"low_0p5_2", 0.5, 2.0},
                                      {"understory_2_5", 2.0, 5.0},
                                      {"midstory_5_15", 5.0, 15.0},
                                      {"overstory_15_plus", 15.0, 1000.0}};
};

} // namespace tarvik
