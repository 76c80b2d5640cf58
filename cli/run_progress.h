#pragma once
// Progress of a long console run over many tiles or files: how many are done
// and an estimate of the time left, on standard error. On a terminal it is the
// status line (console_output.h), rewritten in place and kept below the run's
// other lines; when standard error is a file or a pipe each report is a plain
// line of its own, so logs stay readable.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvik {

// "12 s", "3 min 05 s", "1 h 02 min": a duration as the progress line shows it.
std::string cli_duration_text(double seconds);

// "<label>: <done>/<total> <unit> done, about <time> left" (no estimate before
// the first item is done, none once all are).
std::string cli_run_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                                  std::string_view unit, double elapsed_seconds);

class CliRunProgress {
public:
    // `unit` names the items in the plural ("tiles", "files"). Reports nothing
    // for a run of fewer than two items. `terminal` is whether standard error
    // is a terminal (see cli_stderr_is_terminal).
    CliRunProgress(std::string label, std::uint64_t total, std::string unit, bool terminal);
    CliRunProgress(std::string label, std::uint64_t total, std::string unit);
    ~CliRunProgress(); // ends the rewritten line
    CliRunProgress(const CliRunProgress&) = delete;
    CliRunProgress& operator=(const CliRunProgress&) = delete;

    // One more item is done. Thread-safe.
    void item_done();
    // Sets the count of items done. Thread-safe.
    void set_done(std::uint64_t done);
    // Ends the rewritten line with a line feed (once); later reports start a
    // new one.
    void finish();

private:
    void report_locked();

    std::mutex mutex_;
    std::string label_;
    std::string unit_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = static_cast<std::uint64_t>(-1);
    bool terminal_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

// Counts one item of a run done when it leaves its scope, whichever way the
// item's work ends.
class CliProgressItem {
public:
    explicit CliProgressItem(CliRunProgress& progress) : progress_(progress) {}
    ~CliProgressItem() { progress_.item_done(); }
    CliProgressItem(const CliProgressItem&) = delete;
    CliProgressItem& operator=(const CliProgressItem&) = delete;

private:
    CliRunProgress& progress_;
};

// Whether standard error is a terminal.
bool cli_stderr_is_terminal();

} // namespace tarvik
