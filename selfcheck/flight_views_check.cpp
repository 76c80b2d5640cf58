#include "selfcheck/flight_views_check.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "animation/flight_dialog.h"
#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

void FlightFrameCounter::tick(const CameraView& now, double clockMs)
{
    // `!=` is true for NaN, so a NaN always counts as a change.
    const bool same = now.yaw == last.yaw && now.pitch == last.pitch && now.zoom == last.zoom &&
                      now.panX == last.panX && now.panY == last.panY && now.pivotX == last.pivotX &&
                      now.pivotY == last.pivotY && now.pivotZ == last.pivotZ;
    if (same)
        return;
    last = now;
    ++frames;
    slowestMs = std::max(slowestMs, clockMs - lastChangeMs);
    lastChangeMs = clockMs;
}

CameraView tarvikFlightCheckView(const CameraView& c0, int i)
{
    CameraView view = c0;
    view.yaw = std::remainder(c0.yaw + 45.0 * i, 360.0);
    view.pitch = -(35.0 + 5.0 * (i % 4));
    view.zoom = c0.zoom * (i % 2 == 0 ? 0.85 : 0.55);
    return view;
}

namespace {

template <typename T>
T* lastChild(QWidget* parent, const std::function<bool(T*)>& matches)
{
    T* found = nullptr;
    for (T* child : parent->findChildren<T*>())
        if (matches(child))
            found = child;
    return found;
}

} // namespace

bool tarvikRunFlightViewsCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("flight_views_check.txt"));
    // A message box (a file that does not open) would hold the unattended
    // run; each one is answered and goes to the log, not to the result lines.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "Flight views check answered: " + box.text().toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    // The verdict as written: a result file that cannot be written fails it.
    const auto finish = [&log] { return log.write() && log.passed(); };
    window.projectFolderPath = outputFolder;
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(200);
    const auto windowShot = [&](const QString& name) {
        QImage image = window.grab().toImage();
        if (TarvikPointCloudView* view = window.cloudView; view && view->isVisible()) {
            QPainter painter(&image);
            painter.drawImage(view->mapTo(&window, QPoint(0, 0)), view->grabFramebuffer());
        }
        image.save(QDir(outputFolder).filePath(name));
    };

    if (!tarvikOpenPointCloudPaths(window, {cloudPath}, QFileInfo(cloudPath).fileName(), true)) {
        log.record(false, QStringLiteral("the point cloud opens"));
        return finish();
    }
    tarvikCheckPumpEvents(1500);
    window.show3DView(false);
    tarvikCheckPumpEvents(800);
    tarvikOpenFlightThroughDialog(window);
    tarvikCheckPumpEvents(500);
    QDialog* dialog = window.flightDialog;
    TarvikPointCloudView* view = window.cloudView;
    if (!dialog || !view) {
        log.record(false, QStringLiteral("the Flight Through window opens"));
        return finish();
    }
    if (auto* tabs = dialog->findChild<QTabWidget*>())
        tabs->setCurrentIndex(0);
    const auto byText = [](const QString& text) {
        return std::function<bool(QPushButton*)>([text](QPushButton* b) { return b->text() == text; });
    };
    QPushButton* capture = lastChild<QPushButton>(dialog, byText(QStringLiteral("Capture Current View")));
    QPushButton* clearAll = lastChild<QPushButton>(dialog, byText(QStringLiteral("Clear All")));
    QPushButton* preview = lastChild<QPushButton>(
        dialog, [](QPushButton* b) { return b->objectName() == QLatin1String("FlightPreview"); });
    QDoubleSpinBox* duration =
        lastChild<QDoubleSpinBox>(dialog, [](QDoubleSpinBox* b) { return b->suffix() == QLatin1String(" s"); });
    if (!capture || !preview || !duration) {
        log.record(false, QStringLiteral("the captured-view controls are there"));
        return finish();
    }
    if (clearAll)
        clearAll->click();

    view->resetCamera();
    tarvikCheckPumpEvents(600);
    const CameraView c0 = view->cameraState();
    for (int i = 0; i < 8; ++i) {
        view->setCameraState(tarvikFlightCheckView(c0, i), false);
        tarvikCheckPumpEvents(500);
        capture->click();
        tarvikCheckPumpEvents(100);
        if (i == 0 || i == 4)
            windowShot(QStringLiteral("flight_view_%1.png").arg(i + 1));
    }
    const std::vector<CameraView> views = window.capturedViews;
    log.record(views.size() == 8, QStringLiteral("8 views captured (%1 in the list)").arg(views.size()));

    QStringList steps;
    for (std::size_t k = 0; k < 6 && k < views.size(); ++k) {
        QElapsedTimer watch;
        watch.start();
        view->setCameraState(views[k], true);
        const qint64 t1 = watch.elapsed();
        view->repaint();
        const qint64 t2 = watch.elapsed();
        QCoreApplication::processEvents();
        const qint64 t3 = watch.elapsed();
        steps << QStringLiteral("%1/%2/%3 ms").arg(t1).arg(t2 - t1).arg(t3 - t2);
    }
    log.info(QStringLiteral("one preview step (camera / drawing / events): ") + steps.join(QStringLiteral(", ")));
    QStringList still;
    for (std::size_t k = 0; k < 4 && k < views.size(); ++k) {
        view->setCameraState(views[k], false);
        QElapsedTimer watch;
        watch.start();
        view->repaint();
        still << QStringLiteral("%1 ms").arg(watch.elapsed());
    }
    log.info(QStringLiteral("the same views drawn still (not moving): ") + still.join(QStringLiteral(", ")) +
             QStringLiteral(" | EDL %1, %2 points")
                 .arg(window.sceneModel->edlEnabled ? QStringLiteral("on") : QStringLiteral("off"))
                 .arg(static_cast<qulonglong>(window.sceneModel->points.size())));

    duration->setValue(8);
    tarvikCheckPumpEvents(100);
    FlightFrameCounter counter;
    counter.last = view->cameraState();
    QElapsedTimer clock;
    clock.start();
    QTimer meter;
    meter.setInterval(5);
    QObject::connect(&meter, &QTimer::timeout, [&] {
        counter.tick(view->cameraState(), static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });
    meter.start();
    preview->click();
    bool shot[4] = {false, false, false, false};
    while (clock.elapsed() < 30000 && window.flightTimer && window.flightTimer->isActive()) {
        tarvikCheckPumpEvents(50);
        const qint64 k = clock.elapsed() / 2000;
        if (k <= 3 && !shot[k]) {
            shot[k] = true;
            windowShot(QStringLiteral("flight_preview_%1s.png").arg(2 * k));
        }
    }
    const double total = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    meter.stop();
    const double seconds = total / 1000.0;
    log.info(QStringLiteral("the preview drew %1 frames in %2 s (%3 per second; the slowest step %4 ms; the 3D view "
                            "reports %5 ms a frame)")
                 .arg(counter.frames)
                 .arg(QString::number(seconds, 'f', 1),
                      QString::number(counter.frames / std::max(seconds, 0.1), 'f', 1),
                      QString::number(counter.slowestMs, 'f', 0), QString::number(view->lastFrameMs, 'f', 1)));
    log.record(seconds >= 7.5 && seconds <= 9.5,
               QStringLiteral("the preview of 8 captured views takes the 8 s set (%1 s), even when a frame takes "
                              "longer to draw than the frame rate allows")
                   .arg(QString::number(seconds, 'f', 1)));
    FrameRateSteps frameSteps(log, tarvikCheckRendererName(window.cloudView));
    frameSteps.record(counter.frames >= 40, QStringLiteral("the preview moves smoothly enough: %1 frames in %2 s")
                                                .arg(counter.frames)
                                                .arg(QString::number(seconds, 'f', 1)));
    windowShot(QStringLiteral("flight_preview_end.png"));
    if (window.flightDialog)
        window.flightDialog->close();
    tarvikCheckPumpEvents(200);
    return finish();
}

} // namespace tarvik
