/*
 * Turns a command line into a terrain run over a folder of tiles and reports it through console
 * lines, a manifest and an exit code. parse_catalog_pipeline_cli fills the options through a
 * compile-time table, settles the defaults that depend on other options and rejects combinations
 * that do not fit. run_catalog_terrain_pipeline_cli takes such a record and passes it to
 * run_catalog_steps, where one CatalogPipelineRun carries options, inputs, plan and results from
 * step to step. Lengths are converted before the run is prepared, and the merged DTM, manifest and
 * report come only after all tiles and sources are known to be good. The success line is printed
 * last.
 */
#include "cli/catalog_pipeline_tool.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_option_lengths.h"
#include "catalog/catalog_pipeline.h"
#include "cli/cli_length_units.h"
#include "pointcloud/las_header_cache.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/ground_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/run_progress.h"
#include "cli/run_report.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record, its nested parameter records and
// the tool name checked after the walk.
struct CatalogCommandLine {
    // The three nested pointers lead into the same record as options, so a value written through
    // ground, dtm or normalization lands in the caller's object. That object must stay in place
    // for as long as this one is used.
    explicit CatalogCommandLine(CatalogTerrainPipelineOptions& o)
        : options(&o), ground(&o.ground), dtm(&o.dtm), normalization(&o.normalization) {}

    // The members are pointers so that a table entry can name a nested field in two steps, such as
    // &P::dtm followed by &DTMParams::method.
    CatalogTerrainPipelineOptions* options;
    GroundParams* ground;
    DTMParams* dtm;
    HeightNormalizationParams* normalization;
    // Kept outside the options record because it is needed only once, for the comparison after the
    // walk.
    std::string tool;
};

using P = CatalogCommandLine;
using O = CatalogTerrainPipelineOptions;

// "existing" (exact) turns the stored ground classes on and keeps the
// algorithm; once on it stays on, whatever method is named later.
bool read_ground_method(CatalogTerrainPipelineOptions*& options, const std::string& value, std::string_view,
                        std::string& error) {
    if (value == "existing") {
        options->use_existing_ground = true;
        return true;
    }
    // The flag for stored classes is not cleared here. After "--ground-method existing
    // --ground-method csf" both the flag and the csf algorithm are set, and ground_name still
    // answers "existing".
    if (!catalog_pipeline::parse_ground_method_name(value, options->ground.algorithm)) {
        error = "Unknown --ground-method: " + value;
        return false;
    }
    return true;
}

// The table binds this reader straight to DTMParams::method, so it sees only that number and not
// the whole record. An unknown name becomes an error that quotes the value as typed.
bool read_dtm_method(std::int32_t& method, const std::string& value, std::string_view, std::string& error) {
    if (!catalog_pipeline::parse_dtm_method_name(value, method)) {
        error = "Unknown --dtm-method: " + value;
        return false;
    }
    return true;
}

// Joins this tool's own entries with the ground-method entries, which work on the nested record
// behind P::ground. Several entries share one name on purpose: --k 12 writes 12 to six fields,
// from idw_k to tps_k. In such a family only the first entry carries a range and a help text, so
// keep that entry first when adding a field.
constexpr auto kCatalogOptions = cli_join(std::to_array<CliOption<P>>({
    cli_usage_lines<P>(
        "Tarvik unified catalog ground + terrain pipeline v0.1.8.11\n"
        "\n"
        "  TarvikCLI --tool catalog-pipeline --input-dir <folder> --output-dir <folder> [options]\n"
        "\n"
        "All ground filters share the same buffered catalog scheduler, memory gate, profiling, and downstream "
        "terrain engine. v17 keeps only compact XYZ + masks during processing and streams source LAS attributes "
        "again during output writing, minimizing peak RAM. Standard .lax is preferred for buffered LAS/LAZ reads.\n"
        "\n"
        "Core options:\n"),
    cli_value<&P::tool>({.names = {"--tool"}}),
    cli_value<&P::options, &O::input_dir>({.names = {"--input-dir"}}),
    cli_value<&P::options, &O::output_dir>({.names = {"--output-dir"}}),
    cli_value<&P::options, &O::products>(
        {.names = {"--products"},
         .help = "  --products <ground|dtm|normalize|terrain>  normalize=use --dtm-input; terrain=DTM+normalized LAZ\n"}),
    cli_value_read_by<read_ground_method, &P::options>(
        {.names = {"--ground-method"},
         .help = "  --ground-method <name>           ptd|mcc|csf|pmf|smrf|wls|mvhcs|amt|existing (default ptd)\n"}),
    cli_value_read_by<read_dtm_method, &P::dtm, &DTMParams::method>(
        {.names = {"--dtm-method"},
         .help = "  --dtm-method <name>              tin|knn-idw|adaptive-idw|nearest|natural-neighbor|kriging|mls|rbf|"
                 "thin-plate-spline|hybrid-tin-idw|cell-mean|cell-minimum (default tin)\n"}),
    cli_value<&P::options, &O::dtm_input>(
        {.names = {"--dtm-input"}, .help = "  --dtm-input <file.tif>           Precomputed DTM for --products normalize\n"}),
    cli_value<&P::options, &O::buffer>(
        {.names = {"--buffer"},
         .help = "  --buffer <m>                     Analysis buffer around each source tile (default: the ground "
                 "method's reach, 20 more for terrain products, at least 25; a warning names the reach when a given "
                 "buffer is less)\n",
         .range = cli_from_to(0.0, 10000.0)}),
    cli_value<&P::dtm, &DTMParams::resolution>(
        {.names = {"--resolution"}, .help = "  --resolution <m>                 DTM resolution (default 1)\n",
         .range = cli_above(0.0)}),
    cli_value<&P::options, &O::workers>(
        {.names = {"--workers"},
         .help = "  --workers <n> --threads <n>      Catalog/file concurrency and total CPU budget\n",
         .range = cli_at_least(0)}),
    cli_value<&P::options, &O::threads>({.names = {"--threads"}, .range = cli_at_least(0)}),
    cli_value<&P::options, &O::memory_budget_mb>(
        {.names = {"--memory-budget-mb"}, .help = "  --memory-budget-mb <MB>          Bounded worker memory budget\n",
         .range = cli_at_least(0)}),
    cli_value<&P::options, &O::terrain_cache>(
        {.names = {"--terrain-cache"}, .help = "  --terrain-cache <0|1>            Persistent terrain/product cache\n"}),
    cli_value<&P::options, &O::build_index>(
        {.names = {"--build-index"}, .help = "  --build-index <0|1>              Build missing spatial indexes\n"}),
    cli_value<&P::options, &O::index_cell>({.names = {"--index-cell"}, .range = cli_above(0.0)}),
    cli_value<&P::options, &O::keep_dtm_tiles>({.names = {"--keep-dtm-tiles"}}),
    cli_value<&P::options, &O::rebuild_terrain_cache>({.names = {"--rebuild-terrain-cache"}}),
    cli_value<&P::options, &O::cache_dir>({.names = {"--cache-dir"}}),
    cli_value<&P::options, &O::terrain_backend>({.names = {"--terrain-backend"}}),

    cli_usage_lines<P>("Ground parameter shortcuts:\n"
                       "  --all-returns                    Search ground among every return (default: last and "
                       "single returns only)\n"
                       "  PTD: --ptd-res --ptd-angle --ptd-distance --ptd-spacing\n"
                       "  MCC: --mcc-scale --mcc-curvature --mcc-passes\n"
                       "  CSF: --csf-resolution --csf-threshold --csf-rigidness --csf-iterations --csf-time-step "
                       "--csf-slope-smooth\n"
                       "  PMF: --pmf-cell --pmf-window --pmf-slope --pmf-initial-distance --pmf-max-distance\n"
                       "  SMRF: --smrf-cell --smrf-slope --smrf-window --smrf-scalar --smrf-threshold\n"
                       "  AMT: --preset fast|balanced|high\n"),

    // One option sets the same value in every method of its family.
    cli_value<&P::dtm, &DTMParams::idw_k>(
        {.names = {"--k"},
         .help = "DTM parameter shortcuts:\n"
                 "  --k <n> --power <p> --rmax <m>   IDW/nearest-family controls\n",
         .range = cli_at_least(1)}),
    cli_value<&P::dtm, &DTMParams::natural_neighbor_k>({.names = {"--k"}}),
    cli_value<&P::dtm, &DTMParams::kriging_k>({.names = {"--k"}}),
    cli_value<&P::dtm, &DTMParams::mls_k>({.names = {"--k"}}),
    cli_value<&P::dtm, &DTMParams::rbf_k>({.names = {"--k"}}),
    cli_value<&P::dtm, &DTMParams::tps_k>({.names = {"--k"}}),
    cli_value<&P::dtm, &DTMParams::idw_power>({.names = {"--power"}, .range = cli_above(0.0)}),
    cli_value<&P::dtm, &DTMParams::idw_rmax>({.names = {"--rmax"}, .range = cli_at_least(0.0)}),
    cli_value<&P::dtm, &DTMParams::search_radius>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::natural_neighbor_rmax>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::kriging_rmax>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::mls_rmax>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::rbf_rmax>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::tps_rmax>({.names = {"--rmax"}}),
    cli_value<&P::dtm, &DTMParams::tin_max_edge>(
        {.names = {"--max-triangle-edge"},
         .help = "  --max-triangle-edge <m>          TIN edge threshold, 0=unlimited\n",
         .range = cli_at_least(0.0)}),
    cli_value<&P::normalization, &HeightNormalizationParams::tin_max_edge>({.names = {"--max-triangle-edge"}}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_k>(
        {.names = {"--fallback-k"}, .help = "  --fallback-k --fallback-p --fallback-radius\n",
         .range = cli_at_least(1)}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_k>({.names = {"--fallback-k"}}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_power>({.names = {"--fallback-p"},
                                                                              .range = cli_above(0.0)}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_power>({.names = {"--fallback-p"}}),
    cli_value<&P::normalization, &HeightNormalizationParams::fallback_radius>({.names = {"--fallback-radius"},
                                                                               .range = cli_at_least(0.0)}),
    cli_value<&P::dtm, &DTMParams::tin_extrapolate_rmax>({.names = {"--fallback-radius"}}),
    cli_value<&P::options, &O::report>(
        {.names = {"--report"},
         .help = "  --report <none|html|pdf>        Generate a processing report "
                 "(tarvikflow_and_catalog_processing_report.html, and .pdf when requested) in --output-dir after a "
                 "successful run (default none)\n"}),
    cli_length_units_option<&P::options, &O::length_units>(
        "  --length-units metres|file       Unit of every length given (default metres: converted to the sources' "
        "units from their CRS)\n"),
}), cli_ground_method_options<&P::ground>());

// The text's size must be a constant expression, so the table is measured first and then written
// out, both at compile time. A new entry with a help string appears in the usage without a change
// here.
constexpr auto kCatalogUsageText = cli_usage_text<cli_usage_size(kCatalogOptions)>(kCatalogOptions);

} // namespace

const char* const kCatalogPipelineUsage = kCatalogUsageText.data();

// Works in three stages: preset defaults, walk the arguments, then settle and check what depends
// on several options. On false, error holds the reason and options may already be partly changed,
// so the record should not be run.
bool parse_catalog_pipeline_cli(int argc, CliArgv argv, CatalogTerrainPipelineOptions& options, std::string& error) {
    // This must come before the walk, or the presets would overwrite what the user typed.
    options.apply_command_line_defaults();
    // Not given, the buffer is the one the ground method needs (below).
    options.buffer = std::numeric_limits<double>::quiet_NaN();
    CatalogCommandLine line(options);
    if (!cli_read_options(kCatalogOptions, argc, argv, line, error))
        return false;
    // The method's reach is known only when all ground options have been read, so the default has
    // to wait until here. NaN marks "not given" because 0 is a legal buffer: --buffer 0 is finite
    // and is kept.
    if (!std::isfinite(options.buffer))
        options.buffer = catalog_ground_buffer(options);
    // A command line without --tool leaves the string empty and is refused here as well.
    if (line.tool != "catalog-pipeline") {
        error = "Use --tool catalog-pipeline.";
        return false;
    }
    if (options.input_dir.empty()) {
        error = "--input-dir is required.";
        return false;
    }
    // With --input-dir tiles and nothing else, the output goes to tiles/TarvikCatalogPipeline and
    // the cache to tiles/TarvikCatalogPipeline/.tarvik_terrain_cache.
    if (options.output_dir.empty())
        options.output_dir = options.input_dir / "TarvikCatalogPipeline";
    // The cache default is built from output_dir, so it can be set only after that folder is
    // settled.
    if (options.cache_dir.empty())
        options.cache_dir = options.output_dir / ".tarvik_terrain_cache";
    // Names are compared exactly, upper and lower case included. Later steps compare products with
    // these same words and do not check for others, so a new product also needs a look at
    // tile_output_path and the merge condition.
    const std::string& p = options.products;
    if (p != "ground" && p != "dtm" && p != "normalize" && p != "terrain") {
        error = "--products must be ground, dtm, normalize, or terrain.";
        return false;
    }
    // Only the presence of a path is checked; whether the file can be read shows during the run.
    if (p == "normalize" && options.dtm_input.empty()) {
        error = "--dtm-input is required for --products normalize.";
        return false;
    }
    // Because the flag stays on once set, this also refuses a ground run that names "existing"
    // first and another method after it.
    if (p == "ground" && options.use_existing_ground) {
        error = "--ground-method existing is only valid for DTM/terrain products.";
        return false;
    }
    const std::string& backend = options.terrain_backend;
    // "gpu" passes this test as a known name so that the next one can answer it with its own
    // message. Anything other than the three names stops here.
    if (backend != "auto" && backend != "cpu" && backend != "gpu") {
        error = "--terrain-backend must be auto, cpu, or gpu.";
        return false;
    }
    if (backend == "gpu") {
        error = "GPU backend is not compiled in this portable build; use auto or cpu.";
        return false;
    }
    if (options.report != "none" && options.report != "html" && options.report != "pdf") {
        error = "--report must be none, html, or pdf.";
        return false;
    }
    return true;
}

namespace {

// The stream's default formatting (six significant digits), never the
// process locale.
std::string stream_text(double value) {
    // The classic locale keeps the decimal point a dot and leaves out thousands separators. A
    // comma from another locale would split one manifest field into two. Six digits mean that
    // 1234567 is written as 1.23457e+06.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Divides by 1024 x 1024, so 1572864 bytes become 1.5.
std::string megabytes_text(std::uint64_t bytes) { return stream_text(static_cast<double>(bytes) / 1048576.0); }

// The flag outranks the algorithm, which keeps its value but is not the name reported. The
// manifest and the final line both take the name from here, so they agree.
std::string ground_name(const CatalogTerrainPipelineOptions& o) {
    return o.use_existing_ground ? "existing" : catalog_pipeline::ground_method_name(o.ground.algorithm);
}

// The output named in a tile's manifest row. For "dtm" all rows name the same merged file;
// "normalize" and "terrain" both fall through to the tile's normalized cloud, so a terrain row
// does not name the merged DTM.
fs::path tile_output_path(const CatalogPipelineRun& run, std::size_t tile) {
    const CatalogTerrainPipelineOptions& o = run.options;
    if (o.products == "ground")
        return catalog_classified_output_path(o, run.inputs[tile]);
    if (o.products == "dtm")
        return catalog_merged_dtm_path(o);
    return catalog_normalized_output_path(o, run.inputs[tile]);
}

// Written in one piece only after every tile succeeded, so a failed run leaves
// the previous manifest as it was.
bool write_catalog_manifest(const CatalogPipelineRun& run, std::string& error) {
    const CatalogTerrainPipelineOptions& o = run.options;
    // The 22 column names must stay in step with the fields joined in the loop below. A column
    // added in one place has to be added at the same position in the other, or later values slide
    // under the wrong heading.
    std::string text =
        "file,products,ground_method,dtm_method,core_points,buffer_points,ground_points,retained_record_MB,"
        "work_xyz_peak_MB,terrain_MB,core_read_ms,neighbor_read_ms,ground_ms,terrain_build_ms,dtm_ms,"
        "normalize_write_ms,cache_ms,terrain_cache_hit,product_cache_hit,terrain_signature,product_signature,"
        "output\n";
    const std::string ground = ground_name(o);
    const std::string dtm = catalog_pipeline::dtm_method_name(o.dtm.method);
    // results and inputs run in parallel: results[i] describes inputs[i], and tile_output_path
    // uses the same index.
    for (std::size_t i = 0; i < run.results.size(); ++i) {
        const CatalogPipelineTileResult& r = run.results[i];
        text += run.inputs[i].filename().string() + "," + o.products + "," + ground + "," + dtm + "," +
                std::to_string(r.core_points) + "," + std::to_string(r.buffer_points) + "," +
                std::to_string(r.ground_points) + "," + megabytes_text(r.retained_record_bytes) + "," +
                megabytes_text(r.work_xyz_peak_bytes) + "," + megabytes_text(r.terrain_bytes) + "," +
                stream_text(r.core_read_ms) + "," + stream_text(r.neighbor_read_ms) + "," +
                stream_text(r.ground_ms) + "," + stream_text(r.terrain_build_ms) + "," + stream_text(r.dtm_ms) +
                "," + stream_text(r.normalize_write_ms) + "," + stream_text(r.cache_ms) + "," +
                (r.terrain_cache_hit ? "1" : "0") + "," + (r.product_cache_hit ? "1" : "0") + "," +
                std::to_string(r.terrain_signature) + "," + std::to_string(r.product_signature) + "," +
                tile_output_path(run, i).string() + "\n";
    }
    return write_file_atomically(o.output_dir / kCatalogManifestName, text, &error);
}

// Runs the steps in order and returns at the first failure with a non-zero code; 0 comes only
// after the success line. options keeps the lengths as the user gave them, while run.options is a
// copy whose lengths are converted. Code that works on tiles needs the copy, and text that repeats
// the user's input needs the original.
int run_catalog_steps(const CatalogTerrainPipelineOptions& options) {
    using Clock = std::chrono::steady_clock;
    cli_write_stderr("Tarvik persistent incremental catalog pipeline v0.1.8.11\n");
    // Taken before the headers are read, so the reported total includes preparation. The steady
    // clock is not affected when the system time is changed.
    const Clock::time_point start = Clock::now();

    CatalogPipelineRun run;
    run.options = options;
    run.message = [](const std::string& line) { cli_write_stderr(line); };
    std::string error;
    // The lengths in the sources' units, from the CRS of the first source
    // whose header reads (the run itself leaves out and names the others).
    for (const fs::path& input : list_catalog_inputs(run.options)) {
        LasHeaderInfo header;
        std::string header_error;
        // A source whose header does not read is passed over here without an error. If none reads,
        // the lengths stay as they were given.
        if (!read_las_header_cached(input, header, header_error))
            continue;
        // The conversion changes run.options in place, so it must happen only once; a second pass
        // would scale lengths that are already converted. The first readable source thus sets the
        // units for the whole run.
        catalog_lengths_to_file(run.options, cli_las_lengths(input, options.length_units));
        break;
    }
    // run.inputs and run.plan are used only from here on, after preparation has succeeded. The
    // length conversion has to come earlier so that preparation works with converted values.
    if (!prepare_catalog_pipeline(run, error)) {
        cli_write_stderr("ERROR: " + error + "\n");
        return kExitFailed;
    }
    // This name stands for the converted copy inside run, not for the parameter options.
    const CatalogTerrainPipelineOptions& o = run.options;
    cli_write_stderr("v17.2 chunked-TIN scheduler | requested_workers=" + std::to_string(run.plan.requested_workers) +
                     " | active_workers=" + std::to_string(run.plan.active_workers) +
                     " | memory_budget_mb=" + stream_text(o.memory_budget_mb) + "\n");
    CliRunProgress progress("catalog-pipeline", run.inputs.size(), "tiles");
    // The callback is told of unfinished tiles too; only finished ones move the count, so a tile
    // is not counted twice.
    run.tile_event = [&progress](std::uint64_t, bool finished) {
        if (finished)
            progress.item_done();
    };
    // Gives no status back: a tile's failure is kept in its result and looked up below.
    run_catalog_pipeline_tiles(run);
    // The callback holds a reference to progress, which is declared after run and so destroyed
    // before it. Clearing the callback leaves no stale reference in run.
    run.tile_event = nullptr;
    progress.finish();

    // An index at or past the end of results means that no tile failed: with 4 tiles, 0 to 3 name
    // a failure and 4 does not. Only the first failed tile is printed.
    const std::size_t failed = first_failed_catalog_tile(run);
    if (failed < run.results.size()) {
        cli_write_stderr("ERROR: " + run.inputs[failed].filename().string() + ": " + run.results[failed].error + "\n");
        return kExitFailed;
    }
    // The other tiles were made; the merged products and the manifest would
    // lack the sources that could not be read, so they are not written.
    if (!run.unreadable.empty()) {
        for (const auto& [path, message] : run.unreadable)
            cli_write_stderr("ERROR: " + path.filename().string() + ": " + message + "\n");
        // run.inputs does not include the unreadable sources, so the total is the sum of both: 2
        // unreadable beside 10 inputs reads "2 of 12".
        cli_write_stderr("ERROR: " + std::to_string(run.unreadable.size()) + " of " +
                         std::to_string(run.unreadable.size() + run.inputs.size()) +
                         " source(s) could not be read; the other tiles were made, the merged products and the "
                         "manifest were not\n");
        return 1;
    }
    // The other two products skip the merge: "ground" stops at classified tiles and "normalize"
    // works from a DTM given by the user.
    if (o.products == "dtm" || o.products == "terrain") {
        MosaicGrid mosaic;
        // The write is tried only if the merge succeeded, so mosaic is filled when it is used.
        // Both steps share error, which therefore holds the message of the one that failed.
        if (!merge_catalog_pipeline_dtm(run, mosaic, error) ||
            !write_merged_mosaic_geotiff(catalog_merged_dtm_path(o), mosaic, run.transform, error,
                                         cli_source_crs(run.inputs))) {
            cli_write_stderr("ERROR: " + error + "\n");
            return kExitFailed;
        }
    }
    // The manifest and a requested report are outputs of the run like the
    // tiles: one that was not written fails the run, before the result line.
    if (!write_catalog_manifest(run, error)) {
        cli_write_output_error(o.output_dir / kCatalogManifestName, error);
        return kExitFailed;
    }
    // With "none" the writer is not called at all. The writer hands back no reason, so the message
    // names the expected path, for the PDF or the HTML file as requested.
    if (o.report != "none" &&
        !write_cli_processing_report(o.output_dir, true, cli_folder_label(o.input_dir), o.report == "pdf")) {
        cli_write_stderr("ERROR: the requested report " + cli_report_path(o.output_dir, o.report == "pdf").string() +
                         " was not written\n");
        return kExitFailed;
    }

    // These are sums over tiles, not elapsed time. Four tiles that each spend 10 seconds on ground
    // at the same moment add up to ground=40000, while the total below grows by about 10 seconds.
    double core_read = 0.0, neighbor_read = 0.0, ground = 0.0, terrain = 0.0, dtm = 0.0, write = 0.0, cache = 0.0;
    for (const CatalogPipelineTileResult& r : run.results) {
        core_read += r.core_read_ms;
        neighbor_read += r.neighbor_read_ms;
        ground += r.ground_ms;
        terrain += r.terrain_build_ms;
        dtm += r.dtm_ms;
        write += r.normalize_write_ms;
        cache += r.cache_ms;
    }
    cli_write_stderr("STAGE_PROFILE_MS | core_read=" + stream_text(core_read) + " | neighbor_read=" +
                     stream_text(neighbor_read) + " | ground=" + stream_text(ground) + " | terrain_build=" +
                     stream_text(terrain) + " | dtm=" + stream_text(dtm) + " | write=" + stream_text(write) +
                     " | cache=" + stream_text(cache) + "\n");
    // Read after the merge, the manifest and the report, so their time is part of the total
    // although the stage sums cover only the tiles.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The buffer comes from options and not from the converted copy, so it matches what the user
    // typed: --buffer 30 prints "30 m" even when the sources are in feet. With --length-units file
    // the number is labelled as file units instead. workers is the number the plan made active,
    // which the earlier line shows beside the number requested.
    cli_write_stderr("CATALOG_PIPELINE_OK | products=" + o.products + " | ground=" + ground_name(o) +
                     " | dtm=" + catalog_pipeline::dtm_method_name(o.dtm.method) +
                     " | files=" + std::to_string(run.inputs.size()) +
                     " | workers=" + std::to_string(run.plan.active_workers) +
                     " | threads=" + std::to_string(run.plan.threads) + " | buffer=" + stream_text(options.buffer) +
                     (options.length_units == LengthUnits::File ? " file units" : " m") + " | total=" + stream_text(seconds) + " s\n");
    return 0;
}

} // namespace

// Expects a record that parse_catalog_pipeline_cli has accepted, since the product name and the
// required folders are not checked again here.
int run_catalog_terrain_pipeline_cli(const CatalogTerrainPipelineOptions& options) {
    try {
        return run_catalog_steps(options);
    } catch (const std::exception& e) {
        // A file-system failure outside the engine's own checks (a folder
        // that cannot be listed or created) ends the run, not the program.
        cli_write_stderr(std::string("ERROR: ") + e.what() + "\n");
        return kExitFailed;
    }
}

} // namespace tarvik
