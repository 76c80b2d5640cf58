#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ptd_scene.h"
#include "terrain/ptd_densifier.h"
#include "terrain/ptd_fronts.h"
#include "terrain/ptd_random.h"

namespace tarvik {
namespace {

std::array<double, 6> extent_of(const std::vector<Point>& points)
{
    std::array<double, 6> e = {1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const Point& p : points) {
        e[0] = std::min(e[0], double(p.x));
        e[1] = std::min(e[1], double(p.y));
        e[2] = std::min(e[2], double(p.z));
        e[3] = std::max(e[3], double(p.x));
        e[4] = std::max(e[4], double(p.y));
        e[5] = std::max(e[5], double(p.z));
    }
    return e;
}

// The settings a ground classification with default parameters uses.
PtdSettings ground_settings(std::int32_t threads = 1)
{
    return ptd_settings_from(GroundParams{}, threads, false);
}

struct EngineRun {
    std::vector<std::int32_t> ground;
    std::vector<std::int32_t> outliers;
    std::vector<PtdTriangle> triangles;
};

EngineRun run_engine(const std::vector<Point>& points, const PtdSettings& settings)
{
    ProgressiveTinDensifier ptd(settings, extent_of(points));
    for (std::size_t i = 0; i < points.size(); ++i)
        ptd.add_point(points[i].x, points[i].y, points[i].z, static_cast<std::int32_t>(i));
    EXPECT_TRUE(ptd.run());
    return {ptd.ground_point_indices(), ptd.low_outlier_indices(), ptd.terrain_triangles()};
}

const test::PtdScene& scene()
{
    static const test::PtdScene s = test::make_ptd_scene();
    return s;
}

TEST(PtdDensifier, RefusesSettingsOutOfRange)
{
    struct Case {
        std::function<void(PtdSettings&)> change;
        const char* message;
    };
    const Case cases[] = {
        {[](PtdSettings& s) { s.seed_resolution_search = 0.0f; }, "seed_resolution_search must be > 0"},
        {[](PtdSettings& s) { s.max_iteration_angle = 90.5f; }, "max_iteration_angle must be in [0, 90] degrees"},
        {[](PtdSettings& s) { s.max_iteration_angle = -0.5f; }, "max_iteration_angle must be in [0, 90] degrees"},
        {[](PtdSettings& s) { s.max_iteration_distance = 0.0f; }, "max_iteration_distance must be > 0"},
        {[](PtdSettings& s) { s.spacing = -1.0f; }, "spacing must be >= 0"},
        {[](PtdSettings& s) { s.buffer_size = -1.0f; }, "buffer_size must be >= 0"},
        {[](PtdSettings& s) { s.max_iteration_distance = std::numeric_limits<float>::quiet_NaN(); },
         "max_iteration_distance must be > 0"},
    };
    const std::array<double, 6> extent = {0, 0, 0, 10, 10, 1};
    for (const Case& c : cases) {
        PtdSettings s;
        c.change(s);
        try {
            ProgressiveTinDensifier ptd(s, extent);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    for (const float angle : {0.0f, 90.0f}) {
        PtdSettings s;
        s.max_iteration_angle = angle;
        EXPECT_NO_THROW(ProgressiveTinDensifier(s, extent));
    }
}

TEST(PtdDensifier, ZeroSpacingAndEmptyRunFailWithRuntimeErrors)
{
    PtdSettings s;
    s.spacing = 0.0f;
    try {
        ProgressiveTinDensifier ptd(s, {0, 0, 0, 10, 10, 1});
        ADD_FAILURE() << "spacing 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid grid dimensions.");
    }

    ProgressiveTinDensifier empty(PtdSettings{}, {0, 0, 0, 10, 10, 1});
    EXPECT_FALSE(empty.add_point(10.5, 5, 0, 1)); // outside the thinning grid
    EXPECT_FALSE(empty.add_point(std::nan(""), 5, 0, 2));
    try {
        empty.run();
        ADD_FAILURE() << "run without points succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "0 point to process");
    }
}

TEST(PtdDensifier, CandidateTestMeasuresDistanceAndAngle)
{
    const TinPoint v0{0, 0, 0, 0}, v1{4, 0, 0, 0}, v2{0, 4, 0, 0};
    double distance = 0, angle = 0;
    // 1 m above (1, 1): the nearest corner (0, 0) sees it under atan(1 / sqrt 2).
    ASSERT_TRUE(ptd_angle_distance({1, 1, 1, 0}, v0, v1, v2, distance, angle));
    EXPECT_DOUBLE_EQ(distance, 1.0);
    EXPECT_NEAR(angle, std::atan2(1.0, std::sqrt(2.0)) * 180.0 / 3.14159265358979323846, 1e-12);
    // On an edge counts as inside; just outside does not.
    EXPECT_TRUE(ptd_angle_distance({2, 0, -0.5, 0}, v0, v1, v2, distance, angle));
    EXPECT_DOUBLE_EQ(distance, 0.5);
    EXPECT_FALSE(ptd_angle_distance({2, -0.001, 0, 0}, v0, v1, v2, distance, angle));
    // A degenerate (collinear) triangle never accepts.
    EXPECT_FALSE(ptd_angle_distance({1, 0, 0, 0}, v0, v1, {8, 0, 0, 0}, distance, angle));
}

TEST(PtdRandom, LazyGeneratorGivesTheStandardSequence)
{
    for (const std::uint32_t seed : {0u, 1u, 5489u, 123456789u, 4294967295u}) {
        std::mt19937 reference(seed);
        PtdLazyMt19937 lazy(seed);
        for (int i = 0; i < 1300; ++i)
            ASSERT_EQ(lazy(), static_cast<std::uint32_t>(reference())) << "seed " << seed << " output " << i;
    }
}

TEST(PtdRandom, DrawsFollowTheFormulasOnRawOutputs)
{
    std::mt19937 a(42), b(42);
    const double d1 = static_cast<double>(b() >> 11);
    const double d2 = static_cast<double>(b());
    EXPECT_EQ(ptd_uniform_draw(a), (d2 * 2097152.0 + d1) / 9007199254740992.0);
    // Lemire: the high half of n * output unless the low half is below 2^32 mod n.
    std::mt19937 c(7), d(7);
    for (const std::uint32_t n : {1u, 3u, 12u, 1000u}) {
        const std::uint32_t got = ptd_index_draw(c, n);
        std::uint64_t m = 0;
        do {
            m = static_cast<std::uint64_t>(d()) * n;
        } while (static_cast<std::uint32_t>(m) < (std::uint64_t(1) << 32) % n);
        EXPECT_EQ(got, static_cast<std::uint32_t>(m >> 32));
        EXPECT_LT(got, n);
    }
}

TEST(PtdDensifier, OnePointPerThinningCellTheFirstOnEqualHeight)
{
    PtdSettings s;
    ProgressiveTinDensifier ptd(s, {0, 0, 0, 10, 10, 5});
    EXPECT_TRUE(ptd.add_point(5.05, 5.05, 2.0, 7));
    EXPECT_TRUE(ptd.add_point(5.10, 5.10, 2.0, 8)); // same cell, same z: 7 stays
    EXPECT_TRUE(ptd.add_point(5.05, 5.05, 3.0, 9)); // higher: ignored
    ASSERT_TRUE(ptd.run());
    EXPECT_EQ(ptd.ground_point_indices(), std::vector<std::int32_t>{7});
    EXPECT_TRUE(ptd.low_outlier_indices().empty());
    // The TIN holds the frame, the ring and that one seed.
    EXPECT_EQ(ptd.triangulation()->vertex_count(), ptd.first_real_vertex() + 1);
    EXPECT_GT(ptd.ring_point_count(), 0);
}

TEST(PtdDensifier, SeparatesGroundFromCrownsRoofsAndTheLowPoint)
{
    const test::PtdScene& s = scene();
    const EngineRun run = run_engine(s.points, ground_settings());
    std::size_t true_ground = 0, found_ground = 0;
    std::vector<std::uint8_t> ground(s.points.size(), 0);
    for (const std::int32_t id : run.ground)
        ground[static_cast<std::size_t>(id)] = 1;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const std::uint8_t cls = s.points[i].classification;
        if (cls == test::kClassGround) {
            ++true_ground;
            found_ground += ground[i];
        } else if (cls != test::kClassLowNoise) {
            EXPECT_EQ(ground[i], 0) << "point " << i << " of class " << int(cls) << " taken as ground";
        }
    }
    // The engine keeps one point per 0.25 m thinning cell, so at most one
    // ground return per occupied cell can be found: that count is the ceiling,
    // and nearly all of it must be reached on this gentle terrain.
    std::set<std::pair<long, long>> ground_cells;
    for (const Point& p : s.points)
        if (p.classification == test::kClassGround)
            ground_cells.emplace(long(std::floor(p.x / 0.25)), long(std::floor(p.y / 0.25)));
    ASSERT_GT(true_ground, 10000u);
    EXPECT_GE(double(found_ground), 0.97 * double(ground_cells.size()))
        << found_ground << " found, " << ground_cells.size() << " cells with ground, " << true_ground
        << " ground returns";
    EXPECT_EQ(ground[s.low_point], 0);
    EXPECT_NE(std::find(run.outliers.begin(), run.outliers.end(), std::int32_t(s.low_point)), run.outliers.end());

    // Every ground triangle joins three ground points.
    std::set<std::int32_t> ground_set(run.ground.begin(), run.ground.end());
    ASSERT_FALSE(run.triangles.empty());
    for (const PtdTriangle& t : run.triangles)
        for (const TinPoint& v : t.vertex)
            ASSERT_TRUE(ground_set.count(v.tag));
}

TEST(PtdDensifier, NoIterationsLeaveTheSeedsAsGround)
{
    const test::PtdScene& s = scene();
    PtdSettings settings = ground_settings();
    settings.max_iterations = 0;
    const EngineRun run = run_engine(s.points, settings);
    EXPECT_TRUE(run.outliers.empty());
    // Two staggered 20 m grids over 120 m: at most 6 x 6 + 7 x 7 seeds.
    EXPECT_GE(run.ground.size(), 36u);
    EXPECT_LE(run.ground.size(), 85u);
    // The low point is the lowest of its cells, so it is a seed.
    EXPECT_NE(std::find(run.ground.begin(), run.ground.end(), std::int32_t(s.low_point)), run.ground.end());
}

TEST(PtdDensifier, WithoutRingRealVerticesStartAtFour)
{
    const test::PtdScene& s = scene();
    PtdSettings settings = ground_settings();
    settings.buffer_size = 0.0f;
    ProgressiveTinDensifier ptd(settings, extent_of(s.points));
    for (std::size_t i = 0; i < s.points.size(); ++i)
        ptd.add_point(s.points[i].x, s.points[i].y, s.points[i].z, static_cast<std::int32_t>(i));
    ASSERT_TRUE(ptd.run());
    EXPECT_EQ(ptd.ring_point_count(), 0);
    EXPECT_EQ(ptd.first_real_vertex(), 4);
    EXPECT_EQ(ptd.ground_point_indices().size() + ptd.low_outlier_indices().size(),
              std::size_t(ptd.triangulation()->vertex_count() - 4));
}

// The same ground, outliers and triangles, corner by corner.
void expect_same_run(const EngineRun& a, const EngineRun& b)
{
    EXPECT_EQ(a.ground, b.ground);
    EXPECT_EQ(a.outliers, b.outliers);
    ASSERT_EQ(a.triangles.size(), b.triangles.size());
    for (std::size_t t = 0; t < a.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a.triangles[t].vertex[k].tag, b.triangles[t].vertex[k].tag);
            EXPECT_EQ(a.triangles[t].vertex[k].x, b.triangles[t].vertex[k].x);
            EXPECT_EQ(a.triangles[t].vertex[k].y, b.triangles[t].vertex[k].y);
        }
}

TEST(PtdDensifier, ThreadCountAndRepetitionChangeNothing)
{
    const test::PtdScene& s = scene();
    const EngineRun one = run_engine(s.points, ground_settings(1));
    for (int repeat = 0; repeat < 2; ++repeat)
        expect_same_run(one, run_engine(s.points, ground_settings(16)));
    // Several threads carry out the buckets' changes by shares of rows: an
    // odd count of them, and buckets kept only where points fall, too.
    expect_same_run(one, run_engine(s.points, ground_settings(3)));
    PtdSettings sparse = ground_settings(16);
    sparse.dense_grid_cells = 0;
    expect_same_run(one, run_engine(s.points, sparse));
}

// Above `dense_grid_cells` the thinning cells and the triangulation's buckets
// are kept only where points fall; the classification and the TIN must be the
// very same as with whole arrays.
TEST(PtdDensifier, CellsKeptOnlyWherePointsFallGiveTheSameResult)
{
    const test::PtdScene& s = scene();
    const EngineRun dense = run_engine(s.points, ground_settings(1));
    PtdSettings sparse_settings = ground_settings(1);
    sparse_settings.dense_grid_cells = 0;
    EXPECT_FALSE(dense.ground.empty());
    expect_same_run(dense, run_engine(s.points, sparse_settings));
}

} // namespace
} // namespace tarvik
