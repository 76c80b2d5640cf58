/*
 * Turns a prepared run into jobs for a parallel pass and brings what the pass made back into the
 * run. The config function builds the jobs and installs a callback that computes one tile's chain
 * and records the outcome; the results function moves those records into the run after the workers
 * have joined. Jobs carry plan tile ids while the run's vectors go by tile index, so a map made
 * during setup leads from one to the other. The shared record is sized before any worker starts,
 * and each job writes just the slots of its own index.
 */
#include "catalog/catalog_stage_phase.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_plot_points.h"
#include "catalog/tile_step_result_bytes.h"
#include "pointcloud/spatial_index.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// Builds the log line of a failed tile. An outcome without a case gives an empty line, which the
// engine callback returns as success, so a new kind of failure needs a case here.
std::string failure_line(std::uint64_t id, CatalogTileStagesOutcome outcome, const std::string& error)
{
    const std::string tile = "Tile " + std::to_string(id);
    switch (outcome) {
    case CatalogTileStagesOutcome::ReadFailed: return tile + " | parallel read failed (" + error + "); the tile loop reads it.";
    case CatalogTileStagesOutcome::GroundFailed: return tile + " | parallel ground filtering failed (" + error + ")";
    case CatalogTileStagesOutcome::DtmFailed: return tile + " | parallel DTM failed (" + error + ")";
    case CatalogTileStagesOutcome::ChmFailed: return tile + " | parallel CHM failed (" + error + ")";
    case CatalogTileStagesOutcome::StepCancelled:
        return tile + " | parallel stages ended: a step job was cancelled (" + error + "); the tile fails.";
    case CatalogTileStagesOutcome::ProductsFailed:
        return tile + " | parallel stages failed (" + error + "); the tile loop computes it.";
    default: return {};
    }
}

// Maps an engine stage to the node type under which its progress is reported; a stage without a
// case is reported as Dtm.
WorkflowTaskType node_type_of(CatalogPipelineStage stage)
{
    switch (stage) {
    case CatalogPipelineStage::Ground: return WorkflowTaskType::GroundFiltering;
    case CatalogPipelineStage::Chm: return WorkflowTaskType::Chm;
    case CatalogPipelineStage::Normalize: return WorkflowTaskType::HeightNormalization;
    case CatalogPipelineStage::GridMetrics: return WorkflowTaskType::GridMetrics;
    case CatalogPipelineStage::Trees: return WorkflowTaskType::TreeDetection;
    default: return WorkflowTaskType::Dtm;
    }
}

// The tile's signature and the stage keys of the nodes whose stages the
// engine keeps under keys of its own.
void fill_tile_keys(const CatalogPipelineRun& run, const std::vector<WorkflowNode>& nodes, std::uint64_t index,
                    CatalogParallelTile& tile)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    const std::uint64_t terrain = catalog_tile_terrain_signature(run, index);
    // Sixteen hexadecimal digits and the terminating zero; leading zeros keep the signature's
    // length fixed.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(terrain));
    tile.signature = text;
    // Taken before the loop because the heights key is derived from it, whatever order the nodes
    // come in.
    const std::string dtm = catalog_dtm_stage_key(terrain, o);
    for (const WorkflowNode& node : nodes) {
        const auto id = static_cast<std::int32_t>(node.id);
        // emplace keeps the first key stored for a node id. Nodes matching no branch get no key.
        if (node.type == WorkflowTaskType::GroundFiltering)
            tile.nodeKeys.emplace(id, catalog_ground_stage_key(terrain));
        else if (is_dtm_task(node.type) && o.products != "ground")
            tile.nodeKeys.emplace(id, dtm);
        else if ((node.type == WorkflowTaskType::HeightNormalization ||
                  node.type == WorkflowTaskType::HeightNormalizationAlias) &&
                 o.products == "terrain")
            tile.nodeKeys.emplace(id, catalog_heights_stage_key(dtm, o));
        else if (is_chm_task(node.type) && o.products == "terrain" && o.chm)
            tile.nodeKeys.emplace(id, catalog_chm_stage_key(terrain, o));
    }
}

// The Grid metrics nodes the run computes per tile and the Voxel Metrics
// nodes whose tile tables it writes.
void fill_table_nodes(const CatalogTerrainPipelineOptions& o, const std::vector<WorkflowNode>& nodes,
                      CatalogParallelStages::Config& config)
{
    for (const WorkflowNode& node : nodes)
        if (node.type == WorkflowTaskType::GridMetrics && o.products == "terrain" && o.grid_metrics) {
            // Starts from the run's main grid settings; a further grid step with the same node id
            // then replaces parameters, metrics and folder together.
            CatalogGridNodeSetup grid;
            grid.params = o.grid_params;
            grid.metrics = o.grid_definitions;
            grid.tileFolder = o.output_dir / o.grid_tiles_folder;
            for (const CatalogTerrainPipelineOptions::GridStep& step : o.more_grids)
                if (step.node_id == node.id) {
                    grid.params = step.params;
                    grid.metrics = step.definitions;
                    grid.tileFolder = o.output_dir / step.tiles_folder;
                }
            config.gridNodes.emplace(static_cast<std::int32_t>(node.id), std::move(grid));
        }
    // A step without a folder gets no entry.
    for (const CatalogVoxelStep& step : o.steps.voxels)
        if (!step.folder.empty())
            config.voxelCsvFolders.emplace(static_cast<std::int32_t>(step.node_id), step.folder);
}

} // namespace

// Adds up the result's struct and the contents of its containers, counted by size and not by
// capacity. The figure is what the engine callback asks of the memory budget, so a new large
// container in the result has to be counted here as well. Two metrics with names of four letters
// add 2 * (64 + 4) = 136 bytes to their cell.
std::uint64_t catalog_stage_phase_result_bytes(const CatalogPipelineTileResult& r)
{
    std::uint64_t bytes = sizeof(CatalogPipelineTileResult);
    for (const GridMetricsCell& cell : r.grid_cells) {
        bytes += sizeof(GridMetricsCell) + cell.light_profile.size() * sizeof(LaiLayer);
        // A map node holds its key, its value and three links.
        for (const auto& [name, value] : cell.metrics)
            bytes += 64 + name.size();
    }
    // The element is named only inside sizeof, which does not evaluate it, so an empty crown
    // surface is fine.
    for (const TarvikTreeAttribute& tree : r.trees)
        bytes += sizeof(TarvikTreeAttribute) + tree.crown_surface.size() * sizeof(tree.crown_surface[0]);
    for (const std::vector<BoundaryPoint>& crown : r.tree_crowns)
        bytes += sizeof(crown) + crown.size() * sizeof(BoundaryPoint);
    for (const std::filesystem::path& path : r.steps.plugin_outputs)
        bytes += sizeof(path) + path.native().size();
    bytes += catalog_tile_step_result_bytes(r.steps);
    return bytes;
}

bool catalog_stage_phase_computes(const CatalogTerrainPipelineOptions& o, WorkflowTaskType type)
{
    // Sources of heights above ground have no ground or DTM stage for the
    // step to compute: the tile loop takes their tiles, as many at a time.
    if (!catalog_pipeline_keeps_stages(o) || o.input_heights_above_ground || catalog_run_chains_terrain(o))
        return false;
    // Ground, DTM and CHM do not depend on this flag, since they can be computed for a tile that
    // the loop finishes later. The types below need the whole chain to run in the step.
    const bool whole = catalog_pipeline_step_completes_tiles(o);
    if (type == WorkflowTaskType::GroundFiltering)
        return true;
    if (is_dtm_task(type))
        return o.products != "ground";
    if (is_chm_task(type))
        return o.products == "terrain" && o.chm;
    if (type == WorkflowTaskType::HeightNormalization || type == WorkflowTaskType::HeightNormalizationAlias)
        return whole;
    if (type == WorkflowTaskType::GridMetrics)
        return whole && o.grid_metrics;
    if (type == WorkflowTaskType::TreeDetection)
        return whole && o.trees;
    // The point and terrain steps run in the chain of a tile completed whole.
    if (type == WorkflowTaskType::HomogenizeDensity)
        return whole && o.steps.homogenize;
    if (type == WorkflowTaskType::Classification)
        return whole && !o.steps.classifications.empty();
    if (type == WorkflowTaskType::VoxelMetrics)
        return whole && !o.steps.voxels.empty();
    if (type == WorkflowTaskType::Contours)
        return whole && !o.steps.contours.empty();
    // Analysis steps hold their product as text, so the type is matched through its display name.
    for (const CatalogDtmAnalysisStep& step : o.steps.analysis)
        if (workflow_task_display_name(type) == step.product)
            return whole;
    return false;
}

std::uint64_t catalog_stage_phase_tile_id(const CatalogStagePhaseSetup& setup, std::uint64_t index)
{
    // With three ids given, index 2 takes the third id and index 4 falls back to 5.
    return index < setup.tileIds.size() ? setup.tileIds[index] : index + 1;
}

// Both refusals come before anything is written to config or tiles, so a false return leaves them
// as they were. The run itself is only read here, but the callback keeps a pointer to it and later
// computes stages on it.
bool catalog_stage_phase_config(CatalogPipelineRun& run, const CatalogStagePhaseSetup& setup,
                                CatalogParallelStages::Config& config,
                                const std::shared_ptr<CatalogStagePhaseTiles>& tiles)
{
    // A terrain of more than one ground or DTM is the tile loop's alone.
    if (setup.tilesAtATime < 2 || !catalog_pipeline_keeps_stages(run.options) || run.options.input_heights_above_ground ||
        catalog_run_chains_terrain(run.options) || !run.gate)
        return false;
    const PointCloudLoadTransform& t = run.transform;
    std::vector<CatalogParallelTile> list;
    std::unordered_map<std::uint64_t, std::uint64_t> indexOf;
    // Goes by index and skips tiles without points, so a job's place in the list is not its tile
    // index.
    for (std::uint64_t i = 0; i < run.inputs.size() && i < run.extents.size(); ++i) {
        // A tile without a source record counts as having no points and is skipped.
        const std::uint64_t points =
            i < run.catalog.sources.size() ? run.catalog.sources[i].header.point_count : 0;
        if (points == 0)
            continue;
        CatalogParallelTile tile;
        tile.id = catalog_stage_phase_tile_id(setup, i);
        const CatalogRect& core = run.extents[i];
        const double buffer = run.options.buffer;
        // The request stays in the sources' coordinates and includes the buffer, while the core
        // below is converted to load coordinates without it. With a core edge at 1000, a buffer of
        // 20, a shift of -900 and a scale of 1, the request starts at 980 and the core at 100.
        tile.request.min_x = core.min_x - buffer;
        tile.request.min_y = core.min_y - buffer;
        tile.request.max_x = core.max_x + buffer;
        tile.request.max_y = core.max_y + buffer;
        tile.coreMinX = (core.min_x + t.shift_x) * t.scale;
        tile.coreMinY = (core.min_y + t.shift_y) * t.scale;
        tile.coreMaxX = (core.max_x + t.shift_x) * t.scale;
        tile.coreMaxY = (core.max_y + t.shift_y) * t.scale;
        tile.estimatedPoints = points;
        tile.cacheFolder = catalog_tile_stage_folder(run.options, i);
        if (setup.plan && i < setup.plan->tiles.size()) {
            const CatalogPlanTile& planned = setup.plan->tiles[i];
            tile.col = static_cast<std::int32_t>(planned.col);
            tile.row = static_cast<std::int32_t>(planned.row);
        }
        // In a plan of four columns, column 3 is the last. Without a plan the size counts as one
        // by one.
        tile.lastCol = tile.col + 1 >= (setup.plan ? setup.plan->cols : 1);
        tile.lastRow = tile.row + 1 >= (setup.plan ? setup.plan->rows : 1);
        fill_tile_keys(run, setup.nodes, i, tile);
        // The sort below changes the jobs' order, so the callback finds the run's index by id. Ids
        // must be unique, as emplace would keep only the first index for a repeated one.
        indexOf.emplace(tile.id, i);
        list.push_back(std::move(tile));
    }
    if (list.size() < 2)
        return false;
    // Starting the largest tiles first makes it less likely that one long tile runs on alone at
    // the end.
    std::stable_sort(list.begin(), list.end(), [](const CatalogParallelTile& a, const CatalogParallelTile& b) {
        return a.estimatedPoints > b.estimatedPoints;
    });
    // Capped before narrowing so that the count fits a signed 32-bit integer.
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(list.size(), 1u << 30));
    // With 16 workers, 6 tiles at a time asked for and 4 in the list, 4 run at once with 4 threads
    // each. The lower bounds keep the divisor and the thread count at one or more.
    config.tilesAtOnce = std::max(1, std::min(setup.tilesAtATime, count));
    config.threadsPerTile = std::max(1, setup.workerCount / config.tilesAtOnce);
    config.nodes = setup.nodes;
    config.dtmParams = run.options.dtm;
    // These are plain pointers; the run keeps ownership of the indexes.
    for (const std::unique_ptr<SpatialIndex>& index : run.indexes)
        config.sourceIndexes.push_back(index.get());
    config.planCols = setup.plan ? setup.plan->cols : 1;
    config.planRows = setup.plan ? setup.plan->rows : 1;
    // Loading computes (world + shift) * scale, so the way back adds the negated shift.
    config.worldOffsetX = -t.shift_x;
    config.worldOffsetY = -t.shift_y;
    config.worldScale = t.scale;
    fill_table_nodes(run.options, setup.nodes, config);
    config.loadTransform = run.transform;
    config.inputNormalized = run.options.input_heights_above_ground;
    config.reuseCachedStages = !run.options.rebuild_terrain_cache;
    config.sourcePaths = run.inputs;
    config.plotRects = run.plot_rects;
    // Moves the list away, so everything that needs its size has to come before this.
    config.tiles = std::move(list);
    config.engineStageCount = catalog_pipeline_tile_stage_count(run.options);
    // Sized by all inputs, skipped tiles included, because the workers write by tile index.
    // Growing these vectors during the pass would move slots that other workers are writing.
    tiles->staged.assign(run.inputs.size(), 0);
    tiles->completed.clear();
    // Clearing first drops results of an earlier use; resize then fills the slots with null,
    // meaning no result kept.
    tiles->completed.resize(run.inputs.size());
    CatalogPipelineRun* r = &run;
    // The callback owns copies of the id map and of the shared pointer to the record, so both live
    // as long as it does. The run is held by a plain pointer.
    config.engineStages = [r, tiles, indexOf](const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks,
                                              std::string& failureLine) {
        const std::uint64_t index = indexOf.at(tile.id);
        // The hooks set below capture locals of this call by reference, so they must not be used
        // after it returns.
        CatalogTileStageHooks engine;
        engine.stop_check = hooks.stopCheck;
        engine.stop_requested = hooks.stopRequested;
        if (hooks.stageProgress)
            engine.stage_progress = [&hooks](CatalogPipelineStage stage, int percent) {
                hooks.stageProgress(node_type_of(stage), percent);
            };
        // Stages an earlier run left are the tile loop's to reuse as such.
        bool computed = false;
        // One stage that was not cached is enough to count the tile as computed; a tile found
        // entirely in stage files stays unmarked.
        engine.stage_done = [&hooks, &computed](CatalogPipelineStage stage, double seconds, bool cached) {
            computed = computed || !cached;
            if (hooks.stageDone)
                hooks.stageDone(node_type_of(stage), seconds, cached);
        };
        // A tile completed whole waits in memory for the tile loop while its
        // result fits the pass's budget; one that does not is computed by
        // the loop again from the stage files.
        // Room asked before the tile was completed counts towards its result.
        std::uint64_t ahead = 0;
        // Without a budget hook every request is granted. Only granted bytes are added up, so a
        // refused request does not reduce what is asked for later.
        engine.reserve_ahead = [&hooks, &ahead](std::uint64_t bytes) {
            if (!hooks.reserveBytes)
                return true;
            if (!hooks.reserveBytes(bytes))
                return false;
            ahead += bytes;
            return true;
        };
        engine.completed = [&hooks, &tiles, &ahead, index, r](CatalogPipelineTileResult& result) {
            const std::uint64_t bytes = catalog_stage_phase_result_bytes(result);
            // Asks only for what was not reserved ahead: a result of 100 MB with 80 MB reserved
            // asks for 20 MB, and with 120 MB reserved for nothing. The min keeps the unsigned
            // subtraction from wrapping.
            const std::uint64_t rest = bytes - std::min(bytes, ahead);
            if (hooks.reserveBytes && rest > 0 && !hooks.reserveBytes(rest))
                return false;
            // The plot points wait in memory within the budget, else in the
            // tile's stage file.
            if (!catalog_hold_plot_points(result, hooks.reserveBytes,
                                          catalog_plot_points_stage_file(*r, index, result.terrain_signature)))
                return false;
            // The result is taken over only after the budget and the plot points have both been
            // settled; a refusal before this leaves the slot null.
            tiles->completed[index] = std::make_unique<CatalogPipelineTileResult>(std::move(result));
            return true;
        };
        std::string error;
        const CatalogTileStagesOutcome outcome = compute_catalog_pipeline_tile_stages(*r, index, engine, error);
        // Needs a finished chain as well as new work. This mark is separate from the kept result,
        // so a tile can be staged and still have no result in memory.
        if (outcome == CatalogTileStagesOutcome::Done && computed)
            tiles->staged[index] = 1;
        failureLine = failure_line(tile.id, outcome, error);
        return failureLine.empty();
    };
    return true;
}

// Both vectors of the run are rebuilt from scratch, so marks of an earlier pass do not remain.
// Kept results are moved out, which leaves null slots in tiles; a second call would therefore hand
// over no results.
std::uint64_t catalog_stage_phase_results(const CatalogParallelStages& stages, const CatalogStagePhaseSetup& setup,
                                          CatalogStagePhaseTiles& tiles, CatalogPipelineRun& run)
{
    run.staged.assign(run.inputs.size(), 0);
    run.completed_in_step.clear();
    run.completed_in_step.resize(run.inputs.size());
    for (std::size_t i = 0; i < tiles.completed.size() && i < run.completed_in_step.size(); ++i)
        run.completed_in_step[i] = std::move(tiles.completed[i]);
    std::uint64_t marked = 0;
    for (std::size_t i = 0; i < tiles.staged.size() && i < run.staged.size(); ++i)
        if (tiles.staged[i]) {
            run.staged[i] = 1;
            ++marked;
        }
    // The stages report the failing tile by plan id, so the run's index is looked up by trying
    // each input.
    if (stages.memoryFailure()) {
        const std::uint64_t id = stages.firstMemoryFailureTile();
        for (std::uint64_t i = 0; i < run.inputs.size(); ++i)
            if (catalog_stage_phase_tile_id(setup, i) == id) {
                bool expected = false;
                // The exchange succeeds only if no failure is recorded yet, so an earlier failure
                // keeps its tile.
                if (run.memory_failure.compare_exchange_strong(expected, true))
                    run.memory_failure_tile = i;
                break;
            }
    }
    return marked;
}

} // namespace tarvik
