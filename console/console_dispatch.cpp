/*
 * Sends a command line to the tool it names and returns the exit code. Without a name it answers
 * with the overview, the help, the version or a usage error; with one, the point-cloud utilities
 * get the first chance and the tool table the second. The guarded runner wraps such a dispatch
 * function, so exceptions the tools let through end as exit codes too.
 */
#include "console/console_dispatch.h"

#include <exception>
#include <string_view>

#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "runtime/startup_environment.h"
#include "runtime/log.h"

namespace tarvik {

// Fixed text, not built from the tool table: a tool added there appears here only when it is typed
// in.
const char* const kConsoleOverview =
    "Tarvik CLI v0.1.8.11\n"
    "Usage: TarvikCLI --tool <tool> [options]\n"
    "\n"
    "Terrain tools: ground, dtm, normalize, terrain-pipeline, catalog-pipeline, build-lax, hillshade, slope, aspect, "
    "contours\n"
    "Vegetation/tree tools: vegetation-classify, trees, li2012, canopy-gap\n"
    "Plot products: plot-products (polygon-driven clips + CloudMetrics per plot)\n"
    "Area metrics: area-metrics (extent-driven CHM + grid metrics + voxels), chm (plugin CHM engine)\n"
    "Point-cloud utilities: tiles, merge, homogenize, colorize\n"
    "Infrastructure: las-info, las-rect-count, workflow-parity\n"
    "Use --tool <tool> --help for tool-specific options, --version for the version.\n";

int run_console_tool(int argc, CliArgv argv) { return run_console_tool(cli_tools(), argc, argv); }

int run_console_tool(std::span<const CliTool> tools, int argc, CliArgv argv) {
    // The named object lasts until the function returns; an unnamed temporary would be gone before
    // the tool runs.
    const CliProgramNameScope program("TarvikCLI");
    const std::string name = cli_tool_name(argc, argv);
    if (name.empty()) {
        if (argc < 2) {
            cli_write_stderr(kConsoleOverview);
            return kExitSuccess;
        }
        switch (cli_program_request(argc, argv)) {
        case CliProgramRequest::Version:
            cli_write_stdout(std::string("Tarvik CLI ") + kTarvikVersion + "\n");
            return kExitSuccess;
        case CliProgramRequest::Help:
            cli_write_stdout(console_program_help());
            return kExitSuccess;
        case CliProgramRequest::None:
            break;
        }
        cli_write_stderr("ERROR: " + cli_missing_tool_message(tools, argc, argv) + "\n\n" + kConsoleOverview);
        return kExitUsage;
    }

    int exit_code = 0;
    // The result says whether the name was handled here, not whether the tool succeeded; that is
    // in exit_code.
    if (run_point_cloud_utility_cli(tools, name, argc, argv, exit_code))
        return exit_code;

    const CliTool* tool = find_cli_tool(tools, name, kConsoleProgram);
    if (tool != nullptr && tool->kind == CliToolKind::Options)
        return run_cli_options_tool(*tool, argc, argv);
    if (tool != nullptr && tool->kind == CliToolKind::Arguments)
        return tool->run_arguments(argc, argv);

    // Reached for a name without a row, and for a row of neither kind above.
    cli_write_error(cli_unknown_tool_message(tools, name, kConsoleProgram));
    return kExitUsage;
}

std::string console_program_help() {
    return std::string(kConsoleOverview) + "\n" + cli_exit_code_table_text();
}

int run_console_guarded(ConsoleDispatch dispatch, int argc, CliArgv argv) {
    try {
        // A normal return passes through unchanged. A std::runtime_error("disk full") prints
        // "FATAL: disk full", while a thrown int lands in the catch-all. Exceptions on other
        // threads are not caught here.
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        cli_write_stderr("FATAL: " + message + "\n");
        write_log_line("FATAL", "CLI exception: " + message);
        return kExitStandardException;
    } catch (...) {
        cli_write_stderr("FATAL: unknown exception\n");
        write_log_line("FATAL", "CLI unknown exception");
        return kExitUnknownException;
    }
}

} // namespace tarvik
