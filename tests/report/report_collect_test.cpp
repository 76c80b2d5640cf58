/*
 * Builds small run folders on disk and checks the ReportData that collect_report_data derives from
 * the files it finds there. A test writes its rasters, point files and tables first, because the
 * collector works from what already exists in the folder, and then compares totals, stages and
 * diagram nodes. Tests with a catalog or pipeline manifest pass the catalog flag as true, and most
 * others go through the short collect wrapper. Expected numbers follow from the fixture's inputs,
 * so changing a grid size, a cell size or a table row means recalculating them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "report/report_collect.h"
#include "report_fixture.h"

namespace tarvik {
namespace {

using test::write_report_text;

// Fixes the arguments that product tests do not vary, leaving the folder and the catalog flag.
// Tests of the run identity call collect_report_data directly instead.
ReportData collect(const std::filesystem::path& folder, bool catalog = false)
{
    return collect_report_data(folder, catalog, "", "", "", "0.1.8.11");
}

// Reduces the stages to their names in stored order, so one comparison catches a missing, extra or
// misplaced stage.
std::vector<std::string> stage_names(const ReportData& data)
{
    std::vector<std::string> names;
    for (const ReportStage& stage : data.stages)
        names.push_back(stage.name);
    return names;
}

TEST(ReportCollect, EmptyFolderGivesTheDefaultsAndTheRunIdentity)
{
    test::TempDir dir;
    // A named subfolder gives the run a known folder name, which is then expected as the source
    // file.
    const auto run = dir / "runA";
    std::filesystem::create_directories(run);
    const ReportData data = collect_report_data(run, true, "", "", "", "0.1.8.11");
    EXPECT_EQ(data.source_file, "runA");
    EXPECT_EQ(data.title, "TarvikFlow and catalog processing report");
    EXPECT_EQ(data.coordinate_system, "Unknown");
    EXPECT_EQ(data.processed_by, "Tarvik");
    EXPECT_EQ(data.app_version, "0.1.8.11");
    EXPECT_TRUE(data.catalog_run);
    EXPECT_FALSE(data.generated_at.empty());
    EXPECT_TRUE(data.stages.empty());
    EXPECT_TRUE(data.workflow_nodes.empty());
    EXPECT_FALSE(data.has_dataset || data.has_dtm || data.has_chm || data.has_trees);

    // Values given by the caller win over the folder name and the defaults, and the plain EPSG
    // code comes back with its CRS name added.
    const ReportData named = collect_report_data(run, false, "tile.laz", "EPSG:26910", "Someone", "v");
    EXPECT_EQ(named.source_file, "tile.laz");
    // The caller's CRS is named the way the products' CRS is.
    EXPECT_EQ(named.coordinate_system, "EPSG:26910 (NAD83 / UTM zone 10N)");
    EXPECT_EQ(named.processed_by, "Someone");
}

TEST(ReportCollect, LoneDtmGivesOneStageAndOneDiagramNode)
{
    test::TempDir dir;
    // The ramp has 12 cells, so its last value is 100 + 11 x 0.5 = 105.5, the expected maximum.
    test::write_report_geotiff(dir / "dtm.tif", 4, 3, test::ramp_values(4, 3, 100.0f, 0.5f), 1.0);
    const ReportData data = collect(dir.path());
    ASSERT_TRUE(data.has_dtm);
    EXPECT_DOUBLE_EQ(data.dtm_resolution, 1.0);
    EXPECT_DOUBLE_EQ(data.dtm_elevation_min, 100.0);
    EXPECT_DOUBLE_EQ(data.dtm_elevation_max, 105.5);
    // ASSERT rather than EXPECT, because the lines below index the first stage and a wrong count
    // must end the test before that.
    ASSERT_EQ(data.stages.size(), 1u);
    EXPECT_EQ(data.stages[0].name, "DTM Generation");
    EXPECT_EQ(data.stages[0].parameters, "1.00 m resolution");
    // No manifest supplies timings here, so the stage shows zero time rather than being left out.
    EXPECT_EQ(data.stages[0].time_text, "0.0 s");
    ASSERT_EQ(data.workflow_nodes.size(), 1u);
    EXPECT_EQ(data.workflow_nodes[0].family, "Raster / Terrain");
    EXPECT_EQ(data.workflow_nodes[0].status, "Complete");
    EXPECT_DOUBLE_EQ(data.workflow_nodes[0].canvas_x, 0.0);
    EXPECT_DOUBLE_EQ(data.workflow_nodes[0].canvas_y, 0.0);
    EXPECT_TRUE(data.workflow_links.empty());
}

TEST(ReportCollect, CatalogManifestCountsCompleteTiles)
{
    test::TempDir dir;
    // Three of these rows count: tiles 0, 1 and 3. The blank line is skipped, tile 2 has failed,
    // and tile 4 says complete but has just two fields. Tile 3 has an extra field, which does no
    // harm.
    write_report_text(dir.path() / "Reports" / "catalog_manifest.csv",
                      "tile_id,state,points,dtm,chm,tree_metrics\n0,complete,10\n1,complete,10\n\n2,failed,0\n"
                      "3,complete,5,a.tif\n4,complete\n");
    const ReportData data = collect(dir.path(), true);
    EXPECT_EQ(data.tiles_processed, 3u);
    EXPECT_EQ(data.tiles_cached, 0u);
    EXPECT_TRUE(data.stages.empty());
    EXPECT_TRUE(data.catalog_tiles.empty());
}

// Builds one manifest row from the fields the tests vary and keeps the timings constant, so stage
// times grow with the number of rows. The order of the fields must match the column list below,
// since a shifted value would land in another column.
std::string pipeline_row(const std::string& cache_hit, const std::string& core, const std::string& ground,
                         const std::string& output = "out")
{
    // file,products,ground_method,dtm_method,core,buffer,ground,3 x MB,core_ms,neighbor_ms,ground_ms,
    // terrain_build_ms,dtm_ms,normalize_write_ms,cache_ms,terrain_hit,product_hit,2 x signature,output
    return "t.laz,terrain,csf,tin," + core + ",5," + ground + ",1,1,1,10,10,1500,200,300,400,0," + cache_hit +
           ",0,aa,bb," + output + "\n";
}

TEST(ReportCollect, PipelineManifestGivesTilesGroundShareAndTimedStages)
{
    test::TempDir dir;
    // 10 x 20 cells of 2 m cover 800 m2, which gives the 0.08 ha expected as the mosaic area. The
    // shifted origin has no effect on that.
    test::write_report_geotiff(dir / "dtm.tif", 10, 20, test::ramp_values(10, 20, 5.0f, 0.1f), 2.0, 500.0, 1000.0);
    // Three full rows and one that is too short to be a tile; the short one must add nothing to
    // the tile counts or sums.
    write_report_text(dir / "catalog_pipeline_manifest.csv",
                      "header\n" + pipeline_row("1", "100", "40") + pipeline_row("0", "100", "20") +
                          pipeline_row("0", "200", "40") + "too,short\n");
    const ReportData data = collect(dir.path(), true);
    EXPECT_EQ(data.tiles_processed, 3u);
    // Just the first row has its terrain_hit set, and product_hit is 0 in all three, so the
    // terrain flag alone makes a tile count as cached.
    EXPECT_EQ(data.tiles_cached, 1u);
    EXPECT_EQ(data.tiles_queued, 0u);
    // The sum of the ground column: 40 + 20 + 40.
    EXPECT_EQ(data.ground_points_used, 100u);
    // Each tile counts the ground of its own (core) points: 100 of the 400
    // core points; the 15 buffer points are other tiles' own.
    EXPECT_DOUBLE_EQ(data.ground_pct, 25.0);
    EXPECT_DOUBLE_EQ(data.ground_points_pct, 25.0);
    EXPECT_DOUBLE_EQ(data.non_ground_pct, 75.0);
    EXPECT_TRUE(data.has_ground_classification);
    EXPECT_DOUBLE_EQ(data.mosaic_area_ha, 10.0 * 20.0 * 4.0 / 10000.0);
    // The merged DTM is no tile: without point products the map has none.
    EXPECT_TRUE(data.catalog_tiles.empty());
    EXPECT_EQ(stage_names(data),
              (std::vector<std::string>{"Ground Classification", "DTM Generation", "Height Normalization"}));
    EXPECT_EQ(data.stages[0].sub, "csf");
    // Stage times are summed over the tiles: 3 x 1500 ms of ground work gives 4.5 s. The DTM stage
    // adds terrain build and DTM time, 3 x (200 + 300) ms = 1.5 s, and normalization takes 3 x 400
    // ms = 1.2 s.
    EXPECT_EQ(data.stages[0].time_text, "4.5 s");
    EXPECT_EQ(data.stages[1].time_text, "1.5 s");
    EXPECT_EQ(data.stages[1].parameters, "2.00 m resolution");
    EXPECT_EQ(data.stages[2].time_text, "1.2 s");
}

// The dataset, the tiles and the mosaic of a Catalog run are those of the
// whole collection: every tile's point product, and the DTM's valid cells.
TEST(ReportCollect, PipelineManifestDescribesTheWholeCollection)
{
    test::TempDir dir;
    const double nodata = -9999.0;
    std::vector<float> cells = test::ramp_values(10, 10, 100.0f, 0.5f);
    // The first 40 of 100 cells become nodata, so an area taken from the full raster size would be
    // 0.04 ha instead of the expected 0.024.
    for (int i = 0; i < 40; ++i)
        cells[static_cast<std::size_t>(i)] = static_cast<float>(nodata);
    test::write_report_geotiff(dir / "Tarvik_FINAL_MERGED_DTM.tif", 10, 10, cells, 2.0, 0.0, 20.0, &nodata);
    // Two tiles side by side and a third that overlaps the second by half.
    test::write_report_las(dir / "normalized" / "a_normalized.laz", {{0, 0, 1}, {100, 50, 2}}, 0.01, true);
    // The second point carries return number 3, the sole source of the upper end of the expected
    // returns range.
    test::write_report_las(dir / "normalized" / "b_normalized.laz", {{100, 0, 3}, {200, 50, 4, 1, 3}}, 0.01, true);
    test::write_report_las(dir / "normalized" / "c_normalized.laz", {{150, 0, 3}, {250, 50, 5}}, 0.01, true);
    // A stale tile of an earlier run in the same folder is no part of it.
    test::write_report_las(dir / "normalized" / "0_normalized.laz", {{0, 0, 1}}, 0.01, true);
    // A point file outside the run folder is never read.
    test::TempDir outside;
    test::write_report_las(outside / "normalized" / "d_normalized.laz", {{0, 0, 1}, {900, 900, 2}}, 0.01, true);
    const std::string header = "file,products,ground_method,dtm_method,core_points\n";
    // The rows name their products in different ways: an absolute path from another place, a
    // relative path, an absolute path inside the run, and one outside it. The first three must
    // lead to files in this run's folder.
    const std::string rows = pipeline_row("0", "2", "1", "/elsewhere/normalized/a_normalized.laz") +
                             pipeline_row("1", "2", "1", "normalized/b_normalized.laz") +
                             pipeline_row("0", "2", "1", (dir / "normalized" / "c_normalized.laz").string()) +
                             pipeline_row("0", "2", "1", (outside / "normalized" / "d_normalized.laz").string());
    write_report_text(dir / "catalog_pipeline_manifest.csv", header + rows);
    const ReportData data = collect(dir.path(), true);
    // Tiles are counted from the manifest rows, so the row whose product lies outside the folder
    // still counts here, though it adds no points and no map tile.
    EXPECT_EQ(data.tiles_processed, 4u);
    EXPECT_EQ(data.tiles_cached, 1u);
    ASSERT_TRUE(data.has_dataset);
    EXPECT_EQ(data.total_points, 6u);
    // The area is that of the box around all three tiles, 250 x 50 m. Adding up the separate tile
    // boxes would count the overlap twice and give 300 x 50 m.
    EXPECT_DOUBLE_EQ(data.area_ha, 250.0 * 50.0 / 10000.0);
    EXPECT_DOUBLE_EQ(data.point_density, 6.0 / (250.0 * 50.0));
    EXPECT_EQ(data.returns_range, "1&ndash;3");
    ASSERT_EQ(data.catalog_tiles.size(), 3u);
    // Index 1 is the second manifest row, so the map tiles keep the order of the manifest.
    EXPECT_DOUBLE_EQ(data.catalog_tiles[1].min_x, 100.0);
    EXPECT_DOUBLE_EQ(data.catalog_tiles[1].max_x, 200.0);
    EXPECT_DOUBLE_EQ(data.catalog_tiles[1].max_y, 50.0);
    EXPECT_EQ(data.catalog_tiles[2].state, "Success");
    EXPECT_DOUBLE_EQ(data.mosaic_area_ha, 60.0 * 4.0 / 10000.0);   // the 60 valid cells of 2 m
    ASSERT_FALSE(data.stages.empty());
    EXPECT_EQ(data.stages[0].name, "Input LAS/LAZ");
    EXPECT_EQ(data.stages[0].parameters, "6 points in 3 files");

    // A file that is no pipeline manifest names no products to read.
    write_report_text(dir / "catalog_pipeline_manifest.csv", "header\n" + rows);
    const ReportData foreign = collect(dir.path(), true);
    EXPECT_EQ(foreign.tiles_processed, 4u);
    EXPECT_TRUE(foreign.catalog_tiles.empty());
    EXPECT_EQ(foreign.total_points, 1u);   // the first point file found, as without a manifest
}

TEST(ReportCollect, HeaderOnlyPipelineManifestStillGivesTheMosaicArea)
{
    test::TempDir dir;
    test::write_report_geotiff(dir / "dtm.tif", 10, 10, test::ramp_values(10, 10, 5.0f, 0.1f), 1.0);
    write_report_text(dir / "catalog_pipeline_manifest.csv", "header\n");
    const ReportData data = collect(dir.path(), true);
    EXPECT_EQ(data.tiles_processed, 0u);
    // 100 cells of 1 m2 make 0.01 ha, taken from the raster because there are no tile rows to draw
    // on.
    EXPECT_DOUBLE_EQ(data.mosaic_area_ha, 0.01);
    EXPECT_TRUE(data.catalog_tiles.empty());
    // Without tile rows there are no timings or ground counts, so no ground or normalization stage
    // appears.
    EXPECT_EQ(stage_names(data), std::vector<std::string>{"DTM Generation"});
}

TEST(ReportCollect, NumberedPlotFileGivesThePlotLabel)
{
    struct Case {
        std::vector<std::string> files;
        std::string label;
    };
    // The first case needs numeric order, since plain text order would put plot_12 before plot_3.
    // It also prefers a numbered file to plotA, whose whole stem becomes the label when it stands
    // alone. The third case shows that a text file is passed over.
    const Case cases[] = {
        {{"plot_3.laz", "plot_12.laz", "plotA.las"}, "Plot 3"},
        {{"plotA.las"}, "Plot plotA"},
        {{"notes.txt", "plot7.las"}, "Plot 7"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        for (const std::string& name : c.files) {
            // The length test comes first because size() - 4 is unsigned and would wrap for a
            // shorter name. The second substr below has no such test, so names added to the cases
            // need at least four characters.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
                write_report_text(dir.path() / "Products" / "Clip" / name, "x");
            else
                test::write_report_las(dir.path() / "Products" / "Clip" / name, {{0, 0, 1, 2}, {1, 1, 4, 5}},
                                       0.01, name.substr(name.size() - 4) == ".laz");
        }
        const ReportData data = collect(dir.path());
        EXPECT_TRUE(data.has_clips) << c.label;
        EXPECT_EQ(data.plot_label, c.label);
        EXPECT_EQ(data.plot_returns, 2u);
        EXPECT_DOUBLE_EQ(data.plot_height_min, 1.0);
        EXPECT_DOUBLE_EQ(data.plot_height_max, 4.0);
        EXPECT_TRUE(data.has_class_summary && data.has_noise);
        // Without a ground sample the clipped plot gives the ground share.
        EXPECT_TRUE(data.has_ground_classification);
        // One of the plot's two points has class 2, hence 50 percent.
        EXPECT_DOUBLE_EQ(data.ground_pct, 50.0);
    }
}

TEST(ReportCollect, PlotAreasDecideThePlotShape)
{
    // The areas in the first case differ by 1 percent and count as equal, those in the second
    // differ by 25 percent and do not, and zero areas fall back to the neutral name.
    const std::pair<std::vector<double>, std::string> cases[] = {
        {{400.0, 404.0}, "circular or equal-area plot"},
        {{400.0, 500.0}, "irregular polygon"},
        {{0.0, 0.0}, "Polygon"},
    };
    for (const auto& [areas, shape] : cases) {
        test::TempDir dir;
        std::string table = "polygon_name,zmax,zmean,zsd,cover,polygon_area\n";
        for (double a : areas)
            table += "p,20,10,2,50," + std::to_string(a) + "\n";
        write_report_text(dir.path() / "Products" / "CloudMetrics" / "plot_cloudmetrics.csv", table);
        const ReportData data = collect(dir.path());
        // A failed ASSERT returns from the whole test, so the remaining cases would not run.
        ASSERT_TRUE(data.has_cloud_metrics);
        EXPECT_EQ(data.clip_shape, shape);
        EXPECT_EQ(data.plot_count, 2u);
        // The columns are listed in table order, without the leading polygon_name, which
        // identifies the plot and is no metric.
        EXPECT_EQ(data.plot_metric_fields,
                  (std::vector<std::string>{"zmax", "zmean", "zsd", "cover", "polygon_area"}));
        ASSERT_FALSE(data.stages.empty());
        EXPECT_EQ(data.stages.back().parameters, "2 plots");
    }
}

TEST(ReportCollect, TreeMetricsTableGivesCrownBaseFromItsColumn)
{
    test::TempDir dir;
    // Four columns filled with 99 stand between HMAX and CBH, so a crown base read from the wrong
    // position shows up at once.
    std::string table = "tree_id,x,y,HMAX,HMEAN,HSD,HVAR,H15TH,CBH,CRAD,condition\n";
    const double heights[] = {12.0, 30.0, 18.0, 25.0, 8.0, 22.0};
    // Row i gets tree id i + 1 and crown base i + 0.5, which lets the checks below tell which row
    // a value came from. The second row leaves its condition blank.
    for (int i = 0; i < 6; ++i)
        table += std::to_string(i + 1) + ",1,2," + std::to_string(heights[i]) + ",99,99,99,99," +
                 std::to_string(i) + ".5,1.5," + (i == 1 ? "" : "Upright") + "\n";
    write_report_text(dir / "tree_metrics.csv", table);
    const ReportData data = collect(dir.path());
    ASSERT_TRUE(data.has_trees);
    EXPECT_EQ(data.tree_count, 6u);
    EXPECT_DOUBLE_EQ(data.tallest_tree, 30.0);
    // Twice the CRAD of 1.5 that all rows share.
    EXPECT_DOUBLE_EQ(data.mean_crown_diameter, 3.0);
    // This list keeps the table order, so index 0 is tree 1, while the samples below are sorted by
    // height.
    EXPECT_DOUBLE_EQ(data.tree_crown_base_heights[0], 0.5);
    // Samples are the five tallest of six trees, tallest first: tree 2 at 30 m, then tree 4 at 25
    // m. The 8 m tree drops out.
    ASSERT_EQ(data.tree_samples.size(), 5u);
    EXPECT_EQ(data.tree_samples[0].id, 2);
    EXPECT_DOUBLE_EQ(data.tree_samples[0].crown_base_height, 1.5);
    EXPECT_EQ(data.tree_samples[0].condition, "n/a");
    EXPECT_EQ(data.tree_samples[1].id, 4);
    EXPECT_DOUBLE_EQ(data.stems_per_ha, 0.0);   // no dataset header was read
    EXPECT_EQ(data.tree_metric_fields.front(), "x");
    EXPECT_EQ(data.tree_metric_fields.back(), "condition");
}

TEST(ReportCollect, CatalogTreeListAndFinalGapProductsAreFound)
{
    test::TempDir dir;
    // This table has other column names than the metrics table: height instead of HMAX, and
    // crown_radius, whose 2.5 doubles to the diameter of 5 checked below.
    write_report_text(dir.path() / "Products" / "Trees" / "final_individual_trees.csv",
                      "tree_id,x,y,height,crown_area,crown_radius\n1,10,20,15,19.6,2.5\n2,11,21,9,3,1\n");
    write_report_text(dir.path() / "Products" / "CanopyGap" / "final_canopy_gap_statistics.csv",
                      "gap_id,area_m2\n1,25\n");
    const ReportData data = collect(dir.path());
    ASSERT_TRUE(data.has_trees);
    EXPECT_EQ(data.tree_table_path, dir.path() / "Products" / "Trees" / "final_individual_trees.csv");
    EXPECT_DOUBLE_EQ(data.tree_crown_diameters[0], 5.0);
    EXPECT_TRUE(std::isnan(data.tree_crown_base_heights[0]));   // the list holds no crown base
    EXPECT_TRUE(data.has_canopy_gaps);
    EXPECT_EQ(data.gap_stats_path.filename(), "final_canopy_gap_statistics.csv");

    // A separate folder, so the tree list above cannot be picked up in place of the merged metrics
    // table.
    test::TempDir catalog;
    write_report_text(catalog.path() / "Products" / "TreeMetrics" / "tree_metrics.csv",
                      "tree_id,x,y,HMAX,CBH,CRAD,condition\n4,1,1,20,3,2,Leaning\n");
    const ReportData merged = collect(catalog.path());
    ASSERT_TRUE(merged.has_trees);
    EXPECT_EQ(merged.tree_table_path, catalog.path() / "Products" / "TreeMetrics" / "tree_metrics.csv");
    EXPECT_EQ(merged.tree_samples[0].condition, "Leaning");
}

TEST(ReportCollect, DatasetHeaderAndElevationSource)
{
    test::TempDir dir;
    // The two files differ in scale and base height, so the 1e-03 scale and the minimum of 50
    // prove that the dataset comes from the classified file, while the height above ground comes
    // from the normalized one.
    test::write_report_las(dir / "classified.laz", test::grid_points(10, 50.0), 0.001, true);
    test::write_report_las(dir / "normalized.laz", test::grid_points(10, 0.0), 0.01, true);
    const ReportData both = collect(dir.path());
    ASSERT_TRUE(both.has_dataset);
    // A 10 x 10 grid has 100 ground points plus vegetation at every second position, 50 more.
    EXPECT_EQ(both.total_points, 150u);
    EXPECT_DOUBLE_EQ(both.elevation_min, 50.0);
    EXPECT_EQ(both.xyz_scale, "1e-03 m");
    EXPECT_EQ(both.las_version, "1.2");
    EXPECT_EQ(both.point_format, "1");
    EXPECT_EQ(both.returns_range, "1&ndash;2");
    // Ten points at 1 m spacing span 9 m, so the box is 81 m2, not 100. The tolerance allows for
    // rounding in the scaled coordinates.
    EXPECT_NEAR(both.area_ha, 81.0 / 10000.0, 1e-12);
    EXPECT_TRUE(both.has_normalization);
    EXPECT_DOUBLE_EQ(both.norm_min_hag, 0.0);
    ASSERT_FALSE(both.stages.empty());
    EXPECT_EQ(both.stages[0].parameters, "150 points");

    // Only a height file in "normalized": the elevation range comes from the DTM.
    test::TempDir heights;
    test::write_report_las(heights.path() / "normalized" / "tile_normalized.laz", test::grid_points(4, 0.0), 0.01, true);
    test::write_report_geotiff(heights / "dtm.tif", 2, 2, {300.0f, 301.0f, 302.0f, 303.0f});
    const ReportData normalised = collect(heights.path());
    ASSERT_TRUE(normalised.has_dataset);
    // The point file itself starts at 0, so 300 can come from nowhere but the DTM.
    EXPECT_DOUBLE_EQ(normalised.elevation_min, 300.0);
    EXPECT_DOUBLE_EQ(normalised.elevation_max, 303.0);
}

TEST(ReportCollect, StagesFollowThePipelineOrderAndTheDiagramSnakes)
{
    test::TempDir dir;
    // The files are written out of pipeline order on purpose, so the expected stage order cannot
    // come from the order of creation.
    test::write_report_geotiff(dir / "hillshade.tif", 2, 2, {1, 2, 3, 4});
    write_report_text(dir / "canopy_gap_ids.tif", "not a raster, counted by existence");
    test::write_report_las(dir / "trees.laz", test::grid_points(3, 1.0), 0.01, true);
    test::write_report_geotiff(dir / "slope.tif", 2, 2, {1, 2, 3, 4});
    test::write_report_geotiff(dir / "dtm.tif", 2, 2, {1, 2, 3, 4});
    test::write_report_geotiff(dir / "CHM_pitfree.tif", 2, 2, {1, 2, 3, 4});
    write_report_text(dir / "contours.geojson", "{}");
    const ReportData data = collect(dir.path());
    EXPECT_EQ(stage_names(data),
              (std::vector<std::string>{"Input LAS/LAZ", "DTM Generation", "Hillshade", "Slope", "Contours",
                                        "Canopy Height Model", "Canopy Gap"}));
    // Seven nodes: four columns, the second row running back.
    ASSERT_EQ(data.workflow_nodes.size(), 7u);
    // In the second row the column is 3 - i % 4, so node index 4 sits directly below index 3 and
    // index 6 lands in column 1.
    const std::pair<double, double> expected[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1}, {1, 1}};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(data.workflow_nodes[i].canvas_x, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(data.workflow_nodes[i].canvas_y, expected[i].second) << i;
        // Node ids start at 1, and the link pairs checked below use these ids, not the vector
        // indexes.
        EXPECT_EQ(data.workflow_nodes[i].id, i + 1);
    }
    EXPECT_EQ(data.workflow_nodes[0].family, "Input");
    EXPECT_EQ(data.workflow_nodes[1].family, "Raster / Terrain");
    // DTM <- input (no ground stage), hillshade/slope/contours <- DTM, CHM <- input
    // (no normalisation stage); the gap stage gets no link.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    for (const ReportWorkflowLink& link : data.workflow_links)
        links.emplace_back(link.from_id, link.to_id);
    EXPECT_EQ(links, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 3}, {2, 4}, {2, 5}, {1, 6}}));
}

} // namespace
} // namespace tarvik
