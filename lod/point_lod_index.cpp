/*
 * Builds a level-of-detail index that groups nearby points into chunks. Each point gets a 30-bit
 * Morton code from its place in the bounding box of the finite coordinates, and the sorted codes
 * are cut recursively into octree leaves. Each leaf is then a contiguous run, first in the sorted
 * keys and later in the point order, where its points are shuffled and its bounding sphere is
 * measured. The steps depend on one another: bounds before keys, sorting before splitting, and the
 * full chunk list before the parallel fill.
 */
#include "lod/point_lod_index.h"

#include "lod/detail/morton_keys.h"
#include "lod/parallel_sort.h"
#include "lod/progressive_point_order.h"
#include "runtime/worker_pool.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tarvik {

namespace {

// Maps a coordinate to one of 1024 cells along its axis. With lo 0 and hi 10, the value 5 gives
// 511.5 and so cell 511, while 10 itself gives 1023. The floor on the span avoids dividing by zero
// when the axis is flat.
std::uint32_t quantize_axis(double v, double lo, double hi)
{
    const double t = (v - lo) / std::max(hi - lo, 1e-12);
    if (!std::isfinite(t))
        return 0;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined behaviour.
    return static_cast<std::uint32_t>(std::clamp(t, 0.0, 1.0) * 1023.0);
}

// Spreads the low 10 bits of v so that bit k lands on bit 3k.
std::uint32_t spread_bits(std::uint32_t v)
{
    // Each step below doubles the number of groups and masks off stray copies. For example 5 (bits
    // 0 and 2) ends as 65 (bits 0 and 6).
    v &= 0x3FFu;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// The finalising mix of splitmix64: a bijection on 64-bit words, so a shuffle
// keyed by it depends only on the point indices and never ties.
std::uint64_t splitmix64_mix(std::uint64_t z)
{
    // Xor with a right-shifted copy and multiplication by an odd constant can both be undone
    // modulo 2^64, which is why no two inputs collide.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

// Interleaves the three cell numbers with x as the highest bit of each triple, so cell (1, 0, 0)
// gives 4. Bits 27 to 29 hold the root octant; splitChunk relies on this layout.
std::uint32_t lodMortonCode(double x, double y, double z,
                            double minX, double minY, double minZ,
                            double maxX, double maxY, double maxZ)
{
    return (spread_bits(quantize_axis(x, minX, maxX)) << 2)
         | (spread_bits(quantize_axis(y, minY, maxY)) << 1)
         | spread_bits(quantize_axis(z, minZ, maxZ));
}

namespace lod::detail {

// An axis without a finite value keeps lo at +infinity and hi at -infinity; quantize_axis then
// puts every point in cell 0 of that axis.
Box3 finite_bounds(std::span<const Point> points, std::span<const float> elevations)
{
    const bool use_elev = elevations_apply(points, elevations);
    constexpr double inf = std::numeric_limits<double>::infinity();
    Box3 box{inf, inf, inf, -inf, -inf, -inf};
    auto take = [](double v, double& lo, double& hi) {
        if (!std::isfinite(v))
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        take(points[i].x, box.minX, box.maxX);
        take(points[i].y, box.minY, box.maxY);
        take(use_elev ? elevations[i] : points[i].z, box.minZ, box.maxZ);
    }
    return box;
}

void morton_sort_keys(std::span<const Point> points, std::span<const float> elevations, const Box3& box,
                      std::uint64_t* keys)
{
    const bool use_elev = elevations_apply(points, elevations);
    parallel_for(points.size(), worker_count(), [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) {
            const Point& p = points[i];
            const double z = use_elev ? elevations[i] : p.z;
            keys[i] = lodSortKey(
                lodMortonCode(p.x, p.y, z, box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ), i);
        }
    }, 4096);
}

} // namespace lod::detail

// Clears the old result first, so an empty set or one at or above the size limit leaves an empty
// index.
void PointLodIndex::build(std::span<const Point> points, std::span<const float> elevations,
                          std::uint64_t chunkSize, int depthLimit)
{
    order.clear();
    chunks.clear();
    ranges.clear();
    selectionKey = 0;
    const std::uint64_t n = points.size();
    if (n == 0 || n >= kLodMaxOrderedPoints)
        return;

    const lod::detail::Box3 box = lod::detail::finite_bounds(points, elevations);
    std::vector<LodSortKey> keys(n);
    lod::detail::morton_sort_keys(points, elevations, box, keys.data());
    lod::parallel_sort(keys, std::less<LodSortKey>());

    chunks.reserve(std::max<std::uint64_t>(n / std::max<std::uint64_t>(chunkSize, 1), 1));
    // Chunk sizes below 256 are raised to 256.
    const std::uint64_t leaf_size = std::max<std::uint64_t>(chunkSize, 256);
    // A code has ten octal digits, so the last possible split is at depth 9; going deeper would
    // read point-index bits as octants.
    const int max_depth = std::clamp(depthLimit, 1, 10);
    splitChunk(keys, 0, n, 0, leaf_size, max_depth);

    // Every leaf's run starts in order where its keys start, so the leaves fill
    // their own slices of order independently.
    order.resize(n);
    const bool use_elev = lod::detail::elevations_apply(points, elevations);
    parallel_for(chunks.size(), worker_count(), [&](std::uint64_t cb, std::uint64_t ce) {
        // (shuffle key, point index); the mix is a bijection, so keys never tie
        // and the run's order depends only on the point indices.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> shuffled;
        for (std::uint64_t c = cb; c < ce; ++c) {
            LodChunk& chunk = chunks[c];
            constexpr double inf = std::numeric_limits<double>::infinity();
            double lo[3] = {inf, inf, inf};
            double hi[3] = {-inf, -inf, -inf};
            shuffled.resize(chunk.count);
            for (std::uint64_t j = 0; j < chunk.count; ++j) {
                const std::uint64_t i = lodSortKeyIndex(keys[chunk.first + j]);
                const Point& p = points[i];
                const double v[3] = {p.x, p.y, use_elev ? static_cast<double>(elevations[i]) : p.z};
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], v[a]);
                    hi[a] = std::max(hi[a], v[a]);
                }
                shuffled[j] = {splitmix64_mix(i), i};
            }
            std::sort(shuffled.begin(), shuffled.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            // Because the order is scattered, the first points of a run are a sample of the whole
            // leaf and not one corner of it.
            for (std::uint64_t j = 0; j < chunk.count; ++j)
                order[chunk.first + j] = static_cast<LodPointIndex>(shuffled[j].second);
            const double dx = hi[0] - lo[0];
            const double dy = hi[1] - lo[1];
            const double dz = hi[2] - lo[2];
            // The sphere is centred on the leaf's own box, with half the diagonal as radius: a 3
            // by 4 by 0 box gives about 2.5. The small addition keeps a single-point leaf's radius
            // above zero.
            chunk.centreX = static_cast<float>((lo[0] + hi[0]) / 2.0);
            chunk.centreY = static_cast<float>((lo[1] + hi[1]) / 2.0);
            chunk.centreZ = static_cast<float>((lo[2] + hi[2]) / 2.0);
            chunk.radius = static_cast<float>(0.5 * std::sqrt(dx * dx + dy * dy + dz * dz) + 1e-6);
        }
    });
}

// Appends the leaves of keys[first, end) in key order, so together they cover the range without
// gaps or overlaps.
void PointLodIndex::splitChunk(std::span<const LodSortKey> keys, std::uint64_t first, std::uint64_t end,
                               int depth, std::uint64_t leafSize, int maxDepth)
{
    if (first >= end)
        return;
    // At the depth limit a leaf may exceed leafSize, as when many points share one cell.
    if (end - first <= leafSize || depth >= maxDepth) {
        LodChunk chunk;
        chunk.first = first;
        chunk.count = end - first;
        chunks.push_back(chunk);
        return;
    }
    // The keys share every higher digit, so the digit at this depth rises along
    // the range and each occupied octant is one run, found by binary search.
    const int shift = kLodIndexBits + 27 - 3 * depth;
    auto digit = [shift](LodSortKey k) { return static_cast<unsigned>(k >> shift) & 7u; };
    std::uint64_t run = first;
    while (run < end) {
        const unsigned d = digit(keys[run]);
        // The key at run matches its own digit, so stop lies past run and the loop advances.
        // Digits 0, 0, 3, 3, 7 give children of 2, 2 and 1 keys.
        const auto stop_it = std::partition_point(keys.begin() + static_cast<std::ptrdiff_t>(run),
                                                  keys.begin() + static_cast<std::ptrdiff_t>(end),
                                                  [&](LodSortKey k) { return digit(k) == d; });
        const auto stop = static_cast<std::uint64_t>(stop_it - keys.begin());
        splitChunk(keys, run, stop, depth + 1, leafSize, maxDepth);
        run = stop;
    }
}

// Uses a temporary progressive order and moves its vector out, leaving this index's chunks and
// order untouched.
std::vector<LodPointIndex> PointLodIndex::sortOrder(std::span<const Point> points)
{
    ProgressivePointOrder progressive;
    progressive.build(points);
    return std::move(progressive.order);
}

} // namespace tarvik
