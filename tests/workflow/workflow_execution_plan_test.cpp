/*
 * Pins down how a workflow graph is split into execution groups and which node settings enter the
 * text of terrain_cache_key. The plan tests build a graph, render its groups as one string and
 * compare that with a literal, so a change in grouping, order or membership shows as a text
 * difference. The signature tests start from a default node, change a setting and ask whether the
 * key still equals the default one. Both kinds compare exact text, so a new layout of the key has
 * to be entered here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/execution_plan.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// "[kind:{names}]" per group.
std::string plan_text(const WorkflowGraph& g, std::string& error)
{
    std::string text;
    for (const ExecutionGroup& group : g.execution_groups(error)) {
        // The flags have to agree with kind in each group: 0 is single, 1 is fused and terrain, 2
        // is fused without terrain. EXPECT is used because the fatal ASSERT forms need a function
        // that returns void.
        EXPECT_EQ(group.fused, group.kind != 0);
        EXPECT_EQ(group.terrain, group.kind == 1);
        EXPECT_EQ(group.single, group.kind == 0);
        // The reverse does not hold: a fused group may also contain one node, as in "[1:{DTM}]".
        if (group.kind == 0)
            EXPECT_EQ(group.node_ids.size(), 1u);
        text += "[" + std::to_string(group.kind) + ":{";
        // The result of find_node is used unchecked, so every id in a plan has to belong to g.
        for (std::size_t i = 0; i < group.node_ids.size(); ++i)
            text += (i ? "," : "") + g.find_node(group.node_ids[i])->name;
        // The blank after each group stays in the text, so the expected strings end in one too.
        text += "}] ";
    }
    return text;
}

std::uint32_t named(WorkflowGraph& g, T type, const std::string& name)
{
    const auto id = g.add_node(type, 0, 0);
    g.find_node(id)->name = name;
    return id;
}

TEST(ExecutionPlan, GroupsConsecutiveTerrainAndCanopyNodes)
{
    WorkflowGraph g;
    const auto input = named(g, T::InputLas, "Input");
    const auto ground = named(g, T::GroundFiltering, "Ground");
    const auto dtm = named(g, T::Dtm, "DTM");
    const auto hn = named(g, T::HeightNormalization, "HN");
    const auto chm = named(g, T::Chm, "CHM");
    const auto trees = named(g, T::TreeDetection, "TD");
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, hn));
    // This link puts DTM ahead of HN; both already depend on Ground.
    ASSERT_TRUE(g.connect(dtm, hn));
    ASSERT_TRUE(g.connect(hn, chm));
    ASSERT_TRUE(g.connect(hn, trees));
    ASSERT_TRUE(g.connect(chm, trees));
    // The old text shows that a successful plan clears error instead of leaving it alone.
    std::string error = "stale";
    EXPECT_EQ(plan_text(g, error), "[0:{Input}] [1:{Ground,DTM,HN}] [2:{CHM}] [0:{TD}] ");
    EXPECT_EQ(error, "");

    // A disabled node between terrain nodes does not break the group; an
    // enabled one does.
    WorkflowGraph h;
    // Without links the expected order is the one in which the nodes were added.
    named(h, T::Dtm, "DTM");
    const auto noise = named(h, T::NoiseRemoval, "Noise");
    named(h, T::HeightNormalization, "HN");
    h.find_node(noise)->enabled = false;
    EXPECT_EQ(plan_text(h, error), "[1:{DTM,HN}] ");
    h.find_node(noise)->enabled = true;
    EXPECT_EQ(plan_text(h, error), "[1:{DTM}] [0:{Noise}] [1:{HN}] ");
}

TEST(ExecutionPlan, TerrainAndCanopyGroupsStaySeparate)
{
    WorkflowGraph g;
    named(g, T::GroundFiltering, "Ground");
    // The alias types join the terrain group like the types they stand beside. A change from kind
    // 1 to kind 2 closes a group although both are fused, and CloudMetrics stays on its own.
    named(g, T::DtmAlias, "DTM");
    named(g, T::HeightNormalizationAlias, "HN");
    named(g, T::Chm, "CHM1");
    named(g, T::ChmTerrain, "CHM2");
    named(g, T::GridMetrics, "Grid");
    named(g, T::CloudMetrics, "Cloud");
    std::string error;
    EXPECT_EQ(plan_text(g, error), "[1:{Ground,DTM,HN}] [2:{CHM1,CHM2,Grid}] [0:{Cloud}] ");
}

TEST(ExecutionPlan, EmptyAndCyclicGraphs)
{
    std::string error = "stale";
    EXPECT_TRUE(WorkflowGraph{}.execution_groups(error).empty());
    EXPECT_EQ(error, "");

    WorkflowGraph g;
    const auto a = g.add_node(T::NoiseRemoval, 0, 0);
    const auto b = g.add_node(T::NoiseRemoval, 0, 0);
    // The links are assigned directly instead of through connect, so that the cycle a, b, a exists
    // when the plan is requested.
    g.links = {{a, b, "cloud", "cloud"}, {b, a, "cloud", "cloud"}};
    EXPECT_TRUE(g.execution_groups(error).empty());
    // A cycle and an empty graph both give no groups; only the error text tells them apart.
    EXPECT_EQ(error, "Workflow contains a cycle.");

    WorkflowGraph disabled; // every node disabled: an empty plan, no error
    disabled.add_node(T::InputLas, 0, 0);
    disabled.nodes[0].enabled = false;
    EXPECT_TRUE(disabled.execution_groups(error).empty());
    // error still held the cycle message from the call before, so this also checks that it is
    // reset.
    EXPECT_EQ(error, "");
}

TEST(ParameterSignature, DefaultNodeText)
{
    const std::string key = terrain_cache_key(WorkflowNode{});
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(key.rfind("terrain-valid-v4|vertical-domain=0|", 0), 0u) << key;
    // These twelve values stand in the same order as the last twelve of a default NODE record in
    // the workflow file, here with six decimals for real numbers.
    const std::string surface = "|surface=0|1|3|1|0.500000|1|315.000000|45.000000|1.000000|0.150000|0.900000|0|aux={}|model=";
    EXPECT_NE(key.find(surface), std::string::npos) << key;
    // The blocks follow the vertical domain in their text forms.
    EXPECT_NE(key.find("|method="), std::string::npos);
    // An empty modelling part: fourteen fields of the model, then the nine
    // result-affecting fields that were added with v4.
    const std::string model = key.substr(key.find("|model=") + 7);
    // The block runs to the end of the key. Its last nine fields are 0, empty, empty, 0, 10,
    // empty, empty, 0 and 0.
    EXPECT_EQ(model, "||||||0|5.000000|0.050000|0.100000|10|0|||0|||0|10|||0|0");
}

TEST(ParameterSignature, EveryCoveredSettingChangesTheText)
{
    const std::string base = terrain_cache_key(WorkflowNode{});
    const std::vector<std::pair<const char*, std::function<void(WorkflowNode&)>>> changes = {
        {"vertical_domain", [](WorkflowNode& n) { n.vertical_domain = 1; }},
        {"ground", [](WorkflowNode& n) { n.ground.csf_cloth_resolution = 0.75f; }},
        {"dtm", [](WorkflowNode& n) { n.dtm.idw_k += 1; }},
        {"normalization", [](WorkflowNode& n) { n.normalization.use_ground_mask = !n.normalization.use_ground_mask; }},
        {"tree detection", [](WorkflowNode& n) { n.tree_detection.method = 3; }},
        {"smooth_input_dtm", [](WorkflowNode& n) { n.smooth_input_dtm = true; }},
        {"smoothing_window", [](WorkflowNode& n) { n.smoothing_window = 5; }},
        {"sun_azimuth", [](WorkflowNode& n) { n.sun_azimuth = 316.0; }},
        {"contrast_gamma", [](WorkflowNode& n) { n.contrast_gamma = 1.0; }},
        {"multidirectional", [](WorkflowNode& n) { n.multidirectional_hillshade = true; }},
        {"plugin_parameters", [](WorkflowNode& n) { n.plugin_parameters = "{\"a\":1}"; }},
        {"calibration_spreadsheet", [](WorkflowNode& n) { n.calibration_spreadsheet = "plots.xlsx"; }},
        {"predictors", [](WorkflowNode& n) { n.predictors = "p95,cover"; }},
        {"vif_threshold", [](WorkflowNode& n) { n.vif_threshold = 10.0; }},
        {"max_predictors", [](WorkflowNode& n) { n.max_predictors = 3; }},
        {"modeling_approach", [](WorkflowNode& n) { n.modeling_approach = 1; }},
        {"stand_id_field", [](WorkflowNode& n) { n.stand_id_field = "ID"; }},
        {"calibration_source", [](WorkflowNode& n) { n.calibration_source = 1; }},
        {"plot_polygon_layer", [](WorkflowNode& n) { n.plot_polygon_layer = "plots"; }},
        {"plot_crs", [](WorkflowNode& n) { n.plot_crs = "EPSG:3067"; }},
        {"cross_validation", [](WorkflowNode& n) { n.cross_validation = 1; }},
        {"cv_folds", [](WorkflowNode& n) { n.cv_folds = 5; }},
        {"stand_polygon_layer", [](WorkflowNode& n) { n.stand_polygon_layer = "stands"; }},
        {"stand_crs", [](WorkflowNode& n) { n.stand_crs = "EPSG:3067"; }},
        {"stand_summaries", [](WorkflowNode& n) { n.stand_summaries = true; }},
        {"density_per_hectare", [](WorkflowNode& n) { n.density_per_hectare = true; }},
    };
    for (const auto& [what, change] : changes) {
        // Each change gets a fresh default node, so one without effect cannot hide behind an
        // earlier one.
        WorkflowNode n;
        change(n);
        EXPECT_NE(terrain_cache_key(n), base) << what;
    }

    // Left to the caller's signature, or below the six decimals.
    const std::vector<std::pair<const char*, std::function<void(WorkflowNode&)>>> same = {
        {"sun_azimuth 315.0000004", [](WorkflowNode& n) { n.sun_azimuth = 315.0000004; }},
        {"resolution", [](WorkflowNode& n) { n.resolution = 2.0; }},
        {"chm_method", [](WorkflowNode& n) { n.chm_method = "p2r"; }},
        {"input_file", [](WorkflowNode& n) { n.input_file = "a.laz"; }},
        {"grid metrics", [](WorkflowNode& n) { n.grid_metrics.grid_size = 10.0f; }},
        {"name and position", [](WorkflowNode& n) {
             n.name = "other";
             n.x = 5.0f;
         }},
    };
    // 315.0000004 is written as 315.000000, the text of the default, so the key stays equal.
    for (const auto& [what, change] : same) {
        WorkflowNode n;
        change(n);
        EXPECT_EQ(terrain_cache_key(n), base) << what;
    }
}

} // namespace
} // namespace tarvik
