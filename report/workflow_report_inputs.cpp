/*
 * Fills a report record from a workflow graph, the output folders of its nodes and the headers of
 * its source files. Collecting the nodes writes one record and one stage per enabled node, each
 * with a text built from the settings for its type, and switches off sections that no enabled node
 * could have produced. The folder pass then reads each node's folder and merges in sections still
 * absent. Node collection can only clear section flags and merging can only set them, so the order
 * of these two calls decides what is left. Summarizing the sources sets the dataset flag, which
 * keeps a later merge from replacing the units.
 */
#include "report/workflow_report_inputs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/geometric_classification.h"
#include "metrics/voxel_common.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/las_header_cache.h"
#include "report/report_collect.h"
#include "report/report_inputs.h"
#include "report/report_text.h"
#include "runtime/number_text.h"
#include "terrain/dtm_methods.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string two(double value) { return format_fixed(value, 2); }

// The entry of a name table for a method choice clamped into it.
template <std::size_t N>
const char* tableName(const std::array<const char*, N>& table, std::int32_t choice)
{
    // In a four-entry table a choice of -1 gives the first name and 9 gives the last. Clamping
    // precedes the cast, so a negative choice cannot wrap into a huge index.
    return table[static_cast<std::size_t>(std::clamp<std::int32_t>(choice, 0, static_cast<std::int32_t>(N) - 1))];
}

// The position in each table is the method number stored in the node, so entries must keep their
// order.
constexpr std::array<const char*, 4> kNormalizationMethods = {"Direct TIN", "Direct KNN-IDW", "Existing DTM",
                                                              "DTM + continuous TIN"};
// Falkowski 2006 must stay at index 5, the number the tree detection summary tests before it adds
// the settings.
constexpr std::array<const char*, 8> kTreeMethods = {"Silva 2016",     "Li 2012",        "Dalponte 2016",
                                                     "Watershed",      "Region growing", "Falkowski 2006",
                                                     "Ferraz AMS3D",   "Reference method"};

std::string groundMethodName(std::int32_t choice)
{
    // A number the lookup does not know gives an empty name instead of a null pointer being read.
    const GroundMethodInfo* method = find_ground_method(std::clamp(choice, 0, 7));
    return method ? method->display_name : std::string();
}

// The settings the node's ground filter reads (the node's generic resolution
// is not one of them), in metres as the node stores them.
std::string groundSettings(const WorkflowNode& node)
{
    const GroundParams& g = node.ground;
    const std::string dot = " &middot; ";
    // Uses the same clamp as groundMethodName, so the name and the settings in a summary always
    // belong to the same method.
    switch (std::clamp(node.method, 0, 7)) {
    case 0:
        return "seed resolution " + two(g.ptd_seed_resolution) + " m" + dot + "max angle " +
               two(g.ptd_max_angle_deg) + "&deg;" + dot + "max distance " + two(g.ptd_max_distance) + " m";
    case 1:
        return "scale " + two(g.mcc_scale) + " m" + dot + "curvature " + two(g.mcc_curvature);
    case 2:
        return "cloth resolution " + two(g.csf_cloth_resolution) + " m" + dot + "class threshold " +
               two(g.csf_class_threshold) + " m";
    case 3:
        return "cell " + two(g.pmf_cell_size) + " m" + dot + "max window " + two(g.pmf_max_window_size) + " m" +
               dot + "slope " + two(g.pmf_slope);
    case 4:
        return "cell " + two(g.smrf_cell) + " m" + dot + "window " + two(g.smrf_window) + " m" + dot + "slope " +
               two(g.smrf_slope);
    case 5:
        return "cell " + two(g.wls_cell_size) + " m" + dot + "iterations " + std::to_string(g.wls_iterations);
    case 6:
        return "cell " + two(g.mvhcs_cell_size) + " m" + dot + "window " + two(g.mvhcs_min_window) + "&ndash;" +
               two(g.mvhcs_max_window) + " m";
    // After the clamp only method 7 reaches this branch.
    default: {
        static constexpr std::array<const char*, 4> kModes = {"fast", "balanced", "high accuracy", "custom"};
        return std::string("mode ") + tableName(kModes, g.amt_mode);
    }
    }
}

// Holds HTML, as do the texts joined with it, so a finished summary must not be escaped again or
// the entities would show as plain characters.
const std::string kDot = " &middot; ";

// The smoothing a terrain-analysis node applies to its copy of the DTM, or
// empty when it takes the DTM as made.
std::string smoothingText(const WorkflowNode& node)
{
    // The text begins with its own separator, so callers append it directly and an empty result
    // leaves no stray separator behind.
    if (!node.smooth_input_dtm)
        return {};
    static constexpr std::array<const char*, 4> kFilters = {"mean", "Gaussian", "median", "bilateral"};
    // A stored count of 0 or less is shown as one pass.
    const std::int32_t passes = std::max(1, node.smoothing_passes);
    std::string text = kDot + "DTM smoothed: " + tableName(kFilters, node.smoothing_algorithm) + " " +
                       std::to_string(node.smoothing_window) + "-cell window, " + std::to_string(passes) +
                       (passes == 1 ? " pass" : " passes");
    // The choice is clamped as in the name lookup, so a stored 7 that is shown as bilateral also
    // gets its elevation sigma.
    if (std::clamp(node.smoothing_algorithm, 0, 3) == 3)
        text += ", elevation sigma " + two(node.bilateral_elevation_sigma) + " m";
    return text;
}

std::string hillshadeText(const WorkflowNode& node)
{
    // Sun azimuth and elevation are named only for a single light source; the multidirectional
    // form replaces both.
    std::string text = node.multidirectional_hillshade
                           ? std::string("multidirectional")
                           : "sun azimuth " + two(node.sun_azimuth) + "&deg;" + kDot + "elevation " +
                                 two(node.sun_elevation) + "&deg;";
    return text + kDot + "z factor " + two(node.z_factor) + kDot + "ambient " + two(node.ambient_light) + kDot +
           "gamma " + two(node.contrast_gamma) + smoothingText(node);
}

std::string noiseText(const NoiseFilterParams& n)
{
    // Each enabled test adds one phrase, which lets the joining below work for any combination of
    // them.
    std::vector<std::string> tests;
    if (n.use_spatial)
        tests.push_back("fewer than " + std::to_string(n.min_neighbors) + " neighbours within " + two(n.radius) +
                        " m");
    if (n.use_min_z)
        tests.push_back("Z below " + two(n.min_z) + " m");
    if (n.use_max_z)
        tests.push_back("Z above " + two(n.max_z) + " m");
    // The first phrase follows the "noise:" lead and the others are joined by "or". With the
    // neighbour and upper height tests on, this reads like "noise: fewer than 5 neighbours within
    // 1.00 m or Z above 60.00 m".
    std::string text = tests.empty() ? std::string("no noise test enabled") : "noise: " + tests.front();
    for (std::size_t i = 1; i < tests.size(); ++i)
        text += " or " + tests[i];
    // The class number is shown even when no test is enabled.
    return text + kDot + "class " + std::to_string(n.noise_class);
}

std::string treeMetricsText(const TreeAnalysisParams& t)
{
    static constexpr std::array<const char*, 3> kModes = {"fast", "balanced", "detailed"};
    static constexpr std::array<const char*, 3> kBase = {"radial expansion", "profile inflection",
                                                         "height percentile"};
    static constexpr std::array<const char*, 3> kGeometry = {"radial percentile", "principal axes",
                                                             "filtered hull"};
    return std::string("mode ") + tableName(kModes, t.mode) + kDot + "crown base by " +
           tableName(kBase, t.crown_base_method) + kDot + "crown geometry by " +
           tableName(kGeometry, t.crown_geometry_method) + kDot + "at least " + std::to_string(t.min_points) +
           " points per tree";
}

std::string classificationText(const std::string& settings)
{
    // The summary prints parsed values, so the stored settings text itself never reaches the page.
    const GeometryClassificationParams p = parse_geometry_classification_settings(settings);
    return "geometric" + kDot + "cell " + two(p.cell) + " m" + kDot + "points " + two(p.height) +
           " m or more above the DTM" + kDot + "roof residual &le; " + two(p.planar) + " m" + kDot +
           "vegetation residual &ge; " + two(p.rugged) + " m" + kDot + "roof patch &ge; " + two(p.area) +
           " m&sup2;" + kDot + "roof slope &le; " + two(p.slope) + "&deg;" +
           (p.preserve ? kDot + "reclassifies classes 0 and 1 only" : std::string());
}

std::string voxelText(const std::string& settings)
{
    // One horizontal size is printed twice because voxels are square in plan.
    const VoxelMetricSettings v = parse_voxel_metric_settings(settings);
    std::string text = "voxel " + two(v.xy) + " &times; " + two(v.xy) + " &times; " + two(v.z) + " m";
    // A range as wide as -10000 to 10000 is treated as no limit and left out. As soon as one bound
    // lies inside it, both are printed.
    if (v.minimum_height > -10000.0 || v.maximum_height < 10000.0)
        text += kDot + "heights " + two(v.minimum_height) + "&ndash;" + two(v.maximum_height) + " m";
    // An empty class list adds nothing; classes 2 and 5 would give "classes 2, 5".
    if (!v.allowed_classes.empty()) {
        text += kDot + "classes ";
        for (std::size_t i = 0; i < v.allowed_classes.size(); ++i)
            text += (i == 0 ? "" : ", ") + std::to_string(v.allowed_classes[i]);
    }
    if (v.pca)
        text += kDot + "with PCA metrics";
    return text;
}

// The clip's geometry as the node's dialog stored it: boxes, or the
// polygons of a vector file.
std::string clipText(const WorkflowNode& node)
{
    const CPLJSONObject state = node_settings_json(node.tool_state_json);
    // The stored geometry value decides, and only 1 means polygons. The fallback passed along is 1
    // when the node has a polygon file and 0 when it has none.
    const bool polygons = json_int_or(state, "geometry", node.polygon_file.empty() ? 0 : 1) == 1;
    // Just the file name is shown, without its folder, and it is escaped because it goes into
    // HTML.
    if (polygons)
        return node.polygon_file.empty()
                   ? std::string("polygons of the linked vector input")
                   : "polygons of " + html_escape(fs::path(node.polygon_file).filename().string());
    const std::optional<CPLJSONObject> boxes = json_member(state, "boxes");
    // A missing member or one that is not an array counts as 0, which the next line words as one
    // rectangle, the same as a count of 1.
    const int count = boxes && boxes->GetType() == CPLJSONObject::Type::Array ? boxes->ToArray().Size() : 0;
    return count > 1 ? std::to_string(count) + " rectangles" : std::string("one rectangle");
}

std::string modellingText(const WorkflowNode& node)
{
    static constexpr std::array<const char*, 5> kApproaches = {
        "ordinary least squares", "random forest", "k-nearest neighbours", "neural network",
        "every approach compared"};
    static constexpr std::array<const char*, 4> kSelection = {"manual predictors", "VIF elimination",
                                                              "forward stepwise", "backward stepwise"};
    // Only a cross_validation value of 1 means folds and prints their number; every other value
    // reads as leave-one-out.
    std::string text = std::string(tableName(kApproaches, node.modeling_approach)) + kDot +
                       tableName(kSelection, node.variable_selection) + kDot +
                       (node.cross_validation == 1 ? std::to_string(node.cv_folds) + "-fold cross-validation"
                                                   : std::string("leave-one-out cross-validation"));
    // The column names come from the node as free text, so they are escaped before they join the
    // HTML.
    if (!node.response_columns.empty())
        text += kDot + "responses " + html_escape(node.response_columns);
    return text;
}

std::string inputFileText(const WorkflowNode& node)
{
    // Only the last part of the path is printed, which keeps the folder out of the report.
    return node.input_file.empty() ? std::string("no file chosen")
                                   : "reads " + html_escape(fs::path(node.input_file).filename().string());
}

std::string durationText(const WorkflowStageSnapshot& snapshot)
{
    // An uncaptured snapshot gets words, so that a missing time is not mistaken for a run of 0.000
    // s.
    return snapshot.captured ? format_fixed(snapshot.runtime_seconds, 3) + " s" : "Not recorded";
}

std::string scaleText(double scale)
{
    // Precision 0 leaves a single digit before the exponent: 0.001 prints as 1e-03 and 0.01 as
    // 1e-02. A failed conversion gives an empty text.
    std::array<char, 32> buffer{};
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), scale, std::chars_format::scientific, 0);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string();
}

// Looks only at the nodes it is given. The caller passes the enabled ones, so a disabled node
// never counts as the source of a section.
bool holdsKind(const std::map<std::uint32_t, const WorkflowNode*>& nodes, std::initializer_list<WorkflowTaskType> kinds)
{
    for (const auto& entry : nodes)
        if (std::find(kinds.begin(), kinds.end(), entry.second->type) != kinds.end())
            return true;
    return false;
}

} // namespace

std::string workflow_tool_description(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    // The sentence depends on the type alone and not on a node's settings, which go into the
    // method summary. Alias types share the text of their main type, and a type not listed gets
    // the general sentence.
    switch (type) {
    case T::InputLas:
        return "Registers the source LAS/LAZ dataset used by downstream TarvikFlow tools.";
    case T::NoiseRemoval:
        return "Flags or removes isolated and threshold-defined noise according to the configured criteria.";
    case T::GroundFiltering:
        return "Classifies terrain returns used to construct the bare-earth surface.";
    case T::Dtm:
    case T::DtmAlias:
        return "Interpolates a digital terrain model from classified ground returns.";
    case T::HeightNormalization:
    case T::HeightNormalizationAlias:
        return "Converts elevations to height above ground using the terrain surface.";
    case T::Clip:
        return "Clips and exports point-cloud subsets using the workflow-defined geometry.";
    case T::CloudMetrics:
        return "Computes user-selected point-cloud metrics from the workflow input at this stage.";
    case T::GridMetrics:
        return "Computes spatially gridded structural metrics at the configured cell size.";
    case T::Chm:
    case T::ChmTerrain:
        return "Creates a canopy height model from normalized point-cloud heights.";
    case T::TreeDetection:
        return "Detects and extracts individual trees using the configured tree-detection method.";
    case T::TreeMetrics:
        return "Computes per-tree structural metrics from detected tree objects.";
    case T::HomogenizeDensity:
        return "Display-independent point-density homogenization used to reduce spatial sampling imbalance before "
               "downstream analysis.";
    case T::CanopyGap:
        return "Detects, labels, filters, and summarizes connected canopy openings from a canopy height model.";
    default:
        return "Executes this enabled TarvikFlow processing stage using the parameters recorded for this run.";
    }
}

// Returns one line of HTML for a node. Many types reuse the generic fields method, resolution,
// threshold and buffer with meanings of their own, so each case decides what a field is called and
// which unit it gets.
std::string workflow_node_method_summary(const WorkflowNode& node)
{
    using T = WorkflowTaskType;
    const std::string dot = " &middot; ";
    switch (node.type) {
    case T::InputLas:
        return "reads the source point cloud";
    case T::GroundFiltering:
        return groundMethodName(node.method) + dot + groundSettings(node);
    case T::Dtm:
    case T::DtmAlias:
        return std::string(dtm_method_name(dtm_method_from_choice(node.method))) + dot + "resolution " +
               two(node.resolution) + " m";
    case T::HeightNormalization:
    case T::HeightNormalizationAlias:
        return std::string(tableName(kNormalizationMethods, node.method)) + dot + "TIN max edge " +
               two(node.normalization.tin_max_edge) + " m";
    case T::CloudMetrics:
        return "metrics configured by user";
    // A metric cell size of 0 or less falls back to the node's resolution.
    case T::GridMetrics:
        // The cell the node's metric settings lay; the generic resolution
        // field is not what a Grid Metrics run reads.
        return "cell " + two(node.grid_metrics.grid_size > 0.0f ? node.grid_metrics.grid_size : node.resolution) + " m";
    case T::Chm:
    case T::ChmTerrain:
        return "CHM algorithm " + node.chm_method + dot + "resolution " + two(node.resolution) + " m" + dot +
               "subcircle " + two(node.subcircle_radius) + " m";
    case T::TreeDetection: {
        std::string text = tableName(kTreeMethods, node.method);
        // The test uses the stored number, while the name above comes from the clamped one. The
        // other methods print their name alone.
        if (node.method == 5) {
            const FalkowskiParams& f = node.tree_detection.falkowski2006;
            text += dot + "minimum height " + two(f.falkowski_min_tree_height) + " m" + dot + "crown diameter " +
                    two(f.falkowski_min_crown_diameter) + "\u2013" + two(f.falkowski_max_crown_diameter) + " m" +
                    dot + "scale step " + two(f.falkowski_crown_diameter_step) + " m" + dot + "NMS " +
                    two(f.falkowski_nms_radius_factor) + dot + "response threshold " +
                    two(f.falkowski_response_threshold);
        }
        return text;
    }
    case T::HomogenizeDensity:
        // Here threshold is the target density and resolution the cell size. A value of 0 or less
        // is shown as the default of 4.00 points per square metre or 20.00 m.
        return "target " + two(node.threshold > 0.0 ? node.threshold : 4.0) + " pts/m&sup2;" + dot + "cell " +
               two(node.resolution > 0.0 ? node.resolution : 20.0) + " m";
    case T::CanopyGap:
        // In this case threshold is the height limit, while resolution and buffer are the smallest
        // and largest gap area. Only method 4 means four neighbours; any other number reads as
        // eight.
        return "height &le; " + two(node.threshold) + " m" + dot + "area " + two(node.resolution) + "&ndash;" +
               two(node.buffer) + " m&sup2;" + dot + (node.method == 4 ? "4" : "8") + "-neighbor connectivity";
    case T::NoiseRemoval:
        return noiseText(node.noise);
    case T::Clip:
        return clipText(node);
    case T::TreeMetrics:
        return treeMetricsText(node.tree_analysis);
    case T::LegacyVisualization:
        return "opens the Virtual Forest view of the point cloud";
    case T::PluginTool:
        return node.plugin_id.empty() ? std::string("no plug-in chosen") : "plug-in " + html_escape(node.plugin_id);
    case T::Slope:
        // smoothingText brings its own separator, so none is written between the two parts.
        return "slope in degrees from the DTM" + smoothingText(node);
    case T::Aspect:
        return "aspect in degrees clockwise from north, from the DTM" + smoothingText(node);
    case T::Hillshade:
        return hillshadeText(node);
    case T::TerrainRuggedness:
        // A stored radius below 1 is shown as 1.
        return "neighbourhood radius " + std::to_string(std::max(1, node.neighborhood_radius)) + " cells";
    case T::Curvature:
    case T::ProfileCurvature:
    case T::PlanCurvature:
    case T::Roughness:
    case T::TopographicPosition:
    case T::Landforms:
    case T::RelativeElevation:
        return "not computed by this version: no product";
    case T::Contours:
        // The fields change meaning again: resolution is the contour interval, threshold the base
        // level, and method the number of smoothing iterations, with 0 or less shown as
        // unsmoothed.
        return "interval " + two(node.resolution) + " m" + dot + "base " + two(node.threshold) + " m" + dot +
               (node.method > 0 ? std::to_string(node.method) + " smoothing iterations" : std::string("unsmoothed"));
    case T::Classification:
        return classificationText(node.node_settings);
    case T::VoxelMetrics:
        return voxelText(node.node_settings);
    case T::PixelModeling:
    case T::AreaBasedModeling:
        return modellingText(node);
    case T::InputVector:
    case T::InputRaster:
    case T::InputFieldTable:
    case T::InputProduct:
        return inputFileText(node);
    default:
        // For a type without a case of its own, the raw fields are printed without units because
        // their meaning is not known here.
        return "method index " + std::to_string(node.method) + dot + "resolution " + two(node.resolution) + dot +
               "threshold " + two(node.threshold) + dot + "buffer " + two(node.buffer);
    }
}

// State 3 is the one that counts as complete, and collect_workflow_report_nodes tests the same
// number for its complete flag, so the two must change together.
std::string workflow_node_status(const WorkflowNode& node)
{
    switch (node.run_state) {
    case 3:
        if (!node.snapshot.reused)
            return "Complete";
        // This is reached only for a reused snapshot. A non-zero tile_runs then selects the
        // wording about cached tile stages.
        return node.snapshot.tile_runs != 0 ? "Complete (includes cached tile stages)" : "Complete (reused)";
    case 4:
        return "Failed";
    case 5:
        return "Skipped";
    case 2:
        return "Running";
    // Every state without a case, whatever its number, reads as not processed.
    default:
        return "Not processed";
    }
}

// Rebuilds the three workflow lists and narrows the section flags to what the enabled nodes can
// produce. The flags must already be filled when this runs, since it can clear them but never sets
// one.
void collect_workflow_report_nodes(const WorkflowGraph& graph, ReportData& report)
{
    // The lists are emptied first, so calling this again on the same record does not repeat nodes,
    // stages or links.
    report.workflow_nodes.clear();
    report.stages.clear();
    report.workflow_links.clear();
    std::string error;
    std::vector<std::uint32_t> order = graph.topological_order(error);
    // When the graph gives no order, the enabled nodes are listed as they are stored, so the
    // report still shows every step.
    if (order.empty())
        for (const WorkflowNode& node : graph.nodes)
            if (node.enabled)
                order.push_back(node.id);
    // Holds pointers into graph.nodes, valid because the graph is constant for the whole call. If
    // two enabled nodes shared an id, emplace would keep the first.
    std::map<std::uint32_t, const WorkflowNode*> enabled;
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled)
            enabled.emplace(node.id, &node);

    for (std::uint32_t id : order) {
        // The order may name nodes that are disabled, and these are left out here.
        const auto found = enabled.find(id);
        if (found == enabled.end())
            continue;
        const WorkflowNode& node = *found->second;
        ReportWorkflowNode record;
        record.id = node.id;
        // A node without a name of its own appears under the display name of its type.
        record.name = node.name.empty() ? workflow_task_display_name(node.type) : node.name;
        record.family = workflow_task_category(node.type);
        record.description = workflow_tool_description(node.type);
        record.method_summary = workflow_node_method_summary(node);
        record.canvas_x = node.x;
        record.canvas_y = node.y;
        record.complete = node.run_state == 3;
        record.status = workflow_node_status(node);
        record.snapshot = node.snapshot;

        // The stage repeats the record's texts so that both lists tell the same story. It has to
        // be filled before the record is moved into its list below, because the move may leave
        // those strings empty.
        ReportStage stage;
        stage.name = record.name;
        stage.sub = record.family;
        stage.parameters = record.method_summary;
        stage.time_text = durationText(node.snapshot);
        stage.complete = record.complete;
        stage.status = record.status;
        report.workflow_nodes.push_back(std::move(record));
        report.stages.push_back(std::move(stage));
    }
    // Both ends must be enabled. A link to a disabled node is dropped and not bridged: with A to B
    // to C and B disabled, neither link remains and none from A to C is made.
    for (const WorkflowLink& link : graph.links)
        if (enabled.count(link.from_node) && enabled.count(link.to_node))
            report.workflow_links.push_back(ReportWorkflowLink{link.from_node, link.to_node});

    using T = WorkflowTaskType;
    // Each flag survives only if it was set before and a node of a matching kind is enabled. DTM
    // data found in a folder is therefore left out when the workflow has no DTM step.
    report.has_dtm = report.has_dtm && holdsKind(enabled, {T::Dtm, T::DtmAlias});
    report.has_chm = report.has_chm && holdsKind(enabled, {T::Chm, T::ChmTerrain});
    report.has_grid = report.has_grid && holdsKind(enabled, {T::GridMetrics});
    report.has_clips = report.has_clips && holdsKind(enabled, {T::Clip});
    // Either of the two tree steps is enough to keep the tree section.
    report.has_trees = report.has_trees && holdsKind(enabled, {T::TreeDetection, T::TreeMetrics});
    // Without a noise step a clipped plot's classes say nothing of noise removal.
    if (!holdsKind(enabled, {T::NoiseRemoval})) {
        // The path is cleared with the flag so that no later reader finds counts for a section
        // that is switched off.
        report.has_noise = false;
        report.noise_counts_path.clear();
    }
    // The metric tables come from Cloud Metrics tables, which in a workflow
    // run only a Cloud Metrics node writes.
    report.has_cloud_metrics = report.has_cloud_metrics && holdsKind(enabled, {T::CloudMetrics});
}

// Copies a section from other only where report has none, and then as a whole, so figures of two
// runs are never mixed within a section. An existing section is never overwritten. Six sections
// are handled; other flags, such as has_noise, keep their value.
void merge_missing_report_sections(ReportData& report, const ReportData& other)
{
    // A record without a point product of its own names the units of the
    // run whose products it takes.
    if (!report.has_dataset && (other.has_dataset || other.has_dtm))
        report.units = other.units;
    if (!report.has_dtm && other.has_dtm) {
        report.has_dtm = true;
        report.dtm_path = other.dtm_path;
        report.dtm_resolution = other.dtm_resolution;
        report.dtm_elevation_min = other.dtm_elevation_min;
        report.dtm_elevation_max = other.dtm_elevation_max;
        // A count of 0 means the other run does not know its ground points, so the count and
        // percentage already in the report stay.
        if (other.ground_points_used != 0) {
            report.ground_points_used = other.ground_points_used;
            report.ground_points_pct = other.ground_points_pct;
        }
    }
    // The raster path travels with the figures derived from it, so the height and cover shown
    // always belong to the raster drawn.
    if (!report.has_chm && other.has_chm) {
        report.has_chm = true;
        report.chm_path = other.chm_path;
        report.chm_resolution = other.chm_resolution;
        report.chm_height_max = other.chm_height_max;
        report.canopy_cover_pct = other.canopy_cover_pct;
    }
    if (!report.has_grid && other.has_grid) {
        report.has_grid = true;
        report.grid_path = other.grid_path;
        report.grid_size = other.grid_size;
        report.grid_cells = other.grid_cells;
        report.grid_mean_height = other.grid_mean_height;
        report.grid_metric_fields = other.grid_metric_fields;
    }
    // The medians and the per-plot lists they sit beside come from the same run, so the two cannot
    // disagree.
    if (!report.has_cloud_metrics && other.has_cloud_metrics) {
        report.has_cloud_metrics = true;
        report.plot_count = other.plot_count;
        report.median_mean_height = other.median_mean_height;
        report.median_max_height = other.median_max_height;
        report.median_cover = other.median_cover;
        report.plot_mean_heights = other.plot_mean_heights;
        report.plot_height_sds = other.plot_height_sds;
        report.plot_covers = other.plot_covers;
        report.plot_max_heights = other.plot_max_heights;
        report.plot_metric_fields = other.plot_metric_fields;
    }
    // Names, areas and counts of the plots are taken together; copying only some of them could
    // leave one plot's name beside another's numbers.
    if (!report.has_clips && other.has_clips) {
        report.has_clips = true;
        report.clip_areas_ha = other.clip_areas_ha;
        report.plot_names = other.plot_names;
        report.plot_point_counts = other.plot_point_counts;
        report.plot_ground_counts = other.plot_ground_counts;
        report.plot_vegetation_counts = other.plot_vegetation_counts;
        report.clip_mode = other.clip_mode;
        report.clip_shape = other.clip_shape;
        report.clip_sample_path = other.clip_sample_path;
        report.plot_label = other.plot_label;
        report.plot_returns = other.plot_returns;
        report.plot_height_min = other.plot_height_min;
        report.plot_height_max = other.plot_height_max;
        report.plot_profile_bin = other.plot_profile_bin;
    }
    // As above, the table path, the totals and the per-tree lists move as one set.
    if (!report.has_trees && other.has_trees) {
        report.has_trees = true;
        report.tree_table_path = other.tree_table_path;
        report.tree_count = other.tree_count;
        report.tallest_tree = other.tallest_tree;
        report.mean_crown_diameter = other.mean_crown_diameter;
        report.stems_per_ha = other.stems_per_ha;
        report.tree_samples = other.tree_samples;
        report.tree_heights = other.tree_heights;
        report.tree_crown_base_heights = other.tree_crown_base_heights;
        report.tree_crown_diameters = other.tree_crown_diameters;
        report.tree_metric_fields = other.tree_metric_fields;
        report.tree_positions = other.tree_positions;
    }
}

// Visits the nodes in stored order. Merging fills only what is absent, so the first folder that
// offers a section wins, and sections already in the report beat every folder.
void collect_node_folder_reports(const WorkflowGraph& graph, ReportData& report, bool catalogRun)
{
    std::set<fs::path> handled;
    for (const WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.output_directory.empty())
            continue;
        const fs::path folder(node.output_directory);
        std::error_code ec;
        // The error code form makes an unreadable or missing folder a plain skip instead of an
        // exception. Normalizing the path lets a/b/../c and a/c count as one, so a folder shared
        // by several nodes is read once; links on disk are not resolved.
        if (!fs::is_directory(folder, ec) || !handled.insert(folder.lexically_normal()).second)
            continue;
        const ReportData found = collect_report_data(folder, catalogRun, "", "", "", "0.1.8.11");
        merge_missing_report_sections(report, found);
    }
}

// Replaces the dataset facts of the report with those of the given files. Unlike the merge, it
// overwrites units, totals and elevations that are already there.
void summarize_report_sources(const std::vector<fs::path>& sources, ReportData& report)
{
    ReportPointFilesSummary files;
    // A failed summary leaves the report as it was, because nothing is written before this test.
    if (!report_summarize_point_files(sources, files))
        return;
    report.has_dataset = true;
    report.units = files.units;
    report.total_points = files.points;
    // The area is in square metres whatever the files' units, so 25000 gives 2.5 ha.
    report.area_ha = files.area_m2 / 10000.0;
    // Files without an extent have an area of 0; the test gives them a density of 0 instead of a
    // division by zero.
    report.point_density = files.area_m2 > 0.0 ? static_cast<double>(files.points) / files.area_m2 : 0.0;
    report.elevation_min = files.min_z;
    report.elevation_max = files.max_z;
    report.las_version = files.las_version;
    report.point_format = files.point_format;
    // The scales are of the files' own units.
    const ReportUnits& units = files.units;
    // One label at the end is enough when all axes share a unit, as in "1e-03 / 1e-03 / 1e-03 m".
    // When they differ, the label of x and y comes before the z scale, as in "1e-03 / 1e-03 ft /
    // 1e-03 m".
    report.xyz_scale = scaleText(files.scale_x) + " / " + scaleText(files.scale_y) +
                       (units.height == units.length ? " / " + scaleText(files.scale_z) + " " + units.length
                                                     : " " + units.length + " / " + scaleText(files.scale_z) + " " +
                                                           units.height);
    // A lowest return of 0 means no return numbers are known, and the range stays empty instead of
    // starting at zero.
    report.returns_range = files.lowest_return > 0 ? std::to_string(files.lowest_return) + "&ndash;" +
                                                         std::to_string(files.highest_return)
                                                   : std::string();
    // A coordinate system the report already knows is kept. Only an empty or "Unknown" entry is
    // replaced, and only when the files name one.
    if ((report.coordinate_system.empty() || report.coordinate_system == "Unknown") && !files.crs.empty())
        report.coordinate_system = files.crs;
    // A single source is shown by its file name, while several are shown only by their number,
    // such as "12 LAS/LAZ files".
    report.source_file =
        sources.size() == 1 ? sources.front().filename().string() : std::to_string(sources.size()) + " LAS/LAZ files";
}

} // namespace tarvik
