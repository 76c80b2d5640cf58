// The shared tile computations: noise flags, point-density grids and the
// convex hull of a tree's points.

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/tile_kernels.h"
#include "catalog/tile_trees.h"

namespace tarvik {
namespace {

Point at(double x, double y, double z) {
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    return p;
}

NoiseFilterParams spatial(double radius, int min_neighbors) {
    NoiseFilterParams p;
    p.use_spatial = true;
    p.radius = radius;
    p.min_neighbors = min_neighbors;
    return p;
}

TEST(NoiseFlags, MatchABruteForceCountOfNeighbours) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 12.0);
    std::vector<Point> points;
    for (int i = 0; i < 2500; ++i)
        points.push_back(at(u(rng), u(rng), u(rng) * 0.25));
    points.push_back(points[5]); // an exact copy counts as a neighbour
    for (const auto& [radius, needed] : {std::pair{0.7, 3}, std::pair{0.3, 1}, std::pair{1.5, 8}}) {
        const std::vector<std::uint8_t> flags = compute_noise_flags(points, spatial(radius, needed));
        ASSERT_EQ(flags.size(), points.size());
        std::size_t noise = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            int count = 0;
            for (std::size_t j = 0; j < points.size(); ++j) {
                const double dx = double(points[j].x) - points[i].x, dy = double(points[j].y) - points[i].y,
                             dz = double(points[j].z) - points[i].z;
                if (j != i && dx * dx + dy * dy + dz * dz <= radius * radius)
                    ++count;
            }
            EXPECT_EQ(flags[i], count < needed ? 1 : 0) << "point " << i << " radius " << radius;
            noise += flags[i];
        }
        EXPECT_GT(noise, 0u);
        EXPECT_LT(noise, points.size());
    }
}

TEST(NoiseFlags, TinyRadiusHashesCoarseButTestsTheExactDistance) {
    // 0.008 apart across a 0.05 voxel border: neighbours. 0.03 apart inside
    // one voxel: too far for a radius of 0.01.
    const std::vector<Point> points{at(0.046, 0, 0), at(0.054, 0, 0), at(1.01, 0, 0), at(1.04, 0, 0)};
    const std::vector<std::uint8_t> flags = compute_noise_flags(points, spatial(0.01, 1));
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{0, 0, 1, 1}));
    // A radius that is not a usable number finds only coincident points.
    const std::vector<Point> twins{at(3, 3, 3), at(3, 3, 3), at(3.001, 3, 3)};
    for (double bad : {-1.0, std::nan("")})
        EXPECT_EQ(compute_noise_flags(twins, spatial(bad, 1)), (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST(NoiseFlags, HeightLimitsAndSwitches) {
    const std::vector<Point> points{at(0, 0, -1), at(0, 0, 0), at(0, 0, 50), at(0, 0, 80), at(0, 0, 81)};
    NoiseFilterParams off;
    off.use_spatial = false;
    EXPECT_EQ(compute_noise_flags(points, off), std::vector<std::uint8_t>(5, 0));
    NoiseFilterParams limits = off;
    limits.use_min_z = true;
    limits.min_z = 0.0;
    limits.use_max_z = true;
    limits.max_z = 80.0;
    EXPECT_EQ(compute_noise_flags(points, limits), (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
    // With no neighbour required the spatial test flags nothing, and the
    // height limits still apply.
    NoiseFilterParams both = spatial(0.5, 0);
    both.use_max_z = true;
    both.max_z = 60.0;
    EXPECT_EQ(compute_noise_flags(points, both), (std::vector<std::uint8_t>{0, 0, 0, 1, 1}));
    EXPECT_TRUE(compute_noise_flags({}, spatial(1.0, 2)).empty());
}

TEST(NoiseFlags, CheckRunsInEveryPassAndMayStop) {
    std::vector<Point> points;
    for (int i = 0; i < 70'000; ++i)
        points.push_back(at(i % 300, i / 300, 0));
    int calls = 0;
    const auto flags = compute_noise_flags(points, spatial(1.0, 2), [&] { ++calls; });
    EXPECT_EQ(calls, 6); // at 0 and 65,536 in hashing, counting and height passes
    EXPECT_EQ(flags[0], 0);
    int spatial_off_calls = 0;
    NoiseFilterParams off;
    off.use_spatial = false;
    compute_noise_flags(points, off, [&] { ++spatial_off_calls; });
    EXPECT_EQ(spatial_off_calls, 2);
    EXPECT_THROW(compute_noise_flags(points, spatial(1.0, 2), [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

TEST(DensityGrid, CountsPointsPerSquareUnitOverTheRectangle) {
    // Cells of 2 anchored at multiples of 2; the rectangle 1..5 x 1..3 spans
    // columns 0..2 and rows 0..1.
    const std::vector<Point> points{at(1.5, 1.5, 0), at(1.9, 1.1, 0), at(4.5, 2.5, 0), at(4.0, 3.9, 0),
                                    at(-3, 1, 0),    at(5.5, 1, 0),   at(7, 7, 0)};
    const DTMGrid g = point_density_grid(points, 2.0, 1.0, 1.0, 5.0, 3.0);
    ASSERT_EQ(g.cols, 3);
    ASSERT_EQ(g.rows, 2);
    EXPECT_FLOAT_EQ(g.origin_x, 0.0f);
    EXPECT_FLOAT_EQ(g.origin_y, 0.0f);
    EXPECT_FLOAT_EQ(g.cell_size, 2.0f);
    ASSERT_EQ(g.values.size(), 6u);
    EXPECT_FLOAT_EQ(g.values[0], 0.5f); // two points in 4 square units
    EXPECT_FLOAT_EQ(g.values[5], 0.5f); // (4.5, 2.5) and (4.0, 3.9), row 1 column 2
    EXPECT_EQ(g.valid, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 1}));
    EXPECT_TRUE(std::isnan(g.values[1]));
    EXPECT_FLOAT_EQ(g.min_value, 0.25f);
    EXPECT_FLOAT_EQ(g.max_value, 0.5f);
}

TEST(DensityGrid, NarrowEmptyAndDegenerateRectangles) {
    const std::vector<Point> points{at(10.5, 10.5, 0), at(10.2, 12.5, 0)};
    // Exactly one cell wide: one column.
    const DTMGrid one = point_density_grid(points, 1.0, 10.0, 10.0, 11.0, 13.0);
    EXPECT_EQ(one.cols, 1);
    EXPECT_EQ(one.rows, 3);
    for (const auto& [c, x0, y0, x1, y1] : {std::tuple{1.0, 10.0, 10.0, 10.0, 13.0}, std::tuple{1.0, 10.0, 10.0, 11.0, 10.0},
                                            std::tuple{0.0, 10.0, 10.0, 11.0, 13.0}, std::tuple{-1.0, 10.0, 10.0, 11.0, 13.0},
                                            std::tuple{1e-12, -1e6, -1e6, 1e6, 1e6}}) {
        const DTMGrid g = point_density_grid(points, c, x0, y0, x1, y1);
        EXPECT_EQ(g.cols, 0);
        EXPECT_EQ(g.rows, 0);
        EXPECT_FLOAT_EQ(g.cell_size, 1.0f);
        EXPECT_TRUE(g.values.empty());
    }
    // No point inside: the cells stay, without values, so the grid can be written.
    const DTMGrid none = point_density_grid(points, 1.0, 0.0, 0.0, 2.0, 2.0);
    EXPECT_EQ(none.cols, 2);
    EXPECT_EQ(none.rows, 2);
    EXPECT_EQ(none.valid, (std::vector<std::uint8_t>(4, 0)));
    EXPECT_FLOAT_EQ(none.max_value, 0.0f);
}

// Two tiles side by side on a 10 m lattice 5 m off their edges: each keeps the
// cells whose centre lies in its extent, the edge tile also those beyond the
// outer edge, and each cell holds its points per square metre of the world,
// whatever the frame's units.
TEST(DensityGrid, TilesKeepTheCellsTheyOwnAndCountPerSquareMetre) {
    const CatalogRect west{0.0, 0.0, 50.0, 40.0};
    const CatalogRect east{50.0, 0.0, 100.0, 40.0};
    const std::vector<CatalogRect> extents{west, east};
    std::vector<Point> points; // 4 points per square unit over 0..100 x 0..40
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 200; ++i)
            points.push_back(at(i * 0.5 + 0.25, j * 0.5 + 0.25, 0));
    for (const double units_per_metre : {1.0, 3.280839895}) {
        DensityGridOptions o;
        o.anchor_x = o.anchor_y = 5.0;
        o.units_per_metre = units_per_metre;
        o.extents = &extents;
        const DTMGrid a = point_density_grid(points, 10.0, west.min_x, west.min_y, west.max_x, west.max_y, o);
        const DTMGrid b = point_density_grid(points, 10.0, east.min_x, east.min_y, east.max_x, east.max_y, o);
        // West: centres 0 (beyond the outer edge) to 50 (on the shared edge,
        // in both extents); rows: centres 0 to 40. East: centres 50 to 100.
        EXPECT_FLOAT_EQ(a.origin_x, -5.0f);
        EXPECT_FLOAT_EQ(a.origin_y, -5.0f);
        ASSERT_EQ(a.cols, 6);
        ASSERT_EQ(a.rows, 5);
        EXPECT_FLOAT_EQ(b.origin_x, 45.0f);
        EXPECT_EQ(b.cols, 6);
        const double per_square_metre = units_per_metre * units_per_metre;
        for (int r = 0; r < a.rows; ++r)
            for (int c = 0; c < a.cols; ++c) {
                const std::size_t k = static_cast<std::size_t>(r * a.cols + c);
                ASSERT_TRUE(a.valid[k]);
                const double cx = a.origin_x + (c + 0.5) * 10.0;
                const double cy = a.origin_y + (r + 0.5) * 10.0;
                const double covered = (std::min(cx + 5.0, 100.0) - std::max(cx - 5.0, 0.0)) *
                                       (std::min(cy + 5.0, 40.0) - std::max(cy - 5.0, 0.0));
                EXPECT_NEAR(a.values[k], 4.0 * covered / 100.0 * per_square_metre, 1e-4) << cx << " " << cy;
            }
        // The shared column is the same cell, with the same count, in both.
        EXPECT_FLOAT_EQ(a.values[5], b.values[0]);
    }
    DensityGridOptions o;
    o.anchor_x = o.anchor_y = 5.0;
    o.extents = &extents;
    // Points with keep 0 are not counted: the cells stay, without values.
    const std::vector<std::uint8_t> keep(points.size(), 0);
    o.keep = &keep;
    const DTMGrid none = point_density_grid(points, 10.0, west.min_x, west.min_y, west.max_x, west.max_y, o);
    EXPECT_EQ(none.cols, 6);
    EXPECT_EQ(std::count(none.valid.begin(), none.valid.end(), 1), 0);
    // A tile inside another's extent owns no cell: one cell without a value,
    // so that the mosaic takes every cell from its owner.
    o.keep = nullptr;
    const DTMGrid inner = point_density_grid(points, 10.0, 21.0, 11.0, 29.0, 19.0, o);
    EXPECT_EQ(inner.cols, 1);
    EXPECT_EQ(inner.rows, 1);
    EXPECT_EQ(inner.valid, (std::vector<std::uint8_t>{0}));
}

TEST(ConvexHull, ChainsCounterClockwiseWithoutRepeats) {
    using P = BoundaryPoint;
    EXPECT_TRUE(convex_hull_xy({}).empty());
    EXPECT_TRUE(convex_hull_xy({{0, 0}, {1, 1}}).empty());
    EXPECT_EQ(convex_hull_xy({{2, 2}, {0, 0}, {1, 1}}), (std::vector<P>{{0, 0}, {2, 2}}));
    EXPECT_EQ(convex_hull_xy({{1, 1}, {1, 1}, {1, 1}}), (std::vector<P>{{1, 1}}));
    EXPECT_EQ(convex_hull_xy({{3, 1}, {1, 1}, {3, 1}}), (std::vector<P>{{1, 1}, {3, 1}}));
    // Square with an interior point, a point on an edge and a repeated corner.
    EXPECT_EQ(convex_hull_xy({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {2, 2}, {2, 0}, {4, 4}}),
              (std::vector<P>{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
    const std::vector<P> tri = convex_hull_xy({{0, 3}, {5, 0}, {0, 0}, {1, 1}});
    ASSERT_EQ(tri.size(), 3u);
    double area2 = 0.0;
    for (std::size_t i = 0; i < tri.size(); ++i) {
        const P& a = tri[i];
        const P& b = tri[(i + 1) % tri.size()];
        area2 += a.x * b.y - b.x * a.y;
    }
    EXPECT_DOUBLE_EQ(area2, 15.0); // positive: counter-clockwise
    // A crown of many points, or of one point many times, keeps no room
    // beyond its corners: the tile's hulls stay to the end of the run.
    std::vector<P> crown;
    for (int i = 0; i < 4000; ++i)
        crown.push_back({static_cast<double>(i % 40), static_cast<double>(i / 40)});
    const std::vector<P> square = convex_hull_xy(crown);
    EXPECT_EQ(square, (std::vector<P>{{0, 0}, {39, 0}, {39, 99}, {0, 99}}));
    EXPECT_EQ(square.capacity(), square.size());
    const std::vector<P> spot = convex_hull_xy(std::vector<P>(4000, P{7, 7}));
    EXPECT_EQ(spot, (std::vector<P>{{7, 7}}));
    EXPECT_EQ(spot.capacity(), spot.size());
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

TarvikTreeAttribute tree_at(float x, float y, float height = 10.0f)
{
    TarvikTreeAttribute t;
    t.tree_id = 99;
    t.x = x;
    t.y = y;
    t.HMAX = height;
    return t;
}

} // namespace

// A tree that a later tile finds within 1 unit of a tree an earlier tile
// listed is that tree again; trees of one tile are never merged; ids follow
// the list.
TEST(TileTrees, RegistrationListsATreeTwoTilesFoundOnce)
{
    struct Case {
        const char* what;
        std::vector<std::vector<TarvikTreeAttribute>> tiles;
        std::vector<std::pair<float, float>> kept;
    };
    const std::vector<Case> cases = {
        {"both tiles found it", {{tree_at(10.0f, 10.0f)}, {tree_at(10.6f, 10.6f)}}, {{10.0f, 10.0f}}},
        {"just apart", {{tree_at(10.0f, 10.0f)}, {tree_at(11.0f, 10.0f)}}, {{10.0f, 10.0f}, {11.0f, 10.0f}}},
        {"one tile, close", {{tree_at(10.0f, 10.0f), tree_at(10.5f, 10.0f)}}, {{10.0f, 10.0f}, {10.5f, 10.0f}}},
        {"across a cell edge", {{tree_at(-0.1f, 3.0f)}, {tree_at(0.4f, 3.0f)}, {tree_at(5.0f, 5.0f)}},
         {{-0.1f, 3.0f}, {5.0f, 5.0f}}},
    };
    for (const Case& c : cases) {
        const std::vector<TarvikTreeAttribute> trees = register_tile_trees(c.tiles);
        ASSERT_EQ(trees.size(), c.kept.size()) << c.what;
        for (std::size_t i = 0; i < trees.size(); ++i) {
            EXPECT_EQ(trees[i].tree_id, i + 1) << c.what;
            EXPECT_FLOAT_EQ(trees[i].x, c.kept[i].first) << c.what;
            EXPECT_FLOAT_EQ(trees[i].y, c.kept[i].second) << c.what;
        }
    }
}

// Source coordinates with every integer digit and three decimals, never an
// exponent; the sizes with at most six significant digits.
TEST(TileTrees, TreeTableWritesSourceCoordinatesInFull)
{
    PointCloudLoadTransform frame;
    frame.shift_x = -5400000.0;
    frame.shift_y = -4100000.0;
    TarvikTreeAttribute t = tree_at(12.25f, -3.5f, 23.4567891f);
    t.tree_id = 7;
    t.CPA = 31.25f;
    t.CRAD = 3.15f;
    EXPECT_EQ(tile_tree_table_text({t}, frame),
              "tree_id,x,y,height,crown_area,crown_radius\n7,5400012.250,4099996.500,23.4568,31.25,3.15\n");
}

} // namespace tarvik
