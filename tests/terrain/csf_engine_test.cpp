// The cloth engine: its step lines, its geometry, the constraint factors, the
// distance rule of the classification and independence of the thread count.

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "runtime/worker_pool.h"
#include "terrain/cloth_filter.h"
#include "terrain/ground_csf.h"

namespace tarvik {
namespace {

// A flat cloud of 100 m x 80 m at z = 0 with one point per square metre, in
// the engine frame.
ClothFilter flat_filter(bool slope_smooth)
{
    ClothFilter filter;
    for (int y = 0; y <= 80; ++y)
        for (int x = 0; x <= 100; ++x)
            filter.points.push_back({static_cast<double>(x), 0.0, static_cast<double>(y)});
    filter.settings.cloth_resolution = 0.5;
    filter.settings.slope_smooth = slope_smooth;
    filter.settings.rigidness = 3;
    filter.settings.iterations = 500;
    return filter;
}

// One simulation of the flat cloud per smoothing flag, with its step lines
// and what reached standard output, shared by the cases that check it.
struct FlatRun {
    ClothFilter filter;
    ClothGrid grid;
    std::vector<std::string> lines;
    std::string standard_output;
};

const FlatRun& flat_run(bool slope_smooth)
{
    static std::unique_ptr<FlatRun> runs[2];
    std::unique_ptr<FlatRun>& run = runs[slope_smooth ? 1 : 0];
    if (!run) {
        run = std::make_unique<FlatRun>();
        run->filter = flat_filter(slope_smooth);
        FlatRun* const target = run.get();
        run->filter.log = [target](const std::string& line) { target->lines.push_back(line); };
        testing::internal::CaptureStdout();
        run->filter.run_simulation(run->grid);
        run->standard_output = testing::internal::GetCapturedStdout();
    }
    return *run;
}

TEST(ClothEngine, StepLinesGoToTheLogSinkAndNeverToStandardOutput)
{
    for (const bool smooth : {false, true}) {
        const FlatRun& run = flat_run(smooth);
        const std::vector<std::string>& lines = run.lines;
        EXPECT_EQ(run.standard_output, "");

        std::vector<std::string> expected = {"[0] Configuring terrain...", "[0]  - bbMin: 0 0 0",
                                             "[0]  - bbMax: 100 0 80",     "[0] Configuring cloth...",
                                             "[0]  - width: 204 height: 164", "[0] Rasterizing...",
                                             "[0] Simulating..."};
        if (smooth)
            expected.push_back("[0]  - post handle...");
        EXPECT_EQ(lines, expected);
    }
}

TEST(ClothEngine, WithoutASinkTheLinesGoToStandardError)
{
    ClothFilter filter = flat_filter(false);
    ClothGrid grid;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    filter.run_simulation(grid);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(err.find("[0] Configuring terrain...\n"), std::string::npos);
    EXPECT_NE(err.find("[0] Simulating...\n"), std::string::npos);
}

TEST(ClothEngine, GridStartsTwoSpacingsBeforeThePointsAndSettlesOnAFlatCloud)
{
    const ClothFilter& filter = flat_run(false).filter;
    const ClothGrid& grid = flat_run(false).grid;
    EXPECT_DOUBLE_EQ(grid.origin[0], -1.0);
    EXPECT_DOUBLE_EQ(grid.origin[2], -1.0);
    EXPECT_DOUBLE_EQ(grid.origin[1], 0.05);
    const double last_x = grid.origin[0] + (grid.width - 1) * grid.step_x;
    EXPECT_GT(last_x, 100.0);
    EXPECT_LE(last_x, 100.5);
    for (std::int32_t j = 0; j < grid.height; ++j)
        for (const std::int32_t i : {0, 1})
            EXPECT_FALSE(grid.particle(i, j).has_point());

    std::vector<std::int32_t> ground, other;
    classify_by_cloth_distance(filter.settings.class_threshold, grid, filter, ground, other);
    EXPECT_EQ(ground.size(), filter.points.size());
    EXPECT_TRUE(other.empty());
}

TEST(ClothEngine, APointExactlyTheThresholdAwayIsNotGround)
{
    ClothGrid grid({0.0, 0.0, 0.0}, 4, 4, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
    ClothFilter filter;
    // Cloth at Y = 0 everywhere; the threshold 0.5 and these offsets are exact
    // in binary.
    filter.points = {{1.5, 0.5, 1.5}, {1.5, -0.5, 1.25}, {1.25, 0.4375, 2.0}, {2.0, -0.5625, 1.0}};
    std::vector<std::int32_t> ground, other;
    classify_by_cloth_distance(0.5, grid, filter, ground, other);
    EXPECT_EQ(ground, (std::vector<std::int32_t>{2}));
    EXPECT_EQ(other, (std::vector<std::int32_t>{0, 1, 3}));
}

// A particle over an empty strip whose row holds no point took the height of
// the first point up its column however far: along a collection's outline
// that point lay beyond a tile's window, so the tile's cloth hung otherwise
// than the whole cloud's (5 ground points at a corner of the bcts tiles).
// With a reach, the heights of a window's particles away from its cut are
// the whole cloth's.
TEST(ClothEngine, ParticlesWithoutANearbyPointTakeTheirHeightFromTheDataAroundThem)
{
    // 40 columns; points in columns 0-19 from row 2 up, and in columns 20-39
    // from row 60 up only. The tile's window ends after row 39.
    const auto points_of = [](std::int32_t rows) {
        std::vector<ClothPoint> points;
        for (std::int32_t j = 2; j < rows; ++j)
            for (std::int32_t i = 0; i < 40; ++i)
                if (i < 20 || j >= 60)
                    points.push_back({static_cast<double>(i), i < 20 ? -(0.1 * i + 0.01 * j) : -50.0,
                                      static_cast<double>(j)});
        return points;
    };
    const auto heights = [&](std::int32_t rows, std::int32_t reach) {
        ClothGrid grid({0.0, 0.0, 0.0}, 40, rows, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
        grid.scan_reach = reach;
        grid.rasterize_points(points_of(rows));
        return grid.collision_heights;
    };
    const std::vector<double> whole = heights(80, 8), tile = heights(40, 8);
    ASSERT_EQ(whole.size(), 3200u);
    ASSERT_EQ(tile.size(), 1600u);
    std::size_t differ = 0;
    for (std::size_t k = 0; k < 20 * 40; ++k)
        differ += whole[k] != tile[k];
    EXPECT_EQ(differ, 0u) << "of the tile's particles in rows 0-19";
    // The particle at column 30 of row 0 stands at the height of the points
    // west of it, not of those 60 rows up its column.
    EXPECT_GT(whole[30], -3.0);
    for (std::size_t k = 0; k < whole.size(); ++k)
        EXPECT_GT(whole[k], ClothParticle::kNoHeight) << "particle " << k;
    // Without a reach the scan walks the whole column.
    EXPECT_EQ(heights(80, 0)[30], -50.0);
    // The ground method gives its cloth the reach a tile's buffer covers.
    EXPECT_DOUBLE_EQ(cloth_settings_from(GroundParams{}).scan_reach,
                     csf_cloth_reach_m(GroundParams{}.csf_cloth_resolution));
}

TEST(ClothEngine, ParticlesMeetTheirPartnersInTheOrderTheConstructionSweepsMakeTheConstraints)
{
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 3}, {2, 2}, {3, 3},
                                                                       {5, 4}, {4, 7}, {9, 6}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        // The constraints as two sweeps over columns, then rows, make them:
        // each joins two particles and goes to the back of both lists.
        std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(width * height));
        auto join = [&](int a, int b) {
            lists[static_cast<std::size_t>(a)].push_back(b);
            lists[static_cast<std::size_t>(b)].push_back(a);
        };
        auto index = [width](int i, int j) { return i + j * width; };
        for (const int d : {1, 2})
            for (int i = 0; i < width; ++i)
                for (int j = 0; j < height; ++j) {
                    if (i < width - d)
                        join(index(i, j), index(i + d, j));
                    if (j < height - d)
                        join(index(i, j), index(i, j + d));
                    if (i < width - d && j < height - d) {
                        join(index(i, j), index(i + d, j + d));
                        join(index(i + d, j), index(i, j + d));
                    }
                }
        const ClothGrid grid({0.0, 0.0, 0.0}, width, height, 1.0, 1.0, 0.3, 9999.0, 3, 0.65);
        for (int k = 0; k < width * height; ++k) {
            std::int32_t partners[ClothParticle::kMaxNeighbors];
            const int count = grid.neighbours_of(k, partners);
            EXPECT_EQ(std::vector<std::int32_t>(partners, partners + count), lists[static_cast<std::size_t>(k)])
                << "particle " << k;
        }
    }
}

TEST(ClothEngine, ConstraintFactorsAreTheStoredTables)
{
    const double stored_a[4] = {0.0, 0.3, 0.42, 0.468};
    const double stored_b[4] = {0.0, 0.3, 0.51, 0.657};
    for (const std::int32_t n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cloth_factor_both_movable(n), stored_a[n]);
        EXPECT_EQ(cloth_factor_one_movable(n), stored_b[n]);

        // Two particles one spacing apart, the second 1 m higher; no gravity,
        // so a step only applies the constraint, once from each end.
        ClothGrid both({0.0, 0.0, 0.0}, 2, 1, 1.0, 1.0, 0.3, 9999.0, n, 0.65);
        both.particles[1].y = both.particles[1].old_y = 1.0;
        both.step();
        const double a = stored_a[n];
        double p0 = a, p1 = 1.0 - a;           // from particle 0
        const double d = p0 - p1;              // from particle 1
        p1 += a * d;
        p0 -= a * d;
        EXPECT_DOUBLE_EQ(both.particles[0].y, p0);
        EXPECT_DOUBLE_EQ(both.particles[1].y, p1);

        ClothGrid one({0.0, 0.0, 0.0}, 2, 1, 1.0, 1.0, 0.3, 9999.0, n, 0.65);
        one.particles[1].y = one.particles[1].old_y = 1.0;
        one.particles[1].movable = false;
        one.step();
        const double b = stored_b[n];
        EXPECT_DOUBLE_EQ(one.particles[0].y, 0.0 + b * 1.0 + b * (1.0 - b));
        EXPECT_DOUBLE_EQ(one.particles[1].y, 1.0);
    }
    EXPECT_EQ(cloth_factor_both_movable(20), 0.5);
    EXPECT_EQ(cloth_factor_one_movable(20), 1.0);
}

TEST(ClothEngine, GroundListDoesNotDependOnTheThreadCount)
{
    const test::GroundScene scene = test::make_ground_scene();
    auto run = [&](int threads) {
        ClothFilter filter;
        for (const Point& p : scene.points)
            filter.points.push_back({p.x, -static_cast<double>(p.z), p.y});
        filter.settings = cloth_settings_from(GroundParams{});
        filter.settings.slope_smooth = true;
        filter.log = [](const std::string&) {};
        const int saved = thread_worker_override;
        thread_worker_override = threads;
        ClothGrid grid;
        grid.parallel_min_particles = 0; // the parallel steps even on this small cloth
        filter.run_simulation(grid);
        thread_worker_override = saved;
        std::vector<std::int32_t> ground, other;
        classify_by_cloth_distance(filter.settings.class_threshold, grid, filter, ground, other);
        return ground;
    };
    const std::vector<std::int32_t> one = run(1);
    EXPECT_EQ(one, run(4));
    EXPECT_FALSE(one.empty());
}

} // namespace
} // namespace tarvik
