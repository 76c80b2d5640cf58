/*
 * Adapts the number of points drawn to the measured frame time and picks which ones survive a
 * thinning. A frame runs updateDetailFeedback before decidePointDrawCount: the first reads the
 * flags and shares the previous frame left in PointDetailState, the second asks
 * animationPointBudget for a limit and then overwrites those flags. The thinning keeps no such
 * state: splitMix64 hashes an index and keepThreshold turns the share into a limit for the hash,
 * so a point kept once is kept again at the same share. The forest helpers at the end treat a
 * radius of 0 as no limit.
 */
#include "view3d/point_detail.h"

#include "scene/scene_model.h"

#include <algorithm>
#include <cmath>

namespace tarvik {

void updateDetailFeedback(PointDetailState& state, double lastFrameMs)
{
    // A full frame only refreshes the cost of drawing everything. Limited frames correct the
    // share, and between 20 and 40 ms nothing changes, which keeps the count from swinging. From
    // 0.3, one frame of 50 ms gives 0.21, one of 10 ms gives 0.345.
    if (state.lastFrameFull) {
        state.budgetFrameMs = lastFrameMs;
    } else if (state.lastFrameLimited) {
        if (lastFrameMs > 40.0)
            state.detailFraction = std::max(0.08, 0.7 * state.detailFraction);
        else if (lastFrameMs < 20.0)
            state.detailFraction = std::min(1.0, 1.15 * state.detailFraction);
    }
}

std::uint64_t animationPointBudget(const PointDetailState& state, std::uint64_t total)
{
    // budgetFrameMs is 0 until a full frame was measured, so a fresh upload gets the whole cloud.
    if (state.budgetFrameMs <= 40.0 || total <= 300'000)
        return total;
    // At 60 ms for a full frame and a share of 0.3, k is 0.15: 10,000,000 points give 1,500,000.
    const double k = std::clamp(30.0 / state.budgetFrameMs * state.detailFraction, 0.0, 1.0);
    const auto share = static_cast<std::uint64_t>(std::floor(static_cast<double>(total) * k));
    return std::min<std::uint64_t>(total, std::max<std::uint64_t>(300'000, share));
}

std::uint64_t fullDetailLimit(bool thresholdAuto, std::uint64_t thresholdPoints)
{
    return thresholdAuto ? 15'000'000 : std::max<std::uint64_t>(thresholdPoints, 1'000'000);
}

std::uint64_t decidePointDrawCount(PointDetailState& state, const PointDrawInputs& in)
{
    const std::uint64_t n = in.total;
    const std::uint64_t floorCount = std::max(in.minPointBudget, kDetailFloorPoints);
    const bool full = !in.playing && n <= in.fullDetailLimit && !in.walkerMoving && !in.heavyForest &&
                      !(in.shaderPath && in.quickClipDrawing);
    std::uint64_t d = n;
    bool reduced = false;
    bool limited = false;
    if (full) {
        state.motionFraction = 1.0;
    } else {
        d = std::min(n, in.adaptive ? in.scheduleBudget : n);
        if (in.moving && n > in.minPointBudget) {
            // A 50 ms frame asks for a factor of 0.67, but the step stops at 0.78, so a share of
            // 0.35 falls to 0.273; one odd frame cannot make the count jump.
            const double r = std::clamp(33.3 / std::max(in.lastFrameMs, 1.0), 0.78, 1.12);
            state.motionFraction = std::clamp(r * state.motionFraction, 0.04, 0.85);
            const auto share = static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * state.motionFraction));
            d = std::min(n, std::max(std::min(n, in.minPointBudget), share));
            reduced = true;
        } else if (in.scheduleSettled) {
            state.motionFraction = std::min(1.0, state.motionFraction + 0.15);
        }
    }
    reduced = reduced || in.moving || in.quickClipDrawing || in.walkerMoving;

    const std::uint64_t animationBudget = animationPointBudget(state, n);
    if (in.playing) {
        d = n;
        if (n > in.fullDetailLimit || in.heavyForest) {
            d = std::min(n, std::max<std::uint64_t>(animationBudget, 800'000));
            limited = true;
        }
        state.smoothedDrawCount = static_cast<std::int64_t>(d);
    } else if (reduced && (n > 6'000'000 || animationBudget < n)) {
        // For n = 10,000,000 with a budget of n and a floor of 3,000,000, m is 3,000,000. The
        // smoothed count stores m, not the possibly smaller d, so the growth after the motion
        // starts from there.
        const std::uint64_t m = std::min(animationBudget, n > 6'000'000 ? floorCount : n);
        d = std::min(d, m);
        state.smoothedDrawCount = static_cast<std::int64_t>(m);
        limited = true;
    } else {
        d = n;
        if (n > floorCount) {
            // Detail returns by 35% a frame, as 3,000,000, 4,050,000, 5,467,500, until n is
            // reached.
            const auto grown = static_cast<std::uint64_t>(
                std::floor(1.35 * static_cast<double>(std::max<std::int64_t>(state.smoothedDrawCount, 0))));
            d = std::min(n, std::max(floorCount, grown));
            state.smoothedDrawCount = static_cast<std::int64_t>(d);
        }
    }
    if (in.heavyForest) {
        d = std::min<std::uint64_t>(d, 1'500'000);
        state.smoothedDrawCount = static_cast<std::int64_t>(d);
        limited = true;
    }
    // A playing frame never counts as full, so its time does not replace budgetFrameMs.
    state.lastFrameFull = d >= n && !in.playing;
    state.lastFrameLimited = limited;
    return d;
}

std::uint64_t progressivePrefixCount(std::uint64_t n, std::uint64_t d)
{
    // Rounds to the nearest block: 400,000 becomes 524,288.
    const std::uint64_t rounded = (d + kProgressiveDrawBlock / 2) / kProgressiveDrawBlock * kProgressiveDrawBlock;
    return std::min(n, std::max(kProgressiveDrawBlock, rounded));
}

std::uint64_t splitMix64(std::uint64_t value)
{
    std::uint64_t z = value + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace {

// floor(g x 2^64) for g in [0, 1).
std::uint64_t keepThreshold(double g)
{
    // Written as a negation so that NaN also gives 0.
    if (!(g > 0.0))
        return 0;
    const long double t = static_cast<long double>(g) * 18446744073709551616.0L;
    if (t >= 18446744073709551615.0L)
        return ~std::uint64_t(0);
    return static_cast<std::uint64_t>(t);
}

} // namespace

bool thinningKeeps(std::uint64_t index, double g)
{
    if (g >= 1.0)
        return true;
    return splitMix64(index) <= keepThreshold(g);
}

double fixedPathKeepShare(std::uint64_t n, std::uint64_t fullLimit, std::uint64_t maxPointBudget, bool moving,
                          double motionFraction)
{
    if (n <= fullLimit)
        return 1.0;
    if (moving)
        return std::clamp(motionFraction, 0.05, 0.8);
    return std::min(1.0, static_cast<double>(maxPointBudget) / static_cast<double>(n));
}

std::vector<std::uint32_t> sampleVisibleIndices(VisibleSampleCache& cache, std::span<const std::uint32_t> visible,
                                                std::int64_t uploadCount, std::uint64_t minPointBudget,
                                                std::uint64_t drawCount, std::uint64_t total)
{
    // The count is rounded to steps of a twentieth of the total, so small changes still hit the
    // cache: of 10,000,000 points, 1,700,000 becomes a target of 1,500,000.
    const std::uint64_t s = std::max<std::uint64_t>(1, total / 20);
    const std::uint64_t half = drawCount + s / 2;
    const std::uint64_t target = std::min(total, std::max(s, half - half % s));
    if (cache.upload == uploadCount && cache.total == static_cast<std::int64_t>(total) &&
        cache.target == static_cast<std::int64_t>(target) && !cache.indices.empty())
        return cache.indices;
    const double g = total > 0 ? std::clamp(static_cast<double>(drawCount) / static_cast<double>(total), 0.0, 1.0)
                               : 1.0;
    if (g >= 1.0 || visible.size() <= minPointBudget)
        return {visible.begin(), visible.end()};
    const std::uint64_t threshold = keepThreshold(g);
    std::vector<std::uint32_t> kept;
    kept.reserve(static_cast<std::size_t>(static_cast<double>(visible.size()) * g) + 16);
    // Hashes the position in the subset, not the point's own index.
    for (std::size_t j = 0; j < visible.size(); ++j)
        if (splitMix64(j) <= threshold)
            kept.push_back(visible[j]);
    if (kept.empty() && !visible.empty())
        kept.push_back(visible.front());
    cache.indices = kept;
    cache.upload = uploadCount;
    cache.total = static_cast<std::int64_t>(total);
    cache.target = static_cast<std::int64_t>(target);
    return kept;
}

double tarvikForestLodRadius(double modelRadius, double dataScale)
{
    if (!(modelRadius > 0.0))
        return 0.0;
    // With a data scale of 100, a radius under 25 counts as none.
    if (dataScale > 0.0 && modelRadius < std::max(dataScale / 4.0, 1.0))
        return 0.0;
    return modelRadius;
}

double tarvikForestLodRadius(const QtSceneModel& model, double dataScale)
{
    return tarvikForestLodRadius(model.treeDrawDistance, dataScale);
}

bool tarvikWithinRadius(double x1, double y1, double x2, double y2, double radius)
{
    if (radius <= 0.0)
        return true;
    const double dx = x1 - x2;
    const double dy = y1 - y2;
    return dx * dx + dy * dy <= radius * radius;
}

} // namespace tarvik
