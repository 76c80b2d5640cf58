#pragma once
// The ground tool: classifies the ground returns of one LAS/LAZ file and
// writes a copy in which they carry class 2.
//
//   TarvikCLI --tool ground --input in.laz [--output out.laz] [options]

#include <filesystem>
#include <string>

#include "cli/cli_args.h"
#include "cli/cli_point_cloud.h"
#include "pointcloud/crs_units.h"
#include "pointcloud/length_units.h"
#include "terrain/ground_params.h"

namespace tarvik {

struct GroundCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    GroundParams params;          // the record's defaults; amt_threads 0 = automatic
    LengthUnits length_units = LengthUnits::Metres; // the unit of the lengths in `params`
};

// The usage text both programs print for the ground tool.
extern const char* const kGroundUsage;

// Fills the options from the argument vector. False with `error` set on a
// rejected command line ("help" when help was asked for).
bool parse_ground_cli(int argc, CliArgv argv, GroundCliOptions& options, std::string& error);

// Loads, classifies and writes; returns the exit code (0 success, 1 failure).
int run_ground_cli(const GroundCliOptions& options);

// Lays the filters' grids of `params` on the world lattice and makes the
// file its own collection (its header's box, record count and lowest point),
// for its points loaded in `transform`, as the ground tool classifies them.
void place_ground_for_file(GroundParams& params, const std::filesystem::path& input,
                           const PointCloudLoadTransform& transform);

// Puts the length units of the input's CRS into the parameters, so that their
// lengths (metres unless `given` says the file's units) are converted for a
// cloud in feet; a file without a readable CRS counts as metres. Answers the
// units found.
CoordinateUnits apply_input_units(const std::filesystem::path& input, GroundParams& params,
                                  LengthUnits given = LengthUnits::Metres);

// Rewrites the input record by record: points of the mask get class 2, former
// class-2 points outside it class 1, every other field passes unchanged.
bool write_ground_classified_las(const GroundCliOptions& options, const std::filesystem::path& output,
                                 const GroundResult& result, std::string& error);

} // namespace tarvik
