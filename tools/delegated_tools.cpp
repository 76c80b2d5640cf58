#include "tools/delegated_tools.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

GeometryVoxelRunner& geometryVoxelRunner()
{
    static GeometryVoxelRunner runner;
    return runner;
}

ToolOutputSaver& toolOutputSaver()
{
    static ToolOutputSaver saver;
    return saver;
}

bool notConnected(TarvikMainWindow& window, const QString& tool)
{
    QMessageBox::warning(&window, tool, QStringLiteral("This tool is not yet connected to the Qt controller."));
    return false;
}

} // namespace

void tarvikSetGeometryVoxelRunner(GeometryVoxelRunner runner) { geometryVoxelRunner() = std::move(runner); }

void tarvikSetToolOutputSaver(ToolOutputSaver saver) { toolOutputSaver() = std::move(saver); }

bool tarvikSaveToolOutput(ToolRunContext& run)
{
    if (!run.saveOutput)
        return true;
    if (toolOutputSaver())
        return toolOutputSaver()(run);
    // Reported like any writer failure, so the user knows the product is missing.
    const QString reason = QStringLiteral("no product writer is available for ") + run.tool;
    run.window.appendLog(QStringLiteral("Output export failed: ") + reason);
    QMessageBox::warning(&run.window, run.tool,
                         QStringLiteral("Processing completed, but saving the output failed: ") + reason);
    return false;
}

bool tarvikRunGeometryVoxelBody(ToolRunContext& run)
{
    if (!geometryVoxelRunner())
        return notConnected(run.window, run.tool);
    WorkflowNode node;
    node.type = run.tool == QStringLiteral("Voxel Metrics") ? WorkflowTaskType::VoxelMetrics
                                                            : WorkflowTaskType::Classification;
    const std::function<bool(const QStringList&)> resolver =
        run.useCheckedInputs ? run.resolveCheckedInputs : std::function<bool(const QStringList&)>{};
    return geometryVoxelRunner()(run.window, node, run.interactive, resolver);
}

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
        layout->addWidget(buildToolOutputGroup(run, &dialog), 0);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
        prepareToolDialog(run, dialog, 640, 820);
        if (!execToolDialog(run, dialog))
            return false;
    }
    if (!tarvikSaveToolOutput(run))
        return false;
    window.finishToolRun(QStringLiteral("Merge point clouds complete"), true);
    return true;
}

void tarvikRegisterDelegatedToolBodies()
{
    const auto bind = [](bool (*body)(ToolRunContext&)) {
        return [body](ToolRunContext& run, bool, bool) { return body(run); };
    };
    tarvikRegisterToolBody(ToolKind::GeometryVoxel, bind(&tarvikRunGeometryVoxelBody));
    tarvikRegisterToolBody(ToolKind::ClipPointCloud, bind(&tarvikRunClipPointCloudBody));
    tarvikRegisterToolBody(ToolKind::MergePointClouds, bind(&tarvikRunMergePointCloudsBody));
}

void tarvikInstallToolRunner(TarvikMainWindow& window)
{
    tarvikRegisterDelegatedToolBodies();
    TarvikMainWindow* w = &window;
    if (!window.processingToolRunner)
        window.processingToolRunner = [w](const QString& tool) { tarvikRunProcessingTool(*w, tool); };
}

} // namespace tarvik
