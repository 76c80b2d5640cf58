// Hierarchical reference terrain: openings with growing windows give a
// reference that keeps, per cell, the last opening before a jump larger than a
// height limit; hierarchy levels then rebuild it from the points within a
// growing height above it. Ground is what lies within the final limit.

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

const char* const kMvhcsLevelMessage = "MV-HCS: hierarchical reference terrain refinement";
const char* const kMvhcsFinalMessage = "MV-HCS: final height-to-reference classification";

// round(v) half away from zero, at least `floor_value`; bounded so that a NaN
// or a huge window cannot reach an integer conversion.
std::int32_t radius_cells(float v, std::int32_t floor_value)
{
    const float r = std::round(v);
    if (!(r >= static_cast<float>(floor_value)))
        return floor_value;
    if (r >= 1.0e9f)
        return 1000000000;
    return static_cast<std::int32_t>(r);
}

template <class Points>
GroundResult mvhcs_filter(const Points& points, const GroundParams& params, const GroundProgressCallback& progress)
{
    GroundResult result;
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    if (n == 0)
        return result;

    const float cell = params.mvhcs_cell_size > 0.1f ? params.mvhcs_cell_size : 0.1f;
    MinElevationGrid grid = detail::build_min_elevation_grid_from(points, cell, params.grid_anchor_x, params.grid_anchor_y);
    if (grid.values.empty())
        return result;
    grid.fill_empty_from_nearest();
    const detail::GridLayout layout = detail::GridLayout::of(grid);
    const std::int32_t rows = layout.rows;
    const std::int32_t cols = layout.cols;
    const std::size_t cells = layout.cell_count();
    const std::vector<float> z0 = std::move(grid.values);

    const std::int32_t rmin = radius_cells(0.5f * params.mvhcs_min_window / cell, 1);
    const std::int32_t rmax = radius_cells(0.5f * params.mvhcs_max_window / cell, rmin);

    std::vector<float> reference = z0;
    std::vector<float> previous = z0;
    std::vector<std::uint8_t> frozen(cells, 0);
    // From this radius on every opening is the grid's global minimum, so
    // further radii cannot change the reference.
    const std::int64_t saturation = static_cast<std::int64_t>(rows) + static_cast<std::int64_t>(cols);
    for (std::int32_t o = rmin;;) {
        std::vector<float> opened =
            grid_morphology(grid_morphology(z0, rows, cols, o, true), rows, cols, o, false);
        for (std::size_t c = 0; c < cells; ++c) {
            if (frozen[c])
                continue;
            if (std::fabs(opened[c] - previous[c]) > params.mvhcs_window_height) {
                reference[c] = previous[c];
                frozen[c] = 1;
            } else {
                reference[c] = opened[c];
            }
        }
        previous.swap(opened);
        if (o == rmax || o >= saturation)
            break;
        const std::int64_t next = static_cast<std::int64_t>(o) + rmin;
        o = next < rmax ? static_cast<std::int32_t>(next) : rmax;
    }

    // Star minimum along the four lines through each cell, two cells each way;
    // rows and columns are clamped separately at the border.
    std::vector<float> terrain(cells);
    {
        const auto clamp_index = [](std::int32_t v, std::int32_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
        const std::size_t stride = static_cast<std::size_t>(cols);
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t c = 0; c < cols; ++c) {
                float m = reference[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(c)];
                const auto take = [&](std::int32_t rr, std::int32_t cc) {
                    const float v = reference[static_cast<std::size_t>(clamp_index(rr, rows)) * stride +
                                              static_cast<std::size_t>(clamp_index(cc, cols))];
                    if (v < m)
                        m = v;
                };
                for (std::int32_t k = -2; k <= 2; ++k) {
                    take(r + k, c);
                    take(r, c + k);
                    take(r + k, c + k);
                    take(r + k, c - k);
                }
                terrain[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(c)] = m;
            }
        }
    }

    const std::int32_t levels =
        params.mvhcs_hierarchies < 1 ? 1 : (params.mvhcs_hierarchies > 4 ? 4 : params.mvhcs_hierarchies);
    float limit = params.mvhcs_initial_height > 0.01f ? params.mvhcs_initial_height : 0.01f;
    const float increment = params.mvhcs_height_increment > 0.0f ? params.mvhcs_height_increment : 0.0f;
    std::vector<double> sum(cells);
    std::vector<std::uint32_t> count(cells);
    for (std::int32_t k = 0; k < levels; ++k) {
        smooth_grid_binomial(terrain, rows, cols, 2);
        std::vector<float> smoothed = terrain;
        smooth_grid_binomial(smoothed, rows, cols, 1);
        for (std::size_t c = 0; c < cells; ++c) {
            const float d = terrain[c] - smoothed[c];
            if (d > 0.0f || d < params.mvhcs_low_outlier_threshold)
                terrain[c] = smoothed[c];
        }

        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(count.begin(), count.end(), 0u);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = points.x(i);
            const float y = points.y(i);
            const float z = points.z(i);
            const float h = z - layout.bilinear(terrain.data(), x, y);
            if (limit >= h) {
                const std::size_t c = layout.cell_of(x, y);
                sum[c] += static_cast<double>(z);
                ++count[c];
            }
        }
        for (std::size_t c = 0; c < cells; ++c)
            if (count[c] != 0)
                terrain[c] = static_cast<float>(sum[c] / static_cast<double>(count[c]));
        smooth_grid_binomial(terrain, rows, cols, 1);
        limit = limit + increment;
        if (progress)
            progress(20 + (65 * (k + 1)) / levels, kMvhcsLevelMessage);
    }

    for (std::size_t i = 0; i < n; ++i) {
        const float h = points.z(i) - layout.bilinear(terrain.data(), points.x(i), points.y(i));
        if (limit >= h)
            result.mask[i] = 1;
    }

    result.ground_count = detail::count_ground(result.mask);
    if (progress)
        progress(95, kMvhcsFinalMessage);
    return result;
}

} // namespace

GroundResult run_mvhcs(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return mvhcs_filter(detail::XyzPoints<Point>(points), params, progress);
}

GroundResult run_mvhcs(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                       GroundProgressCallback progress)
{
    return mvhcs_filter(detail::XyzPoints<TerrainWorkPoint>(points), params, progress);
}

} // namespace tarvik
