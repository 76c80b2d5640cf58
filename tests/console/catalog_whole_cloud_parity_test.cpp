// A Catalog run gives the whole cloud's ground: Topography.laz cut into four
// tiles by the tiles tool (their borders at the cloud's corner plus 144 m, on
// no cell of any ground filter's grid), classified tile by tile with a buffer
// of the cloth's reach (50 m) by catalog-pipeline and as one cloud by the
// ground tool, with the same explicit method (the cloth, whose sheet couples
// the farthest) and settings, both among the last and single returns. The
// points get the same ground verdict.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/gdal_registration.h"
#include "program_run.h"
#include "support/bcts_strip.h"
#include "support/catalog_whole_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

using PointKey = std::tuple<long long, long long, long long, long long>;

// Ground verdict (class 2) of every point of the files, by its horizontal
// position in millimetres, its GPS time in microseconds and its return number
// (the heights of a normalised copy are not its elevations).
std::map<PointKey, bool> ground_by_point(const std::vector<fs::path>& files)
{
    std::map<PointKey, bool> out;
    for (const fs::path& f : files) {
        las::LasReader reader;
        EXPECT_TRUE(reader.open_reader(f, nullptr)) << f;
        const las::LasHeader& h = reader.header();
        while (reader.read_point()) {
            const las::LasPoint& p = reader.point();
            const auto mm = [](double v) { return std::llround(v * 1000.0); };
            const PointKey key{mm(p.x * h.scale_x + h.offset_x), mm(p.y * h.scale_y + h.offset_y),
                               std::llround(p.gps_time * 1e6), p.return_number};
            EXPECT_TRUE(out.emplace(key, p.classification == 2).second) << "two points share a key in " << f;
        }
    }
    return out;
}

std::vector<fs::path> files_ending(const fs::path& dir, const std::string& ending)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(ending))
            out.push_back(e.path());
    return out;
}

std::vector<fs::path> laz_files(const fs::path& dir) { return files_ending(dir, ".laz"); }

// Band 1 of a north-up GeoTIFF, NaN where it holds no data.
struct Raster {
    int cols = 0, rows = 0;
    double gt[6] = {};
    std::vector<double> values;
    double at(double x, double y) const
    {
        const int c = static_cast<int>(std::floor((x - gt[0]) / gt[1]));
        const int r = static_cast<int>(std::floor((y - gt[3]) / gt[5]));
        return c >= 0 && r >= 0 && c < cols && r < rows ? values[static_cast<std::size_t>(r) * cols + c]
                                                        : std::nan("");
    }
};

Raster read_raster(const fs::path& path)
{
    ensure_gdal_registered();
    Raster r;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << path;
    if (!ds)
        return r;
    r.cols = GDALGetRasterXSize(ds);
    r.rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, r.gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has);
    r.values.assign(static_cast<std::size_t>(r.cols) * r.rows, 0.0);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    for (double& v : r.values)
        if (!std::isfinite(v) || (has && v == nodata))
            v = std::nan("");
    return r;
}

// Every cell of `b` against the cell of `a` at its centre: cells with data on
// either side, those of `a` only and of `b` only, and those within 1 cm.
struct Cells {
    std::size_t compared = 0, within_cm = 0, within_mm = 0, only_a = 0, only_b = 0;
    std::size_t no_data_one_side() const { return only_a + only_b; }
    std::size_t both() const { return compared - only_a - only_b; }
};

Cells compare_cells(const Raster& a, const Raster& b)
{
    Cells c;
    for (int row = 0; row < b.rows; ++row)
        for (int col = 0; col < b.cols; ++col) {
            const double vb = b.values[static_cast<std::size_t>(row) * b.cols + col];
            const double va = a.at(b.gt[0] + (col + 0.5) * b.gt[1], b.gt[3] + (row + 0.5) * b.gt[5]);
            if (std::isnan(va) && std::isnan(vb))
                continue;
            ++c.compared;
            if (std::isnan(vb))
                ++c.only_a;
            else if (std::isnan(va))
                ++c.only_b;
            else {
                c.within_cm += std::fabs(va - vb) <= 0.01;
                c.within_mm += std::fabs(va - vb) <= 0.001;
            }
        }
    return c;
}

// The Catalog engine with its CHM step as the desktop Catalog runs it over
// `tiles` into `out`: terrain products, the pit-free CHM of the console
// chain's settings, two tiles at a time, the buffered grids kept for the
// final mosaics, no index or cache written. The caller chooses the ground and
// then the buffer it needs.
void set_desktop_chm_run(CatalogTerrainPipelineOptions& o, const fs::path& tiles, const fs::path& out)
{
    o.apply_command_line_defaults();
    o.input_dir = tiles;
    o.output_dir = out;
    o.products = "terrain";
    o.build_index = false;
    o.terrain_cache = false;
    o.workers = 2;
    o.chm = true;
    o.chm_params.method_id = "pitfree";
    o.chm_params.resolution = 0.5f;
    o.chm_params.subcircle_radius = 0.15f;
    o.keep_buffered_grids = true;
}

// The whole cloud's CHM of the normalised file `heights` in the run's frame
// by the rule of the workflow's CHM node, which a Catalog tile follows: every
// point with a height takes part, one below its terrain as standing on it,
// and the subcircle samples snap to the sources' stored steps. As a
// north-up raster of world coordinates.
Raster whole_node_chm(const CatalogPipelineRun& run, const fs::path& heights, ChmParams params)
{
    PointCloudLoadTransform frame = run.transform;
    frame.shift_z = 0.0; // z stays the height
    std::vector<Point> points;
    std::string error;
    SpatialLasReader reader;
    EXPECT_TRUE(reader.open(heights, nullptr, error) && reader.read_rect(test::every_record(frame), points, true, error))
        << error;
    const HeightGrid grid = test::whole_cloud_chm(run, points, params);
    Raster r;
    r.cols = grid.cols;
    r.rows = grid.rows;
    const double scale = run.transform.scale, c = grid.cell_size / scale;
    r.gt[0] = grid.origin_x / scale - run.transform.shift_x;
    r.gt[1] = c;
    r.gt[3] = (grid.origin_y + static_cast<double>(grid.cell_size) * grid.rows) / scale - run.transform.shift_y;
    r.gt[5] = -c;
    r.values.assign(static_cast<std::size_t>(r.cols) * r.rows, std::nan(""));
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const std::size_t from = static_cast<std::size_t>(row) * grid.cols + col;
            if (grid.valid[from] && std::isfinite(grid.values[from]))
                r.values[static_cast<std::size_t>(grid.rows - 1 - row) * r.cols + col] = grid.values[from] / scale;
        }
    return r;
}

// Topography.laz copied, cut into its four tiles and classified as one cloud
// by the cloth, once for the cases that compare against them.
class CatalogWholeCloudParity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const fs::path source = test::shared_data_file("Topography.laz");
        if (source.empty())
            return;
        dir_ = new test::TempDir;
        const fs::path whole = dir_->path() / "Topography.laz";
        fs::copy_file(source, whole);
        const fs::path tiles = dir_->path() / "tiles";
        const fs::path ground = dir_->path() / "ground.laz";
        // The whole cloud's canopy through the console chain: its ground,
        // its heights over the TIN of class 2, their pit-free CHM.
        const fs::path heights = dir_->path() / "heights.laz";
        ready_ = run({"--tool", "tiles", "--input", whole.string(), "--output-dir", tiles.string(), "--tile-size",
                      "144", "--buffer", "0"}) &&
                 run({"--tool", "ground", "--input", whole.string(), "--output", ground.string(), "--method", "csf"}) &&
                 run({"--tool", "normalize", "--input", ground.string(), "--output", heights.string(), "--method",
                      "tin", "--edge-fallback", "idw", "--fallback-radius", "50", "--use-class", "2"}) &&
                 run({"--tool", "chm", "--input", heights.string(), "--output", (dir_->path() / "chm.tif").string(),
                      "--method", "pitfree", "--resolution", "0.5", "--subcircle", "0.15"});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // The Catalog engine with its CHM step, as the desktop Catalog runs it:
    // the cloth with the buffer terrain products get by default, the
    // pit-free CHM of the console chain's settings. Its CHM tiles, compared
    // with the whole cloud's CHM of the same heights by the workflow CHM
    // node's rule; its final DTM, feather-blended across the tiles' buffers
    // as the desktop makes it, written as final_DTM.tif in `out`.
    static Cells engine_chm_against_whole(const fs::path& tiles, const fs::path& out, std::size_t expected_tiles)
    {
        CatalogPipelineRun engine;
        CatalogTerrainPipelineOptions& o = engine.options;
        set_desktop_chm_run(o, tiles, out);
        EXPECT_TRUE(catalog_pipeline::parse_ground_method_name("csf", o.ground.algorithm));
        o.cache_dir = o.output_dir / "cache";
        o.buffer = catalog_ground_buffer(o);
        std::string error;
        Cells cells;
        EXPECT_TRUE(prepare_catalog_pipeline(engine, error)) << error;
        if (!error.empty())
            return cells;
        run_catalog_pipeline_tiles(engine);
        std::vector<MosaicGrid> dtm_cores, dtm_buffered;
        for (const CatalogPipelineTileResult& r : engine.results) {
            EXPECT_TRUE(r.ok) << r.error;
            dtm_cores.push_back(r.dtm_tile);
            dtm_buffered.push_back(r.dtm_buffered);
        }
        const CatalogFinalGrids final_dtm =
            catalog_final_grids("DTM", CatalogOverlapBlend::Feather, dtm_buffered, dtm_cores);
        EXPECT_TRUE(final_dtm.blended) << final_dtm.log_line;
        EXPECT_TRUE(write_catalog_final_mosaic("DTM", out / "final_DTM.tif", final_dtm.grids, engine.transform, "",
                                               error))
            << error;
        const Raster whole_chm = whole_node_chm(engine, path("heights.laz"), o.chm_params);
        const std::vector<fs::path> chm_tiles = files_ending(o.output_dir / "chm_tiles", "_CHM.tif");
        EXPECT_EQ(chm_tiles.size(), expected_tiles);
        for (const fs::path& tile : chm_tiles) {
            const Cells c = compare_cells(whole_chm, read_raster(tile));
            cells.compared += c.compared;
            cells.within_cm += c.within_cm;
            cells.within_mm += c.within_mm;
            cells.only_a += c.only_a;
            cells.only_b += c.only_b;
        }
        return cells;
    }

    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "Topography.laz not found (../shared/data is absent)";
        ASSERT_TRUE(ready_) << "the tiles or the whole cloud's ground could not be made";
    }

    static bool run(const std::vector<std::string>& args)
    {
        const test::ProgramRun r = test::run_program(args, dir_->path(), 900);
        EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
        return r.code == 0;
    }
    static fs::path path(const char* name) { return dir_->path() / name; }

    static test::TempDir* dir_;
    static bool ready_;
};

test::TempDir* CatalogWholeCloudParity::dir_ = nullptr;
bool CatalogWholeCloudParity::ready_ = false;

TEST_F(CatalogWholeCloudParity, TilesOfTopographyClassifyTheirPointsAsTheWholeCloud)
{
    const fs::path tiles = path("tiles");
    ASSERT_EQ(laz_files(tiles).size(), 4u);

    // The cloth: its particles, its blocks, its start and its reach all
    // followed the tile layout before they were laid on one lattice.
    const fs::path ground = path("ground.laz");
    const fs::path catalog = path("catalog");
    const test::ProgramRun tiled = test::run_program(
        {"--tool", "catalog-pipeline", "--input-dir", tiles.string(), "--output-dir", catalog.string(), "--products",
         "ground", "--ground-method", "csf", "--buffer", "50", "--terrain-cache", "0", "--build-index", "0",
         "--workers", "2"},
        path(""), 900);
    ASSERT_EQ(tiled.code, 0) << tiled.err;
    // The buffer covers the cloth's reach: the run reads it and has nothing to warn of.
    EXPECT_NE(tiled.err.find("| buffer=50 m |"), std::string::npos) << tiled.err;
    EXPECT_EQ(tiled.err.find("WARNING: the buffer"), std::string::npos) << tiled.err;

    const std::map<PointKey, bool> a = ground_by_point({ground});
    const std::map<PointKey, bool> b = ground_by_point(laz_files(catalog / "classified"));
    ASSERT_EQ(a.size(), 73403u);
    ASSERT_EQ(b.size(), a.size());
    std::uint64_t ground_a = 0, ground_b = 0, differ = 0;
    for (const auto& [key, is_ground] : a) {
        const auto it = b.find(key);
        ASSERT_NE(it, b.end());
        ground_a += is_ground;
        ground_b += it->second;
        differ += is_ground != it->second;
    }
    ASSERT_GT(ground_a, 10000u);
    // Both programs lay the cloud in the same frame (the collection's
    // centre), so the single-precision coordinates agree bit for bit, and
    // every cloth runs until it has come to rest: no point is classified
    // otherwise. A console frame in whole metres against the Catalog's exact
    // centre gave 39; grids laid from each tile's own corner gave 2,684; a
    // cloth that stopped at the first step its largest move fell below the
    // settling step, which came at another step in each tile, gave 1.
    EXPECT_EQ(differ, 0u) << "points classified otherwise in the tiles; ground " << ground_a << " whole, "
                          << ground_b << " tiles";
}

// The terrain and canopy products of the same four tiles: (a) the whole cloud
// through the console tools (ground, dtm, normalize, chm), (b) catalog-pipeline
// and (c) the Catalog engine with its CHM step, as the desktop Catalog runs
// it. The DTM mosaic and the tile CHMs keep exactly the whole cloud's
// no-data cells; the values of the cells both hold agree.
TEST_F(CatalogWholeCloudParity, TilesOfTopographyGiveTheWholeCloudsTerrainAndCanopy)
{
    const fs::path tiles = path("tiles");
    const fs::path ground = path("ground.laz"), dtm = path("dtm.tif");
    ASSERT_TRUE(run({"--tool", "dtm", "--input", ground.string(), "--output", dtm.string(), "--method", "tin",
                     "--resolution", "1", "--tin-extrapolate", "1", "--use-class", "2"}));

    // (b) the console Catalog run, with its default buffer.
    const fs::path catalog = path("catalog_terrain");
    ASSERT_TRUE(run({"--tool", "catalog-pipeline", "--input-dir", tiles.string(), "--output-dir", catalog.string(),
                     "--products", "terrain", "--ground-method", "csf", "--resolution", "1", "--terrain-cache", "0",
                     "--build-index", "0", "--workers", "2"}));
    const Raster whole_dtm = read_raster(dtm);
    const Cells dtm_cells = compare_cells(whole_dtm, read_raster(catalog / "Tarvik_FINAL_MERGED_DTM.tif"));
    EXPECT_GT(dtm_cells.compared, 80000u);
    EXPECT_EQ(dtm_cells.no_data_one_side(), 0u);

    // (c) the Catalog engine with its CHM step.
    const Cells chm_cells = engine_chm_against_whole(tiles, path("engine"), 4);
    // Its final DTM: where a tile's buffer holds no more than the cloth and
    // the terrain's edge need, only the core is the whole cloud's terrain,
    // and the blend takes no more of it (blending in the inner half of the
    // buffer put 64 cells more than 1 cm apart, up to 8.7 cm, on the four
    // tiles of 145 m the parity bench cuts; on bcts three cells more than
    // 0.10 m).
    const Cells blended = compare_cells(whole_dtm, read_raster(path("engine") / "final_DTM.tif"));
    EXPECT_GT(blended.compared, 80000u);
    EXPECT_EQ(blended.no_data_one_side(), 0u);
    EXPECT_EQ(blended.within_cm, blended.both());
    std::printf("Topography, CSF: DTM %zu cells, %zu within 1 cm; CHM %zu cells both hold, %zu within 1 cm, "
                "%zu the whole cloud's only, %zu the tiles' only\n",
                dtm_cells.both(), dtm_cells.within_cm, chm_cells.both(), chm_cells.within_cm, chm_cells.only_a,
                chm_cells.only_b);
    EXPECT_GT(chm_cells.both(), 300000u);
    // The tiles keep the cells their surfaces span, which within their cores
    // are the whole cloud's: no cell holds data on one side only (107,238
    // cells were the whole cloud's only while the tiles cut their surfaces
    // to the cells whose returns surround them).
    EXPECT_EQ(chm_cells.no_data_one_side(), 0u);
    // The values: every DTM and CHM cell within 1 cm. The tiles classify
    // every point as the whole cloud does, and the default buffer holds the
    // ground the core's edge cells stand on; with 50 m of buffer (just the
    // cloth's reach) the ground points near the buffer's outer edge kept
    // 68 DTM cells apart. While the cloths of the tiles stopped at other
    // steps than the whole cloud's, 20 DTM cells were up to 0.35 m apart.
    EXPECT_EQ(dtm_cells.within_cm, dtm_cells.both());
    EXPECT_EQ(chm_cells.within_cm, chm_cells.both());
}

// The whole cloud as the Catalog's one tile: its ground and terrain are the
// whole cloud's, so its CHM is that of the normalised file by the workflow
// CHM node's rule in every cell. The engine's canopy once snapped the
// subcircle samples to a millimetre grid instead of the file's steps; and it
// left the points below the terrain out, as the console chm tool does by
// its own rule, where the node counts them as standing on the terrain. The
// chm tool's CHM of the same file therefore differs.
TEST_F(CatalogWholeCloudParity, OneTileGivesTheWorkflowNodesCanopyInEveryCell)
{
    const fs::path one = path("one");
    fs::create_directories(one);
    fs::copy_file(path("Topography.laz"), one / "Topography.laz");
    const Cells cells = engine_chm_against_whole(one, path("engine_one"), 1);
    EXPECT_GT(cells.both(), 300000u);
    EXPECT_EQ(cells.no_data_one_side(), 0u);
    EXPECT_EQ(cells.within_mm, cells.both());
    // The chm tool leaves the returns below the terrain out: some cells differ.
    const Raster tool = read_raster(path("chm.tif"));
    std::size_t tool_within = 0, tool_both = 0;
    for (const fs::path& tile : files_ending(path("engine_one") / "chm_tiles", "_CHM.tif")) {
        const Cells c = compare_cells(tool, read_raster(tile));
        tool_within += c.within_mm;
        tool_both += c.both();
    }
    std::printf("Topography, one tile: %zu of %zu cells within 1 mm of the chm tool's CHM\n", tool_within,
                tool_both);
    EXPECT_LT(tool_within, tool_both);
}

// The progressive TIN, the default ground method, with the buffer the
// command line takes when none is given: (a) the whole cloud's ground and
// its TIN of class 2 against (b) catalog-pipeline. Each tile's terrain is the
// TIN of its buffered ground, as the whole cloud's is of its own, not the
// filter's mesh (whose holes at dropped low outliers and open bays along its
// edge the whole cloud's TIN spans).
TEST_F(CatalogWholeCloudParity, TilesOfTopographyGiveTheWholeCloudsProgressiveTinTerrain)
{
    const fs::path whole = path("Topography.laz"), ground = path("ground_ptd.laz"), dtm = path("dtm_ptd.tif");
    ASSERT_TRUE(run({"--tool", "ground", "--input", whole.string(), "--output", ground.string(), "--method", "ptd"}));
    ASSERT_TRUE(run({"--tool", "dtm", "--input", ground.string(), "--output", dtm.string(), "--method", "tin",
                     "--resolution", "1", "--tin-extrapolate", "1", "--use-class", "2"}));
    const fs::path catalog = path("catalog_ptd");
    const test::ProgramRun tiled = test::run_program(
        {"--tool", "catalog-pipeline", "--input-dir", path("tiles").string(), "--output-dir", catalog.string(),
         "--products", "dtm", "--resolution", "1", "--terrain-cache", "0", "--build-index", "0", "--workers", "2"},
        path(""), 900);
    ASSERT_EQ(tiled.code, 0) << tiled.err;
    // Without a buffer given the run reads the filter's reach and the terrain's outline
    // edge beyond it (60 + 20 m), and has nothing to warn of.
    EXPECT_NE(tiled.err.find("| ground=ptd |"), std::string::npos) << tiled.err;
    EXPECT_NE(tiled.err.find("| buffer=80 m |"), std::string::npos) << tiled.err;
    EXPECT_EQ(tiled.err.find("WARNING: the buffer"), std::string::npos) << tiled.err;
    const Cells cells = compare_cells(read_raster(dtm), read_raster(catalog / "Tarvik_FINAL_MERGED_DTM.tif"));
    std::printf("Topography, PTD: DTM %zu cells, %zu within 1 cm\n", cells.both(), cells.within_cm);
    EXPECT_GT(cells.compared, 80000u);
    EXPECT_EQ(cells.no_data_one_side(), 0u);
    // Every cell within 1 cm (84.5 % while the tiles rasterised the filter's
    // mesh, 99.0 % while the filter laid its ring of virtual points around
    // each tile's own box and a tile's terrain was peeled back from gaps its
    // window cut open).
    EXPECT_EQ(cells.within_cm, cells.both());
}


// The bcts files as tiles, cut to a strip along the collection's west edge,
// where each file's extent ends at its own x: the whole cloud's canopy
// bridges the steps of that outline with cells that lie in no tile's core.
// The final CHM the desktop blends from the tiles' buffered CHMs keeps them:
// it holds a value wherever the whole cloud's CHM of the same heights does,
// and nowhere else.
TEST(CatalogWholeCloudParityOutline, FinalCanopyHoldsTheWholeCloudsCellsAtTheStepsOfTheOutline)
{
    test::TempDir dir;
    const std::vector<fs::path> files = test::write_bcts_strip(dir / "tiles", 885020.0, 885045.0);
    if (files.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_EQ(files.size(), 4u);
    const auto run = [&dir](const std::vector<std::string>& args) {
        const test::ProgramRun r = test::run_program(args, dir.path(), 900);
        EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
        return r.code == 0;
    };
    // The whole strip: merged, its heights over the TIN of the files' own
    // ground.
    const fs::path merged = dir / "merged.laz", heights = dir / "heights.laz";
    ASSERT_TRUE(run({"--tool", "merge", "--input-dir", (dir / "tiles").string(), "--output", merged.string()}));
    ASSERT_TRUE(run({"--tool", "normalize", "--input", merged.string(), "--output", heights.string(), "--method",
                     "tin", "--edge-fallback", "idw", "--fallback-radius", "50", "--use-class", "2"}));

    CatalogPipelineRun engine;
    CatalogTerrainPipelineOptions& o = engine.options;
    set_desktop_chm_run(o, dir / "tiles", dir / "out");
    o.use_existing_ground = true;
    o.buffer = catalog_ground_buffer(o);
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(engine, error)) << error;
    run_catalog_pipeline_tiles(engine);
    std::vector<MosaicGrid> cores, buffered;
    for (const CatalogPipelineTileResult& r : engine.results) {
        ASSERT_TRUE(r.ok) << r.error;
        cores.push_back(r.chm_tile);
        buffered.push_back(r.chm_buffered);
    }
    const CatalogFinalGrids final_chm = catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, buffered, cores);
    ASSERT_TRUE(final_chm.blended) << final_chm.log_line;
    PointCloudLoadTransform frame = engine.transform;
    frame.shift_z = 0.0;
    ASSERT_TRUE(write_catalog_final_mosaic("CHM", dir / "final_CHM.tif", final_chm.grids, frame, "", error)) << error;

    const Raster whole = whole_node_chm(engine, heights, o.chm_params);
    const Cells cells = compare_cells(whole, read_raster(dir / "final_CHM.tif"));
    std::printf("bcts west strip, final CHM against the whole cloud's: %zu cells, %zu within 1 cm, only the whole "
                "cloud's %zu, only the final CHM's %zu\n",
                cells.compared, cells.within_cm, cells.only_a, cells.only_b);
    EXPECT_GT(cells.both(), 80000u);
    EXPECT_EQ(cells.only_a, 0u) << "cells of the whole cloud's canopy left empty";
    EXPECT_EQ(cells.only_b, 0u);
    EXPECT_GE(cells.within_cm, cells.both() - cells.both() / 1000);
}

} // namespace
} // namespace tarvik
