#pragma once
// Geometry of the clip overlap check: whether a clip shape touches the
// rectangle of the LiDAR coverage, and whether two CRS texts name the same
// coordinate system. All tests include the edges, so a shape that only shares
// a border with the coverage still counts.

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/plot_polygons.h"

namespace tarvik {

struct ClipRect {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// True when a ring of the feature (rings of fewer than 3 vertices are
// skipped) has a vertex in the rectangle, holds one of its corners (even-odd
// rule) or has an edge that properly crosses one of its sides.
bool tarvikPolygonTouchesRect(const MetricPolygon& feature, const ClipRect& rect);
bool tarvikAnyPolygonTouchesRect(const std::vector<MetricPolygon>& features, const ClipRect& rect);

// Appends the box as a one-ring feature (corners counter-clockwise from the
// minimum, no attributes) when its maximum is above its minimum in x and y
// and it touches `reference`; false otherwise, leaving `features` as it was.
bool tarvikClipBoxToFeature(const ClipRect& box, const std::string& name, std::int64_t id, const ClipRect& reference,
                            std::vector<MetricPolygon>& features);

// True when both texts are accepted as CRS definitions and describe the same
// system; false when either is empty or unreadable.
bool tarvikCrsTextsSame(const std::string& a, const std::string& b);

} // namespace tarvik
