// Start-up time of the console program: the median wall time of a run that
// does no work (no arguments: the overview), next to its 0.05 s floor, and
// for scale a run that names a file's CRS (which loads GDAL and PROJ).
// Usage: bench_startup [path to TarvikCLI] [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"

extern char** environ;

namespace {

double run_once(const std::vector<std::string>& args)
{
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1.0;
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(const std::vector<std::string>& args, int runs)
{
    std::vector<double> times;
    run_once(args); // warm the file cache
    for (int k = 0; k < runs; ++k)
        times.push_back(run_once(args));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : TARVIK_CLI_PATH;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const double bare = median_of({program}, runs);
    std::printf("start-up, no work:       %.3f s median of %d runs (floor 0.050 s)\n", bare, runs);
    const std::filesystem::path sample = tarvik::bench::shared_data_dir() / "bcts" / "bcts_1.laz";
    if (std::filesystem::exists(sample)) {
        const double info = median_of({program, "--tool", "las-info", "--input", sample.string()}, runs);
        std::printf("las-info naming a CRS:   %.3f s median of %d runs (loads GDAL and PROJ)\n", info, runs);
    }
    return 0;
}
