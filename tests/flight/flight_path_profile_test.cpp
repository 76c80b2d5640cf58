#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flight/flight_path_profile.h"
#include "scene/scene_model.h"

using namespace tarvik;

namespace {

Point at(double x, double y, double z)
{
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    return p;
}

// Flat ground at z = 0 and canopy points 20 m above it every 2 m along the
// x axis, in a frame of `scale` local units per metre.
std::vector<Point> groundAndCanopy(double lengthMetres, double scale)
{
    std::vector<Point> points;
    for (double m = -4.0; m <= lengthMetres + 4.0; m += 2.0) {
        points.push_back(at(m * scale, 0.0, 0.0));
        points.push_back(at(m * scale, 0.0, 20.0 * scale));
    }
    return points;
}

struct SamplingCase {
    double scale;
    double lengthMetres;
    std::size_t samples;
    double stepMetres;
    std::size_t halfWindow;
};

class FlightProfileSampling : public ::testing::TestWithParam<SamplingCase> {};

} // namespace

// The same path in metres gets the same samples and smoothing span whatever
// the scale of the local frame.
TEST_P(FlightProfileSampling, CountsStepAndSmoothingFollowTheLengthInMetres)
{
    const SamplingCase c = GetParam();
    const std::vector<Point> points = groundAndCanopy(std::min(c.lengthMetres, 50.0), c.scale);
    FlightProfileInputs inputs;
    inputs.points = &points;
    inputs.scale = c.scale;
    const double length = c.lengthMetres * c.scale;
    // One spike of ground under a single sample far from either end shows
    // how many samples the smoothing spreads it over.
    const std::size_t spike = c.samples / 2;
    const double spikeAt = static_cast<double>(spike) * c.stepMetres * c.scale;
    inputs.groundAt = [&](double x, double, double& z) {
        z = std::abs(x - spikeAt) < 1e-6 * c.scale ? 9.0 : 0.0;
        return true;
    };
    const auto profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(length, 0)});
    ASSERT_EQ(profile->terrain.size(), c.samples);
    EXPECT_EQ(profile->sampleX.size(), c.samples);
    EXPECT_EQ(profile->terrainSmooth.size(), c.samples);
    EXPECT_EQ(profile->canopyTop.size(), c.samples);
    EXPECT_NEAR(profile->sampleStep, c.stepMetres * c.scale, 1e-9 * c.scale);
    EXPECT_DOUBLE_EQ(profile->unitsPerMetre, c.scale);
    EXPECT_NEAR(profile->pathLength, length, 1e-9);
    EXPECT_NEAR(profile->sampleX.back(), length, 1e-6 * c.scale);
    ASSERT_DOUBLE_EQ(profile->terrain[spike], 9.0);
    std::size_t spread = 0;
    for (double v : profile->terrainSmooth)
        spread += v > 0.0 ? 1 : 0;
    // The window is cut at the ends of short paths.
    const std::size_t first = spike > c.halfWindow ? spike - c.halfWindow : 0;
    const std::size_t last = std::min(c.samples - 1, spike + c.halfWindow);
    EXPECT_EQ(spread, last - first + 1);
    EXPECT_NEAR(profile->terrainSmooth[spike], 9.0 / static_cast<double>(last - first + 1), 1e-12);
    // The canopy 20 m above the ground is found near the start of the path.
    EXPECT_NEAR(profile->canopyTop[1], 20.0 * c.scale, 1e-4 * c.scale);
}

INSTANTIATE_TEST_SUITE_P(Table, FlightProfileSampling,
                         ::testing::Values(SamplingCase{1.0, 1.2, 3, 0.6, 16},
                                           SamplingCase{1.0, 10000.0, 4001, 2.5, 4},
                                           SamplingCase{1.0, 9000.0, 4001, 2.25, 4},
                                           SamplingCase{1.0, 2.7, 3, 1.35, 7},
                                           SamplingCase{100.0, 1.2, 3, 0.6, 16},
                                           SamplingCase{100.0, 10000.0, 4001, 2.5, 4},
                                           SamplingCase{0.01, 10000.0, 4001, 2.5, 4}));

TEST(FlightProfile, OneWaypointGivesAnEmptyProfileAndTheDefaultHeight)
{
    FlightProfileInputs inputs;
    for (const std::vector<QPointF>& path : {std::vector<QPointF>{}, std::vector<QPointF>{QPointF(3, 4)}}) {
        const auto profile = tarvikBuildFlightPathProfile(inputs, path);
        ASSERT_NE(profile, nullptr);
        EXPECT_TRUE(profile->terrain.empty());
        EXPECT_TRUE(profile->waypointDistance.empty());
        EXPECT_EQ(profile->pathLength, 0.0);
        EXPECT_DOUBLE_EQ(profile->cameraHeightAt(0.0, {}), 30.0);
        // Without waypoint distances the default height holds whatever the heights.
        EXPECT_DOUBLE_EQ(profile->cameraHeightAt(5.0, {12.0}), 30.0);
    }
    const auto still = tarvikBuildFlightPathProfile(inputs, {QPointF(1, 1), QPointF(1, 1)});
    EXPECT_EQ(still->waypointDistance, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(still->sampleX.empty());
}

// A 5 m camera height over a ridge 8 m wide: the smoothed ground lies far
// below the ridge top, but the camera keeps 1 m above the ground itself.
TEST(FlightProfile, CameraClearsANarrowRidgeByOneMetre)
{
    for (double scale : {1.0, 100.0}) {
        FlightProfileInputs inputs;
        inputs.scale = scale;
        inputs.groundAt = [scale](double x, double, double& z) {
            z = std::abs(x / scale - 100.0) <= 4.0 ? 30.0 * scale : 0.0;
            return true;
        };
        const auto profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(200 * scale, 0)});
        const std::vector<double> heights{5.0, 5.0};
        const double top = 100.0 * scale;
        EXPECT_LT(profile->valueAt(profile->terrainSmooth, top) + 5.0 * scale, 30.0 * scale);
        EXPECT_NEAR(profile->cameraHeightAt(top, heights), 31.0 * scale, 1e-9 * scale);
        for (std::size_t i = 0; i < profile->terrain.size(); ++i)
            EXPECT_GE(profile->cameraHeightAt(static_cast<double>(i) * profile->sampleStep, heights),
                      profile->terrain[i] + 1.0 * scale - 1e-9 * scale);
        // Far from the ridge the camera is the waypoint height above the ground.
        EXPECT_NEAR(profile->cameraHeightAt(20.0 * scale, heights), 5.0 * scale, 1e-9 * scale);
    }
}

TEST(FlightProfile, HeightsInterpolateBetweenWaypointsAndHoldBeyondTheLast)
{
    FlightProfileInputs inputs;
    inputs.groundAt = [](double, double, double& z) {
        z = 0.0;
        return true;
    };
    const auto profile =
        tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(100, 0), QPointF(100, 100)});
    EXPECT_EQ(profile->waypointDistance, (std::vector<double>{0.0, 100.0, 200.0}));
    EXPECT_DOUBLE_EQ(profile->cameraHeightAt(50.0, {10.0, 30.0, 50.0}), 20.0);
    EXPECT_DOUBLE_EQ(profile->cameraHeightAt(150.0, {10.0, 30.0}), 30.0); // fewer heights than waypoints
    EXPECT_DOUBLE_EQ(profile->cameraHeightAt(-5.0, {10.0, 30.0, 50.0}), 10.0);
    // A waypoint dragged along the path moves the interpolation with it.
    const std::vector<double> dragged{0.0, 50.0, 200.0};
    EXPECT_DOUBLE_EQ(profile->cameraHeightAt(50.0, {10.0, 30.0, 50.0}, &dragged), 30.0);
    const auto eye = profile->sampleAt(250.0, {10.0, 30.0, 50.0});
    EXPECT_DOUBLE_EQ(eye.x, 100.0);
    EXPECT_DOUBLE_EQ(eye.y, 100.0);
    EXPECT_DOUBLE_EQ(eye.z, 50.0);
}

TEST(FlightProfile, GapsRepeatTheLastGroundAndStartAtTheCloudMinimum)
{
    // Points only around x = 60..80; no ground model.
    std::vector<Point> points;
    for (double x = 60.0; x <= 80.0; x += 1.0)
        points.push_back(at(x, 0.0, 7.0));
    FlightProfileInputs inputs;
    inputs.points = &points;
    inputs.fallbackGround = -3.0;
    const auto profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(200, 0)});
    EXPECT_DOUBLE_EQ(profile->terrain.front(), -3.0);
    EXPECT_DOUBLE_EQ(profile->valueAt(profile->terrain, 70.0), 7.0);
    EXPECT_DOUBLE_EQ(profile->terrain.back(), 7.0);

    // On a height-above-ground cloud the ground near points is 0.
    inputs.heightAboveGround = true;
    inputs.fallbackGround = 0.0;
    const auto hag = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(200, 0)});
    EXPECT_DOUBLE_EQ(hag->valueAt(hag->terrain, 70.0), 0.0);
    EXPECT_DOUBLE_EQ(hag->valueAt(hag->canopyTop, 70.0), 7.0);
}

// The scene's ground model (its DTM) gives the terrain under the path.
TEST(FlightProfile, SceneTerrainFollowsItsDtm)
{
    QtSceneModel scene;
    DTMGrid& dtm = scene.dtm;
    dtm.cols = 100;
    dtm.rows = 10;
    dtm.cell_size = 1.0f;
    for (int r = 0; r < dtm.rows; ++r)
        for (int c = 0; c < dtm.cols; ++c)
            dtm.values.push_back(0.5f * static_cast<float>(c) + 100.0f);
    dtm.valid.assign(dtm.values.size(), 1);
    dtm.update_range();
    const auto profile = tarvikBuildFlightPathProfile(scene, {QPointF(10.5, 5.0), QPointF(80.5, 5.0)});
    ASSERT_GT(profile->terrain.size(), 2u);
    for (std::size_t i = 0; i < profile->terrain.size(); ++i) {
        const double x = profile->sampleX[i];
        EXPECT_NEAR(profile->terrain[i], 0.5 * (x - 0.5) + 100.0, 0.05) << "x " << x;
    }
}
