#pragma once
// The GPU objects that carry the virtual forest in the 3D view: per model a
// mesh entry (full level, reduced level and a baked picture of two crossed
// quads, each with its vertex array and instance buffer), the one instanced
// program that draws all levels with a dithered blend between them, the
// material textures, and the compiled display lists that the fixed-function
// fallback draws when the instanced program cannot run. All objects belong to
// the view and live in its context; the functions here run on the GUI thread
// inside a frame with that context current.

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "scene/virtual_forest_scene.h"

namespace tarvik {

class TarvikPointCloudView;

// One drawn object, the 72-byte record of the instance buffers: the model
// matrix (column-major, world units), opacity, and the fade value (2 none,
// 3 the selected tree, [0, 1] the model's share of a cross-fade, [-1, 0) the
// picture's complementary share).
struct ForestInstance {
    std::array<float, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float opacity = 1.0f;
    float fade = 2.0f;
};
static_assert(sizeof(ForestInstance) == 72, "the instance buffers read 72-byte records");

// The GPU objects of one model (shared by all models with its source path).
// A new entry is all zero.
struct ForestMeshEntry {
    unsigned int fullVao = 0;
    unsigned int fullVertexBuffer = 0;
    unsigned int fullIndexBuffer = 0;
    unsigned int fullInstanceBuffer = 0;
    std::uint64_t fullRevision = 0;
    std::uint64_t fullIndexCount = 0;
    unsigned int reducedVao = 0;
    unsigned int reducedVertexBuffer = 0;
    unsigned int reducedIndexBuffer = 0;
    std::uint64_t reducedRevision = 0;
    std::uint64_t reducedIndexCount = 0;
    unsigned int reducedInstanceBuffer = 0;
    unsigned int pictureVao = 0;
    unsigned int pictureVertexBuffer = 0;
    unsigned int pictureIndexBuffer = 0;
    unsigned int pictureInstanceBuffer = 0;
    unsigned int pictureTexture = 0;
    std::uint64_t pictureRevision = 0;
    bool pictureTried = false;
};

// Compiles and links the instanced program once; later calls answer from the
// view's ready and failed flags. False without OpenGL 3.3 functions or when a
// stage does not compile or link (then on every later call too).
bool tarvikForestMeshProgram(TarvikPointCloudView& view);

// The display list that draws `model` in its own coordinates with vertex alpha
// times `opacity` (clamped to [0, 1]); 0 when no list name can be made. The
// caller sets the matrix and calls the list.
unsigned int tarvikForestDisplayList(TarvikPointCloudView& view, const ForestModelAsset& model, float opacity);

// --- Plain rules (no OpenGL) ---------------------------------------------------------------------

// Cache key of a display list: source path, revision and opacity in thousandths.
QString forestDisplayListKey(const ForestModelAsset& model, float opacity);

// Display lists kept per source path and revision: older revisions are dropped
// at once, and at most this many opacities stay (the least recently used goes).
inline constexpr int kForestListsPerModel = 8;

// The picture of a material ready for upload: raw RGBA pixels, the embedded
// image or the texture file; scaled to fit within `limit` pixels (keeping its
// aspect ratio), RGBA8888 and flipped for OpenGL. Null when there is none.
QImage forestMaterialImage(const ForestMaterial& material, int limit);

// The arrays a level draws: the model's own lists, each replaced by the
// reduced one when empty; with no batches one batch of all indices and
// material 0.
struct ForestMeshArrays {
    const std::vector<ForestVertex>* vertices = nullptr;
    const std::vector<std::uint32_t>* indices = nullptr;
    std::vector<ForestMeshBatch> batches;
};
ForestMeshArrays forestFullArrays(const ForestModelAsset& model);
ForestMeshArrays forestReducedArrays(const ForestModelAsset& model);

// The two crossed quads of a model's picture: 8 vertices (front quad in the
// plane y = mid y, side quad in x = mid x) with their texture halves.
std::vector<ForestVertex> forestPictureQuads(const ForestModelAsset& model);

} // namespace tarvik
