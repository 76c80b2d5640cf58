/*
 * Turns what worker threads tell about a tile's pipeline stages into states of the workflow
 * editor's nodes. Workers write to a mutex-guarded record through enter and report; the window's
 * thread takes a copy of one tile's stages and paints it onto the graph, using a single table that
 * maps stages to tools in both directions. A queue in start order decides which tile is painted: a
 * tile has to be announced with started before ended can close it, and show then plays the closed
 * tiles through and stays on the first open one.
 */
#include "catalog_ui/catalog_stage_nodes.h"

#include <algorithm>

#include "workflow/catalog_node_progress.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// run_state holds plain numbers, and the workspace code writes 0, 3 and 5 as literals, so these
// values have to stay equal to those.
constexpr std::int32_t kNodePending = 0;
constexpr std::int32_t kNodeComplete = 3;
constexpr std::int32_t kNodeFailed = 4;
constexpr std::int32_t kNodeSkipped = 5;

// The tools of each stage, the first giving the stage its name. A tool with
// two codes lists both; the second slot repeats the first otherwise.
struct StageTools {
    WorkflowTaskType first;
    WorkflowTaskType second;
    bool holds(WorkflowTaskType type) const { return type == first || type == second; }
};

// The one table behind the stage and tool lookups here. A new stage needs a case, and the stage
// count in the header must still cover it.
StageTools stageTools(CatalogPipelineStage stage)
{
    using T = WorkflowTaskType;
    switch (stage) {
    case CatalogPipelineStage::Ground: return {T::GroundFiltering, T::GroundFiltering};
    case CatalogPipelineStage::Dtm: return {T::Dtm, T::DtmAlias};
    case CatalogPipelineStage::Normalize: return {T::HeightNormalization, T::HeightNormalizationAlias};
    case CatalogPipelineStage::Chm: return {T::Chm, T::ChmTerrain};
    case CatalogPipelineStage::Classification: return {T::Classification, T::Classification};
    case CatalogPipelineStage::GridMetrics: return {T::GridMetrics, T::GridMetrics};
    case CatalogPipelineStage::Trees: return {T::TreeDetection, T::TreeDetection};
    case CatalogPipelineStage::Noise: return {T::NoiseRemoval, T::NoiseRemoval};
    case CatalogPipelineStage::Homogenize: return {T::HomogenizeDensity, T::HomogenizeDensity};
    case CatalogPipelineStage::Voxels: return {T::VoxelMetrics, T::VoxelMetrics};
    }
    // Reached only for a value outside the listed stages, since every case returns.
    return {T::GroundFiltering, T::GroundFiltering};
}

bool isInputNode(WorkflowTaskType type)
{
    return type == WorkflowTaskType::InputLas || type == WorkflowTaskType::InputVector ||
           type == WorkflowTaskType::InputRaster || type == WorkflowTaskType::InputFieldTable ||
           type == WorkflowTaskType::InputProduct;
}

// Guards both the index into the tiles and the bit shifts by stage. The tile is unsigned, so only
// its upper bound needs a test: with 3 tiles, 2 passes and 3 does not.
bool validStage(std::uint64_t tile, std::size_t tiles, CatalogPipelineStage stage)
{
    const int s = static_cast<int>(stage);
    return tile < tiles && s >= 0 && s < kCatalogPipelineStages;
}

} // namespace

WorkflowNode* tarvikCatalogStageNode(WorkflowGraph& graph, CatalogPipelineStage stage)
{
    const StageTools tools = stageTools(stage);
    // Graph order decides: of two enabled nodes for the same tool only the first is returned, and
    // a disabled one is passed over. The pointer refers into graph.nodes and lasts only as long as
    // that container is not changed.
    for (WorkflowNode& node : graph.nodes)
        if (node.enabled && tools.holds(node.type))
            return &node;
    return nullptr;
}

const WorkflowNode* tarvikCatalogStageNode(const WorkflowGraph& graph, CatalogPipelineStage stage)
{
    // Casting const away is sound because the other overload only reads the graph, and the result
    // becomes const again on return.
    return tarvikCatalogStageNode(const_cast<WorkflowGraph&>(graph), stage);
}

WorkflowTaskType tarvikCatalogStageTool(CatalogPipelineStage stage)
{
    return stageTools(stage).first;
}

std::optional<CatalogPipelineStage> tarvikCatalogNodeStage(WorkflowTaskType type)
{
    // Searches the table backwards, so either code of a tool finds its stage; DtmAlias gives Dtm,
    // for example. Types that no stage lists, such as the inputs, give nullopt.
    for (int s = 0; s < kCatalogPipelineStages; ++s)
        if (stageTools(static_cast<CatalogPipelineStage>(s)).holds(type))
            return static_cast<CatalogPipelineStage>(s);
    return std::nullopt;
}

bool tarvikCatalogStageReusedMessage(const std::string& message)
{
    // The match is case-sensitive: "Reused" counts, "reused" does not. Changing the wording of the
    // messages would lose the mark.
    return message.find("Reused") != std::string::npos;
}

CatalogTileStageRecord::CatalogTileStageRecord(std::size_t tiles) : tiles_(tiles) {}

void CatalogTileStageRecord::enter(std::uint64_t tile, CatalogPipelineStage stage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validStage(tile, tiles_.size(), stage))
        return;
    CatalogTileStages& t = tiles_[tile];
    t.current = static_cast<int>(stage);
    // Bits are only ever added, so earlier stages stay known after the tile moves on. A stage with
    // value 2 adds 4.
    t.entered |= 1u << t.current;
}

void CatalogTileStageRecord::report(std::uint64_t tile, CatalogPipelineStage stage, int percent,
                                    const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validStage(tile, tiles_.size(), stage))
        return;
    CatalogTileStages& t = tiles_[tile];
    const int s = static_cast<int>(stage);
    // A stage read back without being entered (the DTM-only rerun reads the
    // ground mask beside its DTM) still counts as the tile's.
    if (t.current < 0 || !(t.entered & (1u << s)))
        t.current = s;
    t.entered |= 1u << s;
    t.reported |= 1u << s;
    // The percent never falls: reports of 40, 30 and 120 are kept as 40, 40 and 100.
    t.percent[static_cast<std::size_t>(s)] = std::max(t.percent[static_cast<std::size_t>(s)], std::clamp(percent, 0, 100));
    if (tarvikCatalogStageReusedMessage(message))
        t.reused |= 1u << s;
}

CatalogTileStages CatalogTileStageRecord::stages(std::uint64_t tile) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned as a copy made under the lock, so the window can read it while workers go on
    // reporting. An unknown tile gives an empty record with current -1.
    return tile < tiles_.size() ? tiles_[tile] : CatalogTileStages{};
}

void tarvikBeginCatalogTileNodes(WorkflowGraph& graph, std::int32_t tile, std::int32_t tiles)
{
    // Whole copies are kept, since the call below works on the nodes themselves and the old values
    // are needed afterwards to put the skipped ones back.
    std::vector<WorkflowNode> skipped;
    for (const WorkflowNode& node : graph.nodes)
        if (node.run_state == kNodeSkipped)
            skipped.push_back(node);
    begin_catalog_tile(graph.nodes, tile, tiles);
    for (const WorkflowNode& was : skipped)
        if (WorkflowNode* node = graph.find_node(was.id)) {
            node->run_state = was.run_state;
            node->progress = was.progress;
            node->current_tile = was.current_tile;
            node->tile_count = was.tile_count;
        }
}

void tarvikShowCatalogTileStages(WorkflowGraph& graph, const CatalogTileStages& stages, const CatalogTileNodeEnd* end)
{
    const bool endedOk = end && end->ok;
    // The inputs are finished for the tile once its points are in.
    if (stages.entered != 0 || endedOk)
        for (WorkflowNode& node : graph.nodes)
            if (node.enabled && isInputNode(node.type)) {
                // A reused input is marked complete again, so that its reuse stays visible instead
                // of showing as running at 100.
                if (node.snapshot.reused)
                    mark_catalog_stage_complete(node);
                else
                    set_catalog_tile_progress(node, 100.0f);
            }
    // The nodes whose stages the tile told, shown from its record.
    std::vector<const WorkflowNode*> stageNodes;
    WorkflowNode* atWork = nullptr;
    for (int s = 0; s < kCatalogPipelineStages; ++s) {
        WorkflowNode* node = tarvikCatalogStageNode(graph, static_cast<CatalogPipelineStage>(s));
        const std::uint32_t bit = 1u << s;
        if (!node || !(stages.entered & bit))
            continue;
        // Remembered so that the step nodes handled at the end do not overwrite what is shown
        // here.
        stageNodes.push_back(node);
        if (stages.reused & bit) {
            mark_catalog_stage_complete(*node);
        } else if (s != stages.current || endedOk) {
            // Leaving a stage counts as finishing it: if stage 1 last reported 70 and the tile is
            // now in stage 2, node 1 shows 100. After a good end this holds for the last stage
            // too.
            set_catalog_tile_progress(*node, 100.0f);
        } else {
            atWork = node;
            // A node complete and reused keeps that state until its stage
            // reports work of its own on this tile.
            if ((stages.reported & bit) || node->run_state != kNodeComplete || !node->snapshot.reused)
                set_catalog_tile_progress(*node, static_cast<float>(stages.percent[static_cast<std::size_t>(s)]));
        }
    }
    if (!end)
        return;
    if (!end->ok) {
        // Only the node of the current stage takes the failure, and earlier ones keep what was
        // shown above. The pointer is null when that stage was reused or has no node, and then no
        // node is changed.
        if (atWork)
            atWork->run_state = end->stopped ? kNodePending : kNodeFailed;
        return;
    }
    for (const std::uint32_t id : end->stepNodes) {
        WorkflowNode* node = graph.find_node(id);
        if (!node)
            continue;
        if (end->allReused)
            mark_catalog_stage_complete(*node);
        else if (std::find(stageNodes.begin(), stageNodes.end(), node) == stageNodes.end())
            set_catalog_tile_progress(*node, 100.0f);
    }
}

void CatalogEditorNodeFollow::started(std::size_t tile)
{
    queue_.push_back(Entry{tile, false, std::nullopt});
}

void CatalogEditorNodeFollow::ended(std::size_t tile, CatalogTileNodeEnd end)
{
    // Closes the first open entry of this tile. An end for a tile that was never started is
    // dropped, and an entry that has its end keeps it.
    for (Entry& e : queue_)
        if (e.tile == tile && !e.end) {
            e.end = std::move(end);
            return;
        }
}

bool CatalogEditorNodeFollow::show(WorkflowGraph& graph, const CatalogTileStageRecord& record)
{
    // Tiles that ended since the last refresh are played through in the
    // order they started, so that what they leave (a stage marked reused)
    // stays on the nodes; the first tile still at work is then followed. The
    // ordinal counts the tiles shown rather than those ended by now: a tile
    // that starts and ends between two refreshes keeps its own number.
    bool shown = false;
    while (!queue_.empty()) {
        Entry& e = queue_.front();
        if (!e.begun) {
            // The ordinal is capped at the tile count and is at least 1: with 3 tiles it runs 1,
            // 2, 3 and then stays at 3.
            begun_ = std::min(begun_ + 1, std::max(tiles_, 1));
            tarvikBeginCatalogTileNodes(graph, begun_, tiles_);
            e.begun = true;
        }
        tarvikShowCatalogTileStages(graph, record.stages(e.tile), e.end ? &*e.end : nullptr);
        shown = true;
        // An open tile stays at the front with begun set, so the next refresh updates its nodes
        // without starting them over.
        if (!e.end)
            break;
        // The entry reference is invalid from here on, so the tile has to be shown before it is
        // removed.
        queue_.pop_front();
    }
    return shown;
}

std::optional<std::size_t> CatalogEditorNodeFollow::followed() const
{
    // After show the front is a tile still at work, or the queue is empty. Between refreshes it
    // may be one that has ended but has not been played through.
    if (queue_.empty())
        return std::nullopt;
    return queue_.front().tile;
}

} // namespace tarvik
