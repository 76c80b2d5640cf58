#pragma once
// Where the benchmark programs find the shared sample data.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::bench {

// $TARVIK_SHARED_DATA when set, else the nearest shared/data folder above the
// working directory, else the usual checkout place.
inline std::filesystem::path shared_data_dir()
{
    if (const char* env = std::getenv("TARVIK_SHARED_DATA"))
        return env;
    for (std::filesystem::path p = std::filesystem::current_path(); !p.empty(); p = p.parent_path()) {
        if (std::filesystem::is_directory(p / "shared" / "data"))
            return p / "shared" / "data";
        if (p == p.parent_path())
            break;
    }
    return "/work/shared/data";
}

// The files named on the command line, else the four bcts tiles. False, with a
// message on stderr, when one of them is missing.
inline bool bench_inputs_or_bcts(int argc, char** argv, std::vector<std::filesystem::path>& inputs)
{
    for (int i = 1; i < argc; ++i)
        inputs.emplace_back(argv[i]);
    if (inputs.empty()) {
        const auto dir = shared_data_dir() / "bcts";
        for (int k = 1; k <= 4; ++k)
            inputs.push_back(dir / ("bcts_" + std::to_string(k) + ".laz"));
    }
    for (const auto& p : inputs)
        if (!std::filesystem::exists(p)) {
            std::fprintf(stderr, "missing %s (set TARVIK_SHARED_DATA or pass files)\n", p.string().c_str());
            return false;
        }
    return true;
}

// The four bcts tiles as one comma-separated --input list. False, naming the
// missing tile on stdout, when one of them is absent.
inline bool bcts_input_list(std::string& list)
{
    list.clear();
    for (int k = 1; k <= 4; ++k) {
        const std::filesystem::path tile = shared_data_dir() / "bcts" / ("bcts_" + std::to_string(k) + ".laz");
        if (!std::filesystem::exists(tile)) {
            std::printf("%s is missing\n", tile.string().c_str());
            return false;
        }
        list += (list.empty() ? "" : ",") + tile.string();
    }
    return true;
}

// The non-empty pieces of a comma-separated option value.
inline std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, ',');)
        if (!piece.empty())
            out.push_back(piece);
    return out;
}

// The one-minute load average, to print beside figures taken on a shared
// machine; "unknown" where /proc does not tell it.
inline std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "unknown" : first;
}

// Seconds of a clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID …).
inline double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// What one call cost: wall seconds, CPU seconds of every thread of the
// process, and CPU seconds of the calling thread alone (the part no worker
// shares).
struct RunCost {
    double seconds = 0.0;
    double cpu = 0.0;
    double caller = 0.0;
};

template <typename Call>
RunCost run_cost(Call&& call)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    call();
    RunCost cost;
    cost.caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    cost.cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return cost;
}

// Keeps each figure's least over repeated runs, so that a moment of
// contention on a shared machine weighs less; the first run sets them.
inline void keep_least(RunCost& least, const RunCost& run, bool first_run)
{
    if (first_run) {
        least = run;
        return;
    }
    least.seconds = std::min(least.seconds, run.seconds);
    least.cpu = std::min(least.cpu, run.cpu);
    least.caller = std::min(least.caller, run.caller);
}

} // namespace tarvik::bench
