// Progressive morphological filter: the lowest-point raster is opened with a
// growing series of windows; after each window a point standing at least the
// window's height threshold above the opened surface is non-ground for good.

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

const char* const kPmfMessage = "PMF: progressive morphological opening";

template <class Points>
GroundResult pmf_filter(const Points& points, const GroundParams& params, const GroundProgressCallback& progress)
{
    GroundResult result;
    MinElevationGrid grid = detail::build_min_elevation_grid_from(points, params.pmf_cell_size, params.grid_anchor_x, params.grid_anchor_y);
    grid.fill_empty_from_nearest();
    if (grid.values.empty())
        return result;

    const std::size_t n = points.size();
    result.mask.assign(n, 1);

    // The window series in metres. The cell size of the series is the given
    // one even where the grid had to use its 0.02 m floor.
    const double cell = params.pmf_cell_size;
    const double base = params.pmf_base > 1.01 ? static_cast<double>(params.pmf_base) : 1.01;
    std::vector<double> windows;
    std::vector<double> thresholds;
    if (params.pmf_max_window_size > 0.0f) {
        for (int k = 0; k < 64; ++k) {
            const double growth = params.pmf_exponential ? 2.0 * std::pow(base, k) : 4.0 * (k + 1);
            const double window = (growth + 1.0) * cell;
            const double raw = k == 0 ? static_cast<double>(params.pmf_initial_distance)
                                      : static_cast<double>(params.pmf_slope) * (window - windows.back()) +
                                            static_cast<double>(params.pmf_initial_distance);
            windows.push_back(window);
            thresholds.push_back(std::min(static_cast<double>(params.pmf_max_distance), raw));
            if (!(window < static_cast<double>(params.pmf_max_window_size)))
                break;
        }
    }

    const detail::GridLayout layout = detail::GridLayout::of(grid);
    std::vector<float> surface = std::move(grid.values);
    const std::size_t count = windows.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t passes = detail::pass_count(std::floor((windows[k] / cell - 1.0) * 0.5));
        surface = grid_morphology(surface, layout.rows, layout.cols, passes, true);
        surface = grid_morphology(surface, layout.rows, layout.cols, passes, false);

        const double threshold = thresholds[k];
        for (std::size_t i = 0; i < n; ++i) {
            if (result.mask[i] != 1)
                continue;
            const float height = points.z(i) - layout.bilinear(surface.data(), points.x(i), points.y(i));
            if (static_cast<double>(height) >= threshold)
                result.mask[i] = 0;
        }
        if (progress)
            progress(static_cast<int>(10u + (80u * static_cast<unsigned>(k + 1)) / static_cast<unsigned>(count)),
                     kPmfMessage);
    }

    result.ground_count = detail::count_ground(result.mask);
    return result;
}

} // namespace

GroundResult run_pmf(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return pmf_filter(detail::XyzPoints<Point>(points), params, progress);
}

GroundResult run_pmf(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress)
{
    return pmf_filter(detail::XyzPoints<TerrainWorkPoint>(points), params, progress);
}

} // namespace tarvik
