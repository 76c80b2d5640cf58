#include "cli/las_header_tools.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"

namespace tarvik {

const char* const kLasInfoUsage = "Usage: TarvikCLI --tool las-info --input <file.las|file.laz>\n";
const char* const kLasRectCountUsage =
    "Usage: TarvikCLI --tool las-rect-count --input <file> --minx X --miny Y --maxx X --maxy Y\n";

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackendLine = "backend=native LASzip/.lax\n";

// Numbers as a default-formatted stream prints them (six significant digits,
// exponent notation for large values), whatever the process locale.
class NumberLine {
public:
    NumberLine() { out_.imbue(std::locale::classic()); }
    template <class T>
    NumberLine& operator<<(const T& value) {
        out_ << value;
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// What the walks of the two tools fill. A corner is NaN until the command line
// gives it: the walk refuses NaN as a value, so NaN after it means "not given".
struct LasInfoCommandLine {
    std::string input;
    int grid = 0;
};

struct LasRectCommandLine {
    std::string input;
    double min_x = std::numeric_limits<double>::quiet_NaN();
    double min_y = std::numeric_limits<double>::quiet_NaN();
    double max_x = std::numeric_limits<double>::quiet_NaN();
    double max_y = std::numeric_limits<double>::quiet_NaN();
};

using I = LasInfoCommandLine;
using R = LasRectCommandLine;

constexpr CliOption<I> kLasInfoOptions[] = {
    cli_value<&I::input>({.names = {"--input"}}),
    // 0 is off; 1 is read as the smallest grid, 2 x 2.
    cli_value<&I::grid>({.names = {"--spatial-grid"}, .range = cli_from_to(0, 32)}),
};

constexpr CliOption<R> kLasRectOptions[] = {
    cli_value<&R::input>({.names = {"--input"}}),
    cli_value<&R::min_x>({.names = {"--minx"}}),
    cli_value<&R::min_y>({.names = {"--miny"}}),
    cli_value<&R::max_x>({.names = {"--maxx"}}),
    cli_value<&R::max_y>({.names = {"--maxy"}}),
};

bool format_has_rgb(std::int32_t format) {
    return format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
}

enum class GridStatistic { Maximum, Percentile95 };

// The read every rectangle query of the tools makes: through the index, the
// rectangle's own edges included.
LaxRectangleReadOptions tool_rect_options(double min_x, double min_y, double max_x, double max_y) {
    LaxRectangleReadOptions options;
    options.min_x = min_x;
    options.min_y = min_y;
    options.max_x = max_x;
    options.max_y = max_y;
    options.attribute_bits = kRectReadIntensity | kRectReadClassification | kRectReadColour;
    options.point_budget = 0;
    options.use_index = true;
    options.clip = true;
    // The count a user asks for is of the points inside the rectangle, its
    // edges included; the read's widening by a coordinate unit is for tiles.
    options.exact_edges = true;
    options.transform = false;
    return options;
}

// One cell's statistic, or nothing for a cell without points.
std::optional<float> cell_statistic(std::vector<float>& heights, GridStatistic statistic) {
    if (heights.empty())
        return std::nullopt;
    if (statistic == GridStatistic::Maximum)
        return *std::max_element(heights.begin(), heights.end());
    const std::size_t m = heights.size();
    const std::size_t k =
        std::min(static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(m - 1))), m - 1);
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(k), heights.end());
    return heights[k];
}

// The cells of one axis a coordinate falls in: those whose span, edges
// included, holds it, so a point on a border belongs to both cells.
template <typename Use>
void cells_holding(double v, double origin, double size, int n, const Use& use) {
    int from = 0, to = n - 1;
    if (size > 0.0 && std::isfinite(size)) {
        const double at = std::floor((v - origin) / size);
        if (!(at >= -1.0 && at <= static_cast<double>(n)))
            return;
        from = std::max(0, static_cast<int>(at) - 1);
        to = std::min(n - 1, static_cast<int>(at) + 1);
    }
    for (int i = from; i <= to; ++i) {
        const double lo = origin + static_cast<double>(i) * size;
        if (v >= lo && v <= lo + size)
            use(i);
    }
}

// The height of every point of each of the n x n cells laid over the
// header's extent, cell (r, c) at r * n + c; one streaming pass over the
// records, keeping only the heights.
bool gather_cell_heights(const fs::path& input, const LasInfoSummary& s, int n,
                         std::vector<std::vector<float>>& cells, std::string& error) {
    const double width = (s.max_x - s.min_x) / static_cast<double>(n);
    const double height = (s.max_y - s.min_y) / static_cast<double>(n);
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    SpatialLasReader reader;
    if (!reader.open(input, nullptr, error))
        return false;
    // Every record is tested against the cells themselves.
    LaxRectangleReadOptions options = tool_rect_options(s.min_x, s.min_y, s.max_x, s.max_y);
    options.clip = false;
    const int threads = worker_count();
    std::vector<std::vector<std::vector<float>>> per_slot(static_cast<std::size_t>(threads),
                                                          std::vector<std::vector<float>>(count));
    RectScanFrame frame;
    const bool ok = reader.scan_rect(
        options, threads, frame,
        [&](int slot, const std::uint8_t* records, std::uint64_t k_count) {
            std::vector<std::vector<float>>& mine = per_slot[static_cast<std::size_t>(slot)];
            for (std::uint64_t k = 0; k < k_count; ++k) {
                const std::uint8_t* r = records + k * frame.record_length;
                const double x = frame.x(r);
                const double y = frame.y(r);
                const auto z = static_cast<float>(frame.z(r));
                cells_holding(y, s.min_y, height, n, [&](int row) {
                    cells_holding(x, s.min_x, width, n, [&](int column) {
                        mine[static_cast<std::size_t>(row) * static_cast<std::size_t>(n) +
                             static_cast<std::size_t>(column)]
                            .push_back(z);
                    });
                });
            }
        },
        error);
    if (!ok)
        return false;
    cells.assign(count, {});
    for (std::size_t cell = 0; cell < count; ++cell) {
        std::size_t total = 0;
        for (const auto& slot : per_slot)
            total += slot[cell].size();
        cells[cell].reserve(total);
        for (auto& slot : per_slot) {
            cells[cell].insert(cells[cell].end(), slot[cell].begin(), slot[cell].end());
            std::vector<float>().swap(slot[cell]);
        }
    }
    return true;
}

// Prints one pass of the grid, north row first.
void print_grid_pass(std::vector<std::vector<float>>& cells, const LasInfoSummary& s, int n,
                     GridStatistic statistic) {
    const char* prefix = statistic == GridStatistic::Maximum ? "spatial_zmax_row_" : "spatial_zp95_row_";
    for (int r = n - 1; r >= 0; --r) {
        NumberLine line;
        line << prefix << r << "=";
        for (int c = 0; c < n; ++c) {
            if (c > 0)
                line << ",";
            const std::optional<float> value = cell_statistic(
                cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)],
                statistic);
            if (value)
                line << format_coordinate(*value, s.scale_z);
            else
                line << "nan";
        }
        line << "\n";
        cli_write_stdout(line.str());
    }
}

// A header text as one printable line: control bytes become "?".
std::string printable_header_text(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// The header reader gives the cause of a file it refused but not of one it
// could not open; the line names the path and the reason either way, as the
// other tools' lines do.
std::string las_info_read_error(const fs::path& path, const std::string& error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return "Could not open " + path.string() + ": " +
               (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
    if (error.find(path.string()) != std::string::npos)
        return error;
    return error + " (" + path.string() + ")";
}

} // namespace

bool las_header_summary(const fs::path& path, LasInfoSummary& summary, std::string& error) {
    summary = LasInfoSummary{};
    LasHeaderInfo info;
    if (!read_las_header_cached(path, info, error))
        return false;
    summary.point_count = info.point_count;
    summary.version_major = info.version_major;
    summary.version_minor = info.version_minor;
    summary.point_format = info.point_data_format;
    summary.min_x = info.min_x;
    summary.min_y = info.min_y;
    summary.min_z = info.min_z;
    summary.max_x = info.max_x;
    summary.max_y = info.max_y;
    summary.max_z = info.max_z;
    summary.scale_x = info.scale_x;
    summary.scale_y = info.scale_y;
    summary.scale_z = info.scale_z;
    summary.offset_x = info.offset_x;
    summary.offset_y = info.offset_y;
    summary.offset_z = info.offset_z;
    summary.has_rgb = format_has_rgb(summary.point_format);
    summary.has_gps_time = summary.point_format != 0 && summary.point_format != 2;
    // The file's own texts; the backend line names the reader.
    las::LasHeader header;
    if (!las::read_las_header_block(path, header, nullptr, &error))
        return false;
    summary.system_identifier = printable_header_text(header.system_identifier);
    summary.generating_software = printable_header_text(header.generating_software);
    summary.valid = true;
    return true;
}


bool count_rect_points(const fs::path& path, double min_x, double min_y, double max_x, double max_y,
                       std::uint64_t& count, std::string& error) {
    count = 0;
    SpatialLasReader reader;
    if (!reader.open(path, nullptr, error))
        return false;
    return reader.count_rect(tool_rect_options(min_x, min_y, max_x, max_y), count, error);
}

bool count_points_in_rect(const fs::path& path, double min_x, double min_y, double max_x, double max_y,
                          std::vector<Point>& points, const RectPointFilter& filter,
                          const RectPointTransform& transform, std::string& error) {
    SpatialLasReader reader;
    if (!reader.open(path, nullptr, error))
        return false;
    const LaxRectangleReadOptions options = tool_rect_options(min_x, min_y, max_x, max_y);
    std::vector<Point> read;
    if (!reader.read_rect(options, read, true, error))
        return false;

    points.reserve(points.size() + read.size());
    const double scale = std::max(transform.scale, 1e-15);
    for (Point p : read) {
        if (filter.first_return_only && p.return_number != 1)
            continue;
        if (filter.class_test && static_cast<std::int32_t>(p.classification) != filter.class_value)
            continue;
        if (filter.z_range_test && !(filter.min_z <= p.z && p.z <= filter.max_z))
            continue;
        if (filter.intensity_test &&
            !(filter.min_intensity <= p.intensity && p.intensity <= filter.max_intensity))
            continue;
        if (transform.apply) {
            p.x = static_cast<float>((static_cast<double>(p.x) + transform.shift_x) * scale);
            p.y = static_cast<float>((static_cast<double>(p.y) + transform.shift_y) * scale);
            p.z = static_cast<float>((static_cast<double>(p.z) + transform.shift_z) * scale);
        }
        points.push_back(p);
    }
    return true;
}

int run_las_info_cli(int argc, CliArgv argv) {
    LasInfoCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kLasInfoOptions, argc, argv, line, kLasInfoUsage, exit_code))
        return exit_code;
    const int grid = line.grid;
    if (argc < 3 || line.input.empty()) {
        cli_write_usage(kLasInfoUsage, false);
        return kExitUsage;
    }

    const fs::path path(line.input);
    LasInfoSummary s;
    std::string error;
    if (!las_header_summary(path, s, error)) {
        cli_write_error(las_info_read_error(path, error));
        return kExitToolFailed;
    }
    LasHeaderInfo info;
    std::string crs_error;
    std::string crs = "none";
    if (read_las_header_cached(path, info, crs_error) && !info.crs.empty())
        crs = info.crs;

    NumberLine text;
    text << kBackendLine;
    text << "points=" << s.point_count << "\n";
    text << "las_version=" << s.version_major << "." << s.version_minor << "\n";
    text << "point_format=" << s.point_format << "\n";
    // Every digit of the file's scale: six significant digits would lose
    // metres of a northing.
    text << "extent=" << format_coordinate(s.min_x, s.scale_x) << "," << format_coordinate(s.min_y, s.scale_y) << ","
         << format_coordinate(s.min_z, s.scale_z) << "," << format_coordinate(s.max_x, s.scale_x) << ","
         << format_coordinate(s.max_y, s.scale_y) << "," << format_coordinate(s.max_z, s.scale_z) << "\n";
    text << "scale=" << format_number(s.scale_x) << "," << format_number(s.scale_y) << "," << format_number(s.scale_z)
         << "\n";
    text << "offset=" << format_coordinate(s.offset_x) << "," << format_coordinate(s.offset_y) << ","
         << format_coordinate(s.offset_z) << "\n";
    text << "rgb=" << (s.has_rgb ? 1 : 0) << " gps_time=" << (s.has_gps_time ? 1 : 0) << "\n";
    text << "system_identifier=" << s.system_identifier << "\n";
    text << "generating_software=" << s.generating_software << "\n";
    text << "crs=" << crs << "\n";
    cli_write_stdout(text.str());
    if (grid == 0)
        return 0;

    const int n = std::clamp(grid, 2, 32);
    std::vector<std::vector<float>> cells;
    if (!gather_cell_heights(path, s, n, cells, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    // The maximum first: the percentile reorders each cell's heights.
    for (GridStatistic statistic : {GridStatistic::Maximum, GridStatistic::Percentile95})
        print_grid_pass(cells, s, n, statistic);
    return 0;
}

int run_las_rect_count_cli(int argc, CliArgv argv) {
    LasRectCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kLasRectOptions, argc, argv, line, kLasRectCountUsage, exit_code))
        return exit_code;
    const double values[4] = {line.min_x, line.min_y, line.max_x, line.max_y};
    bool complete = argc >= 3 && !line.input.empty();
    for (const double value : values)
        complete = complete && !std::isnan(value);
    if (!complete) {
        cli_write_usage(kLasRectCountUsage, false);
        return kExitUsage;
    }

    // Only the count is asked for: the points stream through the reader.
    std::uint64_t count = 0;
    std::string error;
    if (!count_rect_points(fs::path(line.input), values[0], values[1], values[2], values[3], count, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    NumberLine text;
    text << kBackendLine << "points=" << count << "\n";
    cli_write_stdout(text.str());
    return 0;
}

} // namespace tarvik
