#pragma once
// The twelve tools the MCP server offers an outside AI client: their
// definitions as "tools/list" returns them, the state report, and the call
// of each tool on the real main window, the way a user would drive it.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// The tool definitions in their fixed order.
QJsonArray mcpToolList();

// Version, project, point clouds, CRS, workflow nodes, Catalog tiles and the
// last Catalog run.
QJsonObject mcpStatus(TarvikMainWindow& window, bool busy);

// Carries out one tool call and returns its tool result. `busy` is raised
// while run_workflow waits for its run; meanwhile only the status tools are
// served. `dialogMessages` holds the message boxes answered since the latest
// call began.
QJsonObject mcpCallTool(bool& busy, QStringList& dialogMessages, TarvikMainWindow& window, const QString& name,
                        const QJsonObject& arguments);

} // namespace tarvik
