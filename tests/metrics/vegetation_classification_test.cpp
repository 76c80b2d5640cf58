/*
 * Runs the vegetation classifier end to end on synthetic point clouds, then checks its covariance
 * and voxel helpers on inputs small enough to work out by hand. Three builders make scenes; a test
 * passes a scene and a parameter set to classify_vegetation_binary and reads back one class code
 * per point in input order, where 2 is ground, 5 vegetation and 6 other. The tests share no state,
 * and the random scenes use fixed seeds, so a failure repeats with the same points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "metrics/vegetation_classification.h"

namespace tarvik {
namespace {

// 51 points on a vertical line, z = 0 to 10 in steps of 0.2.
std::vector<VegetationPoint> vertical_line() {
    std::vector<VegetationPoint> points;
    for (int k = 0; k <= 50; ++k)
        points.push_back({0.0f, 0.0f, static_cast<float>(k * 0.2)});
    return points;
}

// A 3 x 3 x 3 m block of points 0.1 apart standing on z = 0.
std::vector<VegetationPoint> filled_block() {
    std::vector<VegetationPoint> points;
    for (int i = 0; i <= 30; ++i)
        for (int j = 0; j <= 30; ++j)
            for (int k = 0; k <= 30; ++k)
                points.push_back({static_cast<float>(i * 0.1), static_cast<float>(j * 0.1), static_cast<float>(k * 0.1)});
    return points;
}

// A sloping ground with scattered clutter above it; the local ground estimate
// depends on how far the search reaches.
std::vector<VegetationPoint> sloping_scene() {
    // The standard fixes the output of mt19937 for a given seed but not that of the distribution
    // classes, so taking remainders of the raw output keeps the scene the same across standard
    // libraries.
    std::mt19937 engine(7);
    std::vector<VegetationPoint> points;
    for (int i = 0; i < 6000; ++i) {
        const float x = static_cast<float>(engine() % 60000) / 1000.0f;
        const float y = static_cast<float>(engine() % 60000) / 1000.0f;
        const float ground = 0.2f * x;
        // One point in three lies on the slope itself, which gives 2000 ground points over 60 x 60
        // m. Those points skip the third draw, so changing this condition shifts the random
        // sequence and moves the points after it. At x = 50 the ground is at 10 m and the clutter
        // reaches just under 25 m.
        const float up = (i % 3 == 0) ? 0.0f : static_cast<float>(engine() % 15000) / 1000.0f;
        points.push_back({x, y, ground + up});
    }
    return points;
}

TEST(VegetationClassification, VerticalLineWithoutGeometryFilter) {
    struct Case {
        bool refinement;
        std::uint8_t upper_class; // of the points from z = 0.6 up
    };
    // The same line is judged with and without refinement, so the change from 5 to 6 can come only
    // from the object stage: a thin pole passes the height test but does not survive as an object.
    for (const Case c : {Case{true, 6}, Case{false, 5}}) {
        VegetationClassificationParams params;
        params.geometry_filter = false;
        params.object_refinement = c.refinement;
        const std::vector<VegetationPoint> points = vertical_line();
        const std::vector<std::uint8_t> classes = classify_vegetation_binary(params, points, {});
        ASSERT_EQ(classes.size(), points.size());
        EXPECT_EQ(classes[0], 2);
        EXPECT_EQ(classes[1], 2);
        EXPECT_EQ(classes[2], 6); // z 0.4: below the lowest vegetation height
        for (std::size_t k = 3; k < points.size(); ++k)
            EXPECT_EQ(classes[k], c.upper_class) << "z=" << points[k].z << " refinement=" << c.refinement;
    }
}

TEST(VegetationClassification, FilledBlockKeepsVegetationThroughRefinement) {
    VegetationClassificationParams params;
    params.geometry_filter = false;
    const std::vector<VegetationPoint> points = filled_block();
    const std::vector<std::uint8_t> classes = classify_vegetation_binary(params, points, {});
    std::size_t upper = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The limits lie between lattice layers, so float rounding of k * 0.1 cannot move a layer
        // across them: 0.59 admits the layers from 0.6 up, 0.31 those up to 0.3. The layers at 0.4
        // and 0.5 are left unasserted.
        if (points[i].z >= 0.59f) {
            ++upper;
            ASSERT_EQ(classes[i], 5) << "z=" << points[i].z;
        } else if (points[i].z <= 0.31f) {
            ASSERT_EQ(classes[i], 2) << "z=" << points[i].z;
        }
    }
    EXPECT_GT(upper, 0u);
}

TEST(VegetationClassification, DenseCrownIsVegetationAndRoofIsNot) {
    // Flat ground on a 0.1 m lattice, a volumetric crown and a flat roof: the
    // multiscale evidence must tell the crown from the roof.
    std::vector<VegetationPoint> points;
    std::vector<int> truth; // 0 ground, 1 crown, 2 roof
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) {
            points.push_back({static_cast<float>(i * 0.1), static_cast<float>(j * 0.1), 0.0f});
            truth.push_back(0);
        }
    std::mt19937 engine(11);
    const auto uniform = [&] { return static_cast<float>(engine() % 1000000) / 1000000.0f; };
    // Rejection sampling in a cube fills a ball of radius 2.5 (6.25 is its square) evenly. The
    // counter advances on accepted points alone, so the crown has exactly 30000 points, between z
    // = 3.5 and 8.5.
    for (int crown_points = 0; crown_points < 30000;) {
        const float dx = uniform() * 5 - 2.5f, dy = uniform() * 5 - 2.5f, dz = uniform() * 5 - 2.5f;
        if (dx * dx + dy * dy + dz * dz > 6.25f)
            continue;
        points.push_back({14.0f + dx, 14.0f + dy, 6.0f + dz});
        truth.push_back(1);
        ++crown_points;
    }
    // The roof covers 2.05 to 5.95 in x and y. The crown begins at 11.5, so the two stay separate
    // objects and neither can lend its shape to the other.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            points.push_back({2.05f + 0.1f * i, 2.05f + 0.1f * j, 5.0f});
            truth.push_back(2);
        }
    const std::vector<std::uint8_t> classes = classify_vegetation_binary(VegetationClassificationParams{}, points, {});
    std::size_t counts[3][7] = {};
    // points and truth were filled in step, so one index serves both. Rows are the true kind, and
    // seven columns leave room for class codes 0 to 6.
    for (std::size_t i = 0; i < points.size(); ++i)
        ++counts[truth[i]][classes[i]];
    const std::size_t ground = 200 * 200, crown = 30000, roof = 1600;
    EXPECT_EQ(counts[0][2], ground);
    EXPECT_GT(counts[1][5], crown * 9 / 10);
    // Along the roof's rim a neighbourhood cut by the edge is too elongated to
    // count as planar; those few points survive in objects too small to judge.
    EXPECT_GT(counts[2][6], roof * 9 / 10);
    // Rim points may end as 5, but a roof point classed as ground would make this sum fall short.
    EXPECT_EQ(counts[2][6] + counts[2][5], roof);
}

TEST(VegetationClassification, NoPointsGiveEmptyResultWithoutProgress) {
    int calls = 0;
    const std::vector<std::uint8_t> classes = classify_vegetation_binary(
        VegetationClassificationParams{}, {}, [&](int, int, const std::string&) { ++calls; });
    EXPECT_TRUE(classes.empty());
    EXPECT_EQ(calls, 0);
}

TEST(VegetationClassification, ProgressRunsToCompleteInPercent) {
    std::vector<std::string> messages;
    std::vector<int> done;
    classify_vegetation_binary(VegetationClassificationParams{}, sloping_scene(),
                               [&](int d, int total, const std::string& message) {
                                   EXPECT_EQ(total, 100);
                                   done.push_back(d);
                                   messages.push_back(message);
                               });
    // front() and back() below are undefined on an empty vector, so the test has to stop here if
    // nothing was reported.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Building multiscale geometry grids");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Refining connected objects"), messages.end());
    EXPECT_EQ(messages.back(), "Binary vegetation classification complete");
    // Equal neighbours count as sorted, so several messages may share one percentage, but progress
    // may not run backwards.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), 100);
}

TEST(VegetationClassification, RadiiAreClampedToTheirRanges) {
    const std::vector<VegetationPoint> points = sloping_scene();
    const auto run = [&](int ground_radius, int feature_radius) {
        VegetationClassificationParams params;
        params.strict_vegetation = false;
        params.ground_radius = ground_radius;
        params.feature_radius = feature_radius;
        return classify_vegetation_binary(params, points, {});
    };
    // Equal output is the evidence for clamping: a ground radius of 7 must act as 4 and -1 as 0,
    // while a feature radius of 9 must act as 3. The cloud and the other parameters stay the same
    // across the runs.
    const auto four = run(4, 1);
    EXPECT_EQ(run(7, 1), four);
    EXPECT_NE(run(1, 1), four); // the radius matters on this slope, so the equality above says something
    EXPECT_EQ(run(-1, 1), run(0, 1));
    EXPECT_EQ(run(1, 9), run(1, 3));
}

TEST(VegetationClassification, EveryClassIsGroundVegetationOrOther) {
    std::vector<VegetationPoint> points = sloping_scene();
    // Broken coordinates are judged like any other point: they cannot be vegetation.
    const float nan = std::nanf("");
    points.push_back({nan, 1.0f, 1.0f});
    points.push_back({1.0f, 1.0f, nan});
    // This value is finite, so a NaN test alone would let it through, yet it is far too large for
    // an integer grid index.
    points.push_back({1e30f, -1e30f, 5.0f});
    const std::vector<std::uint8_t> classes =
        classify_vegetation_binary(VegetationClassificationParams{}, points, {});
    ASSERT_EQ(classes.size(), points.size());
    // The cast to int in the message makes a failing code print as a number; a uint8_t would be
    // streamed as a character.
    for (const std::uint8_t c : classes)
        ASSERT_TRUE(c == 2 || c == 5 || c == 6) << int(c);
    for (std::size_t i = points.size() - 3; i < points.size(); ++i)
        EXPECT_NE(classes[i], 5);
}

TEST(VegetationClassification, EigenvaluesOfKnownCovariance) {
    // Points on the axes: variances 1/3, 4/3 and 3 without cross terms.
    CovarianceSums axes;
    for (const float s : {-1.0f, 1.0f}) {
        axes.add(s, 0, 0);
        axes.add(0, 2 * s, 0);
        axes.add(0, 0, 3 * s);
    }
    // The values come largest first and are divided by the number of points, not by one less:
    // along z the squares sum to 18, and 18 / 6 is 3.
    const std::array<double, 3> l = eigenvalues_from_sums(axes);
    EXPECT_NEAR(l[0], 3.0, 1e-12);
    EXPECT_NEAR(l[1], 4.0 / 3.0, 1e-12);
    EXPECT_NEAR(l[2], 1.0 / 3.0, 1e-12);

    // The same spread turned 30 degrees about z needs the rotations.
    CovarianceSums turned;
    // The turned points have an xy covariance of -c * s, about -0.433, so reading the diagonal
    // alone would give wrong values. The tolerance is wider than above because the coordinates are
    // rounded to float before they are summed.
    const double c = std::cos(0.5235987755982988), s = std::sin(0.5235987755982988);
    for (const float sign : {-1.0f, 1.0f}) {
        turned.add(static_cast<float>(sign * c), static_cast<float>(sign * s), 0);
        turned.add(static_cast<float>(-2 * sign * s), static_cast<float>(2 * sign * c), 0);
        turned.add(0, 0, 3 * sign);
    }
    const std::array<double, 3> r = eigenvalues_from_sums(turned);
    EXPECT_NEAR(r[0], 3.0, 1e-6);
    EXPECT_NEAR(r[1], 4.0 / 3.0, 1e-6);
    EXPECT_NEAR(r[2], 1.0 / 3.0, 1e-6);

    CovarianceSums two;
    two.add(0, 0, 0);
    two.add(5, 1, 2);
    // Two separate points do have spread (7.5 along their connecting line), so the exact zeros
    // stand for too few points rather than a measured result.
    EXPECT_EQ(eigenvalues_from_sums(two), (std::array<double, 3>{0, 0, 0}));
}

TEST(VegetationClassification, ShapeFeaturesNeedPointsAndSpread) {
    CovarianceSums line;
    for (int k = 0; k < 10; ++k)
        line.add(static_cast<float>(k), 0, 0);
    // The second argument is the least number of points: ten satisfy 3 but not 11. A straight line
    // has one nonzero eigenvalue, hence linearity 1 and scattering 0.
    const ShapeFeatures f = shape_features(line, 3);
    ASSERT_TRUE(f.valid);
    EXPECT_NEAR(f.linearity, 1.0, 1e-12);
    EXPECT_NEAR(f.scattering, 0.0, 1e-12);
    EXPECT_FALSE(shape_features(line, 11).valid);

    CovarianceSums same;
    for (int k = 0; k < 10; ++k)
        same.add(1, 1, 1);
    // Ten points pass the count of 3, so it is the missing spread that makes the features invalid.
    EXPECT_FALSE(shape_features(same, 3).valid);
}

TEST(VegetationClassification, NeighbourSumsCoverTheRadius) {
    CovarianceVoxelTable table;
    // Seven voxels in a row along x hold one point each, stored under the key that a cell size of
    // 1 gives. The count of a sum therefore equals the number of voxels visited: reach 0 finds the
    // centre, reach 2 finds -2 to 2 and leaves out both ends.
    for (int i = -3; i <= 3; ++i) {
        CovarianceSums one;
        one.add(static_cast<float>(i) + 0.5f, 0.5f, 0.5f);
        table[GridCell3{i, 0, 0}] = one;
    }
    EXPECT_EQ(sum_neighbour_voxels(table, {0.5f, 0.5f, 0.5f}, 1.0f, 0).count, 1u);
    EXPECT_EQ(sum_neighbour_voxels(table, {0.5f, 0.5f, 0.5f}, 1.0f, 2).count, 5u);
    // Rounding goes down, not towards zero; truncation would give 0 and merge the cells on both
    // sides of the origin.
    EXPECT_EQ(vegetation_grid_index(-0.5f, 1.0f), -1);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so such
    // coordinates get INT32_MIN as a marker instead.
    EXPECT_EQ(vegetation_grid_index(std::nanf(""), 1.0f), INT32_MIN);
    EXPECT_EQ(vegetation_grid_index(1e30f, 1.0f), INT32_MIN);
}

} // namespace
} // namespace tarvik
