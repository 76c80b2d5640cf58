// Products of the console tools on the real MixedConifer stand load as
// layers with the CRS and extent that GDAL's own information reports: the
// DTM and CHM GeoTIFFs, and the crown polygons as a GeoPackage.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/chm_tool.h"
#include "cli/dtm_tool.h"
#include "cli/trees_tool.h"
#include "runtime/gdal_registration.h"
#include "scene/layer_sources.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs a console tool's front end on the words as its command line.
template <typename Run>
int runTool(std::vector<std::string> words, Run run)
{
    // The list is taken by value so the program name can go in front, as in a real command line.
    // The six words of the DTM call become an argc of 7.
    words.insert(words.begin(), "TarvikCLI");
    std::vector<const char*> argv;
    // The pointers refer to the buffers of the strings in words, so they are collected after the
    // insert, which may move the strings, and words stays unchanged until run returns.
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    // The closing null keeps the rule argv[argc] == nullptr. It is not counted, because argc comes
    // from words.size().
    argv.push_back(nullptr);
    return run(static_cast<int>(words.size()), argv.data());
}

int runDtm(int argc, CliArgv argv)
{
    DtmCliOptions options;
    std::string error;
    // EXPECT is used because the ASSERT macros need a function returning void. After a failed
    // parse the tool still runs, with whatever the parser left in options.
    EXPECT_TRUE(parse_dtm_cli(argc, argv, options, error)) << error;
    return run_dtm_cli(options);
}

int runTrees(int argc, CliArgv argv)
{
    TreeCliOptions options;
    std::string error;
    EXPECT_TRUE(parse_tree_cli(argc, argv, options, error)) << error;
    return run_tree_cli(options);
}

// What gdalinfo -json says of a raster: the EPSG code of its reference and
// its corner coordinates.
struct GdalInfo {
    // Stays empty when the WKT does not end in an EPSG code, the same form in which the layer
    // record is expected to report a missing CRS.
    QString crs;
    QString wkt;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

GdalInfo gdalInfo(const fs::path& path)
{
    GdalInfo info;
    // When the open fails, the caller gets empty strings and zero corners along with the recorded
    // failure.
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << path;
    if (!ds)
        return info;
    char* args[] = {const_cast<char*>("-json"), nullptr};
    GDALInfoOptions* options = GDALInfoOptionsNew(args, nullptr);
    // The text is an allocation of its own, so the dataset can be closed before parsing. It is
    // freed only after the check that prints it on a parse error.
    char* text = GDALInfo(ds, options);
    GDALInfoOptionsFree(options);
    GDALClose(ds);
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray(text), &parseError).object();
    EXPECT_EQ(parseError.error, QJsonParseError::NoError) << text;
    CPLFree(text);
    const QString wkt = json.value("coordinateSystem").toObject().value("wkt").toString();
    // WKT gives IDs to nested parts such as axes and units too. The two closing brackets and the
    // end anchor pick the last ID, which belongs to the whole reference: a text ending in
    // ID["EPSG",32633]] gives 32633.
    static const QRegularExpression id(QStringLiteral("ID\\[\"EPSG\",(\\d+)\\]\\]\\s*$"));
    const QRegularExpressionMatch m = id.match(wkt);
    info.wkt = wkt;
    if (m.hasMatch())
        info.crs = QStringLiteral("EPSG:") + m.captured(1);
    const QJsonObject corners = json.value("cornerCoordinates").toObject();
    const QJsonArray ul = corners.value("upperLeft").toArray();
    const QJsonArray lr = corners.value("lowerRight").toArray();
    // In a north-up raster the upper left corner holds the smallest x and the largest y, and the
    // lower right corner the other two. A missing corner reads as 0.
    info.minX = ul.at(0).toDouble();
    info.maxY = ul.at(1).toDouble();
    info.maxX = lr.at(0).toDouble();
    info.minY = lr.at(1).toDouble();
    return info;
}

TEST(LayerSourcesRealData, MixedConiferProductsLoadAsLayers)
{
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.laz");
    ensure_gdal_registered();
    test::TempDir dir;
    const fs::path dtm = dir / "mc_dtm.tif";
    const fs::path chm = dir / "mc_chm.tif";
    const fs::path crowns = dir / "mc_crowns.geojson";
    ASSERT_EQ(runTool({"--tool", "dtm", "--input", sample.string(), "--output", dtm.string()}, runDtm), 0);
    ASSERT_EQ(runTool({"--tool", "chm", "--input", sample.string(), "--output", chm.string()}, run_chm_cli), 0);
    ASSERT_EQ(runTool({"--tool", "trees", "--input", sample.string(), "--output", (dir / "mc_trees.laz").string(),
                       "--crowns-geojson", crowns.string()},
                      runTrees),
              0);

    for (const fs::path& raster : {dtm, chm}) {
        SCOPED_TRACE(raster.filename().string());
        const GdalInfo info = gdalInfo(raster);
        RasterLayerRecord record;
        QString error;
        ASSERT_TRUE(tarvikLoadRasterLayer(QString::fromStdString(raster.string()), record, error))
            << error.toStdString();
        // The tools' products carry no reference today; the layer reports
        // what GDAL reports either way.
        EXPECT_EQ(record.crs, info.crs) << info.wkt.toStdString();
        EXPECT_TRUE(record.hasExtent);
        // GDAL's corners went through decimal text in the JSON, so they are compared with a small
        // tolerance.
        EXPECT_NEAR(record.minX, info.minX, 1e-6);
        EXPECT_NEAR(record.minY, info.minY, 1e-6);
        EXPECT_NEAR(record.maxX, info.maxX, 1e-6);
        EXPECT_NEAR(record.maxY, info.maxY, 1e-6);
        // The stand is about 90 m across.
        EXPECT_NEAR(record.maxX - record.minX, 90.0, 6.0);
        // Agreement with GDAL alone would also hold for a georeference the tool had written
        // wrongly. The fixed width and west edge tie the result to the real stand.
        EXPECT_NEAR(record.minX, 481260.0, 5.0);
        EXPECT_EQ(record.bands, 1);
        EXPECT_FALSE(record.image.isNull());
        EXPECT_LE(record.valueMin, record.valueMax);
    }

    // The crowns as a GeoPackage, as a user would keep them.
    const fs::path gpkg = dir / "mc_crowns.gpkg";
    GDALDatasetH source = GDALOpenEx(crowns.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(source, nullptr);
    char* args[] = {const_cast<char*>("-f"), const_cast<char*>("GPKG"), nullptr};
    GDALVectorTranslateOptions* options = GDALVectorTranslateOptionsNew(args, nullptr);
    // With no destination dataset given, GDAL creates the file at the path. It takes an array of
    // sources, here one handle.
    GDALDatasetH written = GDALVectorTranslate(gpkg.c_str(), nullptr, 1, &source, options, nullptr);
    GDALVectorTranslateOptionsFree(options);
    GDALClose(source);
    ASSERT_NE(written, nullptr);
    // The layer belongs to the dataset, so the count and the CRS are read before written is
    // closed.
    OGRLayerH layer = GDALDatasetGetLayer(written, 0);
    const GIntBig ogrFeatures = OGR_L_GetFeatureCount(layer, TRUE);
    QString ogrCrs;
    if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
        // The reference belongs to the layer. Identification changes it, so it works on a clone,
        // and only the clone is destroyed.
        OGRSpatialReferenceH copy = OSRClone(srs);
        OSRAutoIdentifyEPSG(copy);
        if (const char* code = OSRGetAuthorityCode(copy, nullptr))
            ogrCrs = QStringLiteral("EPSG:") + code;
        OSRDestroySpatialReference(copy);
    }
    // Closing writes out the GeoPackage, so it must come before the loader opens the same path.
    GDALClose(written);

    VectorLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadVectorLayer(QString::fromStdString(gpkg.string()), record, error)) << error.toStdString();
    EXPECT_GT(ogrFeatures, 50);
    // The loader makes one element per ring, so this equality needs crowns of a single part
    // without holes.
    EXPECT_EQ(static_cast<GIntBig>(record.features.size()), ogrFeatures) << "one ring per convex crown";
    if (!ogrCrs.isEmpty())
        EXPECT_EQ(record.crs, ogrCrs);
    for (const QtVectorFeature& f : record.features) {
        ASSERT_TRUE(f.closed);
        // A closed ring repeats its first vertex at the end, so even a triangle has four.
        ASSERT_GE(f.vertices.size(), 4u);
        EXPECT_NEAR(f.vertices[0].x(), 481305.0, 60.0);
        EXPECT_NEAR(f.vertices[0].y(), 3812966.0, 60.0);
    }
}

} // namespace
} // namespace tarvik
