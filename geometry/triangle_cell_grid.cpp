/*
 * Lays a grid of equal square cells over an extent and maps points and boxes to cell numbers. The
 * make functions fix the south-west corner and round the size up to whole cells; the lookups rely
 * on those fields. Columns count from the west and rows from the north, so x is measured from
 * min_x but y down from max_y. A cell's number is column + row * cols in both lookups.
 */
#include "geometry/triangle_cell_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarvik {

namespace {

// Truncates toward zero and saturates at the 32-bit range, so that a box reaching
// a frame corner far outside the grid still covers every cell after clamping.
std::int64_t truncate_saturated(double v)
{
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // Casting NaN or an out-of-range double to an integer is undefined, so those cases are settled
    // before the cast.
    if (std::isnan(v)) return 0;
    if (v <= lo) return std::numeric_limits<std::int32_t>::min();
    if (v >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(v);
}

std::int32_t ceil_to_i32(double v)
{
    // A NaN or non-positive quotient means an unusable extent or cell size.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(std::ceil(v));
}

} // namespace

TriangleCellGrid make_triangle_cell_grid(double min_x, double min_y, double max_x, double max_y,
                                         double cell_size)
{
    // Only the minimum is floored: from 12.7 to 20 with cells of 5, the grid starts at 12 and
    // needs two columns.
    return make_triangle_cell_grid_at(std::floor(min_x), std::floor(min_y), max_x, max_y, cell_size);
}

TriangleCellGrid make_triangle_cell_grid_at(double x0, double y0, double max_x, double max_y, double cell_size)
{
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    if (cell_size > 0.0 && std::isfinite(cell_size)) {
        cols = ceil_to_i32((max_x - x0) / cell_size);
        rows = ceil_to_i32((max_y - y0) / cell_size);
    }
    // The product is taken in 64 bits; once it passes, cell_count and the cell numbers fit in 32
    // bits.
    if (cols <= 0 || rows <= 0
        || static_cast<std::int64_t>(cols) * rows > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("Invalid grid dimensions.");
    }
    TriangleCellGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_count = cols * rows;
    g.min_x = x0;
    g.min_y = y0;
    g.cell_width = cell_size;
    g.cell_height = cell_size;
    // Recomputed from the count, so it may lie beyond the max_x asked for: 12 + 2 * 5 = 22 rather
    // than 20.
    g.max_x = x0 + cols * cell_size;
    g.max_y = y0 + rows * cell_size;
    return g;
}

std::int32_t TriangleCellGrid::cell_index(double x, double y) const
{
    if (!(x >= min_x && x <= max_x && y >= min_y && y <= max_y)) return -1;
    std::int64_t col = static_cast<std::int64_t>(std::floor((x - min_x) / cell_width));
    std::int64_t row = static_cast<std::int64_t>(std::floor((max_y - y) / cell_height));
    // A point on the south or east edge divides to one past the last cell and is counted in the
    // last one.
    if (y == min_y) row = rows - 1;
    if (x == max_x) col = cols - 1;
    col = std::clamp<std::int64_t>(col, 0, cols - 1);
    row = std::clamp<std::int64_t>(row, 0, rows - 1);
    return static_cast<std::int32_t>(col + row * cols);
}

void TriangleCellGrid::overlapping_range(double box_min_x, double box_min_y, double box_max_x, double box_max_y,
                                         std::int64_t& first_col, std::int64_t& last_col, std::int64_t& first_row,
                                         std::int64_t& last_row) const
{
    // Each end is clamped on one side only: a box starting at column 7 of a 5-column grid gives 7
    // to 4, which is empty.
    first_col = std::max<std::int64_t>(truncate_saturated((box_min_x - min_x) / cell_width), 0);
    last_col = std::min<std::int64_t>(truncate_saturated((box_max_x - min_x) / cell_width), cols - 1);
    // Rows run southwards, so the box's top edge gives the first row.
    first_row = std::max<std::int64_t>(truncate_saturated((max_y - box_max_y) / cell_height), 0);
    last_row = std::min<std::int64_t>(truncate_saturated((max_y - box_min_y) / cell_height), rows - 1);
}

void TriangleCellGrid::cells_overlapping(double box_min_x, double box_min_y, double box_max_x,
                                         double box_max_y, std::vector<std::int32_t>& out) const
{
    out.clear();
    std::int64_t first_col = 0, last_col = 0, first_row = 0, last_row = 0;
    overlapping_range(box_min_x, box_min_y, box_max_x, box_max_y, first_col, last_col, first_row, last_row);
    for (std::int64_t c = first_col; c <= last_col; ++c) {
        for (std::int64_t r = first_row; r <= last_row; ++r) {
            out.push_back(static_cast<std::int32_t>(c + r * cols));
        }
    }
}

} // namespace tarvik
