#pragma once
// Three small computations that the parallel tile stages and the tile loop of
// a Catalog run share, so that a stage gives the same result whichever side
// computes it: the noise flags of a Noise removal node, the point-density grid
// of a tile before and after thinning, and the outline of one tree's points.
// All are pure functions of their inputs.

#include <cstdint>
#include <functional>
#include <vector>

#include "catalog/catalog_tile_support.h"
#include "geometry/boundary_hull.h"
#include "pointcloud/noise_filter_params.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

// One byte per point, 1 = noise: too few neighbours within `radius` (3-D, when
// use_spatial is set), or outside an enabled Z limit. Neighbours are searched
// in the 27 voxels around a point's voxel, whose edge is the radius but at
// least 0.05, so that tiny radii do not make the voxel table explode; the
// distance test uses the radius itself. A radius that is negative or not a
// number finds only coincident points. `check` (when set) is called before the
// first point and every 65,536 points of each pass and may throw to stop.
std::vector<std::uint8_t> compute_noise_flags(const std::vector<Point>& points, const NoiseFilterParams& params,
                                              const std::function<void()>& check = {});

// What a tile's density grid counts and which of its cells it holds.
struct DensityGridOptions {
    // The lattice: cell edges at anchor + k x c (world zero in the points'
    // frame, see world_grid_anchor).
    double anchor_x = 0.0, anchor_y = 0.0;
    // Only points whose keep byte is 1 are counted (null: every point).
    const std::vector<std::uint8_t>* keep = nullptr;
    // Units of the points' frame per metre: values are points per square
    // metre (1: per square unit of the frame).
    double units_per_metre = 1.0;
    // The extents of every tile of the collection, in the points' frame.
    // With them the grid holds only the cells the rectangle's tile owns
    // (catalog_tile_keeps_cell), so that the tiles' grids side by side give
    // every cell the same count as the whole collection would and none is
    // left out at the outer edge. A tile that owns no cell gets one cell
    // without a value at its centre. Null: every cell meeting the rectangle.
    const std::vector<CatalogRect>* extents = nullptr;
};

// Whether a tile keeps a cell centred at (cx, cy) with half side `half`: its
// centre lies in the tile's extent, or in no extent while the cell reaches
// into this one (the outer edge of the catalog). All rectangles in one frame.
bool catalog_tile_keeps_cell(const CatalogRect& own, const std::vector<CatalogRect>& extents, double cx, double cy,
                             double half);

// Point density in cells of side c over the cells meeting the rectangle
// (min x, min y)-(max x, max y). A point falls in the cell the Homogenize
// thinning puts it in: its offset from the lattice origin narrowed to single
// precision, as the thinning narrows it, so a density after thinning counts
// each cell's kept points. Cells without points, and cells the tile does not
// own, are NaN and invalid; a grid without any counted point keeps its cells
// (range 0 to 0), so a rectangle with area always gives at least one cell. A
// rectangle without area, or a cell size that is not a positive number,
// gives the empty grid.
DTMGrid point_density_grid(const std::vector<Point>& points, double c, double min_x, double min_y, double max_x,
                           double max_y, const DensityGridOptions& options = {});

// The point of the lattice of cell size `cell` through `anchor` that lies in
// [0, cell): the same lattice, with an origin small enough that
// single-precision offsets from it keep their place in it.
double reduced_lattice_origin(double anchor, double cell);

// Convex hull of the x-y positions, counter-clockwise, without collinear or
// repeated points and without a closing point. Fewer than 3 input points give
// the empty hull; 3 or more at only one or two distinct positions give those.
std::vector<BoundaryPoint> convex_hull_xy(std::vector<BoundaryPoint> points);

} // namespace tarvik
