/*
 * Builds a lighter copy of each forest model's mesh by merging all vertices that fall in the same
 * cell of a cubic grid. For each model not yet handled, a target triangle count is chosen, then
 * clustering passes with different cell sizes are tried and the closest result is kept. That
 * result is moved into the model's reduced fields and set down at the full mesh's lowest level.
 * For very large models the full mesh is then freed, so a model must go through this only once.
 */
#include "scene/forest_mesh_reduction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tarvik {
namespace {

struct CellKey {
    std::int32_t x = 0, y = 0, z = 0;
    bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const
    {
        // Each coordinate is mixed in before the next multiplication, so swapped coordinates hash
        // differently. The cast to unsigned keeps a negative value from spreading its sign into
        // the upper half.
        std::uint64_t h = 0x14650fb0739d0383ull;
        for (std::int32_t value : {k.x, k.y, k.z})
            h = (h ^ static_cast<std::uint32_t>(value)) * 0x100000001b3ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct TriangleKeyHash {
    std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(key ^ (key >> 32)); }
};

// Running totals of one cluster, held at the same index as its vertex in the output. Doubles keep
// long sums from losing precision.
struct ClusterSums {
    std::uint32_t count = 0;
    double x = 0.0, y = 0.0, z = 0.0;
    double minZ = 0.0;
    double nx = 0.0, ny = 0.0, nz = 0.0;
};

struct ReducedMesh {
    std::vector<ForestVertex> vertices;
    std::vector<std::uint32_t> indices;
    std::vector<ForestMeshBatch> batches;
};

std::size_t targetTriangles(std::size_t t)
{
    // A target equal to the input tells reduceModel to leave the mesh alone.
    if (t <= 6000)
        return t;
    if (t <= 40000)
        return t / 3;
    if (t <= 200000)
        return t / 8;
    if (t <= 1000000)
        return std::max<std::size_t>(t / 16, 25000);
    return std::max<std::size_t>(t / 24, 35000);
}

// The grid cell of one coordinate; positions far outside the bounds (or not
// finite) are clamped so that the conversion stays defined.
std::int32_t cellOf(double value, double cell)
{
    // Rounds down rather than towards zero, so -0.5 and 0.5 fall in different cells of size 1.
    const double q = std::floor(value / cell);
    if (!(q == q))
        return 0;
    return static_cast<std::int32_t>(std::clamp(q, -2147483648.0, 2147483647.0));
}

std::uint64_t triangleKey(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    std::uint32_t lo = std::min({a, b, c});
    std::uint32_t hi = std::max({a, b, c});
    // Cancelling the smallest and largest out of the xor leaves the middle one: 7, 3, 5 gives 5.
    // With the corners sorted, a triangle has the same key whatever its starting corner or
    // winding.
    std::uint32_t mid = a ^ b ^ c ^ lo ^ hi;
    return static_cast<std::uint64_t>(mid) * 0xbf58476d1ce4e5b9ull ^ static_cast<std::uint64_t>(hi) * 0x94d049bb133111ebull ^
           static_cast<std::uint64_t>(lo) * 0x9e3779b97f4a7c15ull;
}

// One clustering pass with cell size c over the model's batches.
ReducedMesh clusterOnce(const ForestModelAsset& model, double c, std::size_t target)
{
    ReducedMesh out;
    std::unordered_map<CellKey, std::uint32_t, CellKeyHash> clusterOfCell;
    clusterOfCell.reserve(model.vertices.size() / 2 + 16);
    std::vector<ClusterSums> sums;
    sums.reserve(2 * target + 16);
    out.vertices.reserve(2 * target + 16);
    out.indices.reserve(model.indices.size());
    out.batches.reserve(model.batches.size() + 1);
    std::unordered_set<std::uint64_t, TriangleKeyHash> emitted;
    emitted.reserve(target * 2 + 16);

    auto clusterFor = [&](std::uint32_t vertexIndex) {
        const ForestVertex& v = model.vertices[vertexIndex];
        const CellKey key{cellOf(v.x, c), cellOf(v.y, c), cellOf(v.z, c)};
        // The next free output index is offered as the cluster number, and is used only if the
        // cell is new; the vertex and its sums are then appended together to stay in step.
        const auto [it, created] = clusterOfCell.try_emplace(key, static_cast<std::uint32_t>(out.vertices.size()));
        if (created) {
            // The whole vertex is copied, so fields other than position and normal keep the values
            // of the first vertex in the cell.
            out.vertices.push_back(v);
            ClusterSums s;
            s.count = 1;
            s.x = v.x;
            s.y = v.y;
            s.z = v.z;
            s.minZ = v.z;
            s.nx = v.nx;
            s.ny = v.ny;
            s.nz = v.nz;
            sums.push_back(s);
        } else {
            ClusterSums& s = sums[it->second];
            s.count += 1;
            s.x += v.x;
            s.y += v.y;
            s.z += v.z;
            s.minZ = std::min(s.minZ, static_cast<double>(v.z));
            s.nx += v.nx;
            s.ny += v.ny;
            s.nz += v.nz;
        }
        return it->second;
    };

    std::vector<ForestMeshBatch> runs = model.batches;
    // A model without batches is treated as one run over all its indices, with material 0.
    if (runs.empty())
        runs.push_back({0u, static_cast<std::uint32_t>(model.indices.size()), 0u});
    const std::size_t indexCount = model.indices.size();
    const std::size_t vertexCount = model.vertices.size();
    for (const ForestMeshBatch& run : runs) {
        const std::size_t start = out.indices.size();
        const std::size_t f = run.firstIndex;
        const std::size_t end = f + run.indexCount;
        // i stands on a triangle's third corner, so an incomplete triangle at the end, or a run
        // reaching past the index list, is left out.
        for (std::size_t i = f + 2; i < end && i < indexCount; i += 3) {
            const std::uint32_t v0 = model.indices[i - 2], v1 = model.indices[i - 1], v2 = model.indices[i];
            if (v0 >= vertexCount || v1 >= vertexCount || v2 >= vertexCount)
                continue; // a broken index has no position to cluster
            const std::uint32_t a = clusterFor(v0);
            const std::uint32_t b = clusterFor(v1);
            const std::uint32_t cc = clusterFor(v2);
            // Two corners in one cell leave only a line or a point. Its clusters stay in the
            // output, so some vertices may belong to no triangle.
            if (a == b || b == cc || a == cc)
                continue;
            // The set spans all batches, so a triangle that repeats in a later batch keeps only
            // its first material.
            if (!emitted.insert(triangleKey(a, b, cc)).second)
                continue;
            out.indices.push_back(a);
            out.indices.push_back(b);
            out.indices.push_back(cc);
        }
        const std::size_t added = out.indices.size() - start;
        // A batch that lost all its triangles is not written.
        if (added >= 3)
            out.batches.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(added), run.materialIndex});
    }

    // Clusters in the lowest cell layer keep their lowest z, so the foot of
    // the stem stays on the ground instead of floating at the cell mean.
    const std::int64_t lowestLayer = static_cast<std::int64_t>(std::floor(model.boundsMin[2] / c));
    for (std::size_t k = 0; k < out.vertices.size(); ++k) {
        const ClusterSums& s = sums[k];
        ForestVertex& v = out.vertices[k];
        const double n = s.count == 0 ? 1.0 : static_cast<double>(s.count);
        v.x = static_cast<float>(s.x / n);
        v.y = static_cast<float>(s.y / n);
        // With cells of 0.5 and ground at 0, heights of 0 and 0.4 in one cell give 0, not 0.2.
        v.z = lowestLayer >= static_cast<std::int64_t>(std::floor(s.minZ / c)) ? static_cast<float>(s.minZ)
                                                                               : static_cast<float>(s.z / n);
        const double length = std::sqrt(s.nx * s.nx + s.ny * s.ny + s.nz * s.nz);
        // Opposing normals can cancel out; the cluster then keeps the normal of its first vertex.
        if (length > 1e-9) {
            v.nx = static_cast<float>(s.nx / length);
            v.ny = static_cast<float>(s.ny / length);
            v.nz = static_cast<float>(s.nz / length);
        }
    }
    return out;
}

void reduceModel(ForestModelAsset& model)
{
    // Set before the early returns, so a model that cannot or need not be reduced is not tried
    // again. Those returns leave the reduced lists empty and the ratio at 1.
    model.reductionDone = true;
    model.reducedVertices.clear();
    model.reducedIndices.clear();
    model.reducedBatches.clear();
    model.reducedRatio = 1.0f;
    if (!model.valid || model.vertices.size() < 4 || model.indices.size() < 12)
        return;
    const std::size_t triangles = model.indices.size() / 3;
    const std::size_t target = targetTriangles(triangles);
    if (target >= triangles)
        return;

    const double dx = static_cast<double>(model.boundsMax[0]) - model.boundsMin[0];
    const double dy = static_cast<double>(model.boundsMax[1]) - model.boundsMin[1];
    const double dz = static_cast<double>(model.boundsMax[2]) - model.boundsMin[2];
    const double diagonal = std::sqrt(std::max(dx * dx + dy * dy + dz * dz, 1e-12));
    // The number of cells along the diagonal. A target of 8000 starts at 20, which makes cells of
    // 0.5 for a diagonal of 10.
    double k = std::max(std::cbrt(static_cast<double>(target)), 2.0);

    ReducedMesh best;
    bool haveBest = false;
    const auto distance = [target](std::size_t count) {
        // The counts are unsigned, so the smaller is taken from the larger to avoid wrapping.
        return count > target ? count - target : target - count;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double cell = std::max(diagonal / k, 1e-9);
        ReducedMesh result = clusterOnce(model, cell, target);
        const std::size_t produced = result.indices.size() / 3;
        // The attempts need not improve steadily, so the closest so far is kept; on a tie the
        // earlier one stays.
        if (produced > 0 && (!haveBest || distance(produced) < distance(best.indices.size() / 3))) {
            best = std::move(result);
            haveBest = true;
        }
        // Anything from half to one and a half times the target will do: 5000 to 15000 for 10000.
        if (produced >= target / 2 && produced <= 3 * target / 2)
            break;
        // Too many triangles means fewer, larger cells, and too few means smaller ones: from 20, k
        // goes to 13.6 or 28.4.
        k = produced > target ? std::max(k * 0.68, 1.4) : std::max(k * 1.42, 1.4);
    }
    if (!haveBest || best.indices.size() < 9)
        return;

    model.reducedVertices = std::move(best.vertices);
    model.reducedIndices = std::move(best.indices);
    model.reducedBatches = std::move(best.batches);
    model.reducedRatio =
        static_cast<float>(static_cast<double>(model.reducedIndices.size() / 3) / static_cast<double>(std::max<std::size_t>(triangles, 1)));

    // Averaged clusters can lift the lowest point; stand the reduced model at
    // the level of the full one.
    float lowest = std::numeric_limits<float>::infinity();
    // Goes through the indices and not the vertices, because a vertex without a triangle must not
    // decide where the visible mesh stands.
    for (std::uint32_t index : model.reducedIndices) {
        if (index < model.reducedVertices.size())
            lowest = std::min(lowest, model.reducedVertices[index].z);
    }
    if (std::isfinite(lowest) && lowest > model.boundsMin[2]) {
        const float drop = lowest - model.boundsMin[2];
        for (ForestVertex& v : model.reducedVertices)
            v.z -= drop;
    }

    if (triangles > 400000) {
        // Swapping with an empty vector gives the memory back, which clear() would not do. This
        // comes last, after everything that reads the full mesh.
        std::vector<ForestVertex>().swap(model.vertices);
        std::vector<std::uint32_t>().swap(model.indices);
        std::vector<ForestMeshBatch>().swap(model.batches);
        model.fullMeshReleased = true;
    }
}

} // namespace

void tarvikReduceMesh(VirtualForestScene& forest)
{
    for (ForestModelAsset& model : forest.models) {
        // Needed for more than speed: a second run on a model whose full mesh was released would
        // clear the reduced mesh and then return with nothing to build from.
        if (!model.reductionDone)
            reduceModel(model);
    }
}

} // namespace tarvik
