// The Catalog run's parallel-stage step on the terrain pipeline engine: the
// tile stage run driven by the engine's own stage computation (stage lines,
// completed stages, failure lines, memory failures, no readers of its own),
// and on the four bcts tiles the run with the step and a one-at-a-time tile
// loop reading ahead (or the tiles completed side by side, as the window
// runs them) writes the same products, byte for byte, as the run that
// computes whole tiles one at a time, for 2 and 3 tiles at a time.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Tiles with ids 1 to 4; the engine's stages are told by the test.
TEST(CatalogStagePhase, EngineStagesAreRecordedAsTheirNodesAndFailuresLeaveTilesToTheLoop)
{
    CatalogParallelStages::Config cfg;
    cfg.sourcePaths = {"/nonexistent/source.laz"}; // never opened: the engine reads
    cfg.nodes = test::terrain_chain();
    for (std::uint64_t id = 1; id <= 4; ++id) {
        CatalogParallelTile tile;
        tile.id = id;
        cfg.tiles.push_back(tile);
    }
    cfg.tilesAtOnce = 2;
    cfg.engineStageCount = 3;
    cfg.engineStages = [](const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks,
                          std::string& failure) {
        hooks.stopCheck();
        switch (tile.id) {
        case 1:
            hooks.stageDone(WorkflowTaskType::GroundFiltering, 1.25, false);
            hooks.stageDone(WorkflowTaskType::Dtm, 0.5, true);
            // The terrain CHM stands for the workflow's CHM node.
            hooks.stageDone(WorkflowTaskType::ChmTerrain, 0.25, false);
            return true;
        case 2:
            hooks.stageDone(WorkflowTaskType::GroundFiltering, 0.0, false);
            failure = "Tile 2 | parallel DTM failed (Core DTM is empty.)";
            return false;
        case 3: throw std::bad_alloc();
        default: return true; // too few points: nothing computed
        }
    };
    CatalogParallelStages stages;
    test::run_to_end(stages, cfg);

    EXPECT_EQ(stages.tileState(0), 2);
    EXPECT_EQ(stages.tileProgress(0), 1000);
    EXPECT_EQ(stages.tileState(1), 3);
    EXPECT_EQ(stages.tileState(2), 3);
    EXPECT_EQ(stages.tileState(3), 2);
    EXPECT_TRUE(stages.memoryFailure());
    EXPECT_EQ(stages.firstMemoryFailureTile(), 3u);
    const std::set<std::pair<std::uint64_t, std::int32_t>> expected = {{1, 1}, {1, 2}, {1, 4}, {2, 1}};
    EXPECT_EQ(stages.completedStages(), expected);
    EXPECT_DOUBLE_EQ(stages.nodeSeconds().at(1), 1.25);

    const std::vector<std::string> lines = stages.takeLogLines();
    const auto has_prefix = [&lines](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has_prefix("Tile 1 | parallel stages | Ground 1.2 s, DTM 0.5 s (cached), CHM 0.2 s | ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_prefix("Tile 2 | parallel DTM failed (Core DTM is empty.)"));
    EXPECT_TRUE(has_prefix("Tile 3 | parallel stages failed (std::bad_alloc); the tile loop computes it."));
    EXPECT_FALSE(has_prefix("Tile 4 |"));
    EXPECT_FALSE(has_prefix("Parallel stages: a worker could not open"));
}

std::map<fs::path, std::string> products_of(const fs::path& root)
{
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), root);
        const std::string name = relative.filename().string();
        if (name == kCatalogLockName || name == kCatalogRunRecordName)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

void set_options(CatalogPipelineRun& run, const fs::path& input, const fs::path& root, int workers)
{
    run.options.apply_command_line_defaults();
    run.options.input_dir = input;
    run.options.output_dir = root / "out";
    run.options.cache_dir = root / "cache";
    run.options.stage_dir = root / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.grid_metrics = true;
    run.options.trees = true;
    run.options.terrain_cache = true;
    run.options.build_index = false; // the shared data folder is read-only: its .lax files serve
    run.options.keep_buffered_grids = true;
    run.options.workers = workers;
}

// Every tile ends ok; with the step, every tile's stages were staged and read back.
void expect_all_ok(const CatalogPipelineRun& run)
{
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
}

TEST(CatalogStagePhase, BctsProductsWithTheParallelStepEqualThoseOfTheOneAtATimeRun)
{
    const fs::path first = test::shared_data_file("bcts/bcts_1.laz");
    if (first.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;

    CatalogPipelineRun plain;
    set_options(plain, first.parent_path(), dir / "plain", 1);
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(plain, error)) << error;
    run_catalog_pipeline_tiles(plain);
    expect_all_ok(plain);
    const std::map<fs::path, std::string> expected = products_of(dir / "plain" / "out");
    ASSERT_GE(expected.size(), 12u);

    // The tile loop after the step: one tile at a time reading ahead, or the
    // tiles side by side as the window runs them.
    struct Case {
        int atATime;
        bool oneAtATime;
    };
    for (const Case c : {Case{2, true}, Case{3, false}}) {
        const int atATime = c.atATime;
        SCOPED_TRACE(::testing::Message() << atATime << (c.oneAtATime ? " one at a time" : " side by side"));
        const fs::path root = dir / ("parallel_" + std::to_string(atATime));
        CatalogPipelineRun run;
        set_options(run, first.parent_path(), root, atATime);
        run.options.rebuild_terrain_cache = true; // the step's stages are read back all the same
        run.one_tile_at_a_time_loop = c.oneAtATime;
        run.read_ahead_workers = atATime;
        std::vector<std::string> lines;
        std::mutex lock;
        run.message = [&](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(line);
        };
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;

        CatalogStagePhaseSetup setup;
        setup.tilesAtATime = atATime;
        setup.workerCount = 4;
        setup.nodes = test::terrain_chain();
        CatalogParallelStages::Config config;
        const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
        ASSERT_TRUE(catalog_stage_phase_config(run, setup, config, tiles));
        EXPECT_EQ(config.tilesAtOnce, atATime);
        EXPECT_EQ(config.threadsPerTile, 4 / atATime);
        ASSERT_EQ(config.tiles.size(), 4u);
        for (std::size_t i = 1; i < config.tiles.size(); ++i)
            EXPECT_GE(config.tiles[i - 1].estimatedPoints, config.tiles[i].estimatedPoints);
        CatalogParallelStages stages;
        test::run_to_end(stages, std::move(config));
        EXPECT_EQ(catalog_stage_phase_results(stages, setup, *tiles, run), 4u);
        const std::vector<std::string> stageLines = stages.takeLogLines();
        EXPECT_EQ(std::count_if(stageLines.begin(), stageLines.end(),
                                [](const std::string& l) {
                                    return l.find("| parallel stages | Ground ") != std::string::npos &&
                                           l.find(", CHM ") != std::string::npos;
                                }),
                  4)
            << ::testing::PrintToString(stageLines);

        run_catalog_pipeline_tiles(run);
        expect_all_ok(run);
        if (c.oneAtATime)
            EXPECT_EQ(run.peak_tiles_in_flight.load(), 1);
        for (const CatalogPipelineTileResult& r : run.results)
            EXPECT_GE(r.stages_from_parallel_step, 3u) << "the ground, DTM and CHM stages come from the step";
        // Side by side, the tile that waits for a worker is read ahead as well.
        const std::string ahead = "Catalog read-ahead: " + std::to_string(atATime) + " worker(s) reading tiles ahead";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&ahead](const std::string& l) { return l.rfind(ahead, 0) == 0; }))
            << ::testing::PrintToString(lines);
        if (c.oneAtATime)
            EXPECT_TRUE(std::any_of(run.results.begin(), run.results.end(),
                                    [](const CatalogPipelineTileResult& r) { return r.read_ahead; }));

        const std::map<fs::path, std::string> got = products_of(root / "out");
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [path, bytes] : expected) {
            const auto found = got.find(path);
            ASSERT_NE(found, got.end()) << path;
            EXPECT_TRUE(found->second == bytes) << path << " differs";
        }
    }
}

} // namespace
} // namespace tarvik
