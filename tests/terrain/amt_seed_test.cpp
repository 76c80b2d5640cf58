// Where AMT v2 seeds its terrain: a coarse cell whose few ground returns lie
// under dense crowns, a cell with a low noise return, a forest plot whose
// heights are normalised (true ground at z = 0), and clouds too sparse to
// seed at all.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_cloud.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_amt.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

Point at(float x, float y, float z)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Flat ground at z = 0 on a 1 m lattice over 40 x 40 m, except the coarse
// cell [10, 20) x [10, 20), which holds only two ground returns under a crown
// layer of 150 returns between 6.0 and 6.3 m, and one low noise return 5 m
// below the ground in the cell [20, 30) x [20, 30).
struct SeedScene {
    std::vector<Point> points;
    std::size_t noise = 0;
    std::size_t first_crown = 0;
};

SeedScene seed_scene()
{
    SeedScene s;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (x < 10 || x >= 20 || y < 10 || y >= 20)
                s.points.push_back(at(x + 0.25f, y + 0.25f, 0.0f));
    s.points.push_back(at(13.25f, 14.25f, 0.0f));
    s.points.push_back(at(16.25f, 17.25f, 0.01f));
    s.first_crown = s.points.size();
    for (int k = 0; k < 150; ++k)
        s.points.push_back(at(10.1f + static_cast<float>((k * 37) % 98) * 0.1f,
                              10.1f + static_cast<float>((k * 53) % 97) * 0.1f, 6.0f + 0.002f * (k % 150)));
    s.noise = s.points.size();
    s.points.push_back(at(24.6f, 24.6f, -5.0f));
    return s;
}

// The balanced preset's lengths, with the cleanup of isolated ground points
// off so that a seed in the crowns is not hidden by it.
AMTFastParams balanced_without_cleanup()
{
    AMTFastParams p;
    p.mode = 1;
    p = amt_resolve_preset(p);
    p.mode = 3;
    p.isolated_max_count = 0;
    return p;
}

TEST(AmtSeeds, SeedsStayOutOfCrownsAndOffLowNoise)
{
    const SeedScene s = seed_scene();
    const AMTFastResult r = AMTFastGroundFilter().classify(s.points, balanced_without_cleanup(), {});
    ASSERT_EQ(r.mask.size(), s.points.size());
    std::size_t crown_ground = 0;
    for (std::size_t i = s.first_crown; i < s.noise; ++i)
        crown_ground += r.mask[i];
    EXPECT_EQ(crown_ground, 0u) << "crown returns marked as ground";
    EXPECT_EQ(r.mask[s.noise], 0) << "the low noise return is ground";
    // The ground of both special cells grows in from their neighbours.
    EXPECT_EQ(r.mask[s.first_crown - 2] + r.mask[s.first_crown - 1], 2);
    std::size_t ground = 0, flat = 0;
    for (std::size_t i = 0; i < s.first_crown; ++i) {
        ++flat;
        ground += r.mask[i];
    }
    EXPECT_EQ(ground, flat);
}

// Megaplot holds heights above ground (81,590 points at 1.54 per m2, its own
// ground class at z = 0). Canopy returns lie close together, so where a
// coarse cell has only one or two ground returns the seed rule used to pick a
// crown 2 to 19 m up, and growth and snap built on it: 221 ground points above
// 2 m and a terrain model reaching 17.6 m.
TEST(AmtSeeds, MegaplotGroundStaysOnTheNormalisedGround)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Megaplot.laz");
    std::string error;
    const test::ReferenceCloud* cloud = test::shared_reference_cloud(path, error);
    ASSERT_NE(cloud, nullptr) << error;
    GroundParams params;
    params.algorithm = 7; // with the balanced preset and last and single returns, as the ground tool runs it
    const GroundResult r = GroundProcessor().classify(cloud->points, params, {});
    ASSERT_EQ(r.mask.size(), cloud->points.size());
    std::size_t high = 0;
    for (std::size_t i = 0; i < r.mask.size(); ++i)
        high += r.mask[i] && cloud->points[i].z > 2.0f;
    EXPECT_GT(r.ground_count, 7000u);
    EXPECT_EQ(high, 0u) << "ground points more than 2 m above the normalised ground";
    DTMParams dtm;
    dtm.resolution = 1.0f;
    const DTMGrid grid = build_dtm(cloud->points, r.mask, dtm, {});
    ASSERT_TRUE(grid.usable());
    EXPECT_LT(grid.max_value, 2.0f);
}

// 400 returns on a 150 m lattice: no 10 m cell holds the three points a seed
// needs, so nothing is ground. The entry point reports that as a failure with
// the reason instead of an empty classification.
TEST(AmtSeeds, CloudTooSparseToSeedFailsWithTheReason)
{
    std::vector<Point> pts;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            pts.push_back(at(x * 150.0f, y * 150.0f, 0.01f * static_cast<float>(x + y)));
    GroundParams params;
    params.algorithm = 7;
    std::string failure;
    const GroundResult r = GroundProcessor().classify(pts, params, [&](int, const std::string& m) {
        if (m.rfind("Ground classification failed: ", 0) == 0)
            failure = m;
    });
    EXPECT_EQ(r.ground_count, 0u);
    EXPECT_EQ(r.mask, std::vector<std::uint8_t>(pts.size(), 0));
    EXPECT_EQ(failure, "Ground classification failed: AMT v2 found no ground point among the 400 points it "
                       "searched; a ground seed needs 3 points in a cell of 10 m, so the cloud may be too sparse for this method. Use "
                       "another ground method.");
}

} // namespace
} // namespace tarvik
