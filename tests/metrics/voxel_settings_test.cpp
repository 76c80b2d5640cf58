/*
 * Checks how JSON text becomes voxel metric settings and which metric names follow from them,
 * together with the catalogue, the point attributes and the small grid and JSON helpers. Parsing
 * does not fail on bad input: unusable text or values fall back to defaults. A selection then
 * decides which stored metrics are written, which catalogue expressions are added to the custom
 * ones and whether PCA is on. The tests compare the parsed fields and the ordered list from
 * voxel_output_metric_names, so the order of the name lists and of the catalogue is fixed here as
 * well.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/voxel_common.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/point.h"

using namespace tarvik;

namespace {

// Takes pointers because an initializer list holds copies of its elements; this way the name lists
// themselves are not copied into it.
std::vector<std::string> join(std::initializer_list<const std::vector<std::string>*> lists)
{
    std::vector<std::string> out;
    for (const auto* list : lists)
        out.insert(out.end(), list->begin(), list->end());
    return out;
}

} // namespace

TEST(VoxelSettings, SelectionGivesAlwaysStoredNamesAndCatalogueExpressions)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean","z_p95"]})j");
    EXPECT_TRUE(s.has_selection);
    EXPECT_FALSE(s.pca);
    EXPECT_EQ(s.selected_metrics, (std::vector<std::string>{"z_mean", "z_p95"}));
    // z_mean is stored in each accumulator and needs no expression. z_p95 is computed, so the
    // selection brings in its catalogue expression as a custom metric.
    ASSERT_EQ(s.custom.size(), 1u);
    EXPECT_EQ(s.custom[0].name, "z_p95");
    EXPECT_EQ(s.custom[0].expression, "quantile(Z,95)");
    // The order is stored metrics, class metrics, then expressions, and not the order of the
    // selection.
    EXPECT_EQ(voxel_output_metric_names(s),
              (std::vector<std::string>{"count", "z_mean", "class_vote_fraction", "class_tie", "voxel_class",
                                        "voxel_type", "z_p95"}));
}

TEST(VoxelSettings, UnreadableTextGivesDefaults)
{
    // The last text is valid JSON with unusable values: a string for xy and a fraction for the
    // integer points. Each falls back alone, without an error.
    for (const char* text : {"", "not json", "[1,2]", "42", "{\"xy\":", "{\"xy\":\"3\",\"points\":2.5}"}) {
        const VoxelMetricSettings s = parse_voxel_metric_settings(text);
        EXPECT_EQ(s.xy, 2.0) << text;
        EXPECT_EQ(s.z, 1.0) << text;
        EXPECT_EQ(s.minimum_height, -10000.0) << text;
        EXPECT_EQ(s.maximum_height, 10000.0) << text;
        EXPECT_EQ(s.points, 1) << text;
        EXPECT_EQ(s.palette, 14) << text;
        EXPECT_EQ(s.class_attribute, "Classification") << text;
        EXPECT_FALSE(s.has_selection) << text;
        EXPECT_TRUE(s.custom.empty()) << text;
    }
}

TEST(VoxelSettings, ReadsTypedKeys)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(
        R"j({"xy":0.5,"z":3,"minimum_height":-2.5,"maximum_height":50,"points":4.0,"metric":3,"palette":7,
            "reverse":true,"attribute":"z_mean","pca":true,"version":1,"cell":9,
            "attribute_metrics":[{"source":"TreeID","output":"tree","aggregation":0}, 5],
            "custom":[{"name":"top","expression":"max(Z)"}]})j");
    EXPECT_EQ(s.xy, 0.5);
    EXPECT_EQ(s.z, 3.0);
    EXPECT_EQ(s.minimum_height, -2.5);
    EXPECT_EQ(s.maximum_height, 50.0);
    EXPECT_EQ(s.points, 4); // a whole number written as a double still reads as an integer
    EXPECT_EQ(s.metric, 3);
    EXPECT_EQ(s.palette, 7);
    EXPECT_TRUE(s.reverse);
    // "categorical" is absent from the text, and z_mean as the colour attribute leaves it off.
    EXPECT_FALSE(s.categorical);
    EXPECT_TRUE(s.pca);
    EXPECT_EQ(s.attribute, "z_mean");
    // The stray 5 in the array still takes a place, so later entries keep their positions.
    ASSERT_EQ(s.attribute_metrics.size(), 2u);
    EXPECT_EQ(s.attribute_metrics[0].source, "TreeID");
    EXPECT_EQ(s.attribute_metrics[0].output, "tree");
    EXPECT_EQ(s.attribute_metrics[1].source, ""); // a non-object element gives an empty entry
    EXPECT_EQ(s.attribute_metrics[1].output, "");
    EXPECT_EQ(s.attribute_metrics[1].aggregation, 0);
    ASSERT_EQ(s.custom.size(), 1u);
    EXPECT_EQ(s.custom[0].expression, "max(Z)");
    // Integers out of int32 range or with a fraction fall back.
    EXPECT_EQ(parse_voxel_metric_settings(R"j({"points":3e10})j").points, 1);
    EXPECT_EQ(parse_voxel_metric_settings(R"j({"points":2.5})j").points, 1);
}

TEST(VoxelSettings, AllowedClassesKeepOnlyByteCodes)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"allowed_classes":[2,300,-1,5.5,3]})j");
    // 300 and -1 do not fit in a byte and 5.5 is no whole number; they are dropped, not clamped,
    // and the others keep their order.
    EXPECT_EQ(s.allowed_classes, (std::vector<std::uint8_t>{2, 3}));
}

TEST(VoxelSettings, CategoricalDefaultFollowsTheColourAttribute)
{
    EXPECT_TRUE(parse_voxel_metric_settings(R"j({"attribute":"class_tie"})j").categorical);
    EXPECT_TRUE(parse_voxel_metric_settings(R"j({"attribute":"majority_class"})j").categorical);
    // An explicit value wins over the default that the attribute would give.
    EXPECT_FALSE(parse_voxel_metric_settings(R"j({"attribute":"class_tie","categorical":false})j").categorical);
    EXPECT_FALSE(parse_voxel_metric_settings(R"j({"attribute":"z_mean"})j").categorical);
}

TEST(VoxelSettings, OutputNamesWithoutSelection)
{
    // The expected list is built from the name functions, so the order between the groups is
    // tested here and their sizes below.
    const auto base_and_class = join({&voxel_base_metric_names(), &voxel_class_metric_names()});
    EXPECT_EQ(voxel_output_metric_names(parse_voxel_metric_settings("{}")), base_and_class);
    EXPECT_EQ(voxel_output_metric_names(parse_voxel_metric_settings(R"j({"pca":true})j")),
              join({&voxel_base_metric_names(), &voxel_class_metric_names(), &voxel_pca_metric_names()}));
    EXPECT_EQ(voxel_base_metric_names().size(), 13u);
    EXPECT_EQ(voxel_class_metric_names().size(), 20u);
    EXPECT_EQ(voxel_pca_metric_names().size(), 12u);
}

TEST(VoxelSettings, SelectedPcaNameTurnsPcaOn)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"pca":false,"selected_metrics":["planarity"]})j");
    EXPECT_TRUE(s.pca);
    std::vector<std::string> pca_names;
    // Filters the output down to PCA names while keeping its order. pca_valid was not selected; it
    // comes along because a reader needs it to judge the planarity column.
    for (const std::string& name : voxel_output_metric_names(s)) {
        for (const std::string& p : voxel_pca_metric_names())
            if (name == p)
                pca_names.push_back(name);
    }
    EXPECT_EQ(pca_names, (std::vector<std::string>{"pca_valid", "planarity"}));
    // And a selection without PCA names turns a stored "pca" off.
    EXPECT_FALSE(parse_voxel_metric_settings(R"j({"pca":true,"selected_metrics":["count"]})j").pca);
}

TEST(VoxelSettings, GroupsAddMissingExpressionsOnly)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(
        R"j({"custom":[{"name":"z_p50","expression":"median(Z)"}],"groups":["Elevation percentiles","Unknown"]})j");
    // The group has four percentiles. z_p50 is already defined, so three are appended after the
    // user's entry, 1 + 3 = 4, and the unknown group adds nothing.
    ASSERT_EQ(s.custom.size(), 4u);
    EXPECT_EQ(s.custom[0].name, "z_p50");
    EXPECT_EQ(s.custom[0].expression, "median(Z)"); // the user's expression remains
    EXPECT_EQ(s.custom[1].name, "z_p10");
    EXPECT_EQ(s.custom[2].name, "z_p90");
    EXPECT_EQ(s.custom[3].name, "z_p95");
}

TEST(VoxelSettings, CatalogueOrderAndGroups)
{
    const auto& catalogue = voxelMetricCatalogue();
    // 13 base, 20 class and 12 PCA names come first, 45 in all, followed by 13 metrics defined by
    // an expression, which gives 58.
    ASSERT_EQ(catalogue.size(), 13u + 20u + 12u + 4u + 7u + 2u);
    EXPECT_EQ(catalogue[0].group, "Point occupancy");
    EXPECT_EQ(catalogue[2].group, "Elevation (source Z)");
    EXPECT_EQ(catalogue[3].label, "z sd population");
    EXPECT_EQ(catalogue[4].group, "Intensity");
    // Still among the 13 base names, so the groups do not simply follow the three name lists.
    EXPECT_EQ(catalogue[5].group, "Class assignment and composition");
    // 13 + 20 = 33 is the first PCA entry; likewise 45 is the first percentile and 49 the first
    // entry after the four percentiles.
    EXPECT_TRUE(catalogue[33].isPca);
    EXPECT_EQ(catalogue[45].id, "z_p10");
    EXPECT_EQ(catalogue[45].expression, "quantile(Z,10)");
    std::vector<std::string> tail;
    for (std::size_t i = 49; i < catalogue.size(); ++i)
        tail.push_back(catalogue[i].id);
    EXPECT_EQ(tail, (std::vector<std::string>{"hag_min", "intensity_min", "hag_max", "intensity_max", "hag_mean",
                                              "hag_sd", "intensity_sd", "first_return_fraction", "returns_mean"}));
    EXPECT_EQ(catalogue[49].group, "Height above ground (requires DTM)");
    EXPECT_EQ(catalogue[49].expression, "min(HAG)");
    EXPECT_EQ(catalogue.back().expression, "mean(NumberOfReturns)");
}

TEST(VoxelSettings, SelectionRule)
{
    VoxelMetricSettings s;
    // Without a selection any name counts as selected, even one that no metric has.
    EXPECT_TRUE(s.is_selected("anything"));
    s.has_selection = true;
    s.selected_metrics = {"z_min"};
    s.custom = {{"mine", "max(Z)"}};
    s.attribute_metrics = {{"Intensity", "imode", 0}};
    // The first five are accepted although nobody selected them; z_min comes from the selection,
    // "mine" from the custom metrics and "imode" from the attribute metrics.
    for (const char* name : {"count", "voxel_class", "voxel_type", "class_vote_fraction", "class_tie", "z_min",
                             "mine", "imode"})
        EXPECT_TRUE(s.is_selected(name)) << name;
    EXPECT_FALSE(s.is_selected("z_max"));
    EXPECT_FALSE(s.is_selected("pca_valid"));
    s.pca = true;
    EXPECT_TRUE(s.is_selected("pca_valid"));
    // Switching PCA on adds the validity flag alone; the other PCA names still have to be selected
    // one by one.
    EXPECT_FALSE(s.is_selected("planarity"));
}

TEST(VoxelSettings, BuiltinPointAttributes)
{
    Point p;
    // Above the largest signed 32-bit value, so a conversion through int would come out negative.
    p.tree_id = 4000000000u;
    p.intensity = 77;
    p.scan_angle = -12.5f;
    p.gps_time = 1234.5;
    // The red value is set all the same, to show that the flag decides and not the number.
    p.has_rgb = 0;
    p.red = 10;
    EXPECT_EQ(builtin_point_attribute_value(p, "TreeID"), 4000000000.0);
    EXPECT_EQ(builtin_point_attribute_value(p, "Intensity"), 77.0);
    EXPECT_EQ(builtin_point_attribute_value(p, "ScanAngle"), -12.5);
    EXPECT_EQ(builtin_point_attribute_value(p, "GPSTime"), 1234.5);
    EXPECT_TRUE(std::isnan(builtin_point_attribute_value(p, "Red")));
    p.has_rgb = 1;
    EXPECT_EQ(builtin_point_attribute_value(p, "Red"), 10.0);
    // An unknown name gives NaN, the same answer as a missing colour.
    EXPECT_TRUE(std::isnan(builtin_point_attribute_value(p, "Height")));
    EXPECT_TRUE(is_builtin_point_attribute("PointSourceID"));
    EXPECT_FALSE(is_builtin_point_attribute("intensity")); // case-sensitive
}

TEST(VoxelCommon, GridIndexAndScale)
{
    // -0.25 is rounded down to -1. Cutting off the fraction would give 0 and make the voxels
    // around zero twice as wide.
    EXPECT_EQ(voxel_grid_index(-0.5, 2.0), -1);
    EXPECT_EQ(voxel_grid_index(0.0, 2.0), 0);
    EXPECT_EQ(voxel_grid_index(2.0, 2.0), 1);
    // A coordinate a float's rounding below an edge lies on it; one truly
    // below (a millimetre) stays below. An edge of a metre voxel in feet,
    // 1.3 million feet out, is met within the rounding of a double.
    EXPECT_EQ(voxel_grid_index(std::nextafter(2.0, 0.0), 2.0, 1e-9), 1);
    EXPECT_EQ(voxel_grid_index(1.999, 2.0, 1e-6), 0);
    const double edge = 2.0 / 0.3048;
    // The edge at 400102 m, put together from two converted parts, carries the rounding of both.
    // 400102 / 2 = 200051 is the expected index, met without an explicit slack.
    const double onEdge = (400102.0 - 400000.0) / 0.3048 + 400000.0 / 0.3048;
    EXPECT_EQ(voxel_grid_index(onEdge, edge), 200051);
    // Floats at 64 are 2^-17 apart, so the slack is three quarters of one such step, about
    // 0.0000057.
    EXPECT_DOUBLE_EQ(resident_voxel_slack(64.0f, 1.0), 0.75 * std::ldexp(1.0, -17));
    // 1e16 is finite but outside the supported range; NaN and infinity have to be caught before a
    // conversion to an integer, which would be undefined for them.
    for (double v : {1e16, -1e16, std::nan(""), HUGE_VAL}) {
        try {
            (void)voxel_grid_index(v, 1.0);
            ADD_FAILURE() << v;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Coordinate outside supported grid range");
        }
    }
    PointCloudLoadTransform t;
    t.scale = 4.0;
    EXPECT_EQ(require_coordinate_scale(t), 4.0);
    // A scale must be positive and finite; zero, negative, NaN and infinite values throw instead
    // of being replaced by a default.
    for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        t.scale = bad;
        EXPECT_THROW((void)require_coordinate_scale(t), std::runtime_error) << bad;
    }
}

TEST(VoxelCommon, NodeSettingsJsonReadsObjectsOnly)
{
    EXPECT_TRUE(node_settings_json("[1]").GetChildren().empty());
    EXPECT_TRUE(node_settings_json("{broken").GetChildren().empty());
    const CPLJSONObject o = node_settings_json(R"j({"a/b":5,"height":"x","cell":1.5})j");
    // CPLJSONObject reads a slash in a name as a path, so a plain lookup would search for b inside
    // a.
    EXPECT_EQ(json_int_or(o, "a/b", 0), 5); // a slash is part of the key
    EXPECT_EQ(json_double_or(o, "height", 2.0), 2.0);
    EXPECT_EQ(json_double_or(o, "cell", 2.0), 1.5);
    int calls = 0;
    // An empty callback is allowed and the call then does nothing, so callers need no test of
    // their own.
    report_progress({}, 5, "ignored");
    // Adds 1 only if both the percentage and the message arrive unchanged.
    report_progress([&](int percent, const std::string& message) { calls += percent == 5 && message == "m"; }, 5, "m");
    EXPECT_EQ(calls, 1);
}
