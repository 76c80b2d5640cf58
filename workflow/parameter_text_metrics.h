#pragma once
// Text forms of the Grid Metrics, Cloud Metrics and noise-removal records.

#include <string>
#include <string_view>

#include "metrics/cloud_metrics_params.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/noise_filter_params.h"

namespace tarvik {

// The scalars, then "percentiles_csv=<list>;classes_csv=<list>;", then the
// metric-group members ("group_<member>=") and the height strata
// ("height_strata=<name>:<lower>:<upper>,...", names with bytes other than
// letters, digits, "_", "-" and "." as %XX) that differ from the defaults.
// Reading takes the defaults for those that are missing.
std::string grid_metrics_params_to_text(const GridMetricsParams& params);
// Besides the common rule: a missing `export_rasters_v2` turns raster export
// off; the former default percentile list (10,25,50,75,90,95,98,99) becomes
// the current default; a record with no usable grid size and at most one
// point per cell gets working grid values back.
void grid_metrics_params_from_text(std::string_view text, GridMetricsParams& params);

std::string cloud_metrics_params_to_text(const CloudMetricsParams& params);
void cloud_metrics_params_from_text(std::string_view text, CloudMetricsParams& params);

std::string noise_params_to_text(const NoiseFilterParams& params);
void noise_params_from_text(std::string_view text, NoiseFilterParams& params);

} // namespace tarvik
