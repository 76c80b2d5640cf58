// What a Catalog run with several tiles at once announces: the nodes whose
// stages the tiles compute side by side, the parallel-stages line, and the
// read-ahead workers it asks for.

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_tile_scheduler.h"
#include "catalog_ui/catalog_parallel_phase.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

TEST(CatalogParallelPhase, ReadAheadWorkersFollowTheTilesAtATimeUpToEight)
{
    const struct {
        int tilesAtATime, workers;
    } cases[] = {{1, 0}, {2, 2}, {4, 4}, {8, 8}, {12, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(tarvikCatalogReadAheadWorkers(c.tilesAtATime), c.workers) << c.tilesAtATime;
}

TEST(CatalogParallelPhase, StageNodesEndAtTheFirstNodeWithoutATileStage)
{
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.products = "terrain";
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    // Only the input: the stages come from what the engine runs.
    EXPECT_EQ(tarvikCatalogStageNodeNames(&graph, options).join(QStringLiteral(", ")),
              QStringLiteral("Ground filtering, DTM, Height Normalization"));
    EXPECT_EQ(tarvikCatalogStageNodeNames(nullptr, options).join(QStringLiteral(", ")),
              QStringLiteral("Ground filtering, DTM, Height Normalization"));
    graph.add_node(WorkflowTaskType::NoiseRemoval, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    graph.find_node(ground)->name = "PTD ground";
    graph.add_node(WorkflowTaskType::Contours, 0, 0);      // catalog-wide: no tile stage, the walk goes on
    graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t off = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    graph.find_node(off)->enabled = false;
    graph.add_node(WorkflowTaskType::PluginTool, 0, 0);    // no tile stage of its own: the walk ends
    graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    EXPECT_EQ(tarvikCatalogStageNodeNames(&graph, options).join(QStringLiteral(", ")),
              QStringLiteral("Noise removal, PTD ground, DTM"));

    // A plug-in right after the input: no stage before it, so nothing runs
    // in parallel and no line is logged, whatever the engine would run.
    WorkflowGraph plugin;
    plugin.add_node(WorkflowTaskType::InputLas, 0, 0);
    plugin.add_node(WorkflowTaskType::PluginTool, 0, 0);
    plugin.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    EXPECT_TRUE(tarvikCatalogStageNodeNames(&plugin, options).isEmpty());
    CatalogWorkerPlan plan;
    plan.active_workers = 4;
    EXPECT_TRUE(tarvikCatalogParallelStagesLine(&plugin, options, 5, plan).isEmpty());
}

TEST(CatalogParallelPhase, TheLineNeedsTwoTilesAtOnce)
{
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.products = "terrain";
    CatalogWorkerPlan plan;
    plan.active_workers = 4;
    plan.threads_per_worker = 2;
    EXPECT_EQ(tarvikCatalogParallelStagesLine(nullptr, options, 5, plan),
              QStringLiteral("Catalog parallel stages: 5 tile(s), 4 at a time, 2 thread(s) each, for Ground "
                             "filtering, DTM, Height Normalization."));
    // Four at a time over three tiles takes three.
    EXPECT_TRUE(tarvikCatalogParallelStagesLine(nullptr, options, 3, plan).contains(QStringLiteral("3 at a time")));
    // One tile, or a memory budget that lets one tile in at a time: no line.
    EXPECT_TRUE(tarvikCatalogParallelStagesLine(nullptr, options, 1, plan).isEmpty());
    plan.active_workers = 1;
    EXPECT_TRUE(tarvikCatalogParallelStagesLine(nullptr, options, 5, plan).isEmpty());
}

TEST(CatalogParallelPhase, ProgressAndSummaryTexts)
{
    int percent = -1;
    // Nothing done yet: no time left to tell.
    EXPECT_EQ(tarvikCatalogParallelProgressText(4, 0, 12, 4, 0.0, 3.0, &percent),
              QStringLiteral("Processing tiles in parallel, 4 at a time - 0 of 12 done (4 running)"));
    EXPECT_EQ(percent, 0);
    const QString half = tarvikCatalogParallelProgressText(4, 6, 12, 4, 0.5, 60.0, &percent);
    EXPECT_TRUE(half.startsWith(QStringLiteral("Processing tiles in parallel, 4 at a time - 6 of 12 done (4 "
                                               "running); ")))
        << half.toStdString();
    EXPECT_EQ(percent, 42); // floor(85 x 0.5)
    tarvikCatalogParallelProgressText(2, 3, 3, 0, 1.0, 10.0, &percent);
    EXPECT_EQ(percent, 85);

    EXPECT_EQ(tarvikCatalogParallelFinishedLine(4, 4, 12.34, 2, 0),
              QStringLiteral("Catalog parallel stages finished: 4 of 4 tile(s) in 12.3 s, 2 at a time. The tile loop "
                             "now reuses them."));
    EXPECT_EQ(tarvikCatalogParallelFinishedLine(3, 4, 5.0, 4, 1),
              QStringLiteral("Catalog parallel stages finished: 3 of 4 tile(s) in 5.0 s, 4 at a time, 1 left to "
                             "the tile loop. The tile loop now reuses them."));
}

} // namespace
} // namespace tarvik
