/*
 * Turns a run's workflow, options and worker plan into the wording shown while several tiles are
 * computed at once. Stage names come from one walk over the enabled workflow nodes, with a list
 * derived from the options as the fallback, and the announcement line is built on that result. The
 * progress and finished lines take plain counts that the caller supplies. Nothing is kept between
 * calls, so the texts can be asked for in any order.
 */
#include "catalog_ui/catalog_parallel_phase.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_read_ahead.h"
#include "catalog/catalog_tile_scheduler.h"
#include "catalog/parallel_stages.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// The types are pushed in the order the names should read, so a new one belongs at its place in
// the sequence. Ground filtering is the one unconditional entry. Products "terrain" with chm set
// and the other switches off gives ground filtering, DTM, height normalization and CHM, while
// "normalize" names no DTM.
QStringList engineStageNames(const CatalogTerrainPipelineOptions& o)
{
    std::vector<WorkflowTaskType> types;
    if (o.noise)
        types.push_back(WorkflowTaskType::NoiseRemoval);
    types.push_back(WorkflowTaskType::GroundFiltering);
    if (o.products == "dtm" || o.products == "terrain")
        types.push_back(WorkflowTaskType::Dtm);
    if (o.products == "terrain" || o.products == "normalize")
        types.push_back(WorkflowTaskType::HeightNormalization);
    if (o.chm)
        types.push_back(WorkflowTaskType::Chm);
    if (o.trees)
        types.push_back(WorkflowTaskType::TreeDetection);
    if (o.grid_metrics)
        types.push_back(WorkflowTaskType::GridMetrics);
    QStringList names;
    for (const WorkflowTaskType type : types)
        names << QString::fromUtf8(workflow_task_display_name(type));
    return names;
}

} // namespace

QStringList tarvikCatalogStageNodeNames(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options)
{
    QStringList names;
    if (!graph)
        return engineStageNames(options);
    std::string error;
    bool endedEarly = false;
    for (const std::uint32_t id : graph->topological_order(error)) {
        const WorkflowNode* node = graph->find_node(id);
        if (!node || !node->enabled)
            continue;
        // A run that goes ahead computes every Grid Metrics node per tile
        // (a run that could not is refused before it starts), so the step's
        // configuration holds settings for each: each one is a tile stage.
        const std::int32_t kind =
            catalog_node_parallel_kind(node->type, node->type == WorkflowTaskType::GridMetrics);
        // Kind 2 ends the walk, and kind 0 below adds a name. A node of another kind adds no name
        // but lets the walk go on to the nodes after it.
        if (kind == 2) {
            endedEarly = true;
            break;
        }
        if (kind == 0)
            names << (node->name.empty() ? QString::fromUtf8(workflow_task_display_name(node->type))
                                         : QString::fromStdString(node->name));
    }
    // A node without a tile stage before any stage: nothing runs in parallel.
    if (endedEarly)
        return names;
    return names.isEmpty() ? engineStageNames(options) : names;
}

QString tarvikCatalogParallelStagesLine(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options,
                                        std::uint64_t tiles, const CatalogWorkerPlan& plan)
{
    // The worker count is raised to 1 before it becomes unsigned, since a negative one would turn
    // into a huge number. It is then capped by the tiles: 6 workers for 4 tiles are announced as 4
    // at a time.
    const std::uint64_t atATime = std::min<std::uint64_t>(std::max(plan.active_workers, 1), tiles);
    if (atATime < 2 || tiles < 2)
        return {};
    const QStringList names = tarvikCatalogStageNodeNames(graph, options);
    if (names.isEmpty())
        return {};
    return QStringLiteral("Catalog parallel stages: %1 tile(s), %2 at a time, %3 thread(s) each, for %4.")
        .arg(tiles)
        .arg(atATime)
        .arg(std::max(plan.threads_per_worker, 1))
        .arg(names.join(QStringLiteral(", ")));
}

QString tarvikCatalogParallelProgressText(std::uint64_t atATime, std::uint64_t finished, std::uint64_t tiles,
                                          std::uint64_t running, double fraction, double elapsedSeconds,
                                          int* percent)
{
    // A NaN or infinite fraction counts as 0. It has to be replaced before the clamp, which would
    // let NaN through to the integer conversion below.
    const double f = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    // The percent stops at 85 even when the fraction reaches 1. Half the points done gives 42,
    // because 42.5 is rounded down.
    if (percent)
        *percent = static_cast<int>(std::floor(85.0 * f));
    // Empty while the estimate would be too early, and again at fraction 1; the "; " separator is
    // then left out with it.
    const QString left = catalogTimeLeftText(elapsedSeconds, f);
    return QStringLiteral("Processing tiles in parallel, %1 at a time - %2 of %3 done (%4 running)%5")
        .arg(atATime)
        .arg(finished)
        .arg(tiles)
        .arg(running)
        .arg(left.isEmpty() ? QString() : QStringLiteral("; ") + left);
}

QString tarvikCatalogParallelFinishedLine(std::uint64_t finished, std::uint64_t tiles, double seconds,
                                          std::uint64_t atATime, std::uint64_t leftToLoop)
{
    return QStringLiteral("Catalog parallel stages finished: %1 of %2 tile(s) in %3 s, %4 at a time%5. The tile loop "
                          "now reuses them.")
        .arg(finished)
        .arg(tiles)
        .arg(QString::number(seconds, 'f', 1))
        .arg(atATime)
        .arg(leftToLoop > 0 ? QStringLiteral(", %1 left to the tile loop").arg(leftToLoop) : QString());
}

int tarvikCatalogReadAheadWorkers(int tilesAtATime)
{
    // Zero and negative counts are treated like one tile at a time and ask for no workers.
    return tilesAtATime >= 2 ? std::min(tilesAtATime, kCatalogReadAheadMaxWorkers) : 0;
}

} // namespace tarvik
