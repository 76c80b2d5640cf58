/*
 * Runs the processing workflow on a LAS/LAZ file, a folder of tiles or a project, and records
 * whether the results hold together. For a single file it also cuts tiles, repeats the workflow on
 * them and compares plot metrics with those of the uncut file. The tables of the chosen run can
 * then feed a modelling step that fits two models and writes prediction maps. All modes work on
 * the one main window, replacing its project as they go, while a timer answers message boxes; the
 * log collects the verdict.
 */
#include "selfcheck/tiled_workflow_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTextStream>
#include <QTime>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/project_file.h"
#include "modelling/fit_model.h"
#include "modelling/grid_prediction.h"
#include "modelling/prediction_raster.h"
#include "modelling/regression_model.h"
#include "modelling/table.h"
#include "modelling/table_files.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/spatial_index.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "tools/run_frame.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace tarvik {

namespace {

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Local time to the second, put into project and folder names to keep repeated runs in one output
// folder apart.
QString clockText() { return QTime::currentTime().toString(QStringLiteral("HHmmss")); }


// One run of the check: its window, its verdict lines and its arguments.
struct TiledCheckRun {
    TarvikMainWindow& window;
    CheckResultLog& log;
    QString outputFolder;
    QString plotPolygons;
    QString plotNameField;

    QtSceneModel& scene() const { return *window.sceneModel; }

    WorkflowProbeResult probe(const QString& label, bool catalogMode) const
    {
        return runWorkflowProbe(window, log, plotPolygons, plotNameField, label, catalogMode);
    }

    // A new project in the output folder listing the clouds, opened.
    bool createCheckProject(const QString& name, const QStringList& clouds) const
    {
        QString projectFile, projectFolder, error;
        if (!tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error)) {
            log.record(false, QStringLiteral("project ") + name + QStringLiteral(" is created: ") + error);
            return false;
        }
        {
            // The clouds are handed over through the project's state file, so it has to be
            // complete before openProject. The inner scope ends the QSettings object, and sync()
            // writes the values to disk first.
            QSettings state(QDir(projectFolder).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
            state.setValue(QStringLiteral("layers/pointcloud"), clouds);
            state.setValue(QStringLiteral("streaming/enabled"), true);
            state.setValue(QStringLiteral("display/pointCloudVisible"), true);
            state.sync();
        }
        // The window may still hold the project of an earlier step, so it is emptied before the
        // next one opens.
        window.resetToNewProject();
        window.openProject(projectFolder, projectFile, name);
        tarvikCheckPumpEvents(300);
        window.showMapView(false);
        tarvikCheckPumpEvents(1500);
        // True means that the project was created and opened; whether its clouds hold points is
        // left to the steps that follow.
        return true;
    }

    void standaloneChain(const QString& input) const
    {
        if (!createCheckProject(QStringLiteral("Standalone_") + clockText(), {input}))
            return;
        static const char* const chain[] = {"Ground Filtering",          "DTM",
                                            "Height Normalization",      "CHM",
                                            "Individual Tree Detection", "Individual Tree Metrics",
                                            "Grid Metrics",              "Cloud Metrics"};
        QElapsedTimer total;
        total.start();
        QStringList entries;
        bool allOk = true;
        // The order matters, as later tools work on what earlier ones leave in the scene. A failed
        // tool does not stop the chain: it is marked in the timing line and makes the one verdict
        // at the end fail.
        for (const char* tool : chain) {
            QElapsedTimer clock;
            clock.start();
            const bool ok = tarvikExecuteProcessingTool(window, QLatin1String(tool), false, false);
            // The pump runs before the clock is read, so each reported time includes about 0.2 s
            // of event handling.
            tarvikCheckPumpEvents(200);
            allOk = allOk && ok;
            entries << QStringLiteral("%1 %2 s%3")
                           .arg(QLatin1String(tool), fixed(static_cast<double>(clock.elapsed()) / 1000.0, 1),
                                ok ? QString() : QStringLiteral(" (failed)"));
        }
        log.info(QStringLiteral("standalone tools: ran in %1 s: %2")
                     .arg(fixed(static_cast<double>(total.elapsed()) / 1000.0, 1), entries.join(QStringLiteral(", "))));
        log.record(allOk, QStringLiteral("standalone tools: every tool of the chain completes"));
    }

    // The tiles of the input, written through its spatial index; the kept paths.
    QStringList cutTiles(const QString& input, const QString& tileFolder) const
    {
        const std::filesystem::path source = tarvikFsPath(input);
        LasHeaderInfo header;
        std::string error;
        read_las_header_cached(source, header, error);
        const std::filesystem::path indexPath = spatial_index_path(source);
        SpatialIndex index;
        bool current = false;
        try {
            // A stored index is reused only if it loads and still matches the source file; an
            // exception on the way counts as no index.
            current = load_spatial_index(index, indexPath, error) && spatial_index_matches_source(index, source);
        } catch (const std::exception&) {
            current = false;
        }
        if (!current) {
            // Drops whatever a failed or outdated load left behind before building anew.
            index = SpatialIndex{};
            try {
                // A failed build leaves an empty index: every tile is then empty
                // and the Create Tiles line shows it.
                if (index.build(source, 25.0, error, [](double, const std::string&) { return true; }))
                    index.save(indexPath, error);
            } catch (const std::exception&) {
            }
        }

        QElapsedTimer clock;
        clock.start();
        QStringList kept;
        const std::string crs = window.projectCrs.toStdString();
        // Neighbouring tiles overlap by 30 m, since each is widened by its 15 m buffer on every
        // side.
        for (const TiledCheckTile& tile : tarvikTiledCheckTiles(index.header.min_x, index.header.min_y,
                                                                index.header.max_x, index.header.max_y, 300.0, 15.0,
                                                                QFileInfo(input).completeBaseName())) {
            // Spares writing a file for areas where the index finds nothing, such as the corners
            // of a slanted survey.
            if (index.query_rect(tile.minX, tile.minY, tile.maxX, tile.maxY).empty())
                continue;
            const QString path = QDir(tileFolder).filePath(tile.fileName);
            std::string tileError;
            // A tile that cannot be written is left out and the others go on; the count logged at
            // the end shows how many were kept.
            if (!write_las_tile(source, &index, tile.minX, tile.minY, tile.maxX, tile.maxY, tarvikFsPath(path),
                                tileError, {}, crs))
                continue;
            LasFileInfo info;
            // A hit in the index does not prove that the written tile holds points, so the file is
            // read back. An empty or unreadable one is deleted and never reaches the project.
            if (inspect_las_file(tarvikFsPath(path), info, tileError) && info.point_count > 0)
                kept << path;
            else
                QFile::remove(path);
        }
        log.info(QStringLiteral("Create Tiles: %1 tiles of 300 m with a 15 m buffer in %2 s")
                     .arg(kept.size())
                     .arg(fixed(static_cast<double>(clock.elapsed()) / 1000.0, 1)));
        return kept;
    }

    WorkflowProbeResult fileMode(const QString& input) const
    {
        const QString absolute = QFileInfo(input).absoluteFilePath();
        // The tool-by-tool chain over the whole file runs only when this environment variable is
        // set, whatever its value.
        if (qEnvironmentVariableIsSet("TARVIK_BENCH_FULL"))
            standaloneChain(absolute);

        WorkflowProbeResult single, tiledFlow, tiledCatalog;
        if (createCheckProject(QStringLiteral("Single_") + clockText(), {absolute}))
            single = probe(QStringLiteral("original file"), false);

        // The name is formed once, so that the project and its tile folder carry the same time
        // even if the second changes in between.
        const QString tiledName = QStringLiteral("Tiled_") + clockText();
        const QString tileFolder = QDir(outputFolder).filePath(tiledName + QStringLiteral("_tiles"));
        QDir().mkpath(tileFolder);
        const QStringList tiles = cutTiles(absolute, tileFolder);

        if (createCheckProject(tiledName, tiles)) {
            // Both runs use the same open project, TarvikFlow first and Catalog second.
            tiledFlow = probe(QStringLiteral("tiles, TarvikFlow"), false);
            tiledCatalog = probe(QStringLiteral("tiles, Catalog"), true);
        }
        // The uncut file is the reference; without its result there is nothing to compare, and the
        // comparisons are left out.
        if (single.ok) {
            if (tiledFlow.ok)
                comparePlotMetrics(log, QStringLiteral("TarvikFlow on the tiles gives the same plot metrics as on the "
                                                       "original file"),
                                   single, tiledFlow, 0.005, 0.1);
            // Catalog gets wider limits than TarvikFlow on the tiles: 2 % of the points and 0.2 m
            // of zmean instead of 0.5 % and 0.1 m.
            if (tiledCatalog.ok) {
                comparePlotMetrics(log, QStringLiteral("Catalog on the tiles gives the plot metrics of TarvikFlow on "
                                                       "the original file"),
                                   single, tiledCatalog, 0.02, 0.2);
                // Only the number of table rows is compared, not the cell positions or values. A
                // table that cannot be opened counts as 0 rows.
                const int a = countTableRows(tiledCatalog.gridMetricsTable);
                const int b = countTableRows(single.gridMetricsTable);
                log.record(a == b, QStringLiteral("Catalog Grid Metrics covers the same cells as TarvikFlow on the "
                                                  "original file (%1 vs %2)")
                                       .arg(a)
                                       .arg(b));
            }
        }
        // Modelling prefers the Catalog tables and falls back to those of the original file.
        return tiledCatalog.ok ? tiledCatalog : single;
    }

    WorkflowProbeResult tileFolderMode(const QString& input) const
    {
        const QStringList files = tarvikCheckCloudFiles(input);
        const QString name = QStringLiteral("Tiles_") + clockText();
        // Recorded as a failure here, before any project is created for an empty list.
        if (files.isEmpty()) {
            log.record(false, QStringLiteral("the folder holds LAS/LAZ tiles"));
            return {};
        }
        if (!createCheckProject(name, files))
            return {};
        log.record(!scene().source_paths.empty(), QStringLiteral("the %1 tile(s) open, %2 points")
                                                      .arg(scene().source_paths.size())
                                                      .arg(static_cast<qulonglong>(scene().point_total)));
        return probe(name + QStringLiteral(", Catalog"), true);
    }

    WorkflowProbeResult projectMode(const QString& input) const
    {
        QString projectFile, projectFolder, name, error;
        if (!tarvikResolveProjectFile(input, projectFile, projectFolder, name, error)) {
            log.record(false, QStringLiteral("the project opens: ") + error);
            return {};
        }
        QElapsedTimer clock;
        clock.start();
        window.resetToNewProject();
        window.openProject(projectFolder, projectFile, name);
        // Taken before the pumps, so the reported time covers the reset and the opening but not
        // the fixed waits.
        const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        tarvikCheckPumpEvents(500);
        // An existing project keeps its own state file, so streaming is switched on in the scene
        // instead of through that file.
        scene().streaming = true;
        window.showMapView(false);
        tarvikCheckPumpEvents(1500);
        const bool sources = !scene().source_paths.empty();
        log.record(sources, QStringLiteral("the project opens in %1 s with %2 point-cloud file(s), %3 points")
                                .arg(fixed(seconds, 1))
                                .arg(scene().source_paths.size())
                                .arg(static_cast<qulonglong>(scene().point_total)));
        // Without a point cloud the workflow has no input; the failed record above stands as the
        // verdict.
        if (!sources)
            return {};
        return probe(name + QStringLiteral(", Catalog"), true);
    }

    void areaBasedStep(const WorkflowProbeResult& input, const QString& responseArgument) const
    {
        std::vector<std::string> header;
        std::vector<TableTextRow> rows;
        std::string plotError, gridError;
        tarvik_aba::Table plots, grid;
        // The grid table is read only if the plot table was. Both error texts are appended to the
        // record, and a table that was not read leaves plots empty, so the response is not found
        // either.
        bool tablesRead = tarvikReadTableFile(input.cloudMetricsTable.toStdString(), header, rows, plotError);
        if (tablesRead) {
            plots = tarvikToAbaTable(header, rows);
            tablesRead = tarvik_aba::load_csv_table(tarvikFsPath(input.gridMetricsTable), grid, gridError);
        }
        log.record(tablesRead, QStringLiteral("ABA: the plot table and the grid table are read ") +
                                   QString::fromStdString(plotError) + QString::fromStdString(gridError));

        QString response = responseArgument;
        // The response may be given without the prefix the plot table uses: if "volume" is no
        // column but "plot_volume" is, the latter is taken. An exact match wins.
        if (plots.column_index(response.toStdString()) < 0 &&
            plots.column_index("plot_" + response.toStdString()) >= 0)
            response = QStringLiteral("plot_") + response;
        const bool haveResponse = plots.column_index(response.toStdString()) >= 0;
        log.record(haveResponse, QStringLiteral("ABA: the response %1 is in the plot table").arg(response));

        const std::vector<std::string> predictors = {"zmean", "zmax", "zsd"};
        // Each model kind gets its own fit, map and records; one that fails does not keep the
        // other from running.
        for (const int kind : {static_cast<int>(tarvik_aba::Ols), static_cast<int>(tarvik_aba::RandomForest)}) {
            tarvik_aba::ModelSpec spec;
            spec.kind = kind;
            if (kind == tarvik_aba::RandomForest)
                spec.rf_num_trees = 500;
            const QString modelName = QString::fromStdString(tarvik_aba::model_kind_name(kind));
            tarvik_aba::FitReport report;
            std::string fitError;
            // The fit is skipped unless both tables were read and the response exists. The record
            // is still made in that case, with zeros for the statistics, because report is then
            // not filled.
            const bool fitted = tablesRead && haveResponse &&
                                tarvik_aba::fit_model(plots, response.toStdString(), predictors, spec, 10, 42, report,
                                                      fitError);
            log.record(fitted,
                       QStringLiteral("ABA: %1 of %2 on zmean, zmax, zsd fits (%3 plots; R2 %4, CV R2 %5, CV RMSE %6)%7")
                           .arg(modelName, response)
                           .arg(fitted ? report.n : 0)
                           .arg(fixed(fitted ? report.fit_stats.r2 : 0.0, 3),
                                fixed(fitted ? report.cv_stats.r2 : 0.0, 3),
                                fixed(fitted ? report.cv_stats.rmse : 0.0, 2),
                                fitted ? QString() : QStringLiteral(": ") + QString::fromStdString(fitError)));
            // The model is dereferenced for the prediction below, so a fit without one ends here.
            if (!fitted || !report.model)
                continue;
            tarvik_aba::PredictedGrid predicted;
            std::string predictError, writeError;
            const bool predictedOk = tarvik_aba::predict_grid(grid, "center_x", "center_y", predictors, *report.model,
                                                              predicted, predictError, 200000000ULL);
            // Response and model name keep the two maps apart in the output folder; spaces become
            // underscores.
            QString fileName = QStringLiteral("ABA_%1_%2.tif").arg(response, modelName);
            fileName.replace(QLatin1Char(' '), QLatin1Char('_'));
            const QString mapPath = QDir(outputFolder).filePath(fileName);
            // Writing is tried only after a successful prediction, so the message can join both
            // error texts without asking which step failed.
            const bool written =
                predictedOk && tarvik_aba::write_prediction_geotiff(predicted, tarvikFsPath(mapPath),
                                                                    window.projectCrsText().toStdString(), writeError);
            // A file that was written but has no predicted cell does not pass.
            log.record(written && predicted.count > 0,
                       QStringLiteral("ABA: %1 map of %2 written: %3 cells, %4 to %5 (%6)%7")
                           .arg(modelName, response)
                           .arg(predicted.count)
                           .arg(fixed(predicted.min, 1), fixed(predicted.max, 1), QDir::toNativeSeparators(mapPath),
                                written ? QString()
                                        : QStringLiteral(": ") + QString::fromStdString(predictError) +
                                              QString::fromStdString(writeError)));
        }
    }
};

} // namespace

void tarvikTiledCheckAnswerMessageBoxes(CheckResultLog& log)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // The property marks boxes already dealt with. The timer comes round every 300 ms and may
        // find a box whose queued answer has not run yet; without the mark it would be logged and
        // clicked again.
        if (!box || !box->isVisible() || box->property("seenByCheck").toBool())
            continue;
        box->setProperty("seenByCheck", true);
        log.info(QStringLiteral("message box: ") + box->windowTitle() + QStringLiteral(" | ") +
                 box->text().left(300).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        // Yes is looked for before OK, so questions are agreed to; a box with neither is rejected.
        // The answer is queued and so runs after this loop, as closing a box at once could delete
        // widgets the list still points to.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            QMetaObject::invokeMethod(yes, "click", Qt::QueuedConnection);
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
    }
}

// --- Comparisons --------------------------------------------------------------------------------------

QString tarvikCheckPlotMetricsLine(const QString& title, const WorkflowProbeResult& reference,
                                   const WorkflowProbeResult& other, double pointTolerance, double zmeanTolerance,
                                   bool& ok)
{
    int compared = 0, agreeing = 0;
    QStringList notes;
    for (const auto& [name, plot] : reference.plots) {
        const auto found = other.plots.find(name);
        // A plot the other run does not have is left out and counts neither for nor against the
        // result.
        if (found == other.plots.end())
            continue;
        ++compared;
        const double a = static_cast<double>(plot.points);
        const double b = static_cast<double>(found->second.points);
        // The tolerances are decimal figures: 12.44 - 12.34 is 0.0999... in
        // binary, yet it is the tolerance and not below it. A nanometre of
        // slack puts such binary noise on the side the decimal values are.
        constexpr double slack = 1e-9;
        // The point limit is a share of the reference count but at least 2: at 0.005, 1000 points
        // allow a difference of 5 and 100 points allow 2. A difference equal to the limit still
        // agrees here, while for zmean it must be smaller: 0.1 m against a tolerance of 0.1 does
        // not agree.
        const bool agrees = std::max(a * pointTolerance, 2.0) + slack >= std::fabs(a - b) &&
                            zmeanTolerance - std::fabs(plot.zmean - found->second.zmean) > slack;
        if (agrees) {
            // At most five differing plots are spelled out, which keeps the line readable; the
            // counts still cover the rest.
            ++agreeing;
        } else if (notes.size() < 5) {
            notes << QStringLiteral("%1: %2 vs %3 points, zmean %4 vs %5")
                         .arg(name)
                         .arg(static_cast<qulonglong>(plot.points))
                         .arg(static_cast<qulonglong>(found->second.points))
                         .arg(fixed(plot.zmean, 2), fixed(found->second.zmean, 2));
        }
    }
    // Two results without a common plot fail instead of passing on an empty comparison.
    ok = compared > 0 && agreeing == compared;
    return QStringLiteral("%1 (%2 of %3 plots agree within %4% of the points and %5 m of zmean)%6")
        .arg(title)
        .arg(agreeing)
        .arg(compared)
        .arg(fixed(pointTolerance * 100.0, 1), fixed(zmeanTolerance, 2),
             notes.isEmpty() ? QString() : QStringLiteral(" | ") + notes.join(QStringLiteral("; ")));
}

void comparePlotMetrics(CheckResultLog& log, const QString& title, const WorkflowProbeResult& reference,
                        const WorkflowProbeResult& other, double pointTolerance, double zmeanTolerance)
{
    // Set by the call below, which has to run before ok is passed to the log.
    bool ok = false;
    const QString line = tarvikCheckPlotMetricsLine(title, reference, other, pointTolerance, zmeanTolerance, ok);
    log.record(ok, line);
}

int countTableRows(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    QTextStream in(&file);
    // The first line is taken as the header. Blank lines are not counted, so a header, three
    // records and a trailing empty line give 3.
    in.readLine();
    int rows = 0;
    while (!in.atEnd())
        if (!in.readLine().trimmed().isEmpty())
            ++rows;
    return rows;
}

// --- Listing and modes ------------------------------------------------------------------------------------

QStringList tarvikCheckListFiles(const QString& root, const QStringList& filters)
{
    QStringList files;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return files;
    QDirIterator it(root, filters, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QString base = QDir(root).absolutePath();
    while (it.hasNext()) {
        const QString path = it.next();
        // The hidden flag covers the file; a hidden folder on the way is
        // seen in the path below the root.
        const QString below = QDir(base).relativeFilePath(path);
        bool hidden = false;
        // Any part of the path that starts with a dot hides the file: ".cache/a.laz" is dropped.
        // Only the path below the root is tested, so a root that itself lies in a hidden folder
        // can still be listed.
        for (const QString& part : below.split(QLatin1Char('/')))
            hidden = hidden || part.startsWith(QLatin1Char('.'));
        if (!hidden)
            files << QDir(root).filePath(below);
    }
    // QString's operator< compares UTF-16 code units: upper case first.
    std::sort(files.begin(), files.end());
    return files;
}

TiledCheckMode tarvikTiledCheckMode(const QString& input)
{
    const QFileInfo info(input);
    // The suffix alone is not enough, the file has to exist. Other files, and paths that do not
    // exist, fall through to Project, where resolving the project reports the error.
    if (info.isFile() && (input.endsWith(QLatin1String(".laz"), Qt::CaseInsensitive) ||
                          input.endsWith(QLatin1String(".las"), Qt::CaseInsensitive)))
        return TiledCheckMode::File;
    // A folder counts as tiles only if no project file lies directly in it; subfolders are not
    // searched for one.
    if (info.isDir() && QDir(input).entryList({QStringLiteral("*.tarvk")}, QDir::Files).isEmpty())
        return TiledCheckMode::TileFolder;
    return TiledCheckMode::Project;
}

// --- Tiling ---------------------------------------------------------------------------------------------

std::vector<TiledCheckTile> tarvikTiledCheckTiles(double minX, double minY, double maxX, double maxY, double size,
                                                  double buffer, const QString& baseName)
{
    std::vector<TiledCheckTile> tiles;
    // Written as a negation so that a NaN size is refused too. Infinite or NaN limits would make
    // the tile counts below meaningless.
    if (!(size > 0.0) || !std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) || !std::isfinite(maxY))
        return tiles;
    // At least one row and one column, so a cloud without width or height still gets a tile.
    const int rows = std::max(1, static_cast<int>(std::ceil((maxY - minY) / size)));
    const int columns = std::max(1, static_cast<int>(std::ceil((maxX - minX) / size)));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            TiledCheckTile tile;
            // x0 and y0 are the tile's corner without the buffer; the min and max values are the
            // area actually cut.
            tile.x0 = minX + size * c;
            tile.y0 = minY + size * r;
            tile.minX = tile.x0 - buffer;
            tile.minY = tile.y0 - buffer;
            // The last tile ends at the data edge before the buffer is added. With x from 0 to
            // 650, size 300 and buffer 15 there are three columns; the third has x0 = 600 and is
            // cut from 585 to 665, not to 915.
            tile.maxX = std::min(tile.x0 + size, maxX) + buffer;
            tile.maxY = std::min(tile.y0 + size, maxY) + buffer;
            // Named after the unbuffered corner, cut to whole units: a corner at 600.7, 300.2
            // gives "_600_300.laz" after the base name.
            tile.fileName = QStringLiteral("%1_%2_%3.laz")
                                .arg(baseName)
                                .arg(static_cast<qlonglong>(std::trunc(tile.x0)))
                                .arg(static_cast<qlonglong>(std::trunc(tile.y0)));
            tiles.push_back(tile);
        }
    return tiles;
}

// --- The check --------------------------------------------------------------------------------------------

bool tarvikRunTiledWorkflowCheck(TarvikMainWindow& window, const QString& input, const QString& plotPolygons,
                                 const QString& plotNameField, const QString& outputFolder, const QString& response)
{
    CheckResultLog log(outputFolder, QStringLiteral("tiled_workflow_check.txt"));
    // The verdict of an earlier run in this folder must not stand for this
    // one should it end before its first line.
    QFile::remove(log.path());
    QTimer boxes;
    boxes.setInterval(300);
    // The handler needs a running event loop, which the pumps and the loops of modal boxes
    // provide. The log is declared before the timer, so it is still there whenever the handler
    // runs.
    QObject::connect(&boxes, &QTimer::timeout, &window, [&log] { tarvikTiledCheckAnswerMessageBoxes(log); });
    boxes.start();
    window.show();
    tarvikCheckPumpEvents(200);

    // The fields are filled by position, so this list must keep the order of the members in
    // TiledCheckRun.
    const TiledCheckRun run{window, log, outputFolder, plotPolygons, plotNameField};
    WorkflowProbeResult modellingInput;
    switch (tarvikTiledCheckMode(input)) {
    case TiledCheckMode::File:
        modellingInput = run.fileMode(input);
        break;
    case TiledCheckMode::TileFolder:
        modellingInput = run.tileFolderMode(input);
        break;
    case TiledCheckMode::Project:
        modellingInput = run.projectMode(input);
        break;
    }
    // Modelling is optional: it needs a response name, a successful run and a grid table. When one
    // of these is missing, the step is passed over without a record.
    if (!response.isEmpty() && modellingInput.ok && !modellingInput.gridMetricsTable.isEmpty())
        run.areaBasedStep(modellingInput, response);

    boxes.stop();
    // The window must not be destroyed under a running display-pyramid build.
    if (const auto& tasks = window.streamedView.tasks) {
        // The flag asks the build to stop, and the loop then waits until it reports that it has.
        // Events are processed meanwhile so that the GUI thread keeps serving its queue, and after
        // 60 s the wait ends in any case.
        tasks->shared->stopPyramidBuild = true;
        QElapsedTimer waited;
        waited.start();
        while (tasks->shared->pyramidBuildRunning.load() && waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // A verdict nobody can read is no pass.
    const bool written = log.write();
    // The log is written before the verdict is formed, so a failed check leaves its file as well.
    return log.passed() && written;
}

} // namespace tarvik
