#pragma once
// The tiles tool: cuts LAS/LAZ files into square, optionally buffered LAZ
// tiles on a grid that starts at each file's own header minimum.
//
//   TarvikCLI --tool tiles --input a.laz[,b.laz] | --input-dir <folder> --output-dir <folder> [options]

#include <filesystem>
#include <string>

#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kTilesUsage;

// The tile name of a core whose lower-left corner is (x0, y0):
// "<stem>_<X>_<Y>.laz", X and Y rounded to the nearest integer, halves away
// from zero.
std::string tile_file_name(const std::string& stem, double x0, double y0);

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_tiles(const Args& args);

} // namespace tarvik
