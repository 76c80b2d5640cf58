// The Catalog run through the window's operation, offscreen, on a strip
// across the four bcts tiles written to a temporary folder: the run folder,
// its log, manifest and workflow copy, the .lax sidecars, products equal to
// the console catalog pipeline's, the nothing-to-do rerun, the processing
// tree, and the sources the preflight refuses before anything is written.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "canopy/tree_attributes.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/tile_point_steps.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "cli/catalog_pipeline_tool.h"
#include "cli/tiles_tool.h"
#include "catalog_ui/bcts_tiles.h"
#include "project/add_point_clouds.h"
#include "runtime/memory_rule.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/raster_cells.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/product_pages.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The final DTM of a window's run, blended across the tiles' buffers,
// against the console pipeline's mosaic of the same tiles' cores: the same
// grid, georeference and no-data cells; values apart only in the overlaps,
// where the blend weighs the neighbour's surface in (each tile filters its
// own ground, so neighbours differ there by the filter's own spread).
void expectBlendOfTheConsoleDtm(const fs::path& mine, const fs::path& console)
{
    const test::RasterCells a = test::read_raster_cells(mine);
    const test::RasterCells b = test::read_raster_cells(console);
    ASSERT_FALSE(a.values.empty()) << mine;
    ASSERT_EQ(a.cols, b.cols);
    ASSERT_EQ(a.rows, b.rows);
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(a.transform[i], b.transform[i]) << i;
    EXPECT_EQ(a.projection, b.projection);
    std::size_t cells = 0, apart = 0, noData = 0;
    double worst = 0.0;
    for (std::size_t k = 0; k < a.values.size(); ++k) {
        const bool va = a.values[k] != -9999.0f, vb = b.values[k] != -9999.0f;
        noData += va != vb;
        if (!va || !vb)
            continue;
        ++cells;
        const double d = std::fabs(static_cast<double>(a.values[k]) - b.values[k]);
        worst = std::max(worst, d);
        apart += d > 0.05;
    }
    std::printf("final DTM against the core mosaic: %zu cells, %zu more than 5 cm apart, at most %.3f m\n", cells,
                apart, worst);
    EXPECT_EQ(noData, 0u);
    EXPECT_GT(cells, 0u);
    EXPECT_LE(apart, cells / 20);
}

struct RunWindow {
    TarvikMainWindow window;
    QStringList log;
    WorkflowGraph graph;
    std::function<void(const QString&)> onLog;
    RunWindow()
    {
        window.logListener = [this](const QString& line) {
            log.append(line);
            if (onLog)
                onLog(line);
        };
        tarvikInstallCatalogPanel(window);
        tarvikInstallWorkflowRun(window);
        // The console pipeline's settings, so the products can be compared.
        CatalogTerrainPipelineOptions defaults;
        defaults.apply_command_line_defaults();
        window.sceneModel->dtmParams = defaults.dtm;
        graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        tarvikWorkflowRunSession(window).editor.graph = &graph;
    }
    CatalogWindow& panel() { return *window.catalogPanel; }
    bool open(const std::vector<fs::path>& tiles)
    {
        if (!tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")))
            return false;
        panel().manualBufferBox->setValue(25.0);
        // Each file its own tile, as the console pipeline takes them.
        panel().ownTilesCheck->setChecked(true);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        return window.catalogPlan.active_tile_count() > 0;
    }
    void run() { window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue")); }
    QString status() const { return window.statusLabel->text(); }
    bool logged(const QString& head) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(head); });
    }
};

// A 20 m strip across the four bcts tiles (four files meeting at every
// border, real forest on a slope) copied into a folder of the test: the runs
// here are judged by their own records and by the console run of the same
// points.
std::vector<fs::path> bctsStrip(const fs::path& folder)
{
    return test::copy_bcts_strip(folder, test::shared_bcts_narrow_strip());
}

// The narrow strip (or the 60 m strip, whose forest holds more than a
// thousand trees) in a folder of the test and a run window.
struct BctsRun {
    explicit BctsRun(bool wide = false)
        : tiles(wide ? test::copy_bcts_strip(dir.path() / "tiles") : bctsStrip(dir.path() / "tiles"))
    {
    }
    test::TempDir dir;
    std::vector<fs::path> tiles;
    RunWindow w;
};

// Opens the tiles in the window with the plan built; skips without the data.
#define TARVIK_OPEN_BCTS_OF(r, wide)                                                                                 \
    BctsRun r(wide);                                                                                                 \
    if (r.tiles.empty())                                                                                             \
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";                                    \
    ASSERT_TRUE(r.w.open(r.tiles))
#define TARVIK_OPEN_BCTS(r) TARVIK_OPEN_BCTS_OF(r, false)

TEST(CatalogRun, BctsRunWritesTheWorkspaceAndTheConsoleProducts)
{
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    TARVIK_OPEN_BCTS(r);
    test::TempDir& dir = r.dir;
    const std::vector<fs::path>& tiles = r.tiles;
    RunWindow& w = r.w;
    // Two tiles at a time, whatever the machine suggests: the parallel step
    // computes every tile's stages and the tile loop collects them.
    w.panel().tilesAtOnceBox->setValue(2);
    w.run();
    ASSERT_EQ(w.status(), QStringLiteral("Catalog processing complete")) << w.log.join('\n').toStdString();

    // The 25 m buffer is short of the ground filter's reach: the window's
    // warning names the same reach as the engine's, and a need beyond it.
    {
        const QRegularExpression mine(
            QStringLiteral("^WARNING: the analysis buffer of 25\\.0 m is smaller than the ([0-9.]+) m this run needs: "
                           "the ground filter reaches ([0-9.]+) m"));
        const QRegularExpression engines(QStringLiteral("smaller than the ([0-9.]+) m the \\w+ ground filter reaches"));
        double need = 0.0, reach = 0.0, enginesReach = 0.0;
        for (const QString& line : w.log) {
            if (const QRegularExpressionMatch m = mine.match(line); m.hasMatch()) {
                need = m.captured(1).toDouble();
                reach = m.captured(2).toDouble();
            }
            if (const QRegularExpressionMatch m = engines.match(line); m.hasMatch())
                enginesReach = m.captured(1).toDouble();
        }
        EXPECT_GT(enginesReach, 25.0) << w.log.join('\n').toStdString();
        EXPECT_DOUBLE_EQ(reach, enginesReach);
        EXPECT_GT(need, reach);
    }

    const fs::path run = dir.path() / "tiles" / "Run";
    for (const char* kind : {"Ground", "DTM", "Normalized", "CHM", "CloudMetrics", "GridMetrics", "Trees", "Clip",
                             "Boundaries"})
        EXPECT_TRUE(fs::is_directory(run / "Products" / kind)) << kind;
    EXPECT_TRUE(fs::is_directory(run / "Cache" / "TarvikFlow"));
    const QStringList manifest = test::fileLines(run / "Reports" / "catalog_manifest.csv");
    ASSERT_EQ(manifest.size(), 5);
    EXPECT_EQ(manifest[0], QStringLiteral("tile_id,state,points,dtm,chm,tree_metrics"));
    for (int i = 1; i <= 4; ++i) {
        const QStringList row = manifest[i].split(QLatin1Char(','));
        ASSERT_EQ(row.size(), 6) << manifest[i].toStdString();
        EXPECT_EQ(row[0], QString::number(i));
        EXPECT_EQ(row[1], QStringLiteral("complete"));
        EXPECT_GT(row[2].toULongLong(), 0u);
        EXPECT_EQ(row[3], QStringLiteral("bcts_%1_DTM.tif").arg(i));
        EXPECT_TRUE(row[4].isEmpty() && row[5].isEmpty());
        // The parallel step made the ground, DTM and heights stages the tile
        // loop took: reused stages of this run.
        EXPECT_EQ(w.window.catalogPlan.tiles[i - 1].state_text, "Complete (3 stage(s) reused)");
    }
    // Each tile keeps its ground and DTM stages in its cache folder, with the
    // records of the DTM tile raster and the normalised cloud written from
    // its DTM and heights stages.
    for (int i = 1; i <= 4; ++i) {
        const fs::path folder = run / "Cache" / "TarvikFlow" / ("tile_" + std::to_string(i));
        QStringList heads;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            heads << QString::fromStdString(name.substr(0, name.rfind('_')) + ":" + bytes(e.path()).substr(0, 4));
        }
        heads.sort();
        EXPECT_EQ(heads.join(' ').toStdString(),
                  "dtm:1GFT dtm_buffered_v1:1GFT dtm_tile_v1:1VFT ground:1VFT ground_mesh_v1:1VFT normalized_output_v1:1VFT")
            << folder;
    }
    const QStringList flow = test::fileLines(run / "TarvikFlow" / "workflow.tfw");
    ASSERT_FALSE(flow.isEmpty());
    EXPECT_EQ(flow[0], QStringLiteral("TARVIKFLOW,15"));
    const QString log = test::fileLines(run / "Reports" / "processing_log.txt").join('\n');
    for (const char* text :
         {"=== Catalog run started ===", "Coordinate transform | local=(source+shift)*scale | shift=(",
          "Catalog spatial-index preparation complete | 4 index(es) created or updated",
          "Catalog full-resolution source mode: 4 source file(s), all required spatial indexes validated/self-healed; "
          "resident display cache is not used for processing."})
        EXPECT_TRUE(log.contains(QString::fromUtf8(text))) << text;
    for (const fs::path& tile : tiles)
        EXPECT_TRUE(fs::exists(fs::path(tile).replace_extension(".lax"))) << tile;
    // The parallel stages completed every tile: the tile loop collected it
    // without reading it again, and its begin line is left to tracing.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(w.logged(QStringLiteral("Tile %1 begin | expected=").arg(i))) << i;
        EXPECT_TRUE(w.logged(QStringLiteral("Tile %1 | parallel stages | Ground filtering ").arg(i))) << i;
        EXPECT_FALSE(w.logged(QStringLiteral("Tile %1 read complete: ").arg(i))) << i;
    }

    // The console pipeline on another copy of the tiles, same buffer.
    const std::vector<fs::path> consoleTiles = bctsStrip(dir.path() / "console_tiles");
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.input_dir = dir.path() / "console_tiles";
    options.output_dir = dir.path() / "console_out";
    options.cache_dir = options.output_dir / ".cache";
    options.buffer = 25.0;
    ASSERT_EQ(run_catalog_terrain_pipeline_cli(options), 0);
    for (int i = 1; i <= 4; ++i) {
        const std::string stem = "bcts_" + std::to_string(i);
        const fs::path mine = run / "Products" / "Normalized" / (stem + "_normalized.laz");
        ASSERT_TRUE(fs::exists(mine)) << mine;
        EXPECT_EQ(bytes(mine), bytes(options.output_dir / "normalized" / (stem + "_normalized.laz"))) << stem;
        EXPECT_TRUE(fs::exists(mine.string() + ".meta.json"));
        EXPECT_TRUE(fs::exists(run / "Products" / "DTM" / (stem + "_DTM.tif")));
    }
    const fs::path finalDtm = run / "Products" / "DTM" / "final_DTM.tif";
    ASSERT_TRUE(fs::exists(finalDtm));
    expectBlendOfTheConsoleDtm(finalDtm, options.output_dir / "Tarvik_FINAL_MERGED_DTM.tif");
    EXPECT_TRUE(w.logged(QStringLiteral("Final DTM: feather-blended 4 buffered tile surfaces and cropped to the "
                                        "exact tile-core footprint.")));
    EXPECT_TRUE(w.logged(QStringLiteral("Final Catalog product: ") + QString::fromStdString(finalDtm.string())));
    EXPECT_TRUE(w.logged(QStringLiteral("TarvikFlow Catalog execution completed successfully; workflow node states "
                                        "finalized.")));
    const std::string firstDtm = bytes(finalDtm);
    EXPECT_EQ(w.panel().statusLabel->text(), QStringLiteral("Catalog complete: 4/4 tiles | 9 final/intermediate "
                                                            "products"));
    EXPECT_EQ(w.panel().productsLabel->text(),
              QStringLiteral("Products: 9 files\n") + QString::fromStdString((run / "Products").string()));
    {
        auto* box = w.window.findChild<QMessageBox*>(QStringLiteral("CatalogCompletionBox"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("TarvikFlow + Catalog"));
        EXPECT_TRUE(box->text().startsWith(QStringLiteral("TarvikFlow + Catalog completed successfully.\n\n4 of 4 "
                                                          "tiles processed.\n9 product files created.")));
        box->close();
    }
    EXPECT_EQ(bytes(finalDtm.string() + ".meta.json"),
              "{\n  \"brennic_version\": \"0.1.8.11\",\n  \"product\": \"final_DTM.tif\",\n  \"relative_path\": "
              "\"Products/DTM/final_DTM.tif\",\n  \"source_files\": 4,\n  \"workflow\": \"TarvikFlow\",\n  "
              "\"run_name\": \"Run\"\n}\n");

    // The processing tree: four done tiles, the products of the run.
    QTreeWidget* tree = w.panel().processingTree;
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QStringList rows;
    const QTreeWidgetItem* root = tree->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i)
        rows << root->child(i)->text(0);
    EXPECT_TRUE(rows.contains(QStringLiteral("Input collection (4 files)")));
    EXPECT_TRUE(rows.contains(QStringLiteral("Done: 4")));
    EXPECT_TRUE(rows.contains(QStringLiteral("Pending: 0")));
    EXPECT_TRUE(rows.contains(QStringLiteral("Products (9 files)"))) << rows.join('|').toStdString();
    EXPECT_EQ(w.window.catalogOutputFolder, QString::fromStdString((run / "Products").string()));

    // The Product Manager: the run's products by kind, the tiles from the
    // manifest.
    ASSERT_TRUE(w.window.productsTree && w.window.historyTree);
    QStringList groups;
    for (int i = 0; i < w.window.productsTree->topLevelItemCount(); ++i)
        groups << w.window.productsTree->topLevelItem(i)->text(0);
    EXPECT_TRUE(groups.contains(QStringLiteral("Catalog Products / DTM")));
    EXPECT_TRUE(groups.contains(QStringLiteral("Catalog Products / Normalized")));
    EXPECT_TRUE(groups.contains(QStringLiteral("Catalog Reports / Other")));
    ASSERT_EQ(w.window.historyTree->topLevelItemCount(), 4);
    EXPECT_TRUE(w.window.historyTree->topLevelItem(0)->text(0).startsWith(QStringLiteral("Tile 1 (")));
    EXPECT_EQ(w.window.historyTree->topLevelItem(0)->text(1), QStringLiteral("complete"));

    // Unchanged rerun: nothing to do, and the folder is left alone.
    const auto before = fs::last_write_time(run / "Reports" / "catalog_manifest.csv");
    const QStringList productsOfTheRun = w.window.catalogProductFiles;
    ASSERT_FALSE(productsOfTheRun.isEmpty());
    tarvikCatalogRunSummary(w.window) = CatalogRunSummary{};
    w.window.catalogProductFiles.clear();
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    w.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("TarvikFlow"));
    EXPECT_EQ(w.status(), QStringLiteral("Everything is already processed. No inputs or settings changed, and the "
                                         "output files are still available."));
    EXPECT_EQ(fs::last_write_time(run / "Reports" / "catalog_manifest.csv"), before);
    // The run's record says it ended well with the products in place (the
    // MCP server judges a run by it).
    {
        const CatalogRunSummary& summary = tarvikCatalogRunSummary(w.window);
        EXPECT_TRUE(summary.reachedEnd);
        EXPECT_TRUE(summary.allSucceeded);
        EXPECT_FALSE(summary.cancelled);
        EXPECT_EQ(summary.productFiles, productsOfTheRun.size());
        EXPECT_EQ(summary.outputFolder, QString::fromStdString((run / "Products").string()));
        EXPECT_EQ(w.window.catalogProductFiles, productsOfTheRun);
    }

    // A deleted product makes the next run proceed and write it again, to
    // the same bytes, with each tile labelled as given.
    const auto rerunWithout = [&](const fs::path& product, const std::string& label) {
        fs::remove(product);
        w.run();
        EXPECT_EQ(w.status(), QStringLiteral("Catalog processing complete"));
        EXPECT_EQ(bytes(finalDtm), firstDtm);
        for (const CatalogPlanTile& tile : w.window.catalogPlan.tiles)
            EXPECT_EQ(tile.state_text, label) << tile.id;
    };
    // Every tile takes its ground, DTM and normalisation from the cache.
    rerunWithout(finalDtm, "Complete (3 stage(s) reused)");
    // Without "Resume successful unchanged stages" the parallel step computes
    // every stage again; the tile loop takes them from it as reused ones.
    w.panel().resumeCheck->setChecked(false);
    rerunWithout(finalDtm, "Complete (3 stage(s) reused)");
}

// Makes tile 3 run out of memory whenever a run takes more than one tile at a
// time; cleared when the test ends.
struct FailTileBesideOthers {
    FailTileBesideOthers() { qputenv("TARVIK_CATALOG_FAIL_TILE", "3"); }
    ~FailTileBesideOthers() { qunsetenv("TARVIK_CATALOG_FAIL_TILE"); }
};

TEST(CatalogRun, FailedTileIsRetriedOneAtATimeAndRecovered)
{
    TARVIK_OPEN_BCTS(r);
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    RunWindow& w = r.w;
    const fs::path run = r.dir.path() / "tiles" / "Run";
    const fs::path finalDtm = run / "Products" / "DTM" / "final_DTM.tif";
    const fs::path stages3 = run / "Cache" / "TarvikFlow" / "tile_3";
    const auto count = [&w](const QString& line) { return w.log.count(line); };
    FailTileBesideOthers failure;
    w.panel().tilesAtOnceBox->setValue(2);
    // 300 MB free: two tiles of the strip at work want about 0.37 GB, one
    // about 0.19 GB.
    const PhysicalMemoryQuery system =
        set_physical_memory_query([]() -> std::optional<std::uint64_t> { return 300'000'000; });
    struct RestoreQuery {
        PhysicalMemoryQuery query;
        ~RestoreQuery() { set_physical_memory_query(query); }
    } restore{system};
    const auto warnings = [&w] {
        return std::count_if(w.log.begin(), w.log.end(),
                             [](const QString& l) { return l.startsWith(QStringLiteral("Tile memory warning: ")); });
    };

    // Without the retry the tile stays failed and nothing is deleted.
    w.panel().retryCheck->setChecked(false);
    w.run();
    EXPECT_EQ(w.status(), QStringLiteral("Catalog failed: 1 tile(s) failed")) << w.log.join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("Catalog run finished with 1 failed tile(s): 3. Every other tile and its products "
                                   "are complete and cached.")),
              1);
    EXPECT_TRUE(w.logged(QStringLiteral("Rescue: 'Retry failed tiles one at a time' is off, so the failed tile(s) are "
                                        "left out of the final products.")));
    EXPECT_FALSE(w.logged(QStringLiteral("Rescue pass:")));
    EXPECT_EQ(count(QStringLiteral("=== Catalog run started ===")), 1);
    EXPECT_TRUE(fs::is_directory(stages3));
    // The final products are made of the tiles that succeeded.
    EXPECT_TRUE(fs::exists(finalDtm));
    EXPECT_EQ(w.panel().statusLabel->text(),
              QStringLiteral("Catalog failed: 1 tile/product failure(s) | 3/4 tiles completed"));
    EXPECT_EQ(w.window.catalogPlan.tiles[2].state, kTileFailed);
    EXPECT_TRUE(w.logged(QStringLiteral("Tile 3 ran out of memory while 2 tile(s) were at work. It is retried on its "
                                        "own (Retry failed tiles one at a time); if it fails again, run with a "
                                        "smaller tile size.")))
        << w.log.join('\n').toStdString();
    // A failed tile would not be retried: no warning that says it would.
    EXPECT_EQ(warnings(), 0);

    // With it, tile 3 fails again beside the others, its cached stages go,
    // and the one-at-a-time pass computes it while the others come from the
    // cache.
    w.log.clear();
    w.panel().retryCheck->setChecked(true);
    w.run();
    const std::string log = w.log.join('\n').toStdString();
    ASSERT_EQ(w.status(), QStringLiteral("Catalog processing complete")) << log;
    const QStringList expected = {
        QStringLiteral("Catalog run finished with 1 failed tile(s): 3. Every other tile and its products are complete "
                       "and cached."),
        QStringLiteral("Rescue: retrying the failed tile(s) one at a time from the source; their cached stages and "
                       "stale per-tile products are discarded first. The other tiles are not read again."),
        QStringLiteral("Rescue pass: 3 cached stage file(s)/stale product(s) of tile(s) 3 discarded; those tiles are "
                       "recomputed one at a time while the other tiles come from the cache."),
        QStringLiteral("=== Catalog run started ==="),
        QStringLiteral("Catalog processing complete | "),
        QStringLiteral("Rescue: tile(s) 3 recovered; the run completed with every tile in the final products."),
    };
    // The tile's ground stage (the mask and its mesh) and its folder: the
    // tile failed before it wrote a product.
    qsizetype at = 0;
    for (const QString& line : expected) {
        while (at < w.log.size() && !w.log[at].startsWith(line))
            ++at;
        ASSERT_LT(at, w.log.size()) << "missing in order: " << line.toStdString() << "\n" << log;
    }
    // Warned before the two-at-a-time pass, not before the retry.
    EXPECT_EQ(warnings(), 1);
    EXPECT_LT(w.log.indexOf(QRegularExpression(QStringLiteral("^Tile memory warning: "))),
              w.log.indexOf(QStringLiteral("Catalog tile 3 failed at Failed: std::bad_alloc")));
    for (const CatalogPlanTile& tile : w.window.catalogPlan.tiles)
        EXPECT_EQ(tile.state_text, tile.id == 3 ? "Complete" : "Complete (3 stage(s) reused)") << tile.id;
    const QStringList manifest = test::fileLines(run / "Reports" / "catalog_manifest.csv");
    ASSERT_EQ(manifest.size(), 5);
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(manifest[i].startsWith(QStringLiteral("%1,complete,").arg(i))) << manifest[i].toStdString();

    // The products equal those of a clean console run.
    const std::vector<fs::path> consoleTiles = bctsStrip(r.dir.path() / "console_tiles");
    qunsetenv("TARVIK_CATALOG_FAIL_TILE");
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.input_dir = r.dir.path() / "console_tiles";
    options.output_dir = r.dir.path() / "console_out";
    options.buffer = 25.0;
    ASSERT_EQ(run_catalog_terrain_pipeline_cli(options), 0);
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + "_normalized.laz";
        EXPECT_EQ(bytes(run / "Products" / "Normalized" / name), bytes(options.output_dir / "normalized" / name))
            << name;
    }
    ASSERT_TRUE(fs::exists(finalDtm));
    expectBlendOfTheConsoleDtm(finalDtm, options.output_dir / "Tarvik_FINAL_MERGED_DTM.tif");
}

TEST(CatalogRun, TheRetryRecoversItsTilesEvenWhenAFinalProductFails)
{
    TARVIK_OPEN_BCTS(r);
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    RunWindow& w = r.w;
    const fs::path finalDtm = r.dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif";
    FailTileBesideOthers failure;
    w.panel().tilesAtOnceBox->setValue(2);
    w.panel().retryCheck->setChecked(true);
    // Before the retry a folder takes the final DTM's name: the retry's tiles
    // all succeed, its final DTM cannot be written.
    w.onLog = [&](const QString& line) {
        if (!line.startsWith(QStringLiteral("Rescue pass: ")))
            return;
        std::error_code ec;
        fs::remove(finalDtm, ec);
        fs::create_directories(finalDtm / "blocked", ec);
    };
    w.run();
    w.onLog = nullptr;
    const std::string log = w.log.join('\n').toStdString();
    ASSERT_TRUE(w.logged(QStringLiteral("Rescue pass: "))) << log;
    EXPECT_TRUE(w.status().startsWith(QStringLiteral("Catalog failed"))) << w.status().toStdString() << "\n" << log;
    EXPECT_TRUE(w.logged(
        QStringLiteral("Rescue: tile(s) 3 recovered; the run completed with every tile in the final products.")))
        << log;
    EXPECT_FALSE(w.logged(QStringLiteral("Rescue: tile(s) 3 could not be recovered."))) << log;
}

// A source cut short once the run has opened it: the tiles that read from it
// end "Read failed" with the read-error row, the run fails, and a read
// failure is not retried one at a time (the source, not the tile, is at
// fault).
TEST(CatalogRun, ASourceCutShortDuringTheRunFailsItsTilesAsReadFailures)
{
    TARVIK_OPEN_BCTS(r);
    RunWindow& w = r.w;
    w.panel().tilesAtOnceBox->setValue(1);
    w.panel().retryCheck->setChecked(true);
    const fs::path last = r.tiles.back();
    w.onLog = [&](const QString& line) {
        if (!line.startsWith(QStringLiteral("Tile 1 begin")))
            return;
        std::error_code ec;
        fs::resize_file(last, fs::file_size(last) / 2, ec);
    };
    w.run();
    w.onLog = nullptr;
    const std::string log = w.log.join('\n').toStdString();
    const fs::path run = r.dir.path() / "tiles" / "Run";
    const QStringList manifest = test::fileLines(run / "Reports" / "catalog_manifest.csv");
    ASSERT_EQ(manifest.size(), 5) << manifest.join('\n').toStdString();
    EXPECT_TRUE(manifest[1].startsWith(QStringLiteral("1,complete,"))) << manifest[1].toStdString();
    EXPECT_EQ(manifest[4], QStringLiteral("4,failed,0,,,"));
    EXPECT_TRUE(w.logged(QStringLiteral("Tile 4 source ") + QString::fromStdString(last.string()) +
                         QStringLiteral(" READ ERROR: ")))
        << log;
    EXPECT_EQ(QString::fromStdString(w.window.catalogPlan.tiles[3].state_text), QStringLiteral("Read failed"));
    EXPECT_TRUE(w.status().startsWith(QStringLiteral("Catalog failed"))) << w.status().toStdString() << "\n" << log;
    EXPECT_FALSE(w.logged(QStringLiteral("Rescue"))) << log;
}

TEST(CatalogRun, AStopInTheFirstPassLeavesItsFailedTilesAlone)
{
    TARVIK_OPEN_BCTS(r);
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    RunWindow& w = r.w;
    const fs::path stages3 = r.dir.path() / "tiles" / "Run" / "Cache" / "TarvikFlow" / "tile_3";
    FailTileBesideOthers failure;
    w.panel().tilesAtOnceBox->setValue(2);
    w.panel().retryCheck->setChecked(true);
    // The user stops the run once tile 3 has failed.
    w.onLog = [&w](const QString& line) {
        if (line.startsWith(QStringLiteral("Catalog tile 3 failed at ")))
            w.window.runStopRequested = true;
    };
    w.run();
    w.onLog = nullptr;
    const std::string log = w.log.join('\n').toStdString();
    ASSERT_TRUE(w.logged(QStringLiteral("Catalog tile 3 failed at "))) << log;
    EXPECT_EQ(w.status(), QStringLiteral("Catalog stopped")) << log;
    // No decision, no purge and no second pass: the failed tile keeps its stages.
    EXPECT_FALSE(w.logged(QStringLiteral("Catalog run finished with "))) << log;
    EXPECT_FALSE(w.logged(QStringLiteral("Rescue"))) << log;
    EXPECT_EQ(w.log.count(QStringLiteral("=== Catalog run started ===")), 1) << log;
    EXPECT_TRUE(fs::is_directory(stages3));
}

TEST(CatalogRun, SourcesOfHeightsAboveGroundGiveTheirCanopyWithoutAGround)
{
    TARVIK_OPEN_BCTS(r);
    WorkflowGraph& g = r.w.graph;
    const std::uint32_t input = g.nodes.front().id;
    const std::uint32_t chm = g.add_node(WorkflowTaskType::Chm, 0, 0);
    g.find_node(input)->vertical_domain = 1;
    ASSERT_TRUE(g.connect(input, chm));
    std::string message;
    ASSERT_TRUE(g.validate(message)) << message;
    r.w.panel().tilesAtOnceBox->setValue(2);
    r.w.run();
    const std::string log = r.w.log.join('\n').toStdString();
    ASSERT_EQ(r.w.status(), QStringLiteral("Catalog processing complete")) << log;
    const fs::path run = r.dir.path() / "tiles" / "Run";
    EXPECT_TRUE(fs::is_regular_file(run / "Products" / "CHM" / "final_CHM.tif")) << log;
    EXPECT_FALSE(r.w.log.join('\n').contains(QStringLiteral("Ground filtering"))) << log;
    // Nothing normalised the sources: no normalised copy, no DTM, and the
    // tiles' stages are their CHMs alone: the first one with its edge
    // samples, and the one made again along the collection's outline.
    for (const char* kind : {"Normalized", "DTM", "Ground"}) {
        const fs::path folder = run / "Products" / kind;
        if (fs::is_directory(folder))
            for (const auto& e : fs::recursive_directory_iterator(folder))
                EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
    for (int i = 1; i <= 4; ++i) {
        const fs::path folder = run / "Cache" / "TarvikFlow" / ("tile_" + std::to_string(i));
        QStringList heads;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            heads << QString::fromStdString(name.substr(0, name.rfind('_')));
        }
        heads.sort();
        EXPECT_EQ(heads.join(' ').toStdString(),
                  "chm chm chm_buffered_v1 chm_buffered_v1 chm_edge_v1 chm_tile_outlined_v1 chm_tile_v1 chm_tile_v1")
            << folder;
    }

    // A Ground node needs elevations: the run is refused before any tile.
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    r.w.log.clear();
    r.w.run();
    ASSERT_EQ(answers.seen().size(), 1u) << r.w.log.join('\n').toStdString();
    EXPECT_TRUE(answers.seen()[0].text.contains(QStringLiteral("it needs elevations")))
        << answers.seen()[0].text.toStdString();
    EXPECT_FALSE(r.w.logged(QStringLiteral("=== Catalog run started ===")));
}

TEST(CatalogRun, TopographySplitIntoFourTilesMatchesTheConsole)
{
    test::TempDir dir;
    const fs::path source = test::shared_data_file("Topography.laz");
    if (source.empty())
        GTEST_SKIP() << "Topography.laz not found (../shared/data is absent)";
    fs::copy_file(source, dir.path() / "topo.laz");
    const std::string input = (dir.path() / "topo.laz").string();
    // Two copies of the same four tiles: one for the window, one for the console.
    std::vector<std::vector<fs::path>> sets;
    for (const char* name : {"tiles", "console_tiles"}) {
        const std::string out = (dir.path() / name).string();
        const char* argv[] = {"TarvikCLI", "--tool", "tiles", "--input", input.c_str(), "--output-dir", out.c_str(),
                              "--tile-size", "150", "--buffer", "0"};
        ASSERT_EQ(run_tiles(Args(static_cast<int>(std::size(argv)), argv)), 0);
        std::vector<fs::path> tiles;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".laz")
                tiles.push_back(e.path());
        std::sort(tiles.begin(), tiles.end());
        ASSERT_EQ(tiles.size(), 4u);
        sets.push_back(tiles);
    }
    RunWindow w;
    ASSERT_TRUE(w.open(sets[0]));
    w.run();
    ASSERT_EQ(w.status(), QStringLiteral("Catalog processing complete")) << w.log.join('\n').toStdString();

    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.input_dir = dir.path() / "console_tiles";
    options.output_dir = dir.path() / "console_out";
    options.buffer = 25.0;
    ASSERT_EQ(run_catalog_terrain_pipeline_cli(options), 0);
    const fs::path products = dir.path() / "tiles" / "Run" / "Products";
    for (const fs::path& tile : sets[0]) {
        const std::string name = tile.stem().string() + "_normalized.laz";
        EXPECT_EQ(bytes(products / "Normalized" / name), bytes(options.output_dir / "normalized" / name)) << name;
    }
    expectBlendOfTheConsoleDtm(products / "DTM" / "final_DTM.tif", options.output_dir / "Tarvik_FINAL_MERGED_DTM.tif");
}

TEST(CatalogRun, WorkflowRunWithCatalogHandsOverToTheRun)
{
    TARVIK_OPEN_BCTS_OF(r, true);
    WorkflowGraph& g = r.w.graph;
    const std::uint32_t input = g.nodes.front().id;
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = g.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    const std::uint32_t chm = g.add_node(WorkflowTaskType::Chm, 0, 0);
    const std::uint32_t grid = g.add_node(WorkflowTaskType::GridMetrics, 0, 0);
    const std::uint32_t trees = g.add_node(WorkflowTaskType::TreeDetection, 0, 0);
    const std::uint32_t treeMetrics = g.add_node(WorkflowTaskType::TreeMetrics, 0, 0);
    const std::uint32_t gaps = g.add_node(WorkflowTaskType::CanopyGap, 0, 0);
    for (WorkflowNode& node : g.nodes)
        if (node.id == grid)
            node.grid_metrics.export_rasters_v2 = true;
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, norm));
    ASSERT_TRUE(g.connect(dtm, norm));
    ASSERT_TRUE(g.connect(norm, chm));
    ASSERT_TRUE(g.connect(norm, grid));
    ASSERT_TRUE(g.connect(chm, trees));
    ASSERT_TRUE(g.connect(trees, treeMetrics));
    ASSERT_TRUE(g.connect(chm, gaps));
    tarvikWorkflowRunSession(r.w.window).editor.runWithCatalog = [] { return true; };
    const fs::path project = r.dir.path() / "project";
    fs::create_directories(project);
    r.w.window.projectFolderPath = QString::fromStdString(project.string());
    ::setenv("TARVIK_TREE_BENCHMARK", "1", 1);
    r.w.window.callCommandIfRegistered(QStringLiteral("runTarvikFlow"));
    ::unsetenv("TARVIK_TREE_BENCHMARK");
    ASSERT_EQ(r.w.status(), QStringLiteral("Catalog processing complete")) << r.w.log.join('\n').toStdString();
    // Seven tile steps over four tiles: a step line for each (the tile
    // loop's, or the parallel stages' of a tile they completed), and 28
    // timing lines naming the tiles and the nodes.
    const QStringList timing = test::fileLines(project / "catalog_stages.jsonl");
    EXPECT_EQ(timing.size(), 28);
    for (int tile = 1; tile <= 4; ++tile) {
        const QString name = QString::fromUtf8(workflow_task_display_name(WorkflowTaskType::GroundFiltering));
        EXPECT_TRUE(r.w.logged(QStringLiteral("Tile %1 | %2 | ").arg(tile).arg(name)) ||
                    r.w.logged(QStringLiteral("Tile %1 | parallel stages | %2 ").arg(tile).arg(name)))
            << tile;
        EXPECT_EQ(timing.filter(QStringLiteral(",\"tile\":%1}").arg(tile)).size(), 7) << tile;
    }
    EXPECT_TRUE(timing.value(0).startsWith(QStringLiteral("{\"method\":"))) << timing.value(0).toStdString();
    const fs::path products = r.dir.path() / "tiles" / "Run" / "Products";
    EXPECT_TRUE(fs::exists(products / "DTM" / "final_DTM.tif"));
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(fs::exists(products / "Normalized" / ("bcts_" + std::to_string(i) + "_normalized.laz")));
    // The CHM node: a CHM per tile, named in the manifest, and their mosaic.
    EXPECT_TRUE(fs::is_regular_file(products / "CHM" / "final_CHM.tif"));
    EXPECT_TRUE(fs::is_regular_file(products / "CHM" / "final_CHM.tif.meta.json"));
    const QStringList manifest = test::fileLines(r.dir.path() / "tiles" / "Run" / "Reports" / "catalog_manifest.csv");
    ASSERT_EQ(manifest.size(), 5);
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + "_CHM.tif";
        EXPECT_TRUE(fs::is_regular_file(products / "CHM" / name)) << name;
        EXPECT_EQ(manifest[i].section(QLatin1Char(','), 4, 4), QString::fromStdString(name));
    }
    // The Grid Metrics node: a table per tile and the merged table, whose
    // cells are those of the tile tables, each once.
    std::size_t tileRows = 0;
    for (int i = 1; i <= 4; ++i) {
        const fs::path table = products / "GridMetrics" / "tiles" / ("bcts_" + std::to_string(i) + "_grid_metrics.csv");
        ASSERT_TRUE(fs::is_regular_file(table)) << table;
        tileRows += static_cast<std::size_t>(test::fileLines(table).size()) - 1;
    }
    const QStringList gridTable = test::fileLines(products / "GridMetrics" / "grid_metrics.csv");
    ASSERT_GT(gridTable.size(), 1);
    EXPECT_TRUE(gridTable[0].startsWith(QStringLiteral("grid_id,col,row,center_x,center_y,"))) << gridTable[0].toStdString();
    EXPECT_EQ(static_cast<std::size_t>(gridTable.size()) - 1, tileRows);
    EXPECT_TRUE(r.w.logged(QStringLiteral("Final Catalog grid: %1 unique cells; 0 overlapping tile records removed.")
                               .arg(tileRows)));
    // Its description: the merged grid in source coordinates, keys in
    // ascending order.
    const QStringList description = test::fileLines(products / "GridMetrics" / "grid_metrics.grid.json");
    ASSERT_EQ(description.size(), 12);
    QStringList keys;
    for (int i = 1; i <= 10; ++i)
        keys << description[i].trimmed().section(QLatin1Char('"'), 1, 1);
    EXPECT_EQ(keys.join(','), QStringLiteral("cell_size,cols,coordinate_space,crs,duplicate_policy,duplicates_removed,"
                                             "index_convention,min_x,min_y,rows"));
    EXPECT_EQ(description[4].trimmed(), QStringLiteral("\"crs\": \"EPSG:3005\","));
    EXPECT_EQ(description[6].trimmed(), QStringLiteral("\"duplicates_removed\": 0,"));
    // A raster per metric beside the table, in the sources' CRS.
    const fs::path zmax = products / "GridMetrics" / "grid_zmax.tif";
    ASSERT_TRUE(fs::is_regular_file(zmax));
    EXPECT_NE(test::read_raster_cells(zmax).projection.find("3005"), std::string::npos);
    EXPECT_TRUE(r.w.window.catalogProductFiles.contains(QString::fromStdString(zmax.string())));
    // Canopy gaps found once on the seamless CHM: the gap ids, their
    // statistics and polygons, listed among the products.
    for (const char* name : {"final_canopy_gap_ids.tif", "final_canopy_gap_statistics.csv", "final_canopy_gaps.gpkg"})
        EXPECT_TRUE(fs::is_regular_file(products / "CanopyGap" / name)) << name;
    EXPECT_TRUE(r.w.logged(QStringLiteral("Catalog Canopy Gap: ")));
    EXPECT_TRUE(r.w.window.catalogProductFiles.contains(
        QString::fromStdString((products / "CanopyGap" / "final_canopy_gaps.gpkg").string())));
    // The CHM: each tile's surface over its buffered window, the highest in
    // the overlaps, cut to the cores.
    EXPECT_TRUE(r.w.logged(QStringLiteral("Final CHM: blended 4 buffered tile surfaces with maximum-height overlap, "
                                          "cropped to the exact tile-core footprint.")));
    // The Tree detection node: a tree table per tile and the catalog's, which
    // lists the trees of the tiles once.
    std::size_t tileTrees = 0;
    for (int i = 1; i <= 4; ++i) {
        const fs::path table = products / "Trees" / "tiles" / ("bcts_" + std::to_string(i) + "_trees.csv");
        ASSERT_TRUE(fs::is_regular_file(table)) << table;
        tileTrees += static_cast<std::size_t>(test::fileLines(table).size()) - 1;
        EXPECT_EQ(manifest[i].section(QLatin1Char(','), 5, 5), QString::fromStdString(table.filename().string()));
    }
    const QStringList treeTable = test::fileLines(products / "Trees" / "final_individual_trees.csv");
    ASSERT_GT(treeTable.size(), 1000);
    EXPECT_EQ(treeTable[0], QStringLiteral("tree_id,x,y,height,crown_area,crown_radius"));
    EXPECT_LE(static_cast<std::size_t>(treeTable.size()) - 1, tileTrees);
    EXPECT_TRUE(r.w.logged(QStringLiteral("Final Catalog tree product: %1 trees -> ").arg(treeTable.size() - 1)));
    // The Individual-tree metrics node: a metrics table per tile and the
    // catalog's, every metric of the listed trees under their ids and at
    // their positions.
    for (int i = 1; i <= 4; ++i) {
        const fs::path table =
            products / "TreeMetrics" / "tiles" / ("bcts_" + std::to_string(i) + "_tree_metrics.csv");
        EXPECT_TRUE(fs::is_regular_file(table)) << table;
    }
    const QStringList metricsTable = test::fileLines(products / "TreeMetrics" / "tree_metrics.csv");
    ASSERT_EQ(metricsTable.size(), treeTable.size());
    EXPECT_EQ(metricsTable[0].toStdString(), tree_metrics_csv_header());
    for (int i = 1; i < treeTable.size(); ++i)
        ASSERT_EQ(metricsTable[i].section(QLatin1Char(','), 0, 2), treeTable[i].section(QLatin1Char(','), 0, 2))
            << "row " << i;
    EXPECT_TRUE(r.w.logged(QStringLiteral("Final Catalog tree metrics: %1 trees -> ").arg(treeTable.size() - 1)));
    // The tiles are shown as the scene's canopy heights and as a layer.
    EXPECT_EQ(r.w.window.sceneModel->chm.method, "Catalog mosaic");
    const auto& rasters = r.w.window.sceneModel->rasters;
    EXPECT_EQ(std::count_if(rasters.begin(), rasters.end(),
                            [](const RasterLayerRecord& l) { return l.name == QStringLiteral("CHM Mosaic"); }),
              1);
    // The DTM node shows its final product as a project layer too.
    EXPECT_EQ(std::count_if(rasters.begin(), rasters.end(),
                            [](const RasterLayerRecord& l) { return l.name == QStringLiteral("DTM Mosaic"); }),
              1);
    EXPECT_TRUE(r.w.logged(QStringLiteral("TarvikFlow compiler: ")));
    for (const WorkflowNode& node : g.nodes) {
        EXPECT_EQ(node.run_state, 3) << node.name;
        EXPECT_FLOAT_EQ(node.progress, 100.0f) << node.name;
    }
}

TEST(CatalogRun, WorkspaceFoldersOnlyWithRunWithCatalog)
{
    test::TempDir dir;
    RunWindow w;
    w.panel().workspaceEdit->setText(QString::fromStdString(dir.path().string()));
    w.panel().runNameEdit->setText(QStringLiteral("a/b"));
    bool catalogMode = false;
    tarvikWorkflowRunSession(w.window).editor.runWithCatalog = [&catalogMode] { return catalogMode; };
    w.window.callCommandIfRegistered(QStringLiteral("ensureOutputWorkspaceFolders"));
    EXPECT_FALSE(fs::exists(dir.path() / "a_b"));
    // The end of editing the run name makes them.
    catalogMode = true;
    emit w.panel().runNameEdit->editingFinished();
    for (const char* sub : {"Products", "Reports", "Cache", "TarvikFlow"})
        EXPECT_TRUE(fs::is_directory(dir.path() / "a_b" / sub)) << sub;
}

TEST(CatalogRun, PreflightRefusesBadSourcesBeforeWritingAnything)
{
    test::TempDir dir;
    const fs::path other = test::shared_data_file("autzen_trim.laz");
    if (test::shared_bcts_narrow_strip().empty() || other.empty())
        GTEST_SKIP() << "sample data not found (../shared/data is absent)";

    struct Case {
        const char* name;
        std::function<std::vector<fs::path>(const fs::path&)> make; // the sources, in a folder of their own
        std::function<void(RunWindow&, const fs::path&)> setUp;
        QString message;
    };
    const std::vector<Case> cases = {
        {"mixed CRS",
         [&](const fs::path& f) {
             std::vector<fs::path> s = bctsStrip(f);
             fs::copy_file(other, f / "autzen_trim.laz");
             s.push_back(f / "autzen_trim.laz");
             return s;
         },
         {}, QStringLiteral("The sources declare different coordinate reference systems: ")},
        {"truncated tile",
         [&](const fs::path& f) {
             std::vector<fs::path> s = test::copyBctsTiles(f);
             fs::resize_file(s[2], fs::file_size(s[2]) / 2);
             return s;
         },
         {}, QStringLiteral("Catalog cannot read the source ")},
        {"source inside the run folder",
         [&](const fs::path& f) { return bctsStrip(f / "Run"); },
         [](RunWindow& w, const fs::path& f) {
             w.panel().workspaceEdit->setText(QString::fromStdString(f.string()));
         },
         QStringLiteral("The source ")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / ("case" + std::to_string(++n));
        const std::vector<fs::path> sources = c.make(folder);
        RunWindow w;
        // The truncated tile may already fail the collection's own scan; the
        // run must then refuse just the same.
        if (!tarvikRegisterTileCollection(w.window, test::qPaths(sources), QStringLiteral("Tiles")))
            continue;
        w.panel().manualBufferBox->setValue(25.0);
        w.window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        if (c.setUp)
            c.setUp(w, folder);
        const auto entries = [&] {
            std::vector<fs::path> all;
            for (const auto& e : fs::recursive_directory_iterator(folder))
                all.push_back(e.path());
            std::sort(all.begin(), all.end());
            return all;
        };
        const std::vector<fs::path> beforeRun = entries();
        test::ModalAnswerer answers;
        answers.pressButton(QMessageBox::Ok);
        w.run();
        ASSERT_EQ(answers.seen().size(), 1u);
        EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Catalog"));
        EXPECT_TRUE(answers.seen()[0].text.startsWith(c.message)) << answers.seen()[0].text.toStdString();
        EXPECT_TRUE(w.logged(QStringLiteral("Catalog preflight refused: ")));
        EXPECT_EQ(entries(), beforeRun);
        EXPECT_TRUE(w.window.catalogRunFolder.isEmpty());
    }
}

TEST(CatalogRun, CancellingTheIndexDialogEndsTheRun)
{
    TARVIK_OPEN_BCTS(r);
    test::TempDir& dir = r.dir;
    const std::vector<fs::path>& tiles = r.tiles;
    RunWindow& w = r.w;
    // The collection's own scan may have indexed the tiles; remove them so
    // the run has to build them.
    for (const fs::path& tile : tiles)
        fs::remove(fs::path(tile).replace_extension(".lax"));
    // Cancel as soon as the preparation starts: the dialog's Cancel sets the
    // same stop request.
    w.onLog = [&w](const QString& line) {
        if (line.startsWith(QStringLiteral("Catalog spatial-index preparation started")))
            w.window.runStopRequested = true;
    };
    w.run();
    EXPECT_EQ(w.status(), QStringLiteral("Catalog canceled while preparing spatial indexes"));
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog spatial-index preparation canceled.")));
    EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif"));

    // A stop requested once the sources are open leaves every tile unstarted:
    // the run ends stopped, not failed, and writes no mosaic.
    w.onLog = [&w](const QString& line) {
        if (line.startsWith(QStringLiteral("Catalog full-resolution source mode")))
            w.window.runStopRequested = true;
    };
    w.run();
    EXPECT_EQ(w.status(), QStringLiteral("Catalog stopped")) << w.log.join('\n').toStdString();
    // No tile was reached: the manifest holds its header only, the first
    // tile reads "Stopped" and the others keep their place in the queue.
    const QStringList manifest = test::fileLines(dir.path() / "tiles" / "Run" / "Reports" / "catalog_manifest.csv");
    EXPECT_EQ(manifest, QStringList{QString::fromUtf8(kCatalogManifestHeader)});
    ASSERT_EQ(w.window.catalogPlan.tiles.size(), 4u);
    EXPECT_EQ(w.window.catalogPlan.tiles[0].state_text, "Stopped");
    EXPECT_EQ(w.window.catalogPlan.tiles[1].state_text, "Queued");
    EXPECT_EQ(w.window.catalogPlan.tiles[3].state, kTilePending);
    EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif"));
    EXPECT_TRUE(w.window.catalogRunSignature.isEmpty());
    EXPECT_TRUE(w.panel().runButton->isEnabled());

    // A final mosaic that cannot be written fails the run: every tile is
    // done, yet the run is not complete and stores no record to skip the
    // next run with.
    w.onLog = {};
    const fs::path blocker = dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif";
    fs::create_directories(blocker);
    w.run();
    EXPECT_EQ(w.status(), QStringLiteral("Catalog failed: 1 tile(s) failed"));
    EXPECT_TRUE(w.logged(QStringLiteral("Final Catalog product failed: ")));
    EXPECT_EQ(w.panel().statusLabel->text(),
              QStringLiteral("Catalog failed: 1 tile/product failure(s) | 4/4 tiles completed"));
    EXPECT_TRUE(w.window.catalogRunSignature.isEmpty());
    EXPECT_EQ(test::fileLines(dir.path() / "tiles" / "Run" / "Reports" / "catalog_manifest.csv").filter(",complete,").size(), 4);
}

// The panel's own buttons: "Run TarvikFlow" starts the run, which takes the
// Run button and gives the Stop button, and the toolbar's Stop with it (a run
// started from the panel is as much a run the window can stop); Stop asks the
// run to end after the tiles at work; the run gives both back and leaves the
// Product Manager's "Open Products Folder" pointing at its products.
TEST(CatalogRun, ThePanelsRunAndStopButtons)
{
    TARVIK_OPEN_BCTS(r);
    RunWindow& w = r.w;
    CatalogWindow& panel = w.panel();
    QAction toolbarStop;
    toolbarStop.setEnabled(false);
    w.window.stopAction = &toolbarStop;
    struct Forget {
        TarvikMainWindow& window;
        ~Forget() { window.stopAction = nullptr; }
    } forget{w.window};
    ASSERT_NE(w.window.openProductsFolderButton, nullptr);
    EXPECT_TRUE(panel.runButton->isEnabled());
    EXPECT_FALSE(panel.stopButton->isEnabled());
    EXPECT_FALSE(w.window.openProductsFolderButton->isEnabled());
    panel.tilesAtOnceBox->setValue(1);

    bool runDuringTile = true;
    bool stopDuringTile = false;
    bool toolbarStopDuringTile = false;
    QString stopStatus;
    w.onLog = [&](const QString& line) {
        if (!line.startsWith(QStringLiteral("Tile 1 begin")))
            return;
        runDuringTile = panel.runButton->isEnabled();
        stopDuringTile = panel.stopButton->isEnabled();
        toolbarStopDuringTile = toolbarStop.isEnabled();
        panel.stopButton->click();
        stopStatus = w.status();
    };
    panel.runButton->click();
    EXPECT_FALSE(runDuringTile);
    EXPECT_TRUE(stopDuringTile);
    EXPECT_TRUE(toolbarStopDuringTile);
    EXPECT_FALSE(toolbarStop.isEnabled());
    EXPECT_EQ(stopStatus, QStringLiteral("Stopping catalog after current chunk..."));
    EXPECT_EQ(w.status(), QStringLiteral("Catalog stopped")) << w.log.join('\n').toStdString();
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog stopped after ")));
    // A stopped run merges nothing.
    EXPECT_FALSE(fs::exists(r.dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif"));
    EXPECT_TRUE(panel.runButton->isEnabled());
    EXPECT_FALSE(panel.stopButton->isEnabled());

    // The run prepared its Products folder: the Product Manager opens it.
    const fs::path products = r.dir.path() / "tiles" / "Run" / "Products";
    EXPECT_EQ(fs::path(w.window.catalogOutputFolder.toStdString()), products);
    ASSERT_TRUE(w.window.openProductsFolderButton->isEnabled());
    QStringList opened;
    const DesktopOpener previous = tarvikSetDesktopOpener([&](const QUrl& url) {
        opened << url.toLocalFile();
        return true;
    });
    w.window.openProductsFolderButton->click();
    tarvikSetDesktopOpener(previous);
    EXPECT_EQ(opened, QStringList{w.window.catalogOutputFolder});
}

// A Cancel handled after the last index was built, before the tiles start,
// must still end the run, while closing the finished index dialog is no
// Cancel: a run without one goes on to its tiles.
TEST(CatalogRun, ACancelAfterTheLastIndexStillEndsTheRun)
{
    struct Case {
        const char* name;
        bool cancel;
        QString status;
        int manifestRows; // the header included
    };
    const std::vector<Case> cases = {
        {"no cancel", false, QStringLiteral("Catalog processing complete"), 5},
        {"cancel after the last index", true, QStringLiteral("Catalog canceled while preparing spatial indexes"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TARVIK_OPEN_BCTS(r);
        for (const fs::path& tile : r.tiles)
            fs::remove(fs::path(tile).replace_extension(".lax"));
        RunWindow& w = r.w;
        // The index builder's summary line comes once its polling has ended,
        // so the request is seen only by what follows the index phase.
        w.onLog = [&w, &c](const QString& line) {
            if (c.cancel && line.startsWith(QStringLiteral("Spatial indexes (.lax): ")))
                w.window.runStopRequested = true;
        };
        w.run();
        EXPECT_TRUE(w.logged(QStringLiteral("Catalog spatial-index preparation started")));
        EXPECT_EQ(w.status(), c.status) << w.log.join('\n').toStdString();
        EXPECT_EQ(w.logged(QStringLiteral("Catalog full-resolution source mode")), !c.cancel);
        EXPECT_EQ(test::fileLines(r.dir.path() / "tiles" / "Run" / "Reports" / "catalog_manifest.csv").size(), c.manifestRows);
        EXPECT_EQ(fs::exists(r.dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif"), !c.cancel);
        EXPECT_TRUE(w.panel().runButton->isEnabled());
    }
}

TEST(CatalogRun, GridMetricsLimitsThatMissTheSourcesBlockTheRun)
{
    TARVIK_OPEN_BCTS(r);
    test::TempDir& dir = r.dir;
    RunWindow& w = r.w;
    const std::uint32_t input = w.graph.nodes.front().id;
    const std::uint32_t grid = w.graph.add_node(WorkflowTaskType::GridMetrics, 0, 0);
    ASSERT_TRUE(w.graph.connect(input, grid));
    w.graph.find_node(grid)->grid_metrics.minimum_height = 0.0;
    w.graph.find_node(grid)->grid_metrics.maximum_height = 80.0;
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    w.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Check Grid Metrics parameters"));
    EXPECT_TRUE(w.logged(
        QStringLiteral("TARVIKFLOW CATALOG GRID PREFLIGHT BLOCKED | elevation range does not overlap source")));
    EXPECT_FALSE(fs::exists(dir.path() / "tiles" / "Run"));
}

// Nodes the run would pass over refuse it before anything is written: over
// an input of heights above ground, the Ground and DTM nodes, which need
// elevations (the CHM and the Canopy Gap node on it run on the heights);
// none of the nodes is shown done.
TEST(CatalogRun, NodesTheRunCannotCarryOutRefuseIt)
{
    TARVIK_OPEN_BCTS(r);
    WorkflowGraph& g = r.w.graph;
    const std::uint32_t input = g.nodes.front().id;
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t chm = g.add_node(WorkflowTaskType::Chm, 0, 0);
    const std::uint32_t gap = g.add_node(WorkflowTaskType::CanopyGap, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    // The workflow takes the input for heights above ground, which makes the
    // CHM valid and leaves the ground and the DTM without elevations.
    g.find_node(input)->vertical_domain = 1;
    ASSERT_TRUE(g.connect(input, chm));
    ASSERT_TRUE(g.connect(chm, gap));
    std::string message;
    ASSERT_TRUE(g.validate(message)) << message;
    const auto entries = [&] {
        std::vector<fs::path> all;
        for (const auto& e : fs::recursive_directory_iterator(r.dir.path()))
            all.push_back(e.path());
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<fs::path> beforeRun = entries();
    test::ModalAnswerer answers;
    answers.pressButton(QMessageBox::Ok);
    r.w.run();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("Catalog"));
    const QString text = answers.seen()[0].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("A Catalog run cannot carry out these TarvikFlow node(s):")))
        << text.toStdString();
    for (const char* name : {"\nGround filtering: it needs elevations", "\nDTM: it needs elevations"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(name))) << name << "\n" << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("CHM:")));
    EXPECT_FALSE(text.contains(QStringLiteral("Canopy Gap:")));
    EXPECT_TRUE(text.contains(QStringLiteral("Disable them, or run the workflow without Catalog.")));
    EXPECT_TRUE(r.w.logged(QStringLiteral("Catalog preflight refused: A Catalog run cannot carry out")));
    EXPECT_EQ(entries(), beforeRun);
    EXPECT_TRUE(r.w.window.catalogRunFolder.isEmpty());
    for (const WorkflowNode& node : g.nodes)
        EXPECT_NE(node.run_state, 3) << node.id;

    // With the two nodes disabled the preflight lets the run through.
    g.find_node(ground)->enabled = false;
    g.find_node(dtm)->enabled = false;
    EXPECT_TRUE(tarvikCatalogNodesNotRun(g, tarvikCatalogRunOptions(&g, r.w.window.sceneModel->dtmParams)).empty());
}

// The point and terrain steps of a workflow in a Catalog run: each tile
// writes its density rasters, its Slope raster, its contours and its voxel
// table, and every one of them is among the run's products with its
// metadata sidecar.
TEST(CatalogRun, PointAndTerrainStepsOfTheWorkflowWriteTheirTileProducts)
{
    TARVIK_OPEN_BCTS(r);
    WorkflowGraph& g = r.w.graph;
    const std::uint32_t input = g.nodes.front().id;
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = g.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, norm));
    ASSERT_TRUE(g.connect(dtm, norm));
    const std::uint32_t homogenize = g.add_node(WorkflowTaskType::HomogenizeDensity, 0, 0);
    const std::uint32_t classes = g.add_node(WorkflowTaskType::Classification, 0, 0);
    const std::uint32_t voxels = g.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    const std::uint32_t slope = g.add_node(WorkflowTaskType::Slope, 0, 0);
    const std::uint32_t contours = g.add_node(WorkflowTaskType::Contours, 0, 0);
    g.find_node(homogenize)->resolution = 0.0; // 20 m
    g.find_node(homogenize)->threshold = 0.0;  // 4 points per square metre
    g.find_node(voxels)->node_settings = R"({"xy":5,"z":5})";
    // A second Voxel Metrics node with its own settings and no tile tables.
    const std::uint32_t coarse = g.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    g.find_node(coarse)->node_settings = R"({"xy":10,"z":5,"export_catalog_tile_csv":false})";
    g.find_node(contours)->resolution = 5.0;
    tarvikWorkflowRunSession(r.w.window).editor.runWithCatalog = [] { return true; };
    r.w.run();
    ASSERT_EQ(r.w.status(), QStringLiteral("Catalog processing complete")) << r.w.log.join('\n').toStdString();
    (void)classes;
    (void)slope;
    const fs::path products = r.dir.path() / "tiles" / "Run" / "Products";
    const QStringList listed = r.w.window.catalogProductFiles;
    for (int i = 1; i <= 4; ++i) {
        const std::string stem = "bcts_" + std::to_string(i);
        for (const fs::path& file :
             {products / "DensityBefore" / "tiles" / (stem + "_DensityBefore.tif"),
              products / "Density" / "tiles" / (stem + "_Density.tif"), products / "Slope" / "tiles" / (stem + "_Slope.tif"),
              products / "Contours" / std::to_string(contours) / "tiles" / (stem + "_contours.gpkg"),
              products / "VoxelMetrics" / std::to_string(voxels) /
                  ("tile_" + std::to_string(i) + "_voxel_metrics.csv")}) {
            EXPECT_TRUE(fs::is_regular_file(file)) << file;
            EXPECT_TRUE(fs::is_regular_file(file.string() + ".meta.json")) << file;
            EXPECT_TRUE(listed.contains(QString::fromStdString(file.string()))) << file;
        }
        EXPECT_TRUE(r.w.logged(QStringLiteral("Tile %1: density homogenized ").arg(i))) << i;
        EXPECT_TRUE(r.w.logged(QStringLiteral("Catalog Voxel Metrics memory-safe core input: tile %1 | ").arg(i)))
            << i;
        EXPECT_FALSE(fs::exists(products / "VoxelMetrics" / std::to_string(coarse) /
                                ("tile_" + std::to_string(i) + "_voxel_metrics.csv")))
            << i;
    }
    // The four tiles' voxel caches merged into the node's final table, with one header.
    const fs::path voxelTable = products / "VoxelMetrics" / std::to_string(voxels) / "final_voxel_metrics.csv";
    EXPECT_TRUE(listed.contains(QString::fromStdString(voxelTable.string()))) << voxelTable;
    const QStringList voxelRows = test::fileLines(voxelTable);
    ASSERT_GT(voxelRows.size(), 1);
    EXPECT_TRUE(voxelRows.front().startsWith(QStringLiteral("ix,iy,iz,")));
    EXPECT_EQ(voxelRows.filter(QRegularExpression(QStringLiteral("^ix,"))).size(), 1);
    EXPECT_TRUE(r.w.logged(QStringLiteral("Catalog Voxel Metrics externally merged: %1 occupied voxels from 4 tile "
                                          "cache(s)")
                               .arg(voxelRows.size() - 1)));
    // The tiles' density rasters joined into the final ones.
    for (const fs::path& file :
         {products / "Density" / "final_Density.tif", products / "DensityBefore" / "final_DensityBefore.tif"}) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_TRUE(fs::is_regular_file(file.string() + ".meta.json")) << file;
        EXPECT_TRUE(listed.contains(QString::fromStdString(file.string()))) << file;
        EXPECT_TRUE(r.w.logged(QStringLiteral("Final Catalog product: ") + QString::fromStdString(file.string())))
            << file;
    }
    // The second node merged its own caches into its own table: 10 m voxels,
    // fewer of them.
    const fs::path coarseTable = products / "VoxelMetrics" / std::to_string(coarse) / "final_voxel_metrics.csv";
    EXPECT_TRUE(listed.contains(QString::fromStdString(coarseTable.string()))) << coarseTable;
    const QStringList coarseRows = test::fileLines(coarseTable);
    ASSERT_GT(coarseRows.size(), 1);
    EXPECT_LT(coarseRows.size(), voxelRows.size());
    const QStringList coarseCells = coarseRows[1].split(QLatin1Char(','));
    ASSERT_GT(coarseCells.size(), 7);
    EXPECT_EQ(coarseCells[6].toDouble(), 10.0) << "size_xy";
    EXPECT_EQ(coarseCells[7].toDouble(), 5.0) << "size_z";
    EXPECT_TRUE(r.w.logged(QStringLiteral("Catalog Voxel Metrics externally merged: %1 occupied voxels from 4 tile "
                                          "cache(s)")
                               .arg(coarseRows.size() - 1)));
}

// Terrain-analysis nodes that no tool of this build serves (Curvature, TPI,
// Relative Elevation ...) do not stop a Catalog run: it carries out the
// others, Slope and Contours among them, and leaves those nodes skipped
// (state 5) with a log line each and no product, as a run without Catalog.
TEST(CatalogRun, TerrainAnalysesNoToolServesAreSkippedAndTheRunEnds)
{
    TARVIK_OPEN_BCTS(r);
    using T = WorkflowTaskType;
    WorkflowGraph& g = r.w.graph;
    const std::uint32_t input = g.nodes.front().id;
    const std::uint32_t ground = g.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(T::Dtm, 0, 0);
    const std::uint32_t norm = g.add_node(T::HeightNormalization, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, norm));
    ASSERT_TRUE(g.connect(dtm, norm));
    std::vector<std::uint32_t> served, skipped;
    for (const T type : {T::Slope, T::Contours})
        served.push_back(g.add_node(type, 0, 0));
    for (const T type : {T::Curvature, T::ProfileCurvature, T::PlanCurvature, T::Roughness, T::TopographicPosition,
                         T::Landforms, T::RelativeElevation})
        skipped.push_back(g.add_node(type, 0, 0));
    for (const std::uint32_t id : served)
        ASSERT_TRUE(g.connect(dtm, id, "dtm"));
    for (const std::uint32_t id : skipped)
        ASSERT_TRUE(g.connect(dtm, id, "dtm"));
    g.find_node(served[1])->resolution = 5.0; // contour interval
    std::string message;
    ASSERT_TRUE(g.validate(message)) << message;
    tarvikWorkflowRunSession(r.w.window).editor.runWithCatalog = [] { return true; };
    r.w.run();
    ASSERT_EQ(r.w.status(), QStringLiteral("Catalog processing complete")) << r.w.log.join('\n').toStdString();
    EXPECT_TRUE(tarvikCatalogRunSummary(r.w.window).reachedEnd);
    EXPECT_FALSE(r.w.logged(QStringLiteral("Catalog preflight refused")));
    for (const std::uint32_t id : served)
        EXPECT_EQ(g.find_node(id)->run_state, 3) << id;
    const fs::path products = r.dir.path() / "tiles" / "Run" / "Products";
    EXPECT_TRUE(fs::is_regular_file(products / "Slope" / "final_Slope.tif"));
    for (const std::uint32_t id : skipped) {
        const WorkflowNode& node = *g.find_node(id);
        EXPECT_EQ(node.run_state, 5) << node.name;
        EXPECT_TRUE(r.w.logged(tarvikCatalogNodeWithoutToolLine(node))) << node.name;
        const std::string folder = catalog_dtm_analysis_file_name(workflow_task_display_name(node.type));
        EXPECT_FALSE(fs::exists(products / folder)) << folder;
    }
}

} // namespace
} // namespace tarvik

// This file's own macros end with it (its program compiles it in one unit with others).
#undef TARVIK_OPEN_BCTS
#undef TARVIK_OPEN_BCTS_OF
