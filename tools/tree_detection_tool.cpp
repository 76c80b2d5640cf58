/*
 * Prepares a tree detection run, then hands it to tarvikRunTreeDetectionMethod. The registered
 * body collects the run parameters, shows the dialog when the run is interactive, records a
 * declaration that Z is already height, and runs the CHM or DTM tool where the chosen method lacks
 * its grid. A workflow passes its method and node through one shared request object, which must be
 * filled before the body starts because the parameters are read from it first. A cancelled dialog
 * or a failed prerequisite ends the run with false.
 */
#include "tools/tree_detection_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "scene/resident_heights.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "tools/tree_detection_pages.h"
#include "tools/tree_plugin_manager.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// Page index used for the plug-in as well as for entry 6. The plug-in's code 8 is not used as a
// page index, so both the initial selection and the change handler are given this one.
constexpr int kFerrazPage = 6;

// Dimensions and values are tested separately: a grid of 200 by 100 cells with no values still
// counts as empty.
bool gridEmpty(int cols, int rows, std::size_t values) { return cols < 1 || rows < 1 || values == 0; }

} // namespace

PendingTreeRequest& tarvikPendingTreeRequest()
{
    // One instance lives as long as the process and is handed out by reference, so what a caller
    // leaves in it is seen by the next run, interactive or not.
    static PendingTreeRequest request;
    return request;
}

TreeDetectionRun tarvikTreeDetectionRunParams(bool interactive)
{
    const PendingTreeRequest& pending = tarvikPendingTreeRequest();
    TreeDetectionRun run;
    // A negative code means no request and gives method 0; codes above the plug-in's are limited
    // to it, so 3 stays 3 and 12 becomes 8. An interactive run takes this as the dialog's starting
    // choice but skips the node's values below.
    run.method = pending.method >= 0 ? std::clamp(pending.method, 0, kTreeMethodPlugin) : 0;
    if (!interactive && pending.node) {
        const WorkflowNode& node = *pending.node;
        const std::int32_t method = run.method;
        // The copy overwrites the whole parameter record, its method included, so the requested
        // method has to be written after it.
        run.params = node.tree_detection;
        // The record's own method value is not read: the code comes from the
        // request, except that a node asking for the plug-in keeps it.
        run.params.method = method;
        run.crownBoundaries = node.tree_detection.crown_from_segments;
        // Only run.method switches here. With a request of 7 and a node asking for 8, run.method
        // ends as 8 while run.params.method stays 7.
        if (node.method == kTreeMethodPlugin)
            run.method = kTreeMethodPlugin;
    }
    return run;
}

bool tarvikTreeMethodNeedsChm(int method)
{
    // The workflow's table clamps the plug-in onto the last CHM method; the
    // plug-in itself works on the points.
    return method != kTreeMethodPlugin && tree_method_needs_chm(method);
}

// Independent of the CHM test: the plug-in fails that one and passes this one, so it runs without
// a CHM but needs a height-above-ground cloud or a DTM.
bool tarvikTreeMethodNeedsHeights(int method) { return method == 1 || method == 6 || method == kTreeMethodPlugin; }

bool tarvikShowTreeDetectionDialog(ToolRunContext& run, TreeDetectionRun& params)
{
    QDialog dialog(&run.window);
    dialog.setObjectName(QStringLiteral("TreeDetectionDialog"));
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.setWindowTitle(run.tool + QStringLiteral(" Parameters"));
    dialog.resize(920, 640);
    auto* layout = new QVBoxLayout(&dialog);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    auto* top = new QFormLayout;
    const bool plugin = TreePluginManager::instance().isInstalled(QString::fromLatin1(kAms3dV2PluginId));
    const QStringList names = treeDetectionMethodNames(plugin);
    const int entries = static_cast<int>(names.size());
    // With eight entries the plug-in is not listed, so a stored code 8 falls back to the first
    // method; clamping alone would select entry 7. With nine entries, code 8 selects the last one.
    const int selected =
        (params.method == kTreeMethodPlugin && entries == 8) ? 0 : std::clamp(params.method, 0, entries - 1);
    QComboBox* method = toolComboBox(names, selected, QStringLiteral("treeMethod"), &dialog);
    top->addRow(QStringLiteral("Method"), method);
    QCheckBox* crowns = toolCheckBox(QStringLiteral("Create crown boundaries from segmented tree points"), true,
                                     QStringLiteral("crownBoundaries"), &dialog);
    crowns->setToolTip(QStringLiteral("Build crown polygons from the points assigned to each extracted tree, rather "
                                      "than drawing a fixed circle around the treetop."));
    top->addRow(crowns);
    const QtSceneModel& scene = *run.window.sceneModel;
    QCheckBox* normalized =
        toolCheckBox(QStringLiteral("Input Z already represents height above ground (normalized)"),
                     scene.heightAboveGroundCloud || scene.vertical_domain_hag, QStringLiteral("treeNormalizedInput"),
                     &dialog);
    normalized->setToolTip(QStringLiteral("Tick this when the loaded cloud was normalized before it was opened: the "
                                          "canopy height model the method needs is then made from Z directly, "
                                          "without a DTM."));
    top->addRow(normalized);
    layout->addLayout(top, 0);

    auto* stack = new QStackedWidget;
    stack->setObjectName(QStringLiteral("treeMethodPages"));
    // Must come before setCurrentIndex and the height calculation, which dereferences the current
    // page. The object is kept because it also reads the edited values back after OK.
    const TreeDetectionPages pages(stack, params.params, &dialog, stack);
    stack->setCurrentIndex(selected == kTreeMethodPlugin ? kFerrazPage : selected);
    stack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stack->setMaximumHeight(treeDetectionPageAreaHeight(*stack->currentWidget(), 0));

    auto* holder = new QWidget;
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->addWidget(stack);
    scroll->setWidget(holder);

    QObject::connect(method, &QComboBox::currentIndexChanged, &dialog, [&dialog, stack](int entry) {
        treeDetectionMethodChanged(&dialog, stack, stack, entry, kTreeMethodPlugin, kFerrazPage);
    });

    layout->addWidget(scroll, 1);
    addToolOutputGroup(run.tool, layout, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
    toolOkCancelButtons(dialog, layout);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

    // The combo index is stored directly as the method code, so the order of the names must stay
    // in step with the codes the prerequisite tests compare against.
    params.method = method->currentIndex();
    params.params.method = params.method;
    params.crownBoundaries = crowns->isChecked();
    params.inputNormalized = normalized->isChecked();
    params.params.crown_from_segments = params.crownBoundaries;
    pages.readBack(params.params);
    return true;
}

bool tarvikRunTreeDetectionBody(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    TreeDetectionRun params = tarvikTreeDetectionRunParams(run.interactive);
    if (run.interactive && !tarvikShowTreeDetectionDialog(run, params))
        return false;

    QtSceneModel& scene = *window.sceneModel;
    // Done before the prerequisite checks because the DTM check reads the scene's height flag. The
    // declaration goes one way: leaving the box unticked does not withdraw heights the scene
    // already has.
    if (params.inputNormalized && !scene.heightAboveGroundCloud) {
        tarvikDeclareResidentHeights(scene);
        window.appendLog(QStringLiteral("Tree detection input explicitly declared as height above ground; source Z "
                                        "will be used directly without DTM subtraction."));
    }
    // An existing CHM is reused as it is; the CHM tool runs only when the grid is empty. On
    // failure the run is closed as unsuccessful, and the message box is kept for interactive runs.
    if (tarvikTreeMethodNeedsChm(params.method) && gridEmpty(scene.chm.cols, scene.chm.rows, scene.chm.values.size())) {
        if (!tarvikRunPrerequisiteTool(window, QStringLiteral("CHM"))) {
            window.finishToolRun(QStringLiteral("Tree segmentation waiting for CHM"), false);
            if (run.interactive)
                QMessageBox::warning(&window, QStringLiteral("Tree segmentation"),
                                     QStringLiteral("A valid CHM could not be recovered or created. Catalog products "
                                                    "are searched automatically before this step."));
            return false;
        }
    }
    // Either a height-above-ground cloud or a filled DTM is enough, so the DTM tool runs only when
    // both are absent.
    if (tarvikTreeMethodNeedsHeights(params.method) && !window.sceneModel->heightAboveGroundCloud &&
        gridEmpty(scene.dtm.cols, scene.dtm.rows, scene.dtm.values.size())) {
        if (!tarvikRunPrerequisiteTool(window, QStringLiteral("DTM"))) {
            window.finishToolRun(QStringLiteral("Tree segmentation waiting for DTM/normalization"), false);
            if (run.interactive)
                QMessageBox::warning(&window, QStringLiteral("Tree segmentation"),
                                     QStringLiteral("This method needs height-above-ground information. No normalized "
                                                    "cloud or usable Catalog DTM was found."));
            return false;
        }
    }
    return tarvikRunTreeDetectionMethod(run, params);
}

void tarvikRegisterTreeDetectionToolBodies()
{
    tarvikRegisterToolBody(ToolKind::TreeDetection,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunTreeDetectionBody(run); });
}

} // namespace tarvik
