#pragma once
// The vegetation classification tool: sorts every point of one LAS/LAZ file
// into ground (2), vegetation (5) or other (6) with the conservative binary
// classifier and writes a copy in which only the classification changes.
//
//   Tarvik --tool vegetation-classify --input tile.laz [--output tile_vegetation.laz] [parameters]

#include <filesystem>
#include <string>

#include "pointcloud/length_units.h"
#include "cli/cli_args.h"
#include "metrics/vegetation_classification.h"

namespace tarvik {

struct VegetationCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    BinaryVegetationParams params;
    LengthUnits length_units = LengthUnits::Metres; // the unit of the lengths in `params`
};

extern const char* const kVegetationClassifyUsage;

// Fills `options` (holding its defaults) and brings the values into their
// ranges. False with the message in `error` ("help" for --help or -h).
bool parse_vegetation_cli(int argc, CliArgv argv, VegetationCliOptions& options, std::string& error);
// The run; 0 on success, 1 on failure ("ERROR: " line on standard error).
// Exceptions of the classifier (memory exhaustion included) pass through.
int run_vegetation_cli(const VegetationCliOptions& options);

// The one warning line of a run whose cloud is too sparse for the rules that
// count points around a candidate at the chosen sizes, with the measured
// density and the smallest sizes at which they can fire.
std::string vegetation_density_warning(const BinaryVegetationParams& params, const VegetationColumnSupport& support);

} // namespace tarvik
