#include "workflow/catalog_node_progress.h"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {
constexpr std::int32_t kRunning = 2;
constexpr std::int32_t kComplete = 3;
} // namespace

void begin_catalog_tile(std::vector<WorkflowNode>& nodes, std::int32_t tile, std::int32_t tiles)
{
    for (WorkflowNode& node : nodes) {
        if (!node.enabled || node.type == WorkflowTaskType::Clip || node.type == WorkflowTaskType::CloudMetrics)
            continue;
        node.current_tile = tile;
        node.tile_count = tiles;
        if (node.run_state == kComplete) {
            node.progress = 100.0f;
            continue;
        }
        node.progress = 0.0f;
        node.run_state = node.type == WorkflowTaskType::InputLas ? kRunning : 0;
    }
}

void set_catalog_tile_progress(WorkflowNode& node, float percent)
{
    node.run_state = kRunning;
    // A NaN report counts as no progress.
    node.progress = std::isnan(percent) ? 0.0f : std::clamp(percent, 0.0f, 100.0f);
}

void mark_catalog_stage_complete(WorkflowNode& node)
{
    node.progress = 100.0f;
    node.run_state = kComplete;
    node.snapshot.reused = true;
}

} // namespace tarvik
