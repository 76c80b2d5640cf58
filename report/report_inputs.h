#pragma once
// Readers of a run folder's products for the report: file lookups, point-cloud
// headers and samples, return numbers, the plot metrics and tree tables, the
// canopy cover of a raster and the pipeline-row helper. Every reader is
// tolerant: a missing or unreadable file gives false or an empty result and the
// report leaves the section out. Only report_scan_directory raises (a
// std::filesystem::filesystem_error when the listing breaks down).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pointcloud/point_cloud.h"
#include "report/report_data.h"
#include "report/report_raster.h"

namespace tarvik {

// One row of the plot metrics table.
struct PlotMetricsRow {
    std::string name;
    double zmax = 0.0;
    double zmean = 0.0;
    double zsd = 0.0;
    double cover = 0.0;
    double area = 0.0;   // square metres, as the table gives it
    std::int64_t point_count = 0;
    std::int64_t ground_count = 0;
    std::int64_t vegetation_count = 0;
};

// One row of the tree table.
struct ReportTreeRecord {
    std::int32_t id = 0;
    double x = 0.0;
    double y = 0.0;
    double height = 0.0;
    double crown_base_height = 0.0;
    double crown_diameter = 0.0;
    std::string condition;
};

// First non-empty path of the list that exists (file, folder or link); never throws.
std::filesystem::path report_first_existing(const std::vector<std::filesystem::path>& paths);

// First regular file of the folder (not its subfolders), in path order, whose
// name begins with `prefix` and ends with `suffix` (case-sensitive).
std::filesystem::path report_scan_directory(const std::filesystem::path& folder, const std::string& prefix,
                                            const std::string& suffix);

// Newest regular file named exactly `name` anywhere below the folder; equal
// times keep the file found first. Folders that cannot be entered are skipped.
std::filesystem::path report_find_newest_file(const std::filesystem::path& folder, const std::string& name);

// At most `max_points` points of a LAS/LAZ file, x and y shifted to the centre
// of the header extent, z unchanged.
bool report_load_sample(const std::filesystem::path& path, std::uint64_t max_points, PointCloud& cloud,
                        std::string& error);

// Smallest and largest return number of a file's points, from its header's
// counts by return; only a header that leaves them empty, or whose legacy
// counts leave points out (returns above 5 have no legacy count), has its
// first 500,000 points read instead. Both 1 when no point carries one. False when
// the file cannot be read.
bool report_return_number_range(const std::filesystem::path& path, int& lowest, int& highest);

// What the headers of a collection's LAS/LAZ files say together.
struct ReportPointFilesSummary {
    std::size_t files = 0;          // headers that were read
    std::uint64_t points = 0;       // summed header point counts
    double area_m2 = 0.0;           // ground the header extents cover, overlaps counted once
    ReportUnits units;              // of the first file's CRS (metres without one)
    double min_z = 0.0;
    double max_z = 0.0;
    std::string las_version;        // "1.2", or "Mixed" when the files differ
    std::string point_format;       // "1", or "Mixed"
    double scale_x = 0.0;           // of the first file
    double scale_y = 0.0;
    double scale_z = 0.0;
    int lowest_return = 0;          // over every file; 0 when none was read
    int highest_return = 0;
    std::string crs;                // the CRS label the files declare; empty when none does
    std::vector<std::array<double, 4>> extents;   // min x, min y, max x, max y of every file read
};

// Reads the header of every file (through the header cache) and the return
// numbers of its first points. False when no header reads; unreadable files
// are left out of every figure.
bool report_summarize_point_files(const std::vector<std::filesystem::path>& files, ReportPointFilesSummary& out);

// Area covered by a set of axis-aligned rectangles (min x, min y, max x, max
// y), each point of the ground counted once however many rectangles hold it.
double report_union_area(const std::vector<std::array<double, 4>>& rectangles);

// The plot metrics table ("plot_cloudmetrics.csv"). True when a row was read.
bool read_plot_metrics_csv(const std::filesystem::path& path, std::vector<PlotMetricsRow>& rows);

// Index of the first candidate in the column map, else -1.
int report_find_column(const std::map<std::string, int>& columns, const std::vector<std::string>& candidates);

// The tree table ("tree_metrics.csv"). Columns are found by their header names
// (tree_id, x, y, HMAX, CBH, CRAD, condition); a file without those names, or
// without a header line, is read by the fixed positions of the older layout.
bool read_tree_table_csv(const std::filesystem::path& path, std::vector<ReportTreeRecord>& trees);

// 100 x (valid cells at or above the threshold) / (all cells, valid or not); 0
// for a raster without cells.
double report_raster_cover_percent(const ReportRaster& raster, double threshold);

// Appends a complete pipeline row with the time "<seconds, 1 decimal> s".
void report_add_stage(std::vector<ReportStage>& stages, const std::string& name, const std::string& sub,
                      const std::string& parameters, double seconds);

} // namespace tarvik
