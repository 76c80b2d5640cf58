#pragma once
// Occupancy raster of the all-return footprint: which cells of the tile the
// LiDAR actually observed. Interpolated terrain is kept only inside it, so a
// DTM never invents ground beyond the data.

#include <cstdint>
#include <string>
#include <vector>

#include "pointcloud/grid_lattice.h"
#include "pointcloud/point.h"
#include "pointcloud/terrain_work_point.h"
#include "terrain/ground_params.h"

namespace tarvik {

// The sides of a grid from which the search for holes starts. A side where
// the data go on beyond the grid (a tile cut out of a larger collection) is
// closed: an empty stretch that reaches only such sides is a hole inside the
// data, as it is in the whole collection.
struct CoverageOpenSides {
    bool west = true, south = true, east = true, north = true;
    // Cells within this many of a closed side neither start nor carry the
    // search. The points beyond a closed side are missing, so along it the
    // dilation leaves a strip of empty cells that would otherwise lead the
    // search from an open side along the cut into any gap near it.
    std::int32_t closed_band = 0;
};

struct CoverageGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double origin_x = 0.0; // south-west corner, resident frame
    double origin_y = 0.0;
    double cell_size = 1.0;
    std::vector<std::uint8_t> cells; // row-major from the south row; 1 = covered
    // The rectangle the cells were laid over (the points' box, grown as far
    // as a reach allows); the covered extent ends at it, not at the lattice
    // edge beyond it (covered_extent), so that it does not depend on where
    // the lattice lies.
    // Unset (minimum above maximum): the cells' own edges.
    double extent_min_x = 0.0, extent_min_y = 0.0, extent_max_x = -1.0, extent_max_y = -1.0;

    bool empty() const { return cells.empty(); }
    // Negative counts become 0 and the cell size at least 1e-9; every cell uncovered.
    void reset(std::int32_t cols, std::int32_t rows, double origin_x, double origin_y, double cell_size);
    // Back to the default state (no cells).
    void clear();
    // Grows the covered cells by a disc of `radius` metres.
    void dilate(double radius);
    // Covers every uncovered cell that no uncovered border cell reaches through
    // 4-connected uncovered cells (holes inside the data).
    void fill_enclosed();
    // The same, with the flood starting only from the open sides.
    void fill_enclosed(const CoverageOpenSides& open);
    // Covered state of the cell holding (x, y); false outside the grid. A
    // resident coordinate a float's rounding puts a hair below a cell edge
    // counts as on it (see grid_lattice.h): the centres of a raster on the
    // same world lattice fall on these edges, whatever the load shift.
    bool covers(double x, double y) const;
    // The rectangle of the covered cells (their outer edges); false when no
    // cell is covered.
    bool covered_bounds(double& min_x, double& min_y, double& max_x, double& max_y) const;
    // The same within the extent when it is set: where the data's coverage
    // reaches, whatever the lattice (the extent of a raster made from it).
    bool covered_extent(double& min_x, double& min_y, double& max_x, double& max_y) const;
};

// A rectangle in the points' frame.
struct CoverageExtent {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// The dilated (by max(2 x cell size, 2 m)), hole-filled coverage of all points
// on a lattice of `cell_size` (at least 0.25 m) laid from `anchor`, the
// resident position of world zero (world_grid_anchor), so that its cells lie
// on whole multiples of the cell size in world coordinates and the coverage,
// and the extent of the rasters taken from it, do not move with the shift
// the points were loaded with. A point on a cell edge in the file lies in
// the cell above it, whatever the rounding of its resident coordinate. The extent comes from the points, which a damaged file can make
// absurd: a grid whose cells would not fit in memory is refused with a message
// and `grid` is left empty.
//
// Without `reach` the grid ends at the points' box. With it, the grid grows
// by the dilation beyond the points' box as far as `reach` allows: a part of
// a larger collection (`reach` its box) then covers the cells the whole
// collection's coverage covers, also where the dilation crosses the part's
// own box.
//
// `metre` is how many units of the points a metre spans (1/0.3048 for
// coordinates in feet): the smallest cell (0.25 m) and the dilation (at least
// 2 m) are metres.
bool build_coverage_grid(const std::vector<Point>& points, double cell_size, CoverageGrid& grid, std::string* error,
                         double metre = 1.0, GridAnchor anchor = {});
bool build_coverage_grid(const std::vector<TerrainWorkPoint>& points, double cell_size, CoverageGrid& grid,
                         std::string* error, const CoverageExtent* reach = nullptr, double metre = 1.0,
                         GridAnchor anchor = {});

// build_coverage_grid for callers that go on without a coverage mask when it
// cannot be held (the grid is then empty).
CoverageGrid coverage_from_points(const std::vector<Point>& points, double cell_size, double metre = 1.0,
                                  GridAnchor anchor = {});

// How far the coverage built from points reaches beyond them: two cells, at
// least two metres (`metre`: units of the points in a metre).
double coverage_dilation_radius(double cell_size, double metre);

// The band of cells along a closed side that the search for holes keeps out
// of: the strip beyond the last points that the dilation leaves empty, and as
// wide again inside, where the points beyond the side would have covered the
// cells.
std::int32_t coverage_closed_band(double cell_size, double metre);

// Flood from the border through 4-connected cells whose flag is 0; every 0 cell
// the flood does not reach is set to 1. Shared with the footprint mask.
void fill_enclosed_cells(std::vector<std::uint8_t>& flags, std::int32_t cols, std::int32_t rows);
// The same, with the flood starting only from the border cells of the open
// sides (row 0 is the south row, column 0 the west column) and never entering
// the band along a closed side.
void fill_enclosed_cells(std::vector<std::uint8_t>& flags, std::int32_t cols, std::int32_t rows,
                         const CoverageOpenSides& open);

} // namespace tarvik
