/*
 * Rewrites a LAS/LAZ file so that each kept point's z is its height above the terrain, reading the
 * input in two passes. The first pass collects the points of the terrain classes in a shifted and
 * scaled frame, and an interpolator is built from them. The second pass streams the records again,
 * asks the interpolator for the terrain below each one and writes the difference. Both passes must
 * use the same PointCloudLoadTransform, since the interpolator only knows coordinates of that
 * frame. The options are parsed first, and their lengths are converted to the file's unit before
 * any terrain work.
 */
#include "cli/normalize_tool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/dtm_tool.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/streaming_rewrite.h"
#include "runtime/number_text.h"
#include "terrain/support_hull.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record and the words checked after it.
struct NormalizeCommandLine {
    // Both pointers lead into the caller's one record, params being a part of options, so the walk
    // writes there directly and the record must outlive this object.
    explicit NormalizeCommandLine(NormalizeCliOptions& o) : options(&o), params(&o.params) {}

    NormalizeCliOptions* options;
    HeightNormalizationParams* params;
    std::string tool;
    std::string method;
    std::string fallback;
};

// The support classes of --use-class that fit a class byte.
void read_class_bytes(std::vector<std::uint8_t>& classes, const std::string& text) {
    // A given list replaces the default classes instead of adding to them. Of the values 2, 300
    // and 9, only 2 and 9 stay; a list with nothing in 0..255 ends empty and parse_normalize_cli
    // refuses it.
    classes.clear();
    for (const std::int32_t c : parse_cli_class_list(text))
        if (c >= 0 && c <= 255)
            classes.push_back(static_cast<std::uint8_t>(c));
}

using N = NormalizeCommandLine;

// This table drives both the parsing and the help text, so an entry's place is also its place in
// the help. Options that share a help line, such as --fallback-p and --fallback-radius, carry no
// text of their own. The preset of --clamp-tiny is 0, while normalize_cli_default_params turns
// that clamp on.
constexpr CliOption<N> kNormalizeOptions[] = {
    cli_usage_lines<N>("Tarvik height normalization CLI v0.1.8.11\n"
                       "\n"
                       "  Tarvik --tool normalize --input classified.laz --output normalized.laz [options]\n"
                       "\n"
                       "Options:\n"),
    cli_value<&N::tool>({.names = {"--tool"}}),
    cli_value<&N::options, &NormalizeCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&N::options, &NormalizeCliOptions::output>({.names = {"--output", "-o"}}),
    cli_value<&N::method>(
        {.names = {"--method"},
         .help = "  --method tin|idw                 Direct continuous normalization (default tin)\n",
         .preset = "tin"}),
    cli_value_read_by<read_class_bytes, &N::params, &HeightNormalizationParams::terrain_classes>(
        {.names = {"--use-class"}, .help = "  --use-class 2,9                  Terrain support classes\n"}),
    cli_value<&N::params, &HeightNormalizationParams::tin_max_edge>(
        {.names = {"--max-triangle-edge"}, .help = "  --max-triangle-edge <m>          0 = unlimited\n",
         .range = cli_at_least(0.0)}),
    cli_value<&N::fallback>({.names = {"--edge-fallback"},
                             .help = "  --edge-fallback none|nearest|idw Outside-TIN behavior; none skips unsupported "
                                     "points (default idw)\n",
                             .preset = "idw"}),
    cli_value<&N::params, &HeightNormalizationParams::fallback_k>(
        {.names = {"--fallback-k"}, .help = "  --fallback-k <n> --fallback-p <p> --fallback-radius <m>\n",
         .range = cli_at_least(1)}),
    cli_value<&N::params, &HeightNormalizationParams::fallback_power>({.names = {"--fallback-p"},
                                                                       .range = cli_above(0.0)}),
    cli_value<&N::params, &HeightNormalizationParams::fallback_radius>({.names = {"--fallback-radius"},
                                                                        .range = cli_at_least(0.0)}),
    cli_value<&N::params, &HeightNormalizationParams::idw_k>(
        {.names = {"--idw-k"}, .help = "  --idw-k <n> --idw-p <p> --idw-radius <m>\n", .range = cli_at_least(1)}),
    cli_value<&N::params, &HeightNormalizationParams::idw_power>({.names = {"--idw-p"}, .range = cli_above(0.0)}),
    cli_value<&N::params, &HeightNormalizationParams::idw_radius>({.names = {"--idw-radius"},
                                                                   .range = cli_at_least(0.0)}),
    cli_value<&N::params, &HeightNormalizationParams::clamp_tiny_negative>(
        {.names = {"--clamp-tiny"},
         .help = "  --clamp-tiny <0|1>               Clamp small negative HAG values (default 0 in CLI benchmark "
                 "mode)\n",
         .preset = "0"}),
    cli_value<&N::params, &HeightNormalizationParams::tiny_negative_tolerance>(
        {.names = {"--tiny-tolerance"}, .help = "  --tiny-tolerance <m>             Default 0.05\n",
         .range = cli_at_least(0.0)}),
    cli_value<&N::params, &HeightNormalizationParams::clamp_all_negative>(
        {.names = {"--clamp-all-negative"}, .help = "  --clamp-all-negative <0|1>       Default 0\n", .preset = "0"}),
    cli_value<&N::params, &HeightNormalizationParams::threads>(
        {.names = {"--threads"}, .help = "  --threads <n>                    0 = automatic\n",
         .range = cli_at_least(0)}),
    cli_length_units_option<&N::options, &NormalizeCliOptions::length_units>(),
};

constexpr auto kNormalizeUsageText = cli_usage_text<cli_usage_size(kNormalizeOptions)>(kNormalizeOptions);

} // namespace

// The text lives in a constant of static storage, so this pointer stays valid for the life of the
// program.
const char* const kNormalizeUsage = kNormalizeUsageText.data();

namespace {

// Six significant digits with a point as decimal mark in every locale: 12.3456789 becomes 12.3457.
std::string default_text(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Extended records hold a full class byte. In the older ones the class is the low five bits and
// the bits above are flags, so a value of 34 counts as class 2.
std::uint8_t record_class(const las::LasPoint& p) {
    return p.extended_point_type != 0 ? p.extended_classification : static_cast<std::uint8_t>(p.classification & 31u);
}

// The terrain height under (x, y) in the session's frame; +infinity when none serves.
double terrain_under(const TerrainInterpolator* terrain, const HeightNormalizationParams& params, double x,
                     double y) {
    double t = std::numeric_limits<double>::infinity();
    // Method 1 is inverse distance weighting; every other value takes the triangulation.
    if (params.method == 1)
        t = terrain_idw_height(terrain, x, y, params.idw_k, params.idw_power, params.idw_radius,
                               params.minimum_neighbors);
    else
        t = terrain_tin_height(terrain, x, y, params.tin_max_edge);
    // The fallback follows either method, so an IDW query that finds no height gets it as well.
    // With edge_fallback 0 the value stays as it is, and normalize_las_streaming decides what
    // happens to the point.
    if (!std::isfinite(t)) {
        if (params.edge_fallback == 1)
            t = terrain_nearest_height(terrain, x, y, params.fallback_radius);
        else if (params.edge_fallback == 2)
            t = terrain_idw_height(terrain, x, y, params.fallback_k, params.fallback_power, params.fallback_radius,
                                   params.minimum_neighbors);
    }
    return t;
}

} // namespace

// The numbers are the codes terrain_under tests: method 0 is the triangulation, edge_fallback 2 is
// IDW with the fallback_* values. A tin_max_edge of 0 means no limit on the edge length.
HeightNormalizationParams NormalizeCliOptions::normalize_cli_default_params() {
    HeightNormalizationParams p;
    p.method = 0;
    p.use_ground_mask = true;
    p.terrain_classes = {2, 9};
    p.tin_max_edge = 0.0f;
    p.edge_fallback = 2;
    p.fallback_k = 3;
    p.fallback_power = 1.0f;
    p.fallback_radius = 50.0f;
    p.idw_k = 10;
    p.idw_power = 2.0f;
    p.idw_radius = 50.0f;
    // No command-line option sets this, and both the main IDW and the fallback IDW pass it on.
    p.minimum_neighbors = 1;
    p.raster_sampling = 0;
    p.clamp_tiny_negative = true;
    p.tiny_negative_tolerance = 0.05f;
    p.clamp_all_negative = false;
    p.limit_maximum_height = false;
    p.maximum_height = 100.0f;
    p.threads = 0;
    return p;
}

// The walk writes straight into options, so after a false return the record may hold part of the
// command line and should not be run.
bool parse_normalize_cli(int argc, CliArgv argv, NormalizeCliOptions& options, std::string& error) {
    HeightNormalizationParams& p = options.params;
    // The tool chooses its support by class alone, in extract_terrain_support.
    p.use_ground_mask = false;
    NormalizeCommandLine line(options);
    if (!cli_read_options(kNormalizeOptions, argc, argv, line, error))
        return false;
    if (!cli_check_tool_and_input(line.tool, "normalize", options.input, error))
        return false;
    // This has to follow the input check, because the default name is made from the input path.
    // The same-file test further down then covers given and derived names alike.
    if (options.output.empty())
        options.output = default_las_output_path(options.input, "_normalized");
    if (line.method == "tin")
        p.method = 0;
    else if (line.method == "idw")
        p.method = 1;
    else {
        error = "Unknown normalization method: " + line.method;
        return false;
    }
    if (!parse_edge_fallback_word(line.fallback, p.edge_fallback, error))
        return false;
    if (p.terrain_classes.empty()) {
        error = "At least one terrain class is required.";
        return false;
    }
    // The rewrite reads the input while it writes the output.
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

// The first pass. On success, support holds the wanted points in file order and transform
// describes their frame; the same transform must go to normalize_las_streaming. total_points is
// the header's count of all records, not only of the wanted ones.
bool extract_terrain_support(const fs::path& input, const std::vector<std::uint8_t>& classes,
                             std::vector<Point>& support, PointCloudLoadTransform& transform,
                             std::uint64_t& total_points, std::string& error) {
    support.clear();
    total_points = 0;
    LasFileInfo info;
    if (!inspect_las_file(input, info, error))
        return false;
    transform = cli_centred_transform(info);

    // One flag for each possible class byte, so the test in the loop is a plain lookup that needs
    // no bounds check.
    std::array<bool, 256> wanted{};
    for (const std::uint8_t c : classes)
        wanted[c] = true;
    las::LasReader reader;
    if (!reader.open_reader(input)) {
        error = "Could not open LAS/LAZ terrain support stream." +
                (reader.get_error().empty() ? std::string() : " " + reader.get_error());
        return false;
    }
    const las::LasHeader& h = reader.header();
    const std::uint64_t count = h.point_count();
    total_points = count;
    // A guess that a quarter of the points are terrain: 4,000,000 records reserve 1,001,024
    // places. The cap limits what a very large header count can claim up front; beyond it the
    // vector simply grows.
    support.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count / 4 + 1024, 10000000)));
    const double s = transform.scale;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = "Read error while extracting terrain support.";
            reader.close_reader();
            return false;
        }
        const las::LasPoint& r = reader.point();
        const std::uint8_t cls = record_class(r);
        if (!wanted[cls])
            continue;
        Point p;
        // The shift is added in double, before the narrowing to float. Near 5,400,000 neighbouring
        // floats are 0.5 apart, near 2,000 only about 0.0001, so narrowing first would lose the
        // detail of large coordinates.
        p.x = static_cast<float>((r.x * h.scale_x + h.offset_x + transform.shift_x) * s);
        p.y = static_cast<float>((r.y * h.scale_y + h.offset_y + transform.shift_y) * s);
        p.z = static_cast<float>((r.z * h.scale_z + h.offset_z + transform.shift_z) * s);
        // The class as record_class decoded it, so old and extended records match the same class
        // list when the interpolator is built.
        p.classification = cls;
        p.has_rgb = 0;
        p.return_number = 1;
        p.number_of_returns = 1;
        support.push_back(p);
    }
    reader.close_reader();
    // Three points are the least that can span a triangle; the IDW method is held to the same
    // minimum.
    if (support.size() < 3) {
        error = "Too few terrain-support points in the requested classes.";
        return false;
    }
    return true;
}

TerrainInterpolatorSettings normalize_interpolator_settings(const HeightNormalizationParams& params) {
    return normalization_terrain_settings(params);
}

// The second pass. The session's interpolator must have been built from support in the frame of
// this transform, and the lengths in params must already be in the file's unit. On success written
// plus skipped equals the header's point count. Only z is changed in a kept record.
bool normalize_las_streaming(const fs::path& input, const fs::path& output, const TerrainSession& session,
                             const PointCloudLoadTransform& transform, const HeightNormalizationParams& params,
                             std::uint64_t& written, std::uint64_t& skipped, std::string& error) {
    written = 0;
    skipped = 0;
    // Only the message matters here: the result, compressed or not, is ignored, and an extension
    // that is refused stops the run before anything is created.
    std::string extension_error;
    las_output_compressed(output, extension_error);
    if (!extension_error.empty()) {
        error = "Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ.";
        return false;
    }
    if (cli_paths_name_same_file(input, output)) {
        error = "Output must differ from input.";
        return false;
    }
    // This overload throws when a folder cannot be made; run_normalize_cli catches that and
    // reports it like any other failure.
    if (output.has_parent_path())
        fs::create_directories(output.parent_path());
    // The handles write under a temporary name and move the file into place
    // only when it was finished, so a failed run leaves no partial output.
    StreamRewriteHandles handles;
    std::string open_error;
    if (!stream_rewrite_open(input, output, true, handles, open_error)) {
        error = "Could not open normalized output file." + (open_error.empty() ? "" : " " + open_error);
        return false;
    }
    const las::LasHeader& h = handles.source_header;
    const std::uint64_t count = h.point_count();
    // zq is the height of one stored z step. The fallback of 0.001 keeps the division below
    // defined when the header's scale is not positive.
    const double zq = h.scale_z > 0.0 ? h.scale_z : 0.001;
    // The lower bound keeps the later division by s from dividing by zero.
    const double s = std::max(transform.scale, 1e-15);
    const double tolerance = std::fabs(static_cast<double>(params.tiny_negative_tolerance));
    const TerrainInterpolator* terrain = session.interpolator.get();
    // The hull is needed only when no fallback is chosen, and it is built once here because every
    // unsupported point may query it.
    const SupportHull hull = params.edge_fallback == 0 && terrain ? SupportHull(terrain->support()) : SupportHull();
    las::LasReader& reader = *handles.reader;
    las::LasWriter& writer = *handles.writer;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = "Read error during streaming normalization.";
            return false;
        }
        const las::LasPoint& r = reader.point();
        const double x = (r.x * h.scale_x + h.offset_x + transform.shift_x) * s;
        const double y = (r.y * h.scale_y + h.offset_y + transform.shift_y) * s;
        // With a fallback chosen, terrain_under has already tried it. Without one, a point that
        // got no height has a second chance through the support hull before it is given up.
        double t = terrain_under(terrain, params, x, y);
        if (!std::isfinite(t) && params.edge_fallback == 0)
            t = height_inside_support_hull(terrain, hull, params, x, y);
        // The point is left out of the output altogether rather than written with a made-up
        // height, so the result can hold fewer points than the source.
        if (!std::isfinite(t)) {
            ++skipped;
            continue;
        }
        double height = (r.z * h.scale_z + h.offset_z + transform.shift_z) * s - t;
        // With a tolerance of 0.05 and only the tiny clamp on, -0.03 becomes 0 while -0.2 stays
        // negative; clamp_all_negative lifts both to 0.
        if (height < 0.0 && (params.clamp_all_negative || (params.clamp_tiny_negative && height >= -tolerance)))
            height = 0.0;
        // Dividing by s returns to the file's unit and dividing by zq gives whole steps: a height
        // of 12.345 with s = 1 and zq = 0.001 is stored as 12345. No offset is subtracted, so the
        // steps count from a z offset of zero.
        const double stored = std::round(height / s / zq);
        // Written as a negated comparison so that NaN fails too; every value that passes fits the
        // 32-bit z field, which makes the cast below well defined.
        if (!(std::fabs(stored) <= 2147483647.0)) {
            error = "Write error during streaming normalization.";
            return false;
        }
        // The whole source record is set first and z replaced after it; in the other order the
        // source's z would overwrite the height.
        writer.set_point(r);
        writer.point().z = static_cast<std::int32_t>(stored);
        // The inventory is updated for each written point, since skipped points and new heights
        // make the source header's counts and z bounds unusable for the output.
        if (!writer.write_point() || !writer.update_inventory()) {
            error = las::with_writer_error("Write error during streaming normalization", writer);
            return false;
        }
        ++written;
    }
    if (written == 0) {
        // An empty rewrite is no product: the handles drop the unfinished file
        // and an earlier output of that name stays.
        handles.close();
        error = "No source points had valid terrain support for normalization.";
        return false;
    }
    std::string reason;
    if (!handles.finish(reason)) {
        error = las::with_writer_reason("Could not finalize streaming normalized output", reason);
        return false;
    }
    return true;
}

int run_normalize_cli(const NormalizeCliOptions& given) {
    using Clock = std::chrono::steady_clock;
    cli_write_banner("height normalization");
    // A working copy, because the length conversion changes the parameters in place and the
    // caller's record is const.
    NormalizeCliOptions options = given;
    // This must come before the interpolator settings are made and before streaming, as both read
    // the converted lengths.
    normalization_lengths_to_file(options.params, cli_las_lengths(options.input, options.length_units));
    std::vector<Point> support;
    PointCloudLoadTransform transform;
    std::uint64_t total = 0;
    std::string error;
    if (!extract_terrain_support(options.input, options.params.terrain_classes, support, transform, total, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    TerrainSession session;
    const TerrainInterpolatorSettings settings = normalize_interpolator_settings(options.params);
    const Clock::time_point build_start = Clock::now();
    const std::vector<int> classes(options.params.terrain_classes.begin(), options.params.terrain_classes.end());
    if (!build_terrain_interpolator(session.interpolator, support, nullptr, nullptr, false, classes, settings)) {
        cli_write_stderr("ERROR: Could not build terrain from support points.\n");
        return kExitFailed;
    }
    // Assigning a new vector releases the memory, which clear() would keep. From here on the
    // support is reached through the interpolator.
    support = std::vector<Point>();
    const Clock::time_point write_start = Clock::now();
    std::uint64_t written = 0;
    std::uint64_t skipped = 0;
    bool ok = false;
    // Exceptions from the streaming pass are turned into the same error line and exit code as a
    // false return.
    try {
        ok = normalize_las_streaming(options.input, options.output, session, transform, options.params, written,
                                     skipped, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        cli_write_error(error);
        return kExitFailed;
    }
    const Clock::time_point end = Clock::now();
    // With 25 of 2000 points skipped this is 1.25; the test for zero avoids a division by zero.
    const double percent = total == 0 ? 0.0 : static_cast<double>(skipped) * 100.0 / static_cast<double>(total);
    // Counted in nanoseconds and divided as a double, so fractions survive: 1,234,567,890 ns
    // prints as 1.23457.
    const auto seconds = [](Clock::duration d) {
        return default_text(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
                            1e9);
    };
    cli_write_stderr("Normalized points: " + std::to_string(written) + " / " + std::to_string(total) +
                     " | unsupported/skipped: " + std::to_string(skipped) + " (" + default_text(percent) +
                     "%) | terrain nodes: " + std::to_string(session.interpolator->support().size()) +
                     " | terrain build: " + seconds(write_start - build_start) +
                     " s | streaming write: " + seconds(end - write_start) + " s\n");
    return 0;
}

// These codes are the ones terrain_under and the hull test compare against. The match is exact and
// case-sensitive, and an unknown or empty word leaves fallback unchanged.
bool parse_edge_fallback_word(const std::string& word, std::uint8_t& fallback, std::string& error) {
    if (word == "none")
        fallback = 0;
    else if (word == "nearest")
        fallback = 1;
    else if (word == "idw")
        fallback = 2;
    else {
        error = "Unknown edge fallback: " + word;
        return false;
    }
    return true;
}

} // namespace tarvik
