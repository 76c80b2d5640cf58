#pragma once
// The DTM tool: interpolates a terrain model from the classified points of one
// LAS/LAZ file and writes it as a Float32 GeoTIFF.
//
//   Tarvik --tool dtm --input classified.laz [--output dtm.tif] [options]

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "pointcloud/length_units.h"
#include "pointcloud/load_transform.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_params.h"

namespace tarvik {

struct DtmCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    DTMParams params;
    std::vector<std::int32_t> classes{2, 9};
    LengthUnits length_units = LengthUnits::Metres; // the unit of the lengths in `params`
};

// The usage text both programs print for the DTM tool.
extern const char* const kDtmUsage;

// Fills the options from the argument vector. False with `error` set on a
// rejected command line ("help" when help was asked for).
bool parse_dtm_cli(int argc, CliArgv argv, DtmCliOptions& options, std::string& error);

// Loads, interpolates and writes; returns the exit code (0 success, 1 failure).
int run_dtm_cli(const DtmCliOptions& options);

// The terrain classes of a --use-class value: the comma-separated pieces that
// start with a base-10 integer (blanks before it skipped, the rest ignored);
// 2 and 9 when no piece gives one.
std::vector<std::int32_t> parse_cli_class_list(const std::string& text);

// Writes the grid, built over points loaded with `transform`, as a tiled,
// DEFLATE-compressed Float32 GeoTIFF in the input's own coordinates (no-data
// -9999, band "Tarvik DTM"), carrying `projection` (the input's CRS text, in
// any form crs_text_wkt reads) when it is not empty. The file appears under its name only when it was written
// completely. A parent folder that cannot be created throws
// std::filesystem::filesystem_error.
bool write_dtm_geotiff(const std::filesystem::path& output, const DTMGrid& grid,
                       const PointCloudLoadTransform& transform, std::string& error,
                       const std::string& projection = {});

} // namespace tarvik
