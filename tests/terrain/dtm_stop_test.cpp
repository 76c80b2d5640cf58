// The DTM builders' stop query: one that never fires leaves every method's
// grid as it is without one, to the byte, while it is polled; one that fires
// part-way through the raster ends the build within a few more polls with the
// empty grid, never a partial one.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/dtm_methods.h"
#include "terrain/terrain_session.h"

namespace tarvik {
namespace {

double slope(double x, double y) { return 0.2 * x - 0.1 * y + 0.002 * x * y + 300.0; }

const test::DtmScene& small_scene()
{
    static const test::DtmScene scene = test::make_dtm_scene(0, 0, 60, 60, 1.0, slope);
    return scene;
}

const test::DtmScene& large_scene()
{
    static const test::DtmScene scene = test::make_dtm_scene(0, 0, 240, 240, 1.0, slope, false);
    return scene;
}

// Counts its polls and answers true from poll `fire_at` on (never with 0).
struct CountingStop {
    explicit CountingStop(std::uint64_t fire) : fire_at(fire) {}
    std::uint64_t fire_at;
    std::atomic<std::uint64_t> polls{0};
    std::atomic<std::uint64_t> polls_after{0};
    GroundStopQuery query()
    {
        return [this] {
            const std::uint64_t n = ++polls;
            if (fire_at == 0 || n < fire_at)
                return false;
            if (n > fire_at)
                ++polls_after;
            return true;
        };
    }
};

bool same_bytes(const DTMGrid& a, const DTMGrid& b)
{
    return a.cols == b.cols && a.rows == b.rows && a.origin_x == b.origin_x && a.origin_y == b.origin_y &&
           a.cell_size == b.cell_size && a.valid == b.valid && a.values.size() == b.values.size() &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

TEST(DtmStop, AQueryThatNeverFiresLeavesEveryMethodsGridUnchanged)
{
    const test::DtmScene& s = small_scene();
    for (const DtmMethodInfo& method : dtm_methods()) {
        const auto code = static_cast<std::int32_t>(method.method);
        SCOPED_TRACE(dtm_method_name(code));
        DTMParams p;
        p.method = code;
        p.resolution = 0.5f;
        const DTMGrid plain = build_dtm(s.points, s.mask, p, {});
        CountingStop never(0);
        const DTMGrid watched = build_dtm(s.points, s.mask, p, {}, never.query());
        ASSERT_TRUE(plain.usable());
        EXPECT_TRUE(same_bytes(plain, watched));
        // The raster methods poll it at least once per row of cells; the
        // cell statistics are one pass over the points and need not.
        if (method.path != DtmPath::CellStatistics)
            EXPECT_GE(never.polls.load(), static_cast<std::uint64_t>(plain.rows));
    }

    // A reused terrain session rasterised as the Catalog tiles do.
    TerrainSession session;
    TerrainInterpolatorSettings settings;
    ASSERT_TRUE(session.build_from_xyz(
        [&] {
            std::vector<TerrainWorkPoint> xyz;
            for (const Point& q : s.points)
                xyz.push_back({q.x, q.y, q.z});
            return xyz;
        }(),
        s.mask, settings));
    session.mark_coverage(s.points);
    DTMParams p;
    p.resolution = 0.5f;
    const DTMGrid plain = session.rasterize(p, {});
    CountingStop never(0);
    EXPECT_TRUE(same_bytes(plain, session.rasterize(p, {}, never.query())));
    EXPECT_GE(never.polls.load(), static_cast<std::uint64_t>(plain.rows));
}

TEST(DtmStop, AStopPartWayEndsTheRasterSoonWithTheEmptyGrid)
{
    const test::DtmScene& s = large_scene();
    struct Case {
        const char* name;
        std::int32_t method;
        bool session;
    };
    const Case cases[] = {{"TIN interpolator", static_cast<std::int32_t>(DtmMethod::Tin), false},
                          {"kriging per cell", static_cast<std::int32_t>(DtmMethod::Kriging), false},
                          {"terrain session", static_cast<std::int32_t>(DtmMethod::Tin), true}};
    std::unique_ptr<TerrainSession> session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DTMParams p;
        p.method = c.method;
        p.resolution = 0.5f;
        p.threads = 4;
        const auto build = [&](const GroundStopQuery& stop) {
            if (!c.session)
                return build_dtm(s.points, s.mask, p, {}, stop);
            if (!session) {
                session = std::make_unique<TerrainSession>();
                std::vector<TerrainWorkPoint> xyz;
                for (const Point& q : s.points)
                    xyz.push_back({q.x, q.y, q.z});
                EXPECT_TRUE(session->build_from_xyz(xyz, s.mask, TerrainInterpolatorSettings{}));
                session->mark_coverage(s.points);
            }
            return session->rasterize(p, {}, stop);
        };
        CountingStop never(0);
        ASSERT_TRUE(build(never.query()).usable());
        const std::uint64_t whole = never.polls.load();
        // The grid is 480 rows of 2 blocks: hundreds of polls in a whole run.
        ASSERT_GT(whole, 500u);

        CountingStop fires(whole / 10);
        const DTMGrid stopped = build(fires.query());
        EXPECT_FALSE(stopped.usable());
        EXPECT_TRUE(stopped.values.empty());
        EXPECT_TRUE(stopped.valid.empty());
        // Every thread ends at its next poll; the build asks a few more times
        // on its way out, far from the rows a whole run goes through.
        EXPECT_LE(fires.polls_after.load(), 16u);
        EXPECT_LT(fires.polls.load(), whole / 5);
    }
}

} // namespace
} // namespace tarvik
