/*
 * Draws many axis-aligned boxes as instances of one unit cube. tarvikBoxShaderProgram checks the
 * context, builds the program and buffers on first use, reads the fixed-function matrices, and
 * uploads and draws the boxes in batches in the order that boxDrawOrder gives. All OpenGL names
 * live in the BoxRenderer the caller passes in, and a failed build is remembered there until
 * releaseBoxRenderer resets it. A guard puts the caller's vertex array, array buffer and program
 * back on every way out.
 */
#include "view3d/box_renderer.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <numeric>

namespace tarvik {

namespace {

constexpr unsigned int kModelViewMatrix = 0x0BA6;  // GL_MODELVIEW_MATRIX
constexpr unsigned int kProjectionMatrix = 0x0BA7; // GL_PROJECTION_MATRIX

// Each corner coordinate is 0 or 1, so mix() picks boxMin or boxMax per axis and stretches the
// unit cube over the box. The fourth component carries the shade of the face.
const char* kVertexShader = R"(#version 330
layout(location = 0) in vec4 corner;
layout(location = 1) in vec3 boxMin;
layout(location = 2) in vec3 boxMax;
layout(location = 3) in vec3 color;
uniform mat4 projection;
uniform mat4 view;
uniform float opacity;
out vec4 rgba;
void main()
{
    gl_Position = projection * view * vec4(mix(boxMin, boxMax, corner.xyz), 1.0);
    rgba = vec4(color * corner.w, opacity);
}
)";

const char* kFragmentShader = R"(#version 330
in vec4 rgba;
out vec4 fragColor;
void main()
{
    fragColor = rgba;
}
)";

// The unit cube's 12 triangles as (x, y, z, shade); corner c is (bit 0, bit 1,
// bit 2) of c. Faces across z are brightest, across x darkest.
std::vector<float> cornerVertices()
{
    // The order of the triangles matters, because the shade is chosen by position: the first four
    // lie on the z faces, the next four on the y faces, the last four on the x faces. Corner 6 is
    // binary 110, so x = 0, y = 1, z = 1.
    const int triangles[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                  {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    std::vector<float> out;
    out.reserve(36 * 4);
    for (int t = 0; t < 12; ++t) {
        const float shade = t < 4 ? 1.0f : t < 8 ? 0.82f : 0.65f;
        for (int c : triangles[t]) {
            out.push_back(float(c & 1));
            out.push_back(float((c >> 1) & 1));
            out.push_back(float((c >> 2) & 1));
            out.push_back(shade);
        }
    }
    return out;
}

// Restores the bindings the caller had.
struct BindingGuard {
    QOpenGLExtraFunctions* f;
    int vertexArray = 0;
    int arrayBuffer = 0;
    int program = 0;
    explicit BindingGuard(QOpenGLExtraFunctions* functions) : f(functions)
    {
        f->glGetIntegerv(0x85B5, &vertexArray); // GL_VERTEX_ARRAY_BINDING
        f->glGetIntegerv(0x8894, &arrayBuffer); // GL_ARRAY_BUFFER_BINDING
        f->glGetIntegerv(0x8B8D, &program);     // GL_CURRENT_PROGRAM
    }
    // The array buffer binding is not part of the vertex array's state, so it needs its own
    // restore.
    ~BindingGuard()
    {
        f->glBindVertexArray(static_cast<unsigned int>(vertexArray));
        f->glBindBuffer(0x8892, static_cast<unsigned int>(arrayBuffer)); // GL_ARRAY_BUFFER
        f->glUseProgram(static_cast<unsigned int>(program));
    }
};

// The renderer is filled in only after the program has linked and all names exist; on failure the
// names made so far are deleted. It leaves its own vertex array and buffer bound, so it has to run
// under the caller's BindingGuard.
bool buildProgram(BoxRenderer& r, QOpenGLExtraFunctions* f)
{
    auto program = std::make_unique<QOpenGLShaderProgram>();
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader) || !program->link())
        return false;
    GLuint names[2] = {0, 0};
    GLuint vao = 0;
    f->glGenVertexArrays(1, &vao);
    f->glGenBuffers(2, names);
    if (vao == 0 || names[0] == 0 || names[1] == 0) {
        if (vao)
            f->glDeleteVertexArrays(1, &vao);
        f->glDeleteBuffers(2, names);
        return false;
    }
    r.vertexArray = vao;
    r.cornerBuffer = names[0];
    r.instanceBuffer = names[1];
    r.program = std::move(program);

    const std::vector<float> corners = cornerVertices();
    f->glBindVertexArray(r.vertexArray);
    f->glBindBuffer(GL_ARRAY_BUFFER, r.cornerBuffer);
    f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(corners.size() * sizeof(float)), corners.data(),
                    GL_STATIC_DRAW);
    f->glEnableVertexAttribArray(0);
    f->glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    f->glVertexAttribDivisor(0, 0);
    // glVertexAttribPointer records the buffer bound at the time of the call, so the instance
    // buffer must be bound before the loop.
    f->glBindBuffer(GL_ARRAY_BUFFER, r.instanceBuffer);
    // Attributes 1 to 3 read boxMin, boxMax and color at byte offsets 0, 12 and 24. The divisor of
    // 1 moves them on once per box instead of once per vertex. A change to BoxInstance has to be
    // matched here.
    for (GLuint attribute = 1; attribute <= 3; ++attribute) {
        f->glEnableVertexAttribArray(attribute);
        f->glVertexAttribPointer(attribute, 3, GL_FLOAT, GL_FALSE, sizeof(BoxInstance),
                                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>((attribute - 1) * 12)));
        f->glVertexAttribDivisor(attribute, 1);
    }
    return true;
}

} // namespace

// Defined here because the header only forward-declares QOpenGLShaderProgram, and the unique_ptr
// needs the complete type to delete it.
BoxRenderer::BoxRenderer() = default;
BoxRenderer::~BoxRenderer() = default;

std::vector<std::uint32_t> boxDrawOrder(const std::vector<BoxInstance>& boxes, const float modelView[16],
                                        bool translucent)
{
    std::vector<std::uint32_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0u);
    if (!translucent)
        return order;
    std::vector<float> key(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const BoxInstance& b = boxes[i];
        // This is twice the eye-space z of the box's centre without the translation. Both the
        // factor and the missing offset are the same for all boxes, so the order is unaffected.
        // The eye looks along -z, so the most negative key is the farthest: -20 is drawn before
        // -8.
        key[i] = (b.boxMin[0] + b.boxMax[0]) * modelView[2] + (b.boxMin[1] + b.boxMax[1]) * modelView[6] +
                 (b.boxMin[2] + b.boxMax[2]) * modelView[10];
    }
    // A stable sort keeps boxes of equal depth in their given order, so ties do not swap between
    // frames.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
    return order;
}

bool tarvikBoxShaderProgram(BoxRenderer& renderer, const std::vector<BoxInstance>& boxes, double opacity)
{
    renderer.drawnCount = 0;
    renderer.batchCount = 0;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    // After a failed build each later call gives up here instead of compiling again.
    if (!context || renderer.failed)
        return false;
    if (context->isOpenGLES() || context->format().version() < qMakePair(3, 3))
        return false;
    QOpenGLExtraFunctions* f = context->extraFunctions();
    BindingGuard guard(f);
    if (!renderer.program) {
        if (!buildProgram(renderer, f)) {
            renderer.failed = true;
            renderer.program.reset();
            return false;
        }
    }
    float projection[16];
    float view[16];
    f->glGetFloatv(kProjectionMatrix, projection);
    f->glGetFloatv(kModelViewMatrix, view);
    const float alpha = static_cast<float>(std::clamp(opacity, 0.0, 1.0));

    QOpenGLShaderProgram& program = *renderer.program;
    program.bind();
    // OpenGL hands out the matrix column by column, while QMatrix4x4 reads its sixteen values row
    // by row, so it has to be transposed.
    program.setUniformValue("projection", QMatrix4x4(projection).transposed());
    program.setUniformValue("view", QMatrix4x4(view).transposed());
    program.setUniformValue("opacity", alpha);
    f->glBindVertexArray(renderer.vertexArray);
    f->glBindBuffer(GL_ARRAY_BUFFER, renderer.instanceBuffer);

    // Boxes are sorted only when the clamped opacity is below 1. Blending is not switched on here;
    // that is left to the caller.
    const std::vector<std::uint32_t> order = boxDrawOrder(boxes, view, alpha < 1.0f);
    std::vector<BoxInstance> staging;
    staging.reserve(std::min(boxes.size(), kBoxBatchSize));
    // 40,000 boxes go out as batches of 16,384, 16,384 and 7,232. An empty list draws nothing and
    // still answers true, with both counts at 0.
    for (std::size_t first = 0; first < order.size(); first += kBoxBatchSize) {
        const std::size_t count = std::min(kBoxBatchSize, order.size() - first);
        staging.clear();
        for (std::size_t k = 0; k < count; ++k)
            staging.push_back(boxes[order[first + k]]);
        // Giving the buffer a whole new store for each batch lets the driver keep the old one for
        // draws still in progress.
        f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(BoxInstance)), staging.data(),
                        GL_STREAM_DRAW);
        f->glDrawArraysInstanced(GL_TRIANGLES, 0, 36, static_cast<GLsizei>(count));
        renderer.drawnCount += static_cast<std::int64_t>(count);
        ++renderer.batchCount;
    }
    return true;
}

// Needs the context that owns the objects to be current. Without a context the names are forgotten
// but not deleted. Clearing failed lets the next draw try a new build.
void releaseBoxRenderer(BoxRenderer& renderer)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context && !context->isOpenGLES()) {
        QOpenGLExtraFunctions* f = context->extraFunctions();
        if (renderer.vertexArray)
            f->glDeleteVertexArrays(1, &renderer.vertexArray);
        const GLuint names[2] = {renderer.cornerBuffer, renderer.instanceBuffer};
        for (GLuint name : names)
            if (name)
                f->glDeleteBuffers(1, &name);
    }
    renderer.program.reset();
    renderer.vertexArray = 0;
    renderer.cornerBuffer = 0;
    renderer.instanceBuffer = 0;
    renderer.drawnCount = 0;
    renderer.batchCount = 0;
    renderer.failed = false;
}

} // namespace tarvik
