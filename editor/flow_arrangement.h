#pragma once
// Laying out a workflow's boxes in columns that follow the flow, the text
// signature of its topology, and marking the nodes whose results a change
// has made out of date. Free functions over the graph; the editor calls them
// and rebuilds its canvas.

#include <cstdint>
#include <string>

namespace tarvik {

struct WorkflowGraph;

// Column and row pitch of an arranged workflow, in scene units.
inline constexpr float kFlowArrangeColumnPitch = 310.0f;
inline constexpr float kFlowArrangeRowPitch = 178.0f;

// Rewrites every node's position: columns by longest path from a source
// (sources pulled next to their first consumer), each column centred on the
// tallest, rows ordered by two barycentre sweeps. A cycle cannot make it
// loop for ever.
void tarvikFlowArrangeNodes(WorkflowGraph& graph);

// "<ids ascending>,...|<links sorted>;..." with each link as
// "<from>><to>:<from port>:<to port>": equal for graphs with the same nodes
// and links, whatever their order, positions or settings.
std::string tarvikFlowTopologySignature(const WorkflowGraph& graph);

// The node `changedId` and everything downstream of it become pending with no
// progress; the changed node is marked modified, the others as needing an
// update.
void tarvikFlowMarkDownstreamStale(WorkflowGraph& graph, std::uint32_t changedId);

} // namespace tarvik
