/*
 * Lays out a workflow by turning its links into neighbour lists, giving each node a level and each
 * level a column, then reordering the rows by the mean height of their neighbours. The layout
 * works on positions in graph.nodes rather than on ids, so the node list must not change while it
 * runs. The topology signature and the marking of stale nodes walk the links on their own and
 * share no state with the layout except the graph passed in.
 */
#include "editor/flow_arrangement.h"

#include <algorithm>
#include <map>
#include <vector>

#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

constexpr std::int32_t kPending = 1;

// Places the nodes of one column top-down, centred on the tallest column.
void placeColumn(WorkflowGraph& graph, const std::vector<std::size_t>& column, std::size_t columnIndex,
                 std::size_t tallest)
{
    // `tallest` must be at least m, because the unsigned subtraction below would wrap otherwise.
    // With one node beside a column of three, the offset is 178 * 2 / 2 = 178, level with the
    // middle one of the rows at 0, 178 and 356.
    const std::size_t m = column.size();
    for (std::size_t k = 0; k < m; ++k) {
        WorkflowNode& node = graph.nodes[column[k]];
        node.x = kFlowArrangeColumnPitch * static_cast<float>(columnIndex);
        node.y = kFlowArrangeRowPitch * static_cast<float>(k) +
                 kFlowArrangeRowPitch * static_cast<float>(tallest - m) / 2.0f;
    }
}

} // namespace

void tarvikFlowArrangeNodes(WorkflowGraph& graph)
{
    const std::size_t n = graph.nodes.size();
    if (n == 0)
        return;
    std::map<std::uint32_t, std::size_t> indexOf;
    // emplace keeps the first entry, so if two nodes carry the same id the links attach to the
    // earlier one.
    for (std::size_t i = 0; i < n; ++i)
        indexOf.emplace(graph.nodes[i].id, i);
    std::vector<std::vector<std::size_t>> predecessors(n), successors(n);
    for (const WorkflowLink& link : graph.links) {
        const auto from = indexOf.find(link.from_node);
        const auto to = indexOf.find(link.to_node);
        // Links to unknown ids have no index to use, and a node linked to itself would raise its
        // own level on every pass.
        if (from == indexOf.end() || to == indexOf.end() || from->second == to->second)
            continue;
        predecessors[to->second].push_back(from->second);
        successors[from->second].push_back(to->second);
    }

    std::vector<std::size_t> level(n, 0);
    // Longest path from a source; at most n + 1 passes, so a cycle ends too.
    for (std::size_t pass = 0; pass <= n; ++pass) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t p : predecessors[i]) {
                // Keeping the larger value gives the longest path: with A to B, B to C and A to C,
                // node C ends at level 2, not 1, so no link runs backwards.
                if (level[p] + 1 > level[i]) {
                    level[i] = level[p] + 1;
                    changed = true;
                }
            }
        }
        // Without a cycle the levels settle and the loop leaves here. Inside a cycle each pass
        // raises them again until the pass limit, so those levels reflect the number of passes and
        // not a path length.
        if (!changed)
            break;
    }
    // A source that feeds only late nodes stands just before its first consumer.
    for (std::size_t i = 0; i < n; ++i) {
        // Only sources with consumers move; a node without links stays in column 0.
        if (!predecessors[i].empty() || successors[i].empty())
            continue;
        // A source feeding nodes at levels 3 and 5 moves from 0 to 2. Its consumers have a
        // predecessor and so are not moved by this loop, which makes the order of the nodes
        // irrelevant.
        std::size_t nearest = level[successors[i].front()];
        for (std::size_t s : successors[i])
            nearest = std::min(nearest, level[s]);
        level[i] = nearest > 0 ? nearest - 1 : 0;
    }

    const std::size_t columnCount = *std::max_element(level.begin(), level.end()) + 1;
    std::vector<std::vector<std::size_t>> columns(columnCount);
    for (std::size_t i = 0; i < n; ++i)
        columns[level[i]].push_back(i);
    std::size_t tallest = 0;
    for (const auto& column : columns)
        tallest = std::max(tallest, column.size());
    // The sweeps below read the nodes' y, so each column needs a first placement in list order
    // before them.
    for (std::size_t c = 0; c < columnCount; ++c)
        placeColumn(graph, columns[c], c, tallest);

    // Divides by the list's size, so callers pass only lists that are not empty.
    auto meanY = [&graph](const std::vector<std::size_t>& indexes) {
        double sum = 0.0;
        for (std::size_t i : indexes)
            sum += graph.nodes[i].y;
        return sum / static_cast<double>(indexes.size());
    };
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (std::size_t c = 0; c < columnCount; ++c) {
            std::vector<std::pair<double, std::size_t>> keyed;
            for (std::size_t i : columns[c]) {
                double key = graph.nodes[i].y;
                // Predecessors take precedence; successors serve only for sources, and an unlinked
                // node keeps its own height as key.
                if (!predecessors[i].empty())
                    key = meanY(predecessors[i]);
                else if (!successors[i].empty())
                    key = meanY(successors[i]);
                keyed.emplace_back(key, i);
            }
            // Only the keys are compared, so nodes with equal means keep their present order.
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t k = 0; k < keyed.size(); ++k)
                columns[c][k] = keyed[k].second;
            // Placing the column at once lets the columns after it sort by the new heights within
            // the same sweep.
            placeColumn(graph, columns[c], c, tallest);
        }
    }
}

std::string tarvikFlowTopologySignature(const WorkflowGraph& graph)
{
    std::vector<std::uint32_t> ids;
    for (const WorkflowNode& node : graph.nodes)
        ids.push_back(node.id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> links;
    for (const WorkflowLink& link : graph.links)
        links.push_back(std::to_string(link.from_node) + ">" + std::to_string(link.to_node) + ":" + link.from_port +
                        ":" + link.to_port);
    // Links sort as text, so "10>" comes before "2>"; that is enough, since equal graphs sort
    // alike. Nodes 3 and 1 with one link from port "a" to port "b" give "1,3,|1>3:a:b;".
    std::sort(links.begin(), links.end());
    std::string out;
    for (std::uint32_t id : ids)
        out += std::to_string(id) + ",";
    out += "|";
    for (const std::string& link : links)
        out += link + ";";
    return out;
}

void tarvikFlowMarkDownstreamStale(WorkflowGraph& graph, std::uint32_t changedId)
{
    // Serves as both queue and visited list: entries stay in it, so a node reached twice or
    // through a cycle is handled once. It grows during the loop, hence the index and the copied id
    // instead of iterators or references.
    std::vector<std::uint32_t> work{changedId};
    for (std::size_t at = 0; at < work.size(); ++at) {
        const std::uint32_t id = work[at];
        if (WorkflowNode* node = graph.find_node(id)) {
            node->run_state = kPending;
            node->progress = 0.0f;
            // Both flags are overwritten, so a downstream node loses an earlier modified mark.
            node->modified = id == changedId;
            node->needs_update = id != changedId;
        }
        for (const WorkflowLink& link : graph.links)
            if (link.from_node == id && std::find(work.begin(), work.end(), link.to_node) == work.end())
                work.push_back(link.to_node);
    }
}

} // namespace tarvik
