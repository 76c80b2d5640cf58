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

namespace tarvik {
namespace {

QAction* entry(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

TEST(MapContextMenu, EntriesRotateAndToggleTheLegend) {
    TarvikMainWindow window;
    ASSERT_NE(window.mapCanvas, nullptr);
    ASSERT_TRUE(window.mapCanvas->onContextMenuRequested);
    std::unique_ptr<QMenu> menu(tarvikBuildMapContextMenu(window));
    QStringList texts;
    for (QAction* a : menu->actions())
        texts.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(texts, (QStringList{"Zoom to Extent", "-", "Rotate Left 15°", "Rotate Right 15°", "Reset Rotation", "-",
                                  "Show Catalog Legend", "Properties"}));

    window.mapCanvas->setRotation(10.0);
    entry(*menu, QStringLiteral("Rotate Left 15°"))->trigger();
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 355.0);
    entry(*menu, QStringLiteral("Rotate Right 15°"))->trigger();
    entry(*menu, QStringLiteral("Rotate Right 15°"))->trigger();
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 25.0);
    entry(*menu, QStringLiteral("Reset Rotation"))->trigger();
    EXPECT_DOUBLE_EQ(window.mapCanvas->view.rotationDeg, 0.0);

    QAction* legend = entry(*menu, QStringLiteral("Show Catalog Legend"));
    ASSERT_TRUE(legend->isCheckable());
    EXPECT_EQ(legend->isChecked(), window.sceneModel->showCatalogLegend);
    const bool before = window.sceneModel->showCatalogLegend;
    legend->trigger();
    EXPECT_EQ(window.sceneModel->showCatalogLegend, !before);
}

} // namespace
} // namespace tarvik
