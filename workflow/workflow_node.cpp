#include "workflow/workflow_node.h"

namespace tarvik {

std::string workflow_node_caption(const WorkflowNode& node)
{
    // Compared as a float first: a progress outside the int range (or NaN)
    // must not reach the conversion.
    int percent = 0;
    if (node.progress >= 100.0f)
        percent = 100;
    else if (node.progress > 0.0f)
        percent = static_cast<int>(node.progress);
    std::string caption = "Running " + std::to_string(percent) + "%";
    if (node.current_tile > 0) {
        caption += " - tile " + std::to_string(node.current_tile);
        if (node.tile_count > 0)
            caption += "/" + std::to_string(node.tile_count);
    }
    return caption;
}

} // namespace tarvik
