/*
 * Keeps ordinary output and a redrawn status line from garbling each other on a terminal. Text for
 * either stream goes through write_around_status, which takes one mutex, wipes the status line,
 * writes, and redraws the line if the text ended one. The error, usage, banner and progress
 * writers build their whole text first and pass it on in a single call, so lines from different
 * threads do not mix. The program name is kept apart, outside that mutex, and is meant to be set
 * before tools run.
 */
#include "cli/console_output.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/startup_environment.h"

namespace tarvik {

namespace {

struct ConsoleState {
    std::mutex mutex;
    std::string status;        // the status line's text
    bool status_shown = false; // drawn as the last line of standard error
};

ConsoleState& console_state() {
    static ConsoleState state;
    return state;
}

// Takes no lock itself: callers hold the console mutex. Flushing at once keeps the two streams in
// order on a shared terminal and shows lines that end in \r.
void put(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Clear the drawn status line before other output.
void hide_status(ConsoleState& state) {
    if (state.status_shown)
        put(stderr, "\r\x1b[K");
    state.status_shown = false;
}

void show_status(ConsoleState& state) {
    if (state.status.empty())
        return;
    // The new text is written over the old and the escape then erases the rest of the row, so a
    // shorter status leaves no tail.
    put(stderr, "\r" + state.status + "\x1b[K");
    state.status_shown = true;
}

void write_around_status(std::FILE* stream, std::string_view text) {
    ConsoleState& state = console_state();
    std::lock_guard lock(state.mutex);
    // Noted first, because hide_status resets the flag.
    const bool had_status = state.status_shown;
    hide_status(state);
    put(stream, text);
    // Output that ends a line gets the status line drawn again beneath it;
    // output that leaves its line open (an engine's "...%\r") keeps it.
    if (had_status && !text.empty() && text.back() == '\n')
        show_status(state);
}

} // namespace

void cli_write_stderr(std::string_view text) { write_around_status(stderr, text); }

void cli_write_stdout(std::string_view text) { write_around_status(stdout, text); }

void cli_set_status_line(std::string_view text) {
    ConsoleState& state = console_state();
    std::lock_guard lock(state.mutex);
    state.status = std::string(text);
    if (state.status.empty())
        hide_status(state);
    else
        show_status(state);
}

void cli_keep_status_line() {
    ConsoleState& state = console_state();
    std::lock_guard lock(state.mutex);
    // The newline moves below the drawn row; hide_status would erase it.
    if (state.status_shown)
        put(stderr, "\n");
    state.status.clear();
    state.status_shown = false;
}

namespace {

std::string& program_name() {
    static std::string name = "TarvikCLI";
    return name;
}

} // namespace

void cli_set_program_name(std::string_view name) { program_name() = std::string(name); }

std::string_view cli_program_name() { return program_name(); }

// previous_ is a copy of its own, taken before the body replaces the name, so scopes can nest and
// unwind in reverse order.
CliProgramNameScope::CliProgramNameScope(std::string_view name) : previous_(program_name()) {
    cli_set_program_name(name);
}

CliProgramNameScope::~CliProgramNameScope() { cli_set_program_name(previous_); }

std::string cli_usage_for_program(std::string_view usage) {
    // A call line starts with one of the two program names followed by
    // " --tool "; the name stands at a line start or after blanks or "Usage: ".
    static constexpr std::string_view kNames[] = {"TarvikCLI --tool ", "Tarvik --tool "};
    const std::string replacement = std::string(cli_program_name()) + " --tool ";
    std::string text;
    text.reserve(usage.size() + 64);
    std::size_t at = 0;
    while (at < usage.size()) {
        bool replaced = false;
        // Testing at == 0 first keeps usage[at - 1] in range.
        const bool word_start = at == 0 || usage[at - 1] == ' ' || usage[at - 1] == '\n';
        if (word_start) {
            for (std::string_view name : kNames) {
                // substr shortens itself near the end of the text, so no length test is needed.
                if (usage.substr(at, name.size()) == name) {
                    text += replacement;
                    at += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            text.push_back(usage[at++]);
    }
    return text;
}

void cli_write_usage(std::string_view usage, bool help) {
    const std::string text = cli_usage_for_program(usage);
    if (help)
        cli_write_stdout(text);
    else
        cli_write_stderr(text);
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
    // The blanks cover what a longer line left behind: 5% after 100% is two characters shorter.
    line.append("%   \r");
    cli_write_stderr(line);
}

std::string cli_number_text(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Integer division rounds down, so 2 of 3 gives 66 and 100 appears only when done reaches total.
long long cli_percent_of(long long done, long long total) { return total == 0 ? 0 : done * 100 / total; }

} // namespace tarvik
