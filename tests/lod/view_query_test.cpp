/*
 * Checks the two view queries on a chunk index: selecting the ranges to draw within a point
 * budget, and picking the point nearest to a ray. Selection tests mostly use hand-made chunks and
 * identity matrices, so visibility and shares can be worked out by hand; one test runs a built
 * index under a perspective camera. A selection is stored in the index with a key of its inputs
 * and reused while the key stays the same. Both queries work in display coordinates, (p - shift) /
 * scale, but a pick returns the point in its original coordinates.
 */
#include "lod/point_lod_index.h"
#include "lod_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace tarvik {
namespace {

using lodtest::make_point;

// Matrices are column-major, so elements 12 to 14 hold the translation.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const int kViewport[4] = {0, 0, 800, 600};

// With identity matrices the view box is [-1, 1]^3 and the camera looks down
// -z, so a chunk at z = -0.5 is in front of it.
PointLodIndex index_with_chunks(const std::vector<LodChunk>& chunks)
{
    PointLodIndex index;
    index.chunks = chunks;
    // The order must reach the furthest chunk end, whatever sequence the chunks are listed in;
    // with no chunks it stays empty.
    std::uint64_t total = 0;
    for (const LodChunk& c : chunks)
        total = std::max(total, c.first + c.count);
    index.order.resize(total);
    std::iota(index.order.begin(), index.order.end(), 0);
    return index;
}

LodChunk chunk_at(std::uint64_t first, std::uint64_t count, float x, float y, float z, float radius)
{
    LodChunk c;
    c.first = first;
    c.count = count;
    c.centreX = x;
    c.centreY = y;
    c.centreZ = z;
    c.radius = radius;
    return c;
}

// Centres run from x = -0.9 in steps of 0.2, so up to ten chunks fit in the view box. An eleventh
// would sit at 1.1, outside it.
std::vector<LodChunk> row_of_chunks(int n, std::uint64_t count)
{
    std::vector<LodChunk> chunks;
    for (int k = 0; k < n; ++k)
        chunks.push_back(chunk_at(static_cast<std::uint64_t>(k) * count, count, -0.9f + 0.2f * static_cast<float>(k),
                                  0.0f, -0.5f, 0.01f));
    return chunks;
}

std::uint64_t total_count(const std::vector<LodDrawRange>& ranges)
{
    std::uint64_t s = 0;
    for (const LodDrawRange& r : ranges)
        s += r.count;
    return s;
}

TEST(LodViewSelection, SharesTheBudgetInProportionToChunkSize)
{
    PointLodIndex index = index_with_chunks(row_of_chunks(10, 1000));
    // 10,000 points are visible for a budget of 1,000, so each chunk of 1,000 gives 1,000 * 1,000
    // / 10,000 = 100. The range starts at the chunk's first entry, because the entries of a built
    // chunk are shuffled and a prefix of it is an even sample.
    const auto& ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 1000);
    ASSERT_EQ(ranges.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(ranges[k].first, k * 1000);
        EXPECT_EQ(ranges[k].count, 100u);
    }
}

TEST(LodViewSelection, BudgetAboveTheVisiblePointsReturnsWholeChunks)
{
    PointLodIndex index = index_with_chunks(row_of_chunks(4, 500));
    // The budget equals the 4 * 500 visible points, the smallest value at which nothing is
    // thinned.
    const auto ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 2000);
    ASSERT_EQ(ranges.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(ranges[k].first, k * 500);
        EXPECT_EQ(ranges[k].count, 500u);
    }
}

TEST(LodViewSelection, EveryVisibleChunkKeepsOnePoint)
{
    PointLodIndex index = index_with_chunks(row_of_chunks(10, 1000));
    // The budget can be exceeded by this rule: 3 points are asked for and 10 are returned, so that
    // no visible chunk vanishes.
    const auto ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 3);
    ASSERT_EQ(ranges.size(), 10u);
    for (const LodDrawRange& r : ranges)
        EXPECT_EQ(r.count, 1u);
}

TEST(LodViewSelection, UnevenChunksStayWithinBudgetAndCounts)
{
    std::vector<LodChunk> chunks;
    // The counts add up to 27,551, above the largest budget tried, so each budget really has to be
    // shared out.
    const std::uint64_t counts[] = {1, 7, 8192, 300, 4000, 2, 8000, 50, 999, 6000};
    std::uint64_t first = 0;
    for (int k = 0; k < 10; ++k) {
        chunks.push_back(chunk_at(first, counts[k], -0.9f + 0.2f * static_cast<float>(k), 0.0f, -0.5f, 0.01f));
        first += counts[k];
    }
    PointLodIndex index = index_with_chunks(chunks);
    for (std::uint64_t budget : {10ull, 11ull, 333ull, 5000ull, 20000ull, 27000ull}) {
        const auto ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, budget);
        ASSERT_EQ(ranges.size(), 10u) << budget;
        for (std::size_t k = 0; k < 10; ++k) {
            EXPECT_EQ(ranges[k].first, chunks[k].first);
            EXPECT_GE(ranges[k].count, 1u);
            EXPECT_LE(ranges[k].count, chunks[k].count);
        }
        // The total must hit the budget exactly, although shares are fractions and tiny chunks are
        // raised to one point. At a budget of 10 each chunk gets one; at 333 the chunk of one
        // point is due about 0.01 but still gets 1, which the larger chunks must make up for.
        EXPECT_EQ(total_count(ranges), budget) << budget;
    }
}

TEST(LodViewSelection, FrustumAndDepthDecideVisibility)
{
    struct Case { const char* what; LodChunk chunk; bool visible; };
    // A chunk is kept while its sphere touches the box: 1.05 - 0.1 = 0.95 lies inside, 1.5 - 0.1 =
    // 1.4 does not. The chunk at z = 0.5 is inside the box, so only the separate depth test can
    // reject it, while the one at z = -1.5 is ahead of the camera and falls to the frustum test.
    const Case cases[] = {
        {"inside", chunk_at(0, 10, 0.0f, 0.0f, -0.5f, 0.01f), true},
        {"outside the right plane", chunk_at(0, 10, 1.5f, 0.0f, -0.5f, 0.1f), false},
        {"centre outside by less than the radius", chunk_at(0, 10, 1.05f, 0.0f, -0.5f, 0.1f), true},
        {"behind the camera", chunk_at(0, 10, 0.0f, 0.0f, 0.5f, 0.01f), false},
        {"beyond the far plane", chunk_at(0, 10, 0.0f, 0.0f, -1.5f, 0.1f), false},
    };
    for (const Case& c : cases) {
        PointLodIndex index = index_with_chunks({c.chunk});
        const auto& ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 5);
        EXPECT_EQ(ranges.size(), c.visible ? 1u : 0u) << c.what;
    }
}

TEST(LodViewSelection, DisplayShiftAndScaleMoveChunksIntoView)
{
    // Chunk at world (1000, 2000, 90) with radius 2: display = (p - shift) / 10.
    PointLodIndex index = index_with_chunks({chunk_at(0, 100, 1000.0f, 2000.0f, 90.0f, 2.0f)});
    // With the shift the centre lands on (0, 0, -0.5) and the radius becomes 0.2. Without it the
    // centre would be (100, 200, 9), far outside the box.
    EXPECT_EQ(index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 1000, 2000, 95, 10.0, 50).size(), 1u);
    EXPECT_TRUE(index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 10.0, 50).empty());
}

TEST(LodViewSelection, MemoisesByTheInputsKey)
{
    PointLodIndex index = index_with_chunks(row_of_chunks(10, 1000));
    index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 1000);
    const std::uint64_t key = index.selectionKey;
    // 0 is the key of an index with no selection, so a real selection must not produce it.
    EXPECT_NE(key, 0u);
    EXPECT_EQ(key, PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 1000));

    // Same inputs: the stored ranges come back untouched, even if the chunks changed.
    index.chunks[0].count = 1;
    const auto& again = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 1000);
    EXPECT_EQ(index.selectionKey, key);
    // A fresh selection could give this chunk at most its one remaining point, so 100 proves that
    // the stored result was used. Code that edits chunks by hand therefore has to clear the
    // selection itself.
    EXPECT_EQ(again[0].count, 100u);

    // Changing only the budget recomputes.
    const auto& other = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, 1.0, 2000);
    EXPECT_NE(index.selectionKey, key);
    // The new key forces a fresh pass, which now sees the reduced chunk.
    EXPECT_EQ(other[0].count, 1u);

    // Every input takes part in the key.
    float mv[16];
    std::copy(kIdentity, kIdentity + 16, mv);
    // Moves the view along z only, a single changed float out of sixteen.
    mv[14] = -0.25f;
    const int vp[4] = {0, 0, 801, 600};
    // Each variant differs from the first call in one input, with the three shifts tried
    // separately so that none can be left out of the key. The budget is missing here because the
    // call above already covered it.
    const std::uint64_t variants[] = {
        PointLodIndex::selectionKeyOf(mv, kIdentity, kViewport, 0, 0, 0, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, mv, kViewport, 0, 0, 0, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, kIdentity, vp, 0, 0, 0, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 1, 0, 0, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 0, 1, 0, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 0, 0, 1, 1.0, 1000),
        PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 0, 0, 0, 2.0, 1000),
    };
    for (std::uint64_t v : variants)
        EXPECT_NE(v, key);
}

TEST(LodViewSelection, NothingToSelectStillStoresTheKey)
{
    struct Case { const char* what; bool chunks; std::uint64_t budget; double scale; };
    const Case cases[] = {{"budget 0", true, 0, 1.0}, {"scale 0", true, 100, 0.0}, {"negative scale", true, 100, -1.0},
                          {"no chunks", false, 100, 1.0}};
    for (const Case& c : cases) {
        PointLodIndex index = c.chunks ? index_with_chunks(row_of_chunks(3, 10)) : PointLodIndex{};
        // A leftover range that the query must remove: returning early without clearing would draw
        // points for a view that selects none.
        index.ranges.push_back({0, 5});
        const auto& ranges = index.selectVisibleRanges(kIdentity, kIdentity, kViewport, 0, 0, 0, c.scale, c.budget);
        EXPECT_TRUE(ranges.empty()) << c.what;
        EXPECT_EQ(index.selectionKey,
                  PointLodIndex::selectionKeyOf(kIdentity, kIdentity, kViewport, 0, 0, 0, c.scale, c.budget))
            << c.what;
    }
}

TEST(LodViewSelection, WorksOnABuiltIndexUnderAPerspectiveCamera)
{
    // A 100 m square of points seen from 150 m above its centre; a 60 degree
    // perspective sees all of it.
    const auto pts = lodtest::random_points(60000, 31);
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    // Moves the centre of the square to the axis and 150 in front of the camera. There the view
    // reaches 150 * tan(30 degrees), about 87, to each side, while the square needs only 50.
    const float mv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -50, -50, -150, 1};
    const float fy = 1.7320508f; // 1 / tan(30 degrees)
    const float nearP = 1.0f, farP = 1000.0f;
    const float proj[16] = {fy, 0, 0, 0, 0, fy, 0, 0, 0, 0, (farP + nearP) / (nearP - farP), -1,
                            0, 0, 2 * farP * nearP / (nearP - farP), 0};
    // The budget exceeds the 60,000 points, so whole chunks come back and the count shows that
    // none was culled.
    const auto& all = index.selectVisibleRanges(mv, proj, kViewport, 0, 0, 0, 1.0, 1000000);
    EXPECT_EQ(all.size(), index.chunks.size());
    EXPECT_EQ(total_count(all), pts.size());
    const auto& some = index.selectVisibleRanges(mv, proj, kViewport, 0, 0, 0, 1.0, 6000);
    EXPECT_LE(total_count(some), 6000u);
    // Allows for rounding: the total may fall short of the budget by up to one point per chunk.
    EXPECT_GE(total_count(some), 6000u - index.chunks.size());
    // Looking the other way sees nothing.
    float away[16];
    std::copy(mv, mv + 16, away);
    // The points now lie at positive z in camera space, behind the viewer.
    away[14] = 150.0f;
    EXPECT_TRUE(index.selectVisibleRanges(away, proj, kViewport, 0, 0, 0, 1.0, 6000).empty());
}

TEST(LodRayPick, TieGoesToThePointNearerTheOrigin)
{
    const std::vector<Point> pts{make_point(5.0f, 0.1f, 0.0f), make_point(2.0f, 0.1f, 0.0f), make_point(3.0f, 0.5f, 0.0f)};
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    double x = 0, y = 0, z = 0;
    std::uint64_t i = 99;
    // Points 0 and 1 are both 0.1 from the line, at distances of 6 and 3 along it from the origin
    // x = -1. The nearer one must win regardless of where the build's shuffle put it, and the
    // third point, 0.5 away, is outside the radius of 0.2.
    ASSERT_TRUE(index.pickNearestToRay(pts, {}, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1.0, 0.2, x, y, z, &i));
    EXPECT_EQ(i, 1u);
    EXPECT_DOUBLE_EQ(x, 2.0);
    // The coordinate comes from a float, so the expected value has to be the float 0.1 widened to
    // double, not the double 0.1.
    EXPECT_DOUBLE_EQ(y, static_cast<double>(0.1f));
}

TEST(LodRayPick, NearestToTheLineWinsWithinTheRadius)
{
    const std::vector<Point> pts{make_point(5.0f, 0.3f, 0.0f), make_point(9.0f, 0.0f, 0.05f), make_point(3.0f, 2.0f, 0.0f)};
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    double x = 0, y = 0, z = 0;
    std::uint64_t i = 99;
    // The direction has length 2 and must be normalised, or distances would be measured on the
    // wrong scale. The points lie 0.3, 0.05 and 2 from the line, so the second wins although it is
    // farthest along the ray.
    ASSERT_TRUE(index.pickNearestToRay(pts, {}, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1.0, 0.5, x, y, z, &i));
    EXPECT_EQ(i, 1u);
    // Nothing within a radius of 0.01.
    EXPECT_FALSE(index.pickNearestToRay(pts, {}, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1.0, 0.01, x, y, z));
}

TEST(LodRayPick, RefusesDegenerateQueries)
{
    const auto pts = lodtest::random_points(2000, 41, 10.0f);
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    PointLodIndex empty;
    double x = 0, y = 0, z = 0;
    // Each refusal breaks one thing in an otherwise valid query: no chunks, no points, zero scale,
    // zero radius, then a direction of zero length.
    EXPECT_FALSE(empty.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, -1, 0, 0, 0, 1.0, 1.0, x, y, z));
    EXPECT_FALSE(index.pickNearestToRay({}, {}, 5, 5, 50, 0, 0, -1, 0, 0, 0, 1.0, 1.0, x, y, z));
    EXPECT_FALSE(index.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, -1, 0, 0, 0, 0.0, 1.0, x, y, z));
    EXPECT_FALSE(index.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, -1, 0, 0, 0, 1.0, 0.0, x, y, z));
    EXPECT_FALSE(index.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, 0, 0, 0, 0, 1.0, 1.0, x, y, z));
    // Ray pointing away from every chunk.
    EXPECT_FALSE(index.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, 1, 0, 0, 0, 1.0, 1.0, x, y, z));
    // The control: the same ray with valid arguments does hit, so the refusals above come from the
    // argument that was changed.
    EXPECT_TRUE(index.pickNearestToRay(pts, {}, 5, 5, 50, 0, 0, -1, 0, 0, 0, 1.0, 1.0, x, y, z));
}

TEST(LodRayPick, FindsPointsAheadWhenTheOriginIsInsideAChunk)
{
    // One chunk spanning x = -10..10; a walking camera at x = 1 looking along +x
    // has the chunk's centre behind it but the point at x = 3 ahead.
    const std::vector<Point> pts{make_point(-10.0f, 0.0f, 0.0f), make_point(10.0f, 5.0f, 0.0f),
                                 make_point(3.0f, 0.0f, 0.0f), make_point(-2.0f, 0.0f, 0.0f)};
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    // All four points must share one chunk, otherwise the origin would not be inside a chunk whose
    // centre lies behind it.
    ASSERT_EQ(index.chunks.size(), 1u);
    double x = 0, y = 0, z = 0;
    std::uint64_t i = 99;
    // Rejecting chunks by their centre alone would find nothing here, so the radius has to count.
    // Point 3 at x = -2 is also exactly on the line, but behind the origin, and must not be
    // picked.
    ASSERT_TRUE(index.pickNearestToRay(pts, {}, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1.0, 0.5, x, y, z, &i));
    EXPECT_EQ(i, 2u);
}

TEST(LodRayPick, UsesDisplayFrameAndElevations)
{
    const std::vector<Point> pts{make_point(1002.0f, 500.0f, 0.0f), make_point(1004.0f, 500.0f, 0.0f)};
    const std::vector<float> elev{40.0f, 80.0f};
    PointLodIndex index;
    // The build and the pick get the same elevations, so the chunk spheres enclose the points at
    // the heights where the ray test looks for them.
    index.build(pts, elev, 8192, 10);
    double x = 0, y = 0, z = 0;
    std::uint64_t i = 99;
    // Display = (p - (1000, 500, 0)) / 2: the points sit at (1, 0, 20) and (2, 0, 40).
    ASSERT_TRUE(index.pickNearestToRay(pts, elev, 2, 0, 100, 0, 0, -1, 1000, 500, 0, 2.0, 0.1, x, y, z, &i));
    // The ray runs straight down at display x = 2. Point 0 is 1 away from it, ten times the radius
    // of 0.1.
    EXPECT_EQ(i, 1u);
    // The result is undone from the display frame, 2 * 2 + 1000 = 1004, and its z is the elevation
    // of 80 rather than the point's own 0.
    EXPECT_DOUBLE_EQ(x, 1004.0);
    EXPECT_DOUBLE_EQ(y, 500.0);
    EXPECT_DOUBLE_EQ(z, 80.0);
}

} // namespace
} // namespace tarvik
