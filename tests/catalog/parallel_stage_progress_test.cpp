// The per-mille progress of a tile in the Catalog's parallel step moves
// within a stage as the run's engine reports the stage's percent, and a stop
// the engine polls is seen without an exception.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"

namespace tarvik {
namespace {

TEST(ParallelStageProgress, EngineStagePercentMovesTheTileWithinItsStage)
{
    CatalogParallelStages::Config cfg;
    cfg.nodes = test::terrain_chain();
    for (std::uint64_t id = 1; id <= 2; ++id) {
        CatalogParallelTile tile;
        tile.id = id;
        cfg.tiles.push_back(tile);
    }
    cfg.tilesAtOnce = 1; // one worker: the tiles in order
    cfg.engineStageCount = 3;
    CatalogParallelStages stages;
    std::vector<std::int32_t> seen;
    std::atomic<bool> stopSeen{false};
    cfg.engineStages = [&](const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks, std::string&) {
        const std::uint64_t index = tile.id - 1;
        if (tile.id == 2) {
            // The stop is polled, not thrown.
            stages.requestStop();
            stopSeen = hooks.stopRequested();
            return true;
        }
        EXPECT_FALSE(hooks.stopRequested());
        hooks.stageProgress(WorkflowTaskType::GroundFiltering, 50);
        seen.push_back(stages.tileProgress(index));
        hooks.stageProgress(WorkflowTaskType::GroundFiltering, 20); // never back
        seen.push_back(stages.tileProgress(index));
        hooks.stageDone(WorkflowTaskType::GroundFiltering, 1.0, false);
        seen.push_back(stages.tileProgress(index));
        hooks.stageProgress(WorkflowTaskType::Dtm, 50);
        seen.push_back(stages.tileProgress(index));
        hooks.stageProgress(WorkflowTaskType::Dtm, 100);
        seen.push_back(stages.tileProgress(index));
        hooks.stageDone(WorkflowTaskType::Dtm, 1.0, false);
        hooks.stageDone(WorkflowTaskType::Chm, 1.0, false);
        return true;
    };
    test::run_to_end(stages, std::move(cfg));
    // 50 + 950 x (stages done + percent) / 3, truncated.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{208, 208, 366, 525, 683}));
    EXPECT_EQ(stages.tileState(0), 2);
    EXPECT_EQ(stages.tileProgress(0), 1000);
    EXPECT_TRUE(stopSeen.load());
}

} // namespace
} // namespace tarvik
