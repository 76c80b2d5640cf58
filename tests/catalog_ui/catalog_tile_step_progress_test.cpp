// The share of its node chain a tile of the Catalog tile loop shows while
// its steps report their percent: replayed from the reports of a real bcts
// tile, it rises within the ground step and never falls, and the view is
// refreshed for it only when the share grew by 3 or 150 ms passed.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog_ui/catalog_tile_progress.h"
#include "catalog_ui/catalog_tile_step_progress.h"
#include "support/test_support.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarvik {
namespace {

TEST(CatalogTileStepProgress, ChainFollowsTheProducts)
{
    using S = CatalogPipelineStage;
    CatalogTerrainPipelineOptions o;
    o.products = "ground";
    EXPECT_EQ(catalog_tile_stage_chain(o), (std::vector<S>{S::Ground}));
    o.products = "dtm";
    EXPECT_EQ(catalog_tile_stage_chain(o), (std::vector<S>{S::Ground, S::Dtm}));
    o.products = "terrain";
    o.chm = false;
    EXPECT_EQ(catalog_tile_stage_chain(o), (std::vector<S>{S::Ground, S::Dtm, S::Normalize}));
    o.chm = true;
    EXPECT_EQ(catalog_tile_stage_chain(o), (std::vector<S>{S::Ground, S::Dtm, S::Normalize, S::Chm}));
}

// With a workflow, every node step of the tile counts, in node order, also
// those the engine tells no stage of; each stage the engine enters moves the
// tile to its node's share of the chain.
TEST(CatalogTileStepProgress, EveryNodeStepOfTheWorkflowCountsInNodeOrder)
{
    using S = CatalogPipelineStage;
    using T = WorkflowTaskType;
    WorkflowGraph graph;
    // Without links the nodes run in the order they were added.
    for (const T type : {T::InputLas, T::NoiseRemoval, T::GroundFiltering, T::Dtm, T::HeightNormalization,
                         T::HomogenizeDensity, T::GridMetrics, T::TreeDetection, T::Chm, T::Classification,
                         T::VoxelMetrics, T::Slope, T::CloudMetrics})
        graph.add_node(type, 0, 0);
    const CatalogTileStepChain chain = catalog_tile_stage_chain(graph);
    const CatalogTileStepChain expected{S::Noise,  S::Ground,        S::Dtm,    S::Normalize, S::Homogenize, S::GridMetrics,
                                        S::Trees,  S::Chm,           S::Classification, S::Voxels, std::nullopt};
    ASSERT_EQ(chain, expected) << "inputs and Cloud metrics have no tile step; Slope has one without a stage";

    CatalogTileStepProgress progress(1, chain);
    const auto t = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        S stage;
        int percent;
        int share; // of 11 steps: 100 / 11 = 9.09 per step
    };
    const std::vector<Case> cases = {
        {S::Noise, 50, 4},       {S::Noise, 100, 9},     {S::Ground, 0, 9},        {S::Homogenize, 50, 40},
        {S::GridMetrics, 0, 45}, {S::Trees, 100, 63},    {S::Classification, 50, 76}, {S::Voxels, 100, 90},
    };
    auto now = t;
    for (const Case& c : cases) {
        progress.report(0, c.stage, c.percent, "working");
        now += 200ms;
        const auto u = progress.poll(0, c.stage, now);
        ASSERT_TRUE(u) << static_cast<int>(c.stage);
        EXPECT_EQ(u->share, c.share) << static_cast<int>(c.stage);
        EXPECT_EQ(u->message.toStdString(), "working");
    }
}

// A stage entered or a percent reported by the engine, in the order it came.
struct Event {
    CatalogPipelineStage stage;
    int percent; // -1: the tile entered the stage
    std::string message;
};

TEST(CatalogTileStepProgress, ARealTilesShareRisesWithinItsStepsAndRefreshesGoThroughTheGate)
{
    const fs::path source = test::shared_data_file("bcts/bcts_1.laz");
    if (source.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.inputs = {source};
    run.options.input_dir = source.parent_path();
    run.options.output_dir = dir / "out";
    run.options.cache_dir = dir / "cache";
    run.options.stage_dir = dir / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.build_index = false; // the shared data folder is read-only: its .lax files serve
    run.options.workers = 1;
    std::mutex lock;
    std::vector<Event> events;
    run.stage_event = [&](std::uint64_t, CatalogPipelineStage stage) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({stage, -1, {}});
    };
    run.stage_progress = [&](std::uint64_t, CatalogPipelineStage stage, int percent, const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({stage, percent, message});
    };
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    ASSERT_TRUE(run.results[0].ok) << run.results[0].error;

    // The window polls after every event, 10 ms apart.
    CatalogTileStepProgress progress(1, catalog_tile_stage_chain(run.options));
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto now = t0;
    CatalogPipelineStage current = CatalogPipelineStage::Ground;
    bool entered = false;
    std::vector<int> shares, groundShares;
    int lastRefreshShare = -100;
    auto lastRefreshAt = t0 - 1h;
    int refreshes = 0;
    for (const Event& e : events) {
        now += 10ms;
        if (e.percent < 0) {
            current = e.stage;
            entered = true;
        } else {
            progress.report(0, e.stage, e.percent, e.message);
        }
        if (!entered)
            continue;
        const auto update = progress.poll(0, current, now);
        if (!update)
            continue; // a stage outside the chain (the classification)
        if (!shares.empty())
            EXPECT_GE(update->share, shares.back()) << "after " << e.message;
        shares.push_back(update->share);
        if (current == CatalogPipelineStage::Ground)
            groundShares.push_back(update->share);
        if (update->refresh) {
            ++refreshes;
            EXPECT_TRUE(update->share >= 100 || update->share - lastRefreshShare >= 3 || now - lastRefreshAt >= 150ms)
                << update->share << " after " << lastRefreshShare;
            lastRefreshShare = update->share;
            lastRefreshAt = now;
        }
    }
    ASSERT_FALSE(groundShares.empty());
    // Ground is the first of four steps: its reports move the tile through
    // the first quarter of its chain.
    std::vector<int> distinct = groundShares;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 4u) << ::testing::PrintToString(groundShares);
    EXPECT_LE(groundShares.back(), 25);
    EXPECT_GE(groundShares.back(), 20);
    EXPECT_GE(shares.back(), 75) << "the tile reached its CHM step";
    EXPECT_GT(refreshes, 1);
    EXPECT_LT(refreshes, static_cast<int>(shares.size())) << "the gate let every poll refresh";
}

TEST(CatalogTileStepProgress, ReportsOfAnotherStageCountAsNothingAndLowerPercentsAreIgnored)
{
    using S = CatalogPipelineStage;
    CatalogTileStepProgress progress(2, std::vector<S>{S::Ground, S::Dtm});
    const auto t = std::chrono::steady_clock::time_point{} + 1h;
    progress.report(0, S::Ground, 60, "ground 60");
    progress.report(0, S::Ground, 40, "ground 40");
    auto u = progress.poll(0, S::Ground, t);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->share, 30);
    EXPECT_EQ(u->message.toStdString(), "ground 40");
    EXPECT_TRUE(u->refresh);
    // The loop has told the DTM step; a late ground report is not its news.
    u = progress.poll(0, S::Dtm, t + 10ms);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->share, 50);
    EXPECT_TRUE(u->message.isEmpty());
    EXPECT_TRUE(u->refresh);
    progress.report(0, S::Dtm, 2, "dtm 2");
    u = progress.poll(0, S::Dtm, t + 20ms);
    EXPECT_EQ(u->share, 51);
    EXPECT_FALSE(u->refresh) << "one percent within 150 ms";
    u = progress.poll(0, S::Dtm, t + 400ms);
    EXPECT_FALSE(u->refresh) << "no news, no refresh";
    progress.report(0, S::Dtm, 3, "dtm 3");
    u = progress.poll(0, S::Dtm, t + 400ms);
    EXPECT_TRUE(u->refresh) << "news after 150 ms";
    EXPECT_FALSE(progress.poll(1, S::Classification, t));
    EXPECT_FALSE(progress.poll(5, S::Ground, t));
}

} // namespace
} // namespace tarvik
