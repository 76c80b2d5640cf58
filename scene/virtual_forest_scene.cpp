/*
 * Prepares tree models for drawing and places one for each listed tree of positive height. A model
 * is turned until its longest side is vertical, then shifted so that its stem foot stands at the
 * origin, and measured. Each later rotation repeats the shift and the measuring, because bounds,
 * height, stem radius and sink depth hold for one orientation only. placeTrees reads these
 * measurements to scale a model to a tree, and derives model choice and yaw from the seed and the
 * tree id, so equal input gives equal placements.
 */
#include "scene/virtual_forest_scene.h"

#include "canopy/tree_attributes.h"
#include "terrain/dtm_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {

// --- Model geometry ---------------------------------------------------------------------------------

void ForestModelAsset::computeBounds()
{
    // Only the flag changes here; bounds and height keep their earlier values and mean nothing
    // while valid is false.
    if (vertices.empty()) {
        valid = false;
        return;
    }
    // The limits start inverted so that the first vertex sets both. The upper one starts at the
    // negated maximum because min() of a float type is the smallest positive normal value.
    std::array<float, 3> lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::max()};
    std::array<float, 3> hi{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
    for (const ForestVertex& v : vertices) {
        lo[0] = std::min(lo[0], v.x);
        lo[1] = std::min(lo[1], v.y);
        lo[2] = std::min(lo[2], v.z);
        hi[0] = std::max(hi[0], v.x);
        hi[1] = std::max(hi[1], v.y);
        hi[2] = std::max(hi[2], v.z);
    }
    boundsMin = lo;
    boundsMax = hi;
    // The floor keeps the height above zero for a flat model, as it serves as a divisor and as a
    // basis for other sizes.
    height = std::max(boundsMax[2] - boundsMin[2], 0.0001f);
    valid = !indices.empty();
}

// Turns about x, then y, then z, with angles in degrees; another order gives another result. There
// is no shift or scaling, so the same function serves normals. For example, 90 degrees about x
// takes (0, 1, 0) to (0, 0, 1).
void ForestModelAsset::rotateVertex(float& x, float& y, float& z, float degX, float degY, float degZ)
{
    constexpr float toRadians = 0.017453292f;
    const float a = degX * toRadians;
    const float b = degY * toRadians;
    const float c = degZ * toRadians;
    {
        const float ca = std::cos(a), sa = std::sin(a);
        // Both results need the old y and z, so they are held in temporaries before either is
        // overwritten.
        const float ny = y * ca - z * sa;
        const float nz = y * sa + z * ca;
        y = ny;
        z = nz;
    }
    {
        const float cb = std::cos(b), sb = std::sin(b);
        const float nx = x * cb + z * sb;
        const float nz = z * cb - x * sb;
        x = nx;
        z = nz;
    }
    {
        const float cc = std::cos(c), sc = std::sin(c);
        const float nx = x * cc - y * sc;
        const float ny = x * sc + y * cc;
        x = nx;
        y = ny;
    }
}

void ForestModelAsset::centreOnStemBase()
{
    // A rotation just before leaves the bounds of the old orientation; the
    // foot band must be measured on the geometry as it now stands.
    computeBounds();
    if (!valid)
        return;
    // The foot is the lowest 6 percent of the model: 1.2 units for a height of 20.
    const float band = std::max((boundsMax[2] - boundsMin[2]) * 0.06f, 0.0001f);
    double sumX = 0.0, sumY = 0.0;
    std::size_t footCount = 0;
    for (const ForestVertex& v : vertices) {
        if (v.z - boundsMin[2] <= band) {
            sumX += v.x;
            sumY += v.y;
            ++footCount;
        }
    }
    float centreX = (boundsMin[0] + boundsMax[0]) * 0.5f;
    float centreY = (boundsMin[1] + boundsMax[1]) * 0.5f;
    // The mean of the foot vertices is used instead of the middle of the bounds, which a lopsided
    // crown would pull away from the stem.
    if (footCount > 0) {
        centreX = static_cast<float>(sumX / static_cast<double>(footCount));
        centreY = static_cast<float>(sumY / static_cast<double>(footCount));
    }
    const float baseZ = boundsMin[2];
    for (ForestVertex& v : vertices) {
        v.x -= centreX;
        v.y -= centreY;
        v.z -= baseZ;
    }
    // The shift moved the bounds, so they are measured again; from here the lowest z is zero up to
    // rounding.
    computeBounds();

    const float footTop = std::max(0.06f * height, 0.0001f);
    float radius = 0.0f;
    for (const ForestVertex& v : vertices) {
        if (v.z <= footTop)
            radius = std::max(radius, std::sqrt(v.x * v.x + v.y * v.y));
    }
    // The farthest foot vertex gives the radius, held between 0.8 and 12 percent of the height so
    // that a low branch or root cannot make it huge. At height 20 the limits are 0.16 and 2.4, and
    // the sink depth is 0.5.
    stemRadius = std::clamp(radius, 0.008f * height, 0.12f * height);
    sinkDepth = std::max(0.025f * height, 0.0001f);
}

// Takes the longest side of the bounds as the trunk direction. Sides of 2, 9 and 3 make y the up
// axis, and a turn of 90 degrees about x brings it to z.
void ForestModelAsset::orientZUp()
{
    if (!valid)
        return;
    const float ex = boundsMax[0] - boundsMin[0];
    const float ey = boundsMax[1] - boundsMin[1];
    const float ez = boundsMax[2] - boundsMin[2];
    float degX = 0.0f, degY = 0.0f;
    // Y wins a tie with z but not one with x, whereas z must be strictly longer than both.
    if (ey > ex && ey >= ez) {
        upAxis = 1;
        degX = 90.0f;
    } else if (ez > ex && ez > ey) {
        upAxis = 2;
    } else {
        // X is the longest, and every tie the first two rules leave (a cube).
        upAxis = 0;
        // Minus 90 degrees about y takes +x to +z.
        degY = -90.0f;
    }
    if (degX != 0.0f || degY != 0.0f) {
        for (ForestVertex& v : vertices) {
            rotateVertex(v.x, v.y, v.z, degX, degY, 0.0f);
            rotateVertex(v.nx, v.ny, v.nz, degX, degY, 0.0f);
        }
    }
    centreOnStemBase();
    revision += 1;
}

// --- Scene operations -------------------------------------------------------------------------------

bool VirtualForestScene::rotateModel(std::uint64_t index, float degX, float degY, float degZ, QString& error)
{
    if (index >= models.size()) {
        error = QStringLiteral("No tree model selected");
        return false;
    }
    ForestModelAsset& asset = models[static_cast<std::size_t>(index)];
    if (!asset.valid) {
        error = QStringLiteral("Selected tree model is invalid");
        return false;
    }
    // The full mesh of a very heavy model is freed after reduction; turning
    // the empty lists would leave a model that can no longer be drawn.
    if (asset.fullMeshReleased || asset.vertices.empty()) {
        error = QStringLiteral("The full mesh of this model was released to save memory; import the model again to "
                               "rotate it");
        return false;
    }
    // The vertices themselves are overwritten, so rotations add up: two turns of 45 degrees about
    // one axis make 90.
    for (ForestVertex& v : asset.vertices) {
        ForestModelAsset::rotateVertex(v.x, v.y, v.z, degX, degY, degZ);
        ForestModelAsset::rotateVertex(v.nx, v.ny, v.nz, degX, degY, degZ);
    }
    // Turning moves the stem foot off the origin and changes the height, so the model is seated
    // and measured anew.
    asset.centreOnStemBase();
    // A reduced mesh of the old orientation would be drawn turned the wrong
    // way at a distance; the next forest frame reduces the model again.
    if (asset.reductionDone) {
        asset.reducedVertices.clear();
        asset.reducedIndices.clear();
        asset.reducedBatches.clear();
        asset.reducedRatio = 1.0f;
        asset.reductionDone = false;
    }
    asset.revision += 1;
    return true;
}

// Mixes the bits of the value so that neighbouring ids get unrelated results, the same on each
// run. The low 24 bits, which a float holds exactly, are divided by their maximum, giving 0 to 1
// with both ends possible.
float tarvikForestYawHash(std::uint32_t value)
{
    std::uint32_t h = value;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return static_cast<float>(h & 0xffffffu) / 16777215.0f;
}

void VirtualForestScene::placeTrees(const std::vector<TarvikTreeAttribute>& trees, const DTMGrid& dtm,
                                    bool heightNormalised, const ForestPlacementOptions& options)
{
    placements.clear();
    if (models.empty())
        return;
    placements.reserve(trees.size());
    const std::uint32_t modelCount32 =
        static_cast<std::uint32_t>(std::min<std::size_t>(models.size(), std::numeric_limits<std::uint32_t>::max()));
    const bool dtmUsable = dtm.cols >= 1 && dtm.rows >= 1 && !dtm.values.empty();
    for (const TarvikTreeAttribute& tree : trees) {
        const float treeHeight = tree.HMAX;
        // Written as a negation so that a NaN height is skipped along with zero and negative ones.
        if (!(treeHeight > 0.0f))
            continue;
        // A model assigned to the tree wins if its index still exists. Otherwise seed plus id
        // picks one: seed 7, id 12 and 5 models give 19 % 5 = 4.
        std::uint64_t modelIndex = 0;
        const auto assigned = options.treeModels.constFind(tree.tree_id);
        if (assigned != options.treeModels.constEnd() && assigned.value() < models.size())
            modelIndex = assigned.value();
        else
            modelIndex = static_cast<std::uint32_t>(options.seed + tree.tree_id) % modelCount32;
        const ForestModelAsset& model = models[static_cast<std::size_t>(modelIndex)];

        ForestPlacement p;
        p.modelIndex = modelIndex;
        p.treeId = static_cast<std::int32_t>(tree.tree_id);
        p.x = tree.x;
        p.y = tree.y;

        // Stays 0 for normalised heights, where the ground is at zero. Otherwise the callback is
        // asked first, then the terrain grid, and if both fail the tree stands at 0.
        double ground = 0.0;
        if (!heightNormalised && options.placeOnGround) {
            bool found = false;
            if (options.groundElevation) {
                const auto [ok, elevation] = options.groundElevation(tree.x, tree.y);
                if (ok && std::isfinite(elevation)) {
                    ground = elevation;
                    found = true;
                }
            }
            if (!found && dtmUsable) {
                bool ok = false;
                const float sample = dtm.sample_bilinear(tree.x, tree.y, &ok);
                ground = ok ? sample : 0.0;
            }
        }
        p.z = static_cast<float>(ground) + options.verticalOffset;

        // A tree of 18 on a model of height 6 gives a factor of 3.
        const float heightFactor = options.scaleToTreeHeight ? treeHeight / std::max(model.height, 0.001f) : 1.0f;
        p.scaleZ = options.scaleMultiplier * heightFactor;
        float widthFactor = heightFactor;
        if (options.fitCrownWidth) {
            // The wider horizontal side is matched to the crown diameter, twice CRAD: 2.5 on a
            // width of 4 gives 1.25 before the crown factor. A model with almost no width keeps
            // the height factor.
            const float width = std::max(model.boundsMax[0] - model.boundsMin[0], model.boundsMax[1] - model.boundsMin[1]);
            if (width > 0.001f)
                widthFactor = 2.0f * tree.CRAD / width * options.crownWidthFactor;
        }
        // The lower limit keeps a tree with a crown radius of zero from collapsing to no width.
        p.scaleX = p.scaleY = std::max(options.scaleMultiplier * widthFactor, 0.001f);

        p.yaw = options.randomYaw ? tarvikForestYawHash(options.seed ^ tree.tree_id) * 360.0f : 0.0f;
        if (options.applyLean) {
            // Splits the lean into two tilts by its direction. A lean of 10 degrees gives pitch 10
            // and roll 0 at azimuth 0, and pitch 0 and roll -10 at azimuth 90.
            const float direction = tree.lean_azimuth_deg * 3.1415927f / 180.0f;
            p.pitch = std::cos(direction) * tree.lean_deg;
            p.roll = -std::sin(direction) * tree.lean_deg;
        }
        placements.push_back(p);
    }
}

} // namespace tarvik
