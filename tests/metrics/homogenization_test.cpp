#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/point_density_homogenization.h"
#include "support/synthetic_cloud.h"

using namespace tarvik;

namespace {

Point at(double x, double y)
{
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    return p;
}

std::vector<Point> synthetic_points()
{
    test::SyntheticCloudOptions options;
    options.origin_x = 0.0;
    options.origin_y = 0.0;
    options.width = 30.0;
    options.depth = 20.0;
    options.density = 12.0;
    options.tree_count = 4;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    std::vector<Point> points;
    for (const auto& sp : cloud.points)
        points.push_back(at(sp.x, sp.y));
    return points;
}

std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> cell_counts(const std::vector<Point>& points,
                                                                          const std::vector<std::uint64_t>& indices,
                                                                          double a)
{
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> counts;
    for (std::uint64_t i : indices)
        ++counts[{static_cast<std::int64_t>(std::floor(points[i].x / a)),
                  static_cast<std::int64_t>(std::floor(points[i].y / a))}];
    return counts;
}

} // namespace

TEST(Homogenization, CapacityRoundsHalvesAwayFromZeroAndIsAtLeastOne)
{
    struct Case { double a, d; std::uint64_t k; };
    const Case cases[] = {
        {0.5, 3.0, 1},   // 0.75
        {0.1, 1.0, 1},   // 0.01 raised to 1
        {1.0, 8.0, 8},
        {20.0, 4.0, 1600},
        {1.0, 2.5, 3},   // half rounds up
        {1.5, 1.0, 2},   // 2.25
        {1.0, 0.5, 1},   // half rounds up to 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(homogenize_cell_capacity(c.a, c.d), c.k) << c.a << " " << c.d;
}

TEST(Homogenization, KeepsAtMostCapacityPerCellAndAllOfSparseCells)
{
    const std::vector<Point> points = synthetic_points();
    ASSERT_GT(points.size(), 1000u);
    const double a = 1.0;
    const auto kept = homogenize_point_density(points, a, 8.0, 1);
    ASSERT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    ASSERT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());

    std::vector<std::uint64_t> all(points.size());
    for (std::uint64_t i = 0; i < all.size(); ++i)
        all[i] = i;
    const auto before = cell_counts(points, all, a);
    const auto after = cell_counts(points, kept, a);
    bool some_thinned = false;
    for (const auto& [cell, count] : before) {
        const auto it = after.find(cell);
        ASSERT_NE(it, after.end()) << "an occupied cell lost every point";
        EXPECT_EQ(it->second, std::min<std::uint64_t>(count, 8));
        some_thinned = some_thinned || count > 8;
    }
    EXPECT_TRUE(some_thinned);
}

TEST(Homogenization, CellOfAPointFollowsFloorIncludingNegativeCoordinates)
{
    const double a = 2.0;
    // Capacity 1: two points share a cell exactly when only one survives.
    struct Case { double x1, x2; bool same_cell; };
    const Case cases[] = {
        {2 * a, 2.5 * a, true},     // both in cell 2
        {2 * a, 1.9 * a, false},    // cells 2 and 1
        {-0.1 * a, 0.1 * a, false}, // cells -1 and 0
        {-0.1 * a, -0.9 * a, true}, // both in cell -1
    };
    for (const Case& c : cases) {
        const std::vector<Point> pts{at(c.x1, 0.5), at(c.x2, 0.5)};
        const auto kept = homogenize_point_density(pts, a, 0.1, 1);
        EXPECT_EQ(kept.size(), c.same_cell ? 1u : 2u) << c.x1 << " " << c.x2;
    }
    // Cells differing only in y are told apart too, also below zero.
    const std::vector<Point> pts{at(0.5, -0.5), at(0.5, 0.5), at(0.5, -2.5)};
    EXPECT_EQ(homogenize_point_density(pts, a, 0.1, 1).size(), 3u);
}

TEST(Homogenization, ReservoirDrawsComeFromOneSharedSeededGenerator)
{
    // Capacity 1; cell A holds points 0 and 1, cell B points 2 and 3. The
    // second point of a cell replaces the first when the draw over {0, 1} is 0,
    // and the draw is the top bit of the next raw generator output.
    const std::vector<Point> pts{at(0.2, 0.2), at(0.3, 0.3), at(5.2, 0.2), at(5.3, 0.3)};
    for (std::uint32_t seed : {1u, 2u, 7u, 12345u}) {
        std::mt19937_64 reference(seed);
        const std::uint64_t r1 = reference();
        const std::uint64_t r2 = reference();
        const std::uint64_t expect_a = (r1 >> 63) == 0 ? 1 : 0;
        const std::uint64_t expect_b = (r2 >> 63) == 0 ? 3 : 2;
        const auto kept = homogenize_point_density(pts, 1.0, 1.0, seed);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0], expect_a) << seed;
        EXPECT_EQ(kept[1], expect_b) << seed;
    }
}

TEST(Homogenization, SameInputAndSeedGiveSameSortedIndices)
{
    const std::vector<Point> points = synthetic_points();
    const auto first = homogenize_point_density(points, 2.0, 1.5, 1);
    const auto second = homogenize_point_density(points, 2.0, 1.5, 1);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_LT(first.size(), points.size());
    EXPECT_NE(first, homogenize_point_density(points, 2.0, 1.5, 2));
}

TEST(Homogenization, SelectionIsUniformWithinACell)
{
    // Eight points in one cell, capacity 2: each point should survive about a
    // quarter of the time over many seeds.
    std::vector<Point> pts;
    for (int i = 0; i < 8; ++i)
        pts.push_back(at(0.1 * i, 0.1));
    std::vector<int> hits(8, 0);
    const int runs = 4000;
    for (int s = 1; s <= runs; ++s)
        for (std::uint64_t i : homogenize_point_density(pts, 1.0, 2.0, static_cast<std::uint32_t>(s)))
            ++hits[i];
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(hits[i] / static_cast<double>(runs), 0.25, 0.03) << i;
}

TEST(Homogenization, UnusableSizesKeepEveryPointAndEmptyInputGivesNothing)
{
    const std::vector<Point> pts{at(0, 0), at(0.1, 0), at(0.2, 0), at(0.3, 0)};
    const std::vector<std::uint64_t> all{0, 1, 2, 3};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{1.0, 0.0}, {-1.0, 4.0}, {0.0, 4.0}, {1.0, -2.0},
                                               {nan, 4.0}, {1.0, nan},  {inf, 4.0}};
    for (const auto& [a, d] : cases)
        EXPECT_EQ(homogenize_point_density(pts, a, d, 1), all) << a << " " << d;
    EXPECT_TRUE(homogenize_point_density({}, 20.0, 4.0, 1).empty());
}
