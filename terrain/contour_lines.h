#pragma once
// Elevation isolines of a DTM: marching-squares extraction into two-point
// segments per level, joining of segments into polylines (rings recognised),
// and the line post-processing (short-line filter, simplification, smoothing)
// that turns segments into smoothed segments again. Long runs honour the
// thread's CancelContext.

#include <array>
#include <vector>

#include "terrain/dtm_grid.h"

namespace tarvik {

// One straight piece of an isoline in the grid's frame; z0 and z1 are the level.
struct ContourSegment {
    float x0 = 0.0f, y0 = 0.0f, z0 = 0.0f;
    float x1 = 0.0f, y1 = 0.0f, z1 = 0.0f;
    float elevation = 0.0f;
};

using ContourPoint = std::array<float, 3>; // x, y, z

struct ContourPolyline {
    std::vector<ContourPoint> points;
    float elevation = 0.0f;
    // A ring; its last point then equals the first exactly.
    bool closed = false;
};

struct ContourParams {
    bool filter_short_lines = true;
    float min_line_length = 0.0f; // 2D length; the filter acts only above 0
    bool simplify = false;
    float simplify_tolerance = 0.0f; // Douglas-Peucker; acts only above 0
    bool smooth = false;
    // 0 Chaikin corner cutting, 1 moving average, 2 (1, 4, 1)/6 vertex average;
    // any other value smooths nothing.
    std::int32_t smoothing_method = 0;
    std::int32_t smoothing_iterations = 1; // clamped to [1, 8]
    std::int32_t smoothing_window = 2;     // half-width of the moving average, clamped to [1, 8]
    bool keep_rings_closed = true;
};

inline constexpr const char* kContourTooManyLevelsMessage =
    "Contour interval creates too many elevation levels. Increase the contour interval.";
inline constexpr const char* kContourSegmentLimitMessage =
    "Contour output exceeded the safe segment limit. Increase the contour interval or use a coarser DTM.";

// Segments of every level, lowest level first, each level in cell scan order
// (rows south to north, columns west to east). Grid node (c, r) stands at the
// centre of cell (c, r), where its value belongs, so lines span from half a
// cell inside the grid's edges. Degenerate input (too small a grid, a bad
// interval, base or cell size, fewer than 4 valid cells) and relief that
// crosses no level give an empty list. Throws std::runtime_error when more than
// 20000 levels (or a non-finite count) are asked for or more than 2000000
// segments come out, and forestseg::Cancelled through the cancellation context.
std::vector<ContourSegment> extract_contour_segments(const DTMGrid& grid, float interval, float base_elevation);

// The segments without those of no length and without repeats of a segment
// already listed (either direction, same level), in their order.
std::vector<ContourSegment> drop_degenerate_contour_segments(const std::vector<ContourSegment>& segments);

// Chains segments of equal elevation whose end points lie within `tolerance`
// (at least 1e-5) into polylines, in the order of each chain's first segment.
// Degenerate segments (drop_degenerate_contour_segments) are left out first,
// so every polyline has at least two distinct points and a length.
std::vector<ContourPolyline> join_contour_segments(const std::vector<ContourSegment>& segments, float tolerance);

// Joins, filters, simplifies and smooths as `params` say, and splits the
// polylines back into segments in polyline order.
std::vector<ContourSegment> build_contour_lines(const std::vector<ContourSegment>& segments,
                                                const ContourParams& params, float join_tolerance);

// The polyline operations of build_contour_lines; `ring` marks a closed line.
std::vector<ContourPoint> simplify_contour_douglas_peucker(const std::vector<ContourPoint>& points, bool ring,
                                                           float tolerance);
std::vector<ContourPoint> smooth_contour_chaikin(const std::vector<ContourPoint>& points, bool ring);
std::vector<ContourPoint> smooth_contour_moving_average(const std::vector<ContourPoint>& points, bool ring,
                                                        int half_width);
std::vector<ContourPoint> smooth_contour_weighted(const std::vector<ContourPoint>& points, bool ring);

} // namespace tarvik
