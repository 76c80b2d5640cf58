// Simple morphological filter: low outliers of the lowest-point raster are
// raised, objects are removed by openings whose height tolerance grows with
// the radius, and a point is ground when it stays within a slope-dependent
// height of the smoothed provisional surface.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "terrain/detail/ground_filter_common.h"
#include "terrain/detail/grid_sampling.h"
#include "terrain/detail/min_elevation_grid_build.h"
#include "terrain/detail/xyz_points.h"
#include "terrain/ground_filter_grids.h"
#include "terrain/grid_ground_filters.h"

namespace tarvik {

namespace {

const char* const kSmrfRemovalMessage = "SMRF: progressive object removal";
const char* const kSmrfFinalMessage = "SMRF: slope-adaptive ground classification";

// The first pass feeds the second at the same radius with just the last flag flipped. The order
// matters: swapping the two flags would turn the opening into a closing, and raised objects would
// no longer be cut off.
std::vector<float> opening(const std::vector<float>& values, std::int32_t rows, std::int32_t cols,
                           std::int32_t radius)
{
    return grid_morphology(grid_morphology(values, rows, cols, radius, true), rows, cols, radius, false);
}

// Points needs size(), x(), y() and z(), which lets both run_smrf overloads share this body. The
// mask holds one byte per point in input order and is sized before the early return.
template <class Points>
GroundResult smrf_filter(const Points& points, const GroundParams& params, const GroundProgressCallback& progress)
{
    GroundResult result;
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    MinElevationGrid grid = detail::build_min_elevation_grid_from(points, params.smrf_cell, params.grid_anchor_x, params.grid_anchor_y);
    grid.fill_empty_from_nearest();
    if (grid.values.empty())
        return result;

    const detail::GridLayout layout = detail::GridLayout::of(grid);
    const std::int32_t rows = layout.rows;
    const std::int32_t cols = layout.cols;
    const std::size_t cells = layout.cell_count();

    // The raster is moved out, so grid.values must not be read from here on; the layout was taken
    // from the grid beforehand.
    std::vector<float> z_grid = std::move(grid.values);
    {
        const std::vector<float> o1 = opening(z_grid, rows, cols, 1);
        for (std::size_t c = 0; c < cells; ++c)
            if (z_grid[c] < o1[c] - params.smrf_low_outlier)
                z_grid[c] = o1[c];
    }

    // Radii in cells: 1, 2, 4, ... up to and including C. C is bounded so a
    // zero cell or a NaN cannot reach an integer conversion; openings beyond
    // the grid's size change nothing anyway.
    float c_float = std::ceil(params.smrf_window / params.smrf_cell);
    // The negated comparison also catches a NaN, as from a zero window over a zero cell, and turns
    // it into a radius of one cell.
    if (!(c_float >= 1.0f))
        c_float = 1.0f;
    if (c_float > 1073741824.0f)
        c_float = 1073741824.0f;
    const std::int64_t largest = static_cast<std::int64_t>(c_float);

    std::vector<float> surface = z_grid;
    // Doubling is capped at the largest radius, so the loop ends exactly on it: a window of 18
    // with a cell of 1 gives 1, 2, 4, 8, 16, 18. Each round opens the surface the previous round
    // left, not the original raster.
    for (std::int64_t h = 1;; h = std::min<std::int64_t>(2 * h, largest)) {
        const std::vector<float> opened = opening(surface, rows, cols, detail::pass_count(static_cast<double>(h)));
        // The tolerance is the rise a slope may have over the radius plus a fixed margin: h = 4,
        // cell 1, slope 0.15 and threshold 0.5 give 1.1, and a cell is lowered where it stands
        // more than that above its opening.
        const float threshold = static_cast<float>(h) * params.smrf_cell * params.smrf_slope + params.smrf_threshold;
        for (std::size_t c = 0; c < cells; ++c)
            if (surface[c] - opened[c] > threshold)
                surface[c] = opened[c];
        if (h == largest)
            break;
        if (progress)
            progress(static_cast<int>((h * 55) / largest + 15), kSmrfRemovalMessage);
    }

    smooth_grid_binomial(surface, rows, cols, 2);

    const float cell = layout.cell_size;
    const float* p = surface.data();
    const std::size_t stride = static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < n; ++k) {
        const float x = points.x(k);
        const float y = points.y(k);
        const std::int32_t i = layout.column_of(x);
        const std::int32_t j = layout.row_of(y);
        // Neighbours are clamped at the border, so an edge cell takes a one-sided difference over
        // one cell and an inner cell a central one over two. With a single column both indices are
        // 0, and the divisor's floor of 1 prevents 0/0, giving a gradient of 0.
        const std::int32_t i0 = i > 0 ? i - 1 : 0;
        const std::int32_t i1 = i + 1 < cols ? i + 1 : cols - 1;
        const std::int32_t j0 = j > 0 ? j - 1 : 0;
        const std::int32_t j1 = j + 1 < rows ? j + 1 : rows - 1;
        const std::size_t row = static_cast<std::size_t>(j) * stride;
        const float gx = (p[row + static_cast<std::size_t>(i1)] - p[row + static_cast<std::size_t>(i0)]) /
                         (static_cast<float>(i1 - i0 > 1 ? i1 - i0 : 1) * cell);
        const float gy = (p[static_cast<std::size_t>(j1) * stride + static_cast<std::size_t>(i)] -
                          p[static_cast<std::size_t>(j0) * stride + static_cast<std::size_t>(i)]) /
                         (static_cast<float>(j1 - j0 > 1 ? j1 - j0 : 1) * cell);
        const float slope = std::sqrt(gx * gx + gy * gy);
        const float height = points.z(k) - layout.bilinear(p, x, y);
        // Steeper terrain gets more room: scalar 1.25, slope 0.2 and threshold 0.5 accept heights
        // up to 0.75. There is no lower limit, so points far below the surface pass too, while a
        // NaN height fails.
        if (height <= params.smrf_scalar * slope + params.smrf_threshold)
            result.mask[k] = 1;
    }

    result.ground_count = detail::count_ground(result.mask);
    if (progress)
        progress(95, kSmrfFinalMessage);
    return result;
}

} // namespace

GroundResult run_smrf(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return smrf_filter(detail::XyzPoints<Point>(points), params, progress);
}

GroundResult run_smrf(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                      GroundProgressCallback progress)
{
    return smrf_filter(detail::XyzPoints<TerrainWorkPoint>(points), params, progress);
}

} // namespace tarvik
