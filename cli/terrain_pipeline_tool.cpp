/*
 * Runs DTM creation and height normalisation of one LAS/LAZ file over a single shared terrain
 * surface. The parser fills one options record, the lengths in it are converted to the file's
 * unit, and the steps then run in a fixed order: terrain support, coverage grid, interpolator, DTM
 * raster, normalised point file. A TerrainSession carries the interpolator and coverage from the
 * first steps to the last. The first step that fails ends the run with kExitFailed.
 */
#include "cli/terrain_pipeline_tool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/cli_point_cloud.h"
#include "cli/dtm_tool.h"
#include "cli/normalize_tool.h"
#include "runtime/number_text.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/terrain_session.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record and the words checked after it.
struct PipelineCommandLine {
    // `dtm` and `normalization` point into the same options record, so table entries write
    // straight into the caller's object, which must outlive this one.
    explicit PipelineCommandLine(TerrainPipelineCliOptions& o)
        : options(&o), dtm(&o.dtm), normalization(&o.normalization) {}

    TerrainPipelineCliOptions* options;
    DTMParams* dtm;
    HeightNormalizationParams* normalization;
    std::string tool;
    std::string fallback;
};

using P = PipelineCommandLine;

// The DTM and the normalisation share one terrain, so the edge and fallback
// options set both records.
constexpr CliOption<P> kPipelineOptions[] = {
    cli_usage_lines<P>("Tarvik fused terrain pipeline CLI v0.1.8.11\n"
                       "\n"
                       "  Tarvik --tool terrain-pipeline --input classified.laz --output-dir out [options]\n"
                       "\n"
                       "Reads terrain support once, builds one terrain object, reuses it for DTM, then streams "
                       "original LAS/LAZ records directly through normalization and output.\n"
                       "\n"
                       "Options:\n"),
    cli_value<&P::tool>({.names = {"--tool"}}),
    cli_value<&P::options, &TerrainPipelineCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&P::options, &TerrainPipelineCliOptions::output_folder>({.names = {"--output-dir"}}),
    cli_value_read_by<parse_cli_class_list, &P::options, &TerrainPipelineCliOptions::classes>(
        {.names = {"--use-class"}, .help = "  --use-class 2,9\n"}),
    cli_value<&P::dtm, &DTMParams::resolution>(
        {.names = {"--resolution"},
         .help = "  --resolution <m>                 DTM resolution (default 1)\n", .preset = "1",
         .range = cli_above(0.0)}),
    cli_value<&P::normalization, &HeightNormalizationParams::tin_max_edge>(
        {.names = {"--max-triangle-edge"}, .help = "  --max-triangle-edge <m>          0 = unlimited\n",
         .range = cli_at_least(0.0)}),
    cli_value<&P::dtm, &DTMParams::tin_max_edge>({.names = {"--max-triangle-edge"}}),
    cli_value<&P::fallback>(
        {.names = {"--edge-fallback"}, .help = "  --edge-fallback none|nearest|idw Default idw\n", .preset = "idw"}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_k>(
        {.names = {"--fallback-k"}, .help = "  --fallback-k <n> --fallback-p <p> --fallback-radius <m>\n",
         .range = cli_at_least(1)}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_k>({.names = {"--fallback-k"}}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_power>({.names = {"--fallback-p"}, .range = cli_above(0.0)}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_power>({.names = {"--fallback-p"}}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_rmax>({.names = {"--fallback-radius"}, .range = cli_at_least(0.0)}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_radius>({.names = {"--fallback-radius"}}),
    cli_value<&P::dtm, &DTMParams::threads>(
        {.names = {"--threads"}, .help = "  --threads <n>                    0 = automatic\n",
         .range = cli_at_least(0)}),
    cli_value<&P::normalization, &HeightNormalizationParams::threads>({.names = {"--threads"}}),
    cli_length_units_option<&P::options, &TerrainPipelineCliOptions::length_units>(),
};

// Built at compile time from the option table, so the help follows the table's order. Its static
// storage keeps the pointer exported below valid for the whole program.
constexpr auto kPipelineUsageText = cli_usage_text<cli_usage_size(kPipelineOptions)>(kPipelineOptions);

} // namespace

const char* const kTerrainPipelineUsage = kPipelineUsageText.data();

namespace {

// The classic locale keeps a decimal point whatever the global locale is: 1500 ms gives "1.5".
std::string seconds_text(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
    return out.str();
}

// Values outside 0 to 255 are dropped rather than narrowed, since a cast would turn 300 into class
// 44. Order and duplicates are kept.
std::vector<std::uint8_t> class_bytes(const std::vector<std::int32_t>& classes) {
    std::vector<std::uint8_t> bytes;
    for (const std::int32_t c : classes)
        if (c >= 0 && c <= 255)
            bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

// Expects lengths already in the file's unit. Failures reported by the steps return kExitFailed,
// while exceptions pass to the caller.
int run_pipeline_steps(const TerrainPipelineCliOptions& options) {
    using Clock = std::chrono::steady_clock;
    cli_write_banner("fused terrain pipeline");
    const std::vector<std::uint8_t> classes = class_bytes(options.classes);
    const Clock::time_point start = Clock::now();
    std::vector<Point> support;
    PointCloudLoadTransform transform;
    std::uint64_t total = 0;
    std::string error;
    if (!extract_terrain_support(options.input, classes, support, transform, total, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    TerrainSession session;
    // Where the support lies, on half-metre cells, grown by 2 m and with its
    // holes filled: the DTM keeps only cells there. Its extent comes from the
    // points, so a damaged file is refused here rather than by the kernel.
    session.metre = options.dtm.horizontal_unit_m > 0.0 ? 1.0 / options.dtm.horizontal_unit_m : 1.0;
    session.anchor = world_grid_anchor(transform);
    // session.metre is the number of file units in a metre, so it must be set before this call.
    // With a unit of 0.3048 m it is about 3.28, and the half-metre cell becomes about 1.64 units.
    if (!build_coverage_grid(support, 0.5 * session.metre, session.coverage, &error, session.metre,
                             session.anchor)) {
        cli_write_error(error);
        return kExitFailed;
    }
    // The surface takes its edge limit and fallback values from the normalisation record. The
    // command line sets the matching DTM fields through the same option names, so a new shared
    // option needs an entry for both records.
    TerrainInterpolatorSettings settings;
    const HeightNormalizationParams& n = options.normalization;
    settings.tin_max_edge = n.tin_max_edge;
    settings.idw_k = n.fallback_k;
    settings.idw_power = n.fallback_power;
    settings.idw_rmax = n.fallback_radius;
    settings.minimum_neighbors = n.minimum_neighbors;
    settings.index_cell_size = 0.0;
    settings.build_tin = true;
    const std::vector<int> class_list(classes.begin(), classes.end());
    if (!build_terrain_interpolator(session.interpolator, support, nullptr, nullptr, false, class_list, settings)) {
        cli_write_stderr("ERROR: Could not build shared terrain surface.\n");
        return kExitFailed;
    }
    // Assigning a fresh vector gives the points' memory back before the raster is built; clear()
    // would keep the capacity. Nothing below reads `support`.
    support = std::vector<Point>();
    const Clock::time_point dtm_start = Clock::now();
    // An empty coverage grid is passed as null, so the DTM is then built without a coverage limit.
    const DTMGrid grid = TerrainSurfaceBuilder().build_from_interpolator(
        *session.interpolator, options.dtm,
        [](int percent, const std::string& message) { cli_write_progress("DTM ", message, percent); },
        session.coverage.empty() ? nullptr : &session.coverage);
    // Checked before the output folder is created, so an empty DTM leaves no new folder behind.
    if (grid.cols < 1 || grid.rows < 1 || grid.values.empty()) {
        cli_write_stderr("\nERROR: DTM is empty.\n");
        return kExitFailed;
    }
    fs::create_directories(options.output_folder);
    // For "classified.laz" the outputs are "classified_DTM.tif" and "classified_normalized.laz".
    const std::string stem = options.input.stem().string();
    const fs::path dtm_path = options.output_folder / (stem + "_DTM.tif");
    const fs::path laz_path = options.output_folder / (stem + "_normalized.laz");
    if (!write_dtm_geotiff(dtm_path, grid, transform, error, cli_source_crs({options.input}))) {
        cli_write_stderr("\nERROR: " + error + "\n");
        return kExitFailed;
    }
    const Clock::time_point write_start = Clock::now();
    std::uint64_t written = 0;
    std::uint64_t skipped = 0;
    // Goes back to the input file for the points, because the support vector is already released,
    // and takes heights from the same session as the DTM. The GeoTIFF is written by now and
    // remains if this step fails.
    if (!normalize_las_streaming(options.input, laz_path, session, transform, options.normalization, written,
                                 skipped, error)) {
        cli_write_stderr("\nERROR: " + error + "\n");
        return kExitFailed;
    }
    const Clock::time_point end = Clock::now();
    // The "terrain build" time covers reading the support, the coverage grid and the interpolator;
    // the "DTM" time includes writing the GeoTIFF.
    cli_write_stderr("\nShared terrain nodes: " + std::to_string(session.interpolator->support().size()) +
                     " | points: " + std::to_string(written) + " / " + std::to_string(total) +
                     " | unsupported/skipped: " + std::to_string(skipped) +
                     " | terrain build: " + seconds_text(dtm_start - start) +
                     " s | DTM: " + seconds_text(write_start - dtm_start) +
                     " s | streaming normalization/write: " + seconds_text(end - write_start) +
                     " s | total fused pipeline: " + seconds_text(end - start) + " s\n");
    return 0;
}

} // namespace

// Fills `options` in three stages: fixed defaults, the command line, then values derived from
// both. On false, `options` may be partly filled.
bool parse_terrain_pipeline_cli(int argc, CliArgv argv, TerrainPipelineCliOptions& options, std::string& error) {
    DTMParams& d = options.dtm;
    HeightNormalizationParams& n = options.normalization;
    // Replaces the whole normalisation record, so it must come before the assignments below and
    // before the command line is read; later it would wipe the user's values.
    n = NormalizeCliOptions::normalize_cli_default_params();
    d.method = 4;
    d.tin_extrapolate = true;
    n.method = 0;
    n.use_ground_mask = false;
    n.clamp_tiny_negative = false;
    n.clamp_all_negative = false;
    PipelineCommandLine line(options);
    if (!cli_read_options(kPipelineOptions, argc, argv, line, error))
        return false;
    if (!cli_check_tool_and_input(line.tool, "terrain-pipeline", options.input, error))
        return false;
    // Without --output-dir the results go beside the input: "data/a.laz" gives
    // "data/a_terrain_pipeline". This needs the input path, hence its place after the input check.
    if (options.output_folder.empty())
        options.output_folder = options.input.parent_path() / (options.input.stem().string() + "_terrain_pipeline");
    // Tested after the byte conversion, so a list holding nothing but out-of-range values counts
    // as empty too.
    n.terrain_classes = class_bytes(options.classes);
    if (n.terrain_classes.empty()) {
        error = "At least one terrain class is required.";
        return false;
    }
    if (!parse_edge_fallback_word(line.fallback, n.edge_fallback, error))
        return false;
    // Replaces the provisional true set above, so the DTM extrapolates exactly when normalisation
    // has a fallback. Otherwise the two products could differ at the terrain's edge.
    d.tin_extrapolate = n.edge_fallback != 0;
    return true;
}

int run_terrain_pipeline_cli(const TerrainPipelineCliOptions& options) {
    // An output folder that cannot be created arrives as an exception; it is
    // reported like every other failure.
    try {
        // The conversion works on a copy, so the caller's lengths keep the unit they were given in
        // and a second run with the same options does not scale them twice.
        TerrainPipelineCliOptions converted = options;
        // Stays inside the try block so that an exception while determining the file's units also
        // ends as a printed error and kExitFailed.
        const LengthConversion lengths = cli_las_lengths(options.input, options.length_units);
        dtm_lengths_to_file(converted.dtm, lengths);
        normalization_lengths_to_file(converted.normalization, lengths);
        return run_pipeline_steps(converted);
    } catch (const std::exception& e) {
        // The exception can arrive after DTM progress output, so a line feed sets the error on its
        // own line.
        cli_write_stderr("\n");
        cli_write_error(e.what());
        return kExitFailed;
    }
}

} // namespace tarvik
