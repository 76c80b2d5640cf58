/*
 * Builds the ReportData of a finished run by probing its folder for known product names and
 * reading what is there. collect_report_data resolves the folders, then calls the helpers above it
 * or its own blocks, which fill paths, has_ flags and figures in one shared ReportData and mostly
 * append a stage to data.stages. Order matters: the dataset sets the units that later rasters fall
 * back on, the DTM must be known before the pipeline manifest is read, and the clipped plot only
 * fills what is still lacking. A product that is absent or unreadable leaves its fields as they
 * were. At the end the stages are sorted and turned into a default diagram, and units, covered
 * area and CRS are settled.
 */
#include "report/report_collect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/length_units.h"
#include "pointcloud/point_cloud.h"
#include "report/report_inputs.h"
#include "report/report_raster.h"
#include "report/report_tables.h"
#include "report/report_text.h"
#include "report/report_units.h"
#include "runtime/log.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Point limits handed to report_load_sample: the larger one for the run's whole normalised file,
// the smaller one for the sample files and the clipped plot.
constexpr std::uint64_t kWholeFileSample = 2000000;
constexpr std::uint64_t kSmallSample = 600000;

bool is_folder(const fs::path& path)
{
    // The error_code overload makes a missing or unreadable path count as "no folder" instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool present(const fs::path& path)
{
    // Goes through report_first_existing so that a single file and a list of candidates follow the
    // same notion of existing.
    return !report_first_existing({path}).empty();
}

std::string local_time_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    // strftime returns the length without the terminator, or 0 when the text does not fit;
    // building the string from n then gives an empty text instead of reading undefined buffer
    // contents. The month name follows the C locale in force.
    const std::size_t n = std::strftime(text, sizeof(text), "%d %b %Y, %H:%M", &local);
    return std::string(text, n);
}

// "1e-02 m" for a scale of 0.01: scientific notation without digits after the point.
// A coordinate scale in the unit of x and y of the file it belongs to.
std::string scale_text(double scale, const ReportUnits& units)
{
    char text[64];
    // Only one significant digit is kept, so 0.001 gives "1e-03" and 0.012 would read "1e-02".
    std::snprintf(text, sizeof(text), "%.0e", scale);
    return std::string(text) + " " + units.length;
}

// Header cells of a CSV's first line; a line end of "\r\n" is not part of the last name.
std::vector<std::string> read_header_cells(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    // A missing, unreadable or empty file gives no cells, which metric_columns turns into an empty
    // field list.
    if (!in.is_open() || !std::getline(in, line))
        return {};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return report_split_csv_line(line);
}

// Keeps the names in file order and drops empty cells and the excluded ones. The match is exact,
// including case, so an identifier column spelled differently would be listed as a metric.
std::vector<std::string> metric_columns(const std::vector<std::string>& header,
                                        const std::set<std::string>& excluded)
{
    std::vector<std::string> columns;
    for (const std::string& cell : header) {
        if (!cell.empty() && excluded.count(cell) == 0)
            columns.push_back(cell);
    }
    return columns;
}

// Mean, population SD and minimum of a cloud's heights above ground; the
// cloud must hold points.
void set_height_statistics(ReportData& data, const PointCloud& cloud, const fs::path& path)
{
    // One pass collects the sum and the sum of squares in double; the variance is then the mean of
    // the squares minus the square of the mean. Heights 2, 4 and 6 give sum 12 and squares 56, so
    // the mean is 4, the variance 56 / 3 - 16 = 2.67 and the SD 1.63.
    double sum = 0.0;
    double squares = 0.0;
    double lowest = cloud.points.front().z;
    for (const Point& p : cloud.points) {
        sum += p.z;
        squares += static_cast<double>(p.z) * p.z;
        lowest = std::min(lowest, static_cast<double>(p.z));
    }
    const double n = static_cast<double>(cloud.points.size());
    const double mean = sum / n;
    const double radicand = squares / n - mean * mean;
    data.has_normalization = true;
    data.normalized_sample_path = path;
    data.norm_mean_hag = mean;
    // For nearly equal heights rounding can push the radicand just below zero, where sqrt would
    // return NaN; such a case counts as no spread.
    data.norm_sd_hag = radicand > 0.0 ? std::sqrt(radicand) : 0.0;
    data.norm_min_hag = lowest;
}

// The same statistics of the heights loaded from a normalised file.
bool height_statistics(ReportData& data, const fs::path& path, std::uint64_t max_points)
{
    PointCloud cloud;
    std::string error;
    // On a failed load or an empty cloud `data` is not touched, so statistics set by an earlier
    // call stay in place. The check also guarantees the points that set_height_statistics needs.
    if (!report_load_sample(path, max_points, cloud, error) || cloud.points.empty())
        return false;
    set_height_statistics(data, cloud, path);
    return true;
}

// A raster's cell size in the unit of its own CRS ("0.50 ft resolution").
std::string resolution_text(double cell, int decimals, const fs::path& raster, const ReportUnits& fallback,
                            const char* what)
{
    // `what` is appended as it stands, so callers pass it with its leading space. With 0 decimals
    // and " grid" a cell of 20 in metres reads "20 m grid".
    return report_format_fixed(cell, decimals) + " " + report_raster_units(raster, fallback).length + what;
}

// Input dataset (row 1) and its statistics.
void collect_dataset(ReportData& data, const fs::path& R, const fs::path& P, bool& height_file, std::string& crs)
{
    // The single files in the run folder come first, then the folder of normalised tiles, then the
    // Products steps; the first hit is the dataset. When a pipeline manifest lists several files,
    // set_dataset_from_files later replaces these figures.
    fs::path file = report_first_existing({R / "classified.laz", R / "normalized.laz", R / "trees.laz"});
    // Set for the files taken from the normalised folder and from HeightNormalization. Their z
    // range is a range of heights, so it is kept out of the elevation figures, and
    // collect_report_data takes those from the DTM instead.
    height_file = false;
    if (file.empty()) {
        file = report_scan_directory(R / "normalized", "", "_normalized.laz");
        if (file.empty())
            file = report_scan_directory(R / "normalized", "", ".laz");
        if (!file.empty())
            height_file = true;
    }
    if (file.empty() && present(P / "GroundFiltering" / "ground_filtered.laz"))
        file = P / "GroundFiltering" / "ground_filtered.laz";
    if (file.empty() && present(P / "HeightNormalization" / "height_normalized.laz")) {
        file = P / "HeightNormalization" / "height_normalized.laz";
        height_file = true;
    }
    if (file.empty())
        return;
    LasFileInfo info;
    std::string error;
    // A file that cannot be inspected counts as no dataset: has_dataset stays unset, and
    // height_file is cleared so that the later steps do not act on a file the report does not
    // show.
    if (!inspect_las_file(file, info, error)) {
        height_file = false;
        return;
    }
    LasHeaderInfo header;
    // A header that does not read is not fatal: the CRS stays empty and the caller looks for it
    // elsewhere.
    if (read_las_header_cached(file, header, error))
        crs = header.crs;
    data.has_dataset = true;
    data.units = report_point_file_units(file);
    data.total_points = info.point_count;
    // The header's extent is in the file's units; the area in square metres.
    const double area = std::max(0.0, (info.max_x - info.min_x) * (info.max_y - info.min_y)) * data.units.length_m *
                        data.units.length_m;
    data.area_ha = area / 10000.0;
    // Points per square metre of the bounding box, not of the ground actually covered; an extent
    // without area gives 0 instead of a division by zero.
    data.point_density = area > 0.0 ? static_cast<double>(info.point_count) / area : 0.0;
    if (!height_file) {
        data.elevation_min = info.min_z;
        data.elevation_max = info.max_z;
    }
    data.las_version = std::to_string(info.version_major) + "." + std::to_string(info.version_minor);
    data.point_format = std::to_string(info.point_data_format);
    data.xyz_scale = scale_text(info.scale_x, data.units);
    int lowest = 0;
    int highest = 0;
    // The text is stored as ready HTML with its entity, so escaping it again would print the
    // entity's letters. Without a readable range the field keeps its default.
    if (report_return_number_range(file, lowest, highest))
        data.returns_range = std::to_string(lowest) + "&ndash;" + std::to_string(highest);
    report_add_stage(data.stages, "Input LAS/LAZ", "", report_format_count(info.point_count) + " points", 0.0);
}

// The ground the final DTM covers: its valid cells, each of the raster's
// cell area. Left 0 (shown as unavailable) without a readable DTM.
void set_mosaic_from_dtm(ReportData& data)
{
    if (!data.has_dtm)
        return;
    ReportRaster dtm;
    if (!report_read_geotiff(data.dtm_path, dtm, 0))
        return;
    // Only cells whose flag is exactly 1 are counted. One million valid cells of 0.5 by 0.5 m
    // cover 250,000 square metres, that is 25 ha. The abs() is needed because north-up rasters
    // commonly carry a negative pixel height.
    const auto valid = static_cast<double>(std::count(dtm.valid.begin(), dtm.valid.end(), std::uint8_t{1}));
    // data.units is the fallback here, so this must run after the dataset, the manifest and the
    // raster fallback have settled the units.
    const double metres = report_raster_units(data.dtm_path, data.units).length_m;
    data.mosaic_area_ha = valid * std::abs(dtm.pixel_width * dtm.pixel_height) * metres * metres / 10000.0;
}

// The dataset figures of a whole collection of point files: the summed
// points, the ground their extents cover and the elevations they span (the
// terrain's, already set from the DTM, when the files hold heights).
void set_dataset_from_files(ReportData& data, const ReportPointFilesSummary& files, bool heights)
{
    data.has_dataset = true;
    data.units = files.units;
    data.total_points = files.points;
    data.area_ha = files.area_m2 / 10000.0;
    // Density is taken over the summed area, so large tiles weigh more than small ones; no area
    // gives 0.
    data.point_density = files.area_m2 > 0.0 ? static_cast<double>(files.points) / files.area_m2 : 0.0;
    if (!heights) {
        data.elevation_min = files.min_z;
        data.elevation_max = files.max_z;
    }
    data.las_version = files.las_version;
    data.point_format = files.point_format;
    data.xyz_scale = scale_text(files.scale_x, files.units);
    // A lowest return of 0 means no return numbers are known, as they start at 1; the range is
    // then emptied, even if collect_dataset had set one from its single file.
    data.returns_range = files.lowest_return > 0
                             ? std::to_string(files.lowest_return) + "&ndash;" + std::to_string(files.highest_return)
                             : std::string();
    std::string text = report_format_count(files.points) + " points";
    if (files.files > 1)
        text += " in " + std::to_string(files.files) + " files";
    bool found = false;
    // collect_dataset has usually added this stage with the count of one file. Its text is
    // replaced in place, since a second entry would show the input twice; a new stage is added
    // only when no dataset was found before.
    for (ReportStage& stage : data.stages) {
        if (stage.name == "Input LAS/LAZ") {
            stage.parameters = text;
            found = true;
        }
    }
    if (!found)
        report_add_stage(data.stages, "Input LAS/LAZ", "", text, 0.0);
}

// A point product a manifest row names, looked up by its folder and name
// inside the run folder, where the run writes every product (a manifest
// written with a relative output folder names paths relative to where the run
// started, and a manifest never leads the report out of its run folder).
fs::path manifest_output(const fs::path& R, const std::string& cell)
{
    // Only the last folder and the file name of the cell are used. "out/normalized/a.laz" is
    // looked up as normalized/a.laz in the run folder, then as a.laz directly in it; a name
    // without a folder leads to the latter at once. An empty path means the row names no usable
    // product.
    const fs::path written(cell);
    const std::string extension = written.extension().string();
    if (extension != ".laz" && extension != ".las")
        return fs::path();
    const std::string folder = written.parent_path().filename().string();
    // A last folder of ".." would climb out of the run folder when joined to it, so such a row
    // yields no product.
    if (folder == "..")
        return fs::path();
    const fs::path inside = R / folder / written.filename();
    if (present(inside))
        return inside;
    if (present(R / written.filename()))
        return R / written.filename();
    return fs::path();
}

// Sums the per-tile rows into run totals and stage times, then replaces the dataset figures with
// those of the files the rows name. It reads has_dtm, dtm_path, dtm_resolution and units, so the
// dataset and DTM steps must come first. `heights` says that the files' z values are heights, not
// elevations.
void collect_pipeline_manifest(ReportData& data, const fs::path& R, const fs::path& manifest, bool heights)
{
    std::ifstream in(manifest);
    std::uint64_t rows = 0;
    std::uint64_t cached = 0;
    double core_points = 0.0;
    double ground_points = 0.0;
    double ground_ms = 0.0;
    double dtm_ms = 0.0;
    double normalize_ms = 0.0;
    std::string ground_method;
    std::string dtm_method;
    std::string products;
    std::vector<fs::path> outputs;
    std::string line;
    bool header = true;
    // Only a manifest the pipeline wrote names the run's point products.
    bool pipeline_header = false;
    while (in.is_open() && std::getline(in, line)) {
        if (header) {
            header = false;
            // A prefix test: rfind from position 0 can only match at the very start, so columns
            // added at the end of the header do not matter.
            pipeline_header = line.rfind("file,products,ground_method,", 0) == 0;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::vector<std::string> cells = report_split_csv_line(line);
        // Cells are read by position up to index 21, so a shorter row is skipped before any index
        // is used. A new column placed before the last one would shift the indexes below.
        if (cells.size() < 22)
            continue;
        // The methods of the first accepted row stand for the whole run; later rows are not
        // compared with it.
        if (rows == 0) {
            ground_method = cells[2];
            dtm_method = cells[3];
        }
        if (products.empty() && !cells[1].empty())
            products = cells[1];
        core_points += static_cast<double>(report_parse_int(cells[4]));
        ground_points += static_cast<double>(report_parse_int(cells[6]));
        ground_ms += report_parse_double(cells[12]);
        // Two time columns make up the DTM time of a tile. All times are in milliseconds and are
        // divided by 1000 when the stages are added.
        dtm_ms += report_parse_double(cells[13]) + report_parse_double(cells[14]);
        normalize_ms += report_parse_double(cells[15]);
        // Either flag makes the tile a cached one, and a tile with both still counts once.
        if (cells[17] == "1" || cells[18] == "1")
            ++cached;
        // A row whose product is not found still counts as a processed tile and adds its points
        // and times; it only contributes no file to the summary.
        const fs::path output = pipeline_header ? manifest_output(R, cells[21]) : fs::path();
        if (!output.empty())
            outputs.push_back(output);
        ++rows;
    }
    if (rows > 0) {
        data.tiles_processed = rows;
        data.tiles_cached = cached;
        data.tiles_queued = 0;
        if (core_points > 0.0) {
            // Each tile counts the ground among its own points, so the
            // counts add up to the collection's and the share is of its points.
            data.ground_points_used = static_cast<std::uint64_t>(ground_points);
            // The share comes from the totals, not from the mean of the tiles' shares. Tiles with
            // 400 of 1000 and 600 of 3000 ground points give 1000 * 100 / 4000 = 25 %, while
            // averaging 40 % and 20 % would give 30 %.
            data.ground_points_pct = ground_points * 100.0 / core_points;
            data.ground_pct = data.ground_points_pct;
            data.non_ground_pct = 100.0 - data.ground_pct;
            data.has_ground_classification = true;
            report_add_stage(data.stages, "Ground Classification", ground_method, "buffered catalog scheduler",
                             ground_ms / 1000.0);
        }
        // The stage depends on a DTM that was read, because its resolution text needs the raster's
        // path and cell size. Added here it carries method and time, and the later step that adds
        // stages by product skips it.
        if (data.has_dtm)
            report_add_stage(data.stages, "DTM Generation", dtm_method,
                             resolution_text(data.dtm_resolution, 2, data.dtm_path, data.units, " resolution"), dtm_ms / 1000.0);
        if (products == "terrain" && normalize_ms > 0.0)
            report_add_stage(data.stages, "Height Normalization", "", "", normalize_ms / 1000.0);
    }
    // The collection the run made: one tile of the status map per point
    // product, and the dataset figures of all of them, not of the first.
    ReportPointFilesSummary files;
    // The row count is tested first, so no files are summarised for an empty manifest. If the
    // summary fails, the figures from collect_dataset stand and no catalog tiles are drawn.
    if (rows == 0 || !report_summarize_point_files(outputs, files))
        return;
    set_dataset_from_files(data, files, heights);
    // "Unknown" marks a CRS nobody has set; a CRS given by the caller is never replaced.
    if (data.coordinate_system == "Unknown" && !files.crs.empty())
        data.coordinate_system = files.crs;
    for (const std::array<double, 4>& extent : files.extents) {
        ReportCatalogTile tile;
        tile.min_x = extent[0];
        tile.min_y = extent[1];
        tile.max_x = extent[2];
        tile.max_y = extent[3];
        tile.progress = 1.0;
        tile.state = "Success";
        data.catalog_tiles.push_back(tile);
    }
}

// The simpler manifest, used when the run has no pipeline manifest. It yields just the number of
// rows whose second cell is "complete"; rows in another state are not counted anywhere.
void collect_catalog_manifest(ReportData& data, const fs::path& manifest)
{
    std::ifstream in(manifest);
    std::uint64_t complete = 0;
    std::string line;
    bool header = true;
    while (in.is_open() && std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::vector<std::string> cells = report_split_csv_line(line);
        if (cells.size() >= 3 && cells[1] == "complete")
            ++complete;
    }
    // Without a completed tile the counters keep their defaults instead of being set to a run of
    // zero tiles.
    if (complete == 0)
        return;
    data.tiles_processed = complete;
    data.tiles_cached = 0;
    data.tiles_queued = 0;
}

// Number that follows "plot_" or "plot" at the start of a stem; false when none.
bool plot_number(const std::string& stem, long long& number)
{
    // "plot_007_clip" gives 7: the prefix is skipped and parsing stops at the first character that
    // is not a digit. The longer prefix must be tested first, otherwise "plot" would match too and
    // leave the underscore in front of the number.
    std::size_t at = 0;
    if (stem.rfind("plot_", 0) == 0)
        at = 5;
    else if (stem.rfind("plot", 0) == 0)
        at = 4;
    else
        return false;
    const char* begin = stem.data() + at;
    const char* end = stem.data() + stem.size();
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    // from_chars accepts a minus but no plus and does not skip blanks, so both are stepped over by
    // hand.
    if (begin < end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, number);
    // False both when no digits follow and when the number does not fit into a long long;
    // collect_plot_clip then treats the file as unnumbered.
    return result.ec == std::errc();
}

// Picks one clipped plot to stand for all: the file with the lowest plot number, else the first
// point file the directory yields, whose order is not specified. Numbers are compared as numbers,
// so plot_2 wins over plot_10, which a sort by name would put first.
void collect_plot_clip(ReportData& data, const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    fs::path first;
    fs::path numbered;
    long long best = 0;
    // increment(ec) reports a failing directory read through `ec`, where ++ or a range-for would
    // throw.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // A separate error object, so that one unreadable entry is skipped while an error of the
        // iteration itself ends the loop.
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error)
            continue;
        const std::string extension = it->path().extension().string();
        if (extension != ".laz" && extension != ".las")
            continue;
        if (first.empty())
            first = it->path();
        long long number = 0;
        if (!plot_number(it->path().stem().string(), number))
            continue;
        if (numbered.empty() || number < best) {
            numbered = it->path();
            best = number;
        }
    }
    const fs::path chosen = numbered.empty() ? first : numbered;
    if (chosen.empty())
        return;
    LasFileInfo info;
    std::string error;
    // An unreadable or empty plot leaves has_clips unset; no other file of the folder is tried.
    if (!inspect_las_file(chosen, info, error) || info.point_count == 0)
        return;
    data.has_clips = true;
    data.clip_sample_path = chosen;
    // A numbered file is named by its parsed number, so plot_007 becomes "Plot 7"; otherwise the
    // file's stem follows the word.
    data.plot_label = "Plot " + (numbered.empty() ? chosen.stem().string() : std::to_string(best));
    data.plot_returns = info.point_count;
    data.plot_height_min = info.min_z;
    data.plot_height_max = info.max_z;
    // Without their own samples the classification and noise sections count
    // the clipped plot.
    data.has_class_summary = true;
    data.has_noise = true;
    report_add_stage(data.stages, "Polygon Clip", "polyclip",
                     report_format_count(info.point_count) + " points (this plot)", 0.0);
}

// Turns the table of plot metrics into the per-plot series of the charts and their medians.
// Without a readable row nothing is changed.
void collect_plot_metrics(ReportData& data, const fs::path& table)
{
    std::vector<PlotMetricsRow> rows;
    if (!read_plot_metrics_csv(table, rows) || rows.empty())
        return;
    data.has_cloud_metrics = true;
    data.plot_count = rows.size();
    for (const PlotMetricsRow& row : rows) {
        data.plot_mean_heights.push_back(row.zmean);
        data.plot_height_sds.push_back(row.zsd);
        data.plot_max_heights.push_back(row.zmax);
        // Covers and areas that are not positive are left out, so these two lists can be shorter
        // than the others and must not be indexed by plot. Names, counts, mean heights, SDs and
        // maxima get one entry per row and stay aligned.
        if (row.cover > 0.0)
            data.plot_covers.push_back(row.cover);
        if (row.area > 0.0)
            data.clip_areas_ha.push_back(row.area / 10000.0);
        data.plot_names.push_back(row.name);
        // Clamped before the cast, since a negative count would wrap to a huge unsigned number.
        data.plot_point_counts.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.point_count)));
        data.plot_ground_counts.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.ground_count)));
        data.plot_vegetation_counts.push_back(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.vegetation_count)));
    }
    data.median_mean_height = report_median(data.plot_mean_heights);
    data.median_max_height = report_median(data.plot_max_heights);
    if (!data.plot_covers.empty())
        data.median_cover = report_median(data.plot_covers);
    if (!data.clip_areas_ha.empty()) {
        const auto [lo, hi] = std::minmax_element(data.clip_areas_ha.begin(), data.clip_areas_ha.end());
        // Plots count as equal when their areas differ by at most 2 % of the largest. Areas of
        // 0.0500 and 0.0495 ha differ by 0.0005, within the limit of 0.0010; 0.0500 and 0.0400 ha
        // do not pass. The fixed minimum of 0.000001 ha (0.01 square metres) takes over for plots
        // below 0.5 square metres. A single plot passes, its difference being zero.
        data.clip_shape = (*hi - *lo) <= std::max(0.02 * *hi, 0.000001) ? "circular or equal-area plot"
                                                                          : "irregular polygon";
    }
    report_add_stage(data.stages, "CloudMetrics", "per clipped plot", std::to_string(rows.size()) + " plots", 0.0);
}

// Step 13: ground share and heights from the clipped plot when nothing better was found.
void collect_from_clip(ReportData& data)
{
    // Runs after the other sources because it only fills gaps; with both figures present the file
    // is not even loaded.
    if ((data.has_ground_classification && data.has_normalization) || data.clip_sample_path.empty())
        return;
    PointCloud cloud;
    std::string error;
    if (!report_load_sample(data.clip_sample_path, kSmallSample, cloud, error) || cloud.points.empty())
        return;
    if (!data.has_ground_classification) {
        std::uint64_t ground = 0;
        for (const Point& p : cloud.points) {
            // Class 2 is ground in the LAS standard classes.
            if (p.classification == 2)
                ++ground;
        }
        data.ground_points_used = ground;
        // Both the count and the share refer to the points loaded from the plot, not to the whole
        // collection. 150 ground points among 600 loaded ones give 25 % ground and 75 % other.
        data.ground_points_pct = static_cast<double>(ground) * 100.0 / static_cast<double>(cloud.points.size());
        data.ground_pct = data.ground_points_pct;
        data.non_ground_pct = 100.0 - data.ground_pct;
        data.has_ground_classification = true;
    }
    if (!data.has_normalization && data.has_dtm)
        set_height_statistics(data, cloud, data.clip_sample_path);
}

// Fills the tree figures from the metrics table, or from the plain tree list when that table is
// missing or has no rows. It uses data.area_ha, so the dataset and the manifest must have been
// handled before.
void collect_trees(ReportData& data, const fs::path& R, const fs::path& P)
{
    std::vector<ReportTreeRecord> trees;
    // The tree tools write R/tree_metrics.csv; the Catalog writes its merged
    // table under the "TreeMetrics" kind folder.
    const fs::path metrics_table = report_first_existing({R / "tree_metrics.csv", P / "TreeMetrics" / "tree_metrics.csv"});
    fs::path table = metrics_table;
    // The field names come from this table's header even if it holds no trees and the rows are
    // then taken from the list.
    if (!metrics_table.empty()) {
        read_tree_table_csv(metrics_table, trees);
        data.tree_metric_fields = metric_columns(read_header_cells(metrics_table), {"tree_id"});
    }
    if (trees.empty()) {
        const fs::path list = report_first_existing(
            {R / "Trees" / "final_individual_trees.csv", P / "Trees" / "final_individual_trees.csv"});
        table = list;
        std::ifstream in(list);
        std::string line;
        bool header = true;
        while (!list.empty() && in.is_open() && std::getline(in, line)) {
            if (header) {
                header = false;
                continue;
            }
            if (line.empty())
                continue;
            const std::vector<std::string> cells = report_split_csv_line(line);
            // The list is read by position: id, x, y, height, one column that is not used, and a
            // crown radius.
            if (cells.size() < 6)
                continue;
            ReportTreeRecord tree;
            tree.id = static_cast<std::int32_t>(report_parse_int(cells[0]));
            tree.x = report_parse_double(cells[1]);
            tree.y = report_parse_double(cells[2]);
            tree.height = report_parse_double(cells[3]);
            tree.crown_base_height = std::numeric_limits<double>::quiet_NaN();   // the list holds none
            // The report works with diameters, so the radius is doubled: 2.1 becomes 4.2.
            tree.crown_diameter = 2.0 * report_parse_double(cells[5]);
            trees.push_back(tree);
        }
    }
    if (trees.empty())
        return;
    data.has_trees = true;
    data.tree_table_path = table;
    data.tree_count = trees.size();
    double diameter_sum = 0.0;
    double tallest = 0.0;
    // These lists are filled in table order and share one index per tree, which is why the sort by
    // height comes after the loop.
    for (const ReportTreeRecord& tree : trees) {
        data.tree_positions.push_back(ReportTreePoint{tree.x, tree.y, tree.crown_diameter});
        data.tree_heights.push_back(tree.height);
        data.tree_crown_base_heights.push_back(tree.crown_base_height);
        data.tree_crown_diameters.push_back(tree.crown_diameter);
        diameter_sum += tree.crown_diameter;
        if (tree.height > tallest)
            tallest = tree.height;
    }
    data.tallest_tree = tallest;
    data.mean_crown_diameter = diameter_sum / static_cast<double>(trees.size());
    // Stems per hectare need a known area: 450 trees on 18 ha give 25. Without a dataset or with
    // an empty extent the default stays.
    if (data.has_dataset && data.area_ha > 0.0)
        data.stems_per_ha = static_cast<double>(trees.size()) / data.area_ha;
    // Tallest first, for the samples below; the stable sort keeps trees of equal height in table
    // order, so the same table gives the same samples.
    std::stable_sort(trees.begin(), trees.end(),
                     [](const ReportTreeRecord& a, const ReportTreeRecord& b) { return a.height > b.height; });
    // At most five trees are shown, fewer when the table is shorter.
    const std::size_t shown = std::min<std::size_t>(trees.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        ReportTreeSample sample;
        sample.id = trees[i].id;
        sample.height = trees[i].height;
        sample.crown_base_height = trees[i].crown_base_height;
        sample.crown_diameter = trees[i].crown_diameter;
        sample.condition = trees[i].condition.empty() ? "n/a" : trees[i].condition;
        data.tree_samples.push_back(sample);
    }
    report_add_stage(data.stages, "Individual Tree Detection", "point-cloud based", "", 0.0);
}

// Takes the first entry of VoxelMetrics that holds a voxel table and ignores the rest; the
// directory decides the order. Inside one folder the "final_" table is preferred.
void collect_voxels(ReportData& data, const fs::path& P)
{
    const fs::path folder = P / "VoxelMetrics";
    if (!is_folder(folder))
        return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const fs::path found =
            report_first_existing({it->path() / "final_voxel_metrics.csv", it->path() / "voxel_metrics.csv"});
        if (found.empty())
            continue;
        data.has_voxels = true;
        data.voxel_csv_path = found;
        // Indexes, centres, cell sizes and class columns describe the voxel itself and are not
        // metrics. The set is static, so it is built once.
        static const std::set<std::string> kExcluded = {
            "ix", "iy", "iz", "center_x", "center_y", "center_z", "size_xy", "size_z",
            "voxel_class", "voxel_type", "voxel_class_name", "voxel_type_name", "class_counts"};
        data.voxel_metric_fields = metric_columns(read_header_cells(found), kExcluded);
        report_add_stage(data.stages, "Voxel Metrics", "", "", 0.0);
        return;
    }
}

// A contours.geojson in the run folder wins; otherwise the first subfolder of Contours with a
// known file name is used. The file is only located, not opened.
void collect_contours(ReportData& data, const fs::path& R, const fs::path& P)
{
    fs::path found;
    if (present(R / "contours.geojson")) {
        found = R / "contours.geojson";
    } else if (is_folder(P / "Contours")) {
        std::error_code ec;
        fs::directory_iterator it(P / "Contours", ec);
        // Testing `ec` in the condition covers both a folder that cannot be opened and an
        // iteration that fails later.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            found = report_first_existing({it->path() / "final_Contours.gpkg", it->path() / "Contours.gpkg",
                                           it->path() / "Contours.geojson"});
            if (!found.empty())
                break;
        }
    }
    if (found.empty())
        return;
    data.has_contours = true;
    data.contours_path = found;
    report_add_stage(data.stages, "Contours", "", "", 0.0);
}

// A raster product that counts only when it reads.
bool read_product(const fs::path& path, ReportRaster& raster)
{
    // The test for an empty path lets callers hand over the result of a search that found nothing.
    return !path.empty() && report_read_geotiff(path, raster, 0);
}

// Lays the stages out as a diagram when the data holds no workflow of its own. Positions and ids
// follow the order of data.stages, so the sort must be done before; nodes are all marked complete
// because a stage is listed only for something found in the run.
void add_default_diagram(ReportData& data)
{
    if (!data.workflow_nodes.empty() || data.stages.empty())
        return;
    const std::size_t n = data.stages.size();
    // The factor 1.6 makes the grid wider than high. Eight stages give sqrt(12.8) = 3.58, rounded
    // up to 4 columns and thus 2 rows.
    const std::size_t columns =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n) * 1.6))));
    std::map<std::string, std::uint32_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        const ReportStage& stage = data.stages[i];
        ReportWorkflowNode node;
        node.id = static_cast<std::uint32_t>(i + 1);
        node.name = stage.name;
        node.description = stage.sub;
        node.complete = true;
        node.status = "Complete";
        const std::string& name = stage.name;
        // The first match decides, so the order of the tests matters for names that fit several.
        // The DTM, hillshade, slope, contours and canopy height model match none and fall through
        // to the raster family.
        if (name == "Input LAS/LAZ")
            node.family = "Input";
        else if (report_contains(name, "Metric"))
            node.family = "Metrics / Tables";
        else if (name == "Polygon Clip" || report_contains(name, "Normalization") || report_contains(name, "Ground"))
            node.family = "Point-cloud processing";
        else if (report_contains(name, "Tree"))
            node.family = "Trees / Vector / Export";
        else
            node.family = "Raster / Terrain";
        const std::size_t row = i / columns;
        // Odd rows run from right to left, so that consecutive stages stay neighbours. With 4
        // columns stage index 3 sits in column 3 of row 0 and index 4 right below it in column 3
        // of row 1, while index 7 ends in column 0.
        const std::size_t column = row % 2 == 0 ? i % columns : columns - (i % columns) - 1;
        node.canvas_x = static_cast<double>(column);
        node.canvas_y = static_cast<double>(row);
        ids.emplace(node.name, node.id);   // the first stage of a name keeps the id
        // The move comes last because it may empty node.name, which the line before still needs as
        // key.
        data.workflow_nodes.push_back(std::move(node));
    }
    // Each call names a target and its possible sources, the closest processing step first and the
    // input file last. A new kind of stage needs a call of its own here to be linked to what it
    // was made from.
    const std::vector<std::string> from_dtm = {"DTM Generation", "Input LAS/LAZ"};
    report_link_first_upstream(data, ids, "Ground Classification", {"Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "DTM Generation", {"Ground Classification", "Input LAS/LAZ"});
    for (const char* target : {"Hillshade", "Slope", "Aspect", "Contours"})
        report_link_first_upstream(data, ids, target, from_dtm);
    report_link_first_upstream(data, ids, "Height Normalization",
                               {"DTM Generation", "Ground Classification", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Canopy Height Model", {"Height Normalization", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Polygon Clip", {"Height Normalization", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "CloudMetrics", {"Polygon Clip", "Height Normalization", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Grid Metrics", {"Height Normalization", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Voxel Metrics", {"Height Normalization", "Input LAS/LAZ"});
    report_link_first_upstream(data, ids, "Individual Tree Detection",
                               {"Canopy Height Model", "Height Normalization", "Input LAS/LAZ"});
}

} // namespace

// Gathers everything the report shows about one run. The caller's texts win over what the products
// declare, and an empty one means "not given". Products are judged one by one, so a partial run
// still yields a report with the sections it can support.
ReportData collect_report_data(const fs::path& run_folder, bool catalog_run, const std::string& source_file,
                               const std::string& coordinate_system, const std::string& processed_by,
                               const std::string& app_version)
{
    ReportData data;
    const fs::path& R = run_folder;

    // 1-3: run identity, date, logo.
    data.catalog_run = catalog_run;
    data.app_version = app_version;
    data.source_file = !source_file.empty() ? source_file : R.filename().string();
    if (data.source_file.empty())
        data.source_file = R.parent_path().filename().string();   // "runA/" names its folder too
    data.title = "TarvikFlow and catalog processing report";
    if (!coordinate_system.empty()) {
        const std::string label = crs_identify(coordinate_system);
        // A CRS text that crs_identify cannot name is shown as the caller wrote it.
        data.coordinate_system = label.empty() ? coordinate_system : label;
    }
    if (!processed_by.empty())
        data.processed_by = processed_by;
    data.generated_at = local_time_text();
    const fs::path program = executable_directory();
    data.logo_path = report_first_existing(
        {program / "EditableAssets" / "home_app_logo.png", program / "assets" / "home_app_logo.png"});

    // 4: forest and products folders.
    const fs::path F = is_folder(R / "forest_products") ? R / "forest_products" : R;
    // Without a Products folder the run folder itself takes its place, so the same lookups serve
    // both layouts; P / "DTM" and R / "DTM" are then one folder.
    const fs::path P = is_folder(R / "Products") ? R / "Products" : R;

    // Row 1: input dataset.
    bool height_file = false;
    std::string dataset_crs;
    collect_dataset(data, R, P, height_file, dataset_crs);

    // Row 2: DTM.
    {
        // Candidates are chosen by existence, exact names before the scans by suffix. If the
        // chosen file does not read as a raster, the run counts as having no DTM and no other
        // candidate is tried.
        fs::path path = report_first_existing({R / "dtm.tif", R / "DTM" / "final_DTM.tif", P / "DTM" / "final_DTM.tif",
                                               P / "DTM" / "DTM.tif"});
        if (path.empty())
            path = report_scan_directory(R, "Tarvik", "FINAL_MERGED_DTM.tif");
        if (path.empty())
            path = report_scan_directory(R, "", "_DTM.tif");
        ReportRaster dtm;
        if (read_product(path, dtm)) {
            data.has_dtm = true;
            data.dtm_path = path;
            data.dtm_resolution = dtm.cell_size;
            data.dtm_elevation_min = dtm.min_value;
            data.dtm_elevation_max = dtm.max_value;
            // The dataset holds heights above ground, so its z range says nothing about the
            // terrain; the DTM's range is used as the elevation range instead.
            if (height_file) {
                data.elevation_min = dtm.min_value;
                data.elevation_max = dtm.max_value;
            }
        }
    }

    // Row 3: heights above ground of the whole normalised file.
    {
        fs::path path = report_first_existing({R / "normalized.laz", P / "HeightNormalization" / "height_normalized.laz"});
        if (path.empty())
            path = report_scan_directory(R / "normalized", "", "_normalized.laz");
        if (path.empty())
            path = report_scan_directory(R / "normalized", "", ".laz");
        // The result is ignored on purpose of the flow: a file that does not load simply leaves
        // has_normalization unset, and later rows get their turn.
        if (!path.empty())
            height_statistics(data, path, kWholeFileSample);
    }

    // Row 4: ground sample.
    {
        const fs::path path =
            report_first_existing({P / "Ground" / "sample_ground.laz", P / "GroundFiltering" / "ground_filtered.laz"});
        if (!path.empty()) {
            data.ground_sample_path = path;
            // Finding the file is enough for the flag. It also stops collect_from_clip from
            // counting ground in the clipped plot; percentages come from the pipeline manifest
            // when there is one.
            data.has_ground_classification = true;
        }
    }

    // Row 5: normalised sample, replacing the statistics of row 3.
    {
        const fs::path path = report_first_existing(
            {P / "Normalized" / "sample_normalized.laz", P / "HeightNormalization" / "height_normalized.laz"});
        if (!path.empty())
            height_statistics(data, path, kSmallSample);
    }

    // Rows 6 to 9: classification and noise samples and census tables.
    if (present(P / "Classification" / "sample_classification.laz")) {
        data.classified_sample_path = P / "Classification" / "sample_classification.laz";
        data.has_class_summary = true;
    }
    data.class_counts_path = report_first_existing({P / "Classification" / "class_counts.csv", R / "class_counts.csv"});
    if (present(P / "Noise" / "sample_noise.laz")) {
        data.noise_sample_path = P / "Noise" / "sample_noise.laz";
        data.has_noise = true;
    }
    // The table in the run folder is the fallback for both sections, so the class and noise counts
    // can come from the same file.
    data.noise_counts_path = report_first_existing({P / "Noise" / "class_counts.csv", R / "class_counts.csv"});

    // Rows 10 and 11: hillshade and slope.
    {
        const fs::path path = report_first_existing(
            {R / "hillshade.tif", P / "Hillshade" / "final_Hillshade.tif", P / "Hillshade" / "Hillshade.tif"});
        ReportRaster raster;
        // The raster is read only to prove the file usable; just the path is kept, and an
        // unreadable file adds neither flag nor stage.
        if (read_product(path, raster)) {
            data.has_hillshade = true;
            data.hillshade_path = path;
            report_add_stage(data.stages, "Hillshade", "", "", 0.0);
        }
    }
    {
        const fs::path path =
            report_first_existing({R / "slope.tif", P / "Slope" / "final_Slope.tif", P / "Slope" / "Slope.tif"});
        ReportRaster raster;
        if (read_product(path, raster)) {
            data.has_slope = true;
            data.slope_path = path;
            report_add_stage(data.stages, "Slope", "", "", 0.0);
        }
    }

    // Row 12: canopy gaps; the Catalog's final products are named "final_...".
    {
        data.gap_raster_path = report_first_existing({P / "CanopyGap" / "canopy_gap_ids.tif", R / "canopy_gap_ids.tif",
                                                      P / "CanopyGap" / "final_canopy_gap_ids.tif"});
        data.gap_stats_path =
            report_first_existing({P / "CanopyGap" / "canopy_gap_statistics.csv", R / "canopy_gap_statistics.csv",
                                   P / "CanopyGap" / "final_canopy_gap_statistics.csv"});
        // Either file is enough for the section, and neither is opened here.
        if (!data.gap_raster_path.empty() || !data.gap_stats_path.empty()) {
            data.has_canopy_gaps = true;
            report_add_stage(data.stages, "Canopy Gap", "", "", 0.0);
        }
    }

    // Rows 13 and 14: point density after and before homogenisation.
    {
        const fs::path path = P / "Density" / "final_Density.tif";
        ReportRaster raster;
        if (present(path) && read_product(path, raster)) {
            data.has_density = true;
            data.density_path = path;
            report_add_stage(data.stages, "Homogenize point density", "", "", 0.0);
        }
    }
    {
        const fs::path path = P / "DensityBefore" / "final_DensityBefore.tif";
        ReportRaster raster;
        // Adds no stage, as this raster shows the state before homogenisation; the step itself is
        // listed by the raster after it.
        if (present(path) && read_product(path, raster)) {
            data.has_density_before = true;
            data.density_before_path = path;
        }
    }

    // Row 15: contours.
    collect_contours(data, R, P);

    // Row 16: terrain ruggedness.
    {
        // The same text names the folder and the file in it, so both lookups change together.
        const std::string kind = "Terrain_Ruggedness_Index_TRI";
        const fs::path path = P / kind / ("final_" + kind + ".tif");
        ReportRaster raster;
        if (present(path) && read_product(path, raster)) {
            data.terrain_extras.push_back(ReportTerrainExtra{
                "Terrain Ruggedness Index (TRI)", path,
                "Sum of the elevation difference between each cell and its immediate neighbors; higher values "
                "mark more rugged terrain."});
            report_add_stage(data.stages, "Terrain Ruggedness Index (TRI)", "", "", 0.0);
        }
    }

    // Row 17: Catalog manifests.
    if (present(R / "catalog_pipeline_manifest.csv")) {
        // The pipeline manifest takes precedence and the simpler one is then not read. This must
        // stand after the DTM, whose figures it uses, and before the CHM and grid, whose
        // resolution texts fall back on the units it may replace.
        collect_pipeline_manifest(data, R, R / "catalog_pipeline_manifest.csv", height_file);
    } else {
        const fs::path manifest =
            report_first_existing({R / "Reports" / "catalog_manifest.csv", R / "Catalog" / "catalog_manifest.csv"});
        if (!manifest.empty())
            collect_catalog_manifest(data, manifest);
    }

    // Row 18: CHM.
    {
        fs::path path = report_scan_directory(F, "CHM_", ".tif");
        if (path.empty())
            path = report_first_existing({R / "CHM" / "final_CHM.tif", P / "CHM" / "final_CHM.tif", P / "CHM" / "CHM.tif"});
        ReportRaster chm;
        // The cell size, the maximum and the cover all come from this one read, so the figures
        // belong to the same raster as chm_path.
        if (read_product(path, chm)) {
            data.has_chm = true;
            data.chm_path = path;
            data.chm_resolution = chm.cell_size;
            data.chm_height_max = chm.max_value;
            data.canopy_cover_pct = report_raster_cover_percent(chm, 2.0);
            report_add_stage(data.stages, "Canopy Height Model", "point-to-raster",
                             resolution_text(chm.cell_size, 2, path, data.units, " resolution"), 0.0);
        }
    }

    // Row 19: grid mean height.
    {
        fs::path path = present(F / "grid_zmean.tif") ? F / "grid_zmean.tif" : fs::path();
        // The search by newest file covers results kept in subfolders of GridMetrics; a grid
        // directly in the forest folder goes first.
        if (path.empty())
            path = report_find_newest_file(P / "GridMetrics", "grid_zmean.tif");
        ReportRaster grid;
        if (read_product(path, grid)) {
            data.has_grid = true;
            data.grid_path = path;
            data.grid_size = grid.cell_size;
            double sum = 0.0;
            std::uint64_t cells = 0;
            // Bounded by both arrays, so a validity mask shorter than the values is not overrun.
            // Cells without data are skipped: 4, 6 and an invalid cell give a mean of 10 / 2 = 5.
            for (std::size_t i = 0; i < grid.values.size() && i < grid.valid.size(); ++i) {
                if (grid.valid[i]) {
                    sum += grid.values[i];
                    ++cells;
                }
            }
            data.grid_cells = cells;
            // A grid without valid cells reports 0 instead of dividing by zero.
            data.grid_mean_height = cells > 0 ? sum / static_cast<double>(cells) : 0.0;
            report_add_stage(data.stages, "Grid Metrics", "CloudMetrics per cell",
                             resolution_text(grid.cell_size, 0, path, data.units, " grid"), 0.0);
        }
    }

    // Row 20: grid metrics table.
    {
        fs::path path = report_first_existing(
            {F / "grid_metrics.csv", P / "GridMetrics" / "grid_metrics.csv", R / "grid_metrics.csv"});
        if (path.empty())
            path = report_find_newest_file(P / "GridMetrics", "grid_metrics.csv");
        if (!path.empty())
            data.grid_metric_fields =
                metric_columns(read_header_cells(path), {"row", "col", "center_x", "center_y", "x", "y", "cell_id"});
    }

    // Row 21: cloud metrics table.
    {
        fs::path path = report_first_existing({F / "plot_cloudmetrics.csv", P / "CloudMetrics" / "plot_cloudmetrics.csv",
                                               P / "CloudMetrics" / "cloud_metrics.csv"});
        if (path.empty())
            path = report_find_newest_file(P / "CloudMetrics", "cloud_metrics.csv");
        if (path.empty())
            path = report_find_newest_file(P / "CloudMetrics", "plot_cloudmetrics.csv");
        if (!path.empty()) {
            // The field list and the plot rows come from the same file; the list is kept even when
            // no row can be read.
            data.plot_metric_fields =
                metric_columns(read_header_cells(path), {"polygon_id", "polygon_name", "warnings"});
            collect_plot_metrics(data, path);
        }
    }

    // Row 22: clipped plot.
    if (is_folder(F / "plots"))
        collect_plot_clip(data, F / "plots");
    else if (is_folder(P / "Clip"))
        collect_plot_clip(data, P / "Clip");

    // Row 23: voxel metrics.
    collect_voxels(data, P);

    // Step 13, then row 24.
    collect_from_clip(data);
    // Placed after the dataset and manifest rows, because the stem density divides by the area
    // they set.
    collect_trees(data, R, P);

    // Step 9: stages proven by their products alone.
    if (data.has_ground_classification && !report_has_stage(data.stages, "Ground Classification"))
        report_add_stage(data.stages, "Ground Classification", "", "", 0.0);
    // Only added when missing, since the manifest's entry already carries the method and the time,
    // which this one lacks.
    if (data.has_dtm && !report_has_stage(data.stages, "DTM Generation"))
        report_add_stage(data.stages, "DTM Generation", "", resolution_text(data.dtm_resolution, 2, data.dtm_path, data.units, " resolution"), 0.0);
    if (data.has_normalization && !report_has_stage(data.stages, "Height Normalization"))
        report_add_stage(data.stages, "Height Normalization", "", "", 0.0);

    // Step 14: pipeline order.
    std::stable_sort(data.stages.begin(), data.stages.end(), [](const ReportStage& a, const ReportStage& b) {
        // The sort is stable, so stages of equal rank stay in the order they were found.
        return report_stage_order_rank(a.name) < report_stage_order_rank(b.name);
    });

    // Step 15: default workflow diagram.
    add_default_diagram(data);

    // Without a point product the run's rasters tell its units.
    if (!data.has_dataset) {
        // The first raster with a path decides, the DTM before the CHM and the grid. This comes
        // before the covered area is computed, which falls back on these units.
        for (const fs::path* raster : {&data.dtm_path, &data.chm_path, &data.grid_path}) {
            if (!raster->empty()) {
                data.units = report_raster_units(*raster, data.units);
                break;
            }
        }
    }

    // The ground the final DTM covers, and the CRS the products declare when
    // the caller named none: the DTM's, else the point product's.
    set_mosaic_from_dtm(data);
    // A CRS from the caller or from the manifest's point files has replaced "Unknown" by now and
    // is kept. The DTM is asked next, then the CRS text read from the dataset's header; if all are
    // empty, "Unknown" remains.
    if (data.coordinate_system == "Unknown") {
        std::string label = data.has_dtm ? crs_identify(raster_crs_wkt(data.dtm_path)) : std::string();
        if (label.empty())
            label = dataset_crs;
        if (!label.empty())
            data.coordinate_system = label;
    }
    return data;
}

} // namespace tarvik
