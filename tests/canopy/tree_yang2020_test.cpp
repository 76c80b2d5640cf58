#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/segmentation_bridge.h"
#include "canopy/tree_yang2020.h"
#include "mixedconifer_reference.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Two separated cone crowns on 0.5 m cells: 20 m at (8.25, 10.25) and 15 m at
// (19.25, 10.25), with ground between them.
HeightGrid two_cones_chm()
{
    HeightGrid chm;
    chm.cols = 60;
    chm.rows = 40;
    chm.cell_size = 0.5f;
    for (std::int32_t r = 0; r < chm.rows; ++r)
        for (std::int32_t c = 0; c < chm.cols; ++c) {
            const double x = (c + 0.5) * 0.5;
            const double y = (r + 0.5) * 0.5;
            const double a = 20.0 - 4.0 * std::hypot(x - 8.25, y - 10.25);
            const double b = 15.0 - 4.0 * std::hypot(x - 19.25, y - 10.25);
            chm.values.push_back(static_cast<float>(std::max({a, b, 0.0})));
            chm.valid.push_back(1);
        }
    chm.update_range();
    return chm;
}

// Four returns per cell at the CHM height.
std::vector<Point> points_on(const HeightGrid& chm)
{
    std::vector<Point> points;
    for (std::int32_t r = 0; r < chm.rows; ++r)
        for (std::int32_t c = 0; c < chm.cols; ++c)
            for (const auto& [ox, oy] : {std::pair{0.15f, 0.15f}, {0.35f, 0.15f}, {0.15f, 0.35f}, {0.35f, 0.35f}}) {
                Point p;
                p.x = (static_cast<float>(c)) * chm.cell_size + ox;
                p.y = (static_cast<float>(r)) * chm.cell_size + oy;
                p.z = chm.values[static_cast<std::size_t>(r) * chm.cols + c];
                p.classification = p.z > 0.0f ? 5 : 2;
                points.push_back(p);
            }
    return points;
}

forestseg::Raster flat_raster(std::int32_t cols, std::int32_t rows, float value)
{
    forestseg::Raster raster;
    raster.cols = cols;
    raster.rows = rows;
    raster.cell_size = 0.5;
    raster.y_max = rows * 0.5;
    raster.values.assign(static_cast<std::size_t>(cols) * rows, value);
    return raster;
}

TEST(Yang2020Spline, InterpolatesKnotsWithNaturalEnds)
{
    // Through (0,0), (1,1), (2,0): c1 = -1.5, b0 = 1.5, d0 = -0.5, so the
    // value halfway along the first interval is 0.75 - 0.0625.
    forestseg::CubicSpline spline;
    ASSERT_TRUE(spline.fit({0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}));
    EXPECT_NEAR(spline.evaluate(0.5), 0.6875, 1e-12);
    EXPECT_NEAR(spline.evaluate(1.5), 0.6875, 1e-12);

    const std::vector<std::vector<double>> xs = {{0.0, 1.0}, {-2.0, 0.5, 1.0, 4.0}, {0.0, 0.5, 1.0, 1.5, 2.0}};
    const std::vector<std::vector<double>> ys = {{3.0, 5.0}, {1.0, -1.0, 2.0, 0.5}, {2.0, 2.0, 2.0, 2.0, 2.0}};
    for (std::size_t k = 0; k < xs.size(); ++k) {
        ASSERT_TRUE(spline.fit(xs[k], ys[k]));
        for (std::size_t i = 0; i < xs[k].size(); ++i) EXPECT_NEAR(spline.evaluate(xs[k][i]), ys[k][i], 1e-12);
    }
    // Two knots: a straight line, continued beyond both ends.
    ASSERT_TRUE(spline.fit({0.0, 1.0}, {3.0, 5.0}));
    EXPECT_NEAR(spline.evaluate(1.5), 6.0, 1e-12);
    EXPECT_NEAR(spline.evaluate(-1.0), 1.0, 1e-12);

    EXPECT_FALSE(spline.fit({1.0}, {1.0}));
    EXPECT_FALSE(spline.fit({0.0, 1.0}, {1.0}));
}

// Returns along the x axis every 2 cm: cones of 20 m at x = 0 and 18 m at
// x = 1.5 (10 m of drop per metre), a 14 m bump in the valley between them
// and 8 m bumps at both ends, so that on 10 cm profile bins the two tops are
// inner knots of the spline.
std::vector<forestseg::PointInput> two_peaks()
{
    std::vector<forestseg::PointInput> points;
    for (int i = -115; i <= 190; ++i) {
        forestseg::PointInput p;
        p.x = i * 0.02;
        p.y = 0.0;
        p.z = std::max({20.0 - 10.0 * std::fabs(p.x), 18.0 - 10.0 * std::fabs(p.x - 1.5),
                        14.0 - 10.0 * std::fabs(p.x - 0.85), 8.0 - 10.0 * std::fabs(p.x + 2.0),
                        8.0 - 10.0 * std::fabs(p.x - 3.5)});
        points.push_back(p);
    }
    return points;
}

ForestSegParams principal_profile_only(ForestSegParams params)
{
    params.yang_profile_bin = 0.1;
    params.yang_profile_angle_step_deg = 180.0;
    return params;
}

TEST(Yang2020Apexes, CloseApexesMergeOnlyWithinBothLimits)
{
    // The tree-detection defaults merge apexes closer than 2 m and less than
    // 3 m apart in height; the core defaults only closer than 1 m and within
    // 1 m in height.
    const std::vector<forestseg::PointInput> points = two_peaks();
    const std::vector<std::array<double, 3>> merged =
        forestseg::yang_find_apexes(points, principal_profile_only(default_tree_detection_forestseg()));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_NEAR(merged[0][0], 0.0, 1e-9);
    EXPECT_NEAR(merged[0][2], 20.0, 1e-9);

    const std::vector<std::array<double, 3>> apart =
        forestseg::yang_find_apexes(points, principal_profile_only(ForestSegParams{}));
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_NEAR(apart[0][0], 0.0, 1e-9);
    EXPECT_NEAR(apart[0][2], 20.0, 1e-9);
    EXPECT_NEAR(apart[1][0], 1.5, 1e-9);
    EXPECT_NEAR(apart[1][2], 18.0, 1e-9);
}

TEST(Yang2020Apexes, OneKnotGivesTheBinCentreOnTheProfileLine)
{
    // x from 0 to 1 m, a 10 m top at x = 0.5: on 0.5 m bins only the middle
    // bin is a knot, and its centre lies 0.25 m past the top, where no return
    // is. The perpendicular direction sees every return at one position and
    // adds nothing, so a step of 90 degrees gives the same single apex.
    std::vector<forestseg::PointInput> points;
    for (int i = 0; i <= 20; ++i) {
        forestseg::PointInput p;
        p.x = i * 0.05;
        p.z = 10.0 - 2.0 * std::fabs(p.x - 0.5);
        points.push_back(p);
    }
    for (const double step : {180.0, 90.0, 400.0}) {
        ForestSegParams params;
        params.yang_profile_angle_step_deg = step;
        const std::vector<std::array<double, 3>> apexes = forestseg::yang_find_apexes(points, params);
        ASSERT_EQ(apexes.size(), 1u) << step;
        EXPECT_NEAR(apexes[0][0], 0.75, 1e-9) << step;
        EXPECT_NEAR(apexes[0][1], 0.0, 1e-9) << step;
        EXPECT_NEAR(apexes[0][2], 10.0, 1e-9) << step;
    }
}

TEST(Yang2020Apexes, NoCandidateFromAPointOrASingleColumn)
{
    forestseg::PointInput p;
    p.x = 3.0;
    p.y = 4.0;
    p.z = 9.0;
    EXPECT_TRUE(forestseg::yang_find_apexes(std::vector<forestseg::PointInput>{p}, ForestSegParams{}).empty());
    std::vector<forestseg::PointInput> column(5, p);
    for (std::size_t i = 0; i < column.size(); ++i) column[i].z = 2.0 + static_cast<double>(i);
    EXPECT_TRUE(forestseg::yang_find_apexes(column, ForestSegParams{}).empty());
    EXPECT_TRUE(forestseg::yang_find_apexes({}, ForestSegParams{}).empty());
}

TEST(Yang2020Core, OnePointSegmentGivesOneTreeAtThatPoint)
{
    forestseg::Raster raster = flat_raster(11, 11, 0.0f);
    raster.values[5 * 11 + 5] = 6.0f;
    forestseg::PointInput p;
    p.x = 2.6;
    p.y = 2.7;
    p.z = 6.0;
    const forestseg::Result result =
        forestseg::segment_yang2020(raster, std::vector<forestseg::PointInput>{p}, ForestSegParams{});
    EXPECT_EQ(result.method, "YangEtAl2020_Watershed_PCA_CubicProfiles_KMeans");
    ASSERT_EQ(result.trees.size(), 1u);
    EXPECT_EQ(result.trees[0].id, 1u);
    EXPECT_DOUBLE_EQ(result.trees[0].x, 2.6);
    EXPECT_DOUBLE_EQ(result.trees[0].y, 2.7);
    EXPECT_DOUBLE_EQ(result.trees[0].height, 6.0);
    ASSERT_EQ(result.point_labels, std::vector<std::int32_t>{1});
    // The one labelled point wins its cell: one cell of crown.
    EXPECT_DOUBLE_EQ(result.trees[0].crown_area, 0.25);
    EXPECT_NEAR(result.trees[0].crown_diameter, 2.0 * std::sqrt(0.25 / 3.14159265358979323846), 1e-12);
    EXPECT_EQ(result.crown_raster.labels[5 * 11 + 5], 1);
}

TEST(Yang2020Core, NoIterationListsTreesWithoutPoints)
{
    const HeightGrid chm = two_cones_chm();
    const std::vector<Point> cloud = points_on(chm);
    ForestSegParams params;
    params.yang_kmeans_max_iter = 0;
    std::string error;
    const TreeDetectionOutput out = run_forestseg(kForestSegYang2020, cloud, chm, DTMGrid{}, true, params, error, {});
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_GE(out.trees.size(), 2u);
    for (const TarvikTreeAttribute& t : out.trees) EXPECT_EQ(t.CPA, 0.0f);
    for (const std::int32_t label : out.labels) EXPECT_EQ(label, 0);
}

TEST(Yang2020Bridge, TwoConesGiveTwoTreesWithTheirPoints)
{
    const HeightGrid chm = two_cones_chm();
    const std::vector<Point> cloud = points_on(chm);
    for (const ForestSegParams& params : {ForestSegParams{}, default_tree_detection_forestseg()}) {
        std::string error;
        const TreeDetectionOutput out =
            run_forestseg(kForestSegYang2020, cloud, chm, DTMGrid{}, true, params, error, {});
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(out.trees.size(), 2u);
        // Segments are numbered from the north-west, so the taller west cone
        // comes first; its apex is a return near the cone's tip.
        EXPECT_NEAR(out.trees[0].x, 8.25, 0.3);
        EXPECT_NEAR(out.trees[0].y, 10.25, 0.3);
        EXPECT_NEAR(out.trees[0].HMAX, 20.0, 1.0);
        EXPECT_NEAR(out.trees[1].x, 19.25, 0.3);
        EXPECT_NEAR(out.trees[1].HMAX, 15.0, 1.0);
        std::size_t labelled = 0;
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            const std::int32_t label = out.labels[i];
            if (label == 0) continue;
            ++labelled;
            const double ax = label == 1 ? 8.25 : 19.25;
            const double other = label == 1 ? 19.25 : 8.25;
            // Every labelled return lies on its own cone.
            EXPECT_LT(std::fabs(cloud[i].x - ax), std::fabs(cloud[i].x - other) + 0.5) << i;
        }
        EXPECT_GT(labelled, 1000u);
        // Crown areas come from the crown raster's cells.
        std::array<int, 3> cells{};
        for (const std::int32_t id : out.crown_raster) ++cells[static_cast<std::size_t>(id)];
        EXPECT_FLOAT_EQ(out.trees[0].CPA, cells[1] * 0.25f);
        EXPECT_FLOAT_EQ(out.trees[1].CPA, cells[2] * 0.25f);
        ASSERT_EQ(out.crowns.size(), 3u);
        EXPECT_TRUE(out.crowns[0].empty());
        EXPECT_GE(out.crowns[1].size(), 3u);
    }
}

TEST(Yang2020Bridge, RefusedSettingsBecomeTheErrorText)
{
    const HeightGrid chm = two_cones_chm();
    const std::vector<Point> cloud = points_on(chm);
    struct Case {
        const char* what;
        void (*set)(ForestSegParams&);
        const char* error;
    };
    const std::vector<Case> cases = {
        {"even smoothing window", [](ForestSegParams& p) { p.yang_gaussian_window = 4; }, "window must be positive odd"},
        {"even marker window", [](ForestSegParams& p) { p.yang_local_max_window = 6; }, "window must be positive odd"},
        {"zero angle step", [](ForestSegParams& p) { p.yang_profile_angle_step_deg = 0.0; },
         "yang_profile_angle_step_deg must be a positive number"},
        {"negative angle step", [](ForestSegParams& p) { p.yang_profile_angle_step_deg = -30.0; },
         "yang_profile_angle_step_deg must be a positive number"},
        {"NaN angle step",
         [](ForestSegParams& p) { p.yang_profile_angle_step_deg = std::numeric_limits<double>::quiet_NaN(); },
         "yang_profile_angle_step_deg must be a positive number"},
        {"vanishing angle step", [](ForestSegParams& p) { p.yang_profile_angle_step_deg = 1e-9; },
         "yang_profile_angle_step_deg must be at least 0.01 degrees"},
        {"zero sigma", [](ForestSegParams& p) { p.yang_sigma = 0.0; }, "sigma must be positive and finite"},
        {"zero profile bin", [](ForestSegParams& p) { p.yang_profile_bin = 0.0; },
         "yang_profile_bin must be a positive number"},
    };
    for (const Case& c : cases) {
        ForestSegParams params;
        c.set(params);
        std::string error;
        const TreeDetectionOutput out =
            run_forestseg(kForestSegYang2020, cloud, chm, DTMGrid{}, true, params, error, {});
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(out.labels.empty() && out.trees.empty()) << c.what;
    }
}

// Quality on MixedConifer against its 205 reference trees (0.5 m CHM of the
// normalised heights, defaults the tree-detection record holds). The floor
// sits 0.1 below the share measured when the method was built, so that it
// catches a broken method without holding a tuning result.
TEST(Yang2020Quality, MixedConiferAgainstItsReferenceTrees)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    test::ReferenceStand stand;
    ASSERT_TRUE(test::load_reference_stand(path, stand));
    ASSERT_EQ(stand.tree_count, 205);
    std::string error;
    const TreeDetectionOutput out = run_forestseg(kForestSegYang2020, stand.cloud, stand.chm, DTMGrid{}, true,
                                                  TreeDetectionParams{}.forestseg, error, {});
    ASSERT_TRUE(error.empty()) << error;
    const test::DetectionQuality q = test::detection_quality(stand, out);
    std::printf("[ quality  ] MixedConifer Yang 2020 trees %zu  matched one-to-one %.1f %%  height RMSE %.2f m\n",
                out.trees.size(), 100.0 * q.matched_share, q.height_rmse);
    EXPECT_GE(out.trees.size(), 140u);
    EXPECT_LE(out.trees.size(), 260u);
    EXPECT_GE(q.matched_share, 0.53);
    EXPECT_LT(q.height_rmse, 1.5);
    for (std::size_t i = 0; i < stand.cloud.points.size(); ++i)
        if (stand.cloud.points[i].classification == 2) ASSERT_EQ(out.labels[i], 0);
}

} // namespace
} // namespace tarvik
