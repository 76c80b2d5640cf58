// The per-tile run state of workflow nodes in a Catalog run: which nodes take
// the tile, which keep their completed state, and when a node counts as
// complete.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "workflow/catalog_node_progress.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Checks how workflow nodes change as a Catalog run moves from tile to tile, using nodes built by
// this helper with a chosen type, state and progress. A new tile resets the nodes that take part,
// progress reports keep a node running, and an explicit call completes it. The run states are 0
// pending, 2 running, 3 complete and 4 failed.
WorkflowNode node(T type, std::int32_t state, float progress, bool enabled = true)
{
    WorkflowNode n;
    n.type = type;
    n.run_state = state;
    n.progress = progress;
    n.enabled = enabled;
    return n;
}

TEST(CatalogNodeProgress, NewTileResetsEachTakingNodeByItsKindAndState)
{
    struct Case {
        const char* what;
        WorkflowNode before;
        std::int32_t state;
        float progress;
        // 0 means the node took no part in the tile: its tile number and tile count keep their
        // initial zero.
        std::int32_t tile;
    };
    const Case cases[] = {
        {"complete node stays complete", node(T::Dtm, 3, 100.0f), 3, 100.0f, 4},
        {"complete node at a partial share is shown full", node(T::Chm, 3, 40.0f), 3, 100.0f, 4},
        {"running tool restarts pending", node(T::Dtm, 2, 70.0f), 0, 0.0f, 4},
        {"failed tool restarts pending", node(T::GroundFiltering, 4, 10.0f), 0, 0.0f, 4},
        {"input node restarts running", node(T::InputLas, 0, 55.0f), 2, 0.0f, 4},
        {"Clip keeps its state", node(T::Clip, 2, 30.0f), 2, 30.0f, 0},
        {"Cloud metrics keep their state", node(T::CloudMetrics, 4, 20.0f), 4, 20.0f, 0},
        {"disabled node keeps its state", node(T::Dtm, 2, 30.0f, false), 2, 30.0f, 0},
    };
    for (const Case& c : cases) {
        std::vector<WorkflowNode> nodes{c.before};
        // Starts tile 4 of 9 for a list holding just this node, so no neighbour affects the
        // result.
        begin_catalog_tile(nodes, 4, 9);
        EXPECT_EQ(nodes[0].run_state, c.state) << c.what;
        EXPECT_EQ(nodes[0].progress, c.progress) << c.what;
        EXPECT_EQ(nodes[0].current_tile, c.tile) << c.what;
        EXPECT_EQ(nodes[0].tile_count, c.tile ? 9 : 0) << c.what;
    }
}

TEST(CatalogNodeProgress, FullTileProgressIsRunningUntilTheStageIsMarkedComplete)
{
    // One node takes all reports in turn, and 100 still leaves it at state 2: a full tile is not a
    // finished stage.
    WorkflowNode n = node(T::Dtm, 0, 0.0f);
    const struct {
        float reported;
        float shown;
    } reports[] = {{35.0f, 35.0f}, {100.0f, 100.0f}, {150.0f, 100.0f}, {-5.0f, 0.0f},
                   {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    // Values are held to 0 to 100. NaN needs its own handling, because its comparisons are false
    // and an ordinary clamp would let it through.
    for (const auto& r : reports) {
        set_catalog_tile_progress(n, r.reported);
        EXPECT_EQ(n.run_state, 2) << r.reported;
        EXPECT_EQ(n.progress, r.shown) << r.reported;
    }
    EXPECT_FALSE(n.snapshot.reused);

    mark_catalog_stage_complete(n);
    EXPECT_EQ(n.run_state, 3);
    EXPECT_EQ(n.progress, 100.0f);
    EXPECT_TRUE(n.snapshot.reused);

    // The next tile keeps the completed stage visible.
    std::vector<WorkflowNode> nodes{n, node(T::InputLas, 3, 100.0f)};
    begin_catalog_tile(nodes, 5, 6);
    EXPECT_EQ(nodes[0].run_state, 3);
    EXPECT_EQ(nodes[0].progress, 100.0f);
    EXPECT_EQ(nodes[0].current_tile, 5);
    // An input node that is already complete stays so, unlike the pending one in the table above,
    // which restarts as running.
    EXPECT_EQ(nodes[1].run_state, 3);
}

} // namespace
} // namespace tarvik
