#pragma once
// The regular square-cell grid over which the incremental triangulation buckets
// its triangles; it also groups the densification's candidate points by cell.

#include <cstdint>
#include <vector>

namespace tarvik {

struct TriangleCellGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::int32_t cell_count = 0;
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
    double cell_width = 0.0;
    double cell_height = 0.0;

    // Cell of a point (rows counted from the north), or -1 outside the closed
    // extent. Coordinates must be finite.
    std::int32_t cell_index(double x, double y) const;

    // Every cell the box overlaps, column-major, north to south within a column.
    void cells_overlapping(double box_min_x, double box_min_y, double box_max_x, double box_max_y,
                           std::vector<std::int32_t>& out) const;
    // The columns and rows of those cells, inclusive; none when a first
    // exceeds its last.
    void overlapping_range(double box_min_x, double box_min_y, double box_max_x, double box_max_y,
                           std::int64_t& first_col, std::int64_t& last_col, std::int64_t& first_row,
                           std::int64_t& last_row) const;
};

// Throws std::runtime_error("Invalid grid dimensions.") for an empty or inverted
// extent or a cell size that is not positive. The first cell's corner is the
// extent's minimum floored to a whole unit.
TriangleCellGrid make_triangle_cell_grid(double min_x, double min_y, double max_x, double max_y,
                                         double cell_size);
// The same grid with its first cell's corner at (x0, y0) exactly: for cells
// laid on a lattice of the caller's (one whose step is no whole number of
// units, such as metres over coordinates in feet).
TriangleCellGrid make_triangle_cell_grid_at(double x0, double y0, double max_x, double max_y, double cell_size);

} // namespace tarvik
