#pragma once
// The virtual forest held by the scene model: imported model assets and the
// objects placed from them, one per tree of the tree list plus additional
// objects. Model import, mesh reduction and tree placement extend these
// records where they are built; the scene model only owns and copies them.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tarvik {

struct DTMGrid;
struct TarvikTreeAttribute;

// One vertex of a model mesh: position, normal, texture coordinate and
// colour (48 bytes, the layout the 3D view uploads as is).
struct ForestVertex {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float nx = 0.0f, ny = 0.0f, nz = 1.0f;
    float u = 0.0f, v = 0.0f;
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;
};
static_assert(sizeof(ForestVertex) == 48);

// A run of the index list drawn with one material.
struct ForestMeshBatch {
    std::uint32_t firstIndex = 0;
    std::uint32_t indexCount = 0; // a multiple of 3
    std::uint32_t materialIndex = 0;
};

struct ForestMaterial {
    QString name;
    std::array<float, 4> diffuseColour{1.0f, 1.0f, 1.0f, 1.0f};
    QString texturePath;      // external image; empty when none
    QByteArray textureBytes;  // image stored inside the model file
    QString textureFormatHint; // e.g. "png" for textureBytes
    std::int32_t textureWidth = 0;
    std::int32_t textureHeight = 0;
    bool textureIsRawRgba = false; // textureBytes hold width x height RGBA pixels
    bool textured() const { return !texturePath.isEmpty() || !textureBytes.isEmpty(); }
};

// An imported 3D model, Z up with the stem foot at the origin. The tree card
// shows an asset with an empty name as "imported model".
struct ForestModelAsset {
    QString name;
    QString sourcePath; // identity of the model in every cache of the 3D view
    std::vector<ForestVertex> vertices;
    std::vector<std::uint32_t> indices; // three per triangle
    std::vector<ForestMaterial> materials;
    std::vector<ForestMeshBatch> batches;
    std::array<float, 3> boundsMin{0.0f, 0.0f, 0.0f};
    std::array<float, 3> boundsMax{0.0f, 0.0f, 0.0f};
    float height = 1.0f;      // boundsMax z - boundsMin z, at least 0.0001
    float stemRadius = 0.02f; // horizontal radius of the stem foot
    float sinkDepth = 0.025f; // how far the model is sunk into the ground
    std::uint32_t upAxis = 2;
    std::uint64_t revision = 1; // raised whenever the geometry is turned
    bool valid = false;         // at least one index
    QString notice;
    // The lighter mesh drawn for distant objects.
    std::vector<ForestVertex> reducedVertices;
    std::vector<std::uint32_t> reducedIndices;
    std::vector<ForestMeshBatch> reducedBatches;
    float reducedRatio = 1.0f;
    bool reductionDone = false;
    bool fullMeshReleased = false;

    bool hasReducedMesh() const { return reductionDone && !reducedVertices.empty() && !reducedIndices.empty(); }

    // Bounds, height and valid from the full mesh; no vertices leaves all but
    // valid as they were.
    void computeBounds();
    // Turns a position or a normal in place: about X first, then Y, then Z.
    static void rotateVertex(float& x, float& y, float& z, float degX, float degY, float degZ);
    // Moves the stem foot (the lowest 6 %) to the origin and measures the
    // stem radius and the sink depth. Needs a valid asset with fresh bounds.
    void centreOnStemBase();
    // Turns the longest extent to Z, records the former up axis, centres on
    // the stem foot and raises the revision.
    void orientZUp();
};

// One placed object. x, y and z are in the cloud's local frame; z is the base
// elevation (ground plus the vertical offset).
struct ForestPlacement {
    std::uint64_t modelIndex = 0;
    std::int32_t treeId = 0; // 0 = an additional object, not a tree
    QString name;
    QString category;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float scaleZ = 1.0f;
    float yaw = 0.0f;   // degrees about the vertical axis
    float pitch = 0.0f; // degrees about X
    float roll = 0.0f;  // degrees about Y
    float opacity = 1.0f;
    bool visible = true;
};

// How the trees of the tree list become placed objects.
struct ForestPlacementOptions {
    bool scaleToTreeHeight = true;
    bool fitCrownWidth = false;
    bool applyLean = true;
    bool placeOnGround = true;
    bool randomYaw = true;
    float scaleMultiplier = 1.0f;
    float crownWidthFactor = 1.0f;
    float verticalOffset = 0.0f;
    std::uint32_t seed = 20260802u;
    QHash<std::uint32_t, std::uint64_t> treeModels; // tree id -> model index
    // Ground elevation under (x, y): (found, elevation). May be empty.
    std::function<std::pair<bool, double>(double, double)> groundElevation;
};

class VirtualForestScene {
public:
    std::vector<ForestModelAsset> models;
    std::vector<ForestPlacement> placements;

    std::uint64_t addModel(ForestModelAsset asset)
    {
        models.push_back(std::move(asset));
        return models.size() - 1;
    }
    std::uint64_t addPlacement(const ForestPlacement& placement)
    {
        placements.push_back(placement);
        return placements.size() - 1;
    }
    void clear()
    {
        models.clear();
        placements.clear();
    }
    void clearPlacements() { placements.clear(); }

    // Turns one model's full mesh and centres it again on its stem foot.
    // A reduced mesh made before is dropped so that it is reduced again in
    // the new orientation.
    bool rotateModel(std::uint64_t index, float degX, float degY, float degZ, QString& error);
    // One placement per tree with a height above 0: model choice, ground,
    // scale, yaw and lean from the options. Replaces every placement.
    void placeTrees(const std::vector<TarvikTreeAttribute>& trees, const DTMGrid& dtm, bool heightNormalised,
                    const ForestPlacementOptions& options);
};

// A repeatable angle source: the lowbias32 hash of value mapped to 0 ... 1.
float tarvikForestYawHash(std::uint32_t value);

} // namespace tarvik
