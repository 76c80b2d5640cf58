#pragma once
// The decisions of the workflow canvas that need no window: box and port
// geometry, where a new box goes, which way a clicked link runs, the link
// curve and its arrowhead, wheel zoom and the placement of dropped tools.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <QJsonArray>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QString>

#include "workflow/workflow_task_types.h"

namespace tarvik {

struct WorkflowGraph;
struct WorkflowNode;

// A node box is 250 x 118 scene units with its top-left corner at the node's
// position; neighbouring grid cells are one box plus 34 apart.
inline constexpr double kFlowBoxWidth = 250.0;
inline constexpr double kFlowBoxHeight = 118.0;
inline constexpr double kFlowGridStepX = 284.0;
inline constexpr double kFlowGridStepY = 152.0;
// How near a press must come to a port centre to count as on it.
inline constexpr double kFlowPortHitRadius = 22.0;


// Port centres in box coordinates: inputs on the left edge, outputs on the
// right, 18 apart from y 76. A key no port has gives the first slot.
QPointF tarvikFlowInputPortPos(WorkflowTaskType type, const std::string& key);
QPointF tarvikFlowOutputPortPos(WorkflowTaskType type, const std::string& key);

// Whether a box at `topLeft` (grown by 18 on every side) would overlap a box
// of the graph; boxes that only touch do not.
bool tarvikFlowSpotOccupied(const WorkflowGraph& graph, QPointF topLeft);

// Where a new box asked for at `wanted` goes: `wanted` when free, else the
// first free cell of the grid rings 1 to 20 around it (rows from the top,
// cells from the left), else `wanted` after all.
QPointF tarvikFlowFreeSpot(const WorkflowGraph& graph, QPointF wanted);

// Numbers the enabled nodes from 1 in run order; disabled nodes get 0, and
// every node gets 0 when the links cannot be ordered (a cycle).
void tarvikFlowNumberRunOrder(WorkflowGraph& graph);

// The direction of a link made by clicking two boxes: from the node that runs
// first (run-order number, else its place in the node list, unknown ids
// last), from the pending source on a tie.
std::pair<std::uint32_t, std::uint32_t> tarvikFlowClickLinkDirection(const WorkflowGraph& graph,
                                                                     std::uint32_t pendingSource,
                                                                     std::uint32_t clicked);

// Whether a press at `itemPoint` (box coordinates) starts a link: within 22
// of an upper or lower leaving edge port, or of an output port centre.
bool tarvikFlowPressStartsLink(WorkflowTaskType type, QPointF itemPoint);

// The scene points where a link leaves its source box and enters its target
// box, given the two boxes' top-left corners: port to port when the boxes
// stand more side by side than stacked, else bottom to top (or top to
// bottom) through the edge ports.
std::pair<QPointF, QPointF> tarvikFlowLinkEnds(QPointF sourceTopLeft, WorkflowTaskType sourceType,
                                               const std::string& sourcePort, QPointF targetTopLeft,
                                               WorkflowTaskType targetType, const std::string& targetPort);

// One cubic segment from S to E, bent along the longer of the two spans.
QPainterPath tarvikFlowLinkPath(QPointF start, QPointF end);

// The arrowhead of a link: a triangle 60 % along the path, turned with it;
// empty for a path shorter than 40.
QPolygonF tarvikFlowArrowHead(const QPainterPath& path, bool selected);

// The factor one wheel step applies at the current horizontal scale: 1.14 up,
// 1/1.14 down (a zero delta counts as down), 1 when the scale is already at
// its limit (3.5 in, 0.18 out).
double tarvikFlowWheelZoomFactor(double currentScale, int angleDeltaY);

// Where the i-th of several dropped tools is asked to go: three per row from
// the drop point.
QPointF tarvikFlowDropSlot(QPointF drop, int index);

// A plug-in node's parameter text: a compact JSON object with each parameter's
// "name" as key and its "default" as value.
QString tarvikFlowPluginParametersJson(const QJsonArray& parameters);

} // namespace tarvik
