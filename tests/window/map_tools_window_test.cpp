// The map tools in the main window: the operations registered for the menus,
// the Profile dock and Clear Drawings, and a transect drawn on the map that
// fills the profile view and moves with the dock's buttons.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QLabel>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "views/map_canvas.h"
#include "views/profile_view.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"

namespace tarvik {
namespace {

void click(QWidget* widget, QPointF at)
{
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

TEST(MapToolsWindow, MeasureMenuStartsTheThreeDimensionalMeasures)
{
    TarvikMainWindow w;
    ASSERT_NE(w.cloudView, nullptr);
    struct Case {
        const char* operation;
        int mode;
    };
    for (const Case c : {Case{"cloudMeasureHeight", 1}, Case{"cloudMeasureDistance", 2}, Case{"cloudMeasureSlope", 3},
                         Case{"cloudPickElevation", 4}}) {
        const auto command = w.windowCommands.value(QString::fromLatin1(c.operation));
        ASSERT_TRUE(command) << c.operation;
        command();
        EXPECT_EQ(w.cloudView->measureMode, c.mode) << c.operation;
        EXPECT_TRUE(w.cloudView->measureActive) << c.operation;
    }
    w.clearDrawings();
    EXPECT_EQ(w.cloudView->measureMode, 0);
}

TEST(MapToolsWindow, ProfileFromTheMapAndClearDrawings)
{
    TarvikMainWindow w;
    for (const char* name : {"startProfileTool", "clearProfileLine", "clearProfile", "cancelMapTools",
                             "clearFlightPath", "mapMeasureDistance", "mapMeasureArea", "mapMeasureAngle"})
        EXPECT_TRUE(w.windowCommands.value(QString::fromLatin1(name))) << name;

    for (int i = 0; i <= 100; ++i) {
        Point p;
        p.x = static_cast<float>(i) * 0.1f;
        p.y = (i % 2) ? 0.5f : 3.0f; // every second point outside a 4 m corridor
        p.z = static_cast<float>(i);
        w.sceneModel->points.push_back(p);
    }
    TarvikMapCanvas* map = w.mapCanvas;
    map->resize(800, 600);
    map->view = MapViewState{0.0, 0.0, 0.05, 0.0, true};

    w.windowCommands.value(QStringLiteral("startProfileTool"))();
    EXPECT_TRUE(map->profilePlacing);
    click(map, map->mapToScreen(0, 0));
    click(map, map->mapToScreen(10, 0));
    QtProfileView* view = w.profilePanel->view;
    ASSERT_TRUE(view->hasProfile());
    EXPECT_EQ(view->samples.size(), 50u);

    // The dock's move button shifts the transect by the step: 5 m north
    // leaves only the points at y = 3.
    w.profilePanel->movePlusButton->click();
    EXPECT_NEAR(map->profileLine[0].y(), 5.0, 1e-9);
    EXPECT_EQ(view->samples.size(), 51u);

    // The clear button beside "Create profile" ends the profile and the
    // map's transect.
    const auto draw = [&] {
        w.windowCommands.value(QStringLiteral("startProfileTool"))();
        click(map, map->mapToScreen(0, 0));
        click(map, map->mapToScreen(10, 0));
    };
    w.profilePanel->clearButton->click();
    EXPECT_FALSE(view->hasProfile());
    EXPECT_TRUE(map->profileLine.empty());
    // Closing the dock ends a profile that is shown.
    draw();
    ASSERT_TRUE(view->hasProfile());
    w.windowCommands.value(QStringLiteral("showProfileDock"))();
    ASSERT_TRUE(test::processEventsUntil([&] { return w.profileDock->isVisible(); }));
    w.profileDock->hide();
    EXPECT_TRUE(test::processEventsUntil([&] { return !view->hasProfile() && map->profileLine.empty(); }));

    // "Match 3D colors" drives the view's colouring.
    w.profilePanel->matchColorsCheck->setChecked(false);
    EXPECT_FALSE(view->followSceneColours);
    w.profilePanel->matchColorsCheck->setChecked(true);
    EXPECT_TRUE(view->followSceneColours);

    // The colour buttons: an accepted colour goes to the map and the
    // button's underline; Cancel keeps the colour.
    struct ColourCase {
        QPushButton* button;
        QColor* colour;
        const char* title;
    };
    for (const ColourCase& c : {ColourCase{w.profilePanel->transectColorButton, &map->profileLineColor,
                                           "Profile transect color"},
                                ColourCase{w.profilePanel->bufferColorButton, &map->profileBufferColor,
                                           "Profile buffer color"}}) {
        const QColor before = *c.colour;
        test::ModalAnswerer cancel;
        cancel.reject();
        c.button->click();
        ASSERT_EQ(cancel.seen().size(), 1u) << c.title;
        EXPECT_EQ(cancel.seen()[0].title, QString::fromLatin1(c.title));
        EXPECT_EQ(*c.colour, before);
        test::ModalAnswerer accept;
        accept.then([](QWidget& dialog) {
            auto& colours = static_cast<QColorDialog&>(dialog);
            colours.setCurrentColor(QColor(10, 200, 30));
            colours.accept();
        });
        c.button->click();
        EXPECT_EQ(accept.pending(), 0u) << c.title;
        EXPECT_EQ(*c.colour, QColor(10, 200, 30)) << c.title;
        EXPECT_EQ(c.button->styleSheet(), QStringLiteral("QPushButton{border-bottom:3px solid #0ac81e;}")) << c.title;
    }

    draw();
    ASSERT_TRUE(view->hasProfile());
    w.windowCommands.value(QStringLiteral("mapMeasureDistance"))();
    EXPECT_TRUE(map->measureDistanceMode);
    map->setFlightPath({QPointF(0, 0), QPointF(1, 1)});
    w.clearDrawings();
    EXPECT_FALSE(map->measureDistanceMode);
    EXPECT_TRUE(map->profileLine.empty());
    EXPECT_FALSE(view->hasProfile());
    EXPECT_TRUE(map->flightPath.empty());
}

} // namespace
} // namespace tarvik
