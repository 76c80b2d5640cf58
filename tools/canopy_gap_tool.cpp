/*
 * Finds canopy gaps in one height model or in a dated series and writes the chosen products. The
 * dialog is read first; date 1 then comes from the scene's CHM or a GeoTIFF, and later dates come
 * from the series list. Each later date must share the CRS and pixel grid of date 1, because one
 * set of converted parameters serves the whole series. Detection runs once per date and stores
 * results and file labels in parallel lists, which the change loop walks in neighbouring pairs. A
 * refusal shows a warning and returns false, but files and layers already produced stay.
 */
#include "tools/canopy_gap_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "canopy/canopy_gap_files.h"
#include "canopy/canopy_gaps.h"
#include "pointcloud/crs_reprojection.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "tools/chm_series_list.h"
#include "tools/dialog_fields.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

const QString kCanopyGapTitle = QStringLiteral("Canopy Gap");

// Passes the size explicitly, so the text is decoded as UTF-8 over its full length and does not
// depend on a terminating zero.
QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One date of the run. The grid goes to detection, the CRS text to the comparison with date 1 and
// to the raster writers, and the label becomes the stem of the file names after cleaning.
struct GapDate {
    HeightGrid grid;
    QString crs;
    QString label;
};

// Borrowed pointers to the dialog's controls. Qt's parent chain owns the widgets, so the pointers
// are valid only while the dialog exists; the tool reads them after exec() has returned but before
// the dialog leaves scope.
struct GapDialogControls {
    QComboBox* mode = nullptr;
    QComboBox* source = nullptr;
    QComboBox* rasterLayer = nullptr;
    QLineEdit* chmPath = nullptr;
    QListWidget* series = nullptr;
    QDoubleSpinBox* threshold = nullptr;
    QDoubleSpinBox* minArea = nullptr;
    QDoubleSpinBox* maxArea = nullptr;
    QComboBox* connectivity = nullptr;
    QCheckBox* excludeBoundary = nullptr;
    QCheckBox* statistics = nullptr;
    QCheckBox* powerLaw = nullptr;
    QCheckBox* gapRaster = nullptr;
    QCheckBox* polygons = nullptr;
    QCheckBox* addOutputs = nullptr;
    QLineEdit* outputFolder = nullptr;
};

// A line edit with its "Browse..." button as one form field.
QWidget* pathField(QLineEdit* edit, QPushButton* browse)
{
    // The field starts without a parent and gets one when the form takes it as a row. Adding the
    // edit and the button to a layout installed on the field makes the field their parent.
    auto* field = new QWidget;
    auto* row = new QHBoxLayout(field);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(edit, 1);
    row->addWidget(browse);
    return field;
}

// Offers only layers whose file exists on disk at this moment. The visible text is for the user,
// while the absolute path travels as item data. The placeholder entry carries an empty path, which
// the tool later refuses as no source chosen.
void fillRasterLayerChoices(QComboBox* combo, const QtSceneModel& scene)
{
    for (const RasterLayerRecord& layer : scene.rasters) {
        if (layer.path.isEmpty())
            continue;
        const QFileInfo info(layer.path);
        if (!info.exists())
            continue;
        combo->addItem(QStringLiteral("%1 \u2014 %2").arg(layer.name, info.fileName()), info.absoluteFilePath());
    }
    if (combo->count() == 0)
        combo->addItem(QStringLiteral("No file-backed raster layers are loaded"), QString());
}

void placeDialog(TarvikMainWindow& window, QDialog& dialog)
{
    // Changing the flags hides a window that is already visible, so this has to happen before the
    // dialog is executed.
    dialog.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    dialog.setSizeGripEnabled(false);
    QScreen* screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 820, 740);
    // Leaves a margin on small screens, within a floor of 560 x 420 and a ceiling of 820 x 740. An
    // available area of 800 x 600 gives 760 x 540, placed 20 and 30 pixels in; an area of 1920 x
    // 1040 gives the full 820 x 740.
    const int height = std::min(740, std::max(420, area.height() - 60));
    const int width = std::min(820, std::max(560, area.width() - 40));
    dialog.resize(width, height);
    dialog.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
}

// Creates the controls, stores them in c, and connects them last, because the wiring needs widgets
// from several rows. Controls made without a parent are adopted by the page when their row is
// added to the form.
void buildGapDialog(TarvikMainWindow& window, QDialog& dialog, GapDialogControls& c)
{
    const QtSceneModel& scene = *window.sceneModel;
    dialog.setObjectName(QStringLiteral("CanopyGapDialog"));
    dialog.setWindowTitle(kCanopyGapTitle);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro =
        toolWrappedLabel(QStringLiteral("Detect connected canopy openings from a Canopy Height Model using the "
                                        "ForestGapR method. Cells at or below the height threshold are grouped "
                                        "and filtered by gap area."),
                         &dialog);
    layout->addWidget(intro);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* form = new QFormLayout(page);
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);

    c.mode = toolNamed(new QComboBox, QStringLiteral("gapAnalysisMode"));
    fillToolChoiceCombo(c.mode, ToolChoiceList::CanopyGapAnalysis);
    form->addRow(QStringLiteral("Analysis mode"), c.mode);
    c.source = toolNamed(new QComboBox, QStringLiteral("gapChmSource"));
    fillToolChoiceCombo(c.source, ToolChoiceList::CanopyGapChmSource);
    form->addRow(QStringLiteral("CHM source"), c.source);
    c.rasterLayer = toolNamed(new QComboBox, QStringLiteral("gapRasterLayer"));
    fillRasterLayerChoices(c.rasterLayer, scene);
    form->addRow(QStringLiteral("Raster layer"), c.rasterLayer);
    c.chmPath = toolNamed(new QLineEdit, QStringLiteral("gapChmFile"));
    auto* chmBrowse = new QPushButton(QStringLiteral("Browse..."));
    QWidget* chmFile = pathField(c.chmPath, chmBrowse);
    form->addRow(QStringLiteral("CHM file"), chmFile);
    const ChmSeriesRow seriesRow = buildChmSeriesRow();
    c.series = seriesRow.list;
    c.series->setObjectName(QStringLiteral("gapSeriesList"));
    form->addRow(QStringLiteral("Additional CHM files"), seriesRow.widget);

    // A default-constructed parameter set supplies the starting numbers, so a changed default in
    // CanopyGapParams shows up here by itself. These values are shown as metres and square metres.
    const CanopyGapParams defaults;
    c.threshold = toolDecimalBox(-100.0, 1000.0, defaults.height_threshold, 2, QStringLiteral(" m"),
                                 QStringLiteral("gapThreshold"));
    form->addRow(QStringLiteral("Gap height threshold"), c.threshold);
    c.minArea =
        toolDecimalBox(0.0, 1e12, defaults.min_gap_area, 2, QStringLiteral(" m\u00b2"), QStringLiteral("gapMinArea"));
    form->addRow(QStringLiteral("Minimum gap area"), c.minArea);
    // The lower end is 0.01 rather than 0, so a maximum area of zero cannot be entered. That the
    // maximum is not below the minimum is checked only after the dialog was accepted.
    c.maxArea =
        toolDecimalBox(0.01, 1e12, defaults.max_gap_area, 2, QStringLiteral(" m\u00b2"), QStringLiteral("gapMaxArea"));
    form->addRow(QStringLiteral("Maximum gap area"), c.maxArea);
    c.connectivity = toolNamed(new QComboBox, QStringLiteral("gapConnectivity"));
    // The order matters: the tool reads index 0 as 8 neighbours and the other entry as 4.
    c.connectivity->addItems({QStringLiteral("8-neighbor"), QStringLiteral("4-neighbor")});
    form->addRow(QStringLiteral("Connectivity"), c.connectivity);
    c.excludeBoundary = toolCheckBox(QStringLiteral("Exclude gaps touching the CHM / coverage boundary (optional)"),
                                     defaults.exclude_boundary_gaps, QStringLiteral("gapExcludeBoundary"));
    c.excludeBoundary->setToolTip(QStringLiteral("Off by default to match ForestGapR. Enable only when partial "
                                                 "openings at the survey edge must be excluded."));
    form->addRow(c.excludeBoundary);
    c.statistics = toolCheckBox(QStringLiteral("Calculate per-gap statistics"), defaults.write_statistics,
                                QStringLiteral("gapStatistics"));
    form->addRow(c.statistics);
    c.powerLaw = toolCheckBox(QStringLiteral("Estimate gap-size power-law exponent"),
                              defaults.estimate_size_distribution, QStringLiteral("gapPowerLaw"));
    form->addRow(c.powerLaw);
    c.gapRaster =
        toolCheckBox(QStringLiteral("Create labeled gap raster (GeoTIFF)"), true, QStringLiteral("gapRaster"));
    form->addRow(c.gapRaster);
    c.polygons = toolCheckBox(QStringLiteral("Create gap polygons (GeoPackage)"), true, QStringLiteral("gapPolygons"));
    form->addRow(c.polygons);
    c.addOutputs = toolCheckBox(QStringLiteral("Add outputs to the 2D project"), true, QStringLiteral("gapAddOutputs"));
    form->addRow(c.addOutputs);
    c.outputFolder =
        toolNamed(new QLineEdit(QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/CanopyGap"))),
                  QStringLiteral("gapOutputFolder"));
    auto* outputBrowse = new QPushButton(QStringLiteral("Browse..."));
    form->addRow(QStringLiteral("Output folder"), pathField(c.outputFolder, outputBrowse));

    auto* outputs =
        toolWrappedLabel(QStringLiteral("Outputs: one gap raster/vector/statistics set per CHM date and one "
                                        "change raster for every consecutive date pair."),
                         &dialog);
    layout->addWidget(outputs);
    toolOkCancelButtons(dialog, layout);

    // The wiring works on the whole CHM file field, with its button, as well as on the edit inside
    // it. It also receives the address of the scene, which therefore has to outlive the dialog.
    CanopyGapControls wiring;
    wiring.analysisMode = c.mode;
    wiring.chmSource = c.source;
    wiring.additionalFiles = seriesRow.widget;
    wiring.rasterLayer = c.rasterLayer;
    wiring.chmFile = chmFile;
    wiring.list = seriesRow.list;
    wiring.addFromLayers = seriesRow.addFromLayers;
    wiring.addFiles = seriesRow.addFiles;
    wiring.remove = seriesRow.remove;
    wiring.moveUp = seriesRow.moveUp;
    wiring.moveDown = seriesRow.moveDown;
    wiring.scene = &scene;
    wiring.chmPath = c.chmPath;
    wiring.chmBrowse = chmBrowse;
    wiring.outputFolder = c.outputFolder;
    wiring.outputBrowse = outputBrowse;
    wireCanopyGapDialog(&dialog, wiring);
    placeDialog(window, dialog);
}

// Returns false in every case, so that a check can warn and leave the tool in a single return
// statement.
bool refuse(TarvikMainWindow& window, const QString& text)
{
    QMessageBox::warning(&window, kCanopyGapTitle, text);
    return false;
}

// The CRS of the first source file, as its header declares it: the WKT when
// the header carries one, else the authority code of its label.
QString firstSourceCrs(const QtSceneModel& scene)
{
    return scene.source_paths.empty() ? QString() : fromStd(las_path_crs_text(scene.source_paths.front()));
}

// Date 1 from the project's CHM is named after the first CHM layer that
// gives a name: its file's base name, or the layer name without a file.
QString currentChmLabel(const QtSceneModel& scene)
{
    for (const RasterLayerRecord& layer : scene.rasters) {
        if (!layer.isChm && layer.role != QStringLiteral("CHM"))
            continue;
        // completeBaseName drops only the part after the last dot, so plot.2021.tif gives
        // plot.2021.
        const QString text = layer.path.isEmpty() ? layer.name : QFileInfo(layer.path).completeBaseName();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("current_project_chm");
}

// Reads the grid, CRS and label of one date from a GeoTIFF. CRS and label are set only after a
// successful read; on failure the reason is left in error for the caller to show.
bool readChm(const QString& path, GapDate& date, std::string& error)
{
    std::string projection;
    if (!read_chm_geotiff(tarvikFsPath(path), date.grid, projection, error))
        return false;
    date.crs = fromStd(projection);
    date.label = QFileInfo(path).completeBaseName();
    return true;
}

} // namespace

QString canopyGapFileLabel(const QString& label, int date)
{
    // Static, so the pattern is built once and reused. As an example, "Plot 7 (north)" becomes
    // "Plot_7_north_", where the space and the bracket before "north" collapse into one
    // underscore.
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9_.-]+"));
    QString out = label;
    out.replace(outside, QStringLiteral("_"));
    // Only a label that was empty to begin with gets here, since a label made up entirely of
    // foreign characters has already become a single underscore.
    if (out.isEmpty())
        out = QStringLiteral("chm_%1").arg(date);
    return out;
}

QString canopyGapDateFolderName(int date, const QString& fileLabel)
{
    // Dates are padded to two digits, so date 3 gives time_03 and date 12 gives time_12, and
    // folders sort in date order up to 99. Larger numbers simply take more digits.
    return QStringLiteral("time_%1_%2").arg(date, 2, 10, QLatin1Char('0')).arg(fileLabel);
}

bool canopyGapGridsAligned(const HeightGrid& first, const HeightGrid& later)
{
    if (first.cols != later.cols || first.rows != later.rows)
        return false;
    // A cell size of 0.5 gives a tolerance of 1e-7 and a cell size of 30 gives 3e-6. Only the
    // first grid sets it, so date 1 has to be the first argument. The values are widened to double
    // before subtracting, and a NaN on either side counts as not aligned.
    const double tolerance = std::max(1.0, static_cast<double>(first.cell_size)) * 1e-7;
    const auto near = [tolerance](float a, float b) {
        return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= tolerance;
    };
    return near(first.origin_x, later.origin_x) && near(first.origin_y, later.origin_y) &&
           near(first.cell_size, later.cell_size);
}

bool tarvikRunCanopyGapTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    const QtSceneModel& scene = *window.sceneModel;

    QDialog dialog(&window);
    GapDialogControls c;
    buildGapDialog(window, dialog, c);
    if (dialog.exec() != QDialog::Accepted)
        return false;

    // Equal limits are accepted. The comparison is made while both values are still in square
    // metres, before any conversion.
    if (c.minArea->value() > c.maxArea->value())
        return refuse(window, QStringLiteral("Maximum gap area must be greater than or equal to minimum gap area."));

    // Date 1 and the conversion of its grid to world coordinates.
    std::vector<GapDate> dates(1);
    double shiftX = 0.0, shiftY = 0.0, scale = 1.0;
    const int source = c.source->currentIndex();
    if (source == 0) {
        if (scene.chm.empty() || scene.chm.values.empty())
            return refuse(window,
                          QStringLiteral("No current CHM is available. Create a CHM or select a CHM GeoTIFF."));
        // Works on a copy of the scene's grid, so the run leaves the project's CHM as it is.
        dates[0].grid = scene.chm;
        // The writers add this offset after dividing by the scale; the local
        // frame is (world + shift) x scale.
        shiftX = -scene.transform.shift_x;
        shiftY = -scene.transform.shift_y;
        // Worked through: with a shift of -500000 and a scale of 0.01, world x 500123 is 1.23 in
        // the local frame. The writers compute 1.23 / 0.01 + 500000 and arrive at 500123 again. A
        // CHM read from a file keeps shift 0 and scale 1, which changes nothing.
        scale = scene.transform.scale;
        dates[0].crs = firstSourceCrs(scene);
        dates[0].label = currentChmLabel(scene);
    } else {
        // Index 1 takes the path stored with the chosen raster layer, and any other remaining
        // index takes the typed path. Both meet in the same test for an empty path.
        const QString path = source == 1 ? c.rasterLayer->currentData().toString() : c.chmPath->text().trimmed();
        const QString noSource = QStringLiteral("Choose a file-backed raster layer or CHM GeoTIFF.");
        if (path.isEmpty())
            return refuse(window, noSource);
        std::string error;
        if (!readChm(path, dates[0], error))
            return refuse(window, error.empty() ? noSource : fromStd(error));
    }
    const bool series = c.mode->currentIndex() == 1;
    if (series && c.series->count() == 0)
        return refuse(window, QStringLiteral("Add at least one additional CHM. A temporal series requires two or more "
                                             "dates."));

    // The dialog holds metres; the CHM measures in its own units (those of
    // the sources' CRS, or of the raster's), times the load scale for the
    // project's CHM. The table's metre columns hold metres again.
    const LengthConversion mapLengths =
        source == 0 ? cloud_length_conversion(scene.source_paths, 1.0)
                    : crs_length_conversion(dates[0].crs.toStdString(), LengthUnits::Metres);
    CanopyGapParams params;
    params.height_threshold = c.threshold->value();
    params.min_gap_area = c.minArea->value();
    params.max_gap_area = c.maxArea->value();
    // Has to follow the three assignments above, which are still in metres, and precede detection,
    // which compares them with grid values. The scale is 1.0 unless date 1 is the project's CHM.
    canopy_gap_lengths_to_file(params, scaled_length_conversion(mapLengths, scale));
    params.connectivity = c.connectivity->currentIndex() == 0 ? 8 : 4;
    params.exclude_boundary_gaps = c.excludeBoundary->isChecked();
    params.write_statistics = c.statistics->isChecked();
    params.estimate_size_distribution = c.powerLaw->isChecked();

    const QString outputFolder = c.outputFolder->text().trimmed();
    std::filesystem::create_directories(tarvikFsPath(outputFolder));

    // All files are read and checked before the first detection, so an unreadable or misaligned
    // CHM ends the run before a product is written. The list holds only the additional dates,
    // which is why item 0 is reported as date 2.
    if (series) {
        for (int i = 0; i < c.series->count(); ++i) {
            GapDate date;
            std::string error;
            if (!readChm(c.series->item(i)->data(Qt::UserRole).toString(), date, error))
                return refuse(window,
                              QStringLiteral("Could not read CHM file %1: %2").arg(i + 2).arg(fromStd(error)));
            dates.push_back(std::move(date));
        }
    }
    for (std::size_t i = 1; i < dates.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        // The CRS is tested before the grid, because equal origins and cell sizes say nothing
        // about location when the reference systems differ.
        if (!tarvikSameCrs(dates[0].crs, dates[i].crs))
            return refuse(window, QStringLiteral("CHM date %1 uses a different or missing CRS. Assign/reproject every "
                                                 "CHM to the same coordinate reference system before comparison.")
                                      .arg(n));
        if (!canopyGapGridsAligned(dates[0].grid, dates[i].grid))
            return refuse(window, QStringLiteral("CHM date %1 is not pixel-aligned with date 1. The CRS, extent, "
                                                 "dimensions, resolution, and grid origin must match exactly.")
                                      .arg(n));
    }

    // The engines stop at their next report once a stop was requested; the
    // run then refuses like any other invalid result.
    const CanopyGapProgress progress = [&run](int percent, const std::string& message) {
        try {
            toolRunProgress(run, percent, message);
        } catch (const ProcessingCancelled&) {
            return false;
        }
        return !run.window.stopRequested.load();
    };
    const bool addOutputs = c.addOutputs->isChecked();
    const bool writeRaster = c.gapRaster->isChecked();
    const bool writePolygons = c.polygons->isChecked();
    // Divisor that turns a grid area into square metres. With scale 0.01 and 0.3048 metres per map
    // unit it is 0.0001 / 0.0929, about 0.001076, so a grid area of 0.01 is logged as about 9.29
    // square metres. The floor on the scale keeps the divisor above zero.
    const double areaScale = std::max(scale, 1e-15) * std::max(scale, 1e-15) /
                             (mapLengths.file.horizontal_m * mapLengths.file.horizontal_m);
    const QDir out(outputFolder);
    std::vector<CanopyGapResult> results;
    std::vector<QString> fileLabels;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const GapDate& date = dates[i];
        CanopyGapResult result = detect_canopy_gaps(date.grid, params, progress);
        if (result.empty())
            return refuse(window, QStringLiteral("No valid canopy-gap result was produced for date %1.").arg(n));
        const QString label = canopyGapFileLabel(date.label, n);
        // A single date writes straight into the chosen folder, while a series gives each date its
        // own numbered subfolder.
        const QString folder = dates.size() == 1 ? outputFolder : out.filePath(canopyGapDateFolderName(n, label));
        std::filesystem::create_directories(tarvikFsPath(folder));
        const QDir dir(folder);
        const QString rasterPath = dir.filePath(label + QStringLiteral("_canopy_gap_ids.tif"));
        const QString csvPath = dir.filePath(label + QStringLiteral("_canopy_gap_statistics.csv"));
        const QString gpkgPath = dir.filePath(label + QStringLiteral("_canopy_gaps.gpkg"));
        std::string error;
        // The polygon writer takes the raster's path as an argument, so the raster is written even
        // when only polygons were asked for. In that case the file stays on disk but is not added
        // to the project, because the step below tests writeRaster alone.
        if ((writeRaster || writePolygons) &&
            !write_canopy_gap_raster(tarvikFsPath(rasterPath), date.grid, result, shiftX, shiftY, scale,
                                     date.crs.toStdString(), error, progress))
            return refuse(window, fromStd(error));
        if (params.write_statistics &&
            !write_canopy_gap_statistics_csv(tarvikFsPath(csvPath), result, shiftX, shiftY, scale,
                                             params.height_threshold, error, mapLengths.file))
            return refuse(window, fromStd(error));
        if (writePolygons &&
            !write_canopy_gap_polygons(tarvikFsPath(rasterPath), tarvikFsPath(gpkgPath), result, shiftX, shiftY, scale, error,
                                       progress, mapLengths.file))
            return refuse(window, fromStd(error));
        window.appendLog(QStringLiteral("Canopy Gap date %1: %2 gaps | total area %3 m\u00b2 | gap fraction %4%")
                             .arg(n)
                             .arg(static_cast<qulonglong>(result.gaps.size()))
                             .arg(QString::number(result.total_gap_area / areaScale, 'f', 2))
                             .arg(QString::number(result.gap_fraction_percent, 'f', 2)));
        // Layers are added date by date, while the tree and views are refreshed once at the end.
        if (addOutputs) {
            if (writeRaster)
                window.addRasterLayer(rasterPath, false);
            if (writePolygons)
                window.addVectorLayer(gpkgPath, false);
        }
        // The result is moved only after the writers and the log have used it. Both lists grow
        // together, so index i means the same date in dates, results and fileLabels.
        results.push_back(std::move(result));
        fileLabels.push_back(label);
    }

    // Compares neighbours only: three dates give the pairs 1 to 2 and 2 to 3, and a single date
    // skips the loop. The change rasters go into the chosen folder itself, not into the dates'
    // subfolders.
    for (std::size_t i = 1; i < dates.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const CanopyGapChange change = compare_canopy_gaps(results[i - 1], results[i], progress);
        const QString path =
            out.filePath(QStringLiteral("%1_to_%2_canopy_gap_change.tif").arg(fileLabels[i - 1], fileLabels[i]));
        std::string error;
        // The later date's grid and CRS place the raster. From index 1 on, each grid was read from
        // a file, so no shift or scale is passed here.
        if (!write_canopy_gap_change_raster(tarvikFsPath(path), dates[i].grid, change, dates[i].crs.toStdString(), error,
                                            progress))
            return refuse(window, fromStd(error));
        window.appendLog(
            QStringLiteral("Canopy Gap change %1\u2192%2: persistent=%3 cells | new=%4 | closed/regrown=%5")
                             .arg(n - 1)
                             .arg(n)
                             .arg(static_cast<qulonglong>(change.persistent_cells))
                             .arg(static_cast<qulonglong>(change.new_cells))
                             .arg(static_cast<qulonglong>(change.closed_cells)));
        if (addOutputs)
            window.addRasterLayer(path, false);
    }

    if (addOutputs) {
        window.refreshLayerTree();
        window.showMapView(false);
        // The canvas pointer may be null, so it is tested after the map view was requested and
        // before zooming to the data.
        if (window.mapCanvas)
            window.mapCanvas->zoomToData();
        window.refreshViews(4);
    }
    window.setStatus(QStringLiteral("Canopy Gap complete \u2014 %1 date(s)").arg(dates.size()), 100);
    return true;
}

} // namespace tarvik
