// The parallel-stage step of a Catalog run whose workflow has point and
// terrain steps (Homogenize point density, then Classification, Voxel
// Metrics, Slope, Hillshade, Contours), on a strip across the four bcts
// tiles: the step completes each tile whole, steps included, and its result
// carries what the final products need (class records and counts per node,
// noise counts, voxel caches, density and analysis grids, contour lines);
// with no memory to hold the results the tile loop computes the tiles again.
// Either way the tile products and the results equal those of the run that
// computes whole tiles one at a time. A processing plug-in keeps the tiles
// with the loop.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <cpl_conv.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "catalog/tile_point_steps.h"
#include "catalog/tile_step_result_bytes.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "workflow/workflow_task_types.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every feature of every layer of a vector file as text, in order.
std::string vector_features(const fs::path& path)
{
    std::string out;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds)
        return out;
    for (int l = 0; l < GDALDatasetGetLayerCount(ds); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, l);
        out += std::string("layer ") + OGR_L_GetName(layer) + "\n";
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            for (int f = 0; f < OGR_F_GetFieldCount(feature); ++f)
                out += std::string(OGR_F_GetFieldAsString(feature, f)) + ";";
            if (OGRGeometryH geometry = OGR_F_GetGeometryRef(feature)) {
                char* wkt = nullptr;
                OGR_G_ExportToWkt(geometry, &wkt);
                out += wkt ? wkt : "";
                CPLFree(wkt);
            }
            out += "\n";
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(ds);
    return out;
}

// The run's products by path: bytes, or the features of a vector file.
std::map<fs::path, std::string> products_of(const fs::path& root)
{
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), root);
        const std::string name = relative.filename().string();
        if (name == kCatalogLockName || name == kCatalogRunRecordName)
            continue;
        files[relative] = entry.path().extension() == ".gpkg" ? vector_features(entry.path())
                                                              : file_bytes(entry.path());
    }
    return files;
}

template <class T>
std::string values_text(const std::vector<T>& values)
{
    std::ostringstream out;
    out.precision(9);
    for (const T& v : values)
        out << v << ",";
    return out.str();
}

std::string grid_text(const MosaicGrid& g)
{
    std::ostringstream out;
    out.precision(17);
    out << g.origin_x << " " << g.origin_y << " " << g.cell_size << " " << g.columns << "x" << g.rows << " "
        << values_text(g.values);
    return out.str();
}

// What the final products are built from, per tile: the steps' results.
std::vector<std::string> step_results_of(const CatalogPipelineRun& run)
{
    std::vector<std::string> out;
    for (const CatalogPipelineTileResult& r : run.results) {
        const CatalogTileStepResult& s = r.steps;
        std::ostringstream t;
        t.precision(17);
        t << "thinning " << s.points_before_thinning << " " << s.points_after_thinning << "\n";
        t << "density " << grid_text(s.density_before) << "\n" << grid_text(s.density_after) << "\n";
        for (const CatalogTileClasses& c : s.classes) {
            // The records as their bytes (every field, no padding), hashed.
            std::string raw;
            raw.reserve(c.records.size() * 29);
            for (const CatalogClassRecord& rec : c.records) {
                raw.append(reinterpret_cast<const char*>(&rec.x), 24);
                raw.append(reinterpret_cast<const char*>(&rec.source_index), 4);
                raw.push_back(static_cast<char>(rec.classification));
            }
            t << "classes " << c.node_id << " " << c.records.size() << " " << std::hash<std::string>{}(raw);
            t << "\nhistogram " << values_text(std::vector<std::uint64_t>(c.histogram.begin(), c.histogram.end()))
              << "\n";
        }
        t << "noise " << s.noise_counted << " "
          << values_text(std::vector<std::uint64_t>(s.noise_histogram.begin(), s.noise_histogram.end())) << "\n";
        for (const fs::path& cache : s.voxel_caches)
            t << "voxels " << cache.filename().string() << " " << std::hash<std::string>{}(file_bytes(cache)) << "\n";
        for (const MosaicGrid& g : s.analysis)
            t << "analysis " << grid_text(g) << "\n";
        for (const MosaicGrid& g : s.analysis_buffered)
            t << "analysis buffered " << grid_text(g) << "\n";
        for (const std::vector<ContourSegment>& lines : s.contours) {
            t << "contours " << lines.size() << ":";
            for (const ContourSegment& l : lines)
                t << l.x0 << "," << l.y0 << "," << l.x1 << "," << l.y1 << "," << l.elevation << ";";
            t << "\n";
        }
        out.push_back(t.str());
    }
    return out;
}

// Classification, Voxel Metrics, Slope, Hillshade and Contours, after a
// Homogenize node when asked.
void set_steps(CatalogPipelineRun& run, const fs::path& input, const fs::path& root, int workers, bool homogenize)
{
    test::set_terrain_run_options(run, input, root, workers);
    CatalogTileStepOptions& s = run.options.steps;
    s.homogenize = homogenize;
    CatalogClassificationStep classes;
    classes.node_id = 5;
    classes.settings = "{}";
    classes.thinned = homogenize;
    s.classifications.push_back(classes);
    CatalogVoxelStep voxels;
    voxels.node_id = 6;
    voxels.settings = R"({"xy":5,"z":5})";
    voxels.thinned = homogenize;
    voxels.folder = fs::path("VoxelMetrics") / "6";
    s.voxels.push_back(voxels);
    if (homogenize)
        s.thinned = kThinnedClassification | kThinnedVoxels;
    CatalogDtmAnalysisStep slope;
    slope.node_id = 7;
    slope.product = workflow_task_display_name(WorkflowTaskType::Slope);
    s.analysis.push_back(slope);
    CatalogDtmAnalysisStep shade;
    shade.node_id = 8;
    shade.product = workflow_task_display_name(WorkflowTaskType::Hillshade);
    s.analysis.push_back(shade);
    CatalogContourStep contours;
    contours.node_id = 9;
    contours.interval = 5.0;
    s.contours.push_back(contours);
}

void expect_all_ok(const CatalogPipelineRun& run)
{
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
}

TEST(CatalogStagePhaseSteps, BctsStepProductsAndResultsOfTheParallelStepEqualThoseOfTheOneAtATimeRun)
{
    test::TempDir dir;
    // A 20 m strip across the four tiles: their borders, buffers and forest
    // (the runs are compared with each other).
    const fs::path input = test::shared_bcts_narrow_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    // The steps after Homogenize point density, so that the density grids
    // and the thinned points' classes and voxels are carried too (the
    // window's run compares the products of both workflows).
    const bool homogenize = true;
    {
        CatalogPipelineRun plain;
        set_steps(plain, input, dir / "plain", 1, homogenize);
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(plain, error)) << error;
        ASSERT_TRUE(catalog_pipeline_step_completes_tiles(plain.options));
        run_catalog_pipeline_tiles(plain);
        expect_all_ok(plain);
        const std::map<fs::path, std::string> expected = products_of(dir / "plain" / "out");
        const std::vector<std::string> expectedSteps = step_results_of(plain);
        for (const CatalogPipelineTileResult& r : plain.results) {
            ASSERT_EQ(r.steps.classes.size(), 1u);
            EXPECT_FALSE(r.steps.classes[0].records.empty());
            ASSERT_EQ(r.steps.voxel_caches.size(), 1u);
            ASSERT_EQ(r.steps.analysis.size(), 2u);
            ASSERT_EQ(r.steps.contours.size(), 1u);
            EXPECT_FALSE(r.steps.contours[0].empty());
            EXPECT_EQ(!r.steps.density_after.values.empty(), homogenize);
        }
        for (const char* file : {"VoxelMetrics/6/tile_1_voxel_metrics.csv", "Slope/tiles/bcts_2_Slope.tif",
                                 "Hillshade/tiles/bcts_3_Hillshade.tif", "Contours/9/tiles/bcts_4_contours.gpkg"})
            EXPECT_EQ(expected.count(fs::path(file)), 1u) << file;

        // Held: the loop collects the step's results. Not held: without a
        // memory budget the class records have no room, so the step only
        // computes the tiles' stages and the loop completes the tiles from
        // their stage files.
        for (const bool held : {true, false}) {
            SCOPED_TRACE(held ? "held" : "not held");
            const fs::path root = dir / (held ? "held" : "read");
            CatalogPipelineRun run;
            set_steps(run, input, root, 2, homogenize);
            run.options.rebuild_terrain_cache = true;
            run.read_ahead_workers = 2;
            // Each tile's voxels are accumulated once, in the step or in the loop.
            std::mutex lock;
            int voxelInputs = 0;
            run.message = [&](const std::string& line) {
                std::lock_guard<std::mutex> guard(lock);
                voxelInputs += line.rfind("Catalog Voxel Metrics memory-safe core input: tile ", 0) == 0 ? 1 : 0;
            };
            ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
            CatalogStagePhaseSetup setup;
            setup.tilesAtATime = 2;
            setup.workerCount = 4;
            setup.nodes = test::terrain_chain();
            CatalogParallelStages::Config config;
            const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
            ASSERT_TRUE(catalog_stage_phase_config(run, setup, config, tiles));
            CatalogParallelStages stages;
            if (!held)
                stages.setResultBudget(0);
            test::run_to_end(stages, std::move(config));
            EXPECT_EQ(catalog_stage_phase_results(stages, setup, *tiles, run), 4u);
            std::uint64_t stepBytes = 0;
            for (const std::unique_ptr<CatalogPipelineTileResult>& r : run.completed_in_step) {
                EXPECT_EQ(r != nullptr, held);
                if (r) {
                    // The class records count against the pass's budget.
                    EXPECT_GE(catalog_stage_phase_result_bytes(*r),
                              r->steps.classes[0].records.size() * sizeof(CatalogClassRecord));
                    stepBytes += catalog_tile_step_result_bytes(r->steps);
                }
            }
            EXPECT_EQ(stepBytes > 0, held);
            run_catalog_pipeline_tiles(run);
            expect_all_ok(run);
            EXPECT_EQ(voxelInputs, 4);
            for (const CatalogPipelineTileResult& r : run.results)
                EXPECT_EQ(r.from_parallel_step, held);
            const std::map<fs::path, std::string> got = products_of(root / "out");
            ASSERT_EQ(got.size(), expected.size());
            for (const auto& [path, bytes] : expected) {
                const auto found = got.find(path);
                ASSERT_NE(found, got.end()) << path;
                EXPECT_TRUE(found->second == bytes) << path << " differs";
            }
            const std::vector<std::string> steps = step_results_of(run);
            ASSERT_EQ(steps.size(), expectedSteps.size());
            for (std::size_t i = 0; i < steps.size(); ++i)
                EXPECT_TRUE(steps[i] == expectedSteps[i]) << "the step results of tile " << i + 1 << " differ";
        }
    }
}

// A voxel job cancelled from the window while the step completes its tile
// fails the tile there; the tile loop takes that failure and does not start
// the job again, and the other tiles are collected as usual.
TEST(CatalogStagePhaseSteps, AVoxelJobCancelledInTheStepFailsItsTileWithoutASecondRun)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogPipelineRun run;
    test::set_terrain_run_options(run, dir / "in", dir / "run", 2);
    run.options.buffer = 10.0;
    run.options.chm = false;
    run.options.steps.voxels.push_back({3, R"({"xy":10,"z":5})", false, fs::path("VoxelMetrics") / "3"});
    // The job of the second tile is cancelled at its first report.
    std::mutex lock;
    std::vector<std::uint64_t> begun;
    CatalogStepJobMonitor& monitor = run.options.steps.job_monitor;
    monitor.begin = [&](std::uint64_t tile, std::uint32_t, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        begun.push_back(tile);
        return tile + 1;
    };
    monitor.progress = [](std::uint64_t job, int, const std::string&) {
        if (job == 2)
            throw std::runtime_error("Cancelled; no in-memory changes committed");
    };
    monitor.end = [](std::uint64_t job) { return job == 2; };
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    ASSERT_EQ(run.inputs.size(), 4u);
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
    const std::vector<std::string> lines = stages.takeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("Tile 2 | parallel stages ended: a step job was cancelled (Cancelled", 0) == 0;
    })) << ::testing::PrintToString(lines);
    const std::size_t jobsInTheStep = begun.size();
    run_catalog_pipeline_tiles(run);
    EXPECT_EQ(begun.size(), jobsInTheStep) << "the loop started no job again";
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        SCOPED_TRACE(t);
        const CatalogPipelineTileResult& r = run.results[t];
        EXPECT_TRUE(r.from_parallel_step);
        EXPECT_EQ(r.ok, t != 1) << r.error;
        if (t == 1)
            EXPECT_EQ(r.error.rfind("Cancelled", 0), 0u) << r.error;
        EXPECT_EQ(fs::exists(catalog_voxel_tile_path(run.options, run.options.steps.voxels[0], t)), t != 1);
    }
}

// A processing plug-in ends the step before it: its tiles stay the loop's.
TEST(CatalogStagePhaseSteps, APluginStepKeepsTheTilesWithTheLoop)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.products = "terrain";
    o.terrain_cache = true;
    o.steps.contours.push_back({9, 5.0, 0.0, 0});
    EXPECT_TRUE(catalog_pipeline_step_completes_tiles(o));
    EXPECT_TRUE(catalog_stage_phase_computes(o, WorkflowTaskType::Contours));
    EXPECT_FALSE(catalog_stage_phase_computes(o, WorkflowTaskType::Classification));
    CatalogPluginStep plugin;
    plugin.node_id = 10;
    plugin.plugin_id = "example";
    o.steps.plugins.push_back(plugin);
    EXPECT_FALSE(catalog_pipeline_step_completes_tiles(o));
    EXPECT_FALSE(catalog_stage_phase_computes(o, WorkflowTaskType::Contours));
}

} // namespace
} // namespace tarvik
