#pragma once
// The node parameter signature: the text that decides whether an earlier
// result of a node can be reused. Any change of a setting it covers changes
// the text. (The execution plan itself is WorkflowGraph::execution_groups.)

#include <string>

#include "workflow/workflow_node.h"

namespace tarvik {

// The vertical domain, the ground, DTM, normalisation and tree-detection
// texts, the surface-product settings, the plug-in parameters and every
// modelling setting that changes a result. The node's identity, position,
// generic numbers, CHM fields, file inputs and metric blocks are left to the
// caller's own signature.
std::string terrain_cache_key(const WorkflowNode& node);

} // namespace tarvik
