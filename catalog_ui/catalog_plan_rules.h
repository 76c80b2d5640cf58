#pragma once
// What the Catalog panel decides, as free functions tested without a window:
// the time-left text of a run, the display code and colour of a planned tile,
// the plan's status line, how many tiles to run at a time (from the cores, the
// free memory and the largest tile), when the tiles are so small that most of
// the work is repeated in their buffers, and the texts of the cores dialog.

#include <QColor>
#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

struct CatalogPlan;
struct CatalogPlanTile;

// "about 60 s left", "about 2 min left", "about 1 h 07 min left"; empty until
// more than 2 % is done after at least 10 s, and once the work is complete.
QString catalogTimeLeftText(double elapsedSeconds, double fractionDone);

// Display codes of a planned tile: 0 pending, 1 running, 2 done, 3 failed,
// 4 done by the parallel stages with its final steps pending, 5 done in the
// current run.
int tarvikCatalogTileDisplayCode(const CatalogPlanTile& tile, bool runInProgress, bool parallelStages);
// The fill of a display code in the panel's tile scene.
QColor tarvikCatalogTileDisplayColor(int code);
// The tile as the scene's overlay list holds it for the 2D map: a copy whose
// state is its display code, so the map colours it and reads its badge from
// that code rather than from the plan's processing state.
CatalogPlanTile tarvikCatalogMapTile(const CatalogPlanTile& tile, bool runInProgress, bool parallelStages);

// "<n> active chunks | tile <side> m | auto|manual buffer <b> m | buffer shown as dashed lines".
QString tarvikCatalogPlanReadyText(std::uint64_t activeTiles, double tileSize, bool automaticBuffer, double buffer);

// The points of the populated tiles (points > 0), in plan order.
std::vector<std::uint64_t> tarvikPopulatedTilePoints(const CatalogPlan& plan);

// Cores the Catalog may use: the processing-cores setting (0 = all) held to
// the hardware threads.
int tarvikAllowedCores(int coresSetting, int hardwareThreads);

// Memory of one tile at work in GB (10^9 bytes), from the largest planned tile
// (3,500,000 points while the plan has no point).
double tarvikGbPerTile(const std::vector<std::uint64_t>& populatedTilePoints);

// Everything the tiles-at-a-time rule reads, so tests inject the machine.
struct TilesAtOnceInputs {
    int hardwareThreads = 1;
    int coresSetting = 0; // 0 = all cores
    std::uint64_t freeBytes = 0;
    std::vector<std::uint64_t> populatedTilePoints;
};

struct TilesAtOnceSuggestion {
    int tiles = 1;
    QString explanation; // "one core left for the window", ...
    QString text;        // "Suggested: 7 - ... (8 cores, 16.0 GB free, ...)"
};

TilesAtOnceSuggestion tarvikSuggestTilesAtOnce(const TilesAtOnceInputs& in);

// The tile side that would stop most of the work being repeated in the
// buffers, in metres; 0 when there is nothing to suggest. `text` receives the
// "Many small tiles: ..." warning when a side is suggested.
double tarvikSmallTilesSuggestion(double tileSize, double buffer, std::vector<std::uint64_t> populatedTilePoints,
                                  int tilesAtOnce, QString* text);

// The cores line under "Tiles at a time": the suggestion text and the cores
// each tile gets.
QString tarvikCatalogCoresLine(const QString& suggestionText, int allowedCores, int hardwareThreads, int tilesAtOnce);

// The information line of the cores dialog for the chosen cores and tiles.
QString tarvikCoresDialogInfo(int cores, int tiles, double gbPerTile, double freeGb);

// Whole number with thousands separators, the same in every locale.
QString tarvikGroupedCount(double value);

} // namespace tarvik
