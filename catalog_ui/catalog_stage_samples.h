#pragma once
// The processing report of a Catalog run pictures each workflow step on one
// real tile: the engine hands that tile's stages to a sampler as they end
// (on the worker computing the tile), the sampler draws the figures of every
// node the stage stands for into its own copies of the nodes, and after the
// tiles the run copies those snapshots into the workflow graph that the
// report reads. Free of widgets; tested without a window.

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

// The node types a stage of the sample tile stands for.
std::vector<WorkflowTaskType> tarvikCatalogSampleNodeTypes(CatalogSampleStage stage);

// The tile (index) the report pictures: the first, in input order, whose
// source holds at least `minimumPoints` points; `pointCounts.size()` when
// none does.
std::size_t tarvikCatalogSampleTile(const std::vector<std::uint64_t>& pointCounts, std::uint64_t minimumPoints);

// "Representative buffered tile <id>; statistics are NOT whole-catalog totals"
QString tarvikCatalogSampleNote(std::uint64_t tileId);

class CatalogStageSampler {
public:
    // Copies the enabled nodes of `graph`, their snapshots cleared. Heights
    // of the run's local frame become world values as z x zScale + zOffset,
    // in the sources' z unit, which `zUnit` names; one unit of the frame's x
    // and y is `metresPerUnit` metres.
    CatalogStageSampler(const WorkflowGraph& graph, std::uint64_t tileId, double zScale, double zOffset,
                        const QString& zUnit = QStringLiteral("m"), double metresPerUnit = 1.0);

    // One stage of the sample tile: every copied node of the stage's types
    // that has no snapshot yet gets one. Thread-safe.
    void capture(const CatalogTileSample& sample);

    // Copies the snapshots taken into the graph's nodes of the same id, each
    // with the seconds and tile runs the caller counted for it; the number of
    // nodes given a snapshot. GUI thread, after the tiles.
    std::size_t apply(WorkflowGraph& graph) const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, WorkflowNode> nodes_;
    QString note_;
    double zScale_ = 1.0;
    double zOffset_ = 0.0;
    QString zUnit_;
    double metresPerUnit_ = 1.0;
};

// Sets the run up to hand its sample tile's stages to a new sampler over
// the graph's enabled nodes: the tile is the first whose source holds enough
// points for its stages to run, named by its plan id (`tileIds`, one per
// input). Null, and the run unchanged, when no tile qualifies. Call after
// the run is prepared; the sampler must outlive the tiles.
std::unique_ptr<CatalogStageSampler> tarvikStartCatalogStageSamples(CatalogPipelineRun& run,
                                                                    const WorkflowGraph& graph,
                                                                    const std::vector<std::uint64_t>& tileIds);

} // namespace tarvik
