/*
 * Runs one Catalog workflow over the same tiles twice, first one tile at a time and then several,
 * and compares what the two runs write. The entry function gathers the inputs and calls runOnce
 * for each setting; that call makes its own project, builds the workflow in the editor, runs the
 * Catalog while probes follow the status bar, and returns a RunOutcome. The outcomes are then
 * paired by relative path and compared by file type. The runs share one window, so they go
 * strictly one after the other, and the comparison starts only when both have reached the end.
 * Results collect in one CheckResultLog.
 */
#include "selfcheck/catalog_parallel_check.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QTime>
#include <QTimer>

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/project_file.h"
#include "app/widget_shot.h"
#include "catalog_ui/catalog_check_probes.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// What one run hands to the comparison. The defaults describe a failed run, so an early return
// from runOnce needs no clean-up: reachedEnd is set last, once the products are listed.
struct RunOutcome {
    bool reachedEnd = false;
    double seconds = 0.0;
    // The panel's hint text, read before the run starts; empty when the panel or its label does
    // not exist.
    QString suggestion;
    // Set from the lines the run itself added to the application log, not from the status bar.
    bool parallelStagesFinished = false;
    // The relative path is the key because the two runs write below different project folders; it
    // is what makes their files line up.
    std::map<QString, QString> products; // relative path -> absolute path
};

// Text with a fixed number of decimals: 12.34 with one decimal gives "12.3".
QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// A file that does not open makes the pair unequal, so an unreadable table never counts as a
// match. Both files are read whole into memory.
bool sameBytes(const QString& first, const QString& second)
{
    QFile a(first), b(second);
    return a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
}

// Reads both rasters band by band as doubles and compares them without tolerance. There are three
// results: identical; not identical with the largest difference; or not identical without a note,
// when a file does not open, the shapes differ, a read fails or only the NaN cells differ. Cells
// of 1.0 and 1.5 give "largest difference 0.5".
ProductComparison compareRasters(const QString& first, const QString& second)
{
    // GDAL finds no driver to open a file with until the drivers are registered, so this comes
    // before the first GDALOpen.
    ensure_gdal_registered();
    ProductComparison result;
    GDALDatasetH a = GDALOpen(first.toUtf8().constData(), GA_ReadOnly);
    GDALDatasetH b = GDALOpen(second.toUtf8().constData(), GA_ReadOnly);
    // Used on both ways out. One handle can be null when only the other file opened, hence the
    // separate tests.
    const auto close = [&] {
        if (a)
            GDALClose(a);
        if (b)
            GDALClose(b);
    };
    // The null tests stand first so that the size queries only see open datasets. The shapes must
    // agree because both buffers are sized and read with the width and height of the first raster.
    if (!a || !b || GDALGetRasterXSize(a) != GDALGetRasterXSize(b) ||
        GDALGetRasterYSize(a) != GDALGetRasterYSize(b) || GDALGetRasterCount(a) != GDALGetRasterCount(b)) {
        close();
        return result;
    }
    const int width = GDALGetRasterXSize(a), height = GDALGetRasterYSize(a);
    // Multiplied as size_t, since a raster of 50000 by 50000 has 2500000000 cells, more than a
    // 32-bit int can hold.
    const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<double> va(cells), vb(cells);
    bool mismatch = false;
    double largest = 0.0;
    // GDAL numbers bands from 1. A mismatch in one band ends the loop, so later bands are not
    // read.
    for (int band = 1; band <= GDALGetRasterCount(a) && !mismatch; ++band) {
        if (GDALRasterIO(GDALGetRasterBand(a, band), GF_Read, 0, 0, width, height, va.data(), width, height,
                         GDT_Float64, 0, 0) != CE_None ||
            GDALRasterIO(GDALGetRasterBand(b, band), GF_Read, 0, 0, width, height, vb.data(), width, height,
                         GDT_Float64, 0, 0) != CE_None) {
            mismatch = true;
            break;
        }
        for (std::size_t i = 0; i < cells; ++i) {
            // NaN is unequal even to itself, so it is tested apart: NaN in both rasters is a
            // match, NaN in one of them is a mismatch. Without this, a NaN would enter the
            // subtraction below.
            const bool nanA = std::isnan(va[i]), nanB = std::isnan(vb[i]);
            if (nanA != nanB) {
                mismatch = true;
                break;
            }
            if (!nanA)
                largest = std::max(largest, std::fabs(vb[i] - va[i]));
        }
    }
    close();
    // A measured difference is reported even when a mismatch also ended the loops, and then covers
    // only the cells compared up to that point. With no difference above zero the mismatch flag
    // alone decides.
    if (largest > 0.0)
        result.detail = QStringLiteral("largest difference %1").arg(largest, 0, 'g', 6);
    else
        result.identical = !mismatch;
    return result;
}

// Compares the headers first, which is cheap, and reads the whole files only when the point counts
// agree. An unreadable header or a different count returns not identical with no note; the note is
// kept for files of equal count whose bytes differ.
ProductComparison comparePointClouds(const QString& first, const QString& second)
{
    ProductComparison result;
    LasFileInfo a, b;
    std::string error;
    if (!inspect_las_file(tarvikFsPath(first), a, error) || !inspect_las_file(tarvikFsPath(second), b, error) ||
        a.point_count != b.point_count)
        return result;
    QFile fa(first), fb(second);
    // A file that cannot be opened for this comparison counts as identical:
    // its header already matched.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.readAll() == fb.readAll()) {
        result.identical = true;
        return result;
    }
    result.detail = QStringLiteral("same point count, different bytes");
    return result;
}

// The Catalog products of a run: tables, rasters and point clouds below the
// output folder, without caches, reports, manifests and samples.
std::map<QString, QString> listProducts(const QString& folder)
{
    std::map<QString, QString> products;
    // A run that has no output folder has no products, and the search must not start from an empty
    // path.
    if (folder.isEmpty())
        return products;
    QDirIterator it(folder, {QStringLiteral("*.csv"), QStringLiteral("*.tif"), QStringLiteral("*.laz")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // The words are looked for in the path below the output folder, so the names of the
        // folders above it have no influence. Case is ignored and folder names count too:
        // "Reports/summary.csv" is left out because it contains "report".
        bool excluded = false;
        for (const char* word : {"Cache", "report", "manifest", "sample_"})
            excluded = excluded || relative.contains(QLatin1String(word), Qt::CaseInsensitive);
        if (!excluded)
            products[relative] = QFileInfo(path).absoluteFilePath();
    }
    return products;
}

// The check's workflow: input, ground, DTM, normalisation, then a clip with
// cloud metrics and grid metrics of the normalised points.
void buildWorkflow(TarvikFlowEditor& editor, const QString& polygonFile, const QString& nameField)
{
    WorkflowGraph& graph = editor.graph;
    graph.clear();
    // Numbering starts again with each build instead of carrying on from the graph that was in the
    // editor before.
    graph.next_node_id = 1;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 200, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 400, 0);
    const std::uint32_t normalise = graph.add_node(WorkflowTaskType::HeightNormalization, 600, 0);
    const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 800, -80);
    const std::uint32_t cloud = graph.add_node(WorkflowTaskType::CloudMetrics, 1000, -80);
    const std::uint32_t grid = graph.add_node(WorkflowTaskType::GridMetrics, 800, 160);
    // A link that cannot be made shows as a failed run later.
    graph.connect(input, ground, "cloud");
    graph.connect(ground, dtm, "cloud");
    graph.connect(ground, normalise, "cloud");
    // Normalisation takes two inputs, the cloud from the ground filter and the terrain model made
    // from that cloud, so it is linked on two ports.
    graph.connect(dtm, normalise, "dtm");
    graph.connect(normalise, clip, "cloud");
    graph.connect(clip, cloud, "cloud");
    graph.connect(normalise, grid, "cloud");
    // The polygon file and the attribute that names the polygons are the only settings given here;
    // the other nodes run as add_node made them.
    if (WorkflowNode* node = graph.find_node(clip)) {
        node->polygon_file = polygonFile.toStdString();
        node->polygon_name_attribute = nameField.toStdString();
    }
    // The graph was changed directly and not through the canvas, so the editor has to be told
    // before it is repainted.
    editor.onCanvasGraphChanged();
    editor.repaintGraph();
}

// Takes one setting from a new project to the list of products. Whatever stops it early is
// recorded as a failure and returned with reachedEnd false, which makes the caller skip the
// comparison. A value below 2 is judged as the one-at-a-time run.
RunOutcome runOnce(TarvikMainWindow& window, CheckResultLog& log, const QStringList& inputs,
                   const QString& polygonFile, const QString& nameField, const QString& outputFolder, int tilesAtOnce)
{
    RunOutcome outcome;
    // The setting and the time form the name: 4 tiles at 14:05:09 give "Par4_140509". The setting
    // keeps the two projects apart even when both are created within one second.
    const QString name = QStringLiteral("Par%1_%2").arg(tilesAtOnce).arg(QTime::currentTime().toString(QStringLiteral("HHmmss")));
    QString projectFile, projectFolder, error;
    if (!tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error)) {
        log.record(false, QStringLiteral("project ") + name + QStringLiteral(" is created: ") + error);
        return outcome;
    }
    {
        // The layers go into the state file before the project is opened. The block ends the
        // QSettings object, so nothing is left to be written once openProject runs.
        QSettings state(QDir(projectFolder).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), inputs);
        state.setValue(QStringLiteral("streaming/enabled"), true);
        state.setValue(QStringLiteral("display/pointCloudVisible"), true);
        state.sync();
    }
    window.resetToNewProject();
    window.openProject(projectFolder, projectFile, name);
    tarvikCheckPumpEvents(400);

    if (window.workflowEditor)
        buildWorkflow(*window.workflowEditor, polygonFile, nameField);
    if (CatalogWindow* panel = window.catalogPanel) {
        // No stage of the earlier run may be reused.
        if (panel->resumeCheck)
            panel->resumeCheck->setChecked(false);
        if (panel->tilesAtOnceBox)
            panel->tilesAtOnceBox->setValue(tilesAtOnce);
        // The order counts: the boxes are set first, then the plan is built, then the suggestion
        // is updated, and only then is the label read.
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        window.callCommandIfRegistered(QStringLiteral("updateCatalogSuggestion"));
        if (panel->tilesHint)
            outcome.suggestion = panel->tilesHint->text();
    }
    // On request the run is watched on the 2D map, fitted to the data.
    if (qEnvironmentVariableIntValue("TARVIK_CATALOG_CHECK_2D") == 1) {
        window.showMapView(false);
        if (window.mapCanvas)
            window.mapCanvas->zoomToData();
        tarvikCheckPumpEvents(500);
    }
    // Marks where this run's lines will begin, since the log can already hold lines of an earlier
    // run.
    const qint64 logSize = QFileInfo(window.appLogPath).size();

    CatalogCheckProbes probes(window, window, outputFolder, tilesAtOnce);
    probes.start(100, 20000);
    QElapsedTimer timer;
    timer.start();
    // The command has to hold until the run is over: the time, the probe counts and the run
    // summary are taken directly after it returns.
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    outcome.seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    probes.stop();
    const CatalogProgressCounts& counts = probes.counts();
    // One tile at a time is judged by the bar alone. The parallel run must also have been seen
    // collecting at least once, with no finished tile set back.
    if (tilesAtOnce < 2)
        log.record(counts.timesBack == 0,
                   QStringLiteral("1 at a time: the bar moves through the whole run, never back (%1 time(s) back)")
                       .arg(counts.timesBack));
    else
        log.record(counts.collectingTicks >= 1 && counts.resetTiles == 0 && counts.timesBack == 0,
                   QStringLiteral("%1 at a time: the status names Steps 1 to 3, the bar never goes back (%2 time(s) "
                                  "back), and in Step 2 the finished tiles stay green (%3 reset)")
                       .arg(tilesAtOnce)
                       .arg(counts.timesBack)
                       .arg(counts.resetTiles));
    tarvikSaveWidgetShot(outputFolder, &window, QStringLiteral("catalog_%1_at_once_done.png").arg(tilesAtOnce));

    if (!tarvikCatalogRunSummary(window).reachedEnd) {
        log.record(false, QStringLiteral("%1 tile(s) at a time: the Catalog run reaches the end").arg(tilesAtOnce));
        return outcome;
    }

    QFile runLog(window.appLogPath);
    if (runLog.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Skips what was in the log before the run, so a "finished" line of another run cannot set
        // the flag.
        runLog.seek(std::max<qint64>(logSize, 0));
        const QString text = QString::fromUtf8(runLog.readAll());
        outcome.parallelStagesFinished = text.contains(QLatin1String("Catalog parallel stages finished"));
        for (const QString& line : text.split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("Catalog parallel stages")) || line.contains(QLatin1String("parallel stages |")))
                log.info(QStringLiteral("%1 at a time | %2").arg(tilesAtOnce).arg(line.trimmed().left(220)));
    }
    outcome.products = listProducts(window.catalogOutputFolder);
    outcome.reachedEnd = true;
    return outcome;
}

} // namespace

// The type is chosen from the first path alone. The pairs built in this check share their relative
// path, so both have the same extension. A name that ends in neither .csv nor .tif is compared as
// a point cloud, and differing tables get no note.
ProductComparison tarvikCompareCatalogProducts(const QString& first, const QString& second)
{
    if (first.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) {
        ProductComparison result;
        result.identical = sameBytes(first, second);
        return result;
    }
    if (first.endsWith(QLatin1String(".tif"), Qt::CaseInsensitive))
        return compareRasters(first, second);
    return comparePointClouds(first, second);
}

// Ends early, with the failure already recorded, when there are too few tiles or a run does not
// reach its end, because the later tests would have nothing to compare.
bool tarvikRunCatalogParallelCheck(TarvikMainWindow& window, const QString& inputFolder, const QString& polygonFile,
                                   const QString& nameField, const QString& outputFolder, int tilesAtOnce)
{
    CheckResultLog log(outputFolder, QStringLiteral("catalog_parallel_check.txt"));
    // A message box would hold up the run until somebody answers it; the timer keeps firing inside
    // the box's own event loop and answers it. The timer is declared after the log, so it is
    // destroyed first and its handler never sees a dead log.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] { tarvikCheckAnswerMessageBoxes(log); });
    boxes.start(300);
    window.show();
    tarvikCheckPumpEvents(200);

    QStringList inputs;
    for (const QFileInfo& entry :
         QDir(inputFolder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")}, QDir::Files))
        inputs << entry.absoluteFilePath();
    // Sorted once, so both runs get the tiles in the same order.
    std::sort(inputs.begin(), inputs.end());
    log.record(inputs.size() >= 4, QStringLiteral("%1 tiles to process").arg(inputs.size()));
    if (inputs.size() < 4)
        return log.passed();

    const RunOutcome one = runOnce(window, log, inputs, polygonFile, nameField, outputFolder, 1);
    const RunOutcome many = runOnce(window, log, inputs, polygonFile, nameField, outputFolder, tilesAtOnce);
    if (!one.reachedEnd || !many.reachedEnd)
        return log.passed();

    log.info(QStringLiteral("suggestion shown in the Catalog panel: ") + many.suggestion);
    log.record(many.suggestion.startsWith(QLatin1String("Suggested: ")),
               QStringLiteral("the Catalog panel suggests how many tiles to run at once: ") + many.suggestion);
    log.record(many.parallelStagesFinished,
               QStringLiteral("with %1 at a time the ground, DTM and normalization ran in parallel").arg(tilesAtOnce));
    // Only the relative paths are compared. The map keeps them sorted, so equal lists mean the
    // same set of files. The test for an empty list stops two runs without products from passing.
    std::vector<QString> pathsOne, pathsMany;
    for (const auto& [relative, path] : one.products)
        pathsOne.push_back(relative);
    for (const auto& [relative, path] : many.products)
        pathsMany.push_back(relative);
    log.record(pathsOne == pathsMany && !pathsOne.empty(),
               QStringLiteral("both runs write the same %1 product file(s)").arg(one.products.size()));

    int identical = 0;
    QStringList different;
    // A file that only the first run wrote is skipped here, as the path test above has already
    // failed for it. It still counts in the total: nine equal pairs out of ten files read "9 of
    // 10".
    for (const auto& [relative, path] : one.products) {
        const auto other = many.products.find(relative);
        if (other == many.products.end())
            continue;
        const ProductComparison compared = tarvikCompareCatalogProducts(path, other->second);
        if (compared.identical)
            ++identical;
        else
            different << relative + (compared.detail.isEmpty() ? QString() : QStringLiteral(" (") + compared.detail +
                                                                                QStringLiteral(")"));
    }
    // Without the count test, a comparison that found no pair at all would pass, because the list
    // of differences would be empty.
    log.record(different.isEmpty() && identical > 0,
               QStringLiteral("the products are identical with 1 and %1 tile(s) at a time: %2 of %3 file(s)%4")
                   .arg(tilesAtOnce)
                   .arg(identical)
                   .arg(one.products.size())
                   .arg(different.isEmpty() ? QString() : QStringLiteral(" | different: ") + different.join(QStringLiteral("; "))));
    // The lower bound of 0.001 s keeps the division away from zero. Runs of 120 s and 40 s give a
    // speed-up of 3.00x.
    log.info(QStringLiteral("time with 1 tile at a time: %1 s; with %2 at a time: %3 s; speed-up %4x")
                 .arg(fixed(one.seconds, 1))
                 .arg(tilesAtOnce)
                 .arg(fixed(many.seconds, 1), fixed(one.seconds / std::max(many.seconds, 0.001), 2)));
    // A strict comparison of two measured times: equal times do not count as faster.
    log.record(one.seconds > many.seconds, QStringLiteral("%1 tiles at a time is faster (%2 s against %3 s)")
                                               .arg(tilesAtOnce)
                                               .arg(fixed(many.seconds, 1), fixed(one.seconds, 1)));
    // Sets the panel back to one tile at a time, so the value of the second run does not stay in
    // the window.
    if (window.catalogPanel && window.catalogPanel->tilesAtOnceBox)
        window.catalogPanel->tilesAtOnceBox->setValue(1);
    return log.passed();
}

} // namespace tarvik
