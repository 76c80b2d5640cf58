/*
 * Drives the self-check from start to verdict. The run creates the output folder, locates the
 * editor widgets, runs the editor groups and then walks a constant table of further groups, which
 * share one window, one folder and one record. Results gather in the record in memory and reach
 * disk only after the last group, so the file shows the whole sequence in run order. Setting the
 * benchmark variable leaves this path after the editor groups. The final result needs both an
 * unbroken verdict and a written file.
 */
#include "selfcheck/ui_regression_run.h"

#include <QDir>
#include <QListWidget>

#include <string>

#include "selfcheck/forest_regression_groups.h"
#include "selfcheck/ui_regression_input_groups.h"
#include "selfcheck/ui_regression_selected_source_group.h"
#include "selfcheck/ui_regression_source_removal_group.h"
#include "selfcheck/ui_regression_processing_group.h"
#include "selfcheck/ui_regression_assistant_groups.h"
#include "selfcheck/ui_regression_classified_las_group.h"
#include "selfcheck/ui_regression_camera_groups.h"
#include "selfcheck/ui_regression_catalog_progress_groups.h"
#include "selfcheck/ui_regression_clip_groups.h"
#include "selfcheck/ui_regression_display_groups.h"
#include "selfcheck/ui_regression_real_data_groups.h"
#include "selfcheck/ui_regression_tree_benchmark.h"
#include "selfcheck/ui_regression_voxel_groups.h"
#include "selfcheck/ui_regression_voxel_display_groups.h"
#include "selfcheck/ui_regression_voxel_layer_groups.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// A group of the run after the editor groups, by its name and the text of its
// first assertion. `environment` names the variable that must be set for the
// group to run at all; empty for the groups that always run.
struct LaterGroup {
    // Printed only in the detail line for an entry without a function. It is read as Latin-1
    // there, so keep it plain ASCII.
    const char* name;
    // Recorded as the failed assertion when the entry has no function. It is used verbatim, so
    // placeholders such as %1 in the forest ground text would appear unfilled.
    const char* firstAssertion;
    // Must point to a string, never be null, because the run reads its first character without a
    // test. Entries that always run therefore carry "" here.
    const char* environment;
    // The group's steps; null while this build lacks the group.
    void (*run)(TarvikMainWindow&, UiRegressionRecord&, const QString& folder) = nullptr;
};

// In run order. A group this build lacks records a detail line naming it and
// fails its first assertion, so that a run never passes on checks it did not
// make.
const LaterGroup kLaterGroups[] = {
    {"Virtual Forest panel", "virtual forest hides other rendering-family controls", "", tarvikUiRegressionForestPanelGroup},
    {"Forest picking, level of detail, walk physics", "realistic model reduction, tree picking and highlight marker", "", tarvikUiRegressionForestPickingGroup},
    {"Forester captures", "forester faces and stride captured for inspection", "", tarvikUiRegressionForesterCapturesGroup},
    {"Virtual Forest layer panel", "the Virtual Forest layer opens a properties panel", "", tarvikUiRegressionForestLayerPanelGroup},
    {"Forest ground", "without a DTM the forest ground follows the point cloud (%1 m low / %2 m high)", "", tarvikUiRegressionForestGroundGroup},
    {"Workflow report", "reports distinguish unprocessed stages from completed tools", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionReportGroup(r, f); }},
    {"Geometry classifier", "geometry classifier recognizes a connected sloped roof", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionGeometryClassifierGroup(r); }},
    {"Voxel grid, counts and merges", "voxel grid handles negative coordinates and exact boundaries", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionVoxelGridGroup(r, f); }},
    {"Voxel CSV export and compact layer", "voxel metrics export CSV", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionVoxelCsvLayerGroup(r, f); }},
    {"Geometry and voxel workflow nodes", "geometry/voxel workflow nodes validate and persist settings", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionVoxelNodesGroup(r, f); }},
    {"Classified LAS attribute preservation", "classification attribute-preservation LAS fixture written", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionClassifiedLasGroup(r, f); }},
    {"Shared settings dialogs", "shared geometry/voxel settings dialog renders", "", tarvikUiRegressionVoxelDialogGroup},
    {"Metric selection", "individual metric selection enables only requested percentile and no PCA", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelSelectionGroup(r); }},
    {"Voxel PCA", "PCA horizontal plane has planarity one and verticality zero", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelPcaGroup(r); }},
    {"Class composition",
     "assigned LAS class, grouped vegetation type and minority composition are stored independently of colour", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelCompositionGroup(r); }},
    {"Full coverage and cache reload", "all occupied voxels above former 50000 limit use compact geometry without sampling",
     "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionVoxelCoverageGroup(r, f); }},
    {"Predefined metric groups", "predefined voxel metric groups expand to valid executable equations", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelPredefinedGroup(r); }},
    {"Class votes and custom formulas", "voxel class is most frequent LAS code with vote fraction", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelVotesGroup(r); }},
    {"Catalog merge of votes and custom inputs, tied votes",
     "Catalog voxel merge preserves custom inputs and class votes across tile edges", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelVoteMergeGroup(r); }},
    {"Custom name and equation rejection", "voxel custom names cannot overwrite built-in attributes", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelRejectionGroup(r); }},
    {"Tree ID and Extra Bytes aggregation", "voxel metrics aggregate Tree ID and imported Extra Bytes columns", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelTreeGroup(r); }},
    {"Custom voxel CSV", "voxel CSV contains voting and custom attributes", "", [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionCustomVoxelCsvGroup(r, f); }},
    {"Cube colours, palettes, layer round trip, properties dialog", "cube class colours use user category overrides", "", tarvikUiRegressionCubeColourGroup},
    {"Project save and reopen", "project save/reopen restores voxel attributes and chosen class colours", "", tarvikUiRegressionProjectReopenGroup},
    {"Cube rendering and GPU instancing", "categorical 3D cube rendering captured", "", tarvikUiRegressionCubeRenderingGroup},
    {"Workflow voxel settings retention", "TarvikFlow retains custom voxel equations and style settings", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionVoxelRetentionGroup(r); }},
    {"Processing checklist and scope", "processing checklist lists loaded files independently of display visibility", "", tarvikUiRegressionProcessingGroup},
    {"Assistant thinking row", "TarvikAI thinking row shows icon with status text", "", [](TarvikMainWindow& w, UiRegressionRecord& r, const QString&) { tarvikUiRegressionThinkingRowGroup(w, r); }},
    {"Classification backup and source removal",
     "explicit classification overwrite retains original backup and refuses backup replacement", "", tarvikUiRegressionSourceRemovalGroup},
    {"Selected-source workflow", "Catalog OFF runs only checked source points without creating or processing tiles", "", tarvikUiRegressionSelectedSourceGroup},
    {"Palettes, Tree ID colours and bounds with missing heights",
     "all palettes safely handle missing/nonfinite heights without invalid array access", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString&) { tarvikUiRegressionPaletteGroup(r); }},
    {"Contours", "TarvikFlow Contours uses the standalone marching-squares tool", "",
     [](TarvikMainWindow&, UiRegressionRecord& r, const QString& f) { tarvikUiRegressionContoursGroup(r, f); }},
    {"Catalog node progress, 2D status legend, node ports",
     "Catalog preserves unchanged completed nodes while hydrating dependencies", "", tarvikUiRegressionCatalogProgressGroups},
    {"LAS fixtures, import attributes and input selection", "LAS fixtures created", "", tarvikUiRegressionInputGroup},
    {"Shared workflow Clip settings", "workflow Clip uses shared standalone settings and OK saves without executing", "", tarvikUiRegressionSharedClipGroup},
    {"Assistant window", "obsolete AI controls and footer removed", "", tarvikUiRegressionAssistantWindowGroup},
    {"Clip layers and Quick Clip preview", "clip written and registered", "", tarvikUiRegressionClipLayerGroup},
    {"Thinking indicator", "thinking indicator visible with provider collapsed", "", tarvikUiRegressionThinkingIndicatorGroup},
    {"CHM inspector, zoom, measuring, pivot",
     "CHM inspector shows only the selected method parameters for all 12 methods", "", tarvikUiRegressionCameraGroup},
    {"Quick Clip popup and camera", "Quick Clip popup exposes Apply and Cancel with expanded counter text", "", tarvikUiRegressionQuickClipCameraGroup},
    {"Workflow editor window, splitters, docks, native frames, tree-method plug-ins",
     "TarvikFlow is a modeless popup, not a dock", "", tarvikUiRegressionWindowLayoutGroup},
    {"Raster round trip and mosaic display", "DTM source elevation/XY roundtrip applies shift and scale exactly once", "",
     tarvikUiRegressionRasterGroup},
    {"Large-data timings", "large dataset fully resident", "TARVIK_TEST_POINT_SOURCE", tarvikUiRegressionLargeDataGroup},
    {"Real-project reproduction", "real project reload restores RGB when saved tree IDs are unavailable",
     "TARVIK_REPRO_PROJECT", tarvikUiRegressionReproductionGroup},
};

} // namespace

// Passes the line list and the verdict to the shared helper together, so a result line and its
// effect on the run are settled in one place.
void UiRegressionRecord::check(bool ok, const QString& text)
{
    tarvikCheckResultLine(lines, passed, ok, text);
}

// Leaves the verdict untouched, so a detail line alone cannot fail a run. Code that reports a
// problem this way has to pair it with a failed check, as the table loop does for a missing group.
void UiRegressionRecord::detail(const QString& text)
{
    lines.append(QStringLiteral("DETAIL ") + text);
}

// Fills the parts step by step and leaves a pointer null when its widget is not found, so an
// incomplete editor still yields a usable result. The pointers are borrowed from the widget tree
// and own nothing.
UiRegressionEditorParts tarvikUiRegressionEditorParts(TarvikMainWindow& window)
{
    UiRegressionEditorParts parts;
    parts.editor = window.workflowEditor;
    if (!parts.editor)
        return parts;
    // findChildren walks the tree depth first in child order.
    const QList<TarvikFlowView*> views = parts.editor->findChildren<TarvikFlowView*>();
    // Calling first() on an empty list is not allowed, hence the test; without a view the pointer
    // keeps its null default.
    if (!views.isEmpty())
        parts.view = views.first();
    // The palette is the list that offers the input tool: it opens the
    // palette task order, while the modelling tools are configured from
    // their own dialog and are not offered there.
    for (QListWidget* list : parts.editor->findChildren<QListWidget*>()) {
        // The whole item text must match, including case: a list offering only "input las/laz" or
        // "Input LAS/LAZ files" is passed over.
        if (!list->findItems(QStringLiteral("Input LAS/LAZ"), Qt::MatchExactly | Qt::MatchCaseSensitive)
                 .isEmpty()) {
            parts.palette = list;
            // Stops at the first match, so a later list holding the same item cannot replace the
            // one already chosen.
            break;
        }
    }
    return parts;
}

bool tarvikWriteUiRegressionResults(const QString& folder, const QStringList& lines)
{
    const QString path = QDir(folder).filePath(QStringLiteral("regression_results.txt"));
    // Two lines "PASS a" and "FAIL b" become "PASS a", line feed, "FAIL b", line feed. An empty
    // list still gives a single line feed, so the file is never zero bytes long.
    const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    std::string error;
    // The view refers to the bytes held by `text` without copying them, so `text` has to stay
    // alive and unchanged until the call returns. The size is passed explicitly rather than found
    // by a terminating zero.
    if (write_file_atomically(tarvikFsPath(path), std::string_view(text.constData(), std::size_t(text.size())),
                              &error))
        return true;
    // The result file is what failed, so the reason goes to the log instead. The colon and reason
    // are left off when the writer gave no error text.
    write_log_line("ERROR", "The UI regression run could not write " + path.toStdString() +
                                (error.empty() ? std::string() : ": " + error));
    return false;
}

// Later steps rely on the earlier ones: the folder and project path are set before any group runs,
// and the record is written after the last one. A false result means either a failed check or an
// unwritten file; the log entry tells the second case apart.
bool tarvikRunUiRegressionChecks(TarvikMainWindow& window, const QString& folder)
{
    UiRegressionRecord record;
    // A folder that cannot be made shows at the result file.
    QDir().mkpath(folder);
    // Set before the first group so that project paths resolve inside the output folder during the
    // run. This function does not put the previous path back afterwards.
    window.projectFolderPath = folder;

    // Looked up once and handed to the editor groups only; the later groups receive the window and
    // find what they need from it.
    const UiRegressionEditorParts parts = tarvikUiRegressionEditorParts(window);
    tarvikUiRegressionEditorGroups(window, parts, folder, record);

    // Tested after the editor groups, so the benchmark starts with the window and folder as they
    // left them. Their failures do not count in the value returned here. A variable that is set
    // but empty counts as not set.
    if (!qEnvironmentVariableIsEmpty("TARVIK_TREE_BENCHMARK")) {
        // The benchmark mode replaces the rest of the run and its result file;
        // the lines so far are dropped.
        return tarvikRunTreeBenchmarkMode(window, folder);
    }

    // Table order matters because groups see the files and window state left by those before them.
    // For example, the source removal group rewrites "geometry_attributes.las" with new classes,
    // and the selected-source group, listed after it, loads that same file.
    for (const LaterGroup& group : kLaterGroups) {
        // For "" the first character is the terminating zero, so the condition is false and the
        // group runs. For "TARVIK_REPRO_PROJECT" it is 'T', and the variable decides. A group
        // skipped here adds no line and leaves the verdict alone, unlike one without a function.
        if (*group.environment && qEnvironmentVariableIsEmpty(group.environment))
            continue;
        if (group.run) {
            group.run(window, record, folder);
            continue;
        }
        // The detail line explains the failure that follows it, so the two belong together in this
        // order. The failed check is what clears the verdict; without it the gap would go
        // unnoticed in the return value.
        record.detail(QStringLiteral("not available in this build: ") + QLatin1String(group.name));
        record.check(false, QString::fromUtf8(group.firstAssertion));
    }

    // Written before the verdict is looked at, so a run with failed checks still leaves its lines
    // for inspection. When writing fails the run counts as failed, even if the checks all held.
    if (!tarvikWriteUiRegressionResults(folder, record.lines))
        return false;
    return record.passed;
}

} // namespace tarvik
