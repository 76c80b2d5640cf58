#pragma once
// One pass over the points of a cloud (or of one tile) that builds an
// accumulator for every occupied voxel of a grid anchored at the source origin.

#include <cstddef>
#include <vector>

#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_common.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"

namespace tarvik {

struct DTMGrid;

// A run never holds more occupied voxels than this.
inline constexpr std::size_t kMaxOccupiedVoxels = 10'000'000;

// Throws std::runtime_error with a user-facing message; a failed run returns
// nothing. `dtm` may be null unless an expression references HAG.
VoxelAccumulatorMap compute_voxel_metrics(const std::vector<Point>& points, const PointCloudLoadTransform& transform,
                                          const VoxelMetricSettings& settings,
                                          const VoxelProgressCallback& progress = {}, const DTMGrid* dtm = nullptr);

namespace detail {
// The same run with another ceiling on occupied voxels.
VoxelAccumulatorMap compute_voxel_metrics_limited(const std::vector<Point>& points,
                                                  const PointCloudLoadTransform& transform,
                                                  const VoxelMetricSettings& settings,
                                                  const VoxelProgressCallback& progress, const DTMGrid* dtm,
                                                  std::size_t max_voxels);
} // namespace detail

} // namespace tarvik
