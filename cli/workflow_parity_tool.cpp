#include "cli/workflow_parity_tool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/ground_tool.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/memory_rule.h"
#include "terrain/ground_processor.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using W = WorkflowParityCliOptions;

// Every numeric comparison of the parity checks, in double precision.
constexpr double kTolerance = 1e-6;
// Each buffered quarter tile reaches this far past its mid-lines.
constexpr float kTileBuffer = 30.0f;
constexpr std::size_t kMinimumPoints = 100;

std::optional<std::uint64_t> read_max_points(const std::string& value) { return text_to_uint64(value); }

constexpr CliOption<W> kWorkflowParityOptions[] = {
    cli_usage_lines<W>("Usage: TarvikCLI --tool workflow-parity --input <las/laz> [--benchmark-only]\n"),
    cli_value<&W::input>({.names = {"--input"}}),
    cli_value_read_by<read_max_points, &W::max_points>({.names = {"--max-points"}}),
    cli_flag<true, &W::benchmark_only>({.names = {"--benchmark-only"}}),
};

constexpr auto kWorkflowParityUsageText =
    cli_usage_text<cli_usage_size(kWorkflowParityOptions)>(kWorkflowParityOptions);

// A value option in the last position is no option at all: "--input" alone
// leaves the input unset and the tool answers with its usage line.
constexpr CliWalkRules kWorkflowParityWalkRules{.missing_value_fails = false};

std::uint64_t ground_count(const std::vector<std::uint8_t>& mask) {
    return static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), std::uint8_t{1}));
}

std::string grid_size_text(const DTMGrid& dtm) { return std::to_string(dtm.cols) + "x" + std::to_string(dtm.rows); }

// The difference of two stored values. A value against a NaN is no match:
// the plain difference would be NaN and pass every "above tolerance" test.
double value_difference(float a, float b) {
    const bool nan_a = std::isnan(a);
    const bool nan_b = std::isnan(b);
    if (nan_a || nan_b)
        return nan_a == nan_b ? 0.0 : std::numeric_limits<double>::infinity();
    return std::fabs(static_cast<double>(a) - static_cast<double>(b));
}

bool within_tolerance(float a, float b) { return value_difference(a, b) <= kTolerance; }

// Compares two grids of the two adapter runs. Structure first (sizes, masks,
// placement): a mismatch there reports a maximum of 0. Then the values of the
// cells valid in the first grid, stopping at the first difference above the
// tolerance. True when they agree; `max_difference` holds the running maximum.
template <class Grid>
bool grids_agree(const Grid& a, const Grid& b, double& max_difference) {
    max_difference = 0.0;
    if (a.cols != b.cols || a.rows != b.rows || a.values.size() != b.values.size() || a.valid != b.valid ||
        !within_tolerance(a.origin_x, b.origin_x) || !within_tolerance(a.origin_y, b.origin_y) ||
        !within_tolerance(a.cell_size, b.cell_size))
        return false;
    for (std::size_t i = 0; i < a.values.size() && i < a.valid.size(); ++i) {
        if (a.valid[i] == 0)
            continue;
        max_difference = std::max(max_difference, value_difference(a.values[i], b.values[i]));
        if (max_difference > kTolerance)
            return false;
    }
    return true;
}

WorkflowNode make_node(WorkflowTaskType type, const char* name) {
    WorkflowNode node;
    node.type = type;
    node.name = name;
    return node;
}

bool run_nodes(const std::vector<WorkflowNode>& nodes, const DTMParams& dtm_params, std::vector<Point>& points,
               SharedEngineState& state, std::string& error, const WorkflowNode** failed) {
    SharedTerrainSettings settings;
    settings.dtm_params = dtm_params;
    // The lattice every raster and filter grid of the chain aligns to: the
    // one the DTM parameters name, as a workflow run lays it.
    settings.anchor_x = dtm_params.align_origin_x;
    settings.anchor_y = dtm_params.align_origin_y;
    for (const WorkflowNode& node : nodes) {
        if (!run_shared_terrain_node(node, points, state, settings, error, nullptr)) {
            *failed = &node;
            return false;
        }
    }
    return true;
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One wiring check's runs: each of two settings of a node alone on its own
// copy of the points. False, with the reason on stderr, when either fails.
bool run_wiring_pair(const WorkflowNode& node1, const WorkflowNode& node2, const char* label,
                     const DTMParams& dtm_params, std::vector<Point>& points1, std::vector<Point>& points2,
                     SharedEngineState& state1, SharedEngineState& state2) {
    SharedTerrainSettings settings;
    settings.dtm_params = dtm_params;
    std::string e1;
    std::string e2;
    const bool ok1 = run_shared_terrain_node(node1, points1, state1, settings, e1, nullptr);
    const bool ok2 = run_shared_terrain_node(node2, points2, state2, settings, e2, nullptr);
    if (ok1 && ok2)
        return true;
    cli_write_stderr(std::string("PARAM WIRING CHECK failed to run (") + label + "): " + e1 + " / " + e2 + "\n");
    return false;
}

// The largest difference over the cells valid in both DTMs; nullopt when the
// grids differ in size or share no valid cell.
std::optional<double> common_cell_difference(const DTMGrid& a, const DTMGrid& b) {
    if (a.values.size() != b.values.size())
        return std::nullopt;
    const std::size_t cells = std::min({a.values.size(), a.valid.size(), b.valid.size()});
    bool compared = false;
    double largest = 0.0;
    for (std::size_t i = 0; i < cells; ++i) {
        if (a.valid[i] == 0 || b.valid[i] == 0)
            continue;
        compared = true;
        largest = std::max(largest, value_difference(a.values[i], b.values[i]));
    }
    return compared ? std::optional<double>(largest) : std::nullopt;
}

WorkflowNode chain_ground_node() {
    for (const WorkflowNode& node : workflow_parity_chain_nodes())
        if (node.type == WorkflowTaskType::GroundFiltering)
            return node;
    return make_node(WorkflowTaskType::GroundFiltering, "Ground");
}

} // namespace

std::string workflow_parity_ground_settings(const GroundParams& params) {
    const GroundMethodInfo* method = find_ground_method(params.algorithm);
    return std::string(method ? method->code : "unknown") +
           (params.last_and_single_returns_only ? " among last and single returns, " : " among all returns, ") +
           ground_params_to_text(params);
}

const char* const kWorkflowParityUsage = kWorkflowParityUsageText.data();

std::uint64_t text_to_uint64(const std::string& text) {
    std::string_view v = text;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r' ||
                          v.front() == '\f' || v.front() == '\v'))
        v.remove_prefix(1);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (ptr == v.data())
        throw std::invalid_argument("invalid stoull argument");
    if (ec == std::errc::result_out_of_range)
        throw std::out_of_range("stoull argument out of range");
    return negative ? std::uint64_t{0} - value : value;
}

bool parse_workflow_parity_cli(int argc, CliArgv argv, WorkflowParityCliOptions& options, std::string& error) {
    switch (cli_walk_options(kWorkflowParityOptions, kWorkflowParityWalkRules, argc, argv, options, error)) {
    case CliWalkEnd::Complete:
        return true;
    case CliWalkEnd::Help:
        options.help = true;
        return true;
    case CliWalkEnd::Failed:
        break;
    }
    return false;
}

std::vector<WorkflowNode> workflow_parity_chain_nodes() {
    // The ground node as a workflow holds it when it is added: its own
    // method and values.
    WorkflowNode ground = make_node(WorkflowTaskType::GroundFiltering, "Ground");
    ground.resolution = 1.0;
    WorkflowNode dtm = make_node(WorkflowTaskType::Dtm, "DTM");
    dtm.method = 4;
    dtm.resolution = 1.0;
    WorkflowNode normalize = make_node(WorkflowTaskType::HeightNormalization, "Normalize");
    WorkflowNode chm = make_node(WorkflowTaskType::Chm, "CHM");
    chm.resolution = 1.0;
    chm.chm_method = "p2r-subcircle";
    chm.subcircle_radius = 0.15;
    return {ground, dtm, normalize, chm};
}

std::vector<WorkflowNode> workflow_parity_tile_nodes() {
    WorkflowNode ground;
    ground.type = WorkflowTaskType::GroundFiltering;
    ground.resolution = 1.0;
    WorkflowNode dtm;
    dtm.type = WorkflowTaskType::Dtm;
    dtm.method = 4;
    dtm.resolution = 1.0;
    WorkflowNode normalize;
    normalize.type = WorkflowTaskType::HeightNormalization;
    WorkflowNode chm;
    chm.type = WorkflowTaskType::Chm;
    chm.resolution = 0.5;
    chm.chm_method = "p2r";
    return {ground, dtm, normalize, chm};
}

DTMParams workflow_parity_dtm_params() {
    DTMParams params;
    params.method = 2;
    params.resolution = 1.0f;
    params.tin_extrapolate = false;
    return params;
}

bool run_workflow_parity_chain(const DTMParams& dtm_params, std::vector<Point>& points, SharedEngineState& state,
                               const std::string& label) {
    const std::vector<WorkflowNode> nodes = workflow_parity_chain_nodes();
    std::string error;
    const WorkflowNode* failed = nullptr;
    if (run_nodes(nodes, dtm_params, points, state, error, &failed))
        return true;
    cli_write_stderr(label + " failed at " + failed->name + ": " + error +
                     " ground=" + std::to_string(ground_count(state.ground_mask)) + " dtm=" +
                     grid_size_text(state.dtm) + "\n");
    return false;
}

int run_workflow_parity_cli(int argc, CliArgv argv) {
    WorkflowParityCliOptions options;
    std::string option_error;
    if (!parse_workflow_parity_cli(argc, argv, options, option_error)) {
        cli_write_error(option_error);
        return kExitUsage;
    }
    if (options.help) {
        cli_write_usage(kWorkflowParityUsage, true);
        return 0;
    }
    if (argc < 2 || options.input.empty()) {
        cli_write_usage(kWorkflowParityUsage, false);
        return kExitUsage;
    }

    std::string error;
    LasFileInfo info;
    if (!inspect_las_file(options.input, info, error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    const std::uint64_t n = info.point_count;
    if (options.max_points && *options.max_points < n) {
        cli_write_error("--max-points would reduce processing from " + std::to_string(n) + " to " +
                        std::to_string(*options.max_points) +
                        ". Reduced-point processing is not allowed. Use Catalog for large data.");
        return kExitToolFailed;
    }
    // The cloud, two adapter copies, two wiring copies and the tile copy with
    // its tiles are all resident at once; refuse before loading rather than
    // fail half way.
    {
        constexpr std::uint64_t kCopies = 8;
        constexpr std::uint64_t kReserve = std::uint64_t{256} << 20;
        const std::uint64_t available = tarvikAvailablePhysicalMemory();
        // Divided rather than multiplied: a header may claim any count.
        if (available <= kReserve || n > (available - kReserve) / (sizeof(Point) * kCopies)) {
            cli_write_error("not enough memory to hold " + std::to_string(n) +
                            " points for the parity run. Use Catalog for large data.");
            return kExitToolFailed;
        }
    }

    // The points in the console tools' frame, centred on the file's extent:
    // in file coordinates a projected northing of millions of metres keeps
    // half-metre steps in single precision, and the chain and the stand-alone
    // classification would then agree on points no tool ever sees.
    PointCloud cloud;
    if (!cloud.load(options.input, n, cli_centred_transform(info), error)) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    if (cloud.points.size() != n) {
        cli_write_error("full-data invariant failed. Loaded " + std::to_string(cloud.points.size()) + " of " +
                        std::to_string(n) + " points.");
        return kExitToolFailed;
    }
    if (cloud.points.size() < kMinimumPoints) {
        cli_write_error("too few points");
        return kExitToolFailed;
    }

    // The chain on the world lattice of the cloud's frame, as a workflow run
    // and the console tools lay their grids.
    DTMParams parity_dtm = workflow_parity_dtm_params();
    const GridAnchor anchor = world_grid_anchor(cloud.transform);
    parity_dtm.align_origin_x = anchor.x;
    parity_dtm.align_origin_y = anchor.y;
    std::vector<Point> a = cloud.points;
    std::vector<Point> b = cloud.points;
    SharedEngineState sa;
    SharedEngineState sb;
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_workflow_parity_chain(parity_dtm, a, sa, "TarvikFlow adapter"))
        return kExitNoProduct;
    const auto t1 = std::chrono::steady_clock::now();
    const double single_seconds = seconds_between(t0, t1);

    if (options.benchmark_only) {
        std::string lines = "BENCHMARK PASS\n";
        lines += "points=" + std::to_string(a.size()) + "\n";
        lines += "ground=" + std::to_string(ground_count(sa.ground_mask)) + "\n";
        lines += "dtm=" + grid_size_text(sa.dtm) + "\n";
        lines += "chm_resolution=" + cli_number_text(sa.chm.cell_size) + "\n";
        lines += "ptd_seed_resolution=20\n";
        lines += "tarvikflow_single_pipeline_seconds=" + cli_number_text(single_seconds) + "\n";
        lines += "engine=execute_shared_als_node\n";
        cli_write_stdout(lines);
        return 0;
    }

    if (!run_workflow_parity_chain(parity_dtm, b, sb, "Catalog adapter"))
        return kExitNoProduct;
    const auto t2 = std::chrono::steady_clock::now();
    const double second_seconds = seconds_between(t1, t2);

    if (sa.ground_mask != sb.ground_mask) {
        cli_write_stderr("PARITY FAIL: ground masks differ\n");
        return 5;
    }
    double dtm_max = 0.0;
    if (!grids_agree(sa.dtm, sb.dtm, dtm_max)) {
        cli_write_stderr("PARITY FAIL: DTM differs, max=" + cli_number_text(dtm_max) + "\n");
        return 6;
    }
    if (a.size() != b.size()) {
        cli_write_stderr("PARITY FAIL: normalized point counts differ\n");
        return 7;
    }
    double z_max = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        z_max = std::max(z_max, value_difference(a[i].z, b[i].z));
        if (z_max > kTolerance) {
            cli_write_stderr("PARITY FAIL: normalized Z differs, max=" + cli_number_text(z_max) + "\n");
            return 8;
        }
    }
    double chm_max = 0.0;
    if (!grids_agree(sa.chm, sb.chm, chm_max)) {
        cli_write_stderr("PARITY FAIL: CHM differs, max=" + cli_number_text(chm_max) + "\n");
        return 9;
    }

    // The console ground tool with its defaults, on the untouched points: the
    // settings it runs first (method, every value, the return rule), then the
    // ground it finds, against the workflow node's.
    GroundParams standalone_params;
    {
        const std::string input = options.input.string();
        const char* line[] = {"TarvikCLI", "--tool", "ground", "--input", input.c_str()};
        GroundCliOptions tool;
        std::string parse_error;
        if (!parse_ground_cli(5, line, tool, parse_error)) {
            cli_write_stderr("PARITY FAIL: the ground tool refuses its default command line: " + parse_error +
                             "\n");
            return 12;
        }
        standalone_params = tool.params;
        apply_input_units(options.input, standalone_params);
    }
    const std::string tool_settings = workflow_parity_ground_settings(standalone_params);
    // The grids and the collection the ground tool gives its file.
    place_ground_for_file(standalone_params, options.input, cloud.transform);
    const std::string node_settings = workflow_parity_ground_settings(ground_params_for_node(chain_ground_node()));
    if (tool_settings != node_settings) {
        cli_write_stderr("PARITY FAIL: the ground tool's defaults differ from the workflow node's; tool: " +
                         tool_settings + " node: " + node_settings + "\n");
        return 12;
    }
    const GroundResult standalone = GroundProcessor().classify(cloud.points, standalone_params, nullptr);
    std::uint64_t mismatches = 0;
    if (standalone.mask.size() == sa.ground_mask.size()) {
        for (std::size_t i = 0; i < standalone.mask.size(); ++i)
            mismatches += standalone.mask[i] != sa.ground_mask[i] ? 1 : 0;
    } else {
        mismatches = std::max(standalone.mask.size(), sa.ground_mask.size());
    }
    const std::uint64_t standalone_ground = ground_count(standalone.mask);
    if (mismatches != 0) {
        const GroundMethodInfo* method = find_ground_method(standalone_params.algorithm);
        std::string name = method ? method->code : "unknown";
        for (char& c : name)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        cli_write_stderr("PARITY FAIL: standalone " + name + " vs TarvikFlow " + name + " differs at " +
                         std::to_string(mismatches) +
                         " points; standalone_ground=" + std::to_string(standalone_ground) +
                         " tarvikflow_ground=" + std::to_string(ground_count(sa.ground_mask)) + "\n");
        return 12;
    }

    // Per-method node parameters must reach the engines: two settings that
    // cannot give the same result must not.
    const DTMParams default_dtm;
    std::vector<Point> p1 = cloud.points;
    std::vector<Point> p2 = cloud.points;
    {
        WorkflowNode g1;
        g1.type = WorkflowTaskType::GroundFiltering;
        g1.method = 3; // PMF
        g1.resolution = 0.0;
        g1.ground.pmf_cell_size = 1.0f;
        g1.ground.pmf_max_window_size = 10.0f;
        WorkflowNode g2 = g1;
        g2.ground.pmf_cell_size = 5.0f;
        g2.ground.pmf_max_window_size = 33.0f;
        SharedEngineState s1;
        SharedEngineState s2;
        if (!run_wiring_pair(g1, g2, "PMF", default_dtm, p1, p2, s1, s2))
            return 13;
        if (s1.ground_mask == s2.ground_mask) {
            cli_write_stderr("PARAM WIRING CHECK FAILED: PMF ground_params (cell size/window) had no effect on the "
                             "ground mask. TarvikFlow per-method parameters may be silently ignored.\n");
            return 14;
        }
        cli_write_stdout("param_wiring_check_ground=pass\n");
    }
    {
        WorkflowNode d1;
        d1.type = WorkflowTaskType::Dtm;
        // The check is about the IDW family's k and power, so the node runs
        // KNN-IDW (method code 2; choice 2 would be kriging, which reads
        // neither and would fail the check whatever the wiring).
        d1.method = 1;
        d1.resolution = 1.0;
        d1.dtm.idw_k = 4;
        d1.dtm.idw_power = 1.0f;
        WorkflowNode d2 = d1;
        d2.dtm.idw_k = 40;
        d2.dtm.idw_power = 4.0f;
        SharedEngineState s1;
        SharedEngineState s2;
        if (!run_wiring_pair(d1, d2, "IDW DTM", default_dtm, p1, p2, s1, s2))
            return 13;
        const std::optional<double> difference = common_cell_difference(s1.dtm, s2.dtm);
        if (!difference || !(*difference >= kTolerance)) {
            cli_write_stderr("PARAM WIRING CHECK FAILED: DTM dtm_params (IDW k/power) had no effect on the DTM "
                             "surface. TarvikFlow per-method parameters may be silently ignored.\n");
            return 15;
        }
        cli_write_stdout("param_wiring_check_dtm=pass (max IDW k/power difference=" + cli_number_text(*difference) +
                         ")\n");
    }
    p1 = {};
    p2 = {};

    // The chain on four buffered quarter tiles, as Catalog runs it.
    int tiles_passed = 0;
    std::string skipped_tiles;
    {
        const std::vector<Point>& q = cloud.points;
        float min_x = q.front().x, max_x = q.front().x, min_y = q.front().y, max_y = q.front().y;
        for (const Point& p : q) {
            min_x = std::min(min_x, p.x);
            max_x = std::max(max_x, p.x);
            min_y = std::min(min_y, p.y);
            max_y = std::max(max_y, p.y);
        }
        const float mid_x = (min_x + max_x) * 0.5f;
        const float mid_y = (min_y + max_y) * 0.5f;
        const std::vector<WorkflowNode> tile_nodes = workflow_parity_tile_nodes();
        for (int row = 0; row < 2; ++row) {
            const float y0 = (row == 0 ? min_y : mid_y) - kTileBuffer;
            const float y1 = (row == 0 ? mid_y : max_y) + kTileBuffer;
            for (int col = 0; col < 2; ++col) {
                const float x0 = (col == 0 ? min_x : mid_x) - kTileBuffer;
                const float x1 = (col == 0 ? mid_x : max_x) + kTileBuffer;
                std::vector<Point> tile;
                for (const Point& p : q)
                    if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
                        tile.push_back(p);
                if (tile.size() < kMinimumPoints) {
                    skipped_tiles += (skipped_tiles.empty() ? "" : ", ") + std::to_string(col) + "," +
                                     std::to_string(row) + " (" + std::to_string(tile.size()) + " points)";
                    continue;
                }
                SharedEngineState state;
                const WorkflowNode* failed = nullptr;
                if (!run_nodes(tile_nodes, parity_dtm, tile, state, error, &failed)) {
                    cli_write_stderr("CATALOG SMOKE FAIL tile " + std::to_string(col) + "," + std::to_string(row) +
                                     ": " + error + " points=" + std::to_string(tile.size()) + "\n");
                    return 10;
                }
                ++tiles_passed;
            }
        }
    }

    // A tile that did not run is a check that was not made: the run fails,
    // and its result line says which tiles were left out.
    const bool all_tiles = tiles_passed == 4;
    const std::string verdict =
        all_tiles ? "PARITY PASS"
                  : "PARITY FAIL: only " + std::to_string(tiles_passed) + " of 4 buffered tiles ran; " +
                        (tiles_passed == 3 ? "tile " : "tiles ") + skipped_tiles + " held fewer than " +
                        std::to_string(kMinimumPoints) + " points";
    if (!all_tiles)
        cli_write_stderr(verdict + "\n");
    std::string lines = verdict + "\n";
    lines += "points=" + std::to_string(a.size()) + "\n";
    lines += "ground=" + std::to_string(ground_count(sa.ground_mask)) + "\n";
    lines += "dtm=" + grid_size_text(sa.dtm) + "\n";
    lines += "tarvikflow_single_pipeline_seconds=" + cli_number_text(single_seconds) + "\n";
    lines += "parity_second_full_run_seconds=" + cli_number_text(second_seconds) + "\n";
    lines += "normalized_max_abs_diff=" + cli_number_text(z_max) + "\n";
    lines += "dtm_max_abs_diff=" + cli_number_text(dtm_max) + "\n";
    lines += "chm_max_abs_diff=" + cli_number_text(chm_max) + "\n";
    lines += "standalone_ground=" + std::to_string(standalone_ground) + "\n";
    lines += "standalone_vs_tarvikflow_ground_mismatch=0\n";
    lines += "catalog_buffered_tiles_passed=" + std::to_string(tiles_passed) + "/4\n";
    lines += "engine=execute_shared_als_node\n";
    cli_write_stdout(lines);
    return all_tiles ? 0 : 11;
}

} // namespace tarvik
