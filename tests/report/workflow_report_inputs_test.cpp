// What the report takes from the workflow: node records in execution order
// with their descriptions, method summaries and status words, the links of
// enabled nodes, the sections the workflow can fill, the products of nodes'
// own folders and the source summary.

#include <gtest/gtest.h>

#include <filesystem>

#include "report/workflow_report_inputs.h"
#include "report_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using T = WorkflowTaskType;

TEST(WorkflowReportInputs, MethodSummariesOfTheTable)
{
    WorkflowNode dtm;
    dtm.type = T::Dtm;
    dtm.method = 0;
    dtm.resolution = 1.0;
    EXPECT_EQ(workflow_node_method_summary(dtm), "TIN / Delaunay &middot; resolution 1.00 m");

    WorkflowNode gap;
    gap.type = T::CanopyGap;
    gap.threshold = 10.0;
    gap.resolution = 1.0;
    gap.buffer = 50.0;
    gap.method = 4;
    EXPECT_EQ(workflow_node_method_summary(gap),
              "height &le; 10.00 m &middot; area 1.00&ndash;50.00 m&sup2; &middot; 4-neighbor connectivity");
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
    ground.ground.ptd_seed_resolution = 20.0f;
    EXPECT_EQ(workflow_node_method_summary(ground).substr(0, 36), "PTD - Progressive TIN Densification ");
    EXPECT_NE(workflow_node_method_summary(ground).find("seed resolution 20.00 m"), std::string::npos);
    EXPECT_EQ(workflow_node_method_summary(ground).find("0.50"), std::string::npos);
    WorkflowNode input;
    input.type = T::InputLas;
    input.resolution = 1.0;
    input.threshold = 0.5;
    EXPECT_EQ(workflow_node_method_summary(input), "reads the source point cloud");

    WorkflowNode homogenize;
    homogenize.type = T::HomogenizeDensity;
    homogenize.threshold = 0.0;
    homogenize.resolution = 0.0;
    EXPECT_EQ(workflow_node_method_summary(homogenize), "target 4.00 pts/m&sup2; &middot; cell 20.00 m");

    WorkflowNode grid;
    grid.type = T::GridMetrics;
    grid.grid_metrics.grid_size = 20.0f;
    EXPECT_EQ(workflow_node_method_summary(grid), "cell 20.00 m");

    WorkflowNode other;
    other.type = T::Hillshade;
    other.method = 3;
    other.resolution = 2.0;
    other.threshold = 0.5;
    other.buffer = 15.0;
    EXPECT_EQ(workflow_node_method_summary(other),
              "method index 3 &middot; resolution 2.00 &middot; threshold 0.50 &middot; buffer 15.00");
    EXPECT_EQ(workflow_tool_description(T::CanopyGap),
              "Detects, labels, filters, and summarizes connected canopy openings from a canopy height model.");
    EXPECT_EQ(workflow_tool_description(T::Hillshade),
              "Executes this enabled TarvikFlow processing stage using the parameters recorded for this run.");
}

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
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto ground = g.add_node(T::GroundFiltering, 0, 0);
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto chm = g.add_node(T::Chm, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(input, chm));
    g.find_node(chm)->enabled = false;
    g.find_node(dtm)->run_state = 3;
    g.find_node(dtm)->snapshot.captured = true;
    g.find_node(dtm)->snapshot.runtime_seconds = 12.3454;

    ReportData report;
    report.has_dtm = report.has_chm = report.has_grid = report.has_trees = report.has_cloud_metrics = true;
    report.has_hillshade = true;
    collect_workflow_report_nodes(g, report);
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

    // A cycle: every enabled node, in storage order.
    WorkflowGraph cyclic;
    const auto a = cyclic.add_node(T::NoiseRemoval, 0, 0);
    const auto b = cyclic.add_node(T::NoiseRemoval, 0, 0);
    cyclic.links.push_back(WorkflowLink{a, b, "", ""});
    cyclic.links.push_back(WorkflowLink{b, a, "", ""});
    collect_workflow_report_nodes(cyclic, report);
    ASSERT_EQ(report.workflow_nodes.size(), 2u);
    EXPECT_EQ(report.workflow_nodes[0].id, a);
}

TEST(WorkflowReportInputs, MissingSectionsAreTakenOnceAndNeverReplaced)
{
    ReportData report;
    report.has_chm = true;
    report.chm_path = "mine.tif";
    ReportData other;
    other.has_chm = true;
    other.chm_path = "theirs.tif";
    other.has_dtm = true;
    other.dtm_path = "dtm.tif";
    other.ground_points_used = 0;
    report.ground_points_used = 7;
    other.has_trees = true;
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
    g.find_node(gone)->output_directory = (dir / "missing").string();

    ReportData report;
    collect_node_folder_reports(g, report, false);
    EXPECT_TRUE(report.has_dtm);
    EXPECT_EQ(report.dtm_path, folder / "DTM" / "DTM.tif");
    EXPECT_FALSE(report.has_chm);

    ReportData own;
    own.has_dtm = true;
    own.dtm_path = "own.tif";
    collect_node_folder_reports(g, own, false);
    EXPECT_EQ(own.dtm_path, "own.tif");
}

TEST(WorkflowReportInputs, MixedSourcesAndTheFirstFilesScales)
{
    const fs::path a = test::shared_data_file("MixedConifer.laz");
    const fs::path b = test::shared_data_file("las14_pdrf6.laz");
    if (a.empty() || b.empty())
        GTEST_SKIP() << "sample data not found (../shared/data is absent)";
    test::TempDir dir;
    fs::copy_file(a, dir / "a.laz");
    fs::copy_file(b, dir / "b.laz");
    ReportData report;
    summarize_report_sources({dir / "a.laz", dir / "missing.laz", dir / "b.laz"}, report);
    EXPECT_TRUE(report.has_dataset);
    EXPECT_EQ(report.las_version, "Mixed");
    EXPECT_EQ(report.point_format, "Mixed");
    EXPECT_EQ(report.xyz_scale, "1e-02 / 1e-02 / 1e-02 m");
    EXPECT_EQ(report.source_file, "3 LAS/LAZ files");

    ReportData one;
    summarize_report_sources({dir / "a.laz"}, one);
    EXPECT_EQ(one.las_version, "1.2");
    EXPECT_EQ(one.point_format, "1");
    EXPECT_EQ(one.source_file, "a.laz");
    EXPECT_GT(one.total_points, 0u);
    EXPECT_GT(one.point_density, 0.0);

    ReportData none;
    none.las_version = "kept";
    summarize_report_sources({dir / "missing.laz"}, none);
    EXPECT_FALSE(none.has_dataset);
    EXPECT_EQ(none.las_version, "kept");
}

} // namespace
} // namespace tarvik
