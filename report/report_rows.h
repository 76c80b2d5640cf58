#pragma once
// Small builders of the report page: product and quality-control rows, bars,
// the colour of a workflow node by tool family, statistic rows, CSV cell access,
// the tile-map transforms and placeholder replacement. Each either appends to a
// page string the caller owns or returns a value; none keeps state.

#include <cstdint>
#include <string>
#include <vector>

#include "report/report_data.h"
#include "report/report_raster.h"

namespace tarvik {

// One row of the canopy-gap statistics table.
struct ReportGapRow {
    std::int64_t gap_id = 0;
    double area_m2 = 0.0;
    double perim_m = 0.0;
    double eqdiam_m = 0.0;
    double chm_mean = 0.0;
};

// Final-products row; nothing when `show` is false, else sets `any_shown`.
void report_pipeline_row(bool& any_shown, std::string& page, bool show, const std::string& label,
                         const std::string& format);
// The format column of a product row: `kind` and the format its file is
// written in ("Vector / GeoPackage" for a .gpkg), or `fallback` when the path
// names no format the program writes.
std::string report_product_format(const std::filesystem::path& path, const std::string& kind,
                                  const std::string& fallback);
// Quality-control row; `state` ("ok" or "warn") is a program-made class name.
void report_qc_row(std::string& page, const std::string& state, const std::string& label,
                   const std::string& value);
// "#rrggbb" of a node from its family and name.
std::string report_tool_family_colors(const ReportWorkflowNode& node);
// Histogram of the finite values with 14 bins; `count_label` names what the
// bars count ("Number of trees").
std::string report_values_histogram_svg(const std::vector<double>& values, const std::string& label,
                                        const std::string& count_label);
// n, mean, SD, min, median (element n / 2), max of the finite values; "" when none.
std::string report_metric_stats_row(const std::string& label, const std::vector<double>& values);
std::vector<float> report_valid_values(const ReportRaster& raster);
void report_percent_bar(std::string& page, const std::string& label, double percent,
                        const std::string& colour);
void report_count_bar(std::uint64_t total, std::string& page, const std::string& label,
                      std::uint64_t count, const std::string& colour);
// Nearest-rank value of a sorted, non-empty vector.
float report_sorted_quantile(const std::vector<float>& sorted, double q);
// Nothing for an empty vector; SD is the population form, 0 below two values.
void report_value_stats(const std::vector<float>& values, double& mean, double& sd, double& min,
                        double& max);
int report_column_index(const std::vector<std::string>& header, const std::string& name);
double report_csv_double(const std::vector<std::string>& cells, int index);
std::int64_t report_csv_int(const std::vector<std::string>& cells, int index);
// Tile status map (900 x 520, north up).
double report_catalog_map_x(double min_x, double scale, double x);
double report_catalog_map_y(double min_y, double scale, double y);
// Number of values below 0 (the slope and density sections warn about them).
std::size_t report_count_negative(const std::vector<float>& values);
// Largest area first; equal areas in no fixed order.
void report_sort_gaps_by_area(std::vector<ReportGapRow>& gaps);
// Replaces every occurrence, resuming after each inserted value.
void report_replace_all(std::string& page, const std::string& placeholder, const std::string& value);

} // namespace tarvik
