#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/vector_tools.h"
#include "runtime/process.h"
#include "support/test_support.h"
#include "vector_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FixtureFeature;
using test::FixtureLayer;
using test::write_vector_fixture;

constexpr const char* kSquare = "POLYGON ((0 0,10 0,10 10,0 10,0 0))";

// What GDAL reads back from an output: the oracle of the tests.
struct LayerSummary {
    std::string name;
    OGRwkbGeometryType type = wkbUnknown;
    std::string crs_authority_code; // "EPSG:4326", empty without a CRS
    std::vector<std::pair<std::string, OGRFieldType>> fields;
    std::vector<std::unique_ptr<OGRFeature>> features;
};

LayerSummary read_layer(const fs::path& path) {
    LayerSummary out;
    GdalDatasetCloser dataset(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    EXPECT_TRUE(dataset) << path;
    if (!dataset)
        return out;
    GDALDataset* ds = GDALDataset::FromHandle(dataset.get());
    EXPECT_EQ(ds->GetLayerCount(), 1);
    OGRLayer* layer = ds->GetLayer(0);
    out.name = layer->GetName();
    out.type = wkbFlatten(layer->GetGeomType());
    if (const OGRSpatialReference* srs = layer->GetSpatialRef(); srs && srs->GetAuthorityName(nullptr))
        out.crs_authority_code = std::string(srs->GetAuthorityName(nullptr)) + ":" + srs->GetAuthorityCode(nullptr);
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int i = 0; i < definition->GetFieldCount(); ++i)
        out.fields.emplace_back(definition->GetFieldDefn(i)->GetNameRef(), definition->GetFieldDefn(i)->GetType());
    while (OGRFeature* feature = layer->GetNextFeature())
        out.features.emplace_back(feature);
    return out;
}

double total_area(const LayerSummary& layer) {
    double area = 0.0;
    for (const auto& feature : layer.features)
        if (const OGRGeometry* g = feature->GetGeometryRef(); g && !g->IsEmpty())
            area += OGR_G_Area(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(g)));
    return area;
}

// The same question answered by GDAL's own SQL (SpatiaLite functions), written
// to a one-value CSV by ogr2ogr.
double sql_area(const fs::path& scratch, const fs::path& input, const std::string& sql) {
    const fs::path csv = scratch / "sql_area.csv";
    fs::remove(csv);
    std::string error;
    if (!run_external_process("/usr/bin/ogr2ogr", {"-f", "CSV", csv.string(), input.string(), "-dialect", "SQLite",
                                                   "-sql", sql},
                              60000, &error)) {
        ADD_FAILURE() << "ogr2ogr failed: " << error;
        return -1.0;
    }
    std::ifstream in(csv);
    std::string header, value;
    std::getline(in, header);
    std::getline(in, value);
    return std::stod(value);
}

std::string file_bytes(const fs::path& path) { return test::read_text_file(path); }

class VectorToolsTest : public ::testing::Test {
protected:
    void SetUp() override { register_ogr_drivers(); }

    // A polygon layer in a projected CRS with a zone field spelled in capitals.
    fs::path zones(const std::string& name = "zones.gpkg") {
        const fs::path path = dir_ / name;
        write_vector_fixture(path, "GPKG",
                             {{"zones", "EPSG:32633", wkbPolygon, {{"ZONE"}, {"code", OFTInteger}},
                               {{"POLYGON ((0 0,10 0,10 10,0 10,0 0))", {{"ZONE", "b"}, {"code", "1"}}},
                                {"POLYGON ((10 0,20 0,20 10,10 10,10 0))", {{"ZONE", "a"}, {"code", "2"}}},
                                {"POLYGON ((0 10,10 10,10 20,0 20,0 10))", {{"code", "3"}}},
                                {"POLYGON ((15 5,30 5,30 10,15 10,15 5))", {{"ZONE", "a"}, {"code", "4"}}},
                                {"", {{"ZONE", "c"}}}}}});
        return path;
    }

    test::TempDir dir_;
};

TEST_F(VectorToolsTest, ChoosesTheOutputDriverByLowerCasedExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/out.gpkg", "GPKG"},          {"OUT.GPKG", "GPKG"},           {"x.geojson", "GeoJSON"},
        {"x.JSON", "GeoJSON"},           {"x.shp", "ESRI Shapefile"},    {"x.kml", "ESRI Shapefile"},
        {"x.txt", "ESRI Shapefile"},     {"noext", "ESRI Shapefile"},    {".gpkg", "ESRI Shapefile"},
        {"dir.gpkg/name", "ESRI Shapefile"}};
    for (const auto& [path, driver] : cases)
        EXPECT_EQ(vector_tool_driver_for_path(path), driver) << path;
}

TEST_F(VectorToolsTest, MergeUnitesSchemasByNameAndTransformsIntoTheFirstCrs) {
    const fs::path a = dir_ / "a.gpkg";
    const fs::path b = dir_ / "b.gpkg";
    write_vector_fixture(a, "GPKG",
                         {{"a", "EPSG:4326", wkbPoint,
                           {{"ID", OFTInteger}, {"height", OFTReal}, {"name", OFTString}, {"d", OFTDate}},
                           {{"POINT (10 50)", {{"ID", "7"}, {"height", "12.5"}, {"name", "oak"}, {"d", "2024/05/01"}}},
                            {"", {{"ID", "8"}}}}}});
    // Longitude 10, latitude 0 in Web Mercator.
    write_vector_fixture(b, "GPKG",
                         {{"b", "EPSG:3857", wkbPoint, {{"height", OFTString}, {"area", OFTReal}},
                           {{"POINT (1113194.90793274 0)", {{"height", "3.25"}, {"area", "4.5"}}}}}});
    const fs::path out = dir_ / "OUT.GPKG";
    std::string error = "stale";
    ASSERT_TRUE(vector_tool_merge({a, b}, out, "", error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(file_bytes(out).substr(0, 16), std::string("SQLite format 3\0", 16));

    const LayerSummary layer = read_layer(out);
    EXPECT_EQ(layer.name, "OUT");
    EXPECT_EQ(layer.crs_authority_code, "EPSG:4326");
    const std::vector<std::pair<std::string, OGRFieldType>> fields = {
        {"ID", OFTInteger}, {"area", OFTReal}, {"d", OFTString}, {"height", OFTReal}, {"name", OFTString}};
    EXPECT_EQ(layer.fields, fields);
    ASSERT_EQ(layer.features.size(), 2u); // the feature without geometry is not written
    EXPECT_STREQ(layer.features[0]->GetFieldAsString("d"), "2024/05/01");
    EXPECT_EQ(layer.features[0]->GetFieldAsInteger("ID"), 7);
    EXPECT_DOUBLE_EQ(layer.features[1]->GetFieldAsDouble("height"), 3.25);
    const OGRPoint* moved = layer.features[1]->GetGeometryRef()->toPoint();
    EXPECT_NEAR(moved->getX(), 10.0, 1e-9);
    EXPECT_NEAR(moved->getY(), 0.0, 1e-9);

    // An input that does not open stops before anything is written.
    const fs::path missing = dir_ / "missing.gpkg";
    const fs::path out2 = dir_ / "never.gpkg";
    EXPECT_FALSE(vector_tool_merge({a, missing}, out2, "", error));
    EXPECT_EQ(error, "Could not open " + missing.string());
    EXPECT_FALSE(fs::exists(out2));
    EXPECT_FALSE(vector_tool_merge({}, out2, "", error));
    EXPECT_EQ(error, "Select at least one vector input.");
}

TEST_F(VectorToolsTest, MergeWithoutAnyCrsWritesCoordinatesUnchanged) {
    // GeoJSON is always WGS 84, so the CRS-less inputs are a Shapefile without
    // a .prj and a GeoPackage layer stored without a CRS.
    const fs::path a = dir_ / "a.shp";
    const fs::path b = dir_ / "b.gpkg";
    write_vector_fixture(a, "ESRI Shapefile", {{"a", "", wkbPoint, {}, {{"POINT (1 2)"}}}});
    write_vector_fixture(b, "GPKG", {{"b", "", wkbPoint, {}, {{"POINT (3 4)"}}}});
    const fs::path out = dir_ / "merged.shp";
    std::string error;
    ASSERT_TRUE(vector_tool_merge({a, b}, out, "not a crs", error)) << error;
    const LayerSummary layer = read_layer(out);
    EXPECT_EQ(layer.crs_authority_code, "");
    ASSERT_EQ(layer.features.size(), 2u);
    EXPECT_DOUBLE_EQ(layer.features[1]->GetGeometryRef()->toPoint()->getX(), 3.0);
}

// Layers whose systems PROJ cannot relate are refused instead of being written
// untransformed into the target system.
TEST_F(VectorToolsTest, MergeAndClipRefuseSystemsThatCannotBeRelated) {
    const fs::path local = dir_ / "local.gpkg";
    write_vector_fixture(local, "GPKG",
                         {{"local", R"(LOCAL_CS["site grid",LOCAL_DATUM["site",0],UNIT["metre",1],AXIS["x",EAST],AXIS["y",NORTH]])",
                           wkbPolygon, {}, {{kSquare}}}});
    const fs::path input = zones();
    std::string error;
    const fs::path merged = dir_ / "merged.gpkg";
    EXPECT_FALSE(vector_tool_merge({input, local}, merged, "", error));
    EXPECT_EQ(error, "Could not create the vector coordinate transformation.");
    EXPECT_FALSE(fs::exists(merged));
    const fs::path clipped = dir_ / "clipped.gpkg";
    EXPECT_FALSE(vector_tool_clip(input, local, clipped, error, true));
    EXPECT_EQ(error, "Could not create the vector coordinate transformation.");
    EXPECT_FALSE(fs::exists(clipped));
}

TEST_F(VectorToolsTest, DissolveGroupsByFieldTextInByteOrder) {
    const fs::path input = zones();
    const fs::path out = dir_ / "dissolved.gpkg";
    std::string error;
    ASSERT_TRUE(vector_tool_dissolve(input, out, "zone", error)) << error;
    const LayerSummary layer = read_layer(out);
    ASSERT_EQ(layer.fields.size(), 1u);
    EXPECT_EQ(layer.fields[0].first, "zone");
    ASSERT_EQ(layer.features.size(), 3u);
    EXPECT_STREQ(layer.features[0]->GetFieldAsString(0), "");
    EXPECT_STREQ(layer.features[1]->GetFieldAsString(0), "a");
    EXPECT_STREQ(layer.features[2]->GetFieldAsString(0), "b");
    EXPECT_EQ(layer.crs_authority_code, "EPSG:32633");
    // Zone a: two overlapping rectangles (100 + 75 - 25).
    EXPECT_NEAR(OGR_G_Area(OGRGeometry::ToHandle(layer.features[1]->GetGeometryRef())), 150.0, 1e-9);
    const double oracle =
        sql_area(dir_.path(), input, "SELECT ST_Area(ST_Union(geom)) AS a FROM zones WHERE ZONE = 'a'");
    EXPECT_NEAR(OGR_G_Area(OGRGeometry::ToHandle(layer.features[1]->GetGeometryRef())), oracle, oracle * 1e-3);

    ASSERT_TRUE(vector_tool_dissolve(input, dir_ / "all.geojson", "", error)) << error;
    const LayerSummary all = read_layer(dir_ / "all.geojson");
    ASSERT_EQ(all.features.size(), 1u);
    const double all_oracle = sql_area(dir_.path(), input, "SELECT ST_Area(ST_Union(geom)) AS a FROM zones");
    EXPECT_NEAR(total_area(all), all_oracle, all_oracle * 1e-3);
}

// Failures before the output is made leave an existing output byte for byte.
TEST_F(VectorToolsTest, FailuresLeaveAnExistingOutputUntouched) {
    const fs::path input = zones();
    const fs::path out = dir_ / "kept.gpkg";
    std::string error;
    ASSERT_TRUE(vector_tool_dissolve(input, out, "", error)) << error;
    const std::string before = file_bytes(out);

    EXPECT_FALSE(vector_tool_dissolve(input, out, "nosuchfield", error));
    EXPECT_EQ(error, "The selected dissolve field was not found.");
    EXPECT_EQ(file_bytes(out), before);

    const fs::path empty_mask = dir_ / "mask.gpkg";
    write_vector_fixture(empty_mask, "GPKG", {{"mask", "EPSG:32633", wkbPolygon, {{"n"}}, {{"", {{"n", "x"}}}}}});
    EXPECT_FALSE(vector_tool_clip(input, empty_mask, out, error, true));
    EXPECT_EQ(error, "The clipping layer has no usable geometry.");
    EXPECT_EQ(file_bytes(out), before);

    EXPECT_FALSE(vector_tool_reproject(dir_ / "nothing.gpkg", out, "", "EPSG:4326", error));
    EXPECT_EQ(error, "Could not open the vector input.");
    EXPECT_FALSE(vector_tool_assign_crs(input, out, "", error));
    EXPECT_EQ(error, "The assigned CRS is not valid.");
    EXPECT_EQ(file_bytes(out), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3)
        << "no temporary file may stay behind";
}

TEST_F(VectorToolsTest, RefusesAnOutputThatIsAnInputOrAFolder) {
    const fs::path input = zones("roads.shp.gpkg");
    const std::string before = file_bytes(input);
    std::string error;
    EXPECT_FALSE(vector_tool_buffer(input, input, 5.0, 8, false, error));
    EXPECT_EQ(error, "The output would replace an input: " + input.string());
    EXPECT_FALSE(vector_tool_reproject(input, input, "", "EPSG:4326", error));
    EXPECT_FALSE(vector_tool_merge({input}, dir_ / "." / input.filename(), "", error));
    EXPECT_EQ(file_bytes(input), before);

    const fs::path folder = dir_ / "folder.shp";
    fs::create_directory(folder);
    test::write_text_file(folder / "inside.txt", "keep");
    EXPECT_FALSE(vector_tool_assign_crs(input, folder, "EPSG:32633", error));
    EXPECT_EQ(error, "The output path is a folder: " + folder.string());
    EXPECT_EQ(test::read_text_file(folder / "inside.txt"), "keep");
}

TEST_F(VectorToolsTest, ClipKeepsInsideOrOutsideParts) {
    const fs::path input = zones();
    const fs::path mask = dir_ / "mask.geojson";
    write_vector_fixture(mask, "GeoJSON", {{"mask", "EPSG:32633", wkbPolygon, {}, {{"POLYGON ((-1 -1,12 -1,12 12,-1 12,-1 -1))"}}}});

    std::string error;
    const fs::path inside = dir_ / "inside.gpkg";
    ASSERT_TRUE(vector_tool_clip(input, mask, inside, error, true)) << error;
    LayerSummary kept = read_layer(inside);
    // Feature 4 (15..30) does not touch the mask; 1 lies inside, 2 and 3 are cut.
    ASSERT_EQ(kept.features.size(), 3u);
    EXPECT_EQ(kept.features[0]->GetFieldAsInteger("code"), 1);
    EXPECT_NEAR(total_area(kept), 100.0 + 20.0 + 20.0, 1e-9);
    EXPECT_EQ(kept.fields.size(), 2u);

    const fs::path outside = dir_ / "outside.shp";
    ASSERT_TRUE(vector_tool_clip(input, mask, outside, error, false)) << error;
    LayerSummary rest = read_layer(outside);
    ASSERT_EQ(rest.features.size(), 3u); // feature 1 lies wholly inside: nothing written for it
    EXPECT_EQ(rest.features[0]->GetFieldAsInteger("code"), 2);
    EXPECT_NEAR(total_area(rest), 80.0 + 80.0 + 75.0, 1e-9);
}

TEST_F(VectorToolsTest, BufferAreasAgreeWithGdalSql) {
    const fs::path input = zones();
    std::string error;
    const fs::path single = dir_ / "buffer.gpkg";
    ASSERT_TRUE(vector_tool_buffer(input, single, 2.5, 30, false, error)) << error;
    LayerSummary each = read_layer(single);
    EXPECT_EQ(each.type, wkbMultiPolygon);
    ASSERT_EQ(each.features.size(), 4u);
    EXPECT_EQ(each.fields.size(), 2u);
    const double each_oracle = sql_area(dir_.path(), input, "SELECT SUM(ST_Area(ST_Buffer(geom, 2.5, 30))) AS a FROM zones");
    EXPECT_NEAR(total_area(each), each_oracle, each_oracle * 1e-3);

    const fs::path merged = dir_ / "buffer_dissolved.geojson";
    ASSERT_TRUE(vector_tool_buffer(input, merged, 2.5, 30, true, error)) << error;
    LayerSummary one = read_layer(merged);
    ASSERT_EQ(one.features.size(), 1u);
    EXPECT_TRUE(one.fields.empty());
    const double union_oracle =
        sql_area(dir_.path(), input, "SELECT ST_Area(ST_Union(ST_Buffer(geom, 2.5, 30))) AS a FROM zones");
    EXPECT_NEAR(total_area(one), union_oracle, union_oracle * 1e-3);

    // Zero segments count as one, so both give the same vertex count.
    const fs::path points = dir_ / "points.gpkg";
    write_vector_fixture(points, "GPKG", {{"points", "EPSG:32633", wkbPoint, {}, {{"POINT (5 5)"}}}});
    ASSERT_TRUE(vector_tool_buffer(points, dir_ / "s0.gpkg", 1.0, 0, false, error)) << error;
    ASSERT_TRUE(vector_tool_buffer(points, dir_ / "s1.gpkg", 1.0, 1, false, error)) << error;
    auto vertices = [](const LayerSummary& layer) {
        const OGRGeometry* g = layer.features.at(0)->GetGeometryRef();
        const OGRPolygon* polygon = wkbFlatten(g->getGeometryType()) == wkbMultiPolygon
                                        ? g->toMultiPolygon()->getGeometryRef(0)
                                        : g->toPolygon();
        return polygon->getExteriorRing()->getNumPoints();
    };
    EXPECT_EQ(vertices(read_layer(dir_ / "s0.gpkg")), vertices(read_layer(dir_ / "s1.gpkg")));

    // A negative distance that swallows a feature still writes it, empty.
    ASSERT_TRUE(vector_tool_buffer(input, dir_ / "shrunk.gpkg", -6.0, 8, false, error)) << error;
    EXPECT_EQ(read_layer(dir_ / "shrunk.gpkg").features.size(), 4u);
}

TEST_F(VectorToolsTest, ReprojectAndAssignCrsWriteEveryShapefileCompanion) {
    const fs::path input = dir_ / "plots.gpkg";
    write_vector_fixture(input, "GPKG",
                         {{"plots", "EPSG:4326", wkbPoint, {{"plot_id"}, {"very_long_field_name", OFTReal}},
                           {{"POINT (-122.5 45.25)", {{"plot_id", "P1"}, {"very_long_field_name", "2.5"}}}}}});
    const fs::path out = dir_ / "plots_utm.shp";
    std::string error;
    ASSERT_TRUE(vector_tool_reproject(input, out, "", "EPSG:32610", error)) << error;
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
        EXPECT_TRUE(fs::exists(dir_ / (std::string("plots_utm") + ext))) << ext;
    LayerSummary layer = read_layer(out);
    ASSERT_EQ(layer.features.size(), 1u);
    double x = -122.5, y = 45.25, z = 0.0;
    ASSERT_TRUE(test::ogr_transform("EPSG:4326", "EPSG:32610", x, y, z));
    EXPECT_NEAR(layer.features[0]->GetGeometryRef()->toPoint()->getX(), x, 1e-6);
    EXPECT_NEAR(layer.features[0]->GetGeometryRef()->toPoint()->getY(), y, 1e-6);
    EXPECT_STREQ(layer.features[0]->GetFieldAsString("plot_id"), "P1");

    // Same source and target: an identical copy.
    ASSERT_TRUE(vector_tool_reproject(input, dir_ / "same.geojson", "", "EPSG:4326", error)) << error;
    EXPECT_DOUBLE_EQ(read_layer(dir_ / "same.geojson").features.at(0)->GetGeometryRef()->toPoint()->getX(), -122.5);

    // Labelling keeps the coordinates and replaces the CRS.
    ASSERT_TRUE(vector_tool_assign_crs(out, dir_ / "relabelled.gpkg", "EPSG:26910", error)) << error;
    LayerSummary relabelled = read_layer(dir_ / "relabelled.gpkg");
    EXPECT_EQ(relabelled.crs_authority_code, "EPSG:26910");
    EXPECT_NEAR(relabelled.features.at(0)->GetGeometryRef()->toPoint()->getX(), x, 1e-6);

    const fs::path bare = dir_ / "bare.shp";
    write_vector_fixture(bare, "ESRI Shapefile", {{"bare", "", wkbPoint, {}, {{"POINT (1 2)"}}}});
    const std::vector<std::tuple<std::string, std::string, std::string>> failures = {
        {"", "EPSG:4326", "The source vector has no usable CRS. Select its source CRS explicitly."},
        {"garbage", "EPSG:4326", "The source vector has no usable CRS. Select its source CRS explicitly."},
        {"EPSG:4326", "", "The target CRS is not valid."},
        {"EPSG:4326", "EPSG:999999", "The target CRS is not valid."}};
    for (const auto& [from, to, message] : failures) {
        EXPECT_FALSE(vector_tool_reproject(bare, dir_ / "bad.gpkg", from, to, error)) << from << " -> " << to;
        EXPECT_EQ(error, message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "bad.gpkg"));
}

} // namespace
} // namespace tarvik
