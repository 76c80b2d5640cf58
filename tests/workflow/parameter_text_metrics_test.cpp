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
