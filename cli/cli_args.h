#pragma once
// Reading the command line of the tools: the argument vector as the process
// received it, the lookups of the point-cloud utility tools (`Args`), the
// value-after-option step of the option walks, and the gathering of input
// files from --input and --input-dir.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// The argument vector exactly as main received it: the program at index 0,
// "--tool" and the tool name among the rest. main's char** converts to it.
using CliArgv = const char* const*;

// Lookups over the argument vector; nothing is consumed, reordered or checked,
// and arguments no lookup asks for are ignored.
struct Args {
    int argc = 0;
    CliArgv argv = nullptr;

    Args() = default;
    Args(int count, CliArgv vector) : argc(count), argv(vector) {}

    // The argument after the first one equal to `key` (searched from index 1 to
    // argc - 2, so a key in the last position counts as absent); `fallback`
    // when there is none. The value is taken as it is, even when it starts
    // with "--".
    std::string value(const std::string& key, const std::string& fallback) const;
    // True when any argument after the program equals `key`.
    bool has(const std::string& key) const;
    // The value read as a decimal number from its start ("50abc" reads 50);
    // `fallback` when it is empty, holds no number or does not fit a double.
    double number(const std::string& key, double fallback) const;
    // "1", "true" and "yes" (exactly) are true, any other text false, an
    // absent value `fallback`.
    bool flag(const std::string& key, bool fallback) const;
};

// The pieces between commas, in order, empty pieces left out, none trimmed.
std::vector<std::string> split_comma_list(const std::string& text);

// The inputs of tools that take --input a,b,c and/or --input-dir: the --input
// pieces in the order given, then the LAS/LAZ regular files directly inside
// --input-dir; when --input-dir was given, the whole list sorted by path. A
// folder that cannot be opened adds nothing; a failure while stepping through
// it raises std::filesystem::filesystem_error.
std::vector<std::filesystem::path> collect_utility_inputs(const Args& args);

// The value after the option at `index` in an option walk; advances `index`
// onto it. When the option is the last argument, sets `error` to
// "Missing value after <option>" and returns nothing. Never throws.
std::optional<std::string> cli_next_value(int& index, int argc, CliArgv argv, std::string& error);

// True when the two paths name the same file: the same file on disk when both
// exist, else the same lexical path once made absolute and normalised.
bool cli_paths_name_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The checks every single-input tool makes once its options are read: the
// tool word was its own ("Use --tool <name>.") and an input was named
// ("--input is required."). False with the message otherwise.
bool cli_check_tool_and_input(const std::string& tool, const char* expected, const std::filesystem::path& input,
                              std::string& error);

// The output of a tool that writes LAS/LAZ names .las or .laz; false with the
// extension message otherwise.
bool cli_check_las_output_extension(const std::filesystem::path& output, std::string& error);

} // namespace tarvik
