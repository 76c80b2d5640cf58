/*
 * Thins the resident point cloud to a target density per square cell and puts the result in its
 * place for the tools that follow. A run takes its settings from the dialog or from a workflow
 * node, computes the kept indices without changing the scene, and only then swaps the points.
 * Every array or list that refers to points by position has to be reduced, remapped or cleared in
 * that same swap. The optional density rasters therefore come before the swap, while view refresh
 * and saving come after it.
 */
#include "tools/homogenize_tool.h"

#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>

#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/run_progress.h"
#include "tools/terrain_classes.h"
#include "tools/tool_dialog.h"
#include "tools/tool_output.h"
#include "views/profile_view.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"
#include "workflow/workflow_node.h"
#include "pointcloud/length_units.h"

namespace tarvik {

namespace {

const QString kFailed = QStringLiteral("Point-density homogenization failed");

// The parameter dialog; false on Cancel or a failed input check.
bool askHomogenizeSettings(ToolRunContext& run, HomogenizeSettings& settings)
{
    // The settings are written only after the dialog is accepted, so a false return leaves the
    // caller's record as it was.
    QDialog dialog(&run.window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("HomogenizeDensityDialog"), QStringLiteral("Homogenize Point Density"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;

    auto* note = toolWrappedLabel(
        QStringLiteral("Standard ALS density homogenization caps over-dense XY cells without upsampling sparse cells. "
                       "This is useful for overlapping flight lines and other uneven sampling. The source LAS/LAZ on "
                       "disk is never overwritten; downstream TarvikFlow nodes use the homogenized working cloud."),
        content);
    form->addRow(note);
    auto* density = toolDecimalBox(0.01, 1000.0, settings.targetDensity, 3, QString::fromUtf8(" pts/m\u00b2"),
                                   QStringLiteral("HomogenizeTargetDensity"), content);
    density->setToolTip(QStringLiteral("Must be at or below the data's actual point density. A cell already at or "
                                       "below this target is left unchanged. Homogenization only thins points; it "
                                       "never adds points."));
    form->addRow(QStringLiteral("Target density"), density);
    auto* cell = toolDecimalBox(0.1, 1000.0, settings.cellSize, 2, QStringLiteral(" m"),
                                QStringLiteral("HomogenizeCellSize"), content);
    form->addRow(QStringLiteral("Cell size"), cell);
    addToolOutputRow(run.tool, form, [&run, content] { return buildToolOutputGroup(run, content); });
    toolOkCancelButtons(dialog, layout);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;
    settings.targetDensity = density->value();
    settings.cellSize = cell->value();
    return true;
}

// Clip selections hold point indices; they follow the points or drop out.
void remapClipSelections(QtSceneModel& scene, const std::vector<std::uint64_t>& kept, std::size_t oldCount)
{
    // The lookup table below takes four bytes per old point, so it is built only when some layer
    // actually holds indices.
    const bool any = std::any_of(scene.clip_layers.begin(), scene.clip_layers.end(),
                                 [](const ClipLayer& layer) { return !layer.indices.empty(); });
    if (!any)
        return;
    constexpr std::uint32_t kGone = 0xFFFFFFFFu;
    // Inverse of `kept`: old index to new index. With oldCount 8 and kept {2, 5, 7}, entries 2, 5
    // and 7 become 0, 1 and 2 and the rest stay kGone. A layer holding {5, 6, 7} then ends as {1,
    // 2}.
    std::vector<std::uint32_t> newIndex(oldCount, kGone);
    for (std::size_t k = 0; k < kept.size(); ++k)
        newIndex[static_cast<std::size_t>(kept[k])] = static_cast<std::uint32_t>(k);
    for (ClipLayer& layer : scene.clip_layers) {
        std::vector<std::uint32_t> indices;
        indices.reserve(layer.indices.size());
        // The bound test comes first because a layer may hold an index beyond the old cloud, which
        // would read past the table. A layer that loses all its points stays in the list with an
        // empty selection.
        for (const std::uint32_t old : layer.indices)
            if (old < oldCount && newIndex[old] != kGone)
                indices.push_back(newIndex[old]);
        layer.indices = std::move(indices);
    }
}

} // namespace

HomogenizeSettings tarvikHomogenizeSettings(const WorkflowNode* handedNode)
{
    HomogenizeSettings settings;
    // Each value is taken on its own, so a node with threshold 4 and resolution 0 gives a target
    // of 4 with the default cell size. NaN fails the comparison too and leaves the default.
    if (handedNode) {
        if (handedNode->threshold > 0.0)
            settings.targetDensity = handedNode->threshold;
        if (handedNode->resolution > 0.0)
            settings.cellSize = handedNode->resolution;
    }
    return settings;
}

std::vector<std::uint64_t> tarvikHomogenizedIndices(const QtSceneModel& scene, const HomogenizeSettings& settings)
{
    PointCloudLoadTransform frame;
    frame.shift_x = scene.shiftX;
    frame.shift_y = scene.shiftY;
    frame.scale = scene.scale;
    // A cell of c metres spans c times the sources' units of a metre (feet for
    // a CRS in feet), and the density per square source unit is the target per
    // square metre over the square of that, so each cell keeps c^2 x target
    // points; the engine takes the load frame into account itself.
    const LengthConversion lengths = cloud_length_conversion(scene.source_paths, 1.0);
    // The seed is a constant, so repeating a run on the same points and settings asks for the same
    // sample.
    return homogenize_resident_points(scene.points, frame, lengths.x(settings.cellSize),
                                      lengths.per_area(settings.targetDensity), kDefaultHomogenizeSeed);
}

void tarvikKeepHomogenizedPoints(QtSceneModel& scene, const std::vector<std::uint64_t>& kept)
{
    // Taken before the points are replaced: the compaction calls recognise a per-point array by
    // this length, and scene.points.size() gives the new count by then.
    const std::size_t oldCount = scene.points.size();
    std::vector<std::uint8_t> visible;
    const bool masked = !scene.visibility_mask.empty();
    // Visibility is read through point_visible with old indices, so this must happen while the old
    // points and mask are still in place. The result goes back through set_visibility_mask once
    // the new points are in.
    if (masked) {
        visible.reserve(kept.size());
        for (const std::uint64_t i : kept)
            visible.push_back(point_visible(scene, static_cast<std::size_t>(i)) ? 1 : 0);
    }

    // No events are processed from here to the end, so no view ever sees the
    // new points with arrays of the old length.
    std::vector<Point> points;
    points.reserve(kept.size());
    for (const std::uint64_t i : kept)
        points.push_back(scene.points[static_cast<std::size_t>(i)]);
    scene.points = std::move(points);

    tarvikCompactSceneArraysToKept(scene, oldCount, kept);
    compactPointArrayToKept(oldCount, kept, scene.quickClipMask);
    for (auto& [name, column] : scene.extra_dimensions)
        compactPointArrayToKept(oldCount, kept, column);
    if (masked)
        scene.set_visibility_mask(visible);
    remapClipSelections(scene, kept, oldCount);
    // These lists refer to positions in the old cloud. Left in place, they could select other
    // points or run past the end of the shorter array.
    scene.display_clip_indices.clear();
    scene.display_visible_indices.clear();
    // The surface and its valid flag are reset together, so no reader finds the flag set over an
    // empty grid.
    scene.pointGroundSurface = GroundSurfaceGrid{};
    scene.groundSurfaceValid = false;

    // Removed points may have defined the old bounds, so the extent is computed again from those
    // that remain.
    scene.update_extent();
    scene.update_colour_flags();
}

bool tarvikRunHomogenizeBody(ToolRunContext& run, bool interactive, bool useCheckedInputs)
{
    (void)useCheckedInputs;
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    if (scene.points.empty()) {
        window.finishToolRun(kFailed, false);
        return false;
    }

    // An interactive run ignores the workflow's node and starts from the defaults; the null
    // pointer also gives an empty report folder further down.
    const WorkflowNode* node = interactive ? nullptr : window.currentHomogenizeNode;
    HomogenizeSettings settings = tarvikHomogenizeSettings(node);
    // Cancel leaves without finishToolRun, while the failed checks around it report kFailed.
    if (interactive && !askHomogenizeSettings(run, settings))
        return false;
    // The checked inputs may have left nothing to thin.
    if (scene.points.empty()) {
        window.finishToolRun(kFailed, false);
        return false;
    }

    const std::size_t before = scene.points.size();
    // Written as a negated comparison so that NaN is refused as well; a plain `<= 0.0` test would
    // let it through.
    if (!(settings.targetDensity > 0.0)) {
        QMessageBox::warning(&window, run.tool, QStringLiteral("Target density must be a positive number."),
                             QMessageBox::Ok);
        window.finishToolRun(kFailed, false);
        return false;
    }

    toolRunProgress(run, 20, "Computing density-homogenized sample");
    // Only indices are computed here. The scene still holds the full cloud, which the report needs
    // for its comparison.
    const std::vector<std::uint64_t> kept = tarvikHomogenizedIndices(scene, settings);

    const bool report = window.workflowEditor && window.workflowEditor->generateReportAfterRun();
    // The rasters need the cloud before and after thinning side by side, so this has to precede
    // the swap. The second copy of the points is made only when a report is wanted.
    if (report) {
        std::vector<Point> keptPoints;
        keptPoints.reserve(kept.size());
        for (const std::uint64_t i : kept)
            keptPoints.push_back(scene.points[static_cast<std::size_t>(i)]);
        const QString nodeFolder = node ? QString::fromStdString(node->output_directory) : QString();
        saveHomogenizationDensityRasters(window, scene.points, keptPoints, settings.cellSize, true, nodeFolder);
    }

    tarvikKeepHomogenizedPoints(scene, kept);
    window.appendLog(QStringLiteral("Homogenize Point Density: %1 -> %2 points | target=%3 pts/m\u00b2 | cell=%4 m | "
                                    "source LAS/LAZ unchanged")
                         .arg(before)
                         .arg(scene.points.size())
                         .arg(QString::number(settings.targetDensity, 'f', 3), QString::number(settings.cellSize, 'f', 2)));

    toolRunProgress(run, 90, "Refreshing homogenized point cloud");
    window.refreshLayerTree();
    window.refreshViews(4);
    // A shown profile was extracted from the cloud before thinning, so it is extracted again from
    // the points that remain.
    if (window.profilePanel && window.profilePanel->view && window.profilePanel->view->hasProfile())
        window.profilePanel->view->extractProfile();

    ToolRunContext* r = &run;
    // The resident cloud is already thinned at this point, so a false return from saving does not
    // bring the removed points back.
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    toolRunProgress(run, 100, "Point-density homogenization complete");
    window.finishToolRun(QStringLiteral("Point-density homogenization complete"), true);
    return true;
}

} // namespace tarvik
