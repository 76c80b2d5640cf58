// The stage chain of one buffered tile on a worker of CatalogParallelStages:
// the run's engine reads the tile and computes its stages (Config::
// engineStages); each stage it reports is recorded against the workflow node
// it stands for, the tile's share moves with the stage's percent, and the
// tile ends with one summary line or its one failure line.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "catalog/parallel_stages.h"
#include "runtime/number_text.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

using Clock = std::chrono::steady_clock;

class TileStageRun {
public:
    TileStageRun(CatalogParallelStages& owner, const CatalogParallelTile& tile, std::uint64_t index)
        : o_(owner), cfg_(owner.config_), tile_(tile), index_(index), self_(std::this_thread::get_id())
    {
    }

    bool run();

private:
    void stopCheck() const
    {
        // Only the tile's own thread may throw; an engine's helper threads
        // must never carry the stop out of their parallel region.
        if (std::this_thread::get_id() == self_)
            o_.stopCheck();
    }
    void setProgress(std::int32_t value) { o_.tileProgress_[index_].store(value); }
    void proposeProgress(int percent)
    {
        const double p = std::clamp(percent, 0, 100) / 100.0;
        const auto value = static_cast<std::int32_t>(50 + std::trunc(950.0 * (p + doneStages_) / stageCount_));
        std::atomic<std::int32_t>& slot = o_.tileProgress_[index_];
        std::int32_t current = slot.load();
        while (value > current && !slot.compare_exchange_weak(current, value)) {
        }
    }
    void stageDone(WorkflowTaskType type, double seconds, bool cached);

    CatalogParallelStages& o_;
    const CatalogParallelStages::Config& cfg_;
    const CatalogParallelTile& tile_;
    std::uint64_t index_;
    std::thread::id self_;

    std::int32_t doneStages_ = 0;
    std::int32_t stageCount_ = 1;
    std::vector<std::string> nodeLog_;
};

namespace {

std::string node_label(const WorkflowNode& node)
{
    return node.name.empty() ? std::string(workflow_task_display_name(node.type)) : node.name;
}

} // namespace

bool CatalogParallelStages::runTile(const CatalogParallelTile& tile, std::uint64_t index)
{
    TileStageRun run(*this, tile, index);
    return run.run();
}

// A stage that ended is recorded as the first workflow node of its kind
// (every DTM method stands for the DTM node, every normalisation for the
// Height Normalization node, every CHM for the CHM node, under either code).
void TileStageRun::stageDone(WorkflowTaskType type, double seconds, bool cached)
{
    const WorkflowNode* node = nullptr;
    for (const WorkflowNode& candidate : cfg_.nodes) {
        const bool same = candidate.type == type || (is_dtm_task(type) && is_dtm_task(candidate.type)) ||
                          (is_height_normalization_task(type) && is_height_normalization_task(candidate.type)) ||
                          (is_chm_task(type) && is_chm_task(candidate.type));
        if (same) {
            node = &candidate;
            break;
        }
    }
    if (node) {
        const auto id = static_cast<std::int32_t>(node->id);
        std::lock_guard<std::mutex> lock(o_.mutex_);
        o_.completedStages_.insert({tile_.id, id});
        o_.nodeSeconds_[id] += seconds;
    }
    ++doneStages_;
    setProgress(static_cast<std::int32_t>(50 + std::trunc(950.0 * doneStages_ / stageCount_)));
    const std::string name = node ? node_label(*node) : std::string(workflow_task_display_name(type));
    nodeLog_.push_back(name + " " + format_fixed(seconds, 1) + " s" + (cached ? " (cached)" : ""));
}

bool TileStageRun::run()
{
    const auto start = Clock::now();
    stageCount_ = std::max(1, cfg_.engineStageCount);
    setProgress(0);
    CatalogEngineStageHooks hooks;
    hooks.stopCheck = [this] { stopCheck(); };
    hooks.reserveBytes = [this](std::uint64_t bytes) { return o_.reserveBytes(bytes); };
    hooks.stopRequested = [this] { return o_.stopRequested_.load(); };
    hooks.stageProgress = [this](WorkflowTaskType, int percent) {
        // The stage count done is the tile thread's; an engine's helper
        // threads leave the share to its next report there.
        if (std::this_thread::get_id() == self_)
            proposeProgress(percent);
    };
    hooks.stageDone = [this](WorkflowTaskType type, double seconds, bool cached) { stageDone(type, seconds, cached); };
    std::string failure;
    if (!cfg_.engineStages(tile_, hooks, failure)) {
        // A failure while a stop is pending is the stop.
        stopCheck();
        o_.pushLog(failure);
        return false;
    }
    if (nodeLog_.empty())
        return true;
    std::string joined;
    for (std::size_t i = 0; i < nodeLog_.size(); ++i)
        joined += (i ? ", " : "") + nodeLog_[i];
    o_.pushLog("Tile " + std::to_string(tile_.id) + " | parallel stages | " + joined + " | " +
               format_fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1) + " s");
    return true;
}

} // namespace tarvik
