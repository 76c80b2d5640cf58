// How a Catalog tile's normalisation and CHM steps tell their percent and
// end on a stop, on a strip across the bcts tiles (real forest, 37 % of
// their points): the percent of each step rises within it on a real tile,
// and a stop raised from another thread while the DTM raster, the
// normalisation or the CHM works ends the tile stopped, with no product, no
// temporary file and no stage of the step left behind; in the tile loop, in
// the parallel step's stages and in a tile the parallel step completes whole.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/stage_products.h"
#include "catalog/parallel_stage_fixture.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Regular files under `root` whose names begin with `prefix`.
std::vector<std::string> files_named(const fs::path& root, const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// The output folder's files other than the run's lock and record.
std::vector<std::string> products_in(const fs::path& output)
{
    std::vector<std::string> names;
    for (std::string& name : files_named(output, ""))
        if (name != kCatalogLockName && name != kCatalogRunRecordName)
            names.push_back(std::move(name));
    return names;
}

// Holds the first report of `stage` at or past `from` percent (past its start)
// until another thread has raised the stop.
struct StopFromAnotherThread {
    explicit StopFromAnotherThread(CatalogPipelineStage watched, int from = 1)
        : stage(watched), threshold(std::max(from, 1)),
          stopper([this] {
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
            std::lock_guard<std::mutex> lock(mutex);
            reported = true;
        }
        changed.notify_all();
        stopper.join();
    }
    void report(CatalogPipelineStage at, int percent)
    {
        if (at != stage || percent <= 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        highest = std::max(highest, percent);
        if (reported || percent < threshold)
            return;
        first = percent;
        reported = true;
        changed.notify_all();
        changed.wait(lock, [this] { return flag.load(); });
    }

    CatalogPipelineStage stage;
    int threshold;
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool reported = false;
    int highest = -1;
    int first = -1; // the percent the stop was raised at

    std::thread stopper;
};

TEST(CatalogStepStop, NormalizationAndChmPercentRisesWithinEachStepOfARealTile)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, input, dir.path());
    std::mutex lock;
    std::map<CatalogPipelineStage, std::vector<int>> percents;
    run.stage_progress = [&](std::uint64_t, CatalogPipelineStage stage, int percent, const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        percents[stage].push_back(percent);
        EXPECT_FALSE(message.empty());
    };
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run.order.resize(1); // one tile tells all
    const std::uint64_t tile = run.order.front();
    run_catalog_pipeline_tiles(run);
    ASSERT_TRUE(run.results[tile].ok) << run.results[tile].error;

    for (const CatalogPipelineStage stage : {CatalogPipelineStage::Normalize, CatalogPipelineStage::Chm}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const std::vector<int>& seen = percents[stage];
        // At least every few percent of the points or rows.
        ASSERT_GE(seen.size(), 10u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GE(seen.front(), 0);
        EXPECT_EQ(seen.back(), 100);
        EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }), 5);
    }
}

// Where a stop is raised inside a step: the stage, the percent of it the stop
// waits for, whether it lands inside an engine's raster (no later percent of
// the stage is told then) and the stage files the step leaves none of.
struct MidStepStop {
    const char* name;
    CatalogPipelineStage stage;
    int from;
    bool inside_raster;
    const char* stage_files;
};

const MidStepStop kMidStepStops[] = {
    // The core DTM's raster: its first percent comes as it starts its rows.
    {"DTM raster", CatalogPipelineStage::Dtm, 1, true, "dtm_"},
    {"normalised copy", CatalogPipelineStage::Normalize, 1, false, "chm_"},
    // The heights take the CHM stage up to 50 %; the raster starts above.
    {"CHM heights", CatalogPipelineStage::Chm, 1, false, "chm_"},
    {"CHM raster", CatalogPipelineStage::Chm, 51, true, "chm_"},
};

TEST(CatalogStepStop, AStopMidStepEndsTheTileStoppedWithNoProductLeft)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    for (const MidStepStop& c : kMidStepStops) {
        SCOPED_TRACE(c.name);
        const CatalogPipelineStage stage = c.stage;
        test::TempDir dir;
        CatalogPipelineRun run;
        test::set_terrain_run_options(run, input, dir.path());
        StopFromAnotherThread stop(stage, c.from);
        run.stop = &stop.flag;
        run.stage_progress = [&stop](std::uint64_t, CatalogPipelineStage at, int percent, const std::string&) {
            stop.report(at, percent);
        };
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run_catalog_pipeline_tiles(run);

        EXPECT_TRUE(stop.flag.load());
        EXPECT_GT(stop.highest, 0);
        EXPECT_LT(stop.highest, 100);
        if (c.inside_raster)
            EXPECT_EQ(stop.highest, stop.first);
        ASSERT_EQ(run.results.size(), 4u);
        for (const CatalogPipelineTileResult& r : run.results) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "Stopped");
        }
        EXPECT_EQ(products_in(run.options.output_dir), std::vector<std::string>{});
        EXPECT_EQ(files_named(run.options.stage_dir, c.stage_files), std::vector<std::string>{});
    }
}

TEST(CatalogStepStop, AStopInsideATileTheParallelStepCompletesEndsItThroughTheStopCheck)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    for (const MidStepStop& c : kMidStepStops) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        CatalogPipelineRun run;
        test::set_terrain_run_options(run, input, dir.path());
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        ASSERT_TRUE(catalog_pipeline_step_completes_tiles(run.options));

        // Only the step's own query may stop it: the run's flag stays unset.
        struct StopMarker {};
        StopFromAnotherThread stop(c.stage, c.from);
        run.stage_progress = [&stop](std::uint64_t, CatalogPipelineStage at, int percent, const std::string&) {
            stop.report(at, percent);
        };
        CatalogTileStageHooks hooks;
        hooks.stop_requested = [&stop] { return stop.flag.load(); };
        hooks.stop_check = [&stop] {
            if (stop.flag.load())
                throw StopMarker{};
        };
        bool completed = false;
        hooks.completed = [&completed](CatalogPipelineTileResult&) {
            completed = true;
            return true;
        };
        EXPECT_THROW(compute_catalog_pipeline_tile_stages(run, 0, hooks, error), StopMarker);
        EXPECT_TRUE(stop.flag.load());
        EXPECT_FALSE(completed);
        EXPECT_GT(stop.highest, 0);
        EXPECT_LT(stop.highest, 100);
        if (c.inside_raster)
            EXPECT_EQ(stop.highest, stop.first);
        EXPECT_EQ(products_in(run.options.output_dir), std::vector<std::string>{});
        EXPECT_EQ(files_named(run.options.stage_dir, c.stage_files), std::vector<std::string>{});
    }
}

// The bytes of the files under `root` by their names.
std::map<std::string, std::string> file_bytes(const fs::path& root)
{
    std::map<std::string, std::string> bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == kCatalogLockName || name == kCatalogRunRecordName)
            continue;
        // A product record holds its file's path and time, not its content.
        if (name.rfind(kProductNormalizedCloud, 0) == 0 || name.rfind(kProductDtmTile, 0) == 0 ||
            name.rfind(kProductChmTile, 0) == 0)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        bytes[fs::relative(entry.path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

TEST(CatalogStepStop, AStopThatNeverComesLeavesEveryProductOfARealTileByteForByte)
{
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    std::map<std::string, std::string> products[2];
    std::atomic<bool> never{false};
    for (int watched = 0; watched < 2; ++watched) {
        test::TempDir dir;
        CatalogPipelineRun run;
        test::set_terrain_run_options(run, input, dir.path());
        if (watched)
            run.stop = &never;
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run.order.resize(1);
        run_catalog_pipeline_tiles(run);
        ASSERT_TRUE(run.results[run.order.front()].ok) << run.results[run.order.front()].error;
        products[watched] = file_bytes(run.options.output_dir);
        // The stage files hold the tile's DTM and CHM grids.
        products[watched].merge(file_bytes(run.options.stage_dir));
    }
    const auto holds = [&products](const std::string& part) {
        for (const auto& entry : products[0])
            if (entry.first.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(holds("dtm_"));
    EXPECT_TRUE(holds("chm_"));
    EXPECT_TRUE(holds(".la"));
    ASSERT_EQ(products[0].size(), products[1].size());
    for (const auto& [name, bytes] : products[0]) {
        SCOPED_TRACE(name);
        ASSERT_EQ(products[1].count(name), 1u);
        EXPECT_TRUE(products[1].at(name) == bytes);
    }
}

TEST(CatalogStepStop, AStopInTheParallelStepsChmEndsTheTileThroughTheStopCheck)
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
    StopFromAnotherThread stop(CatalogPipelineStage::Chm);
    // Without `completed` the step computes the stage files only.
    CatalogTileStageHooks hooks;
    hooks.stop_requested = [&stop] { return stop.flag.load(); };
    hooks.stop_check = [&stop] {
        if (stop.flag.load())
            throw StopMarker{};
    };
    hooks.stage_progress = [&stop](CatalogPipelineStage stage, int percent) { stop.report(stage, percent); };
    std::vector<CatalogPipelineStage> done;
    hooks.stage_done = [&done](CatalogPipelineStage stage, double, bool) { done.push_back(stage); };
    EXPECT_THROW(compute_catalog_pipeline_tile_stages(run, 0, hooks, error), StopMarker);
    EXPECT_TRUE(stop.flag.load());
    EXPECT_GT(stop.highest, 0);
    EXPECT_LT(stop.highest, 100);
    EXPECT_EQ(done, (std::vector<CatalogPipelineStage>{CatalogPipelineStage::Ground, CatalogPipelineStage::Dtm}));
    EXPECT_EQ(files_named(run.options.stage_dir, "chm_"), std::vector<std::string>{});
}

} // namespace
} // namespace tarvik
