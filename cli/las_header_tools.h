#pragma once
// Two inspection tools of the console program that answer in key=value lines
// other programs read:
//
//   TarvikCLI --tool las-info --input <file.las|file.laz> [--spatial-grid N]
//   TarvikCLI --tool las-rect-count --input <file> --minx X --miny Y --maxx X --maxy Y
//
// las-info prints what the header says (and on request a coarse grid of
// height statistics); las-rect-count counts the points inside a rectangle.
// Both read through the cached header reader and the rectangle reader, which
// uses the file's .lax sidecar when it is valid.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "pointcloud/point.h"

namespace tarvik {

struct LasInfoSummary {
    bool valid = false;
    std::uint64_t point_count = 0;
    std::int32_t version_major = 0;
    std::int32_t version_minor = 0;
    std::int32_t point_format = 0;
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
    double scale_x = 0.0, scale_y = 0.0, scale_z = 0.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
    bool has_rgb = false;
    bool has_gps_time = false;
    // The header's own texts, control bytes shown as "?".
    std::string system_identifier;
    std::string generating_software;
};

// Per-point tests of count_points_in_rect; the default switches every test off.
struct RectPointFilter {
    bool first_return_only = false;
    bool class_test = false;
    std::int32_t class_value = 0;
    bool z_range_test = false;
    double min_z = 0.0, max_z = 0.0;
    bool intensity_test = false;
    std::int32_t min_intensity = 0, max_intensity = 65535;
};

// Applied to kept points: (coordinate + shift) x max(scale, 1e-15). The
// default leaves points unchanged.
struct RectPointTransform {
    bool apply = false;
    double shift_x = 0.0, shift_y = 0.0, shift_z = 0.0;
    double scale = 1.0;
};

extern const char* const kLasInfoUsage;
extern const char* const kLasRectCountUsage;

// The header summary without reading points. False with the header reader's
// message; `summary` is then in its empty state.
bool las_header_summary(const std::filesystem::path& path, LasInfoSummary& summary, std::string& error);

// Appends the points of the file inside the rectangle (edges included) that
// pass the filter, transformed, to `points`; points already there stay.
bool count_points_in_rect(const std::filesystem::path& path, double min_x, double min_y, double max_x, double max_y,
                          std::vector<Point>& points, const RectPointFilter& filter,
                          const RectPointTransform& transform, std::string& error);

// The number of points of the file inside the rectangle (edges included),
// as count_points_in_rect finds them without a filter, keeping none.
bool count_rect_points(const std::filesystem::path& path, double min_x, double min_y, double max_x, double max_y,
                       std::uint64_t& count, std::string& error);

// The tools, on the whole argument vector. Exit codes: 0 success, 2 usage,
// 3 read failure. A number that cannot be read throws std::invalid_argument
// ("invalid stod argument", "invalid stoi argument") or std::out_of_range.
int run_las_info_cli(int argc, CliArgv argv);
int run_las_rect_count_cli(int argc, CliArgv argv);

} // namespace tarvik
