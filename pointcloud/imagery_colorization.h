#pragma once
// Colouring LiDAR points from an orthophoto or any raster with three usable
// bands: the bands are loaded into memory once, then points held in memory or
// a LAS/LAZ file streamed record by record take their RGB from them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/gdal_dataset_closer.h"

namespace tarvik {

// One raster band held in memory.
struct ColorizeBand {
    std::vector<float> values; // width x height, row by row from the top row
    int data_type = 0;         // GDAL data type code (1 unsigned 8-bit, 2 unsigned 16-bit, ...)
    bool has_nodata = false;
    double nodata = 0.0;
    double minimum = 0.0; // stretch range
    double maximum = 255.0;
};

struct ColorizeSettings;
struct ColorizeStats;

// The imagery loaded into memory. Read-only once loaded, so one load serves
// any number of colouring calls, also on several threads at once.
struct ColorizeOptions {
    int width = 0;
    int height = 0;
    // As GDAL defines it: origin x, pixel width, row rotation, origin y,
    // column rotation, pixel height.
    std::array<double, 6> geotransform{0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    std::string projection; // WKT; empty when the raster has none
    std::array<ColorizeBand, 3> bands; // red, green, blue

    // Colours points held in memory (x and y in the point CRS). `colors`
    // receives one red, green, blue triple per point, 0 for points the
    // imagery does not cover. True when at least one point was coloured.
    bool colorize_points_from_imagery(const ColorizeSettings& settings, const std::vector<double>& xs,
                                      const std::vector<double>& ys,
                                      std::vector<std::array<std::uint16_t, 3>>& colors, ColorizeStats& stats,
                                      std::string& error) const;
};

struct ColorizeSettings {
    int sampling = 1;          // 0 nearest pixel, any other value bilinear
    int scaling = 0;           // 0 automatic, 1 stretch, 2 direct
    bool keep_existing = true; // streaming: uncovered points keep their RGB (else black)
    std::string point_crs;     // any CRS text the spatial-reference library accepts
    std::string imagery_crs;   // empty: the loaded imagery's projection
};

struct ColorizeStats {
    std::uint64_t total = 0;
    std::uint64_t colored = 0;
    std::uint64_t uncovered = 0;
};

// (fraction of points done 0..1, message); returning false cancels.
using ColorizeProgress = std::function<bool(double fraction, const std::string& message)>;

// Loads the three bands (1-based numbers for red, green, blue) of the raster
// at full resolution. `options` is reset first.
bool read_imagery_bands(const std::filesystem::path& raster, int red_band, int green_band, int blue_band,
                        ColorizeOptions& options, std::string& error);

// Streams the input into a copy whose points carry RGB sampled from the
// imagery. Formats without RGB become their RGB sibling (0→2, 1→3, 4→5,
// 6→7, 9→10). True when the output was written and at least one point was
// coloured. A run that fails after the output was opened (cancelled
// included) finishes the output with the points written so far.
bool colorize_las_from_imagery(const std::filesystem::path& input, const std::filesystem::path& output,
                               const ColorizeOptions& options, const ColorizeSettings& settings,
                               ColorizeStats& stats, std::string& error, const ColorizeProgress& progress = {});

// The building blocks, exposed for their own tests.

// The point format with RGB that a format becomes; formats that carry RGB stay.
std::uint8_t colorized_point_format(std::uint8_t format);

// The band's value at continuous pixel coordinates (pixel (i, j) covers
// [i, i+1) x [j, j+1)); false outside the raster or on unusable values.
bool sample_imagery_band(const ColorizeOptions& options, const ColorizeBand& band, double column, double row,
                         bool bilinear, double& value);

// A band value as a 16-bit colour component under the scaling mode.
std::uint16_t imagery_value_to_color(double value, const ColorizeBand& band, int scaling);

} // namespace tarvik
