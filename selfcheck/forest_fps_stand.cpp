/*
 * Builds a repeatable stand of trees, reduces frame times to one number, and chooses steep spots
 * and walk starting points on the terrain. The functions share no state: each works from its
 * arguments, and the generator behind the trees is created afresh in the call. Equal arguments
 * therefore give equal results, which keeps runs comparable.
 */
#include "selfcheck/forest_fps_stand.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>

#include "view3d/walk_mode.h"

namespace tarvik {

namespace {

constexpr double kTargetTrees = 7700.0;

// A uniform number in [0, 1) from two successive 32-bit outputs, with the 53
// bits of a double.
double uniform(std::mt19937& random)
{
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    // b fills bits 21 to 52 and the top 21 bits of a fill bits 0 to 20, so the integer is at most
    // 2^53 - 1 and the result stays below 1.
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
    // Side of the square that one tree gets: 770 x 1000 units give 770000 / 7700 = 100, so f is
    // 10. The floor of 1 on the area keeps f above zero; a zero step would never end the loops.
    const double f = std::sqrt(std::max(w * h, 1.0) / kTargetTrees);
    std::mt19937 random(7);
    std::uint32_t id = 0;
    for (double gy = minY + f / 2.0; gy < maxY; gy += f) {
        for (double gx = minX + f / 2.0; gx < maxX; gx += f) {
            // Drawn in this fixed order for every tree. The offsets lie within 0.35 f of the cell
            // centre, so neighbours in a row stay about 0.3 f apart or more.
            const double u1 = uniform(random), u2 = uniform(random), u3 = uniform(random);
            TarvikTreeAttribute tree;
            tree.tree_id = ++id;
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

std::vector<FpsSlopeSpot> tarvikFpsSlopeSpots(const DTMGrid& dtm, double spacing)
{
    const int C = dtm.cols, R = dtm.rows;
    std::vector<FpsSlopeSpot> spots;
    if (C <= 0 || R <= 0 || dtm.values.empty() || !(dtm.cell_size > 0.0f))
        return spots;
    auto at = [&](int r, int c) {
        if (r < 0 || c < 0 || r >= R || c >= C)
            return std::numeric_limits<double>::quiet_NaN();
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(C) + static_cast<std::size_t>(c);
        if (i >= dtm.values.size() || (i < dtm.valid.size() && !dtm.valid[i]))
            return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(dtm.values[i]);
    };
    const int q = std::max(std::max(C, R) / 60, 4);
    const double cell = dtm.cell_size;
    for (int r = R / 8; r < R - q - R / 8; r += q) {
        for (int c = C / 8; c < C - q - C / 8; c += q) {
            const double a = at(r, c), e = at(r, c + q), n = at(r + q, c);
            const double dzdx = (e - a) / (q * cell), dzdy = (n - a) / (q * cell);
            // A NaN in either slope makes the sum NaN, so one test drops spots with a missing
            // cell.
            if (!std::isfinite(dzdx + dzdy))
                continue;
            // Ground that rises only towards +x gives atan2(positive, 0), a heading of 90 degrees.
            spots.push_back({std::sqrt(dzdx * dzdx + dzdy * dzdy), (c + 0.5) * cell + dtm.origin_x,
                             (r + 0.5) * cell + dtm.origin_y, std::atan2(dzdx, dzdy) * 180.0 / std::numbers::pi});
        }
    }
    // Stable, so equally steep spots keep their row and column order.
    std::stable_sort(spots.begin(), spots.end(),
                     [](const FpsSlopeSpot& a, const FpsSlopeSpot& b) { return a.slope > b.slope; });
    std::vector<FpsSlopeSpot> chosen;
    for (const FpsSlopeSpot& spot : spots) {
        if (chosen.size() >= 3)
            break;
        const bool near = std::any_of(chosen.begin(), chosen.end(), [&](const FpsSlopeSpot& other) {
            return std::hypot(other.x - spot.x, other.y - spot.y) < spacing;
        });
        if (!near)
            chosen.push_back(spot);
    }
    return chosen;
}

void tarvikFpsWalkStart(int k, double width, double height, double centreX, double centreY, double& x, double& y)
{
    // Integer division picks the ring: for k = 7 and a 1000 x 400 stand the radius is 20 * (7 / 6
    // + 1) = 40, at 60 degrees.
    const double r = k == 0 ? 0.0 : std::max(0.02 * std::max(width, height), 2.0) * (k / 6 + 1);
    const double angle = (k % 6) * 60.0 * std::numbers::pi / 180.0;
    x = centreX + r * std::cos(angle);
    y = centreY + r * std::sin(angle);
}

bool tarvikFpsWalkBoundByFrameRate(double framesPerSecond)
{
    return framesPerSecond < 1.0 / kWalkLongestStepSeconds;
}

} // namespace tarvik
