#include "terrain/mosaic_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pointcloud/grid_lattice.h"

namespace tarvik {
namespace {

constexpr float kNoData = -9999.0f;

// The mosaic's origin, cell size, size and no-data value taken from a grid; no values.
template <class Grid>
MosaicGrid mosaic_frame(const Grid& grid)
{
    MosaicGrid out;
    out.origin_x = grid.origin_x;
    out.origin_y = grid.origin_y;
    out.cell_size = grid.cell_size;
    out.columns = grid.cols > 0 ? static_cast<std::uint64_t>(grid.cols) : 0;
    out.rows = grid.rows > 0 ? static_cast<std::uint64_t>(grid.rows) : 0;
    out.no_data = kNoData;
    return out;
}

template <class Grid>
MosaicGrid copy_into_mosaic(const Grid& grid)
{
    MosaicGrid out = mosaic_frame(grid);
    const std::size_t cells = static_cast<std::size_t>(out.columns * out.rows);
    out.values.assign(cells, kNoData);
    const std::size_t n = std::min({cells, grid.values.size(), grid.valid.size()});
    for (std::size_t i = 0; i < n; ++i)
        if (grid.valid[i] != 0)
            out.values[i] = grid.values[i];
    return out;
}

template <class Grid>
Grid crop_to_bounds(const Grid& source, double min_x, double min_y, double max_x, double max_y)
{
    Grid out;
    if (source.cols <= 0 || source.rows <= 0 || source.values.empty() || !(min_x < max_x) || !(min_y < max_y))
        return out;
    const double c = source.cell_size;
    if (!(c > 0.0) || !std::isfinite(c))
        return out;
    const double ox = source.origin_x;
    const double oy = source.origin_y;
    auto clamp_index = [](double v, std::int32_t n) -> std::int64_t {
        if (!std::isfinite(v))
            return v > 0 ? n : -1;
        return static_cast<std::int64_t>(std::clamp(v, -1.0, static_cast<double>(n)));
    };
    std::int64_t c0 = clamp_index(std::ceil((min_x - ox) / c - 0.5), source.cols);
    std::int64_t c1 = clamp_index(std::floor((max_x - ox) / c - 0.5), source.cols);
    std::int64_t r0 = clamp_index(std::ceil((min_y - oy) / c - 0.5), source.rows);
    std::int64_t r1 = clamp_index(std::floor((max_y - oy) / c - 0.5), source.rows);
    c0 = std::max<std::int64_t>(c0, 0);
    r0 = std::max<std::int64_t>(r0, 0);
    c1 = std::min<std::int64_t>(c1, source.cols - 1);
    r1 = std::min<std::int64_t>(r1, source.rows - 1);
    if (c1 < c0 || r1 < r0)
        return out;
    out.cols = static_cast<std::int32_t>(c1 - c0 + 1);
    out.rows = static_cast<std::int32_t>(r1 - r0 + 1);
    out.cell_size = source.cell_size;
    out.origin_x = static_cast<float>(static_cast<double>(c0) * c + ox);
    out.origin_y = static_cast<float>(static_cast<double>(r0) * c + oy);
    const std::size_t cells = static_cast<std::size_t>(out.cols) * static_cast<std::size_t>(out.rows);
    out.values.assign(cells, std::numeric_limits<float>::quiet_NaN());
    out.valid.assign(cells, 0);
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    const std::size_t src_cols = static_cast<std::size_t>(source.cols);
    for (std::int64_t r = r0; r <= r1; ++r)
        for (std::int64_t q = c0; q <= c1; ++q) {
            const std::size_t from = static_cast<std::size_t>(r) * src_cols + static_cast<std::size_t>(q);
            const std::size_t to = static_cast<std::size_t>(r - r0) * static_cast<std::size_t>(out.cols) +
                                   static_cast<std::size_t>(q - c0);
            if (from < source.values.size())
                out.values[to] = source.values[from];
            if (from < source.valid.size())
                out.valid[to] = source.valid[from];
            if (out.valid[to] != 0 && std::isfinite(out.values[to])) {
                lo = std::min(lo, out.values[to]);
                hi = std::max(hi, out.values[to]);
            }
        }
    out.min_value = lo;
    out.max_value = hi;
    return out;
}

} // namespace

MosaicGrid mosaic_grid_from_dtm(const DTMGrid& grid) { return copy_into_mosaic(grid); }
MosaicGrid mosaic_grid_from_dtm(const HeightGrid& grid) { return copy_into_mosaic(grid); }

MosaicGrid mosaic_grid_take_dtm(DTMGrid&& grid)
{
    MosaicGrid out = mosaic_frame(grid);
    out.values = std::move(grid.values);
    grid.values.clear();
    const std::size_t cells = static_cast<std::size_t>(out.columns * out.rows);
    if (out.values.size() < cells)
        out.values.resize(cells, kNoData);
    for (std::size_t i = 0; i < out.values.size(); ++i)
        if (i >= grid.valid.size() || grid.valid[i] == 0 || !std::isfinite(out.values[i]))
            out.values[i] = kNoData;
    grid.valid = std::vector<std::uint8_t>();
    return out;
}

DTMGrid crop_grid_to_bounds(const DTMGrid& grid, double min_x, double min_y, double max_x, double max_y)
{
    return crop_to_bounds(grid, min_x, min_y, max_x, max_y);
}

HeightGrid crop_grid_to_bounds(const HeightGrid& grid, double min_x, double min_y, double max_x, double max_y)
{
    return crop_to_bounds(grid, min_x, min_y, max_x, max_y);
}

HeightGrid crop_grid_to_cover(const HeightGrid& grid, double min_x, double min_y, double max_x, double max_y)
{
    const double c = grid.cell_size;
    if (!(c > 0.0) || !std::isfinite(c) || !(min_x < max_x) || !(min_y < max_y))
        return crop_to_bounds(grid, min_x, min_y, max_x, max_y);
    const double ox = grid.origin_x;
    const double oy = grid.origin_y;
    return crop_to_bounds(grid, resident_lattice_floor(min_x, c, ox), resident_lattice_floor(min_y, c, oy),
                          resident_lattice_ceil(max_x, c, ox), resident_lattice_ceil(max_y, c, oy));
}

} // namespace tarvik
