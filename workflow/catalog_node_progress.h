#pragma once
// The per-tile run state a Catalog run shows on the workflow editor's nodes:
// which tile is in work, how far the node got on it, and whether its stage
// was complete already or reused from the stage cache.

#include <cstdint>
#include <vector>

#include "workflow/workflow_node.h"

namespace tarvik {

// A new tile starts: every enabled node but Clip and Cloud metrics takes the
// tile index and count. A node already complete stays complete at 100
// percent; any other restarts at 0, running when it is an input node and
// pending otherwise.
void begin_catalog_tile(std::vector<WorkflowNode>& nodes, std::int32_t tile, std::int32_t tiles);

// The node's progress on the current tile, clamped to 0..100; the node is
// running, even at 100 percent, until its stage is marked complete.
void set_catalog_tile_progress(WorkflowNode& node, float percent);

// The node's stage is complete on this tile (computed or taken from the
// stage cache): 100 percent, complete, and its stage record marked reused.
void mark_catalog_stage_complete(WorkflowNode& node);

} // namespace tarvik
