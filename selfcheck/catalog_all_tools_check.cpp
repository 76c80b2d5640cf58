/*
 * Runs one large workflow through the Catalog twice, first with one tile at a time and then with
 * several, and checks that both runs give the same products. Each pass gets a project of its own,
 * builds the same graph, runs it through the window's commands, and returns its product list with
 * the timings read from the application log. The check then compares the two results file by file,
 * reports where each tool spent its time, and looks at the tree tables of the second run. Passes,
 * comparisons and message boxes all write to one result log, which decides the return value. The
 * trace switch must be set before the passes, because the environment is put back on both ways
 * out.
 */
#include "selfcheck/catalog_all_tools_check.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QTime>
#include <QTimer>

#include <gdal.h>
#include <cpl_conv.h>
#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/project_file.h"
#include "canopy/tree_attributes.h"
#include "catalog_ui/catalog_check_probes.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "selfcheck/catalog_parallel_check.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// What one pass hands back. The other members count only when finished is true; an early return
// leaves the run folder and the products empty.
struct AllToolsRunResult {
    bool finished = false;
    // Wall time of the run command alone; creating the project, building the graph and planning
    // are not in it.
    double seconds = 0.0;
    QString runFolder;
    // Keyed by relative path because the two runs lie in different project folders and only the
    // part below the run folder can match.
    std::map<QString, QString> products; // relative path -> path as found
    AllToolsTimes times;
};

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Looks a key up without inserting it, which operator[] would do and a const map does not allow. A
// tool with no log lines so reads as 0 seconds over 0 tiles.
template <typename T>
T valueOr0(const std::map<QString, T>& map, const QString& key)
{
    const auto found = map.find(key);
    return found == map.end() ? T{} : found->second;
}

// The workflow of every tool; the names of its tools (all nodes but the
// input) in node order.
QStringList buildWorkflow(TarvikFlowEditor& editor, CheckResultLog& log, const QString& polygonFile,
                          const QString& idField)
{
    // Works on the editor's own graph. Clearing it and starting the ids at 1 again makes both
    // passes build the same graph, whatever the opened project brought along.
    WorkflowGraph& graph = editor.graph;
    graph.clear();
    graph.next_node_id = 1;
    const auto add = [&graph](int type) { return graph.add_node(static_cast<WorkflowTaskType>(type), 0, 0); };
    const std::uint32_t input = add(0), noise = add(1), ground = add(2), dtm = add(3), classification = add(94),
                        normalise = add(4), chm = add(8), gap = add(102), trees = add(9), treeMetrics = add(10),
                        grid = add(7), voxels = add(95), homogenize = add(92), clip = add(5), cloudMetrics = add(6);
    // A refused link is only noted here and does not stop the build; the verdict on the finished
    // graph comes from validateNodeInputs in runPass.
    const auto link = [&](std::uint32_t from, std::uint32_t to, const char* port) {
        std::string error;
        if (!graph.connect(from, to, port, &error))
            log.info(QStringLiteral("link failed: %1").arg(QString::fromStdString(error)));
    };
    // Each entry is source node, target node and the target's input port. A node with two inputs
    // therefore appears twice: trees feeds both the "trees" and the "cloud" port of treeMetrics.
    const std::tuple<std::uint32_t, std::uint32_t, const char*> links[] = {
        {input, noise, "cloud"},          {noise, ground, "cloud"},          {ground, dtm, "cloud"},
        {ground, classification, "cloud"}, {dtm, classification, "dtm"},     {ground, normalise, "cloud"},
        {dtm, normalise, "dtm"},          {normalise, chm, "cloud"},         {chm, gap, "chm"},
        {normalise, trees, "cloud"},      {chm, trees, "chm"},               {trees, treeMetrics, "trees"},
        {trees, treeMetrics, "cloud"},    {normalise, grid, "cloud"},        {normalise, voxels, "cloud"},
        {normalise, homogenize, "cloud"}, {normalise, clip, "cloud"},        {clip, cloudMetrics, "cloud"},
    };
    for (const auto& [from, to, port] : links)
        link(from, to, port);
    // Adds one node per listed type, twelve in all, each fed straight from dtm. Their ids are not
    // kept, since nothing is linked after them.
    for (const int type : {63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 93})
        link(dtm, add(type), "dtm");
    if (WorkflowNode* node = graph.find_node(clip)) {
        node->polygon_file = polygonFile.toStdString();
        node->polygon_name_attribute = idField.toStdString();
    }
    // Switches on the optional parts of the tree analysis, so that their results are also among
    // what the two runs are compared on.
    if (WorkflowNode* node = graph.find_node(treeMetrics)) {
        TreeAnalysisParams& params = node->tree_analysis;
        params.compute_height_distribution = true;
        params.compute_crown_geometry = true;
        params.compute_crown_morphology = true;
        params.compute_structural_condition = true;
        params.mode = 2;
        params.compute_alpha_volume = true;
        params.generate_alpha_surface = true;
    }
    // These names are later the keys into the timings read from the log, so a tool shows its
    // seconds only if the log writes the same name.
    QStringList tools;
    for (const WorkflowNode& node : graph.nodes)
        if (node.type != WorkflowTaskType::InputLas)
            tools << QString::fromStdString(node.name);
    // The graph was changed behind the editor's back, so the editor is told once, after the last
    // node and setting are in place.
    editor.onCanvasGraphChanged();
    editor.repaintGraph();
    return tools;
}

// Collects the tables, rasters, point clouds and vector files below a run folder that the two runs
// are to be compared on.
std::map<QString, QString> listProducts(const QString& folder)
{
    std::map<QString, QString> products;
    // QDir takes an empty path as the current directory, so a run without a folder must stop here.
    if (folder.isEmpty())
        return products;
    QDirIterator it(folder,
                    {QStringLiteral("*.csv"), QStringLiteral("*.tif"), QStringLiteral("*.laz"), QStringLiteral("*.las"),
                     QStringLiteral("*.gpkg"), QStringLiteral("*.geojson")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // The words are looked for in the whole relative path, folders included and in any case:
        // "Reports/a.csv" is left out just as "a_report.csv" is. Using the relative path keeps a
        // word in a parent folder's name from excluding everything.
        bool excluded = false;
        for (const char* word : {"Cache", "report", "manifest", "sample_"})
            excluded = excluded || relative.contains(QLatin1String(word), Qt::CaseInsensitive);
        if (!excluded)
            products[relative] = path;
    }
    return products;
}

// The first file of that name below `folder`; empty when there is none.
QString findFile(const QString& folder, const QString& name)
{
    if (folder.isEmpty())
        return QString();
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// The data rows of a CSV table below `folder` (the header is not counted);
// -1 when there is no such file or it cannot be read.
int csvRowCount(const QString& folder, const QString& name, QString* header = nullptr)
{
    // findFile returns an empty name when nothing matches, which the next test turns into -1
    // before any open is tried.
    QFile file(findFile(folder, name));
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // Skipping empty parts keeps the final line break from counting as a row: "h\na\nb\n" gives
    // three lines and so 2 rows. A file with no lines at all gives 0 - 1 = -1, the same as a
    // missing one.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (header)
        *header = lines.isEmpty() ? QString() : lines.first().trimmed();
    return static_cast<int>(lines.size()) - 1;
}

// One complete pass: new project, workflow, plan, run, then products and timings. Failures are
// recorded in the log where they happen, and both early returns record one first, so the caller
// only needs to test finished. The tool names are replaced by each pass.
AllToolsRunResult runPass(TarvikMainWindow& window, CheckResultLog& log, QStringList& tools, const QString& cloud,
                          const QString& polygonFile, const QString& idField, double tileSize, int tilesAtOnce,
                          const QString& outputFolder)
{
    AllToolsRunResult result;
    // The tile count and the time of day keep the two projects apart: with 4 tiles at 09:15:30 the
    // name is AllTools4_091530.
    const QString name =
        QStringLiteral("AllTools%1_%2").arg(tilesAtOnce).arg(QTime::currentTime().toString(QStringLiteral("HHmmss")));
    QString projectFile, projectFolder, error;
    if (!tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error)) {
        log.record(false, QStringLiteral("project ") + name + QStringLiteral(" is created: ") + error);
        return result;
    }
    {
        // The cloud is written into the project's state file before the project is opened, so that
        // opening finds it. The inner block ends the settings object, and sync writes the file
        // out, before openProject runs.
        QSettings state(QDir(projectFolder).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), QStringList{QFileInfo(cloud).absoluteFilePath()});
        state.setValue(QStringLiteral("display/pointCloudVisible"), true);
        state.sync();
    }
    window.resetToNewProject();
    window.openProject(projectFolder, projectFile, name);
    tarvikCheckPumpEvents(400);

    // The graph is built only after the project is open. An invalid graph is recorded as a
    // failure, but the pass still goes on to the run.
    if (window.workflowEditor) {
        tools = buildWorkflow(*window.workflowEditor, log, polygonFile, idField);
        std::string invalid;
        const bool valid = window.workflowEditor->validateNodeInputs(&invalid);
        log.record(valid, QStringLiteral("the workflow with %1 tools validates%2")
                              .arg(tools.size())
                              .arg(valid ? QString() : QStringLiteral(": ") + QString::fromStdString(invalid)));
    } else {
        log.record(false, QStringLiteral("the workflow with %1 tools validates: there is no workflow editor").arg(0));
    }
    if (CatalogWindow* panel = window.catalogPanel) {
        // No per-tile intermediate of an earlier run may be reused.
        if (panel->resumeCheck)
            panel->resumeCheck->setChecked(false);
        // Tile size and tile count go into the panel before the plan is built, so that the plan is
        // made with this pass's values.
        if (panel->tileSizeBox)
            panel->tileSizeBox->setValue(tileSize);
        if (panel->tilesAtOnceBox)
            panel->tilesAtOnceBox->setValue(tilesAtOnce);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    }
    // The log may already hold lines of earlier work, such as the first pass. Its present length
    // is remembered so that only what this run appends is read; a log that does not exist yet has
    // size 0 and is read from the start.
    const qint64 logSize = QFileInfo(window.appLogPath).size();

    // The colour mode and value range are taken just before the run and again just after it, to
    // show whether the run disturbed the display of the loaded cloud.
    QtSceneModel& scene = *window.sceneModel;
    const int modeBefore = scene.colorMode;
    double lowBefore = 0.0, highBefore = 0.0;
    const bool validBefore = scene.colorValueRange(lowBefore, highBefore);

    QElapsedTimer timer;
    timer.start();
    // The elapsed time and all the reading below rely on this call coming back only when the run
    // is over.
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    result.seconds = static_cast<double>(timer.elapsed()) / 1000.0;

    const int modeAfter = scene.colorMode;
    double lowAfter = 0.0, highAfter = 0.0;
    const bool validAfter = scene.colorValueRange(lowAfter, highAfter);
    // The limits may move by one percent of the range's width: for 100 to 300 that is 2.0 at
    // either end. The small floor keeps the tolerance above zero when the range is flat.
    const double tolerance = std::max(0.01 * std::fabs(highBefore - lowBefore), 0.000001);
    // The limits are compared only if there was a valid range before the run; without one it is
    // enough that there is none afterwards and that the mode is unchanged.
    log.record(modeAfter == modeBefore && validAfter == validBefore &&
                   (!validBefore ||
                    (std::fabs(lowAfter - lowBefore) <= tolerance && std::fabs(highAfter - highBefore) <= tolerance)),
               QStringLiteral("%1 tile(s) at a time: the point cloud keeps its colours through the run (colour mode "
                              "%2 -> %3, colour range %4..%5 -> %6..%7)")
                   .arg(tilesAtOnce)
                   .arg(modeBefore)
                   .arg(modeAfter)
                   .arg(fixed(lowBefore, 2), fixed(highBefore, 2), fixed(lowAfter, 2), fixed(highAfter, 2)));

    if (!tarvikCatalogRunSummary(window).reachedEnd) {
        log.record(false, QStringLiteral("%1 tile(s) at a time: the Catalog run reaches the end").arg(tilesAtOnce));
        return result;
    }
    QFile runLog(window.appLogPath);
    if (runLog.open(QIODevice::ReadOnly | QIODevice::Text)) {
        runLog.seek(std::max<qint64>(logSize, 0));
        tarvikAllToolsReadLogLines(QString::fromUtf8(runLog.readAll()), result.times);
    }
    result.runFolder = window.catalogRunFolder;
    result.products = listProducts(result.runFolder);
    result.finished = true;
    return result;
}

} // namespace

// Sorts log lines into phase lines, stages that ran in parallel and tools that ran in the tile
// loop. It adds to what is already in times and clears nothing, so a caller that wants one run
// alone passes a fresh object.
void tarvikAllToolsReadLogLines(const QString& text, AllToolsTimes& times)
{
    // Matches, for example, "Tile 3 | parallel stages | A 1.5 s, B 0.2 s (cached) | 1.7 s" and
    // captures the list between the bars. The pattern is not tied to the line start, so a prefix
    // before "Tile" does no harm.
    static const QRegularExpression parallel(QStringLiteral("Tile \\d+ \\| parallel stages \\| (.*) \\| [0-9.]+ s"));
    // Applied to one piece of that list. The name may contain spaces, as it reaches up to the
    // number before the "s": "A b 0.2 s (cached)" gives "A b" and 0.2. Cached stages count as
    // tiles too.
    static const QRegularExpression stage(QStringLiteral("(.+?) ([0-9.]+) s( \\(cached\\))?$"));
    // Matches a line with a single tool, such as "Tile 3 | A | 0.4 s". The name cannot contain a
    // bar, so the longer list lines do not fit.
    static const QRegularExpression tool(QStringLiteral("Tile \\d+ \\| ([^|]+) \\| ([0-9.]+) s$"));
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Keeps the text from the marker on and drops whatever stands before it in the line.
        const qsizetype phase = line.indexOf(QLatin1String("Catalog time |"));
        if (phase >= 0)
            times.phaseLines << line.mid(phase);
        if (const QRegularExpressionMatch m = parallel.match(line); m.hasMatch()) {
            for (const QString& piece : m.captured(1).split(QStringLiteral(", "))) {
                const QRegularExpressionMatch s = stage.match(piece.trimmed());
                if (!s.hasMatch())
                    continue;
                // Seconds are summed over the tiles, so with several tiles at once the total can
                // exceed the wall time of the run. A name seen for the first time starts from
                // zero.
                times.parallelSeconds[s.captured(1)] += s.captured(2).toDouble();
                ++times.parallelTiles[s.captured(1)];
            }
        } else if (const QRegularExpressionMatch t = tool.match(line);
                   t.hasMatch() && !line.contains(QLatin1String("parallel"))) {
            const QString name = t.captured(1).trimmed();
            times.tileLoopSeconds[name] += t.captured(2).toDouble();
            ++times.tileLoopTiles[name];
        }
    }
}

// Turns each feature into one line of text, its field values followed by its geometry as WKT, so
// that two vector files can be compared by content. Feature ids, field names and layer names are
// not part of the text. A file that cannot be opened gives an empty list.
QStringList tarvikAllToolsVectorFeatureRows(const QString& path)
{
    QStringList rows;
    ensure_gdal_registered();
    GDALDatasetH dataset = GDALOpenEx(path.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr,
                                      nullptr);
    if (!dataset)
        return rows;
    for (int l = 0; l < GDALDatasetGetLayerCount(dataset); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(dataset, l);
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            QString row;
            for (int f = 0; f < OGR_F_GetFieldCount(feature); ++f)
                row += QString::fromUtf8(OGR_F_GetFieldAsString(feature, f)) + QLatin1Char('|');
            // The geometry still belongs to the feature and must not be freed here. The exported
            // text belongs to the caller and is released with CPLFree, which accepts null if the
            // export gave nothing.
            if (OGRGeometryH geometry = OGR_F_GetGeometryRef(feature)) {
                char* wkt = nullptr;
                if (OGR_G_ExportToWkt(geometry, &wkt) == OGRERR_NONE && wkt)
                    row += QString::fromUtf8(wkt);
                CPLFree(wkt);
            }
            rows << row;
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(dataset);
    // Sorted because tiles finishing in another order may write the same features in another
    // order, which is not to count as a difference.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Decides whether two products hold the same data, and leaves the reason in note if not. The kind
// of file is taken from the first path alone; the caller passes two files with the same relative
// path.
bool tarvikAllToolsSameProduct(const QString& first, const QString& second, QString& note)
{
    note.clear();
    if (first.endsWith(QLatin1String(".gpkg"), Qt::CaseInsensitive) ||
        first.endsWith(QLatin1String(".geojson"), Qt::CaseInsensitive)) {
        // Vector files are compared feature by feature, since a GeoPackage can differ in its
        // bytes, for instance in stored times, with the same features inside. The note gives
        // counts only, so "5 vs 5 feature(s)" means that the contents differ.
        const QStringList a = tarvikAllToolsVectorFeatureRows(first), b = tarvikAllToolsVectorFeatureRows(second);
        if (a == b)
            return true;
        note = QStringLiteral("%1 vs %2 feature(s)").arg(a.size()).arg(b.size());
        return false;
    }
    // Tables, rasters and point clouds (LAS as LAZ) compare as the parallel
    // check's products do.
    const ProductComparison compared = tarvikCompareCatalogProducts(first, second);
    note = compared.detail;
    // A comparison that reports any detail counts as different, even if it calls the files
    // identical.
    return compared.identical && note.isEmpty();
}

bool tarvikRunCatalogAllToolsCheck(TarvikMainWindow& window, const QString& cloud, const QString& polygonFile,
                                   const QString& idField, double tileSize, int tilesAtOnce,
                                   const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("catalog_all_tools_check.txt"));
    // A modal box would hold up the run command for good, with nobody there to answer it. The
    // timer keeps firing inside the box's own event loop and answers it. It is declared after the
    // log its handler writes to, so it is destroyed first.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] {
        tarvikCheckEachMessageBox([&log](QMessageBox& box) {
            // The run's own completion box is expected; any other is noted,
            // on one line of the result file.
            if (box.windowTitle() != QLatin1String("TarvikFlow + Catalog"))
                log.info(tarvikMessageBoxLine(box).replace(QLatin1Char('\n'), QLatin1Char(' ')));
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    window.show();
    tarvikCheckPumpEvents(200);
    // The trace serves this check alone: whatever the switch was before the
    // check (unset, empty or a value the user chose) it is again afterwards.
    const bool traceWasSet = qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE");
    const QByteArray traceBefore = qgetenv("TARVIK_CATALOG_TRACE");
    const auto restoreTrace = [&] {
        if (traceWasSet)
            qputenv("TARVIK_CATALOG_TRACE", traceBefore);
        else
            qunsetenv("TARVIK_CATALOG_TRACE");
    };
    qputenv("TARVIK_CATALOG_TRACE", "1");

    QStringList tools;
    // The run with one tile at a time is the reference. Both passes get the same inputs and tile
    // size, so the number of tiles at once is the only setting that differs.
    const AllToolsRunResult one =
        runPass(window, log, tools, cloud, polygonFile, idField, tileSize, 1, outputFolder);
    const AllToolsRunResult many =
        runPass(window, log, tools, cloud, polygonFile, idField, tileSize, tilesAtOnce, outputFolder);
    // Without two complete runs there is nothing to compare. The pass that stopped has already
    // recorded its failure, so the result file still tells why.
    if (!one.finished || !many.finished) {
        boxes.stop();
        // Nothing else of the window is reset on this path.
        restoreTrace();
        // The verdict file is what the check is run for.
        return log.write() && log.passed();
    }

    log.info(QStringLiteral("time with 1 tile at a time: %1 s; with %2 at a time: %3 s")
                 .arg(fixed(one.seconds, 1))
                 .arg(tilesAtOnce)
                 .arg(fixed(many.seconds, 1)));
    for (const QString& line : many.times.phaseLines)
        log.info(QStringLiteral("%1 at a time | %2").arg(tilesAtOnce).arg(line));
    log.info(QStringLiteral("where each tool ran with %1 tiles at a time (total seconds over all tiles):").arg(tilesAtOnce));
    QStringList slow;
    for (const QString& tool : tools) {
        // The timings from here on are information and do not affect the verdict. A tool can show
        // up in both steps, for example when some of its tiles were worked on in the loop.
        const double p = valueOr0(many.times.parallelSeconds, tool);
        const double s = valueOr0(many.times.tileLoopSeconds, tool);
        log.info(QStringLiteral("  %1 | step 1 (parallel): %2 s over %3 tile(s) | step 2 (tile loop): %4 s over %5 tile(s)")
                     .arg(tool, -34)
                     .arg(fixed(p, 1))
                     .arg(valueOr0(many.times.parallelTiles, tool))
                     .arg(fixed(s, 1))
                     .arg(valueOr0(many.times.tileLoopTiles, tool)));
        // A tool is listed from a total of one second over all tiles: 0.9 s stays out, 1.0 s is
        // in.
        if (s >= 1.0)
            slow << QStringLiteral("%1 (%2 s)").arg(tool, fixed(s, 1));
    }
    log.info(slow.isEmpty() ? QStringLiteral("tools still computing in the tile loop: no tool spends a second or more in "
                                             "the tile loop")
                            : QStringLiteral("tools still computing in the tile loop: ") + slow.join(QStringLiteral(", ")));

    // The products are held in maps sorted by path, so the two lists are equal exactly when the
    // sets of paths are. The test for an empty list keeps two runs that wrote nothing from
    // passing.
    std::vector<QString> pathsOne, pathsMany;
    for (const auto& entry : one.products)
        pathsOne.push_back(entry.first);
    for (const auto& entry : many.products)
        pathsMany.push_back(entry.first);
    log.record(pathsOne == pathsMany && !pathsOne.empty(),
               QStringLiteral("both runs write the same %1 product file(s)").arg(one.products.size()));

    int identical = 0;
    QStringList different;
    for (const auto& [relative, path] : one.products) {
        const auto other = many.products.find(relative);
        // A file that only one run wrote is passed over here, as the comparison of the path lists
        // has already failed on it.
        if (other == many.products.end())
            continue;
        QString note;
        if (tarvikAllToolsSameProduct(path, other->second, note))
            ++identical;
        else
            different << relative + (note.isEmpty() ? QString() : QStringLiteral(" (") + note + QLatin1Char(')'));
    }
    log.record(different.isEmpty() && identical > 0,
               QStringLiteral("every product is identical with 1 and %1 tile(s) at a time: %2 of %3 file(s)%4")
                   .arg(tilesAtOnce)
                   .arg(identical)
                   .arg(one.products.size())
                   .arg(different.isEmpty() ? QString()
                                            : QStringLiteral(" | different: ") + different.join(QStringLiteral("; "))));

    QString header;
    const int treeRows = csvRowCount(many.runFolder, QStringLiteral("tree_metrics.csv"), &header);
    const int listRows = csvRowCount(many.runFolder, QStringLiteral("final_individual_trees.csv"));
    const bool sameColumns = header == QString::fromStdString(tree_metrics_csv_header());
    // At least one tree is required because two missing tables would both count as -1 and so agree
    // with each other.
    log.record(treeRows >= 1 && listRows == treeRows && sameColumns,
               QStringLiteral("the Catalog writes the crown metrics of Tree Metrics: tree_metrics.csv with %1 tree(s), "
                              "the tree list %2, columns as a single-file run: %3")
                   .arg(treeRows)
                   .arg(listRows)
                   .arg(sameColumns ? QStringLiteral("yes") : QStringLiteral("no")));

    // The two tables are copied beside the result file because the project folders may be deleted
    // below. A file of that name already there is left as it is.
    for (const QString name : {QStringLiteral("tree_metrics.csv"), QStringLiteral("final_individual_trees.csv")}) {
        const QString found = findFile(many.runFolder, name);
        const QString target = QDir(outputFolder).filePath(name);
        if (!found.isEmpty() && !QFileInfo::exists(target))
            QFile::copy(found, target);
    }

    // The projects are cleared away only after a full pass, so that a failed check leaves its runs
    // to be looked at. Setting TARVIK_CHECK_KEEP, even to an empty value, keeps them in any case.
    if (log.passed() && !qEnvironmentVariableIsSet("TARVIK_CHECK_KEEP")) {
        const QString outputRoot = QDir(outputFolder).absolutePath();
        for (const AllToolsRunResult* run : {&one, &many}) {
            QDir project(run->runFolder);
            // The project folder is taken to be two levels above the run folder: P/a/b leads to P.
            // If either step up fails, the run is left alone.
            if (!project.cdUp() || !project.cdUp())
                continue;
            const QString projectPath = project.absolutePath();
            // The logs are saved before the folder goes. The project name in front keeps files of
            // the same name from the two passes apart.
            for (const QFileInfo& file : QDir(project.filePath(QStringLiteral("Logs"))).entryInfoList(QDir::Files))
                QFile::copy(file.absoluteFilePath(),
                            QDir(outputFolder).filePath(project.dirName() + QLatin1Char('_') + file.fileName()));
            // Only a project the check made inside its own folder is removed.
            if (projectPath.startsWith(outputRoot + QLatin1Char('/')))
                QDir(projectPath).removeRecursively();
        }
    }

    if (window.catalogPanel && window.catalogPanel->tilesAtOnceBox)
        window.catalogPanel->tilesAtOnceBox->setValue(1);
    restoreTrace();
    boxes.stop();
    // The file is written first, since with the two operands swapped a failed check would skip the
    // write.
    return log.write() && log.passed();
}

} // namespace tarvik
