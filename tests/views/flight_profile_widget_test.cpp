/*
 * Drives the flight profile widget with simulated mouse events and checks its scale, its picture
 * and the callbacks it makes. ProfileFixture builds a fixed profile, lends the widget its list of
 * heights and records each callback, so a test can compare what was reported. Pixel positions come
 * from the widget's own conversions, which need a current scale. A drag is a press on a marker,
 * one or more moves and a release. The first move past the threshold settles the direction: a
 * vertical drag reports heights and ends with editFinished, a sideways one reports distances and
 * ends with waypointMoved.
 */
#include <cmath>
#include <vector>

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include "support/gui/artefacts.h"
#include "views/flight_profile_widget.h"

using namespace tarvik;

namespace {

// A 300 m path over flat ground at 0 with three waypoints 150 m apart.
struct ProfileFixture {
    // The widget keeps a pointer to this list, so it is declared first and destroyed after the
    // widget. The callbacks hold the fixture's own address too, so a fixture must not be copied or
    // moved.
    std::vector<double> heights{30.0, 50.0, 30.0};
    FlightProfileWidget widget;
    std::vector<std::pair<int, double>> heightEdits;
    std::vector<std::pair<int, double>> moves;
    std::vector<std::pair<int, double>> moved;
    int finished = 0;

    ProfileFixture()
    {
        FlightProfileInputs inputs;
        // With the ground at 0 everywhere, a height above ground is also the value on the vertical
        // axis. Returning true reports that the ground height is known.
        inputs.groundAt = [](double, double, double& z) {
            z = 0.0;
            return true;
        };
        widget.profile = tarvikBuildFlightPathProfile(inputs, {QPointF(0, 0), QPointF(150, 0), QPointF(300, 0)});
        widget.heights = &heights;
        widget.resize(600, 300);
        widget.heightChanged = [this](int i, double h) { heightEdits.emplace_back(i, h); };
        widget.editFinished = [this] { ++finished; };
        widget.waypointMoving = [this](int i, double d) { moves.emplace_back(i, d); };
        widget.waypointMoved = [this](int i, double d) { moved.emplace_back(i, d); };
        widget.show();
        // The scale is brought up to date here so that tests can turn heights into pixels without
        // waiting for a paint.
        widget.updateScale();
    }

    // Rounding to whole pixels moves the point by at most half a pixel each way, well within the
    // distance at which a marker is hit.
    QPoint marker(int i) const { return widget.waypointPoint(i).toPoint(); }
};

} // namespace

TEST(FlightProfileWidget, NoPathDrawsOnlyTheTextAndIgnoresClicks)
{
    FlightProfileWidget widget;
    widget.resize(400, 200);
    widget.show();
    EXPECT_FALSE(widget.ready());
    // The point is on the left edge of the plot area, where a first waypoint would be if there
    // were a path.
    QTest::mousePress(&widget, Qt::LeftButton, {}, QPoint(54, 100));
    EXPECT_FALSE(widget.dragging);
    EXPECT_EQ(widget.waypointAt(QPointF(54, 100)), -1);
    EXPECT_EQ(widget.valueAtY(50), 0.0);
    const QImage image = widget.grab().toImage();
    // Text pixels differ from the background somewhere in the middle, nowhere in the corner.
    const QRgb background = image.pixel(2, 2);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            inked += image.pixel(x, y) != background ? 1 : 0;
    EXPECT_GT(inked, 50);
}

TEST(FlightProfileWidget, ScaleAndMarkersFollowTheProfile)
{
    ProfileFixture f;
    ASSERT_TRUE(f.widget.ready());
    // Top 50 m (the middle waypoint), bottom 0: margin 5, range -5 .. 60.
    EXPECT_DOUBLE_EQ(f.widget.valueMin, -5.0);
    EXPECT_DOUBLE_EQ(f.widget.valueMax, 60.0);
    // Of the 600 by 300 widget, 54 pixels are left free on the left, 16 on the right, 22 above and
    // 24 below. Halfway along the path is then 54 + 530 / 2.
    EXPECT_EQ(f.widget.plotRect(), QRectF(54, 22, 530, 254));
    EXPECT_DOUBLE_EQ(f.widget.xForDistance(150.0), 54.0 + 265.0);
    EXPECT_NEAR(f.widget.valueAtY(f.widget.yForValue(17.5)), 17.5, 1e-9);
    // An offset of (3, 3) is about 4.2 pixels and still hits the marker, while 12 pixels is a
    // miss.
    EXPECT_EQ(f.widget.waypointAt(f.widget.waypointPoint(1) + QPointF(3, 3)), 1);
    EXPECT_EQ(f.widget.waypointAt(f.widget.waypointPoint(1) + QPointF(12, 0)), -1);

    const QImage image = f.widget.grab().toImage();
    test::saveArtefact(image, QStringLiteral("flight_profile_widget"));
    // The middle marker is drawn in the camera blue.
    const QPoint c = f.marker(1);
    EXPECT_EQ(QColor(image.pixel(c)), QColor(40, 120, 230));
    // The ground area (brown over the base colour) lies below the ground line.
    const QColor below(image.pixel(c.x(), static_cast<int>(f.widget.yForValue(-2.5))));
    // The value -2.5 lies between the ground at 0 and the lower end of the scale at -5, about 10
    // pixels below the ground line.
    EXPECT_GT(below.red(), below.blue());
}

TEST(FlightProfileWidget, VerticalDragReportsLimitedHeights)
{
    ProfileFixture f;
    const QPoint start = f.marker(1);
    QTest::mousePress(&f.widget, Qt::LeftButton, {}, start);
    ASSERT_TRUE(f.widget.dragging);
    QTest::mouseMove(&f.widget, start + QPoint(0, -2)); // below the 4-pixel threshold
    EXPECT_TRUE(f.heightEdits.empty());
    EXPECT_EQ(f.widget.dragMode, 0);
    const QPoint up(start.x(), static_cast<int>(std::lround(f.widget.yForValue(40.0))));
    QTest::mouseMove(&f.widget, up);
    EXPECT_EQ(f.widget.dragMode, 1);
    ASSERT_EQ(f.heightEdits.size(), 1u);
    EXPECT_EQ(f.heightEdits[0].first, 1);
    // One pixel is 65 / 254, about 0.26 m, so the tolerance allows for rounding the mouse position
    // to whole pixels.
    EXPECT_NEAR(f.heightEdits[0].second, 40.0, 0.3);
    // Far below the plot the height stops at 1 m.
    QTest::mouseMove(&f.widget, QPoint(start.x(), 290));
    EXPECT_DOUBLE_EQ(f.heightEdits.back().second, 1.0);
    QTest::mouseRelease(&f.widget, Qt::LeftButton, {}, QPoint(start.x(), 290));
    EXPECT_EQ(f.finished, 1);
    EXPECT_FALSE(f.widget.dragging);
    EXPECT_EQ(f.widget.dragIndex, -1);
}

TEST(FlightProfileWidget, SidewaysDragMovesOnlyInnerWaypointsShortOfTheNeighbours)
{
    ProfileFixture f;
    const QPoint start = f.marker(1);
    QTest::mousePress(&f.widget, Qt::LeftButton, {}, start);
    QTest::mouseMove(&f.widget, start + QPoint(10, 1));
    EXPECT_EQ(f.widget.dragMode, 2);
    ASSERT_FALSE(f.moves.empty());
    QTest::mouseMove(&f.widget, QPoint(599, start.y()));
    // Column 599 is beyond the plot's right edge at 584. The distance is held 1 percent of the
    // path length short of the next waypoint: 300 - 3 = 297.
    EXPECT_NEAR(f.moves.back().second, 300.0 - 0.01 * 300.0, 1e-9);
    // The marker follows the mouse before the path changes.
    EXPECT_NEAR(f.widget.waypointPoint(1).x(), f.widget.xForDistance(297.0), 1e-9);
    QTest::mouseRelease(&f.widget, Qt::LeftButton, {}, QPoint(599, start.y()));
    ASSERT_EQ(f.moved.size(), 1u);
    EXPECT_EQ(f.moved[0].first, 1);
    EXPECT_NEAR(f.moved[0].second, 297.0, 1e-9);
    // A sideways drag ends with waypointMoved alone, so editFinished has not been called yet.
    EXPECT_EQ(f.finished, 0);

    // The last marker only goes up and down, even when dragged sideways.
    const QPoint end = f.marker(2);
    QTest::mousePress(&f.widget, Qt::LeftButton, {}, end);
    QTest::mouseMove(&f.widget, end + QPoint(-20, 1));
    // The move is 20 pixels sideways and 1 down, which would be mode 2 for an inner waypoint. The
    // end of the path has no neighbour on one side, so mode 1 is taken, and the count in moved
    // stays at 1 from the first drag.
    EXPECT_EQ(f.widget.dragMode, 1);
    QTest::mouseRelease(&f.widget, Qt::LeftButton, {}, end + QPoint(-20, 1));
    EXPECT_EQ(f.moved.size(), 1u);
    EXPECT_EQ(f.finished, 1);
}

TEST(FlightProfileWidget, AShortPressOnlyFinishesTheEdit)
{
    ProfileFixture f;
    const QPoint start = f.marker(0);
    QTest::mousePress(&f.widget, Qt::LeftButton, {}, start);
    QTest::mouseMove(&f.widget, start + QPoint(1, 1));
    QTest::mouseRelease(&f.widget, Qt::LeftButton, {}, start + QPoint(1, 1));
    EXPECT_TRUE(f.heightEdits.empty());
    // The release calls editFinished even though the threshold was never passed and no height was
    // reported.
    EXPECT_EQ(f.finished, 1);
}
