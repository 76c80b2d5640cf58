// Agreement of the cloth simulation and AMT v2 methods, run through the entry
// point with their default parameters, with the ground class (2) of real
// sample files. (The other methods have their own agreement tests.)
//
// The references are conservative: Topography labels its lakes 9 and leaves
// many returns at ground level unclassified, MixedConifer and the bcts tiles do
// the same under canopy. A filter that follows the terrain accepts those
// points, which the raw scores count as type II errors, so the raw kappa cannot
// come near 1. Besides the raw scores the test checks what a filter must never
// do (take points well above the reference ground) and the agreement on the
// points whose reference is unambiguous.
//
// The return filter is off: MixedConifer marks every point as return 1 of up
// to 4, which would hide most of its ground from every method.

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
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

struct Cloud {
    std::vector<Point> points;
    std::vector<bool> reference_ground;
    std::vector<bool> unambiguous;
    std::vector<bool> elevated; // not reference ground and >= 2 m above it
};

bool load(const std::filesystem::path& path, Cloud& cloud, std::string& error)
{
    const test::ReferenceCloud* shared = test::shared_reference_cloud(path, error);
    if (!shared)
        return false;
    const test::ReferenceCloud& reference = *shared;
    const std::size_t n = reference.points.size();
    cloud.unambiguous.assign(n, false);
    cloud.elevated.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const float height = reference.height_above_reference[i];
        cloud.unambiguous[i] =
            reference.reference_ground[i] || (reference.points[i].classification != 9 && !(height < 0.5f));
        cloud.elevated[i] = !reference.reference_ground[i] && height >= 2.0f;
    }
    cloud.points = reference.points;
    cloud.reference_ground = reference.reference_ground;
    return true;
}

struct Floors {
    double raw_kappa;
    double type1;
    double unambiguous_kappa;
    double elevated_share; // most of the points >= 2 m above reference ground taken as ground
};

void check(const char* file, const Cloud& cloud, int algorithm, const Floors* floors)
{
    GroundParams params;
    params.algorithm = algorithm;
    params.last_and_single_returns_only = false;
    std::string failure;
    const GroundResult r = GroundProcessor().classify(cloud.points, params, [&](int, const std::string& m) {
        if (m.rfind("Ground classification failed", 0) == 0)
            failure = m;
    });
    ASSERT_EQ(failure, "");
    ASSERT_EQ(r.mask.size(), cloud.points.size());
    const test::GroundAgreement raw = test::ground_agreement(r.mask, cloud.reference_ground);
    const test::GroundAgreement clear = test::ground_agreement(r.mask, cloud.reference_ground, cloud.unambiguous);
    std::size_t elevated = 0, elevated_accepted = 0;
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud.elevated[i]) {
            ++elevated;
            elevated_accepted += r.mask[i];
        }
    std::printf("| %-16s | %-6s | %.4f | %.4f | %.4f | %.4f | %.4f | %.4f | %zu of %zu |\n", file,
                find_ground_method(algorithm)->code, raw.type1, raw.type2, raw.kappa, clear.type1, clear.type2,
                clear.kappa, elevated_accepted, elevated);
    if (!floors)
        return;
    const std::string name = find_ground_method(algorithm)->code;
    EXPECT_GE(raw.kappa, floors->raw_kappa) << name;
    EXPECT_LE(raw.type1, floors->type1) << name;
    EXPECT_GE(clear.kappa, floors->unambiguous_kappa) << name;
    EXPECT_LE(static_cast<double>(elevated_accepted), floors->elevated_share * static_cast<double>(elevated))
        << name;
}

void check_file(const std::filesystem::path& path, const Floors& csf, const Floors& amt)
{
    Cloud cloud;
    std::string error;
    ASSERT_TRUE(load(path, cloud, error)) << error;
    std::printf("| file | method | type I | type II | kappa | unamb. type I | unamb. type II | unamb. kappa | "
                "accepted >= 2 m above ref. ground |\n");
    const std::string file = path.filename().string();
    check(file.c_str(), cloud, 2, &csf);
    check(file.c_str(), cloud, 7, &amt);
}

// Floors sit a margin below the measured scores.
//
// Hilly terrain at 0.9 points per m2. AMT v2's cleanup radius follows the
// ground-level spacing here (a fixed 1 m disc removed about half of the
// ground), so it keeps most of the ground; among it are a few tens of shrub
// returns on the vegetated slopes that the old cleanup removed together with
// the ground around them (0.2 % of the elevated points, below what the grid
// methods' test allows).
TEST(GroundProcessorQuality, TopographyAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    check_file(path, Floors{0.33, 0.22, 0.72, 0.001}, Floors{0.32, 0.20, 0.69, 0.0025});
}

// Height-normalised conifer stand: flat ground at z = 0 under dense canopy.
TEST(GroundProcessorQuality, MixedConiferAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    check_file(path, Floors{0.70, 0.02, 0.99, 0.001}, Floors{0.67, 0.10, 0.92, 0.001});
}

// One tile of forest on a slope, 531,662 points, whose reference labels only
// 9 % of the points ground; most of the raw type II is unlabelled ground.
TEST(GroundProcessorQuality, BctsTileAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "bcts/bcts_1.laz");
    check_file(path, Floors{0.18, 0.03, 0.82, 0.001}, Floors{0.14, 0.07, 0.66, 0.001});
}

} // namespace
} // namespace tarvik
