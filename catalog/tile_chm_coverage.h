#pragma once
// The cells of a Catalog CHM whose surface the data nearby decide. A canopy
// surface spans the hull of whatever points it is given, so along the
// collection's outline a tile's surface and the whole collection's bridge
// different stretches without data (a bay of the outline is bridged by the
// whole collection's hull, not by a tile inside it). A cell is kept when it
// and its eight neighbours (blocks of cells at least a metre wide for fine
// cells) hold returns: the surface's vertices (one per cell at most, the
// cell's highest sample) then enclose its centre, the triangle over it is
// small and its circumcircle holds no other vertex, so a tile whose buffer
// holds every return near the cell builds the same triangle. Narrow
// gaps among kept cells (sparse stretches, small clearings) are kept as well
// when kept cells flank them along a row, a column or a diagonal.

#include <cstdint>
#include <vector>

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

// Clears every valid cell whose centre the coverage does not cover and
// recomputes the range; an empty coverage leaves the grid as it is. Returns
// the number of cells cleared.
std::uint64_t clip_chm_to_coverage(HeightGrid& grid, const CoverageGrid& coverage);

} // namespace tarvik
