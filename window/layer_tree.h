#pragma once
// The Data page's layer tree and the Point Cloud Information table as the
// docks create them: widget settings and the connections to the window's
// layer functions (TarvikMainWindow::refreshLayerTree and its neighbours).

#include <QString>

class QTableWidget;
class QWidget;

namespace tarvik {

class LayerTreeWidget;
class TarvikMainWindow;

// Makes the layer tree (no header, extended selection, drag and drop, custom
// context menu), connects its item-changed and selection signals and its two
// drop callbacks to the window, and stores it in window.layerTree. The docks
// put it on the Data page.
LayerTreeWidget* tarvikCreateLayerTree(TarvikMainWindow& window, QWidget* parent);

// Makes the two-column "Property" / "Value" table of the Dataset dock and
// stores it in window.datasetTable.
QTableWidget* tarvikCreateDatasetTable(TarvikMainWindow& window, QWidget* parent);

// Appends one label/value row to the Point Cloud Information table.
void tarvikAddInfoRow(TarvikMainWindow& window, const QString& label, const QString& value);

} // namespace tarvik
