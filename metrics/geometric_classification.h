#pragma once
// Geometric classification of elevated points against a DTM: points on large
// connected planar patches no steeper than a slope limit become buildings (6),
// points in rough cells high vegetation (5), other elevated points
// unclassified (1). Ground (2) is never touched. The engine only computes the
// new classes; applying them and writing files is the caller's business.

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/voxel_common.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

// Thresholds in source units (metres for projected data). Field names are the
// keys of the node's settings JSON.
struct GeometryClassificationParams {
    double cell = 2.0;     // edge of the square analysis cell
    double height = 2.0;   // smallest height above the DTM of an analysed point
    double planar = 0.1;   // largest plane residual of a roof cell
    double rugged = 0.4;   // smallest plane residual of a vegetation cell
    double area = 12.0;    // smallest area of a connected roof patch
    double slope = 65.0;   // largest roof slope, degrees
    std::int32_t points = 6; // smallest analysed points per cell for a plane fit
    bool preserve = true;  // reclassify only points of classes 0 and 1

    GeometryClassificationParams() = default;
};

// Throws std::runtime_error "Invalid geometric classification parameters"
// unless cell > 0, height >= 0, planar > 0, rugged > planar, area > 0,
// 0 < slope < 90, points >= 3 and every double field is finite.
void validate_geometry_classification_params(const GeometryClassificationParams& params);

// The parameters held in a node's settings text; each missing or mistyped key
// keeps its default. Not validated here.
GeometryClassificationParams parse_geometry_classification_settings(const std::string& node_settings);

// One class per point in input order; the points are never changed. Throws
// std::runtime_error with a user-facing message on invalid parameters, an
// invalid scale, a missing DTM or a cell index beyond the supported range;
// exceptions of the progress callback pass through unchanged.
std::vector<std::uint8_t> classify_geometry(const std::vector<Point>& points, const DTMGrid& dtm,
                                            const PointCloudLoadTransform& transform,
                                            const GeometryClassificationParams& params,
                                            const VoxelProgressCallback& progress);

} // namespace tarvik
