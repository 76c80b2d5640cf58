#include "catalog_ui/catalog_run.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog_density_mosaics.h"
#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog/catalog_shared_stages.h"
#include "catalog/tile_trees.h"
#include "catalog_ui/catalog_class_products_run.h"
#include "catalog_ui/catalog_final_phase.h"
#include "catalog_ui/catalog_final_products.h"
#include "catalog_ui/catalog_inputs.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "catalog_ui/catalog_report_samples.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog/catalog_plot_points.h"
#include "catalog_ui/catalog_clip_step.h"
#include "catalog_ui/catalog_parallel_phase.h"
#include "catalog_ui/catalog_parallel_progress.h"
#include "project/project_paths.h"
#include "runtime/crash_report.h"
#include "catalog_ui/catalog_progressive_layers.h"
#include "catalog_ui/catalog_stage_phase_run.h"
#include "catalog_ui/catalog_stage_nodes.h"
#include "catalog_ui/catalog_stage_samples.h"
#include "catalog_ui/catalog_tile_progress.h"
#include "catalog_ui/catalog_tile_step_progress.h"
#include "catalog_ui/catalog_products_browser.h"
#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_tile_record.h"
#include "catalog_ui/catalog_voxel_merge_run.h"
#include "catalog_ui/catalog_run_tiles.h"
#include "catalog_ui/catalog_voxel_progress.h"
#include "cli/cli_point_cloud.h"
#include "metrics/grid_metrics_output.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "report/report_text.h"
#include "runtime/atomic_file.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "terrain/terrain_cache.h"
#include "flow_run/workflow_run.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/named_icons.h"
#include "window/parallel_lax_indexes.h"
#include "window/tree_id_painting.h"
#include "workflow/result_signatures.h"
#include "catalog/catalog_option_lengths.h"
#include "pointcloud/length_units.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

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

// The workflow as saved, with the canvas positions and run states cleared so
// that moving a node or an earlier run leaves the signature unchanged.
std::string workflowText(const WorkflowGraph& graph)
{
    WorkflowGraph copy = graph;
    for (WorkflowNode& node : copy.nodes) {
        node.x = 0.0f;
        node.y = 0.0f;
        node.run_state = 0;
        node.progress = 0.0f;
    }
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) /
                            ("tarvik_catalog_signature_" + std::to_string(QCoreApplication::applicationPid()));
    fs::create_directories(folder, ec);
    if (ec)
        return {};
    const fs::path file = folder / "workflow.tfw";
    std::string error, text;
    if (copy.save(file, error)) {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove_all(folder, ec);
    return text;
}

// The workflow editor's nodes once the run ends: every enabled node but Clip,
// Cloud metrics and the nodes no tool serves shows the run's outcome (3 done,
// 4 failed, 0 stopped) and no tile. While the tiles run, the nodes follow
// one tile (CatalogEditorNodeFollow).
void showNodeProgress(WorkflowRunSession& session, std::int32_t state, float percent, std::int32_t tile,
                      std::int32_t tiles)
{
    if (!session.editor.graph)
        return;
    for (WorkflowNode& node : session.editor.graph->nodes) {
        if (!node.enabled || node.type == WorkflowTaskType::Clip || node.type == WorkflowTaskType::CloudMetrics ||
            tarvikCatalogNodeKindWithoutTool(node.type))
            continue;
        node.run_state = state;
        node.progress = std::clamp(percent, 0.0f, 100.0f);
        node.current_tile = tile;
        node.tile_count = tiles;
    }
    if (session.editor.repaintGraph)
        session.editor.repaintGraph();
}

std::string runSignature(const TarvikMainWindow& window, const WorkflowGraph* graph,
                         const std::vector<fs::path>& inputs, const fs::path& base, const QString& runName,
                         const CatalogTerrainPipelineOptions& options)
{
    std::string text = point_cloud_signature(*window.sceneModel) + "|" + input_files_fingerprint(inputs) + "|" +
                       base.string() + "|" + runName.toStdString();
    if (graph) {
        for (const WorkflowNode& node : graph->nodes)
            text += "|" + workflow_node_signature(node);
        text += workflowText(*graph);
    }
    // The tiles: the plan's grid of its tile size, or the source files
    // themselves in the panel's own-tiles mode, each read with the buffer.
    text += "|" + QString::number(window.catalogPlan.buffer, 'g', 17).toStdString();
    const CatalogWindow* panel = window.catalogPanel;
    if (panel && panel->ownTilesCheck && panel->ownTilesCheck->isChecked())
        text += "|own-tiles";
    else
        text += "|tile=" + QString::number(window.catalogPlan.tile_size, 'g', 17).toStdString();
    // The engine's own signature holds every ground, DTM and normalisation
    // setting that changes a product.
    text += "|engine=" + std::to_string(catalog_run_signature(options));
    return signature_hash_hex(text);
}

// The run's trees in the scene and, as their nodes ask, as the "Tree Tops"
// and "Crown Boundaries" layers; the displayed points take the id of their
// nearest tree.
// `sources` are the files the user chose; `ownTiles`: each is a tile of its
// own (else the run cut them into the plan's grid tiles).
void showCatalogTrees(TarvikMainWindow& window, const WorkflowGraph* graph, const CatalogPipelineRun& run,
                      const std::vector<TarvikTreeAttribute>& trees, int failures,
                      const std::vector<fs::path>& sources, bool ownTiles)
{
    bool display = false;
    if (graph)
        for (const WorkflowNode& node : graph->nodes)
            if (node.enabled && node.show_final_product &&
                (node.type == WorkflowTaskType::TreeDetection || node.type == WorkflowTaskType::TreeMetrics))
                display = true;
    // Each listed tree is a copy of a tile's tree at the same place: its
    // outline is the one that tile drew.
    std::map<std::pair<float, float>, const std::vector<BoundaryPoint>*> outlineAt;
    for (const CatalogPipelineTileResult& r : run.results)
        if (r.ok)
            for (std::size_t k = 0; k < r.trees.size() && k < r.tree_crowns.size(); ++k)
                outlineAt.emplace(std::make_pair(r.trees[k].x, r.trees[k].y), &r.tree_crowns[k]);
    std::vector<std::vector<BoundaryPoint>> crowns(trees.size());
    for (std::size_t k = 0; k < trees.size(); ++k) {
        const auto it = outlineAt.find({trees[k].x, trees[k].y});
        if (it != outlineAt.end())
            crowns[k] = *it->second;
    }
    const std::size_t shown = tarvikShowCatalogTreeLayers(window, trees, crowns, run.transform, display);
    if (failures > 0)
        window.appendLog(QStringLiteral("Catalog tree products are available (%1 tree(s)), but %2 tile(s) failed "
                                        "elsewhere in this run -- results may be incomplete for the affected "
                                        "area(s).")
                             .arg(shown)
                             .arg(failures));
    else
        window.appendLog(QStringLiteral("Catalog tree products are complete. Preserving the displayed point cache and "
                                        "aligned DTM/CHM mosaics."));
    // Only the points of the tiles this run processed, from its own
    // sources, take the ids of its trees. The displayed points name the
    // scene's sources: the grid tile files the run read are none of them.
    window.sceneModel->treeIdArea = tarvikCatalogTreeIdArea(window.catalogPlan, sources, ownTiles);
    const std::size_t eligible = tarvikPaintTreeIdFromTreeList(window);
    const auto labelled = std::count_if(window.sceneModel->points.begin(), window.sceneModel->points.end(),
                                        [](const Point& p) { return p.tree_id != 0; });
    window.appendLog(QStringLiteral("Catalog: %1 of %2 displayed point(s) of the processed tiles given the id of "
                                    "their nearest detected tree (Color by: Individual Tree ID shows them).")
                         .arg(labelled)
                         .arg(eligible));
    window.refreshLayerTree();
    window.refreshViews(2);
}

// "EPSG:<code>" of the first source's CRS label, else empty.
std::string firstSourceEpsg(const std::vector<fs::path>& sources)
{
    LasHeaderInfo header;
    std::string ignored;
    if (sources.empty() || !read_las_header_cached(sources.front(), header, ignored))
        return {};
    return catalog_epsg_text(header.crs);
}

// The planned tiles with points that this run has not brought to an end
// (done or failed), by id in plan order.
std::vector<std::uint64_t> unfinishedTileIds(const CatalogPlan& plan)
{
    std::vector<std::uint64_t> ids;
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.points > 0 && tile.state != kTileDone && tile.state != kTileFailed)
            ids.push_back(tile.id);
    return ids;
}

std::vector<fs::path> toPaths(const QStringList& list)
{
    std::vector<fs::path> paths;
    for (const QString& p : list)
        paths.emplace_back(p.toStdString());
    return paths;
}

// Runs `work` on a thread of its own while the GUI thread keeps processing
// events and calls `tick` every 50 ms; an exception of the work is raised
// again here.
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

// One pass of a Catalog run: whether it is the one-at-a-time retry of
// failed tiles, and what the retry needs to know of how the pass ended.
struct CatalogPass {
    bool retry = false;       // "Retry failed tiles one at a time" is ticked
    bool oneAtATime = false;  // this pass is the retry
    bool stopped = false;
    bool complete = false;    // ended "Catalog processing complete"
    bool rescue = false;      // the end of the pass asked for the retry
    bool tilesRun = false;    // the pass got as far as its tile loop
    // The ids of the tiles whose processing failed (not those whose source
    // could not be read), ascending, with what they left behind: their stage
    // folders, their per-tile products and cache files, and the folders to
    // search for products named after their ids.
    std::vector<std::uint64_t> failedIds;
    std::vector<fs::path> failedFolders;
    std::vector<fs::path> failedFiles;
    std::vector<fs::path> scanRoots;
};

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
            tarvikDrawCatalogPlan(window);
            tarvikRefreshCatalogProcessingTree(window);
        }
    } runActive{window};

    // 2. Tile-size note.
    QString note;
    if (catalogSmallTilesWarning(window, &note) > 0.0)
        window.appendLog(QStringLiteral("Catalog note: ") + note);

    const auto refuse = [&window](const QString& text, const QString& status) {
        QString line = text;
        window.appendLog(QStringLiteral("Catalog refused: ") + line.replace(QLatin1Char('\n'), QLatin1Char(' ')));
        QMessageBox::warning(&window, QStringLiteral("Catalog"), text);
        window.setStatus(status, 0);
    };
    if (scene.source_paths.empty()) {
        refuse(QStringLiteral("No LAS/LAZ files are loaded, so the Catalog has nothing to process. Import or open the "
                              "point clouds first (Import/Export > Import Folder...), then run again."),
               QStringLiteral("Catalog refused: no input files"));
        return;
    }
    // 3. Tile plan.
    if (window.catalogPlan.active_tile_count() == 0 || window.catalogPlanStale)
        tarvikBuildCatalogPlan(window);
    if (window.catalogPlan.active_tile_count() == 0) {
        refuse(QStringLiteral("No Catalog tile holds points of the selected files, so there is nothing to process. "
                              "Check the selected input files and the tile size in the Catalog panel, then run "
                              "again."),
               QStringLiteral("Catalog refused: no tile with points"));
        return;
    }

    // 4. Preflight.
    if (graph) {
        std::string message;
        const bool valid = session.editor.validateNodeInputs ? session.editor.validateNodeInputs(message)
                                                             : graph->validate(message);
        if (!valid) {
            QMessageBox::warning(&window, QStringLiteral("Catalog"),
                                 QStringLiteral("TarvikFlow is not valid: %1").arg(QString::fromStdString(message)));
            if (session.editor.validateWorkflow)
                session.editor.validateWorkflow();
            return;
        }
        // A node the run would pass over would still be shown done at the
        // end: such a run is refused.
        const std::vector<CatalogNodeNotRun> notRun =
            tarvikCatalogNodesNotRun(*graph, tarvikCatalogRunOptions(graph, scene.dtmParams));
        if (!notRun.empty()) {
            const QString text = tarvikCatalogNodesNotRunText(notRun);
            QString line = text;
            window.appendLog(QStringLiteral("Catalog preflight refused: ") +
                             line.replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified());
            QMessageBox::warning(&window, QStringLiteral("Catalog"), text);
            window.setStatus(QStringLiteral("Catalog refused: check the workflow nodes"), 0);
            return;
        }
    }
    std::vector<fs::path> inputs = tarvikSelectedSourcePaths(window);
    if (inputs.empty()) {
        refuse(QStringLiteral("No input files are selected. Use \"Select Input Files...\" to include at least one "
                              "registered LAS/LAZ file."),
               QStringLiteral("Catalog refused: no input files"));
        return;
    }
    double minZ = std::numeric_limits<double>::infinity();
    double maxZ = -std::numeric_limits<double>::infinity();
    for (const fs::path& input : inputs) {
        LasHeaderInfo header;
        std::string ignored;
        if (read_las_header_cached(input, header, ignored)) {
            minZ = std::min(minZ, header.min_z);
            maxZ = std::max(maxZ, header.max_z);
        }
    }
    if (graph) {
        const CatalogGridPreflight grid = tarvikCatalogGridPreflight(*graph, minZ, maxZ);
        for (const std::uint32_t id : grid.changedNodes)
            if (session.editor.markDownstreamStale)
                session.editor.markDownstreamStale(id);
        for (const QString& line : grid.logLines)
            window.appendLog(line);
        if (grid.blocked) {
            QMessageBox::warning(&window, QStringLiteral("Check Grid Metrics parameters"), grid.blockText);
            return;
        }
        if (!grid.elevationNodes.isEmpty()) {
            window.appendLog(QStringLiteral("TARVIKFLOW CATALOG GRID PREFLIGHT WARNING | non-normalized input; "
                                            "confirmation required"));
            if (QMessageBox::question(&window, QStringLiteral("Check Grid Metrics parameters"),
                                      tarvikCatalogGridQuestion(grid.elevationNodes),
                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
                return;
        }
    }

    // The run's folder follows the first source as selected, before sorting.
    const fs::path base = tarvikCatalogRunBase(panel && panel->workspaceEdit ? panel->workspaceEdit->text()
                                                                              : QString(),
                                               {inputs.front()});
    const QString runName =
        tarvikCatalogRunName(panel && panel->runNameEdit ? panel->runNameEdit->text() : QString(), inputs);
    // "." and ".." name the workspace itself or the folder above it: the run
    // would write into (and its resume would read) folders not its own.
    if (!tarvikCatalogRunNameUsable(runName)) {
        refuse(QStringLiteral("The run name \"%1\" names no folder of its own. Enter another run name in the Catalog "
                              "panel, then run again.")
                   .arg(runName),
               QStringLiteral("Catalog refused: check the run name"));
        return;
    }
    // The engine numbers its tiles by sorted path; the plan follows it.
    std::sort(inputs.begin(), inputs.end());
    const fs::path runFolder = base / runName.toStdString();
    QString refusal;
    if (!tarvikCheckCatalogSources(inputs, runFolder, &refusal)) {
        window.appendLog(QStringLiteral("Catalog preflight refused: ") + refusal);
        QMessageBox::critical(&window, QStringLiteral("Catalog"), refusal);
        window.setStatus(QStringLiteral("Catalog refused: check the sources"), 0);
        return;
    }

    CatalogTerrainPipelineOptions options = tarvikCatalogRunOptions(graph, scene.dtmParams);
    // The nodes hold metres; the tiles are read in the sources' units. The
    // plan's buffer is laid in those units already.
    {
        const LengthConversion lengths = las_length_conversion(inputs.front(), LengthUnits::Metres);
        catalog_lengths_to_file(options, lengths);
        window.appendLog(QStringLiteral("Catalog length units: ") + QString::fromStdString(lengths.describe()));
    }
    options.buffer = window.catalogPlan.buffer;
    // A tile classifies its core as the whole cloud does only when its buffer
    // covers the ground filter's reach: the buffer is kept and the run says
    // what it costs.
    {
        const double needed = catalog_ground_buffer(options);
        if (options.buffer < needed) {
            window.appendLog(QStringLiteral("WARNING: the analysis buffer of %1 m is smaller than the %2 m the ground "
                                            "filter reaches; near the tile borders the ground may differ from the "
                                            "whole cloud's.")
                                 .arg(QString::fromStdString(format_fixed(options.buffer, 1)),
                                      QString::fromStdString(format_fixed(needed, 1))));
        }
    }

    // 5. Workspace: the nothing-to-do check first.
    const std::string signature = runSignature(window, graph, inputs, base, runName, options);
    if (!window.catalogRunFingerprint.isEmpty() && window.catalogRunSignature == QString::fromStdString(signature) &&
        !window.catalogRunProducts.isEmpty() &&
        QString::fromStdString(input_files_fingerprint(toPaths(window.catalogRunProducts))) ==
            window.catalogRunFingerprint) {
        const QString text = QStringLiteral("Everything is already processed. No inputs or settings changed, and the "
                                            "output files are still available.");
        window.setStatus(text, 100);
        window.appendLog(text);
        // The run ends here with every product of the last run in place:
        // its record says so, for a caller that judges the run by it.
        CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
        summary = CatalogRunSummary{};
        summary.reachedEnd = true;
        summary.allSucceeded = true;
        summary.tilesTotal = static_cast<int>(window.catalogPlan.tiles.size());
        summary.tilesProcessed = summary.tilesTotal;
        summary.productFiles = static_cast<int>(window.catalogRunProducts.size());
        summary.outputFolder = tarvikQtPath(runFolder / kCatalogProductsFolder);
        window.catalogProductFiles = window.catalogRunProducts;
        QMessageBox::information(&window, QStringLiteral("TarvikFlow"), text);
        return;
    }
    window.catalogRunSignature.clear();
    window.catalogRunProducts.clear();
    window.catalogRunFingerprint.clear();

    if (graph)
        for (WorkflowNode& node : graph->nodes) {
            node.current_tile = 0;
            node.tile_count = 0;
            if (node.run_state != 3) {
                node.run_state = 0;
                node.progress = 0.0f;
            } else {
                node.progress = 100.0f;
            }
            // Nodes no tool serves end as skipped, as in a run without
            // Catalog, never as done.
            if (node.enabled && tarvikCatalogNodeKindWithoutTool(node.type)) {
                node.run_state = 5;
                node.progress = 0.0f;
                window.appendLog(tarvikCatalogNodeWithoutToolLine(node));
            }
        }
    const fs::path products = runFolder / kCatalogProductsFolder;
    const fs::path reports = runFolder / kCatalogReportsFolder;
    for (const fs::path& folder : {runFolder, products, runFolder / kCatalogCacheFolder / kCatalogFlowFolder, reports,
                                   runFolder / kCatalogFlowFolder})
        fs::create_directories(folder);
    for (const QString& kind : tarvikCatalogKindFolders())
        fs::create_directories(products / kind.toStdString());
    window.runLogPath = tarvikQtPath(reports / kCatalogProcessingLogName);
    window.appendLog(QStringLiteral("=== Catalog run started ==="));
    {
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        window.appendLog(tarvikCoordinateTransformLine(scene.transform, e[0], e[1], e[3], e[4]));
    }
    if (graph) {
        std::string ignored;
        graph->save(runFolder / kCatalogFlowFolder / "workflow.tfw", ignored);
    }
    window.catalogProductFiles.clear();
    window.catalogRunFolder = tarvikQtPath(runFolder);
    window.catalogOutputFolder = tarvikQtPath(products);
    window.currentRunProductsFolder = window.catalogOutputFolder;
    if (panel && panel->productsLabel)
        panel->productsLabel->setText(QStringLiteral("Products: ") + window.catalogOutputFolder);
    // The Product Manager's "Open Products Folder" reaches this run's folder.
    if (window.openProductsFolderButton)
        window.openProductsFolderButton->setEnabled(true);
    const fs::path manifestPath = reports / kCatalogRunManifestName;
    {
        // The rows follow as the tiles settle; a manifest that cannot be
        // started ends the run before any tile.
        std::ofstream manifest(manifestPath, std::ios::binary | std::ios::trunc);
        manifest << kCatalogManifestHeader << "\n";
        manifest.flush();
        if (!manifest) {
            const QString text = QStringLiteral("The run's manifest %1 could not be written, so the run would not "
                                                "record its tiles. Check that the output folder is writable and has "
                                                "free space, then run again.")
                                     .arg(tarvikQtPath(manifestPath));
            window.appendLog(QStringLiteral("Catalog failed: ") + text);
            QMessageBox::critical(&window, QStringLiteral("Catalog"), text);
            window.setStatus(QStringLiteral("Catalog failed: manifest not written"), 0);
            return;
        }
    }
    window.runStopRequested = false;
    for (CatalogPlanTile& tile : window.catalogPlan.tiles) {
        tile.state = kTilePending;
        tile.progress = 0.0f;
        tile.state_text = "Queued";
    }
    tarvikDrawCatalogPlan(window);
    tarvikRefreshCatalogProcessingTree(window);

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
            return;
        }
        // Sources whose folder took no sidecar are counted out: they are read
        // without one.
        window.appendLog(QStringLiteral("Catalog spatial-index preparation complete | %1 index(es) created or updated")
                             .arg(built));
    }

    // The tiles: the plan refreshed as a regular grid over the sources, which
    // are cut into one file per tile core for the pipeline.
    CatalogRunTiles runTiles;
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
            return;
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
        return;
    }
    for (CatalogPlanTile& tile : window.catalogPlan.tiles) {
        tile.state = kTilePending;
        tile.state_text = "Queued";
    }
    tarvikDrawCatalogPlan(window);
    tarvikRefreshCatalogProcessingTree(window);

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
        const QString unfinished = tarvikCatalogUnfinishedTilesText(unfinishedTileIds(window.catalogPlan));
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

    set_crash_stage("final products");
    // 11. Final products: the seamless DTM and CHM, the grid table and the
    // tree lists from the tiles that were done, then a metadata sidecar
    // beside every product.
    const bool stoppedRun = stop.load() || window.runStopRequested;
    const bool finalSteps = !stoppedRun && doneCount > 0;
    // The selected sources, not the tile files cut from them (which all carry
    // the first source's header): a warning names the user's file, and sources
    // that declare different systems are told apart.
    const std::string crs = cli_source_crs(inputs);
    CatalogFinalPhase phase(window, loopStart);
    if (parallelPhase) {
        const auto collected = static_cast<std::uint64_t>(std::count_if(
            run.results.begin(), run.results.end(), [](const CatalogPipelineTileResult& r) { return r.ok; }));
        if (collected > 0)
            window.appendLog(tarvikCatalogCollectedLine(collected, run.raster_writer_threads, run.raster_wait_ms));
    }
    phase.timeLog(parallelPhase ? QStringLiteral("step 2, collecting the products of each tile")
                                : QStringLiteral("tile loop"));
    phase.open(stoppedRun, doneCount, failures, run.results.size());
    const CatalogFinalProductFolders finalProducts = tarvikCatalogFinalProductFolders(graph, products, runFolderName);
    // The CHM holds heights: no vertical shift is added back.
    PointCloudLoadTransform heights = run.transform;
    heights.shift_z = 0.0;
    // The Clip nodes first, from the tiles' normalised clouds where they can.
    if (finalSteps && graph) {
        CatalogClipContext clip;
        clip.productsFolder = products;
        clip.runFolder = runFolder;
        clip.tileClouds = tarvikCatalogNormalizedTileClouds(run);
        failures += tarvikCatalogClipNodes(window, *graph, clip, productList);
        if (session.editor.repaintGraph)
            session.editor.repaintGraph();
    }
    if (finalSteps && graph && failures == 0) {
        // Plot and polygon Cloud Metrics over the whole collection (the
        // run's Clip nodes come first); skipped once anything failed.
        phase.step(5, QStringLiteral("Finalizing catalog-wide polygon and Cloud Metrics products\u2026"));
        const CatalogPlotMetricsStep plots =
            tarvikCatalogPlotCloudMetrics(window, *graph, run, products, runFolderName, crs);
        productList << plots.products;
        failures += plots.failures;
        // The Cloud metrics nodes take no part in the tiles: their outcome is this step's.
        if (plots.ran)
            for (WorkflowNode& node : graph->nodes)
                if (node.enabled && node.type == WorkflowTaskType::CloudMetrics) {
                    node.run_state = plots.failures > 0 ? 4 : 3;
                    node.progress = plots.failures > 0 ? 0.0f : 100.0f;
                }
    }
    if (finalSteps)
        phase.timeLog(QStringLiteral("step 3, plot clips and Cloud Metrics"));
    QStringList finalDtm;
    QStringList finalChm;
    // `tileGrids` gives a tile's core and buffered grids of the product.
    using TileGrids = std::function<std::pair<const MosaicGrid*, const MosaicGrid*>(const CatalogPipelineTileResult&)>;
    const auto writeFinalMosaicOf = [&](const std::string& product, CatalogOverlapBlend blend, const fs::path& path,
                                        const PointCloudLoadTransform& frame, const TileGrids& tileGrids,
                                        QStringList& written) {
        std::vector<MosaicGrid> cores, buffers;
        for (const CatalogPipelineTileResult& r : run.results) {
            if (!r.ok)
                continue;
            const auto [core, buffered] = tileGrids(r);
            if (core && core->columns > 0)
                cores.push_back(*core);
            if (buffered && buffered->columns > 0)
                buffers.push_back(*buffered);
        }
        if (cores.empty())
            return;
        window.reportToolProgress(QStringLiteral("LAS Catalog"),
                                  QStringLiteral("Merging the %1 mosaic").arg(QString::fromStdString(product)), 92);
        CatalogFinalGrids grids;
        std::string error;
        bool ok = false;
        runKeepingWindowResponsive(
            [&] {
                grids = catalog_final_grids(product, blend, buffers, cores);
                ok = write_catalog_final_mosaic(product, path, grids.grids, frame, crs, error);
            },
            drainLog);
        if (!grids.log_line.empty())
            window.appendLog(QString::fromStdString(grids.log_line));
        if (tarvikRecordCatalogFinalRaster(window, path, ok, error, productList, failures))
            written << tarvikQtPath(path);
    };
    const auto writeFinalMosaic = [&](const std::string& product, CatalogOverlapBlend blend, const fs::path& path,
                                      const PointCloudLoadTransform& frame,
                                      MosaicGrid CatalogPipelineTileResult::*core,
                                      MosaicGrid CatalogPipelineTileResult::*buffered, QStringList& written) {
        writeFinalMosaicOf(product, blend, path, frame,
                           [&](const CatalogPipelineTileResult& r) { return std::make_pair(&(r.*core), &(r.*buffered)); },
                           written);
    };
    // The final DTM and CHM of each further DTM and CHM node, in its own folder.
    std::vector<std::pair<const WorkflowNode*, QStringList>> moreDtms;
    std::vector<std::pair<const WorkflowNode*, QStringList>> moreChms;
    // Each Voxel Metrics node's tile caches merged into its final table.
    if (finalSteps && graph) {
        CatalogVoxelMergeRun voxelMerge;
        voxelMerge.nodes = tarvikCatalogVoxelNodeCaches(run.options, run.results);
        voxelMerge.products = products;
        voxelMerge.runFolderName = runFolderName;
        voxelMerge.doneTiles = doneCount;
        voxelMerge.totalTiles = run.results.size();
        voxelMerge.repaintGraph = session.editor.repaintGraph;
        voxelMerge.lengths = run.options.lengths;
        failures += tarvikCatalogVoxelMerges(window, graph, voxelMerge, productList);
    }
    std::vector<CatalogTerrainMosaicWritten> terrainMosaics;
    if (finalSteps) {
        // Class censuses, saved classification and the seamless contours.
        const CatalogClassProductsContext classes{&window,      graph,
                                                  &run,         products,
                                                  runFolderName, session.editor.reportAfterRun && session.editor.reportAfterRun(),
                                                  inputs};
        tarvikCatalogClassAndContourProducts(classes, productList, failures);
    }
    if (finalSteps) {
        writeFinalMosaic("DTM", CatalogOverlapBlend::Feather, finalProducts.dtm / kCatalogFinalDtmName, run.transform,
                         &CatalogPipelineTileResult::dtm_tile, &CatalogPipelineTileResult::dtm_buffered, finalDtm);
        writeFinalMosaic("CHM", CatalogOverlapBlend::Maximum, finalProducts.chm / kCatalogFinalChmName, heights,
                         &CatalogPipelineTileResult::chm_tile, &CatalogPipelineTileResult::chm_buffered, finalChm);
        // Each further DTM or CHM node's mosaic, in its own folder, from the
        // tiles' grids of that node.
        const auto writeFurtherMosaics = [&](const char* kind, CatalogOverlapBlend blend, const char* fileName,
                                             const auto& transform, const auto& steps, auto tilesOf,
                                             std::vector<std::pair<const WorkflowNode*, QStringList>>& written) {
            for (const auto& step : steps) {
                const WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr;
                if (!node)
                    continue;
                const std::uint32_t id = node->id;
                written.emplace_back(node, QStringList{});
                writeFinalMosaicOf(
                    kind, blend, tarvikCatalogNodeProductFolder(graph, *node, products, runFolderName, kind) / fileName,
                    transform,
                    [id, tilesOf](const CatalogPipelineTileResult& r) {
                        for (const auto& t : r.*tilesOf)
                            if (t.node_id == id)
                                return std::make_pair(&t.core, &t.buffered);
                        return std::pair<const MosaicGrid*, const MosaicGrid*>{nullptr, nullptr};
                    },
                    written.back().second);
            }
        };
        writeFurtherMosaics("DTM", CatalogOverlapBlend::Feather, kCatalogFinalDtmName, run.transform,
                            run.options.more_dtms, &CatalogPipelineTileResult::more_dtms, moreDtms);
        writeFurtherMosaics("CHM", CatalogOverlapBlend::Maximum, kCatalogFinalChmName, heights, run.options.more_chms,
                            &CatalogPipelineTileResult::more_chms, moreChms);
        terrainMosaics = tarvikCatalogTerrainMosaics(window, graph, run, products, runFolderName, crs, productList,
                                                     failures);
        phase.timeLog(QStringLiteral("step 3, DTM, CHM and terrain mosaics"));
        // The tiles' density rasters of the thinning, before and after it.
        if (run.options.steps.homogenize) {
            std::vector<CatalogDensityMosaic> densities;
            runKeepingWindowResponsive(
                [&] {
                    densities = write_catalog_density_mosaics(run.results, finalProducts.density,
                                                              finalProducts.densityBefore, run.transform, crs);
                },
                drainLog);
            for (const CatalogDensityMosaic& density : densities) {
                window.appendLog(QString::fromStdString(density.log_line));
                if (density.written) {
                    productList << tarvikQtPath(density.path);
                } else {
                    // A final raster that is not written fails the run.
                    ++failures;
                }
            }
        }
    }
    // Canopy gaps once on the seamless CHM, so that gaps across tile borders
    // are whole.
    if (finalSteps && graph)
        for (WorkflowNode& node : graph->nodes)
            if (node.enabled && node.type == WorkflowTaskType::CanopyGap) {
                const fs::path folder = node.output_directory.empty()
                                            ? products / "CanopyGap"
                                            : fs::path(node.output_directory) / runFolderName.toStdString();
                if (!tarvikCatalogCanopyGaps(window, node, finalProducts.chm / kCatalogFinalChmName, folder,
                                             productList))
                    ++failures;
                if (session.editor.repaintGraph)
                    session.editor.repaintGraph();
                break;
            }
    phase.step(68, QStringLiteral("Writing final tree and raster products\u2026"));
    if (run.options.trees && !stoppedRun) {
        // Every tree once; a table that is not written fails the run. A
        // stopped run writes no final product.
        const fs::path path = finalProducts.trees / "final_individual_trees.csv";
        std::error_code created;
        fs::create_directories(path.parent_path(), created);
        const std::vector<TarvikTreeAttribute> trees = merge_catalog_pipeline_trees(run);
        std::string error;
        if (write_file_atomically(path, tile_tree_table_text(trees, run.transform), &error)) {
            productList << tarvikQtPath(path);
            window.appendLog(QStringLiteral("Final Catalog tree product: %1 trees -> %2")
                                 .arg(trees.size())
                                 .arg(tarvikQtPath(path)));
        } else {
            ++failures;
            window.appendLog(QStringLiteral("Catalog tree table not written: %1 (%2)")
                                 .arg(QString::fromStdString(error), tarvikQtPath(path)));
        }
        // With an Individual-tree metrics node: every metric of the same
        // trees, under the same ids.
        if (run.options.tree_metrics) {
            const fs::path metrics = finalProducts.treeMetrics / "tree_metrics.csv";
            std::error_code ec;
            fs::create_directories(metrics.parent_path(), ec);
            if (write_tree_metrics_csv(metrics, trees, -run.transform.shift_x, -run.transform.shift_y,
                                       run.transform.scale, &error)) {
                productList << tarvikQtPath(metrics);
                window.appendLog(QStringLiteral("Final Catalog tree metrics: %1 trees -> %2")
                                     .arg(trees.size())
                                     .arg(tarvikQtPath(metrics)));
            } else {
                ++failures;
                window.appendLog(QStringLiteral("Catalog tree metrics table not written: %1 (%2)")
                                     .arg(QString::fromStdString(error), tarvikQtPath(metrics)));
            }
        }
        showCatalogTrees(window, graph, run, trees, failures, runTiles.grid ? inputs : run.inputs, !runTiles.grid);
    }
    // The tiles' cells of one Grid Metrics node (`furtherNode` 0: the first)
    // as one table in `folder`; a merge, table or raster that is not written
    // fails the run.
    const auto writeGridProducts = [&](std::uint32_t furtherNode, const fs::path& folder,
                                       const GridMetricsParams& params, WorkflowNode* failedNode) {
        CatalogLapTimer laps;
        const fs::path path = folder / "grid_metrics.csv";
        GridMetricsResult grid;
        std::uint64_t duplicates = 0;
        std::string error;
        bool merged = false;
        // The tiles' tables are in memory: each tile kept its cells.
        const auto holdsCells = [furtherNode](const CatalogPipelineTileResult& r) {
            if (!r.ok)
                return false;
            if (furtherNode == 0)
                return !r.grid_cells.empty();
            return std::any_of(r.more_grids.begin(), r.more_grids.end(),
                               [&](const CatalogPipelineTileResult::GridTile& t) {
                                   return t.node_id == furtherNode && !t.cells.empty();
                               });
        };
        const auto tables = std::count_if(run.results.begin(), run.results.end(), holdsCells);
        laps.lap(QStringLiteral("read %1 tile tables").arg(tables));
        runKeepingWindowResponsive(
            [&] { merged = merge_catalog_pipeline_grid_metrics(run, grid, duplicates, error, furtherNode); },
                                   drainLog);
        laps.lap(QStringLiteral("merge"));
        if (!merged) {
            ++failures;
            window.appendLog(QStringLiteral("Catalog grid merge failed: ") + QString::fromStdString(error));
            if (failedNode) {
                failedNode->run_state = 4;
                failedNode->progress = 0.0f;
            }
        } else {
            std::error_code created;
            fs::create_directories(folder, created);
            bool written = false;
            runKeepingWindowResponsive([&] { written = write_grid_metrics_csv(grid, path, error); }, drainLog);
            laps.lap(QStringLiteral("table"));
            if (written) {
                productList << tarvikQtPath(path);
            } else {
                ++failures;
                window.appendLog(QStringLiteral("Catalog grid table not written: %1 (%2)")
                                     .arg(QString::fromStdString(error), tarvikQtPath(path)));
            }
            if (params.export_rasters_v2) {
                // One raster per metric, in ascending name order; the first
                // that cannot be written ends them and fails the run.
                const std::string epsg = firstSourceEpsg(run.inputs);
                const std::string rasterCrs = epsg.empty() ? crs : epsg;
                QStringList rasters;
                std::string rasterError;
                runKeepingWindowResponsive(
                    [&] {
                        for (const std::string& metric : grid_metric_names(grid)) {
                            const fs::path raster = folder / ("grid_" + metric + ".tif");
                            if (!write_grid_metric_geotiffs(grid, metric, raster, rasterCrs, rasterError))
                                return;
                            rasters << tarvikQtPath(raster);
                        }
                    },
                    drainLog);
                productList << rasters;
                if (!rasterError.empty()) {
                    ++failures;
                    window.appendLog(QStringLiteral("Catalog grid raster not written: ") +
                                     QString::fromStdString(rasterError));
                }
            }
            // The grid's description, whenever the merge succeeded.
            std::string ignored;
            const fs::path description = folder / "grid_metrics.grid.json";
            if (!write_file_atomically(description,
                                       catalog_grid_description_json(grid, firstSourceEpsg(run.inputs), duplicates),
                                       &ignored))
                window.appendLog(QStringLiteral("Catalog grid description not written: %1 (%2)")
                                     .arg(QString::fromStdString(ignored), tarvikQtPath(description)));
            laps.lap(QStringLiteral("rasters and description"));
            window.appendLog(QStringLiteral("Final Catalog grid: %1 unique cells; %2 overlapping tile records "
                                            "removed. CSV and raster use source coordinates.")
                                 .arg(grid.cells.size())
                                 .arg(duplicates));
            if (trace)
                window.appendLog(QStringLiteral("Final Catalog grid | ") + laps.laps().join(QStringLiteral(", ")));
        }
    };
    if (finalSteps && run.options.grid_metrics) {
        phase.step(80, QStringLiteral("Merging grid-metric tile tables\u2026"));
        WorkflowNode* first = nullptr;
        if (graph)
            for (WorkflowNode& node : graph->nodes)
                if (node.enabled && node.type == WorkflowTaskType::GridMetrics) {
                    first = &node;
                    break;
                }
        writeGridProducts(0, finalProducts.grid, run.options.grid_params, first);
        // Each further Grid Metrics node in its own folder.
        for (const CatalogTerrainPipelineOptions::GridStep& step : run.options.more_grids)
            if (WorkflowNode* node = graph ? graph->find_node(step.node_id) : nullptr)
                writeGridProducts(step.node_id,
                                  tarvikCatalogNodeProductFolder(graph, *node, products, runFolderName, "GridMetrics"),
                                  step.params, node);
    }
    if (finalSteps)
        phase.timeLog(QStringLiteral("step 3, canopy gaps, trees and Grid Metrics"));
    phase.step(92, QStringLiteral("Writing reproducibility metadata\u2026"));
    for (const QString& product : productList) {
        const fs::path path = product.toStdString();
        std::string error;
        const std::string text = tarvikProductMetaJson(path.filename().string(),
                                                       path.lexically_relative(runFolder).generic_string(),
                                                       inputs.size(), runName.toStdString());
        if (!write_file_atomically(fs::path(path.string() + ".meta.json"), text, &error))
            window.appendLog(QStringLiteral("Catalog metadata not written for %1: %2")
                                 .arg(product, QString::fromStdString(error)));
    }
    window.catalogProductFiles = productList;
    // The seamless mosaics on the map; a project layer as the DTM or CHM
    // node asks ("Display final product"), or without such a node as the
    // panel's automatic loading asks.
    const auto addAsLayer = [&](std::initializer_list<WorkflowTaskType> types) {
        if (graph)
            for (const WorkflowNode& node : graph->nodes)
                if (node.enabled && std::find(types.begin(), types.end(), node.type) != types.end())
                    return node.show_final_product;
        return !panel || !panel->autoLoadCheck || panel->autoLoadCheck->isChecked();
    };
    if (!finalDtm.isEmpty())
        tarvikShowCatalogMosaicLayer(window, QStringLiteral("DTM Mosaic"), finalDtm,
                                     addAsLayer({WorkflowTaskType::Dtm, WorkflowTaskType::DtmAlias}));
    if (!finalChm.isEmpty())
        tarvikShowCatalogMosaicLayer(window, QStringLiteral("CHM Mosaic"), finalChm,
                                     addAsLayer({WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain}));
    for (const auto& [node, written] : moreDtms)
        if (!written.isEmpty())
            tarvikShowCatalogMosaicLayer(window, QStringLiteral("DTM Mosaic %1").arg(node->id), written,
                                         node->show_final_product);
    for (const auto& [node, written] : moreChms)
        if (!written.isEmpty())
            tarvikShowCatalogMosaicLayer(window, QStringLiteral("CHM Mosaic %1").arg(node->id), written,
                                         node->show_final_product);
    if (finalSteps)
        tarvikShowCatalogTerrainMosaics(window, graph, terrainMosaics);
    phase.step(97, QStringLiteral("Loading final products into the project\u2026"));

    // The ground among the tiles' own points and those points, for the
    // report (a buffer point is counted by its own tile only).
    // The tiles that took a stage or their products from the cache, too.
    std::uint64_t groundPoints = 0, allPoints = 0, cachedTiles = 0;
    for (const CatalogPipelineTileResult& r : run.results)
        if (r.ok) {
            groundPoints += r.ground_points;
            allPoints += r.core_points;
            cachedTiles += r.product_cache_hit || r.terrain_cache_hit || r.stages_reused > 0 ? 1 : 0;
        }
    // The tile layers give way to the final products their nodes display.
    if (finalSteps) {
        const QStringList replaced = tarvikCatalogProgressiveLayersReplaced(graph, progressive);
        if (!replaced.isEmpty()) {
            std::erase_if(window.sceneModel->rasters,
                          [&](const RasterLayerRecord& r) { return replaced.contains(r.name); });
            window.refreshLayerTree();
            window.refreshViews(4);
        }
    }

    // Outcome.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    tarvikRefreshCatalogProcessingTree(window);
    if (window.refreshProductsTreeHook)
        window.refreshProductsTreeHook();
    if (stoppedRun || failures > 0)
        showNodeProgress(session, stoppedRun ? 0 : 4, 0.0f, 0, 0);
    else
        showNodeProgress(session, 3, 100.0f, 0, 0);
    phase.step(100, QStringLiteral("Catalog merge and writing complete"));
    phase.closeDialog();
    CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
    summary.reachedEnd = true;
    summary.cancelled = stoppedRun;
    summary.allSucceeded = !stoppedRun && failures == 0;
    summary.tilesTotal = static_cast<int>(run.results.size());
    // A tile skipped for too few points is done, as the plan shows it.
    summary.tilesProcessed = static_cast<int>(std::count_if(
        run.results.begin(), run.results.end(),
        [](const CatalogPipelineTileResult& r) { return r.ok || (r.insufficient_data && r.error.empty()); }));
    summary.tilesFailed = stoppedRun ? 0 : std::max(failures, summary.tilesTotal - summary.tilesProcessed);
    summary.productFiles = static_cast<int>(productList.size());
    summary.outputFolder = tarvikQtPath(products);
    pass.stopped = stoppedRun;
    // The outcome on the panel and over the plan.
    const CatalogOutcomeTexts outcome =
        tarvikCatalogOutcomeTexts(stoppedRun, failures, doneCount, run.results.size(),
                                  static_cast<int>(productList.size()), tarvikQtPath(products));
    if (panel && panel->statusLabel)
        panel->statusLabel->setText(outcome.statusLabel);
    if (panel && panel->productsLabel)
        panel->productsLabel->setText(outcome.productsLabel);
    // The legend ends at 100 % (unknown after a stop) with the last step whole.
    tarvikSetCatalogPlanProgress(window, stoppedRun ? -1 : 100, 0, 1.0f);
    tarvikSetCatalogPlanStatusText(window, outcome.planStatus);
    if (!stoppedRun)
        window.appendLog(QStringLiteral("TarvikFlow + Catalog total processing time: ") +
                         QString::fromStdString(report_format_duration(seconds)));
    const bool reportTicked = session.editor.reportAfterRun && session.editor.reportAfterRun();
    window.appendLog(stoppedRun ? QStringLiteral("TarvikFlow Catalog execution stopped.")
                     : failures > 0
                         ? QStringLiteral("TarvikFlow Catalog execution FAILED: %1 tile(s) failed. Mosaics/report "
                                          "reflect only the tiles that succeeded%2.")
                               .arg(failures)
                               .arg(reportTicked ? QString()
                                                 : QStringLiteral("; enable \"Generate processing report\" to also "
                                                                  "get a report listing the failures"))
                         : QStringLiteral("TarvikFlow Catalog execution completed successfully; workflow node states "
                                          "finalized."));
    phase.timeLog(QStringLiteral("step 3, metadata, display and report"));
    if (stoppedRun) {
        const QString unfinished = tarvikCatalogUnfinishedTilesText(unfinishedTileIds(window.catalogPlan));
        window.appendLog(QStringLiteral("Catalog stopped after %1 s; no final product was written.%2")
                             .arg(QString::number(seconds, 'f', 1))
                             .arg(unfinished.isEmpty() ? QString() : QLatin1Char(' ') + unfinished));
        if (panel && panel->statusLabel && !unfinished.isEmpty())
            panel->statusLabel->setText(outcome.statusLabel + QLatin1Char('\n') + unfinished);
        endRun(window, QStringLiteral("Catalog stopped"), -1, QStringLiteral("Catalog stopped"), false);
        return;
    }
    if (failures > 0) {
        window.appendLog(QStringLiteral("Catalog failed: %1 tile(s) failed").arg(failures));
        endRun(window, QStringLiteral("Catalog failed: %1 tile(s) failed").arg(failures), 0,
               QStringLiteral("Catalog failed"), false);
        if (reportTicked && graph) {
            // A partial report lists the failures.
            window.setStatus(QStringLiteral("Catalog failed: %1 tile(s) failed | Writing a partial report in the "
                                            "background...")
                                 .arg(failures),
                             100);
            tarvikStartCatalogReport(window, *graph, runFolder, inputs, crs, seconds, groundPoints, allPoints,
                                     cachedTiles);
        }
        // The failed tiles: what they left behind, and whether they are tried
        // again one at a time.
        std::sort(pass.failedIds.begin(), pass.failedIds.end());
        for (std::size_t i = 0; i < run.results.size() && i < window.catalogPlan.tiles.size(); ++i) {
            if (!std::binary_search(pass.failedIds.begin(), pass.failedIds.end(), window.catalogPlan.tiles[i].id))
                continue;
            pass.failedFolders.push_back(catalog_tile_stage_folder(options, i));
            pass.failedFiles.push_back(terrain_cache_path(options.cache_dir, run.inputs[i]));
            for (const fs::path& output : tileOutputs(i)) {
                pass.failedFiles.push_back(output);
                pass.failedFiles.push_back(output.string() + ".meta.json");
            }
        }
        pass.scanRoots = {products, reports};
        double suggested = catalogSmallTilesWarning(window, nullptr);
        if (!(suggested > 0.0) && panel && panel->tileSizeBox)
            suggested = panel->tileSizeBox->value() / 2.0; // a quarter of the points
        const CatalogRescueDecision decision =
            tarvikCatalogRescueDecision(pass.failedIds, pass.retry, pass.oneAtATime, suggested);
        for (const QString& line : decision.logLines)
            window.appendLog(line);
        pass.rescue = decision.rescue;
        if (!decision.status.isEmpty())
            window.setStatus(decision.status, 0);
        return;
    }
    pass.complete = true;
    window.catalogRunSignature = QString::fromStdString(signature);
    window.catalogRunProducts = productList;
    window.catalogRunFingerprint = QString::fromStdString(input_files_fingerprint(toPaths(productList)));
    window.appendLog(QStringLiteral("Catalog processing complete | %1 product file(s) | %2 s")
                         .arg(productList.size())
                         .arg(QString::number(seconds, 'f', 1)));
    endRun(window, QStringLiteral("Catalog processing complete"), 100, QStringLiteral("Catalog processing complete"),
           true);
    // The completion box does not hold the run (or a caller waiting for it)
    // until it is answered.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("TarvikFlow + Catalog"), outcome.completion,
                                QMessageBox::Ok, &window);
    box->setObjectName(QStringLiteral("CatalogCompletionBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    if (reportTicked && graph) {
        tarvikStartCatalogReport(window, *graph, runFolder, inputs, crs, seconds, groundPoints, allPoints,
                                 cachedTiles);
        std::error_code ec;
        if (fs::is_directory(reports, ec)) {
            QPushButton* open = box->addButton(QStringLiteral("Open report folder"), QMessageBox::ActionRole);
            open->setObjectName(QStringLiteral("CatalogOpenReportFolder"));
            QObject::connect(open, &QPushButton::clicked, box, [reports] {
                QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(reports.string())));
            });
        }
        tarvikShowCatalogReportNote(window, *box);
    }
    box->show();
}

QTreeWidgetItem* addTileStateRow(QTreeWidgetItem* root, const QString& name, std::uint64_t count, const QColor& colour)
{
    auto* row = new QTreeWidgetItem(root, {QStringLiteral("%1: %2").arg(name).arg(count)});
    row->setForeground(0, QBrush(colour));
    QFont font = row->font(0);
    font.setBold(count > 0);
    row->setFont(0, font);
    return row;
}

} // namespace

void tarvikRefreshCatalogProcessingTree(TarvikMainWindow& window)
{
    QTreeWidget* tree = window.catalogPanel ? window.catalogPanel->processingTree : nullptr;
    if (!tree)
        return;
    tree->clear();
    auto* root = new QTreeWidgetItem(tree, {QStringLiteral("Catalog Processing")});
    root->setIcon(0, tarvikIcon(QStringLiteral("catalog")));
    // The files a run reads: a product the run added to the project (a clip)
    // or a source left unticked is shown in the layer tree, not here.
    const std::vector<fs::path> sources = tarvikSelectedSourcePaths(window);
    QString inputText = QStringLiteral("No source loaded");
    if (sources.size() == 1)
        inputText = QString::fromStdString(sources.front().filename().string());
    else if (sources.size() > 1)
        inputText = QStringLiteral("Input collection (%1 files)").arg(sources.size());
    auto* input = new QTreeWidgetItem(root, {inputText});
    input->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
    if (sources.size() > 1) {
        for (const fs::path& source : sources) {
            auto* item = new QTreeWidgetItem(input, {QString::fromStdString(source.filename().string())});
            item->setToolTip(0, tarvikQtPath(source));
            item->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
        }
        input->setExpanded(true);
    }
    auto* chunks = new QTreeWidgetItem(
        root, {QStringLiteral("%1 active chunks").arg(window.catalogPlan.active_tile_count())});
    chunks->setIcon(0, tarvikIcon(QStringLiteral("tile")));
    const CatalogTileStateCounts counts = tarvikCountCatalogTileStates(window.catalogPlan);
    addTileStateRow(root, QStringLiteral("Pending"), counts.pending, QColor(140, 148, 156));
    addTileStateRow(root, QStringLiteral("Running"), counts.running, QColor(245, 154, 35));
    addTileStateRow(root, QStringLiteral("Done"), counts.done, QColor(45, 180, 90));
    addTileStateRow(root, QStringLiteral("Failed"), counts.failed, QColor(215, 55, 55));
    if (!window.catalogOutputFolder.isEmpty()) {
        auto* productsItem =
            new QTreeWidgetItem(root, {QStringLiteral("Products (%1 files)").arg(window.catalogProductFiles.size())});
        productsItem->setIcon(0, tarvikIcon(QStringLiteral("raster")));
        new QTreeWidgetItem(productsItem, {window.catalogOutputFolder});
        productsItem->setExpanded(true);
    }
    root->setExpanded(true);
}

namespace {

// The output workspace the panel's workspace and run name fields name now.
fs::path panelOutputWorkspace(TarvikMainWindow& window)
{
    const CatalogWindow* panel = window.catalogPanel;
    return tarvikOutputWorkspaceFolder(panel && panel->workspaceEdit ? panel->workspaceEdit->text() : QString(),
                                       panel && panel->runNameEdit ? panel->runNameEdit->text() : QString(),
                                       window.projectFolderPath.isEmpty() ? QString() : window.projectFolder());
}

} // namespace

void tarvikEnsureOutputWorkspaceFolders(TarvikMainWindow& window)
{
    const WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    if (!editor.graph || !editor.runWithCatalog || !editor.runWithCatalog())
        return;
    const fs::path folder = panelOutputWorkspace(window);
    for (const char* sub : {kCatalogProductsFolder, kCatalogReportsFolder, kCatalogCacheFolder, kCatalogFlowFolder}) {
        std::error_code ignored;
        fs::create_directories(folder / sub, ignored);
    }
}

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
}

} // namespace tarvik
