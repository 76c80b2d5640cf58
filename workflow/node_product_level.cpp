#include "workflow/node_product_level.h"

#include <string>

#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// The kind a node's fixed product names belong to; 0 for none.
int productKind(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    if (type == T::GroundFiltering)
        return 1;
    if (is_dtm_task(type))
        return 2;
    if (is_height_normalization_task(type))
        return 3;
    if (is_chm_task(type))
        return 4;
    if (type == T::GridMetrics)
        return 5;
    if (type == T::CloudMetrics)
        return 6;
    if (type == T::CanopyGap)
        return 7;
    return 0;
}

} // namespace

bool workflow_node_kinds_share_products(WorkflowTaskType a, WorkflowTaskType b)
{
    const int kind = productKind(a);
    return kind != 0 && kind == productKind(b);
}

std::filesystem::path workflow_node_product_level(const WorkflowGraph* graph, const WorkflowNode& node)
{
    if (!graph || productKind(node.type) == 0)
        return {};
    for (const WorkflowNode& other : graph->nodes) {
        if (other.id == node.id)
            return {};
        if (other.enabled && workflow_node_kinds_share_products(other.type, node.type) &&
            other.output_directory == node.output_directory)
            return std::to_string(node.id);
    }
    return {};
}

std::filesystem::path workflow_node_product_folder(const WorkflowGraph* graph, const WorkflowNode& node,
                                                   const std::filesystem::path& folder)
{
    const std::filesystem::path level = workflow_node_product_level(graph, node);
    return level.empty() ? folder : folder / level;
}

} // namespace tarvik
