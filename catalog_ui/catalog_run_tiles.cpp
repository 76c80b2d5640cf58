/*
 * Turns the source files of a Catalog run into the tile files the engine works on and makes the
 * window's plan agree with them. With the panel's own-tiles box ticked, the inputs themselves
 * become the tiles. Otherwise a plan is rebuilt from the opened sources, the sources are cut along
 * it, and the window's plan is reduced to the tiles that got a file. When the cut reports that the
 * sources cannot share tile files, the own-tiles path takes over; a cancel or another error goes
 * back in the result for the caller to report.
 */
#include "catalog_ui/catalog_run_tiles.h"

#include <QCheckBox>

#include <string>
#include <utility>

#include "catalog/catalog_grid_tiles.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plan.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog_ui/catalog_panel.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/project_cache_folders.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Each source its own tile, read with the plan's buffer; `reason` tells the
// log why.
CatalogRunTiles ownFileTiles(TarvikMainWindow& window, const std::vector<fs::path>& inputs, double buffer,
                             std::uint64_t activeBefore, const QString& reason)
{
    CatalogRunTiles out;
    QString planError;
    // The inputs are handed over unchanged as the tile files, so a plan with more or fewer tiles
    // than inputs is refused even when planning itself succeeded.
    if (!tarvikPlanOwnTiles(window, inputs, buffer, true, &planError) ||
        window.catalogPlan.tiles.size() != inputs.size()) {
        out.error = QStringLiteral("Catalog could not plan the source tiles: ") + planError;
        return out;
    }
    out.ok = true;
    out.tileFiles = inputs;
    window.appendLog(QStringLiteral("Catalog plan refreshed after spatial-index preparation | active tiles %1 -> %2 | "
                                    "each source file is one core tile read with a %3 m buffer (%4).")
                         .arg(activeBefore)
                         .arg(window.catalogPlan.active_tile_count())
                         .arg(QString::number(buffer, 'g', 17), reason));
    return out;
}

} // namespace

// `stop` and `progress` serve the cut alone; `progress` may be called on the thread that `runWork`
// uses, so it must not touch the window directly.
CatalogRunTiles tarvikPrepareCatalogRunTiles(TarvikMainWindow& window, const std::vector<fs::path>& inputs,
                                             const fs::path& tileFolder,
                                             const std::function<void(const std::function<void()>&)>& runWork,
                                             const std::atomic<bool>* stop,
                                             const std::function<void(double)>& progress)
{
    CatalogRunTiles out;
    QtSceneModel& scene = *window.sceneModel;
    CatalogPlan& current = window.catalogPlan;
    // Counted now because both paths replace the window's plan before they log "before -> after".
    const std::uint64_t activeBefore = current.active_tile_count();
    // The panel's own-tiles mode promises no re-tiling: the files are the tiles.
    const CatalogWindow* panel = window.catalogPanel;
    if (panel && panel->ownTilesCheck && panel->ownTilesCheck->isChecked())
        return ownFileTiles(window, inputs, current.buffer, activeBefore,
                            QStringLiteral("own tiles: the input files are used as they are"));

    // The refreshed plan: the current tile size and buffer, a fixed side, and
    // grid cells without an estimated point left empty.
    CatalogPlan refreshed;
    // Stays false when the sources cannot be opened or the build fails: this is only logged, and
    // the cut goes on with the window's present plan.
    bool built = false;
    {
        StreamingProjectCatalog catalog;
        catalog.index_folder = tarvikTileIndexFolder(window);
        std::string error;
        if (!catalog.open(inputs, scene.transform, error)) {
            window.appendLog(QStringLiteral("Catalog indexed-plan scan skipped: ") + QString::fromStdString(error));
        } else {
            CatalogPlanOptions options;
            options.tile_size = current.tile_size;
            options.buffer = current.buffer;
            options.auto_tile_size = false;
            options.min_tile_points = 1;
            options.drop_sparse_tiles = true;
            built = refreshed.build(catalog, options, error);
            if (!built)
                window.appendLog(QStringLiteral("Catalog indexed-plan refresh skipped: ") +
                                 QString::fromStdString(error));
        }
    }
    // The cut reads the plan on a thread of its own while the window takes
    // events, which may rebuild the window's plan: it cuts a copy.
    const CatalogPlan grid = built ? std::move(refreshed) : current;

    std::vector<CatalogGridTileFile> files;
    std::string error;
    bool cut = false;
    // Copied like the plan, so that a change to the scene during the cut cannot shift the frame
    // halfway.
    const PointCloudLoadTransform frame = scene.transform;
    CatalogGridCutLimits limits;
    limits.progress = progress;
    // Captures locals by reference and leaves its results in them, so `runWork` must not return
    // before the work has ended.
    const auto work = [&] {
        cut = write_catalog_grid_tiles(inputs, grid, frame, tileFolder, files, error, stop, limits);
    };
    if (runWork)
        runWork(work);
    else
        work();
    if (cut) {
        // The plan keeps the tiles that hold points, in plan order, each with
        // the points its file holds.
        CatalogPlan plan = grid;
        plan.tiles.clear();
        std::size_t next = 0;
        // Walks plan and files together, which relies on the files being in plan order: with tiles
        // 1, 2, 3 and files 1, 3, tile 2 is passed over while `next` waits at file 3. A file out
        // of order would never match and would hold back those after it.
        for (const CatalogPlanTile& tile : grid.tiles) {
            if (next >= files.size() || files[next].id != tile.id)
                continue;
            CatalogPlanTile kept = tile;
            kept.points = files[next].points;
            kept.populated = true;
            // Tile, file and core are added together, so one index means the same tile in all
            // three lists.
            plan.tiles.push_back(kept);
            out.tileFiles.push_back(files[next].path);
            out.tileCores.push_back(files[next].core);
            ++next;
        }
        // Replaced only after a successful cut; a cancelled or failed one returns without this
        // assignment.
        current = plan;
        out.ok = true;
        out.grid = true;
        window.appendLog(QStringLiteral("Catalog plan refreshed after spatial-index preparation | active tiles %1 -> %2 "
                                        "| empty footprint cells excluded before processing and mosaic.")
                             .arg(activeBefore)
                             .arg(current.active_tile_count()));
        window.appendLog(QStringLiteral("Catalog tiles: %1 source file(s) cut into %2 tile(s) of %3 m with a %4 m "
                                        "buffer: %5")
                             .arg(inputs.size())
                             .arg(out.tileFiles.size())
                             .arg(QString::fromStdString(format_fixed(current.tile_size, 1)),
                                  QString::fromStdString(format_fixed(current.buffer, 1)),
                                  QString::fromStdString(tileFolder.string())));
        // The cut kept once what overlapping sources both delivered.
        for (const CatalogGridTileFile& file : files)
            if (file.repeated > 0)
                window.appendLog(QString::fromStdString(catalog_repeated_points_line(file.id, file.repeated)));
        return out;
    }
    // The error text is the only sign that tells a cancel from a failure, so it must match
    // exactly.
    if (error == "cancelled") {
        out.cancelled = true;
        out.error = QStringLiteral("cancelled");
        return out;
    }
    // This wording alone leads to the own-tiles fallback, with the text as the logged reason;
    // rewording the message in the cutter would turn the fallback into an error.
    if (error.find("cannot share tile files") == std::string::npos) {
        out.error = QString::fromStdString(error);
        return out;
    }

    return ownFileTiles(window, inputs, grid.buffer, activeBefore, QString::fromStdString(error));
}

} // namespace tarvik
