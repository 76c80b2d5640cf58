#include "cli/canopy_gap_tool.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include <gdal.h>

#include "canopy/canopy_gap_files.h"
#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "runtime/number_text.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Where the grid sits in map coordinates, kept in double precision.
struct MapPlacement {
    double offset_x = 0.0;
    double offset_y = 0.0;
};

// The grid keeps its corner in single precision, which at projected
// northings is off by up to a quarter metre. The grid is therefore moved to a
// local frame with its south-west corner at (0, 0), and the writers add the
// corner back in double precision, so the products sit exactly on the CHM.
MapPlacement move_grid_to_local_frame(const fs::path& chm_path, HeightGrid& grid) {
    MapPlacement placement;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpen(chm_path.c_str(), GA_ReadOnly));
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    if (!dataset || GDALGetGeoTransform(dataset.get(), gt) != CE_None)
        return placement;
    placement.offset_x = gt[0];
    // The writers place the top edge at offset + rows x cell size worked out
    // in single precision; the offset is chosen so that this lands on the
    // CHM's own top edge.
    const float local_north = static_cast<float>(grid.rows) * grid.cell_size;
    placement.offset_y = gt[3] - static_cast<double>(local_north);
    grid.origin_x = 0.0f;
    grid.origin_y = 0.0f;
    return placement;
}

using G = CanopyGapCliOptions;

constexpr CliOption<G> kCanopyGapOptions[] = {
    cli_usage_lines<G>("Canopy Gap detection from a CHM GeoTIFF\n"
                       "Usage: TarvikCLI --tool canopy-gap --input <chm.tif> --output <folder> [options]\n"
                       "\n"
                       "Options:\n"),
    cli_value<&G::input>({.names = {"--input"}}),
    cli_value<&G::output>({.names = {"--output"}}),
    cli_value<&G::params, &CanopyGapParams::height_threshold>(
        {.names = {"--threshold"},
         .help = "  --threshold <m>       Maximum CHM height considered a gap (default 10)\n",
         .range = cli_at_least(0.0)}),
    cli_length_units_option<&G::length_units>(
        "  --length-units metres|file  Unit of the threshold and areas (default metres: converted to the CHM's "
        "units from its CRS)\n"),
    cli_value<&G::params, &CanopyGapParams::min_gap_area>(
        {.names = {"--min-area"},
         .help = "  --min-area <m2>       Minimum retained gap area (default 1)\n",
         .range = cli_at_least(0.0)}),
    cli_value<&G::params, &CanopyGapParams::max_gap_area>(
        {.names = {"--max-area"},
         .help = "  --max-area <m2>       Maximum retained gap area (default 10000)\n",
         .range = cli_at_least(0.0)}),
    // 4 or 8, checked once the walk is done.
    cli_value<&G::params, &CanopyGapParams::connectivity>(
        {.names = {"--connectivity"},
         .help = "  --connectivity <4|8>  Cell connectivity (default 8)\n",
         .range = cli_from_to(4, 8)}),
    cli_flag<true, &G::params, &CanopyGapParams::exclude_boundary_gaps>(
        {.names = {"--exclude-boundary"},
         .help = "  --exclude-boundary    Exclude gaps touching the CHM boundary (off by default)\n"}),
};

constexpr auto kCanopyGapUsageText = cli_usage_text<cli_usage_size(kCanopyGapOptions)>(kCanopyGapOptions);

constexpr CliWalkRules kCanopyGapWalkRules{.missing_value_prefix = "Missing value for "};

} // namespace

const char* const kCanopyGapUsage = kCanopyGapUsageText.data();

bool parse_canopy_gap_cli(int argc, CliArgv argv, CanopyGapCliOptions& options, std::string& error) {
    switch (cli_walk_options(kCanopyGapOptions, kCanopyGapWalkRules, argc, argv, options, error)) {
    case CliWalkEnd::Complete:
        return true;
    case CliWalkEnd::Help:
        options.help = true;
        return true;
    case CliWalkEnd::Failed:
        return false;
    }
    return false;
}

int run_canopy_gap_cli(int argc, CliArgv argv) {
    CanopyGapCliOptions options;
    std::string option_error;
    if (!parse_canopy_gap_cli(argc, argv, options, option_error)) {
        cli_write_error(option_error);
        return kExitUsage;
    }
    if (options.help) {
        cli_write_usage(kCanopyGapUsage, true);
        return 0;
    }
    CanopyGapParams params = options.params;
    if (options.input.empty() || options.output.empty()) {
        cli_write_stderr("ERROR: --input and --output are required. Use --tool canopy-gap --help.\n");
        return kExitUsage;
    }
    // Each value is a number in its range (the walk saw to that); together
    // they must still make a range and a connectivity.
    if (!(params.min_gap_area <= params.max_gap_area) || (params.connectivity != 4 && params.connectivity != 8)) {
        cli_write_stderr("ERROR: invalid area range or connectivity.\n");
        return kExitUsage;
    }

    const fs::path raster_path = options.output / kCanopyGapRasterName;
    const fs::path statistics_path = options.output / kCanopyGapStatisticsName;
    const fs::path polygons_path = options.output / kCanopyGapPolygonsName;
    // A product written over the CHM it was made from would destroy the source.
    for (const fs::path& product : {raster_path, statistics_path, polygons_path}) {
        if (cli_paths_name_same_file(product, options.input)) {
            cli_write_stderr("ERROR: Output must differ from input.\n");
            return kExitUsage;
        }
    }

    HeightGrid chm;
    std::string crs;
    std::string error;
    if (!read_chm_geotiff(options.input, chm, crs, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    if (crs.empty())
        cli_warn_no_crs(options.input);
    // The gaps are found in the CHM's own units; the table's metre columns
    // are converted back to metres.
    const LengthConversion lengths = cli_crs_lengths(crs, options.length_units);
    canopy_gap_lengths_to_file(params, lengths);
    const MapPlacement placement = move_grid_to_local_frame(options.input, chm);

    // A folder that cannot be made is a failed run like any other write, not
    // an escaped exception.
    {
        std::error_code ec;
        fs::create_directories(options.output, ec);
        std::error_code probe;
        if (ec || !fs::is_directory(options.output, probe)) {
            cli_write_error("Could not create the output folder " + options.output.string() + ": " +
                            (ec ? ec.message() : std::string("a file of that name is in the way")));
            return kExitOutputNotWritten;
        }
    }

    bool printed_any = false;
    int last_percent = 0;
    const CanopyGapProgress progress = [&](int percent, const std::string& message) {
        if (!printed_any || percent != last_percent) {
            printed_any = true;
            last_percent = percent;
            cli_write_stderr("\r" + std::to_string(percent) + "% " + message + "          ");
        }
        return true;
    };

    const CanopyGapResult result = detect_canopy_gaps(chm, params, progress);
    cli_write_stderr("\n");
    if (result.empty()) {
        cli_write_stderr("ERROR: canopy-gap detection produced no raster.\n");
        return kExitNoProduct;
    }

    auto failed = [&](const std::string& message) {
        cli_write_stderr("\nERROR: " + message + "\n");
        return kExitOutputNotWritten;
    };
    // The writers convert map = grid / scale + offset.
    if (!write_canopy_gap_raster(raster_path, chm, result, placement.offset_x, placement.offset_y, 1.0, crs, error,
                                 progress))
        return failed(error);
    if (!write_canopy_gap_statistics_csv(statistics_path, result, placement.offset_x, placement.offset_y, 1.0,
                                         params.height_threshold, error, lengths.file))
        return failed(error);
    if (!write_canopy_gap_polygons(raster_path, polygons_path, result, placement.offset_x, placement.offset_y, 1.0,
                                   error, progress, lengths.file))
        return failed(error);

    std::string lines;
    lines += "gaps=" + std::to_string(result.gaps.size()) + "\n";
    lines += "gap_cells=" + std::to_string(result.gap_cells) + "\n";
    lines += "gap_area_m2=" + cli_number_text(lengths.area_metres(result.total_gap_area)) + "\n";
    lines += "gap_fraction_pct=" + cli_number_text(result.gap_fraction_percent) + "\n";
    lines += "power_law_lambda=" + cli_number_text(result.power_law_exponent) + "\n";
    lines += "raster=" + raster_path.string() + "\n";
    lines += "polygons=" + polygons_path.string() + "\n";
    lines += "statistics=" + statistics_path.string() + "\n";
    cli_write_stdout(lines);
    return 0;
}

} // namespace tarvik
