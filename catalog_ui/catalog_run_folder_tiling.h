#pragma once
// The tiling a Catalog run folder records, on the window: the run keeps one
// tiling in its folder, and a reopened project takes the tiling of the run
// its run name names back into the Catalog panel.

#include <filesystem>

#include "catalog/catalog_run_tiling.h"

namespace tarvik {

class TarvikMainWindow;

// The panel's tile controls (their defaults where the panel has none).
CatalogTileSettings tarvikCatalogPanelTileSettings(const TarvikMainWindow& window);

// Run step after the tiles are cut, before any product is written: when the
// run folder records another tiling than the window's plan, the earlier run's
// products (everything in the folder's "Products") are removed, and logged,
// so that the folder never holds the products of two tilings; then the run's
// own tiling is recorded. False, with the reason logged and shown, when the
// earlier products cannot be removed: the run must not go on beside them.
bool tarvikKeepOneTilingInRunFolder(TarvikMainWindow& window, const std::filesystem::path& runFolder);

// After a project is opened: when the panel's run name (in its workspace)
// names a run folder with a tiling record, the panel's tile controls take
// that run's settings, the plan is rebuilt with them, and the log says so;
// the next Run then resumes that run. Registered as the window operation
// "takeCatalogRunFolderTiling" by tarvikInstallCatalogRun.
void tarvikTakeCatalogRunFolderTiling(TarvikMainWindow& window);

} // namespace tarvik
