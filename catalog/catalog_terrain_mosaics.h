#pragma once
// The terrain products of a Catalog run's DTM analysis nodes (Slope, Aspect,
// Hillshade, Terrain Ruggedness Index) gathered from the tiles for their
// seamless final mosaics: per node the tiles' core grids and, where the run
// kept them, the products over each tile's whole buffered DTM, which the
// final mosaic feather-blends across the buffers as the DTM's.

#include <cstdint>
#include <string>
#include <vector>

#include "terrain/raster_mosaic.h"

namespace tarvik {

struct CatalogPipelineRun;

struct CatalogTerrainMosaicEntry {
    std::uint32_t node_id = 0;
    std::string product;   // the node's display name ("Terrain Ruggedness Index (TRI)")
    std::string file_name; // its file name ("Terrain_Ruggedness_Index_TRI")
    std::vector<MosaicGrid> cores;
    std::vector<MosaicGrid> buffered;
};

// One entry per DTM analysis step of the run, in ascending node id, each
// with the grids of the tiles that completed, in tile order.
std::vector<CatalogTerrainMosaicEntry> catalog_terrain_mosaic_entries(const CatalogPipelineRun& run);

// "final_<file name>.tif".
std::string catalog_final_terrain_file_name(const CatalogTerrainMosaicEntry& entry);

} // namespace tarvik
