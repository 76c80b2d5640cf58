// The sources of a Catalog run: their .lax sidecars, then the tiles the
// engine runs, cut from them as the plan's grid.
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"

namespace tarvik {

namespace catalog_run_detail {

bool prepareCatalogSources(TarvikMainWindow& window, const std::vector<fs::path>& inputs, const fs::path& runFolder,
                           CatalogRunTiles& runTiles)
{
    QtSceneModel& scene = *window.sceneModel;
    set_crash_stage("preparing the sources");
    // 6. Sources: .lax sidecars, then the plan of the tiles the engine runs.
    // These stages serve every tile and can take a good part of the run:
    // each is shown as it starts and moves, while no tile does yet.
    CatalogSharedStages& shared = scene.catalogSharedStages;
    catalog_shared_stages_begin(shared);
    tarvikShowCatalogSharedStages(window);
    std::vector<fs::path> jobs;
    for (const fs::path& input : inputs)
        if (!is_copc_file(input) && !check_lax_sidecar(input))
            jobs.push_back(input);
    if (!jobs.empty()) {
        QProgressDialog dialog(&window);
        dialog.setWindowTitle(QStringLiteral("Preparing spatial indexes"));
        dialog.setCancelButtonText(QStringLiteral("Cancel"));
        dialog.setRange(0, static_cast<int>(std::max<std::size_t>(1, inputs.size())) * 1000);
        dialog.setValue(0);
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(0);
        dialog.setAutoClose(false);
        dialog.setAutoReset(false);
        dialog.setMinimumSize(560, 165);
        dialog.setLabelText(QStringLiteral("Preparing spatial indexes before Catalog processing...\n%1 file(s) require "
                                           "a new or updated .lax index.\nExisting valid indexes will be reused.")
                                .arg(jobs.size()));
        const QMetaObject::Connection cancelled = QObject::connect(
            &dialog, &QProgressDialog::canceled, &window, [&window] { window.runStopRequested = true; });
        dialog.show();
        QCoreApplication::processEvents();
        window.appendLog(QStringLiteral("Catalog spatial-index preparation started | sources=%1 | build_or_rebuild=%2 "
                                        "| valid indexes reused automatically")
                             .arg(inputs.size())
                             .arg(jobs.size()));
        QString error;
        int built = 0;
        const bool ok = tarvikEnsureLaxIndexesParallel(window, jobs, &dialog, &error, &built, 0,
                                                       [&window, &shared](double fraction) {
                                                           catalog_shared_stages_move(shared, fraction);
                                                           tarvikShowCatalogSharedStages(window);
                                                       });
        if (ok)
            dialog.setValue(dialog.maximum());
        // A Cancel clicked after the builder's last look still ends the run:
        // its click is handled here, before the tiles start. Closing the
        // dialog signals a cancel of its own, which is no request of the user.
        QCoreApplication::processEvents();
        QObject::disconnect(cancelled);
        dialog.close();
        QCoreApplication::processEvents();
        if (!ok || window.runStopRequested) {
            if (window.runStopRequested || error == QStringLiteral("cancelled")) {
                window.appendLog(QStringLiteral("Catalog spatial-index preparation canceled."));
                endRun(window, QStringLiteral("Catalog canceled while preparing spatial indexes"), 0,
                       QStringLiteral("Catalog canceled while preparing spatial indexes"), false);
            } else {
                window.appendLog(QStringLiteral("Catalog index ERROR | ") + error);
                QMessageBox::critical(&window, QStringLiteral("Catalog spatial index"),
                                      QStringLiteral("Catalog could not prepare a spatial index:\n%1\n\nProcessing was "
                                                     "stopped before any tiles were run. Existing valid .lax files are "
                                                     "reused automatically; missing or invalid .lax files are rebuilt.")
                                          .arg(error));
                endRun(window, QStringLiteral("Catalog stopped: spatial index preparation failed"), 0,
                       QStringLiteral("Catalog spatial index preparation failed"), false);
            }
            return false;
        }
        // Sources whose folder took no sidecar are counted out: they are read
        // without one.
        window.appendLog(QStringLiteral("Catalog spatial-index preparation complete | %1 index(es) created or updated")
                             .arg(built));
    }

    // The tiles: the plan refreshed as a regular grid over the sources, which
    // are cut into one file per tile core for the pipeline.
    {
        catalog_shared_stages_enter(shared, CatalogSharedStage::TileCut);
        tarvikShowCatalogSharedStages(window);
        std::atomic<bool> cutStop{false};
        // The cut's share in thousandths, told from the thread that cuts.
        std::atomic<int> cutShare{0};
        runTiles = tarvikPrepareCatalogRunTiles(
            window, inputs, runFolder / kCatalogCacheFolder / kCatalogFlowFolder / "grid_tiles",
            [&](const std::function<void()>& work) {
                runKeepingWindowResponsive(work, [&] {
                    if (window.runStopRequested)
                        cutStop = true;
                    catalog_shared_stages_move(shared, cutShare.load() / 1000.0);
                    tarvikShowCatalogSharedStages(window);
                });
            },
            &cutStop, [&cutShare](double fraction) { cutShare = static_cast<int>(fraction * 1000.0); });
        catalog_shared_stages_move(shared, 1.0);
    }
    if (!runTiles.ok) {
        if (runTiles.cancelled) {
            endRun(window, QStringLiteral("Catalog stopped"), 0, QStringLiteral("Catalog stopped"), false);
            return false;
        }
        window.appendLog(QStringLiteral("Catalog reader ERROR | %1 | %2")
                             .arg(tarvikQtPath(runFolder / kCatalogCacheFolder / kCatalogFlowFolder / "grid_tiles"),
                                  runTiles.error));
        QMessageBox::critical(&window, QStringLiteral("Catalog source reader"),
                              QStringLiteral("Catalog could not open all registered LAS/LAZ source files for "
                                             "full-resolution spatial reading. Processing was stopped before any "
                                             "tiles were run.\n\n%1")
                                  .arg(runTiles.error));
        endRun(window, QStringLiteral("Catalog stopped: source reader preparation failed"), 0,
               QStringLiteral("Catalog source reader preparation failed"), false);
        return false;
    }
    for (CatalogPlanTile& tile : window.catalogPlan.tiles) {
        tile.state = kTilePending;
        tile.state_text = "Queued";
    }
    tarvikDrawCatalogPlan(window);
    tarvikRefreshCatalogProcessingTree(window);
    return true;
}

} // namespace catalog_run_detail

} // namespace tarvik
