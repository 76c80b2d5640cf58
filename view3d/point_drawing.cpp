// The point stage of the 3D view: the vertex buffers of the resident points
// (upload, orders, visible subset), the detail of each frame, and the three
// drawing paths (eye-dome lighting, the standard point program, the
// fixed-function fallback).

#include "view3d/point_cloud_view.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLShaderProgram>
#include <QOpenGLVersionFunctionsFactory>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <thread>

#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "view3d/point_draw_chunks.h"

#ifndef GL_RGBA16F
// These three are defined here for platform headers that stop at an older OpenGL level; the values
// are the registered enum numbers.
#define GL_RGBA16F 0x881A
#endif
#ifndef GL_POINT_SPRITE
#define GL_POINT_SPRITE 0x8861
#endif
#ifndef GL_VERTEX_PROGRAM_POINT_SIZE
#define GL_VERTEX_PROGRAM_POINT_SIZE 0x8642
#endif

namespace tarvik {

namespace {

double elapsedMs(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// What one frame draws from the buffers.
struct PointDrawList {
    // When set, the shader paths return true without a draw call. That differs from a failure,
    // which would hand the frame to the next path.
    bool nothing = false;      // a subset with no visible point
    bool progressive = false;  // a prefix of the progressive buffer
    // Ignored when indexed is set: drawList then takes the length of indices.
    std::uint64_t count = 0;   // vertices of the prefix or of the whole buffer
    bool indexed = false;
    // Positions in pointBuffer, which keeps the model's point order. drawList passes them from
    // this memory, so the list must live until the draw calls are made.
    std::vector<std::uint32_t> indices;
};

// Keeps at most one issued chunk of points in the renderer's queue while the
// next one is issued (point_draw_chunks.h): after each chunk but the last,
// waits until the chunk before it is drawn, by a fence where the context has
// them, else by finishing the chunk just issued.
class RendererQueueBound {
public:
    RendererQueueBound(QOpenGLContext* context, bool active) : f_(context->functions()), active_(active)
    {
        // An inactive object looks up no entry points and makes chunkIssued a no-op, so drawList
        // can use the same loop for one call or many.
        if (!active_)
            return;
        // Sync objects are core from OpenGL 3.2 and an extension before that. The entry points are
        // asked for only where one of the two holds, since a lookup alone does not prove support.
        if (context->hasExtension(QByteArrayLiteral("GL_ARB_sync")) ||
            context->format().version() >= qMakePair(3, 2)) {
            fenceSync_ = reinterpret_cast<PFNGLFENCESYNCPROC>(context->getProcAddress("glFenceSync"));
            clientWaitSync_ = reinterpret_cast<PFNGLCLIENTWAITSYNCPROC>(context->getProcAddress("glClientWaitSync"));
            deleteSync_ = reinterpret_cast<PFNGLDELETESYNCPROC>(context->getProcAddress("glDeleteSync"));
        }
        // All three functions or none: a null fenceSync_ is the one sign chunkIssued tests before
        // it uses any of them.
        if (!fenceSync_ || !clientWaitSync_ || !deleteSync_)
            fenceSync_ = nullptr;
    }
    RendererQueueBound(const RendererQueueBound&) = delete;
    RendererQueueBound& operator=(const RendererQueueBound&) = delete;
    // The fence of the last wait round is freed without waiting for it. The context must still be
    // current, which holds because the object lives inside one drawing function.
    ~RendererQueueBound()
    {
        if (pending_)
            deleteSync_(pending_);
    }

    // A chunk was issued; `more` when another follows.
    void chunkIssued(bool more)
    {
        // After the last chunk nothing more is queued in this frame, so there is nothing to bound.
        if (!active_ || !more)
            return;
        if (!fenceSync_) {
            // Without fences the queue is emptied after the chunk just issued. That bounds the
            // memory as well, but loses the overlap of drawing one chunk while the next is
            // prepared.
            f_->glFinish();
            return;
        }
        // The new fence is set before the wait for the older one. After chunk 1 its fence F1 is
        // stored; after chunk 2, F2 is created, F1 is waited for and deleted, and F2 takes its
        // place; chunk 3 then waits for F2. So at most one fence is held between calls.
        GLsync issued = fenceSync_(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (pending_) {
            // A chunk draws in far less than the limit; past it the frame goes on unbounded.
            clientWaitSync_(pending_, GL_SYNC_FLUSH_COMMANDS_BIT, 5'000'000'000ull);
            deleteSync_(pending_);
        }
        pending_ = issued;
    }

private:
    QOpenGLFunctions* f_;
    bool active_;
    PFNGLFENCESYNCPROC fenceSync_ = nullptr;
    PFNGLCLIENTWAITSYNCPROC clientWaitSync_ = nullptr;
    PFNGLDELETESYNCPROC deleteSync_ = nullptr;
    GLsync pending_ = nullptr;
};

// Client arrays over the bound vertex buffer, the draw calls (in chunks of
// `chunk` points on a software renderer), arrays off. Returns the calls.
std::int64_t drawList(QOpenGLContext* context, QOpenGLFunctions_2_1* fixed, const PointDrawList& list,
                      std::uint64_t chunk)
{
    // The caller must have bound the vertex buffer and set up matrices, program and point state.
    // With a buffer bound, the pointers below are byte offsets into it, not addresses.
    QOpenGLFunctions* f = context->functions();
    fixed->glEnableClientState(GL_VERTEX_ARRAY);
    fixed->glEnableClientState(GL_COLOR_ARRAY);
    fixed->glVertexPointer(3, GL_FLOAT, sizeof(PointVertex), nullptr);
    // The colour starts at byte 12, behind three floats of 4 bytes each. A change in the layout of
    // PointVertex must be followed here.
    fixed->glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(PointVertex), reinterpret_cast<const void*>(12));
    const std::vector<PointDrawRange> ranges =
        tarvikPointDrawRanges(list.indexed ? list.indices.size() : list.count, chunk);
    // One range needs no waiting, so the bound is switched on from two ranges up.
    RendererQueueBound queue(context, chunk > 0 && ranges.size() > 1);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const PointDrawRange& r = ranges[k];
        // The pointer steps through client memory to the range's first index. It is read as an
        // address only while no element array buffer is bound.
        if (list.indexed)
            f->glDrawElements(GL_POINTS, static_cast<GLsizei>(r.count), GL_UNSIGNED_INT, list.indices.data() + r.first);
        else
            f->glDrawArrays(GL_POINTS, static_cast<GLint>(r.first), static_cast<GLsizei>(r.count));
        queue.chunkIssued(k + 1 < ranges.size());
    }
    fixed->glDisableClientState(GL_COLOR_ARRAY);
    fixed->glDisableClientState(GL_VERTEX_ARRAY);
    return static_cast<std::int64_t>(ranges.size());
}

// Base point sizes shared by the paths.
struct PointSizes {
    // Input of the two shader programs, which scale it by depth themselves; fixedSize below is the
    // value for points drawn without a program.
    double size = 2.0;   // S
    int shape = 1;
    double opacity = 1.0;
    double height = 1.0; // H
    double maxSize = 14.0;
    // 0 switches off the world-size branch in the shaders.
    double worldSize = 0.0;
    double fixedSize = 2.0; // F
};

// With adaptive size on, a point shrinks with the square root of its depth. For size 2, a viewport
// 1000 pixels high and an attenuation of 1.15, the numerator is 2 x 1.35 x 1.15 = 3.105, so at
// depth 4 the point is about 1.55 pixels wide. A world size shrinks with the depth itself and wins
// where it is larger. The depth is held at 0.0001 or more, which keeps the square root and the
// divisions defined for vertices at or behind the camera.
const char* kPointVertexSource = R"(#version 120
uniform float uPointSize;
uniform float uViewportHeight;
uniform float uDistanceAttenuation;
uniform float uMinPointSize;
uniform float uMaxPointSize;
uniform bool uAdaptiveSize;
uniform float uWorldSize;
varying vec4 vColour;
varying float vEyeDepth;
void main()
{
    vec4 eye = gl_ModelViewMatrix * gl_Vertex;
    gl_Position = gl_ProjectionMatrix * eye;
    vColour = gl_Color;
    vEyeDepth = max(0.0001, -eye.z);
    float size = uPointSize;
    if (uAdaptiveSize)
        size = uPointSize * max(0.35, uViewportHeight * 0.00135) * uDistanceAttenuation / sqrt(vEyeDepth);
    if (uWorldSize > 0.0)
        size = max(size, uWorldSize / vEyeDepth);
    gl_PointSize = clamp(size, uMinPointSize, uMaxPointSize);
}
)";

const char* kPointFragmentSource = R"(#version 120
uniform int uPointShape;
uniform float uContrast;
varying vec4 vColour;
varying float vEyeDepth;
void main()
{
    float r = distance(gl_PointCoord, vec2(0.5, 0.5));
    if (uPointShape > 0 && r > 0.5)
        discard;
    vec3 colour = vColour.rgb;
    if (uPointShape == 2) {
        float c = 1.0 - smoothstep(0.08, 0.50, r);
        colour *= mix(0.78, 1.10, c);
    }
    colour = clamp((colour - 0.5) * uContrast + 0.5, 0.0, 1.0);
    gl_FragColor = vec4(colour, vColour.a);
}
)";

// Follows the size rule of kPointVertexSource, so a change of the formula belongs in both, or
// points change size when eye-dome lighting is switched. The lower limit is fixed at 1 pixel here
// instead of being a uniform.
const char* kEdlPointVertexSource = R"(#version 120
uniform float pointSize;
uniform float viewportHeight;
uniform float distanceAttenuation;
uniform bool adaptiveSize;
uniform float worldSize;
uniform float maxSize;
varying float eyeDepth;
void main()
{
    vec4 eye = gl_ModelViewMatrix * gl_Vertex;
    gl_Position = gl_ProjectionMatrix * eye;
    gl_FrontColor = gl_Color;
    eyeDepth = max(0.0001, -eye.z);
    float size = pointSize;
    if (adaptiveSize)
        size = pointSize * max(0.35, viewportHeight * 0.00135) * distanceAttenuation / sqrt(eyeDepth);
    if (worldSize > 0.0)
        size = max(size, worldSize / eyeDepth);
    gl_PointSize = clamp(size, 1.0, maxSize);
}
)";

// Depth goes into alpha as log2(1 + eye depth) / 8: stable shading even
// when the camera is very close to dense points.
const char* kEdlPointFragmentSource = R"(#version 120
uniform int pointShape;
varying float eyeDepth;
void main()
{
    float r = distance(gl_PointCoord, vec2(0.5, 0.5));
    if (pointShape > 0 && r > 0.5)
        discard;
    vec3 colour = gl_Color.rgb;
    if (pointShape == 2)
        colour *= 0.82 + 0.18 * (1.0 - smoothstep(0.32, 0.50, r));
    float d = clamp(log2(1.0 + eyeDepth) / 8.0, 0.000001, 1.0);
    gl_FragColor = vec4(colour, d);
}
)";

// Takes the quad's vertices as clip coordinates, so the scene's matrices have no effect on the
// post pass.
const char* kEdlPostVertexSource = R"(#version 120
varying vec2 uv;
void main()
{
    gl_Position = gl_Vertex;
    uv = gl_MultiTexCoord0.xy;
}
)";

// Alpha carries the log depth written by the point pass, and alpha 0 means no point was drawn
// there. Such a neighbour counts as depth 1, the farthest, which darkens the outline of the cloud
// against the background. Only neighbours farther away than the pixel add to the response. At
// strength 1, one axis neighbour farther by 0.02 gives exp(-0.76), a shade of about 0.47; 0.18 is
// the darkest.
const char* kEdlPostFragmentSource = R"(#version 120
uniform sampler2D sceneTex;
uniform vec2 texel;
uniform float strength;
uniform float radiusPx;
uniform float opacity;
varying vec2 uv;
float depthAt(vec2 p)
{
    float a = texture2D(sceneTex, p).a;
    return a > 0.0 ? a : 1.0;
}
void main()
{
    vec4 c = texture2D(sceneTex, uv);
    if (c.a <= 0.0)
        discard;
    float d = c.a;
    vec2 rx = vec2(radiusPx * texel.x, 0.0);
    vec2 ry = vec2(0.0, radiusPx * texel.y);
    float axis = max(0.0, depthAt(uv + rx) - d) + max(0.0, depthAt(uv - rx) - d)
               + max(0.0, depthAt(uv + ry) - d) + max(0.0, depthAt(uv - ry) - d);
    float diagonal = max(0.0, depthAt(uv + rx + ry) - d) + max(0.0, depthAt(uv + rx - ry) - d)
                   + max(0.0, depthAt(uv - rx + ry) - d) + max(0.0, depthAt(uv - rx - ry) - d);
    float response = axis + 0.7 * diagonal;
    float shade = exp(-strength * 38.0 * response);
    gl_FragColor = vec4(c.rgb * clamp(shade, 0.18, 1.0), opacity);
}
)";

// Returns null on failure and leaves the reason in log, which the caller passes in empty. A
// current context is required.
std::unique_ptr<QOpenGLShaderProgram> buildProgram(const char* vertex, const char* fragment, bool forceFailure,
                                                   QString& log)
{
    auto program = std::make_unique<QOpenGLShaderProgram>();
    // The chain stops at the first failing step, so the log describes that step alone.
    bool ok = program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex) &&
              program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment) && program->link();
    // A forced failure takes the same way out as a real one, after the sources were compiled, so
    // the fallback can be exercised on a working driver.
    if (forceFailure) {
        ok = false;
        if (program->log().isEmpty())
            log = QStringLiteral("forced failure");
    }
    if (!ok) {
        if (log.isEmpty())
            log = program->log().trimmed();
        return nullptr;
    }
    return program;
}

} // namespace

// --- Buffer ------------------------------------------------------------------------------------------

bool TarvikPointCloudView::pointBufferCurrent() const
{
    // The signature is computed from the model at each call and compared with the one stored by
    // the last successful upload, so a change it covers is noticed without an explicit
    // invalidation.
    return pointBufferReady && model && sameUploadSignature(uploadSignature, pointUploadSignature(*model));
}

// Makes the next shader or eye-dome frame upload again, but leaves pointsDirty alone: the order
// and the index are reused when the points themselves are unchanged.
void TarvikPointCloudView::invalidatePointBuffer()
{
    pointBufferReady = false;
    pointOrder.restartSettleClock();
    update();
}

// Only stores the prebuilt order and index. uploadPointBuffer checks at its next rebuild whether
// they match the points, and drops them either way.
void TarvikPointCloudView::setPendingLod(std::shared_ptr<PrebuiltPointLod> lod) { pendingLod = std::move(lod); }

// For a change of the points themselves: besides a new upload this forces a rebuild of the order
// and the index, even if the array's address and length stayed the same.
void TarvikPointCloudView::markPointsDirty()
{
    displayedBounds = DisplayedBoundsCache{};
    pointsDirty = true;
    invalidatePointBuffer();
}

std::uint64_t TarvikPointCloudView::animationPointBudget(std::uint64_t total) const
{
    return tarvik::animationPointBudget(detail, total);
}

std::vector<std::uint32_t> TarvikPointCloudView::sampleVisibleIndices(std::uint64_t drawCount, std::uint64_t total)
{
    return tarvik::sampleVisibleIndices(sampleCache, visibleIndices, uploadCount, budgetSettings.minBudget, drawCount,
                                        total);
}

// Fills both vertex buffers from the model in stages: order and index if the points changed, then
// vertices, visible subset, the buffer in model order and the progressive copy. A return of false
// sends the frame to a later path. The OpenGL context must be current.
bool TarvikPointCloudView::uploadPointBuffer(double low, double high)
{
    ++uploadCallCount;
    // pointBufferFailed is remembered, so a driver that refused the buffer once is not asked again
    // in each frame.
    if (!model || model->points.empty() || pointBufferFailed)
        return false;
    if (!pointBuffer.isCreated() && !pointBuffer.create()) {
        pointBufferFailed = true;
        return false;
    }
    const std::span<const Point> points = model->points;
    const std::uint64_t n = points.size();
    const std::span<const float> override = pointOrderElevations(*model);

    // The order and the index depend on positions, so a change of colours or visibility alone
    // passes this test and skips the costly part. The address and the count catch a replaced
    // array, while pointsDirty covers an edit in place.
    const bool rebuild = pointsDirty || uploadSignature.firstPoint != static_cast<const void*>(points.data()) ||
                         uploadSignature.pointCount != n ||
                         uploadSignature.normalizedDisplay != model->normalizedDisplay;
    if (rebuild) {
        QElapsedTimer clock;
        clock.start();
        // The prebuilt index is taken only without override elevations, because the index built
        // below takes those into account.
        if (pendingLod && pendingLod->matches(points.data(), n) && override.empty()) {
            lodIndex = std::move(pendingLod->index);
            pointOrder = std::move(pendingLod->order);
        } else {
            // The order and the index share only the read-only points.
            std::jthread worker([this, points] { pointOrder.build(points); });
            // The index is built on this thread while the worker builds the order. The jthread
            // joins at the end of this block, so both are complete before anything below reads
            // them.
            lodIndex.build(points, override, 8192, 10);
        }
        // Released even when it did not match, so that a stale set does not stay in memory or get
        // tried again.
        pendingLod.reset();
        pointsDirty = false;
        ++orderBuildCount;
        lastOrderBuildMs = elapsedMs(clock);
    }

    QElapsedTimer clock;
    clock.start();
    pointVertices.resize(n);
    // Kept as a member because the shader paths need the same shift in their model-view
    // translation; vertices filled with one shift and drawn with another would be displaced.
    displayShift = pointDisplayShift(*model);
    const bool hidden = someSourcesHidden(*model);
    // Stays empty when no source is hidden, which saves a byte per point.
    std::vector<std::uint8_t> drawn;
    if (hidden)
        drawn.resize(n);
    fillScenePointVertices(*model, low, high, displayShift, pointVertices, drawn);
    visibleIndices.clear();
    usingVisibleSubset = false;
    if (hidden) {
        visibleIndices = markedPointIndices(drawn);
        // If hidden sources turn out to own no points, all are marked; the subset is then dropped
        // and its memory freed, and drawing can use the faster prefixes.
        usingVisibleSubset = visibleIndices.size() < n;
        if (!usingVisibleSubset)
            std::vector<std::uint32_t>().swap(visibleIndices);
    }
    // Part of the key of sampleCache: the new number makes a sample taken from the former visible
    // subset miss.
    ++uploadCount;

    QOpenGLFunctions* f = context()->functions();
    // Cleared before the first step that can fail. Otherwise an early return would leave the
    // progressive copy of the previous upload marked as valid.
    progressiveBufferValid = false;
    progressiveCount = 0;
    // The vertices are freed on this way out too, as they are no longer needed once the buffer
    // path is given up.
    if (forcePointBufferFailure || !pointBuffer.bind()) {
        pointBufferFailed = true;
        std::vector<PointVertex>().swap(pointVertices);
        return false;
    }
    // QOpenGLBuffer::allocate takes an int byte count; large clouds need more.
    f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n * sizeof(PointVertex)), pointVertices.data(),
                    GL_STATIC_DRAW);
    pointBuffer.release();

    // The progressive copy is optional. If the order does not cover each point, the cloud is too
    // large or the buffer cannot be made, a reduced frame draws the same order through an index
    // list instead, and the upload still succeeds.
    if (pointOrder.order.size() == n && n <= kProgressiveBufferLimit &&
        (progressiveBuffer.isCreated() || progressiveBuffer.create())) {
        const std::vector<LodPointIndex> blockSorted = blockSortVertexOrder(pointOrder.order);
        if (progressiveBuffer.bind()) {
            // Gathered and sent one block at a time: no second full copy of
            // the vertices beside the first while the buffers are filled.
            f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n * sizeof(PointVertex)), nullptr,
                            GL_STATIC_DRAW);
            std::vector<PointVertex> block(static_cast<std::size_t>(std::min<std::uint64_t>(n, kVertexOrderBlock)));
            // The last round is shorter when n is no multiple of the block size: count is then n -
            // first, and part covers just that much of the block.
            for (std::uint64_t first = 0; first < n; first += kVertexOrderBlock) {
                const std::uint64_t count = std::min<std::uint64_t>(kVertexOrderBlock, n - first);
                const std::span<PointVertex> part(block.data(), static_cast<std::size_t>(count));
                gatherPointVertices(pointVertices, std::span<const LodPointIndex>(blockSorted).subspan(first, count),
                                    part);
                f->glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(first * sizeof(PointVertex)),
                                   static_cast<GLsizeiptr>(count * sizeof(PointVertex)), part.data());
            }
            progressiveBuffer.release();
            // Set after the last block is sent, so a valid flag means a completely filled buffer.
            progressiveBufferValid = true;
            progressiveCount = static_cast<std::int64_t>(n);
        }
    }

    // A swap with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<PointVertex>().swap(pointVertices);
    // Stored last, together with the ready flag. After any earlier return the buffer does not pass
    // for current on the strength of this upload.
    uploadSignature = pointUploadSignature(*model);
    pointBufferReady = true;
    pointOrder.restartSettleClock();
    // Frame times measured with the old contents say nothing about the new ones, so the budget
    // starts again from its defaults.
    detail.resetAfterUpload();
    lastUploadMs = elapsedMs(clock);
    return true;
}

// --- Detail ------------------------------------------------------------------------------------------

std::uint64_t TarvikPointCloudView::decideDrawCount(bool shaderPath)
{
    // Gathers the view's state for decidePointDrawCount, which updates detail as well. It is meant
    // to run once a frame, after prepareShaderPath has refreshed the order's budget and hold flag;
    // a second call would move the motion share twice.
    PointDrawInputs in;
    in.total = model->points.size();
    in.fullDetailLimit = fullDetailLimit(model->full3DThresholdAuto, model->full3DThresholdPoints);
    in.minPointBudget = budgetSettings.minBudget;
    in.scheduleBudget = pointOrder.budget;
    in.scheduleSettled = pointOrder.hold;
    in.adaptive = budgetSettings.adaptive;
    in.shaderPath = shaderPath;
    in.playing = recentlyInteracted || recentlyInteractedNow();
    in.moving = pointsMovedWithin(220);
    in.walkerMoving = isWalkerMoving();
    // Depends on in.moving, so the cap for heavy forests ends about 220 ms after the camera stops
    // and the detail can grow back.
    in.heavyForest = in.moving && model->forestRenderingFamily == 2 && !model->forestScene.placements.empty();
    in.quickClipDrawing = quickClipPolygonMode || quickClipRectangleMode;
    in.lastFrameMs = lastFrameMs;
    const std::uint64_t d = decidePointDrawCount(detail, in);
    lastDrawnPointCount = static_cast<std::int64_t>(d);
    return d;
}

// --- Paths -------------------------------------------------------------------------------------------

namespace {

// Limits the model's settings to ranges the paths can draw, so they need no checks of their own.
PointSizes pointSizes(const QtSceneModel& model, const std::array<int, 4>& viewport, bool walkMode,
                      double walkWorldSize, float zoom)
{
    PointSizes s;
    s.size = std::clamp(model.pointSize, 1.0, 10.0);
    s.shape = std::clamp(model.pointShape, 0, 2);
    s.opacity = std::clamp(model.pointOpacity, 0.0, 1.0);
    // Replaces a height of 0 or 1 with 1 so that the size formula gets a positive height before
    // the first real layout.
    s.height = viewport[3] < 2 ? 1.0 : static_cast<double>(viewport[3]);
    s.maxSize = walkMode ? 16.0 : 14.0;
    // The walker's point footprint (pixels at one scene unit); none outside walk mode.
    s.worldSize = walkMode ? walkWorldSize : 0.0;
    // The fixed pipeline cannot size points by depth here, so the zoom stands in for it: zoom 1
    // gives 1, zoom 4 gives 0.5 raised to 0.8, and zoom 0.35 gives 1.69 cut to 1.45.
    const double k = model.adaptivePointSize
        ? std::clamp(1.0 / std::sqrt(std::max(static_cast<double>(zoom), 0.35)), 0.8, 1.45) : 1.0;
    s.fixedSize = std::clamp(model.pointSize * k, 1.0, 14.0);
    return s;
}

// Round (smoothed) or square points of the fixed-function size.
void applyFixedPointStyle(QOpenGLFunctions* f, QOpenGLFunctions_2_1* fixed, const PointSizes& sizes)
{
    // Smoothing is what makes points round without a program. The size is one value for the whole
    // draw, unlike in the shaders.
    if (sizes.shape >= 1) {
        f->glEnable(GL_POINT_SMOOTH);
        fixed->glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
    } else {
        f->glDisable(GL_POINT_SMOOTH);
    }
    fixed->glPointSize(static_cast<GLfloat>(sizes.fixedSize));
}

} // namespace

// Tries the paths in order of quality: eye-dome lighting, the point program, then the fixed
// pipeline. The first two return true once the frame is dealt with, even when no point was
// visible, and false to pass it on.
void TarvikPointCloudView::drawPoints(const FrameContext& frame, double low, double high)
{
    (void)frame;
    lastPointDrawCalls = 0;
    if (!model || !model->pointCloudVisible)
        return;
    QOpenGLFunctions* f = context()->functions();
    // The paths rely on this state, and what was drawn earlier in the frame may have changed it. A
    // leftover colour mask or scissor would hide points.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_LESS);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_POLYGON_OFFSET_FILL);
    f->glDisable(GL_ALPHA_TEST);
    // Far out, below a zoom of 0.055, the eye-dome pass is skipped unless the camera walks or
    // flies; such frames are counted separately and take the point program.
    const bool edlReachable = walkMode || camera.flyCamera || camera.zoom >= 0.055f;
    if (model->edlEnabled && edlReachable) {
        ++edlPassCount;
        if (drawPointsEdl(dataCentre, dataScale, low, high))
            return;
    } else if (model->edlEnabled) {
        ++edlSkippedCount;
    }
    if (!drawPointsShader(dataCentre, dataScale, low, high))
        drawPointsFixed(dataCentre, dataScale, low, high);
}

// Builds the program on first use. The tried flag makes a failure final until the flag is reset,
// so a driver that rejects the source does not compile it again in each frame.
bool TarvikPointCloudView::tarvikPointShaderProgram()
{
    if (!pointProgramTried) {
        pointProgramTried = true;
        QString log;
        std::unique_ptr<QOpenGLShaderProgram> program =
            buildProgram(kPointVertexSource, kPointFragmentSource, false, log);
        // Ownership passes to the raw member, which releasePointPathResources deletes.
        if (program)
            pointProgram = program.release();
        else
            pointProgramFailed = true;
    }
    return pointProgram && !pointProgramFailed;
}

// The two programs are useful only as a pair. If one fails, the unique_ptr frees the other at the
// end of this block and edlFailed keeps the path closed.
bool TarvikPointCloudView::tarvikEdlPrograms()
{
    if (!edlTried) {
        edlTried = true;
        QString pointLog;
        QString postLog;
        std::unique_ptr<QOpenGLShaderProgram> point =
            buildProgram(kEdlPointVertexSource, kEdlPointFragmentSource, forceEdlShaderFailure, pointLog);
        std::unique_ptr<QOpenGLShaderProgram> post =
            buildProgram(kEdlPostVertexSource, kEdlPostFragmentSource, false, postLog);
        if (point && post) {
            edlPointProgram = point.release();
            edlPostProgram = post.release();
        } else {
            qWarning().noquote() << QStringLiteral("EDL shader setup failed: point=%1 | post=%2").arg(pointLog, postLog);
            edlFailed = true;
        }
    }
    return edlPointProgram && edlPostProgram && !edlFailed;
}

// Makes sure that programs and framebuffer exist and that the framebuffer has the viewport's size.
// Called in each eye-dome frame; while the size stays the same it returns at the second test.
bool TarvikPointCloudView::ensureEdlFramebuffer()
{
    if (edlFailed || !tarvikEdlPrograms())
        return false;
    const int w = lastViewport[2] < 2 ? 1 : lastViewport[2];
    const int h = lastViewport[3] < 2 ? 1 : lastViewport[3];
    if (edlFramebuffer && edlFramebuffer->width() == w && edlFramebuffer->height() == h)
        return true;
    // The old framebuffer goes first, so the two do not take up graphics memory at once. The
    // pointer is cleared because creating the new one may fail.
    delete edlFramebuffer;
    edlFramebuffer = nullptr;
    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::Depth);
    format.setTextureTarget(GL_TEXTURE_2D);
    // Alpha holds the log depth, and the post pass compares small differences of it. Eight bits
    // would give steps of 1/255, far too coarse next to a factor of 38 in the exponent; half
    // floats resolve much finer.
    format.setInternalTextureFormat(GL_RGBA16F);
    auto fbo = std::make_unique<QOpenGLFramebufferObject>(QSize(w, h), format);
    if (!fbo->isValid()) {
        edlFailed = true;
        return false;
    }
    QOpenGLFunctions* f = context()->functions();
    f->glBindTexture(GL_TEXTURE_2D, fbo->texture());
    // Nearest filtering keeps depths of neighbouring pixels apart; a blend of a point and the
    // empty background would be a depth that exists nowhere.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    edlFramebuffer = fbo.release();
    return true;
}

// Needs the context current, since the destructors free OpenGL objects. Pointers are nulled and
// the tried flags cleared, so the build functions run again on the next use instead of reaching
// for deleted programs.
void TarvikPointCloudView::releasePointPathResources()
{
    delete pointProgram;
    pointProgram = nullptr;
    delete edlPointProgram;
    edlPointProgram = nullptr;
    delete edlPostProgram;
    edlPostProgram = nullptr;
    delete edlFramebuffer;
    edlFramebuffer = nullptr;
    pointProgramTried = false;
    edlTried = false;
}

namespace {

// What the shader or eye-dome path draws for a draw count d of n points.
PointDrawList subsetList(TarvikPointCloudView& view, std::uint64_t d, std::uint64_t n)
{
    PointDrawList list;
    list.indexed = true;
    // Three cases: no visible point, a thinned sample when the subset exceeds the minimum budget
    // and the frame is reduced, and otherwise the whole subset. Small subsets are not thinned, as
    // they would gain little speed and lose visible detail.
    if (view.visibleIndices.empty())
        list.nothing = true;
    else if (view.visibleIndices.size() > view.budgetSettings.minBudget && d < n)
        list.indices = view.sampleVisibleIndices(d, n);
    else
        list.indices = view.visibleIndices;
    return list;
}

// The fixed-function table for a shader path once the point buffer is current
// (uploaded when stale) and the point budget follows the last frame; null when
// the path cannot draw.
QOpenGLFunctions_2_1* prepareShaderPath(TarvikPointCloudView& view, double low, double high)
{
    // The paths use client arrays and the matrix stack, so they need the 2.1 function table. A
    // context without it, such as a core profile, yields null.
    auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(view.context());
    if (!fixed)
        return nullptr;
    // The upload runs only if the buffer is stale; a failed upload ends the path.
    if (!view.pointBufferCurrent() && !view.uploadPointBuffer(low, high))
        return nullptr;
    // Must come before decideDrawCount, which reads the budget and the hold flag this call
    // updates.
    view.pointOrder.updateBudget(view.lastFrameMs, view.camera.zoom, 1.0f, view.budgetSettings);
    return fixed;
}

// The leading entries of the order as indices into the buffer in model order. A count beyond the
// order's length is cut to it.
std::vector<std::uint32_t> orderPrefix(const std::vector<LodPointIndex>& order, std::uint64_t count)
{
    std::vector<std::uint32_t> out(std::min<std::uint64_t>(count, order.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint32_t>(order[i]);
    return out;
}

} // namespace

// The path with the point program, which also draws with fixed-function points if the program
// cannot be built or bound. It returns false before it changes any drawing state, so
// drawPointsFixed starts from what drawPoints set.
bool TarvikPointCloudView::drawPointsShader(const Vec3& centre, double scale, double low, double high)
{
    // Has to run before decideDrawCount overwrites the flags that say what kind of frame
    // lastFrameMs belongs to.
    updateDetailFeedback(detail, lastFrameMs);
    // The clip preview's ring is honoured by the fixed path only.
    if (!model || model->points.empty() || model->clipPreviewActive || pointBufferFailed)
        return false;
    QOpenGLFunctions_2_1* fixed = prepareShaderPath(*this, low, high);
    if (!fixed)
        return false;
    const std::uint64_t n = model->points.size();
    const std::uint64_t d = decideDrawCount(true);

    PointDrawList list;
    // Hidden sources rule out both prefixes, which would include hidden points; the subset is
    // drawn through indices into pointBuffer.
    if (usingVisibleSubset) {
        list = subsetList(*this, d, n);
        if (list.nothing)
            return true;
    } else if (d < n) {
        const std::uint64_t dd = std::min<std::uint64_t>(d, pointOrder.order.size());
        // The progressive buffer already holds the vertices in drawing order, so a prefix needs no
        // index list. Its count rounds to whole blocks and may therefore differ a little from d.
        // In walk mode, or without a valid copy, exactly dd indices are drawn.
        if (!walkMode && progressiveBufferValid && progressiveCount == static_cast<std::int64_t>(n)) {
            list.progressive = true;
            list.count = progressivePrefixCount(n, dd);
        } else {
            list.indexed = true;
            list.indices = orderPrefix(pointOrder.order, dd);
        }
    } else {
        list.count = n;
    }

    // Index lists refer to the model's order and would pick the wrong points in the progressive
    // buffer, so that one is bound for prefixes alone.
    QOpenGLBuffer& buffer = list.progressive ? progressiveBuffer : pointBuffer;
    if (!buffer.bind())
        return false;
    const PointSizes sizes = pointSizes(*model, lastViewport, walkMode, walkMode ? walkPointSize(dataScale) : 0.0, camera.zoom);
    QOpenGLFunctions* f = context()->functions();
    const bool programBound = tarvikPointShaderProgram() && pointProgram->bind();
    if (programBound) {
        pointProgram->setUniformValue("uPointSize", static_cast<GLfloat>(sizes.size));
        pointProgram->setUniformValue("uViewportHeight", static_cast<GLfloat>(sizes.height));
        pointProgram->setUniformValue("uDistanceAttenuation", 1.15f);
        pointProgram->setUniformValue("uMinPointSize", 1.0f);
        pointProgram->setUniformValue("uMaxPointSize", static_cast<GLfloat>(sizes.maxSize));
        pointProgram->setUniformValue("uWorldSize", static_cast<GLfloat>(sizes.worldSize));
        pointProgram->setUniformValue("uAdaptiveSize", static_cast<GLint>(model->adaptivePointSize ? 1 : 0));
        pointProgram->setUniformValue("uPointShape", static_cast<GLint>(sizes.shape));
        pointProgram->setUniformValue("uContrast", 1.06f);
        // Without this the gl_PointSize written by the vertex program is ignored. The sprite
        // switch below does the same service for gl_PointCoord, which the round shapes need.
        f->glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
        if (sizes.shape > 0)
            f->glEnable(GL_POINT_SPRITE);
    }
    fixed->glMatrixMode(GL_MODELVIEW);
    fixed->glPushMatrix();
    // The call made last acts on the vertex first, so the result is (v + shift - centre) / scale.
    // With a vertex at 30, a shift of 480, a centre of 500 and a scale of 10 this gives 1. The
    // shift and the centre are subtracted in double precision before the small difference reaches
    // the matrix. drawPointsFixed reaches the same space on the processor.
    fixed->glScaled(1.0 / scale, 1.0 / scale, 1.0 / scale);
    fixed->glTranslated(displayShift[0] - centre[0], displayShift[1] - centre[1], displayShift[2] - centre[2]);
    if (!programBound)
        applyFixedPointStyle(f, fixed, sizes);
    lastPointDrawCalls = drawList(context(), fixed, list, pointDrawChunk);
    fixed->glPopMatrix();
    // Switched off whether or not it was switched on above, so later drawing in the frame does not
    // inherit point state.
    f->glDisable(GL_POINT_SPRITE);
    f->glDisable(GL_VERTEX_PROGRAM_POINT_SIZE);
    f->glDisable(GL_POINT_SMOOTH);
    if (programBound)
        pointProgram->release();
    buffer.release();
    return true;
}

// Draws in two passes: the points with colour and log depth into edlFramebuffer, then a screen
// quad that shades each pixel by its neighbours' depth and blends it over the frame. For a reduced
// count it selects by view through lodIndex instead of taking the progressive buffer.
bool TarvikPointCloudView::drawPointsEdl(const Vec3& centre, double scale, double low, double high)
{
    updateDetailFeedback(detail, lastFrameMs);
    if (!model || model->points.empty() || model->clipPreviewActive || pointBufferFailed || !ensureEdlFramebuffer())
        return false;
    QOpenGLFunctions_2_1* fixed = prepareShaderPath(*this, low, high);
    if (!fixed)
        return false;
    const std::uint64_t n = model->points.size();
    const std::uint64_t d = decideDrawCount(false);

    PointDrawList list;
    if (usingVisibleSubset) {
        list = subsetList(*this, d, n);
        if (list.nothing)
            return true;
    } else if (d < n) {
        list.indexed = true;
        // The ranges are chosen with the stored matrices and viewport, with d as the point budget.
        // They address lodIndex.order, which is translated here into indices of pointBuffer.
        if (matricesValid) {
            const std::vector<LodDrawRange>& ranges =
                lodIndex.selectVisibleRanges(lastModelView.data(), lastProjection.data(), lastViewport.data(),
                                             dataCentre[0], dataCentre[1], dataCentre[2], dataScale, d);
            for (const LodDrawRange& r : ranges) {
                // Ends the range at the order's length, so a range reaching past it reads nothing
                // outside.
                const std::uint64_t end = std::min<std::uint64_t>(r.first + r.count, lodIndex.order.size());
                for (std::uint64_t k = r.first; k < end; ++k)
                    list.indices.push_back(static_cast<std::uint32_t>(lodIndex.order[k]));
            }
        }
        // Without valid matrices, or when the selection returns nothing, the first d points of the
        // progressive order are drawn, spread over the cloud rather than chosen by view.
        if (list.indices.empty())
            list.indices = orderPrefix(pointOrder.order, d);
    } else {
        list.count = n;
    }

    const PointSizes sizes = pointSizes(*model, lastViewport, walkMode, walkMode ? walkPointSize(dataScale) : 0.0, camera.zoom);
    QOpenGLFunctions* f = context()->functions();

    // Point pass into the framebuffer: colour and log depth.
    f->glDisable(GL_BLEND);
    // From here on the frame's own target is not bound, so the early returns below have to call
    // restoreTarget, or the next path would draw into this framebuffer.
    edlFramebuffer->bind();
    f->glViewport(0, 0, edlFramebuffer->width(), edlFramebuffer->height());
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_LESS);
    f->glClearDepthf(1.0f);
    // Alpha 0 marks pixels without a point, which the post pass discards. The point program writes
    // at least 0.000001, so a drawn pixel is never mistaken for one of these.
    f->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_POLYGON_OFFSET_FILL);
    f->glDisable(GL_ALPHA_TEST);
    if (sizes.shape >= 1)
        f->glEnable(GL_POINT_SPRITE);
    // Binds the widget's own target instead of framebuffer 0, because a QOpenGLWidget draws into a
    // framebuffer object. The viewport has to be set back as well.
    const auto restoreTarget = [&] {
        f->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        f->glViewport(lastViewport[0], lastViewport[1], lastViewport[2], lastViewport[3]);
    };
    if (!edlPointProgram->bind()) {
        f->glDisable(GL_POINT_SPRITE);
        restoreTarget();
        return false;
    }
    if (!pointBuffer.bind()) {
        edlPointProgram->release();
        f->glDisable(GL_POINT_SPRITE);
        restoreTarget();
        return false;
    }
    edlPointProgram->setUniformValue("pointShape", static_cast<GLint>(sizes.shape));
    edlPointProgram->setUniformValue("pointSize", static_cast<GLfloat>(sizes.size));
    edlPointProgram->setUniformValue("viewportHeight", static_cast<GLfloat>(sizes.height));
    edlPointProgram->setUniformValue("distanceAttenuation", 1.15f);
    edlPointProgram->setUniformValue("adaptiveSize", static_cast<GLint>(model->adaptivePointSize ? 1 : 0));
    edlPointProgram->setUniformValue("worldSize", static_cast<GLfloat>(sizes.worldSize));
    edlPointProgram->setUniformValue("maxSize", static_cast<GLfloat>(sizes.maxSize));
    f->glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
    // The same transform as in drawPointsShader, so points keep their place when the path changes
    // from one frame to the next.
    fixed->glMatrixMode(GL_MODELVIEW);
    fixed->glPushMatrix();
    fixed->glScaled(1.0 / scale, 1.0 / scale, 1.0 / scale);
    fixed->glTranslated(displayShift[0] - centre[0], displayShift[1] - centre[1], displayShift[2] - centre[2]);
    applyFixedPointStyle(f, fixed, sizes);
    lastPointDrawCalls = drawList(context(), fixed, list, pointDrawChunk);
    f->glDisable(GL_POINT_SPRITE);
    f->glDisable(GL_VERTEX_PROGRAM_POINT_SIZE);
    f->glDisable(GL_POINT_SMOOTH);
    fixed->glPopMatrix();
    pointBuffer.release();
    edlPointProgram->release();
    edlFramebuffer->release();
    restoreTarget();

    // Post pass: shade by the neighbours' depth and composite without depth,
    // so what the frame draws later stays visible over the points.
    f->glDisable(GL_DEPTH_TEST);
    // Alpha now carries the opacity setting instead of depth, so blending applies to this pass,
    // whereas it had to stay off while depth was written to alpha.
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    if (edlPostProgram->bind()) {
        edlPostProgram->setUniformValue("sceneTex", 0);
        // The size of one pixel in texture coordinates; radiusPx multiplies it in the shader. At a
        // width of 1000 and a radius of 2 the samples lie 0.002 to either side.
        edlPostProgram->setUniformValue("texel", static_cast<GLfloat>(1.0 / std::max(edlFramebuffer->width(), 1)),
                                        static_cast<GLfloat>(1.0 / std::max(edlFramebuffer->height(), 1)));
        edlPostProgram->setUniformValue("strength", static_cast<GLfloat>(std::clamp(model->edlStrength, 0.1, 5.0)));
        edlPostProgram->setUniformValue("radiusPx", static_cast<GLfloat>(std::clamp(model->edlRadius, 0.5, 4.0)));
        edlPostProgram->setUniformValue("opacity", static_cast<GLfloat>(sizes.opacity));
        f->glActiveTexture(GL_TEXTURE0);
        f->glEnable(GL_TEXTURE_2D);
        f->glBindTexture(GL_TEXTURE_2D, edlFramebuffer->texture());
        tarvikDrawScreenQuad(*fixed);
        f->glDisable(GL_TEXTURE_2D);
        f->glBindTexture(GL_TEXTURE_2D, 0);
        edlPostProgram->release();
    }
    f->glEnable(GL_DEPTH_TEST);
    return true;
}

// Sends the points one by one from the model, without vertex buffers or programs. It serves as the
// last fallback and as the path for the clip preview, which the other two refuse.
void TarvikPointCloudView::drawPointsFixed(const Vec3& centre, double scale, double low, double high)
{
    if (!model || model->points.empty())
        return;
    auto* fixed = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (!fixed)
        return;
    QOpenGLFunctions* f = context()->functions();
    const PointSizes sizes = pointSizes(*model, lastViewport, walkMode, walkMode ? walkPointSize(dataScale) : 0.0, camera.zoom);
    applyFixedPointStyle(f, fixed, sizes);

    const QtSceneModel& m = *model;
    const std::uint64_t n = m.points.size();
    // This path has its own thinning by hash and does not call decideDrawCount; it borrows the
    // motion share that the shader paths last left in detail.
    const double keep = fixedPathKeepShare(n, fullDetailLimit(m.full3DThresholdAuto, m.full3DThresholdPoints),
                                           budgetSettings.maxBudget, pointsMovedWithin(180), detail.motionFraction);
    // The two flags exclude each other. With normalized display on, the visibility mask is tested
    // in addition; with it off, the height shown comes from pointElevations.
    const bool heightsShown = m.normalizedDisplay && m.heightAboveGroundCloud;
    const bool elevationsKept = m.heightAboveGroundCloud && !m.normalizedDisplay;
    // Rounded to the nearest step: an opacity of 0.5 gives 128.
    const GLubyte alpha = static_cast<GLubyte>(std::lround(255.0 * sizes.opacity));
    const bool clipRing = m.clipPreviewActive && !m.clipPreviewRing.empty();
    const PointColorRanges ranges = tarvikPointColorRanges(m, low, high);
    // On a software renderer the points go in chunks too (point_draw_chunks.h).
    RendererQueueBound queue(context(), pointDrawChunk > 0 && n > pointDrawChunk);
    std::uint64_t inChunk = 0;
    // Counts glBegin and glEnd pairs, starting with the one opened below.
    lastPointDrawCalls = 1;
    fixed->glBegin(GL_POINTS);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The hash test is the cheapest, so it comes first and spares thinned points the
        // visibility and polygon tests. As it depends on the index alone, the same points stay
        // while the share is unchanged, and the cloud does not flicker.
        if (!thinningKeeps(i, keep))
            continue;
        if (heightsShown && !m.visibility_mask.empty() && !point_visible(m, static_cast<std::size_t>(i)))
            continue;
        const Point& p = m.points[i];
        if (!m.isPointVisible(p, static_cast<std::size_t>(i)))
            continue;
        if (clipRing && !tarvikPolygonContains(p.x, p.y, m.clipPreviewRing))
            continue;
        // A copy, so the replaced height affects colour and position on screen but not the model.
        // An index beyond the elevations keeps the point's own z.
        Point shown = p;
        if (elevationsKept && i < m.pointElevations.size())
            shown.z = m.pointElevations[i];
        GLubyte r;
        GLubyte g;
        GLubyte b;
        // The quick-clip mask overrides the normal colour, and one flag picks the colour for all
        // marked points. Points beyond the mask's length count as unmarked.
        if (m.quickClipPreview && i < m.quickClipMask.size() && m.quickClipMask[i] != 0) {
            const PointDisplayColor c = m.quickClipKeepSelected ? kHighlightColorOn : kHighlightColorOff;
            r = c.red;
            g = c.green;
            b = c.blue;
        } else {
            const QColor c = tarvikPointColor(m, shown, ranges);
            r = static_cast<GLubyte>(c.red());
            g = static_cast<GLubyte>(c.green());
            b = static_cast<GLubyte>(c.blue());
        }
        // A full chunk is closed only when a further point has passed the tests. So true is
        // correct for the queue, and no empty chunk is left at the end. glEnd has to come first,
        // as fences and glFinish are not allowed between glBegin and glEnd.
        if (pointDrawChunk > 0 && inChunk == pointDrawChunk) {
            fixed->glEnd();
            queue.chunkIssued(true);
            inChunk = 0;
            ++lastPointDrawCalls;
            fixed->glBegin(GL_POINTS);
        }
        // The colour must precede the vertex, which takes the colour current at that moment.
        fixed->glColor4ub(r, g, b, alpha);
        // Centre and scale are applied in double precision here, so large coordinates lose no
        // accuracy before they are handed over.
        fixed->glVertex3d((shown.x - centre[0]) / scale, (shown.y - centre[1]) / scale, (shown.z - centre[2]) / scale);
        ++inChunk;
    }
    fixed->glEnd();
    f->glDisable(GL_POINT_SMOOTH);
}

} // namespace tarvik
