// TarvikPointCloudView: what the view does with the mouse. Orbit, pan and
// walk-look drags, dragging the scale and colour bars, point picking and the
// four measure modes, tree picking and its marker, the pivot marker, the
// right-button menu and the drawing of a 3D Quick Clip. The geometry rules
// are the free functions of picking.h and camera_math.h; the members here
// gather the view's state, call them and act on the answer.

#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QSettings>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scene/scene_model.h"
#include "view3d/navigation_overlays.h"
#include "view3d/point_buffer.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {

namespace {

// Reads the depth values of a window of the widget's framebuffer (rows from
// the bottom). A multisampled framebuffer cannot be read directly: its depth
// is resolved into a single-sampled one first. False when the read fails.
bool readDepthWindow(QOpenGLContext& context, unsigned int framebuffer, const DepthWindow& window,
                     std::vector<float>& depths)
{
    QOpenGLExtraFunctions* f = context.extraFunctions();
    // Empties the queue of earlier GL errors, so that the checks below speak only of this read.
    while (f->glGetError() != GL_NO_ERROR) {
    }
    // Each entry starts at 1.0, the far end of the depth range.
    depths.assign(static_cast<std::size_t>(window.columns) * static_cast<std::size_t>(window.rows), 1.0f);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    GLint sampleBuffers = 0;
    f->glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    if (sampleBuffers == 0) {
        f->glReadPixels(window.column0, window.row0, window.columns, window.rows, GL_DEPTH_COMPONENT, GL_FLOAT,
                        depths.data());
        return f->glGetError() == GL_NO_ERROR;
    }
    // The copy is only as large as the window, so it is cheap and its pixels start at 0, 0.
    QOpenGLFramebufferObject resolved(window.columns, window.rows, QOpenGLFramebufferObject::CombinedDepthStencil);
    if (!resolved.isValid())
        return false;
    f->glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved.handle());
    // Both rectangles have the same size because a multisampled blit cannot scale, and depth
    // allows only GL_NEAREST.
    f->glBlitFramebuffer(window.column0, window.row0, window.column0 + window.columns, window.row0 + window.rows, 0,
                         0, window.columns, window.rows, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolved.handle());
    f->glReadPixels(0, 0, window.columns, window.rows, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
    // This also catches a blit that GL refused, for instance because the depth formats differ.
    const bool ok = f->glGetError() == GL_NO_ERROR;
    // The widget's framebuffer is bound again before the temporary one is destroyed at the end of
    // the function.
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    return ok;
}

// A loop of `segments` points around `centre` in the plane spanned by the
// unit axes a and b.
void drawLoop(QOpenGLFunctions_2_1& gl, const Vec3& centre, const Vec3& a, const Vec3& b, double radius,
              int segments)
{
    gl.glBegin(GL_LINE_LOOP);
    for (int i = 0; i < segments; ++i) {
        // The last point stops one step short of the full turn, because GL_LINE_LOOP joins it to
        // the first: 4 segments give 0, 90, 180 and 270 degrees.
        const double angle = 2.0 * std::numbers::pi * i / segments;
        const double c = std::cos(angle) * radius, s = std::sin(angle) * radius;
        gl.glVertex3d(centre[0] + c * a[0] + s * b[0], centre[1] + c * a[1] + s * b[1],
                      centre[2] + c * a[2] + s * b[2]);
    }
    gl.glEnd();
}

QString onOff(bool on, const char* onText, const char* offText)
{
    return QString::fromUtf8(on ? onText : offText);
}

} // namespace

// --- Picking --------------------------------------------------------------------------------------------

FrameCamera TarvikPointCloudView::frameCamera() const
{
    // The matrices and the viewport come from the last frame drawn, while the widget size and
    // pixel ratio are read now. Before the first frame matricesValid tells callers that there is
    // nothing to project with.
    FrameCamera c;
    c.modelView = lastModelView;
    c.projection = lastProjection;
    c.viewport = lastViewport;
    c.matricesValid = matricesValid;
    c.dataCentre = dataCentre;
    c.dataScale = dataScale;
    c.widgetWidth = width();
    c.widgetHeight = height();
    c.devicePixelRatio = devicePixelRatioF();
    return c;
}

// Tries the depth buffer first when no measure mode is on, then the nearest cloud point along the
// ray through the pixel. picked is written only on success. pickedPointIndex names the cloud point
// when the ray found it, and is -1 when the position came from the drawn depth.
bool TarvikPointCloudView::pickPoint(QPoint position, Vec3& picked)
{
    const FrameCamera cam = frameCamera();
    if (!cam.usable() || !model)
        return false;
    const PickPixel pixel = pickDevicePixel(cam, position);

    // Outside the measure modes the drawn picture answers: whatever was drawn
    // nearest to the cursor, points or surfaces.
    if (measureMode == 0 && context() && context()->isValid()) {
        const DepthWindow window = pickDepthWindow(cam, pixel);
        std::vector<float> depths;
        // Mouse events arrive outside paintGL(), where the view's GL context need not be current.
        makeCurrent();
        const bool read = readDepthWindow(*context(), defaultFramebufferObject(), window, depths);
        doneCurrent();
        // A failed read or a window with nothing drawn gives no value, and the search goes on with
        // the ray.
        const std::optional<DepthPick> drawn = read ? nearestDepthPixel(depths, window, pixel) : std::nullopt;
        if (drawn) {
            const std::optional<Vec3> point = unprojectDepthPixel(cam, drawn->column, drawn->row, drawn->depth);
            // A drawn pixel that cannot be turned back into a position ends the pick; the ray is
            // not tried.
            if (!point)
                return false;
            picked = *point;
            pickedPointIndex = -1;
            return true;
        }
    }

    // Measures snap to a real point: the resident point nearest to the ray.
    Vec3 origin, direction;
    if (!devicePixelRay(cam, pixel.column, pixel.row, origin, direction))
        return false;
    const std::span<const Point> points = model->points;
    const std::span<const float> elevations = pointOrderElevations(*model);
    // The index is built at the first pick that needs it, or again when the number of points has
    // changed.
    if (lodIndex.order.size() != points.size())
        lodIndex.build(points, elevations, 8192, 10);
    // The search radius follows the zoom, the widget height and the drawn point size, and is
    // measured in normalised units like the ray.
    const double radius = pickRadiusNormalised(camera.zoom, cam.widgetHeight, model->pointSize);
    double x = 0.0, y = 0.0, z = 0.0;
    std::uint64_t index = 0;
    if (!lodIndex.pickNearestToRay(points, elevations, origin[0], origin[1], origin[2], direction[0], direction[1],
                                   direction[2], dataCentre[0], dataCentre[1], dataCentre[2], dataScale, radius, x, y,
                                   z, &index))
        return false;
    // Only the nearest point is considered. If the model does not let it be picked, the pick fails
    // and no farther point is tried.
    if (!pickablePoint(*model, index)) {
        pickedPointIndex = -1;
        return false;
    }
    picked = {x, y, z};
    pickedPointIndex = static_cast<std::int64_t>(index);
    restartDetail();
    return true;
}

bool TarvikPointCloudView::cameraEye(Vec3& eye) const
{
    const std::optional<Vec3> p = cameraEyePosition(frameCamera());
    if (!p)
        return false;
    eye = *p;
    return true;
}

// The member hides the free function of the same name, so the call below needs its namespace.
// pickTree() passes 0 as the filter, the highlight passes the id of the selected tree.
std::vector<TreePickTarget> TarvikPointCloudView::treePickTargets(std::uint32_t filter)
{
    if (!model)
        return {};
    return tarvik::treePickTargets(*model, filter);
}

// hasMetrics may be null when the caller does not need it. Both outputs are written only on a hit.
bool TarvikPointCloudView::pickTree(QPoint position, std::uint32_t& treeId, bool* hasMetrics)
{
    if (!model)
        return false;
    const FrameCamera cam = frameCamera();
    if (!cam.usable())
        return false;
    const std::optional<TreePick> pick = pickTreeAt(cam, treePickTargets(0), position, model->scale);
    if (!pick)
        return false;
    treeId = pick->treeId;
    if (hasMetrics)
        *hasMetrics = pick->hasMetrics;
    return true;
}

bool TarvikPointCloudView::isTreeBoxInView(double x, double y, double z, double halfWidth, double height) const
{
    return treeBoxInCameraView(frameCamera(), x, y, z, halfWidth, height);
}

bool TarvikPointCloudView::projectToWidgetPixels(double x, double y, double z, std::array<double, 2>& position) const
{
    const std::optional<QPointF> p = tarvik::projectToWidgetPixels(frameCamera(), {x, y, z});
    if (!p)
        return false;
    position = {p->x(), p->y()};
    return true;
}

// An id of 0 clears whatever is selected; another id clears only its own selection. With tree 7
// selected, a call with 9 changes nothing.
void TarvikPointCloudView::clearPickHighlight(std::uint32_t treeId)
{
    if (!treeSelected || (treeId != 0 && treeId != static_cast<std::uint32_t>(selectedTreeId)))
        return;
    treeSelected = false;
    selectedTreeId = 0;
    update();
}

// The outputs are written only when the selected tree still has a target in the model, so a tree
// removed since the click gives false.
bool TarvikPointCloudView::pickHighlightGeometry(double& x, double& y, double& groundZ, double& radius)
{
    if (!treeSelected || selectedTreeId == 0 || !model)
        return false;
    const std::vector<TreePickTarget> targets = treePickTargets(static_cast<std::uint32_t>(selectedTreeId));
    if (targets.empty())
        return false;
    const TreePickTarget& t = targets.front();
    x = t.x;
    y = t.y;
    groundZ = t.groundZ;
    radius = pickHighlightRadius(t, model->scale);
    return true;
}

// Detail restarts only if the pivot was actually recentred.
void TarvikPointCloudView::recentrePivotAfterPan()
{
    if (!recentreOrbitPivot(camera, FrameNormalisation{dataCentre, dataScale}))
        return;
    restartDetail();
}

// The limit matches tarvikSettleRepaintDue(): the repaint becomes due at 250 ms, just when this
// turns false, so that frame is no longer treated as part of the interaction.
bool TarvikPointCloudView::recentlyInteractedNow() const
{
    return interactionSettleClock.isValid() && interactionSettleClock.elapsed() < 250;
}

// --- Frame overlays ---------------------------------------------------------------------------------

void TarvikPointCloudView::drawPivotGizmo(const FrameContext& frame)
{
    // orbitDragging stays set for a while after the release, until scheduleDragEnd() clears it, so
    // the gizmo does not vanish at once.
    if (!orbitDragging || !camera.pivotValid || camera.flyCamera)
        return;
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (!gl)
        return;
    const Vec3 c{(camera.pivot[0] - frame.centre[0]) / frame.scale, (camera.pivot[1] - frame.centre[1]) / frame.scale,
                 (camera.pivot[2] - frame.centre[2]) / frame.scale};
    // The radius follows the zoom so that the gizmo keeps a similar size on screen, within limits:
    // zoom 1 gives 0.18, zoom 0.1 gives 0.018 and is raised to 0.055, zoom 5 gives 0.9 and is cut
    // to 0.55.
    const double radius = std::clamp(0.18 * camera.zoom, 0.055, 0.55);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glLineWidth(1.5f);
    // Each circle lies across the axis its colour stands for: red in the yz plane for x, green in
    // the xz plane for y, blue in the xy plane for z.
    gl->glColor4f(1.0f, 0.12f, 0.1f, 0.92f);
    drawLoop(*gl, c, {0, 1, 0}, {0, 0, 1}, radius, 96);
    gl->glColor4f(0.12f, 1.0f, 0.16f, 0.92f);
    drawLoop(*gl, c, {1, 0, 0}, {0, 0, 1}, radius, 96);
    gl->glColor4f(0.1f, 0.78f, 1.0f, 0.92f);
    drawLoop(*gl, c, {1, 0, 0}, {0, 1, 0}, radius, 96);
    gl->glPointSize(7.0f);
    gl->glColor4f(1.0f, 1.0f, 0.75f, 1.0f);
    gl->glBegin(GL_POINTS);
    gl->glVertex3d(c[0], c[1], c[2]);
    gl->glEnd();
    // Line width and depth test are GL state shared with whatever is drawn next, so both are put
    // back.
    gl->glLineWidth(1.0f);
    gl->glEnable(GL_DEPTH_TEST);
}

void TarvikPointCloudView::drawPickHighlight(const FrameContext& frame)
{
    if (!treeSelected || !model)
        return;
    // The forest renderer tints a selected realistic model itself.
    if (model->virtualForestVisible && model->forestRenderingFamily == 2)
        for (const ForestPlacement& p : model->forestScene.placements)
            if (p.visible && p.treeId == selectedTreeId)
                return;
    // Looked up again in each frame, so the ring follows the model and disappears when the tree
    // does.
    const std::vector<TreePickTarget> targets = treePickTargets(static_cast<std::uint32_t>(selectedTreeId));
    if (targets.empty())
        return;
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (!gl)
        return;
    const TreePickTarget& t = targets.front();
    const double s = std::max(model->scale, 1e-6);
    // Still in scene units here: a trunk radius of 0.2 at scale 1 gives 0.27 + 0.15 = 0.42. The
    // fixed part keeps the ring clear of thin trunks.
    double r = 1.35 * t.trunkRadius + 0.15 * s;
    // A thin trunk far away still gets a ring of 8 pixels.
    std::array<double, 2> a{}, b{};
    // The radius is measured on screen by projecting the centre and a point r away along x. If
    // that comes to 2 pixels, r grows fourfold to reach 8. The lower limit avoids a division by
    // almost zero, and if either projection fails r stays as it is.
    if (projectToWidgetPixels(t.x, t.y, t.groundZ, a) && projectToWidgetPixels(t.x + r, t.y, t.groundZ, b)) {
        const double m = std::hypot(b[0] - a[0], b[1] - a[1]);
        if (m > 1e-6 && m < 8.0)
            r *= 8.0 / m;
    }
    // The ring is raised by 0.05 times the scale above the ground, then centre and radius are
    // normalised like the rest of the frame.
    const Vec3 c{(t.x - frame.centre[0]) / frame.scale, (t.y - frame.centre[1]) / frame.scale,
                 (t.groundZ + 0.05 * s - frame.centre[2]) / frame.scale};
    gl->glDisable(GL_LIGHTING);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDisable(GL_TEXTURE_2D);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl->glEnable(GL_LINE_SMOOTH);
    // The wide dark ring goes first and the narrower yellow one over it, which leaves a dark edge
    // that shows on bright ground. With the depth test off the order alone decides which is on
    // top.
    gl->glLineWidth(7.0f);
    gl->glColor4f(0.0f, 0.0f, 0.0f, 0.65f);
    drawLoop(*gl, c, {1, 0, 0}, {0, 1, 0}, r / frame.scale, 48);
    gl->glLineWidth(3.5f);
    gl->glColor4f(1.0f, 0.84f, 0.05f, 1.0f);
    drawLoop(*gl, c, {1, 0, 0}, {0, 1, 0}, r / frame.scale, 48);
    gl->glDisable(GL_LINE_SMOOTH);
    gl->glLineWidth(1.0f);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDisable(GL_BLEND);
}

// --- Measuring and tree clicks --------------------------------------------------------------------------

void TarvikPointCloudView::measureClick(QPoint position)
{
    // Reset first, so that a failed pick does not leave the index of an earlier point behind.
    pickedPointIndex = -1;
    Vec3 point{};
    if (!pickPoint(position, point))
        return;
    // Two points make a complete measure, so a third click begins a new one.
    if (measurePoints.size() >= 2)
        measurePoints.clear();
    measurePoints.push_back(point);
    // Mode 4 needs a single point: it reports that point and then leaves the measure mode by
    // itself. The model exists here, because pickPoint() fails without one.
    if (measureMode == 4) {
        QMessageBox::information(this, QStringLiteral("Point Information"),
                                 pointInformationText(*model, point, pickedPointIndex));
        measureMode = 0;
        measureActive = false;
        unsetCursor();
        update();
        return;
    }
    // The measure is active between the first and the second point only.
    measureActive = measurePoints.size() < 2;
    setCursor(Qt::CrossCursor);
    update();
}

// The selection is set before the callback is scheduled, so the callback finds it in place. A
// click beside the trees clears the selection.
void TarvikPointCloudView::treeClick(QPoint position)
{
    std::uint32_t id = 0;
    if (pickTree(position, id)) {
        selectedTreeId = static_cast<std::int32_t>(id);
        treeSelected = true;
        update();
        scheduleTreePicked(id);
    } else if (treeSelected) {
        clearPickHighlight(0);
    }
}

// --- Mouse events -----------------------------------------------------------------------------------------

void TarvikPointCloudView::mousePressEvent(QMouseEvent* event)
{
    // Any press takes control back from the fly camera. The tests that follow run in order of
    // priority and each one that matches returns: quick clip, measuring, moving the forester, the
    // bars, and only then the camera drags.
    endFlyCamera();
    const QPoint position = event->pos();
    const Qt::MouseButton button = event->button();
    // The first move event takes its step from here; without it the camera would jump by the
    // distance to an older position.
    lastMousePos = position;
    stampBoth();

    if ((quickClipPolygonMode || quickClipRectangleMode) && button == Qt::LeftButton) {
        if (quickClipRectangleMode) {
            // Start and end coincide at first, so the rectangle is empty until the mouse moves.
            quickClipRectStart = quickClipRectEnd = QPointF(position);
            quickClipDragging = true;
        } else {
            quickClipVertices.push_back(event->position());
        }
        update();
        event->accept();
        return;
    }
    // Without points there is nothing to snap to, and the press goes on to the other actions.
    if (measureMode != 0 && button == Qt::LeftButton && model && !model->points.empty()) {
        measureClick(position);
        event->accept();
        return;
    }
    if (button == Qt::LeftButton && walkMode && foresterPlaced && (event->modifiers() & Qt::AltModifier)) {
        // Alt + click moves the forester to the clicked ground, facing away
        // from where it stood.
        double x = 0.0, y = 0.0;
        Vec3 picked{0.0, 0.0, 0.0};
        // The ground under the cursor is preferred; a picked point or surface is the fallback, and
        // only its x and y are used.
        bool found = groundPointAtPixel(position, x, y);
        if (!found && pickPoint(position, picked)) {
            x = picked[0];
            y = picked[1];
            found = true;
        }
        if (found) {
            const double dx = x - foresterX, dy = y - foresterY;
            // The heading turns from +y towards +x, as the camera yaw does, which is why dx comes
            // first in atan2: a step of 3 along +x gives 90 degrees. A click on the same spot has
            // no direction, so the old heading is kept.
            const double heading =
                std::hypot(dx, dy) > 1e-9 ? std::atan2(dx, dy) * 180.0 / 3.14159265358979323846 : foresterHeadingDeg;
            placeForesterAt(x, y, heading);
        }
        // The click is used up even when no ground was found, so it never starts an orbit.
        event->accept();
        return;
    }
    if (button == Qt::LeftButton) {
        // Keyboard input goes to the view after a click in it.
        setFocus(Qt::MouseFocusReason);
        leftPressPos = position;
        leftDragMoved = false;
        // Anchors are fractions of the widget size, the reach is in pixels: an anchor of 0.5 in a
        // widget 800 wide lies at 400, and with a reach of 100 it answers from 300 to 500.
        const auto near = [&](QPointF anchor, double dx, double dy) {
            return std::abs(position.x() - anchor.x() * width()) <= dx &&
                   std::abs(position.y() - anchor.y() * height()) <= dy;
        };
        // overlayDrag is 2 for the scale bar, 3 for the colour bar and 0 for none. The bars are
        // tested before the orbit so that dragging one does not turn the camera, and the scale bar
        // wins where they overlap.
        if (model && model->showScaleBar && near(model->scaleBarAnchor, 100, 30)) {
            overlayDrag = 2;
            return;
        }
        if (model && model->showColorBar && near(model->colorBarAnchor, 70, 110)) {
            overlayDrag = 3;
            return;
        }
        orbitDragging = true;
        restartDetail();
        return;
    }
    if (button == Qt::RightButton) {
        rightPressPos = position;
        // While a polygon is drawn the right button closes it on release, so it must not start a
        // pan.
        if (quickClipPolygonMode)
            return;
        rightPressActive = true;
        orbitDragging = false;
        // Whether this press becomes a pan or opens the menu is decided on release by this flag.
        rightDragMoved = false;
        panDragging = true;
        restartDetail();
        return;
    }
    if (button == Qt::MiddleButton) {
        panDragging = true;
        restartDetail();
    }
}

void TarvikPointCloudView::mouseMoveEvent(QMouseEvent* event)
{
    stampBoth();
    const QPoint position = event->pos();
    const Qt::MouseButtons held = event->buttons();
    // A left drag does nothing while measuring, but the position is still recorded so that a later
    // drag does not begin with a jump.
    if (measureMode != 0 && (held & Qt::LeftButton)) {
        lastMousePos = position;
        event->accept();
        return;
    }
    // The repaint lets the outline follow the cursor even between clicks, and the camera stays
    // still while a clip is drawn.
    if (quickClipPolygonMode || quickClipRectangleMode) {
        if (quickClipRectangleMode && quickClipDragging)
            quickClipRectEnd = QPointF(position);
        update();
        return;
    }
    const int dx = position.x() - lastMousePos.x();
    const int dy = position.y() - lastMousePos.y();
    lastMousePos = position;
    // The flag stays set once the mouse has gone too far, so coming back to the start does not
    // turn a drag into a click.
    if ((held & Qt::RightButton) && movedBeyond(rightPressPos, position, 4))
        rightDragMoved = true;
    if ((held & Qt::LeftButton) && movedBeyond(leftPressPos, position, leftDragLimit(walkMode)))
        leftDragMoved = true;

    // Tested before the camera drags, since all of them may share the left button.
    if ((held & Qt::LeftButton) && overlayDrag != 0 && model) {
        const QPointF anchor = overlayDragAnchor(position, width(), height());
        (overlayDrag == 2 ? model->scaleBarAnchor : model->colorBarAnchor) = anchor;
    } else if (walkMode && (held & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton))) {
        // In walk mode all three buttons look around; there is no orbit or pan.
        walkLookDrag(camera, dx, dy);
        if (walkView == 1) {
            // The chase camera looks no lower than 25 degrees down.
            camera.pitchDeg = std::max(camera.pitchDeg, -25.0f);
            // A look by hand ends the automatic recentring, and the chase camera is placed after
            // the pitch limit so that it uses the limited angle.
            chaseRecentring = false;
            placeChaseCamera();
        }
        // Otherwise releasing the right button would recentre the orbit pivot as if after a pan.
        panDragging = false;
        restartDetail();
    } else if (held & Qt::LeftButton) {
        // With the left button held together with another, orbiting wins over panning.
        orbitDrag(camera, dx, dy);
        orbitDragging = true;
        restartDetail();
    } else if (held & (Qt::MiddleButton | Qt::RightButton)) {
        panDrag(camera, dx, dy, height());
        panDragging = true;
        restartDetail();
    }
    update();
}

void TarvikPointCloudView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint position = event->pos();
    const Qt::MouseButton button = event->button();
    // The click was handled on press, so the release must not fall through to the tree click or to
    // the end of a drag.
    if (measureMode != 0 && button == Qt::LeftButton) {
        event->accept();
        update();
        return;
    }
    if (quickClipRectangleMode && quickClipDragging && button == Qt::LeftButton) {
        quickClipRectEnd = QPointF(position);
        const QPointF a = quickClipRectStart, b = quickClipRectEnd;
        // The two corners become a ring that goes round in order: from 10, 10 to 50, 30 it is 10,
        // 10 then 50, 10 then 50, 30 then 10, 30.
        finishQuickClip({a, QPointF(b.x(), a.y()), b, QPointF(a.x(), b.y())}, false);
        event->accept();
        return;
    }
    // A right click with fewer than three vertices is ignored and the drawing goes on. No release
    // gets past this block while a polygon is drawn, so the context menu stays closed.
    if (quickClipPolygonMode) {
        if (button == Qt::RightButton && quickClipVertices.size() >= 3)
            finishQuickClip(quickClipVertices, true);
        event->accept();
        return;
    }
    // Only a right click that stayed within 4 pixels opens the menu. exec() returns once the menu
    // is closed, and the rest of this handler runs after that.
    if (button == Qt::RightButton && !rightDragMoved && !(event->modifiers() & Qt::ShiftModifier)) {
        QMenu menu(this);
        populateContextMenu(menu);
        menu.exec(mapToGlobal(position));
    }
    if (button == Qt::LeftButton) {
        // A short press counts as a tree click only if it did not grab a bar, so overlayDrag is
        // reset after this test and not before.
        if (treeClickDistance(leftPressPos, position, walkMode) && overlayDrag == 0 && measureMode == 0 &&
            !quickClipRectangleMode && model && model->virtualForestVisible)
            treeClick(position);
        overlayDrag = 0;
        unsetCursor();
    }
    // Must come before panDragging is cleared below. Walk-look drags have cleared it already, and
    // a middle-button pan does not recentre the pivot.
    if (button == Qt::RightButton && rightDragMoved && panDragging)
        recentrePivotAfterPan();
    if (button == Qt::RightButton || button == Qt::MiddleButton)
        panDragging = false;
    // The drag state is left to a timer, while the camera callback fires at once.
    scheduleDragEnd();
    cameraChanged();
    QOpenGLWidget::mouseReleaseEvent(event);
}

void TarvikPointCloudView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!quickClipPolygonMode || event->button() != Qt::LeftButton) {
        QOpenGLWidget::mouseDoubleClickEvent(event);
        return;
    }
    const QPointF position = event->position();
    // The double click's first click already added this vertex.
    if (quickClipVertices.empty() ||
        std::hypot(position.x() - quickClipVertices.back().x(), position.y() - quickClipVertices.back().y()) > 1.5)
        quickClipVertices.push_back(position);
    finishQuickClip(quickClipVertices, true);
    event->accept();
}

// --- Context menu ---------------------------------------------------------------------------------------

void TarvikPointCloudView::saveWalkSettings()
{
    // All three values are written whichever one changed, so the callers need not say which.
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    settings.setValue(QStringLiteral("walk/speedMps"), walkSpeedMps);
    settings.setValue(QStringLiteral("walk/body"), walkBody);
    settings.setValue(QStringLiteral("walk/skinTone"), walkSkinTone);
}

void TarvikPointCloudView::populateContextMenu(QMenu& menu)
{
    // Labels and check marks show the state at the moment the menu is built, while the actions
    // read the state when they are triggered. Because the menu runs after this method has
    // returned, actions may refer to members of the view but must copy anything local.
    menu.addAction(QStringLiteral("Zoom to Extent"), this, [this] { resetCamera(); });
    menu.addSeparator();

    QMenu* walk = menu.addMenu(tarvikViewPresetIcon(QStringLiteral("walk")), QStringLiteral("Walk mode"));
    walk->addAction(tarvikViewPresetIcon(QStringLiteral("walk")), onOff(walkMode, "Exit walk mode", "Start walk mode"),
                    this, [this] {
                        // The new state is computed once, so the callback receives the same value
                        // that was set.
                        const bool on = !walkMode;
                        setWalkMode(on);
                        if (onWalkModeChanged)
                            onWalkModeChanged(on);
                    });
    walk->addSeparator();
    const auto walkViewEntry = [this, walk](const QString& label, int view) {
        // Picking a view also enters walk mode. The view is set first, so the mode starts with the
        // right camera.
        QAction* action = walk->addAction(label, this, [this, view] {
            setWalkView(view);
            if (!walkMode)
                setWalkMode(true);
            if (onWalkModeChanged)
                onWalkModeChanged(true);
            update();
        });
        action->setCheckable(true);
        action->setChecked(walkView == view);
    };
    walkViewEntry(QStringLiteral("First person"), 0);
    walkViewEntry(QString::fromUtf8("Third person \u2014 show forester"), 1);
    walk->addSeparator();
    QMenu* speed = walk->addMenu(QStringLiteral("Walking speed"));
    // Shared by the presets and the custom entry, which differ in the decimals shown in the
    // message: 1 and 2. The speed is saved at once.
    const auto setSpeed = [this](double metresPerSecond, int decimals) {
        walkSpeedMps = metresPerSecond;
        saveWalkSettings();
        if (onStatusMessage)
            onStatusMessage(QStringLiteral("Walking speed: %1 m/s").arg(QString::number(walkSpeedMps, 'f', decimals)));
        update();
    };
    const std::pair<const char*, double> presets[] = {
        {"Slow \u2014 1.0 m/s", 1.0}, {"Normal \u2014 1.6 m/s", 1.6}, {"Brisk \u2014 2.4 m/s", 2.4}};
    for (const auto& [label, value] : presets) {
        // Both the value and the helper are copied into the action, since the presets are gone by
        // the time it runs.
        QAction* action = speed->addAction(QString::fromUtf8(label), this, [setSpeed, v = value] { setSpeed(v, 1); });
        action->setCheckable(true);
        // The tolerance allows for a speed typed in or read back from the settings: 1.605 still
        // ticks the normal preset, 2.0 ticks none.
        action->setChecked(std::abs(walkSpeedMps - value) <= 0.01);
    }
    speed->addSeparator();
    speed->addAction(QString::fromUtf8("Custom\u2026 (%1 m/s)").arg(QString::number(walkSpeedMps, 'f', 2)), this,
                     [this, setSpeed] {
                         bool ok = false;
                         // Cancelling leaves ok false and the speed untouched. The dialog itself
                         // keeps the value between 0.3 and 6.0, with two decimals.
                         const double value =
                             QInputDialog::getDouble(this, QStringLiteral("Walking speed"),
                                                     QStringLiteral("Metres per second (0.3 to 6.0):"), walkSpeedMps,
                                                     0.3, 6.0, 2, &ok, Qt::WindowFlags(), 1.0);
                         if (ok)
                             setSpeed(value, 2);
                     });
    QMenu* forester = walk->addMenu(QStringLiteral("Forester"));
    // The member is taken by reference and written when the action runs. That works because it
    // belongs to the view, which also owns the action's receiver.
    const auto choice = [this, forester](const QString& label, int& member, int value) {
        QAction* action = forester->addAction(label, this, [this, &member, value] {
            member = value;
            saveWalkSettings();
            update();
        });
        action->setCheckable(true);
        action->setChecked(member == value);
    };
    choice(QStringLiteral("Man"), walkBody, 0);
    choice(QStringLiteral("Woman"), walkBody, 1);
    forester->addSeparator();
    choice(QStringLiteral("Light skin tone"), walkSkinTone, 0);
    choice(QStringLiteral("Medium skin tone"), walkSkinTone, 1);
    choice(QStringLiteral("Dark skin tone"), walkSkinTone, 2);
    walk->addSeparator();
    // A disabled entry that serves as a line of help.
    walk->addAction(QString::fromUtf8(
                        "WASD/arrows move \u00b7 Shift runs \u00b7 Space jumps \u00b7 Page Up/Down raise or lower \u00b7 "
                        "drag looks"))
        ->setEnabled(false);

    // The walk entries above need no scene; all entries below read or change the model.
    if (!model)
        return;
    // Builds an action that flips one flag of the model and repaints. It holds a reference to the
    // flag, so the model must outlive the open menu.
    const auto toggle = [this](bool& flag) {
        return [this, &flag] {
            flag = !flag;
            update();
        };
    };
    menu.addAction(onOff(model->showCoordinateFrame, "Hide Coordinate Frame", "Add Coordinate Frame"), this,
                   toggle(model->showCoordinateFrame));
    menu.addAction(onOff(model->showOrientationAxis, "Hide XYZ Axis", "Show XYZ Axis"), this,
                   toggle(model->showOrientationAxis));
    // isHidden() reports the panel's own setting, whereas isVisible() would also be false while a
    // parent is not shown.
    const bool panelShown = appearancePanel && !appearancePanel->isHidden();
    menu.addAction(onOff(panelShown, "Hide 3D Appearance", "Show 3D Appearance"), this, [this] {
        // Asked again here because the action runs later than the menu was built.
        if (!appearancePanel)
            return;
        // The panel is placed again after the change, along with the other overlays.
        appearancePanel->setVisible(appearancePanel->isHidden());
        positionOverlays();
    });
    QMenu* overlays = menu.addMenu(QStringLiteral("Overlays"));
    overlays->addAction(onOff(model->showScaleBar, "Hide Scale Bar", "Show Scale Bar"), this,
                        toggle(model->showScaleBar));
    overlays->addAction(onOff(model->showColorBar, "Hide Color Bar", "Show Color Bar"), this,
                        toggle(model->showColorBar));
    overlays->addAction(onOff(model->showOverlayText, "Hide Overlay Text", "Show Overlay Text"), this,
                        toggle(model->showOverlayText));
}

// --- 3D Quick Clip ------------------------------------------------------------------------------------------

void TarvikPointCloudView::startQuickClipPolygon(bool keepInside)
{
    // The two drawing modes exclude each other, so starting one switches the other off and drops
    // vertices left from an unfinished clip. keepInside is only stored here and takes effect in
    // finishQuickClip().
    quickClipPolygonMode = true;
    quickClipRectangleMode = false;
    quickClipDragging = false;
    quickClipKeepInside = keepInside;
    quickClipVertices.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikPointCloudView::startQuickClipRectangle(bool keepInside)
{
    quickClipPolygonMode = false;
    quickClipRectangleMode = true;
    // Dragging begins with the next left press, which also sets the first corner.
    quickClipDragging = false;
    quickClipKeepInside = keepInside;
    quickClipVertices.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikPointCloudView::cancelQuickClip()
{
    // Ends the drawing without a result: unlike finishQuickClip(), it calls no callback.
    quickClipPolygonMode = false;
    quickClipRectangleMode = false;
    quickClipDragging = false;
    quickClipVertices.clear();
    unsetCursor();
    update();
}

bool TarvikPointCloudView::quickClipMapRing(const std::vector<QPointF>& screenRing, std::vector<QPointF>& mapRing)
{
    // The screen ring is mapped at the height of the orbit pivot, or at that of the data centre
    // while there is no pivot.
    const double planeZ = camera.pivotValid ? camera.pivot[2] : dataCentre[2];
    const MapRingStatus status = tarvik::quickClipMapRing(frameCamera(), screenRing, planeZ, mapRing);
    // Only a ring that misses the ground is explained to the user; another failure shows just in
    // the return value.
    if (status == MapRingStatus::OffGround && onStatusMessage)
        onStatusMessage(quickClipOffGroundMessage());
    return status == MapRingStatus::Ok;
}

std::vector<Point> TarvikPointCloudView::quickClipSelect(const std::vector<QPointF>& mapRing, bool keepInside)
{
    if (!model) {
        // The figures of an earlier selection are cleared, so they cannot be taken for this one.
        quickClipInsideCount = 0;
        quickClipSelectMs = 0.0;
        return {};
    }
    QuickClipSelection selection = tarvik::quickClipSelect(*model, mapRing, keepInside);
    quickClipInsideCount = selection.insideCount;
    quickClipSelectMs = selection.selectMs;
    // A member of a local structure is not moved by itself on return, so without std::move the
    // points would be copied.
    return std::move(selection.points);
}

bool TarvikPointCloudView::projectToWidget(double x, double y, double z, QPointF& position) const
{
    const std::optional<QPointF> p = projectToWidgetPosition(frameCamera(), {x, y, z});
    if (!p)
        return false;
    position = *p;
    return true;
}

void TarvikPointCloudView::finishQuickClip(const std::vector<QPointF>& screenRing, bool polygon)
{
    const std::vector<QPointF> ring = screenRing; // may be quickClipVertices, cleared next
    const bool keepInside = quickClipKeepInside;
    // The drawing state is cleared before the callbacks run, so a callback that starts another
    // clip does not have it wiped out afterwards.
    quickClipPolygonMode = false;
    quickClipRectangleMode = false;
    quickClipDragging = false;
    quickClipVertices.clear();
    unsetCursor();

    std::vector<Point> selection;
    // With fewer than three vertices, no usable camera or no model, the selection stays empty and
    // nothing is logged.
    if (ring.size() >= 3 && frameCamera().usable() && model) {
        const std::vector<QPointF> clean = cleanQuickClipRing(ring);
        // The shape is judged on the cleaned screen ring, before it is mapped to the ground.
        const QuickClipShape shape = quickClipShape(clean, polygon);
        std::vector<QPointF> mapRing;
        quickClipMapRing(clean, mapRing);
        selection = quickClipSelect(mapRing, keepInside);
        const std::size_t resident = model->points.size();
        qInfo().noquote() << quickClipTimingLine(resident, quickClipInsideCount, selection.size(), mapRing.size(),
                                                 quickClipSelectMs);
        qInfo().noquote() << quickClipSummaryLine(polygon, shape, resident, quickClipInsideCount, selection.size(),
                                                  mapRing);
        // The ring is reported before the points and only when a selection was made.
        if (onQuickClipRing)
            onQuickClipRing(mapRing, keepInside);
    }
    update();
    // Called in every case, even with an empty selection, so the receiver learns that the clip is
    // over. The points are handed over by moving them.
    if (onQuickClipPoints)
        onQuickClipPoints(std::move(selection));
}

} // namespace tarvik
