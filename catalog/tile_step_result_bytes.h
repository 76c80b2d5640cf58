#pragma once
// The memory a tile's point and terrain step results hold while the tile
// waits, completed ahead of the tile loop, for the loop to collect it.

#include <cstdint>

#include "catalog/tile_point_steps.h"

namespace tarvik {

// The bytes of the class records and class counts of every Classification
// node, the noise class counts, the density and analysis rasters, the
// contour lines and the voxel cache names a step result holds.
std::uint64_t catalog_tile_step_result_bytes(const CatalogTileStepResult& steps);

// The most bytes the class records of a tile whose source holds `points`
// points can take: one record per point for each Classification step.
std::uint64_t catalog_tile_class_record_bound(const CatalogTileStepOptions& steps, std::uint64_t points);

} // namespace tarvik
