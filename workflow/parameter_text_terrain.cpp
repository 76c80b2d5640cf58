/*
 * Turns the ground, DTM and height-normalisation records into keyed text and reads them back. One
 * visitor template per record reaches the keyed members, and both directions run through it: with
 * a ParameterFieldWriter it collects the text, with a ParameterFieldReader it fills the members
 * from a parsed map. A member that the visitor does not reach is neither written nor read by it.
 * The class list of the normalisation record is handled outside its visitor, after the scalars in
 * both directions.
 */
#include "workflow/parameter_text_terrain.h"

#include <cstdint>
#include <vector>

#include "workflow/parameter_text_fields.h"

namespace tarvik {

namespace {

// The ground record's keyed members in text order.
template <typename Params, typename Visitor>
void visit_ground_fields(Params& p, Visitor& v)
{
    // The order of these calls is the order of the text, so adding, moving or renaming a line
    // changes what ground_params_to_text returns even for unchanged settings. No call depends on
    // `algorithm`, so the settings of the methods not chosen are written and read too.
    v.i("algorithm", p.algorithm);
    v.f("ptd_seed_resolution", p.ptd_seed_resolution);
    v.f("ptd_max_angle_deg", p.ptd_max_angle_deg);
    v.f("ptd_max_distance", p.ptd_max_distance);
    v.f("ptd_spacing", p.ptd_spacing);
    v.f("ptd_buffer", p.ptd_buffer);
    v.i("ptd_max_iterations", p.ptd_max_iterations);
    v.b("ptd_remove_low_outliers", p.ptd_remove_low_outliers);
    v.f("mcc_scale", p.mcc_scale);
    v.f("mcc_curvature", p.mcc_curvature);
    v.i("mcc_passes", p.mcc_passes);
    v.b("csf_slope_smooth", p.csf_slope_smooth);
    v.f("csf_class_threshold", p.csf_class_threshold);
    v.f("csf_cloth_resolution", p.csf_cloth_resolution);
    v.f("csf_time_step", p.csf_time_step);
    v.i("csf_rigidness", p.csf_rigidness);
    v.i("csf_iterations", p.csf_iterations);
    v.f("pmf_cell_size", p.pmf_cell_size);
    v.f("pmf_max_window_size", p.pmf_max_window_size);
    v.f("pmf_slope", p.pmf_slope);
    v.f("pmf_initial_distance", p.pmf_initial_distance);
    v.f("pmf_max_distance", p.pmf_max_distance);
    v.f("pmf_base", p.pmf_base);
    v.b("pmf_exponential", p.pmf_exponential);
    v.f("smrf_cell", p.smrf_cell);
    v.f("smrf_slope", p.smrf_slope);
    v.f("smrf_window", p.smrf_window);
    v.f("smrf_scalar", p.smrf_scalar);
    v.f("smrf_threshold", p.smrf_threshold);
    v.f("smrf_low_outlier", p.smrf_low_outlier);
    v.f("wls_cell_size", p.wls_cell_size);
    v.f("wls_g", p.wls_g);
    v.f("wls_w", p.wls_w);
    v.f("wls_a", p.wls_a);
    v.f("wls_b", p.wls_b);
    v.i("wls_iterations", p.wls_iterations);
    v.b("wls_use_tolerance", p.wls_use_tolerance);
    v.f("wls_tolerance", p.wls_tolerance);
    v.i("wls_smooth_passes", p.wls_smooth_passes);
    v.f("mvhcs_cell_size", p.mvhcs_cell_size);
    v.f("mvhcs_min_window", p.mvhcs_min_window);
    v.f("mvhcs_max_window", p.mvhcs_max_window);
    v.f("mvhcs_window_height", p.mvhcs_window_height);
    v.f("mvhcs_rotation_interval_deg", p.mvhcs_rotation_interval_deg);
    v.f("mvhcs_initial_height", p.mvhcs_initial_height);
    v.f("mvhcs_height_increment", p.mvhcs_height_increment);
    v.f("mvhcs_low_outlier_threshold", p.mvhcs_low_outlier_threshold);
    v.i("mvhcs_hierarchies", p.mvhcs_hierarchies);
    v.i("amt_mode", p.amt_mode);
    // All four scales are written whatever amt_scale_count holds, so the set of keys is the same
    // for each record.
    v.f("amt_scale0", p.amt_scale0);
    v.f("amt_scale1", p.amt_scale1);
    v.f("amt_scale2", p.amt_scale2);
    v.f("amt_scale3", p.amt_scale3);
    v.i("amt_scale_count", p.amt_scale_count);
    v.f("amt_seed_percentile", p.amt_seed_percentile);
    v.f("amt_seed_height_tolerance", p.amt_seed_height_tolerance);
    v.i("amt_min_seed_points", p.amt_min_seed_points);
    v.f("amt_radius_factor", p.amt_radius_factor);
    v.i("amt_min_neighbors", p.amt_min_neighbors);
    v.i("amt_max_neighbors", p.amt_max_neighbors);
    v.f("amt_up_tolerance", p.amt_up_tolerance);
    v.f("amt_down_tolerance", p.amt_down_tolerance);
    v.f("amt_max_normal_distance", p.amt_max_normal_distance);
    v.f("amt_max_insertion_angle", p.amt_max_insertion_angle);
    v.f("amt_max_slope", p.amt_max_slope);
    v.f("amt_max_multiscale_sd", p.amt_max_multiscale_sd);
    v.f("amt_final_snap", p.amt_final_snap);
    v.f("amt_obvious_canopy_height", p.amt_obvious_canopy_height);
    v.i("amt_threads", p.amt_threads);
}

// The DTM and normalisation records publish their field tables beside their
// engines; the visitors below walk those tables so the key lists exist once.
template <typename Params, typename Visitor>
void visit_dtm_fields(Params& p, Visitor& v)
{
    for (const DtmParamField& field : dtm_param_fields()) {
        // The first member pointer that is set decides the type, and a null one tests false. A
        // table row with none set adds no text and reads nothing.
        if (field.int_member)
            v.i(field.key, p.*field.int_member);
        else if (field.float_member)
            v.f(field.key, p.*field.float_member);
        else if (field.bool_member)
            v.b(field.key, p.*field.bool_member);
    }
}

template <typename Params, typename Visitor>
void visit_normalization_fields(Params& p, Visitor& v)
{
    for (const HeightNormalizationParamField& field : height_normalization_param_fields()) {
        // One-byte codes are tested first here and go through the visitor's `e` call; the rest
        // follows the first-match rule of the DTM walk.
        if (field.byte_member)
            v.e(field.key, p.*field.byte_member);
        else if (field.bool_member)
            v.b(field.key, p.*field.bool_member);
        else if (field.int_member)
            v.i(field.key, p.*field.int_member);
        else if (field.float_member)
            v.f(field.key, p.*field.float_member);
    }
}

// Key and equals sign are joined in one place so that the writer and the list reader use the same
// marker.
std::string terrain_classes_marker() { return std::string(kTerrainClassesKey) + "="; }

} // namespace

std::string ground_params_to_text(const GroundParams& params)
{
    ParameterFieldWriter writer;
    visit_ground_fields(params, writer);
    return writer.text();
}

void ground_params_from_text(std::string_view text, GroundParams& params)
{
    // The map is a named local declared before the reader, so it outlives it. `params` is not
    // reset first: a caller who wants defaults for the gaps has to pass in a default record.
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_ground_fields(params, reader);
}

std::string dtm_params_to_text(const DTMParams& params)
{
    ParameterFieldWriter writer;
    visit_dtm_fields(params, writer);
    return writer.text();
}

void dtm_params_from_text(std::string_view text, DTMParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_dtm_fields(params, reader);
}

std::string normalization_params_to_text(const HeightNormalizationParams& params)
{
    ParameterFieldWriter writer;
    visit_normalization_fields(params, writer);
    writer.out().add_list(terrain_classes_marker(), params.terrain_classes);
    return writer.text();
}

void normalization_params_from_text(std::string_view text, HeightNormalizationParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_normalization_fields(params, reader);

    std::vector<std::int32_t> values;
    // The list is looked up in the raw text, not in the map, and lands in a temporary, so the old
    // classes survive a missing or empty list. An empty class list written out therefore reads
    // back as no change.
    if (read_parameter_list(text, terrain_classes_marker(), values) && !values.empty()) {
        params.terrain_classes.clear();
        // Going through unsigned takes the low byte of negative values too: 258 gives 2 and -1
        // gives 255. Order and duplicates are kept.
        for (const std::int32_t value : values)
            params.terrain_classes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu));
    }
}

} // namespace tarvik
