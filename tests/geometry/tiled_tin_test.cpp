#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/sweep_hull.h"
#include "geometry/tiled_tin.h"
#include "tests/geometry/triangulation_checks.h"

namespace {

using tarvik::build_delaunay_triangles;
using tarvik::delaunay_triangulate;

struct Cloud {
    std::vector<double> xs, ys;
};

// A million points spread evenly over 1000 m x 1000 m: one per square metre,
// jittered inside its cell so that no four are cocircular. The outermost rows and
// columns sit exactly on the extent's edges, so the hull has short edges; with
// uniform random points the hull edges run hundreds of metres, far beyond any
// tile margin, and the hull triangles of a tile cannot match the single call.
const Cloud& million_points()
{
    static const Cloud cloud = [] {
        Cloud c;
        std::mt19937_64 rng(1234);
        std::uniform_real_distribution<double> jitter(0.05, 0.95);
        c.xs.reserve(1000000);
        c.ys.reserve(1000000);
        for (int i = 0; i < 1000; ++i) {
            for (int j = 0; j < 1000; ++j) {
                double x = i + jitter(rng) * (1000.0 / 999.0), y = j + jitter(rng) * (1000.0 / 999.0);
                if (i == 0) x = 0.0;
                if (i == 999) x = 1000.0;
                if (j == 0) y = 0.0;
                if (j == 999) y = 1000.0;
                c.xs.push_back(500000.0 + x);
                c.ys.push_back(6000000.0 + y);
            }
        }
        // Input order must not matter: shuffle as a real cloud would come.
        for (std::size_t k = c.xs.size() - 1; k > 0; --k) {
            const std::size_t r = static_cast<std::size_t>(rng() % (k + 1));
            std::swap(c.xs[k], c.xs[r]);
            std::swap(c.ys[k], c.ys[r]);
        }
        return c;
    }();
    return cloud;
}

// The single call on the million points, computed once for the tests that compare.
const std::vector<tarvik::TriangleIndices>& million_single()
{
    static const std::vector<tarvik::TriangleIndices> tris = delaunay_triangulate(million_points().xs, million_points().ys);
    return tris;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1); else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST(TiledTin, PlansFiveByFiveTilesForAMillionPoints)
{
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    const Cloud& c = million_points();
    const auto plan = tarvik::plan_tin_tiles(c.xs, c.ys);
    ASSERT_TRUE(plan.tiled);
    EXPECT_EQ(plan.cols, 5);
    EXPECT_EQ(plan.rows, 5);
    EXPECT_NEAR(plan.tile_side, 204.1, 0.1);
    EXPECT_NEAR(plan.margin, 40.0, 0.01);
}

TEST(TiledTin, TiledResultHoldsTheSameTrianglesAsTheSingleCall)
{
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    const Cloud& c = million_points();
    const auto& single = million_single();
    const auto tiled = build_delaunay_triangles(c.xs, c.ys, 8);
    ASSERT_EQ(tiled.size(), single.size());
    EXPECT_TRUE(tarvik::test::canonical_sorted(tiled) == tarvik::test::canonical_sorted(single));
    for (const auto& t : tiled) {
        const tarvik::test::XY a{c.xs[t[0]], c.ys[t[0]]}, b{c.xs[t[1]], c.ys[t[1]]}, d{c.xs[t[2]], c.ys[t[2]]};
        ASSERT_GT(tarvik::orientation_2d(a, b, d), 0.0);
    }
}

// LAS coordinates sit on a lattice, where four points often share a circle
// and a tile's choice of diagonal could depend on the points it holds: the
// tiles must be the same whatever the worker count, one worker included, and
// take the single call's diagonals (co-circular points decided by their own
// positions), so the tiles' triangles join into the single call's surface.
TEST(TiledTin, LatticeGivesTheSingleCallsTrianglesForEveryWorkerCount)
{
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    std::vector<double> xs, ys;
    for (int r = 0; r < 800; ++r)
        for (int c = 0; c < 800; ++c) {
            xs.push_back(500000.0 + c * 0.5);
            ys.push_back(6000000.0 + r * 0.5);
        }
    ASSERT_TRUE(tarvik::plan_tin_tiles(xs, ys).tiled);
    const auto one = build_delaunay_triangles(xs, ys, 1);
    ASSERT_FALSE(one.empty());
    for (int workers : {3, 8})
        EXPECT_TRUE(build_delaunay_triangles(xs, ys, workers) == one) << workers;
    const auto single = delaunay_triangulate(xs, ys, true);
    ASSERT_EQ(single.size(), 2u * 799u * 799u);
    EXPECT_TRUE(tarvik::test::canonical_sorted(one) == tarvik::test::canonical_sorted(single))
        << "the tiles' triangles are not the single call's";
}

TEST(TiledTin, SmallInputsOrTheSwitchGiveTheSingleCallExactly)
{
    const Cloud& big = million_points();
    const Cloud small{std::vector<double>(big.xs.begin(), big.xs.begin() + 599999),
                      std::vector<double>(big.ys.begin(), big.ys.begin() + 599999)};
    {
        ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
        EXPECT_FALSE(tarvik::plan_tin_tiles(small.xs, small.ys).tiled);
        EXPECT_EQ(build_delaunay_triangles(small.xs, small.ys, 8), delaunay_triangulate(small.xs, small.ys));
    }
    {
        ScopedEnv env("TARVIK_TIN_SINGLE", "1");
        EXPECT_FALSE(tarvik::plan_tin_tiles(big.xs, big.ys).tiled);
        EXPECT_EQ(build_delaunay_triangles(big.xs, big.ys, 8), million_single());
    }
}

TEST(TiledTin, FlatExtentIsNotTiled)
{
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    std::vector<double> xs(600000), ys(600000, 5.0);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i);
    EXPECT_FALSE(tarvik::plan_tin_tiles(xs, ys).tiled);
    EXPECT_TRUE(build_delaunay_triangles(xs, ys, 8).empty());
}

TEST(TiledTin, CentroidOnACoreBoundaryGoesToTheEasternTile)
{
    // Two tiles side by side; a triangle whose centroid x is exactly the boundary.
    tarvik::TinTilingState state;
    std::vector<double> xs = {-1.0, 2.0, 2.0}, ys = {0.0, -1.0, 1.0}; // centroid x = 1
    state.xs = xs;
    state.ys = ys;
    state.plan.tiled = true;
    state.plan.min_x = 0.0;
    state.plan.min_y = 0.0;
    state.plan.tile_side = 1.0;
    state.plan.cols = 2;
    state.plan.rows = 1;
    state.tile_points = {{0, 1, 2}, {0, 1, 2}};
    state.tile_results.resize(2);
    tarvik::tin_tile_worker(state);
    EXPECT_TRUE(state.tile_results[0].empty());
    EXPECT_EQ(state.tile_results[1].size(), 1u);
}

} // namespace
