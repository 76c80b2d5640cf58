/*
 * Checks how vector data becomes flight waypoints. Features come from files written here through
 * GDAL, from a scene layer or from hand-made sources, and end up in a FlightPathSource.
 * tarvikStartFlightWaypointPlan then chooses between line and points mode and settles the order
 * and height fields, and tarvikBuildFlightWaypoints fills in waypoints and heights. The plan has
 * to be started before it is built, because building relies on those choices. One test goes on to
 * install the plan into a FlightPathState, where heights are limited.
 */
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QFileInfo>

#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include "flight/flight_path_state.h"
#include "flight/flight_path_vectors.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Field values are given as text and converted by GDAL to the type of the field when they are set.
struct FixtureFeature {
    std::vector<QPointF> points; // one: a point, more: a line
    std::map<std::string, std::string> fields;
};

// Writes a vector file through GDAL with real fields (in the order given by
// `fieldTypes`) and the features' geometry.
void writeFixture(const fs::path& path, const char* driverName, const char* crs,
                  const std::vector<std::pair<std::string, OGRFieldType>>& fieldTypes,
                  const std::vector<FixtureFeature>& features)
{
    // Drivers have to be registered before one can be looked up by name; otherwise the lookup
    // gives null. The ASSERT macros used from here on return without a value, so this helper has
    // to be void.
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    ASSERT_NE(driver, nullptr);
    // A vector dataset has no raster size, bands or pixel type, hence the zeros and GDT_Unknown.
    GDALDataset* ds = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReference srs;
    if (crs != nullptr) {
        srs.SetFromUserInput(crs);
        // EPSG:4326 officially puts latitude first. The traditional order makes x the longitude,
        // which is how the fixtures give their points.
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    OGRLayer* layer = ds->CreateLayer("fixture", crs != nullptr ? &srs : nullptr, wkbUnknown, nullptr);
    ASSERT_NE(layer, nullptr);
    for (const auto& [name, type] : fieldTypes) {
        OGRFieldDefn field(name.c_str(), type);
        ASSERT_EQ(layer->CreateField(&field), OGRERR_NONE);
    }
    for (const FixtureFeature& f : features) {
        OGRFeatureUniquePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        // An empty value leaves the field unset, so a fixture can have a feature without a height.
        for (const auto& [name, value] : f.fields)
            if (!value.empty())
                feature->SetField(name.c_str(), value.c_str());
        // SetGeometryDirectly hands the new geometry to the feature, which deletes it; it must not
        // be deleted here as well.
        if (f.points.size() == 1) {
            feature->SetGeometryDirectly(new OGRPoint(f.points[0].x(), f.points[0].y()));
        } else {
            auto* line = new OGRLineString();
            for (const QPointF& p : f.points)
                line->addPoint(p.x(), p.y());
            feature->SetGeometryDirectly(line);
        }
        ASSERT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
    }
    // Closing writes out what GDAL still holds in memory, so it has to happen before a test reads
    // the file.
    GDALClose(GDALDataset::ToHandle(ds));
}

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Reports a failure with the reader's message and also returns the result, so that callers can
// stop with ASSERT_TRUE before using the source.
bool readFile(const fs::path& path, const QtSceneModel& scene, const QString& cloudCrs, FlightPathSource& source)
{
    QString error;
    const bool ok = tarvikReadFlightPathFile(qpath(path), scene, cloudCrs, source, error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok;
}

} // namespace

TEST(FlightPathVectors, HeightFieldIsFoundByAliasAsTheFileSpellsIt)
{
    // HEIGHT_M is chosen although height comes before it, so being first in the file does not
    // decide. The result keeps the file's own spelling, which later lookups of the attribute need.
    EXPECT_EQ(tarvikFindFieldByAlias({QStringLiteral("height"), QStringLiteral("HEIGHT_M")},
                                     tarvikFlightHeightAliases()),
              QStringLiteral("HEIGHT_M"));
    EXPECT_EQ(tarvikFindFieldByAlias({QStringLiteral("id"), QStringLiteral("Seq")}, tarvikFlightOrderAliases()),
              QStringLiteral("Seq"));
    EXPECT_TRUE(tarvikFindFieldByAlias({QStringLiteral("id")}, tarvikFlightOrderAliases()).isEmpty());

    test::TempDir dir;
    const fs::path file = dir / "line.gpkg";
    // The two fields hold different values, so the heights at the end show which one was read: 55
    // from HEIGHT_M, not 80.
    writeFixture(file, "GPKG", "EPSG:32633", {{"height", OFTReal}, {"HEIGHT_M", OFTReal}},
                 {{{QPointF(500000, 5500000), QPointF(500100, 5500000)}, {{"height", "80"}, {"HEIGHT_M", "55"}}}});
    QtSceneModel scene;
    FlightPathSource source;
    ASSERT_TRUE(readFile(file, scene, QStringLiteral("EPSG:32633"), source));
    EXPECT_EQ(source.label, QStringLiteral("line.gpkg"));
    EXPECT_TRUE(source.log.isEmpty());
    FlightWaypointPlan plan;
    QString error;
    ASSERT_TRUE(tarvikStartFlightWaypointPlan(source, kFlightAutoField, kFlightAutoField, plan, error));
    EXPECT_FALSE(plan.pointsMode);
    EXPECT_EQ(plan.heightField, QStringLiteral("HEIGHT_M"));
    EXPECT_TRUE(plan.orderField.isEmpty());
    tarvikBuildFlightWaypoints(source, 30.0, plan);
    // The line has one attribute value, and both of its vertices get it.
    EXPECT_EQ(plan.heights, (std::vector<double>{55.0, 55.0}));
}

TEST(FlightPathVectors, NumericFieldsNeedEveryFilledValueToBeANumber)
{
    std::vector<FlightPathFeature> features(3);
    features[0].attributes = {{QStringLiteral("a"), QStringLiteral("12")}, {QStringLiteral("b"), QStringLiteral("12")}};
    features[1].attributes = {{QStringLiteral("a"), QStringLiteral(" ")}, {QStringLiteral("b"), QString()}};
    features[2].attributes = {{QStringLiteral("a"), QStringLiteral("word")}, {QStringLiteral("c"), QString()}};
    QStringList fields{QStringLiteral("b")};
    // Field b counts as numeric: it holds 12, is empty once and is missing once. Field a fails
    // because of "word", and c because it has no filled value at all. The call also appends newly
    // met names to the list passed in, so b stays first and a and c follow.
    EXPECT_EQ(tarvikNumericFlightFields(features, fields), QStringList{QStringLiteral("b")});
    EXPECT_EQ(fields, (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
}

TEST(FlightPathVectors, PointsFollowTheirOrderFieldStably)
{
    test::TempDir dir;
    const fs::path file = dir / "points.gpkg";
    // The order values are 3, 1, 1, 2. The two points sharing 1 must keep their order in the file,
    // which gives x = 2, 3, 4, 1.
    writeFixture(file, "GPKG", nullptr, {{"order", OFTInteger}, {"cam_h", OFTReal}},
                 {{{QPointF(1, 0)}, {{"order", "3"}, {"cam_h", "0.5"}}},
                  {{QPointF(2, 0)}, {{"order", "1"}, {"cam_h", "5000"}}},
                  {{QPointF(3, 0)}, {{"order", "1"}, {"cam_h", "40"}}},
                  {{QPointF(4, 0)}, {{"order", "2"}, {"cam_h", ""}}}});
    QtSceneModel scene;
    FlightPathSource source;
    ASSERT_TRUE(readFile(file, scene, QString(), source));
    FlightWaypointPlan plan;
    QString error;
    // kFlightAutoField asks for the fields to be found by alias, here order and cam_h.
    ASSERT_TRUE(tarvikStartFlightWaypointPlan(source, kFlightAutoField, kFlightAutoField, plan, error));
    EXPECT_TRUE(plan.pointsMode);
    EXPECT_EQ(plan.pointCount, 4);
    EXPECT_EQ(plan.orderField, QStringLiteral("order"));
    EXPECT_EQ(plan.heightField, QStringLiteral("cam_h"));
    tarvikBuildFlightWaypoints(source, 30.0, plan);
    ASSERT_EQ(plan.waypoints.size(), 4u);
    EXPECT_EQ(plan.waypoints[0], QPointF(2, 0));
    EXPECT_EQ(plan.waypoints[1], QPointF(3, 0));
    EXPECT_EQ(plan.waypoints[2], QPointF(4, 0));
    EXPECT_EQ(plan.waypoints[3], QPointF(1, 0));

    // Installed, the heights are limited to 1..2000 m; an empty one is the default.
    FlightPathState state;
    const QStringList log = state.installPlan(scene, plan, source.label);
    // In flying order the file holds 5000, 40, nothing and 0.5, which become 2000, 40, 30 and 1.
    EXPECT_EQ(state.heights, (std::vector<double>{2000.0, 40.0, 30.0, 1.0}));
    // The 5 m are 1 + 1 + 3, along x = 2, 3, 4 and back to 1.
    EXPECT_EQ(log, (QStringList{QStringLiteral("Flight path from points.gpkg: 4 points, 5 m."),
                                QStringLiteral("Flight path: waypoints of points.gpkg, camera height from the field "
                                               "cam_h. in the order of order")}));

    // Without an order field the file's order holds.
    ASSERT_TRUE(tarvikStartFlightWaypointPlan(source, QString(), QString(), plan, error));
    // Empty field names mean no field, even though the file has matching ones, so every height is
    // the default of 30. Starting and building again replaces the earlier waypoints instead of
    // adding to them.
    tarvikBuildFlightWaypoints(source, 30.0, plan);
    EXPECT_EQ(plan.waypoints.front(), QPointF(1, 0));
    EXPECT_EQ(plan.heights, (std::vector<double>(4, 30.0)));
    EXPECT_EQ(tarvikFlightPathFromVectorLog(plan, source.label, 30.0),
              QStringLiteral("Flight path: waypoints of points.gpkg, camera height 30 m (default). in the order of "
                             "the file"));
}

TEST(FlightPathVectors, LongestLineWinsAndPointsBesideItAreIgnored)
{
    FlightPathSource source;
    // The lines are 5, 5 + 9 = 14 and 14 long. Only the first of the two equal ones has three
    // vertices, so the waypoint count tells which was taken.
    source.features = {{{QPointF(0, 0), QPointF(3, 4)}, {}},
                       {{QPointF(0, 0), QPointF(0, 5), QPointF(9, 5)}, {}},
                       {{QPointF(0, 0), QPointF(14, 0)}, {}},
                       {{QPointF(7, 7)}, {}},
                       {{QPointF(8, 8)}, {}}};
    FlightWaypointPlan plan;
    QString error;
    ASSERT_TRUE(tarvikStartFlightWaypointPlan(source, kFlightAutoField, kFlightAutoField, plan, error));
    EXPECT_FALSE(plan.pointsMode);
    tarvikBuildFlightWaypoints(source, 25.0, plan);
    // 14 m twice: the first one in the file.
    EXPECT_EQ(plan.waypoints.size(), 3u);
    EXPECT_EQ(plan.heights, (std::vector<double>(3, 25.0)));
}

TEST(FlightPathVectors, ASinglePointIsNoPath)
{
    test::TempDir dir;
    const fs::path file = dir / "one.geojson";
    writeFixture(file, "GeoJSON", nullptr, {{"id", OFTInteger}}, {{{QPointF(1, 2)}, {{"id", "1"}}}});
    QtSceneModel scene;
    FlightPathSource source;
    ASSERT_TRUE(readFile(file, scene, QString(), source));
    FlightWaypointPlan plan;
    QString error;
    // Two points are the least that make a path. With one, starting fails and puts the reason in
    // error, and there is no plan to build.
    EXPECT_FALSE(tarvikStartFlightWaypointPlan(source, kFlightAutoField, kFlightAutoField, plan, error));
    EXPECT_EQ(error, QStringLiteral("The vector has no line, and fewer than two points to use as waypoints."));
}

TEST(FlightPathVectors, RepeatedPointsGiveEveryWaypointTheFirstHeight)
{
    // Three heights for two waypoints mean a repeated point was dropped, so heights can no longer
    // be matched by index and the first one is used throughout. When the counts agree, as in the
    // next call, each height stays with its waypoint and is only limited: 0.2 becomes 1.
    EXPECT_EQ(tarvikInstalledFlightHeights({12.0, 50.0, 70.0}, 2), (std::vector<double>{12.0, 12.0}));
    EXPECT_EQ(tarvikInstalledFlightHeights({0.2, 50.0}, 2), (std::vector<double>{1.0, 50.0}));
}

TEST(FlightPathVectors, FileInAnotherCrsIsTransformedIntoTheCloudFrame)
{
    test::TempDir dir;
    const fs::path file = dir / "path.geojson";
    // Longitude 15 E is the central meridian of UTM zone 33.
    writeFixture(file, "GeoJSON", "EPSG:4326", {}, {{{QPointF(15.0, 50.0), QPointF(15.0, 50.01)}, {}}});
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    // The shifts are added to world coordinates, so easting 500000 becomes local x = 0 and
    // northing 5538630.70 becomes y = 38630.70.
    scene.shiftX = -500000.0;
    scene.shiftY = -5500000.0;
    scene.scale = 1.0;
    FlightPathSource source;
    ASSERT_TRUE(readFile(file, scene, QStringLiteral("EPSG:32633"), source));
    EXPECT_EQ(source.log, QStringList{QStringLiteral("Flight path: path.geojson is in EPSG:4326 and was transformed "
                                                     "to the point-cloud CRS EPSG:32633.")});
    ASSERT_EQ(source.features.size(), 1u);
    const QPointF start = source.features[0].points.front();
    EXPECT_NEAR(start.x(), 0.0, 1e-3); // easting 500000 on the central meridian
    EXPECT_NEAR(start.y(), 5538630.70 - 5500000.0, 0.5);

    // A cloud CRS that cannot be reached is named in the log, not passed over.
    ASSERT_TRUE(readFile(file, scene, QStringLiteral("EPSG:999999"), source));
    // The source still held the log line of the earlier read. A size of 1 shows that reading
    // replaces the log.
    ASSERT_EQ(source.log.size(), 1);
    EXPECT_TRUE(source.log[0].startsWith(QStringLiteral(
        "Flight path: path.geojson is in EPSG:4326 and could not be transformed to the point-cloud CRS EPSG:999999")))
        << source.log[0].toStdString();
    EXPECT_TRUE(source.log[0].endsWith(QStringLiteral("its coordinates are used as they are.")));

    // Without a cloud CRS nothing is reprojected.
    ASSERT_TRUE(readFile(file, scene, QString(), source));
    EXPECT_TRUE(source.log.isEmpty());
    // The scene's shift still applies without a reprojection: the longitude 15 is taken as a plain
    // x and becomes -499985.
    EXPECT_NEAR(source.features[0].points.front().x(), 15.0 - 500000.0, 1e-9);
}

TEST(FlightPathVectors, SceneLayerFeaturesAreUsedAsTheyAre)
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("route");
    layer.attributeNames = {QStringLiteral("seq")};
    QtVectorFeature a;
    // A feature with a single vertex is a point, so this layer would be flown as waypoints.
    a.vertices = {QPointF(1, 1)};
    a.attributes.insert(QStringLiteral("seq"), QStringLiteral("2"));
    // The copy already has a seq value, and the insert below replaces it, leaving 2 for a and 1
    // for b.
    QtVectorFeature b = a;
    b.vertices = {QPointF(5, 1)};
    b.attributes.insert(QStringLiteral("seq"), QStringLiteral("1"));
    layer.features = {a, b};
    FlightPathSource source;
    QString error;
    ASSERT_TRUE(tarvikReadFlightPathLayer(layer, source, error));
    EXPECT_EQ(source.label, QStringLiteral("layer route"));
    EXPECT_EQ(source.numericFields, QStringList{QStringLiteral("seq")});
    // The features stay in layer order even though seq would put b first; sorting is left to the
    // building of the waypoints.
    EXPECT_EQ(source.features[1].points.front(), QPointF(5, 1));

    layer.features.clear();
    // A layer without features is refused on reading, before a plan is started.
    EXPECT_FALSE(tarvikReadFlightPathLayer(layer, source, error));
    EXPECT_EQ(error, QStringLiteral("The vector has no features."));
}
