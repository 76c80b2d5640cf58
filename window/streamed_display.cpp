/*
 * Keeps the points on screen matched to the view of a streamed collection. A refresh on the GUI
 * thread picks the shown sources, plans a rectangle and a point budget, and hands the read to a
 * pool thread unless the last read still covers it; a future watcher brings the result back. The
 * display pyramid and the top surface overview are built beside this and post back to the GUI
 * thread to ask for a new refresh. These steps share the window's task state, and
 * tarvikInstallStreamedDisplay must run first, because a refresh without its watcher returns at
 * once.
 */
#include "window/streamed_display.h"

#include <QApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "catalog/process_cancel.h"
#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog/top_surface.h"
#include "lod/prebuilt_point_lod.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

using Rect = std::array<double, 4>;

// A Rect holds min x, min y, max x, max y in that order.
double area(const Rect& r) { return (r[2] - r[0]) * (r[3] - r[1]); }

// Rectangles that merely touch do not count as overlapping. The output is written even when the
// result is false, so use it only after true.
bool intersect(const Rect& a, const Rect& b, Rect& out) {
    out = {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
    return out[0] < out[2] && out[1] < out[3];
}

// Three levels per doubling of the area, so one level spans a factor of about 1.26: an area of
// 1000 gives 29 and 1200 gives 30. The lower bound keeps the logarithm finite for an empty
// rectangle.
int zoomLevel(const Rect& r) { return static_cast<int>(std::floor(3.0 * std::log2(std::max(area(r), 1e-9)))); }

// Runs `fn` on the GUI thread when the window still exists then.
void postToWindow(const QPointer<TarvikMainWindow>& window, std::function<void(TarvikMainWindow&)> fn) {
    // There may be no application object any more while the program shuts down; the call is then
    // dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [window, fn = std::move(fn)] {
            // Tested at delivery on the GUI thread, so the window cannot vanish between the test
            // and the call.
            if (window)
                fn(*window);
        },
        Qt::QueuedConnection);
}

// Created on demand, because a hold, a refresh or the install may each be the first to need it.
StreamedDisplayTasks& tasksOf(TarvikMainWindow& window) {
    if (!window.streamedView.tasks)
        window.streamedView.tasks = std::make_shared<StreamedDisplayTasks>();
    return *window.streamedView.tasks;
}

// A source's header extent in the float frame.
Rect localExtent(const StreamingProjectCatalog& catalog, const CatalogSource& source) {
    const PointCloudLoadTransform& t = catalog.transform;
    const double s = sanitized_catalog_scale(t.scale);
    // The shift is applied before the scale: with a shift of -500000 and a scale of 1, x from
    // 500100 to 500200 becomes 100 to 200. The min and max below restore the order should the
    // scale swap the ends.
    double x0 = (source.header.min_x + t.shift_x) * s, x1 = (source.header.max_x + t.shift_x) * s;
    double y0 = (source.header.min_y + t.shift_y) * s, y1 = (source.header.max_y + t.shift_y) * s;
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

void onDisplayOverviewReady(TarvikMainWindow& window, const std::shared_ptr<StreamingProjectCatalog>& catalog,
                            double seconds, std::uint64_t restored, bool built) {
    // The scene may have moved to another collection during the build; a late notice for the old
    // one is dropped.
    if (window.sceneModel->catalog != catalog)
        return;
    window.appendLog(QStringLiteral("Display overview: the top surface of %1 tile(s) is ready in %2 s (%3 from the "
                                    "project cache%4); wide views are drawn from it, closer views read every point.")
                         .arg(static_cast<qulonglong>(catalog->sources.size()))
                         .arg(QString::number(seconds, 'f', 1))
                         .arg(static_cast<qulonglong>(restored))
                         .arg(built ? QStringLiteral(", the rest read from the tiles and saved to the cache")
                                    : QString()));
    window.setBackgroundStatus(
        QStringLiteral("Display overview ready: the whole collection is shown; zoom in for full detail."), 100);
    // A collection whose reads decode every tile directly would only read the
    // shown points again (and hold a second set of them meanwhile).
    if (!region_reads_use_top_surfaces(*catalog))
        return;
    // Neither the view nor the data revision has changed, so with the last region still remembered
    // the refresh could be skipped as already covered.
    tarvikForgetStreamedRegion(window);
    window.requestStreamingRefresh();
}

void buildDisplayOverviewTask(std::shared_ptr<StreamingProjectCatalog> catalog, QPointer<TarvikMainWindow> window,
                              std::filesystem::path cachePath) {
    const auto start = std::chrono::steady_clock::now();
    // An empty cache path means no project is open: nothing is restored here and nothing is saved
    // below.
    const std::uint64_t restored = cachePath.empty() ? 0 : read_top_surface_cache(*catalog, cachePath);
    bool built = false;
    if (catalog->needs_display_index()) {
        // Uses half of the workers but at least one: 8 gives 4, and 1 gives 1 instead of 0.
        build_top_surface_overview(catalog, std::max(worker_count() / 2, 1));
        // A build that was cancelled may be incomplete, so it is not written to the cache.
        if (!cachePath.empty() && !process_cancel_requested())
            (void)write_top_surface_cache(*catalog, cachePath);
        built = true;
        // The whole tiles read for it are gone; their pages go back too.
        release_free_heap_pages();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    postToWindow(window, [catalog, seconds, restored, built](TarvikMainWindow& w) {
        onDisplayOverviewReady(w, catalog, seconds, restored, built);
    });
}

void onDisplayPyramidBuilt(TarvikMainWindow& window, bool ok, double seconds, const QString& error,
                           const std::shared_ptr<StreamingProjectCatalog>& catalog) {
    // Cleared before the refresh is requested, since a refresh that sees a running build may stop
    // to wait for its preview. It is cleared even if the collection has changed, or no later build
    // could start.
    tasksOf(window).shared->pyramidBuildRunning = false;
    if (ok)
        window.appendLog(QStringLiteral("Display pyramid ready in %1 s | zooming now reads only the visible detail "
                                        "from the local index; source data unchanged.")
                             .arg(QString::number(seconds, 'f', 1)));
    else
        window.appendLog(QStringLiteral("Display pyramid warning: ") + error +
                         QStringLiteral(" | falling back to direct source reads for this session."));
    window.setBackgroundStatus(ok ? QStringLiteral("Display pyramid ready")
                                  : QStringLiteral("Display pyramid unavailable; using direct source reads"),
                               100);
    if (window.sceneModel->catalog == catalog)
        window.requestStreamingRefresh();
}

// Runs on a pool thread and reaches the window only through posted calls. The catalog and the
// shared flags are held by shared pointers, so they stay valid if the window closes first.
void displayPyramidBuildTask(std::shared_ptr<StreamingProjectCatalog> catalog,
                             std::shared_ptr<StreamedDisplayShared> shared,
                             std::chrono::steady_clock::time_point start, QPointer<TarvikMainWindow> window) {
    int lastPercent = -1;
    const CatalogProgress progress = [&](double fraction, const std::string& text) {
        const int percent = static_cast<int>(fraction * 100.0);
        // Posts only when the whole percent changes: 0.421 and 0.428 both give 42 and cause one
        // message, which keeps the GUI event queue short.
        if (percent != lastPercent) {
            lastPercent = percent;
            const QString status =
                QStringLiteral("Building display pyramid %1% | %2").arg(percent).arg(QString::fromStdString(text));
            postToWindow(window, [status, percent](TarvikMainWindow& w) { w.setBackgroundStatus(status, percent); });
        }
        // The return value tells the build whether to go on, so a stop request takes effect at the
        // next report.
        return tarvikDisplayPyramidMayContinue(*shared);
    };
    const std::function<void()> preview = [window] {
        postToWindow(window, [](TarvikMainWindow& w) {
            w.appendLog(QStringLiteral("Display pyramid: uniform preview ready; the multi-resolution index continues "
                                       "in the background."));
            w.requestStreamingRefresh();
        });
    };
    std::string error;
    const bool ok = catalog->build_pyramids(error, progress, preview);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const QString text = QString::fromStdString(error);
    // Posted on success and on failure, because the handler is what clears the running flag.
    postToWindow(window, [ok, seconds, text, catalog](TarvikMainWindow& w) {
        onDisplayPyramidBuilt(w, ok, seconds, text, catalog);
    });
}

} // namespace

StreamedDisplayHold::StreamedDisplayHold(TarvikMainWindow& window) : window_(window) {
    // Counted before the wait, so that events processed below cannot start another read.
    ++tasksOf(window).holds;
    // The flag is cleared on this same thread, so the loop has to process events; just blocking
    // would never end. User input is left out, so no command can start in the middle of the wait.
    while (window.streamingRefreshRunning)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 25);
}

StreamedDisplayHold::~StreamedDisplayHold() {
    StreamedDisplayTasks& tasks = tasksOf(window_);
    // Holds may nest. Only the last one to go replays a refresh, and only if one was turned away
    // meanwhile.
    if (--tasks.holds > 0 || !tasks.refreshHeld)
        return;
    tasks.refreshHeld = false;
    // Quietly: the work that held the display has set its own status (a
    // Catalog run its completion), which a preview notice must not replace.
    window_.scheduleStreamingRefresh();
}

// --- Rectangle and budget ---------------------------------------------------------------------

StreamedRegionRequest tarvikPlanStreamed3DRegion(const Rect& unionRect, std::uint64_t selectedPoints,
                                                 std::size_t selectedCount, bool anyPyramid, bool haveView,
                                                 const std::optional<Rect>& footprint, const Rect& focus,
                                                 std::uint64_t displayBudget, bool autoThreshold,
                                                 std::uint64_t thresholdPoints) {
    StreamedRegionRequest out;
    out.main = unionRect;
    // The automatic cap is 15 million points; a cap set by hand is raised to at least 1 million.
    const std::uint64_t cap = autoThreshold ? 15'000'000 : std::max<std::uint64_t>(thresholdPoints, 1'000'000);
    // With the automatic cap and a display budget of 3 million, 40 million selected points give 15
    // million and 2 million selected points give 3 million.
    out.budget = std::min(cap, std::max(displayBudget, selectedPoints));
    // Without a view, or for a single source with no pyramid, the whole union is read with the
    // budget above.
    if (!haveView || !(anyPyramid || selectedCount > 1))
        return out;
    if (footprint) {
        const Rect& f = *footprint;
        // Widens the footprint by 15 percent on each side, so 0 to 100 becomes -15 to 115 and
        // small camera moves stay covered. If it misses the sources altogether, the union is kept.
        const double wx = 0.15 * (f[2] - f[0]);
        const double wy = 0.15 * (f[3] - f[1]);
        Rect cut;
        if (intersect({f[0] - wx, f[1] - wy, f[2] + wx, f[3] + wy}, unionRect, cut))
            out.main = cut;
    }
    if (selectedCount > 1) {
        Rect near;
        // The split pays off only when the near part is under a quarter of the whole. For a 1000
        // by 1000 region, a 400 by 400 focus splits (1,000,000 > 640,000) and a 600 by 600 one
        // does not (1,440,000).
        if (intersect(focus, out.main, near) && area(out.main) > 4.0 * area(near)) {
            out.second = out.main;
            out.hasSecond = true;
            out.main = near;
        }
    }
    // A view-based read replaces the earlier budget with a fixed one, which depends only on
    // whether one source or several are shown.
    out.budget = selectedCount == 1 ? 5'000'000 : 2'500'000;
    return out;
}

bool tarvikPlanStreamed2DRegion(const Rect& visible, const Rect& collection, bool pixelBudget, double widgetWidth,
                                double widgetHeight, double pixelRatio, std::uint64_t displayBudget,
                                StreamedRegionRequest& out) {
    out = StreamedRegionRequest{};
    // The margin is 12 percent of the view on each side, but at least one unit, so a tiny view
    // still gets one.
    const double mx = std::max(0.12 * (visible[2] - visible[0]), 1.0);
    const double my = std::max(0.12 * (visible[3] - visible[1]), 1.0);
    // The view lies off the collection; the caller then starts no read and the present points
    // stay.
    if (!intersect({visible[0] - mx, visible[1] - my, visible[2] + mx, visible[3] + my}, collection, out.main))
        return false;
    // The zoom is a ratio of lengths. A 1000 by 1000 collection seen through a 250 by 250 region
    // gives 4, a factor of 0.93, and from a display budget of 3 million about 2.79 million points.
    const double zoom = std::sqrt(std::max(area(collection), 1.0) / std::max(area(out.main), 1.0));
    const double factor = 0.12 * std::clamp(zoom, 1.0, 12.0) + 0.45;
    out.budget = static_cast<std::uint64_t>(
        std::clamp(factor * static_cast<double>(displayBudget), 250'000.0, 5'000'000.0));
    // With a pyramid or several sources the screen sets the budget instead: 1920 by 1080 at ratio
    // 1 gives 3,110,400 points, while 800 by 600 gives 720,000 and is raised to 1.5 million.
    if (pixelBudget)
        out.budget = static_cast<std::uint64_t>(
            std::clamp(widgetWidth * widgetHeight * pixelRatio * pixelRatio * 1.5, 1'500'000.0, 6'000'000.0));
    return true;
}

bool tarvikStreamedRefreshSkips(const StreamedViewState& state, const Rect& main, std::uint64_t dataRevision,
                                bool residentEmpty) {
    // Without a valid last region of the same data revision, or with no points loaded, there is
    // nothing to reuse.
    if (!state.streamedExtentValid || state.streamedRevision != dataRevision || residentEmpty)
        return false;
    const Rect& last = state.streamedExtent;
    constexpr double tol = 1e-6;
    // The tolerance absorbs rounding, so an unchanged rectangle is not taken for one outside the
    // last.
    const bool inside = main[0] >= last[0] - tol && main[1] >= last[1] - tol && main[2] <= last[2] + tol &&
                        main[3] <= last[3] + tol;
    // Lying inside is not enough, as a closer view needs denser points: going from 100 by 100 to
    // 50 by 50 changes the level from 39 to 33 and forces a read.
    return inside && zoomLevel(main) == state.streamedZoomBucket;
}

// --- The background read ----------------------------------------------------------------------

StreamingViewResult tarvikStreamVisibleRegion(const StreamingTaskInputs& in) {
    // Runs on a pool thread and works from its inputs alone, without touching the window or the
    // scene.
    const auto start = std::chrono::steady_clock::now();
    StreamingViewResult result;
    // The revision and the catalog travel with the points, so the result states which data it was
    // read for.
    result.selectionRevision = in.revision;
    result.catalog = in.catalog;
    result.extent = in.request.main;
    result.viewBased = true;
    result.budget = in.request.budget;
    if (!in.catalog) {
        result.error = "No streamed collection.";
        return result;
    }
    const std::optional<std::vector<std::uint64_t>> filter = in.selected;
    const Rect& m = in.request.main;
    result.ok = stream_catalog_region(in.catalog, m[0], m[1], m[2], m[3], in.request.budget, 15, result.points,
                                      result.error, filter, true, in.topView);
    // The wide surroundings are an extra: they wait until the display index is complete, and a
    // failed read of them leaves the near points as a good result.
    if (result.ok && in.request.hasSecond && !in.catalog->needs_display_index()) {
        std::vector<Point> wide;
        std::string ignored;
        const Rect& s = in.request.second;
        if (stream_catalog_region(in.catalog, s[0], s[1], s[2], s[3], 500'000, 15, wide, ignored, filter, true, false)) {
            // Exactly the room needed: an insert past the capacity would
            // double the near points' array.
            result.points.reserve(result.points.size() + wide.size());
            result.points.insert(result.points.end(), wide.begin(), wide.end());
        }
    }
    // Built after the wide points are appended, since it has to cover the final array. Top views
    // and sets of up to 200,000 points go without it.
    if (result.ok && !in.topView && result.points.size() > 200'000) {
        result.lod = std::make_shared<PrebuiltPointLod>();
        result.lod->build(result.points);
    }
    result.readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

StreamingViewResult tarvikTakeStreamingResult(QFuture<StreamingViewResult> future) {
    // A throwing move would make the take a copy.
    static_assert(std::is_nothrow_move_constructible_v<StreamingViewResult>);
    // Moves the points out instead of copying them, so the future holds no result afterwards and
    // can be taken only once.
    return future.takeResult();
}

// --- Window operations ------------------------------------------------------------------------

void tarvikInstallStreamedDisplay(TarvikMainWindow& window) {
    StreamedDisplayTasks& tasks = tasksOf(window);
    // Created once, so a repeated install does not connect the handler twice.
    if (!tasks.watcher) {
        tasks.watcher = new QFutureWatcher<StreamingViewResult>(&window);
        TarvikMainWindow* w = &window;
        QObject::connect(tasks.watcher, &QFutureWatcherBase::finished, &window, [w] {
            StreamedDisplayTasks& t = tasksOf(*w);
            // A cancelled or failed task has no result to take. The running flag must be cleared
            // here, or later refreshes would return at once and a hold would wait without end.
            if (!t.watcher || t.watcher->future().isCanceled() || t.watcher->future().resultCount() == 0) {
                w->streamingRefreshRunning = false;
                return;
            }
            // The watcher belongs to the window, so its signal arrives on the GUI thread and the
            // scene can be changed directly.
            tarvikApplyStreamingViewResult(*w, w->streamedView, tarvikTakeStreamingResult(t.watcher->future()));
        });
    }
    // A new window starts a new session of background reads.
    set_process_cancel_requested(false);
    window.streamingViewRunner = [w = &window](bool) { tarvikRefreshStreamingView(*w); };
}

bool tarvikDisplayPyramidMayContinue(const StreamedDisplayShared& shared) {
    // The first flag stops the builds of one window, the second stops background work in the whole
    // process. Both are read from the pool thread during a build.
    return !shared.stopPyramidBuild.load() && !process_cancel_requested();
}

void tarvikStartDisplayPyramidBuild(TarvikMainWindow& window) {
    const std::shared_ptr<StreamingProjectCatalog> catalog = window.sceneModel->catalog;
    if (!catalog)
        return;
    StreamedDisplayTasks& tasks = tasksOf(window);
    // The exchange tests and sets the flag in one step, so a refresh that still wants a pyramid
    // cannot start a second build.
    if (tasks.shared->pyramidBuildRunning.exchange(true))
        return;
    // Resets a stop request left from an earlier build, which would end this one at its first
    // report.
    tasks.shared->stopPyramidBuild = false;
    window.displayCancel = false;
    // Quitting stops the build at its next progress report.
    static bool quitHooked = false;
    // The static flag keeps repeated builds from stacking up quit handlers. The handler holds a
    // guarded pointer, as the window may be gone by then.
    if (!quitHooked && qApp) {
        quitHooked = true;
        QPointer<TarvikMainWindow> guarded(&window);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [guarded] {
            if (!guarded)
                return;
            guarded->displayCancel = true;
            if (guarded->streamedView.tasks)
                guarded->streamedView.tasks->shared->stopPyramidBuild = true;
        });
    }
    window.appendLog(QStringLiteral("Display pyramid: building a one-time multi-resolution display index for %1 source "
                                    "file(s); a uniform preview appears first and source data is unchanged. During "
                                    "the build each file is shown from its uniform stride sample, so tiles are never "
                                    "left out.")
                         .arg(static_cast<qulonglong>(catalog->sources.size())));
    window.setBackgroundStatus(QStringLiteral("Building display pyramid..."), 0);
    (void)QtConcurrent::run(QThreadPool::globalInstance(), displayPyramidBuildTask, catalog, tasks.shared,
                            std::chrono::steady_clock::now(), QPointer<TarvikMainWindow>(&window));
}

void tarvikReportOverviewProgress(TarvikMainWindow& window) {
    StreamedDisplayTasks& tasks = tasksOf(window);
    const std::shared_ptr<StreamingProjectCatalog> catalog = window.sceneModel->catalog;
    if (!catalog) {
        if (tasks.overviewTimer)
            tasks.overviewTimer->stop();
        return;
    }
    std::uint64_t total = 0, done = 0;
    {
        // The overview is filled in from another thread, so the entries are counted under its
        // lock.
        std::lock_guard lock(catalog->top_surface_lock);
        for (std::size_t i = 0; i < catalog->sources.size(); ++i) {
            const CatalogSource& s = catalog->sources[i];
            // These sources are left out of the total as well as the count, so that the two can
            // meet.
            if (s.cloud_optimized || s.clip_product)
                continue;
            ++total;
            // The entry list may be shorter than the source list; missing entries count as not yet
            // read.
            if (i < catalog->top_surface_entries.size() && catalog->top_surface_entries[i])
                ++done;
        }
    }
    // Also covers a total of zero, which keeps the division below defined. With 30 of 120 tiles
    // read the status shows 25 percent.
    if (done >= total) {
        if (tasks.overviewTimer)
            tasks.overviewTimer->stop();
        return;
    }
    window.setBackgroundStatus(QStringLiteral("Preparing the overview of the collection in the background: %1 of %2 "
                                              "tiles read. The view fills in as it is ready; zoom in for full detail "
                                              "at any time.")
                                   .arg(static_cast<qulonglong>(done))
                                   .arg(static_cast<qulonglong>(total)),
                               static_cast<int>(done * 100 / total));
}

void tarvikRefreshStreamingView(TarvikMainWindow& window) {
    QtSceneModel& scene = *window.sceneModel;
    StreamedDisplayTasks& tasks = tasksOf(window);
    // One read at a time: while one is running, further calls return here without being queued.
    if (!scene.pointCloudVisible || !scene.streaming || !scene.catalog || window.streamingRefreshRunning ||
        !window.mapCanvas || !tasks.watcher || window.streamedView.flightDisplayHold)
        return;
    if (!window.displayMayReplaceScene()) {
        // Recorded instead of dropped, so the request can be taken up once the scene may be
        // replaced.
        window.streamingRefreshDeferred = true;
        return;
    }
    if (tasks.holds > 0) {
        // The destructor of the last StreamedDisplayHold sees this flag and schedules the refresh
        // again.
        tasks.refreshHeld = true;
        return;
    }
    // The local shared pointer keeps the catalog alive for this call and for the tasks started
    // from it.
    const std::shared_ptr<StreamingProjectCatalog> catalog = scene.catalog;
    std::vector<std::uint64_t> selected;
    // A source without a flag counts as shown: three sources with the flags true and false select
    // 0 and 2.
    for (std::size_t i = 0; i < catalog->sources.size(); ++i)
        if (i >= window.sourceDisplayFlags.size() || window.sourceDisplayFlags[i])
            selected.push_back(i);
    // Nothing is selected, so the old points are cleared instead of staying on screen.
    if (selected.empty()) {
        scene.adopt_points({});
        scene.pointCloudVisible = false;
        window.refreshViews(4);
        return;
    }

    // Pyramid trigger: the first eligible source of the whole collection
    // without an open pyramid and without a failed build.
    bool pyramidWanted = false;
    // Looks at the whole collection, hidden sources included, and stops at the first one that
    // wants a pyramid.
    for (std::size_t i = 0; i < catalog->sources.size() && !pyramidWanted; ++i)
        pyramidWanted = catalog->needs_display_pyramid(i);
    if (pyramidWanted)
        tarvikStartDisplayPyramidBuild(window);
    // Until the first pass has produced preview points there is nothing to draw. The build's
    // preview callback requests a new refresh, so returning here loses nothing.
    if (tasks.shared->pyramidBuildRunning) {
        std::shared_lock lock(catalog->display_lock);
        if (catalog->preview_points.empty()) {
            lock.unlock();
            window.setStatus(QStringLiteral("Preparing the display index (first pass over the source file)..."), -1);
            return;
        }
    }

    // The top surface of a collection of tiles, once per catalog.
    if (tasks.overviewCatalog != catalog.get() && catalog->needs_display_index()) {
        // Noted before the task starts, so that refreshes during the build do not start it again
        // for the same catalog.
        tasks.overviewCatalog = catalog.get();
        std::filesystem::path cache;
        if (!window.projectFolderPath.isEmpty())
            cache = std::filesystem::path(window.projectFolderPath.toStdString()) / "Cache" /
                    "display_top_surface.bin";
        if (!cache.empty()) {
            // The error is ignored on purpose: without the folder the overview is still built and
            // only the saved copy is affected.
            std::error_code ec;
            std::filesystem::create_directories(cache.parent_path(), ec);
        }
        // One timer serves later catalogs too; it stops itself when the count is complete or the
        // collection is closed.
        if (!tasks.overviewTimer) {
            tasks.overviewTimer = new QTimer(&window);
            tasks.overviewTimer->setInterval(1000);
            TarvikMainWindow* w = &window;
            QObject::connect(tasks.overviewTimer, &QTimer::timeout, &window, [w] { tarvikReportOverviewProgress(*w); });
        }
        tasks.overviewTimer->start();
        (void)QtConcurrent::run(QThreadPool::globalInstance(), buildDisplayOverviewTask, catalog,
                                QPointer<TarvikMainWindow>(&window), cache);
    }

    bool anyPyramid = false;
    if (!scene.source_paths.empty())
        for (std::uint64_t i : selected)
            anyPyramid = anyPyramid || catalog->display_pyramid(i) != nullptr;

    StreamedRegionRequest request;
    const bool for3D = window.refreshFor3D;
    if (for3D) {
        // An inside-out rectangle, so the first source's extent replaces all four sides.
        Rect u{1e300, 1e300, -1e300, -1e300};
        std::uint64_t points = 0;
        for (std::uint64_t i : selected) {
            const Rect e = localExtent(*catalog, catalog->sources[i]);
            u = {std::min(u[0], e[0]), std::min(u[1], e[1]), std::max(u[2], e[2]), std::max(u[3], e[3])};
            points += catalog->sources[i].header.point_count;
        }
        // Left empty when the view sees no ground; the plan then keeps the union of the sources.
        std::optional<Rect> footprint;
        Rect focus{};
        if (window.cloudView) {
            Rect seen{};
            if (window.cloudView->visibleGroundFootprint(seen))
                footprint = seen;
            focus = window.cloudView->focusWindow();
        }
        request = tarvikPlanStreamed3DRegion(u, points, selected.size(), anyPyramid, window.cloudView != nullptr,
                                             footprint, focus, scene.streamingBudget, scene.full3DThresholdAuto,
                                             scene.full3DThresholdPoints);
        // The same condition under which the plan cuts the region to the view, so whole-union
        // reads are not recorded.
        if (window.cloudView && (anyPyramid || selected.size() > 1))
            window.lastRequestFootprint = request.main;
    } else {
        const CatalogBounds& b = catalog->local_bounds;
        const double ratio = window.mapCanvas->devicePixelRatioF();
        if (!tarvikPlanStreamed2DRegion(window.mapCanvas->visibleMapExtent(), {b.min_x, b.min_y, b.max_x, b.max_y},
                                        anyPyramid || selected.size() > 1, window.mapCanvas->width(),
                                        window.mapCanvas->height(), ratio, scene.streamingBudget, request))
            return;
    }

    // Comes after the pyramid and overview checks, so those builds start even when no new points
    // need to be read.
    if (tarvikStreamedRefreshSkips(window.streamedView, request.main, scene.streamingSelectionRevision,
                                   scene.points.empty())) {
        window.streamingRefreshRunning = false;
        return;
    }

    // Set before the task is queued, so that a refresh arriving in the meantime finds it.
    window.streamingRefreshRunning = true;
    window.setStatus(QStringLiteral("Streaming %1 from %2 selected source file(s)...")
                         .arg(for3D ? QStringLiteral("stable 3D display") : QStringLiteral("2D view"))
                         .arg(selected.size()),
                     -1);
    // The task gets its own copies, so later changes to the window or the scene cannot reach a
    // running read.
    StreamingTaskInputs inputs;
    inputs.catalog = catalog;
    inputs.request = request;
    // Moved only now, because the status text above still needed its size.
    inputs.selected = std::move(selected);
    inputs.revision = scene.streamingSelectionRevision;
    inputs.topView = !for3D;
    tasks.watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [inputs = std::move(inputs)] {
        return tarvikStreamVisibleRegion(inputs);
    }));
}

} // namespace tarvik
