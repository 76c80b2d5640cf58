#include <gtest/gtest.h>

#include <string>

#include "workflow/parameter_text_metrics.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/parameter_text_trees.h"

namespace tarvik {
namespace {

// The text of a default-constructed record lists every keyed default at once,
// so these texts pin the defaults of the records the workflow carries as well
// as the key order and the number form.
TEST(ParameterTextDefaults, DefaultRecordsWriteTheirDocumentedDefaults)
{
    const struct {
        const char* record;
        std::string text;
        const char* expected;
    } cases[] = {
        {"GroundParams", ground_params_to_text(GroundParams{}),
         "algorithm=0;ptd_seed_resolution=20;ptd_max_angle_deg=30;ptd_max_distance=2;ptd_spacing=0.25;"
         "ptd_buffer=30;ptd_max_iterations=50;ptd_remove_low_outliers=1;mcc_scale=1.5;"
         "mcc_curvature=0.300000012;mcc_passes=100;csf_slope_smooth=0;csf_class_threshold=0.5;"
         "csf_cloth_resolution=0.5;csf_time_step=0.649999976;csf_rigidness=3;csf_iterations=500;"
         "pmf_cell_size=1;pmf_max_window_size=20;pmf_slope=0.300000012;pmf_initial_distance=0.150000006;"
         "pmf_max_distance=2;pmf_base=2;pmf_exponential=1;smrf_cell=1;smrf_slope=0.150000006;"
         "smrf_window=12;smrf_scalar=1.25;smrf_threshold=0.300000012;smrf_low_outlier=3;wls_cell_size=5;"
         "wls_g=-2;wls_w=2.5;wls_a=1;wls_b=4;wls_iterations=5;wls_use_tolerance=0;wls_tolerance=0.5;"
         "wls_smooth_passes=1;mvhcs_cell_size=1;mvhcs_min_window=6;mvhcs_max_window=10;"
         "mvhcs_window_height=2;mvhcs_rotation_interval_deg=2;mvhcs_initial_height=0.300000012;"
         "mvhcs_height_increment=0.200000003;mvhcs_low_outlier_threshold=-1;mvhcs_hierarchies=3;"
         "amt_mode=1;amt_scale0=20;amt_scale1=10;amt_scale2=5;amt_scale3=2.5;amt_scale_count=4;"
         "amt_seed_percentile=0;amt_seed_height_tolerance=0.200000003;amt_min_seed_points=3;"
         "amt_radius_factor=1.75;amt_min_neighbors=6;amt_max_neighbors=24;amt_up_tolerance=0.219999999;"
         "amt_down_tolerance=0.0799999982;amt_max_normal_distance=0.300000012;amt_max_insertion_angle=18;"
         "amt_max_slope=50;amt_max_multiscale_sd=0.449999988;amt_final_snap=0.119999997;"
         "amt_obvious_canopy_height=12;amt_threads=0;"},
        {"DTMParams", dtm_params_to_text(DTMParams{}),
         "method=4;resolution=0.5;align_grid=1;minimum_points=1;minimum_neighbors=3;threads=0;"
         "clip_to_data_footprint=1;footprint_support_radius=2;remove_edge_artifacts=1;cell_fill_radius=4;"
         "cell_fill_power=2;search_radius=50;idw_k=10;idw_power=2;idw_rmax=50;adaptive_idw_k_min=6;"
         "adaptive_idw_k_max=20;adaptive_idw_power=2;adaptive_idw_rmax=50;adaptive_idw_density_response=2;"
         "tin_max_edge=0;tin_extrapolate=1;tin_extrapolate_k=10;tin_extrapolate_power=2;"
         "tin_extrapolate_rmax=50;natural_neighbor_k=12;natural_neighbor_rmax=50;kriging_model=0;"
         "kriging_k=10;kriging_rmax=50;kriging_sill=0.589999974;kriging_range=874;kriging_nugget=0;"
         "kriging_regularization=9.99999997e-07;mls_k=20;mls_rmax=20;mls_order=1;mls_sigma=4;"
         "mls_regularization=9.99999997e-07;rbf_type=0;rbf_k=20;rbf_rmax=30;rbf_epsilon=1;"
         "rbf_regularization=0.00999999978;tps_k=20;tps_rmax=30;tps_regularization=9.99999975e-05;"
         "hybrid_tin_max_edge=0;hybrid_idw_k=8;hybrid_idw_power=2;hybrid_idw_rmax=50;"},
        {"TreeDetectionParams", tree_params_to_text(TreeDetectionParams{}),
         "method=0;crown_from_segments=1;silva_smoothing_window=1;silva_smoothing_method=1;"
         "silva_gaussian_sigma=1;silva_treetop_window=5;silva_min_tree_height=2;"
         "silva_max_cr_factor=0.600000024;silva_exclusion=0.300000012;silva_adaptive_window=0;"
         "silva_canopy_cover_threshold=70;silva_treetop_window_low_cover=7;"
         "silva_treetop_window_high_cover=5;silva_canopy_height_threshold=1.37;silva_max_crown_radius=10;"
         "silva_canopy_cover_percent=-1;silva_height_variable_window=1;silva_height_window_model=3;"
         "silva_vws_a=3;silva_vws_b=0.0599999987;silva_vws_c=0;silva_vws_min_window=3;"
         "silva_vws_max_window=31;silva_vws_circular=1;li_dt1=1.29999995;li_dt2=1.79999995;"
         "li_search_radius=2.20000005;li_upper_height=15;li_min_height=2;li_speed_up=10;"
         "li_vegetation_only=1;li_optimization_voxel=0;li_include_lower_points=1;li_lower_attach_radius=1;"
         "li_include_class6_stems=1;dalponte_smoothing_window=1;dalponte_treetop_window=9;"
         "dalponte_min_tree_height=2;dalponte_th_seed=0.550000012;dalponte_th_cr=0.600000024;"
         "dalponte_max_crown_radius=20;dalponte_min_crown_cells=3;watershed_smoothing_window=1;"
         "watershed_treetop_window=9;watershed_min_tree_height=2;watershed_min_prominence=1;"
         "watershed_max_crown_radius=12;watershed_min_crown_cells=3;regiongrow_smoothing_window=1;"
         "regiongrow_treetop_window=7;regiongrow_min_tree_height=2;"
         "regiongrow_min_seed_fraction=0.400000006;regiongrow_max_local_drop=3;"
         "regiongrow_max_crown_radius=10;falkowski_smoothing_window=1;falkowski_min_tree_height=5;"
         "falkowski_min_crown_diameter=3;falkowski_max_crown_diameter=15;"
         "falkowski_crown_diameter_step=0.5;falkowski_response_threshold=0;falkowski_nms_radius_factor=1;"
         "falkowski_crown_height_fraction=0.300000012;falkowski_min_crown_cells=3;"
         "ferraz_min_tree_height=2;ferraz_crown_diameter_to_tree_height=0.25;"
         "ferraz_crown_length_to_tree_height=0.5;ferraz_crown_diameter_constant=0;"
         "ferraz_crown_length_constant=0;ferraz_min_horizontal_bandwidth=0.75;"
         "ferraz_max_horizontal_bandwidth=8;ferraz_min_vertical_bandwidth=1;"
         "ferraz_max_vertical_bandwidth=20;ferraz_voxel_size=0.200000003;ferraz_max_iterations=30;"
         "ferraz_convergence_tolerance=0.0500000007;ferraz_mode_merge_distance=0.75;"
         "ferraz_mode_merge_vertical=2;ferraz_min_points_per_tree=8;ferraz_gaussian_kernel=1;"
         "yang_gaussian_window=5;yang_sigma=0.5;yang_local_max_window=11;yang_min_tree_height=2;"
         "yang_profile_angle_step_deg=60;yang_profile_half_width=0.5;yang_profile_bin=0.5;"
         "yang_apex_snap_radius=0.75;yang_apex_merge_distance=2;yang_apex_min_height_difference=3;"
         "yang_z_scale=0.5;yang_kmeans_max_iter=100;"},
        {"TreeAnalysisParams", tree_metrics_params_to_text(TreeAnalysisParams{}),
         "compute_height_distribution=1;compute_crown_geometry=1;compute_crown_morphology=1;"
         "compute_structural_condition=1;mode=0;vertical_bins=32;min_points=30;"
         "stem_search_fraction=0.620000005;minimum_stem_height=1.29999995;crown_expansion_factor=2.75;"
         "crown_base_persistence_bins=3;crown_base_method=1;crown_geometry_method=0;"
         "crown_base_height_percentile=0.150000006;crown_radius_percentile=0.949999988;"
         "crown_outlier_mad_multiplier=3.5;leaning_threshold_deg=12;fallen_threshold_deg=62;"
         "snag_crown_ratio=0.100000001;alpha_radius_v2=0;convex_hull_volume=0;alpha_max_points=2500;"
         "compute_alpha_volume=0;generate_alpha_surface=0;alpha_soft_time_limit_seconds=30;"},
        {"GridMetricsParams", grid_metrics_params_to_text(GridMetricsParams{}),
         "grid_size=20;canopy_threshold=2;minimum_height=0;maximum_height=80;minimum_points=3;"
         "use_height_above_ground=1;align_grid=1;export_rasters_v2=0;compute_lai=0;compute_strata=1;"
         "return_filter=0;compute_intensity=1;compute_return_metrics=1;compute_class_metrics=1;"
         "percentiles_csv=1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99;classes_csv=;"},
        {"CloudMetricsParams", cloud_metrics_params_to_text(CloudMetricsParams{}),
         "height_mode=1;canopy_threshold=2;minimum_height=0;maximum_height=80;minimum_points=3;"
         "compute_intensity=1;compute_return_metrics=1;compute_class_metrics=1;compute_strata=1;compute_lai=0;"
         "exact_percentiles=0;return_filter=0;"
         "percentiles_csv=1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99;classes_csv=;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected) << c.record;
}

TEST(ParameterTextDefaults, MembersWithoutKeysHaveTheirDefaultsToo)
{
    EXPECT_TRUE(GroundParams{}.last_and_single_returns_only);
    EXPECT_EQ(DTMParams{}.record_revision, 4);
    EXPECT_EQ(HeightNormalizationParams{}.terrain_classes, (std::vector<std::uint8_t>{2, 9}));

    const GridMetricsParams grid;
    ASSERT_EQ(grid.strata.size(), 5u);
    EXPECT_EQ(grid.strata.back().name, "overstory_15_plus");
    EXPECT_EQ(grid.strata.back().lower, 15.0);
    EXPECT_EQ(grid.strata.back().upper, 1000.0);
    const CloudMetricsParams cloud;
    EXPECT_EQ(cloud.height_mode, 1);
    EXPECT_FALSE(cloud.exact_percentiles);
    EXPECT_EQ(cloud.sample_limit, 2000000u);
}

} // namespace
} // namespace tarvik
