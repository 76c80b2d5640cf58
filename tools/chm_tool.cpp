/*
 * Makes a canopy height model from the resident points, publishes it in the scene and hands it to
 * the output step. tarvikRunChmTool either takes the default ChmParams or, in an interactive run,
 * fills them from the dialog through captureChmParameters. Both ways then build a visibility mask,
 * call run_chm, blank the empty cells in finishChmGrid and test the result with hasValidCells.
 * Only a grid that passes replaces scene.chm, after which publishChm renews the layer and
 * saveChmAndFinish ends the run. Parameters stay in metres throughout; only the copy made by
 * inResidentFrame for the engine is converted.
 */
#include "tools/chm_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "canopy/chm_engine.h"
#include "pointcloud/grid_lattice.h"
#include "scene/raster_product_layers.h"
#include "scene/resident_heights.h"
#include "scene/scene_model.h"
#include "tools/canopy_gap_tool.h"
#include "tools/dialog_fields.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "views/profile_view.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// Serves both as the layer's name and as the key by which publishChm finds the previous layer to
// replace, so the two uses have to stay the same string.
const QString kChm = QStringLiteral("CHM");

// The dialog's controls; they live as long as the dialog.
struct ChmDialogControls {
    // Not copied into ChmParams. The OK handler passes it to confirmChmInputHeight, which decides
    // whether the dialog may close.
    QCheckBox* normalized = nullptr;
    QComboBox* method = nullptr;
    QDoubleSpinBox* resolution = nullptr;
    QDoubleSpinBox* subcircle = nullptr;
    QDoubleSpinBox* tinEdge = nullptr;
    QDoubleSpinBox* pitBaseEdge = nullptr;
    QDoubleSpinBox* pitUpperEdge = nullptr;
    // Free text in metres, turned into numbers by chmThresholdsFromText only after the dialog is
    // accepted.
    QLineEdit* thresholds = nullptr;
    QSpinBox* idwK = nullptr;
    QDoubleSpinBox* idwPower = nullptr;
    QDoubleSpinBox* idwRadius = nullptr;
    QDoubleSpinBox* spikeFreeze = nullptr;
    QDoubleSpinBox* spikeBuffer = nullptr;
    QCheckBox* retainHighest = nullptr;
    QCheckBox* clipSupport = nullptr;
    // Enabled only while clipSupport is ticked, but its value is captured either way.
    QDoubleSpinBox* supportBuffer = nullptr;
    QLabel* help = nullptr;
};

// Zero leaves these edges and radii unlimited.
QDoubleSpinBox* unlimitedAtZero(QDoubleSpinBox* box)
{
    // Qt shows the special text in place of the box's minimum, so this works only for boxes whose
    // range starts at 0.
    box->setSpecialValueText(QStringLiteral("Unlimited"));
    return box;
}

// Fills the dialog and stores each control's pointer in c for captureChmParameters to read later.
// The output group's callback refers to run and dialog, so both must outlive the dialog's use.
void buildChmDialog(ToolRunContext& run, QDialog& dialog, ChmDialogControls& c, const ChmParams& params,
                    double supportBuffer, bool normalized)
{
    dialog.resize(680, 700);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("ChmToolDialog"), run.tool + QStringLiteral(" Parameters"));
    QVBoxLayout* layout = frame.layout;
    QFormLayout* form = frame.form;

    c.normalized = toolCheckBox(QStringLiteral("Input Z already represents height above ground (normalized)"),
                                normalized, QStringLiteral("chmNormalizedInput"));
    c.normalized->setToolTip(QStringLiteral("CHM uses point Z directly as canopy height. Check this only when Z is "
                                            "already height above ground. No DTM is sampled or subtracted by CHM."));
    form->addRow(c.normalized);

    c.method = toolNamed(new QComboBox, QStringLiteral("chmMethod"));
    fillChmMethodCombo(c.method);
    // The first method in the combo is preselected; params.method_id is not consulted. The change
    // signal is connected further down, so this call does not trigger it.
    c.method->setCurrentIndex(0);
    form->addRow(QStringLiteral("Method"), c.method);

    c.resolution =
        toolDecimalBox(0.02, 20.0, params.resolution, 3, QStringLiteral(" m"), QStringLiteral("chmResolution"));
    form->addRow(QStringLiteral("Resolution"), c.resolution);
    c.subcircle =
        toolDecimalBox(0.0, 10.0, params.subcircle_radius, 3, QStringLiteral(" m"), QStringLiteral("chmSubcircle"));
    form->addRow(QStringLiteral("Subcircle radius"), c.subcircle);
    c.tinEdge = unlimitedAtZero(
        toolDecimalBox(0.0, 10000.0, params.tin_max_edge, 2, QStringLiteral(" m"), QStringLiteral("chmTinEdge")));
    form->addRow(QStringLiteral("TIN maximum edge"), c.tinEdge);
    c.pitBaseEdge = unlimitedAtZero(toolDecimalBox(0.0, 10000.0, params.pitfree_base_max_edge, 2, QStringLiteral(" m"),
                                                   QStringLiteral("chmPitBaseEdge")));
    form->addRow(QStringLiteral("Pit-free base max edge"), c.pitBaseEdge);
    c.pitUpperEdge = unlimitedAtZero(toolDecimalBox(0.0, 10000.0, params.pitfree_upper_max_edge, 2,
                                                    QStringLiteral(" m"), QStringLiteral("chmPitUpperEdge")));
    form->addRow(QStringLiteral("Pit-free upper max edge"), c.pitUpperEdge);
    // The starting text is written out here and not taken from params. It lists the same five
    // heights that chmThresholdsFromText falls back to, so clearing the field gives the same
    // result as leaving it alone.
    c.thresholds = toolNamed(new QLineEdit(QStringLiteral("0,2,5,10,15")), QStringLiteral("chmThresholds"));
    form->addRow(QStringLiteral("Pit-free thresholds (m)"), c.thresholds);
    c.idwK = toolIntegerBox(1, 128, params.idw_k, QStringLiteral("chmIdwK"));
    form->addRow(QStringLiteral("IDW neighbors (k)"), c.idwK);
    c.idwPower = toolDecimalBox(0.1, 10.0, params.idw_power, 2, {}, QStringLiteral("chmIdwPower"));
    form->addRow(QStringLiteral("IDW power (p)"), c.idwPower);
    c.idwRadius = unlimitedAtZero(
        toolDecimalBox(0.0, 10000.0, params.idw_radius, 2, QStringLiteral(" m"), QStringLiteral("chmIdwRadius")));
    form->addRow(QStringLiteral("IDW maximum radius"), c.idwRadius);
    c.spikeFreeze = toolDecimalBox(0.01, 100.0, params.spike_freeze_distance, 3, QStringLiteral(" m"),
                                   QStringLiteral("chmSpikeFreeze"));
    form->addRow(QStringLiteral("Spike-free freeze distance"), c.spikeFreeze);
    c.spikeBuffer = toolDecimalBox(0.0, 20.0, params.spike_height_buffer, 3, QStringLiteral(" m"),
                                   QStringLiteral("chmSpikeBuffer"));
    form->addRow(QStringLiteral("Spike-free height buffer"), c.spikeBuffer);
    c.retainHighest = toolCheckBox(QStringLiteral("Retain highest first return per output pixel"), true,
                                   QStringLiteral("chmRetainHighest"));
    form->addRow(c.retainHighest);
    c.clipSupport =
        toolCheckBox(QStringLiteral("Clip output to LiDAR support"), true, QStringLiteral("chmClipSupport"));
    form->addRow(c.clipSupport);
    c.supportBuffer =
        toolDecimalBox(0.0, 1000.0, supportBuffer, 2, QStringLiteral(" m"), QStringLiteral("chmSupportBuffer"));
    c.supportBuffer->setToolTip(QStringLiteral("Cells further than this from a terrain observation are left empty. "
                                               "Set 0 to clip the product exactly to the LiDAR footprint."));
    form->addRow(QStringLiteral("LiDAR support buffer"), c.supportBuffer);
    // toggled fires only on a change. The check box starts ticked and the buffer starts enabled,
    // so the two agree without a first call; a different starting state would need one.
    QObject::connect(c.clipSupport, &QCheckBox::toggled, c.supportBuffer, &QWidget::setEnabled);
    c.help = toolNamed(new QLabel, QStringLiteral("chmMethodHelp"));
    c.help->setWordWrap(true);
    form->addRow(c.help);

    // Sorts the controls by the method they belong to, so that chmMethodHelp can adapt them to the
    // current choice. A control added for a method has to be entered here as well.
    ChmMethodControls methodControls;
    methodControls.method = c.method;
    methodControls.help = c.help;
    methodControls.subcircle = c.subcircle;
    methodControls.tinMaxEdge = c.tinEdge;
    methodControls.pitFree = {c.pitBaseEdge, c.pitUpperEdge, c.thresholds};
    methodControls.idw = {c.idwK, c.idwPower, c.idwRadius};
    methodControls.spikeFree = {c.spikeFreeze, c.spikeBuffer};
    methodControls.retainHighest = c.retainHighest;
    // Called once by hand because the signal is connected only afterwards; without it the help and
    // controls would not reflect the first method until the user changed it.
    chmMethodHelp(methodControls);
    // The lambda keeps its own copy of the pointers, since the local struct is gone when this
    // function returns.
    QObject::connect(c.method, &QComboBox::currentIndexChanged, &dialog,
                     [methodControls] { chmMethodHelp(methodControls); });

    addToolOutputGroup(run.tool, layout,
                       [&run, &dialog]() -> QWidget* { return buildToolOutputGroup(run, &dialog); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // OK does not accept the dialog directly. If confirmChmInputHeight returns false the dialog
    // stays open with everything the user typed, while Cancel closes it without that question.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, box = c.normalized] {
        if (confirmChmInputHeight(&dialog, box))
            dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// Copies every control whichever method is chosen, so params also carries values the selected
// method may not use. Lengths are stored in metres exactly as typed; converting them here would
// make inResidentFrame convert them twice.
void captureChmParameters(const ChmDialogControls& c, ChmParams& params)
{
    params.resolution = static_cast<float>(c.resolution->value());
    params.clip_to_footprint = c.clipSupport->isChecked();
    params.support_radius = static_cast<float>(c.supportBuffer->value());
    // There is no control for this one; an interactive run sets it on regardless of the default.
    params.remove_edge_artifacts = true;
    // The id comes from the combo's item data and not from its visible text, so a label can be
    // reworded without changing which method runs.
    params.method_id = c.method->currentData().toString().toStdString();
    params.subcircle_radius = static_cast<float>(c.subcircle->value());
    params.tin_max_edge = static_cast<float>(c.tinEdge->value());
    params.pitfree_base_max_edge = static_cast<float>(c.pitBaseEdge->value());
    params.pitfree_upper_max_edge = static_cast<float>(c.pitUpperEdge->value());
    params.idw_k = c.idwK->value();
    params.idw_power = static_cast<float>(c.idwPower->value());
    params.idw_radius = static_cast<float>(c.idwRadius->value());
    params.spike_freeze_distance = static_cast<float>(c.spikeFreeze->value());
    params.spike_height_buffer = static_cast<float>(c.spikeBuffer->value());
    params.highest_per_pixel = c.retainHighest->isChecked();
    params.pitfree_thresholds = chmThresholdsFromText(c.thresholds->text());
}

// Marks the resident Z values as heights above ground.
void declareNormalized(TarvikMainWindow& window, QtSceneModel& scene)
{
    tarvikDeclareResidentHeights(scene);
    window.appendLog(QStringLiteral("CHM standalone input explicitly declared as height above ground; source Z will "
                                    "be used directly without DTM subtraction."));
}

// Gives one byte per point, 1 for visible and 0 for hidden, at the same index as scene.points. The
// points must not be added to, removed or reordered between building the mask and the engine call
// that uses it.
std::vector<std::uint8_t> chmKeepMask(const QtSceneModel& scene)
{
    std::vector<std::uint8_t> keep(scene.points.size());
    for (std::size_t i = 0; i < keep.size(); ++i)
        keep[i] = point_visible(scene, i) ? 1 : 0;
    return keep;
}

// The steps after the engine common to both kinds of run: the Quick Clip
// restriction, the support log line and NaN in every cell without a value.
void finishChmGrid(TarvikMainWindow& window, HeightGrid& grid, const ChmParams& params)
{
    // Comes before the NaN pass, so that any cell the clip marks invalid is blanked below together
    // with the rest.
    clipChmToQuickClipArea(grid, window.sceneModel->roiPolygon, window.sceneModel->quickClipKeepSelected);
    window.appendLog(QStringLiteral("CHM support mask | enabled=%1 | radius=%2 m")
                         .arg(params.clip_to_footprint ? 1 : 0)
                         .arg(QString::number(static_cast<double>(params.support_radius), 'f', 2)));
    // The two arrays may differ in length, and a value without a flag counts as empty. With 10
    // values and 8 flags, cells 0 to 7 follow their flags and cells 8 and 9 become NaN in the
    // second loop.
    const std::size_t n = std::min(grid.values.size(), grid.valid.size());
    for (std::size_t i = 0; i < n; ++i)
        if (grid.valid[i] == 0)
            grid.values[i] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = n; i < grid.values.size(); ++i)
        grid.values[i] = std::numeric_limits<float>::quiet_NaN();
}

// One cell that is both flagged valid and finite is enough, and the search stops there. A grid
// without columns, rows or values fails at once.
bool hasValidCells(const HeightGrid& grid)
{
    if (grid.cols <= 0 || grid.rows <= 0 || grid.values.empty())
        return false;
    const std::size_t n = std::min(grid.values.size(), grid.valid.size());
    for (std::size_t i = 0; i < n; ++i)
        if (grid.valid[i] != 0 && std::isfinite(grid.values[i]))
            return true;
    return false;
}

// The scene's CHM becomes the single "CHM" layer; views and profile follow.
void publishChm(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    // Removing the old layer by name keeps a repeated run from piling up CHM layers. The other
    // rasters keep their order and the new layer goes to the end of the list.
    scene.rasters.erase(std::remove_if(scene.rasters.begin(), scene.rasters.end(),
                                       [](const RasterLayerRecord& layer) { return layer.name == kChm; }),
                        scene.rasters.end());
    // The layer is built from scene.chm, so the caller has to store the new grid there before
    // publishing.
    scene.rasters.push_back(tarvikMakeChmLayer(kChm, scene.chm));
    window.refreshLayerTree();
    window.refreshViews(4);
    // The profile panel may be absent. An existing profile is extracted again because it was taken
    // before this CHM; without a profile a repaint is enough.
    if (window.profilePanel && window.profilePanel->view) {
        if (window.profilePanel->view->hasProfile())
            window.profilePanel->view->extractProfile();
        else
            window.profilePanel->view->update();
    }
}

// The record holds lengths and heights in metres, as typed; the engine works
// on resident coordinates and heights, where a metre spans `scale` units, and
// lays its cells on the world lattice.
ChmParams inResidentFrame(ChmParams p, const PointCloudLoadTransform& transform,
                           const std::vector<std::filesystem::path>& sources)
{
    // p is a copy, so the caller's record stays in metres for the support log line. Where a metre
    // spans 3.28 units, for example, a length of 0.5 m corresponds to 1.64 units.
    const GridAnchor anchor = world_grid_anchor(transform);
    p.anchor_x = anchor.x;
    p.anchor_y = anchor.y;
    chm_lengths_to_file(p, cloud_length_conversion(sources, transform.scale));
    return p;
}

// By this point the CHM is already in the scene, so a false result concerns the output only and
// does not withdraw the layer. The completion message is sent only after saveToolOutput succeeds.
bool saveChmAndFinish(ToolRunContext& run)
{
    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    run.window.finishToolRun(QStringLiteral("CHM complete"), true);
    return true;
}

} // namespace

// Keeps the numbers in the order typed, without sorting them or dropping duplicates. "0, 2,x,5"
// gives 0, 2, 5.
std::vector<float> chmThresholdsFromText(const QString& text)
{
    std::vector<float> out;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        // The C locale fixes the decimal point whatever the user's system uses. A comma always
        // separates, so "0,5" means the two thresholds 0 and 5, not one half.
        const float v = QLocale::c().toFloat(part.trimmed(), &ok);
        // Words such as "inf" and "nan" can parse as numbers, hence the extra test for a finite
        // value.
        if (ok && std::isfinite(v))
            out.push_back(v);
    }
    if (out.empty())
        out = {0.0f, 2.0f, 5.0f, 10.0f, 15.0f};
    return out;
}

bool tarvikRunChmTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;

    // A DTM is only drawn under the canopy; the CHM does not need one.
    if (!scene.dtm.usable() &&
        recoverToolProduct(window, QStringLiteral("DTM"),
                           {QStringLiteral("final_DTM.tif"), QStringLiteral("merged_DTM.tif"),
                            QStringLiteral("DTM.tif")}))
        window.appendLog(QStringLiteral("CHM: the DTM surface saved with this project was recovered, so the canopy "
                                        "surface is drawn on the terrain."));

    ChmParams params;
    // Starting value of the dialog's buffer box: two cells, but at least 1 m. A resolution of 0.25
    // gives 0.5 and is raised to 1.0, while a resolution of 1.0 gives 2.0.
    const double supportBuffer = std::max(2.0 * static_cast<double>(params.resolution), 1.0);
    const auto progress = [&run](int percent, const std::string& message) { toolRunProgress(run, percent, message); };

    if (!run.interactive) {
        // Nobody can be asked in this kind of run, so the scene must already say that Z is a
        // height above ground; either flag is enough. Otherwise the run ends before the engine
        // starts.
        if (!scene.heightAboveGroundCloud && !scene.vertical_domain_hag) {
            window.finishToolRun(QStringLiteral("CHM waiting for normalized heights"), false);
            return false;
        }
        // A run that yields nothing must not wipe the project's CHM.
        const std::vector<std::uint8_t> keep = chmKeepMask(scene);
        HeightGrid grid = run_chm(scene.points, true, inResidentFrame(params, scene.transform, scene.source_paths), progress, &keep);
        // Gets the record in metres, not the converted copy, because the support radius is logged
        // with the unit m.
        finishChmGrid(window, grid, params);
        if (!hasValidCells(grid)) {
            window.finishToolRun(QStringLiteral("CHM failed"), false);
            return false;
        }
        scene.chm = std::move(grid);
        publishChm(window);
        window.setStatus(QStringLiteral("CHM complete"), 100);
        return saveChmAndFinish(run);
    }

    QDialog dialog(&window);
    ChmDialogControls controls;
    // Either flag ticks the normalized box in advance. The control pointers stay valid until this
    // function returns, so they can be read after the dialog has closed.
    buildChmDialog(run, dialog, controls, params, supportBuffer,
                   scene.heightAboveGroundCloud || scene.vertical_domain_hag);
    prepareToolDialog(run, dialog, 640, 820);
    // Leaving here on Cancel comes before the heights are declared and before any grid is
    // computed, so the scene's CHM and its layers stay as they were.
    if (!execToolDialog(run, dialog))
        return false;

    // Reached only once confirmChmInputHeight has agreed. A cloud that carries only
    // vertical_domain_hag is declared here too, since this test looks at the other flag alone.
    if (!scene.heightAboveGroundCloud)
        declareNormalized(window, scene);
    captureChmParameters(controls, params);
    window.appendLog(QStringLiteral("CHM method selected: ") + controls.method->currentText());

    // The new grid stays apart from the scene's CHM until it proved valid, so
    // the project's CHM is its own backup.
    const std::vector<std::uint8_t> keep = chmKeepMask(scene);
    HeightGrid grid = run_chm(scene.points, true, inResidentFrame(params, scene.transform, scene.source_paths), progress, &keep);
    finishChmGrid(window, grid, params);
    if (!hasValidCells(grid)) {
        window.appendLog(QStringLiteral("CHM: this run produced no valid cells, so the CHM already held by the project "
                                        "was kept."));
        window.finishToolRun(QStringLiteral("CHM failed"), false);
        QMessageBox::warning(&window, run.tool,
                             QStringLiteral("CHM returned no valid cells: check that the cloud is normalized and "
                                            "holds returns above the ground."));
        return false;
    }
    scene.chm = std::move(grid);
    publishChm(window);
    // Reads from scene.chm because grid has been moved from and no longer holds the result.
    window.appendLog(QStringLiteral("CHM complete: %1 | backend %2 | %3")
                         .arg(QString::fromStdString(scene.chm.method), QString::fromStdString(scene.chm.backend),
                              QString::fromStdString(scene.chm.description)));
    window.setStatus(QStringLiteral("CHM complete"), 100);
    return saveChmAndFinish(run);
}

// Both lambdas drop the two bool arguments of the registered signature, because these tools take
// everything they need from the run context.
void tarvikRegisterCanopyToolBodies()
{
    tarvikRegisterToolBody(ToolKind::Chm, [](ToolRunContext& run, bool, bool) { return tarvikRunChmTool(run); });
    tarvikRegisterToolBody(ToolKind::CanopyGap,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunCanopyGapTool(run); });
}

} // namespace tarvik
