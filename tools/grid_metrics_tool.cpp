/*
 * Computes metrics per grid cell from the resident cloud and exports them as a CSV table, light
 * profiles and one GeoTIFF per metric. Parameters come from the dialog or, in a non-interactive
 * run, from the defaults; the run then settles which Z the engine reads, since the cloud may hold
 * elevations or heights above ground. Lengths stay in metres in the parameter record and are
 * converted in a separate copy for the engine. The result is brought back to source coordinates
 * once and shared by all exports. A run that gets past the dialog reports its end through
 * finishToolRun exactly once, on whichever path it leaves.
 */
#include "tools/grid_metrics_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>

#include "metrics/grid_metrics.h"
#include "metrics/grid_metrics_output.h"
#include "pointcloud/las_header_cache.h"
#include "project/project_paths.h"
#include "scene/resident_heights.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/metrics_tool_form.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

QString shownPath(const QString& path) { return QDir::toNativeSeparators(path); }

// Values of a run that live beside the parameter record.
struct GridRunChoices {
    // Preset text for the dialog's custom metric field and, after OK, the source from which the
    // metric definitions are parsed.
    QString metricText;
    bool rasters = false;
    // Read only when rasters are requested.
    QString rasterFolder;
    // Already resolved from the combo, the typed value or the cloud's header; empty when no
    // coordinate system is chosen or found.
    QString crsText;
};

// The dialog; false when cancelled or the input check refused the run.
bool showGridMetricsDialog(ToolRunContext& run, GridMetricsParams& params, GridRunChoices& choices)
{
    TarvikMainWindow& window = run.window;
    // The dialog lives on the stack, so its controls exist only within this function; everything
    // the run needs must be copied out before returning.
    QDialog dialog(&window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("GridMetricsDialog"), QStringLiteral("Grid Metrics Parameters"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;
    form->setVerticalSpacing(6);

    // The limits rule out a zero or negative cell size in interactive runs. The same value later
    // sets the raster resolution and goes into the raster file names.
    auto* gridSize = toolDecimalBox(0.1, 10000.0, params.grid_size, 2, QStringLiteral(" m"),
                                    QStringLiteral("GridMetricsGridSize"), content);
    form->addRow(QStringLiteral("Grid size / raster resolution"), gridSize);
    auto* align = toolCheckBox(QStringLiteral("Align grid to a stable source-coordinate origin"), true,
                               QStringLiteral("GridMetricsAlign"), content);
    form->addRow(align);

    // The shared metrics form takes its starting values from the parameter record, so the defaults
    // of that record are what the user sees first.
    MetricsFormStart start;
    start.heightAboveGround = params.use_height_above_ground;
    start.canopyThreshold = params.canopy_threshold;
    start.canopyLow = -100.0;
    start.canopyHigh = 500.0;
    start.minimumHeight = params.minimum_height;
    start.maximumHeight = params.maximum_height;
    start.returnFilter = params.return_filter;
    start.minimumPoints = params.minimum_points;
    start.percentiles = params.percentiles;
    start.intensity = params.compute_intensity;
    start.returnMetrics = params.compute_return_metrics;
    start.classMetrics = params.compute_class_metrics;
    start.strata = params.compute_strata;
    // The shared form has this option for other tools too; here it is ticked and then locked
    // below, and its value is not read back.
    start.exactPercentiles = true;
    start.customButtonText = QStringLiteral("Custom metrics...");
    start.metricContext = QStringLiteral("GridMetrics");
    const MetricsFormControls common = buildMetricsFormRows(form, content, start, params.metric_groups);
    common.canopyThreshold->setSuffix(QStringLiteral(" m"));
    common.metricText->setPlainText(choices.metricText);
    common.exactPercentiles->setEnabled(false);
    common.exactPercentiles->setToolTip(QStringLiteral(
        "Grid percentiles are always computed from every point in the cell, so no sampling mode is needed."));

    // Starts unticked, so rasters are written only on request.
    auto* createRaster = new QCheckBox(QStringLiteral("Create raster output (GeoTIFF) at the grid size above"), content);
    createRaster->setObjectName(QStringLiteral("GridMetricsCreateRaster"));
    form->addRow(createRaster);
    auto* folderRow = new QWidget(content);
    auto* folderLayout = new QHBoxLayout(folderRow);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    auto* folder = new QLineEdit(folderRow);
    folder->setObjectName(QStringLiteral("GridMetricsRasterFolder"));
    folder->setPlaceholderText(QStringLiteral("Folder for one GeoTIFF per metric"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), folderRow);
    browse->setObjectName(QStringLiteral("GridMetricsRasterBrowse"));
    folderLayout->addWidget(folder, 1);
    folderLayout->addWidget(browse);
    form->addRow(QStringLiteral("Raster output folder"), folderRow);
    wireGridRasterOutput(&dialog, createRaster, folder, browse);

    auto* crs = new QComboBox(content);
    crs->setObjectName(QStringLiteral("GridMetricsCrs"));
    fillToolChoiceCombo(crs, ToolChoiceList::RasterCrs);
    form->addRow(QStringLiteral("Raster coordinate system"), crs);
    auto* crsValue = new QLineEdit(content);
    crsValue->setObjectName(QStringLiteral("GridMetricsCrsValue"));
    crsValue->setPlaceholderText(QStringLiteral("Example: EPSG:32617 or WKT"));
    // Disabled by hand because the first combo entry takes the coordinate system from the cloud
    // and the handler below runs only on a later change.
    crsValue->setEnabled(false);
    form->addRow(QStringLiteral("CRS value"), crsValue);
    // Connected after the combo has been filled, so filling it does not trigger the handler.
    QObject::connect(crs, &QComboBox::currentIndexChanged, crsValue,
                     [crs, crsValue] { updateRasterCrsValue(crs, crsValue); });

    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    wireGridMetricsOk(&dialog, buttons, createRaster, folder);
    layout->addWidget(buttons, 0);

    prepareToolDialog(run, dialog, 640, 820);
    // Cancelling returns before anything is read back, which leaves the caller's parameters and
    // choices as they were.
    if (!execToolDialog(run, dialog))
        return false;

    // From here on the dialog has been accepted, and the form's values overwrite the defaults in
    // the record.
    const MetricsFormValues v = readMetricsForm(common);
    params.grid_size = static_cast<float>(gridSize->value());
    params.canopy_threshold = static_cast<float>(v.canopyThreshold);
    params.minimum_height = v.minimumHeight;
    params.maximum_height = v.maximumHeight;
    params.minimum_points = v.minimumPoints;
    params.return_filter = v.returnFilter;
    params.classes = v.classes;
    params.use_height_above_ground = v.heightAboveGround;
    params.compute_lai = v.leafArea;
    params.compute_strata = v.strata;
    params.align_grid = align->isChecked();
    params.compute_intensity = v.intensity;
    params.compute_return_metrics = v.returnMetrics;
    params.compute_class_metrics = v.classMetrics;
    params.percentiles = v.percentiles;
    const QtSceneModel& scene = *window.sceneModel;
    params.align_origin_x = scene.shiftX * scene.scale;
    params.align_origin_y = scene.shiftY * scene.scale;
    choices.metricText = v.metricText;
    choices.rasters = createRaster->isChecked();
    choices.rasterFolder = folder->text().trimmed();
    const QString cloudPath = QString::fromStdString(scene.primary_path.string());
    // The combo index is passed on as the entry number, so the order of the combo's items must
    // agree with the cases of tarvikGridRasterCrsText.
    choices.crsText = tarvikGridRasterCrsText(crs->currentIndex(), crsValue->text(), cloudPath);
    // Only the automatic entry is reported. An empty text is also the normal result of entry 3,
    // where the user asked for no coordinate system.
    if (crs->currentIndex() == 0 && !cloudPath.isEmpty() && choices.crsText.isEmpty())
        window.appendLog(QStringLiteral(
            "Grid Metrics: input LAS/LAZ did not expose a CRS through GDAL. GeoTIFF will be georeferenced by "
            "coordinates but CRS is undefined unless selected manually."));
    return true;
}

// Writes one GeoTIFF per metric of `world` (the result in source
// coordinates); false when the run ended here.
bool writeGridMetricRasters(ToolRunContext& run, const GridMetricsResult& world, const GridMetricsParams& params,
                            const GridRunChoices& choices)
{
    TarvikMainWindow& window = run.window;
    // mkpath also succeeds when the folder already exists, so repeated exports into one folder are
    // accepted.
    if (!QDir().mkpath(choices.rasterFolder)) {
        window.finishToolRun(QStringLiteral("Grid metrics raster export failed"), false);
        QMessageBox::warning(&window, run.tool, QStringLiteral("Could not create the raster output folder."));
        return false;
    }
    const std::string crs = choices.crsText.toStdString();
    int written = 0;
    bool stopped = false;
    for (const std::string& name : grid_metric_names(world)) {
        // A stop request is looked at between metrics, so the raster being written is completed
        // and the ones already saved stay on disk.
        if (window.stopRequested.load()) {
            stopped = true;
            break;
        }
        // The size is the one in metres from the parameter record, not the converted value the
        // engine worked with.
        const QString path = QDir(choices.rasterFolder)
                                 .filePath(QString::fromStdString(grid_metric_raster_file_name(
                                     name, static_cast<double>(params.grid_size))));
        std::string error;
        // A metric that cannot be written costs only its own file. If 1 of 12 fails, the log shows
        // a warning and a count of 11, and the export still returns true.
        if (write_grid_metric_geotiffs(world, name, tarvikFsPath(path), crs, error)) {
            ++written;
            window.appendLog(QStringLiteral("Saved Grid Metrics raster: ") + shownPath(path));
        } else {
            window.appendLog(QStringLiteral("Grid Metrics raster warning [") + QString::fromStdString(name) +
                             QStringLiteral("]: ") + QString::fromStdString(error));
        }
    }
    // The run is finished here as stopped, so the caller must only return and not report the end
    // again.
    if (stopped) {
        window.finishToolRun(QStringLiteral("Grid metrics raster export stopped"), false);
        window.setStatus(QStringLiteral("Grid metrics stopped"), -1);
        return false;
    }
    window.appendLog(QStringLiteral("Grid Metrics: exported %1 GeoTIFF metric raster(s) at %2 m resolution")
                         .arg(written)
                         .arg(tarvikGridSizeText(params.grid_size)));
    return true;
}

} // namespace

// Turns a combo entry into the text for the raster's coordinate system: 1 is an EPSG code, 2 is
// the typed text, 3 is none, and anything else, such as 0, asks the cloud's header.
QString tarvikGridRasterCrsText(int entry, const QString& value, const QString& cloudPath)
{
    const QString typed = value.trimmed();
    switch (entry) {
    case 1:
        // "32617" becomes "EPSG:32617", while "EPSG:32617" is kept, so the code may be typed with
        // or without the prefix.
        return typed.startsWith(QStringLiteral("EPSG:")) ? typed : QStringLiteral("EPSG:") + typed;
    case 2:
        return typed;
    case 3:
        return {};
    default:
        break;
    }
    // Without a path there is no header to ask; the caller keeps silent about this case, since it
    // tests the path as well.
    if (cloudPath.isEmpty())
        return {};
    // The LAS/LAZ reader of this program reads the file's WKT and GeoTIFF-key
    // records; GDAL has no point-cloud driver here to ask instead.
    LasHeaderInfo info;
    std::string error;
    // The reader's error text is dropped: a header that cannot be read is treated like one without
    // a coordinate system and does not stop the run.
    if (!read_las_header_cached(tarvikFsPath(cloudPath), info, error))
        return {};
    return QString::fromStdString(las_header_crs_text(info));
}

// Uses the shortest digits that read back to the same float, so 0.1 is shown as "0.1" and 20 as
// "20". Widening to double first could show 0.10000000149 instead, and the decimal point does not
// depend on the locale.
QString tarvikGridSizeText(float gridSize)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), gridSize);
    // to_chars writes no terminating zero, so the length is taken from the end pointer; a failed
    // conversion gives an empty text.
    return QString::fromLatin1(buffer, ec == std::errc() ? static_cast<int>(end - buffer) : 0);
}

// Goes from parameters through the choice of height source and the engine call to the exports. The
// result is false for a cancelled dialog, an empty result, a failed table or an ended raster
// export; light-profile and single-raster failures are only logged.
bool tarvikRunGridMetricsTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    GridMetricsParams params;
    GridRunChoices choices;
    // A non-interactive run skips the dialog and keeps the default choices: no custom metric text
    // and no rasters.
    if (run.interactive && !showGridMetricsDialog(run, params, choices))
        return false;

    const std::vector<MetricDefinition> definitions = tarvikMetricDefinitions(choices.metricText);

    const bool hagRequested = params.use_height_above_ground;
    if (hagRequested && !scene.heightAboveGroundCloud && !scene.dtm.usable()) {
        // Without a DTM the only heights above ground there can be are the
        // resident Z values themselves.
        tarvikDeclareResidentHeights(scene);
    }
    // Read after the declaration above, so that a change it makes to the cloud's vertical domain
    // is seen by all the choices below.
    const bool residentHag = scene.vertical_domain_hag;
    const DTMGrid* terrain = nullptr;
    // No terrain is passed when heights are wanted and already resident, because the ground would
    // be subtracted twice: a height of 12 over ground at 100 would become -88. In the other cases
    // a usable DTM is handed over, even when elevations are requested.
    if (!(hagRequested && residentHag) && scene.dtm.usable())
        terrain = &scene.dtm;
    if (hagRequested) {
        if (residentHag)
            window.appendLog(
                QStringLiteral("Grid Metrics HAG: vertical_domain=HAG; using point Z directly; validity_mask=%1.")
                    .arg(scene.visibility_mask.empty() ? QStringLiteral("all-valid") : QStringLiteral("packed")));
        else if (terrain)
            window.appendLog(QStringLiteral("Grid Metrics HAG: vertical_domain=Elevation; deriving HAG as Z - DTM."));
    }
    // The visibility mask goes to the engine only when resident heights are used directly; null
    // stands for no mask, which the log above calls "all-valid".
    const std::vector<std::uint64_t>* mask =
        hagRequested && residentHag && !scene.visibility_mask.empty() ? &scene.visibility_mask : nullptr;
    // The stored elevations are matched to points by index, so they count only when both arrays
    // have the same size. Null means they are not available.
    const std::vector<float>* originalZ =
        residentHag && scene.pointElevations.size() == scene.points.size() ? &scene.pointElevations : nullptr;
    // These branches only choose the log text that records where Z comes from; the pointers
    // prepared above are what the engine receives.
    if (!hagRequested) {
        if (residentHag && originalZ)
            window.appendLog(QStringLiteral("Grid Metrics: requested_domain=Elevation | resident_domain=HAG | "
                                            "source=original_z converted to source-space elevation."));
        else if (residentHag)
            window.appendLog(QStringLiteral(
                "Grid Metrics: requested_domain=Elevation | resident_domain=HAG | ERROR original_z unavailable."));
        else
            window.appendLog(QStringLiteral("Grid Metrics: requested_domain=Elevation | resident_domain=Elevation | "
                                            "source=Point::z converted to source-space elevation."));
    }

    // Filled by the engine; the first entry becomes the text of the warning box when no cell was
    // produced.
    std::vector<std::string> messages;
    // The dialog holds metres; the engine measures in resident units.
    GridMetricsParams engineParams = params;
    // Only the copy is converted. The original record keeps metres, which the file names and log
    // lines below print with the unit "m".
    grid_metrics_lengths_to_file(engineParams, cloud_length_conversion(scene.source_paths, scene.transform.scale));
    const GridMetricsResult result = compute_grid_metrics(
        scene.points, engineParams, terrain, definitions, messages,
        [&run](int percent, const std::string& message) { toolRunProgress(run, percent, message); }, mask, originalZ,
        residentHag, &scene.transform);

    // An empty cell list is the sign of failure here, so it is tested before any file is created.
    if (result.cells.empty()) {
        window.finishToolRun(QStringLiteral("Grid metrics failed"), false);
        QMessageBox::warning(&window, run.tool,
                             messages.empty() ? QStringLiteral("No grid metrics were produced.")
                                              : QString::fromStdString(messages.front()));
        return false;
    }

    // Tables and rasters carry source coordinates, as every product of the
    // program does; one copy of the (possibly large) result serves both.
    GridMetricsResult world;
    // Built only when a table or raster will be written, which spares memory otherwise; the
    // variable then stays empty and must not be used for reporting. The negated shift and the
    // scale lead from resident back to source coordinates.
    if (run.saveOutput || choices.rasters)
        world = to_world_grid_metrics(result, -scene.transform.shift_x, -scene.transform.shift_y,
                                      scene.transform.scale);
    if (run.saveOutput) {
        const QString path = toolPreparedOutputPath(run);
        std::string error;
        // The table is the main output, so a failure ends the run here and the rasters are not
        // attempted.
        if (!write_grid_metrics_csv(world, tarvikFsPath(path), error)) {
            window.finishToolRun(QStringLiteral("Grid metrics save failed"), false);
            QMessageBox::warning(&window, run.tool, QString::fromStdString(error));
            return false;
        }
        window.appendLog(QStringLiteral("Saved output: ") + shownPath(path));
        if (params.compute_lai) {
            const QFileInfo info(path);
            // The profiles go beside the table: "plots.csv" gets "plots_light_profiles.csv". Only
            // the last suffix is cut, so "run.v2.csv" gives "run.v2_light_profiles.csv".
            const QString profiles = info.dir().filePath(info.completeBaseName() + QStringLiteral("_light_profiles.csv"));
            std::string profileError;
            // The table is already saved at this point, so a failure of this extra file is logged
            // and the run goes on.
            if (write_grid_metrics_light_profile_csv(world, tarvikFsPath(profiles), profileError))
                window.appendLog(QStringLiteral("Saved light profiles: ") + shownPath(profiles));
            else
                window.appendLog(QStringLiteral("Grid Metrics light-profile warning: ") +
                                 QString::fromStdString(profileError));
        }
    }

    // The raster step has already reported its own failure or stop, so only the return is left to
    // do.
    if (choices.rasters && !writeGridMetricRasters(run, world, params, choices))
        return false;

    // Counts the cells of the engine's result rather than of the converted copy, which is empty
    // when nothing was exported.
    window.appendLog(QStringLiteral("Grid Metrics: %1 populated cells | grid/raster resolution %2 m%3")
                         .arg(result.cells.size())
                         .arg(tarvikGridSizeText(params.grid_size))
                         .arg(params.compute_lai ? QStringLiteral(" | LAI enabled") : QString()));
    window.finishToolRun(QStringLiteral("Grid metrics complete"), true);
    window.setStatus(QStringLiteral("Grid metrics complete"), 100);
    return true;
}

} // namespace tarvik
