// Agreement of the progressive TIN densification, with its default
// parameters, with the ground class (2) of real sample files.
//
// These references are conservative: many returns at ground level stay
// unclassified (class 1) under canopy and in low vegetation, and Topography
// labels its lakes 9. A filter that follows the terrain accepts those points,
// which the raw scores count as type II errors, so the raw kappa cannot come
// near 1. Besides the raw scores the test therefore checks what the filter
// must never do (take points well above the reference ground) and the
// agreement on the points whose reference is unambiguous.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bcts_collection.h"
#include "ground_filter_scene.h"
#include "reference_cloud.h"
#include "support/test_support.h"
#include "terrain/ptd_fronts.h"

namespace tarvik {
namespace {

struct Cloud {
    std::vector<Point> points;
    std::vector<bool> reference_ground;
    std::vector<std::uint8_t> source; // which file a point came from
};

// Height of every point above the nearest reference ground point within 4 m
// (NaN when there is none), from a 2 m bucket grid.
std::vector<float> height_above_reference(const Cloud& cloud)
{
    float min_x = std::numeric_limits<float>::max(), min_y = min_x, max_x = -min_x, max_y = -min_x;
    for (const Point& p : cloud.points) {
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    const float cell = 2.0f;
    const int cols = static_cast<int>((max_x - min_x) / cell) + 1;
    const int rows = static_cast<int>((max_y - min_y) / cell) + 1;
    auto col_of = [&](float x) { return std::clamp(static_cast<int>((x - min_x) / cell), 0, cols - 1); };
    auto row_of = [&](float y) { return std::clamp(static_cast<int>((y - min_y) / cell), 0, rows - 1); };
    std::vector<std::vector<std::uint32_t>> buckets(static_cast<std::size_t>(cols) * rows);
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud.reference_ground[i])
            buckets[static_cast<std::size_t>(row_of(cloud.points[i].y)) * cols + col_of(cloud.points[i].x)]
                .push_back(static_cast<std::uint32_t>(i));
    std::vector<float> height(cloud.points.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const Point& p = cloud.points[i];
        const int c0 = col_of(p.x), r0 = row_of(p.y);
        float best = 4.0f;
        for (int r = std::max(0, r0 - 2); r <= std::min(rows - 1, r0 + 2); ++r)
            for (int c = std::max(0, c0 - 2); c <= std::min(cols - 1, c0 + 2); ++c)
                for (const std::uint32_t j : buckets[static_cast<std::size_t>(r) * cols + c]) {
                    const float d = std::hypot(cloud.points[j].x - p.x, cloud.points[j].y - p.y);
                    if (j != i && d <= best) {
                        best = d;
                        height[i] = p.z - cloud.points[j].z;
                    }
                }
    }
    return height;
}

struct Floors {
    double raw_kappa;
    double type1;
    double unambiguous_kappa;
};

void check_agreement(const char* name, const Cloud& cloud, const std::vector<float>& height,
                     const std::vector<std::uint8_t>& mask, const Floors& floors, int source = -1)
{
    std::vector<bool> counted(cloud.points.size(), true);
    std::vector<bool> unambiguous(cloud.points.size());
    std::size_t elevated = 0, elevated_accepted = 0;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        if (source >= 0 && cloud.source[i] != source) {
            counted[i] = unambiguous[i] = false;
            continue;
        }
        unambiguous[i] = cloud.reference_ground[i] ||
                         (cloud.points[i].classification != 9 && !(height[i] < 0.5f));
        if (!cloud.reference_ground[i] && height[i] >= 2.0f) {
            ++elevated;
            elevated_accepted += mask[i];
        }
    }
    const test::GroundAgreement raw = test::ground_agreement(mask, cloud.reference_ground, counted);
    const test::GroundAgreement clear = test::ground_agreement(mask, cloud.reference_ground, unambiguous);
    std::printf("%-14s PTD type I %.4f type II %.4f kappa %.4f | unambiguous: type I %.4f type II %.4f kappa %.4f | "
                "accepted >= 2 m above reference ground: %zu of %zu\n",
                name, raw.type1, raw.type2, raw.kappa, clear.type1, clear.type2, clear.kappa, elevated_accepted,
                elevated);
    EXPECT_GE(raw.kappa, floors.raw_kappa) << name;
    EXPECT_LE(raw.type1, floors.type1) << name;
    EXPECT_GE(clear.kappa, floors.unambiguous_kappa) << name;
    EXPECT_LE(static_cast<double>(elevated_accepted), 0.002 * static_cast<double>(elevated)) << name;
}

// A whole file in its own local frame, from the reference cloud the other
// ground quality tests of this program share.
void check_file(const char* name, const Floors& floors)
{
    std::string error;
    const test::ReferenceCloud* reference = test::shared_reference_cloud(test::shared_data_file(name), error);
    ASSERT_NE(reference, nullptr) << error;
    Cloud cloud;
    cloud.points = reference->points;
    cloud.reference_ground = reference->reference_ground;
    cloud.source.assign(cloud.points.size(), 0);
    const GroundResult r = run_ptd(cloud.points, GroundParams{}, {});
    ASSERT_EQ(r.mask.size(), cloud.points.size());
    check_agreement(name, cloud, reference->height_above_reference, r.mask, floors);
}

// Floors sit a margin below the measured scores (see the file comment on why
// the raw kappa stays low on these references).
TEST(PtdQuality, TopographyAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    check_file("Topography.laz", Floors{0.30, 0.06, 0.70});
}

// Height-normalised conifer stand: flat ground at z = 0 under dense canopy.
TEST(PtdQuality, MixedConiferAgreesWithItsGroundClass)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    check_file("MixedConifer.laz", Floors{0.70, 0.10, 0.90});
}

// The four adjacent bcts tiles as one catalog of 2.8 million points: large
// enough for the tiled run, which must agree as well as the whole-cloud one.
// The run is the one the tiling tests of this program compare with, placed
// as a Catalog places it.
TEST(PtdQuality, BctsCatalogAgreesWithItsGroundClassThroughTheTiledRun)
{
    const test::BctsCollection* collection = test::shared_bcts_collection();
    ASSERT_FALSE(HasFailure());
    if (!collection)
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    Cloud cloud;
    cloud.source = collection->source;
    cloud.points.resize(collection->points.size());
    cloud.reference_ground.resize(collection->points.size());
    for (std::size_t i = 0; i < collection->points.size(); ++i) {
        Point& p = cloud.points[i];
        p.x = collection->points[i].x;
        p.y = collection->points[i].y;
        p.z = collection->points[i].z;
        p.classification = collection->classification[i];
        cloud.reference_ground[i] = p.classification == 2;
    }
    ASSERT_EQ(cloud.points.size(), 2834350u);

    const test::BctsCollectionRun& run = *test::shared_bcts_collection_run();
    // The tiles lie on whole 300 m of the world lattice: the four tiles' y
    // (629,157 m to 630,219 m) spans four rows.
    EXPECT_EQ(run.closing, "PTD: progressive TIN densification complete (4 tiles on 2 threads)");
    ASSERT_EQ(run.result.mask.size(), cloud.points.size());

    const std::vector<float> height = height_above_reference(cloud);
    check_agreement("bcts 1-4", cloud, height, run.result.mask, Floors{0.30, 0.06, 0.70});
    for (int k = 1; k <= 4; ++k)
        check_agreement(("bcts_" + std::to_string(k) + ".laz").c_str(), cloud, height, run.result.mask,
                        Floors{0.28, 0.07, 0.65}, k);
}

} // namespace
} // namespace tarvik
