/*
 * Works out the canvas geometry and ordering from the values and the graph it is given, keeping no
 * state between calls. Port slots feed the link ends, the ends feed the link curve, and the curve
 * feeds the arrowhead. The search for a free spot puts each candidate through the occupancy test.
 * Run numbering is the one operation that writes to the graph, and the direction of a clicked link
 * reads the numbers stored there.
 */
#include "editor/flow_canvas_logic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineF>
#include <QRectF>
#include <QTransform>

#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

QPointF portSlot(const std::vector<WorkflowPort>& ports, const std::string& key, double x)
{
    // Starting at 0 makes the first slot the fallback for an unknown key. A key found at index 2
    // gives y = 76 + 36 = 112.
    std::size_t index = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].key == key) {
            index = i;
            break;
        }
    }
    return QPointF(x, 76.0 + 18.0 * static_cast<double>(index));
}

bool within(QPointF a, QPointF b, double radius)
{
    return QLineF(a, b).length() <= radius;
}

// Run order of a node for the click-link direction; 1-based list position
// when the node is not numbered, the largest int when it is not in the graph.
std::int64_t linkOrder(const WorkflowGraph& graph, std::uint32_t id)
{
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (graph.nodes[i].id == id)
            return graph.nodes[i].order_number > 0 ? graph.nodes[i].order_number : static_cast<std::int64_t>(i + 1);
    }
    return std::numeric_limits<std::int32_t>::max();
}

} // namespace

QPointF tarvikFlowInputPortPos(WorkflowTaskType type, const std::string& key)
{
    return portSlot(workflow_input_ports(type), key, 0.0);
}

QPointF tarvikFlowOutputPortPos(WorkflowTaskType type, const std::string& key)
{
    return portSlot(workflow_output_ports(type), key, kFlowBoxWidth);
}

bool tarvikFlowSpotOccupied(const WorkflowGraph& graph, QPointF topLeft)
{
    // The margin is smaller than the gap between grid cells: the grown box ends 268 from its left
    // edge while the next cell starts at 284, so neighbouring cells do not block each other.
    const QRectF wanted =
        QRectF(topLeft, QSizeF(kFlowBoxWidth, kFlowBoxHeight)).adjusted(-18.0, -18.0, 18.0, 18.0);
    for (const WorkflowNode& node : graph.nodes) {
        // QRectF::intersects needs an overlap of positive area, so boxes that
        // only touch the margin count as free.
        if (wanted.intersects(QRectF(node.x, node.y, kFlowBoxWidth, kFlowBoxHeight)))
            return true;
    }
    return false;
}

QPointF tarvikFlowFreeSpot(const WorkflowGraph& graph, QPointF wanted)
{
    if (!tarvikFlowSpotOccupied(graph, wanted))
        return wanted;
    for (int r = 1; r <= 20; ++r) {
        for (int k = -r; k <= r; ++k) {
            for (int i = -r; i <= r; ++i) {
                // Skips the inside of the square, which smaller rings have already tested: ring 2
                // spans 25 cells but tests only the outer 16. The order puts the upper left cell
                // of a ring first.
                if (std::abs(i) != r && std::abs(k) != r)
                    continue;
                const QPointF cell(wanted.x() + kFlowGridStepX * i, wanted.y() + kFlowGridStepY * k);
                if (!tarvikFlowSpotOccupied(graph, cell))
                    return cell;
            }
        }
    }
    return wanted;
}

void tarvikFlowNumberRunOrder(WorkflowGraph& graph)
{
    std::string error;
    // The error text is not used.
    const std::vector<std::uint32_t> order = graph.topological_order(error);
    // Cleared first because the loop below reaches only ids in `order`; otherwise old numbers
    // would remain on disabled nodes or after a failed ordering.
    for (WorkflowNode& node : graph.nodes)
        node.order_number = 0;
    std::int32_t next = 1;
    for (std::uint32_t id : order) {
        WorkflowNode* node = graph.find_node(id);
        // A disabled node uses up no number: the order 7, 4, 9 with 4 disabled gives node 7 number
        // 1 and node 9 number 2.
        if (node && node->enabled)
            node->order_number = next++;
    }
}

std::pair<std::uint32_t, std::uint32_t> tarvikFlowClickLinkDirection(const WorkflowGraph& graph,
                                                                     std::uint32_t pendingSource,
                                                                     std::uint32_t clicked)
{
    const std::int64_t sourceOrder = linkOrder(graph, pendingSource);
    const std::int64_t clickedOrder = linkOrder(graph, clicked);
    // Run numbers and list positions are compared on one scale: a pending source numbered 5 and an
    // unnumbered clicked node second in the list give a link from the clicked node.
    if (clickedOrder < sourceOrder)
        return {clicked, pendingSource};
    return {pendingSource, clicked};
}

bool tarvikFlowPressStartsLink(WorkflowTaskType type, QPointF itemPoint)
{
    // These are the points where tarvikFlowLinkEnds lets a stacked link leave, so both places must
    // change together. The entry points at x 70 start no link.
    if (within(itemPoint, QPointF(180.0, 0.0), kFlowPortHitRadius) ||
        within(itemPoint, QPointF(180.0, kFlowBoxHeight), kFlowPortHitRadius))
        return true;
    const auto outputs = workflow_output_ports(type);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Repeats the slot formula of portSlot and must stay in step with it. The hit circles
        // overlap, being 18 apart with radius 22, which does not matter because only yes or no is
        // returned.
        if (within(itemPoint, QPointF(kFlowBoxWidth, 76.0 + 18.0 * static_cast<double>(i)), kFlowPortHitRadius))
            return true;
    }
    return false;
}

std::pair<QPointF, QPointF> tarvikFlowLinkEnds(QPointF sourceTopLeft, WorkflowTaskType sourceType,
                                               const std::string& sourcePort, QPointF targetTopLeft,
                                               WorkflowTaskType targetType, const std::string& targetPort)
{
    const QPointF centre(kFlowBoxWidth / 2.0, kFlowBoxHeight / 2.0);
    const QPointF delta = (targetTopLeft + centre) - (sourceTopLeft + centre);
    // Equal spans go to the ports. A target 284 to the right and 152 down also links port to port.
    if (std::abs(delta.x()) >= std::abs(delta.y())) {
        return {sourceTopLeft + tarvikFlowOutputPortPos(sourceType, sourcePort),
                targetTopLeft + tarvikFlowInputPortPos(targetType, targetPort)};
    }
    if (delta.y() >= 0.0)
        return {sourceTopLeft + QPointF(180.0, kFlowBoxHeight), targetTopLeft + QPointF(70.0, 0.0)};
    return {sourceTopLeft + QPointF(180.0, 0.0), targetTopLeft + QPointF(70.0, kFlowBoxHeight)};
}

QPainterPath tarvikFlowLinkPath(QPointF start, QPointF end)
{
    QPainterPath path(start);
    const double spanX = std::abs(end.x() - start.x());
    const double spanY = std::abs(end.y() - start.y());
    if (spanX >= spanY) {
        // The control points lie 45 % of the span from each end, but at least 55, so short links
        // still leave their box level. From x 0 to 200 they sit at 90 and 110.
        double d = std::max(0.45 * spanX, 55.0);
        // The sign flips for a link running left, so the curve leaves towards its target instead
        // of away from it.
        if (end.x() < start.x())
            d = -d;
        path.cubicTo(QPointF(start.x() + d, start.y()), QPointF(end.x() - d, end.y()), end);
    } else {
        // The same construction turned upright, with a smaller minimum of 45.
        double d = std::max(0.45 * spanY, 45.0);
        if (end.y() < start.y())
            d = -d;
        path.cubicTo(QPointF(start.x(), start.y() + d), QPointF(end.x(), end.y() - d), end);
    }
    return path;
}

QPolygonF tarvikFlowArrowHead(const QPainterPath& path, bool selected)
{
    const double length = path.length();
    if (length < 40.0)
        return {};
    // Percent arguments of a curved path are not proportional to its length,
    // so the 60 % point is found by length first.
    const double percent = path.percentAtLength(0.6 * length);
    const QPointF tip = path.pointAtPercent(percent);
    const double s = selected ? 7.5 : 6.4;
    QTransform turn;
    // QTransform applies the last added step first, so the triangle turns about its own origin and
    // is then moved to the point on the curve.
    turn.translate(tip.x(), tip.y());
    // angleAtPercent counts degrees anticlockwise with y up; scene y runs down.
    turn.rotate(-path.angleAtPercent(percent));
    // The point on the curve lies inside the triangle, not at its nose: unselected, the nose is
    // 5.12 ahead of it and the base 3.52 behind.
    return turn.map(QPolygonF{QPointF(0.8 * s, 0.0), QPointF(-0.55 * s, 0.62 * s), QPointF(-0.55 * s, -0.62 * s)});
}

double tarvikFlowWheelZoomFactor(double currentScale, int angleDeltaY)
{
    constexpr double kStep = 1.14;
    // The limit is tested before the step, so one step may pass it: 3.4 becomes 3.876, and further
    // steps in then give 1.
    if (angleDeltaY > 0)
        return currentScale < 3.5 ? kStep : 1.0;
    return currentScale > 0.18 ? 1.0 / kStep : 1.0;
}

QPointF tarvikFlowDropSlot(QPointF drop, int index)
{
    // Remainder and integer division give column and row: index 4 lands one cell right and one
    // down, at 284 and 152 from the drop point.
    return QPointF(drop.x() + kFlowGridStepX * (index % 3), drop.y() + kFlowGridStepY * (index / 3));
}

QString tarvikFlowPluginParametersJson(const QJsonArray& parameters)
{
    QJsonObject object;
    for (const QJsonValue& value : parameters) {
        const QJsonObject parameter = value.toObject();
        // A parameter without a default yields an undefined value, which insert treats as removing
        // the key, so it does not appear in the text. If a name occurs twice, the later entry
        // decides.
        object.insert(parameter.value(QStringLiteral("name")).toString(), parameter.value(QStringLiteral("default")));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace tarvik
