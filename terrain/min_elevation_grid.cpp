#include "terrain/min_elevation_grid.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "terrain/detail/min_elevation_grid_build.h"
#include "terrain/detail/xyz_points.h"
#include "terrain/ground_filter_grids.h"

namespace tarvik {

namespace detail {

void check_grid_size(double cols, double rows, double cell_size, std::uint64_t points)
{
    const double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!(cols <= limit) || !(rows <= limit) || !(cols * rows <= 1.0e15))
        throw std::length_error("The minimum elevation grid of " + format_number(cols) + " x " +
                                format_number(rows) + " cells is too large; use a larger cell size.");
    // Every cell costs a float and a flag here; the filters hold a few more
    // rasters of the same size.
    check_ground_grid("The minimum elevation grid", cols, rows, cell_size, 5.0, points);
}

} // namespace detail

void MinElevationGrid::fill_empty_from_nearest()
{
    if (values.empty())
        return;
    const std::size_t n = values.size();
    const std::size_t c = static_cast<std::size_t>(cols);
    const std::size_t r = static_cast<std::size_t>(rows);
    std::vector<std::int64_t> source(n, -1);
    // A flat vector with a read cursor is the FIFO: every cell enters at most once.
    std::vector<std::size_t> queue;
    queue.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) {
            source[i] = static_cast<std::int64_t>(i);
            queue.push_back(i);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t f = queue[head];
        const std::size_t row = f / c;
        const std::size_t col = f % c;
        const std::int64_t s = source[f];
        // Fixed order south, north, west, east decides ties between seeds.
        if (row > 0 && source[f - c] < 0) {
            source[f - c] = s;
            queue.push_back(f - c);
        }
        if (row + 1 < r && source[f + c] < 0) {
            source[f + c] = s;
            queue.push_back(f + c);
        }
        if (col > 0 && source[f - 1] < 0) {
            source[f - 1] = s;
            queue.push_back(f - 1);
        }
        if (col + 1 < c && source[f + 1] < 0) {
            source[f + 1] = s;
            queue.push_back(f + 1);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i]) && source[i] >= 0)
            values[i] = values[static_cast<std::size_t>(source[i])];
    }
}

MinElevationGrid build_min_elevation_grid(const std::vector<Point>& points, float cell_size)
{
    return detail::build_min_elevation_grid_from(detail::XyzPoints<Point>(points), cell_size);
}

MinElevationGrid build_min_elevation_grid(const std::vector<TerrainWorkPoint>& points, float cell_size)
{
    return detail::build_min_elevation_grid_from(detail::XyzPoints<TerrainWorkPoint>(points), cell_size);
}

} // namespace tarvik
