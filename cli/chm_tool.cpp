/*
 * Runs the canopy height raster command from its argument list to its exit code. The option table
 * fills one options struct, and the run turns the lengths in it into the inputs' units, joins the
 * header boxes of the inputs into one extent and copies both into the context that each chosen
 * algorithm is begun with. One pass over the points then feeds all algorithms together, after
 * which each is finished, written as a GeoTIFF and entered in the manifest. The order matters: the
 * checks on inputs, extent and memory come before the first begin, and no raster is written unless
 * the whole stream was read.
 */
#include "cli/chm_tool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>


#include "canopy/chm_registry.h"
#include "cli/area_products.h"
#include "cli/chm_plugins.h"
#include "cli/chm_point_stream.h"
#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/run_progress.h"
#include "cli/las_folder.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_box.h"
#include "pointcloud/las_output_rules.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot bend the timings.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Filled by the option walk, with these values standing for options not given. The length fields
// hold the user's units until run_chm_cli converts them in place, so code that reads them earlier
// sees unconverted numbers.
struct ChmRunOptions {
    fs::path input_dir;
    fs::path output_dir;
    fs::path input;
    fs::path output;
    std::string method = "p2r";
    double resolution = 0.5;
    double subcircle = 0.0;
    // Stays text until the context is filled, which is why its values are converted there and not
    // with the other lengths.
    std::string thresholds = "0,2,5,10,15";
    double tin_max_edge = 0.0;
    double pitfree_base_max_edge = 0.0;
    double pitfree_upper_max_edge = 1.5;
    int idw_k = 10;
    double idw_power = 2.0;
    double idw_radius = 50.0;
    double spike_freeze_distance = 1.5;
    double spike_height_buffer = 0.5;
    std::string plugin_dir;
    LengthUnits length_units = LengthUnits::Metres;
};

using C = ChmRunOptions;

// One table serves both the parser and the usage text, and the help strings appear in the order of
// the entries. An entry without help, such as --output, is covered by the line of its partner. The
// ranges apply to the numbers as typed, before any unit conversion.
constexpr CliOption<C> kChmOptions[] = {
    cli_usage_lines<C>("Tarvik CHM v0.1.8.11\n"),
    cli_value<&C::input>({.names = {"--input"},
                          .help = "  Single file: TarvikCLI --tool chm --input <normalized.laz> --output <chm.tif>\n"}),
    cli_value<&C::output>({.names = {"--output"}}),
    cli_value<&C::input_dir>(
        {.names = {"--input-dir"},
         .help = "  Catalog:     TarvikCLI --tool chm --input-dir <normalized catalog> --output-dir <folder>\n"}),
    cli_value<&C::output_dir>({.names = {"--output-dir"}}),
    cli_value<&C::method>(
        {.names = {"--method"},
         .help = "  --method <p2r|p2r-subcircle|p2r-tin-fill|p2r-knnidw-fill|p2r-knn-idw-fill|pitfree|spikefree|tin|"
                 "idw|natural-neighbor|hybrid|streaming-p2r|gpu-p2r|all>\n"}),
    cli_value<&C::resolution>(
        {.names = {"--resolution"},
         .help = "  --resolution <m>                 Output pixel size, default 0.5\n",
         .range = cli_above(0.0)}),
    cli_value<&C::subcircle>(
        {.names = {"--subcircle"},
         .help = "  --subcircle <m>                  Eight-point subcircle radius, default 0.0\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::thresholds>(
        {.names = {"--thresholds"}, .help = "  --thresholds <0,2,5,10,15>       Pit-free layer thresholds\n"}),
    cli_value<&C::tin_max_edge>(
        {.names = {"--tin-max-edge", "--max-triangle-edge"},
         .help = "  --tin-max-edge <m>               TIN maximum triangle edge, 0 disables trimming\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::pitfree_base_max_edge>(
        {.names = {"--pitfree-base-max-edge"},
         .help = "  --pitfree-base-max-edge <m>      Pit-free base-layer max edge, default 0\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::pitfree_upper_max_edge>(
        {.names = {"--pitfree-upper-max-edge"},
         .help = "  --pitfree-upper-max-edge <m>     Pit-free upper-layer max edge, default 1.5\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::idw_k>(
        {.names = {"--idw-k"},
         .help = "  --idw-k <n>                      kNN-IDW neighbors, default 10\n",
         .range = cli_at_least(1)}),
    cli_value<&C::idw_power>(
        {.names = {"--idw-power"},
         .help = "  --idw-power <p>                  IDW power, default 2\n",
         .range = cli_above(0.0)}),
    cli_value<&C::idw_radius>(
        {.names = {"--idw-radius"},
         .help = "  --idw-radius <m>                 Maximum IDW search radius, default 50\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::spike_freeze_distance>(
        {.names = {"--spike-freeze-distance"},
         .help = "  --spike-freeze-distance <m>       Spike-free freeze distance, default 1.5\n",
         .range = cli_above(0.0)}),
    cli_value<&C::spike_height_buffer>(
        {.names = {"--spike-height-buffer"},
         .help = "  --spike-height-buffer <m>         Spike-free height buffer, default 0.5\n",
         .range = cli_at_least(0.0)}),
    cli_value<&C::plugin_dir>(
        {.names = {"--plugin-dir"}, .help = "  --plugin-dir <dir>               Optional external CHM plugins\n"}),
    cli_length_units_option<&C::length_units>(),
};

// The text is built at compile time, with its size worked out from the same table. It has static
// storage, so the plain pointer kChmUsage made from it stays valid for the whole program.
constexpr auto kChmUsageText = cli_usage_text<cli_usage_size(kChmOptions)>(kChmOptions);

// An option without its value is skipped rather than refused.
constexpr CliWalkRules kChmWalkRules{.missing_value_fails = false};

// Keeps help apart from a refusal, because both end the run early but help exits with 0 and a
// refusal with kExitUsage.
enum class ChmParse { Run, Help, Refused };

// Help prints the usage; a refused command line prints the reason.
ChmParse parse_chm_arguments(int argc, CliArgv argv, ChmRunOptions& o) {
    std::string error;
    switch (cli_walk_options(kChmOptions, kChmWalkRules, argc, argv, o, error)) {
    case CliWalkEnd::Complete:
        return ChmParse::Run;
    case CliWalkEnd::Help:
        print_chm_usage();
        return ChmParse::Help;
    case CliWalkEnd::Failed:
        break;
    }
    // Only the Failed case gets here, since the other two return inside the switch; error then
    // holds the walker's reason.
    cli_write_error(error);
    return ChmParse::Refused;
}

// Hands the code back so that a caller can report and leave in one return statement.
int fail(const std::string& message, int code) {
    cli_write_error(message);
    return code;
}

// The manifest is small; each version is written whole through a temporary
// file, so a reader never sees a half-written row. It is first written with
// the first raster, so a run that wrote none (an output refused, a raster
// that failed) leaves no manifest behind.
class ChmManifest {
public:
    // Puts the column line in memory only; the file first appears when add_row saves.
    explicit ChmManifest(fs::path path) : path_(std::move(path)) {
        text_ = "method,backend,note,rows,cols,resolution,source_points,external_plugins\n";
    }
    // Adds the row to the text kept in memory and writes the whole text again, so after each
    // raster the file lists every raster finished so far. The quotes keep a comma in the
    // description from starting a new column.
    void add_row(const chm::ChmResult& r, std::uint64_t source_points, std::uint64_t plugins) {
        text_ += r.algorithm_id + "," + r.backend + ",\"" + r.description + "\"," + std::to_string(r.rows) + "," +
                 std::to_string(r.cols) + "," + cli_number_text(r.resolution) + "," +
                 std::to_string(source_points) + "," + std::to_string(plugins) + "\n";
        save();
    }

private:
    // A failed write is only a warning: the rasters are the result of the run, and the exit code
    // does not change. The text stays in memory, so the next row tries again with the earlier rows
    // included.
    void save() {
        std::string error;
        if (!write_file_atomically(path_, text_, &error))
            cli_write_stderr("WARNING: could not write " + path_.string() + ": " + error + "\n");
    }
    fs::path path_;
    std::string text_;
};

} // namespace

const char* const kChmUsage = kChmUsageText.data();

void print_chm_usage() { cli_write_usage(kChmUsage, true); }

// Cuts the text at its commas, converts each piece and returns the values in ascending order with
// duplicates kept. For example "10,2,5" gives the pieces 10, 2 and 5 and returns 2, 5, 10. The
// values are still in the user's units.
std::vector<double> parse_chm_thresholds(const std::string& text) {
    std::vector<double> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The last piece has no comma after it, so it takes the rest of the text.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try {
            values.push_back(text_to_double(item));
        } catch (const std::exception&) {
            // An item that holds no number is left out on purpose.
        }
        if (comma == std::string::npos)
            break;
        // After a trailing comma start equals the text's length, which substr accepts and answers
        // with an empty piece instead of throwing.
        start = comma + 1;
    }
    // Reached when no piece could be converted; the caller therefore always gets at least one
    // threshold.
    if (values.empty())
        values = {0.0, 2.0, 5.0, 10.0, 15.0};
    std::sort(values.begin(), values.end());
    return values;
}

bool write_chm_geotiff(const fs::path& path, const chm::ChmResult& result, const std::string& crs,
                       std::string& error) {
    return write_products_geotiff(path, result.cols, result.rows, result.origin_x, result.origin_y,
                                  result.resolution, result.cells, crs, error);
}

// Each early return carries its own exit code: kExitUsage for a request that cannot be run as
// given, kExitToolFailed for an input that fails, and kExitOutputNotWritten for a folder or raster
// that cannot be written.
int run_chm_cli(int argc, CliArgv argv) {
    const Clock::time_point run_start = Clock::now();
    ChmRunOptions o;
    switch (parse_chm_arguments(argc, argv, o)) {
    case ChmParse::Run: break;
    case ChmParse::Help: return 0;
    case ChmParse::Refused: return kExitUsage;
    }

    if (const std::string refusal = chm_plugin_folder_refusal("--plugin-dir", o.plugin_dir); !refusal.empty())
        return fail(refusal, kExitUsage);
    // Either single-file option selects single-file mode, and the two folder options are then
    // ignored even when given.
    const bool single = !o.input.empty() || !o.output.empty();
    fs::path output_folder;
    if (single) {
        if (o.input.empty() || o.output.empty())
            return fail("single-file CHM requires both --input and --output", kExitUsage);
        // The overload with an error code makes a path that cannot be examined count as no regular
        // file instead of throwing.
        std::error_code ec;
        if (las_extension_kind(o.input) == 0 || !fs::is_regular_file(o.input, ec))
            return fail("--input must be an existing LAS/LAZ file", kExitUsage);
        // Several methods would all write to the one --output path.
        if (o.method == "all")
            return fail("--method all requires --input-dir/--output-dir catalog mode", kExitUsage);
        // Writing over the input would destroy the points still to be read.
        if (cli_paths_name_same_file(o.input, o.output))
            return fail("Output must differ from input.", kExitUsage);
        // A bare name such as chm.tif has an empty parent path, so the current folder stands in
        // for it. The manifest goes into this folder as well.
        output_folder = o.output.parent_path();
        if (output_folder.empty())
            output_folder = ".";
    } else {
        if (o.input_dir.empty() || o.output_dir.empty())
            return fail("use --input/--output for one file or --input-dir/--output-dir for a catalog", kExitUsage);
        output_folder = o.output_dir;
    }
    const std::vector<fs::path> inputs = single ? std::vector<fs::path>{o.input} : list_las_folder(o.input_dir);
    if (inputs.empty())
        return fail("no LAS/LAZ inputs", kExitUsage);
    // Every length (and the pit-free layer heights) in the inputs' units.
    const LengthConversion lengths = cli_las_lengths(inputs.front(), o.length_units);
    // Converted in place, so this must run exactly once and before the extent and the context use
    // the values. Horizontal lengths take the x conversion and heights the z conversion; idw_k and
    // idw_power are not lengths and stay as they are.
    for (double* length : {&o.resolution, &o.subcircle, &o.tin_max_edge, &o.pitfree_base_max_edge,
                           &o.pitfree_upper_max_edge, &o.idw_radius, &o.spike_freeze_distance})
        *length = lengths.x(*length);
    o.spike_height_buffer = lengths.z(o.spike_height_buffer);

    // Header scan. An input that cannot be read would leave a hole in the
    // rasters while the run reports success, so it stops the run here.
    double min_x = std::numeric_limits<double>::infinity();
    // The infinities give way to the first finite bound, and the list is known not to be empty
    // here.
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    std::uint64_t source_points = 0;
    for (const fs::path& input : inputs) {
        las::LasHeader header;
        std::string error;
        if (!read_checked_las_header(input, header, error)) {
            cli_write_stderr("WARNING: could not read " + input.string() + (error.empty() ? "" : ": " + error) +
                             "\n");
            return fail("read failure in " + input.string(), kExitToolFailed);
        }
        // The running value is the first argument on purpose of order: a NaN bound compares false
        // and leaves it unchanged. Two tiles spanning 0 to 100 and 100 to 200 in x join to 0 to
        // 200.
        min_x = std::min(min_x, header.min_x);
        min_y = std::min(min_y, header.min_y);
        max_x = std::max(max_x, header.max_x);
        max_y = std::max(max_y, header.max_y);
        source_points += header.point_count();
    }
    // The rasters are laid over the headers' boxes. One damaged bound (a
    // flipped byte) asks for millions of rows that no point fills: when the
    // rasters would hold far more cells than there are points, the boxes are
    // held against the points themselves before anything is allocated.
    {
        // The second look reads the points of every input, so it is made only when the joined box
        // looks out of proportion. If each header agrees with its points, the inputs are simply
        // sparse or far apart and the run goes on.
        if (las_box_is_implausible(max_x - min_x, max_y - min_y, o.resolution, source_points)) {
            for (const fs::path& input : inputs) {
                las::LasHeader header;
                LasPointBounds points;
                std::string error;
                if (!read_checked_las_header(input, header, error) || !scan_las_point_bounds(input, points, error)) {
                    cli_write_stderr("WARNING: could not read " + input.string() +
                                     (error.empty() ? "" : ": " + error) + "\n");
                    return fail("read failure in " + input.string(), kExitToolFailed);
                }
                const std::string mismatch = las_header_box_mismatch(input, header, points, o.resolution);
                if (!mismatch.empty())
                    return fail(mismatch, kExitToolFailed);
            }
        }
    }
    // Made once every input has opened, so a refused input leaves no folder.
    {
        // A folder that cannot be made is an output not written.
        std::error_code ec;
        // A folder that already exists is not an error here.
        fs::create_directories(output_folder, ec);
        if (ec) {
            cli_write_output_error(output_folder, ec.message());
            return kExitOutputNotWritten;
        }
    }

    chm::Registry registry = chm::make_builtin_registry();
    std::vector<std::string> plugin_messages;
    // Must come before the method names are gathered and looked up, so that both steps see the
    // registry as the plugin load left it.
    const std::uint64_t external_plugins = load_chm_plugins(&registry, o.plugin_dir, plugin_messages);
    for (const std::string& message : plugin_messages)
        cli_write_stderr("CHM_PLUGIN: " + message + "\n");

    std::vector<std::string> methods;
    if (o.method == "all") {
        for (const chm::RegistryEntry& entry : registry.entries())
            methods.push_back(entry.id);
    } else {
        // The name is not checked yet; the lookup below refuses it if the registry has no such
        // method.
        methods.push_back(o.method);
    }

    chm::Context context;
    // The points arrive in world coordinates (double precision, no slack).
    context.min_x = lattice_floor(min_x, o.resolution, 0.0, 0.0);
    // The extent is widened to lattice lines, so the raster edges depend on the resolution and not
    // on where the outermost points happen to lie.
    context.min_y = lattice_floor(min_y, o.resolution, 0.0, 0.0);
    context.max_x = lattice_ceil(max_x, o.resolution, 0.0, 0.0);
    context.max_y = lattice_ceil(max_y, o.resolution, 0.0, 0.0);
    context.resolution = o.resolution;
    context.subcircle_radius = o.subcircle;
    context.pitfree_thresholds = parse_chm_thresholds(o.thresholds);
    // These are heights, so they take the z conversion, like the spike height buffer.
    for (double& threshold : context.pitfree_thresholds)
        threshold = lengths.z(threshold);
    context.tin_max_edge = o.tin_max_edge;
    context.pitfree_base_max_edge = o.pitfree_base_max_edge;
    context.pitfree_upper_max_edge = o.pitfree_upper_max_edge;
    context.idw_k = o.idw_k;
    context.idw_power = o.idw_power;
    context.idw_radius = o.idw_radius;
    context.spike_freeze_distance = o.spike_freeze_distance;
    context.spike_height_buffer = o.spike_height_buffer;

    std::vector<std::unique_ptr<chm::Algorithm>> algorithms;
    for (const std::string& name : methods) {
        const chm::RegistryEntry* entry = registry.find(name);
        // An unknown name, an entry without a factory and a factory that returns nothing all leave
        // a null pointer and end in the same refusal.
        std::unique_ptr<chm::Algorithm> algorithm = entry != nullptr && entry->factory ? entry->factory() : nullptr;
        if (!algorithm)
            return fail("unknown CHM method " + name, kExitUsage);
        algorithms.push_back(std::move(algorithm));
    }
    // Every algorithm holds at least one raster of the extent until it is
    // finished: refuse an extent the machine cannot hold before any is begun.
    const double cols = std::ceil((context.max_x - context.min_x) / context.resolution);
    const double rows = std::ceil((context.max_y - context.min_y) / context.resolution);
    const double int_limit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // Written as a negated comparison so that a NaN count is refused too.
    if (!(cols < int_limit) || !(rows < int_limit))
        return fail("CHM raster extent is too large for resolution " + cli_number_text(o.resolution), kExitUsage);
    {
        std::string error;
        // An extent of zero width or height still counts as one cell across. With 3,000 columns,
        // 2,000 rows and 4 methods the estimate is 6,000,000 cells times 4 bytes times 4, or
        // 96,000,000 bytes.
        const double cells = std::max(1.0, cols) * std::max(1.0, rows);
        const double bytes = cells * sizeof(float) * static_cast<double>(methods.size());
        // The limit lies just below 2 to the power 64, and it is tested first because converting a
        // larger double to a 64-bit integer is undefined. In that case error stays empty, hence
        // the fallback message.
        if (bytes >= 1.8e19 || !check_allocation(static_cast<std::uint64_t>(bytes), "CHM rasters", &error))
            return fail(error.empty() ? "CHM raster extent is too large" : error, kExitUsage);
    }

    // The stream only adds points, so every algorithm has to be begun before it starts.
    for (const auto& algorithm : algorithms)
        algorithm->begin(context);

    const Clock::time_point stream_start = Clock::now();
    // Borrowed pointers; the algorithms vector keeps ownership and must not change while the
    // stream runs.
    std::vector<chm::Algorithm*> consumers;
    for (const auto& algorithm : algorithms)
        consumers.push_back(algorithm.get());
    CliRunProgress progress("chm", inputs.size(), "files");
    ChmStreamOptions stream_options;
    // Holds progress by reference, which is sound because progress outlives the stream call and
    // the callback runs on this same thread.
    stream_options.input_done = [&progress](std::size_t done) { progress.set_done(done); };
    const ChmStreamResult streamed = stream_chm_points(inputs, consumers, stream_options);
    progress.finish();
    // Printed before the completeness test, so that a failed run still shows where each input
    // stopped.
    for (const std::string& warning : streamed.warnings)
        cli_write_stderr("WARNING: " + warning + "\n");
    // Leaves before any finish call, so a partly read input produces no raster and no manifest.
    if (!streamed.complete)
        return fail("read failure in " + streamed.failed_path, kExitToolFailed);
    cli_write_stderr("CHM_TIMING read_consume_seconds=" + cli_number_text(seconds_since(stream_start)) + "\n");

    const std::string crs = cli_source_crs(inputs);
    ChmManifest manifest(output_folder / "chm_manifest.csv");
    // Finishes and writes one algorithm at a time, and each result is released before the next is
    // computed. A failed write ends the run, but rasters already written stay, along with their
    // manifest rows.
    for (const auto& algorithm : algorithms) {
        const Clock::time_point compute_start = Clock::now();
        const chm::ChmResult result = algorithm->finish();
        const double compute_seconds = seconds_since(compute_start);
        // Single-file mode has exactly one algorithm, since all was refused above, so --output is
        // written once. A catalog result whose id is p2r goes to CHM_p2r.tif.
        const fs::path path = single ? o.output : output_folder / ("CHM_" + result.algorithm_id + ".tif");
        const Clock::time_point write_start = Clock::now();
        std::string error;
        if (!write_chm_geotiff(path, result, crs, error))
            return fail(error, kExitOutputNotWritten);
        const double write_seconds = seconds_since(write_start);
        // The count is the sum of the header counts, so it includes points the stream dropped for
        // their height.
        manifest.add_row(result, source_points, external_plugins);
        cli_write_stderr("CHM_OK method=" + result.algorithm_id + " backend=" + result.backend +
                         " rows=" + std::to_string(result.rows) + " cols=" + std::to_string(result.cols) +
                         " points=" + std::to_string(source_points) + "\n");
        cli_write_stderr("CHM_TIMING method=" + result.algorithm_id + " compute_seconds=" +
                         cli_number_text(compute_seconds) + " write_seconds=" + cli_number_text(write_seconds) +
                         "\n");
    }
    cli_write_stderr("CHM_TIMING total_seconds=" + cli_number_text(seconds_since(run_start)) + "\n");
    return 0;
}

} // namespace tarvik
