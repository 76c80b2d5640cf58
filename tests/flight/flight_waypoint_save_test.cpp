/*
 * Saves a short flight path with tarvikSaveFlightPathWaypoints and checks the result from two
 * sides: GDAL opens the written file directly, and the program's own reader and planner turn it
 * back into waypoints. The points start in the scene's shifted frame, go to disk in world
 * coordinates and come back to the shifted frame, so saving and reading must use the same scene.
 * Further cases save without a project CRS, refuse a path that is too short and overwrite an
 * existing shapefile.
 */
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <QDir>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include "flight/flight_path_vectors.h"
#include "pointcloud/vector_import.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A cloud frame shifted near the origin, as projects in UTM are.
QtSceneModel shiftedScene()
{
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -512000.0;
    scene.shiftY = -5403000.0;
    scene.scale = 1.0;
    return scene;
}

// Points in the shifted frame. With the scene's shifts the first lies at 345.67 + 512000 =
// 512345.67 and 120.01 + 5403000 = 5403120.01 in the world.
const std::vector<QPointF> kWaypoints{QPointF(345.67, 120.01), QPointF(410.25, 180.5), QPointF(398.13, 260.99)};

// Owns the dataset and closes it when the scope ends; the layer belongs to the dataset and is not
// released on its own. Pass it by reference, since a copy would close the same handle a second
// time.
struct OpenedLayer {
    GDALDataset* dataset = nullptr;
    OGRLayer* layer = nullptr;
    ~OpenedLayer()
    {
        if (dataset != nullptr)
            GDALClose(GDALDataset::ToHandle(dataset));
    }
};

// ASSERT macros need a function returning void, so the result leaves through the reference. A
// failed ASSERT returns from this helper and does not by itself end the calling test.
void open(const fs::path& path, OpenedLayer& opened)
{
    // GDALOpenEx finds a format through the registered drivers, so registration has to come first.
    ensure_gdal_registered();
    opened.dataset = GDALDataset::FromHandle(
        GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    ASSERT_NE(opened.dataset, nullptr) << path;
    opened.layer = opened.dataset->GetLayer(0);
    ASSERT_NE(opened.layer, nullptr);
}

class WaypointRoundTrip : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

} // namespace

// Written and read back, the waypoints come in the same order, at the same
// place and with the same heights; the file holds the project CRS and the
// two fields the reader looks for.
TEST_P(WaypointRoundTrip, ReadsBackTheSameWaypoints)
{
    const auto [name, driverName] = GetParam();
    test::TempDir dir;
    const fs::path file = dir / name;
    const QtSceneModel scene = shiftedScene();
    QString error;
    QString log;
    // Two heights for three waypoints: the third takes the 42.5 passed after them.
    ASSERT_TRUE(tarvikSaveFlightPathWaypoints(qpath(file), kWaypoints, {35.257, 80.0}, 42.5,
                                              QStringLiteral("EPSG:32633"), tarvikFlightFrame(scene), error, &log))
        << error.toStdString();
    EXPECT_EQ(log, QStringLiteral("Flight path saved as 3 waypoints with their camera heights: ") +
                       QDir::toNativeSeparators(qpath(file)));

    {
        // The inner scope closes this handle before the reader below opens the same file.
        OpenedLayer opened;
        open(file, opened);
        EXPECT_STREQ(opened.dataset->GetDriver()->GetDescription(), driverName);
        const OGRFeatureDefn* defn = opened.layer->GetLayerDefn();
        ASSERT_EQ(defn->GetFieldCount(), 2);
        EXPECT_STREQ(defn->GetFieldDefn(0)->GetNameRef(), "order");
        EXPECT_EQ(defn->GetFieldDefn(0)->GetType(), OFTInteger);
        EXPECT_STREQ(defn->GetFieldDefn(1)->GetNameRef(), "height_m");
        EXPECT_EQ(defn->GetFieldDefn(1)->GetType(), OFTReal);
        // A shapefile's attribute table stores numbers as text of a declared width and precision,
        // so 35.257 is held as 35.26 there.
        if (std::string(driverName) == "ESRI Shapefile") {
            EXPECT_EQ(defn->GetFieldDefn(1)->GetWidth(), 10);
            EXPECT_EQ(defn->GetFieldDefn(1)->GetPrecision(), 2);
        }
        const OGRSpatialReference* srs = opened.layer->GetSpatialRef();
        ASSERT_NE(srs, nullptr);
        OGRSpatialReference expected;
        expected.importFromEPSG(32633);
        EXPECT_TRUE(srs->IsSame(&expected));
        // World coordinates: every digit of the waypoints survives.
        opened.layer->ResetReading();
        // Declared after the dataset's owner, so the feature is destroyed before the dataset
        // closes.
        OGRFeatureUniquePtr first(opened.layer->GetNextFeature());
        ASSERT_TRUE(first);
        const OGRPoint* point = first->GetGeometryRef()->toPoint();
        EXPECT_NEAR(point->getX(), 512345.67, 1e-6);
        EXPECT_NEAR(point->getY(), 5403120.01, 1e-6);
    }

    FlightPathSource source;
    ASSERT_TRUE(tarvikReadFlightPathFile(qpath(file), scene, QStringLiteral("EPSG:32633"), source, error))
        << error.toStdString();
    EXPECT_TRUE(source.log.isEmpty());
    FlightWaypointPlan plan;
    ASSERT_TRUE(tarvikStartFlightWaypointPlan(source, kFlightAutoField, kFlightAutoField, plan, error));
    EXPECT_TRUE(plan.pointsMode);
    EXPECT_EQ(plan.heightField, QStringLiteral("height_m"));
    EXPECT_EQ(plan.orderField, QStringLiteral("order"));
    // None of the expected heights is 30.0, so a plan that took this value instead of the file's
    // column would fail below.
    tarvikBuildFlightWaypoints(source, 30.0, plan);
    ASSERT_EQ(plan.waypoints.size(), 3u);
    const std::vector<double> heights{35.26, 80.0, 42.5};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(plan.waypoints[i].x(), kWaypoints[i].x(), 1e-6) << i;
        EXPECT_NEAR(plan.waypoints[i].y(), kWaypoints[i].y(), 1e-6) << i;
        // The tolerance covers both forms of the first height: the rounded 35.26 and the full
        // 35.257, which is 0.003 away.
        EXPECT_NEAR(plan.heights[i], heights[i], 0.006) << i;
    }
}

// The extension picks the driver whatever its case, as w.JSON shows; .kml or no extension at all
// ends in a shapefile.
INSTANTIATE_TEST_SUITE_P(Drivers, WaypointRoundTrip,
                         ::testing::Values(std::make_pair("w.shp", "ESRI Shapefile"), std::make_pair("w.gpkg", "GPKG"),
                                           std::make_pair("w.JSON", "GeoJSON"),
                                           std::make_pair("w.geojson", "GeoJSON"),
                                           std::make_pair("w.kml", "ESRI Shapefile"),
                                           std::make_pair("w", "ESRI Shapefile")));

TEST(WaypointSave, EmptyProjectCrsGivesALayerWithoutSpatialReference)
{
    test::TempDir dir;
    const fs::path file = dir / "plain.gpkg";
    QString error;
    ASSERT_TRUE(tarvikSaveFlightPathWaypoints(qpath(file), kWaypoints, {}, 30.0, QString(), FlightFrame{}, error));
    OpenedLayer opened;
    open(file, opened);
    // A GeoPackage names a layer without a CRS by its "undefined" placeholder.
    const OGRSpatialReference* srs = opened.layer->GetSpatialRef();
    EXPECT_TRUE(srs == nullptr || is_undefined_crs(*srs));
    EXPECT_EQ(opened.layer->GetFeatureCount(), 3);
}

TEST(WaypointSave, ReplacesAnOlderFileOnlyWithACompleteOne)
{
    test::TempDir dir;
    const fs::path file = dir / "path.shp";
    QString error;
    ASSERT_TRUE(tarvikSaveFlightPathWaypoints(qpath(file), kWaypoints, {}, 30.0, QStringLiteral("EPSG:32633"),
                                              FlightFrame{}, error));
    // Too short a path writes nothing and leaves the old file.
    EXPECT_FALSE(tarvikSaveFlightPathWaypoints(qpath(file), {QPointF(1, 1)}, {}, 30.0, QString(), FlightFrame{},
                                               error));
    EXPECT_EQ(error, QStringLiteral("There is no flight path to save."));
    {
        // Closed at the end of this scope, before the next save replaces the files.
        OpenedLayer opened;
        open(file, opened);
        EXPECT_EQ(opened.layer->GetFeatureCount(), 3);
    }
    // A new path replaces every companion file of the old one.
    ASSERT_TRUE(tarvikSaveFlightPathWaypoints(qpath(file), {QPointF(1, 1), QPointF(2, 2)}, {}, 30.0,
                                              QStringLiteral("EPSG:32633"), FlightFrame{}, error));
    OpenedLayer opened;
    open(file, opened);
    // Two features and not five: the new path replaces the old one instead of being appended.
    EXPECT_EQ(opened.layer->GetFeatureCount(), 2);
    // Folders count as entries too, so a staging folder left behind would raise the total.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 4u); // .shp, .shx, .dbf, .prj and no staging folder left
}
