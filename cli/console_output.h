#pragma once
// What the tool runners write on the console: standard output carries only
// result lines; banners, progress, warnings and "ERROR: " lines go to
// standard error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

// Writes the text unchanged to standard error / standard output. A status
// line (below) is cleared first and, after text that ends a line, drawn again
// beneath it. Thread-safe.
void cli_write_stderr(std::string_view text);
void cli_write_stdout(std::string_view text);

// A status line at the foot of a terminal's standard error (the progress of a
// long run): rewritten in place by each call, never torn by other output.
// Only for a terminal; empty text takes the line away.
void cli_set_status_line(std::string_view text);
// Leaves the status line on screen as an ordinary line; the next status line
// starts below it.
void cli_keep_status_line();

// The program whose entry runs the tools ("TarvikCLI" or "Tarvik"), set by
// that entry before any tool runs; usage texts name it in their call lines.
// "TarvikCLI" until an entry sets another.
void cli_set_program_name(std::string_view name);
std::string_view cli_program_name();

// Names the running program while it lives and restores the earlier name
// afterwards (an entry run inside another program, as in tests).
class CliProgramNameScope {
public:
    explicit CliProgramNameScope(std::string_view name);
    ~CliProgramNameScope();
    CliProgramNameScope(const CliProgramNameScope&) = delete;
    CliProgramNameScope& operator=(const CliProgramNameScope&) = delete;

private:
    std::string previous_;
};

// The usage text with every call line ("TarvikCLI --tool ...", "Tarvik --tool
// ...") naming the running program.
std::string cli_usage_for_program(std::string_view usage);

// Writes a tool's usage text for the running program: on standard output when
// the user asked for help (so it can be paged or piped), else on standard
// error after the tool's "ERROR: " line.
void cli_write_usage(std::string_view usage, bool help);

// "ERROR: <message>\n" on standard error.
void cli_write_error(std::string_view message);

// "ERROR: could not write <output>: <reason>\n": a requested output that was
// not written, named (the reason may name only a folder on its way).
void cli_write_output_error(const std::filesystem::path& output, std::string_view reason);

// "Tarvik <title> v<version>\n" on standard error, e.g. "Tarvik ground filtering v0.1.8.11".
void cli_write_banner(std::string_view title);

// One progress line on standard error that the next one overwrites:
// "<prefix><message>: <value>%   \r".
void cli_write_progress(std::string_view prefix, std::string_view message, long long value);
// A number as an output stream prints it by default ("%g": six significant
// digits, no trailing zeros: 1, 0.05, 4.5e+06), whatever the process locale.
std::string cli_number_text(double value);

// The percentage of a counting callback: done x 100 / total in integers, 0 for total 0.
long long cli_percent_of(long long done, long long total);

} // namespace tarvik
