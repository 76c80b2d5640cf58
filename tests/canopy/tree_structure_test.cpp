/*
 * Builds synthetic trees with known dimensions, has them measured and compares the resulting
 * record with the shape that produced the points. The shape tests describe a tree in a TreeShape,
 * sample it with make_tree, and pass the points through measure, which runs analyze_one_tree on a
 * private context and returns one attribute record. Tests about settings and defaults compare
 * whole records as text through row instead of field by field. The last three tests skip that path
 * and call the quantile, axis, hull and crown geometry helpers directly with inputs small enough
 * to work out by hand.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/tree_structure.h"

namespace tarvik {
namespace {

constexpr float kPi = 3.14159265f;
// The golden angle in radians, about 137.5 degrees. Turning by it from one point to the next
// spreads the points around the axis without lining them up in spokes.
constexpr float kGoldenAngle = 2.39996323f;

// The defaults describe a 20 m tree, which make_tree turns into 857 points: 32 stem rings of 8,
// 600 crown points and the apex. Keep height above crown_base, because the cone radius is divided
// by their difference.
struct TreeShape {
    float x = 0.0f, y = 0.0f;       // stem base
    // A slope, not an angle: an axis leaning 15 degrees along x has lean_x = tan(15°), about
    // 0.268, and its top at 20 m sits 5.4 m from the base.
    float lean_x = 0.0f;            // horizontal offset of the axis per metre of height
    float lean_y = 0.0f;
    float height = 20.0f;
    float crown_base = 8.0f;
    float crown_radius = 3.0f;
    float stem_radius = 0.15f;
};

// A vertical (or leaning) cylinder stem from the ground to the crown base and
// a cone crown above it, sampled evenly: 8 stem points per 0.25 m ring and
// crown points spread over the cone by the golden angle.
std::vector<TreePoint> make_tree(const TreeShape& s, int crown_points = 600)
{
    std::vector<TreePoint> out;
    for (float h = 0.0f; h < s.crown_base; h += 0.25f)
        for (int k = 0; k < 8; ++k) {
            // Adding h radians turns each ring against the one below, so the stem points do not
            // form eight vertical lines.
            const float a = static_cast<float>(k) * kPi / 4.0f + h;
            out.push_back({s.x + s.lean_x * h + s.stem_radius * std::cos(a),
                           s.y + s.lean_y * h + s.stem_radius * std::sin(a), h});
        }
    for (int k = 0; k < crown_points; ++k) {
        // The half step keeps u strictly between 0 and 1, so no crown sample falls exactly on the
        // apex or on the crown base.
        const float u = (static_cast<float>(k) + 0.5f) / static_cast<float>(crown_points);
        // The square root places more points towards the wide lower end of the cone, as its
        // surface area does: u = 0.25 gives 8 + 12 * 0.5 = 14 m, so only a quarter of the points
        // lie in the upper half. Heights fall as k grows, so the crown is stored from top to
        // bottom.
        const float h = s.crown_base + (s.height - s.crown_base) * (1.0f - std::sqrt(u)) ;
        // The cone radius at h is scaled by a factor between sqrt(0.3), about 0.55, and just under
        // 1, which fills an outer shell and never passes the cone. As 37 and 100 share no divisor,
        // k * 37 % 100 takes each value from 0 to 99 once per hundred points, so the depth varies
        // without a random generator.
        const float r = s.crown_radius * (s.height - h) / (s.height - s.crown_base) * std::sqrt(0.3f + 0.7f * static_cast<float>((k * 37) % 100) / 100.0f);
        const float a = static_cast<float>(k) * kGoldenAngle;
        out.push_back({s.x + s.lean_x * h + r * std::cos(a), s.y + s.lean_y * h + r * std::sin(a), h});
    }
    // The exact apex goes in last, so the highest point equals s.height and tests can compare HMAX
    // with it directly. A test that cuts the vector short loses this point first.
    out.push_back({s.x + s.lean_x * s.height, s.y + s.lean_y * s.height, s.height});
    return out;
}

// A trunk lying on the ground along x, 15 m long, with branches up to 1 m.
std::vector<TreePoint> make_fallen_tree()
{
    std::vector<TreePoint> out;
    for (int k = 0; k < 400; ++k) {
        const float along = 15.0f * static_cast<float>(k) / 399.0f;
        const float a = static_cast<float>(k) * kGoldenAngle;
        // The heights stay between 0.2 m and 1.1 m (0.2 + 0.25 * 2 * 9 / 5) over a trunk 15 m
        // long, so the cloud is far longer than it is tall.
        out.push_back({10.0f + along, 5.0f + 0.3f * std::sin(a), 0.2f + 0.25f * (1.0f + std::cos(a)) *
                                                                     static_cast<float>((k * 13) % 10) / 5.0f});
    }
    return out;
}

// Measures the points as the second of two trees, with an empty one before it. Index 1 makes the
// expected tree_id 2, so a mix-up of index and id would show. The context only holds pointers to
// these locals, which outlive the call.
TarvikTreeAttribute measure(const std::vector<TreePoint>& points, const TreeAnalysisParams& params,
                            bool stop_set = false)
{
    std::vector<TarvikTreeAttribute> results(2);
    const std::vector<std::vector<TreePoint>> trees = {{}, points};
    std::atomic<bool> stop{stop_set};
    const TreeMeasurementContext context{&results, &trees, &stop, &params};
    analyze_one_tree(context, 1);
    return results[1];
}

// Flattens a record to text so that two can be compared in one check. The three appended stem
// fields go through std::to_string, so differences beyond six decimals do not count.
std::string row(const TarvikTreeAttribute& t)
{
    return tree_metrics_csv_row(t, t.x, t.y) + "|" + std::to_string(t.stem_top_height) + "|" +
           std::to_string(t.stem_continuity) + "|" + std::to_string(t.stem_radius);
}

TEST(TreeStructure, UprightAndLeaningTreesAreMeasuredFromTheirShape)
{
    struct Case {
        const char* name;
        TreeShape shape;
        TreeCondition condition;
        float lean;
    };
    TreeShape upright;
    upright.x = 12.0f;
    upright.y = -4.0f;
    TreeShape leaning = upright;
    // A 15 degree lean towards 1 radian from the x axis. Splitting the slope by cosine and sine
    // keeps its length at tan(15°), and the azimuth expected below is 1 radian in degrees, 180 /
    // pi or about 57.3.
    leaning.lean_x = std::tan(15.0f * kPi / 180.0f) * std::cos(1.0f);
    leaning.lean_y = std::tan(15.0f * kPi / 180.0f) * std::sin(1.0f);
    const Case cases[] = {{"upright", upright, TreeCondition::Upright, 0.0f},
                          {"leaning", leaning, TreeCondition::Leaning, 15.0f}};
    for (const Case& c : cases) {
        const std::vector<TreePoint> points = make_tree(c.shape);
        ASSERT_GE(points.size(), 300u);
        const TarvikTreeAttribute t = measure(points, TreeAnalysisParams{});
        EXPECT_EQ(t.tree_id, 2u) << c.name;
        EXPECT_FLOAT_EQ(t.HMAX, c.shape.height) << c.name;
        EXPECT_FLOAT_EQ(t.height, t.HMAX) << c.name;
        EXPECT_EQ(t.condition, static_cast<std::uint8_t>(c.condition)) << c.name;
        EXPECT_NEAR(t.lean_deg, c.lean, 2.0f) << c.name;
        // An upright stem has no meaningful lean direction, so the azimuth is checked only for the
        // leaning tree.
        if (c.lean > 0.0f) EXPECT_NEAR(t.lean_azimuth_deg, 180.0f / kPi, 5.0f) << c.name;
        // The reported position is the stem base. For the leaning tree the apex lies more than 5 m
        // away, so taking the top as the position would fail here.
        EXPECT_NEAR(t.x, c.shape.x, 0.15f) << c.name;
        EXPECT_NEAR(t.y, c.shape.y, 0.15f) << c.name;
        EXPECT_NEAR(t.CBH, c.shape.crown_base, 1.5f) << c.name;
        EXPECT_GT(t.CRAD, 0.5f * c.shape.crown_radius) << c.name;
        EXPECT_LT(t.CRAD, 1.1f * c.shape.crown_radius) << c.name;
        EXPECT_NEAR(t.stem_radius, c.shape.stem_radius, 0.05f) << c.name;
        EXPECT_GT(t.condition_confidence, 0.4f) << c.name;
        EXPECT_EQ(t.cbh_method, 1) << c.name;

        // Values that follow from others by their definitions.
        EXPECT_FLOAT_EQ(t.CPA, kPi * t.CRAD * t.CRAD) << c.name;
        EXPECT_FLOAT_EQ(t.CL, t.top_height - t.CBH) << c.name;
        EXPECT_FLOAT_EQ(t.crown_diameter, 2.0f * t.CRAD) << c.name;
        EXPECT_FLOAT_EQ(t.CRT, 100.0f * t.CL / t.HMAX) << c.name;
        EXPECT_FLOAT_EQ(t.cbh_to_height, t.CBH / t.HMAX) << c.name;
        EXPECT_FLOAT_EQ(t.crown_base_x, t.stem_at_cbh_x) << c.name;
        std::vector<float> crown;
        double sum = 0.0;
        for (const TreePoint& p : points)
            if (p.height >= t.CBH) {
                crown.push_back(p.height);
                sum += p.height;
            }
        EXPECT_FLOAT_EQ(t.crown_point_fraction, static_cast<float>(crown.size()) / static_cast<float>(points.size()));
        EXPECT_NEAR(t.HMEAN, sum / static_cast<double>(crown.size()), 1e-4) << c.name;
        std::sort(crown.begin(), crown.end());
        // Entry 5 is the median and entry 10 the 99 % height of the crown points alone, both taken
        // at a truncated rank. The exact comparison holds because no interpolation takes place.
        EXPECT_EQ(t.height_percentiles[5], crown[(crown.size() - 1) / 2]) << c.name;
        EXPECT_EQ(t.height_percentiles[10], crown[static_cast<std::size_t>(static_cast<float>(crown.size() - 1) * 0.99f)]);
        EXPECT_EQ(t.CV, 0.0f) << "no volume in the fast mode";
    }
}

TEST(TreeStructure, BothShapeMethodsPlaceTheCrownBaseWhereTheConeStarts)
{
    TreeShape shape;
    for (const float base : {5.0f, 8.0f, 12.0f}) {
        shape.crown_base = base;
        // Methods 0 and 1 are the ones that look at the shape; method 2 takes a height percentile
        // and is covered with the settings below.
        for (const int method : {0, 1}) {
            TreeAnalysisParams params;
            params.crown_base_method = method;
            const TarvikTreeAttribute t = measure(make_tree(shape), params);
            EXPECT_NEAR(t.CBH, base, 1.5f) << "method " << method << " base " << base;
            EXPECT_EQ(t.cbh_method, method);
            EXPECT_EQ(t.condition, static_cast<std::uint8_t>(TreeCondition::Upright)) << method << " " << base;
        }
    }
}

TEST(TreeStructure, ATreeLyingOnTheGroundIsFallen)
{
    const TarvikTreeAttribute t = measure(make_fallen_tree(), TreeAnalysisParams{});
    EXPECT_EQ(t.condition, static_cast<std::uint8_t>(TreeCondition::Fallen));
    EXPECT_GE(t.lean_deg, 80.0f);
    // The lean points along the trunk (the x axis, either way).
    EXPECT_NEAR(std::fabs(std::cos(t.lean_azimuth_deg * kPi / 180.0f)), 1.0f, 0.01f);
    EXPECT_GE(t.condition_confidence, 0.55f);

    // With the classification off, condition and confidence stay at 0 and the lean is no longer
    // reported as 80 degrees or more, so the steep lean above depends on the tree being classed as
    // fallen.
    TreeAnalysisParams off;
    off.compute_structural_condition = false;
    const TarvikTreeAttribute unclassified = measure(make_fallen_tree(), off);
    EXPECT_EQ(unclassified.condition, 0);
    EXPECT_EQ(unclassified.condition_confidence, 0.0f);
    EXPECT_LT(unclassified.lean_deg, 80.0f);
}

TEST(TreeStructure, AnIsolatedTopReturnDoesNotSetTheHeight)
{
    TreeShape shape;
    shape.crown_base = 6.0f;
    // A crown base of 6 m gives 24 stem rings, 192 points; with 107 crown points and the apex that
    // makes exactly 300. The two lines below replace the apex by an identical point, so the
    // outlier becomes point 301, the divisor used at the end.
    std::vector<TreePoint> points = make_tree(shape, 300 - 193);
    points.resize(299);
    points.push_back({0.0f, 0.0f, 20.0f});
    ASSERT_EQ(points.size(), 300u);
    const float next = points.back().height;
    points.push_back({0.1f, 0.0f, 25.0f}); // 5 m above the rest
    const TarvikTreeAttribute t = measure(points, TreeAnalysisParams{});
    EXPECT_FLOAT_EQ(t.HMAX, next);
    EXPECT_FLOAT_EQ(t.top_height, next);
    // The passed-over return still counts as a crown point.
    double sum = 0.0;
    int crown = 0;
    for (const TreePoint& p : points)
        if (p.height >= t.CBH) {
            sum += p.height;
            ++crown;
        }
    EXPECT_NEAR(t.HMEAN, sum / crown, 1e-4);
    EXPECT_FLOAT_EQ(t.crown_point_fraction, static_cast<float>(crown) / 301.0f);
}

TEST(TreeStructure, SettingsAreBroughtIntoTheirRanges)
{
    const std::vector<TreePoint> points = make_tree(TreeShape{});
    auto with = [&](auto change) {
        TreeAnalysisParams p;
        change(p);
        return measure(points, p);
    };
    // Bin counts are limited to 16 through 96. The check that 16 and 96 differ matters: without
    // it, the two equalities would also pass if the setting had no effect.
    const TarvikTreeAttribute bins8 = with([](TreeAnalysisParams& p) { p.vertical_bins = 8; });
    const TarvikTreeAttribute bins16 = with([](TreeAnalysisParams& p) { p.vertical_bins = 16; });
    const TarvikTreeAttribute bins96 = with([](TreeAnalysisParams& p) { p.vertical_bins = 96; });
    const TarvikTreeAttribute bins200 = with([](TreeAnalysisParams& p) { p.vertical_bins = 200; });
    EXPECT_EQ(row(bins8), row(bins16));
    EXPECT_EQ(row(bins200), row(bins96));
    EXPECT_NE(row(bins16), row(bins96));

    // The percentile is capped at 0.45. For 857 points that is rank 856 * 0.45 = 385.2, truncated
    // to 385 in the sorted heights of the whole tree, not just the crown.
    const TarvikTreeAttribute q90 = with([](TreeAnalysisParams& p) {
        p.crown_base_method = 2;
        p.crown_base_height_percentile = 0.9f;
    });
    const TarvikTreeAttribute q45 = with([](TreeAnalysisParams& p) {
        p.crown_base_method = 2;
        p.crown_base_height_percentile = 0.45f;
    });
    EXPECT_EQ(row(q90), row(q45));
    std::vector<float> heights;
    for (const TreePoint& p : points) heights.push_back(p.height);
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(q45.CBH, heights[static_cast<std::size_t>(static_cast<float>(heights.size() - 1) * 0.45f)]);
    EXPECT_EQ(q45.cbh_method, 2);

    // A percentile of 0.5 is measured as 0.7.
    const TarvikTreeAttribute r50 = with([](TreeAnalysisParams& p) { p.crown_radius_percentile = 0.5f; });
    const TarvikTreeAttribute r70 = with([](TreeAnalysisParams& p) { p.crown_radius_percentile = 0.7f; });
    EXPECT_EQ(row(r50), row(r70));
}

TEST(TreeStructure, UnmeasuredTreesKeepTheRecordDefaults)
{
    TarvikTreeAttribute defaults;
    defaults.tree_id = 2;
    TreeAnalysisParams params;
    std::vector<TreePoint> few = make_tree(TreeShape{});
    // One point short of the minimum is the largest tree that still goes unmeasured. Its record
    // keeps the defaults but does carry its tree_id.
    few.resize(static_cast<std::size_t>(params.min_points - 1));
    const TarvikTreeAttribute small = measure(few, params);
    EXPECT_EQ(row(small), row(defaults));
    EXPECT_EQ(small.crown_point_fraction, 1.0f); // CDEN 100
    EXPECT_EQ(small.cbh_method, 1);
    EXPECT_EQ(row(measure({}, params)), row(defaults));
    // A stop flag set before the tree starts leaves it unmeasured too.
    EXPECT_EQ(row(measure(make_tree(TreeShape{}), params, true)), row(defaults));
}

TEST(TreeStructure, CrownVolumeOnlyWhenAskedAndInsideTheCore)
{
    const std::vector<TreePoint> points = make_tree(TreeShape{});
    TreeAnalysisParams params;
    // A volume needs both mode 1 and the volume switch. The surface area and triangles stay empty
    // until the surface is requested as well.
    params.mode = 1;
    params.compute_alpha_volume = true;
    const TarvikTreeAttribute alpha = measure(points, params);
    EXPECT_GT(alpha.CV, 0.0f);
    EXPECT_EQ(alpha.alpha_volume_valid, 1);
    EXPECT_TRUE(alpha.volume_from_alpha_shape);
    EXPECT_FALSE(alpha.volume_from_convex_hull);
    EXPECT_EQ(alpha.CSA, 0.0f);
    EXPECT_EQ(alpha.surface_to_volume, 0.0f);
    EXPECT_TRUE(alpha.crown_surface.empty());

    params.convex_hull_volume = true;
    params.generate_alpha_surface = true;
    const TarvikTreeAttribute hull = measure(points, params);
    EXPECT_TRUE(hull.volume_from_convex_hull);
    EXPECT_FALSE(hull.volume_from_alpha_shape);
    EXPECT_GE(hull.CV, alpha.CV);
    // The hull of a cone of radius 3 m and length 12 m, sampled inside.
    EXPECT_LT(hull.CV, kPi * 9.0f * 12.0f / 3.0f);
    EXPECT_GT(hull.CSA, 0.0f);
    EXPECT_EQ(hull.crown_surface.size() % 3, 0u);
    EXPECT_FLOAT_EQ(hull.surface_to_volume, hull.CSA / hull.CV);

    params.restrict_alpha_to_core = true;
    params.core_min_x = 100.0; // the tree stands outside the core
    params.core_max_x = 200.0;
    params.core_max_y = 100.0;
    EXPECT_EQ(measure(points, params).CV, 0.0f);
    // Moving the lower corner to (-1, -1) brings the tree at the origin inside the core, as the
    // upper limits of 200 and 100 still stand.
    params.core_min_x = -1.0;
    params.core_min_y = -1.0;
    EXPECT_GT(measure(points, params).CV, 0.0f);

    // The volume switches are still on here, so mode 0 alone suppresses the volume.
    params.mode = 0;
    EXPECT_EQ(measure(points, params).CV, 0.0f);
}

TEST(TreeStructure, QuantileTakesTheTruncatedRankWithoutInterpolation)
{
    struct Case {
        std::vector<float> values;
        float q;
        float expected;
    };
    const Case cases[] = {
        {{4, 1, 3, 2}, 0.5f, 2},   // lower middle value
        {{4, 1, 3, 2}, 0.99f, 3},  // rank 2.97 truncated
        {{4, 1, 3, 2}, 1.0f, 4},
        {{4, 1, 3, 2}, 2.0f, 4},   // q clamped
        {{4, 1, 3, 2}, -1.0f, 1},
        {{}, 0.5f, 0},
        {{7}, 0.3f, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(tree_quantile(c.values, c.q), c.expected) << c.q;
    const std::vector<TreePoint> pts = {{5, 1, 0}, {1, 9, 0}, {3, 4, 0}, {8, 2, 0}};
    // The medians of x and y are taken separately: sorted x is 1, 3, 5, 8 and sorted y is 1, 2, 4,
    // 9, and rank 1 gives (3, 2), which is not one of the input points.
    const auto [mx, my] = median_position(pts, {0, 1, 2, 3});
    EXPECT_EQ(mx, 3.0f);
    EXPECT_EQ(my, 2.0f);
}

TEST(TreeStructure, StemAxisLeanAndHull)
{
    std::vector<HeightSlice> slices(4);
    for (int i = 0; i < 4; ++i) {
        slices[i].centre = 1.0f + 2.0f * static_cast<float>(i);
        slices[i].centre_x = 0.1f * slices[i].centre + 1.0f;
        slices[i].centre_y = -0.2f * slices[i].centre + 3.0f;
        // The slices hold 1 to 4 points, but their centres lie exactly on one line, so the
        // expected fit is the same however the slices are weighted.
        slices[i].points.assign(static_cast<std::size_t>(i + 1), 0);
    }
    const StemAxis axis = fit_stem_axis(slices, {0, 1, 2, 3});
    EXPECT_NEAR(axis.slope_x, 0.1f, 1e-5f);
    EXPECT_NEAR(axis.intercept_x, 1.0f, 1e-5f);
    EXPECT_NEAR(axis.slope_y, -0.2f, 1e-5f);
    EXPECT_NEAR(axis.intercept_y, 3.0f, 1e-5f);
    // One height only: no slope, the first listed slice's centre.
    const StemAxis flat = fit_stem_axis(slices, {2, 2});
    EXPECT_EQ(flat.slope_x, 0.0f);
    EXPECT_EQ(flat.intercept_x, slices[2].centre_x);
    EXPECT_EQ(fit_stem_axis(slices, {}).intercept_y, 0.0f);

    EXPECT_NEAR(lean_angle(1.0f, 0.0f), 45.0f, 1e-4f);
    // Azimuths are counted counterclockwise from the x axis and kept in 0 to 360, so straight down
    // the y axis is 270 rather than -90.
    EXPECT_NEAR(lean_azimuth(0.0f, -1.0f), 270.0f, 1e-4f);
    EXPECT_NEAR(lean_azimuth(-1.0f, 0.0f), 180.0f, 1e-4f);

    // The hull runs counterclockwise from the lowest corner and drops both the inner point (1, 1)
    // and (1, 0), which lies on an edge. Two points come back unchanged, in input order.
    const auto hull = convex_hull_2d({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}, {1, 0}});
    const std::vector<std::pair<float, float>> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    EXPECT_EQ(hull, square);
    const std::vector<std::pair<float, float>> two = {{3, 1}, {0, 0}};
    EXPECT_EQ(convex_hull_2d(two), two);
}

TEST(TreeStructure, FilteredHullOfPointsOnALineHasTheFloorArea)
{
    std::vector<TreePoint> points;
    std::vector<std::uint32_t> crown;
    for (int k = 0; k < 20; ++k) {
        points.push_back({0.2f * static_cast<float>(k), 0.0f, 10.0f});
        crown.push_back(static_cast<std::uint32_t>(k));
    }
    TreeAnalysisParams params;
    params.crown_geometry_method = 2;
    const CrownGeometry g = crown_geometry(points, crown, StemAxis{}, params);
    EXPECT_FLOAT_EQ(g.area, 0.02f);
    EXPECT_FLOAT_EQ(g.radius, std::sqrt(0.02f / kPi));
    // The minor axis has a floor of its own: twice the radius above would be about 0.1596, which
    // this comparison would reject.
    EXPECT_FLOAT_EQ(g.minor, 0.16f);
    params.crown_geometry_method = 1;
    const CrownGeometry ellipse = crown_geometry(points, crown, StemAxis{}, params);
    // The factor is pi / 4, so major and minor are full axis lengths, not half axes.
    EXPECT_FLOAT_EQ(ellipse.area, ellipse.major * 0.7853982f * ellipse.minor);
    // An empty crown gets a nominal radius of 0.1 m and the matching circle area, pi * 0.01,
    // instead of zeros.
    const CrownGeometry none = crown_geometry(points, {}, StemAxis{}, params);
    EXPECT_FLOAT_EQ(none.radius, 0.1f);
    EXPECT_FLOAT_EQ(none.area, 0.0314159f);
}

} // namespace
} // namespace tarvik
