/*
 * Turns a DTM raster into a shaded-relief GeoTIFF and holds the reading and writing code for it.
 * The option table fills an options record, which the parser then normalises and checks before a
 * run starts. A run reads band 1 into a grid whose row 0 is the south edge, optionally smooths it,
 * shades it and writes the result. The double-precision geotransform and the projection text
 * travel beside the grid from reader to writer, so the output lies exactly where the input did.
 * Reader and writer each flip the rows, and both flips have to stay in step.
 */
#include "cli/hillshade_tool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <locale>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>

#include <cpl_error.h>
#include <gdal.h>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"
#include "runtime/raster_checks.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record and the words checked after it.
struct HillshadeCommandLine {
    // Keeps only the address of the caller's record, so that record must outlive this object.
    explicit HillshadeCommandLine(HillshadeCliOptions& o) : options(&o) {}

    HillshadeCliOptions* options;
    std::string tool;
    // Holds the word itself until apply_smoothing_word turns it into a method. The table presets
    // "none" because an empty word would be refused as unknown.
    std::string smooth;
};

using H = HillshadeCommandLine;

// One table serves both the parser and the usage text, so an option and its help are edited
// together. Entries with several member pointers reach through H::options into the caller's
// record; --tool and --smooth land in the walk's own strings. The elevation range admits 0 and 90,
// which parse_hillshade_cli afterwards pulls in to 0.1 and 89.9.
constexpr CliOption<H> kHillshadeOptions[] = {
    cli_usage_lines<H>("Tarvik hillshade CLI v0.1.8.11\n"
                       "\n"
                       "  Tarvik --tool hillshade --input dtm.tif --output hillshade.tif [options]\n"
                       "\n"
                       "Options:\n"),
    cli_value<&H::tool>({.names = {"--tool"}}),
    cli_value<&H::options, &HillshadeCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&H::options, &HillshadeCliOptions::output>({.names = {"--output", "-o"}}),
    cli_value<&H::options, &HillshadeCliOptions::azimuth>(
        {.names = {"--azimuth"},
         .help = "  --azimuth <deg>                 Light azimuth, clockwise from north (default 315)\n"}),
    cli_value<&H::options, &HillshadeCliOptions::elevation>(
        {.names = {"--elevation", "--altitude"},
         .help = "  --elevation <deg>               Light elevation above horizon (default 45)\n",
         .range = cli_from_to(0.0, 90.0)}),
    cli_value<&H::options, &HillshadeCliOptions::z_factor>(
        {.names = {"--z-factor"},
         .help = "  --z-factor <x>                  Vertical exaggeration for shading only (default 1)\n",
         .range = cli_from_to(0.01, 100.0)}),
    cli_value<&H::options, &HillshadeCliOptions::gamma>(
        {.names = {"--gamma"},
         .help = "  --gamma <x>                     Display contrast gamma 0.25-3 (default 0.90)\n",
         .range = cli_from_to(0.25, 3.0)}),
    cli_value<&H::options, &HillshadeCliOptions::ambient>(
        {.names = {"--ambient"},
         .help = "  --ambient <0-0.95>              Minimum ambient illumination (default 0.15)\n",
         .range = cli_from_to(0.0, 0.95)}),
    cli_value<&H::options, &HillshadeCliOptions::multidirectional>(
        {.names = {"--multidirectional"},
         .help = "  --multidirectional <0|1>        Blend multiple light directions (default 0)\n"}),
    cli_value<&H::smooth>(
        {.names = {"--smooth"}, .help = "  --smooth none|mean|gaussian|median|bilateral\n", .preset = "none"}),
    cli_value<&H::options, &HillshadeCliOptions::smoothing, &DtmSmoothingOptions::window>(
        {.names = {"--smooth-window"},
         .help = "  --smooth-window <odd cells>     Derivative-only smoothing window (default 3)\n",
         .range = cli_from_to(1, 31)}),
    cli_value<&H::options, &HillshadeCliOptions::smoothing, &DtmSmoothingOptions::passes>(
        {.names = {"--smooth-passes"}, .help = "  --smooth-passes <n>             Smoothing passes (default 1)\n",
         .range = cli_from_to(1, 10)}),
    cli_value<&H::options, &HillshadeCliOptions::smoothing, &DtmSmoothingOptions::sigma_z>(
        {.names = {"--bilateral-sigma-z"},
         .help = "  --bilateral-sigma-z <m>         Bilateral elevation sigma (default 0.5)\n",
         .range = cli_above(0.0)}),
    cli_length_units_option<&H::options, &HillshadeCliOptions::length_units>(
        "  --length-units metres|file      Unit of --bilateral-sigma-z (default metres: converted to the DTM's "
        "units from its CRS)\n"),
};

// The table is passed twice: once as a template argument to size the array at compile time, once
// to fill it. The array has static storage, so the pointer taken from it below stays valid for the
// whole program.
constexpr auto kHillshadeUsageText = cli_usage_text<cli_usage_size(kHillshadeOptions)>(kHillshadeOptions);

} // namespace

const char* const kHillshadeUsage = kHillshadeUsageText.data();

namespace {

// Looks at GDAL's last recorded error, which outlives the call that raised it; the writer
// therefore resets that state before relying on this answer. Warnings do not count as failure.
bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

// The classic locale keeps the decimal point a point whatever the global locale is. Default stream
// precision gives six significant digits, so 0.15f prints as 0.15 and not as its longer binary
// expansion.
std::string float_text(float value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

} // namespace

// "none" returns without touching the record, so it does not switch off smoothing that was already
// enabled. An unknown word leaves the record as it was and sets the error.
bool apply_smoothing_word(const std::string& word, DtmSmoothingOptions& smoothing, std::string& error) {
    static constexpr std::string_view kWords[] = {"mean", "gaussian", "median", "bilateral"};
    if (word == "none")
        return true;
    for (std::int32_t i = 0; i < 4; ++i) {
        if (word == kWords[i]) {
            smoothing.enabled = true;
            // The method number is the word's position in kWords, for example "median" gives 2.
            // Reordering the list would change the number handed to smooth_dtm.
            smoothing.method = i;
            return true;
        }
    }
    error = "Unknown smoothing method: " + word;
    return false;
}

// Input is checked before the output name is derived from it, and the same-file check comes last
// so that it sees the final output path, given or derived.
bool parse_hillshade_cli(int argc, CliArgv argv, HillshadeCliOptions& options, std::string& error) {
    HillshadeCommandLine line(options);
    if (!cli_read_options(kHillshadeOptions, argc, argv, line, error))
        return false;
    if (!cli_check_tool_and_input(line.tool, "hillshade", options.input, error))
        return false;
    // Without --output the result goes beside the input: data/dtm.tif gives
    // data/dtm_hillshade.tif.
    if (options.output.empty())
        options.output = options.input.parent_path() / (options.input.stem().string() + "_hillshade.tif");
    // fmod keeps the sign of its argument, hence the second step for negative angles: 725 becomes
    // 5, and -45 stays -45 and then becomes 315.
    float azimuth = std::fmod(options.azimuth, 360.0f);
    if (azimuth < 0.0f)
        azimuth += 360.0f;
    options.azimuth = azimuth;
    // The light stays off the horizon and the zenith, where the shading formula degenerates.
    options.elevation = std::clamp(options.elevation, 0.1f, 89.9f);
    if (!apply_smoothing_word(line.smooth, options.smoothing, error))
        return false;
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

// The grid is reset and filled only after the last check that can refuse the file, so a failed
// read leaves it untouched. The geotransform and projection may already have been overwritten by
// then.
bool read_dtm_geotiff(const fs::path& input, DTMGrid& grid, std::array<double, 6>& geotransform,
                      std::string& projection, std::string& error) {
    // GDAL would block on a FIFO until something writes into it.
    if (!check_regular_dataset(input, &error))
        return false;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpen(input.c_str(), GA_ReadOnly));
    if (!dataset) {
        error = "Could not open input DTM GeoTIFF.";
        return false;
    }
    const int cols = GDALGetRasterXSize(dataset.get());
    const int rows = GDALGetRasterYSize(dataset.get());
    if (cols < 1 || rows < 1 || GDALGetRasterCount(dataset.get()) < 1) {
        error = "Input DTM has no readable raster band.";
        return false;
    }
    // Without a usable geotransform (none at all, a pixel size of 0 or not a
    // number, rotated or south-up) the products would be written on made-up or
    // mirrored placement and still look like results: the same rule as for a CHM.
    if (GDALGetGeoTransform(dataset.get(), geotransform.data()) != CE_None ||
        !geotransform_is_north_up(geotransform.data())) {
        error = "Input DTM must be a north-up georeferenced raster.";
        return false;
    }
    if (!check_raster_band_read(dataset.get(), {1}, "input DTM", &error))
        return false;
    // The returned text belongs to the dataset, so it is copied into the string before the dataset
    // is closed.
    const char* wkt = GDALGetProjectionRef(dataset.get());
    projection = wkt != nullptr ? wkt : "";
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    // Both factors are widened before multiplying; 50000 x 50000 cells would already overflow an
    // int.
    const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    // The factor 2 stands for the two float arrays alive together, samples and grid.values. For
    // 1000 x 1000 cells that is 8,000,000 bytes.
    if (!check_allocation(cells * sizeof(float) * 2, "the DTM raster", &error))
        return false;
    std::vector<float> samples(cells);
    if (GDALRasterIO(band, GF_Read, 0, 0, cols, rows, samples.data(), cols, rows, GDT_Float32, 0, 0) != CE_None) {
        error = "Could not read input DTM values.";
        return false;
    }
    dataset.reset();
    grid.reset();
    grid.cols = cols;
    grid.rows = rows;
    grid.origin_x = static_cast<float>(geotransform[0]);
    // The geotransform gives the top edge and a negative row step, while the grid counts from the
    // south edge: a top of 1000 with 200 rows of -0.5 gives 900. As a float this is rounded at
    // large coordinates (5400000.3 becomes 5400000.5), which is why the output is placed from the
    // geotransform instead.
    grid.origin_y = static_cast<float>(geotransform[3] + rows * geotransform[5]);
    grid.cell_size = static_cast<float>(std::fabs(geotransform[1]));
    // The extremes start inverted so that the first valid cell replaces both. A raster with no
    // valid cell keeps min above max and is still returned as read.
    grid.min_value = 3.4028235e38f;
    grid.max_value = -3.4028235e38f;
    grid.values.assign(cells, 0.0f);
    grid.valid.assign(cells, 0);
    for (int k = 0; k < rows; ++k) {
        const std::size_t row = static_cast<std::size_t>(rows - 1 - k);
        for (int m = 0; m < cols; ++m) {
            const float v = samples[static_cast<std::size_t>(k) * cols + m];
            // The finite test also covers a no-data value of NaN, which the difference test could
            // never match. Skipped cells keep value 0 and valid 0, so the mask, not the value,
            // tells a void from a true height of 0.
            if (!std::isfinite(v) ||
                (has_nodata != 0 && std::fabs(static_cast<double>(v) - nodata) <= 1e-6))
                continue;
            const std::size_t index = row * cols + m;
            grid.values[index] = v;
            grid.valid[index] = 1;
            grid.min_value = std::min(grid.min_value, v);
            grid.max_value = std::max(grid.max_value, v);
        }
    }
    return true;
}

// Expects values in the grid's order, row 0 in the south, one per cell; a different size is
// refused.
bool write_hillshade_geotiff(const fs::path& output, const DTMGrid& grid, const std::vector<float>& values,
                             const std::array<double, 6>& geotransform, const std::string& projection,
                             std::string& error) {
    // Negative sizes are raised to 0 before the cast, which would otherwise wrap them to huge
    // numbers.
    const std::size_t cols = static_cast<std::size_t>(std::max(grid.cols, 0));
    const std::size_t rows = static_cast<std::size_t>(std::max(grid.rows, 0));
    if (grid.cols < 1 || grid.rows < 1 || values.empty() || values.size() != cols * rows) {
        error = "Output raster is empty.";
        return false;
    }
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GTiff driver unavailable.";
        return false;
    }
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        if (ec) {
            error = "Could not create the folder " + output.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    // Writes the whole raster to the path it is given and reports success only after the file is
    // closed. write_output_atomically supplies that path and acts on the answer.
    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        // Clears errors left by earlier GDAL calls, which gdal_failed would otherwise blame on
        // this write.
        CPLErrorReset();
        GdalDatasetCloser dataset(
            GDALCreate(driver, temporary.c_str(), grid.cols, grid.rows, 1, GDT_Float32, nullptr));
        if (!dataset) {
            *message = "Could not create output GeoTIFF.";
            return false;
        }
        std::array<double, 6> geo = geotransform;
        GDALSetGeoTransform(dataset.get(), geo.data());
        if (!projection.empty())
            GDALSetProjection(dataset.get(), projection.c_str());
        // Cells start as no-data and only valid ones are overwritten, so voids need no step of
        // their own.
        std::vector<float> buffer(cols * rows, -9999.0f);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                const std::size_t index = i * cols + j;
                if (index < grid.valid.size() && grid.valid[index] != 0)
                    buffer[(rows - 1 - i) * cols + j] = values[index];
            }
        GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
        GDALSetRasterNoDataValue(band, -9999.0);
        GDALSetDescription(band, "Tarvik hillshade");
        bool failed = GDALRasterIO(band, GF_Write, 0, 0, grid.cols, grid.rows, buffer.data(), grid.cols, grid.rows,
                                   GDT_Float32, 0, 0) != CE_None;
        if (!failed) {
            // GDALRasterIO may only fill the block cache, so a full disk can first show up here.
            // The flush brings such an error out before the check.
            GDALFlushCache(dataset.get());
            failed = gdal_failed();
        }
        // Closing writes whatever is still pending and can fail too, so the error state is checked
        // once more afterwards.
        dataset.reset();
        if (failed || gdal_failed()) {
            *message = "GeoTIFF write failed.";
            return false;
        }
        return true;
    };
    return write_output_atomically(output, write, &error);
}

namespace {

// Each failing step prints its own message and ends the run. A missing projection only brings a
// warning, since the geotransform alone is enough to place the output.
int run_hillshade_cli_steps(const HillshadeCliOptions& options) {
    cli_write_banner("hillshade");
    DTMGrid grid;
    std::array<double, 6> geotransform{};
    std::string projection;
    std::string error;
    if (!read_dtm_geotiff(options.input, grid, geotransform, projection, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    if (projection.empty())
        cli_warn_no_crs(options.input);
    DtmSmoothingOptions smoothing = options.smoothing;
    const LengthConversion lengths = cli_crs_lengths(projection, options.length_units);
    // Sigma is compared with heights, so it takes the vertical conversion: the default 0.5 m
    // becomes about 1.64 for heights in feet. The change is made on a copy because the options are
    // const.
    smoothing.sigma_z = static_cast<float>(lengths.z(smoothing.sigma_z));
    const DTMGrid shaded_grid = smoothing.enabled ? smooth_dtm(grid, smoothing) : grid;
    // The exaggeration applies to true heights: heights in another unit than
    // the coordinates are brought to the horizontal unit first.
    const double z_per_xy = lengths.file.z_per_xy();
    if (z_per_xy != 1.0)
        cli_write_stderr("Hillshade: heights in " + lengths.file.vertical_name + " over coordinates in " +
                         lengths.file.horizontal_name + ", z factor " + format_number(z_per_xy) + "\n");
    // The user's exaggeration and the unit ratio are multiplied: metre heights over foot
    // coordinates give about 3.28, and with --z-factor 2 about 6.56. The closing summary prints
    // only the user's factor.
    const std::vector<float> values =
        dtm_hillshade(shaded_grid, options.azimuth, options.elevation, options.multidirectional, options.gamma,
                      static_cast<float>(options.z_factor * z_per_xy), options.ambient);
    // The smoothed grid is passed here so that the mask written is that of the surface that was
    // shaded.
    if (!write_hillshade_geotiff(options.output, shaded_grid, values, geotransform, projection, error)) {
        cli_write_output_error(options.output, error);
        return kExitFailed;
    }
    cli_write_stderr("Hillshade: " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) +
                     ", azimuth=" + float_text(options.azimuth) + ", elevation=" + float_text(options.elevation) +
                     ", z-factor=" + float_text(options.z_factor) + ", gamma=" + float_text(options.gamma) +
                     ", ambient=" + float_text(options.ambient) + "\n");
    return 0;
}

} // namespace

// Other standard exceptions, such as a failed allocation while the raster is processed, also end
// here as an error line and kExitFailed.
int run_hillshade_cli(const HillshadeCliOptions& options) {
    // An output folder that cannot be created arrives as an exception; it is
    // reported like every other failure.
    try {
        return run_hillshade_cli_steps(options);
    } catch (const std::exception& e) {
        cli_write_error(e.what());
        return kExitFailed;
    }
}

} // namespace tarvik
