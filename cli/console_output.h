#pragma once
// What the tool runners write on the console: standard output carries only
// result lines; banners, progress, warnings and "ERROR: " lines go to
// standard error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

// Writes the text unchanged to standard error / standard output.
void cli_write_stderr(std::string_view text);
void cli_write_stdout(std::string_view text);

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
