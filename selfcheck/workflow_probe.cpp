// The measuring run of the tiled-workflow check: the probe workflow built in
// the window's own editor, run by the same entries as the Run buttons, and
// what its products say about the plots and the grid.

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "modelling/table.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/tiled_workflow_check.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Only the presence of the variable counts, so setting it to "0" also turns the longer workflow
// on.
bool benchFull() { return qEnvironmentVariableIsSet("TARVIK_BENCH_FULL"); }

QString statusText(const TarvikMainWindow& window)
{
    return window.statusLabel ? window.statusLabel->text() : QString();
}

// The probe workflow; the clip node's id.
std::uint32_t buildProbeWorkflow(TarvikFlowEditor& editor, const QString& plotPolygons, const QString& plotNameField)
{
    // The probe replaces whatever graph the editor holds. Resetting the id counter after the clear
    // starts the numbering from 1 again.
    WorkflowGraph& graph = editor.graph;
    graph.clear();
    graph.next_node_id = 1;
    const auto add = [&graph](WorkflowTaskType type, float x, float y) { return graph.add_node(type, x, y); };
    const std::uint32_t input = add(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = add(WorkflowTaskType::GroundFiltering, 200, 0);
    const std::uint32_t dtm = add(WorkflowTaskType::Dtm, 400, 0);
    const std::uint32_t normalise = add(WorkflowTaskType::HeightNormalization, 600, 0);
    const std::uint32_t clip = add(WorkflowTaskType::Clip, 800, -80);
    const std::uint32_t cloudMetrics = add(WorkflowTaskType::CloudMetrics, 1000, -80);
    const std::uint32_t gridMetrics = add(WorkflowTaskType::GridMetrics, 800, 160);
    // These ids stay 0 in the short workflow; they are filled and used only under benchFull().
    std::uint32_t chm = 0, trees = 0, treeMetrics = 0;
    if (benchFull()) {
        chm = add(WorkflowTaskType::Chm, 800, 320);
        trees = add(WorkflowTaskType::TreeDetection, 1000, 320);
        treeMetrics = add(WorkflowTaskType::TreeMetrics, 1200, 320);
    }
    // A link the graph refuses shows in the run's own lines; nothing to add here.
    graph.connect(input, ground, "cloud");
    // The ground result feeds two nodes: the DTM is made from it, and the normalisation takes both
    // that cloud and the finished DTM. Everything after this works on normalised heights.
    graph.connect(ground, dtm, "cloud");
    graph.connect(ground, normalise, "cloud");
    graph.connect(dtm, normalise, "dtm");
    graph.connect(normalise, clip, "cloud");
    graph.connect(clip, cloudMetrics, "cloud");
    graph.connect(normalise, gridMetrics, "cloud");
    if (benchFull()) {
        graph.connect(normalise, chm, "cloud");
        graph.connect(normalise, trees, "cloud");
        graph.connect(chm, trees, "chm");
        graph.connect(trees, treeMetrics, "trees");
    }
    // The clip node gets the plot polygons and the attribute that names them. The probe later
    // reads those names back from the polygon_name column of the metrics table.
    if (WorkflowNode* node = graph.find_node(clip)) {
        node->polygon_file = plotPolygons.toStdString();
        node->polygon_name_attribute = plotNameField.toStdString();
    }
    // The nodes were added to the graph itself, behind the canvas, so the view is rebuilt to show
    // them.
    if (TarvikFlowView* view = editor.canvas())
        view->rebuildScene();
    return clip;
}

} // namespace

// --- Pure pieces --------------------------------------------------------------------------------------

std::map<QString, PlotMetrics> tarvikProbePlotsFromTable(const tarvik_aba::Table& table)
{
    std::map<QString, PlotMetrics> plots;
    const int nameColumn = table.column_index("polygon_name");
    const int pointsColumn = table.column_index("point_count");
    const int zmeanColumn = table.column_index("zmean");
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const std::vector<std::string>& row = table.rows[r];
        // Without a name column, or in a row too short to reach it, the row index serves as the
        // name: the fifth row becomes "4". Unnamed rows thus stay apart from each other in the
        // map.
        const QString name = nameColumn >= 0 && static_cast<std::size_t>(nameColumn) < row.size()
                                 ? QString::fromStdString(row[static_cast<std::size_t>(nameColumn)])
                                 : QString::number(r);
        // The count is tested before it is cast, because turning NaN, infinity or a value such as
        // -1 into an unsigned integer is undefined in C++. A fraction is cut off, so 12.7 gives
        // 12.
        const double points = table.number_at(r, pointsColumn);
        PlotMetrics metrics;
        // A negative or non-finite count is no count.
        metrics.points = std::isfinite(points) && points > 0.0 ? static_cast<std::uint64_t>(points) : 0;
        // The mean height gets no such filter; whatever number_at returns is stored.
        metrics.zmean = table.number_at(r, zmeanColumn);
        // Rows with the same name share one entry and the last one wins, so the map's size is the
        // number of distinct names.
        plots[name] = metrics;
    }
    return plots;
}

// Picks up to six column names, in table order, to show in the log as plot attributes. From
// polygon_id, zmax, Species, point_count and Age it takes Species and Age.
QStringList tarvikProbeAttributeColumns(const tarvik_aba::Table& table)
{
    QStringList taken;
    for (const std::string& column : table.columns) {
        if (taken.size() >= 6)
            break;
        const QString name = QString::fromStdString(column);
        // Leaves out the identity, count and warning columns, names with blanks at either end, and
        // names starting with a small z, which covers height metrics such as zmean. An attribute
        // called "zone" is therefore not listed, while "Zone" is.
        if (name == QLatin1String("polygon_id") || name == QLatin1String("polygon_name") ||
            name == QLatin1String("point_count") || name == QLatin1String("warnings") ||
            name.startsWith(QLatin1Char('z')) || name != name.trimmed())
            continue;
        taken << name;
    }
    return taken;
}

// The metrics may use fewer points than the clips hold, by at most 5 percent, but not more. With
// 10000 clipped points, 9600 agrees (400 missing, 500 allowed), 9400 does not, and neither does
// 10001.
bool tarvikProbeClipTotalsAgree(std::uint64_t clippedTotal, std::uint64_t metricsTotal)
{
    // Must come before the subtraction: the totals are unsigned, and a negative difference would
    // wrap to a huge number. Two zeros agree, so the caller also asks for at least one clip file.
    if (clippedTotal < metricsTotal)
        return false;
    return static_cast<double>(clippedTotal - metricsTotal) <= 0.05 * static_cast<double>(clippedTotal);
}

QStringList tarvikProbeLogLines(const QString& logText)
{
    QStringList reported;
    const QStringList pieces = logText.split(QLatin1Char('\n'));
    // Only the last 600 pieces are searched: a log of 1000 starts at index 400. One of 40 gives
    // -560, which the signed type allows and the max raises to 0. Within that tail the first
    // twelve matches are kept, not the latest twelve.
    for (qsizetype i = std::max<qsizetype>(0, pieces.size() - 600); i < pieces.size() && reported.size() < 12; ++i) {
        const QString& piece = pieces[i];
        // The first two phrases match in any case, the last two only in capitals, so an ordinary
        // "failed" in a message is not picked up.
        const bool wanted = piece.contains(QLatin1String("buffer strips"), Qt::CaseInsensitive) ||
                            piece.contains(QLatin1String("Catalog polygon products"), Qt::CaseInsensitive) ||
                            piece.contains(QLatin1String("REJECTED")) || piece.contains(QLatin1String("FAILED"));
        if (!wanted)
            continue;
        // Cuts at the first bar, skipping its three characters: "10:15 | ERROR | step FAILED" is
        // reported as "ERROR | step FAILED", up to 260 characters.
        const qsizetype bar = piece.indexOf(QLatin1String(" | "));
        reported << (bar < 0 ? QString() : piece.mid(bar + 3).left(260));
    }
    return reported;
}

void tarvikTrackWindowPause(WindowPauseTracker& tracker, qint64 nowMs, const QString& logMessage,
                            const QString& status)
{
    // The ticks come from a timer in the window's event loop, so a blocked loop shows as a late
    // tick. Ticks at 1000 and 1450 ms give a gap of 450, which is listed as a pause; a gap of 300
    // is not.
    const qint64 gap = nowMs - tracker.lastTickMs;
    // Both messages go into one arg() call, which fills them in together, so a "%3" inside the
    // first message is not taken for a placeholder.
    if (gap > 300)
        tracker.pauses << QStringLiteral("%1 ms after \"%2\", then \"%3\"")
                              .arg(gap)
                              .arg(tracker.previousLogMessage.left(110), logMessage.left(110));
    // The longest gap is kept even below 300 ms, with the status seen at the tick before it, which
    // is what the window showed as the pause began. An equal later gap does not replace it.
    if (gap > tracker.longestPauseMs) {
        tracker.longestPauseMs = gap;
        tracker.longestPauseStatus = tracker.statusMessage;
    }
    // Updated last, since the lines above still need the time and texts of the previous tick.
    tracker.lastTickMs = nowMs;
    tracker.previousLogMessage = logMessage;
    tracker.statusMessage = status;
}

// --- The probe -----------------------------------------------------------------------------------------

WorkflowProbeResult runWorkflowProbe(TarvikMainWindow& window, CheckResultLog& log, const QString& plotPolygons,
                                     const QString& plotNameField, const QString& label, bool catalogMode)
{
    WorkflowProbeResult result;
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor) {
        log.record(false, QStringLiteral("TarvikFlow is available"));
        return result;
    }
    buildProbeWorkflow(*editor, plotPolygons, plotNameField);

    // The run, with the pause meter ticking in the window's event loop.
    QElapsedTimer runClock;
    runClock.start();
    // File systems may store modification times more coarsely than the clock runs, FAT in steps of
    // two seconds. The slack keeps a clip written right after the start from looking older than
    // the run.
    const QDateTime runStart = QDateTime::currentDateTime().addSecs(-2);
    // Emptied first so that the timing lines logged further down belong to this run.
    window.nodeTimingLines.clear();
    WindowPauseTracker tracker;
    QElapsedTimer trackerClock;
    trackerClock.start();
    tracker.previousLogMessage = window.lastLogMessage;
    QTimer pauseTimer;
    pauseTimer.setInterval(25);
    // The lambda holds references to locals of this function. The timer is a local too and is
    // stopped after the run, so no tick can reach them once they are gone.
    QObject::connect(&pauseTimer, &QTimer::timeout, &window, [&tracker, &trackerClock, &window] {
        tarvikTrackWindowPause(tracker, trackerClock.elapsed(), window.lastLogMessage, statusText(window));
    });
    pauseTimer.start();
    // Set just before the run starts, so the first gap is measured from here and leaves out the
    // setup.
    tracker.lastTickMs = trackerClock.elapsed();
    // The time is taken and the products are read straight after these calls, so the probe relies
    // on each command returning only when its run is over. Pauses can be measured because the
    // timer ticks whenever the run lets the event loop turn.
    if (catalogMode) {
        if (window.catalogPanel && window.catalogPanel->resumeCheck)
            window.catalogPanel->resumeCheck->setChecked(true);
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    } else {
        window.callCommandIfRegistered(QStringLiteral("runTarvikFlow"));
    }
    pauseTimer.stop();
    result.seconds = static_cast<double>(runClock.elapsed()) / 1000.0;

    // Only the Catalog run has this test. A run that stopped early would leave partial products,
    // so the probe ends here, with the seconds already filled in.
    if (catalogMode && !tarvikCatalogRunSummary(window).reachedEnd) {
        log.record(false, label + QStringLiteral(": the Catalog run reaches the end"));
        return result;
    }
    // The Catalog run has its own folder, while a plain run writes below the project folder.
    const QString productsFolder = catalogMode ? window.catalogRunFolder
                                               : QDir(window.projectFolder()).filePath(QStringLiteral("TarvikFlow/Products"));
    const QString shownFolder = QDir::toNativeSeparators(productsFolder);

    log.info(QStringLiteral("%1: %2 ran in %3 s; longest pause of the window %4 s (after: %5)")
                 .arg(label, catalogMode ? QStringLiteral("Catalog") : QStringLiteral("TarvikFlow"),
                      fixed(result.seconds, 1), fixed(static_cast<double>(tracker.longestPauseMs) / 1000.0, 1),
                      tracker.longestPauseStatus.left(160)));
    for (const QString& pause : tracker.pauses)
        log.info(label + QStringLiteral(": window paused ") + pause);
    for (const QString& line : window.nodeTimingLines)
        log.info(label + QStringLiteral(": ") + line.left(160));
    window.nodeTimingLines.clear();

    QFile appLog(window.appLogPath);
    if (!window.appLogPath.isEmpty() && appLog.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QString& line : tarvikProbeLogLines(QString::fromUtf8(appLog.readAll())))
            log.info(label + QStringLiteral(" log: ") + line);

    // The table may have either of two names. The first path in the list is the one probed, and
    // without a table the probe stops, as the plot checks below depend on it.
    const QStringList cloudTables =
        tarvikCheckListFiles(productsFolder, {QStringLiteral("cloud_metrics*.csv"), QStringLiteral("plot_cloudmetrics*.csv")});
    if (cloudTables.isEmpty()) {
        log.record(false, label + QStringLiteral(": a Cloud Metrics table was written under ") + shownFolder);
        return result;
    }
    result.cloudMetricsTable = cloudTables.first();
    const QStringList gridTables = tarvikCheckListFiles(productsFolder, {QStringLiteral("grid_metrics*.csv")});
    // A missing grid table does not end the probe: the path stays empty, the cell count becomes 0
    // and the Grid Metrics line fails further down.
    result.gridMetricsTable = gridTables.isEmpty() ? QString() : gridTables.first();

    tarvik_aba::Table table;
    std::string readError;
    if (!tarvik_aba::load_csv_table(tarvikFsPath(result.cloudMetricsTable), table, readError)) {
        log.record(false, label + QStringLiteral(": the Cloud Metrics table can be read: ") +
                              QString::fromStdString(readError));
        return result;
    }

    result.plots = tarvikProbePlotsFromTable(table);
    std::uint64_t plotsWithPoints = 0, totalPoints = 0;
    for (const auto& [name, plot] : result.plots) {
        plotsWithPoints += plot.points != 0 ? 1 : 0;
        totalPoints += plot.points;
    }
    // One plot with points is enough: 3 of 5 passes, since a plot may lie where the cloud has
    // none.
    log.record(!result.plots.empty() && plotsWithPoints > 0,
               QStringLiteral("%1: Cloud Metrics gives %2 of %3 plots with points (%4 points)")
                   .arg(label)
                   .arg(static_cast<qulonglong>(plotsWithPoints))
                   .arg(static_cast<qulonglong>(result.plots.size()))
                   .arg(static_cast<qulonglong>(totalPoints)));
    const std::string field = plotNameField.toStdString();
    // The naming attribute may stand under its own name or behind "plot_", so a field "Site" is
    // found as "Site" or "plot_Site". This one column decides the result; the listed names are
    // only for the reader.
    log.record(table.column_index(field) >= 0 || table.column_index("plot_" + field) >= 0,
               QStringLiteral("%1: the plot attributes are in the Cloud Metrics table (%2, ...)")
                   .arg(label, tarvikProbeAttributeColumns(table).join(QStringLiteral(", "))));

    // The clips this run wrote (not those of an earlier run in the folder).
    std::uint64_t clipFiles = 0, clippedTotal = 0;
    for (const QString& path : tarvikCheckListFiles(productsFolder, {QStringLiteral("*.laz"), QStringLiteral("*.las")})) {
        // "Clip" may stand anywhere in the path, in a folder name as well as in the file name, and
        // in any case.
        if (!path.contains(QLatin1String("Clip"), Qt::CaseInsensitive) ||
            QFileInfo(path).lastModified() < runStart)
            continue;
        LasFileInfo info;
        std::string error;
        // A file whose header cannot be read adds neither to the file count nor to the points.
        if (!inspect_las_file(tarvikFsPath(path), info, error))
            continue;
        ++clipFiles;
        clippedTotal += info.point_count;
    }
    // The file count is needed beside the totals, because with no clips and no points the two
    // zeros would agree.
    log.record(clipFiles > 0 && tarvikProbeClipTotalsAgree(clippedTotal, totalPoints),
               QStringLiteral("%1: Cloud Metrics uses the points of the %2 clip file(s): %3 of %4 clipped points are in "
                              "its 0-80 m height range")
                   .arg(label)
                   .arg(static_cast<qulonglong>(clipFiles))
                   .arg(static_cast<qulonglong>(totalPoints))
                   .arg(static_cast<qulonglong>(clippedTotal)));

    const int cells = result.gridMetricsTable.isEmpty() ? 0 : countTableRows(result.gridMetricsTable);
    log.record(cells > 0, QStringLiteral("%1: Grid Metrics wrote %2 cells (%3)")
                              .arg(label)
                              .arg(cells)
                              .arg(QDir::toNativeSeparators(result.gridMetricsTable)));
    if (cells > 0) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // The boxes start inverted so that the first value sets both ends. If no source header can
        // be read, the data box stays inverted and a cell with finite coordinates counts as
        // outside, so it cannot pass for lying on the data.
        double dataMinX = inf, dataMinY = inf, dataMaxX = -inf, dataMaxY = -inf;
        for (const std::filesystem::path& source : window.sceneModel->source_paths) {
            LasHeaderInfo header;
            std::string error;
            if (!read_las_header_cached(source, header, error))
                continue;
            dataMinX = std::min(dataMinX, header.min_x);
            dataMinY = std::min(dataMinY, header.min_y);
            dataMaxX = std::max(dataMaxX, header.max_x);
            dataMaxY = std::max(dataMaxY, header.max_y);
        }
        // The extent of the cells is only for the message; the verdict rests on `outside`.
        double cellMinX = inf, cellMinY = inf, cellMaxX = -inf, cellMaxY = -inf;
        int outside = 0;
        tarvik_aba::Table grid;
        std::string gridError;
        if (tarvik_aba::load_csv_table(tarvikFsPath(result.gridMetricsTable), grid, gridError)) {
            const int xColumn = grid.column_index("center_x");
            const int yColumn = grid.column_index("center_y");
            for (std::size_t r = 0; r < grid.rows.size(); ++r) {
                const double x = grid.number_at(r, xColumn);
                const double y = grid.number_at(r, yColumn);
                cellMinX = std::min(cellMinX, x);
                cellMaxX = std::max(cellMaxX, x);
                cellMinY = std::min(cellMinY, y);
                cellMaxY = std::max(cellMaxY, y);
                // Cell centres may lie up to 50 units beyond the data: with data ending at E 1000,
                // a centre at 1040 is accepted and one at 1060 is not. A cell that is off in both
                // directions counts once.
                if (x < dataMinX - 50.0 || x > dataMaxX + 50.0 || y < dataMinY - 50.0 || y > dataMaxY + 50.0)
                    ++outside;
            }
        }
        log.record(outside == 0,
                   QStringLiteral("%1: the grid cells lie on the data (cells E %2..%3 N %4..%5; data E %6..%7 N %8..%9)")
                       .arg(label, fixed(cellMinX, 0), fixed(cellMaxX, 0), fixed(cellMinY, 0), fixed(cellMaxY, 0),
                            fixed(dataMinX, 0), fixed(dataMaxX, 0), fixed(dataMinY, 0), fixed(dataMaxY, 0)));
    }
    log.info(label + QStringLiteral(": products in ") + shownFolder);
    // Reached when the probe got as far as reading its products. It does not mean that the checks
    // recorded on the way passed; those results are in the log.
    result.ok = true;
    return result;
}

} // namespace tarvik
