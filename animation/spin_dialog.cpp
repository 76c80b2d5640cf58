/*
 * Provides the window that spins the 3D view, either live or as an exported video. Settings live
 * only in the dialog's widgets and are read by object name each time a spin or export starts, so
 * changes made during a spin take effect at the next Start. Both ways begin from the same start
 * camera and change only its yaw: the live spin follows a clock, the export follows the frame
 * number. The main window holds the timer and the dialog pointer, and closing the dialog stops the
 * timer and clears the pointer.
 */
#include "animation/spin_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "animation/animation_install.h"
#include "animation/animation_math.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// About 30 updates a second. The speed of the spin does not depend on it, since the yaw comes from
// elapsed time.
constexpr int kSpinTickMs = 33;
// Delay before the single repaint that follows a stop.
constexpr int kSettleRepaintMs = 320;

// The defaults apply when no dialog is open. They match the values a new dialog shows, except that
// the dialog takes its angle from the current view.
struct SpinSettings {
    bool centreOnData = false;
    double secondsPerTurn = 24.0;
    int turns = 1;
    // Multiplies the direction of turn: -1 for the first entry of the direction list, 1 for the
    // second.
    int sign = -1; // clockwise
    bool setAngle = false;
    // Degrees away from looking straight down; used only when setAngle is true.
    double angle = 35.0;
    int fps = 30;
};

// Looks each widget up by type and object name. The names must match those given in
// tarvikOpenSpinDialog, because a widget that is not found silently leaves the default in place.
SpinSettings readSettings(const QDialog* dialog)
{
    SpinSettings s;
    if (!dialog)
        return s;
    if (auto* c = dialog->findChild<QComboBox*>(QStringLiteral("SpinCentre")))
        s.centreOnData = c->currentIndex() == 1;
    if (auto* c = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("SpinSecondsPerTurn")))
        s.secondsPerTurn = c->value();
    if (auto* c = dialog->findChild<QSpinBox*>(QStringLiteral("SpinTurns")))
        s.turns = c->value();
    if (auto* c = dialog->findChild<QComboBox*>(QStringLiteral("SpinDirection")))
        s.sign = c->currentIndex() == 1 ? 1 : -1;
    if (auto* c = dialog->findChild<QCheckBox*>(QStringLiteral("SpinSetAngle")))
        s.setAngle = c->isChecked();
    if (auto* c = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("SpinAngle")))
        s.angle = c->value();
    if (auto* c = dialog->findChild<QSpinBox*>(QStringLiteral("SpinFps")))
        s.fps = c->value();
    return s;
}

// The camera the spin starts from: after the optional centring, with the
// fixed view angle when one is set.
CameraView startCamera(TarvikPointCloudView& view, const SpinSettings& s)
{
    // Centring changes the view itself, so it has to come before the camera is read. A caller that
    // wants the earlier camera must save it before calling this.
    if (s.centreOnData)
        view.centrePivotOnData();
    CameraView start = view.cameraState();
    // The view's pitch is negative when tilted away from the top, so an angle of 35 becomes a
    // pitch of -35 and 0 looks straight down.
    if (s.setAngle)
        start.pitch = -s.angle;
    return start;
}

void stopFlightTimer(TarvikMainWindow& window)
{
    if (window.flightTimer)
        window.flightTimer->stop();
}

} // namespace

// Stops the timer but keeps the object; the next tarvikToggleSpin deletes it. It can be called
// when nothing is spinning.
void tarvikStopSpin(TarvikMainWindow& window)
{
    if (window.spinTimer)
        window.spinTimer->stop();
    if (window.cloudView) {
        QPointer<TarvikPointCloudView> view = window.cloudView;
        // The view is the timer's context, so the repaint is dropped if the view is destroyed
        // during the delay.
        QTimer::singleShot(kSettleRepaintMs, view, [view] {
            if (view)
                view->update();
        });
    }
    window.setStatus(QStringLiteral("Spin stopped"), -1);
}

// Each call starts a spin afresh from the present camera and settings. One already running is
// replaced, not ended; ending it is the job of tarvikStopSpin.
void tarvikToggleSpin(TarvikMainWindow& window)
{
    // The flight timer is stopped first so that it does not go on running beside the spin's.
    stopFlightTimer(window);
    if (window.spinTimer) {
        window.spinTimer->stop();
        // Deleted through the event loop, which is safe for a timer whose own signal might still
        // be in progress.
        window.spinTimer->deleteLater();
        window.spinTimer = nullptr;
    }
    TarvikPointCloudView* view = window.cloudView;
    if (!view)
        return;
    const SpinSettings s = readSettings(window.spinDialog);
    const CameraView start = startCamera(*view, s);
    // Shared with the timeout handler, which keeps the clock alive after this function returns.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto* timer = new QTimer(&window);
    timer->setInterval(kSpinTickMs);
    QPointer<TarvikPointCloudView> guarded = view;
    QObject::connect(timer, &QTimer::timeout, &window, [guarded, start, s, clock] {
        if (!guarded)
            return;
        // Every tick starts from the same saved camera and the total time, so errors do not add
        // up. A tick that comes at 100 ms instead of 66 gets the yaw for 100 ms, and a slow view
        // skips ahead instead of turning more slowly.
        CameraView frame = start;
        frame.yaw = tarvikSpinYawAt(start.yaw, s.sign, s.secondsPerTurn, static_cast<double>(clock->elapsed()));
        guarded->setCameraState(frame, true);
        guarded->update();
    });
    window.spinTimer = timer;
    timer->start();
    window.setStatus(QStringLiteral("Spinning the 3D view - Stop ends it"), -1);
}

bool tarvikExportSpinVideoTo(TarvikMainWindow& window, const QString& path, bool interactive)
{
    TarvikPointCloudView* view = window.cloudView;
    if (!view || path.isEmpty())
        return false;
    // Rendering processes events between frames, so a running spin timer would move the camera
    // away from the position set for the frame.
    if (window.spinTimer)
        window.spinTimer->stop();
    // Taken before startCamera, which may centre the view on the data.
    const CameraView before = view->cameraState();
    const SpinSettings s = readSettings(window.spinDialog);
    const CameraView start = startCamera(*view, s);
    const int frames = tarvikSpinFrames(s.secondsPerTurn, s.turns, s.fps);
    // The yaw depends only on the frame's number and the total, so the time a frame takes to
    // render does not show in the video.
    const auto place = [view, start, s](int i, int n) {
        CameraView frame = start;
        frame.yaw = tarvikSpinFrameYaw(start.yaw, s.sign, s.turns, i, n);
        view->setCameraState(frame, false);
    };
    return tarvikExportFromAnimationWindow(window, window.spinDialog, QStringLiteral("Spin Animation"), path, frames,
                                           s.fps, place, before, interactive);
}

void tarvikOpenSpinDialog(TarvikMainWindow& window)
{
    window.show3DView(false);
    // Only one spin dialog exists at a time; an open one is brought forward with its settings as
    // they are.
    if (tarvikRaiseAnimationWindow(window.spinDialog))
        return;
    QObject* context = tarvikAnimationContext(window); // made before the dialog, so it goes first
    auto* dialog = new QDialog(&window, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                            Qt::WindowCloseButtonHint);
    // Closing deletes the dialog and with it the settings; the next one opens with its starting
    // values again.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("SpinAnimationDialog"));
    dialog->setWindowTitle(QStringLiteral("Spin Animation"));
    auto* layout = new QVBoxLayout(dialog);
    auto* intro = new QLabel(QStringLiteral("Turns the 3D view around a centre point. Set up the view first (zoom and "
                                            "angle), then Start. Export MP4 writes the turns as a video."),
                             dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    auto* centre = new QComboBox(dialog);
    centre->setObjectName(QStringLiteral("SpinCentre"));
    // readSettings tests for index 1, so the data centre must stay the second entry.
    centre->addItems({QStringLiteral("Current view centre"), QStringLiteral("Centre of the data")});
    form->addRow(QStringLiteral("Turn around"), centre);
    auto* seconds = new QDoubleSpinBox(dialog);
    seconds->setObjectName(QStringLiteral("SpinSecondsPerTurn"));
    // The lower limit also keeps the time per turn from reaching zero.
    seconds->setRange(3, 600);
    seconds->setDecimals(0);
    seconds->setSuffix(QStringLiteral(" s"));
    seconds->setValue(24);
    form->addRow(QStringLiteral("One turn takes"), seconds);
    auto* turns = new QSpinBox(dialog);
    turns->setObjectName(QStringLiteral("SpinTurns"));
    turns->setRange(1, 20);
    turns->setValue(1);
    form->addRow(QStringLiteral("Turns in the video"), turns);
    auto* direction = new QComboBox(dialog);
    direction->setObjectName(QStringLiteral("SpinDirection"));
    // The order is fixed by readSettings, which takes index 1 as counter-clockwise.
    direction->addItems({QStringLiteral("Clockwise"), QStringLiteral("Counter-clockwise")});
    form->addRow(QStringLiteral("Direction"), direction);
    auto* angleRow = new QHBoxLayout;
    auto* setAngle = new QCheckBox(QStringLiteral("Set"), dialog);
    setAngle->setObjectName(QStringLiteral("SpinSetAngle"));
    auto* angle = new QDoubleSpinBox(dialog);
    angle->setObjectName(QStringLiteral("SpinAngle"));
    angle->setRange(0, 85);
    angle->setDecimals(0);
    angle->setSuffix(QStringLiteral(" deg from the top view"));
    // Starts at the view's present tilt without its sign, since startCamera puts the minus back: a
    // pitch of -50 shows as 50 and -90 is limited to 85. Without a view it is 35.
    angle->setValue(window.cloudView ? std::clamp(std::abs(window.cloudView->cameraState().pitch), 0.0, 85.0) : 35.0);
    // Off until "Set" is ticked; while it is not, the spin keeps the pitch the view already has.
    angle->setEnabled(false);
    QObject::connect(setAngle, &QCheckBox::toggled, angle, &QWidget::setEnabled);
    angleRow->addWidget(setAngle);
    angleRow->addWidget(angle, 1);
    form->addRow(QStringLiteral("View angle"), angleRow);
    auto* fps = new QSpinBox(dialog);
    fps->setObjectName(QStringLiteral("SpinFps"));
    fps->setRange(10, 120);
    fps->setValue(30);
    form->addRow(QStringLiteral("Frames per second"), fps);
    layout->addLayout(form);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    auto* start = new QPushButton(QStringLiteral("Start"), dialog);
    start->setObjectName(QStringLiteral("SpinStart"));
    auto* stop = new QPushButton(QStringLiteral("Stop"), dialog);
    stop->setObjectName(QStringLiteral("SpinStop"));
    auto* exportButton = new QPushButton(QStringLiteral("Export MP4"), dialog);
    exportButton->setObjectName(QStringLiteral("SpinExport"));
    auto* openFolder = new QPushButton(QStringLiteral("Open Output Folder"), dialog);
    openFolder->setEnabled(false);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    buttons->addWidget(start);
    buttons->addWidget(stop);
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(openFolder);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    TarvikMainWindow* w = &window;
    QObject::connect(start, &QPushButton::clicked, dialog, [w] { tarvikToggleSpin(*w); });
    QObject::connect(stop, &QPushButton::clicked, dialog, [w] { tarvikStopSpin(*w); });
    QObject::connect(exportButton, &QPushButton::clicked, dialog, [w, dialog] {
        const QString folder = w->projectFolderPath.isEmpty() ? QDir::homePath() : w->projectFolderPath;
        const QString path = QFileDialog::getSaveFileName(dialog, QStringLiteral("Export Spin Video"),
                                                          QDir(folder).filePath(QStringLiteral("Tarvik_spin.mp4")),
                                                          QStringLiteral("MP4 video (*.mp4)"));
        // The name is empty when the file dialog was cancelled.
        if (!path.isEmpty())
            tarvikExportSpinVideoTo(*w, path, true);
    });
    QObject::connect(openFolder, &QPushButton::clicked, dialog, [dialog] { tarvikOpenAnimationOutputFolder(dialog); });
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::close);
    // Tied to the context and not to the dialog being destroyed. When the main window goes down
    // the context goes first and takes this connection with it, so the handler does not reach into
    // a window that is partly gone.
    QObject::connect(dialog, &QObject::destroyed, context, [w] {
        if (w->spinTimer)
            w->spinTimer->stop();
        w->spinDialog = nullptr;
    });
    // From here on readSettings finds the widgets; until it is set, Start and the export would use
    // the defaults.
    window.spinDialog = dialog;
    dialog->resize(600, dialog->sizeHint().height());
    tarvikRaiseAnimationWindow(dialog);
    window.setStatus(QStringLiteral("Spin: set up the 3D view, then Start or Export MP4"), -1);
}

} // namespace tarvik
