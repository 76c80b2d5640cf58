#pragma once
// The Catalog node progress, 2D status legend and node port groups of the UI
// regression run, in that order; their widgets are painted off screen and
// never shown.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Writes "catalog_status_legend.png" into `folder`.
void tarvikUiRegressionCatalogProgressGroups(TarvikMainWindow& window, UiRegressionRecord& record,
                                            const QString& folder);

} // namespace tarvik
