#pragma once
// Thinning of over-dense areas to a target density: at most K points per square
// cell, chosen uniformly by reservoir sampling with a seeded generator. Points
// are never added; the result is the ascending list of kept point indices.

#include <cstdint>
#include <vector>

#include "pointcloud/grid_lattice.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "pointcloud/terrain_work_point.h"

namespace tarvik {

// Defaults of the Homogenize tool, the workflow node and the Catalog runs.
inline constexpr double kDefaultHomogenizeCellSize = 20.0;
inline constexpr double kDefaultHomogenizeDensity = 4.0;
inline constexpr std::uint32_t kDefaultHomogenizeSeed = 1;

// floor(v / cell_size) as a signed 64-bit cell number; values beyond the range
// (a tiny cell size on far coordinates, a damaged header) saturate instead of
// overflowing the conversion, and NaN gives 0.
std::int64_t homogenize_cell_number(double v, double cell_size);

// Points kept per cell: max(1, round(cell_size^2 x target_density)), halves
// away from zero. Only meaningful for a positive cell size and density.
std::uint64_t homogenize_cell_capacity(double cell_size, double target_density);

// Reads only x and y of the points. A cell size or density that is not a
// positive finite number keeps every point (indices 0..n-1). The same points in
// the same order with the same seed always give the same indices. The cells
// are those of the lattice through `lattice` (a cell corner), counted as
// floor((x - lattice x) / cell_size); a single-precision coordinate a hair
// below a cell edge is taken to lie on it, so the frame the points are held
// in does not move them between cells.
std::vector<std::uint64_t> homogenize_point_density(const std::vector<Point>& points, double cell_size,
                                                    double target_density,
                                                    std::uint32_t seed = kDefaultHomogenizeSeed,
                                                    GridAnchor lattice = {});

// The one thinning rule of every program path (the console tool, the desktop
// tool, the Catalog): points held in the resident frame `frame`, the cell size
// and density in source units; the cells are whole cells of the source
// coordinates (their zero a cell corner), so a file thinned whole, in another
// frame or tile by tile keeps the same points.
std::vector<std::uint64_t> homogenize_resident_points(const std::vector<Point>& points,
                                                      const PointCloudLoadTransform& frame, double cell_size,
                                                      double target_density,
                                                      std::uint32_t seed = kDefaultHomogenizeSeed);
std::vector<std::uint64_t> homogenize_resident_points(const std::vector<TerrainWorkPoint>& points,
                                                      const PointCloudLoadTransform& frame, double cell_size,
                                                      double target_density,
                                                      std::uint32_t seed = kDefaultHomogenizeSeed);

} // namespace tarvik
