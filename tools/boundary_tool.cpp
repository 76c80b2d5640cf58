#include "tools/boundary_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "scene/scene_model.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr int kMaximumInputPointsLimit = 20'000'000;

QDoubleSpinBox* metresBox(QWidget* parent, const QString& name, double minimum, double maximum, double value)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(name);
    box->setDecimals(2);
    box->setRange(minimum, maximum);
    box->setSuffix(QStringLiteral(" m"));
    box->setValue(value);
    return box;
}

QSpinBox* countBox(QWidget* parent, const QString& name, int minimum, int maximum, int value)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

QCheckBox* checkBox(QWidget* parent, const QString& name, bool value)
{
    auto* box = new QCheckBox(parent);
    box->setObjectName(name);
    box->setChecked(value);
    return box;
}

} // namespace

VectorLayerRecord boundaryLayerFromResult(const BoundaryResult& result)
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Boundary");
    layer.fill = false;
    for (const BoundaryFeature& ring : result.features) {
        QtVectorFeature feature;
        feature.closed = true;
        feature.vertices.reserve(ring.vertices.size());
        for (const BoundaryVertex& v : ring.vertices)
            feature.vertices.emplace_back(v.x, v.y);
        layer.features.push_back(std::move(feature));
    }
    return layer;
}

bool showBoundaryDialog(ToolRunContext& run, BoundaryOptions& options)
{
    QDialog dialog(&run.window);
    dialog.setObjectName(QStringLiteral("BoundaryDialog"));
    dialog.setWindowTitle(QStringLiteral("Boundary Parameters"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* form = new QFormLayout(content);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto* description = new QLabel(
        QStringLiteral("The boundary uses a sparse-grid implementation. Grid Concave bins the points into occupied XY "
                       "cells, optionally closes small gaps and removes tiny components, emits only exposed edges, "
                       "traces closed rings, preserves holes and disjoint regions, and simplifies after tracing. By "
                       "default every loaded point is processed without subsampling, in file order."),
        content);
    description->setWordWrap(true);
    form->addRow(description);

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
    controls.automaticCell = checkBox(content, QStringLiteral("BoundaryAutomaticCell"), options.auto_cell_size);
    form->addRow(QStringLiteral("Automatic cell size from point spacing"), controls.automaticCell);
    controls.cellSize = metresBox(content, QStringLiteral("BoundaryCellSize"), 0.05, 10000.0, options.cell_size);
    form->addRow(QStringLiteral("Cell size"), controls.cellSize);
    controls.closeGaps = countBox(content, QStringLiteral("BoundaryCloseGaps"), 0, 20, options.close_gaps);
    form->addRow(QStringLiteral("Close small gaps (cells)"), controls.closeGaps);
    controls.minimumComponent =
        countBox(content, QStringLiteral("BoundaryMinimumComponent"), 1, 1'000'000,
                 static_cast<int>(std::min<std::uint64_t>(options.minimum_component, 1'000'000)));
    form->addRow(QStringLiteral("Minimum component (cells)"), controls.minimumComponent);
    controls.preserveHoles = checkBox(content, QStringLiteral("BoundaryPreserveHoles"), options.preserve_holes);
    form->addRow(QStringLiteral("Preserve holes"), controls.preserveHoles);
    controls.preserveDisjoint =
        checkBox(content, QStringLiteral("BoundaryPreserveDisjoint"), options.preserve_disjoint);
    form->addRow(QStringLiteral("Preserve disjoint areas"), controls.preserveDisjoint);
    auto* simplify = checkBox(content, QStringLiteral("BoundarySimplify"), options.simplify);
    form->addRow(QStringLiteral("Simplify boundary"), simplify);
    auto* tolerance =
        metresBox(content, QStringLiteral("BoundaryTolerance"), 0.0, 1000.0, options.simplify_tolerance);
    form->addRow(QStringLiteral("Simplification tolerance"), tolerance);
    auto* maximumPoints = countBox(
        content, QStringLiteral("BoundaryMaximumPoints"), 0, kMaximumInputPointsLimit,
        static_cast<int>(std::min<std::uint64_t>(options.max_points, kMaximumInputPointsLimit)));
    maximumPoints->setSpecialValueText(QStringLiteral("All loaded points"));
    form->addRow(QStringLiteral("Maximum input points"), maximumPoints);
    auto* smooth = checkBox(content, QStringLiteral("BoundarySmooth"), options.smooth);
    form->addRow(QStringLiteral("Cartographic smoothing"), smooth);
    auto* passes = countBox(content, QStringLiteral("BoundarySmoothingIterations"), 1, 5, options.smooth_iterations);
    form->addRow(QStringLiteral("Smoothing iterations"), passes);

    wireBoundaryDialog(controls);
    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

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

    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Boundary complete"), true);
    return true;
}

} // namespace tarvik
