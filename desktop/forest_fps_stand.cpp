/*
 * Plants a repeatable stand of synthetic trees by walking a square grid and shifting each tree
 * inside its cell, and picks the median of measured frame times. The stand depends only on the
 * given extent and scale, because the seed is fixed and the random draws come in a fixed order.
 */
#include "desktop/forest_fps_stand.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace tarvik {

namespace {

constexpr double kTargetTrees = 7700.0;

// A uniform number in [0, 1) from two successive 32-bit outputs, with the 53
// bits of a double.
double uniform(std::mt19937& random)
{
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    // b fills the upper 32 of the 53 bits and the top 21 bits of a fill the rest; the largest sum,
    // 2^53 - 1, still scales to less than 1.
    return static_cast<double>((b << 21) + (a >> 11)) * 0x1.0p-53;
}

} // namespace

std::vector<TarvikTreeAttribute> tarvikFpsSyntheticStand(double minX, double minY, double maxX, double maxY,
                                                          double scale)
{
    std::vector<TarvikTreeAttribute> trees;
    const double s = std::max(scale, 1e-6);
    const double w = maxX - minX, h = maxY - minY;
    if (!std::isfinite(w) || !std::isfinite(h))
        return trees;
    // Cell side for the target count: an extent of 770 by 1000 gives sqrt(770000 / 7700) = 10, so
    // 77 columns by 100 rows.
    const double f = std::sqrt(std::max(w * h, 1.0) / kTargetTrees);
    std::mt19937 random(7);
    std::uint32_t id = 0;
    for (double gy = minY + f / 2.0; gy < maxY; gy += f) {
        for (double gx = minX + f / 2.0; gx < maxX; gx += f) {
            const double u1 = uniform(random), u2 = uniform(random), u3 = uniform(random);
            TarvikTreeAttribute tree;
            tree.tree_id = ++id;
            // A shift of at most 0.35 cell either way leaves grid neighbours about 0.3 cell apart
            // or more.
            tree.x = static_cast<float>(gx + (0.7 * u1 - 0.35) * f);
            tree.y = static_cast<float>(gy + (0.7 * u2 - 0.35) * f);
            const double height = 20.0 + 25.0 * u3;
            tree.HMAX = static_cast<float>(height * s);
            tree.height = tree.HMAX;
            tree.CRAD = static_cast<float>(0.13 * height * s);
            tree.CBH = static_cast<float>(0.4 * height * s);
            trees.push_back(tree);
        }
    }
    return trees;
}

double tarvikFpsMedian(std::vector<double> frameTimes)
{
    if (frameTimes.empty())
        return 0.0;
    std::sort(frameTimes.begin(), frameTimes.end());
    return frameTimes[frameTimes.size() / 2];
}

} // namespace tarvik
