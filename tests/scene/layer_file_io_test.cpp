// The file side of layer import and export: GeoTIFF surfaces into the local
// frame, the GeoJSON text of vector layers, copies that never reach their
// source, LAS/LAZ conversion, the tree table and the report listing.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "canopy/tree_attributes.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/source_scales.h"
#include "runtime/gdal_registration.h"
#include "scene/layer_file_io.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A north-up Float32 GeoTIFF of `rows` x `cols` with no-data -9999; row 0 of
// `values` is the northern row. Origin (1000, 2000) top-left, 2 m cells.
QString makeGeoTiff(const QString& path, int cols, int rows, const std::vector<float>& values, bool noData = true,
                    const std::array<double, 6>& transform = {1000.0, 2.0, 0.0, 2000.0, 0.0, -2.0})
{
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = driver->Create(path.toUtf8().constData(), cols, rows, 1, GDT_Float32, nullptr);
    double gt[6] = {transform[0], transform[1], transform[2], transform[3], transform[4], transform[5]};
    ds->SetGeoTransform(gt);
    ds->SetProjection("EPSG:32633");
    if (noData)
        ds->GetRasterBand(1)->SetNoDataValue(-9999.0);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, cols, rows, const_cast<float*>(values.data()), cols,
                                             rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return path;
}

TEST(GeoTiffSurface, ValuesFrameRowsAndNoData)
{
    QTemporaryDir dir;
    // Row 0 (north): 100, -9999 + 1e-7 (no data), row 1 (south): 20, -9999.1 (kept).
    const QString path = makeGeoTiff(dir.filePath("dtm.tif"), 2, 2, {100.0f, -9999.0f, 20.0f, -9998.9f});

    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -1000.0;
    scene.shiftY = -1990.0;
    scene.shiftZ = -50.0;
    scene.scale = 2.0;

    SurfaceGrid dtm;
    ASSERT_TRUE(tarvikReadGeoTiffSurface(path, true, scene, dtm));
    EXPECT_EQ(dtm.cols, 2);
    EXPECT_EQ(dtm.rows, 2);
    EXPECT_FLOAT_EQ(dtm.originX, 0.0f);          // (1000 - 1000) x 2
    EXPECT_FLOAT_EQ(dtm.originY, (1996.0f - 1990.0f) * 2.0f); // southern edge 2000 - 2 x 2
    EXPECT_FLOAT_EQ(dtm.cellSize, 4.0f);
    // The southern file row is the grid's first row.
    EXPECT_FLOAT_EQ(dtm.values[0], (20.0f - 50.0f) * 2.0f);
    EXPECT_EQ(dtm.valid[0], 1);
    EXPECT_EQ(dtm.valid[1], 1); // 0.1 from the no-data value is a value
    // A DTM cell of 100 under shift z -50 and scale 2 stays 100.
    EXPECT_FLOAT_EQ(dtm.values[2], 100.0f);
    EXPECT_EQ(dtm.valid[3], 0);
    EXPECT_TRUE(std::isnan(dtm.values[3]));

    SurfaceGrid chm;
    ASSERT_TRUE(tarvikReadGeoTiffSurface(path, false, scene, chm));
    EXPECT_FLOAT_EQ(chm.values[0], 40.0f); // a CHM cell of 20 is 40: no z shift, scaled
}

TEST(GeoTiffSurface, NothingValidOrNoFileFails)
{
    QTemporaryDir dir;
    const float nan = std::nanf("");
    const QString empty = makeGeoTiff(dir.filePath("empty.tif"), 2, 1, {-9999.0f, nan});
    QtSceneModel scene;
    SurfaceGrid grid;
    QString error;
    EXPECT_FALSE(tarvikReadGeoTiffSurface(empty, true, scene, grid, &error));
    EXPECT_EQ(grid.cols, 0);
    EXPECT_FALSE(tarvikReadGeoTiffSurface(dir.filePath("missing.tif"), true, scene, grid, &error));
}

// A south-up file (positive row step) holds the southern row first; it lands
// in the same place with the same rows as its north-up twin. Rotated or
// oblong cells cannot be held by the grid and are refused.
TEST(GeoTiffSurface, SouthUpLikeNorthUpRotatedRefused)
{
    QTemporaryDir dir;
    QtSceneModel scene;
    const QString northUp = makeGeoTiff(dir.filePath("n.tif"), 2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    const QString southUp = makeGeoTiff(dir.filePath("s.tif"), 2, 2, {3.0f, 4.0f, 1.0f, 2.0f}, true,
                                        {1000.0, 2.0, 0.0, 1996.0, 0.0, 2.0});
    SurfaceGrid a;
    SurfaceGrid b;
    ASSERT_TRUE(tarvikReadGeoTiffSurface(northUp, true, scene, a));
    ASSERT_TRUE(tarvikReadGeoTiffSurface(southUp, true, scene, b));
    EXPECT_FLOAT_EQ(b.originX, a.originX);
    EXPECT_FLOAT_EQ(b.originY, a.originY);
    EXPECT_FLOAT_EQ(b.originY, 1996.0f);
    EXPECT_EQ(b.values, a.values);
    EXPECT_FLOAT_EQ(b.values[0], 3.0f); // the southern row first

    QString error;
    SurfaceGrid c;
    const QString rotated = makeGeoTiff(dir.filePath("r.tif"), 2, 2, {1.0f, 2.0f, 3.0f, 4.0f}, true,
                                        {1000.0, 2.0, 0.5, 2000.0, 0.5, -2.0});
    EXPECT_FALSE(tarvikReadGeoTiffSurface(rotated, true, scene, c, &error));
    const QString oblong = makeGeoTiff(dir.filePath("o.tif"), 2, 2, {1.0f, 2.0f, 3.0f, 4.0f}, true,
                                       {1000.0, 2.0, 0.0, 2000.0, 0.0, -3.0});
    EXPECT_FALSE(tarvikReadGeoTiffSurface(oblong, true, scene, c, &error));
    EXPECT_EQ(error, QStringLiteral("The raster is rotated or its cells are not square."));
    EXPECT_EQ(c.cols, 0);
}

VectorLayerRecord triangleLayer(bool closed)
{
    VectorLayerRecord layer;
    QtVectorFeature f;
    f.vertices = {QPointF(0, 0), QPointF(1, 0), QPointF(1, 1)};
    f.closed = closed;
    layer.features.push_back(f);
    return layer;
}

TEST(GeoJsonText, PolygonLineFrameAndLayout)
{
    QtSceneModel scene;
    const QString polygon = tarvikVectorLayerGeoJson(triangleLayer(true), scene, QString());
    EXPECT_TRUE(polygon.startsWith(QStringLiteral("{\n\"type\":\"FeatureCollection\",\n\"features\":[\n")));
    EXPECT_TRUE(polygon.endsWith(QStringLiteral("]\n}\n")));
    EXPECT_TRUE(polygon.contains(QStringLiteral("\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,0],[1,1],[0,0]]]")));
    EXPECT_TRUE(polygon.contains(QStringLiteral("\"properties\":{\"id\":1}")));
    const QString line = tarvikVectorLayerGeoJson(triangleLayer(false), scene, QString());
    EXPECT_TRUE(line.contains(QStringLiteral("\"type\":\"LineString\",\"coordinates\":[[0,0],[1,0],[1,1] ]")));

    // Empty layer: the header and the closing lines only.
    EXPECT_EQ(tarvikVectorLayerGeoJson(VectorLayerRecord{}, scene, QString()),
              QStringLiteral("{\n\"type\":\"FeatureCollection\",\n\"features\":[\n]\n}\n"));
}

// Vertices held in the single-precision display frame (contour lines of
// bcts_1.laz at its centimetre scale) are written at the source's decimals:
// 885022.37, not 885022.3700000048.
TEST(GeoJsonText, VerticesKeepTheSourcesDigitsWithoutFloatNoise)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "bcts/bcts_1.laz");
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -885000.0;
    scene.shiftY = -629000.0;
    scene.scale = 1.0;
    VectorLayerRecord layer;
    QtVectorFeature f;
    f.vertices = {QPointF(static_cast<float>(22.37), static_cast<float>(157.18)),
                  QPointF(static_cast<float>(23.5), static_cast<float>(158.0))};
    layer.features.push_back(f);
    // The project's own files keep every digit of the frame.
    const QString noisy = tarvikVectorLayerGeoJson(layer, scene, QString());
    EXPECT_FALSE(noisy.contains(QStringLiteral("[885022.37,629157.18]"))) << noisy.toStdString();
    const QString text = tarvikVectorLayerGeoJson(layer, scene, QString(), source_coordinate_scales({source}).xy);
    EXPECT_TRUE(text.contains(QStringLiteral("\"coordinates\":[[885022.37,629157.18],[885023.5,629158] ]")))
        << text.toStdString();
}

TEST(GeoJsonText, SourceCoordinatesPointsAttributesAndCrsReadBackByOgr)
{
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -500000.0;
    scene.shiftY = -5000000.0;
    scene.scale = 1.0;
    const double sx = 512345.123456789, sy = 5123456.98765432;
    VectorLayerRecord layer;
    layer.attributeTypes.insert(QStringLiteral("height"), kVectorAttributeReal);
    QtVectorFeature point;
    point.vertices = {QPointF(sx + scene.shiftX, sy + scene.shiftY)};
    point.attributes.insert(QStringLiteral("height"), QStringLiteral("23.5"));
    point.attributes.insert(QStringLiteral("species"), QStringLiteral("Pinus \"sylvestris\""));
    layer.features.push_back(point);
    layer.features.push_back(triangleLayer(true).features.front());

    QTemporaryDir dir;
    const QString path = dir.filePath("out.geojson");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tarvikVectorLayerGeoJson(layer, scene, QStringLiteral("EPSG:32633")).toUtf8());
    file.close();

    ensure_gdal_registered();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(path.toUtf8().constData(), GDAL_OF_VECTOR, nullptr,
                                                           nullptr, nullptr));
    ASSERT_NE(ds, nullptr) << "the text is not GeoJSON that OGR reads";
    OGRLayer* ogr = ds->GetLayer(0);
    ASSERT_NE(ogr->GetSpatialRef(), nullptr);
    EXPECT_STREQ(ogr->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
    ASSERT_EQ(ogr->GetFeatureCount(), 2);
    OGRFeature* first = ogr->GetNextFeature();
    ASSERT_EQ(wkbFlatten(first->GetGeometryRef()->getGeometryType()), wkbPoint);
    const auto* p = first->GetGeometryRef()->toPoint();
    // Float vertices in the local frame; the source position comes back to
    // the precision of the stored vertex.
    EXPECT_NEAR(p->getX(), sx, 1e-6);
    EXPECT_NEAR(p->getY(), sy, 1e-6);
    EXPECT_DOUBLE_EQ(first->GetFieldAsDouble("height"), 23.5);
    EXPECT_STREQ(first->GetFieldAsString("species"), "Pinus \"sylvestris\"");
    OGRFeature::DestroyFeature(first);
    GDALClose(ds);
}

// CRS text comes from project files: a path in its place must not make GDAL
// read that file (nor a URL the network), neither for the GeoJSON "crs"
// member nor for the CRS written into a raster.
TEST(CrsText, NamesADefinitionButNeverReadsAFile)
{
    QTemporaryDir dir;
    ensure_gdal_registered();
    OGRSpatialReference finland;
    ASSERT_EQ(finland.importFromEPSG(3067), OGRERR_NONE);
    char* wkt = nullptr;
    ASSERT_EQ(finland.exportToWkt(&wkt), OGRERR_NONE);
    const QString wktPath = dir.filePath("crs.wkt");
    {
        QFile file(wktPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wkt);
    }
    CPLFree(wkt);

    QtSceneModel scene;
    EXPECT_FALSE(tarvikVectorLayerGeoJson(triangleLayer(true), scene, wktPath).contains(QStringLiteral("\"crs\"")));
    EXPECT_TRUE(tarvikVectorLayerGeoJson(triangleLayer(true), scene, QStringLiteral("EPSG:3067"))
                    .contains(QStringLiteral("urn:ogc:def:crs:EPSG::3067")));

    const QString raster = makeGeoTiff(dir.filePath("r.tif"), 1, 1, {1.0f});
    EXPECT_FALSE(tarvikSetRasterCrs(raster, wktPath));
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(raster.toUtf8().constData(), GDAL_OF_RASTER, nullptr,
                                                           nullptr, nullptr));
    ASSERT_NE(ds, nullptr);
    ASSERT_NE(ds->GetSpatialRef(), nullptr);
    EXPECT_STREQ(ds->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
    GDALClose(ds);
    EXPECT_TRUE(tarvikSetRasterCrs(raster, QStringLiteral("EPSG:3067")));
}

// A layer of one feature per vertex, as the loader hands it over (source frame).
VectorLayerRecord pointLayer(const QString& crs, const std::vector<QPointF>& points)
{
    VectorLayerRecord layer;
    layer.crs = crs;
    for (const QPointF& p : points) {
        QtVectorFeature feature;
        feature.vertices.push_back(p);
        layer.features.push_back(feature);
    }
    return layer;
}

TEST(VectorReprojection, IntoTheMapCrsOrLeftAsItIs)
{
    // Longitude/latitude over the bcts tiles and their BC Albers positions (gdaltransform).
    const std::vector<QPointF> lonLat{{-127.6265, 50.6663}, {-127.6264, 50.6713}};
    const std::vector<QPointF> albers{{885100.483, 629247.903}, {885120.333, 629804.211}};
    {
        VectorLayerRecord layer = pointLayer(QStringLiteral("EPSG:4326"), lonLat);
        bool moved = false;
        QString error;
        ASSERT_TRUE(tarvikReprojectVectorLayer(layer, QStringLiteral(" EPSG:3005 "), moved, error)) << error.toStdString();
        EXPECT_TRUE(moved);
        EXPECT_EQ(layer.crs, QStringLiteral("EPSG:3005"));
        for (std::size_t i = 0; i < albers.size(); ++i) {
            EXPECT_NEAR(layer.features[i].vertices[0].x(), albers[i].x(), 0.01) << i;
            EXPECT_NEAR(layer.features[i].vertices[0].y(), albers[i].y(), 0.01) << i;
        }
    }
    // Nothing moves: unknown CRS on either side, the same system under
    // another spelling, a projected file labelled WGS 84.
    struct Case {
        const char* what;
        QString layerCrs;
        QString target;
        std::vector<QPointF> points;
    };
    const QString albersWkt = QString::fromStdString(crs_text_wkt("EPSG:3005"));
    const Case unchanged[] = {
        {"no map CRS", QStringLiteral("EPSG:4326"), QString(), lonLat},
        {"no layer CRS", QString(), QStringLiteral("EPSG:3005"), albers},
        {"same system as WKT", albersWkt, QStringLiteral("EPSG:3005"), albers},
        {"projected numbers labelled WGS 84", QStringLiteral("EPSG:4326"), QStringLiteral("EPSG:3005"), albers},
    };
    for (const Case& c : unchanged) {
        VectorLayerRecord layer = pointLayer(c.layerCrs, c.points);
        bool moved = true;
        QString error;
        EXPECT_TRUE(tarvikReprojectVectorLayer(layer, c.target, moved, error)) << c.what;
        EXPECT_FALSE(moved) << c.what;
        EXPECT_EQ(layer.crs, c.layerCrs) << c.what;
        EXPECT_EQ(layer.features[1].vertices[0], c.points[1]) << c.what;
    }
    // A map CRS GDAL does not read, or a vertex that does not transform, is an
    // error and the layer stays whole.
    const Case refused[] = {
        {"unreadable map CRS", QStringLiteral("EPSG:4326"), QStringLiteral("no such system"), lonLat},
        {"latitude beyond the pole's reach", QStringLiteral("EPSG:3005"), QStringLiteral("EPSG:4326"),
         {albers[0], QPointF(1.0e30, 1.0e30)}},
    };
    for (const Case& c : refused) {
        VectorLayerRecord layer = pointLayer(c.layerCrs, c.points);
        bool moved = true;
        QString error;
        EXPECT_FALSE(tarvikReprojectVectorLayer(layer, c.target, moved, error)) << c.what;
        EXPECT_FALSE(moved) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
        EXPECT_EQ(layer.crs, c.layerCrs) << c.what;
        EXPECT_EQ(layer.features[0].vertices[0], c.points[0]) << c.what;
    }
}

// A layer added while the map had no CRS moves once the clouds give it one,
// in the scene's local frame, and again only when that CRS changes: a CRS the
// user assigns in between is a label.
TEST(VectorReprojection, LayersFollowTheMapCrsOncePerChange)
{
    const std::vector<QPointF> lonLat{{-127.6265, 50.6663}, {-127.6264, 50.6713}};
    const std::vector<QPointF> albers{{885100.483, 629247.903}, {885120.333, 629804.211}};
    const std::vector<QPointF> utm{{597065.800, 5613617.212}, {597062.556, 5614173.299}}; // EPSG:26909
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -885100.0;
    scene.shiftY = -629500.0;
    scene.scale = 2.0;
    // The file's numbers, moved into the frame as every layer is.
    std::vector<QPointF> lonLatLocal;
    for (const QPointF& p : lonLat)
        lonLatLocal.emplace_back((p.x() + scene.shiftX) * scene.scale, (p.y() + scene.shiftY) * scene.scale);
    scene.vectors.push_back(pointLayer(QStringLiteral("EPSG:4326"), lonLatLocal));
    scene.vectors[0].name = QStringLiteral("plots.geojson");
    scene.vectors[0].features[0].attributes.insert(QStringLiteral("name"), QStringLiteral("A"));
    scene.vectors.push_back(pointLayer(QString(), {{1.0, 2.0}})); // no CRS: stays
    const auto expectAt = [&](const std::vector<QPointF>& world, const char* what) {
        for (std::size_t i = 0; i < world.size(); ++i) {
            const QPointF v = scene.vectors[0].features[i].vertices[0];
            EXPECT_NEAR(v.x() / scene.scale - scene.shiftX, world[i].x(), 0.01) << what << " " << i;
            EXPECT_NEAR(v.y() / scene.scale - scene.shiftY, world[i].y(), 0.01) << what << " " << i;
        }
    };

    EXPECT_TRUE(tarvikBringVectorLayersToMapCrs(scene, QString()).isEmpty());
    expectAt(lonLat, "no map CRS");

    EXPECT_EQ(tarvikBringVectorLayersToMapCrs(scene, QStringLiteral("EPSG:3005")),
              QStringList{QStringLiteral("Vector layer plots.geojson reprojected from EPSG:4326 to EPSG:3005 for the map")});
    expectAt(albers, "first map CRS");
    EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:3005"));
    EXPECT_EQ(scene.vectors[0].fileCrs, QStringLiteral("EPSG:4326"));
    EXPECT_EQ(scene.vectors[0].features[0].attributes.value(QStringLiteral("name")), QStringLiteral("A"));
    EXPECT_EQ(scene.vectors[1].features[0].vertices[0], QPointF(1.0, 2.0));

    // The same map CRS, also spelt as WKT: nothing moves, an assigned label stays.
    scene.vectors[0].crs = QStringLiteral("EPSG:26910");
    EXPECT_TRUE(tarvikBringVectorLayersToMapCrs(scene, QStringLiteral("EPSG:3005")).isEmpty());
    EXPECT_TRUE(
        tarvikBringVectorLayersToMapCrs(scene, QString::fromStdString(crs_text_wkt("EPSG:3005"))).isEmpty());
    expectAt(albers, "same map CRS");
    EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:26910"));

    // The map's CRS changes: the layer moves from its CRS into the new one.
    scene.vectors[0].crs = QStringLiteral("EPSG:3005");
    EXPECT_EQ(tarvikBringVectorLayersToMapCrs(scene, QStringLiteral("EPSG:26909")).size(), 1);
    expectAt(utm, "changed map CRS");
    EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:26909"));
    EXPECT_EQ(scene.vectors[0].fileCrs, QStringLiteral("EPSG:4326"));
}

// A GeoPackage whose two layers are in two CRSs: each layer is read in its
// own CRS and lands in the CRS of the first, where the map takes it.
TEST(VectorReprojection, GeoPackageLayersInTwoCrsLandTogether)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plots.gpkg"));
    ensure_gdal_registered();
    {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        ASSERT_NE(driver, nullptr);
        GDALDataset* ds = driver->Create(path.toUtf8().constData(), 0, 0, 0, GDT_Unknown, nullptr);
        ASSERT_NE(ds, nullptr);
        const auto addLayer = [&](const char* name, int epsg, const std::vector<QPointF>& points) {
            OGRSpatialReference srs;
            srs.importFromEPSG(epsg);
            OGRLayer* layer = ds->CreateLayer(name, &srs, wkbPoint, nullptr);
            ASSERT_NE(layer, nullptr);
            for (const QPointF& p : points) {
                OGRFeatureUniquePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
                OGRPoint point(p.x(), p.y());
                feature->SetGeometry(&point);
                EXPECT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
            }
        };
        addLayer("albers", 3005, {{885100.0, 629250.0}});
        addLayer("utm", 26909, {{597065.230513, 5613619.284431}, {597062.397770, 5614169.081321}});
        GDALClose(ds);
    }
    VectorLayerRecord layer;
    QString error;
    ASSERT_TRUE(tarvikLoadVectorLayer(path, layer, error)) << error.toStdString();
    EXPECT_EQ(layer.crs, QStringLiteral("EPSG:3005"));
    // gdaltransform -s_srs EPSG:26909 -t_srs EPSG:3005
    const std::vector<QPointF> albers{{885100.0, 629250.0}, {885100.0, 629250.0}, {885120.0, 629800.0}};
    ASSERT_EQ(layer.features.size(), albers.size());
    for (std::size_t i = 0; i < albers.size(); ++i) {
        EXPECT_NEAR(layer.features[i].vertices[0].x(), albers[i].x(), 0.05) << i;
        EXPECT_NEAR(layer.features[i].vertices[0].y(), albers[i].y(), 0.05) << i;
    }
    // Into another map CRS, every layer together.
    bool moved = false;
    ASSERT_TRUE(tarvikReprojectVectorLayer(layer, QStringLiteral("EPSG:26909"), moved, error)) << error.toStdString();
    EXPECT_TRUE(moved);
    EXPECT_NEAR(layer.features[2].vertices[0].x(), 597062.397770, 0.05);
    EXPECT_NEAR(layer.features[2].vertices[0].y(), 5614169.081321, 0.05);
}

TEST(GeoJsonText, SixteenSignificantDigitsRoundTrip)
{
    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -500000.0;
    scene.shiftY = -5000000.0;
    VectorLayerRecord layer;
    QtVectorFeature f;
    f.vertices = {QPointF(12.25, 34.125), QPointF(13.5, 35.0)};
    layer.features.push_back(f);
    const QString text = tarvikVectorLayerGeoJson(layer, scene, QString());
    EXPECT_TRUE(text.contains(QStringLiteral("[[500012.25,5000034.125],[500013.5,5000035] ]"))) << text.toStdString();
}

TEST(LayerFiles, CopyNeverReachesItsSourceAndReplacesOnlyWhenComplete)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("a.bin");
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("source bytes");
    }
    QString error;
    // The same file through a "." segment and through a symbolic link.
    EXPECT_FALSE(tarvikCopyFileSafely(source, dir.path() + QStringLiteral("/./a.bin"), error));
    ASSERT_TRUE(QFile::link(source, dir.filePath("link.bin")));
    EXPECT_TRUE(tarvikSameFile(source, dir.filePath("link.bin")));
    EXPECT_FALSE(tarvikCopyFileSafely(source, dir.filePath("link.bin"), error));
    QFile check(source);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("source bytes"));
    check.close();

    // A failing copy (missing source) leaves the old target as it was.
    const QString target = dir.filePath("b.bin");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    EXPECT_FALSE(tarvikCopyFileSafely(dir.filePath("missing.bin"), target, error));
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("old"));
    old.close();

    ASSERT_TRUE(tarvikCopyFileSafely(source, target, error)) << error.toStdString();
    QFile copied(target);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), QByteArray("source bytes"));
    // No temporary left behind.
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.part")}, QDir::Files).size(), 0);
}

TEST(LayerFiles, LazToLasAndBackKeepsEveryRecord)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "MixedConifer.laz");
    QTemporaryDir dir;
    const QString source = QString::fromStdString(laz.string());
    QString error;
    bool compressed = false;
    ASSERT_TRUE(tarvikLasFileIsCompressed(source, compressed, error));
    EXPECT_TRUE(compressed);
    const QString las = dir.filePath("mc.las");
    ASSERT_TRUE(tarvikConvertLasFile(source, las, false, error)) << error.toStdString();
    ASSERT_TRUE(tarvikLasFileIsCompressed(las, compressed, error));
    EXPECT_FALSE(compressed);
    const QString back = dir.filePath("mc.laz");
    ASSERT_TRUE(tarvikConvertLasFile(las, back, true, error)) << error.toStdString();

    las::LasReader a;
    las::LasReader b;
    ASSERT_TRUE(a.open_reader(laz));
    ASSERT_TRUE(b.open_reader(fs::path(back.toStdString())));
    ASSERT_EQ(a.point_count(), b.point_count());
    ASSERT_EQ(a.header().point_data_record_length, b.header().point_data_record_length);
    for (std::uint64_t i = 0; i < a.point_count(); ++i) {
        ASSERT_TRUE(a.read_record());
        ASSERT_TRUE(b.read_record());
        ASSERT_EQ(a.record(), b.record()) << "record " << i;
    }
    // Extra Bytes description survives.
    EXPECT_NE(las::find_vlr(b.header(), "LASF_Spec", 4), nullptr);
    EXPECT_FALSE(tarvikConvertLasFile(back, back, false, error));
}

TEST(LayerFiles, TreeTableStartsWithItsHeader)
{
    QtSceneModel scene;
    EXPECT_TRUE(tarvikTreeMetricsCsv({}, scene).startsWith(QStringLiteral("tree_id,x,y,HMAX,")));
    EXPECT_EQ(tarvikTreeMetricsCsv({}, scene).count(QLatin1Char('\n')), 1);
    scene.worldOffsetX = 500000.0;
    scene.scale = 2.0;
    TarvikTreeAttribute tree;
    tree.tree_id = 7;
    tree.x = 10.0f;
    const QStringList lines = tarvikTreeMetricsCsv({tree}, scene).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("7,500005"))) << lines[1].toStdString();
}

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

TEST(ReportFiles, OnlyReportFoldersEachFileOnce)
{
    QTemporaryDir dir;
    const QString project = dir.path();
    touch(project + "/Catalog/run1/Reports/r.html");
    touch(project + "/TarvikFlow/x.html");
    touch(project + "/Catalog/run2/REPORTS/y.pdf");
    touch(project + "/Standalone/Reports/s.htm");
    touch(project + "/Standalone/Reports/notes.txt");
    const QStringList files = tarvikReportFiles(project, project, project + "/Catalog/run1");
    QStringList names;
    for (const QString& f : files)
        names << QFileInfo(f).fileName();
    names.sort();
    EXPECT_EQ(names, (QStringList{"r.html", "s.htm", "y.pdf"}));
    EXPECT_EQ(files.count(project + "/Catalog/run1/Reports/r.html"), 1);
    EXPECT_TRUE(tarvikReportFiles(QString(), QString(), QString()).isEmpty());
}

TEST(RasterRecolor, GreyThroughPaletteKeepsAlpha)
{
    QImage grey(3, 1, QImage::Format_ARGB32);
    grey.setPixel(0, 0, qRgba(10, 10, 10, 255));
    grey.setPixel(1, 0, qRgba(200, 200, 200, 128));
    grey.setPixel(2, 0, qRgba(0, 0, 0, 0));
    EXPECT_EQ(tarvikRecolorPreview(grey, -1, false), grey);
    const QImage ramp = tarvikRecolorPreview(grey, 2, false); // black to white
    EXPECT_EQ(qAlpha(ramp.pixel(1, 0)), 128);
    EXPECT_EQ(qAlpha(ramp.pixel(2, 0)), 0);
    EXPECT_LT(qGray(ramp.pixel(0, 0)), qGray(ramp.pixel(1, 0)));
}

} // namespace
} // namespace tarvik
