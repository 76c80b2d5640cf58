#pragma once
// Turning a flat list of tool names with a few run settings into a connected
// workflow: the requested tools plus their unavoidable prerequisites, linked
// in the editor's graph, with the Catalog tile settings set and the editor
// shown. The assistant's actions and run set-up use it; nothing is run.

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;
struct WorkflowGraph;

// What building the graph decided beyond the graph itself.
struct TarvikAIFlowBuild {
    QStringList tools;     // the tools of the built nodes, input left out, in creation order
    QStringList unmatched; // names that stand for no workflow tool
    QString narrowedLog;   // the log line when the conversation narrowed the list
    bool catalog = false;
    bool loadFinalProducts = false;
    double tileSize = 300.0; // clamped to 1..10000 m
    double buffer = 25.0;    // clamped to 0..1000 m
};

// Builds the graph for `settings` ("tools", "input_normalized",
// "dtm_resolution", "dtm_tin_max_edge", "chm_method", "chm_resolution",
// "subcircle", "catalog", "tile_size_m", "buffer_m", "load_final_products"),
// reading the conversation (roles, contents) for tools when none are given,
// to narrow the list to the tools the user named and for an input that is
// already normalised. False, with `message` saying why and `graph`
// untouched, when no tool name is given or none stands for a workflow tool.
bool tarvikAIBuildFlowGraph(const QJsonObject& settings, const QStringList& roles, const QStringList& contents,
                            WorkflowGraph& graph, TarvikAIFlowBuild& build, QString& message);

// Lays the editor's graph out, redraws and validates it, and shows the editor.
void tarvikAIPresentFlow(TarvikMainWindow& window);

// The builder in the window: the graph of the workflow editor, its Run with
// Catalog setting, the Catalog panel's tile size and buffer, the layout and
// validation, and the editor shown. The conversation is the assistant's.
bool tarvikBuildFlowFromTools(TarvikMainWindow& window, const QJsonObject& settings, QString& message);

} // namespace tarvik
