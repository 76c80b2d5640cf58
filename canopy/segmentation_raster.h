#pragma once
// The toolbox the forestseg methods share: smoothing filters over odd square
// windows, treetop detectors, a seeded watershed, the lookup of each point's
// crown in a label raster, a 2D convex hull, crown outlines of a label raster
// and a seeded k-means of 3D points. Every operation is a free function that
// leaves its inputs unchanged. Windows count cells and must be positive and
// odd; a window w covers the (2h+1) x (2h+1) cells around a cell, h = w / 2.

#include <array>
#include <utility>
#include <vector>

#include "canopy/segmentation_types.h"

namespace forestseg {

// Mean of the valid cells of the window; a cell with none becomes nodata, so
// holes narrower than the window are filled. Throws std::invalid_argument
// "window must be positive odd".
Raster mean_filter(const Raster& raster, int window);

// Gaussian-weighted mean of the valid cells of the window (weights divided by
// their sum over the cells present). Throws std::invalid_argument for a bad
// window, and for a sigma that is not positive and finite, which would make
// every cell NaN.
Raster gaussian_filter(const Raster& raster, int window, double sigma);

// Largest valid value of the window.
Raster max_filter(const Raster& raster, int window);

// Local maxima at or above min_height with a fixed window (circular: offsets
// with dx² + dy² <= h² only). Cells of a flat top are merged only with an
// accepted orthogonal neighbour of (almost) the same height. Ids 1..n in
// north-to-south, west-to-east order.
std::vector<TreeTop> find_local_maxima(const Raster& raster, int window, double min_height, bool circular);

// The same with a window per cell from the crown diameter a + b H + c H² (m)
// of its height H, in cells, made odd and held between the (odd) bounds.
std::vector<TreeTop> find_local_maxima_variable(const Raster& raster, double a, double b, double c,
                                                int min_window, int max_window, double min_height,
                                                bool circular);

// Floods the raster from the seeds, highest cell first, through the eight
// neighbours; cells below min_height, invalid cells and unreachable cells
// stay 0.
LabelRaster marker_watershed(const Raster& raster, const std::vector<TreeTop>& seeds, double min_height);

// The label of each point's cell; points lower than min_height, or outside
// the raster, get 0.
std::vector<std::int32_t> label_points(const PointInputs& points, const Raster& raster,
                                       const LabelRaster& labels, double min_height);

// Counter-clockwise convex hull starting at the lowest x (then y), without
// repeating the first vertex; collinear and repeated points are dropped.
// Fewer than three points come back unchanged.
Polygon convex_hull(Polygon points);

// Convex hulls of the cell centres of each label, indexed by label (entry 0
// and labels without cells empty).
std::vector<Polygon> crown_hulls(const LabelRaster& labels, const Raster& raster);

// Seeded k-means of the points' (x, y, z) with z weighted; the 0-based seed
// index of every point, -1 for all when there are no seeds or no iteration.
std::vector<std::int32_t> seeded_kmeans(const PointInputs& points,
                                        const std::vector<std::array<double, 3>>& seeds, double vertical_weight,
                                        int max_iterations);

// Column and row of (x, y) in the raster's geometry; false when outside.
bool raster_cell(const Raster& raster, double x, double y, std::int32_t& col, std::int32_t& row);

} // namespace forestseg
