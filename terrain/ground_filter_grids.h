#pragma once
// Raster primitives shared by the grid-based ground filters. Layout: row-major,
// rows x cols floats, row 0 the southernmost; a cell is valid when finite.

#include <cstdint>
#include <vector>

namespace tarvik {

// A grid laid over the points' extent grows with the extent, not with the
// points: a few stray returns kilometres away from a tile ask for gigabytes of
// empty cells. Such a grid is refused once it takes more than
// kGroundGridFloorBytes and holds more than kGroundGridCellsPerPoint cells per
// point; normal clouds stay far below both (a cloth of 0.5 m holds about one
// cell per point at 4 points per square metre).
inline constexpr double kGroundGridFloorBytes = 268435456.0; // 256 MiB
inline constexpr double kGroundGridCellsPerPoint = 64.0;

// Throws std::length_error naming the grid, its size, the extent it covers and
// the number of points when the grid is refused by the rule above or does not
// fit in the memory available. `what` starts with a capital ("CSF cloth").
void check_ground_grid(const char* what, double cols, double rows, double cell_size, double bytes_per_cell,
                       std::uint64_t points);

// `passes` rounds of the five-cell cross minimum (erode) or maximum (dilate);
// each round reads only the previous round's output. N rounds equal a minimum
// or maximum over the diamond of city-block radius N. A NaN neighbour never
// replaces a value. 0 or fewer passes return a plain copy.
std::vector<float> grid_morphology(const std::vector<float>& values, std::int32_t rows, std::int32_t cols,
                                   std::int32_t passes, bool erode);

// `passes` rounds of 3 x 3 binomial smoothing (weights 4 centre, 2 edge, 1
// corner) over finite cells only, normalised by the weights present; a cell
// whose block holds no finite value keeps its value.
void smooth_grid_binomial(std::vector<float>& values, std::int32_t rows, std::int32_t cols, unsigned passes);

} // namespace tarvik
