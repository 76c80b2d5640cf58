#pragma once
// Bounding box and per-point Morton keys shared by the index and the
// progressive order.

#include "pointcloud/point.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik::lod::detail {

struct Box3 {
    double minX, minY, minZ, maxX, maxY, maxZ;
};

// z of point i: the elevation array when it has one value per point, else the
// point's own z.
inline bool elevations_apply(std::span<const Point> points, std::span<const float> elevations)
{
    return !elevations.empty() && elevations.size() == points.size();
}

// Box of the finite coordinates (a NaN or infinite coordinate would otherwise
// poison the whole axis and collapse every code to 0 along it).
Box3 finite_bounds(std::span<const Point> points, std::span<const float> elevations);

// keys[i] = lodSortKey(lodMortonCode of point i in the box, i), in parallel.
// The set must hold fewer than kLodMaxPoints points.
void morton_sort_keys(std::span<const Point> points, std::span<const float> elevations, const Box3& box,
                      std::uint64_t* keys);

} // namespace tarvik::lod::detail
