/*
 * Checks how a workflow graph is laid out, described as text and marked as out of date, with no
 * window involved. Each test builds a small graph, calls the function under test and compares what
 * the graph or the returned text then holds. The layout turns links into levels: the level gives
 * the column, 310 apart, and boxes sharing a column stand 178 apart. The signature and the stale
 * marks depend on the links too, but not on where the boxes stand.
 */
#include <gtest/gtest.h>

#include "editor/flow_arrangement.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

struct Place {
    float x;
    float y;
    bool operator==(const Place&) const = default;
};

// The id has to belong to a node of the graph, because the pointer is used unchecked.
Place at(const WorkflowGraph& graph, std::uint32_t id)
{
    const WorkflowNode* node = graph.find_node(id);
    return {node->x, node->y};
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Place. Without it a failed comparison would print raw bytes.
void PrintTo(const Place& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

TEST(FlowArrangement, ChainRunsLeftToRightOnOneRow)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 500, 40);
    const auto b = graph.add_node(T::GroundFiltering, -90, 7);
    const auto c = graph.add_node(T::Dtm, 3, 3);
    ASSERT_TRUE(graph.connect(a, b));
    ASSERT_TRUE(graph.connect(b, c));
    tarvikFlowArrangeNodes(graph);
    EXPECT_EQ(at(graph, a), (Place{0, 0}));
    EXPECT_EQ(at(graph, b), (Place{310, 0}));
    EXPECT_EQ(at(graph, c), (Place{620, 0}));
}

TEST(FlowArrangement, ColumnsAreCentredOnTheTallest)
{
    WorkflowGraph graph;
    const auto cloud = graph.add_node(T::InputLas, 0, 0);
    const auto dtm = graph.add_node(T::InputRaster, 0, 0);
    const auto normalise = graph.add_node(T::HeightNormalization, 0, 0);
    ASSERT_TRUE(graph.connect(cloud, normalise, "cloud"));
    ASSERT_TRUE(graph.connect(dtm, normalise, "dtm"));
    tarvikFlowArrangeNodes(graph);
    EXPECT_EQ(at(graph, cloud), (Place{0, 0}));
    EXPECT_EQ(at(graph, dtm), (Place{0, 178}));
    // The first column holds two boxes, at 0 and 178, so the single box beside it is centred at
    // 178 / 2 = 89.
    EXPECT_EQ(at(graph, normalise), (Place{310, 89}));
}

TEST(FlowArrangement, LateSourceStandsJustBeforeItsConsumer)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 0, 0);
    const auto b = graph.add_node(T::GroundFiltering, 0, 0);
    const auto c = graph.add_node(T::NoiseRemoval, 0, 0);
    const auto d = graph.add_node(T::HeightNormalization, 0, 0);
    const auto raster = graph.add_node(T::InputRaster, 0, 0);
    const auto loose = graph.add_node(T::InputVector, 0, 0);
    ASSERT_TRUE(graph.connect(a, b));
    ASSERT_TRUE(graph.connect(b, c));
    ASSERT_TRUE(graph.connect(c, d, "cloud"));
    ASSERT_TRUE(graph.connect(raster, d, "dtm"));
    tarvikFlowArrangeNodes(graph);
    EXPECT_EQ(at(graph, d).x, 930.0f);
    // The raster has no input and could stand at 0, but it feeds only `d` in column 3 (930), so it
    // moves to column 2: 2 x 310 = 620.
    EXPECT_EQ(at(graph, raster).x, 620.0f);
    // A node with no links stays in the first column.
    EXPECT_EQ(at(graph, loose).x, 0.0f);
}

TEST(FlowArrangement, CycleEndsWithFinitePlaces)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::GroundFiltering, 0, 0);
    const auto b = graph.add_node(T::NoiseRemoval, 0, 0);
    // The links go straight into the list instead of through connect(), so that a cycle, a missing
    // end and a self link are present together. With levels 5 and 6 the places become 5 x 310 =
    // 1550 and 6 x 310 = 1860.
    graph.links.push_back({a, b, "cloud", "cloud"});
    graph.links.push_back({b, a, "cloud", "cloud"});
    graph.links.push_back({a, 99, "cloud", "cloud"}); // missing end: ignored
    graph.links.push_back({a, a, "cloud", "cloud"});  // self link: ignored
    tarvikFlowArrangeNodes(graph);
    // The level passes stop after n + 1 rounds: levels 5 and 6 for two nodes.
    EXPECT_EQ(at(graph, a), (Place{1550, 0}));
    EXPECT_EQ(at(graph, b), (Place{1860, 0}));
    WorkflowGraph empty;
    tarvikFlowArrangeNodes(empty);
}

TEST(FlowArrangement, TopologySignatureIgnoresOrderAndPlaces)
{
    WorkflowGraph graph;
    EXPECT_EQ(tarvikFlowTopologySignature(graph), "|");
    const auto one = graph.add_node(T::InputLas, 0, 0);
    const auto two = graph.add_node(T::GroundFiltering, 0, 0);
    ASSERT_TRUE(graph.connect(one, two));
    EXPECT_EQ(tarvikFlowTopologySignature(graph), "1,2,|1>2:cloud:cloud;");

    WorkflowGraph shuffled = graph;
    const auto three = shuffled.add_node(T::Dtm, 0, 0);
    ASSERT_TRUE(shuffled.connect(two, three));
    std::reverse(shuffled.nodes.begin(), shuffled.nodes.end());
    std::reverse(shuffled.links.begin(), shuffled.links.end());
    shuffled.nodes[0].x = 900;
    // Ids and links come out in ascending order, so neither the reversed lists nor the moved box
    // shows. Each link is written as source>target followed by its two port names.
    EXPECT_EQ(tarvikFlowTopologySignature(shuffled), "1,2,3,|1>2:cloud:cloud;2>3:cloud:cloud;");
}

TEST(FlowArrangement, StaleMarkingReachesEverythingDownstreamOnly)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 0, 0);
    const auto b = graph.add_node(T::GroundFiltering, 0, 0);
    const auto c = graph.add_node(T::Dtm, 0, 0);
    const auto other = graph.add_node(T::InputRaster, 0, 0);
    ASSERT_TRUE(graph.connect(a, b));
    ASSERT_TRUE(graph.connect(b, c));
    for (WorkflowNode& node : graph.nodes) {
        node.run_state = 3;
        node.progress = 100.0f;
    }
    // Set beforehand to show that a downstream node loses this mark and gets needs_update instead.
    // For the changed node itself it is the other way round.
    graph.find_node(c)->modified = true;
    tarvikFlowMarkDownstreamStale(graph, a);
    const WorkflowNode& first = *graph.find_node(a);
    EXPECT_EQ(first.run_state, 1);
    EXPECT_EQ(first.progress, 0.0f);
    EXPECT_TRUE(first.modified);
    EXPECT_FALSE(first.needs_update);
    for (auto id : {b, c}) {
        const WorkflowNode& node = *graph.find_node(id);
        EXPECT_EQ(node.run_state, 1);
        EXPECT_FALSE(node.modified);
        EXPECT_TRUE(node.needs_update);
    }
    const WorkflowNode& untouched = *graph.find_node(other);
    EXPECT_EQ(untouched.run_state, 3);
    EXPECT_EQ(untouched.progress, 100.0f);
    EXPECT_FALSE(untouched.needs_update);
}

} // namespace
} // namespace tarvik
