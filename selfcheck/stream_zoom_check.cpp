/*
 * Measures how a streamed collection behaves in the 3D view: the time to the first points, the
 * time to the overview, and the point density and window pauses at three zoom levels. Two timers
 * work beside the steps, one answering message boxes and one measuring gaps in the event loop.
 * Both need the GUI thread's event loop, which the pump calls run between the steps. Each zoom
 * waits until no read is pending, then compares the density with that of the level before, so the
 * levels have to run from wide to close.
 */
#include "selfcheck/stream_zoom_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProgressBar>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/streaming_project_catalog.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// One decimal is kept: 12345 ms reads "12.3".
QString seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1); }
QString whole(double value) { return QString::number(value, 'f', 0); }

} // namespace

double tarvikCentreDensity(const std::vector<Point>& points, double centreX, double centreY, double half)
{
    // Written as a negation so that a NaN half side also gives 0 instead of reaching the division.
    if (!(half > 0.0))
        return 0.0;
    const auto inside = std::count_if(points.begin(), points.end(), [&](const Point& p) {
        return std::abs(static_cast<double>(p.x) - centreX) <= half && std::abs(static_cast<double>(p.y) - centreY) <= half;
    });
    // The square has sides of 2 * half, so its area is 4 * half * half: 20000 points at a half of
    // 100 give 20000 / 40000 = 0.5 per square metre.
    return static_cast<double>(inside) / (4.0 * half * half);
}

bool tarvikRunStream3DZoomCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("stream_3d_zoom_check.txt"));
    // Declared after the log, so it is destroyed before the log its callback writes to, on the
    // early returns as well. A modal box runs an event loop of its own, in which this timer still
    // fires.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] { tarvikCheckAnswerMessageBoxes(log); });
    boxes.start(300);
    const QStringList tiles = tarvikCheckCloudFiles(tileFolder);
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);
    window.projectFolderPath = outputFolder;
    if (tiles.size() < 2 || !tarvikOpenPointCloudPaths(window, tiles, QStringLiteral("Stream3DZoomCheck"), true)) {
        log.record(false, QStringLiteral("the tiles open"));
        return log.passed();
    }
    QtSceneModel& scene = *window.sceneModel;

    // The longest stretch the GUI thread did not serve a 5 ms timer.
    QElapsedTimer pauseClock;
    pauseClock.start();
    qint64 longestPause = 0, lastTick = 0;
    QTimer pauses;
    pauses.setInterval(5);
    // A pause is the gap between two ticks: ticks at 100 ms and 340 ms give 240. The callback
    // holds references to locals of this function, which are declared before the timer and so
    // outlive it.
    QObject::connect(&pauses, &QTimer::timeout, &window, [&] {
        const qint64 now = pauseClock.elapsed();
        longestPause = std::max(longestPause, now - lastTick);
        lastTick = now;
    });
    scene.streamingDisplayEnabled = true;
    QElapsedTimer sinceOpening;
    sinceOpening.start();
    pauses.start();
    window.show3DView(true);
    window.refreshFor3D = true;
    window.requestStreamingRefresh();
    // The wait that follows would end at once on points already loaded while no refresh had
    // started, so events are served for a while first.
    tarvikCheckPumpEvents(1200);

    const bool shown =
        tarvikCheckPumpUntil([&] { return !scene.points.empty() && !window.streamingRefreshRunning; }, 120000);
    log.record(shown, QStringLiteral("the 3D view shows the collection in %1 s (%2 points; longest pause of the window %3 ms)")
                          .arg(seconds(sinceOpening.elapsed()))
                          .arg(static_cast<qulonglong>(scene.points.size()))
                          .arg(longestPause));
    // The wait doubles as a sampler: its condition notes the bar's value on each poll, and the set
    // keeps the different ones.
    QSet<int> progressValues;
    const bool overview = tarvikCheckPumpUntil(
        [&] {
            if (window.statusProgress)
                progressValues.insert(window.statusProgress->value());
            // Without a catalog there is no overview to wait for, so that ends the wait too.
            return !scene.catalog || !scene.catalog->needs_display_index();
        },
        300000);
    // A short run may pass too quickly to show several values, so the bar is judged only when more
    // than 30 s have gone by since opening. The values 0 and 100 do not count as movement.
    if (sinceOpening.elapsed() > 30000) {
        const auto moving = std::count_if(progressValues.begin(), progressValues.end(), [](int v) { return v >= 1 && v <= 99; });
        log.record(moving >= 3, QStringLiteral("while the overview is read the progress bar moves (%1 different values "
                                               "between 0 and 100%)")
                                    .arg(moving));
    }
    // The overview's own refresh (asked for when it is handed over) and any
    // read a camera move asked for have run before the density is read: a
    // read still waiting on its timer counts as pending, not as done.
    const auto settled = [&] { return !window.streamingReadPending(); };
    tarvikCheckPumpEvents(2500);
    tarvikCheckPumpUntil(settled, 60000);
    log.record(overview,
               QStringLiteral("the overview of the collection is ready %1 s after opening (from the project cache when it "
                              "was saved before: %2)")
                   .arg(seconds(sinceOpening.elapsed()))
                   .arg(QFileInfo::exists(QDir(outputFolder).filePath(QStringLiteral("Cache/display_top_surface.bin")))
                            ? QStringLiteral("cache file present")
                            : QStringLiteral("no cache file")));
    TarvikPointCloudView* view = window.cloudView;
    if (view)
        view->grab().toImage().save(QDir(outputFolder).filePath(QStringLiteral("zoom3d_overview.png")));
    if (!view || !scene.catalog || scene.catalog->sources.empty()) {
        log.record(false, QStringLiteral("the collection has a 3D view and a catalog of its tiles"));
        return log.passed();
    }

    const StreamingProjectCatalog& catalog = *scene.catalog;
    // This is the middle entry of the list, index 2 of 5 for example, which need not be the tile
    // in the middle of the area.
    const LasHeaderInfo& middle = catalog.sources[catalog.sources.size() / 2].header;
    const double scale = sanitized_catalog_scale(catalog.transform.scale);
    // The centre of the tile's header extent, brought into the local frame of the points by the
    // same shift and scale as above all coordinates compared with it.
    const double cx = ((middle.min_x + middle.max_x) / 2.0 + catalog.transform.shift_x) * scale;
    const double cy = ((middle.min_y + middle.max_y) / 2.0 + catalog.transform.shift_y) * scale;
    double before = tarvikCentreDensity(scene.points, cx, cy, 100.0);
    // The longest pause of a zoom is the 3D view's frame: on a software
    // renderer it says how busy the processor is.
    FrameRateSteps responsiveness(log, tarvikCheckRendererName(view));
    double density = before;
    // These are half sides, so the labels read 2000, 600 and 200 m.
    for (const double half : {1000.0, 300.0, 100.0}) {
        const int label = static_cast<int>(2 * half);
        longestPause = 0;
        // lastTick moves up with the reset; otherwise the density count and picture saving of the
        // level before, when no events are served, would show up as a pause of this one.
        lastTick = pauseClock.elapsed();
        QElapsedTimer levelClock;
        levelClock.start();
        view->focusOnExtent(cx - half, cy - half, cx + half, cy + half);
        tarvikCheckPumpEvents(1500);
        // The wait runs twice, with events served before each, so that a read asked for only after
        // the first one has settled is waited for as well.
        tarvikCheckPumpUntil(settled, 60000);
        tarvikCheckPumpEvents(800);
        tarvikCheckPumpUntil(settled, 60000);
        // For the three levels this is 100, so the same square is compared throughout; the minimum
        // would keep the square inside the view if a closer level were added.
        density = tarvikCentreDensity(scene.points, cx, cy, std::min(100.0, half));
        std::array<double, 4> ground{0.0, 0.0, 0.0, 0.0};
        const bool groundOk = view->visibleGroundFootprint(ground);
        const std::array<double, 4> detail = view->focusWindow();
        // The extents are ordered min x, min y, max x, max y, as the differences below show.
        const std::array<double, 4>& read = window.lastRequestFootprint;
        log.info(QStringLiteral("zoom %1 m: read area %2 x %3 m, camera ground %4 x %5 m (%6), detail area %7 x %8 m")
                     .arg(label)
                     .arg(whole(read[2] - read[0]), whole(read[3] - read[1]), whole(ground[2] - ground[0]),
                          whole(ground[3] - ground[1]), groundOk ? QStringLiteral("ok") : QStringLiteral("none"),
                          whole(detail[2] - detail[0]), whole(detail[3] - detail[1])));
        view->grab().toImage().save(QDir(outputFolder).filePath(QStringLiteral("zoom3d_%1m.png").arg(label)));
        // A loss of 2% is allowed per level: after 10.0 points per square metre, 9.8 still passes.
        // Over three levels that can add up to nearly 6%.
        log.record(density >= 0.98 * before,
                   QStringLiteral("zoomed to %1 m: %2 points per m2 at the centre (was %3), %4 points loaded, ready in %5 "
                                  "s, longest pause %6 ms")
                       .arg(label)
                       .arg(QString::number(density, 'f', 2), QString::number(before, 'f', 2))
                       .arg(static_cast<qulonglong>(scene.points.size()))
                       .arg(seconds(levelClock.elapsed()))
                       .arg(longestPause));
        // Only this step goes through the renderer-dependent recorder; the density steps count on
        // any renderer.
        responsiveness.record(longestPause <= 500,
                   QStringLiteral("zoomed to %1 m: the window keeps responding; the new detail is handed to the 3D view "
                                  "in one short step (longest pause %2 ms, at most 500)")
                       .arg(label)
                       .arg(longestPause));
        before = density;
    }
    // Judged on the last level's 200 x 200 m square, so it takes more than 80000 points there.
    log.record(density > 2.0, QStringLiteral("at the closest zoom the centre shows the survey's detail (%1 points per m2)")
                                  .arg(QString::number(density, 'f', 2)));
    pauses.stop();
    return log.passed();
}

} // namespace tarvik
