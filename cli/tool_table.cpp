/*
 * Holds the table of command-line tools and the steps the program entries share: finding the tool
 * name in the arguments, looking up its row, running it and wording the refusals. The name goes to
 * a lookup filtered by program, and the row's kind decides which function pointer is set and who
 * calls it. Utility and Options rows are run from here, while Arguments rows are left to the
 * entry. The table is constant and the functions work only on what they are passed, so no state is
 * kept between calls.
 */
#include "cli/tool_table.h"

#include <exception>
#include <vector>

#include "cli/build_lax_tool.h"
#include "cli/cli_options.h"
#include "cli/canopy_gap_tool.h"
#include "cli/catalog_pipeline_tool.h"
#include "cli/chm_tool.h"
#include "cli/colorize_tool.h"
#include "cli/homogenize_tool.h"
#include "cli/merge_tool.h"
#include "cli/tiles_tool.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/dtm_tool.h"
#include "cli/ground_tool.h"
#include "cli/hillshade_tool.h"
#include "cli/las_header_tools.h"
#include "cli/normalize_tool.h"
#include "cli/products_tool.h"
#include "cli/terrain_pipeline_tool.h"
#include "cli/terrain_product_tool.h"
#include "cli/trees_tool.h"
#include "cli/vegetation_classify_tool.h"
#include "cli/workflow_parity_tool.h"

namespace tarvik {

namespace {

// Names are unique across the table, so the order of the rows matters only for
// reading; each program's entry decides which of its rows it tries first. Both
// programs run every row: the desktop program's --tool is the console
// program's tool set (and adds the tools that need its own libraries).
const CliTool kCliTools[] = {
    {"tiles", CliToolKind::Utility, kBothPrograms, kTilesUsage, nullptr, nullptr, &run_tiles},
    {"merge", CliToolKind::Utility, kBothPrograms, kMergeUsage, nullptr, nullptr, &run_merge},
    {"homogenize", CliToolKind::Utility, kBothPrograms, kHomogenizeUsage, nullptr, nullptr, &run_homogenize},
    {"colorize", CliToolKind::Utility, kBothPrograms, kColorizeUsage, nullptr, nullptr, &run_colorize},
    {"ground", CliToolKind::Options, kBothPrograms, kGroundUsage,
     &cli_parse_then_run<GroundCliOptions, parse_ground_cli, run_ground_cli>, nullptr, nullptr},
    {"dtm", CliToolKind::Options, kBothPrograms, kDtmUsage,
     &cli_parse_then_run<DtmCliOptions, parse_dtm_cli, run_dtm_cli>, nullptr, nullptr},
    {"normalize", CliToolKind::Options, kBothPrograms, kNormalizeUsage,
     &cli_parse_then_run<NormalizeCliOptions, parse_normalize_cli, run_normalize_cli>, nullptr, nullptr},
    {"terrain-pipeline", CliToolKind::Options, kBothPrograms, kTerrainPipelineUsage,
     &cli_parse_then_run<TerrainPipelineCliOptions, parse_terrain_pipeline_cli, run_terrain_pipeline_cli>, nullptr,
     nullptr},
    {"catalog-pipeline", CliToolKind::Options, kBothPrograms, kCatalogPipelineUsage,
     &cli_parse_then_run<CatalogTerrainPipelineOptions, parse_catalog_pipeline_cli,
                         run_catalog_terrain_pipeline_cli>,
     nullptr, nullptr},
    {"hillshade", CliToolKind::Options, kBothPrograms, kHillshadeUsage,
     &cli_parse_then_run<HillshadeCliOptions, parse_hillshade_cli, run_hillshade_cli>, nullptr, nullptr},
    {"slope", CliToolKind::Options, kBothPrograms, kTerrainProductUsage,
     &cli_parse_then_run<TerrainProductCliOptions, parse_terrain_product_cli, run_terrain_product_cli>, nullptr,
     nullptr},
    {"aspect", CliToolKind::Options, kBothPrograms, kTerrainProductUsage,
     &cli_parse_then_run<TerrainProductCliOptions, parse_terrain_product_cli, run_terrain_product_cli>, nullptr,
     nullptr},
    {"contours", CliToolKind::Options, kBothPrograms, kTerrainProductUsage,
     &cli_parse_then_run<TerrainProductCliOptions, parse_terrain_product_cli, run_terrain_product_cli>, nullptr,
     nullptr},
    {"trees", CliToolKind::Options, kBothPrograms, kTreesUsage,
     &cli_parse_then_run<TreeCliOptions, parse_tree_cli, run_tree_cli>, nullptr, nullptr},
    {"li2012", CliToolKind::Options, kBothPrograms, kTreesUsage,
     &cli_parse_then_run<TreeCliOptions, parse_tree_cli, run_tree_cli>, nullptr, nullptr},
    {"vegetation-classify", CliToolKind::Options, kBothPrograms, kVegetationClassifyUsage,
     &cli_parse_then_run<VegetationCliOptions, parse_vegetation_cli, run_vegetation_cli>, nullptr, nullptr},
    {"chm", CliToolKind::Arguments, kBothPrograms, kChmUsage, nullptr, &run_chm_cli, nullptr},
    {"canopy-gap", CliToolKind::Arguments, kBothPrograms, kCanopyGapUsage, nullptr, &run_canopy_gap_cli, nullptr},
    {"las-info", CliToolKind::Arguments, kBothPrograms, kLasInfoUsage, nullptr, &run_las_info_cli, nullptr},
    {"las-rect-count", CliToolKind::Arguments, kBothPrograms, kLasRectCountUsage, nullptr, &run_las_rect_count_cli,
     nullptr},
    {"build-lax", CliToolKind::Arguments, kBothPrograms, kLaxIndexUsage, nullptr, &run_lax_index_cli, nullptr},
    {"plot-products", CliToolKind::Arguments, kBothPrograms, kPlotProductsUsage, nullptr, &run_plot_products_cli,
     nullptr},
    {"area-metrics", CliToolKind::Arguments, kBothPrograms, kAreaMetricsUsage, nullptr, &run_area_metrics_cli, nullptr},
    {"workflow-parity", CliToolKind::Arguments, kBothPrograms, kWorkflowParityUsage, nullptr, &run_workflow_parity_cli,
     nullptr},
};

} // namespace

// The span views an array with static storage, so it and the row pointers found through it stay
// valid for the whole run.
std::span<const CliTool> cli_tools() { return kCliTools; }

// One shared bit is enough: kBothPrograms (3) finds a row offered by either program, while
// kGuiProgram (2) passes over a console-only row. The first match wins, and null means there is no
// such row, so callers check before use.
const CliTool* find_cli_tool(std::span<const CliTool> tools, std::string_view name, unsigned program) {
    for (const CliTool& tool : tools) {
        if ((tool.programs & program) != 0 && name == tool.name)
            return &tool;
    }
    return nullptr;
}

// A later `--tool` overwrites the name: `--tool dtm --tool chm` gives chm. The bound i + 1 < argc
// keeps the read of the value inside the vector, so a trailing `--tool` is ignored and `--tool dtm
// --tool` still gives dtm.
std::string cli_tool_name(int argc, CliArgv argv) {
    std::string name;
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--tool")
            name = argv[i + 1] != nullptr ? argv[i + 1] : "";
    }
    return name;
}

CliProgramRequest cli_program_request(int argc, CliArgv argv) {
    // The bare word counts only in first position; further back it may be an option's value or a
    // file name.
    bool help = argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "help";
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        help = help || arg == "--help" || arg == "-h";
        version = version || arg == "--version";
    }
    return help ? CliProgramRequest::Help : version ? CliProgramRequest::Version : CliProgramRequest::None;
}

namespace {

// The views point at the names in the rows, so the result must not outlive the strings of the
// table it was built from.
std::vector<std::string_view> tool_names(std::span<const CliTool> tools, unsigned program) {
    std::vector<std::string_view> names;
    for (const CliTool& tool : tools)
        if ((tool.programs & program) != 0)
            names.emplace_back(tool.name);
    return names;
}

} // namespace

std::string cli_missing_tool_message(std::span<const CliTool> tools, int argc, CliArgv argv) {
    // cli_tool_name never takes a trailing `--tool`, so that case is told apart here, by the last
    // argument alone.
    if (argc >= 2 && argv[argc - 1] != nullptr && std::string_view(argv[argc - 1]) == "--tool")
        return "Missing value after --tool";
    std::string message = "--tool is missing: name the tool with --tool <tool>";
    // The program is not passed in, so names offered by either one can be suggested.
    const std::vector<std::string_view> names = tool_names(tools, kBothPrograms);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        // The empty test comes first because front() on an empty view is undefined. Only words
        // starting with a dash are skipped; option values are compared too, and the first one
        // close to a name ends the search. With `dtm --tool ""` the message suggests `--tool dtm`.
        if (arg.empty() || arg.front() == '-')
            continue;
        const std::string_view closest = cli_closest_name(arg, names);
        if (!closest.empty())
            return message + " (did you mean --tool " + std::string(closest) + "?)";
    }
    return message;
}

std::string cli_unknown_tool_message(std::span<const CliTool> tools, std::string_view name, unsigned program) {
    std::string message = "unknown tool '" + std::string(name) + "'.";
    const std::vector<std::string_view> names = tool_names(tools, program);
    const std::string_view closest = cli_closest_name(name, names);
    if (!closest.empty())
        message += " Did you mean '" + std::string(closest) + "'?";
    // Only the exact console value gets the console hint; kGuiProgram and kBothPrograms both get
    // the desktop one.
    message += program == kConsoleProgram ? " Run the CLI without arguments to list the available tools."
                                          : " Run Tarvik --help to list the available tools.";
    return message;
}

// Needs a row whose `parse_and_run` is set, since it is called unchecked. Its bool tells parsing
// from running: true means the tool ran, even when the exit code reports a failure, so no usage
// text is added after a failed run. Exceptions from the runner pass through.
int run_cli_options_tool(const CliTool& tool, int argc, CliArgv argv) {
    std::string error;
    int exit_code = 0;
    if (tool.parse_and_run(argc, argv, error, exit_code))
        return exit_code;
    const bool help = error == "help";
    if (!help)
        cli_write_stderr("ERROR: " + error + "\n\n");
    cli_write_usage(tool.usage, help);
    return help ? kExitSuccess : kExitUsage;
}

bool run_point_cloud_utility_cli(std::span<const CliTool> tools, const std::string& name, int argc, CliArgv argv,
                                 int& exit_code) {
    const CliTool* tool = find_cli_tool(tools, name, kBothPrograms);
    // False covers an unknown name as well as a row of another kind, so the caller can go on to
    // its own lookup.
    if (tool == nullptr || tool->kind != CliToolKind::Utility || tool->run_utility == nullptr)
        return false;
    // Args is built inside the try, so a standard exception from its constructor is reported like
    // one from the tool; other exception types pass on to the caller. The result is true after a
    // failure too, because it says that the name was dealt with, not that the tool succeeded.
    try {
        exit_code = tool->run_utility(Args(argc, argv));
    } catch (const std::exception& e) {
        cli_write_error(e.what());
        exit_code = kExitToolFailed;
    }
    return true;
}

bool run_point_cloud_utility_cli(const std::string& name, int argc, CliArgv argv, int& exit_code) {
    return run_point_cloud_utility_cli(cli_tools(), name, argc, argv, exit_code);
}

} // namespace tarvik
