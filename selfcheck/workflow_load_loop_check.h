#pragma once
// The "--workflow-load-loop-check" self-check: one workflow file loaded many
// times in a row, each time into a fresh graph and into the main window's
// workflow editor; it fails only when an exception escapes a loader. Every
// problem is also appended to a progress file as it happens, so a run that
// ends abnormally still leaves its trail.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// `cloud` (may be empty) is opened first. Writes
// "workflow_load_loop_check.txt" and appends to
// "workflow_load_loop_progress.txt" in `outputFolder` (created; also the
// window's project folder). True when no loader threw and the result file
// was written.
bool tarvikRunWorkflowLoadLoopCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow, int loads,
                                    const QString& outputFolder);

} // namespace tarvik
