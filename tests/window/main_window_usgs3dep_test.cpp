// The main window's 3DEP state and its wrappers of the download engine.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <cmath>

#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_plan.h"
#include "scene/scene_model.h"
#include "window/main_window.h"
#include "window/usgs3dep_layers.h"

namespace tarvik {
namespace {

// Drives the main window's 3DEP wrappers without a network: each test builds a fresh window, sets
// its public fields by hand, calls one wrapper and checks the returned value, the message and the
// scene's vector layers. The coverage test feeds on a dataset list written to the cache file,
// while the products test points an environment variable at a closed local port. Layers are told
// apart by name. Coordinates reach the scene as source plus shift, so the expected positions
// subtract that shift again.
TEST(MainWindowUsgs3dep, ProjectCrsFallsBackToTheStoredOne)
{
    TarvikMainWindow window;
    EXPECT_TRUE(window.usgs3depProjectCrs().isEmpty());
    // The surrounding blanks are there to show that the returned value is trimmed.
    window.projectCrs = QStringLiteral("  EPSG:26912 ");
    EXPECT_EQ(window.usgs3depProjectCrs(), QStringLiteral("EPSG:26912"));
}

TEST(MainWindowUsgs3dep, ProductsQueryReplacesTheFoundEntries)
{
    // A port nobody listens on: the query fails without entries.
    quint16 port = 0;
    {
        // The probe takes a port chosen by the system (port 0) and releases it when this block
        // ends, so the number is real but nothing answers on it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    qputenv("TARVIK_3DEP_API", QStringLiteral("http://127.0.0.1:%1/api/v1/products").arg(port).toUtf8());
    TarvikMainWindow window;
    // Three stale entries, so that the empty list checked below proves a failed query clears the
    // old result instead of keeping it.
    window.usgs3depEntries.resize(3);
    QString message;
    EXPECT_FALSE(window.queryUsgsTnmProducts({-104.5, 39.75, -104.25, 40.0}, &message));
    // The environment belongs to the whole process, so the variable is removed before a later test
    // can see it. The checks before this line are EXPECT, which do not return early, so the line
    // is reached even when they fail.
    qunsetenv("TARVIK_3DEP_API");
    EXPECT_TRUE(window.usgs3depEntries.empty());
    EXPECT_TRUE(message.startsWith(QStringLiteral("The USGS service could not be reached: "))) << message.toStdString();
}

// A coverage list in the cache (fresh, so nothing is fetched): two datasets
// near Gainesville, one of them without a year in its name, and one in Alaska.
void writeCoverageCache()
{
    // Each dataset is a box given as west, south, east, north in degrees. The count of 123456789
    // points is what the layer later shows as 123.5 million.
    const auto feature = [](const QString& name, double x0, double y0, double x1, double y1) {
        // The ring starts at the south-west corner and repeats it at the end, as GeoJSON requires.
        // The corner check in the coverage test relies on this start, because it reads the first
        // vertex.
        QJsonArray ring{QJsonArray{x0, y0}, QJsonArray{x1, y0}, QJsonArray{x1, y1}, QJsonArray{x0, y1},
                        QJsonArray{x0, y0}};
        return QJsonObject{
            {QStringLiteral("type"), QStringLiteral("Feature")},
            {QStringLiteral("properties"),
             QJsonObject{{QStringLiteral("name"), name},
                         {QStringLiteral("url"), QStringLiteral("https://ept.example.test/%1/ept.json").arg(name)},
                         {QStringLiteral("count"), 123456789.0}}},
            {QStringLiteral("geometry"), QJsonObject{{QStringLiteral("type"), QStringLiteral("Polygon")},
                                                     {QStringLiteral("coordinates"), QJsonArray{ring}}}}};
    };
    // The area queried later is -82.5 to -82.3 by 29.5 to 29.7. The first box contains it, the
    // second overlaps it only from -82.45 and 29.55 on, and the third is nowhere near, so exactly
    // two datasets must be found.
    QJsonArray features{feature(QStringLiteral("FL_Alachua_2019"), -82.6, 29.4, -82.2, 29.8),
                        feature(QStringLiteral("FL_Peninsular_Project"), -82.45, 29.55, -82.0, 30.0),
                        feature(QStringLiteral("AK_Far_Away_2012"), -150.0, 60.0, -149.5, 60.5)};
    // Padding datasets far away make the list as long as a real one must be.
    for (int i = 0; i < 6; ++i)
        features.append(feature(QStringLiteral("AK_Padding_%1_2010").arg(i), -140.0 + i, 61.0, -139.5 + i, 61.5));
    const QString path = usgs3depDatasetCachePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A fatal assertion returns only from this helper, not from the test that called it, and it
    // compiles only because the helper returns void.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                                         {QStringLiteral("features"), features}})
                   .toJson());
    // Closing flushes the buffered text to disk, so it has to come before the datasets are reset
    // and looked up again.
    file.close();
    usgs3depResetDatasets();
}

// Counts the matches instead of stopping at the first, so a test can tell a replaced layer (1)
// from one added twice (2) or removed (0).
int layersNamed(const TarvikMainWindow& window, const QString& name)
{
    int n = 0;
    for (const VectorLayerRecord& layer : window.sceneModel->vectors)
        n += layer.name == name ? 1 : 0;
    return n;
}

TEST(MainWindowUsgs3dep, CoverageNeedsAProjectCrs)
{
    TarvikMainWindow window;
    QString message;
    // A missing CRS gives -1, which keeps the failure apart from 0, the result when no dataset
    // covers the area.
    EXPECT_EQ(window.showUsgs3depCoverageLayer({-82.5, 29.5, -82.3, 29.7}, &message), -1);
    EXPECT_EQ(message, QStringLiteral("The project has no CRS, so the coverage cannot be placed on the map. Set File > "
                                      "Project CRS... first."));
    EXPECT_EQ(layersNamed(window, usgs3depCoverageLayerName), 0);
}

TEST(MainWindowUsgs3dep, CoverageShowsTheDatasetsAroundTheAreaOnceColouredByYear)
{
    writeCoverageCache();
    TarvikMainWindow window;
    window.projectCrs = QStringLiteral("EPSG:26917");
    // The shift is added to source coordinates: easting 344753.35 becomes -25246.65 in the scene.
    window.sceneModel->shiftX = -370000.0;
    window.sceneModel->shiftY = -3270000.0;
    QString message;
    EXPECT_EQ(window.showUsgs3depCoverageLayer({-82.5, 29.5, -82.3, 29.7}, &message), 2);
    // The same request again must replace the layer, not add a second one; the count of 1 below
    // checks this.
    EXPECT_EQ(window.showUsgs3depCoverageLayer({-82.5, 29.5, -82.3, 29.7}, &message), 2);
    EXPECT_EQ(message, QStringLiteral("2 3DEP dataset(s) around the area are shown on the 2D map, coloured by year; "
                                      "their names, years and sizes are in the layer's attribute table."));
    ASSERT_EQ(layersNamed(window, usgs3depCoverageLayerName), 1);
    // This reference is read only until the next coverage call, which removes the layer it points
    // to.
    const VectorLayerRecord& layer = window.sceneModel->vectors.back();
    EXPECT_TRUE(layer.visible2d);
    EXPECT_FALSE(layer.visible3d);
    EXPECT_DOUBLE_EQ(layer.opacity, 0.85);
    EXPECT_DOUBLE_EQ(layer.lineWidth, 1.2);
    EXPECT_EQ(layer.attributeNames, (QStringList{QStringLiteral("dataset"), QStringLiteral("year"),
                                                 QStringLiteral("points_millions"), QStringLiteral("ept_url")}));
    ASSERT_EQ(layer.features.size(), 2u);
    const QtVectorFeature& dated = layer.features[0];
    EXPECT_EQ(dated.attributes.value(QStringLiteral("dataset")), QStringLiteral("FL_Alachua_2019"));
    EXPECT_EQ(dated.attributes.value(QStringLiteral("year")), QStringLiteral("2019"));
    EXPECT_EQ(dated.attributes.value(QStringLiteral("points_millions")), QStringLiteral("123.5"));
    EXPECT_EQ(dated.value, 2019.0);
    EXPECT_FALSE(dated.closed);
    const QtVectorFeature& undated = layer.features[1];
    EXPECT_TRUE(undated.attributes.value(QStringLiteral("year")).isEmpty());
    // A name without a year leaves the value as NaN. NaN compares unequal even to itself, so it
    // needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(undated.value));
    // The first corner (-82.6, 29.4) in UTM 17N, moved into the scene frame.
    const QPointF corner = dated.vertices.front();
    // Adding the shift back gives UTM metres; the tolerance of 2 leaves room for small differences
    // in the projection.
    EXPECT_NEAR(corner.x() + 370000.0, 344753.35, 2.0);
    EXPECT_NEAR(corner.y() + 3270000.0, 3253367.80, 2.0);

    // An area far from every dataset removes the layer and adds none.
    EXPECT_EQ(window.showUsgs3depCoverageLayer({-100.0, 40.0, -99.9, 40.1}, &message), 0);
    EXPECT_EQ(message, QStringLiteral("No 3DEP dataset on AWS covers this region."));
    EXPECT_EQ(layersNamed(window, usgs3depCoverageLayerName), 0);
    usgs3depResetDatasets();
}

TEST(MainWindowUsgs3dep, TileLayerMirrorsTileStatesAndIsRemoved)
{
    TarvikMainWindow window;
    VectorLayerRecord tiles;
    tiles.name = usgs3depTileLayerName;
    // One feature per planned tile: feature i of the layer mirrors tile i of the plan, so both
    // lists get two entries.
    tiles.features.resize(2);
    window.sceneModel->vectors.push_back(tiles);
    window.usgs3depPlan.tiles.resize(2);
    // A reference into the plan, so the edits below reach the window directly. The tile list must
    // not be resized while it is in use.
    Usgs3depPlanTile& downloading = window.usgs3depPlan.tiles[1];
    downloading.status = 1;
    // 0.426 is 42.6 percent, shown rounded as 43% in both the label and the status text.
    downloading.progress = 0.426;
    downloading.estimatedPoints = 2500000.0;
    window.showUsgs3depTileLayer(1);
    window.showUsgs3depTileLayer(7); // no such tile: nothing changes
    const QtVectorFeature& feature = window.sceneModel->vectors.back().features[1];
    EXPECT_EQ(feature.color, usgs3depStatusColor(1, true, 255));
    EXPECT_EQ(feature.label, QStringLiteral("43%"));
    EXPECT_EQ(feature.attributes.value(QStringLiteral("status")), QStringLiteral("downloading 43%"));
    EXPECT_EQ(feature.attributes.value(QStringLiteral("points_millions")), QStringLiteral("2.50"));
    // With status 2 the percentage label goes away and the points column changes from the estimate
    // (2.50 million) to the real count: 1234567 gives 1.23.
    downloading.status = 2;
    downloading.points = 1234567;
    window.showUsgs3depTileLayer(1);
    EXPECT_TRUE(window.sceneModel->vectors.back().features[1].label.isEmpty());
    EXPECT_EQ(window.sceneModel->vectors.back().features[1].attributes.value(QStringLiteral("points_millions")),
              QStringLiteral("1.23"));

    // A second layer of the same name, to show that removal takes out every match and not just the
    // first.
    window.sceneModel->vectors.push_back(tiles);
    window.removeUsgs3depTileLayer();
    EXPECT_EQ(layersNamed(window, usgs3depTileLayerName), 0);
}

TEST(MainWindowUsgs3dep, AreaFromALoadedLayerKeepsItsRingsAndFillsTheDialogBox)
{
    TarvikMainWindow window;
    QString message;
    // The window has no CRS here either, yet the message is about the layer, so the layer is
    // looked up before the CRS is checked.
    EXPECT_FALSE(window.usgs3depAreaFromLayer(QString(), 0, &message));
    EXPECT_EQ(message, QStringLiteral("The layer is no longer loaded."));

    VectorLayerRecord drawn;
    drawn.name = QStringLiteral("stands");
    QtVectorFeature stand;
    // A square in UTM 17N around (370000, 3270000), in a scene shifted by the same.
    stand.vertices = {{0.0, 0.0}, {500.0, 0.0}, {500.0, 500.0}, {0.0, 500.0}, {0.0, 0.0}};
    drawn.features.push_back(stand);
    window.sceneModel->vectors.push_back(drawn);
    window.sceneModel->shiftX = -370000.0;
    window.sceneModel->shiftY = -3270000.0;
    EXPECT_FALSE(window.usgs3depAreaFromLayer(QString(), 0, &message));
    EXPECT_EQ(message, QStringLiteral("The project has no CRS, so the layer cannot be placed in longitude/latitude. Set "
                                      "File > Project CRS... first."));
    // A refused call leaves no half-filled area behind.
    EXPECT_TRUE(window.usgs3depAreaPolygons.empty());

    window.projectCrs = QStringLiteral("EPSG:26917");
    std::array<double, 4> box{};
    QString note;
    // The hook stands in for the dialog and receives west, south, east and north in degrees. It
    // writes to box and note by reference, so both must exist whenever it runs.
    window.usgs3depAreaHook = [&](double w, double s, double e, double n, const QString& text) {
        box = {w, s, e, n};
        note = text;
    };
    ASSERT_TRUE(window.usgs3depAreaFromLayer(QString(), 0, &message)) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("Area: the 1 polygon(s) of stands; the AWS download is cropped to them."));
    // The hook gets the same text as the message, without the leading "Area: " and the final full
    // stop.
    EXPECT_EQ(note, QStringLiteral("the 1 polygon(s) of stands; the AWS download is cropped to them"));
    EXPECT_EQ(window.usgs3depAreaName, QStringLiteral("stands"));
    ASSERT_EQ(window.usgs3depAreaPolygons.size(), 1u);
    // West of the zone's central meridian, longitude drifts west as one goes north along a fixed
    // easting, so the north-west corner sets the west edge.
    EXPECT_NEAR(box[0], -82.3419033, 3e-5); // the north-west corner
    EXPECT_NEAR(box[1], 29.552939, 3e-5);
    // 500 m at this latitude is about 0.005 degrees of longitude, well under the limit.
    EXPECT_LT(box[2] - box[0], 0.01);
}

} // namespace
} // namespace tarvik
