#pragma once
// The run of the two whole-cloud geometry tools, "Classification" (ground,
// vegetation and buildings against a DTM) and "Voxel Metrics" (metrics of the
// occupied voxels): input checks, the run's output folder, save modes, the
// engine job behind a modal progress dialog, and applying the result to the
// scene only after the job has ended, so a cancelled or failed job changes
// nothing in memory. One entry serves the Tools menu, workflow nodes and the
// self-checks.

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <utility>

#include "tools/run_progress.h"
#include "workflow/workflow_node.h"

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// Runs `job(progress)` on Qt's global pool behind an application-modal
// progress dialog labelled `title`; the dialog follows the job's latest report
// every 100 ms and `forward` (may be empty) sees each shown report on the GUI
// thread. Returns when the job returned; rethrows the job's exception; throws
// std::runtime_error("Cancelled") when Cancel was pressed (or `forward` threw)
// and the job returned anyway. A job reporting after a cancel gets
// std::runtime_error("Cancelled; no in-memory changes committed") from its
// progress call.
void tarvikRunGeometryBackground(QWidget* parent, const QString& title, const OffWindowWork& job,
                                 const ToolProgress& forward);

template <class Job>
void geometry_background(QWidget* parent, const QString& title, Job&& job, const ToolProgress& forward = {})
{
    tarvikRunGeometryBackground(
        parent, title, [&job](const ToolProgress& progress) { job(progress); }, forward);
}

// The node the tool runner hands over for a tool name: kind Voxel Metrics for
// "Voxel Metrics", Classification otherwise, default parameters.
WorkflowNode tarvikGeometryVoxelNode(const QString& tool);

// Save mode of a node's settings: "save_mode" of its JSON text, 0 when absent
// or not a number.
int tarvikGeometrySaveMode(const std::string& nodeSettings);

// The confirmation of save mode 2 before the sources are replaced: a warning
// box titled "Overwrite classification sources" with Yes and No, No the
// default; true only for Yes. An unattended window asks nothing, logs why and
// keeps the sources (false).
bool tarvikConfirmSourceOverwrite(TarvikMainWindow& window, const QString& text);

// The run's output folder: the node's output folder, else
// "<project folder>/Products/<tool>" (the working folder without a project),
// plus a sub-folder named by the start time "yyyyMMdd_HHmmss_zzz".
QString tarvikGeometryRunFolder(const TarvikMainWindow& window, const WorkflowNode& node);

using CheckedInputResolver = std::function<bool(const QStringList&)>;

// The parameter page of the two tools over `node`; `files` (may be null)
// shows the input-file checklist and receives the checked paths;
// `extraAttributes` are the Extra Bytes columns offered for aggregation per
// voxel; `workflowControls` adds the "Enabled" and per-tile CSV boxes of a
// workflow node. OK replaces the node's settings text with the page's;
// false when cancelled, and nothing changes.
bool tarvikConfigureGeometryVoxels(QWidget* parent, WorkflowNode& node, QStringList* files,
                                   const QStringList& extraAttributes, bool workflowControls = false);

// Runs the node's tool on the complete resident cloud. `interactive` shows the
// parameter page first; `resolver` (may be empty) turns the checked files into
// the processing input. True when the result was applied; every error is
// logged and shown in an "ALS processing" box, and never thrown.
bool tarvikRunGeometryVoxelTool(TarvikMainWindow& window, WorkflowNode& node, bool interactive,
                                const CheckedInputResolver& resolver);

// Connects the tool runner's "Classification", "Geometry Classification" and
// "Voxel Metrics" names to the run above.
void tarvikInstallGeometryVoxelTools();

} // namespace tarvik
