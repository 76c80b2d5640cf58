// The Flight Through window without drawing: its captured-views table and
// buttons, the duration row, the path preview's timing and the closing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "animation/animation_install.h"
#include "animation/flight_corridor.h"
#include "animation/flight_dialog.h"
#include "animation/flight_path_commands.h"
#include "flight/flight_path_state.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/flight_profile_widget.h"
#include "views/map_canvas.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Opens the flight window through its installed command, works its widgets as a user would and
// reads the results from the main window's own state. Captured views, path and settings live in
// the main window and outlast the dialog, while `window.flightDialog` goes null once the dialog is
// deleted. Views or a path must be set before `open()` where the starting duration or tab matters.
// The previews run on real timers, so those tests wait on the event loop. `button()` matches the
// visible text and gives null when nothing fits.
QPushButton* button(QWidget* parent, const QString& text)
{
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

bool durationRowVisible(QDialog& dialog)
{
    // The form row is asked rather than the spin box, because a widget's own visibility also
    // depends on its tab page and window being shown.
    auto* total = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightDuration"));
    auto* form = qobject_cast<QFormLayout*>(total->parentWidget()->layout());
    int row = -1;
    QFormLayout::ItemRole role;
    form->getWidgetPosition(total, &row, &role);
    return form->isRowVisible(row);
}

// Only the yaw differs between these views, so it serves as their identity when the tests reorder
// and remove them.
CameraView yawView(double yaw)
{
    CameraView v;
    v.yaw = yaw;
    v.pitch = -30.0;
    v.zoom = 2.0;
    return v;
}

class FlightDialog : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the window lives entirely
    // inside the scoped home.
    test::ScopedHome home;
    TarvikMainWindow window;
    void SetUp() override { tarvikInstallAnimationCommands(window); }
    // The reference is valid only until the dialog is closed and its deferred delete has run; a
    // test that closes it has to call this again.
    QDialog& open()
    {
        window.windowCommands.value(QStringLiteral("openFlightThroughDialog"))();
        return *window.flightDialog;
    }
    void pressRow(int row, const QString& text)
    {
        window.capturedViewsTable->selectRow(row);
        button(window.flightDialog, text)->click();
    }
};

TEST_F(FlightDialog, DurationFollowsTheCapturedViewsAndOnlyTheirTab)
{
    QDialog& empty = open();
    EXPECT_EQ(empty.objectName(), QStringLiteral("FlightThroughDialog"));
    EXPECT_EQ(empty.windowTitle(), QStringLiteral("Flight Through Animation / Video"));
    EXPECT_DOUBLE_EQ(empty.findChild<QDoubleSpinBox*>(QStringLiteral("FlightDuration"))->value(), 6.0);
    EXPECT_EQ(window.statusLabel->text(),
              QStringLiteral("Flight editor ready: capture views in 3D, or draw a flight path on the 2D map"));
    empty.close();
    // Closing only posts the deletion; sending the deferred deletes by hand carries it out now.
    // The window's pointer is null afterwards, and `empty` must not be used any more.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(window.flightDialog);

    for (int i = 0; i < 5; ++i)
        window.capturedViews.push_back(yawView(10.0 * i));
    QDialog& dialog = open();
    EXPECT_DOUBLE_EQ(dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightDuration"))->value(), 15.0);
    EXPECT_EQ(window.capturedViewsTable->rowCount(), 5);
    // Row 4 is the fifth view, yaw 10 * 4 = 40; column 1 shows the yaw with one decimal and column
    // 3 the zoom with three.
    EXPECT_EQ(window.capturedViewsTable->item(4, 1)->text(), QStringLiteral("40.0"));
    EXPECT_EQ(window.capturedViewsTable->item(4, 3)->text(), QStringLiteral("2.000"));
    auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("FlightTabs"));
    EXPECT_TRUE(durationRowVisible(dialog));
    tabs->setCurrentIndex(1);
    EXPECT_FALSE(durationRowVisible(dialog));
    tabs->setCurrentIndex(0);
    EXPECT_TRUE(durationRowVisible(dialog));
    // Opening again brings the same window forward.
    open();
    EXPECT_EQ(window.flightDialog.data(), &dialog);
}

TEST_F(FlightDialog, TableButtonsReorderAndRemoveWithinTheList)
{
    window.capturedViews = {yawView(1), yawView(2), yawView(3)};
    open();
    // Moving the first row up or the last row down changes nothing; the list does not wrap round.
    pressRow(0, QStringLiteral("Move Up"));
    EXPECT_DOUBLE_EQ(window.capturedViews[0].yaw, 1.0);
    pressRow(2, QStringLiteral("Move Down"));
    EXPECT_DOUBLE_EQ(window.capturedViews[2].yaw, 3.0);
    // This gives the order 2, 1, 3, and the selection follows the moved view, so a second press
    // would act on the same one.
    pressRow(0, QStringLiteral("Move Down"));
    EXPECT_DOUBLE_EQ(window.capturedViews[1].yaw, 1.0);
    EXPECT_EQ(window.capturedViewsTable->currentRow(), 1);
    // The last row goes, leaving 2, 1; the selection drops from the missing row 2 to the new last
    // row.
    pressRow(2, QStringLiteral("Remove"));
    ASSERT_EQ(window.capturedViews.size(), 2u);
    EXPECT_EQ(window.capturedViewsTable->currentRow(), 1);
    // Capture appends the view's camera and selects it.
    window.cloudView->setCameraState(yawView(77), false);
    button(window.flightDialog, QStringLiteral("Capture Current View"))->click();
    ASSERT_EQ(window.capturedViews.size(), 3u);
    EXPECT_NEAR(window.capturedViews.back().yaw, 77.0, 1e-4);
    EXPECT_EQ(window.capturedViewsTable->currentRow(), 2);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Flight viewpoint 3 captured"));
    button(window.flightDialog, QStringLiteral("Clear All"))->click();
    EXPECT_TRUE(window.capturedViews.empty());
    EXPECT_EQ(window.capturedViewsTable->rowCount(), 0);
}

TEST_F(FlightDialog, KeyframePreviewEndsOnTheLastView)
{
    window.capturedViews = {yawView(0), yawView(90)};
    QDialog& dialog = open();
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightDuration"))->setValue(1.0);
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPreview"))->click();
    ASSERT_TRUE(window.flightTimer);
    EXPECT_EQ(window.flightTimer->interval(), 33);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Previewing 2 captured flight viewpoints"));
    // Edits during the preview do not reach it.
    window.capturedViews.push_back(yawView(180));
    ASSERT_TRUE(test::processEventsUntil([&] { return !window.flightTimer->isActive(); }, 20000));
    // The second view's yaw; 180 here would mean that the view added during the preview had joined
    // the flight.
    EXPECT_NEAR(window.cloudView->cameraState().yaw, 90.0, 1e-4);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Flight preview complete"));
}

TEST_F(FlightDialog, PathPreviewFliesThePathAndReleasesTheDisplay)
{
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(400, 0)}, QString());
    QDialog& dialog = open();
    auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("FlightTabs"));
    EXPECT_EQ(tabs->currentIndex(), 1); // a path exists: its tab comes first
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathSpeed"))->setValue(300.0);
    // The hold of an earlier corridor read ends with the preview.
    window.streamedView.flightDisplayHold = true;
    // Started before the click so that it spans the whole preview: 400 / 300 = 1.33 s, and the
    // lower bound of 1300 ms catches a flight that runs too fast.
    QElapsedTimer clock;
    clock.start();
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPreview"))->click();
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Previewing the flight path (400 m)"));
    ASSERT_TRUE(window.flightTimer);
    EXPECT_TRUE(window.mapCanvas->flightCameraMarkerVisible || window.flightTimer->isActive());
    ASSERT_TRUE(test::processEventsUntil([&] { return !window.flightTimer->isActive(); }, 30000));
    EXPECT_GE(clock.elapsed(), 1300); // 400 m at 300 m/s
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Flight preview complete"));
    // The hold may be released after the timer has stopped, so it gets a wait of its own.
    ASSERT_TRUE(test::processEventsUntil([&] { return !window.streamedView.flightDisplayHold; }, 5000));
    EXPECT_FALSE(window.mapCanvas->flightCameraMarkerVisible);
    EXPECT_FALSE(window.flightProfileWidget->cursorVisible);
    EXPECT_NEAR(window.flightProfileWidget->cursorDistance, 400.0, 1e-9);
}

TEST_F(FlightDialog, PreviewsAndExportsWithoutAFlightOnlyExplain)
{
    QDialog& dialog = open();
    test::ModalAnswerer answer;
    // Three answers are queued ahead, one for each preview or export click below; a message box
    // blocks its click until it is answered.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPreview"))->click();
    dialog.findChild<QPushButton*>(QStringLiteral("FlightExport"))->click();
    dialog.findChild<QTabWidget*>(QStringLiteral("FlightTabs"))->setCurrentIndex(1);
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPreview"))->click();
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Capture at least two view locations before previewing the flight."));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Capture at least two view locations before exporting the video."));
    EXPECT_EQ(answer.seen()[2].text, QStringLiteral("Draw a flight path on the 2D map or use a line layer first."));
    EXPECT_EQ(answer.seen()[2].title, QStringLiteral("Flight Through"));
    EXPECT_FALSE(window.flightTimer);
}

TEST_F(FlightDialog, ClosingDuringAPreviewStopsItAndClearsTheMap)
{
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(400, 0)}, QString());
    QDialog& dialog = open();
    dialog.findChild<QCheckBox*>(QStringLiteral("FlightLoop"))->setChecked(true);
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPathDraw"))->click();
    // Drawing mode goes on and the callback for the finished path is set; closing the dialog has
    // to take the callback away again, as the map outlives it.
    EXPECT_TRUE(window.mapCanvas->flightPathDrawing);
    ASSERT_TRUE(window.mapCanvas->onFlightPathDrawn);
    window.mapCanvas->setFlightPathDrawing(false);
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPreview"))->click();
    ASSERT_TRUE(window.flightTimer && window.flightTimer->isActive());
    // A guarded pointer turns null if closing deletes the timer, so the check below accepts a
    // deleted timer as well as a stopped one.
    QPointer<QTimer> timer = window.flightTimer;
    dialog.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window.flightDialog);
    EXPECT_TRUE(!timer || !timer->isActive());
    // Only the path shown on the map is cleared; the window keeps its waypoints, and reopening
    // puts them back on the map.
    EXPECT_TRUE(window.mapCanvas->flightPath.empty());
    EXPECT_FALSE(window.mapCanvas->onFlightPathDrawn);
    EXPECT_FALSE(window.cloudView->camera.flyCamera);
    // The path itself stays for the next opening.
    EXPECT_EQ(window.flightPath.waypoints.size(), 2u);
    open();
    EXPECT_EQ(window.mapCanvas->flightPath.size(), 2u);
}

TEST_F(FlightDialog, PathTabEditsTheWindowsFlightSettings)
{
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(50, 0), QPointF(100, 0)}, QString());
    QDialog& dialog = open();
    auto* height = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathHeight"));
    // The default changes alone; the three waypoints keep their 30 m until the apply button writes
    // 55 to all of them.
    height->setValue(55.0);
    EXPECT_DOUBLE_EQ(window.flightPath.settings.defaultHeight, 55.0);
    EXPECT_EQ(window.flightPath.heights, (std::vector<double>{30.0, 30.0, 30.0})); // existing heights stay
    dialog.findChild<QPushButton*>(QStringLiteral("FlightPathApplyHeight"))->click();
    EXPECT_EQ(window.flightPath.heights, (std::vector<double>{55.0, 55.0, 55.0}));
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathSpeed"))->setValue(20.0);
    // 100 m at 20 m/s is 5 s.
    EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("FlightPathInfo"))
                    ->text()
                    .startsWith(QStringLiteral("Path: 100 m, 3 points - 0 min 05 s at 20.0 m/s.")));
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathLookAhead"))->setValue(90.0);
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathTilt"))->setValue(30.0);
    EXPECT_DOUBLE_EQ(window.flightPath.settings.lookAhead, 90.0);
    EXPECT_DOUBLE_EQ(window.flightPath.settings.lookDown, 30.0);

    // Along-path moves are measured on the path as it was when the drag began.
    FlightProfileWidget* profile = window.flightProfileWidget;
    ASSERT_TRUE(profile);
    // Starting from 50, the second waypoint goes out to 80 and back to 30; it lands at exactly 30
    // whatever the step in between.
    profile->waypointMoving(1, 80.0);
    profile->waypointMoving(1, 30.0);
    EXPECT_EQ(window.flightPath.waypoints[1], QPointF(30, 0));
    profile->waypointMoving(0, 30.0); // the first waypoint never moves
    EXPECT_EQ(window.flightPath.waypoints[0], QPointF(0, 0));
    // Past the end the distance is cut to the path's length of 100, which puts the waypoint on top
    // of the last one.
    profile->waypointMoving(1, 500.0);
    EXPECT_EQ(window.flightPath.waypoints[1], QPointF(100, 0));
    // `waypointMoved` ends the drag, where `waypointMoving` reports a step of it; the snapshot of
    // the path is dropped at that point.
    profile->waypointMoved(1, 500.0);
    EXPECT_TRUE(window.flightPath.dragSnapshot.empty());

    dialog.findChild<QPushButton*>(QStringLiteral("FlightPathClear"))->click();
    EXPECT_TRUE(window.flightPath.waypoints.empty());
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("FlightPathInfo"))->text(),
              QStringLiteral("No flight path yet: draw one on the 2D map, or use a line layer or shapefile."));
}

TEST_F(FlightDialog, CorridorNeedsAStreamedCollection)
{
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(400, 0)}, QString());
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    // This window has no streamed collection, so the call refuses quietly, without a log line.
    EXPECT_FALSE(tarvikLoadFlightCorridor(window));
    EXPECT_TRUE(log.isEmpty());
    // With the hold set by hand the call succeeds although there is still no collection: a held
    // display counts as a corridor already read.
    window.streamedView.flightDisplayHold = true;
    EXPECT_TRUE(tarvikLoadFlightCorridor(window)); // already held: nothing read
    EXPECT_TRUE(log.isEmpty());
}

} // namespace
} // namespace tarvik
