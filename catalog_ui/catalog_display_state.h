#pragma once
// What the 2D map shows of a Catalog run at this moment, read from the run's
// own state: the legend's caption and overall percent, the run's step (1 the
// parallel tile stages, 2 collecting each tile's products, 3 the final
// products), whether the tile loop collects products of the parallel stages,
// the share of the current step done, and per tile its display state and
// progress.

#include <QString>

#include <vector>

namespace tarvik {

class TarvikMainWindow;

// Display states of a tile: 0 pending, 1 running, 2 done, 3 failed, 4 done by
// the parallel stages and not yet collected, 5 collected in this run.
struct CatalogDisplayTile {
    int state = 0;
    float progress = 0.0f; // 0..1 of the tile's current work
};

struct CatalogDisplayState {
    QString caption;   // the legend's status text; empty when there is none
    int percent = -1;  // the run's overall percent; -1 when not known
    int step = 0;
    bool collecting = false;
    float stepFraction = 0.0f;
    std::vector<CatalogDisplayTile> tiles; // the map's tiles, in plan order
};

CatalogDisplayState tarvikCatalogDisplayState(const TarvikMainWindow& window);

// The percent of the whole run one tile's badge shows; -1 for a failed tile.
int catalogTileBadgePercent(const CatalogDisplayState& display, const CatalogDisplayTile& tile);

} // namespace tarvik
