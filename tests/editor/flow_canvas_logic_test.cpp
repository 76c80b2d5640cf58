/*
 * Checks the arithmetic behind the workflow canvas on plain graphs, points and paths, without
 * creating a canvas. Boxes are 250 x 118 with their place at the top left corner, and the
 * placement, port and link checks all build on that size. For links the steps follow each other:
 * the places of two boxes give the two ends, the ends give a curve, and the curve gives the
 * arrowhead. Run order matters for clicked links as well, since the numbers decide which way such
 * a link points.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QLineF>

#include "editor/flow_canvas_logic.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

TEST(FlowPlacement, FreeSpotSearchesRingsRowByRowFromTheTop)
{
    WorkflowGraph graph;
    EXPECT_EQ(tarvikFlowFreeSpot(graph, QPointF(5, 7)), QPointF(5, 7));
    graph.add_node(T::InputLas, 0, 0);
    EXPECT_EQ(tarvikFlowFreeSpot(graph, QPointF(0, 0)), QPointF(-284, -152));
    // A box whose margin only touches: 250 + 18 + 18 = 286 apart is free.
    EXPECT_FALSE(tarvikFlowSpotOccupied(graph, QPointF(268, 0)));
    // The margin counts once between two boxes, so the limit is 250 + 18 = 268 sideways and 118 +
    // 18 = 136 downward. At exactly that distance the spot is free, and anything closer is
    // occupied.
    EXPECT_TRUE(tarvikFlowSpotOccupied(graph, QPointF(267, 0)));
    EXPECT_FALSE(tarvikFlowSpotOccupied(graph, QPointF(0, 136)));
    EXPECT_TRUE(tarvikFlowSpotOccupied(graph, QPointF(0, 135.5)));
    // With the whole first ring taken but its top-right cell, that cell wins.
    for (int k = -1; k <= 1; ++k)
        for (int i = -1; i <= 1; ++i)
            if ((i != 0 || k != 0) && !(i == 1 && k == -1))
                graph.add_node(T::InputLas, static_cast<float>(284 * i), static_cast<float>(152 * k));
    EXPECT_EQ(tarvikFlowFreeSpot(graph, QPointF(0, 0)), QPointF(284, -152));
}

TEST(FlowPlacement, FullCanvasFallsBackToTheWantedPoint)
{
    WorkflowGraph graph;
    for (int k = -20; k <= 20; ++k)
        for (int i = -20; i <= 20; ++i)
            graph.add_node(T::InputLas, static_cast<float>(284 * i), static_cast<float>(152 * k));
    // Up to ring 20 each cell around (10, 10) overlaps a box. A cell in ring 21 would be 284 + 10
    // = 294 from the nearest box on its left and so free, which shows that the search ends before
    // it and returns the wanted point although that is occupied.
    EXPECT_EQ(tarvikFlowFreeSpot(graph, QPointF(10, 10)), QPointF(10, 10));
}

TEST(FlowPlacement, DroppedToolsGoThreePerRow)
{
    const QPointF drop(1000, 1000);
    EXPECT_EQ(tarvikFlowDropSlot(drop, 0), QPointF(1000, 1000));
    EXPECT_EQ(tarvikFlowDropSlot(drop, 2), QPointF(1568, 1000));
    EXPECT_EQ(tarvikFlowDropSlot(drop, 3), QPointF(1000, 1152));
    // Slot 7 is row 7 / 3 = 2 and column 7 % 3 = 1, which gives 1000 + 284 and 1000 + 2 x 152.
    EXPECT_EQ(tarvikFlowDropSlot(drop, 7), QPointF(1284, 1304));
}

TEST(FlowRunOrder, SkipsDisabledNodesAndBlanksEveryBoxOnACycle)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 0, 0);
    const auto b = graph.add_node(T::GroundFiltering, 0, 0);
    const auto c = graph.add_node(T::NoiseRemoval, 0, 0);
    ASSERT_TRUE(graph.connect(a, c));
    ASSERT_TRUE(graph.connect(c, b));
    graph.find_node(c)->enabled = false;
    tarvikFlowNumberRunOrder(graph);
    EXPECT_EQ(graph.find_node(a)->order_number, 1);
    // The disabled node gets 0 and uses up no number, but the links through it still put `b` after
    // `a`.
    EXPECT_EQ(graph.find_node(c)->order_number, 0);
    EXPECT_EQ(graph.find_node(b)->order_number, 2);

    // A cycle written straight into the link list (a loaded file can hold one).
    graph.links.push_back({b, c, "cloud", "cloud"});
    tarvikFlowNumberRunOrder(graph);
    // Node `a` is not on the cycle, yet its number is cleared too: a cycle anywhere leaves the
    // whole graph unnumbered.
    for (const WorkflowNode& node : graph.nodes)
        EXPECT_EQ(node.order_number, 0);
}

TEST(FlowLinking, ClickedLinksRunInRunOrder)
{
    WorkflowGraph graph;
    const auto first = graph.add_node(T::InputLas, 0, 0);
    const auto second = graph.add_node(T::GroundFiltering, 0, 0);
    tarvikFlowNumberRunOrder(graph);
    using Dir = std::pair<std::uint32_t, std::uint32_t>;
    // The pending source comes first in the call and the clicked box second. The result runs from
    // the lower order to the higher, whichever of the two was picked first.
    EXPECT_EQ(tarvikFlowClickLinkDirection(graph, second, first), Dir(first, second));
    EXPECT_EQ(tarvikFlowClickLinkDirection(graph, first, second), Dir(first, second));
    // Unnumbered nodes count by list place; an unknown id goes last.
    graph.find_node(first)->order_number = 0;
    graph.find_node(second)->order_number = 0;
    EXPECT_EQ(tarvikFlowClickLinkDirection(graph, second, first), Dir(first, second));
    EXPECT_EQ(tarvikFlowClickLinkDirection(graph, 99, first), Dir(first, 99));
    // Equal orders: from the pending source.
    graph.find_node(first)->order_number = 4;
    graph.find_node(second)->order_number = 4;
    EXPECT_EQ(tarvikFlowClickLinkDirection(graph, second, first), Dir(second, first));
}

TEST(FlowLinking, PressWithin22OfAnOutputOrLeavingPortStartsALink)
{
    struct Case {
        QPointF at;
        bool starts;
    };
    const Case cases[] = {
        {{272.0, 76.0}, true},     // 22 from the first output of a tree box
        {{272.5, 76.0}, false},    // 22.5 from it
        {{250.0, 94.0 + 22.0}, true}, // second output port
        {{180.0, -22.0}, true},    // upper leaving port
        {{180.0, 140.5}, false},
        {{0.0, 76.0}, false},      // input ports never start links
        {{70.0, 0.0}, false},      // nor the arriving edge ports
        {{125.0, 59.0}, false},
    };
    // The points are relative to the corner of the box. Its outputs include (250, 76) and (250,
    // 94), and its leaving ports are (180, 0) and (180, 118). A distance of exactly 22 still
    // counts, while 140.5 - 118 = 22.5 does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1,%2").arg(c.at.x()).arg(c.at.y()).toStdString());
        EXPECT_EQ(tarvikFlowPressStartsLink(T::TreeDetection, c.at), c.starts);
    }
}

TEST(FlowLinkGeometry, PortPositionsFollowThePortLists)
{
    EXPECT_EQ(tarvikFlowOutputPortPos(T::CanopyGap, "table"), QPointF(250, 112));
    EXPECT_EQ(tarvikFlowOutputPortPos(T::CanopyGap, "raster"), QPointF(250, 94));
    EXPECT_EQ(tarvikFlowInputPortPos(T::HeightNormalization, "dtm"), QPointF(0, 94));
    // Ports are 18 apart starting at 76, so the second is at 94 and the third at 112. An unknown
    // input name falls back to the first place.
    EXPECT_EQ(tarvikFlowInputPortPos(T::HeightNormalization, "nope"), QPointF(0, 76));
}

TEST(FlowLinkGeometry, StackedBoxesJoinThroughTheEdgePorts)
{
    const auto [start, end] =
        tarvikFlowLinkEnds(QPointF(0, 0), T::GroundFiltering, "cloud", QPointF(0, 300), T::Dtm, "cloud");
    EXPECT_EQ(start, QPointF(180, 118));
    EXPECT_EQ(end, QPointF(70, 300));
    const QPainterPath path = tarvikFlowLinkPath(start, end);
    // One moveTo and one cubicTo make four elements: the start, two control points and the end.
    ASSERT_EQ(path.elementCount(), 4);
    const double bend = path.elementAt(1).y - start.y();
    EXPECT_GE(bend, 45.0);
    // The gap is 300 - 118 = 182, so the bend is 0.45 x 182 = 81.9, above the floor of 45. The
    // second control point lies the same distance before the end, at 218.1.
    EXPECT_DOUBLE_EQ(bend, std::max(0.45 * 182.0, 45.0));
    EXPECT_DOUBLE_EQ(path.elementAt(1).x, 180.0);
    EXPECT_DOUBLE_EQ(path.elementAt(2).y, 300.0 - bend);

    const auto [up, upEnd] =
        tarvikFlowLinkEnds(QPointF(0, 300), T::GroundFiltering, "cloud", QPointF(10, 0), T::Dtm, "cloud");
    EXPECT_EQ(up, QPointF(180, 300));
    EXPECT_EQ(upEnd, QPointF(80, 118));
}

TEST(FlowLinkGeometry, SideBySideBoxesJoinPortToPort)
{
    const auto [start, end] =
        tarvikFlowLinkEnds(QPointF(0, 0), T::InputLas, "cloud", QPointF(300, 0), T::HeightNormalization, "dtm");
    EXPECT_EQ(start, QPointF(250, 76));
    EXPECT_EQ(end, QPointF(300, 94));
    QPainterPath path = tarvikFlowLinkPath(start, end);
    EXPECT_DOUBLE_EQ(path.elementAt(1).x, 250.0 + 55.0); // 0.45 * 50 is below the floor
    EXPECT_DOUBLE_EQ(path.elementAt(2).x, 300.0 - 55.0);

    // Target to the left: the curve leaves heading left and enters from the right.
    path = tarvikFlowLinkPath(QPointF(600, 76), QPointF(0, 76));
    // The bend is 0.45 x 600 = 270 and takes the direction of the target, so the first control
    // point is at 330 and the second at 270.
    EXPECT_DOUBLE_EQ(path.elementAt(1).x, 600.0 - 270.0);
    EXPECT_DOUBLE_EQ(path.elementAt(2).x, 270.0);
    // Equal centres count as side by side.
    const auto [same, sameEnd] =
        tarvikFlowLinkEnds(QPointF(0, 0), T::InputLas, "cloud", QPointF(0, 0), T::GroundFiltering, "cloud");
    EXPECT_EQ(same, QPointF(250, 76));
    EXPECT_EQ(sameEnd, QPointF(0, 76));
}

TEST(FlowLinkGeometry, ArrowheadSitsSixtyPercentAlongLongLinksOnly)
{
    QPainterPath shortPath(QPointF(0, 0));
    shortPath.lineTo(39.5, 0);
    EXPECT_TRUE(tarvikFlowArrowHead(shortPath, false).isEmpty());
    shortPath.lineTo(40, 0);
    EXPECT_EQ(tarvikFlowArrowHead(shortPath, false).size(), 3);
    // The bend floor keeps even boxes side by side above that length.
    EXPECT_GE(tarvikFlowLinkPath(QPointF(0, 0), QPointF(1, 0)).length(), 40.0);
    const QPainterPath path = tarvikFlowLinkPath(QPointF(0, 0), QPointF(400, 0));
    const QPolygonF arrow = tarvikFlowArrowHead(path, false);
    ASSERT_EQ(arrow.size(), 3);
    // A straight run: the tip lies 0.8 s ahead of the 60 % point along +x.
    EXPECT_NEAR(arrow[0].x(), 240.0 + 0.8 * 6.4, 0.5);
    EXPECT_NEAR(arrow[0].y(), 0.0, 1e-6);
    EXPECT_NEAR(arrow[1].y(), 0.62 * 6.4, 1e-6);
    const QPolygonF selected = tarvikFlowArrowHead(path, true);
    // The half width grows with the size: 0.62 x 6.4 = 3.97 for a plain link and 0.62 x 7.5 = 4.65
    // for a selected one.
    EXPECT_NEAR(selected[1].y(), 0.62 * 7.5, 1e-6);
    // Pointing down a vertical link.
    const QPolygonF down = tarvikFlowArrowHead(tarvikFlowLinkPath(QPointF(0, 0), QPointF(0, 400)), false);
    EXPECT_GT(down[0].y(), down[1].y());
    // Down and to the right: the tip lies further along than the base.
    const QPainterPath diagonal = tarvikFlowLinkPath(QPointF(250, 76), QPointF(330, 276));
    const QPolygonF slanted = tarvikFlowArrowHead(diagonal, false);
    const QPointF base = (slanted[1] + slanted[2]) / 2.0;
    // The chord from 50 % to 70 % of the length stands in for the direction at the arrow.
    // percentAtLength() is needed because pointAtPercent() does not run evenly along a curve.
    const QPointF along = diagonal.pointAtPercent(diagonal.percentAtLength(0.7 * diagonal.length())) -
                          diagonal.pointAtPercent(diagonal.percentAtLength(0.5 * diagonal.length()));
    EXPECT_GT(QPointF::dotProduct(slanted[0] - base, along), 0.0);
}

TEST(FlowZoom, WheelStepsStopAtTheLimits)
{
    EXPECT_DOUBLE_EQ(tarvikFlowWheelZoomFactor(3.4, 120), 1.14);
    EXPECT_NEAR(3.4 * tarvikFlowWheelZoomFactor(3.4, 120), 3.876, 1e-12);
    // A step at the limit is refused whole: the factor is 1.0 and the scale is not trimmed to some
    // maximum. From 3.4 one step still goes through and gives 3.876.
    EXPECT_DOUBLE_EQ(tarvikFlowWheelZoomFactor(3.876, 120), 1.0);
    EXPECT_DOUBLE_EQ(tarvikFlowWheelZoomFactor(1.0, -120), 1.0 / 1.14);
    // A delta of 0 counts as a step outward, like a negative one.
    EXPECT_DOUBLE_EQ(tarvikFlowWheelZoomFactor(1.0, 0), 1.0 / 1.14);
    EXPECT_DOUBLE_EQ(tarvikFlowWheelZoomFactor(0.18, -120), 1.0);
}

TEST(FlowPlugins, ParameterTextHoldsEachDefaultByName)
{
    QJsonArray parameters;
    QJsonObject radius;
    radius.insert(QStringLiteral("name"), QStringLiteral("radius"));
    radius.insert(QStringLiteral("default"), 2.5);
    radius.insert(QStringLiteral("label"), QStringLiteral("Radius"));
    QJsonObject mode;
    mode.insert(QStringLiteral("name"), QStringLiteral("mode"));
    mode.insert(QStringLiteral("default"), QStringLiteral("fast"));
    parameters.append(radius);
    parameters.append(mode);
    // Just the name and the default reach the text; the label is left out. QJsonObject keeps its
    // keys sorted, so "mode" comes before "radius" although it was added later.
    EXPECT_EQ(tarvikFlowPluginParametersJson(parameters), R"({"mode":"fast","radius":2.5})");
    EXPECT_EQ(tarvikFlowPluginParametersJson({}), "{}");
}

} // namespace
} // namespace tarvik
