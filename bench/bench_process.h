#pragma once
// Runs a program as a child process (standard streams to /dev/null, or its
// output streams to a file when one is named) and measures it from outside: wall time, CPU time of the child and its threads
// and its peak resident memory, as the kernel counted them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarvik::bench {

struct ProcessTimes {
    double wall = -1.0;
    double cpu = -1.0;
    double peak_bytes = -1.0;
    int code = -1; // exit code; -1 when it could not start or died by a signal
};

inline ProcessTimes run_process(const std::vector<std::string>& args, const std::string& output_file = {})
{
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    ProcessTimes times;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return times;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return times;
    times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    times.peak_bytes = 1024.0 * static_cast<double>(usage.ru_maxrss);
    if (WIFEXITED(status))
        times.code = WEXITSTATUS(status);
    return times;
}

// A field of this process's /proc/self/status in bytes ("VmHWM", "VmRSS");
// -1 where it is not there.
inline double status_bytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string head = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0)
            return 1024.0 * std::strtod(line.c_str() + head.size(), nullptr);
    return -1.0;
}

// Lowers this process's high-water mark (VmHWM) to its present resident size,
// so that the next phase's peak is its own.
inline void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace tarvik::bench
