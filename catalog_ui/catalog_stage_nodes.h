#pragma once

// The workflow editor's nodes during a Catalog run follow one tile at a
// time: the node whose stage the tile is in shows that stage's percent, a
// stage read back from the stage cache marks its node complete and reused,
// and each new tile starts the nodes over with its ordinal and the tile
// count. The workers tell the stages (any thread) to a record; the window's
// thread shows the followed tile's record on the nodes whenever it
// refreshes the view.
//
// With several tiles at work side by side the editor follows the tile that
// started first among them until it ends; then the next of the tiles still
// at work (in the order they started) takes over, or else the next tile to
// start. Tiles that ended meanwhile are played through on the nodes first,
// in start order, so that the stages they reused stay marked. The plan's
// current-tile marker names the followed tile.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

struct WorkflowGraph;
struct WorkflowNode;

// The node a stage of the tile loop stands for: the first enabled node of
// the stage's tool (Ground: Ground filtering; Dtm: DTM; Normalize: Height
// normalization; Chm: CHM; Noise: Noise removal; Homogenize: Homogenize
// point density; Voxels: Voxel Metrics; Classification, GridMetrics, Trees:
// their tools), else null. Every use of the mapping goes through here.
const WorkflowNode* tarvikCatalogStageNode(const WorkflowGraph& graph, CatalogPipelineStage stage);
WorkflowNode* tarvikCatalogStageNode(WorkflowGraph& graph, CatalogPipelineStage stage);
// The stage's tool, for its name when the workflow has no node of it.
WorkflowTaskType tarvikCatalogStageTool(CatalogPipelineStage stage);

// The stage a node of this tool is told under, if the engine tells one.
std::optional<CatalogPipelineStage> tarvikCatalogNodeStage(WorkflowTaskType type);

inline constexpr int kCatalogPipelineStages = static_cast<int>(CatalogPipelineStage::Voxels) + 1;

// What one tile has told of its stages so far.
struct CatalogTileStages {
    int current = -1;                                  // the stage at work, -1 before the first
    std::array<int, kCatalogPipelineStages> percent{}; // each stage's highest percent
    std::uint32_t entered = 0;                         // one bit per stage entered or reported
    std::uint32_t reported = 0;                        // one bit per stage with a progress report
    std::uint32_t reused = 0;                          // one bit per stage read back from the cache
};

// True when a stage's progress message says the stage was reused.
bool tarvikCatalogStageReusedMessage(const std::string& message);

// The stages of every tile of a run, as the workers tell them. Thread-safe.
class CatalogTileStageRecord {
public:
    explicit CatalogTileStageRecord(std::size_t tiles);
    // The tile enters a stage (it computes it or reads it back).
    void enter(std::uint64_t tile, CatalogPipelineStage stage);
    // The stage's percent and message; a message containing "Reused" marks
    // the stage reused.
    void report(std::uint64_t tile, CatalogPipelineStage stage, int percent, const std::string& message);
    CatalogTileStages stages(std::uint64_t tile) const;

private:
    mutable std::mutex mutex_;
    std::vector<CatalogTileStages> tiles_;
};

// How a followed tile ended.
struct CatalogTileNodeEnd {
    bool ok = false;
    bool stopped = false;     // ended by a stop request
    bool allReused = false;   // served whole from the cache or collected from the parallel stages
    // The nodes the tile ran a step of (every per-tile node of the workflow).
    std::vector<std::uint32_t> stepNodes;
};

// Writes a tile's stages onto the nodes, as they stand after
// begin_catalog_tile: each enabled input node finished for the tile; a
// reused stage's node complete and reused; a stage the tile has left
// running at 100; the stage at work running with its percent (a node
// complete and reused keeps that state until the stage reports). With
// `end`, the tile's step nodes end as their steps did: reused ones
// complete, the others running at 100; on failure the node at work failed
// (pending when stopped).
void tarvikShowCatalogTileStages(WorkflowGraph& graph, const CatalogTileStages& stages,
                                 const CatalogTileNodeEnd* end = nullptr);

// begin_catalog_tile over the graph, leaving alone the nodes that the run
// marked skipped (no tool serves them), so that they end as skipped.
void tarvikBeginCatalogTileNodes(WorkflowGraph& graph, std::int32_t tile, std::int32_t tiles);

// Which tile the editor follows; all on the window's thread.
class CatalogEditorNodeFollow {
public:
    explicit CatalogEditorNodeFollow(std::int32_t tiles) : tiles_(tiles) {}
    // The tile (index) is seen at work.
    void started(std::size_t tile);
    // The tile (index) has ended.
    void ended(std::size_t tile, CatalogTileNodeEnd end);
    // The nodes as the followed tile stands. Tiles that ended since the last
    // call are played through first, in the order they started; a tile not
    // yet shown begins the nodes with its ordinal among the tiles shown (done
    // + failed + 1 at its start when the tiles run one at a time). False
    // when there was nothing to show.
    bool show(WorkflowGraph& graph, const CatalogTileStageRecord& record);
    // The tile (index) the nodes follow now, if any.
    std::optional<std::size_t> followed() const;

private:
    struct Entry {
        std::size_t tile = 0;
        bool begun = false;
        std::optional<CatalogTileNodeEnd> end;
    };
    std::int32_t tiles_ = 0;
    std::int32_t begun_ = 0;   // tiles shown so far
    std::deque<Entry> queue_; // in start order; the front is followed
};

} // namespace tarvik
