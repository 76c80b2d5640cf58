#include "canopy/chm_algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/platform.h"

namespace tarvik::chm {

namespace {

std::int32_t cell_count_along(double extent, double resolution)
{
    // The extent runs between lattice edges: a whole number of cells up to
    // the rounding of a step no double holds exactly (a metre in feet).
    const double n = std::ceil(extent / resolution - 1e-7);
    // NaN and out-of-range quotients must not reach the integer conversion.
    if (!(n >= 1.0)) return 1;
    if (n >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n);
}

} // namespace

Grid make_chm_grid(const Context& context)
{
    Grid g;
    g.cols = cell_count_along(context.max_x - context.min_x, context.resolution);
    g.rows = cell_count_along(context.max_y - context.min_y, context.resolution);
    g.origin_x = context.min_x;
    g.origin_y = context.min_y;
    g.resolution = context.resolution;
    g.inverse_resolution = 1.0 / context.resolution;
    const std::size_t cells = static_cast<std::size_t>(g.cols) * static_cast<std::size_t>(g.rows);
    g.cells.reserve(cells);
    advise_huge_pages(g.cells.data(), cells * sizeof(float));
    g.cells.assign(cells, kNoData);
    return g;
}

ChmResult make_chm_result(Grid& grid, const std::string& id, const std::string& backend,
                          const std::string& description)
{
    ChmResult r;
    r.cols = grid.cols;
    r.rows = grid.rows;
    r.origin_x = grid.origin_x;
    r.origin_y = grid.origin_y;
    r.resolution = grid.resolution;
    r.cells = std::move(grid.cells);
    grid.cells.clear();
    r.algorithm_id = id;
    r.backend = backend;
    r.description = description;
    return r;
}

void report_chm_progress(const ProgressCallback& progress, int percent, const std::string& text)
{
    if (progress) progress(percent, text);
}

} // namespace tarvik::chm
