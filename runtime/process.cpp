/*
 * Runs outside programs through posix_spawn, either to completion or detached. A waited-for run
 * passes from run_external_process, which holds the mutex and opens the log file, to
 * spawn_and_wait, which hands the started child to wait_for_child for polling. The outcome returns
 * as a SpawnResult, and the captured text is then read back through the descriptor the child wrote
 * to. Detached programs take a separate path: a background thread collects their exit status, and
 * only the log hears of a later failure.
 */
#include "runtime/process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/log.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// Checked before each read, not after it, so the text can pass the limit by up to one block: with
// full 4096-byte reads, the 17th still happens at 65536 and the text ends at 69632 bytes. It is
// the start of the output that is kept.
constexpr std::size_t kCapturedTextLimit = 65536;
// Bounds the wait for a killed child to be reaped, so a process that is slow to die cannot hold
// the caller indefinitely.
constexpr int kKillGraceMs = 5000;

// Runs share one captured-output file; serialising them keeps each run's output
// whole and its message pointing at what that run printed.
std::mutex g_run_mutex;

// While started is false only spawn_errno has meaning; once it is true, timed_out and exit_code
// describe the run. The exit code starts at 1, so a result nobody filled in never reads as
// success.
struct SpawnResult {
    bool started = false;
    int spawn_errno = 0;
    bool timed_out = false;
    int exit_code = 1;
};

// Waits for the child; on time-out kills its whole process group (browsers start
// helpers of their own) and reports code 124.
SpawnResult wait_for_child(pid_t pid, int timeout_ms) {
    SpawnResult r;
    r.started = true;
    using clock = std::chrono::steady_clock;
    // A negative time-out counts as 0. Even then the child is polled once before the deadline is
    // tested, so one that has already ended reports its own exit code.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int status = 0;
    // The pause doubles while it is below 20 ms: 1, 2, 4, 8, 16, then 32 ms from there on. Short
    // programs are noticed quickly and long ones cost few wake-ups.
    auto sleep_step = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        // An interrupted call is simply tried again. On other errors the child's status cannot be
        // had, so the run counts as started but failed with code 1.
        if (w < 0 && errno != EINTR) {
            r.exit_code = 1;
            return r;
        }
        // The negative pid addresses a process group, which works because spawn_and_wait makes the
        // child leader of a group numbered like its own pid. Without that attribute the helpers
        // would survive the time-out.
        if (clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            const auto grace = clock::now() + std::chrono::milliseconds(kKillGraceMs);
            while (::waitpid(pid, &status, WNOHANG) == 0 && clock::now() < grace)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.timed_out = true;
            r.exit_code = 124;
            return r;
        }
        std::this_thread::sleep_for(sleep_step);
        if (sleep_step < std::chrono::milliseconds(20))
            sleep_step *= 2;
    }
    // Death by a signal is folded into the exit code the way shells do it: SIGKILL, number 9,
    // gives 137.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exit_code = 128 + WTERMSIG(status);
    return r;
}

// The argument list as posix_spawn takes it, ended by a null pointer; the
// texts must outlive it.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    // One extra place for the closing null pointer. The entries point into the strings themselves,
    // so changing the list before the spawn would leave them dangling.
    argv.reserve(argv_text.size() + 1);
    for (const std::string& a : argv_text)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts argv[0] with stdin from /dev/null and stdout/stderr on output_fd, in
// its own process group, inside working_dir (when not empty).
SpawnResult spawn_and_wait(const std::vector<std::string>& argv_text, bool search_path, int output_fd,
                           const fs::path& working_dir, int timeout_ms) {
    SpawnResult r;
    std::vector<char*> argv = argv_pointers(argv_text);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both streams become duplicates of one open file and share its write position, so errors and
    // normal output follow each other instead of overwriting. The duplicates lack close-on-exec,
    // so they stay open in the program even though the original descriptor does not.
    if (output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    const int rc = search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                               : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc is kept here and errno is not consulted.
    if (rc != 0) {
        r.spawn_errno = rc;
        return r;
    }
    return wait_for_child(pid, timeout_ms);
}

} // namespace

std::filesystem::path find_executable_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty())
        return {};
    std::string_view rest = path;
    while (true) {
        // For "/usr/bin::bin:/opt/x" the loop tries /usr/bin, skips the empty entry and "bin",
        // then tries /opt/x. Without a further colon, substr takes all that remains, so the last
        // folder is searched too.
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && folder.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / name;
            std::error_code ec;
            // The file test matters because folders usually carry execute permission as well and
            // would pass access alone.
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

std::string quote_process_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

bool run_external_process(const fs::path& executable, const std::vector<std::string>& arguments, int timeout_ms,
                          std::string* error) {
    try {
        if (error)
            error->clear();
        std::error_code ec;
        if (executable.empty() || !fs::is_regular_file(executable, ec)) {
            if (error)
                *error = "Executable does not exist: " + executable.string();
            return false;
        }

        // Taken before the log is truncated and held until the function returns. Time spent
        // waiting here does not count against timeout_ms, whose deadline is set only after the
        // child has started.
        std::lock_guard<std::mutex> lock(g_run_mutex);
        const fs::path log_path = logs_directory() / "last_external_tool_output.txt";
        // Opened for reading too, because the same descriptor serves to read the output back;
        // truncation drops the previous run's text.
        const int fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (error)
                *error = "Could not create external-tool diagnostic log.";
            return false;
        }

        std::vector<std::string> argv_text;
        argv_text.reserve(arguments.size() + 1);
        argv_text.push_back(executable.string());
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        // The child runs in the executable's own folder, so relative paths among the arguments are
        // resolved from there and not from the caller's current folder.
        const SpawnResult run = spawn_and_wait(argv_text, false, fd, executable.parent_path(), timeout_ms);
        if (!run.started) {
            ::close(fd);
            if (error)
                *error = "posix_spawn failed (errno " + std::to_string(run.spawn_errno) + ") for: " + executable.string();
            return false;
        }

        // The child's writes moved the shared file position, so reading must first return to the
        // start.
        std::string captured;
        ::lseek(fd, 0, SEEK_SET);
        char block[4096];
        while (captured.size() <= kCapturedTextLimit) {
            const ssize_t n = ::read(fd, block, sizeof(block));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            captured.append(block, static_cast<std::size_t>(n));
        }
        ::close(fd);

        if (!run.timed_out && run.exit_code == 0)
            return true;
        if (error) {
            std::string text = "External tool exited with code " + std::to_string(run.exit_code) + ".";
            if (run.timed_out)
                text += " The process timed out.";
            if (!captured.empty())
                text += "\n\nFFmpeg output:\n" + captured;
            text += "\n\nDiagnostic log: " + log_path.string();
            *error = std::move(text);
        }
        return false;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    } catch (...) {
        if (error)
            *error = "Unknown external-tool execution error";
        return false;
    }
}

bool start_detached_process(const std::vector<std::string>& argv_text, std::string* error) {
    try {
        if (error)
            error->clear();
        if (argv_text.empty() || argv_text.front().empty()) {
            if (error)
                *error = "No program to start";
            return false;
        }
        std::vector<char*> argv = argv_pointers(argv_text);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // A session of its own: the viewer it hands the file to outlives this
        // program's process group and its terminal.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            if (error)
                *error = "Could not start " + argv_text.front() + " (errno " + std::to_string(rc) + ")";
            return false;
        }
        // Reaped in the background so that it leaves no zombie; it is never
        // waited for on the caller's thread and never killed.
        const std::string name = argv_text.front();
        // Pid and name are captured by value, since the thread can outlive both this call and the
        // caller's argument list.
        std::thread([pid, name] {
            int status = 0;
            pid_t w = -1;
            do {
                w = ::waitpid(pid, &status, 0);
            } while (w < 0 && errno == EINTR);
            if (w == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                write_log_line("ERROR", name + " failed with code " + std::to_string(WEXITSTATUS(status)));
        }).detach();
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    } catch (...) {
        if (error)
            *error = "Unknown error while starting a program";
        return false;
    }
}

bool open_path_in_shell(const fs::path& path, std::string* error) {
    // A local message lets a failure be logged even when the caller passes no error pointer.
    // Success means only that xdg-open was started.
    std::string message;
    if (start_detached_process({"xdg-open", path.string()}, &message))
        return true;
    write_log_line("ERROR", message.empty() ? std::string("Could not open path") : message);
    if (error)
        *error = message;
    return false;
}

} // namespace tarvik
