/*
 * Turns the percents that engine threads report for a stage into one share of a tile's step chain,
 * along with the label text and a refresh decision for the polling side. The chain comes from the
 * workflow's node steps or from the run options and is fixed at construction. Each tile owns one
 * slot, found by its index; report() fills the slot and poll() reads it under the same mutex,
 * matching the two by stage.
 */
#include "catalog_ui/catalog_tile_step_progress.h"

#include <algorithm>

#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_stage_nodes.h"
#include "catalog_ui/catalog_tile_progress.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {

std::vector<CatalogPipelineStage> catalog_tile_stage_chain(const CatalogTerrainPipelineOptions& options)
{
    std::vector<CatalogPipelineStage> chain{CatalogPipelineStage::Ground};
    if (options.products == "ground")
        return chain;
    chain.push_back(CatalogPipelineStage::Dtm);
    if (options.products != "terrain")
        return chain;
    chain.push_back(CatalogPipelineStage::Normalize);
    if (options.chm)
        chain.push_back(CatalogPipelineStage::Chm);
    return chain;
}

CatalogTileStepChain catalog_tile_stage_chain(const WorkflowGraph& graph)
{
    CatalogTileStepChain chain;
    for (const CatalogTileStep& step : tarvikCatalogTileSteps(&graph, CatalogPipelineTileResult{})) {
        const WorkflowNode* node = graph.find_node(step.node_id);
        // A step without a stage still takes an entry and so widens the chain: with four entries
        // the steps start at 0, 25, 50 and 75, whichever of them have a stage.
        chain.push_back(node ? tarvikCatalogNodeStage(node->type) : std::nullopt);
    }
    return chain;
}

CatalogTileStepChain catalog_tile_stage_chain(const WorkflowGraph* graph, const CatalogTerrainPipelineOptions& options)
{
    CatalogTileStepChain chain = graph ? catalog_tile_stage_chain(*graph) : CatalogTileStepChain{};
    // none_of is also true for an empty chain, so a null graph and a graph without steps both fall
    // back to the engine's stages.
    if (std::none_of(chain.begin(), chain.end(), [](const auto& stage) { return stage.has_value(); })) {
        const std::vector<CatalogPipelineStage> engine = catalog_tile_stage_chain(options);
        chain.assign(engine.begin(), engine.end());
    }
    return chain;
}

CatalogTileStepProgress::CatalogTileStepProgress(std::size_t tiles, CatalogTileStepChain chain)
    : chain_(std::move(chain)), slots_(tiles)
{
}

CatalogTileStepProgress::CatalogTileStepProgress(std::size_t tiles, const std::vector<CatalogPipelineStage>& chain)
    : chain_(chain.begin(), chain.end()), slots_(tiles)
{
}

void CatalogTileStepProgress::report(std::uint64_t tile, CatalogPipelineStage stage, int percent,
                                     const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (tile >= slots_.size())
        return;
    Slot& slot = slots_[tile];
    const int p = std::clamp(percent, 0, 100);
    // Percents restart with each stage, so the maximum holds only within one: 40 then 30 stays 40,
    // but 30 for a new stage is stored as 30.
    if (slot.stage != static_cast<int>(stage)) {
        slot.stage = static_cast<int>(stage);
        slot.percent = p;
    } else {
        slot.percent = std::max(slot.percent, p);
    }
    slot.message = message;
    slot.fresh = true;
}

std::optional<CatalogTileStepUpdate> CatalogTileStepProgress::poll(std::uint64_t tile, CatalogPipelineStage stage,
                                                                   std::chrono::steady_clock::time_point now)
{
    // A stage several nodes share (two classification nodes) counts from
    // its first node: the engine runs them one after another in it.
    const auto at = std::find(chain_.begin(), chain_.end(), std::optional<CatalogPipelineStage>(stage));
    // chain_ does not change after construction, so the search above needs no lock; the slots do.
    std::lock_guard<std::mutex> lock(mutex_);
    if (tile >= slots_.size() || at == chain_.end())
        return std::nullopt;
    Slot& slot = slots_[tile];
    const int steps = static_cast<int>(chain_.size());
    const int index = static_cast<int>(at - chain_.begin());
    // The stage was found, so steps is at least 1 here. The division rounds down: the third of
    // three steps starts at 66.
    const int base = index * 100 / steps;
    // Reports of a stage the loop has not told yet (or has left) count as 0.
    const bool current = slot.stage == static_cast<int>(stage);
    CatalogTileStepUpdate update;
    update.stage = stage;
    const int share = std::max(slot.share, catalog_tile_share(base, steps, current ? slot.percent : 0.0));
    // Only news (a report, a step further) can make a refresh due.
    const bool news = share != slot.share || (current && slot.fresh);
    slot.share = share;
    update.share = share;
    // A report for a stage other than the polled one keeps its fresh mark, so it can still count
    // as news once a poll names that stage.
    if (current) {
        update.message = QString::fromStdString(slot.message).trimmed();
        slot.fresh = false;
    }
    update.refresh = news && catalog_tile_refresh_due(share, slot.refreshedShare, now - slot.refreshedAt);
    if (update.refresh) {
        slot.refreshedShare = update.share;
        slot.refreshedAt = now;
    }
    return update;
}

} // namespace tarvik
