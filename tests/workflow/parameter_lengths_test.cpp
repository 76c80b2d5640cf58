// The lengths of the parameter records and workflow nodes in a cloud's units:
// horizontal lengths by the x factor, heights by the z factor, areas by its
// square; counts, ratios and cell windows unchanged.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "canopy/canopy_gaps.h"
#include "canopy/chm_engine.h"
#include "canopy/tree_detection_params.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/geometric_classification.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/noise_filter_params.h"
#include "runtime/number_text.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/height_normalization.h"
#include "workflow/parameter_lengths.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

constexpr double kFoot = 0.3048;

// Feet across and metres up, so that every field shows which factor it took.
LengthConversion feet_across_metres_up() {
    CoordinateUnits units;
    units.horizontal_m = kFoot;
    units.horizontal_name = "foot";
    return length_conversion(units, LengthUnits::Metres);
}

TEST(ParameterLengths, RecordsTakeTheFactorOfTheirAxis) {
    const LengthConversion c = feet_across_metres_up();
    const double x = 1.0 / kFoot;

    DTMParams dtm;
    dtm_lengths_to_file(dtm, c);
    const DTMParams d0;
    EXPECT_NEAR(dtm.resolution, d0.resolution * x, 1e-5);
    EXPECT_NEAR(dtm.idw_rmax, d0.idw_rmax * x, 1e-4);
    EXPECT_NEAR(dtm.footprint_support_radius, d0.footprint_support_radius * x, 1e-5);
    EXPECT_NEAR(dtm.rbf_epsilon, d0.rbf_epsilon / x, 1e-6); // per length
    EXPECT_FLOAT_EQ(dtm.kriging_sill, d0.kriging_sill);      // a squared height: metres up
    EXPECT_EQ(dtm.idw_k, d0.idw_k);
    EXPECT_FLOAT_EQ(dtm.idw_power, d0.idw_power);
    EXPECT_DOUBLE_EQ(dtm.horizontal_unit_m, kFoot);

    HeightNormalizationParams n;
    normalization_lengths_to_file(n, c);
    EXPECT_NEAR(n.fallback_radius, HeightNormalizationParams{}.fallback_radius * x, 1e-4);
    EXPECT_FLOAT_EQ(n.tiny_negative_tolerance, HeightNormalizationParams{}.tiny_negative_tolerance);
    // The engine's own outline limit of 20 m follows the unit too.
    EXPECT_DOUBLE_EQ(n.horizontal_unit_m, kFoot);
    EXPECT_NEAR(normalization_terrain_settings(n).outer_edge_limit, kNormalizationOuterEdge * x, 1e-4);
    EXPECT_FLOAT_EQ(normalization_terrain_settings(HeightNormalizationParams{}).outer_edge_limit,
                    kNormalizationOuterEdge);

    // Cloud metrics: heights and strata by the z factor, areas reported in metres.
    CoordinateUnits feet;
    feet.horizontal_m = feet.vertical_m = kFoot;
    CloudMetricsParams cloud;
    cloud_metrics_lengths_to_file(cloud, length_conversion(feet, LengthUnits::Metres));
    const CloudMetricsParams c0;
    EXPECT_NEAR(cloud.canopy_threshold, c0.canopy_threshold * x, 1e-9);
    EXPECT_NEAR(cloud.maximum_height, c0.maximum_height * x, 1e-9);
    ASSERT_EQ(cloud.strata.size(), c0.strata.size());
    EXPECT_NEAR(cloud.strata[1].lower, c0.strata[1].lower * x, 1e-9);
    EXPECT_NEAR(cloud.strata[1].upper, c0.strata[1].upper * x, 1e-9);
    EXPECT_EQ(cloud.strata[1].name, c0.strata[1].name);
    EXPECT_DOUBLE_EQ(cloud.horizontal_unit_m, kFoot);
    EXPECT_EQ(cloud.minimum_points, c0.minimum_points);

    // Voxel edges, height window and per-class edges; classification cell,
    // heights and roof area; the noise search radius and thresholds.
    const LengthConversion both = length_conversion(feet, LengthUnits::Metres);
    VoxelMetricSettings voxels;
    voxels.class_dimensions[5] = {1.0, 0.5};
    voxel_lengths_to_file(voxels, both);
    EXPECT_NEAR(voxels.xy, VoxelMetricSettings{}.xy * x, 1e-9);
    EXPECT_NEAR(voxels.z, VoxelMetricSettings{}.z * x, 1e-9);
    EXPECT_NEAR(voxels.maximum_height, VoxelMetricSettings{}.maximum_height * x, 1e-6);
    EXPECT_NEAR(voxels.class_dimensions[5].first, x, 1e-9);
    EXPECT_NEAR(voxels.class_dimensions[5].second, 0.5 * x, 1e-9);
    EXPECT_EQ(voxels.points, VoxelMetricSettings{}.points);
    GeometryClassificationParams classes;
    geometry_classification_lengths_to_file(classes, c); // feet across, metres up
    const GeometryClassificationParams g0;
    EXPECT_NEAR(classes.cell, g0.cell * x, 1e-9);
    EXPECT_DOUBLE_EQ(classes.height, g0.height);
    EXPECT_NEAR(classes.area, g0.area * x * x, 1e-9);
    EXPECT_DOUBLE_EQ(classes.slope, g0.slope); // degrees
    NoiseFilterParams noise;
    noise_lengths_to_file(noise, c);
    EXPECT_NEAR(noise.radius, NoiseFilterParams{}.radius * x, 1e-9);
    EXPECT_DOUBLE_EQ(noise.max_z, NoiseFilterParams{}.max_z);

    ChmParams chm;
    chm_lengths_to_file(chm, c);
    EXPECT_NEAR(chm.resolution, ChmParams{}.resolution * x, 1e-5);
    EXPECT_NEAR(chm.spike_freeze_distance, ChmParams{}.spike_freeze_distance * x, 1e-5);
    EXPECT_EQ(chm.pitfree_thresholds, ChmParams{}.pitfree_thresholds); // heights: metres up

    CanopyGapParams gaps;
    canopy_gap_lengths_to_file(gaps, c);
    EXPECT_DOUBLE_EQ(gaps.height_threshold, CanopyGapParams{}.height_threshold);
    EXPECT_NEAR(gaps.min_gap_area, CanopyGapParams{}.min_gap_area * x * x, 1e-9);
    EXPECT_EQ(gaps.connectivity, CanopyGapParams{}.connectivity);

    TreeDetectionParams trees;
    tree_lengths_to_file(trees, c);
    const TreeDetectionParams t0;
    EXPECT_NEAR(trees.li2012.li_dt1, t0.li2012.li_dt1 * x, 1e-5);
    EXPECT_FLOAT_EQ(trees.li2012.li_min_height, t0.li2012.li_min_height);
    EXPECT_NEAR(trees.dalponte2016.dalponte_max_crown_radius, t0.dalponte2016.dalponte_max_crown_radius * x, 1e-4);
    EXPECT_EQ(trees.dalponte2016.dalponte_treetop_window, t0.dalponte2016.dalponte_treetop_window);

    GroundParams ground;
    ground_units_from(ground, c);
    EXPECT_DOUBLE_EQ(ground.horizontal_unit_m, kFoot);
    EXPECT_DOUBLE_EQ(ground.vertical_unit_m, 1.0);
    ground_units_from(ground, length_conversion(c.file, LengthUnits::File));
    EXPECT_DOUBLE_EQ(ground.horizontal_unit_m, 1.0); // lengths already in feet
}

// A node's generic fields mean what its tool makes of them.
TEST(ParameterLengths, NodeFieldsFollowTheirTool) {
    struct Case {
        WorkflowTaskType type;
        double resolution, buffer, threshold; // factors expected on each field
    };
    const double x = 1.0 / kFoot;
    const Case cases[] = {
        {WorkflowTaskType::Dtm, x, x, 1.0},
        {WorkflowTaskType::Chm, x, x, 1.0},
        {WorkflowTaskType::CanopyGap, x * x, x * x, x}, // areas and a height
        {WorkflowTaskType::HomogenizeDensity, x, x, 1.0 / (x * x)},
        {WorkflowTaskType::Contours, 1.0, 1.0, 1.0}, // elevations of the DTM: its z unit
    };
    CoordinateUnits feet;
    feet.horizontal_m = feet.vertical_m = kFoot;
    feet.horizontal_name = feet.vertical_name = "foot";
    const LengthConversion c = length_conversion(feet, LengthUnits::Metres);
    for (const Case& k : cases) {
        WorkflowNode node;
        node.type = k.type;
        node.resolution = 2.0;
        node.buffer = 3.0;
        node.threshold = 4.0;
        node_lengths_to_file(node, c);
        EXPECT_NEAR(node.resolution, 2.0 * k.resolution, 1e-9) << static_cast<int>(k.type);
        EXPECT_NEAR(node.buffer, 3.0 * k.buffer, 1e-9) << static_cast<int>(k.type);
        EXPECT_NEAR(node.threshold, 4.0 * k.threshold, 1e-9) << static_cast<int>(k.type);
    }
    WorkflowNode chm;
    chm.type = WorkflowTaskType::Chm;
    chm.pitfree_thresholds = "0,2,x,10";
    node_lengths_to_file(chm, c);
    EXPECT_EQ(chm.pitfree_thresholds, "0," + format_number(c.z(2.0)) + ",x," + format_number(c.z(10.0)));
    EXPECT_NEAR(chm.dtm.resolution, DTMParams{}.resolution * x, 1e-5);
    EXPECT_DOUBLE_EQ(chm.ground.horizontal_unit_m, kFoot);

    // Metres stay as they are.
    WorkflowNode same;
    node_lengths_to_file(same, length_conversion(CoordinateUnits{}, LengthUnits::Metres));
    EXPECT_DOUBLE_EQ(same.resolution, WorkflowNode{}.resolution);
    EXPECT_EQ(same.pitfree_thresholds, WorkflowNode{}.pitfree_thresholds);
}

} // namespace
} // namespace tarvik
