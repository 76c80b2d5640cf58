/*
 * Turns the tree-detection record and the per-tree measurement record into keyed text and reads
 * them back. Each record has one visitor template that names its keys, and the same template
 * serves a ParameterFieldWriter and a ParameterFieldReader. Tree detection is a plain round trip
 * through its visitor. Reading the measurement record takes two more steps after the visitor: the
 * alpha radius is settled from its current and older key, and then the alpha flags are fitted to
 * the mode.
 */
#include "workflow/parameter_text_trees.h"

#include "workflow/parameter_text_fields.h"

namespace tarvik {

namespace {

// The detection record's keyed members in text order: the choice of method first, then the
// sub-records one after another. Nothing here depends on `method`, so the settings of the methods
// not chosen are written and read as well, and changing one of them changes the text.
template <typename Params, typename Visitor>
void visit_tree_fields(Params& p, Visitor& v)
{
    v.i("method", p.method);
    v.b("crown_from_segments", p.crown_from_segments);

    // The reference in `auto&` matters in each of these blocks. The writer is used with a const
    // record, so the reference becomes const by deduction; the reader is used with a mutable one
    // and stores through it. With a plain `auto` the reader would fill a copy and the values would
    // be lost.
    auto& silva = p.silva2016;
    v.i("silva_smoothing_window", silva.silva_smoothing_window);
    v.i("silva_smoothing_method", silva.silva_smoothing_method);
    v.f("silva_gaussian_sigma", silva.silva_gaussian_sigma);
    v.i("silva_treetop_window", silva.silva_treetop_window);
    v.f("silva_min_tree_height", silva.silva_min_tree_height);
    v.f("silva_max_cr_factor", silva.silva_max_cr_factor);
    v.f("silva_exclusion", silva.silva_exclusion);
    v.b("silva_adaptive_window", silva.silva_adaptive_window);
    v.f("silva_canopy_cover_threshold", silva.silva_canopy_cover_threshold);
    v.i("silva_treetop_window_low_cover", silva.silva_treetop_window_low_cover);
    v.i("silva_treetop_window_high_cover", silva.silva_treetop_window_high_cover);
    v.f("silva_canopy_height_threshold", silva.silva_canopy_height_threshold);
    v.f("silva_max_crown_radius", silva.silva_max_crown_radius);
    v.f("silva_canopy_cover_percent", silva.silva_canopy_cover_percent);
    v.b("silva_height_variable_window", silva.silva_height_variable_window);
    v.i("silva_height_window_model", silva.silva_height_window_model);
    v.f("silva_vws_a", silva.silva_vws_a);
    v.f("silva_vws_b", silva.silva_vws_b);
    v.f("silva_vws_c", silva.silva_vws_c);
    v.i("silva_vws_min_window", silva.silva_vws_min_window);
    v.i("silva_vws_max_window", silva.silva_vws_max_window);
    v.b("silva_vws_circular", silva.silva_vws_circular);

    auto& li = p.li2012;
    v.f("li_dt1", li.li_dt1);
    v.f("li_dt2", li.li_dt2);
    v.f("li_search_radius", li.li_search_radius);
    v.f("li_upper_height", li.li_upper_height);
    v.f("li_min_height", li.li_min_height);
    v.f("li_speed_up", li.li_speed_up);
    v.b("li_vegetation_only", li.li_vegetation_only);
    v.f("li_optimization_voxel", li.li_optimization_voxel);
    v.b("li_include_lower_points", li.li_include_lower_points);
    v.f("li_lower_attach_radius", li.li_lower_attach_radius);
    v.b("li_include_class6_stems", li.li_include_class6_stems);

    // Sub-records are not nested in the text. The prefix in each key keeps similar members apart,
    // such as silva_smoothing_window and dalponte_smoothing_window, so a new key needs the prefix
    // of its method.
    auto& dalponte = p.dalponte2016;
    v.i("dalponte_smoothing_window", dalponte.dalponte_smoothing_window);
    v.i("dalponte_treetop_window", dalponte.dalponte_treetop_window);
    v.f("dalponte_min_tree_height", dalponte.dalponte_min_tree_height);
    v.f("dalponte_th_seed", dalponte.dalponte_th_seed);
    v.f("dalponte_th_cr", dalponte.dalponte_th_cr);
    v.f("dalponte_max_crown_radius", dalponte.dalponte_max_crown_radius);
    v.i("dalponte_min_crown_cells", dalponte.dalponte_min_crown_cells);

    auto& watershed = p.watershed;
    v.i("watershed_smoothing_window", watershed.watershed_smoothing_window);
    v.i("watershed_treetop_window", watershed.watershed_treetop_window);
    v.f("watershed_min_tree_height", watershed.watershed_min_tree_height);
    v.f("watershed_min_prominence", watershed.watershed_min_prominence);
    v.f("watershed_max_crown_radius", watershed.watershed_max_crown_radius);
    v.i("watershed_min_crown_cells", watershed.watershed_min_crown_cells);

    auto& regiongrow = p.regiongrow;
    v.i("regiongrow_smoothing_window", regiongrow.regiongrow_smoothing_window);
    v.i("regiongrow_treetop_window", regiongrow.regiongrow_treetop_window);
    v.f("regiongrow_min_tree_height", regiongrow.regiongrow_min_tree_height);
    v.f("regiongrow_min_seed_fraction", regiongrow.regiongrow_min_seed_fraction);
    v.f("regiongrow_max_local_drop", regiongrow.regiongrow_max_local_drop);
    v.f("regiongrow_max_crown_radius", regiongrow.regiongrow_max_crown_radius);

    auto& falkowski = p.falkowski2006;
    v.i("falkowski_smoothing_window", falkowski.falkowski_smoothing_window);
    v.f("falkowski_min_tree_height", falkowski.falkowski_min_tree_height);
    v.f("falkowski_min_crown_diameter", falkowski.falkowski_min_crown_diameter);
    v.f("falkowski_max_crown_diameter", falkowski.falkowski_max_crown_diameter);
    v.f("falkowski_crown_diameter_step", falkowski.falkowski_crown_diameter_step);
    v.f("falkowski_response_threshold", falkowski.falkowski_response_threshold);
    v.f("falkowski_nms_radius_factor", falkowski.falkowski_nms_radius_factor);
    v.f("falkowski_crown_height_fraction", falkowski.falkowski_crown_height_fraction);
    v.i("falkowski_min_crown_cells", falkowski.falkowski_min_crown_cells);

    auto& ferraz = p.ferraz2016;
    v.f("ferraz_min_tree_height", ferraz.ferraz_min_tree_height);
    v.f("ferraz_crown_diameter_to_tree_height", ferraz.ferraz_crown_diameter_to_tree_height);
    v.f("ferraz_crown_length_to_tree_height", ferraz.ferraz_crown_length_to_tree_height);
    v.f("ferraz_crown_diameter_constant", ferraz.ferraz_crown_diameter_constant);
    v.f("ferraz_crown_length_constant", ferraz.ferraz_crown_length_constant);
    v.f("ferraz_min_horizontal_bandwidth", ferraz.ferraz_min_horizontal_bandwidth);
    v.f("ferraz_max_horizontal_bandwidth", ferraz.ferraz_max_horizontal_bandwidth);
    v.f("ferraz_min_vertical_bandwidth", ferraz.ferraz_min_vertical_bandwidth);
    v.f("ferraz_max_vertical_bandwidth", ferraz.ferraz_max_vertical_bandwidth);
    v.f("ferraz_voxel_size", ferraz.ferraz_voxel_size);
    v.i("ferraz_max_iterations", ferraz.ferraz_max_iterations);
    v.f("ferraz_convergence_tolerance", ferraz.ferraz_convergence_tolerance);
    v.f("ferraz_mode_merge_distance", ferraz.ferraz_mode_merge_distance);
    v.f("ferraz_mode_merge_vertical", ferraz.ferraz_mode_merge_vertical);
    v.i("ferraz_min_points_per_tree", ferraz.ferraz_min_points_per_tree);
    v.b("ferraz_gaussian_kernel", ferraz.ferraz_gaussian_kernel);

    // The Yang et al. 2020 values live in the forestseg record, which is
    // handed whole to that method's core.
    auto& yang = p.forestseg;
    // The real values of this record go through `d`, where the blocks above use `f`. Pick the call
    // by the type of the member when adding a line, because the reader stores into the member it
    // is handed.
    v.i("yang_gaussian_window", yang.yang_gaussian_window);
    v.d("yang_sigma", yang.yang_sigma);
    v.i("yang_local_max_window", yang.yang_local_max_window);
    v.d("yang_min_tree_height", yang.yang_min_tree_height);
    v.d("yang_profile_angle_step_deg", yang.yang_profile_angle_step_deg);
    v.d("yang_profile_half_width", yang.yang_profile_half_width);
    v.d("yang_profile_bin", yang.yang_profile_bin);
    v.d("yang_apex_snap_radius", yang.yang_apex_snap_radius);
    v.d("yang_apex_merge_distance", yang.yang_apex_merge_distance);
    v.d("yang_apex_min_height_difference", yang.yang_apex_min_height_difference);
    v.d("yang_z_scale", yang.yang_z_scale);
    v.i("yang_kmeans_max_iter", yang.yang_kmeans_max_iter);
}

// The per-tree measurement's keyed members in text order. The alpha radius is
// listed here for the writer; the reader replaces it by its own rule.
template <typename Params, typename Visitor>
void visit_tree_metrics_fields(Params& p, Visitor& v)
{
    v.b("compute_height_distribution", p.compute_height_distribution);
    v.b("compute_crown_geometry", p.compute_crown_geometry);
    v.b("compute_crown_morphology", p.compute_crown_morphology);
    v.b("compute_structural_condition", p.compute_structural_condition);
    v.i("mode", p.mode);
    v.i("vertical_bins", p.vertical_bins);
    v.i("min_points", p.min_points);
    v.f("stem_search_fraction", p.stem_search_fraction);
    v.f("minimum_stem_height", p.minimum_stem_height);
    v.f("crown_expansion_factor", p.crown_expansion_factor);
    v.i("crown_base_persistence_bins", p.crown_base_persistence_bins);
    v.i("crown_base_method", p.crown_base_method);
    v.i("crown_geometry_method", p.crown_geometry_method);
    v.f("crown_base_height_percentile", p.crown_base_height_percentile);
    v.f("crown_radius_percentile", p.crown_radius_percentile);
    v.f("crown_outlier_mad_multiplier", p.crown_outlier_mad_multiplier);
    v.f("leaning_threshold_deg", p.leaning_threshold_deg);
    v.f("fallen_threshold_deg", p.fallen_threshold_deg);
    v.f("snag_crown_ratio", p.snag_crown_ratio);
    v.f("alpha_radius_v2", p.alpha_radius_v2);
    v.b("convex_hull_volume", p.convex_hull_volume);
    v.i("alpha_max_points", p.alpha_max_points);
    // The alpha switches are written as they stand, without the mode rule. A mode 0 record with
    // compute_alpha_volume set is written as set and comes back cleared, because
    // tree_metrics_params_from_text applies the rule after reading.
    v.b("compute_alpha_volume", p.compute_alpha_volume);
    v.b("generate_alpha_surface", p.generate_alpha_surface);
    v.d("alpha_soft_time_limit_seconds", p.alpha_soft_time_limit_seconds);
}

} // namespace

std::string tree_params_to_text(const TreeDetectionParams& params)
{
    ParameterFieldWriter writer;
    visit_tree_fields(params, writer);
    return writer.text();
}

void tree_params_from_text(std::string_view text, TreeDetectionParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    // Values are stored as the reader delivers them; nothing in this function checks one member
    // against another, such as a minimum window against a maximum.
    visit_tree_fields(params, reader);
}

std::string tree_metrics_params_to_text(const TreeAnalysisParams& params)
{
    ParameterFieldWriter writer;
    visit_tree_metrics_fields(params, writer);
    return writer.text();
}

void tree_metrics_params_from_text(std::string_view text, TreeAnalysisParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    // This has to run first: the radius rule overwrites what it stored in alpha_radius_v2, and the
    // mode rule needs `mode` and both alpha flags already read. If the text has no usable `mode`,
    // the mode that the caller passed in decides.
    visit_tree_metrics_fields(params, reader);

    // Older texts carry the radius as `alpha_radius`, whose former default
    // 0.75 now means "automatic" (0). The value held before reading is never
    // the fallback here, so a text without either key selects automatic.
    const float legacy = static_cast<float>(parameter_double(map, "alpha_radius", 0.0));
    // The exact comparison works because 0.75 has an exact float form. An old 0.75 gives 0, an old
    // 1.5 stays 1.5, and a missing key has already become 0.
    const float fallback = legacy == 0.75f ? 0.0f : legacy;
    // The newer key wins whenever it is usable, and its value is not translated: alpha_radius_v2
    // at 0.75 stays 0.75, even beside an older key.
    params.alpha_radius_v2 = static_cast<float>(parameter_double(map, "alpha_radius_v2", static_cast<double>(fallback)));

    // Flags are only cleared here, not set, so a switch that was read as off stays off in mode 2
    // as well. With both read as on, mode 0 leaves neither, mode 1 leaves the volume, and mode 2
    // leaves both.
    if (params.mode == 0) {
        params.compute_alpha_volume = false;
        params.generate_alpha_surface = false;
    } else if (params.mode != 2) {
        // Values outside 0 to 2, negative ones included, end up here and are treated like mode 1.
        params.generate_alpha_surface = false;
    }
}

} // namespace tarvik
