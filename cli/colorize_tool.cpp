/*
 * Runs the colorize command: it checks the command line, reads three raster bands, settles the
 * point CRS and hands the work to colorize_las_from_imagery, which writes the copy. Bands and
 * paths come from the option walk over kColorizeOptions, while the sampling, scaling,
 * keep-existing and CRS choices are taken from Args by colorize_settings_from_args. The walk runs
 * first, so a usage error ends the run before the raster is read. Failures after that print the
 * error and return kExitToolFailed; success prints one result line on standard output.
 */
#include "cli/colorize_tool.h"

#include <algorithm>
#include <optional>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/number_text.h"

namespace tarvik {

const char* const kColorizeUsage =
    "Tarvik colorize: write RGB into a LAS/LAZ from a raster\n\n"
    "  TarvikCLI --tool colorize --input in.laz --imagery ortho.tif --output colored.laz [options]\n\n"
    "Options:\n"
    "  --bands 1,2,3           Raster bands used as R,G,B (default 1,2,3)\n"
    "  --sampling nearest|bilinear   (default bilinear)\n"
    "  --scaling auto|stretch|direct (default auto)\n"
    "  --keep-existing 0|1     Keep existing RGB where the raster has no data (default 1)\n"
    "  --point-crs <crs> --raster-crs <crs>  Override CRS text, e.g. EPSG:32617 (default: read from the files)\n"
    "Points outside the raster keep their previous colour (or black).\n";

namespace {

namespace fs = std::filesystem;

constexpr const char* kCrsHint =
    "Hint: the file has no CRS record. Pass --point-crs EPSG:<code> (and --raster-crs if the raster has none).\n";

// The CRS the input's header declares: its own WKT where it has one, else its code.
bool input_crs_text(const fs::path& input, std::string& crs, std::string& error) {
    LasHeaderInfo info;
    if (!read_las_header_cached(input, info, error))
        return false;
    // Only a header that cannot be read is a failure here; the text is passed on as it is, even
    // when empty.
    crs = las_header_crs_text(info);
    return true;
}

// Target of the option walk. The bands start at 1,2,3, so a command line without --bands keeps
// that default; an empty input, imagery or output marks a required option as not given.
struct ColorizeCommandLine {
    std::string input;
    std::string imagery;
    std::string output;
    std::array<int, 3> bands{1, 2, 3};
    // The words and CRS texts, read by colorize_settings_from_args.
    std::string sampling;
    std::string scaling;
    std::string keep_existing;
    std::string point_crs;
    std::string raster_crs;
};

using C = ColorizeCommandLine;

// Declared ahead of its body because the option table below takes it as a template argument.
bool read_bands(std::array<int, 3>& bands, const std::string& value, std::string_view typed, std::string& error);

constexpr CliOption<C> kColorizeOptions[] = {
    cli_value<&C::input>({.names = {"--input"}}),
    cli_value<&C::imagery>({.names = {"--imagery"}}),
    cli_value<&C::output>({.names = {"--output"}}),
    cli_value_read_by<read_bands, &C::bands>({.names = {"--bands"}}),
    cli_value<&C::sampling>({.names = {"--sampling"}}),
    cli_value<&C::scaling>({.names = {"--scaling"}}),
    cli_value<&C::keep_existing>({.names = {"--keep-existing"}}),
    cli_value<&C::point_crs>({.names = {"--point-crs"}}),
    cli_value<&C::raster_crs>({.names = {"--raster-crs"}}),
};

} // namespace

std::optional<std::array<int, 3>> parse_colorize_bands(const std::string& text) {
    const std::vector<std::string> pieces = split_comma_list(text);
    if (pieces.size() != 3)
        return std::nullopt;
    std::array<int, 3> bands{};
    for (int k = 0; k < 3; ++k) {
        const std::optional<long long> band = parse_int(pieces[static_cast<std::size_t>(k)]);
        // The upper limit is tested on the long long before the narrowing cast, so a huge number
        // is refused, not wrapped. 4,3,2 passes and 0,1,2 fails at its first piece.
        if (!band || *band < 1 || *band > std::numeric_limits<int>::max())
            return std::nullopt;
        bands[static_cast<std::size_t>(k)] = static_cast<int>(*band);
    }
    return bands;
}

namespace {

bool read_bands(std::array<int, 3>& bands, const std::string& value, std::string_view typed, std::string& error) {
    const std::optional<std::array<int, 3>> read = parse_colorize_bands(value);
    if (!read) {
        error = cli_bad_value_message(typed, value, "three band numbers >= 1, such as 1,2,3");
        return false;
    }
    // Assigned only once all three numbers are good, so a bad value leaves the bands as they were.
    bands = *read;
    return true;
}

} // namespace

ColorizeSettings colorize_settings_from_args(const Args& args) {
    ColorizeSettings settings;
    // The engine takes numbers for these words: nearest is 0 and any other sampling word 1;
    // stretch is 1, direct 2 and any other scaling word 0.
    settings.sampling = args.value("--sampling", "bilinear") == "nearest" ? 0 : 1;
    const std::string scaling = args.value("--scaling", "auto");
    settings.scaling = scaling == "stretch" ? 1 : scaling == "direct" ? 2 : 0;
    settings.keep_existing = args.flag("--keep-existing", true);
    settings.point_crs = args.value("--point-crs", std::string());
    settings.imagery_crs = args.value("--raster-crs", std::string());
    return settings;
}

int run_colorize(const Args& args) {
    ColorizeCommandLine line;
    int exit_code = 0;
    // True means the run ends here, with the exit code the walk has set.
    if (cli_walk_answers(kColorizeOptions, args.argc, args.argv, line, kColorizeUsage, exit_code))
        return exit_code;
    const std::string& input_text = line.input;
    const std::string& imagery_text = line.imagery;
    const std::string& output_text = line.output;
    if (input_text.empty() || imagery_text.empty() || output_text.empty()) {
        cli_write_stderr("ERROR: --input, --imagery and --output are required. Use --help.\n");
        return kExitUsage;
    }
    const fs::path input(input_text);
    const fs::path imagery(imagery_text);
    const fs::path output(output_text);
    // The copy is renamed into place when finished, which over the point
    // cloud or the raster would destroy a source.
    for (const fs::path& source : {input, imagery}) {
        if (cli_paths_name_same_file(output, source)) {
            cli_write_stderr("ERROR: --output names the input " + source.string() +
                             "; sources are never replaced. Choose another --output. Use --help.\n");
            return kExitUsage;
        }
    }

    const std::array<int, 3>& bands = line.bands;
    ColorizeSettings settings = colorize_settings_from_args(args);

    ColorizeOptions raster;
    std::string error;
    if (!read_imagery_bands(imagery, bands[0], bands[1], bands[2], raster, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    // A CRS given with --point-crs wins: the && stops before the header is read.
    if (settings.point_crs.empty() && !input_crs_text(input, settings.point_crs, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec); // a failure shows when the output opens
    }

    // -1 stands for nothing printed yet, so 0% is printed too.
    long long last_percent = -1;
    const ColorizeProgress progress = [&last_percent](double fraction, const std::string&) {
        const long long percent = static_cast<long long>(fraction * 100.0);
        // Prints a tenth once however often the callback comes: 0.304 and 0.309 both give 30, and
        // only the first is printed. A run that steps from 29 to 31 skips 30.
        if (percent != last_percent && percent % 10 == 0) {
            cli_write_stderr("  colorize " + std::to_string(percent) + "%\r");
            last_percent = percent;
        }
        return true;
    };
    ColorizeStats stats;
    if (!colorize_las_from_imagery(input, output, raster, settings, stats, error, progress)) {
        cli_write_error(error);
        // The hint hangs on this wording in the error text; if the message is reworded, the hint
        // no longer appears.
        if (error.find("reference systems are required") != std::string::npos)
            cli_write_stderr(kCrsHint);
        return kExitToolFailed;
    }
    cli_write_stdout("COLORIZE_OK total=" + std::to_string(stats.total) + " colored=" + std::to_string(stats.colored) +
                     " uncovered=" + std::to_string(stats.uncovered) + " output=" + output.string() + "\n");
    return 0;
}

} // namespace tarvik
