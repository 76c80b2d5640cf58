#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bcts_collection.h"
#include "ptd_scene.h"
#include "support/test_support.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_tiles.h"
#include "runtime/worker_pool.h"
#include "support/synthetic_cloud.h"
#include "terrain/ptd_fronts.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_tiles.h"

namespace tarvik {
namespace {

// Sets the calling thread's worker count for the life of the object.
class ScopedWorkers {
public:
    explicit ScopedWorkers(int n) : saved_(thread_worker_override) { thread_worker_override = n; }
    ~ScopedWorkers() { thread_worker_override = saved_; }

private:
    int saved_;
};

// Removes an environment variable for the life of the object, or sets it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// 1,500,000 points over 640 x 200 m (three tile columns). At a 1 m spacing
// about a dozen returns share each thinning cell, which keeps the engines
// light while the driver still sees the full point count.
struct LargeScene {
    std::vector<Point> points;
    std::vector<std::uint8_t> truth_ground;
};

const LargeScene& large_scene()
{
    static const LargeScene scene = [] {
        test::SyntheticCloudOptions o;
        o.width = 640.0;
        o.depth = 200.0;
        o.density = 12.0;
        o.tree_count = 40;
        o.min_tree_height = 5.0;
        o.max_tree_height = 25.0;
        o.noise_points = 0;
        o.seed = 11;
        const test::SyntheticCloud cloud = test::make_synthetic_cloud(o);
        LargeScene s;
        s.points.reserve(kPtdTilingMinPoints);
        for (const test::SyntheticPoint& sp : cloud.points) {
            if (s.points.size() == kPtdTilingMinPoints)
                break;
            Point p;
            p.x = static_cast<float>(sp.x - o.origin_x);
            p.y = static_cast<float>(sp.y - o.origin_y);
            p.z = static_cast<float>(sp.z);
            s.points.push_back(p);
            s.truth_ground.push_back(sp.classification == test::kClassGround);
        }
        return s;
    }();
    return scene;
}

GroundParams large_params()
{
    GroundParams p;
    p.ptd_spacing = 1.0f;
    return p;
}

TEST(PtdTilePlan, TileSizeAndHaloAreWholeMultiplesOfTheSeedStep)
{
    struct Case {
        float seed, buffer;
        double size, halo;
    };
    const Case cases[] = {
        {0.5f, 30.0f, 300.0, 60.0}, {0.4f, 30.0f, 300.0, 60.0}, {7.0f, 30.0f, 301.0, 63.0},
        {20.0f, 40.0f, 300.0, 80.0}, {20.0f, 30.0f, 300.0, 60.0}, {20.0f, 0.0f, 300.0, 60.0},
    };
    for (const Case& c : cases) {
        GroundParams params;
        params.ptd_seed_resolution = c.seed;
        params.ptd_buffer = c.buffer;
        PtdTilePlan plan;
        ASSERT_TRUE(make_ptd_tile_plan({10.5, 20.5, 0, 900, 400, 10}, params, plan));
        EXPECT_EQ(plan.tile_size, c.size) << "seed " << c.seed;
        EXPECT_EQ(plan.halo, c.halo) << "seed " << c.seed << " buffer " << c.buffer;
        // The tiles lie on whole tiles from the ground lattice's anchor.
        EXPECT_EQ(plan.origin_x, 0.0);
        EXPECT_EQ(plan.origin_y, 0.0);
        params.grid_anchor_x = 5.0;
        params.grid_anchor_y = -c.size + 25.0;
        ASSERT_TRUE(make_ptd_tile_plan({10.5, 20.5, 0, 900, 400, 10}, params, plan));
        EXPECT_EQ(plan.origin_x, 5.0);
        EXPECT_EQ(plan.origin_y, 25.0 - c.size); // the line at or below 20.5
    }
    GroundParams bad;
    bad.ptd_buffer = std::nanf("");
    PtdTilePlan plan;
    EXPECT_FALSE(make_ptd_tile_plan({0, 0, 0, 900, 400, 10}, bad, plan));

    // The same area in feet: the plan's metre sizes, the seed cell and the
    // buffer follow the unit, so the tiles cover the same ground.
    constexpr double kFoot = 0.3048;
    GroundParams feet = ground_params_in_cloud_units([] {
        GroundParams p;
        p.horizontal_unit_m = kFoot;
        p.vertical_unit_m = kFoot;
        return p;
    }());
    PtdTilePlan metres, inFeet;
    ASSERT_TRUE(make_ptd_tile_plan({10.5, 20.5, 0, 900, 400, 10}, GroundParams{}, metres));
    ASSERT_TRUE(make_ptd_tile_plan({10.5 / kFoot, 20.5 / kFoot, 0, 900 / kFoot, 400 / kFoot, 10}, feet, inFeet));
    EXPECT_EQ(inFeet.columns, metres.columns);
    EXPECT_EQ(inFeet.rows, metres.rows);
    EXPECT_NEAR(inFeet.tile_size * kFoot, metres.tile_size, 0.5);
    EXPECT_NEAR(inFeet.halo * kFoot, metres.halo, 0.5);
    // The origin lies on whole metres, as the metre plan's does.
    EXPECT_NEAR(inFeet.origin_x * kFoot, metres.origin_x, 1e-6);
    EXPECT_NEAR(inFeet.origin_y * kFoot, metres.origin_y, 1e-6);
}

TEST(PtdTilePlan, BordersBelongToTheTileEastOrNorth)
{
    PtdTilePlan plan;
    ASSERT_TRUE(make_ptd_tile_plan({0, 0, 0, 900, 600, 10}, GroundParams{}, plan));
    ASSERT_EQ(plan.columns, 3);
    ASSERT_EQ(plan.rows, 2);
    EXPECT_EQ(plan.owner(299.999, 10), 0);
    EXPECT_EQ(plan.owner(300.0, 10), 1);
    EXPECT_EQ(plan.owner(10, 300.0), 3);
    // The east and north edges of the extent fall in the last column and row.
    EXPECT_EQ(plan.owner(900.0, 600.0), 5);
    // Triangle centroids on a core border go east or north as well.
    EXPECT_FALSE(plan.keeps_centroid(0, 300.0, 10));
    EXPECT_TRUE(plan.keeps_centroid(1, 300.0, 10));
    EXPECT_FALSE(plan.keeps_centroid(0, 10, 300.0));
    EXPECT_TRUE(plan.keeps_centroid(3, 10, 300.0));
    // Engine extents are cut to the cloud.
    const auto e = plan.engine_extent(1);
    EXPECT_EQ(e[0], 240.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_EQ(e[3], 660.0);
    EXPECT_EQ(e[4], 360.0);
}

TEST(PtdTiles, DoesNotTileSmallSwitchedOffOrSingleTileRuns)
{
    const LargeScene& s = large_scene();
    ASSERT_EQ(s.points.size(), kPtdTilingMinPoints);
    ScopedEnv no_switch("TARVIK_PTD_SINGLE", nullptr);
    GroundResult result;
    {
        ScopedWorkers workers(4);
        const std::vector<Point> fewer(s.points.begin(), s.points.end() - 1);
        EXPECT_FALSE(run_ptd_tiles(fewer, large_params(), {}, result));
    }
    {
        ScopedWorkers workers(4);
        ScopedEnv single("TARVIK_PTD_SINGLE", "");
        EXPECT_FALSE(run_ptd_tiles(s.points, large_params(), {}, result));
    }
    {
        // The same count squeezed into one 300 m tile.
        ScopedWorkers workers(4);
        std::vector<TerrainWorkPoint> packed = test::to_work_points(s.points);
        for (TerrainWorkPoint& p : packed)
            p.x *= 0.4f;
        EXPECT_FALSE(run_ptd_tiles(packed, large_params(), {}, result));
    }
}

TEST(PtdTiles, FailingTilesHandBackToTheWholeCloudRun)
{
    const LargeScene& s = large_scene();
    ScopedEnv no_switch("TARVIK_PTD_SINGLE", nullptr);
    ScopedWorkers workers(2);
    GroundParams params = large_params();
    params.ptd_max_angle_deg = 95.0f;
    GroundResult result;
    EXPECT_FALSE(run_ptd_tiles(s.points, params, {}, result));
    try {
        run_ptd(s.points, params, {});
        ADD_FAILURE() << "the whole-cloud run accepted an angle of 95";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "max_iteration_angle must be in [0, 90] degrees");
    }
}

TEST(PtdTiles, SameResultForAnyWorkerCountAndCloseToTheWholeCloud)
{
    const LargeScene& s = large_scene();
    ScopedEnv no_switch("TARVIK_PTD_SINGLE", nullptr);
    GroundParams params = large_params();
    params.ptd_remove_low_outliers = false;

    std::vector<std::pair<int, std::string>> messages;
    GroundResult two;
    {
        ScopedWorkers workers(2);
        ASSERT_TRUE(run_ptd_tiles(s.points, params,
                                  [&](int p, const std::string& m) { messages.emplace_back(p, m); }, two));
    }
    GroundResult sixteen;
    {
        ScopedWorkers workers(16);
        ASSERT_TRUE(run_ptd_tiles(test::to_work_points(s.points), params, {}, sixteen));
    }
    // One worker tiles the same way, in turn: a whole-cloud engine there
    // would make the mask depend on the thread count.
    GroundResult one;
    {
        ScopedWorkers workers(1);
        ASSERT_TRUE(run_ptd_tiles(s.points, params, {}, one));
    }
    ASSERT_EQ(two.mask.size(), s.points.size());
    EXPECT_EQ(two.mask, sixteen.mask);
    EXPECT_EQ(one.mask, two.mask);
    ASSERT_EQ(one.terrain_mesh.size(), two.terrain_mesh.size());
    for (std::size_t t = 0; t < one.terrain_mesh.size(); ++t)
        ASSERT_EQ(0, std::memcmp(&one.terrain_mesh[t], &two.terrain_mesh[t], sizeof(TerrainTriangle)));
    EXPECT_EQ(two.ground_count, sixteen.ground_count);
    ASSERT_EQ(two.terrain_mesh.size(), sixteen.terrain_mesh.size());
    for (std::size_t t = 0; t < two.terrain_mesh.size(); ++t)
        ASSERT_EQ(0, std::memcmp(&two.terrain_mesh[t], &sixteen.terrain_mesh[t], sizeof(TerrainTriangle)));

    // 640 x 200 m in 300 m tiles: three columns, one row.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().first, 95);
    EXPECT_EQ(messages.back().second, "PTD: progressive TIN densification complete (3 tiles on 2 threads)");
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i].second.rfind("PTD: progressive TIN densification by tile (", 0), 0u);
        EXPECT_GE(messages[i].first, 10);
        // The caller may finish the last tile itself: "(3 of 3)" then reads 95.
        EXPECT_LE(messages[i].first, 95);
    }

    // A point far from every core border (and from the cloud's own edges,
    // where the tiles' rings differ from the whole cloud's) sees the same
    // thinning cells, seeds and densification in its tile as in one engine
    // over the whole cloud. The outlier test draws from a generator seeded with
    // the TIN vertex number, which differs between the two, so the low
    // outliers are counted as ground here.
    GroundResult whole;
    {
        ScopedWorkers workers(1);
        ScopedEnv single("TARVIK_PTD_SINGLE", "");
        whole = run_ptd(s.points, params, {});
    }
    ASSERT_EQ(whole.mask.size(), two.mask.size());
    const double halo = 60.0;
    std::size_t differ = 0, differ_far = 0, far = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const double x = s.points[i].x;
        const double y = s.points[i].y;
        const double d = std::min({std::fabs(x - 300.0), std::fabs(x - 600.0), x, 640.0 - x, y, 200.0 - y});
        const bool mismatch = two.mask[i] != whole.mask[i];
        differ += mismatch;
        if (d > halo) {
            ++far;
            differ_far += mismatch;
        }
    }
    ASSERT_GT(far, 300000u);
    EXPECT_EQ(differ_far, 0u);
    EXPECT_LE(differ, s.points.size() / 10000) << "points decided differently near borders";
}

// A part of a large collection, read with a buffer (the west 360 m of the
// scene, fewer points than the tiling needs), is tiled as the collection is
// when it is told the collection's box and size: its first tile's engine then
// sees the very points, area and ring the whole cloud's first tile sees, and
// the points that tile owns get the same verdicts.
TEST(PtdTiles, APartOfALargeCollectionIsTiledAsTheCollection)
{
    const LargeScene& s = large_scene();
    ScopedEnv no_switch("TARVIK_PTD_SINGLE", nullptr);
    ScopedWorkers workers(2);
    GroundParams params = large_params();
    double box[4] = {1e300, 1e300, -1e300, -1e300};
    for (const Point& p : s.points) {
        box[0] = std::min(box[0], static_cast<double>(p.x));
        box[1] = std::min(box[1], static_cast<double>(p.y));
        box[2] = std::max(box[2], static_cast<double>(p.x));
        box[3] = std::max(box[3], static_cast<double>(p.y));
    }
    place_ground_collection(params, box[0], box[1], box[2], box[3], s.points.size(), 0.0, 0.0, 1.0);
    std::vector<Point> part;
    std::vector<std::size_t> source;
    for (std::size_t i = 0; i < s.points.size(); ++i)
        if (s.points[i].x < 360.0f) {
            part.push_back(s.points[i]);
            source.push_back(i);
        }
    ASSERT_LT(part.size(), kPtdTilingMinPoints);

    GroundResult whole, tiled;
    ASSERT_TRUE(run_ptd_tiles(s.points, params, {}, whole));
    ASSERT_TRUE(run_ptd_tiles(part, params, {}, tiled)) << "the part was not tiled as its collection";
    std::size_t owned = 0, differ = 0;
    for (std::size_t k = 0; k < part.size(); ++k) {
        if (!(part[k].x < 300.0f))
            continue;
        ++owned;
        differ += tiled.mask[k] != whole.mask[source[k]];
    }
    ASSERT_GT(owned, 500000u);
    EXPECT_EQ(differ, 0u) << "of " << owned << " points of the first tile";
}

// The four bcts tiles as one collection, and the part of it a Catalog tile
// of the 500 m grid reads (its core, the south 500 m, and 70 m of buffer),
// both in the collection's frame with its box and size. The part's buffer
// ends inside the overlap of the filter tile that holds the core's middle
// (rows of 300 m on the world lattice), and the collection's north side lies
// 492 m beyond it: that tile's engine must take the area, and so the ring of
// virtual points, the collection's plan gives it. While a side that far was
// dropped, the engine was cut at the part's edge, its ring came out another,
// and points along the west outline 250 m from that edge were decided
// otherwise (up to 0.28 m in the DTM).
TEST(PtdTiles, APartOfTheBctsCollectionDecidesItsCoreAsTheCollection)
{
    const test::BctsCollection* collection = test::shared_bcts_collection();
    ASSERT_FALSE(HasFailure());
    if (!collection)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const std::vector<TerrainWorkPoint>& whole = collection->points;
    const double* box = collection->box;
    ASSERT_EQ(whole.size(), 2834350u);

    ScopedEnv no_switch("TARVIK_PTD_SINGLE", nullptr);
    ScopedWorkers workers(2);
    const GroundParams params = test::bcts_collection_params(*collection);
    const double core_north = box[1] + 500.0 - collection->cy, buffer_north = core_north + 70.0;
    std::vector<TerrainWorkPoint> part;
    std::vector<std::size_t> source;
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i].y < buffer_north) {
            part.push_back(whole[i]);
            source.push_back(i);
        }
    ASSERT_GT(box[3] - collection->cy - buffer_north, 360.0);

    // The whole collection's run on the same two workers.
    const GroundResult& all = test::shared_bcts_collection_run()->result;
    ASSERT_EQ(all.mask.size(), whole.size());
    const GroundResult cut = run_ptd_mask(part, params, {});
    ASSERT_EQ(cut.mask.size(), part.size());
    std::size_t core = 0, differ = 0;
    for (std::size_t k = 0; k < part.size(); ++k) {
        if (!(part[k].y < core_north))
            continue;
        ++core;
        differ += cut.mask[k] != all.mask[source[k]];
    }
    ASSERT_GT(core, 1000000u);
    EXPECT_EQ(differ, 0u) << "of " << core << " points of the part's core";
}

} // namespace
} // namespace tarvik
