#pragma once
// The console program's tool dispatcher and the guarded body of its main.

#include <span>
#include <string>

#include "cli/cli_args.h"
#include "cli/tool_table.h"

namespace tarvik {

// The tool overview printed for a call without a tool name.
extern const char* const kConsoleOverview;

// The program's help: the overview and the exit-code table.
std::string console_program_help();

// Finds the tool named by the last "--tool" pair and returns its exit code:
// the point-cloud utility tools first, then the console program's rows.
// Without a tool name: no argument prints the overview on standard error
// (exit 0); "--help", "-h" or "help" print the program's help and "--version"
// the version on standard output (exit 0); anything else is refused with the
// missing --tool named and the overview (exit 2). An unknown name is refused
// with the closest tool suggested (exit 2). Exceptions of the tools pass
// through.
int run_console_tool(int argc, CliArgv argv);
// The same over another tool table.
int run_console_tool(std::span<const CliTool> tools, int argc, CliArgv argv);

// Runs `dispatch` and turns an escaping exception into the exit code: a
// standard exception prints "FATAL: <message>" and logs "CLI exception:
// <message>" (100); anything else prints "FATAL: unknown exception" and logs
// "CLI unknown exception" (101).
using ConsoleDispatch = int (*)(int argc, CliArgv argv);
int run_console_guarded(ConsoleDispatch dispatch, int argc, CliArgv argv);

} // namespace tarvik
