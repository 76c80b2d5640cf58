#pragma once

// How far each tile of the Catalog tile loop has come within its node chain,
// from the percent its engine reports for the stage at work: the workers
// (and the threads of their engines) report, the window's thread polls and
// learns the tile's share of its chain, the label text and whether the view
// is due a refresh for it.

#include <QString>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"

namespace tarvik {

struct WorkflowGraph;

// The stages a computed tile passes in order, for the share of each: the
// ground, then (but for products "ground") the DTM, then for products
// "terrain" the heights and, with a CHM, the CHM. For runs without a
// workflow.
std::vector<CatalogPipelineStage> catalog_tile_stage_chain(const CatalogTerrainPipelineOptions& options);

// One entry per node step of a tile (tarvikCatalogTileSteps), in node
// order: the stage the engine tells that node's work under, or none for a
// step it tells no stage of (DTM analysis, contours, plug-ins, tree metrics).
// Every step counts for its share of the chain.
using CatalogTileStepChain = std::vector<std::optional<CatalogPipelineStage>>;
CatalogTileStepChain catalog_tile_stage_chain(const WorkflowGraph& graph);
// The chain of a run: the workflow's node steps, or, without a workflow or
// when none of its steps tells a stage, the engine's own stages.
CatalogTileStepChain catalog_tile_stage_chain(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options);

struct CatalogTileStepUpdate {
    CatalogPipelineStage stage = CatalogPipelineStage::Ground;
    int share = 0;       // integer percent of the tile's chain, never falling within a run of the tile
    QString message;     // the engine's latest message for the stage, trimmed; may be empty
    bool refresh = false; // the view is due a refresh for this tile (noted as made)
};

class CatalogTileStepProgress {
public:
    CatalogTileStepProgress(std::size_t tiles, CatalogTileStepChain chain);
    CatalogTileStepProgress(std::size_t tiles, const std::vector<CatalogPipelineStage>& chain);

    // Any thread: the stage's percent (a lower one than the stage already
    // reported is ignored) and message.
    void report(std::uint64_t tile, CatalogPipelineStage stage, int percent, const std::string& message);

    // The window's thread: the tile's progress while it is in `stage` (the
    // stage the loop last told for it) at `now`; nothing when the tile is
    // unknown or the stage is not one of the chain's. With news since the
    // last poll (a report, a larger share) a refresh is due by
    // catalog_tile_refresh_due against the tile's last refresh (the first
    // from a last share of -100), which then becomes this one.
    std::optional<CatalogTileStepUpdate> poll(std::uint64_t tile, CatalogPipelineStage stage,
                                              std::chrono::steady_clock::time_point now);

private:
    struct Slot {
        int stage = -1;
        int percent = 0;
        std::string message;
        int share = 0;
        int refreshedShare = -100;
        bool fresh = false;
        std::chrono::steady_clock::time_point refreshedAt{};
    };
    CatalogTileStepChain chain_;
    std::mutex mutex_;
    std::vector<Slot> slots_;
};

} // namespace tarvik
