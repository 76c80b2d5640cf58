/*
 * Serves two tool kinds whose real work is done mostly elsewhere in the program. The clip body
 * only forwards to a hook on the main window, while the merge body shows a note with the output
 * options when interactive and then goes straight to the save step. Both return the outcome of the
 * run as a bool, and the registration function at the end must run before the run frame can find
 * them.
 */
#include "tools/delegated_tools.h"

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "tools/dialog_fields.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_output.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Returns false in every case, so a caller can warn and end its run in one return statement.
bool notConnected(TarvikMainWindow& window, const QString& tool)
{
    QMessageBox::warning(&window, tool, QStringLiteral("This tool is not yet connected to the Qt controller."));
    return false;
}

} // namespace

bool tarvikRunClipPointCloudBody(ToolRunContext& run)
{
    if (!run.window.showClipToolHook)
        return notConnected(run.window, run.tool);
    return run.window.showClipToolHook();
}

bool tarvikRunMergePointCloudsBody(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    if (run.interactive) {
        QDialog dialog(&window);
        dialog.setObjectName(QStringLiteral("MergePointCloudsDialog"));
        dialog.setWindowTitle(QStringLiteral("Merge Point Clouds"));
        auto* layout = new QVBoxLayout(&dialog);
        auto* note = new QLabel(QStringLiteral("The currently loaded LAS/LAZ collection is already represented as one "
                                               "logical point cloud. Enable output below to write a merged LAS/LAZ "
                                               "copy. Catalog processing remains tile-aware."),
                                &dialog);
        note->setWordWrap(true);
        layout->addWidget(note);
        addToolOutputGroup(run.tool, layout, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
        toolOkCancelButtons(dialog, layout);
        prepareToolDialog(run, dialog, 640, 820);
        // A cancelled dialog ends the run before anything is written.
        if (!execToolDialog(run, dialog))
            return false;
    }
    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Merge point clouds complete"), true);
    return true;
}

void tarvikRegisterDelegatedToolBodies()
{
    const auto bind = [](bool (*body)(ToolRunContext&)) {
        // Capturing the function pointer by value keeps the registered callable valid after bind
        // returns; the two flags the run frame passes are dropped.
        return [body](ToolRunContext& run, bool, bool) { return body(run); };
    };
    tarvikRegisterToolBody(ToolKind::ClipPointCloud, bind(&tarvikRunClipPointCloudBody));
    tarvikRegisterToolBody(ToolKind::MergePointClouds, bind(&tarvikRunMergePointCloudsBody));
}

} // namespace tarvik
