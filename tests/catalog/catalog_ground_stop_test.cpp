// How a Catalog tile's ground filter ends other than by finishing, on the
// strip across the four bcts tiles (real forest, every border): a stop
// pressed while it works ends the tile there in the tile loop and in the
// parallel step's stage computation, stopped rather than failed, keeping
// nothing of its ground; a filter that fails fails its tile with the
// filter's own reason.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/parallel_stage_fixture.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Files under `root` whose names begin with `prefix`.
int files_named(const fs::path& root, const std::string& prefix)
{
    int count = 0;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            ++count;
    return count;
}

// Holds the first ground report until another thread has raised the stop.
struct StopFromAnotherThread {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool reported = false;
    int reports = 0;
    std::thread stopper;

    StopFromAnotherThread()
        : stopper([this] {
              std::unique_lock<std::mutex> lock(mutex);
              changed.wait(lock, [this] { return reported; });
              flag = true;
              changed.notify_all();
          })
    {
    }
    ~StopFromAnotherThread()
    {
        {
            // A run that never reported: let the stopper go.
            std::lock_guard<std::mutex> lock(mutex);
            reported = true;
        }
        changed.notify_all();
        stopper.join();
    }
    void ground_report()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++reports;
        if (reported)
            return;
        reported = true;
        changed.notify_all();
        changed.wait(lock, [this] { return flag.load(); });
    }
};

TEST(CatalogGroundStop, AStopInTheTileLoopsGroundFilterEndsTheTileStoppedWithoutItsGround)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, input, dir.path());
    StopFromAnotherThread stop;
    run.stop = &stop.flag;
    run.stage_progress = [&stop](std::uint64_t, CatalogPipelineStage stage, int, const std::string&) {
        if (stage == CatalogPipelineStage::Ground)
            stop.ground_report();
    };
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);

    EXPECT_TRUE(stop.flag.load());
    ASSERT_EQ(run.results.size(), 4u);
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Stopped");
    }
    EXPECT_EQ(files_named(run.options.stage_dir, "ground_"), 0);
    EXPECT_EQ(files_named(run.options.output_dir, "tile_"), 0);
    EXPECT_EQ(files_named(run.options.output_dir / run.options.dtm_tiles_folder, ""), 0);
}

// A stop that comes while a tile is read ends the tile once its points are
// in, before its first step: nothing of its steps runs or is kept, and the
// tiles after it never start.
TEST(CatalogGroundStop, AStopWhileATileIsReadEndsItBeforeItsFirstStep)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, input, dir.path());
    run.options.noise = true;
    std::atomic<bool> stop{false};
    run.stop = &stop;
    std::mutex lock;
    std::vector<std::uint64_t> read;
    int stagesEntered = 0;
    run.tile_read = [&](std::uint64_t tile, std::uint64_t points) {
        std::lock_guard<std::mutex> guard(lock);
        read.push_back(tile);
        EXPECT_GT(points, 0u);
        stop = true;
    };
    run.stage_event = [&](std::uint64_t, CatalogPipelineStage) {
        std::lock_guard<std::mutex> guard(lock);
        ++stagesEntered;
    };
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);

    ASSERT_EQ(read.size(), 1u) << "one tile at a time";
    EXPECT_EQ(stagesEntered, 0);
    for (std::uint64_t t = 0; t < run.results.size(); ++t) {
        const CatalogPipelineTileResult& r = run.results[t];
        EXPECT_FALSE(r.ok) << t;
        EXPECT_EQ(r.error, "Stopped") << t;
        EXPECT_EQ(r.started, t == read[0]) << t;
        EXPECT_EQ(r.stopped_before_steps, t == read[0]) << t;
    }
    EXPECT_GT(run.results[read[0]].core_points, 0u);
    EXPECT_EQ(files_named(run.options.stage_dir, "noise"), 0);
    EXPECT_EQ(files_named(run.options.stage_dir, "ground_"), 0);
    EXPECT_EQ(files_named(run.options.output_dir, "tile_"), 0);
}

TEST(CatalogGroundStop, AStopInTheParallelStepsGroundFilterEndsTheTileThroughTheStopCheck)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, input, dir.path());
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;

    struct StopMarker {};
    StopFromAnotherThread stop;
    CatalogTileStageHooks hooks;
    hooks.stop_requested = [&stop] { return stop.flag.load(); };
    hooks.stop_check = [&stop] {
        if (stop.flag.load())
            throw StopMarker{};
    };
    int highest = -1;
    hooks.stage_progress = [&](CatalogPipelineStage stage, int percent) {
        if (stage != CatalogPipelineStage::Ground)
            return;
        highest = std::max(highest, percent);
        stop.ground_report();
    };
    int stagesDone = 0;
    hooks.stage_done = [&stagesDone](CatalogPipelineStage, double, bool) { ++stagesDone; };
    EXPECT_THROW(compute_catalog_pipeline_tile_stages(run, 0, hooks, error), StopMarker);
    EXPECT_TRUE(stop.flag.load());
    EXPECT_GE(stop.reports, 1);
    EXPECT_LT(highest, 100);
    EXPECT_EQ(stagesDone, 0);
    EXPECT_EQ(files_named(run.options.stage_dir, "ground_"), 0);
}

TEST(CatalogGroundStop, AFailedTinFilterFailsItsTileWithTheFiltersReason)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, input, dir.path());
    run.options.ground.algorithm = 0;
    run.options.ground.ptd_max_angle_deg = 120.0f; // the engine refuses angles beyond 90 degrees
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("Compact PTD failed: ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find("max_iteration_angle"), std::string::npos) << r.error;
    }
    EXPECT_EQ(files_named(run.options.stage_dir, "ground_"), 0);
}

} // namespace
} // namespace tarvik
