/*
 * Checks the workflow graph's node defaults, progress captions, id allocation, connection rules,
 * execution order and node removal through GoogleTest. The graph tests build a small graph with
 * add_node, then wire it by the returned ids, so the order of the add_node calls fixes the ids
 * written in the expected values. Links are compared as text, which covers both endpoints, both
 * ports and their order in the list. Several tests reuse the graph from step to step, so a later
 * expectation depends on the links or nodes left by the earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Renders each link as from:port->to:port, for example "1:cloud->4:cloud", in stored order.
// Comparing two results therefore detects a reordered link as well as an added, lost or altered
// one.
std::vector<std::string> link_texts(const WorkflowGraph& g)
{
    std::vector<std::string> out;
    for (const WorkflowLink& l : g.links)
        out.push_back(std::to_string(l.from_node) + ":" + l.from_port + "->" + std::to_string(l.to_node) + ":" +
                      l.to_port);
    return out;
}

TEST(WorkflowNode, DefaultsAndIndependentCopies)
{
    // The default id 0 stays distinct from the ids a graph hands out, which start at 1.
    const WorkflowNode n;
    EXPECT_EQ(n.id, 0u);
    EXPECT_EQ(n.type, T::InputLas);
    EXPECT_TRUE(n.enabled);
    EXPECT_TRUE(n.catalog_capable);
    EXPECT_EQ(n.resolution, 1.0);
    EXPECT_EQ(n.buffer, 15.0);
    EXPECT_EQ(n.threshold, 0.5);
    EXPECT_EQ(n.method, 0);
    EXPECT_EQ(n.chm_method, "pitfree");
    EXPECT_EQ(n.pitfree_thresholds, "0,2,5,10,15");
    EXPECT_EQ(n.plugin_parameters, "{}");
    EXPECT_EQ(n.sun_azimuth, 315.0);
    EXPECT_EQ(n.sun_elevation, 45.0);
    EXPECT_EQ(n.z_factor, 1.0);
    EXPECT_EQ(n.ambient_light, 0.15);
    EXPECT_EQ(n.contrast_gamma, 0.9);
    EXPECT_EQ(n.cv_folds, 10);
    EXPECT_FALSE(n.snapshot.captured);
    EXPECT_FALSE(n.snapshot.reused);

    // The changes go through nested members, two containers and one plain value, so a copy that
    // shared any of these three with its source would fail here.
    WorkflowNode copy = n;
    copy.grid_metrics.percentiles.push_back(42);
    copy.tree_detection.silva2016.silva_min_tree_height = 9.0f;
    copy.snapshot.facts.emplace_back("a", "b");
    EXPECT_NE(copy.grid_metrics.percentiles, n.grid_metrics.percentiles);
    EXPECT_NE(copy.tree_detection.silva2016.silva_min_tree_height, n.tree_detection.silva2016.silva_min_tree_height);
    EXPECT_TRUE(n.snapshot.facts.empty());
}

TEST(WorkflowNode, RunningCaption)
{
    // The percentage is truncated, not rounded (45.9 gives 45), and limited to 0 to 100. The tile
    // part needs a nonzero tile, so tile 0 of 5 shows none, and the total is left out when the
    // count is 0. The 1e30 and NaN rows matter because converting such a float straight to an
    // integer is undefined in C++; NaN has to end up as 0.
    const struct {
        float progress;
        int tile;
        int count;
        const char* caption;
    } cases[] = {
        {45.9f, 3, 12, "Running 45% - tile 3/12"}, {45.0f, 3, 0, "Running 45% - tile 3"},
        {150.7f, 0, 5, "Running 100%"},            {-3.0f, 0, 0, "Running 0%"},
        {1e30f, 0, 0, "Running 100%"},             {std::numeric_limits<float>::quiet_NaN(), 0, 0, "Running 0%"},
    };
    for (const auto& c : cases) {
        WorkflowNode n;
        n.progress = c.progress;
        n.current_tile = c.tile;
        n.tile_count = c.count;
        EXPECT_EQ(workflow_node_caption(n), c.caption);
    }
}

TEST(WorkflowGraph, IdsAreNeverReusedUntilCleared)
{
    WorkflowGraph g;
    EXPECT_EQ(g.add_node(T::InputLas, 0, 0), 1u);
    EXPECT_EQ(g.add_node(T::InputLas, 0, 0), 2u);
    EXPECT_EQ(g.add_node(T::InputLas, 0, 0), 3u);
    g.remove_node(2);
    EXPECT_EQ(g.nodes.size(), 2u);
    // Id 2 is free again, yet the next id is 4: numbering continues from the highest id handed
    // out, so an old id cannot come to mean a different node. Only clear restarts it at 1.
    EXPECT_EQ(g.add_node(T::InputLas, 0, 0), 4u);
    g.clear();
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_EQ(g.add_node(T::InputLas, 0, 0), 1u);
}

TEST(WorkflowGraph, NewNodesTakeTheirTypeDefaults)
{
    WorkflowGraph g;
    // The reference points into the graph's own node, so it is read before the next add_node,
    // which may move the stored nodes. The same holds for the references below.
    const WorkflowNode& gap = *g.find_node(g.add_node(T::CanopyGap, 3.5f, -2.0f));
    EXPECT_EQ(gap.name, "Canopy Gap");
    EXPECT_EQ(gap.x, 3.5f);
    EXPECT_EQ(gap.y, -2.0f);
    EXPECT_FALSE(gap.catalog_capable);
    EXPECT_EQ(gap.method, 8);
    EXPECT_EQ(gap.resolution, 1.0);
    EXPECT_EQ(gap.buffer, 10000.0);
    EXPECT_EQ(gap.threshold, 10.0);

    EXPECT_EQ(g.find_node(g.add_node(T::Chm, 0, 0))->resolution, 0.5);
    EXPECT_EQ(g.find_node(g.add_node(T::ChmTerrain, 0, 0))->resolution, 0.5);
    EXPECT_EQ(g.find_node(g.add_node(T::TreeMetrics, 0, 0))->method, 1);
    const WorkflowNode& homogenize = *g.find_node(g.add_node(T::HomogenizeDensity, 0, 0));
    EXPECT_EQ(homogenize.method, 1);
    EXPECT_EQ(homogenize.resolution, 20.0);
    EXPECT_EQ(homogenize.threshold, 4.0);
    const WorkflowNode& contours = *g.find_node(g.add_node(T::Contours, 0, 0));
    EXPECT_EQ(contours.resolution, 5.0);
    EXPECT_EQ(contours.threshold, 0.0);
    const WorkflowNode& dtm = *g.find_node(g.add_node(T::Dtm, 0, 0));
    EXPECT_TRUE(dtm.catalog_capable);
    EXPECT_EQ(dtm.resolution, 1.0);
}

TEST(WorkflowGraph, ConnectionMessages)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto hn = g.add_node(T::HeightNormalization, 0, 0);
    const auto dtm2 = g.add_node(T::Dtm, 0, 0);
    const auto metrics = g.add_node(T::CloudMetrics, 0, 0);
    const auto free_dtm = g.add_node(T::Dtm, 0, 0);
    // These three links occupy the cloud inputs of dtm and dtm2 and the dtm input of hn. The table
    // relies on that, hence ASSERT; free_dtm stays unlinked so that its row reaches the
    // compatibility check instead of the occupied one.
    ASSERT_TRUE(g.connect(input, dtm));
    ASSERT_TRUE(g.connect(input, dtm2));
    ASSERT_TRUE(g.connect(dtm, hn, "dtm"));

    // The rows also pin the order of the checks. Linking input to itself reports a missing node
    // even with port "cloud", while dtm to input with the same port reports the absent port, so
    // the endpoints are examined before the port. Messages quote the port key when it is unknown,
    // but the display label, 'DTM' for "dtm", when it is occupied.
    const struct {
        std::uint32_t from, to;
        const char* port;
        const char* message;
    } cases[] = {
        {input, input, "", "Connection references a missing node."},
        {input, 99, "", "Connection references a missing node."},
        {input, dtm, "dtm", "Target port 'dtm' does not exist."},
        {dtm, input, "cloud", "Target port 'cloud' does not exist."}, // a target without inputs
        {input, input, "cloud", "Connection references a missing node."},
        {dtm2, hn, "dtm", "Input 'DTM' is already connected."},
        {metrics, free_dtm, "cloud", "Incompatible connection: 'Cloud metrics' cannot supply Point Cloud with ground."},
        {dtm2, dtm, "", "No compatible unconnected input on 'DTM'."},
        {hn, input, "", "No compatible unconnected input on 'Input LAS/LAZ'."},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> before = link_texts(g);
        // Starts non-empty so that a connect that leaves the text untouched is noticed.
        std::string error = "stale";
        EXPECT_FALSE(g.connect(c.from, c.to, c.port, &error)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(link_texts(g), before);
        EXPECT_FALSE(g.connect(c.from, c.to, c.port)) << "without an error text";
    }
    std::string error = "stale";
    // The dtm input of hn is taken but its cloud input is free, so an empty port name still finds
    // a match. Success also clears the old error text.
    EXPECT_TRUE(g.connect(input, hn, "", &error));
    EXPECT_EQ(error, "");
}

TEST(WorkflowGraph, AutomaticConnectionTakesTheFirstFreeCompatibleRequiredInput)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto hn = g.add_node(T::HeightNormalization, 0, 0);
    const auto trees = g.add_node(T::TreeDetection, 0, 0);
    const auto tree_metrics = g.add_node(T::TreeMetrics, 0, 0);
    const auto tree_metrics2 = g.add_node(T::TreeMetrics, 0, 0);
    const auto chm = g.add_node(T::Chm, 0, 0);
    const auto trees2 = g.add_node(T::TreeDetection, 0, 0);

    EXPECT_TRUE(g.connect_first_compatible(dtm, hn));       // only dtm fits
    EXPECT_TRUE(g.connect_first_compatible(input, trees));  // cloud, never the optional chm
    EXPECT_TRUE(g.connect(trees, tree_metrics, "cloud"));   // the source's first point-cloud output
    // The same pair of nodes may be linked twice as long as another compatible input is free: the
    // first call fills trees, the second cloud.
    EXPECT_TRUE(g.connect(trees, tree_metrics2));           // required trees input first
    EXPECT_TRUE(g.connect(trees, tree_metrics2));           // then the optional cloud
    EXPECT_TRUE(g.connect(input, trees2));
    EXPECT_TRUE(g.connect(chm, trees2));                    // cloud taken: the optional chm
    EXPECT_EQ(link_texts(g), (std::vector<std::string>{
                                 "2:dtm->3:dtm", "1:cloud->4:cloud", "4:cloud->5:cloud", "4:trees->6:trees",
                                 "4:cloud->6:cloud", "1:cloud->8:cloud", "7:chm->8:chm"}));
}

TEST(WorkflowGraph, CyclesAreRefusedAndTheLinksKept)
{
    WorkflowGraph g;
    const auto a = g.add_node(T::NoiseRemoval, 0, 0);
    const auto b = g.add_node(T::NoiseRemoval, 0, 0);
    const auto c = g.add_node(T::NoiseRemoval, 0, 0);
    ASSERT_TRUE(g.connect(a, b));
    ASSERT_TRUE(g.connect(b, c));
    const auto before = link_texts(g);
    std::string error;
    // The input of a is still free and accepts the type, so only the loop a, b, c, a can cause the
    // refusal.
    EXPECT_FALSE(g.connect(c, a, "", &error));
    EXPECT_EQ(error, "Workflow contains a cycle.");
    EXPECT_EQ(link_texts(g), before);
}

TEST(WorkflowGraph, TopologicalOrderPrefersTheEarliestAddedNode)
{
    WorkflowGraph g;
    const auto c = g.add_node(T::NoiseRemoval, 0, 0);
    const auto a = g.add_node(T::NoiseRemoval, 0, 0);
    const auto b = g.add_node(T::NoiseRemoval, 0, 0);
    std::string error = "stale";
    // Without links the order is simply the order of adding, here ids 1, 2, 3. The two links below
    // then force the exact sequence 3, 2, 1.
    EXPECT_EQ(g.topological_order(error), (std::vector<std::uint32_t>{c, a, b}));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(g.connect(b, a));
    ASSERT_TRUE(g.connect(a, c));
    EXPECT_EQ(g.topological_order(error), (std::vector<std::uint32_t>{b, a, c}));

    // A diamond: both branches are free after the source; the earlier added runs first.
    WorkflowGraph d;
    const auto sink = d.add_node(T::AreaBasedModeling, 0, 0);
    const auto grid = d.add_node(T::GridMetrics, 0, 0);
    const auto cloud = d.add_node(T::CloudMetrics, 0, 0);
    const auto input = d.add_node(T::InputLas, 0, 0);
    // The cloud branch is linked first although grid was added first, so the expected order shows
    // that node position decides ties, not link position.
    ASSERT_TRUE(d.connect(input, cloud));
    ASSERT_TRUE(d.connect(input, grid));
    ASSERT_TRUE(d.connect(cloud, sink));
    ASSERT_TRUE(d.connect(grid, sink));
    EXPECT_EQ(d.topological_order(error), (std::vector<std::uint32_t>{input, grid, cloud, sink}));

    // Written straight into the list because connect refuses an unknown id. One such link makes
    // topological_order return an empty list with an error.
    d.links.push_back({input, 77, "cloud", "cloud"});
    EXPECT_TRUE(d.topological_order(error).empty());
    EXPECT_EQ(error, "A link references a missing node.");
    const auto noise = d.add_node(T::NoiseRemoval, 0, 0);
    std::string connect_error;
    // The two nodes would fit, but the dangling link already in the graph makes connect fail too.
    // The count of 5 is the four diamond links plus the dangling one, so the rejected link was not
    // kept.
    EXPECT_FALSE(d.connect(input, noise, "", &connect_error));
    EXPECT_EQ(connect_error, "A link references a missing node.");
    EXPECT_EQ(d.links.size(), 5u);
    d.remove_node(77); // removes the links that name the id even without a node
    EXPECT_EQ(d.links.size(), 4u);
}

TEST(WorkflowGraph, RemovingANodeRemovesItsLinksAndKeepsTheOrder)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto noise = g.add_node(T::NoiseRemoval, 0, 0);
    const auto ground = g.add_node(T::GroundFiltering, 0, 0);
    const auto metrics = g.add_node(T::CloudMetrics, 0, 0);
    ASSERT_TRUE(g.connect(input, noise));
    ASSERT_TRUE(g.connect(noise, ground));
    ASSERT_TRUE(g.connect(input, metrics));
    g.remove_node(noise);
    ASSERT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(g.nodes[0].id, input);
    EXPECT_EQ(g.nodes[1].id, ground);
    EXPECT_EQ(g.nodes[2].id, metrics);
    // The neighbours of the removed node are not joined up: ground loses its input instead of
    // being linked to input.
    EXPECT_EQ(link_texts(g), (std::vector<std::string>{"1:cloud->4:cloud"}));
    g.remove_node(42); // no such node: nothing changes
    EXPECT_EQ(g.nodes.size(), 3u);
    // Four nodes were added, so the next id stays 5 whatever was removed, including the call with
    // an unknown id.
    EXPECT_EQ(g.next_node_id, 5u);
}

} // namespace
} // namespace tarvik
