// What a Catalog tile leaves in the run's records when it settles: its
// manifest row and its product list entries, in plan order, written as the
// tile loop goes (so a run stopped or killed half-way keeps the rows of the
// tiles that settled), naming only files that are on disk; a product the
// tile should have made and did not fails the run.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_tile_record.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

// A tile of a DTM run with its DTM and CHM rasters asked for, its normalised
// cloud always: the record lists what is on disk, names a raster in the row
// only when it is there, and counts each product not on disk as missing.
TEST(CatalogTileRecord, ListsWhatIsOnDiskAndCountsTheRestMissing)
{
    test::TempDir dir;
    CatalogTerrainPipelineOptions o;
    o.output_dir = dir.path() / "Products";
    o.products = "terrain";
    o.keep_dtm_tiles = true;
    o.chm = true;
    const fs::path source = dir.path() / "bcts_2.laz";
    const fs::path cloud = catalog_normalized_output_path(o, source);
    const fs::path dtm = catalog_dtm_tile_path(o, source);
    const fs::path chm = catalog_chm_tile_path(o, source);
    const auto q = [](const fs::path& p) { return QString::fromStdString(p.string()); };
    writeFile(cloud);
    writeFile(dtm);

    CatalogPipelineTileResult ok;
    ok.ok = true;
    ok.core_points = 90;
    ok.buffer_points = 10;
    ok.steps.plugin_outputs = {dir.path() / "Plugins" / "out.tif"};
    CatalogPipelineTileResult failed;
    failed.error = "the DTM tile was not written";
    failed.core_points = 90;
    CatalogPipelineTileResult stopped;
    stopped.error = "Stopped";
    struct Case {
        const char* name;
        const CatalogPipelineTileResult* result;
        QString row;
        QStringList products;
        QStringList missing;
    };
    const std::vector<Case> cases = {
        {"complete, CHM not written", &ok, QStringLiteral("2,complete,100,bcts_2_DTM.tif,,"),
         {q(cloud), q(dtm), q(dir.path() / "Plugins" / "out.tif")}, {q(chm)}},
        {"failed: names and lists nothing", &failed, QStringLiteral("2,failed,90,,,"), {}, {}},
        {"stopped before it ended: no row", &stopped, QString(), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CatalogTileOutcome outcome = tarvikCatalogTileOutcome(*c.result, true);
        const CatalogTileRecord record = tarvikCatalogTileRecord(o, source, 1, 2, *c.result, outcome);
        EXPECT_EQ(record.manifestRow, c.row);
        EXPECT_EQ(record.products, c.products);
        EXPECT_EQ(record.missing, c.missing);
    }
    EXPECT_EQ(tarvikCatalogProductMissingLine(2, q(chm)),
              QStringLiteral("Catalog tile 2: product missing: ") + q(chm));
}

// The recorder takes the tiles in plan order: a tile that settled before the
// one ahead of it waits, a tile waits until the writers have ended its
// rasters, and a tile whose raster failed waits for the end of the loop (its
// outcome then says failed). Each row is on disk as soon as it is recorded.
TEST(CatalogTileRecord, RecorderTakesTheTilesInPlanOrderOnceTheirRastersAreWritten)
{
    test::TempDir dir;
    const fs::path manifest = dir.path() / "catalog_manifest.csv";
    std::ofstream(manifest, std::ios::binary) << kCatalogManifestHeader << "\n";
    const auto ledger = std::make_shared<CatalogTileRasterLedger>();
    CatalogTileRecorder recorder(manifest, ledger);
    std::vector<std::size_t> order;
    const auto record = [&](std::size_t i) {
        order.push_back(i);
        CatalogTileRecord r;
        if (i != 1) // tile 1 stopped before it ended: no row
            r.manifestRow = QStringLiteral("%1,complete,5,,,").arg(i + 1);
        return r;
    };
    const auto rows = [&] {
        return QString::fromStdString(fileBytes(manifest)).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    };
    std::vector<bool> settled(5, false);
    // Tile 2 settles first; its raster is still being written.
    ledger->queued(2);
    settled[2] = true;
    recorder.advance(settled, false, record);
    EXPECT_EQ(recorder.recorded(), 0u);
    settled[0] = settled[1] = true;
    recorder.advance(settled, false, record);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(rows(), QStringList{QStringLiteral("1,complete,5,,,")});
    ledger->ended(2, dir.path() / "t2.tif", true, {});
    // Tile 3's raster failed: it and the tiles after it wait for the loop's end.
    ledger->queued(3);
    ledger->ended(3, dir.path() / "t3.tif", false, "disk full");
    settled[3] = settled[4] = true;
    recorder.advance(settled, false, record);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(recorder.recorded(), 3u);
    recorder.advance(settled, true, record);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("1,complete,5,,,"), QStringLiteral("3,complete,5,,,"),
                                   QStringLiteral("4,complete,5,,,"), QStringLiteral("5,complete,5,,,")}));
    // Nothing is recorded twice.
    recorder.advance(settled, true, record);
    EXPECT_EQ(order.size(), 5u);
}

// The writers enter each tile's rasters: queued, ended, written or failed
// with the writer's reason; a tile without rasters is done with none.
TEST(CatalogTileRecord, WritersTellEachTileWhichRastersTheyWroteOrFailed)
{
    test::TempDir dir;
    DTMGrid grid;
    grid.cols = 2;
    grid.rows = 2;
    grid.values = {1, 2, 3, 4};
    grid.valid.assign(4, 1);
    grid.update_range();
    fs::create_directories(dir.path() / "blocked.tif"); // a folder where the file should go
    const auto ledger = std::make_shared<CatalogTileRasterLedger>();
    {
        CatalogRasterWriter writer(2, ledger);
        writer.enqueue(0, dir.path() / "a.tif", grid, PointCloudLoadTransform{}, "");
        writer.enqueue(1, dir.path() / "b.tif", grid, PointCloudLoadTransform{}, "");
        writer.enqueue(1, dir.path() / "blocked.tif", grid, PointCloudLoadTransform{}, "");
        ASSERT_TRUE(writer.wait_for_done(-1));
    }
    const CatalogTileRasters first = ledger->tile(0);
    EXPECT_EQ(first.queued, 1u);
    EXPECT_TRUE(first.done());
    EXPECT_EQ(first.written, std::vector<fs::path>{dir.path() / "a.tif"});
    EXPECT_TRUE(first.failed.empty());
    const CatalogTileRasters second = ledger->tile(1);
    EXPECT_EQ(second.queued, 2u);
    EXPECT_TRUE(second.done());
    EXPECT_EQ(second.written, std::vector<fs::path>{dir.path() / "b.tif"});
    ASSERT_EQ(second.failed.size(), 1u);
    EXPECT_EQ(second.failed[0].path, dir.path() / "blocked.tif");
    EXPECT_FALSE(second.failed[0].error.empty());
    const CatalogTileRasters none = ledger->tile(7);
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(none.written.empty() && none.failed.empty());
    // Queued and not ended yet: not done.
    ledger->queued(7);
    EXPECT_FALSE(ledger->tile(7).done());
}

// The source files a run reads: the strip across the four bcts tiles (four
// files, every border, 37 % of the points), the narrow strip (the same files
// and borders on a third of the strip's width) where the run's record is
// compared with another run's or with its own files, or the whole compressed
// tiles, which take long enough to read that the window meets a tile at its
// read.
enum class RunTiles { Strip, NarrowStrip, Whole };

// A window with the bcts tiles planned one tile per file, and a workflow that
// makes a DTM and a CHM raster per tile (both go through the writer pool).
struct TerrainRun {
    explicit TerrainRun(RunTiles kind)
        : tiles(kind == RunTiles::Whole ? test::copyBctsTiles(dir.path() / "tiles")
                : kind == RunTiles::NarrowStrip
                    ? test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip())
                    : test::copy_bcts_strip(dir.path() / "tiles"))
    {
    }
    test::TempDir dir;
    std::vector<fs::path> tiles;
    TarvikMainWindow window;
    WorkflowGraph graph;
    QStringList log;
    std::function<void(const QString&)> onLog;

    bool open()
    {
        window.logListener = [this](const QString& line) {
            log.append(line);
            if (onLog)
                onLog(line);
        };
        tarvikInstallCatalogPanel(window);
        tarvikInstallWorkflowRun(window);
        CatalogTerrainPipelineOptions defaults;
        defaults.apply_command_line_defaults();
        window.sceneModel->dtmParams = defaults.dtm;
        std::uint32_t last = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        for (const WorkflowTaskType type : {WorkflowTaskType::GroundFiltering, WorkflowTaskType::Dtm,
                                            WorkflowTaskType::HeightNormalization, WorkflowTaskType::Chm}) {
            const std::uint32_t next = graph.add_node(type, 0, 0);
            if (!graph.connect(last, next))
                return false;
            last = next;
        }
        tarvikWorkflowRunSession(window).editor.graph = &graph;
        if (!tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")))
            return false;
        window.catalogPanel->manualBufferBox->setValue(25.0);
        window.catalogPanel->ownTilesCheck->setChecked(true);
        window.catalogPanel->retryCheck->setChecked(false);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        return window.catalogPlan.active_tile_count() == 4;
    }
    // Runs into the run folder `name`, `atATime` tiles at a time.
    void run(const QString& name, int atATime)
    {
        log.clear();
        window.catalogPanel->runNameEdit->setText(name);
        window.catalogPanel->tilesAtOnceBox->setValue(atATime);
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    }
    fs::path folder(const QString& name) const { return dir.path() / "tiles" / name.toStdString(); }
    fs::path manifest(const QString& name) const { return folder(name) / "Reports" / "catalog_manifest.csv"; }
    QString status() const { return window.statusLabel->text(); }
    bool logged(const QString& head) const
    {
        for (const QString& line : log)
            if (line.startsWith(head))
                return true;
        return false;
    }
};

#define TARVIK_OPEN_TERRAIN_RUN(r, kind)                                                                             \
    TerrainRun r(kind);                                                                                              \
    if (r.tiles.empty())                                                                                             \
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";                                    \
    ASSERT_TRUE(r.open())

// The product list of a run with its run folder's name made neutral.
QStringList neutralProducts(const QStringList& products, const QString& name)
{
    QStringList out;
    for (QString p : products)
        out << p.replace(QStringLiteral("/") + name + QStringLiteral("/"), QStringLiteral("/<run>/"));
    return out;
}

TEST(CatalogTileRecord, RowsAndProductsComeInPlanOrderAsTheTilesSettleWhateverTheTilesAtATime)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::NarrowStrip);
    std::string reference;
    QStringList referenceProducts;
    for (const int atATime : {1, 4}) {
        SCOPED_TRACE(atATime);
        if (atATime > r.window.catalogPanel->tilesAtOnceBox->maximum())
            continue;
        const QString name = QStringLiteral("Run%1").arg(atATime);
        // One tile at a time, the third tile starts long after the first
        // settled and its rasters were written: its row is already on disk.
        QString early;
        r.onLog = [&](const QString& line) {
            if (atATime == 1 && line.startsWith(QStringLiteral("Tile 3 begin")))
                early = QString::fromStdString(fileBytes(r.manifest(name)));
        };
        r.run(name, atATime);
        r.onLog = {};
        ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete")) << r.log.join('\n').toStdString();
        const std::string manifest = fileBytes(r.manifest(name));
        const QStringList rows = QString::fromStdString(manifest).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(rows.size(), 5) << manifest;
        EXPECT_EQ(rows[0], QString::fromUtf8(kCatalogManifestHeader));
        for (int i = 1; i <= 4; ++i) {
            const QStringList cells = rows[i].split(QLatin1Char(','));
            ASSERT_EQ(cells.size(), 6) << rows[i].toStdString();
            EXPECT_EQ(cells[0], QString::number(i));
            EXPECT_EQ(cells[1], QStringLiteral("complete"));
            EXPECT_GT(cells[2].toULongLong(), 0u);
            EXPECT_EQ(cells[3], QStringLiteral("bcts_%1_DTM.tif").arg(i));
            EXPECT_EQ(cells[4], QStringLiteral("bcts_%1_CHM.tif").arg(i));
            EXPECT_TRUE(cells[5].isEmpty());
        }
        if (atATime == 1) {
            ASSERT_FALSE(early.isEmpty());
            EXPECT_TRUE(QString::fromStdString(manifest).startsWith(early)) << early.toStdString();
            EXPECT_TRUE(early.startsWith(rows[0] + QLatin1Char('\n') + rows[1] + QLatin1Char('\n')))
                << early.toStdString();
        }
        // Each tile's rasters and normalised cloud in plan order, then the
        // final products.
        const QStringList products = neutralProducts(r.window.catalogProductFiles, name);
        ASSERT_GE(products.size(), 12) << products.join('\n').toStdString();
        for (int i = 0; i < 4; ++i) {
            const QString tile = QStringLiteral("bcts_%1").arg(i + 1);
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(products[3 * i + k].contains(tile)) << products[3 * i + k].toStdString();
        }
        if (reference.empty()) {
            reference = manifest;
            referenceProducts = products;
            continue;
        }
        EXPECT_EQ(manifest, reference);
        EXPECT_EQ(products, referenceProducts);
    }
}

// A tile raster the writers cannot write fails its tile and the run, named in
// the log; the tile's row names none of its files and the product list holds
// none of them, while the other tiles are recorded whole.
TEST(CatalogTileRecord, ATileRasterThatCannotBeWrittenFailsTheRunAndIsNeverClaimed)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::NarrowStrip);
    const QString name = QStringLiteral("Blocked");
    const fs::path blocker = r.folder(name) / "Products" / "CHM" / "bcts_2_CHM.tif";
    fs::create_directories(blocker); // a folder where the raster should go
    // One tile at a time: the tile loop computes every tile and the writers
    // write its rasters.
    r.run(name, 1);
    const std::string log = r.log.join('\n').toStdString();
    EXPECT_EQ(r.status(), QStringLiteral("Catalog failed: 1 tile(s) failed")) << log;
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog: 1 tile raster(s) could not be written: bcts_2_CHM.tif: "))) << log;
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog tile 2 failed at Failed: the CHM tile %1 was not written: ")
                             .arg(QString::fromStdString(blocker.string()))))
        << log;
    EXPECT_EQ(r.window.catalogPlan.tiles[1].state, kTileFailed);
    const QStringList rows =
        QString::fromStdString(fileBytes(r.manifest(name))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 5) << log;
    EXPECT_TRUE(rows[2].startsWith(QStringLiteral("2,failed,"))) << rows[2].toStdString();
    EXPECT_TRUE(rows[2].endsWith(QStringLiteral(",,,"))) << rows[2].toStdString();
    for (int i : {1, 3, 4})
        EXPECT_TRUE(rows[i].endsWith(QStringLiteral(",bcts_%1_DTM.tif,bcts_%1_CHM.tif,").arg(i)))
            << rows[i].toStdString();
    for (const QString& product : r.window.catalogProductFiles)
        EXPECT_FALSE(product.contains(QStringLiteral("bcts_2_"))) << product.toStdString();
}

// A run stopped half-way leaves a row for each tile that settled, a "failed"
// row naming no product for the tile the stop ended at work (shown
// "Stopped"), and none for the tiles it never started.
TEST(CatalogTileRecord, ARunStoppedHalfWayKeepsTheRowsOfTheSettledTiles)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::Strip);
    // Trees behind the CHM: a stopped run writes no tree table either.
    {
        std::uint32_t chm = 0;
        for (const WorkflowNode& node : r.graph.nodes)
            if (node.type == WorkflowTaskType::Chm)
                chm = node.id;
        ASSERT_TRUE(r.graph.connect(chm, r.graph.add_node(WorkflowTaskType::TreeDetection, 0, 0)));
    }
    const QString name = QStringLiteral("Stopped");
    r.onLog = [&r](const QString& line) {
        if (line.startsWith(QStringLiteral("Tile 2 begin")))
            r.window.runStopRequested = true;
    };
    r.run(name, 1);
    r.onLog = {};
    const std::string log = r.log.join('\n').toStdString();
    EXPECT_EQ(r.status(), QStringLiteral("Catalog stopped")) << log;
    const QStringList rows =
        QString::fromStdString(fileBytes(r.manifest(name))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(rows.size(), 2) << log;
    // The done tile names its rasters and, with the tree node, its tile tree table.
    EXPECT_EQ(rows[1].section(QLatin1Char(','), 3, 4), QStringLiteral("bcts_1_DTM.tif,bcts_1_CHM.tif"));
    EXPECT_FALSE(rows[1].section(QLatin1Char(','), 5).isEmpty()) << rows[1].toStdString();
    QStringList settled;
    for (const CatalogPlanTile& tile : r.window.catalogPlan.tiles)
        if (tile.state == kTileDone || tile.state == kTileFailed || tile.message == "Canceled by user")
            settled << QString::number(tile.id);
    QStringList ids;
    for (const QString& row : rows.mid(1))
        ids << row.section(QLatin1Char(','), 0, 0);
    EXPECT_EQ(ids, settled);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("1"), QStringLiteral("2")})) << log;
    ASSERT_EQ(rows.size(), 3) << log;
    EXPECT_TRUE(rows[2].startsWith(QStringLiteral("2,failed,")) && rows[2].endsWith(QStringLiteral(",,,")))
        << rows[2].toStdString();
    EXPECT_GT(rows[2].section(QLatin1Char(','), 2, 2).toULongLong(), 0u) << "the points the tile read";
    const CatalogPlanTile& stopped = r.window.catalogPlan.tiles[1];
    EXPECT_EQ(stopped.state, 0);
    EXPECT_EQ(stopped.state_text, "Stopped");
    EXPECT_EQ(stopped.message, "Canceled by user");
    // The next tile, never started, shows the stop without a row; the last
    // one stays queued.
    EXPECT_EQ(r.window.catalogPlan.tiles[2].state_text, "Stopped");
    EXPECT_EQ(r.window.catalogPlan.tiles[3].state_text, "Queued");
    // A computed tile's read is logged when it is read, after its begin line
    // and before its step lines, with the points its row gives.
    const auto at = [&r](const QString& head) {
        for (qsizetype k = 0; k < r.log.size(); ++k)
            if (r.log[k].startsWith(head))
                return k;
        return qsizetype(-1);
    };
    const QString read = QStringLiteral("Tile 1 read complete: %1 buffered points").arg(rows[1].section(',', 2, 2));
    EXPECT_LT(at(QStringLiteral("Tile 1 begin | ")), at(read)) << log;
    EXPECT_GE(at(QStringLiteral("Tile 1 begin | ")), 0) << log;
    EXPECT_LT(at(read), at(QStringLiteral("Tile 1 | "))) << log;
    EXPECT_GE(at(QStringLiteral("Tile 2 read complete: ")), 0) << "the stopped tile was read: " << log;
    // No final product, and the tiles the stop left are named.
    const fs::path products = r.folder(name) / "Products";
    for (const char* file : {"Trees/final_individual_trees.csv", "Trees/final_individual_trees.csv.meta.json"})
        EXPECT_FALSE(fs::exists(products / file)) << file;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(products, ec))
        EXPECT_EQ(entry.path().filename().string().rfind("final_", 0), std::string::npos) << entry.path();
    EXPECT_GE(at(QStringLiteral("Catalog stopped after ")), 0) << log;
    EXPECT_TRUE(r.log.filter(QStringLiteral("no final product was written. Tiles not finished: 2, 3, 4.")).size() == 1)
        << log;
    EXPECT_TRUE(r.window.catalogPanel->statusLabel->text().endsWith(QStringLiteral("\nTiles not finished: 2, 3, 4.")))
        << r.window.catalogPanel->statusLabel->text().toStdString();
}

// A run stopped as its last tile begins: the tiles before it ended their
// chains, and the pass that makes their CHM along the collection's outline
// after the tiles does not run. The message names as not finished exactly
// the tiles whose manifest row does not say complete, and names the complete
// ones the pass left; the run again over the same folder makes the pass and
// gives the CHM tiles of a run never stopped.
TEST(CatalogTileRecord, AStoppedRunsMessageAgreesWithItsManifest)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::Strip);
    const QString name = QStringLiteral("Stopped");
    r.onLog = [&r](const QString& line) {
        if (line.startsWith(QStringLiteral("Tile 4 begin")))
            r.window.runStopRequested = true;
    };
    r.run(name, 1);
    r.onLog = {};
    const std::string log = r.log.join('\n').toStdString();
    ASSERT_EQ(r.status(), QStringLiteral("Catalog stopped")) << log;
    const QStringList rows =
        QString::fromStdString(fileBytes(r.manifest(name))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList complete;
    for (const QString& row : rows.mid(1))
        if (row.section(QLatin1Char(','), 1, 1) == QStringLiteral("complete"))
            complete << row.section(QLatin1Char(','), 0, 0);
    QStringList notComplete;
    for (const CatalogPlanTile& tile : r.window.catalogPlan.tiles)
        if (tile.points > 0 && !complete.contains(QString::number(tile.id)))
            notComplete << QString::number(tile.id);
    EXPECT_EQ(complete, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")})) << log;
    ASSERT_FALSE(notComplete.isEmpty()) << log;
    // "Catalog stopped after 1.2 s; no final product was written. Tiles not
    // finished: 4. Tiles 1, 2, 3 lack the CHM along ..."
    const QStringList stopped = r.log.filter(QStringLiteral("Catalog stopped after "));
    ASSERT_EQ(stopped.size(), 1) << log;
    const QString line = stopped.front();
    const auto listed = [&line](const QString& head, const QString& tail) {
        const qsizetype from = line.lastIndexOf(head);
        if (from < 0)
            return QStringList{};
        const qsizetype start = from + head.size();
        return line.mid(start, line.indexOf(tail, start) - start).split(QStringLiteral(", "));
    };
    EXPECT_EQ(listed(QStringLiteral("Tiles not finished: "), QStringLiteral(".")), notComplete) << line.toStdString();
    EXPECT_EQ(listed(QStringLiteral("Tiles "), QStringLiteral(" lack the CHM along the collection's outline")),
              complete)
        << line.toStdString();
    EXPECT_TRUE(r.window.catalogPanel->statusLabel->text().endsWith(
        line.mid(line.indexOf(QStringLiteral("Tiles not finished: ")))))
        << r.window.catalogPanel->statusLabel->text().toStdString();
    EXPECT_FALSE(r.logged(QStringLiteral("Catalog tile 1 stopped"))) << log;

    // The run again over the same folder ends every tile and makes the pass:
    // its CHM tiles are those of a run that was never stopped.
    r.run(name, 1);
    ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete")) << r.log.join('\n').toStdString();
    EXPECT_TRUE(r.logged(QStringLiteral("Catalog: the CHM of "))) << r.log.join('\n').toStdString();
    r.run(QStringLiteral("Through"), 1);
    ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete"));
    for (const fs::path& tile : r.tiles) {
        const std::string chm = tile.stem().string() + "_CHM.tif";
        const auto find = [&chm](const fs::path& folder) {
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
                if (entry.path().filename() == chm)
                    return fileBytes(entry.path());
            return std::string();
        };
        const std::string resumed = find(r.folder(name) / "Products");
        EXPECT_FALSE(resumed.empty()) << chm;
        EXPECT_TRUE(resumed == find(r.folder(QStringLiteral("Through")) / "Products")) << chm;
    }
}

// Refusals before any work: a run name that names no folder of its own, and
// a window without sources; each says why, in a box and in the log.
TEST(CatalogTileRecord, RunNamesOfDotsAndRunsWithoutSourcesAreRefused)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::Strip);
    for (const QString& name : {QStringLiteral("."), QStringLiteral(" .. ")}) {
        test::ModalAnswerer answers;
        answers.pressButton(QMessageBox::Ok);
        r.run(name, 1);
        ASSERT_EQ(answers.seen().size(), 1u) << name.toStdString();
        EXPECT_TRUE(answers.seen()[0].text.startsWith(
            QStringLiteral("The run name \"%1\" names no folder of its own.").arg(name.trimmed())))
            << answers.seen()[0].text.toStdString();
        EXPECT_TRUE(r.logged(QStringLiteral("Catalog refused: The run name"))) << name.toStdString();
        EXPECT_FALSE(fs::exists(r.dir.path() / "tiles" / "Reports"));
        EXPECT_FALSE(fs::exists(r.dir.path() / "Reports"));
    }
    TarvikMainWindow bare;
    QStringList log;
    bare.logListener = [&log](const QString& line) { log << line; };
    tarvikInstallCatalogPanel(bare);
    tarvikInstallWorkflowRun(bare);
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    bare.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_TRUE(answers.seen()[0].text.startsWith(QStringLiteral("No LAS/LAZ files are loaded")));
    EXPECT_EQ(log.filter(QStringLiteral("Catalog refused: No LAS/LAZ files are loaded")).size(), 1);
}

// A manifest row that cannot be appended is a failure of the run, named once.
TEST(CatalogTileRecord, AManifestThatCannotBeWrittenIsReported)
{
    test::TempDir dir;
    // A folder where the manifest should be: no row can be appended.
    const fs::path manifest = dir.path() / "catalog_manifest.csv";
    fs::create_directories(manifest);
    CatalogTileRecorder recorder(manifest, nullptr);
    const auto record = [](std::size_t i) {
        CatalogTileRecord r;
        r.manifestRow = QStringLiteral("%1,complete,5,,,").arg(i + 1);
        return r;
    };
    EXPECT_TRUE(recorder.manifestError().isEmpty());
    recorder.advance({true, true}, true, record);
    EXPECT_EQ(recorder.recorded(), 2u);
    EXPECT_EQ(recorder.manifestError(),
              QStringLiteral("the row of tile 1 could not be appended to ") + QString::fromStdString(manifest.string()));
}

// The general stop (the Stop action) seen as a tile's points are in ends
// the whole run before the tile's first step: no final products, and the
// tiles after it are not reached.
TEST(CatalogTileRecord, TheGeneralStopBeforeATilesStepsEndsTheRunAtOnce)
{
    TARVIK_OPEN_TERRAIN_RUN(r, RunTiles::Whole);
    const QString name = QStringLiteral("GeneralStop");
    r.onLog = [&r](const QString& line) {
        // A tile takes far longer to read than the window takes to pass the
        // stop on, so the stop meets tile 2 while it is read.
        if (line.startsWith(QStringLiteral("Tile 2 begin"))) {
            r.window.stopRequested = true;
            r.window.runStopRequested = true;
        }
    };
    r.run(name, 1);
    r.onLog = {};
    const std::string log = r.log.join('\n').toStdString();
    EXPECT_EQ(r.status(), QStringLiteral("TarvikFlow stopped")) << log;
    EXPECT_TRUE(r.logged(QStringLiteral("TarvikFlow stopped by user before the next node."))) << log;
    EXPECT_FALSE(r.logged(QStringLiteral("Catalog stopped after "))) << "the final phase did not run";
    EXPECT_FALSE(r.logged(QStringLiteral("Catalog tile 2 stopped during "))) << "no step of tile 2 ran";
    EXPECT_FALSE(r.logged(QStringLiteral("Tile 3 begin")));
    EXPECT_FALSE(r.window.stopAction && r.window.stopAction->isEnabled());
    EXPECT_FALSE(r.window.stopRequested.load()) << "the run gave its stop request back";
}

} // namespace
} // namespace tarvik

// This file's own macros end with it (its program compiles it in one unit with others).
#undef TARVIK_OPEN_TERRAIN_RUN
