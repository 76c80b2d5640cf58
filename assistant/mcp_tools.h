#pragma once
// The twelve tools the MCP server offers an outside AI client: their
// definitions as "tools/list" returns them, the state report, and the call
// of each tool on the real main window, the way a user would drive it.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "assistant/mcp_server.h"

namespace tarvik {

class TarvikMainWindow;
struct CatalogPlanTile;
struct CatalogSharedStages;

// How far a run has come, as run_workflow's progress notifications tell it.
struct McpRunProgress {
    double done = 0.0;
    double total = 0.0;
    QString message;
};

// The share of one tile a Catalog run's shared stages take in its progress:
// they come before any tile moves, and a whole number k still means k tiles
// done.
inline constexpr double kMcpSharedStagesShare = 0.02;

// A Catalog run's progress in tiles: the total is the count of tiles with
// points, `done` the finished tiles (done or failed) plus the share of the
// running ones; the message "<finished> of <total> tile(s) done". While the
// run is in the stages it carries out for all its tiles and no tile has moved
// yet, `done` is kMcpSharedStagesShare times their share and the message adds
// "; " and what they are doing ("preparing the tiles: ...").
McpRunProgress mcpCatalogRunProgress(const std::vector<CatalogPlanTile>& tiles, const CatalogSharedStages& shared);

// What the tools keep between calls.
struct McpToolState {
    // Raised while run_workflow waits for its run; meanwhile only the status
    // tools are served.
    bool busy = false;
    // Called once the busy flag is raised, so that requests already waiting
    // are served while the run works.
    std::function<void()> busyRaised;
    // The message boxes answered since the latest call began.
    QStringList dialogMessages;
    // A stop was asked for (stop_processing, a cancelled request) while the
    // current run worked.
    bool stopAsked = false;
    // The outcome of the last run_workflow, for list_products.
    struct LastRun {
        bool recorded = false;
        bool complete = false; // the run ended and did all it was asked
        QString outcome;       // "complete", "failed", "stopped" or "not run"
        QString outputFolder;
        QStringList files;     // the product files that run wrote
    } lastRun;
};

// The tool definitions in their fixed order.
QJsonArray mcpToolList();

// Version, project, point clouds, CRS, workflow nodes, Catalog tiles and the
// last Catalog run.
QJsonObject mcpStatus(TarvikMainWindow& window, bool busy);

// Carries out one tool call and returns its tool result. run_workflow reports
// the tiles or workflow steps done through `progress` while it waits.
QJsonObject mcpCallTool(McpToolState& state, TarvikMainWindow& window, const QString& name,
                        const QJsonObject& arguments, const McpProgress& progress = {});

// Asks a running workflow or Catalog run to stop, as stop_processing does.
void mcpRequestStop(TarvikMainWindow& window);

} // namespace tarvik
