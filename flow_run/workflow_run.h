#pragma once
// The in-memory workflow run of the desktop program (TarvikFlow): the frame
// every workflow run enters through, the preparation that proves the complete
// source points are resident, the node loop with reuse of unchanged nodes, the
// completion, and the main window's answers to the workflow editor (input
// selection, node dialogs).
//
// The run reads the graph through WorkflowRunEditor, which the workflow
// editor fills when it exists; tests and the command console fill it with a
// graph of their own. The state that outlives one run (run scopes, collected
// clip outputs, signatures of completed nodes) lives in a session object owned
// by the window.

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "workflow/workflow_graph.h"

namespace tarvik {

class TarvikMainWindow;

// What the run asks of the workflow editor. Every hook may be empty.
struct WorkflowRunEditor {
    WorkflowGraph* graph = nullptr; // null: no editor, nothing to run
    std::function<void(bool)> setRunning;
    // The editor's own checks of the node inputs; empty: the graph's validation.
    std::function<bool(std::string& error)> validateNodeInputs;
    std::function<void()> validateWorkflow;
    std::function<void()> repaintGraph;
    // Resets the node and everything downstream of it to Ready.
    std::function<void(std::uint32_t id)> markDownstreamStale;
    std::function<void()> applyReusableInputs;
    std::function<bool()> runWithCatalog;
    // Ticks or clears "Run with Catalog".
    std::function<void(bool)> setRunWithCatalog;
    // "Generate processing report after run"; empty: off.
    std::function<bool()> reportAfterRun;
};

class WorkflowRunSession : public QObject {
public:
    explicit WorkflowRunSession(QObject* parent);

    WorkflowRunEditor editor;
    bool editorRunning = false;
    int outputCollectionDepth = 0;
    QStringList collectedOutputs;
    // Signature of the last successful run of each node, by node id.
    std::map<std::uint32_t, std::string> completedNodeSignatures;
    // The LAS/LAZ files each node wrote in its last successful run, by node
    // id: a Clip node linked to the node clips these, also when the node is
    // reused unchanged.
    std::map<std::uint32_t, std::vector<std::filesystem::path>> nodeCloudFiles;
    qint64 runStartMs = 0;
    // The last in-memory run went through every node to its completion; false
    // from the start of a run, and after a run refused, stopped or failed.
    bool lastRunSucceeded = false;
    // An in-memory run is in progress; another request is refused.
    bool flowRunning = false;
    // The output workspace a Catalog run started now would write into (the
    // Catalog panel's workspace and run name); set where the Catalog run is
    // installed. A Clip node edited with "Run with Catalog" ticked defaults
    // to a folder in it.
    std::function<QString()> catalogWorkspaceFolder;
};

// The window's session, made on first use.
WorkflowRunSession& tarvikWorkflowRunSession(TarvikMainWindow& window);

// Registers "runTarvikFlow" and the editor answers with the window. "Run with
// Catalog" hands over to the window's "runCatalogWithRescue" operation (and
// "buildCatalogPlan" when the plan has no tile with data).
void tarvikInstallWorkflowRun(TarvikMainWindow& window);

// The run frame: marks the editor busy, opens a run scope and turns a
// standard exception of `steps` into the stopped-by-error report.
void tarvikRunFlowFrame(TarvikMainWindow& window, const QString& title, const std::function<void()>& steps);
// The frame around the in-memory run.
void tarvikRunTarvikFlow(TarvikMainWindow& window);
void tarvikRunTarvikFlowSteps(TarvikMainWindow& window);

void tarvikBeginOutputCollection(TarvikMainWindow& window);
void tarvikEndOutputCollection(TarvikMainWindow& window, bool showOutputs);
void tarvikShowClipOutputs(TarvikMainWindow& window, const QStringList& files);
void tarvikStopRunOnError(TarvikMainWindow& window, const QString& title, const QString& text);

// The editor's answers.
QStringList tarvikWorkflowSourceFiles(const TarvikMainWindow& window);
void tarvikSelectWorkflowInputs(TarvikMainWindow& window, const std::vector<bool>& selection);
void tarvikOpenNodeToolDialog(TarvikMainWindow& window, WorkflowTaskType type, int methodChoice);

} // namespace tarvik
