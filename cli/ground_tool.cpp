#include "cli/ground_tool.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/ground_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/streaming_rewrite.h"
#include "terrain/ground_processor.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// What the walk fills: the options record and the words checked after it.
struct GroundCommandLine {
    explicit GroundCommandLine(GroundCliOptions& o) : options(&o), params(&o.params) {}

    GroundCliOptions* options;
    GroundParams* params;
    std::string tool;
    // The record's own method unless the command line names one.
    std::string method = find_ground_method(GroundParams{}.algorithm)->code;
};

using G = GroundCommandLine;

constexpr auto kGroundOptions = cli_join(
    std::to_array<CliOption<G>>({
        cli_usage_lines<G>("Tarvik ground filtering CLI v0.1.8.11\n"
                           "\n"
                           "  Tarvik --tool ground --input input.laz --output classified.laz [options]\n"
                           "\n"
                           "Options:\n"),
        cli_value<&G::tool>({.names = {"--tool"}}),
        cli_value<&G::options, &GroundCliOptions::input>({.names = {"--input", "-i"}}),
        cli_value<&G::options, &GroundCliOptions::output>({.names = {"--output", "-o"}}),
        cli_value<&G::method>(
            {.names = {"--method"},
             .help = "  --method ptd|mcc|csf|pmf|smrf|wls|mvhcs|amt   Default ptd (PTD)\n"
                     "                                    Closer to the ground elsewhere: pmf in dense forest and "
                     "among buildings, mcc on sparse steep terrain (about 1 point per m2)\n"}),
        cli_usage_lines<G>(
            "  --preset fast|balanced|high       AMT preset (default balanced)\n"
            "  --ptd-res <m> --ptd-angle <deg> --ptd-distance <m> --ptd-spacing <m>\n"
            "  --mcc-scale <m> --mcc-curvature <x> --mcc-passes <n>\n"
            "  --csf-rigidness <1|2|3> --csf-resolution <m> --csf-threshold <m> --csf-slope-smooth <0|1>\n"
            "  --csf-iterations <n> --csf-time-step <x>\n"
            "  --pmf-cell <m> --pmf-window <m> --pmf-slope <x> --pmf-initial-distance <m> --pmf-max-distance <m>\n"
            "  --smrf-cell <m> --smrf-slope <x> --smrf-window <m> --smrf-scalar <x> --smrf-threshold <m>\n"),
        cli_usage_lines<G>("  --all-returns                     Search ground among every return (default: last and "
                           "single returns only)\n"),
        cli_value<&G::params, &GroundParams::amt_threads>(
            {.names = {"--threads"},
             .help = "  --threads <n>                     0 = automatic\n",
             .range = cli_at_least(0)}),
        cli_length_units_option<&G::options, &GroundCliOptions::length_units>(),
    }),
    cli_ground_method_options<&G::params>());

constexpr auto kGroundUsageText = cli_usage_text<cli_usage_size(kGroundOptions)>(kGroundOptions);

} // namespace

const char* const kGroundUsage = kGroundUsageText.data();

namespace {

// The method words are the codes of the ground method table, compared exactly.
bool look_up_method(const std::string& word, std::int32_t& algorithm) {
    for (const GroundMethodInfo& method : ground_methods()) {
        if (word == method.code) {
            algorithm = method.id;
            return true;
        }
    }
    return false;
}

} // namespace

bool parse_ground_cli(int argc, CliArgv argv, GroundCliOptions& options, std::string& error) {
    GroundCommandLine line(options);
    if (!cli_read_options(kGroundOptions, argc, argv, line, error))
        return false;
    if (!cli_check_tool_and_input(line.tool, "ground", options.input, error))
        return false;
    if (las_extension_kind(options.input) == 0) {
        error = "Input must be LAS/LAZ.";
        return false;
    }
    if (options.output.empty())
        options.output = default_las_output_path(options.input, "_ground");
    if (!look_up_method(line.method, options.params.algorithm)) {
        error = "Unknown ground method: " + line.method;
        return false;
    }
    // The rewrite reads the input while it writes the output.
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

CoordinateUnits apply_input_units(const std::filesystem::path& input, GroundParams& params, LengthUnits given) {
    const LengthConversion lengths = las_length_conversion(input, given);
    ground_units_from(params, lengths);
    return lengths.file;
}

bool write_ground_classified_las(const GroundCliOptions& options, const std::filesystem::path& output,
                                 const GroundResult& result, std::string& error) {
    las::LasHeader header;
    if (!las::read_las_header_block(options.input, header, nullptr, nullptr)) {
        error = "Could not open input LAS/LAZ for classification output.";
        return false;
    }
    const std::uint64_t count = header.point_count();
    if (count != result.mask.size()) {
        error = "Ground mask size does not match LAS point count.";
        return false;
    }
    if (!cli_check_las_output_extension(output, error))
        return false;
    if (cli_paths_name_same_file(options.input, output)) {
        error = "Output must differ from input.";
        return false;
    }

    // The handles write under a temporary name and move the file into place only
    // when it was finished, so a failed run leaves no partial output behind.
    StreamRewriteHandles handles;
    std::string open_error;
    if (!stream_rewrite_open(options.input, output, false, handles, open_error)) {
        error = "Could not open classified output file." + (open_error.empty() ? "" : " " + open_error);
        return false;
    }
    if (handles.reader->point_count() != count) {
        error = "Ground mask size does not match LAS point count.";
        return false;
    }
    las::LasReader& reader = *handles.reader;
    las::LasWriter& writer = *handles.writer;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = "Read error while writing classified file.";
            return false;
        }
        writer.set_point(reader.point());
        apply_ground_mask_class(writer.point(), result.mask[i] != 0);
        if (!writer.write_point() || !writer.update_inventory()) {
            error = las::with_writer_error("Write error while writing classified file", writer);
            return false;
        }
    }
    std::string reason;
    if (!handles.finish(reason)) {
        error = las::with_writer_reason("Could not finalize classified output", reason);
        return false;
    }
    return true;
}

void place_ground_for_file(GroundParams& params, const std::filesystem::path& input,
                           const PointCloudLoadTransform& transform) {
    // The cloth falls from the file's lowest point as a Catalog tile's falls
    // from its collection's: the header's, in the same frame.
    LasFileInfo info;
    std::string header_error;
    const double lowest =
        inspect_las_file(input, info, header_error) ? info.min_z : std::numeric_limits<double>::quiet_NaN();
    place_ground_grids(params, transform.shift_x, transform.shift_y, transform.scale, transform.shift_z, lowest);
    // The file is its own collection: its header's box and record count,
    // as a Catalog run over it or over tiles cut from it takes them.
    if (std::isfinite(lowest))
        place_ground_collection(params, info.min_x, info.min_y, info.max_x, info.max_y, info.point_count,
                                transform.shift_x, transform.shift_y, transform.scale);
}

int run_ground_cli(const GroundCliOptions& options) {
    cli_write_banner("ground filtering");
    PointCloud cloud;
    PointCloudLoadTransform transform;
    std::string error;
    if (!load_cli_point_cloud(options.input, cloud, transform, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    // Lengths are given in metres unless the user says otherwise; a cloud in
    // feet gets them converted.
    GroundParams params = options.params;
    place_ground_for_file(params, options.input, transform);
    ground_units_from(params, cli_las_lengths(options.input, options.length_units));
    // The engine answers a failed run with a full-length mask of zeros and a
    // closing message; that run must not be written as a classification.
    std::string engine_failure;
    const std::uint64_t total = cloud.points.size();
    // The cloud is not needed as loaded afterwards: the engine may keep just
    // the coordinates of the points it classifies.
    const GroundResult result = GroundProcessor().classify_consuming(
        cloud.points, params, [&engine_failure](int percent, const std::string& message) {
            if (message.rfind(kGroundClassificationFailed, 0) == 0)
                engine_failure = message.substr(kGroundClassificationFailed.size());
            cli_write_progress("", message, percent);
        });
    if (!engine_failure.empty()) {
        cli_write_stderr("\n");
        cli_write_error(engine_failure);
        return kExitFailed;
    }
    if (result.mask.size() != total) {
        cli_write_error("Ground filter returned an invalid mask.");
        return kExitFailed;
    }
    // The rewrite streams the file again; the resident points are no longer needed.
    cloud = PointCloud();
    if (!write_ground_classified_las(options, options.output, result, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    cli_write_stderr("\nGround points: " + std::to_string(result.ground_count) + " / " + std::to_string(total) +
                     "\n");
    return 0;
}

} // namespace tarvik
