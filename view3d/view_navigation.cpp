// TarvikPointCloudView: the camera operations the program and the panel
// call (state, fly camera, pivot, zoom, pan, orbit, view direction, focus,
// pick rays), the measure starters, and the wheel and layer-drop events.

#include "view3d/point_cloud_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEasingCurve>
#include <QMimeData>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>

#include "scene/scene_model.h"
#include "view3d/navigation_overlays.h"
#include "view3d/view_focus.h"

namespace tarvik {

namespace {

// The data under this type is UTF-8 text of two fields split by "|", the second a decimal integer,
// as dropEvent reads it.
const char* kLayerMime = "application/x-tarvik-layer";

} // namespace

// --- Camera operations ----------------------------------------------------------------------------

CameraView TarvikPointCloudView::cameraState() const { return camera.state(); }

// With animationFrame set, the view also gets the stamps and the interaction note for a camera in
// motion; without it, only the state changes and the detail restarts.
void TarvikPointCloudView::setCameraState(const CameraView& view, bool animationFrame)
{
    camera.setState(view);
    if (animationFrame) {
        stampBoth();
        noteCameraInteraction();
    }
    restartDetail();
}

// Switches to a camera given by an eye and a target. The flag stays set across calls, so each
// animation frame just passes new positions; endFlyCamera, a wheel turn or animateViewDirection
// clears it.
void TarvikPointCloudView::setFlyCamera(const Vec3& eye, const Vec3& target, bool animationFrame)
{
    camera.flyCamera = true;
    camera.flyEye = eye;
    camera.flyTarget = target;
    if (animationFrame) {
        stampBoth();
        noteCameraInteraction();
    }
    restartDetail();
}

void TarvikPointCloudView::endFlyCamera()
{
    // Returning early lets wheelEvent call this on each wheel event without an extra detail
    // restart when no flight is on.
    if (!camera.flyCamera)
        return;
    camera.flyCamera = false;
    restartDetail();
}

void TarvikPointCloudView::centrePivotOnData()
{
    camera.centrePivotOn(dataCentre);
    restartDetail();
}

// Puts the pivot at the middle of the points now shown and pans so that this middle is where the
// view is centred. Walk mode and the fly camera are left alone, and without valid bounds nothing
// changes.
void TarvikPointCloudView::centrePivotOnDisplayedPoints()
{
    if (!model || walkMode || camera.flyCamera)
        return;
    const SceneBounds bounds = composeSceneBounds(*model, displayedBounds);
    if (!bounds.valid || !displayedBounds.valid)
        return;
    // The frame normalises by the scene bounds, which a multi-source cloud
    // keeps at its whole extent while sources are switched off.
    const FrameContext frame = makeFrameContext(bounds, model->verticalExaggeration);
    // The floor keeps the two divisions below finite when the bounds have no size, as with a
    // single point.
    const double s = std::max(frame.scale, 1e-9);
    Vec3 centre{};
    for (int k = 0; k < 3; ++k)
        centre[k] = 0.5 * (displayedBounds.min[k] + displayedBounds.max[k]);
    camera.pivot = centre;
    camera.pivotValid = true;
    // Pan is in normalised frame units and runs opposite to the offset. With a frame centre of
    // 100, a scale of 50 and a displayed centre of 120, panX becomes -(120 - 100) / 50 = -0.4.
    // Height needs no pan term, as only the pivot carries it.
    camera.panX = static_cast<float>(-(centre[0] - frame.centre[0]) / s);
    camera.panY = static_cast<float>(-(centre[1] - frame.centre[1]) / s);
    restartDetail();
    update();
}

void TarvikPointCloudView::resetCamera()
{
    camera.reset();
    // The drag flags go with the old camera, so a drag under way doesn't count as continuing on
    // the reset one.
    orbitDragging = false;
    panDragging = false;
    restartDetail();
    cameraChanged();
}

void TarvikPointCloudView::zoomIn()
{
    stampBoth();
    camera.zoomIn();
    restartDetail();
    repaintAfter(240);
    cameraChanged();
}

void TarvikPointCloudView::zoomOut()
{
    stampBoth();
    camera.zoomOut();
    restartDetail();
    repaintAfter(240);
    cameraChanged();
}

void TarvikPointCloudView::panByPixels(float dx, float dy)
{
    // A running turn has to stop before the camera moves, or its next step would write its own
    // interpolated view over this change. The other direct moves below do the same.
    stopRunningTurn();
    stampBoth();
    camera.panByPixels(dx, dy, width(), height());
    restartDetail();
    repaintAfter(220);
    cameraChanged();
}

void TarvikPointCloudView::orbitBy(float dYaw, float dPitch)
{
    stopRunningTurn();
    stampBoth();
    camera.orbitBy(dYaw, dPitch);
    restartDetail();
    repaintAfter(220);
    cameraChanged();
}

void TarvikPointCloudView::setViewDirection(float yaw, float pitch)
{
    stopRunningTurn();
    camera.setViewDirection(yaw, pitch);
    orbitDragging = false;
    stampPoints();
    restartDetail();
    repaintAfter(220);
    cameraChanged();
}

// Turns the camera smoothly to the given angles. The old turn is stopped and the fly camera
// cleared before ViewTurn::towards reads the camera, so the new turn starts from where the view
// stands now.
void TarvikPointCloudView::animateViewDirection(float yaw, float pitch)
{
    if (walkMode)
        return;
    stopRunningTurn();
    camera.flyCamera = false;
    const ViewTurn turn = ViewTurn::towards(camera, yaw, pitch);
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(350);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The eased value, not the raw time, drives the turn: a quarter of the way through the 350 ms
    // it is 4 * 0.25^3 = 0.0625, and at half time it is 0.5.
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    // The turn is captured by value because the local is gone by the time the steps arrive.
    connect(animation, &QVariantAnimation::valueChanged, this, [this, turn](const QVariant& value) {
        turn.apply(camera, value.toDouble());
        orbitDragging = false;
        stampPoints();
        restartDetail();
    });
    // Qt emits finished only when the animation reaches its end. A turn cut short by
    // stopRunningTurn skips this and leaves the camera at the last step applied.
    connect(animation, &QVariantAnimation::finished, this, [this] {
        ViewTurn::finish(camera);
        repaintAfter(220);
        cameraChanged();
    });
    // Stored before the start so that stopRunningTurn can reach it; the animation deletes itself
    // once stopped.
    runningTurn = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TarvikPointCloudView::stopRunningTurn()
{
    if (runningTurn)
        runningTurn->stop();
}

void TarvikPointCloudView::setHeadingFromCompass(double heading)
{
    stopRunningTurn();
    camera.setHeading(heading);
    stampPoints();
    restartDetail();
    orbitDragging = false;
    cameraChanged();
}

void TarvikPointCloudView::focusOnExtent(double x1, double y1, double x2, double y2)
{
    // The corners may come in either order: x1 = 10 and x2 = 4 give x0 = 4 and xe = 10.
    const double x0 = std::min(x1, x2), xe = std::max(x1, x2);
    const double y0 = std::min(y1, y2), ye = std::max(y1, y2);
    // The negated comparisons reject NaN as well as an extent with no width or height.
    if (!(xe > x0) || !(ye > y0))
        return;
    // Without a model the height range stays a single level, that of the data centre.
    double zmin = dataCentre[2];
    double zmax = dataCentre[2];
    if (model)
        tarvikFocusElevationRange(*model, x0, y0, xe, ye, zmin, zmax);
    camera.focusOn(x0, y0, xe, ye, zmin, zmax, FrameNormalisation{dataCentre, dataScale});
    restartDetail();
    repaintAfter(180);
    cameraChanged();
}

std::array<double, 4> TarvikPointCloudView::focusWindow() const
{
    Extent6 e{0, 0, 0, 0, 0, 0};
    // The header extent takes precedence over the computed one. Entries 2 and 5 are skipped below,
    // as the window is horizontal only; with no model it is built from zeros.
    if (model)
        e = model->has_header_extent ? model->header_extent : model->extent;
    return cameraFocusWindow(e[0], e[1], e[3], e[4], camera);
}

bool TarvikPointCloudView::visibleGroundFootprint(std::array<double, 4>& rectangle) const
{
    // The footprint comes from the matrices last stored, so there is none until these are valid.
    // On this return the caller's rectangle is untouched.
    if (!matricesValid || !(dataScale > 0.0))
        return false;
    const double groundZ = camera.pivotValid ? camera.pivot[2] : dataCentre[2];
    return groundFootprint(lastModelView.data(), lastProjection.data(), FrameNormalisation{dataCentre, dataScale},
                           groundZ, rectangle);
}

bool TarvikPointCloudView::pickRayAt(QPointF widgetPosition, Vec3& origin, Vec3& direction) const
{
    if (!matricesValid)
        return false;
    const double ratio = devicePixelRatioF();
    const double wx = widgetPosition.x() * ratio;
    // Widget y runs down in logical pixels and viewport y runs up in device pixels. With a ratio
    // of 2 and a viewport from 0 to 1200, widget y 100 becomes 1200 - 200 = 1000.
    const double wy = lastViewport[1] + lastViewport[3] - widgetPosition.y() * ratio;
    return pickRay(lastModelView.data(), lastProjection.data(), lastViewport.data(), wx, wy, origin, direction);
}

// --- Measuring starters -------------------------------------------------------------------------------

void TarvikPointCloudView::startMeasure(int mode)
{
    measureActive = true;
    measureMode = mode;
    // Points left from an earlier measurement must not count towards the new one.
    measurePoints.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikPointCloudView::startMeasureHeight() { startMeasure(1); }
void TarvikPointCloudView::startMeasureDistance() { startMeasure(2); }
void TarvikPointCloudView::startMeasureSlope() { startMeasure(3); }
void TarvikPointCloudView::startPickElevation() { startMeasure(4); }

void TarvikPointCloudView::cancelMeasure()
{
    measureActive = false;
    measureMode = 0;
    measurePoints.clear();
    pickedPointIndex = -1;
    unsetCursor();
    update();
}

// --- Events ---------------------------------------------------------------------------------------------

void TarvikPointCloudView::wheelEvent(QWheelEvent* event)
{
    endFlyCamera();
    stampBoth();
    const std::optional<double> factor =
        wheelZoomFactor(event->angleDelta().y(), event->pixelDelta().y(), event->pixelDelta().isNull());
    // Accepted even when no factor results, so that the event doesn't pass on to the parent
    // widget.
    event->accept();
    if (!factor)
        return;
    // In walk mode the wheel belongs to the chase camera's distance.
    if (!walkMode) {
        camera.scaleZoom(*factor);
    } else if (walkView == 1) {
        // The distance stays within 2.5 to 40: 30 times a factor of 1.5 would be 45 and is held at
        // 40. In walk mode with another walkView value the wheel scales nothing.
        thirdPersonDistance = std::clamp(thirdPersonDistance * *factor, 2.5, 40.0);
        setWalkCameraDistance();
        placeChaseCamera();
    }
    restartDetail();
    repaintAfter(240);
    cameraChanged();
}

void TarvikPointCloudView::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers the later drop only if the drag was accepted on entry.
    if (event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(kLayerMime))) {
        event->acceptProposedAction();
        return;
    }
    QOpenGLWidget::dragEnterEvent(event);
}

void TarvikPointCloudView::dropEvent(QDropEvent* event)
{
    if (!event->mimeData() || !event->mimeData()->hasFormat(QString::fromLatin1(kLayerMime))) {
        QOpenGLWidget::dropEvent(event);
        return;
    }
    const QStringList parts =
        QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(kLayerMime))).split(QLatin1Char('|'));
    // A payload such as "abc|3" calls the handler with "abc" and 3. Any other number of fields
    // calls nothing, and a second field that is no number arrives as 0.
    if (parts.size() == 2 && onLayerDropped)
        onLayerDropped(parts[0], parts[1].toInt(nullptr, 10));
    event->acceptProposedAction();
}

} // namespace tarvik
