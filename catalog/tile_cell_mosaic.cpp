/*
 * Merges grid cells computed by separate tiles into one grid by rounding each centre to a row and
 * column counted from the smallest centre. A first pass checks the coordinates and finds the
 * extent, a second files the cells in an ordered map and settles duplicates by support, and the
 * last step converts positions to file coordinates. The result is filled only after all cells have
 * passed, so a failure leaves it in its reset state.
 */
#include "catalog/tile_cell_mosaic.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "pointcloud/grid_lattice.h"

namespace tarvik {

namespace {

// Being relative to the cell, it allows an offset of 0.000005 units when cells are 0.5 wide.
constexpr double kLatticeTolerance = 1e-5; // in cells
// The largest 32-bit signed integer, because rows and columns are stored as int32 in the end.
constexpr double kMaxDimension = 2147483647.0;

void reset(GridMetricsResult& result, std::uint64_t& duplicates)
{
    result.cols = 0;
    result.rows = 0;
    result.origin_x = 0.0;
    result.origin_y = 0.0;
    result.cell_size = 1.0f;
    result.cells.clear();
    result.valid = false;
    duplicates = 0;
}

// How much data stands behind a cell: its point count, else a count or density
// metric turned into points.
double support(const GridMetricsCell& cell, double size)
{
    if (cell.point_count != 0)
        return static_cast<double>(cell.point_count);
    const auto usable = [&](const char* name, double& value) {
        const auto it = cell.metrics.find(name);
        if (it == cell.metrics.end() || !std::isfinite(it->second) || it->second < 0.0)
            return false;
        value = it->second;
        return true;
    };
    double v = 0.0;
    if (usable("n", v))
        return v;
    // A density is points per area, so a density of 12 in a cell of size 0.5 counts as 12 * 0.25 =
    // 3 points. A missing, negative or non-finite metric is passed over.
    if (usable("point_density", v) || usable("density", v))
        return v * size * size;
    return 0.0;
}

} // namespace

bool mosaic_tile_cell_grid(const std::vector<GridMetricsCell>& cells, double cell_size, double scale,
                           double offset_x, double offset_y, GridMetricsResult& result, std::uint64_t& duplicates,
                           std::string& error)
{
    reset(result, duplicates);
    if (cells.empty() || !std::isfinite(cell_size) || !(cell_size > 0.0) || !std::isfinite(scale) ||
        !(scale > 0.0) || !std::isfinite(offset_x) || !std::isfinite(offset_y)) {
        error = "Invalid grid size, coordinate transform or empty grid.";
        return false;
    }
    // The infinite start values let the first cell set all four limits.
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const GridMetricsCell& cell : cells) {
        if (!std::isfinite(cell.center_x) || !std::isfinite(cell.center_y)) {
            error = "Non-finite cell coordinate.";
            return false;
        }
        min_x = std::min(min_x, cell.center_x);
        min_y = std::min(min_y, cell.center_y);
        max_x = std::max(max_x, cell.center_x);
        max_y = std::max(max_y, cell.center_y);
    }
    // The extent runs between centres, so one is added: centres from 0.5 to 4.5 with cell size 1
    // make 4 + 1 = 5 columns.
    const double fcols = (max_x - min_x) / cell_size + 1.0;
    const double frows = (max_y - min_y) / cell_size + 1.0;
    // Tested before rounding to integers, and written negated so that a NaN is refused along with
    // an overflow to infinity.
    if (!(fcols <= kMaxDimension) || !(frows <= kMaxDimension)) {
        error = "Grid dimensions exceed supported limits.";
        return false;
    }
    const long long cols = std::llround(fcols);
    const long long rows = std::llround(frows);

    // The key order of row before column is what gives the result its cell order.
    std::map<std::pair<long long, long long>, GridMetricsCell> merged; // (row, col)
    for (const GridMetricsCell& cell : cells) {
        const double fc = (cell.center_x - min_x) / cell_size;
        const double fr = (cell.center_y - min_y) / cell_size;
        const long long col = std::llround(fc);
        const long long row = std::llround(fr);
        // With the first centre at 0.5 and cell size 1, a centre at 2.5 gives column 2, while 2.6
        // gives 2.1 and is refused.
        if (std::fabs(fc - static_cast<double>(col)) > kLatticeTolerance ||
            std::fabs(fr - static_cast<double>(row)) > kLatticeTolerance || col < 0 || row < 0 || col >= cols ||
            row >= rows) {
            // Needed again because duplicates may already have been counted.
            reset(result, duplicates);
            error = "Tile cell centers do not share one aligned grid. Recompute tiles with grid alignment enabled.";
            return false;
        }
        const auto [it, added] = merged.try_emplace({row, col}, cell);
        if (!added) {
            ++duplicates;
            // Ties keep the cell that came first.
            if (support(cell, cell_size) > support(it->second, cell_size))
                it->second = cell;
        }
        // Set after a possible replacement, since the copied cell brings the column and row of its
        // own tile.
        it->second.col = static_cast<std::int32_t>(col);
        it->second.row = static_cast<std::int32_t>(row);
    }

    result.cols = static_cast<std::int32_t>(cols);
    result.rows = static_cast<std::int32_t>(rows);
    result.cell_size = static_cast<float>(cell_size / scale);
    // Edges and centres go back to the world lattice they were laid on,
    // free of the single-precision error of the local frame.
    const double world_cell = cell_size / scale;
    const double half = cell_size / 2.0;
    // Undoing (file + shift) * scale gives value / scale - shift, so the offset is passed with its
    // sign reversed.
    const auto world_x = [&](double edge) { return world_grid_edge(edge, world_cell, -offset_x, scale); };
    const auto world_y = [&](double edge) { return world_grid_edge(edge, world_cell, -offset_y, scale); };
    result.origin_x = world_x(min_x - half);
    result.origin_y = world_y(min_y - half);
    result.valid = true;
    result.cells.reserve(merged.size());
    for (auto& [key, cell] : merged) {
        // The lower edge is converted and half a cell added back, because the helper works on cell
        // edges, not centres.
        cell.center_x = world_x(cell.center_x - half) + world_cell / 2.0;
        cell.center_y = world_y(cell.center_y - half) + world_cell / 2.0;
        result.cells.push_back(std::move(cell));
    }
    return true;
}

} // namespace tarvik
