#pragma once
// The tiles a desktop Catalog run processes: the tile plan refreshed over the
// selected sources as a regular grid of the plan's tile size and buffer, and
// the sources cut along that grid into one file per tile core, which the
// terrain pipeline then runs as its tiles. Sources that cannot share a tile
// file (another point format, record length or scale) are run one file per
// tile instead, as the own-tiles plan lays them out.

#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

#include "catalog/catalog_tile_support.h"

namespace tarvik {

class TarvikMainWindow;

struct CatalogRunTiles {
    bool ok = false;  // false: the run ends with `error`
    bool grid = false; // the plan's grid; false: one tile per source file
    bool cancelled = false;
    QString error;
    // The files the pipeline runs as its tiles, in the order of the window's
    // plan tiles (one plan tile per file).
    std::vector<std::filesystem::path> tileFiles;
    // The core of each tile file in file coordinates (grid only; empty for
    // source files, whose header extents are their cores).
    std::vector<CatalogRect> tileCores;
};

// Refreshes the window's plan and makes the tile files in `tileFolder`
// (a cut that still matches its sources and grid is kept, so that unchanged
// tiles keep their stage caches). The window's plan then holds exactly the
// tiles the run processes, in the order of `tileFiles`; the log says how the
// plan was refreshed and, for a fallback, why. `runWork` runs the cut (which
// reads every source once) so that the window stays responsive; `stop`, set
// while it runs, ends the cut as cancelled. `progress` (may be empty) is told
// the share of the cut done, 0..1, from the thread that runs it.
CatalogRunTiles tarvikPrepareCatalogRunTiles(TarvikMainWindow& window, const std::vector<std::filesystem::path>& inputs,
                                             const std::filesystem::path& tileFolder,
                                             const std::function<void(const std::function<void()>&)>& runWork,
                                             const std::atomic<bool>* stop,
                                             const std::function<void(double)>& progress = {});

} // namespace tarvik
