#pragma once
// Joins the Grid Metrics cells of all tiles of a Catalog run into one grid.
// Tiles computed with grid alignment put their cell centres on one lattice;
// cells that several tiles computed (where the buffers overlap) are settled by
// keeping the cell with the most support, never by averaging metrics.

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/grid_metrics.h"

namespace tarvik {

// `cells` are in the local frame with cell size `cell_size`; the result is in
// file coordinates (value / scale + offset), its cells ordered by row, then
// column. `duplicates` counts the cells dropped for sharing a position with
// another. False with an English message, and a reset, invalid result, for an
// empty or unusable input or centres off one common lattice.
bool mosaic_tile_cell_grid(const std::vector<GridMetricsCell>& cells, double cell_size, double scale,
                           double offset_x, double offset_y, GridMetricsResult& result, std::uint64_t& duplicates,
                           std::string& error);

} // namespace tarvik
