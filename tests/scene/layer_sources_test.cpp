// Raster and vector files as scene layers: GeoTIFFs written here through GDAL
// (size, CRS, bounds, band roles, stretch and contrast of the grey preview,
// gap-ID previews) and a GeoPackage written through OGR (rings, holes,
// attributes, gap IDs, the CRS of the first layer that has one).

#include <gtest/gtest.h>

#include <QImage>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/gdal_registration.h"
#include "scene/layer_sources.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString qpath(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

// Describes a test raster for writeRaster. The defaults give a single Float32 band of 10 x 10
// cells with a CRS and no no-data value.
struct RasterSpec {
    int width = 10;
    int height = 10;
    int bands = 1;
    GDALDataType type = GDT_Float32;
    std::vector<std::string> descriptions;       // per band, may be shorter
    std::vector<GDALColorInterp> interpretations; // per band, may be shorter
    bool withCrs = true;
    // NaN means that no no-data value is declared. It has to be tested with isnan, since NaN
    // compares unequal even to itself.
    double noData = std::nan("");
};

// Band b (from 1) holds value(b, column, row).
template <typename Fn>
void writeRaster(const fs::path& path, const RasterSpec& spec, Fn value)
{
    // GDALGetDriverByName finds only registered drivers, so registration comes first.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), spec.width, spec.height, spec.bands, spec.type, nullptr);
    // A failed ASSERT leaves only this helper. The test that called it goes on and then fails at
    // its own load.
    ASSERT_NE(ds, nullptr);
    // The upper left corner is at (500000, 6000000) and the cells are 2 x 2 units, with rows
    // running south because the last term is negative. A raster of 20 x 10 cells therefore spans x
    // 500000 to 500040 and y 5999980 to 6000000.
    double gt[6] = {500000.0, 2.0, 0.0, 6000000.0, 0.0, -2.0};
    GDALSetGeoTransform(ds, gt);
    if (spec.withCrs) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(srs, 32633);
        // OSRExportToWkt allocates this string, and it has to be released with CPLFree.
        char* wkt = nullptr;
        OSRExportToWkt(srs, &wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
    }
    for (int b = 1; b <= spec.bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        // GDAL counts bands from 1 and the vectors count from 0. Bands past the end of a list keep
        // what the driver gives them.
        if (b <= static_cast<int>(spec.descriptions.size()))
            GDALSetDescription(band, spec.descriptions[b - 1].c_str());
        if (b <= static_cast<int>(spec.interpretations.size()))
            GDALSetRasterColorInterpretation(band, spec.interpretations[b - 1]);
        if (!std::isnan(spec.noData))
            GDALSetRasterNoDataValue(band, spec.noData);
        // Rows are handed over as doubles whatever the band type is, and GDAL converts them to
        // spec.type on writing. The same writer thus serves the Byte, Int32 and Float32 tests.
        std::vector<double> row(spec.width);
        for (int y = 0; y < spec.height; ++y) {
            for (int x = 0; x < spec.width; ++x)
                row[x] = value(b, x, y);
            ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, y, spec.width, 1, row.data(), spec.width, 1, GDT_Float64, 0, 0),
                      CE_None);
        }
    }
    // Closing flushes the file. The tests open it by path right after this helper returns, so the
    // handle must not stay open.
    GDALClose(ds);
}

// Reads the red channel only, which is enough because a grey pixel has equal red, green and blue.
// It must not be used on coloured previews.
int grey(const QImage& image, int x, int y)
{
    return qRed(image.pixel(x, y));
}

TEST(RasterLayers, PreviewSizesKeepTheLongSideWithin4096)
{
    struct Case { int w, h, pw, ph; };
    // The long side is cut to 4096 and the other follows the same ratio: 10000 x 2000 gives 2000 *
    // 0.4096 = 819.2, so 819. For 9000 x 1 the short side would come to 0.46 and is held at 1.
    // Rasters that already fit, such as 100 x 50 and 4096 x 4096, keep their size and are not
    // enlarged.
    for (const Case c : {Case{10000, 2000, 4096, 819}, Case{100, 50, 100, 50}, Case{9000, 1, 4096, 1},
                         Case{1, 9000, 1, 4096}, Case{4096, 4096, 4096, 4096}}) {
        EXPECT_EQ(tarvikRasterPreviewSize(c.w, c.h), QSize(c.pw, c.ph)) << c.w << "x" << c.h;
    }
    // Through a file: the long thin raster keeps one row.
    test::TempDir dir;
    RasterSpec spec;
    spec.width = 9000;
    spec.height = 1;
    writeRaster(dir / "thin.tif", spec, [](int, int x, int) { return x % 50; });
    RasterLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "thin.tif"), record, error)) << error.toStdString();
    EXPECT_EQ(record.image.size(), QSize(4096, 1));
    // The source image is held at the same reduced size as the drawn one, not at the 9000 columns
    // of the file.
    EXPECT_EQ(record.sourceImage.size(), QSize(4096, 1));
}

TEST(RasterLayers, SingleBandLoadFillsTheRecord)
{
    test::TempDir dir;
    RasterSpec spec;
    spec.width = 20;
    spec.height = 10;
    // The no-data value lies far below the real values, so it would show up in the minimum and in
    // the stretch if it were counted.
    spec.noData = -9999.0;
    spec.descriptions = {"Canopy height"};
    // Values 0..199 with one no-data cell.
    writeRaster(dir / "chm.tif", spec, [](int, int x, int y) { return (x == 3 && y == 4) ? -9999.0 : y * 20 + x; });
    RasterLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "chm.tif"), record, error)) << error.toStdString();
    EXPECT_EQ(record.name, QStringLiteral("chm.tif"));
    EXPECT_EQ(record.crs, QStringLiteral("EPSG:32633"));
    EXPECT_EQ(record.fileCrs, QStringLiteral("EPSG:32633"));
    EXPECT_TRUE(record.hasExtent);
    EXPECT_DOUBLE_EQ(record.minX, 500000.0);
    // 20 columns of 2 units east of 500000. The lower y bound is likewise 10 rows of 2 units south
    // of 6000000.
    EXPECT_DOUBLE_EQ(record.maxX, 500040.0);
    EXPECT_DOUBLE_EQ(record.minY, 5999980.0);
    EXPECT_DOUBLE_EQ(record.maxY, 6000000.0);
    EXPECT_EQ(record.bands, 1);
    EXPECT_FALSE(record.imagery);
    EXPECT_TRUE(record.scalar);
    EXPECT_EQ(record.palette, 14);
    EXPECT_FALSE(record.gapIds);
    EXPECT_EQ(record.bandDescription, QStringLiteral("Canopy height"));
    // The default stretch runs from the smallest to the largest valid value, with -9999 left out.
    EXPECT_DOUBLE_EQ(record.valueMin, 0.0);
    EXPECT_DOUBLE_EQ(record.valueMax, 199.0);
    const QImage& image = record.image;
    ASSERT_EQ(image.size(), QSize(20, 10));
    EXPECT_EQ(grey(image, 0, 0), 0);
    EXPECT_EQ(grey(image, 19, 9), 255);
    // Column 10 of row 5 holds 5 * 20 + 10 = 110, and 110 / 199 * 255 = 140.95 rounds to grey 141.
    EXPECT_EQ(grey(image, 10, 5), static_cast<int>(std::lround(110.0 / 199.0 * 255.0)));
    EXPECT_EQ(qAlpha(image.pixel(3, 4)), 0) << "no-data is transparent";
    EXPECT_EQ(qAlpha(image.pixel(4, 4)), 255);

    // Stretch mode 2 and square-root contrast through a rebuild.
    record.stretchMode = 2;
    record.stdDevs = 1.0;
    record.contrast = 1;
    // The rebuild takes its settings from the record and replaces both the value range and the
    // image.
    ASSERT_TRUE(tarvikRebuildRasterPreview(record, error)) << error.toStdString();
    double sum = 0, n = 0;
    // The expected mean and deviation are worked out here independently. Value 83 is skipped
    // because it is the no-data cell: column 3 of row 4 would hold 4 * 20 + 3.
    for (int v = 0; v < 200; ++v)
        if (v != 83) {
            sum += v;
            ++n;
        }
    const double mean = sum / n;
    double sq = 0;
    for (int v = 0; v < 200; ++v)
        if (v != 83)
            sq += (v - mean) * (v - mean);
    // This is the sample deviation: the 199 valid cells give a divisor of 198. Dividing by 199
    // would miss the 1e-9 tolerance below.
    const double sd = std::sqrt(sq / (n - 1));
    EXPECT_NEAR(record.valueMin, mean - sd, 1e-9);
    EXPECT_NEAR(record.valueMax, mean + sd, 1e-9);
    // The stretch comes first and the contrast curve second. The range is about 41.57 to 157.60,
    // so 110 sits at t = 0.590, and its square root 0.768 gives grey 196.
    const double t = std::clamp((110.0 - record.valueMin) / (record.valueMax - record.valueMin), 0.0, 1.0);
    EXPECT_EQ(grey(record.image, 10, 5), static_cast<int>(std::lround(std::sqrt(t) * 255.0)));

    // A moved file fails the rebuild and keeps the previous images.
    const QImage before = record.image;
    fs::rename(dir / "chm.tif", dir / "moved.tif");
    // The changed contrast would give a different picture if the rebuild got as far as drawing, so
    // equal images show that nothing was replaced.
    record.contrast = 0;
    EXPECT_FALSE(tarvikRebuildRasterPreview(record, error));
    EXPECT_EQ(error, QStringLiteral("GDAL could not reopen the raster."));
    EXPECT_EQ(record.image, before);
}

TEST(RasterLayers, StretchAndContrastRules)
{
    test::TempDir dir;
    RasterSpec spec; // 10 x 10 holding 1..100
    spec.withCrs = false;
    writeRaster(dir / "ramp.tif", spec, [](int, int x, int y) { return y * 10 + x + 1; });
    RasterLayerRecord record;
    record.stretchMode = 1; // percent clip 2 .. 98
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "ramp.tif"), record, error)) << error.toStdString();
    // The clip ends are values that occur in the band. Interpolating over the 99 steps between 1
    // and 100 would give 2.98 and 98.02 instead.
    EXPECT_DOUBLE_EQ(record.valueMin, 3.0);
    EXPECT_DOUBLE_EQ(record.valueMax, 98.0);
    EXPECT_TRUE(record.crs.isEmpty()) << "no CRS in the file leaves the text alone";
    EXPECT_EQ(grey(record.image, 1, 0), 0);   // value 2 below the low end
    EXPECT_EQ(grey(record.image, 9, 9), 255); // value 100 above the high end

    // A user range that is not increasing falls back to the minimum and maximum.
    record.stretchMode = 3;
    record.userMin = 50;
    // Equal bounds already count as not increasing, since they would leave a range of zero width
    // to divide by.
    record.userMax = 50;
    ASSERT_TRUE(tarvikRebuildRasterPreview(record, error));
    EXPECT_DOUBLE_EQ(record.valueMin, 1.0);
    EXPECT_DOUBLE_EQ(record.valueMax, 100.0);

    // A constant band: grey 0 with linear contrast, 255 with equalisation.
    RasterSpec flat;
    writeRaster(dir / "flat.tif", flat, [](int, int, int) { return 7.5; });
    RasterLayerRecord constant;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "flat.tif"), constant, error));
    EXPECT_DOUBLE_EQ(constant.valueMin, 7.5);
    EXPECT_DOUBLE_EQ(constant.valueMax, 7.5);
    // With equal ends the stretch position would be 0 / 0. The expected result is a defined black,
    // still opaque data and not a failed load.
    EXPECT_EQ(grey(constant.image, 5, 5), 0);
    constant.contrast = 3;
    ASSERT_TRUE(tarvikRebuildRasterPreview(constant, error));
    EXPECT_EQ(grey(constant.image, 5, 5), 255);

    // The pure rules.
    EXPECT_DOUBLE_EQ(tarvikRasterPercentile({}, 50), 0.0);
    // The input need not be sorted: {5, 1, 3} has the median 3. A percentage above 100 is held at
    // the largest value.
    EXPECT_DOUBLE_EQ(tarvikRasterPercentile({5, 1, 3}, 50), 3.0);
    EXPECT_DOUBLE_EQ(tarvikRasterPercentile({5, 1, 3}, 250), 5.0);
    // Mode 1 is the square root, so 0.25 becomes 0.5.
    EXPECT_DOUBLE_EQ(tarvikContrastTransfer(0.25, 1, nullptr), 0.5);
    EXPECT_NEAR(tarvikContrastTransfer(1.0, 2, nullptr), 1.0, 1e-12);
    // Mode 2 follows log(1 + 15t) / log(16), which keeps 0 at 0 and 1 at 1. At t = 1/15 it is log
    // 2 / log 16 = 0.25, so dark values are lifted.
    EXPECT_NEAR(tarvikContrastTransfer(1.0 / 15.0, 2, nullptr), std::log(2.0) / std::log(16.0), 1e-12);
    EXPECT_DOUBLE_EQ(tarvikContrastTransfer(-3.0, 0, nullptr), 0.0);
    const std::vector<double> table{0.1, 0.2, 0.9};
    // Mode 3 looks t up in the table and returns a whole entry. At 0.8 interpolation between 0.2
    // and 0.9 would give 0.62, but the entry 0.9 is expected.
    EXPECT_DOUBLE_EQ(tarvikContrastTransfer(0.5, 3, &table), 0.2);
    EXPECT_DOUBLE_EQ(tarvikContrastTransfer(0.8, 3, &table), 0.9);
    // Without a table mode 3 passes t through unchanged.
    EXPECT_DOUBLE_EQ(tarvikContrastTransfer(0.8, 3, nullptr), 0.8);
    EXPECT_EQ(tarvikResampleAlgorithm(-1), GRIORA_NearestNeighbour);
    EXPECT_EQ(tarvikResampleAlgorithm(0), GRIORA_NearestNeighbour);
    EXPECT_EQ(tarvikResampleAlgorithm(1), GRIORA_Bilinear);
    EXPECT_EQ(tarvikResampleAlgorithm(2), GRIORA_Cubic);
    EXPECT_EQ(tarvikResampleAlgorithm(3), GRIORA_CubicSpline);
    EXPECT_EQ(tarvikResampleAlgorithm(4), GRIORA_Lanczos);
    // The two ends fall back differently: a negative number gives nearest neighbour, while a
    // number above the listed ones gives bilinear.
    EXPECT_EQ(tarvikResampleAlgorithm(9), GRIORA_Bilinear);
}

TEST(RasterLayers, GapIdRastersByTheirDescription)
{
    test::TempDir dir;
    RasterSpec spec;
    spec.type = GDT_Int32;
    spec.noData = -1;
    spec.descriptions = {"Canopy GAP ID"};
    // The left half is 0, the upper right quarter is gap 3 and the lower right quarter is gap 12,
    // so one raster covers background and two separate IDs.
    writeRaster(dir / "gaps.tif", spec, [](int, int x, int y) { return x < 5 ? 0 : (y < 5 ? 3 : 12); });
    RasterLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "gaps.tif"), record, error)) << error.toStdString();
    EXPECT_TRUE(record.gapIds);
    // The count is the highest ID, not the number of different ones: only 3 and 12 occur here.
    EXPECT_EQ(record.gapIdCount, 12);
    // The range starts at 1 because 0 marks cells outside any gap. Those cells are transparent, as
    // the next check on the left half shows.
    EXPECT_DOUBLE_EQ(record.valueMin, 1.0);
    EXPECT_DOUBLE_EQ(record.valueMax, 12.0);
    EXPECT_EQ(qAlpha(record.image.pixel(0, 0)), 0);
    // The hue depends on the ID alone: 3 * 137.50776 = 412.52, less 360, is cut to hue 52. Gap 12
    // lands on hue 210 by the same rule, so the two gaps differ clearly.
    EXPECT_EQ(record.image.pixel(7, 1), QColor::fromHsv(static_cast<int>(std::fmod(3 * 137.50776405003785, 360.0)), 205, 245).rgba());
    EXPECT_NE(record.image.pixel(7, 1), record.image.pixel(7, 8));

    // "gap_id" is not the words "gap ID".
    spec.descriptions = {"gap_id"};
    writeRaster(dir / "plain.tif", spec, [](int, int x, int) { return x; });
    RasterLayerRecord plain;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "plain.tif"), plain, error));
    EXPECT_FALSE(plain.gapIds);

    // Only zeros: the display range is 1 to 1.
    spec.descriptions = {"gap id"};
    writeRaster(dir / "empty_gaps.tif", spec, [](int, int, int) { return 0; });
    RasterLayerRecord none;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "empty_gaps.tif"), none, error));
    // The description alone makes it a gap raster, even when no cell holds a positive ID. The
    // upper end is then held at 1 so that it does not fall below the lower one.
    EXPECT_TRUE(none.gapIds);
    EXPECT_DOUBLE_EQ(none.valueMin, 1.0);
    EXPECT_DOUBLE_EQ(none.valueMax, 1.0);
}

TEST(RasterLayers, ImageryBandRoles)
{
    test::TempDir dir;
    RasterSpec spec;
    spec.bands = 3;
    spec.type = GDT_Byte;
    // GTiff marks three-band files as RGB unless told otherwise.
    spec.interpretations = {GCI_Undefined, GCI_Undefined, GCI_Undefined};
    // Each band has its own constant value, so a swapped channel would show in the pixel. The
    // exact 60, 120 and 180 also show that imagery is drawn without a stretch.
    writeRaster(dir / "rgb.tif", spec, [](int b, int, int) { return b * 60; });
    RasterLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "rgb.tif"), record, error)) << error.toStdString();
    EXPECT_TRUE(record.imagery);
    EXPECT_FALSE(record.scalar);
    EXPECT_EQ(record.palette, -1);
    // With no declared roles the first three bands are taken as red, green and blue in file order.
    EXPECT_EQ(record.redBand, 1);
    EXPECT_EQ(record.greenBand, 2);
    EXPECT_EQ(record.blueBand, 3);
    // Bands are numbered from 1, so 0 means that no band has this role.
    EXPECT_EQ(record.nirBand, 0);
    EXPECT_EQ(record.image.pixel(4, 4), qRgba(60, 120, 180, 255));

    // Declared roles win; a band described as near-infrared takes that role.
    spec.bands = 4;
    spec.interpretations = {GCI_BlueBand, GCI_GreenBand, GCI_RedBand, GCI_Undefined};
    // Descriptions go by position, so NIR has to be the fourth entry to reach band 4.
    spec.descriptions = {"", "", "", "NIR"};
    writeRaster(dir / "bgrn.tif", spec, [](int b, int, int) { return b * 50; });
    RasterLayerRecord four;
    ASSERT_TRUE(tarvikLoadRasterLayer(qpath(dir / "bgrn.tif"), four, error)) << error.toStdString();
    EXPECT_EQ(four.bands, 4);
    EXPECT_EQ(four.redBand, 3);
    EXPECT_EQ(four.greenBand, 2);
    EXPECT_EQ(four.blueBand, 1);
    EXPECT_EQ(four.nirBand, 4);
    // The channels follow the declared roles and not the file order: red comes from band 3 (150),
    // green from band 2 (100) and blue from band 1 (50).
    EXPECT_EQ(four.image.pixel(0, 0), qRgba(150, 100, 50, 255));
}

TEST(RasterLayers, FailuresNameTheirCause)
{
    test::TempDir dir;
    RasterLayerRecord record;
    QString error;
    EXPECT_FALSE(tarvikLoadRasterLayer(qpath(dir / "missing.tif"), record, error));
    EXPECT_EQ(error, QStringLiteral("GDAL could not open the raster."));
    // This file exists but no raster driver recognises its content. It gives the same message as a
    // missing file.
    test::write_text_file(dir / "junk.tif", "not a raster");
    EXPECT_FALSE(tarvikLoadRasterLayer(qpath(dir / "junk.tif"), record, error));
    EXPECT_EQ(error, QStringLiteral("GDAL could not open the raster."));
    RasterLayerRecord memory;
    // A record that was never loaded has no path to read from again, and the rebuild reports that
    // with a message of its own.
    EXPECT_FALSE(tarvikRebuildRasterPreview(memory, error));
    EXPECT_EQ(error, QStringLiteral("Raster has no source path."));
    // Only no-data values: no preview.
    RasterSpec spec;
    spec.noData = -9999.0;
    // The file opens without trouble but has no valid value to take a range from, so the load
    // fails only at the preview step.
    writeRaster(dir / "void.tif", spec, [](int, int, int) { return -9999.0; });
    RasterLayerRecord empty;
    EXPECT_FALSE(tarvikLoadRasterLayer(qpath(dir / "void.tif"), empty, error));
    EXPECT_EQ(error, QStringLiteral("Could not create a raster preview."));
    EXPECT_EQ(empty.name, QStringLiteral("void.tif")) << "steps before the failure stay filled";
    EXPECT_EQ(empty.crs, QStringLiteral("EPSG:32633"));
}

// A GeoPackage: a layer without CRS holding a multi-point, then polygons in
// EPSG:32633 with gap IDs, names and areas, then a multi-line layer.
void writeVectors(const fs::path& path)
{
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GPKG");
    // Zero size, zero bands and an unknown type make a dataset for vector layers only.
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);

    // This layer comes first and has no reference, so the loader has to go past it to find a CRS.
    OGRLayerH points = GDALDatasetCreateLayer(ds, "points", nullptr, wkbMultiPoint, nullptr);
    ASSERT_NE(points, nullptr);
    {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(points));
        OGRGeometryH g = nullptr;
        char wkt[] = "MULTIPOINT ((1 2),(3 4))";
        // OGR_G_CreateFromWkt moves the pointer along the text as it parses. It therefore gets a
        // separate pointer to a writable array.
        char* p = wkt;
        OGR_G_CreateFromWkt(&p, nullptr, &g);
        // The Directly form hands the geometry to the feature. Destroying f later frees g as well,
        // and freeing g here would release it twice.
        OGR_F_SetGeometryDirectly(f, g);
        ASSERT_EQ(OGR_L_CreateFeature(points, f), OGRERR_NONE);
        OGR_F_Destroy(f);
    }

    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    OGRLayerH polys = GDALDatasetCreateLayer(ds, "gaps", srs, wkbPolygon, nullptr);
    ASSERT_NE(polys, nullptr);
    // The order sets the field indexes that addPolygon uses: 0 for gap_id, 1 for name and 2 for
    // area. The field big is never filled and serves only to check the type of a 64-bit integer.
    for (auto [name, type] : {std::pair{"gap_id", OFTInteger}, std::pair{"name", OFTString},
                              std::pair{"area", OFTReal}, std::pair{"big", OFTInteger64}}) {
        OGRFieldDefnH field = OGR_Fld_Create(name, type);
        OGR_L_CreateField(polys, field, TRUE);
        OGR_Fld_Destroy(field);
    }
    auto addPolygon = [&](const char* wktText, int gapId, const char* name) {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(polys));
        // Zero means that the field stays unset, which is not the same as storing 0: the test
        // expects NaN and no attribute for it.
        if (gapId > 0)
            OGR_F_SetFieldInteger(f, 0, gapId);
        OGR_F_SetFieldString(f, 1, name);
        OGR_F_SetFieldDouble(f, 2, 12.5);
        std::string copy = wktText;
        char* p = copy.data();
        OGRGeometryH g = nullptr;
        OGR_G_CreateFromWkt(&p, nullptr, &g);
        OGR_F_SetGeometryDirectly(f, g);
        ASSERT_EQ(OGR_L_CreateFeature(polys, f), OGRERR_NONE);
        OGR_F_Destroy(f);
    };
    // The inner ring makes a hole, so this one feature has to yield two drawn rings that share gap
    // 7.
    addPolygon("POLYGON ((0 0,10 0,10 10,0 10,0 0),(2 2,4 2,4 4,2 2))", 7, "holed");
    addPolygon("POLYGON ((20 0,30 0,30 10,20 0))", 0, "no gap");

    OGRLayerH lines = GDALDatasetCreateLayer(ds, "lines", srs, wkbMultiLineString, nullptr);
    {
        OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(lines));
        // The Z values and the two parts of unequal length check that each part becomes its own
        // element with its x and y intact.
        char wkt[] = "MULTILINESTRING Z ((0 0 1,5 5 2),(6 6 3,7 7 4,8 9 5))";
        char* p = wkt;
        OGRGeometryH g = nullptr;
        OGR_G_CreateFromWkt(&p, nullptr, &g);
        OGR_F_SetGeometryDirectly(f, g);
        ASSERT_EQ(OGR_L_CreateFeature(lines, f), OGRERR_NONE);
        OGR_F_Destroy(f);
    }
    // The reference serves both the polygon and the line layer, so it is released only after both
    // exist. The layers hold their own reference to it.
    OSRDestroySpatialReference(srs);
    GDALClose(ds);
}

TEST(VectorLayers, GeoPackageBecomesDrawnElements)
{
    test::TempDir dir;
    writeVectors(dir / "crowns.gpkg");
    VectorLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadVectorLayer(qpath(dir / "crowns.gpkg"), record, error)) << error.toStdString();
    EXPECT_EQ(record.name, QStringLiteral("crowns.gpkg"));
    EXPECT_EQ(record.crs, QStringLiteral("EPSG:32633")) << "the first layer with a CRS decides";
    EXPECT_TRUE(record.hasGapIds);
    EXPECT_TRUE(record.colorByGapId);
    EXPECT_EQ(record.attributeNames, (QStringList{"gap_id", "name", "area", "big"}));
    // 32-bit and 64-bit integer fields are reported as the same attribute type.
    EXPECT_EQ(record.attributeTypes.value("gap_id"), kVectorAttributeInteger);
    EXPECT_EQ(record.attributeTypes.value("big"), kVectorAttributeInteger);
    EXPECT_EQ(record.attributeTypes.value("area"), kVectorAttributeReal);
    EXPECT_EQ(record.attributeTypes.value("name"), 0);

    // Multi-points add nothing; the holed polygon gives two rings, the
    // second polygon one, the two-part line two open elements.
    ASSERT_EQ(record.features.size(), 5u);
    const QtVectorFeature& outer = record.features[0];
    const QtVectorFeature& hole = record.features[1];
    EXPECT_TRUE(outer.closed);
    EXPECT_TRUE(hole.closed);
    EXPECT_EQ(outer.vertices.size(), 5u);
    EXPECT_EQ(hole.vertices.size(), 4u);
    EXPECT_EQ(hole.vertices[1], QPointF(4, 2));
    // The value comes from gap_id, and the hole repeats the value and attributes of its polygon,
    // so each ring can be coloured without looking up the other.
    EXPECT_DOUBLE_EQ(outer.value, 7.0);
    EXPECT_DOUBLE_EQ(hole.value, 7.0);
    EXPECT_EQ(outer.attributes, hole.attributes);
    EXPECT_EQ(outer.attributes.value("name"), QStringLiteral("holed"));
    EXPECT_EQ(outer.attributes.value("area"), QStringLiteral("12.5"));
    // The loader sets no colour or label of its own, and a flat polygon leaves the list of heights
    // empty.
    EXPECT_FALSE(outer.color.isValid());
    EXPECT_TRUE(outer.label.isEmpty());
    EXPECT_TRUE(outer.zValues.empty());

    const QtVectorFeature& noGap = record.features[2];
    // NaN compares unequal to itself, so an equality check could not test this.
    EXPECT_TRUE(std::isnan(noGap.value)) << "an unset gap_id leaves the value NaN";
    EXPECT_FALSE(noGap.attributes.contains("gap_id"));

    EXPECT_FALSE(record.features[3].closed);
    EXPECT_EQ(record.features[3].vertices.size(), 2u);
    // The parts keep their file order, two vertices and then three. The last vertex is (8, 9),
    // with its height 5 left out of the QPointF.
    EXPECT_EQ(record.features[4].vertices.size(), 3u);
    EXPECT_EQ(record.features[4].vertices[2], QPointF(8, 9));
}

TEST(VectorLayers, UnreadableFilesFail)
{
    test::TempDir dir;
    // The extension suggests a GeoPackage, but the content decides. The missing file below has
    // another extension and gets the same message.
    test::write_text_file(dir / "broken.gpkg", "not a database");
    VectorLayerRecord record;
    QString error;
    EXPECT_FALSE(tarvikLoadVectorLayer(qpath(dir / "broken.gpkg"), record, error));
    EXPECT_EQ(error, QStringLiteral("GDAL/OGR could not open the vector layer."));
    EXPECT_FALSE(tarvikLoadVectorLayer(qpath(dir / "absent.shp"), record, error));
    EXPECT_EQ(error, QStringLiteral("GDAL/OGR could not open the vector layer."));
}

} // namespace
} // namespace tarvik
