// The OpenGL side of the layer and tree stages of the 3D view: the terrain
// buffer and its solid block, the canopy surface, the terrain grid, the ground
// plate, the flat raster pictures, vector surfaces, voxel boxes and lines, and
// the simple trees. The geometry and colours come from scene_layers.h.

#include "view3d/scene_layers_gl.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "forest/tree_form.h"
#include "forest/tree_form_drawing.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_layers.h"
#include "view3d/tree_form_lines.h"

namespace tarvik {

// Callers must test the result and draw nothing on null, which also comes back when the context
// cannot supply the 2.1 compatibility functions. The context owns the returned object, so fetch it
// again in each draw call and never delete it.
QOpenGLFunctions_2_1* tarvikFixedFunctions()
{
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx || ctx->isOpenGLES())
        return nullptr;
    return QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(ctx);
}

namespace {


// Tells the terrain rebuild test whether the view is in motion. An animation step counts for 220
// ms on the view's own clock: after a step at 1000 ms the camera still moves at 1219 ms and rests
// at 1220 ms. A clock that was never started counts as no animation.
bool terrainCameraMoving(const TarvikPointCloudView& view)
{
    const bool animating =
        view.animationClock.isValid() && view.animationClock.elapsed() - view.lastAnimationMoveMs < 220;
    return animating || view.isWalkerMoving() || view.camera.flyCamera;
}

// Draws from client memory with seven floats per vertex: x, y, z, then red, green, blue, alpha. No
// buffer may be bound to GL_ARRAY_BUFFER here, or OpenGL would read the pointers as offsets into
// it.
void drawInterleaved(QOpenGLFunctions_2_1* gl, const std::vector<float>& vertices, GLenum mode)
{
    if (vertices.empty())
        return;
    gl->glEnableClientState(GL_VERTEX_ARRAY);
    gl->glEnableClientState(GL_COLOR_ARRAY);
    // The stride of 28 bytes is seven 4-byte floats; the colour starts three floats in. Any change
    // of the vertex layout must be made here, in the division by 7 and in the code that builds the
    // vertices.
    gl->glVertexPointer(3, GL_FLOAT, 28, vertices.data());
    gl->glColorPointer(4, GL_FLOAT, 28, vertices.data() + 3);
    gl->glDrawArrays(mode, 0, static_cast<GLsizei>(vertices.size() / 7));
    gl->glDisableClientState(GL_COLOR_ARRAY);
    gl->glDisableClientState(GL_VERTEX_ARRAY);
}

// Draws bare x, y, z triples in the current colour, so the caller sets glColor first. A negative
// count stands for the whole array, which goes together with first = 0. As in drawInterleaved, the
// data is read from client memory and no array buffer may be bound.
void drawPositions(QOpenGLFunctions_2_1* gl, const std::vector<float>& positions, GLenum mode, int first = 0,
                   int count = -1)
{
    if (positions.empty())
        return;
    gl->glEnableClientState(GL_VERTEX_ARRAY);
    gl->glVertexPointer(3, GL_FLOAT, 12, positions.data());
    gl->glDrawArrays(mode, first, count < 0 ? static_cast<GLsizei>(positions.size() / 3) : count);
    gl->glDisableClientState(GL_VERTEX_ARRAY);
}

// The terrain surface from its static buffer, rebuilt when its keys say so.
void drawTerrainSurface(TarvikPointCloudView& view, QOpenGLFunctions_2_1* gl, const FrameContext& frame, int stride)
{
    const QtSceneModel& model = *view.model;
    // Shape and colour have separate keys, so the rebuild test can tell a changed geometry from a
    // changed colouring and weigh each against the camera's motion.
    std::vector<double> shape = terrainShapeKey(model.dtm, frame, stride);
    std::vector<double> colour = terrainColourKey(model, frame.exaggeration, stride);
    if (terrainRebuildNeeded(view.terrainBuffer, shape, view.terrainShapeKey, colour, view.terrainColourKey,
                             terrainCameraMoving(view))) {
        const std::vector<float> vertices = buildTerrainVertices(model, frame, stride);
        // The buffer name is made once and kept in the view; later rebuilds only replace its
        // contents through glBufferData.
        if (view.terrainBuffer == 0)
            gl->glGenBuffers(1, &view.terrainBuffer);
        gl->glBindBuffer(GL_ARRAY_BUFFER, view.terrainBuffer);
        gl->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)),
                         vertices.empty() ? nullptr : vertices.data(), GL_STATIC_DRAW);
        gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
        // An empty build gives a count of 0, which the test below turns into no drawing at all.
        view.terrainVertexCount = static_cast<int>(vertices.size() / 7);
        // The keys are stored only together with an upload, so they always describe what the
        // buffer holds. Storing them on a skipped rebuild would hide the pending change from the
        // next frame.
        view.terrainShapeKey = std::move(shape);
        view.terrainColourKey = std::move(colour);
        ++view.terrainRebuildCount;
    }
    if (view.terrainBuffer == 0 || view.terrainVertexCount <= 0)
        return;
    gl->glBindBuffer(GL_ARRAY_BUFFER, view.terrainBuffer);
    gl->glEnableClientState(GL_VERTEX_ARRAY);
    gl->glEnableClientState(GL_COLOR_ARRAY);
    // While a buffer is bound these pointers are byte offsets into it: positions start at 0,
    // colours at 12, after three 4-byte floats.
    gl->glVertexPointer(3, GL_FLOAT, 28, nullptr);
    gl->glColorPointer(4, GL_FLOAT, 28, reinterpret_cast<const void*>(12));
    gl->glDrawArrays(GL_TRIANGLES, 0, view.terrainVertexCount);
    gl->glDisableClientState(GL_COLOR_ARRAY);
    gl->glDisableClientState(GL_VERTEX_ARRAY);
    // The unbinding is required, because the canopy, grid and vector stages that follow pass
    // client memory pointers.
    gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Builds the canopy surface anew on each call, at a stride chosen from the grid, the branch and
// the zoom. A negative layer index means no layer to show, and a grid under 2 x 2 has no cell to
// span a surface.
void drawChm(const QtSceneModel& model, QOpenGLFunctions_2_1* gl, const FrameContext& frame, bool terrainBranch,
             double zoom)
{
    const int index = chmSurfaceLayerIndex(model, terrainBranch);
    if (index < 0 || model.chm.empty() || model.chm.cols < 2 || model.chm.rows < 2)
        return;
    const RasterLayerRecord& layer = model.rasters[static_cast<std::size_t>(index)];
    const int stride = chmSurfaceStride(model.chm, terrainBranch, zoom);
    const ChmSurface surface = buildChmSurface(model, layer, frame, terrainBranch, stride);
    gl->glEnable(GL_BLEND);
    drawInterleaved(gl, surface.triangles, GL_TRIANGLES);
    // The colour must be set here even if one was set earlier: drawing with a colour array leaves
    // the current colour undefined.
    if (!surface.rowStrips.empty()) {
        gl->glColor4f(0.88f, 0.9f, 0.92f, 0.5f);
        gl->glLineWidth(0.8f);
        for (const std::vector<float>& strip : surface.rowStrips)
            drawPositions(gl, strip, GL_LINE_STRIP);
        gl->glLineWidth(1.0f);
    }
}

void drawGroundPlate(const QtSceneModel& model, QOpenGLFunctions_2_1* gl, const FrameContext& frame)
{
    const SceneBounds& b = frame.bounds;
    const double ex = b.max[0] - b.min[0], ey = b.max[1] - b.min[1];
    // Written as !(ex > 0.0) so that a NaN extent is turned away as well as a zero or negative
    // one.
    if (!model.virtualForestVisible || model.dtm.usable() || !model.points.empty() || !(ex > 0.0) || !(ey > 0.0))
        return;
    // The margin is 2.5 % of the longer side, the same on all sides: bounds of 200 by 100 give 5
    // units all round, so a plate of 210 by 110.
    const double m = 0.025 * std::max(ex, ey);
    // The drop of 0.001 is in normalised units, so it grows with the scale: at a scale of 100 the
    // plate lies 0.1 scene units below the lowest bound.
    const double z = (b.min[2] - frame.centre[2]) / frame.scale - 0.001;
    auto n = [&](double v, int axis) { return static_cast<float>((v - frame.centre[axis]) / frame.scale); };
    const std::vector<float> quad{n(b.min[0] - m, 0), n(b.min[1] - m, 1), float(z),
                                  n(b.max[0] + m, 0), n(b.min[1] - m, 1), float(z),
                                  n(b.max[0] + m, 0), n(b.max[1] + m, 1), float(z),
                                  n(b.min[0] - m, 0), n(b.max[1] + m, 1), float(z)};
    gl->glDisable(GL_TEXTURE_2D);
    gl->glDisable(GL_LIGHTING);
    gl->glColor4f(0.22f, 0.3f, 0.2f, 1.0f);
    drawPositions(gl, quad, GL_QUADS);
    std::vector<float> outline = quad;
    // Every third float from index 2 is a z value. The lift of 0.0001 keeps the outline from
    // fighting the plate for depth, and it still stays 0.0009 below the lowest bound.
    for (std::size_t i = 2; i < outline.size(); i += 3)
        outline[i] += 0.0001f;
    gl->glColor4f(0.32f, 0.42f, 0.28f, 0.22f);
    gl->glLineWidth(1.0f);
    drawPositions(gl, outline, GL_LINE_LOOP);
}

// Draws each flat picture as one textured quad at ground level. Textures live in the view, keyed
// by the image's cache key, so an image is uploaded once and then reused. A modified QImage gets a
// new key, which leads to a new upload and lets the old texture go.
void drawFlatRasters(TarvikPointCloudView& view, QOpenGLFunctions_2_1* gl, const FrameContext& frame)
{
    const QtSceneModel& model = *view.model;
    // Upkeep: textures of images no visible layer shows any more go.
    for (auto it = view.rasterTextures.begin(); it != view.rasterTextures.end();) {
        // Only `visible` counts here, not `visible3d`: a layer hidden just in 3D keeps its texture
        // and needs no new upload when it returns.
        const bool used = std::any_of(model.rasters.begin(), model.rasters.end(), [&](const RasterLayerRecord& r) {
            return r.visible && static_cast<std::uint64_t>(r.image.cacheKey()) == it.key();
        });
        if (used) {
            ++it;
        } else {
            const GLuint name = it.value();
            gl->glDeleteTextures(1, &name);
            // erase hands back the next entry, so the iterator must not be advanced as well.
            it = view.rasterTextures.erase(it);
        }
    }
    // Saves the colour, depth, enable, blend, alpha test and texture state changed below; the
    // matching glPopAttrib gives it back to the vector layers that follow. No return may be put
    // between the two.
    gl->glPushAttrib(GL_CURRENT_BIT | GL_DEPTH_BUFFER_BIT | GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT);
    gl->glEnable(GL_TEXTURE_2D);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Fully transparent pixels are dropped before they write depth; otherwise they would hide what
    // is drawn behind them later.
    gl->glEnable(GL_ALPHA_TEST);
    gl->glAlphaFunc(GL_GREATER, 0.0f);
    gl->glDisable(GL_LIGHTING);
    gl->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    GLint maxSize = 0;
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const float g = static_cast<float>(frame.groundLevel);
    auto nx = [&](double v) { return static_cast<float>((v - frame.centre[0]) / frame.scale); };
    auto ny = [&](double v) { return static_cast<float>((v - frame.centre[1]) / frame.scale); };
    for (const RasterLayerRecord& r : model.rasters) {
        // Layers marked as terrain, drape or canopy are left out, as are those without an extent
        // or an image, since the quad needs both.
        if (!r.visible || !r.visible3d || !r.hasExtent || r.image.isNull() || r.terrain || r.drape || r.isChm)
            continue;
        const std::uint64_t key = static_cast<std::uint64_t>(r.image.cacheKey());
        GLuint texture = view.rasterTextures.value(key, 0u);
        if (texture == 0) {
            // RGBA8888 has the byte order that GL_RGBA with GL_UNSIGNED_BYTE reads. At four bytes
            // per pixel every row also meets the unpack alignment of 4 set below.
            QImage image = r.image.convertToFormat(QImage::Format_RGBA8888);
            // The proportions may be lost here without harm, since the quad stretches the texture
            // over the layer's extent anyway. With a limit of 8192, an image of 10000 by 4000
            // becomes 8192 by 8192 and still covers the same ground.
            if (maxSize > 0 && (image.width() > maxSize || image.height() > maxSize))
                image = image.scaled(maxSize, maxSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGBA8888);
            gl->glGenTextures(1, &texture);
            gl->glBindTexture(GL_TEXTURE_2D, texture);
            // No mipmaps are uploaded, and OpenGL's default minifying filter needs them: without
            // this line the texture would be incomplete and would not be applied. Nearest sampling
            // also keeps raster cells sharp.
            gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             image.constBits());
            view.rasterTextures.insert(key, texture);
        }
        gl->glBindTexture(GL_TEXTURE_2D, texture);
        // White leaves the picture's colours as they are under GL_MODULATE, so only the alpha
        // acts, as the layer's opacity.
        gl->glColor4f(1.0f, 1.0f, 1.0f, static_cast<float>(std::clamp(r.opacity, 0.0, 1.0)));
        gl->glBegin(GL_QUADS);
        // The first image row is uploaded first and so lies at t = 0. It belongs to maxY, which is
        // why the minY corners take t = 1; swapping them would turn the picture upside down.
        gl->glTexCoord2f(0.0f, 1.0f);
        gl->glVertex3f(nx(r.minX), ny(r.minY), g);
        gl->glTexCoord2f(1.0f, 1.0f);
        gl->glVertex3f(nx(r.maxX), ny(r.minY), g);
        gl->glTexCoord2f(1.0f, 0.0f);
        gl->glVertex3f(nx(r.maxX), ny(r.maxY), g);
        gl->glTexCoord2f(0.0f, 0.0f);
        gl->glVertex3f(nx(r.minX), ny(r.maxY), g);
        gl->glEnd();
    }
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    gl->glPopAttrib();
}

// Draws a layer's boxes with the shader renderer or, if that reports failure, as sorted triangles
// from client memory. The caller must have applied the local frame, because the boxes are not
// normalised here.
void drawVoxelBoxes(TarvikPointCloudView& view, QOpenGLFunctions_2_1* gl, const VectorLayerRecord& layer)
{
    const std::vector<BoxInstance> boxes = layerBoxInstances(layer);
    if (boxes.empty())
        return;
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    // Translucent boxes leave the depth buffer alone, so that boxes behind them can still be
    // blended in. The mask is set back to GL_TRUE at the end; left off, later stages would write
    // no depth.
    gl->glDepthMask(layer.opacity >= 1.0 ? GL_TRUE : GL_FALSE);
    if (!tarvikBoxShaderProgram(view.boxRenderer, boxes, layer.opacity)) {
        float modelView[16];
        // Read after the local frame is applied, so the matrix matches the boxes' own coordinates.
        // The order is worked out from it, with a flag that is set only for an opacity below 1.
        gl->glGetFloatv(GL_MODELVIEW_MATRIX, modelView);
        const std::vector<std::uint32_t> order = boxDrawOrder(boxes, modelView, layer.opacity < 1.0);
        // Batches of 2,048 boxes (73,728 vertices) keep the client array small.
        constexpr std::size_t kBatchBoxes = 2048;
        // Batches follow the draw order across their borders, so the split does not alter the
        // blending. 5,000 boxes go out as 2,048, 2,048 and 904.
        for (std::size_t first = 0; first < order.size(); first += kBatchBoxes) {
            const std::vector<std::uint32_t> batch(order.begin() + static_cast<std::ptrdiff_t>(first),
                                                   order.begin() + static_cast<std::ptrdiff_t>(
                                                                       std::min(order.size(), first + kBatchBoxes)));
            drawInterleaved(gl, boxFallbackVertices(boxes, batch, layer.opacity), GL_TRIANGLES);
            ++view.boxRenderer.batchCount;
        }
        view.boxRenderer.drawnCount = static_cast<std::int64_t>(order.size());
    }
    gl->glDepthMask(GL_TRUE);
}

// The model-view of layers given in the local frame: scaled by 1 / s and
// moved by -c.
void pushLocalFrame(QOpenGLFunctions_2_1* gl, const FrameContext& frame)
{
    gl->glMatrixMode(GL_MODELVIEW);
    gl->glPushMatrix();
    // OpenGL applies the last call to a vertex first, so each vertex is moved by -c and then
    // scaled, giving (v - c) / s. Swapping the two calls would scale the centre wrongly. Each
    // caller must end with its own glPopMatrix.
    gl->glScaled(1.0 / frame.scale, 1.0 / frame.scale, 1.0 / frame.scale);
    gl->glTranslated(-frame.centre[0], -frame.centre[1], -frame.centre[2]);
}

// A coloured surface (7 floats per vertex), in the form the height display
// asks for, pushed back a little so lines on it stay visible.
void drawVectorSurface(QOpenGLFunctions_2_1* gl, VectorLayerRecord& layer, bool absolute, const FrameContext& frame)
{
    // Must come before the vertex pointers are taken, since it may change the layer's surface
    // data; this is why the layer is not const.
    syncSurfaceElevations(layer, absolute);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_LIGHTING);
    gl->glDisable(GL_TEXTURE_2D);
    pushLocalFrame(gl, frame);
    gl->glEnable(GL_POLYGON_OFFSET_FILL);
    // Moves only the filled triangles away from the viewer in depth. It is switched off again
    // below so that later fills keep their true depth.
    gl->glPolygonOffset(1.0f, 1.0f);
    const std::size_t vertices = layer.surfaceTriangles.size() / 7;
    gl->glEnableClientState(GL_VERTEX_ARRAY);
    gl->glEnableClientState(GL_COLOR_ARRAY);
    gl->glVertexPointer(3, GL_FLOAT, 28, layer.surfaceTriangles.data());
    gl->glColorPointer(4, GL_FLOAT, 28, layer.surfaceTriangles.data() + 3);
    // Only whole triangles are drawn: 100 vertices are cut to 99.
    gl->glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices - vertices % 3));
    gl->glDisableClientState(GL_COLOR_ARRAY);
    gl->glDisableClientState(GL_VERTEX_ARRAY);
    gl->glDisable(GL_POLYGON_OFFSET_FILL);
    gl->glPopMatrix();
}

// A coloured mesh (6 floats per vertex) and its dark edges.
void drawVectorMesh(QOpenGLFunctions_2_1* gl, const VectorLayerRecord& layer, const FrameContext& frame)
{
    gl->glEnable(GL_DEPTH_TEST);
    pushLocalFrame(gl, frame);
    const std::size_t vertices = layer.meshVertices.size() / 6;
    gl->glEnable(GL_POLYGON_OFFSET_FILL);
    gl->glPolygonOffset(1.0f, 1.0f);
    gl->glEnableClientState(GL_VERTEX_ARRAY);
    gl->glEnableClientState(GL_COLOR_ARRAY);
    gl->glVertexPointer(3, GL_FLOAT, 24, layer.meshVertices.data());
    gl->glColorPointer(3, GL_FLOAT, 24, layer.meshVertices.data() + 3);
    gl->glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices - vertices % 3));
    // The edges carry no colours, so the colour array must be off before they are drawn; the
    // vertex array stays on and is only pointed at the edge data.
    gl->glDisableClientState(GL_COLOR_ARRAY);
    gl->glDisable(GL_POLYGON_OFFSET_FILL);
    const std::size_t edgeVertices = layer.meshEdges.size() / 3;
    if (edgeVertices >= 2) {
        gl->glColor3f(0.1f, 0.1f, 0.1f);
        gl->glLineWidth(1.0f);
        gl->glVertexPointer(3, GL_FLOAT, 12, layer.meshEdges.data());
        // Edges are pairs of points, so an odd last point is left out.
        gl->glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(edgeVertices - edgeVertices % 2));
    }
    gl->glDisableClientState(GL_VERTEX_ARRAY);
    gl->glPopMatrix();
}

// Works in two passes. The surfaces of all layers go first, so the boxes, meshes and lines of any
// layer come on top of them, whatever the layer order. The second pass then takes each layer in
// turn, with its feature lines after its solid.
void drawVectorLayers(TarvikPointCloudView& view, QOpenGLFunctions_2_1* gl, const FrameContext& frame)
{
    QtSceneModel& model = *view.model;
    const bool absolute = sceneShowsElevations(model);
    for (VectorLayerRecord& layer : model.vectors)
        if (layer.visible && layer.visible3d && !layer.surfaceTriangles.empty())
            drawVectorSurface(gl, layer, absolute, frame);
    for (const VectorLayerRecord& layer : model.vectors) {
        if (!layer.visible || !layer.visible3d)
            continue;
        // A layer with both boxes and a mesh shows only the boxes. Its feature lines are drawn in
        // either case.
        if (!layer.voxelBoxes.empty()) {
            pushLocalFrame(gl, frame);
            drawVoxelBoxes(view, gl, layer);
            gl->glPopMatrix();
        } else if (!layer.meshVertices.empty()) {
            drawVectorMesh(gl, layer, frame);
        }
        gl->glLineWidth(static_cast<float>(std::clamp(layer.lineWidth, 1.0, 8.0)));
        const float alpha = static_cast<float>(std::clamp(layer.opacity, 0.0, 1.0));
        for (const QtVectorFeature& feature : layer.features) {
            if (feature.vertices.empty())
                continue;
            // A feature without a finite value cannot be turned into an id colour, so it falls
            // back to the layer's line colour.
            const QColor c = layer.colorByGapId && std::isfinite(feature.value) ? tarvikIdColor(feature.value, 255)
                                                                                 : layer.lineColor;
            gl->glColor4f(static_cast<float>(c.redF()), static_cast<float>(c.greenF()),
                          static_cast<float>(c.blueF()), alpha);
            gl->glBegin(feature.closed ? GL_LINE_LOOP : GL_LINE_STRIP);
            for (std::size_t k = 0; k < feature.vertices.size(); ++k) {
                const double z = vectorVertexElevation(model, layer, feature, k, frame);
                // The local frame is already popped here, so vertices are normalised by hand. This
                // happens in double precision, before large map coordinates could lose digits as
                // floats.
                gl->glVertex3d((feature.vertices[k].x() - frame.centre[0]) / frame.scale,
                               (feature.vertices[k].y() - frame.centre[1]) / frame.scale,
                               (z - frame.centre[2]) / frame.scale);
            }
            gl->glEnd();
        }
        gl->glLineWidth(1.0f);
    }
}

} // namespace

// Draws the frame's layers from the ground up: the terrain branch or its flat replacement first,
// then the vector layers in both cases. Later parts blend over earlier ones, so the order matters.
// Without a context or a model nothing is drawn.
void drawSceneLayers(TarvikPointCloudView& view, const FrameContext& frame)
{
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl || !view.model)
        return;
    QtSceneModel& model = *view.model;
    // The stage starts blended and depth-tested whatever the background left.
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    const DTMGrid& dtm = model.dtm;
    // A grid needs at least 2 x 2 posts to form a cell. If any condition fails, the flat branch is
    // taken and no part of the terrain branch runs.
    const bool terrainBranch = terrainShownIn3D(model) && dtm.cols >= 2 && dtm.rows >= 2 && dtm.usable();
    if (terrainBranch) {
        const int stride = std::max(1, model.terrainDrawStride());
        // Display mode 2 leaves out the surface and mode 0 leaves out the grid unless the frame is
        // asked for, so the other modes show both. The solid sides and the canopy do not depend on
        // the mode.
        if (model.dtmDisplayMode != 2)
            drawTerrainSurface(view, gl, frame, stride);
        if (model.solidVolumeBelowDtm) {
            const std::vector<float> quads = buildSolidSideQuads(dtm, frame, model.solidBaseElevation);
            const QColor side = model.terrainSideColor;
            gl->glColor4f(static_cast<float>(side.redF()), static_cast<float>(side.greenF()),
                          static_cast<float>(side.blueF()), 0.98f);
            drawPositions(gl, quads, GL_QUADS);
        }
        drawChm(model, gl, frame, true, view.camera.zoom);
        if (model.dtmDisplayMode != 0 || model.dtmFrameShown) {
            gl->glColor4f(0.82f, 0.86f, 0.9f, 0.7f);
            gl->glLineWidth(1.15f);
            // The grid gets the same stride as the surface, so both are thinned alike.
            drawPositions(gl, buildTerrainGridSegments(dtm, frame, stride), GL_LINES);
            gl->glLineWidth(1.0f);
        }
    } else {
        drawGroundPlate(model, gl, frame);
        drawChm(model, gl, frame, false, view.camera.zoom);
        drawFlatRasters(view, gl, frame);
    }
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    drawVectorLayers(view, gl, frame);
}

// Hands the forest to the view's renderer first and draws it placement by placement only if that
// returns false. It acts only for rendering family 2, while drawSimpleTrees acts for family 0, so
// the two never draw in the same model state.
void drawRealisticForest(TarvikPointCloudView& view, const FrameContext& frame)
{
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl || !view.model)
        return;
    QtSceneModel& model = *view.model;
    const VirtualForestScene& forest = model.forestScene;
    if (model.forestRenderingFamily != 2 || forest.placements.empty())
        return;
    if (view.drawForest(frame.centre[0], frame.centre[1], frame.centre[2], frame.scale)) {
        gl->glEnable(GL_BLEND); // the frame keeps blending on through its overlays
        gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        return;
    }
    // Counts frames drawn this slower way. The object count starts again from 0 and rises only for
    // placements really drawn.
    ++view.forestFallbackFrames;
    view.forestObjectsDrawn = 0;
    // Holds pointers into model.trees, valid only while that list is unchanged, so the map must
    // not outlive this call. If two trees share an id, the later one wins.
    QHash<std::int64_t, const TarvikTreeAttribute*> treeById;
    for (const TarvikTreeAttribute& t : model.trees)
        treeById.insert(static_cast<std::int64_t>(t.tree_id), &t);
    // Display lists go through the fixed pipeline; a shader program left bound would take over
    // their vertices.
    gl->glUseProgram(0);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl->glDisable(GL_LIGHTING);
    if (model.forestWireframe) {
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        gl->glLineWidth(1.6f);
    }
    const double s = frame.scale;
    gl->glMatrixMode(GL_MODELVIEW);
    for (const ForestPlacement& p : forest.placements) {
        if (!p.visible || p.modelIndex >= forest.models.size())
            continue;
        const ForestModelAsset& asset = forest.models[p.modelIndex];
        if (!asset.valid)
            continue;
        const TarvikTreeAttribute* tree = treeById.value(p.treeId, nullptr);
        // A placement without a matching tree in the list takes its base from the placement alone.
        const double base =
            tree ? view.treeBaseElevation(*tree, p, asset) : view.placementBaseElevation(p, asset);
        const unsigned int list = tarvikForestDisplayList(
            view, asset, static_cast<float>(p.opacity * model.realisticModelOpacity));
        // OpenGL never gives out 0 as a list name, so it marks a model without a list.
        if (list == 0)
            continue;
        gl->glPushMatrix();
        // A vertex passes these calls from the bottom up: scaled, rolled about y, pitched about x,
        // turned by yaw about z, then moved into place. Changing the order would tilt the tree
        // about other axes.
        gl->glTranslated((p.x - frame.centre[0]) / s, (p.y - frame.centre[1]) / s, (base - frame.centre[2]) / s);
        gl->glRotated(p.yaw, 0.0, 0.0, 1.0);
        gl->glRotated(p.pitch, 1.0, 0.0, 0.0);
        gl->glRotated(p.roll, 0.0, 1.0, 0.0);
        // Dividing by the scene scale brings model units into the normalised frame: a scaleX of 2
        // at a scale of 100 gives 0.02.
        gl->glScaled(p.scaleX / s, p.scaleY / s, p.scaleZ / s);
        gl->glCallList(list);
        gl->glPopMatrix();
        ++view.forestObjectsDrawn;
    }
    // Polygon mode is context state, so wireframe must be undone here or later fills would come
    // out as lines.
    if (model.forestWireframe) {
        gl->glLineWidth(1.0f);
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    }
}

// Builds each tree from its measures: ground height, shadow, tapered stem, then the crown as rings
// of a profile curve. All vertices are computed in scene coordinates and normalised by `nv`. Trees
// without usable measures or a finite base are skipped one by one.
void drawSimpleTrees(TarvikPointCloudView& view, const FrameContext& frame, bool cameraMoving)
{
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl || !view.model)
        return;
    QtSceneModel& model = *view.model;
    if (model.forestRenderingFamily != 0 || model.trees.empty())
        return;
    const TreeListStatistics stats = treeListStatistics(model.trees);
    // The lower limits also protect the divisions by m and n below. The upper limits bound the
    // cost per tree: at most 64 x 32 crown faces.
    const int m = std::clamp(model.crownSides, 6, 64);
    const int n = std::clamp(model.crownRings, 2, 32);
    const double az = model.treeSunAzimuth * std::numbers::pi / 180.0;
    const double al = model.treeSunAltitude * std::numbers::pi / 180.0;
    const double st = std::clamp(model.treeShadeStrength, 0.0, 1.0);
    const bool shading = model.treeShading;
    const float lineWidth = static_cast<float>(std::clamp(kTreeLineWidth, 1.0, 4.0));
    const DTMGrid& dtm = model.dtm;
    // The distance at which the ground around a stem is sampled: one drawn terrain step, but at
    // least 1 unit. A stride of 4 on cells of 0.5 gives 2.
    const double probe = std::max(1.0, std::max(1, model.terrainDrawStride()) * static_cast<double>(dtm.cell_size));
    auto nv = [&](double x, double y, double z) {
        gl->glVertex3d((x - frame.centre[0]) / frame.scale, (y - frame.centre[1]) / frame.scale,
                       (z - frame.centre[2]) / frame.scale);
    };
    gl->glDisable(GL_TEXTURE_2D);
    gl->glDisable(GL_LIGHTING);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    for (const TarvikTreeAttribute& tree : model.trees) {
        SimpleTreeMeasures tm;
        if (!simpleTreeMeasures(tree, tm))
            continue;
        const double x = tree.x, y = tree.y;
        double G = 0.0;
        if (kPlaceTreesOnTerrain) {
            if (!model.groundElevationAt(x, y, G))
                G = kTreeBaseFallback;
            if (dtm.usable()) {
                const double offsets[4][2] = {{probe, 0}, {-probe, 0}, {0, probe}, {0, -probe}};
                for (const auto& o : offsets) {
                    double z = 0.0;
                    // The lowest of the centre and its four neighbours wins, so a stem on a slope
                    // reaches down to the downhill side instead of hanging above it. Heights of
                    // 101.2 at the centre and 100.8 at one neighbour give a base of 100.8.
                    if (model.groundElevationAt(x + o[0], y + o[1], z))
                        G = std::min(G, z);
                }
            }
        }
        if (!std::isfinite(G))
            continue;
        const double H = tm.height, R = tm.radius, b = tm.crownBase, L = tm.crownLength;

        // Shadow on the ground, only near the scene centre and while the camera rests.
        const double dx = x - frame.centre[0], dy = y - frame.centre[1];
        // The radius follows the scene scale: at a scale of 500 only trees within 30 units of the
        // centre get a shadow.
        if (shading && model.crownShadows && !cameraMoving &&
            std::hypot(dx, dy) <= 0.06 * std::max(1.0, frame.scale)) {
            // Shadow length is height over the tangent of the sun's altitude, capped at 1.5 times
            // the height. A tree of 20 under a sun at 45 degrees gives 20; at 20 degrees it would
            // be about 55 and is cut to 30. The floor of 0.15 avoids dividing by zero or a
            // negative tangent when the sun is at or below the horizon.
            const double l = std::min(1.5 * H, H / std::max(0.15, std::tan(al)));
            // Azimuth runs clockwise from +y, so (sin, cos) points towards the sun and the minus
            // sign moves the shadow away from it. With the sun at 180 degrees the centre shifts
            // towards +y.
            const double cx = x - 0.42 * l * std::sin(az), cy = y - 0.42 * l * std::cos(az);
            // A is the half-length along the sun's direction and B the half-width across it. For a
            // shadow as long as a tree of 20 is high, A is 1.65 R and B is 0.72 R.
            const double A = (0.65 * l / std::max(H, 1.0) + 1.0) * R, B = 0.72 * R;
            // Each shadow vertex takes its own ground height, so the ellipse follows the terrain;
            // where there is no valid sample it uses the tree's base. The lift of 0.025 keeps it
            // from fighting the surface for depth.
            auto groundZ = [&](double px, double py) {
                bool ok = false;
                const float v = dtm.usable() ? dtm.sample_bilinear(float(px), float(py), &ok) : 0.0f;
                return ok && std::isfinite(v) ? exaggeratedHeight(dtm, v, model.verticalExaggeration) + 0.025
                                              : G + 0.025;
            };
            gl->glColor4f(0.025f, 0.035f, 0.025f, static_cast<float>(0.1 * st + 0.06));
            gl->glBegin(GL_TRIANGLE_FAN);
            nv(cx, cy, groundZ(cx, cy));
            // Step 24 falls on the same point as step 0, which closes the fan.
            for (int k = 0; k <= 24; ++k) {
                const double th = 2.0 * std::numbers::pi * k / 24.0;
                const double px = cx + std::cos(th) * A * std::sin(az) + std::sin(th) * B * -std::cos(az);
                const double py = cy + std::cos(th) * A * std::cos(az) + std::sin(th) * B * std::sin(az);
                nv(px, py, groundZ(px, py));
            }
            gl->glEnd();
        }

        // Stem.
        const double rs = std::clamp(0.012 * H, 0.055, std::max(0.1, 0.2 * R));
        // The stem runs 32 % into the crown but not past the tree's top: a crown base of 8 and a
        // length of 12 give 11.84 above the ground.
        const double stemTop = G + std::min(H, b + 0.32 * L);
        gl->glBegin(GL_QUAD_STRIP);
        // k runs to m inclusive so that the last pair of vertices meets the first and closes the
        // tube. The top radius is 0.62 of the bottom one.
        for (int k = 0; k <= m; ++k) {
            const double a = 2.0 * std::numbers::pi * k / m;
            const double f = treeLightFactor(shading, a, az, al, st);
            gl->glColor4d(f * 0.38, f * 0.23, f * 0.10, 1.0);
            nv(x + std::cos(a) * rs, y + std::sin(a) * rs, G);
            gl->glColor4d(f * 0.46, f * 0.29, f * 0.13, 1.0);
            nv(x + std::cos(a) * 0.62 * rs, y + std::sin(a) * 0.62 * rs, stemTop);
        }
        gl->glEnd();

        // Crown.
        const double t = treeColourPosition(model, tree, tm, stats);
        const std::array<double, 3> colour = treeCrownColour(model, t, treeColourValue(model, tree, tm));
        // Ring 0 lies at the crown base and ring n at its top, so n layers need n + 1 rings.
        // Radius and height both come from i / n, which keeps faces and cage lines on the same
        // shape.
        auto ringZ = [&](int i) { return G + b + L * i / n; };
        auto ringR = [&](int i) { return crownProfile(model.simpleCrownShape, double(i) / n) * R; };
        auto angle = [&](int j) { return 2.0 * std::numbers::pi * j / m; };
        const int style = model.simpleRendering;
        // Style 2 draws faces, style 1 a cage, and style 3 both, with the cage in a fixed dark
        // green so that it stands out from the faces.
        if (style == 2 || style == 3) {
            gl->glBegin(GL_QUADS);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < m; ++j) {
                    // Light is taken at the middle of the face, and one colour serves all four
                    // corners, so each face is evenly shaded.
                    const double f = treeLightFactor(shading, (angle(j) + angle(j + 1)) / 2.0, az, al, st);
                    gl->glColor4d(colour[0] * f, colour[1] * f, colour[2] * f, 1.0);
                    nv(x + std::cos(angle(j)) * ringR(i), y + std::sin(angle(j)) * ringR(i), ringZ(i));
                    nv(x + std::cos(angle(j + 1)) * ringR(i), y + std::sin(angle(j + 1)) * ringR(i), ringZ(i));
                    nv(x + std::cos(angle(j + 1)) * ringR(i + 1), y + std::sin(angle(j + 1)) * ringR(i + 1),
                       ringZ(i + 1));
                    nv(x + std::cos(angle(j)) * ringR(i + 1), y + std::sin(angle(j)) * ringR(i + 1), ringZ(i + 1));
                }
            }
            gl->glEnd();
        }
        if (style == 1 || style == 3) {
            gl->glLineWidth(lineWidth);
            // A ring faces every direction at once, so it gets one middling factor instead of a
            // light by angle: a strength of 0.5 gives 0.64.
            const double ringShade = shading ? 0.48 + 0.32 * (1.0 - st) : 1.0;
            for (int i = 0; i <= n; ++i) {
                if (style == 3)
                    gl->glColor4d(0.05, 0.24, 0.08, 0.72);
                else
                    gl->glColor4d(colour[0] * ringShade, colour[1] * ringShade, colour[2] * ringShade, 1.0);
                gl->glBegin(GL_LINE_LOOP);
                // The line loop joins the last point to the first itself, so j stops at m - 1,
                // unlike in the stem's strip.
                for (int j = 0; j < m; ++j)
                    nv(x + std::cos(angle(j)) * ringR(i), y + std::sin(angle(j)) * ringR(i), ringZ(i));
                gl->glEnd();
            }
            for (int j = 0; j < m; ++j) {
                const double f = treeLightFactor(shading, angle(j), az, al, st);
                if (style == 3)
                    gl->glColor4d(0.05, 0.24, 0.08, 0.72);
                else
                    gl->glColor4d(colour[0] * f, colour[1] * f, colour[2] * f, 1.0);
                gl->glBegin(GL_LINE_STRIP);
                for (int i = 0; i <= n; ++i)
                    nv(x + std::cos(angle(j)) * ringR(i), y + std::sin(angle(j)) * ringR(i), ringZ(i));
                gl->glEnd();
            }
            gl->glLineWidth(1.0f);
        }
    }
}

// Turns the line figures handed over by tarvikForEachSceneTreeForm into OpenGL lines and keeps the
// count it returns in the view. The camera flag is only passed on; choosing the reduced figure
// happens there.
void drawTreeForms(TarvikPointCloudView& view, const FrameContext& frame, bool cameraMoving)
{
    // Set before the early return, so a frame that cannot draw does not keep the count of an
    // earlier one.
    view.treeFormsDrawn = 0;
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl || !view.model)
        return;
    auto nv = [&](const std::array<double, 3>& p) {
        gl->glVertex3d((p[0] - frame.centre[0]) / frame.scale, (p[1] - frame.centre[1]) / frame.scale,
                       (p[2] - frame.centre[2]) / frame.scale);
    };
    auto lines = [&](const std::vector<TreeFormSegment>& segments, float width) {
        if (segments.empty())
            return;
        // Line width cannot change between glBegin and glEnd, which is why each group of segments
        // gets a block of its own.
        gl->glLineWidth(width);
        gl->glBegin(GL_LINES);
        for (const TreeFormSegment& s : segments) {
            gl->glColor4f(s.colour.red, s.colour.green, s.colour.blue, 1.0f);
            nv(s.a);
            nv(s.b);
        }
        gl->glEnd();
    };
    bool prepared = false;
    view.treeFormsDrawn = tarvikForEachSceneTreeForm(*view.model, cameraMoving, [&](const TreeFormFigure& figure) {
        // The drawing state is set at the first figure, so a scene without tree forms leaves it
        // untouched.
        if (!prepared) {
            gl->glDisable(GL_TEXTURE_2D);
            gl->glDisable(GL_LIGHTING);
            gl->glEnable(GL_DEPTH_TEST);
            prepared = true;
        }
        lines(figure.stem, 2.0f);
        lines(figure.branches, 1.4f);
        lines(figure.twigs, 1.0f);
        lines(figure.outline, 1.0f);
    });
    gl->glLineWidth(1.0f);
}

// Deleting needs a current context; without one only the view's record of the buffer is dropped.
// It may be called again, since a buffer name of 0 skips the deletion.
void releaseSceneLayerResources(TarvikPointCloudView& view, bool contextCurrent)
{
    if (contextCurrent && view.terrainBuffer != 0)
        if (QOpenGLFunctions_2_1* gl = tarvikFixedFunctions())
            gl->glDeleteBuffers(1, &view.terrainBuffer);
    // A name of 0 with empty keys puts the view back to its state before the first terrain frame,
    // so the next drawTerrainSurface makes a new buffer. Keeping the old name would let a new
    // context use a name it never gave out.
    view.terrainBuffer = 0;
    view.terrainVertexCount = 0;
    view.terrainShapeKey.clear();
    view.terrainColourKey.clear();
}

} // namespace tarvik
