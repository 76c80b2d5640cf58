/*
 * Edits the node graph and puts it in running order. add_node hands out ids, connect finds
 * matching ports by data kind and accepts a link only if topological_order still covers all nodes,
 * and remove_node takes a node's links away with it. The nodes and links vectors are the shared
 * state; links refer to nodes by id, so growing or reordering the vectors does not break them.
 */
#include "workflow/workflow_graph.h"

#include <algorithm>
#include <unordered_map>

namespace tarvik {

namespace {

// Callers may pass null when they do not need the message.
void set_error(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// An input takes at most one link, whereas an output may feed several.
bool input_taken(const std::vector<WorkflowLink>& links, std::uint32_t to, const std::string& port)
{
    return std::any_of(links.begin(), links.end(),
                       [&](const WorkflowLink& l) { return l.to_node == to && l.to_port == port; });
}

// The first match in port order wins. The result points into the vector passed in, so that vector
// must outlive its use.
const WorkflowPort* first_compatible_output(const std::vector<WorkflowPort>& outputs, WorkflowDataKind kind)
{
    for (const WorkflowPort& port : outputs)
        if (workflow_kinds_compatible(port.kind, kind))
            return &port;
    return nullptr;
}

} // namespace

// The pointer refers to an element of nodes, so adding or removing nodes can invalidate it.
const WorkflowNode* WorkflowGraph::find_node(std::uint32_t id) const
{
    for (const WorkflowNode& node : nodes)
        if (node.id == id)
            return &node;
    return nullptr;
}

WorkflowNode* WorkflowGraph::find_node(std::uint32_t id)
{
    // Casting const away is allowed here because this overload runs on a graph that is not const.
    return const_cast<WorkflowNode*>(static_cast<const WorkflowGraph*>(this)->find_node(id));
}

std::uint32_t WorkflowGraph::add_node(WorkflowTaskType type, float x, float y)
{
    WorkflowNode node;
    // Ids only count upwards, so the id of a removed node is not given out again until clear or
    // load resets the counter.
    node.id = next_node_id++;
    node.type = type;
    node.name = workflow_task_display_name(type);
    node.x = x;
    node.y = y;
    // Resolution, buffer, threshold and method are shared fields whose meaning depends on the
    // task: for CanopyGap, resolution and buffer hold areas, not a cell size and a distance.
    switch (type) {
    case WorkflowTaskType::Chm:
    case WorkflowTaskType::ChmTerrain:
        node.resolution = 0.5;
        break;
    case WorkflowTaskType::TreeMetrics:
        node.method = 1;
        break;
    case WorkflowTaskType::HomogenizeDensity:
        node.method = 1;
        node.resolution = 20.0; // cell size in m
        node.threshold = 4.0;   // target points per m²
        break;
    case WorkflowTaskType::Contours:
        node.resolution = 5.0;
        node.threshold = 0.0;
        node.method = 0;
        break;
    case WorkflowTaskType::CanopyGap:
        node.resolution = 1.0;   // minimum gap area, m²
        node.buffer = 10000.0;   // maximum gap area, m²
        node.threshold = 10.0;   // height threshold, m
        node.method = 8;         // 8-neighbour connectivity
        break;
    default:
        break;
    }
    node.catalog_capable = type != WorkflowTaskType::CanopyGap;
    nodes.push_back(std::move(node));
    return nodes.back().id;
}

bool WorkflowGraph::connect(std::uint32_t from, std::uint32_t to, const std::string& to_port, std::string* error)
{
    const WorkflowNode* source = find_node(from);
    const WorkflowNode* target = find_node(to);
    // Linking a node to itself is refused here too, with the same message.
    if (from == to || !source || !target) {
        set_error(error, "Connection references a missing node.");
        return false;
    }
    const std::vector<WorkflowPort> outputs = workflow_output_ports(source->type);
    const std::vector<WorkflowPort> inputs = workflow_input_ports(target->type);

    WorkflowLink link{from, to, {}, {}};
    if (!to_port.empty()) {
        const auto input = std::find_if(inputs.begin(), inputs.end(),
                                        [&](const WorkflowPort& p) { return p.key == to_port; });
        if (input == inputs.end()) {
            set_error(error, "Target port '" + to_port + "' does not exist.");
            return false;
        }
        if (input_taken(links, to, to_port)) {
            set_error(error, "Input '" + input->label + "' is already connected.");
            return false;
        }
        const WorkflowPort* output = first_compatible_output(outputs, input->kind);
        if (!output) {
            set_error(error, "Incompatible connection: '" + source->name + "' cannot supply " + input->label + ".");
            return false;
        }
        link.from_port = output->key;
        link.to_port = input->key;
    } else {
        bool found = false;
        // Required inputs are tried before optional ones, whatever their order in the port list.
        // If an optional input is listed first and a required one second, and both match, the
        // required one gets the link.
        for (const bool required_pass : {true, false}) {
            for (const WorkflowPort& input : inputs) {
                if (input.required != required_pass || input_taken(links, to, input.key))
                    continue;
                if (const WorkflowPort* output = first_compatible_output(outputs, input.kind)) {
                    link.from_port = output->key;
                    link.to_port = input.key;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
        if (!found) {
            set_error(error, "No compatible unconnected input on '" + target->name + "'.");
            return false;
        }
    }

    // The link is added first because topological_order works on the member vector. If it closes a
    // cycle, it is still the last element, and pop_back restores the former state.
    links.push_back(std::move(link));
    std::string order_error;
    if (topological_order(order_error).size() < nodes.size()) {
        links.pop_back();
        set_error(error, order_error);
        return false;
    }
    if (error)
        error->clear();
    return true;
}

void WorkflowGraph::remove_node(std::uint32_t id)
{
    std::erase_if(nodes, [id](const WorkflowNode& n) { return n.id == id; });
    // A link left behind would name a missing node, and topological_order would then fail for the
    // whole graph.
    std::erase_if(links, [id](const WorkflowLink& l) { return l.from_node == id || l.to_node == id; });
}

void WorkflowGraph::clear()
{
    nodes.clear();
    links.clear();
    next_node_id = 1;
}

// Repeatedly takes a node whose inputs are all done. An empty result means an error or an empty
// graph, so callers compare its size with the number of nodes.
std::vector<std::uint32_t> WorkflowGraph::topological_order(std::string& error) const
{
    // Position of each id in `nodes`; with duplicate ids the first node holds.
    std::unordered_map<std::uint32_t, std::size_t> position;
    position.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        position.emplace(nodes[i].id, i);

    std::vector<std::size_t> in_degree(nodes.size(), 0);
    std::vector<std::vector<std::size_t>> successors(nodes.size());
    for (const WorkflowLink& link : links) {
        const auto from = position.find(link.from_node);
        const auto to = position.find(link.to_node);
        if (from == position.end() || to == position.end()) {
            error = "A link references a missing node.";
            return {};
        }
        // Two links between the same pair of nodes count twice here and appear twice among the
        // successors, so the count still comes down to zero.
        ++in_degree[to->second];
        successors[from->second].push_back(to->second);
    }

    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (in_degree[i] == 0)
            ready.push_back(i);

    std::vector<std::uint32_t> order;
    order.reserve(nodes.size());
    while (!ready.empty()) {
        // Taking the lowest position makes the order repeatable and close to that of nodes. With
        // A, B, C and a link from C to A, positions 1 and 2 are ready first, and the result is B,
        // C, A.
        const auto next = std::min_element(ready.begin(), ready.end());
        const std::size_t index = *next;
        ready.erase(next);
        order.push_back(nodes[index].id);
        for (const std::size_t successor : successors[index])
            if (--in_degree[successor] == 0)
                ready.push_back(successor);
    }
    // Nodes on a cycle, and those behind it, keep a count above zero and are missing from the
    // order. The partial order is not returned.
    if (order.size() < nodes.size()) {
        error = "Workflow contains a cycle.";
        return {};
    }
    error.clear();
    return order;
}

} // namespace tarvik
