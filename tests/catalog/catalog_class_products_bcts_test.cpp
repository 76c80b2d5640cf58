// The run-wide class and contour products on the four real bcts tiles (one
// column of tiles in y, with their own ground classes): the class census
// counts every point of the sources once, by the classes the whole cloud
// classified at once gets, and the contour pieces of the tiles, joined, have
// the length per level that GDAL's contour generator draws on the whole
// cloud's DTM, with no piece kept twice and no line broken at the three tile
// borders. A strip across the four cut along a regular grid of 500 m tiles
// instead, the census is what the classified copies of the tiles hold, class
// by class.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <gdal.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include "catalog/bcts_own_ground_run.h"
#include "catalog/catalog_class_products.h"
#include "catalog/catalog_grid_tiles.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_pipeline.h"
#include "metrics/geometric_classification.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_las_reader.h"
#include "catalog/streaming_project_catalog.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "terrain/contour_output.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/mosaic_grid.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

using tarvik::test::BctsOwnGroundRun;
using tarvik::test::every_record;

constexpr double kInterval = BctsOwnGroundRun::kContourInterval;

// Length of each level (source elevation, rounded to millimetres) of the
// segments inside the cores.
using LevelLengths = std::map<long long, double>;

long long level_key(double level) { return std::llround(level * 1000.0); }

void add_lengths(const std::vector<ContourSegment>& segments, double lift, LevelLengths& out)
{
    for (const ContourSegment& s : segments)
        out[level_key(s.elevation - lift)] += std::hypot(static_cast<double>(s.x1) - s.x0,
                                                         static_cast<double>(s.y1) - s.y0);
}

// GDAL's contour lines of a grid in the run's frame (row 0 the southern row),
// cut to `inner`.
void gdal_contour_lengths(const MosaicGrid& grid, double base, const CatalogRect& inner, double lift,
                          LevelLengths& out)
{
    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    ASSERT_NE(mem, nullptr);
    const int cols = static_cast<int>(grid.columns), rows = static_cast<int>(grid.rows);
    GDALDatasetH raster = GDALCreate(mem, "", cols, rows, 1, GDT_Float32, nullptr);
    const double c = grid.cell_size;
    double transform[6] = {grid.origin_x, c, 0.0, grid.origin_y + rows * c, 0.0, -c};
    GDALSetGeoTransform(raster, transform);
    GDALRasterBandH band = GDALGetRasterBand(raster, 1);
    GDALSetRasterNoDataValue(band, grid.no_data);
    for (int r = 0; r < rows; ++r) {
        std::vector<float> line(grid.values.begin() + static_cast<std::ptrdiff_t>(r) * cols,
                                grid.values.begin() + static_cast<std::ptrdiff_t>(r + 1) * cols);
        ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, rows - 1 - r, cols, 1, line.data(), cols, 1, GDT_Float32, 0, 0),
                  CE_None);
    }
    GDALDriverH memory = GDALGetDriverByName("Memory");
    ASSERT_NE(memory, nullptr);
    GDALDatasetH vectors = GDALCreate(memory, "", 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(vectors, "contours", nullptr, wkbLineString, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
    OGR_L_CreateField(layer, field, TRUE);
    OGR_Fld_Destroy(field);
    const std::string interval = "LEVEL_INTERVAL=" + std::to_string(kInterval);
    const std::string levelBase = "LEVEL_BASE=" + std::to_string(base);
    const std::string noData = "NODATA=" + std::to_string(grid.no_data);
    char** options = nullptr;
    options = CSLAddString(options, interval.c_str());
    options = CSLAddString(options, levelBase.c_str());
    options = CSLAddString(options, noData.c_str());
    options = CSLAddString(options, "ELEV_FIELD=0");
    ASSERT_EQ(GDALContourGenerateEx(band, layer, options, nullptr, nullptr), CE_None);
    CSLDestroy(options);
    std::vector<ContourSegment> segments;
    OGR_L_ResetReading(layer);
    for (OGRFeatureH f = OGR_L_GetNextFeature(layer); f != nullptr; f = OGR_L_GetNextFeature(layer)) {
        const float level = static_cast<float>(OGR_F_GetFieldAsDouble(f, 0));
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        for (int k = 0; k + 1 < OGR_G_GetPointCount(g); ++k) {
            ContourSegment s;
            s.x0 = static_cast<float>(OGR_G_GetX(g, k));
            s.y0 = static_cast<float>(OGR_G_GetY(g, k));
            s.x1 = static_cast<float>(OGR_G_GetX(g, k + 1));
            s.y1 = static_cast<float>(OGR_G_GetY(g, k + 1));
            s.elevation = level;
            segments.push_back(s);
        }
        OGR_F_Destroy(f);
    }
    GDALClose(vectors);
    GDALClose(raster);
    add_lengths(clip_contour_segments(segments, inner.min_x, inner.min_y, inner.max_x, inner.max_y), lift, out);
}

// The census against the classified copies on the four files cut along a
// regular grid of 500 m tiles, the ground found by the run: every class
// count of the census is the one the copies hold. A 20 m strip across the
// four files has their borders, which the grid's tiles cut across, and their
// forest.
TEST(CatalogClassProductsBcts, CensusOfGridTilesIsWhatTheClassifiedCopiesHold)
{
    test::TempDir dir;
    const std::vector<fs::path> sources = test::copy_bcts_strip(dir / "bcts", test::shared_bcts_narrow_strip());
    if (sources.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::uint64_t points = 0;
    for (const fs::path& source : sources)
        points += test::las_point_count(source);
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open(sources, PointCloudLoadTransform{}, error)) << error;
    CatalogPlanOptions plan_options;
    plan_options.tile_size = 500.0;
    plan_options.buffer = 25.0;
    plan_options.auto_tile_size = false;
    CatalogPlan plan;
    ASSERT_TRUE(plan.build(catalog, plan_options, error)) << error;
    std::vector<CatalogGridTileFile> tiles;
    ASSERT_TRUE(write_catalog_grid_tiles(sources, plan, PointCloudLoadTransform{}, dir / "tiles", tiles, error))
        << error;

    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.options.input_dir = dir / "tiles";
    run.options.output_dir = dir / "tiled";
    run.options.products = "terrain";
    run.options.terrain_cache = false;
    run.options.build_index = false;
    run.options.steps.classifications.push_back({});
    for (const CatalogGridTileFile& tile : tiles) {
        run.inputs.push_back(tile.path);
        run.cores.push_back(tile.core);
    }
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;

    std::vector<CatalogClassHistogram> histograms;
    std::vector<std::vector<CatalogClassRecord>*> records;
    for (CatalogPipelineTileResult& r : run.results) {
        histograms.push_back(r.steps.classes.at(0).histogram);
        records.push_back(&r.steps.classes.at(0).records);
    }
    std::uint64_t total = 0;
    const CatalogClassHistogram census = catalog_sum_class_histograms(histograms, total);
    EXPECT_EQ(total, points);
    const PointClassMap map = catalog_class_map(records, run.transform);
    const std::vector<fs::path> written =
        write_classified_las(run.inputs, dir / "classified", run.transform, map, {}, false);
    ASSERT_EQ(written.size(), run.inputs.size());
    CatalogClassHistogram copies{};
    for (const fs::path& path : written) {
        las::LasReader copy;
        ASSERT_TRUE(copy.open_reader(path));
        for (std::uint64_t k = 0; k < copy.point_count(); ++k) {
            ASSERT_TRUE(copy.read_point());
            ++copies[copy.point().classification];
        }
    }
    std::printf("bcts grid census (%zu tiles): %sbcts grid classified copies: %s", tiles.size(),
                catalog_class_census_csv(census).c_str(), catalog_class_census_csv(copies).c_str());
    EXPECT_EQ(copies, census);
}

// On the shared run over the four files with their own ground.
TEST_F(BctsOwnGroundRun, CensusAndContoursOfTheTilesAreThoseOfTheWholeCloud)
{
    CatalogPipelineRun& run = *run_;
    test::TempDir dir;
    std::string error;

    // The census: every point of every source once, by the classes the
    // tiles gave them.
    std::vector<CatalogClassHistogram> histograms;
    for (const CatalogPipelineTileResult& r : run.results)
        histograms.push_back(r.steps.classes.at(0).histogram);
    std::uint64_t total = 0;
    const CatalogClassHistogram census = catalog_sum_class_histograms(histograms, total);
    EXPECT_EQ(total, 2834350u);
    std::printf("bcts census: %s", catalog_class_census_csv(census).c_str());
    // The classified copies hold the census, points that share a position
    // in a source included.
    {
        std::vector<std::vector<CatalogClassRecord>*> records;
        for (CatalogPipelineTileResult& r : run.results)
            records.push_back(&r.steps.classes.at(0).records);
        const PointClassMap map = catalog_class_map(records, run.transform);
        const std::vector<fs::path> written =
            write_classified_las(run.inputs, dir / "classified", run.transform, map, {}, false);
        ASSERT_EQ(written.size(), run.inputs.size());
        CatalogClassHistogram copies{};
        for (const fs::path& path : written) {
            las::LasReader copy;
            ASSERT_TRUE(copy.open_reader(path));
            for (std::uint64_t k = 0; k < copy.point_count(); ++k) {
                ASSERT_TRUE(copy.read_point());
                ++copies[copy.point().classification];
            }
        }
        std::printf("bcts classified copies: %s", catalog_class_census_csv(copies).c_str());
        EXPECT_EQ(copies, census);
    }

    // The contours of the tiles, joined across the borders.
    std::vector<CatalogContourTile> tiles;
    std::vector<CatalogRect> cores;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        CatalogRect core = run.extents[t];
        core.min_x += run.transform.shift_x;
        core.max_x += run.transform.shift_x;
        core.min_y += run.transform.shift_y;
        core.max_y += run.transform.shift_y;
        cores.push_back(core);
        ASSERT_EQ(run.results[t].steps.contours.size(), 1u);
        tiles.push_back({&run.results[t].steps.contours[0], core});
    }
    const double cell = run.results[0].dtm_tile.cell_size;
    CatalogContourMergeStats stats;
    const std::vector<ContourSegment> merged = merge_catalog_contour_tiles(tiles, 2.0 * cell, &stats);
    std::printf("bcts contours: %llu segments, %llu line ends joined at the borders, %llu unmatched, %llu "
                "duplicates\n",
                static_cast<unsigned long long>(stats.segments), static_cast<unsigned long long>(stats.joined),
                static_cast<unsigned long long>(stats.unmatched), static_cast<unsigned long long>(stats.duplicates));
    EXPECT_GT(stats.joined, 20u);
    EXPECT_LE(stats.unmatched, stats.joined / 50);
    // No line runs out at a border between two tiles.
    std::uint64_t brokenEnds = 0;
    for (const ContourPolyline& line : join_contour_segments(merged, 1e-4f)) {
        if (line.closed)
            continue;
        for (const ContourPoint& p : {line.points.front(), line.points.back()})
            for (std::size_t t = 0; t + 1 < cores.size(); ++t)
                brokenEnds += p[0] > cores[t].min_x + 1.0 && p[0] < cores[t].max_x - 1.0 &&
                              std::fabs(p[1] - cores[t].max_y) < 0.05;
    }
    EXPECT_LE(brokenEnds, stats.unmatched);

    // Against GDAL on the whole cloud's DTM, built from every record with the
    // files' own ground on the Catalog's lattice.
    const DTMGrid& wholeDtm = *whole_dtm_;
    const MosaicGrid whole = mosaic_grid_from_dtm(wholeDtm);

    // The whole cloud classified at once over its own DTM, its ground as the
    // files store it.
    {
        std::vector<Point> points;
        LaxRectangleReadOptions classes = every_record(run.transform);
        classes.attribute_bits |= kRectReadClassification;
        for (const std::unique_ptr<SpatialLasReader>& reader : run.readers)
            ASSERT_TRUE(reader->read_rect(classes, points, false, error)) << error;
        const std::vector<std::uint8_t> wholeClasses =
            classify_geometry(points, wholeDtm, run.transform,
                              parse_geometry_classification_settings(run.options.steps.classifications[0].settings), {});
        CatalogClassHistogram counts{};
        for (const std::uint8_t c : wholeClasses)
            ++counts[c];
        std::printf("bcts whole-cloud classes: %s", catalog_class_census_csv(counts).c_str());
        // Each tile classifies over its own DTM, which differs from the whole
        // cloud's by centimetres near its borders: a few hundred points of
        // 2.8 million change class, none of them ground.
        EXPECT_EQ(counts[2], census[2]);
        for (std::size_t c = 0; c < counts.size(); ++c)
            EXPECT_NEAR(static_cast<double>(census[c]), static_cast<double>(counts[c]), 1e-3 * counts[c] + 0.5)
                << "class " << c;
    }
    // Both away from the catalog's outer edge, where each surface extends
    // its data its own way (the sources' extents differ in x by up to 20 m),
    // and across every tile border.
    CatalogRect inner = cores.front();
    for (const CatalogRect& core : cores) {
        inner.min_x = std::max(inner.min_x, core.min_x);
        inner.max_x = std::min(inner.max_x, core.max_x);
        inner.max_y = std::max(inner.max_y, core.max_y);
    }
    inner.min_x += 25.0;
    inner.max_x -= 25.0;
    inner.min_y += 25.0;
    inner.max_y -= 25.0;
    const double lift = run.transform.shift_z * run.transform.scale;
    LevelLengths mine, gdal;
    add_lengths(clip_contour_segments(merged, inner.min_x, inner.min_y, inner.max_x, inner.max_y), lift, mine);
    gdal_contour_lengths(whole, lift, inner, lift, gdal);
    ASSERT_GT(gdal.size(), 20u);
    double totalMine = 0.0, totalGdal = 0.0;
    for (const auto& [level, length] : gdal) {
        totalGdal += length;
        totalMine += mine[level];
        // Short levels (a knoll's top) are left to the total.
        if (length < 200.0)
            continue;
        EXPECT_NEAR(mine[level], length, 0.02 * length) << "level " << level / 1000.0;
    }
    for (const auto& [level, length] : mine)
        EXPECT_TRUE(gdal.count(level) || length < 50.0) << "level " << level / 1000.0 << " only in the tiles";
    std::printf("bcts contour length: tiles joined %.1f m, GDAL on the whole-cloud DTM %.1f m over %zu levels\n",
                totalMine, totalGdal, gdal.size());
    EXPECT_NEAR(totalMine, totalGdal, 0.01 * totalGdal);
}

} // namespace
