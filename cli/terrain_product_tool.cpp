/*
 * Turns a DTM raster into a slope, aspect or contour product. The parser walks the option table
 * straight into the caller's record, then checks the tool word, derives a missing output path and
 * settles the smoothing; the runner expects a record finished in this way. A run reads the raster,
 * smooths it if asked and then splits: contours go from segments through joined polylines to
 * GeoJSON text, while slope and aspect come from one derivative call and leave as a GeoTIFF.
 * Failures end as a message and an exit code.
 */
#include "cli/terrain_product_tool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <string_view>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/hillshade_tool.h"
#include "pointcloud/crs_reprojection.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record and the smoothing word checked after it.
struct ProductCommandLine {
    explicit ProductCommandLine(TerrainProductCliOptions& o) : options(&o) {}

    // Points at the caller's record and owns nothing, so that record must outlive the walk. Values
    // land in it directly, which means a failed parse can leave it partly changed.
    TerrainProductCliOptions* options;
    std::string smooth;
};

using T = ProductCommandLine;

// Most entries reach their field through the options pointer, down to nested smoothing fields. The
// --smooth word alone stays in the wrapper, because it is turned into settings only after the
// walk.
constexpr CliOption<T> kProductOptions[] = {
    cli_usage_lines<T>("Tarvik terrain products CLI v0.1.8.11\n"
                       "\n"
                       "  Tarvik --tool slope    --input dtm.tif --output slope.tif [options]\n"
                       "  Tarvik --tool aspect   --input dtm.tif --output aspect.tif [options]\n"
                       "  Tarvik --tool contours --input dtm.tif --output contours.geojson [options]\n"
                       "    (one LineString per joined contour line; the DTM's CRS as its EPSG code, else as its\n"
                       "    WKT in the crs member, which GDAL reads)\n"
                       "\n"
                       "Options:\n"),
    cli_value<&T::options, &TerrainProductCliOptions::tool>({.names = {"--tool"}}),
    cli_value<&T::options, &TerrainProductCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&T::options, &TerrainProductCliOptions::output>({.names = {"--output", "-o"}}),
    cli_value<&T::smooth>(
        {.names = {"--smooth"}, .help = "  --smooth none|mean|gaussian|median|bilateral\n", .preset = "none"}),
    cli_value<&T::options, &TerrainProductCliOptions::smoothing, &DtmSmoothingOptions::window>(
        {.names = {"--smooth-window"}, .help = "  --smooth-window <odd cells>\n", .range = cli_from_to(1, 31)}),
    cli_value<&T::options, &TerrainProductCliOptions::smoothing, &DtmSmoothingOptions::passes>(
        {.names = {"--smooth-passes"}, .help = "  --smooth-passes <n>\n", .range = cli_from_to(1, 10)}),
    cli_value<&T::options, &TerrainProductCliOptions::smoothing, &DtmSmoothingOptions::sigma_z>(
        {.names = {"--bilateral-sigma-z"}, .help = "  --bilateral-sigma-z <m>\n", .range = cli_above(0.0)}),
    cli_value<&T::options, &TerrainProductCliOptions::interval>(
        {.names = {"--interval"},
         .help = "  --interval <z>                 Contour interval in the DTM's z unit (feet for a DTM in feet; "
                 "default 1)\n",
         .range = cli_above(0.0)}),
    cli_value<&T::options, &TerrainProductCliOptions::base>(
        {.names = {"--base"}, .help = "  --base <z>                     Contour base elevation in the DTM's z unit "
                                      "(default 0)\n"}),
    cli_length_units_option<&T::options, &TerrainProductCliOptions::length_units>(
        "  --length-units metres|file     Unit of --bilateral-sigma-z (default metres: converted to the DTM's "
        "units from its CRS)\n"),
};

// The same table gives the array size and the text, so the help cannot drift from the options that
// are read.
constexpr auto kProductUsageText = cli_usage_text<cli_usage_size(kProductOptions)>(kProductOptions);

} // namespace

const char* const kTerrainProductUsage = kProductUsageText.data();

namespace {

// Twelve significant digits keep 0.00001 of the unit at ten million units
// while whole and half values still print short ("11", "20.25").
void append_number(std::string& out, double value) {
    // Twelve digits with sign, point and exponent take about twenty characters, so 64 leave ample
    // room.
    char buffer[64];
    // to_chars ignores the locale, so the decimal mark is the point that JSON demands. For
    // example, 500000.123456789 becomes 500000.123457.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 12);
    out.append(buffer, result.ptr);
}

// Levels are single-precision values: their shortest round-trip text.
void append_level(std::string& out, float value) {
    char buffer[64];
    // The float overload matters here: 0.1f prints as 0.1, whereas widened to double and cut to
    // twelve digits it would print as 0.10000000149.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

// Builds the whole document in memory. With no usable lines the result is still a valid collection
// with an empty features array.
std::string contour_geojson_text(const std::vector<ContourPolyline>& lines, double origin_x, double origin_y,
                                 const std::string& crs) {
    std::string text = "{\n\"type\":\"FeatureCollection\",\n";
    // The member text must bring its own trailing comma, since only a line break is put between it
    // and the features key.
    const std::string crs_member = geojson_crs_member(crs);
    if (!crs_member.empty())
        text += crs_member + "\n";
    text += "\"features\":[\n";
    // A flag rather than the loop index decides on the separator, because the leading lines may be
    // skipped and a comma before the first feature would break the JSON.
    bool first = true;
    for (const ContourPolyline& line : lines) {
        // A vertex whose text repeats the one before it adds nothing; a line
        // left with one vertex is no line.
        std::string vertices;
        // Starts empty, which no vertex text can equal, so the first point is kept.
        std::string previous;
        std::size_t count = 0;
        for (const ContourPoint& p : line.points) {
            std::string vertex = "[";
            append_number(vertex, origin_x + static_cast<double>(p[0]));
            vertex += ',';
            append_number(vertex, origin_y + static_cast<double>(p[1]));
            vertex += ']';
            // Compares only with the last kept vertex, so a closed line keeps its end point: A, A,
            // B, A becomes A, B, A with a count of 3, while A, A leaves a count of 1 and is
            // dropped below.
            if (vertex == previous)
                continue;
            if (count++ > 0)
                vertices += ',';
            vertices += vertex;
            previous = std::move(vertex);
        }
        if (count < 2)
            continue;
        if (!first)
            text += ",\n";
        first = false;
        text += "{\"type\":\"Feature\",\"properties\":{\"elevation\":";
        append_level(text, line.elevation);
        text += "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
        text += vertices;
        text += "]}}";
    }
    text += "\n]}\n";
    return text;
}

// The order of the checks matters: the tool word and the input must be valid before a default
// output name is built from them.
bool parse_terrain_product_cli(int argc, CliArgv argv, TerrainProductCliOptions& options, std::string& error) {
    ProductCommandLine line(options);
    if (!cli_read_options(kProductOptions, argc, argv, line, error))
        return false;
    if (options.tool != "slope" && options.tool != "aspect" && options.tool != "contours") {
        error = "Use --tool slope, aspect, or contours.";
        return false;
    }
    if (options.input.empty()) {
        error = "--input is required.";
        return false;
    }
    // With slope, data/dtm.tif gives data/dtm_slope.tif; with contours it gives
    // data/dtm_contours.geojson.
    if (options.output.empty())
        options.output = options.input.parent_path() /
                         (options.input.stem().string() + "_" + options.tool +
                          (options.tool == "contours" ? ".geojson" : ".tif"));
    // Runs once the walk is over, so the place of --smooth among the other smoothing options makes
    // no difference.
    if (!apply_smoothing_word(line.smooth, options.smoothing, error))
        return false;
    // Comes after the default is filled in, so given and derived paths are both tested.
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

namespace {

int run_terrain_product_cli_steps(const TerrainProductCliOptions& options) {
    cli_write_stderr("Tarvik terrain product v0.1.8.11: " + options.tool + "\n");
    DTMGrid grid;
    std::array<double, 6> geotransform{};
    std::string projection;
    std::string error;
    if (!read_dtm_geotiff(options.input, grid, geotransform, projection, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    // A missing CRS only draws a warning; the run goes on.
    if (projection.empty())
        cli_warn_no_crs(options.input);
    const LengthConversion lengths = cli_crs_lengths(projection, options.length_units);
    // A copy, since the options are const. Only the height sigma is converted; the window counts
    // cells and has no length unit.
    DtmSmoothingOptions smoothing = options.smoothing;
    smoothing.sigma_z = static_cast<decltype(smoothing.sigma_z)>(lengths.z(smoothing.sigma_z));
    const DTMGrid product_grid = smoothing.enabled ? smooth_dtm(grid, smoothing) : grid;
    if (options.tool == "contours") {
        // The routine runs on the grid's own lattice with its origin at 0, 0; the
        // raster's south-west corner is added back in double precision, since a
        // single-precision origin would round projected coordinates to metres.
        DTMGrid local = product_grid;
        local.origin_x = 0.0f;
        local.origin_y = 0.0f;
        const double origin_x = geotransform[0];
        // The row step is negative in a north-up raster, so adding all rows to the top edge gives
        // the bottom one: top 5000, 200 rows and a step of -0.5 give 4900.
        const double origin_y = geotransform[3] + static_cast<double>(grid.rows) * geotransform[5];
        // Contour levels are elevations of the DTM itself: the interval and the
        // base are read in its z unit and never converted.
        cli_write_stderr("Contours: interval " + format_number(options.interval) + " and base " +
                         format_number(options.base) + " in the DTM's z unit (" + lengths.file.vertical_name + ")\n");
        // The segments come as separate pieces. The join tolerance below is a thousandth of a cell
        // but at least 0.0001: cells of 0.5 give 0.0005, cells of 0.05 the floor.
        const std::vector<ContourSegment> segments = extract_contour_segments(local, options.interval, options.base);
        // The pieces of one line meet where neighbouring cells computed the
        // same edge crossing, equal up to the rounding of the grid frame.
        const std::vector<ContourPolyline> lines =
            join_contour_segments(segments, std::max(1e-4f, product_grid.cell_size * 1e-3f));
        std::string cause;
        bool written = false;
        // Caught here rather than in the outer runner, so that a failure is reported together with
        // the output path.
        try {
            // A bare file name has an empty parent, so there is no folder to create.
            if (options.output.has_parent_path())
                fs::create_directories(options.output.parent_path());
            written =
                write_file_atomically(options.output, contour_geojson_text(lines, origin_x, origin_y, projection), &cause);
        } catch (const std::exception& e) {
            cause = e.what();
        }
        if (!written) {
            cli_write_output_error(options.output,
                                   "Could not create contour GeoJSON." + (cause.empty() ? "" : " " + cause));
            return kExitFailed;
        }
        cli_write_stderr("Contour segments: " + std::to_string(segments.size()) + "\nContour lines: " +
                         std::to_string(lines.size()) + " (the segments joined, as one feature each)\n");
        return 0;
    }
    // Heights in another unit than the coordinates are brought to the
    // horizontal unit, so that the slope is the true angle.
    const double z_per_xy = lengths.file.z_per_xy();
    // Heights in feet over metres need a factor of 0.3048: a rise of 10 over a run of 10 is then
    // about 17 degrees, not 45.
    if (z_per_xy != 1.0)
        cli_write_stderr(options.tool + ": heights in " + lengths.file.vertical_name + " over coordinates in " +
                         lengths.file.horizontal_name + ", z factor " + format_number(z_per_xy) + "\n");
    const SlopeAspectGrids products = dtm_slope_aspect(product_grid, z_per_xy);
    // A reference into products, so no raster is copied; products must stay alive until the write
    // is done.
    const std::vector<float>& values = options.tool == "slope" ? products.slope : products.aspect;
    // The input's geotransform and projection pass through unchanged, so the product lies exactly
    // over the DTM.
    if (!write_hillshade_geotiff(options.output, product_grid, values, geotransform, projection, error)) {
        cli_write_output_error(options.output, error);
        return kExitFailed;
    }
    cli_write_stderr(options.tool + ": " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) + "\n");
    return 0;
}

} // namespace

// Returns the steps' own exit code, or kExitFailed when a standard exception escapes them.
int run_terrain_product_cli(const TerrainProductCliOptions& options) {
    // A folder that cannot be created or a contour request beyond the routine's
    // limits arrives as an exception; it is reported like every other failure.
    try {
        return run_terrain_product_cli_steps(options);
    } catch (const std::exception& e) {
        cli_write_error(e.what());
        return kExitFailed;
    }
}

} // namespace tarvik
