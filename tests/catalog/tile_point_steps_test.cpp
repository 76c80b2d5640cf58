// The per-tile point and terrain steps of the catalog pipeline: density
// thinning with its rasters, geometry classification, voxel caches, DTM
// analysis rasters and contours, on the synthetic 2 x 2 plane catalog whose
// truth is known (a plane rising 1 cm per metre eastwards, 6 x 6 m flat
// boxes 12 m tall every 25 m), and the options taken from a workflow.

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include <gdal.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/tile_point_steps.h"
#include "catalog_pipeline_fixture.h"
#include "metrics/voxel_cache.h"
#include "pointcloud/length_units.h"
#include "support/test_support.h"
#include "terrain/dtm_analysis.h"
#include "terrain/mosaic_grid.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

CatalogTerrainPipelineOptions plane_steps_options(const fs::path& input, const fs::path& output)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = input;
    o.output_dir = output;
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    o.use_existing_ground = true;
    o.keep_dtm_tiles = true;
    return o;
}

struct StepsRun {
    std::vector<CatalogPipelineTileResult> results;
    std::vector<fs::path> inputs;
    PointCloudLoadTransform transform;
};

StepsRun run_steps(const CatalogTerrainPipelineOptions& o)
{
    CatalogPipelineRun run;
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    StepsRun out;
    const bool prepared = prepare_catalog_pipeline(run, error);
    EXPECT_TRUE(prepared) << error;
    if (!prepared)
        return out;
    run_catalog_pipeline_tiles(run);
    out.results = run.results;
    out.inputs = run.inputs;
    out.transform = run.transform;
    return out;
}

std::uint64_t valid_cells(const MosaicGrid& g)
{
    return static_cast<std::uint64_t>(
        std::count_if(g.values.begin(), g.values.end(), [&g](float v) { return g.is_valid(v); }));
}

} // namespace

TEST(CatalogTileSteps, AnalysisFileNamesComeFromTheDisplayNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Slope", "Slope"},
        {"Hillshade", "Hillshade"},
        {"Terrain Ruggedness Index (TRI)", "Terrain_Ruggedness_Index_TRI"},
        {"Canopy / Gap (m)", "Canopy_Gap_m"},
    };
    for (const auto& [product, name] : cases)
        EXPECT_EQ(catalog_dtm_analysis_file_name(product), name) << product;
}

// Thinning keeps at most round(cell^2 x density) points with a height per
// cell, the same ones every time, and tells where each came from.
TEST(CatalogTileSteps, ThinningKeepsTheCellCapacityAlikeEveryTimeAndNamesEachPointsOrigin)
{
    CatalogTilePointSet set;
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i < 40; ++i) {
            Point p;
            p.x = static_cast<float>(i * 0.5 + 0.25);
            p.y = static_cast<float>(j * 0.5 + 0.25);
            p.tree_id = static_cast<std::uint32_t>(i * 40 + j);
            set.points.push_back(p);
            set.elevations.push_back(static_cast<float>(j));
            set.keep.push_back(i % 7 == 3 ? 0 : 1); // no height: never kept
        }
    std::uint64_t before = 0, after = 0;
    const CatalogTilePointSet a = catalog_thin_tile_points(set, 10.0, 0.5, 0.0, 0.0, before, after);
    EXPECT_EQ(before, static_cast<std::uint64_t>(std::count(set.keep.begin(), set.keep.end(), 1)));
    EXPECT_EQ(after, 4u * 50u) << "four 10 m cells of 50 points";
    ASSERT_EQ(a.origin.size(), a.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        ASSERT_LT(a.origin[i], set.points.size());
        EXPECT_EQ(set.keep[a.origin[i]], 1);
        EXPECT_EQ(a.points[i].tree_id, set.points[a.origin[i]].tree_id);
        EXPECT_EQ(a.elevations[i], set.elevations[a.origin[i]]);
    }
    const CatalogTilePointSet b = catalog_thin_tile_points(set, 10.0, 0.5, 0.0, 0.0, before, after);
    EXPECT_EQ(a.origin, b.origin);
}

TEST(CatalogTileSteps, OptionsFollowTheWorkflowNodesAndWhatComesAfterHomogenize)
{
    WorkflowGraph graph;
    const auto add = [&graph](WorkflowTaskType type) {
        const std::uint32_t id = graph.add_node(type, 0.0f, 0.0f);
        return id;
    };
    // A Voxel Metrics node before the thinning, another after it.
    const std::uint32_t early_voxels = add(WorkflowTaskType::VoxelMetrics);
    // The same for Classification.
    const std::uint32_t early_classes = add(WorkflowTaskType::Classification);
    const std::uint32_t grid = add(WorkflowTaskType::GridMetrics);
    const std::uint32_t homogenize = add(WorkflowTaskType::HomogenizeDensity);
    const std::uint32_t classes = add(WorkflowTaskType::Classification);
    const std::uint32_t voxels = add(WorkflowTaskType::VoxelMetrics);
    const std::uint32_t tri = add(WorkflowTaskType::TerrainRuggedness);
    // A disabled Voxel Metrics node.
    const std::uint32_t off_voxels = add(WorkflowTaskType::VoxelMetrics);
    const std::uint32_t contours = add(WorkflowTaskType::Contours);
    // Without links the execution order is the order the nodes were added.
    (void)grid;
    (void)classes;
    (void)voxels;
    (void)tri;
    (void)contours;
    for (WorkflowNode& node : graph.nodes) {
        if (node.id == homogenize) {
            node.resolution = 0.0;
            node.threshold = 0.0;
        }
        if (node.id == voxels)
            node.node_settings = R"({"xy":2})";
        if (node.id == early_voxels)
            node.node_settings = R"({"xy":5})";
        if (node.id == off_voxels)
            node.enabled = false;
        if (node.id == early_classes)
            node.node_settings = R"({"cell":3})";
        if (node.id == classes)
            node.node_settings = R"({"cell":2})";
    }
    const CatalogTileStepOptions s = catalog_tile_step_options(graph);
    EXPECT_TRUE(s.homogenize);
    EXPECT_EQ(s.thinned, kThinnedClassification | kThinnedVoxels) << "Grid Metrics runs before the thinning";
    // Every enabled Classification node, each with its own settings.
    ASSERT_EQ(s.classifications.size(), 2u);
    EXPECT_EQ(s.classifications[0].node_id, early_classes);
    EXPECT_EQ(s.classifications[0].settings, R"({"cell":3})");
    EXPECT_FALSE(s.classifications[0].thinned);
    EXPECT_EQ(s.classifications[1].node_id, classes);
    EXPECT_EQ(s.classifications[1].settings, R"({"cell":2})");
    EXPECT_TRUE(s.classifications[1].thinned);
    // Every enabled Voxel Metrics node, each with its settings, its folder and
    // whether it sees the thinned points.
    ASSERT_EQ(s.voxels.size(), 2u);
    EXPECT_EQ(s.voxels[0].node_id, early_voxels);
    EXPECT_EQ(s.voxels[0].settings, R"({"xy":5})");
    EXPECT_FALSE(s.voxels[0].thinned);
    EXPECT_EQ(s.voxels[1].node_id, voxels);
    EXPECT_EQ(s.voxels[1].settings, R"({"xy":2})");
    EXPECT_TRUE(s.voxels[1].thinned);
    EXPECT_EQ(s.voxels[1].folder, fs::path("VoxelMetrics") / std::to_string(voxels));
    CatalogTerrainPipelineOptions named;
    named.output_dir = "/p";
    EXPECT_EQ(catalog_voxel_tile_path(named, s.voxels[0], 6),
              fs::path("/p/VoxelMetrics") / std::to_string(early_voxels) / "tile_7_voxel_metrics.csv");
    CatalogVoxelStep elsewhere = s.voxels[0];
    elsewhere.folder = "/elsewhere/run_1/4";
    EXPECT_EQ(catalog_voxel_tile_path(named, elsewhere, 0), fs::path("/elsewhere/run_1/4/tile_1_voxel_metrics.csv"));
    ASSERT_EQ(s.analysis.size(), 1u);
    EXPECT_EQ(s.analysis[0].product, "Terrain Ruggedness Index (TRI)");
    ASSERT_EQ(s.contours.size(), 1u);
    EXPECT_EQ(s.contours[0].node_id, contours);
    // A cell size and density of 0 mean 20 m and 4 points per square metre:
    // the same signature text as those values given.
    CatalogTerrainPipelineOptions zero, given;
    zero.steps = s;
    given.steps = s;
    given.steps.homogenize_cell = 20.0;
    given.steps.homogenize_density = 4.0;
    EXPECT_EQ(catalog_tile_steps_text(zero), catalog_tile_steps_text(given));
    given.steps.homogenize_density = 2.0;
    EXPECT_NE(catalog_tile_steps_text(zero), catalog_tile_steps_text(given));
    // Each voxel node's settings enter the signature text.
    given.steps = s;
    given.steps.voxels[1].settings = R"({"xy":6})";
    EXPECT_NE(catalog_tile_steps_text(zero), catalog_tile_steps_text(given));
    // So do each Classification node's.
    given.steps = s;
    given.steps.classifications[1].settings = R"({"cell":4})";
    EXPECT_NE(catalog_tile_steps_text(zero), catalog_tile_steps_text(given));
    // No step node: no step, and no text in the signatures.
    WorkflowGraph plain;
    plain.add_node(WorkflowTaskType::GridMetrics, 0.0f, 0.0f);
    EXPECT_FALSE(catalog_tile_step_options(plain).any());
    CatalogTerrainPipelineOptions none;
    EXPECT_TRUE(catalog_tile_steps_text(none).empty());
}

// Every step on the plane catalog: the density before and after thinning per
// cell, the boxes classified as buildings, one voxel cache per tile without a
// table when asked so, a TRI mosaic of the tiles equal to the TRI of the DTM
// mosaic, contours at whole source levels inside each core; a second run
// thins alike and reuses the classes and voxels.
TEST(CatalogTileSteps, EveryStepOnThePlaneCatalogJoinsAcrossTheTiles)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_steps_options(dir / "in", dir / "out");
    o.steps.homogenize = true;
    o.steps.homogenize_cell = 20.0;
    o.steps.homogenize_density = 0.5;
    o.steps.thinned = kThinnedVoxels;
    o.steps.classifications.push_back({1, R"({"cell":2,"height":2,"area":12,"points":3})"});
    // A second Classification node keeps records of its own: with buildings
    // of at least 1000 square metres, the boxes are not buildings there.
    o.steps.classifications.push_back({2, R"({"cell":2,"height":2,"area":1000,"points":3})"});
    // Two Voxel Metrics nodes: one on the thinned points without tables, one
    // on all points with them, each watched by a monitor.
    o.steps.voxels.push_back({11, R"({"xy":10,"z":5,"export_catalog_tile_csv":false})", true, {}});
    o.steps.voxels.push_back({12, R"({"xy":5,"z":5})", false, {}});
    std::mutex jobs_lock;
    std::vector<std::string> begun;
    std::uint64_t next_job = 0, ended = 0, reports = 0;
    o.steps.job_monitor.begin = [&](std::uint64_t tile, std::uint32_t node, const std::string& title) {
        std::lock_guard<std::mutex> lock(jobs_lock);
        begun.push_back(std::to_string(tile) + "|" + std::to_string(node) + "|" + title);
        return ++next_job;
    };
    o.steps.job_monitor.progress = [&](std::uint64_t, int, const std::string&) {
        std::lock_guard<std::mutex> lock(jobs_lock);
        ++reports;
    };
    o.steps.job_monitor.end = [&](std::uint64_t) {
        std::lock_guard<std::mutex> lock(jobs_lock);
        ++ended;
        return false;
    };
    CatalogDtmAnalysisStep tri;
    tri.node_id = 7;
    tri.product = "Terrain Ruggedness Index (TRI)";
    o.steps.analysis.push_back(tri);
    CatalogContourStep contour;
    contour.node_id = 9;
    contour.interval = 0.5;
    contour.base = 0.0;
    o.steps.contours.push_back(contour);

    const StepsRun first = run_steps(o);
    ASSERT_EQ(first.results.size(), 4u);
    std::vector<MosaicGrid> dtm_tiles, tri_tiles, before_tiles, after_tiles;
    std::array<std::uint64_t, 256> classes{};
    for (std::size_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = first.results[t];
        ASSERT_TRUE(r.ok) << t << ": " << r.error;
        const fs::path& source = first.inputs[t];
        EXPECT_TRUE(fs::is_regular_file(catalog_density_tile_path(o, source, true))) << t;
        EXPECT_TRUE(fs::is_regular_file(catalog_density_tile_path(o, source, false))) << t;
        EXPECT_TRUE(fs::is_regular_file(catalog_dtm_analysis_tile_path(o, tri, source))) << t;
        EXPECT_EQ(catalog_dtm_analysis_tile_path(o, tri, source).filename().string(),
                  source.stem().string() + "_Terrain_Ruggedness_Index_TRI.tif");
        // The file's levels are whole half metres of the source elevations,
        // written as such.
        GDALDatasetH gpkg = GDALOpenEx(catalog_contour_tile_path(o, contour, source).c_str(), GDAL_OF_VECTOR,
                                       nullptr, nullptr, nullptr);
        ASSERT_NE(gpkg, nullptr) << t;
        OGRLayerH layer = GDALDatasetGetLayerByName(gpkg, "Contours");
        ASSERT_NE(layer, nullptr);
        std::size_t features = 0;
        OGR_L_ResetReading(layer);
        for (OGRFeatureH f = OGR_L_GetNextFeature(layer); f != nullptr; f = OGR_L_GetNextFeature(layer)) {
            const double level = OGR_F_GetFieldAsDouble(f, OGR_F_GetFieldIndex(f, "elevation"));
            EXPECT_EQ(std::fmod(level, 0.5), 0.0) << level;
            OGR_F_Destroy(f);
            ++features;
        }
        GDALClose(gpkg);
        EXPECT_GT(features, 0u) << t;
        // Both nodes' caches are kept, each with its own voxels; only the
        // second node's table was asked for, in its node folder.
        ASSERT_EQ(r.steps.voxel_caches.size(), 2u);
        EXPECT_NE(r.steps.voxel_caches[0], r.steps.voxel_caches[1]);
        for (const fs::path& cache : r.steps.voxel_caches)
            EXPECT_TRUE(check_voxel_accumulator_cache(cache)) << cache;
        EXPECT_FALSE(fs::exists(catalog_voxel_tile_path(o, o.steps.voxels[0], t))) << t;
        const fs::path table = catalog_voxel_tile_path(o, o.steps.voxels[1], t);
        EXPECT_EQ(table, dir / "out" / "VoxelMetrics" / "12" / ("tile_" + std::to_string(t + 1) + "_voxel_metrics.csv"));
        EXPECT_TRUE(fs::is_regular_file(table)) << t;
        {
            // 5 m voxels of a tile's own 50 x 50 m: its table names only them.
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            EXPECT_EQ(line.rfind("ix,iy,iz,center_x,center_y,center_z,size_xy,size_z", 0), 0u) << line;
            std::size_t rows = 0;
            while (std::getline(in, line))
                rows += line.empty() ? 0 : 1;
            EXPECT_GE(rows, 100u) << t;
        }
        EXPECT_GT(r.steps.points_before_thinning, r.steps.points_after_thinning);

        // 25 cells of 20 m per tile; at most 200 points stay in each, and the
        // full inner cells keep exactly 200: 0.5 per square metre.
        EXPECT_EQ(valid_cells(r.steps.density_before), 25u) << t;
        EXPECT_EQ(valid_cells(r.steps.density_after), 25u) << t;
        for (const float v : r.steps.density_after.values)
            if (r.steps.density_after.is_valid(v))
                EXPECT_NEAR(v, 0.5f, 1e-6f);
        for (const float v : r.steps.density_before.values)
            if (r.steps.density_before.is_valid(v))
                EXPECT_GE(v, 1.0f);

        // Each tile classifies its own points once; the boxes' roofs are
        // buildings, the ground stays ground.
        std::uint64_t own = 0;
        for (std::size_t c = 0; c < 256; ++c) {
            classes[c] += r.steps.classes.at(0).histogram[c];
            own += r.steps.classes.at(0).histogram[c];
        }
        EXPECT_EQ(own, r.steps.classes.at(0).records.size());
        EXPECT_EQ(own, r.core_points) << "every point of the tile's own source has a height";
        ASSERT_EQ(r.steps.classes.size(), 2u);
        EXPECT_EQ(r.steps.classes[0].node_id, 1u);
        EXPECT_EQ(r.steps.classes[1].node_id, 2u);
        EXPECT_EQ(r.steps.classes[1].records.size(), own);
        EXPECT_GT(r.steps.classes[0].histogram[6], 0u) << t;
        EXPECT_EQ(r.steps.classes[1].histogram[6], 0u) << t;
        for (const CatalogClassRecord& record : r.steps.classes.at(0).records) {
            EXPECT_EQ(record.source_index, t);
            if (record.classification == 6) {
                const double bx = std::fmod(record.x - 500000.0, 25.0);
                const double by = std::fmod(record.y - 5400000.0, 25.0);
                EXPECT_TRUE(bx > 10.0 && bx < 16.0 && by > 10.0 && by < 16.0) << record.x << " " << record.y;
                EXPECT_GT(record.z, 110.0) << "a roof, 12 m over the plane";
            }
            ASSERT_EQ(record.z == 0.0 && std::signbit(record.z), false);
        }

        // Contour levels on whole half metres of the source elevations, every
        // segment inside the tile's core.
        ASSERT_EQ(r.steps.contours.size(), 1u);
        EXPECT_FALSE(r.steps.contours[0].empty()) << t;
        for (const ContourSegment& s : r.steps.contours[0]) {
            const double level = s.elevation - first.transform.shift_z;
            EXPECT_NEAR(level * 2.0, std::round(level * 2.0), 1e-3) << level;
        }

        dtm_tiles.push_back(r.dtm_tile);
        ASSERT_EQ(r.steps.analysis.size(), 1u);
        tri_tiles.push_back(r.steps.analysis[0]);
    }
    // 16 boxes per tile of 36 roof points: most of them buildings, and
    // nothing else is.
    EXPECT_LE(classes[6], 4u * 16u * 36u);
    EXPECT_GE(classes[6], 4u * 16u * 25u);
    EXPECT_GT(classes[2], 4u * 9000u);

    // The TRI of the tiles equals the TRI of the DTM mosaic away from the
    // catalog's outer edge: no seam where the tiles meet.
    MosaicGrid dtm, tri_mosaic;
    std::string error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(dtm_tiles, dtm, error)) << error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(tri_tiles, tri_mosaic, error)) << error;
    ASSERT_EQ(tri_mosaic.columns, dtm.columns);
    ASSERT_EQ(tri_mosaic.rows, dtm.rows);
    ASSERT_DOUBLE_EQ(tri_mosaic.origin_x, dtm.origin_x);
    DTMGrid whole;
    whole.cols = static_cast<std::int32_t>(dtm.columns);
    whole.rows = static_cast<std::int32_t>(dtm.rows);
    whole.origin_x = static_cast<float>(dtm.origin_x);
    whole.origin_y = static_cast<float>(dtm.origin_y);
    whole.cell_size = static_cast<float>(dtm.cell_size);
    for (const float v : dtm.values) {
        whole.values.push_back(dtm.is_valid(v) ? v : std::nanf(""));
        whole.valid.push_back(dtm.is_valid(v) ? 1 : 0);
    }
    whole.update_range();
    HillshadeParams params;
    params.radius_cells = 1;
    const DtmAnalysisResult reference = compute_dtm_analysis_product(whole, "Terrain Ruggedness Index (TRI)", params);
    ASSERT_FALSE(reference.raster.empty());
    std::uint64_t compared = 0;
    for (int r = 2; r < whole.rows - 2; ++r)
        for (int c = 2; c < whole.cols - 2; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(whole.cols) + c;
            if (!reference.raster.valid[k] || !tri_mosaic.is_valid(tri_mosaic.values[k]))
                continue;
            EXPECT_NEAR(tri_mosaic.values[k], reference.raster.values[k], 1e-3) << c << " " << r;
            ++compared;
        }
    EXPECT_GT(compared, 30000u);
    {
        // Each tile ran both accumulations and the one table behind the
        // monitor, each job ended.
        std::lock_guard<std::mutex> lock(jobs_lock);
        EXPECT_EQ(begun.size(), 4u * 3u);
        EXPECT_EQ(ended, begun.size());
        EXPECT_GT(reports, 0u);
        for (std::size_t t = 0; t < 4; ++t)
            for (const std::string job : {"|11|Catalog Voxel Metrics", "|12|Catalog Voxel Metrics",
                                          "|12|Writing tile Voxel Metrics"})
                EXPECT_EQ(std::count(begun.begin(), begun.end(), std::to_string(t) + job), 1) << t << job;
    }

    // Unchanged: the same thinning (seed 1), classes and voxels from their stages.
    const StepsRun second = run_steps(o);
    ASSERT_EQ(second.results.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = second.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.steps.stages_reused, 4u) << t; // two classifications, two voxel caches
        EXPECT_EQ(r.steps.points_after_thinning, first.results[t].steps.points_after_thinning);
        EXPECT_EQ(r.steps.density_after.values, first.results[t].steps.density_after.values);
        EXPECT_EQ(r.steps.classes.at(0).histogram, first.results[t].steps.classes.at(0).histogram);
        EXPECT_EQ(r.steps.classes.at(1).histogram, first.results[t].steps.classes.at(1).histogram);
    }

    // A removed table comes back from the kept cache, unchanged.
    const fs::path table = catalog_voxel_tile_path(o, o.steps.voxels[1], 2);
    const std::string kept = test::read_text_file(table);
    fs::remove(table);
    o.steps.job_monitor = {};
    const StepsRun third = run_steps(o);
    for (std::size_t t = 0; t < third.results.size(); ++t) {
        ASSERT_TRUE(third.results[t].ok) << third.results[t].error;
        EXPECT_EQ(third.results[t].steps.stages_reused, 4u) << t;
    }
    EXPECT_EQ(test::read_text_file(table), kept);
}

// A voxel job cancelled from the window fails its tile and writes no table:
// at its next report, or when it ends without reporting again.
TEST(CatalogTileSteps, SlopeAndHillshadeCountHeightsInTheirOwnUnit)
{
    // The same plane read as heights in feet over coordinates in metres: its
    // rise of 0.01 per metre is 0.3048 times as steep. The hillshade takes the
    // same factor on its own z factor.
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    constexpr double kFoot = 0.3048;
    std::array<std::vector<MosaicGrid>, 2> slope, shade;
    for (int k = 0; k < 2; ++k) {
        CatalogTerrainPipelineOptions o = plane_steps_options(dir / "in", dir / ("out" + std::to_string(k)));
        CatalogDtmAnalysisStep step;
        step.node_id = 3;
        step.product = "Slope";
        o.steps.analysis.push_back(step);
        step.node_id = 4;
        step.product = "Hillshade";
        if (k == 0) {
            // Metres throughout, the exaggeration typed as 0.3048 ...
            step.z_factor = kFoot;
        } else {
            // ... or heights in feet with no exaggeration: the same shade.
            CoordinateUnits units;
            units.vertical_m = kFoot;
            units.vertical_name = "foot";
            o.lengths = length_conversion(units, LengthUnits::Metres);
        }
        o.steps.analysis.push_back(step);
        const StepsRun run = run_steps(o);
        ASSERT_EQ(run.results.size(), 4u);
        for (const CatalogPipelineTileResult& r : run.results) {
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.steps.analysis.size(), 2u);
            slope[static_cast<std::size_t>(k)].push_back(r.steps.analysis[0]);
            shade[static_cast<std::size_t>(k)].push_back(r.steps.analysis[1]);
        }
    }
    std::size_t compared = 0, on_the_plane = 0;
    for (std::size_t t = 0; t < 4; ++t) {
        const MosaicGrid& m = slope[0][t];
        const MosaicGrid& f = slope[1][t];
        ASSERT_EQ(m.values.size(), f.values.size());
        ASSERT_EQ(shade[0][t].values.size(), shade[1][t].values.size());
        for (std::size_t i = 0; i < m.values.size(); ++i) {
            if (!m.is_valid(m.values[i]) || !f.is_valid(f.values[i]))
                continue;
            const double deg = std::numbers::pi / 180.0;
            const double expected = std::atan(kFoot * std::tan(m.values[i] * deg)) / deg;
            EXPECT_NEAR(f.values[i], expected, 1e-3) << t << " " << i;
            EXPECT_NEAR(shade[1][t].values[i], shade[0][t].values[i], 1e-3) << t << " " << i;
            ++compared;
            // Where the plane tilts (0.57 degrees), 0.17 degrees in feet.
            on_the_plane += m.values[i] > 0.3;
        }
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_GT(on_the_plane, compared / 2);
}

TEST(CatalogTileSteps, ACancelledVoxelJobFailsItsTile)
{
    struct Case {
        const char* what;
        bool throw_on_report;
        const char* error;
    };
    for (const Case& k : {Case{"cancel seen at a report", true, "Cancelled; no in-memory changes committed"},
                          Case{"cancel after the last report", false, "Cancelled"}}) {
        SCOPED_TRACE(k.what);
        test::TempDir dir;
        test::write_plane_catalog(dir / "in");
        CatalogTerrainPipelineOptions o = plane_steps_options(dir / "in", dir / "out");
        o.steps.voxels.push_back({3, R"({"xy":10,"z":5})", false, {}});
        o.steps.job_monitor.begin = [](std::uint64_t, std::uint32_t, const std::string&) { return 1u; };
        o.steps.job_monitor.progress = [&k](std::uint64_t, int, const std::string&) {
            if (k.throw_on_report)
                throw std::runtime_error("Cancelled; no in-memory changes committed");
        };
        o.steps.job_monitor.end = [](std::uint64_t) { return true; };
        const StepsRun run = run_steps(o);
        ASSERT_EQ(run.results.size(), 4u);
        for (std::size_t t = 0; t < 4; ++t) {
            EXPECT_FALSE(run.results[t].ok) << t;
            EXPECT_NE(run.results[t].error.find(k.error), std::string::npos) << run.results[t].error;
            EXPECT_FALSE(fs::exists(catalog_voxel_tile_path(o, o.steps.voxels[0], t))) << t;
        }
    }
}

// A tile raster of a step that cannot be written fails its tile.
TEST(CatalogTileSteps, ADensityRasterThatCannotBeWrittenFailsItsTile)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_steps_options(dir / "in", dir / "out");
    o.steps.homogenize = true;
    // A file where the density folder should be.
    fs::create_directories(dir / "out" / "Density");
    test::write_text_file(dir / "out" / "Density" / "tiles", "not a folder");
    const StepsRun run = run_steps(o);
    ASSERT_EQ(run.results.size(), 4u);
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("Density"), std::string::npos) << r.error;
    }
}

// The request a processing plug-in gets for a tile, and which of the files
// its response lists the run takes: only files inside the tile's folder.
TEST(CatalogTileSteps, PluginRequestNamesTheTileAndOnlyOutputsOfItsFolderCount)
{
    test::TempDir dir;
    CatalogTerrainPipelineOptions o;
    o.output_dir = dir / "out";
    o.buffer = 25.0;
    CatalogPluginStep step;
    step.node_id = 4;
    step.plugin_id = "org.example/../gaps";
    step.parameters = R"({"height":2.5})";
    step.buffer = 40.0;
    const fs::path folder = catalog_plugin_tile_folder(o, step, 2);
    EXPECT_EQ(folder, dir / "out" / "Plugins" / "4_org.example_.._gaps" / "tile_3");
    const std::vector<fs::path> inputs{dir / "a.laz", dir / "b.laz"};
    CatalogTileStepContext c;
    c.options = &o;
    c.tile = 2;
    c.inputs = &inputs;
    c.transform.shift_x = -500000.0;
    c.transform.shift_y = -5400000.0;
    c.core = {0.0, 10.0, 100.0, 110.0};
    const std::string request = catalog_plugin_request(c, step, folder);
    for (const char* part : {R"("abi":2)", R"("mode":"catalog")", R"("type":"point_cloud")", R"("height":2.5)",
                             R"("id":3)", R"("min_x":500000)", R"("min_y":5400010)", R"("max_x":500100)",
                             R"("buffer":40)"})
        EXPECT_NE(request.find(part), std::string::npos) << part << " in " << request;
    EXPECT_NE(request.find((dir / "b.laz").string()), std::string::npos);
    // Parameters that are not an object give an empty object; the run's
    // buffer when it is the larger.
    step.parameters = "[1,2]";
    step.buffer = 5.0;
    const std::string plain = catalog_plugin_request(c, step, folder);
    EXPECT_NE(plain.find(R"("parameters":{})"), std::string::npos) << plain;
    EXPECT_NE(plain.find(R"("buffer":25)"), std::string::npos) << plain;

    fs::create_directories(folder / "sub");
    test::write_text_file(folder / "sub" / "gaps.tif", "x");
    test::write_text_file(folder / "table.csv", "x");
    test::write_text_file(dir / "elsewhere.txt", "x");
    fs::create_symlink(dir / "elsewhere.txt", folder / "link.txt");
    const std::string response = R"({"outputs":[{"path":")" + (folder / "sub" / "gaps.tif").string() +
                                 R"("},{"path":"table.csv"},{"path":""},{"path":")" + (dir / "elsewhere.txt").string() +
                                 R"("},{"path":")" + (folder / "sub" / ".." / ".." / ".." / "elsewhere.txt").string() +
                                 R"("},{"path":"link.txt"},{"path":"missing.tif"}]})";
    std::vector<std::string> skipped;
    const std::vector<fs::path> outputs = catalog_plugin_outputs(response, folder, skipped);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0], fs::canonical(folder / "sub" / "gaps.tif"));
    EXPECT_EQ(outputs[1], fs::canonical(folder / "table.csv"));
    EXPECT_EQ(skipped.size(), 4u);
    EXPECT_TRUE(catalog_plugin_outputs("not json", folder, skipped).empty());
}

// Plug-in steps and tree method 8 on the plane catalog through injected
// runners, as the desktop gives them.
TEST(CatalogTileSteps, PluginStepsAndTheTreePluginRunPerTileOrFailItWithTheirMessage)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_steps_options(dir / "in", dir / "out");
    CatalogPluginStep step;
    step.node_id = 3;
    step.plugin_id = "org.example.counter";
    step.available = true;
    o.steps.plugins.push_back(step);
    std::mutex lock;
    std::vector<std::string> requests;
    o.steps.run_plugin = [&](const std::string& id, const std::string& request, std::string& response,
                             std::string&) {
        EXPECT_EQ(id, "org.example.counter");
        const auto at = request.find(R"("output_directory":")") + 20;
        const std::string folder = request.substr(at, request.find('"', at) - at);
        test::write_text_file(fs::path(folder) / "count.txt", "1");
        response = R"({"outputs":[{"path":")" + folder + R"(/count.txt"},{"path":"/etc/passwd"}]})";
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        return true;
    };
    const StepsRun run = run_steps(o);
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(requests.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = run.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.steps.plugin_outputs.size(), 1u) << "the file outside the tile folder is not taken";
        EXPECT_EQ(r.steps.plugin_outputs[0],
                  fs::canonical(catalog_plugin_tile_folder(o, step, t) / "count.txt"));
    }

    // Missing or without Catalog support: the tiles fail and say so.
    o.steps.plugins[0].available = false;
    for (const CatalogPipelineTileResult& r : run_steps(o).results)
        EXPECT_EQ(r.error, "Plugin is missing or does not declare Catalog support");

    // Tree method 8 without its plug-in, and a plug-in answering one label short.
    CatalogTerrainPipelineOptions trees = plane_steps_options(dir / "in", dir / "trees");
    trees.trees = true;
    trees.tree_method = 8;
    for (const CatalogPipelineTileResult& r : run_steps(trees).results)
        EXPECT_EQ(r.error, "Required plugin is not installed: org.tarvik.treeseg.ams3d_v2. Open Plugins > Manage "
                           "Plugins and install its plug-in library (.so).");
    trees.steps.run_tree_plugin = [](const std::vector<Point>& points, const DTMGrid&, bool normalized,
                                     const TreeDetectionParams&, std::vector<std::uint32_t>& labels, std::string&) {
        EXPECT_TRUE(normalized);
        labels.assign(points.size() - 1, 1);
        return true;
    };
    for (const CatalogPipelineTileResult& r : run_steps(trees).results)
        EXPECT_EQ(r.error, "AMS3D_v2 plugin returned an invalid label count");
}
