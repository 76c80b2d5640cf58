// The clip layer and Quick Clip groups of the UI regression run: a clip of
// resident points written as a new source that keeps every LAS attribute, the
// layer toggles that neither reload nor copy the resident points, the Quick
// Clip preview counts with cancel, and the Quick Clip popup whose apply
// leaves both cameras alone.

#include "selfcheck/ui_regression_clip_groups.h"

#include <QAction>
#include <QLabel>
#include <QTimer>
#include <QToolBar>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "pointcloud/load_transform.h"
#include "pointcloud/point_cloud.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_box_closer.h"
#include "selfcheck/ui_regression_run.h"
#include "clip_ui/quick_clip.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

std::size_t visiblePoints(const QtSceneModel& scene)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        if (scene.isPointVisible(scene.points[i], i))
            ++count;
    return count;
}

std::size_t setMaskEntries(const QtSceneModel& scene)
{
    std::size_t count = 0;
    for (std::uint8_t entry : scene.quickClipMask)
        if (entry)
            ++count;
    return count;
}

constexpr std::uint8_t kOverlapBit = 0x08;

// The resident points of the two fixtures: a clip layer selects points the
// cloud already holds and adds none of its own.
constexpr std::size_t kFixturePoints = 24;

// The display tick of each source as the layer tree shows it: the streamed
// collection's flags, else the resident cloud's enabled bits.
std::vector<bool> displayedSources(const TarvikMainWindow& window)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (scene.streaming)
        return window.sourceDisplayFlags;
    std::vector<bool> shown;
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
        shown.push_back(scene.is_source_enabled(i));
    return shown;
}

void clipLayerSteps(TarvikMainWindow& window, UiRegressionRecord& record)
{
    QtSceneModel& scene = *window.sceneModel;
    // The first three resident points, the first carrying values only the
    // LAS 1.4 point records hold. Without an outline the layer selects
    // exactly these points, whichever way the Quick Clip mode was left.
    std::vector<Point> selection(scene.points.begin(), scene.points.begin() + 3);
    selection[0].classification = 200;
    selection[0].return_number = 9;
    selection[0].number_of_returns = 10;
    selection[0].scanner_channel = 2;
    selection[0].flags |= kOverlapBit;
    selection[0].scan_angle = 12.006f;
    const Point* storage = scene.points.data();
    record.check(tarvikAddClippedSelectionAsSource(window, selection, QStringLiteral("RegressionClip"), {}),
                 QStringLiteral("clip written and registered"));
    if (window.streamingRefreshTimer)
        window.streamingRefreshTimer->stop();

    const ClipLayer* layer =
        scene.source_paths.empty() ? nullptr : scene.find_clip_layer(scene.source_paths.back());
    record.check(scene.source_paths.size() == 3 && scene.points.size() == kFixturePoints &&
                     scene.points.data() == storage && !scene.streaming && layer &&
                     layer->indices == std::vector<std::uint32_t>{0, 1, 2},
                 QStringLiteral("resident original and clip retained without original reload"));

    // The clip on its own: its source's other points stay hidden.
    window.setSourceDisplayed(0, false);
    window.setSourceDisplayed(1, false);
    record.check(visiblePoints(scene) == 3, QStringLiteral("only three clipped points visible"));

    window.setSourceDisplayed(2, false);
    window.setSourceDisplayed(0, true);
    record.check(visiblePoints(scene) == 12 && scene.points.data() == storage,
                 QStringLiteral("original layer toggles without reloading or copying point data"));

    window.setSourceDisplayed(0, false);
    window.setSourceDisplayed(2, true);
    record.check(displayedSources(window) == std::vector<bool>{false, false, true} && visiblePoints(scene) == 3,
                 QStringLiteral("only output layer displayed"));
    record.check(window.workflowInputSources.size() == 3 && !window.workflowInputSources.back(),
                 QStringLiteral("derived clip excluded from processing by default"));

    PointCloud reopened;
    std::string error;
    const bool loaded = !scene.source_paths.empty() &&
                        reopened.load(scene.source_paths.back(), 100, PointCloudLoadTransform{}, error);
    record.check(loaded && reopened.points.size() == 3, QStringLiteral("saved clip reopens with expected point count"));
    if (reopened.points.empty())
        return;
    const Point& last = reopened.points.back();
    record.check(last.gps_time == 123456789.125 && last.point_source_id == 513 && last.return_number == 2 &&
                     last.number_of_returns == 3 && last.flags == 53 && last.red == 255,
                 QStringLiteral("clip preserves standard attributes and RGB"));
    const Point& first = reopened.points.front();
    record.check(first.classification == 200 && first.return_number == 9 && first.number_of_returns == 10 &&
                     first.scanner_channel == 2 && (first.flags & kOverlapBit) != 0 &&
                     std::abs(double(first.scan_angle) - 12.006) < 0.004,
                 QStringLiteral("clip preserves extended LAS 1.4 attributes"));
}

// With only the clip layer shown, the three points it selects (resident
// points 0, 1 and 2) are the visible ones.
void quickClipPreviewSteps(TarvikMainWindow& window, UiRegressionRecord& record)
{
    QtSceneModel& scene = *window.sceneModel;
    if (scene.points.size() < kFixturePoints) {
        record.check(false, QStringLiteral("Quick Clip preview fixture retains the expected 24 resident points"));
        return;
    }
    window.quickClip.keepInside = false;
    const Point* storage = scene.points.data();
    tarvikPreviewQuickClip(window, {scene.points[1], scene.points[2]}, QStringLiteral("OUT regression"));
    record.check(setMaskEntries(scene) == 1 && window.quickClip.selection.size() == 2,
                 QStringLiteral("OUT removes one visible point and keeps two; hidden originals excluded"));
    const QString counter = window.quickClip.label ? window.quickClip.label->text() : QString();
    record.check(counter.contains(QStringLiteral("Remove 1")) && counter.contains(QStringLiteral("Save 2")),
                 QStringLiteral("explicit keep/remove counts"));

    tarvikCancelQuickClip(window);
    record.check(scene.points.data() == storage && scene.points.size() == kFixturePoints && !scene.quickClipPreview,
                 QStringLiteral("cancel restores appearance without replacing resident data"));

    window.quickClip.keepInside = true;
    tarvikPreviewQuickClip(window, {scene.points[1]}, QStringLiteral("IN regression"));
    record.check(setMaskEntries(scene) == 1 && window.quickClip.selection.size() == 1,
                 QStringLiteral("IN retains only selected visible point"));
    tarvikCancelQuickClip(window);
}

} // namespace

void tarvikUiRegressionClipLayerGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString&)
{
    CheckBoxCloser closer;
    if (window.sceneModel->points.size() > 2)
        clipLayerSteps(window, record);
    quickClipPreviewSteps(window, record);
}

void tarvikUiRegressionQuickClipCameraGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString&)
{
    QtSceneModel& scene = *window.sceneModel;
    if (scene.points.empty())
        return;
    CheckBoxCloser closer;
    TarvikPointCloudView* view = window.cloudView;
    TarvikMapCanvas* map = window.mapCanvas;
    const CameraView camera = view ? view->cameraState() : CameraView{};
    const std::array<double, 4> extent = map ? map->visibleMapExtent() : std::array<double, 4>{};

    window.quickClip.in3D = true;
    window.quickClip.keepInside = true;
    tarvikPreviewQuickClip(window, {scene.points[0]}, QStringLiteral("Camera regression"));
    QToolBar* bar = window.quickClip.toolbar;
    QAction* cancel = window.quickClip.cancelAction;
    record.check(bar && cancel && bar->width() >= 760 && bar->actionGeometry(cancel).right() < bar->width(),
                 QStringLiteral("Quick Clip popup exposes Apply and Cancel with expanded counter text"));

    tarvikApplyQuickClip(window);
    const CameraView after = view ? view->cameraState() : CameraView{};
    const std::array<double, 4> extentAfter = map ? map->visibleMapExtent() : std::array<double, 4>{};
    const bool sameCamera = after.yaw == camera.yaw && after.pitch == camera.pitch && after.zoom == camera.zoom &&
                            after.panX == camera.panX && after.panY == camera.panY &&
                            after.pivotX == camera.pivotX && after.pivotY == camera.pivotY &&
                            after.pivotZ == camera.pivotZ;
    record.check(view && map && sameCamera && extentAfter == extent,
                 QStringLiteral("applying Quick Clip preserves the 3D camera and 2D zoom"));
}

} // namespace tarvik
