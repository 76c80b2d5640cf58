#pragma once
// The settings of tree detection: one group per method, as the workflow node,
// the tool dialogs, the Catalog run and the command-line trees tool hold them
// (`TreeDetectionParams`), and the record of the forestseg cores that the
// method fronts fill from it (`ForestSegParams`). Each field is named by its
// key in the parameter text form; the defaults live here and nowhere else.

#include <cstdint>
#include <vector>

namespace tarvik {

// Silva et al. 2016 crown delineation.
struct Silva2016Params {
    std::int32_t silva_smoothing_window = 1;     // cells
    std::int32_t silva_smoothing_method = 1;     // 0 none, 1 mean, 2 Gaussian, 3 maximum
    float silva_gaussian_sigma = 1.0f;           // cells
    std::int32_t silva_treetop_window = 5;       // fixed detection window, cells
    float silva_min_tree_height = 2.0f;          // metres
    float silva_max_cr_factor = 0.6f;            // crown radius / tree height
    float silva_exclusion = 0.3f;                // crown cells below this share of the height are left out
    bool silva_adaptive_window = false;          // detection window from the canopy cover
    float silva_canopy_cover_threshold = 70.0f;  // percent
    std::int32_t silva_treetop_window_low_cover = 7;
    std::int32_t silva_treetop_window_high_cover = 5;
    float silva_canopy_height_threshold = 1.37f; // metres; a cell at or above it is canopy
    float silva_max_crown_radius = 10.0f;        // metres
    float silva_canopy_cover_percent = -1.0f;    // kept in the text form; the cover always comes from the CHM
    bool silva_height_variable_window = true;    // wins over the adaptive window
    std::int32_t silva_height_window_model = 3;  // 0 deciduous, 1 pine, 2 combined, 3 custom
    float silva_vws_a = 3.0f;
    float silva_vws_b = 0.06f;
    float silva_vws_c = 0.0f;
    std::int32_t silva_vws_min_window = 3;
    std::int32_t silva_vws_max_window = 31;
    bool silva_vws_circular = true;
};

// Li et al. 2012 point-cloud segmentation.
struct Li2012Params {
    float li_dt1 = 1.3f;
    float li_dt2 = 1.8f;
    float li_search_radius = 2.2f;
    float li_upper_height = 15.0f;
    float li_min_height = 2.0f;
    float li_speed_up = 10.0f;
    bool li_vegetation_only = true;
    float li_optimization_voxel = 0.0f;
    bool li_include_lower_points = true;
    float li_lower_attach_radius = 1.0f;
    bool li_include_class6_stems = true;
};

// Dalponte and Coomes 2016 region growing.
struct DalponteParams {
    std::int32_t dalponte_smoothing_window = 1;
    std::int32_t dalponte_treetop_window = 9;
    float dalponte_min_tree_height = 2.0f;
    float dalponte_th_seed = 0.55f;
    float dalponte_th_cr = 0.6f;
    float dalponte_max_crown_radius = 20.0f;
    std::int32_t dalponte_min_crown_cells = 3; // kept in the text form; the method does not read it
};

// Marker-controlled watershed on the CHM.
struct WatershedParams {
    std::int32_t watershed_smoothing_window = 1;
    std::int32_t watershed_treetop_window = 9;
    float watershed_min_tree_height = 2.0f;
    float watershed_min_prominence = 1.0f; // kept in the text form; changes no result
    float watershed_max_crown_radius = 12.0f;
    std::int32_t watershed_min_crown_cells = 3;
};

// Region growing on the CHM.
struct RegionGrowParams {
    std::int32_t regiongrow_smoothing_window = 1;
    std::int32_t regiongrow_treetop_window = 7;
    float regiongrow_min_tree_height = 2.0f;
    float regiongrow_min_seed_fraction = 0.4f;
    float regiongrow_max_local_drop = 3.0f;
    float regiongrow_max_crown_radius = 10.0f;
    std::int32_t regiongrow_min_crown_cells = 3; // no key in the text form
};

// Falkowski et al. 2006 spatial wavelet analysis.
struct FalkowskiParams {
    std::int32_t falkowski_smoothing_window = 1;
    float falkowski_min_tree_height = 5.0f;
    float falkowski_min_crown_diameter = 3.0f;
    float falkowski_max_crown_diameter = 15.0f;
    float falkowski_crown_diameter_step = 0.5f;
    float falkowski_response_threshold = 0.0f;
    float falkowski_nms_radius_factor = 1.0f;
    float falkowski_crown_height_fraction = 0.3f;
    std::int32_t falkowski_min_crown_cells = 3;
};

// Ferraz et al. 2016 adaptive mean shift (AMS3D).
struct FerrazParams {
    float ferraz_min_tree_height = 2.0f;
    float ferraz_crown_diameter_to_tree_height = 0.25f;
    float ferraz_crown_length_to_tree_height = 0.5f;
    float ferraz_crown_diameter_constant = 0.0f;
    float ferraz_crown_length_constant = 0.0f;
    float ferraz_min_horizontal_bandwidth = 0.75f;
    float ferraz_max_horizontal_bandwidth = 8.0f;
    float ferraz_min_vertical_bandwidth = 1.0f;
    float ferraz_max_vertical_bandwidth = 20.0f;
    float ferraz_voxel_size = 0.2f;
    std::int32_t ferraz_max_iterations = 30;
    float ferraz_convergence_tolerance = 0.05f;
    float ferraz_mode_merge_distance = 0.75f;
    float ferraz_mode_merge_vertical = 2.0f;
    std::int32_t ferraz_min_points_per_tree = 8;
    bool ferraz_gaussian_kernel = true;
};

// The parameter record of the forestseg cores. `run_forestseg` hands each
// core its own group (the Silva 2016 core reads the whole record).
struct ForestSegParams {
    std::int32_t silva_treetop_window = 5;
    std::int32_t silva_smoothing_window = 3;
    std::int32_t silva_smoothing_method = 1;
    double silva_gaussian_sigma = 1.0;
    double silva_min_tree_height = 1.37;
    double silva_max_crown_radius = 10.0;
    double silva_max_cr_factor = 0.6;
    double silva_exclusion = 0.3;
    bool silva_height_variable_window = false;
    double silva_vws_a = 0.0;
    double silva_vws_b = 0.0;
    double silva_vws_c = 0.0;
    std::int32_t silva_vws_min_window = 3;
    std::int32_t silva_vws_max_window = 31;
    bool silva_vws_circular = true;

    std::int32_t dalponte_smoothing_window = 3;
    std::int32_t dalponte_min_treetop_window = 3;
    std::int32_t dalponte_max_treetop_window = 7;
    double dalponte_th_seed = 0.55;
    double dalponte_th_cr = 0.6;
    double dalponte_max_crown_diameter = 40.0;
    double dalponte_min_tree_height = 2.0;

    std::int32_t yang_gaussian_window = 5;
    double yang_sigma = 0.5;
    std::int32_t yang_local_max_window = 7;
    double yang_min_tree_height = 2.0;
    double yang_profile_angle_step_deg = 60.0;
    double yang_profile_half_width = 0.5;
    double yang_profile_bin = 0.5;
    double yang_apex_snap_radius = 0.75;
    double yang_apex_merge_distance = 1.0;
    double yang_apex_min_height_difference = 1.0;
    double yang_z_scale = 0.5;
    std::int32_t yang_kmeans_max_iter = 100;

    double falkowski_min_crown_diameter = 1.0;
    double falkowski_max_crown_diameter = 15.0;
    double falkowski_crown_diameter_step = 0.1;
    double falkowski_min_tree_height = 2.0;
    double falkowski_response_threshold = 0.0;
    double falkowski_nms_radius_factor = 0.5;
    bool falkowski_block_convolution = true;

    double ferraz_crown_diameter_to_tree_height = 0.25;
    double ferraz_crown_length_to_tree_height = 0.5;
    double ferraz_crown_diameter_constant = 0.0;
    double ferraz_crown_length_constant = 0.0;
    double ferraz_vertical_offset_factor = 0.5;
    double ferraz_min_tree_height = 0.0;
    double ferraz_convergence_tolerance = 0.01;
    std::int32_t ferraz_max_iterations = 500;
    double ferraz_mode_merge_distance = 0.3;
    double ferraz_mode_merge_vertical = 2.0;
    std::int32_t ferraz_min_points_per_tree = 5;
    bool ferraz_emit_crown_polygons = true;
};

// The forestseg record that tree detection starts from: the core defaults
// with the Yang et al. 2020 window and apex merging set for CHM-based use.
inline ForestSegParams default_tree_detection_forestseg()
{
    ForestSegParams params;
    params.yang_local_max_window = 11;
    params.yang_apex_merge_distance = 2.0;
    params.yang_apex_min_height_difference = 3.0;
    return params;
}

// Tree-detection settings of a workflow node, a tool dialog or a Catalog run.
struct TreeDetectionParams {
    std::int32_t method = 0; // a code of tree_detection_methods()
    // Callers build each crown outline from the segmented points instead of a
    // circle around the treetop; no engine reads it.
    bool crown_from_segments = true;
    Silva2016Params silva2016;
    Li2012Params li2012;
    DalponteParams dalponte2016;
    WatershedParams watershed;
    RegionGrowParams regiongrow;
    FalkowskiParams falkowski2006;
    FerrazParams ferraz2016;
    ForestSegParams forestseg = default_tree_detection_forestseg(); // handed whole to run_forestseg for method 7

    // A record whose window and size settings are all blank (zero windows,
    // zero radii) cannot detect anything; it gets the defaults back, keeping
    // `method` and `crown_from_segments`. A record with any usable size is
    // left as it is.
    void repair_blank();
};

// The tree-detection methods by the code of TreeDetectionParams::method, in
// the order the dialogs list them.
struct TreeMethodInfo {
    std::int32_t code;
    const char* dialog_text;
    bool uses_chm; // false: works on the points alone
};

const std::vector<TreeMethodInfo>& tree_detection_methods();

} // namespace tarvik
