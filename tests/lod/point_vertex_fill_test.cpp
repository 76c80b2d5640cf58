/*
 * Checks how points become display vertices and how those vertices are then put into drawing
 * order. fillPointVertices writes one vertex per point from a PointVertexFillInputs, and the tests
 * vary one group of its switches at a time. A point that is filtered out keeps its slot as a
 * hidden vertex, so vertex i belongs to point i throughout. blockSortVertexOrder and
 * gatherPointVertices rely on that numbering, since their entries are point indices.
 */
#include "lod/point_vertex_fill.h"
#include "lod_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tarvik {
namespace {

using lodtest::make_point;

// The .5 and .25 fractions are exact in float, so subtracting the shifts loses nothing. The
// intensity repeats the index, which lets the colour and filter callbacks tell which point they
// were given.
std::vector<Point> numbered_points(std::size_t n)
{
    std::vector<Point> pts(n);
    for (std::size_t i = 0; i < n; ++i) {
        pts[i] = make_point(1000.5f + static_cast<float>(i), 2000.25f, 10.0f + static_cast<float>(i));
        pts[i].intensity = static_cast<std::uint16_t>(i);
    }
    return pts;
}

// Colour that encodes the point and the range, so the test sees both arrive.
PointDisplayColor colour_of(const Point& p, double low, double high)
{
    return PointDisplayColor{static_cast<std::uint8_t>(p.intensity), static_cast<std::uint8_t>(low),
                             static_cast<std::uint8_t>(high)};
}

// A hidden vertex has NaN in all three coordinates and zero in all four colour bytes. NaN never
// equals itself, so a plain comparison could not recognise one.
bool is_hidden(const PointVertex& v)
{
    return std::isnan(v.x) && std::isnan(v.y) && std::isnan(v.z) && v.red == 0 && v.green == 0 && v.blue == 0
        && v.alpha == 0;
}

TEST(PointVertexFill, WritesShiftedCoordinatesColourAndAlpha)
{
    const auto pts = numbered_points(5);
    struct Case { double opacity; std::uint8_t alpha; };
    // Alpha is the opacity clamped to 0..1, times 255 and rounded: 0.5 gives 127.5 and becomes
    // 128, 1.7 counts as 1 and -0.2 as 0.
    const Case cases[] = {{0.5, 128}, {1.0, 255}, {0.0, 0}, {1.7, 255}, {-0.2, 0}};
    for (const Case& c : cases) {
        PointVertexFillInputs in;
        in.points = pts;
        in.shiftX = 1000.0;
        in.shiftY = 2000.0;
        in.shiftZ = 5.0;
        in.colorLow = 3.0;
        in.colorHigh = 9.0;
        in.opacity = c.opacity;
        in.pointColor = colour_of;
        std::vector<PointVertex> v(pts.size());
        fillPointVertices(in, v);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            EXPECT_FLOAT_EQ(v[i].x, 0.5f + static_cast<float>(i));
            EXPECT_FLOAT_EQ(v[i].y, 0.25f);
            EXPECT_FLOAT_EQ(v[i].z, 5.0f + static_cast<float>(i));
            EXPECT_EQ(v[i].red, i);
            EXPECT_EQ(v[i].green, 3);
            EXPECT_EQ(v[i].blue, 9);
            EXPECT_EQ(v[i].alpha, c.alpha) << c.opacity;
        }
    }
}

TEST(PointVertexFill, HighlightReplacesTheColour)
{
    const auto pts = numbered_points(3);
    const std::vector<std::uint8_t> marks{0, 1}; // shorter than the points: the third is not marked
    for (bool choice : {true, false}) {
        PointVertexFillInputs in;
        in.points = pts;
        in.pointColor = colour_of;
        in.highlight = true;
        in.highlightColorChoice = choice;
        in.highlightBytes = marks;
        std::vector<PointVertex> v(pts.size());
        fillPointVertices(in, v);
        // Neither highlight colour has a red of 1, the marked point's own value, so a highlight
        // that was not applied cannot pass.
        const PointDisplayColor want = choice ? PointDisplayColor{40, 220, 90} : PointDisplayColor{245, 55, 55};
        EXPECT_EQ(v[0].red, 0);
        EXPECT_EQ(v[1].red, want.red);
        EXPECT_EQ(v[1].green, want.green);
        EXPECT_EQ(v[1].blue, want.blue);
        EXPECT_EQ(v[2].red, 2);
    }
    // The switch off leaves the marked point in its own colour.
    PointVertexFillInputs off;
    off.points = pts;
    off.pointColor = colour_of;
    // The marks are supplied but highlight stays unset, so the bytes alone must have no effect.
    off.highlightBytes = marks;
    std::vector<PointVertex> v(pts.size());
    fillPointVertices(off, v);
    EXPECT_EQ(v[1].red, 1);
}

TEST(PointVertexFill, SwitchesChooseElevationsOrTheVisibilityBits)
{
    const std::size_t n = 70; // two bitset words
    const auto pts = numbered_points(n);
    // Three values for 70 points: from point 3 on, a vertex falls back to the point's own z.
    const std::vector<float> elev{100.0f, 200.0f, 300.0f};
    const std::vector<std::uint64_t> one_word{0x5ull}; // points 0 and 2; points 64.. lie beyond
    struct Case {
        const char* what;
        bool hag, second;
        std::vector<std::uint64_t> bits;
        std::vector<std::uint64_t> hidden;
        bool elevated;
    };
    // The points that a one-word bitset hides. Bits 1 and 3..63 are clear, and points 64..69 have
    // no bit at all, which counts as hidden.
    std::vector<std::uint64_t> all_but_two(n);
    std::iota(all_but_two.begin(), all_but_two.end(), 0);
    all_but_two.erase(std::remove_if(all_but_two.begin(), all_but_two.end(), [](std::uint64_t i) { return i == 0 || i == 2; }),
                      all_but_two.end());
    // The first switch alone selects the elevations and ignores the bits. Both together select the
    // bits and drop the elevations, where an empty bitset hides nothing. The second switch alone
    // changes nothing.
    const Case cases[] = {
        {"plain", false, false, one_word, {}, false},
        {"elevations", true, false, one_word, {}, true},
        {"bits, empty", true, true, {}, {}, false},
        {"bits, short", true, true, one_word, all_but_two, false},
        {"second switch alone", false, true, one_word, {}, false},
    };
    for (const Case& c : cases) {
        PointVertexFillInputs in;
        in.points = pts;
        in.heightAboveGround = c.hag;
        in.secondDisplaySwitch = c.second;
        in.displayElevations = elev;
        in.visibilityBits = c.bits;
        std::vector<PointVertex> v(n);
        // 7 is neither of the values the fill writes, so an entry it skips is noticed.
        std::vector<std::uint8_t> mask(n, 7);
        fillPointVertices(in, v, mask);
        for (std::uint64_t i = 0; i < n; ++i) {
            const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), i) != c.hidden.end();
            EXPECT_EQ(is_hidden(v[i]), hidden) << c.what << " point " << i;
            EXPECT_EQ(mask[i], hidden ? 0 : 1) << c.what << " point " << i;
            if (!hidden) {
                const float z = c.elevated && i < elev.size() ? elev[i] : pts[i].z;
                // No shift is set here, so z must arrive unchanged and can be compared exactly.
                EXPECT_EQ(v[i].z, z) << c.what << " point " << i;
                EXPECT_EQ(v[i].red, 255) << "no colour function draws white";
            }
        }
    }
}

TEST(PointVertexFill, SceneFilterHidesPointsAfterTheBits)
{
    const auto pts = numbered_points(8);
    PointVertexFillInputs in;
    in.points = pts;
    in.heightAboveGround = true;
    in.secondDisplaySwitch = true; // empty bits: only the scene filter decides
    // Rejects points 0, 3 and 6. The intensity test also fails if the callback receives a point
    // together with another point's index, which would hide more than those three.
    in.isPointVisible = [](const Point& p, std::uint64_t i) { return i % 3 != 0 && p.intensity == i; };
    std::vector<PointVertex> v(pts.size());
    fillPointVertices(in, v);
    for (std::uint64_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(is_hidden(v[i]), i % 3 == 0) << i;
}

TEST(PointVertexOrder, BlocksAreSortedInPlace)
{
    // 600,000 entries in reverse: blocks 0..262,143, 262,144..524,287 and
    // 524,288..599,999 each come out ascending and keep their own entries.
    const std::uint64_t n = 600000;
    std::vector<LodPointIndex> order(n);
    for (std::uint64_t i = 0; i < n; ++i)
        order[i] = static_cast<LodPointIndex>(n - 1 - i);
    // Sorting stays inside blocks of 262,144 entries, so a draw that stops at a block boundary
    // still covers the same points as before the sort.
    const auto sorted = blockSortVertexOrder(order);
    ASSERT_EQ(sorted.size(), n);
    const std::uint64_t starts[] = {0, 262144, 524288, n};
    for (int b = 0; b < 3; ++b) {
        const std::uint64_t lo = starts[b], hi = starts[b + 1];
        EXPECT_TRUE(std::is_sorted(sorted.begin() + lo, sorted.begin() + hi)) << b;
        // The input is reversed, so positions lo..hi-1 hold the values n - hi to n - 1 - lo. The
        // first block must run from 337,856 to 599,999 and the last from 0 to 75,711; a sort
        // across blocks would move these ends.
        EXPECT_EQ(sorted[lo], n - hi) << b;
        EXPECT_EQ(sorted[hi - 1], n - 1 - lo) << b;
    }
    EXPECT_TRUE(blockSortVertexOrder({}).empty());
}

TEST(PointVertexOrder, GatherCopiesVerticesInOrder)
{
    const auto pts = numbered_points(6);
    PointVertexFillInputs in;
    in.points = pts;
    in.isPointVisible = [](const Point&, std::uint64_t i) { return i != 4; };
    std::vector<PointVertex> v(pts.size());
    fillPointVertices(in, v);
    // Entry 4 names a hidden vertex and 99 lies past the six vertices, so the gather has to check
    // each entry before it reads.
    const std::vector<LodPointIndex> order{5, 4, 0, 3, 1, 2, 99};
    std::vector<PointVertex> out(order.size());
    gatherPointVertices(v, order, out);
    // Stops before the last entry, because v[99] must not be read here either.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        if (order[i] == 4) {
            EXPECT_TRUE(is_hidden(out[i]));
        } else {
            EXPECT_EQ(out[i].x, v[order[i]].x);
            EXPECT_EQ(out[i].z, v[order[i]].z);
        }
    }
    EXPECT_TRUE(is_hidden(out.back())) << "an entry beyond the vertices stays hidden";
}

} // namespace
} // namespace tarvik
