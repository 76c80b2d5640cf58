// The end of a Catalog run: the seamless mosaics, tables and tree lists of the
// tiles that were done, a metadata sidecar beside every product, the layers
// they show as, and the run's outcome on the panel, the plan and the log.
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"

namespace tarvik {

namespace {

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

} // namespace

namespace catalog_run_detail {

void writeCatalogFinalProducts(const CatalogRunFinish& finish)
{
    TarvikMainWindow& window = finish.window;
    CatalogWindow* panel = finish.panel;
    WorkflowRunSession& session = finish.session;
    WorkflowGraph* graph = finish.graph;
    CatalogPass& pass = finish.pass;
    const auto startTime = finish.startTime;
    const auto loopStart = finish.loopStart;
    const std::vector<fs::path>& inputs = finish.inputs;
    const QString& runName = finish.runName;
    const fs::path& runFolder = finish.runFolder;
    const CatalogTerrainPipelineOptions& options = finish.options;
    const std::string& signature = finish.signature;
    const fs::path& products = finish.products;
    const fs::path& reports = finish.reports;
    const QString& runFolderName = finish.runFolderName;
    const CatalogRunTiles& runTiles = finish.runTiles;
    CatalogPipelineRun& run = finish.run;
    const std::atomic<bool>& stop = finish.stop;
    const std::function<void()>& drainLog = finish.drainLog;
    const bool parallelPhase = finish.parallelPhase;
    const bool trace = finish.trace;
    const std::vector<CatalogProgressiveLayer>& progressive = finish.progressive;
    const std::uint64_t doneCount = finish.doneCount;
    int& failures = finish.failures;
    QStringList& productList = finish.productList;
    // The files a complete tile has made.
    const auto tileOutputs = [&](std::size_t i) { return catalog_tile_outputs(run.options, run.inputs[i], i); };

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
        const QString unfinished = stoppedTilesText(window.catalogPlan, run.results);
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

} // namespace catalog_run_detail

} // namespace tarvik
