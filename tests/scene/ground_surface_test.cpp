#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene/scene_model.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

Point groundPoint(float x, float y, float z, std::uint8_t cls)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    return p;
}

float cellValue(const GroundSurfaceGrid& g, int c, int r) { return g.values[static_cast<std::size_t>(r) * g.cols + c]; }
bool cellValid(const GroundSurfaceGrid& g, int c, int r) { return g.valid[static_cast<std::size_t>(r) * g.cols + c] != 0; }

// A flat DTM of cols x rows one-metre cells at the origin.
DTMGrid flatDtm(int cols, int rows, float z)
{
    DTMGrid d;
    d.cols = cols;
    d.rows = rows;
    d.cell_size = 1.0f;
    d.values.assign(static_cast<std::size_t>(cols) * rows, z);
    d.valid.assign(d.values.size(), 1);
    d.min_value = d.max_value = z;
    return d;
}

// The caches know the points by buffer address and count: a new cloud is
// moved in as a new buffer, allocated while the old one still exists.
void replacePoints(QtSceneModel& scene, std::vector<Point> points) { scene.points = std::move(points); }

// Lowest points on a 7 x 7 lattice of 2 m cells (extent 0..14), all of one
// class, with the given cell heights overriding a flat 0.
void latticeCloud(QtSceneModel& scene, std::uint8_t cls, const std::vector<std::tuple<int, int, float>>& heights)
{
    std::vector<Point> points;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) {
            float z = 0.0f;
            for (auto [hc, hr, hz] : heights)
                if (hc == c && hr == r)
                    z = hz;
            points.push_back(groundPoint(2.0f * c + 1.0f, 2.0f * r + 1.0f, z, cls));
        }
    points.push_back(groundPoint(0.0f, 0.0f, 0.0f, cls));
    points.push_back(groundPoint(14.0f, 14.0f, 0.0f, cls));
    replacePoints(scene, std::move(points));
}

} // namespace

TEST(GroundSurface, GroundClassGivesCellMeans)
{
    QtSceneModel scene;
    latticeCloud(scene, 2, {});
    scene.points.push_back(groundPoint(5.2f, 5.4f, 2.0f, 2)); // shares cell (2, 2) with a 0
    const GroundSurfaceGrid& g = scene.buildGroundSurfaceGrid();
    ASSERT_EQ(g.cols, 7);
    ASSERT_EQ(g.rows, 7);
    EXPECT_DOUBLE_EQ(g.cellSize, 2.0);
    EXPECT_FLOAT_EQ(cellValue(g, 2, 2), 1.0f);
    EXPECT_FLOAT_EQ(cellValue(g, 5, 5), 0.0f);
    const std::vector<float> before = g.values;

    // A far lower point of another class changes nothing, nor do noise points.
    scene.points.push_back(groundPoint(5.0f, 5.0f, -40.0f, 1));
    scene.points.push_back(groundPoint(7.0f, 7.0f, -90.0f, 7));
    const GroundSurfaceGrid& again = scene.buildGroundSurfaceGrid();
    EXPECT_EQ(again.sourcePointCount, scene.points.size());
    EXPECT_EQ(again.values, before);

    double z = 0;
    ASSERT_TRUE(again.sampleBilinear(5.0, 5.0, z)); // centre of cell (2, 2)
    EXPECT_NEAR(z, 1.0, 1e-6);
}

TEST(GroundSurface, LowestPointsLoseFlyersAndPits)
{
    QtSceneModel scene;
    // A pit 5 m below flat neighbours, a cell 1 m up and a crown 10 m up.
    latticeCloud(scene, 1, {{3, 3, -5.0f}, {5, 1, 1.0f}, {1, 5, 10.0f}});
    const GroundSurfaceGrid& g = scene.buildGroundSurfaceGrid();
    ASSERT_EQ(g.cols, 7);
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c)
            EXPECT_TRUE(cellValid(g, c, r)) << c << "," << r;
    EXPECT_FLOAT_EQ(cellValue(g, 3, 3), 0.0f); // refilled from its neighbours
    EXPECT_FLOAT_EQ(cellValue(g, 5, 1), 1.0f); // within tolerance, kept
    EXPECT_FLOAT_EQ(cellValue(g, 1, 5), 0.0f); // removed and refilled

    // A pit of 3 m lies within the tolerance and stays.
    latticeCloud(scene, 1, {{3, 3, -3.0f}});
    EXPECT_FLOAT_EQ(cellValue(scene.buildGroundSurfaceGrid(), 3, 3), -3.0f);
}

TEST(GroundSurface, NoisePointsNeverEnter)
{
    QtSceneModel scene;
    for (int i = 0; i < 20; ++i)
        scene.points.push_back(groundPoint(static_cast<float>(i), static_cast<float>(i), 5.0f, i % 2 ? 7 : 18));
    const GroundSurfaceGrid& g = scene.buildGroundSurfaceGrid();
    EXPECT_EQ(g.cols, 10);
    EXPECT_EQ(g.rows, 10);
    for (std::uint8_t v : g.valid)
        EXPECT_EQ(v, 0);
    double z = 0;
    EXPECT_FALSE(scene.groundElevationAt(5.0, 5.0, z));
    EXPECT_FALSE(scene.hasGroundNear(5.0, 5.0));

    // Without points the grid empties rather than keep the old one.
    scene.points.clear();
    EXPECT_TRUE(scene.buildGroundSurfaceGrid().empty());
    EXPECT_EQ(scene.groundSurfaceDescription(), "no elevation model available");
}

TEST(GroundSurface, LargeAreasAreCappedAt512Cells)
{
    QtSceneModel scene;
    scene.points = {groundPoint(0, 0, 1, 2), groundPoint(4096, 100, 1, 2)};
    const GroundSurfaceGrid& g = scene.buildGroundSurfaceGrid();
    EXPECT_DOUBLE_EQ(g.cellSize, 8.0);
    EXPECT_EQ(g.cols, 512);
    EXPECT_EQ(g.rows, 13);
    // In a US-foot frame (scale 1/0.3048 units per metre) cells stay 2 m wide.
    scene.transform.scale = 1.0 / 0.3048;
    replacePoints(scene, {groundPoint(0, 0, 1, 2), groundPoint(100, 100, 1, 2)});
    EXPECT_NEAR(scene.buildGroundSurfaceGrid().cellSize, 2.0 / 0.3048, 1e-9);
}

TEST(GroundSurface, StrideFollowsTheDrawnMesh)
{
    QtSceneModel scene;
    scene.dtm = flatDtm(1000, 600, 0.0f);
    EXPECT_EQ(scene.terrainDrawStride(), 0); // no trees shown
    scene.virtualForestVisible = true;
    scene.forestFollowsGround = true;
    EXPECT_EQ(scene.terrainDrawStride(), 2);
    scene.forestFollowsGround = false;
    EXPECT_EQ(scene.terrainDrawStride(), 0);
    scene.forestFollowsGround = true;
    scene.dtm = flatDtm(300, 400, 0.0f);
    EXPECT_EQ(scene.terrainDrawStride(), 1);
}

TEST(GroundSurface, ElevationOnTheCoarseMeshAndBilinear)
{
    QtSceneModel scene;
    scene.dtm = flatDtm(1000, 600, 0.0f);
    scene.dtm.values[1 * 1000 + 1] = 10.0f; // a spike in a cell the coarse mesh skips
    scene.dtm.max_value = 10.0f;
    double z = 0;
    ASSERT_TRUE(scene.groundElevationAt(1.5, 1.5, z));
    EXPECT_NEAR(z, 10.0, 1e-6);
    scene.virtualForestVisible = true;
    ASSERT_TRUE(scene.groundElevationAt(1.5, 1.5, z));
    EXPECT_NEAR(z, 0.0, 1e-6);

    // A sloped plane is reproduced exactly by the triangles.
    for (int r = 0; r < 600; ++r)
        for (int c = 0; c < 1000; ++c)
            scene.dtm.values[static_cast<std::size_t>(r) * 1000 + c] = 0.5f * c + 0.25f * r;
    scene.dtm.min_value = 0.0f;
    scene.dtm.values = std::vector<float>(scene.dtm.values); // a new buffer: the surface is rebuilt
    ASSERT_TRUE(scene.groundElevationAt(301.3, 77.9, z));
    EXPECT_NEAR(z, 0.5 * 300.8 + 0.25 * 77.4, 1e-3);
}

TEST(GroundSurface, ExaggerationAndOffset)
{
    QtSceneModel scene;
    scene.dtm = flatDtm(4, 4, 110.0f);
    scene.dtm.values[0] = 100.0f;
    scene.dtm.min_value = 100.0f;
    scene.verticalExaggeration = 2.0;
    scene.elevationOffset = 3.0;
    double z = 0;
    ASSERT_TRUE(scene.groundElevationAt(3.5, 3.5, z));
    EXPECT_NEAR(z, 123.0, 1e-6);
    EXPECT_FALSE(scene.groundElevationAt(50.0, 50.0, z));
    EXPECT_EQ(scene.groundSurfaceDescription(), "DTM surface (4 x 4 cells, 1.00 m)");
    scene.dtm = flatDtm(1000, 600, 0.0f);
    EXPECT_EQ(scene.groundSurfaceDescription(), "DTM surface (1000 x 600 cells, 1.00 m)");
}

TEST(GroundSurface, DtmHolesAreFilledFromThePoints)
{
    QtSceneModel scene;
    scene.dtm = flatDtm(14, 14, 50.0f);
    scene.dtm.valid[5 * 14 + 5] = 0;
    scene.dtm.values[5 * 14 + 5] = std::nanf("");
    latticeCloud(scene, 2, {});
    for (Point& p : scene.points)
        p.z = 42.0f;
    ASSERT_TRUE(scene.ensureGroundSurface());
    EXPECT_FLOAT_EQ(scene.dtmGroundSurface.values[5 * 14 + 5], 42.0f);
    EXPECT_TRUE(scene.dtmGroundSurface.valid[5 * 14 + 5]);
    EXPECT_FLOAT_EQ(scene.dtmGroundSurface.values[0], 50.0f);
    double z = 0;
    ASSERT_TRUE(scene.groundElevationAt(5.5, 5.5, z));
    EXPECT_NEAR(z, 42.0, 1e-5);

    // Unchanged inputs reuse the surface; the 3D frame's swap reads the DTM slot.
    scene.dtmGroundSurface.values[0] = 7.0f;
    ASSERT_TRUE(scene.ensureGroundSurface());
    EXPECT_FLOAT_EQ(scene.dtmGroundSurface.values[0], 7.0f);
    std::swap(scene.dtm, scene.dtmGroundSurface);
    scene.groundSurfaceSwapped = true;
    ASSERT_TRUE(scene.groundElevationAt(0.5, 0.5, z));
    EXPECT_NEAR(z, 7.0, 1e-5);
}

TEST(GroundSurface, HeightAboveGroundAndPointsOnly)
{
    QtSceneModel scene;
    scene.elevationOffset = 2.5;
    scene.heightAboveGroundCloud = true;
    double z = 0;
    ASSERT_TRUE(scene.groundElevationAt(1e6, -3.0, z));
    EXPECT_DOUBLE_EQ(z, 2.5);
    EXPECT_EQ(scene.groundSurfaceDescription(), "height-above-ground cloud: ground plane at 0 m");

    // Points alone: the point grid, offset but never exaggerated.
    scene.heightAboveGroundCloud = false;
    scene.verticalExaggeration = 3.0;
    latticeCloud(scene, 2, {});
    for (Point& p : scene.points)
        p.z = 20.0f;
    ASSERT_TRUE(scene.groundElevationAt(7.0, 7.0, z));
    EXPECT_NEAR(z, 22.5, 1e-6);
    EXPECT_EQ(scene.groundSurfaceDescription(), "point-cloud ground surface (7 x 7 cells, 2.00 m)");
}

TEST(GroundSurface, GroundNearTheGridEdge)
{
    QtSceneModel scene;
    EXPECT_FALSE(scene.hasGroundNear(0, 0));
    scene.dtm = flatDtm(10, 10, 5.0f);
    EXPECT_TRUE(scene.hasGroundNear(5.0, 5.0));
    EXPECT_TRUE(scene.hasGroundNear(-0.5, 5.0));
    EXPECT_TRUE(scene.hasGroundNear(10.5, 10.5));
    EXPECT_FALSE(scene.hasGroundNear(-2.0, 5.0));
    EXPECT_FALSE(scene.hasGroundNear(5.0, 12.0));
}

TEST(GroundSurface, RealTerrainTileFollowsItsGroundPoints)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    QtSceneModel scene;
    PointCloudLoadTransform transform;
    transform.shift_x = -273357.0;
    transform.shift_y = -5274357.0;
    std::string error;
    ASSERT_TRUE(scene.load(path, 10'000'000, transform, error)) << error;
    ASSERT_EQ(scene.points.size(), 73403u);

    const GroundSurfaceGrid& g = scene.buildGroundSurfaceGrid();
    EXPECT_DOUBLE_EQ(g.cellSize, 2.0);
    EXPECT_EQ(g.cols, 143);
    std::size_t valid = 0;
    for (std::size_t i = 0; i < g.values.size(); ++i)
        if (g.valid[i]) {
            ++valid;
            EXPECT_GE(g.values[i], 788.99f);
            EXPECT_LE(g.values[i], 829.76f);
        }
    EXPECT_EQ(valid, g.values.size()); // the hole filling closes the gaps between ground points

    // Ground points lie on the surface; vegetation stands on or above it.
    std::size_t ground = 0, groundClose = 0, vegetation = 0, vegetationAbove = 0;
    for (const Point& p : scene.points) {
        double z = 0;
        ASSERT_TRUE(scene.groundElevationAt(p.x, p.y, z));
        if (p.classification == 2) {
            ++ground;
            groundClose += std::fabs(p.z - z) < 0.5 ? 1 : 0;
        } else if (p.classification == 1) {
            ++vegetation;
            vegetationAbove += p.z > z - 0.5 ? 1 : 0;
        }
    }
    EXPECT_GT(static_cast<double>(groundClose) / ground, 0.95);
    EXPECT_GT(static_cast<double>(vegetationAbove) / vegetation, 0.95);

    double low = 0, high = 0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_GT(low, 788.99);
    EXPECT_LT(high, 829.76);
    EXPECT_LT(low, high);
}
