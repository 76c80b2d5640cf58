/*
 * Decides whether a start of the desktop program is a command-line run and, if so, answers it
 * completely. An argument scan sets `handled`; then a missing tool name leads to the program's own
 * help, version or an error, and a given name is tried against the Utility rows before the other
 * kinds. The caller must read `handled`, since a returned 0 stands both for a tool that succeeded
 * and for a command line left unanswered.
 */
#include "cli/tool_entry.h"

#include <string_view>

#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "runtime/startup_environment.h"

namespace tarvik {

namespace {

// Expects an Arguments or Options row: a Utility row of the table would reach the second return,
// where its null `parse_and_run` would be called. The caller filters that kind out.
int run_row(const CliTool& tool, int argc, CliArgv argv) {
    if (tool.kind == CliToolKind::Arguments)
        return tool.run_arguments(argc, argv);
    return run_cli_options_tool(tool, argc, argv);
}

} // namespace

std::string gui_program_usage(std::span<const CliTool> tools) {
    std::string names;
    for (const CliTool& tool : tools) {
        if ((tool.programs & kGuiProgram) == 0)
            continue;
        names += names.empty() ? "" : ", ";
        names += tool.name;
    }
    return std::string("Tarvik v") + kTarvikVersion + "\n" +
           "Usage: Tarvik [project.tarvk | point-cloud file]   Open the desktop program\n"
           "       Tarvik --tool <tool> [options]             Run one tool without a window\n"
           "       Tarvik --mcp [--show]                      Serve an AI client over MCP\n"
           "\n"
           "Tools: " + names + "\n"
           "Use --tool <tool> --help for tool-specific options, --version for the version.\n"
           "\n"
           "MCP server: Tarvik --mcp speaks the Model Context Protocol (JSON-RPC 2.0, one\n"
           "message per line) on standard input and output and drives a hidden main window,\n"
           "so it needs no display; --show makes the window visible. It offers the tools\n"
           "get_status, create_project, open_project, add_point_clouds, load_workflow,\n"
           "configure_workflow, run_workflow, stop_processing, list_products, show_view,\n"
           "screenshot and read_log, serves one request at a time and sends progress for\n"
           "run_workflow when asked. It ends when standard input closes. A host starts it as\n"
           "  {\"mcpServers\": {\"tarvik\": {\"command\": \"/path/to/Tarvik\", \"args\": [\"--mcp\"]}}}\n";
}

int run_cli_if_requested(int argc, CliArgv argv, bool& handled) {
    return run_cli_if_requested(cli_tools(), argc, argv, handled);
}

int run_cli_if_requested(std::span<const CliTool> tools, int argc, CliArgv argv, bool& handled) {
    handled = false;
    if (argc < 2)
        return 0;
    bool tool_command = false;
    // The scan covers all positions, so `Tarvik a.laz --help` counts as a command line while
    // `Tarvik a.laz` does not. A null entry is read as empty text, because a string_view must not
    // be built from a null pointer.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        tool_command = tool_command || arg == "--tool" || arg == "--help" || arg == "-h" || arg == "--version";
    }
    if (!tool_command)
        return 0;
    handled = true;
    // A named local lives until the function returns, so it spans the tool run and the messages;
    // an unnamed temporary would end on this line.
    const CliProgramNameScope program("Tarvik");

    const std::string name = cli_tool_name(argc, argv);
    if (name.empty()) {
        // "--help" or "--version" without a tool asks the program itself;
        // "--tool" without a name is a mistake.
        switch (cli_program_request(argc, argv)) {
        case CliProgramRequest::Help:
            cli_write_stdout(gui_program_usage(tools) + "\n" + cli_exit_code_table_text());
            return kExitSuccess;
        case CliProgramRequest::Version:
            cli_write_stdout(std::string("Tarvik ") + kTarvikVersion + "\n");
            return kExitSuccess;
        case CliProgramRequest::None:
            break;
        }
        cli_write_stderr("ERROR: " + cli_missing_tool_message(tools, argc, argv) + "\n\n" + gui_program_usage(tools));
        return kExitUsage;
    }
    int exit_code = 0;
    if (run_point_cloud_utility_cli(tools, name, argc, argv, exit_code))
        return exit_code;

    const CliTool* tool = find_cli_tool(tools, name, kGuiProgram);
    // A Utility row can still turn up here when the dispatcher above declined it, for instance
    // because its `run_utility` is null; it is then answered as an unknown tool.
    if (tool != nullptr && tool->kind != CliToolKind::Utility)
        return run_row(*tool, argc, argv);

    cli_write_error(cli_unknown_tool_message(tools, name, kGuiProgram));
    return kExitUsage;
}

} // namespace tarvik
