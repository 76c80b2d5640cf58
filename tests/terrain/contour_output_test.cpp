/*
 * Checks how contour segments are clipped to a rectangle and written to a GeoPackage as joined
 * lines. The clipping test is a table of single segments run against the unit square. The writer
 * tests build segments in local coordinates, give the point cloud a transform, write into a
 * temporary directory and read the result back through GDAL. That reader returns plain values with
 * defaults the tests do not expect, so a missing layer, field or table row shows up as a failed
 * comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>

#include "pointcloud/point_cloud.h"
#include "support/test_support.h"
#include "terrain/contour_output.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Builds a level segment: z fills both end heights as well as the elevation, so a test only has to
// vary the plan coordinates.
ContourSegment seg(float x0, float y0, float x1, float y1, float z)
{
    return {x0, y0, z, x1, y1, z, z};
}

TEST(ContourClipping, CutsToTheRectangleAndDropsTouchingSegments)
{
    struct Case {
        const char* name;
        ContourSegment in;
        bool kept;
        // Only the plan coordinates of this are compared; it stays empty for segments that must
        // vanish.
        ContourSegment out;
    };
    const std::vector<Case> cases = {
        {"crossing both sides", seg(-1, 0.5f, 2, 0.5f, 3), true, seg(0, 0.5f, 1, 0.5f, 3)},
        {"inside", seg(0.2f, 0.2f, 0.8f, 0.6f, 3), true, seg(0.2f, 0.2f, 0.8f, 0.6f, 3)},
        {"entering from the south", seg(0.5f, -1, 0.5f, 0.5f, 3), true, seg(0.5f, 0, 0.5f, 0.5f, 3)},
        {"on x = 1 above the rectangle", seg(1, 2, 1, 3, 3), false, {}},
        {"touching one corner", seg(1, 1, 2, 2, 3), false, {}},
        {"diagonal through a corner from outside", seg(0.5f, 1.5f, 1.5f, 0.5f, 3), false, {}},
        {"outside to the west", seg(-3, 0.5f, -2, 0.5f, 3), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clipped = clip_contour_segments({c.in}, 0.0, 0.0, 1.0, 1.0);
        // Has to be fatal, because the checks below index element 0.
        ASSERT_EQ(clipped.size(), c.kept ? 1u : 0u);
        if (!c.kept)
            continue;
        // Cut points are interpolated, so they get a tolerance: the first case meets x = 0 a third
        // of the way from -1 to 2, which is not exact in binary. Comparing end by end also
        // requires the direction of the segment to survive clipping.
        EXPECT_NEAR(clipped[0].x0, c.out.x0, 1e-6);
        EXPECT_NEAR(clipped[0].y0, c.out.y0, 1e-6);
        EXPECT_NEAR(clipped[0].x1, c.out.x1, 1e-6);
        EXPECT_NEAR(clipped[0].y1, c.out.y1, 1e-6);
        // Every case uses z = 3, hence the literal; clipping in plan must leave height and level
        // alone.
        EXPECT_FLOAT_EQ(clipped[0].z0, 3.0f);
        EXPECT_FLOAT_EQ(clipped[0].elevation, 3.0f);
    }
}

struct GpkgFeature {
    double elevation = 0.0;
    std::vector<std::array<double, 3>> points;
};

// What one read of a file found. The initial values double as markers for "not found": -2 is kept
// when the geometry column has no row, and a string type when there is no elevation field.
struct GpkgContents {
    bool opened = false;
    std::string layer_name;
    OGRwkbGeometryType geometry = wkbUnknown;
    // srs_id of the geometry column: 0 is GeoPackage's "undefined" entry, which
    // is how a layer without a spatial reference is stored.
    long long srs_id = -2;
    OGRFieldType elevation_type = OFTString;
    std::vector<GpkgFeature> features;
};

// Copies everything out before the dataset closes, so the result holds no GDAL handles. A file
// that cannot be opened gives the defaults with opened still false.
GpkgContents read_gpkg(const fs::path& path)
{
    GpkgContents contents;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (dataset == nullptr)
        return contents;
    contents.opened = true;
    // With no layer or several, the name stays empty and the feature list too, which the callers'
    // checks then report.
    if (GDALDatasetGetLayerCount(dataset) == 1) {
        OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
        OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
        contents.layer_name = OGR_L_GetName(layer);
        contents.geometry = OGR_L_GetGeomType(layer);
        // The index is negative when the field is absent; both uses below test for that.
        const int field = OGR_FD_GetFieldIndex(definition, "elevation");
        if (field >= 0)
            contents.elevation_type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(definition, field));
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            GpkgFeature f;
            f.elevation = field >= 0 ? OGR_F_GetFieldAsDouble(feature, field) : 0.0;
            // The geometry is borrowed from the feature, so its points must be copied before the
            // feature is destroyed.
            OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
            for (int i = 0; geometry != nullptr && i < OGR_G_GetPointCount(geometry); ++i)
                f.points.push_back({OGR_G_GetX(geometry, i), OGR_G_GetY(geometry, i), OGR_G_GetZ(geometry, i)});
            contents.features.push_back(std::move(f));
            OGR_F_Destroy(feature);
        }
    }
    // The spatial reference id is read from GeoPackage's own table, because it shows the stored
    // number itself. The result set belongs to the dataset and must be released before the close.
    OGRLayerH result = GDALDatasetExecuteSQL(
        dataset, "SELECT srs_id FROM gpkg_geometry_columns WHERE table_name = 'Contours'", nullptr, nullptr);
    if (result != nullptr) {
        if (OGRFeatureH row = OGR_L_GetNextFeature(result)) {
            contents.srs_id = OGR_F_GetFieldAsInteger64(row, 0);
            OGR_F_Destroy(row);
        }
        GDALDatasetReleaseResultSet(dataset, result);
    }
    GDALClose(dataset);
    return contents;
}

TEST(ContoursGpkg, WritesOneLineStringZPerJoinedLineInWorldCoordinates)
{
    test::TempDir dir;
    // The products folder is not created here, so the writer has to make it.
    const fs::path path = dir.path() / "products" / "Contours.gpkg";
    PointCloud cloud;
    cloud.transform.shift_x = -500000.0;
    cloud.transform.shift_y = -4000000.0;
    cloud.transform.scale = 1.0;
    // Two lines: a square ring at 5 (split into four pieces, as tile clipping
    // leaves them) and an open line at 6.
    const std::vector<ContourSegment> segments = {seg(0, 0, 1, 0, 5), seg(1, 0, 1, 1, 5), seg(2, 2, 3, 2, 6),
                                                  seg(1, 1, 0, 1, 5), seg(0, 1, 0, 0, 5)};
    // The piece at 6 sits between the ring's pieces, so joining cannot rely on a line's segments
    // being adjacent in the list.
    ASSERT_TRUE(write_contours_gpkg(path, segments, cloud));

    const GpkgContents contents = read_gpkg(path);
    ASSERT_TRUE(contents.opened);
    EXPECT_EQ(contents.layer_name, "Contours");
    EXPECT_EQ(contents.geometry, wkbLineString25D);
    EXPECT_EQ(contents.srs_id, 0);
    EXPECT_EQ(contents.elevation_type, OFTReal);
    ASSERT_EQ(contents.features.size(), 2u);
    EXPECT_DOUBLE_EQ(contents.features[0].elevation, 5.0);
    // Four corners plus the repeated first one that closes the ring.
    ASSERT_EQ(contents.features[0].points.size(), 5u);
    EXPECT_EQ(contents.features[0].points.front(), contents.features[0].points.back());
    EXPECT_DOUBLE_EQ(contents.features[1].elevation, 6.0);
    ASSERT_EQ(contents.features[1].points.size(), 2u);
    // The shift is subtracted on the way back to world coordinates: local x 2 becomes 2 + 500000.
    const std::array<double, 3> first{500002.0, 4000002.0, 6.0};
    EXPECT_EQ(contents.features[1].points[0], first);
    // Leaves open at which corner the ring starts and accepts any corner of the square.
    for (const auto& point : contents.features[0].points) {
        EXPECT_TRUE(point[0] == 500000.0 || point[0] == 500001.0);
        EXPECT_TRUE(point[1] == 4000000.0 || point[1] == 4000001.0);
    }
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename(), "Contours.gpkg") << "leftover " << entry.path();
}

TEST(ContoursGpkg, ScaleAndZShiftReachElevationAndVertices)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "scaled.gpkg";
    PointCloud cloud;
    cloud.transform.shift_z = -100.0;
    cloud.transform.scale = 2.0;
    // World values are local / scale - shift: x = 2 / 2 = 1, y = 4 / 2 = 2, and the height is 10 /
    // 2 + 100 = 105.
    ASSERT_TRUE(write_contours_gpkg(path, {seg(2, 4, 6, 8, 10)}, cloud));
    const GpkgContents contents = read_gpkg(path);
    ASSERT_EQ(contents.features.size(), 1u);
    EXPECT_DOUBLE_EQ(contents.features[0].elevation, 105.0);
    const std::array<double, 3> start{1.0, 2.0, 105.0};
    EXPECT_EQ(contents.features[0].points[0], start);
}

TEST(ContoursGpkg, EmptyListGivesEmptyLayerAndASecondWriteReplacesTheFile)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "Contours.gpkg";
    PointCloud cloud;
    ASSERT_TRUE(write_contours_gpkg(path, {seg(0, 0, 1, 0, 1), seg(5, 5, 6, 5, 2)}, cloud));
    // The two segments differ in level and do not touch, so they stay separate features.
    EXPECT_EQ(read_gpkg(path).features.size(), 2u);
    ASSERT_TRUE(write_contours_gpkg(path, {}, cloud));
    const GpkgContents contents = read_gpkg(path);
    // Without this check a missing file would also pass as having no features.
    ASSERT_TRUE(contents.opened);
    EXPECT_EQ(contents.layer_name, "Contours");
    EXPECT_TRUE(contents.features.empty());
}

TEST(ContoursGpkg, FailedWriteKeepsTheEarlierFile)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "Contours.gpkg";
    PointCloud cloud;
    ASSERT_TRUE(write_contours_gpkg(path, {seg(0, 0, 1, 0, 1)}, cloud));
    // A folder where the temporary file would go cannot take the rename.
    const fs::path blocked = dir.path() / "blocked.gpkg";
    // The inner folder keeps the target non-empty, so it can neither be replaced by a file nor
    // removed as an empty directory.
    fs::create_directories(blocked / "inner");
    EXPECT_FALSE(write_contours_gpkg(blocked, {seg(0, 0, 1, 0, 1)}, cloud));
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    EXPECT_EQ(read_gpkg(path).features.size(), 1u);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}


TEST(ContoursGpkg, VerticesAndElevationsKeepTheSourcesDigitsWithoutFloatNoise)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "bcts/bcts_1.laz");
    test::TempDir dir;
    const fs::path path = dir.path() / "Contours.gpkg";
    // A load shift like the desktop's: local single-precision values carry
    // noise below the source's centimetre once shifted back.
    PointCloud cloud;
    cloud.transform.shift_x = -629000.0;
    cloud.transform.shift_y = -5300000.0;
    cloud.transform.shift_z = -345.095986;
    cloud.source_paths = {source};
    // About -15.095986, where neighbouring floats lie roughly 1e-6 apart, so adding the shift back
    // need not give exactly 330.
    const float level = static_cast<float>(330.0 - 345.095986);
    const ContourSegment s{157.37f, 11.42f, level, 158.03f, 12.5f, level, level};
    // Guards the test itself: if the plain sum were already exact, the comparisons below would
    // prove nothing about the rounding.
    ASSERT_NE(static_cast<double>(s.x0) + 629000.0, 629157.37); // the noise the writer removes
    ASSERT_TRUE(write_contours_gpkg(path, {s}, cloud));
    const GpkgContents contents = read_gpkg(path);
    ASSERT_EQ(contents.features.size(), 1u);
    // Exact equality on purpose, since EXPECT_DOUBLE_EQ would let a few units in the last place
    // through.
    EXPECT_EQ(contents.features[0].elevation, 330.0);
    ASSERT_EQ(contents.features[0].points.size(), 2u);
    const std::array<double, 3> first{629157.37, 5300011.42, 330.0};
    const std::array<double, 3> second{629158.03, 5300012.5, 330.0};
    EXPECT_EQ(contents.features[0].points[0], first);
    EXPECT_EQ(contents.features[0].points[1], second);
}

} // namespace
} // namespace tarvik
