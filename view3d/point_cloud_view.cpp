#include "view3d/point_cloud_view.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEasingCurve>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QPainter>
#include <QSettings>
#include <QSlider>
#include <QSurfaceFormat>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "app/gui_startup.h"
#include "app/resource_lookup.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "view3d/navigation_overlays.h"
#include "view3d/scene_layers_gl.h"
#include "view3d/screen_overlay.h"
#include "view3d/view_focus.h"

namespace tarvik {

namespace {

const char* kLayerMime = "application/x-tarvik-layer";

std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QSettings tarvikSettings() { return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")); }

// A slider row of the appearance panel: label, slider, value text. The text
// is updated before the row's action runs.
QSlider* addSliderRow(QWidget* panel, QVBoxLayout* layout, const QString& name, int lo, int hi, int value,
                      const std::function<void(int)>& action)
{
    auto* row = new QWidget(panel);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* label = new QLabel(name, row);
    label->setMinimumWidth(82);
    auto* slider = new QSlider(Qt::Horizontal, row);
    slider->setRange(lo, hi);
    slider->setValue(value);
    auto* valueLabel = new QLabel(row);
    valueLabel->setMinimumWidth(38);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const bool tenths = name == QLatin1String("Point size");
    auto text = [tenths](int v) {
        return tenths ? QString::number(v / 10.0, 'f', 1) : QString::number(v / 100.0, 'f', 2);
    };
    valueLabel->setText(text(slider->value()));
    h->addWidget(label);
    h->addWidget(slider, 1);
    h->addWidget(valueLabel);
    layout->addWidget(row);
    QObject::connect(slider, &QSlider::valueChanged, slider, [valueLabel, text, action](int v) {
        valueLabel->setText(text(v));
        action(v);
    });
    return slider;
}

} // namespace

bool tarvikOpenGLAvailable()
{
    static const bool available = [] {
        QOpenGLContext probe;
        probe.setFormat(tarvikDefaultSurfaceFormat());
        return probe.create();
    }();
    return available;
}

int tarvikAnimationInterval(double lastFrameMs, int currentMs)
{
    const double wanted = std::clamp(4.0 * lastFrameMs, 50.0, 250.0);
    const int interval = std::isfinite(wanted) ? static_cast<int>(wanted) : 250;
    return std::abs(interval - currentMs) > 10 ? interval : currentMs;
}

unsigned int tarvikLoadSkyTexture(const QString& path)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return 0;
    QImage image(path);
    if (image.isNull())
        return 0;
    image = image.convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    QOpenGLFunctions* f = context->functions();
    GLuint name = 0;
    f->glGenTextures(1, &name);
    if (name == 0)
        return 0;
    f->glBindTexture(GL_TEXTURE_2D, name);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    image.constBits());
    f->glBindTexture(GL_TEXTURE_2D, 0);
    return name;
}

// --- Construction and teardown ------------------------------------------------------------------

TarvikPointCloudView::TarvikPointCloudView(std::shared_ptr<QtSceneModel> sceneModel, QWidget* parent)
    : QOpenGLWidget(parent), model(std::move(sceneModel))
{
    setFormat(tarvikDefaultSurfaceFormat());
    budgetSettings.adaptive = true;
    budgetSettings.frameTimeControl = true;
    budgetSettings.progressive = true;
    budgetSettings.minBudget = 750000;
    budgetSettings.maxBudget = 30000000;
    budgetSettings.targetFrameMs = 16.67;
    budgetSettings.settleSeconds = 0.32;
    budgetSettings.stepIntervalSeconds = 0.08;

    setMinimumSize(320, 240);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);

    walkTimer = new QTimer(this);
    walkTimer->setInterval(16);
    walkTimer->setTimerType(Qt::PreciseTimer);
    connect(walkTimer, &QTimer::timeout, this, [this] { walkTick(); });

    {
        const QSettings settings = tarvikSettings();
        walkSpeedMps = std::clamp(settings.value(QStringLiteral("walk/speedMps"), 1.6).toDouble(), 0.3, 8.0);
        walkBody = std::clamp(settings.value(QStringLiteral("walk/body"), 0).toInt(), 0, 1);
        walkSkinTone = std::clamp(settings.value(QStringLiteral("walk/skinTone"), 1).toInt(), 0, 2);
    }

    sceneClock.start();
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] { onFrameSwapped(); });
    animationTimer = new QTimer(this);
    animationTimer->setInterval(50);
    connect(animationTimer, &QTimer::timeout, this, [this] { onAnimationTick(); });
    animationTimer->start();
    tickClock.start();
    lastTickMs = tickClock.elapsed();
    tickTimer = new QTimer(this);
    tickTimer->setInterval(33);
    tickTimer->setTimerType(Qt::PreciseTimer);
    connect(tickTimer, &QTimer::timeout, this, [this] { lastTickMs = tickClock.elapsed(); });
    tickTimer->start();

    // The forest renderer leaves out trees whose box the last frame's camera
    // cannot see.
    treeBoxInView = [this](double x, double y, double z, double halfWidth, double height) {
        return isTreeBoxInView(x, y, z, halfWidth, height);
    };

    buildNavigationPanel();
}

TarvikPointCloudView::~TarvikPointCloudView()
{
    QOpenGLContext* ctx = context();
    if (ctx) {
        disconnect(ctx, nullptr, this, nullptr);
        if (ctx->isValid()) {
            makeCurrent();
            QOpenGLFunctions* f = ctx->functions();
            releaseTextures();
            releaseBoxRenderer(boxRenderer);
            releaseSceneLayerResources(*this, true);
            for (unsigned int* name : {&skyTexture, &skySunsetTexture, &customBackgroundTexture})
                if (*name) {
                    f->glDeleteTextures(1, name);
                    *name = 0;
                }
            if (pointBuffer.isCreated())
                pointBuffer.destroy();
            if (progressiveBuffer.isCreated())
                progressiveBuffer.destroy();
            releasePointPathResources();
            doneCurrent();
        }
    }
}

void TarvikPointCloudView::releaseContextResources()
{
    makeCurrent();
    QOpenGLFunctions* f = context() ? context()->functions() : nullptr;
    releaseTextures();
    releaseBoxRenderer(boxRenderer);
    releaseSceneLayerResources(*this, f != nullptr);
    releaseForestGpuResources();
    releaseForestDisplayLists();
    releaseForestTextures();
    // Names of the dying context mean nothing in the next one.
    skyTexture = 0;
    skySunsetTexture = 0;
    customBackgroundTexture = 0;
    customBackgroundPath.clear();
    if (pointBuffer.isCreated())
        pointBuffer.destroy();
    if (progressiveBuffer.isCreated())
        progressiveBuffer.destroy();
    pointBufferReady = false;
    progressiveBufferValid = false;
    releasePointPathResources();
    doneCurrent();
}

void TarvikPointCloudView::releaseTextures()
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (current)
        for (unsigned int name : std::as_const(rasterTextures))
            current->functions()->glDeleteTextures(1, &name);
    rasterTextures.clear();
}

void TarvikPointCloudView::initializeGL()
{
    // A new context (after a move to another window) gets its own connection;
    // the old one went with its context.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseContextResources(); });
    interactionClock.start();
    animationClock.start();
    lastCameraMoveMs = 0;
    lastAnimationMoveMs = 0;
    QOpenGLFunctions* f = context()->functions();
    f->glClearColor(0.055f, 0.065f, 0.075f, 1.0f);
    f->glEnable(GL_DEPTH_TEST);
    pointBufferFailed = !pointBuffer.create();
    pointBufferReady = false;
    skyTexture = tarvikLoadSkyTexture(tarvikResourcePath(QStringLiteral("sky_background.png")));
    skySunsetTexture = tarvikLoadSkyTexture(tarvikResourcePath(QStringLiteral("sky_background_sunset.png")));
}

void TarvikPointCloudView::resizeGL(int width, int height)
{
    const qreal ratio = devicePixelRatioF();
    context()->functions()->glViewport(0, 0, static_cast<int>(std::lround(width * ratio)),
                                       static_cast<int>(std::lround(height * ratio)));
    positionOverlays();
}

// --- The frame ------------------------------------------------------------------------------------

void TarvikPointCloudView::applyCamera(const SceneBounds& bounds)
{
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
    if (walkMode && foresterPlaced && !camera.flyCamera) {
        // The walk camera: from the chase camera to its target in third
        // person, else from the forester's eyes 4 m ahead along yaw and pitch.
        const auto n = [&](const Vec3& p) {
            return Vec3{(p[0] - dataCentre[0]) / dataScale, (p[1] - dataCentre[1]) / dataScale,
                        (p[2] - dataCentre[2]) / dataScale};
        };
        if (walkView == 1 && chaseValid) {
            modelView = lookAtMatrix(n(chaseEye), n(chaseTarget), {0.0, 0.0, 1.0});
        } else {
            const double psi = camera.yawDeg * std::numbers::pi / 180.0;
            const double theta = camera.pitchDeg * std::numbers::pi / 180.0;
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
        f->glGetFloatv(GL_MODELVIEW_MATRIX, lastModelView.data());
        f->glGetFloatv(GL_PROJECTION_MATRIX, lastProjection.data());
    } else {
        for (int i = 0; i < 16; ++i) {
            lastModelView[i] = static_cast<float>(modelView[i]);
            lastProjection[i] = static_cast<float>(projection[i]);
        }
    }
    f->glGetIntegerv(GL_VIEWPORT, lastViewport.data());
    matricesValid = true;
}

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
    if (model->backgroundTheme == kCustomImageTheme)
        refreshCustomBackground();
    const BackgroundPlan plan =
        planBackground(model->backgroundTheme, skyTexture, skySunsetTexture, customBackgroundTexture);
    if (plan.kind == BackgroundPlan::Kind::ClearOnly)
        return;
    auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (!fixed)
        return; // no fixed-function pipeline: the clear colour stands
    fixed->glDisable(GL_DEPTH_TEST);
    if (plan.kind == BackgroundPlan::Kind::Texture) {
        fixed->glActiveTexture(GL_TEXTURE0);
        fixed->glEnable(GL_TEXTURE_2D);
        fixed->glBindTexture(GL_TEXTURE_2D, plan.texture);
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
    if (walkMode && walkView == 1)
        drawForesterFigure(frame.centre[0], frame.centre[1], frame.centre[2], frame.scale);
    drawPickHighlight(frame);
    drawPivotGizmo(frame);
}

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

void TarvikPointCloudView::paintScreenOverlayPass(const SceneBounds& bounds)
{
    if (!model)
        return;
    const ScreenOverlayInputs in = screenOverlayInputs(bounds);
    QPainter painter(this);
    paintScreenOverlay(painter, *model, in);
}

void TarvikPointCloudView::paintGL()
{
    const std::int64_t startNs = steadyNowNs();
    if (compassRose)
        compassRose->setHeading(wrapDegrees360(camera.yawDeg));
    if (viewCube)
        viewCube->setCameraAngles(camera.yawDeg, camera.pitchDeg);

    QOpenGLFunctions* f = context()->functions();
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
    resetDrawState();
    f->glClearDepthf(1.0f);
    const QColor clear = model ? model->backgroundColor : QColor(14, 17, 19);
    f->glClearColor(clear.redF(), clear.greenF(), clear.blueF(), 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    drawBackground();

    const SceneBounds bounds = model ? composeSceneBounds(*model, displayedBounds) : SceneBounds{};
    if (bounds.valid) {
        const FrameContext frame = makeFrameContext(bounds, model->verticalExaggeration);
        dataCentre = frame.centre;
        dataScale = frame.scale;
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
            resetDrawState();
            f->glEnable(GL_DEPTH_TEST);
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

        if (model->virtualForestVisible && (!model->trees.empty() || !model->forestScene.placements.empty()))
            drawTrees(frame, cameraMovedWithin(240));
        drawSceneOverlays(frame);
        f->glDisable(GL_BLEND);
    }
    stages.mark(4);

    paintScreenOverlayPass(bounds);

    ++framesDrawn;
    frameStartNs = startNs;
    framePending = true;
    stages.mark(5);
    lastFrameMs = std::max(static_cast<double>(steadyNowNs() - startNs) / 1e6, 0.01);
}

void TarvikPointCloudView::onFrameSwapped()
{
    if (!framePending)
        return;
    framePending = false;
    const double elapsed = static_cast<double>(steadyNowNs() - frameStartNs) / 1e6;
    if (elapsed < 2000.0)
        lastFrameMs = std::max(elapsed, lastFrameMs);
}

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
    lastCameraMoveMs = interactionClock.isValid() ? interactionClock.elapsed() : 0;
    stampPoints();
}

void TarvikPointCloudView::stampPoints()
{
    lastAnimationMoveMs = animationClock.isValid() ? animationClock.elapsed() : 0;
}

bool TarvikPointCloudView::cameraMovedWithin(std::int64_t windowMs) const
{
    return interactionClock.isValid() && interactionClock.elapsed() - lastCameraMoveMs < windowMs;
}

bool TarvikPointCloudView::pointsMovedWithin(std::int64_t windowMs) const
{
    return animationClock.isValid() && animationClock.elapsed() - lastAnimationMoveMs < windowMs;
}

void TarvikPointCloudView::restartDetail()
{
    pointOrder.restartSettleClock();
    lodIndex.selectionKey = 0;
    update();
}

void TarvikPointCloudView::repaintAfter(int ms)
{
    QTimer::singleShot(ms, this, [this] { update(); });
}

void TarvikPointCloudView::cameraChanged()
{
    if (onCameraChanged)
        onCameraChanged();
}

bool tarvikSettleRepaintDue(bool settleClockValid, std::int64_t msSinceRestart)
{
    return !settleClockValid || msSinceRestart >= 250;
}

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

void TarvikPointCloudView::scheduleTreePicked(unsigned treeId)
{
    QTimer::singleShot(0, this, [this, treeId] {
        if (onTreePicked)
            onTreePicked(treeId);
    });
}

// --- Camera operations ----------------------------------------------------------------------------

CameraView TarvikPointCloudView::cameraState() const { return camera.state(); }

void TarvikPointCloudView::setCameraState(const CameraView& view, bool animationFrame)
{
    camera.setState(view);
    if (animationFrame) {
        stampBoth();
        noteCameraInteraction();
    }
    restartDetail();
}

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
    const double s = std::max(frame.scale, 1e-9);
    Vec3 centre{};
    for (int k = 0; k < 3; ++k)
        centre[k] = 0.5 * (displayedBounds.min[k] + displayedBounds.max[k]);
    camera.pivot = centre;
    camera.pivotValid = true;
    camera.panX = static_cast<float>(-(centre[0] - frame.centre[0]) / s);
    camera.panY = static_cast<float>(-(centre[1] - frame.centre[1]) / s);
    restartDetail();
    update();
}

void TarvikPointCloudView::resetCamera()
{
    camera.reset();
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
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this, [this, turn](const QVariant& value) {
        turn.apply(camera, value.toDouble());
        orbitDragging = false;
        stampPoints();
        restartDetail();
    });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        ViewTurn::finish(camera);
        repaintAfter(220);
        cameraChanged();
    });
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
    const double x0 = std::min(x1, x2), xe = std::max(x1, x2);
    const double y0 = std::min(y1, y2), ye = std::max(y1, y2);
    if (!(xe > x0) || !(ye > y0))
        return;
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
    if (model)
        e = model->has_header_extent ? model->header_extent : model->extent;
    return cameraFocusWindow(e[0], e[1], e[3], e[4], camera);
}

bool TarvikPointCloudView::visibleGroundFootprint(std::array<double, 4>& rectangle) const
{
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
    const double wy = lastViewport[1] + lastViewport[3] - widgetPosition.y() * ratio;
    return pickRay(lastModelView.data(), lastProjection.data(), lastViewport.data(), wx, wy, origin, direction);
}

// --- Measuring starters -------------------------------------------------------------------------------

void TarvikPointCloudView::startMeasure(int mode)
{
    measureActive = true;
    measureMode = mode;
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
    event->accept();
    if (!factor)
        return;
    // In walk mode the wheel belongs to the chase camera's distance.
    if (!walkMode) {
        camera.scaleZoom(*factor);
    } else if (walkView == 1) {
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
    if (parts.size() == 2 && onLayerDropped)
        onLayerDropped(parts[0], parts[1].toInt(nullptr, 10));
    event->acceptProposedAction();
}

// --- Navigation panel ------------------------------------------------------------------------------------

void TarvikPointCloudView::buildNavigationPanel()
{
    if (compassRose)
        return;

    compassRose = new CompassRoseWidget(this);
    compassRose->setAttribute(Qt::WA_TranslucentBackground);
    compassRose->setMouseTracking(true);
    compassRose->setCursor(Qt::PointingHandCursor);
    compassRose->setObjectName(QStringLiteral("tarvik3dCompass"));
    compassRose->setFixedSize(132, 132);
    compassRose->onHeadingChanged = [this](double heading) { setHeadingFromCompass(heading); };

    viewCube = new ViewCubeWidget(this);
    viewCube->setAttribute(Qt::WA_TranslucentBackground);
    viewCube->setMouseTracking(true);
    viewCube->setCursor(Qt::OpenHandCursor);
    viewCube->setFixedSize(128, 166);
    viewCube->setObjectName(QStringLiteral("tarvik3dViewCube"));
    viewCube->setCameraAngles(35.0f, -35.0f);
    viewCube->setToolTip(QStringLiteral(
        "View cube: click a face, an edge or a corner to look at it, or ISO for the isometric view.\nPress on the "
        "cube and move the mouse to orbit the scene."));
    viewCube->onLookAt = [this](float yaw, float pitch) { animateViewDirection(yaw, pitch); };
    viewCube->onOrbit = [this](float dx, float dy) { orbitBy(dx * 0.4f, dy * 0.4f); };
    const bool cubeShown = tarvikSettings().value(QStringLiteral("view3d/showViewCube"), true).toBool();
    viewCube->setVisible(cubeShown);

    viewToolbar = new QFrame(this);
    viewToolbar->setObjectName(QStringLiteral("tarvik3dViewToolbar"));
    viewToolbar->setStyleSheet(QStringLiteral(
        "#tarvik3dViewToolbar{background:rgba(20,23,28,220);border:1px solid "
        "rgba(130,140,150,90);border-radius:6px;}QToolButton{color:#e6e9ed;background:transparent;border:0;"
        "border-radius:4px;padding:3px;font-weight:600;}QToolButton:hover{background:rgba(80,90,105,150);}"
        "QToolButton:checked{background:rgba(67,139,202,180);}"));
    auto* toolbarLayout = new QVBoxLayout(viewToolbar);
    toolbarLayout->setContentsMargins(4, 4, 4, 4);
    toolbarLayout->setSpacing(2);
    auto addButton = [this, toolbarLayout](const QString& tip, const QString& icon) {
        auto* button = new QToolButton(viewToolbar);
        button->setFixedSize(34, 32);
        button->setIconSize(QSize(25, 25));
        button->setIcon(tarvikViewPresetIcon(icon));
        button->setToolTip(tip);
        toolbarLayout->addWidget(button);
        return button;
    };
    struct Preset {
        const char* tip;
        const char* icon;
        float yaw;
        float pitch;
    };
    connect(addButton(QStringLiteral("Fit / full extent"), QStringLiteral("fit")), &QToolButton::clicked, this,
            [this] { resetCamera(); });
    const Preset presets[] = {{"Top view", "top", 0.0f, 0.0f},         {"Front view", "front", 0.0f, -90.0f},
                              {"Back view", "back", 180.0f, -90.0f},   {"Left view", "left", -90.0f, -90.0f},
                              {"Right view", "right", 90.0f, -90.0f},  {"Bottom view", "bottom", 0.0f, 180.0f}};
    for (const Preset& preset : presets) {
        const float yaw = preset.yaw;
        const float pitch = preset.pitch;
        connect(addButton(QString::fromLatin1(preset.tip), QString::fromLatin1(preset.icon)), &QToolButton::clicked,
                this, [this, yaw, pitch] { setViewDirection(yaw, pitch); });
    }
    connect(addButton(QStringLiteral("Isometric view (from the south-east)"), QStringLiteral("iso")),
            &QToolButton::clicked, this, [this] {
                const auto [yaw, pitch] = viewAnglesForDirection(1.0f, -1.0f, 1.0f);
                animateViewDirection(yaw, pitch);
            });
    auto* separator = new QFrame(viewToolbar);
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet(QStringLiteral("color:rgba(150,155,165,70);"));
    toolbarLayout->addWidget(separator);
    connect(addButton(QStringLiteral("3D appearance / point display"), QStringLiteral("pts")), &QToolButton::clicked,
            this, [this] {
                appearancePanel->setVisible(appearancePanel->isHidden());
                positionOverlays();
            });
    edlButton = addButton(QStringLiteral("Toggle Eye-Dome Lighting"), QStringLiteral("edl"));
    edlButton->setCheckable(true);
    edlButton->setChecked(model && model->edlEnabled);
    connect(edlButton, &QToolButton::toggled, this, [this](bool on) {
        if (model)
            model->edlEnabled = on;
        if (edlCheckBox) {
            const QSignalBlocker block(edlCheckBox);
            edlCheckBox->setChecked(on);
        }
        update();
    });
    walkButton = addButton(QString::fromUtf8("Walk mode \u2014 WASD/arrows move; Shift runs; Space jumps; Page Up/Down "
                                             "raise or lower the walker; drag looks around"),
                           QStringLiteral("walk"));
    walkButton->setCheckable(true);
    walkButton->setChecked(walkMode);
    connect(walkButton, &QToolButton::toggled, this, [this](bool on) {
        setWalkMode(on);
        if (onWalkModeChanged)
            onWalkModeChanged(on);
    });

    appearancePanel = new QFrame(this);
    appearancePanel->setObjectName(QStringLiteral("tarvik3dQuickAppearance"));
    appearancePanel->setFixedWidth(242);
    appearancePanel->setStyleSheet(QStringLiteral(
        "#tarvik3dQuickAppearance{background:rgba(20,23,28,220);border:1px solid "
        "rgba(130,140,150,90);border-radius:7px;}QLabel,QCheckBox{color:#e4e7eb;}QSlider::groove:horizontal{height:"
        "4px;background:#555b63;border-radius:2px;}QSlider::sub-page:horizontal{background:#4aa3df;border-radius:2px;"
        "}QSlider::handle:horizontal{width:12px;margin:-4px 0;background:#d9dde2;border-radius:6px;}"));
    auto* panelLayout = new QVBoxLayout(appearancePanel);
    panelLayout->setContentsMargins(10, 8, 10, 8);
    panelLayout->setSpacing(5);
    auto* title = new QLabel(QStringLiteral("3D Appearance"), appearancePanel);
    title->setStyleSheet(QStringLiteral("font-weight:600;color:white;"));
    panelLayout->addWidget(title);
    const double pointSize = model ? model->pointSize : 2.0;
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("Point size"), 10, 100,
                 static_cast<int>(std::lround(pointSize * 10.0)), [this](int v) {
                     if (model)
                         model->pointSize = v / 10.0;
                     update();
                 });
    edlCheckBox = new QCheckBox(QStringLiteral("Eye-Dome Lighting (EDL)"), appearancePanel);
    edlCheckBox->setChecked(model && model->edlEnabled);
    connect(edlCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        if (model)
            model->edlEnabled = on;
        {
            const QSignalBlocker block(edlButton);
            edlButton->setChecked(on);
        }
        update();
    });
    panelLayout->addWidget(edlCheckBox);
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("EDL strength"), 10, 500,
                 static_cast<int>(std::lround((model ? model->edlStrength : 1.0) * 100.0)), [this](int v) {
                     if (model)
                         model->edlStrength = v / 100.0;
                     update();
                 });
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("EDL radius"), 50, 400,
                 static_cast<int>(std::lround((model ? model->edlRadius : 1.5) * 100.0)), [this](int v) {
                     if (model)
                         model->edlRadius = v / 100.0;
                     update();
                 });
    viewCubeOption = new QCheckBox(QStringLiteral("View cube"), appearancePanel);
    viewCubeOption->setObjectName(QStringLiteral("tarvik3dViewCubeOption"));
    viewCubeOption->setToolTip(QStringLiteral("Show the view cube in the corner of the 3D view"));
    viewCubeOption->setChecked(cubeShown);
    connect(viewCubeOption, &QCheckBox::toggled, this, [this](bool on) { setViewCubeVisible(on); });
    panelLayout->addWidget(viewCubeOption);
    appearancePanel->hide();

    positionOverlays();
}

void TarvikPointCloudView::positionOverlays()
{
    const int w = width();
    const int h = height();
    if (compassRose) {
        compassRose->move(std::max(8, w - compassRose->width() - 18), std::max(8, h - compassRose->height() - 18));
        compassRose->raise();
    }
    if (viewToolbar) {
        viewToolbar->adjustSize();
        viewToolbar->move(12, 18);
        viewToolbar->raise();
    }
    if (viewCube) {
        viewCube->move(std::max(8, w - viewCube->width() - 12), 12);
        viewCube->raise();
    }
    if (appearancePanel) {
        appearancePanel->adjustSize();
        const int c = isViewCubeVisible() ? -viewCube->width() - 10 : 0;
        appearancePanel->move(std::max(8, w + c - appearancePanel->width() - 18), 18);
        appearancePanel->raise();
    }
}

void TarvikPointCloudView::setViewCubeVisible(bool visible)
{
    if (viewCube)
        viewCube->setVisible(visible);
    tarvikSettings().setValue(QStringLiteral("view3d/showViewCube"), visible);
    if (viewCubeOption) {
        const QSignalBlocker block(viewCubeOption);
        viewCubeOption->setChecked(visible);
    }
    positionOverlays();
}

bool TarvikPointCloudView::isViewCubeVisible() const { return viewCube && viewCube->isVisibleTo(this); }

void TarvikPointCloudView::syncOverlayToggles()
{
    const bool on = model && model->edlEnabled;
    if (edlButton) {
        const QSignalBlocker block(edlButton);
        edlButton->setChecked(on);
    }
    if (edlCheckBox) {
        const QSignalBlocker block(edlCheckBox);
        edlCheckBox->setChecked(on);
    }
    update();
}

double TarvikPointCloudView::compassHeading() const { return compassRose ? compassRose->headingDeg : 0.0; }

QString TarvikPointCloudView::viewCubeOrientationText() const
{
    // From the camera itself: the cube takes the camera's angles when the
    // view next paints, which on a slow renderer comes well after a click.
    return viewCube ? viewCubeViewName(camera.yawDeg, camera.pitchDeg) : QString();
}

QPointF TarvikPointCloudView::viewCubeFacePoint(int face) const
{
    if (!viewCube)
        return {};
    QPointF local;
    if (face == 6) {
        local = QRectF(viewCube->width() / 2.0 - 24.0, viewCube->height() - 24.0, 48.0, 20.0).center();
    } else {
        const int index = std::clamp(face, 0, 5);
        local = viewCube->elementScreenCentre(tarvikViewCubeGeometry()[static_cast<std::size_t>(index)]);
    }
    return local + QPointF(viewCube->pos());
}

QPointF TarvikPointCloudView::viewCubeDirectionPoint(const std::array<float, 3>& direction) const
{
    if (!viewCube)
        return {};
    for (const ViewCubeElement& e : tarvikViewCubeGeometry())
        if (e.direction == direction)
            return viewCube->elementScreenCentre(e) + QPointF(viewCube->pos());
    return {};
}

} // namespace tarvik
