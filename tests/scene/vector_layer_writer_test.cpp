/*
 * Writes small in-memory vector layers into a temporary folder with tarvikWriteVectorLayer and
 * checks what comes out, either by reading the file back through OGR or by looking at its text and
 * at the files left in the folder. The layers are built by hand from vertices, a closed flag and
 * string attributes, and small readers turn the written result into names and WKT that compare
 * directly. Tests that expect a file register the GDAL drivers first, because GDAL can open or
 * create a format only once its driver is registered. Failure cases compare the exact error text
 * and the folder's contents.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "runtime/gdal_registration.h"
#include "scene/vector_layer_writer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::test::read_text_file;
using tarvik::test::TempDir;
using tarvik::test::write_text_file;

namespace {

QtVectorFeature feature(std::vector<QPointF> vertices, bool closed, QMap<QString, QString> attributes = {})
{
    QtVectorFeature f;
    f.vertices = std::move(vertices);
    f.closed = closed;
    f.attributes = std::move(attributes);
    return f;
}

// The layer of the acceptance check: n integer, v real, an undeclared "note".
VectorLayerRecord mixedLayer()
{
    VectorLayerRecord layer;
    // "note" has no declared type and no declared name, so its column can come only from the first
    // feature, and it is expected as a string.
    layer.attributeTypes = {{"n", kVectorAttributeInteger}, {"v", kVectorAttributeReal}};
    layer.attributeNames = {"n", "v"};
    // Each feature stands for one geometry rule. Three closed vertices give a polygon, two closed
    // vertices only a line because they enclose nothing, one vertex a point, and none at all no
    // record. Four features therefore yield three geometries.
    layer.features = {
        feature({{0, 0}, {1, 0}, {1, 1}}, true, {{"n", "abc"}, {"v", "2.5"}, {"note", "x"}}),
        feature({{2, 2}, {3, 3}}, true, {{"n", "42"}}),
        feature({{5, 6}}, false),
        feature({}, false), // nothing to write
    };
    return layer;
}

// Owns one open dataset for the length of a scope. Layers fetched from it belong to the dataset
// and are valid only while it lives. A failed open leaves the handle null, which the destructor
// tolerates.
struct Dataset {
    explicit Dataset(const fs::path& path)
        : handle(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY))
    {
    }
    ~Dataset()
    {
        if (handle != nullptr)
            GDALClose(GDALDataset::ToHandle(handle));
    }
    GDALDataset* handle;
};

std::vector<std::string> fieldNames(OGRLayer* layer)
{
    std::vector<std::string> names;
    for (int i = 0; i < layer->GetLayerDefn()->GetFieldCount(); ++i)
        names.push_back(layer->GetLayerDefn()->GetFieldDefn(i)->GetNameRef());
    return names;
}

std::vector<std::string> geometriesAsText(OGRLayer* layer)
{
    std::vector<std::string> wkt;
    // The read cursor belongs to the layer, so an earlier pass may have left it anywhere; without
    // the rewind features could be missing from the list.
    layer->ResetReading();
    while (OGRFeature* f = layer->GetNextFeature()) {
        // The geometry is owned by the feature, so its text has to be taken before the feature is
        // destroyed.
        wkt.push_back(f->GetGeometryRef()->exportToWkt());
        OGRFeature::DestroyFeature(f);
    }
    return wkt;
}

// Error output is merged into the result so that a failed check, which prints this text, also
// shows what ogrinfo complained about. If the process cannot be started the result is empty.
std::string runOgrinfo(const fs::path& path)
{
    std::string output;
    if (FILE* pipe = ::popen(("ogrinfo -al '" + path.string() + "' 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

bool haveOgrinfo() { return std::system("command -v ogrinfo > /dev/null 2>&1") == 0; }

} // namespace

TEST(VectorLayerWriter, GeoPackageHoldsTheFieldsGeometriesAndCrs)
{
    ensure_gdal_registered();
    TempDir dir;
    const fs::path out = dir / "sub/out.gpkg"; // missing folders are made
    QString error;
    // The blanks around the CRS text are deliberate: they must be ignored, since the reference is
    // expected to arrive as EPSG 32633 below.
    ASSERT_TRUE(tarvikWriteVectorLayer(mixedLayer(), QString::fromStdString(out.string()), " EPSG:32633 ", error))
        << error.toStdString();
    // Only the finished file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator{}), 1);

    Dataset ds(out);
    ASSERT_NE(ds.handle, nullptr);
    OGRLayer* layer = ds.handle->GetLayer(0);
    // The layer takes its name from the file name without the suffix.
    EXPECT_STREQ(layer->GetName(), "out");
    EXPECT_EQ(fieldNames(layer), (std::vector<std::string>{"n", "v", "note"}));
    EXPECT_EQ(layer->GetLayerDefn()->GetFieldDefn(0)->GetType(), OFTInteger64);
    EXPECT_EQ(layer->GetLayerDefn()->GetFieldDefn(1)->GetType(), OFTReal);
    EXPECT_EQ(layer->GetLayerDefn()->GetFieldDefn(2)->GetType(), OFTString);
    // The input triangle has three vertices; the fourth point of the polygon is the first one
    // repeated to close the ring.
    EXPECT_EQ(geometriesAsText(layer),
              (std::vector<std::string>{"POLYGON ((0 0,1 0,1 1,0 0))", "LINESTRING (2 2,3 3)", "POINT (5 6)"}));
    ASSERT_NE(layer->GetSpatialRef(), nullptr);
    EXPECT_STREQ(layer->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
    // geometriesAsText has read the layer to its end, so it must be rewound before the first
    // feature can be fetched again.
    layer->ResetReading();
    OGRFeature* first = layer->GetNextFeature();
    EXPECT_EQ(first->GetFieldAsInteger64(0), 0); // "abc" is not a number
    EXPECT_DOUBLE_EQ(first->GetFieldAsDouble(1), 2.5);
    EXPECT_STREQ(first->GetFieldAsString(2), "x");
    OGRFeature::DestroyFeature(first);
    OGRFeature* second = layer->GetNextFeature();
    EXPECT_EQ(second->GetFieldAsInteger64(0), 42);
    OGRFeature::DestroyFeature(second);

    // The skip returns from the test at once, so it stands after the OGR checks, which have then
    // already run and can still fail the test.
    if (!haveOgrinfo())
        GTEST_SKIP() << "ogrinfo is not installed; the file was checked through OGR only";
    const std::string text = runOgrinfo(out);
    EXPECT_NE(text.find("POLYGON ((0 0,1 0,1 1,0 0))"), std::string::npos) << text;
    EXPECT_NE(text.find("LINESTRING (2 2,3 3)"), std::string::npos) << text;
    EXPECT_NE(text.find("POINT (5 6)"), std::string::npos) << text;
    EXPECT_NE(text.find("n (Integer64) = 0"), std::string::npos) << text;
    EXPECT_NE(text.find("v (Real) = 2.5"), std::string::npos) << text;
    EXPECT_NE(text.find("note (String) = x"), std::string::npos) << text;
    EXPECT_NE(text.find("32633"), std::string::npos) << text;
}

TEST(VectorLayerWriter, JsonSuffixWritesGeoJsonAndUnreadableCrsGivesNoReference)
{
    ensure_gdal_registered();
    TempDir dir;
    const fs::path out = dir / "out.json";
    QString error;
    // A reference that cannot be parsed does not fail the write; the file is produced without one.
    ASSERT_TRUE(tarvikWriteVectorLayer(mixedLayer(), QString::fromStdString(out.string()), "not a crs", error))
        << error.toStdString();
    const std::string text = read_text_file(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '{');
    EXPECT_NE(text.find("FeatureCollection"), std::string::npos);
    EXPECT_EQ(text.find("\"crs\""), std::string::npos);

    // GeoJSON and GeoPackage readers supply a reference of their own when none
    // was written; a Shapefile without a .prj shows that the layer has none.
    VectorLayerRecord polygons;
    polygons.features = {feature({{0, 0}, {4, 0}, {4, 4}}, true)};
    const fs::path shp = dir / "nocrs.shp";
    ASSERT_TRUE(tarvikWriteVectorLayer(polygons, QString::fromStdString(shp.string()), "not a crs", error));
    EXPECT_TRUE(fs::exists(shp));
    EXPECT_FALSE(fs::exists(dir / "nocrs.prj"));
}

// A CRS text comes from project files; one that names a file must not make
// GDAL read that file (here a WKT the parser would otherwise take).
TEST(VectorLayerWriter, CrsTextNamingAFileIsNotRead)
{
    ensure_gdal_registered();
    TempDir dir;
    const fs::path wkt = dir / "crs.wkt";
    OGRSpatialReference srs;
    ASSERT_EQ(srs.importFromEPSG(3067), OGRERR_NONE);
    // exportToWkt allocates the string and leaves it to the caller, who must release it with
    // CPLFree once it has been copied to disk.
    char* text = nullptr;
    ASSERT_EQ(srs.exportToWkt(&text), OGRERR_NONE);
    write_text_file(wkt, text);
    CPLFree(text);
    VectorLayerRecord polygons;
    polygons.features = {feature({{0, 0}, {4, 0}, {4, 4}}, true)};
    const fs::path shp = dir / "fromfile.shp";
    QString error;
    // The path is passed as the CRS text itself. The file holds valid WKT, so a .prj beside the
    // Shapefile would show that the path had been followed.
    ASSERT_TRUE(tarvikWriteVectorLayer(polygons, QString::fromStdString(shp.string()),
                                       QString::fromStdString(wkt.string()), error));
    EXPECT_TRUE(fs::exists(shp));
    EXPECT_FALSE(fs::exists(dir / "fromfile.prj"));
}

TEST(VectorLayerWriter, ColumnsFollowDeclaredOrderAndDropUnknownNames)
{
    ensure_gdal_registered();
    TempDir dir;
    VectorLayerRecord layer;
    // "b" is declared in both lists but no feature carries it, while "a" has a type but is not in
    // attributeNames. "b" still gets a column, and only one although it is named twice.
    layer.attributeTypes = {{"b", 0}, {"a", kVectorAttributeReal}};
    // "ghost" is neither declared nor used by a feature: no column.
    layer.attributeNames = {"b", "ghost", "b"};
    // The fourth vertex lies 1e-13 from the first and counts as the closing point, so the ring has
    // four points, not five.
    layer.features = {feature({{0, 0}, {1, 0}, {1, 1}, {0, 0.0000000000001}}, true, {{"z", "1"}, {"a", "x"}}),
                      feature({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}}, false)};
    const fs::path out = dir / "cols.gpkg";
    QString error;
    ASSERT_TRUE(tarvikWriteVectorLayer(layer, QString::fromStdString(out.string()), "", error));
    Dataset ds(out);
    OGRLayer* written = ds.handle->GetLayer(0);
    // Declared names first, then the others in name order.
    EXPECT_EQ(fieldNames(written), (std::vector<std::string>{"b", "a", "z"}));
    // A ring closed up to rounding is not closed twice; five open vertices stay a line.
    EXPECT_EQ(geometriesAsText(written),
              (std::vector<std::string>{"POLYGON ((0 0,1 0,1 1,0 0))", "LINESTRING (0 0,1 1,2 0,3 1,4 0)"}));
    written->ResetReading();
    OGRFeature* f = written->GetNextFeature();
    EXPECT_DOUBLE_EQ(f->GetFieldAsDouble(1), 0.0); // "x" is not a number
    OGRFeature::DestroyFeature(f);
}

TEST(VectorLayerWriter, ShapefileCompanionsReplaceTheOldSetTogether)
{
    ensure_gdal_registered();
    TempDir dir;
    VectorLayerRecord polygons;
    polygons.features = {feature({{0, 0}, {4, 0}, {4, 4}}, true, {{"name", "plot"}})};
    const QString out = QString::fromStdString((dir / "plots.shp").string());
    QString error;
    ASSERT_TRUE(tarvikWriteVectorLayer(polygons, out, "EPSG:4326", error)) << error.toStdString();
    EXPECT_TRUE(fs::exists(dir / "plots.prj"));
    // A .qix is a spatial index over the shapes of the old file; beside new shapes it would lead
    // readers to wrong records.
    write_text_file(dir / "plots.qix", "stale index");

    // Rewritten without a reference: the old .prj and index must not survive.
    polygons.features.push_back(feature({{10, 10}, {14, 10}, {14, 14}}, true, {{"name", "second"}}));
    // This write creates no .prj of its own, so one found afterwards could only be left over from
    // the first write.
    ASSERT_TRUE(tarvikWriteVectorLayer(polygons, out, "", error)) << error.toStdString();
    EXPECT_FALSE(fs::exists(dir / "plots.prj"));
    EXPECT_FALSE(fs::exists(dir / "plots.qix"));
    for (const char* ext : {"shp", "shx", "dbf"})
        EXPECT_TRUE(fs::exists(dir / (std::string("plots.") + ext))) << ext;
    Dataset ds(dir / "plots.shp");
    ASSERT_NE(ds.handle, nullptr);
    EXPECT_EQ(ds.handle->GetLayer(0)->GetFeatureCount(), 2);
    int files = 0;
    // rfind with position 0 matches only at the start of the name, which makes it a prefix test:
    // ".plots" counts, "plots.shp" does not.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        files += entry.path().filename().string().rfind(".plots", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 0); // no temporary file left behind
}

TEST(VectorLayerWriter, FailedWriteKeepsTheExistingFile)
{
    ensure_gdal_registered();
    TempDir dir;
    VectorLayerRecord polygons;
    polygons.features = {feature({{0, 0}, {4, 0}, {4, 4}}, true)};
    const QString out = QString::fromStdString((dir / "plots.shp").string());
    QString error;
    ASSERT_TRUE(tarvikWriteVectorLayer(polygons, out, "", error));
    // The bytes are kept so that the comparison after the failure would also notice a file that
    // was rewritten or cut short.
    const std::string before = read_text_file(dir / "plots.shp");

    // A Shapefile holds one geometry type: a point after a polygon cannot be written.
    polygons.features.push_back(feature({{1, 1}}, false));
    EXPECT_FALSE(tarvikWriteVectorLayer(polygons, out, "", error));
    EXPECT_EQ(error, "Could not write a vector feature.");
    EXPECT_EQ(read_text_file(dir / "plots.shp"), before);
    // The three entries are the .shp, .shx and .dbf of the first write; without a CRS there is no
    // .prj, and a leftover of the failed write would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

TEST(VectorLayerWriter, RefusesSuffixesWithoutAVectorDriver)
{
    TempDir dir;
    // GDAL knows KML and CSV as formats, yet both are refused with the same text as a name that
    // has no suffix at all.
    for (const char* name : {"out.kml", "out.csv", "out"}) {
        QString error;
        EXPECT_FALSE(tarvikWriteVectorLayer(mixedLayer(), QString::fromStdString((dir / name).string()), "", error))
            << name;
        EXPECT_EQ(error, "The requested vector output driver is unavailable.");
    }
    // A refusal must come before anything is created, so not even an empty file may remain.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
