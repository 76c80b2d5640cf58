#pragma once
// Canopy gaps from an existing canopy height model GeoTIFF: the gap-id raster,
// the per-gap statistics table and the gap polygons in an output folder, and
// a block of key=value result lines.
//
//   TarvikCLI --tool canopy-gap --input <chm.tif> --output <folder> [options]

#include <filesystem>
#include <string>

#include "pointcloud/length_units.h"
#include "canopy/canopy_gaps.h"
#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kCanopyGapUsage;

inline constexpr const char* kCanopyGapRasterName = "canopy_gap_ids.tif";
inline constexpr const char* kCanopyGapStatisticsName = "canopy_gap_statistics.csv";
inline constexpr const char* kCanopyGapPolygonsName = "canopy_gaps.gpkg";

struct CanopyGapCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // folder
    CanopyGapParams params;       // threshold, areas, connectivity, boundary flag
    LengthUnits length_units = LengthUnits::Metres; // the unit of the threshold and the areas
    bool help = false;
};

// Reads the options from position 1 on; "--help"/"-h" stops the walk with
// `help` set. False with the message for a value option in the last position
// ("Missing value for <option>"), a value outside the option's range or an
// option the tool does not know.
bool parse_canopy_gap_cli(int argc, CliArgv argv, CanopyGapCliOptions& options, std::string& error);

// The tool on the whole argument vector. Exit codes: 0 success or help,
// 2 missing or invalid options, 3 CHM not readable, 4 no gap raster,
// 5 an output that could not be written. Exceptions of creating the output
// folder pass through.
int run_canopy_gap_cli(int argc, CliArgv argv);

} // namespace tarvik
