#include "cli/colorize_tool.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/console_output.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"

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

// A decimal integer read from the start of the text (leading blanks and a
// sign allowed, anything after the digits ignored); 0 without digits.
long long leading_integer(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    constexpr long long kLimit = std::numeric_limits<int>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(kLimit, value * 10 + (text[i] - '0'));
    return negative ? -value : value;
}

// The CRS the input's header declares: its own WKT where it has one, else its code.
bool input_crs_text(const fs::path& input, std::string& crs, std::string& error) {
    LasHeaderInfo info;
    if (!read_las_header_cached(input, info, error))
        return false;
    crs = las_header_crs_text(info);
    return true;
}

} // namespace

std::array<int, 3> parse_colorize_bands(const std::string& text) {
    const std::vector<std::string> pieces = split_comma_list(text);
    if (pieces.size() != 3)
        return {1, 2, 3};
    std::array<int, 3> bands{};
    for (int k = 0; k < 3; ++k)
        bands[k] = static_cast<int>(std::max(1LL, leading_integer(pieces[k])));
    return bands;
}

ColorizeSettings colorize_settings_from_args(const Args& args) {
    ColorizeSettings settings;
    settings.sampling = args.value("--sampling", "bilinear") == "nearest" ? 0 : 1;
    const std::string scaling = args.value("--scaling", "auto");
    settings.scaling = scaling == "stretch" ? 1 : scaling == "direct" ? 2 : 0;
    settings.keep_existing = args.flag("--keep-existing", true);
    settings.point_crs = args.value("--point-crs", std::string());
    settings.imagery_crs = args.value("--raster-crs", std::string());
    return settings;
}

int run_colorize(const Args& args) {
    if (args.has("--help")) {
        cli_write_stdout(kColorizeUsage);
        return 0;
    }
    const std::string input_text = args.value("--input", std::string());
    const std::string imagery_text = args.value("--imagery", std::string());
    const std::string output_text = args.value("--output", std::string());
    if (input_text.empty() || imagery_text.empty() || output_text.empty()) {
        cli_write_stderr("ERROR: --input, --imagery and --output are required. Use --help.\n");
        return 2;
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
            return 2;
        }
    }

    const std::array<int, 3> bands = parse_colorize_bands(args.value("--bands", "1,2,3"));
    ColorizeSettings settings = colorize_settings_from_args(args);

    ColorizeOptions raster;
    std::string error;
    if (!read_imagery_bands(imagery, bands[0], bands[1], bands[2], raster, error)) {
        cli_write_error(error);
        return 3;
    }
    if (settings.point_crs.empty() && !input_crs_text(input, settings.point_crs, error)) {
        cli_write_error(error);
        return 3;
    }
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec); // a failure shows when the output opens
    }

    long long last_percent = -1;
    const ColorizeProgress progress = [&last_percent](double fraction, const std::string&) {
        const long long percent = static_cast<long long>(fraction * 100.0);
        if (percent != last_percent && percent % 10 == 0) {
            cli_write_stderr("  colorize " + std::to_string(percent) + "%\r");
            last_percent = percent;
        }
        return true;
    };
    ColorizeStats stats;
    if (!colorize_las_from_imagery(input, output, raster, settings, stats, error, progress)) {
        cli_write_error(error);
        if (error.find("reference systems are required") != std::string::npos)
            cli_write_stderr(kCrsHint);
        return 3;
    }
    cli_write_stdout("COLORIZE_OK total=" + std::to_string(stats.total) + " colored=" + std::to_string(stats.colored) +
                     " uncovered=" + std::to_string(stats.uncovered) + " output=" + output.string() + "\n");
    return 0;
}

} // namespace tarvik
