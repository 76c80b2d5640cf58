#include "cli/tool_entry.h"

#include <string_view>

#include "cli/console_output.h"

namespace tarvik {

namespace {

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
    return "Tarvik v0.1.8.11\n"
           "Usage: Tarvik [project.tarvk | point-cloud file]   Open the desktop program\n"
           "       Tarvik --tool <tool> [options]             Run one tool without a window\n"
           "       Tarvik --mcp [--show]                      Serve an AI client over MCP\n"
           "\n"
           "Tools: " + names + "\n"
           "Use --tool <tool> --help for tool-specific options.\n"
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
    bool tool_option = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        tool_option = tool_option || arg == "--tool";
        tool_command = tool_command || arg == "--tool" || arg == "--help" || arg == "-h";
    }
    if (!tool_command)
        return 0;
    handled = true;

    const std::string name = cli_tool_name(argc, argv);
    if (name.empty()) {
        // "--help" without a tool asks for the program's own usage; "--tool"
        // without a name is a mistake.
        if (tool_option) {
            cli_write_stderr("ERROR: Missing value after --tool\n\n" + gui_program_usage(tools));
            return 2;
        }
        cli_write_stderr(gui_program_usage(tools));
        return 0;
    }
    int exit_code = 0;
    if (run_point_cloud_utility_cli(tools, name, argc, argv, exit_code))
        return exit_code;

    const CliTool* tool = find_cli_tool(tools, name, kGuiProgram);
    if (tool != nullptr && tool->kind != CliToolKind::Utility)
        return run_row(*tool, argc, argv);

    cli_write_stderr("ERROR: unknown tool '" + name + "'. Run Tarvik --help to list the available tools.\n");
    return 2;
}

} // namespace tarvik
