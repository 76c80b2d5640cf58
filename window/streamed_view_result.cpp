/*
 * Applies a finished background read to the window: the points go into the scene model, then the
 * revisions, colours, views and status text follow. The helpers decide whether a read extends the
 * resident points or replaces them, judging by the rectangle and revision that the last applied
 * read left in the streamed-view state. A result that arrives too late, or while a tool is
 * running, is dropped before it touches the scene. Requests noted during a read are answered at
 * its end by one new refresh.
 */
#include "window/streamed_view_result.h"

#include <QAction>
#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <utility>

#include "catalog/streaming_project_catalog.h"
#include "lod/prebuilt_point_lod.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/tree_id_painting.h"

namespace tarvik {

// Upper limit for resident points after a merge: twice the budget, held within 2,000,000 and
// 8,000,000. A budget of 500,000 gives 2,000,000, one of 2,500,000 gives 5,000,000, and one of
// 5,000,000 is cut to 8,000,000.
std::uint64_t tarvikStreamedMergeCap(std::uint64_t budget) {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(2 * budget, 2'000'000), 8'000'000);
}

// Three steps per doubling of the area, so small size changes often keep the bucket. A 100 x 100
// rectangle gives floor(39.86) = 39; halving both sides quarters the area and gives 33. The 1e-9
// floor keeps an empty rectangle away from log2(0).
int tarvikStreamedZoomBucket(const std::array<double, 4>& e) {
    const double area = (e[2] - e[0]) * (e[3] - e[1]);
    return static_cast<int>(std::floor(3.0 * std::log2(std::max(area, 1e-9))));
}

// Merging suits zooming in: the new rectangle must lie within the last one, edges included, so its
// points only add detail. A result with a level of detail replaces the points instead, because
// that structure indexes its own array alone.
bool tarvikMergesStreamedResult(const StreamedViewState& state, const StreamingViewResult& result,
                                std::uint64_t residentPoints) {
    const auto& last = state.streamedExtent;
    const auto& e = result.extent;
    const bool inside = e[0] >= last[0] && e[1] >= last[1] && e[2] <= last[2] && e[3] <= last[3];
    return result.viewBased && state.streamedExtentValid && state.streamedRevision == result.selectionRevision &&
           inside && !result.lod && residentPoints > 0 &&
           residentPoints + result.points.size() <= tarvikStreamedMergeCap(result.budget);
}

void tarvikForgetStreamedRegion(TarvikMainWindow& window) {
    window.streamedView.streamedExtentValid = false;
    // A read under way would mark its rectangle valid again when applied; the flag prevents that,
    // though its points are still shown.
    if (window.streamingRefreshRunning)
        window.streamedView.runningReadOutdated = true;
}

void tarvikApplyStreamingViewResult(TarvikMainWindow& window, StreamedViewState& state, StreamingViewResult result) {
    window.streamingRefreshRunning = false;
    // Reading and clearing in one step makes the mark count for this read only, even when an early
    // return follows.
    const bool outdated = std::exchange(state.runningReadOutdated, false);
    if (state.flightDisplayHold) {
        window.streamingRefreshDeferred = false;
        return;
    }
    QtSceneModel& scene = *window.sceneModel;
    // The read belongs to another catalog or an earlier selection, so its points are discarded and
    // one new request also covers any deferred one.
    if (!scene.streaming || scene.catalog != result.catalog ||
        scene.streamingSelectionRevision != result.selectionRevision) {
        window.streamingRefreshDeferred = false;
        window.requestStreamingRefresh();
        return;
    }
    // An enabled stop action counts as a running tool. Adopting points now would replace the array
    // under it, so the result is dropped and the deferred flag stays set.
    if (window.stopAction && window.stopAction->isEnabled()) {
        window.streamingRefreshDeferred = true;
        window.appendLog(QStringLiteral(
            "Deferred streaming display refresh while a processing tool owns the resident point cache."));
        return;
    }
    if (state.previewProgress) {
        state.previewProgress->close();
        state.previewProgress->deleteLater();
    }
    state.previewProgress.clear();

    if (result.ok) {
        state.lastReadMs = result.readSeconds * 1000.0;
        // Must be decided before the scene's points and the recorded rectangle are overwritten
        // below.
        const bool merge = tarvikMergesStreamedResult(state, result, scene.points.size());
        if (merge) {
            std::vector<Point> combined;
            combined.reserve(scene.points.size() + result.points.size());
            combined.insert(combined.end(), scene.points.begin(), scene.points.end());
            combined.insert(combined.end(), result.points.begin(), result.points.end());
            scene.adopt_points(std::move(combined));
        } else {
            scene.adopt_points(std::move(result.points));
        }
        // The level of detail was built for the task's array; it now describes
        // the model's array, which took that array's contents.
        if (!merge && result.lod && window.cloudView) {
            result.lod->points = scene.points.data();
            result.lod->pointCount = scene.points.size();
            window.cloudView->setPendingLod(std::move(result.lod));
        }
        result.lod.reset();
        // The window's displayed-source selection decides which of the new
        // points are drawn.
        for (std::size_t i = 0; i < window.sourceDisplayFlags.size(); ++i)
            scene.set_source_enabled(i, window.sourceDisplayFlags[i]);
        // Example: a read made at revision 7 leaves the scene and the recorded value at 8, so the
        // next request carries 8 and may merge.
        ++scene.streamingSelectionRevision;
        // The streamed content changed: views and checks that key their
        // caches or waits on the display revision must see the new points.
        ++scene.displayRevision;
        // The revision is recorded after the views were told of the new
        // points: a later request made without any change of the selection
        // carries this value, so it can extend these points or be skipped.
        if (result.viewBased) {
            state.streamedExtent = result.extent;
            // An outdated read records its rectangle as invalid, so the next result replaces these
            // points.
            state.streamedExtentValid = !outdated;
            state.streamedZoomBucket = tarvikStreamedZoomBucket(result.extent);
            state.streamedRevision = scene.streamingSelectionRevision;
        }
        // Leaves colour mode 0 when no source has its own style and no resident point has RGB; an
        // empty result also meets this test.
        if (scene.colorMode == 0 && scene.sourceColorStyles.empty() &&
            std::none_of(scene.points.begin(), scene.points.end(), [](const Point& p) { return p.has_rgb != 0; })) {
            scene.colorMode = 1;
            ++scene.colorStyleGeneration;
        }
        if (scene.colorMode == 4 && !scene.trees.empty())
            tarvikPaintTreeIdFromTreeList(window);
        if (window.cloudView)
            window.cloudView->markPointsDirty();
        if (window.mapCanvas)
            window.mapCanvas->update();
        window.refreshViews(2);
        if (window.cloudView) {
            // The fit request is used once; later results keep the user's camera.
            if (state.fitCameraOnResult) {
                state.fitCameraOnResult = false;
                window.cloudView->resetCamera();
            } else {
                window.cloudView->update();
            }
        } else {
            state.fitCameraOnResult = false;
        }
        const QString resident = QString::number(static_cast<qulonglong>(scene.points.size()));
        const QString total = QString::number(static_cast<qulonglong>(scene.point_total));
        window.setStatus(QStringLiteral("Display: %1 / %2 points | Adaptive display | source data unchanged")
                             .arg(resident, total),
                         -1);
        const int mode = window.refreshFor3D ? 1 : 0;
        // Logs only when the view kind differs from the last one announced, so switching from 2D
        // to 3D and back logs again.
        if (mode != state.announcedAdaptiveMode) {
            state.announcedAdaptiveMode = mode;
            window.appendLog(QStringLiteral("Adaptive display ready (%1) | resident points=%2 | source points=%3 | "
                                            "read=%4 ms | further detail loads automatically as you zoom; these "
                                            "refreshes are not logged individually.")
                                 .arg(mode ? QStringLiteral("3D") : QStringLiteral("2D"), resident, total)
                                 .arg(static_cast<qlonglong>(result.readSeconds * 1000.0)));
        }
    } else if (!result.error.empty()) {
        // The resident points and their rectangle stay as they were after a failed read.
        state.fitCameraOnResult = false;
        const QString error = QString::fromStdString(result.error);
        window.appendLog(QStringLiteral("Streaming warning: ") + error);
        QMessageBox::warning(&window, QStringLiteral("Point-cloud preview"),
                             QStringLiteral("The adaptive preview could not be loaded.\n\n%1").arg(error));
    }
    if (window.streamingRefreshDeferred) {
        // Cleared before the call, so a deferral noted during the request is not lost.
        window.streamingRefreshDeferred = false;
        window.requestStreamingRefresh();
    }
}

} // namespace tarvik
