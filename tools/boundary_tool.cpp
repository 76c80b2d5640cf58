/*
 * Takes the boundary run from settings to finished layer. An interactive run first fills the
 * options from a modal dialog, while other runs keep the defaults of BoundaryOptions. Lengths are
 * held in metres, scaled into a local copy for compute_point_cloud_boundary, and the rings that
 * come back are turned into a vector layer of the scene. The layer is added and the views
 * refreshed before the product is saved, so a save that returns false still leaves the layer in
 * place. A cancelled dialog or a failed computation returns before the scene is changed.
 */
#include "tools/boundary_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Ceiling of the point limit box. The box works in int while the setting is compared as a 64-bit
// count, so a larger setting is cut to this value before the cast: 50,000,000 opens as 20,000,000.
constexpr int kMaximumInputPointsLimit = 20'000'000;

} // namespace

// Outer rings and holes are not told apart here, since each ring becomes a feature of its own. A
// result without rings gives a named layer with no features.
VectorLayerRecord boundaryLayerFromResult(const BoundaryResult& result)
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Boundary");
    layer.fill = false;
    for (const BoundaryFeature& ring : result.features) {
        QtVectorFeature feature;
        feature.closed = true;
        feature.vertices.reserve(ring.vertices.size());
        // Coordinates are copied unchanged, without the division by the scene scale that the
        // logged cell size gets.
        for (const BoundaryVertex& v : ring.vertices)
            feature.vertices.emplace_back(v.x, v.y);
        layer.features.push_back(std::move(feature));
    }
    return layer;
}

// The caller's options seed the controls, apart from the method, and are written back only after
// the dialog was accepted. On a false return they are exactly as they were passed in.
bool showBoundaryDialog(ToolRunContext& run, BoundaryOptions& options)
{
    QDialog dialog(&run.window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("BoundaryDialog"), QStringLiteral("Boundary Parameters"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;

    auto* description = toolWrappedLabel(
        QStringLiteral("The boundary uses a sparse-grid implementation. Grid Concave bins the points into occupied XY "
                       "cells, optionally closes small gaps and removes tiny components, emits only exposed edges, "
                       "traces closed rings, preserves holes and disjoint regions, and simplifies after tracing. By "
                       "default every loaded point is processed without subsampling, in file order."),
        content);
    form->addRow(description);

    // Holds the controls that wireBoundaryDialog needs. The simplification, point limit and
    // smoothing controls stay plain local pointers because the wiring does not receive them.
    BoundaryControls controls;
    controls.purpose = new QComboBox(content);
    controls.purpose->setObjectName(QStringLiteral("BoundaryPurpose"));
    fillToolChoiceCombo(controls.purpose, ToolChoiceList::BoundaryPurpose);
    form->addRow(QStringLiteral("Boundary purpose"), controls.purpose);
    // The dialog always opens on the first method, whatever the settings say.
    controls.method = new QComboBox(content);
    controls.method->setObjectName(QStringLiteral("BoundaryMethod"));
    fillToolChoiceCombo(controls.method, ToolChoiceList::BoundaryMethod);
    form->addRow(QStringLiteral("Method"), controls.method);
    controls.automaticCell =
        toolCheckBox(QString(), options.auto_cell_size, QStringLiteral("BoundaryAutomaticCell"), content);
    form->addRow(QStringLiteral("Automatic cell size from point spacing"), controls.automaticCell);
    controls.cellSize = toolDecimalBox(0.05, 10000.0, options.cell_size, 2, QStringLiteral(" m"),
                                       QStringLiteral("BoundaryCellSize"), content);
    form->addRow(QStringLiteral("Cell size"), controls.cellSize);
    controls.closeGaps = toolIntegerBox(0, 20, options.close_gaps, QStringLiteral("BoundaryCloseGaps"), content);
    form->addRow(QStringLiteral("Close small gaps (cells)"), controls.closeGaps);
    // The count is limited as a 64-bit value before it is narrowed to int, because a count beyond
    // the int range would not survive the cast. A setting of 3,000,000,000 opens as 1,000,000.
    controls.minimumComponent =
        toolIntegerBox(1, 1'000'000, static_cast<int>(std::min<std::uint64_t>(options.minimum_component, 1'000'000)),
                       QStringLiteral("BoundaryMinimumComponent"), content);
    form->addRow(QStringLiteral("Minimum component (cells)"), controls.minimumComponent);
    controls.preserveHoles =
        toolCheckBox(QString(), options.preserve_holes, QStringLiteral("BoundaryPreserveHoles"), content);
    form->addRow(QStringLiteral("Preserve holes"), controls.preserveHoles);
    controls.preserveDisjoint =
        toolCheckBox(QString(), options.preserve_disjoint, QStringLiteral("BoundaryPreserveDisjoint"), content);
    form->addRow(QStringLiteral("Preserve disjoint areas"), controls.preserveDisjoint);
    auto* simplify = toolCheckBox(QString(), options.simplify, QStringLiteral("BoundarySimplify"), content);
    form->addRow(QStringLiteral("Simplify boundary"), simplify);
    auto* tolerance = toolDecimalBox(0.0, 1000.0, options.simplify_tolerance, 2, QStringLiteral(" m"),
                                     QStringLiteral("BoundaryTolerance"), content);
    form->addRow(QStringLiteral("Simplification tolerance"), tolerance);
    auto* maximumPoints =
        toolIntegerBox(0, kMaximumInputPointsLimit,
                       static_cast<int>(std::min<std::uint64_t>(options.max_points, kMaximumInputPointsLimit)),
                       QStringLiteral("BoundaryMaximumPoints"), content);
    // A QSpinBox shows this text in place of its minimum, which is 0 here, so a stored limit of 0
    // reads as no limit.
    maximumPoints->setSpecialValueText(QStringLiteral("All loaded points"));
    form->addRow(QStringLiteral("Maximum input points"), maximumPoints);
    auto* smooth = toolCheckBox(QString(), options.smooth, QStringLiteral("BoundarySmooth"), content);
    form->addRow(QStringLiteral("Cartographic smoothing"), smooth);
    auto* passes =
        toolIntegerBox(1, 5, options.smooth_iterations, QStringLiteral("BoundarySmoothingIterations"), content);
    form->addRow(QStringLiteral("Smoothing iterations"), passes);

    wireBoundaryDialog(controls);
    // The callback holds references to run and to the dialog on this stack, so it must not be
    // called once this function has returned.
    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });

    toolOkCancelButtons(dialog, layout);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

    // The combo order is the reverse of the stored values: the first entry gives 1 and any other
    // gives 0. Reordering the method choices means changing this line as well.
    options.method = controls.method->currentIndex() == 0 ? 1 : 0;
    options.auto_cell_size = controls.automaticCell->isChecked();
    options.cell_size = static_cast<float>(controls.cellSize->value());
    options.close_gaps = controls.closeGaps->value();
    options.minimum_component = static_cast<std::uint64_t>(controls.minimumComponent->value());
    options.preserve_holes = controls.preserveHoles->isChecked();
    options.preserve_disjoint = controls.preserveDisjoint->isChecked();
    options.simplify = simplify->isChecked();
    options.simplify_tolerance = static_cast<float>(tolerance->value());
    options.max_points = static_cast<std::uint64_t>(maximumPoints->value());
    options.smooth = smooth->isChecked();
    options.smooth_iterations = passes->value();
    return true;
}

bool tarvikRunBoundaryTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    BoundaryOptions options;
    if (run.interactive && !showBoundaryDialog(run, options))
        return false;

    window.reportToolProgress(run.tool, QStringLiteral("Boundary: binning occupied cells"), 20);
    // The engine works in the local frame: lengths the user gave in metres
    // are scaled into it, and the cell size it used is reported back in metres.
    const double scale = std::max(scene.transform.scale, 1e-15);
    // The copy leaves the user's values in metres. With a scale of 0.01, a 2 m cell goes in as
    // 0.02, and a reported 0.02 is logged as 2.000 m; the floor of 1e-15 on the scale keeps that
    // division finite. Gap closing and component size are counted in cells, so they are not
    // scaled.
    BoundaryOptions local = options;
    local.cell_size = static_cast<float>(options.cell_size * scale);
    local.simplify_tolerance = static_cast<float>(options.simplify_tolerance * scale);
    BoundaryResult result;
    std::string error;
    if (!compute_point_cloud_boundary(scene, local, result, error)) {
        window.finishToolRun(QStringLiteral("Boundary failed"), false);
        QMessageBox::warning(&window, run.tool, QString::fromStdString(error));
        return false;
    }

    // The layer has to be in the scene before the two refreshes, or they would run on the old
    // list.
    scene.vectors.push_back(boundaryLayerFromResult(result));
    window.refreshLayerTree();
    window.refreshViews(0);
    window.appendLog(QStringLiteral("Boundary: %1 ring(s), %2 occupied cells, %3 exposed edges, cell size %4 m, %5 "
                                    "input points")
                         .arg(static_cast<qulonglong>(result.features.size()))
                         .arg(static_cast<qulonglong>(result.occupied_cells))
                         .arg(static_cast<qulonglong>(result.exposed_edges))
                         .arg(QString::number(result.cell_size_m / scale, 'f', 3))
                         .arg(static_cast<qulonglong>(result.input_points)));
    window.setStatus(QStringLiteral("Boundary complete"), 100);

    // The default path is worked out on demand through this pointer, so run must outlive the
    // binding. The successful finish below is reached only when saveToolOutput returns true.
    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Boundary complete"), true);
    return true;
}

} // namespace tarvik
