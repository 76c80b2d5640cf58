#pragma once
// The canopy height model tool of the console program: height-normalised
// LAS/LAZ points to CHM GeoTIFFs with the registered algorithms (built in or
// from plug-in libraries), for one file or for a whole folder as one point set.

#include <filesystem>
#include <string>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kChmUsage;

// Runs `--tool chm` over the whole argument vector and returns the exit code:
// 0 success or help, 2 usage or parameter errors, 3 unreadable input, 5 a
// raster that could not be written. Unreadable numbers raise the standard
// conversion errors ("invalid stod argument", ...), and a folder that cannot be
// listed or created raises the file-system error; both reach the program's
// fatal-exception handler.
int run_chm_cli(int argc, CliArgv argv);

// Writes the usage text to standard output.
void print_chm_usage();

// The pit-free thresholds of a comma list: items that hold no number are
// skipped; none left gives 0, 2, 5, 10, 15; the list is sorted ascending.
std::vector<double> parse_chm_thresholds(const std::string& text);

// Writes the result as a tiled, DEFLATE-compressed Float32 GeoTIFF (north up,
// NoData -9999) in the sources' CRS text `crs` (empty: none) through a
// temporary file. False with "Could not create <path>" or "Raster write
// failed" in `error`.
bool write_chm_geotiff(const std::filesystem::path& path, const chm::ChmResult& result, const std::string& crs,
                       std::string& error);

} // namespace tarvik
