#include "cli/console_output.h"

#include <charconv>
#include <cstdio>

#include "runtime/startup_environment.h"

namespace tarvik {

void cli_write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void cli_write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void cli_write_error(std::string_view message) {
    std::string line = "ERROR: ";
    line.append(message);
    line.push_back('\n');
    cli_write_stderr(line);
}

void cli_write_output_error(const std::filesystem::path& output, std::string_view reason) {
    std::string message = "could not write " + output.string();
    if (!reason.empty()) {
        message += ": ";
        message.append(reason);
    }
    cli_write_error(message);
}

void cli_write_banner(std::string_view title) {
    std::string line = "Tarvik ";
    line.append(title);
    line.append(" v");
    line.append(kTarvikVersion);
    line.push_back('\n');
    cli_write_stderr(line);
}

void cli_write_progress(std::string_view prefix, std::string_view message, long long value) {
    std::string line(prefix);
    line.append(message);
    line.append(": ");
    line.append(std::to_string(value));
    line.append("%   \r");
    cli_write_stderr(line);
}

std::string cli_number_text(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

long long cli_percent_of(long long done, long long total) { return total == 0 ? 0 : done * 100 / total; }

} // namespace tarvik
