#pragma once
// The signatures that tell whether an earlier result is still valid: the
// signature text of one workflow node, the hashes of every node of a workflow
// with everything upstream of it, the hash of the loaded point cloud and the
// fingerprint of a list of output files. The workflow run's resume
// checkpoints, the Catalog's stage cache and tile reuse and the workflow
// editor's change detection compare them.
//
// File times enter as 100-ns ticks of the file system clock, so signatures are
// valid on the machine that made them and are not meant to travel between
// operating systems.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "pointcloud/point_cloud.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {

// The node's type, enabled flag, generic numbers, CHM settings, clip geometry,
// file inputs, output folder and custom metrics, each followed by "|", then its
// terrain cache key, then the size and time of its input and polygon files.
std::string workflow_node_signature(const WorkflowNode& node);

// For every node in topological order: the hash of base, "|", the node's
// signature and, for each upstream node by ascending id, "|id:hash". A graph
// without a valid order gives an empty map.
std::unordered_map<std::int32_t, std::string> workflow_stage_signatures(const WorkflowGraph& graph,
                                                                        const std::string& base);

// Hash of the header point total and each source's path, size and time.
std::string point_cloud_signature(const PointCloud& cloud);

// One line "path|size|time" per file; empty when the list is empty or any file
// cannot be examined.
std::string input_files_fingerprint(const std::vector<std::filesystem::path>& paths);

} // namespace tarvik
