/*
 * Thins points to a capped number per square cell in a single pass over the list. Every public
 * function that takes points ends in the same template: one passes its cell size, density and
 * lattice straight through, the resident overloads first convert them into the units of the load
 * frame. Cells are created in a hash map as points reach them, and the kept indices are gathered
 * and sorted at the end.
 */
#include "metrics/point_density_homogenization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <unordered_map>

#include "pointcloud/thinning_draw.h"

namespace tarvik {

namespace {

// `seen` counts every point that fell into the cell, kept or not, because the odds of a later
// replacement depend on it; `kept` never grows past the capacity.
struct HomogenizeCell {
    std::uint64_t seen = 0;
    std::vector<std::uint64_t> kept;
};

} // namespace

std::int64_t homogenize_cell_number(double v, double cell_size)
{
    const double c = std::floor(v / cell_size);
    // Only NaN differs from itself, so this catches it before the range tests, which it would pass
    // through to the cast.
    if (!(c == c))
        return 0;
    // Casting a double outside the 64-bit range is undefined, so both ends are tested first. -2^63
    // is exact as a double, but 2^63 - 1 would round up to 2^63, hence the lower limit at the top.
    constexpr double lo = -9223372036854775808.0;
    constexpr double hi = 9223372036854774784.0; // largest double below 2^63
    if (c <= lo)
        return std::numeric_limits<std::int64_t>::min();
    if (c >= hi)
        return static_cast<std::int64_t>(hi);
    return static_cast<std::int64_t>(c);
}

std::uint64_t homogenize_cell_capacity(double cell_size, double target_density)
{
    // With cell size 20 and density 4 this is 20 x 20 x 4 = 1600 points.
    const double wanted = std::round(cell_size * cell_size * target_density); // halves away from zero
    // Also taken for NaN. Cell size 0.3 with density 4 gives 0.36, rounds to 0 and still keeps one
    // point.
    if (!(wanted >= 1.0))
        return 1;
    if (wanted >= 18446744073709549568.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(wanted);
}

namespace {

template <class Record>
std::vector<std::uint64_t> homogenize(const std::vector<Record>& points, double cell_size, double target_density,
                                      std::uint32_t seed, GridAnchor lattice)
{
    const std::uint64_t n = points.size();
    std::vector<std::uint64_t> result;
    if (n == 0)
        return result;
    const bool usable = std::isfinite(cell_size) && cell_size > 0.0 && std::isfinite(target_density) &&
                        target_density > 0.0;
    if (!usable) {
        result.resize(n);
        std::iota(result.begin(), result.end(), std::uint64_t{0});
        return result;
    }

    const std::uint64_t capacity = homogenize_cell_capacity(cell_size, target_density);
    std::mt19937_64 generator(seed);
    std::unordered_map<std::uint64_t, HomogenizeCell> cells;
    cells.max_load_factor(1.0f);
    cells.reserve(static_cast<std::size_t>(n / 8 + 1));

    for (std::uint64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(points[i].x);
        const double y = static_cast<double>(points[i].y);
        const std::int64_t cx = homogenize_cell_number(x - lattice.x + float_coordinate_slack(x), cell_size);
        const std::int64_t cy = homogenize_cell_number(y - lattice.y + float_coordinate_slack(y), cell_size);
        // Each number gives its low 32 bits: cell (-1, 2) becomes 0xFFFFFFFF00000002. Without the
        // mask a negative row would set all the upper bits and wipe out the column.
        const std::uint64_t key = (static_cast<std::uint64_t>(cx) << 32) |
                                  (static_cast<std::uint64_t>(cy) & 0xFFFFFFFFull);
        HomogenizeCell& cell = cells[key];
        const std::uint64_t s = cell.seen;
        cell.seen = s + 1;
        // The first points of a cell are taken without a draw, so the generator advances only for
        // cells that are already full.
        if (cell.kept.size() < capacity) {
            cell.kept.push_back(i);
            continue;
        }
        // The one generator is shared by all cells, so the selection depends on
        // the order of every point, not only on the cell's own points.
        const std::uint64_t j = draw_below(generator, s + 1);
        // With capacity 1600, the 2000th point of a cell draws below 2000 and gets in with a
        // chance of 1600/2000; the drawn number is also the slot it takes over.
        if (j < capacity)
            cell.kept[j] = i;
    }

    std::uint64_t total = 0;
    for (const auto& entry : cells)
        total += entry.second.kept.size();
    result.reserve(static_cast<std::size_t>(total));
    for (const auto& entry : cells)
        result.insert(result.end(), entry.second.kept.begin(), entry.second.kept.end());
    // The map's order is unspecified and replacements leave a cell's list unordered; sorting gives
    // the ascending result.
    std::sort(result.begin(), result.end());
    return result;
}

// World zero in the frame, moved by whole cells next to the points' origin,
// so that the differences the cell numbers come from stay small.
GridAnchor reduced_lattice(const PointCloudLoadTransform& frame, double cell)
{
    GridAnchor a = world_grid_anchor(frame);
    if (std::isfinite(cell) && cell > 0.0) {
        // An anchor of 1005 with cell size 20 becomes 1005 - 50 x 20 = 5, which is a corner of the
        // same lattice.
        a.x -= std::floor(a.x / cell) * cell;
        a.y -= std::floor(a.y / cell) * cell;
    }
    return a;
}

template <class Record>
std::vector<std::uint64_t> homogenize_in_frame(const std::vector<Record>& points, const PointCloudLoadTransform& frame,
                                               double cell_size, double target_density, std::uint32_t seed)
{
    // A cell of c source units spans c x scale local units, and the density
    // per local square unit is the target divided by scale squared, so each
    // cell keeps c^2 x target points whatever the frame.
    const double s = std::isfinite(frame.scale) && std::fabs(frame.scale) >= 1e-15 ? std::fabs(frame.scale) : 1.0;
    // At scale 0.5 a cell of 20 becomes 10 and a density of 4 becomes 16, so the capacity stays 10
    // x 10 x 16 = 1600. A scale that is not finite or is almost zero counts as 1.
    const double cell = cell_size * s;
    return homogenize(points, cell, target_density / (s * s), seed, reduced_lattice(frame, cell));
}

} // namespace

std::vector<std::uint64_t> homogenize_point_density(const std::vector<Point>& points, double cell_size,
                                                    double target_density, std::uint32_t seed, GridAnchor lattice)
{
    return homogenize(points, cell_size, target_density, seed, lattice);
}

std::vector<std::uint64_t> homogenize_resident_points(const std::vector<Point>& points,
                                                      const PointCloudLoadTransform& frame, double cell_size,
                                                      double target_density, std::uint32_t seed)
{
    return homogenize_in_frame(points, frame, cell_size, target_density, seed);
}

std::vector<std::uint64_t> homogenize_resident_points(const std::vector<TerrainWorkPoint>& points,
                                                      const PointCloudLoadTransform& frame, double cell_size,
                                                      double target_density, std::uint32_t seed)
{
    return homogenize_in_frame(points, frame, cell_size, target_density, seed);
}

} // namespace tarvik
