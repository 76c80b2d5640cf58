// Parallel tile stages on a small synthetic collection of two LAS files: the
// terrain chain with its stage files and log lines, cache reuse, small tiles,
// unsupported nodes, worker control (counts, stop, failures and memory
// failures), grid-metrics cropping, homogenisation defaults, and the
// in-memory budget with its spill paths.

#include <algorithm>
#include <numeric>
#include <atomic>
#include <chrono>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_fixture.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"
#include "metrics/point_density_homogenization.h"
#include "metrics/voxel_cache.h"
#include "support/test_support.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {
namespace {

using test::grid_config;
using test::run_to_end;
using test::stage_node;
using test::stage_path;

constexpr double kX0 = 500000.0;
constexpr double kY0 = 6000000.0;

class ParallelStages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new test::TempDir();
        // Two sources side by side, 40 x 80 m each.
        test::TileSpec west;
        west.origin_x = kX0;
        west.origin_y = kY0;
        west.width = 40.0;
        west.depth = 80.0;
        west.density = 6.0;
        west.seed = 3;
        test::TileSpec east = west;
        east.origin_x = kX0 + 40.0;
        east.seed = 4;
        test::write_tile(dir_->path() / "west.las", west);
        test::write_tile(dir_->path() / "east.las", east);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { set_shared_ground_classifier({}); }

    static std::vector<std::filesystem::path> sources()
    {
        return {dir_->path() / "west.las", dir_->path() / "east.las"};
    }
    test::TileGrid grid() const
    {
        test::TileGrid g;
        g.world_x0 = kX0;
        g.world_y0 = kY0;
        return g;
    }
    CatalogParallelStages::Config config(const std::filesystem::path& cache) const
    {
        return grid_config(grid(), sources(), cache);
    }

    static test::TempDir* dir_;
};

test::TempDir* ParallelStages::dir_ = nullptr;

// A ground classifier that stands still until released, reporting progress
// (and so meeting stop checks) while it waits.
struct GateClassifier {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    void install()
    {
        set_shared_ground_classifier([this](const std::vector<Point>& pts, const GroundParams&,
                                            GroundProgressCallback progress) {
            ++entered;
            GroundResult r;
            while (!open.load()) {
                if (progress)
                    progress(1, "waiting");
                // Stops as the filters do: on the node's query, never by unwinding.
                if (ground_stop_requested(current_ground_stop())) {
                    r.stopped = true;
                    return r;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            r.mask.assign(pts.size(), 0);
            return r;
        });
    }
};

TEST_F(ParallelStages, TerrainChainWritesEveryStageAndReusesItsCache)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    cfg.tilesAtOnce = 2;
    const std::vector<CatalogParallelTile> tiles = cfg.tiles;
    {
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        ASSERT_EQ(stages.tileCount(), 4u);
        for (std::uint64_t i = 0; i < 4; ++i) {
            EXPECT_EQ(stages.tileState(i), 2) << i;
            EXPECT_EQ(stages.tileProgress(i), 1000) << i;
        }
        EXPECT_EQ(stages.finishedTileCount(), 4u);
        EXPECT_EQ(stages.failedTileCount(), 0u);
        EXPECT_EQ(stages.completedStages().size(), 16u);
        EXPECT_EQ(stages.nodeSeconds().size(), 4u);

        const std::regex summary(
            R"(Tile [1-4] \| parallel stages \| Ground \d+\.\d s, DTM \d+\.\d s, )"
            R"(Normalize \d+\.\d s, CHM \d+\.\d s \| \d+\.\d s)");
        const std::vector<std::string> lines = stages.takeLogLines();
        ASSERT_EQ(lines.size(), 4u);
        for (const std::string& line : lines)
            EXPECT_TRUE(std::regex_match(line, summary)) << line;
        EXPECT_TRUE(stages.takeLogLines().empty());

        // The cores split the collection, so every point is counted once.
        EXPECT_GT(stages.groundCorePoints(), 0u);
        EXPECT_LT(stages.groundCorePoints(), stages.corePoints());
        const std::vector<float> sample = stages.groundHeightSample();
        ASSERT_FALSE(sample.empty());
        for (float z : sample)
            EXPECT_TRUE(z > 150.0f && z < 260.0f) << z;
    }
    for (const CatalogParallelTile& t : tiles) {
        const auto [ground_magic, ground_count] = test::stage_head(stage_path(t, 1, kStageGround));
        EXPECT_EQ(ground_magic, "1VFT");
        EXPECT_GT(ground_count, 50u);
        EXPECT_EQ(test::stage_head(stage_path(t, 2, kStageDtm)).first, "1GFT");
        EXPECT_EQ(test::stage_head(stage_path(t, 3, kStageNormalizedZ)).second, ground_count);
        EXPECT_EQ(test::stage_head(stage_path(t, 3, kStageNormalizationValid)).second, ground_count);
        EXPECT_EQ(test::stage_head(stage_path(t, 4, kStageChm)).first, "1GFT");
    }

    // A second pass with reuse reads every stage and writes nothing.
    const auto before = test::file_times(cache.path());
    cfg.reuseCachedStages = true;
    CatalogParallelStages again;
    run_to_end(again, cfg);
    EXPECT_EQ(again.completedStages().size(), 16u);
    for (const std::string& line : again.takeLogLines()) {
        const std::string stages_text = line.substr(0, line.rfind(" | "));
        EXPECT_NE(stages_text.find("Ground"), std::string::npos) << line;
        std::size_t cached = 0;
        for (std::size_t p = stages_text.find(" (cached)"); p != std::string::npos;
             p = stages_text.find(" (cached)", p + 1))
            ++cached;
        EXPECT_EQ(cached, 4u) << line;
    }
    EXPECT_EQ(test::file_times(cache.path()), before);
}

TEST_F(ParallelStages, SmallTilesAndUnsupportedNodes)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    // A core of 2 x 2 m holds fewer than 50 points; its buffer holds many.
    CatalogParallelTile tiny = cfg.tiles[0];
    tiny.coreMaxX = tiny.coreMinX + 2.0;
    tiny.coreMaxY = tiny.coreMinY + 2.0;
    tiny.cacheFolder = cache.path() / "tiny";
    NoiseFilterParams off;
    off.use_spatial = false;
    WorkflowNode noise = stage_node(9, WorkflowTaskType::NoiseRemoval, "Noise");
    noise.noise = off;
    cfg.nodes = {noise, stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"),
                 stage_node(5, WorkflowTaskType::PluginTool, "Plugin"),
                 stage_node(3, WorkflowTaskType::HeightNormalization, "Normalize")};
    cfg.tiles = {tiny, cfg.tiles[1]};
    cfg.tilesAtOnce = 1;
    CatalogParallelStages stages;
    run_to_end(stages, cfg);
    EXPECT_EQ(stages.tileState(0), 2);
    EXPECT_EQ(stages.tileState(1), 2);
    EXPECT_FALSE(std::filesystem::exists(tiny.cacheFolder));
    const std::vector<std::string> lines = stages.takeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex summary(R"(Tile 2 \| parallel stages \| Noise \d+\.\d s, Ground \d+\.\d s \| \d+\.\d s)");
    EXPECT_TRUE(std::regex_match(lines[0], summary))
        << lines[0];
    const auto done = stages.completedStages();
    EXPECT_EQ(done, (std::set<std::pair<std::uint64_t, std::int32_t>>{{2, 9}, {2, 1}}));
    EXPECT_FALSE(std::filesystem::exists(stage_path(cfg.tiles[1], 3, kStageNormalizedZ)));
}

TEST_F(ParallelStages, WorkerCountsFollowTilesAtOnce)
{
    // A missing source makes every worker log once and take one tile index.
    struct Case {
        std::int32_t tiles_at_once;
        std::size_t workers;
    };
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{3, 3}, Case{8, 8}}) {
        test::TempDir cache;
        CatalogParallelStages::Config cfg = config(cache.path());
        cfg.sourcePaths.push_back(cache.path() / "missing.las");
        cfg.tiles.push_back(cfg.tiles[0]);
        cfg.tilesAtOnce = c.tiles_at_once;
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        const std::vector<std::string> lines = stages.takeLogLines();
        EXPECT_EQ(lines.size(), c.workers) << c.tiles_at_once;
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind("Parallel stages: a worker could not open ", 0), 0u) << line;
        for (std::uint64_t i = 0; i < stages.tileCount(); ++i)
            EXPECT_EQ(stages.tileState(i), 0);
        EXPECT_EQ(stages.tileState(stages.tileCount()), 0);
        EXPECT_EQ(stages.tileId(stages.tileCount()), 0u);
        EXPECT_EQ(stages.tileId(1), 2u);
    }
}

TEST_F(ParallelStages, AllWorkersFinishedWaitsForEveryWorker)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    cfg.tiles.push_back(cfg.tiles[3]);
    cfg.tiles.back().id = 5;
    cfg.tiles.back().cacheFolder = cache.path() / "tile_5";
    cfg.tilesAtOnce = 8;
    GateClassifier gate;
    gate.install();
    CatalogParallelStages stages;
    stages.start(cfg);
    while (gate.entered.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Three workers found the counter past the end; five are inside tiles.
    EXPECT_FALSE(stages.allWorkersFinished());
    EXPECT_EQ(stages.runningTileCount(), 5u);
    gate.open = true;
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stages.join();
    EXPECT_EQ(stages.finishedTileCount(), 5u);
}

TEST_F(ParallelStages, StopLeavesRunningTilesFailedAndUntakenTilesPending)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    cfg.tilesAtOnce = 2;
    GateClassifier gate;
    gate.install();
    CatalogParallelStages stages;
    stages.start(cfg);
    while (gate.entered.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stages.requestStop();
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stages.join();
    EXPECT_EQ(stages.tileState(0), 3);
    EXPECT_EQ(stages.tileState(1), 3);
    EXPECT_EQ(stages.tileState(2), 0);
    EXPECT_EQ(stages.tileState(3), 0);
    EXPECT_TRUE(stages.completedStages().empty());
    EXPECT_TRUE(stages.takeLogLines().empty());
}

TEST_F(ParallelStages, ExceptionsFailTheTileAndAllocationFailuresAreMarked)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool memory;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true, "std::bad_alloc"},
        {"memory text", [] { throw std::runtime_error("out of memory in a buffer"); }, true,
         "out of memory in a buffer"},
        {"memory text in capitals", [] { throw std::runtime_error("Not enough Memory for the mesh"); }, true,
         "Not enough Memory for the mesh"},
        {"other", [] { throw std::runtime_error("broken input"); }, false, "broken input"},
        // A container asked for more than it can ever hold: a bug or bad
        // input, not a lack of memory.
        {"length error", [] { throw std::length_error("vector::reserve"); }, false, "vector::reserve"},
    };
    for (const Case& c : cases) {
        test::TempDir cache;
        CatalogParallelStages::Config cfg = config(cache.path());
        cfg.tilesAtOnce = 1;
        std::atomic<int> calls{0};
        set_shared_ground_classifier([&](const std::vector<Point>&, const GroundParams&, GroundProgressCallback) {
            if (calls++ == 1)
                c.raise();
            return GroundResult{};
        });
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        // The first tile fails on an empty mask, the second on the exception.
        EXPECT_EQ(stages.tileState(0), 3) << c.name;
        EXPECT_EQ(stages.tileState(1), 3) << c.name;
        EXPECT_EQ(stages.memoryFailure(), c.memory) << c.name;
        EXPECT_EQ(stages.firstMemoryFailureTile(), c.memory ? 2u : 0u) << c.name;
        const std::vector<std::string> lines = stages.takeLogLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Tile 2 | parallel stages failed (" + c.text + "); the tile loop computes it."),
                  lines.end())
            << c.name;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Tile 1 | parallel ground filtering failed (ground engine returned an invalid mask)"),
                  lines.end())
            << c.name;
    }
}

TEST_F(ParallelStages, GridMetricsKeepCellsBeyondTheOuterEdgeOnly)
{
    test::TempDir cache;
    // Cores from x = 10 local, so the data west of the plan lies in the
    // buffer of the first column.
    test::TileGrid g = grid();
    g.core_x0 = 10.0;
    g.size = 30.0;
    g.buffer = 10.0;
    g.rows = 1;
    g.size = 30.0;
    CatalogParallelStages::Config cfg = grid_config(g, sources(), cache.path());
    WorkflowNode node = stage_node(7, WorkflowTaskType::GridMetrics, "Grid");
    CatalogGridNodeSetup setup;
    setup.params.grid_size = 5.0f;
    setup.tileFolder = cache.path() / "grid_tiles";
    cfg.gridNodes[7] = setup;
    // Heights above ground, as the metric's default height range expects.
    cfg.nodes = {stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"),
                 stage_node(3, WorkflowTaskType::HeightNormalization, "Normalize"), node};
    CatalogParallelStages stages;
    run_to_end(stages, cfg);
    ASSERT_EQ(stages.tileState(0), 2) << ::testing::PrintToString(stages.takeLogLines());
    ASSERT_EQ(stages.tileState(1), 2);
    auto centres_x = [&](std::uint64_t id) {
        std::vector<double> xs;
        std::ifstream in(grid_metrics_tile_csv(setup.tileFolder, id));
        std::string line;
        std::getline(in, line);
        auto field = [](const std::string& text, int k) {
            std::size_t p = 0;
            for (int i = 0; i < k; ++i)
                p = text.find(',', p) + 1;
            return text.substr(p, text.find(',', p) - p);
        };
        int column = 0;
        while (column < 8 && field(line, column) != "center_x")
            ++column;
        while (std::getline(in, line))
            xs.push_back(std::stod(field(line, column)) - kX0);
        return xs;
    };
    const std::vector<double> first = centres_x(1), second = centres_x(2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LT(*std::min_element(first.begin(), first.end()), 10.0);
    EXPECT_LT(*std::max_element(first.begin(), first.end()), 40.0);
    EXPECT_GE(*std::min_element(second.begin(), second.end()), 40.0);
    // The last column keeps what lies east of its core (data reach 80 m).
    EXPECT_GT(*std::max_element(second.begin(), second.end()), 70.0);
    for (const CatalogParallelTile& t : cfg.tiles) {
        const auto marker = grid_metrics_done_marker(t.cacheFolder, test::stage_key(t, 7));
        EXPECT_EQ(test::read_text_file(marker), test::stage_key(t, 7));
    }
}

TEST_F(ParallelStages, HomogenizeUsesDefaultCellAndDensityForZeroSettings)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    WorkflowNode node = stage_node(6, WorkflowTaskType::HomogenizeDensity, "Thin");
    node.resolution = 0.0;
    node.threshold = 0.0;
    cfg.nodes = {node};
    cfg.tiles.resize(1);
    CatalogParallelStages stages;
    run_to_end(stages, cfg);
    ASSERT_EQ(stages.tileState(0), 2);
    const CatalogParallelTile& t = cfg.tiles[0];
    DTMGrid before, after;
    ASSERT_TRUE(read_stage_grid(stage_path(t, 6, kStageDensityBefore), before));
    ASSERT_TRUE(read_stage_grid(stage_path(t, 6, kStageDensityAfter), after));
    EXPECT_FLOAT_EQ(before.cell_size, 20.0f);
    EXPECT_FLOAT_EQ(after.cell_size, 20.0f);
    float densest_before = 0.0f;
    for (std::size_t i = 0; i < after.values.size(); ++i) {
        if (after.valid[i])
            EXPECT_LE(after.values[i], 4.0f + 1e-4f);
        if (before.valid[i])
            densest_before = std::max(densest_before, before.values[i]);
    }
    EXPECT_GT(densest_before, 4.0f);
    std::vector<std::uint64_t> keep;
    ASSERT_TRUE(read_stage_u64(stage_path(t, 6, kStageHomogenizeKeep), keep));
    EXPECT_TRUE(std::is_sorted(keep.begin(), keep.end()));
}

TEST_F(ParallelStages, ResultsBeyondTheBudgetSpillToStageFiles)
{
    // Li segmentation needs no CHM; the plot rectangle covers the first core.
    for (const bool room : {true, false}) {
        test::TempDir cache;
        CatalogParallelStages::Config cfg = config(cache.path());
        WorkflowNode trees = stage_node(5, WorkflowTaskType::TreeDetection, "Trees");
        trees.method = 1;
        cfg.nodes = {stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"),
                     stage_node(3, WorkflowTaskType::HeightNormalization, "Normalize"), trees};
        cfg.plotRects = {{0.0, 0.0, 40.0, 40.0}};
        cfg.tiles.resize(1);
        CatalogParallelStages stages;
        if (!room)
            stages.setResultBudget(0);
        run_to_end(stages, cfg);
        ASSERT_EQ(stages.tileState(0), 2) << room;
        const CatalogParallelTile& t = cfg.tiles[0];
        std::map<std::uint64_t, TileStageResults> results = stages.takeTileResults();
        ASSERT_EQ(results.count(1), 1u);
        const TileStageResults& r = results[1];
        EXPECT_EQ(r.plotPointsInMemory, room);
        EXPECT_EQ(r.plotPointsOnDisk, !room);
        EXPECT_EQ(std::filesystem::exists(stage_path(t, 3, kStagePlotPoints)), !room);
        EXPECT_EQ(r.plotPoints.empty(), !room);
        std::map<std::uint64_t, std::vector<TarvikTreeAttribute>> metrics = stages.takeTreeMetrics();
        EXPECT_EQ(metrics.count(1), room ? 1u : 0u);
        EXPECT_EQ(r.crownHullsKept, room);
        EXPECT_EQ(r.crownHulls.empty(), !room);
        // With metrics and hulls held nothing needs the tree points.
        EXPECT_FALSE(r.treePointsInMemory);
        EXPECT_EQ(r.treePointsOnDisk, !room);
        const auto points_file = stage_path(t, 5, kStageTreePoints);
        EXPECT_EQ(std::filesystem::exists(points_file), !room);
        EXPECT_EQ(std::filesystem::exists(tree_point_labels_file(points_file)), !room);
        if (room) {
            for (const TarvikTreeAttribute& a : metrics[1])
                EXPECT_TRUE(t.inCore(a.x, a.y));
        }
        const std::vector<std::string> lines = stages.takeLogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(", Tree list "), std::string::npos) << lines[0];
    }
}

TEST_F(ParallelStages, TreeDetectionOnACanopyMethodNeedsACanopyModel)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    WorkflowNode trees = stage_node(5, WorkflowTaskType::TreeDetection, "Trees");
    trees.method = 3;
    cfg.nodes = {stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"), trees};
    cfg.tiles.resize(1);
    CatalogParallelStages stages;
    run_to_end(stages, cfg);
    EXPECT_EQ(stages.tileState(0), 3);
    EXPECT_EQ(stages.completedStages(), (std::set<std::pair<std::uint64_t, std::int32_t>>{{1, 1}}));
    EXPECT_EQ(stages.takeLogLines(),
              std::vector<std::string>{"Tile 1 | parallel tree detection needs a CHM; the tile loop runs it."});
}

TEST(ParallelStageNodes, KindsOfEveryNodeType)
{
    struct Case {
        std::int32_t type;
        bool grid;
        std::int32_t kind;
    };
    const Case cases[] = {{1, false, 0},  {2, false, 0},  {3, false, 0},  {13, false, 0}, {4, false, 0},
                          {14, false, 0}, {8, false, 0},  {15, false, 0}, {9, false, 0},  {92, false, 0},
                          {94, false, 0}, {95, false, 0}, {7, true, 0},   {7, false, 1},  {0, false, 1},
                          {5, false, 1},  {6, false, 1},  {10, false, 1}, {11, false, 1}, {63, false, 1},
                          {73, false, 1}, {93, false, 1}, {96, false, 1}, {97, false, 1}, {100, false, 1},
                          {101, false, 1}, {102, false, 1}, {62, false, 2}, {12, false, 2}, {74, false, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(catalog_node_parallel_kind(static_cast<WorkflowTaskType>(c.type), c.grid), c.kind) << c.type;
    for (std::int32_t t : {0, 5, 6, 97, 98, 99, 100})
        EXPECT_TRUE(catalog_node_needs_no_tile_pass(static_cast<WorkflowTaskType>(t))) << t;
    for (std::int32_t t : {1, 2, 7, 10, 11, 96})
        EXPECT_FALSE(catalog_node_needs_no_tile_pass(static_cast<WorkflowTaskType>(t))) << t;
    for (std::int32_t t : {11, 63, 70, 73, 93, 96, 101, 102})
        EXPECT_TRUE(catalog_node_is_catalog_wide(static_cast<WorkflowTaskType>(t))) << t;
    for (std::int32_t t : {0, 2, 7, 10, 62, 95})
        EXPECT_FALSE(catalog_node_is_catalog_wide(static_cast<WorkflowTaskType>(t))) << t;
}

TEST(ParallelStageNodes, CoreIsHalfOpenExceptOnTheLastColumnAndRow)
{
    CatalogParallelTile t;
    t.coreMinX = 0.0;
    t.coreMinY = 0.0;
    t.coreMaxX = 10.0;
    t.coreMaxY = 10.0;
    EXPECT_TRUE(t.inCore(0.0, 0.0));
    EXPECT_FALSE(t.inCore(10.0, 5.0));
    EXPECT_FALSE(t.inCore(5.0, 10.0));
    t.lastCol = true;
    EXPECT_TRUE(t.inCore(10.0, 5.0));
    EXPECT_FALSE(t.inCore(5.0, 10.0));
    t.lastRow = true;
    EXPECT_TRUE(t.inCore(10.0, 10.0));
    EXPECT_FALSE(t.inCore(10.5, 10.0));
}

TEST(ParallelStageBudget, ReservationsStopAtTheBudgetAndAreNeverReturned)
{
    CatalogParallelStages stages;
    EXPECT_TRUE(stages.reserveBytes(kParallelStageResultBudget - 100));
    EXPECT_FALSE(stages.reserveBytes(101));
    EXPECT_TRUE(stages.reserveBytes(100));
    EXPECT_FALSE(stages.reserveBytes(1));
    EXPECT_TRUE(stages.reserveBytes(0));
    CatalogParallelStages huge;
    EXPECT_FALSE(huge.reserveBytes(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(huge.reserveBytes(1));
}


TEST_F(ParallelStages, NoiseClassificationAndVoxelStagesKeepTheirResults)
{
    test::TempDir cache;
    CatalogParallelStages::Config cfg = config(cache.path());
    WorkflowNode noise = stage_node(9, WorkflowTaskType::NoiseRemoval, "Noise");
    noise.noise.use_max_z = true;
    noise.noise.max_z = 140.0; // local z: well above the canopy
    cfg.nodes = {noise, stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"),
                 stage_node(2, WorkflowTaskType::Dtm, "DTM"),
                 stage_node(3, WorkflowTaskType::HeightNormalization, "Normalize"),
                 stage_node(10, WorkflowTaskType::Classification, "Classes"),
                 stage_node(11, WorkflowTaskType::VoxelMetrics, "Voxels")};
    cfg.voxelCsvFolders[11] = cache.path() / "voxels";
    cfg.tiles.resize(1);
    // Local elevations from about 100 m, heights from 0.
    cfg.loadTransform.shift_z = -100.0;
    cfg.tiles[0].request.shift_z = -100.0;
    const CatalogParallelTile tile = cfg.tiles[0];
    auto run = [&](bool reuse) {
        cfg.reuseCachedStages = reuse;
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        EXPECT_EQ(stages.tileState(0), 2) << ::testing::PrintToString(stages.takeLogLines());
        EXPECT_EQ(stages.completedStages().size(), 6u);
        return std::make_pair(stages.takeTileResults(), stages.takeLogLines());
    };
    auto [results, lines] = run(false);
    ASSERT_EQ(results.count(1), 1u);
    const TileStageResults& r = results[1];
    const auto total = [](const ClassCounts& c) { return std::accumulate(c.begin(), c.end(), std::uint64_t{0}); };
    ASSERT_EQ(r.noiseClassCounts.count(9), 1u);
    const ClassCounts& noise_counts = r.noiseClassCounts.at(9);
    EXPECT_GT(noise_counts[7], 0u);
    ASSERT_EQ(r.classificationClassCounts.count(10), 1u);
    EXPECT_EQ(total(r.classificationClassCounts.at(10)), total(noise_counts));
    ASSERT_EQ(r.classifiedCorePoints.count(10), 1u);
    const std::vector<ClassifiedCorePoint>& core = r.classifiedCorePoints.at(10);
    EXPECT_EQ(core.size(), total(noise_counts));
    for (const ClassifiedCorePoint& p : core) {
        ASSERT_TRUE(tile.inCore(p.x, p.y));
        // Elevations as read, not heights.
        ASSERT_GT(p.z, 50.0f);
    }
    EXPECT_GT(r.classificationClassCounts.at(10)[2], 0u);
    EXPECT_TRUE(check_voxel_accumulator_cache(stage_path(tile, 11, kStageVoxelAccumulators)));
    EXPECT_TRUE(std::filesystem::is_regular_file(voxel_metrics_tile_csv(cache.path() / "voxels", 1)));
    EXPECT_TRUE(std::filesystem::is_regular_file(stage_path(tile, 9, kStageNoiseFlags)));
    EXPECT_TRUE(std::filesystem::is_regular_file(stage_path(tile, 10, kStageGeometryClasses)));

    // With reuse every stage loads; without it every stage file is written again.
    const auto written = test::file_times(cache.path());
    auto [cached_results, cached_lines] = run(true);
    ASSERT_EQ(cached_lines.size(), 1u);
    const std::regex all_cached(R"(\| Noise \d+\.\d s \(cached\), Ground \d+\.\d s \(cached\), )"
                                R"(DTM \d+\.\d s \(cached\), Normalize \d+\.\d s \(cached\), )"
                                R"(Classes \d+\.\d s \(cached\), Voxels \d+\.\d s \(cached\) \|)");
    EXPECT_TRUE(std::regex_search(cached_lines[0], all_cached))
        << cached_lines[0];
    EXPECT_EQ(test::file_times(cache.path()), written);
    EXPECT_EQ(cached_results[1].classificationClassCounts, r.classificationClassCounts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run(false);
    const auto rewritten = test::file_times(cache.path());
    ASSERT_EQ(rewritten.size(), written.size());
    for (const auto& [path, time] : written)
        EXPECT_NE(rewritten.at(path), time) << path;
}


TEST_F(ParallelStages, HeightInputFeedsTheCanopyModelDirectly)
{
    for (const bool heights : {true, false}) {
        test::TempDir cache;
        CatalogParallelStages::Config cfg = config(cache.path());
        cfg.nodes = {stage_node(4, WorkflowTaskType::ChmTerrain, "CHM")};
        cfg.inputNormalized = heights;
        cfg.tiles.resize(1);
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        EXPECT_EQ(stages.tileState(0), heights ? 2 : 3);
        const std::vector<std::string> lines = stages.takeLogLines();
        ASSERT_EQ(lines.size(), 1u);
        if (heights)
            EXPECT_EQ(lines[0].rfind("Tile 1 | parallel stages | CHM ", 0), 0u) << lines[0];
        else
            EXPECT_EQ(lines[0], "Tile 1 | parallel CHM failed (CHM requires a normalized height-above-ground point "
                                "cloud; a DTM is not accepted as a CHM input)");
    }
}

} // namespace
} // namespace tarvik
