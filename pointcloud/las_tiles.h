#pragma once
// Cutting one rectangular tile out of a LAS/LAZ source, and the CRS record a
// tile receives when its source carries none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/las/las_header.h"

namespace tarvik {

// The source's own tile index (the .tkx file). Declared here only so that
// callers holding one can pass it; see tile_point_runs in las_tiles.cpp.
class SpatialIndex;

struct CrsInfo {
    std::string wkt;         // empty when the text was not recognised
    std::int32_t epsg = 0;   // 0 when no EPSG code was identified
    bool geographic = false; // latitude/longitude
};

// (fraction 0..1, text); returning false cancels. An empty callback is never called.
using TileProgress = std::function<bool(double fraction, const std::string& text)>;

// True when a VLR or EVLR of the header has the user ID "LASF_Projection";
// false for a null header.
bool has_projection_vlr(const las::LasHeader* header);

// Reads a CRS text (an "EPSG:n" anywhere in it wins; otherwise anything GDAL
// accepts: WKT, PROJ strings, authority codes) into WKT, the EPSG code and
// the geographic flag. True when a WKT was produced.
bool crs_info_from_text(const std::string& text, CrsInfo& out);

// The 16 values of a GeoKeyDirectoryTag record naming the CRS by its EPSG code.
std::vector<std::uint16_t> geo_key_directory_for(const CrsInfo& crs);

// Copies the points of the source inside the closed rectangle (world
// coordinates; a point on an edge belongs to every tile that shares it) into
// the output, unchanged, under the source's header with recounted points.
// When crs_text is not empty and the source has no CRS record, one is added:
// an "OGC WKT" record (LAS 1.4 sources, or codes beyond the GeoKey range) or
// a GeoKey directory. A CRS text that cannot be read is an error. `index`
// may be null; the output appears only when the tile was written completely.
bool write_las_tile(const std::filesystem::path& source, const SpatialIndex* index, double min_x, double min_y,
                    double max_x, double max_y, const std::filesystem::path& output, std::string& error,
                    const TileProgress& progress, const std::string& crs_text);

// A tile rectangle whose east and north edges may be open. Neighbouring tiles
// that share an edge then split the points on it instead of both taking them,
// so tiles cut without a buffer hold every source point exactly once.
struct TileBounds {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    bool include_max_x = true; // a point with x == max_x belongs to the tile
    bool include_max_y = true;
};

// As above, with the rectangle's east and north edges as `bounds` says.
bool write_las_tile(const std::filesystem::path& source, const SpatialIndex* index, const TileBounds& bounds,
                    const std::filesystem::path& output, std::string& error, const TileProgress& progress,
                    const std::string& crs_text);

// --- The tile grid of one source -----------------------------------------------------------

// Square cores of `core` metres laid from the source's header minimum (no
// snapping, no grid shared between sources); the last column and row end at
// the header maximum.
struct TileGrid {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    double core = 0.0;
    std::int32_t columns = 0; // at least 1
    std::int32_t rows = 0;    // at least 1
};

// More positions than any real survey needs at the smallest tile size; an
// extent that asks for more comes from a damaged header.
inline constexpr double kMaxTileGridPositions = 100000000.0;

// columns = max(1, ceil(width / core)), rows likewise. False when the extent
// is not finite, the core is not positive or the grid would exceed
// kMaxTileGridPositions.
bool plan_tile_grid(double min_x, double min_y, double max_x, double max_y, double core, TileGrid& grid);

// The core of column `column`, row `row` (row 0 in the south): x0 = min_x +
// column * core, x1 = min(x0 + core, max_x), likewise in y. Neighbours
// compute a shared edge from the same grid line, so they hold the very same value.
void tile_grid_core(const TileGrid& grid, std::int32_t row, std::int32_t column, double& x0, double& y0, double& x1,
                    double& y1);

// What one tile reads: its core widened by `buffer`. A point on an edge two
// cores share belongs to the tile east or north of it (so tiles without a
// buffer hold every point once); the grid's outer edges take everything
// beyond them, so a point the header extent misses by a rounding is kept.
TileBounds tile_grid_bounds(const TileGrid& grid, std::int32_t row, std::int32_t column, double buffer);

// "<stem>_<X>_<Y>.laz", X and Y the core's lower-left corner rounded to the
// nearest integer, halves away from zero.
std::string tile_file_name(const std::string& stem, double x0, double y0);

// Two sources with one stem would write the same tile names, the later one
// replacing the earlier one's tiles. Names the first such pair; false when
// every stem is unique.
bool tile_sources_share_stem(const std::vector<std::filesystem::path>& sources, std::filesystem::path& first,
                             std::filesystem::path& second);

} // namespace tarvik
