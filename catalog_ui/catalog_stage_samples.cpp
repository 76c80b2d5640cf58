/*
 * Collects figures for a report from one sample tile. Starting picks the tile, builds a sampler
 * with cleared copies of the enabled nodes and hooks its capture into the run as a callback. Each
 * stage handed to the callback fills the matching copies, and apply later moves the results into
 * the caller's graph by node id. Capture and apply share the copies under one mutex, so the graph
 * itself is written only in apply.
 */
#include "catalog_ui/catalog_stage_samples.h"

#include "pointcloud/crs_units.h"

#include <algorithm>
#include <string>

#include "flow_run/stage_snapshot_figures.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

std::vector<WorkflowTaskType> tarvikCatalogSampleNodeTypes(CatalogSampleStage stage)
{
    using T = WorkflowTaskType;
    switch (stage) {
    case CatalogSampleStage::Ground:
        // The ground stage's classes carry the noise flags too.
        return {T::NoiseRemoval, T::GroundFiltering};
    case CatalogSampleStage::Dtm:
        return {T::Dtm, T::DtmAlias};
    case CatalogSampleStage::Normalize:
        return {T::HeightNormalization, T::HeightNormalizationAlias};
    case CatalogSampleStage::Chm:
        return {T::Chm, T::ChmTerrain};
    case CatalogSampleStage::Trees:
        return {T::TreeDetection, T::TreeMetrics};
    }
    // Reached only by a value outside the listed stages; the empty list then matches no node, so
    // capture draws nothing.
    return {};
}

// Empty sources are passed over even with a minimum of 0. Counts of 0, 500 and 9000 with a minimum
// of 1000 give index 2.
std::size_t tarvikCatalogSampleTile(const std::vector<std::uint64_t>& pointCounts, std::uint64_t minimumPoints)
{
    for (std::size_t i = 0; i < pointCounts.size(); ++i)
        if (pointCounts[i] > 0 && pointCounts[i] >= minimumPoints)
            return i;
    return pointCounts.size();
}

QString tarvikCatalogSampleNote(std::uint64_t tileId)
{
    return QStringLiteral("Representative buffered tile %1; statistics are NOT whole-catalog totals").arg(tileId);
}

CatalogStageSampler::CatalogStageSampler(const WorkflowGraph& graph, std::uint64_t tileId, double zScale,
                                         double zOffset, const QString& zUnit, double metresPerUnit)
    : note_(tarvikCatalogSampleNote(tileId)), zScale_(zScale), zOffset_(zOffset), zUnit_(zUnit),
      metresPerUnit_(metresPerUnit)
{
    for (const WorkflowNode& node : graph.nodes) {
        if (!node.enabled)
            continue;
        WorkflowNode copy = node;
        // Cleared so that figures left from an earlier run can't pass for this sample or block its
        // capture.
        copy.snapshot = WorkflowStageSnapshot{};
        nodes_.emplace(node.id, std::move(copy));
    }
}

void CatalogStageSampler::capture(const CatalogTileSample& sample)
{
    static const std::vector<Point> kNoPoints;
    static const std::vector<TarvikTreeAttribute> kNoTrees;
    const std::vector<WorkflowTaskType> types = tarvikCatalogSampleNodeTypes(sample.stage);
    const std::vector<Point>& points = sample.points ? *sample.points : kNoPoints;
    // Filled for the tree stage alone and before the lock is taken; other stages pass an empty
    // list.
    std::vector<std::uint32_t> treeIds;
    if (sample.stage == CatalogSampleStage::Trees) {
        treeIds.reserve(points.size());
        for (const Point& p : points)
            treeIds.push_back(p.tree_id);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [id, node] : nodes_) {
        // The first stage to capture a node wins; a later one of the same type leaves its snapshot
        // alone.
        if (node.snapshot.captured)
            continue;
        bool wanted = false;
        for (const WorkflowTaskType type : types)
            wanted = wanted || node.type == type;
        if (!wanted)
            continue;
        captureStageCloud(node, points, sample.dtm, sample.chm, treeIds, sample.trees ? *sample.trees : kNoTrees,
                          note_, zScale_, zOffset_, zUnit_, metresPerUnit_);
        node.snapshot.points = points.size();
    }
}

std::size_t CatalogStageSampler::apply(WorkflowGraph& graph) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t applied = 0;
    for (WorkflowNode& node : graph.nodes) {
        const auto it = nodes_.find(node.id);
        if (it == nodes_.end() || !it->second.snapshot.captured)
            continue;
        // The run's own counts of the node stay.
        const bool reused = node.snapshot.reused;
        const double seconds = node.snapshot.runtime_seconds;
        const std::uint64_t runs = node.snapshot.tile_runs;
        node.snapshot = it->second.snapshot;
        node.snapshot.reused = reused;
        node.snapshot.runtime_seconds = seconds;
        node.snapshot.tile_runs = runs;
        ++applied;
    }
    return applied;
}

std::unique_ptr<CatalogStageSampler> tarvikStartCatalogStageSamples(CatalogPipelineRun& run,
                                                                    const WorkflowGraph& graph,
                                                                    const std::vector<std::uint64_t>& tileIds)
{
    std::vector<std::uint64_t> counts;
    for (const CatalogSource& source : run.catalog.sources)
        counts.push_back(source.header.point_count);
    const std::size_t tile = tarvikCatalogSampleTile(counts, kCatalogMinimumCorePoints);
    // An index equal to the count means that no source qualified. The run is still unchanged at
    // this point.
    if (tile >= counts.size() || tile >= run.inputs.size())
        return nullptr;
    // Local heights become world elevations: z / scale - shift.
    const double scale = std::max(run.transform.scale, 1e-15);
    const CoordinateUnits& units = run.options.lengths.file;
    // A tile without an id in the list is named by its one-based position.
    auto sampler = std::make_unique<CatalogStageSampler>(
        graph, tile < tileIds.size() ? tileIds[tile] : tile + 1, 1.0 / scale, -run.transform.shift_z,
        QString::fromStdString(length_unit_label(units.vertical_m, units.vertical_name)), units.horizontal_m / scale);
    // The callback holds a plain pointer and the caller owns the sampler, so the run must not call
    // it once the sampler is gone. Moving the returned pointer leaves the address valid.
    CatalogStageSampler* target = sampler.get();
    run.sample_tile = tile;
    run.tile_sample = [target](const CatalogTileSample& sample) { target->capture(sample); };
    return sampler;
}

} // namespace tarvik
