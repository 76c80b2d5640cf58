// The CHM engine's stop query: one that never fires leaves each algorithm's
// raster as it is without one, to the byte; one that fires once the points
// are in, while the algorithm builds its raster, ends the build there with
// the empty grid (the pit-free layers that would follow are never made).

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "chm_scenes.h"

namespace tarvik {
namespace {

bool same_bytes(const HeightGrid& a, const HeightGrid& b)
{
    return a.cols == b.cols && a.rows == b.rows && a.origin_x == b.origin_x && a.origin_y == b.origin_y &&
           a.cell_size == b.cell_size && a.valid == b.valid && a.values.size() == b.values.size() &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

const char* const kMethods[] = {"pitfree",   "tin", "p2r-tin-fill", "spikefree", "p2r", "p2r-knnidw-fill",
                                "p2r-subcircle"};

TEST(ChmStop, AQueryThatNeverFiresLeavesEveryRasterUnchanged)
{
    const test::ConeScene scene = test::make_cone_scene(8.0, 0.2);
    for (const char* id : kMethods) {
        SCOPED_TRACE(id);
        ChmParams p;
        p.method_id = id;
        p.resolution = 0.5f;
        const HeightGrid plain = run_chm(scene.points, true, p, {});
        std::atomic<int> polls{0};
        const HeightGrid watched = run_chm(scene.points, true, p, {}, nullptr, [&polls] {
            ++polls;
            return false;
        });
        ASSERT_FALSE(plain.empty());
        EXPECT_TRUE(same_bytes(plain, watched));
        EXPECT_GT(polls.load(), 0);
    }
}

TEST(ChmStop, AStopDuringTheRasterBuildEndsItWithTheEmptyGrid)
{
    const test::ConeScene scene = test::make_cone_scene(8.0, 0.2);
    // The triangulating builds, which look at the stop between their steps.
    for (const char* id : {"pitfree", "tin", "p2r-tin-fill"}) {
        SCOPED_TRACE(id);
        ChmParams p;
        p.method_id = id;
        p.resolution = 0.5f;
        std::atomic<bool> flag{false};
        std::vector<std::string> after;
        // The stop comes with the first report once every point is in.
        const HeightGrid g = run_chm(
            scene.points, true, p,
            [&](int percent, const std::string& message) {
                if (flag.load())
                    after.push_back(message);
                else if (percent >= 80)
                    flag.store(true);
            },
            nullptr, [&flag] { return flag.load(); });
        EXPECT_TRUE(flag.load());
        EXPECT_TRUE(g.empty());
        EXPECT_TRUE(g.values.empty());
        // Nothing more of the build is told: no layer, no "CHM complete".
        EXPECT_EQ(after, std::vector<std::string>{});
    }
}

TEST(ChmStop, AStopWhileTheSubcircleSamplesGoInEndsWithTheEmptyGrid)
{
    const test::ConeScene scene = test::make_cone_scene(8.0, 0.2);
    ChmParams p;
    p.method_id = "p2r-subcircle";
    p.resolution = 0.5f;
    std::atomic<bool> flag{false};
    // The stop comes with the report that the samples start going in.
    const HeightGrid g = run_chm(
        scene.points, true, p, [&](int percent, const std::string&) { if (percent >= 8) flag.store(true); },
        nullptr, [&flag] { return flag.load(); });
    EXPECT_TRUE(flag.load());
    EXPECT_TRUE(g.empty());
    EXPECT_TRUE(g.values.empty());
}

} // namespace
} // namespace tarvik
