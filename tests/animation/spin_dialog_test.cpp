// The Spin Animation window: its controls, Start and Stop, closing, and the
// camera given back after an export.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "animation/animation_install.h"
#include "animation/spin_dialog.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Works the spin window through its named controls and real clicks, with a main window and its 3D
// view behind it. SetUp installs the commands, which open() relies on when it calls openSpinDialog
// and then dereferences the window's dialog pointer. The dialog takes its first angle from the
// view's camera, a timer turns that camera while the spin runs, and the export uses the same
// camera and gives it back. Closing the dialog destroys it, so a reference from open() is valid
// only until then.
class SpinDialog : public ::testing::Test {
protected:
    test::ScopedHome home;
    TarvikMainWindow window;
    void SetUp() override { tarvikInstallAnimationCommands(window); }
    QDialog& open()
    {
        window.windowCommands.value(QStringLiteral("openSpinDialog"))();
        return *window.spinDialog;
    }
};

TEST_F(SpinDialog, OpensWithItsDefaultsAndTheViewsAngle)
{
    CameraView camera = window.cloudView->cameraState();
    // Set before the dialog opens, since that is when the angle is read. The sign is turned on the
    // way: a pitch of -52 appears as an angle of 52.
    camera.pitch = -52.0;
    window.cloudView->setCameraState(camera, false);
    QDialog& dialog = open();
    EXPECT_EQ(dialog.objectName(), QStringLiteral("SpinAnimationDialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Spin Animation"));
    EXPECT_EQ(window.viewMode, 1);
    EXPECT_EQ(dialog.findChild<QComboBox*>(QStringLiteral("SpinCentre"))->currentText(),
              QStringLiteral("Current view centre"));
    EXPECT_DOUBLE_EQ(dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinSecondsPerTurn"))->value(), 24.0);
    EXPECT_EQ(dialog.findChild<QSpinBox*>(QStringLiteral("SpinTurns"))->value(), 1);
    EXPECT_EQ(dialog.findChild<QComboBox*>(QStringLiteral("SpinDirection"))->currentText(), QStringLiteral("Clockwise"));
    auto* angle = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinAngle"));
    EXPECT_DOUBLE_EQ(angle->value(), 52.0);
    // The field shows the view's angle from the start but cannot be edited until the box is
    // ticked.
    EXPECT_FALSE(angle->isEnabled());
    dialog.findChild<QCheckBox*>(QStringLiteral("SpinSetAngle"))->setChecked(true);
    EXPECT_TRUE(angle->isEnabled());
    EXPECT_EQ(dialog.findChild<QSpinBox*>(QStringLiteral("SpinFps"))->value(), 30);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Spin: set up the 3D view, then Start or Export MP4"));
}

TEST_F(SpinDialog, StartTurnsTheCameraAndAStartAgainReplacesTheTimer)
{
    QDialog& dialog = open();
    // One turn in 3 s is 120 degrees a second, so the 5 degrees awaited below pass quickly; the
    // default of 24 s would give 15 a second.
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinSecondsPerTurn"))->setValue(3.0);
    const double startYaw = window.cloudView->cameraState().yaw;
    dialog.findChild<QPushButton*>(QStringLiteral("SpinStart"))->click();
    ASSERT_TRUE(window.spinTimer && window.spinTimer->isActive());
    EXPECT_EQ(window.spinTimer->interval(), 33);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Spinning the 3D view - Stop ends it"));
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return std::abs(window.cloudView->cameraState().yaw - startYaw) > 5.0; }, 10000));
    // A QPointer turns null when its object is destroyed, so it can show that the second Start
    // deletes the old timer instead of merely stopping it.
    QPointer<QTimer> first = window.spinTimer;
    dialog.findChild<QPushButton*>(QStringLiteral("SpinStart"))->click();
    // deleteLater only posts an event. Delivering it here makes the deletion happen before the
    // check, without running the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    ASSERT_TRUE(window.spinTimer);
    dialog.findChild<QPushButton*>(QStringLiteral("SpinStop"))->click();
    // Stop leaves the timer object in place and only makes it inactive, so the pointer can still
    // be followed.
    EXPECT_FALSE(window.spinTimer->isActive());
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Spin stopped"));
    const double stoppedYaw = window.cloudView->cameraState().yaw;
    // 100 ms covers about three ticks of 33 ms, enough for a timer still running to move the yaw.
    QTest::qWait(100);
    EXPECT_DOUBLE_EQ(window.cloudView->cameraState().yaw, stoppedYaw);

    dialog.findChild<QPushButton*>(QStringLiteral("SpinStart"))->click();
    QPointer<QTimer> running = window.spinTimer;
    dialog.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window.spinDialog);
    // Either outcome is accepted after closing: the timer is gone, or it exists but no longer
    // ticks.
    EXPECT_TRUE(!running || !running->isActive());
}

TEST_F(SpinDialog, AnExportGivesTheCameraBackPivotIncluded)
{
    QDialog& dialog = open();
    dialog.findChild<QComboBox*>(QStringLiteral("SpinCentre"))->setCurrentIndex(1);
    dialog.findChild<QCheckBox*>(QStringLiteral("SpinSetAngle"))->setChecked(true);
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinAngle"))->setValue(10.0);
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinSecondsPerTurn"))->setValue(3.0);
    // At 3 s a turn and 10 frames a second, one turn needs about 30 frames, which keeps the export
    // short.
    dialog.findChild<QSpinBox*>(QStringLiteral("SpinFps"))->setValue(10);
    CameraView before = window.cloudView->cameraState();
    before.pivotX = 123.0;
    before.pivotY = -45.0;
    before.pivotZ = 6.5;
    before.yaw = 17.0;
    window.cloudView->setCameraState(before, false);
    // Read back so that the comparison uses the state the view really holds, including any
    // adjustment it made to the values set.
    before = window.cloudView->cameraState();
    test::TempDir dir;
    const QString path = QString::fromStdString((dir.path() / "Tarvik_spin.mp4").string());
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    tarvikExportSpinVideoTo(window, path, false); // the video needs a display; the camera does not
    const CameraView after = window.cloudView->cameraState();
    // The values have to match exactly, so turning the camera back by the opposite angle, with its
    // rounding, would not be enough.
    EXPECT_EQ(after.yaw, before.yaw);
    EXPECT_EQ(after.pitch, before.pitch);
    EXPECT_EQ(after.zoom, before.zoom);
    EXPECT_EQ(after.pivotX, before.pivotX);
    EXPECT_EQ(after.pivotY, before.pivotY);
    EXPECT_EQ(after.pivotZ, before.pivotZ);
    ASSERT_FALSE(log.isEmpty());
    // Only the prefix is checked, because the outcome of the video itself depends on the machine.
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Spin Animation: "))) << log.last().toStdString();
    QPushButton* openFolder = nullptr;
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Open Output Folder"))
            openFolder = b;
    ASSERT_TRUE(openFolder);
    EXPECT_TRUE(openFolder->isEnabled());
}

} // namespace
} // namespace tarvik
