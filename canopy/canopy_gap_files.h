#pragma once
// The file side of canopy gaps: a CHM GeoTIFF read into a HeightGrid, the
// gap-id and gap-change GeoTIFFs, the per-gap statistics CSV and the
// "canopy_gaps" GeoPackage polygon layer made from the gap-id raster.
//
// Writers that take an offset pair and a scale convert from the grid's frame:
// s = max(scale, 1e-15); map x = grid x / s + offset x (y alike); lengths and
// heights are divided by s, areas by s squared. Every file is written under a
// temporary name beside its target and moved into place only when GDAL (or the
// stream) reported no error up to and including the close, so a failed or
// cancelled write never leaves a half file under the product name.

#include <filesystem>
#include <string>

#include "canopy/canopy_gaps.h"
#include "pointcloud/crs_units.h"
#include "terrain/height_grid.h"

namespace tarvik {

inline constexpr const char* kCanopyGapStatisticsHeader =
    "gap_id,cell_count,area_m2,perimeter_m,centroid_x,centroid_y,equivalent_diameter_m,chm_min_m,chm_max_m,"
    "chm_mean_m,chm_sd_m,chm_range_m,chm_gini,compactness,height_threshold_m";

// Reads band 1 of a north-up GeoTIFF with square pixels. `projection` receives
// the raster's WKT (empty when it has none). On failure the grid is empty.
bool read_chm_geotiff(const std::filesystem::path& path, HeightGrid& grid, std::string& projection,
                      std::string& error);

// Int32 gap ids, no-data 0. A CRS text is accepted as WKT, PROJJSON or
// AUTH:CODE (never read from a file or the network); one GDAL cannot parse
// leaves the raster without a projection.
bool write_canopy_gap_raster(const std::filesystem::path& path, const HeightGrid& chm, const CanopyGapResult& result,
                             double offset_x, double offset_y, double scale, const std::string& crs_text,
                             std::string& error, const CanopyGapProgress& progress = {});

// Int16 change codes, no-data -1, on the geotransform of `grid` as it is. The
// CRS text is set as the projection unchanged.
bool write_canopy_gap_change_raster(const std::filesystem::path& path, const HeightGrid& grid,
                                    const CanopyGapChange& change, const std::string& crs_text, std::string& error,
                                    const CanopyGapProgress& progress = {});

// The columns that name metres hold metres: `units` tells how many metres a
// unit of the map's x, y and z is (a CHM of a cloud in feet measures in feet).
// The threshold is in the grid's units like the gaps.
bool write_canopy_gap_statistics_csv(const std::filesystem::path& path, const CanopyGapResult& result,
                                     double offset_x, double offset_y, double scale, double height_threshold,
                                     std::string& error, const CoordinateUnits& units = {});

// Polygonises the gap-id GeoTIFF at `gap_raster` into the layer "canopy_gaps"
// of a new GeoPackage at `path` (an existing file is replaced) with the gap
// statistics as attributes: one valid multipolygon per gap, in the raster's
// CRS (a gap whose cells meet only at a corner holds one polygon on each
// side of that corner).
bool write_canopy_gap_polygons(const std::filesystem::path& gap_raster, const std::filesystem::path& path,
                               const CanopyGapResult& result, double offset_x, double offset_y, double scale,
                               std::string& error, const CanopyGapProgress& progress = {},
                               const CoordinateUnits& units = {});

} // namespace tarvik
