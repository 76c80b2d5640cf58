// The workflow editor's nodes during a Catalog run: the node each tile stage
// stands for, the record of what a tile told of its stages, the nodes as one
// tile stands (at work, reused, ended, failed) and which tile they follow
// when several are at work side by side.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_stage_nodes.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

using S = CatalogPipelineStage;
using T = WorkflowTaskType;

// Input -> Ground -> DTM -> Normalize -> CHM, a tree node no stage stands
// for, and a Curvature node the run marked skipped.
struct Chain {
    WorkflowGraph graph;
    std::uint32_t input, ground, dtm, norm, chm, trees, skipped;
    Chain()
    {
        input = graph.add_node(T::InputLas, 0, 0);
        ground = graph.add_node(T::GroundFiltering, 0, 0);
        dtm = graph.add_node(T::DtmAlias, 0, 0);
        norm = graph.add_node(T::HeightNormalization, 0, 0);
        chm = graph.add_node(T::ChmTerrain, 0, 0);
        trees = graph.add_node(T::TreeDetection, 0, 0);
        skipped = graph.add_node(T::Curvature, 0, 0);
        graph.find_node(skipped)->run_state = 5;
    }
    const WorkflowNode& n(std::uint32_t id) { return *graph.find_node(id); }
    // "state/percent" of the nodes in the order given, "R" after a reused one.
    std::string states(std::initializer_list<std::uint32_t> ids)
    {
        std::string out;
        for (const std::uint32_t id : ids) {
            const WorkflowNode& node = n(id);
            if (!out.empty())
                out += ' ';
            out += std::to_string(node.run_state) + "/" + std::to_string(static_cast<int>(node.progress)) +
                   (node.snapshot.reused ? "R" : "");
        }
        return out;
    }
    std::string all() { return states({input, ground, dtm, norm, chm, trees, skipped}); }
};

TEST(CatalogStageNodes, EachStageStandsForTheFirstEnabledNodeOfItsTool)
{
    Chain c;
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Ground)->id, c.ground);
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Dtm)->id, c.dtm) << "the DTM's second code";
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Normalize)->id, c.norm);
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Chm)->id, c.chm);
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Trees)->id, c.trees);
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Classification), nullptr);
    c.graph.find_node(c.ground)->enabled = false;
    const std::uint32_t second = c.graph.add_node(T::GroundFiltering, 0, 0);
    EXPECT_EQ(tarvikCatalogStageNode(c.graph, S::Ground)->id, second);
    // The tile label names the same node, or the stage's tool without one.
    c.graph.find_node(second)->name = "Ground 2";
    EXPECT_EQ(tarvikCatalogStageLabel(&c.graph, S::Ground), QStringLiteral("Ground 2"));
    EXPECT_EQ(tarvikCatalogStageLabel(&c.graph, S::Classification),
              QString::fromUtf8(workflow_task_display_name(T::Classification)));
    EXPECT_EQ(tarvikCatalogStageLabel(nullptr, S::GridMetrics),
              QString::fromUtf8(workflow_task_display_name(T::GridMetrics)));
}

// The noise flags, the thinning and the voxels are stages of their own: the
// label names their node while they run, and noise flags read back from the
// cache end their node complete and reused.
TEST(CatalogStageNodes, NoiseHomogenizeAndVoxelStepsAreStagesOfTheirNodes)
{
    WorkflowGraph graph;
    graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t noise = graph.add_node(T::NoiseRemoval, 0, 0);
    const std::uint32_t ground = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t thin = graph.add_node(T::HomogenizeDensity, 0, 0);
    const std::uint32_t voxels = graph.add_node(T::VoxelMetrics, 0, 0);
    graph.find_node(noise)->name = "Noise 1";
    const std::vector<std::pair<S, std::uint32_t>> stages = {{S::Noise, noise}, {S::Homogenize, thin},
                                                             {S::Voxels, voxels}};
    for (const auto& [stage, id] : stages) {
        ASSERT_NE(tarvikCatalogStageNode(graph, stage), nullptr);
        EXPECT_EQ(tarvikCatalogStageNode(graph, stage)->id, id);
        EXPECT_EQ(tarvikCatalogNodeStage(graph.find_node(id)->type), stage);
    }
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, S::Noise), QStringLiteral("Noise 1"));
    EXPECT_FALSE(tarvikCatalogNodeStage(T::Slope)) << "the DTM analyses tell no stage";
    CatalogTileStageRecord record(1);
    record.enter(0, S::Noise);
    record.report(0, S::Noise, 100, "Reused cached noise flags");
    record.enter(0, S::Ground);
    record.report(0, S::Ground, 40, "Filtering");
    tarvikBeginCatalogTileNodes(graph, 1, 1);
    tarvikShowCatalogTileStages(graph, record.stages(0));
    EXPECT_EQ(graph.find_node(noise)->run_state, 3);
    EXPECT_TRUE(graph.find_node(noise)->snapshot.reused);
    EXPECT_EQ(graph.find_node(ground)->run_state, 2);
    EXPECT_EQ(static_cast<int>(graph.find_node(ground)->progress), 40);
}

TEST(CatalogStageNodes, TheRecordKeepsEachStagesPercentAndItsReuse)
{
    CatalogTileStageRecord record(2);
    record.enter(0, S::Ground);
    record.report(0, S::Ground, 60, "Filtering");
    record.report(0, S::Ground, 40, "late report");
    record.enter(0, S::Dtm);
    record.report(0, S::Dtm, 100, "Reused cached DTM");
    // A ground mask read back beside the DTM, never entered: the tile's too,
    // and the stage at work stays the DTM.
    record.report(1, S::Ground, 100, "Reused cached ground classification");
    record.enter(1, S::Dtm);
    record.report(1, S::Ground, 100, "Reused cached ground classification");
    record.report(7, S::Ground, 10, "no such tile");
    const CatalogTileStages a = record.stages(0);
    EXPECT_EQ(a.current, static_cast<int>(S::Dtm));
    EXPECT_EQ(a.percent[static_cast<int>(S::Ground)], 60);
    EXPECT_EQ(a.reused, 1u << static_cast<int>(S::Dtm));
    EXPECT_EQ(a.entered, (1u << static_cast<int>(S::Ground)) | (1u << static_cast<int>(S::Dtm)));
    const CatalogTileStages b = record.stages(1);
    EXPECT_EQ(b.current, static_cast<int>(S::Dtm));
    EXPECT_EQ(b.reused, 1u << static_cast<int>(S::Ground));
    EXPECT_EQ(record.stages(7).entered, 0u);
    EXPECT_TRUE(tarvikCatalogStageReusedMessage("Reused cached CHM"));
    EXPECT_FALSE(tarvikCatalogStageReusedMessage("reused")) << "case-sensitive";
}

// The nodes after begin_catalog_tile and one tile's stages, step by step.
TEST(CatalogStageNodes, NodesFollowATilesStagesFromBeginToEnd)
{
    Chain c;
    tarvikBeginCatalogTileNodes(c.graph, 2, 4);
    EXPECT_EQ(c.all(), "2/0 0/0 0/0 0/0 0/0 0/0 5/0") << "the input runs; the skipped node stays skipped";
    EXPECT_EQ(c.n(c.ground).current_tile, 2);
    EXPECT_EQ(c.n(c.ground).tile_count, 4);
    EXPECT_EQ(c.n(c.skipped).current_tile, 0);

    CatalogTileStageRecord record(1);
    struct Step {
        const char* what;
        S stage;
        int percent; // -1: the tile enters the stage
        const char* message;
        const char* nodes; // input ground dtm norm chm trees skipped
    };
    const std::vector<Step> steps = {
        {"ground enters", S::Ground, -1, "", "2/100 2/0 0/0 0/0 0/0 0/0 5/0"},
        {"ground works", S::Ground, 37, "Filtering", "2/100 2/37 0/0 0/0 0/0 0/0 5/0"},
        {"ground reused", S::Ground, 100, "Reused cached ground classification", "2/100 3/100R 0/0 0/0 0/0 0/0 5/0"},
        {"dtm enters", S::Dtm, -1, "", "2/100 3/100R 2/0 0/0 0/0 0/0 5/0"},
        {"dtm works", S::Dtm, 50, "Rasterizing the DTM", "2/100 3/100R 2/50 0/0 0/0 0/0 5/0"},
        {"heights enter", S::Normalize, -1, "", "2/100 3/100R 2/100 2/0 0/0 0/0 5/0"},
        {"chm enters", S::Chm, -1, "", "2/100 3/100R 2/100 2/100 2/0 0/0 5/0"},
        {"chm works", S::Chm, 80, "Rasterizing the CHM", "2/100 3/100R 2/100 2/100 2/80 0/0 5/0"},
    };
    for (const Step& s : steps) {
        if (s.percent < 0)
            record.enter(0, s.stage);
        else
            record.report(0, s.stage, s.percent, s.message);
        tarvikShowCatalogTileStages(c.graph, record.stages(0));
        EXPECT_EQ(c.all(), s.nodes) << s.what;
    }
    // The tile ends: the stage at work and the tree step end as computed.
    CatalogTileNodeEnd end;
    end.ok = true;
    end.stepNodes = {c.ground, c.dtm, c.norm, c.chm, c.trees};
    tarvikShowCatalogTileStages(c.graph, record.stages(0), &end);
    EXPECT_EQ(c.all(), "2/100 3/100R 2/100 2/100 2/100 2/100 5/0");

    // The next tile: the reused node stays complete, the others start over.
    tarvikBeginCatalogTileNodes(c.graph, 3, 4);
    EXPECT_EQ(c.all(), "2/0 3/100R 0/0 0/0 0/0 0/0 5/0");
    // A complete reused node keeps its state on entering its stage until
    // the stage reports work of its own.
    CatalogTileStageRecord next(1);
    next.enter(0, S::Ground);
    tarvikShowCatalogTileStages(c.graph, next.stages(0));
    EXPECT_EQ(c.states({c.ground}), "3/100R");
    next.report(0, S::Ground, 5, "Filtering");
    tarvikShowCatalogTileStages(c.graph, next.stages(0));
    EXPECT_EQ(c.states({c.ground}), "2/5R");
}

TEST(CatalogStageNodes, ATileServedWholeFromTheCacheMarksEveryStepReusedAndAFailureMarksTheNodeAtWork)
{
    struct Case {
        const char* what;
        bool ok, stopped, allReused;
        const char* nodes; // input ground dtm norm chm trees
    };
    const std::vector<Case> cases = {
        {"served from the cache", true, false, true, "2/100 3/100R 3/100R 3/100R 3/100R 3/100R"},
        {"failed in the DTM", false, false, false, "2/100 2/100 4/30 0/0 0/0 0/0"},
        {"stopped in the DTM", false, true, false, "2/100 2/100 0/30 0/0 0/0 0/0"},
    };
    for (const Case& k : cases) {
        Chain c;
        tarvikBeginCatalogTileNodes(c.graph, 1, 4);
        CatalogTileStageRecord record(1);
        if (!k.allReused) {
            record.enter(0, S::Ground);
            record.enter(0, S::Dtm);
            record.report(0, S::Dtm, 30, "Rasterizing the DTM");
        }
        CatalogTileNodeEnd end;
        end.ok = k.ok;
        end.stopped = k.stopped;
        end.allReused = k.allReused;
        if (k.ok)
            end.stepNodes = {c.ground, c.dtm, c.norm, c.chm, c.trees};
        tarvikShowCatalogTileStages(c.graph, record.stages(0), &end);
        EXPECT_EQ(c.states({c.input, c.ground, c.dtm, c.norm, c.chm, c.trees}), k.nodes) << k.what;
    }
}

TEST(CatalogStageNodes, SideBySideTheEditorFollowsTheFirstTileStartedUntilItEnds)
{
    Chain c;
    CatalogTileStageRecord record(4);
    CatalogEditorNodeFollow follow(4);
    EXPECT_FALSE(follow.show(c.graph, record)) << "nothing at work";
    follow.started(0);
    follow.started(1);
    record.enter(0, S::Ground);
    record.report(0, S::Ground, 20, "Filtering");
    record.enter(1, S::Ground);
    record.report(1, S::Ground, 70, "Filtering");
    ASSERT_TRUE(follow.show(c.graph, record));
    EXPECT_EQ(follow.followed(), 0u);
    EXPECT_EQ(c.states({c.ground}), "2/20");
    EXPECT_EQ(c.n(c.ground).current_tile, 1);

    // Tile 1 ends first, served from the cache: the editor stays on tile 0.
    CatalogTileNodeEnd cached;
    cached.ok = true;
    cached.allReused = true;
    cached.stepNodes = {c.ground, c.dtm, c.norm, c.chm};
    follow.ended(1, cached);
    follow.started(2);
    ASSERT_TRUE(follow.show(c.graph, record));
    EXPECT_EQ(follow.followed(), 0u);
    EXPECT_EQ(c.states({c.ground, c.dtm}), "2/20 0/0");

    // Tile 0 ends: tile 1 is played through (its reuse stays on the nodes)
    // as the second tile shown, and tile 2, still at work, is followed as the
    // third.
    CatalogTileNodeEnd computed;
    computed.ok = true;
    computed.stepNodes = {c.ground, c.dtm, c.norm, c.chm};
    follow.ended(0, computed);
    ASSERT_TRUE(follow.show(c.graph, record));
    EXPECT_EQ(follow.followed(), 2u);
    EXPECT_EQ(c.all(), "2/0 3/100R 3/100R 3/100R 3/100R 0/0 5/0");
    EXPECT_EQ(c.n(c.dtm).current_tile, 3);
    EXPECT_EQ(c.n(c.dtm).tile_count, 4);
    record.enter(2, S::Ground);
    record.report(2, S::Ground, 10, "Filtering");
    follow.show(c.graph, record);
    EXPECT_EQ(c.states({c.input, c.ground}), "2/100 2/10R");

    // The last tile ends: its end stays shown, nothing is followed.
    follow.ended(2, computed);
    ASSERT_TRUE(follow.show(c.graph, record));
    EXPECT_FALSE(follow.followed());
    EXPECT_EQ(c.states({c.ground}), "2/100R");
    EXPECT_FALSE(follow.show(c.graph, record));
}

} // namespace
} // namespace tarvik
