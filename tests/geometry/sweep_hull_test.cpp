#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/sweep_hull.h"
#include "tests/geometry/triangulation_checks.h"

namespace {

using tarvik::TriangleIndices;
using tarvik::delaunay_triangulate;
using tarvik::test::canonical_sorted;
using tarvik::test::check_delaunay;

struct Cloud {
    std::vector<double> xs, ys;
    void add(double x, double y) { xs.push_back(x); ys.push_back(y); }
};

Cloud random_cloud(std::size_t n, unsigned seed, double w = 100.0, double h = 100.0)
{
    Cloud c;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, w), uy(0.0, h);
    for (std::size_t i = 0; i < n; ++i) c.add(ux(rng), uy(rng));
    return c;
}

TEST(SweepHull, ThreePointsGiveOneCounterClockwiseTriangleOrNone)
{
    const auto one = delaunay_triangulate(std::vector<double>{0, 0, 1}, std::vector<double>{0, 1, 0});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(tarvik::test::canonical(one[0]), (TriangleIndices{0, 2, 1}));
    EXPECT_TRUE(delaunay_triangulate(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 2}).empty());
    EXPECT_TRUE(delaunay_triangulate(std::vector<double>{0, 1}, std::vector<double>{0, 1}).empty());
    EXPECT_TRUE(delaunay_triangulate(std::vector<double>{5, 5, 5, 5}, std::vector<double>{1, 1, 1, 1}).empty());
}

TEST(SweepHull, UsesOnlyTheShorterArray)
{
    const auto t = delaunay_triangulate(std::vector<double>{0, 0, 1, 7}, std::vector<double>{0, 1, 0});
    ASSERT_EQ(t.size(), 1u);
}

TEST(SweepHull, NonFiniteInputsAreIgnored)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Cloud c = random_cloud(200, 1);
    c.xs[3] = nan;
    c.ys[10] = inf;
    c.xs[50] = -inf;
    const auto tris = delaunay_triangulate(c.xs, c.ys);
    for (const auto& t : tris)
        for (auto i : t) EXPECT_TRUE(i != 3 && i != 10 && i != 50);
    EXPECT_EQ(check_delaunay(c.xs, c.ys, tris), "");
}

TEST(SweepHull, DuplicatesKeepTheLowerIndex)
{
    Cloud c = random_cloud(300, 2);
    for (int k = 0; k < 100; ++k) c.add(c.xs[static_cast<std::size_t>(k * 3)], c.ys[static_cast<std::size_t>(k * 3)]);
    const auto tris = delaunay_triangulate(c.xs, c.ys);
    for (const auto& t : tris)
        for (auto i : t) EXPECT_LT(i, 300u);
    EXPECT_EQ(check_delaunay(c.xs, c.ys, tris), "");
}

TEST(SweepHull, GeneralPositionGivesEulerCountAndEmptyCircles)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        const Cloud c = random_cloud(1500, seed);
        const auto tris = delaunay_triangulate(c.xs, c.ys);
        EXPECT_EQ(check_delaunay(c.xs, c.ys, tris), "") << seed;
    }
}

TEST(SweepHull, SquareGivesTwoTriangles)
{
    const auto t = delaunay_triangulate(std::vector<double>{0, 1, 1, 0}, std::vector<double>{0, 0, 1, 1});
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(check_delaunay({0, 1, 1, 0}, {0, 0, 1, 1}, t), "");
}

// Degenerate families: gridded (every cell cocircular), collinear-heavy and
// duplicate-heavy inputs.
TEST(SweepHull, DegenerateInputsStayDelaunay)
{
    std::vector<Cloud> cases;
    Cloud grid;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) grid.add(1000.0 + i * 0.5, 2000.0 + j * 0.5);
    cases.push_back(grid);
    Cloud lines;
    for (int l = 0; l < 5; ++l)
        for (int k = 0; k < 200; ++k) lines.add(k * 0.25, l * 3.0 + k * 0.125 * (l % 2));
    cases.push_back(lines);
    Cloud dups;
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int> small(0, 12);
    for (int k = 0; k < 2000; ++k) dups.add(small(rng), small(rng));
    cases.push_back(dups);
    Cloud circle;
    for (int k = 0; k < 64; ++k) circle.add(std::round(1e4 * std::cos(k * 0.098174770424681)), std::round(1e4 * std::sin(k * 0.098174770424681)));
    circle.add(0, 0);
    cases.push_back(circle);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto tris = delaunay_triangulate(cases[k].xs, cases[k].ys);
        EXPECT_FALSE(tris.empty()) << k;
        EXPECT_EQ(check_delaunay(cases[k].xs, cases[k].ys, tris), "") << "case " << k;
    }
}

// The sweep's half-edges pair up, the Euler count holds and a second run
// repeats the first; returns the triangles.
template <class Sweep>
std::vector<std::uint32_t> check_sweep(const std::vector<tarvik::SweepPoint>& pts, std::size_t usable)
{
    Sweep sweep(pts);
    sweep.triangulate();
    const std::vector<std::uint32_t> first(sweep.triangles().begin(), sweep.triangles().end());
    const auto half = sweep.half_edges();
    EXPECT_EQ(half.size(), first.size());
    std::size_t hull = 0;
    for (std::size_t h = 0; h < half.size(); ++h) {
        if (half[h] < 0) { ++hull; continue; }
        const auto o = static_cast<std::size_t>(half[h]);
        EXPECT_EQ(static_cast<std::size_t>(half[o]), h);
        // Opposite half-edges run between the same two vertices, reversed.
        const std::size_t hn = h % 3 == 2 ? h - 2 : h + 1, on = o % 3 == 2 ? o - 2 : o + 1;
        EXPECT_EQ(first[h], first[on]);
        EXPECT_EQ(first[hn], first[o]);
    }
    if (usable > 0) EXPECT_EQ(first.size() / 3, 2 * usable - 2 - hull);
    sweep.triangulate();
    EXPECT_EQ(std::vector<std::uint32_t>(sweep.triangles().begin(), sweep.triangles().end()), first);
    // Releasing the work keeps the triangles and drops the links.
    sweep.release_work();
    EXPECT_TRUE(sweep.half_edges().empty());
    EXPECT_EQ(std::vector<std::uint32_t>(sweep.triangles().begin(), sweep.triangles().end()), first);
    return first;
}

TEST(SweepHull, TriangulatorGivesConsistentHalfEdgesAndRepeatsItself)
{
    const Cloud c = random_cloud(500, 12);
    std::vector<tarvik::SweepPoint> pts;
    for (std::size_t i = 0; i < c.xs.size(); ++i) pts.push_back({c.xs[i], c.ys[i]});
    const auto wide = check_sweep<tarvik::SweepHullTriangulator>(pts, pts.size());
    const auto compact = check_sweep<tarvik::CompactSweepHullTriangulator>(pts, pts.size());
    EXPECT_EQ(compact, wide);
}

// The 32-bit links make every decision the 64-bit ones make, on points in
// general position and on cocircular, collinear and repeated ones; the
// triangulation, which takes the 32-bit sweep, gives the 64-bit sweep's triangles.
TEST(SweepHull, BothIndexWidthsGiveTheSameTriangles)
{
    std::vector<std::vector<tarvik::SweepPoint>> cases(3);
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    for (int k = 0; k < 3000; ++k) cases[0].push_back({u(rng), u(rng)});
    for (int i = -20; i <= 20; ++i)
        for (int j = -20; j <= 20; ++j) cases[1].push_back({i * 0.5, j * 0.5});
    std::uniform_int_distribution<int> small(-9, 9);
    for (int k = 0; k < 1500; ++k) cases[2].push_back({static_cast<double>(small(rng)), static_cast<double>(small(rng))});
    for (std::size_t k = 0; k < cases.size(); ++k) {
        auto& pts = cases[k];
        // Corners that put the middle of the box at the origin: the
        // triangulation then sweeps these very coordinates.
        pts.push_back({-50.0, -50.0});
        pts.push_back({50.0, 50.0});
        const auto wide = check_sweep<tarvik::SweepHullTriangulator>(pts, 0);
        const auto compact = check_sweep<tarvik::CompactSweepHullTriangulator>(pts, 0);
        EXPECT_EQ(compact, wide) << "case " << k;
        std::vector<double> xs, ys;
        for (const auto& p : pts) { xs.push_back(p.x); ys.push_back(p.y); }
        std::vector<std::uint32_t> flat;
        for (const TriangleIndices& t : delaunay_triangulate(xs, ys)) flat.insert(flat.end(), t.begin(), t.end());
        EXPECT_EQ(flat, wide) << "case " << k;
    }
}

TEST(SweepHull, IndexWidthFollowsThePointCount)
{
    using tarvik::kMaxCompactSweepPoints;
    // Six half-edges per point at most, each a non-negative 32-bit signed index.
    EXPECT_LE(kMaxCompactSweepPoints * 6, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    EXPECT_GT((kMaxCompactSweepPoints + 1) * 6, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    EXPECT_TRUE(tarvik::sweep_fits_compact_index(3));
    EXPECT_TRUE(tarvik::sweep_fits_compact_index(kMaxCompactSweepPoints));
    EXPECT_FALSE(tarvik::sweep_fits_compact_index(kMaxCompactSweepPoints + 1));
    // Beyond what a triangle's 32-bit ids name, the triangulation refuses
    // before it reads a coordinate.
    std::size_t reads = 0;
    const auto coordinate = [&reads](std::size_t) { ++reads; return 0.0; };
    EXPECT_THROW(tarvik::delaunay_triangulate_with(static_cast<std::size_t>(tarvik::kMaxSweepPoints) + 1, coordinate,
                                                   coordinate),
                 std::length_error);
    EXPECT_EQ(reads, 0u);
}

TEST(SweepHull, AllCollinearGivesNothing)
{
    Cloud c;
    for (int k = 0; k < 100; ++k) c.add(k * 1.5, 2.0 + k * 0.5);
    EXPECT_TRUE(delaunay_triangulate(c.xs, c.ys).empty());
}

TEST(SweepHull, TranslationByAWholeNumberGivesTheSameTriangles)
{
    Cloud c;
    std::mt19937_64 rng(4);
    std::uniform_int_distribution<int> u(0, 1 << 20);
    for (int k = 0; k < 2000; ++k) c.add(u(rng) / 1024.0, u(rng) / 1024.0);
    Cloud shifted = c;
    for (auto& x : shifted.xs) x += 500000.0;
    EXPECT_EQ(delaunay_triangulate(c.xs, c.ys), delaunay_triangulate(shifted.xs, shifted.ys));
}

// A lattice is all ties: each cell's four corners lie on one circle. With
// canonical ties every cell takes the diagonal through its corner of least x
// (then y), whatever else the set holds, so a window of the lattice and the
// lattice with a far point added (another seed and sweep order) have the
// triangles of the whole lattice inside the window, and those stay Delaunay.
TEST(SweepHull, CanonicalTiesGiveAPartTheTrianglesOfTheWhole)
{
    struct Corner {
        double x, y;
        bool operator<(const Corner& o) const { return x < o.x || (x == o.x && y < o.y); }
        bool operator==(const Corner& o) const = default;
    };
    using Face = std::array<Corner, 3>;
    // The faces of `c` whose corners all lie inside the box, as sorted corner triples.
    const auto faces = [](const Cloud& c, double x0, double y0, double x1, double y1) {
        const auto tris = tarvik::delaunay_triangulate_with(
            c.xs.size(), [&c](std::size_t i) { return c.xs[i]; }, [&c](std::size_t i) { return c.ys[i]; }, true);
        EXPECT_EQ(check_delaunay(c.xs, c.ys, tris), "");
        std::vector<Face> out;
        for (const TriangleIndices& t : tris) {
            Face f;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                f[k] = {c.xs[t[k]], c.ys[t[k]]};
                inside = inside && f[k].x >= x0 && f[k].x <= x1 && f[k].y >= y0 && f[k].y <= y1;
            }
            if (!inside) continue;
            std::sort(f.begin(), f.end());
            out.push_back(f);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    Cloud whole, window, wider;
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 24; ++j) {
            const double x = 885000.0 + 0.5 * i, y = 629000.0 + 0.5 * j;
            whole.add(x, y);
            wider.add(x, y);
            if (i <= 15 && j >= 3 && j <= 20) window.add(x, y);
        }
    wider.add(885100.0, 629337.0);
    // Inside the window by a cell: the window's own hull does not reach there.
    const double x0 = 885000.5, y0 = 629002.0, x1 = 885007.0, y1 = 629009.5;
    const std::vector<Face> of_whole = faces(whole, x0, y0, x1, y1);
    ASSERT_EQ(of_whole.size(), 2u * 13u * 15u);
    EXPECT_TRUE(faces(window, x0, y0, x1, y1) == of_whole) << "the window's triangles differ from the lattice's";
    EXPECT_TRUE(faces(wider, x0, y0, x1, y1) == of_whole) << "a far point changed the lattice's triangles";
    // Each cell's diagonal runs through its lower left corner.
    for (const Face& f : of_whole)
        EXPECT_EQ(f[2].x - f[0].x, f[2].y - f[0].y) << f[0].x << " " << f[0].y;
}

} // namespace
