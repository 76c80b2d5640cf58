// The 2D map's tools driven by mouse and drop events on an offscreen canvas
// with a known view: clip shapes, measures, profile line, flight path, pan,
// layer and forester drops, and the tool overlays in the picture.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>

#include <cmath>
#include <memory>

#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "views/map_canvas.h"
#include "views/map_tools.h"

namespace tarvik {
namespace {

struct MapTools : ::testing::Test {
    std::shared_ptr<QtSceneModel> scene = std::make_shared<QtSceneModel>();
    TarvikMapCanvas canvas{scene, nullptr};
    int viewChanges = 0;
    int clipsAdded = 0;
    std::vector<std::pair<QPointF, QPointF>> lines;

    MapTools()
    {
        canvas.resize(800, 600);
        // 1 cm per pixel around the map origin, north up.
        canvas.view.centerX = 0.0;
        canvas.view.centerY = 0.0;
        canvas.view.unitsPerPixel = 0.01;
        canvas.view.rotationDeg = 0.0;
        canvas.view.viewInitialized = true;
        canvas.onViewChanged = [this] { ++viewChanges; };
        canvas.onClipGeometryAdded = [this] { ++clipsAdded; };
        canvas.onProfileLineChanged = [this](const QPointF& a, const QPointF& b) { lines.emplace_back(a, b); };
    }

    QPointF at(double x, double y) const { return canvas.mapToScreen(x, y); }

    void send(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons held)
    {
        QMouseEvent event(type, pos, canvas.mapToGlobal(pos), button, held, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &event);
    }
    void click(QPointF pos, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonPress, pos, button, button);
        send(QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
    }
    void doubleClick(QPointF pos)
    {
        click(pos);
        send(QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
    }
    void drop(const QString& mime, const QByteArray& payload, QPointF pos)
    {
        QMimeData data;
        data.setData(mime, payload);
        QDropEvent event(pos, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the widget: the application would hand a drop only to
        // the target of a running drag.
        static_cast<QObject&>(canvas).event(&event);
    }
};

TEST_F(MapTools, ClipRectangleReplacesTheScenePolygon)
{
    scene->roiPolygon = {QPointF(9, 9)};
    canvas.startClipRectangle();
    // A first click exactly on map (0,0) is the "not set" corner: it is
    // taken again by the next click.
    click(at(0, 0));
    EXPECT_EQ(canvas.clipRectFirstCorner, QPointF(0, 0));
    click(at(1, 2));
    EXPECT_EQ(clipsAdded, 0);
    click(at(3, -1));
    EXPECT_EQ(clipsAdded, 1);
    ASSERT_EQ(scene->roiPolygon.size(), 4u);
    EXPECT_EQ(scene->roiPolygon[0], QPointF(1, 2));
    EXPECT_EQ(scene->roiPolygon[1], QPointF(3, 2));
    EXPECT_EQ(scene->roiPolygon[2], QPointF(3, -1));
    EXPECT_EQ(scene->roiPolygon[3], QPointF(1, -1));
    EXPECT_FALSE(canvas.clipRectangleMode);
    // Every release fired the view callback, tool clicks included.
    EXPECT_EQ(viewChanges, 3);
}

TEST_F(MapTools, ClipPolygonEndsOnDoubleClick)
{
    canvas.startClipPolygon();
    click(at(0, 0));
    click(at(2, 0));
    doubleClick(at(2, 2));
    EXPECT_EQ(clipsAdded, 1);
    ASSERT_EQ(scene->roiPolygon.size(), 3u);
    EXPECT_EQ(scene->roiPolygon[2], QPointF(2, 2));
    EXPECT_TRUE(canvas.clipPolygonPoints.empty());
    EXPECT_FALSE(canvas.clipPolygonMode);
}

TEST_F(MapTools, MeasuresGiveKnownValues)
{
    canvas.startMeasureDistance();
    click(at(0, 0));
    click(at(3, 4));
    EXPECT_FALSE(canvas.measureDistanceMode); // ends after two points
    click(at(7, 7));                          // now a pan click, not a third point
    ASSERT_EQ(canvas.distancePoints.size(), 2u);
    EXPECT_DOUBLE_EQ(std::hypot(canvas.distancePoints[1].x() - canvas.distancePoints[0].x(),
                                canvas.distancePoints[1].y() - canvas.distancePoints[0].y()),
                     5.0);

    canvas.startMeasureArea();
    click(at(0, 0));
    click(at(1, 0));
    click(at(1, 1));
    doubleClick(at(0, 1)); // the press of the double click adds the vertex
    EXPECT_FALSE(canvas.measureAreaMode);
    EXPECT_NEAR(canvas.measuredArea, 1.0, 1e-9);
    EXPECT_NEAR(canvas.measuredPerimeter, 4.0, 1e-9);

    canvas.startMeasureAngle();
    click(at(1, 0));
    click(at(0, 0));
    click(at(0, 1));
    EXPECT_FALSE(canvas.measureAngleMode);
    EXPECT_NEAR(canvas.measuredAngle, 90.0, 1e-9);

    // A degenerate angle keeps the previous value.
    double angle = 33.0;
    EXPECT_FALSE(tarvikVertexAngleDegrees(QPointF(0, 0), QPointF(0, 0), QPointF(1, 0), angle));
    EXPECT_EQ(angle, 33.0);

    // Starting the distance measure ends an unfinished area measure.
    canvas.startMeasureArea();
    click(at(0, 0));
    canvas.startMeasureDistance();
    EXPECT_FALSE(canvas.measureAreaMode);
    click(at(-2, -2));
    click(at(-2, -1));
    EXPECT_EQ(canvas.distancePoints.size(), 2u);

    // The finished measures are drawn over the map.
    const QImage withMeasures = canvas.grab().toImage();
    test::saveArtefact(withMeasures, QStringLiteral("map_tools_measures"));
    const QPointF mid = (at(-2, -2) + at(-2, -1)) / 2.0;
    EXPECT_EQ(withMeasures.pixelColor(mid.toPoint()), QColor(255, 225, 80));

    canvas.cancelTools();
    EXPECT_TRUE(canvas.distancePoints.empty());
    EXPECT_TRUE(canvas.areaPoints.empty());
    EXPECT_EQ(canvas.measuredArea, 0.0);
    EXPECT_EQ(canvas.measuredAngle, 0.0);
}

TEST_F(MapTools, ProfileLinePlacedDraggedAndOffset)
{
    QPointF a, b;
    EXPECT_FALSE(canvas.offsetProfileLine(1.0)); // no line yet

    canvas.startProfileLine();
    click(at(0, 0));
    click(at(4, 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QPointF(0, 0));
    EXPECT_EQ(lines[0].second, QPointF(4, 0));
    EXPECT_FALSE(canvas.profilePlacing);

    ASSERT_TRUE(canvas.offsetProfileLine(1.0)); // left normal of an eastward line is north
    EXPECT_EQ(canvas.profileLine[0], QPointF(0, 1));
    EXPECT_EQ(canvas.profileLine[1], QPointF(4, 1));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_FALSE(canvas.offsetProfileLine(std::nan("")));

    // Grab within 10 px of the segment and drag it sideways: direction and
    // length stay; the end of the drag fires no view callback.
    const int before = viewChanges;
    const QPointF grabAt = at(2, 1) + QPointF(0, 8);
    send(QEvent::MouseButtonPress, grabAt, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(canvas.profileDragging);
    send(QEvent::MouseMove, grabAt + QPointF(37, -100), Qt::NoButton, Qt::LeftButton); // 1 m north, sideways ignored
    send(QEvent::MouseButtonRelease, grabAt + QPointF(37, -100), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(canvas.profileDragging);
    EXPECT_EQ(viewChanges, before);
    EXPECT_NEAR(canvas.profileLine[0].x(), 0.0, 1e-9);
    EXPECT_NEAR(canvas.profileLine[0].y(), 2.0, 1e-9);
    EXPECT_NEAR(canvas.profileLine[1].x(), 4.0, 1e-9);
    EXPECT_NEAR(canvas.profileLine[1].y(), 2.0, 1e-9);

    // The line and its corridor band are drawn.
    canvas.profileCorridorWidth = 2.0;
    const QImage picture = canvas.grab().toImage();
    test::saveArtefact(picture, QStringLiteral("map_tools_profile_line"));
    EXPECT_EQ(picture.pixelColor(at(2, 2).toPoint()), QColor(255, 70, 40));
    EXPECT_NE(picture.pixelColor(at(2, 2.5).toPoint()), picture.pixelColor(at(2, -0.5).toPoint()));

    canvas.clearProfileLine();
    EXPECT_TRUE(canvas.profileLine.empty());
    EXPECT_FALSE(tarvikOffsetLine({QPointF(1, 1), QPointF(1, 1)}, 1.0, a, b));
}

TEST_F(MapTools, FlightPathClicksAndFinish)
{
    std::vector<QPointF> drawn;
    canvas.onFlightPathDrawn = [&drawn](const std::vector<QPointF>& path) { drawn = path; };
    canvas.setFlightPathDrawing(true);
    click(at(0, 0));
    click(at(0, 0) + QPointF(3, 0)); // within 4 px of the last point
    EXPECT_EQ(canvas.flightPathClicks.size(), 1u);
    canvas.finishFlightPath(); // fewer than two points: nothing
    EXPECT_TRUE(canvas.flightPathDrawing);
    click(at(5, 0));
    // A right click finishes through the context menu event.
    send(QEvent::MouseButtonPress, at(5, 5), Qt::RightButton, Qt::RightButton);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at(5, 5).toPoint(), canvas.mapToGlobal(at(5, 5).toPoint()));
    QApplication::sendEvent(&canvas, &menu);
    EXPECT_FALSE(canvas.flightPathDrawing);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1], QPointF(5, 0));
    EXPECT_EQ(canvas.flightPath.size(), 2u);
}

TEST_F(MapTools, RightDragPansWithoutMenu)
{
    int menus = 0;
    canvas.onContextMenuRequested = [&menus](const QPoint&) { ++menus; };
    const QPointF start(400, 300);
    send(QEvent::MouseButtonPress, start, Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, start + QPointF(10, 0), Qt::NoButton, Qt::RightButton);
    send(QEvent::MouseButtonRelease, start + QPointF(10, 0), Qt::RightButton, Qt::NoButton);
    QContextMenuEvent dragged(QContextMenuEvent::Mouse, (start + QPointF(10, 0)).toPoint(), QPoint(0, 0));
    QApplication::sendEvent(&canvas, &dragged);
    EXPECT_EQ(menus, 0);
    EXPECT_NEAR(canvas.view.centerX, -0.1, 1e-9); // 10 px at 1 cm per pixel
    EXPECT_EQ(viewChanges, 1);

    // A right click that does not move opens the menu.
    click(start, Qt::RightButton);
    QContextMenuEvent still(QContextMenuEvent::Mouse, start.toPoint(), QPoint(0, 0));
    QApplication::sendEvent(&canvas, &still);
    EXPECT_EQ(menus, 1);
}

TEST_F(MapTools, LayerAndForesterDrops)
{
    std::vector<std::pair<QString, int>> dropped;
    canvas.onLayerDropped = [&dropped](const QString& kind, int index) { dropped.emplace_back(kind, index); };
    drop(QStringLiteral("application/x-tarvik-layer"), "dtm|3", at(1, 1));
    drop(QStringLiteral("application/x-tarvik-layer"), "dtm3", at(1, 1));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].first, QStringLiteral("dtm"));
    EXPECT_EQ(dropped[0].second, 3);

    QPointF walkedTo;
    double heading = -1.0;
    canvas.onWalkTo = [&](const QPointF& p, double h) {
        walkedTo = p;
        heading = h;
    };
    // A short wiggle faces north.
    canvas.foresterTrail = {at(1, 1) + QPointF(-5, 0), at(1, 1) + QPointF(5, 0)};
    drop(QStringLiteral("application/x-tarvik-forester"), "forester", at(1, 1));
    EXPECT_EQ(heading, 0.0);
    EXPECT_NEAR(walkedTo.x(), 1.0, 1e-9);
    EXPECT_TRUE(canvas.foresterTrail.empty());
    // Walking in from the west faces east.
    canvas.foresterTrail = {at(0, 1), at(0.5, 1)};
    drop(QStringLiteral("application/x-tarvik-forester"), "forester", at(1, 1));
    EXPECT_NEAR(heading, 90.0, 1e-9);

    // The drag trail never holds more than 64 points.
    std::vector<QPointF> trail;
    for (int i = 0; i < 500; ++i) {
        tarvikAppendForesterTrail(trail, QPointF(i * 3.0, 0));
        ASSERT_LE(trail.size(), 64u);
    }
    tarvikAppendForesterTrail(trail, trail.back() + QPointF(1, 0)); // under 2 px: not kept
    EXPECT_EQ(trail.back(), QPointF(499 * 3.0, 0));
}

} // namespace
} // namespace tarvik
