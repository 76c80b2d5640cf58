#pragma once
// Runs the built TarvikCLI, or another program, as a child process with empty
// stdin and its two output streams captured in files of a test folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace tarvik::test {

struct ProgramRun {
    int code = -1; // exit code; -1 when the program could not start or died by a signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs `texts` (the program first, then its arguments) with empty standard
// input and its two output streams in stdout.txt and stderr.txt of `folder`.
// With `timeout_seconds` above 0 a program still running then is killed (and
// reported as timed out), so a test of something that could block ends.
inline ProgramRun run_command(std::vector<std::string> texts, const std::filesystem::path& folder,
                              int timeout_seconds = 0) {
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string out_path = (folder / "stdout.txt").string();
    const std::string err_path = (folder / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    pid_t done = 0;
    if (timeout_seconds > 0) {
        for (int waited_ms = 0; (done = waitpid(pid, &status, WNOHANG)) == 0; waited_ms += 10) {
            if (waited_ms >= timeout_seconds * 1000) {
                kill(pid, SIGKILL);
                run.timed_out = true;
                done = waitpid(pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    } else {
        done = waitpid(pid, &status, 0);
    }
    if (done == pid && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    run.out = read_text_file(out_path);
    run.err = read_text_file(err_path);
    return run;
}

// The built TarvikCLI with `args`.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& folder,
                              int timeout_seconds = 0) {
    std::vector<std::string> texts = {TARVIK_CLI_PATH};
    texts.insert(texts.end(), args.begin(), args.end());
    return run_command(std::move(texts), folder, timeout_seconds);
}

} // namespace tarvik::test
