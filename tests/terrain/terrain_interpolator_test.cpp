/*
 * Checks terrain interpolation built from support points or from ready triangles: the height
 * inside a triangle, the inverse-distance mean of neighbours and the height of the nearest point.
 * A builder fills a unique_ptr, which the terrain_* functions then query, answering infinity where
 * nothing qualifies. Several scenes sample a known plane, so the exact height is known at every
 * position. Others compare against a brute-force search, or use heights chosen so that a wrong
 * triangle or neighbour stands out. Builders must succeed before a query has anything to answer
 * from, and a failed build leaves the caller's earlier interpolator in place.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {
namespace {

// Linear interpolation over a triangle reproduces a plane whichever way the points are
// triangulated, so a deviation beyond rounding comes from the lookup. Corner values used below:
// (0, 0) gives 50, (10, 0) gives 52 and (0, 10) gives 49.
double plane(double x, double y) { return 0.2 * x - 0.1 * y + 50.0; }

// Builds with default settings unless told otherwise. The check is EXPECT because googletest's
// ASSERT cannot be used in a function that returns a value.
std::unique_ptr<TerrainInterpolator> build_xyz(const std::vector<TerrainWorkPoint>& xyz,
                                               TerrainInterpolatorSettings s = {})
{
    std::unique_ptr<TerrainInterpolator> t;
    EXPECT_TRUE(build_terrain_interpolator_xyz(t, xyz, s));
    return t;
}

TEST(TerrainInterpolator, TinMatchesThePlaneInsideTheHull)
{
    const auto scene = test::make_dtm_scene(0, 0, 50, 50, 1.0, plane);
    auto t = build_xyz(test::ground_xyz(scene));
    ASSERT_TRUE(t->delaunay_tin());
    ASSERT_GT(t->triangle_count(), 4000u);
    test::SyntheticRandom rng(3);
    for (int i = 0; i < 2000; ++i) {
        // Queries stay 2 away from the scene's 0 to 50 bounds, so hull edges play no part; the
        // fixed seed keeps the positions the same in each run.
        const double x = rng.uniform(2, 48), y = rng.uniform(2, 48);
        EXPECT_NEAR(terrain_tin_height(t, x, y, 0.0f), plane(x, y), 1e-4) << x << " " << y;
    }
    // IDW and nearest answer too, and agree with the plane loosely.
    EXPECT_NEAR(terrain_idw_height(t, 25.3, 25.7, 10, 2.0f, 50.0f, 3), plane(25.3, 25.7), 0.3);
    EXPECT_NEAR(terrain_nearest_height(t, 25.3, 25.7, 5.0f), plane(25.3, 25.7), 0.3);
}

// Ground returns on the file's lattice: each cell's four corners share a
// circle, so both diagonals are Delaunay and the sweep order (which follows
// the set's extent) would choose. A tile of the cloud and the whole cloud
// must give one surface wherever the tile holds the cell's corners, so the
// heights of a part of the lattice are the whole lattice's to the bit.
TEST(TerrainInterpolator, APartOfALatticeHasTheWholeLatticesHeights)
{
    // Not a plane: the two diagonals of a cell give different heights.
    const auto z_at = [](int i, int j) {
        // The modulo term is what makes the diagonals matter. The sine depends on i alone and the
        // cosine on j alone, so they cancel in z00 + z11 - z10 - z01, and without the last term
        // both diagonals would give one height. At i = j = 0 the remainders are 0, 2, 3 and 0 for
        // corners 00, 10, 01 and 11, so the sum is -0.05.
        return static_cast<float>(300.0 + 0.8 * std::sin(0.9 * i) + 0.6 * std::cos(1.7 * j) + 0.01 * ((i * 7 + j * 13) % 5));
    };
    std::vector<TerrainWorkPoint> whole, part, wider;
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j) {
            // Multiples of 0.5 of this size are exact in float, so the four corners of a cell lie
            // on one circle exactly and the tie between the diagonals is real, not blurred by
            // rounding.
            const TerrainWorkPoint p{-12.5f + 0.5f * i, -21.0f + 0.5f * j, z_at(i, j)};
            whole.push_back(p);
            wider.push_back(p);
            // The part keeps lattice columns 3 to 37 and rows 8 to 51. Its complete cells
            // therefore start at 3 to 36 and 8 to 50, which are the bounds of the query loops
            // below.
            if (i >= 3 && i <= 37 && j >= 8 && j <= 51)
                part.push_back(p);
        }
    // One far point: another seed circle and sweep order for the same cells.
    wider.push_back({60.0f, 41.0f, 310.0f});
    auto of_whole = build_xyz(whole), of_part = build_xyz(part), of_wider = build_xyz(wider);
    ASSERT_TRUE(of_whole->delaunay_tin() && of_part->delaunay_tin() && of_wider->delaunay_tin());
    std::size_t asked = 0, part_differs = 0, wider_differs = 0;
    for (int i = 3; i < 37; ++i)
        for (int j = 8; j < 51; ++j)
            for (const auto& [u, v] : {std::pair{0.2, 0.7}, std::pair{0.7, 0.2}}) {
                // The offsets (0.2, 0.7) and (0.7, 0.2) lie well off both diagonals. Swapping the
                // diagonal changes the height there by 0.2 * (z00 + z11 - z10 - z01), which is
                // 0.01 in size for the cell at i = j = 0, far above float rounding near 300.
                const double x = -12.5 + 0.5 * (i + u), y = -21.0 + 0.5 * (j + v);
                const float h = terrain_tin_height(of_whole, x, y, 0.0f);
                ASSERT_TRUE(std::isfinite(h)) << x << " " << y;
                ++asked;
                // Compared with != and no tolerance, since the claim is equality to the bit.
                // Differences are counted, so a failure reports one total and not thousands of
                // lines.
                part_differs += terrain_tin_height(of_part, x, y, 0.0f) != h;
                wider_differs += terrain_tin_height(of_wider, x, y, 0.0f) != h;
            }
    EXPECT_EQ(asked, 34u * 43u * 2u);
    EXPECT_EQ(part_differs, 0u) << "of " << asked << " positions, the part's TIN took other diagonals";
    EXPECT_EQ(wider_differs, 0u) << "of " << asked << " positions, a far point changed the diagonals";
}

TEST(TerrainInterpolator, EdgeTolerantLookupJustOutsideTheHullOnlyForOwnTriangulation)
{
    // One triangle A(0,0), B(10,0), C(0,10): A's barycentric weight at (5+d, 5+d) is -d/5.
    const std::vector<TerrainWorkPoint> xyz = {{0, 0, static_cast<float>(plane(0, 0))},
                                               {10, 0, static_cast<float>(plane(10, 0))},
                                               {0, 10, static_cast<float>(plane(0, 10))}};
    auto t = build_xyz(xyz);
    ASSERT_EQ(t->triangle_count(), 1u);
    const double x = 5.0 + 5e-4, y = 5.0 + 5e-4; // weight -1e-4
    // The strict lookup refuses the weight of -1e-4, while the tolerant one accepts it and
    // continues the triangle's plane. terrain_tin_height must return the tolerant answer for a TIN
    // the interpolator triangulated itself.
    EXPECT_TRUE(std::isinf(t->tin_height(x, y, 0.0f)));
    const float tolerant = t->tin_height_extrapolated(x, y, 0.0f);
    ASSERT_TRUE(std::isfinite(tolerant));
    EXPECT_NEAR(tolerant, plane(x, y), 1e-4);
    EXPECT_EQ(terrain_tin_height(t, x, y, 0.0f), tolerant);
    // Farther out than the tolerance: nothing.
    EXPECT_TRUE(std::isinf(t->tin_height_extrapolated(5.01, 5.01, 0.0f)));

    // The same three corners are given as a ready triangle, so only the origin of the TIN differs.
    // The point accepted above is now refused, because terrain_tin_height does not turn to the
    // tolerant lookup for triangles supplied by the caller.
    std::unique_ptr<TerrainInterpolator> from_triangles;
    const std::vector<TerrainTriangle> tris = {{xyz[0].x, xyz[0].y, xyz[0].z, xyz[1].x, xyz[1].y, xyz[1].z, xyz[2].x,
                                                xyz[2].y, xyz[2].z}};
    ASSERT_TRUE(build_terrain_interpolator_triangles(from_triangles, tris, {}));
    EXPECT_FALSE(from_triangles->delaunay_tin());
    EXPECT_TRUE(std::isinf(terrain_tin_height(from_triangles, x, y, 0.0f)));
    EXPECT_NEAR(terrain_tin_height(from_triangles, 2.0, 3.0, 0.0f), plane(2, 3), 1e-4);
    // The triangle's corners also become support points, which the neighbour lookups need.
    EXPECT_EQ(from_triangles->support().size(), 3u);
}

TEST(TerrainInterpolator, EdgeLimitAppliesToBothLookups)
{
    // The longest side is sqrt(10.5 * 10.5 + 3 * 3), about 10.92. A limit of 10 therefore rules
    // the triangle out, even for a point well inside it, and a limit of 11 lets it answer.
    const std::vector<TerrainWorkPoint> xyz = {{0, 0, 1}, {10.5f, 0, 1}, {0, 3, 1}};
    auto t = build_xyz(xyz);
    EXPECT_TRUE(std::isinf(terrain_tin_height(t, 1.0, 1.0, 10.0f)));
    EXPECT_TRUE(std::isinf(t->tin_height_extrapolated(1.0, 1.0, 10.0f)));
    EXPECT_FLOAT_EQ(terrain_tin_height(t, 1.0, 1.0, 11.0f), 1.0f);
    TerrainInterpolatorSettings s;
    s.tin_max_edge = 10.0f; // the interpolator's own limit when the caller gives none
    auto limited = build_xyz(xyz, s);
    EXPECT_TRUE(std::isinf(terrain_tin_height(limited, 1.0, 1.0, 0.0f)));
}

TEST(TerrainInterpolator, HugeTriangleGoesToTheLargeListAndStillAnswers)
{
    std::vector<TerrainTriangle> tris;
    const auto z = [](float x, float y) { return static_cast<float>(plane(x, y)); };
    // A strip 100 long and 50 deep, cut into 0.5 squares of two triangles each: 40,000 small
    // triangles that favour a fine index, against which the one added afterwards is enormous.
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 200; ++c) {
            const float x0 = c * 0.5f, y0 = r * 0.5f, x1 = x0 + 0.5f, y1 = y0 + 0.5f;
            tris.push_back({x0, y0, z(x0, y0), x1, y0, z(x1, y0), x1, y1, z(x1, y1)});
            tris.push_back({x0, y0, z(x0, y0), x1, y1, z(x1, y1), x0, y1, z(x0, y1)});
        }
    tris.push_back({0, 50, 500, 100, 50, 500, 50, 100, 500}); // flat at 500 m above the strip
    std::unique_ptr<TerrainInterpolator> t;
    ASSERT_TRUE(build_terrain_interpolator_triangles(t, tris, {}));
    EXPECT_EQ(t->large_triangle_count(), 1u);
    // The number of index cells stays bounded however small the triangles are compared with the
    // extent.
    EXPECT_LE(static_cast<long>(t->index_columns()) * t->index_rows(), 1000000L);
    // At y = 70 the big triangle spans x from 20 to 80, so (50, 70) is inside it and above the
    // strip. The next query lies in the strip, which the big triangle does not reach.
    EXPECT_FLOAT_EQ(t->tin_height(50.0, 70.0, 0.0f), 500.0f);
    EXPECT_NEAR(t->tin_height(30.1, 20.2, 0.0f), plane(30.1, 20.2), 1e-4);
    EXPECT_FLOAT_EQ(t->tin_height_extrapolated(50.0, 99.0, 0.0f), 500.0f);
    // Outside the index rectangle nothing answers, even near a hull edge.
    EXPECT_TRUE(std::isinf(t->tin_height(50.0, 100.0001, 0.0f)));
    EXPECT_TRUE(std::isinf(t->tin_height_extrapolated(50.0, 100.0001, 0.0f)));
}

TEST(TerrainInterpolator, CrowdedCellAnswersWithItsLowestNumberedTriangle)
{
    // A fan of sixteen small triangles (numbers 0 to 15) around (50, 50) and two
    // big flat triangles at 500 m (16, 17) whose boxes reach the fan's index
    // cell: the cell lists eighteen candidates, tested as two groups of eight in
    // single precision and two leftovers in double precision.
    std::vector<TerrainTriangle> tris;
    const auto z = [](double x, double y) { return static_cast<float>(plane(x, y)); };
    const double pi = 3.14159265358979323846;
    // Triangle i covers the angles from 22.5 * i to 22.5 * (i + 1) degrees at radius 0.5.
    // Neighbours compute their shared corner from the same angle, so no gap opens between them.
    for (int i = 0; i < 16; ++i) {
        const double a0 = 2 * pi * i / 16, a1 = 2 * pi * (i + 1) / 16;
        const float x0 = static_cast<float>(50 + 0.5 * std::cos(a0)), y0 = static_cast<float>(50 + 0.5 * std::sin(a0));
        const float x1 = static_cast<float>(50 + 0.5 * std::cos(a1)), y1 = static_cast<float>(50 + 0.5 * std::sin(a1));
        tris.push_back({50, 50, z(50, 50), x0, y0, z(x0, y0), x1, y1, z(x1, y1)});
    }
    // The two big triangles split the whole square along x + y = 100, which runs through the fan's
    // centre. Every query in the fan is therefore also covered at 500, while the plane is near 55
    // there, so a wrong choice cannot go unnoticed.
    tris.push_back({0, 0, 500, 100, 0, 500, 0, 100, 500});
    tris.push_back({100, 0, 500, 100, 100, 500, 0, 100, 500});
    std::unique_ptr<TerrainInterpolator> t;
    ASSERT_TRUE(build_terrain_interpolator_triangles(t, tris, {}));
    // Both big triangles must be listed in the index cells themselves; in the separate large list
    // they would not compete with the fan inside one cell.
    EXPECT_EQ(t->large_triangle_count(), 0u);
    for (int i = 0; i < 16; ++i) {
        const double a = 2 * pi * (i + 0.5) / 16; // inside fan triangle i
        // Radius 0.3 stays inside the fan, whose outer edges come no nearer to the centre than 0.5
        // * cos(11.25 degrees), about 0.49.
        const double x = 50 + 0.3 * std::cos(a), y = 50 + 0.3 * std::sin(a);
        EXPECT_NEAR(t->tin_height(x, y, 0.0f), plane(x, y), 1e-4) << i;
        EXPECT_NEAR(t->tin_height_extrapolated(x, y, 0.0f), plane(x, y), 1e-4) << i;
    }
    // Inside the cell but outside the fan only a big triangle answers.
    EXPECT_FLOAT_EQ(t->tin_height(50.7, 50.0, 0.0f), 500.0f);
    EXPECT_FLOAT_EQ(t->tin_height(52.0, 51.0, 0.0f), 500.0f);
    // A limit that rules out the big triangles leaves the fan alone.
    EXPECT_TRUE(std::isinf(t->tin_height(52.0, 51.0, 5.0f)));
    EXPECT_NEAR(t->tin_height(50.1, 50.05, 5.0f), plane(50.1, 50.05), 1e-4);
}

TEST(TerrainInterpolator, BuildersMergeDuplicatesAndRejectBadInput)
{
    std::unique_ptr<TerrainInterpolator> t;
    // The two points at (1, 1) merge into one that keeps the lower height, 3, so four inputs leave
    // three support points.
    ASSERT_TRUE(build_terrain_interpolator_xyz(t, {{1, 1, 5}, {1, 1, 3}, {2, 1, 4}, {1, 2, 7}}, {}));
    ASSERT_EQ(t->support().size(), 3u);
    EXPECT_EQ(terrain_nearest_height(t, 1.0, 1.0, 0.5f), 3.0f);

    // Each rejected build below must leave `t` pointing at the interpolator built above, so a
    // caller can keep using its old terrain after a failure. The inputs are no points, a mask
    // shorter than the points, a NaN coordinate, a triangle without area and an empty cloud.
    TerrainInterpolator* before = t.get();
    EXPECT_FALSE(build_terrain_interpolator_xyz(t, {}, {}));
    EXPECT_FALSE(build_terrain_interpolator_masked_xyz(t, {{0, 0, 0}, {1, 0, 0}}, {1}, {}));
    EXPECT_FALSE(build_terrain_interpolator_xyz(t, {{std::nanf(""), 0, 0}}, {}));
    EXPECT_FALSE(build_terrain_interpolator_triangles(t, {{0, 0, 0, 1, 1, 0, 2, 2, 0}}, {})); // collinear
    std::vector<Point> none;
    EXPECT_FALSE(build_terrain_interpolator(t, none, nullptr, nullptr, false, {2}, {}));
    EXPECT_EQ(t.get(), before);

    // Points: the mask wins when it has one byte per point, else the classes.
    std::vector<Point> pts(4);
    // Points 0 and 1 have class 2 and the others class 1, while the full mask picks points 2 and
    // 3. Both selections contain two points, so the heights have to tell which rule was used.
    for (int i = 0; i < 4; ++i) {
        pts[i].x = static_cast<float>(i);
        pts[i].y = static_cast<float>(i * i);
        pts[i].z = 10.0f + i;
        pts[i].classification = i < 2 ? 2 : 1;
    }
    const std::vector<std::uint8_t> mask = {0, 0, 1, 1};
    const std::vector<float> z_override = {1, 2, 3, 4};
    ASSERT_TRUE(build_terrain_interpolator(t, pts, &z_override, &mask, true, {2}, {}));
    EXPECT_EQ(t->support().size(), 2u);
    // Point 2 comes first under the mask, and its height is the override 3, not its own 12.
    EXPECT_EQ(t->support()[0].z, 3.0f);
    const std::vector<std::uint8_t> short_mask = {1};
    ASSERT_TRUE(build_terrain_interpolator(t, pts, nullptr, &short_mask, true, {2}, {}));
    EXPECT_EQ(t->support().size(), 2u);
    // A mask of one byte for four points is ignored and the classes decide: points 0 and 1, the
    // second with its own height of 10 + 1.
    EXPECT_EQ(t->support()[1].z, 11.0f);

    // Two or fewer support points: no TIN, IDW still answers.
    ASSERT_TRUE(build_terrain_interpolator_xyz(t, {{0, 0, 1}, {1, 0, 3}}, {}));
    EXPECT_FALSE(t->delaunay_tin());
    EXPECT_TRUE(std::isinf(terrain_tin_height(t, 0.5, 0.0, 0.0f)));
    // Both points are 0.5 away, so their weights are equal and the mean is (1 + 3) / 2 = 2. The
    // following queries fail in turn: three neighbours wanted but two present, no neighbours
    // allowed, and a radius of 0 that reaches neither point.
    EXPECT_NEAR(terrain_idw_height(t, 0.5, 0.0, 4, 2.0f, 5.0f, 1), 2.0f, 1e-6);
    EXPECT_TRUE(std::isinf(terrain_idw_height(t, 0.5, 0.0, 4, 2.0f, 5.0f, 3)));
    EXPECT_TRUE(std::isinf(terrain_idw_height(t, 0.5, 0.0, 0, 2.0f, 5.0f, 1)));
    EXPECT_TRUE(std::isinf(terrain_idw_height(t, 0.5, 0.0, 4, 2.0f, 0.0f, 1)));

    // A null pointer and an interpolator that was made but never filled both answer "no value", so
    // the free functions can be called before any build.
    std::unique_ptr<TerrainInterpolator> never_built;
    EXPECT_TRUE(std::isinf(terrain_tin_height(never_built, 0, 0, 0)));
    EXPECT_TRUE(std::isinf(terrain_idw_height(never_built, 0, 0, 4, 2, 5, 1)));
    EXPECT_TRUE(std::isinf(terrain_nearest_height(make_terrain_interpolator(), 0, 0, 5)));
}

TEST(TerrainInterpolator, SupportBuilderTakesTheVectorOver)
{
    std::vector<TerrainWorkPoint> support = {{0, 0, 1}, {4, 0, 2}, {0, 4, 3}, {4, 4, 4}};
    std::unique_ptr<TerrainInterpolator> t;
    ASSERT_TRUE(build_terrain_interpolator_support(t, support, {}));
    // The builder empties the caller's vector, so its contents must not be used after the call;
    // the points are then found through support().
    EXPECT_TRUE(support.empty());
    EXPECT_EQ(t->support().size(), 4u);
    EXPECT_TRUE(t->delaunay_tin());
}

TEST(TerrainInterpolator, NeighbourGridCellSizeFollowsTheSearchRadius)
{
    struct Case { float rmax; double index; double expected; };
    // With an index size of 0 these cases fit rmax / 8 held between 1 and 10: 2 / 8 = 0.25 becomes
    // 1, 50 / 8 = 6.25 stays, and 200 / 8 = 25 becomes 10. A size given explicitly wins over the
    // radius, but 0.01 is raised to 0.05.
    const Case cases[] = {{2.0f, 0.0, 1.0}, {50.0f, 0.0, 6.25}, {200.0f, 0.0, 10.0}, {50.0f, 0.01, 0.05}, {50.0f, 3.0, 3.0}};
    for (const Case& c : cases) {
        TerrainInterpolatorSettings s;
        s.idw_rmax = c.rmax;
        s.index_cell_size = c.index;
        // Only the neighbour grid is examined, and two points could not form a triangle anyway.
        s.build_tin = false;
        std::unique_ptr<TerrainInterpolator> t;
        ASSERT_TRUE(build_terrain_interpolator_xyz(t, {{0, 0, 0}, {3, 3, 1}}, s));
        EXPECT_DOUBLE_EQ(t->neighbor_grid().cell_size(), c.expected) << c.rmax << " " << c.index;
    }
}

TEST(TerrainInterpolator, FindNearestMatchesBruteForce)
{
    test::SyntheticRandom rng(11);
    std::vector<TerrainWorkPoint> pts;
    for (int i = 0; i < 10000; ++i)
        pts.push_back({static_cast<float>(rng.uniform(0, 200)), static_cast<float>(rng.uniform(0, 200)),
                       static_cast<float>(rng.uniform(0, 10))});
    TerrainNeighborGrid grid;
    grid.build(&pts, 6.25);
    std::vector<TerrainNeighbor> out;
    // The pairs let different limits decide. A radius of 3 holds about 7 of these points on
    // average, so it often ends the search before 8 are found, while 1000 reaches all of them and
    // leaves only the count.
    const std::pair<int, double> settings[] = {{1, 5.0}, {8, 3.0}, {10, 50.0}, {20, 12.5}, {64, 1000.0}};
    for (const auto& [k, radius] : settings) {
        for (int q = 0; q < 60; ++q) {
            // Queries reach 20 beyond the points on each side, so the search must also work from
            // outside the grid.
            const double x = rng.uniform(-20, 220), y = rng.uniform(-20, 220);
            grid.find_nearest(x, y, k, radius, out);
            std::vector<float> brute;
            for (const TerrainWorkPoint& p : pts) {
                const double dx = static_cast<double>(p.x) - x, dy = static_cast<double>(p.y) - y;
                // The radius test is done in double and only the stored value is narrowed to
                // float. The exact comparison below relies on the grid rounding in the same way.
                const double d2 = dx * dx + dy * dy;
                if (d2 <= radius * radius)
                    brute.push_back(static_cast<float>(d2));
            }
            std::sort(brute.begin(), brute.end());
            if (brute.size() > static_cast<std::size_t>(k))
                brute.resize(static_cast<std::size_t>(k));
            ASSERT_EQ(out.size(), brute.size()) << k << " " << radius;
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].distance_sq, brute[i]);
                if (i) {
                    EXPECT_LE(out[i - 1].distance_sq, out[i].distance_sq);
                }
            }
        }
    }
}

// Points on a lattice whose lines are the grid's cell edges, queried on
// those edges, at the points and between them: many neighbours at one
// distance and points on the very edge of a cell the search may pass over.
TEST(TerrainInterpolator, FindNearestOnCellEdgesKeepsEveryNearestDistance)
{
    std::vector<TerrainWorkPoint> pts;
    for (int row = 0; row <= 40; ++row)
        for (int col = 0; col <= 40; ++col)
            pts.push_back({4000.0f + 0.5f * static_cast<float>(col), 7000.0f + 0.5f * static_cast<float>(row),
                           static_cast<float>(row + col)});
    TerrainNeighborGrid grid;
    grid.build(&pts, 2.0);
    std::vector<TerrainNeighbor> out;
    // Seen from a lattice point, the nearest distances hold 1, 4, 4 and 4 points, so 1, 5, 9 and
    // 13 end a complete ring, while 4 and 30 cut through points at equal distance.
    for (const int k : {1, 4, 5, 9, 13, 30}) {
        for (const double radius : {0.5, 1.0, 2.0, 3.75, 100.0}) {
            for (int q = 0; q < 90; ++q) {
                // Queries start 2 outside the lattice and advance by 0.25 in x and, every third
                // query, by 0.75 in y. Every seventh is pushed 1e-4 off the line, to cover
                // positions just beside a cell edge as well as on it.
                const double x = 3998.0 + 0.25 * (q % 30) + (q % 7 == 0 ? 1e-4 : 0.0);
                const double y = 6998.0 + 0.75 * (q / 3) * 1.0;
                grid.find_nearest(x, y, k, radius, out);
                std::vector<float> brute;
                for (const TerrainWorkPoint& p : pts) {
                    const double dx = static_cast<double>(p.x) - x, dy = static_cast<double>(p.y) - y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 <= radius * radius)
                        brute.push_back(static_cast<float>(d2));
                }
                std::sort(brute.begin(), brute.end());
                if (brute.size() > static_cast<std::size_t>(k))
                    brute.resize(static_cast<std::size_t>(k));
                ASSERT_EQ(out.size(), brute.size()) << k << " " << radius << " at " << x << ", " << y;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    EXPECT_EQ(out[i].distance_sq, brute[i]) << k << " " << radius << " at " << x << ", " << y;
                    // Among equally distant points the grid may pick others than the brute-force
                    // list, so indices cannot be compared. Recomputing the distance from the
                    // returned index still proves that index and distance belong together.
                    const TerrainWorkPoint& p = pts[out[i].index];
                    const double dx = static_cast<double>(p.x) - x, dy = static_cast<double>(p.y) - y;
                    EXPECT_EQ(out[i].distance_sq, static_cast<float>(dx * dx + dy * dy));
                }
            }
        }
    }
}

TEST(TerrainInterpolator, QueryAtASupportPointReturnsItsHeight)
{
    // Heights follow x * y, so neighbours differ and blending them in would generally change the
    // result.
    const auto scene = test::make_dtm_scene(0, 0, 20, 20, 1.0, [](double x, double y) { return x * y; });
    const auto xyz = test::ground_xyz(scene);
    auto t = build_xyz(xyz);
    const TerrainWorkPoint& p = t->support()[57];
    // Inverse-distance weighting has no finite weight at distance 0, so the point's own height
    // must come back exactly, not as a mean, even with ten neighbours allowed.
    EXPECT_EQ(terrain_idw_height(t, p.x, p.y, 10, 2.0f, 50.0f, 3), p.z);
    EXPECT_EQ(terrain_nearest_height(t, p.x, p.y, 1.0f), p.z);
}

TEST(TerrainInterpolator, ThreadBuffersDoNotLeakBetweenInterpolators)
{
    // Each interpolator is flat at its own height, 1 or 9, so a single neighbour left over from
    // the other would shift the mean.
    auto a = build_xyz({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}});
    auto b = build_xyz({{0, 0, 9}, {1, 0, 9}, {0, 1, 9}, {1, 1, 9}, {2, 2, 9}});
    // The queries alternate, with the larger result first: `b` can supply five neighbours, then
    // `a` asks for two. Repeating the round also lets `b` follow `a`.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(terrain_idw_height(b, 0.3, 0.3, 20, 2, 10, 1), 9.0f);
        EXPECT_FLOAT_EQ(terrain_idw_height(a, 0.3, 0.3, 2, 2, 10, 1), 1.0f);
        EXPECT_FLOAT_EQ(terrain_nearest_height(b, 2.1, 2.1, 1), 9.0f);
        // The nearest point of `a` is about 2.37 away, outside the radius of 1, so an answer here
        // could only come from the query on `b` just before.
        EXPECT_TRUE(std::isinf(terrain_nearest_height(a, 2.1, 2.1, 1)));
    }
}

} // namespace
} // namespace tarvik
