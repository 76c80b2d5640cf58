#pragma once
// The desktop Catalog run: the checks before anything is written, the run
// folder with its processing log, manifest and workflow copy, the .lax
// preparation, the terrain engine of the console catalog pipeline over the
// tiles of the plan's regular grid (the selected sources cut into one file per
// tile core; in the panel's own-tiles mode each source is one tile), each read
// with its buffer, the
// final DTM mosaic with a metadata sidecar beside every product, and the
// outcome in the status bar, the tile plan and the Catalog processing tree.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// How the last Catalog run ended, for those who report it (the assistant).
// A run refused before its tiles ran leaves reachedEnd false.
struct CatalogRunSummary {
    bool reachedEnd = false;
    bool cancelled = false;
    bool allSucceeded = false;
    int tilesProcessed = 0;
    int tilesTotal = 0;
    int tilesFailed = 0;
    int productFiles = 0;
    QString outputFolder;
};
// The window's record, made on first use.
CatalogRunSummary& tarvikCatalogRunSummary(TarvikMainWindow& window);

// The whole run; the Catalog panel's Run button, the workflow's "Run with
// Catalog" and the command console reach it as "runCatalogWithRescue".
void tarvikRunCatalogWithRescue(TarvikMainWindow& window);

// Rebuilds the panel's "Catalog Processing" tree: the input, the active
// chunks, the tiles by state and the products of the last run.
void tarvikRefreshCatalogProcessingTree(TarvikMainWindow& window);

// With the workflow's "Run with Catalog" ticked, makes the Products,
// Reports, Cache and TarvikFlow folders of the output workspace; creation
// errors are left to the run to report.
void tarvikEnsureOutputWorkspaceFolders(TarvikMainWindow& window);

// Registers "runCatalogWithRescue", "refreshCatalogProcessingTree",
// "ensureOutputWorkspaceFolders", "takeCatalogRunFolderTiling"
// (catalog_run_folder_tiling.h) and the
// product browser (catalog_products_browser.h).
void tarvikInstallCatalogRun(TarvikMainWindow& window);

} // namespace tarvik
