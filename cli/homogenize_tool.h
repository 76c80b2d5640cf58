#pragma once
// The homogenize tool: caps the number of points per square XY cell with
// the thinning rule every program path shares (a seeded random sample of an
// over-full cell, on whole cells of the source coordinates), in two passes:
// the positions, then the kept records copied whole in file order.
//
//   TarvikCLI --tool homogenize --input in.laz --output out.laz [options]

#include <cstdint>

#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kHomogenizeUsage;

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_homogenize(const Args& args);

} // namespace tarvik
