// The parallel tile stages of a Catalog run over the four bcts tiles
// (2,834,350 points), each tile's chain being the run's own engine (ground,
// DTM, normalised copy, CHM into the stage files). Prints points per second
// with one tile at a time and with every thread, a second pass that reads
// every stage back from its stage files and must rewrite none, and the peak
// resident memory of the process. The tile loop after the stages is left out:
// bench_catalog_stage_phase times the whole run.
//
// Usage: bench_catalog_stages [--workers N]
//   --workers N  only one pass with N tiles at a time (for a peak-memory
//                measurement of the pass, e.g. under /usr/bin/time -v)
// The outputs go to a temporary folder that is removed afterwards.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_data.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/parallel_stages.h"
#include "runtime/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;
using Clock = std::chrono::steady_clock;

long peak_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::map<fs::path, fs::file_time_type> file_times(const fs::path& root)
{
    std::map<fs::path, fs::file_time_type> times;
    if (!fs::exists(root))
        return times;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            times[e.path()] = e.last_write_time();
    return times;
}

struct Pass {
    bool ran = false;
    double seconds = 0.0;
    std::uint64_t tiles = 0, done = 0;
    std::uint64_t stage_entries = 0;  // stages in the tiles' summary lines
    std::uint64_t cached_entries = 0; // of them, those marked " (cached)"
    std::uint64_t entries = 0;        // completed (tile, node) stages
    std::uint64_t points = 0;
    int at_once = 0, threads = 0;
};

// One pass of the stages with `workers` tiles at a time over a run writing below `root`.
Pass run_pass(const fs::path& data, const fs::path& root, int workers)
{
    Pass pass;
    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.options.input_dir = data;
    run.options.output_dir = root / "out";
    run.options.cache_dir = root / "cache";
    run.options.stage_dir = root / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.terrain_cache = true;
    run.options.build_index = false; // the shared data stays read-only
    run.options.keep_buffered_grids = true;
    run.options.workers = std::max(2, workers);
    std::string error;
    if (!prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return pass;
    }
    CatalogStagePhaseSetup setup;
    setup.tilesAtATime = std::max(2, workers); // the step runs from two tiles at a time
    setup.workerCount = default_worker_count();
    const auto node = [](std::uint32_t id, WorkflowTaskType type, const char* name) {
        WorkflowNode n;
        n.id = id;
        n.type = type;
        n.name = name;
        return n;
    };
    setup.nodes = {node(1, WorkflowTaskType::GroundFiltering, "Ground"), node(2, WorkflowTaskType::Dtm, "DTM"),
                   node(3, WorkflowTaskType::HeightNormalization, "Normalize"), node(4, WorkflowTaskType::Chm, "CHM")};
    CatalogParallelStages::Config config;
    const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
    if (!catalog_stage_phase_config(run, setup, config, tiles)) {
        std::fprintf(stderr, "ERROR: the run has no parallel stages\n");
        return pass;
    }
    // One tile at a time is measured on the same engine.
    config.tilesAtOnce = std::max(1, std::min<int>(workers, static_cast<int>(config.tiles.size())));
    config.threadsPerTile = std::max(1, default_worker_count() / config.tilesAtOnce);
    pass.at_once = config.tilesAtOnce;
    pass.threads = config.threadsPerTile;
    pass.tiles = config.tiles.size();
    for (const CatalogParallelTile& t : config.tiles)
        pass.points += t.estimatedPoints;
    const auto start = Clock::now();
    CatalogParallelStages stages;
    stages.start(std::move(config));
    // "Tile N | parallel stages | Ground 3.3 s, DTM 0.4 s (cached), ... | 5.4 s"
    const std::string marker = " | parallel stages | ";
    auto print_lines = [&] {
        for (const std::string& line : stages.takeLogLines()) {
            std::printf("  %s\n", line.c_str());
            const std::size_t from = line.find(marker);
            const std::size_t to = line.rfind(" | ");
            if (from == std::string::npos || to <= from)
                continue;
            const std::string list = line.substr(from + marker.size(), to - from - marker.size());
            for (std::size_t p = 0; p != std::string::npos; p = list.find(", ", p + 1)) {
                ++pass.stage_entries;
                const std::size_t end = list.find(", ", p + 1);
                const std::string entry = list.substr(p, end == std::string::npos ? std::string::npos : end - p);
                pass.cached_entries += entry.find(" (cached)") != std::string::npos ? 1 : 0;
            }
        }
    };
    while (!stages.allWorkersFinished()) {
        print_lines();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stages.join();
    print_lines();
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::uint64_t i = 0; i < stages.tileCount(); ++i)
        pass.done += stages.tileState(i) == 2 ? 1 : 0;
    pass.entries = stages.completedStages().size();
    pass.ran = true;
    return pass;
}

} // namespace

int main(int argc, char** argv)
{
    int only_workers = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            only_workers = std::max(1, std::atoi(argv[++i]));
    const fs::path data = bench::shared_data_dir() / "bcts";
    if (!fs::exists(data / "bcts_1.laz")) {
        std::fprintf(stderr, "bcts samples not found in %s\n", data.c_str());
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / ("tarvik_bench_catalog_stages_" + std::to_string(::getpid()));
    const int all = hardware_thread_count();
    const std::vector<int> worker_runs = only_workers ? std::vector<int>{only_workers} : std::vector<int>{1, all};
    int status = 0;
    for (const int workers : worker_runs) {
        fs::remove_all(root);
        const Pass pass = run_pass(data, root, workers);
        if (!pass.ran) {
            fs::remove_all(root);
            return 1;
        }
        std::printf("%d tile(s) at a time of %d threads: %llu of %llu tiles done, %llu stages, %.2f s, %.0f points/s\n",
                    pass.at_once, pass.threads, static_cast<unsigned long long>(pass.done),
                    static_cast<unsigned long long>(pass.tiles), static_cast<unsigned long long>(pass.entries),
                    pass.seconds, pass.points / pass.seconds);
        status |= pass.done == pass.tiles ? 0 : 2;
    }
    std::printf("peak resident memory after the passes: %.1f MiB\n", peak_kib() / 1024.0);
    if (!only_workers) {
        const auto before = file_times(root / "stages");
        const Pass again = run_pass(data, root, all);
        const bool untouched = !before.empty() && file_times(root / "stages") == before;
        std::printf("reuse pass: %llu tiles done, %llu stages, %llu of them from the stage files, %.2f s, stage "
                    "files %s\n",
                    static_cast<unsigned long long>(again.done), static_cast<unsigned long long>(again.stage_entries),
                    static_cast<unsigned long long>(again.cached_entries), again.seconds,
                    untouched ? "unchanged" : "REWRITTEN");
        status |= again.ran && untouched && again.stage_entries > 0 && again.cached_entries == again.stage_entries ? 0 : 4;
    }
    fs::remove_all(root);
    return status;
}
