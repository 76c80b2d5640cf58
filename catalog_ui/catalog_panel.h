#pragma once
// The Catalog panel's operations on the main window: building the tile plan
// from the panel and the selected sources (a regular grid, or the files as
// they are), marking it stale when a tile setting changes, drawing it on the
// map and in the panel's tile scene, the tiles-at-a-time suggestion and the
// tile-size hint, the "Cores and tiles" dialog and the products folder. The
// window reaches them by operation name once tarvikInstallCatalogPanel ran.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// Registers the panel's operations with the window ("buildCatalogPlan",
// "drawCatalogPlan", "markTilePlanStale", "updateCatalogSuggestion",
// "showCatalogCoresDialog", "useSuggestedCatalogTileSize",
// "useSuggestedTilesAtOnce", "openCatalogProductsFolder", and the input and
// workspace operations of catalog_inputs.h) and sets "Tiles at a time" to the
// suggestion.
void tarvikInstallCatalogPanel(TarvikMainWindow& window);

// Builds the plan from the panel's settings and the selected sources and
// refreshes everything that shows it.
void tarvikBuildCatalogPlan(TarvikMainWindow& window);
// Own-tiles planning into the window's plan: every path one tile, the buffer
// the manual value or the detected overlap. False with the error text on the
// first unreadable header; the plan then has no tile.
bool tarvikPlanOwnTiles(TarvikMainWindow& window, const std::vector<std::filesystem::path>& paths,
                        double manualBuffer, bool manual, QString* error);
// A tile setting changed: a plan with active tiles becomes stale.
void tarvikMarkTilePlanStale(TarvikMainWindow& window);

// Rebuilds the map's overlay list and the panel's tile scene from the plan.
void tarvikDrawCatalogPlan(TarvikMainWindow& window);
void tarvikSetCatalogPlanStatusText(TarvikMainWindow& window, const QString& text);
// The percent always; the phase when above 0; the fraction when 0 or more.
void tarvikSetCatalogPlanProgress(TarvikMainWindow& window, int percent, int phase, float fraction);
// Shows how far a run is in the stages it carries out for all its tiles (the
// scene's record of them) as the plan's status text and on the status bar;
// once they are over, takes their text off the plan again.
void tarvikShowCatalogSharedStages(TarvikMainWindow& window);

// Tiles at a time for this machine and plan, at least 1; `text` receives the
// "Suggested: ..." line.
int tarvikSuggestTilesAtOnce(const TarvikMainWindow& window, QString* text);
// The tile side the small-tile warning suggests, 0 when none.
double catalogSmallTilesWarning(const TarvikMainWindow& window, QString* text);
// Refreshes the tile-size hint row and the cores line of the panel.
void tarvikUpdateCatalogSuggestion(TarvikMainWindow& window);
// "Use %1 m": takes the suggested tile side and rebuilds the plan.
void tarvikApplySuggestedTileSize(TarvikMainWindow& window);
// The modal "Cores and tiles" dialog.
void tarvikShowCatalogCoresDialog(TarvikMainWindow& window);
// Opens the last Catalog run's products folder, or says there is none.
void tarvikOpenCatalogProductsFolder(TarvikMainWindow& window);

} // namespace tarvik
