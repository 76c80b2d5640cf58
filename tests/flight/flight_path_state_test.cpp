/*
 * Checks the flight path from waypoints to camera: the summary text, the replacing of a path in
 * FlightPathState, and the eye and target computed for a distance along the path. Most tests build
 * a profile over flat ground first and pass it with one height per waypoint to the summary or
 * camera function, so expected values can be worked out by hand. Distances along the path are in
 * local units, while heights and look-ahead are in metres.
 */
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "flight/flight_path_state.h"
#include "scene/scene_model.h"

using namespace tarvik;

namespace {

// Flat ground at 0 everywhere.
FlightProfileInputs flatGround()
{
    FlightProfileInputs inputs;
    // Returning true reports that ground was found at the position, so the profile takes z = 0
    // everywhere and camera heights equal waypoint heights.
    inputs.groundAt = [](double, double, double& z) {
        z = 0.0;
        return true;
    };
    return inputs;
}

} // namespace

TEST(FlightPathState, SummaryGivesLengthPointsTimeAndSpeed)
{
    const auto profile = tarvikBuildFlightPathProfile(flatGround(), {QPointF(0, 0), QPointF(1234, 0)});
    const std::vector<double> heights{30.0, 30.0};
    struct Case {
        double speed;
        QString text;
    };
    // Seconds are cut, not rounded: 1234 m at 8 m/s is 154.25 s, shown as 2 min 34 s, and at 20
    // m/s 61.7 s gives 1 min 01 s. At 0.1 m/s it is 12340 s, or 205 min 40 s.
    for (const Case& c : {Case{8.0, QStringLiteral("Path: 1234 m, 2 points - 2 min 34 s at 8.0 m/s.")},
                          // The time is taken at 0.1 m/s; the speed shown is the one set.
                          Case{0.0, QStringLiteral("Path: 1234 m, 2 points - 205 min 40 s at 0.0 m/s.")},
                          Case{20.0, QStringLiteral("Path: 1234 m, 2 points - 1 min 01 s at 20.0 m/s.")}})
        EXPECT_EQ(tarvikFlightPathSummary(profile.get(), heights, 2, c.speed), c.text);
    EXPECT_EQ(tarvikFlightPathSummary(nullptr, heights, 0, 8.0),
              QStringLiteral("No flight path yet: draw one on the 2D map, or use a line layer or shapefile."));
}

TEST(FlightPathState, SummaryWarnsWhenTheCameraFliesThroughTheCanopy)
{
    // Canopy 50 m high over x = 40..60 of a 100 m path flown at 30 m.
    std::vector<Point> points;
    for (double x = 40.0; x <= 60.0; x += 1.0) {
        Point p;
        p.x = static_cast<float>(x);
        p.z = 50.0f;
        points.push_back(p);
    }
    FlightProfileInputs inputs = flatGround();
    inputs.points = &points;
    const auto profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(100, 0)});
    const QString text = tarvikFlightPathSummary(profile.get(), {30.0, 30.0}, 2, 8.0);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Path: 100 m, 2 points - 0 min 12 s at 8.0 m/s. The camera flies "
                                               "through the canopy over ")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" m of the path (the blue line under the green band); raise those "
                                             "points to fly over it.")));
    // Flown at 60 m the camera stays above it.
    EXPECT_EQ(tarvikFlightPathSummary(profile.get(), {60.0, 60.0}, 2, 8.0),
              QStringLiteral("Path: 100 m, 2 points - 0 min 12 s at 8.0 m/s."));
}

TEST(FlightPathState, SetPathDropsRepeatsResetsHeightsAndNamesTheSource)
{
    QtSceneModel scene;
    FlightPathState state;
    state.settings.defaultHeight = 45.0;
    const QString log =
        state.setPath(scene, {QPointF(0, 0), QPointF(1234, 0), QPointF(1234, 0)}, QStringLiteral("the 2D map"));
    EXPECT_EQ(log, QStringLiteral("Flight path from the 2D map: 2 points, 1234 m."));
    EXPECT_EQ(state.waypoints.size(), 2u);
    // One default height for each waypoint left after the repeat is dropped, so two and not three.
    EXPECT_EQ(state.heights, (std::vector<double>{45.0, 45.0}));
    ASSERT_NE(state.profile, nullptr);
    EXPECT_DOUBLE_EQ(state.profile->pathLength, 1234.0);

    // An empty path clears waypoints and heights but still leaves a profile of length 0, which is
    // why it can be read below without a null check.
    EXPECT_TRUE(state.setPath(scene, {}, QString()).isEmpty());
    EXPECT_TRUE(state.waypoints.empty());
    EXPECT_TRUE(state.heights.empty());
    EXPECT_EQ(state.profile->pathLength, 0.0);
    EXPECT_EQ(state.summary(),
              QStringLiteral("No flight path yet: draw one on the 2D map, or use a line layer or shapefile."));
    FlightCamera camera;
    EXPECT_FALSE(state.cameraAt(0.0, camera));
}

TEST(FlightPathState, TargetBeyondTheEndLiesOnTheLastSegmentExtended)
{
    const auto profile =
        tarvikBuildFlightPathProfile(flatGround(), {QPointF(0, 0), QPointF(500, 0), QPointF(500, 300)});
    FlightSettings settings;
    settings.lookAhead = 40.0;
    settings.lookDown = 0.0;
    FlightCamera camera;
    // The path is 500 + 300 = 800 long, so 790 puts the eye at y = 290 on the second segment.
    // Looking 40 ahead reaches 830, 30 past the end, and the target continues in that segment's
    // direction to y = 330.
    ASSERT_TRUE(tarvikFlightCameraAt(profile.get(), {30.0, 30.0, 30.0}, settings, 790.0, camera));
    EXPECT_NEAR(camera.eye.x, 500.0, 1e-9);
    EXPECT_NEAR(camera.eye.y, 290.0, 1e-9);
    EXPECT_NEAR(camera.target.x, 500.0, 1e-9);
    EXPECT_NEAR(camera.target.y, 330.0, 1e-9);
    EXPECT_NEAR(camera.target.z, 30.0, 1e-9);
    // Distances beyond the path are flown from its end.
    ASSERT_TRUE(tarvikFlightCameraAt(profile.get(), {30.0, 30.0, 30.0}, settings, 5000.0, camera));
    EXPECT_NEAR(camera.eye.y, 300.0, 1e-9);
    EXPECT_NEAR(camera.target.y, 340.0, 1e-9);
}

TEST(FlightPathState, LookDownIsLimitedToEightyDegrees)
{
    const auto profile = tarvikBuildFlightPathProfile(flatGround(), {QPointF(0, 0), QPointF(1000, 0)});
    const std::vector<double> heights{30.0, 30.0};
    FlightSettings settings;
    FlightCamera camera;
    // Each call changes the shared settings and overwrites the shared camera. The look-ahead keeps
    // its default, which the expected values below take as 40 m.
    const auto targetZ = [&](double lookDown) {
        settings.lookDown = lookDown;
        EXPECT_TRUE(tarvikFlightCameraAt(profile.get(), heights, settings, 100.0, camera));
        return camera.target.z;
    };
    // The target drops by tan(angle) times the look-ahead: for 15 degrees about 10.7 m, from 30
    // down to about 19.3.
    EXPECT_NEAR(targetZ(15.0), 30.0 - std::tan(15.0 * std::numbers::pi / 180.0) * 40.0, 1e-9);
    EXPECT_NEAR(targetZ(90.0), 30.0 - std::tan(80.0 * std::numbers::pi / 180.0) * 40.0, 1e-9);
    EXPECT_DOUBLE_EQ(targetZ(90.0), targetZ(80.0));
    EXPECT_NEAR(targetZ(0.0), 30.0, 1e-9);
    // Negative angles count as 0, so the camera does not look up.
    EXPECT_NEAR(targetZ(-10.0), 30.0, 1e-9);
}

TEST(FlightPathState, LookAheadCountsInMetresOfTheFrame)
{
    FlightProfileInputs inputs = flatGround();
    // With 100 local units per metre, the 40 m look-ahead becomes 4000 units and the 30 m height
    // 3000. The distance of 1000 passed below is already in local units, that is 10 m.
    inputs.scale = 100.0;
    const auto profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(100000, 0)});
    FlightSettings settings;
    settings.lookDown = 0.0;
    FlightCamera camera;
    ASSERT_TRUE(tarvikFlightCameraAt(profile.get(), {30.0, 30.0}, settings, 1000.0, camera));
    EXPECT_NEAR(camera.target.x - camera.eye.x, 4000.0, 1e-6);
    EXPECT_NEAR(camera.eye.z, 3000.0, 1e-6);
}
