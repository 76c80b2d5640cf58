// How long a Catalog tile takes to return once the run's stop is raised inside
// each of its stages (ground filter, DTM raster, normalised copy, CHM heights,
// CHM raster), in the tile loop and in the parallel step's stage computation,
// on one tile of a folder (default: bcts_1 of the four bcts tiles), beside the
// time the stage takes when it runs to its end. Also the desktop ground tool's
// engine (the whole-record ground filter) stopped 0.4 s into its run.
// Usage: bench_catalog_stop_latency [folder]
// The outputs go to a temporary folder that is removed afterwards.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_data.h"
#include "catalog/catalog_pipeline.h"
#include "pointcloud/point_cloud.h"
#include "terrain/ground_processor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct StopCase {
    const char* name;
    tarvik::CatalogPipelineStage stage;
    int from; // the first percent of the stage at which the stop is raised
    float dtm_resolution; // 0: the run's default
};

const StopCase kCases[] = {
    {"ground filter", tarvik::CatalogPipelineStage::Ground, 20, 0.0f},
    {"DTM raster", tarvik::CatalogPipelineStage::Dtm, 1, 0.0f},
    {"DTM raster 0.1m", tarvik::CatalogPipelineStage::Dtm, 1, 0.1f},
    {"normalised copy", tarvik::CatalogPipelineStage::Normalize, 20, 0.0f},
    {"CHM heights", tarvik::CatalogPipelineStage::Chm, 20, 0.0f},
    // The points streaming into the CHM, then its raster build ("Finalizing").
    {"CHM points", tarvik::CatalogPipelineStage::Chm, 51, 0.0f},
    {"CHM raster", tarvik::CatalogPipelineStage::Chm, 82, 0.0f},
};

void set_options(tarvik::CatalogPipelineRun& run, const fs::path& input, const fs::path& root,
                 float dtm_resolution = 0.0f)
{
    run.options.apply_command_line_defaults();
    run.options.input_dir = input;
    run.options.output_dir = root / "out";
    run.options.cache_dir = root / "cache";
    run.options.stage_dir = root / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.terrain_cache = true;
    run.options.build_index = false;
    run.options.keep_buffered_grids = true;
    run.options.workers = 1;
    if (dtm_resolution > 0.0f)
        run.options.dtm.resolution = dtm_resolution;
}

// The stop raised by the stage's own report: the time it was raised at.
struct Raiser {
    tarvik::CatalogPipelineStage stage;
    int from;
    std::atomic<bool> flag{false};
    Clock::time_point raised{};
    void report(tarvik::CatalogPipelineStage at, int percent)
    {
        if (at != stage || percent < from || flag.load())
            return;
        raised = Clock::now();
        flag.store(true);
    }
};

} // namespace

int main(int argc, char** argv)
{
    using namespace tarvik;
    const fs::path input = argc > 1 ? fs::path(argv[1]) : bench::shared_data_dir() / "bcts";
    const fs::path root = fs::temp_directory_path() / ("tarvik_bench_stop_" + std::to_string(::getpid()));

    // The stages of the tile run to their end.
    for (const float resolution : {0.0f, 0.1f}) {
        CatalogPipelineRun run;
        set_options(run, input, root / ("whole" + std::to_string(resolution)), resolution);
        std::string error;
        if (!prepare_catalog_pipeline(run, error)) {
            std::fprintf(stderr, "prepare failed: %s\n", error.c_str());
            return 1;
        }
        run.order.resize(1);
        run_catalog_pipeline_tiles(run);
        const CatalogPipelineTileResult& r = run.results[run.order.front()];
        std::printf("whole tile %s, DTM cell %s: ground %.0f ms, terrain build %.0f ms, DTM raster %.0f ms, normalised copy %.0f ms, "
                    "CHM %.0f ms\n",
                    run.inputs[run.order.front()].filename().string().c_str(),
                    resolution > 0.0f ? "0.1 m" : "default", r.ground_ms, r.terrain_build_ms,
                    r.dtm_ms, r.normalize_write_ms, r.chm_ms);
    }

    for (const StopCase& c : kCases) {
        // The tile loop.
        {
            CatalogPipelineRun run;
            set_options(run, input, root / "loop", c.dtm_resolution);
            Raiser raiser{c.stage, c.from};
            run.stop = &raiser.flag;
            run.stage_progress = [&raiser](std::uint64_t, CatalogPipelineStage at, int percent, const std::string&) {
                raiser.report(at, percent);
            };
            std::string error;
            if (!prepare_catalog_pipeline(run, error))
                return 1;
            run.order.resize(1);
            run_catalog_pipeline_tiles(run);
            const Clock::time_point back = Clock::now();
            const CatalogPipelineTileResult& r = run.results[run.order.front()];
            std::printf("tile loop     | %-15s | stop at %3d %% -> returned after %7.1f ms (%s)\n", c.name, c.from,
                        raiser.flag ? ms_between(raiser.raised, back) : -1.0, r.ok ? "finished" : r.error.c_str());
        }
        // The parallel step completing the tile whole (the run's flag unset).
        {
            CatalogPipelineRun run;
            set_options(run, input, root / "step", c.dtm_resolution);
            Raiser raiser{c.stage, c.from};
            run.stage_progress = [&raiser](std::uint64_t, CatalogPipelineStage at, int percent, const std::string&) {
                raiser.report(at, percent);
            };
            std::string error;
            if (!prepare_catalog_pipeline(run, error))
                return 1;
            struct Stopped {};
            CatalogTileStageHooks hooks;
            hooks.stop_requested = [&raiser] { return raiser.flag.load(); };
            hooks.stop_check = [&raiser] {
                if (raiser.flag.load())
                    throw Stopped{};
            };
            hooks.stage_progress = [&raiser](CatalogPipelineStage at, int percent) { raiser.report(at, percent); };
            hooks.completed = [](CatalogPipelineTileResult&) { return true; };
            const char* how = "finished";
            try {
                compute_catalog_pipeline_tile_stages(run, run.order.front(), hooks, error);
            } catch (const Stopped&) {
                how = "stopped";
            }
            const Clock::time_point back = Clock::now();
            std::printf("parallel step | %-15s | stop at %3d %% -> returned after %7.1f ms (%s)\n", c.name, c.from,
                        raiser.flag ? ms_between(raiser.raised, back) : -1.0, how);
        }
        std::error_code ec;
        fs::remove_all(root / "loop", ec);
        fs::remove_all(root / "step", ec);
    }

    // The desktop ground tool's engine on the whole tile's records.
    {
        PointCloud cloud;
        std::string error;
        // Near the tiles' corner, as the window's scene shifts a cloud.
        PointCloudLoadTransform shift;
        shift.shift_x = -885000.0;
        shift.shift_y = -629000.0;
        if (cloud.load(input / "bcts_1.laz", ~std::uint64_t{0}, shift, error)) {
            std::atomic<bool> flag{false};
            Clock::time_point raised{};
            const GroundProcessor processor([&flag] { return flag.load(); });
            // Raised from another thread a while into the filter, as the
            // window's Stop action is.
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                raised = Clock::now();
                flag.store(true);
            });
            const GroundResult result = processor.classify(cloud.points, GroundParams{}, {});
            const Clock::time_point back = Clock::now();
            stopper.join();
            std::printf("ground tool   | %-15s | stop at 0.4 s -> returned after %7.1f ms (%s)\n", "PTD whole cloud",
                        flag ? ms_between(raised, back) : -1.0, result.stopped ? "stopped" : "finished");
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
