/*
 * Turns a running count of finished items into progress text on standard error. The public calls
 * change the count under one mutex and hand over to report_locked, which decides whether a report
 * is due and sends it either to the rewritten status line or out as a plain line. The last
 * reported count is remembered, so an unchanged count prints nothing.
 */
#include "cli/run_progress.h"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "cli/console_output.h"

namespace tarvik {

namespace {

std::string two_digits(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// A plain line per item for short runs; for long ones a line per percent, so
// a log of thousands of tiles stays short.
bool plain_line_due(std::uint64_t done, std::uint64_t reported, std::uint64_t total) {
    // The first report has to be caught here, because the all-ones start value of `reported` would
    // wrap in the percent arithmetic below.
    if (done == total || reported == static_cast<std::uint64_t>(-1) || total <= 100)
        return true;
    // With 5000 items, going from 49 to 50 done moves the whole percent from 0 to 1 and prints; 51
    // stays at 1 and does not.
    return done * 100 / total != reported * 100 / total;
}

} // namespace

std::string cli_duration_text(double seconds) {
    // Negative, infinite and NaN input becomes 0, so llround gets a finite value. Rounding comes
    // before the unit is chosen: 59.6 gives "1 min 00 s".
    const long long s = std::isfinite(seconds) && seconds > 0.0 ? std::llround(seconds) : 0;
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + two_digits(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + two_digits((s % 3600) / 60) + " min";
}

std::string cli_run_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                                  std::string_view unit, double elapsed_seconds) {
    std::string line(label);
    line += ": " + std::to_string(done) + "/" + std::to_string(total) + " ";
    line.append(unit);
    line += " done";
    if (done > 0 && done < total) {
        // Assumes the remaining items take the average time so far: 10 of 40 done in 30 s leaves 3
        // s times 30, shown as "1 min 30 s".
        const double left = elapsed_seconds / static_cast<double>(done) * static_cast<double>(total - done);
        line += ", about " + cli_duration_text(left) + " left";
    }
    return line;
}

bool cli_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

CliRunProgress::CliRunProgress(std::string label, std::uint64_t total, std::string unit, bool terminal)
    : label_(std::move(label)), unit_(std::move(unit)), total_(total), terminal_(terminal),
      start_(std::chrono::steady_clock::now()) {}

CliRunProgress::CliRunProgress(std::string label, std::uint64_t total, std::string unit)
    : CliRunProgress(std::move(label), total, std::move(unit), cli_stderr_is_terminal()) {}

CliRunProgress::~CliRunProgress() { finish(); }

void CliRunProgress::item_done() {
    std::lock_guard lock(mutex_);
    if (done_ < total_)
        ++done_;
    report_locked();
}

void CliRunProgress::set_done(std::uint64_t done) {
    std::lock_guard lock(mutex_);
    done_ = done < total_ ? done : total_;
    report_locked();
}

void CliRunProgress::finish() {
    std::lock_guard lock(mutex_);
    if (terminal_ && drawn_)
        cli_keep_status_line();
    drawn_ = false;
}

void CliRunProgress::report_locked() {
    if (total_ < 2 || done_ == reported_)
        return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (terminal_) {
        // A terminal redraws at most ten times a second, but always shows the
        // first and the last count.
        if (drawn_ && done_ != total_ && now - last_draw_ < std::chrono::milliseconds(100))
            return;
        last_draw_ = now;
        reported_ = done_;
        cli_set_status_line(cli_run_progress_line(label_, done_, total_, unit_, elapsed));
        drawn_ = true;
        if (done_ == total_) {
            cli_keep_status_line();
            drawn_ = false;
        }
        return;
    }
    if (!plain_line_due(done_, reported_, total_))
        return;
    reported_ = done_;
    cli_write_stderr(cli_run_progress_line(label_, done_, total_, unit_, elapsed) + "\n");
}

} // namespace tarvik
