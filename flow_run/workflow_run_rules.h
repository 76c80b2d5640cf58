#pragma once
// The decisions of a workflow run that need no window: which tool serves a
// node kind, when an earlier node result may be reused, whether a Grid
// Metrics node fits the resident data, what a refused full-data run tells the
// user, and how the editor's source selection is taken over. The run in
// workflow_run.cpp gathers the inputs and shows the answers.

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "workflow/workflow_graph.h"

namespace tarvik {

// The tool that runs a node kind in a workflow run; empty when no tool serves
// it (such nodes end as skipped).
QString tarvikWorkflowToolName(WorkflowTaskType type);

// The standalone dialog a node's "settings" button opens; empty when the kind
// has none.
QString tarvikNodeToolDialogName(WorkflowTaskType type);

// Whether an enabled Height Normalization node lies upstream of `id` along
// the links; the search passes through enabled nodes only.
bool tarvikHeightNormalizedUpstream(const WorkflowGraph& graph, std::uint32_t id);

// Whether a terrain node's earlier result is still in the session.
struct NodeResultHolding {
    bool normalized = false;            // the engine state holds heights above ground
    std::uint64_t groundMaskSize = 0;   // entries of the engine's ground mask
    std::uint64_t residentPoints = 0;
    bool dtmAvailable = false;          // the engine's or the scene's DTM is not empty
};
bool tarvikNodeResultHeld(WorkflowTaskType type, const NodeResultHolding& holding);

struct NodeReuse {
    bool reuse = false;
    // The signatures and state allow reuse but the result is gone: the node
    // runs again and the run says why.
    bool resultLost = false;
};
// `current` and `completed` are null when the node has no signature there.
NodeReuse tarvikDecideNodeReuse(const std::string* current, const std::string* completed, std::int32_t runState,
                                bool resultHeld);

// Compact point-array memory of a resident cloud, whole megabytes (48 bytes a
// point, rounded to the nearest).
QString tarvikFullDataMegabytes(std::uint64_t points);
// The box of a run refused because the complete data cannot be held.
QString tarvikFullDataRefusalText(std::uint64_t expected, std::uint64_t resident);

// The log line of a refused run: its box title, then its text on one line.
QString tarvikFlowRefusalLine(const QString& title, const QString& text);
// The question of a run on checked files of a streamed collection: what is
// missing and the two ways on (`loadable`: all `allPoints` of the loaded
// files fit the in-memory limit).
QString tarvikStreamedSelectionText(std::size_t checked, std::size_t sources, std::uint64_t allPoints, bool loadable);

// Grid Metrics against the resident extent.
struct GridPreflight {
    enum class Verdict { Run, Ask, Refuse };
    Verdict verdict = Verdict::Run;
    std::uint64_t cells = 0; // saturates at the largest count
    double suggested = 0.0;  // metres, when asking or refusing
    QString text;            // the explanation both boxes start with
};
GridPreflight tarvikGridMetricsPreflight(double resolution, double width, double height);
// The box of an elevation window that no source point can pass.
QString tarvikGridElevationMismatchText(double minimumHeight, double maximumHeight, double sourceMinZ,
                                        double sourceMaxZ);

// Takes the editor's selection when it has one flag per source and differs
// from the current one; true when it was taken.
bool tarvikTakeInputSelection(std::vector<bool>& current, const std::vector<bool>& proposed,
                              std::size_t sourceCount);

// Text of the box a run stopped by an error shows.
QString tarvikRunErrorBoxText(const QString& title, const QString& message);

} // namespace tarvik
