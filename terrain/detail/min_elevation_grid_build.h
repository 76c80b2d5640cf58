#pragma once
// The grid builder over any XYZ view (see xyz_points.h), shared by the public
// overloads and by the filters that work on views.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "terrain/detail/grid_sampling.h"
#include "terrain/ground_params.h"
#include "terrain/min_elevation_grid.h"

namespace tarvik::detail {

// Throws std::length_error when a grid of cols x rows cells cannot be held or
// is mostly empty between far-apart points (see check_ground_grid).
void check_grid_size(double cols, double rows, double cell_size, std::uint64_t points);

// The grid's south-west corner is the lattice line of `cell_size` laid from
// (anchor_x, anchor_y) at or below the smallest x and y of the points.
template <class Points>
MinElevationGrid build_min_elevation_grid_from(const Points& points, float cell_size, double anchor_x = 0.0,
                                               double anchor_y = 0.0)
{
    MinElevationGrid grid;
    const std::size_t n = points.size();
    if (n == 0)
        return grid;

    const float cell = cell_size > 0.02f ? cell_size : 0.02f;
    // Comparisons skip NaN coordinates, so one bad point cannot poison the
    // extent; it lands in a clamped cell like any other outlier.
    float min_x = std::numeric_limits<float>::infinity();
    float min_y = min_x;
    float max_x = -min_x;
    float max_y = -min_x;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = points.x(i);
        const float y = points.y(i);
        if (x < min_x) min_x = x;
        if (x > max_x) max_x = x;
        if (y < min_y) min_y = y;
        if (y > max_y) max_y = y;
    }
    if (!(min_x <= max_x)) min_x = max_x = 0.0f;
    if (!(min_y <= max_y)) min_y = max_y = 0.0f;
    min_x = static_cast<float>(ground_lattice_floor(min_x, anchor_x, cell));
    min_y = static_cast<float>(ground_lattice_floor(min_y, anchor_y, cell));

    float fc = std::floor((max_x - min_x) / cell) + 1.0f;
    float fr = std::floor((max_y - min_y) / cell) + 1.0f;
    if (!(fc >= 1.0f)) fc = 1.0f;
    if (!(fr >= 1.0f)) fr = 1.0f;
    check_grid_size(static_cast<double>(fc), static_cast<double>(fr), cell, n);

    grid.cols = static_cast<std::int32_t>(fc);
    grid.rows = static_cast<std::int32_t>(fr);
    grid.origin_x = min_x;
    grid.origin_y = min_y;
    grid.cell_size = cell;
    const std::size_t cells = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
    grid.values.assign(cells, std::numeric_limits<float>::infinity());
    grid.occupied.assign(cells, 0);

    const GridLayout layout = GridLayout::of(grid);
    float* values = grid.values.data();
    std::uint8_t* occupied = grid.occupied.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = layout.cell_of(points.x(i), points.y(i));
        const float z = points.z(i);
        if (z < values[c])
            values[c] = z;
        occupied[c] = 1;
    }
    return grid;
}

} // namespace tarvik::detail
