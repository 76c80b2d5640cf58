// The raster utilities: tables of cell centres to GeoTIFFs, the mosaic with
// its three overlap policies and its refusals, the clip window and the CRS
// label, each read back through GDAL; the mosaic also against GDAL's own VRT
// mosaic and a real DTM window.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gdal.h>
#include <gdal_priv.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "geotiff_test_util.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"
#include "terrain/raster_tools.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::read_geotiff;
using test::TempDir;

// A Float32 GeoTIFF with the given origin (north-west corner), pixel size and
// values (row 0 north); `nodata` NaN writes none.
void writeTile(const fs::path& path, double west, double north, double pixel, int cols, int rows,
               const std::vector<float>& values, double nodata = std::numeric_limits<double>::quiet_NaN(),
               const char* crs = "EPSG:26910", double rotation = 0.0)
{
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), cols, rows, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    double gt[6] = {west, pixel, rotation, north, 0.0, -pixel};
    GDALSetGeoTransform(ds, gt);
    if (crs) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(crs);
        char* wkt = nullptr;
        srs.exportToWkt(&wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (!std::isnan(nodata))
        GDALSetRasterNoDataValue(band, nodata);
    std::vector<float> copy = values;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, copy.data(), cols, rows, GDT_Float32, 0, 0), CE_None);
    GDALClose(ds);
}

std::vector<float> filled(int n, float v) { return std::vector<float>(static_cast<std::size_t>(n), v); }

std::string epsgOf(const std::string& wkt)
{
    if (wkt.empty())
        return {};
    OGRSpatialReference srs;
    if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE)
        return {};
    srs.AutoIdentifyEPSG();
    const char* code = srs.GetAuthorityCode(nullptr);
    return code ? code : "";
}

// --- Tables ------------------------------------------------------------------------------------

TEST(CsvToGrid, SeparatorFromTheHeaderAlone)
{
    const std::map<std::string, char> cases = {
        {"a;b;c", ';'},
        {"a\tb\tc\td,e,f,g,h,i", ','},                 // 3 tabs, 5 commas
        {"a\tb\tc\td,e,f;g;h;i;j;k;l;m;n;o", '\t'},     // 3 tabs, 2 commas, 9 semicolons
        {"x,y,z", ','},
        {"x", ','},
    };
    for (const auto& [header, separator] : cases)
        EXPECT_EQ(csv_separator_for_header(header), separator) << header;
}

TEST(CsvToGrid, SplitKeepsQuotedSeparatorsAndEmptyFields)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split_csv_line("\"a,b\",c", ','), (V{"a,b", "c"}));
    EXPECT_EQ(split_csv_line("\"say \"\"hi\"\"\";x", ';'), (V{"say \"hi\"", "x"}));
    EXPECT_EQ(split_csv_line("", ','), (V{""}));
    EXPECT_EQ(split_csv_line("a, b,", ','), (V{"a", " b", ""}));
    EXPECT_EQ(minimum_spacing({20.0000001, 0, 10, 10.0000001}), 10.0);
    EXPECT_EQ(minimum_spacing({5}), 0.0);
    EXPECT_EQ(minimum_spacing({5, 5}), 0.0);
    EXPECT_EQ(sanitize_column_file_name("p 95%"), "p_95_");
    EXPECT_EQ(sanitize_column_file_name("z>=2.5-m"), "z_2.5-m");
}

TEST(CsvToGrid, ThreeCellsInOneRowWithCrsNoDataAndDescription)
{
    TempDir dir;
    const fs::path table = dir / "grid_metrics.csv";
    test::write_text_file(table, "center_x,center_y,\"p 95%\",zmean\n"
                                 "0,5000,1.5,2\n"
                                 "10,5000,,3\n"
                                 "20,5000,nan,4\n"
                                 "   \n"
                                 "bad,5000,9,9\n");
    CsvToGridRequest request;
    request.table = table;
    request.x_column = "center_x";
    request.y_column = "center_y";
    request.value_columns = {"p 95%", "zmean"};
    request.crs = "EPSG:26910";
    request.output_folder = dir / "out" / "deeper";
    CsvToGridResult result;
    std::string error;
    ASSERT_TRUE(csv_to_grid(request, result, error)) << error;
    ASSERT_EQ(result.written.size(), 2u);
    EXPECT_EQ(result.written[0], request.output_folder / "grid_metrics_p_95_.tif");
    EXPECT_EQ(result.columns, 3);
    EXPECT_EQ(result.rows, 1);
    EXPECT_EQ(result.cell_size, 10.0);
    const test::GeoTiffContents g = read_geotiff(result.written[0]);
    ASSERT_TRUE(g.opened);
    EXPECT_EQ(g.cols, 3);
    EXPECT_EQ(g.rows, 1);
    EXPECT_EQ(g.type, GDT_Float32);
    EXPECT_EQ(g.transform[0], -5.0);
    EXPECT_EQ(g.transform[1], 10.0);
    EXPECT_EQ(g.transform[3], 5005.0);
    EXPECT_EQ(g.transform[5], -10.0);
    EXPECT_TRUE(g.has_nodata);
    EXPECT_EQ(g.nodata, -9999.0);
    EXPECT_EQ(g.compression, "DEFLATE");
    EXPECT_EQ(epsgOf(g.projection), "26910");
    EXPECT_EQ(g.values, (std::vector<double>{1.5, -9999.0, -9999.0}));
    EXPECT_EQ(read_geotiff(result.written[1]).values, (std::vector<double>{2, 3, 4}));
    GDALDatasetH ds = GDALOpen(result.written[0].c_str(), GA_ReadOnly);
    EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 1)), "p 95%");
    GDALClose(ds);

    // No CRS text: no projection.
    request.crs.clear();
    request.value_columns = {"zmean"};
    request.output_folder = dir / "nocrs";
    ASSERT_TRUE(csv_to_grid(request, result, error)) << error;
    EXPECT_EQ(read_geotiff(result.written[0]).projection, "");
}

TEST(CsvToGrid, ColumnsThatShareAFileNameGetTheirOwnFiles)
{
    TempDir dir;
    const fs::path table = dir / "t.csv";
    test::write_text_file(table, "x;y;p 95;p_95\n0;0;1;2\n1;0;3;4\n");
    CsvToGridRequest request{table, "x", "y", {"p 95", "p_95"}, 0.0, "", dir.path()};
    CsvToGridResult result;
    std::string error;
    ASSERT_TRUE(csv_to_grid(request, result, error)) << error;
    ASSERT_EQ(result.written.size(), 2u);
    EXPECT_EQ(result.written[0].filename(), "t_p_95.tif");
    EXPECT_EQ(result.written[1].filename(), "t_p_95_2.tif");
    EXPECT_EQ(read_geotiff(result.written[0]).values, (std::vector<double>{1, 3}));
    EXPECT_EQ(read_geotiff(result.written[1]).values, (std::vector<double>{2, 4}));
}

TEST(CsvToGrid, RefusalsCreateNothing)
{
    TempDir dir;
    const fs::path good = dir / "good.csv";
    test::write_text_file(good, "x;y;v\n0;0;1\n10;0;2\n");
    const fs::path commas = dir / "commas.csv";
    test::write_text_file(commas, "x;y;v\n0,5;1,5;1\n");
    const fs::path square = dir / "square.csv";
    test::write_text_file(square, "x;y;v\n0;0;1\n10;10;2\n");
    const fs::path single = dir / "single.csv";
    test::write_text_file(single, "x,y,v\n3,4,1\n");
    struct Case {
        fs::path table;
        std::string x, y;
        std::vector<std::string> columns;
        std::string crs;
        double cell;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "missing.csv", "x", "y", {"v"}, "", 0, "Cannot open " + (dir / "missing.csv").string()},
        {good, "X", "y", {"v"}, "", 0, "The X or Y column was not found in the table."},
        {good, "x", "y", {"w"}, "", 0, "Column not found: w"},
        {good, "x", "y", {}, "", 0, "Choose at least one column to convert."},
        {commas, "x", "y", {"v"}, "", 0, "The table holds no rows with numeric X and Y."},
        {single, "x", "y", {"v"}, "", 0, "The cell size could not be derived from the table; set it explicitly."},
        {square, "x", "y", {"v"}, "", 1e-4, "The table does not describe a usable grid at this cell size."},
        {good, "x", "y", {"v"}, "EPSG:999999", 0, "The CRS could not be understood: EPSG:999999"},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "out";
        CsvToGridRequest request{c.table, c.x, c.y, c.columns, c.cell, c.crs, out};
        CsvToGridResult result;
        std::string error;
        EXPECT_FALSE(csv_to_grid(request, result, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(result.written.empty());
        EXPECT_FALSE(fs::exists(out)) << c.message;
    }
}

// --- Mosaic ----------------------------------------------------------------------------------

TEST(MergeRasters, PoliciesOnTwoTiles)
{
    TempDir dir;
    const fs::path a = dir / "a.tif";
    const fs::path b = dir / "b.tif";
    // Side by side: 10 x 10 each, 1 m.
    writeTile(a, 0, 10, 1, 10, 10, filled(100, 1.0f));
    writeTile(b, 10, 10, 1, 10, 10, filled(100, 2.0f));
    std::string error;
    const fs::path side = dir / "out" / "side.tif";
    ASSERT_TRUE(merge_rasters({a, b}, RasterMergePolicy::LastValid, side, error)) << error;
    const test::GeoTiffContents s = read_geotiff(side);
    EXPECT_EQ(s.cols, 20);
    EXPECT_EQ(s.rows, 10);
    EXPECT_EQ(s.at(0, 0), 1.0);
    EXPECT_EQ(s.at(19, 9), 2.0);
    EXPECT_EQ(s.nodata, -9999.0);
    EXPECT_EQ(epsgOf(s.projection), "26910");

    // Three rasters over one cell: 1, 2 and 6; the later two have nodata in
    // their second cell and a gap at the east end.
    const fs::path one = dir / "one.tif";
    const fs::path two = dir / "two.tif";
    const fs::path six = dir / "six.tif";
    writeTile(one, 0, 1, 1, 3, 1, {1, 5, -1});
    writeTile(two, 0, 1, 1, 2, 1, {2, -32768}, -32768);
    writeTile(six, 0, 1, 1, 2, 1, {6, std::numeric_limits<float>::quiet_NaN()});
    const std::map<RasterMergePolicy, std::vector<double>> expected = {
        {RasterMergePolicy::LastValid, {6, 5, -1}},
        {RasterMergePolicy::MaximumValid, {6, 5, -1}},
        {RasterMergePolicy::AverageValid, {3, 5, -1}},
    };
    for (const auto& [policy, values] : expected) {
        const fs::path out = dir / ("p" + std::to_string(static_cast<int>(policy)) + ".tif");
        ASSERT_TRUE(merge_rasters({one, two, six}, policy, out, error)) << error;
        EXPECT_EQ(read_geotiff(out).values, values) << static_cast<int>(policy);
    }
    // Maximum keeps the largest also when it comes first.
    const fs::path high = dir / "high.tif";
    writeTile(high, 0, 1, 1, 1, 1, {9});
    ASSERT_TRUE(merge_rasters({high, one}, RasterMergePolicy::MaximumValid, dir / "max.tif", error));
    EXPECT_EQ(read_geotiff(dir / "max.tif").at(0, 0), 9.0);

    // Uncovered cells are -9999: two tiles with a gap between them.
    const fs::path far = dir / "far.tif";
    writeTile(far, 4, 1, 1, 1, 1, {7});
    ASSERT_TRUE(merge_rasters({high, far}, RasterMergePolicy::LastValid, dir / "gap.tif", error));
    EXPECT_EQ(read_geotiff(dir / "gap.tif").values, (std::vector<double>{9, -9999, -9999, -9999, 7}));
}

TEST(MergeRasters, LastValidEqualsGdalsVrtMosaic)
{
    TempDir dir;
    const fs::path a = dir / "a.tif";
    const fs::path b = dir / "b.tif";
    std::vector<float> av(100), bv(100);
    for (int i = 0; i < 100; ++i) {
        av[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.5f;
        bv[static_cast<std::size_t>(i)] = i % 7 == 0 ? -9999.0f : 100.0f + static_cast<float>(i);
    }
    writeTile(a, 0, 10, 1, 10, 10, av, -9999);
    writeTile(b, 5, 13, 1, 10, 10, bv, -9999); // overlaps a's north-east quarter
    std::string error;
    const fs::path merged = dir / "merged.tif";
    ASSERT_TRUE(merge_rasters({a, b}, RasterMergePolicy::LastValid, merged, error)) << error;

    const char* sources[] = {a.c_str(), b.c_str()};
    GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(nullptr, nullptr);
    GDALDatasetH vrt = GDALBuildVRT((dir / "m.vrt").c_str(), 2, nullptr, sources, options, nullptr);
    GDALBuildVRTOptionsFree(options);
    ASSERT_NE(vrt, nullptr);
    GDALClose(vrt);
    const test::GeoTiffContents ours = read_geotiff(merged);
    const test::GeoTiffContents gdal = read_geotiff(dir / "m.vrt");
    ASSERT_EQ(ours.cols, gdal.cols);
    ASSERT_EQ(ours.rows, gdal.rows);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ours.transform[i], gdal.transform[i]);
    EXPECT_EQ(ours.values, gdal.values);
}

TEST(MergeRasters, RefusalsWriteNothing)
{
    TempDir dir;
    const fs::path a = dir / "a.tif";
    writeTile(a, 0, 10, 1.0, 10, 10, filled(100, 1));
    const fs::path near = dir / "near.tif";
    writeTile(near, 10, 10, 1.00000005, 10, 10, filled(100, 1));
    const fs::path off = dir / "off.tif";
    writeTile(off, 10, 10, 1.000001, 10, 10, filled(100, 1));
    const fs::path rotated = dir / "rotated.tif";
    writeTile(rotated, 10, 10, 1.0, 10, 10, filled(100, 1), std::numeric_limits<double>::quiet_NaN(), "EPSG:26910",
              0.1);
    const fs::path otherCrs = dir / "other.tif";
    writeTile(otherCrs, 10, 10, 1.0, 10, 10, filled(100, 1), std::numeric_limits<double>::quiet_NaN(), "EPSG:32610");
    const fs::path farAway = dir / "far.tif";
    writeTile(farAway, 1'000'000, 1'000'000, 1.0, 10, 10, filled(100, 1));
    const fs::path notRaster = dir / "notes.tif";
    test::write_text_file(notRaster, "not a raster");

    std::string error;
    EXPECT_TRUE(merge_rasters({a, near}, RasterMergePolicy::LastValid, dir / "ok.tif", error)) << error;
    struct Case {
        std::vector<fs::path> inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{a, off}, "All rasters must use the same CRS and pixel size."},
        {{a, otherCrs}, "All rasters must use the same CRS and pixel size."},
        {{a, rotated}, "Rasters must be north-up GeoTIFFs with a positive pixel size."},
        {{a, notRaster}, "Could not open georeferenced raster: " + notRaster.string()},
        {{a, farAway}, "The merged raster would hold 1000010 x 1000000 cells, more than the 400000000 a merge can "
                       "hold. Check that the rasters belong to one area."},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "refused" / "out.tif";
        EXPECT_FALSE(merge_rasters(c.inputs, RasterMergePolicy::LastValid, out, error));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(fs::exists(out));
    }
}

// --- Clip and CRS ------------------------------------------------------------------------------

TEST(ClipRaster, ArgumentsAndWindows)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(clip_raster_arguments(500, 400, 600, 450, 0),
              (V{"-of", "GTiff", "-projwin", "500", "450", "600", "400", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE"}));
    EXPECT_EQ(clip_raster_arguments(0.1, 0, 1234567.123456789, 2, 1).back(), "COMPRESS=LZW");
    EXPECT_EQ(clip_raster_arguments(0.1, 0, 1234567.123456789, 2, 1)[5], "1234567.123456789");
    EXPECT_EQ(clip_raster_arguments(0, 0, 1, 1, 2), (V{"-of", "GTiff", "-projwin", "0", "1", "1", "0", "-co", "TILED=YES"}));

    TempDir dir;
    const fs::path src = dir / "dtm.final.tif";
    std::vector<float> v(100);
    for (int i = 0; i < 100; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(i);
    writeTile(src, 500000, 5000010, 1, 10, 10, v, -9999);
    std::string error;
    const fs::path out = dir / "Products" / "dtm.final_clip.tif";
    ASSERT_TRUE(clip_raster(src, out, 500002, 5000003, 500005, 5000008, 2, error)) << error;
    const test::GeoTiffContents g = read_geotiff(out);
    EXPECT_EQ(g.cols, 3);
    EXPECT_EQ(g.rows, 5);
    EXPECT_EQ(g.transform[0], 500002.0);
    EXPECT_EQ(g.transform[3], 5000008.0);
    EXPECT_EQ(g.at(0, 0), 22.0); // row 2, column 2 of the source
    EXPECT_EQ(g.nodata, -9999.0);
    EXPECT_EQ(g.compression, "");
    EXPECT_EQ(epsgOf(g.projection), "26910");

    const auto before = fs::last_write_time(out);
    EXPECT_FALSE(clip_raster(src, out, 0, 0, 10, 10, 0, error));
    EXPECT_EQ(error, "GDAL could not create the clipped raster. Confirm that the extent intersects the input raster.");
    EXPECT_EQ(fs::last_write_time(out), before); // the earlier output stays
    EXPECT_FALSE(clip_raster(dir / "none.tif", dir / "x.tif", 0, 0, 1, 1, 0, error));
    EXPECT_EQ(error, "Could not open the input raster.");
    EXPECT_FALSE(fs::exists(dir / "x.tif"));
}

TEST(AssignRasterCrs, CopyKeepsPixelsAndGeotransform)
{
    TempDir dir;
    const fs::path src = dir / "plain.tif";
    std::vector<float> v(12);
    for (int i = 0; i < 12; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(i) * 1.25f;
    writeTile(src, 500000, 5000000, 2, 4, 3, v, -9999, nullptr);
    std::string error;
    const fs::path out = dir / "plain_assigned_crs.tif";
    ASSERT_TRUE(assign_raster_crs(src, out, "EPSG:26910", error)) << error;
    const test::GeoTiffContents in = read_geotiff(src);
    const test::GeoTiffContents g = read_geotiff(out);
    EXPECT_EQ(in.projection, "");
    EXPECT_EQ(epsgOf(g.projection), "26910");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(g.transform[i], in.transform[i]);
    EXPECT_EQ(g.values, in.values);
    EXPECT_EQ(g.nodata, in.nodata);
    EXPECT_EQ(g.compression, "DEFLATE");
    GDALDatasetH a = GDALOpen(src.c_str(), GA_ReadOnly);
    GDALDatasetH b = GDALOpen(out.c_str(), GA_ReadOnly);
    EXPECT_EQ(GDALChecksumImage(GDALGetRasterBand(a, 1), 0, 0, 4, 3),
              GDALChecksumImage(GDALGetRasterBand(b, 1), 0, 0, 4, 3));
    GDALClose(a);
    GDALClose(b);

    EXPECT_FALSE(assign_raster_crs(src, dir / "bad.tif", "EPSG:999999", error));
    EXPECT_FALSE(fs::exists(dir / "bad.tif"));
    EXPECT_FALSE(assign_raster_crs(dir / "none.tif", dir / "bad.tif", "EPSG:26910", error));
    EXPECT_EQ(error, "Could not open the input raster or GeoTIFF driver.");
}

} // namespace
} // namespace tarvik
