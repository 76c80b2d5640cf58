#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>

#include "canopy/canopy_gap_files.h"
#include "canopy/canopy_gaps.h"
#include "pointcloud/vector_import.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "support/test_support.h"

namespace tarvik {
namespace {
namespace fs = std::filesystem;

fs::path program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        std::error_code ec;
        if (!folder.empty() && fs::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

std::string without_blanks(std::string text)
{
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    return text;
}

// A CHM with three gaps: a 2 x 2 block, a single cell and an L of three cells,
// plus a tall canopy everywhere else. Cell 0.5 m, origin (10, 20).
HeightGrid sample_chm()
{
    const std::vector<std::string> rows = {
        "HHHHHHHH",
        "HLLHHHHH",
        "HLLHHLHH",
        "HHHHHHHH",
        "HHHHLHHH",
        "HHHHLLHH",
        "HHHHHHHH",
    };
    HeightGrid g;
    g.cols = 8;
    g.rows = static_cast<std::int32_t>(rows.size());
    g.origin_x = 10.0f;
    g.origin_y = 20.0f;
    g.cell_size = 0.5f;
    float low = 1.0f;
    for (const std::string& row : rows)
        for (char c : row) {
            g.values.push_back(c == 'L' ? (low += 0.5f) : 24.0f);
            g.valid.push_back(1);
        }
    g.update_range();
    return g;
}

CanopyGapParams small_gaps()
{
    CanopyGapParams p;
    p.min_gap_area = 0.25;
    return p;
}

struct RasterBack {
    int width = 0, height = 0;
    double gt[6] = {};
    std::vector<double> pixels;
    std::string projection, description;
    double nodata = 0;
    int has_nodata = 0;
    GDALDataType type = GDT_Unknown;
};

RasterBack read_back(const fs::path& path)
{
    RasterBack r;
    ensure_gdal_registered();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr) return r;
    r.width = GDALGetRasterXSize(ds);
    r.height = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, r.gt);
    r.projection = GDALGetProjectionRef(ds);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    r.type = GDALGetRasterDataType(band);
    r.nodata = GDALGetRasterNoDataValue(band, &r.has_nodata);
    r.description = GDALGetDescription(band);
    r.pixels.resize(static_cast<std::size_t>(r.width) * r.height);
    if (GDALRasterIO(band, GF_Read, 0, 0, r.width, r.height, r.pixels.data(), r.width, r.height, GDT_Float64, 0, 0) !=
        CE_None)
        r.pixels.clear();
    GDALClose(ds);
    return r;
}

void write_float_tiff(const fs::path& path, int width, int height, const double (&gt)[6],
                      const std::vector<float>& pixels, const double* nodata = nullptr)
{
    ensure_gdal_registered();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    double t[6];
    std::copy(std::begin(gt), std::end(gt), t);
    GDALSetGeoTransform(ds, t);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (nodata != nullptr) GDALSetRasterNoDataValue(band, *nodata);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, const_cast<float*>(pixels.data()), width, height,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Layer {
    bool opened = false;
    std::string geometry;
    std::vector<std::string> fields;
    std::vector<int> ids;
    std::vector<double> areas;       // attribute area_m2
    std::vector<double> shape_areas; // area of the geometry
    std::vector<double> cx;
    std::vector<int> valid; // OGR (GEOS) validity of each geometry
};

Layer read_layer(const fs::path& path)
{
    Layer l;
    ensure_gdal_registered();
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (ds == nullptr) return l;
    OGRLayerH layer = GDALDatasetGetLayerByName(ds, "canopy_gaps");
    if (layer != nullptr) {
        l.opened = true;
        l.geometry = OGRGeometryTypeToName(OGR_L_GetGeomType(layer));
        OGRFeatureDefnH def = OGR_L_GetLayerDefn(layer);
        for (int i = 0; i < OGR_FD_GetFieldCount(def); ++i)
            l.fields.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(def, i)));
        OGR_L_ResetReading(layer);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            l.ids.push_back(OGR_F_GetFieldAsInteger(f, 0));
            l.areas.push_back(OGR_F_GetFieldAsDouble(f, 1));
            l.cx.push_back(OGR_F_GetFieldAsDouble(f, 3));
            l.shape_areas.push_back(OGR_G_Area(OGR_F_GetGeometryRef(f)));
            l.valid.push_back(OGR_G_IsValid(OGR_F_GetGeometryRef(f)));
            OGR_F_Destroy(f);
        }
    }
    GDALClose(ds);
    return l;
}

class CanopyGapFiles : public ::testing::Test {
protected:
    test::ScopedHome home_; // run_external_process keeps the tool's output under the logs folder
    test::TempDir dir_;
};

TEST_F(CanopyGapFiles, GapRasterStatisticsAndPolygonsAgree)
{
    const HeightGrid chm = sample_chm();
    const CanopyGapResult gaps = detect_canopy_gaps(chm, small_gaps());
    ASSERT_EQ(gaps.gaps.size(), 3u);
    struct Case {
        double ox, oy, scale;
    };
    for (const Case c : {Case{0, 0, 1}, Case{500000, 6400000, 2}}) {
        SCOPED_TRACE(c.scale);
        const fs::path tif = dir_ / "out" / "canopy_gap_ids.tif";
        const fs::path csv = dir_ / "out" / "canopy_gap_statistics.csv";
        const fs::path gpkg = dir_ / "out" / "canopy_gaps.gpkg";
        std::string error;
        ASSERT_TRUE(write_canopy_gap_raster(tif, chm, gaps, c.ox, c.oy, c.scale, "EPSG:32633", error)) << error;
        ASSERT_TRUE(write_canopy_gap_statistics_csv(csv, gaps, c.ox, c.oy, c.scale, 10.0, error)) << error;
        ASSERT_TRUE(write_canopy_gap_polygons(tif, gpkg, gaps, c.ox, c.oy, c.scale, error)) << error;

        const RasterBack r = read_back(tif);
        ASSERT_EQ(r.width, chm.cols);
        ASSERT_EQ(r.height, chm.rows);
        EXPECT_DOUBLE_EQ(r.gt[0], 10.0 / c.scale + c.ox);
        EXPECT_DOUBLE_EQ(r.gt[3], (7 * 0.5 + 20.0) / c.scale + c.oy);
        EXPECT_DOUBLE_EQ(r.gt[1], 0.5 / c.scale);
        EXPECT_DOUBLE_EQ(r.gt[5], -0.5 / c.scale);
        EXPECT_NE(r.projection.find("32633"), std::string::npos);
        for (int file_row = 0; file_row < r.height; ++file_row)
            for (int col = 0; col < r.width; ++col)
                ASSERT_EQ(r.pixels[static_cast<std::size_t>(file_row * r.width + col)],
                          gaps.gap_ids[static_cast<std::size_t>((r.height - 1 - file_row) * r.width + col)]);

        const std::vector<std::string> rows = lines_of(test::read_text_file(csv));
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0], kCanopyGapStatisticsHeader);
        EXPECT_EQ(rows[1].rfind("1,", 0), 0u);

        const Layer layer = read_layer(gpkg);
        ASSERT_TRUE(layer.opened);
        EXPECT_EQ(layer.geometry, "Multi Polygon");
        EXPECT_EQ(layer.fields, (std::vector<std::string>{"gap_id", "area_m2", "perim_m", "cx", "cy", "eqdiam_m",
                                                          "chm_min", "chm_max", "chm_mean", "chm_sd", "chm_rng",
                                                          "chm_gini", "compact"}));
        ASSERT_EQ(layer.ids.size(), gaps.gaps.size());
        double shape_sum = 0.0;
        for (std::size_t i = 0; i < layer.ids.size(); ++i) {
            const CanopyGapStats& g = gaps.gaps[static_cast<std::size_t>(layer.ids[i] - 1)];
            EXPECT_DOUBLE_EQ(layer.areas[i], g.area / (c.scale * c.scale));
            EXPECT_NEAR(layer.shape_areas[i], layer.areas[i], 1e-6);
            EXPECT_DOUBLE_EQ(layer.cx[i], g.centroid_x / c.scale + c.ox);
            shape_sum += layer.shape_areas[i];
        }
        EXPECT_NEAR(shape_sum, gaps.total_gap_area / (c.scale * c.scale), 1e-6);
        // Nothing temporary is left beside the products.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "out")) ++entries;
        EXPECT_EQ(entries, 3u);
    }
}

// Gaps whose cells meet only at a corner: traced along the cell edges, each
// outline passes that corner twice, a ring touching itself that GEOS calls
// invalid. Written, every outline is valid and covers exactly the gap's cells.
TEST_F(CanopyGapFiles, CellsMeetingAtACornerGiveValidOutlinesOfTheGapsArea)
{
    const std::vector<std::string> rows = {
        "HHHHHHHHH",
        "HLHHHHLLH", // a diagonal pair (left); a ring of gap cells closed at a corner (right)
        "HHLHHLHLH",
        "HHHHHLLHH",
        "HLLHHHHHH",
        "HLHLHHHHH", // a chain of corners
        "HHHHLHHHH",
        "HHHHHHHHH",
    };
    HeightGrid chm;
    chm.cols = 9;
    chm.rows = static_cast<std::int32_t>(rows.size());
    chm.origin_x = 10.0f;
    chm.origin_y = 20.0f;
    chm.cell_size = 0.5f;
    for (const std::string& row : rows)
        for (char c : row) {
            chm.values.push_back(c == 'L' ? 1.0f : 24.0f);
            chm.valid.push_back(1);
        }
    chm.update_range();
    const CanopyGapResult gaps = detect_canopy_gaps(chm, small_gaps());
    ASSERT_EQ(gaps.gaps.size(), 3u);
    const fs::path tif = dir_ / "ids.tif";
    const fs::path gpkg = dir_ / "gaps.gpkg";
    std::string error;
    ASSERT_TRUE(write_canopy_gap_raster(tif, chm, gaps, 0, 0, 1, "EPSG:32633", error)) << error;
    ASSERT_TRUE(write_canopy_gap_polygons(tif, gpkg, gaps, 0, 0, 1, error)) << error;
    const Layer layer = read_layer(gpkg);
    ASSERT_TRUE(layer.opened);
    ASSERT_EQ(layer.ids.size(), 3u);
    for (std::size_t i = 0; i < layer.ids.size(); ++i) {
        const CanopyGapStats& g = gaps.gaps[static_cast<std::size_t>(layer.ids[i] - 1)];
        EXPECT_TRUE(layer.valid[i]) << "gap " << layer.ids[i];
        EXPECT_NEAR(layer.shape_areas[i], static_cast<double>(g.cell_count) * 0.25, 1e-9) << "gap " << layer.ids[i];
    }
}

TEST_F(CanopyGapFiles, GdalToolsSeeTypesNoDataDescriptionsAndFields)
{
    const fs::path gdalinfo = program_on_path("gdalinfo");
    const fs::path ogrinfo = program_on_path("ogrinfo");
    if (gdalinfo.empty() || ogrinfo.empty()) GTEST_SKIP() << "gdalinfo/ogrinfo not found on PATH; GDAL tool checks skipped";

    const HeightGrid chm = sample_chm();
    const CanopyGapResult gaps = detect_canopy_gaps(chm, small_gaps());
    HeightGrid later_chm = chm;
    later_chm.values[9] = 30.0f;
    later_chm.valid[0] = 0;
    later_chm.update_range();
    const CanopyGapChange change = compare_canopy_gaps(gaps, detect_canopy_gaps(later_chm, small_gaps()));
    const fs::path tif = dir_ / "ids.tif";
    const fs::path change_tif = dir_ / "change.tif";
    const fs::path gpkg = dir_ / "gaps.gpkg";
    std::string error;
    ASSERT_TRUE(write_canopy_gap_raster(tif, chm, gaps, 0, 0, 1, "EPSG:25832", error)) << error;
    ASSERT_TRUE(write_canopy_gap_change_raster(change_tif, chm, change, "", error)) << error;
    ASSERT_TRUE(write_canopy_gap_polygons(tif, gpkg, gaps, 0, 0, 1, error)) << error;

    const fs::path output = logs_directory() / "last_external_tool_output.txt";
    ASSERT_TRUE(run_external_process(gdalinfo, {"-json", tif.string()}, 60000, &error)) << error;
    std::string info = without_blanks(test::read_text_file(output));
    EXPECT_NE(info.find("\"type\":\"Int32\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"noDataValue\":0"), std::string::npos);
    EXPECT_NE(info.find("\"description\":\"CanopygapID\""), std::string::npos);
    EXPECT_NE(info.find("\"COMPRESSION\":\"DEFLATE\""), std::string::npos);
    EXPECT_NE(info.find("25832"), std::string::npos);

    ASSERT_TRUE(run_external_process(gdalinfo, {"-json", change_tif.string()}, 60000, &error)) << error;
    info = without_blanks(test::read_text_file(output));
    EXPECT_NE(info.find("\"type\":\"Int16\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"noDataValue\":-1"), std::string::npos);

    ASSERT_TRUE(run_external_process(ogrinfo, {"-so", gpkg.string(), "canopy_gaps"}, 60000, &error)) << error;
    const std::string summary = test::read_text_file(output);
    EXPECT_NE(summary.find("Geometry: Multi Polygon"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Feature Count: 3"), std::string::npos);
    EXPECT_NE(summary.find("25832"), std::string::npos);
    EXPECT_NE(summary.find("gap_id: Integer"), std::string::npos);
    for (const char* real : {"area_m2", "perim_m", "cx", "cy", "eqdiam_m", "chm_min", "chm_max", "chm_mean", "chm_sd",
                             "chm_rng", "chm_gini", "compact"})
        EXPECT_NE(summary.find(std::string(real) + ": Real"), std::string::npos) << real;
}

TEST_F(CanopyGapFiles, ChangeRasterHoldsTheCodesNorthFirst)
{
    const HeightGrid chm = sample_chm();
    const CanopyGapResult before = detect_canopy_gaps(chm, small_gaps());
    HeightGrid later_chm = chm;
    later_chm.valid[0] = 0;
    later_chm.update_range();
    const CanopyGapChange change = compare_canopy_gaps(before, detect_canopy_gaps(later_chm, small_gaps()));
    const fs::path path = dir_ / "change.tif";
    std::string error;
    ASSERT_TRUE(write_canopy_gap_change_raster(path, chm, change, "", error)) << error;
    const RasterBack r = read_back(path);
    EXPECT_EQ(r.type, GDT_Int16);
    EXPECT_EQ(r.has_nodata, 1);
    EXPECT_EQ(r.nodata, -1.0);
    EXPECT_EQ(r.description, "Canopy gap change: 0 canopy, 1 persistent gap, 2 new gap, 3 closed gap");
    EXPECT_DOUBLE_EQ(r.gt[3], 7 * 0.5 + 20.0);
    for (int file_row = 0; file_row < r.height; ++file_row)
        for (int col = 0; col < r.width; ++col)
            ASSERT_EQ(r.pixels[static_cast<std::size_t>(file_row * r.width + col)],
                      change.codes[static_cast<std::size_t>((r.height - 1 - file_row) * r.width + col)]);
    EXPECT_EQ(r.pixels[static_cast<std::size_t>((r.height - 1) * r.width)], -1.0);

    CanopyGapChange wrong = change;
    wrong.codes.pop_back();
    EXPECT_FALSE(write_canopy_gap_change_raster(dir_ / "bad.tif", chm, wrong, "", error));
    EXPECT_EQ(error, "Invalid canopy-gap change raster");
    EXPECT_FALSE(write_canopy_gap_change_raster(dir_ / "bad.tif", chm, CanopyGapChange{}, "", error));
    EXPECT_EQ(error, "Invalid canopy-gap change raster");
    EXPECT_FALSE(fs::exists(dir_ / "bad.tif"));
}

TEST_F(CanopyGapFiles, RefusalsCancelAndCrsTextsThatPointAtFiles)
{
    const HeightGrid chm = sample_chm();
    const CanopyGapResult gaps = detect_canopy_gaps(chm, small_gaps());
    std::string error;
    HeightGrid other = chm;
    other.cols = 4;
    EXPECT_FALSE(write_canopy_gap_raster(dir_ / "a.tif", other, gaps, 0, 0, 1, "", error));
    EXPECT_EQ(error, "Invalid canopy-gap raster");
    EXPECT_FALSE(write_canopy_gap_raster(dir_ / "a.tif", chm, CanopyGapResult{}, 0, 0, 1, "", error));
    EXPECT_EQ(error, "Invalid canopy-gap raster");

    // Cancelled at the first row: no file under the product name.
    EXPECT_FALSE(write_canopy_gap_raster(dir_ / "a.tif", chm, gaps, 0, 0, 1, "", error,
                                         [](int, const std::string&) { return false; }));
    EXPECT_EQ(error, "Cancelled");
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    // A CRS text naming a file must not make the writer read it.
    const fs::path wkt_file = dir_ / "crs.wkt";
    test::write_text_file(wkt_file, R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])");
    const fs::path tif = dir_ / "ids.tif";
    for (const std::string& crs : {wkt_file.string(), std::string("not a crs")}) {
        ASSERT_TRUE(write_canopy_gap_raster(tif, chm, gaps, 0, 0, 1, crs, error)) << error;
        EXPECT_TRUE(read_back(tif).projection.empty()) << crs;
    }

    EXPECT_FALSE(write_canopy_gap_polygons(dir_ / "missing.tif", dir_ / "p.gpkg", gaps, 0, 0, 1, error));
    EXPECT_EQ(error, "Could not reopen canopy-gap raster for polygonization");
}

TEST_F(CanopyGapFiles, ScaleZeroActsAsTheSmallestScale)
{
    const CanopyGapResult gaps = detect_canopy_gaps(sample_chm(), small_gaps());
    std::string error;
    ASSERT_TRUE(write_canopy_gap_statistics_csv(dir_ / "zero.csv", gaps, 1, 2, 0.0, 10.0, error)) << error;
    ASSERT_TRUE(write_canopy_gap_statistics_csv(dir_ / "tiny.csv", gaps, 1, 2, 1e-15, 10.0, error)) << error;
    const std::string zero = test::read_text_file(dir_ / "zero.csv");
    EXPECT_EQ(zero, test::read_text_file(dir_ / "tiny.csv"));
    EXPECT_EQ(zero.find("inf"), std::string::npos);
    EXPECT_EQ(zero.find("nan"), std::string::npos);
}

TEST_F(CanopyGapFiles, CsvNumbersIgnoreTheProcessLocale)
{
    const CanopyGapResult gaps = detect_canopy_gaps(sample_chm(), small_gaps());
    std::string error;
    ASSERT_TRUE(write_canopy_gap_statistics_csv(dir_ / "c.csv", gaps, 0.5, 0.25, 1.0, 10.0, error)) << error;
    const std::string in_c = test::read_text_file(dir_ / "c.csv");
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr)
        GTEST_SKIP() << "no comma-decimal locale installed";
    const bool written = write_canopy_gap_statistics_csv(dir_ / "de.csv", gaps, 0.5, 0.25, 1.0, 10.0, error);
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(test::read_text_file(dir_ / "de.csv"), in_c);
    const std::vector<std::string> rows = lines_of(in_c);
    ASSERT_EQ(rows.size(), 4u);
    // 15 columns per row: the header's count, no decimal commas.
    for (const std::string& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 14) << row;
    EXPECT_NE(in_c.find(",10\n"), std::string::npos);
}

TEST_F(CanopyGapFiles, ExistingGeoPackageIsReplacedAndGaplessResultsGiveAnEmptyLayer)
{
    const HeightGrid chm = sample_chm();
    const CanopyGapResult gaps = detect_canopy_gaps(chm, small_gaps());
    CanopyGapParams high;
    high.height_threshold = 0.5;
    const CanopyGapResult none = detect_canopy_gaps(chm, high);
    ASSERT_TRUE(none.gaps.empty());
    const fs::path gpkg = dir_ / "canopy_gaps.gpkg";
    std::string error;
    ASSERT_TRUE(write_canopy_gap_raster(dir_ / "ids.tif", chm, gaps, 0, 0, 1, "", error));
    ASSERT_TRUE(write_canopy_gap_polygons(dir_ / "ids.tif", gpkg, gaps, 0, 0, 1, error)) << error;
    ASSERT_TRUE(write_canopy_gap_polygons(dir_ / "ids.tif", gpkg, gaps, 0, 0, 1, error)) << error;
    EXPECT_EQ(read_layer(gpkg).ids.size(), 3u);

    ASSERT_TRUE(write_canopy_gap_raster(dir_ / "none.tif", chm, none, 0, 0, 1, "", error)) << error;
    const RasterBack zeros = read_back(dir_ / "none.tif");
    for (double v : zeros.pixels) ASSERT_EQ(v, 0.0);
    ASSERT_TRUE(write_canopy_gap_polygons(dir_ / "none.tif", gpkg, none, 0, 0, 1, error)) << error;
    const Layer empty = read_layer(gpkg);
    EXPECT_TRUE(empty.opened);
    EXPECT_TRUE(empty.ids.empty());
}

TEST_F(CanopyGapFiles, ReadChmGeoTiff)
{
    struct Case {
        const char* name;
        double gt[6];
        const char* error; // nullptr = accepted
    };
    const Case cases[] = {
        {"plain", {100, 1, 0, 210, 0, -1}, nullptr},
        {"rotation 1e-12", {100, 1, 1e-12, 210, 0, -1}, nullptr},
        {"rotation 2e-12", {100, 1, 2e-12, 210, 0, -1}, "CHM must be a north-up georeferenced raster"},
        {"row rotation 2e-12", {100, 1, 0, 210, 2e-12, -1}, "CHM must be a north-up georeferenced raster"},
        {"south-up", {100, 1, 0, 200, 0, 1}, "CHM must be a north-up georeferenced raster"},
        {"nearly square", {100, 1, 0, 210, 0, -1.0000009}, nullptr},
        {"not square", {100, 1, 0, 210, 0, -1.000002}, "CHM pixels must be square"},
    };
    const int w = 3, h = 2;
    // File rows north first: 1 2 3 / 4 NaN -9999.
    const std::vector<float> pixels = {1, 2, 3, 4, std::nanf(""), -9999};
    const double nodata = -9999;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".tif");
        write_float_tiff(path, w, h, c.gt, pixels, &nodata);
        HeightGrid grid;
        grid.cols = 99;
        std::string projection = "stale", error;
        const bool ok = read_chm_geotiff(path, grid, projection, error);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(grid.empty());
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(grid.method, "Imported GeoTIFF");
        EXPECT_EQ(grid.cols, w);
        EXPECT_EQ(grid.rows, h);
        EXPECT_FLOAT_EQ(grid.origin_x, 100.0f);
        EXPECT_FLOAT_EQ(grid.origin_y, static_cast<float>(210 + h * c.gt[5]));
        EXPECT_FLOAT_EQ(grid.cell_size, 1.0f);
        // Grid row 0 is the file's southern row.
        EXPECT_EQ(grid.valid, (std::vector<std::uint8_t>{1, 0, 0, 1, 1, 1}));
        EXPECT_EQ(grid.values[0], 4.0f);
        EXPECT_EQ(grid.values[5], 3.0f);
        EXPECT_EQ(grid.min_value, 1.0f);
        EXPECT_EQ(grid.max_value, 4.0f);
        EXPECT_TRUE(projection.empty());
    }

    const double gt[6] = {0, 1, 0, 2, 0, -1};
    const fs::path nodata_only = dir_ / "nodata.tif";
    write_float_tiff(nodata_only, 2, 2, gt, {-9999, -9999, std::nanf(""), -9999}, &nodata);
    HeightGrid grid;
    std::string projection, error;
    EXPECT_FALSE(read_chm_geotiff(nodata_only, grid, projection, error));
    EXPECT_EQ(error, "CHM contains no valid cells");
    EXPECT_TRUE(grid.empty());
    EXPECT_TRUE(grid.values.empty());

    test::write_text_file(dir_ / "junk.tif", "not a tiff");
    EXPECT_FALSE(read_chm_geotiff(dir_ / "junk.tif", grid, projection, error));
    EXPECT_EQ(error, "Could not open CHM GeoTIFF");

    // A CHM written by the gap writer reads back with its CRS.
    const HeightGrid chm = sample_chm();
    ASSERT_TRUE(write_canopy_gap_raster(dir_ / "ids.tif", chm, detect_canopy_gaps(chm, small_gaps()), 0, 0, 1,
                                        "EPSG:32633", error));
    ASSERT_TRUE(read_chm_geotiff(dir_ / "ids.tif", grid, projection, error)) << error;
    EXPECT_NE(projection.find("32633"), std::string::npos);
    EXPECT_FLOAT_EQ(grid.origin_y, chm.origin_y);
}

} // namespace
} // namespace tarvik
