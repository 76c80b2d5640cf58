// The desktop Catalog run's tile architecture over a folder (default: the
// four bcts tiles): with one tile at a time the tile loop alone; with more,
// the parallel stages (each tile completed whole side by side: ground, DTM,
// normalised copy, CHM) and then the tile loop, collecting the tiles side by
// side as the window does, or, with TARVIK_BENCH_ONE_TILE_LOOP set, one at a
// time (tiles the stages could not complete are read ahead). Prints the points per second through the whole run for each count
// and the speed-up over one.
// Usage: bench_catalog_stage_phase [folder] [tiles at a time, 0 = every thread]
// The outputs go to a temporary folder that is removed afterwards.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_data.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_stage_phase.h"
#include "runtime/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;

// Seconds of one run and its points; 0 seconds on failure.
double run_once(const fs::path& folder, int atATime, std::uint64_t& points, double& phaseSeconds)
{
    const fs::path out = fs::temp_directory_path() /
                         ("tarvik_bench_stage_phase_" + std::to_string(::getpid()) + "_" + std::to_string(atATime));
    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.options.input_dir = folder;
    run.options.output_dir = out / "out";
    run.options.cache_dir = out / "cache";
    run.options.stage_dir = out / "stages";
    run.options.products = "terrain";
    run.options.terrain_cache = true;
    run.options.build_index = false;
    run.options.keep_buffered_grids = true;
    run.options.workers = atATime;
    run.one_tile_at_a_time_loop = std::getenv("TARVIK_BENCH_ONE_TILE_LOOP") != nullptr;
    run.read_ahead_workers = atATime >= 2 ? std::min(atATime, 8) : 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 0.0;
    }
    CatalogStagePhaseSetup setup;
    setup.tilesAtATime = run.plan.active_workers;
    setup.workerCount = std::max(run.plan.threads, 1);
    CatalogParallelStages::Config config;
    const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
    if (catalog_stage_phase_config(run, setup, config, tiles)) {
        CatalogParallelStages stages;
        stages.start(std::move(config));
        while (!stages.allWorkersFinished())
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        stages.join();
        catalog_stage_phase_results(stages, setup, *tiles, run);
    }
    phaseSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run_catalog_pipeline_tiles(run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    points = 0;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        if (!run.results[t].ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), run.results[t].error.c_str());
            return 0.0;
        }
        points += run.results[t].core_points;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : bench::shared_data_dir() / "bcts";
    int many = argc > 2 ? std::atoi(argv[2]) : 0;
    if (many <= 0)
        many = std::max(2, hardware_thread_count());
    double base = 0.0;
    for (const int atATime : {1, many}) {
        std::uint64_t points = 0;
        double phase = 0.0;
        const double seconds = run_once(folder, atATime, points, phase);
        if (seconds <= 0.0)
            return 1;
        if (atATime == 1)
            base = seconds;
        std::printf("catalog run, %d tile(s) at a time: %llu points, %.2f s (%.2f Mpts/s), preparation and parallel "
                    "stages %.2f s, speed-up %.2f\n",
                    atATime, static_cast<unsigned long long>(points), seconds, points / seconds / 1e6, phase,
                    base / seconds);
    }
    return 0;
}
