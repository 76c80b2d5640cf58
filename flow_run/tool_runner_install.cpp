/*
 * Fills the slots through which a main window starts its tools. It loads the remembered plot
 * shapes, registers the tool bodies and then sets the clip hook, the tool runner, the workflow run
 * and the editor's callbacks. Control later flows back through these lambdas, from the window or
 * its editor into the tool code. They hold the window by reference, so it must outlive them.
 */
#include "flow_run/tool_runner_install.h"

#include "editor/flow_editor.h"
#include "tools/chm_tool.h"
#include "tools/custom_metric_designer.h"
#include "flow_run/clip_dialog.h"
#include "clip_ui/clip_plot_shapes.h"
#include "tools/delegated_tools.h"
#include "flow_run/dtm_analysis_tool.h"
#include "tools/dtm_tool.h"
#include "tools/geometry_voxel_run.h"
#include "tools/ground_filtering_tool.h"
#include "tools/noise_removal_tool.h"
#include "tools/run_frame.h"
#include "tools/tree_detection_tool.h"
#include "tools/tree_metrics_tool.h"
#include "forest_ui/virtual_forest_tool.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"

namespace tarvik {

void tarvikInstallToolRunner(TarvikMainWindow& window)
{
    // The Clip dialog and the metric tools read the remembered plot shapes.
    loadPointPlotShapes();
    tarvikInstallGeometryVoxelTools();
    tarvikRegisterDelegatedToolBodies();
    tarvikRegisterGroundFilteringToolBodies();
    tarvikRegisterBoundaryAndTreeMetricsToolBodies();
    tarvikRegisterCanopyToolBodies();
    tarvikRegisterTerrainToolBodies();
    tarvikRegisterVirtualForestToolBodies();
    tarvikRegisterAnalysisToolBodies();
    tarvikRegisterPointCleaningToolBodies();
    tarvikRegisterTreeDetectionToolBodies();
    window.showClipToolHook = [&window] { return tarvikShowClipTool(window); };
    // A window without a workflow editor is accepted: the editor's callbacks stay unset and the
    // rest is still connected.
    if (window.workflowEditor)
        window.workflowEditor->editClipNodeCallback = [&window](unsigned int id) {
            tarvikEditWorkflowClipNode(window, id);
        };
    window.processingToolRunner = [&window](const QString& tool) { tarvikRunProcessingTool(window, tool); };
    // Sets further callbacks on the same editor, among them those for input selection and the node
    // tool dialogs.
    tarvikInstallWorkflowRun(window);
    // The workflow editor's metric pages open the same designer as the tools.
    if (TarvikFlowEditor* editor = window.workflowEditor)
        editor->metricDesignerCallback = [](QWidget* parent, const QString& context, const QString& text,
                                            const TarvikFlowEditor::MetricValidator& validator) {
            return showCustomMetricDesigner(parent, context, text, validator);
        };
}

} // namespace tarvik
