#include "workflow/execution_plan.h"

#include "runtime/number_text.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/parameter_text_trees.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

std::int32_t group_kind(WorkflowTaskType type)
{
    if (type == WorkflowTaskType::GroundFiltering || is_dtm_task(type) || is_height_normalization_task(type))
        return 1;
    if (type == WorkflowTaskType::GridMetrics || is_chm_task(type))
        return 2;
    return 0;
}

// Appends the pieces of one "|"-separated part of the signature.
class KeyWriter {
public:
    explicit KeyWriter(std::string& text) : text_(text) {}
    void start(const char* label)
    {
        text_ += label;
        first_ = true;
    }
    void add(const std::string& value) { separate() += value; }
    void add(std::int32_t value) { separate() += std::to_string(value); }
    void add(bool value) { separate() += value ? '1' : '0'; }
    void add_fixed(double value) { separate() += format_fixed(value, 6); }

private:
    std::string& separate()
    {
        if (!first_)
            text_ += '|';
        first_ = false;
        return text_;
    }
    std::string& text_;
    bool first_ = true;
};

} // namespace

std::vector<ExecutionGroup> WorkflowGraph::execution_groups(std::string& error) const
{
    const std::vector<std::uint32_t> order = topological_order(error);
    std::vector<ExecutionGroup> groups;
    if (order.empty())
        return groups;
    for (const std::uint32_t id : order) {
        const WorkflowNode* node = find_node(id);
        if (!node || !node->enabled)
            continue; // disabled nodes do not break a group
        const std::int32_t kind = group_kind(node->type);
        if (kind != 0 && !groups.empty() && groups.back().kind == kind) {
            groups.back().node_ids.push_back(id);
            continue;
        }
        ExecutionGroup group;
        group.kind = kind;
        group.node_ids = {id};
        group.fused = kind != 0;
        group.terrain = kind == 1;
        group.single = kind == 0;
        groups.push_back(std::move(group));
    }
    return groups;
}

std::string terrain_cache_key(const WorkflowNode& node)
{
    // v4: the modelling part covers every setting that changes a model or its
    // products, so keys made before that never match.
    std::string key = "terrain-valid-v4|vertical-domain=" + std::to_string(node.vertical_domain);
    key += '|' + ground_params_to_text(node.ground);
    key += '|' + dtm_params_to_text(node.dtm);
    key += '|' + normalization_params_to_text(node.normalization);
    key += '|' + tree_params_to_text(node.tree_detection);

    KeyWriter w(key);
    w.start("|surface=");
    w.add(node.smooth_input_dtm);
    w.add(node.smoothing_algorithm);
    w.add(node.smoothing_window);
    w.add(node.smoothing_passes);
    w.add_fixed(node.bilateral_elevation_sigma);
    w.add(node.neighborhood_radius);
    w.add_fixed(node.sun_azimuth);
    w.add_fixed(node.sun_elevation);
    w.add_fixed(node.z_factor);
    w.add_fixed(node.ambient_light);
    w.add_fixed(node.contrast_gamma);
    w.add(node.multidirectional_hillshade);

    key += "|aux=" + node.plugin_parameters;

    w.start("|model=");
    w.add(node.calibration_spreadsheet);
    w.add(node.spreadsheet_join_field);
    w.add(node.plot_polygon_file);
    w.add(node.plot_id_field);
    w.add(node.response_columns);
    w.add(node.predictors);
    w.add(node.variable_selection);
    w.add_fixed(node.vif_threshold);
    w.add_fixed(node.entry_significance);
    w.add_fixed(node.removal_significance);
    w.add(node.max_predictors);
    w.add(node.modeling_approach);
    w.add(node.stand_polygon_file);
    w.add(node.stand_id_field);
    w.add(node.calibration_source);
    w.add(node.plot_polygon_layer);
    w.add(node.plot_crs);
    w.add(node.cross_validation);
    w.add(node.cv_folds);
    w.add(node.stand_polygon_layer);
    w.add(node.stand_crs);
    w.add(node.stand_summaries);
    w.add(node.density_per_hectare);
    return key;
}

} // namespace tarvik
