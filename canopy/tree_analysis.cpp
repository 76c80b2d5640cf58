#include "canopy/tree_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>

#include <omp.h>

#include "runtime/cancelled.h"
#include "canopy/tree_structure.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

constexpr std::size_t kCancelPollPoints = 262144;
constexpr float kLowestHeight = -0.35f; // metres below the ground a return may lie and still count

void poll(const TreeAnalysisCancel& cancel)
{
    if (cancel && cancel()) throw forestseg::Cancelled();
}

} // namespace

std::vector<TarvikTreeAttribute> analyze_segmented_trees(const std::vector<Point>& points,
                                                         const std::vector<std::uint32_t>& labels,
                                                         const DTMGrid& terrain, bool heights_normalized,
                                                         const TreeAnalysisParams& settings,
                                                         const TreeAnalysisProgress& progress,
                                                         const TreeAnalysisCancel& cancel)
{
    poll(cancel);

    std::uint32_t tree_count = 0;
    for (const std::uint32_t label : labels) tree_count = std::max(tree_count, label);
    std::vector<std::vector<TreePoint>> trees(tree_count);

    const bool use_terrain = !heights_normalized && terrain.usable();
    const std::size_t walked = std::min(points.size(), labels.size());
    for (std::size_t i = 0; i < walked; ++i) {
        if (i % kCancelPollPoints == 0) poll(cancel);
        const std::uint32_t label = labels[i];
        if (label == 0) continue;
        const Point& p = points[i];
        float h = p.z;
        if (use_terrain) {
            bool ok = false;
            const float ground = terrain.sample_bilinear(p.x, p.y, &ok);
            // Where the terrain has no value the elevation is no height at
            // all; using it would add the ground's elevation to the tree.
            if (!ok || !std::isfinite(ground)) continue;
            h -= ground;
        }
        if (!std::isfinite(h) || h < kLowestHeight) continue;
        trees[label - 1].push_back(TreePoint{p.x, p.y, std::max(h, 0.0f)});
    }

    std::vector<TarvikTreeAttribute> results(tree_count);
    std::atomic<bool> stop{false};
    // Set when worker 0 saw a cancel request: the run then ends cancelled even
    // if the callback has stopped asking by the time the loop is over.
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> done{0};
    TreeMeasurementContext context;
    context.results = &results;
    context.tree_points = &trees;
    context.stop = &stop;
    context.params = &settings;

    std::exception_ptr failure;
    std::mutex failure_mutex;
    const std::int64_t count = static_cast<std::int64_t>(tree_count);
    const std::string of_total = " of " + std::to_string(tree_count) + ": stem, crown and volume metrics";
#pragma omp parallel for schedule(dynamic, 1) num_threads(worker_count())
    for (std::int64_t t = 0; t < count; ++t) {
        if (stop.load()) continue;
        try {
            analyze_one_tree(context, static_cast<std::size_t>(t));
            const std::uint64_t finished = done.fetch_add(1) + 1;
            // Callbacks run on the thread that called us, which is worker 0.
            if (omp_get_thread_num() == 0) {
                if (cancel && cancel()) {
                    cancelled.store(true);
                    stop.store(true);
                }
                if (progress) {
                    const int percent = static_cast<int>(
                        std::floor(static_cast<double>(finished) * 100.0 / std::max<double>(count, 1.0)));
                    progress(percent, "Tree " + std::to_string(finished) + of_total);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
    }
    std::vector<std::vector<TreePoint>>().swap(trees);
    if (failure) std::rethrow_exception(failure);

    if (cancel && cancel()) cancelled.store(true);
    if (cancelled.load()) throw forestseg::Cancelled();
    if (progress) progress(100, "Tree-level structural analysis complete");
    return results;
}

} // namespace tarvik
