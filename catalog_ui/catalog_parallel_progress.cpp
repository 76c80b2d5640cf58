/*
 * Converts the state and share of tiles computed side by side into what the plan, the workflow
 * nodes and the log display. A stage entered becomes thousandths of a tile, and the thousandths of
 * all tiles are spread over the ordered stage nodes and written into the graph as percent and
 * caption. Those captions stay on the nodes until the line about the later steps collects and
 * clears them. The remaining functions word what a stopped run left behind. State lives only in
 * the graph passed in, so the node ids must come from that same graph.
 */
#include "catalog_ui/catalog_parallel_progress.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <string>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/parallel_stages.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

// The share is clamped first, so a value outside 0 to 1000 cannot push the progress past its
// range. A stopped tile keeps the share it had reached. An unknown state is shown as queued, with
// the plan state and progress left at their zero defaults.
CatalogParallelTileView tarvikCatalogParallelTileView(int parallelState, int thousandths)
{
    const float share = static_cast<float>(std::clamp(thousandths, 0, 1000)) / 1000.0f;
    CatalogParallelTileView view;
    switch (parallelState) {
    case kParallelTileRunning:
        view.planState = 2;
        view.progress = share;
        // Truncation keeps 100% for a share that is really complete: 999 thousandths still reads
        // 99%.
        view.label = QStringLiteral("Parallel stages %1%").arg(static_cast<int>(share * 100.0f));
        break;
    case kParallelTileDone:
        view.planState = 3;
        view.progress = 1.0f;
        view.label = QStringLiteral("Parallel stages done; the final steps follow tile by tile");
        break;
    case kParallelTileStopped:
        view.planState = 4;
        view.progress = share;
        view.label = QStringLiteral("Parallel stages stopped; the tile loop computes this tile");
        break;
    default:
        view.label = QStringLiteral("Queued");
        break;
    }
    return view;
}

// The list must hold the stages in the order they run, because a stage's position is what counts
// as done before it. For "terrain" with chm there are four stages, so entering Normalize (position
// 2) gives 2 * 1000 / 4 = 500 and entering Chm gives 750. For "dtm" there are two, and entering
// Dtm gives 500.
int tarvikCatalogTileThousandths(const CatalogTerrainPipelineOptions& options, int stage)
{
    std::vector<CatalogPipelineStage> stages{CatalogPipelineStage::Ground};
    if (options.products == "dtm" || options.products == "terrain")
        stages.push_back(CatalogPipelineStage::Dtm);
    // The CHM counts here only together with "terrain"; with other products the chm option does
    // not change the divisor.
    if (options.products == "terrain") {
        stages.push_back(CatalogPipelineStage::Normalize);
        if (options.chm)
            stages.push_back(CatalogPipelineStage::Chm);
    }
    const auto it = std::find(stages.begin(), stages.end(), static_cast<CatalogPipelineStage>(stage));
    // A negative stage and one that these options do not include both give 0, the same as the
    // first stage, so callers cannot tell these cases apart by the result.
    if (stage < 0 || it == stages.end())
        return 0;
    return static_cast<int>((it - stages.begin()) * 1000 / static_cast<std::ptrdiff_t>(stages.size()));
}

// Example with three stage nodes and two tiles, one done and one running at 525: the running tile
// has c = 475 / 950 * 3 = 1.5. The nodes then collect 2, 1.5 and 1 tiles, which is 100, 75 and 50
// percent, with 2, 1 and 1 tiles done. The middle caption reads "75% - 1/2 tiles".
std::vector<CatalogStageNodeProgress> tarvikCatalogTileProgressText(int stageNodes,
                                                                    const std::vector<std::pair<int, int>>& tiles)
{
    const int n = std::max(stageNodes, 0);
    std::vector<double> completion(static_cast<std::size_t>(n), 0.0);
    std::vector<int> done(static_cast<std::size_t>(n), 0);
    for (const auto& [state, thousandths] : tiles) {
        double c = 0.0;
        // A done tile takes the full count whatever its thousandths say. Queued and stopped tiles
        // keep c = 0, but still count in the total that the percent is divided by.
        if (state == kParallelTileDone)
            c = n;
        else if (state == kParallelTileRunning && thousandths > 50)
            c = std::min<double>(n, std::max(0.0, (thousandths - 50) / 950.0 * n));
        // Each stage takes at most one unit of c, and a later stage gets something only once the
        // earlier ones are full.
        for (int i = 0; i < n; ++i) {
            completion[static_cast<std::size_t>(i)] += std::min(1.0, std::max(0.0, c - i));
            done[static_cast<std::size_t>(i)] += c - i >= 1.0 ? 1 : 0;
        }
    }
    const int total = static_cast<int>(tiles.size());
    std::vector<CatalogStageNodeProgress> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        CatalogStageNodeProgress& p = out[static_cast<std::size_t>(i)];
        // Without tiles the percent is 0 rather than a division by zero.
        p.percent = total > 0 ? static_cast<float>(100.0 * completion[static_cast<std::size_t>(i)] / total) : 0.0f;
        p.doneTiles = done[static_cast<std::size_t>(i)];
        p.caption =
            QStringLiteral("%1% - %2/%3 tiles").arg(static_cast<int>(p.percent)).arg(p.doneTiles).arg(total);
    }
    return out;
}

// Follows the same rule as tarvikCatalogStageNodeNames, and the two should change together so that
// the nodes showing progress are the ones announced. Unlike that function it has no fallback to
// the engine's stages: a graph without a tile stage gives an empty list.
std::vector<std::uint32_t> tarvikCatalogStageNodeIds(const WorkflowGraph& graph)
{
    std::vector<std::uint32_t> ids;
    std::string error;
    for (const std::uint32_t id : graph.topological_order(error)) {
        const WorkflowNode* node = graph.find_node(id);
        if (!node || !node->enabled)
            continue;
        const std::int32_t kind = catalog_node_parallel_kind(node->type, node->type == WorkflowTaskType::GridMetrics);
        if (kind == 2)
            break;
        if (kind == 0)
            ids.push_back(id);
    }
    return ids;
}

// The position in `stageNodes` decides which share a node gets, so the ids must be in execution
// order, as tarvikCatalogStageNodeIds returns them. An id no longer in the graph is skipped
// without shifting the shares of the nodes after it.
void tarvikShowCatalogStageNodeProgress(WorkflowGraph& graph, const std::vector<std::uint32_t>& stageNodes,
                                        const std::vector<std::pair<int, int>>& tiles)
{
    const std::vector<CatalogStageNodeProgress> progress =
        tarvikCatalogTileProgressText(static_cast<int>(stageNodes.size()), tiles);
    for (std::size_t i = 0; i < stageNodes.size(); ++i) {
        WorkflowNode* node = graph.find_node(stageNodes[i]);
        if (!node)
            continue;
        node->run_state = 2;
        node->progress = progress[i].percent;
        node->progress_text = progress[i].caption.toStdString();
    }
}

// Reads the nodes in the order the graph stores them, which need not be the execution order, and
// takes any node with a progress text, not just stage nodes.
QString tarvikCatalogStepsAfterParallelLine(WorkflowGraph& graph)
{
    QStringList parts;
    for (WorkflowNode& node : graph.nodes) {
        if (node.progress_text.empty())
            continue;
        const std::string name = node.name.empty() ? workflow_task_display_name(node.type) : node.name;
        parts << QString::fromStdString(name + ": " + node.progress_text);
        // Cleared once collected, so a second call returns an empty line unless new texts were
        // written in between. The node's run state and progress value are left as they are.
        node.progress_text.clear();
    }
    return parts.isEmpty() ? QString()
                           : QStringLiteral("Catalog steps after the parallel stages: ") + parts.join(QStringLiteral("; "));
}

namespace {

// "2, 3, 4": the first 20 ids, then how many more.
QString listedTileIds(const std::vector<std::uint64_t>& tileIds)
{
    constexpr std::size_t kListed = 20;
    QStringList ids;
    for (std::size_t i = 0; i < tileIds.size() && i < kListed; ++i)
        ids << QString::number(tileIds[i]);
    QString text = ids.join(QStringLiteral(", "));
    // With 23 ids, the first 20 are listed and " and 3 more" follows.
    if (tileIds.size() > kListed)
        text += QStringLiteral(" and %1 more").arg(tileIds.size() - kListed);
    return text;
}

} // namespace

QString tarvikCatalogUnfinishedTilesText(const std::vector<std::uint64_t>& tileIds)
{
    if (tileIds.empty())
        return {};
    return QStringLiteral("Tiles not finished: ") + listedTileIds(tileIds) + QLatin1Char('.');
}

QString tarvikCatalogOutlineLeftText(const std::vector<std::uint64_t>& tileIds)
{
    if (tileIds.empty())
        return {};
    // The count of ids picks singular or plural: one id gives "Tile 7 lacks", several give "Tiles
    // 1, 3 lack".
    return (tileIds.size() == 1 ? QStringLiteral("Tile %1 lacks") : QStringLiteral("Tiles %1 lack"))
               .arg(listedTileIds(tileIds)) +
           QStringLiteral(" the CHM along the collection's outline; running again into the same run folder makes "
                          "it.");
}

QString tarvikCatalogStoppedTilesText(const std::vector<std::uint64_t>& unfinished,
                                      const std::vector<std::uint64_t>& outlineLeft)
{
    const QString first = tarvikCatalogUnfinishedTilesText(unfinished);
    const QString second = tarvikCatalogOutlineLeftText(outlineLeft);
    // The space goes in only when both texts exist. Otherwise joining them yields the one that is
    // there, or an empty string when neither is.
    return first.isEmpty() || second.isEmpty() ? first + second : first + QLatin1Char(' ') + second;
}

// The two causes use different arguments. The plain stop text appends `unfinished` as its own
// paragraph and ignores the numbers, while the memory text uses the numbers and leaves
// `unfinished` out, so a caller that wants both must add it. An estimate of 12,340,000 points
// reads "12.3 million", and the buffer is rounded to whole metres.
QString tarvikCatalogParallelStopReason(bool memoryFailure, std::uint64_t atATime, std::uint64_t tileId,
                                        std::uint64_t tilePoints, double buffer, const QString& unfinished)
{
    if (!memoryFailure)
        return QStringLiteral("The Catalog stopped during its parallel stage, and no final product was written. The "
                              "tiles it did not finish are marked on the map.") +
               (unfinished.isEmpty() ? QString() : QStringLiteral("\n\n") + unfinished);
    return QStringLiteral("The Catalog ran out of memory while processing the tiles %1 at a time.\n\nTile %2 needed "
                          "about %3 million points in memory at once (its core plus the %4 m analysis buffer). This "
                          "is the tile size, not a problem with your data: the same survey processes with smaller "
                          "tiles.\n\nUse a smaller tile size, or process fewer tiles at a time, then run it again. "
                          "Your source files were not changed.")
        .arg(atATime)
        .arg(tileId)
        .arg(QString::number(static_cast<double>(tilePoints) / 1e6, 'f', 1))
        .arg(QString::number(buffer, 'f', 0));
}

QString tarvikCatalogNotReadLine(std::size_t tiles)
{
    return QStringLiteral("Catalog: %1 tile(s) finished by the parallel stages are not read again; their products "
                          "come from the parallel step.")
        .arg(tiles);
}

} // namespace tarvik
