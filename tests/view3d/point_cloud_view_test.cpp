// The 3D view object: camera operations and their callbacks, the navigation
// panel and its settings, drops (no frame needed); then, where an OpenGL
// context can be made (the CTest run starts Xvfb with Mesa's software
// renderer), its set-up, resize, one frame, the overlays under input, the box
// program and the teardown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <chrono>
#include <cmath>
#include <memory>

#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "view3d/box_renderer.h"
#include "view3d/navigation_overlays.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {
namespace {

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void sendWheel(QWidget* widget, QPoint angle, QPoint pixel)
{
    QWheelEvent event(QPointF(100, 100), widget->mapToGlobal(QPointF(100, 100)), pixel, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

std::shared_ptr<QtSceneModel> cloudModel(double size)
{
    auto model = std::make_shared<QtSceneModel>();
    for (int i = 0; i <= 10; ++i) {
        Point p;
        p.x = static_cast<float>(size * i / 10.0);
        p.y = static_cast<float>(size * (10 - i) / 10.0);
        p.z = static_cast<float>(100.0 + i);
        model->points.push_back(p);
    }
    model->update_extent();
    return model;
}

void expectState(const CameraView& v, const CameraView& expected)
{
    EXPECT_NEAR(v.yaw, expected.yaw, 1e-5);
    EXPECT_NEAR(v.pitch, expected.pitch, 1e-5);
    EXPECT_NEAR(v.zoom, expected.zoom, 1e-6);
    EXPECT_NEAR(v.panX, expected.panX, 1e-6);
    EXPECT_NEAR(v.panY, expected.panY, 1e-6);
}

struct ViewFixture : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = cloudModel(10.0);
    std::unique_ptr<TarvikPointCloudView> view;
    int cameraChanges = 0;
    ViewFixture()
    {
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("view3d/showViewCube"));
        view = std::make_unique<TarvikPointCloudView>(model, nullptr);
        view->resize(800, 600);
        view->onCameraChanged = [this] { ++cameraChanges; };
    }
};

TEST_F(ViewFixture, CameraOperations)
{
    expectState(view->cameraState(), {35, -35, 2.4, 0, 0, 0, 0, 0});
    EXPECT_EQ(view->minimumSize(), QSize(320, 240));
    EXPECT_TRUE(view->acceptDrops());

    view->setCameraState({10, 270, 0, 0.1, 0.2, 1, 2, 3});
    expectState(view->cameraState(), {10, -90, 1e-7, 0.1, 0.2, 1, 2, 3});
    EXPECT_TRUE(view->camera.pivotValid);
    EXPECT_EQ(cameraChanges, 0); // no callback for programmatic states

    view->zoomIn();
    EXPECT_FLOAT_EQ(view->camera.zoom, 1e-7f);
    view->camera.zoom = 1e6f;
    view->zoomOut();
    EXPECT_FLOAT_EQ(view->camera.zoom, 1e6f);
    EXPECT_EQ(cameraChanges, 2);

    view->setCameraState({35, -35, 2.4, 0, 0, 0, 0, 0});
    view->orbitBy(400, 0);
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 435.0f);
    view->setHeadingFromCompass(-30.0);
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 330.0f);
    view->panByPixels(400, 0);
    EXPECT_FLOAT_EQ(view->camera.panX, 0.75f);
    view->setViewDirection(90, -90);
    EXPECT_EQ(view->camera.panX, 0.0f);
    EXPECT_EQ(cameraChanges, 6);

    // A wheel event without steps changes nothing and tells nobody; ten
    // notches zoom by eight at most.
    view->camera.flyCamera = true;
    const float zoom = view->camera.zoom;
    sendWheel(view.get(), QPoint(0, 0), QPoint(0, 0));
    EXPECT_EQ(view->camera.zoom, zoom);
    EXPECT_EQ(cameraChanges, 6);
    EXPECT_FALSE(view->camera.flyCamera); // it still ends the free camera
    sendWheel(view.get(), QPoint(0, 1200), QPoint(0, 0));
    EXPECT_NEAR(view->camera.zoom, zoom * std::pow(0.86, 8.0), 1e-5);
    EXPECT_EQ(cameraChanges, 7);

    // "Fit / full extent" restores the construction camera.
    auto* fit = view->viewToolbar->findChildren<QToolButton*>().at(0);
    fit->click();
    expectState(view->cameraState(), {35, -35, 2.4, 0, 0, 0, 0, 0});
    EXPECT_FALSE(view->camera.pivotValid);
    EXPECT_EQ(cameraChanges, 8);

    // The animated turn: short way, pan eased out, callback at the end.
    view->camera.panX = 0.3f;
    view->animateViewDirection(0.0f, -90.0f);
    EXPECT_TRUE(test::processEventsUntil([&] { return cameraChanges == 9; }, 3000));
    EXPECT_NEAR(view->camera.yawDeg, 0.0f, 1e-4);
    EXPECT_NEAR(view->camera.pitchDeg, -90.0f, 1e-4);
    EXPECT_EQ(view->camera.panX, 0.0f);
    view->walkMode = true;
    view->animateViewDirection(90.0f, 0.0f);
    QTest::qWait(450);
    EXPECT_NEAR(view->camera.yawDeg, 0.0f, 1e-4); // nothing while walking
    // The compass rose still turns the walker's view.
    const int walkingChanges = cameraChanges;
    view->compassRose->onHeadingChanged(725.0);
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 5.0f);
    EXPECT_EQ(cameraChanges, walkingChanges + 1);
    view->walkMode = false;

    // A compass pick during a turn wins: the rest of the turn does not take
    // the camera back to the turn's target.
    view->animateViewDirection(45.0f, -30.0f);
    QTest::qWait(60);
    view->compassRose->onHeadingChanged(270.0);
    QTest::qWait(450);
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 270.0f);
}

TEST_F(ViewFixture, FocusRules)
{
    // An empty range does nothing.
    view->focusOnExtent(5, 0, 5, 10);
    view->focusOnExtent(0, 3, 10, 3);
    EXPECT_EQ(cameraChanges, 0);
    EXPECT_FALSE(view->camera.pivotValid);

    // Points inside give the elevations; corners in any order.
    view->dataCentre = {5, 5, 105};
    view->dataScale = 10;
    view->focusOnExtent(10, 10, 4.5, 0);
    EXPECT_EQ(cameraChanges, 1);
    EXPECT_TRUE(view->camera.pivotValid);
    EXPECT_NEAR(view->camera.pivot[0], 7.25, 1e-9);
    EXPECT_NEAR(view->camera.pivot[2], 107.5, 1e-9); // points 5..10 lie inside: z 105..110
    EXPECT_NEAR(view->camera.zoom, 2.65 * 10 / 10 > 2.8 ? 2.8 : 2.65, 1e-6);

    // Height-normalised cloud shown as elevations: the kept elevations count.
    model->heightAboveGroundCloud = true;
    model->pointElevations.assign(model->points.size(), 50.0f);
    model->pointElevations[10] = 60.0f;
    view->focusOnExtent(0, 0, 10, 10);
    EXPECT_NEAR(view->camera.pivot[2], 55.0, 1e-9);
    model->heightAboveGroundCloud = false;

    // No points there: the DTM cells inside, else the frame centre.
    model->dtm.cols = 4;
    model->dtm.rows = 4;
    model->dtm.origin_x = 100;
    model->dtm.origin_y = 100;
    model->dtm.cell_size = 1;
    model->dtm.values.assign(16, 20.0f);
    model->dtm.values[5] = 30.0f;
    model->dtm.valid.assign(16, 1);
    model->dtm.valid[15] = 0;
    model->dtm.values[15] = 1000.0f;
    view->focusOnExtent(100, 100, 104, 104);
    EXPECT_NEAR(view->camera.pivot[2], 25.0, 1e-9);
    view->focusOnExtent(200, 200, 210, 210);
    EXPECT_NEAR(view->camera.pivot[2], 105.0, 1e-9);

    // The streaming refresh's square on a 10 m cloud.
    view->camera.pivotValid = false;
    view->camera.zoom = 2.4f;
    auto w = view->focusWindow();
    EXPECT_NEAR(w[2] - w[0], 40.0, 1e-9);
    view->camera.zoom = 4.0f;
    w = view->focusWindow();
    EXPECT_NEAR(w[2] - w[0], 15.0, 1e-9);

    std::array<double, 4> rect{};
    EXPECT_FALSE(view->visibleGroundFootprint(rect)); // before the first frame
    Vec3 o{}, d{};
    EXPECT_FALSE(view->pickRayAt(QPointF(10, 10), o, d));
}

TEST_F(ViewFixture, NavigationPanel)
{
    ASSERT_NE(view->compassRose, nullptr);
    ASSERT_NE(view->viewCube, nullptr);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("tarvik3dCompass")), view->compassRose);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("tarvik3dViewCube")), view->viewCube);
    EXPECT_EQ(view->compassRose->size(), QSize(132, 132));
    EXPECT_EQ(view->viewCube->size(), QSize(128, 166));

    auto* toolbar = view->findChild<QFrame*>(QStringLiteral("tarvik3dViewToolbar"));
    ASSERT_NE(toolbar, nullptr);
    const QList<QToolButton*> buttons = toolbar->findChildren<QToolButton*>();
    const QStringList tips = {
        QStringLiteral("Fit / full extent"),
        QStringLiteral("Top view"),
        QStringLiteral("Front view"),
        QStringLiteral("Back view"),
        QStringLiteral("Left view"),
        QStringLiteral("Right view"),
        QStringLiteral("Bottom view"),
        QStringLiteral("Isometric view (from the south-east)"),
        QStringLiteral("3D appearance / point display"),
        QStringLiteral("Toggle Eye-Dome Lighting"),
        QString::fromUtf8("Walk mode \u2014 WASD/arrows move; Shift runs; Space jumps; Page Up/Down raise or lower "
                          "the walker; drag looks around")};
    ASSERT_EQ(buttons.size(), tips.size());
    for (int i = 0; i < tips.size(); ++i) {
        EXPECT_EQ(buttons[i]->toolTip(), tips[i]);
        EXPECT_EQ(buttons[i]->size(), QSize(34, 32));
    }
    // The preset buttons set their directions.
    const float angles[][2] = {{0, 0}, {0, -90}, {180, -90}, {-90, -90}, {90, -90}, {0, 180}};
    for (int i = 0; i < 6; ++i) {
        buttons[i + 1]->click();
        EXPECT_EQ(view->camera.yawDeg, angles[i][0]) << i;
        EXPECT_EQ(view->camera.pitchDeg, angles[i][1]) << i;
    }

    // "Isometric view (from the south-east)" turns the short way to the
    // angles of the direction (1, -1, 1), easing the pan back to the centre.
    view->camera.yawDeg = 170.0f;
    view->camera.pitchDeg = -20.0f;
    view->camera.panX = 0.4f;
    view->camera.panY = -0.2f;
    const int changesBefore = cameraChanges;
    buttons[7]->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return cameraChanges > changesBefore; }, 3000));
    EXPECT_NEAR(view->camera.yawDeg, 315.0f, 1e-3); // 170 + remainder(-45 - 170, 360) = 170 + 145
    EXPECT_NEAR(view->camera.pitchDeg, -54.7356f, 1e-3);
    EXPECT_EQ(view->camera.panX, 0.0f);
    EXPECT_EQ(view->camera.panY, 0.0f);

    auto* panel = view->findChild<QFrame*>(QStringLiteral("tarvik3dQuickAppearance"));
    ASSERT_EQ(panel, view->appearancePanel);
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(panel->width(), 242);
    buttons[8]->click();
    EXPECT_FALSE(panel->isHidden());
    buttons[8]->click();
    EXPECT_TRUE(panel->isHidden());
    buttons[8]->click();
    EXPECT_FALSE(panel->isHidden());

    // Every text of the panel fits its widget at the panel's fixed width,
    // with the widest values the sliders can show.
    QApplication::processEvents();
    const QList<QSlider*> allSliders = panel->findChildren<QSlider*>();
    for (QSlider* slider : allSliders)
        slider->setValue(slider->maximum());
    panel->adjustSize();
    QApplication::processEvents();
    for (QLabel* label : panel->findChildren<QLabel*>())
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
    for (QCheckBox* box : panel->findChildren<QCheckBox*>())
        EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
    EXPECT_EQ(panel->width(), 242);
    allSliders[0]->setValue(20);
    allSliders[1]->setValue(100);
    allSliders[2]->setValue(150);

    // Layout at 800 x 600 with the cube shown.
    view->positionOverlays();
    EXPECT_EQ(view->compassRose->pos(), QPoint(650, 450));
    EXPECT_EQ(view->viewCube->pos(), QPoint(660, 12));
    EXPECT_EQ(toolbar->pos(), QPoint(12, 18));
    EXPECT_EQ(panel->pos(), QPoint(800 - 138 - 242 - 18, 18));

    // Eye-dome lighting: the button and the check box follow each other.
    buttons[9]->click();
    EXPECT_TRUE(model->edlEnabled);
    EXPECT_TRUE(view->edlCheckBox->isChecked());
    view->edlCheckBox->setChecked(false);
    EXPECT_FALSE(model->edlEnabled);
    EXPECT_FALSE(buttons[9]->isChecked());
    model->edlEnabled = true;
    view->syncOverlayToggles();
    EXPECT_TRUE(buttons[9]->isChecked());
    EXPECT_TRUE(view->edlCheckBox->isChecked());

    // Slider rows: value text first, then the model.
    const QList<QSlider*> sliders = panel->findChildren<QSlider*>();
    ASSERT_EQ(sliders.size(), 3);
    EXPECT_EQ(sliders[0]->value(), 20);
    sliders[0]->setValue(37);
    EXPECT_DOUBLE_EQ(model->pointSize, 3.7);
    sliders[1]->setValue(125);
    EXPECT_DOUBLE_EQ(model->edlStrength, 1.25);
    sliders[2]->setValue(400);
    EXPECT_DOUBLE_EQ(model->edlRadius, 4.0);
    QStringList values;
    for (QLabel* label : panel->findChildren<QLabel*>())
        values << label->text();
    EXPECT_TRUE(values.contains(QStringLiteral("3.7")));
    EXPECT_TRUE(values.contains(QStringLiteral("1.25")));
    EXPECT_TRUE(values.contains(QStringLiteral("4.00")));

    // Walk toggle: walk mode and the callback.
    std::vector<bool> walks;
    view->onWalkModeChanged = [&](bool on) { walks.push_back(on); };
    buttons[10]->click();
    EXPECT_TRUE(view->isWalking());
    buttons[10]->click();
    EXPECT_FALSE(view->isWalking());
    EXPECT_EQ(walks, (std::vector<bool>{true, false}));

    // Unticking "View cube" hides it, writes the setting and moves the panel;
    // a new view starts with the cube hidden.
    auto* option = view->findChild<QCheckBox*>(QStringLiteral("tarvik3dViewCubeOption"));
    ASSERT_NE(option, nullptr);
    EXPECT_TRUE(option->isChecked());
    option->setChecked(false);
    EXPECT_FALSE(view->isViewCubeVisible());
    EXPECT_EQ(QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
                  .value(QStringLiteral("view3d/showViewCube"))
                  .toBool(),
              false);
    EXPECT_EQ(panel->pos(), QPoint(800 - 242 - 18, 18));

    TarvikPointCloudView second(model, nullptr);
    second.resize(640, 480);
    second.appearancePanel->show();
    second.positionOverlays();
    EXPECT_FALSE(second.isViewCubeVisible());
    EXPECT_FALSE(second.findChild<QCheckBox*>(QStringLiteral("tarvik3dViewCubeOption"))->isChecked());
    EXPECT_EQ(second.appearancePanel->x() + second.appearancePanel->width(), 640 - 18);
    second.setViewCubeVisible(true);
    EXPECT_TRUE(second.isViewCubeVisible());
    EXPECT_TRUE(second.findChild<QCheckBox*>(QStringLiteral("tarvik3dViewCubeOption"))->isChecked());
    EXPECT_EQ(second.appearancePanel->x(), 640 - 138 - 242 - 18);
}

TEST_F(ViewFixture, CubeAndRoseDriveTheCamera)
{
    // A cube drag orbits by 0.4 degrees per pixel; a rose click sets the heading.
    const QPointF top = view->viewCube->elementScreenCentre(tarvikViewCubeGeometry()[0]);
    sendMouse(view->viewCube, QEvent::MouseButtonPress, top, Qt::LeftButton, Qt::LeftButton);
    sendMouse(view->viewCube, QEvent::MouseMove, top + QPointF(10, 5), Qt::NoButton, Qt::LeftButton);
    sendMouse(view->viewCube, QEvent::MouseButtonRelease, top + QPointF(10, 5), Qt::LeftButton, Qt::NoButton);
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 39.0f);
    EXPECT_FLOAT_EQ(view->camera.pitchDeg, -33.0f);
    sendMouse(view->compassRose, QEvent::MouseButtonPress, QPointF(66, 66), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(view->camera.yawDeg, 0.0f);
    EXPECT_EQ(cameraChanges, 2);

    // The self-check queries. The view's name follows the camera at once,
    // before the next frame hands the cube the camera's angles.
    view->camera.yawDeg = 0.0f;
    view->camera.pitchDeg = -90.0f;
    EXPECT_EQ(view->viewCubeOrientationText(), QStringLiteral("SOUTH"));
    view->viewCube->setCameraAngles(0.0f, -90.0f);
    const QPointF south = view->viewCubeFacePoint(2);
    EXPECT_EQ(view->childAt(south.toPoint()), view->viewCube);
    EXPECT_EQ(view->viewCubeDirectionPoint({0, -1, 0}), south);
    EXPECT_EQ(view->viewCubeDirectionPoint({0.5f, -1, 0}), QPointF());
    EXPECT_EQ(view->viewCubeFacePoint(6), QPointF(view->viewCube->pos()) + QPointF(64, 152));
    EXPECT_EQ(view->viewCubeFacePoint(9), view->viewCubeFacePoint(5));
    EXPECT_EQ(view->compassHeading(), 0.0);
}

TEST_F(ViewFixture, LayerDrops)
{
    std::vector<std::pair<QString, int>> drops;
    view->onLayerDropped = [&](const QString& kind, int index) { drops.emplace_back(kind, index); };
    auto drop = [&](const QByteArray& payload) {
        QMimeData data;
        data.setData(QStringLiteral("application/x-tarvik-layer"), payload);
        QDropEvent event(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        event.setAccepted(false);
        // Straight to the widget: the application routes drops only during a
        // real drag.
        static_cast<QObject*>(view.get())->event(&event);
        return event.isAccepted();
    };
    EXPECT_TRUE(drop("raster|3"));
    EXPECT_TRUE(drop("raster"));
    EXPECT_TRUE(drop("a|b|c"));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].first, QStringLiteral("raster"));
    EXPECT_EQ(drops[0].second, 3);

    QMimeData layer;
    layer.setData(QStringLiteral("application/x-tarvik-layer"), "vector|0");
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &layer, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    static_cast<QObject*>(view.get())->event(&enter);
    EXPECT_TRUE(enter.isAccepted());
    QMimeData text;
    text.setText(QStringLiteral("raster|3"));
    QDragEnterEvent other(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    other.setAccepted(false);
    static_cast<QObject*>(view.get())->event(&other);
    EXPECT_FALSE(other.isAccepted());
}

TEST(PointCloudViewTimers, AnimationIntervalAndFrameTime)
{
    struct Case {
        double frameMs;
        int current, interval;
    };
    const Case cases[] = {{5, 50, 50},   {40, 50, 160}, {100, 50, 250}, {14.5, 50, 50}, {15.25, 50, 61},
                          {40, 160, 160}, {1e9, 50, 250}, {std::nan(""), 50, 250}};
    for (const Case& c : cases)
        EXPECT_EQ(tarvikAnimationInterval(c.frameMs, c.current), c.interval) << c.frameMs;

    auto model = std::make_shared<QtSceneModel>();
    TarvikPointCloudView view(model, nullptr);
    EXPECT_EQ(view.lastFrameMs, 16.67);
    EXPECT_EQ(view.animationTimer->interval(), 50);
    EXPECT_TRUE(view.animationTimer->isActive());
    EXPECT_TRUE(view.tickTimer->isActive());
    EXPECT_FALSE(view.walkTimer->isActive());
    EXPECT_EQ(view.walkTimer->interval(), 16);
    EXPECT_EQ(view.walkTimer->timerType(), Qt::PreciseTimer);

    // The swap of a frame counts when it arrives within 2 s of the frame's start.
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    view.lastFrameMs = 3.0;
    view.frameStartNs = now() - 2'500'000'000;
    view.framePending = true;
    emit view.frameSwapped();
    EXPECT_EQ(view.lastFrameMs, 3.0);
    EXPECT_FALSE(view.framePending);
    view.frameStartNs = now() - 40'000'000;
    view.framePending = true;
    emit view.frameSwapped();
    EXPECT_GE(view.lastFrameMs, 40.0);
    EXPECT_LT(view.lastFrameMs, 2000.0);
    const double measured = view.lastFrameMs;
    emit view.frameSwapped(); // nothing pending
    EXPECT_EQ(view.lastFrameMs, measured);
}

TEST(PointCloudViewTimers, SettleRepaintFollowsTheLastCameraMove)
{
    struct Case {
        bool valid;
        std::int64_t ms;
        bool due;
    };
    const Case cases[] = {{false, 0, true}, {true, 0, false}, {true, 200, false}, {true, 249, false},
                          {true, 250, true}, {true, 300, true}};
    for (const Case& c : cases)
        EXPECT_EQ(tarvikSettleRepaintDue(c.valid, c.ms), c.due) << c.valid << " " << c.ms;

    // Two animation frames 100 ms apart: the first one's shot finds the clock
    // restarted by the second and stays quiet; the second one's repaints,
    // 300 ms after it.
    auto model = std::make_shared<QtSceneModel>();
    TarvikPointCloudView view(model, nullptr);
    const CameraView state{10, -40, 2, 0, 0, 0, 0, 0};
    view.setCameraState(state, true);
    QTest::qWait(100);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    view.setCameraState(state, true);
    ASSERT_TRUE(test::processEventsUntil([&] { return view.settleRepaintCount > 0; }, 3000));
    EXPECT_GE(sinceSecond.elapsed(), 280); // coarse timers may fire a few percent early
    QTest::qWait(300);
    EXPECT_EQ(view.settleRepaintCount, 1);

    // Frames without the animation flag schedule nothing.
    view.setCameraState(state, false);
    QTest::qWait(400);
    EXPECT_EQ(view.settleRepaintCount, 1);
}

TEST(PointCloudViewTimers, ReleaseShots)
{
    struct Case {
        Qt::MouseButtons held;
        bool due;
    };
    const Case cases[] = {{Qt::NoButton, true},
                          {Qt::LeftButton, false},
                          {Qt::RightButton, false}, // left released, right still held
                          {Qt::MiddleButton, false},
                          {Qt::BackButton, true}};
    for (const Case& c : cases)
        EXPECT_EQ(tarvikDragEndDue(c.held), c.due) << c.held.toInt();

    auto model = std::make_shared<QtSceneModel>();
    auto view = std::make_unique<TarvikPointCloudView>(model, nullptr);
    // With no button held the flags end 650 ms after the release.
    view->orbitDragging = true;
    view->rightPressActive = true;
    QElapsedTimer clock;
    clock.start();
    view->scheduleDragEnd();
    ASSERT_TRUE(test::processEventsUntil([&] { return !view->orbitDragging; }, 3000));
    EXPECT_GE(clock.elapsed(), 600);
    EXPECT_FALSE(view->rightPressActive);

    // The tree-picked callback comes after the release's own handling, and
    // not at all when the view is gone by then.
    std::vector<unsigned> picked;
    view->onTreePicked = [&](unsigned id) { picked.push_back(id); };
    view->scheduleTreePicked(7);
    EXPECT_TRUE(picked.empty());
    QApplication::processEvents();
    EXPECT_EQ(picked, std::vector<unsigned>{7});
    view->scheduleTreePicked(8);
    view.reset();
    QApplication::processEvents();
    EXPECT_EQ(picked, std::vector<unsigned>{7});
}

TEST(PointCloudViewSettings, WalkSettingsAreReadClamped)
{
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    settings.setValue(QStringLiteral("walk/speedMps"), 20.0);
    settings.setValue(QStringLiteral("walk/body"), -3);
    settings.setValue(QStringLiteral("walk/skinTone"), 2);
    settings.sync();
    TarvikPointCloudView view(std::make_shared<QtSceneModel>(), nullptr);
    EXPECT_EQ(view.walkSpeedMps, 8.0);
    EXPECT_EQ(view.walkBody, 0);
    EXPECT_EQ(view.walkSkinTone, 2);
    settings.remove(QStringLiteral("walk"));
    settings.sync();
    TarvikPointCloudView defaults(std::make_shared<QtSceneModel>(), nullptr);
    EXPECT_EQ(defaults.walkSpeedMps, 1.6);
    EXPECT_EQ(defaults.walkBody, 0);
    EXPECT_EQ(defaults.walkSkinTone, 1);

    // The measuring starters and their cancel.
    defaults.startMeasureSlope();
    EXPECT_TRUE(defaults.measureActive);
    EXPECT_EQ(defaults.measureMode, 3);
    EXPECT_EQ(defaults.cursor().shape(), Qt::CrossCursor);
    defaults.measurePoints.push_back({1, 2, 3});
    defaults.pickedPointIndex = 7;
    defaults.startPickElevation();
    EXPECT_EQ(defaults.measureMode, 4);
    EXPECT_TRUE(defaults.measurePoints.empty());
    defaults.cancelMeasure();
    EXPECT_FALSE(defaults.measureActive);
    EXPECT_EQ(defaults.measureMode, 0);
    EXPECT_EQ(defaults.pickedPointIndex, -1);
    EXPECT_NE(defaults.cursor().shape(), Qt::CrossCursor);
}

// --- With an OpenGL context ----------------------------------------------------------------------

// Shows the view and waits for its context; false (with the reason) when no
// context can be made here.
bool showWithContext(TarvikPointCloudView& view, std::string& why)
{
    // Showing an OpenGL widget where no context can be made crashes in the
    // toolkit's composition, so ask first.
    if (!tarvikOpenGLAvailable()) {
        why = "no OpenGL context on platform " + QApplication::platformName().toStdString() +
              " (run under xvfb-run with Mesa for these cases)";
        return false;
    }
    view.show();
    if (!QTest::qWaitForWindowExposed(&view, 5000)) {
        why = "the view's window was never exposed";
        return false;
    }
    test::processEventsUntil([&] { return view.context() != nullptr && view.framesDrawn > 0; }, 5000);
    if (!view.context() || !view.context()->isValid()) {
        why = "no OpenGL context on platform " + QApplication::platformName().toStdString() +
              " (run under xvfb-run with Mesa for these cases)";
        return false;
    }
    return true;
}

TEST(PointCloudViewGL, InitialisesResizesRendersAndTearsDown)
{
    auto model = cloudModel(100.0);
    auto view = std::make_unique<TarvikPointCloudView>(model, nullptr);
    view->resize(640, 480);
    std::string why;
    if (!showWithContext(*view, why))
        GTEST_SKIP() << why;

    // Set-up: the point buffer and both sky pictures of the built-in resources.
    EXPECT_FALSE(view->pointBufferFailed);
    EXPECT_NE(view->skyTexture, 0u);
    EXPECT_NE(view->skySunsetTexture, 0u);
    EXPECT_NE(view->skyTexture, view->skySunsetTexture);
    EXPECT_TRUE(view->interactionClock.isValid());
    view->makeCurrent();
    EXPECT_EQ(tarvikLoadSkyTexture(QStringLiteral("/nonexistent/sky_background.png")), 0u);
    view->doneCurrent();

    // One frame: normalised frame, pivot on the data, recorded matrices.
    ASSERT_TRUE(test::processEventsUntil([&] { return view->matricesValid; }, 5000));
    EXPECT_NEAR(view->dataCentre[0], 50.0, 1e-9);
    EXPECT_NEAR(view->dataCentre[2], 105.0, 1e-9);
    EXPECT_EQ(view->dataScale, 100.0);
    EXPECT_TRUE(view->camera.pivotValid);
    EXPECT_EQ(view->lastViewport[2], static_cast<int>(std::lround(640 * view->devicePixelRatioF())));
    std::array<double, 4> ground{};
    EXPECT_TRUE(view->visibleGroundFootprint(ground));
    EXPECT_LT(ground[0], 50.0);
    EXPECT_GT(ground[2], 50.0);
    Vec3 origin{}, direction{};
    EXPECT_TRUE(view->pickRayAt(QPointF(320, 240), origin, direction));

    // Top view: the middle of the picture is the middle of the data.
    view->setViewDirection(0.0f, 0.0f);
    const std::int64_t before = view->framesDrawn;
    ASSERT_TRUE(test::processEventsUntil([&] { return view->framesDrawn > before; }, 5000));
    ASSERT_TRUE(view->pickRayAt(QPointF(320, 240), origin, direction));
    EXPECT_NEAR(origin[0], 0.0, 1e-4);
    EXPECT_NEAR(origin[1], 0.0, 1e-4);
    EXPECT_NEAR(direction[2], -1.0, 1e-6);
    EXPECT_EQ(view->compassRose->headingDeg, 0.0);
    EXPECT_EQ(view->viewCube->pitchDeg, 0.0f);

    // The picture: the clear colour where nothing is drawn, the panel over it.
    // The points run along the diagonal through the middle; below the middle
    // no point lies.
    const QImage frame = view->grabFramebuffer();
    ASSERT_FALSE(frame.isNull());
    const QColor clear = frame.pixelColor(frame.width() / 2, frame.height() / 2 + 40);
    EXPECT_NEAR(clear.red(), 14, 1);
    EXPECT_NEAR(clear.green(), 17, 1);
    EXPECT_NEAR(clear.blue(), 19, 1);
    const QImage shown = view->grab().toImage();
    test::saveArtefact(shown, QStringLiteral("view3d_empty_frame"));
    const QPoint cubeCentre = view->viewCubeFacePoint(0).toPoint();
    EXPECT_NE(shown.pixelColor(cubeCentre * shown.devicePixelRatio()), clear);
    const QPoint toolbarButton = view->viewToolbar->geometry().topLeft() + QPoint(20, 20);
    EXPECT_NE(shown.pixelColor(toolbarButton * shown.devicePixelRatio()), clear);

    // Resize: the viewport and the panel follow.
    view->resize(900, 500);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return view->lastViewport[2] == static_cast<int>(std::lround(900 * view->devicePixelRatioF())); },
        5000));
    EXPECT_EQ(view->compassRose->pos(), QPoint(900 - 132 - 18, 500 - 132 - 18));
    EXPECT_EQ(view->viewCube->pos(), QPoint(900 - 128 - 12, 12));

    // Overlays under input with the context live: a click on the cube's top
    // face turns the camera to the top view through the animated turn.
    view->setViewDirection(30.0f, -60.0f);
    QApplication::processEvents();
    const QPointF topFace = view->viewCube->elementScreenCentre(tarvikViewCubeGeometry()[0]);
    QTest::mouseClick(view->viewCube, Qt::LeftButton, Qt::NoModifier, topFace.toPoint());
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return std::abs(view->camera.pitchDeg) < 1e-4f && std::abs(view->camera.yawDeg) < 1e-4f; }, 3000));
    QTest::mouseClick(view->compassRose, Qt::LeftButton, Qt::NoModifier,
                      view->compassRose->letterCentre(90.0).toPoint());
    EXPECT_FLOAT_EQ(view->camera.yawDeg, 90.0f);
    const std::int64_t drawn = view->framesDrawn;
    // A frame already queued before the click may still show the old heading;
    // the next one drawn after it carries the new heading to the rose. With
    // software GL on a machine busy with other test programs a frame can take
    // seconds, so the wait allows for two slow frames.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return view->framesDrawn > drawn && view->compassRose->headingDeg == 90.0; }, 15000))
        << "heading shown: " << view->compassRose->headingDeg;
    EXPECT_GT(view->lastFrameMs, 0.0);
    EXPECT_LT(view->lastFrameMs, 2000.0);

    // Moving the view into another window replaces its context: the old
    // context's resources are released before it goes, the new one is set up.
    view->makeCurrent();
    const std::vector<BoxInstance> one = {{{0, 0, 100}, {1, 1, 101}, {1, 0, 0}}};
    const bool boxesDrawn = tarvikBoxShaderProgram(view->boxRenderer, one, 1.0);
    GLuint cached = 0;
    view->context()->functions()->glGenTextures(1, &cached);
    view->rasterTextures.insert(42u, cached);
    view->doneCurrent();
    QOpenGLContext* const firstContext = view->context();
    QWidget host;
    host.resize(700, 500);
    TarvikPointCloudView* const moved = view.release(); // the host owns it now
    moved->setParent(&host);
    moved->setGeometry(0, 0, 640, 480);
    host.show();
    moved->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    const std::int64_t beforeMove = moved->framesDrawn;
    moved->update();
    ASSERT_TRUE(test::processEventsUntil([&] { return moved->framesDrawn > beforeMove; }, 5000));
    if (moved->context() != firstContext) {
        EXPECT_FALSE(moved->rasterTextures.contains(42u));
        if (boxesDrawn)
            EXPECT_EQ(moved->boxRenderer.program, nullptr);
        EXPECT_NE(moved->skyTexture, 0u);
        EXPECT_FALSE(moved->pointBufferFailed);
    }
    EXPECT_TRUE(moved->matricesValid);

    // Teardown with the context current releases everything without errors.
    moved->makeCurrent();
    QOpenGLFunctions* f = moved->context()->functions();
    EXPECT_EQ(f->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    moved->doneCurrent();
    delete moved;
    EXPECT_TRUE(host.findChildren<TarvikPointCloudView*>().isEmpty());
}

// A 100 m test cloud in a shown 400 x 300 view; skips where no context can be made.
struct PointCloudViewShownGL : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = cloudModel(100.0);
    TarvikPointCloudView view{model, nullptr};
    void SetUp() override
    {
        view.resize(400, 300);
        std::string why;
        if (!showWithContext(view, why))
            GTEST_SKIP() << why;
    }
};

TEST_F(PointCloudViewShownGL, AnimatedSceneRepaintsOnlyWithForestAndBirds)
{
    QTest::qWait(400); // let the delayed repaints of the start pass

    // Birds shown with the forest hidden: the ticks neither repaint nor re-time.
    model->showBirds = true;
    model->virtualForestVisible = false;
    view.lastFrameMs = 100.0;
    const std::int64_t quiet = view.framesDrawn;
    QTest::qWait(250);
    EXPECT_EQ(view.framesDrawn, quiet);
    EXPECT_EQ(view.animationTimer->interval(), 50);

    // Both shown: the next tick re-times the timer to 4 frames (250 ms at
    // most) and repaints.
    model->virtualForestVisible = true;
    ASSERT_TRUE(test::processEventsUntil([&] { return view.framesDrawn > quiet; }, 3000));
    EXPECT_EQ(view.animationTimer->interval(), 250);
    ASSERT_TRUE(test::processEventsUntil([&] { return view.framesDrawn > quiet + 1; }, 3000));

    // A hidden view's ticks do nothing: a frame time that asks for another
    // interval leaves the timer as it is.
    view.hide();
    const int interval = view.animationTimer->interval();
    view.lastFrameMs = interval == 250 ? 5.0 : 100.0;
    QTest::qWait(600);
    EXPECT_EQ(view.animationTimer->interval(), interval);
}

TEST(PointCloudViewGL, WalkModeTakesTheKeyboardOnceTheEventLoopRuns)
{
    auto model = cloudModel(100.0);
    QWidget host;
    host.resize(520, 400);
    auto* other = new QCheckBox(QStringLiteral("other"), &host);
    auto* view = new TarvikPointCloudView(model, &host);
    view->setGeometry(0, 40, 480, 360);
    if (!tarvikOpenGLAvailable())
        GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString();
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
    host.activateWindow();
    other->setFocus();
    QApplication::processEvents();
    if (!other->hasFocus())
        GTEST_SKIP() << "the window manager gives the test window no focus";

    // Left again before the event loop ran: the focus stays where it was.
    view->setWalkMode(true);
    view->setWalkMode(false);
    EXPECT_FALSE(view->hasFocus());
    QApplication::processEvents();
    EXPECT_TRUE(other->hasFocus());

    // Entered: the focus moves to the view on the next turn of the loop.
    view->setWalkMode(true);
    EXPECT_FALSE(view->hasFocus());
    EXPECT_TRUE(test::processEventsUntil([&] { return view->hasFocus(); }, 2000));
    view->setWalkMode(false);
}

TEST_F(PointCloudViewShownGL, BoxProgramDrawsInBatches)
{
    view.makeCurrent();
    if (view.context()->format().version() < qMakePair(3, 3)) {
        view.doneCurrent();
        GTEST_SKIP() << "the context is below OpenGL 3.3";
    }
    std::vector<BoxInstance> boxes(20000);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const float x = static_cast<float>(i % 200) * 0.5f;
        const float y = static_cast<float>(i / 200) * 0.5f;
        boxes[i] = {{x, y, 100.0f}, {x + 0.4f, y + 0.4f, 101.0f}, {0.2f, 0.8f, 0.3f}};
    }
    ASSERT_TRUE(tarvikBoxShaderProgram(view.boxRenderer, boxes, 0.5));
    EXPECT_EQ(view.boxRenderer.drawnCount, 20000);
    EXPECT_EQ(view.boxRenderer.batchCount, 2);
    EXPECT_NE(view.boxRenderer.vertexArray, 0u);
    EXPECT_EQ(view.context()->functions()->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_TRUE(tarvikBoxShaderProgram(view.boxRenderer, {}, 1.0));
    EXPECT_EQ(view.boxRenderer.drawnCount, 0);

    // The picture of one opaque box seen along its z axis: its colour at full
    // shade in the middle, the clear colour outside.
    {
        auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(view.context());
        ASSERT_NE(fixed, nullptr);
        QOpenGLFramebufferObject target(64, 64);
        ASSERT_TRUE(target.bind());
        QOpenGLFunctions* f = view.context()->functions();
        fixed->glMatrixMode(GL_PROJECTION);
        fixed->glLoadIdentity();
        fixed->glMatrixMode(GL_MODELVIEW);
        fixed->glLoadIdentity();
        f->glViewport(0, 0, 64, 64);
        f->glDisable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        f->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        f->glClear(GL_COLOR_BUFFER_BIT);
        const std::vector<BoxInstance> one = {{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, {1.0f, 0.5f, 0.0f}}};
        ASSERT_TRUE(tarvikBoxShaderProgram(view.boxRenderer, one, 1.0));
        const QImage picture = target.toImage();
        target.release();
        const QColor middle = picture.pixelColor(32, 32);
        EXPECT_NEAR(middle.red(), 255, 2);
        EXPECT_NEAR(middle.green(), 128, 2);
        EXPECT_NEAR(middle.blue(), 0, 2);
        EXPECT_EQ(picture.pixelColor(4, 4), QColor(0, 0, 0));
        test::saveArtefact(picture, QStringLiteral("view3d_box_program"));
    }

    releaseBoxRenderer(view.boxRenderer);
    EXPECT_EQ(view.boxRenderer.vertexArray, 0u);
    EXPECT_EQ(view.boxRenderer.program, nullptr);
    EXPECT_FALSE(view.boxRenderer.failed);
    view.doneCurrent();

    // Without a current context nothing is drawn and nothing is marked failed.
    EXPECT_FALSE(tarvikBoxShaderProgram(view.boxRenderer, boxes, 1.0));
    EXPECT_FALSE(view.boxRenderer.failed);
}

TEST(BoxDrawOrder, TranslucentBoxesGoFarthestFirst)
{
    std::vector<BoxInstance> boxes = {{{0, 0, 0}, {1, 1, 1}, {1, 1, 1}},
                                      {{0, 0, 5}, {1, 1, 6}, {1, 1, 1}},
                                      {{0, 0, -5}, {1, 1, -4}, {1, 1, 1}}};
    // Looking down the z axis: eye-space depth is z, so the lowest box is farthest.
    float modelView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -10, 1};
    EXPECT_EQ(boxDrawOrder(boxes, modelView, true), (std::vector<std::uint32_t>{2, 0, 1}));
    EXPECT_EQ(boxDrawOrder(boxes, modelView, false), (std::vector<std::uint32_t>{0, 1, 2}));
}

} // namespace
} // namespace tarvik
