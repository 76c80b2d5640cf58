#pragma once
// The parallel-stage step of a Catalog run on the terrain pipeline engine:
// before the tile loop completes the tiles one at a time, the tiles' ground,
// DTM and CHM stages are computed side by side by CatalogParallelStages, each
// tile's chain being the engine's own stage computation, so that the tile
// loop finds them in the tiles' stage files and the products are those of a
// run without the step.
//
// Calling order: catalog_stage_phase_config on the prepared run; start the
// stages with it; poll; join; catalog_stage_phase_results.

#include <cstdint>
#include <memory>
#include <vector>

#include "catalog/parallel_stages.h"

namespace tarvik {

struct CatalogPipelineRun;

struct CatalogStagePhaseSetup {
    // The plan's tile id of each tile index of the run; missing: index + 1.
    std::vector<std::uint64_t> tileIds;
    // The enabled workflow nodes in execution order (may be empty).
    std::vector<WorkflowNode> nodes;
    std::int32_t tilesAtATime = 2;
    // The run's processor threads (the worker count of the machine).
    std::int32_t workerCount = 1;
};

// Per tile index, whether the step computed the tile's stages (not merely
// found them in the stage files of an earlier run); written by
// the step's workers (one tile each), read after the join.
struct CatalogStagePhaseTiles {
    std::vector<std::uint8_t> staged;
};

// Fills `config` for the run and returns true when the step runs: two or
// more tiles at a time, more than one tile with points, and stage files the
// engine keeps. The tiles go largest first (stable among equals); tiles at a
// time become max(1, min(tiles at a time, tiles)) and the threads each get
// max(1, worker count / tiles at a time). `tiles` receives what the workers
// record. The run must outlive the stages.
bool catalog_stage_phase_config(CatalogPipelineRun& run, const CatalogStagePhaseSetup& setup,
                                CatalogParallelStages::Config& config,
                                const std::shared_ptr<CatalogStagePhaseTiles>& tiles);

// The plan's tile id of a tile index.
std::uint64_t catalog_stage_phase_tile_id(const CatalogStagePhaseSetup& setup, std::uint64_t index);

// After the join: the tiles whose stages the step completed are marked in
// run.staged for the tile loop, and a memory failure of the step becomes the
// run's (its first tile by index). Returns the number of tiles marked.
std::uint64_t catalog_stage_phase_results(const CatalogParallelStages& stages, const CatalogStagePhaseSetup& setup,
                                          const CatalogStagePhaseTiles& tiles, CatalogPipelineRun& run);

} // namespace tarvik
