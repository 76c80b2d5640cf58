#pragma once
// The seamless final rasters of a Catalog run and the description of its
// merged grid. Each tile computes its DTM, CHM and terrain products on the
// buffered tile, so neighbouring tiles overlap by the buffer: the DTM and the
// terrain products are feather-blended across the buffers, the CHM takes the
// highest surface in the overlaps, and all of them are cropped to the
// footprint of the tile cores. When blending is impossible the mosaic falls
// back to the core tiles alone, so no final product is lost.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "metrics/grid_metrics.h"
#include "pointcloud/load_transform.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

// The maximum of the buffered CHMs laid over the mosaic of the core CHMs:
// the result has the core mosaic's grid; each valid core cell takes the
// highest buffered value at its place, no-data core cells stay no-data. A
// cell of that grid that no core grid spans (beside a step of the tiles'
// outline) takes the highest buffered value there, if any: the tiles that
// see it hold its canopy, as the whole cloud's does.
// Errors: "No buffered/core CHM tiles", "Buffered and core CHM resolutions
// differ", "Buffered CHM does not cover the core mosaic" and those of the
// mosaic planning.
bool blend_chm_tiles_max(const std::vector<MosaicGrid>& buffered, const std::vector<MosaicGrid>& cores,
                         MosaicGrid& out, std::string& error);

// How the buffered tiles of a product meet in their overlaps.
enum class CatalogOverlapBlend {
    Feather, // weighted mean, weight 1 + distance in cells to the tile's own edge (DTM, terrain products)
    Maximum, // the highest surface (CHM)
};

// The grids a final product is mosaicked from: one blended grid, or the core
// tiles when the blend failed; `log_line` says which (empty when no buffered
// grid exists, so there was nothing to blend and nothing to warn about).
struct CatalogFinalGrids {
    std::vector<MosaicGrid> grids;
    bool blended = false;
    std::string log_line;
};

// `product` names the product in the log lines: "DTM", "CHM", or a terrain
// product's file name.
CatalogFinalGrids catalog_final_grids(const std::string& product, CatalogOverlapBlend blend,
                                      const std::vector<MosaicGrid>& buffered, const std::vector<MosaicGrid>& cores);

// Pastes the final grids (a later grid's valid cells win) and writes them as
// a one-band float GeoTIFF in source coordinates: x = local x / scale - shift
// x, and values likewise through `transform` (whose z shift is 0 for
// products that are not elevations). `projection` tags the file when not
// empty. False with "Final Catalog mosaic failed for <product>: <error>" or
// the writer's error.
bool write_catalog_final_mosaic(const std::string& product, const std::filesystem::path& path,
                                const std::vector<MosaicGrid>& grids, const PointCloudLoadTransform& transform,
                                const std::string& projection, std::string& error);

// "EPSG:<digits>" from the first "EPSG:<digits>" a CRS text holds, else empty.
std::string catalog_epsg_text(const std::string& crs_text);

// The description of a merged Grid Metrics table (grid_metrics.grid.json):
// one JSON object, indented, keys in ascending order.
std::string catalog_grid_description_json(const GridMetricsResult& grid, const std::string& crs,
                                          std::uint64_t duplicates_removed);

} // namespace tarvik
