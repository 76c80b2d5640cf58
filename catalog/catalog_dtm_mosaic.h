#pragma once
// The DTM rasters of the catalog terrain pipeline: the reference DTM read for
// height normalisation against an existing model, the merge of the tiles'
// core DTMs into one mosaic, and the GeoTIFF writer of tile and mosaic DTMs.

#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/load_transform.h"
#include "terrain/dtm_grid.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

// Band 1 of a north-up raster into the run's local frame ((world + shift) x
// scale). Cells without a valid sample hold 0 with mask 0.
bool read_reference_dtm(const std::filesystem::path& path, const PointCloudLoadTransform& transform, DTMGrid& grid,
                        std::string& error);

// Union of the tiles on the first tile's cell size; where tiles overlap a cell
// holds the running mean of their valid values. The mosaic is sized by the
// tiles' own extents and checked against the memory that exists before it is
// allocated.
bool merge_catalog_dtm_tiles(const std::vector<MosaicGrid>& tiles, MosaicGrid& mosaic, std::string& error);

// One-band Float32 GeoTIFF in the sources' own coordinates, tagged with
// `projection` (a CRS text crs_text_wkt reads; none when empty), tiled,
// DEFLATE, no predictor, no-data -9999, band description "Tarvik buffered
// catalog DTM". The file appears under its name only when it was written
// completely. A parent folder that cannot be created throws
// std::filesystem::filesystem_error.
bool write_merged_dtm_geotiff(const std::filesystem::path& path, const DTMGrid& grid,
                              const PointCloudLoadTransform& transform, std::string& error,
                              const std::string& projection = {});
bool write_merged_dtm_geotiff(const std::filesystem::path& path, const MosaicGrid& grid,
                              const PointCloudLoadTransform& transform, std::string& error,
                              const std::string& projection = {});
inline bool write_merged_mosaic_geotiff(const std::filesystem::path& path, const MosaicGrid& grid,
                                        const PointCloudLoadTransform& transform, std::string& error,
                                        const std::string& projection = {})
{
    return write_merged_dtm_geotiff(path, grid, transform, error, projection);
}

} // namespace tarvik
