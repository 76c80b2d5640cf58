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

// The smallest rectangle holding both.
ClipRect tarvikClipRectUnion(const ClipRect& a, const ClipRect& b);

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

namespace tarvik {

// One row of the box list as read from the table: a missing name is named
// "BBox_<row>", a row with a cell that does not read as a number is skipped.
struct ClipBoxRow {
    std::string name;
    bool complete = true; // all four numbers read
    ClipRect box;
};

// What the overlap check looks at: the dialog's settings and the extents of
// the LiDAR sources.
struct ClipCheckInput {
    ClipRect full_extent;                // every source of the dialog
    std::vector<ClipRect> ticked_extents; // the ticked files whose headers read
    int geometry = 0;                     // 0 boxes, 1 vector
    ClipRect box;                         // the four box fields
    std::vector<ClipBoxRow> rows;
    std::string vector_path;
    bool square_plots = false;
    double plot_size = 0.0;
    std::string name_field;  // output-name attribute, empty for none
    std::string chosen_crs;  // polygon CRS chosen for a file without one
    std::string cloud_crs;   // the point cloud's CRS, empty when unknown
};

// Colours of the status line.
inline constexpr const char* kClipStatusFailure = "color:#d9534f;font-weight:600";
inline constexpr const char* kClipStatusWarning = "color:#e39b2d;font-weight:600";
inline constexpr const char* kClipStatusPass = "color:#45a565;font-weight:600";

struct ClipCheckResult {
    bool ok = false;
    std::string status;
    std::string style;
    std::vector<MetricPolygon> features; // what the clip will use
    bool vector_holds_points = false;
    std::string declared_crs;
    std::string transformed_from, transformed_to;
    std::string crs_note;
    std::vector<std::string> log; // lines for the window's log
};

// True when layer 0 of the vector file holds points or multipoints.
bool tarvikVectorHoldsPoints(const std::string& path);

// The live overlap check of the Clip dialog: builds the shapes the clip will
// use, brings the polygons into the point cloud's CRS where that is needed,
// and says whether any of them touches the coverage. A point vector with a
// plot size has its plot shape stored.
ClipCheckResult tarvikCheckClipOverlap(const ClipCheckInput& in);

} // namespace tarvik
