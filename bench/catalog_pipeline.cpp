// One catalog terrain pipeline run over a folder (default: the four bcts
// tiles), printing the wall time, the stage sums, the tiles computed at once,
// the memory the gate let in and the process's peak resident memory.
// Usage: bench_catalog_pipeline [folder] [workers] [memory budget MiB] [ptd|existing]
// The outputs go to a temporary folder that is removed afterwards.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench_data.h"
#include "catalog/catalog_pipeline.h"

namespace {

namespace fs = std::filesystem;

// Scans the kernel's status text for the VmHWM line, whose figure is in kB. atol skips the blanks
// after the six-character label and stops at the unit; the integer division rounds down, so 2047
// kB gives "1 MiB". If the file cannot be opened, the first getline fails and the result is
// "unknown".
std::string peak_resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::to_string(std::atol(line.c_str() + 6) / 1024) + " MiB";
    return "unknown";
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tarvik;
    CatalogTerrainPipelineOptions o;
    // Must come before the assignments below, which override some of these defaults.
    o.apply_command_line_defaults();
    o.input_dir = argc > 1 ? fs::path(argv[1]) : bench::shared_data_dir() / "bcts";
    o.workers = argc > 2 ? std::atoi(argv[2]) : 0;
    o.memory_budget_mb = argc > 3 ? std::atof(argv[3]) : 1024.0;
    // Only the exact word "existing" turns this on; "ptd", any other word or no argument leaves it
    // false.
    o.use_existing_ground = argc > 4 && std::string(argv[4]) == "existing";
    o.build_index = false;
    // The process id keeps benchmarks running at the same time out of each other's folder.
    const fs::path out = fs::temp_directory_path() / ("tarvik_bench_catalog_" + std::to_string(::getpid()));
    o.output_dir = out;

    CatalogPipelineRun run;
    run.options = o;
    std::string error;
    // Started before the preparation, so its cost counts in the wall time.
    const auto start = std::chrono::steady_clock::now();
    if (!prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    run_catalog_pipeline_tiles(run);
    // Taken before the folder is removed, so that the deletion is not timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    std::uint64_t points = 0, estimates = 0;
    double read = 0, ground = 0, terrain = 0, dtm = 0, write = 0;
    // Results, inputs and estimates share the index t. One failed tile ends the program with 1
    // before any figures are printed.
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        const CatalogPipelineTileResult& r = run.results[t];
        if (!r.ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), r.error.c_str());
            return 1;
        }
        points += r.core_points;
        // The largest single estimate, not a sum.
        estimates = std::max(estimates, run.estimates[t]);
        // Stage times add up over tiles, so they can exceed the wall time: two tiles side by side
        // with 500 ms of ground each give 1000.
        read += r.core_read_ms + r.neighbor_read_ms;
        ground += r.ground_ms;
        terrain += r.terrain_build_ms;
        dtm += r.dtm_ms;
        write += r.normalize_write_ms;
    }
    // For example, 50,000,000 points in 20 s print as 2.50 Mpts/s.
    std::printf("catalog pipeline: %zu tiles, %llu points, %.2f s (%.2f Mpts/s) | workers %d active of %d, "
                "%d threads each | stage sums ms: read %.0f ground %.0f terrain %.0f dtm %.0f write %.0f\n",
                run.results.size(), static_cast<unsigned long long>(points), seconds, points / seconds / 1e6,
                run.plan.active_workers, run.plan.requested_workers, run.plan.threads_per_worker, read, ground,
                terrain, dtm, write);
    std::printf("memory: budget %.0f MiB, largest tile estimate %.0f MiB, gate peak %.0f MiB, most tiles at once %d, "
                "peak resident %s\n",
                run.plan.budget_bytes / 1048576.0, estimates / 1048576.0, run.peak_reserved.load() / 1048576.0,
                run.peak_tiles_in_flight.load(), peak_resident_mib().c_str());
    return 0;
}
