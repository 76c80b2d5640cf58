#pragma once
// Settings of the Cloud Metrics tool, user metric definitions, the per-polygon
// result rows and the three output files of a run (metrics table, light
// profile table, GeoJSON layer).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "metrics/lai_profile.h"
#include "metrics/metric_groups.h"
#include "metrics/plot_polygons.h"

namespace tarvik {

struct HeightStratum {
    std::string name;
    double lower = 0.0;
    double upper = 0.0;
};

struct CloudMetricsParams {
    std::int32_t height_mode = 1;
    double canopy_threshold = 2.0;
    double minimum_height = 0.0;
    double maximum_height = 80.0;
    std::vector<std::uint8_t> classes;
    std::int32_t return_filter = 0;
    std::int32_t minimum_points = 3;
    bool compute_intensity = true;
    bool compute_return_metrics = true;
    bool compute_class_metrics = true;
    bool compute_strata = true;
    bool compute_lai = false;
    LaiSettings lai;
    MetricGroupSettings metric_groups;
    bool exact_percentiles = false;
    std::uint64_t sample_limit = 2'000'000;
    std::vector<std::int32_t> percentiles{1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
    std::vector<HeightStratum> strata{{"ground_0_0p5", 0.0, 0.5},
                                      {"low_0p5_2", 0.5, 2.0},
                                      {"understory_2_5", 2.0, 5.0},
                                      {"midstory_5_15", 5.0, 15.0},
                                      {"overstory_15_plus", 15.0, 1000.0}};
    // Metres per unit of the polygons' x and y (0.3048 in feet); not in the
    // text form. polygon_area is in square metres and point_density per
    // square metre whatever the units of the coordinates.
    double horizontal_unit_m = 1.0;
};

struct MetricDefinition {
    std::string name;
    std::string expression;
};

struct CloudMetricsRow {
    std::int64_t id = 0;
    std::string name;
    double polygon_area = 0.0;
    std::uint64_t point_count = 0;
    std::map<std::string, double> metrics;
    std::vector<LaiLayer> light_profile;
    std::vector<std::string> warnings;
};

struct CloudMetricsResult {
    std::vector<CloudMetricsRow> rows;
    std::vector<std::string> messages;
    std::uint64_t points_scanned = 0;
    std::uint64_t sources_skipped = 0;
    std::uint64_t duplicates_skipped = 0;
    bool sampled = false;
};

// A user metric's name becomes a CSV column, a JSON member and, in grid runs,
// part of a file name: it must be a letter or "_" followed by letters, digits
// and "_". The expression must pass the trial evaluation.
bool validate_custom_metric(const MetricDefinition& definition, std::string& error);

std::string csv_quote_field(const std::string& text);

bool write_cloud_metrics_csv(const CloudMetricsResult& result, const std::filesystem::path& path, std::string& error,
                             const std::vector<MetricPolygon>* polygons = nullptr);
bool write_cloud_metrics_light_profile_csv(const CloudMetricsResult& result, const std::filesystem::path& path,
                                           std::string& error);
bool write_cloud_metrics_geojson(const CloudMetricsResult& result, const std::vector<MetricPolygon>& polygons,
                                 const std::filesystem::path& path, const std::string& crs_name, std::string& error);

} // namespace tarvik
