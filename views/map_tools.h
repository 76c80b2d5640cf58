#pragma once
// The geometry of the 2D map's drawing and measuring tools, kept apart from
// the widget so that it is checked without events.

#include <QPointF>

#include <vector>

namespace tarvik {

// Area and perimeter of the ring closed from the last point back to the first.
void tarvikRingAreaPerimeter(const std::vector<QPointF>& ring, double& area, double& perimeter);

// The angle at vertex b between the rays to a and c, in degrees; false (the
// caller keeps its value) when either ray is degenerate.
bool tarvikVertexAngleDegrees(const QPointF& a, const QPointF& b, const QPointF& c, double& degrees);

// The profile line moved by d along its left normal; false without two
// points, for a non-finite d or a line not longer than 1e-12.
bool tarvikOffsetLine(const std::vector<QPointF>& line, double d, QPointF& a, QPointF& b);

// Appends a drag position to the forester trail: only when the trail is empty
// or the position lies at least 2 px from its last point; at 65 points the
// oldest 32 go.
void tarvikAppendForesterTrail(std::vector<QPointF>& trail, const QPointF& position);

// The point of the trail the forester walked in from: from the newest point
// back, the first one at least 40 px from the drop (the oldest when none is
// that far; the drop itself for an empty trail).
QPointF tarvikForesterTrailOrigin(const std::vector<QPointF>& trail, const QPointF& drop);

// Heading in degrees (0 map north, 90 east) from one map point to another.
double tarvikMapHeadingDegrees(const QPointF& from, const QPointF& to);

} // namespace tarvik
