// The virtual forest's GPU objects: textures, display lists, the instanced
// program, the mesh entries with their three levels and the baked pictures.

#include "view3d/forest_gpu.h"

#include <QBuffer>
#include <QImageReader>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLShaderProgram>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_layers_gl.h"

#ifndef GL_CLAMP
// Headers for core or ES profiles may leave out this legacy token, which forestTexture needs for
// both wrap modes.
#define GL_CLAMP 0x2900
#endif

namespace tarvik {

namespace {

// Locations 4 to 7 take the four columns of the instance matrix, 8 and 9 its opacity and fade;
// createMeshVao sets up the same numbers, so both must change together. The scene offset is added
// after scaling and must therefore already be divided by the frame's scale, as
// applyForestFrameUniforms does.
const char* kForestVertexShader = R"(#version 330
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aColor;
layout(location = 4) in vec4 iM0;
layout(location = 5) in vec4 iM1;
layout(location = 6) in vec4 iM2;
layout(location = 7) in vec4 iM3;
layout(location = 8) in float iOpacity;
layout(location = 9) in float iFade;
uniform mat4 uProjection;
uniform mat4 uView;
uniform vec3 uSceneOffset;
uniform float uSceneScale;
out vec2 vUv;
out vec4 vColor;
out vec3 vNormal;
out float vOpacity;
out float vFade;
void main()
{
    mat4 M = mat4(iM0, iM1, iM2, iM3);
    vec4 world = M * vec4(aPos, 1.0);
    world.xyz = world.xyz * uSceneScale + uSceneOffset;
    gl_Position = uProjection * uView * world;
    vNormal = normalize(mat3(M) * aNormal);
    vUv = aUv;
    vColor = aColor;
    vOpacity = iOpacity;
    vFade = iFade;
}
)";

const char* kForestFragmentShader = R"(#version 330
in vec2 vUv;
in vec4 vColor;
in vec3 vNormal;
in float vOpacity;
in float vFade;
uniform sampler2D uTexture;
uniform bool uUnpremultiply;
uniform bool uHasTexture;
uniform vec4 uDiffuse;
uniform float uGlobalOpacity;
out vec4 fragColor;
const float bayer[16] = float[16](0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0,
                                  3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);
void main()
{
    if (vFade < 1.5) {
        ivec2 cell = ivec2(gl_FragCoord.xy) & 3;
        float d = (bayer[cell.y * 4 + cell.x] + 0.5) / 16.0;
        if (vFade >= 0.0) {
            if (d >= vFade)
                discard;
        } else if (d < -vFade) {
            discard;
        }
    }
    vec4 texel = uHasTexture ? texture(uTexture, vUv) : vec4(1.0);
    if (uUnpremultiply && texel.a > 0.0)
        texel.rgb = min(texel.rgb / texel.a, vec3(1.0));
    vec4 base = texel * vColor * uDiffuse;
    base.a *= vOpacity * uGlobalOpacity;
    if (base.a < (uUnpremultiply ? 0.3 : 0.15))
        discard;
    vec3 N = normalize(vNormal);
    vec3 L = normalize(vec3(-0.35, -0.55, 1.0));
    float light = 0.48 + 0.62 * max(dot(N, L), 0.0);
    float alpha = (uGlobalOpacity >= 0.995 && vOpacity >= 0.995) ? 1.0 : base.a;
    if (vFade > 2.5) {
        base.rgb = mix(base.rgb, vec3(1.0, 0.80, 0.12), 0.55);
        light = max(light, 0.9);
    }
    fragColor = vec4(base.rgb * light, alpha);
}
)";


// The context's OpenGL 3.3 functions (vertex arrays, instancing, divisors);
// null when the context is older or an ES context.
QOpenGLExtraFunctions* instancingFunctions()
{
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx || ctx->isOpenGLES() || ctx->format().version() < qMakePair(3, 3))
        return nullptr;
    // The functions object belongs to the context. Each caller asks for it again instead of
    // storing it, so no pointer outlives a context change.
    return ctx->extraFunctions();
}

const ForestModelAsset* modelAt(const TarvikPointCloudView& view, std::size_t index)
{
    // Null stands for no scene model, an index past the list or an asset marked invalid, and the
    // drawing methods then return without drawing. The pointer leads into the scene's model
    // vector, so it must not be kept across a change of that vector.
    if (!view.model || index >= view.model->forestScene.models.size())
        return nullptr;
    const ForestModelAsset& m = view.model->forestScene.models[index];
    return m.valid ? &m : nullptr;
}

void releaseEntry(QOpenGLExtraFunctions* f, ForestMeshEntry& e)
{
    // Needs the context that owns these names to be current. Names of 0 are skipped, so a
    // half-built entry can be passed in as well.
    const GLuint arrays[3] = {e.fullVao, e.reducedVao, e.pictureVao};
    for (GLuint name : arrays)
        if (name)
            f->glDeleteVertexArrays(1, &name);
    const GLuint buffers[9] = {e.fullVertexBuffer,    e.fullIndexBuffer,     e.fullInstanceBuffer,
                               e.reducedVertexBuffer, e.reducedIndexBuffer,  e.reducedInstanceBuffer,
                               e.pictureVertexBuffer, e.pictureIndexBuffer,  e.pictureInstanceBuffer};
    for (GLuint name : buffers)
        if (name)
            f->glDeleteBuffers(1, &name);
    if (e.pictureTexture)
        f->glDeleteTextures(1, &e.pictureTexture);
    // The reset also drops the revisions and the picture's tried flag, so the next draw rebuilds
    // every level and a failed bake gets another chance.
    e = ForestMeshEntry{};
}

// Builds a level's vertex array with the mesh layout from `vertexBuffer` and
// the instance layout from `instanceBuffer`; true at once when all exist.
bool createMeshVao(QOpenGLExtraFunctions* f, GLuint instanceBuffer, GLuint& vao, GLuint& vertexBuffer,
                   GLuint& indexBuffer, const std::vector<ForestVertex>& vertices,
                   const std::vector<std::uint32_t>& indices, std::uint64_t& indexCount)
{
    // indexCount is left untouched on this path; it keeps the value from the call that built the
    // level.
    if (vao && vertexBuffer && indexBuffer)
        return true;
    if (!vao)
        f->glGenVertexArrays(1, &vao);
    if (!vertexBuffer)
        f->glGenBuffers(1, &vertexBuffer);
    if (!indexBuffer)
        f->glGenBuffers(1, &indexBuffer);
    // Names generated so far stay in the caller's references on failure. They remain in the mesh
    // entry, where a later rebuild or releaseEntry deletes them.
    if (!vao || !vertexBuffer || !indexBuffer || !instanceBuffer)
        return false;
    f->glBindVertexArray(vao);
    f->glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(ForestVertex)),
                    vertices.empty() ? nullptr : vertices.data(), GL_STATIC_DRAW);
    // The element buffer binding is part of the vertex array's state, so it has to be made while
    // the array is bound and must not be cleared before the array is unbound.
    f->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    f->glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(std::uint32_t)),
                    indices.empty() ? nullptr : indices.data(), GL_STATIC_DRAW);
    // Byte offsets inside one ForestVertex of 12 floats: position at 0, normal at 12, texture
    // coordinates at 24, colour at 32, with a stride of 48. A change to the struct's fields has to
    // be repeated here.
    const struct {
        GLuint location;
        GLint size;
        std::uintptr_t offset;
    } mesh[4] = {{0, 3, 0}, {1, 3, 12}, {2, 2, 24}, {3, 4, 32}};
    for (const auto& a : mesh) {
        f->glEnableVertexAttribArray(a.location);
        f->glVertexAttribPointer(a.location, a.size, GL_FLOAT, GL_FALSE, 48, reinterpret_cast<const void*>(a.offset));
    }
    f->glBindBuffer(GL_ARRAY_BUFFER, instanceBuffer);
    // One instance is 72 bytes: matrix columns at 0, 16, 32 and 48, opacity at 64 and fade at 68
    // (i = 5 gives 64 + 1 x 4). The divisor of 1 moves these attributes on once per instance
    // instead of once per vertex.
    for (GLuint i = 0; i < 6; ++i) {
        const GLuint location = 4 + i;
        f->glEnableVertexAttribArray(location);
        f->glVertexAttribPointer(location, i < 4 ? 4 : 1, GL_FLOAT, GL_FALSE, 72,
                                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>(i < 4 ? i * 16 : 64 + (i - 4) * 4)));
        f->glVertexAttribDivisor(location, 1);
    }
    // The vertex array goes first so that it keeps its index buffer. The array buffer binding is
    // not part of that state: each attribute pointer has already captured the buffer that was
    // bound when it was set.
    f->glBindVertexArray(0);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    indexCount = indices.size();
    return true;
}

// Uploads the instance list into `buffer` unless the copy under `key` holds
// the same bytes.
void uploadInstances(QOpenGLExtraFunctions* f, TarvikPointCloudView& view, const QString& key, GLuint buffer,
                     const std::vector<ForestInstance>& instances)
{
    // 18 floats are the 72 bytes of one ForestInstance, and the copy below treats the list as one
    // flat float array. A field added to the struct would break this count and the attribute
    // offsets in createMeshVao.
    const std::size_t floats = instances.size() * 18;
    // The copy has to mirror what the GPU buffer holds. Code that recreates the buffer or writes
    // to it directly must remove the key, or an equal list would be taken as already uploaded.
    std::vector<float>& copy = view.forestInstanceUploads[key];
    if (copy.size() == floats && std::memcmp(copy.data(), instances.data(), floats * sizeof(float)) == 0)
        return;
    copy.resize(floats);
    std::memcpy(copy.data(), instances.data(), floats * sizeof(float));
    f->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    // Respecifying the data keeps the buffer's name, so the attribute pointers stored in the
    // vertex arrays stay valid.
    f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(floats * sizeof(float)), copy.data(), GL_STREAM_DRAW);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    ++view.forestInstanceUploadCount;
}

// Draws every batch of a level instanced `instanceCount` times with its
// material's texture and diffuse colour; the level's vertex array is bound.
void drawBatches(QOpenGLExtraFunctions* f, TarvikPointCloudView& view, const ForestModelAsset& model,
                 const std::vector<ForestMeshBatch>& batches, std::uint64_t indexCount, GLsizei instanceCount)
{
    QOpenGLShaderProgram* program = view.forestProgram;
    for (const ForestMeshBatch& batch : batches) {
        // Batches are trimmed to the indices really uploaded. With 300 indices, a batch of 60
        // starting at 270 draws 30, and one starting at 300 is skipped.
        if (batch.firstIndex >= indexCount)
            continue;
        const std::uint64_t count = std::min<std::uint64_t>(batch.indexCount, indexCount - batch.firstIndex);
        if (count == 0)
            continue;
        GLuint texture = 0;
        std::array<float, 4> diffuse{1.0f, 1.0f, 1.0f, 1.0f};
        if (!model.materials.empty()) {
            // A material index past the list falls back to the last material: index 7 with three
            // materials uses number 2.
            const int material = static_cast<int>(
                std::min<std::size_t>(batch.materialIndex, model.materials.size() - 1));
            // Fetched before the bind below, because the first request for a texture uploads it
            // and leaves the 2D binding at 0.
            texture = view.forestTexture(model, material);
            diffuse = model.materials[static_cast<std::size_t>(material)].diffuseColour;
        }
        f->glActiveTexture(GL_TEXTURE0);
        f->glBindTexture(GL_TEXTURE_2D, texture);
        // Texture name 0 means untextured. The shader then takes white as the texel, so vertex and
        // diffuse colour alone decide.
        program->setUniformValue("uHasTexture", texture != 0);
        program->setUniformValue("uDiffuse", diffuse[0], diffuse[1], diffuse[2], diffuse[3]);
        // The offset is counted in bytes into the bound index buffer, hence 4 for each 32-bit
        // index.
        f->glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(count), GL_UNSIGNED_INT,
                                   reinterpret_cast<const void*>(static_cast<std::uintptr_t>(batch.firstIndex) * 4),
                                   instanceCount);
    }
}

// Column-major matrix from four rows.
std::array<float, 16> fromRows(const float rows[4][4])
{
    std::array<float, 16> m{};
    // Row r, column c lands at c x 4 + r; the 1 in row 1, column 2 of the front view ends up in
    // m[9].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[static_cast<std::size_t>(c * 4 + r)] = rows[r][c];
    return m;
}

std::array<float, 16> orthographic(float l, float r, float b, float t, float n, float fa)
{
    // Same matrix as glOrtho, stored by columns. Each pair of limits must differ, since their
    // differences are divisors; bakeForestPicture rejects boxes without extent before it comes
    // here.
    std::array<float, 16> m{};
    m[0] = 2.0f / (r - l);
    m[5] = 2.0f / (t - b);
    m[10] = -2.0f / (fa - n);
    m[12] = -(r + l) / (r - l);
    m[13] = -(t + b) / (t - b);
    m[14] = -(fa + n) / (fa - n);
    m[15] = 1.0f;
    return m;
}

void setMatrix(QOpenGLExtraFunctions* f, QOpenGLShaderProgram* program, const char* name, const float* m)
{
    // Sets the uniform in the program bound at that moment, so the forest program must be in use.
    // A name the linker dropped gives location -1, which OpenGL ignores.
    f->glUniformMatrix4fv(program->uniformLocation(name), 1, GL_FALSE, m);
}

} // namespace

// --- Plain rules ------------------------------------------------------------------------------------

QString forestDisplayListKey(const ForestModelAsset& model, float opacity)
{
    // Opacity is rounded to thousandths so that tiny slider differences share a list: 0.5 and
    // 0.5003 both end in "#op=500". tarvikForestDisplayList matches the "#rev=" and "#op=" parts
    // as text, so the format must stay the same in both places.
    const double clamped = std::clamp(static_cast<double>(opacity), 0.0, 1.0);
    return model.sourcePath + QStringLiteral("#rev=") + QString::number(model.revision) + QStringLiteral("#op=") +
           QString::number(static_cast<long long>(std::llround(clamped * 1000.0)));
}

QImage forestMaterialImage(const ForestMaterial& material, int limit)
{
    QImage image;
    // Widened to 64 bits before multiplying, since the product of two large sizes and 4 can exceed
    // an int.
    const qint64 rawBytes = qint64(material.textureWidth) * material.textureHeight * 4;
    // Raw pixels are accepted when the size is positive and enough bytes are there. Otherwise
    // non-empty bytes are tried as an encoded image file, and the path is consulted just when
    // there are no bytes at all.
    if (material.textureIsRawRgba && material.textureWidth > 0 && material.textureHeight > 0 &&
        material.textureBytes.size() >= rawBytes) {
        // This QImage constructor merely wraps the byte array's memory; the deep copy lets the
        // image outlive the material.
        image = QImage(reinterpret_cast<const uchar*>(material.textureBytes.constData()), material.textureWidth,
                       material.textureHeight, material.textureWidth * 4, QImage::Format_RGBA8888)
                    .copy();
    } else if (!material.textureBytes.isEmpty()) {
        const QByteArray hint = material.textureFormatHint.toLatin1();
        image = QImage::fromData(material.textureBytes, hint.isEmpty() ? nullptr : hint.constData());
        // A wrong format hint makes decoding fail, so the second attempt lets Qt detect the format
        // from the content.
        if (image.isNull() && !hint.isEmpty())
            image = QImage::fromData(material.textureBytes);
    } else if (!material.texturePath.isEmpty()) {
        image.load(material.texturePath);
    }
    if (image.isNull())
        return {};
    // A limit out of range becomes 2048. That covers a size query that left 0 as well as cards
    // reporting 16384, and caps the memory one texture takes.
    if (limit < 1 || limit > 2048)
        limit = 2048;
    // The aspect ratio is kept: 4096 x 1024 under a limit of 2048 becomes 2048 x 512.
    if (image.width() > limit || image.height() > limit)
        image = image.scaled(limit, limit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // OpenGL takes the first row as the bottom of the texture while QImage stores the top row
    // first, hence the vertical flip. The format matches GL_RGBA with unsigned bytes.
    return image.convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
}

ForestMeshArrays forestFullArrays(const ForestModelAsset& model)
{
    // Vertices, indices and batches each fall back to the reduced mesh by themselves when their
    // full list is empty. The two pointers lead into the model and are not null, but the lists may
    // be empty; they are valid as long as the model is neither changed nor destroyed.
    ForestMeshArrays a;
    a.vertices = model.vertices.empty() ? &model.reducedVertices : &model.vertices;
    a.indices = model.indices.empty() ? &model.reducedIndices : &model.indices;
    a.batches = model.batches.empty() ? model.reducedBatches : model.batches;
    // A mesh without batches is drawn as one batch over the whole index list with material 0, so
    // the drawing loops need no special case.
    if (a.batches.empty())
        a.batches.push_back({0, static_cast<std::uint32_t>(a.indices->size()), 0});
    return a;
}

ForestMeshArrays forestReducedArrays(const ForestModelAsset& model)
{
    // Unlike forestFullArrays there is no fallback to the other mesh, so the caller has to check
    // that a reduced mesh exists.
    ForestMeshArrays a;
    a.vertices = &model.reducedVertices;
    a.indices = &model.reducedIndices;
    a.batches = model.reducedBatches;
    if (a.batches.empty())
        a.batches.push_back({0, static_cast<std::uint32_t>(a.indices->size()), 0});
    return a;
}

std::vector<ForestVertex> forestPictureQuads(const ForestModelAsset& model)
{
    // Two upright quads cross in the middle of the bounding box. The first spans x at the middle y
    // and shows the left half of the baked picture, the second spans y at the middle x and shows
    // the right half. With x from -2 to 4 the second quad stands at x = 1.
    const auto& lo = model.boundsMin;
    const auto& hi = model.boundsMax;
    const float midY = (lo[1] + hi[1]) / 2.0f;
    const float midX = (lo[0] + hi[0]) / 2.0f;
    // Normal and colour keep ForestVertex's defaults; the shader still lights the picture with
    // that normal and multiplies it by that colour.
    auto vertex = [](float x, float y, float z, float u, float v) {
        ForestVertex w;
        w.x = x;
        w.y = y;
        w.z = z;
        w.u = u;
        w.v = v;
        return w;
    };
    // Each quad's corners run bottom left, bottom right, top right, top left, the order
    // bakeForestPicture's index list relies on. v rises with z because the bake puts the box's
    // lower edge at the bottom of the picture.
    return {vertex(lo[0], midY, lo[2], 0.0f, 0.0f), vertex(hi[0], midY, lo[2], 0.5f, 0.0f),
            vertex(hi[0], midY, hi[2], 0.5f, 1.0f), vertex(lo[0], midY, hi[2], 0.0f, 1.0f),
            vertex(midX, lo[1], lo[2], 0.5f, 0.0f), vertex(midX, hi[1], lo[2], 1.0f, 0.0f),
            vertex(midX, hi[1], hi[2], 1.0f, 1.0f), vertex(midX, lo[1], hi[2], 0.5f, 1.0f)};
}

// --- Program ----------------------------------------------------------------------------------------

bool tarvikForestMeshProgram(TarvikPointCloudView& view)
{
    // A failure is remembered, so the shaders are not compiled again each frame.
    // releaseForestGpuResources clears the flag, which allows a new attempt.
    if (view.forestProgramFailed)
        return false;
    if (view.forestProgramReady && view.forestProgram)
        return true;
    if (!instancingFunctions()) {
        view.forestProgramFailed = true;
        return false;
    }
    // Created without a parent: the view's raw pointer owns it once linking succeeds, and each
    // path that drops the program must delete it.
    auto* program = new QOpenGLShaderProgram;
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, kForestVertexShader) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, kForestFragmentShader) || !program->link()) {
        delete program;
        view.forestProgramFailed = true;
        return false;
    }
    delete view.forestProgram;
    view.forestProgram = program;
    view.forestProgramReady = true;
    return true;
}

// --- Textures ---------------------------------------------------------------------------------------

unsigned int TarvikPointCloudView::forestTexture(const ForestModelAsset& asset, int materialIndex)
{
    // Every failure returns 0, which the callers draw as untextured. Both of them clamp the index
    // to the material list first.
    if (materialIndex < 0 || static_cast<std::size_t>(materialIndex) >= asset.materials.size())
        return 0;
    const ForestMaterial& material = asset.materials[static_cast<std::size_t>(materialIndex)];
    if (!material.textured())
        return 0;
    // The key holds no revision, so a cached name is handed out until its entry leaves
    // forestTextures.
    const QString key = asset.sourcePath + QLatin1Char('#') + QString::number(materialIndex);
    if (const auto it = forestTextures.constFind(key); it != forestTextures.constEnd())
        return it.value();
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl)
        return 0;
    GLint maxSize = 0;
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const QImage image = forestMaterialImage(material, maxSize);
    if (image.isNull())
        return 0; // tried again at the next build
    GLuint texture = 0;
    gl->glGenTextures(1, &texture);
    if (texture == 0)
        return 0;
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    // Plain linear filtering is needed because just level 0 is uploaded; with OpenGL's default
    // minifying filter the texture would be incomplete without mipmaps.
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image.constBits());
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Leaves no texture bound on the active unit, so a caller has to bind the returned name
    // itself.
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    forestTextures.insert(key, texture);
    return texture;
}

// --- Display lists ----------------------------------------------------------------------------------

unsigned int tarvikForestDisplayList(TarvikPointCloudView& view, const ForestModelAsset& model, float opacity)
{
    const QString key = forestDisplayListKey(model, opacity);
    // A counter that rises with every request orders the lists by last use without a clock; the
    // lowest stamp marks the list to evict.
    const std::uint64_t stamp = ++view.forestDisplayListClock;
    // A returned name is valid just until a later call evicts it or the lists are released, so it
    // should be requested again for each use.
    if (const auto it = view.forestDisplayLists.find(key); it != view.forestDisplayLists.end()) {
        it->lastUse = stamp;
        return it->list;
    }
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl)
        return 0;

    // Each opacity compiles the whole model again: lists of older revisions of
    // this source go at once, and only the most recently used opacities stay.
    const QString prefix = model.sourcePath + QStringLiteral("#rev=");
    // The closing "#op=" keeps revision 1 from also matching the keys of revision 12.
    const QString current = prefix + QString::number(model.revision) + QStringLiteral("#op=");
    QString oldestKey;
    std::uint64_t oldest = 0;
    int kept = 0;
    for (auto it = view.forestDisplayLists.begin(); it != view.forestDisplayLists.end();) {
        if (it.key().startsWith(prefix) && !it.key().startsWith(current)) {
            gl->glDeleteLists(it->list, 1);
            // erase already returns the next element, so the increment at the loop's end must be
            // skipped here.
            it = view.forestDisplayLists.erase(it);
            continue;
        }
        if (it.key().startsWith(current)) {
            ++kept;
            if (oldestKey.isEmpty() || it->lastUse < oldest) {
                oldest = it->lastUse;
                oldestKey = it.key();
            }
        }
        ++it;
    }
    // Runs before the new list is added, so the model ends at the limit, not above it. At most one
    // list is added per call, so evicting one is enough.
    if (kept >= kForestListsPerModel && !oldestKey.isEmpty()) {
        gl->glDeleteLists(view.forestDisplayLists.value(oldestKey).list, 1);
        view.forestDisplayLists.remove(oldestKey);
    }

    const GLuint list = gl->glGenLists(1);
    if (list == 0)
        return 0;
    const ForestMeshArrays arrays = forestFullArrays(model);
    const std::vector<ForestVertex>& vertices = *arrays.vertices;
    const std::vector<std::uint32_t>& indices = *arrays.indices;
    // The same clamp as in the key, but without its rounding.
    const float alpha = static_cast<float>(std::clamp(static_cast<double>(opacity), 0.0, 1.0));
    // Textures are made before the list is opened: an upload inside the list
    // would be recorded instead of done, and repeated at every call.
    std::vector<GLuint> textures(arrays.batches.size(), 0);
    for (std::size_t b = 0; b < arrays.batches.size(); ++b)
        if (!model.materials.empty())
            textures[b] = view.forestTexture(
                model, static_cast<int>(std::min<std::size_t>(arrays.batches[b].materialIndex,
                                                              model.materials.size() - 1)));

    gl->glNewList(list, GL_COMPILE);
    for (std::size_t b = 0; b < arrays.batches.size(); ++b) {
        const ForestMeshBatch& batch = arrays.batches[b];
        std::array<float, 4> colour{1.0f, 1.0f, 1.0f, 1.0f};
        if (!model.materials.empty())
            colour = model.materials[std::min<std::size_t>(batch.materialIndex, model.materials.size() - 1)]
                         .diffuseColour;
        const GLuint texture = textures[b];
        // These switches are recorded too, so each batch sets its own texturing state when the
        // list is called, whatever the caller had enabled.
        if (texture)
            gl->glEnable(GL_TEXTURE_2D);
        else
            gl->glDisable(GL_TEXTURE_2D);
        gl->glBindTexture(GL_TEXTURE_2D, texture);
        // Added as size_t so that two large 32-bit values do not wrap on 64-bit builds, then cut
        // to the index list's length.
        const std::size_t end = std::min<std::size_t>(std::size_t(batch.firstIndex) + batch.indexCount,
                                                      indices.size());
        gl->glBegin(GL_TRIANGLES);
        for (std::size_t i = batch.firstIndex; i < end; ++i) {
            if (indices[i] >= vertices.size())
                continue;
            const ForestVertex& v = vertices[indices[i]];
            // The opacity is multiplied into every recorded colour, which is why each opacity
            // needs a list of its own.
            gl->glColor4f(colour[0] * v.r, colour[1] * v.g, colour[2] * v.b, colour[3] * v.a * alpha);
            gl->glNormal3f(v.nx, v.ny, v.nz);
            if (texture)
                gl->glTexCoord2f(v.u, v.v);
            gl->glVertex3f(v.x, v.y, v.z);
        }
        gl->glEnd();
        if (texture) {
            gl->glBindTexture(GL_TEXTURE_2D, 0);
            gl->glDisable(GL_TEXTURE_2D);
        }
    }
    gl->glEndList();
    // Stored with the stamp taken at the start of the call, so the new list counts as the most
    // recently used.
    view.forestDisplayLists.insert(key, {list, stamp});
    ++view.forestDisplayListCompileCount;
    return list;
}

void TarvikPointCloudView::releaseForestDisplayLists()
{
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (gl)
        for (const ForestDisplayList& entry : std::as_const(forestDisplayLists))
            gl->glDeleteLists(entry.list, 1);
    // Cleared even without the fixed functions, so no name from a lost context is handed out
    // later.
    forestDisplayLists.clear();
}

// --- Instanced levels -------------------------------------------------------------------------------

void TarvikPointCloudView::drawForestModelInstances(std::size_t modelIndex, const std::vector<ForestInstance>& list,
                                                    bool reduced)
{
    // Expects the forest program to be bound with the frame's uniforms set; from here on just
    // texture and diffuse colour are added per batch.
    const ForestModelAsset* asset = modelAt(*this, modelIndex);
    QOpenGLExtraFunctions* f = instancingFunctions();
    if (list.empty() || !asset || !f || !forestProgram)
        return;
    ForestMeshEntry& entry = forestMeshCache[asset->sourcePath];
    // A new revision discards the entry as a whole, including the reduced level and the picture,
    // because both were built from the old mesh.
    if (!entry.fullVao || entry.fullRevision != asset->revision) {
        releaseEntry(f, entry);
        f->glGenBuffers(1, &entry.fullInstanceBuffer);
        const ForestMeshArrays full = forestFullArrays(*asset);
        if (!entry.fullInstanceBuffer ||
            !createMeshVao(f, entry.fullInstanceBuffer, entry.fullVao, entry.fullVertexBuffer, entry.fullIndexBuffer,
                           *full.vertices, *full.indices, entry.fullIndexCount)) {
            // The frame's display lists draw the forest from the next frame on.
            releaseEntry(f, entry);
            // With the failed flag set, tarvikForestMeshProgram refuses from now on. The program
            // is unbound before deletion so that it does not remain the current one.
            forestProgramFailed = true;
            forestProgramReady = false;
            forestProgram->release();
            delete forestProgram;
            forestProgram = nullptr;
            return;
        }
        entry.fullRevision = asset->revision;
        // The rebuilt buffers are empty while the saved copies would still match. Clearing all of
        // them costs the other models one more upload each.
        forestInstanceUploads.clear();
    }
    bool useReduced = false;
    if (reduced && asset->hasReducedMesh()) {
        // The full mesh replaces the reduced one when the model has none or when building it
        // fails.
        if (entry.reducedVao && entry.reducedRevision == asset->revision) {
            useReduced = true;
        } else {
            const GLuint names[2] = {entry.reducedVertexBuffer, entry.reducedIndexBuffer};
            for (GLuint name : names)
                if (name)
                    f->glDeleteBuffers(1, &name);
            if (entry.reducedVao)
                f->glDeleteVertexArrays(1, &entry.reducedVao);
            // Zeroed names make createMeshVao build anew; it returns early while all three are
            // set. The instance buffer is independent of the mesh and is kept.
            entry.reducedVao = entry.reducedVertexBuffer = entry.reducedIndexBuffer = 0;
            if (!entry.reducedInstanceBuffer)
                f->glGenBuffers(1, &entry.reducedInstanceBuffer);
            useReduced = entry.reducedInstanceBuffer &&
                         createMeshVao(f, entry.reducedInstanceBuffer, entry.reducedVao, entry.reducedVertexBuffer,
                                       entry.reducedIndexBuffer, asset->reducedVertices, asset->reducedIndices,
                                       entry.reducedIndexCount);
            if (useReduced)
                entry.reducedRevision = asset->revision;
            // The buffer may be new or have lost its link to the saved copy, so the next upload
            // must not be skipped.
            forestInstanceUploads.remove(asset->sourcePath + QStringLiteral("|lod"));
        }
    }
    const ForestMeshArrays arrays = useReduced ? forestReducedArrays(*asset) : forestFullArrays(*asset);
    const GLuint vao = useReduced ? entry.reducedVao : entry.fullVao;
    if (arrays.vertices->empty() || arrays.indices->empty() || !vao)
        return;
    f->glBindVertexArray(vao);
    uploadInstances(f, *this, asset->sourcePath + (useReduced ? QStringLiteral("|lod") : QStringLiteral("|full")),
                    useReduced ? entry.reducedInstanceBuffer : entry.fullInstanceBuffer, list);
    drawBatches(f, *this, *asset, arrays.batches, useReduced ? entry.reducedIndexCount : entry.fullIndexCount,
                static_cast<GLsizei>(list.size()));
    f->glBindVertexArray(0);
    // Counts trees, not draw calls: 40 instances of a model with three batches add 40.
    if (useReduced)
        forestDrawCounts[1] += list.size();
    else
        forestDrawCounts[0] += list.size();
}

bool TarvikPointCloudView::bakeForestPicture(std::size_t modelIndex, ForestMeshEntry& entry)
{
    const ForestModelAsset* asset = modelAt(*this, modelIndex);
    QOpenGLExtraFunctions* f = instancingFunctions();
    if (!asset || !f || !forestProgram)
        return false;
    // A picture of the current revision is reused. The next test stops a failed bake from being
    // repeated every frame for the same revision.
    if (entry.pictureTexture && entry.pictureRevision == asset->revision)
        return true;
    if (entry.pictureTried && entry.pictureRevision == asset->revision)
        return false;
    // Marked before the checks below so that any early return counts as a failed attempt. If the
    // full mesh was merely not built yet, building it resets the entry and with it this mark.
    entry.pictureRevision = asset->revision;
    entry.pictureTried = true;
    const auto& lo = asset->boundsMin;
    const auto& hi = asset->boundsMax;
    // Written as negated comparisons so that NaN bounds are refused too. Zero extents would make
    // orthographic divide by zero.
    if (!entry.fullVao || (asset->vertices.empty() && asset->reducedVertices.empty()) || !(lo[0] < hi[0]) ||
        !(lo[1] < hi[1]) || !(lo[2] < hi[2]))
        return false;

    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::Depth);
    format.setInternalTextureFormat(GL_RGBA8);
    QOpenGLFramebufferObject fbo(512, 512, format);
    if (!fbo.isValid())
        return false;
    // The bake happens in the middle of a frame, so the viewport and clear colour are saved here
    // and put back afterwards.
    GLint viewport[4] = {0, 0, 0, 0};
    GLfloat clear[4] = {0, 0, 0, 0};
    f->glGetIntegerv(GL_VIEWPORT, viewport);
    f->glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    fbo.bind();
    // Texels no triangle covers stay transparent black, which cuts out the tree's outline.
    // Filtering later mixes edge colours with this black in proportion to alpha, and the shader's
    // uUnpremultiply step divides that out again.
    f->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Blending stays off so that colour and alpha reach the picture unmixed.
    f->glDisable(GL_BLEND);

    const ForestInstance identity;
    const std::vector<ForestInstance> one{identity};
    // Borrows the full level's instance buffer, as its vertex array reads from there. That
    // overwrites the trees uploaded last, so the saved copy is removed to force a fresh upload.
    f->glBindBuffer(GL_ARRAY_BUFFER, entry.fullInstanceBuffer);
    f->glBufferData(GL_ARRAY_BUFFER, sizeof(ForestInstance), one.data(), GL_STREAM_DRAW);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    forestInstanceUploads.remove(asset->sourcePath + QStringLiteral("|full"));
    QOpenGLShaderProgram* program = forestProgram;
    // With scale 1 and offset 0 the mesh stays in its own coordinates, which the projections below
    // take their limits from.
    program->setUniformValue("uSceneScale", 1.0f);
    program->setUniformValue("uSceneOffset", 0.0f, 0.0f, 0.0f);
    program->setUniformValue("uGlobalOpacity", 1.0f);

    // The depth range is symmetric about zero and based on the largest extent: h = 10 gives -21 to
    // 21.
    const float h = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // The front view maps x to the right, z up and -y towards the eye, so the model is seen from
    // its low y side. The side view maps y to the right and z up, seen from high x.
    const float front[4][4] = {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}};
    const float side[4][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}};
    const ForestMeshArrays arrays = forestFullArrays(*asset);
    f->glBindVertexArray(entry.fullVao);
    const std::array<float, 16> frontView = fromRows(front);
    const std::array<float, 16> sideView = fromRows(side);
    // Each view stretches the box to fill its half: a tree 8 wide and 20 high still covers 256 x
    // 512 pixels. The quads span the same box, which undoes the stretch.
    const std::array<float, 16> frontProjection = orthographic(lo[0], hi[0], lo[2], hi[2], -(2 * h + 1), 2 * h + 1);
    const std::array<float, 16> sideProjection = orthographic(lo[1], hi[1], lo[2], hi[2], -(2 * h + 1), 2 * h + 1);
    f->glViewport(0, 0, 256, 512);
    setMatrix(f, program, "uView", frontView.data());
    setMatrix(f, program, "uProjection", frontProjection.data());
    drawBatches(f, *this, *asset, arrays.batches, entry.fullIndexCount, 1);
    // The right half belongs to the side view, matching u from 0.5 to 1 in forestPictureQuads.
    f->glViewport(256, 0, 256, 512);
    setMatrix(f, program, "uView", sideView.data());
    setMatrix(f, program, "uProjection", sideProjection.data());
    drawBatches(f, *this, *asset, arrays.batches, entry.fullIndexCount, 1);
    f->glBindVertexArray(0);

    fbo.release();
    // A QOpenGLWidget draws into a framebuffer object of its own, so binding name 0 would send the
    // rest of the frame elsewhere.
    f->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    f->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    f->glClearColor(clear[0], clear[1], clear[2], clear[3]);
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Undoes the scale, offset, opacity and matrices set for the bake; without it the trees that
    // follow would be drawn in model coordinates.
    applyForestFrameUniforms();

    if (entry.pictureTexture)
        f->glDeleteTextures(1, &entry.pictureTexture);
    // takeTexture hands over ownership; otherwise the framebuffer object would delete the texture
    // at the end of this function. From here the mesh entry must release it.
    entry.pictureTexture = fbo.takeTexture();
    if (!entry.pictureTexture)
        return false;
    f->glBindTexture(GL_TEXTURE_2D, entry.pictureTexture);
    // Must follow the bake, as the smaller levels are computed from the finished picture. The
    // trilinear filter set next depends on them.
    f->glGenerateMipmap(GL_TEXTURE_2D);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glBindTexture(GL_TEXTURE_2D, 0);

    const std::vector<ForestVertex> quads = forestPictureQuads(*asset);
    // Two triangles for each of the two quads; drawForestPictures relies on the total of 12
    // indices.
    const std::vector<std::uint32_t> quadIndices{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    if (!entry.pictureInstanceBuffer)
        f->glGenBuffers(1, &entry.pictureInstanceBuffer);
    if (entry.pictureVao)
        f->glDeleteVertexArrays(1, &entry.pictureVao);
    const GLuint old[2] = {entry.pictureVertexBuffer, entry.pictureIndexBuffer};
    for (GLuint name : old)
        if (name)
            f->glDeleteBuffers(1, &name);
    entry.pictureVao = entry.pictureVertexBuffer = entry.pictureIndexBuffer = 0;
    std::uint64_t pictureIndexCount = 0;
    if (!entry.pictureInstanceBuffer ||
        !createMeshVao(f, entry.pictureInstanceBuffer, entry.pictureVao, entry.pictureVertexBuffer,
                       entry.pictureIndexBuffer, quads, quadIndices, pictureIndexCount)) {
        // Without quads the picture is useless, so it is dropped. pictureTried stays set, and this
        // revision keeps using meshes.
        f->glDeleteTextures(1, &entry.pictureTexture);
        entry.pictureTexture = 0;
        return false;
    }
    forestInstanceUploads.remove(asset->sourcePath + QStringLiteral("|impostor"));
    entry.pictureTried = false;
    ++forestPictureBakeCount;
    return true;
}

void TarvikPointCloudView::drawForestPictures(std::size_t modelIndex, const std::vector<ForestInstance>& list)
{
    const ForestModelAsset* asset = modelAt(*this, modelIndex);
    QOpenGLExtraFunctions* f = instancingFunctions();
    if (list.empty() || !asset || !f || !forestProgram)
        return;
    // A model not drawn before has no entry yet. It goes through the mesh path below, which builds
    // the full level, and a later call can then bake the picture.
    const auto it = forestMeshCache.find(asset->sourcePath);
    if (it != forestMeshCache.end() && bakeForestPicture(modelIndex, *it)) {
        ForestMeshEntry& entry = *it;
        f->glBindVertexArray(entry.pictureVao);
        uploadInstances(f, *this, asset->sourcePath + QStringLiteral("|impostor"), entry.pictureInstanceBuffer,
                        list);
        f->glActiveTexture(GL_TEXTURE0);
        f->glBindTexture(GL_TEXTURE_2D, entry.pictureTexture);
        forestProgram->setUniformValue("uHasTexture", true);
        forestProgram->setUniformValue("uDiffuse", 1.0f, 1.0f, 1.0f, 1.0f);
        // Switched on for the pictures alone and off again after the draw, because the mesh draws
        // do not set it themselves.
        forestProgram->setUniformValue("uUnpremultiply", true);
        f->glDrawElementsInstanced(GL_TRIANGLES, 12, GL_UNSIGNED_INT, nullptr, static_cast<GLsizei>(list.size()));
        forestProgram->setUniformValue("uUnpremultiply", false);
        f->glBindVertexArray(0);
        forestDrawCounts[2] += list.size();
        return;
    }
    // Until a picture exists the trees appear as reduced meshes, or as full ones if the model has
    // no reduced mesh.
    drawForestModelInstances(modelIndex, list, true);
}

void TarvikPointCloudView::applyForestFrameUniforms()
{
    QOpenGLExtraFunctions* f = instancingFunctions();
    if (!f || !forestProgram)
        return;
    QOpenGLShaderProgram* program = forestProgram;
    // Splits (p - centre) / scale into a factor and an offset: with centre 100 and scale 50, p =
    // 120 gives 2.4 - 2 = 0.4. A scale that is not positive leaves the coordinates unchanged. The
    // program must be bound when this runs.
    const double s = forestFrameScale;
    program->setUniformValue("uGlobalOpacity",
                             static_cast<float>(std::clamp(model ? model->realisticModelOpacity : 1.0, 0.0, 1.0)));
    program->setUniformValue("uTexture", 0);
    program->setUniformValue("uSceneScale", s > 0.0 ? static_cast<float>(1.0 / s) : 1.0f);
    if (s > 0.0)
        program->setUniformValue("uSceneOffset", static_cast<float>(-forestFrameCentre[0] / s),
                                 static_cast<float>(-forestFrameCentre[1] / s),
                                 static_cast<float>(-forestFrameCentre[2] / s));
    else
        program->setUniformValue("uSceneOffset", 0.0f, 0.0f, 0.0f);
    setMatrix(f, program, "uProjection", lastProjection.data());
    setMatrix(f, program, "uView", lastModelView.data());
}

void TarvikPointCloudView::releaseForestGpuResources()
{
    // The context must be current for the names to be deleted. The maps and the program are reset
    // in any case, and the cleared failed flag lets a new context try instancing again.
    if (QOpenGLExtraFunctions* f = instancingFunctions())
        for (ForestMeshEntry& entry : forestMeshCache)
            releaseEntry(f, entry);
    forestMeshCache.clear();
    forestInstanceUploads.clear();
    delete forestProgram;
    forestProgram = nullptr;
    forestProgramReady = false;
    forestProgramFailed = false;
}

void TarvikPointCloudView::releaseForestTextures()
{
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (gl)
        for (unsigned int name : std::as_const(forestTextures))
            gl->glDeleteTextures(1, &name);
    // Compiled display lists refer to these textures by name, so they must not be used after this
    // call and have to be compiled again.
    forestTextures.clear();
}

} // namespace tarvik
