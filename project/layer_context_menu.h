#pragma once
// The layer tree's context menu: one menu whose entries depend on the clicked
// item's kind and on the selection (zoom, properties, CRS, saving a source,
// showing one source only, attribute table, rename, Save As, ordering,
// checking and removing). The handler is split so that tests build the menu
// and trigger its entries without QMenu::exec.

#include <QPoint>
#include <QString>

class QMenu;
class QTreeWidgetItem;

namespace tarvik {

class TarvikMainWindow;

// The item under the position (tree viewport coordinates), made the only
// selected item when it was not selected; null when there is none.
QTreeWidgetItem* tarvikLayerContextItem(TarvikMainWindow& window, const QPoint& position);

// The menu for the item, object name "LayerContextMenu"; null for no item or
// an item without a kind (a group). The caller owns it.
QMenu* tarvikBuildLayerContextMenu(TarvikMainWindow& window, QTreeWidgetItem* item);

// The handler of the tree's custom context-menu request.
void tarvikShowLayerContextMenu(TarvikMainWindow& window, const QPoint& position);

// Saves a raster layer's file as a GeoTIFF at `target` (the step after the
// "Save As..." file dialog); warning boxes name a failure.
bool tarvikSaveRasterLayerAs(TarvikMainWindow& window, int rasterIndex, const QString& target);

// Connects the handler to the layer tree's context-menu request and installs
// the window command "placeVirtualForestTrees" (places the forest scene's
// models at the trees of the scene's tree list).
void tarvikInstallLayerContextMenu(TarvikMainWindow& window);

} // namespace tarvik
