/*
 * Builds the map's right-click menu, whose actions act on the window's canvas and scene when
 * triggered, and runs it until the user closes it.
 */
#include "window/map_context_menu.h"

#include <QAction>
#include <QMenu>

#include <memory>

#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

QMenu* tarvikBuildMapContextMenu(TarvikMainWindow& window) {
    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("mapContextMenu"));
    TarvikMainWindow* w = &window;
    const auto rotateBy = [w](double delta) {
        if (w->mapCanvas)
            w->mapCanvas->setRotation(w->mapCanvas->view.rotationDeg + delta);
    };
    // The menu is the context object of the handlers, so their connections end when it is deleted.
    menu->addAction(QStringLiteral("Zoom to Extent"), menu, [w] {
        if (w->mapCanvas)
            w->mapCanvas->zoomToData();
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Rotate Left 15°"), menu, [rotateBy] { rotateBy(-15.0); });
    menu->addAction(QStringLiteral("Rotate Right 15°"), menu, [rotateBy] { rotateBy(15.0); });
    menu->addAction(QStringLiteral("Reset Rotation"), menu, [w] {
        if (w->mapCanvas)
            w->mapCanvas->setRotation(0.0);
    });
    menu->addSeparator();
    QAction* legend = menu->addAction(QStringLiteral("Show Catalog Legend"));
    legend->setCheckable(true);
    // The check mark is set before the signal is connected, so opening the menu does not run the
    // handler and repaint the map.
    legend->setChecked(window.sceneModel->showCatalogLegend);
    QObject::connect(legend, &QAction::toggled, menu, [w](bool on) {
        w->sceneModel->showCatalogLegend = on;
        if (w->mapCanvas)
            w->mapCanvas->update();
    });
    menu->addAction(QStringLiteral("Properties"), menu, [w] { w->showMapFrameGridDialog(); });
    return menu;
}

void tarvikShowMapContextMenu(TarvikMainWindow& window, const QPoint& globalPos) {
    // Without this owner, every menu shown would stay a child of the window until the window
    // itself is destroyed.
    std::unique_ptr<QMenu> menu(tarvikBuildMapContextMenu(window));
    menu->exec(globalPos);
}

} // namespace tarvik
