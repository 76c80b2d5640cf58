#pragma once
// The convex hull of terrain support points, for the rule that a point
// inside the hull of the ground is interpolated, never dropped: the TIN peels
// long outer triangles off its edge, and the points under them still lie
// between ground points.

#include <utility>
#include <vector>

#include "pointcloud/terrain_work_point.h"

namespace tarvik {

struct HeightNormalizationParams;
class TerrainInterpolator;

class SupportHull {
public:
    SupportHull() = default;
    explicit SupportHull(const std::vector<TerrainWorkPoint>& support);
    // Inside or on the hull; false for an empty or degenerate hull.
    bool contains(double x, double y) const;

private:
    std::vector<std::pair<double, double>> ring_; // counter-clockwise, no repeated vertex
};

// Without an edge fallback ("none") a point outside the ground's hull gets no
// height, but one inside it still lies between ground points: where the
// peeled TIN does not serve it, it takes the IDW fallback height of the
// record. NaN outside the hull (or when no neighbour serves).
float height_inside_support_hull(const TerrainInterpolator* terrain, const SupportHull& hull,
                                 const HeightNormalizationParams& params, double x, double y);

} // namespace tarvik
