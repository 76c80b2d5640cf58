/*
 * Opens one point cloud file in the real main window and judges the run from outside: elapsed
 * time, process memory, points held in the scene model, and grabbed pictures. The main function
 * keeps a strict order, because memory and free space are sampled before the open, the overview
 * count before the zooms, and the zoom counts after fixed waits. Those waits pump the event loop,
 * so the window's own work and two timers, one answering message boxes and one measuring pauses,
 * run inside them. The small predicates hold the pass rules apart from the window, and the result
 * log gathers the verdict that is returned.
 */
#include "selfcheck/large_load_check.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPointingDevice>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "pointcloud/las_header_cache.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/memory_rule.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// A "Vm...:  <n> kB" line of the process status, in gigabytes; 0 when absent.
double statusGb(const char* key)
{
    // The file is read line by line until the key is found. A line such as "VmRSS: 1000000 kB"
    // gives 1000000 x 1024 / 1e9 = 1.024 GB, so the unit is the decimal gigabyte, the same as for
    // the free memory later on.
    std::ifstream status("/proc/self/status");
    // The colon is part of the search text, so a longer key that merely starts with the same
    // letters does not match.
    const std::string head = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(head, 0) != 0)
            continue;
        // stod skips the blanks before the number and stops at the unit. It throws when there is
        // no number, which is turned into 0 like a missing line.
        try {
            return std::stod(line.substr(head.size())) * 1024.0 / 1e9;
        } catch (...) {
            return 0.0;
        }
    }
    return 0.0;
}

// Lets the event loop run for `ms` in 20 ms slices with a 5 ms rest between.
void wait(int ms)
{
    // The limit is tested between slices, so the wait can run over when one event handler takes
    // long. Timers and paints are served here, which the pause measurement and the message box
    // timer rely on.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }
QString millions(double count, int decimals) { return fixed(count / 1e6, decimals); }

void saveWindowShot(TarvikMainWindow& window, const QString& folder, const QString& name)
{
    window.grab().save(QDir(folder).filePath(name), "PNG");
}

std::uint64_t residentPoints(const TarvikMainWindow& window) { return window.sceneModel->points.size(); }

} // namespace

double tarvikProcessMemoryGb() { return statusGb("VmRSS"); }

double tarvikProcessPeakMemoryGb() { return statusGb("VmHWM"); }

// With 16 GB available the bound is 13.6 GB; a peak of exactly the bound fails.
bool tarvikLargeLoadMemoryHolds(double peakGb, double availableGb) { return 0.85 * availableGb > peakGb; }

// The test on registered keeps an empty or unopened file, where the four counts are 0 and equal,
// from passing as held whole.
bool tarvikLargeLoadHeldWhole(std::uint64_t overview, std::uint64_t registered, std::uint64_t zoomed2D,
                              std::uint64_t zoomed3D)
{
    return registered > 0 && overview == registered && zoomed2D == registered && zoomed3D == registered;
}

int tarvikLargeLoadDrawnPixels(const QImage& frame)
{
    // Below 3 x 3 there is no pixel at (2, 2) to compare with.
    if (frame.width() < 3 || frame.height() < 3)
        return 0;
    // RGB32 gives every pixel the same opaque alpha, so the comparison below sees differences of
    // colour alone. A 300 x 300 frame yields 100 x 100 samples, hence at most 10000.
    const QImage image = frame.convertToFormat(QImage::Format_RGB32);
    const QRgb reference = image.pixel(2, 2);
    int count = 0;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            count += image.pixel(x, y) != reference;
    return count;
}

bool tarvikRunLargeLoadCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("large_load_check.txt"));
    window.projectFolderPath = outputFolder;
    // A modal box opened during loading would hold the run. Its nested event loop still serves
    // this timer, which answers the box with OK, else Yes, else by rejecting it.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] {
        tarvikCheckEachMessageBox([&log](QMessageBox& box) {
            // A box can still be open at the next tick, 300 ms later. The property makes sure it
            // is logged and answered once.
            if (box.property("seen").toBool())
                return;
            box.setProperty("seen", true);
            log.info(QStringLiteral("message: ") + box.text().left(300).replace(QLatin1Char('\n'), QLatin1Char(' ')));
            if (QAbstractButton* ok = box.button(QMessageBox::Ok))
                ok->click();
            else if (QAbstractButton* yes = box.button(QMessageBox::Yes))
                yes->click();
            else
                box.reject();
        });
    });
    boxes.start(300);
    window.resize(1500, 950);
    window.show();
    wait(300);

    // The file as its header describes it.
    const QFileInfo file(cloud);
    LasHeaderInfo header;
    std::string headerError;
    // When the header cannot be read the count is 0 and the reason goes into the log; the steps
    // that compare with the header then fail through headerRead.
    const bool headerRead = read_las_header_cached(tarvikFsPath(cloud), header, headerError);
    const std::uint64_t headerCount = headerRead ? header.point_count : 0;
    log.info(QStringLiteral("%1: %2 GB, %3 million points (header %4)")
                 .arg(file.fileName(), fixed(static_cast<double>(file.size()) / 1e9, 2),
                      millions(static_cast<double>(headerCount), 1),
                      headerRead ? QStringLiteral("read") : QString::fromStdString(headerError)));

    // Opening, with the longest stretch the window did not serve a 50 ms timer.
    const double freeBefore = static_cast<double>(tarvikAvailablePhysicalMemory());
    const double memoryBefore = tarvikProcessMemoryGb();
    QElapsedTimer clock;
    clock.start();
    // lastTick starts at 0 together with the clock, so a pause before the first tick counts too.
    // If opening blocks for 8 s, the first late tick records about 8000 ms; an idle window reads
    // about 50 ms, the timer's own interval.
    qint64 longestPause = 0, lastTick = 0;
    QTimer pauses;
    QObject::connect(&pauses, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestPause = std::max(longestPause, now - lastTick);
        lastTick = now;
    });
    pauses.start(50);
    const bool opened = tarvikOpenPointCloudPaths(window, {cloud}, file.fileName(), true);
    const qint64 openingMs = clock.elapsed();
    // The settling time lets a tick that was held up by the open still arrive and be measured, so
    // the timer must not be stopped before it. It is not part of openingMs.
    wait(15000);
    pauses.stop();

    const QtSceneModel& scene = *window.sceneModel;
    // The header extent is preferred, since the other one need not span the whole file when only
    // part of its points are resident.
    const Extent6 extent = scene.has_header_extent ? scene.header_extent : scene.extent;
    const std::uint64_t resident = residentPoints(window);
    const std::uint64_t registered = scene.point_total;
    const double memoryNow = tarvikProcessMemoryGb();
    const double memoryPeak = tarvikProcessPeakMemoryGb();
    log.info(QStringLiteral("opened in %1 s (and 15 s to settle); %2 million points resident of %3 million; memory %4 GB "
                            "(peak %5 GB, %6 GB before; %7 GB free before); the window's longest pause %8 s")
                 .arg(fixed(static_cast<double>(openingMs) / 1000.0, 1), millions(static_cast<double>(resident), 1),
                      millions(static_cast<double>(registered), 1), fixed(memoryNow, 2), fixed(memoryPeak, 2),
                      fixed(memoryBefore, 2), fixed(freeBefore / 1e9, 1),
                      fixed(static_cast<double>(longestPause) / 1000.0, 1)));
    log.record(opened && resident > 0, QStringLiteral("the file opens (%1 million points shown)")
                                           .arg(millions(static_cast<double>(resident), 1)));
    log.record(headerRead && headerCount == registered,
               QStringLiteral("all %1 million points of the file are registered (%2 million)")
                   .arg(millions(static_cast<double>(headerCount), 1), millions(static_cast<double>(registered), 1)));

    const PointCloudLoadTransform& t = scene.transform;
    // The scene holds (file + shift) x scale, so dividing by the scale and subtracting the shift
    // leads back to file coordinates. With scale 1 and shift -500000 a scene X of 120 becomes
    // 500120. The lower limit on the scale prevents a division by zero.
    const double scale = std::max(t.scale, 1e-15);
    const double fileMinX = extent[0] / scale - t.shift_x, fileMaxX = extent[3] / scale - t.shift_x;
    const double fileMinY = extent[1] / scale - t.shift_y, fileMaxY = extent[4] / scale - t.shift_y;
    const bool extentMatches = headerRead && std::abs(fileMinX - header.min_x) < 5.0 &&
                               std::abs(fileMaxX - header.max_x) < 5.0 && std::abs(fileMinY - header.min_y) < 5.0 &&
                               std::abs(fileMaxY - header.max_y) < 5.0;
    log.record(extentMatches, QStringLiteral("the extent shown matches the file's (X %1-%2, Y %3-%4)")
                                  .arg(fixed(fileMinX, 1), fixed(fileMaxX, 1), fixed(fileMinY, 1), fixed(fileMaxY, 1)));
    // What the process already used counts as available to it: 1 GB in use and 15 GB free make 16
    // GB.
    const double availableGb = memoryBefore + freeBefore / 1e9;
    log.record(tarvikLargeLoadMemoryHolds(memoryPeak, availableGb),
               QStringLiteral("the memory stays within what the computer has (peak %1 GB of %2 GB available)")
                   .arg(fixed(memoryPeak, 1), fixed(availableGb, 1)));

    // Both views draw it.
    window.showMapView(false);
    wait(3000);
    saveWindowShot(window, outputFolder, QStringLiteral("large_2d.png"));
    window.show3DView(false);
    wait(4000);
    saveWindowShot(window, outputFolder, QStringLiteral("large_3d.png"));
    TarvikPointCloudView* view = window.cloudView;
    // A missing view counts as 0 pixels and fails the step. The threshold of 300 samples stands
    // for roughly 2700 pixels, as one pixel in nine is sampled.
    const int drawn = view ? tarvikLargeLoadDrawnPixels(view->grabFramebuffer()) : 0;
    log.record(drawn > 300, QStringLiteral("the 3D view draws the cloud (%1 sampled pixels; %2 ms a frame)")
                                .arg(drawn)
                                .arg(fixed(view ? view->lastFrameMs : 0.0, 1)));

    // Zooming in reads more of the part in view.
    const std::uint64_t overview = residentPoints(window);
    window.showMapView(false);
    wait(1500);
    for (int i = 0; i < 5; ++i) {
        if (window.mapCanvas)
            window.mapCanvas->zoomIn();
        wait(200);
    }
    // The count is taken after a long wait, because points that arrive later than this would be
    // missed.
    wait(20000);
    const std::uint64_t zoomed2D = residentPoints(window);
    log.info(QStringLiteral("2D zoomed in: %1 million points resident (%2 at the overview)")
                 .arg(millions(static_cast<double>(zoomed2D), 2), millions(static_cast<double>(overview), 2)));
    saveWindowShot(window, outputFolder, QStringLiteral("large_2d_zoomed.png"));
    window.show3DView(false);
    wait(2000);
    // The camera is reset so that the eight wheel steps start from a known position.
    if (view)
        view->resetCamera();
    wait(1500);
    for (int i = 0; i < 8; ++i) {
        if (view) {
            // The wheel event is aimed at the centre of the view, and 120 is one notch of an
            // ordinary wheel in Qt's units.
            const QPointF local(view->width() / 2.0, view->height() / 2.0);
            QWheelEvent wheel(local, view->mapToGlobal(local), QPoint(0, 0), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized,
                              QPointingDevice::primaryPointingDevice());
            QApplication::sendEvent(view, &wheel);
        }
        wait(150);
    }
    wait(20000);
    const std::uint64_t zoomed3D = residentPoints(window);
    log.info(QStringLiteral("3D zoomed in: %1 million points resident").arg(millions(static_cast<double>(zoomed3D), 2)));
    saveWindowShot(window, outputFolder, QStringLiteral("large_3d_closer.png"));
    const QString zoomText =
        QStringLiteral("zooming in reads more detail of the part in view (2D %1 M, 3D %2 M points, from %3 M at "
                       "the overview)")
            .arg(millions(static_cast<double>(zoomed2D), 2), millions(static_cast<double>(zoomed3D), 2),
                 millions(static_cast<double>(overview), 2));
    // A change in either direction passes the step below, as the resident set may be exchanged for
    // another one instead of growing. That test would be meaningless when nothing is left to read,
    // which is why this case is split off first.
    if (tarvikLargeLoadHeldWhole(overview, registered, zoomed2D, zoomed3D))
        // Every point of the file is already held: there is no further detail
        // to read, so the step cannot hold or fail on this file.
        log.detail(QStringLiteral("SKIP ") + zoomText +
                 QStringLiteral(": the file fits the resident budget, all %1 points are held at the overview")
                     .arg(overview));
    else
        log.record(zoomed3D != overview || zoomed2D != overview, zoomText);
    log.info(QStringLiteral("memory at the end %1 GB (peak %2 GB)")
                 .arg(fixed(tarvikProcessMemoryGb(), 2), fixed(tarvikProcessPeakMemoryGb(), 2)));
    boxes.stop();
    // The result file is what the check is run for: one that cannot be
    // written fails it.
    return log.write() && log.passed();
}

} // namespace tarvik
