#pragma once
// Chunked level-of-detail index of a resident point set.
//
// The points are cut into spatially compact chunks along a 30-bit Morton curve,
// and every point index is laid out chunk after chunk, each chunk's run in a
// fixed pseudo-random order: the first k entries of a run are an even sample of
// its chunk, so a renderer thins a chunk by drawing a prefix of its run. The
// index also answers which chunks are in view under a point budget and which
// point lies nearest to a pick ray. No graphics API is involved.

#include "pointcloud/point.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik {

// The 30-bit cell code of (x, y, z) in the box: each axis scaled to 0..1023 over
// the box (truncated; a non-finite or degenerate axis gives 0), the three
// 10-bit values interleaved from the top with x in the highest bit of every
// 3-bit digit.
std::uint32_t lodMortonCode(double x, double y, double z,
                            double minX, double minY, double minZ,
                            double maxX, double maxY, double maxZ);

struct LodChunk {
    std::uint64_t first = 0; // position of the chunk's first point in PointLodIndex::order
    std::uint64_t count = 0; // at least 1
    // Centre of the chunk's bounding box in the points' frame, and half its
    // diagonal plus 1e-6 so a single-point chunk still has a sphere.
    float centreX = 0.0f;
    float centreY = 0.0f;
    float centreZ = 0.0f;
    float radius = 0.0f;
};

struct LodDrawRange {
    std::uint64_t first = 0; // position in PointLodIndex::order
    std::uint64_t count = 0; // entries to draw from there
};

// A Morton code and the point it belongs to in one word: the code in the top
// 30 bits and the point index in the low 34, so that the plain integer order is
// the order by (code, index) and the sort moves 8 bytes per point.
using LodSortKey = std::uint64_t;
inline constexpr int kLodIndexBits = 34;
// Point sets from this size on (about 800 GB of points) are left unindexed.
inline constexpr std::uint64_t kLodMaxPoints = std::uint64_t(1) << kLodIndexBits;

// One entry of a kept point order: a point's index in its array. The views
// keep two orders beside every displayed point and draw with 32-bit indices,
// so an entry takes 4 bytes; sets of kLodMaxOrderedPoints or more points (about
// 200 GB of resident points) are left unordered and unindexed.
using LodPointIndex = std::uint32_t;
static_assert(sizeof(LodPointIndex) == 4, "an order entry is 4 bytes");
inline constexpr std::uint64_t kLodMaxOrderedPoints = std::uint64_t(1) << 32;

constexpr LodSortKey lodSortKey(std::uint32_t code, std::uint64_t index)
{
    return (static_cast<std::uint64_t>(code) << kLodIndexBits) | index;
}
constexpr std::uint32_t lodSortKeyCode(LodSortKey key) { return static_cast<std::uint32_t>(key >> kLodIndexBits); }
constexpr std::uint64_t lodSortKeyIndex(LodSortKey key) { return key & (kLodMaxPoints - 1); }

struct PointLodIndex {
    std::vector<LodPointIndex> order;  // every point index once, chunk after chunk
    std::vector<LodChunk> chunks;      // in Morton order of their cells
    std::vector<LodDrawRange> ranges;  // result of the last view selection
    std::uint64_t selectionKey = 0;    // key of that selection's inputs; 0 = none

    // Rebuilds the whole index. `elevations` stands in for each point's z only
    // when it holds exactly one value per point; callers pass the same array to
    // the queries. Chunk sizes below 256 count as 256; the depth limit is
    // clamped to 1..10. Every caller uses chunk size 8192 and depth 10. A set of
    // kLodMaxOrderedPoints or more points leaves the index empty.
    void build(std::span<const Point> points, std::span<const float> elevations,
               std::uint64_t chunkSize, int depthLimit);

    // The recursive step of build over the sorted keys[first, end), which share
    // every Morton digit above `depth`: appends the leaf chunks' runs in Morton
    // order. Their boxes and the shuffle of their runs are filled afterwards,
    // in parallel, by build.
    void splitChunk(std::span<const LodSortKey> keys, std::uint64_t first, std::uint64_t end,
                    int depth, std::uint64_t leafSize, int maxDepth);

    // Chunks in the view frustum and how many points of each to draw so that
    // the total stays within `budget` (every visible chunk keeps at least one).
    // Matrices are column-major; viewport is x, y, width, height. Display
    // coordinates are (point - shift) / scale. The result is memoised by the
    // inputs' key and stays valid until the next call or build.
    const std::vector<LodDrawRange>& selectVisibleRanges(const float modelview[16], const float projection[16],
                                                         const int viewport[4],
                                                         double shiftX, double shiftY, double shiftZ,
                                                         double scale, std::uint64_t budget);

    // The memo key of a selection's inputs (never 0).
    static std::uint64_t selectionKeyOf(const float modelview[16], const float projection[16],
                                        const int viewport[4],
                                        double shiftX, double shiftY, double shiftZ,
                                        double scale, std::uint64_t budget);

    // The point nearest to the ray's line within pickRadius (display units),
    // ties to the one nearer the origin along the ray. The ray is in display
    // coordinates; the result is in the points' frame (z by the elevation rule).
    bool pickNearestToRay(std::span<const Point> points, std::span<const float> elevations,
                          double originX, double originY, double originZ,
                          double dirX, double dirY, double dirZ,
                          double shiftX, double shiftY, double shiftZ, double scale,
                          double pickRadius,
                          double& worldX, double& worldY, double& worldZ,
                          std::uint64_t* pointIndex = nullptr) const;

    // A coarse-to-fine permutation of the points in which every prefix is an
    // evenly spread subset: the identity for at most 10,000 points, else the
    // midpoints of ever finer slices of the Morton-sorted points. Region
    // streaming and the overview cache keep its first k entries to thin a set
    // to k points. The same order as ProgressivePointOrder::build.
    static std::vector<LodPointIndex> sortOrder(std::span<const Point> points);
};
static_assert(sizeof(decltype(PointLodIndex::order)::value_type) == 4, "the index keeps 4 bytes a point");

} // namespace tarvik
