#pragma once
// An editor on an empty workflow for the properties-page tests.

#include <cstdint>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"

namespace tarvik::test {

struct FlowBench {
    TarvikFlowEditor editor;
    FlowBench() { editor.newWorkflow(); }
    std::uint32_t add(WorkflowTaskType type)
    {
        const std::uint32_t id = editor.graph.add_node(type, 0, 0);
        editor.canvas()->rebuildScene();
        return id;
    }
    WorkflowNode& node(std::uint32_t id) { return *editor.graph.find_node(id); }
    FlowPropertiesPage& page() { return editor.propertiesPage(); }
    void show(std::uint32_t id) { editor.showToolProperties(id, false); }
    // The page of the node, then one commit of it unchanged.
    void commitUnchanged(std::uint32_t id)
    {
        show(id);
        editor.syncNodeFromPage();
    }
};

} // namespace tarvik::test
