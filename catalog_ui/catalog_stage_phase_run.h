#pragma once
// The window's side of a Catalog run's parallel-stage step: starts the
// tiles' stages on the workers of CatalogParallelStages, keeps the window
// responsive while they run (log lines, tile labels on the plan, each stage
// node's share of the tiles, the weighted progress, the user's stop), joins
// them and hands the completed stages to the tile loop.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik {

class TarvikMainWindow;
struct CatalogPipelineRun;
struct WorkflowGraph;

struct CatalogStagePhaseOutcome {
    bool ran = false;
    bool stopped = false;        // a stop reached the step
    bool memoryFailure = false;  // a tile ran out of memory in the step
    std::uint64_t memoryTileId = 0;
    std::uint64_t memoryTilePoints = 0;
    std::uint64_t tiles = 0;     // tiles handed to the step
    std::uint64_t finished = 0;  // done or left to the tile loop
    std::uint64_t leftToLoop = 0;
    std::uint64_t staged = 0;    // tiles whose stages the tile loop reads back
    std::int32_t atATime = 0;
    double seconds = 0.0;
};

// What the step logs as it starts.
struct CatalogStagePhaseStart {
    QString line;                // "Catalog parallel stages: ..."
    bool memoryWarning = false;  // "Retry failed tiles one at a time" on, outside the retry
    std::uint64_t largestPoints = 0; // the largest estimate over the planned tiles
    std::uint64_t freeBytes = 0;     // the free physical memory
};

// The lines the step logs as it starts with this many tiles at a time: the
// start line, then the tile memory warning when several large tiles may not
// fit the free memory together.
QStringList tarvikCatalogStagePhaseStartLines(const CatalogStagePhaseStart& start, int tilesAtATime);

// Runs the step when it applies (see catalog_stage_phase_config) over the
// prepared run with `tilesAtATime`, logging the start lines once the plan
// says that the tiles run in parallel; `graph` may be null. A stop the window
// records is passed to the workers.
CatalogStagePhaseOutcome tarvikRunCatalogStagePhase(TarvikMainWindow& window, CatalogPipelineRun& run,
                                                    WorkflowGraph* graph, const std::vector<std::uint32_t>& stageNodeIds,
                                                    int tilesAtATime, const CatalogStagePhaseStart& start);

// The tiles the tile loop takes whole from the stages the step completed,
// without reading their points: every tile the step completed whole, and
// with products "dtm" every staged tile, but the report's sample tile (read
// again for the report's pictures).
std::size_t tarvikCatalogTilesNotReadAgain(const CatalogPipelineRun& run, bool reportSampleTile);

} // namespace tarvik
