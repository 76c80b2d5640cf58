#pragma once
// What the tile plan, the workflow editor and the log show of a Catalog run
// that computes several tiles at once: each tile's label and share, each
// stage node's share of the tiles, the stop reason when the user stops the
// run (out of memory or not), and the tiles the run does not read again.
// Free functions, tested without a window.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvik {

struct CatalogTerrainPipelineOptions;
struct WorkflowGraph;

// States of a tile computed beside others.
inline constexpr int kParallelTileQueued = 0;
inline constexpr int kParallelTileRunning = 1;
inline constexpr int kParallelTileDone = 2;
inline constexpr int kParallelTileStopped = 3;

// A tile of the plan while the tiles are computed side by side: its plan
// state (0 queued, 2 running, 3 done, 4 stopped), its share 0..1 and label.
struct CatalogParallelTileView {
    int planState = 0;
    float progress = 0.0f;
    QString label;
};
// Running: "Parallel stages N%" (the share truncated); done: "Parallel
// stages done; the final steps follow tile by tile"; stopped: "Parallel
// stages stopped; the tile loop computes this tile"; queued: "Queued".
CatalogParallelTileView tarvikCatalogParallelTileView(int parallelState, int thousandths);

// A running tile's share in thousandths from the stage it has entered
// (-1 before its first): the stages before it are done.
int tarvikCatalogTileThousandths(const CatalogTerrainPipelineOptions& options, int stage);

// One stage node's share of the tiles.
struct CatalogStageNodeProgress {
    float percent = 0.0f; // 0..100
    int doneTiles = 0;
    QString caption;      // "P% - D/T tiles"
};
// With `stageNodes` stage nodes in order and the (state, thousandths) of every
// tile, each tile counts c stages complete (all for a done tile; for a
// running one 0 up to 5 %, then (t - 50) / 950 of them; none otherwise), and
// stage node i gains min(1, max(0, c - i)) of that tile, done when c - i >= 1.
std::vector<CatalogStageNodeProgress> tarvikCatalogTileProgressText(
    int stageNodes, const std::vector<std::pair<int, int>>& tiles);

// The ids of the enabled nodes whose stages the tiles compute, in execution
// order, up to the first node no tile stage exists for.
std::vector<std::uint32_t> tarvikCatalogStageNodeIds(const WorkflowGraph& graph);

// Writes each stage node's share into the graph: running, its percent and
// its caption as the node's progress text.
void tarvikShowCatalogStageNodeProgress(WorkflowGraph& graph, const std::vector<std::uint32_t>& stageNodes,
                                        const std::vector<std::pair<int, int>>& tiles);

// "Catalog steps after the parallel stages: <name>: <caption>; ..." for
// every node with a progress text, which is then emptied; empty when none.
QString tarvikCatalogStepsAfterParallelLine(WorkflowGraph& graph);

// Why a run stopped during the parallel stages: the out-of-memory text when
// a tile ran out of memory (its id, estimated points and the plan's buffer),
// else the plain stop text.
// The tiles of a stopped run that did not finish, by id: "Tiles not
// finished: 2, 3, 4." (the first 20, then how many more); empty for none.
QString tarvikCatalogUnfinishedTilesText(const std::vector<std::uint64_t>& tileIds);
// The tiles of a stopped run whose chain ended but whose CHM the stop left
// without the collection's outline (the pass after the tiles did not run for
// them): "Tiles 1, 3 lack the CHM along the collection's outline; running
// again into the same run folder makes it."; empty for none.
QString tarvikCatalogOutlineLeftText(const std::vector<std::uint64_t>& tileIds);
// What a stopped run left: the two texts above, one after the other.
QString tarvikCatalogStoppedTilesText(const std::vector<std::uint64_t>& unfinished,
                                      const std::vector<std::uint64_t>& outlineLeft);
// `unfinished` is the text above for the tiles the stop left.
QString tarvikCatalogParallelStopReason(bool memoryFailure, std::uint64_t atATime, std::uint64_t tileId,
                                        std::uint64_t tilePoints, double buffer, const QString& unfinished = QString());

// "Catalog: N tile(s) finished by the parallel stages are not read again;
// their products come from the parallel step."
QString tarvikCatalogNotReadLine(std::size_t tiles);

} // namespace tarvik
