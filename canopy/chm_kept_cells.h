#pragma once
// Which cells of a canopy height model are kept.
//
// The CHM engine's rule (chm_kept_cells): the point-to-raster maximum holds
// the cells that hold returns and keeps them all; the TIN and the pit-free
// CHM keep the whole surface they span; every other method, when "Clip
// output to LiDAR support" is on (the default), keeps the cells within the
// support radius of a return, less the isolated ones (the support mask).
//
// chm_coverage keeps, more strictly, the cells whose surface the data
// nearby decide: a cell is kept when it and its eight neighbours (blocks of
// cells at least a metre wide for fine cells) hold returns, so that the
// triangle over its centre is small and a tile whose buffer holds every
// return near the cell builds the same one. Narrow gaps among kept cells
// (sparse stretches, small clearings) are kept as well when kept cells flank
// them along a row, a column or a diagonal.

#include <cstdint>
#include <string>
#include <vector>

#include "canopy/chm_engine.h"

#include "pointcloud/grid_lattice.h"
#include "pointcloud/point.h"
#include "terrain/coverage_grid.h"
#include "terrain/height_grid.h"

namespace tarvik {

// Half the side of the square window whose closing keeps the gaps among the
// surrounded cells: max(4 m, 4 cells).
// `metre`: units of the points in a metre (1/0.3048 in feet); the lengths
// of the rule are metres.
double chm_closing_radius(double cell_size, double metre = 1.0);

// The kept cells of `grid` (same lattice) from the points that make it
// (those `keep` selects, absent or too short: every point; a point without
// finite coordinates or height takes no part): the surrounded cells and the
// cells their closing with the square window adds between flanking ones. A
// cell's state depends on the returns within a block plus twice the closing
// radius only (about 10 m for 1 m cells), so a tile whose buffer reaches that
// far beyond its core keeps exactly the core cells the whole collection
// keeps. Empty for an empty grid.
// `lattice`: where world zero lies in the points' frame when the grid lies
// on the world lattice (its cells whole multiples of the cell size). A point
// on a cell edge then counts in the cell the canopy surface put it in,
// whatever the grid's extent: the grid's single-precision origin alone puts
// such a point on either side of the edge depending on how far the grid
// reaches, so a tile and the whole collection would judge the cell apart.
CoverageGrid chm_coverage(const HeightGrid& grid, const std::vector<Point>& points,
                          const std::vector<std::uint8_t>* keep, const GridAnchor* lattice = nullptr,
                          double metre = 1.0);

// The same from the cells that hold a return (`occupied.cells`, 1 where a
// return lies in the cell, on the raster's own lattice), for a caller that
// streams its points: a cell on the world lattice holds the returns whose
// world coordinates fall in it, an edge's return in the cell east or north
// of the edge, one on the raster's east or north edge in its last cell.
CoverageGrid chm_coverage_of_occupied(CoverageGrid occupied, double metre = 1.0);

// The cells of `grid` (same lattice, see chm_coverage for `lattice`) that
// hold a point of `points`: every point with finite coordinates and height,
// whatever its keep flag. A point on the raster's east or north edge is in
// its last cell; one beyond the raster marks nothing.
CoverageGrid chm_return_cells(const HeightGrid& grid, const std::vector<Point>& points,
                              const GridAnchor* lattice = nullptr);

// The kept cells of a raster the method `method_id` made, from the cells
// holding a return (`occupied`, on the raster's lattice) and the CHM
// settings (clip_to_footprint, support_radius, remove_edge_artifacts and the
// metre of the points' units, for the automatic radius). An empty answer
// keeps every cell.
CoverageGrid chm_kept_cells(const std::string& method_id, const ChmParams& params, CoverageGrid occupied);

// Clears every valid cell whose centre the coverage does not cover and
// recomputes the range; an empty coverage leaves the grid as it is. Returns
// the number of cells cleared.
std::uint64_t clip_chm_to_coverage(HeightGrid& grid, const CoverageGrid& coverage);

} // namespace tarvik
