// The 3D view's mouse handling on a view that is never shown: the frame
// members are written by the test (a top-down orthographic camera unless
// said otherwise), mouse events are sent to the widget, and what the view
// reports (callbacks, the information log, the marked tree, the measure
// points, the point-information box) is checked.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QtGlobal>

#include <memory>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "view3d/camera_math.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {
namespace {

// Sends made-up mouse events to a view whose camera matrices are filled in by hand, so a widget
// pixel maps to a known spot on a known lattice and the expected results can be worked out on
// paper. The fixture and the view share one scene model: tests edit it directly and the view reads
// it. Callbacks append to vectors in the fixture, and a test counts those entries after the
// events. The information log arrives through this global pointer, which is set only while a
// collector lives.
QStringList* capturedLog = nullptr;
// Qt takes a plain function as message handler, which cannot carry state, hence the global list.
// Messages of other types are dropped while this handler is installed, not passed on to the
// previous one.
void captureInfo(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (capturedLog && type == QtInfoMsg)
        capturedLog->append(text);
}

// Collects the information log while it lives.
struct InfoLog {
    QStringList lines;
    QtMessageHandler previous;
    InfoLog()
    {
        // The list is set before the handler goes in, and the handler comes out before the list is
        // cleared, so an installed handler finds a living list.
        capturedLog = &lines;
        previous = qInstallMessageHandler(captureInfo);
    }
    ~InfoLog()
    {
        qInstallMessageHandler(previous);
        capturedLog = nullptr;
    }
};

struct MouseView : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;
    std::vector<std::vector<Point>> pointCalls;
    std::vector<std::vector<QPointF>> ringCalls;
    QStringList statusMessages;

    MouseView()
    {
        // A 41 x 41 lattice of points one unit apart over [0, 40] x [0, 40].
        for (int i = 0; i <= 40; ++i)
            for (int j = 0; j <= 40; ++j) {
                // Row i is y and column j is x, so the point (x, y) has index 41 * y + x: index 41
                // * 5 + 7 = 212 is the point (7, 5).
                Point p;
                p.x = static_cast<float>(j);
                p.y = static_cast<float>(i);
                p.z = 0.0f;
                model->points.push_back(p);
            }
        // The points were pushed straight into the vector, so the extent has to be brought up to
        // date by hand before the view is built on the model.
        model->update_extent();
        view = std::make_unique<TarvikPointCloudView>(model, nullptr);
        view->resize(400, 400);
        view->onQuickClipPoints = [this](std::vector<Point> points) { pointCalls.push_back(std::move(points)); };
        view->onQuickClipRing = [this](std::vector<QPointF> ring, bool) { ringCalls.push_back(std::move(ring)); };
        view->onStatusMessage = [this](const QString& text) { statusMessages.append(text); };
        topDownCamera();
    }

    // 10 widget pixels a unit; local (x, y) at widget (10 x, 400 - 10 y).
    void topDownCamera()
    {
        // Centre and scale bring the 40 unit square to -0.5..0.5, which the orthographic frame
        // spreads over 400 pixels. Local x 10.5 becomes (10.5 - 20) / 40 = -0.2375, which lands on
        // pixel 105.
        view->dataCentre = {20.0, 20.0, 0.0};
        view->dataScale = 40.0;
        view->lastProjection = narrowMatrix(orthographicMatrix(-0.5, 0.5, -0.5, 0.5, -10, 10));
        view->lastModelView = narrowMatrix(lookAtMatrix({0, 0, 5}, {0, 0, 0}, {0, 1, 0}));
        view->lastViewport = {0, 0, 400, 400};
        // No frame is drawn here, so the test itself declares the matrices usable; without this
        // flag a finished shape selects nothing.
        view->matricesValid = true;
        view->camera.zoom = 1.0f;
    }

    // A perspective eye south of the data, level with the horizon at the
    // picture's middle row.
    void horizonCamera()
    {
        view->lastProjection = narrowMatrix(perspectiveMatrix(1.0, 0.01, 100.0));
        // Eye and target have the same height, so the line of sight is level. In local units the
        // eye stands at y = -20, 10 units above z = 0; rows below 200 on the screen look down at
        // the ground, rows above it look at the sky.
        view->lastModelView = narrowMatrix(lookAtMatrix({0, -1.0, 0.25}, {0, 0, 0.25}, {0, 0, 1}));
    }

    // The button is the one that changed and held is the state after the change: a press lists its
    // own button as held, a release no longer does, and a move names no button. Delivery is
    // synchronous, so results can be checked as soon as this returns, unless the view defers them.
    void send(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QMouseEvent event(type, at, view->mapToGlobal(at), button, held, modifiers);
        QApplication::sendEvent(view.get(), &event);
    }
    void click(QPointF at, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonPress, at, button, button);
        send(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
    // The move comes in two halves, so code that adds up movement from event to event is exercised
    // as well; the total is still to minus from.
    void drag(QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonPress, from, button, button);
        send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, button);
        send(QEvent::MouseMove, to, Qt::NoButton, button);
        send(QEvent::MouseButtonRelease, to, button, Qt::NoButton);
    }
};

// Counts by brute force, independently of the view. Bounds are inclusive, but callers use half
// units so that no lattice point lies on an edge.
std::size_t countInRectangle(const QtSceneModel& model, double x0, double y0, double x1, double y1)
{
    std::size_t n = 0;
    for (const Point& p : model.points)
        if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
            ++n;
    return n;
}

TEST_F(MouseView, RectangleQuickClipSelectsTheInsideAndLogsTwoLines)
{
    InfoLog log;
    view->startQuickClipRectangle(true);
    EXPECT_TRUE(view->quickClipRectangleMode);
    drag({105, 295}, {305, 145}); // local x 10.5..30.5, y 10.5..25.5
    EXPECT_FALSE(view->quickClipRectangleMode);
    ASSERT_EQ(pointCalls.size(), 1u);
    EXPECT_EQ(pointCalls[0].size(), countInRectangle(*model, 10.5, 10.5, 30.5, 25.5));
    // Whole numbers from 11 to 30 in x and from 11 to 25 in y: 20 * 15 = 300 points.
    EXPECT_EQ(pointCalls[0].size(), 20u * 15u);
    for (const Point& p : pointCalls[0]) {
        EXPECT_GE(p.x, 10.5f);
        EXPECT_LE(p.y, 25.5f);
    }
    ASSERT_EQ(ringCalls.size(), 1u);
    EXPECT_EQ(ringCalls[0].size(), 4u);
    ASSERT_EQ(log.lines.size(), 2);
    // Only the start of the line is compared, because the elapsed times after it differ from run
    // to run.
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("3D Quick Clip timing | resident=1681 | inside=300 | "
                                                       "selected=300 | ring_vertices=4 | select=")))
        << log.lines[0].toStdString();
    // A rectangle reports a pixel area of 0.0. The map ring shows its first and last corners, here
    // the two on the left side.
    EXPECT_EQ(log.lines[1], QStringLiteral("3D Quick Clip | mode=rectangle | vertices=4 | area_px2=0.0 | "
                                           "resident=1681 | inside=300 | selected=300 | "
                                           "map_ring=[10.50,10.50 .. 10.50,25.50]"));
}

TEST_F(MouseView, PolygonClosedByADoubleClickOnTheThirdVertexHasThreeVertices)
{
    InfoLog log;
    view->startQuickClipPolygon(false);
    click({50, 350});
    click({350, 350});
    // Two vertices and a right click: nothing happens, the mode stays.
    click({200, 100}, Qt::RightButton);
    EXPECT_TRUE(view->quickClipPolygonMode);
    EXPECT_EQ(view->quickClipVertices.size(), 2u);
    EXPECT_TRUE(pointCalls.empty());

    click({200, 50});
    // The double click falls one pixel beside the third vertex. It must close the ring without
    // adding that spot as a fourth vertex.
    send(QEvent::MouseButtonDblClick, {201, 50}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {201, 50}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(view->quickClipPolygonMode);
    ASSERT_EQ(ringCalls.size(), 1u);
    EXPECT_EQ(ringCalls[0].size(), 3u);
    ASSERT_EQ(log.lines.size(), 2);
    // The triangle has a base of 300 pixels and a height of 300 pixels, so its area is 300 * 300 /
    // 2 = 45000.
    EXPECT_TRUE(log.lines[1].startsWith(QStringLiteral("3D Quick Clip | mode=polygon | vertices=3 | area_px2=45000.0")))
        << log.lines[1].toStdString();
    // Keep-outside: the selection and the inside count add up to the cloud.
    ASSERT_EQ(pointCalls.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(pointCalls[0].size()) + view->quickClipInsideCount, 1681);
    // Without this check the sum above would also hold if the ring had caught nothing.
    EXPECT_GT(view->quickClipInsideCount, 0);
}

TEST_F(MouseView, KeepOutsideOfARingBesideTheCloudSelectsEveryVisiblePoint)
{
    for (Point& p : model->points)
        p.x += 100.0f; // the cloud moves right, out of the picture
    model->source_paths = {"a.las", "b.las"};
    // One point is hidden through its source and another through its class, so both kinds of
    // hiding are tested: 1681 - 2 = 1679 remain.
    model->points[0].source_index = 1;
    model->set_source_enabled(1, false);
    model->points[1].classification = 9;
    model->filterMode = 1;
    model->classVisible[9] = false;
    view->startQuickClipRectangle(false);
    // The ring covers local 10 to 30 in both directions, while the cloud now starts at x = 100,
    // which is pixel 1000.
    drag({100, 100}, {300, 300});
    ASSERT_EQ(pointCalls.size(), 1u);
    EXPECT_EQ(pointCalls[0].size(), 1679u) << "every point but the hidden source's and the filtered one";
    EXPECT_EQ(view->quickClipInsideCount, 0);
}

TEST_F(MouseView, RingLiesOnThePivotPlane)
{
    horizonCamera();
    // The pivot is put far below the data at z = 0, so a ring laid on the wrong plane gives
    // clearly different coordinates.
    view->camera.pivot = {20.0, 20.0, -100.0};
    view->camera.pivotValid = true;
    // The rows 300 and 350 lie below the horizon at row 200, so the rays through these corners do
    // meet the plane.
    const std::vector<QPointF> screen{{100, 350}, {300, 350}, {300, 300}, {100, 300}};
    std::vector<QPointF> ring;
    ASSERT_TRUE(view->quickClipMapRing(screen, ring));
    std::vector<QPointF> expected;
    ASSERT_EQ(tarvik::quickClipMapRing(view->frameCamera(), screen, -100.0, expected), MapRingStatus::Ok);
    ASSERT_EQ(ring.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(ring[i].x(), expected[i].x());
        EXPECT_DOUBLE_EQ(ring[i].y(), expected[i].y());
    }
    std::vector<QPointF> onData;
    ASSERT_EQ(tarvik::quickClipMapRing(view->frameCamera(), screen, 0.0, onData), MapRingStatus::Ok);
    // The eye is 10 units above the data but 110 above the pivot plane, so the same ray travels 11
    // times as far. This shows that the comparison above can tell the two planes apart.
    EXPECT_GT(std::abs(onData[0].y() - ring[0].y()), 1.0);
}

TEST_F(MouseView, OutlineReachingAboveTheHorizonSelectsNothing)
{
    InfoLog log;
    horizonCamera();
    view->startQuickClipRectangle(true);
    drag({100, 380}, {300, 20}); // the top edge lies above the horizon
    // The callbacks still fire once, with empty lists, so the receiver learns that the shape has
    // ended.
    ASSERT_EQ(pointCalls.size(), 1u);
    EXPECT_TRUE(pointCalls[0].empty());
    ASSERT_EQ(ringCalls.size(), 1u);
    EXPECT_TRUE(ringCalls[0].empty());
    EXPECT_EQ(statusMessages, QStringList{QStringLiteral("3D Clip: draw the outline on the ground")});
    ASSERT_EQ(log.lines.size(), 2);
    EXPECT_TRUE(log.lines[1].contains(QStringLiteral("selected=0 | map_ring=[0.00,0.00 .. 0.00,0.00]")));
}

TEST_F(MouseView, ShapeBeforeTheFirstFrameSelectsNothingAndLogsNothing)
{
    InfoLog log;
    view->matricesValid = false;
    view->startQuickClipRectangle(true);
    drag({100, 100}, {300, 300});
    ASSERT_EQ(pointCalls.size(), 1u);
    EXPECT_TRUE(pointCalls[0].empty());
    // Unlike the outline above the horizon, a shape without a camera does not report a ring at
    // all.
    EXPECT_TRUE(ringCalls.empty());
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(MouseView, DistanceMeasureSnapsToPointsAndAThirdClickStartsANewPair)
{
    model->pointSize = 2.0;
    view->startMeasureDistance();
    click({102, 298}); // 2 px off the point (10, 10)
    ASSERT_EQ(view->measurePoints.size(), 1u);
    EXPECT_DOUBLE_EQ(view->measurePoints[0][0], 10.0);
    EXPECT_DOUBLE_EQ(view->measurePoints[0][1], 10.0);
    EXPECT_TRUE(view->measureActive);
    const double yawBefore = view->camera.yawDeg;
    drag({300, 100}, {250, 50}); // a drag in a measure mode picks at the press and leaves the camera
    EXPECT_EQ(view->camera.yawDeg, yawBefore);
    ASSERT_EQ(view->measurePoints.size(), 2u);
    // The press at (300, 100) is local (30, 30); the release at (250, 50) would have given (25,
    // 35).
    EXPECT_DOUBLE_EQ(view->measurePoints[1][0], 30.0);
    EXPECT_DOUBLE_EQ(view->measurePoints[1][1], 30.0);
    EXPECT_FALSE(view->measureActive);
    // The pair is complete and measuring is inactive, yet the distance mode is still on, so this
    // click drops the old pair and begins again.
    click({200, 200});
    ASSERT_EQ(view->measurePoints.size(), 1u);
    EXPECT_DOUBLE_EQ(view->measurePoints[0][0], 20.0);
    // Nothing within reach: no point is added.
    view->cancelMeasure();
    for (Point& p : model->points)
        p.x += 100.0f;
    // The points were moved in place, so what the view derived from their old positions has to be
    // dropped; otherwise the click could still find a point at (20, 20).
    view->markPointsDirty();
    view->lodIndex = {};
    view->startMeasureHeight();
    click({200, 200});
    EXPECT_TRUE(view->measurePoints.empty());
}

TEST_F(MouseView, PointInformationModeShowsTheBoxAndEnds)
{
    // The box shows the coordinates with the shift taken off again: 7 - (-500000) = 500007.
    model->transform.shift_x = -500000.0;
    model->transform.shift_y = -4000000.0;
    model->points[41 * 5 + 7].intensity = 321;
    // The answerer must be ready before the click, because the click opens a modal box and does
    // not return until it is closed.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    view->startPickElevation();
    click({70, 350});
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Point Information"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(
        QStringLiteral("X: 500007.000\nY: 4000005.000\nElevation Z: 0.000 m\nIntensity: 321\n")))
        << answer.seen()[0].text.toStdString();
    EXPECT_EQ(view->pickedPointIndex, 41 * 5 + 7);
    // This mode ends after one pick, unlike the distance mode.
    EXPECT_EQ(view->measureMode, 0);
    EXPECT_FALSE(view->measureActive);
}

TEST_F(MouseView, TreeClickToleratesTenPixelsOfMovement)
{
    TarvikTreeAttribute tree;
    tree.tree_id = 31;
    tree.x = 20.0f;
    tree.y = 20.0f;
    tree.HMAX = 15.0f;
    tree.CRAD = 3.0f;
    tree.CBH = 5.0f;
    model->trees = {tree};
    model->virtualForestVisible = true;
    std::vector<unsigned> picked;
    view->onTreePicked = [&](unsigned id) { picked.push_back(id); };

    send(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton, Qt::LeftButton);
    // The tolerance adds the two axes: 7 + 3 = 10 is still a click, while 8 + 3 = 11 below is not,
    // although the straight distance is only about 8.5 pixels.
    send(QEvent::MouseButtonRelease, {207, 203}, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(view->treeSelected);
    EXPECT_EQ(view->selectedTreeId, 31);
    // The tree is marked at once, but the callback comes later through the event loop, so the test
    // has to let events run.
    ASSERT_TRUE(test::processEventsUntil([&] { return !picked.empty(); }, 2000));
    EXPECT_EQ(picked, std::vector<unsigned>{31});

    // A click on empty ground unmarks it; one that moved 11 pixels is a drag.
    click({20, 20});
    EXPECT_FALSE(view->treeSelected);
    send(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {208, 203}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(view->treeSelected);

    // The marker sits on the tree's foot.
    view->treeSelected = true;
    view->selectedTreeId = 31;
    double x = 0, y = 0, ground = 0, radius = 0;
    ASSERT_TRUE(view->pickHighlightGeometry(x, y, ground, radius));
    EXPECT_DOUBLE_EQ(x, 20.0);
    EXPECT_DOUBLE_EQ(y, 20.0);
    EXPECT_GT(radius, 0.0);
    view->clearPickHighlight(5);
    EXPECT_TRUE(view->treeSelected) << "another tree's id leaves the mark";
    view->clearPickHighlight(31);
    EXPECT_FALSE(view->treeSelected);
}

TEST_F(MouseView, ScaleBarDragMovesTheBarNotTheCamera)
{
    model->showScaleBar = true;
    model->scaleBarAnchor = QPointF(0.25, 0.5);
    const float yaw = view->camera.yawDeg;
    // The anchor is a fraction of the widget, so it starts at pixel (100, 200), close enough to
    // the press to grab the bar. The drag ends far outside, which pins the anchor to the limits
    // 0.96 and 0.04.
    drag({120, 210}, {900, -40});
    EXPECT_EQ(view->camera.yawDeg, yaw);
    EXPECT_EQ(model->scaleBarAnchor, QPointF(0.96, 0.04));
    EXPECT_EQ(view->overlayDrag, 0);
    // Away from the bar the drag orbits.
    drag({300, 300}, {350, 300});
    // 50 pixels to the right turn the camera by 20 degrees, 0.4 degrees a pixel.
    EXPECT_FLOAT_EQ(view->camera.yawDeg, yaw + 20.0f);
}

TEST_F(MouseView, RightPanReanchorsThePivotAndMiddlePanDoesNot)
{
    view->camera.pivot = {20.0, 20.0, 0.0};
    view->camera.pivotValid = true;
    view->camera.pitchDeg = -40.0f;
    drag({200, 200}, {260, 230}, Qt::MiddleButton);
    EXPECT_EQ(view->camera.pivot, (Vec3{20.0, 20.0, 0.0}));
    const FrameNormalisation frame{view->dataCentre, view->dataScale};
    // The expected picture comes from a copy of the camera that is panned by the same 60 and 30
    // pixels with its pivot left alone.
    OrbitCamera panned = view->camera;
    panDrag(panned, 60, 30, 400);
    const Mat4 expected = cameraModelViewMatrix(panned, frame);
    drag({200, 200}, {260, 230}, Qt::RightButton);
    EXPECT_NE(view->camera.pivot, (Vec3{20.0, 20.0, 0.0}));
    // The right pan moves the pivot, yet the resulting matrix must match the plain pan: changing
    // the anchor must not make the picture jump.
    const Mat4 after = cameraModelViewMatrix(view->camera, frame);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(after[i], expected[i], 1e-5) << i;
    EXPECT_FALSE(view->panDragging);
}

TEST_F(MouseView, ContextMenuEntries)
{
    QMenu menu;
    view->populateContextMenu(menu);
    QStringList texts;
    for (QAction* a : menu.actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(texts, (QStringList{"Zoom to Extent", "-", "Walk mode", "Add Coordinate Frame", "Hide XYZ Axis",
                                  "Show 3D Appearance", "Overlays"}));
    QStringList overlays;
    for (QAction* a : menu.actions().back()->menu()->actions())
        overlays << a->text();
    EXPECT_EQ(overlays, (QStringList{"Hide Scale Bar", "Show Color Bar", "Hide Overlay Text"}));
    // The separator counts as an entry, so index 3 is Add Coordinate Frame.
    menu.actions()[3]->trigger();
    EXPECT_TRUE(model->showCoordinateFrame);
    menu.actions().back()->menu()->actions()[1]->trigger();
    EXPECT_TRUE(model->showColorBar);

    QMenu* walk = menu.actions()[2]->menu();
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(walk->actions().front()->text(), QStringLiteral("Start walk mode"));
    QMenu* speed = nullptr;
    for (QAction* a : walk->actions())
        if (a->text() == QStringLiteral("Walking speed"))
            speed = a->menu();
    ASSERT_NE(speed, nullptr);
    speed->actions()[2]->trigger(); // Brisk
    EXPECT_DOUBLE_EQ(view->walkSpeedMps, 2.4);
    EXPECT_EQ(statusMessages.back(), QStringLiteral("Walking speed: 2.4 m/s"));
}

TEST_F(MouseView, ForestPickingCheckPassesAndRestoresTheScene)
{
    // The trees and the colour mode are changed first, so that restoring them differs from merely
    // resetting the scene.
    model->trees.resize(3);
    model->colorMode = 4;
    QString message;
    EXPECT_TRUE(view->runForestPickingCheck(&message)) << message.toStdString();
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ(model->points.size(), 1681u);
    EXPECT_EQ(model->trees.size(), 3u);
    EXPECT_EQ(model->colorMode, 4);
    EXPECT_TRUE(model->forestScene.models.empty());
    EXPECT_FALSE(view->treeSelected);

    // A widget smaller than the check's camera is checked at 320 x 240.
    view->setMinimumSize(0, 0);
    view->resize(120, 90);
    EXPECT_TRUE(view->runForestPickingCheck(nullptr));
    // The viewport is the one the check used, not the widget's 120 x 90; the call also shows that
    // a null message pointer is accepted.
    EXPECT_EQ(view->lastViewport, (std::array<int, 4>{0, 0, 320, 240}));
}

} // namespace
} // namespace tarvik
