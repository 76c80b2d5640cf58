#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_metric_values.h"
#include "support/synthetic_cloud.h"

using namespace tarvik;

namespace {

std::string validation_message(const VoxelMetricSettings& settings)
{
    try {
        validate_voxel_metric_names(settings);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

VoxelAccumulator with_votes(const std::map<std::int32_t, std::uint64_t>& votes)
{
    VoxelAccumulator a;
    for (const auto& [value, count] : votes) {
        a.class_votes[value] = count;
        a.count += count;
    }
    return a;
}

VoxelPcaAccumulator shape_of(const std::vector<std::array<double, 3>>& points)
{
    VoxelPcaAccumulator s;
    for (const auto& p : points)
        add_voxel_pca_point(s, p[0], p[1], p[2]);
    return s;
}

std::uint64_t bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

TEST(VoxelValues, NameValidationRejectsBadNames)
{
    struct Case {
        std::vector<VoxelAttributeMetric> attributes;
        std::vector<MetricDefinition> custom;
        std::string message;
        bool prefix_only = false; // the evaluator's own words follow
    };
    const std::string custom_msg = "Invalid, duplicate or reserved voxel metric name: ";
    const std::string attr_msg = "Invalid, duplicate or reserved point-attribute voxel metric: ";
    const std::vector<Case> cases = {
        {{}, {{"size_xy", "mean(Z)"}}, custom_msg + "size_xy"},
        {{}, {{"count", "mean(Z)"}}, custom_msg + "count"},
        {{{"Intensity", "imean", 1}}, {{"imean", "mean(Z)"}}, custom_msg + "imean"},
        {{}, {{"a", "mean(Z)"}, {"a", "max(Z)"}}, custom_msg + "a"},
        {{}, {{"", "mean(Z)"}}, custom_msg},
        {{{"Intensity", "2nd", 1}}, {}, attr_msg + "2nd"},
        {{{"Intensity", "a-b", 1}}, {}, attr_msg + "a-b"},
        {{{"Intensity", "ok", 5}}, {}, attr_msg + "ok"},
        {{{"Intensity", "planarity", 1}}, {}, attr_msg + "planarity"},
        {{{"Intensity", "_fine9", 4}}, {{"Fine_2", "mean(Z) + _fine9"}}, ""},
        {{}, {{"bad", "mean(Z"}}, "Voxel metric bad: ", true},
        {{}, {{"other", "first + 1"}, {"first", "mean(Z)"}}, "Voxel metric other: unknown variable first"},
    };
    for (const Case& c : cases) {
        VoxelMetricSettings s;
        s.attribute_metrics = c.attributes;
        s.custom = c.custom;
        const std::string message = validation_message(s);
        if (c.prefix_only)
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        else
            EXPECT_EQ(message, c.message);
    }
}

TEST(VoxelValues, MajorityAndTypeVotes)
{
    struct Case {
        std::map<std::int32_t, std::uint64_t> votes;
        double majority, tie, fraction, type, type_tie, type_fraction;
    };
    const std::vector<Case> cases = {
        {{{2, 3}, {5, 3}}, 2, 1, 0.5, 2, 1, 0.5},
        {{{3, 1}, {4, 1}, {5, 1}, {2, 2}}, 2, 0, 0.4, 5, 0, 0.6},
        {{{8, 2}, {12, 1}}, 8, 0, 2.0 / 3.0, 0, 0, 1.0},
        {{{7, 1}, {18, 1}, {9, 1}}, 7, 1, 1.0 / 3.0, 7, 0, 2.0 / 3.0},
    };
    VoxelMetricSettings settings;
    for (const Case& c : cases) {
        const VoxelAccumulator a = with_votes(c.votes);
        EXPECT_EQ(voxel_base_metric(a, 8, settings), c.majority);
        EXPECT_EQ(voxel_base_metric(a, 10, settings), c.tie);
        EXPECT_DOUBLE_EQ(voxel_base_metric(a, 9, settings), c.fraction);
        std::map<std::string, double> values;
        add_voxel_class_metrics(a, values);
        EXPECT_EQ(values.size(), 20u);
        EXPECT_EQ(values["voxel_class"], c.majority);
        EXPECT_EQ(values["voxel_type"], c.type);
        EXPECT_EQ(values["type_tie"], c.type_tie);
        EXPECT_DOUBLE_EQ(values["type_vote_fraction"], c.type_fraction);
        EXPECT_EQ(values["class_count"], static_cast<double>(c.votes.size()));
        EXPECT_EQ(values["mixed_class"], c.votes.size() > 1 ? 1.0 : 0.0);
    }
    std::map<std::string, double> other;
    add_voxel_class_metrics(with_votes({{8, 2}, {12, 1}}), other);
    EXPECT_EQ(other["other_count"], 3.0);
    EXPECT_EQ(other["other_fraction"], 1.0);
    std::map<std::string, double> noise;
    add_voxel_class_metrics(with_votes({{7, 1}, {18, 1}, {9, 1}, {1, 1}}), noise);
    EXPECT_EQ(noise["noise_count"], 2.0);
    EXPECT_EQ(noise["water_fraction"], 0.25);
    EXPECT_EQ(noise["unclassified_count"], 1.0);
}

TEST(VoxelValues, BaseMetricsOfAnEmptyVoxelAreNaN)
{
    const VoxelAccumulator empty;
    for (int i = 0; i < 13; ++i)
        EXPECT_TRUE(std::isnan(voxel_base_metric(empty, i, VoxelMetricSettings{}))) << i;
}

TEST(VoxelValues, PcaShapes)
{
    std::vector<std::array<double, 3>> square;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            square.push_back({10.0 + i * 0.25, 20.0 + j * 0.25, 5.0});
    const auto plane = compute_voxel_pca_features(shape_of(square));
    EXPECT_EQ(plane.at("pca_valid"), 1.0);
    EXPECT_NEAR(plane.at("planarity"), 1.0, 1e-12);
    EXPECT_NEAR(plane.at("verticality"), 0.0, 1e-12);
    EXPECT_NEAR(plane.at("eigenvalue_3"), 0.0, 1e-15);

    std::vector<std::array<double, 3>> line;
    for (int i = 0; i < 6; ++i)
        line.push_back({i * 0.3, i * 0.3, i * 0.3});
    const auto diagonal = compute_voxel_pca_features(shape_of(line));
    EXPECT_EQ(diagonal.at("pca_valid"), 1.0);
    EXPECT_NEAR(diagonal.at("linearity"), 1.0, 1e-12);
    EXPECT_NEAR(diagonal.at("planarity"), 0.0, 1e-12);
    EXPECT_TRUE(std::isnan(diagonal.at("verticality")));

    // A vertical wall: the normal is horizontal.
    std::vector<std::array<double, 3>> wall;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            wall.push_back({i * 0.5, 3.0, j * 0.5});
    EXPECT_NEAR(compute_voxel_pca_features(shape_of(wall)).at("verticality"), 1.0, 1e-12);

    const auto two = compute_voxel_pca_features(shape_of({{0, 0, 0}, {1, 1, 1}}));
    ASSERT_EQ(two.size(), 12u);
    EXPECT_EQ(two.at("pca_valid"), 0.0);
    for (const auto& [name, value] : two)
        if (name != "pca_valid")
            EXPECT_TRUE(std::isnan(value)) << name;
}

TEST(VoxelValues, Aggregations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> series;
        std::int32_t aggregation;
        double expected;
    };
    const std::vector<Case> cases = {
        {{7, 7, 9, 7}, 0, 7},
        {{9, 3, 9, 3}, 0, 3}, // equal counts: the smallest value
        {{10, 20, 30, 40}, 1, 25},
        {{10, nan, 30}, 1, 20},
        {{4, -2, 8}, 2, -2},
        {{4, -2, 8}, 3, 8},
        {{1, 3}, 4, 1},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(aggregate_voxel_values(c.series, c.aggregation), c.expected) << c.aggregation;
    EXPECT_TRUE(std::isnan(aggregate_voxel_values({nan, nan}, 1)));
    EXPECT_TRUE(std::isnan(aggregate_voxel_values({}, 0)));
}

TEST(VoxelValues, ExpressionMetricsSeeSeriesAndBuiltInScalars)
{
    std::vector<Point> points(4);
    const float z[] = {0.25f, 0.5f, 0.75f, 0.5f};
    const std::uint8_t cls[] = {6, 5, 6, 2};
    const std::uint16_t intensity[] = {10, 40, 30, 20};
    for (int i = 0; i < 4; ++i) {
        points[i].x = 0.5f;
        points[i].y = 0.5f;
        points[i].z = z[i];
        points[i].classification = cls[i];
        points[i].intensity = intensity[i];
    }
    VoxelMetricSettings s;
    s.custom = {{"custom_zmean", "mean(Z)"},
                {"building_share", "mean(Classification == 6)"},
                {"i_max", "max(Intensity)"},
                {"rel_density", "count / 2"}};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    ASSERT_EQ(map.size(), 1u);
    const VoxelAccumulator& a = map.begin()->second;
    const auto values = evaluate_voxel_expressions(a, s);
    EXPECT_DOUBLE_EQ(values.at("custom_zmean"), values.at("z_mean"));
    EXPECT_DOUBLE_EQ(values.at("building_share"), 0.5);
    EXPECT_DOUBLE_EQ(values.at("i_max"), 40.0);
    EXPECT_DOUBLE_EQ(values.at("rel_density"), 2.0);
}

TEST(VoxelValues, FastPathMatchesFullPathBitForBit)
{
    test::SyntheticCloudOptions options;
    options.width = 30;
    options.depth = 30;
    options.tree_count = 3;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    PointCloudLoadTransform t;
    t.shift_x = -options.origin_x;
    t.shift_y = -options.origin_y;
    std::vector<Point> points;
    for (const auto& sp : cloud.points) {
        Point p;
        p.x = static_cast<float>(sp.x + t.shift_x);
        p.y = static_cast<float>(sp.y + t.shift_y);
        p.z = static_cast<float>(sp.z);
        p.classification = sp.classification;
        p.intensity = sp.intensity;
        points.push_back(p);
    }
    VoxelMetricSettings s;
    s.pca = true;
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, t, s);
    const std::vector<std::string> names = voxel_output_metric_names(s);
    const VoxelMetricCodePlan plan = resolve_voxel_metric_codes(s, names);
    ASSERT_TRUE(plan.usable);
    ASSERT_GT(map.size(), 100u);
    for (const auto& [key, a] : map) {
        const auto full = evaluate_voxel_expressions(a, s);
        const VoxelMetricCodeValues fast = evaluate_voxel_metric_codes(a, s, plan);
        ASSERT_EQ(fast.values.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            ASSERT_EQ(bits(fast.values[i]), bits(full.at(names[i]))) << names[i];
        EXPECT_EQ(bits(fast.voxel_class), bits(full.at("voxel_class")));
        EXPECT_EQ(bits(fast.voxel_type), bits(full.at("voxel_type")));
    }
    // Expression or attribute metrics make the plan unusable.
    VoxelMetricSettings with_custom = s;
    with_custom.custom = {{"top", "max(Z)"}};
    EXPECT_FALSE(resolve_voxel_metric_codes(with_custom, voxel_output_metric_names(with_custom)).usable);
}
