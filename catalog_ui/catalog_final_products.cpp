/*
 * Settles where a desktop Catalog run's final products and tile rasters go, and handles what
 * follows the tiles: tree layers, canopy gaps, closing texts and the processing report. Folder
 * choice rests on one rule, a node's own output directory before the run's products folder, which
 * the final folders, node folders and tile raster folders share. The tile results come from the
 * catalog plan, whose states decide which tiles count for tree ids and report rows. The report is
 * prepared on copies of the graph and plan, since its job goes on after the starting call has
 * returned. Scene layers and log lines go through the main window passed in.
 */
#include "catalog_ui/catalog_final_products.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>

#include "canopy/canopy_gap_files.h"
#include "canopy/segmentation_types.h"
#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_run_rules.h"
#include "report/report_data.h"
#include "report/workflow_report_inputs.h"
#include "flow_run/processing_report_job.h"
#include "flow_run/stage_snapshot_figures.h"
#include "scene/scene_model.h"
#include "tools/modal_progress.h"
#include "tools/tree_detection_tool.h"
#include "flow_run/workflow_tool_nodes.h"
#include "window/main_window.h"
#include "workflow/node_product_level.h"
#include "workflow/workflow_graph.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/length_units.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Walks the nodes in graph order, so the earliest enabled match wins and the order of `types` has
// no effect. A null graph gives null just as a missing node does, and productFolder turns both
// into the default folder.
const WorkflowNode* firstEnabledOf(const WorkflowGraph* graph, std::initializer_list<WorkflowTaskType> types)
{
    if (!graph)
        return nullptr;
    for (const WorkflowNode& node : graph->nodes)
        if (node.enabled)
            for (const WorkflowTaskType type : types)
                if (node.type == type)
                    return &node;
    return nullptr;
}

// The run folder's name is added below an output directory so that runs with different names don't
// write over each other there. `kind` counts only without an output directory, so two kinds of one
// node then share a folder.
fs::path productFolder(const WorkflowNode* node, const fs::path& products, const QString& runFolderName,
                       const char* kind)
{
    if (node && !node->output_directory.empty())
        return fs::path(node->output_directory) / runFolderName.toStdString();
    return products / kind;
}

} // namespace

CatalogFinalProductFolders tarvikCatalogFinalProductFolders(const WorkflowGraph* graph, const fs::path& products,
                                                            const QString& runFolderName)
{
    using T = WorkflowTaskType;
    CatalogFinalProductFolders f;
    f.dtm = productFolder(firstEnabledOf(graph, {T::Dtm, T::DtmAlias}), products, runFolderName, "DTM");
    f.chm = productFolder(firstEnabledOf(graph, {T::Chm, T::ChmTerrain}), products, runFolderName, "CHM");
    f.trees = productFolder(firstEnabledOf(graph, {T::TreeDetection}), products, runFolderName, "Trees");
    f.treeMetrics = productFolder(firstEnabledOf(graph, {T::TreeMetrics}), products, runFolderName, "TreeMetrics");
    f.grid = productFolder(firstEnabledOf(graph, {T::GridMetrics}), products, runFolderName, "GridMetrics");
    // One node answers for both density folders. With its own output directory both are the same
    // path, so their files must differ by name.
    const WorkflowNode* homogenize = firstEnabledOf(graph, {T::HomogenizeDensity});
    f.density = productFolder(homogenize, products, runFolderName, "Density");
    f.densityBefore = productFolder(homogenize, products, runFolderName, "DensityBefore");
    return f;
}

// Uses the node it is given, enabled or not, where the final folders look one up by type. The
// shared folder rule supplies the starting path that workflow_node_product_folder then works from.
fs::path tarvikCatalogNodeProductFolder(const WorkflowGraph* graph, const WorkflowNode& node, const fs::path& products,
                                        const QString& runFolderName, const char* kind)
{
    return workflow_node_product_folder(graph, node, productFolder(&node, products, runFolderName, kind));
}

namespace {

// Returns a path relative to `products` when the folder lies inside it, else an absolute one.
// Callers must therefore be ready for both forms.
fs::path tileRasterFolder(const fs::path& finalFolder, const fs::path& products, const std::vector<fs::path>& tileSources,
                          const char* suffix, const char* finalName)
{
    const QString taken = QString::fromLatin1(finalName);
    // A tile raster is named after its source's stem, so plot7.laz gives plot7_DTM.tif. If one
    // such name equals the final mosaic's, the tile and the mosaic would be the same file. Case is
    // ignored because some file systems treat names differing only in case as one.
    const bool clash = std::any_of(tileSources.begin(), tileSources.end(), [&](const fs::path& source) {
        const QString name = QString::fromStdString(source.stem().string()) + QLatin1String(suffix);
        return name.compare(taken, Qt::CaseInsensitive) == 0;
    });
    // One clash moves the rasters of all tiles to the subfolder, which keeps them together in one
    // place.
    const fs::path chosen = clash ? finalFolder / "tiles" : finalFolder;
    // Compares the path text without touching the disk, so the folders need not exist yet. With
    // products at /run/Products, /run/Products/DTM/tiles becomes DTM/tiles. An empty result means
    // no relative path exists, such as another drive, and a leading ".." means the folder lies
    // outside.
    const fs::path inside = chosen.lexically_normal().lexically_relative(products.lexically_normal());
    if (!inside.empty() && *inside.begin() != ".." && !inside.is_absolute())
        return inside;
    // A node's own Output directory, named as the final phase names it.
    std::error_code ec;
    // The error code form doesn't throw on a failed lookup; the folder is then returned as it was
    // given.
    const fs::path absolute = fs::absolute(chosen, ec);
    return ec ? chosen : absolute;
}

} // namespace

CatalogTileRasterFolders tarvikCatalogTileRasterFolders(const CatalogFinalProductFolders& finals,
                                                        const fs::path& products,
                                                        const std::vector<fs::path>& tileSources)
{
    // The values fill the struct by position, so the DTM folder must stay first and the CHM folder
    // second.
    return {tarvikCatalogDtmTileFolder(finals.dtm, products, tileSources),
            tarvikCatalogChmTileFolder(finals.chm, products, tileSources)};
}

fs::path tarvikCatalogDtmTileFolder(const fs::path& finalFolder, const fs::path& products,
                                    const std::vector<fs::path>& tileSources)
{
    return tileRasterFolder(finalFolder, products, tileSources, "_DTM.tif", kCatalogFinalDtmName);
}

fs::path tarvikCatalogChmTileFolder(const fs::path& finalFolder, const fs::path& products,
                                    const std::vector<fs::path>& tileSources)
{
    return tileRasterFolder(finalFolder, products, tileSources, "_CHM.tif", kCatalogFinalChmName);
}

// Describes which ground counts as processed, in one of two forms: a list of the finished sources
// when each file is its own tile, or the full source list with a grid of flags marking the
// finished cells.
TreeIdArea tarvikCatalogTreeIdArea(const CatalogPlan& plan, const std::vector<fs::path>& sources, bool ownTiles)
{
    TreeIdArea area;
    if (ownTiles) {
        // The files' boxes are no grid: a source is in or out whole.
        for (std::size_t i = 0; i < plan.tiles.size() && i < sources.size(); ++i)
            if (plan.tiles[i].state == kTileDone)
                area.sources.push_back(sources[i]);
        // Reached when no tile finished, for example after an early stop or when each one failed.
        if (area.sources.empty()) {
            // An empty source list means every source: a one-cell grid with
            // nothing processed keeps every point out instead.
            area.cols = area.rows = 1;
            area.tile_size = 1.0;
            area.processed.assign(1, 0);
        }
        return area;
    }
    area.sources = sources;
    if (plan.rows <= 0 || plan.cols <= 0 || plan.tiles.empty())
        return area;
    // The grid's side, not a tile's width: the last column and row end at
    // the collection's edge, and a collection narrower than a side is all
    // such tiles. The grid's corner from a tile's own cell, since the plan
    // leaves out the cells without points (a first column among them).
    const CatalogPlanTile& first = plan.tiles.front();
    // The first tile's width stands in only when the plan carries no side length.
    area.tile_size = plan.tile_size > 0.0 ? plan.tile_size : first.max_x - first.min_x;
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // sizes. The area then keeps its sources but gets no cells.
    if (!(area.tile_size > 0.0))
        return area;
    // Steps back from the tile's own corner by its column number. With a side of 500, a first tile
    // in column 2 starting at 401000 gives 401000 - 2 * 500 = 400000.
    area.origin_x = first.min_x - first.col * area.tile_size;
    area.origin_y = first.min_y - first.row * area.tile_size;
    area.cols = plan.cols;
    area.rows = plan.rows;
    // Cells start at 0, so those the plan left out and those that failed or never ran both count
    // as not processed.
    area.processed.assign(static_cast<std::size_t>(plan.rows) * static_cast<std::size_t>(plan.cols), 0);
    // Flags are stored row by row: with 4 columns, row 2 and column 1 is index 2 * 4 + 1 = 9. The
    // bounds test keeps a tile numbered outside the grid from writing past the vector or into
    // another row.
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.state == kTileDone && tile.row < static_cast<std::uint32_t>(plan.rows) &&
            tile.col < static_cast<std::uint32_t>(plan.cols))
            area.processed[static_cast<std::size_t>(tile.row) * static_cast<std::size_t>(plan.cols) + tile.col] = 1;
    return area;
}

// A stop takes precedence over failures, so a stopped run with failed tiles reads as stopped.
// `completion` is filled only for a run with neither.
CatalogOutcomeTexts tarvikCatalogOutcomeTexts(bool stopped, int failures, std::uint64_t done, std::uint64_t total,
                                              int productCount, const QString& productsFolder)
{
    CatalogOutcomeTexts t;
    // The folder is inserted last because QString::arg replaces the lowest numbered marker left in
    // the text. A folder name holding something like "%1" would otherwise be filled by a later
    // argument.
    t.productsLabel = QStringLiteral("Products: %1 files\n%2").arg(productCount).arg(productsFolder);
    if (stopped) {
        t.statusLabel = QStringLiteral("Catalog stopped after %1/%2 tiles").arg(done).arg(total);
        t.planStatus = QStringLiteral("Stopped");
    } else if (failures > 0) {
        // `failures` counts tiles and products together, so this text can appear even when done
        // equals total.
        t.statusLabel = QStringLiteral("Catalog failed: %1 tile/product failure(s) | %2/%3 tiles completed")
                            .arg(failures)
                            .arg(done)
                            .arg(total);
        t.planStatus = QStringLiteral("Finished with errors:\nsee the log");
    } else {
        t.statusLabel = QStringLiteral("Catalog complete: %1/%2 tiles | %3 final/intermediate products")
                            .arg(done)
                            .arg(total)
                            .arg(productCount);
        t.planStatus = QStringLiteral("Workflow complete:\nfinal products are ready");
        t.completion = QStringLiteral("TarvikFlow + Catalog completed successfully.\n\n%1 of %2 tiles processed.\n%3 "
                                      "product files created.\n\nOutput:\n%4")
                           .arg(done)
                           .arg(total)
                           .arg(productCount)
                           .arg(productsFolder);
    }
    return t;
}

// Moves the trees and crowns from the run's coordinate frame into the scene's, then replaces the
// scene's tree list and its two tree layers. `crowns` goes with `trees` by position, and a shorter
// list leaves the remaining trees without an outline.
std::size_t tarvikShowCatalogTreeLayers(TarvikMainWindow& window, const std::vector<TarvikTreeAttribute>& trees,
                                        const std::vector<std::vector<BoundaryPoint>>& crowns,
                                        const PointCloudLoadTransform& runFrame, bool display)
{
    QtSceneModel& scene = *window.sceneModel;
    const PointCloudLoadTransform& to = scene.transform;
    // Keeps a zero scale from causing a division by zero below.
    const double from = std::max(runFrame.scale, 1e-15);
    // Undoes the run's scale and shift, then applies the scene's. With a run shift of -400000 and
    // scale 1, x = 50 stands for 400050; a scene shift of -400020 and scale 0.5 then gives (50 +
    // 400000 - 400020) * 0.5 = 15.
    const auto sceneX = [&](double x) { return (x / from - runFrame.shift_x + to.shift_x) * to.scale; };
    const auto sceneY = [&](double y) { return (y / from - runFrame.shift_y + to.shift_y) * to.scale; };
    // A length needs only the ratio of the scales, since shifts cancel out between two points.
    const double lengths = to.scale / from;
    std::vector<TarvikTreeAttribute> moved = trees;
    std::vector<CrownPolygon> crownsById;
    for (std::size_t k = 0; k < moved.size(); ++k) {
        TarvikTreeAttribute& tree = moved[k];
        // Computed from the untouched input in `trees`, in double precision, and narrowed to float
        // only after the large shifts have cancelled.
        tree.x = static_cast<float>(sceneX(trees[k].x));
        tree.y = static_cast<float>(sceneY(trees[k].y));
        tree.CRAD = static_cast<float>(trees[k].CRAD * lengths);
        if (k >= crowns.size() || crowns[k].size() < 3)
            continue;
        // Outlines are indexed by tree id, not list position, so the vector grows to the largest
        // id and ids without an outline stay empty. Ids must be unique: two trees sharing one
        // would have their points joined into a single polygon.
        if (tree.tree_id >= crownsById.size())
            crownsById.resize(static_cast<std::size_t>(tree.tree_id) + 1);
        for (const BoundaryPoint& p : crowns[k])
            crownsById[tree.tree_id].emplace_back(static_cast<float>(sceneX(p.x)), static_cast<float>(sceneY(p.y)));
    }
    // The tree list is replaced even when nothing is to be displayed, and the old layers go as
    // well, so the scene never shows outlines of trees it no longer holds.
    scene.trees = moved;
    tarvikRemoveVectorLayersNamed(scene.vectors, QStringLiteral("Tree Tops"));
    tarvikRemoveVectorLayersNamed(scene.vectors, QStringLiteral("Crown Boundaries"));
    if (display && !moved.empty()) {
        // The tops stand on their heights: a streamed collection holds no
        // terrain of its own to put them on.
        auto [tops, outlines] =
            tarvikBuildTreeLayers(moved, {}, {}, crownsById, DTMGrid{}, true, false, std::max(to.scale, 1e-15));
        if (!tops.features.empty())
            scene.vectors.push_back(std::move(tops));
        if (!outlines.features.empty())
            scene.vectors.push_back(std::move(outlines));
    }
    return moved.size();
}

// Fills the report's tile rows and counters from the plan and its ground figures from the point
// totals. Tiles without points get no row and enter no counter, so the three counters add up to
// the number of rows.
void tarvikApplyCatalogReportStats(ReportData& report, const CatalogPlan& plan, std::uint64_t groundPoints,
                                   std::uint64_t allPoints, std::uint64_t cachedTiles)
{
    std::uint64_t succeeded = 0, failed = 0, other = 0;
    std::vector<ReportCatalogTile> rows;
    for (const CatalogPlanTile& tile : plan.tiles) {
        if (tile.points == 0)
            continue;
        ReportCatalogTile row;
        row.min_x = tile.min_x;
        row.min_y = tile.min_y;
        row.max_x = tile.max_x;
        row.max_y = tile.max_y;
        row.buffer = plan.buffer;
        row.progress = tile.progress;
        row.state = tile.state == 3 ? "Success" : tile.state == 2 ? "Running" : tile.state == 4 ? "Failed" : "Pending";
        row.reason = tile.message;
        succeeded += tile.state == 3;
        failed += tile.state == 4;
        // Takes in running tiles as well as pending ones, so the report's queued number means
        // neither succeeded nor failed.
        other += tile.state != 3 && tile.state != 4;
        rows.push_back(std::move(row));
    }
    report.catalog_run = true;
    report.tiles_processed = succeeded;
    // Capped so that the report can't name more cached tiles than successful ones.
    report.tiles_cached = std::min(cachedTiles, succeeded);
    report.tiles_queued = other;
    report.tiles_failed = failed;
    report.catalog_tiles = std::move(rows);
    // Without a point total the ground fields keep their former values, which also avoids dividing
    // by zero. With 250 ground points of 1000 the shares become 25 and 75 percent.
    if (allPoints > 0) {
        report.ground_points_used = groundPoints;
        report.ground_points_pct = std::min(100.0, 100.0 * static_cast<double>(groundPoints) /
                                                       static_cast<double>(allPoints));
        report.ground_pct = report.ground_points_pct;
        report.non_ground_pct = 100.0 - report.ground_pct;
        report.has_ground_classification = true;
    }
}

// Rewrites statuses already in the report, so it has to run after the workflow nodes have been
// collected.
void tarvikCatalogReportCacheWords(ReportData& report, std::uint64_t cachedTiles)
{
    // One cached tile is enough to make the cached wording true, so the statuses then stay as they
    // are.
    if (cachedTiles > 0)
        return;
    // Steps the tiles read back from this run's own parallel stages are
    // marked like cached ones; the run's records say no tile took anything
    // from the cache.
    const std::string cached = "Complete (includes cached tile stages)";
    for (ReportWorkflowNode& node : report.workflow_nodes)
        if (node.status == cached)
            node.status = "Complete";
    for (ReportStage& stage : report.stages)
        if (stage.status == cached)
            stage.status = "Complete";
}

// Replaces the point count of each enabled input node's snapshot by two counts, the whole
// collection's and the displayed points', because the figure shows only the latter. Call it once
// per graph copy: a second call would insert the two facts again.
void tarvikCatalogInputSnapshotCounts(WorkflowGraph& graph, const std::vector<fs::path>& sources,
                                      std::uint64_t displayed)
{
    std::uint64_t collection = 0;
    bool counted = false;
    for (const fs::path& source : sources) {
        LasHeaderInfo header;
        std::string error;
        // Counts come from the headers, so no points are read. A source whose header can't be read
        // is left out of the sum, and "unavailable" appears only when none could be read.
        if (read_las_header_cached(source, header, error)) {
            collection += header.point_count;
            counted = true;
        }
    }
    for (WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::InputLas)
            continue;
        WorkflowStageSnapshot& s = node.snapshot;
        auto& facts = s.facts;
        facts.erase(std::remove_if(facts.begin(), facts.end(),
                                   [](const auto& fact) { return fact.first == "Points in this stage snapshot"; }),
                    facts.end());
        // Both facts go in at the front, so the one inserted second, the collection's count, ends
        // up first.
        facts.insert(facts.begin(), {"Points on display (figure and class counts)", std::to_string(displayed)});
        facts.insert(facts.begin(), {"Points in the collection",
                                     counted ? std::to_string(collection) : std::string("unavailable")});
        s.source_note = "Point count: every source of the collection; figure and class counts: the points on "
                        "display, a subset of the collection";
    }
}

// Gathers what the report needs while the window's state is at hand, then hands the job over. The
// graph passed in stays unchanged; snapshots are completed on a copy.
void tarvikStartCatalogReport(TarvikMainWindow& window, const WorkflowGraph& graph, const fs::path& runFolder,
                              const std::vector<fs::path>& sources, const std::string& crs, double seconds,
                              std::uint64_t groundPoints, std::uint64_t allPoints, std::uint64_t cachedTiles)
{
    ProcessingReportJob job;
    job.runFolder = runFolder;
    const fs::path reports = runFolder / "Reports";
    std::error_code ec;
    fs::create_directories(reports, ec);
    job.htmlPath = reports / "tarvikflow_and_catalog_processing_report.html";
    std::string error;
    // The result is kept in the job, so a workflow file that couldn't be saved doesn't stop the
    // report.
    job.workflowFileSaved = graph.save(reports / "workflow.tfw", error);
    job.catalogRun = true;
    job.sourceName = window.sceneModel->primary_path.filename().string();
    job.reportTitle = window.projectName.isEmpty() ? std::string("Tarvik Project") : window.projectName.toStdString();
    job.crs = crs;
    // Steps the run's sample tile did not picture get the project's state as
    // it is now, and every step the figure of its product layer.
    WorkflowGraph steps = graph;
    // Remembers the sample tile's figures before ensure_node_report_snapshots can replace them.
    // The later comparison needs the earlier image to tell which nodes now show a final product.
    std::map<std::uint32_t, std::string> sampledFigures;
    for (const WorkflowNode& node : steps.nodes)
        if (node.snapshot.captured)
            sampledFigures.emplace(node.id, node.snapshot.figure_png);
    // The run's own mosaics, not layers of the same name an earlier state
    // of the project still shows.
    ensure_node_report_snapshots(steps, *window.sceneModel, runFolder / "Products");
    tarvikCatalogInputSnapshotCounts(steps, sources, window.sceneModel->points.size());
    // A step pictured on the sample tile whose figure (and, for a DTM, grid
    // facts and distribution) the final product over the whole collection
    // replaced says which of its parts cover what.
    for (WorkflowNode& node : steps.nodes) {
        // Nodes not pictured on the sample tile, and those whose figure is still the same, keep
        // their note.
        const auto sampled = sampledFigures.find(node.id);
        if (sampled == sampledFigures.end() || sampled->second == node.snapshot.figure_png)
            continue;
        node.snapshot.source_note =
            is_dtm_task(node.type)
                ? "Figure, valid cells, value range, mean and distribution: the final product over the whole "
                  "collection; other facts: " + node.snapshot.source_note
                : "Figure: the final product over the whole collection; facts and distribution: " +
                      node.snapshot.source_note;
    }
    // This copy must be taken before `steps` is moved into the closure below, which would leave it
    // emptied.
    job.workflowGraph = steps;
    job.sourcePaths = sources;
    // The plan as it stands now: the job reads its copy on the pool thread.
    const CatalogPlan plan = window.catalogPlan;
    // The workflow's steps with the figures the run took of its sample tile,
    // which the tool pages show too.
    job.extendReport = [plan, groundPoints, allPoints, cachedTiles, steps = std::move(steps)](ReportData& report) {
        // Works on values captured by copy, because the plan and graph of this call may have
        // changed or gone by the time the report is built.
        tarvikApplyCatalogReportStats(report, plan, groundPoints, allPoints, cachedTiles);
        collect_workflow_report_nodes(steps, report);
        tarvikCatalogReportCacheWords(report, cachedTiles);
    };
    job.totalSeconds = seconds;
    tarvikStartProcessingReport(window, std::move(job));
}

// Finds the gaps in the seamless CHM, writes the outputs the node asks for and records the outcome
// in the node. Returns false after a failure, with the node marked as failed and the reason in the
// log.
bool tarvikCatalogCanopyGaps(TarvikMainWindow& window, WorkflowNode& node, const fs::path& finalChm,
                             const fs::path& folder, QStringList& products)
{
    // Returns false itself so that each failing step can end with one return statement. An empty
    // error gets a general text, as for a detection that yields no grid.
    const auto fail = [&](const std::string& error) {
        node.run_state = 4;
        node.progress = 0.0f;
        window.appendLog(QStringLiteral("Catalog Canopy Gap failed: ") +
                         QString::fromStdString(error.empty() ? std::string("no valid result") : error));
        return false;
    };
    HeightGrid chm;
    std::string crs, error;
    if (!read_chm_geotiff(finalChm, chm, crs, error))
        return fail(error);
    // The final CHM is in source units: the node's metres are converted to
    // them from its CRS, and the table's metre columns hold metres again.
    const LengthConversion lengths = crs_length_conversion(crs, LengthUnits::Metres);
    const CanopyGapNodeSettings settings = tarvikCanopyGapNodeSettings(node, lengths);
    node.run_state = 2;
    const CanopyGapResult result = detect_canopy_gaps(chm, settings.params);
    // An empty id grid is a failure, but an empty gap list isn't: a canopy without gaps is a valid
    // result.
    if (result.cols <= 0 || result.rows <= 0 || result.gap_ids.empty())
        return fail({});
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path raster = folder / "final_canopy_gap_ids.tif";
    const fs::path table = folder / "final_canopy_gap_statistics.csv";
    const fs::path polygons = folder / "final_canopy_gaps.gpkg";
    // The polygons are traced from the raster.
    if ((settings.raster || settings.polygons) &&
        !write_canopy_gap_raster(raster, chm, result, 0.0, 0.0, 1.0, crs, error))
        return fail(error);
    if (settings.params.write_statistics &&
        !write_canopy_gap_statistics_csv(table, result, 0.0, 0.0, 1.0, settings.params.height_threshold, error,
                                         lengths.file))
        return fail(error);
    if (settings.polygons &&
        !write_canopy_gap_polygons(raster, polygons, result, 0.0, 0.0, 1.0, error, {}, lengths.file))
        return fail(error);
    const auto text = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    // Products are listed only once every requested write has succeeded, so a failed step adds
    // none, even if earlier files are already on disk. A raster written just for tracing the
    // polygons is deleted here and never listed.
    if (settings.raster)
        products << text(raster);
    else if (settings.polygons)
        fs::remove(raster, ec);
    if (settings.params.write_statistics)
        products << text(table);
    if (settings.polygons)
        products << text(polygons);
    node.run_state = 3;
    node.progress = 100.0f;
    node.modified = false;
    node.needs_update = false;
    // The layer choices repeat the settings tests because a raster needed only for tracing no
    // longer exists at this point.
    if (node.show_final_product) {
        if (settings.raster)
            window.addRasterLayer(text(raster), false);
        if (settings.polygons)
            window.addVectorLayer(text(polygons), false);
    }
    window.appendLog(QStringLiteral("Catalog Canopy Gap: %1 complete gaps from seamless CHM -> %2")
                         .arg(result.gaps.size())
                         .arg(text(polygons)));
    return true;
}

// Adds a note to the box while a report is running and clears it once none is. The box needs a
// running event loop, since a timer does the checking.
void tarvikShowCatalogReportNote(TarvikMainWindow& window, QMessageBox& box)
{
    if (tarvikRunningProcessingReports(window) == 0)
        return;
    box.setInformativeText(QStringLiteral("The processing report is being written in the background (the status bar "
                                          "shows its progress); you can keep working."));
    // The timer belongs to the box, and the box is also the connection's context. Closing and
    // deleting the box therefore ends the checks, and the reference to it in the closure isn't
    // used afterwards.
    auto* watch = new QTimer(&box);
    // Becomes null if the window is destroyed first; the next check then clears the note and stops
    // instead of reaching into a deleted window.
    QPointer<TarvikMainWindow> guarded(&window);
    QObject::connect(watch, &QTimer::timeout, &box, [guarded, &box, watch] {
        if (guarded && tarvikRunningProcessingReports(*guarded) > 0)
            return;
        box.setInformativeText(QString());
        watch->stop();
    });
    // Checks twice a second, so the note can outlast the report by about half a second.
    watch->start(500);
}

} // namespace tarvik
