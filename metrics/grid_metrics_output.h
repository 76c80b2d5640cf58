#pragma once
// The files of a Grid Metrics run: the metrics CSV (one line per populated
// cell), the light-profile CSV (one line per cell and layer) and one
// single-band Float32 GeoTIFF per metric. Every file is written under a
// temporary name and renamed into place only when it is complete.

#include <filesystem>
#include <string>

#include "metrics/grid_metrics.h"

namespace tarvik {

inline constexpr float kGridMetricsNoData = -9999.0f;
inline constexpr std::size_t kGridMetricsCsvChunk = 2048;

bool write_grid_metrics_csv(const GridMetricsResult& result, const std::filesystem::path& path, std::string& error);
bool write_grid_metrics_light_profile_csv(const GridMetricsResult& result, const std::filesystem::path& path,
                                          std::string& error);
// Writes one metric; callers loop over the metrics they want (also from
// several threads at once, each with its own path).
bool write_grid_metric_geotiffs(const GridMetricsResult& result, const std::string& metric,
                                const std::filesystem::path& path, const std::string& crs_text, std::string& error);

// The stand-alone tool's raster name: metric + "_" + grid size + "m.tif", with
// every character outside letters, digits, "_", "." and "-" replaced by "_".
std::string grid_metric_raster_file_name(const std::string& metric, double grid_size);

// Every metric name that occurs in a cell, in ascending byte order.
std::vector<std::string> grid_metric_names(const GridMetricsResult& result);

} // namespace tarvik
