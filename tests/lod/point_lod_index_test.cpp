/*
 * Checks the ordering primitives and the chunk index built on them, from Morton codes and the
 * stable parallel sort up to PointLodIndex::sortOrder and build. The tests recompute the bounding
 * box, the sorted curve and the splitmix64 mix themselves and compare them with what the index
 * holds. expect_index_invariants judges one build by itself, while same_index compares two builds,
 * which is how clamping, repeatability and the elevation rule are tested. One test changes the
 * shared thread_worker_override and has to put it back before it ends.
 */
#include "lod/parallel_sort.h"
#include "lod/point_lod_index.h"
#include "lod/progressive_point_order.h"
#include "lod_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace tarvik {
namespace {

using lodtest::is_permutation_of_n;
using lodtest::random_points;

TEST(LodMortonCode, MatchesTheUnitBoxTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double x, y, z; std::uint32_t code; };
    // Each axis gives 10 bits, interleaved with x in the highest bit of each triple, then y, then
    // z. For z = 0.5 the cell is 0.5 * 1023 = 511.5, truncated to 511, so its nine low bits land
    // in bits 0, 3, ... 24. A NaN coordinate falls into cell 0.
    const Case cases[] = {
        {0, 0, 0, 0u},
        {1, 1, 1, 0x3FFFFFFFu},
        {1, 0, 0, 0x24924924u},
        {0, 1, 0, 0x12492492u},
        {0, 0, 1, 0x09249249u},
        {nan, 0, 0, 0u},
        {2, -1, 0.5, 0x24924924u | 0x01249249u}, // clamped x and y; z = 511
    };
    for (const Case& c : cases)
        EXPECT_EQ(lodMortonCode(c.x, c.y, c.z, 0, 0, 0, 1, 1, 1), c.code) << c.x << ' ' << c.y << ' ' << c.z;
    // Only the maximum reaches cell 1023; truncation puts 0.9999 in 1022.
    EXPECT_EQ(lodMortonCode(0.9999, 0, 0, 0, 0, 0, 1, 1, 1) >> 2 & 1u, 0u);
}

TEST(LodMortonCode, DegenerateBoxGivesZero)
{
    // With no extent on an axis there is nothing to divide by, so the axis must contribute cell 0
    // instead of a NaN or infinite quotient.
    EXPECT_EQ(lodMortonCode(5, 5, 5, 5, 5, 5, 5, 5, 5), 0u);
    EXPECT_EQ(lodMortonCode(-3, 7, 1e9, -3, 7, 1e9, -3, 7, 1e9), 0u);
}

TEST(ParallelSort, AgreesWithSerialSortForEveryWorkerCount)
{
    std::mt19937_64 rng(7);
    // 300,001 is odd and not a multiple of 3, so the workers cannot all receive equal shares.
    for (std::size_t n : {std::size_t(0), std::size_t(1000), std::size_t(300001)}) {
        std::vector<std::uint64_t> base(n);
        for (auto& v : base)
            v = rng() % 5000; // many duplicates: the sort must stay stable
        // The comparators look only at the value, but the equality check below also sees the
        // original position. Equal values that change places therefore fail the test, which a sort
        // of bare values could not show.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tagged(n);
        for (std::size_t i = 0; i < n; ++i)
            tagged[i] = {base[i], i};
        auto expected = tagged;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int workers : {1, 2, 3, 8}) {
            auto got = tagged;
            lod::parallel_sort(got, [](const auto& a, const auto& b) { return a.first < b.first; }, workers);
            EXPECT_EQ(got, expected) << "n=" << n << " workers=" << workers;
        }
    }
}

TEST(PointLodIndexSortOrder, SmallSetsKeepTheIdentityOrder)
{
    // 10,000 is the largest count that keeps the input order; the next test starts at 10,001.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(10000)}) {
        const auto pts = random_points(n, 3);
        std::vector<LodPointIndex> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        EXPECT_EQ(PointLodIndex::sortOrder(pts), identity) << n;
    }
}

TEST(PointLodIndexSortOrder, StartsWithTheCurveMiddlesAndIsAPermutation)
{
    const auto pts = random_points(10001, 11);
    const auto order = PointLodIndex::sortOrder(pts);
    ASSERT_TRUE(is_permutation_of_n(order, pts.size()));

    // The Morton-sorted curve, built independently.
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Point& p : pts) {
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], v[a]);
            hi[a] = std::max(hi[a], v[a]);
        }
    }
    // The point index is the second key, so points that share a Morton cell stay in input order
    // and plain std::sort gives one definite curve.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> curve;
    for (std::uint64_t i = 0; i < pts.size(); ++i)
        curve.push_back({lodMortonCode(pts[i].x, pts[i].y, pts[i].z, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), i});
    std::sort(curve.begin(), curve.end());
    const std::uint64_t n = curve.size();
    // The curve is halved breadth first and each part contributes its middle. For n = 10,001 the
    // first entry is position 5000, then 2500 as the middle of [0, 5000), then 5000 + 5001 / 2 =
    // 7500 as the middle of [5000, 10001).
    EXPECT_EQ(order[0], curve[n / 2].second);
    EXPECT_EQ(order[1], curve[(n / 2) / 2].second);
    EXPECT_EQ(order[2], curve[n / 2 + (n - n / 2) / 2].second);

    EXPECT_EQ(PointLodIndex::sortOrder(pts), order) << "two builds must agree";
}

// The order is a permutation, the chunks tile it in increasing first, and each
// chunk's Morton cells come after the previous chunk's.
void expect_index_invariants(const PointLodIndex& index, const std::vector<Point>& pts)
{
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(is_permutation_of_n(index.order, pts.size()));
    // The end of the previous chunk. Comparing it with each first rejects gaps and overlaps alike,
    // and the last end must equal the point count.
    std::uint64_t next = 0;
    for (const LodChunk& c : index.chunks) {
        EXPECT_EQ(c.first, next);
        EXPECT_GE(c.count, 1u);
        next = c.first + c.count;
    }
    EXPECT_EQ(next, pts.size());
    // A build leaves no view selection behind: ranges cut from earlier chunks would point at the
    // wrong entries of the new order.
    EXPECT_TRUE(index.ranges.empty());
    EXPECT_EQ(index.selectionKey, 0u);
}

// Compares the order and the chunks exactly, floats included, so two builds must do the same
// arithmetic to match. The view selection (ranges and selectionKey) is left out.
bool same_index(const PointLodIndex& a, const PointLodIndex& b)
{
    if (a.order != b.order || a.chunks.size() != b.chunks.size())
        return false;
    for (std::size_t k = 0; k < a.chunks.size(); ++k) {
        const LodChunk& x = a.chunks[k];
        const LodChunk& y = b.chunks[k];
        if (x.first != y.first || x.count != y.count || x.centreX != y.centreX || x.centreY != y.centreY
            || x.centreZ != y.centreZ || x.radius != y.radius)
            return false;
    }
    return true;
}

// Both steps, xor with a right shift and multiplication by an odd constant, are reversible modulo
// 2^64. Different indices thus never mix to the same value, which lets the shuffle check demand
// strictly increasing values. Index 0 mixes to 0 and so leads its chunk.
std::uint64_t splitmix64_finaliser(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST(PointLodIndexBuild, EmptySetClearsEverything)
{
    PointLodIndex index;
    index.build(random_points(5000, 1), {}, 8192, 10);
    // Plants a selection by hand, so the empty build has something to clear besides the order and
    // the chunks.
    index.ranges.push_back({0, 1});
    index.selectionKey = 77;
    index.build({}, {}, 8192, 10);
    EXPECT_TRUE(index.order.empty());
    EXPECT_TRUE(index.chunks.empty());
    EXPECT_TRUE(index.ranges.empty());
    EXPECT_EQ(index.selectionKey, 0u);
}

TEST(PointLodIndexBuild, SmallAndIdenticalSetsMakeOneChunk)
{
    struct Case { std::vector<Point> pts; const char* what; };
    std::vector<Case> cases;
    cases.push_back({random_points(1000, 2), "1,000 points"});
    // Identical points share one Morton cell and cannot be split, so the chunk holds 20,000 points
    // although the limit passed is 8,192.
    cases.push_back({std::vector<Point>(20000, lodtest::make_point(3.0f, 4.0f, 5.0f)), "20,000 identical points"});
    for (const Case& c : cases) {
        PointLodIndex index;
        index.build(c.pts, {}, 8192, 10);
        expect_index_invariants(index, c.pts);
        ASSERT_EQ(index.chunks.size(), 1u) << c.what;
        EXPECT_EQ(index.chunks[0].first, 0u);
        EXPECT_EQ(index.chunks[0].count, c.pts.size());
    }
}

TEST(PointLodIndexBuild, SinglePointChunkHasTinyRadiusOnThePoint)
{
    const std::vector<Point> pts{lodtest::make_point(12.5f, -3.0f, 7.25f)};
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    ASSERT_EQ(index.chunks.size(), 1u);
    EXPECT_EQ(index.chunks[0].centreX, 12.5f);
    EXPECT_EQ(index.chunks[0].centreY, -3.0f);
    EXPECT_EQ(index.chunks[0].centreZ, 7.25f);
    // The radius has a floor of 1e-6, so a chunk without extent still has a sphere of positive
    // size.
    EXPECT_EQ(index.chunks[0].radius, 1e-6f);
}

TEST(PointLodIndexBuild, ChunksAreCompactMortonOrderedAndShuffled)
{
    const auto pts = random_points(100000, 5);
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    expect_index_invariants(index, pts);
    // 100,000 / 8,192 is about 12.2, so at least 13 chunks are needed to keep to the limit.
    EXPECT_GT(index.chunks.size(), 12u);

    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Point& p : pts) {
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], v[a]);
            hi[a] = std::max(hi[a], v[a]);
        }
    }
    std::uint32_t previous_max = 0;
    for (const LodChunk& c : index.chunks) {
        EXPECT_LE(c.count, 8192u);
        std::uint32_t cmin = ~0u, cmax = 0;
        for (std::uint64_t k = c.first; k < c.first + c.count; ++k) {
            const Point& p = pts[index.order[k]];
            const std::uint32_t code = lodMortonCode(p.x, p.y, p.z, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
            cmin = std::min(cmin, code);
            cmax = std::max(cmax, code);
            // Every point lies inside its chunk's sphere.
            const double dx = p.x - c.centreX, dy = p.y - c.centreY, dz = p.z - c.centreZ;
            // The factor leaves room for rounding, as the centre and radius are stored in less
            // precision than the distance computed here.
            EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), c.radius * 1.0001);
            // Each run is ordered by the splitmix64 mix of the point index.
            if (k > c.first)
                EXPECT_LT(splitmix64_finaliser(index.order[k - 1]), splitmix64_finaliser(index.order[k]));
        }
        // The first chunk is compared with 0 and passes trivially; from then on each chunk must
        // start no lower on the curve than the one before it ended.
        EXPECT_LE(previous_max, cmin);
        previous_max = cmax;
    }
}

TEST(PointLodIndexBuild, ParametersAreClampedAndBuildsRepeat)
{
    const auto pts = random_points(30000, 9);
    struct Case { std::uint64_t chunk; int depth; std::uint64_t sameChunk; int sameDepth; };
    // Each row pairs a request with the values it must act as: chunk sizes below 256 rise to 256,
    // and depths are held to 1..10. For example {300, -4} has to build the same index as {300, 1}.
    const Case cases[] = {{100, 10, 256, 10}, {0, 10, 256, 10}, {8192, 0, 8192, 1}, {300, -4, 300, 1},
                          {256, 11, 256, 10}, {256, 99, 256, 10}};
    for (const Case& c : cases) {
        PointLodIndex a, b;
        a.build(pts, {}, c.chunk, c.depth);
        b.build(pts, {}, c.sameChunk, c.sameDepth);
        EXPECT_TRUE(same_index(a, b)) << c.chunk << ' ' << c.depth;
    }
    // Depth 1 cuts once into at most eight octants, whatever their size.
    PointLodIndex one;
    one.build(pts, {}, 256, 1);
    // 30,000 points in chunks of 256 would need at least 118, so the depth limit wins over the
    // chunk size.
    EXPECT_LE(one.chunks.size(), 8u);

    PointLodIndex first, second, serial;
    first.build(pts, {}, 8192, 10);
    second.build(pts, {}, 8192, 10);
    EXPECT_TRUE(same_index(first, second));
    // Restrict the next build to one worker. The value must go back to 0 afterwards, or later
    // tests in this process would also run with the override.
    thread_worker_override = 1;
    serial.build(pts, {}, 8192, 10);
    thread_worker_override = 0;
    EXPECT_TRUE(same_index(first, serial)) << "the thread count must not change the index";
}

TEST(PointLodIndexBuild, ElevationsReplaceZOnlyWithOneValuePerPoint)
{
    auto pts = random_points(20000, 13);
    std::vector<float> elev(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i)
        elev[i] = static_cast<float>((i * 7919) % 1000) * 0.1f;
    std::vector<Point> moved = pts;
    for (std::size_t i = 0; i < pts.size(); ++i)
        moved[i].z = elev[i];

    PointLodIndex withElev, withMovedZ, shortElev, plain;
    withElev.build(pts, elev, 1024, 10);
    withMovedZ.build(moved, {}, 1024, 10);
    EXPECT_TRUE(same_index(withElev, withMovedZ));

    // One value too few makes build ignore the whole array rather than use it for the points it
    // covers.
    const std::vector<float> wrong(elev.begin(), elev.end() - 1);
    shortElev.build(pts, wrong, 1024, 10);
    plain.build(pts, {}, 1024, 10);
    EXPECT_TRUE(same_index(shortElev, plain));
    // Shows that the elevations do change the index; without this the equalities above could hold
    // for a build that ignores them.
    EXPECT_FALSE(same_index(plain, withElev));
}

TEST(PointLodIndexBuild, NonFiniteCoordinatesDoNotCollapseTheBox)
{
    // A NaN or infinite coordinate must not become a bound of the box: the
    // finite points still split into many chunks.
    auto pts = random_points(50000, 17);
    pts[0].x = std::numeric_limits<float>::quiet_NaN();
    pts[1].z = std::numeric_limits<float>::infinity();
    PointLodIndex index;
    index.build(pts, {}, 1024, 10);
    expect_index_invariants(index, pts);
    // Full chunks of 1,024 would already need 49 for 50,000 points, while a collapsed box would
    // put the finite points in one cell and leave almost nothing to split.
    EXPECT_GT(index.chunks.size(), 40u);
}

} // namespace
} // namespace tarvik
