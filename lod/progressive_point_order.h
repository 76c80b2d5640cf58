#pragma once
// Coarse-to-fine order of a point set and the adaptive per-frame point budget.
//
// The order lists every point index so that each prefix is spread evenly over
// the set's space: points are sorted along a Morton curve and taken level by
// level from the midpoints of ever finer slices of that curve. The 3D view draws
// the first `budget` entries; region streaming and the overview cache keep a
// prefix to thin a set to a given count.

#include "lod/point_lod_index.h"
#include "pointcloud/point.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik {

struct PointBudgetSettings {
    bool adaptive = true;          // adapt the budget at all
    bool frameTimeControl = true;  // cut the budget when frames are slow
    bool progressive = true;       // grow the budget in steps after a camera change
    std::uint64_t minBudget = 750000;
    std::uint64_t maxBudget = 30000000;
    double targetFrameMs = 16.67;
    double settleSeconds = 0.32;        // raised to 0.35 s by the update
    double stepIntervalSeconds = 0.08;  // raised to 0.08 s by the update
};

// Sets at most this size are never thinned: identity order, whole budget, held.
inline constexpr std::uint64_t kProgressiveIdentityLimit = 10000;
// Budget of a freshly built order above that size, before the update grows it.
inline constexpr std::uint64_t kProgressiveStartBudget = 120000;

// Steady-clock time in nanoseconds, the clock of the budget fields.
std::int64_t progressiveClockNow();

struct ProgressivePointOrder {
    std::vector<LodPointIndex> order;  // every point index once, coarse to fine
    std::uint64_t budget = 0;          // leading entries of order to draw this frame
    double smoothedFrameMs = 16.67;    // exponentially smoothed frame time
    std::int64_t changeClock = progressiveClockNow(); // last camera change, ns
    std::int64_t stepClock = progressiveClockNow();   // last budget step, ns
    std::uint64_t heldBudget = 0;      // budget kept while held
    bool hold = false;                 // settled until the next camera change

    // Rebuilds the order from the points' own coordinates and resets the budget
    // state; the previous order's memory is reused.
    void build(std::span<const Point> points);

    // Marks a camera change: both clocks restart and a held budget is released.
    void restartSettleClock();

    // Sets `budget` for the coming frame from the last frame time (ms), the
    // camera distance `zoom` relative to `reference`, and the settings.
    void updateBudget(double frameMs, float zoom, float reference, const PointBudgetSettings& settings);
};
static_assert(sizeof(decltype(ProgressivePointOrder::order)::value_type) == 4, "the order keeps 4 bytes a point");

} // namespace tarvik
