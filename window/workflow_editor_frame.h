#pragma once
// Stand-in for the workflow editor (TarvikFlow) inside its floating window
// until the editor exists. It carries the editor's eleven callbacks, which the
// main window fills when it builds its docks, so the window's responses are in
// place and tested; it draws a plainly labelled surface and nothing else.

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "workflow/workflow_task_types.h"

#include <QStringList>

namespace tarvik {

class WorkflowEditorPlaceholder : public QWidget {
public:
    explicit WorkflowEditorPlaceholder(QWidget* parent);

    std::function<void(const QString&)> onStatusMessage;
    std::function<void()> onRunRequested;
    std::function<void()> onStopRequested;
    std::function<QStringList()> sourceFileNames;
    std::function<std::vector<std::string>()> extraAttributeNames;
    std::function<std::vector<bool>()> inputSelection;
    std::function<void(const std::vector<bool>&)> setInputSelection;
    std::function<void(bool)> onCatalogModeChanged;
    std::function<void()> onCatalogSettingsRequested;
    std::function<void(int)> onEditClipNode;
    std::function<void(WorkflowTaskType, int)> onOpenNodeDialog;

    // The editor's "Generate processing report after run" box: whether tool
    // runs write the rasters that the processing report reads.
    bool generateReportAfterRun = false;

    // Fits the graph view to its items; the placeholder has none.
    void fitView() {}
};

} // namespace tarvik
