#pragma once
// The virtual forest held by the scene model: imported model assets and the
// objects placed from them, one per tree of the tree list plus additional
// objects. Model import, mesh reduction and tree placement extend these
// records where they are built; the scene model only owns and copies them.

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tarvik {

// An imported 3D model. The tree card shows an asset with an empty name as
// "imported model".
struct ForestModelAsset {
    QString name;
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
};

} // namespace tarvik
