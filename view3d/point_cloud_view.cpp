// TarvikPointCloudView: making and destroying the view, and its OpenGL
// resources: the context check, the sky textures, the set-up of a new
// context and the release of everything a dying one held. The frame, the
// camera operations and events, and the navigation panel are defined in
// view_frame.cpp, view_navigation.cpp and view_navigation_panel.cpp.

#include "view3d/point_cloud_view.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/gui_startup.h"
#include "app/resource_lookup.h"
#include "scene/scene_model.h"
#include "view3d/detail/view_settings.h"
#include "view3d/point_draw_chunks.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {

bool tarvikOpenGLAvailable()
{
    // A function-local static is initialised by the first call alone, so later calls return the
    // stored answer. The probe context lives inside the lambda and is destroyed before the flag is
    // stored; only the bool remains.
    static const bool available = [] {
        QOpenGLContext probe;
        // The format has to be set before create(), because a context takes it over only at
        // creation.
        probe.setFormat(tarvikDefaultSurfaceFormat());
        return probe.create();
    }();
    return available;
}

unsigned int tarvikLoadSkyTexture(const QString& path)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return 0;
    QImage image(path);
    if (image.isNull())
        return 0;
    // RGBA8888 stores the bytes in the order that GL_RGBA with GL_UNSIGNED_BYTE reads. The
    // vertical flip is needed because QImage keeps its top row first, while OpenGL takes the first
    // row as the bottom one.
    image = image.convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    QOpenGLFunctions* f = context->functions();
    GLuint name = 0;
    f->glGenTextures(1, &name);
    if (name == 0)
        return 0;
    f->glBindTexture(GL_TEXTURE_2D, name);
    // Only level 0 is uploaded. The default minifying filter expects mipmaps and would leave the
    // texture incomplete, so a filter without them must be set.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Four bytes per pixel make each row a multiple of 4 (a width of 3 gives 12 bytes), so
    // OpenGL's row step matches QImage's without padding.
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
    // Must come before the widget is first shown, since its context is made with the format set by
    // then.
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
    // Keeps the framebuffer's contents between paints, so a frame has to clear whatever it does
    // not want to inherit.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);

    walkTimer = new QTimer(this);
    walkTimer->setInterval(16);
    walkTimer->setTimerType(Qt::PreciseTimer);
    // The timer is only prepared here; unlike the two timers below, it is not started by the
    // constructor.
    connect(walkTimer, &QTimer::timeout, this, [this] { walkTick(); });

    {
        const QSettings settings = detail::tarvikSettings();
        // Stored values are forced into range: a speed of 12 becomes 8, a missing one 1.6, and
        // text that is not a number reads as 0 and becomes 0.3.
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
    // Null when the widget never got a context; there is then nothing on the GPU to delete.
    QOpenGLContext* ctx = context();
    if (ctx) {
        // The base class destroys the context after this destructor, when the members are already
        // gone. Without the disconnect, aboutToBeDestroyed would still run
        // releaseContextResources() on them.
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

// Runs from aboutToBeDestroyed while the view itself lives on. Besides freeing objects it
// therefore resets names and flags, so that initializeGL() and the next frame start from an empty
// state.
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
    // Forgotten together with the texture; a remembered path would look unchanged and the picture
    // would not be loaded into the next context.
    customBackgroundPath.clear();
    if (pointBuffer.isCreated())
        pointBuffer.destroy();
    if (progressiveBuffer.isCreated())
        progressiveBuffer.destroy();
    // The uploaded vertices went with the buffers, so both flags must fall before another frame is
    // drawn.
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
    // Emptied even when no context is current, so no stale name can be looked up later.
    rasterTextures.clear();
}

void TarvikPointCloudView::initializeGL()
{
    // A new context (after a move to another window) gets its own connection;
    // the old one went with its context.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseContextResources(); });
    // The two move stamps are readings of these clocks, so they are zeroed with the restart; an
    // old stamp of 90000 would lie far ahead of a clock back at 0.
    interactionClock.start();
    animationClock.start();
    lastCameraMoveMs = 0;
    lastAnimationMoveMs = 0;
    QOpenGLFunctions* f = context()->functions();
    const auto* renderer = reinterpret_cast<const char*>(f->glGetString(GL_RENDERER));
    // glGetString may return null, which becomes an empty renderer name.
    rendererName = renderer ? QString::fromLatin1(renderer) : QString();
    pointDrawChunk = tarvikPointDrawChunk(rendererName);
    f->glClearColor(0.055f, 0.065f, 0.075f, 1.0f);
    f->glEnable(GL_DEPTH_TEST);
    // Each new context tries again, so a failure in the previous one is not carried over.
    pointBufferFailed = !pointBuffer.create();
    pointBufferReady = false;
    skyTexture = tarvikLoadSkyTexture(tarvikResourcePath(QStringLiteral("sky_background.png")));
    skySunsetTexture = tarvikLoadSkyTexture(tarvikResourcePath(QStringLiteral("sky_background_sunset.png")));
}

void TarvikPointCloudView::resizeGL(int width, int height)
{
    const qreal ratio = devicePixelRatioF();
    // Qt passes widget units but the viewport needs device pixels: a width of 801 at ratio 1.5
    // gives 1201.5, rounded to 1202.
    context()->functions()->glViewport(0, 0, static_cast<int>(std::lround(width * ratio)),
                                       static_cast<int>(std::lround(height * ratio)));
    positionOverlays();
}

} // namespace tarvik
