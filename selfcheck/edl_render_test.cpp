/*
 * Draws a streamed project twice in the 3D view, once with EDL off and once with it on, and
 * decides from the difference between the two grabbed pictures. On the way there it moves the
 * camera between two streamed refreshes and reports whether the elevation colour range stayed the
 * same. The refreshes, the repaints and the answering of message boxes depend on the event loop,
 * so the steps are separated by helpers that keep it turning. The order matters: points must be
 * resident and the camera at rest before the first picture, or the comparison would measure more
 * than EDL.
 */
#include "selfcheck/edl_render_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdlib>

#include "catalog/streaming_project_catalog.h"
#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The lines go to the application log and, so that a run without a project
// log still leaves them, to the diagnostics log.
void report(TarvikMainWindow& window, const QString& line)
{
    window.appendLog(line);
    write_log_line("INFO", line.toStdString());
}

// Turns the event loop for at least the given time instead of blocking, so that timers, repaints
// and queued results still get through. The short sleep between rounds keeps the loop from using a
// whole processor core.
void wait(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        QThread::msleep(15);
    }
}

// The first pause gives a requested refresh time to raise its running flag; without it the loop
// could find the flag still down and end at once. The loop then allows about 40 seconds (400
// rounds of 100 ms) and gives up silently, and the last pause lets the result reach the view.
void waitForStreamedRefresh(TarvikMainWindow& window)
{
    wait(600);
    for (int i = 0; i < 400 && window.streamingRefreshRunning; ++i)
        wait(100);
    wait(600);
}

// Returns a null image when there is no 3D view, and then writes no file; the caller has to test
// for that. A failed save does not affect the returned image.
QImage capture(TarvikMainWindow& window, const QString& path)
{
    wait(700);
    QImage image;
    if (window.cloudView) {
        window.cloudView->repaint();
        QCoreApplication::processEvents();
        image = window.cloudView->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    }
    if (!image.isNull())
        image.save(path);
    wait(400);
    return image;
}

} // namespace

// Both images are brought to one pixel format and compared pixel by pixel. A null image or a size
// mismatch returns the default result, whose "changes" is false, so a caller that must tell a
// failed capture from an unchanged picture has to check beforehand.
EdlImageDifference tarvikEdlImageDifference(const QImage& offImage, const QImage& onImage)
{
    EdlImageDifference result;
    if (offImage.isNull() || onImage.size() != offImage.size())
        return result;
    const QImage off = offImage.convertToFormat(QImage::Format_RGB32);
    const QImage on = onImage.convertToFormat(QImage::Format_RGB32);
    const long long pixels = static_cast<long long>(off.width()) * off.height();
    double sum = 0.0;
    long long changed = 0;
    for (int y = 0; y < off.height(); ++y)
        for (int x = 0; x < off.width(); ++x) {
            const QRgb a = off.pixel(x, y), b = on.pixel(x, y);
            const double d = (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b))) / 3.0;
            sum += d;
            // Strictly above 4: channel differences of 6, 0 and 6 average exactly 4.0 and do not
            // count, while 6, 1 and 6 average 4.33 and do.
            changed += d > 4.0;
        }
    if (pixels > 0) {
        result.meanChannelDifference = sum / static_cast<double>(pixels);
        result.pixelsChangedPercent = 100.0 * static_cast<double>(changed) / static_cast<double>(pixels);
    }
    // Both limits must be passed, so neither a few strongly changed pixels nor a faint shift over
    // the whole picture is enough.
    result.changes = pixels > 0 && result.pixelsChangedPercent > 2.0 && result.meanChannelDifference > 0.35;
    return result;
}

bool tarvikRunEdlRenderTest(TarvikMainWindow& window, const QString& project, const QString& imagePrefix)
{
    // Nobody answers a box in this run.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&window] {
        tarvikCheckEachMessageBox([&window](QMessageBox& box) {
            report(window, QStringLiteral("EDL TEST answered a message box: %1 | %2").arg(box.windowTitle(), box.text()));
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    window.resize(1600, 900);
    window.show();
    QCoreApplication::processEvents();
    if (!tarvikOpenStreamingProject(window, project)) {
        report(window, QStringLiteral("EDL TEST: cannot open the project"));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    if (!scene.streaming || !scene.catalog) {
        report(window, QStringLiteral("EDL TEST: the project did not open as a streamed collection"));
        return false;
    }
    // The points on, as a user ticks every source after the boundary-first open.
    scene.streamingDisplayEnabled = true;
    scene.pointCloudVisible = true;
    window.streamedDisplayRequested = true;
    // One flag per source path of the project just opened, replacing whatever flags the window
    // held before.
    window.sourceDisplayFlags.assign(scene.source_paths.size(), true);
    scene.allStreamedSourcesShown = true;
    ++scene.displayRevision;
    window.streamedView.fitCameraOnResult = true;
    scene.colorMode = 1;
    ++scene.colorStyleGeneration;
    window.show3DView(false);
    window.refreshFor3D = true;
    window.requestStreamingRefresh();
    waitForStreamedRefresh(window);
    const std::size_t resident = scene.points.size();
    double low0 = 0.0, high0 = 0.0, low1 = 0.0, high1 = 0.0;
    // The range with the whole collection in view, kept for comparison with the one read after the
    // camera has moved.
    scene.colorValueRange(low0, high0);

    const CatalogBounds& b = scene.catalog->local_bounds;
    // The camera goes to the part between 20% and 60% of each side: on a side from 0 to 1000 that
    // is 200 to 600.
    const double w = b.max_x - b.min_x, h = b.max_y - b.min_y;
    if (window.cloudView)
        window.cloudView->focusOnExtent(b.min_x + 0.2 * w, b.min_y + 0.2 * h, b.min_x + 0.6 * w, b.min_y + 0.6 * h);
    window.refreshFor3D = true;
    // Switched off before the second request, so that its result does not fit the camera again and
    // undo the move.
    window.streamedView.fitCameraOnResult = false;
    window.requestStreamingRefresh();
    waitForStreamedRefresh(window);
    scene.colorValueRange(low1, high1);
    // This goes into the report line; the return value rests on the picture comparison alone.
    const bool stable = std::abs(low1 - low0) < 1e-6 && std::abs(high1 - high0) < 1e-6;
    report(window, QStringLiteral("EDL TEST | elevation stretch before=[%1,%2] after=[%3,%4] | stable=%5")
                         .arg(QString::number(low0, 'f', 2), QString::number(high0, 'f', 2), QString::number(low1, 'f', 2),
                              QString::number(high1, 'f', 2), stable ? QStringLiteral("yes") : QStringLiteral("no")));

    scene.edlEnabled = false;
    if (window.cloudView)
        window.cloudView->update();
    const QImage off = capture(window, imagePrefix + QStringLiteral("_edl_off.png"));
    scene.edlStrength = 4.5;
    scene.edlRadius = 2.15;
    scene.edlEnabled = true;
    if (window.cloudView)
        window.cloudView->update();
    const QImage on = capture(window, imagePrefix + QStringLiteral("_edl_on.png"));
    // Tested here because the comparison would report a missing picture as "no change", hiding the
    // real cause.
    if (off.isNull() || on.isNull() || off.size() != on.size()) {
        report(window, QStringLiteral("EDL TEST: the 3D view could not be captured"));
        return false;
    }
    const EdlImageDifference difference = tarvikEdlImageDifference(off, on);
    TarvikPointCloudView* view = window.cloudView;
    report(window, QStringLiteral("EDL TEST | resident_points=%1 | camera distance=%2 | EDL passes=%3 | EDL skipped (too "
                                    "close)=%4 | mean channel difference=%5 | pixels changed=%6%% | EDL changes the "
                                    "image=%7")
                         .arg(static_cast<qulonglong>(resident))
                         .arg(QString::number(view ? view->cameraState().zoom : 0.0, 'f', 4))
                         .arg(view ? view->edlPassCount : 0)
                         .arg(view ? view->edlSkippedCount : 0)
                         .arg(QString::number(difference.meanChannelDifference, 'f', 3),
                              QString::number(difference.pixelsChangedPercent, 'f', 2),
                              difference.changes ? QStringLiteral("yes") : QStringLiteral("no")));
    return difference.changes;
}

} // namespace tarvik
