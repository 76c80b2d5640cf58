// What the report takes from the workflow: node records in execution order
// with their descriptions, method summaries and status words, the links of
// enabled nodes, the sections the workflow can fill, the products of nodes'
// own folders and the source summary.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/workflow_report_inputs.h"
#include "report_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

// Checks how a workflow graph becomes the contents of a ReportData. Text functions turn one node
// into a method summary, a description or a status word, and collect_workflow_report_nodes then
// builds records, stages and links from a whole graph and clears sections that no enabled node
// stands behind. The merge and folder functions work the other way and add sections the report
// still lacks, leaving present ones alone. The source summary reads real point cloud files.
// Expected strings are HTML with entities, so a change of wording, rounding or node defaults shows
// up here.
TEST(WorkflowReportInputs, MethodSummariesOfTheTable)
{
    WorkflowNode dtm;
    dtm.type = T::Dtm;
    dtm.method = 0;
    dtm.resolution = 1.0;
    EXPECT_EQ(workflow_node_method_summary(dtm), "TIN / Delaunay &middot; resolution 1.00 m");

    WorkflowNode gap;
    // A canopy gap gives the generic fields its own meaning: threshold is the height limit,
    // resolution the smallest area and buffer the largest. So 10, 1 and 50 read as a height of
    // 10.00 m and an area from 1.00 to 50.00 square metres.
    gap.type = T::CanopyGap;
    gap.threshold = 10.0;
    gap.resolution = 1.0;
    gap.buffer = 50.0;
    gap.method = 4;
    EXPECT_EQ(workflow_node_method_summary(gap),
              "height &le; 10.00 m &middot; area 1.00&ndash;50.00 m&sup2; &middot; 4-neighbor connectivity");
    // Method 4 gives 4-neighbor connectivity; 0 must read as 8-neighbor and not be printed as a
    // bare number.
    gap.method = 0;
    EXPECT_EQ(workflow_node_method_summary(gap),
              "height &le; 10.00 m &middot; area 1.00&ndash;50.00 m&sup2; &middot; 8-neighbor connectivity");

    WorkflowNode ground;
    ground.type = T::GroundFiltering;
    ground.method = 42; // clamped to the last method
    ground.resolution = 0.5;
    // The row names the filter's own settings, not the node's generic resolution.
    EXPECT_EQ(workflow_node_method_summary(ground), "AMT v2 - Adaptive Multi-Scale Terrain &middot; mode balanced");
    ground.method = 0;
    // Only the setting of this filter changes; the node's resolution is still 0.5 from above,
    // which the last check of this node relies on.
    ground.ground.ptd_seed_resolution = 20.0f;
    // The first 36 characters are the filter's name and the space after it, so the settings that
    // follow can be checked separately.
    EXPECT_EQ(workflow_node_method_summary(ground).substr(0, 36), "PTD - Progressive TIN Densification ");
    EXPECT_NE(workflow_node_method_summary(ground).find("seed resolution 20.00 m"), std::string::npos);
    // A text containing 0.50 would mean that the generic resolution had slipped in beside the seed
    // resolution.
    EXPECT_EQ(workflow_node_method_summary(ground).find("0.50"), std::string::npos);
    WorkflowNode input;
    input.type = T::InputLas;
    // Resolution and threshold are set on purpose: an input node has to ignore both.
    input.resolution = 1.0;
    input.threshold = 0.5;
    EXPECT_EQ(workflow_node_method_summary(input), "reads the source point cloud");

    WorkflowNode homogenize;
    homogenize.type = T::HomogenizeDensity;
    // Zero means unset here, and the summary shows the values that take its place: 4.00 points per
    // square metre and a 20.00 m cell.
    homogenize.threshold = 0.0;
    homogenize.resolution = 0.0;
    EXPECT_EQ(workflow_node_method_summary(homogenize), "target 4.00 pts/m&sup2; &middot; cell 20.00 m");

    WorkflowNode grid;
    grid.type = T::GridMetrics;
    grid.grid_metrics.grid_size = 20.0f;
    EXPECT_EQ(workflow_node_method_summary(grid), "cell 20.00 m");

    // Every tool names the settings its product is made with; the node's
    // generic fields (method index, resolution, threshold, buffer) are only
    // for a type this version does not know.
    for (std::int32_t code = 0; code <= kLastWorkflowTaskType; ++code) {
        const auto type = static_cast<WorkflowTaskType>(code);
        // "Task" is the fallback name for a code without a tool, so such gaps in the numbering are
        // passed over.
        if (std::string(workflow_task_display_name(type)) == "Task")
            continue; // no tool of this code
        // Only the type is set. A tool added without a summary of its own would get the generic
        // text, whose opening words "method index" fail the check.
        WorkflowNode node;
        node.type = type;
        EXPECT_EQ(workflow_node_method_summary(node).find("method index"), std::string::npos)
            << workflow_task_display_name(type);
    }
    WorkflowNode unknown;
    // A code without a tool shows the generic text. Threshold 0.50 and buffer 15.00 are not set
    // here, so they pin the defaults of a new node.
    unknown.type = static_cast<WorkflowTaskType>(12);
    unknown.method = 3;
    unknown.resolution = 2.0;
    EXPECT_EQ(workflow_node_method_summary(unknown),
              "method index 3 &middot; resolution 2.00 &middot; threshold 0.50 &middot; buffer 15.00");
    EXPECT_EQ(workflow_tool_description(T::CanopyGap),
              "Detects, labels, filters, and summarizes connected canopy openings from a canopy height model.");
    // Hillshade has no sentence of its own and gets the general one, unlike the canopy gap above.
    EXPECT_EQ(workflow_tool_description(T::Hillshade),
              "Executes this enabled TarvikFlow processing stage using the parameters recorded for this run.");
}

// Runs a table of cases, each changing a few fields of a new node. Numbers in an expected text
// that its case does not set are defaults of WorkflowNode, so changing such a default means
// changing the text here too.
TEST(WorkflowReportInputs, MethodSummariesOfTheOtherToolsNameTheirOwnSettings)
{
    // The label is printed when a case fails; set edits the node before its summary is compared
    // with expected.
    struct Case {
        const char* label;
        std::function<void(WorkflowNode&)> set;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"noise, neighbours and a Z limit",
         [](WorkflowNode& n) {
             // The neighbour test is not switched on here, so it must be on by default. The Z
             // limit needs use_max_z, and the two are joined by "or".
             n.type = T::NoiseRemoval;
             n.noise.radius = 1.5;
             n.noise.min_neighbors = 4;
             n.noise.use_max_z = true;
             n.noise.max_z = 60.0;
             n.noise.noise_class = 18;
         },
         "noise: fewer than 4 neighbours within 1.50 m or Z above 60.00 m &middot; class 18"},
        {"noise without a test",
         [](WorkflowNode& n) {
             // With the spatial test off and the Z limit off by default, no test remains, yet the
             // class is still named.
             n.type = T::NoiseRemoval;
             n.noise.use_spatial = false;
         },
         "no noise test enabled &middot; class 7"},
        {"slope on the DTM as made",
         [](WorkflowNode& n) { n.type = T::Slope; }, "slope in degrees from the DTM"},
        {"aspect on a smoothed DTM",
         [](WorkflowNode& n) {
             n.type = T::Aspect;
             // This flag brings in the smoothing clause; the slope case above leaves it unset and
             // names the DTM alone. Algorithm 3 is the bilateral one, whose elevation sigma is
             // added at the end.
             n.smooth_input_dtm = true;
             n.smoothing_algorithm = 3;
             n.smoothing_window = 5;
             n.smoothing_passes = 2;
             n.bilateral_elevation_sigma = 0.25;
         },
         "aspect in degrees clockwise from north, from the DTM &middot; DTM smoothed: bilateral 5-cell window, "
         "2 passes, elevation sigma 0.25 m"},
        {"hillshade with one sun",
         [](WorkflowNode& n) {
             n.type = T::Hillshade;
             n.sun_azimuth = 300.0;
             n.sun_elevation = 30.0;
             n.z_factor = 2.0;
         },
         "sun azimuth 300.00&deg; &middot; elevation 30.00&deg; &middot; z factor 2.00 &middot; ambient 0.15 "
         "&middot; gamma 0.90"},
        {"multidirectional hillshade",
         [](WorkflowNode& n) {
             n.type = T::Hillshade;
             // Azimuth and elevation drop out of the text, since no single sun applies, while z
             // factor, ambient and gamma stay.
             n.multidirectional_hillshade = true;
         },
         "multidirectional &middot; z factor 1.00 &middot; ambient 0.15 &middot; gamma 0.90"},
        {"ruggedness radius as the engine takes it",
         [](WorkflowNode& n) {
             n.type = T::TerrainRuggedness;
             // A radius of 0 is shown as 1, so the report states the value used in the computation
             // and not the one typed in.
             n.neighborhood_radius = 0;
         },
         "neighbourhood radius 1 cells"},
        {"a terrain product without an engine",
         [](WorkflowNode& n) { n.type = T::Curvature; }, "not computed by this version: no product"},
        {"contours with smoothing",
         [](WorkflowNode& n) {
             n.type = T::Contours;
             // Contours read resolution as the interval, threshold as the base height and method
             // as the number of smoothing iterations.
             n.resolution = 5.0;
             n.threshold = 100.0;
             n.method = 2;
         },
         "interval 5.00 m &middot; base 100.00 m &middot; 2 smoothing iterations"},
        {"clip by the polygons of a file",
         [](WorkflowNode& n) {
             n.type = T::Clip;
             // The folder is dropped and the characters special to HTML are escaped, because the
             // name goes into markup. Geometry 1 selects the polygon file.
             n.polygon_file = "/data/plots <A&B>.gpkg";
             n.tool_state_json = R"({"geometry":1})";
         },
         "polygons of plots &lt;A&amp;B&gt;.gpkg"},
        {"clip by rectangles",
         [](WorkflowNode& n) {
             n.type = T::Clip;
             // Geometry 0 selects rectangles, and the text counts the entries of boxes: a and b
             // make 2.
             n.tool_state_json = R"({"geometry":0,"boxes":[["a",0,0,1,1],["b",1,1,2,2]]})";
         },
         "2 rectangles"},
        {"tree metrics",
         [](WorkflowNode& n) {
             n.type = T::TreeMetrics;
             n.tree_analysis.mode = 1;
             n.tree_analysis.min_points = 40;
         },
         "mode balanced &middot; crown base by profile inflection &middot; crown geometry by radial percentile "
         "&middot; at least 40 points per tree"},
        {"classification from its settings text",
         [](WorkflowNode& n) {
             n.type = T::Classification;
             // Just the cell comes from this text; the thresholds after it are defaults, and
             // preserve leaves no trace in the summary.
             n.node_settings = R"({"cell":3,"preserve":false})";
         },
         "geometric &middot; cell 3.00 m &middot; points 2.00 m or more above the DTM &middot; roof residual "
         "&le; 0.10 m &middot; vegetation residual &ge; 0.40 m &middot; roof patch &ge; 12.00 m&sup2; &middot; "
         "roof slope &le; 65.00&deg;"},
        {"voxels with classes",
         [](WorkflowNode& n) {
             n.type = T::VoxelMetrics;
             // The xy size is printed twice, once for each horizontal side, followed by z.
             n.node_settings = R"({"xy":1.5,"z":0.5,"allowed_classes":[3,5],"pca":true})";
         },
         "voxel 1.50 &times; 1.50 &times; 0.50 m &middot; classes 3, 5 &middot; with PCA metrics"},
        {"area-based model",
         [](WorkflowNode& n) {
             n.type = T::AreaBasedModeling;
             // These codes choose words: 1 is random forest, 2 forward stepwise and 1 k-fold
             // validation, with the fold count taken from cv_folds.
             n.modeling_approach = 1;
             n.variable_selection = 2;
             n.cross_validation = 1;
             n.cv_folds = 5;
             n.response_columns = "BA,VOL";
         },
         "random forest &middot; forward stepwise &middot; 5-fold cross-validation &middot; responses BA,VOL"},
        {"an input file",
         [](WorkflowNode& n) {
             n.type = T::InputRaster;
             n.input_file = "/data/dtm.tif";
         },
         "reads dtm.tif"},
        {"an input without a file", [](WorkflowNode& n) { n.type = T::InputVector; }, "no file chosen"},
        {"a plug-in", [](WorkflowNode& n) {
             n.type = T::PluginTool;
             // The identifier is escaped as file names are, so its angle brackets cannot act as a
             // tag in the report.
             n.plugin_id = "org.example.<tool>";
         },
         "plug-in org.example.&lt;tool&gt;"},
    };
    for (const Case& c : cases) {
        // A new node for each case keeps the settings of one from reaching the next.
        WorkflowNode node;
        c.set(node);
        EXPECT_EQ(workflow_node_method_summary(node), c.expected) << c.label;
    }
}

// State 3 is the complete one, and the reuse flag and tile count refine its wording alone. A
// reused node with 4 tile runs had some stages cached, while one with none was reused whole. The
// last row has the flag set in state 1 and still reads "Not processed".
TEST(WorkflowReportInputs, StatusWords)
{
    const struct {
        int state;
        bool reused;
        std::uint64_t tiles;
        const char* status;
    } rows[] = {
        {3, true, 4, "Complete (includes cached tile stages)"},
        {3, true, 0, "Complete (reused)"},
        {3, false, 4, "Complete"},
        {4, false, 0, "Failed"},
        {5, false, 0, "Skipped"},
        {2, false, 0, "Running"},
        {0, false, 0, "Not processed"},
        {1, true, 0, "Not processed"},
    };
    for (const auto& r : rows) {
        WorkflowNode node;
        node.run_state = r.state;
        node.snapshot.reused = r.reused;
        node.snapshot.tile_runs = r.tiles;
        EXPECT_EQ(workflow_node_status(node), r.status) << r.state;
    }
}

TEST(WorkflowReportInputs, RecordsOfEnabledNodesInOrderAndSectionsOfTheirKinds)
{
    // Input feeds ground and CHM, and ground feeds DTM, which gives three links among four nodes.
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto ground = g.add_node(T::GroundFiltering, 0, 0);
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto chm = g.add_node(T::Chm, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(input, chm));
    // Disabled after connecting, so the graph still holds a link with one enabled and one disabled
    // end.
    g.find_node(chm)->enabled = false;
    g.find_node(dtm)->run_state = 3;
    // The DTM alone gets a recorded run: 12.3454 s is shown as "12.345 s", and the untouched
    // ground node reads "Not recorded".
    g.find_node(dtm)->snapshot.captured = true;
    g.find_node(dtm)->snapshot.runtime_seconds = 12.3454;

    ReportData report;
    // Each flag starts true, as if products had been found, so one that is false afterwards was
    // cleared by the collector.
    report.has_dtm = report.has_chm = report.has_grid = report.has_trees = report.has_cloud_metrics = true;
    report.has_hillshade = true;
    report.has_noise = true;
    report.noise_counts_path = "class_counts.csv";
    collect_workflow_report_nodes(g, report);
    // Input, ground and DTM remain, in the order in which their links let them run.
    ASSERT_EQ(report.workflow_nodes.size(), 3u);
    EXPECT_EQ(report.workflow_nodes[0].id, input);
    EXPECT_EQ(report.workflow_nodes[2].id, dtm);
    EXPECT_EQ(report.workflow_nodes[2].status, "Complete");
    EXPECT_EQ(report.workflow_nodes[1].status, "Not processed");
    EXPECT_FALSE(report.workflow_nodes[1].complete);
    ASSERT_EQ(report.stages.size(), 3u);
    EXPECT_EQ(report.stages[2].time_text, "12.345 s");
    EXPECT_EQ(report.stages[1].time_text, "Not recorded");
    ASSERT_EQ(report.workflow_links.size(), 2u); // the link to the disabled CHM is left out
    EXPECT_TRUE(report.has_dtm);
    EXPECT_FALSE(report.has_chm);
    EXPECT_FALSE(report.has_grid);
    EXPECT_FALSE(report.has_trees);
    EXPECT_FALSE(report.has_cloud_metrics);
    EXPECT_TRUE(report.has_hillshade); // not narrowed
    // No noise step: no noise section from a clipped plot or a class census.
    EXPECT_FALSE(report.has_noise);
    EXPECT_TRUE(report.noise_counts_path.empty());

    // A cycle: every enabled node, in storage order.
    WorkflowGraph cyclic;
    const auto a = cyclic.add_node(T::NoiseRemoval, 0, 0);
    const auto b = cyclic.add_node(T::NoiseRemoval, 0, 0);
    // The links are stored directly, without connect, so the collector meets the cycle whatever
    // connect would make of it.
    cyclic.links.push_back(WorkflowLink{a, b, "", ""});
    cyclic.links.push_back(WorkflowLink{b, a, "", ""});
    // Set again because the first graph cleared it.
    report.has_noise = true;
    collect_workflow_report_nodes(cyclic, report);
    // The same report held three records before; two now show that the list is rebuilt and not
    // appended to.
    ASSERT_EQ(report.workflow_nodes.size(), 2u);
    EXPECT_EQ(report.workflow_nodes[0].id, a);
    EXPECT_TRUE(report.has_noise); // the noise nodes keep it
}

TEST(WorkflowReportInputs, MissingSectionsAreTakenOnceAndNeverReplaced)
{
    ReportData report;
    report.has_chm = true;
    // Both reports have a CHM, and the different paths tell which one survived the merge.
    report.chm_path = "mine.tif";
    ReportData other;
    other.has_chm = true;
    other.chm_path = "theirs.tif";
    other.has_dtm = true;
    other.dtm_path = "dtm.tif";
    // The DTM section is taken over, but its count of 0 must not overwrite the 7 already known.
    other.ground_points_used = 0;
    report.ground_points_used = 7;
    other.has_trees = true;
    // The count travels with its section: the report had no trees, so it receives 12.
    other.tree_count = 12;
    merge_missing_report_sections(report, other);
    EXPECT_EQ(report.chm_path, "mine.tif");
    EXPECT_TRUE(report.has_dtm);
    EXPECT_EQ(report.dtm_path, "dtm.tif");
    EXPECT_EQ(report.ground_points_used, 7u); // a zero count is not taken
    EXPECT_EQ(report.tree_count, 12u);
}

TEST(WorkflowReportInputs, NodeFoldersFillOnlyMissingSections)
{
    test::TempDir dir;
    const fs::path folder = dir / "nodeA";
    // The folder holds a DTM and nothing else, so no other section can come from it.
    test::write_report_geotiff(folder / "DTM" / "DTM.tif", 4, 3, test::ramp_values(4, 3, 100.0f, 0.5f), 1.0);
    WorkflowGraph g;
    const auto a = g.add_node(T::Dtm, 0, 0);
    const auto b = g.add_node(T::Dtm, 0, 0);
    const auto off = g.add_node(T::Chm, 0, 0);
    const auto gone = g.add_node(T::Chm, 0, 0);
    g.find_node(a)->output_directory = folder.string();
    g.find_node(b)->output_directory = folder.string(); // the same folder: read once
    g.find_node(off)->output_directory = folder.string();
    g.find_node(off)->enabled = false;
    // A folder that does not exist is passed over and does not stop the collection.
    g.find_node(gone)->output_directory = (dir / "missing").string();

    ReportData report;
    collect_node_folder_reports(g, report, false);
    EXPECT_TRUE(report.has_dtm);
    EXPECT_EQ(report.dtm_path, folder / "DTM" / "DTM.tif");
    EXPECT_FALSE(report.has_chm);

    ReportData own;
    // The section is already present, so the DTM found in the folder must not replace its path.
    own.has_dtm = true;
    own.dtm_path = "own.tif";
    collect_node_folder_reports(g, own, false);
    EXPECT_EQ(own.dtm_path, "own.tif");
}

TEST(WorkflowReportInputs, MixedSourcesAndTheFirstFilesScales)
{
    const fs::path a = test::shared_data_file("MixedConifer.laz");
    const fs::path b = test::shared_data_file("las14_pdrf6.laz");
    // The samples lie outside the test's own folder; without them the test is skipped and does not
    // fail.
    if (a.empty() || b.empty())
        GTEST_SKIP() << "sample data not found (../shared/data is absent)";
    test::TempDir dir;
    // Copies under fixed names make the expected source name predictable.
    fs::copy_file(a, dir / "a.laz");
    fs::copy_file(b, dir / "b.laz");
    ReportData report;
    // The missing file in the middle does not end the summary, and it still counts in "3 LAS/LAZ
    // files".
    summarize_report_sources({dir / "a.laz", dir / "missing.laz", dir / "b.laz"}, report);
    EXPECT_TRUE(report.has_dataset);
    EXPECT_EQ(report.las_version, "Mixed");
    EXPECT_EQ(report.point_format, "Mixed");
    // The scale is that of the first file, even where version and format differ and read "Mixed".
    EXPECT_EQ(report.xyz_scale, "1e-02 / 1e-02 / 1e-02 m");
    EXPECT_EQ(report.source_file, "3 LAS/LAZ files");

    ReportData one;
    summarize_report_sources({dir / "a.laz"}, one);
    // With a single file its own version, format and name appear in place of the collective words.
    EXPECT_EQ(one.las_version, "1.2");
    EXPECT_EQ(one.point_format, "1");
    EXPECT_EQ(one.source_file, "a.laz");
    EXPECT_GT(one.total_points, 0u);
    EXPECT_GT(one.point_density, 0.0);

    ReportData none;
    // A value set beforehand shows that a list without a readable file leaves the report as it
    // was.
    none.las_version = "kept";
    summarize_report_sources({dir / "missing.laz"}, none);
    EXPECT_FALSE(none.has_dataset);
    EXPECT_EQ(none.las_version, "kept");
}

} // namespace
} // namespace tarvik
