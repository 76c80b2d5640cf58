// The final products of the shared Catalog run over the four real bcts tiles
// against the whole cloud: the seamless terrain-analysis mosaics (feather-blended
// across the tiles' buffers) against the analysis of the whole cloud's DTM,
// and the plot Cloud Metrics read over the tiles against the plots measured
// point by point on the whole cloud.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "catalog/bcts_own_ground_run.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plot_metrics.h"
#include "catalog/catalog_terrain_mosaics.h"
#include "catalog/tile_point_steps.h"
#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"
#include "terrain/dtm_analysis.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/mosaic_grid.h"
#include "terrain/terrain_derivatives.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

using tarvik::test::BctsOwnGroundRun;

// How `mosaic` differs from `reference` (the whole cloud's product on the
// lattice of `whole`) over the cells where both have a value and the whole
// DTM has all eight neighbours: all of them, and those within 5 m of the
// three tile borders (`seams`, world y; `shift_y` moves them into the frame).
struct Difference {
    std::vector<double> all, seams;
    double quantile(const std::vector<double>& v, double q) const
    {
        return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    }
};
Difference compare_with_whole(const MosaicGrid& mosaic, const DTMGrid& whole, const std::vector<float>& reference,
                              const std::vector<std::uint8_t>& referenceValid, double shift_y)
{
    Difference d;
    const double c = mosaic.cell_size;
    const auto dc = std::llround((mosaic.origin_x - whole.origin_x) / c);
    const auto dr = std::llround((mosaic.origin_y - whole.origin_y) / c);
    EXPECT_NEAR(mosaic.origin_x - whole.origin_x, static_cast<double>(dc) * c, 1e-3);
    for (std::uint64_t r = 0; r < mosaic.rows; ++r)
        for (std::uint64_t q = 0; q < mosaic.columns; ++q) {
            const float v = mosaic.values[r * mosaic.columns + q];
            const std::int64_t wr = static_cast<std::int64_t>(r) + dr;
            const std::int64_t wc = static_cast<std::int64_t>(q) + dc;
            if (!mosaic.is_valid(v) || wr < 1 || wc < 1 || wr + 1 >= whole.rows || wc + 1 >= whole.cols)
                continue;
            bool inside = true;
            for (std::int64_t a = -1; a <= 1; ++a)
                for (std::int64_t b = -1; b <= 1; ++b)
                    inside = inside && whole.valid[static_cast<std::size_t>((wr + a) * whole.cols + wc + b)];
            const std::size_t k = static_cast<std::size_t>(wr * whole.cols + wc);
            if (!inside || !referenceValid[k])
                continue;
            const double diff = std::fabs(static_cast<double>(v) - reference[k]);
            d.all.push_back(diff);
            const double y = mosaic.origin_y + (static_cast<double>(r) + 0.5) * c - shift_y;
            for (const double seam : {629400.0, 629700.0, 630000.0})
                if (std::fabs(y - seam) < 5.0)
                    d.seams.push_back(diff);
        }
    std::sort(d.all.begin(), d.all.end());
    std::sort(d.seams.begin(), d.seams.end());
    return d;
}

// The terrain products are gathered in ascending node id, blended across the
// buffers, and the seamless mosaic is the analysis of the whole cloud's DTM.
TEST_F(BctsOwnGroundRun, TerrainMosaicsAreTheWholeCloudsAnalysisWithoutSeams)
{
    const CatalogPipelineRun& run = *run_;
    const std::vector<CatalogTerrainMosaicEntry> entries = catalog_terrain_mosaic_entries(run);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].node_id, 3u);
    EXPECT_EQ(entries[0].file_name, "Terrain_Ruggedness_Index_TRI");
    EXPECT_EQ(catalog_final_terrain_file_name(entries[0]), "final_Terrain_Ruggedness_Index_TRI.tif");
    EXPECT_EQ(entries[1].node_id, 7u);
    EXPECT_EQ(catalog_final_terrain_file_name(entries[1]), "final_Slope.tif");
    for (const CatalogTerrainMosaicEntry& e : entries) {
        EXPECT_EQ(e.cores.size(), 4u);
        EXPECT_EQ(e.buffered.size(), 4u);
        // A tile's buffered product reaches beyond its core.
        for (std::size_t t = 0; t < e.cores.size() && t < e.buffered.size(); ++t)
            EXPECT_GT(e.buffered[t].columns * e.buffered[t].rows, e.cores[t].columns * e.cores[t].rows);
    }

    const SlopeAspectGrids whole = dtm_slope_aspect(*whole_dtm_);
    const CatalogFinalGrids blended =
        catalog_final_grids(entries[1].file_name, CatalogOverlapBlend::Feather, entries[1].buffered, entries[1].cores);
    ASSERT_TRUE(blended.blended) << blended.log_line;
    EXPECT_EQ(blended.log_line, "Final Slope: feather-blended buffered overlaps and cropped to tile cores.");
    ASSERT_EQ(blended.grids.size(), 1u);
    MosaicGrid cores;
    std::string error;
    ASSERT_TRUE(mosaic_raster_tiles(entries[1].cores, cores, error)) << error;
    // Cropped to the footprint of the cores.
    EXPECT_EQ(blended.grids[0].columns, cores.columns);
    EXPECT_EQ(blended.grids[0].rows, cores.rows);
    const Difference b = compare_with_whole(blended.grids[0], *whole_dtm_, whole.slope, whole.valid, run.transform.shift_y);
    const Difference c = compare_with_whole(cores, *whole_dtm_, whole.slope, whole.valid, run.transform.shift_y);
    std::printf("bcts final slope vs whole-cloud slope (degrees): %zu cells, p50 %.4f p99 %.4f; within 5 m of the tile "
                "borders %zu cells, p50 %.4f p99 %.4f; core tiles alone there: p50 %.4f p99 %.4f\n",
                b.all.size(), b.quantile(b.all, 0.5), b.quantile(b.all, 0.99), b.seams.size(),
                b.quantile(b.seams, 0.5), b.quantile(b.seams, 0.99), c.quantile(c.seams, 0.5),
                c.quantile(c.seams, 0.99));
    EXPECT_GT(b.all.size(), 150000u);
    EXPECT_GT(b.seams.size(), 1000u);
    // The tiles' DTMs and the whole cloud's differ a little here and there
    // (the slope magnifies it). Measured: p99 0.24 degree over all cells,
    // 0.57 within 5 m of the borders, where a tile's buffer beyond its own
    // DTM comes from its ground triangulation (0.36 from the cores alone).
    EXPECT_LT(b.quantile(b.all, 0.5), 0.01);
    EXPECT_LT(b.quantile(b.all, 0.99), 0.5);
    EXPECT_LT(b.quantile(b.seams, 0.99), 1.0);

    // The TRI mosaic likewise, against the TRI of the whole DTM.
    HillshadeParams radius;
    radius.radius_cells = 1; // the step's default neighbourhood
    const DtmAnalysisResult tri = compute_dtm_analysis_product(*whole_dtm_, entries[0].product, radius);
    ASSERT_FALSE(tri.raster.empty()) << tri.error;
    const CatalogFinalGrids triBlended =
        catalog_final_grids(entries[0].file_name, CatalogOverlapBlend::Feather, entries[0].buffered, entries[0].cores);
    ASSERT_TRUE(triBlended.blended) << triBlended.log_line;
    const Difference t =
        compare_with_whole(triBlended.grids[0], *whole_dtm_, tri.raster.values, tri.raster.valid, run.transform.shift_y);
    std::printf("bcts final TRI vs whole-cloud TRI: %zu cells, p50 %.4f p99 %.4f; within 5 m of the tile borders p99 "
                "%.4f\n",
                t.all.size(), t.quantile(t.all, 0.5), t.quantile(t.all, 0.99), t.quantile(t.seams, 0.99));
    EXPECT_GT(t.all.size(), 150000u);
    EXPECT_LT(t.quantile(t.all, 0.5), 0.01);
    EXPECT_LT(t.quantile(t.all, 0.99), 0.5);

    // The file: source coordinates, the values as they are (no height shift).
    const fs::path path = dir_->path() / "final" / catalog_final_terrain_file_name(entries[1]);
    PointCloudLoadTransform frame = run.transform;
    frame.shift_z = 0.0;
    ASSERT_TRUE(write_catalog_final_mosaic("Slope", path, blended.grids, frame, "EPSG:3005", error)) << error;
    EXPECT_TRUE(fs::is_regular_file(path));
}

// Plots across two tile borders and one inside a tile.
std::vector<MetricPolygon> bcts_plots()
{
    const auto square = [](std::int64_t id, const char* name, double x0, double y0, double side) {
        MetricPolygon p;
        p.id = id;
        p.name = name;
        p.rings = {{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}}};
        return p;
    };
    return {square(1, "border_1_2", 885080.0, 629380.0, 40.0), square(2, "border_2_3", 885150.0, 629680.0, 40.0),
            square(3, "inside_1", 885080.0, 629250.0, 40.0)};
}

// Every point of the sources inside each plot, its height over `dtm` (run
// frame; null: elevations), counted as the Cloud Metrics count it.
struct PlotTruth {
    std::uint64_t count = 0;
    double sum = 0.0, max = -1e300;
};
std::vector<PlotTruth> plot_truth(const CatalogPipelineRun& run, const std::vector<MetricPolygon>& plots,
                                  const DTMGrid* dtm, const CloudMetricsParams& params)
{
    std::vector<PlotTruth> truth(plots.size());
    for (const fs::path& source : run.inputs) {
        las::LasReader reader;
        EXPECT_TRUE(reader.open_reader(source)) << source;
        const las::LasHeader& h = reader.header();
        for (std::uint64_t i = 0; i < reader.point_count() && reader.read_point(); ++i) {
            const las::LasPoint& p = reader.point();
            const double x = p.x * h.scale_x + h.offset_x, y = p.y * h.scale_y + h.offset_y,
                         z = p.z * h.scale_z + h.offset_z;
            for (std::size_t k = 0; k < plots.size(); ++k) {
                if (!polygon_contains_point(x, y, plots[k]))
                    continue;
                double height = z;
                if (dtm) {
                    bool ok = false;
                    const float g = dtm->sample_bilinear(static_cast<float>(x + run.transform.shift_x),
                                                         static_cast<float>(y + run.transform.shift_y), &ok);
                    if (!ok)
                        continue;
                    height = z - (static_cast<double>(g) - run.transform.shift_z);
                }
                if (height < params.minimum_height || height > params.maximum_height)
                    continue;
                ++truth[k].count;
                truth[k].sum += height;
                truth[k].max = std::max(truth[k].max, height);
            }
        }
    }
    return truth;
}

// The plots measured over the tiles hold every point of the whole cloud
// once: elevations exactly; heights above the tiles' DTM mosaic as above the
// whole cloud's DTM.
TEST_F(BctsOwnGroundRun, PlotCloudMetricsOfTheTilesAreThoseOfTheWholeCloud)
{
    const CatalogPipelineRun& run = *run_;
    const std::vector<MetricPolygon> plots = bcts_plots();
    ClipOutputSpec none;
    none.layout = 0;
    none.folder = dir_->path() / "clips";

    // Elevations: no DTM tile, so the step measures elevations.
    CloudMetricsParams elevations;
    elevations.minimum_height = -1e9;
    elevations.maximum_height = 1e9;
    const CatalogPlotMetricsRun z = run_catalog_plot_metrics(run.inputs, {}, run.transform, plots, elevations, {}, none);
    ASSERT_TRUE(z.error.empty()) << z.error;
    EXPECT_FALSE(z.heights);
    EXPECT_EQ(z.result.sources_skipped, 1u); // bcts_4 touches no plot
    EXPECT_TRUE(z.clips.empty());
    const std::vector<PlotTruth> zTruth = plot_truth(run, plots, nullptr, elevations);
    ASSERT_EQ(z.result.rows.size(), plots.size());
    for (std::size_t k = 0; k < plots.size(); ++k) {
        const CloudMetricsRow& row = z.result.rows[k];
        EXPECT_EQ(row.name, plots[k].name);
        EXPECT_GT(zTruth[k].count, 1000u) << row.name;
        EXPECT_EQ(row.point_count, zTruth[k].count) << row.name;
        EXPECT_NEAR(row.metrics.at("zmean"), zTruth[k].sum / static_cast<double>(zTruth[k].count), 1e-6) << row.name;
        EXPECT_DOUBLE_EQ(row.metrics.at("zmax"), zTruth[k].max) << row.name;
    }

    // Heights above the mosaic of the tiles' core DTMs.
    std::vector<MosaicGrid> cores;
    for (const CatalogPipelineTileResult& r : run.results)
        cores.push_back(r.dtm_tile);
    const CloudMetricsParams heights;
    const CatalogPlotMetricsRun h = run_catalog_plot_metrics(run.inputs, cores, run.transform, plots, heights, {}, none);
    ASSERT_TRUE(h.error.empty()) << h.error;
    EXPECT_TRUE(h.heights);
    const std::vector<PlotTruth> hTruth = plot_truth(run, plots, whole_dtm_.get(), heights);
    ASSERT_EQ(h.result.rows.size(), plots.size());
    for (std::size_t k = 0; k < plots.size(); ++k) {
        const CloudMetricsRow& row = h.result.rows[k];
        const double mean = hTruth[k].sum / static_cast<double>(hTruth[k].count);
        std::printf("bcts plot %s: %llu points over the tiles' DTM, %llu over the whole cloud's; mean height %.4f vs "
                    "%.4f m, max %.4f vs %.4f m\n",
                    row.name.c_str(), static_cast<unsigned long long>(row.point_count),
                    static_cast<unsigned long long>(hTruth[k].count), row.metrics.at("zmean"), mean,
                    row.metrics.at("zmax"), hTruth[k].max);
        EXPECT_NEAR(static_cast<double>(row.point_count), static_cast<double>(hTruth[k].count),
                    0.001 * static_cast<double>(hTruth[k].count))
            << row.name;
        EXPECT_NEAR(row.metrics.at("zmean"), mean, 0.01) << row.name;
        EXPECT_NEAR(row.metrics.at("zmax"), hTruth[k].max, 0.02) << row.name;
    }
}

} // namespace
