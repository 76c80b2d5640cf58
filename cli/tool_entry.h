#pragma once
// The --tool entry of the GUI program: main calls it before any application
// object or window exists and returns its code at once when the command line
// was a tool run.

#include <span>
#include <string>

#include "cli/cli_args.h"
#include "cli/tool_table.h"

namespace tarvik {

// The desktop program's own usage: how it starts and the tools of `tools` that
// its --tool entry offers.
std::string gui_program_usage(std::span<const CliTool> tools);

// Sets `handled` when an argument after the program is "--tool", "--help",
// "-h" or "--version", and then answers the command line: the named tool runs
// (the point-cloud utility tools first, then the GUI program's rows) and its
// exit code is returned; without a tool name "--help" or "-h" prints the
// program's own usage and the exit-code table and "--version" the version on
// standard output (exit 0); "--tool" without a name, or a name no row offers,
// is refused with a message (exit 2). Otherwise returns 0 with `handled` false.
// Catches nothing: exceptions of a runner reach main.
int run_cli_if_requested(int argc, CliArgv argv, bool& handled);
// The same over another tool table.
int run_cli_if_requested(std::span<const CliTool> tools, int argc, CliArgv argv, bool& handled);

} // namespace tarvik
