// The download area from a vector: rings, box, texts and the CRS rules.

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <memory>

#include "download/usgs3dep_area.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Lets a unique_ptr own the dataset. Closing it flushes the layer, so the file is complete on disk
// once writeVector returns, and it is closed on an early ASSERT return as well.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};

// Writes one layer of `geometries` (WKT) with the driver, in EPSG:`epsg`
// (none when 0).
void writeVector(const std::string& path, const char* driverName, int epsg, const std::vector<const char*>& wkts)
{
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    ASSERT_NE(driver, nullptr);
    // Zero size, zero bands and an unknown pixel type are how GDAL creates a dataset that holds
    // vector layers only.
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(dataset);
    OGRSpatialReference srs;
    // Keeps x first whatever axis order the EPSG definition declares, matching the order of the
    // WKT coordinates.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (epsg)
        srs.importFromEPSG(epsg);
    // A null reference leaves the layer without a CRS, and wkbUnknown lets polygons and lines
    // share one layer.
    OGRLayer* layer = dataset->CreateLayer("area", epsg ? &srs : nullptr, wkbUnknown, nullptr);
    ASSERT_NE(layer, nullptr);
    for (const char* wkt : wkts) {
        std::unique_ptr<OGRFeature> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        OGRGeometry* geometry = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(wkt, nullptr, &geometry), OGRERR_NONE);
        // The feature takes ownership of the geometry here, so nothing else may delete it.
        feature->SetGeometryDirectly(geometry);
        ASSERT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
    }
}

TEST(Usgs3depArea, FromFiles)
{
    test::TempDir dir;
    const std::string points = (dir / "pts.gpkg").string();
    writeVector(points, "GPKG", 32612, {"POINT (500000 4000000)"});
    Usgs3depArea area;
    // The area starts with a leftover triangle; the empty-polygons check further down proves that
    // a successful read replaces old content instead of adding to it.
    area.polygons = {{{1, 1}, {2, 1}, {2, 2}}};
    QString error;
    ASSERT_TRUE(usgs3depAreaFromFile(QString::fromStdString(points), {}, area, &error)) << error.toStdString();
    EXPECT_EQ(area.description, QStringLiteral("the extent of pts.gpkg (no polygon in it, so the box is used)"));
    EXPECT_TRUE(area.polygons.empty());
    // A lone point has no extent, so its box is widened to 0.001 degrees each way, centred on the
    // point.
    EXPECT_NEAR(area.box[2] - area.box[0], 0.001, 1e-12);
    EXPECT_NEAR(area.box[3] - area.box[1], 0.001, 1e-12);
    // Easting 500000 is the central meridian of UTM zone 12, which is 12 * 6 - 183 = -111 degrees.
    EXPECT_NEAR((area.box[0] + area.box[2]) / 2, -111.0, 1e-9);

    // A polygon and a closed line are rings; an open 4-vertex line and a
    // closed 3-vertex one are not, though their vertices widen the box.
    const std::string shapes = (dir / "shapes.gpkg").string();
    writeVector(shapes, "GPKG", 32612,
                {"POLYGON ((500000 4000000,501000 4000000,501000 4001000,500000 4000000))",
                 "LINESTRING (502000 4000000,503000 4000000,503000 4001000,502000 4000000)",
                 "LINESTRING (504000 4000000,505000 4000000,505000 4001000,504000 4001000)",
                 "LINESTRING (506000 4000000,507000 4000000,506000 4000000)"});
    ASSERT_TRUE(usgs3depAreaFromFile(QString::fromStdString(shapes), {}, area, &error)) << error.toStdString();
    // `area` still held the point's result before this call, so the count of 2 covers only the
    // rings of this file.
    EXPECT_EQ(area.polygons.size(), 2u);
    EXPECT_EQ(area.description,
              QStringLiteral("the 2 polygon(s) of shapes.gpkg; the AWS download is cropped to them"));
    EXPECT_GT(area.box[2], -110.93); // the open line reaches 507 km east, near -110.922
    // The first vertex of the first polygon has easting 500000, so the rings are stored in
    // longitude/latitude and not in the file's metres.
    EXPECT_NEAR(area.polygons[0][0].x(), -111.0, 1e-9);

    // Without a CRS the project's stands in; without either the file is refused.
    const std::string bare = (dir / "bare.shp").string();
    // EPSG 0 writes the shapefile without a CRS, which the next calls need.
    writeVector(bare, "ESRI Shapefile", 0, {"POLYGON ((500000 4000000,501000 4000000,501000 4001000,500000 4000000))"});
    ASSERT_TRUE(usgs3depAreaFromFile(QString::fromStdString(bare), QStringLiteral("EPSG:32612"), area, &error));
    EXPECT_NEAR(area.box[0], -111.0, 1e-6);
    // The copy is taken before a call that must fail, to show that the failure leaves the caller's
    // description as it was.
    const Usgs3depArea before = area;
    EXPECT_FALSE(usgs3depAreaFromFile(QString::fromStdString(bare), {}, area, &error));
    EXPECT_EQ(error,
              QStringLiteral("bare.shp has no CRS and the project has none either; assign a CRS to the vector first."));
    EXPECT_EQ(area.description, before.description);

    EXPECT_FALSE(usgs3depAreaFromFile(QString::fromStdString((dir / "missing.gpkg").string()), {}, area, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("The vector cannot be read: "))) << error.toStdString();
}

TEST(Usgs3depArea, PartsAndLayerRings)
{
    // A part counts as a ring here when it closes on itself with three points or has four points
    // even if open. This is looser than the rule for lines read from a file, where the open
    // 4-vertex and the closed 3-vertex line are both refused. Three open points or two equal ones
    // are no ring.
    const struct {
        std::vector<QPointF> points;
        bool ring;
    } cases[] = {{{{0, 0}, {1, 0}, {0, 0}}, true},
                 {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
                 {{{0, 0}, {1, 0}, {1, 1}}, false},
                 {{{0, 0}, {0, 0}}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(usgs3depLayerPartIsRing(c.points), c.ring) << c.points.size();

    Usgs3depArea area;
    QString error;
    // The CRS is valid here, so the empty part list alone causes the refusal.
    EXPECT_FALSE(usgs3depAreaFromParts(QStringLiteral("roads"), QStringLiteral("EPSG:32612"), {}, area, &error));
    EXPECT_EQ(error, QStringLiteral("roads has no features."));
    // One point is enough to get past the feature check and reach the CRS conversion.
    EXPECT_FALSE(usgs3depAreaFromParts(QStringLiteral("roads"), QStringLiteral("no crs"),
                                       {{{{500000, 4000000}}, false}}, area, &error));
    EXPECT_EQ(error, QStringLiteral("The CRS of roads cannot be converted to longitude/latitude."));
}

} // namespace
} // namespace tarvik
