/*
 * Carries out an outside client's tool calls on the real main window: mcpToolList describes the
 * tools as JSON schemas, and mcpCallTool picks the function for a name and returns its outcome as
 * a tool result, with isError set on failure. The usual path is a project, then point clouds, then
 * a workflow, then runWorkflow, which refuses to start without the last two. runWorkflow does not
 * return until the run has ended, and calls served during that wait enter mcpCallTool again, so
 * McpToolState is what they share: busy limits which tools may act, stopAsked carries a stop
 * request to the waiting run, and lastRun keeps the outcome for listProducts.
 */
#include "assistant/mcp_tools.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPixmap>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "app/project_file.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_shared_stages.h"
#include "assistant/flow_from_tools.h"
#include "assistant/mcp_server.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "runtime/startup_environment.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Given as a failed tool result, not a protocol error, so the client can read it and try the same
// call again later.
const QString kBusyText =
    QStringLiteral("Tarvik is processing; wait for run_workflow to return, or call stop_processing.");

// Used where the answer is structured data: the JSON is put as readable text into the one text
// entry that mcpToolResult builds.
QString indented(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

// QJsonObject sorts its keys, so the order of the entries at the call does not reach the client. A
// name given twice keeps the later schema.
QJsonObject properties(std::initializer_list<std::pair<QString, QJsonObject>> entries)
{
    QJsonObject result;
    for (const auto& [name, schema] : entries)
        result.insert(name, schema);
    return result;
}

// The text of an argument; missing or of another type counts as empty.
QString textArgument(const QJsonObject& arguments, const QString& name)
{
    const QJsonValue value = arguments.value(name);
    return value.isString() ? value.toString() : QString();
}

// Turns a node's run_state into the word the client sees. Values without a case of their own, 5
// among them, read as idle here, while runProgress and the outcome check in runWorkflow treat 5 as
// finished.
QString nodeState(std::int32_t runState)
{
    switch (runState) {
    case 3:
        return QStringLiteral("complete");
    case 2:
        return QStringLiteral("running");
    case 4:
        return QStringLiteral("failed");
    default:
        return QStringLiteral("idle");
    }
}

// Zero stands both for no scene model and for a model without sources. runWorkflow relies on this:
// a count above zero also proves that sceneModel is not null.
int pointCloudFileCount(const TarvikMainWindow& window)
{
    return window.sceneModel ? static_cast<int>(window.sceneModel->source_paths.size()) : 0;
}

// Runs a registered window operation; false when this program has none.
bool runOperation(TarvikMainWindow& window, const QString& operation)
{
    // value() gives a copy, and an empty function for an unknown name, so the operation is tested
    // before it is called and a lookup adds nothing to the table.
    const std::function<void()> run = window.windowCommands.value(operation);
    if (!run)
        return false;
    run();
    return true;
}

// Every check and the creation on disk come before the window is reset, so a refused folder or a
// failed creation leaves the project that is open now untouched.
QJsonObject createProject(TarvikMainWindow& window, const QJsonObject& arguments)
{
    const QString folder = textArgument(arguments, QStringLiteral("folder"));
    const QString name = textArgument(arguments, QStringLiteral("name"));
    QString file;
    QString root;
    QString error;
    // An unattended server has no meaningful working folder: a project lands
    // only where the client names a folder.
    if (folder.trimmed().isEmpty() || QFileInfo(folder).isRelative())
        return mcpToolResult(QStringLiteral("The project could not be created: give the folder as an absolute path."),
                             true);
    // tarvikCreateProject hands back the project file and its root folder, or the error text;
    // openProject below needs both paths, so nothing is opened when it fails.
    if (!tarvikCreateProject(folder, name, file, root, error))
        return mcpToolResult(QStringLiteral("The project could not be created: ") + error, true);
    window.resetToNewProject();
    window.openProject(root, file, name);
    return mcpToolResult(QStringLiteral("Project created and opened: ") + QDir::toNativeSeparators(file), false);
}

// Works in two stages: the path is checked and resolved to a file, root folder and name first, and
// only then is the window reset. A bad path therefore costs the client nothing, whereas a failure
// after the reset leaves the earlier project closed.
QJsonObject openProject(TarvikMainWindow& window, const QJsonObject& arguments)
{
    const QString path = textArgument(arguments, QStringLiteral("path"));
    // The path goes into the error text as it was given, so a missing argument shows as an empty
    // path.
    if (path.isEmpty() || !QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
        return mcpToolResult(QStringLiteral("Cannot read ") + path, true);
    // Only a project file opens, and only into the folder that holds that
    // project: the file decides where the program writes its folders and logs.
    QString file;
    QString root;
    QString name;
    QString error;
    if (!tarvikResolveProjectFile(path, file, root, name, error))
        return mcpToolResult(QStringLiteral("The project could not be opened: ") + error, true);
    window.resetToNewProject();
    window.openProject(root, file, name);
    // Success is read from the window's state: an empty project file path after openProject means
    // that no project is open.
    if (window.projectFilePath.isEmpty())
        return mcpToolResult(QStringLiteral("The project could not be opened; see read_log."), true);
    return mcpToolResult(
        QStringLiteral("Project opened: %1 (%2 point-cloud file(s)).").arg(name).arg(pointCloudFileCount(window)), false);
}

// All or nothing: one unusable path refuses the whole call before the loader sees any of them. For
// example, two good files and one misspelt name add no file, and the log names the misspelt one.
QJsonObject addPointClouds(TarvikMainWindow& window, const QJsonObject& arguments)
{
    QStringList paths;
    // An entry that is not a string is kept as an empty path instead of being dropped, so the
    // check below refuses it. With ["/data/a.las", 7] the list becomes "/data/a.las" and "", and
    // the call fails rather than quietly adding one file.
    for (const QJsonValue& value : arguments.value(QStringLiteral("paths")).toArray())
        paths.append(value.isString() ? value.toString() : QString());
    if (paths.isEmpty())
        return mcpToolResult(QStringLiteral("No paths given."), true);
    // Only point-cloud files that exist reach the loader.
    for (const QString& path : paths)
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            window.appendLog(QStringLiteral("MCP add_point_clouds: not an existing file: ") +
                             QDir::toNativeSeparators(path));
            return mcpToolResult(QStringLiteral("The files could not be added; see read_log."), true);
        }
    // The hook may be unset, which counts as a failure. The label is optional and arrives as empty
    // text when the client gives none.
    const bool added = window.addPointCloudPathsHook &&
                       window.addPointCloudPathsHook(paths, textArgument(arguments, QStringLiteral("label")), true);
    if (!added)
        return mcpToolResult(QStringLiteral("The files could not be added; see read_log."), true);
    // These are the totals of the whole project after the addition, not the number of files or
    // points this call brought in.
    const qulonglong points = window.sceneModel ? window.sceneModel->point_total : 0;
    return mcpToolResult(QStringLiteral("Added; the project has %1 point-cloud file(s), %2 points.")
                             .arg(pointCloudFileCount(window))
                             .arg(points),
                         false);
}

QJsonObject loadWorkflow(TarvikMainWindow& window, const QJsonObject& arguments)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor)
        return mcpToolResult(QStringLiteral("TarvikFlow is not available."), true);
    const QString path = textArgument(arguments, QStringLiteral("path"));
    // The tests run left to right, so loadFromFile is reached only with the path of an existing
    // file.
    if (path.isEmpty() || !QFileInfo(path).isFile() || !editor->loadFromFile(path))
        return mcpToolResult(QStringLiteral("The workflow could not be loaded."), true);
    return mcpToolResult(QStringLiteral("Workflow loaded: %1 tool box(es).").arg(editor->graph.nodes.size()), false);
}

QJsonObject configureWorkflow(TarvikMainWindow& window, const QJsonObject& arguments)
{
    QString message;
    // The builder receives the client's arguments unchanged and may leave its own message, which
    // then goes to the client. The general texts below are used only when it left none.
    const bool built = tarvikBuildFlowFromTools(window, arguments, message);
    if (message.isEmpty())
        message = built ? QStringLiteral("Workflow configured.") : QStringLiteral("The workflow could not be configured.");
    return mcpToolResult(message, !built);
}

// How far a run has come, in tiles (Catalog) or in workflow steps: finished
// units plus the share of the running ones.
McpRunProgress runProgress(TarvikMainWindow& window, bool catalog)
{
    // The scene model is not tested here. The caller has already refused to run without point
    // clouds, and a count above zero requires a scene model.
    if (catalog)
        return mcpCatalogRunProgress(window.catalogPlan.tiles, window.sceneModel->catalogSharedStages);
    // Without an editor the total stays 0, which the ticker in runWorkflow takes as nothing to
    // report.
    McpRunProgress progress;
    if (const TarvikFlowEditor* editor = window.workflowEditor) {
        int finished = 0;
        QString running;
        for (const WorkflowNode& node : editor->graph.nodes) {
            if (!node.enabled)
                continue;
            // Only enabled nodes count. With three of them, one in state 3, one in state 2 at 40
            // and one not started, total is 3 and done is 1.4, and the message says "1 of 3
            // step(s) done; running" followed by the name of the second.
            progress.total += 1.0;
            // States 3, 4 and 5 all count as a whole step, so a failed step still moves the
            // progress forward; success is judged elsewhere.
            if (node.run_state == 3 || node.run_state == 4 || node.run_state == 5) {
                progress.done += 1.0;
                ++finished;
            } else if (node.run_state == 2) {
                // A node's progress runs from 0 to 100, unlike a tile's, which runs from 0 to 1.
                // The cap at 0.99 keeps a step that reports 100 from counting as finished before
                // its state changes.
                progress.done += std::clamp(static_cast<double>(node.progress) / 100.0, 0.0, 0.99);
                running = QString::fromStdString(node.name);
            }
        }
        progress.message = QStringLiteral("%1 of %2 step(s) done").arg(finished).arg(progress.total);
        if (!running.isEmpty())
            progress.message += QStringLiteral("; running ") + running;
    }
    return progress;
}

// The files under the folders a workflow run writes its products into, each
// with its modification time and size.
using ProductFolderState = std::map<QString, std::pair<qint64, qint64>>;

// Takes a snapshot of the product folders. runWorkflow compares one from before the run with one
// from after it, since the files a plain workflow run wrote are found only through this
// difference.
ProductFolderState productFolderState(TarvikMainWindow& window)
{
    QStringList folders;
    if (!window.projectFolderPath.isEmpty())
        folders << QDir(window.projectFolderPath).filePath(QStringLiteral("TarvikFlow/Products"));
    if (const TarvikFlowEditor* editor = window.workflowEditor)
        for (const WorkflowNode& node : editor->graph.nodes)
            if (node.enabled && !node.output_directory.empty())
                folders << QString::fromStdString(node.output_directory);
    // Drops identical folder texts only. Folders that overlap, such as one inside another, are
    // still walked twice, which the map below makes harmless.
    folders.removeDuplicates();
    ProductFolderState state;
    for (const QString& folder : folders) {
        // Walks the folder with all its subfolders and leaves out symbolic links. A folder that
        // does not exist yet yields no files, which is normal before a first run.
        QDirIterator it(folder, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            // The cleaned absolute path is the key, so a file reached through two overlapping
            // folders or two spellings of one folder gives a single entry and is listed once.
            state[QDir::cleanPath(info.absoluteFilePath())] = {info.lastModified().toMSecsSinceEpoch(), info.size()};
        }
    }
    return state;
}

// The files a run wrote: new ones and those that changed since `before`.
QStringList filesWrittenSince(const ProductFolderState& before, const ProductFolderState& after)
{
    QStringList files;
    // Goes through the later snapshot only, so files the run deleted are not reported. The map is
    // ordered, so the result is sorted by path.
    for (const auto& [path, stamp] : after) {
        const auto old = before.find(path);
        // The stamp is the pair of modification time and size, and a difference in either counts.
        // A file of 100 bytes rewritten with 100 bytes is still listed when its time has moved on.
        if (old == before.end() || old->second != stamp)
            files << path;
    }
    return files;
}

// Starts the run, waits for its end and judges it. The order matters: old records are cleared,
// busy is raised, the product folders are recorded, the run is carried out, busy is lowered, and
// only then is the outcome read and stored in lastRun for listProducts.
QJsonObject runWorkflow(McpToolState& state, TarvikMainWindow& window, const QJsonObject& arguments,
                        const McpProgress& reportProgress)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor || editor->graph.nodes.empty())
        return mcpToolResult(QStringLiteral("There is no workflow: call load_workflow or configure_workflow first."),
                             true);
    if (pointCloudFileCount(window) == 0)
        return mcpToolResult(QStringLiteral("The project has no point cloud: call add_point_clouds first."), true);
    // This chooses the operation to start, while reachesCatalog below chooses whose records are
    // judged. With catalog=false and an editor set to Catalog, the plain workflow is started but
    // the outcome comes from the Catalog summary. A present argument that is no boolean counts as
    // false; only a missing one takes the editor's setting.
    const bool catalog = arguments.contains(QStringLiteral("catalog"))
                             ? arguments.value(QStringLiteral("catalog")).toBool(false)
                             : editor->runWithCatalog();
    // A workflow run hands over to Catalog when the editor says so.
    const bool reachesCatalog = catalog || editor->runWithCatalog();

    // The outcome is judged from this run's own records only: a run refused
    // before its first step must not be read from an earlier run's.
    tarvikCatalogRunSummary(window) = CatalogRunSummary{};
    window.catalogProductFiles.clear();
    tarvikWorkflowRunSession(window).lastRunSucceeded = false;
    state.lastRun = McpToolState::LastRun{};
    // Cleared before busy is raised, so a stop asked for during an earlier run cannot mark this
    // one as stopped.
    state.stopAsked = false;

    // From here until it is lowered, mcpCallTool lets only the status and stop tools through.
    // Every way out must lower it, or the later calls that change something would be refused for
    // good.
    state.busy = true;
    if (state.busyRaised)
        state.busyRaised();
    QElapsedTimer clock;
    clock.start();
    // Must be taken before the run starts, because a file written before the snapshot would look
    // old afterwards. A direct Catalog run keeps its own list of product files and skips the walk.
    const ProductFolderState productsBefore = catalog ? ProductFolderState() : productFolderState(window);
    // Progress for a client that asked for it: sent whenever the run has
    // come further, so that a client resetting its time-out on progress
    // keeps waiting as long as the run works.
    QTimer ticker;
    // Starts below zero so that the first tick reports even when done is still 0. After that only
    // growth is sent: readings of 0, 0, 0.4, 0.4 and 1 give three notifications.
    double sent = -1.0;
    if (reportProgress) {
        ticker.setInterval(200);
        // The function holds this call's locals by reference. That holds because the timer is a
        // local too and ends with the call, so no tick can come after them.
        QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
            const McpRunProgress now = runProgress(window, reachesCatalog);
            if (now.total > 0.0 && now.done > sent) {
                sent = now.done;
                reportProgress(now.done, now.total, now.message);
            }
        });
        ticker.start();
    }
    bool ran = false;
    try {
        if (catalog) {
            tarvikBuildCatalogPlan(window);
            tarvikUpdateCatalogSuggestion(window);
            // Operations take no arguments, so the number of tiles is handed over through the
            // panel's spin box, which also confines it to its own range. Without a panel the
            // client's wish has no effect.
            if (window.catalogPanel && window.catalogPanel->tilesAtOnceBox) {
                const QJsonValue wanted = arguments.value(QStringLiteral("tiles_at_once"));
                // Anything but a whole number reads as 0 and is raised to 1, so 6 stays 6, while
                // -2, 2.5 and "4" all become 1. The suggested number is used only when the
                // argument is missing.
                const int tiles = arguments.contains(QStringLiteral("tiles_at_once"))
                                      ? std::max(1, wanted.toInt(0))
                                      : tarvikSuggestTilesAtOnce(window, nullptr);
                window.catalogPanel->tilesAtOnceBox->setValue(tiles);
            }
            ran = runOperation(window, QStringLiteral("runCatalogWithRescue"));
        } else {
            ran = runOperation(window, QStringLiteral("runTarvikFlow"));
        }
    } catch (const std::exception& error) {
        // lastRun was cleared above and is not filled on this path, so listProducts does not
        // present a run that threw as a recorded one.
        state.busy = false;
        return mcpToolResult(QStringLiteral("Processing stopped: ") + QString::fromUtf8(error.what()), true);
    } catch (...) {
        state.busy = false;
        // Passed on after busy is lowered; mcpAnswerRequest catches it and answers with a failed
        // tool result.
        throw;
    }
    // No progress is sent once the run has ended, so the answer is the last the client hears of
    // this call.
    ticker.stop();
    state.busy = false;
    if (!ran)
        return mcpToolResult(QStringLiteral("The workflow run is not available in this program."), true);

    // The answer is a full status with the run's own fields added, so the client needs no
    // get_status call afterwards.
    QJsonObject outcome = mcpStatus(window, false);
    outcome.insert(QStringLiteral("seconds"), static_cast<double>(clock.elapsed()) / 1000.0);
    outcome.insert(QStringLiteral("mode"), catalog ? QStringLiteral("catalog") : QStringLiteral("tarvikflow"));
    outcome.insert(QStringLiteral("messages"), QJsonArray::fromStringList(state.dialogMessages));

    McpToolState::LastRun& last = state.lastRun;
    last.recorded = true;
    // A stop can come from the client, by stop_processing or a cancellation, or from the window,
    // which the Catalog summary reports as cancelled. Either makes an incomplete run count as
    // stopped instead of failed.
    bool stopped = state.stopAsked;
    QString problem;
    if (reachesCatalog) {
        const CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
        stopped = stopped || summary.cancelled;
        last.outputFolder = summary.outputFolder;
        last.files = window.catalogProductFiles;
        // Ordered from the most telling reason to the least: a cancelled run has usually not
        // reached its end either, and should be reported as cancelled. Reaching the end with every
        // tile good is still a problem when no product was written.
        if (summary.cancelled)
            problem = QStringLiteral("The Catalog run was stopped before it ended.");
        else if (!summary.reachedEnd)
            problem = QStringLiteral("The Catalog run did not run to its end.");
        else if (!summary.allSucceeded)
            problem = QStringLiteral("%1 of %2 tile(s) failed.").arg(summary.tilesFailed).arg(summary.tilesTotal);
        else if (summary.productFiles == 0 || last.files.isEmpty())
            problem = QStringLiteral("The Catalog run wrote no product.");
    } else {
        last.outputFolder = window.projectFolderPath.isEmpty()
                                ? QString()
                                : QDir(window.projectFolderPath).filePath(QStringLiteral("TarvikFlow/Products"));
        // The second snapshot also covers output folders that came into being during the run.
        last.files = filesWrittenSince(productsBefore, productFolderState(window));
        bool nodeFailed = false;
        for (const WorkflowNode& node : editor->graph.nodes)
            nodeFailed = nodeFailed || (node.enabled && node.run_state == 4);
        // An enabled node must have ended in state 3 or 5. This catches steps that were never
        // reached; a node in state 4 matches too, but the failure test below comes first.
        const bool nodeUnfinished = std::any_of(editor->graph.nodes.begin(), editor->graph.nodes.end(),
                                                [](const WorkflowNode& node) {
                                                    return node.enabled && node.run_state != 3 && node.run_state != 5;
                                                });
        if (nodeFailed)
            problem = QStringLiteral("A workflow step failed.");
        else if (!tarvikWorkflowRunSession(window).lastRunSucceeded || nodeUnfinished)
            problem = state.stopAsked ? QStringLiteral("The workflow was stopped before its last step.")
                                      : QStringLiteral("The workflow did not run to its end; see messages and read_log.");
    }
    // Only the problem text decides this, not the stop request. A stop that comes during the last
    // step, with every step still finishing, gives "complete"; the same stop with steps left over
    // gives "stopped".
    last.complete = problem.isEmpty();
    last.outcome = last.complete ? QStringLiteral("complete") : (stopped ? QStringLiteral("stopped") : QStringLiteral("failed"));
    outcome.insert(QStringLiteral("outcome"), last.outcome);
    outcome.insert(QStringLiteral("products"), QJsonArray::fromStringList(last.files));
    if (!problem.isEmpty())
        outcome.insert(QStringLiteral("problem"), problem);
    return mcpToolResult(indented(outcome), !last.complete);
}

// Returns at once without waiting for the run; the waiting run_workflow call gives its own answer
// later. It can be served during a run because it is on the list in mcpCallTool.
QJsonObject stopProcessing(McpToolState& state, TarvikMainWindow& window)
{
    const bool busy = state.busy;
    // Set only while a run waits and never taken back here, so asking twice changes nothing; the
    // next run clears it.
    state.stopAsked = state.stopAsked || busy;
    mcpRequestStop(window);
    return mcpToolResult(busy ? QStringLiteral("Stop requested; run_workflow returns when the current step ends.")
                              : QStringLiteral("Nothing is running."),
                         false);
}

QJsonObject listProducts(const McpToolState& state, TarvikMainWindow& window)
{
    // The run this server started, else a Catalog run started in the window.
    const CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
    // While a run is under way lastRun is still unrecorded and the window's records have been
    // cleared, so a client asking then sees "not run" until product files are listed.
    const McpToolState::LastRun& last = state.lastRun;
    const bool fromServer = last.recorded;
    const bool complete = fromServer ? last.complete : summary.reachedEnd && summary.allSucceeded;
    const QStringList files = fromServer ? last.files : window.catalogProductFiles;
    // Being complete needs at least one file here. A plain workflow that ends well without a new
    // or changed file is therefore shown with the outcome "complete" but with complete as false.
    const QJsonObject products{
        {QStringLiteral("output_folder"), fromServer ? last.outputFolder : summary.outputFolder},
        {QStringLiteral("files"), QJsonArray::fromStringList(files)},
        {QStringLiteral("complete"), complete && !files.isEmpty()},
        {QStringLiteral("outcome"), fromServer ? last.outcome
                                               : (files.isEmpty() ? QStringLiteral("not run")
                                                                  : (complete ? QStringLiteral("complete")
                                                                              : QStringLiteral("failed")))}};
    return mcpToolResult(indented(products), false);
}

QJsonObject showView(TarvikMainWindow& window, const QJsonObject& arguments)
{
    // Only "3d", in either case, selects the 3D view. Any other text, or none, shows the map and
    // is not an error.
    const bool threeD = textArgument(arguments, QStringLiteral("view")).toLower() == QLatin1String("3d");
    if (threeD)
        window.show3DView(false);
    else
        window.showMapView(false);
    // Lets the switch take effect before the answer goes out, so that a screenshot asked for next
    // shows the new view.
    QApplication::processEvents();
    return mcpToolResult(threeD ? QStringLiteral("3D view shown.") : QStringLiteral("2D map shown."), false);
}

QJsonObject screenshot(TarvikMainWindow& window, const QJsonObject& arguments)
{
    // A server started with a hidden window shows it for the first picture and leaves it shown;
    // the pending events are handled first so that the window is laid out before it is drawn.
    if (!window.isVisible()) {
        window.show();
        QApplication::processEvents();
    }
    QWidget* target = &window;
    // Picks the 3D view only when it is the current mode and exists, otherwise the map. If the
    // chosen widget is missing too, the whole window is drawn, so the call still returns a
    // picture.
    if (textArgument(arguments, QStringLiteral("target")) == QLatin1String("view")) {
        QWidget* view = nullptr;
        if (window.viewMode == 1 && window.cloudView)
            view = window.cloudView;
        else
            view = window.mapCanvas;
        if (view)
            target = view;
    }
    const QPixmap picture = target->grab();
    QByteArray png;
    // The picture is encoded in memory and leaves no file behind. Base64 is plain ASCII, which
    // makes it fit for a JSON string.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QJsonObject image{{QStringLiteral("type"), QStringLiteral("image")},
                            {QStringLiteral("data"), QString::fromLatin1(png.toBase64())},
                            {QStringLiteral("mimeType"), QStringLiteral("image/png")}};
    // Built by hand because mcpToolResult makes text entries only; the outer shape is the same.
    return QJsonObject{{QStringLiteral("content"), QJsonArray{image}}, {QStringLiteral("isError"), false}};
}

QJsonObject readLog(TarvikMainWindow& window, const QJsonObject& arguments)
{
    QFile file(window.appLogPath);
    if (window.appLogPath.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return mcpToolResult(QStringLiteral("The log cannot be read."), true);
    // The whole file is read and blank lines are dropped, so they do not count towards the number
    // of lines asked for.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const int wanted = arguments.contains(QStringLiteral("lines"))
                           ? arguments.value(QStringLiteral("lines")).toInt(0)
                           : 60;
    // Limited twice: to between 1 and 2000, then to what the log holds. Asking for 5000 lines of a
    // 300-line log gives 300, asking for 0 gives 1, and an empty log gives empty text.
    const qsizetype count = std::min<qsizetype>(std::clamp(wanted, 1, 2000), lines.size());
    return mcpToolResult(lines.mid(lines.size() - count).join(QLatin1Char('\n')), false);
}

} // namespace

// Measures a Catalog run in tiles. With points 100, 0, 50 and 70, where the first tile is done,
// the third is running at 0.5 and the fourth waits, total is 3, done is 1.5 and the message says
// "1 of 3 tile(s) done".
McpRunProgress mcpCatalogRunProgress(const std::vector<CatalogPlanTile>& tiles, const CatalogSharedStages& shared)
{
    McpRunProgress progress;
    int finished = 0;
    for (const CatalogPlanTile& tile : tiles) {
        // Empty tiles are left out of the total, as in mcpStatus, so both give the client the same
        // number of tiles.
        if (tile.points == 0)
            continue;
        progress.total += 1.0;
        // A failed tile counts as finished, so progress can reach the total in a run that is later
        // reported as failed.
        if (tile.state == kTileDone || tile.state == kTileFailed) {
            progress.done += 1.0;
            ++finished;
        } else if (tile.state == kTileRunning) {
            // Held below 1 so that a running tile never looks finished; its progress is already a
            // share and needs no division.
            progress.done += std::clamp(static_cast<double>(tile.progress), 0.0, 0.99);
        }
    }
    progress.message = QStringLiteral("%1 of %2 tile(s) done").arg(finished).arg(progress.total);
    const QString sharedText = QString::fromStdString(catalog_shared_stages_text(shared));
    // Until some tile has made progress, the shared stages supply a share of their own, so the
    // client sees movement during that time. Once a tile moves, the tiles alone count.
    if (shared.active && progress.done <= 0.0 && !sharedText.isEmpty()) {
        progress.done = kMcpSharedStagesShare * catalog_shared_stages_share(shared);
        // The text follows a semicolon, so its first letter is lowered.
        progress.message += QStringLiteral("; ") + sharedText.left(1).toLower() + sharedText.mid(1);
    }
    return progress;
}

// The names here must match those tested in mcpCallTool: mcpAnswerRequest refuses a name that is
// not in this list, and a listed name without a branch there ends in "Unknown tool".
QJsonArray mcpToolList()
{
    // Works in two steps: the first call fixes the JSON type, and the function it returns needs
    // only the description. The captured pointer stays valid because the types are string
    // literals.
    const auto schema = [](const char* type) {
        return [type](const char* description) {
            return mcpSchemaProperty(QString::fromLatin1(type), QString::fromUtf8(description));
        };
    };
    const auto text = schema("string");
    const auto number = schema("number");
    const auto flag = schema("boolean");
    const auto whole = schema("integer");
    const QJsonObject pathList{{QStringLiteral("type"), QStringLiteral("array")},
                               {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                               {QStringLiteral("description"), QStringLiteral("Paths of LAS/LAZ files")}};
    // The schemas inform the client only. Nothing here or in mcpAnswerRequest checks arguments
    // against them, so each tool must cope with missing values and wrong types itself.
    return QJsonArray{
        mcpToolDefinition(QStringLiteral("get_status"),
                          QStringLiteral("The state of Tarvik: version, project, point-cloud files and points, CRS, the "
                                         "TarvikFlow workflow, whether processing is running and how far (Catalog tiles "
                                         "done), and the result of the last run."),
                          QJsonObject(), {}),
        mcpToolDefinition(QStringLiteral("create_project"), QStringLiteral("Create a new project folder and open it."),
                          properties({{QStringLiteral("folder"), text("Folder in which the project folder is created")},
                                      {QStringLiteral("name"), text("Project name")}}),
                          {QStringLiteral("folder"), QStringLiteral("name")}),
        mcpToolDefinition(QStringLiteral("open_project"), QStringLiteral("Open an existing Tarvik project (.tarvk file)."),
                          properties({{QStringLiteral("path"), text("Path of the .tarvk file")}}), {QStringLiteral("path")}),
        mcpToolDefinition(QStringLiteral("add_point_clouds"),
                          QStringLiteral("Add LAS/LAZ files (airborne LiDAR) to the open project as layers."),
                          properties({{QStringLiteral("paths"), pathList},
                                      {QStringLiteral("label"), text("Optional collection name")}}),
                          {QStringLiteral("paths")}),
        mcpToolDefinition(QStringLiteral("load_workflow"),
                          QStringLiteral("Load a TarvikFlow workflow (.tfw) into the TarvikFlow editor."),
                          properties({{QStringLiteral("path"), text("Path of the .tfw file")}}), {QStringLiteral("path")}),
        // The example names tools the builder knows, so that a client copying
        // it gets every tool it names.
        mcpToolDefinition(
            QStringLiteral("configure_workflow"),
            QStringLiteral("Build a TarvikFlow workflow from a list of tools, the same way TarvikAI does. Tools are names "
                           "such as 'Ground Filtering,DTM,Height Normalization,CHM,Grid Metrics,Individual Tree Detection "
                           "& Extraction'. Optional fields: catalog (bool), tile_size_m, buffer_m, dtm_resolution, "
                           "chm_resolution, grid_size_m, load_final_products (bool)."),
            properties({{QStringLiteral("tools"), text("Comma-separated tool names, in processing order")},
                        {QStringLiteral("catalog"), flag("Run with Catalog, tile by tile")},
                        {QStringLiteral("tile_size_m"), number("Catalog tile size in metres")},
                        {QStringLiteral("buffer_m"), number("Catalog buffer in metres")},
                        {QStringLiteral("dtm_resolution"), number("DTM cell size in metres")},
                        {QStringLiteral("chm_resolution"), number("CHM cell size in metres")},
                        {QStringLiteral("grid_size_m"), number("Grid Metrics cell size in metres")},
                        {QStringLiteral("load_final_products"), flag("Add the final products to the project")}}),
            {QStringLiteral("tools")}),
        mcpToolDefinition(
            QStringLiteral("run_workflow"),
            QStringLiteral("Run the TarvikFlow workflow and wait until it ends. With catalog=true it runs with Catalog, "
                           "tile by tile; tiles_at_once sets how many tiles run at the same time (default: the "
                           "suggested number). Returns the outcome, the time taken and the messages shown."),
            properties({{QStringLiteral("catalog"), flag("Run with Catalog (default: the workflow's own setting)")},
                        {QStringLiteral("tiles_at_once"), whole("Catalog tiles at the same time")}}),
            {}),
        mcpToolDefinition(QStringLiteral("stop_processing"), QStringLiteral("Ask the running processing to stop."),
                          QJsonObject(), {}),
        mcpToolDefinition(QStringLiteral("list_products"),
                          QStringLiteral("The product files written by the last run, and its output folder."),
                          QJsonObject(), {}),
        mcpToolDefinition(QStringLiteral("show_view"), QStringLiteral("Show the 2D map or the 3D view."),
                          properties({{QStringLiteral("view"), text("'2d' or '3d'")}}), {QStringLiteral("view")}),
        mcpToolDefinition(QStringLiteral("screenshot"), QStringLiteral("A picture of the Tarvik window (PNG)."),
                          properties({{QStringLiteral("target"),
                                       text("'window' (default) or 'view' for the 2D map or 3D view only")}}),
                          {}),
        mcpToolDefinition(QStringLiteral("read_log"), QStringLiteral("The last lines of the session log."),
                          properties({{QStringLiteral("lines"), whole("Number of lines (default 60)")}}), {}),
    };
}

// Only reads the window, so it can be called in the middle of a run. The caller passes busy
// because the window is not asked for it; runWorkflow passes false once its run has ended.
QJsonObject mcpStatus(TarvikMainWindow& window, bool busy)
{
    QJsonObject status;
    status.insert(QStringLiteral("version"), QString::fromLatin1(kTarvikVersion));
    status.insert(QStringLiteral("project"),
                  window.projectFilePath.isEmpty() ? QString() : QFileInfo(window.projectFilePath).absoluteFilePath());
    status.insert(QStringLiteral("project_folder"),
                  window.projectFolderPath.isEmpty() ? QString() : QDir(window.projectFolderPath).absolutePath());
    status.insert(QStringLiteral("busy"), busy);
    QJsonArray files;
    if (window.sceneModel)
        for (const auto& path : window.sceneModel->source_paths)
            files.append(QString::fromStdString(path.string()));
    status.insert(QStringLiteral("point_cloud_files"), files);
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, far beyond a usual
    // point count.
    status.insert(QStringLiteral("source_points"),
                  window.sceneModel ? static_cast<double>(window.sceneModel->point_total) : 0.0);
    status.insert(QStringLiteral("crs"), window.projectCrsText());
    // Without an editor, both workflow fields are missing from the answer instead of being empty.
    if (const TarvikFlowEditor* editor = window.workflowEditor) {
        QJsonArray nodes;
        for (const WorkflowNode& node : editor->graph.nodes)
            nodes.append(QJsonObject{{QStringLiteral("name"), QString::fromStdString(node.name)},
                                     {QStringLiteral("enabled"), node.enabled},
                                     {QStringLiteral("state"), nodeState(node.run_state)},
                                     {QStringLiteral("progress"), static_cast<double>(node.progress)}});
        status.insert(QStringLiteral("workflow"), nodes);
        status.insert(QStringLiteral("catalog_execution"), editor->runWithCatalog());
    }
    int total = 0, done = 0, running = 0;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles) {
        if (tile.points == 0)
            continue;
        // Failed tiles are part of the total but of neither other count, so total minus done and
        // running is not the number still waiting.
        ++total;
        done += tile.state == kTileDone ? 1 : 0;
        running += tile.state == kTileRunning ? 1 : 0;
    }
    status.insert(QStringLiteral("catalog_tiles"), QJsonObject{{QStringLiteral("total"), total},
                                                               {QStringLiteral("done"), done},
                                                               {QStringLiteral("running"), running}});
    // Holds the values of the last run that filled it. During a run started by runWorkflow it has
    // been reset, so it does not show an earlier run's success.
    const CatalogRunSummary& last = tarvikCatalogRunSummary(window);
    status.insert(QStringLiteral("last_catalog_run"),
                  QJsonObject{{QStringLiteral("finished"), last.reachedEnd},
                              {QStringLiteral("succeeded"), last.allSucceeded},
                              {QStringLiteral("cancelled"), last.cancelled},
                              {QStringLiteral("tiles_done"), last.tilesProcessed},
                              {QStringLiteral("tiles_total"), last.tilesTotal},
                              {QStringLiteral("tiles_failed"), last.tilesFailed},
                              {QStringLiteral("products"), last.productFiles},
                              {QStringLiteral("output_folder"), last.outputFolder}});
    return status;
}

// Raises flags and returns; nothing is broken off, so work in progress goes on until the run next
// tests them.
void mcpRequestStop(TarvikMainWindow& window)
{
    // The pair the workflow editor's stop control raises: the workflow run
    // tests the first between nodes, the Catalog run the second between tiles.
    window.stopRequested = true;
    window.runStopRequested = true;
}

QJsonObject mcpCallTool(McpToolState& state, TarvikMainWindow& window, const QString& name,
                        const QJsonObject& arguments, const McpProgress& progress)
{
    // These tools start no work and change neither project nor workflow, so they may be served
    // while a run waits. A tool that alters either must stay off this list, because the waiting
    // run still uses both.
    static const QStringList kServedWhileBusy = {QStringLiteral("get_status"), QStringLiteral("list_products"),
                                                 QStringLiteral("screenshot"), QStringLiteral("read_log"),
                                                 QStringLiteral("stop_processing")};
    // Tested before anything else, so a refused call leaves the shared state as it was.
    if (state.busy && !kServedWhileBusy.contains(name))
        return mcpToolResult(kBusyText, true);
    state.dialogMessages.clear();
    if (name == QLatin1String("get_status"))
        return mcpToolResult(indented(mcpStatus(window, state.busy)), false);
    if (name == QLatin1String("create_project"))
        return createProject(window, arguments);
    if (name == QLatin1String("open_project"))
        return openProject(window, arguments);
    if (name == QLatin1String("add_point_clouds"))
        return addPointClouds(window, arguments);
    if (name == QLatin1String("load_workflow"))
        return loadWorkflow(window, arguments);
    if (name == QLatin1String("configure_workflow"))
        return configureWorkflow(window, arguments);
    // The only tool that is given the progress callback, which is empty when the client asked for
    // no progress.
    if (name == QLatin1String("run_workflow"))
        return runWorkflow(state, window, arguments, progress);
    if (name == QLatin1String("stop_processing"))
        return stopProcessing(state, window);
    if (name == QLatin1String("list_products"))
        return listProducts(state, window);
    if (name == QLatin1String("show_view"))
        return showView(window, arguments);
    if (name == QLatin1String("screenshot"))
        return screenshot(window, arguments);
    if (name == QLatin1String("read_log"))
        return readLog(window, arguments);
    // mcpAnswerRequest has already refused names that are not in the tool list, so a call from
    // there gets here only when a listed tool has no branch above.
    return mcpToolResult(QStringLiteral("Unknown tool: ") + name, true);
}

} // namespace tarvik
