/*
 * Plans how many tiles run at once and in what order, and runs them. Per-tile memory estimates
 * feed the worker plan, which fits the worker count to the budget and divides the threads. The
 * tile order follows a Z-shaped curve over the catalog, so tiles close in the order tend to be
 * close on the ground. The worker loop knows only positions from 0 to count - 1; what a position
 * stands for is up to the caller's function.
 */
#include "catalog/catalog_tile_scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <numeric>
#include <thread>

namespace tarvik {

CatalogWorkerPlan plan_catalog_workers(std::int32_t threads_option, std::int32_t workers_option,
                                       std::int32_t hardware_threads, double memory_budget_mb,
                                       const std::vector<std::uint64_t>& estimates)
{
    CatalogWorkerPlan plan;
    plan.threads = threads_option > 0 ? threads_option : std::max(hardware_threads, 1);
    // By default one worker per four threads, from 1 to 4: 2 threads give 1 worker, 12 give 3 and
    // 32 give 4.
    plan.requested_workers = workers_option > 0 ? workers_option : std::clamp(plan.threads / 4, 1, 4);
    plan.budget_bytes = CatalogMemoryGate::budget_from_mib(memory_budget_mb);
    plan.active_workers = plan.requested_workers;
    if (plan.budget_bytes > 0 && !estimates.empty()) {
        std::vector<std::uint64_t> sorted = estimates;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the upper of the two middle values. At least 1, since it is
        // divided by next.
        const std::uint64_t median = std::max<std::uint64_t>(sorted[sorted.size() / 2], 1);
        // A budget of 8 GiB and a median of 1 GiB give 7.04, so 7 workers at most; the clamp keeps
        // the result between 1 and the requested number.
        const double fit = std::floor(0.88 * static_cast<double>(plan.budget_bytes) / static_cast<double>(median));
        const double capped = std::clamp(fit, 1.0, static_cast<double>(plan.requested_workers));
        plan.active_workers = std::max(static_cast<std::int32_t>(capped), 1);
    }
    // More workers than tiles would only idle, and take threads from the
    // tiles that run.
    if (!estimates.empty())
        plan.active_workers =
            static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(plan.active_workers),
                                                              estimates.size()));
    // The divisor is at least 1 here, because the tile count limits it only when there are tiles.
    // 16 threads over 5 workers give 3 each.
    plan.threads_per_worker = std::max(plan.threads / plan.active_workers, 1);
    return plan;
}

std::uint64_t catalog_tile_memory_estimate(const CatalogRect& extent, std::uint64_t points, double buffer,
                                           const CatalogTerrainPipelineOptions& options)
{
    const double w = std::max(extent.max_x - extent.min_x, 1.0);
    const double h = std::max(extent.max_y - extent.min_y, 1.0);
    const double b = std::isfinite(buffer) && buffer > 0.0 ? buffer : 0.0;
    // Scales the point count to the buffered area, assuming even density: a 100 by 100 tile with a
    // buffer of 10 gives 120 * 120 / 10000 = 1.44.
    double area_factor = std::max((w + 2 * b) * (h + 2 * b) / (w * h), 1.0);
    if (!std::isfinite(area_factor))
        area_factor = 1.0;
    const double n = static_cast<double>(points);
    const double buffered = n * area_factor;
    double ground_per_point = 8.0;
    if (!options.use_existing_ground) {
        if (options.ground.algorithm == 0)
            ground_per_point = 30.0;
        else if (options.ground.algorithm == 2)
            ground_per_point = 58.0;
    }
    const double raster = (options.products == "dtm" || options.products == "terrain") ? n * 0.22 * 52.0 : 0.0;
    const double estimate = 13.0 * buffered + ground_per_point * buffered + raster + 16777216.0;
    constexpr double floor_bytes = 50331648.0;
    // Written as a negation so that NaN is caught too; converting a double beyond the 64-bit range
    // would be undefined.
    if (!(estimate < 1.8e19))
        return static_cast<std::uint64_t>(1.8e19);
    return static_cast<std::uint64_t>(std::max(estimate, floor_bytes));
}

std::uint32_t catalog_morton_key(double centre_x, double centre_y, const CatalogRect& e)
{
    double width = e.max_x - e.min_x;
    double height = e.max_y - e.min_y;
    // The negated test also replaces a NaN width, and a flat extent no longer divides by zero.
    if (!(width > 1e-12))
        width = 1e-12;
    if (!(height > 1e-12))
        height = 1e-12;
    auto quantise = [](double v) -> std::uint32_t {
        // NaN and minus infinity go to 0, plus infinity to the top cell.
        if (!std::isfinite(v))
            return v > 0 ? 65535u : 0u;
        const double r = std::round(v); // halves away from zero
        return static_cast<std::uint32_t>(std::clamp(r, 0.0, 65535.0));
    };
    const std::uint32_t qx = quantise((centre_x - e.min_x) / width * 65535.0);
    const std::uint32_t qy = quantise((centre_y - e.min_y) / height * 65535.0);
    std::uint32_t key = 0;
    // Interleaves the bits, x on the even places and y on the odd ones: qx = 3 and qy = 1 give 5 +
    // 2 = 7.
    for (int i = 0; i < 16; ++i) {
        key |= ((qx >> i) & 1u) << (2 * i);
        key |= ((qy >> i) & 1u) << (2 * i + 1);
    }
    return key;
}

std::vector<std::uint64_t> catalog_tile_order(const std::vector<CatalogRect>& extents,
                                              const CatalogRect& catalog_extent)
{
    std::vector<std::uint32_t> keys(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const CatalogRect& t = extents[i];
        keys[i] = catalog_morton_key((t.min_x + t.max_x) * 0.5, (t.min_y + t.max_y) * 0.5, catalog_extent);
    }
    std::vector<std::uint64_t> order(extents.size());
    std::iota(order.begin(), order.end(), 0);
    // Tiles with equal keys keep their index order, so the same extents give the same order on
    // every run.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
    return order;
}

void run_catalog_tile_workers(std::uint64_t count, std::int32_t workers,
                              const std::function<void(std::uint64_t)>& work,
                              const std::function<void(std::uint64_t, const std::string&)>& on_exception)
{
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    auto loop = [&] {
        for (;;) {
            if (stop.load())
                return;
            // The atomic increment hands each position to exactly one worker, and a faster worker
            // simply takes more of them.
            const std::uint64_t position = next.fetch_add(1);
            if (position >= count)
                return;
            try {
                work(position);
            } catch (const std::exception& e) {
                // Runs on the worker's own thread, possibly at the same time as others, and must
                // not throw, as nothing here would catch it. The worker then goes on to the next
                // position.
                on_exception(position, e.what());
            } catch (...) {
                on_exception(position, "Unknown exception while processing the tile.");
            }
        }
    };
    // With a count of 0 one thread still starts and returns at once.
    const std::int32_t n = static_cast<std::int32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(workers, 1)), std::max<std::uint64_t>(count, 1)));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    try {
        for (std::int32_t i = 0; i < n; ++i)
            threads.emplace_back(loop);
    } catch (...) {
        // If a thread cannot be started, those already running finish their current tile and are
        // joined before the exception goes on; destroying a joinable thread would end the program.
        stop.store(true);
        for (std::thread& t : threads)
            t.join();
        throw;
    }
    for (std::thread& t : threads)
        t.join();
}

} // namespace tarvik
