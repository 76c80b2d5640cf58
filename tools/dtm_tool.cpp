/*
 * Computes a terrain raster from the loaded points and stores it in the scene. An interactive run
 * first fills a DTMParams copy from the dialog; a run without it uses the stored record as it is.
 * Control then passes through the support mask, which picks the points that count as terrain, to a
 * work order with lengths converted to the resident frame, and on to the engine. The resulting
 * grid is put in the scene, given a raster layer and handed to the save step. The scene model is
 * the shared state: parameters, class text, ground mask and DTM all live there between runs.
 */
#include "tools/dtm_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "pointcloud/grid_lattice.h"
#include "scene/raster_product_layers.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/height_normalization_tool.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/terrain_classes.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "tools/vertical_domain_guard.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// Used both to find the layer of an earlier run and to name its replacement, so with a changed
// text the layers already called DTM would no longer be removed.
const QString kLayerName = QStringLiteral("DTM");

// The controls whose values OK reads.
struct DtmDialogControls {
    // Plain pointers to widgets owned by the dialog's Qt tree; they must not be read after the
    // dialog is destroyed.
    QDoubleSpinBox* resolution = nullptr;
    QComboBox* method = nullptr;
    DtmTerrainSupportControls support;
    QCheckBox* align = nullptr;
    QCheckBox* clip = nullptr;
    QDoubleSpinBox* buffer = nullptr;
    // TIN page
    QDoubleSpinBox* tinMaxEdge = nullptr;
    QCheckBox* tinExtrapolate = nullptr;
    QSpinBox* tinK = nullptr;
    QDoubleSpinBox* tinPower = nullptr;
    QDoubleSpinBox* tinRadius = nullptr;
    // KNN-IDW page
    QSpinBox* idwK = nullptr;
    QDoubleSpinBox* idwPower = nullptr;
    QDoubleSpinBox* idwRadius = nullptr;
    // Kriging page
    QComboBox* variogram = nullptr;
    QSpinBox* krigingK = nullptr;
    QDoubleSpinBox* krigingRadius = nullptr;
    QDoubleSpinBox* sill = nullptr;
    QDoubleSpinBox* range = nullptr;
    QDoubleSpinBox* nugget = nullptr;
    QDoubleSpinBox* regularization = nullptr;
};

// The stack holds five pages so that the method entries show pages 0, 1 and 4;
// pages 2 and 3 belong to the older interpolators that new runs no longer offer.
QStackedWidget* buildMethodPages(QWidget* parent, const DTMParams& p, DtmDialogControls& c)
{
    auto* pages = new QStackedWidget(parent);
    QFormLayout* tin = addMethodPage(pages);
    tin->addRow(
        toolWrappedLabel(QStringLiteral("Delaunay triangulation with linear interpolation. With Maximum triangle "
                                        "edge = Unlimited and extrapolation OFF, every raster-cell center inside "
                                        "a valid Delaunay facet is interpolated, with NoData outside the "
                                        "triangulation."),
                         pages));
    c.tinMaxEdge =
        toolDecimalBox(0.0, 10000.0, p.tin_max_edge, 2, QStringLiteral(" m"), QStringLiteral("dtmTinMaxEdge"), pages);
    // Qt shows this text when the box is at its minimum, here 0.0, and value() still returns 0. At
    // two decimals an entry of 0.004 rounds to 0.00 and so also reads Unlimited.
    c.tinMaxEdge->setSpecialValueText(QStringLiteral("Unlimited"));
    tin->addRow(QStringLiteral("Maximum triangle edge"), c.tinMaxEdge);
    c.tinExtrapolate =
        toolCheckBox(QStringLiteral("Extrapolate outside TIN hull with KNN-IDW"), p.tin_extrapolate, {}, pages);
    tin->addRow(c.tinExtrapolate);
    // The box limits correct the record too: a stored k of 0 opens as 1, and OK then writes 1
    // back. The other spin boxes here do the same with their own limits.
    c.tinK = toolIntegerBox(1, 64, p.tin_extrapolate_k, {}, pages);
    tin->addRow(QStringLiteral("Extrapolation neighbors (k)"), c.tinK);
    c.tinPower = toolDecimalBox(0.1, 10.0, p.tin_extrapolate_power, 2, {}, {}, pages);
    tin->addRow(QStringLiteral("Extrapolation IDW power"), c.tinPower);
    c.tinRadius = toolDecimalBox(0.1, 10000.0, p.tin_extrapolate_rmax, 2, QStringLiteral(" m"), {}, pages);
    tin->addRow(QStringLiteral("Extrapolation max radius"), c.tinRadius);

    QFormLayout* idw = addMethodPage(pages);
    idw->addRow(
        toolWrappedLabel(QStringLiteral("KNN-IDW interpolation controls. Defaults: k=10, p=2, maximum radius=50 m."),
                         pages));
    c.idwK = toolIntegerBox(1, 128, p.idw_k, QStringLiteral("dtmIdwK"), pages);
    idw->addRow(QStringLiteral("Neighbors (k)"), c.idwK);
    c.idwPower = toolDecimalBox(0.1, 10.0, p.idw_power, 2, {}, {}, pages);
    idw->addRow(QStringLiteral("Power (p)"), c.idwPower);
    c.idwRadius = toolDecimalBox(0.1, 10000.0, p.idw_rmax, 2, QStringLiteral(" m"), {}, pages);
    idw->addRow(QStringLiteral("Maximum search radius"), c.idwRadius);

    addMethodPage(pages);
    addMethodPage(pages);

    QFormLayout* kriging = addMethodPage(pages);
    kriging->addRow(
        toolWrappedLabel(QStringLiteral("Local ordinary kriging using k nearest ground returns. The local solve "
                                        "avoids a global all-points system."),
                         pages));
    c.variogram = new QComboBox(pages);
    c.variogram->addItems({QStringLiteral("Spherical"), QStringLiteral("Exponential"), QStringLiteral("Gaussian")});
    c.variogram->setCurrentIndex(std::clamp(p.kriging_model, 0, 2));
    kriging->addRow(QStringLiteral("Variogram"), c.variogram);
    c.krigingK = toolIntegerBox(3, 64, p.kriging_k, {}, pages);
    kriging->addRow(QStringLiteral("Neighbors (k)"), c.krigingK);
    c.krigingRadius = toolDecimalBox(0.0, 100000.0, p.kriging_rmax, 6, QStringLiteral(" m"), {}, pages);
    kriging->addRow(QStringLiteral("Maximum search radius"), c.krigingRadius);
    // Six decimals instead of two, because a small sill or nugget such as 0.0005 would otherwise
    // be rounded to 0.00 and lost when OK reads it back.
    c.sill = toolDecimalBox(0.0, 100000.0, p.kriging_sill, 6, {}, {}, pages);
    kriging->addRow(QStringLiteral("Sill"), c.sill);
    c.range = toolDecimalBox(0.0, 100000.0, p.kriging_range, 6, QStringLiteral(" m"), {}, pages);
    kriging->addRow(QStringLiteral("Range"), c.range);
    c.nugget = toolDecimalBox(0.0, 100000.0, p.kriging_nugget, 6, {}, {}, pages);
    kriging->addRow(QStringLiteral("Nugget"), c.nugget);
    c.regularization = toolDecimalBox(0.0, 100000.0, p.kriging_regularization, 6, {}, {}, pages);
    kriging->addRow(QStringLiteral("Regularization"), c.regularization);
    return pages;
}

// What OK writes, in its order: the remembered choices, then the record.
void acceptDtmDialog(QtSceneModel& scene, const DtmDialogControls& c, DTMParams& p)
{
    // The index is stored as a code that buildSupportMask tests: 1 takes the LAS classes, any
    // other value the ground-filter result.
    scene.groundCode = c.support.source->currentIndex();
    const QString classes = c.support.classes->text().trimmed();
    // Blank text becomes class 2, the ground class of the LAS format, so a blank list is not
    // stored.
    scene.groundClasses = classes.isEmpty() ? QStringLiteral("2") : classes;

    p.resolution = static_cast<float>(c.resolution->value());
    p.align_grid = c.align->isChecked();
    // The world origin in the resident frame: tiles of one project then
    // snap to one lattice whatever shift each was loaded with.
    const GridAnchor anchor = world_grid_anchor(scene.transform);
    p.align_origin_x = anchor.x;
    p.align_origin_y = anchor.y;
    p.clip_to_data_footprint = c.clip->isChecked();
    p.footprint_support_radius = static_cast<float>(c.buffer->value());
    p.remove_edge_artifacts = true;
    static const int kMethodCodes[] = {4, 2, 7};
    // Maps the entry's position to the method number kept in the record: entry 0 gives 4, 1 gives
    // 2 and 2 gives 7. The table must follow the order of the combo's entries. With nothing
    // selected Qt reports -1, which the clamp turns into 0 and so into method 4.
    p.method = kMethodCodes[std::clamp(c.method->currentIndex(), 0, 2)];

    // The values of all pages are stored, not only those of the chosen method, so settings on a
    // hidden page survive.
    p.tin_max_edge = static_cast<float>(c.tinMaxEdge->value());
    p.tin_extrapolate = c.tinExtrapolate->isChecked();
    p.tin_extrapolate_k = c.tinK->value();
    p.tin_extrapolate_power = static_cast<float>(c.tinPower->value());
    p.tin_extrapolate_rmax = static_cast<float>(c.tinRadius->value());
    p.idw_k = c.idwK->value();
    p.idw_power = static_cast<float>(c.idwPower->value());
    p.idw_rmax = static_cast<float>(c.idwRadius->value());
    p.kriging_model = c.variogram->currentIndex();
    p.kriging_k = c.krigingK->value();
    p.kriging_rmax = static_cast<float>(c.krigingRadius->value());
    p.kriging_sill = static_cast<float>(c.sill->value());
    p.kriging_range = static_cast<float>(c.range->value());
    p.kriging_nugget = static_cast<float>(c.nugget->value());
    p.kriging_regularization = static_cast<float>(c.regularization->value());
}

// Shows the dialog; true when it was accepted and the input check passed.
bool runDtmDialog(ToolRunContext& run, DTMParams& params, const QString& classText)
{
    QtSceneModel& scene = *run.window.sceneModel;
    QDialog dialog(&run.window);
    dialog.setObjectName(QStringLiteral("DtmToolDialog"));
    dialog.setWindowTitle(run.tool + QStringLiteral(" Parameters"));
    dialog.resize(540, 600);
    auto* layout = new QVBoxLayout(&dialog);
    DtmDialogControls c;

    auto* form = new QFormLayout;
    c.resolution = toolDecimalBox(0.02, 100.0, params.resolution, 2, QStringLiteral(" m"),
                                  QStringLiteral("dtmResolution"), &dialog);
    form->addRow(QStringLiteral("Resolution"), c.resolution);
    c.method = new QComboBox(&dialog);
    c.method->setObjectName(QStringLiteral("dtmMethod"));
    fillToolChoiceCombo(c.method, ToolChoiceList::DtmMethod);
    form->addRow(QStringLiteral("Method"), c.method);
    c.support.source = new QComboBox(&dialog);
    c.support.source->setObjectName(QStringLiteral("dtmSupportSource"));
    form->addRow(QStringLiteral("Terrain support source"), c.support.source);
    c.support.preset = new QComboBox(&dialog);
    c.support.preset->setObjectName(QStringLiteral("dtmClassPreset"));
    form->addRow(QStringLiteral("Class preset"), c.support.preset);
    auto* classRow = new QWidget(&dialog);
    auto* classLayout = new QHBoxLayout(classRow);
    classLayout->setContentsMargins(0, 0, 0, 0);
    c.support.classes = new QLineEdit(classText, classRow);
    c.support.classes->setObjectName(QStringLiteral("dtmClasses"));
    c.support.select = new QPushButton(QStringLiteral("Select Classes..."), classRow);
    classLayout->addWidget(c.support.classes, 1);
    classLayout->addWidget(c.support.select);
    form->addRow(QStringLiteral("LAS terrain classes"), classRow);
    tarvikSetUpDtmTerrainSupport(&dialog, c.support, scene);
    c.align = toolCheckBox(QStringLiteral("Align raster grid across tiles"), params.align_grid, {}, &dialog);
    form->addRow(c.align);
    c.clip = toolCheckBox(QStringLiteral("Clip output to LiDAR support"), true, QStringLiteral("dtmClip"), &dialog);
    form->addRow(c.clip);
    // The buffer starts from the stored resolution and does not follow later
    // edits of the Resolution field.
    c.buffer = toolDecimalBox(0.0, 1000.0, std::max(1.0, 2.0 * params.resolution), 2, QStringLiteral(" m"),
                              QStringLiteral("dtmSupportBuffer"), &dialog);
    // The start value above works out as 4 m for a stored resolution of 2 m, and as 1 m for 0.25
    // m, where twice the resolution is only 0.5.
    c.buffer->setToolTip(QStringLiteral("Cells further than this from a terrain observation are left empty. Set 0 to "
                                        "clip the product exactly to the LiDAR footprint."));
    form->addRow(QStringLiteral("LiDAR support buffer"), c.buffer);
    // The signal fires only on a change. The clip box starts ticked and the buffer starts enabled,
    // so the two agree without a first call. Unticking only disables the buffer; OK still stores
    // its value.
    QObject::connect(c.clip, &QCheckBox::toggled, c.buffer, &QWidget::setEnabled);
    layout->addLayout(form);

    auto* summary = toolWrappedLabel(QString(), &dialog);
    summary->setObjectName(QStringLiteral("dtmGroundSummary"));
    groundResultSummary(scene, summary);
    layout->addWidget(summary);
    layout->addWidget(toolWrappedLabel(
        QStringLiteral("Production DTM methods include TIN, KNN-IDW, and Kriging. TIN is recommended for a continuous "
                       "terrain surface, KNN-IDW is robust for sparse or gapped ground support, and Kriging is "
                       "available when a geostatistical surface is required. Cell mean/minimum and experimental "
                       "interpolators remain readable in older projects but are no longer exposed for new "
                       "processing."),
        &dialog));

    auto* scroll = new QScrollArea(&dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    QStackedWidget* pages = buildMethodPages(scroll, params, c);
    pages->setObjectName(QStringLiteral("dtmMethodPages"));
    scroll->setWidget(pages);
    layout->addWidget(scroll, 1);
    wireDtmMethodCombo(c.method, pages, params.method);

    addToolOutputGroup(run.tool, layout, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
    toolOkCancelButtons(dialog, layout);

    prepareToolDialog(run, dialog);
    if (dialog.exec() != QDialog::Accepted) {
        // Marks a cancel, so that it can be told from a failed input check, which also returns
        // false.
        run.dialogCancelled = true;
        return false;
    }
    // The values are taken over before the input check, so a failed check does not lose what was
    // typed: tarvikRunDtmTool stores the record before it looks at the result.
    acceptDtmDialog(scene, c, params);
    if (!resolveToolInput(run))
        return false;
    run.window.logToolStart();
    return true;
}

// Ends the run as failed before the message box, which blocks until it is dismissed. Returns false
// in every case, so callers can return it directly.
bool failDtm(ToolRunContext& run, const QString& text)
{
    run.window.finishToolRun(QStringLiteral("DTM failed"), false);
    QMessageBox::warning(&run.window, run.tool, text);
    return false;
}

// The terrain support of the run, or false after the failure was reported.
bool buildSupportMask(ToolRunContext& run, std::vector<std::uint8_t>& mask)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const std::size_t count = scene.points.size();
    mask.assign(count, 0);
    // Either route fails below three terrain points, the fewest a triangle needs.
    if (scene.groundCode == 1) {
        std::vector<int> classes = tarvikDtmSupportClasses(scene.groundClasses);
        // Text without any usable code makes tarvikDtmSupportClasses fall back to class 2, so the
        // log names 2 as well rather than the unused text.
        const QString shown =
            tarvikParseTerrainClassText(scene.groundClasses).empty() ? QStringLiteral("2") : scene.groundClasses;
        mask = tarvikClassSupportMask(scene.points, classes);
        const auto marked = static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1));
        window.appendLog(QStringLiteral("DTM terrain support: LAS classes %1, %2 points").arg(shown).arg(marked));
        if (marked < 3)
            return failDtm(run, QStringLiteral("Too few points in the selected LAS terrain classes."));
        return true;
    }

    // A mask whose length differs from the point count cannot be matched to the points by index.
    // In that case, or with too few ground points, class 2 of the loaded points is tried as a
    // substitute.
    if (scene.groundMask.size() != count || scene.groundPointCount < 3) {
        std::vector<std::uint8_t> recovered = tarvikClassSupportMask(scene.points, {2});
        const auto found = static_cast<std::uint64_t>(std::count(recovered.begin(), recovered.end(), 1));
        if (found >= 3) {
            // The recovered mask is stored in the scene, not just used here, so later runs can
            // start from it. With only two class 2 points nothing is stored and the repeated check
            // below fails the run.
            scene.groundMask = std::move(recovered);
            scene.groundPointCount = found;
            scene.groundMethod = QStringLiteral("Existing LAS class 2");
            window.appendLog(
                QStringLiteral("DTM: recovered %1 ground points from the existing LAS classification.").arg(found));
        }
    }
    if (scene.groundMask.size() != count || scene.groundPointCount < 3)
        return failDtm(run, QStringLiteral("No current ground-filter result is available. Run Ground Filtering or "
                                           "select LAS classification classes."));
    mask = scene.groundMask;
    window.appendLog(QStringLiteral("DTM terrain support: current ground-filter result (%1), %2 points")
                         .arg(scene.groundMethod)
                         .arg(scene.groundPointCount));
    return true;
}

// The record holds lengths in metres, as typed; the engine measures in the
// resident frame: the sources' units (feet for a CRS in feet) times the load
// scale.
DTMParams inResidentFrame(DTMParams p, const QtSceneModel& scene)
{
    // Works on the by-value copy, so the caller's record stays in metres. With a CRS in feet and a
    // load scale of 1, a 1 m length becomes about 3.28; storing that back would convert it again
    // on the next run, to about 10.76.
    dtm_lengths_to_file(p, cloud_length_conversion(scene.source_paths, scene.transform.scale));
    return p;
}

} // namespace

std::vector<int> tarvikDtmSupportClasses(const QString& text)
{
    const std::vector<int> codes = tarvikParseTerrainClassText(text);
    // The set sorts the codes and drops repeats: 9, 2, 9 gives 2, 9. No codes at all gives class
    // 2, so callers get at least one class.
    const std::set<int> unique(codes.begin(), codes.end());
    if (unique.empty())
        return {2};
    return {unique.begin(), unique.end()};
}

bool tarvikRunDtmTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    DTMParams params = scene.dtmParams;
    // Done before the dialog so that its class field and a run without the dialog both start from
    // a filled class list.
    if (scene.groundClasses.trimmed().isEmpty())
        scene.groundClasses = QStringLiteral("2");

    if (run.interactive) {
        const bool accepted = runDtmDialog(run, params, scene.groundClasses);
        // Stored even when the dialog returned false. After a cancel this is the unchanged copy;
        // after a failed input check it holds the accepted edits.
        scene.dtmParams = params;
        if (!accepted)
            return false;
    } else {
        scene.dtmParams = params;
    }

    std::vector<std::uint8_t> mask;
    if (!buildSupportMask(run, mask))
        return false;

    const DTMGrid kept = scene.dtm;
    DtmWork work;
    work.params = inResidentFrame(params, scene);
    // Run with or without the dialog, the cells lie on the world lattice.
    const GridAnchor anchor = world_grid_anchor(scene.transform);
    // Set after the length conversion because the anchor is already in the resident frame and must
    // not be scaled.
    work.params.align_origin_x = anchor.x;
    work.params.align_origin_y = anchor.y;
    work.useGroundMask = true;
    work.groundMask = std::move(mask);
    DTMGrid grid = runOnElevationZWithClasses(run, work);

    // The new grid is stored if it is usable, or if no usable one is there to lose. In the second
    // case the check further down reports the failure.
    if (!grid.usable() && kept.usable())
        window.appendLog(QStringLiteral("DTM: this run produced no cells, so the DTM already held by the project was "
                                        "kept (a failed run never removes a surface computed earlier)."));
    else
        scene.dtm = std::move(grid);
    window.appendLog(QStringLiteral("DTM support mask | enabled=%1 | radius=%2 m | source=terrain support")
                         .arg(params.clip_to_data_footprint ? 1 : 0)
                         .arg(QString::number(params.footprint_support_radius, 'f', 2)));

    DTMGrid& dtm = scene.dtm;
    // Every cell not marked valid gets NaN, including cells past the end of a shorter validity
    // array: with 6 values and 4 flags, cells 4 and 5 become NaN.
    for (std::size_t i = 0; i < dtm.values.size(); ++i)
        if (i >= dtm.valid.size() || dtm.valid[i] == 0)
            dtm.values[i] = std::numeric_limits<float>::quiet_NaN();
    if (!dtm.usable())
        return failDtm(run, QStringLiteral("DTM returned no valid cells. Check interpolation radius/support and the "
                                           "classified ground points."));

    // Old DTM layers go before the new one is added, so repeated runs do not pile up layers and
    // the new record is not caught by the erase.
    std::erase_if(scene.rasters, [](const RasterLayerRecord& layer) { return layer.name == kLayerName; });
    scene.rasters.push_back(tarvikMakeTerrainLayer(kLayerName, dtm, &scene));
    window.refreshLayerTree();
    window.refreshViews(0);
    window.setStatus(QStringLiteral("DTM complete"), 100);

    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("DTM complete"), true);
    return true;
}

void tarvikRegisterTerrainToolBodies()
{
    // The run frame passes two flags that neither body takes, so these wrappers drop them. Height
    // normalization is registered here as well, though its body is defined elsewhere.
    tarvikRegisterToolBody(ToolKind::Dtm, [](ToolRunContext& run, bool, bool) { return tarvikRunDtmTool(run); });
    tarvikRegisterToolBody(ToolKind::HeightNormalization,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunHeightNormalizationTool(run); });
}

} // namespace tarvik
