// Declaring a pre-normalised cloud's Z values to be heights above ground.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pointcloud/point_cloud.h"
#include "scene/resident_heights.h"
#include "scene/scene_model.h"

namespace tarvik {
namespace {

TEST(ResidentHeights, TakesTheLoadShiftOutAndKeepsTheLoadedValues)
{
    QtSceneModel scene;
    scene.shiftZ = -12.5;
    scene.scale = 2.0;
    // File heights 0, 7.5 and 30 m, loaded as (h + shift) x scale; one NaN.
    const std::vector<double> heights{0.0, 7.5, 30.0};
    for (const double h : heights) {
        Point p{};
        p.z = static_cast<float>((h + scene.shiftZ) * scene.scale);
        scene.points.push_back(p);
    }
    Point bad{};
    bad.z = std::numeric_limits<float>::quiet_NaN();
    scene.points.push_back(bad);
    scene.point_total = scene.points.size();
    const std::vector<Point> loaded = scene.points;

    tarvikDeclareResidentHeights(scene);

    ASSERT_EQ(scene.points.size(), 4u);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        EXPECT_FLOAT_EQ(scene.points[i].z, static_cast<float>(heights[i] * 2.0)) << i;
        EXPECT_FLOAT_EQ(scene.pointElevations[i], loaded[i].z) << i;
    }
    EXPECT_TRUE(scene.heightAboveGroundCloud);
    EXPECT_TRUE(scene.vertical_domain_hag);
    EXPECT_FALSE(point_visible(scene, 3));
    EXPECT_TRUE(point_visible(scene, 1));

    // A second declaration changes nothing.
    const float before = scene.points[2].z;
    tarvikDeclareResidentHeights(scene);
    EXPECT_FLOAT_EQ(scene.points[2].z, before);
}

} // namespace
} // namespace tarvik
