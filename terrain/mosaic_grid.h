#pragma once
// Moving tile rasters into the mosaic raster of tiled runs, and cutting a
// raster to a tile's core. The tile loops of the Catalog run and of the
// catalog terrain pipeline keep each tile's DTM (or CHM) this way until the
// final mosaic is merged.

#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

// Origin, cell size, columns and rows taken over; every cell -9999 except
// where the source's validity byte is set, which keeps the source value. The
// source stays unchanged.
MosaicGrid mosaic_grid_from_dtm(const DTMGrid& grid);
MosaicGrid mosaic_grid_from_dtm(const HeightGrid& grid);

// The same, but the value array is taken over instead of copied: cells whose
// mask byte is not set (or lies beyond the mask) and non-finite values become
// -9999, a short array is padded with -9999. The grid is left without values
// and mask.
MosaicGrid mosaic_grid_take_dtm(DTMGrid&& grid);
inline MosaicGrid mosaic_grid_from_dtm(DTMGrid&& grid) { return mosaic_grid_take_dtm(std::move(grid)); }

// The cells whose centres lie inside the rectangle or on its edges, values
// and mask copied and the range recomputed over the valid cells. Empty for an
// empty source, an empty rectangle (min >= max) or one that misses the grid.
DTMGrid crop_grid_to_bounds(const DTMGrid& grid, double min_x, double min_y, double max_x, double max_y);
HeightGrid crop_grid_to_bounds(const HeightGrid& grid, double min_x, double min_y, double max_x, double max_y);

// The cells that meet the rectangle: its edges widened out to the grid's own
// lattice first, so a point anywhere inside it lies in a kept cell. Resident
// (single-precision) coordinates within their precision of an edge count as
// on it.
HeightGrid crop_grid_to_cover(const HeightGrid& grid, double min_x, double min_y, double max_x, double max_y);

} // namespace tarvik
