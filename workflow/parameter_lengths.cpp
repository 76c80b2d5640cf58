#include "workflow/parameter_lengths.h"

#include <exception>
#include <string>

#include "canopy/canopy_gaps.h"
#include "canopy/chm_engine.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "canopy/tree_silva2016.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/geometric_classification.h"
#include "metrics/grid_metrics.h"
#include "metrics/vegetation_classification.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/noise_filter_params.h"
#include "runtime/number_text.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/height_normalization.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// A radius whose negative value asks the engine for its automatic choice.
template <class T>
void positive_x(T& field, const LengthConversion& c) {
    if (field > T(0))
        c.x_in_place(field);
}

} // namespace

void dtm_lengths_to_file(DTMParams& p, const LengthConversion& c) {
    c.cell_in_place(p.resolution, p.resolution_exact);
    for (float* f : {&p.search_radius, &p.idw_rmax, &p.adaptive_idw_rmax, &p.tin_max_edge,
                     &p.tin_extrapolate_rmax, &p.natural_neighbor_rmax, &p.kriging_rmax, &p.kriging_range,
                     &p.mls_rmax, &p.mls_sigma, &p.rbf_rmax, &p.tps_rmax, &p.hybrid_tin_max_edge,
                     &p.hybrid_idw_rmax})
        c.x_in_place(*f);
    positive_x(p.footprint_support_radius, c);
    p.horizontal_unit_m = c.file.horizontal_m;
    // The kernel takes distance times epsilon.
    p.rbf_epsilon = static_cast<float>(p.rbf_epsilon / c.horizontal);
    // The variogram's sill and nugget are squared heights.
    c.z_in_place(p.kriging_sill);
    c.z_in_place(p.kriging_sill);
    c.z_in_place(p.kriging_nugget);
    c.z_in_place(p.kriging_nugget);
}

void normalization_lengths_to_file(HeightNormalizationParams& p, const LengthConversion& c) {
    for (float* f : {&p.tin_max_edge, &p.fallback_radius, &p.idw_radius})
        c.x_in_place(*f);
    c.z_in_place(p.tiny_negative_tolerance);
    c.z_in_place(p.maximum_height);
    p.horizontal_unit_m = c.file.horizontal_m;
}

void cloud_metrics_lengths_to_file(CloudMetricsParams& p, const LengthConversion& c) {
    c.z_in_place(p.canopy_threshold);
    c.z_in_place(p.minimum_height);
    c.z_in_place(p.maximum_height);
    for (HeightStratum& stratum : p.strata) {
        c.z_in_place(stratum.lower);
        c.z_in_place(stratum.upper);
    }
    p.horizontal_unit_m = c.file.horizontal_m;
    p.metric_groups.z_per_given = c.vertical;
    p.metric_groups.xy_per_given = c.horizontal;
}

void noise_lengths_to_file(NoiseFilterParams& p, const LengthConversion& c) {
    c.x_in_place(p.radius);
    c.z_in_place(p.min_z);
    c.z_in_place(p.max_z);
}

void voxel_lengths_to_file(VoxelMetricSettings& s, const LengthConversion& c) {
    c.x_in_place(s.xy);
    c.z_in_place(s.z);
    c.z_in_place(s.minimum_height);
    c.z_in_place(s.maximum_height);
    for (auto& [value, edges] : s.class_dimensions) {
        c.x_in_place(edges.first);
        c.z_in_place(edges.second);
    }
}

void geometry_classification_lengths_to_file(GeometryClassificationParams& p, const LengthConversion& c) {
    c.x_in_place(p.cell);
    c.z_in_place(p.height);
    c.z_in_place(p.planar);
    c.z_in_place(p.rugged);
    p.area = c.area(p.area);
}

void chm_lengths_to_file(ChmParams& p, const LengthConversion& c) {
    p.metre = c.x(1.0);
    c.cell_in_place(p.resolution, p.resolution_exact);
    for (float* f : {&p.subcircle_radius, &p.tin_max_edge, &p.pitfree_base_max_edge,
                     &p.pitfree_upper_max_edge, &p.idw_radius, &p.spike_freeze_distance})
        c.x_in_place(*f);
    positive_x(p.support_radius, c);
    c.z_in_place(p.spike_height_buffer);
    for (float& t : p.pitfree_thresholds)
        c.z_in_place(t);
}

void canopy_gap_lengths_to_file(CanopyGapParams& p, const LengthConversion& c) {
    c.z_in_place(p.height_threshold);
    p.min_gap_area = c.area(p.min_gap_area);
    p.max_gap_area = c.area(p.max_gap_area);
}

void tree_lengths_to_file(Li2012Params& p, const LengthConversion& c) {
    for (float* f : {&p.li_dt1, &p.li_dt2, &p.li_search_radius, &p.li_speed_up, &p.li_optimization_voxel,
                     &p.li_lower_attach_radius})
        c.x_in_place(*f);
    c.z_in_place(p.li_upper_height);
    c.z_in_place(p.li_min_height);
}

void tree_lengths_to_file(Silva2016Params& p, const LengthConversion& c) {
    if (c.identity())
        return;
    c.z_in_place(p.silva_min_tree_height);
    c.z_in_place(p.silva_canopy_height_threshold);
    c.x_in_place(p.silva_max_crown_radius);
    // The height-variable window's diameter a + b H + c H² is a length of the
    // height H: a takes the x factor, b the x over the z factor and c the x
    // over the squared z factor. A published model is written out as custom
    // coefficients so that it can be converted too.
    if (p.silva_height_window_model >= 0 && p.silva_height_window_model < 3) {
        const SilvaWindowModel model = silva2016_window_model(p);
        p.silva_vws_a = static_cast<float>(model.a);
        p.silva_vws_b = static_cast<float>(model.b);
        p.silva_vws_c = static_cast<float>(model.c);
        p.silva_height_window_model = 3;
    }
    p.silva_vws_a = static_cast<float>(p.silva_vws_a * c.horizontal);
    p.silva_vws_b = static_cast<float>(p.silva_vws_b * c.horizontal / c.vertical);
    p.silva_vws_c = static_cast<float>(p.silva_vws_c * c.horizontal / (c.vertical * c.vertical));
}

void tree_lengths_to_file(DalponteParams& p, const LengthConversion& c) {
    c.z_in_place(p.dalponte_min_tree_height);
    c.x_in_place(p.dalponte_max_crown_radius);
}

void tree_lengths_to_file(WatershedParams& p, const LengthConversion& c) {
    c.z_in_place(p.watershed_min_tree_height);
    c.z_in_place(p.watershed_min_prominence);
    c.x_in_place(p.watershed_max_crown_radius);
}

void tree_lengths_to_file(RegionGrowParams& p, const LengthConversion& c) {
    c.z_in_place(p.regiongrow_min_tree_height);
    c.z_in_place(p.regiongrow_max_local_drop);
    c.x_in_place(p.regiongrow_max_crown_radius);
}

void tree_lengths_to_file(FalkowskiParams& p, const LengthConversion& c) {
    c.z_in_place(p.falkowski_min_tree_height);
    // The wavelet kernel has unit norm, so its response is a height.
    c.z_in_place(p.falkowski_response_threshold);
    for (float* f : {&p.falkowski_min_crown_diameter, &p.falkowski_max_crown_diameter,
                     &p.falkowski_crown_diameter_step})
        c.x_in_place(*f);
}

void tree_lengths_to_file(FerrazParams& p, const LengthConversion& c) {
    for (float* f : {&p.ferraz_crown_diameter_constant, &p.ferraz_min_horizontal_bandwidth,
                     &p.ferraz_max_horizontal_bandwidth, &p.ferraz_voxel_size, &p.ferraz_convergence_tolerance,
                     &p.ferraz_mode_merge_distance})
        c.x_in_place(*f);
    for (float* f : {&p.ferraz_min_tree_height, &p.ferraz_crown_length_constant, &p.ferraz_min_vertical_bandwidth,
                     &p.ferraz_max_vertical_bandwidth, &p.ferraz_mode_merge_vertical})
        c.z_in_place(*f);
}

void tree_lengths_to_file(ForestSegParams& p, const LengthConversion& c) {
    for (double* f : {&p.silva_max_crown_radius, &p.dalponte_max_crown_diameter, &p.yang_profile_half_width,
                      &p.yang_profile_bin, &p.yang_apex_snap_radius, &p.yang_apex_merge_distance,
                      &p.falkowski_min_crown_diameter, &p.falkowski_max_crown_diameter,
                      &p.falkowski_crown_diameter_step, &p.ferraz_crown_diameter_constant,
                      &p.ferraz_convergence_tolerance, &p.ferraz_mode_merge_distance})
        c.x_in_place(*f);
    for (double* f : {&p.silva_min_tree_height, &p.dalponte_min_tree_height, &p.yang_min_tree_height,
                      &p.yang_apex_min_height_difference, &p.falkowski_min_tree_height,
                      &p.falkowski_response_threshold, &p.ferraz_crown_length_constant, &p.ferraz_min_tree_height,
                      &p.ferraz_mode_merge_vertical})
        c.z_in_place(*f);
    p.silva_vws_a *= c.horizontal;
    p.silva_vws_b *= c.horizontal / c.vertical;
    p.silva_vws_c *= c.horizontal / (c.vertical * c.vertical);
}

void tree_analysis_lengths_to_file(TreeAnalysisParams& p, const LengthConversion& c) {
    c.z_in_place(p.minimum_stem_height);
    // 0 keeps asking for the automatic radius.
    c.x_in_place(p.alpha_radius_v2);
}

void tree_lengths_to_file(TreeDetectionParams& p, const LengthConversion& c) {
    tree_lengths_to_file(p.silva2016, c);
    tree_lengths_to_file(p.li2012, c);
    tree_lengths_to_file(p.dalponte2016, c);
    tree_lengths_to_file(p.watershed, c);
    tree_lengths_to_file(p.regiongrow, c);
    tree_lengths_to_file(p.falkowski2006, c);
    tree_lengths_to_file(p.ferraz2016, c);
    tree_lengths_to_file(p.forestseg, c);
}

void vegetation_lengths_to_file(VegetationClassificationParams& p, const LengthConversion& c) {
    for (float* f : {&p.cell_size, &p.ground_cell_size, &p.feature_voxel_size, &p.max_linear_thickness,
                     &p.min_roughness, &p.object_voxel_size, &p.object_max_wire_width, &p.object_max_thickness})
        c.x_in_place(*f);
    for (float* f : {&p.min_height, &p.max_height, &p.ground_tolerance, &p.min_vertical_span})
        c.z_in_place(*f);
}

void grid_metrics_lengths_to_file(GridMetricsParams& p, const LengthConversion& c) {
    c.cell_in_place(p.grid_size, p.grid_size_exact);
    c.z_in_place(p.canopy_threshold);
    c.z_in_place(p.minimum_height);
    c.z_in_place(p.maximum_height);
    for (HeightStratum& stratum : p.strata) {
        c.z_in_place(stratum.lower);
        c.z_in_place(stratum.upper);
    }
    // The light profile's layers are heights; its cell is the grid's own.
    for (float* f : {&p.lai.layer_thickness, &p.lai.base_height, &p.lai.top_height})
        c.z_in_place(*f);
    p.metric_groups.z_per_given = c.vertical;
    p.metric_groups.xy_per_given = c.horizontal;
    p.horizontal_unit_m = c.file.horizontal_m;
}

void ground_units_from(GroundParams& p, const LengthConversion& c) {
    // The filters divide their metre lengths by these sizes: the sizes of one
    // given unit in file units inverted.
    p.horizontal_unit_m = 1.0 / c.horizontal;
    p.vertical_unit_m = 1.0 / c.vertical;
}

namespace {

// The pit-free layer heights as the node holds them: comma-separated numbers.
std::string heights_text_to_file(const std::string& text, const LengthConversion& c) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string item = piece;
        try {
            item = format_number(c.z(text_to_double(piece)));
        } catch (const std::exception&) {
            // A piece that is no number stays, and the reader skips it as before.
        }
        out += (start == 0 ? "" : ",") + item;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

} // namespace

void node_lengths_to_file(WorkflowNode& node, const LengthConversion& c) {
    if (c.identity())
        return;
    // The generic fields mean what the node's tool makes of them.
    switch (node.type) {
    case WorkflowTaskType::Contours:
        // The interval and the base are elevations of the DTM: its z unit.
        break;
    case WorkflowTaskType::CanopyGap:
        node.resolution = c.area(node.resolution); // minimum gap area
        node.buffer = c.area(node.buffer);         // maximum gap area
        node.threshold = c.z(node.threshold);      // height threshold
        break;
    case WorkflowTaskType::HomogenizeDensity:
        node.resolution = c.x(node.resolution);        // cell size
        node.threshold = c.per_area(node.threshold);   // points per area
        node.buffer = c.x(node.buffer);
        break;
    default:
        node.resolution = c.x(node.resolution);
        node.buffer = c.x(node.buffer);
        break;
    }
    for (double* f : {&node.subcircle_radius, &node.tin_max_edge, &node.pitfree_base_max_edge,
                      &node.pitfree_upper_max_edge, &node.idw_max_radius, &node.spikefree_freeze_distance})
        c.x_in_place(*f);
    if (node.lidar_support_buffer > 0.0)
        c.x_in_place(node.lidar_support_buffer);
    c.z_in_place(node.spikefree_height_buffer);
    node.pitfree_thresholds = heights_text_to_file(node.pitfree_thresholds, c);
    c.z_in_place(node.bilateral_elevation_sigma);

    ground_units_from(node.ground, c);
    dtm_lengths_to_file(node.dtm, c);
    normalization_lengths_to_file(node.normalization, c);
    tree_lengths_to_file(node.tree_detection, c);
    grid_metrics_lengths_to_file(node.grid_metrics, c);
    cloud_metrics_lengths_to_file(node.cloud_metrics, c);
    noise_lengths_to_file(node.noise, c);
    tree_analysis_lengths_to_file(node.tree_analysis, c);
}

} // namespace tarvik
