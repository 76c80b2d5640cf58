#pragma once
// The one table of command-line tools. The console program's dispatcher, the
// GUI program's --tool entry and the point-cloud utility dispatcher all look
// tools up here, so a tool is added by adding its row.

#include <span>
#include <string>
#include <string_view>

#include "cli/cli_args.h"

namespace tarvik {

enum class CliToolKind {
    // Reads its options through `Args`; standard exceptions that escape it are
    // reported as "ERROR: <message>" with exit code 3.
    Utility,
    // An options record with its defaults, a parser and a runner. A parse
    // failure is answered by the entry with "ERROR: ..." and the usage text.
    Options,
    // Takes the whole argument vector and answers everything itself.
    Arguments,
};

// Which programs offer a tool.
enum CliProgram : unsigned {
    kConsoleProgram = 1u,
    kGuiProgram = 2u,
    kBothPrograms = kConsoleProgram | kGuiProgram,
};

// Builds the tool's options record with its defaults and parses the argument
// vector into it. Parser false: returns false with `error` set (exactly "help"
// when help was asked for). Parser true: runs the tool, stores its exit code in
// `exit_code` and returns true. The record lives until the runner returned.
using CliOptionsToolFn = bool (*)(int argc, CliArgv argv, std::string& error, int& exit_code);
using CliArgumentsToolFn = int (*)(int argc, CliArgv argv);
using CliUtilityToolFn = int (*)(const Args& args);

struct CliTool {
    const char* name = "";        // matched exactly, case-sensitive
    CliToolKind kind = CliToolKind::Options;
    unsigned programs = kBothPrograms;
    // The usage text of the tool: the entry writes it for an Options tool
    // (on standard output for help, else on standard error); Utility and
    // Arguments tools print their own.
    const char* usage = "";
    CliOptionsToolFn parse_and_run = nullptr;  // Options
    CliArgumentsToolFn run_arguments = nullptr; // Arguments
    CliUtilityToolFn run_utility = nullptr;     // Utility
};

// The parser-then-runner step of an Options row, for a tool whose parser is
// bool(int, CliArgv, Options&, std::string&) and runner int(const Options&).
template <class Options, bool (*Parse)(int, CliArgv, Options&, std::string&), int (*Run)(const Options&)>
bool cli_parse_then_run(int argc, CliArgv argv, std::string& error, int& exit_code) {
    Options options;
    error.clear();
    if (!Parse(argc, argv, options, error))
        return false;
    exit_code = Run(options);
    return true;
}

// Every tool of both programs.
std::span<const CliTool> cli_tools();

// The row named `name` among the rows of `tools` that `program` offers.
const CliTool* find_cli_tool(std::span<const CliTool> tools, std::string_view name, unsigned program);

// The tool name of a command line: the argument after the last "--tool" among
// positions 1 to argc - 2; empty when there is none.
std::string cli_tool_name(int argc, CliArgv argv);

// What a command line without a tool name asks of the program itself: its help
// ("--help" or "-h" anywhere, or "help" as the first argument) or its version
// ("--version" anywhere); help wins when both are given.
enum class CliProgramRequest { None, Help, Version };
CliProgramRequest cli_program_request(int argc, CliArgv argv);

// The message for a command line without a tool name that asks for no help:
// "Missing value after --tool" when "--tool" is the last argument, else
// "--tool is missing", naming "--tool <name>" when an argument is a tool's name
// or close to one.
std::string cli_missing_tool_message(std::span<const CliTool> tools, int argc, CliArgv argv);

// The message for a tool name no row of `program` offers: "unknown tool
// '<name>'." with the closest name suggested, then how to list the tools.
std::string cli_unknown_tool_message(std::span<const CliTool> tools, std::string_view name, unsigned program);

// Runs an Options row. A help request writes the usage text to standard output
// and returns 0; any other parse failure writes "ERROR: <message>", an empty
// line and the usage text to standard error and returns 2. Otherwise returns
// the runner's exit code.
int run_cli_options_tool(const CliTool& tool, int argc, CliArgv argv);

// The point-cloud utility dispatcher over the Utility rows of `tools`: for one
// of their names it runs the tool with `Args` over the whole vector, stores its
// exit code and returns true; a standard exception that escapes the tool is
// reported as "ERROR: <message>" with exit code 3. For any other name it
// returns false and leaves `exit_code` untouched.
bool run_point_cloud_utility_cli(std::span<const CliTool> tools, const std::string& name, int argc, CliArgv argv,
                                 int& exit_code);
bool run_point_cloud_utility_cli(const std::string& name, int argc, CliArgv argv, int& exit_code);

} // namespace tarvik
