/*
 * Computes raster products from the scene's DTM and registers the bodies of four tool kinds.
 * Slope, Aspect and Hillshade take one path, with optional smoothing and unit correction; other
 * tool names take the neighbourhood radius path. Both read their settings from the dialog or the
 * current workflow node, compute a grid, show it as a layer named after the tool and then save it
 * as GeoTIFF if wanted. Showing comes before saving, because the save step looks the layer up by
 * that name to store the file's path. tarvikEnsureAnalysisDtm guards the entry, for the contour
 * tool too.
 */
#include "flow_run/dtm_analysis_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <string>

#include "pointcloud/length_units.h"
#include "runtime/number_text.h"
#include "scene/raster_product_layers.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "tools/cloud_metrics_tool.h"
#include "flow_run/contours_tool.h"
#include "tools/dialog_fields.h"
#include "tools/grid_metrics_tool.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "flow_run/workflow_report_products.h"
#include "flow_run/workflow_tool_nodes.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

// Decides two things: which path computes the tool, and whether a workflow node's raster is kept
// as a project file. The comparison is exact and case-sensitive, so an unlisted name ends up on
// the radius path.
bool isSlopeAspectTool(const QString& tool)
{
    return tool == QStringLiteral("Slope") || tool == QStringLiteral("Aspect") || tool == QStringLiteral("Hillshade");
}

// The dialog frame every DTM analysis tool shares: a scroll area around a
// form, OK and Cancel under it. The caller fills the form.
struct AnalysisDialog {
    // Owned by this object. The three pointers below refer to what toolFormFrame built for this
    // dialog, so they must not be used after it is gone.
    QDialog dialog;
    QFormLayout* form = nullptr;
    QWidget* content = nullptr;
    QVBoxLayout* layout = nullptr;
    explicit AnalysisDialog(ToolRunContext& run) : dialog(&run.window)
    {
        const ToolFormFrame frame =
            toolFormFrame(dialog, QStringLiteral("DtmAnalysisDialog"), run.tool + QStringLiteral(" Parameters"));
        layout = frame.layout;
        content = frame.content;
        form = frame.form;
    }
    // To be called after the caller has added its rows, since the output row is appended below
    // them here. False means the dialog was not accepted, and the callers then leave the settings
    // as they were.
    bool exec(ToolRunContext& run)
    {
        addToolOutputRow(run.tool, form, [&run, this] { return buildToolOutputGroup(run, &dialog); });
        toolOkCancelButtons(dialog, layout);
        prepareToolDialog(run, dialog, 640, 820);
        return execToolDialog(run, dialog);
    }
};

QCheckBox* displayBox(QWidget* parent)
{
    return toolCheckBox(QStringLiteral("Display result in Layers"), true, QStringLiteral("DtmAnalysisDisplay"), parent);
}

// The box opens at the current radius, and the settings change on OK alone. Its lower limit of 1
// is the same one that is applied to a node's radius.
bool radiusDialog(ToolRunContext& run, DtmAnalysisSettings& s)
{
    AnalysisDialog d(run);
    auto* radius = toolIntegerBox(1, 100, s.analysis.radius_cells, QStringLiteral("DtmAnalysisRadius"), d.content);
    d.form->addRow(QStringLiteral("Neighborhood radius (cells)"), radius);
    QCheckBox* display = displayBox(d.content);
    d.form->addRow(display);
    if (!d.exec(run))
        return false;
    s.analysis.radius_cells = radius->value();
    s.display = display->isChecked();
    return true;
}

bool slopeAspectDialog(ToolRunContext& run, DtmAnalysisSettings& s)
{
    AnalysisDialog d(run);
    auto* smooth = new QCheckBox(d.content);
    smooth->setObjectName(QStringLiteral("DtmAnalysisSmooth"));
    auto* algorithm = new QComboBox(d.content);
    algorithm->setObjectName(QStringLiteral("DtmAnalysisSmoothing"));
    auto* window = new QSpinBox(d.content);
    window->setObjectName(QStringLiteral("DtmAnalysisSmoothingWindow"));
    auto* passes = new QSpinBox(d.content);
    passes->setObjectName(QStringLiteral("DtmAnalysisSmoothingPasses"));
    auto* sigma = new QDoubleSpinBox(d.content);
    sigma->setObjectName(QStringLiteral("DtmAnalysisSigma"));
    buildDtmSmoothingForm(d.form, &d.dialog, smooth, algorithm, window, passes, sigma);

    const bool hillshade = run.tool == QStringLiteral("Hillshade");
    // Null unless the tool is Hillshade. The reads after exec sit under the same flag, and a box
    // added here must be read there too.
    QDoubleSpinBox* azimuth = nullptr;
    QDoubleSpinBox* elevation = nullptr;
    QDoubleSpinBox* zFactor = nullptr;
    QDoubleSpinBox* ambient = nullptr;
    QDoubleSpinBox* gamma = nullptr;
    QCheckBox* multi = nullptr;
    if (hillshade) {
        azimuth = toolDecimalBox(0.0, 360.0, 315.0, 2, {}, QStringLiteral("HillshadeAzimuth"), d.content);
        azimuth->setSuffix(QStringLiteral(" deg"));
        d.form->addRow(QStringLiteral("Sun azimuth"), azimuth);
        elevation = toolDecimalBox(0.1, 89.9, 45.0, 2, {}, QStringLiteral("HillshadeElevation"), d.content);
        elevation->setSuffix(QStringLiteral(" deg"));
        d.form->addRow(QStringLiteral("Sun elevation"), elevation);
        zFactor = toolDecimalBox(0.01, 100.0, 1.0, 2, {}, QStringLiteral("HillshadeZFactor"), d.content);
        zFactor->setSingleStep(0.1);
        d.form->addRow(QStringLiteral("Z-factor / vertical exaggeration"), zFactor);
        ambient = toolDecimalBox(0.0, 0.95, 0.15, 2, {}, QStringLiteral("HillshadeAmbient"), d.content);
        ambient->setSingleStep(0.05);
        d.form->addRow(QStringLiteral("Ambient light"), ambient);
        gamma = toolDecimalBox(0.25, 3.0, 0.9, 2, {}, QStringLiteral("HillshadeGamma"), d.content);
        gamma->setSingleStep(0.05);
        d.form->addRow(QStringLiteral("Contrast gamma"), gamma);
        multi = new QCheckBox(QStringLiteral("Multidirectional hillshade (visual enhancement)"), d.content);
        multi->setObjectName(QStringLiteral("HillshadeMultidirectional"));
        d.form->addRow(multi);
    }
    QCheckBox* display = displayBox(d.content);
    d.form->addRow(display);
    if (!d.exec(run))
        return false;
    s.smoothing.enabled = smooth->isChecked();
    // The position in the list is the method number itself, stored in the same field that a node's
    // smoothing_algorithm fills, so the order of the items must match the numbers used by nodes.
    s.smoothing.method = algorithm->currentIndex();
    s.smoothing.window = window->value();
    s.smoothing.passes = passes->value();
    s.smoothing.sigma_z = static_cast<float>(sigma->value());
    if (hillshade) {
        s.azimuth = azimuth->value();
        s.elevation = elevation->value();
        s.zFactor = zFactor->value();
        s.ambient = ambient->value();
        s.contrastGamma = gamma->value();
        s.multidirectional = multi->isChecked();
    }
    s.display = display->isChecked();
    return true;
}

void showLayer(ToolRunContext& run, RasterLayerRecord layer)
{
    QtSceneModel& scene = *run.window.sceneModel;
    // Replaces the earlier result of the same tool: a second Slope run drops the old Slope layer
    // but leaves Aspect alone.
    std::erase_if(scene.rasters, [&run](const RasterLayerRecord& r) { return r.name == run.tool; });
    scene.rasters.push_back(std::move(layer));
    run.window.refreshLayerTree();
    run.window.refreshViews(0);
}

// The save step of both paths; false when the run ended here. `valueScale`
// turns local values into source units: the load scale for elevation
// differences, 1 for angles and shades.
bool saveProduct(ToolRunContext& run, std::int32_t cols, std::int32_t rows, float originX, float originY,
                 float cellSize, const std::vector<float>& values, const std::vector<std::uint8_t>& valid,
                 double valueScale)
{
    TarvikMainWindow& window = run.window;
    // A Slope, Aspect or Hillshade node of a workflow keeps its raster as a
    // file in the project, so that the product outlives the run and a saved
    // project brings its layer back.
    const WorkflowNode* node = run.interactive ? nullptr : window.currentWorkflowNode;
    const bool workflowProduct = node && isSlopeAspectTool(run.tool);
    // Having nothing to write counts as success, so the caller goes on to finish the run. A
    // workflow product is written even when saveOutput is off.
    if (!run.saveOutput && !workflowProduct)
        return true;
    const QtSceneModel& scene = *window.sceneModel;
    QString path;
    std::string crs;
    if (workflowProduct) {
        // The target comes from the project folder, the node and the tool, so no output path has
        // to be chosen for an unattended run.
        const std::filesystem::path target = tarvikWorkflowAnalysisRasterPath(
            std::filesystem::path(window.projectFolder().toStdString()), *node, run.tool.toStdString());
        std::error_code ignored;
        // The error is left to the write below, which cannot create a file in a folder that does
        // not exist.
        std::filesystem::create_directories(target.parent_path(), ignored);
        path = QString::fromStdString(target.string());
        crs = tarvikWorkflowSourceCrs(window);
    } else {
        path = toolPreparedOutputPath(run);
        crs = window.projectCrsText().trimmed().toStdString();
    }
    std::string error;
    bool ok = false;
    try {
        // The grid is in local coordinates. The negated shifts undo the ones added at load: a
        // shiftX of -500000 is passed as 500000. The coordinates' scale and the values' scale are
        // separate arguments, because angles and shades must not be rescaled along with the
        // lengths.
        ok = tarvikWriteGeoTiff(std::filesystem::path(path.toStdString()), cols, rows, originX, originY, cellSize,
                                values, valid, -scene.shiftX, -scene.shiftY, error, 0.0, scene.scale, valueScale, {},
                                crs);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        // A failed workflow product is logged rather than shown, so that no message box holds up
        // the run. A layer already shown stays in the scene.
        window.finishToolRun(run.tool + QStringLiteral(" save failed"), false);
        if (workflowProduct)
            window.appendLog(QStringLiteral("TarvikFlow ") + run.tool + QStringLiteral(" output failed: ") +
                             QString::fromStdString(error));
        else
            QMessageBox::warning(&window, run.tool, QString::fromStdString(error));
        return false;
    }
    window.appendLog((workflowProduct ? QStringLiteral("TarvikFlow output saved: ") : QStringLiteral("Saved output: ")) +
                     QDir::toNativeSeparators(path));
    // The layer shown for this run is the file just written: a project saved
    // now lists it and brings it back on reopening.
    for (RasterLayerRecord& layer : window.sceneModel->rasters)
        if (layer.name == run.tool && layer.path.isEmpty())
            layer.path = path;
    return true;
}

// The layer shown holds local values, while the file gets source units. With a load scale of 2 a
// local difference of 4 is 2 in the source, which is why saveProduct is given the scene's scale
// here and 1 on the other path.
bool runRadiusPath(ToolRunContext& run, DtmAnalysisSettings& s)
{
    TarvikMainWindow& window = run.window;
    if (run.interactive && !radiusDialog(run, s))
        return false;
    window.reportToolProgress(run.tool, QStringLiteral("Computing DTM analysis product"), 35);
    const DtmAnalysisResult result =
        compute_dtm_analysis_product(window.sceneModel->dtm, run.tool.toStdString(), s.analysis);
    const DtmAnalysisRaster& grid = result.raster;
    // The empty grid is the sign of failure, not the error text, which may be empty too; a fixed
    // message then takes its place.
    if (grid.empty()) {
        window.finishToolRun(run.tool + QStringLiteral(" failed"), false);
        QMessageBox::warning(&window, run.tool,
                             result.error.empty() ? QStringLiteral("No product was generated.")
                                                  : QString::fromStdString(result.error));
        return false;
    }
    // Must come before saveProduct, which writes the file's path into the layer of this name. The
    // colour range is the product's own minimum and maximum, so one colour can mean different
    // values in two runs.
    if (s.display)
        showLayer(run, tarvikMakeDtmAnalysisLayer(run.tool, grid.cols, grid.rows, grid.origin_x, grid.origin_y,
                                                  grid.cell_size, grid.values, grid.valid, grid.value_min,
                                                  grid.value_max));
    // The ruggedness index is an elevation difference, a local length.
    if (!saveProduct(run, grid.cols, grid.rows, grid.origin_x, grid.origin_y, grid.cell_size, grid.values,
                     grid.valid, window.sceneModel->scale))
        return false;
    window.appendLog(run.tool + QStringLiteral(": DTM analysis complete"));
    window.finishToolRun(run.tool + QStringLiteral(" complete"), true);
    window.setStatus(run.tool + QStringLiteral(" complete"), 100);
    return true;
}

bool runSlopeAspectPath(ToolRunContext& run, DtmAnalysisSettings& s)
{
    TarvikMainWindow& window = run.window;
    if (run.interactive && !slopeAspectDialog(run, s))
        return false;
    const DTMGrid& dtm = window.sceneModel->dtm;
    // Smoothing works on a copy: the scene's DTM stays as it was made.
    const DTMGrid working = s.smoothing.enabled ? smooth_dtm(dtm, s.smoothing) : dtm;
    // Heights counted in another unit than the coordinates (a CRS whose
    // vertical part has its own unit) are brought to the horizontal unit, so
    // that slopes are true angles.
    const CoordinateUnits units = cloud_length_conversion(window.sceneModel->source_paths, 1.0).file;
    // Factor that turns a height into the horizontal unit. For heights in feet over metres it is
    // 0.3048: a rise of 10 over a distance of 10 is then 3.048 / 10, a slope of about 17 degrees
    // where the raw numbers would give 45. When both units agree it is 1 and nothing is logged.
    const double zPerXy = units.z_per_xy();
    if (zPerXy != 1.0)
        window.appendLog(run.tool + QStringLiteral(": heights in %1 over coordinates in %2, z factor %3")
                                        .arg(QString::fromStdString(units.vertical_name),
                                             QString::fromStdString(units.horizontal_name),
                                             QString::fromStdString(format_number(zPerXy))));
    // Computed for Hillshade too: its shades come from dtm_hillshade, but the size, origin, cell
    // size and mask of its layer and file are taken from these grids, so both results must share
    // one cell order.
    const SlopeAspectGrids grids = dtm_slope_aspect(working, zPerXy);
    std::vector<float> values;
    // Fixed display ranges rather than the data's own, with upper ends of 90 for slope, 360 for
    // aspect and 255 for shade. Two runs of the same tool can thus be compared by colour.
    double low = 0.0;
    double high = 90.0;
    if (run.tool == QStringLiteral("Slope")) {
        values = grids.slope;
    } else if (run.tool == QStringLiteral("Aspect")) {
        values = grids.aspect;
        high = 360.0;
    } else {
        // The user's exaggeration is multiplied by the unit factor: a z-factor of 2 times 0.3048
        // gives 0.6096. Slope and Aspect get the unit factor alone.
        values = dtm_hillshade(working, static_cast<float>(s.azimuth), static_cast<float>(s.elevation),
                               s.multidirectional, static_cast<float>(s.contrastGamma), static_cast<float>(s.zFactor * zPerXy),
                               static_cast<float>(s.ambient));
        high = 255.0;
    }
    if (s.display)
        showLayer(run, tarvikMakeDtmAnalysisLayer(run.tool, grids.cols, grids.rows, grids.origin_x, grids.origin_y,
                                                  grids.cell_size, values, grids.valid, low, high));
    if (!saveProduct(run, grids.cols, grids.rows, grids.origin_x, grids.origin_y, grids.cell_size, values,
                     grids.valid, 1.0))
        return false;
    window.finishToolRun(run.tool + QStringLiteral(" complete"), true);
    return true;
}

} // namespace

// Serves unattended runs, where no dialog limits the values, so the method and the radius are
// bounded here: a stored method of 7 becomes 3, and -1 becomes 0. Window, passes and sigma go
// through as stored.
DtmAnalysisSettings tarvikDtmAnalysisSettingsFromNode(const WorkflowNode& node)
{
    DtmAnalysisSettings s;
    s.smoothing.enabled = node.smooth_input_dtm;
    s.smoothing.method = std::clamp(node.smoothing_algorithm, 0, 3);
    s.smoothing.window = node.smoothing_window;
    s.smoothing.passes = node.smoothing_passes;
    s.smoothing.sigma_z = static_cast<float>(node.bilateral_elevation_sigma);
    s.azimuth = node.sun_azimuth;
    s.elevation = node.sun_elevation;
    s.zFactor = node.z_factor;
    s.ambient = node.ambient_light;
    s.contrastGamma = node.contrast_gamma;
    s.multidirectional = node.multidirectional_hillshade;
    s.display = node.show_final_product;
    // A radius of 0 or below becomes 1; unlike in the dialog, there is no upper limit of 100.
    s.analysis.radius_cells = std::max(1, node.neighborhood_radius);
    return s;
}

// low and high serve the colouring as well as the legend, so the two agree. The numbers are kept
// next to the picture made from them, and the path stays empty until saveProduct fills it.
RasterLayerRecord tarvikMakeDtmAnalysisLayer(const QString& tool, std::int32_t cols, std::int32_t rows, float originX,
                                             float originY, float cellSize, const std::vector<float>& values,
                                             const std::vector<std::uint8_t>& valid, double low, double high)
{
    RasterLayerRecord record;
    record.name = tool;
    record.palette = 14;
    record.gridFlag = true;
    record.gridValues = values;
    record.gridValid = valid;
    record.gridSize = {cols, rows};
    record.gridValueA = low;
    record.gridValueB = high;
    const bool grey = tool == QStringLiteral("Hillshade");
    record.sourceImage = grey ? tarvikRenderHeightImage(values, valid, cols, rows, static_cast<float>(low),
                                                        static_cast<float>(high))
                              : tarvikRenderTerrainImage(values, valid, cols, rows, static_cast<float>(low),
                                                         static_cast<float>(high));
    record.image = record.sourceImage;
    record.scalar = true;
    record.legendValid = true;
    record.valueMin = low;
    record.valueMax = high;
    record.bandDescription = grey ? QStringLiteral("Shade") : tool;
    record.minX = originX;
    record.minY = originY;
    // The origin is the corner with the lowest x and y, and the extent grows from it: originX 10
    // with 200 columns of 0.5 gives maxX 110. Widening the count to double keeps the product from
    // being rounded to float.
    record.maxX = originX + static_cast<double>(cols) * cellSize;
    record.maxY = originY + static_cast<double>(rows) * cellSize;
    record.hasExtent = true;
    record.drape = true;
    record.offset = 0.02;
    return record;
}

// A usable DTM or checked inputs let the run go on; otherwise an interactive run ends with a
// message, and an unattended one first runs the DTM tool and goes by its result. True does not
// prove a usable grid, as checked inputs pass untested; the contour tool therefore tests it again.
bool tarvikEnsureAnalysisDtm(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    if (window.sceneModel->dtm.usable() || run.useCheckedInputs)
        return true;
    if (run.interactive) {
        QMessageBox::information(&window, run.tool,
                                 QStringLiteral("%1 requires a DTM. Create or import a DTM first.").arg(run.tool));
        window.finishToolRun(run.tool + QStringLiteral(" waiting for DTM"), false);
        return false;
    }
    return tarvikRunPrerequisiteTool(window, QStringLiteral("DTM"));
}

bool tarvikRunDtmAnalysisTool(ToolRunContext& run)
{
    if (!tarvikEnsureAnalysisDtm(run))
        return false;
    DtmAnalysisSettings settings;
    // An interactive run starts from the defaults and lets the path's dialog change them; an
    // unattended one without a node keeps them.
    if (!run.interactive && run.window.currentWorkflowNode)
        settings = tarvikDtmAnalysisSettingsFromNode(*run.window.currentWorkflowNode);
    return isSlopeAspectTool(run.tool) ? runSlopeAspectPath(run, settings) : runRadiusPath(run, settings);
}

// One kind can stand for several tools: DtmAnalysis serves Slope, Aspect, Hillshade and the radius
// tools, told apart by run.tool. The two flags handed to a body are ignored by the four lambdas.
void tarvikRegisterAnalysisToolBodies()
{
    tarvikRegisterToolBody(ToolKind::GridMetrics,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunGridMetricsTool(run); });
    tarvikRegisterToolBody(ToolKind::CloudMetrics,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunCloudMetricsTool(run); });
    tarvikRegisterToolBody(ToolKind::DtmAnalysis,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunDtmAnalysisTool(run); });
    tarvikRegisterToolBody(ToolKind::Contours,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunContoursTool(run); });
}

} // namespace tarvik
