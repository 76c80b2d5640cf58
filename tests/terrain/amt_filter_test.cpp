// The AMT v2 filter: its progress contract, presets, independence of the
// thread count, and its truth on a steep synthetic scene.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "terrain/ground_amt.h"

namespace tarvik {
namespace {

// 20 degree slope with crowns and a building; small enough for quick runs.
const test::GroundScene& steep_scene()
{
    static const test::GroundScene scene = [] {
        test::SyntheticCloudOptions o;
        o.width = 80.0;
        o.depth = 80.0;
        o.slope_x = std::tan(20.0 * 3.14159265358979 / 180.0);
        o.slope_y = 0.0;
        o.density = 6.0;
        o.tree_count = 10;
        return test::make_ground_scene(o);
    }();
    return scene;
}

TEST(AmtFilter, EmptyCloudGivesEmptyResultAndNoMessage)
{
    int calls = 0;
    const AMTFastResult r = AMTFastGroundFilter().classify({}, AMTFastParams{}, [&](int, const std::string&) { ++calls; });
    EXPECT_TRUE(r.mask.empty());
    EXPECT_EQ(r.ground_count + r.plane_fits + r.neighbor_searches + r.candidate_tests, 0u);
    EXPECT_EQ(calls, 0);
}

TEST(AmtFilter, ReportsItsFourStagesInOrder)
{
    std::vector<std::pair<int, std::string>> messages;
    AMTFastGroundFilter().classify(steep_scene().points, AMTFastParams{},
                                   [&](int p, const std::string& m) { messages.emplace_back(p, m); });
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], std::make_pair(4, std::string("AMT v2: building contiguous spatial index")));
    EXPECT_EQ(messages[1], std::make_pair(9, std::string("AMT v2: robust low-percentile seeds")));
    EXPECT_EQ(messages.back(), std::make_pair(96, std::string("AMT v2: final snap and cleanup")));
    int previous = 10;
    for (std::size_t k = 2; k + 1 < messages.size(); ++k) {
        EXPECT_EQ(messages[k].second, "AMT v2: adaptive coarse-to-fine terrain growth");
        EXPECT_GE(messages[k].first, previous);
        EXPECT_LE(messages[k].first, 80);
        previous = messages[k].first;
    }
}

TEST(AmtFilter, ThreadCountChangesNothing)
{
    AMTFastParams one, many;
    one.threads = 1;
    many.threads = 32;
    // Large enough for several chunks of the parallel passes.
    test::SyntheticCloudOptions o;
    o.width = 160.0;
    o.depth = 160.0;
    o.density = 4.0;
    const test::GroundScene scene = test::make_ground_scene(o);
    const AMTFastResult a = AMTFastGroundFilter().classify(scene.points, one, {});
    const AMTFastResult b = AMTFastGroundFilter().classify(scene.points, many, {});
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.ground_count, b.ground_count);
    EXPECT_EQ(a.plane_fits, b.plane_fits);
    EXPECT_EQ(a.neighbor_searches, b.neighbor_searches);
    EXPECT_EQ(a.candidate_tests, b.candidate_tests);
}

TEST(AmtFilter, PresetsIgnoreCustomValuesAndCustomModeUsesThem)
{
    const auto& pts = steep_scene().points;
    for (const int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        AMTFastParams plain, custom;
        plain.mode = custom.mode = mode;
        custom.max_slope = 10.0f; // flatter than the 20 degree terrain
        const AMTFastResult a = AMTFastGroundFilter().classify(pts, plain, {});
        const AMTFastResult b = AMTFastGroundFilter().classify(pts, custom, {});
        if (mode < 3)
            EXPECT_EQ(a.mask, b.mask);
        else
            EXPECT_NE(a.mask, b.mask);
    }
}

TEST(AmtFilter, NoPointWellAboveTheTrueSurfaceIsGroundOnASteepSlope)
{
    const test::GroundScene& scene = steep_scene();
    const AMTFastResult r = AMTFastGroundFilter().classify(scene.points, AMTFastParams{}, {});
    ASSERT_EQ(r.mask.size(), scene.points.size());
    const auto& o = scene.cloud.options;
    std::size_t true_ground = 0, found = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        const Point& p = scene.points[i];
        const double surface = scene.cloud.terrain_z(p.x + o.origin_x, p.y + o.origin_y);
        if (r.mask[i])
            EXPECT_LE(p.z - surface, 2.0) << "point " << i;
        if (scene.truth_class[i] == test::kClassGround) {
            ++true_ground;
            found += r.mask[i];
        }
    }
    // The slope is within the default 50 degree limit, so most of the ground
    // must be found.
    EXPECT_GT(static_cast<double>(found), 0.8 * static_cast<double>(true_ground));
}

TEST(AmtFilter, CandidateOnASlopeSteeperThanTheLimitIsRejected)
{
    AMTFastParams limited;
    limited.mode = 3;
    limited.max_slope = 15.0f;
    AMTFastParams open = limited;
    open.max_slope = 30.0f;
    const AMTFastResult a = AMTFastGroundFilter().classify(steep_scene().points, limited, {});
    const AMTFastResult b = AMTFastGroundFilter().classify(steep_scene().points, open, {});
    // Only the isolated seeds pass the 15 degree limit, and the cleanup removes
    // them.
    EXPECT_EQ(a.ground_count, 0u);
    EXPECT_GT(b.ground_count, 1000u);
}

TEST(AmtFilter, LoneGroundPointIsRemovedByTheCleanup)
{
    // A dense flat field, and far from it a coarse cell holding three low
    // points more than 1 m apart: the cell seeds one of them, nothing grows
    // from a single ground point, and the cleanup removes it.
    std::vector<Point> pts;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            Point p;
            p.x = x * 0.5f;
            p.y = y * 0.5f;
            p.z = 0.0f;
            pts.push_back(p);
        }
    const std::size_t lone = pts.size();
    for (const float dx : {0.0f, 3.0f, 6.0f}) {
        Point p;
        p.x = 105.0f + dx;
        p.y = 105.0f;
        p.z = 0.0f;
        pts.push_back(p);
    }
    AMTFastParams keep;
    keep.mode = 3;
    keep.isolated_max_count = 0;
    AMTFastParams clean = keep;
    clean.isolated_max_count = 2;
    const AMTFastResult kept = AMTFastGroundFilter().classify(pts, keep, {});
    const AMTFastResult cleaned = AMTFastGroundFilter().classify(pts, clean, {});
    const int seeded = kept.mask[lone] + kept.mask[lone + 1] + kept.mask[lone + 2];
    EXPECT_EQ(seeded, 1);
    EXPECT_EQ(cleaned.mask[lone] + cleaned.mask[lone + 1] + cleaned.mask[lone + 2], 0);
}

TEST(AmtFilter, ScalesNotAboveZeroActAsOneTenMetreScale)
{
    AMTFastParams none, ten;
    none.mode = ten.mode = 3;
    none.scales[0] = 0.0f;
    none.scales[1] = -5.0f;
    none.scales[2] = 0.0f;
    none.scales[3] = -1.0f;
    ten.scales[0] = 10.0f;
    ten.scale_count = 1;
    const AMTFastResult a = AMTFastGroundFilter().classify(steep_scene().points, none, {});
    const AMTFastResult b = AMTFastGroundFilter().classify(steep_scene().points, ten, {});
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.candidate_tests, b.candidate_tests);
    EXPECT_EQ(a.plane_fits, b.plane_fits);
}

// The ring search against the full scan it replaces, on clouds built to make
// trouble: coordinates on a 5 cm lattice (many equal distances, so ties at the
// k-th distance), a dense clump beside sparse ground, queries inside, at the
// edge of and outside the cloud, radii from below one cell to the whole extent,
// runs of nearby queries.
TEST(AmtFilter, RingSearchKeepsTheNeighboursOfTheFullScan)
{
    std::mt19937 draw(7);
    auto lattice = [&](double lo, double hi) {
        return static_cast<float>(std::round((lo + (hi - lo) * (draw() / 4294967296.0)) * 20.0) / 20.0);
    };
    std::vector<Point> pts;
    for (int i = 0; i < 6000; ++i) {
        Point p;
        p.x = lattice(-60.0, 60.0);
        p.y = lattice(-40.0, 40.0);
        pts.push_back(p);
    }
    for (int i = 0; i < 4000; ++i) {
        Point p;
        p.x = lattice(10.0, 14.0);
        p.y = lattice(-3.0, 1.0);
        pts.push_back(p);
    }
    std::vector<std::uint8_t> mask(pts.size());
    for (std::uint8_t& m : mask)
        m = draw() % 3 != 0;
    // The first 200 points alone as ground: far apart, as in the first passes.
    std::vector<std::uint8_t> sparse(pts.size(), 0);
    std::fill(sparse.begin(), sparse.begin() + 200, 1);

    int ties = 0, compared = 0;
    for (const float cell : {0.5f, 2.5f}) {
        ContiguousGridIndex index;
        index.build(pts, cell);
        for (const auto* ground : {&mask, &sparse}) {
            index.rebuild_ground(*ground);
            float x = 0.0f, y = 0.0f;
            for (int q = 0; q < 400; ++q) {
                // Runs of close queries (as a filter's queries mostly come) with
                // the same radius and k, between jumps.
                if (q % 5 == 0) {
                    x = q % 10 == 0 ? lattice(-80.0, 80.0) : pts[draw() % pts.size()].x;
                    y = q % 10 == 0 ? lattice(-50.0, 50.0) : pts[draw() % pts.size()].y;
                } else {
                    x += lattice(-0.5, 0.5);
                    y += lattice(-0.5, 0.5);
                }
                const double r = std::array<double, 4>{0.3, 1.0, 4.375, 150.0}[(q / 5) % 4];
                const int k = std::array<int, 3>{1, 16, 24}[(q / 20) % 3];
                SCOPED_TRACE(testing::Message() << "query " << q << " at " << x << " " << y << " r " << r << " k " << k);
                AMTNeighborSet fast, scan;
                amt_ground_neighbors(index, pts, x, y, r, k, fast);
                amt_ground_neighbors_by_scan(index, pts, x, y, r, k, scan);
                ASSERT_EQ(fast.count, scan.count);
                std::vector<std::uint32_t> a(fast.ids, fast.ids + fast.count), b(scan.ids, scan.ids + scan.count);
                if (scan.count < k) {
                    EXPECT_EQ(a, b); // nothing was replaced: the scan's order too
                } else {
                    std::vector<double> d(scan.d2, scan.d2 + scan.count);
                    const double kth = *std::max_element(d.begin(), d.end());
                    ties += std::count(d.begin(), d.end(), kth) > 1;
                    std::sort(a.begin(), a.end());
                    std::sort(b.begin(), b.end());
                    EXPECT_EQ(a, b);
                }
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 1600);
    EXPECT_GT(ties, 10); // the lattice did bring ties at the k-th distance
}

// The ground lists are built in cell ranges side by side; they must come out as
// one scan of the cells in order lists them, for any thread count.
TEST(AmtFilter, GroundListsFollowCellOrderWhateverTheThreadCount)
{
    std::mt19937 draw(11);
    std::vector<Point> pts(30000);
    for (Point& p : pts) {
        p.x = static_cast<float>(-60.0 + 120.0 * (draw() / 4294967296.0));
        p.y = static_cast<float>(-40.0 + 80.0 * (draw() / 4294967296.0));
    }
    std::vector<std::uint8_t> mask(pts.size());
    for (std::uint8_t& m : mask)
        m = draw() % 3 == 0;
    ContiguousGridIndex index;
    index.build(pts, 0.5f); // 240 x 160 cells: many ranges of cells per thread
    const std::size_t cells = static_cast<std::size_t>(index.columns) * index.rows;
    std::vector<std::uint32_t> starts{0}, ids;
    for (std::size_t c = 0; c < cells; ++c) {
        for (std::uint32_t k = index.cell_start[c]; k < index.cell_start[c + 1]; ++k)
            if (mask[index.point_ids[k]])
                ids.push_back(index.point_ids[k]);
        starts.push_back(static_cast<std::uint32_t>(ids.size()));
    }
    ASSERT_GT(ids.size(), 9000u);
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        index.rebuild_ground(mask, threads);
        EXPECT_EQ(index.ground_cell_start, starts);
        EXPECT_EQ(index.ground_ids, ids);
        EXPECT_EQ(index.search_entries.size(), ids.size());
    }
}

// The point index is counted and filed in point ranges side by side; it must
// list every finite point by cell, ascending within a cell, as one pass would,
// for any thread count, with a count per range and cell or without (a grid
// too fine beside the points).
TEST(AmtFilter, PointIndexFollowsCellAndPointOrderWhateverTheThreadCount)
{
    std::mt19937 draw(5);
    std::vector<Point> pts(300000);
    for (Point& p : pts) {
        p.x = static_cast<float>(-60.0 + 120.0 * (draw() / 4294967296.0));
        p.y = static_cast<float>(-40.0 + 80.0 * (draw() / 4294967296.0));
    }
    pts[17].x = std::numeric_limits<float>::quiet_NaN(); // left out of the index
    for (const float cell : {2.0f, 0.25f}) {             // 2,400 cells; 153,600 cells
        SCOPED_TRACE(cell);
        ContiguousGridIndex one;
        one.build(pts, cell, 1);
        const std::size_t cells = static_cast<std::size_t>(one.columns) * one.rows;
        std::vector<std::vector<std::uint32_t>> by_cell(cells);
        for (std::uint32_t i = 0; i < pts.size(); ++i)
            if (i != 17)
                by_cell[static_cast<std::size_t>(one.row_of(pts[i].y)) * one.columns + one.column_of(pts[i].x)]
                    .push_back(i);
        std::vector<std::uint32_t> starts{0}, ids;
        for (const auto& list : by_cell) {
            ids.insert(ids.end(), list.begin(), list.end());
            starts.push_back(static_cast<std::uint32_t>(ids.size()));
        }
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ContiguousGridIndex index;
            index.build(pts, cell, threads);
            EXPECT_EQ(index.columns, one.columns);
            EXPECT_EQ(index.rows, one.rows);
            EXPECT_EQ(index.cell_start, starts);
            EXPECT_EQ(index.point_ids, ids);
        }
    }
}

TEST(AmtFilter, SolveAndFitRecoverAnExactPlane)
{
    std::vector<Point> pts;
    std::vector<std::uint32_t> ids;
    for (int k = 0; k < 9; ++k) {
        Point p;
        p.x = static_cast<float>(k % 3);
        p.y = static_cast<float>(k / 3);
        p.z = 0.5f * p.x - 0.25f * p.y + 2.0f;
        pts.push_back(p);
        ids.push_back(static_cast<std::uint32_t>(k));
    }
    const PlaneFit fit = fit_plane(pts, ids.data(), ids.size());
    ASSERT_TRUE(fit.ok);
    EXPECT_NEAR(fit.a, 0.5, 1e-12);
    EXPECT_NEAR(fit.b, -0.25, 1e-12);
    EXPECT_NEAR(fit.c, 2.0, 1e-12);
    EXPECT_NEAR(fit.rms, 0.0, 1e-12);
    EXPECT_FALSE(fit_plane(pts, ids.data(), 2).ok);
    // Collinear points make the system singular.
    const std::uint32_t line[3] = {0, 1, 2};
    EXPECT_FALSE(fit_plane(pts, line, 3).ok);
}

} // namespace
} // namespace tarvik
