/*
 * Turns the elevations of the resident cloud into heights above ground and switches the scene to
 * that vertical domain. Parameters start from the scene, may be edited in the dialog, are checked
 * against the terrain at hand, converted from metres to resident units and passed to a computation
 * outside the window. Before that, the original elevations are put aside in `pointElevations`,
 * which later runs reuse. Point z values are replaced only after the result has passed its checks;
 * a point without a valid height gets its elevation. Saving the output is the last step and
 * follows the scene update.
 */
#include "tools/height_normalization_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "scene/scene_model.h"
#include "terrain/height_normalization.h"
#include "tools/dialog_fields.h"
#include "tools/off_window_calls.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/terrain_classes.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "tools/vertical_domain_guard.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

QString logPath(const TarvikMainWindow& window) { return QDir::toNativeSeparators(window.appLogPath); }

QString classTextOf(const QtSceneModel& scene)
{
    // Class 2 is ground and 9 is water in the LAS standard. The dialog field, the start parameters
    // and the log all take the text from here, so an empty scene setting means the same in each.
    return scene.terrainClasses.isEmpty() ? QStringLiteral("2,9") : scene.terrainClasses;
}

// Always returns false, so a caller can close the run, warn and leave in one statement. The run is
// finished before the modal box opens and does not stay open while the box waits.
bool failRun(ToolRunContext& run, const QString& finish, const QString& text)
{
    run.window.finishToolRun(finish, false);
    QMessageBox::warning(&run.window, run.tool, text);
    return false;
}

// Shows the dialog and captures it; false when it was cancelled.
bool runNormalizationDialog(ToolRunContext& run, HeightNormalizationParams& params)
{
    TarvikMainWindow& window = run.window;
    const QtSceneModel& scene = *window.sceneModel;
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("HeightNormalizationDialog"));
    dialog.setWindowTitle(QStringLiteral("Height Normalization Parameters"));
    dialog.resize(620, 540);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    HeightNormalizationControls c;

    c.method = new QComboBox(&dialog);
    c.method->setObjectName(QStringLiteral("normalizationMethod"));
    fillToolChoiceCombo(c.method, ToolChoiceList::NormalizationMethod);
    // Methods 0 and 1 build the terrain from points, 2 and 3 need the DTM. Only this local
    // preselection moves: with method 0, no ground result and a usable DTM the list opens on 2,
    // and the user can still go back.
    int method = params.method;
    // With no ground result but a DTM, the DTM is the terrain the user has.
    if (method <= 1 && !tarvikHasGroundFilterResult(scene) && scene.dtm.usable())
        method = 2;
    c.method->setCurrentIndex(method);
    form->addRow(QStringLiteral("Method"), c.method);

    c.terrainSource = new QComboBox(&dialog);
    c.terrainSource->setObjectName(QStringLiteral("normalizationTerrainSource"));
    fillToolChoiceCombo(c.terrainSource, ToolChoiceList::TerrainSource);
    // Entry 0 stands for the ground-filter mask and entry 1 for the LAS classes typed below, so
    // the order of the choice list matters.
    c.terrainSource->setCurrentIndex(params.use_ground_mask ? 0 : 1);
    form->addRow(QStringLiteral("Terrain source"), c.terrainSource);

    auto* classRow = new QWidget(&dialog);
    auto* classLayout = new QHBoxLayout(classRow);
    classLayout->setContentsMargins(0, 0, 0, 0);
    c.classes = new QLineEdit(classTextOf(scene), classRow);
    c.classes->setObjectName(QStringLiteral("normalizationClasses"));
    c.classes->setToolTip(QStringLiteral("Comma-separated LAS classification codes from 0 to 255. Use Select Classes "
                                         "for common standard classes or type custom codes directly."));
    c.selectClasses = new QPushButton(QStringLiteral("Select Classes..."), classRow);
    classLayout->addWidget(c.classes, 1);
    classLayout->addWidget(c.selectClasses);
    form->addRow(QStringLiteral("LAS terrain classes"), classRow);

    c.tinMaxEdge = toolDecimalBox(0.0, 10000.0, params.tin_max_edge, 2, QStringLiteral(" m"), {}, &dialog);
    // A spin box shows this text in place of its minimum, so a value of 0 appears as "Unlimited"
    // and not as an edge of 0 m.
    c.tinMaxEdge->setSpecialValueText(QStringLiteral("Unlimited"));
    form->addRow(QStringLiteral("TIN maximum edge"), c.tinMaxEdge);
    c.outsideTin = new QComboBox(&dialog);
    c.outsideTin->setObjectName(QStringLiteral("normalizationOutsideTin"));
    fillToolChoiceCombo(c.outsideTin, ToolChoiceList::OutsideTin);
    // The list has entries 0 to 2; the clamp keeps a stored value outside that range from leaving
    // the box with nothing selected.
    c.outsideTin->setCurrentIndex(std::clamp<int>(params.edge_fallback, 0, 2));
    form->addRow(QStringLiteral("Outside TIN"), c.outsideTin);
    c.fallbackNeighbors = toolIntegerBox(1, 64, params.fallback_k, {}, &dialog);
    form->addRow(QStringLiteral("Fallback neighbors"), c.fallbackNeighbors);
    c.fallbackPower = toolDecimalBox(0.1, 10.0, params.fallback_power, 2, {}, {}, &dialog);
    form->addRow(QStringLiteral("Fallback power"), c.fallbackPower);
    c.fallbackRadius = toolDecimalBox(0.1, 1000.0, params.fallback_radius, 2, QStringLiteral(" m"), {}, &dialog);
    form->addRow(QStringLiteral("Fallback radius"), c.fallbackRadius);
    c.idwNeighbors = toolIntegerBox(1, 128, params.idw_k, {}, &dialog);
    form->addRow(QStringLiteral("IDW neighbors (k)"), c.idwNeighbors);
    c.idwPower = toolDecimalBox(0.1, 10.0, params.idw_power, 2, {}, {}, &dialog);
    form->addRow(QStringLiteral("IDW power (p)"), c.idwPower);
    c.idwRadius = toolDecimalBox(0.1, 1000.0, params.idw_radius, 2, QStringLiteral(" m"), {}, &dialog);
    form->addRow(QStringLiteral("IDW radius"), c.idwRadius);
    c.dtmSampling = new QComboBox(&dialog);
    fillToolChoiceCombo(c.dtmSampling, ToolChoiceList::DtmSampling);
    form->addRow(QStringLiteral("DTM sampling"), c.dtmSampling);

    c.clampTinyNegative =
        toolCheckBox(QStringLiteral("Clamp small negative heights"), params.clamp_tiny_negative, {}, &dialog);
    form->addRow(c.clampTinyNegative);
    c.negativeTolerance =
        toolDecimalBox(0.0, 10.0, params.tiny_negative_tolerance, 3, QStringLiteral(" m"), {}, &dialog);
    form->addRow(QStringLiteral("Negative-height tolerance"), c.negativeTolerance);
    c.clampAllNegative = toolCheckBox(QStringLiteral("Clamp all negative heights"), params.clamp_all_negative,
                                      QStringLiteral("normalizationClampAll"), &dialog);
    form->addRow(c.clampAllNegative);
    c.limitMaximumHeight =
        toolCheckBox(QStringLiteral("Limit maximum valid height above ground"), params.limit_maximum_height,
                     QStringLiteral("normalizationLimitMaximum"), &dialog);
    form->addRow(c.limitMaximumHeight);
    c.maximumHeight = toolDecimalBox(0.01, 100000.0, params.maximum_height, 2, QStringLiteral(" m"),
                                     QStringLiteral("normalizationMaximumHeight"), &dialog);
    c.maximumHeight->setToolTip(QStringLiteral("Points above this calculated HAG remain preserved but are marked "
                                               "invalid for downstream normalized-height products."));
    // The connection below reacts only to later clicks, so the first enabled state has to be set
    // from the record.
    c.maximumHeight->setEnabled(params.limit_maximum_height);
    QObject::connect(c.limitMaximumHeight, &QCheckBox::toggled, c.maximumHeight, &QWidget::setEnabled);
    form->addRow(QStringLiteral("Maximum valid HAG"), c.maximumHeight);
    // Shown for familiarity only: the ground elevation of every point is always stored.
    auto* storeGround = toolCheckBox(QStringLiteral("Store ground elevation"), true, {}, &dialog);
    form->addRow(storeGround);
    layout->addLayout(form);

    auto* help =
        toolWrappedLabel(QStringLiteral("Direct TIN evaluates a continuous ground surface at every point coordinate "
                                        "and avoids raster-cell discretization. The original elevation is preserved "
                                        "internally. Catalog processing uses calculation buffers and writes only "
                                        "core-tile points."),
                         &dialog);
    help->setStyleSheet(QStringLiteral("color:#888;"));
    layout->addWidget(help);
    // The lambda refers to `run` and the local `dialog`, so it may be called only while this
    // function is still running.
    addToolOutputGroup(run.tool, layout, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    // No widget is copied back into `params` in this function. The wiring gets the record by
    // reference, and the accepted values have to be in it before the dialog and its widgets are
    // destroyed.
    wireHeightNormalizationDialog(window, &dialog, buttons, c, params);

    prepareToolDialog(run, dialog);
    if (dialog.exec() == QDialog::Accepted)
        return true;
    // Cancel and failure both return false; this flag lets the run frame tell them apart.
    run.dialogCancelled = true;
    return false;
}

// The record holds lengths and heights in metres, as typed; the engine works
// on resident coordinates, where a metre spans `scale` units.
HeightNormalizationParams inResidentFrame(HeightNormalizationParams p, const QtSceneModel& scene)
{
    // The record is taken by value, so the caller keeps its metres and cannot convert them twice.
    // For a source in metres and a scale of 0.5, a maximum edge of 12 m becomes 6 resident units.
    normalization_lengths_to_file(p, cloud_length_conversion(scene.source_paths, scene.transform.scale));
    return p;
}

} // namespace

HeightNormalizationParams tarvikHeightNormalizationStartParams(const QtSceneModel& scene)
{
    HeightNormalizationParams params;
    params.edge_fallback = 2;
    // The clamp has to come before the cast: -1 becomes 0 here, but cast directly to an unsigned
    // byte it would be 255. A stored 7 becomes 3, the last method.
    params.method = static_cast<std::uint8_t>(std::clamp(scene.normalizationMethod, 0, 3));
    // An existing ground-filter result takes precedence; the LAS classes are the terrain source
    // only when there is none.
    params.use_ground_mask = tarvikHasGroundFilterResult(scene);
    params.terrain_classes = tarvikHeightNormalizationClasses(classTextOf(scene));
    return params;
}

// False stands for a cancelled dialog, rejected input, missing terrain, a failed computation or an
// unsaved output. Two cases leave as exceptions instead: a cancellation during the computation,
// and heights whose original elevations are no longer held.
bool tarvikRunHeightNormalizationTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    HeightNormalizationParams params = tarvikHeightNormalizationStartParams(scene);

    if (run.interactive) {
        if (!runNormalizationDialog(run, params))
            return false;
        window.appendLog(QStringLiteral(
            "Height Normalization dialog accepted; parameters were captured before dialog teardown."));
        if (run.inputPageAdded) {
            window.appendLog(QStringLiteral(
                "Height Normalization standalone handoff: applying checked sources after dialog teardown."));
            // This can exchange the points, the ground mask and the DTM. Whatever was derived from
            // the scene before it may be out of date, so the checks below read the scene again.
            if (!resolveToolInput(run)) {
                window.finishToolRun(QStringLiteral("Height Normalization input rejected"), false);
                return false;
            }
            window.appendLog(QStringLiteral("Height Normalization standalone handoff complete | resident_points=%1 | "
                                            "source_points=%2 | ground_mask=%3 | DTM=%4x%5")
                                 .arg(scene.points.size())
                                 .arg(scene.point_total)
                                 .arg(scene.groundMask.size())
                                 .arg(scene.dtm.cols)
                                 .arg(scene.dtm.rows));
        }
        window.logToolStart();
    }

    // The start parameters ask for the mask only if one exists, but the user may have picked it in
    // the dialog, or the input step may have changed the scene since.
    if (params.use_ground_mask && !tarvikHasGroundFilterResult(scene))
        return failRun(run, QStringLiteral("Height Normalization waiting for terrain"),
                       QStringLiteral("No current ground-filter result is available. Run Ground Filtering first, "
                                      "select LAS classification classes, or use the recovered Existing DTM method."));
    window.appendLog(QStringLiteral("Height Normalization PREPARE | method=%1 | points=%2 | original_z=%3 | DTM=%4x%5")
                         .arg(params.method)
                         .arg(scene.points.size())
                         .arg(scene.pointElevations.size())
                         .arg(scene.dtm.cols)
                         .arg(scene.dtm.rows));
    // The DTM methods can have their terrain made on the spot by running the DTM tool first. If
    // that does not succeed, this run ends before any point has been touched.
    if ((params.method == 2 || params.method == 3) && !scene.dtm.usable()) {
        if (!tarvikRunPrerequisiteTool(window, QStringLiteral("DTM")))
            return false;
    }
    // Equal sizes mean that elevations are already held. A repeated run then starts from them and
    // leaves `pointElevations` alone, since z may contain heights by now.
    if (scene.pointElevations.size() != scene.points.size()) {
        // Heights without their elevations cannot be normalised again: taking
        // them as elevations would subtract the terrain a second time.
        if (scene.vertical_domain_hag || scene.heightAboveGroundCloud)
            throw std::runtime_error(kOriginalZUnavailable);
        window.appendLog(QStringLiteral("Height Normalization PREPARE | preserving %1 original elevations")
                             .arg(scene.points.size()));
        // From here on the elevation survives the rewrite of z: a point at 105 over terrain at 100
        // keeps 105 in this array, while its z later becomes 5.
        scene.pointElevations.resize(scene.points.size());
        for (std::size_t i = 0; i < scene.points.size(); ++i)
            scene.pointElevations[i] = scene.points[i].z;
    }
    // Counted for the log line only. A cell needs both its flag and a finite value, and the loop
    // stops at the shorter of the two arrays.
    std::uint64_t validCells = 0;
    for (std::size_t i = 0; i < scene.dtm.valid.size() && i < scene.dtm.values.size(); ++i)
        if (scene.dtm.valid[i] != 0 && std::isfinite(scene.dtm.values[i]))
            ++validCells;
    // The project folder is inserted last, in a call of its own, so a percent sign followed by
    // digits inside the path is not taken for a placeholder.
    window.appendLog(QStringLiteral("Height Normalization START | method=%1 | points=%2 | original_z=%3 | "
                                    "ground_mask=%4 | ground_count=%5 | DTM=%6x%7 valid=%8 | terrain classes=%9 | "
                                    "project=%10")
                         .arg(QString::number(params.method), QString::number(scene.points.size()),
                              QString::number(scene.pointElevations.size()), QString::number(scene.groundMask.size()),
                              QString::number(scene.groundPointCount), QString::number(scene.dtm.cols),
                              QString::number(scene.dtm.rows), QString::number(validCells), classTextOf(scene))
                         .arg(window.projectFolder()));
    // Applies only when the terrain comes from points chosen by class. Three points are the least
    // that span a triangle, so a selection matching just two stops here with advice and not inside
    // the interpolator.
    if (params.method <= 1 && !params.use_ground_mask) {
        const std::vector<int> codes(params.terrain_classes.begin(), params.terrain_classes.end());
        const std::vector<std::uint8_t> support = tarvikClassSupportMask(scene.points, codes);
        if (std::count(support.begin(), support.end(), 1) < 3)
            return failRun(run, QStringLiteral("Height Normalization failed"),
                           QStringLiteral("Fewer than three terrain-support points were found in the selected LAS "
                                          "classes. Select valid terrain classes, run Ground Filtering, or use an "
                                          "existing DTM."));
    }

    HeightNormalizationWork work;
    // The work holds a pointer to the scene's mask, not a copy, so the mask must stay in place
    // until the computation returns. Null means that the terrain comes from the classes or the
    // DTM.
    work.groundMask = params.use_ground_mask ? &scene.groundMask : nullptr;
    // Read only now, so that a DTM made by the prerequisite step counts.
    work.useDtm = scene.dtm.usable();
    work.params = inResidentFrame(params, scene);
    HeightNormalizationResult result;
    try {
        result = runHeightNormalizationOffWindow(run, work);
    } catch (const ProcessingCancelled&) {
        // This handler stands before the general ones, so a cancellation reaches the caller as it
        // is and is not logged as fatal or shown as an error.
        throw;
    } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        window.appendLog(QStringLiteral("FATAL Height Normalization exception: %1").arg(what));
        window.finishToolRun(QStringLiteral("Height Normalization failed"), false);
        QMessageBox::critical(&window, run.tool,
                              QStringLiteral("Height Normalization failed safely: %1\n\nDiagnostic log: %2")
                                  .arg(what, logPath(window)));
        return false;
    } catch (...) {
        // Catches whatever is not derived from std::exception. There is no message to quote, so
        // the text stays general and points to the log.
        window.appendLog(QStringLiteral("FATAL Height Normalization unknown exception."));
        window.finishToolRun(QStringLiteral("Height Normalization failed"), false);
        QMessageBox::critical(&window, run.tool,
                              QStringLiteral("Height Normalization failed safely because the terrain interpolator "
                                             "returned an unexpected error.\n\nDiagnostic log: %1")
                                  .arg(logPath(window)));
        return false;
    }

    const std::size_t count = scene.points.size();
    // The size tests guard the loop below, which indexes both arrays up to `count`. The scene's z
    // values have not been changed yet, so returning here leaves the displayed heights as they
    // were.
    if (result.valid_count == 0 || result.valid.size() != count || result.normalized_z.size() != count) {
        window.appendLog(QStringLiteral("Height Normalization FAILED: zero valid normalized points."));
        return failRun(run, QStringLiteral("Height Normalization failed"),
                       QStringLiteral("No points could be normalized. Check terrain classes, ground filtering, DTM "
                                      "coverage, and interpolation parameters.\n\nDiagnostic log: %1")
                           .arg(logPath(window)));
    }

    std::optional<CameraView> camera;
    // Taken before the points move vertically and put back after the refresh, so the user keeps
    // the same view. Without a cloud view there is nothing to restore.
    if (window.cloudView)
        camera = window.cloudView->cameraState();
    // The terrain height of each point is kept beside the cloud. The array is moved, so
    // `result.terrain_z` must not be read after this line.
    scene.pointCompanionValues = std::move(result.terrain_z);
    // A valid point at 105 over terrain at 100 gets z = 5, while an invalid one gets its 105 back.
    // Taking it from `pointElevations` also replaces a height left in z by an earlier run.
    for (std::size_t i = 0; i < count; ++i)
        scene.points[i].z = result.valid[i] != 0 ? result.normalized_z[i] : scene.pointElevations[i];
    // The steps build on the rewritten z: the scene is marked as holding heights, the invalid
    // points, whose z is still an elevation, are masked out, and the extent is computed afresh
    // from the new values.
    scene.set_vertical_domain_hag(true);
    scene.set_visibility_mask(result.valid);
    scene.update_extent();
    scene.heightAboveGroundCloud = true;
    scene.normalizedDisplay = true;
    const std::uint64_t valid = result.valid_count;
    window.appendLog(QStringLiteral("HAG display validity: %1 valid, %2 invalid points (%3 above the optional "
                                    "maximum). Invalid HAG points remain available in original-elevation display but "
                                    "are hidden from normalized-HAG products.")
                         .arg(valid)
                         .arg(count - std::min<std::uint64_t>(count, valid))
                         .arg(result.above_maximum_count));
    scene.colorMode = 1;
    window.refreshViews(3);
    if (camera && window.cloudView)
        window.cloudView->setCameraState(*camera);

    const double fraction = count > 0 ? static_cast<double>(valid) / static_cast<double>(count) : 0.0;
    // Resident heights span `scale` units per metre.
    const double meanGroundHeight = result.mean_abs_ground_height / std::max(scene.transform.scale, 1e-15);
    // Both counts are unsigned, so the comparison keeps a valid count above the point count from
    // wrapping round to a huge number.
    const std::uint64_t rejected = count > valid ? count - valid : 0;
    const QString summary =
        QStringLiteral("Height Normalization: %1 | input=%2 | terrain nodes=%3 | normalized=%4 (%5%) | "
                       "outside/NoData rejected=%6 | mean |ground HAG|=%7 m | negatives=%8 | clamped=%9")
            .arg(QString::fromStdString(result.method_name), QString::number(count),
                 QString::number(result.terrain_node_count), QString::number(valid),
                 QString::number(fraction * 100.0, 'f', 1), QString::number(rejected),
                 QString::number(meanGroundHeight, 'f', 3), QString::number(result.negative_count),
                 QString::number(result.clamped_count));
    window.appendLog(summary);
    // Either limit is enough to warn: coverage below 95 % or a mean ground residual above 0.2 m.
    // With 900 of 1000 points valid the fraction is 0.9 and the box appears; with 970 valid and a
    // mean of 0.05 m it does not. The run goes on in both cases.
    if (fraction < 0.95 || meanGroundHeight > 0.2)
        QMessageBox::warning(&window, QStringLiteral("Height Normalization diagnostics"),
                             summary + QStringLiteral("\nCheck ground classification, terrain support, or edge "
                                                      "interpolation if coverage/ground residuals are poor."));

    window.setStatus(QStringLiteral("Height Normalization complete"), 100);
    // The lambda copies this pointer and does not refer to a local variable, so it stays usable
    // for as long as `run` itself exists.
    ToolRunContext* r = &run;
    // The scene already holds heights at this point. If saving returns false the run ends without
    // the completion message, but z is not turned back into elevations.
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Height Normalization complete"), true);
    return true;
}

} // namespace tarvik
