#include "catalog/catalog_stage_phase.h"

#include <algorithm>
#include <unordered_map>

#include "catalog/catalog_pipeline.h"

namespace tarvik {

namespace {

std::string failure_line(std::uint64_t id, CatalogTileStagesOutcome outcome, const std::string& error)
{
    const std::string tile = "Tile " + std::to_string(id);
    switch (outcome) {
    case CatalogTileStagesOutcome::ReadFailed: return tile + " | parallel read failed (" + error + "); the tile loop reads it.";
    case CatalogTileStagesOutcome::GroundFailed: return tile + " | parallel ground filtering failed (" + error + ")";
    case CatalogTileStagesOutcome::DtmFailed: return tile + " | parallel DTM failed (" + error + ")";
    case CatalogTileStagesOutcome::ChmFailed: return tile + " | parallel CHM failed (" + error + ")";
    default: return {};
    }
}

WorkflowTaskType node_type_of(CatalogPipelineStage stage)
{
    switch (stage) {
    case CatalogPipelineStage::Ground: return WorkflowTaskType::GroundFiltering;
    case CatalogPipelineStage::Chm: return WorkflowTaskType::Chm;
    default: return WorkflowTaskType::Dtm;
    }
}

} // namespace

std::uint64_t catalog_stage_phase_tile_id(const CatalogStagePhaseSetup& setup, std::uint64_t index)
{
    return index < setup.tileIds.size() ? setup.tileIds[index] : index + 1;
}

bool catalog_stage_phase_config(CatalogPipelineRun& run, const CatalogStagePhaseSetup& setup,
                                CatalogParallelStages::Config& config,
                                const std::shared_ptr<CatalogStagePhaseTiles>& tiles)
{
    if (setup.tilesAtATime < 2 || !catalog_pipeline_keeps_stages(run.options) || !run.gate)
        return false;
    const PointCloudLoadTransform& t = run.transform;
    std::vector<CatalogParallelTile> list;
    std::unordered_map<std::uint64_t, std::uint64_t> indexOf;
    for (std::uint64_t i = 0; i < run.inputs.size() && i < run.extents.size(); ++i) {
        const std::uint64_t points =
            i < run.catalog.sources.size() ? run.catalog.sources[i].header.point_count : 0;
        if (points == 0)
            continue;
        CatalogParallelTile tile;
        tile.id = catalog_stage_phase_tile_id(setup, i);
        const CatalogRect& core = run.extents[i];
        const double buffer = run.options.buffer;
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
        indexOf.emplace(tile.id, i);
        list.push_back(std::move(tile));
    }
    if (list.size() < 2)
        return false;
    std::stable_sort(list.begin(), list.end(), [](const CatalogParallelTile& a, const CatalogParallelTile& b) {
        return a.estimatedPoints > b.estimatedPoints;
    });
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(list.size(), 1u << 30));
    config.tilesAtOnce = std::max(1, std::min(setup.tilesAtATime, count));
    config.threadsPerTile = std::max(1, setup.workerCount / config.tilesAtOnce);
    config.nodes = setup.nodes;
    config.loadTransform = run.transform;
    config.inputNormalized = false;
    config.reuseCachedStages = !run.options.rebuild_terrain_cache;
    config.sourcePaths = run.inputs;
    config.tiles = std::move(list);
    config.engineStageCount = catalog_pipeline_tile_stage_count(run.options);
    tiles->staged.assign(run.inputs.size(), 0);
    CatalogPipelineRun* r = &run;
    config.engineStages = [r, tiles, indexOf](const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks,
                                              std::string& failureLine) {
        const std::uint64_t index = indexOf.at(tile.id);
        CatalogTileStageHooks engine;
        engine.stop_check = hooks.stopCheck;
        engine.stop_requested = hooks.stopRequested;
        if (hooks.stageProgress)
            engine.stage_progress = [&hooks](CatalogPipelineStage stage, int percent) {
                hooks.stageProgress(node_type_of(stage), percent);
            };
        // Stages an earlier run left are the tile loop's to reuse as such.
        bool computed = false;
        engine.stage_done = [&hooks, &computed](CatalogPipelineStage stage, double seconds, bool cached) {
            computed = computed || !cached;
            if (hooks.stageDone)
                hooks.stageDone(node_type_of(stage), seconds, cached);
        };
        std::string error;
        const CatalogTileStagesOutcome outcome = compute_catalog_pipeline_tile_stages(*r, index, engine, error);
        if (outcome == CatalogTileStagesOutcome::Done && computed)
            tiles->staged[index] = 1;
        failureLine = failure_line(tile.id, outcome, error);
        return failureLine.empty();
    };
    return true;
}

std::uint64_t catalog_stage_phase_results(const CatalogParallelStages& stages, const CatalogStagePhaseSetup& setup,
                                          const CatalogStagePhaseTiles& tiles, CatalogPipelineRun& run)
{
    run.staged.assign(run.inputs.size(), 0);
    std::uint64_t marked = 0;
    for (std::size_t i = 0; i < tiles.staged.size() && i < run.staged.size(); ++i)
        if (tiles.staged[i]) {
            run.staged[i] = 1;
            ++marked;
        }
    if (stages.memoryFailure()) {
        const std::uint64_t id = stages.firstMemoryFailureTile();
        for (std::uint64_t i = 0; i < run.inputs.size(); ++i)
            if (catalog_stage_phase_tile_id(setup, i) == id) {
                bool expected = false;
                if (run.memory_failure.compare_exchange_strong(expected, true))
                    run.memory_failure_tile = i;
                break;
            }
    }
    return marked;
}

} // namespace tarvik
