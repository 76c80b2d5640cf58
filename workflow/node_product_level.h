#pragma once
// Where the products of two nodes of one kind part: a workflow may hold two
// CHM (or DTM, Grid Metrics ...) nodes of different settings, and each writes
// files of fixed names ("CHM.tif") into its folder. The first enabled node of
// a kind, in graph order, among those that share a folder keeps the folder as
// it is, so that the products of workflows saved before stay where they were
// found; each later one adds its node id as a further level. The whole-cloud
// run, the Catalog run and the desktop's lookups all go through here.

#include <cstdint>
#include <filesystem>

#include "workflow/workflow_task_types.h"

namespace tarvik {

struct WorkflowGraph;
struct WorkflowNode;

// The kinds whose nodes write products of fixed names: Ground filtering, DTM,
// Height Normalization, CHM, Grid metrics, Cloud metrics and Canopy Gap (the
// two codes of DTM, Height Normalization and CHM each one kind).
bool workflow_node_kinds_share_products(WorkflowTaskType a, WorkflowTaskType b);

// Empty for `node` when no enabled node of its kind before it in `graph`
// has the same Output directory (both empty counts as the same), else the
// node id in decimal. Empty too without a graph, or for a node the graph
// does not hold or of a kind without products of fixed names.
std::filesystem::path workflow_node_product_level(const WorkflowGraph* graph, const WorkflowNode& node);

// `folder` joined with the node's level (see above).
std::filesystem::path workflow_node_product_folder(const WorkflowGraph* graph, const WorkflowNode& node,
                                                   const std::filesystem::path& folder);

} // namespace tarvik
