/*
 * Drives the main window unattended over a streamed point cloud project and measures what reaches
 * the screen, once in the 3D view and once on the 2D map. Both runs open the project, switch its
 * points on, request a read, wait for the display pyramid build and then zoom in by steps, saving
 * pictures on the way. A zoom step notes the scene's streamed revision, moves the view and pumps
 * events until the revision has changed, so results can still be applied during the wait. Result
 * lines and a running verdict build up along the way and end in a text report beside the pictures.
 */
#include "selfcheck/pyramid_checks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <array>
#include <functional>
#include <string>

#include "catalog/streaming_project_catalog.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace tarvik {

namespace {

// Every streamed result the window applies raises the scene's streamed
// revision; a refresh has come when it moved and no read is running.
bool pyramidBuilding(const TarvikMainWindow& window)
{
    // Without a tasks object or its shared state no build counts as running, so waits on this
    // condition end at once instead of timing out.
    const auto& tasks = window.streamedView.tasks;
    return tasks && tasks->shared && tasks->shared->pyramidBuildRunning.load();
}

// The points of a boundary-first open, shown as a user ticks them.
void showStreamedPoints(TarvikMainWindow& window)
{
    // Call this after the project is open: the per-source flags are sized from source_paths, which
    // must already list the sources. It changes state only; the caller still has to request a
    // refresh.
    QtSceneModel& scene = *window.sceneModel;
    scene.streamingDisplayEnabled = true;
    scene.pointCloudVisible = true;
    window.streamedDisplayRequested = true;
    window.sourceDisplayFlags.assign(scene.source_paths.size(), true);
    scene.allStreamedSourcesShown = true;
    ++scene.displayRevision;
}

// The report: the lines joined by line feeds, no closing line feed.
bool writeReport(const QString& path, const QStringList& lines)
{
    // The prefix may name a folder that does not exist yet, so it is created before the write.
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::string error;
    if (write_file_atomically(tarvikFsPath(path), lines.join(QLatin1Char('\n')).toStdString(), &error))
        return true;
    write_log_line("ERROR", "A pyramid check could not write " + path.toStdString() + ": " + error);
    return false;
}

// Message boxes of the open (a file that does not read) are acknowledged,
// so an unattended run never waits on them.
struct BoxAnswerer {
    // The timer belongs to this object, so the answering ends when the check's local variable goes
    // out of scope, on early returns too.
    QTimer timer;
    explicit BoxAnswerer(TarvikMainWindow& window)
    {
        // A modal box runs its own event loop, in which this timer keeps firing; that is how a box
        // gets answered while the call that raised it is still blocked.
        QObject::connect(&timer, &QTimer::timeout, &window, [&window] {
            tarvikCheckEachMessageBox([&window](QMessageBox& box) {
                window.appendLog(QStringLiteral("Pyramid check: answered \"%1\"").arg(box.text().left(200)));
                tarvikCheckAnswerOk(box);
            });
        });
        timer.start(300);
    }
};

// Returns min x, min y, max x, max y of a rectangle with the same centre and `fraction` of each
// side. For x from 0 to 1000 and a fraction of 0.08 the half width is 40, giving 460 to 540.
std::array<double, 4> centredRect(const CatalogBounds& b, double fraction)
{
    const double cx = 0.5 * (b.min_x + b.max_x), cy = 0.5 * (b.min_y + b.max_y);
    const double hw = 0.5 * fraction * (b.max_x - b.min_x), hh = 0.5 * fraction * (b.max_y - b.min_y);
    return {cx - hw, cy - hh, cx + hw, cy + hh};
}

// Significant digits, not decimals: 0.08 * 100 prints as "8", and a view 0.01234 m wide still
// shows its size with four digits. Large values turn to exponents, 12345.6 with four digits
// becoming 1.235e+04.
QString general(double v, int digits = 6) { return QString::number(v, 'g', digits); }

} // namespace

// Checks the overview, three zooms to a share of the extent and six deeper zooms in the 3D view. A
// project that does not open returns false before any report is written; after that a failed line
// does not stop the run, so the report holds the later measurements too.
bool tarvikRunPyramid3DCheck(TarvikMainWindow& window, const QString& project, const QString& prefix)
{
    QStringList lines;
    bool passed = true;
    // Must exist before the project is opened, since opening can already raise message boxes.
    const BoxAnswerer boxes(window);
    window.resize(1600, 900);
    window.show();
    QCoreApplication::processEvents();
    if (!tarvikOpenStreamingProject(window, project))
        return false;
    QDir().mkpath(QFileInfo(prefix).absolutePath());
    QtSceneModel& scene = *window.sceneModel;
    TarvikPointCloudView* view = window.cloudView;
    showStreamedPoints(window);
    window.show3DView(true);
    window.refreshFor3D = true;
    // Taken before the request, so that a result applied at any time afterwards is seen as a
    // change.
    const std::uint64_t requested = scene.streamingSelectionRevision;
    window.requestStreamingRefresh();
    // The overview is complete once the pyramid build has ended and either it
    // holds the pyramid's share of points or a streamed refresh has been
    // applied and none is pending: a collection whose reads hold fewer points
    // than that share is measured as it is instead of waited on until the
    // time-out.
    tarvikCheckPumpUntil([&] {
        // Both halves are needed: the changed revision shows that a result has arrived, and no
        // pending read shows that it is not about to be replaced.
        const bool settled = scene.streamingSelectionRevision != requested && !window.streamingReadPending();
        return !pyramidBuilding(window) && (scene.points.size() > 500000 || settled);
    }, 900000);
    tarvikCheckPumpEvents(4000);
    lines << QStringLiteral("3D overview resident points=%1").arg(scene.points.size());
    // The wait above already ends at more than 500000 points, but passing takes more than 1000000.
    // A scene that still holds 700000 after the extra four seconds fails here.
    tarvikCheckResultLine(lines, passed, scene.points.size() > 1000000, QStringLiteral("3D overview loads from the pyramid"));
    const auto grab = [&](const QString& ending) {
        if (view)
            view->grabFramebuffer().save(prefix + ending);
    };
    grab(QStringLiteral("_3d_1_overview.png"));

    const CatalogBounds bounds = scene.catalog ? scene.catalog->local_bounds : CatalogBounds{};
    // Builds the wait condition for one step. The snapshot is copied into the inner lambda because
    // the parameter is gone by the time the condition is polled.
    const auto refreshed = [&](std::uint64_t snapshot) {
        return [&scene, &window, snapshot] {
            return scene.streamingSelectionRevision != snapshot && !window.streamingRefreshRunning;
        };
    };
    // Width and height of the ground in view, in metres; both stay 0 when there is no view or it
    // reports no footprint.
    const auto footprint = [view](double& w, double& h) {
        std::array<double, 4> r{};
        w = h = 0.0;
        if (view && view->visibleGroundFootprint(r)) {
            w = r[2] - r[0];
            h = r[3] - r[1];
        }
    };
    const double fractions[3] = {0.3, 0.08, 0.02};
    for (int i = 0; i < 3; ++i) {
        // The snapshot has to precede the camera move. No refresh is requested here, so the step
        // passes only if moving the camera leads to one within 60 s.
        const std::uint64_t snapshot = scene.streamingSelectionRevision;
        QElapsedTimer step;
        step.start();
        const std::array<double, 4> rect = centredRect(bounds, fractions[i]);
        if (view)
            view->focusOnExtent(rect[0], rect[1], rect[2], rect[3]);
        const bool r = tarvikCheckPumpUntil(refreshed(snapshot), 60000);
        tarvikCheckPumpEvents(1500);
        double w = 0.0, h = 0.0;
        footprint(w, h);
        // The total time is read after the settling pump and therefore includes it; the read time
        // is the figure to compare between steps.
        lines << QStringLiteral("3D zoom to %1%: refresh=%2 in %3 ms, read %4 ms, resident=%5, view %6 x %7 m")
                     .arg(general(fractions[i] * 100.0))
                     .arg(r ? 1 : 0)
                     .arg(step.elapsed())
                     .arg(static_cast<qlonglong>(window.streamedView.lastReadMs))
                     .arg(scene.points.size())
                     .arg(QString::number(w, 'f', 0), QString::number(h, 'f', 0));
        // Step numbers here start at 0 and picture numbers at 1, so step 0 belongs to
        // "_3d_2_zoom1.png".
        tarvikCheckResultLine(lines, passed, r, QStringLiteral("3D zoom step %1 refreshed from the camera").arg(i));
        grab(QStringLiteral("_3d_2_zoom%1.png").arg(i + 1));
    }
    // Measurement only: neither the wait's result nor the point count touches the verdict. A step
    // that brings no new result uses up its 20 s and the run goes on.
    for (int j = 0; j < 6; ++j) {
        const std::uint64_t snapshot = scene.streamingSelectionRevision;
        for (int k = 0; k < 10 && view; ++k)
            view->zoomIn();
        tarvikCheckPumpUntil(refreshed(snapshot), 20000);
        tarvikCheckPumpEvents(1200);
        double w = 0.0, h = 0.0;
        footprint(w, h);
        lines << QStringLiteral("deep zoom %1 (x10 zoomIn): view %2 x %3 m, resident=%4")
                     .arg(j)
                     .arg(general(w, 4), general(h, 4))
                     .arg(scene.points.size());
        grab(QStringLiteral("_3d_3_deep%1.png").arg(j));
    }
    // A report that cannot be written fails the check.
    return writeReport(prefix + QStringLiteral("_3d_report.txt"), lines) && passed;
}

// An empty result means that a pyramid can be expected, because at least one source is eligible or
// already has one. Otherwise the text goes into the report as the reason for skipped lines; a
// catalog with no sources also gets a reason.
QString tarvikCollectionWithoutPyramidReason(const StreamingProjectCatalog& catalog)
{
    for (std::size_t i = 0; i < catalog.sources.size(); ++i)
        if (catalog.display_pyramid_eligible(i) || catalog.display_pyramid(i))
            return QString();
    return QStringLiteral("no source of this collection is large enough for a display pyramid (%1 points in %2 "
                          "source(s)), so none is built")
        .arg(static_cast<qulonglong>(catalog.total_points))
        .arg(static_cast<qulonglong>(catalog.sources.size()));
}

// Checks the 2D map: first display, finished pyramid, overview, then three timed zooms. It returns
// false without a report when the project does not open or has no catalog, which the later steps
// dereference.
bool tarvikRunPyramidDisplayCheck(TarvikMainWindow& window, const QString& project, const QString& prefix)
{
    QElapsedTimer run;
    run.start();
    QStringList lines;
    bool passed = true;
    const BoxAnswerer boxes(window);
    window.resize(1600, 900);
    window.show();
    QCoreApplication::processEvents();
    if (!tarvikOpenStreamingProject(window, project)) {
        window.appendLog(QStringLiteral("PYRAMID TEST: cannot open project"));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    tarvikCheckResultLine(lines, passed, scene.streaming && scene.catalog != nullptr,
                          QStringLiteral("project opens as a streamed collection"));
    if (!scene.catalog)
        return false;
    QDir().mkpath(QFileInfo(prefix).absolutePath());
    showStreamedPoints(window);
    // The map is chosen and zoomed to the data before the refresh is requested, so that the first
    // read is made for the whole collection in 2D.
    window.refreshFor3D = false;
    window.showMapView(false);
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    window.requestStreamingRefresh();
    const qint64 t0 = run.elapsed();
    const bool preview = tarvikCheckPumpUntil([&scene] { return !scene.points.empty(); }, 600000);
    // An active build of 1 in this line tells that points appeared while the pyramid was still
    // being built.
    lines << QStringLiteral("first display after %1 ms with %2 points (pyramid build active=%3)")
                 .arg(run.elapsed() - t0)
                 .arg(scene.points.size())
                 .arg(pyramidBuilding(window) ? 1 : 0);
    tarvikCheckResultLine(lines, passed, preview,
                          QStringLiteral("a uniform preview is shown before the pyramid is finished or immediately when "
                                         "it exists"));
    const auto grab = [&](const QString& ending) {
        if (window.mapCanvas)
            window.mapCanvas->grab().save(prefix + ending);
    };
    grab(QStringLiteral("_1_first.png"));
    // Returns at once when no build is running, whether the pyramid already existed or none is
    // needed; the lines below tell these cases apart.
    const bool built = tarvikCheckPumpUntil([&window] { return !pyramidBuilding(window); }, 900000);
    const qint64 t1 = run.elapsed();
    // A collection none of whose sources takes a display pyramid (too few
    // points) never builds one: its pyramid lines cannot be measured here.
    const QString noPyramid = tarvikCollectionWithoutPyramidReason(*scene.catalog);
    // A skipped line is written with its reason and leaves the verdict as it was, so a small
    // collection can still pass.
    const auto pyramidLine = [&](bool ok, const QString& text) {
        if (noPyramid.isEmpty())
            tarvikCheckResultLine(lines, passed, ok, text);
        else
            lines << QStringLiteral("SKIP ") + text + QStringLiteral(": ") + noPyramid;
    };
    pyramidLine(built, QStringLiteral("pyramid build finishes"));
    pyramidLine(scene.catalog && scene.catalog->has_display_pyramid(), QStringLiteral("catalog reports a ready pyramid"));
    // Counted from the refresh request, so the wait for the first display is included.
    lines << QStringLiteral("pyramid ready after %1 ms").arg(t1 - t0);
    tarvikCheckPumpEvents(1500);
    // The end of the build does not end the reads, so the overview is counted once none is
    // pending.
    tarvikCheckPumpUntil([&window] { return !window.streamingReadPending(); }, 60000);
    lines << QStringLiteral("overview resident points=%1").arg(scene.points.size());
    pyramidLine(scene.points.size() > 1000000, QStringLiteral("overview shows more than 1M points"));
    grab(QStringLiteral("_2_overview.png"));

    const CatalogBounds bounds = scene.catalog ? scene.catalog->local_bounds : CatalogBounds{};
    const double fractions[3] = {0.25, 0.08, 0.02};
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t snapshot = scene.streamingSelectionRevision;
        QElapsedTimer step;
        step.start();
        const std::array<double, 4> rect = centredRect(bounds, fractions[i]);
        if (window.mapCanvas)
            window.mapCanvas->zoomToExtent(rect[0], rect[1], rect[2], rect[3]);
        // No settling pump follows, unlike in the 3D check, so the step time covers the zoom and
        // its refresh alone.
        const bool r = tarvikCheckPumpUntil([&] { return scene.streamingSelectionRevision != snapshot && !window.streamingRefreshRunning; },
                               120000);
        lines << QStringLiteral("zoom to %1% of extent: %2 ms total (source read %3 ms), resident points=%4")
                     .arg(general(fractions[i] * 100.0))
                     .arg(step.elapsed())
                     .arg(static_cast<qlonglong>(window.streamedView.lastReadMs))
                     .arg(scene.points.size());
        tarvikCheckResultLine(lines, passed, r && !scene.points.empty(),
                              QStringLiteral("zoom step %1 refreshes with data").arg(i));
        // A step that runs into the 120 s limit fails this line as well as the one before it.
        tarvikCheckResultLine(lines, passed, step.elapsed() < 5000, QStringLiteral("zoom step %1 refresh under 5 s").arg(i));
        grab(QStringLiteral("_3_zoom%1.png").arg(i + 1));
    }
    const bool written = writeReport(prefix + QStringLiteral("_report.txt"), lines);
    // The lines are repeated in the window's log, so the results can be read there even when the
    // report could not be written.
    for (const QString& line : lines)
        window.appendLog(QStringLiteral("PYRAMID TEST: ") + line);
    // A report that cannot be written fails the check.
    return written && passed;
}

} // namespace tarvik
