/*
 * Keeps an order of point indices whose prefixes are spread over the cloud, and decides how long a
 * prefix to draw. build sorts the points along the Morton curve and takes the midpoints of ever
 * finer slices. updateBudget then moves budget towards a target set by camera distance and frame
 * time until hold freezes it at heldBudget; restartSettleClock releases it. build must come first,
 * since updateBudget does nothing on an empty order.
 */
#include "lod/progressive_point_order.h"

#include "lod/detail/morton_keys.h"
#include "lod/parallel_sort.h"
#include "lod/point_lod_index.h"
#include "runtime/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

namespace tarvik {

std::int64_t progressiveClockNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// floor(j * n / slices) without overflow for any n that fits in memory.
std::uint64_t slice_bound(std::uint64_t j, std::uint64_t n, std::uint64_t slices)
{
    // For n = 10 and 4 slices the bounds are 0, 2, 5, 7 and 10, so neighbouring slices meet
    // without gap or overlap.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(j) * n / slices);
}

} // namespace

void ProgressivePointOrder::build(std::span<const Point> points)
{
    order.clear();
    const std::uint64_t n = points.size();
    order.reserve(n);
    if (n == 0 || n >= kLodMaxOrderedPoints) {
        // Beyond the entries' reach nothing is ordered, as for an empty set.
        budget = 0;
        return;
    }
    if (n <= kProgressiveIdentityLimit) {
        for (std::uint64_t i = 0; i < n; ++i)
            order.push_back(static_cast<LodPointIndex>(i));
        budget = n;
        smoothedFrameMs = 16.67;
        restartSettleClock();
        // Must follow restartSettleClock, which clears hold.
        hold = true;
        heldBudget = n;
        return;
    }

    const lod::detail::Box3 box = lod::detail::finite_bounds(points, {});
    std::vector<LodSortKey> sorted(n);
    lod::detail::morton_sort_keys(points, {}, box, sorted.data());
    lod::parallel_sort(sorted, std::less<LodSortKey>());

    // Flags by position on the curve rather than by point index: the same
    // points, but the reads stay near each other within a level.
    std::vector<std::uint8_t> taken(n, 0);
    // Taking n = 10 for illustration, level 0 picks position 5, level 1 picks 2 and 7, and level 2
    // picks 1, 3, 6 and 8. Midpoints can recur at finer levels, hence the taken flags. Capping
    // slices at n makes the last level's slices one position wide.
    for (int level = 0; level <= 62 && order.size() < n; ++level) {
        const std::uint64_t slices = std::min<std::uint64_t>(n, std::uint64_t(1) << level);
        for (std::uint64_t j = 0; j < slices; ++j) {
            const std::uint64_t lo = slice_bound(j, n, slices);
            const std::uint64_t hi = slice_bound(j + 1, n, slices);
            if (lo >= hi)
                continue;
            const std::uint64_t pos = lo + (hi - lo) / 2;
            if (!taken[pos]) {
                taken[pos] = 1;
                order.push_back(static_cast<LodPointIndex>(lodSortKeyIndex(sorted[pos])));
            }
        }
        if (slices == n)
            break;
    }
    // Every position is a slice midpoint at the finest level, so this only
    // guards the order's completeness.
    for (std::uint64_t pos = 0; pos < n && order.size() < n; ++pos)
        if (!taken[pos])
            order.push_back(static_cast<LodPointIndex>(lodSortKeyIndex(sorted[pos])));

    budget = std::min<std::uint64_t>(n, kProgressiveStartBudget);
    smoothedFrameMs = 16.67;
    changeClock = stepClock = progressiveClockNow();
    hold = false;
}

void ProgressivePointOrder::restartSettleClock()
{
    changeClock = stepClock = progressiveClockNow();
    hold = false;
}

void ProgressivePointOrder::updateBudget(double frameMs, float zoom, float reference,
                                         const PointBudgetSettings& settings)
{
    const std::uint64_t n = order.size();
    if (n == 0)
        return;
    const std::uint64_t lo = std::min(n, settings.minBudget);
    // The max with lo keeps hi >= lo, which the clamps and the unsigned hi - lo rely on.
    const std::uint64_t hi = std::min(n, std::max(settings.maxBudget, lo));
    if (!settings.adaptive) {
        budget = heldBudget = hi;
        hold = true;
        return;
    }
    const std::int64_t now = progressiveClockNow();
    const double sinceChange = static_cast<double>(now - changeClock) / 1e9;
    // A frame time or camera distance that is not a number (a broken timer or
    // camera) must not stick in the smoothing or reach the integer casts.
    const double frame = std::isfinite(frameMs) ? frameMs : settings.targetFrameMs;
    // A jump from 16.67 to 50 ms moves the average only to about 18.67, so one slow frame barely
    // counts.
    smoothedFrameMs = 0.06 * std::max(frame, 0.1) + 0.94 * smoothedFrameMs;
    if (!std::isfinite(smoothedFrameMs))
        smoothedFrameMs = settings.targetFrameMs;

    const float ratio = std::max(zoom / std::max(reference, 0.001f), 0.12f);
    // The full range is used up to 1.35 times the reference distance; at 2.7 times, f is 0.5 and
    // 0.5^1.15 gives about 45 % of it.
    float f = std::clamp(1.35f / ratio, 0.04f, 1.0f);
    if (!std::isfinite(f))
        f = 1.0f;
    std::uint64_t want = lo + static_cast<std::uint64_t>(static_cast<double>(hi - lo) * std::pow(static_cast<double>(f), 1.15));

    // want is computed afresh on each call, so these cuts do not compound. A 16 ms target cuts it
    // to 82 % above 20 ms and to 93 % above 17.28 ms.
    if (settings.frameTimeControl && !hold) {
        if (smoothedFrameMs > 1.25 * settings.targetFrameMs)
            want = std::max(lo, static_cast<std::uint64_t>(static_cast<double>(want) * 0.82));
        else if (smoothedFrameMs > 1.08 * settings.targetFrameMs)
            want = std::max(lo, static_cast<std::uint64_t>(static_cast<double>(want) * 0.93));
    }
    want = std::clamp(want, lo, hi);

    if (hold) {
        budget = heldBudget;
        return;
    }
    if (!settings.progressive) {
        hold = true;
        heldBudget = want;
        budget = want;
    } else if (sinceChange < 0.3) {
        // Early after a change the budget goes only a third of the way: lo 100,000 and want
        // 1,000,000 give 400,000.
        budget = lo + (want - lo) / 3;
    } else if (static_cast<double>(now - stepClock) / 1e9 >= std::max(settings.stepIntervalSeconds, 0.08)) {
        stepClock = now;
        const std::uint64_t cur = budget;
        const std::uint64_t gap = want > cur ? want - cur : cur - want;
        // Settles when the gap is small or the time is up. Otherwise the gap is halved, so for a
        // want of 1,000,000 the budget moves from 400,000 to 700,000 and then 850,000.
        if (gap <= std::max<std::uint64_t>(want / 80, 2048) || sinceChange >= std::max(settings.settleSeconds, 0.35)) {
            hold = true;
            heldBudget = want;
            budget = want;
        } else if (cur < want) {
            budget = std::min(want, cur + std::max<std::uint64_t>((want - cur) / 2, 8192));
        } else {
            const std::uint64_t step = std::max<std::uint64_t>((cur - want) / 2, 4096);
            // Testing cur <= step first keeps the unsigned cur - step from wrapping.
            budget = cur <= step ? want : std::max(want, cur - step);
        }
    }
    budget = std::clamp(budget, lo, hi);
}

} // namespace tarvik
