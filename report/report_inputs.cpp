/*
 * Finds input files on disk and turns point-cloud headers, CSV tables and raster cells into the
 * records and figures a report shows. For point files, the summary reads each header, asks for the
 * file's return-number range, which decodes points only when the header counts are not enough, and
 * passes the collected extents to the union-area sweep. The two CSV readers map header names to
 * positions once and then pull each row's cells through helpers that accept a missing column. Most
 * failures come back as false or an empty path, but the single-folder scan throws when a listing
 * breaks off midway. The CSV readers append to the caller's vector, while the summary replaces its
 * output only on success.
 */
#include "report/report_inputs.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// The status is taken of the path itself without following a symbolic link, so a link whose target
// is gone still counts as existing. An error, such as a parent folder that cannot be read, counts
// as not existing.
bool exists_quietly(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec)
        return false;
    return fs::exists(status);
}

bool is_folder_quietly(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// Reads one text line, dropping the "\n" (a "\r" before it stays, as the CSV
// splitter keeps it in the last field).
bool next_line(std::istream& in, std::string& line)
{
    return static_cast<bool>(std::getline(in, line));
}

// True when the whole field is a decimal number (a data row rather than a header).
bool is_number_field(const std::string& field)
{
    // Blanks are trimmed at both ends, and a trailing carriage return too, because the last field
    // of a line with Windows endings still carries it. So " 12.5\r" is a number.
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && (field[begin] == ' ' || field[begin] == '\t'))
        ++begin;
    while (end > begin && (field[end - 1] == ' ' || field[end - 1] == '\t' || field[end - 1] == '\r'))
        --end;
    if (begin == end)
        return false;
    double value = 0.0;
    const auto result = std::from_chars(field.data() + begin, field.data() + end, value);
    // The parse must also end exactly at the trimmed end: "12abc" yields 12 but stops early, so it
    // is not taken as a number.
    return result.ec == std::errc() && result.ptr == field.data() + end;
}

} // namespace

// The order of the list is the order of preference; later paths are not looked at once one exists.
// An empty result means none was found.
fs::path report_first_existing(const std::vector<fs::path>& paths)
{
    for (const fs::path& path : paths) {
        if (!path.empty() && exists_quietly(path))
            return path;
    }
    return fs::path();
}

// Looks at regular files directly inside the folder and returns one whose name has both the prefix
// and the suffix. A folder that is missing or cannot be opened gives an empty path, whereas an
// error during the listing throws, so a partial listing is not mistaken for a full one.
fs::path report_scan_directory(const fs::path& folder, const std::string& prefix, const std::string& suffix)
{
    if (!is_folder_quietly(folder))
        return fs::path();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return fs::path();
    std::vector<fs::path> matches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
        std::error_code status_error;
        const bool regular = it->is_regular_file(status_error);
        if (status_error) {
            // An entry that vanished during the listing is simply not there.
            if (status_error == std::errc::no_such_file_or_directory)
                continue;
            throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
        }
        if (!regular)
            continue;
        const std::string name = it->path().filename().string();
        // Keeps prefix and suffix from sharing characters: with "ab" and "bc" the name "abc" is
        // too short to match. It also keeps the subtraction in the suffix test from wrapping below
        // zero.
        if (name.size() < prefix.size() + suffix.size())
            continue;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        matches.push_back(it->path());
    }
    // When a step fails, the iterator becomes the end iterator and the loop finishes without
    // running its body again. Only this check tells that case from a completed listing.
    if (ec)
        throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
    if (matches.empty())
        return fs::path();
    // Directory order is unspecified, so the smallest path is taken to give the same answer on
    // every run. The comparison is textual: "run_10.tif" comes before "run_2.tif".
    return *std::min_element(matches.begin(), matches.end());
}

// Walks the whole tree under the folder for an exact file name and keeps the one with the latest
// write time. Unlike the single-folder scan it does not throw on a listing error but returns the
// best match found up to then. Folders without read permission are skipped.
fs::path report_find_newest_file(const fs::path& folder, const std::string& name)
{
    if (!is_folder_quietly(folder))
        return fs::path();
    fs::path taken;
    bool taken_has_time = false;
    fs::file_time_type taken_time{};
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return fs::path();
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error)
            continue;
        if (it->path().filename().string() != name)
            continue;
        std::error_code time_error;
        const fs::file_time_type time = fs::last_write_time(it->path(), time_error);
        // The first match is kept even if its time cannot be read, so a found file is not lost.
        // Any later match with a readable time replaces such an entry; between two readable times
        // only a strictly newer one does, so a tie keeps the earlier find.
        if (taken.empty()) {
            taken = it->path();
            taken_has_time = !time_error;
            taken_time = time_error ? fs::file_time_type::min() : time;
        } else if (!time_error && (!taken_has_time || time > taken_time)) {
            taken = it->path();
            taken_has_time = true;
            taken_time = time;
        }
    }
    return taken;
}

bool report_load_sample(const fs::path& path, std::uint64_t max_points, PointCloud& cloud, std::string& error)
{
    // Header through the plain header reader: the process-wide header cache is
    // not part of this build yet, and a report reads a handful of headers.
    LasFileInfo info;
    if (!inspect_las_file(path, info, error))
        return false;
    PointCloudLoadTransform transform;
    // The shift is minus the midpoint of the header bounds: x from 100 to 300 gives -200. Only x
    // and y are shifted; z has a zero shift and the scale is 1.
    transform.shift_x = -(info.min_x + info.max_x) / 2.0;
    transform.shift_y = -(info.min_y + info.max_y) / 2.0;
    transform.shift_z = 0.0;
    transform.scale = 1.0;
    return cloud.load(path, max_points, transform, error);
}

namespace {

// The range among the first points of a file whose header leaves its counts
// by return empty.
bool decoded_return_number_range(const fs::path& path, int& lowest, int& highest)
{
    las::LasReader reader;
    if (!reader.open_reader(path))
        return false;
    // Caps the work on large files, so a return number that first occurs after the 500000th point
    // does not show in the range.
    const std::uint64_t count = std::min<std::uint64_t>(reader.point_count(), 500000);
    int lo = 0;
    int hi = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point())
            break;
        const las::LasPoint& point = reader.point();
        // The four-bit extended number is preferred and the three-bit one is used only when it is
        // zero. A point with zero in both carries no return number and is left out.
        int number = point.extended_return_number & 0x0F;
        if (number == 0)
            number = point.return_number & 0x07;
        if (number == 0)
            continue;
        lo = lo == 0 ? number : std::min(lo, number);
        hi = std::max(hi, number);
    }
    // Without a single numbered point the range is reported as 1 to 1, so a successful call does
    // not hand back zero.
    lowest = lo == 0 ? 1 : lo;
    highest = lo == 0 ? 1 : hi;
    return true;
}

} // namespace

// Takes the range from the header's counts by return where these suffice, and otherwise from the
// points. Returns false if the header cannot be read, or if the points are needed and the file
// cannot be opened; the outputs are then left as they were.
bool report_return_number_range(const fs::path& path, int& lowest, int& highest)
{
    LasHeaderInfo info;
    std::string error;
    if (!read_las_header_cached(path, info, error))
        return false;
    int lo = 0;
    int hi = 0;
    std::uint64_t counted = 0;
    // Index k holds the count of return k + 1, so counts of 10, 0 and 3 give the range 1 to 3. The
    // sum is kept to compare with the header's total point count.
    for (std::size_t k = 0; k < info.points_by_return.size(); ++k)
        if (info.points_by_return[k] != 0) {
            lo = lo == 0 ? static_cast<int>(k) + 1 : lo;
            hi = static_cast<int>(k) + 1;
            counted += info.points_by_return[k];
        }
    // The points only tell when the header counts none of them, or when its
    // five legacy counts leave points out: those may be returns 6 or 7.
    if ((lo == 0 && info.point_count > 0) || (info.points_by_return_legacy && counted < info.point_count))
        return decoded_return_number_range(path, lowest, highest);
    lowest = lo == 0 ? 1 : lo;
    highest = lo == 0 ? 1 : hi;
    return true;
}

// Area covered by at least one rectangle, each given as min x, min y, max x, max y, with overlaps
// counted once. For (0,0,2,2) and (1,1,3,3) the strips 0-1, 1-2 and 2-3 cover heights 2, 3 and 2,
// which gives 7 instead of 8.
double report_union_area(const std::vector<std::array<double, 4>>& rectangles)
{
    // Strips between consecutive rectangle edges in x; in each strip the
    // covered y intervals are merged.
    std::vector<double> xs;
    std::vector<std::array<double, 4>> kept;
    for (const std::array<double, 4>& r : rectangles) {
        // Written as negated comparisons so that NaN coordinates are dropped along with empty or
        // inverted rectangles; a NaN among the edges would break the sort.
        if (!(r[2] > r[0]) || !(r[3] > r[1]))
            continue;
        kept.push_back(r);
        xs.push_back(r[0]);
        xs.push_back(r[2]);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    double area = 0.0;
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const double x0 = xs[i];
        const double x1 = xs[i + 1];
        spans.clear();
        // Every edge of a kept rectangle is a strip border, so a rectangle either spans the whole
        // strip or misses it; no partial width has to be handled.
        for (const std::array<double, 4>& r : kept)
            if (r[0] <= x0 && r[2] >= x1)
                spans.emplace_back(r[1], r[3]);
        // Sorting by lower end means a new interval can only touch the one currently open, so a
        // single pass merges them.
        std::sort(spans.begin(), spans.end());
        double covered = 0.0;
        double start = 0.0;
        double end = 0.0;
        bool open = false;
        for (const auto& [lo, hi] : spans) {
            if (open && lo <= end) {
                end = std::max(end, hi);
                continue;
            }
            if (open)
                covered += end - start;
            start = lo;
            end = hi;
            open = true;
        }
        if (open)
            covered += end - start;
        area += (x1 - x0) * covered;
    }
    return area;
}

// Files whose header cannot be read are skipped, and the result is false only if none could be
// read. Scales and units come from the first readable file, and that unit converts the union of
// all extents to square metres, with the length factor applied once per axis.
bool report_summarize_point_files(const std::vector<fs::path>& files, ReportPointFilesSummary& out)
{
    ReportPointFilesSummary summary;
    bool crs_differs = false;
    for (const fs::path& file : files) {
        LasHeaderInfo info;
        std::string error;
        if (!read_las_header_cached(file, info, error))
            continue;
        const std::string version = std::to_string(info.version_major) + "." + std::to_string(info.version_minor);
        const std::string format = std::to_string(info.point_data_format);
        if (summary.files == 0) {
            summary.las_version = version;
            summary.point_format = format;
            summary.scale_x = info.scale_x;
            summary.scale_y = info.scale_y;
            summary.scale_z = info.scale_z;
            summary.min_z = info.min_z;
            summary.max_z = info.max_z;
            summary.crs = info.crs;
            summary.units = report_point_file_units(file);
        } else {
            // Once set to "Mixed" the text differs from any later version string, so it stays
            // "Mixed". The point format works the same way.
            if (summary.las_version != version)
                summary.las_version = "Mixed";
            if (summary.point_format != format)
                summary.point_format = "Mixed";
            summary.min_z = std::min(summary.min_z, info.min_z);
            summary.max_z = std::max(summary.max_z, info.max_z);
            // The first non-empty CRS becomes the reference, and files that declare none do not
            // count as different.
            if (summary.crs.empty())
                summary.crs = info.crs;
            else if (!info.crs.empty() && info.crs != summary.crs)
                crs_differs = true;
        }
        ++summary.files;
        summary.points += info.point_count;
        summary.extents.push_back({info.min_x, info.min_y, info.max_x, info.max_y});
        int lowest = 0;
        int highest = 0;
        if (report_return_number_range(file, lowest, highest)) {
            // Zero means that no range has been merged yet; it cannot be a real value because a
            // reported range starts at 1 or higher.
            summary.lowest_return = summary.lowest_return == 0 ? lowest : std::min(summary.lowest_return, lowest);
            summary.highest_return = std::max(summary.highest_return, highest);
        }
    }
    if (summary.files == 0)
        return false;
    // The note is added after the loop because the loop compares each file with this text; adding
    // it earlier would make every later CRS look different.
    if (crs_differs)
        summary.crs += " (the files declare different CRSs)";
    // The extents are in the files' units.
    summary.area_m2 = report_union_area(summary.extents) * summary.units.length_m * summary.units.length_m;
    out = std::move(summary);
    return true;
}

// The candidates' order decides, not the column order in the table: with "HMAX" and "height" both
// present, "HMAX" is used. Names must match exactly, including case. The -1 for no match is what
// the cell helpers accept as a missing column.
int report_find_column(const std::map<std::string, int>& columns, const std::vector<std::string>& candidates)
{
    for (const std::string& name : candidates) {
        const auto found = columns.find(name);
        if (found != columns.end())
            return found->second;
    }
    return -1;
}

namespace {

std::map<std::string, int> column_map(const std::vector<std::string>& header)
{
    std::map<std::string, int> columns;
    for (std::size_t i = 0; i < header.size(); ++i)
        columns[header[i]] = static_cast<int>(i);   // a repeated name: the last position wins
    return columns;
}

// An index of -1 or one past the end of a short row gives an empty text, and the numeric versions
// below give 0, so optional columns need no check by the caller.
std::string cell_text(const std::vector<std::string>& cells, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells.size())
        return std::string();
    return cells[static_cast<std::size_t>(index)];
}

double cell_double(const std::vector<std::string>& cells, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells.size())
        return 0.0;
    return report_parse_double(cells[static_cast<std::size_t>(index)]);
}

std::int64_t cell_int(const std::vector<std::string>& cells, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells.size())
        return 0;
    return report_parse_int(cells[static_cast<std::size_t>(index)]);
}

} // namespace

// Appends one record per usable row and returns true only if at least one was added. The three
// height columns are required; the other fields fall back to empty or zero when their column is
// absent.
bool read_plot_metrics_csv(const fs::path& path, std::vector<PlotMetricsRow>& rows)
{
    std::ifstream in(path);
    if (!in.is_open())
        return false;
    std::string line;
    if (!next_line(in, line))
        return false;
    const std::map<std::string, int> columns = column_map(report_split_csv_line(line));
    const int name_column = report_find_column(columns, {"polygon_name", "polygon_id", "plot_id"});
    const int zmax_column = report_find_column(columns, {"zmax"});
    const int zmean_column = report_find_column(columns, {"zmean"});
    const int zsd_column = report_find_column(columns, {"zsd"});
    const int cover_column = report_find_column(columns, {"pzabove2", "cover"});
    const int area_column = report_find_column(columns, {"polygon_area"});
    const int points_column = report_find_column(columns, {"point_count", "n"});
    const int ground_column = report_find_column(columns, {"class_2_count", "ground_count"});
    std::vector<int> vegetation_columns;
    for (const char* name : {"class_3_count", "class_4_count", "class_5_count"}) {
        const auto found = columns.find(name);
        if (found != columns.end())
            vegetation_columns.push_back(found->second);
    }
    if (zmax_column < 0 || zmean_column < 0 || zsd_column < 0)
        return false;
    // The highest required index plus one: for columns 4, 5 and 7 a row needs 8 cells. Shorter
    // rows are skipped whole instead of being read with zero heights.
    const std::size_t needed = static_cast<std::size_t>(std::max({zmax_column, zmean_column, zsd_column})) + 1;
    bool any = false;
    while (next_line(in, line)) {
        if (line.empty())
            continue;
        const std::vector<std::string> cells = report_split_csv_line(line);
        if (cells.size() < needed)
            continue;
        PlotMetricsRow row;
        row.zmax = cell_double(cells, zmax_column);
        row.zmean = cell_double(cells, zmean_column);
        row.zsd = cell_double(cells, zsd_column);
        row.name = cell_text(cells, name_column);
        row.cover = cell_double(cells, cover_column);
        row.area = cell_double(cells, area_column);
        row.point_count = cell_int(cells, points_column);
        row.ground_count = cell_int(cells, ground_column);
        // Sums whichever of the three class columns the table has; the field has to start at zero
        // for this.
        for (int column : vegetation_columns)
            row.vegetation_count += cell_int(cells, column);
        rows.push_back(std::move(row));
        any = true;
    }
    return any;
}

bool read_tree_table_csv(const fs::path& path, std::vector<ReportTreeRecord>& trees)
{
    std::ifstream in(path);
    if (!in.is_open())
        return false;
    std::string first;
    if (!next_line(in, first))
        return false;
    const std::vector<std::string> header = report_split_csv_line(first);
    // A numeric first field means the table has no header, so its first line is data and is read
    // as a row further down.
    const bool headerless = !header.empty() && is_number_field(header.front());
    const std::map<std::string, int> columns = column_map(header);

    // The tree metrics table of the tree tools carries mean height, variance
    // and a percentile at the places older tables had the crown base,
    // diameter and condition, so its columns are taken by name.
    const int id_column = report_find_column(columns, {"tree_id", "id"});
    const int x_column = report_find_column(columns, {"x"});
    const int y_column = report_find_column(columns, {"y"});
    const int height_column = report_find_column(columns, {"HMAX", "height"});
    const int cbh_column = report_find_column(columns, {"CBH", "crown_base_height"});
    const int radius_column = report_find_column(columns, {"CRAD", "crown_radius"});
    const int diameter_column = report_find_column(columns, {"crown_diameter"});
    const int condition_column = report_find_column(columns, {"condition"});
    // Names are used only if x, y and height are all found. Otherwise, even with a header line,
    // rows are read by fixed position.
    const bool by_name = !headerless && x_column >= 0 && y_column >= 0 && height_column >= 0;

    bool any = false;
    auto read_row = [&](const std::string& line) {
        if (line.empty())
            return;
        const std::vector<std::string> cells = report_split_csv_line(line);
        ReportTreeRecord tree;
        if (by_name) {
            // A missing id column is -1 and so does not affect the maximum. The result is an
            // index, not a count, so a row with exactly that many cells is still too short.
            const int needed = std::max({id_column, x_column, y_column, height_column});
            if (static_cast<int>(cells.size()) <= needed)
                return;
            tree.id = static_cast<std::int32_t>(cell_int(cells, id_column));
            tree.x = cell_double(cells, x_column);
            tree.y = cell_double(cells, y_column);
            tree.height = cell_double(cells, height_column);
            // A table without a crown base column has no crown base to show.
            tree.crown_base_height =
                cbh_column >= 0 ? cell_double(cells, cbh_column) : std::numeric_limits<double>::quiet_NaN();
            // A radius column takes precedence and is doubled, so 1.5 becomes a diameter of 3.0.
            // With neither column the diameter is 0.
            if (radius_column >= 0)
                tree.crown_diameter = 2.0 * cell_double(cells, radius_column);
            else
                tree.crown_diameter = cell_double(cells, diameter_column);
            tree.condition = cell_text(cells, condition_column);
            if (!tree.condition.empty() && tree.condition.back() == '\r')
                tree.condition.pop_back();
        } else {
            // The positional layout reads up to index 10, the condition, so 11 cells are the
            // minimum. Index 4 is the crown base and index 6 the diameter, which is not doubled
            // here.
            if (cells.size() < 11)
                return;
            tree.id = static_cast<std::int32_t>(report_parse_int(cells[0]));
            tree.x = report_parse_double(cells[1]);
            tree.y = report_parse_double(cells[2]);
            tree.height = report_parse_double(cells[3]);
            tree.crown_base_height = report_parse_double(cells[4]);
            tree.crown_diameter = report_parse_double(cells[6]);
            tree.condition = cells[10];
            if (!tree.condition.empty() && tree.condition.back() == '\r')
                tree.condition.pop_back();
        }
        trees.push_back(std::move(tree));
        any = true;
    };

    if (headerless)
        read_row(first);
    std::string line;
    while (next_line(in, line))
        read_row(line);
    return any;
}

// Percentage of cells that are valid and at or above the threshold, measured against all cells and
// not just the valid ones. With 10 cells, 4 valid and 2 of them high enough, the result is 20, not
// 50.
double report_raster_cover_percent(const ReportRaster& raster, double threshold)
{
    if (raster.values.empty())
        return 0.0;
    std::size_t covered = 0;
    // Cells without a matching validity flag are not counted as covered, though they still count
    // in the total.
    const std::size_t n = std::min(raster.values.size(), raster.valid.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (raster.valid[i] && raster.values[i] >= threshold)
            ++covered;
    }
    return 100.0 * static_cast<double>(covered) / static_cast<double>(raster.values.size());
}

void report_add_stage(std::vector<ReportStage>& stages, const std::string& name, const std::string& sub,
                      const std::string& parameters, double seconds)
{
    ReportStage stage;
    stage.name = name;
    stage.sub = sub;
    stage.parameters = parameters;
    stage.time_text = report_format_fixed(seconds, 1) + " s";
    // Each stage added this way is marked complete, so call it only for a stage that has finished.
    stage.complete = true;
    stages.push_back(std::move(stage));
}

} // namespace tarvik
