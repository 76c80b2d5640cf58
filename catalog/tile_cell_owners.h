#pragma once
// Which tile of a Catalog run rasterises a DTM cell. A tile's DTM spans the
// cells its core reaches into. When the tiles are the source files
// themselves, their extents need not fill the collection's box: along the
// notches of the outline lie cells with terrain that no core reaches. Such a
// cell belongs to the tile whose core lies nearest to its centre (the
// earliest of equally near ones), as long as that core lies within the
// buffer: the tile's buffered window then holds the returns around the cell,
// so its terrain there is the whole collection's. Cells beyond the
// collection's box belong to no tile.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/catalog_tile_support.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

struct CatalogCellOwners {
    std::vector<CatalogRect> cores; // every tile's core, run's frame
    CatalogRect collection;         // the collection's box, run's frame
    double reach = 0.0;             // how far beyond its core a tile may own cells (the buffer)
    double cell = 1.0;              // the DTM lattice: cell size and the position of world zero
    double anchor_x = 0.0;
    double anchor_y = 0.0;
};

// The tile owning lattice cell (column, row) (cell k spans anchor + k x cell
// to anchor + (k + 1) x cell) among the cells that no core reaches; -1 when
// a core reaches it, when it lies outside the collection's box, or when no
// core lies within reach of its centre.
std::int64_t catalog_outside_cell_owner(const CatalogCellOwners& owners, std::int64_t column, std::int64_t row);

// The rectangle (on lattice lines) a tile's DTM spans: the cells its core
// reaches into, grown over the cells beyond every core it owns.
CatalogRect catalog_tile_dtm_extent(const CatalogCellOwners& owners, std::size_t tile);

// Clears the cells of `grid` (on the owners' lattice) that neither the
// tile's core reaches into nor the tile owns; returns how many valid cells
// were cleared.
std::uint64_t catalog_clear_unowned_cells(const CatalogCellOwners& owners, std::size_t tile, DTMGrid& grid);

} // namespace tarvik
