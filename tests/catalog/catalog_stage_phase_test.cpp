// The Catalog run's parallel-stage step on the terrain pipeline engine: the
// tile stage run driven by the engine's own stage computation (stage lines,
// completed stages, failure lines, memory failures, no readers of its own),
// and on a strip across the four bcts tiles the run with the step (which
// completes each tile whole, or leaves its products to the loop when their
// results do not fit the memory budget) and a one-at-a-time tile loop
// reading ahead (or the tiles collected side by side, as the window runs
// them) writes the same products, byte for byte, and merges the same
// mosaics, cells and trees as the run that computes whole tiles one at a
// time, for 2 and 3 tiles at a time.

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
#include "catalog/catalog_plan.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/stage_files.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "terrain/raster_mosaic.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Tiles with ids 1 to 4; the engine's stages are told by the test.
TEST(CatalogStagePhase, EngineStagesAreRecordedAsTheirNodesAndFailuresLeaveTilesToTheLoop)
{
    CatalogParallelStages::Config cfg;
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
    test::set_terrain_run_options(run, input, root, workers);
    run.options.grid_metrics = true;
    run.options.trees = true;
}

// Every tile ends ok; with the step, every tile's stages were staged and read back.
void expect_all_ok(const CatalogPipelineRun& run)
{
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
}

// The configuration carries what the run knows of each tile and node: the
// plan's size and the tile's place in it, its signature and the keys of the
// engine's stages, the Grid and Voxel Metrics tables, the DTM settings, the
// source indexes and the georeferencing.
TEST(CatalogStagePhase, ConfigCarriesThePlanTheStageKeysAndTheTableNodes)
{
    const fs::path first = test::shared_data_file("bcts/bcts_1.laz");
    if (first.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    set_options(run, first.parent_path(), dir / "run", 2);
    run.options.dtm.resolution = 2.0f;
    CatalogVoxelStep voxels;
    voxels.node_id = 7;
    voxels.folder = dir / "voxels_7";
    run.options.steps.voxels.push_back(voxels);
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    ASSERT_EQ(run.inputs.size(), 4u);

    CatalogPlan plan;
    plan.cols = 2;
    plan.rows = 2;
    for (std::uint32_t i = 0; i < 4; ++i) {
        CatalogPlanTile tile;
        tile.id = i + 1;
        tile.col = i % 2;
        tile.row = i / 2;
        plan.tiles.push_back(tile);
    }
    CatalogStagePhaseSetup setup;
    setup.plan = &plan;
    setup.workerCount = 4;
    setup.nodes = test::terrain_chain();
    setup.nodes.push_back(test::stage_node(5, WorkflowTaskType::GridMetrics, "Grid"));
    setup.nodes.push_back(test::stage_node(7, WorkflowTaskType::VoxelMetrics, "Voxels"));
    CatalogParallelStages::Config config;
    ASSERT_TRUE(catalog_stage_phase_config(run, setup, config, std::make_shared<CatalogStagePhaseTiles>()));

    EXPECT_EQ(config.planCols, 2);
    EXPECT_EQ(config.planRows, 2);
    EXPECT_FLOAT_EQ(config.dtmParams.resolution, 2.0f);
    EXPECT_EQ(config.sourceIndexes.size(), run.inputs.size());
    EXPECT_DOUBLE_EQ(config.worldOffsetX, -run.transform.shift_x);
    EXPECT_DOUBLE_EQ(config.worldOffsetY, -run.transform.shift_y);
    EXPECT_DOUBLE_EQ(config.worldScale, run.transform.scale);
    ASSERT_EQ(config.gridNodes.count(5), 1u);
    EXPECT_EQ(config.gridNodes.at(5).tileFolder, run.options.output_dir / run.options.grid_tiles_folder);
    EXPECT_EQ(config.gridNodes.at(5).params.grid_size, run.options.grid_params.grid_size);
    ASSERT_EQ(config.voxelCsvFolders.count(7), 1u);
    EXPECT_EQ(config.voxelCsvFolders.at(7), dir / "voxels_7");
    std::set<std::string> signatures;
    for (const CatalogParallelTile& tile : config.tiles) {
        const std::uint64_t index = tile.id - 1;
        SCOPED_TRACE(tile.id);
        EXPECT_EQ(tile.col, static_cast<std::int32_t>(index % 2));
        EXPECT_EQ(tile.row, static_cast<std::int32_t>(index / 2));
        EXPECT_EQ(tile.lastCol, index % 2 == 1);
        EXPECT_EQ(tile.lastRow, index / 2 == 1);
        EXPECT_EQ(tile.signature.size(), 16u);
        signatures.insert(tile.signature);
        const std::uint64_t terrain = catalog_tile_terrain_signature(run, index);
        const std::string dtm = catalog_dtm_stage_key(terrain, run.options);
        EXPECT_EQ(tile.nodeKeys.at(1), catalog_ground_stage_key(terrain));
        EXPECT_EQ(tile.nodeKeys.at(2), dtm);
        EXPECT_EQ(tile.nodeKeys.at(3), catalog_heights_stage_key(dtm, run.options));
        EXPECT_EQ(tile.nodeKeys.at(4), catalog_chm_stage_key(terrain, run.options));
        // Grid Metrics and voxels keep no stage file under a key of the engine.
        EXPECT_EQ(tile.nodeKeys.count(5), 0u);
        EXPECT_EQ(tile.nodeKeys.count(7), 0u);
    }
    EXPECT_EQ(signatures.size(), 4u);
}

// What the caller merges from the tiles' results: the DTM and CHM mosaics,
// the Grid Metrics cells and the tree list with the crown outlines.
struct Merged {
    std::vector<float> dtm, chm;
    std::vector<std::string> cells, trees;
};

Merged merged_of(const CatalogPipelineRun& run)
{
    Merged m;
    MosaicGrid mosaic;
    std::string error;
    EXPECT_TRUE(merge_catalog_pipeline_dtm(run, mosaic, error)) << error;
    m.dtm = mosaic.values;
    mosaic = MosaicGrid{};
    EXPECT_TRUE(merge_catalog_pipeline_chm(run, mosaic, error)) << error;
    m.chm = mosaic.values;
    GridMetricsResult grid;
    std::uint64_t duplicates = 0;
    EXPECT_TRUE(merge_catalog_pipeline_grid_metrics(run, grid, duplicates, error)) << error;
    for (const GridMetricsCell& c : grid.cells) {
        std::string text = std::to_string(c.col) + "," + std::to_string(c.row) + "," +
                           std::to_string(c.point_count);
        for (const auto& [name, value] : c.metrics)
            text += "," + name + "=" + std::to_string(value);
        m.cells.push_back(text);
    }
    for (const TarvikTreeAttribute& t : merge_catalog_pipeline_trees(run))
        m.trees.push_back(std::to_string(t.tree_id) + "," + std::to_string(t.x) + "," + std::to_string(t.y) + "," +
                          std::to_string(t.HMAX) + "," + std::to_string(t.CRAD));
    for (const CatalogPipelineTileResult& r : run.results)
        for (const std::vector<BoundaryPoint>& crown : r.tree_crowns) {
            std::string text = "crown";
            for (const BoundaryPoint& p : crown)
                text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
            m.trees.push_back(text);
        }
    return m;
}

TEST(CatalogStagePhase, BctsProductsWithTheParallelStepEqualThoseOfTheOneAtATimeRun)
{
    test::TempDir dir;
    // A 20 m strip across the four tiles: their borders, buffers and forest
    // (the runs are compared with each other).
    const fs::path input = test::shared_bcts_narrow_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";

    CatalogPipelineRun plain;
    set_options(plain, input, dir / "plain", 1);
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(plain, error)) << error;
    run_catalog_pipeline_tiles(plain);
    expect_all_ok(plain);
    const std::map<fs::path, std::string> expected = products_of(dir / "plain" / "out");
    ASSERT_GE(expected.size(), 12u);
    const Merged expectedMerged = merged_of(plain);
    ASSERT_FALSE(expectedMerged.cells.empty());
    ASSERT_FALSE(expectedMerged.trees.empty());

    // The tile loop after the step: one tile at a time reading ahead, or the
    // tiles side by side as the window runs them. The step completes every
    // tile whole (normalised copy, heights, Grid Metrics, trees, CHM) and the
    // loop only collects them; with no memory to hold their results, the
    // loop computes them again from the step's stage files, reading ahead.
    struct Case {
        int atATime;
        bool oneAtATime;
        bool held;
    };
    for (const Case c : {Case{2, true, true}, Case{3, false, true}, Case{2, true, false}}) {
        const int atATime = c.atATime;
        SCOPED_TRACE(::testing::Message() << atATime << (c.oneAtATime ? " one at a time" : " side by side")
                                          << (c.held ? ", held" : ", not held"));
        const fs::path root = dir / ("parallel_" + std::to_string(atATime) + (c.held ? "_held" : "_read"));
        CatalogPipelineRun run;
        set_options(run, input, root, atATime);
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
        EXPECT_EQ(config.engineStageCount, 6);
        ASSERT_EQ(config.tiles.size(), 4u);
        for (std::size_t i = 1; i < config.tiles.size(); ++i)
            EXPECT_GE(config.tiles[i - 1].estimatedPoints, config.tiles[i].estimatedPoints);
        const std::vector<CatalogParallelTile> handed = config.tiles;
        CatalogParallelStages stages;
        if (!c.held)
            stages.setResultBudget(0);
        test::run_to_end(stages, std::move(config));
        // The keys the configuration names are those of the stage files the tiles got.
        for (const CatalogParallelTile& tile : handed)
            for (const auto& [node, stage] :
                 std::vector<std::pair<std::int32_t, const char*>>{{1, kStageGround}, {2, kStageDtm}, {4, kStageChm}})
                EXPECT_TRUE(fs::is_regular_file(catalog_stage_file(tile.cacheFolder, tile.nodeKeys.at(node), stage)))
                    << tile.id << " " << stage;
        EXPECT_EQ(catalog_stage_phase_results(stages, setup, *tiles, run), 4u);
        EXPECT_EQ(std::count_if(run.completed_in_step.begin(), run.completed_in_step.end(),
                                [](const auto& r) { return r != nullptr; }),
                  c.held ? 4 : 0);
        const std::vector<std::string> stageLines = stages.takeLogLines();
        EXPECT_EQ(std::count_if(stageLines.begin(), stageLines.end(),
                                [](const std::string& l) {
                                    return l.find("| parallel stages | Ground ") != std::string::npos &&
                                           l.find(", DTM ") != std::string::npos &&
                                           l.find(", Normalize ") != std::string::npos &&
                                           l.find(", Grid metrics ") != std::string::npos &&
                                           l.find(", Tree detection and extraction ") != std::string::npos &&
                                           l.find(", CHM ") != std::string::npos;
                                }),
                  4)
            << ::testing::PrintToString(stageLines);
        // Each tile's six stages are completed stages of their nodes (the
        // Grid Metrics and tree nodes are not in the chain: nothing to record).
        EXPECT_EQ(stages.completedStages().size(), 16u);

        run_catalog_pipeline_tiles(run);
        expect_all_ok(run);
        for (const CatalogPipelineTileResult& r : run.results) {
            EXPECT_EQ(r.from_parallel_step, c.held);
            EXPECT_GE(r.stages_from_parallel_step, c.held ? 6u : 3u) << "the stages come from the step";
        }
        const std::string ahead = "Catalog read-ahead: " + std::to_string(atATime) + " worker(s) reading tiles ahead";
        const bool readAhead = std::any_of(lines.begin(), lines.end(),
                                           [&ahead](const std::string& l) { return l.rfind(ahead, 0) == 0; });
        if (c.held) {
            // No tile is read again: nothing to read ahead, no tile computed.
            EXPECT_FALSE(readAhead) << ::testing::PrintToString(lines);
            EXPECT_EQ(run.peak_tiles_in_flight.load(), 0);
        } else {
            EXPECT_TRUE(readAhead) << ::testing::PrintToString(lines);
            EXPECT_EQ(run.peak_tiles_in_flight.load(), 1);
            EXPECT_TRUE(std::any_of(run.results.begin(), run.results.end(),
                                    [](const CatalogPipelineTileResult& r) { return r.read_ahead; }));
        }

        const std::map<fs::path, std::string> got = products_of(root / "out");
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [path, bytes] : expected) {
            const auto found = got.find(path);
            ASSERT_NE(found, got.end()) << path;
            EXPECT_TRUE(found->second == bytes) << path << " differs";
        }
        const Merged merged = merged_of(run);
        EXPECT_TRUE(merged.dtm == expectedMerged.dtm);
        EXPECT_TRUE(merged.chm == expectedMerged.chm);
        EXPECT_EQ(merged.cells, expectedMerged.cells);
        EXPECT_EQ(merged.trees, expectedMerged.trees);
    }
}

} // namespace
} // namespace tarvik
