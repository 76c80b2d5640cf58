/*
 * Builds the strings that tell whether earlier results still fit: a text of one node's settings, a
 * hash per graph node, and two forms that describe point-cloud sources or input files. Stage
 * hashes combine the node text with the hashes of the nodes linked into it, so a change is passed
 * on downstream. Files are judged by path, size and time, not by content, and are looked up on
 * disk at each call.
 */
#include "workflow/result_signatures.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "workflow/execution_plan.h"
#include "workflow/parameter_text_metrics.h"
#include "workflow/parameter_text_trees.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// The error_code overload reports a missing or unreadable file without throwing; the caller gets
// nullopt instead.
std::optional<std::uint64_t> file_size_of(const fs::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// A fact that cannot be read is left out, so a file that appears later changes the signature.
void append_file_facts(std::ostringstream& out, const std::string& path)
{
    if (path.empty())
        return;
    if (const auto size = file_size_of(path))
        out << "|file_size=" << *size;
    if (const auto time = file_time_ticks(path))
        out << "|file_time=" << *time;
}

} // namespace

std::string workflow_node_signature(const WorkflowNode& node)
{
    std::ostringstream out;
    // A new stream starts with the global locale, which could group digits or use a decimal comma.
    // The classic one keeps 1234.5 the same everywhere.
    out.imbue(std::locale::classic());
    out << static_cast<std::int32_t>(node.type) << '|' << (node.enabled ? 1 : 0) << '|';
    // Seventeen digits keep different doubles apart. The default six would print 0.1234567 and
    // 0.1234568 both as 0.123457.
    out.precision(17);
    out << node.resolution << '|' << node.buffer << '|' << node.threshold << '|' << node.method << '|'
        << node.chm_method << '|' << node.pitfree_thresholds << '|' << node.subcircle_radius << '|'
        << node.tin_max_edge << '|' << node.pitfree_base_max_edge << '|' << node.pitfree_upper_max_edge << '|'
        << node.tool_state_json << '|' << node.spikefree_freeze_distance << '|' << node.spikefree_height_buffer
        << '|' << node.idw_k << '|' << node.idw_power << '|' << node.idw_max_radius << '|'
        << (node.retain_highest_first_return ? 1 : 0) << '|' << (node.clip_to_lidar_support ? 1 : 0) << '|'
        << node.lidar_support_buffer << '|' << (node.lidar_support_flag ? 1 : 0) << '|' << node.input_file << '|'
        << node.polygon_file << '|' << node.polygon_name_attribute << '|' << node.output_directory << '|'
        << node.node_settings << '|';
    out << terrain_cache_key(node);
    // The metric and noise nodes keep their settings in blocks of their own;
    // a changed cell size or threshold must run the node again. Other kinds
    // keep the text they always had, so their cached results stay valid.
    switch (node.type) {
    case WorkflowTaskType::GridMetrics:
        out << "|grid=" << grid_metrics_params_to_text(node.grid_metrics);
        break;
    case WorkflowTaskType::CloudMetrics:
        out << "|cloud=" << cloud_metrics_params_to_text(node.cloud_metrics);
        break;
    case WorkflowTaskType::NoiseRemoval:
        out << "|noise=" << noise_params_to_text(node.noise);
        break;
    case WorkflowTaskType::TreeMetrics:
        out << "|tree_metrics=" << tree_metrics_params_to_text(node.tree_analysis);
        break;
    default:
        break;
    }
    append_file_facts(out, node.input_file);
    append_file_facts(out, node.polygon_file);
    return out.str();
}

std::unordered_map<std::int32_t, std::string> workflow_stage_signatures(const WorkflowGraph& graph,
                                                                        const std::string& base)
{
    std::unordered_map<std::int32_t, std::string> hashes;
    std::string error;
    // Sources come before their targets in this order, so the upstream hashes are ready when a
    // node needs them.
    for (const std::uint32_t id : graph.topological_order(error)) {
        const WorkflowNode* node = graph.find_node(id);
        if (node == nullptr)
            continue;
        std::vector<std::pair<std::int32_t, std::string>> upstream;
        for (const WorkflowLink& link : graph.links) {
            if (link.to_node != id)
                continue;
            const auto found = hashes.find(static_cast<std::int32_t>(link.from_node));
            if (found != hashes.end())
                upstream.emplace_back(found->first, found->second);
        }
        // Sorting by source id makes the hash independent of the order of graph.links: sources 7
        // and 3 are added as 3, then 7. Two links from one source carry the same hash, so their
        // order does not matter.
        std::sort(upstream.begin(), upstream.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text = base + "|" + workflow_node_signature(*node);
        for (const auto& [source, hash] : upstream)
            text += "|" + std::to_string(source) + ":" + hash;
        hashes[static_cast<std::int32_t>(id)] = signature_hash_hex(text);
    }
    return hashes;
}

// Unlike input_files_fingerprint, this still gives a signature when a file's size or time is
// unreadable; the point total and path remain. The order of source_paths counts.
std::string point_cloud_signature(const PointCloud& cloud)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << cloud.point_total;
    for (const fs::path& path : cloud.source_paths) {
        out << '|' << path.string();
        if (const auto size = file_size_of(path))
            out << ':' << *size;
        if (const auto time = file_time_ticks(path))
            out << ':' << *time;
    }
    return signature_hash_hex(out.str());
}

std::string input_files_fingerprint(const std::vector<fs::path>& paths)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (const fs::path& path : paths) {
        const auto size = file_size_of(path);
        const auto time = file_time_ticks(path);
        // One unreadable file voids the whole fingerprint. An empty path list also gives an empty
        // string, so the caller cannot tell the two apart.
        if (!size || !time)
            return {};
        out << path.string() << '|' << *size << '|' << *time << '\n';
    }
    return out.str();
}

} // namespace tarvik
