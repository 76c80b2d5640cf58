#pragma once
// The instanced program that draws the boxes of a voxel layer: one upload and
// one draw call per 16,384 boxes, sorted back to front when the layer is
// translucent. Needs an OpenGL 3.3 context; the caller draws the boxes its own
// way when this answers false.

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLShaderProgram;

namespace tarvik {

// One box, 36 bytes: corners and colour (0..1).
struct BoxInstance {
    float boxMin[3];
    float boxMax[3];
    float color[3];
};
static_assert(sizeof(BoxInstance) == 36, "the instance buffer reads 36-byte records");

inline constexpr std::size_t kBoxBatchSize = 16384;

// The program's OpenGL objects, owned by the view; built lazily in a context
// and released with it.
struct BoxRenderer {
    BoxRenderer();
    ~BoxRenderer();
    BoxRenderer(const BoxRenderer&) = delete;
    BoxRenderer& operator=(const BoxRenderer&) = delete;

    std::unique_ptr<QOpenGLShaderProgram> program;
    unsigned int vertexArray = 0;
    unsigned int cornerBuffer = 0;
    unsigned int instanceBuffer = 0;
    std::int64_t drawnCount = 0; // boxes drawn by the last call
    int batchCount = 0;          // draw calls of the last call
    bool failed = false;         // the program cannot be built in this context
};

// Draws the boxes with the current fixed-function projection and model-view
// matrices; opacity clamped to 0..1. False when nothing was drawn.
bool tarvikBoxShaderProgram(BoxRenderer& renderer, const std::vector<BoxInstance>& boxes, double opacity);

// The draw order of the boxes: as given when opaque, else farthest first by
// the eye-space depth key (boxMin + boxMax) . (m2, m6, m10) ascending.
std::vector<std::uint32_t> boxDrawOrder(const std::vector<BoxInstance>& boxes, const float modelView[16],
                                        bool translucent);

// Deletes the objects when a context is current; always drops the program
// and resets every field.
void releaseBoxRenderer(BoxRenderer& renderer);

} // namespace tarvik
