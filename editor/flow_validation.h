#pragma once
// The workflow editor's checks before a run: the reusable inputs pushed from
// resource nodes into the tools they feed, the graph's own validation plus
// the checks that need files or the metric engine, and the summary line.

#include <cstdint>
#include <string>

namespace tarvik {

struct WorkflowGraph;

// Copies the file of each enabled Input Polygon/Vector node into the Clip
// nodes it feeds (switching them to polygon clipping) and the file of each
// enabled Input Field Table node into the modelling nodes it feeds (as their
// calibration spreadsheet). True when any node field changed.
bool tarvikFlowApplyReusableInputs(WorkflowGraph& graph);

// Whether the workflow may run: the graph's validation, then per enabled
// node the Clip polygon layer, the input file and the custom metrics. On
// failure `error` holds the message and `nodeId` the node at fault (0 when
// none); on success `error` is cleared.
bool tarvikFlowValidateNodeInputs(const WorkflowGraph& graph, std::string& error, std::uint32_t& nodeId);

// "Valid workflow, N nodes, L links, F fused execution group(s)" for a valid
// graph (F counts the fused groups of two or more nodes).
std::string tarvikFlowValidSummary(const WorkflowGraph& graph);

// Removes the nodes of the retired modelling and resource kinds (with their
// links) and returns how many were removed.
int tarvikFlowRemoveRetiredNodes(WorkflowGraph& graph);

// Builds the default processing chain (input, ground, DTM, normalisation,
// CHM, trees, tree metrics, hillshade, contours) into an empty graph.
void tarvikFlowBuildDefaultChain(WorkflowGraph& graph);

} // namespace tarvik
