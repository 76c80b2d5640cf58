#pragma once
// How a Catalog run that takes several tiles at once says what runs in
// parallel: the workflow nodes whose stages the tiles compute side by side,
// the line that announces them, and the read-ahead workers the run asks for.
// Free functions, tested without a window.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarvik {

struct CatalogTerrainPipelineOptions;
struct CatalogWorkerPlan;
struct WorkflowGraph;

// The enabled nodes, in execution order, whose stages the tiles compute in
// parallel, by name: the walk stops at the first node no tile stage exists
// for (a plug-in node, for one); none when it stops before any stage. When
// the walk meets no stage and no such node (no workflow, or one of an Input
// node alone), the stages the engine runs by its options.
QStringList tarvikCatalogStageNodeNames(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options);

// "Catalog parallel stages: N tile(s), K at a time, T thread(s) each, for
// <names>." with the tiles the engine computes at once and the threads each
// gets; empty when one tile at a time runs, when there is one tile or none,
// or when nothing has a tile stage.
QString tarvikCatalogParallelStagesLine(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options,
                                        std::uint64_t tiles, const CatalogWorkerPlan& plan);

// "Processing tiles in parallel, K at a time - D of N done (R running)" and
// "; " with the time left when it can be told; `percent` gets
// floor(85 x fraction), the share of the run's points done.
QString tarvikCatalogParallelProgressText(std::uint64_t atATime, std::uint64_t finished, std::uint64_t tiles,
                                          std::uint64_t running, double fraction, double elapsedSeconds,
                                          int* percent);

// "Catalog parallel stages finished: F of N tile(s) in S s, K at a time. The
// tile loop now reuses them.", with ", X left to the tile loop" before the
// full stop when tiles failed or were stopped in the step: the tile loop
// computes those.
QString tarvikCatalogParallelFinishedLine(std::uint64_t finished, std::uint64_t tiles, double seconds,
                                          std::uint64_t atATime, std::uint64_t leftToLoop);

// The read-ahead workers a run asks for with this many tiles at a time: none
// for one tile at a time (the retry of failed tiles included), else as many
// as the tiles at a time, at most 8.
int tarvikCatalogReadAheadWorkers(int tilesAtATime);

} // namespace tarvik
