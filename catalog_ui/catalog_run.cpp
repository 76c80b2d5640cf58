#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"
#include "catalog_ui/catalog_run_folder_tiling.h"

namespace tarvik {

namespace {

// The Run button comes back, Stop goes away and the stop requests are
// cleared: every end of a run after the workspace was prepared.
void releaseRunControls(TarvikMainWindow& window)
{
    if (CatalogWindow* panel = window.catalogPanel) {
        if (panel->runButton)
            panel->runButton->setEnabled(true);
        if (panel->stopButton)
            panel->stopButton->setEnabled(false);
    }
    if (window.stopAction)
        window.stopAction->setEnabled(false);
    window.stopRequested = false;
}

} // namespace

namespace catalog_run_detail {

void endRun(TarvikMainWindow& window, const QString& status, int percent, const QString& record, bool success)
{
    releaseRunControls(window);
    // The tiles' working memory is freed by now; the heap would otherwise
    // keep the pages of every worker thread and the window stay at the run's
    // peak with only the display left.
    release_free_heap_pages();
    // The end-of-tool record first: the status bar then keeps the run's own
    // outcome text.
    window.finishToolRun(record, success);
    window.setStatus(status, percent);
}

void runKeepingWindowResponsive(const std::function<void()>& work, const std::function<void()>& tick)
{
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        tick();
        QThread::msleep(20);
    }
    worker.join();
    tick();
    if (failure)
        std::rethrow_exception(failure);
}

std::vector<std::uint64_t> unfinishedTileIds(const CatalogPlan& plan)
{
    std::vector<std::uint64_t> ids;
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.points > 0 && tile.state != kTileDone && tile.state != kTileFailed)
            ids.push_back(tile.id);
    return ids;
}

std::vector<std::uint64_t> outlineLeftTileIds(const CatalogPlan& plan,
                                              const std::vector<CatalogPipelineTileResult>& results)
{
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < plan.tiles.size() && i < results.size(); ++i)
        if (results[i].ok && results[i].chm_outline_left)
            ids.push_back(plan.tiles[i].id);
    return ids;
}

QString stoppedTilesText(const CatalogPlan& plan, const std::vector<CatalogPipelineTileResult>& results)
{
    // A tile whose chain ended well while the stop was asked for shows as
    // stopped, but its row says complete: it is not among the unfinished.
    std::vector<std::uint64_t> unfinished;
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        const CatalogPlanTile& tile = plan.tiles[i];
        if (tile.points > 0 && tile.state != kTileDone && tile.state != kTileFailed &&
            !(i < results.size() && results[i].ok))
            unfinished.push_back(tile.id);
    }
    return tarvikCatalogStoppedTilesText(unfinished, outlineLeftTileIds(plan, results));
}

std::vector<fs::path> toPaths(const QStringList& list)
{
    std::vector<fs::path> paths;
    for (const QString& p : list)
        paths.emplace_back(p.toStdString());
    return paths;
}

} // namespace catalog_run_detail

namespace {

void runCatalogSteps(TarvikMainWindow& window, CatalogPass& pass)
{
    QtSceneModel& scene = *window.sceneModel;
    CatalogWindow* panel = window.catalogPanel;
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    WorkflowGraph* graph = session.editor.graph;

    // 1. Run start; the guard ends the run-active state at every exit. The
    // completion box of an earlier run goes: it would sit behind this one.
    for (QMessageBox* earlier : window.findChildren<QMessageBox*>(QStringLiteral("CatalogCompletionBox")))
        earlier->close();
    const CrashToolScope crashScope("Catalog", "preparing the run");
    const auto startTime = std::chrono::steady_clock::now();
    window.catalogRunInProgress = true;
    window.catalogParallelStages = false;
    scene.catalogParallelRun = false;
    scene.catalogPlanStatusText.clear();
    // The tile loop marks every tile it has finished with in this run.
    for (CatalogPlanTile& tile : window.catalogPlan.tiles)
        tile.finished_in_run = false;
    struct RunActive {
        TarvikMainWindow& window;
        // Set once the Run button is taken: any exit from then on, an
        // exception included, gives it back.
        bool controlsTaken = false;
        ~RunActive()
        {
            // A run that ends before its tiles leaves no stage text behind.
            catalog_shared_stages_end(window.sceneModel->catalogSharedStages);
            tarvikShowCatalogSharedStages(window);
            if (controlsTaken)
                releaseRunControls(window);
            window.catalogRunInProgress = false;
            window.catalogCurrentTileId = 0;
            window.resumeDeferredDisplay();
            tarvikDrawCatalogPlan(window);
            tarvikRefreshCatalogProcessingTree(window);
        }
    } runActive{window};

    // 2-4. The tile-size note, the tile plan and the preflight.
    CatalogRunPlan plan;
    if (!checkCatalogRun(window, session, graph, plan))
        return;
    std::vector<fs::path>& inputs = plan.inputs;
    const QString& runName = plan.runName;
    const fs::path& runFolder = plan.runFolder;
    CatalogTerrainPipelineOptions& options = plan.options;

    // 5. Workspace: the nothing-to-do check first.
    CatalogRunWorkspace workspace;
    if (!prepareCatalogWorkspace(window, graph, plan, workspace))
        return;
    const std::string& signature = workspace.signature;
    const fs::path& products = workspace.products;
    const fs::path& reports = workspace.reports;
    const fs::path& manifestPath = workspace.manifestPath;

    // 6. Sources.
    CatalogRunTiles runTiles;
    if (!prepareCatalogSources(window, inputs, runFolder, runTiles))
        return;
    // The folder holds the products of one tiling: those of an earlier run
    // cut otherwise go before this run writes any.
    if (!tarvikKeepOneTilingInRunFolder(window, runFolder)) {
        endRun(window, QStringLiteral("Catalog refused: the run folder holds another run's products"), 0,
               QStringLiteral("Catalog refused"), false);
        return;
    }
    CatalogSharedStages& shared = scene.catalogSharedStages;

    set_crash_stage("setting up the tiles");
    // 7. Tile-run set-up. The stop request was cleared when the run began;
    // one made since must stick until the run has ended.
    runActive.controlsTaken = true;
    if (panel) {
        if (panel->runButton)
            panel->runButton->setEnabled(false);
        if (panel->stopButton)
            panel->stopButton->setEnabled(true);
    }
    // The toolbar's Stop too, whichever way the run was started: started
    // from the panel, the window would otherwise offer no Stop of its own.
    if (window.stopAction)
        window.stopAction->setEnabled(true);
    const int hardware = std::max(1, hardware_thread_count());
    // The retry takes one tile at a time: a tile that failed beside others
    // usually fits the memory on its own.
    options.workers = pass.oneAtATime ? 1
                                      : std::clamp(panel && panel->tilesAtOnceBox ? panel->tilesAtOnceBox->value() : 1,
                                                   1, hardware);
    options.output_dir = products;
    const QString runFolderName = QString::fromStdString(runFolder.filename().string());
    // Each Voxel Metrics node's tile tables go where its merged table goes.
    if (graph)
        for (CatalogVoxelStep& step : options.steps.voxels)
            for (const WorkflowNode& node : graph->nodes)
                if (node.id == step.node_id)
                    step.folder = tarvikCatalogVoxelMetricsFolder(node, products, runFolderName);
    options.input_dir = runTiles.tileFiles.front().parent_path();
    // Each tile's stage folder, Voxel Metrics tables and lines carry its plan
    // id, which skips the grid cells left empty.
    options.tile_ids.clear();
    if (window.catalogPlan.tiles.size() == runTiles.tileFiles.size())
        for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
            options.tile_ids.push_back(tile.id);
    options.cache_dir = runFolder / kCatalogCacheFolder / kCatalogFlowFolder / "terrain";
    // Each tile's stage files in "Cache/TarvikFlow/tile_<id>"; without "Resume
    // successful unchanged stages" every stage is computed and written again.
    options.stage_dir = runFolder / kCatalogCacheFolder / kCatalogFlowFolder;
    options.rebuild_terrain_cache = panel && panel->resumeCheck && !panel->resumeCheck->isChecked();
    // Each Height Normalization node's tiles in its own folder.
    tarvikCatalogNormalizedFolders(graph, options);
    options.classified_folder = "Ground";
    // A tile's DTM and CHM go where the final DTM and CHM go: beside them in
    // the kind folder, or in the node's own Output directory.
    const CatalogTileRasterFolders tileRasters = tarvikCatalogTileRasterFolders(
        tarvikCatalogFinalProductFolders(graph, products, runFolderName), products, runTiles.tileFiles);
    options.dtm_tiles_folder = tileRasters.dtm;
    options.chm_tiles_folder = tileRasters.chm;
    // A further DTM or CHM node's tiles go beside its own final DTM or CHM.
    for (CatalogTerrainPipelineOptions::DtmStep& step : options.more_dtms)
        if (const WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr)
            step.tiles_folder = tarvikCatalogDtmTileFolder(
                tarvikCatalogNodeProductFolder(graph, *node, products, runFolderName, "DTM"), products,
                runTiles.tileFiles);
    for (CatalogTerrainPipelineOptions::ChmStep& step : options.more_chms)
        if (const WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr)
            step.tiles_folder = tarvikCatalogChmTileFolder(
                tarvikCatalogNodeProductFolder(graph, *node, products, runFolderName, "CHM"), products,
                runTiles.tileFiles);
    options.grid_tiles_folder = fs::path("GridMetrics") / "tiles";
    // A further Grid Metrics node's tiles go below its own final table.
    for (CatalogTerrainPipelineOptions::GridStep& step : options.more_grids)
        if (const WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr)
            step.tiles_folder =
                tarvikCatalogNodeProductFolder(graph, *node, products, runFolderName, "GridMetrics") / "tiles";
    options.trees_folder = fs::path("Trees") / "tiles";
    options.tree_metrics_folder = fs::path("TreeMetrics") / "tiles";
    options.keep_dtm_tiles = options.products != "ground" && !options.input_heights_above_ground;
    // The final DTM and CHM are blended across the tiles' buffers.
    options.keep_buffered_grids = true;

    // The tiles' voxel jobs report to the window's dialog through a board;
    // the dialog lives as long as the tile loop.
    std::unique_ptr<CatalogVoxelProgressDialog> voxelProgress;
    if (!options.steps.voxels.empty()) {
        const auto board = std::make_shared<CatalogStepJobBoard>();
        options.steps.job_monitor = tarvikCatalogStepJobMonitor(board);
        voxelProgress = std::make_unique<CatalogVoxelProgressDialog>(
            &window, board, [&window] { return window.runStopRequested || window.stopRequested; });
    }
    CatalogPipelineRun run;
    run.options = options;
    run.inputs = runTiles.tileFiles;
    run.cores = runTiles.tileCores;
    // Several tiles at once: the tiles' points are read ahead while they compute.
    run.read_ahead_workers = tarvikCatalogReadAheadWorkers(options.workers);
    // The tiles' stages are computed side by side first (below); the tile
    // loop then collects the tiles the step completed whole and completes
    // the others, reading their stages back. It keeps the tiles at a time:
    // the tiles the step could not complete (the report's sample tile, runs
    // with point or terrain steps) would take longer one at a time.
    run.one_tile_at_a_time_loop = false;
    std::mutex linesLock;
    QStringList pendingLines;
    run.message = [&](const std::string& line) {
        // Progress lines that rewrite themselves are left to the status bar.
        if (line.find('\r') != std::string::npos)
            return;
        const QString text = QString::fromStdString(line).trimmed();
        if (text.isEmpty())
            return;
        std::lock_guard<std::mutex> guard(linesLock);
        pendingLines << text;
    };
    std::vector<std::atomic<int>> tileStates(run.inputs.size());
    for (std::atomic<int>& s : tileStates)
        s = kTilePending;
    run.tile_event = [&tileStates](std::uint64_t tile, bool finished) {
        if (tile < tileStates.size())
            tileStates[tile] = finished ? kTileDone : kTileRunning;
    };
    // The stage each tile is in (-1 before its first), for its label.
    std::vector<std::atomic<int>> tileStages(run.inputs.size());
    for (std::atomic<int>& s : tileStages)
        s = -1;
    // What each tile tells of its stages, for the workflow editor's nodes.
    CatalogTileStageRecord stageRecord(run.inputs.size());
    run.stage_event = [&tileStages, &stageRecord](std::uint64_t tile, CatalogPipelineStage stage) {
        if (tile < tileStages.size())
            tileStages[tile] = static_cast<int>(stage);
        stageRecord.enter(tile, stage);
    };
    // The buffered points each computed tile has read (0: not yet), logged
    // once the tile's begin line is.
    std::vector<std::atomic<std::uint64_t>> tileReads(run.inputs.size());
    for (std::atomic<std::uint64_t>& n : tileReads)
        n = 0;
    std::vector<bool> readLogged(run.inputs.size(), false);
    run.tile_read = [&tileReads](std::uint64_t tile, std::uint64_t points) {
        if (tile < tileReads.size())
            tileReads[tile] = points;
    };
    // The percent of the stage each tile computes, for its share of its
    // chain: every node step of the workflow counts, in node order.
    CatalogTileStepProgress stepProgress(run.inputs.size(), catalog_tile_stage_chain(graph, run.options));
    run.stage_progress = [&stepProgress, &stageRecord](std::uint64_t tile, CatalogPipelineStage stage, int percent,
                                                       const std::string& message) {
        stepProgress.report(tile, stage, percent, message);
        stageRecord.report(tile, stage, percent, message);
    };
    std::atomic<bool> stop{false};
    run.stop = &stop;
    const auto drainLog = [&] {
        QStringList lines;
        {
            std::lock_guard<std::mutex> guard(linesLock);
            lines.swap(pendingLines);
        }
        for (const QString& line : lines)
            window.appendLog(line);
    };

    catalog_shared_stages_enter(shared, CatalogSharedStage::TileIndexes);
    tarvikShowCatalogSharedStages(window);
    // The index share in thousandths, told from the thread that prepares.
    std::atomic<int> indexShare{0};
    run.index_progress = [&indexShare](double fraction) { indexShare = static_cast<int>(fraction * 1000.0); };
    std::string prepareError;
    bool prepared = false;
    runKeepingWindowResponsive([&] { prepared = prepare_catalog_pipeline(run, prepareError); }, [&] {
        drainLog();
        catalog_shared_stages_move(shared, indexShare.load() / 1000.0);
        tarvikShowCatalogSharedStages(window);
    });
    run.index_progress = nullptr;
    if (!prepared) {
        window.appendLog(QStringLiteral("Catalog reader ERROR | %1 | %2")
                             .arg(tarvikQtPath(options.input_dir), QString::fromStdString(prepareError)));
        QMessageBox::critical(&window, QStringLiteral("Catalog source reader"),
                              QStringLiteral("Catalog could not open all registered LAS/LAZ source files for "
                                             "full-resolution spatial reading. Processing was stopped before any "
                                             "tiles were run.\n\n%1")
                                  .arg(QString::fromStdString(prepareError)));
        endRun(window, QStringLiteral("Catalog stopped: source reader preparation failed"), 0,
               QStringLiteral("Catalog source reader preparation failed"), false);
        return;
    }
    window.appendLog(QStringLiteral("Catalog full-resolution source mode: %1 source file(s), all required spatial "
                                    "indexes validated/self-healed; resident display cache is not used for processing.")
                         .arg(inputs.size()));
    // The plots whose points each tile collects after its heights, so that
    // the plot Cloud Metrics need not read the sources again.
    if (graph) {
        std::string plotError;
        set_catalog_run_plots(run, graph->nodes, plotError);
    }

    // Several large tiles at once may not fit the free memory together; the
    // retry would take a failed one alone, so the run goes on either way. The
    // parallel stages warn as they start; without them the warning comes
    // before the tile loop takes its tiles side by side.
    // The tiles the run takes at once: the panel's number, no more than there
    // are tiles; the warning names this number.
    const int tilesAtOnce = static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(run.plan.active_workers, 1)), run.inputs.size()));
    CatalogStagePhaseStart stageStart;
    stageStart.memoryWarning = pass.retry && !pass.oneAtATime;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        stageStart.largestPoints = std::max(stageStart.largestPoints, tile.points);
    if (stageStart.memoryWarning)
        stageStart.freeBytes = tarvikAvailablePhysicalMemory();
    if (graph) {
        std::string ignored;
        const std::vector<ExecutionGroup> groups = graph->execution_groups(ignored);
        const auto fused = std::count_if(groups.begin(), groups.end(),
                                         [](const ExecutionGroup& g) { return g.fused && g.node_ids.size() > 1; });
        window.appendLog(QStringLiteral("TarvikFlow compiler: %1 execution group(s), %2 fused group(s); terrain nodes "
                                        "share one PTD/TIN session when compatible.")
                             .arg(groups.size())
                             .arg(fused));
    }

    // Logged when the parallel stages start.
    const QString parallelLine = tarvikCatalogParallelStagesLine(graph, run.options, run.inputs.size(), run.plan);
    const bool parallelPhase = !parallelLine.isEmpty();
    // The nodes whose shares of the tiles the editor shows while the tiles
    // run side by side; with the report asked for, the tile whose stages the
    // report pictures. Every node's report snapshot starts afresh.
    const std::vector<std::uint32_t> stageNodeIds =
        parallelPhase && graph ? tarvikCatalogStageNodeIds(*graph) : std::vector<std::uint32_t>{};
    std::unique_ptr<CatalogStageSampler> sampler;
    std::unique_ptr<CatalogReportSamples> reportSamples;
    // The tile products shown as each tile completes, and the tiles done so far.
    const std::vector<CatalogProgressiveLayer> progressive = tarvikCatalogProgressiveLayers(
        graph, panel && panel->progressiveCheck && panel->progressiveCheck->isChecked(), run.options);
    std::vector<fs::path> progressiveSources;
    if (graph) {
        for (WorkflowNode& node : graph->nodes) {
            const bool reused = node.snapshot.reused;
            node.snapshot = WorkflowStageSnapshot{};
            node.snapshot.reused = reused;
        }
        if (session.editor.reportAfterRun && session.editor.reportAfterRun()) {
            std::vector<std::uint64_t> ids;
            for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
                ids.push_back(tile.id);
            sampler = tarvikStartCatalogStageSamples(run, *graph, ids);
            // The report's sample clouds come from the same tile; the workers
            // hand failures to the window's thread.
            if (sampler && run.sample_tile < run.inputs.size()) {
                reportSamples = std::make_unique<CatalogReportSamples>(
                    *graph, products, run.inputs[run.sample_tile], run.transform, [&window](const QString& line) {
                        QMetaObject::invokeMethod(&window, [&window, line] { window.appendLog(line); },
                                                  Qt::QueuedConnection);
                    });
                CatalogReportSamples* samples = reportSamples.get();
                run.tile_sample = [pictures = run.tile_sample, samples](const CatalogTileSample& sample) {
                    pictures(sample);
                    samples->capture(sample);
                };
            }
        }
    }

    // 8-10. Tiles: the engine runs them on its workers; the plan, the log and
    // the stage timing lines follow each tile as it starts and ends.
    const bool trace = qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE");
    const fs::path projectFolder = window.projectFolder().toStdString();
    double estimatedTotal = 0.0;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        estimatedTotal += static_cast<double>(tile.points);
    const auto loopStart = std::chrono::steady_clock::now();
    std::vector<int> shown(run.inputs.size(), kTilePending);
    std::vector<int> shownStage(run.inputs.size(), -1);
    std::vector<CatalogTileOutcome> outcomes(run.inputs.size());
    std::vector<bool> settled(run.inputs.size(), false);
    std::uint64_t visited = 0;
    std::uint64_t doneCount = 0;
    double donePoints = 0.0;
    int failures = 0;
    QStringList productList;
    std::size_t tileProducts = 0;
    // The files a complete tile has made.
    const auto tileOutputs = [&](std::size_t i) { return catalog_tile_outputs(run.options, run.inputs[i], i); };
    CatalogStagePhaseOutcome stagePhase;
    // A tile the parallel stages finished is collected: it keeps its state,
    // and the view follows it only as often as the refresh gate allows.
    std::vector<bool> collectedTile(run.inputs.size(), false);
    // The status text and overall percent; after the parallel stages the
    // loop collects each tile's products and the bar goes on from 85 %.
    const auto showProgress = [&](const QString& label, bool collected) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
        CatalogProgressContext context;
        context.estimatedTotal = estimatedTotal;
        context.donePoints = donePoints;
        context.collecting = stagePhase.ran;
        context.visited = visited;
        context.total = run.inputs.size();
        // The computed tiles at work count with the share of their chain done
        // (several at once when the loop takes tiles side by side).
        double inFlight = 0.0;
        for (std::size_t i = 0; i < shown.size() && i < window.catalogPlan.tiles.size(); ++i)
            if (shown[i] == kTileRunning && !collectedTile[i])
                inFlight += static_cast<double>(window.catalogPlan.tiles[i].points) *
                            std::clamp(static_cast<double>(window.catalogPlan.tiles[i].progress), 0.0, 1.0);
        CatalogProgressReport report = catalog_progress_text(context, inFlight, collected, 100.0, label, seconds);
        if (!stagePhase.ran && parallelPhase)
            report.percent = report.percent * 85 / 95;
        tarvikSetCatalogPlanProgress(window, report.percent, 0, -1.0f);
        window.reportToolProgress(QStringLiteral("Catalog"), report.text, report.percent);
    };
    // The editor's nodes follow one tile at a time (see CatalogEditorNodeFollow).
    CatalogEditorNodeFollow nodeFollow(static_cast<std::int32_t>(run.inputs.size()));
    RefreshGate refreshGate;
    bool refreshPending = false;
    QString pendingLabel;
    bool pendingCollected = false;
    // The end of a tile, once: its state and label, its products, its log and
    // timing lines.
    const auto settle = [&](std::size_t i, bool firstStopped) {
        settled[i] = true;
        const CatalogPipelineTileResult& r = run.results[i];
        CatalogPlanTile& tile = window.catalogPlan.tiles[i];
        tile.finished_in_run = true;
        CatalogTileOutcome& outcome = outcomes[i];
        outcome = tarvikCatalogTileOutcome(r, firstStopped,
                                           stop.load() || window.runStopRequested || window.stopRequested);
        tile.state = outcome.state;
        tile.progress = outcome.state == kTileDone ? 1.0f : 0.0f;
        tile.state_text = outcome.label.toStdString();
        tile.message = outcome.message.toStdString();
        {
            CatalogTileNodeEnd end;
            end.ok = r.ok;
            end.stopped = outcome.state == kTilePending || r.error == "Stopped";
            end.allReused = r.product_cache_hit || r.from_parallel_step;
            if (r.ok)
                for (const CatalogTileStep& step : tarvikCatalogTileSteps(graph, r))
                    end.stepNodes.push_back(step.node_id);
            nodeFollow.ended(i, std::move(end));
        }
        for (const QString& line :
             tarvikCatalogTileFailureLines(tile.id, r, outcome, static_cast<std::uint64_t>(tilesAtOnce)))
            window.appendLog(line);
        const int stageAtEnd = tileStages[i].load();
        if (outcome.stoppedInChain && stageAtEnd >= 0)
            window.appendLog(QStringLiteral("Catalog tile %1 stopped during %2")
                                 .arg(tile.id)
                                 .arg(tarvikCatalogStageLabel(graph, static_cast<CatalogPipelineStage>(stageAtEnd))));
        failures += outcome.failed ? 1 : 0;
        if (outcome.failed && !outcome.readFailed)
            pass.failedIds.push_back(tile.id);
        if (outcome.skipped) {
            // The tile drops out of the plan's active tiles and of every mosaic.
            window.appendLog(QStringLiteral("Catalog tile %1 skipped: buffered query returned zero points; removed "
                                            "from processing and mosaic.")
                                 .arg(tile.id));
            tile.points = 0;
            tile.occupancy = 0;
            tile.occupancy_fraction = 0.0;
            tile.populated = false;
            ++doneCount;
        }
        // The engine has logged why.
        if (outcome.insufficient)
            ++doneCount;
        // A tile served whole from the stage files and the cache is logged
        // step by step only when a step took a second or more.
        const bool collected = r.ok && (r.product_cache_hit || r.from_parallel_step);
        // The step lines: every step of a good tile; of a tile that failed
        // or was stopped in its chain, the steps it ran, the last of them
        // the one it ended in (a good step's seconds also go to its node).
        const bool ranChain = r.ok || (r.started && !outcome.readFailed && !outcome.skipped && !outcome.insufficient);
        if (ranChain) {
            const CatalogTileStages told = stageRecord.stages(i);
            std::vector<std::string> timing;
            for (const CatalogTileStep& step : tarvikCatalogTileSteps(graph, r)) {
                WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr;
                const std::optional<CatalogPipelineStage> stage =
                    node ? tarvikCatalogNodeStage(node->type) : std::nullopt;
                const bool timed = std::any_of(r.steps.node_seconds.begin(), r.steps.node_seconds.end(),
                                               [&step](const auto& t) { return t.first == step.node_id; });
                const bool entered = stage && (told.entered & (1u << static_cast<int>(*stage))) != 0;
                if (!r.ok && !timed && !entered)
                    continue;
                const bool endedIn = !r.ok && stage && static_cast<int>(*stage) == told.current;
                if (node && !endedIn) {
                    node->snapshot.runtime_seconds += step.seconds;
                    ++node->snapshot.tile_runs;
                }
                if (trace || !collected || step.seconds >= 1.0)
                    window.appendLog(QStringLiteral("Tile %1 | %2 | %3 s")
                                         .arg(tile.id)
                                         .arg(QString::fromStdString(step.node),
                                              QString::fromStdString(format_fixed(step.seconds, 1))));
                timing.push_back(tarvikCatalogStageLine(step, step.points, tile.id));
            }
            tarvikAppendCatalogStageLines(projectFolder, timing);
        }
        if (!r.ok)
            return;
        ++doneCount;
        donePoints += static_cast<double>(tile.points);
        tileProducts += tileOutputs(i).size();
        // A computed tile told its read as it ended it; a collected one was
        // not read.
        if (trace && collected)
            window.appendLog(QStringLiteral("Tile %1 read complete: %2 buffered points")
                                 .arg(tile.id)
                                 .arg(r.core_points + r.buffer_points));
        if (trace && r.read_ahead)
            window.appendLog(QStringLiteral("Tile %1 | points taken from the read-ahead").arg(tile.id));
        if (!progressive.empty()) {
            progressiveSources.push_back(run.inputs[i]);
            tarvikShowCatalogProgressiveLayers(window, progressive, run.options, progressiveSources);
        }
        if (panel && panel->statusLabel)
            panel->statusLabel->setText(QStringLiteral("Catalog processing: %1 / %2 chunks complete | %3 products")
                                            .arg(doneCount)
                                            .arg(run.inputs.size())
                                            .arg(tileProducts));
    };
    // Each settled tile's manifest row and product list entries, in plan
    // order, once the writers have ended the tile's rasters: the row names
    // only files on disk, and a tile whose raster failed is recorded after the
    // loop, when its outcome has turned to failed.
    run.raster_ledger = std::make_shared<CatalogTileRasterLedger>();
    CatalogTileRecorder recorder(manifestPath, run.raster_ledger);
    const auto recordSettled = [&](bool loopEnded) {
        const std::vector<bool> plannedSettled(
            settled.begin(), settled.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   settled.size(), window.catalogPlan.tiles.size())));
        recorder.advance(plannedSettled, loopEnded, [&](std::size_t i) {
            const std::uint64_t id = window.catalogPlan.tiles[i].id;
            CatalogTileRecord record =
                tarvikCatalogTileRecord(run.options, run.inputs[i], i, id, run.results[i], outcomes[i]);
            // A product the tile should have written and did not is a
            // failure of the run, never a silent gap.
            for (const QString& missing : record.missing)
                window.appendLog(tarvikCatalogProductMissingLine(id, missing));
            failures += static_cast<int>(record.missing.size());
            productList << record.products;
            return record;
        });
    };
    CatalogClassificationProgress classifying(window);
    const auto tick = [&] {
        drainLog();
        if (window.runStopRequested || window.stopRequested)
            stop = true;
        bool changed = false;
        bool computedChange = false;
        QString label;
        QString classifyingLabel;
        for (std::size_t i = 0; i < tileStages.size() && i < window.catalogPlan.tiles.size(); ++i)
            if (tileStates[i].load() == kTileRunning &&
                tileStages[i].load() == static_cast<int>(CatalogPipelineStage::Classification))
                classifyingLabel = QStringLiteral("Tile %1 | %2")
                                       .arg(window.catalogPlan.tiles[i].id)
                                       .arg(tarvikCatalogStageLabel(graph, CatalogPipelineStage::Classification));
        classifying.update(classifyingLabel);
        const auto polled = std::chrono::steady_clock::now();
        bool stepRefresh = false;
        // A computed tile's read, once the tile's begin line is in the log.
        const auto logRead = [&](std::size_t i) {
            const std::uint64_t points = tileReads[i].load();
            if (readLogged[i] || points == 0 || shown[i] == kTilePending)
                return;
            readLogged[i] = true;
            window.appendLog(QStringLiteral("Tile %1 read complete: %2 buffered points")
                                 .arg(window.catalogPlan.tiles[i].id)
                                 .arg(points));
        };
        for (std::size_t i = 0; i < tileStates.size() && i < window.catalogPlan.tiles.size(); ++i) {
            const int state = tileStates[i].load();
            CatalogPlanTile& tile = window.catalogPlan.tiles[i];
            const int stage = tileStages[i].load();
            logRead(i);
            // A computed tile's bar and label follow the percent of its step;
            // the view is refreshed for it as often as that step's news allows.
            if (state == kTileRunning && shown[i] == kTileRunning && stage == shownStage[i] && stage >= 0 &&
                !collectedTile[i]) {
                if (const auto step = stepProgress.poll(i, static_cast<CatalogPipelineStage>(stage), polled)) {
                    const QString name = tarvikCatalogStageLabel(graph, step->stage);
                    const QString text = step->message.isEmpty() ? name : name + QStringLiteral(" | ") + step->message;
                    tile.progress = static_cast<float>(step->share) / 100.0f;
                    tile.state_text = text.toStdString();
                    if (step->refresh) {
                        label = QStringLiteral("Tile %1 | %2").arg(tile.id).arg(text);
                        stepRefresh = true;
                    }
                }
            }
            if (state == kTileRunning && shown[i] == kTileRunning && stage != shownStage[i] && stage >= 0) {
                // A running tile's label is the display name of the node at work.
                shownStage[i] = stage;
                const QString name = tarvikCatalogStageLabel(graph, static_cast<CatalogPipelineStage>(stage));
                tile.state_text = name.toStdString();
                label = QStringLiteral("Tile %1 | %2").arg(tile.id).arg(name);
                changed = true;
                computedChange = computedChange || !collectedTile[i];
                continue;
            }
            if (state == shown[i])
                continue;
            if (shown[i] == kTilePending) {
                ++visited;
                nodeFollow.started(i);
                // A collected tile's begin line is for tracing only.
                const bool collecting = stagePhase.ran && tile.state == kTileDone;
                if (trace || !collecting)
                    window.appendLog(tarvikCatalogTileBeginLine(tile, options.buffer));
                if (collecting) {
                    collectedTile[i] = true;
                    tile.state_text = "Collecting products";
                } else {
                    tile.state = kTileRunning;
                    tile.progress = 0.0f;
                    tile.state_text = "Reading points";
                }
                label = QStringLiteral("Tile %1 | %2").arg(tile.id).arg(QString::fromStdString(tile.state_text));
                shown[i] = kTileRunning;
                logRead(i);
            }
            if (state == kTileDone) {
                // A tile the stop ended in its ground filter was at work: it
                // shows as stopped, not as queued.
                settle(i, run.results[i].error == "Stopped");
                label = QStringLiteral("Tile %1 | %2").arg(tile.id).arg(QString::fromStdString(tile.state_text));
            }
            shown[i] = state;
            changed = true;
            computedChange = computedChange || !collectedTile[i];
        }
        recordSettled(false);
        if (changed || stepRefresh) {
            refreshPending = true;
            pendingLabel = label;
            pendingCollected = !computedChange && !stepRefresh;
            computedChange = computedChange || stepRefresh;
        }
        // A computed tile's start, step and end refresh the view at once; the
        // collected tiles wait for the refresh gate.
        const auto now = std::chrono::steady_clock::now();
        if (refreshPending && (computedChange || refresh_gate_try(refreshGate, now))) {
            if (!refreshGate.inRefresh) {
                refreshGate.started = now;
                refreshGate.inRefresh = true;
            }
            refreshPending = false;
            showProgress(pendingLabel, pendingCollected);
            // The editor's nodes and the plan's current-tile marker follow
            // the same tile.
            if (graph && nodeFollow.show(*graph, stageRecord) && session.editor.repaintGraph)
                session.editor.repaintGraph();
            const std::optional<std::size_t> followed = nodeFollow.followed();
            window.catalogCurrentTileId =
                followed && *followed < window.catalogPlan.tiles.size() ? window.catalogPlan.tiles[*followed].id : 0;
            tarvikDrawCatalogPlan(window);
            tarvikRefreshCatalogProcessingTree(window);
            refresh_gate_done(refreshGate, std::chrono::steady_clock::now());
        }
    };
    // The tiles take over from here: their own shares tell how far the run is.
    catalog_shared_stages_end(shared);
    tarvikShowCatalogSharedStages(window);
    // A stop requested before the tiles start (while the sources were
    // opened) reaches the workers before the first of them takes a tile; the
    // tick only copies it in once the workers are already running.
    if (window.runStopRequested || window.stopRequested)
        stop = true;
    set_crash_stage("parallel tile stages");
    // 8. The parallel stages: the tiles' ground and DTM stages side by side.
    if (parallelPhase && !stop) {
        stageStart.line = parallelLine;
        stagePhase = tarvikRunCatalogStagePhase(window, run, graph, stageNodeIds, tilesAtOnce,
                                                stageStart);
    }
    if (!stagePhase.ran && tilesAtOnce >= 2) {
        stageStart.line.clear();
        for (const QString& line : tarvikCatalogStagePhaseStartLines(stageStart, tilesAtOnce))
            window.appendLog(line);
    }
    if (stagePhase.ran) {
        // What the nodes' shares came to, then how the step ended.
        if (graph) {
            const QString after = tarvikCatalogStepsAfterParallelLine(*graph);
            if (!after.isEmpty())
                window.appendLog(after);
        }
        window.appendLog(tarvikCatalogParallelFinishedLine(stagePhase.finished - stagePhase.leftToLoop,
                                                           stagePhase.tiles, stagePhase.seconds,
                                                           static_cast<std::uint64_t>(stagePhase.atATime),
                                                           stagePhase.leftToLoop));
        if (stagePhase.stopped) {
            stop = true;
            window.appendLog(QStringLiteral("Catalog stopped during the parallel stages."));
            const QString reason = tarvikCatalogParallelStopReason(
                stagePhase.memoryFailure, static_cast<std::uint64_t>(stagePhase.atATime), stagePhase.memoryTileId,
                stagePhase.memoryTilePoints, options.buffer,
                tarvikCatalogUnfinishedTilesText(unfinishedTileIds(window.catalogPlan)));
            window.appendLog(QStringLiteral("Catalog stop reason: ") +
                             QString(reason).replace(QLatin1Char('\n'), QLatin1Char(' ')));
            QMessageBox::warning(&window, QStringLiteral("Catalog stopped"), reason);
        } else {
            const std::size_t notRead = tarvikCatalogTilesNotReadAgain(run, reportSamples != nullptr);
            if (notRead > 0)
                window.appendLog(tarvikCatalogNotReadLine(notRead));
        }
    }
    // 9-10. The tile loop; tiles waiting for a worker are read ahead. After
    // stages computed side by side it mostly collects the tiles' products.
    const bool collecting = stagePhase.ran && stagePhase.staged > 0;
    scene.catalogParallelRun = collecting;
    tarvikSetCatalogPlanProgress(window, collecting ? 85 : 0, collecting ? 2 : 1, -1.0f);
    tarvikSetCatalogPlanStatusText(window, collecting ? QStringLiteral("Collecting the products of each tile")
                                                      : QStringLiteral("Processing tiles"));
    set_crash_stage("tile loop");
    runKeepingWindowResponsive([&] { run_catalog_pipeline_tiles(run); }, tick);
    pass.tilesRun = true;
    classifying.update({});
    voxelProgress.reset();
    // The general stop (the Stop action, the workflow editor's stop) seen
    // right before a tile's steps ends the whole run there, without the
    // final products; the Catalog panel's own stop ends the tile loop only.
    // The tile rasters already queued were written before the loop returned.
    if (window.stopRequested && std::any_of(run.results.begin(), run.results.end(), [](const auto& r) {
            return r.stopped_before_steps;
        })) {
        drainLog();
        window.appendLog(QStringLiteral("TarvikFlow stopped by user before the next node."));
        const QString unfinished = stoppedTilesText(window.catalogPlan, run.results);
        if (!unfinished.isEmpty())
            window.appendLog(QStringLiteral("Catalog stopped; no final product was written. ") + unfinished);
        pass.stopped = true;
        CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
        summary.cancelled = true;
        endRun(window, QStringLiteral("TarvikFlow stopped"), 0, QStringLiteral("TarvikFlow stopped"), false);
        return;
    }
    // Every tile raster is on disk now: the progressive layers show them all.
    if (!progressive.empty() && !progressiveSources.empty())
        tarvikShowCatalogProgressiveLayers(window, progressive, run.options, progressiveSources);
    // The report's pictures of the sample tile's stages.
    if (sampler && graph)
        sampler->apply(*graph);

    // Tiles the workers left without telling (a stop before they started, an
    // exception) and tiles whose raster could not be written after they
    // ended, in plan order; then the records of the tiles still waiting for
    // them (a tile is recorded only after every tile before it).
    bool firstStopped = true;
    for (std::size_t i = 0; i < run.results.size() && i < window.catalogPlan.tiles.size(); ++i) {
        const bool rasterFailed = settled[i] && outcomes[i].state == kTileDone && !outcomes[i].skipped &&
                                  !outcomes[i].insufficient && !run.results[i].ok;
        if (settled[i] && !rasterFailed)
            continue;
        if (settled[i]) {
            --doneCount;
            donePoints -= static_cast<double>(window.catalogPlan.tiles[i].points);
        }
        const bool stoppedTile = !run.results[i].ok && run.results[i].error == "Stopped";
        settle(i, stoppedTile && firstStopped);
        firstStopped = firstStopped && !stoppedTile;
    }
    recordSettled(true);
    if (!recorder.manifestError().isEmpty()) {
        ++failures;
        window.appendLog(QStringLiteral("Catalog manifest not written: ") + recorder.manifestError());
    }
    // The bar and the status text as the last tile left them.
    if (refreshPending)
        showProgress(pendingLabel, pendingCollected);
    tarvikDrawCatalogPlan(window);
    tarvikRefreshCatalogProcessingTree(window);
    // The collected tiles are painted before the final products begin: a
    // loop that collected every tile within one tick of the window would
    // otherwise never show them under its own caption.
    if (collecting && window.mapCanvas && window.mapCanvas->isVisible())
        window.mapCanvas->repaint();

    // The final products are written with the display's reads held: the
    // plot clips joining the collection ask for a read of the whole view,
    // which would decode the tiles beside the mosaics being built; it starts
    // once they are written.
    const StreamedDisplayHold displayHeld(window);
    writeCatalogFinalProducts({.window = window,
                               .panel = panel,
                               .session = session,
                               .graph = graph,
                               .pass = pass,
                               .startTime = startTime,
                               .loopStart = loopStart,
                               .inputs = inputs,
                               .runName = runName,
                               .runFolder = runFolder,
                               .options = options,
                               .signature = signature,
                               .products = products,
                               .reports = reports,
                               .runFolderName = runFolderName,
                               .runTiles = runTiles,
                               .run = run,
                               .stop = stop,
                               .drainLog = drainLog,
                               .parallelPhase = parallelPhase,
                               .trace = trace,
                               .progressive = progressive,
                               .doneCount = doneCount,
                               .failures = failures,
                               .productList = productList});
}

} // namespace

namespace {

class CatalogRunSummaryHolder : public QObject {
public:
    explicit CatalogRunSummaryHolder(QObject* parent) : QObject(parent)
    {
        setObjectName(QStringLiteral("CatalogRunSummary"));
    }
    CatalogRunSummary summary;
};

} // namespace

CatalogRunSummary& tarvikCatalogRunSummary(TarvikMainWindow& window)
{
    auto* holder =
        window.findChild<CatalogRunSummaryHolder*>(QStringLiteral("CatalogRunSummary"), Qt::FindDirectChildrenOnly);
    if (!holder)
        holder = new CatalogRunSummaryHolder(&window);
    return holder->summary;
}

void tarvikRunCatalogWithRescue(TarvikMainWindow& window)
{
    if (window.catalogRunInProgress) {
        window.appendLog(QStringLiteral("A Catalog run is already in progress."));
        return;
    }
    // An in-memory workflow run (or a tool run) owns the resident points
    // while it pumps events.
    if (window.workflowRunning || window.toolRunDepth > 0) {
        const QString text = QStringLiteral("A workflow or tool run is working on the loaded points. Wait until it "
                                            "ends, or press Stop, then run the Catalog again.");
        window.appendLog(QStringLiteral("Catalog refused: ") + text);
        QMessageBox::information(&window, QStringLiteral("Catalog"), text);
        return;
    }
    tarvikCatalogRunSummary(window) = CatalogRunSummary{};
    CatalogPass first;
    first.retry = window.catalogPanel && window.catalogPanel->retryCheck && window.catalogPanel->retryCheck->isChecked();
    tarvikRunFlowFrame(window, QStringLiteral("Catalog"), [&] { runCatalogSteps(window, first); });
    if (!first.retry || first.stopped || !first.rescue || first.failedIds.empty())
        return;

    // The failed tiles' cached stages and stale products go, so that the
    // retry computes them afresh while every other tile comes from the cache.
    const QString ids = tarvikCatalogTileIdList(first.failedIds);
    const std::size_t removed =
        tarvikPurgeFailedTileFiles(first.failedFolders, first.failedFiles, first.scanRoots, first.failedIds);
    QStringList kept;
    for (const QString& product : window.catalogProductFiles) {
        const fs::path path = product.toStdString();
        if (!tarvikTileProductFileMatches(first.failedIds, QString::fromStdString(path.filename().string())) &&
            std::find(first.failedFiles.begin(), first.failedFiles.end(), path) == first.failedFiles.end())
            kept << product;
    }
    window.catalogProductFiles = kept;
    window.appendLog(QStringLiteral("Rescue pass: %1 cached stage file(s)/stale product(s) of tile(s) %2 discarded; "
                                    "those tiles are recomputed one at a time while the other tiles come from the "
                                    "cache.")
                         .arg(removed)
                         .arg(ids));
    window.setStatus(QStringLiteral("Retrying Catalog tile(s) %1 one at a time...").arg(ids), 0);

    CatalogPass second;
    second.retry = true;
    second.oneAtATime = true;
    tarvikRunFlowFrame(window, QStringLiteral("Catalog"), [&] { runCatalogSteps(window, second); });
    // A pass that ended before its tiles (its own message says why) recovered
    // nothing and failed no tile again: no summary.
    if (second.stopped || !second.tilesRun)
        return;
    // Recovered when no tile failed again, whatever else the pass reported.
    if (second.failedIds.empty()) {
        window.appendLog(QStringLiteral("Rescue: tile(s) %1 recovered; the run completed with every tile in the final "
                                        "products.")
                             .arg(ids));
    } else {
        window.appendLog(QStringLiteral("Rescue: tile(s) %1 could not be recovered. Run again with a smaller tile size "
                                        "(the Tile size hint suggests one that fits this computer's memory).")
                             .arg(ids));
        window.setStatus(QStringLiteral("Catalog: %1 tile(s) still failed - run again with a smaller tile size")
                             .arg(second.failedIds.size()),
                         0);
    }
}

void tarvikInstallCatalogRun(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    tarvikInstallProductsBrowser(window);
    window.windowCommands.insert(QStringLiteral("runCatalogWithRescue"), [w] { tarvikRunCatalogWithRescue(*w); });
    window.windowCommands.insert(QStringLiteral("ensureOutputWorkspaceFolders"),
                                 [w] { tarvikEnsureOutputWorkspaceFolders(*w); });
    tarvikWorkflowRunSession(window).catalogWorkspaceFolder = [w] { return tarvikQtPath(panelOutputWorkspace(*w)); };
    window.windowCommands.insert(QStringLiteral("refreshCatalogProcessingTree"),
                                 [w] { tarvikRefreshCatalogProcessingTree(*w); });
    window.windowCommands.insert(QStringLiteral("takeCatalogRunFolderTiling"),
                                 [w] { tarvikTakeCatalogRunFolderTiling(*w); });
}

} // namespace tarvik
