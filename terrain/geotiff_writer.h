#pragma once
// The one writer of single-band float rasters (DTMs, CHMs and terrain
// products) to GeoTIFF. It takes a grid in the cloud's local frame with the
// offsets and scales that lead back to world coordinates
// (world = local / scale + offset) and writes a north-up, tiled, uncompressed
// Float32 file with no-data -9999 in the coordinate system it is given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

// Progress as (percent, message); an empty function is never called.
using GeoTiffProgressCallback = std::function<void(int, const std::string&)>;

inline constexpr float kGeoTiffNoData = -9999.0f;

// Writes `values` (row-major, row 0 = southern row) to `path`. A cell is
// written when its index lies inside both `values` and `valid` and its mask
// byte is non-zero; every other cell reads -9999. The file appears under its
// name only when GDAL reported no error up to and including the close, so a
// failed write never leaves a half file there (an earlier file of that name
// stays). Answers false with a message in `error`; a parent folder that cannot
// be created throws std::filesystem::filesystem_error. `crs` is the CRS text
// of the source the grid was made from (any form crs_text_wkt reads); an
// empty or unreadable text writes the raster without a coordinate system.
bool tarvikWriteGeoTiff(const std::filesystem::path& path, std::int32_t columns, std::int32_t rows, float origin_x,
                        float origin_y, float cell_size, const std::vector<float>& values,
                        const std::vector<std::uint8_t>& valid, double offset_x, double offset_y, std::string& error,
                        double offset_z = 0.0, double scale_xy = 1.0, double scale_z = 1.0,
                        GeoTiffProgressCallback progress = {}, const std::string& crs = {});

} // namespace tarvik
