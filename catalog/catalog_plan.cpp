#include "catalog/catalog_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

constexpr double kDefaultTileSize = 250.0;
constexpr double kMinimumManualSide = 5.0;
constexpr double kMinimumAutoSide = 25.0;
constexpr double kMaximumAutoSide = 2000.0;
constexpr std::uint64_t kMinimumTargetPoints = 50'000;
constexpr double kBytesPerBufferedPoint = 120.0;
constexpr std::uint64_t kAllOccupied = ~std::uint64_t{0};

// ceil(extent / size) as a grid dimension; 0 when it does not fit 32 bits.
std::int64_t grid_dimension(double extent, double size)
{
    const double n = std::ceil(extent / size);
    if (!(n >= 1.0))
        return 1;
    if (n > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    return static_cast<std::int64_t>(n);
}

// The eighth of a core side that a coordinate falls into, 0..7.
int occupancy_eighth(double value, double lo, double hi)
{
    const double f = (value - lo) * 8.0 / std::max(hi - lo, 1e-9);
    if (!(f > 0.0))
        return 0;
    return f >= 7.0 ? 7 : static_cast<int>(f);
}

std::uint32_t clamped_index(double value, double origin, double size, std::uint32_t count)
{
    const double f = std::floor((value - origin) / size);
    if (!(f > 0.0))
        return 0;
    const double last = static_cast<double>(count - 1);
    return f >= last ? count - 1 : static_cast<std::uint32_t>(f);
}

// Counting through the source's own .tkx: every cell lands, by its centre, in
// the tile that holds it; cells beyond the extent go to the border tiles.
bool count_from_tile_index(const CatalogSource& source, const StreamingProjectCatalog& catalog, double scale,
                           double size, std::int32_t cols, std::int32_t rows, std::vector<CatalogPlanTile>& tiles,
                           std::vector<std::uint64_t>& occupancy)
{
    if (source.cloud_optimized || !source.has_spatial_index)
        return false;
    SpatialIndex index;
    std::string ignored;
    try {
        if (!load_spatial_index(index, source.index_path, ignored) ||
            !spatial_index_matches_source(index, source.path))
            return false;
    } catch (const std::exception&) {
        return false; // an index that cannot be checked is not trusted
    }
    const double shift_x = catalog.transform.shift_x;
    const double shift_y = catalog.transform.shift_y;
    const CatalogBounds& extent = catalog.local_bounds;
    for (const SpatialIndexCellCount& cell : index.cells()) {
        const double x = ((cell.cx + 0.5) * index.cell_size + index.header.min_x + shift_x) * scale;
        const double y = ((cell.cy + 0.5) * index.cell_size + index.header.min_y + shift_y) * scale;
        const std::uint32_t col = clamped_index(x, extent.min_x, size, static_cast<std::uint32_t>(cols));
        const std::uint32_t row = clamped_index(y, extent.min_y, size, static_cast<std::uint32_t>(rows));
        const std::size_t t = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + col;
        CatalogPlanTile& tile = tiles[t];
        tile.points += cell.point_count;
        const int ix = occupancy_eighth(x, tile.min_x, tile.max_x);
        const int iy = occupancy_eighth(y, tile.min_y, tile.max_y);
        occupancy[t] |= std::uint64_t{1} << (ix + 8 * iy);
    }
    return true;
}

// Share of [c0, c1] that [r0, r1] covers; a cell without extent on this axis
// counts whole when the range holds it.
double axis_share(double c0, double c1, double r0, double r1)
{
    if (!(c1 > c0))
        return (c0 >= r0 && c0 <= r1) ? 1.0 : 0.0;
    const double overlap = std::min(c1, r1) - std::max(c0, r0);
    return overlap > 0.0 ? overlap / (c1 - c0) : 0.0;
}

// Counting through the .lax sidecar: each quadtree cell's point count is
// shared among the tiles its area overlaps, in proportion to the overlap, the
// cell first clipped to the source's header extent (all its points lie there).
// This reads no point record. The coverage of the cell intervals would count a
// straddling cell in full for every tile it touches, and the intervals of
// sidecars written by other tools also bridge into neighbouring cells; on real
// collections that overstates a tile by tens of percent.
bool count_from_lax(const CatalogSource& source, const StreamingProjectCatalog& catalog, double scale,
                    std::vector<CatalogPlanTile>& tiles, std::vector<std::uint64_t>& occupancy)
{
    LaxIndex index;
    if (!check_lax_sidecar(source.path, nullptr, &index))
        return false;
    struct Area {
        double x0, y0, x1, y1;
        double points;
    };
    const LaxQuadtree& q = index.quadtree;
    const LasHeaderInfo& h = source.header;
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<Area> areas;
    areas.reserve(index.cells.size());
    for (const LaxCell& cell : index.cells) {
        double x0, y0, x1, y1;
        if (cell.point_count == 0 || !q.cell_bounds(cell.index, x0, y0, x1, y1))
            continue;
        // Points beyond the stored single-precision bounds sit in the border cells.
        if (x0 <= q.min_x)
            x0 = -inf;
        if (y0 <= q.min_y)
            y0 = -inf;
        if (x1 >= q.max_x)
            x1 = inf;
        if (y1 >= q.max_y)
            y1 = inf;
        x0 = std::max(x0, std::min(h.min_x, h.max_x));
        y0 = std::max(y0, std::min(h.min_y, h.max_y));
        x1 = std::min(x1, std::max(h.min_x, h.max_x));
        y1 = std::min(y1, std::max(h.min_y, h.max_y));
        if (x1 < x0 || y1 < y0)
            continue; // a cell beside the header extent: a damaged header or index
        areas.push_back({x0, y0, x1, y1, static_cast<double>(cell.point_count)});
    }
    const double shift_x = catalog.transform.shift_x;
    const double shift_y = catalog.transform.shift_y;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        CatalogPlanTile& tile = tiles[t];
        double x0 = tile.min_x / scale - shift_x, x1 = tile.max_x / scale - shift_x;
        double y0 = tile.min_y / scale - shift_y, y1 = tile.max_y / scale - shift_y;
        if (x1 < x0)
            std::swap(x0, x1);
        if (y1 < y0)
            std::swap(y0, y1);
        double estimate = 0.0;
        for (const Area& a : areas)
            estimate += a.points * axis_share(a.x0, a.x1, x0, x1) * axis_share(a.y0, a.y1, y0, y1);
        if (!(estimate > 0.0))
            continue;
        // A tile that overlaps an occupied cell at all stays in the plan, so
        // that the run reads it rather than losing the points there.
        tile.points += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(estimate)));
        occupancy[t] = kAllOccupied;
    }
    return true;
}

// Without an index the header's count is shared evenly among the tiles its
// rectangle overlaps with positive area.
void count_from_header(const CatalogSource& source, const StreamingProjectCatalog& catalog, double scale,
                       std::vector<CatalogPlanTile>& tiles, std::vector<std::uint64_t>& occupancy)
{
    double x0 = (source.header.min_x + catalog.transform.shift_x) * scale;
    double x1 = (source.header.max_x + catalog.transform.shift_x) * scale;
    double y0 = (source.header.min_y + catalog.transform.shift_y) * scale;
    double y1 = (source.header.max_y + catalog.transform.shift_y) * scale;
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    std::vector<std::size_t> hit;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const CatalogPlanTile& tile = tiles[t];
        if (std::min(x1, tile.max_x) > std::max(x0, tile.min_x) && std::min(y1, tile.max_y) > std::max(y0, tile.min_y))
            hit.push_back(t);
    }
    if (hit.empty())
        return;
    const std::uint64_t share = std::max<std::uint64_t>(1, source.header.point_count / hit.size());
    for (const std::size_t t : hit) {
        tiles[t].points += share;
        occupancy[t] = kAllOccupied;
    }
}

} // namespace

std::uint64_t catalog_tile_morton(std::uint32_t col, std::uint32_t row)
{
    std::uint64_t key = 0;
    for (int b = 0; b < 32; ++b) {
        key |= static_cast<std::uint64_t>((col >> b) & 1u) << (2 * b);
        key |= static_cast<std::uint64_t>((row >> b) & 1u) << (2 * b + 1);
    }
    return key;
}

std::uint64_t CatalogPlan::active_tile_count() const
{
    return static_cast<std::uint64_t>(
        std::count_if(tiles.begin(), tiles.end(), [](const CatalogPlanTile& t) { return t.points != 0; }));
}

bool CatalogPlan::build(const StreamingProjectCatalog& catalog, const CatalogPlanOptions& options, std::string& error)
{
    tiles.clear();
    rows = 0;
    cols = 0;
    source_points = 0;
    active_tiles = 0;
    max_tile_points = 0;
    mean_tile_points = 0.0;
    max_tile_memory_mb = 0.0;
    imbalance = 0.0;
    planned_tile_size = kDefaultTileSize;

    if (catalog.sources.empty()) {
        error = "Streaming catalog is empty.";
        return false;
    }
    const CatalogBounds& extent = catalog.local_bounds;
    if (!std::isfinite(extent.min_x) || !std::isfinite(extent.min_y) || !std::isfinite(extent.max_x) ||
        !std::isfinite(extent.max_y)) {
        error = "The extent of the streaming catalog is not finite.";
        return false;
    }

    // Tile side: the requested one, or the side that holds about the target
    // number of points at the collection's mean density.
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    double size = std::max(options.tile_size, kMinimumManualSide);
    if (options.auto_tile_size) {
        const double density = static_cast<double>(catalog.total_points) / std::max(1.0, width * height);
        if (density > 0.0) {
            const double target = static_cast<double>(std::max(options.target_points, kMinimumTargetPoints));
            size = std::clamp(std::sqrt(target / density), kMinimumAutoSide, kMaximumAutoSide);
        }
    }
    if (!std::isfinite(size) || !std::isfinite(options.buffer)) {
        error = "Tile size and buffer must be finite numbers.";
        return false;
    }
    tile_size = size;
    buffer = std::max(options.buffer, 0.0);

    const std::int64_t n_cols = grid_dimension(width, size);
    const std::int64_t n_rows = grid_dimension(height, size);
    const std::uint64_t count = static_cast<std::uint64_t>(n_cols) * static_cast<std::uint64_t>(n_rows);
    // Each tile also needs its occupancy word while counting.
    const std::uint64_t bytes = count * (sizeof(CatalogPlanTile) + sizeof(std::uint64_t));
    const std::uint64_t available = available_memory_bytes();
    if (n_cols == 0 || n_rows == 0 || count > std::numeric_limits<std::uint32_t>::max() ||
        (available > 0 && bytes > available / 2)) {
        error = "A tile side of " + format_number(size) + " over an extent of " + format_number(width) + " x " +
                format_number(height) + " would need too many tiles; choose a larger tile size.";
        return false;
    }
    cols = static_cast<std::int32_t>(n_cols);
    rows = static_cast<std::int32_t>(n_rows);
    tiles.resize(static_cast<std::size_t>(count));
    for (std::int32_t j = 0; j < rows; ++j) {
        for (std::int32_t k = 0; k < cols; ++k) {
            CatalogPlanTile& tile = tiles[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols) +
                                          static_cast<std::size_t>(k)];
            tile.id = static_cast<std::uint32_t>(j) * static_cast<std::uint32_t>(cols) + static_cast<std::uint32_t>(k) + 1;
            tile.row = static_cast<std::uint32_t>(j);
            tile.col = static_cast<std::uint32_t>(k);
            tile.min_x = extent.min_x + k * size;
            tile.min_y = extent.min_y + j * size;
            tile.max_x = std::min(tile.min_x + size, extent.max_x);
            tile.max_y = std::min(tile.min_y + size, extent.max_y);
        }
    }

    std::vector<std::uint64_t> occupancy(tiles.size(), 0);
    const double scale = sanitized_catalog_scale(catalog.transform.scale);
    for (const CatalogSource& source : catalog.sources) {
        if (count_from_tile_index(source, catalog, scale, size, cols, rows, tiles, occupancy))
            continue;
        if (count_from_lax(source, catalog, scale, tiles, occupancy))
            continue;
        count_from_header(source, catalog, scale, tiles, occupancy);
    }

    const double grown = (2.0 * buffer + size) / std::max(size, 1.0);
    const double expansion = grown * grown;
    source_points = catalog.total_points;
    planned_tile_size = size;

    std::uint64_t sum = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        CatalogPlanTile& tile = tiles[t];
        tile.occupancy = occupancy[t];
        tile.occupancy_fraction = static_cast<double>(std::popcount(tile.occupancy)) / 64.0;
        tile.populated = tile.points >= options.min_tile_points;
        if (options.drop_sparse_tiles && tile.points < options.min_tile_points) {
            tile.points = 0;
            continue;
        }
        tile.morton = catalog_tile_morton(tile.col, tile.row);
        const double buffered = std::ceil(static_cast<double>(tile.points) * expansion);
        tile.buffered_points = buffered >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(buffered);
        tile.memory_mb = static_cast<double>(tile.buffered_points) * kBytesPerBufferedPoint / 1048576.0;
        tile.work = static_cast<double>(tile.buffered_points) *
                    std::log2(static_cast<double>(std::max<std::uint64_t>(tile.buffered_points, 2)));
        max_tile_points = std::max(max_tile_points, tile.points);
        max_tile_memory_mb = std::max(max_tile_memory_mb, tile.memory_mb);
        sum += tile.points;
    }

    active_tiles = active_tile_count();
    mean_tile_points = active_tiles > 0 ? static_cast<double>(sum) / static_cast<double>(active_tiles) : 0.0;
    imbalance = mean_tile_points > 0.0 ? static_cast<double>(max_tile_points) / mean_tile_points : 0.0;
    return active_tiles > 0;
}

} // namespace tarvik
