#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/delaunay_triangulation.h"
#include "geometry/predicates.h"
#include "geometry/sweep_hull.h"
#include "tests/geometry/triangulation_checks.h"

namespace {

using tarvik::DelaunayTriangulation;
using tarvik::TinPoint;
using tarvik::TinTriangle;

const TinPoint& V(const DelaunayTriangulation& d, std::int32_t id) { return d.vertex(id); }

// Every invariant the triangulation promises after an insertion.
std::string check_invariants(const DelaunayTriangulation& d, bool buckets_complete)
{
    const std::int32_t n = d.triangle_count();
    for (std::int32_t t = 0; t < n; ++t) {
        const TinTriangle& tri = d.triangle(t);
        if (!(tarvik::orientation_2d(V(d, tri.vertex[0]), V(d, tri.vertex[1]), V(d, tri.vertex[2])) > 0))
            return "triangle " + std::to_string(t) + " not counter-clockwise";
        for (int k = 0; k < 3; ++k) {
            const std::int32_t u = tri.neighbour[k];
            if (u < 0) continue;
            const TinTriangle& nb = d.triangle(u);
            int back = 0;
            for (int m = 0; m < 3; ++m) back += nb.neighbour[m] == t;
            if (back != 1) return "asymmetric neighbour link";
            // The shared edge must be the edge opposite slot k.
            const std::int32_t a = tri.vertex[(k + 1) % 3], b = tri.vertex[(k + 2) % 3];
            std::int32_t q = -1;
            bool has_a = false, has_b = false;
            for (int m = 0; m < 3; ++m) {
                has_a |= nb.vertex[m] == a;
                has_b |= nb.vertex[m] == b;
                if (nb.vertex[m] != a && nb.vertex[m] != b) q = nb.vertex[m];
            }
            if (!has_a || !has_b) return "neighbour does not share the edge";
            if (tri.frozen || nb.frozen) continue;
            // Locally Delaunay where the quadrilateral is strictly convex.
            const TinPoint& p = V(d, tri.vertex[k]);
            const bool convex = tarvik::orientation_2d(p, V(d, a), V(d, q)) > 0 &&
                                tarvik::orientation_2d(V(d, a), V(d, q), V(d, b)) > 0 &&
                                tarvik::orientation_2d(V(d, q), V(d, b), p) > 0 &&
                                tarvik::orientation_2d(V(d, b), p, V(d, a)) > 0;
            if (convex && tarvik::in_circle(V(d, tri.vertex[0]), V(d, tri.vertex[1]), V(d, tri.vertex[2]), V(d, q)) > 0)
                return "interior edge not locally Delaunay";
        }
    }
    if (buckets_complete && d.bucket_maintenance()) {
        const auto& grid = d.grid();
        std::vector<std::multiset<std::int32_t>> expected(static_cast<std::size_t>(grid.cell_count));
        std::vector<std::int32_t> cells;
        for (std::int32_t t = 0; t < n; ++t) {
            const TinTriangle& tri = d.triangle(t);
            const TinPoint &a = V(d, tri.vertex[0]), &b = V(d, tri.vertex[1]), &c = V(d, tri.vertex[2]);
            grid.cells_overlapping(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                                   std::max({a.y, b.y, c.y}), cells);
            for (auto cell : cells) expected[static_cast<std::size_t>(cell)].insert(t);
        }
        for (std::size_t cell = 0; cell < expected.size(); ++cell) {
            const auto b = d.bucket_triangles(static_cast<std::int32_t>(cell));
            if (std::multiset<std::int32_t>(b.begin(), b.end()) != expected[cell]) return "bucket out of date";
        }
    }
    return "";
}

class Incremental : public ::testing::Test {
protected:
    tarvik::TriangleCellGrid grid = tarvik::make_triangle_cell_grid(0.0, 0.0, 100.0, 100.0, 10.0);
};

TEST_F(Incremental, StartsFromTheFrameSquare)
{
    DelaunayTriangulation d(grid);
    EXPECT_EQ(d.vertex_count(), 4);
    EXPECT_EQ(d.triangle_count(), 2);
    EXPECT_EQ(d.vertex_capacity(), 10006);
    EXPECT_EQ(d.triangle_capacity(), 20007);
    EXPECT_EQ(V(d, 0).x, -1e8);
    EXPECT_EQ(V(d, 2).y, 1e8);
    EXPECT_EQ(d.triangle(0).neighbour[1], 1);
    EXPECT_EQ(d.triangle(1).neighbour[2], 0);
    EXPECT_TRUE(d.bucket_maintenance());
    EXPECT_TRUE(std::all_of(d.changed_cells().begin(), d.changed_cells().end(), [](auto b) { return b == 1; }));
    EXPECT_EQ(check_invariants(d, false), "");
}

TEST_F(Incremental, InvariantsHoldAfterEveryInsertionAndCountsGrow)
{
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    // Bulk load as the callers do: buckets off for the first batch, then all indexed.
    d.set_bucket_maintenance(false);
    d.clear_buckets();
    std::int32_t inserted = 0;
    for (int k = 0; k < 50; ++k) {
        const TinPoint p{u(rng), u(rng), 1.0, k};
        ASSERT_TRUE(d.insert(p, d.locate(p)));
        ++inserted;
    }
    d.set_bucket_maintenance(true);
    d.clear_buckets();
    for (std::int32_t t = 0; t < d.triangle_count(); ++t) d.index_triangle(t);
    ASSERT_EQ(check_invariants(d, true), "");
    // Gridded points (cocircular) and random ones, with the full check each time.
    std::vector<TinPoint> rest;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) rest.push_back({5.0 + i * 10.0, 5.0 + j * 10.0, 0.0, 1000 + i * 10 + j});
    for (int k = 0; k < 150; ++k) rest.push_back({u(rng), u(rng), 2.0, 2000 + k});
    std::shuffle(rest.begin(), rest.end(), rng);
    for (const TinPoint& p : rest) {
        std::fill(d.changed_cells().begin(), d.changed_cells().end(), 0);
        const std::int32_t t = d.locate(p);
        ASSERT_GE(t, 0);
        ASSERT_TRUE(d.contains_strictly(t, p) || d.contains_on_boundary(t, p));
        ASSERT_TRUE(d.insert(p, t));
        ++inserted;
        ASSERT_EQ(check_invariants(d, true), "") << "after point " << p.tag;
        EXPECT_TRUE(std::any_of(d.changed_cells().begin(), d.changed_cells().end(), [](auto b) { return b == 1; }));
    }
    EXPECT_EQ(d.vertex_count(), 4 + inserted);
    EXPECT_EQ(d.triangle_count(), 2 + 2 * inserted);
    EXPECT_EQ(V(d, 4).tag, 0);
}

TEST_F(Incremental, GrowsPastItsInitialCapacityAndMatchesTheBatchTriangulation)
{
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<double> xs, ys;
    for (int k = 0; k < 12000; ++k) {
        const TinPoint p{u(rng), u(rng), 0.0, k};
        ASSERT_TRUE(d.insert(p, d.locate(p)));
        xs.push_back(p.x);
        ys.push_back(p.y);
    }
    EXPECT_EQ(d.triangle_count(), 2 + 2 * 12000);
    EXPECT_EQ(check_invariants(d, false), "");
    // Triangles without frame corners must be Delaunay triangles of the points;
    // random points are in general position, so the batch result holds them all.
    std::vector<tarvik::TriangleIndices> inner;
    for (std::int32_t t = 0; t < d.triangle_count(); ++t) {
        const auto& tri = d.triangle(t);
        if (tri.vertex[0] < 4 || tri.vertex[1] < 4 || tri.vertex[2] < 4) continue;
        inner.push_back({static_cast<std::uint32_t>(tri.vertex[0] - 4), static_cast<std::uint32_t>(tri.vertex[1] - 4),
                         static_cast<std::uint32_t>(tri.vertex[2] - 4)});
    }
    const auto batch = tarvik::test::canonical_sorted(tarvik::delaunay_triangulate(xs, ys));
    const auto mine = tarvik::test::canonical_sorted(inner);
    EXPECT_TRUE(std::includes(batch.begin(), batch.end(), mine.begin(), mine.end()));
    EXPECT_GT(mine.size(), batch.size() * 9 / 10);
}

TEST_F(Incremental, RejectsNearDuplicatesButNotCloseNeighbours)
{
    DelaunayTriangulation d(grid);
    const TinPoint a{10.0, 10.0, 0.0, 1};
    ASSERT_TRUE(d.insert(a, d.locate(a)));
    const TinPoint near{10.0 + 5e-14, 10.0 - 5e-14, 0.0, 2};
    EXPECT_FALSE(d.insert(near, d.locate(near)));
    EXPECT_EQ(d.vertex_count(), 5);
    const TinPoint apart{10.0 + 1e-12, 10.0, 0.0, 3};
    EXPECT_TRUE(d.insert(apart, d.locate(apart)));
    EXPECT_EQ(d.vertex_count(), 6);
    EXPECT_EQ(check_invariants(d, false), "");
}

TEST_F(Incremental, PointsOutsideTheFrameOrNotFiniteAreNotLocated)
{
    DelaunayTriangulation d(grid);
    const TinPoint far{2e8, 0.0, 0.0, 0};
    EXPECT_EQ(d.locate(far), -1);
    EXPECT_FALSE(d.insert(far, d.locate(far)));
    const TinPoint nan{std::nan(""), 1.0, 0.0, 0};
    EXPECT_EQ(d.locate(nan), -1);
    EXPECT_FALSE(d.insert(nan, 0)); // even when handed a triangle
    EXPECT_EQ(d.vertex_count(), 4);
}

TEST_F(Incremental, PointOnAnInteriorEdgeSplitsBothNeighbours)
{
    DelaunayTriangulation d(grid);
    const std::int32_t before = d.triangle_count();
    const TinPoint on_diagonal{50.0, 50.0, 0.0, 0}; // on the frame square's diagonal
    ASSERT_TRUE(d.insert(on_diagonal, d.locate(on_diagonal)));
    EXPECT_EQ(d.triangle_count(), before + 2);
    EXPECT_EQ(check_invariants(d, false), "");
}

TEST_F(Incremental, CocircularPointsKeepTheirDiagonal)
{
    DelaunayTriangulation d(grid);
    for (const auto& p : {TinPoint{10, 10, 0, 0}, TinPoint{20, 10, 0, 1}, TinPoint{20, 20, 0, 2}, TinPoint{10, 20, 0, 3}})
        ASSERT_TRUE(d.insert(p, d.locate(p)));
    EXPECT_EQ(check_invariants(d, false), "");
    const TinPoint centre{15, 15, 0, 4};
    const std::int32_t t = d.locate(centre);
    ASSERT_GE(t, 0);
    // The centre lies on the one diagonal that was kept.
    EXPECT_TRUE(d.contains_on_boundary(t, centre));
}

TEST_F(Incremental, FrozenTrianglesRefuseInsertionAndAreNeverFlipped)
{
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (int k = 0; k < 40; ++k) {
        const TinPoint p{u(rng), u(rng), 0.0, k};
        ASSERT_TRUE(d.insert(p, d.locate(p)));
    }
    // Freeze the triangle holding the middle of the area.
    const TinPoint mid{50.0, 50.0, 0.0, 0};
    const std::int32_t f = d.locate(mid);
    ASSERT_GE(f, 0);
    d.triangle(f).frozen = 1;
    const TinTriangle frozen = d.triangle(f);
    const TinPoint a = V(d, frozen.vertex[0]), b = V(d, frozen.vertex[1]), c = V(d, frozen.vertex[2]);
    const TinPoint inside{(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, 0.0, 99};
    EXPECT_EQ(d.locate(inside), f);
    EXPECT_FALSE(d.insert(inside, f));
    // Many insertions around it, some of whose circles hold the frozen triangle.
    int refused = 0;
    for (int k = 0; k < 400; ++k) {
        const TinPoint p{u(rng), u(rng), 0.0, 100 + k};
        const std::int32_t t = d.locate(p);
        if (t == f) { ++refused; EXPECT_FALSE(d.insert(p, t)); continue; }
        ASSERT_TRUE(d.insert(p, t));
    }
    const TinTriangle& now = d.triangle(f);
    EXPECT_EQ(now.frozen, 1);
    EXPECT_EQ(std::vector<int>(now.vertex, now.vertex + 3), std::vector<int>(frozen.vertex, frozen.vertex + 3));
    EXPECT_EQ(check_invariants(d, false), "");
}

TEST_F(Incremental, PointOnAFrozenEdgeSplitsBothSidesAndKeepsTheFlag)
{
    DelaunayTriangulation d(grid);
    for (const auto& p : {TinPoint{10, 10, 0, 0}, TinPoint{30, 12, 0, 1}, TinPoint{18, 30, 0, 2}, TinPoint{28, 33, 0, 3}})
        ASSERT_TRUE(d.insert(p, d.locate(p)));
    // Find an interior edge between two inserted-point triangles; freeze one side.
    for (std::int32_t t = 0; t < d.triangle_count(); ++t) {
        const TinTriangle tri = d.triangle(t);
        for (int k = 0; k < 3; ++k) {
            const std::int32_t u = tri.neighbour[k];
            const std::int32_t a = tri.vertex[(k + 1) % 3], b = tri.vertex[(k + 2) % 3];
            if (u < 0 || a < 4 || b < 4) continue;
            d.triangle(u).frozen = 1;
            const TinPoint m{(V(d, a).x + V(d, b).x) / 2, (V(d, a).y + V(d, b).y) / 2, 0, 7};
            const std::int32_t before = d.triangle_count();
            ASSERT_TRUE(d.insert(m, t));
            EXPECT_EQ(d.triangle_count(), before + 2);
            EXPECT_EQ(d.triangle(u).frozen, 1);
            EXPECT_EQ(d.triangle(d.triangle_count() - 1).frozen, 0);
            EXPECT_EQ(check_invariants(d, false), "");
            return;
        }
    }
    FAIL() << "no interior edge found";
}

// The triangle a bucket scan names: the first one of the point's cell, in
// bucket order, that holds the point inside or on its boundary; a walk from
// the bucket's first triangle when none does.
std::int32_t first_holding_in_bucket(const DelaunayTriangulation& d, const TinPoint& p)
{
    const std::int32_t cell = d.grid().cell_index(p.x, p.y);
    const std::int32_t slot = cell < 0 ? -1 : d.bucket_of(cell);
    if (slot < 0) return d.walk_locate(p, -1);
    const auto bucket = d.bucket_triangles(slot);
    for (const std::int32_t t : bucket) {
        if (t >= d.triangle_count()) continue;
        if (d.contains_strictly(t, p) || d.contains_on_boundary(t, p)) return t;
    }
    return bucket.empty() ? d.walk_locate(p, -1) : d.walk_locate(p, bucket.front());
}

TEST_F(Incremental, LocateNamesTheTriangleTheBucketScanNames)
{
    // Whole-number points on a lattice plus random ones: many later queries lie
    // exactly on edges and corners, where several triangles hold them and the
    // bucket order decides which one an insertion splits.
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<TinPoint> points;
    for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 20; ++j) points.push_back({i * 5.0, j * 5.0, 0.0, i * 21 + j});
    for (int k = 0; k < 300; ++k) points.push_back({u(rng), u(rng), 1.0, 1000 + k});
    std::shuffle(points.begin(), points.end(), rng);
    int on_boundary = 0, checked = 0;
    for (const TinPoint& p : points) {
        const std::int32_t t = d.locate(p);
        ASSERT_EQ(t, first_holding_in_bucket(d, p)) << "inserting point " << p.tag;
        d.insert(p, t);
        // Queries at every corner, every edge midpoint and random places.
        std::vector<TinPoint> queries;
        for (std::int32_t tri = 0; tri < d.triangle_count(); tri += 7) {
            const TinTriangle& f = d.triangle(tri);
            const TinPoint& a = V(d, f.vertex[0]);
            const TinPoint& b = V(d, f.vertex[1]);
            queries.push_back(a);
            queries.push_back({(a.x + b.x) / 2.0, (a.y + b.y) / 2.0, 0.0, 0});
        }
        for (int k = 0; k < 5; ++k) queries.push_back({u(rng), u(rng), 0.0, 0});
        for (const TinPoint& q : queries) {
            if (q.x < 0.0 || q.x > 100.0 || q.y < 0.0 || q.y > 100.0) continue;
            const std::int32_t got = d.locate(q);
            ASSERT_EQ(got, first_holding_in_bucket(d, q)) << "query " << q.x << ", " << q.y;
            on_boundary += d.contains_on_boundary(got, q) ? 1 : 0;
            ++checked;
        }
    }
    // The lattice must really have put queries on shared edges and corners.
    EXPECT_GT(on_boundary, checked / 10);
}

} // namespace

namespace {

TEST_F(Incremental, LocateFromAnyStartAndVersionsFollowCornerChanges)
{
    // On a lattice (points on shared edges and corners) plus random points:
    // a walk started anywhere names the triangle the plain locate names and
    // tells whether the point lies strictly inside; a triangle whose version
    // stayed through an insertion kept its corners, and one whose corners
    // changed counts up.
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<TinPoint> points;
    for (int i = 0; i <= 10; ++i)
        for (int j = 0; j <= 10; ++j) points.push_back({i * 10.0, j * 10.0, 0.0, i * 11 + j});
    for (int k = 0; k < 200; ++k) points.push_back({u(rng), u(rng), 1.0, 1000 + k});
    std::shuffle(points.begin(), points.end(), rng);
    int strictly = 0, on_boundary = 0, kept = 0, changed = 0;
    for (const TinPoint& p : points) {
        const std::int32_t t = d.locate(p);
        for (const std::int32_t hint : {-1, 0, d.triangle_count() - 1, d.triangle_count() / 2, t, d.triangle_count()}) {
            bool inside = true;
            ASSERT_EQ(d.locate(p, hint, inside), t) << "point " << p.tag << " from " << hint;
            ASSERT_EQ(inside, d.contains_strictly(t, p)) << "point " << p.tag << " from " << hint;
            (inside ? strictly : on_boundary) += 1;
        }
        std::vector<TinTriangle> before;
        for (std::int32_t k = 0; k < d.triangle_count(); ++k) before.push_back(d.triangle(k));
        if (!d.insert(p, t)) continue;
        for (std::size_t k = 0; k < before.size(); ++k) {
            const TinTriangle& now = d.triangle(static_cast<std::int32_t>(k));
            const bool same = std::equal(std::begin(now.vertex), std::end(now.vertex), std::begin(before[k].vertex));
            if (now.version == before[k].version) {
                ASSERT_TRUE(same) << "triangle " << k << " changed corners, version kept, after " << p.tag;
                ++kept;
            } else {
                ASSERT_GT(now.version, before[k].version) << "triangle " << k;
                ++changed;
            }
        }
    }
    EXPECT_GT(strictly, 0);
    EXPECT_GT(on_boundary, 0);
    EXPECT_GT(kept, changed);
    EXPECT_GT(changed, 0);
}

} // namespace

namespace {

TEST(DelaunayBuckets, KeepFilingOrderThroughLongAndShortLists)
{
    // Four cells of 50 m over 100 m: most of 300 triangles share a cell, so
    // the lists grow long and shrink again as triangles are taken out and
    // filed anew; each must stay the list an erase in place keeps.
    const tarvik::TriangleCellGrid grid = tarvik::make_triangle_cell_grid(0.0, 0.0, 100.0, 100.0, 50.0);
    DelaunayTriangulation d(grid);
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(1.0, 99.0);
    d.set_bucket_maintenance(false);
    for (int k = 0; k < 150; ++k) {
        const TinPoint p{u(rng), u(rng), 0.0, k};
        ASSERT_TRUE(d.insert(p, d.locate(p)));
    }
    d.set_bucket_maintenance(true);
    d.clear_buckets();
    std::vector<std::vector<std::int32_t>> model(static_cast<std::size_t>(grid.cell_count));
    std::vector<bool> filed(static_cast<std::size_t>(d.triangle_count()), false);
    auto cells_of = [&](std::int32_t t) {
        const TinTriangle& tri = d.triangle(t);
        const TinPoint &a = V(d, tri.vertex[0]), &b = V(d, tri.vertex[1]), &c = V(d, tri.vertex[2]);
        std::vector<std::int32_t> cells;
        grid.cells_overlapping(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                               std::max({a.y, b.y, c.y}), cells);
        return cells;
    };
    std::uniform_int_distribution<std::int32_t> pick(0, d.triangle_count() - 1);
    std::size_t longest = 0;
    auto toggle = [&](std::int32_t t) {
        if (filed[static_cast<std::size_t>(t)]) {
            d.unindex_triangle(t);
            for (const std::int32_t cell : cells_of(t)) {
                auto& list = model[static_cast<std::size_t>(cell)];
                list.erase(std::find(list.begin(), list.end(), t));
            }
        } else {
            d.index_triangle(t);
            for (const std::int32_t cell : cells_of(t)) model[static_cast<std::size_t>(cell)].push_back(t);
        }
        filed[static_cast<std::size_t>(t)] = !filed[static_cast<std::size_t>(t)];
        for (std::size_t cell = 0; cell < model.size(); ++cell) {
            ASSERT_EQ(d.bucket_triangles(static_cast<std::int32_t>(cell)), model[cell]) << "after " << t;
            longest = std::max(longest, model[cell].size());
        }
    };
    // Random toggles; then every filed triangle taken out in random order,
    // the lists shrinking back into place; then random toggles again.
    for (int step = 0; step < 1500; ++step) toggle(pick(rng));
    std::vector<std::int32_t> out_again;
    for (std::int32_t t = 0; t < d.triangle_count(); ++t)
        if (filed[static_cast<std::size_t>(t)]) out_again.push_back(t);
    std::shuffle(out_again.begin(), out_again.end(), rng);
    for (const std::int32_t t : out_again) toggle(t);
    for (std::size_t cell = 0; cell < model.size(); ++cell)
        EXPECT_TRUE(d.bucket_triangles(static_cast<std::int32_t>(cell)).empty());
    for (int step = 0; step < 1500; ++step) toggle(pick(rng));
    EXPECT_GT(longest, 40U);
    EXPECT_GT(out_again.size(), 100U);
    d.clear_buckets();
    for (std::size_t cell = 0; cell < model.size(); ++cell)
        EXPECT_TRUE(d.bucket_triangles(static_cast<std::int32_t>(cell)).empty());
}

} // namespace

namespace {

TEST(DelaunayBuckets, DeferredUpkeepLeavesWhatImmediateUpkeepLeaves)
{
    // Two triangulations take the same points, one keeping its buckets up at
    // every change, the other only noting the changes and carrying them out
    // now and then in 1 to 16 parts (in any order of the parts, some on
    // threads of their own). After every carrying out, every bucket (its
    // list in order) and every changed flag must be the immediate one's; in
    // between, locating from any start must name the immediate one's
    // triangle. Half-metre lattice points put many queries on shared edges
    // and corners, where the bucket order decides; 2 m cells over 60 rows
    // give every share of the rows work, and the first, long triangles
    // spill their buckets.
    const tarvik::TriangleCellGrid grid = tarvik::make_triangle_cell_grid(0.0, 0.0, 120.0, 120.0, 2.0);
    std::vector<std::int32_t> every_third;
    for (std::int32_t c = 0; c < grid.cell_count; c += 3) every_third.push_back(c);
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(0.0, 120.0);
    std::vector<TinPoint> points;
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 40; ++j) points.push_back({i * 3.0, j * 3.0, 0.0, i * 41 + j});
    for (int k = 0; k < 1500; ++k) points.push_back({u(rng), u(rng), 1.0, 5000 + k});
    std::shuffle(points.begin(), points.end(), rng);

    for (const bool subset : {false, true}) {
        SCOPED_TRACE(subset ? "buckets of listed cells" : "a bucket per cell");
        auto now = subset ? std::make_unique<DelaunayTriangulation>(grid, every_third)
                          : std::make_unique<DelaunayTriangulation>(grid);
        auto later = subset ? std::make_unique<DelaunayTriangulation>(grid, every_third)
                            : std::make_unique<DelaunayTriangulation>(grid);
        later->set_deferred_buckets(true);
        const std::int32_t slots = static_cast<std::int32_t>(now->bucket_count());
        auto same_buckets = [&](const char* when, std::size_t step) {
            ASSERT_FALSE(later->buckets_pending());
            for (std::int32_t s = 0; s < slots; ++s)
                ASSERT_EQ(later->bucket_triangles(s), now->bucket_triangles(s)) << when << " " << step << " bucket " << s;
            ASSERT_EQ(later->changed_cells(), now->changed_cells()) << when << " " << step;
        };
        std::uniform_int_distribution<int> gap(1, 40);
        const int part_counts[] = {1, 2, 3, 5, 16};
        int next_apply = gap(rng), applies = 0, located_pending = 0, on_boundary = 0;
        std::size_t longest = 0;
        for (std::size_t k = 0; k < points.size(); ++k) {
            const TinPoint& p = points[k];
            bool inside_now = false;
            const std::int32_t t = now->locate(p, -1, inside_now);
            located_pending += later->buckets_pending() ? 1 : 0;
            for (const std::int32_t hint : {-1, 0, later->triangle_count() - 1, t}) {
                bool inside = !inside_now;
                ASSERT_EQ(later->locate_settling(p, hint, inside), t) << "point " << p.tag << " from " << hint;
                ASSERT_EQ(inside, inside_now) << "point " << p.tag;
            }
            on_boundary += inside_now ? 0 : 1;
            ASSERT_EQ(now->insert(p, t), later->insert(p, t)) << "point " << p.tag;
            if (--next_apply > 0) continue;
            next_apply = gap(rng);
            const int parts = part_counts[applies % 5];
            std::vector<int> order(static_cast<std::size_t>(parts));
            for (int q = 0; q < parts; ++q) order[static_cast<std::size_t>(q)] = q;
            std::shuffle(order.begin(), order.end(), rng);
            if (applies % 2 == 0) {
                for (const int q : order) later->apply_bucket_changes(q, parts);
            } else {
                std::vector<std::thread> team;
                for (const int q : order) team.emplace_back([&later, q, parts] { later->apply_bucket_changes(q, parts); });
                for (std::thread& th : team) th.join();
            }
            later->drop_bucket_changes();
            ++applies;
            same_buckets("after carrying out", k);
            for (std::int32_t s = 0; s < slots; ++s)
                longest = std::max(longest, now->bucket_triangles(s).size());
            if (applies % 7 == 0) {
                std::fill(now->changed_cells().begin(), now->changed_cells().end(), 0);
                std::fill(later->changed_cells().begin(), later->changed_cells().end(), 0);
            }
        }
        later->set_deferred_buckets(false);
        same_buckets("at the end", points.size());
        EXPECT_GT(applies, 50);
        EXPECT_GT(located_pending, 1000);
        EXPECT_GT(on_boundary, 100);
        EXPECT_GT(longest, 14U); // some bucket spilled out of its line
    }
}

} // namespace
