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

} // namespace tarvik
