// The catalog terrain pipeline on the four real bcts tiles, one run per ground
// mode shared by every check, against what the whole-cloud tools make of the
// same points: the DTM of ground → dtm (no seam at the tile borders, no
// no-data cell of its own), and the normalize tool's heights over the stored
// ground. A Catalog run may
// differ from them in PTD's ground (the filter sees other clouds), never in
// where the DTM has no value or, with the files' own ground, in a normalised
// height.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "catalog/bcts_own_ground_run.h"
#include "canopy/chm_engine.h"
#include "canopy/chm_kept_cells.h"
#include "catalog/catalog_density_mosaics.h"
#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_grid_tiles.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/stage_files.h"
#include "catalog/tile_point_steps.h"
#include "catalog/tile_kernels.h"
#include "catalog/tile_trees.h"
#include "canopy/tree_analysis.h"
#include "cli/normalize_tool.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "terrain/geotiff_test_util.h"
#include "terrain/dtm_analysis.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/height_normalization.h"
#include "terrain/ground_processor.h"
#include "terrain/terrain_derivatives.h"
#include "terrain/mosaic_grid.h"
#include "terrain/terrain_interpolator.h"
#include "terrain/terrain_session.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::test::every_record;
using tarvik::test::whole_cloud_chm;

namespace {

std::uint64_t header_count(const fs::path& path)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    return reader.point_count();
}


// The whole cloud's normalised points of `folder` (one file per source) in
// the run's frame, z the height, with their classes and intensities.
void read_whole_heights(const CatalogPipelineRun& run, const fs::path& folder, std::vector<Point>& points)
{
    std::string error;
    PointCloudLoadTransform heights = run.transform;
    heights.shift_z = 0.0; // z stays the height
    LaxRectangleReadOptions all = every_record(heights);
    all.attribute_bits |= kRectReadIntensity | kRectReadClassification;
    for (const fs::path& source : run.inputs) {
        SpatialLasReader reader;
        ASSERT_TRUE(reader.open(folder / source.filename(), nullptr, error)) << error;
        ASSERT_TRUE(reader.read_rect(all, points, false, error)) << error;
    }
}

// The pipeline over the sources of `input` with one ground mode; a failed
// preparation or tile fails the test.
void run_terrain(const fs::path& input, const fs::path& output, bool existing_ground, CatalogPipelineRun& run)
{
    run.options.apply_command_line_defaults();
    run.options.input_dir = input;
    run.options.output_dir = output;
    run.options.products = "terrain";
    run.options.use_existing_ground = existing_ground;
    // With the files' own ground the run's CHM is compared with the whole cloud's.
    run.options.chm = existing_ground;
    run.options.grid_metrics = existing_ground;
    run.options.trees = existing_ground;
    run.options.tree_metrics = existing_ground;
    // Density rasters (no step takes the thinned points), a Slope and a TRI raster per tile.
    run.options.steps.homogenize = existing_ground;
    if (existing_ground) {
        CatalogDtmAnalysisStep slope;
        slope.product = "Slope";
        run.options.steps.analysis.push_back(slope);
        CatalogDtmAnalysisStep ruggedness;
        ruggedness.product = "Terrain Ruggedness Index (TRI)";
        run.options.steps.analysis.push_back(ruggedness);
    }
    run.options.terrain_cache = false;
    run.options.build_index = false; // the shared data folder is read-only: its .lax files serve
    run.options.keep_buffered_grids = true; // the desktop run's blend across the buffers
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
}

// One ground mode: the Catalog run over the four tiles and the whole-cloud
// products of the same points in the run's frame.
struct ModeRun {
    std::unique_ptr<CatalogPipelineRun> run;
    MosaicGrid mosaic;         // the Catalog's merged DTM
    MosaicGrid blended;        // the desktop run's DTM, feather-blended across the buffers
    MosaicGrid whole_dtm;      // ground → dtm over the merged cloud, on the same lattice (grid
                               // tiles: the Catalog's terrain over the merged cloud)
    fs::path whole_normalized; // the normalize tool's output per source (stored ground only)
};

class BctsCatalog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const fs::path first = test::shared_data_file("bcts/bcts_1.laz");
        if (first.empty())
            return;
        dir_ = new test::TempDir;
        run_mode(first.parent_path(), dir_->path(), true, stored_);
        run_grid(first.parent_path(), grid_);
    }
    static void TearDownTestSuite()
    {
        stored_ = ModeRun{};
        grid_ = ModeRun{};
        grid_plan_ = CatalogPlan{};
        grid_tiles_.clear();
        delete dir_;
        dir_ = nullptr;
    }

    static void run_mode(const fs::path& tiles, const fs::path& root, bool existing_ground, ModeRun& m)
    {
        const fs::path out = root / (existing_ground ? "stored" : "ptd");
        m.run = std::make_unique<CatalogPipelineRun>();
        CatalogPipelineRun& run = *m.run;
        run_terrain(tiles, out / "tiled", existing_ground, run);
        if (::testing::Test::HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(merge_catalog_pipeline_dtm(run, m.mosaic, error)) << error;
        std::vector<MosaicGrid> cores, buffers;
        for (const CatalogPipelineTileResult& r : run.results) {
            cores.push_back(r.dtm_tile);
            buffers.push_back(r.dtm_buffered);
        }
        CatalogFinalGrids blended = catalog_final_grids("DTM", CatalogOverlapBlend::Feather, buffers, cores);
        ASSERT_TRUE(blended.blended) << blended.log_line;
        m.blended = std::move(blended.grids.front());

        // The merged cloud: every record of every source in the run's frame,
        // with the files' own ground (class 2 or 9) as the mask.
        std::vector<TerrainWorkPoint> xyz;
        std::vector<std::uint8_t> stored_ground;
        for (const std::unique_ptr<SpatialLasReader>& reader : run.readers)
            ASSERT_TRUE(reader->read_rect_xyz_class(every_record(run.transform), xyz, stored_ground, error)) << error;
        ASSERT_EQ(xyz.size(), 2834350u);

        // ground → dtm: the ground tool's filter and the dtm tool's surface,
        // with the Catalog's parameters on the Catalog's lattice.
        std::vector<std::uint8_t> mask = stored_ground;
        if (!existing_ground) {
            GroundResult ground = GroundProcessor().classify_xyz(xyz, run.options.ground, nullptr);
            ASSERT_EQ(ground.mask.size(), xyz.size());
            mask = std::move(ground.mask);
        }
        DTMParams dtm = run.options.dtm;
        dtm.align_grid = true;
        dtm.align_origin_x = run.transform.shift_x;
        dtm.align_origin_y = run.transform.shift_y;
        m.whole_dtm = mosaic_grid_from_dtm(TerrainSurfaceBuilder().build(xyz, mask, dtm, nullptr));
        if (!existing_ground)
            return;

        // normalize: the tool's terrain over the merged cloud's stored ground
        // and its rewrite of each source, with the Catalog's settings.
        const HeightNormalizationParams& params = run.options.normalization;
        TerrainSession session;
        ASSERT_TRUE(build_terrain_interpolator_masked_xyz(session.interpolator, xyz, stored_ground,
                                                          normalize_interpolator_settings(params)));
        m.whole_normalized = out / "whole_normalized";
        for (const fs::path& source : run.inputs) {
            std::uint64_t written = 0, skipped = 0;
            ASSERT_TRUE(normalize_las_streaming(source, m.whole_normalized / source.filename(), session,
                                                run.transform, params, written, skipped, error))
                << error;
            ASSERT_EQ(skipped, 0u);
        }
    }

    // The files' own ground over the regular tile grid a Catalog plan lays
    // over the four files (250 m tiles, so the grid cuts across them): the
    // sources are cut into one file per tile core and the pipeline runs over
    // those, as the desktop run does.
    static void run_grid(const fs::path& tiles, ModeRun& m)
    {
        std::vector<fs::path> sources;
        for (const char* name : {"bcts_1.laz", "bcts_2.laz", "bcts_3.laz", "bcts_4.laz"})
            sources.push_back(tiles / name);
        StreamingProjectCatalog catalog;
        std::string error;
        ASSERT_TRUE(catalog.open(sources, PointCloudLoadTransform{}, error)) << error;
        CatalogPlanOptions options;
        options.tile_size = 250.0;
        options.buffer = 25.0;
        options.auto_tile_size = false;
        ASSERT_TRUE(grid_plan_.build(catalog, options, error)) << error;
        const fs::path out = dir_->path() / "grid";
        ASSERT_TRUE(write_catalog_grid_tiles(sources, grid_plan_, PointCloudLoadTransform{}, out / "tiles",
                                             grid_tiles_, error))
            << error;
        m.run = std::make_unique<CatalogPipelineRun>();
        CatalogPipelineRun& run = *m.run;
        run.options.apply_command_line_defaults();
        run.options.input_dir = out / "tiles";
        run.options.output_dir = out / "tiled";
        run.options.products = "terrain";
        run.options.use_existing_ground = true;
        run.options.chm = true;
        run.options.terrain_cache = false;
        run.options.build_index = false;
        run.options.keep_buffered_grids = true;
        for (const CatalogGridTileFile& tile : grid_tiles_) {
            run.inputs.push_back(tile.path);
            run.cores.push_back(tile.core);
        }
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run_catalog_pipeline_tiles(run);
        const std::size_t failed = first_failed_catalog_tile(run);
        ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
        ASSERT_TRUE(merge_catalog_pipeline_dtm(run, m.mosaic, error)) << error;
        std::vector<MosaicGrid> cores, buffers;
        for (const CatalogPipelineTileResult& r : run.results) {
            cores.push_back(r.dtm_tile);
            buffers.push_back(r.dtm_buffered);
        }
        CatalogFinalGrids blended = catalog_final_grids("DTM", CatalogOverlapBlend::Feather, buffers, cores);
        ASSERT_TRUE(blended.blended) << blended.log_line;
        m.blended = std::move(blended.grids.front());
        std::vector<TerrainWorkPoint> xyz;
        std::vector<std::uint8_t> ground;
        for (const std::unique_ptr<SpatialLasReader>& reader : run.readers)
            ASSERT_TRUE(reader->read_rect_xyz_class(every_record(run.transform), xyz, ground, error)) << error;
        ASSERT_EQ(xyz.size(), 2834350u);
        // The whole cloud as one tile of the Catalog's terrain: one session
        // over every record with the files' ground, its outline peeled as
        // the height normalisation's is, every side of it open.
        TerrainInterpolatorSettings settings;
        settings.tin_max_edge = run.options.dtm.tin_max_edge;
        settings.idw_k = run.options.dtm.idw_k;
        settings.idw_power = run.options.dtm.idw_power;
        settings.idw_rmax = run.options.dtm.idw_rmax;
        settings.minimum_neighbors = run.options.dtm.minimum_neighbors;
        settings.outer_edge_limit = kNormalizationOuterEdge;
        TerrainSession session;
        session.anchor = world_grid_anchor(run.transform);
        ASSERT_TRUE(session.build_from_xyz(xyz, ground, settings));
        DTMParams dtm = run.options.dtm;
        dtm.align_grid = true;
        dtm.align_origin_x = run.transform.shift_x;
        dtm.align_origin_y = run.transform.shift_y;
        m.whole_dtm = mosaic_grid_from_dtm(session.rasterize(dtm, nullptr));
    }

    static test::TempDir* dir_;
    static ModeRun ptd_;
    static ModeRun stored_;
    static ModeRun grid_;
    static CatalogPlan grid_plan_;
    static std::vector<CatalogGridTileFile> grid_tiles_;
};

test::TempDir* BctsCatalog::dir_ = nullptr;
ModeRun BctsCatalog::ptd_;
ModeRun BctsCatalog::stored_;
ModeRun BctsCatalog::grid_;
CatalogPlan BctsCatalog::grid_plan_;
std::vector<CatalogGridTileFile> BctsCatalog::grid_tiles_;

// The run with PTD's ground and its whole-cloud DTM, in a suite of its own:
// a program sharded by suites builds it beside the runs of the files' own
// ground instead of after them.
class BctsCatalogPtd : public BctsCatalog {
protected:
    static void SetUpTestSuite()
    {
        const fs::path first = test::shared_data_file("bcts/bcts_1.laz");
        if (first.empty())
            return;
        ptd_dir_ = new test::TempDir;
        run_mode(first.parent_path(), ptd_dir_->path(), false, ptd_);
    }
    static void TearDownTestSuite()
    {
        ptd_ = ModeRun{};
        delete ptd_dir_;
        ptd_dir_ = nullptr;
    }

    static test::TempDir* ptd_dir_;
};

test::TempDir* BctsCatalogPtd::ptd_dir_ = nullptr;

// The whole cloud's DTM and the Catalog's mosaic lie on one lattice, offset
// by whole cells.
struct LatticeOffset {
    std::int64_t columns = 0, rows = 0;
};

void lattice_offset(const ModeRun& m, LatticeOffset& offset, const MosaicGrid* grid = nullptr)
{
    const MosaicGrid& a = grid ? *grid : m.mosaic;
    const MosaicGrid& b = m.whole_dtm;
    ASSERT_DOUBLE_EQ(a.cell_size, b.cell_size);
    const double c = a.cell_size;
    offset.columns = std::llround((a.origin_x - b.origin_x) / c);
    offset.rows = std::llround((a.origin_y - b.origin_y) / c);
    ASSERT_NEAR(a.origin_x - b.origin_x, static_cast<double>(offset.columns) * c, 1e-3);
    ASSERT_NEAR(a.origin_y - b.origin_y, static_cast<double>(offset.rows) * c, 1e-3);
}

// The whole cloud's value under mosaic cell (row, column); null outside its grid.
const float* whole_value(const ModeRun& m, const LatticeOffset& offset, std::uint64_t row, std::uint64_t column)
{
    const MosaicGrid& b = m.whole_dtm;
    const std::int64_t r = static_cast<std::int64_t>(row) + offset.rows;
    const std::int64_t q = static_cast<std::int64_t>(column) + offset.columns;
    if (r < 0 || q < 0 || r >= static_cast<std::int64_t>(b.rows) || q >= static_cast<std::int64_t>(b.columns))
        return nullptr;
    return &b.values[static_cast<std::size_t>(r) * b.columns + static_cast<std::size_t>(q)];
}

// The four bcts tiles form one column in y. Their merged DTM is compared with
// the whole cloud's (same frame and lattice), away from the catalog's outer
// edge, over all cells and over the cells within 5 m of the three tile
// borders.
struct SeamFigures {
    std::size_t cells = 0, seam_cells = 0;
    double p95 = 0, p95_seams = 0, max = 0, max_seams = 0;
};

void bcts_seam_figures(const ModeRun& m, SeamFigures& f)
{
    ASSERT_TRUE(m.run) << "the shared Catalog run did not finish";
    const CatalogPipelineRun& tiled = *m.run;
    const bool existing_ground = tiled.options.use_existing_ground;

    // Every source point is normalised exactly once.
    std::uint64_t written = 0, total = 0;
    for (const fs::path& s : tiled.inputs) {
        total += header_count(s);
        written += header_count(catalog_normalized_output_path(tiled.options, s));
    }
    EXPECT_EQ(total, 2834350u);
    EXPECT_EQ(written, total);

    const MosaicGrid& mosaic = m.mosaic;
    const MosaicGrid& reference = m.whole_dtm;
    LatticeOffset offset;
    lattice_offset(m, offset);
    if (::testing::Test::HasFatalFailure())
        return;
    const double c = mosaic.cell_size;
    const double edge = 25.0;
    CatalogBounds b = tiled.catalog.source_bounds; // world; moved into the run's frame
    b.min_x += tiled.transform.shift_x;
    b.max_x += tiled.transform.shift_x;
    b.min_y += tiled.transform.shift_y;
    b.max_y += tiled.transform.shift_y;
    const double seams[] = {629400.0, 629700.0, 630000.0};
    std::vector<double> all, near_seams;
    for (std::uint64_t r = 0; r < mosaic.rows; ++r)
        for (std::uint64_t q = 0; q < mosaic.columns; ++q) {
            const float v = mosaic.values[r * mosaic.columns + q];
            const float* w = whole_value(m, offset, r, q);
            if (!mosaic.is_valid(v) || w == nullptr || !reference.is_valid(*w))
                continue;
            const double x = mosaic.origin_x + (q + 0.5) * c, y = mosaic.origin_y + (r + 0.5) * c;
            if (x < b.min_x + edge || x > b.max_x - edge || y < b.min_y + edge || y > b.max_y - edge)
                continue;
            const double d = std::fabs(static_cast<double>(v) - *w);
            all.push_back(d);
            const double y_world = y - tiled.transform.shift_y;
            for (const double s : seams)
                if (std::fabs(y_world - s) < 5.0)
                    near_seams.push_back(d);
        }
    ASSERT_GT(all.size(), 100000u);
    ASSERT_GT(near_seams.size(), 1000u);
    std::sort(all.begin(), all.end());
    std::sort(near_seams.begin(), near_seams.end());
    f.cells = all.size();
    f.seam_cells = near_seams.size();
    f.p95 = all[all.size() * 95 / 100];
    f.p95_seams = near_seams[near_seams.size() * 95 / 100];
    f.max = all.back();
    f.max_seams = near_seams.back();
    std::printf("bcts mosaic vs whole-cloud DTM (%s ground): %zu cells, p95 %.4f m, max %.4f m; within 5 m of the "
                "tile borders: %zu cells, p95 %.4f m, max %.4f m\n",
                existing_ground ? "stored" : "PTD", f.cells, f.p95, f.max, f.seam_cells, f.p95_seams, f.max_seams);
}

// Cells of the data area (the sources' own extents) whose no-data state in
// the Catalog's merged DTM differs from the whole cloud's DTM.
void compare_no_data(const ModeRun& m, std::size_t& catalog_only, std::size_t& whole_only, std::size_t& no_data,
                     const MosaicGrid* grid = nullptr)
{
    const MosaicGrid& a = grid ? *grid : m.mosaic;
    const MosaicGrid& b = m.whole_dtm;
    LatticeOffset offset;
    lattice_offset(m, offset, grid);
    if (::testing::Test::HasFatalFailure())
        return;
    const double c = a.cell_size;
    const CatalogPipelineRun& run = *m.run;
    auto in_data_area = [&](double x, double y) {
        for (const CatalogRect& e : run.extents)
            if (x >= e.min_x + run.transform.shift_x && x <= e.max_x + run.transform.shift_x &&
                y >= e.min_y + run.transform.shift_y && y <= e.max_y + run.transform.shift_y)
                return true;
        return false;
    };
    catalog_only = whole_only = no_data = 0;
    for (std::uint64_t r = 0; r < a.rows; ++r)
        for (std::uint64_t q = 0; q < a.columns; ++q) {
            const double x = a.origin_x + (static_cast<double>(q) + 0.5) * c;
            const double y = a.origin_y + (static_cast<double>(r) + 0.5) * c;
            if (!in_data_area(x, y))
                continue;
            const bool in_a = a.is_valid(a.values[r * a.columns + q]);
            const float* w = whole_value(m, offset, r, q);
            const bool in_b = w != nullptr && b.is_valid(*w);
            no_data += !in_a;
            catalog_only += !in_a && in_b;
            whole_only += in_a && !in_b;
        }
}

// Two grids on one lattice compared over every cell of either (or those
// whose centre `counted` accepts): cells outside a grid are no-data in it.
struct CellComparison {
    std::size_t either = 0, both = 0, first_only = 0, second_only = 0, unequal = 0;
    double worst = 0.0;
};

void compare_every_cell(const MosaicGrid& a, const MosaicGrid& b, double tolerance, CellComparison& out,
                        const std::function<bool(double, double)>& counted = {})
{
    ASSERT_DOUBLE_EQ(a.cell_size, b.cell_size);
    const double c = a.cell_size;
    // Cell (row, column) of `a` is cell (row + dr, column + dq) of `b`.
    const std::int64_t dq = std::llround((a.origin_x - b.origin_x) / c);
    const std::int64_t dr = std::llround((a.origin_y - b.origin_y) / c);
    ASSERT_NEAR(a.origin_x - b.origin_x, static_cast<double>(dq) * c, 1e-3);
    ASSERT_NEAR(a.origin_y - b.origin_y, static_cast<double>(dr) * c, 1e-3);
    const auto value = [](const MosaicGrid& g, std::int64_t row, std::int64_t q) -> const float* {
        if (row < 0 || q < 0 || row >= static_cast<std::int64_t>(g.rows) ||
            q >= static_cast<std::int64_t>(g.columns))
            return nullptr;
        const float& v = g.values[static_cast<std::size_t>(row) * g.columns + static_cast<std::size_t>(q)];
        return g.is_valid(v) ? &v : nullptr;
    };
    out = CellComparison{};
    const std::int64_t row0 = std::min<std::int64_t>(0, -dr), q0 = std::min<std::int64_t>(0, -dq);
    const std::int64_t row1 = std::max<std::int64_t>(static_cast<std::int64_t>(a.rows),
                                                     static_cast<std::int64_t>(b.rows) - dr);
    const std::int64_t q1 = std::max<std::int64_t>(static_cast<std::int64_t>(a.columns),
                                                   static_cast<std::int64_t>(b.columns) - dq);
    for (std::int64_t row = row0; row < row1; ++row)
        for (std::int64_t q = q0; q < q1; ++q) {
            const float* va = value(a, row, q);
            const float* vb = value(b, row + dr, q + dq);
            if (!va && !vb)
                continue;
            if (counted && !counted(a.origin_x + (static_cast<double>(q) + 0.5) * c,
                                    a.origin_y + (static_cast<double>(row) + 0.5) * c))
                continue;
            ++out.either;
            out.first_only += va && !vb;
            out.second_only += vb && !va;
            if (!va || !vb)
                continue;
            ++out.both;
            const double d = std::fabs(static_cast<double>(*va) - static_cast<double>(*vb));
            out.unequal += d > tolerance;
            out.worst = std::max(out.worst, d);
        }
}

// With the files' own ground classes the DTM stage alone is compared: the
// buffered tiles must give the whole cloud's surface.
TEST_F(BctsCatalog, MosaicMatchesTheWholeCloudAcrossTheSeams)
{
    TARVIK_REQUIRE_SHARED_FILE(first_tile, "bcts/bcts_1.laz");
    SeamFigures f;
    bcts_seam_figures(stored_, f);
    EXPECT_LT(f.p95, 0.05);
    EXPECT_LT(f.p95_seams, 0.05);
}

// Ground filtered per buffered tile. PTD's ground depends on where each cloud
// starts and on the order of its records (two whole-cloud runs of the same
// points merged in another file order differ by a p95 of about 10 cm), so
// tiles and the whole cloud differ that much everywhere; the tile borders
// must not add to it.
TEST_F(BctsCatalogPtd, PtdMosaicShowsNoSeamAtTheTileBorders)
{
    TARVIK_REQUIRE_SHARED_FILE(first_tile, "bcts/bcts_1.laz");
    SeamFigures f;
    bcts_seam_figures(ptd_, f);
    EXPECT_LT(f.p95_seams, f.p95 * 1.25 + 0.01);
    EXPECT_LT(f.p95, 0.25);
}

// Under dense canopy the ground lies metres apart: the DTM keeps every cell
// where the tile's points are, as the whole cloud's does, whatever the ground
// filter hands over.
void expect_no_data_only_where_the_whole_cloud_has(const ModeRun& m, const char* mode)
{
    ASSERT_TRUE(m.run) << "the shared Catalog run did not finish";
    std::size_t catalog_only = 0, whole_only = 0, no_data = 0;
    compare_no_data(m, catalog_only, whole_only, no_data);
    std::printf("bcts %s: %zu no-data cells in the data area; no data only in the Catalog's DTM %zu, only in "
                "the whole cloud's %zu\n",
                mode, no_data, catalog_only, whole_only);
    EXPECT_EQ(catalog_only, 0u) << mode;
    EXPECT_EQ(whole_only, 0u) << mode;
    // The desktop run's blend keeps the cores' footprint and fills it.
    compare_no_data(m, catalog_only, whole_only, no_data, &m.blended);
    EXPECT_EQ(catalog_only, 0u) << mode << ", blended";
    EXPECT_EQ(whole_only, 0u) << mode << ", blended";
}

TEST_F(BctsCatalogPtd, DtmHasNoDataCellsOnlyWhereTheWholeCloudDtmHas)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    expect_no_data_only_where_the_whole_cloud_has(ptd_, "PTD");
}

TEST_F(BctsCatalog, DtmHasNoDataCellsOnlyWhereTheWholeCloudDtmHas)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    expect_no_data_only_where_the_whole_cloud_has(stored_, "stored ground");
}

// Points near the catalog's outer edge lie outside the ground hull of their
// tile and of the whole cloud alike; the heights agree to the last digit the
// file stores, which one rounding of the two single-precision terrains may
// move by one step.
TEST_F(BctsCatalog, EveryNormalisedHeightEqualsTheWholeCloudNormalisation)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    ASSERT_TRUE(stored_.run) << "the shared Catalog run did not finish";
    const CatalogPipelineRun& run = *stored_.run;
    std::uint64_t points = 0, last_digit = 0, worst_steps = 0;
    for (const fs::path& source : run.inputs) {
        las::LasReader tiled, whole;
        ASSERT_TRUE(tiled.open_reader(catalog_normalized_output_path(run.options, source))) << tiled.get_error();
        ASSERT_TRUE(whole.open_reader(stored_.whole_normalized / source.filename())) << whole.get_error();
        ASSERT_EQ(tiled.point_count(), whole.point_count());
        ASSERT_EQ(tiled.header().scale_z, whole.header().scale_z);
        ASSERT_EQ(tiled.header().offset_z, whole.header().offset_z);
        for (std::uint64_t i = 0; i < tiled.point_count(); ++i) {
            ASSERT_TRUE(tiled.read_point()) << tiled.get_error();
            ASSERT_TRUE(whole.read_point()) << whole.get_error();
            ASSERT_EQ(tiled.point().x, whole.point().x);
            ASSERT_EQ(tiled.point().y, whole.point().y);
            const std::uint64_t steps = static_cast<std::uint64_t>(
                std::llabs(static_cast<std::int64_t>(tiled.point().z) - whole.point().z));
            last_digit += steps != 0;
            worst_steps = std::max(worst_steps, steps);
            ++points;
        }
    }
    std::printf("bcts stored ground: %llu normalised heights, %llu differ from the whole cloud's in the last "
                "stored digit, by at most %llu steps\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(last_digit),
                static_cast<unsigned long long>(worst_steps));
    EXPECT_EQ(points, 2834350u);
    EXPECT_LE(worst_steps, 1u);
    EXPECT_LT(last_digit, points / 2000) << "more than 0.05 % of the heights off by a rounding";
}

} // namespace

// The CHM of the Catalog run (each tile over its buffered window, cut to the
// tile) against the CHM of the whole cloud's normalised points on the same
// lattice. With the files' own ground both see the same heights, stored in the
// files' z step. The whole cloud with its points reversed must give its CHM
// cell for cell, and so must the tiles, but for the few cells where a
// normalised height lies one stored step apart (see the normalisation test
// above). Heights the tile kept unrounded made about 2 % of the cells differ
// by more than 5 cm (3,325 of 158,884): equally high points of a pixel came
// apart, and another one stood for it.
TEST_F(BctsCatalog, ChmMosaicEqualsTheWholeCloudChm)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    MosaicGrid cores;
    std::string error;
    ASSERT_TRUE(merge_catalog_pipeline_chm(run, cores, error)) << error;
    // The desktop run's final CHM: the highest of the buffered tile surfaces
    // over the cores.
    std::vector<MosaicGrid> core_tiles, buffered_tiles;
    for (const CatalogPipelineTileResult& r : run.results) {
        core_tiles.push_back(r.chm_tile);
        buffered_tiles.push_back(r.chm_buffered);
    }
    const CatalogFinalGrids blended =
        catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, buffered_tiles, core_tiles);
    ASSERT_TRUE(blended.blended) << blended.log_line;

    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(points.size(), 2834350u);
    // On the lattice of whole cells of the source coordinates, as the run's.
    const auto whole_chm = [&](const std::vector<Point>& cloud) {
        return mosaic_grid_from_dtm(whole_cloud_chm(run, cloud, run.options.chm_params));
    };
    const MosaicGrid whole = whole_chm(points);
    std::reverse(points.begin(), points.end());
    const MosaicGrid reversed = whole_chm(points);
    for (const MosaicGrid* final : std::initializer_list<const MosaicGrid*>{&cores, &blended.grids.front()}) {
        const MosaicGrid& mosaic = *final;
        const char* name = final == &cores ? "core tiles" : "maximum over the buffers";
        ASSERT_DOUBLE_EQ(whole.cell_size, mosaic.cell_size);
        const double c = mosaic.cell_size;
        const std::int64_t dq = std::llround((mosaic.origin_x - whole.origin_x) / c);
        const std::int64_t dr = std::llround((mosaic.origin_y - whole.origin_y) / c);
        ASSERT_NEAR(mosaic.origin_x - whole.origin_x, static_cast<double>(dq) * c, 1e-3);
        ASSERT_NEAR(mosaic.origin_y - whole.origin_y, static_cast<double>(dr) * c, 1e-3);
        ASSERT_EQ(reversed.values.size(), whole.values.size());
        CatalogBounds b = run.catalog.source_bounds;
        b.min_x += run.transform.shift_x;
        b.max_x += run.transform.shift_x;
        b.min_y += run.transform.shift_y;
        b.max_y += run.transform.shift_y;
        const double edge = 25.0;
        std::size_t cells = 0, tiled_off = 0, order_off = 0, seam_cells = 0, seam_off = 0, no_data_differs = 0;
        std::size_t unequal = 0;
        for (std::uint64_t row = 0; row < mosaic.rows; ++row)
            for (std::uint64_t q = 0; q < mosaic.columns; ++q) {
                const double x = mosaic.origin_x + (q + 0.5) * c, y = mosaic.origin_y + (row + 0.5) * c;
                if (x < b.min_x + edge || x > b.max_x - edge || y < b.min_y + edge || y > b.max_y - edge)
                    continue;
                const std::int64_t wr = static_cast<std::int64_t>(row) + dr, wq = static_cast<std::int64_t>(q) + dq;
                if (wr < 0 || wq < 0 || wr >= static_cast<std::int64_t>(whole.rows) ||
                    wq >= static_cast<std::int64_t>(whole.columns))
                    continue;
                const std::size_t k = static_cast<std::size_t>(wr) * whole.columns + static_cast<std::size_t>(wq);
                const float v = mosaic.values[row * mosaic.columns + q];
                const float w = whole.values[k];
                no_data_differs += mosaic.is_valid(v) != whole.is_valid(w);
                if (!mosaic.is_valid(v) || !whole.is_valid(w) || !reversed.is_valid(reversed.values[k]))
                    continue;
                ++cells;
                const bool off = std::fabs(static_cast<double>(v) - w) > 0.05;
                tiled_off += off;
                unequal += v != w;
                order_off += std::fabs(static_cast<double>(reversed.values[k]) - w) > 0.05;
                const double y_world = y - run.transform.shift_y;
                for (const double seam : {629400.0, 629700.0, 630000.0})
                    if (std::fabs(y_world - seam) < 5.0) {
                        ++seam_cells;
                        seam_off += off;
                    }
            }
        std::printf("bcts CHM (%s): %zu cells; more than 5 cm from the whole cloud's CHM: Catalog %zu, the whole cloud "
                    "reversed %zu; within 5 m of the tile borders %zu of %zu; no-data differs in %zu; not equal %zu\n",
                    name, cells, tiled_off, order_off, seam_off, seam_cells, no_data_differs, unequal);
        ASSERT_GT(cells, 100000u);
        ASSERT_GT(seam_cells, 1000u);
        EXPECT_EQ(order_off, 0u);
        EXPECT_LE(tiled_off, cells / 10000) << name;
        EXPECT_LE(unequal, cells / 1000) << name;
        EXPECT_LE(seam_off, seam_cells / 1000) << name;
        EXPECT_EQ(no_data_differs, 0u) << name;

        // Every cell, the collection's outline included.
        CellComparison every;
        compare_every_cell(mosaic, whole, 0.05, every);
        std::printf("bcts CHM (%s), every cell: %zu with a value in either, %zu in both, only in the Catalog's %zu, "
                    "only in the whole cloud's %zu, %zu differ by more than 5 cm (worst %.4f m)\n",
                    name, every.either, every.both, every.first_only, every.second_only, every.unequal, every.worst);
        EXPECT_EQ(every.first_only, 0u) << name;
        // The tiles keep every cell the whole cloud keeps, with its value, but
        // where the whole cloud's hull bridges a bay of the outline from
        // returns beyond the buffer: none 25 m inside the collection's box.
        CellComparison inner;
        compare_every_cell(mosaic, whole, 0.05, inner, [&b, edge](double x, double y) {
            return x > b.min_x + edge && x < b.max_x - edge && y > b.min_y + edge && y < b.max_y - edge;
        });
        std::printf("bcts CHM (%s), %.0f m inside the box: %zu cells in both, only in the whole cloud's %zu, %zu "
                    "differ by more than 5 cm\n",
                    name, edge, inner.both, inner.second_only, inner.unequal);
        EXPECT_EQ(inner.second_only, 0u) << name;
        EXPECT_LE(inner.unequal, inner.both / 10000) << name;
        EXPECT_LE(every.second_only, every.both / 500) << name;
        EXPECT_LE(every.unequal, every.both / 1000) << name;
    }
}

// The Grid Metrics of the Catalog run (each tile's cells over its buffered
// window, merged) against the Grid Metrics of the whole cloud's normalised
// points on the same lattice: the same cells with the same points, each
// metric equal but where a cell holds one of the few heights one stored step
// apart (see the normalisation test above), which moves a metric by no more
// than that step.
TEST_F(BctsCatalog, GridMetricsMosaicEqualsTheWholeCloudGridMetrics)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    GridMetricsResult tiled;
    std::uint64_t duplicates = 0;
    std::string error;
    ASSERT_TRUE(merge_catalog_pipeline_grid_metrics(run, tiled, duplicates, error)) << error;
    for (const fs::path& source : run.inputs)
        EXPECT_TRUE(fs::is_regular_file(catalog_grid_metrics_tile_path(run.options, source))) << source;

    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    GridMetricsParams params = run.options.grid_params;
    params.align_grid = true;
    params.align_origin_x = run.transform.shift_x * run.transform.scale;
    params.align_origin_y = run.transform.shift_y * run.transform.scale;
    std::vector<std::string> messages;
    const GridMetricsResult whole =
        to_world_grid_metrics(compute_grid_metrics(points, params, nullptr, {}, messages, {}, nullptr, nullptr, true,
                                                   &run.transform),
                              -run.transform.shift_x, -run.transform.shift_y, run.transform.scale);
    ASSERT_FALSE(whole.cells.empty());

    std::map<std::pair<long long, long long>, const GridMetricsCell*> by_centre;
    for (const GridMetricsCell& c : whole.cells)
        by_centre[{std::llround(c.center_x * 100.0), std::llround(c.center_y * 100.0)}] = &c;
    std::size_t matched = 0, differing = 0, counts_differ = 0;
    for (const GridMetricsCell& c : tiled.cells) {
        const auto it = by_centre.find({std::llround(c.center_x * 100.0), std::llround(c.center_y * 100.0)});
        ASSERT_NE(it, by_centre.end()) << c.center_x << " " << c.center_y;
        ++matched;
        const GridMetricsCell& w = *it->second;
        counts_differ += c.point_count != w.point_count;
        ASSERT_EQ(c.metrics.size(), w.metrics.size());
        bool same = true;
        for (const auto& [name, value] : c.metrics) {
            const double other = w.metrics.at(name);
            if (std::isnan(value) && std::isnan(other))
                continue;
            same = same && std::fabs(value - other) <= 1e-9;
            EXPECT_LE(std::fabs(value - other), 0.01 * std::max(1.0, std::fabs(other)))
                << name << " at " << c.center_x << " " << c.center_y;
        }
        differing += !same;
    }
    std::printf("bcts grid metrics: %zu cells tiled, %zu whole; %llu overlapping tile cells dropped; %zu cells with "
                "another point count, %zu with a metric not equal\n",
                tiled.cells.size(), whole.cells.size(), static_cast<unsigned long long>(duplicates), counts_differ,
                differing);
    EXPECT_EQ(tiled.cells.size(), whole.cells.size());
    EXPECT_EQ(matched, whole.cells.size());
    EXPECT_EQ(counts_differ, 0u);
}

// Trees of the Catalog run (each tile's trees over its buffered window and
// CHM, registered once) against the trees of the whole cloud's normalised
// points and CHM with the same method: 5,342 and 5,310 measured trees. Before
// unmeasured labels were left out the tiles listed them at the frame's
// origin, which lies in the second tile (1,412 against 1,592 there).
TEST_F(BctsCatalog, TreesOfTheTilesAreThoseOfTheWholeCloud)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    const std::vector<TarvikTreeAttribute> tiled = merge_catalog_pipeline_trees(run);
    std::size_t found = 0;
    for (const CatalogPipelineTileResult& r : run.results)
        found += r.trees.size();
    // Each tile's metrics table lists the trees of its tree table, in order,
    // at the same world positions.
    const auto lines_of = [](const fs::path& path) {
        std::vector<std::string> lines;
        const std::string text = test::read_text_file(path);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    };
    for (const fs::path& source : run.inputs) {
        const std::vector<std::string> table = lines_of(catalog_tree_table_tile_path(run.options, source));
        const std::vector<std::string> metrics = lines_of(catalog_tree_metrics_tile_path(run.options, source));
        ASSERT_GT(table.size(), 1u) << source;
        ASSERT_EQ(metrics.size(), table.size()) << source;
        EXPECT_EQ(metrics[0], tree_metrics_csv_header());
        const auto id_and_position = [](const std::string& row) {
            std::size_t end = 0;
            for (int commas = 0; commas < 3 && end != std::string::npos; ++commas)
                end = row.find(',', end == 0 ? 0 : end + 1);
            return row.substr(0, end);
        };
        for (std::size_t i = 1; i < table.size(); ++i)
            ASSERT_EQ(id_and_position(metrics[i]), id_and_position(table[i])) << source << " row " << i;
    }

    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    std::string error;
    ChmParams chm_params = run.options.chm_params;
    const GridAnchor anchor = world_grid_anchor(run.transform);
    chm_params.anchor_x = anchor.x;
    chm_params.anchor_y = anchor.y;
    const HeightGrid chm = run_chm(points, true, chm_params, nullptr);
    const std::vector<std::uint32_t> labels = detect_tile_tree_labels(
        run.options.tree_method, points, chm, DTMGrid{}, true, run.options.tree_params, {}, error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<TarvikTreeAttribute> whole =
        analyze_segmented_trees(points, labels, DTMGrid{}, true, run.options.tree_analysis);
    std::erase_if(whole, [](const TarvikTreeAttribute& t) { return t.tree_id == 0 || !tree_was_measured(t); });
    std::printf("bcts trees: whole cloud %zu, Catalog %zu (the tiles found %zu)\n", whole.size(), tiled.size(),
                found);
    ASSERT_GT(whole.size(), 100u);
    EXPECT_LT(std::fabs(static_cast<double>(tiled.size()) - static_cast<double>(whole.size())),
              0.02 * static_cast<double>(whole.size()));
    for (const TarvikTreeAttribute& t : tiled)
        EXPECT_TRUE(tree_was_measured(t)) << "tree " << t.tree_id << " at " << t.x << " " << t.y;

    for (std::size_t i = 0; i < tiled.size(); ++i)
        ASSERT_EQ(tiled[i].tree_id, i + 1);
}

// The tree method is local: the trees standing in the second tile's extent are
// the same whether it sees the whole cloud or only the extent with the run's
// buffer around it. A tree too small to measure has no position and must not
// be listed (it would stand at the frame's origin, inside this tile).
TEST_F(BctsCatalog, TreesOfAnExtentDoNotDependOnTheCloudAroundIt)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    ChmParams chm_params = run.options.chm_params;
    const GridAnchor anchor = world_grid_anchor(run.transform);
    chm_params.anchor_x = anchor.x;
    chm_params.anchor_y = anchor.y;
    const double s = run.transform.scale;
    ASSERT_GE(run.extents.size(), 2u);
    const CatalogRect& e = run.extents[1];
    const double min_x = (e.min_x + run.transform.shift_x) * s, max_x = (e.max_x + run.transform.shift_x) * s;
    const double min_y = (e.min_y + run.transform.shift_y) * s, max_y = (e.max_y + run.transform.shift_y) * s;
    // The trees standing in the extent, found on `cloud` and its CHM (on the
    // run's CHM grid).
    const auto trees_in_extent = [&](const std::vector<Point>& cloud) {
        const HeightGrid chm = run_chm(cloud, true, chm_params, nullptr);
        std::string error;
        const std::vector<std::uint32_t> labels = detect_tile_tree_labels(
            run.options.tree_method, cloud, chm, DTMGrid{}, true, run.options.tree_params, {}, error);
        EXPECT_TRUE(error.empty()) << error;
        std::vector<TarvikTreeAttribute> trees =
            analyze_segmented_trees(cloud, labels, DTMGrid{}, true, run.options.tree_analysis);
        std::erase_if(trees, [&](const TarvikTreeAttribute& t) {
            return t.tree_id == 0 || !tree_was_measured(t) ||
                   !(t.x >= min_x && t.x <= max_x && t.y >= min_y && t.y <= max_y);
        });
        return trees;
    };
    const std::vector<TarvikTreeAttribute> whole = trees_in_extent(points);
    const double b = run.options.buffer;
    std::erase_if(points, [&](const Point& p) {
        return !(p.x >= min_x - b && p.x <= max_x + b && p.y >= min_y - b && p.y <= max_y + b);
    });
    const std::vector<TarvikTreeAttribute> window = trees_in_extent(points);
    std::size_t matched = 0;
    for (const TarvikTreeAttribute& t : window)
        matched += std::any_of(whole.begin(), whole.end(), [&](const TarvikTreeAttribute& w) {
            return std::hypot(w.x - t.x, w.y - t.y) < 0.5 && std::fabs(w.HMAX - t.HMAX) < 0.1f;
        });
    std::printf("bcts trees in the second extent: whole cloud %zu, buffered extent alone %zu, %zu of them the same\n",
                whole.size(), window.size(), matched);
    ASSERT_GT(whole.size(), 100u);
    EXPECT_LE(std::fabs(static_cast<double>(window.size()) - static_cast<double>(whole.size())),
              0.01 * static_cast<double>(whole.size()));
    EXPECT_GE(static_cast<double>(matched), 0.98 * static_cast<double>(window.size()));
}

// The density rasters and the Slope rasters of the tiles join without a seam:
// the density mosaic holds, cell for cell, the points per square metre of the
// whole normalised cloud, and the slope mosaic the slope of the merged DTM.
TEST_F(BctsCatalog, DensityAndSlopeMosaicsOfTheTilesAreThoseOfTheWholeCloud)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    std::vector<MosaicGrid> density_tiles, slope_tiles;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        const CatalogPipelineTileResult& r = run.results[t];
        EXPECT_TRUE(fs::is_regular_file(catalog_density_tile_path(run.options, run.inputs[t], true)));
        EXPECT_TRUE(fs::is_regular_file(catalog_density_tile_path(run.options, run.inputs[t], false)));
        EXPECT_TRUE(fs::is_regular_file(catalog_dtm_analysis_tile_path(run.options, run.options.steps.analysis[0],
                                                                       run.inputs[t])));
        density_tiles.push_back(r.steps.density_before);
        // Thinned to at most 4 points per square metre in every 20 m cell.
        for (const float v : r.steps.density_after.values)
            if (r.steps.density_after.is_valid(v))
                EXPECT_LE(v, 4.0f) << t;
        ASSERT_EQ(r.steps.analysis.size(), 2u);
        slope_tiles.push_back(r.steps.analysis[0]);
    }
    MosaicGrid density, slope;
    std::string error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(density_tiles, density, error)) << error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(slope_tiles, slope, error)) << error;

    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    const double cell = 20.0 * run.transform.scale;
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (const Point& p : points) {
        min_x = std::min<double>(min_x, p.x);
        min_y = std::min<double>(min_y, p.y);
        max_x = std::max<double>(max_x, p.x);
        max_y = std::max<double>(max_y, p.y);
    }
    const std::vector<CatalogRect> cloud{{min_x, min_y, max_x, max_y}};
    DensityGridOptions lattice;
    lattice.anchor_x = run.transform.shift_x;
    lattice.anchor_y = run.transform.shift_y;
    lattice.units_per_metre = run.transform.scale;
    lattice.extents = &cloud;
    const DTMGrid whole = point_density_grid(points, cell, min_x, min_y, max_x, max_y, lattice);
    ASSERT_TRUE(whole.usable());
    std::size_t compared = 0, differing = 0;
    for (std::uint64_t r = 0; r < density.rows; ++r)
        for (std::uint64_t c = 0; c < density.columns; ++c) {
            const float v = density.values[r * density.columns + c];
            if (!density.is_valid(v))
                continue;
            const double x = density.origin_x + (static_cast<double>(c) + 0.5) * density.cell_size;
            const double y = density.origin_y + (static_cast<double>(r) + 0.5) * density.cell_size;
            const auto wc = static_cast<std::int64_t>(std::floor((x - whole.origin_x) / whole.cell_size));
            const auto wr = static_cast<std::int64_t>(std::floor((y - whole.origin_y) / whole.cell_size));
            ASSERT_TRUE(wc >= 0 && wr >= 0 && wc < whole.cols && wr < whole.rows) << x << " " << y;
            const float w = whole.values[static_cast<std::size_t>(wr * whole.cols + wc)];
            ++compared;
            differing += std::fabs(v - w) > 1e-4f;
        }
    std::printf("bcts density: %zu tiled cells, %zu differ from the whole cloud\n", compared, differing);
    EXPECT_GT(compared, 100u);
    EXPECT_EQ(differing, 0u);

    // Slope of the merged DTM (the Catalog's own mosaic), away from its outer edge.
    DTMGrid dtm;
    dtm.cols = static_cast<std::int32_t>(stored_.mosaic.columns);
    dtm.rows = static_cast<std::int32_t>(stored_.mosaic.rows);
    dtm.origin_x = static_cast<float>(stored_.mosaic.origin_x);
    dtm.origin_y = static_cast<float>(stored_.mosaic.origin_y);
    dtm.cell_size = static_cast<float>(stored_.mosaic.cell_size);
    for (const float v : stored_.mosaic.values) {
        dtm.values.push_back(stored_.mosaic.is_valid(v) ? v : std::nanf(""));
        dtm.valid.push_back(stored_.mosaic.is_valid(v) ? 1 : 0);
    }
    dtm.update_range();
    const SlopeAspectGrids reference = dtm_slope_aspect(dtm);
    ASSERT_EQ(slope.columns, stored_.mosaic.columns);
    ASSERT_EQ(slope.rows, stored_.mosaic.rows);
    std::size_t slope_cells = 0, slope_differing = 0;
    double worst = 0.0;
    for (std::int32_t r = 1; r + 1 < dtm.rows; ++r)
        for (std::int32_t c = 1; c + 1 < dtm.cols; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(dtm.cols) + c;
            if (!reference.valid[k] || !slope.is_valid(slope.values[k]))
                continue;
            // Beside the DTM's outline the mosaic has no neighbour where the
            // tile's terrain went on: not a seam.
            bool outline = false;
            for (std::int32_t dr = -1; dr <= 1; ++dr)
                for (std::int32_t dc = -1; dc <= 1; ++dc)
                    outline = outline || !dtm.valid[static_cast<std::size_t>(r + dr) * dtm.cols + (c + dc)];
            if (outline)
                continue;
            ++slope_cells;
            const double d = std::fabs(slope.values[k] - reference.slope[k]);
            worst = std::max(worst, d);
            slope_differing += d > 0.01;
        }
    std::printf("bcts slope: %zu cells, %zu differ by more than 0.01 degree, worst %.4f\n", slope_cells,
                slope_differing, worst);
    EXPECT_GT(slope_cells, 100000u);
    // Measured: 3 of 203,837 cells, up to 0.11 degrees, where a tile's
    // terrain beyond its core and its neighbour's own DTM come from
    // triangulations of slightly different point sets (6 cells up to 1
    // degree while the cells beyond the core were sampled from the
    // normalisation's heights).
    EXPECT_LE(slope_differing, slope_cells / 10000);
}

// The final density rasters of the run, read back from their files: every
// cell holds the points per square metre of the whole normalised cloud before
// the thinning, and at most the target density after it.
TEST_F(BctsCatalog, FinalDensityRastersHoldTheWholeCloudDensity)
{
    if (!stored_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    const fs::path folder = dir_->path() / "final_density";
    const std::vector<CatalogDensityMosaic> written =
        write_catalog_density_mosaics(run.results, folder / "Density", folder / "DensityBefore", run.transform,
                                      "EPSG:3005");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].product, "Density");
    EXPECT_EQ(written[1].product, "DensityBefore");
    for (const CatalogDensityMosaic& m : written) {
        EXPECT_TRUE(m.written) << m.log_line;
        EXPECT_EQ(m.log_line, "Final Catalog product: " + m.path.string());
    }
    EXPECT_EQ(written[0].path, folder / "Density" / "final_Density.tif");
    EXPECT_EQ(written[1].path, folder / "DensityBefore" / "final_DensityBefore.tif");

    std::vector<Point> points;
    read_whole_heights(run, stored_.whole_normalized, points);
    ASSERT_FALSE(HasFatalFailure());
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (const Point& p : points) {
        min_x = std::min<double>(min_x, p.x);
        min_y = std::min<double>(min_y, p.y);
        max_x = std::max<double>(max_x, p.x);
        max_y = std::max<double>(max_y, p.y);
    }
    const std::vector<CatalogRect> cloud{{min_x, min_y, max_x, max_y}};
    const double s = run.transform.scale;
    DensityGridOptions lattice;
    lattice.anchor_x = run.transform.shift_x * s;
    lattice.anchor_y = run.transform.shift_y * s;
    lattice.units_per_metre = s;
    lattice.extents = &cloud;
    const DTMGrid whole = point_density_grid(points, 20.0 * s, min_x, min_y, max_x, max_y, lattice);
    ASSERT_TRUE(whole.usable());

    for (const CatalogDensityMosaic& m : written) {
        const test::GeoTiffContents file = test::read_geotiff(m.path);
        ASSERT_TRUE(file.opened) << m.path;
        EXPECT_FALSE(file.projection.empty());
        std::size_t cells = 0, differing = 0, above_target = 0;
        for (int row = 0; row < file.rows; ++row)
            for (int col = 0; col < file.cols; ++col) {
                const double v = file.at(col, row);
                if (file.has_nodata && v == file.nodata)
                    continue;
                // The cell centre in the run's frame.
                const double x = (file.transform[0] + (col + 0.5) * file.transform[1] + run.transform.shift_x) * s;
                const double y = (file.transform[3] + (row + 0.5) * file.transform[5] + run.transform.shift_y) * s;
                const auto wc = static_cast<std::int64_t>(std::floor((x - whole.origin_x) / whole.cell_size));
                const auto wr = static_cast<std::int64_t>(std::floor((y - whole.origin_y) / whole.cell_size));
                ASSERT_TRUE(wc >= 0 && wr >= 0 && wc < whole.cols && wr < whole.rows) << x << " " << y;
                ++cells;
                if (m.product == "DensityBefore")
                    differing += std::fabs(v - whole.values[static_cast<std::size_t>(wr * whole.cols + wc)]) > 1e-4;
                else
                    above_target += v > 4.0;
            }
        std::printf("bcts %s: %zu cells in the final raster, %zu differ from the whole cloud\n", m.product.c_str(),
                    cells, differing);
        EXPECT_GT(cells, 100u) << m.product;
        EXPECT_EQ(differing, 0u) << m.product;
        EXPECT_EQ(above_target, 0u) << m.product;
    }

    // A tile that failed gives nothing to the mosaic; with no grid at all
    // there is no product.
    std::vector<CatalogPipelineTileResult> none(1);
    EXPECT_TRUE(write_catalog_density_mosaics(none, folder / "x", folder / "y", run.transform, "").empty());
    EXPECT_FALSE(fs::exists(folder / "x"));
}

// The regular grid of 250 m tiles cuts across the four files: every point is
// in exactly one tile core, and the pipeline over the tiles gives the whole
// cloud's DTM, with no-data cells exactly where the whole cloud's DTM has them.
TEST_F(BctsCatalog, GridTilesCuttingAcrossTheFilesGiveTheWholeCloudDtm)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    ASSERT_TRUE(grid_.run) << "the Catalog run over the grid tiles did not finish";
    const CatalogPipelineRun& run = *grid_.run;
    std::printf("bcts plan of 250 m tiles: %d x %d tiles, %llu with points, %zu tile files\n", grid_plan_.cols,
                grid_plan_.rows, static_cast<unsigned long long>(grid_plan_.active_tile_count()),
                grid_tiles_.size());
    // The files are 300 m tall: the grid lines are no file borders.
    EXPECT_GT(grid_tiles_.size(), 4u);

    // Each tile file holds the points of its core only, and all of them.
    std::uint64_t total = 0;
    for (const CatalogGridTileFile& tile : grid_tiles_) {
        EXPECT_EQ(header_count(tile.path), tile.points) << tile.path;
        total += tile.points;
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(tile.path)) << tile.path;
        const las::LasHeader& h = reader.header();
        std::size_t outside = 0;
        while (reader.read_point()) {
            const las::LasPoint& p = reader.point();
            const double x = p.x * h.scale_x + h.offset_x, y = p.y * h.scale_y + h.offset_y;
            outside += grid_plan_.tiles[catalog_grid_tile_of(grid_plan_, x, y)].id != tile.id;
        }
        EXPECT_EQ(outside, 0u) << tile.path;
    }
    EXPECT_EQ(total, 2834350u);

    SeamFigures f;
    bcts_seam_figures(grid_, f);
    EXPECT_LT(f.p95, 0.05);
    EXPECT_LT(f.p95_seams, 0.05);
    // Every cell of either grid, the notched outline of the collection and
    // the empty corners of its box included.
    for (const MosaicGrid* mosaic : {&grid_.mosaic, &grid_.blended}) {
        CellComparison cells;
        compare_every_cell(*mosaic, grid_.whole_dtm, 1e-3, cells);
        std::printf("bcts grid tiles, DTM %s: %zu cells with a value in either, %zu in both, only in the Catalog's %zu, "
                    "only in the whole cloud's %zu, %zu differ by more than 1 mm (worst %.4f m)\n",
                    mosaic == &grid_.mosaic ? "cores" : "blended", cells.either, cells.both, cells.first_only,
                    cells.second_only, cells.unequal, cells.worst);
        EXPECT_GT(cells.both, 200000u);
        EXPECT_EQ(cells.first_only, 0u);
        EXPECT_EQ(cells.second_only, 0u);
        // Measured: 2 cells of 206,544 differ, by at most 7 mm, both filled
        // beyond the outermost ground from neighbours the whole cloud finds
        // among more points than a tile's buffer holds.
        EXPECT_LE(cells.unequal, cells.both / 20000);
        EXPECT_LT(cells.worst, 0.02);
    }
    EXPECT_EQ(run.results.size(), grid_tiles_.size());
}

// The normalised heights and the CHM of the grid tiles against the whole
// cloud's: every point's height, and every CHM cell.
TEST_F(BctsCatalog, GridTilesGiveTheWholeCloudHeightsAndChm)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    ASSERT_TRUE(grid_.run) << "the Catalog run over the grid tiles did not finish";
    ASSERT_TRUE(stored_.run) << "the whole cloud's normalisation was not made";
    const CatalogPipelineRun& run = *grid_.run;

    // Heights: each tile point against the same record of the whole cloud's
    // normalisation, found by its position, time, intensity and return.
    struct Key {
        std::int32_t x, y;
        double time;
        std::uint16_t intensity;
        std::uint8_t ret;
        bool operator<(const Key& o) const
        {
            return std::tie(x, y, time, intensity, ret) < std::tie(o.x, o.y, o.time, o.intensity, o.ret);
        }
    };
    const auto key_of = [](const las::LasPoint& p) {
        return Key{p.x, p.y, p.gps_time, p.intensity, p.return_number};
    };
    std::map<Key, std::int32_t> whole; // height; INT32_MIN where two records share a key
    std::int32_t offset_whole = 0;
    for (const fs::path& source : stored_.run->inputs) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(stored_.whole_normalized / source.filename())) << reader.get_error();
        while (reader.read_point()) {
            const auto [it, fresh] = whole.emplace(key_of(reader.point()), reader.point().z);
            if (!fresh)
                it->second = std::numeric_limits<std::int32_t>::min();
        }
        offset_whole = static_cast<std::int32_t>(std::llround(reader.header().offset_z / reader.header().scale_z));
    }
    std::uint64_t points = 0, matched = 0, last_digit = 0, worst = 0;
    for (const fs::path& tile : run.inputs) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(catalog_normalized_output_path(run.options, tile))) << reader.get_error();
        const std::int32_t offset =
            static_cast<std::int32_t>(std::llround(reader.header().offset_z / reader.header().scale_z));
        while (reader.read_point()) {
            ++points;
            const auto it = whole.find(key_of(reader.point()));
            if (it == whole.end() || it->second == std::numeric_limits<std::int32_t>::min())
                continue;
            ++matched;
            const std::uint64_t steps = static_cast<std::uint64_t>(
                std::llabs(static_cast<std::int64_t>(reader.point().z) + offset - it->second - offset_whole));
            last_digit += steps != 0;
            worst = std::max(worst, steps);
        }
    }
    std::printf("bcts grid tiles: %llu normalised heights, %llu matched to the whole cloud's, %llu differ in the last "
                "stored digit, by at most %llu steps\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(matched),
                static_cast<unsigned long long>(last_digit), static_cast<unsigned long long>(worst));
    EXPECT_EQ(points, 2834350u);
    EXPECT_GT(matched, points * 99 / 100);
    EXPECT_LE(worst, 1u);
    EXPECT_LT(last_digit, matched / 2000);

    // CHM: the cores and the maximum over the buffers against the whole
    // cloud's normalised points, every cell of either grid.
    MosaicGrid cores;
    std::string error;
    ASSERT_TRUE(merge_catalog_pipeline_chm(run, cores, error)) << error;
    std::vector<MosaicGrid> core_tiles, buffered_tiles;
    for (const CatalogPipelineTileResult& r : run.results) {
        core_tiles.push_back(r.chm_tile);
        buffered_tiles.push_back(r.chm_buffered);
    }
    const CatalogFinalGrids blended =
        catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, buffered_tiles, core_tiles);
    ASSERT_TRUE(blended.blended) << blended.log_line;
    std::vector<Point> heights;
    read_whole_heights(*stored_.run, stored_.whole_normalized, heights);
    ASSERT_FALSE(HasFatalFailure());
    // The two runs share one frame: the grid run's tiles carry the first
    // source's header.
    ASSERT_DOUBLE_EQ(run.transform.shift_x, stored_.run->transform.shift_x);
    ASSERT_DOUBLE_EQ(run.transform.shift_y, stored_.run->transform.shift_y);
    // The whole cloud's pit-free surface spans the hull of its points.
    const MosaicGrid whole_chm = mosaic_grid_from_dtm(whole_cloud_chm(*stored_.run, heights, run.options.chm_params));
    CatalogBounds box = stored_.run->catalog.source_bounds;
    box.min_x += run.transform.shift_x;
    box.max_x += run.transform.shift_x;
    box.min_y += run.transform.shift_y;
    box.max_y += run.transform.shift_y;
    for (const MosaicGrid* mosaic : std::initializer_list<const MosaicGrid*>{&cores, &blended.grids.front()}) {
        CellComparison cells;
        compare_every_cell(*mosaic, whole_chm, 0.05, cells);
        CellComparison inner;
        compare_every_cell(*mosaic, whole_chm, 0.05, inner, [&box](double x, double y) {
            return x > box.min_x + 25.0 && x < box.max_x - 25.0 && y > box.min_y + 25.0 && y < box.max_y - 25.0;
        });
        std::printf("bcts grid tiles, CHM %s, every cell: %zu cells with a value in either, %zu in both, only in the "
                    "Catalog's %zu, only in the whole cloud's %zu, %zu differ by more than 5 cm (worst %.4f m); 25 m "
                    "inside the box: %zu in both, %zu the whole cloud's only, %zu differ\n",
                    mosaic == &cores ? "cores" : "maximum over the buffers", cells.either, cells.both,
                    cells.first_only, cells.second_only, cells.unequal, cells.worst, inner.both, inner.second_only,
                    inner.unequal);
        EXPECT_GT(cells.both, 100000u);
        EXPECT_EQ(cells.first_only, 0u);
        // Only where the whole cloud's hull bridges a bay of the outline from
        // returns beyond the buffer does it hold cells the tiles leave empty,
        // or other values.
        EXPECT_EQ(inner.second_only, 0u);
        EXPECT_LE(cells.second_only, cells.both / 500);
        EXPECT_LE(cells.unequal, cells.both / 1000);
        // A height one stored step apart moves a cell by that step at most.
        EXPECT_LE(inner.unequal, inner.both / 10000);
    }
}

// The Slope and TRI rasters of the tiles against those of the whole cloud's
// DTM (the whole cloud as one tile of the Catalog's terrain), over the cells
// whose window lies on that DTM: the tiles' terrain analysis sees beyond its
// core the tile's own rasterised terrain, the surface the neighbouring core
// holds, so the cells beside the tile borders differ no more than the
// others.
TEST_F(BctsCatalog, TerrainAnalysisAtTheTileBordersIsThatOfTheWholeCloud)
{
    if (!stored_.run || !grid_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const CatalogPipelineRun& run = *stored_.run;
    const auto dtm_of = [](const MosaicGrid& m) {
        DTMGrid g;
        g.cols = static_cast<std::int32_t>(m.columns);
        g.rows = static_cast<std::int32_t>(m.rows);
        g.origin_x = static_cast<float>(m.origin_x);
        g.origin_y = static_cast<float>(m.origin_y);
        g.cell_size = static_cast<float>(m.cell_size);
        for (const float v : m.values) {
            g.values.push_back(m.is_valid(v) ? v : std::nanf(""));
            g.valid.push_back(m.is_valid(v) ? 1 : 0);
        }
        g.update_range();
        return g;
    };
    const DTMGrid whole = dtm_of(grid_.whole_dtm);
    ASSERT_EQ(run.options.steps.analysis.size(), 2u);
    for (std::size_t k = 0; k < run.options.steps.analysis.size(); ++k) {
        const CatalogDtmAnalysisStep& step = run.options.steps.analysis[k];
        std::vector<MosaicGrid> tiles;
        for (const CatalogPipelineTileResult& r : run.results) {
            ASSERT_EQ(r.steps.analysis.size(), run.options.steps.analysis.size());
            tiles.push_back(r.steps.analysis[k]);
        }
        MosaicGrid tiled;
        std::string error;
        ASSERT_TRUE(merge_catalog_dtm_tiles(tiles, tiled, error)) << error;
        HillshadeParams params;
        params.radius_cells = step.radius_cells;
        const DtmAnalysisResult reference = compute_dtm_analysis_product(whole, step.product, params);
        ASSERT_EQ(reference.raster.values.size(), whole.values.size());
        const std::int64_t reach = std::max<std::int32_t>(1, step.radius_cells);
        const double c = tiled.cell_size;
        const std::int64_t dq = std::llround((tiled.origin_x - whole.origin_x) / c);
        const std::int64_t dr = std::llround((tiled.origin_y - whole.origin_y) / c);
        std::vector<double> all, borders;
        for (std::int64_t row = 0; row < static_cast<std::int64_t>(tiled.rows); ++row)
            for (std::int64_t q = 0; q < static_cast<std::int64_t>(tiled.columns); ++q) {
                const float v = tiled.values[static_cast<std::size_t>(row) * tiled.columns + q];
                if (!tiled.is_valid(v))
                    continue;
                const std::int64_t wr = row + dr, wq = q + dq;
                // The whole cloud's window lies on its DTM: not the outline.
                bool inside = true;
                for (std::int64_t a = -reach; a <= reach && inside; ++a)
                    for (std::int64_t b = -reach; b <= reach && inside; ++b) {
                        const std::int64_t rr = wr + a, qq = wq + b;
                        inside = rr >= 0 && qq >= 0 && rr < whole.rows && qq < whole.cols &&
                                 whole.valid[static_cast<std::size_t>(rr * whole.cols + qq)];
                    }
                if (!inside)
                    continue;
                const float w = reference.raster.values[static_cast<std::size_t>(wr * whole.cols + wq)];
                ASSERT_TRUE(std::isfinite(w));
                const double d = std::fabs(static_cast<double>(v) - w);
                all.push_back(d);
                const double y = tiled.origin_y + (static_cast<double>(row) + 0.5) * c - run.transform.shift_y;
                for (const double seam : {629400.0, 629700.0, 630000.0})
                    if (std::fabs(y - seam) < 5.0)
                        borders.push_back(d);
            }
        ASSERT_GT(all.size(), 100000u);
        ASSERT_GT(borders.size(), 1000u);
        std::sort(all.begin(), all.end());
        std::sort(borders.begin(), borders.end());
        const double p99 = all[all.size() * 99 / 100], p99_borders = borders[borders.size() * 99 / 100];
        std::printf("bcts %s of the tiles against the whole cloud's DTM: %zu cells, p99 %.4f, max %.4f; within 5 m "
                    "of the tile borders %zu cells, p99 %.4f, max %.4f\n",
                    step.product.c_str(), all.size(), p99, all.back(), borders.size(), p99_borders, borders.back());
        // Measured: slope up to 0.13 degrees apart (0.08 at the borders),
        // TRI up to 0.0034; the ring sampled from the normalisation's
        // heights gave 8.1 and 0.16.
        const double limit = step.product == "Slope" ? 1.0 : 0.02;
        EXPECT_LT(all.back(), limit) << step.product;
        EXPECT_LE(p99_borders, 2.0 * p99 + limit / 1000.0) << step.product;
    }
}

// The four files' extents do not fill the collection's box: along the
// notches of its outline lie cells with terrain outside every file's extent.
// Each such cell belongs to the tile whose extent lies nearest, so the
// per-file run gives in every cell the DTM of the whole cloud as one tile of
// the Catalog's terrain, as the grid tiles do. Before, 854 such cells were
// left empty.
TEST_F(BctsCatalog, PerFileTilesGiveTheWholeCloudDtmInEveryCell)
{
    if (!stored_.run || !grid_.run)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_DOUBLE_EQ(grid_.run->transform.shift_x, stored_.run->transform.shift_x);
    ASSERT_DOUBLE_EQ(grid_.run->transform.shift_y, stored_.run->transform.shift_y);
    for (const MosaicGrid* mosaic : {&stored_.mosaic, &stored_.blended}) {
        const char* name = mosaic == &stored_.mosaic ? "cores" : "blended";
        CellComparison cells;
        compare_every_cell(*mosaic, grid_.whole_dtm, 1e-3, cells);
        std::printf("bcts per-file tiles, DTM %s: %zu cells with a value in either, %zu in both, only in the "
                    "Catalog's %zu, only in the whole cloud's %zu, %zu differ by more than 1 mm (worst %.4f m)\n",
                    name, cells.either, cells.both, cells.first_only, cells.second_only, cells.unequal, cells.worst);
        EXPECT_GT(cells.both, 200000u) << name;
        EXPECT_EQ(cells.first_only, 0u) << name;
        EXPECT_EQ(cells.second_only, 0u) << name;
        // Measured: 4 cells of 206,544, by at most 23 mm, filled beyond the
        // outermost ground as in the grid tiles.
        EXPECT_LE(cells.unequal, cells.both / 20000) << name;
        EXPECT_LT(cells.worst, 0.05) << name;
    }
}

// Sources whose z are heights above ground already (the normalised copy a
// run wrote of bcts_1's part of the strip across the four tiles) are taken
// as they are: their CHM is the CHM the run over the elevations made, cell
// for cell, with no ground, DTM or normalised copy of its own, and its stages
// are never those of the elevations' run.
TEST(CatalogHeightsInput, TheHeightsOfANormalisedCopyGiveTheCanopyOfTheElevations)
{
    const fs::path strip = test::shared_bcts_strip();
    if (strip.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    fs::create_directories(dir / "elevations");
    fs::copy_file(strip / "bcts_1.las", dir / "elevations" / "bcts_1.las");
    const auto options = [&dir](const char* in, const char* out) {
        CatalogTerrainPipelineOptions o;
        o.apply_command_line_defaults();
        o.input_dir = dir / in;
        o.output_dir = dir / out;
        o.buffer = 10.0;
        o.build_index = false;
        o.chm = true;
        o.chm_params.resolution = 0.5f;
        return o;
    };
    const auto run = [](const CatalogTerrainPipelineOptions& o, CatalogPipelineTileResult& result) {
        CatalogPipelineRun r;
        r.options = o;
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(r, error)) << error;
        run_catalog_pipeline_tiles(r);
        ASSERT_EQ(r.results.size(), 1u);
        result = r.results[0];
        ASSERT_TRUE(result.ok) << result.error;
    };
    const CatalogTerrainPipelineOptions elevations = options("elevations", "out_elevations");
    CatalogPipelineTileResult from_elevations;
    run(elevations, from_elevations);
    if (HasFatalFailure())
        return;
    fs::create_directories(dir / "heights");
    fs::copy_file(catalog_normalized_output_path(elevations, dir / "elevations" / "bcts_1.las"),
                  dir / "heights" / "bcts_1.laz");

    CatalogTerrainPipelineOptions heights = options("heights", "out_heights");
    heights.input_heights_above_ground = true;
    // One stage folder for both runs: the heights' run must reuse nothing of
    // the elevations' run.
    heights.stage_dir = dir / "out_elevations" / ".tarvik_terrain_cache" / "stages";
    CatalogPipelineTileResult from_heights;
    run(heights, from_heights);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(from_heights.stages_reused, 0u);
    EXPECT_EQ(from_heights.ground_points, 0u);
    EXPECT_TRUE(from_heights.dtm_tile.values.empty());
    EXPECT_FALSE(fs::exists(catalog_normalized_output_path(heights, dir / "heights" / "bcts_1.laz")));
    EXPECT_FALSE(fs::exists(heights.output_dir / heights.normalized_folder));
    // The heights' stages: a CHM and nothing of a ground or a DTM.
    const fs::path stages = catalog_tile_stage_folder(heights, 0);
    const std::string heights_chm = catalog_chm_stage_key(from_heights.terrain_signature, heights);
    EXPECT_NE(heights_chm, catalog_chm_stage_key(from_elevations.terrain_signature, elevations));
    EXPECT_TRUE(fs::is_regular_file(catalog_stage_file(stages, heights_chm, kStageChm)));
    EXPECT_FALSE(fs::exists(catalog_stage_file(stages, catalog_ground_stage_key(from_heights.terrain_signature),
                                               kStageGround)));

    const MosaicGrid& a = from_elevations.chm_tile;
    const MosaicGrid& b = from_heights.chm_tile;
    ASSERT_GT(a.values.size(), 0u);
    // The same cells of the world lattice (the runs' frames differ in z only).
    ASSERT_EQ(a.columns, b.columns);
    ASSERT_EQ(a.rows, b.rows);
    EXPECT_NEAR(a.origin_x, b.origin_x, 1e-6);
    EXPECT_NEAR(a.origin_y, b.origin_y, 1e-6);
    std::size_t compared = 0, differing = 0;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const bool va = a.is_valid(a.values[i]), vb = b.is_valid(b.values[i]);
        EXPECT_EQ(va, vb) << "cell " << i;
        if (!va || !vb)
            continue;
        ++compared;
        differing += std::fabs(a.values[i] - b.values[i]) > 1e-3f ? 1 : 0;
    }
    std::printf("canopy cells compared: %zu\n", compared);
    // bcts_1's part of the strip in cells of 0.5 m.
    EXPECT_GT(compared, 50000u);
    EXPECT_EQ(differing, 0u);
}
