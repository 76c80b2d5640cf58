#pragma once
// Individual trees by adaptive mean shift in three dimensions (Ferraz et al.
// 2016, "AMS3D"): every point above a minimum height climbs, by repeated
// kernel-weighted averaging, to a density mode near the top of its crown. The
// kernel widens and deepens with the height of the current position, so tall
// trees are searched with large windows and small trees with small ones.
// Points whose modes lie close together form one tree.

#include <cstdint>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"

namespace forestseg {

// Uniform 1 m grid over the candidates' bounding rectangle; the candidates'
// coordinates are stored sorted by cell (row-major), so the cells of one row
// form one contiguous range.
struct ModeGrid {
    double x_min = 0.0;
    double y_min = 0.0;
    double cell_size = 1.0;
    std::int32_t cols = 1;
    std::int32_t rows = 1;
    std::vector<std::uint32_t> cell_start; // cols x rows + 1 offsets
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;

    // Candidates are indices into `points`, in ascending order.
    ModeGrid(const PointInputs& points, const std::vector<std::uint32_t>& candidates);
};

struct Mode {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The mode reached from one start position (x, y, height).
Mode ams3d_shift_to_mode(const ModeGrid& grid, const Mode& start, const tarvik::ForestSegParams& params);

// Cluster label per mode: the smallest index of the modes joined to it by a
// chain of steps within `horizontal` across and `vertical` up or down.
std::vector<std::uint32_t> cluster_modes(const std::vector<Mode>& modes, double horizontal, double vertical);

// The core, forestseg method 4 (reads the ferraz_ fields). Reports progress
// and checks for cancellation through the calling thread's cancel context;
// throws Cancelled when asked to stop. Crowns are listed in tree order
// (entry k belongs to tree k + 1).
Result segment_ams3d(const PointInputs& points, const tarvik::ForestSegParams& params);

} // namespace forestseg

namespace tarvik {

// The Ferraz fields of a default ForestSegParams filled from the user's
// settings (merge distances at least 0.01 m, iterations and minimum points at
// least 1).
ForestSegParams ams3d_forestseg_params(const FerrazParams& params);

// The core in the shape of the forestseg bridge's core table (the raster and
// the callback are not used).
forestseg::Result ams3d_core(const forestseg::Raster& raster, const forestseg::PointInputs& points,
                             const ForestSegParams& params, const SegmentationProgress& progress);

// The front. Progress and cancellation inside the mean shift reach the caller
// only through the cancel context it installs on this thread. Throws
// std::runtime_error with the bridge's message on failure or cancellation.
TreeDetectionOutput segment_trees_ams3d(const PointCloud& cloud, const DTMGrid& dtm, bool heights_normalized,
                                        const FerrazParams& params, SegmentationProgress progress);
TreeDetectionOutput segment_trees_ams3d(const std::vector<Point>& points, const DTMGrid& dtm,
                                        bool heights_normalized, const FerrazParams& params,
                                        SegmentationProgress progress);

} // namespace tarvik
