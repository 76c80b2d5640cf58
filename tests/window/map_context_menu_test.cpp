// The 2D map's context menu: its entries in order, rotation steps that wrap,
// and the Catalog legend flag.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <memory>

#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/map_context_menu.h"
#include "window/tree_card.h"

#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <cmath>

#include "canopy/tree_attributes.h"

namespace tarvik {
namespace {

// Checks the 2D map's context menu and the tree card against a real main window. The menu test
// finds an action by its exact text with the lookup helper, triggers it and reads the effect back
// from the canvas or the scene model. The card test fills the scene's segmented and placed tree
// lists, then checks the text rows and the card shown for ids found in both lists, in one or in
// neither. The helper returns null for an unknown text and its callers use the result directly, so
// a renamed entry must be renamed here too.
QAction* entry(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

TEST(MapContextMenu, EntriesRotateAndToggleTheLegend) {
    TarvikMainWindow window;
    ASSERT_NE(window.mapCanvas, nullptr);
    // Only checks that a handler is connected; the menu itself is built directly below, without a
    // mouse event.
    ASSERT_TRUE(window.mapCanvas->onContextMenuRequested);
    // The builder returns a raw pointer that the test takes over. Declared after the window, the
    // menu is destroyed before it.
    std::unique_ptr<QMenu> menu(tarvikBuildMapContextMenu(window));
    QStringList texts;
    for (QAction* a : menu->actions())
        texts.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(texts, (QStringList{"Zoom to Extent", "-", "Rotate Left 15°", "Rotate Right 15°", "Reset Rotation", "-",
                                  "Show Catalog Legend", "Properties"}));

    window.mapCanvas->setRotation(10.0);
    entry(*menu, QStringLiteral("Rotate Left 15°"))->trigger();
    // 10 - 15 = -5, which wraps to 355.
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 355.0);
    entry(*menu, QStringLiteral("Rotate Right 15°"))->trigger();
    entry(*menu, QStringLiteral("Rotate Right 15°"))->trigger();
    // 355 + 15 = 370 wraps to 10, and the second step gives 25.
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 25.0);
    entry(*menu, QStringLiteral("Reset Rotation"))->trigger();
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 0.0);

    QAction* legend = entry(*menu, QStringLiteral("Show Catalog Legend"));
    ASSERT_TRUE(legend->isCheckable());
    EXPECT_EQ(legend->isChecked(), window.sceneModel->showCatalogLegend);
    // The old value is kept so the check holds whichever way the flag starts.
    const bool before = window.sceneModel->showCatalogLegend;
    legend->trigger();
    EXPECT_EQ(window.sceneModel->showCatalogLegend, !before);
}

TEST(TreeCard, SegmentedTreeRowsPlacedTreesAndUnknownIds) {
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.transform.shift_x = -481300.0;
    scene.transform.shift_y = -3812960.0;
    scene.transform.scale = 1.0;
    TarvikTreeAttribute tree;
    tree.tree_id = 12;
    tree.x = 4.5f;
    tree.y = -2.25f;
    tree.HMAX = 24.36f;
    // As a float, 2.345 lies slightly above the decimal value, so two decimals round up to 2.35.
    tree.CRAD = 2.345f;
    tree.CBH = 6.0f;
    // A NaN volume must drop its row entirely, and so must the tiny lean on the next line; the
    // filter checks below expect no such rows.
    tree.CV = std::nanf("");
    tree.lean_deg = 0.05f;
    tree.condition = 0;
    scene.trees.push_back(tree);
    const QStringList rows = tarvikTreeCardRows(tree, -481300.0, -3812960.0, 1.0);
    // Fatal, because the lines below index rows 0 to 5.
    ASSERT_GE(rows.size(), 6);
    EXPECT_EQ(rows[0], QStringLiteral("Height: 24.4 m"));
    EXPECT_EQ(rows[1], QStringLiteral("Crown radius: 2.35 m"));
    EXPECT_EQ(rows[2], QStringLiteral("Crown base ht.: 6.0 m"));
    EXPECT_TRUE(rows[3].startsWith(QStringLiteral("Condition: ")));
    // Source position is scene position minus shift at scale 1: 4.5 + 481300 = 481304.50, and
    // -2.25 + 3812960 = 3812957.75.
    EXPECT_EQ(rows[4], QStringLiteral("X (source): 481304.50"));
    EXPECT_EQ(rows[5], QStringLiteral("Y (source): 3812957.75"));
    EXPECT_EQ(rows.filter(QStringLiteral("Crown volume")).size(), 0);
    EXPECT_EQ(rows.filter(QStringLiteral("Lean")).size(), 0);
    // The scene holds its own copy of the tree, so this change affects only the rows built from
    // the local one.
    tree.CV = 31.5f;
    tree.volume_from_alpha_shape = true;
    EXPECT_TRUE(tarvikTreeCardRows(tree, 0, 0, 1).contains(QStringLiteral("Crown volume: 31.50 m3 (alpha shape)")));

    // A tree in both lists shows its metrics.
    ForestPlacement placed;
    placed.treeId = 12;
    scene.forestScene.placements.push_back(placed);
    // The list stored a copy, so the same variable can be reused for a second placement, with an
    // id that no segmented tree has.
    placed.treeId = 40;
    placed.x = 1.0f;
    scene.forestScene.placements.push_back(placed);
    QFrame* card = tarvikShowTreeCard(window, 12);
    ASSERT_NE(card, nullptr);
    // Labels are found by object name, and findChild returns null when there is no match, so these
    // names must stay in step with the card.
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("TreeCardTitle"))->text(), QStringLiteral("Tree #12"));
    EXPECT_EQ(card->findChild<QToolButton*>(QStringLiteral("TreeCardClose"))->toolTip(),
              QStringLiteral("Close tree attributes and clear selection"));
    card->close();
    QFrame* placedCard = tarvikShowTreeCard(window, 40);
    ASSERT_NE(placedCard, nullptr);
    EXPECT_EQ(placedCard->findChild<QLabel*>(QStringLiteral("TreeCardTitle"))->text(), QStringLiteral("Placed tree #40"));
    EXPECT_EQ(placedCard->findChild<QLabel*>(QStringLiteral("TreeCardSource"))->text(),
              QStringLiteral("Source: placed 3D model (no LiDAR tree metrics)"));
    // The model row is recognised by its text alone, so all labels of the card are searched.
    bool model = false;
    for (QLabel* l : placedCard->findChildren<QLabel*>())
        model = model || l->text() == QStringLiteral("Model: imported model");
    EXPECT_TRUE(model);
    placedCard->close();
    // Id 99 is in neither list, so no card is made.
    EXPECT_EQ(tarvikShowTreeCard(window, 99), nullptr);
}

} // namespace
} // namespace tarvik
