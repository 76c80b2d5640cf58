/*
 * Checks the order in which a large point set is thinned and the budget that says how much of that
 * order to draw. build fixes the order and a starting budget; updateBudget then moves the budget
 * once per frame, using the time since the last camera change, the zoom and a smoothed frame time.
 * After a change the budget starts low, is refined in steps and finally held until
 * restartSettleClock releases it. The tests set changeClock and stepClock back from the current
 * time to enter a chosen phase without sleeping. The last test covers the package that bundles
 * this order with the chunk index.
 */
#include "lod/point_lod_index.h"
#include "lod/prebuilt_point_lod.h"
#include "lod/progressive_point_order.h"
#include "lod_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tarvik {
namespace {

using lodtest::is_permutation_of_n;
using lodtest::random_points;

PointBudgetSettings view_settings()
{
    return PointBudgetSettings{}; // the defaults are the 3D view's values
}

// An order of n entries; the budget update reads only its length.
ProgressivePointOrder order_of(std::uint64_t n)
{
    ProgressivePointOrder o;
    o.order.resize(n);
    std::iota(o.order.begin(), o.order.end(), 0);
    return o;
}

// The clock counts nanoseconds. Fractions are written as kSecond * 32 / 100, multiplying first, so
// 320 ms comes out exactly in integers.
constexpr std::int64_t kSecond = 1000000000;

TEST(ProgressivePointOrderBuild, SizeDecidesIdentityAndStartBudget)
{
    struct Case { std::size_t n; std::uint64_t budget; bool held; bool identity; };
    // The start budget is the smaller of the point count and 120,000. Up to 10,000 points the set
    // keeps its input order and is held at full size at once.
    const Case cases[] = {{10000, 10000, true, true}, {10001, 10001, false, false}, {250000, 120000, false, false}};
    for (const Case& c : cases) {
        const auto pts = random_points(c.n, 21);
        ProgressivePointOrder o;
        // A marker value: build must overwrite it when the set is held and leave it alone
        // otherwise.
        o.heldBudget = 5;
        o.build(pts);
        ASSERT_TRUE(is_permutation_of_n(o.order, c.n)) << c.n;
        EXPECT_EQ(o.budget, c.budget) << c.n;
        EXPECT_EQ(o.hold, c.held) << c.n;
        EXPECT_EQ(o.heldBudget, c.held ? c.n : 5u) << c.n;
        EXPECT_DOUBLE_EQ(o.smoothedFrameMs, 16.67);
        std::vector<LodPointIndex> identity(c.n);
        std::iota(identity.begin(), identity.end(), 0);
        EXPECT_EQ(o.order == identity, c.identity) << c.n;
        EXPECT_EQ(PointLodIndex::sortOrder(pts), o.order) << "the catalog's thinning order is the same order";
    }
}

TEST(ProgressivePointOrderBuild, EmptySetKeepsTheBudgetState)
{
    ProgressivePointOrder o = order_of(20);
    o.hold = true;
    o.heldBudget = 9;
    // Differs from the 16.67 that a build of a non-empty set stores, so a reset would show.
    o.smoothedFrameMs = 30.0;
    o.build({});
    EXPECT_TRUE(o.order.empty());
    EXPECT_EQ(o.budget, 0u);
    EXPECT_TRUE(o.hold);
    EXPECT_EQ(o.heldBudget, 9u);
    EXPECT_DOUBLE_EQ(o.smoothedFrameMs, 30.0);
}

TEST(ProgressivePointOrderBuild, MillionPointPrefixCoversEveryCell)
{
    // 100^3 = 1,000,000 lattice points; the first 1,000 entries must reach every
    // cell of a 4 x 4 x 4 split of the box.
    const auto pts = lodtest::grid_points(100);
    ProgressivePointOrder o;
    o.build(pts);
    ASSERT_TRUE(is_permutation_of_n(o.order, pts.size()));
    EXPECT_EQ(o.budget, 120000u);
    std::vector<int> hits(64, 0);
    // A coordinate of exactly 1 would give 4, so it is pulled back into the last cell.
    auto cell = [](float v) { return std::min(3, static_cast<int>(v * 4.0f)); };
    for (std::size_t k = 0; k < 1000; ++k) {
        const Point& p = pts[o.order[k]];
        ++hits[cell(p.x) * 16 + cell(p.y) * 4 + cell(p.z)];
    }
    for (int c = 0; c < 64; ++c)
        EXPECT_GT(hits[c], 0) << "cell " << c;
}

TEST(PointBudget, EmptyOrderChangesNothing)
{
    ProgressivePointOrder o;
    o.budget = 17;
    o.smoothedFrameMs = 40.0;
    // An empty order returns before the frame time is averaged, so even smoothedFrameMs stays at
    // 40.
    o.updateBudget(5.0, 1.0f, 1.0f, view_settings());
    EXPECT_EQ(o.budget, 17u);
    EXPECT_DOUBLE_EQ(o.smoothedFrameMs, 40.0);
}

TEST(PointBudget, SetBelowTheMinimumIsDrawnWholeInEveryState)
{
    const std::int64_t now = progressiveClockNow();
    struct Case { const char* what; bool adaptive; std::int64_t sinceChange; bool hold; double frameMs; float zoom; };
    // Each row reaches a different phase through its clocks and hold flag. With 500,000 points
    // against a minimum of 750,000, the lower and upper limits are both 500,000, so neither the
    // zoom of 50 nor the 40 ms frame can reduce the budget.
    const Case cases[] = {
        {"adaptive off", false, 0, false, 16.0, 1.0f},
        {"moving", true, 0, false, 16.0, 1.0f},
        {"refining far away", true, kSecond * 32 / 100, false, 40.0, 50.0f},
        {"settling", true, kSecond, false, 16.0, 1.0f},
        {"held", true, kSecond, true, 16.0, 1.0f},
    };
    for (const Case& c : cases) {
        ProgressivePointOrder o = order_of(500000);
        PointBudgetSettings s = view_settings();
        s.adaptive = c.adaptive;
        o.changeClock = now - c.sinceChange;
        o.stepClock = now - kSecond;
        o.hold = c.hold;
        o.heldBudget = 500000;
        o.budget = 123;
        o.updateBudget(c.frameMs, c.zoom, 1.0f, s);
        EXPECT_EQ(o.budget, 500000u) << c.what;
    }
}

TEST(PointBudget, CameraChangeStartsAtAThirdOfTheSpan)
{
    ProgressivePointOrder o = order_of(3000000);
    o.budget = 2900000;
    o.hold = true;
    o.heldBudget = 2900000;
    o.restartSettleClock();
    EXPECT_FALSE(o.hold);
    // Called straight after the restart, so the budget drops to the lower limit plus a third of
    // the way to the target: 750,000 + 750,000 = 1,500,000, whatever it was before.
    o.updateBudget(16.67, 1.0f, 1.0f, view_settings());
    // lo = 750,000, want = hi = 3,000,000.
    EXPECT_EQ(o.budget, 750000u + (3000000u - 750000u) / 3);
    EXPECT_FALSE(o.hold);
}

TEST(PointBudget, DistanceAndFrameTimeShapeTheTarget)
{
    const std::uint64_t lo = 750000, hi = 3000000;
    auto want_at = [&](float zoom, double smoothed) {
        ProgressivePointOrder o = order_of(hi);
        // The same value is passed as the new frame time, so the moving average stays where it is
        // and the slow-frame factor is predictable.
        o.smoothedFrameMs = smoothed;
        PointBudgetSettings s = view_settings();
        s.progressive = false; // the budget is then the target itself
        o.updateBudget(smoothed, zoom, 1.0f, s);
        EXPECT_TRUE(o.hold);
        EXPECT_EQ(o.heldBudget, o.budget);
        return o.budget;
    };
    // The fraction of the span shrinks with distance: 1.35 / 2.7 = 0.5, and 0.5 to the power 1.15
    // is about 0.451, so the target is near 1,764,000. The float and double steps follow the
    // expected formula closely because the result is truncated to a whole number and compared
    // exactly.
    const float f = std::clamp(1.35f / std::max(2.7f / 1.0f, 0.12f), 0.04f, 1.0f);
    const std::uint64_t half = lo + static_cast<std::uint64_t>(static_cast<double>(hi - lo) * std::pow(static_cast<double>(f), 1.15));
    EXPECT_NEAR(f, 0.5f, 1e-6f);
    EXPECT_EQ(want_at(2.7f, 16.67), half);
    // The ratio is raised to at least 0.12, and 1.35 / 0.12 exceeds 1, so the fraction is capped
    // and the whole set is wanted. A ratio of 1.35 is the farthest that still gives 1.
    EXPECT_EQ(want_at(0.01f, 16.67), hi);
    EXPECT_EQ(want_at(1.35f, 16.67), hi);
    // Very far away the span never drops below 4 % (before the power).
    EXPECT_EQ(want_at(1000.0f, 16.67),
              lo + static_cast<std::uint64_t>(static_cast<double>(hi - lo) * std::pow(static_cast<double>(0.04f), 1.15)));
    // Slow frames cut this frame's target, never below lo.
    EXPECT_EQ(want_at(2.7f, 21.0), std::max(lo, static_cast<std::uint64_t>(static_cast<double>(half) * 0.82)));
    EXPECT_EQ(want_at(2.7f, 18.5), std::max(lo, static_cast<std::uint64_t>(static_cast<double>(half) * 0.93)));
    // At 4 % the target is about 805,500; times 0.82 it would be about 660,500, below the lower
    // limit, so the limit applies.
    EXPECT_EQ(want_at(1000.0f, 21.0), lo);
}

TEST(PointBudget, FrameTimeOfZeroCountsAsATenthOfAMillisecond)
{
    ProgressivePointOrder o = order_of(20000);
    o.smoothedFrameMs = 10.0;
    o.updateBudget(0.0, 1.0f, 1.0f, view_settings());
    // The new frame weighs 6 % and the old average 94 %: 0.006 + 9.4 = 9.406.
    EXPECT_DOUBLE_EQ(o.smoothedFrameMs, 0.06 * 0.1 + 0.94 * 10.0);
}

TEST(PointBudget, NonFiniteFrameTimeOrZoomKeepsTheBudgetUsable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ProgressivePointOrder o = order_of(3000000);
    PointBudgetSettings s = view_settings();
    s.progressive = false;
    // A NaN that entered the moving average would stay in it for all later frames, and a NaN
    // target has no integer value. Both inputs are therefore bad at once here.
    o.updateBudget(nan, std::numeric_limits<float>::quiet_NaN(), 1.0f, s);
    EXPECT_TRUE(std::isfinite(o.smoothedFrameMs));
    EXPECT_EQ(o.budget, 3000000u);
}

TEST(PointBudget, RefiningStepsGrowShrinkWaitAndSettle)
{
    const std::uint64_t lo = 750000, hi = 3000000;
    struct Case {
        const char* what;
        std::int64_t sinceChange, sinceStep;
        std::uint64_t budget;
        float zoom;
        std::uint64_t expected;
        bool held;
    };
    const float f = std::clamp(1.35f / 2.7f, 0.04f, 1.0f);
    const std::uint64_t far_want = lo + static_cast<std::uint64_t>(static_cast<double>(hi - lo) * std::pow(static_cast<double>(f), 1.15));
    // With 320 ms since the change the budget is still being refined, and at 360 ms it settles. A
    // step needs enough time since the last one: 100 ms suffices, 10 ms does not. Growing from
    // 750,000 covers half the gap of 2,250,000 and reaches 1,875,000; a gap of only 2,000 is
    // closed at once and held.
    const Case cases[] = {
        {"grow by half the gap", kSecond * 32 / 100, kSecond / 10, lo, 1.0f, lo + (hi - lo) / 2, false},
        {"grow by half of a smaller gap", kSecond * 32 / 100, kSecond / 10, hi - 40000, 1.0f, hi - 40000 + 20000, false},
        {"wait for the step interval", kSecond * 32 / 100, kSecond / 100, lo, 1.0f, lo, false},
        {"shrink by half the gap", kSecond * 32 / 100, kSecond / 10, hi, 2.7f, hi - (hi - far_want) / 2, false},
        {"close enough settles", kSecond * 32 / 100, kSecond / 10, hi - 2000, 1.0f, hi, true},
        {"settle time reached", kSecond * 36 / 100, kSecond / 10, lo, 1.0f, hi, true},
    };
    for (const Case& c : cases) {
        ProgressivePointOrder o = order_of(hi);
        // Read again for each case, so the time spent on earlier cases cannot push this one past
        // the settle time.
        const std::int64_t now = progressiveClockNow();
        o.changeClock = now - c.sinceChange;
        o.stepClock = now - c.sinceStep;
        o.budget = c.budget;
        o.updateBudget(16.67, c.zoom, 1.0f, view_settings());
        EXPECT_EQ(o.budget, c.expected) << c.what;
        EXPECT_EQ(o.hold, c.held) << c.what;
        if (c.held)
            EXPECT_EQ(o.heldBudget, c.expected) << c.what;
    }

    // Small gaps still grow by at least 8,192 points and shrink by 4,096.
    PointBudgetSettings small = view_settings();
    small.minBudget = 1000;
    struct Small { std::uint64_t n, budget; float zoom; std::uint64_t expected; };
    const std::uint64_t small_want = 1000 + static_cast<std::uint64_t>(99000.0 * std::pow(static_cast<double>(f), 1.15));
    // Half the gap would be 5,000 and 3,000 here, so the minimum steps apply: 90,000 grows to
    // 98,192, and the shrinking budget loses 4,096. Both stop short of their targets, so neither
    // is held yet.
    const Small smalls[] = {{100000, 90000, 1.0f, 98192}, {100000, small_want + 6000, 2.7f, small_want + 6000 - 4096}};
    for (const Small& c : smalls) {
        ProgressivePointOrder o = order_of(c.n);
        const std::int64_t now = progressiveClockNow();
        o.changeClock = now - kSecond * 32 / 100;
        o.stepClock = now - kSecond / 10;
        o.budget = c.budget;
        o.updateBudget(16.67, c.zoom, 1.0f, small);
        EXPECT_EQ(o.budget, c.expected);
        EXPECT_FALSE(o.hold);
    }
}

TEST(PointBudget, HeldBudgetIgnoresZoomAndSlowFramesUntilTheNextChange)
{
    ProgressivePointOrder o = order_of(3000000);
    o.hold = true;
    o.heldBudget = 2000000;
    o.changeClock = progressiveClockNow() - kSecond;
    o.updateBudget(100.0, 50.0f, 1.0f, view_settings());
    EXPECT_EQ(o.budget, 2000000u);
    o.restartSettleClock();
    o.updateBudget(16.67, 50.0f, 1.0f, view_settings());
    // At zoom 50 the fraction sits at its 4 % floor, so the released budget falls close to the
    // lower limit of 750,000.
    EXPECT_LT(o.budget, 2000000u);
}

TEST(PointBudget, AdaptiveOffDrawsTheMaximumAndHolds)
{
    ProgressivePointOrder o = order_of(1000000);
    PointBudgetSettings s = view_settings();
    s.adaptive = false;
    s.minBudget = 1000;
    s.maxBudget = 800000;
    o.updateBudget(100.0, 50.0f, 1.0f, s);
    // The slow frame and the far zoom would both lower an adaptive budget; with adaptive off only
    // the maximum counts, limited by the size of the set.
    EXPECT_EQ(o.budget, 800000u);
    EXPECT_EQ(o.heldBudget, 800000u);
    EXPECT_TRUE(o.hold);
}

TEST(PointBudget, MinimumAboveMaximumStaysWithinTheSet)
{
    ProgressivePointOrder o = order_of(2000000);
    PointBudgetSettings s = view_settings();
    s.minBudget = 1500000;
    s.maxBudget = 1000;
    o.updateBudget(16.67, 1.0f, 1.0f, s);
    // The minimum wins over a smaller maximum, and the result still fits in the 2,000,000 points.
    EXPECT_EQ(o.budget, 1500000u);
}

TEST(PrebuiltPointLod, HoldsTheViewsIndexAndOrderForItsArray)
{
    const auto pts = random_points(30000, 23);
    PrebuiltPointLod pre;
    pre.build(pts);
    PointLodIndex index;
    index.build(pts, {}, 8192, 10);
    ProgressivePointOrder order;
    order.build(pts);
    EXPECT_EQ(pre.index.order, index.order);
    EXPECT_EQ(pre.index.chunks.size(), index.chunks.size());
    EXPECT_EQ(pre.order.order, order.order);
    EXPECT_EQ(pre.order.budget, 120000u > pts.size() ? pts.size() : 120000u);
    // A match means the same array address and the same count; the points themselves are not
    // compared, so the equal copy below is refused.
    EXPECT_TRUE(pre.matches(pts.data(), pts.size()));
    EXPECT_FALSE(pre.matches(pts.data(), pts.size() - 1));
    const auto copy = pts;
    EXPECT_FALSE(pre.matches(copy.data(), copy.size()));

    // The view takes the package over by move.
    PointLodIndex taken = std::move(pre.index);
    EXPECT_EQ(taken.order, index.order);
}

} // namespace
} // namespace tarvik
