/*
 * Runs a Catalog workflow with tree detection once, measures its time and the pauses of the
 * window, and checks what the map showed on the way. The check opens copies of the clouds in a
 * fresh project, sets up the panel and starts the run. Meanwhile a timer and a paint filter feed
 * the display state into a CatalogMapWatch, a second timer measures the pauses, and a third looks
 * at the completion message before answering it. These watchers must be in place before the run,
 * because its stages are not kept elsewhere. Afterwards the collected values are judged, and the
 * project is deleted if the check passed.
 */
#include "selfcheck/catalog_timing_check.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <tuple>

#include "app/paint_watch.h"
#include "app/project_file.h"
#include "app/widget_shot.h"
#include "catalog_ui/catalog_check_probes.h"
#include "catalog_ui/catalog_display_state.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// These captions are looked up among the texts the map displayed, so they must match them to the
// letter. If the display words a stage differently, the check treats that stage as never seen.
const QString kParallelCaption = QStringLiteral("Processing tiles in parallel");
const QString kCollectingCaption = QStringLiteral("Collecting the products of each tile");
const QString kFinalCaption = QStringLiteral("Building the final products");
// Contains a line break and is compared whole only for the final state; the other tests for
// completion look at its first two words.
const QString kCompleteCaption = QStringLiteral("Workflow complete:\nfinal products are ready");

// The wall-clock time of the last map screenshot of this process.
qint64 gLastMapShotMs = 0;

// Six significant digits without trailing zeros: 50.0 gives "50" and 33.3333333 gives "33.3333".
QString general(double value) { return QString::number(value, 'g', 6); }

// Captions can contain a line break, which would split a line of the result log.
QString oneLine(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')); }

// Filled by the message-box watcher when the run's completion message opens.
struct CompletionSnapshot {
    // A value of -1 means that no completion message has been seen. The watcher uses it to fill
    // the snapshot only once, and the wait after the run uses it to know when to stop.
    int tileCount = -1;
    int greenTiles = -1;
    QString legend;
    bool offersReportFolder = false;
};

// The workflow of the parallel-stages check plus a canopy height model and
// tree detection; the tree node comes after the first eight links.
void buildWorkflow(TarvikFlowEditor& editor, const QString& polygonFile, const QString& nameField)
{
    WorkflowGraph& graph = editor.graph;
    graph.clear();
    graph.next_node_id = 1;
    // The task types are given as plain numbers and cast, so renumbering WorkflowTaskType would
    // silently build a different workflow here.
    const auto add = [&graph](int code, double x, double y) {
        return graph.add_node(static_cast<WorkflowTaskType>(code), x, y);
    };
    // The declarations run from left to right, so the nodes are added in the order written.
    const std::uint32_t input = add(0, 0, 0), ground = add(2, 200, 0), dtm = add(3, 400, 0),
                        normalise = add(4, 600, 0), chm = add(8, 800, 80), clip = add(5, 800, -80),
                        cloud = add(6, 1000, -80), grid = add(7, 800, 160);
    // A link that cannot be made shows as a failed run later.
    const std::tuple<std::uint32_t, std::uint32_t, const char*> first[] = {
        {input, ground, "cloud"},   {ground, dtm, "cloud"}, {ground, normalise, "cloud"}, {dtm, normalise, "dtm"},
        {normalise, chm, "cloud"}, {normalise, clip, "cloud"}, {clip, cloud, "cloud"},      {normalise, grid, "cloud"},
    };
    for (const auto& [from, to, port] : first)
        graph.connect(from, to, port);
    const std::uint32_t trees = add(9, 1000, 80);
    // Tree detection takes two inputs, the normalised points and the canopy height model, each on
    // its own port.
    graph.connect(normalise, trees, "cloud");
    graph.connect(chm, trees, "chm");
    if (WorkflowNode* node = graph.find_node(clip)) {
        node->polygon_file = polygonFile.toStdString();
        node->polygon_name_attribute = nameField.toStdString();
    }
    editor.onCanvasGraphChanged();
    editor.repaintGraph();
}

// The application log from `from` (from the start when 0 or less) as lines;
// empty when it cannot be read.
QStringList logLinesFrom(const QString& path, qint64 from)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    if (from > 0)
        file.seek(from);
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// Checks that the report files exist and that the completion message led to them, then works out
// from the log how long the PDF took after the HTML. The whole log is read, but later lines
// overwrite earlier ones, so the last report counts. Missing log lines only leave out the time;
// they are not a failure.
void reportLines(TarvikMainWindow& window, CheckResultLog& log, const CompletionSnapshot& completion)
{
    // The report may still be in the making when the run has returned, so the files are looked for
    // only after this wait.
    window.waitWhileBusy();
    const QDir reports(QDir(window.catalogRunFolder).filePath(QStringLiteral("Reports")));
    // With no run folder the path would lead to a Reports folder relative to the current
    // directory, so both tests rule that out first.
    const bool pdf = !window.catalogRunFolder.isEmpty() &&
                     QFileInfo(reports.filePath(QStringLiteral("tarvikflow_and_catalog_processing_report.pdf"))).isFile();
    const bool html = !window.catalogRunFolder.isEmpty() &&
                      QFileInfo(reports.filePath(QStringLiteral("tarvikflow_and_catalog_processing_report.html"))).isFile();
    log.record(html && pdf, QStringLiteral("the processing report is written as HTML and PDF (%1, %2)")
                                .arg(html ? QStringLiteral("HTML") : QStringLiteral("no HTML"),
                                     pdf ? QStringLiteral("PDF") : QStringLiteral("no PDF")));
    log.record(completion.offersReportFolder, QStringLiteral("the completion message offers 'Open report folder'"));
    QString htmlTime, pdfTime;
    for (const QString& line : logLinesFrom(window.appLogPath, 0)) {
        // The first 23 characters are the time in the form yyyy-MM-ddTHH:mm:ss.zzz. The two
        // phrases do not contain each other, so a line sets only the time it belongs to.
        if (line.contains(QLatin1String("Processing report written")))
            htmlTime = line.left(23);
        if (line.contains(QLatin1String("Processing report PDF written")))
            pdfTime = line.left(23);
    }
    if (htmlTime.isEmpty() || pdfTime.isEmpty())
        return;
    const QDateTime a = QDateTime::fromString(htmlTime, Qt::ISODateWithMs);
    const QDateTime b = QDateTime::fromString(pdfTime, Qt::ISODateWithMs);
    // A text that is not a time gives an invalid value, and then no line is written. A distance of
    // 2500 ms is shown as 2.5 s.
    if (a.isValid() && b.isValid())
        log.info(QStringLiteral("PDF made in %1 s after the HTML report")
                     .arg(QString::number(static_cast<double>(a.msecsTo(b)) / 1000.0, 'f', 1)));
}

// The per-tile tree lists of the run that list at least one tree.
int tilesWithTrees(const QString& productsFolder)
{
    if (productsFolder.isEmpty())
        return 0;
    int count = 0;
    // The Catalog keeps the per-tile lists below "Trees" (in its "tiles" folder).
    QDirIterator it(QDir(productsFolder).filePath(QStringLiteral("Trees")), {QStringLiteral("tile_*_trees.csv")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // The heading accounts for one line break, so more than one means that at least one tree
        // row follows. A file that cannot be read is not counted.
        if (file.open(QIODevice::ReadOnly | QIODevice::Text) && file.readAll().count('\n') > 1)
            ++count;
    }
    return count;
}

} // namespace

// Adds one look at the map to the history. The timer, the paint filter and a last call after the
// run all come here, and the same display seen twice in a row changes nothing, so extra calls do
// no harm. A display without a caption is ignored.
void tarvikCheckWatchCatalogMap(CatalogMapWatch& watch, const CatalogDisplayState& display)
{
    if (display.caption.isEmpty())
        return;
    const int p = display.percent;
    const bool complete = display.caption.startsWith(QLatin1String("Workflow complete"));
    // A negative percentage means there is none to judge. Each value is compared with the one just
    // before it: 40, 38, 45 count as one step back, not two.
    if (p >= 0) {
        if (watch.lastPercent >= 0 && p < watch.lastPercent)
            ++watch.timesBack;
        watch.lastPercent = p;
        // The finished display is left out here, since 100 is allowed only there.
        if (!complete) {
            watch.highestBeforeEnd = std::max(watch.highestBeforeEnd, p);
            bool badgeAt100 = false;
            // The badges on the tiles have percentages of their own, so one of them could show 100
            // while the legend is still below it.
            for (const CatalogDisplayTile& tile : display.tiles)
                badgeAt100 = badgeAt100 || catalogTileBadgePercent(display, tile) >= 100;
            watch.reached100BeforeEnd = watch.reached100BeforeEnd || p >= 100 || badgeAt100;
        }
    }
    // The lookup creates the entry, so a caption shown without tiles is kept too, with an empty
    // set of states.
    std::set<int>& states = watch.statesByCaption[display.caption];
    for (const CatalogDisplayTile& tile : display.tiles)
        states.insert(tile.state);
    // Captions are added when they change, in the order shown. One that comes back after another
    // is added a second time.
    if (display.caption != watch.lastCaption) {
        watch.lastCaption = display.caption;
        watch.captions << display.caption;
    }
}

// Judges the whole history together with the final display; the seven conditions must all hold.
// The numbers are the tile states the result log explains: 2 is done (green), 4 is computed and
// waiting, 5 is collected.
bool tarvikCatalogStageOrderHolds(const CatalogMapWatch& watch, const CatalogDisplayState& now)
{
    // Uses find because the watch is const and an index lookup would insert. A caption that was
    // never shown gives an empty set.
    const auto statesOf = [&watch](const QString& caption) {
        const auto found = watch.statesByCaption.find(caption);
        return found == watch.statesByCaption.end() ? std::set<int>{} : found->second;
    };
    const std::set<int> parallel = statesOf(kParallelCaption), collecting = statesOf(kCollectingCaption),
                        final = statesOf(kFinalCaption);
    const bool a = parallel.count(4) > 0;
    // Waiting and collected tiles must both have been seen during collection, whether in the same
    // look or one after the other.
    const bool b = collecting.count(4) > 0 && collecting.count(5) > 0;
    const bool c = watch.captions.contains(kFinalCaption);
    // This also holds for a stage that was never seen, as its set is empty; the condition before
    // it therefore asks for the caption itself.
    const bool d = final.count(2) == 0 && final.count(4) == 0;
    bool e = true;
    // No tile may be green under a caption other than the finished one, including captions that
    // have no constant above.
    for (const auto& [caption, states] : watch.statesByCaption)
        if (!caption.startsWith(QLatin1String("Workflow complete")) && states.count(2) > 0)
            e = false;
    bool f = true;
    for (const CatalogDisplayTile& tile : now.tiles)
        f = f && tile.state == 2;
    const bool g = now.caption == kCompleteCaption;
    return a && b && c && d && e && f && g;
}

// Returns true only when the result file could be written and no recorded test failed.
bool tarvikRunCatalogTimingCheck(TarvikMainWindow& window, const QString& input, const QString& polygonFile,
                                 const QString& nameField, double tileSize, int tilesAtOnce,
                                 const QString& outputFolder)
{
    // Values outside the range are moved to its nearest end: 0 becomes 1 and 500 becomes 256.
    tilesAtOnce = std::clamp(tilesAtOnce, 1, 256);
    CheckResultLog log(outputFolder, QStringLiteral("catalog_timing_check.txt"));
    const QDir out(outputFolder);

    // Declared before the timer whose handler refers to it, so it is still there for as long as
    // the timer can fire.
    CompletionSnapshot completion;
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, &window, [&log, &completion, &window] {
        tarvikCheckEachMessageBox([&](QMessageBox& box) {
            // Only the first completion message is examined. This has to happen before the box is
            // answered, because the point is what the map shows while the message is open.
            if (box.windowTitle() == QLatin1String("TarvikFlow + Catalog") && completion.tileCount < 0) {
                completion.offersReportFolder =
                    box.findChild<QPushButton*>(QStringLiteral("CatalogOpenReportFolder")) != nullptr;
                const CatalogDisplayState display = tarvikCatalogDisplayState(window);
                completion.tileCount = 0;
                completion.greenTiles = 0;
                completion.legend = display.caption;
                for (const CatalogDisplayTile& tile : display.tiles) {
                    ++completion.tileCount;
                    completion.greenTiles += tile.state == 2 ? 1 : 0;
                }
            }
            log.info(tarvikMessageBoxLine(box));
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    window.show();
    tarvikCheckPumpEvents(200);

    QStringList inputs;
    if (QFileInfo(input).isDir()) {
        inputs = tarvikCheckCloudFiles(input);
        std::sort(inputs.begin(), inputs.end());
    } else {
        inputs << QFileInfo(input).absoluteFilePath();
    }
    // The project opens copies: opening a cloud may write its index beside
    // it, and the folder the check was given stays as it was.
    for (QString& path : inputs)
        if (const QString copy = tarvikCheckInputCopy(path, outputFolder); !copy.isEmpty())
            path = copy;

    const QString name = QStringLiteral("Timing_") + QTime::currentTime().toString(QStringLiteral("HHmmss"));
    QString projectFile, projectFolder, error;
    if (!tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error)) {
        log.record(false, QStringLiteral("project is created: ") + error);
        boxes.stop();
        return log.write() && log.passed();
    }
    {
        QSettings state(QDir(projectFolder).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), inputs);
        state.setValue(QStringLiteral("streaming/enabled"), inputs.size() > 1);
        // The points are hidden as soon as the variable exists, whatever its value.
        state.setValue(QStringLiteral("display/pointCloudVisible"), !qEnvironmentVariableIsSet("TARVIK_CHECK_HIDE_POINTS"));
        state.sync();
    }
    window.resetToNewProject();
    window.openProject(projectFolder, projectFile, name);
    tarvikCheckPumpEvents(400);

    if (window.workflowEditor)
        buildWorkflow(*window.workflowEditor, polygonFile, nameField);
    CatalogWindow* panel = window.catalogPanel;
    if (panel) {
        // A run that takes over stages done earlier would not give the time of the full work.
        if (panel->resumeCheck)
            panel->resumeCheck->setChecked(false);
        if (panel->tileSizeBox)
            panel->tileSizeBox->setValue(tileSize);
        if (panel->tilesAtOnceBox)
            panel->tilesAtOnceBox->setValue(tilesAtOnce);
        // The plan depends on the tile size set above, and the suggestion is updated after it, so
        // these calls must follow the boxes.
        tarvikBuildCatalogPlan(window);
        tarvikUpdateCatalogSuggestion(window);
        tarvikCheckPumpEvents(200);
    }
    // The box is set in both cases, so a setting left in the editor does not decide whether a
    // report is made.
    const bool wantReport = qEnvironmentVariableIntValue("TARVIK_CHECK_REPORT") == 1;
    if (window.workflowEditor && window.workflowEditor->reportAfterRunBox())
        window.workflowEditor->reportAfterRunBox()->setChecked(wantReport);

    QElapsedTimer runClock;
    runClock.start();
    // A timer can only fire while the window handles events, so the gap between two ticks shows
    // how long it was blocked. Ticks at 100, 110 and 400 ms give a longest pause of 290 ms.
    qint64 longestPause = 0, lastTick = 0;
    QString pauseEnd;
    QTimer pauseTimer;
    pauseTimer.setInterval(10);
    QObject::connect(&pauseTimer, &QTimer::timeout, &window, [&] {
        const qint64 t = runClock.elapsed();
        if (t - lastTick > longestPause) {
            longestPause = t - lastTick;
            // Keeps the time and the caption at the end of the pause, so it can be matched with
            // the log and the stage.
            pauseEnd = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(" (") +
                       oneLine(tarvikCatalogDisplayState(window).caption) + QLatin1Char(')');
        }
        lastTick = t;
    });

    QString warning;
    const double suggested = catalogSmallTilesWarning(window, &warning);
    // Asks whether the row itself is hidden and not whether it is visible: the panel is shown only
    // further down, and until then Qt reports its children as not visible.
    const bool hintShown = panel && panel->tileSizeHint && panel->tileSizeHint->parentWidget() &&
                           panel->tileSizeHintRow && !panel->tileSizeHintRow->isHidden();
    log.info(QStringLiteral("tile size hint: ") +
             (suggested > 0.0 ? QStringLiteral("suggested %1 m | %2").arg(general(suggested), warning)
                              : QStringLiteral("none (the tile size is fine)")));
    // Passes when the panel and the calculation agree, so a fitting tile size without a hint is a
    // success too.
    log.record(hintShown == (suggested > 0.0), QStringLiteral("the Catalog panel %1 a better tile size for %2 m tiles")
                                                   .arg(suggested > 0.0 ? QStringLiteral("suggests")
                                                                        : QStringLiteral("does not suggest"),
                                                        general(tileSize)));
    {
        // QSaveFile puts the file in place at commit, so a reader never finds it half written. It
        // holds just the number, in the same form as in the log.
        QSaveFile file(out.filePath(QStringLiteral("suggested_tile_size.txt")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            file.write(general(suggested).toUtf8());
            file.commit();
        }
    }
    if (panel) {
        panel->show();
        tarvikCheckPumpEvents(400);
        tarvikSaveWidgetShot(outputFolder, panel, QStringLiteral("catalog_panel.png"));
    }

    const qint64 logSize = QFileInfo(window.appLogPath).size();
    // The map is brought up and fitted before the run, so that it paints the stages and the filter
    // below sees them.
    window.showMapView(false);
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    tarvikCheckPumpEvents(300);

    CatalogMapWatch watch;
    const auto watchMap = [&] {
        const CatalogDisplayState display = tarvikCatalogDisplayState(window);
        if (display.caption.isEmpty())
            return;
        tarvikCheckWatchCatalogMap(watch, display);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Allows two pictures for each caption listed so far, at least 3 seconds apart: after
        // three captions there can be up to six. The time of the last one is kept for the whole
        // process.
        if (window.mapCanvas && watch.mapShots < 2 * watch.captions.size() && now - gLastMapShotMs > 3000) {
            gLastMapShotMs = now;
            ++watch.mapShots;
            tarvikSaveWidgetShot(outputFolder, window.mapCanvas, QStringLiteral("catalog_map_%1.png").arg(watch.mapShots));
            // The grab is the check's own work, not a pause of the window.
            lastTick = runClock.elapsed();
        }
    };
    QTimer stageTimer;
    QObject::connect(&stageTimer, &QTimer::timeout, &window, watchMap);
    stageTimer.start(200);
    // Besides the timer, every picture the map paints: a stage shorter than
    // the timer's period (a few tiles collected in a fraction of a second)
    // is seen as the user saw it.
    PaintWatch paints([&] {
        // Only records and takes no picture: a grab paints the map and would lead straight back
        // here.
        const CatalogDisplayState display = tarvikCatalogDisplayState(window);
        if (!display.caption.isEmpty())
            tarvikCheckWatchCatalogMap(watch, display);
    });
    if (window.mapCanvas)
        window.mapCanvas->installEventFilter(&paints);
    // Set again right before the run, otherwise the time spent on preparation would count as the
    // first pause.
    lastTick = runClock.elapsed();
    pauseTimer.start();
    QElapsedTimer catalogClock;
    catalogClock.start();
    // The timers fire from the events handled during this call, and the elapsed time is read as
    // soon as it returns.
    tarvikRunCatalogWithRescue(window);
    const double seconds = static_cast<double>(catalogClock.elapsed()) / 1000.0;
    stageTimer.stop();
    pauseTimer.stop();
    // Taken off before the end picture repaints the map, so the history ends with the run.
    if (window.mapCanvas)
        window.mapCanvas->removeEventFilter(&paints);
    // One last look, because the final display may have come after the last tick. The test that
    // the progress ends at 100 relies on it.
    watchMap();

    const CatalogRunSummary summary = tarvikCatalogRunSummary(window);
    // The completion message does not hold the run: it opens as the run
    // returns, and the watcher looks at it on its next tick.
    if (summary.reachedEnd)
        tarvikCheckPumpUntil([&completion] { return completion.tileCount >= 0; }, 5000);

    if (wantReport)
        reportLines(window, log, completion);
    log.info(QStringLiteral("longest pause of the window during the run: %1 ms, ending at %2").arg(longestPause).arg(pauseEnd));
    if (window.mapCanvas) {
        window.mapCanvas->repaint();
        tarvikSaveWidgetShot(outputFolder, window.mapCanvas, QStringLiteral("catalog_map_end.png"));
    }
    for (const QString& caption : watch.captions) {
        QStringList states;
        for (const int state : watch.statesByCaption[caption])
            states << QString::number(state);
        log.info(QStringLiteral("map during \"%1\": tile states %2 (0 pending, 1 running, 2 done, 3 failed, 4 tiles "
                                "done, 5 collected)")
                     .arg(caption, states.join(QLatin1Char(','))));
    }
    // A course of 10, 55, 99 and then 100 with the finished caption passes. Reaching 100 under an
    // earlier caption fails, and so does stopping at 99.
    log.record(watch.timesBack == 0 && !watch.reached100BeforeEnd && watch.lastPercent == 100,
               QStringLiteral("the legend and the tile badges show the progress of the whole run: it never goes back "
                              "(%1 time(s)), stays under 100% until the end (highest before the end %2%) and ends at %3%")
                   .arg(watch.timesBack)
                   .arg(watch.highestBeforeEnd)
                   .arg(watch.lastPercent));
    const CatalogDisplayState now = tarvikCatalogDisplayState(window);
    // A run that never showed the parallel stage is not judged by this order, and no line is
    // recorded for it.
    if (watch.captions.contains(kParallelCaption))
        log.record(tarvikCatalogStageOrderHolds(watch, now),
                   QStringLiteral("the map follows the run: computed tiles wait for collection while tiles are "
                                  "processed, collected tiles wait for the final products, none is green before the "
                                  "end, all green and \"%1\" at the end")
                       .arg(now.caption));
    // A count above zero rules out both a message that never came (-1) and a map without tiles
    // (0).
    log.record(completion.tileCount > 0 && completion.greenTiles == completion.tileCount &&
                   completion.legend.startsWith(QLatin1String("Workflow complete")),
               QStringLiteral("when the completion message opens, the map already shows the run as finished (%1 of %2 "
                              "tiles green, legend: %3)")
                   .arg(completion.greenTiles)
                   .arg(completion.tileCount)
                   .arg(oneLine(completion.legend)));
    const int withTrees = tilesWithTrees(window.catalogOutputFolder);
    // At least 80 percent of the tiles must list a tree, worked out in whole numbers. Of 7 tiles,
    // 6 are enough (60 against 56) and 5 are not (50 against 56).
    log.record(summary.tilesTotal >= 1 && 10 * withTrees >= 8 * summary.tilesTotal,
               QStringLiteral("the tiles add their trees to the tree list, read again or not: %1 of %2 tile(s) list trees")
                   .arg(withTrees)
                   .arg(summary.tilesTotal));
    log.record(summary.reachedEnd && summary.allSucceeded,
               QStringLiteral("the Catalog run with %1 m tiles, %2 at a time, finishes: %3 tile(s), %4 product file(s), "
                              "%5 s")
                   .arg(general(tileSize))
                   .arg(tilesAtOnce)
                   .arg(summary.tilesTotal)
                   .arg(summary.productFiles)
                   .arg(QString::number(seconds, 'f', 1)));
    // Starts at the log size noted before the run, so times of earlier runs are not repeated here.
    for (const QString& line : logLinesFrom(window.appLogPath, logSize))
        if (line.contains(QLatin1String("Catalog time |")) || line.contains(QLatin1String("Catalog parallel stages finished")))
            log.info(line.trimmed().left(260));
    tarvikSaveWidgetShot(outputFolder, &window, QStringLiteral("catalog_timing_done.png"));

    const QString projectPath = QDir(projectFolder).absolutePath();
    // The project is deleted only after a pass, when nobody asked to keep it and when it lies
    // inside the output folder. The added slash matters: without it, a folder "out2" would count
    // as being inside "out".
    if (log.passed() && !qEnvironmentVariableIsSet("TARVIK_CHECK_KEEP") &&
        projectPath.startsWith(QDir(outputFolder).absolutePath() + QLatin1Char('/'))) {
        // The logs are copied out before the project goes, with its name in front so that files of
        // several runs stay apart. A file that already exists is not overwritten.
        for (const QFileInfo& file : QDir(QDir(projectPath).filePath(QStringLiteral("Logs"))).entryInfoList(QDir::Files)) {
            const QString target = out.filePath(name + QLatin1Char('_') + file.fileName());
            if (!QFileInfo::exists(target))
                QFile::copy(file.absoluteFilePath(), target);
        }
        QDir(projectPath).removeRecursively();
    }
    boxes.stop();
    return log.write() && log.passed();
}

} // namespace tarvik
