// Agreement of the grid-based ground filters, with their default parameters,
// with the ground class (2) that real sample files carry.
//
// The reference classes of these files are conservative: Topography.laz labels
// lakes 9 and leaves many returns at ground level unlabelled (class 1), and
// MixedConifer.laz does the same under the canopy. Any filter that follows the
// terrain accepts those points, which the raw scores count as type II errors.
// So besides the raw scores the test checks what a filter must never do (take
// points well above the reference ground) and the agreement on the points whose
// reference is unambiguous.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "reference_cloud.h"
#include "pointcloud/las/las_reader.h"
#include "support/test_support.h"
#include "terrain/grid_ground_filters.h"

namespace tarvik {
namespace {

struct Floors {
    double raw_kappa;
    double type1;
    double unambiguous_kappa;
};

void check_file(const std::filesystem::path& path, const Floors& floors)
{
    std::string error;
    const test::ReferenceCloud* shared = test::shared_reference_cloud(path, error);
    ASSERT_NE(shared, nullptr) << error;
    const test::ReferenceCloud& cloud = *shared;

    // Unambiguous: reference ground, or a point that is neither water nor
    // within 0.5 m of the reference ground.
    std::vector<bool> unambiguous(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        unambiguous[i] = cloud.reference_ground[i] ||
                         (cloud.points[i].classification != 9 && !(cloud.height_above_reference[i] < 0.5f));

    const struct {
        const char* name;
        GroundResult (*run)(const std::vector<Point>&, const GroundParams&, GroundProgressCallback);
    } methods[] = {{"MCC", run_mcc}, {"PMF", run_pmf}, {"SMRF", run_smrf}, {"WLS", run_wls}, {"MV-HCS", run_mvhcs}};
    for (const auto& m : methods) {
        const GroundResult r = m.run(cloud.points, GroundParams{}, {});
        ASSERT_EQ(r.mask.size(), cloud.points.size());
        const test::GroundAgreement raw = test::ground_agreement(r.mask, cloud.reference_ground);
        const test::GroundAgreement clear = test::ground_agreement(r.mask, cloud.reference_ground, unambiguous);
        std::size_t elevated = 0, elevated_accepted = 0;
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            if (!cloud.reference_ground[i] && cloud.height_above_reference[i] >= 2.0f) {
                ++elevated;
                elevated_accepted += r.mask[i];
            }
        std::printf("%s %-6s type I %.4f type II %.4f kappa %.4f | unambiguous: type I %.4f type II %.4f kappa "
                    "%.4f | accepted >= 2 m above reference ground: %zu of %zu\n",
                    path.filename().string().c_str(), m.name, raw.type1, raw.type2, raw.kappa, clear.type1,
                    clear.type2, clear.kappa, elevated_accepted, elevated);
        EXPECT_GE(raw.kappa, floors.raw_kappa) << m.name;
        EXPECT_LE(raw.type1, floors.type1) << m.name;
        EXPECT_GE(clear.kappa, floors.unambiguous_kappa) << m.name;
        EXPECT_LE(static_cast<double>(elevated_accepted), 0.005 * static_cast<double>(elevated)) << m.name;
    }
}

// Hilly terrain with lakes. Floors sit below the weakest method (WLS with its
// 5 m cells on slopes) with a margin; see the file comment for why the raw
// kappa cannot come near 1 on this reference.
TEST(GroundQuality, TopographyAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    check_file(path, Floors{0.30, 0.35, 0.60});
}

// A height-normalised conifer stand: flat ground at z = 0 under dense canopy.
TEST(GroundQuality, MixedConiferAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    check_file(path, Floors{0.65, 0.06, 0.90});
}

} // namespace
} // namespace tarvik
