// TarvikPointCloudView: the frame. The camera of the frame, the background,
// the drawing passes in the order of frame_composition.h (the point stage
// is in point_drawing.cpp), the screen overlay pass, the animation tick, and
// the clocks that decide when reduced detail ends and the view draws again.

#include "view3d/point_cloud_view.h"

#include <QGuiApplication>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "view3d/navigation_overlays.h"
#include "view3d/scene_layers_gl.h"
#include "view3d/screen_overlay.h"

namespace tarvik {

namespace {

// The steady clock does not jump when the system time is set, so the difference of two readings is
// a true duration.
std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Aims at four times the last frame time, held between 50 and 250 ms, so that drawing takes about
// a quarter of the time. The current interval stays unless the new one differs by more than 10 ms:
// a 20 ms frame asks for 80, which replaces 60 but not 75.
int tarvikAnimationInterval(double lastFrameMs, int currentMs)
{
    const double wanted = std::clamp(4.0 * lastFrameMs, 50.0, 250.0);
    const int interval = std::isfinite(wanted) ? static_cast<int>(wanted) : 250;
    return std::abs(interval - currentMs) > 10 ? interval : currentMs;
}

// --- The frame ------------------------------------------------------------------------------------

void TarvikPointCloudView::applyCamera(const SceneBounds& bounds)
{
    // The framebuffer counts device pixels: a widget 800 wide at a ratio of 1.5 gives 1200.
    const qreal ratio = devicePixelRatioF();
    const int w = static_cast<int>(std::lround(width() * ratio));
    const int h = static_cast<int>(std::lround(height() * ratio));
    ProjectionInputs inputs;
    inputs.width = w;
    inputs.height = h;
    inputs.displayScale = model ? model->scale : 1.0;
    inputs.walkMode = walkMode;
    const FrameNormalisation frame{dataCentre, dataScale};
    const Mat4 projection = cameraProjectionMatrix(camera, frame, bounds, inputs);
    Mat4 modelView = cameraModelViewMatrix(camera, frame);
    // Only the model-view matrix is replaced here; the projection from above serves both cameras.
    // While the fly camera runs, the ordinary camera matrix stays.
    if (walkMode && foresterPlaced && !camera.flyCamera) {
        // The walk camera: from the chase camera to its target in third
        // person, else from the forester's eyes 4 m ahead along yaw and pitch.
        const auto n = [&](const Vec3& p) {
            // Brings scene coordinates into the normalised space of dataCentre and dataScale,
            // where the scene is drawn.
            return Vec3{(p[0] - dataCentre[0]) / dataScale, (p[1] - dataCentre[1]) / dataScale,
                        (p[2] - dataCentre[2]) / dataScale};
        };
        if (walkView == 1 && chaseValid) {
            modelView = lookAtMatrix(n(chaseEye), n(chaseTarget), {0.0, 0.0, 1.0});
        } else {
            // Yaw turns from +y towards +x and a positive pitch looks up: yaw 90 with pitch 0 puts
            // the target straight along +x from the eye.
            const double psi = camera.yawDeg * std::numbers::pi / 180.0;
            const double theta = camera.pitchDeg * std::numbers::pi / 180.0;
            // The target stays at least one scene unit away, so eye and target cannot coincide. A
            // scale of 0.1 gives 0.4, which is raised to 1.
            const double a = std::max(1.0, 4.0 * std::max(model ? model->scale : 1.0, 1e-6));
            const Vec3 eye{foresterX, foresterY, foresterEyeZ};
            const Vec3 ahead{eye[0] + a * std::sin(psi) * std::cos(theta), eye[1] + a * std::cos(psi) * std::cos(theta),
                             eye[2] + a * std::sin(theta)};
            modelView = lookAtMatrix(n(eye), n(ahead), {0.0, 0.0, 1.0});
        }
    }

    QOpenGLFunctions* f = context()->functions();
    auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (fixed) {
        fixed->glMatrixMode(GL_PROJECTION);
        fixed->glLoadMatrixd(projection.data());
        fixed->glMatrixMode(GL_MODELVIEW);
        fixed->glLoadMatrixd(modelView.data());
        // The matrices are read back as floats, so the saved copies are what GL itself holds.
        // Without the fixed-function interface they are converted directly below.
        f->glGetFloatv(GL_MODELVIEW_MATRIX, lastModelView.data());
        f->glGetFloatv(GL_PROJECTION_MATRIX, lastProjection.data());
    } else {
        for (int i = 0; i < 16; ++i) {
            lastModelView[i] = static_cast<float>(modelView[i]);
            lastProjection[i] = static_cast<float>(projection[i]);
        }
    }
    // The saved matrices and viewport feed frameCamera() and screenOverlayInputs(), so picking and
    // the overlay work with the picture last drawn and not with a camera changed since.
    f->glGetIntegerv(GL_VIEWPORT, lastViewport.data());
    matricesValid = true;
}

// Needs a model and a current GL context; drawBackground() checks the first and runs inside
// paintGL() for the second. The picture is loaded only when its path differs from the remembered
// one, which spares a file read in each frame.
void TarvikPointCloudView::refreshCustomBackground()
{
    const QString& path = model->backgroundImage;
    if (path.isEmpty() || path == customBackgroundPath)
        return;
    if (customBackgroundTexture) {
        context()->functions()->glDeleteTextures(1, &customBackgroundTexture);
        customBackgroundTexture = 0;
    }
    // A picture that does not load leaves the remembered path alone, so the
    // next frame tries again (the file may be written later).
    customBackgroundTexture = tarvikLoadSkyTexture(path);
    if (customBackgroundTexture)
        customBackgroundPath = path;
}

// With both matrices set to identity the corners are clip coordinates, so -1 to 1 covers the whole
// viewport whatever the camera. The colours blend from the bottom edge to the top edge. Both
// matrices are pushed and popped, so the caller's camera survives, and the matrix mode is left at
// GL_MODELVIEW.
void tarvikDrawScreenQuad(QOpenGLFunctions_2_1& fixed, const QColor& bottom, const QColor& top)
{
    fixed.glMatrixMode(GL_PROJECTION);
    fixed.glPushMatrix();
    fixed.glLoadIdentity();
    fixed.glMatrixMode(GL_MODELVIEW);
    fixed.glPushMatrix();
    fixed.glLoadIdentity();
    fixed.glBegin(GL_QUADS);
    fixed.glColor4f(bottom.redF(), bottom.greenF(), bottom.blueF(), 1.0f);
    fixed.glTexCoord2f(0.0f, 0.0f);
    fixed.glVertex2f(-1.0f, -1.0f);
    fixed.glTexCoord2f(1.0f, 0.0f);
    fixed.glVertex2f(1.0f, -1.0f);
    fixed.glColor4f(top.redF(), top.greenF(), top.blueF(), 1.0f);
    fixed.glTexCoord2f(1.0f, 1.0f);
    fixed.glVertex2f(1.0f, 1.0f);
    fixed.glTexCoord2f(0.0f, 1.0f);
    fixed.glVertex2f(-1.0f, 1.0f);
    fixed.glEnd();
    fixed.glMatrixMode(GL_PROJECTION);
    fixed.glPopMatrix();
    fixed.glMatrixMode(GL_MODELVIEW);
    fixed.glPopMatrix();
}

void TarvikPointCloudView::drawBackground()
{
    if (!model)
        return;
    // This must come before the plan, which is given the texture handle that the refresh may
    // replace.
    if (model->backgroundTheme == kCustomImageTheme)
        refreshCustomBackground();
    const BackgroundPlan plan =
        planBackground(model->backgroundTheme, skyTexture, skySunsetTexture, customBackgroundTexture);
    if (plan.kind == BackgroundPlan::Kind::ClearOnly)
        return;
    auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (!fixed)
        return; // no fixed-function pipeline: the clear colour stands
    // With the depth test off GL writes no depth either, so the quad leaves the cleared depth
    // buffer as it is and the scene that follows draws over it.
    fixed->glDisable(GL_DEPTH_TEST);
    if (plan.kind == BackgroundPlan::Kind::Texture) {
        fixed->glActiveTexture(GL_TEXTURE0);
        fixed->glEnable(GL_TEXTURE_2D);
        fixed->glBindTexture(GL_TEXTURE_2D, plan.texture);
        // Modulation multiplies the picture by the vertex colours of the quad.
        fixed->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        tarvikDrawScreenQuad(*fixed);
        fixed->glBindTexture(GL_TEXTURE_2D, 0);
        fixed->glDisable(GL_TEXTURE_2D);
    } else {
        tarvikDrawScreenQuad(*fixed, plan.bottom, plan.top);
    }
    fixed->glEnable(GL_DEPTH_TEST);
}

void TarvikPointCloudView::drawTerrainAndLayers(const FrameContext& frame)
{
    // The terrain surface and its sides, the CHM surface, the terrain grid,
    // the ground plate, the flat rasters, then the vector layers' voxel boxes
    // and lines (scene_layers_gl.h).
    drawSceneLayers(*this, frame);
}

// The point stage (drawPoints) lives in point_drawing.cpp.

void TarvikPointCloudView::drawTrees(const FrameContext& frame, bool cameraMoving)
{
    // The realistic forest (or its display-list fallback), then the simple
    // trees; each draws only in its own rendering family.
    drawRealisticForest(*this, frame);
    drawTreeForms(*this, frame, cameraMoving);
    drawSimpleTrees(*this, frame, cameraMoving);
}

void TarvikPointCloudView::drawSceneOverlays(const FrameContext& frame)
{
    // Seam of the 3D overlays: birds, the walker figure in the third-person
    // walk view, the pick highlight and the pivot gizmo while orbiting.
    drawBirds(frame.centre[0], frame.centre[1], frame.centre[2], frame.scale);
    // In first person the camera sits at the forester's own eyes, so the figure is drawn only for
    // the third-person view.
    if (walkMode && walkView == 1)
        drawForesterFigure(frame.centre[0], frame.centre[1], frame.centre[2], frame.scale);
    // The highlight and the gizmo switch the depth test off, so they come last and show through
    // what was drawn before them.
    drawPickHighlight(frame);
    drawPivotGizmo(frame);
}

// Gathers the view's state into one structure, so the painting code needs no access to the view
// itself. Width and height are logical widget pixels, unlike the saved GL viewport, which is in
// device pixels. Without a model, metresPerUnit keeps its default.
ScreenOverlayInputs TarvikPointCloudView::screenOverlayInputs(const SceneBounds& bounds) const
{
    ScreenOverlayInputs in;
    in.width = width();
    in.height = height();
    in.boundsValid = bounds.valid;
    in.bounds = bounds;
    in.yawDeg = camera.yawDeg;
    in.pitchDeg = camera.pitchDeg;
    in.zoom = camera.zoom;
    in.flyCamera = camera.flyCamera;
    in.walkMode = walkMode;
    in.dataCentre = dataCentre;
    in.dataScale = dataScale;
    if (model)
        in.metresPerUnit = tarvikSceneMetresPerUnit(*model);
    in.modelView = lastModelView;
    in.projection = lastProjection;
    in.matricesValid = matricesValid;
    in.rightPressActive = rightPressActive;
    in.measureMode = measureMode;
    in.measurePoints = measurePoints;
    in.quickClipPolygonMode = quickClipPolygonMode;
    in.quickClipRectangleMode = quickClipRectangleMode;
    in.quickClipDragging = quickClipDragging;
    in.quickClipVertices = quickClipVertices;
    in.quickClipRectStart = quickClipRectStart;
    in.quickClipRectEnd = quickClipRectEnd;
    return in;
}

// Runs after the GL passes because QPainter changes GL state as it works. The painter ends when
// this method returns, and paintGL() resets the state at the start of the next frame.
void TarvikPointCloudView::paintScreenOverlayPass(const SceneBounds& bounds)
{
    if (!model)
        return;
    const ScreenOverlayInputs in = screenOverlayInputs(bounds);
    QPainter painter(this);
    paintScreenOverlay(painter, *model, in);
}

// Clears and draws the background first, then the scene from the ground up to the overlays if the
// bounds are valid, and the screen overlay in either case. The centre and scale found here are
// kept in members, because picking, mapping and the camera use them between frames.
void TarvikPointCloudView::paintGL()
{
    const std::int64_t startNs = steadyNowNs();
    if (compassRose)
        compassRose->setHeading(wrapDegrees360(camera.yawDeg));
    if (viewCube)
        viewCube->setCameraAngles(camera.yawDeg, camera.pitchDeg);

    QOpenGLFunctions* f = context()->functions();
    // GL queues its commands, so glFinish is handed over to let a stage time include the drawing
    // itself and not just the queuing.
    FrameStageClock stages(frameProfilingEnabled(), frameStageMs, [f] { f->glFinish(); });
    stages.mark(0);

    // The overlay painter of the previous frame leaves its own program,
    // buffers and state behind; every frame starts from a known state.
    f->glUseProgram(0);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    f->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    auto resetDrawState = [f] {
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glDepthMask(GL_TRUE);
        f->glDepthFunc(GL_LESS);
        f->glDisable(GL_STENCIL_TEST);
        f->glDisable(GL_SCISSOR_TEST);
        f->glDisable(GL_CULL_FACE);
        f->glDisable(GL_POLYGON_OFFSET_FILL);
        f->glDisable(GL_ALPHA_TEST);
    };
    // This must come before glClear, which obeys the colour mask, the depth mask and the scissor
    // box: a depth mask left off would keep the depths of the previous frame.
    resetDrawState();
    f->glClearDepthf(1.0f);
    const QColor clear = model ? model->backgroundColor : QColor(14, 17, 19);
    f->glClearColor(clear.redF(), clear.greenF(), clear.blueF(), 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    drawBackground();

    const SceneBounds bounds = model ? composeSceneBounds(*model, displayedBounds) : SceneBounds{};
    if (bounds.valid) {
        const FrameContext frame = makeFrameContext(bounds, model->verticalExaggeration);
        // Both members must be set before applyCamera(), which normalises with them.
        dataCentre = frame.centre;
        dataScale = frame.scale;
        // The first frame with valid bounds puts the pivot at the centre of the data. Later frames
        // leave it alone for as long as pivotValid stays set.
        if (!camera.pivotValid) {
            camera.pivot = dataCentre;
            camera.pivotValid = true;
        }
        applyCamera(bounds);
        f->glEnable(GL_BLEND);
        f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        stages.mark(1);

        // The ground surface (the DTM completed from the points) stands in
        // for the DTM while the layers are drawn.
        const bool exchanged = model->ensureGroundSurface() && model->dtmGroundSurface.usable();
        if (exchanged) {
            // Swapping avoids copying a grid in each frame. It has to be undone right after the
            // layers, since other code, such as the focus range, reads model->dtm as the real DTM.
            // The flag marks the time in between.
            std::swap(model->dtm, model->dtmGroundSurface);
            model->groundSurfaceSwapped = true;
        }
        drawTerrainAndLayers(frame);
        if (exchanged) {
            std::swap(model->dtm, model->dtmGroundSurface);
            model->groundSurfaceSwapped = false;
        }
        stages.mark(2);

        if (model->pointCloudVisible) {
            // The layers may have left masks or tests changed, so the point stage starts from the
            // known state again.
            resetDrawState();
            f->glEnable(GL_DEPTH_TEST);
            // The colour range is the height range of the scene, unless the model supplies one for
            // the values it colours by. Both ends are replaced together.
            double low = bounds.min[2];
            double high = bounds.max[2];
            double rangeLow = 0.0;
            double rangeHigh = 0.0;
            if (model->colorValueRange(rangeLow, rangeHigh)) {
                low = rangeLow;
                high = rangeHigh;
            }
            drawPoints(frame, low, high);
        }
        stages.mark(3);

        // A camera that moved within the last 240 ms counts as moving, which the tree drawing may
        // use to reduce detail.
        if (model->virtualForestVisible && (!model->trees.empty() || !model->forestScene.placements.empty()))
            drawTrees(frame, cameraMovedWithin(240));
        drawSceneOverlays(frame);
        f->glDisable(GL_BLEND);
    }
    stages.mark(4);

    paintScreenOverlayPass(bounds);

    // The start time and the pending flag hand this frame over to onFrameSwapped(), which
    // completes the timing.
    ++framesDrawn;
    frameStartNs = startNs;
    framePending = true;
    stages.mark(5);
    // A first figure that covers only this method. The floor of 0.01 ms keeps it above zero.
    lastFrameMs = std::max(static_cast<double>(steadyNowNs() - startNs) / 1e6, 0.01);
}

// Extends the frame time to the moment of the swap: a paint of 8 ms whose swap comes 16 ms after
// the start counts as 16. Gaps of 2 seconds or more are left out, so they cannot distort the
// animation interval, and a swap without a new paint is ignored.
void TarvikPointCloudView::onFrameSwapped()
{
    if (!framePending)
        return;
    framePending = false;
    const double elapsed = static_cast<double>(steadyNowNs() - frameStartNs) / 1e6;
    if (elapsed < 2000.0)
        lastFrameMs = std::max(elapsed, lastFrameMs);
}

// Only the birds need these repaints. When they cannot be seen the tick returns early but the
// timer keeps running, so the animation resumes by itself. The interval is set only when it
// changes, because setting it restarts the timer.
void TarvikPointCloudView::onAnimationTick()
{
    if (!model || !model->virtualForestVisible || !model->showBirds || !isVisible())
        return;
    if (window() && window()->isMinimized())
        return;
    const int interval = tarvikAnimationInterval(lastFrameMs, animationTimer->interval());
    if (interval != animationTimer->interval())
        animationTimer->setInterval(interval);
    update();
}

// --- Clocks and detail ------------------------------------------------------------------------------

void TarvikPointCloudView::stampBoth()
{
    // The stamp is a reading of a running clock, compared later in cameraMovedWithin(). A clock
    // not yet started stamps 0, and the comparison then reports no movement.
    lastCameraMoveMs = interactionClock.isValid() ? interactionClock.elapsed() : 0;
    stampPoints();
}

void TarvikPointCloudView::stampPoints()
{
    lastAnimationMoveMs = animationClock.isValid() ? animationClock.elapsed() : 0;
}

// With a stamp at 5000 ms and a window of 240, the answer is true at 5200 and false from 5240 on.
bool TarvikPointCloudView::cameraMovedWithin(std::int64_t windowMs) const
{
    return interactionClock.isValid() && interactionClock.elapsed() - lastCameraMoveMs < windowMs;
}

bool TarvikPointCloudView::pointsMovedWithin(std::int64_t windowMs) const
{
    return animationClock.isValid() && animationClock.elapsed() - lastAnimationMoveMs < windowMs;
}

// Used by the drags and by picking to begin the refinement of the points afresh. update() only
// queues a repaint, so several calls within one event still lead to one frame.
void TarvikPointCloudView::restartDetail()
{
    pointOrder.restartSettleClock();
    lodIndex.selectionKey = 0;
    update();
}

void TarvikPointCloudView::repaintAfter(int ms)
{
    // Passing this as the context object drops the timer if the view is destroyed first.
    QTimer::singleShot(ms, this, [this] { update(); });
}

void TarvikPointCloudView::cameraChanged()
{
    if (onCameraChanged)
        onCameraChanged();
}

// A clock that was never started counts as settled, so the repaint is not lost.
bool tarvikSettleRepaintDue(bool settleClockValid, std::int64_t msSinceRestart)
{
    return !settleClockValid || msSinceRestart >= 250;
}

// Each interaction starts its own 300 ms timer, but only one that finds 250 ms of quiet repaints.
// With interactions at 0 and 200 ms, the first timer fires at 300 and sees 100 ms, so it does
// nothing; the second fires at 500, sees 300 and repaints.
void TarvikPointCloudView::noteCameraInteraction()
{
    interactionSettleClock.restart();
    QTimer::singleShot(300, this, [this] {
        const bool valid = interactionSettleClock.isValid();
        if (tarvikSettleRepaintDue(valid, valid ? interactionSettleClock.elapsed() : 0)) {
            ++settleRepaintCount;
            update();
        }
    });
}

bool tarvikDragEndDue(Qt::MouseButtons held)
{
    return !(held & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton));
}

// The drag state outlives the release by 650 ms, which keeps the pivot gizmo on screen for that
// time. If a button is down again when the timer fires, a new drag is under way and its own
// release schedules the end.
void TarvikPointCloudView::scheduleDragEnd()
{
    QTimer::singleShot(650, this, [this] {
        if (!tarvikDragEndDue(QGuiApplication::mouseButtons()))
            return;
        orbitDragging = false;
        rightPressActive = false;
        update();
    });
}

// A zero delay runs the callback from the event loop, after the mouse event has been dealt with,
// so it may open a dialog or change the scene without doing so inside the handler. The callback is
// looked up when the timer fires.
void TarvikPointCloudView::scheduleTreePicked(unsigned treeId)
{
    QTimer::singleShot(0, this, [this, treeId] {
        if (onTreePicked)
            onTreePicked(treeId);
    });
}

} // namespace tarvik
