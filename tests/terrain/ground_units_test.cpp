// Ground filters on clouds whose coordinates are not metres, and the density
// rules of the AMT v2 filter.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "terrain/ground_amt.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_fronts.h"

namespace tarvik {
namespace {

constexpr double kFoot = 0.3048;

TEST(GroundUnits, MetreLengthsAreConvertedToTheCloudsUnits)
{
    GroundParams metres;
    GroundParams feet = metres;
    feet.horizontal_unit_m = kFoot;
    feet.vertical_unit_m = kFoot;
    const GroundParams f = ground_params_in_cloud_units(feet);
    struct Length {
        const char* name;
        float GroundParams::*field;
    };
    const Length lengths[] = {
        {"mcc_scale", &GroundParams::mcc_scale},
        {"mcc_curvature", &GroundParams::mcc_curvature},
        {"pmf_cell_size", &GroundParams::pmf_cell_size},
        {"pmf_max_window_size", &GroundParams::pmf_max_window_size},
        {"pmf_initial_distance", &GroundParams::pmf_initial_distance},
        {"pmf_max_distance", &GroundParams::pmf_max_distance},
        {"smrf_cell", &GroundParams::smrf_cell},
        {"smrf_window", &GroundParams::smrf_window},
        {"smrf_scalar", &GroundParams::smrf_scalar},
        {"smrf_threshold", &GroundParams::smrf_threshold},
        {"smrf_low_outlier", &GroundParams::smrf_low_outlier},
        {"wls_cell_size", &GroundParams::wls_cell_size},
        {"wls_g", &GroundParams::wls_g},
        {"wls_w", &GroundParams::wls_w},
        {"wls_tolerance", &GroundParams::wls_tolerance},
        {"mvhcs_cell_size", &GroundParams::mvhcs_cell_size},
        {"mvhcs_min_window", &GroundParams::mvhcs_min_window},
        {"mvhcs_max_window", &GroundParams::mvhcs_max_window},
        {"mvhcs_window_height", &GroundParams::mvhcs_window_height},
        {"mvhcs_initial_height", &GroundParams::mvhcs_initial_height},
        {"mvhcs_height_increment", &GroundParams::mvhcs_height_increment},
        {"mvhcs_low_outlier_threshold", &GroundParams::mvhcs_low_outlier_threshold},
    };
    for (const Length& l : lengths)
        EXPECT_NEAR(f.*l.field, metres.*l.field / kFoot, 1e-4 * std::fabs(metres.*l.field / kFoot)) << l.name;
    // Slopes are unit-free when both axes share the unit; angles and counts stay.
    EXPECT_FLOAT_EQ(f.pmf_slope, metres.pmf_slope);
    EXPECT_FLOAT_EQ(f.smrf_slope, metres.smrf_slope);
    EXPECT_FLOAT_EQ(f.ptd_max_angle_deg, metres.ptd_max_angle_deg);
    // The cloth runs in metres; its front converts the points instead.
    EXPECT_FLOAT_EQ(f.csf_cloth_resolution, metres.csf_cloth_resolution);
    EXPECT_EQ(f.ptd_max_iterations, metres.ptd_max_iterations);
    EXPECT_NEAR(f.wls_a, metres.wls_a * kFoot, 1e-6); // per metre of residual
    // AMT v2 converts its own values after its preset; they pass unchanged.
    EXPECT_FLOAT_EQ(f.amt_scale0, metres.amt_scale0);
    EXPECT_FLOAT_EQ(f.amt_final_snap, metres.amt_final_snap);
    EXPECT_DOUBLE_EQ(f.horizontal_unit_m, kFoot);
    // So does the progressive TIN, in double precision: its cells are
    // counted from the world origin, 1.3 million feet away, where a
    // single-precision 0.25 m cell in feet would lie 3 mm off the metre
    // lattice.
    EXPECT_FLOAT_EQ(f.ptd_spacing, metres.ptd_spacing);
    EXPECT_FLOAT_EQ(f.ptd_seed_resolution, metres.ptd_seed_resolution);
    const PtdSettings engine = ptd_settings_from(f, 1, false);
    EXPECT_EQ(engine.spacing, static_cast<double>(metres.ptd_spacing) / kFoot);
    EXPECT_EQ(engine.seed_resolution_search, static_cast<double>(metres.ptd_seed_resolution) / kFoot);
    EXPECT_EQ(engine.buffer_size, static_cast<double>(metres.ptd_buffer) / kFoot);
    EXPECT_EQ(engine.max_iteration_distance, static_cast<double>(metres.ptd_max_distance) / kFoot);
    EXPECT_EQ(engine.outlier_distance, 0.75 / kFoot);
    EXPECT_EQ(engine.horizontal_unit_m, kFoot);
    const double lattice_line = std::floor(1.3e6 / engine.spacing) * engine.spacing * kFoot;
    EXPECT_NEAR(lattice_line, std::round(lattice_line / 0.25) * 0.25, 1e-6);
    const PtdSettings in_metres = ptd_settings_from(metres, 1, false);
    EXPECT_EQ(in_metres.spacing, 0.25);
    EXPECT_EQ(in_metres.seed_resolution_search, 20.0);

    // Metres horizontally and feet vertically: a slope is a rise per run.
    GroundParams mixed;
    mixed.vertical_unit_m = kFoot;
    const GroundParams m = ground_params_in_cloud_units(mixed);
    EXPECT_EQ(ptd_settings_from(m, 1, false).spacing, 0.25);
    EXPECT_EQ(ptd_settings_from(m, 1, false).max_iteration_distance, 2.0 / kFoot);
    EXPECT_NEAR(m.pmf_slope, mixed.pmf_slope / kFoot, 1e-5);
    EXPECT_NEAR(m.smrf_threshold, mixed.smrf_threshold / kFoot, 1e-5);

    // A unit that is not a positive number counts as a metre.
    for (const double bad : {0.0, -1.0, std::nan("")}) {
        GroundParams odd;
        odd.horizontal_unit_m = bad;
        odd.vertical_unit_m = bad;
        EXPECT_FLOAT_EQ(ground_params_in_cloud_units(odd).smrf_cell, odd.smrf_cell);
        EXPECT_EQ(ptd_settings_from(odd, 1, false).spacing, 0.25);
    }
}

TEST(GroundUnits, AmtLengthsFollowTheUnitsAfterThePreset)
{
    AMTFastParams feet;
    feet.horizontal_unit_m = kFoot;
    feet.vertical_unit_m = kFoot;
    const AMTFastParams f = amt_in_cloud_units(amt_resolve_preset(feet));
    const AMTFastParams m = amt_resolve_preset(AMTFastParams{});
    for (int s = 0; s < 4; ++s)
        EXPECT_NEAR(f.scales[s], m.scales[s] / kFoot, 1e-4);
    EXPECT_NEAR(f.base_radius, m.base_radius / kFoot, 1e-5);
    EXPECT_NEAR(f.final_snap, m.final_snap / kFoot, 1e-5);
    EXPECT_NEAR(f.obvious_canopy_height, m.obvious_canopy_height / kFoot, 1e-5);
    EXPECT_NEAR(f.max_normal_distance, m.max_normal_distance / kFoot, 1e-5);
    EXPECT_FLOAT_EQ(f.up_tolerance_per_scale, m.up_tolerance_per_scale);
    EXPECT_FLOAT_EQ(f.max_slope, m.max_slope);
    EXPECT_EQ(f.max_neighbors, m.max_neighbors);
}

// Every method finds the same ground in a cloud written in feet, told so, as
// in the same cloud in metres; without the units the metre lengths would be
// read as feet.
TEST(GroundUnits, EveryMethodFindsTheSameGroundInFeet)
{
    test::SyntheticCloudOptions o;
    o.width = 60.0;
    o.depth = 60.0;
    o.slope_x = 0.15;
    o.density = 5.0;
    o.tree_count = 6;
    const test::GroundScene scene = test::make_ground_scene(o);
    std::vector<Point> feet = scene.points;
    for (Point& p : feet) {
        p.x = static_cast<float>(p.x / kFoot);
        p.y = static_cast<float>(p.y / kFoot);
        p.z = static_cast<float>(p.z / kFoot);
    }
    for (const GroundMethodInfo& method : ground_methods()) {
        GroundParams metres;
        metres.algorithm = method.id;
        GroundParams in_feet = metres;
        in_feet.horizontal_unit_m = kFoot;
        in_feet.vertical_unit_m = kFoot;
        const GroundResult a = GroundProcessor().classify(scene.points, metres, {});
        const GroundResult b = GroundProcessor().classify(feet, in_feet, {});
        ASSERT_EQ(a.mask.size(), b.mask.size()) << method.code;
        std::size_t same = 0;
        for (std::size_t i = 0; i < a.mask.size(); ++i)
            same += a.mask[i] == b.mask[i];
        EXPECT_GE(static_cast<double>(same), 0.99 * static_cast<double>(a.mask.size())) << method.code;
        EXPECT_GT(b.ground_count, a.mask.size() / 10) << method.code;
    }
}

TEST(AmtDensityRules, ReferenceSpacingsChangeNothingAndOthersScale)
{
    const AMTFastParams base = amt_resolve_preset(AMTFastParams{});
    struct Case {
        double spacing;
        float base_radius;
        float normal_distance;
    };
    const Case cases[] = {
        {0.5, 1.0f, 0.15f},  // isolation reference; dense for the plane: half the allowance
        {1.5, 3.0f, 0.3f},   // plane reference
        {1.0, 2.0f, 0.2f},   // 0.3 x 2/3
        {3.0, 6.0f, 0.6f},   // sparse: wider isolation disc and allowance
        {6.0, 12.0f, 0.6f},  // the allowance grows at most twice
        {0.2, 1.0f, 0.15f},  // very dense: the radius never shrinks, the allowance halves at most
    };
    for (const Case& c : cases) {
        const AMTFastParams p = amt_scale_to_spacing(base, c.spacing);
        EXPECT_NEAR(p.base_radius, c.base_radius, 1e-5) << c.spacing;
        EXPECT_NEAR(p.max_normal_distance, c.normal_distance, 1e-5) << c.spacing;
        EXPECT_EQ(p.max_neighbors, base.max_neighbors);
        EXPECT_EQ(p.isolated_max_count, base.isolated_max_count);
    }
    for (const double bad : {0.0, -2.0, std::nan("")})
        EXPECT_EQ(amt_scale_to_spacing(base, bad).max_normal_distance, base.max_normal_distance);
}

// A bare flat field at 0.5 points per m2: every point is ground. The cleanup
// made for dense clouds (at most two ground points within 1 m) would remove
// most of it; with its radius following the spacing it keeps the field.
TEST(AmtDensityRules, SparseBareGroundSurvivesTheCleanup)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 120.0f);
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    std::vector<Point> pts(7200);
    for (Point& p : pts) {
        p.x = pos(rng);
        p.y = pos(rng);
        p.z = 0.02f * p.x + noise(rng);
    }
    const AMTFastResult r = AMTFastGroundFilter().classify(pts, AMTFastParams{}, {});
    EXPECT_GE(static_cast<double>(r.ground_count), 0.95 * static_cast<double>(pts.size()));
}

} // namespace
} // namespace tarvik
