#pragma once
// The hillshade tool, and the DTM GeoTIFF reader and float GeoTIFF writer the
// raster terrain-product tools share.
//
//   Tarvik --tool hillshade --input dtm.tif [--output hillshade.tif] [options]

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/length_units.h"
#include "cli/cli_args.h"
#include "terrain/dtm_grid.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {

struct HillshadeCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    float azimuth = 315.0f;
    float elevation = 45.0f;
    float z_factor = 1.0f;
    float gamma = 0.9f;
    float ambient = 0.15f;
    bool multidirectional = false;
    DtmSmoothingOptions smoothing;
    LengthUnits length_units = LengthUnits::Metres; // the unit of the smoothing's height sigma
};

extern const char* const kHillshadeUsage;

bool parse_hillshade_cli(int argc, CliArgv argv, HillshadeCliOptions& options, std::string& error);
int run_hillshade_cli(const HillshadeCliOptions& options);

// Band 1 of a GeoTIFF as a grid (row 0 = south), with the file's geotransform
// and projection text. A raster that is not north-up and georeferenced, or
// whose block layout would not fit in memory, is refused with a message.
bool read_dtm_geotiff(const std::filesystem::path& input, DTMGrid& grid, std::array<double, 6>& geotransform,
                      std::string& projection, std::string& error);

// One plain Float32 band (no-data -9999 outside the grid's valid mask, band
// "Tarvik hillshade") on the given geotransform and projection. The file
// appears under its name only when it was written completely.
bool write_hillshade_geotiff(const std::filesystem::path& output, const DTMGrid& grid,
                             const std::vector<float>& values, const std::array<double, 6>& geotransform,
                             const std::string& projection, std::string& error);

// The --smooth word applied to the options: "none" leaves smoothing off.
bool apply_smoothing_word(const std::string& word, DtmSmoothingOptions& smoothing, std::string& error);

} // namespace tarvik
