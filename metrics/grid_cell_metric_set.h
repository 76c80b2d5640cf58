#pragma once
// The metric set of the cells of one grid row: filters, height and return
// metrics, the predefined metric groups, leaf-area metrics and user metrics.

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/grid_metrics.h"

namespace tarvik {

// Everything one row needs from the run; shared read-only between the rows.
struct GridRunContext {
    const std::vector<Point>* points = nullptr;
    const GridMetricsParams* params = nullptr;
    // Cell k = row x cols + col holds cell_points[cell_offsets[k] .. cell_offsets[k + 1]),
    // the point indices in input order.
    const std::vector<std::uint64_t>* cell_offsets = nullptr;
    const std::vector<std::uint32_t>* cell_points = nullptr;
    std::int32_t cols = 0;
    double origin_x = 0.0;
    double origin_y = 0.0;
    float grid_size = 1.0f;
    const DTMGrid* terrain = nullptr; // null or empty: no terrain
    const std::vector<float>* original_z = nullptr;
    bool z_is_hag = false;
    const PointCloudLoadTransform* transform = nullptr;
    const std::vector<MetricDefinition>* definitions = nullptr;
};

void compute_grid_cell_metrics(const GridRunContext& context, std::int32_t row, GridRowResult& out);

// Linear interpolation between closest ranks on an ascending list; q is taken
// within 0..100. NaN for an empty list.
double grid_percentile(const std::vector<double>& sorted, double q);
double grid_height_mode(const std::vector<double>& values);
std::string grid_stratum_name(const std::string& name);
// "p" + q with one leading zero below 10 (p05, p95, p100).
std::string grid_percentile_name(const std::string& prefix, std::int32_t q);
// True when the return passes the grid's return filter.
bool grid_return_passes(std::int32_t filter, std::int32_t return_number, std::int32_t number_of_returns);

} // namespace tarvik
