// The ground masks of the cloth and TIN densification methods on a real tile:
// their fingerprints stay those of the engines before their memory was cut,
// and the run that gives the records up on the way gives the mask of the run
// that keeps them.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "runtime/signature_hash.h"
#include "support/test_support.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

// The points of a file as the console tools hold them: shifted by minus the
// centre of the header extent, with their returns, so that the last and
// single returns are picked as in a tool run.
bool load_centred(const std::filesystem::path& path, std::vector<Point>& points, std::string& error)
{
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        error = reader.get_error();
        return false;
    }
    const las::LasHeader& h = reader.header();
    const double cx = (h.min_x + h.max_x) * 0.5;
    const double cy = (h.min_y + h.max_y) * 0.5;
    const double cz = (h.min_z + h.max_z) * 0.5;
    points.reserve(static_cast<std::size_t>(reader.point_count()));
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point()) {
            error = reader.get_error();
            return false;
        }
        const las::LasPoint& lp = reader.point();
        Point p;
        p.x = static_cast<float>(lp.x * h.scale_x + h.offset_x - cx);
        p.y = static_cast<float>(lp.y * h.scale_y + h.offset_y - cy);
        p.z = static_cast<float>(lp.z * h.scale_z + h.offset_z - cz);
        p.return_number = lp.return_number;
        p.number_of_returns = lp.number_of_returns;
        points.push_back(p);
    }
    return true;
}

struct MaskPrint {
    int algorithm;
    std::uint64_t ground;
    std::uint64_t hash; // FNV-1a of the mask bytes
};

TEST(GroundRealMask, PtdAndCsfMasksOfARealTileKeepTheirFingerprint)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "bcts/bcts_1.laz");
    std::vector<Point> points;
    std::string error;
    ASSERT_TRUE(load_centred(path, points, error)) << error;
    ASSERT_EQ(points.size(), 531662u);
    // Counted and hashed with the engines as they were before their memory
    // was cut, then again once their grids lay on the world lattice, and for
    // the progressive TIN again once a point on a thinning or seed cell edge
    // (one in 25 along each axis of this centimetre data) belonged to the
    // cell its record says rather than to the one the rounding of its stored
    // coordinate leant to: 169,974 ground points before, 169,994 after.
    // The cloth's again once a particle without a point within the cloth's
    // reach along its row and column took the height of the data nearest to
    // it instead of that of the first point across the whole cloth: 244,075
    // ground points before, 244,268 after.
    const MaskPrint expected[] = {
        {0, 169994, 0x48025b6e98e0fecdull},
        {2, 244268, 0x3c019b61a633ecf3ull},
    };
    for (const MaskPrint& e : expected) {
        SCOPED_TRACE(testing::Message() << "algorithm " << e.algorithm);
        GroundParams params;
        params.algorithm = e.algorithm;
        const GroundResult kept = GroundProcessor().classify(points, params, {});
        ASSERT_EQ(kept.mask.size(), points.size());
        const std::uint64_t hash = fnv1a64(kept.mask.data(), kept.mask.size());
        EXPECT_EQ(kept.ground_count, e.ground);
        EXPECT_EQ(hash, e.hash);
        std::vector<Point> given = points;
        const GroundResult consumed = GroundProcessor().classify_consuming(given, params, {});
        EXPECT_TRUE(given.empty());
        EXPECT_EQ(consumed.mask, kept.mask);
        EXPECT_EQ(consumed.ground_count, kept.ground_count);
    }
}

// The default method on three kinds of ground: a steep forested tile, hilly
// terrain with lakes and sparse ground, a flat forest plot. Its neighbour
// searches and growth passes may get faster; its masks stay these. (On
// Topography a few seed cells whose robust pick stood in the canopy now get
// no seed, which moved its count from 21,644 to 21,570; with its seed cells
// and canopy grid on the world lattice it is 21,584.)
TEST(GroundRealMask, DefaultMethodMasksOfRealCloudsKeepTheirFingerprint)
{
    struct Expected {
        const char* file;
        std::size_t points;
        std::uint64_t ground;
        std::uint64_t hash; // FNV-1a of the mask bytes
    };
    const Expected expected[] = {
        {"bcts/bcts_1.laz", 531662u, 217523, 0x1676f30a4b344820ull},
        {"Topography.laz", 73403u, 21584, 0x299d63cc697d865dull},
        {"MixedConifer.laz", 37657u, 8299, 0xd867bc9fdcef7f56ull},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        TARVIK_REQUIRE_SHARED_FILE(path, e.file);
        std::vector<Point> points;
        std::string error;
        ASSERT_TRUE(load_centred(path, points, error)) << error;
        ASSERT_EQ(points.size(), e.points);
        GroundParams params;
        params.algorithm = 7;
        const GroundResult r = GroundProcessor().classify(points, params, {});
        ASSERT_EQ(r.mask.size(), points.size());
        EXPECT_EQ(r.ground_count, e.ground);
        EXPECT_EQ(fnv1a64(r.mask.data(), r.mask.size()), e.hash);
    }
}

} // namespace
} // namespace tarvik
