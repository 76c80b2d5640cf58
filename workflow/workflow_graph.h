#pragma once
// The in-memory model of one workflow: the tool nodes in the order they were
// added, the typed links between their ports and the counter that hands out
// node identifiers. Editing operations keep the graph sound (unique ids, one
// link per input, compatible kinds, no cycle) and leave it unchanged when
// they fail. The graph has no lock: one thread at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "workflow/workflow_node.h"

namespace tarvik {

struct WorkflowLink {
    std::uint32_t from_node = 0;
    std::uint32_t to_node = 0;
    std::string from_port; // key of an output port of the source's type
    std::string to_port;   // key of an input port of the target's type
};

// A step of the execution plan: one node, or consecutive terrain nodes (ground
// filtering, DTM, height normalisation) or canopy-raster nodes (Grid metrics,
// CHM) that run together.
struct ExecutionGroup {
    std::int32_t kind = 0; // 0 single node, 1 fused terrain, 2 fused canopy raster
    std::vector<std::uint32_t> node_ids;
    bool fused = false;
    bool terrain = false;
    bool single = true;
};

struct WorkflowGraph {
    std::vector<WorkflowNode> nodes; // insertion order: the tie-break of every ordering
    std::vector<WorkflowLink> links;
    std::uint32_t next_node_id = 1;
    // Notice of the last load (tools that were removed); only load fills it.
    std::string load_notice;

    // Adds a node with its type's defaults and returns its id.
    std::uint32_t add_node(WorkflowTaskType type, float x, float y);
    // Links the first output of `from` whose kind suits the input `to_port` of
    // `to`; an empty port key picks the first free compatible input (required
    // inputs first). On false `error`, when given, holds the reason.
    bool connect(std::uint32_t from, std::uint32_t to, const std::string& to_port = {}, std::string* error = nullptr);
    bool connect_first_compatible(std::uint32_t from, std::uint32_t to) { return connect(from, to); }
    // Removes the node and every link that names the id; ids are never reused.
    void remove_node(std::uint32_t id);
    void clear();

    // Kahn's order; among the nodes free to run the earliest added comes first.
    // Empty, with the error set, when a link names a missing node or the links
    // form a cycle; the error is cleared on success.
    std::vector<std::uint32_t> topological_order(std::string& error) const;

    // Checks the graph and each enabled node; stops at the first problem with
    // its message and the id of the node at fault (0 for the graph as a whole).
    bool validate(std::string& message, std::uint32_t* node_id = nullptr) const;

    // The enabled nodes in topological order, cut into groups. Empty when the
    // graph is empty or cannot be ordered (the error then says why).
    std::vector<ExecutionGroup> execution_groups(std::string& error) const;

    // The workflow file (".tfw"). Saving writes a temporary file and renames it
    // over the target, so a failed save keeps the old file. Loading replaces
    // the graph only when the whole file was read; on failure the graph is as
    // it was.
    bool save(const std::filesystem::path& path, std::string& error) const;
    bool load(const std::filesystem::path& path, std::string& error);

    const WorkflowNode* find_node(std::uint32_t id) const;
    WorkflowNode* find_node(std::uint32_t id);
};

// The node's line of the workflow file: two nodes with the same line keep
// the same settings through a save.
std::string workflow_node_text(const WorkflowNode& node);

} // namespace tarvik
