// Validation of a workflow before it runs: structure first (order, links),
// then every enabled node in turn; the first problem ends the check.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "metrics/voxel_common.h"
#include "workflow/parameter_text.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// A path whose status cannot be determined counts as missing; an existing
// folder passes.
bool path_exists(const std::string& path)
{
    // The overload with an error code reports a failure instead of throwing, so an unreadable path
    // ends as a validation message and not as an exception out of validate.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), ec);
    if (ec)
        return false;
    return status.type() != std::filesystem::file_type::none &&
           status.type() != std::filesystem::file_type::not_found;
}

// The result points into `ports`, or is null when no key matches. The vector must outlive the
// pointer, which is why callers keep port lists in local variables instead of passing a temporary.
const WorkflowPort* find_port(const std::vector<WorkflowPort>& ports, std::string_view key)
{
    for (const WorkflowPort& port : ports)
        if (port.key == key)
            return &port;
    return nullptr;
}

// Upstream searches over the links, walked backwards. A disabled node passes
// its inputs through; an id met again on the current path ends that branch.
class UpstreamSearch {
public:
    // Keeps a reference, so the graph must outlive the search and stay unchanged during it. Both
    // searches pop what they push before returning, so one object can serve any number of
    // questions in turn.
    explicit UpstreamSearch(const WorkflowGraph& graph) : graph_(graph) {}

    // Does output `port` of node `id` deliver data of `kind`?
    bool supplies(std::uint32_t id, const std::string& port, WorkflowDataKind kind)
    {
        const WorkflowNode* node = graph_.find_node(id);
        if (!node || on_path(id))
            return false;
        // Kept in a local because `output` points into it.
        const std::vector<WorkflowPort> outputs = workflow_output_ports(node->type);
        const WorkflowPort* output = find_port(outputs, port);
        // The output must carry the wanted kind even when the node is disabled, so a disabled node
        // can only stand in for data it would itself have produced.
        if (!output ||
            (output->kind != WorkflowDataKind::AnyProduct && kind != WorkflowDataKind::AnyProduct && output->kind != kind))
            return false;
        // An enabled node counts as a supplier by its declared output alone. Whether its own
        // inputs are met is settled when validate reaches that node.
        if (node->enabled)
            return true;
        // Pass-through of a disabled node. Noise removal asked for a point cloud continues to
        // whatever feeds its "cloud" input. A disabled DTM node asked for a DTM finds only a
        // point-cloud input, which does not suit, and so supplies nothing.
        const std::vector<WorkflowPort> inputs = workflow_input_ports(node->type);
        path_.push_back(id);
        bool found = false;
        for (const WorkflowLink& link : graph_.links) {
            if (link.to_node != id)
                continue;
            const WorkflowPort* input = find_port(inputs, link.to_port);
            // The kind first asked for travels unchanged through the chain, so several disabled
            // nodes in a row still have to end at an enabled node delivering that kind.
            if (input && workflow_kinds_compatible(input->kind, kind) && supplies(link.from_node, link.from_port, kind)) {
                found = true;
                break;
            }
        }
        // Taken off again so that another branch may pass through the same node; only a repeat
        // within one branch is a loop.
        path_.pop_back();
        return found;
    }

    // Does node `id` deliver heights above ground?
    bool height_above_ground(std::uint32_t id)
    {
        const WorkflowNode* node = graph_.find_node(id);
        if (!node || on_path(id))
            return false;
        // An enabled LAS input settles the question by its declared domain, since nothing lies
        // upstream of it. Disabled nodes skip both of these tests and are walked through.
        if (node->enabled && node->type == WorkflowTaskType::InputLas)
            return node->vertical_domain == 1;
        if (node->enabled && is_height_normalization_task(node->type))
            return true;
        // Other tools are taken to keep the heights of the cloud they receive, so the walk follows
        // "cloud" links only. For input (domain 0), normalisation, noise removal, CHM, the answer
        // is true at the normalisation node; with that node disabled the walk reaches the input
        // and answers false.
        path_.push_back(id);
        bool found = false;
        for (const WorkflowLink& link : graph_.links) {
            if (link.to_node == id && link.to_port == "cloud" && height_above_ground(link.from_node)) {
                found = true;
                break;
            }
        }
        path_.pop_back();
        return found;
    }

private:
    bool on_path(std::uint32_t id) const { return std::find(path_.begin(), path_.end(), id) != path_.end(); }

    const WorkflowGraph& graph_;
    // Ids on the branch being walked, not all nodes seen so far; empty between top-level calls.
    std::vector<std::uint32_t> path_;
};

// Pit-free thresholds: a comma-separated ascending list of numbers. Empty
// when the list is sound, otherwise the message tail after the node name.
std::string pitfree_problem(const std::string& text)
{
    // The items are views into `text`, so no characters are copied and `text` must stay alive
    // while they are used.
    std::vector<std::string_view> items;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Without a comma, find gives npos and substr takes all that is left. "0,2,5" therefore
        // yields "0", "2" and "5", and the loop ends by the break.
        items.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1); // a trailing comma leaves nothing behind it
    }
    if (items.empty())
        return "' requires at least one pit-free threshold.";
    std::optional<double> previous;
    for (const std::string_view item : items) {
        double value = 0.0;
        if (!parameter_text_to_double(item, value))
            return "' contains an invalid pit-free threshold.";
        // Equal neighbours are accepted: "0,2,2" passes, while "0,5,2" stops at the last item
        // because 2 is less than 5.
        if (previous && value < *previous)
            return "' pit-free thresholds must be sorted ascending.";
        previous = value;
    }
    return {};
}

// Polygon clipping of a Clip node: on when its tool state says "geometry": 1,
// or, without that member, whenever a polygon path is known.
bool clip_uses_polygons(const WorkflowNode& node, const std::string& path)
{
    if (!node.tool_state_json.empty()) {
        const CPLJSONObject state = node_settings_json(node.tool_state_json);
        if (const std::optional<CPLJSONObject> geometry = json_member(state, "geometry")) {
            std::int32_t value = 0;
            // Once the member exists it decides alone: 0, or a value that cannot be read as an
            // integer, turns polygon clipping off even when a polygon path is known.
            return json_int32(*geometry, value) && value == 1;
        }
    }
    return !path.empty();
}

} // namespace

bool WorkflowGraph::validate(std::string& message, std::uint32_t* node_id) const
{
    if (node_id)
        *node_id = 0;
    // A short order means the ordering failed, and `message` already holds its reason. This comes
    // first so that the node checks work on a graph without cycles or links to missing nodes. An
    // empty graph passes, as 0 is not less than 0.
    if (topological_order(message).size() < nodes.size())
        return false;

    UpstreamSearch upstream(*this);
    // Nodes are checked in the order they were added, not in execution order, so the problem
    // reported is that of the earliest added node at fault.
    for (const WorkflowNode& node : nodes) {
        if (!node.enabled)
            continue;
        // Returns false so that a check can report and leave in one statement. The caller may have
        // passed no node_id.
        const auto fail = [&](std::string text) {
            message = std::move(text);
            if (node_id)
                *node_id = node.id;
            return false;
        };
        // The opening quote is left unclosed on purpose: each text appended to the prefix starts
        // with the closing one, including those from pitfree_problem.
        const std::string prefix = "Node '" + node.name;
        const WorkflowTaskType type = node.type;
        const std::vector<WorkflowPort> inputs = workflow_input_ports(type);

        // Required inputs, each supplied by an enabled upstream node.
        for (const WorkflowPort& port : inputs) {
            if (!port.required)
                continue;
            // One suitable link is enough. It must name this port's key, and its source must
            // deliver the kind, directly or through disabled nodes.
            const bool supplied = std::any_of(links.begin(), links.end(), [&](const WorkflowLink& l) {
                return l.to_node == node.id && l.to_port == port.key && upstream.supplies(l.from_node, l.from_port, port.kind);
            });
            if (!supplied)
                return fail(prefix + "' is missing required input: " + port.label + ".");
        }

        // Incoming links name real ports of compatible kinds.
        for (const WorkflowLink& link : links) {
            // This looks at the declared ports of the direct source, enabled or not, whereas the
            // check above asks whether data really arrives. It also covers links into optional
            // inputs, which that check passes over.
            if (link.to_node != node.id)
                continue;
            const WorkflowNode* source = find_node(link.from_node);
            const WorkflowPort* input = find_port(inputs, link.to_port);
            if (!source || !input)
                return fail(prefix + "' contains an invalid input connection.");
            const std::vector<WorkflowPort> outputs = workflow_output_ports(source->type);
            const WorkflowPort* output = find_port(outputs, link.from_port);
            if (!output || !workflow_kinds_compatible(output->kind, input->kind))
                return fail("Incompatible connection into '" + node.name + "': " + input->label + " expects " +
                            workflow_data_kind_name(input->kind) + ".");
        }

        // The "chm" port is optional in the port table because only some methods use it, so the
        // requirement has to be tested here, once the method is known.
        if (type == WorkflowTaskType::TreeDetection && tree_method_needs_chm(node.method)) {
            const bool has_chm = std::any_of(links.begin(), links.end(), [&](const WorkflowLink& l) {
                return l.to_node == node.id && l.to_port == "chm" &&
                       upstream.supplies(l.from_node, l.from_port, WorkflowDataKind::ChmRaster);
            });
            if (!has_chm)
                return fail(prefix + "': selected method '" + tree_method_display_name(node.method) +
                            "' requires a CHM input. Connect a CHM product or choose a point-cloud method (Li 2012, "
                            "Ferraz AMS3D, or AMS3D_v2).");
        }

        // The required-input check has shown that a point cloud arrives, but not that its Z values
        // are heights above ground. The end test must come before `first` is dereferenced.
        if (is_chm_task(type)) {
            const auto first = std::find_if(links.begin(), links.end(), [&](const WorkflowLink& l) {
                return l.to_node == node.id && l.to_port == "cloud";
            });
            if (first == links.end() || !upstream.height_above_ground(first->from_node))
                return fail(prefix + "' requires normalized height-above-ground points. Connect Height Normalization, or set the "
                                     "Input LAS/LAZ vertical domain to 'Height above ground \u2014 already normalized'.");
        }

        if (type == WorkflowTaskType::InputVector || type == WorkflowTaskType::InputRaster ||
            type == WorkflowTaskType::InputFieldTable) {
            if (node.input_file.empty())
                return fail(prefix + "' requires a selected input file.");
            if (!path_exists(node.input_file))
                return fail(prefix + "' input file does not exist: " + node.input_file);
        }

        // NaN counts as out of range in the numeric checks below.
        if ((is_dtm_task(type) || is_chm_task(type) || type == WorkflowTaskType::GridMetrics) &&
            !(node.resolution > 0.0))
            return fail(prefix + "' requires resolution > 0.");

        // Applies to every enabled node, whatever its type. For Canopy Gap it also ensures that
        // the maximum area is not negative.
        if (!(node.buffer >= 0.0))
            return fail(prefix + "' requires a non-negative buffer.");

        // Here resolution is the minimum area and buffer the maximum. Equal bounds pass, such as
        // 10 and 10, while 10 and 5 fail. Writing the comparisons as negations makes NaN fail as
        // well.
        if (type == WorkflowTaskType::CanopyGap &&
            (!std::isfinite(node.threshold) || !(node.resolution >= 0.0) || !(node.resolution <= node.buffer) ||
             (node.method != 4 && node.method != 8)))
            return fail(prefix + "' requires a finite height threshold, maximum area >= minimum area, and 4- or "
                                 "8-neighbor connectivity.");

        if (type == WorkflowTaskType::Clip) {
            // The file chosen in the tool wins over a linked one. Otherwise the path stored in the
            // node linked to "vector" is used, and the search stops at the first such link even if
            // that path is empty.
            std::string path = node.polygon_file;
            if (path.empty()) {
                for (const WorkflowLink& link : links) {
                    if (link.to_node != node.id || link.to_port != "vector")
                        continue;
                    if (const WorkflowNode* source = find_node(link.from_node)) {
                        path = source->input_file;
                        break;
                    }
                }
            }
            // The path is examined only when polygons are in use, so a stale file name does not
            // block a Clip node whose state selects another geometry. An empty path can get this
            // far only through "geometry": 1.
            if (clip_uses_polygons(node, path)) {
                if (path.empty())
                    return fail(prefix + "' uses polygon clipping but no polygon/vector file is selected in the tool "
                                         "or connected as a reusable input.");
                if (!path_exists(path))
                    return fail(prefix + "' polygon/vector file does not exist: " + path);
            }
        }

        if (type == WorkflowTaskType::PixelModeling || type == WorkflowTaskType::AreaBasedModeling) {
            // Only the calibration source in use is checked, and any value other than 1 counts as
            // plot polygons. An empty path is let through here; a path that is given must exist.
            if (node.calibration_source == 1 && !node.calibration_spreadsheet.empty() &&
                !path_exists(node.calibration_spreadsheet))
                return fail(prefix + "' calibration spreadsheet does not exist.");
            if (node.calibration_source != 1 && !node.plot_polygon_file.empty() && !path_exists(node.plot_polygon_file))
                return fail(prefix + "' calibration polygon file does not exist.");
            // Tests that both settings are filled in, not that the file exists.
            if (node.stand_summaries && (node.stand_polygon_file.empty() || node.stand_id_field.empty()))
                return fail(prefix + "' requires a stand polygon file and stand ID field when stand summaries are "
                                     "enabled.");
        }

        if (is_chm_task(type)) {
            // Checked for every CHM method, not just when IDW is chosen. A radius of 0 is allowed
            // because it means unlimited.
            if (node.idw_k < 1 || !(node.idw_power > 0.0) || !(node.idw_max_radius >= 0.0))
                return fail(prefix + "' has invalid CHM IDW parameters.");
            // Unlike the IDW tests, these also refuse infinity. The distance must be above 0,
            // while a height buffer of exactly 0 is accepted.
            if (node.chm_method == "spikefree" &&
                (!std::isfinite(node.spikefree_freeze_distance) || node.spikefree_freeze_distance <= 0.0 ||
                 !std::isfinite(node.spikefree_height_buffer) || node.spikefree_height_buffer < 0.0))
                return fail("Invalid spike-free distance or height buffer");
            if (node.chm_method == "pitfree") {
                const std::string problem = pitfree_problem(node.pitfree_thresholds);
                if (!problem.empty())
                    return fail(prefix + problem);
            }
        }
    }
    // Success always leaves an empty message, and node_id keeps the 0 written at the start.
    message.clear();
    return true;
}

} // namespace tarvik
