// The plot points of a Catalog run: which node's plots the tiles collect for,
// the plot boxes in the run's frame, a held tile's plot points kept in memory
// or in its stage file and read back, and, on real tiles, plot Cloud Metrics
// from the collected points equal to those measured over the run's
// normalised tile clouds, with the parallel step as without it.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plot_metrics.h"
#include "catalog/catalog_plot_points.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Square plots of `size` metres with their south-west corners at the given
// world positions, as a GeoJSON file (no CRS: the sources' own).
fs::path write_square_plots(const fs::path& path, const std::vector<std::pair<double, double>>& corners, double size)
{
    std::ostringstream out;
    out.precision(17);
    out << R"({"type":"FeatureCollection","features":[)";
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const auto [x, y] = corners[i];
        out << (i ? "," : "") << R"({"type":"Feature","properties":{"PLOT":"P)" << i + 1
            << R"("},"geometry":{"type":"Polygon","coordinates":[[)";
        out << "[" << x << "," << y << "],[" << x + size << "," << y << "],[" << x + size << "," << y + size
            << "],[" << x << "," << y + size << "],[" << x << "," << y << "]";
        out << "]]}}";
    }
    out << "]}";
    std::ofstream(path) << out.str();
    return path;
}

WorkflowNode plot_node(std::uint32_t id, WorkflowTaskType type, bool enabled, const std::string& polygons,
                       const std::string& input = {})
{
    WorkflowNode node = test::stage_node(id, type, "plots");
    node.enabled = enabled;
    node.polygon_file = polygons;
    node.input_file = input;
    return node;
}

TEST(CatalogPlotPoints, TheFirstEnabledClipOrCloudMetricsNodeNamingAFileGivesThePlotsInTheLocalFrame)
{
    struct Case {
        const char* what;
        std::vector<WorkflowNode> nodes;
        std::uint32_t expected; // 0: none
    };
    const std::vector<Case> cases = {
        {"disabled and fileless nodes are passed over",
         {plot_node(1, WorkflowTaskType::Clip, false, "a.geojson"), plot_node(2, WorkflowTaskType::CloudMetrics, true, ""),
          plot_node(3, WorkflowTaskType::CloudMetrics, true, "", "b.geojson"),
          plot_node(4, WorkflowTaskType::Clip, true, "c.geojson")},
         3},
        {"a Clip node before a Cloud metrics node", 
         {plot_node(5, WorkflowTaskType::Clip, true, "c.geojson"),
          plot_node(6, WorkflowTaskType::CloudMetrics, true, "d.geojson")},
         5},
        {"other nodes name no plots",
         {plot_node(7, WorkflowTaskType::GridMetrics, true, "e.geojson"),
          plot_node(8, WorkflowTaskType::Clip, false, "f.geojson")},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkflowNode* node = catalog_plot_points_node(c.nodes);
        EXPECT_EQ(node ? node->id : 0u, c.expected);
    }
    EXPECT_EQ(catalog_plot_vector_file(cases[0].nodes[2]), "b.geojson");

    test::TempDir dir;
    const fs::path file = write_square_plots(dir / "plots.geojson", {{500010.0, 5400020.0}, {500050.5, 5400060.25}}, 20);
    PointCloudLoadTransform t;
    t.shift_x = -500000.0;
    t.shift_y = -5400000.0;
    t.scale = 2.0;
    std::string error;
    const std::vector<CatalogPlotRect> rects = catalog_plot_rectangles(file, t, error);
    ASSERT_EQ(rects.size(), 2u) << error;
    EXPECT_EQ(rects[0], (CatalogPlotRect{20.0, 40.0, 60.0, 80.0}));
    EXPECT_EQ(rects[1], (CatalogPlotRect{101.0, 120.5, 141.0, 160.5}));
    EXPECT_TRUE(catalog_rect_touches_plots(rects, 60.0, 0.0, 70.0, 40.0)) << "corners touch: bounds are closed";
    EXPECT_FALSE(catalog_rect_touches_plots(rects, 60.01, 0.0, 70.0, 40.0));
    EXPECT_TRUE(catalog_point_in_plots(rects, 141.0, 160.5));
    EXPECT_FALSE(catalog_point_in_plots(rects, 141.0, 160.6));
    EXPECT_TRUE(catalog_plot_rectangles(dir / "missing.geojson", t, error).empty());
    EXPECT_FALSE(error.empty());

    // Only a run that normalises its tiles collects plot points.
    CatalogPipelineRun run;
    run.options.products = "dtm";
    const std::vector<WorkflowNode> nodes = {plot_node(1, WorkflowTaskType::CloudMetrics, true, file.string())};
    EXPECT_FALSE(set_catalog_run_plots(run, nodes, error));
    EXPECT_TRUE(run.plot_rects.empty());
    run.options.products = "terrain";
    run.transform = t;
    EXPECT_TRUE(set_catalog_run_plots(run, nodes, error)) << error;
    EXPECT_EQ(run.plot_rects, rects);
    EXPECT_EQ(run.plot_vector_file, file);
}

// Core points with a height inside a box are collected; buffer points,
// points without a height and points outside every box are not.
TEST(CatalogPlotPoints, CollectsCorePointsWithAHeightInsideABoxAndKeepsThemInMemoryOrInTheStageFile)
{
    const std::vector<CatalogPlotRect> rects = {{0.0, 0.0, 10.0, 10.0}};
    std::vector<Point> points(6);
    const float xs[] = {5.0f, 10.0f, 10.5f, 2.0f, 3.0f, 4.0f};
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].x = xs[i];
        points[i].y = 1.0f;
        points[i].z = static_cast<float>(i);
    }
    const std::vector<std::uint8_t> keep = {1, 1, 1, 0, 1, 1};
    CatalogPipelineTileResult result;
    // Points 0 to 4 are the tile's own; point 5 is a neighbour's.
    collect_catalog_plot_points(points, keep, 0, 5, rects, result.plot_points);
    ASSERT_EQ(result.plot_points.size(), 3u);
    EXPECT_EQ(result.plot_points[0].z, 0.0f);
    EXPECT_EQ(result.plot_points[1].z, 1.0f) << "the east edge of a box is inside";
    EXPECT_EQ(result.plot_points[2].z, 4.0f);
    result.plot_points_collected = true;

    test::TempDir dir;
    const fs::path file = dir / "tile_1" / "plot_points_v1_0123456789abcdef.bin";
    const std::vector<Point> collected = result.plot_points;
    CatalogPipelineTileResult held = result;
    std::uint64_t asked = 0;
    ASSERT_TRUE(catalog_hold_plot_points(held, [&asked](std::uint64_t bytes) { asked = bytes; return true; }, file));
    EXPECT_EQ(asked, 3u * sizeof(Point));
    EXPECT_FALSE(held.plot_points_on_disk);
    EXPECT_EQ(held.plot_points.size(), 3u);
    EXPECT_FALSE(fs::exists(file));

    // Beyond the budget: the stage file holds them until the loop takes them.
    ASSERT_TRUE(catalog_hold_plot_points(result, [](std::uint64_t) { return false; }, file));
    EXPECT_TRUE(result.plot_points_on_disk);
    EXPECT_TRUE(result.plot_points.empty());
    EXPECT_TRUE(catalog_result_holds_plot_points(result));
    CatalogPipelineTileResult copy = result;
    ASSERT_TRUE(catalog_take_held_plot_points(result, file));
    ASSERT_EQ(result.plot_points.size(), collected.size());
    for (std::size_t i = 0; i < collected.size(); ++i)
        EXPECT_EQ(result.plot_points[i].z, collected[i].z);
    fs::remove(file);
    EXPECT_FALSE(catalog_take_held_plot_points(copy, file));
}

std::string row_text(const CloudMetricsRow& row)
{
    std::ostringstream out;
    out.precision(9);
    out << row.id << " " << row.name << " n=" << row.point_count;
    for (const auto& [name, value] : row.metrics)
        out << " " << name << "=" << value;
    return out.str();
}

struct PlotCheck {
    std::uint64_t plotPoints = 0;
    std::uint64_t counted = 0; // the sum of the rows' point counts
};

// Runs the tiles (with the parallel step ahead of the loop when `atATime`
// is 2 or more), then measures the plots from the collected plot points and
// over the normalised tile clouds: the rows must agree.
PlotCheck check_plots(const std::vector<fs::path>& inputs, const fs::path& plots, const fs::path& root, int atATime,
                      bool spill)
{
    PlotCheck check;
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, inputs.front().parent_path(), root, std::max(atATime, 1));
    run.inputs = inputs;
    run.options.rebuild_terrain_cache = true;
    std::string error;
    const bool prepared = prepare_catalog_pipeline(run, error);
    EXPECT_TRUE(prepared) << error;
    if (!prepared)
        return check;
    EXPECT_TRUE(set_catalog_run_plots(run, {plot_node(9, WorkflowTaskType::CloudMetrics, true, plots.string())}, error))
        << error;
    if (atATime >= 2) {
        CatalogStagePhaseSetup setup;
        setup.tilesAtATime = atATime;
        setup.workerCount = 4;
        setup.nodes = test::terrain_chain();
        CatalogParallelStages::Config config;
        const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
        EXPECT_TRUE(catalog_stage_phase_config(run, setup, config, tiles));
        EXPECT_EQ(config.plotRects, run.plot_rects);
        CatalogParallelStages stages;
        test::run_to_end(stages, std::move(config));
        catalog_stage_phase_results(stages, setup, *tiles, run);
        for (std::uint64_t i = 0; i < run.completed_in_step.size(); ++i) {
            const auto& held = run.completed_in_step[i];
            EXPECT_TRUE(held) << "tile " << i << " completed whole";
            if (!held)
                continue;
            EXPECT_EQ(held->plot_points_collected, catalog_tile_touches_plots(run, i)) << i;
            // No memory left for them: they wait in the tile's stage file.
            if (spill)
                EXPECT_TRUE(catalog_hold_plot_points(*held, [](std::uint64_t) { return false; },
                                                     catalog_plot_points_stage_file(run, i, held->terrain_signature)));
        }
    }
    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    EXPECT_EQ(failed, run.results.size()) << (failed < run.results.size() ? run.results[failed].error : "");
    for (std::uint64_t i = 0; i < run.results.size(); ++i) {
        EXPECT_EQ(run.results[i].from_parallel_step, atATime >= 2) << i;
        EXPECT_FALSE(run.results[i].plot_points_on_disk);
    }

    std::vector<MetricPolygon> polygons;
    EXPECT_TRUE(catalog_plot_polygons(plots, "PLOT", polygons, error)) << error;
    const std::vector<Point> points = catalog_run_plot_points(run);
    check.plotPoints = points.size();
    CloudMetricsParams params;
    const CatalogPlotMetricsRun fromPoints =
        run_catalog_plot_metrics_from_points(points, run.transform, catalog_run_source_grids(run), polygons, params, {});
    std::vector<fs::path> clouds;
    for (const fs::path& input : run.inputs)
        clouds.push_back(catalog_normalized_output_path(run.options, input));
    ClipOutputSpec none;
    none.layout = 0;
    const CatalogPlotMetricsRun fromClouds = run_catalog_plot_metrics_normalized(clouds, polygons, params, {}, none);
    EXPECT_TRUE(fromClouds.error.empty()) << fromClouds.error;
    EXPECT_EQ(fromPoints.result.rows.size(), polygons.size());
    EXPECT_EQ(fromPoints.result.rows.size(), fromClouds.result.rows.size());
    for (std::size_t i = 0; i < fromPoints.result.rows.size() && i < fromClouds.result.rows.size(); ++i) {
        const CloudMetricsRow& a = fromPoints.result.rows[i];
        const CloudMetricsRow& b = fromClouds.result.rows[i];
        check.counted += a.point_count;
        EXPECT_EQ(row_text(a), row_text(b));
        EXPECT_EQ(a.point_count, b.point_count) << a.name;
        EXPECT_EQ(a.metrics.size(), b.metrics.size()) << a.name;
        for (const auto& [name, value] : b.metrics) {
            const auto found = a.metrics.find(name);
            EXPECT_NE(found, a.metrics.end()) << a.name << " " << name;
            if (found == a.metrics.end())
                continue;
            const double got = found->second;
            EXPECT_TRUE((std::isnan(got) && std::isnan(value)) ||
                        std::fabs(got - value) <= 1e-9 * std::max(1.0, std::fabs(value)))
                << a.name << " " << name << ": " << got << " against " << value;
        }
    }
    return check;
}

// MixedConifer as one tile with nine 20 m plots side by side (shared
// edges), and a strip across the four bcts tiles with plots across the tile
// borders.
TEST(CatalogPlotPoints, PlotCloudMetricsFromThePlotPointsEqualThoseOverTheNormalizedTileClouds)
{
    const fs::path conifer = test::shared_data_file("MixedConifer.laz");
    // A strip across the four bcts tiles: their borders and forest on 37 %
    // of their points.
    const fs::path bcts = test::shared_bcts_strip();
    if (conifer.empty() || bcts.empty())
        GTEST_SKIP() << "MixedConifer.laz or the bcts tiles not found (../shared/data is absent)";
    test::TempDir dir;

    std::vector<std::pair<double, double>> nine;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            nine.emplace_back(481275.0 + 20.0 * col, 3812936.0 + 20.0 * row);
    const fs::path coniferPlots = write_square_plots(dir / "conifer_plots.geojson", nine, 20.0);
    const PlotCheck one = check_plots({conifer}, coniferPlots, dir / "conifer", 1, false);
    std::printf("MixedConifer, nine 20 m plots: %llu plot point(s), %llu counted by the plots\n",
                static_cast<unsigned long long>(one.plotPoints), static_cast<unsigned long long>(one.counted));
    EXPECT_GT(one.plotPoints, 15000u);

    // Plots straddling the borders at y = 629400, 629700 and 630000.
    const std::vector<std::pair<double, double>> across = {
        {885105.0, 629390.0}, {885120.0, 629690.0}, {885135.0, 629985.0}, {885110.0, 629200.0}, {885130.0, 630100.0}};
    const fs::path bctsPlots = write_square_plots(dir / "bcts_plots.geojson", across, 20.0);
    std::vector<fs::path> tiles;
    for (int i = 1; i <= 4; ++i)
        tiles.push_back(bcts / ("bcts_" + std::to_string(i) + ".las"));
    const PlotCheck loop = check_plots(tiles, bctsPlots, dir / "bcts_loop", 1, false);
    std::printf("bcts, five 20 m plots: %llu plot point(s), %llu counted\n",
                static_cast<unsigned long long>(loop.plotPoints), static_cast<unsigned long long>(loop.counted));
    EXPECT_GT(loop.plotPoints, 20000u);
    // With the parallel step ahead of the loop: the held results' plot
    // points, in memory or in their stage files. Where the points are held
    // does not depend on the data, so four small synthetic tiles serve, with
    // plots across their borders and on the corner they share.
    test::write_plane_catalog(dir / "plane");
    std::vector<fs::path> plane;
    for (int k = 0; k < 4; ++k)
        plane.push_back(dir / "plane" / ("tile_" + std::to_string(k) + ".las"));
    const fs::path planePlots = write_square_plots(
        dir / "plane_plots.geojson", {{500090.0, 5400040.0}, {500040.0, 5400090.0}, {500090.0, 5400090.0}}, 20.0);
    const PlotCheck held = check_plots(plane, planePlots, dir / "plane_held", 2, false);
    const PlotCheck spilled = check_plots(plane, planePlots, dir / "plane_spilled", 2, true);
    EXPECT_GT(held.plotPoints, 1000u);
    EXPECT_EQ(spilled.plotPoints, held.plotPoints);
    EXPECT_EQ(spilled.counted, held.counted);
}

// A held tile whose plot points went to its stage file, which is gone when
// the loop comes to it, fails with the message that asks for a fresh run.
TEST(CatalogPlotPoints, AHeldTileWhosePlotPointsAreMissingFails)
{
    const fs::path bcts = test::shared_bcts_strip();
    if (bcts.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    const fs::path plots = write_square_plots(dir / "plots.geojson", {{885110.0, 629390.0}}, 20.0);
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, bcts, dir / "run", 2);
    run.inputs = {bcts / "bcts_1.las", bcts / "bcts_2.las"};
    run.options.rebuild_terrain_cache = true;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    ASSERT_TRUE(set_catalog_run_plots(run, {plot_node(9, WorkflowTaskType::Clip, true, plots.string())}, error));
    CatalogStagePhaseSetup setup;
    setup.tilesAtATime = 2;
    setup.workerCount = 2;
    setup.nodes = test::terrain_chain();
    CatalogParallelStages::Config config;
    const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
    ASSERT_TRUE(catalog_stage_phase_config(run, setup, config, tiles));
    CatalogParallelStages stages;
    test::run_to_end(stages, std::move(config));
    catalog_stage_phase_results(stages, setup, *tiles, run);
    ASSERT_EQ(run.completed_in_step.size(), 2u);
    ASSERT_TRUE(run.completed_in_step[0] && run.completed_in_step[1]);
    CatalogPipelineTileResult& held = *run.completed_in_step[0];
    ASSERT_TRUE(held.plot_points_collected);
    EXPECT_FALSE(held.plot_points.empty());
    const fs::path file = catalog_plot_points_stage_file(run, 0, held.terrain_signature);
    ASSERT_TRUE(catalog_hold_plot_points(held, [](std::uint64_t) { return false; }, file));
    fs::remove(file);
    run_catalog_pipeline_tiles(run);
    EXPECT_FALSE(run.results[0].ok);
    EXPECT_EQ(run.results[0].error, kCatalogPlotPointsMissing);
    EXPECT_TRUE(run.results[1].ok) << run.results[1].error;
    EXPECT_FALSE(run.results[1].plot_points.empty());
}

} // namespace
} // namespace tarvik
