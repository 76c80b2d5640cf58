// The final products phase of a desktop Catalog run: the rules of its merge
// dialog and timing lines, and a run on the four bcts tiles, offscreen, that
// measures plots across tile borders, writes the seamless terrain mosaic of a
// Slope node into the node's own folder and shows the merge dialog step by step.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "catalog/catalog_plan.h"
#include "catalog/catalog_pipeline.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_final_phase.h"
#include "catalog_ui/catalog_final_products.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "report/report_data.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/processing_report_job.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"

#include <QCheckBox>
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(CatalogFinalPhase, MergeDialogOnlyForARunThatReachedEveryTile)
{
    struct Case {
        bool stopped;
        std::uint64_t done;
        int failures;
        std::uint64_t total;
        bool wanted;
    };
    for (const Case& c : {Case{false, 4, 0, 4, true}, Case{false, 3, 1, 4, true}, Case{true, 4, 0, 4, false},
                          Case{false, 0, 4, 4, false}, Case{false, 3, 0, 10, false}})
        EXPECT_EQ(tarvikCatalogMergeDialogWanted(c.stopped, c.done, c.failures, c.total), c.wanted)
            << c.stopped << " " << c.done << " " << c.failures << " " << c.total;
    EXPECT_EQ(tarvikCatalogMergeDialogLabel(4, 4),
              QStringLiteral("Tile processing complete: 4/4. Final catalog products are still being merged and "
                             "written."));
    // The plan's value during the phase: 95 + percent / 20, at most 99, never back.
    EXPECT_EQ(tarvikCatalogFinalPhasePlanValue(-1, 0), 95);
    EXPECT_EQ(tarvikCatalogFinalPhasePlanValue(95, 68), 98);
    EXPECT_EQ(tarvikCatalogFinalPhasePlanValue(95, 100), 99);
    EXPECT_EQ(tarvikCatalogFinalPhasePlanValue(99, 5), 99);
    EXPECT_EQ(tarvikCatalogCollectedLine(4, 2, 150.0),
              QStringLiteral("Catalog step 2: the products of 4 tile(s) were collected from the parallel stages (their "
                             "stages came from the cache); the tile rasters were written by 2 writer thread(s)."));
    EXPECT_TRUE(tarvikCatalogCollectedLine(4, 2, 1260.0)
                    .endsWith(QStringLiteral("written by 2 writer thread(s), the last of them 1.3 s after the loop.")));
    EXPECT_TRUE(tarvikCatalogCollectedLine(1, 3, 201.0).endsWith(QStringLiteral(", the last of them 0.2 s after the loop.")));
    EXPECT_EQ(tarvikCatalogTimeLine(QStringLiteral("tile loop"), 12.345),
              QStringLiteral("Catalog time | tile loop | 12.35 s"));
    CatalogLapTimer laps;
    laps.lap(QStringLiteral("read 4 tile tables"));
    laps.lap(QStringLiteral("merge"));
    ASSERT_EQ(laps.laps().size(), 2);
    const QRegularExpression lap(QStringLiteral("^merge \\d+\\.\\d\\d s$"));
    EXPECT_TRUE(lap.match(laps.laps()[1]).hasMatch()) << laps.laps()[1].toStdString();
    EXPECT_TRUE(laps.laps()[0].startsWith(QStringLiteral("read 4 tile tables ")));
}

TEST(CatalogFinalPhase, PlotsComeFromTheLastClipElseTheLastCloudMetricsNode)
{
    WorkflowGraph graph;
    EXPECT_EQ(tarvikCatalogPolygonSource(graph), nullptr);
    const std::uint32_t first = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    const std::uint32_t second = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    EXPECT_EQ(tarvikCatalogPolygonSource(graph)->id, second);
    graph.find_node(second)->enabled = false;
    EXPECT_EQ(tarvikCatalogPolygonSource(graph)->id, first);
    const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 0, 0);
    graph.add_node(WorkflowTaskType::Clip, 0, 0);
    graph.nodes.back().enabled = false;
    EXPECT_EQ(tarvikCatalogPolygonSource(graph)->id, clip);

    const fs::path products = "/runs/Run/Products";
    EXPECT_EQ(tarvikCatalogNodeFolder(nullptr, products, QStringLiteral("Run"), "Slope"), products / "Slope");
    graph.find_node(first)->output_directory = "/elsewhere";
    EXPECT_EQ(tarvikCatalogNodeFolder(graph.find_node(first), products, QStringLiteral("Run_2"), "CloudMetrics"),
              fs::path("/elsewhere/Run_2"));
}

TEST(CatalogFinalPhase, ReportTakesTheGroundPointsTheTilesCounted)
{
    CatalogPlan plan;
    plan.tile_size = 100.0;
    CatalogPlanTile tile;
    tile.points = 10;
    tile.state = 3;
    plan.tiles = {tile};
    ReportData none;
    tarvikApplyCatalogReportStats(none, plan);
    EXPECT_FALSE(none.has_ground_classification);
    EXPECT_EQ(none.ground_points_used, 0u);
    ReportData report;
    tarvikApplyCatalogReportStats(report, plan, 250, 1000);
    EXPECT_TRUE(report.has_ground_classification);
    EXPECT_EQ(report.ground_points_used, 250u);
    EXPECT_DOUBLE_EQ(report.ground_points_pct, 25.0);
    EXPECT_DOUBLE_EQ(report.ground_pct, 25.0);
    EXPECT_DOUBLE_EQ(report.non_ground_pct, 75.0);
    EXPECT_EQ(report.tiles_processed, 1u);

    // The cache count is the run's; the mosaic area stays what the collector
    // read from the DTM's valid cells, not planned tiles times their size.
    ReportData cached;
    cached.mosaic_area_ha = 20.65;
    tarvikApplyCatalogReportStats(cached, plan, 0, 0, 1);
    EXPECT_EQ(cached.tiles_cached, 1u);
    EXPECT_DOUBLE_EQ(cached.mosaic_area_ha, 20.65);
    ReportData none_cached;
    tarvikApplyCatalogReportStats(none_cached, plan, 0, 0, 0);
    EXPECT_EQ(none_cached.tiles_cached, 0u);
    EXPECT_DOUBLE_EQ(none_cached.mosaic_area_ha, 0.0);   // shown as unavailable
}

TEST(CatalogFinalPhase, ReportNamesCachedStagesOnlyWhenTilesTookThem)
{
    const std::string cached = "Complete (includes cached tile stages)";
    ReportData report;
    report.workflow_nodes.resize(2);
    report.workflow_nodes[0].status = cached;
    report.workflow_nodes[1].status = "Failed";
    report.stages.resize(1);
    report.stages[0].status = cached;
    ReportData kept = report;
    tarvikCatalogReportCacheWords(kept, 2);
    EXPECT_EQ(kept.workflow_nodes[0].status, cached);
    EXPECT_EQ(kept.stages[0].status, cached);
    tarvikCatalogReportCacheWords(report, 0);
    EXPECT_EQ(report.workflow_nodes[0].status, "Complete");
    EXPECT_EQ(report.workflow_nodes[1].status, "Failed");
    EXPECT_EQ(report.stages[0].status, "Complete");
}

// The Input node of a Catalog report counts the collection, not the points
// on display, and says which of its parts picture the display.
TEST(CatalogFinalPhase, InputSnapshotCountsTheCollection)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    graph.find_node(input)->snapshot.facts = {{"Points in this stage snapshot", "2500000"}, {"Other", "x"}};
    std::vector<fs::path> sources;
    for (int i = 1; i <= 4; ++i)
        sources.push_back(first.parent_path() / ("bcts_" + std::to_string(i) + ".laz"));
    tarvikCatalogInputSnapshotCounts(graph, sources, 2500000);
    const auto& facts = graph.find_node(input)->snapshot.facts;
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_EQ(facts[0], (std::pair<std::string, std::string>("Points in the collection", "2834350")));
    EXPECT_EQ(facts[1], (std::pair<std::string, std::string>("Points on display (figure and class counts)", "2500000")));
    EXPECT_EQ(facts[2].first, "Other");
    EXPECT_NE(graph.find_node(input)->snapshot.source_note.find("every source of the collection"), std::string::npos);
}

// Plots that cannot be measured fail the step: a polygon file that does not
// load, or one without a polygon, would otherwise leave the Cloud metrics
// node done without its tables.
TEST(CatalogFinalPhase, PlotsThatCannotBeMeasuredFailTheStep)
{
    test::TempDir dir;
    // A line bounds no plot.
    const fs::path empty = dir.path() / "line.geojson";
    std::ofstream(empty) << "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":"
                            "{},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[885080,629380],[885120,"
                            "629380]]}}]}\n";
    const fs::path broken = dir.path() / "broken.geojson";
    std::ofstream(broken) << "{\"type\":\"FeatureColl";
    struct Case {
        fs::path file;
        const char* line;
    };
    for (const Case& c : {Case{empty, "Catalog polygon products failed: the file holds no polygon or plot: "},
                          Case{broken, "Catalog polygon products failed to load vector: "},
                          Case{dir.path() / "missing.geojson", "Catalog polygon products failed to load vector: "}}) {
        SCOPED_TRACE(c.file.filename().string());
        TarvikMainWindow window;
        QStringList log;
        window.logListener = [&](const QString& line) { log << line; };
        WorkflowGraph graph;
        const std::uint32_t node = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
        graph.find_node(node)->polygon_file = c.file.string();
        CatalogPipelineRun run;
        const CatalogPlotMetricsStep step =
            tarvikCatalogPlotCloudMetrics(window, graph, run, dir.path() / "Products", QStringLiteral("Run"), "");
        EXPECT_TRUE(step.ran);
        EXPECT_EQ(step.failures, 1);
        EXPECT_TRUE(step.products.isEmpty());
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const QString& l) { return l.startsWith(QString::fromUtf8(c.line)); }))
            << log.join('\n').toStdString();
        EXPECT_FALSE(fs::exists(dir.path() / "Products" / "CloudMetrics" / "plot_cloudmetrics.csv"));
    }
    // Without a polygon file the step does not run.
    TarvikMainWindow window;
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    CatalogPipelineRun run;
    EXPECT_FALSE(tarvikCatalogPlotCloudMetrics(window, graph, run, dir.path(), QStringLiteral("Run"), "").ran);
}

// The plot points the tiles collected measure the plots when they were
// collected for the very file the plots come from and the sources hold no
// colour (a point keeps 8 bits of it); otherwise the step measures the plots
// the other way.
TEST(CatalogFinalPhase, PlotPointsMeasureThePlotsTheyWereCollectedFor)
{
    test::TempDir dir;
    const fs::path plots = dir.path() / "plots.geojson";
    std::ofstream(plots) << "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":"
                            "{\"plot\":\"A\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[1000,2000],"
                            "[1020,2000],[1020,2020],[1000,2020],[1000,2000]]]}}]}\n";
    for (const int kind : {0, 1, 2}) {
        const bool same = kind == 0;
        SCOPED_TRACE(kind == 0 ? "same file" : kind == 1 ? "another file" : "coloured source");
        TarvikMainWindow window;
        QStringList log;
        window.logListener = [&](const QString& line) { log << line; };
        WorkflowGraph graph;
        const std::uint32_t node = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
        graph.find_node(node)->polygon_file = plots.string();
        CatalogPipelineRun run;
        run.transform.shift_x = -1000.0;
        run.transform.shift_y = -2000.0;
        run.transform.scale = 1.0;
        run.plot_vector_file = kind != 1 ? plots : dir.path() / "other.geojson";
        run.catalog.sources.emplace_back();
        run.catalog.sources.back().header.point_data_format = kind == 2 ? 3 : 1;
        CatalogPipelineTileResult tile;
        tile.ok = true;
        for (const float x : {5.0f, 15.0f, 25.0f}) {
            Point p;
            p.x = x;
            p.y = 10.0f;
            p.z = 12.5f;
            tile.plot_points.push_back(p);
        }
        run.results.push_back(std::move(tile));
        const fs::path products = dir.path() / ("case" + std::to_string(kind));
        const CatalogPlotMetricsStep step =
            tarvikCatalogPlotCloudMetrics(window, graph, run, products, QStringLiteral("Run"), "");
        EXPECT_TRUE(step.ran);
        const bool fromPoints = log.contains(QStringLiteral(
            "Catalog Cloud Metrics: computed from 3 normalized plot point(s) of the tiles (the heights of the Height "
            "Normalization step)."));
        EXPECT_EQ(fromPoints, same) << log.join('\n').toStdString();
        if (!same)
            continue;
        EXPECT_EQ(step.failures, 0);
        // Two of the three points lie in the plot.
        QFile table(QString::fromStdString((products / "CloudMetrics" / "plot_cloudmetrics.csv").string()));
        ASSERT_TRUE(table.open(QIODevice::ReadOnly));
        const QStringList rows = QString::fromUtf8(table.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[1].section(QLatin1Char(','), 2, 2), QStringLiteral("2")) << rows[1].toStdString();
    }
}

// The completion box says that the report is being written while a report
// job runs, and drops the note once the job is done.
TEST(CatalogFinalPhase, CompletionBoxNotesTheReportWhileItIsWritten)
{
    test::TempDir dir;
    TarvikMainWindow window;
    QMessageBox box(QMessageBox::Information, QStringLiteral("TarvikFlow + Catalog"), QStringLiteral("done"),
                    QMessageBox::Ok);
    tarvikShowCatalogReportNote(window, box);
    EXPECT_TRUE(box.informativeText().isEmpty());

    // The job waits in its last touch of the record until the test lets it go.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ProcessingReportJob job;
    job.runFolder = dir.path();
    job.htmlPath = dir.path() / "Reports" / "report.html";
    job.writeToolPages = false;
    job.extendReport = [release](ReportData&) {
        while (!release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    tarvikStartProcessingReport(window, std::move(job));
    ASSERT_EQ(tarvikRunningProcessingReports(window), 1);
    tarvikShowCatalogReportNote(window, box);
    EXPECT_EQ(box.informativeText(), QStringLiteral("The processing report is being written in the background (the "
                                                    "status bar shows its progress); you can keep working."));
    *release = true;
    EXPECT_TRUE(test::processEventsUntil([&] { return box.informativeText().isEmpty(); }, 300000));
    EXPECT_EQ(tarvikRunningProcessingReports(window), 0);
}

// A plot across the border of tiles 1 and 2 and one inside tile 1, in the
// tiles' CRS; "plot" names them.
void writePlots(const fs::path& path)
{
    std::ofstream out(path);
    out << "{\"type\":\"FeatureCollection\",\"features\":["
           "{\"type\":\"Feature\",\"properties\":{\"PLOT\":\"A7\"},\"geometry\":{\"type\":\"Polygon\","
           "\"coordinates\":[[[885110,629380],[885150,629380],[885150,629420],[885110,629420],[885110,629380]]]}},"
           "{\"type\":\"Feature\",\"properties\":{\"PLOT\":\"B2\"},\"geometry\":{\"type\":\"Polygon\","
           "\"coordinates\":[[[885110,629250],[885150,629250],[885150,629290],[885110,629290],[885110,629250]]]}}]}\n";
}

// A window with a strip across the four bcts tiles (60 m of their forest,
// 37 % of the points) and a workflow of ground, DTM, normalisation, a Slope
// node with its own output folder and a Cloud metrics node with its plots
// (inside the strip); it notes what the merge dialog shows.
struct PhaseRun {
    test::TempDir dir;
    std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    TarvikMainWindow window;
    QStringList log;
    QStringList dialogLabels; // each text the merge dialog showed, in order
    QString dialogTitle;
    QImage dialogShot; // the dialog as the plots are measured
    QTimer watch;
    WorkflowGraph g;
    std::uint32_t norm = 0, slope = 0, plots = 0;
    fs::path slopeFolder = dir.path() / "slope_out";

    PhaseRun()
    {
        window.logListener = [this](const QString& line) {
            log.append(line);
            watchDialog();
        };
        // Each step processes events once after it set its text: a zero
        // timer sees every text.
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [this] { watchDialog(); });
        watch.start();
        tarvikInstallCatalogPanel(window);
        tarvikInstallWorkflowRun(window);
        CatalogTerrainPipelineOptions defaults;
        defaults.apply_command_line_defaults();
        window.sceneModel->dtmParams = defaults.dtm;
        const std::uint32_t input = g.add_node(WorkflowTaskType::InputLas, 0, 0);
        const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
        const std::uint32_t dtm = g.add_node(WorkflowTaskType::Dtm, 0, 0);
        norm = g.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
        slope = g.add_node(WorkflowTaskType::Slope, 0, 0);
        plots = g.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
        g.connect(input, ground);
        g.connect(ground, dtm);
        g.connect(ground, norm);
        g.connect(dtm, norm);
        const fs::path plotFile = dir.path() / "plots.geojson";
        writePlots(plotFile);
        g.find_node(slope)->output_directory = slopeFolder.string();
        g.find_node(slope)->name = "Terrain slope";
        g.find_node(plots)->polygon_file = plotFile.string();
        g.find_node(plots)->polygon_name_attribute = "plot"; // matched without regard to case
        g.find_node(plots)->cloud_metrics.compute_lai = true;
        tarvikWorkflowRunSession(window).editor.graph = &g;
    }
    void watchDialog()
    {
        auto* dialog = window.findChild<QProgressDialog*>(QStringLiteral("CatalogMergeDialog"));
        if (!dialog || !dialog->isVisible())
            return;
        dialogTitle = dialog->windowTitle();
        if (auto* label = dialog->findChild<QLabel*>();
            label && (dialogLabels.isEmpty() || dialogLabels.back() != label->text()))
            dialogLabels << label->text();
        if (dialogShot.isNull() && !dialogLabels.isEmpty() &&
            dialogLabels.back().startsWith(QStringLiteral("Finalizing")))
            dialogShot = dialog->grab().toImage();
    }
    bool run()
    {
        if (!tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")))
            return false;
        window.catalogPanel->manualBufferBox->setValue(25.0);
        // Each file its own tile: the counts below are of the four files.
        window.catalogPanel->ownTilesCheck->setChecked(true);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        return true;
    }
};

TEST(CatalogFinalPhase, BctsRunMeasuresPlotsAndMosaicsTheSlopeStepByStep)
{
    PhaseRun r;
    if (r.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_TRUE(r.run());
    TarvikMainWindow& window = r.window;
    const QStringList& log = r.log;
    const test::TempDir& dir = r.dir;
    const fs::path& slopeFolder = r.slopeFolder;
    WorkflowGraph& g = r.g;
    const std::uint32_t plots = r.plots;
    const QStringList& dialogLabels = r.dialogLabels;
    const QImage& dialogShot = r.dialogShot;
    ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();

    const fs::path products = dir.path() / "tiles" / "Run" / "Products";
    const QStringList listed = window.catalogProductFiles;
    // Plot Cloud Metrics: both plots, named by their attribute, heights above
    // the tiles' DTM.
    const fs::path table = products / "CloudMetrics" / "plot_cloudmetrics.csv";
    QFile file(QString::fromStdString(table.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << table;
    const QStringList rows = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 3) << rows.join('\n').toStdString();
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("polygon_id,polygon_name,point_count,")));
    EXPECT_TRUE(rows[0].endsWith(QStringLiteral(",warnings")));
    // The features' own ids, from 0.
    EXPECT_TRUE(rows[1].startsWith(QStringLiteral("0,\"A7\","))) << rows[1].toStdString();
    EXPECT_TRUE(rows[2].startsWith(QStringLiteral("1,\"B2\","))) << rows[2].toStdString();
    EXPECT_GT(rows[1].section(QLatin1Char(','), 2, 2).toULongLong(), 1000u);
    for (const fs::path& f : {table, products / "CloudMetrics" / "plot_cloudmetrics_light_profiles.csv",
                              products / "CloudMetrics" / "plot_cloudmetrics.geojson"}) {
        EXPECT_TRUE(listed.contains(QString::fromStdString(f.string()))) << f;
        EXPECT_TRUE(fs::is_regular_file(f.string() + ".meta.json")) << f;
    }
    // The run normalises its tiles: the plots are measured from the plot
    // points the tiles collected, and no source is read again.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog Cloud Metrics: computed from ")) &&
               l.endsWith(QStringLiteral(" normalized plot point(s) of the tiles (the heights of the Height "
                                         "Normalization step)."));
    })) << log.join('\n').toStdString();
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog polygon products: ")) && l.contains(QStringLiteral("touch no plot"));
    }));
    EXPECT_EQ(g.find_node(plots)->run_state, 3);
    bool plotLayer = false;
    for (const VectorLayerRecord& layer : window.sceneModel->vectors)
        plotLayer = plotLayer || layer.path.endsWith(QStringLiteral("plot_cloudmetrics.geojson"));
    EXPECT_TRUE(plotLayer);

    // The Slope mosaic, blended across the buffers, in the node's folder.
    const fs::path finalSlope = slopeFolder / "Run" / "final_Slope.tif";
    EXPECT_TRUE(fs::is_regular_file(finalSlope));
    EXPECT_TRUE(listed.contains(QString::fromStdString(finalSlope.string())));
    EXPECT_TRUE(log.contains(QStringLiteral("Final Slope: feather-blended buffered overlaps and cropped to tile cores.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Final Catalog product: ") + QString::fromStdString(finalSlope.string())));
    bool slopeLayer = false;
    for (const RasterLayerRecord& raster : window.sceneModel->rasters)
        slopeLayer = slopeLayer || raster.name == QStringLiteral("Terrain slope Mosaic");
    EXPECT_TRUE(slopeLayer);

    // The merge dialog and its steps, in order.
    EXPECT_EQ(r.dialogTitle, QStringLiteral("Merging and writing final products"));
    const QStringList expected = {
        QStringLiteral("Tile processing complete: 4/4. Final catalog products are still being merged and written."),
        QStringLiteral("Finalizing catalog-wide polygon and Cloud Metrics products\u2026"),
        QStringLiteral("Writing final tree and raster products\u2026"),
        QStringLiteral("Writing reproducibility metadata\u2026"),
        QStringLiteral("Loading final products into the project\u2026")};
    int at = 0;
    for (const QString& label : dialogLabels)
        if (at < expected.size() && label == expected[at])
            ++at;
    EXPECT_EQ(at, expected.size()) << dialogLabels.join('|').toStdString();
    // The picture holds the label's text and the bar: dark pixels on the
    // light dialog face.
    ASSERT_FALSE(dialogShot.isNull());
    test::saveArtefact(dialogShot, QStringLiteral("catalog_merge_dialog"));
    int dark = 0;
    for (int y = 0; y < dialogShot.height(); ++y)
        for (int x = 0; x < dialogShot.width(); ++x)
            dark += qGray(dialogShot.pixel(x, y)) < 100;
    EXPECT_GT(dark, 200);
    auto* dialog = window.findChild<QProgressDialog*>(QStringLiteral("CatalogMergeDialog"));
    EXPECT_TRUE(dialog == nullptr || !dialog->isVisible());
    // The stages' timing lines.
    // The tile loop's stage is named by whether the parallel stages ran.
    const bool parallel = std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog time | step 2, collecting the products of each tile | "));
    });
    if (parallel)
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("Catalog step 2: the products of 4 tile(s) were collected from the "
                                               "parallel stages"));
        }));
    for (const char* stage : {parallel ? "step 2, collecting the products of each tile" : "tile loop",
                              "step 3, plot clips and Cloud Metrics", "step 3, DTM, CHM and terrain mosaics",
                              "step 3, canopy gaps, trees and Grid Metrics", "step 3, metadata, display and report"}) {
        const QString head = QStringLiteral("Catalog time | %1 | ").arg(QString::fromUtf8(stage));
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(head); }))
            << stage;
    }
    if (auto* box = window.findChild<QMessageBox*>(QStringLiteral("CatalogCompletionBox")))
        box->close();
}

// A run that normalises its tiles measures the plots on its own tile clouds:
// the Cloud metrics of each plot count the points the Clip of the same plot
// writes, with the classes of the run's ground filter and the heights the
// tiles were normalised to.
TEST(CatalogFinalPhase, PlotCloudMetricsOfANormalisingRunAgreeWithItsClips)
{
    PhaseRun r;
    if (r.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const WorkflowNode& metrics = *r.g.find_node(r.plots);
    const std::uint32_t clip = r.g.add_node(WorkflowTaskType::Clip, 0, 0);
    r.g.connect(r.norm, clip);
    r.g.find_node(clip)->polygon_file = metrics.polygon_file;
    r.g.find_node(clip)->polygon_name_attribute = metrics.polygon_name_attribute;
    r.g.find_node(clip)->tool_state_json = "{\"geometry\":1,\"separate\":true,\"display_outputs\":false}";
    ASSERT_TRUE(r.run());
    ASSERT_EQ(r.window.statusLabel->text(), QStringLiteral("Catalog processing complete"))
        << r.log.join('\n').toStdString();

    const fs::path products = r.dir.path() / "tiles" / "Run" / "Products";
    QFile file(QString::fromStdString((products / "CloudMetrics" / "plot_cloudmetrics.csv").string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 3) << rows.join('\n').toStdString();
    const QStringList header = rows[0].split(QLatin1Char(','));
    const qsizetype countAt = header.indexOf(QStringLiteral("point_count"));
    const qsizetype groundAt = header.indexOf(QStringLiteral("class_2_count"));
    const qsizetype zmaxAt = header.indexOf(QStringLiteral("zmax"));
    ASSERT_GE(countAt, 0);
    ASSERT_GE(groundAt, 0);
    ASSERT_GE(zmaxAt, 0);
    const double low = metrics.cloud_metrics.minimum_height, high = metrics.cloud_metrics.maximum_height;
    struct Plot {
        const char* name;
        const char* clip;
    };
    for (const Plot& plot : {Plot{"A7", "clip_0_A7.laz"}, Plot{"B2", "clip_1_B2.laz"}}) {
        SCOPED_TRACE(plot.name);
        const QStringList* row = nullptr;
        QStringList fields;
        for (qsizetype i = 1; i < rows.size(); ++i)
            if (rows[i].section(QLatin1Char(','), 1, 1) == QStringLiteral("\"%1\"").arg(QLatin1String(plot.name))) {
                fields = rows[i].split(QLatin1Char(','));
                row = &fields;
            }
        ASSERT_NE(row, nullptr);
        // The clip file's points within the metrics' height range.
        las::LasReader reader;
        const fs::path clipFile = products / "Clip" / plot.clip;
        ASSERT_TRUE(reader.open_reader(clipFile)) << clipFile;
        const las::LasHeader& h = reader.header();
        std::uint64_t count = 0, ground = 0;
        double zmax = -1e300;
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point());
            const las::LasPoint& p = reader.point();
            const double z = p.z * h.scale_z + h.offset_z;
            if (z < low || z > high)
                continue;
            ++count;
            const int cls = p.extended_point_type != 0 ? p.extended_classification : p.classification;
            ground += cls == 2;
            zmax = std::max(zmax, z);
        }
        std::printf("bcts plot %s: clip %llu points (%llu ground, zmax %.3f m); Cloud metrics %s points (%s ground, "
                    "zmax %s m)\n",
                    plot.name, static_cast<unsigned long long>(count), static_cast<unsigned long long>(ground), zmax,
                    qPrintable(fields[countAt]), qPrintable(fields[groundAt]), qPrintable(fields[zmaxAt]));
        EXPECT_GT(count, 1000u);
        EXPECT_GT(ground, 0u);
        EXPECT_EQ(fields[countAt].toULongLong(), count);
        EXPECT_EQ(static_cast<std::uint64_t>(fields[groundAt].toDouble()), ground);
        EXPECT_NEAR(fields[zmaxAt].toDouble(), zmax, 1e-6);
    }
    if (auto* box = r.window.findChild<QMessageBox*>(QStringLiteral("CatalogCompletionBox")))
        box->close();
}

// Final products the run was asked for and could not write fail it: the
// plot table and layer in a folder that cannot be made, and the Slope mosaic
// likewise. The run ends failed, shows no completion box and keeps no record
// that would let the next run find nothing to do.
TEST(CatalogFinalPhase, FinalProductsThatCannotBeWrittenFailTheRun)
{
    PhaseRun r;
    if (r.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    // A folder below a file cannot be made, whoever runs the test.
    const fs::path file = r.dir.path() / "a_file";
    std::ofstream(file) << "x";
    r.g.find_node(r.slope)->output_directory = (file / "slope").string();
    r.g.find_node(r.plots)->output_directory = (file / "plots").string();
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.window.statusLabel->text(), QStringLiteral("Catalog failed: 3 tile(s) failed"))
        << r.log.join('\n').toStdString();
    const auto logged = [&](const QString& head) {
        return std::any_of(r.log.begin(), r.log.end(), [&](const QString& l) { return l.startsWith(head); });
    };
    EXPECT_TRUE(logged(QStringLiteral("Catalog Cloud Metrics table not written: ")));
    EXPECT_TRUE(logged(QStringLiteral("Catalog Cloud Metrics layer not written: ")));
    EXPECT_TRUE(logged(QStringLiteral("Final Catalog product failed: ")));
    EXPECT_EQ(r.window.catalogPanel->statusLabel->text(),
              QStringLiteral("Catalog failed: 3 tile/product failure(s) | 4/4 tiles completed"));
    EXPECT_EQ(r.window.sceneModel->catalogPlanStatusText, QStringLiteral("Finished with errors:\nsee the log"));
    EXPECT_EQ(r.g.find_node(r.plots)->run_state, 4);
    EXPECT_EQ(r.window.findChild<QMessageBox*>(QStringLiteral("CatalogCompletionBox")), nullptr);
    EXPECT_TRUE(r.window.catalogRunSignature.isEmpty());
    // The final DTM of the same run was written all the same.
    EXPECT_TRUE(fs::is_regular_file(r.dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif"));
}

} // namespace
} // namespace tarvik
