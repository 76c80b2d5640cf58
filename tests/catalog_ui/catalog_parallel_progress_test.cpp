// What a Catalog run with tiles side by side shows while it runs and when it
// is stopped, and the report pictures it takes of one real tile: the plan
// labels, the stage nodes' shares of the tiles, the stop reasons, the stage
// samples drawn into the nodes' snapshots, and, on the bcts tiles, a run with
// the report asked for.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_parallel_progress.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_stage_samples.h"
#include "pointcloud/point.h"
#include "project/add_point_clouds.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"

#include <QCheckBox>
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(CatalogParallelProgress, PlanLabelsFollowTheTileStates)
{
    const struct {
        int state, thousandths, planState;
        float progress;
        const char* label;
    } cases[] = {
        {kParallelTileQueued, 0, 0, 0.0f, "Queued"},
        {kParallelTileRunning, 437, 2, 0.437f, "Parallel stages 43%"},
        {kParallelTileRunning, 0, 2, 0.0f, "Parallel stages 0%"},
        {kParallelTileDone, 300, 3, 1.0f, "Parallel stages done; the final steps follow tile by tile"},
        {kParallelTileStopped, 250, 4, 0.25f, "Parallel stages stopped; the tile loop computes this tile"},
    };
    for (const auto& c : cases) {
        const CatalogParallelTileView view = tarvikCatalogParallelTileView(c.state, c.thousandths);
        EXPECT_EQ(view.planState, c.planState) << c.label;
        EXPECT_FLOAT_EQ(view.progress, c.progress) << c.label;
        EXPECT_EQ(view.label, QString::fromUtf8(c.label));
    }
}

TEST(CatalogParallelProgress, TileSharesFollowTheStagesTheRunComputes)
{
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.products = "terrain";
    options.chm = true;
    const auto at = [&](CatalogPipelineStage stage) {
        return tarvikCatalogTileThousandths(options, static_cast<int>(stage));
    };
    EXPECT_EQ(tarvikCatalogTileThousandths(options, -1), 0);
    EXPECT_EQ(at(CatalogPipelineStage::Ground), 0);
    EXPECT_EQ(at(CatalogPipelineStage::Dtm), 250);
    EXPECT_EQ(at(CatalogPipelineStage::Normalize), 500);
    EXPECT_EQ(at(CatalogPipelineStage::Chm), 750);
    options.products = "dtm";
    EXPECT_EQ(at(CatalogPipelineStage::Dtm), 500);
}

TEST(CatalogParallelProgress, EachStageNodeCountsItsShareOfTheTiles)
{
    // Three stage nodes over four tiles: one done, one running at 52.5 %
    // (1.5 stages), one queued, one stopped.
    const std::vector<std::pair<int, int>> tiles = {
        {kParallelTileDone, 0}, {kParallelTileRunning, 525}, {kParallelTileQueued, 0}, {kParallelTileStopped, 400}};
    const std::vector<CatalogStageNodeProgress> p = tarvikCatalogTileProgressText(3, tiles);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FLOAT_EQ(p[0].percent, 50.0f);
    EXPECT_EQ(p[0].caption, QStringLiteral("50% - 2/4 tiles"));
    EXPECT_FLOAT_EQ(p[1].percent, 37.5f);
    EXPECT_EQ(p[1].caption, QStringLiteral("37% - 1/4 tiles"));
    EXPECT_FLOAT_EQ(p[2].percent, 25.0f);
    EXPECT_EQ(p[2].caption, QStringLiteral("25% - 1/4 tiles"));
    // Up to 5 % a running tile has completed nothing.
    const std::vector<CatalogStageNodeProgress> early = tarvikCatalogTileProgressText(2, {{kParallelTileRunning, 50}});
    EXPECT_EQ(early[0].caption, QStringLiteral("0% - 0/1 tiles"));
    EXPECT_TRUE(tarvikCatalogTileProgressText(0, tiles).empty());

    // Written into the graph's stage nodes, then summed up once and cleared.
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t plugin = graph.add_node(WorkflowTaskType::PluginTool, 0, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    ASSERT_TRUE(graph.connect(dtm, plugin));
    const std::vector<std::uint32_t> ids = tarvikCatalogStageNodeIds(graph);
    ASSERT_EQ(ids, (std::vector<std::uint32_t>{ground, dtm}));
    tarvikShowCatalogStageNodeProgress(graph, ids, {{kParallelTileDone, 0}, {kParallelTileRunning, 525}});
    EXPECT_EQ(graph.find_node(ground)->run_state, 2);
    EXPECT_FLOAT_EQ(graph.find_node(ground)->progress, 100.0f);
    // The running tile has done one of the two stages.
    EXPECT_EQ(graph.find_node(dtm)->progress_text, "50% - 1/2 tiles");
    EXPECT_TRUE(graph.find_node(plugin)->progress_text.empty());
    EXPECT_EQ(tarvikCatalogStepsAfterParallelLine(graph),
              QStringLiteral("Catalog steps after the parallel stages: Ground filtering: 100% - 2/2 tiles; DTM: 50% "
                             "- 1/2 tiles"));
    EXPECT_TRUE(graph.find_node(ground)->progress_text.empty());
    EXPECT_TRUE(tarvikCatalogStepsAfterParallelLine(graph).isEmpty());
}

TEST(CatalogParallelProgress, StopReasonNamesTheTileThatRanOutOfMemory)
{
    EXPECT_EQ(tarvikCatalogParallelStopReason(true, 4, 7, 10'000'000, 25.0),
              QStringLiteral("The Catalog ran out of memory while processing the tiles 4 at a time.\n\nTile 7 needed "
                             "about 10.0 million points in memory at once (its core plus the 25 m analysis buffer). "
                             "This is the tile size, not a problem with your data: the same survey processes with "
                             "smaller tiles.\n\nUse a smaller tile size, or process fewer tiles at a time, then run it "
                             "again. Your source files were not changed."));
    // A stop names the tiles it left, in the box itself.
    EXPECT_EQ(tarvikCatalogParallelStopReason(false, 4, 7, 10'000'000, 25.0,
                                              tarvikCatalogUnfinishedTilesText({2, 3, 9})),
              QStringLiteral("The Catalog stopped during its parallel stage, and no final product was written. The "
                             "tiles it did not finish are marked on the map.\n\nTiles not finished: 2, 3, 9."));
    EXPECT_TRUE(tarvikCatalogUnfinishedTilesText({}).isEmpty());
    std::vector<std::uint64_t> many;
    for (std::uint64_t id = 1; id <= 23; ++id)
        many.push_back(id);
    EXPECT_TRUE(tarvikCatalogUnfinishedTilesText(many).endsWith(QStringLiteral(", 19, 20 and 3 more.")));
    // What a stop left: the unfinished tiles, then those whose CHM lacks the
    // outline, each part only when it names a tile.
    const QString lacks = QStringLiteral(" the CHM along the collection's outline; running again into the same run "
                                         "folder makes it.");
    EXPECT_EQ(tarvikCatalogStoppedTilesText({4}, {1, 3}),
              QStringLiteral("Tiles not finished: 4. Tiles 1, 3 lack") + lacks);
    EXPECT_EQ(tarvikCatalogStoppedTilesText({}, {2}), QStringLiteral("Tile 2 lacks") + lacks);
    EXPECT_EQ(tarvikCatalogStoppedTilesText({5, 6}, {}), QStringLiteral("Tiles not finished: 5, 6."));
    EXPECT_TRUE(tarvikCatalogStoppedTilesText({}, {}).isEmpty());
    EXPECT_EQ(tarvikCatalogNotReadLine(3), QStringLiteral("Catalog: 3 tile(s) finished by the parallel stages are not "
                                                          "read again; their products come from the parallel step."));
}

TEST(CatalogStageSamples, TheSampleTileIsTheFirstWithEnoughPoints)
{
    EXPECT_EQ(tarvikCatalogSampleTile({0, 10, 5000, 9000}, 50), 2u);
    EXPECT_EQ(tarvikCatalogSampleTile({60, 5000}, 50), 0u);
    EXPECT_EQ(tarvikCatalogSampleTile({0, 10}, 50), 2u);
    EXPECT_EQ(tarvikCatalogSampleTile({}, 50), 0u);
    EXPECT_EQ(tarvikCatalogSampleNote(3),
              QStringLiteral("Representative buffered tile 3; statistics are NOT whole-catalog totals"));
}

TEST(CatalogStageSamples, EachStageDrawsTheSnapshotsOfItsNodesOnce)
{
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t noise = graph.add_node(WorkflowTaskType::NoiseRemoval, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    const std::uint32_t trees = graph.add_node(WorkflowTaskType::TreeDetection, 0, 0);
    const std::uint32_t off = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    graph.find_node(off)->enabled = false;
    // Seconds the run counted before the samples are applied stay.
    graph.find_node(dtm)->snapshot.runtime_seconds = 2.5;
    graph.find_node(dtm)->snapshot.tile_runs = 4;

    // The sampler starts from clean copies; heights become world values
    // with z x 1 + 100.
    CatalogStageSampler sampler(graph, 3, 1.0, 100.0);
    std::vector<Point> points(400);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].x = static_cast<float>(i % 20);
        points[i].y = static_cast<float>(i / 20);
        points[i].z = static_cast<float>(i % 7);
        points[i].classification = i % 4 == 0 ? 2 : i == 5 ? 7 : 1;
        points[i].tree_id = static_cast<std::uint32_t>(i % 3);
    }
    CatalogTileSample sample;
    sample.tile = 2;
    sample.stage = CatalogSampleStage::Ground;
    sample.points = &points;
    sampler.capture(sample);

    DTMGrid grid;
    grid.cols = 4;
    grid.rows = 3;
    grid.cell_size = 5.0f;
    grid.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    grid.valid.assign(12, 1);
    grid.valid[11] = 0;
    sample = {};
    sample.stage = CatalogSampleStage::Dtm;
    sample.dtm = &grid;
    sampler.capture(sample);

    sample = {};
    sample.stage = CatalogSampleStage::Normalize;
    sample.points = &points;
    sampler.capture(sample);

    HeightGrid canopy;
    canopy.cols = 2;
    canopy.rows = 2;
    canopy.cell_size = 1.0f;
    canopy.values = {3.0f, 12.0f, 20.0f, 7.0f};
    canopy.valid.assign(4, 1);
    sample = {};
    sample.stage = CatalogSampleStage::Chm;
    sample.chm = &canopy;
    sampler.capture(sample);

    std::vector<TarvikTreeAttribute> found(2);
    found[0].tree_id = 1;
    found[0].x = 3.0f;
    found[0].y = 4.0f;
    found[0].HMAX = 18.0f;
    found[0].height = 18.0f;
    found[0].CRAD = 2.0f;
    found[1] = found[0];
    found[1].tree_id = 2;
    found[1].x = 12.0f;
    // The last row is a segment the tile did not keep (its tree stands in
    // the buffer): the tile's trees are its list, not its labels.
    for (std::size_t i = 380; i < points.size(); ++i)
        points[i].tree_id = 3;
    sample = {};
    sample.stage = CatalogSampleStage::Trees;
    sample.points = &points;
    sample.trees = &found;
    sampler.capture(sample);

    // A later sample of a stage already pictured changes nothing.
    DTMGrid other = grid;
    other.values.assign(12, 500.0f);
    sample = {};
    sample.stage = CatalogSampleStage::Dtm;
    sample.dtm = &other;
    sampler.capture(sample);

    EXPECT_EQ(sampler.apply(graph), 6u);
    const auto fact = [](const WorkflowStageSnapshot& s, const std::string& label) {
        for (const auto& [l, v] : s.facts)
            if (l == label)
                return v;
        return std::string("<none>");
    };
    const std::string note = "Representative buffered tile 3; statistics are NOT whole-catalog totals";
    EXPECT_FALSE(graph.find_node(input)->snapshot.captured);
    EXPECT_FALSE(graph.find_node(off)->snapshot.captured);
    for (const std::uint32_t id : {noise, ground, dtm, norm, chm, trees}) {
        const WorkflowStageSnapshot& s = graph.find_node(id)->snapshot;
        EXPECT_TRUE(s.captured) << id;
        EXPECT_EQ(s.source_note, note) << id;
        // Heights above ground are a distribution, not a picture.
        EXPECT_EQ(s.figure_png.empty(), id == norm) << id;
    }
    // Ground: the class counts of the tile and a sample of ground heights in
    // world values.
    const WorkflowStageSnapshot& g = graph.find_node(ground)->snapshot;
    EXPECT_EQ(fact(g, "Points in this stage snapshot"), "400");
    ASSERT_EQ(g.histogram.size(), 3u);
    EXPECT_EQ(g.histogram[0], (std::pair<std::string, double>("LAS class 1", 299.0)));
    EXPECT_EQ(g.histogram[1], (std::pair<std::string, double>("LAS class 2", 100.0)));
    EXPECT_EQ(g.histogram[2], (std::pair<std::string, double>("LAS class 7", 1.0)));
    ASSERT_EQ(g.ground_elevations.size(), 100u);
    EXPECT_FLOAT_EQ(g.ground_elevations[1], 104.0f); // point 4: z 4
    // DTM: the first grid only, in world values.
    const WorkflowStageSnapshot& d = graph.find_node(dtm)->snapshot;
    EXPECT_EQ(fact(d, "Valid grid cells"), "11");
    EXPECT_EQ(fact(d, "Value range"), "101.000000 to 111.000000");
    EXPECT_DOUBLE_EQ(d.runtime_seconds, 2.5);
    EXPECT_EQ(d.tile_runs, 4u);
    // Normalisation: the heights as they are.
    const WorkflowStageSnapshot& n = graph.find_node(norm)->snapshot;
    EXPECT_EQ(n.distribution_caption, "Height above ground (m) distribution");
    EXPECT_DOUBLE_EQ(n.max_value, 6.0);
    const WorkflowStageSnapshot& c = graph.find_node(chm)->snapshot;
    EXPECT_EQ(fact(c, "Value range"), "3.000000 to 20.000000");
    const WorkflowStageSnapshot& t = graph.find_node(trees)->snapshot;
    EXPECT_EQ(fact(t, "Trees in snapshot"), "2");
    EXPECT_EQ(fact(t, "Labelled tree IDs in snapshot"), "<none>");
    EXPECT_EQ(t.distribution_caption, "Tree height (m) distribution");
}

// The four bcts tiles, two at a time, with the processing report asked for.
TEST(CatalogStageSamples, BctsRunPicturesOneTileAndReadsItAgainFromTheCache)
{
    test::TempDir dir;
    // A 60 m strip across the four tiles: four files, every border.
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&log](const QString& line) { log.append(line); };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    ASSERT_TRUE(graph.connect(dtm, norm));
    ASSERT_TRUE(graph.connect(norm, chm));
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    session.editor.graph = &graph;
    session.editor.reportAfterRun = [] { return true; };
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.tilesAtOnceBox->setValue(2);
    // Each file its own tile: four tiles, the first file's the pictured one.
    panel.ownTilesCheck->setChecked(true);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);
    const auto waitForReports = [&window] {
        QElapsedTimer timer;
        timer.start();
        while (window.busyJobs > 0 && timer.elapsed() < 600'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return window.busyJobs == 0;
    };
    // A report still being written outlives no early return of the test.
    struct WaitAtExit {
        std::function<bool()> wait;
        ~WaitAtExit() { wait(); }
    } waitAtExit{waitForReports};
    const auto readLines = [&log] {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("Tile ")) && l.contains(QStringLiteral(" read complete: "));
        }));
    };

    const auto complete = [&log] {
        return std::any_of(log.begin(), log.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("Catalog processing complete | "));
        });
    };
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    const std::string text = log.join('\n').toStdString();
    ASSERT_TRUE(complete()) << text;
    // The parallel stages completed the three other tiles whole; the
    // pictured tile alone is read again by the tile loop.
    EXPECT_TRUE(log.contains(QStringLiteral("Catalog: 3 tile(s) finished by the parallel stages are not read again; "
                                            "their products come from the parallel step.")))
        << text;
    EXPECT_EQ(readLines(), 1) << text;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Tile 1 read complete: "));
    }));
    // The ground, DTM and CHM of every tile were computed side by side, and
    // the heights of every tile but the pictured one.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const QString& l) {
                  return l.contains(QStringLiteral(" | parallel stages | Ground filtering ")) &&
                         l.contains(QStringLiteral(", CHM "));
              }),
              4)
        << text;
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const QString& l) {
                  return l.contains(QStringLiteral(" | parallel stages | Ground filtering ")) &&
                         l.contains(QStringLiteral(", Height Normalization "));
              }),
              3)
        << text;
    // The pictured tile, the one the loop reads, is read ahead.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog read-ahead: 2 worker(s) reading tiles ahead; "));
    })) << text;
    // The editor showed the shares of the nodes the parallel stages compute,
    // told before the step's end.
    const qsizetype shares = log.indexOf(QStringLiteral("Catalog steps after the parallel stages: Ground filtering: "
                                                        "100% - 4/4 tiles; DTM: 100% - 4/4 tiles; Height "
                                                        "Normalization: 100% - 4/4 tiles; CHM: 100% - 4/4 tiles"));
    const auto finished = std::find_if(log.begin(), log.end(), [](const QString& l) {
                              return l.startsWith(QStringLiteral("Catalog parallel stages finished: 4 of 4 tile(s) in "));
                          }) - log.begin();
    EXPECT_GE(shares, 0) << text;
    EXPECT_LT(shares, finished) << text;
    // The first tile pictures every stage node; the input has no stage here.
    EXPECT_FALSE(graph.find_node(input)->snapshot.captured);
    for (const std::uint32_t id : {ground, dtm, norm, chm}) {
        const WorkflowStageSnapshot& s = graph.find_node(id)->snapshot;
        EXPECT_TRUE(s.captured) << id;
        EXPECT_EQ(s.source_note, "Representative buffered tile 1; statistics are NOT whole-catalog totals") << id;
        EXPECT_EQ(s.figure_png.empty(), id == norm) << id;
        EXPECT_GT(s.runtime_seconds, 0.0) << id;
        EXPECT_EQ(s.tile_runs, 4u) << id;
    }
    // Kept for a look: the tile's classes in plan view and its DTM and CHM.
    const auto keep = [&graph](std::uint32_t id, const char* name) {
        QImage image;
        EXPECT_TRUE(image.loadFromData(
            QByteArray::fromBase64(QByteArray::fromStdString(graph.find_node(id)->snapshot.figure_png)), "PNG"))
            << name;
        EXPECT_EQ(image.size(), QSize(850, 520)) << name;
        test::saveArtefact(image, QString::fromLatin1(name));
    };
    keep(ground, "catalog_sample_tile_ground");
    keep(dtm, "catalog_sample_tile_dtm");
    keep(chm, "catalog_sample_tile_chm");
    const WorkflowStageSnapshot& g = graph.find_node(ground)->snapshot;
    ASSERT_FALSE(g.ground_elevations.empty());
    // World elevations of the strip's tiles 1 and 2 (the first tile's buffer
    // reaches into the second): 326.04 to 333.14 m.
    for (const float z : g.ground_elevations)
        ASSERT_TRUE(z >= 326.0f && z <= 333.2f) << z;
    EXPECT_GT(std::stoull(graph.find_node(norm)->snapshot.facts.front().second), 100'000u);

    // The report's tool pages are the workflow's steps, each page carrying
    // its step's record with the snapshot above.
    ASSERT_TRUE(waitForReports());
    const fs::path reports = dir.path() / "tiles" / "Run" / "Reports";
    // Every step has its time: those the sample tile did not picture take
    // the project's state.
    const std::string page = test::read_text_file(reports / "tarvikflow_and_catalog_processing_report.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find("Not recorded"), std::string::npos);
    const std::string index = test::read_text_file(reports / "Tools" / "index.html");
    for (const std::uint32_t id : {input, ground, dtm, norm, chm})
        EXPECT_NE(index.find("<li><a href='tool_" + std::to_string(id) + ".html'>"), std::string::npos) << index;
    EXPECT_NE(index.find(">Ground filtering</a>"), std::string::npos) << index;

    // Again with every stage cached: the other tiles come whole from the
    // cache, the pictured tile alone is read.
    log.clear();
    window.catalogRunSignature.clear();
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_TRUE(complete()) << log.join('\n').toStdString();
    EXPECT_EQ(readLines(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Tile 1 read complete: "));
    }));
    EXPECT_TRUE(graph.find_node(chm)->snapshot.captured);
    EXPECT_TRUE(waitForReports());
}

// A stop while a tile that ran out of memory is at work, two tiles at a
// time: the box and the log say the tile size is the cause.
TEST(CatalogParallelProgress, StopAfterATileRanOutOfMemoryShowsTheMemoryReason)
{
    test::TempDir dir;
    // A 60 m strip across the four tiles (37 % of their points).
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    TarvikMainWindow window;
    QStringList log;
    // Tile 3 runs out of memory after its ground stage in the parallel
    // stages; the user presses Stop as soon as the log says so.
    window.logListener = [&log, &window](const QString& line) {
        log.append(line);
        if (line.startsWith(QStringLiteral("Tile 3 | parallel stages failed")))
            window.runStopRequested = true;
    };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.tilesAtOnceBox->setValue(2);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);

    qputenv("TARVIK_CATALOG_FAIL_TILE", "3");
    // The index dialog comes and goes; the stop box is answered.
    test::ModalAnswerer answer(120'000);
    answer.ignoreProgressDialogs().pressButton(QMessageBox::Ok);
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    qunsetenv("TARVIK_CATALOG_FAIL_TILE");
    const std::string text = log.join('\n').toStdString();
    ASSERT_EQ(answer.seen().size(), 1u) << text;
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Catalog stopped"));
    const QString head = QStringLiteral("The Catalog ran out of memory while processing the tiles 2 at a time.\n\n"
                                        "Tile 3 needed about ");
    EXPECT_TRUE(answer.seen()[0].text.startsWith(head)) << answer.seen()[0].text.toStdString();
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral(" million points in memory at once (its core plus the "
                                                              "25 m analysis buffer).")));
    EXPECT_TRUE(log.contains(QStringLiteral("Catalog stopped during the parallel stages."))) << text;
    const QString logged = QStringLiteral("Catalog stop reason: ") + QString(head).replace('\n', ' ');
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(logged); }))
        << text;
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog: ")) && l.contains(QStringLiteral("are not read again"));
    }));
}

} // namespace
} // namespace tarvik
