#pragma once
// The Catalog overlays' visibility and default styles, as the Properties
// panel sets them.

#include <QString>

class QTreeWidgetItem;

namespace tarvik {

struct CatalogOverlayStyle;
class TarvikMainWindow;

// The default style of "catalogsourcefootprints", "catalogcore" or
// "catalogbuffer"; false for any other kind.
bool tarvikCatalogOverlayDefaults(const QString& kind, CatalogOverlayStyle& style);

// Shows or hides an overlay and mirrors the state, quietly, into the main
// window's overlay toggle and the layer item (when given).
void tarvikSetCatalogOverlayVisible(TarvikMainWindow& window, const QString& kind, bool visible, QTreeWidgetItem* item);

// Puts the overlay's default style back.
void tarvikResetCatalogOverlayStyle(TarvikMainWindow& window, const QString& kind);

} // namespace tarvik
