#include "canopy/chm_kept_cells.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "runtime/worker_pool.h"

namespace tarvik {

double chm_closing_radius(double cell_size, double metre)
{
    if (!std::isfinite(metre) || !(metre > 0.0))
        metre = 1.0;
    return std::max(4.0 * metre, 4.0 * cell_size);
}

namespace {

// Counts of the flags over every window of (2k + 1) x (2k + 1) cells centred
// on a cell; cells beyond the grid count as 0.
std::vector<std::uint32_t> window_counts(const std::vector<std::uint8_t>& flags, std::int64_t cols, std::int64_t rows,
                                         std::int64_t k)
{
    // Summed-area table with one leading row and column of zeros.
    const std::int64_t w = cols + 1;
    std::vector<std::uint32_t> sat(static_cast<std::size_t>(w * (rows + 1)), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::uint32_t line = 0;
        for (std::int64_t q = 0; q < cols; ++q) {
            line += flags[static_cast<std::size_t>(r * cols + q)];
            sat[static_cast<std::size_t>((r + 1) * w + q + 1)] = sat[static_cast<std::size_t>(r * w + q + 1)] + line;
        }
    }
    std::vector<std::uint32_t> counts(flags.size(), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t r0 = std::max<std::int64_t>(0, r - k), r1 = std::min(rows, r + k + 1);
        for (std::int64_t q = 0; q < cols; ++q) {
            const std::int64_t q0 = std::max<std::int64_t>(0, q - k), q1 = std::min(cols, q + k + 1);
            counts[static_cast<std::size_t>(r * cols + q)] =
                sat[static_cast<std::size_t>(r1 * w + q1)] - sat[static_cast<std::size_t>(r0 * w + q1)] -
                sat[static_cast<std::size_t>(r1 * w + q0)] + sat[static_cast<std::size_t>(r0 * w + q0)];
        }
    }
    return counts;
}

// The cells of the grid holding a point (those `keep` selects, absent or
// too short: every point; a point without finite coordinates or height takes
// no part), on the grid's lattice.
CoverageGrid return_cells(const HeightGrid& grid, const std::vector<Point>& points,
                          const std::vector<std::uint8_t>* keep, const GridAnchor* lattice)
{
    CoverageGrid coverage;
    if (grid.empty() || grid.values.empty() || !(grid.cell_size > 0.0f))
        return coverage;
    // The cell size as typed and, on the world lattice, the grid's first
    // edges in double precision, as the canopy surface placed its points.
    const double c = lattice_step(grid.cell_size, grid.cell_exact);
    double ox = static_cast<double>(grid.origin_x);
    double oy = static_cast<double>(grid.origin_y);
    if (lattice && std::isfinite(lattice->x) && std::isfinite(lattice->y)) {
        ox = lattice->x + std::round((ox - lattice->x) / c) * c;
        oy = lattice->y + std::round((oy - lattice->y) / c) * c;
    }
    coverage.reset(grid.cols, grid.rows, ox, oy, c);
    const std::int64_t cols = grid.cols, rows = grid.rows;
    const double east = ox + static_cast<double>(cols) * c;
    const double north = oy + static_cast<double>(rows) * c;
    std::uint8_t* occupied = coverage.cells.data();
    // Every thread only ever stores 1, so the cells do not depend on which
    // worker took which stretch.
    const int workers = std::max(1, worker_count());
    for_each_stretch(points.size(), fixed_stretch_count(points.size(), 65536, workers), workers,
                     [&](std::size_t, std::size_t from, std::size_t to) {
                         for (std::size_t i = from; i < to; ++i) {
                             if (keep && i < keep->size() && (*keep)[i] == 0)
                                 continue;
                             const Point& p = points[i];
                             if (!std::isfinite(p.z) || !std::isfinite(p.x) || !std::isfinite(p.y))
                                 continue;
                             std::int64_t q = resident_lattice_cell(p.x, ox, c);
                             std::int64_t r = resident_lattice_cell(p.y, oy, c);
                             // Points on the east or north edge of the grid are in its last cell.
                             if (q == cols && p.x <= east + float_coordinate_slack(east))
                                 q = cols - 1;
                             if (r == rows && p.y <= north + float_coordinate_slack(north))
                                 r = rows - 1;
                             if (q >= 0 && r >= 0 && q < cols && r < rows)
                                 std::atomic_ref<std::uint8_t>(occupied[static_cast<std::size_t>(r) *
                                                                            static_cast<std::size_t>(cols) +
                                                                        static_cast<std::size_t>(q)])
                                     .store(1, std::memory_order_relaxed);
                         }
                     });
    return coverage;
}

// The support mask: the cells within the support radius (in whole cells,
// a square window) of a cell holding a return; with remove_edge_artifacts
// less every such cell with at most one such cell among its eight
// neighbours.
CoverageGrid support_of_occupied(CoverageGrid coverage, const ChmParams& params, double metre)
{
    if (coverage.empty() || coverage.cols <= 0 || coverage.rows <= 0 || !(coverage.cell_size > 0.0))
        return coverage;
    const std::int64_t cols = coverage.cols, rows = coverage.rows;
    const double cell = coverage.cell_size;
    double d = 0.0;
    if (params.support_radius > 0.0f)
        d = params.support_radius;
    else if (params.support_radius < 0.0f)
        d = std::max(2.0 * cell, metre);
    const double reach = std::ceil(d / cell);
    const std::int64_t e =
        reach > 0.0 ? static_cast<std::int64_t>(std::min(reach, static_cast<double>(std::max(cols, rows)))) : 0;
    if (e > 0) {
        const std::vector<std::uint32_t> near = window_counts(coverage.cells, cols, rows, e);
        for (std::size_t i = 0; i < near.size(); ++i)
            coverage.cells[i] = near[i] > 0 ? 1 : 0;
    }
    if (params.remove_edge_artifacts) {
        const std::vector<std::uint8_t> support = coverage.cells;
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t q = 0; q < cols; ++q) {
                const std::size_t i = static_cast<std::size_t>(r * cols + q);
                if (!support[i])
                    continue;
                int neighbours = 0;
                for (std::int64_t dr = -1; dr <= 1; ++dr)
                    for (std::int64_t dq = -1; dq <= 1; ++dq) {
                        const std::int64_t rr = r + dr, qq = q + dq;
                        if ((dr == 0 && dq == 0) || rr < 0 || qq < 0 || rr >= rows || qq >= cols)
                            continue;
                        neighbours += support[static_cast<std::size_t>(rr * cols + qq)];
                    }
                if (neighbours <= 1)
                    coverage.cells[i] = 0;
            }
    }
    return coverage;
}

// The units of the points in a metre, 1 when the settings give none.
double params_metre(const ChmParams& params)
{
    return std::isfinite(params.metre) && params.metre > 0.0 ? params.metre : 1.0;
}

} // namespace

CoverageGrid chm_return_cells(const HeightGrid& grid, const std::vector<Point>& points, const GridAnchor* lattice)
{
    return return_cells(grid, points, nullptr, lattice);
}

CoverageGrid chm_coverage(const HeightGrid& grid, const std::vector<Point>& points,
                          const std::vector<std::uint8_t>* keep, const GridAnchor* lattice, double metre)
{
    return chm_coverage_of_occupied(return_cells(grid, points, keep, lattice), metre);
}

CoverageGrid chm_kept_cells(const std::string& method_id, const ChmParams& params, CoverageGrid occupied)
{
    // The point-to-raster maximum holds only cells with returns; the TIN and
    // the pit-free CHM keep the whole surface they span.
    if (!params.clip_to_footprint || method_id == "p2r" || method_id == "streaming-p2r" || method_id == "tin" ||
        method_id == "pitfree")
        return {};
    return support_of_occupied(std::move(occupied), params, params_metre(params));
}

CoverageGrid chm_coverage_of_occupied(CoverageGrid coverage, double metre)
{
    if (!std::isfinite(metre) || !(metre > 0.0))
        metre = 1.0;
    if (coverage.empty() || coverage.cols <= 0 || coverage.rows <= 0 || !(coverage.cell_size > 0.0))
        return coverage;
    const double c = coverage.cell_size;
    const std::int64_t cols = coverage.cols, rows = coverage.rows;
    const std::vector<std::uint8_t> occupied = coverage.cells;
    // Surrounded: the block of cells centred on the cell and its eight
    // neighbouring blocks hold points. A block spans at least a metre, so
    // that a cell finer than the point spacing is judged by the returns
    // around it, not by whether one fell into it.
    const std::int64_t h = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil((metre / c - 1.0) / 2.0 - 1e-9)));
    const std::int64_t b = 2 * h + 1;
    const std::vector<std::uint32_t> blocks = window_counts(occupied, cols, rows, h);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t q = 0; q < cols; ++q) {
            bool all = true;
            for (std::int64_t dr = -1; dr <= 1 && all; ++dr)
                for (std::int64_t dq = -1; dq <= 1 && all; ++dq) {
                    const std::int64_t rr = r + dr * b, qq = q + dq * b;
                    // A block centred beyond the grid may still reach into it.
                    const std::int64_t cr = std::clamp<std::int64_t>(rr, 0, rows - 1);
                    const std::int64_t cq = std::clamp<std::int64_t>(qq, 0, cols - 1);
                    if (std::llabs(cr - rr) > h || std::llabs(cq - qq) > h)
                        all = false;
                    else if (cr == rr && cq == qq)
                        all = blocks[static_cast<std::size_t>(rr * cols + qq)] > 0;
                    else {
                        std::uint32_t n = 0;
                        for (std::int64_t y = std::max<std::int64_t>(0, rr - h); y <= std::min(rows - 1, rr + h); ++y)
                            for (std::int64_t x = std::max<std::int64_t>(0, qq - h); x <= std::min(cols - 1, qq + h); ++x)
                                n += occupied[static_cast<std::size_t>(y * cols + x)];
                        all = n > 0;
                    }
                }
            coverage.cells[static_cast<std::size_t>(r * cols + q)] = all ? 1 : 0;
        }
    // Closing: gaps narrower than the closing window (sparse stretches, small
    // clearings) are kept. It is worked on the grid widened by the window on
    // every side, so that it depends on the cells within twice the window
    // only, never on how far the grid reaches.
    const std::int64_t k = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(chm_closing_radius(c, metre) / c)));
    const std::int64_t wc = cols + 2 * k, wr = rows + 2 * k;
    std::vector<std::uint8_t> wide(static_cast<std::size_t>(wc * wr), 0);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t q = 0; q < cols; ++q)
            wide[static_cast<std::size_t>((r + k) * wc + q + k)] = coverage.cells[static_cast<std::size_t>(r * cols + q)];
    const std::vector<std::uint32_t> grown = window_counts(wide, wc, wr, k);
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = grown[i] > 0 ? 1 : 0;
    const std::vector<std::uint32_t> kept = window_counts(wide, wc, wr, k);
    const std::uint32_t full = static_cast<std::uint32_t>((2 * k + 1) * (2 * k + 1));
    // A cell the closing adds is kept when surrounded cells lie within the
    // window on both sides of it along its row, its column or a diagonal: a gap inside
    // the data, not the corner of a bay, whose surface the whole collection
    // bridges from farther away.
    const std::vector<std::uint8_t> surrounded = coverage.cells;
    const auto near = [&](std::int64_t r, std::int64_t q, std::int64_t dr, std::int64_t dq) {
        for (std::int64_t s = 1; s <= k; ++s) {
            const std::int64_t rr = r + s * dr, qq = q + s * dq;
            if (rr < 0 || qq < 0 || rr >= rows || qq >= cols)
                return false;
            if (surrounded[static_cast<std::size_t>(rr * cols + qq)])
                return true;
        }
        return false;
    };
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t q = 0; q < cols; ++q) {
            const std::size_t i = static_cast<std::size_t>(r * cols + q);
            if (surrounded[i] || kept[static_cast<std::size_t>((r + k) * wc + q + k)] != full)
                continue;
            if ((near(r, q, 0, -1) && near(r, q, 0, 1)) || (near(r, q, -1, 0) && near(r, q, 1, 0)) ||
                (near(r, q, -1, -1) && near(r, q, 1, 1)) || (near(r, q, -1, 1) && near(r, q, 1, -1)))
                coverage.cells[i] = 1;
        }
    return coverage;
}

std::uint64_t clip_chm_to_coverage(HeightGrid& grid, const CoverageGrid& coverage)
{
    if (coverage.empty() || grid.empty() || grid.values.empty())
        return 0;
    const double c = static_cast<double>(grid.cell_size);
    const double ox = static_cast<double>(grid.origin_x);
    const double oy = static_cast<double>(grid.origin_y);
    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    std::uint64_t cleared = 0;
    for (std::int32_t r = 0; r < grid.rows; ++r) {
        const double y = oy + (static_cast<double>(r) + 0.5) * c;
        for (std::int32_t q = 0; q < grid.cols; ++q) {
            const std::size_t i = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(q);
            if (i >= grid.valid.size() || !grid.valid[i])
                continue;
            if (coverage.covers(ox + (static_cast<double>(q) + 0.5) * c, y))
                continue;
            grid.valid[i] = 0;
            ++cleared;
        }
    }
    if (cleared > 0)
        grid.update_range();
    return cleared;
}

void apply_chm_support_mask(HeightGrid& grid, const std::vector<Point>& points, const ChmParams& params)
{
    if (!params.clip_to_footprint || points.empty())
        return;
    const GridAnchor lattice{params.anchor_x, params.anchor_y};
    clip_chm_to_coverage(grid, support_of_occupied(return_cells(grid, points, nullptr, &lattice), params, params_metre(params)));
}

} // namespace tarvik
