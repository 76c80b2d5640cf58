#pragma once
// The 2D map's context menu: zoom to the data, rotate in 15-degree steps,
// the Catalog legend and the map frame properties.

#include <QPoint>

class QMenu;

namespace tarvik {

class TarvikMainWindow;

// The menu with the window as parent; the caller runs and deletes it.
QMenu* tarvikBuildMapContextMenu(TarvikMainWindow& window);
// Runs the menu at a global position.
void tarvikShowMapContextMenu(TarvikMainWindow& window, const QPoint& globalPos);

} // namespace tarvik
