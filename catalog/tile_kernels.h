#pragma once
// Three small computations that the parallel tile stages and the tile loop of
// a Catalog run share, so that a stage gives the same result whichever side
// computes it: the noise flags of a Noise removal node, the point-density grid
// of a tile before and after thinning, and the outline of one tree's points.
// All are pure functions of their inputs.

#include <cstdint>
#include <functional>
#include <vector>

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

// Points per square unit in cells of side c over the rectangle, the lattice
// anchored at multiples of c from (anchor_x, anchor_y) (world zero in the
// points' frame, see world_grid_anchor). Cells without points are NaN and
// invalid. A rectangle without area, or a cell size that is not a positive
// number, gives the empty grid.
DTMGrid point_density_grid(const std::vector<Point>& points, double c, double min_x, double min_y, double max_x,
                           double max_y, double anchor_x = 0.0, double anchor_y = 0.0);

// Convex hull of the x-y positions, counter-clockwise, without collinear or
// repeated points and without a closing point. Fewer than 3 input points give
// the empty hull; 3 or more at only one or two distinct positions give those.
std::vector<BoundaryPoint> convex_hull_xy(std::vector<BoundaryPoint> points);

} // namespace tarvik
