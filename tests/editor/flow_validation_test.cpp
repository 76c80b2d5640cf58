/*
 * Runs the workflow checks and graph edits of the flow editor on small graphs built in memory,
 * with no window. Vector files go to a temporary directory, so the validator opens real input and
 * its exact messages can be compared. The check helper turns one validation call into a single
 * string, either "valid" or the error text. The later tests call functions that change the graph
 * in place, then read its nodes and links back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "editor/flow_validation.h"
#include "support/test_support.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the validator opens it.
void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

const char* kLines = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"plot":"A"},
"geometry":{"type":"LineString","coordinates":[[0,0],[10,10]]}}]})";
// The ring carries a height of 5 on each vertex, so this layer tests that polygons with Z values
// count as polygons.
const char* kPolygons3d = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"plot":"A"},
"geometry":{"type":"Polygon","coordinates":[[[0,0,5],[10,0,5],[10,10,5],[0,0,5]]]}}]})";

// The smallest graph for testing one tool: an input node linked to it by the "cloud" port. It
// keeps ids and looks the node up on each call, so no pointer into the graph is stored.
struct Chain {
    WorkflowGraph graph;
    std::uint32_t input = 0;
    std::uint32_t tool = 0;

    explicit Chain(T type)
    {
        input = graph.add_node(T::InputLas, 0, 0);
        tool = graph.add_node(type, 300, 0);
        EXPECT_TRUE(graph.connect(input, tool, "cloud"));
    }
    WorkflowNode& node() { return *graph.find_node(tool); }
};

std::string check(const WorkflowGraph& graph, std::uint32_t* at = nullptr)
{
    // Both outputs start with junk. A validator that returned true but left "stale" in place would
    // fail the comparison with error.empty() below.
    std::string error = "stale";
    std::uint32_t id = 99;
    const bool valid = tarvikFlowValidateNodeInputs(graph, error, id);
    EXPECT_EQ(valid, error.empty());
    if (at)
        *at = id;
    return valid ? "valid" : error;
}

TEST(FlowValidation, NodeChecksNameTheFailingNode)
{
    test::TempDir dir;
    writeText(dir / "lines.geojson", kLines);
    writeText(dir / "plots3d.geojson", kPolygons3d);
    writeText(dir / "broken.geojson", "this is no vector");

    EXPECT_EQ(check(WorkflowGraph{}), "valid");

    Chain missing(T::GroundFiltering);
    missing.graph.find_node(missing.input)->name = "Survey";
    missing.graph.find_node(missing.input)->input_file = (dir / "absent.laz").string();
    std::uint32_t at = 0;
    EXPECT_EQ(check(missing.graph, &at), "Node 'Survey': input file does not exist.");
    EXPECT_EQ(at, missing.input);
    // Disabled nodes are skipped: the path is still absent, yet the graph now passes.
    missing.graph.find_node(missing.input)->enabled = false;
    missing.graph.find_node(missing.tool)->enabled = false;
    EXPECT_EQ(check(missing.graph), "valid");

    Chain clip(T::Clip);
    clip.node().name = "Plots";
    // With geometry 1 the clip reads its polygon file. Chain sets no input_file on the input node,
    // and the polygon cases below still depend on the clip node alone.
    clip.node().tool_state_json = R"({"geometry":1})";
    clip.node().polygon_file = (dir / "lines.geojson").string();
    EXPECT_EQ(check(clip.graph, &at), "Node 'Plots': the selected vector has no polygons or plot centre points.");
    EXPECT_EQ(at, clip.tool);
    clip.node().polygon_file = (dir / "plots3d.geojson").string();
    EXPECT_EQ(check(clip.graph), "valid");
    clip.node().polygon_file = (dir / "broken.geojson").string();
    EXPECT_EQ(check(clip.graph), "Node 'Plots': GDAL/OGR could not open the polygon layer.");
    // Clipping by boxes reads no file, whatever the paths hold.
    clip.node().tool_state_json = R"({"geometry":0})";
    clip.node().input_file = (dir / "absent.laz").string();
    EXPECT_EQ(check(clip.graph), "valid");

    Chain metrics(T::CloudMetrics);
    metrics.node().name = "Plot metrics";
    // A name with nothing after the equals sign fails the name=equation form, whereas "1x = zmax"
    // below has the form and fails on its name.
    metrics.node().node_settings = "a=";
    EXPECT_EQ(check(metrics.graph),
              "Node 'Plot metrics': custom metric text must use name=equation, one metric per line.");
    metrics.node().node_settings = "1x = zmax";
    EXPECT_NE(check(metrics.graph).find("Node 'Plot metrics': custom metric '1x' is invalid: "), std::string::npos);
}

TEST(FlowValidation, ReusableInputsFeedTheLinkedTools)
{
    WorkflowGraph graph;
    const auto cloud = graph.add_node(T::InputLas, 0, 0);
    const auto vector = graph.add_node(T::InputVector, 0, 200);
    const auto clip = graph.add_node(T::Clip, 300, 0);
    ASSERT_TRUE(graph.connect(cloud, clip, "cloud"));
    ASSERT_TRUE(graph.connect(vector, clip, "vector"));
    graph.find_node(vector)->input_file = "/data/stands.gpkg";
    graph.find_node(vector)->polygon_name_attribute = "stand_id";
    // Feeding a vector must switch geometry from 0 to 1 and keep the unrelated merge key, as the
    // expected JSON below shows.
    graph.find_node(clip)->tool_state_json = R"({"geometry":0,"merge":true})";
    EXPECT_TRUE(tarvikFlowApplyReusableInputs(graph));
    const WorkflowNode& fed = *graph.find_node(clip);
    EXPECT_EQ(fed.polygon_file, "/data/stands.gpkg");
    EXPECT_EQ(fed.polygon_name_attribute, "stand_id");
    EXPECT_EQ(fed.tool_state_json, R"({"geometry":1,"merge":true})");
    // The return value tells whether anything changed, so a second pass over an already fed graph
    // gives false.
    EXPECT_FALSE(tarvikFlowApplyReusableInputs(graph));
    // A disabled resource node feeds nothing.
    graph.find_node(vector)->input_file = "/data/other.gpkg";
    graph.find_node(vector)->enabled = false;
    EXPECT_FALSE(tarvikFlowApplyReusableInputs(graph));
}

TEST(FlowValidation, RetiredKindsAreRemovedWithTheirLinks)
{
    WorkflowGraph graph;
    // Retired kinds stand before and after the kept node, so removal has to cope with gaps on
    // either side. The link joins two retired nodes and must go with them.
    graph.add_node(T::PixelModeling, 0, 0);
    const auto kept = graph.add_node(T::InputVector, 0, 0);
    graph.add_node(T::AreaBasedModeling, 0, 0);
    graph.add_node(T::InputFieldTable, 0, 0);
    ASSERT_TRUE(graph.connect(graph.nodes[3].id, graph.nodes[2].id, "field_table"));
    EXPECT_EQ(tarvikFlowRemoveRetiredNodes(graph), 3);
    ASSERT_EQ(graph.nodes.size(), 1u);
    EXPECT_EQ(graph.nodes[0].id, kept);
    EXPECT_TRUE(graph.links.empty());
}

TEST(FlowValidation, DefaultChainHasNineToolsAndTenLinks)
{
    WorkflowGraph graph;
    tarvikFlowBuildDefaultChain(graph);
    std::vector<int> types;
    for (const WorkflowNode& node : graph.nodes)
        types.push_back(static_cast<int>(node.type));
    // These are enum values in node order. The indexed checks below rely on that order: nodes[1]
    // is type 2, nodes[2] type 3 and nodes[4] type 8.
    EXPECT_EQ(types, (std::vector<int>{0, 2, 3, 4, 8, 9, 10, 65, 93}));
    std::vector<std::string> ports;
    for (const WorkflowLink& link : graph.links)
        ports.push_back(link.to_port);
    EXPECT_EQ(ports, (std::vector<std::string>{"cloud", "cloud", "cloud", "dtm", "cloud", "cloud", "chm", "trees",
                                               "dtm", "dtm"}));
    EXPECT_DOUBLE_EQ(graph.nodes[1].resolution, 20.0);
    EXPECT_EQ(graph.nodes[2].method, 4);
    EXPECT_DOUBLE_EQ(graph.nodes[4].resolution, 0.5);
    // The views are redrawn after the tree step, not after each terrain step.
    std::vector<bool> refresh;
    for (const WorkflowNode& node : graph.nodes)
        refresh.push_back(node.refresh_views);
    EXPECT_EQ(refresh, (std::vector<bool>{true, false, false, false, false, true, true, true, true}));
    // rfind with position 0 tests for a prefix, which leaves the number of execution groups in
    // this chain open.
    EXPECT_EQ(tarvikFlowValidSummary(graph).rfind("Valid workflow, 9 nodes, 10 links, ", 0), 0u);
    EXPECT_EQ(tarvikFlowValidSummary(WorkflowGraph{}), "Valid workflow, 0 nodes, 0 links, 0 fused execution group(s)");
}

} // namespace
} // namespace tarvik
