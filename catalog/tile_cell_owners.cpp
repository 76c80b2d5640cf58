/*
 * Decides which tile fills each lattice cell that lies outside all tile cores but inside the
 * collection, so that one tile at most writes it. Rectangles become spans of cell indices, and a
 * gap cell goes to the nearest core within reach. The extent function enlarges a tile to a box
 * around the gap cells it owns; the clearing function later removes from the finished raster what
 * that box covers but the tile does not own. Both use the same ownership rule, which keeps
 * neighbouring tiles in agreement.
 */
#include "catalog/tile_cell_owners.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pointcloud/grid_lattice.h"

namespace tarvik {

namespace {

// The lattice cells a rectangle reaches into, as the DTM raster plans them:
// columns [c0, c1) and rows [r0, r1), at least one of each.
struct CellSpan {
    std::int64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    bool holds(std::int64_t c, std::int64_t r) const { return c >= c0 && c < c1 && r >= r0 && r < r1; }
};

CellSpan span_of(const CatalogCellOwners& o, const CatalogRect& rect)
{
    const double c = o.cell;
    CellSpan s;
    // The snapped edge is a whole number of cells from the anchor apart from floating-point error,
    // which rounding removes; plain truncation could land one cell too low.
    s.c0 = std::llround((resident_lattice_floor(rect.min_x, c, o.anchor_x) - o.anchor_x) / c);
    s.r0 = std::llround((resident_lattice_floor(rect.min_y, c, o.anchor_y) - o.anchor_y) / c);
    // A rectangle without width would otherwise give an empty span.
    s.c1 = std::max<std::int64_t>(s.c0 + 1, std::llround((resident_lattice_ceil(rect.max_x, c, o.anchor_x) - o.anchor_x) / c));
    s.r1 = std::max<std::int64_t>(s.r0 + 1, std::llround((resident_lattice_ceil(rect.max_y, c, o.anchor_y) - o.anchor_y) / c));
    return s;
}

double distance_to(const CatalogRect& r, double x, double y)
{
    // Each term is zero while the point lies within that side's range. For a square from 0 to 10
    // and the point (13, 14), dx is 3 and dy is 4, so the distance is 5.
    const double dx = std::max({r.min_x - x, 0.0, x - r.max_x});
    const double dy = std::max({r.min_y - y, 0.0, y - r.max_y});
    return std::hypot(dx, dy);
}

bool usable(const CatalogCellOwners& o)
{
    // Guards the divisions by cell; a NaN cell already fails the first comparison.
    return o.cell > 0.0 && std::isfinite(o.cell) && std::isfinite(o.anchor_x) && std::isfinite(o.anchor_y);
}

// The cores that can reach, or own, a cell within reach of `tile`'s core:
// those within twice the reach (and a cell) of it.
std::vector<std::size_t> candidates(const CatalogCellOwners& o, std::size_t tile)
{
    const CatalogRect& t = o.cores[tile];
    // Two cores that both reach the same cell are at most twice the reach apart. The two extra
    // cells leave room for snapping to the lattice; reach 5 with cell 1 gives a margin of 12.
    const double m = 2.0 * std::max(o.reach, 0.0) + 2.0 * o.cell;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < o.cores.size(); ++i) {
        const CatalogRect& r = o.cores[i];
        if (r.min_x <= t.max_x + m && r.max_x >= t.min_x - m && r.min_y <= t.max_y + m && r.max_y >= t.min_y - m)
            out.push_back(i);
    }
    return out;
}

std::int64_t owner_among(const CatalogCellOwners& o, const std::vector<std::size_t>& cores,
                         const std::vector<CellSpan>& spans, const CellSpan& box, std::int64_t column,
                         std::int64_t row)
{
    // Cells beyond the collection have no owner. The same result for cells in a core's span below
    // means "not a gap cell", so callers test their own core separately.
    if (!box.holds(column, row))
        return -1;
    for (const CellSpan& s : spans)
        if (s.holds(column, row))
            return -1;
    // Distance is measured from the cell's centre: anchor 100, cell 2 and column 3 give 100 + 3.5
    // * 2 = 107.
    const double x = o.anchor_x + (static_cast<double>(column) + 0.5) * o.cell;
    const double y = o.anchor_y + (static_cast<double>(row) + 0.5) * o.cell;
    std::int64_t best = -1;
    double nearest = std::numeric_limits<double>::infinity();
    for (const std::size_t i : cores) {
        const double d = distance_to(o.cores[i], x, y);
        // The strict comparison gives a tie to the lowest index. Core lists must stay in ascending
        // order, or two tiles could settle the same cell differently.
        if (d < nearest) {
            nearest = d;
            best = static_cast<std::int64_t>(i);
        }
    }
    return nearest <= o.reach ? best : -1;
}

// cores and spans run in parallel, and box is the span of the whole collection. They are computed
// once per tile because the loops ask for an owner cell by cell.
struct Neighbourhood {
    std::vector<std::size_t> cores;
    std::vector<CellSpan> spans;
    CellSpan box;
};

Neighbourhood neighbourhood(const CatalogCellOwners& o, std::size_t tile)
{
    Neighbourhood n;
    n.cores = candidates(o, tile);
    for (const std::size_t i : n.cores)
        n.spans.push_back(span_of(o, o.cores[i]));
    n.box = span_of(o, o.collection);
    return n;
}

} // namespace

std::int64_t catalog_outside_cell_owner(const CatalogCellOwners& owners, std::int64_t column, std::int64_t row)
{
    if (!usable(owners))
        return -1;
    // Considers all cores, as no tile is given to narrow the search; each call rebuilds every
    // span.
    std::vector<std::size_t> all(owners.cores.size());
    std::vector<CellSpan> spans;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
        spans.push_back(span_of(owners, owners.cores[i]));
    }
    return owner_among(owners, all, spans, span_of(owners, owners.collection), column, row);
}

CatalogRect catalog_tile_dtm_extent(const CatalogCellOwners& owners, std::size_t tile)
{
    if (tile >= owners.cores.size())
        return {};
    // Without a positive reach the tile keeps its core rectangle unchanged.
    if (!usable(owners) || !(owners.reach > 0.0))
        return owners.cores[tile];
    const Neighbourhood n = neighbourhood(owners, tile);
    const CellSpan core = span_of(owners, owners.cores[tile]);
    CellSpan grown = core;
    // Enough rings to cover the reach, plus one for the rounding to cells: reach 2.5 with cell 1
    // gives 3 + 1 = 4.
    const std::int64_t k = static_cast<std::int64_t>(std::ceil(owners.reach / owners.cell)) + 1;
    for (std::int64_t r = core.r0 - k; r < core.r1 + k; ++r)
        for (std::int64_t c = core.c0 - k; c < core.c1 + k; ++c) {
            if (core.holds(c, r) || owner_among(owners, n.cores, n.spans, n.box, c, r) != static_cast<std::int64_t>(tile))
                continue;
            // Only a bounding box is kept, so it can take in cells that another tile owns;
            // catalog_clear_unowned_cells deals with those afterwards.
            grown.c0 = std::min(grown.c0, c);
            grown.c1 = std::max(grown.c1, c + 1);
            grown.r0 = std::min(grown.r0, r);
            grown.r1 = std::max(grown.r1, r + 1);
        }
    if (grown.c0 == core.c0 && grown.c1 == core.c1 && grown.r0 == core.r0 && grown.r1 == core.r1)
        return owners.cores[tile];
    // The core's own edges where it is not grown, so that the raster there is
    // planned exactly as before; lattice lines where it is.
    const CatalogRect& t = owners.cores[tile];
    const double c = owners.cell;
    CatalogRect out = t;
    // Each side is moved on its own. With anchor 100, cell 5 and grown.c0 of -2, the new edge is
    // at 90.
    if (grown.c0 < core.c0)
        out.min_x = owners.anchor_x + static_cast<double>(grown.c0) * c;
    if (grown.c1 > core.c1)
        out.max_x = owners.anchor_x + static_cast<double>(grown.c1) * c;
    if (grown.r0 < core.r0)
        out.min_y = owners.anchor_y + static_cast<double>(grown.r0) * c;
    if (grown.r1 > core.r1)
        out.max_y = owners.anchor_y + static_cast<double>(grown.r1) * c;
    return out;
}

std::uint64_t catalog_clear_unowned_cells(const CatalogCellOwners& owners, std::size_t tile, DTMGrid& grid)
{
    if (tile >= owners.cores.size() || !usable(owners) || !grid.usable())
        return 0;
    const Neighbourhood n = neighbourhood(owners, tile);
    const CellSpan core = span_of(owners, owners.cores[tile]);
    const double c = owners.cell;
    // Gives the lattice index of the raster's first column, so the raster must lie on the owners'
    // lattice with the same cell size. Rounding absorbs small errors in the origin: 90.001 with
    // anchor 100 and cell 5 still gives -2.
    const std::int64_t c0 = std::llround((static_cast<double>(grid.origin_x) - owners.anchor_x) / c);
    const std::int64_t r0 = std::llround((static_cast<double>(grid.origin_y) - owners.anchor_y) / c);
    std::uint64_t cleared = 0;
    for (std::int32_t r = 0; r < grid.rows; ++r)
        for (std::int32_t q = 0; q < grid.cols; ++q) {
            const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.cols) +
                                  static_cast<std::size_t>(q);
            // Cells that hold no value are passed over and do not count as cleared.
            if (i >= grid.valid.size() || !grid.valid[i])
                continue;
            const std::int64_t column = c0 + q, row = r0 + r;
            // The tile's own core is tested first, because owner_among answers -1 for cells inside
            // a core.
            if (core.holds(column, row) ||
                owner_among(owners, n.cores, n.spans, n.box, column, row) == static_cast<std::int64_t>(tile))
                continue;
            grid.valid[i] = 0;
            ++cleared;
        }
    // Done once after the loop, and left out when no cell changed.
    if (cleared > 0)
        grid.update_range();
    return cleared;
}

} // namespace tarvik
