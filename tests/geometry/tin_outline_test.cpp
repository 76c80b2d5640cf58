#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/sweep_hull.h"
#include "geometry/tin_outline.h"

namespace {

using tarvik::delaunay_triangulate;
using tarvik::remove_outer_triangles;
using tarvik::TriangleIndices;

// Points on a 1 m lattice over a 100 x 100 m square, less those `keep`
// refuses. Inner points are jittered a little, so that no four are cocircular;
// the outermost rows and columns sit exactly on the square's edges, so its
// hull has 1 m edges.
template <class Keep>
void lattice(std::vector<double>& xs, std::vector<double>& ys, Keep keep)
{
    for (int j = 0; j <= 100; ++j)
        for (int i = 0; i <= 100; ++i) {
            const bool rim = i == 0 || j == 0 || i == 100 || j == 100;
            const double x = i + (rim ? 0.0 : 0.01 * std::sin(i * 1.3 + j * 0.7));
            const double y = j + (rim ? 0.0 : 0.01 * std::cos(i * 0.5 + j * 1.1));
            if (keep(x, y)) {
                xs.push_back(x);
                ys.push_back(y);
            }
        }
}

double area(const std::vector<TriangleIndices>& tris, const std::vector<double>& xs, const std::vector<double>& ys)
{
    double sum = 0.0;
    for (const TriangleIndices& t : tris)
        sum += 0.5 * std::fabs((xs[t[1]] - xs[t[0]]) * (ys[t[2]] - ys[t[0]]) -
                               (xs[t[2]] - xs[t[0]]) * (ys[t[1]] - ys[t[0]]));
    return sum;
}

// Whether a triangle covers (x, y).
bool covered(const std::vector<TriangleIndices>& tris, const std::vector<double>& xs, const std::vector<double>& ys,
             double x, double y)
{
    for (const TriangleIndices& t : tris) {
        auto side = [&](int a, int b) {
            return (xs[t[b]] - xs[t[a]]) * (y - ys[t[a]]) - (ys[t[b]] - ys[t[a]]) * (x - xs[t[a]]);
        };
        if (side(0, 1) >= 0.0 && side(1, 2) >= 0.0 && side(2, 0) >= 0.0)
            return true;
    }
    return false;
}

TEST(TinOutline, PeelsTheBridgeOverANotchAndKeepsHolesAndShortHulls)
{
    // A 60 m deep, 40 m wide notch cut into the east side, open to the outside,
    // and a 30 m hole in the west half, closed all round.
    std::vector<double> xs, ys;
    lattice(xs, ys, [](double x, double y) {
        const bool notch = x > 40.5 && y > 30.5 && y < 69.5;
        const bool hole = x > 10.5 && x < 39.5 && y > 35.5 && y < 64.5;
        return !notch && !hole;
    });
    std::vector<TriangleIndices> tris = delaunay_triangulate(xs, ys);
    ASSERT_TRUE(covered(tris, xs, ys, 70.0, 50.0)) << "the hull bridges the notch";
    const double before = area(tris, xs, ys);

    const std::size_t removed = remove_outer_triangles(tris, xs, ys, 20.0);
    EXPECT_GT(removed, 0u);
    EXPECT_FALSE(covered(tris, xs, ys, 70.0, 50.0));
    EXPECT_FALSE(covered(tris, xs, ys, 50.0, 35.0));
    // What was removed lies in the notch (60 x 40 m between its lattice
    // points), and fills it but for the corners that triangles with edges
    // under 20 m still close.
    const double peeled = before - area(tris, xs, ys);
    EXPECT_LE(peeled, 60.0 * 40.0 + 1e-6);
    EXPECT_GT(peeled, 0.85 * 60.0 * 40.0);
    // The hole has no outer edge to start from; the data around it stays.
    EXPECT_TRUE(covered(tris, xs, ys, 25.0, 50.0));
    EXPECT_TRUE(covered(tris, xs, ys, 80.0, 20.0));

    // A limit above the notch's width leaves the bridge.
    std::vector<TriangleIndices> wide = delaunay_triangulate(xs, ys);
    EXPECT_EQ(remove_outer_triangles(wide, xs, ys, 100.0), 0u);
    EXPECT_TRUE(covered(wide, xs, ys, 70.0, 50.0));
}

TEST(TinOutline, AGapACutOpensIsKeptWhileTheOutlinesNotchesArePeeled)
{
    // A gap 40 m wide running in from the east side, and a notch 30 m wide
    // cut into the north side. With the east side a cut through a larger set
    // (the window of a tile), the gap is a hole of that set, which its
    // triangulation spans; the north notch stays a bay of the outline.
    std::vector<double> xs, ys;
    lattice(xs, ys, [](double x, double y) {
        const bool gap = x > 40.5 && y > 20.5 && y < 59.5;
        const bool notch = x > 10.5 && x < 39.5 && y > 70.5;
        return !gap && !notch;
    });
    const std::vector<TriangleIndices> all = delaunay_triangulate(xs, ys);
    ASSERT_TRUE(covered(all, xs, ys, 70.0, 40.0));
    ASSERT_TRUE(covered(all, xs, ys, 25.0, 90.0));

    tarvik::OutlineCuts east;
    east.min_x = 0.0, east.min_y = 0.0, east.max_x = 100.0, east.max_y = 100.0;
    east.band = 20.0;
    east.east = true;
    tarvik::OutlineCuts west = east;
    west.east = false;
    west.west = true;
    struct Case {
        const char* name;
        const tarvik::OutlineCuts* cuts;
        bool gap_spanned;
    };
    const Case cases[] = {
        {"no cuts", nullptr, false},
        {"the east side a cut", &east, true},
        {"another side a cut", &west, false},
    };
    for (const Case& c : cases) {
        std::vector<TriangleIndices> tris = all;
        remove_outer_triangles(tris, xs, ys, 20.0, c.cuts);
        EXPECT_EQ(covered(tris, xs, ys, 70.0, 40.0), c.gap_spanned) << c.name;
        EXPECT_EQ(covered(tris, xs, ys, 95.0, 40.0), c.gap_spanned) << c.name;
        EXPECT_FALSE(covered(tris, xs, ys, 25.0, 90.0)) << c.name << ": the north notch is peeled";
        EXPECT_TRUE(covered(tris, xs, ys, 80.0, 80.0)) << c.name;
    }
}

TEST(TinOutline, ConvexDataAndEmptyInputsAreLeftAsTheyAre)
{
    std::vector<double> xs, ys;
    lattice(xs, ys, [](double, double) { return true; });
    std::vector<TriangleIndices> tris = delaunay_triangulate(xs, ys);
    const std::vector<TriangleIndices> copy = tris;
    EXPECT_EQ(remove_outer_triangles(tris, xs, ys, 2.0), 0u);
    EXPECT_EQ(tris, copy);

    std::vector<TriangleIndices> none;
    EXPECT_EQ(remove_outer_triangles(none, xs, ys, 2.0), 0u);
    EXPECT_EQ(remove_outer_triangles(tris, xs, ys, std::nan("")), 0u);
    EXPECT_EQ(tris, copy);
}

// An edge shared by more than two triangles (a mesh that is no plain
// triangulation) is never an outer edge, whichever way round each triangle
// names it; an edge of one triangle is, and peels it when too long.
TEST(TinOutline, AnEdgeOfThreeTrianglesIsNeverOuter)
{
    // The 10 m edge 0-1 with three apexes near its middle: every other edge
    // is about 5 m long.
    const std::vector<double> xs = {0.0, 10.0, 5.0, 5.0, 5.0, 20.0};
    const std::vector<double> ys = {0.0, 0.0, 1.0, -1.0, 0.5, 0.0};
    std::vector<TriangleIndices> tris = {{0, 1, 2}, {1, 0, 3}, {4, 0, 1}};
    const std::vector<TriangleIndices> copy = tris;
    EXPECT_EQ(remove_outer_triangles(tris, xs, ys, 6.0), 0u);
    EXPECT_EQ(tris, copy);

    // With the third triangle gone the edge is shared by two: still inner.
    std::vector<TriangleIndices> two = {{0, 1, 2}, {1, 0, 3}};
    EXPECT_EQ(remove_outer_triangles(two, xs, ys, 6.0), 0u);
    // A triangle hanging on by a 10 m edge of its own is peeled.
    std::vector<TriangleIndices> hanging = {{0, 1, 2}, {1, 0, 3}, {1, 5, 2}};
    EXPECT_EQ(remove_outer_triangles(hanging, xs, ys, 9.0), 1u);
    EXPECT_EQ(hanging, (std::vector<TriangleIndices>{{0, 1, 2}, {1, 0, 3}}));
}

} // namespace
