#pragma once
// The Clip dialog of the "Clip Point Cloud" tool: clips the loaded LAS/LAZ
// files by a list of boxes or by the polygons (or plot centres) of a vector
// file, into new LAZ files.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvik {

class TarvikMainWindow;
struct WorkflowGraph;
struct WorkflowNode;

// "BBox_" and the next number after the highest of the names already in the
// list, at least 3 digits: a row removed from the middle never makes two rows
// (and two output files) share a name.
QString tarvikNextBBoxName(const QStringList& names);

// How the Clip dialog is called. Without a node it is the standalone tool;
// with a Clip node it edits the node's settings (autoRun false) or clips with
// them without showing itself (autoRun true).
struct ClipToolCall {
    WorkflowNode* node = nullptr;
    // The node's graph, for its "cloud" and "vector" links; may be null.
    const WorkflowGraph* graph = nullptr;
    bool autoRun = false;
    // The folder of the current run; empty outside a Catalog run.
    std::filesystem::path runFolder;
    // In a run: the LAS/LAZ files the node linked into the "cloud" port wrote
    // in this run. A linked node that wrote none fails the Clip node: it never
    // falls back to another file.
    std::vector<std::filesystem::path> connectionFiles;
    // When set, an unattended clip that succeeded puts the files it wrote
    // here, so that the run can hand them to the nodes after it.
    std::vector<std::filesystem::path>* written = nullptr;
};

// The standalone tool: opens the dialog and, on OK, clips. The node modes:
// true when the settings were stored (or the node was disabled) or when the
// unattended clip wrote at least one file.
bool tarvikShowClipTool(TarvikMainWindow& window, const ClipToolCall& call = {});

// The workflow editor's edit of a Clip node: the dialog in node-edit mode;
// when it stored settings that change what the node does, the node and
// everything after it are marked for a new run. The graph is validated and
// repainted after every call.
void tarvikEditWorkflowClipNode(TarvikMainWindow& window, std::uint32_t nodeId);

// The node linked into the Clip node's "cloud" port when it is not an input
// node (whose files are the loaded sources); none otherwise.
const WorkflowNode* tarvikClipConnectedNode(const WorkflowGraph& graph, std::uint32_t clipNode);

} // namespace tarvik
