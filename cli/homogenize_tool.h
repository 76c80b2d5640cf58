#pragma once
// The homogenize tool: one streaming pass that caps the number of points per
// square XY cell, keeping the first points of each cell in file order.
//
//   TarvikCLI --tool homogenize --input in.laz --output out.laz [options]

#include <cstdint>

#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kHomogenizeUsage;

// Points kept per cell: ceil(density x cell x cell), at least 1, at most the
// largest 32-bit count.
std::uint32_t homogenize_cap_per_cell(double cell_size, double target_density);

// The cell key of a point at world (x, y): cells are counted by this key
// alone, so two cells whose keys coincide share one count.
std::int64_t homogenize_cell_key(double world_x, double world_y, double cell_size);

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_homogenize(const Args& args);

} // namespace tarvik
