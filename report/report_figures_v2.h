#pragma once
// The figure kit of the second report renderer: raster figures with colour
// bar, scale bar and north arrow (optionally with tree-top markers or contour
// lines burnt in), the tree-density map, raster statistics with their tiles,
// the 16-bin histogram and the eight-sector aspect chart, and the row and
// performance builders of its tables. Everything is built in memory as UTF-8
// text; a failure gives an empty string, never a message.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/report_data.h"
#include "report/report_raster.h"

namespace tarvik {

// ------------------------------------------------------------ raster figures

// The pictures come from report_raster_png (ramps of report_palette_color),
// report_raster_png_with_lines and report_raster_png_with_markers.
// "data:image/svg+xml;base64,..." of the 850 x 520 figure, or "". Markers win
// over lines when both are given.
std::string report_raster_figure_v2(const ReportRaster& raster, int ramp, const std::string& unit_label,
                                    const std::vector<ReportTreePoint>* trees = nullptr,
                                    const std::vector<ReportPolyline>* polylines = nullptr);

struct TreeDensityMap {
    std::string figure; // "data:image/svg+xml;base64,..." or ""
    double cell_size = 20.0;
    double mean = 0.0;
    double median = 0.0;
    double p95 = 0.0;
    double maximum = 0.0;
    std::uint64_t cells = 0;
};
// Trees per hectare on square cells of `cell_size` metres over the raster's
// extent; the raster and the trees lie in coordinates of `metres_per_unit`.
TreeDensityMap report_tree_density_map_v2(const ReportRaster& raster, const std::vector<ReportTreePoint>& trees,
                                          double cell_size, double metres_per_unit = 1.0);

// -------------------------------------------------------- statistic blocks

struct ReportRasterStats {
    std::uint64_t valid_count = 0;
    std::uint64_t total_count = 0;
    double valid_percent = 0.0;
    double nodata_percent = 0.0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double std_dev = 0.0; // population form
    double p05 = 0.0;
    double median = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
};

// "1023 B", "1 KB", "1.4 MB", "2.8 GB" (units of 1024, up to TB).
std::string report_format_bytes(std::uint64_t bytes);
// A to Z lowered, every other byte kept.
std::string report_ascii_lower(std::string text);
ReportRasterStats report_raster_stats_v2(const ReportRaster& raster);
// One statistic tile; the label is escaped, the value is program-made HTML.
std::string report_mini_stat_v2(const std::string& label, const std::string& value, const std::string& extra_class);
// The six standard tiles and the extra ones; "" for a raster without cells.
std::string report_raster_stat_grid_v2(const ReportRasterStats& stats,
                                       const std::vector<std::pair<std::string, std::string>>& extras);
// 16 bins with the mean and mean +/- 1 SD marked; "" without values.
std::string report_histogram_svg_v2(const std::string& axis_label, const std::vector<float>& values);
// Shares of the eight compass sectors (N, NE, ... NW) and the circular mean
// direction and mean resultant length of the aspect values (degrees).
std::string report_aspect_histogram_svg_v2(const std::vector<float>& values, double& mean_direction,
                                           double& resultant_length, std::array<double, 8>& sector_percent);

// ------------------------------------------------------------ table rows

// The node of a report section: first an exact (ASCII case-blind) name match
// of any key, in key order, then a name-and-category substring match.
const ReportWorkflowNode* report_find_stage_v2(const ReportData& data, const std::vector<const char*>& keys);
// The performance block of a stage, or the note that none was recorded.
std::string report_performance_rows(const WorkflowStageSnapshot* snapshot);
void report_perf_item_v2(std::string& block, const std::string& label, const std::string& value);
std::string report_workflow_performance_rows_v2(const ReportData& data);
// Some node of the report has performance figures of this run.
bool report_any_stage_performance_v2(const ReportData& data);
std::string report_input_manifest_row_v2(const ReportInputFile& file);
void report_product_row_v2(std::string& rows, bool present, const std::string& product, const std::string& format);
// Linear interpolation between the neighbouring ranks of an ascending,
// non-empty sample; 0 for an empty one.
double report_sorted_quantile_v2(const std::vector<double>& sorted, double p);

} // namespace tarvik
