// The 2D map widget offscreen: its navigation panel (compass and forester
// button), the walk-to pick, the forester marker and its first picture.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <cmath>
#include <memory>

#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "views/map_canvas.h"

namespace tarvik {
namespace {

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

QPointF onRose(const MapCompassWidget& compass, double clockwiseFromEastDeg, double radiusFactor)
{
    const double a = clockwiseFromEastDeg * 3.14159265358979323846 / 180.0;
    const double r = compass.roseRadius() * radiusFactor;
    return QPointF(compass.width() / 2.0 + r * std::cos(a), compass.height() / 2.0 + r * std::sin(a));
}

struct CanvasFixture : ::testing::Test {
    std::shared_ptr<QtSceneModel> scene = std::make_shared<QtSceneModel>();
    TarvikMapCanvas canvas{scene, nullptr};
    int viewChanges = 0;
    CanvasFixture()
    {
        canvas.resize(800, 600);
        canvas.onViewChanged = [this] { ++viewChanges; };
    }
};

TEST_F(CanvasFixture, PanelSitsInTheBottomRightCorner)
{
    ASSERT_NE(canvas.compass, nullptr);
    ASSERT_NE(canvas.foresterButton, nullptr);
    EXPECT_EQ(canvas.minimumSize(), QSize(320, 240));
    EXPECT_EQ(canvas.compass->size(), QSize(126, 126));
    EXPECT_EQ(canvas.foresterButton->size(), QSize(46, 58));
    EXPECT_EQ(canvas.findChild<QWidget*>(QStringLiteral("MapForesterButton")), canvas.foresterButton);

    canvas.layoutNavigationPanel();
    EXPECT_EQ(canvas.compass->pos(), QPoint(656, 456));
    EXPECT_EQ(canvas.foresterButton->pos(), QPoint(696, 390));

    // Building again makes nothing new.
    MapCompassWidget* const compass = canvas.compass;
    canvas.buildNavigationPanel();
    EXPECT_EQ(canvas.compass, compass);
    int compasses = 0;
    for (QObject* child : canvas.children())
        compasses += dynamic_cast<MapCompassWidget*>(child) != nullptr;
    EXPECT_EQ(compasses, 1);

    // The picture: background with the compass drawn over it.
    canvas.resize(640, 480);
    const QImage picture = canvas.grab().toImage();
    test::saveArtefact(picture, QStringLiteral("map_canvas_empty"));
    EXPECT_EQ(canvas.compass->pos(), QPoint(496, 336));
    const QColor background = picture.pixelColor(20, 20);
    const QPoint roseCentre = canvas.compass->geometry().center();
    EXPECT_NE(picture.pixelColor(roseCentre), background);
    EXPECT_EQ(picture.pixelColor(300, 200), background);
}

// Counts the paint events of the widget it filters.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// One pass over the events posted so far, as the event loop makes when idle.
void passesOverPostedEvents(int passes)
{
    for (int i = 0; i < passes; ++i)
        QCoreApplication::processEvents();
}

TEST_F(CanvasFixture, AShownMapIsPaintedForAChangeAndNotAgainWhileNothingChanges)
{
    // The panel is laid out at every paint; its layout must not ask for the
    // next paint (a window with the 3D view recomposes all of it at each one).
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    PaintCounter counter;
    canvas.installEventFilter(&counter);
    passesOverPostedEvents(20);
    counter.paints = 0;
    passesOverPostedEvents(20);
    EXPECT_EQ(counter.paints, 0);

    // Both stay raised over the map, the forester button on top.
    const QObjectList& children = canvas.children();
    ASSERT_GE(children.size(), 2);
    EXPECT_EQ(children[children.size() - 1], canvas.foresterButton);
    EXPECT_EQ(children[children.size() - 2], canvas.compass);

    // A change is still painted, and then the map is quiet again.
    canvas.setRotation(30);
    passesOverPostedEvents(20);
    EXPECT_GE(counter.paints, 1);
    EXPECT_NEAR(canvas.compass->heading, 330, 1e-9);
    counter.paints = 0;
    passesOverPostedEvents(20);
    EXPECT_EQ(counter.paints, 0);
}

TEST_F(CanvasFixture, CompassTurnsTheMap)
{
    MapCompassWidget& compass = *canvas.compass;
    canvas.grab(); // the first paint fits the view
    EXPECT_EQ(viewChanges, 1);
    viewChanges = 0;
    canvas.setRotation(123);
    const QPointF centre(compass.width() / 2.0, compass.height() / 2.0);

    // Near the centre: north up.
    QTest::mousePress(&compass, Qt::LeftButton, {}, (centre + QPointF(0.3 * compass.roseRadius(), 0)).toPoint());
    EXPECT_EQ(canvas.view.rotationDeg, 0);
    EXPECT_EQ(viewChanges, 1);
    canvas.grab();
    EXPECT_EQ(compass.heading, 0);

    // On "E": east goes to the top.
    QTest::mousePress(&compass, Qt::LeftButton, {}, compass.letterPoint(90).toPoint());
    EXPECT_EQ(canvas.view.rotationDeg, 270);
    canvas.grab();
    EXPECT_EQ(compass.heading, 90);
    EXPECT_EQ(viewChanges, 2);

    // A clockwise drag of a quarter turn on the rim turns the heading by -90.
    canvas.setRotation(0);
    canvas.grab();
    const QPointF start = onRose(compass, 45, 0.9);
    sendMouse(&compass, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(compass.dragging);
    for (double a : {70.0, 100.0, 135.0}) {
        sendMouse(&compass, QEvent::MouseMove, onRose(compass, a, 0.9), Qt::NoButton, Qt::LeftButton);
        canvas.grab(); // the rose follows through the canvas's paint
    }
    sendMouse(&compass, QEvent::MouseButtonRelease, onRose(compass, 135, 0.9), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(compass.dragging);
    EXPECT_NEAR(compass.heading, 270, 1e-9);
    EXPECT_NEAR(canvas.view.rotationDeg, 90, 1e-9);

    // setHeading wraps and ignores tiny changes.
    compass.setHeading(-10);
    EXPECT_NEAR(compass.heading, 350, 1e-12);
    compass.setHeading(350.005);
    EXPECT_NEAR(compass.heading, 350, 1e-12);
}

TEST_F(CanvasFixture, ForesterButtonArmsTheWalkPick)
{
    ForesterButton* button = canvas.foresterButton;
    EXPECT_EQ(button->cursor().shape(), Qt::OpenHandCursor);
    EXPECT_FALSE(button->toolTip().isEmpty());

    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 30));
    EXPECT_TRUE(canvas.walkPickArmed);
    EXPECT_EQ(canvas.cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(canvas.cursor().hotSpot(), QPoint(14, 46));

    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 30));
    EXPECT_FALSE(canvas.walkPickArmed);
    EXPECT_EQ(canvas.cursor().shape(), Qt::ArrowCursor);

    // A small wobble below the drag distance is still a click.
    const int wobble = std::max(1, QApplication::startDragDistance() / 2 - 1);
    sendMouse(button, QEvent::MouseButtonPress, QPointF(20, 30), Qt::LeftButton, Qt::LeftButton);
    sendMouse(button, QEvent::MouseMove, QPointF(20 + wobble, 30 + wobble), Qt::NoButton, Qt::LeftButton);
    EXPECT_FALSE(button->dragStarted);
    sendMouse(button, QEvent::MouseButtonRelease, QPointF(20 + wobble, 30 + wobble), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(canvas.walkPickArmed);

    // A release outside the button, or of another button, is no click.
    sendMouse(button, QEvent::MouseButtonPress, QPointF(20, 30), Qt::LeftButton, Qt::LeftButton);
    sendMouse(button, QEvent::MouseButtonRelease, QPointF(200, 30), Qt::LeftButton, Qt::NoButton);
    QTest::mouseClick(button, Qt::RightButton, {}, QPoint(20, 30));
    EXPECT_TRUE(canvas.walkPickArmed);
}

TEST_F(CanvasFixture, ForesterMarkerAndCursorCallbacks)
{
    canvas.setForesterMarker(QPointF(5, 6), 45, true);
    EXPECT_TRUE(canvas.foresterMarkerVisible);
    EXPECT_EQ(canvas.foresterMarkerPos, QPointF(5, 6));
    EXPECT_EQ(canvas.foresterMarkerHeadingDeg, 45);
    canvas.setForesterMarker(QPointF(7, 8), 90, false);
    EXPECT_FALSE(canvas.foresterMarkerVisible);
    EXPECT_EQ(canvas.foresterMarkerPos, QPointF(7, 8));
    // Hiding a hidden marker changes nothing.
    canvas.setForesterMarker(QPointF(1, 1), 10, false);
    EXPECT_EQ(canvas.foresterMarkerPos, QPointF(7, 8));

    QPointF seen(-1, -1);
    bool left = false;
    canvas.onCursorMoved = [&](const QPointF& p) { seen = p; };
    canvas.onCursorLeft = [&] { left = true; };
    canvas.view = MapViewState{100, 200, 2, 0, true};
    sendMouse(&canvas, QEvent::MouseMove, QPointF(410, 290), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(seen, QPointF(120, 220));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&canvas, &leave);
    EXPECT_TRUE(left);
}

} // namespace
} // namespace tarvik
