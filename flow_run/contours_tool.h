#pragma once
// "Contours": elevation isolines of the scene's DTM at an interval and base,
// optionally smoothed, shown as the vector layer "Contours" draped on the DTM
// and saved as GeoJSON on request. Every stage is recorded for crash reports,
// and a failure of the engine ends the run with a message.

#include <QString>

#include <cstdint>
#include <vector>

#include "scene/layer_records.h"
#include "terrain/contour_lines.h"

namespace tarvik {

struct DTMGrid;
struct ToolRunContext;

// The cells that count for contouring: mask set and value finite, scanned
// while the index lies inside both arrays.
struct ContourCellScan {
    std::uint64_t count = 0;
    double minimum = 0.0;
    double maximum = 0.0;
};
ContourCellScan tarvikScanContourCells(const DTMGrid& dtm);

// Levels base + k x interval inside [minimum, maximum].
double tarvikContourLevelEstimate(double minimum, double maximum, double interval, double base);

// The layer "Contours": one two-point line per segment (local frame).
VectorLayerRecord tarvikMakeContourLayer(const std::vector<ContourSegment>& segments, bool visible);

bool tarvikRunContoursTool(ToolRunContext& run);

} // namespace tarvik
