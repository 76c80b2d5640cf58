#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameter_text_cases.h"
#include "workflow/parameter_text.h"
#include "workflow/parameter_text_metrics.h"

namespace tarvik {
namespace {

using test::distinct_values_text;
using test::text_items;

const std::vector<std::int32_t> kSixteen = {1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
const std::vector<std::int32_t> kFormerEight = {10, 25, 50, 75, 90, 95, 98, 99};

TEST(MetricParameterText, DefaultTextsEndWithPercentilesThenClasses)
{
    const std::string lists = "percentiles_csv=1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99;classes_csv=;";
    const std::string grid = grid_metrics_params_to_text(GridMetricsParams{});
    const std::string cloud = cloud_metrics_params_to_text(CloudMetricsParams{});
    ASSERT_GE(grid.size(), lists.size());
    EXPECT_EQ(grid.substr(grid.size() - lists.size()), lists);
    EXPECT_EQ(cloud.substr(cloud.size() - lists.size()), lists);
    EXPECT_EQ(text_items(grid).size(), 14u + 2u);
    EXPECT_EQ(text_items(cloud).size(), 12u + 2u);
    EXPECT_EQ(text_items(grid).front().first, "grid_size");
    EXPECT_EQ(text_items(cloud).front().first, "height_mode");
    EXPECT_EQ(noise_params_to_text(NoiseFilterParams{}),
              "use_spatial=1;radius=1;min_neighbors=2;use_min_z=0;use_max_z=0;min_z=0;max_z=80;noise_class=7;");
}

TEST(MetricParameterText, EveryKeyRoundTripsThroughItsOwnMember)
{
    GridMetricsParams grid_defaults;
    grid_defaults.classes = {2, 5};
    const std::string grid_text = distinct_values_text(grid_metrics_params_to_text(grid_defaults));
    GridMetricsParams grid;
    grid_metrics_params_from_text(grid_text, grid);
    EXPECT_EQ(grid_metrics_params_to_text(grid), grid_text);

    CloudMetricsParams cloud_defaults;
    cloud_defaults.classes = {2, 5};
    const std::string cloud_text = distinct_values_text(cloud_metrics_params_to_text(cloud_defaults));
    CloudMetricsParams cloud;
    cloud_metrics_params_from_text(cloud_text, cloud);
    EXPECT_EQ(cloud_metrics_params_to_text(cloud), cloud_text);

    const std::string noise_text = distinct_values_text(noise_params_to_text(NoiseFilterParams{}));
    NoiseFilterParams noise;
    noise_params_from_text(noise_text, noise);
    EXPECT_EQ(noise_params_to_text(noise), noise_text);
}

TEST(MetricParameterText, PercentileAndClassListsFollowTheirOwnRules)
{
    const struct {
        const char* text;
        std::vector<std::int32_t> grid_percentiles;
        std::vector<std::int32_t> cloud_percentiles;
        std::vector<std::uint8_t> classes;
    } cases[] = {
        {"percentiles_csv=10,25,50,75,90,95,98,99;", kSixteen, kFormerEight, {7}},
        {"percentiles_csv=95,5;", {95, 5}, {95, 5}, {7}},           // order kept
        {"percentiles_csv=;classes_csv=;", {33}, {33}, {}},         // empty percentiles keep, empty classes clear
        {"percentiles_csv=x;classes_csv=2,300,-1,5;", {33}, {33}, {2, 5}},
        {"grid_size=5;", {33}, {33}, {7}},                          // no markers: lists untouched
        {"classes_csv= 4,x,,6", {33}, {33}, {4, 6}},
    };
    for (const auto& c : cases) {
        GridMetricsParams grid;
        grid.percentiles = {33};
        grid.classes = {7};
        grid_metrics_params_from_text(c.text, grid);
        EXPECT_EQ(grid.percentiles, c.grid_percentiles) << c.text;
        EXPECT_EQ(grid.classes, c.classes) << c.text;

        CloudMetricsParams cloud;
        cloud.percentiles = {33};
        cloud.classes = {7};
        cloud_metrics_params_from_text(c.text, cloud);
        EXPECT_EQ(cloud.percentiles, c.cloud_percentiles) << c.text;
        EXPECT_EQ(cloud.classes, c.classes) << c.text;
    }
}

// Metric groups and height strata are written only where they differ from
// the defaults, after the keys every earlier text had.
TEST(MetricParameterText, GroupsAndStrataFollowTheEarlierKeysAndRoundTrip)
{
    CloudMetricsParams cloud;
    cloud.classes = {2, 5};
    const std::string earlier = cloud_metrics_params_to_text(cloud);
    cloud.metric_groups.basic = false;
    cloud.metric_groups.lad = true;
    cloud.metric_groups.percent_above_thresholds = {};
    cloud.metric_groups.height_breaks = {0.0, 1.37, 2.0 / 3.0};
    cloud.metric_groups.lad_k = 0.123456789012345;
    cloud.metric_groups.kde_max_peaks = 3;
    // Names holding the text's own separators and a list marker.
    cloud.strata = {{"Ground; \xC3\xA4:=x,y%41", 0.0, 0.3}, {"classes_csv=9", 0.3, 1.0 / 3.0 + 7.0}};
    const std::string text = cloud_metrics_params_to_text(cloud);
    EXPECT_EQ(text.substr(0, earlier.size()), earlier);
    EXPECT_EQ(text.substr(earlier.size()),
              "group_basic=0;group_lad=1;group_percent_above_thresholds=;group_height_breaks=0,1.37,"
              "0.6666666666666666;group_lad_k=0.123456789012345;group_kde_max_peaks=3;height_strata=Ground%3B%20%C3%A4"
              "%3A%3Dx%2Cy%2541:0:0.3,classes_csv%3D9:0.3:7.333333333333333;");
    // What a reader of the earlier keys finds is unchanged.
    std::vector<std::int32_t> classes;
    ASSERT_TRUE(read_parameter_list(text, "classes_csv=", classes));
    EXPECT_EQ(classes, (std::vector<std::int32_t>{2, 5}));

    CloudMetricsParams read;
    cloud_metrics_params_from_text(text, read);
    EXPECT_FALSE(read.metric_groups.basic);
    EXPECT_TRUE(read.metric_groups.lad);
    EXPECT_TRUE(read.metric_groups.percent_above_thresholds.empty());
    EXPECT_EQ(read.metric_groups.height_breaks, cloud.metric_groups.height_breaks);
    EXPECT_EQ(read.metric_groups.lad_k, 0.123456789012345);
    EXPECT_EQ(read.metric_groups.kde_max_peaks, 3);
    ASSERT_EQ(read.strata.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(read.strata[s].name, cloud.strata[s].name);
        EXPECT_EQ(read.strata[s].lower, cloud.strata[s].lower);
        EXPECT_EQ(read.strata[s].upper, cloud.strata[s].upper);
    }
    EXPECT_EQ(cloud_metrics_params_to_text(read), text);

    GridMetricsParams grid;
    grid.strata.clear(); // every stratum removed
    grid.metric_groups.rumple = true;
    const std::string grid_text = grid_metrics_params_to_text(grid);
    EXPECT_NE(grid_text.find("classes_csv=;group_rumple=1;height_strata=;"), std::string::npos);
    GridMetricsParams grid_read;
    grid_metrics_params_from_text(grid_text, grid_read);
    EXPECT_TRUE(grid_read.strata.empty());
    EXPECT_TRUE(grid_read.metric_groups.rumple);
    EXPECT_EQ(grid_metrics_params_to_text(grid_read), grid_text);
}

TEST(MetricParameterText, TextsWithoutGroupOrStrataKeysGiveTheDefaults)
{
    const MetricGroupSettings default_groups;
    const std::vector<HeightStratum> default_strata = CloudMetricsParams{}.strata;
    const struct {
        const char* what;
        std::string text;
        std::size_t strata;
    } cases[] = {
        {"text of an earlier version", cloud_metrics_params_to_text(CloudMetricsParams{}), default_strata.size()},
        {"empty text", "", default_strata.size()},
        {"damaged strata are skipped piece by piece",
         "height_strata=a:1:2,:1:2,b:x:2,c:1:2:3,d%zz:2:3,e:3;", 2},
    };
    for (const auto& c : cases) {
        CloudMetricsParams cloud;
        cloud.metric_groups.lad = true;
        cloud.metric_groups.height_breaks = {1.0};
        cloud.strata = {{"kept", 1.0, 2.0}};
        cloud_metrics_params_from_text(c.text, cloud);
        EXPECT_FALSE(cloud.metric_groups.lad) << c.what;
        EXPECT_EQ(cloud.metric_groups.height_breaks, default_groups.height_breaks) << c.what;
        EXPECT_EQ(cloud.strata.size(), c.strata) << c.what;

        GridMetricsParams grid;
        grid.metric_groups.kde = true;
        grid.strata.clear();
        grid_metrics_params_from_text(c.text, grid);
        EXPECT_FALSE(grid.metric_groups.kde) << c.what;
        EXPECT_EQ(grid.strata.size(), c.strata) << c.what;
    }
    CloudMetricsParams damaged;
    cloud_metrics_params_from_text("height_strata=a:1:2,:1:2,b:x:2,c:1:2:3,d%zz:2:3,e:3;", damaged);
    ASSERT_EQ(damaged.strata.size(), 2u);
    EXPECT_EQ(damaged.strata[1].name, "d%zz"); // a "%" without two hex digits stays as it is
}

TEST(MetricParameterText, GridTextWithoutRasterKeySwitchesExportOff)
{
    GridMetricsParams params;
    params.export_rasters_v2 = true;
    grid_metrics_params_from_text("grid_size=10;", params);
    EXPECT_FALSE(params.export_rasters_v2);
    grid_metrics_params_from_text("export_rasters_v2=1;", params);
    EXPECT_TRUE(params.export_rasters_v2);
}

TEST(MetricParameterText, BlankGridRecordGetsWorkingValues)
{
    GridMetricsParams blank;
    blank.canopy_threshold = 9.0f;
    blank.maximum_height = 5.0;
    blank.compute_lai = true;
    grid_metrics_params_from_text("grid_size=0;minimum_points=0;minimum_height=3;", blank);
    EXPECT_EQ(blank.grid_size, 20.0f);
    EXPECT_EQ(blank.canopy_threshold, 2.0f);
    EXPECT_EQ(blank.minimum_height, 0.0);
    EXPECT_EQ(blank.maximum_height, 80.0);
    EXPECT_EQ(blank.minimum_points, 3);
    EXPECT_TRUE(blank.compute_lai); // everything else stays as read

    GridMetricsParams kept;
    grid_metrics_params_from_text("grid_size=0;minimum_points=2;", kept);
    EXPECT_EQ(kept.grid_size, 0.0f);
    EXPECT_EQ(kept.minimum_points, 2);
}

TEST(MetricParameterText, DoublesHeldAtSinglePrecisionAreRoundedOnRead)
{
    GridMetricsParams grid;
    grid_metrics_params_from_text("maximum_height=80.3;", grid);
    EXPECT_EQ(grid.maximum_height, 80.3000030517578125);
    EXPECT_NE(grid_metrics_params_to_text(grid).find(";maximum_height=80.3000031;"), std::string::npos);

    NoiseFilterParams noise;
    noise_params_from_text("radius=0.1;", noise);
    EXPECT_EQ(noise.radius, static_cast<double>(0.1f));
    EXPECT_EQ(noise_params_to_text(noise).rfind("use_spatial=1;radius=0.100000001;", 0), 0u);

    // The rounding applies to the held value too when the key is missing.
    NoiseFilterParams held;
    held.radius = 0.1;
    noise_params_from_text("min_neighbors=4;", held);
    EXPECT_EQ(held.radius, static_cast<double>(0.1f));
    EXPECT_EQ(held.min_neighbors, 4);

    CloudMetricsParams cloud;
    cloud.canopy_threshold = 1.1;
    cloud_metrics_params_from_text("", cloud);
    EXPECT_EQ(cloud.canopy_threshold, static_cast<double>(1.1f));
}

} // namespace
} // namespace tarvik
