#pragma once
// The parallel-stage step of a Catalog run on the terrain pipeline engine:
// before the tile loop goes through the tiles, their stages are computed
// side by side by CatalogParallelStages, each tile's chain being the
// engine's own stage computation: the ground, DTM and CHM into the tiles'
// stage files and, where the run allows (catalog_pipeline_step_completes_tiles),
// the heights, Grid Metrics, trees, point and terrain steps and tile
// products as well, the tile's result (class records, voxel caches, step
// rasters and lines included) waiting in memory for the loop, which then
// does not read the tile.
// The products are those of a run without the step.
//
// Calling order: catalog_stage_phase_config on the prepared run; start the
// stages with it; poll; join; catalog_stage_phase_results.

#include <cstdint>
#include <memory>
#include <vector>

#include "catalog/parallel_stages.h"

namespace tarvik {

struct CatalogPipelineRun;
struct CatalogPipelineTileResult;
struct CatalogPlan;
struct CatalogTerrainPipelineOptions;

struct CatalogStagePhaseSetup {
    // The plan's tile id of each tile index of the run; missing: index + 1.
    std::vector<std::uint64_t> tileIds;
    // The enabled workflow nodes in execution order (may be empty).
    std::vector<WorkflowNode> nodes;
    std::int32_t tilesAtATime = 2;
    // The run's processor threads (the worker count of the machine).
    std::int32_t workerCount = 1;
    // The tile plan whose tiles are the run's tiles, index for index: their
    // columns and rows, and the plan's size. Null: every tile in column and
    // row 0 of a plan of one column and one row.
    const CatalogPlan* plan = nullptr;
};

// Per tile index, whether the step computed the tile's stages (not merely
// found them in the stage files of an earlier run); written by
// the step's workers (one tile each), read after the join.
struct CatalogStagePhaseTiles {
    std::vector<std::uint8_t> staged;
    // Per tile index: the result of a tile the step completed whole and kept
    // within the pass's memory budget (see catalog_pipeline_step_completes_tiles).
    std::vector<std::unique_ptr<CatalogPipelineTileResult>> completed;
};

// The bytes a completed tile's result holds in memory while it waits for
// the tile loop.
std::uint64_t catalog_stage_phase_result_bytes(const CatalogPipelineTileResult& result);

// Whether the step computes the stage of a workflow node of this type for
// the run's tiles (the node's share of the tiles is then shown as they run).
bool catalog_stage_phase_computes(const CatalogTerrainPipelineOptions& options, WorkflowTaskType type);

// Fills `config` for the run and returns true when the step runs: two or
// more tiles at a time, more than one tile with points, and stage files the
// engine keeps. Besides the sources, their indexes, the nodes and the
// tiles, it carries the run's DTM settings, load transform and georeferencing,
// the plan's size and each tile's place in it, each tile's signature and the
// stage keys of the nodes whose stages the engine keeps (ground, DTM, heights,
// CHM), the Grid Metrics settings and tile folder of every Grid metrics node,
// and the tile-table folder of every Voxel Metrics node. The tiles go largest first (stable among equals); tiles at a
// time become max(1, min(tiles at a time, tiles)) and the threads each get
// max(1, worker count / tiles at a time). `tiles` receives what the workers
// record. The run must outlive the stages.
bool catalog_stage_phase_config(CatalogPipelineRun& run, const CatalogStagePhaseSetup& setup,
                                CatalogParallelStages::Config& config,
                                const std::shared_ptr<CatalogStagePhaseTiles>& tiles);

// The plan's tile id of a tile index.
std::uint64_t catalog_stage_phase_tile_id(const CatalogStagePhaseSetup& setup, std::uint64_t index);

// After the join: the tiles whose stages the step completed are marked in
// run.staged for the tile loop, the results of the tiles it completed whole
// move to run.completed_in_step, and a memory failure of the step becomes
// the run's (its first tile by index). Returns the number of tiles marked.
std::uint64_t catalog_stage_phase_results(const CatalogParallelStages& stages, const CatalogStagePhaseSetup& setup,
                                          CatalogStagePhaseTiles& tiles, CatalogPipelineRun& run);

} // namespace tarvik
