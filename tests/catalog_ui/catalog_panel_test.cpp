// The Catalog panel on a real collection, offscreen, through the window's
// operations: the four bcts tiles opened as a streamed collection, the plan
// built from a grid and from the files as they are, stale marking, the
// overlay switches, the tile scene, the tiles-at-a-time suggestion and the
// Cores and tiles dialog.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <filesystem>

#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/bcts_tiles.h"
#include "app/project_file.h"
#include "project/add_point_clouds.h"
#include "project/project_commands.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

struct PanelWindow {
    TarvikMainWindow window;
    QStringList log;
    PanelWindow()
    {
        window.logListener = [this](const QString& line) { log.append(line); };
        tarvikInstallCatalogPanel(window);
    }
    CatalogWindow& panel() { return *window.catalogPanel; }
    QString status() { return panel().statusLabel->text(); }
    bool logged(const QString& line) const { return log.contains(line); }
    QString loggedStartingWith(const QString& head) const
    {
        for (const QString& line : log)
            if (line.startsWith(head))
                return line;
        return {};
    }
};

TEST(CatalogPanel, BuildsThePlanOfTheFourBctsTilesAndMarksItStale)
{
    test::TempDir dir;
    const QStringList tiles = test::qPaths(test::copyBctsTiles(dir.path() / "tiles"));
    if (tiles.isEmpty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    PanelWindow w;
    const QtSceneModel& scene = *w.window.sceneModel;

    // Without data the build says what to do first.
    w.panel().buildButton->click();
    EXPECT_EQ(w.status(), QStringLiteral("Open a point cloud, then build the catalog."));
    EXPECT_TRUE(scene.catalogTiles.empty());

    ASSERT_TRUE(tarvikRegisterTileCollection(w.window, tiles, QStringLiteral("Tiles")));
    w.window.resize(1400, 900);
    const QImage before = w.window.mapCanvas->grab().toImage();
    w.panel().manualBufferBox->setValue(20.0);
    w.panel().buildButton->click();

    const CatalogPlan& plan = w.window.catalogPlan;
    const std::uint64_t active = plan.active_tile_count();
    ASSERT_GT(active, 0u);
    EXPECT_EQ(w.status(), QStringLiteral("%1 active chunks | tile 500.0 m | manual buffer 20.0 m | buffer shown as "
                                         "dashed lines")
                              .arg(active));
    EXPECT_EQ(w.window.statusLabel->text(), QStringLiteral("Catalog ready"));
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog planned from 4 selected source file(s); unchecked layers are "
                                        "excluded.")));
    EXPECT_TRUE(w.loggedStartingWith(QStringLiteral("Catalog analysis buffer: 20.0 m. ")).size() > 30);
    // The map's overlay list holds the populated tiles, every point of the
    // collection in one of them.
    ASSERT_EQ(scene.catalogTiles.size(), active);
    std::uint64_t points = 0;
    for (const CatalogPlanTile& tile : scene.catalogTiles) {
        EXPECT_GT(tile.points, 0u);
        points += tile.points;
    }
    EXPECT_EQ(points, 2'834'350u);
    EXPECT_DOUBLE_EQ(scene.catalogTileBuffer, 20.0);
    EXPECT_TRUE(scene.showCatalogTiles && scene.showCatalogCore && scene.showCatalogBuffers);

    // The panel's tile scene: one pending rectangle per populated tile, with
    // its tooltip; no percent while nothing runs.
    int rects = 0, texts = 0;
    for (QGraphicsItem* item : w.panel().planScene->items()) {
        if (auto* rect = dynamic_cast<QGraphicsRectItem*>(item)) {
            ++rects;
            EXPECT_EQ(rect->brush().color(), QColor(140, 148, 156, 110));
            EXPECT_TRUE(rect->toolTip().startsWith(QStringLiteral("Tile "))) << rect->toolTip().toStdString();
            EXPECT_TRUE(rect->toolTip().endsWith(QStringLiteral("\n0%\nWaiting")));
        } else if (dynamic_cast<QGraphicsSimpleTextItem*>(item)) {
            ++texts;
        }
    }
    EXPECT_EQ(rects, static_cast<int>(active));
    EXPECT_EQ(texts, 0);

    // The map shows the plan: the picture changed where the tiles lie.
    const QImage after = w.window.mapCanvas->grab().toImage();
    test::saveArtefact(after, QStringLiteral("catalog_plan_bcts"));
    ASSERT_EQ(before.size(), after.size());
    EXPECT_NE(before, after);

    // A running tile shows its truncated percent, a done one its colour.
    std::vector<CatalogPlanTile*> populated;
    for (CatalogPlanTile& tile : w.window.catalogPlan.tiles)
        if (tile.points > 0)
            populated.push_back(&tile);
    ASSERT_GE(populated.size(), 2u);
    populated[0]->state = kTileRunning;
    populated[0]->progress = 0.999f;
    populated[1]->state = kTileDone;
    populated[1]->progress = 1.0f;
    tarvikDrawCatalogPlan(w.window);
    QStringList percents;
    int done = 0;
    for (QGraphicsItem* item : w.panel().planScene->items()) {
        if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item))
            percents << text->text();
        if (auto* rect = dynamic_cast<QGraphicsRectItem*>(item))
            done += rect->brush().color() == QColor(45, 180, 90, 160) ? 1 : 0;
    }
    percents.sort();
    EXPECT_EQ(percents, (QStringList{"100%", "99%"}));
    EXPECT_EQ(done, 1);

    // A tile setting change marks the plan stale; the map keeps the old plan.
    w.panel().tileSizeBox->setValue(250.0);
    EXPECT_TRUE(w.window.catalogPlanStale);
    EXPECT_EQ(w.panel().buildButton->styleSheet(), QStringLiteral("QPushButton{border:2px solid #e0a030;}"));
    EXPECT_EQ(w.status(), QStringLiteral("Tile settings changed. Click Build / Rebuild to update the tile plan (the "
                                         "map still shows the previous plan)."));
    EXPECT_EQ(scene.catalogTiles.size(), active);
    w.panel().buildButton->click();
    EXPECT_FALSE(w.window.catalogPlanStale);
    EXPECT_TRUE(w.panel().buildButton->styleSheet().isEmpty());
    EXPECT_GT(w.window.catalogPlan.active_tile_count(), active);
    EXPECT_TRUE(w.status().contains(QStringLiteral("| tile 250.0 m | manual buffer 20.0 m |")));

    // The overlay switches hide the plan on the map and show it again.
    w.panel().showTilesCheck->setChecked(false);
    w.panel().showBuffersCheck->setChecked(false);
    EXPECT_FALSE(scene.showCatalogTiles);
    w.panel().showBuffersCheck->setChecked(true);
    EXPECT_TRUE(scene.showCatalogTiles);

    // Own tiles with the automatic buffer: the bcts tiles only touch, so the
    // recommended buffer is used and shown in the manual field.
    w.panel().ownTilesCheck->setChecked(true);
    EXPECT_FALSE(w.panel().tileSizeBox->isEnabled());
    w.panel().autoBufferCheck->setChecked(true);
    EXPECT_FALSE(w.panel().manualBufferBox->isEnabled());
    w.panel().buildButton->click();
    EXPECT_EQ(w.window.catalogPlan.tiles.size(), 4u);
    const double buffer = w.window.catalogPlan.buffer;
    EXPECT_GE(buffer, 25.0);
    EXPECT_DOUBLE_EQ(w.panel().manualBufferBox->value(), buffer);
    EXPECT_FALSE(w.window.catalogPlanStale);
    EXPECT_TRUE(w.logged(
        QStringLiteral("Own-tiles mode: 4 file(s) used as-is (no trimming); analysis buffer = %1 m (no overlap "
                       "detected between files -- using the standard recommended analysis-context buffer instead).")
            .arg(buffer, 0, 'f', 1)));
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog planned from 4 selected source file(s), used directly as tiles (no "
                                        "internal re-tiling); unchecked layers are excluded.")));
    EXPECT_TRUE(w.status().startsWith(QStringLiteral("4 active chunks | tile ")));
    EXPECT_TRUE(w.status().contains(QStringLiteral(" m | auto buffer ")));

    // Only the ticked sources take part.
    w.window.workflowInputSources = {true, false, false, true};
    w.panel().buildButton->click();
    EXPECT_EQ(w.window.catalogPlan.tiles.size(), 2u);
    // The processing tree lists the files the run reads, not every layer.
    tarvikRefreshCatalogProcessingTree(w.window);
    {
        const QTreeWidgetItem* root = w.panel().processingTree->topLevelItem(0);
        ASSERT_NE(root, nullptr);
        const QTreeWidgetItem* input = root->child(0);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->text(0), QStringLiteral("Input collection (2 files)"));
        ASSERT_EQ(input->childCount(), 2);
        EXPECT_EQ(input->child(0)->text(0), QStringLiteral("bcts_1.laz"));
        EXPECT_EQ(input->child(1)->text(0), QStringLiteral("bcts_4.laz"));
    }
    w.window.workflowInputSources = {false, true, false, false};
    tarvikRefreshCatalogProcessingTree(w.window);
    EXPECT_EQ(w.panel().processingTree->topLevelItem(0)->child(0)->text(0), QStringLiteral("bcts_2.laz"));
    w.window.workflowInputSources = {false, false, false, false};
    w.panel().buildButton->click();
    EXPECT_EQ(w.status(), QStringLiteral("Select at least one input file."));
    EXPECT_TRUE(scene.catalogTiles.empty());
}

TEST(CatalogPanel, SmallTilesOfTheBctsTilesSuggestALargerSideThatRebuildsThePlan)
{
    test::TempDir dir;
    const QStringList tiles = test::qPaths(test::copyBctsTiles(dir.path() / "tiles"));
    if (tiles.isEmpty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    PanelWindow w;
    ASSERT_TRUE(tarvikRegisterTileCollection(w.window, tiles, QStringLiteral("Tiles")));
    w.panel().tilesAtOnceBox->setValue(1);
    w.panel().tileSizeBox->setValue(50.0);
    w.panel().buildButton->click();
    ASSERT_GT(w.window.catalogPlan.active_tile_count(), 40u);

    QString warning;
    const double side = tarvikSmallTilesSuggestion(50.0, 25.0, tarvikPopulatedTilePoints(w.window.catalogPlan), 1,
                                                   &warning);
    ASSERT_GE(side, 60.0);
    EXPECT_FALSE(w.panel().tileSizeHintRow->isHidden());
    EXPECT_EQ(w.panel().tileSizeHint->text(), warning);
    EXPECT_EQ(w.panel().tileSizeUse->text(), QStringLiteral("Use %1 m").arg(side));
    EXPECT_DOUBLE_EQ(catalogSmallTilesWarning(w.window, nullptr), side);

    const int before = static_cast<int>(w.log.size());
    w.panel().tileSizeUse->click();
    EXPECT_DOUBLE_EQ(w.panel().tileSizeBox->value(), side);
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog tile size changed from 50 m to the suggested %1 m.").arg(side)));
    EXPECT_FALSE(w.window.catalogPlanStale);
    EXPECT_TRUE(w.status().contains(QStringLiteral("| tile %1.0 m |").arg(side))) << w.status().toStdString();
    // One rebuild: one planning line after the change.
    EXPECT_EQ(w.log.mid(before).filter(QStringLiteral("Catalog planned from 4 selected")).size(), 1);
}

TEST(CatalogPanel, TilesAtOnceAndTheCoresDialog)
{
    // The stored cap is cleared before the window is built: the window reads
    // it and the panel's hint shows it, and a case run earlier (or an earlier
    // repetition of this one) may have stored one.
    const int keepLimit = processing_cores_limit;
    QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("processing/cores"));
    processing_cores_limit = 0;
    PanelWindow w;
    const int hw = std::max(1, hardware_thread_count());

    // The panel starts with the suggestion and explains it.
    QString suggestion;
    const int suggested = tarvikSuggestTilesAtOnce(w.window, &suggestion);
    EXPECT_EQ(w.panel().tilesAtOnceBox->value(), std::min(suggested, w.panel().tilesAtOnceBox->maximum()));
    EXPECT_TRUE(suggestion.startsWith(QStringLiteral("Suggested: ")));
    EXPECT_TRUE(suggestion.endsWith(QStringLiteral(" before the tiles are planned)")));
    EXPECT_EQ(w.panel().tilesHint->text(),
              tarvikCatalogCoresLine(suggestion, hw, hw, w.panel().tilesAtOnceBox->value()));
    w.panel().tilesAtOnceBox->setValue(1);
    w.panel().useSuggestedButton->click();
    EXPECT_EQ(w.panel().tilesAtOnceBox->value(), std::min(suggested, w.panel().tilesAtOnceBox->maximum()));

    // No small-tile suggestion without a plan: the hint stays hidden and
    // "Use %1 m" changes nothing.
    EXPECT_TRUE(w.panel().tileSizeHintRow->isHidden());
    tarvikApplySuggestedTileSize(w.window);
    EXPECT_DOUBLE_EQ(w.panel().tileSizeBox->value(), 500.0);

    // Cancel changes nothing.
    {
        test::ModalAnswerer answer;
        answer.reject();
        w.panel().setUpCoresButton->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("CatalogCoresDialog"));
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Cores and tiles"));
    }
    EXPECT_EQ(processing_cores_limit, 0);

    // One core and three tiles: the dialog says they share, OK keeps both.
    QString info;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        auto* cores = dialog.findChild<QSpinBox*>(QStringLiteral("CatalogCoresToUse"));
        auto* tiles = dialog.findChild<QSpinBox*>(QStringLiteral("CatalogTilesToRun"));
        ASSERT_TRUE(cores && tiles);
        EXPECT_EQ(cores->value(), hw);
        EXPECT_EQ(cores->suffix(), QStringLiteral(" of %1").arg(hw));
        cores->setValue(1);
        tiles->setValue(3);
        info = dialog.findChild<QLabel*>(QStringLiteral("CatalogCoresInfo"))->text();
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    w.panel().setUpCoresButton->click();
    EXPECT_EQ(answer.pending(), 0u);
    const int tilesChosen = std::min(3, hw);
    if (hw >= 3)
        EXPECT_TRUE(info.startsWith(QStringLiteral("Each tile gets 1 core(s), and more tiles than cores share them.")))
            << info.toStdString();
    const int expectedLimit = hw > 1 ? 1 : 0;
    EXPECT_EQ(processing_cores_limit, expectedLimit);
    EXPECT_EQ(QSettings().value(QStringLiteral("processing/cores")).toInt(), expectedLimit);
    EXPECT_EQ(w.panel().tilesAtOnceBox->value(), std::min(tilesChosen, w.panel().tilesAtOnceBox->maximum()));
    EXPECT_TRUE(w.logged(QStringLiteral("Processing set to 1 of %1 cores; Catalog runs %2 tile(s) at a time.")
                             .arg(hw)
                             .arg(tilesChosen)));

    // "Use suggested" in the dialog leaves one core for the window.
    test::ModalAnswerer again;
    again.then([&](QWidget& dialog) {
        dialog.findChild<QPushButton*>(QStringLiteral("CatalogCoresSuggested"))->click();
        EXPECT_EQ(dialog.findChild<QSpinBox*>(QStringLiteral("CatalogCoresToUse"))->value(), std::max(1, hw - 1));
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    w.panel().setUpCoresButton->click();
    EXPECT_EQ(processing_cores_limit, hw > 1 ? std::max(1, hw - 1) : 0);
    QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("processing/cores"));
    processing_cores_limit = keepLimit;
}

TEST(CatalogPanel, AnOpenedProjectGetsItsCatalogFolderAndTheTilesSuggestion)
{
    const int hw = std::max(1, hardware_thread_count());
    if (hw < 4)
        GTEST_SKIP() << "fewer than 4 hardware threads: the suggestion equals the one-core-left default";
    test::TempDir dir;
    PanelWindow w;
    tarvikInstallProjectCommands(w.window);
    const int keepLimit = processing_cores_limit;
    processing_cores_limit = 0;
    // One populated tile planned: the suggestion runs it alone, where one
    // core left for the window would give hw - 1.
    CatalogPlanTile planned;
    planned.points = 1000;
    w.window.catalogPlan.tiles = {planned};
    QSpinBox& tiles = *w.panel().tilesAtOnceBox;
    tiles.setValue(hw);
    QString file, folder, error;
    ASSERT_TRUE(tarvikCreateProject(QString::fromStdString(dir.path().string()), QStringLiteral("Fresh"), file, folder,
                                    error))
        << error.toStdString();
    w.window.openProject(folder, file, QStringLiteral("Fresh"));
    // The project's Catalog runs go into its own Catalog folder.
    EXPECT_EQ(w.panel().workspaceEdit->text(), QDir(folder).filePath(QStringLiteral("Catalog")));
    EXPECT_EQ(tiles.value(), tarvikSuggestTilesAtOnce(w.window, nullptr));
    EXPECT_EQ(tiles.value(), 1);

    // A value the project stored wins over the suggestion.
    w.window.catalogPlan.tiles.clear();
    {
        QSettings state(QDir(folder).filePath(QStringLiteral("project_state.ini")), QSettings::IniFormat);
        state.setValue(QStringLiteral("catalog/tilesAtOnce"), 2);
    }
    tiles.setValue(hw);
    w.window.openProject(folder, file, QStringLiteral("Fresh"));
    EXPECT_EQ(tiles.value(), 2);
    processing_cores_limit = keepLimit;
}

TEST(CatalogPanel, ProductsFolderBeforeAnyRun)
{
    PanelWindow w;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    w.window.runWindowCommand(QStringLiteral("openCatalogProductsFolder"), QStringLiteral("Open Products Folder"));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Catalog Products"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No catalog products have been generated yet."));
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

TEST(CatalogPanel, RunSummaryKeepsPhaseAndFractionUntilGiven)
{
    TarvikMainWindow w;
    QtSceneModel& scene = *w.sceneModel;
    tarvikSetCatalogPlanProgress(w, 40, 2, 0.5f);
    tarvikSetCatalogPlanProgress(w, 45, 0, -1.0f);
    EXPECT_EQ(scene.catalogProgressPercent, 45);
    EXPECT_EQ(scene.catalogRunStage, 2);
    EXPECT_FLOAT_EQ(scene.catalogStageFraction, 0.5f);
    tarvikSetCatalogPlanProgress(w, -1, 3, 0.0f);
    EXPECT_EQ(scene.catalogProgressPercent, -1);
    EXPECT_EQ(scene.catalogRunStage, 3);
    EXPECT_FLOAT_EQ(scene.catalogStageFraction, 0.0f);
    tarvikSetCatalogPlanStatusText(w, QStringLiteral("Catalog: tile 2 of 5"));
    EXPECT_EQ(scene.catalogPlanStatusText, QStringLiteral("Catalog: tile 2 of 5"));
}

} // namespace
} // namespace tarvik
