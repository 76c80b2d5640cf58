#include "runtime/crash_report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// Everything the fault handler reads lives in fixed buffers filled outside the
// handler, because a handler may only use async-signal-safe calls: no locks it
// would wait for, no allocation, no stdio.
constexpr std::size_t kTextSize = 256;
constexpr std::size_t kPathSize = 4096;

struct CrashContext {
    char tool[kTextSize] = "startup";
    char stage[kTextSize] = "startup";
    char project_logs[kPathSize] = "";
    char global_logs[kPathSize] = "";
    long utc_offset_seconds = 0;
};

CrashContext g_context;
std::atomic<bool> g_reporting{false};
bool g_installed = false;
alignas(16) char g_alt_stack[64 * 1024];

void copy_text(char* dst, std::size_t size, const std::string& src) {
    const std::size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

long current_utc_offset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

// Refreshes the global Logs folder and the time-zone offset; called under log_mutex.
void refresh_paths_locked() {
    copy_text(g_context.global_logs, kPathSize, logs_directory().string());
    g_context.utc_offset_seconds = current_utc_offset();
}

// --- async-signal-safe helpers -------------------------------------------------

struct Line {
    char data[2 * kPathSize];
    std::size_t size = 0;
    void add(const char* s) {
        while (*s && size + 1 < sizeof(data))
            data[size++] = *s++;
        data[size] = '\0';
    }
    void add_uint(unsigned long long v, int min_digits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 24);
        while (n < min_digits && n < 24)
            digits[n++] = '0';
        while (n > 0 && size + 1 < sizeof(data))
            data[size++] = digits[--n];
        data[size] = '\0';
    }
};

void add_timestamp(Line& line) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec) + g_context.utc_offset_seconds;
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2)
        ++year;
    line.add_uint(static_cast<unsigned long long>(year), 4);
    line.add("-");
    line.add_uint(static_cast<unsigned long long>(month), 2);
    line.add("-");
    line.add_uint(static_cast<unsigned long long>(day), 2);
    line.add(" ");
    line.add_uint(static_cast<unsigned long long>(secs / 3600), 2);
    line.add(":");
    line.add_uint(static_cast<unsigned long long>((secs / 60) % 60), 2);
    line.add(":");
    line.add_uint(static_cast<unsigned long long>(secs % 60), 2);
}

void append_to_file(const char* folder, const char* name, const Line& line) {
    if (!folder[0])
        return;
    char path[kPathSize + 64];
    std::size_t n = 0;
    for (const char* s = folder; *s && n + 1 < sizeof(path); ++s)
        path[n++] = *s;
    if (n + 1 < sizeof(path))
        path[n++] = '/';
    for (const char* s = name; *s && n + 1 < sizeof(path); ++s)
        path[n++] = *s;
    path[n] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < line.size) {
        const ssize_t w = ::write(fd, line.data + done, line.size - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

void make_folders(const char* folder) {
    char path[kPathSize];
    std::size_t n = 0;
    for (const char* s = folder; *s && n + 1 < sizeof(path); ++s) {
        path[n++] = *s;
        if (*s == '/' && n > 1) {
            path[n - 1] = '\0';
            ::mkdir(path, 0755);
            path[n - 1] = '/';
        }
    }
    path[n] = '\0';
    ::mkdir(path, 0755);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void write_reports(const char* summary) {
    // Only the first fault reports; a fault inside the report goes straight to the
    // default action.
    if (g_reporting.exchange(true))
        return;
    Line tail;
    tail.add(summary);
    tail.add(" | tool=");
    tail.add(g_context.tool);
    tail.add(" | stage=");
    tail.add(g_context.stage);

    // The log entry is skipped when another thread (or this one) holds the log lock:
    // waiting for it could hang the report.
    if (log_mutex.try_lock()) {
        Line entry;
        add_timestamp(entry);
        entry.add(" [FATAL] ");
        entry.add(tail.data);
        entry.add("\n");
        append_to_file(g_context.global_logs, "Tarvik.log", entry);
        log_mutex.unlock();
    }

    Line report;
    add_timestamp(report);
    report.add(" ");
    report.add(tail.data);
    report.add("\n");
    make_folders(g_context.global_logs);
    append_to_file(g_context.global_logs, "last_crash.txt", report);
    if (g_context.project_logs[0]) {
        make_folders(g_context.project_logs);
        append_to_file(g_context.project_logs, "last_crash.txt", report);
    }

    static const char kMessage[] =
        "Tarvik encountered an unexpected error. A crash report was saved in the active project's Logs folder "
        "and the Tarvik global Logs folder.\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
}

void fault_handler(int sig, siginfo_t*, void*) {
    Line summary;
    summary.add("Unhandled signal ");
    summary.add_uint(static_cast<unsigned long long>(sig));
    summary.add(" (");
    summary.add(signal_name(sig));
    summary.add(")");
    write_reports(summary.data);
    // SA_RESETHAND restored the default action: raising again ends the process
    // the way the fault would have.
    ::raise(sig);
}

void terminate_handler() {
    std::string summary = "Unhandled C++ exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            summary += ": ";
            summary += e.what();
        } catch (...) {
        }
    }
    write_reports(summary.c_str());
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

std::string crash_summary_for_signal(int sig) {
    return "Unhandled signal " + std::to_string(sig) + " (" + signal_name(sig) + ")";
}

void install_crash_handler() {
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        refresh_paths_locked();
    }
    if (g_installed)
        return;
    g_installed = true;

    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof(g_alt_stack);
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_sigaction = fault_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(sig, &action, nullptr);
    std::set_terminate(terminate_handler);
}

void set_crash_context(const fs::path& project_logs_folder, const std::string& tool, const std::string& stage) {
    try {
        std::lock_guard<std::mutex> lock(log_mutex);
        copy_text(g_context.project_logs, kPathSize, project_logs_folder.string());
        copy_text(g_context.tool, kTextSize, tool.empty() ? std::string("unknown") : tool);
        copy_text(g_context.stage, kTextSize, stage.empty() ? std::string("unknown") : stage);
        refresh_paths_locked();
    } catch (...) {
    }
}

void set_crash_stage(const std::string& stage) {
    try {
        std::lock_guard<std::mutex> lock(log_mutex);
        copy_text(g_context.stage, kTextSize, stage.empty() ? std::string("unknown") : stage);
    } catch (...) {
    }
}

std::string crash_tool() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return g_context.tool;
}

std::string crash_stage() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return g_context.stage;
}

namespace {

void set_tool_and_stage(const std::string& tool, const std::string& stage) {
    try {
        std::lock_guard<std::mutex> lock(log_mutex);
        copy_text(g_context.tool, kTextSize, tool.empty() ? std::string("unknown") : tool);
        copy_text(g_context.stage, kTextSize, stage.empty() ? std::string("unknown") : stage);
    } catch (...) {
    }
}

} // namespace

CrashToolScope::CrashToolScope(const std::string& tool, const std::string& stage)
    : previous_tool_(crash_tool()), previous_stage_(crash_stage()) {
    set_tool_and_stage(tool, stage);
}

CrashToolScope::~CrashToolScope() { set_tool_and_stage(previous_tool_, previous_stage_); }

} // namespace tarvik
