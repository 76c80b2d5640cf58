// The pieces of the catalog terrain pipeline: method words, input listing, DTM
// mosaic and its GeoTIFF, reference DTM, neighbour grid, support conversions,
// cache signatures, worker plan, tile order, memory gate and tile workers.

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <latch>
#include <limits>
#include <thread>

#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_tile_scheduler.h"
#include "catalog/catalog_tile_support.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

// Origin is the south-west corner, since the edge test below expects the north edge at origin_y +
// rows * cell_size. Each cell gets the same value, so a test changes single cells afterwards
// through values[row * cols + col], with row 0 the southern row.
MosaicGrid tile(double ox, double oy, double cell, std::uint64_t cols, std::uint64_t rows, float value)
{
    MosaicGrid g;
    g.origin_x = ox;
    g.origin_y = oy;
    g.cell_size = cell;
    g.columns = cols;
    g.rows = rows;
    g.values.assign(cols * rows, value);
    return g;
}

// A one-band Float32 raster with the given geotransform and values (north row first).
void write_raster(const fs::path& path, int w, int h, const double (&gt)[6], const std::vector<float>& north_first,
                  bool no_data = true)
{
    // The driver lookup in the next statement finds GTiff only once the GDAL drivers are
    // registered, so this has to come first.
    ensure_gdal_registered();
    GdalDatasetCloser ds(GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), w, h, 1, GDT_Float32, nullptr));
    ASSERT_TRUE(ds);
    // GDAL's C interface takes plain pointers even where it only reads, hence the const_cast here
    // and in the write below.
    GDALSetGeoTransform(ds.get(), const_cast<double*>(gt));
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    // The marker goes into the raster itself, so a reader can tell -9999 from a height without
    // being told.
    if (no_data)
        GDALSetRasterNoDataValue(band, -9999.0);
    // The two closing zeros select tightly packed pixels and lines, so north_first must hold at
    // least w * h floats, the northern row first.
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, w, h, const_cast<float*>(north_first.data()), w, h, GDT_Float32, 0,
                           0),
              CE_None);
}

} // namespace

TEST(CatalogPipelineWords, MethodWordsReadAndWriteBack)
{
    using namespace tarvik::catalog_pipeline;
    // A code of -1 means the word must be refused; any other value is the code the parser has to
    // store.
    struct Case {
        const char* word;
        bool dtm;
        int code;
    };
    // Mixed spellings such as "TIN" and "Natural-Neighbor-Laplace" show that letter case does not
    // matter. "spline" is refused although it is the tail of "thin-plate-spline", so part of a
    // name is not enough. "idw" is tried against the ground parser only, where it is no method.
    const Case cases[] = {{"TIN", true, 4},       {"tps", true, 10},     {"hybrid", true, 11}, {"min", true, 1},
                          {"Natural-Neighbor-Laplace", true, 6},     {"spline", true, -1},
                          {"Progressive-TIN", false, 0}, {"AMT", false, 7}, {"mvhcs", false, 6}, {"idw", false, -1}};
    for (const Case& c : cases) {
        // 99 is the code of no case in the table, so finding it afterwards proves that a refused
        // word left the caller's variable untouched.
        std::int32_t code = 99;
        const bool ok = c.dtm ? parse_dtm_method_name(c.word, code) : parse_ground_method_name(c.word, code);
        EXPECT_EQ(ok, c.code >= 0) << c.word;
        EXPECT_EQ(code, c.code >= 0 ? c.code : 99) << c.word; // written only on success
    }
    // Reading and writing are not exact mirrors: "tps" reads as 10, while 10 is written in its
    // long form.
    EXPECT_STREQ(dtm_method_name(10), "thin-plate-spline");
    EXPECT_STREQ(dtm_method_name(0), "cell-mean");
    // Codes outside the known range do not fail but fall back to a default name, "tin" for DTM
    // methods and, below, "ptd" for ground methods.
    EXPECT_STREQ(dtm_method_name(42), "tin");
    EXPECT_STREQ(ground_method_name(6), "mvhcs");
    EXPECT_STREQ(ground_method_name(-1), "ptd");
}

TEST(CatalogPipelineInputs, ListsLasAndLazFilesOfTheFolderOnly)
{
    test::TempDir dir;
    // The names are created out of order and with an upper-case extension, and "e.laz.bak" has
    // .laz only in the middle, so sorting, letter case and the final extension are all put to the
    // test.
    for (const char* name : {"b.las", "a.LAZ", "c.txt", "e.laz.bak"})
        test::write_text_file(dir / name, "x");
    // A folder whose own name ends in .las must not be taken for a tile, and the file inside it
    // must not be found by descending.
    fs::create_directories(dir / "d.las");
    test::write_text_file(dir / "d.las" / "inner.las", "x");
    CatalogTerrainPipelineOptions options;
    options.input_dir = dir.path();
    const std::vector<fs::path> files = list_catalog_inputs(options);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "a.LAZ");
    EXPECT_EQ(files[1].filename(), "b.las");

    // A folder that does not exist counts as an empty catalog, whereas a path that exists but is a
    // file raises an error.
    options.input_dir = dir / "missing";
    EXPECT_TRUE(list_catalog_inputs(options).empty());
    options.input_dir = dir / "b.las"; // a file, not a folder
    EXPECT_THROW(list_catalog_inputs(options), fs::filesystem_error);
}

TEST(CatalogDtmMosaic, MergeAveragesOverlapsAndChecksResolutions)
{
    // Tile a covers x from 0 to 3 and b from 2 to 5, so the union is 5 columns by 2 rows and only
    // column 2 is shared.
    MosaicGrid a = tile(0, 0, 1.0, 3, 2, 10.0f);
    MosaicGrid b = tile(2, 0, 1.0, 3, 2, 20.0f); // overlaps a's last column
    // Values run row by row with 3 columns, so index 1 is row 0, column 1 of b, and index 4 below
    // is row 1, column 1. With b starting at x = 2 both land in merged column 3, which a does not
    // reach.
    b.values[1] = -9999.0f;                       // no data: contributes nothing
    b.values[4] = std::numeric_limits<float>::quiet_NaN();
    MosaicGrid m;
    std::string error;
    ASSERT_TRUE(merge_catalog_dtm_tiles({a, b}, m, error)) << error;
    ASSERT_EQ(m.columns, 5u);
    ASSERT_EQ(m.rows, 2u);
    EXPECT_FLOAT_EQ(m.values[0], 10.0f);
    // Two valid contributions average to (10 + 20) / 2 = 15.
    EXPECT_FLOAT_EQ(m.values[2], 15.0f);  // shared column, row 0
    EXPECT_FLOAT_EQ(m.values[3], -9999.0f) << "b's no-data cell contributes nothing";
    EXPECT_FLOAT_EQ(m.values[4], 20.0f);
    EXPECT_FLOAT_EQ(m.values[5 + 2], 15.0f);
    EXPECT_FLOAT_EQ(m.values[5 + 3], -9999.0f) << "b's NaN cell contributes nothing";
    EXPECT_FLOAT_EQ(m.values[5 + 4], 20.0f);

    // Cell sizes that differ by 1e-8 still count as equal, so rounding noise does not block a
    // merge; the 0.5 cell of the next case does.
    MosaicGrid near = tile(3, 0, 1.0 + 1e-8, 1, 1, 5.0f);
    EXPECT_TRUE(merge_catalog_dtm_tiles({a, near}, m, error)) << error;
    MosaicGrid half = tile(3, 0, 0.5, 2, 2, 5.0f);
    EXPECT_FALSE(merge_catalog_dtm_tiles({a, half}, m, error));
    EXPECT_EQ(error, "Catalog DTM tile resolutions differ.");
    EXPECT_FALSE(merge_catalog_dtm_tiles({}, m, error));
    EXPECT_EQ(error, "No DTM tiles were produced.");
    // Tiles whose union is far beyond any memory are refused, not allocated.
    MosaicGrid far = tile(4.0e9, 4.0e9, 1.0, 1, 1, 1.0f);
    // The union has about 4e9 x 4e9 = 1.6e19 cells. That count still fits in 64 unsigned bits, but
    // four bytes per cell do not, so a size check made on the wrapped byte count could let it
    // through.
    EXPECT_FALSE(merge_catalog_dtm_tiles({a, far}, m, error));
}

TEST(CatalogDtmMosaic, GeoTiffHoldsWorldHeightsAndItsFormat)
{
    test::TempDir dir;
    // A reference DTM of 2 x 2 pixels of 1 m: 250 m, one no-data pixel.
    const double gt[6] = {1000.0, 1.0, 0.0, 2002.0, 0.0, -1.0};
    // Listed north first, the top row is 250 and 251 and the bottom row is no-data and 253. With
    // the top edge at 2002 and two 1 m rows, the south-west corner is (1000, 2000).
    write_raster(dir / "ref.tif", 2, 2, gt, {250.0f, 251.0f, -9999.0f, 253.0f});
    // Shifts are added to world coordinates on reading: 1000 - 1000 = 0, 2000 - 2000 = 0 and 250 -
    // 200 = 50. Writing has to subtract them again.
    PointCloudLoadTransform t;
    t.shift_x = -1000.0;
    t.shift_y = -2000.0;
    t.shift_z = -200.0;
    DTMGrid grid;
    std::string error;
    ASSERT_TRUE(read_reference_dtm(dir / "ref.tif", t, grid, error)) << error;
    ASSERT_EQ(grid.cols, 2);
    ASSERT_EQ(grid.rows, 2);
    EXPECT_FLOAT_EQ(grid.origin_x, 0.0f);
    EXPECT_FLOAT_EQ(grid.origin_y, 0.0f);
    EXPECT_FLOAT_EQ(grid.values[2], 50.0f); // north-west pixel lands in row 1
    EXPECT_EQ(grid.valid[0], 0);            // the no-data pixel (south-west)
    // The south-east pixel, the last one in the file, becomes index 1 in the grid because the rows
    // are flipped: 253 - 200 = 53.
    EXPECT_FLOAT_EQ(grid.values[1], 53.0f);

    // The folder "sub" does not exist yet, so the writer has to create it.
    const fs::path out = dir / "sub" / "dtm.tif";
    ASSERT_TRUE(write_merged_dtm_geotiff(out, grid, t, error)) << error;
    GdalDatasetCloser ds(GDALOpen(out.c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    double back[6];
    ASSERT_EQ(GDALGetGeoTransform(ds.get(), back), CE_None);
    // World west is 0 + 1000, and the north edge is 0 + 2 rows * 1 m + 2000 = 2002. These are the
    // values the reference raster started with, so the round trip is exact.
    EXPECT_DOUBLE_EQ(back[0], 1000.0);
    EXPECT_DOUBLE_EQ(back[3], 2002.0);
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    EXPECT_STREQ(GDALGetDescription(band), "Tarvik buffered catalog DTM");
    float v[4];
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 2, 2, v, 2, 2, GDT_Float32, 0, 0), CE_None);
    EXPECT_FLOAT_EQ(v[0], 250.0f);
    // The no-data pixel must come back as -9999 itself. Had the height shift been applied to it,
    // it would read -9799 and pass for a height.
    EXPECT_FLOAT_EQ(v[2], -9999.0f);
    const char* compression = GDALGetMetadataItem(ds.get(), "COMPRESSION", "IMAGE_STRUCTURE");
    ASSERT_NE(compression, nullptr);
    EXPECT_STREQ(compression, "DEFLATE");
    EXPECT_EQ(GDALGetMetadataItem(ds.get(), "PREDICTOR", "IMAGE_STRUCTURE"), nullptr);
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    EXPECT_GT(block_y, 1) << "tiled, not striped";
    const char* wkt = GDALGetProjectionRef(ds.get());
    // No projection was given, and either form of "none" is accepted here.
    EXPECT_TRUE(wkt == nullptr || *wkt == '\0');
    // No temporary file is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator{}), 1);

    MosaicGrid empty;
    // Refusal must happen before the output is created, which the check for e.tif below confirms.
    EXPECT_FALSE(write_merged_dtm_geotiff(dir / "e.tif", empty, t, error));
    EXPECT_EQ(error, "Merged DTM is empty.");
    EXPECT_FALSE(fs::exists(dir / "e.tif"));
}

TEST(CatalogDtmMosaic, GeoTiffCarriesExactWorldEdgesOfSinglePrecisionOrigins)
{
    // Tiles laid out in a resident frame far from world zero carry their
    // origins as floats; the file must still put the edges on the world
    // lattice, and leave an edge truly off the lattice where it is.
    test::TempDir dir;
    // World is resident minus shift, so a west edge of 22 becomes 885022. A south edge of 120 with
    // 200 rows of 0.5 gives a north edge of 220, or 630220 in the world.
    PointCloudLoadTransform t;
    t.shift_x = -885000.0;
    t.shift_y = -630000.0;
    struct Case {
        double origin_x, origin_y, cell;
        std::uint64_t rows;
        double west, north;
        bool exact;
    };
    // One float step is about 1.9e-6 near 22 and 7.6e-6 near 120, which is the size of error these
    // origins carry. In the 0.1 case the cell is a rounded float too: 119.9 + 1001 * 0.1 = 220.
    // The last case starts at 22.3 on a 1 m lattice, a real offset and not rounding, so it must
    // not be pulled to 22.
    const Case cases[] = {
        {std::nextafter(22.0f, 0.0f), std::nextafter(120.0f, 0.0f), 0.5, 200, 885022.0, 630220.0, true},
        // Several units in the last place off, as a floor and a sum of tiles leave them.
        {std::nextafter(std::nextafter(std::nextafter(22.0f, 0.0f), 0.0f), 0.0f),
         std::nextafter(std::nextafter(120.0f, 200.0f), 200.0f), 0.5, 200, 885022.0, 630220.0, true},
        {std::nextafter(22.0f, 100.0f), std::nextafter(120.0f, 200.0f), 1.0, 100, 885022.0, 630220.0, true},
        {static_cast<float>(20.0f - 0.1f), static_cast<float>(119.9f), static_cast<double>(0.1f), 1001, 885019.9,
         630220.0, true},
        {22.3f, 120.0f, 1.0, 100, 885022.3, 630220.0, false},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        MosaicGrid grid = tile(c.origin_x, c.origin_y, c.cell, 2, c.rows, 5.0f);
        std::string error;
        const fs::path out = dir / ("edges" + std::to_string(k) + ".tif");
        ASSERT_TRUE(write_merged_mosaic_geotiff(out, grid, t, error)) << error;
        GdalDatasetCloser ds(GDALOpen(out.c_str(), GA_ReadOnly));
        ASSERT_TRUE(ds);
        double back[6];
        ASSERT_EQ(GDALGetGeoTransform(ds.get(), back), CE_None);
        if (c.exact) {
            // Within a few units in the last place of a double; the float
            // origins alone miss by a hundred thousand times more.
            EXPECT_DOUBLE_EQ(back[0], c.west) << k;
            EXPECT_DOUBLE_EQ(back[3], c.north) << k;
            // A cell of 0.1f widened to double is slightly more than 0.1; the file must carry the
            // double nearest to 0.1.
            EXPECT_DOUBLE_EQ(back[1], c.cell == 0.5 || c.cell == 1.0 ? c.cell : 0.1) << k;
        } else {
            // The float 22.3f is off by no more than about 1e-6, so 1e-5 leaves room for that and
            // still tells a kept edge from a moved one.
            EXPECT_NEAR(back[0], c.west, 1e-5) << k;
            EXPECT_NE(back[0], 885022.0) << k;
        }
    }
}

TEST(CatalogDtmMosaic, ReferenceDtmRefusesUnusableRasters)
{
    test::TempDir dir;
    struct Case {
        const char* name;
        double gt[6];
        std::vector<float> values;
        const char* error;
    };
    // The first raster has a rotation term of 0.5, the second a positive row step, which puts its
    // first row in the south, and the third is well formed but holds nothing except no-data.
    const Case cases[] = {
        {"rotated.tif", {0, 1, 0.5, 10, 0, -1}, {1, 2, 3, 4}, "Reference DTM must be a north-up projected raster."},
        {"upward.tif", {0, 1, 0, 10, 0, 1}, {1, 2, 3, 4}, "Reference DTM must be a north-up projected raster."},
        {"empty.tif", {0, 1, 0, 10, 0, -1}, {-9999, -9999, -9999, -9999}, "Reference DTM contains no valid pixels."},
    };
    for (const Case& c : cases) {
        write_raster(dir / c.name, 2, 2, c.gt, c.values);
        DTMGrid grid;
        std::string error;
        EXPECT_FALSE(read_reference_dtm(dir / c.name, {}, grid, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    DTMGrid grid;
    std::string error;
    EXPECT_FALSE(read_reference_dtm(dir / "none.tif", {}, grid, error));
    // The message carries the full path, so the user can see which file was meant.
    EXPECT_EQ(error, "Could not open reference DTM: " + (dir / "none.tif").string());
}

TEST(CatalogTileGrid, QueryFindsEachTileOnceIncludingNegativeCoordinates)
{
    CatalogTileGrid grid;
    // The requested cell of 10 is raised to 32. Tiles 0 and 1 overlap between 50 and 100 and each
    // spans several cells, so a query meets them repeatedly and has to drop the repeats.
    grid.build(std::vector<CatalogRect>{{0, 0, 100, 100}, {50, 50, 150, 150}, {-300, -300, -200, -200}}, 10.0);
    EXPECT_DOUBLE_EQ(grid.cell_size, 32.0);
    EXPECT_EQ(grid.query(0, 0, 150, 150), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(grid.query(60, 60, 70, 70), (std::vector<std::uint64_t>{0, 1}));
    // -250 / 32 is about -7.8, so this lookup depends on cells with negative indexes being built
    // and searched alike.
    EXPECT_EQ(grid.query(-250, -250, -240, -240), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(grid.query(1000, 1000, 1100, 1100).empty());
    // A rectangle over many more cells than the grid holds gives the same answer.
    EXPECT_EQ(grid.query(-1e9, -1e9, 1e9, 1e9), (std::vector<std::uint64_t>{2, 0, 1}));
    CatalogTileGrid one;
    one.build(std::vector<CatalogRect>{{0, 0, 10, 10}}, 64.0);
    // This is the tile grown by 25 on each side. With a cell of 64 the query reaches across zero
    // into negative cells, yet the tile is still reported once.
    EXPECT_EQ(one.query(-25, -25, 35, 35), (std::vector<std::uint64_t>{0}));
}

TEST(CatalogTileGrid, AnAbsurdExtentIsListedInItsCornersWithoutVisitingTheCellsBetween)
{
    // A damaged header: a loop over every cell between the corners never ends.
    CatalogTileGrid grid;
    // The width of the second rectangle, 2e308, overflows a double to infinity, and its corner
    // indexes are far beyond any 64-bit integer.
    grid.build(std::vector<CatalogRect>{{0, 0, 100, 100}, {-1e308, -1e308, 1e308, 100}}, 32.0);
    // At a cell of 32 the sound tile spans indexes 0 to 3 each way, which is 16 cells; the huge
    // one may add no more than its 4 corners.
    EXPECT_LE(grid.cells.size(), 4u + 16u);
    // The huge rectangle covers this spot as well, but it is listed only at its corners and so is
    // not returned here.
    EXPECT_EQ(grid.query(0, 0, 10, 10), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(grid.query(-1e308, -1e308, -1e308, -1e308), (std::vector<std::uint64_t>{1}));
}

TEST(CatalogTileSupport, SupportConversionsKeepMaskedRecords)
{
    const std::vector<TerrainWorkPoint> records{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
    // Any nonzero mask value keeps a record, 2 as well as 1. Records 1, 3 and 4 survive in their
    // order, and since each record holds its own number in x, y and z, points[1].x is 3 and
    // xyz[2].z is 4.
    const std::vector<std::uint8_t> mask{1, 0, 2, 1}; // the fifth record lies beyond the mask
    const std::vector<Point> points = ground_points_from_mask(records, mask);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_FLOAT_EQ(points[1].x, 3.0f);
    // The class is set to ground for the kept point and is not taken from the mask, which holds 1
    // here.
    EXPECT_EQ(points[0].classification, 2);
    EXPECT_EQ(points[0].has_rgb, 0);
    const std::vector<TerrainWorkPoint> xyz = select_ground_records(records, mask);
    ASSERT_EQ(xyz.size(), 3u);
    EXPECT_FLOAT_EQ(xyz[2].z, 4.0f);
    // 4 and 11 are the codes that "TIN" and "hybrid" parse to in the first test.
    EXPECT_TRUE(dtm_method_uses_shared_terrain(4));
    EXPECT_TRUE(dtm_method_uses_shared_terrain(11));
    EXPECT_FALSE(dtm_method_uses_shared_terrain(7));
}

TEST(CatalogTileSupport, EverySettingThatShapesTheResultChangesASignature)
{
    CatalogTerrainPipelineOptions base;
    base.apply_command_line_defaults();
    const PointCloudLoadTransform t;
    const std::vector<std::uint64_t> neighbors{0, 1};
    const std::vector<std::uint64_t> stamps{11, 22};
    auto both = [&](const CatalogTerrainPipelineOptions& o, std::uint64_t tile = 0,
                    const std::vector<std::uint64_t>& s = {11, 22}) {
        // The product signature is computed from the terrain signature, so whatever changes the
        // terrain also invalidates the products built on it.
        const std::uint64_t ts = catalog_terrain_signature(tile, neighbors, s, o, t);
        return std::pair{ts, catalog_product_signature(ts, o)};
    };
    const auto reference = both(base);
    struct Change {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*apply)(CatalogTerrainPipelineOptions&);
        bool terrain; // the terrain signature changes (else only the product one)
    };
    // The mcc, pmf, smrf and ptd rows leave the chosen algorithm alone and still expect a new
    // terrain signature, so settings of ground methods that are not selected count as well.
    const Change changes[] = {
        {"buffer", [](auto& o) { o.buffer = 30; }, true},
        {"csf time step", [](auto& o) { o.ground.algorithm = 2; o.ground.csf_time_step = 0.5f; }, true},
        {"mcc passes", [](auto& o) { o.ground.mcc_passes = 7; }, true},
        {"pmf initial distance", [](auto& o) { o.ground.pmf_initial_distance = 0.3f; }, true},
        {"smrf scalar", [](auto& o) { o.ground.smrf_scalar = 2.0f; }, true},
        {"ptd spacing", [](auto& o) { o.ground.ptd_spacing = 0.5f; }, true},
        {"existing ground", [](auto& o) { o.use_existing_ground = true; }, true},
        {"power", [](auto& o) { o.dtm.idw_power = 3.0f; }, false},
        {"k", [](auto& o) { o.dtm.idw_k = 4; o.dtm.kriging_k = 4; }, false},
        {"rmax", [](auto& o) { o.dtm.idw_rmax = 20.0f; }, false},
        {"resolution", [](auto& o) { o.dtm.resolution = 2.0f; }, false},
        {"max triangle edge", [](auto& o) { o.dtm.tin_max_edge = 5.0f; }, false},
        {"terrain classes", [](auto& o) { o.normalization.terrain_classes = {2}; }, false},
        {"clamp", [](auto& o) { o.normalization.clamp_all_negative = true; }, false},
        {"products", [](auto& o) { o.products = "dtm"; }, false},
    };
    for (const Change& c : changes) {
        // Each change starts from a fresh copy of base, so the effects do not add up from row to
        // row.
        CatalogTerrainPipelineOptions o = base;
        c.apply(o);
        const auto s = both(o);
        // Both directions matter: a change that only touches products must leave the terrain
        // signature equal, or stored terrain would be computed again for nothing.
        EXPECT_EQ(s.first != reference.first, c.terrain) << c.what;
        EXPECT_NE(s.second, reference.second) << c.what;
    }
    // Run-time settings leave both signatures alone.
    CatalogTerrainPipelineOptions o = base;
    // Thread counts, memory and index cell affect how fast a run goes, not its result. If they
    // entered a signature, a run on another machine would discard a valid cache.
    o.threads = 7;
    o.workers = 3;
    o.memory_budget_mb = 10;
    o.dtm.threads = 5;
    o.normalization.threads = 5;
    o.index_cell = 5;
    EXPECT_EQ(both(o), reference);
    // The tile index and the neighbours' stamps count.
    EXPECT_NE(both(base, 1).first, reference.first);
    // Only the stamp of neighbour 1 moves, from 22 to 23. The tile's result draws on its
    // neighbours, so a changed neighbour file must invalidate it too.
    EXPECT_NE(both(base, 0, {11, 23}).first, reference.first);
    EXPECT_NE(both(base, 0, {11}).first, reference.first) << "a missing stamp counts as 0";
}

TEST(CatalogScheduler, WorkerPlanFollowsThreadsWorkersAndBudget)
{
    const std::uint64_t mib = 1048576;
    struct Case {
        int threads, workers, hardware;
        double budget_mb;
        std::vector<std::uint64_t> estimates;
        int want_threads, want_requested, want_active;
    };
    // Zero threads means the hardware count, or 1 if that is unknown. Zero workers means one per
    // four threads, at least one: 16 gives 4 and 6 gives 1. A budget divides by the upper median
    // estimate: sorted, 100, 200, 300 and 900 give 300, and 1024 / 300 leaves 3 workers. The tile
    // count caps the result as well, even with no budget.
    const Case cases[] = {
        {0, 0, 16, 0, {}, 16, 4, 4},
        {0, 0, 2, 0, {}, 2, 1, 1},
        {6, 0, 16, 0, {}, 6, 1, 1},
        {0, 0, 0, 0, {}, 1, 1, 1},
        {16, 4, 16, 1024, {600 * mib, 600 * mib, 600 * mib}, 16, 4, 1},
        {16, 4, 16, 1024, {100 * mib, 300 * mib, 200 * mib, 900 * mib}, 16, 4, 3}, // upper median 300
        {16, 8, 16, 4096, std::vector<std::uint64_t>(8, 10 * mib), 16, 8, 8},
        // One tile takes one worker, with every thread.
        {16, 8, 16, 4096, {10 * mib}, 16, 8, 1},
        {8, 8, 8, 0, std::vector<std::uint64_t>(4, 10 * mib), 8, 8, 4},
    };
    for (const Case& c : cases) {
        const CatalogWorkerPlan p = plan_catalog_workers(c.threads, c.workers, c.hardware, c.budget_mb, c.estimates);
        EXPECT_EQ(p.threads, c.want_threads);
        EXPECT_EQ(p.requested_workers, c.want_requested);
        EXPECT_EQ(p.active_workers, c.want_active);
        // Division rounds down, so 16 threads over 3 workers give 5 each and one stays idle, but a
        // worker never gets fewer than one.
        EXPECT_EQ(p.threads_per_worker, std::max(c.want_threads / c.want_active, 1));
    }
    CatalogTerrainPipelineOptions o;
    // A tile without area must not divide by zero or come out near nothing; the estimate has a
    // floor of 48 MiB.
    EXPECT_EQ(catalog_tile_memory_estimate({0, 0, 0, 0}, 1, 25, o), 50331648u);
    // 1e6 points on 100 x 100 m with a 25 m buffer: 2.25 x area; PTD and a DTM.
    const double want = 13 * 2.25e6 + 30 * 2.25e6 + 1e6 * 0.22 * 52 + 16777216;
    // The buffer widens the square to 150 m, and 150 * 150 / (100 * 100) = 2.25 scales the point
    // count.
    EXPECT_EQ(catalog_tile_memory_estimate({0, 0, 100, 100}, 1000000, 25, o), static_cast<std::uint64_t>(want));
    // Algorithm 2 raises the ground cost per point from 30 to 58 bytes, and asking for "ground"
    // alone removes the DTM term.
    o.ground.algorithm = 2;
    o.products = "ground";
    EXPECT_EQ(catalog_tile_memory_estimate({0, 0, 100, 100}, 1000000, 25, o),
              static_cast<std::uint64_t>(13 * 2.25e6 + 58 * 2.25e6 + 16777216));
}

TEST(CatalogScheduler, TilesAreClaimedInMortonOrder)
{
    // Tiles are numbered row by row, so the index is row * 4 + col.
    std::vector<CatalogRect> tiles;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            tiles.push_back({col * 10.0, row * 10.0, col * 10.0 + 10, row * 10.0 + 10});
    // Interleaving the bits with the column lowest gives (1,0) key 1, (0,1) key 2 and (2,0) key 4.
    // Tile 4 therefore comes before tile 2, and each 2 x 2 block is finished before the next
    // begins.
    const std::vector<std::uint64_t> order = catalog_tile_order(tiles, {0, 0, 40, 40});
    // (col, row): (0,0), (1,0), (0,1), (1,1), (2,0), (3,0), (2,1), (3,1), (0,2) ...
    const std::vector<std::uint64_t> want{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    EXPECT_EQ(order, want);
    // Two tiles with one centre share a key and both stay in the order.
    const std::vector<std::uint64_t> same = catalog_tile_order({{0, 0, 10, 10}, {2, 2, 8, 8}}, {0, 0, 10, 10});
    // Both centres are (5, 5), so the keys tie and the tiles keep their index order.
    EXPECT_EQ(same, (std::vector<std::uint64_t>{0, 1}));
}

TEST(CatalogMemoryGate, AdmitsWithinTheBudgetAndOversizedTilesAlone)
{
    using namespace std::chrono_literals;
    // Budget 100: a second tile of 70 waits until the first releases.
    {
        CatalogMemoryGate gate(100);
        gate.acquire(70);
        std::atomic<bool> second_in{false};
        // Waiting on the latch makes sure the thread is running before the pause begins, so the 50
        // ms are not spent on starting it.
        std::latch started(1);
        std::thread t([&] {
            started.count_down();
            gate.acquire(70);
            second_in = true;
            gate.release(70);
        });
        started.wait();
        std::this_thread::sleep_for(50ms);
        // A slow machine cannot make this check fail; it can only trip if the gate lets the second
        // tile in while 70 + 70 exceeds 100.
        EXPECT_FALSE(second_in.load());
        gate.release(70);
        t.join();
        EXPECT_TRUE(second_in.load());
        EXPECT_EQ(gate.reserved(), 0u);
    }
    // An estimate of 150 counts as the whole budget: it runs only alone.
    {
        CatalogMemoryGate gate(100);
        gate.acquire(150);
        // The request of 150 is held as 100. The matching release below passes 150 again, so the
        // gate has to apply the same cap there or its count would go wrong.
        EXPECT_EQ(gate.reserved(), 100u);
        std::atomic<bool> small_in{false};
        std::thread t([&] {
            gate.acquire(10);
            small_in = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(small_in.load());
        gate.release(150);
        t.join();
        EXPECT_TRUE(small_in.load());
        // The thread made this reservation and the main thread gives it back: a reservation
        // belongs to the gate, not to a thread.
        gate.release(10);
        // ... and starts at once when nothing is reserved.
        gate.acquire(150);
        gate.release(150);
    }
    // 1024 MiB with three tiles of 600 MiB: one at a time; a 2000 MiB tile alone.
    {
        CatalogMemoryGate gate(CatalogMemoryGate::budget_from_mib(1024));
        // 600 MiB in bytes. Two of them make 1200 MiB, above the 1024 of the gate, so the second
        // must wait.
        const std::uint64_t six = 600ull << 20;
        gate.acquire(six);
        std::atomic<int> in{0};
        std::thread t([&] {
            gate.acquire(six);
            ++in;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(in.load(), 0);
        gate.release(six);
        t.join();
        // This release pairs with the acquire made in the thread; without it the next request,
        // which needs the whole budget, would wait forever.
        gate.release(six);
        gate.acquire(2000ull << 20);
        EXPECT_EQ(gate.reserved(), 1024ull << 20);
        gate.release(2000ull << 20);
    }
    // Budget 0 (also from a negative MiB figure) never waits.
    EXPECT_EQ(CatalogMemoryGate::budget_from_mib(-5), 0u);
    CatalogMemoryGate open(0);
    for (int i = 0; i < 10; ++i)
        open.acquire(1ull << 40);
    // With no budget, nothing is counted either, so ten requests of 1 TiB leave the figure at 0.
    EXPECT_EQ(open.reserved(), 0u);
}

TEST(CatalogScheduler, WorkersProcessEveryTileAndRecordAThrowingOne)
{
    // Atomic counters, since several workers add to them at once and a tile handed out twice must
    // show up as 2.
    std::vector<std::atomic<int>> done(20);
    std::vector<std::string> errors(20);
    // The results are read right after the call without any lock, so it must not return before the
    // workers have finished.
    run_catalog_tile_workers(
        20, 3,
        [&](std::uint64_t p) {
            // The exception must not escape its worker, which would end the program. It has to
            // reach the error callback with the tile's index and text, while the other 19 tiles
            // still run once each.
            if (p == 7)
                throw std::runtime_error("disk on fire");
            ++done[p];
        },
        [&](std::uint64_t p, const std::string& what) { errors[p] = what; });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(done[i].load(), i == 7 ? 0 : 1) << i;
    EXPECT_EQ(errors[7], "disk on fire");
}
