/*
 * Drives the flow canvas through its public calls and through synthetic Qt events, then checks
 * both the workflow graph and the items in the scene. The view works on a graph owned by the test,
 * so nodes or links added directly need rebuildScene or refreshNodes before the view shows them.
 * Linking and deleting change the graph at once but queue the rebuild and the change report, so
 * tests call settle before checking those. Geometry checks assume boxes 250 wide and 118 high.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "editor/flow_canvas_logic.h"
#include "editor/flow_edge_item.h"
#include "editor/flow_look.h"
#include "editor/flow_node_item.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"
#include "support/gui/artefacts.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Filters the scene by dynamic_cast, from the bottom of the stacking order up. The pointers are
// borrowed from the scene, so tests fetch them again after a rebuild.
template <class Item>
std::vector<Item*> itemsOf(const TarvikFlowView& view)
{
    std::vector<Item*> out;
    for (QGraphicsItem* item : view.flowScene()->items(Qt::AscendingOrder))
        if (auto* typed = dynamic_cast<Item*>(item))
            out.push_back(typed);
    return out;
}

// Gives null when no box has the id. Callers dereference the result directly, so they must ask for
// a node that the scene already shows.
TarvikFlowNodeItem* boxOf(const TarvikFlowView& view, std::uint32_t id)
{
    for (TarvikFlowNodeItem* box : itemsOf<TarvikFlowNodeItem>(view))
        if (box->nodeId() == id)
            return box;
    return nullptr;
}

// Runs the event loop twice, so that work queued while the first pass runs gets a turn in the
// second at the latest.
void settle()
{
    QApplication::processEvents();
    QApplication::processEvents();
}

// Collects what the view reports, in order. The callbacks capture this, so a Recorder must stay at
// the same address once it is bound.
struct Recorder {
    int changes = 0;
    QStringList rejections;
    std::vector<std::uint32_t> selected;
    std::vector<std::uint32_t> doubleClicked;

    void bind(TarvikFlowView& view)
    {
        view.onGraphChanged = [this] { ++changes; };
        view.onConnectionRejected = [this](const QString& reason) { rejections << reason; };
        view.onNodeSelected = [this](std::uint32_t id) { selected.push_back(id); };
        view.onNodeDoubleClicked = [this](std::uint32_t id) { doubleClicked.push_back(id); };
    }
};

std::vector<QPointF> positions(const WorkflowGraph& graph)
{
    std::vector<QPointF> out;
    for (const WorkflowNode& node : graph.nodes)
        out.emplace_back(node.x, node.y);
    return out;
}

TEST(FlowView, RebuildMakesOneBoxPerNodeAndOneCurvePerLinkWithBothEnds)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 0, 0);
    const auto b = graph.add_node(T::GroundFiltering, 400, 0);
    ASSERT_TRUE(graph.connect(a, b));
    // Pushed straight into the list because no node 77 exists to connect to. The rebuild must skip
    // it, hence one curve for two links.
    graph.links.push_back({a, 77, "cloud", "cloud"}); // names a missing node
    TarvikFlowView view;
    view.setGraph(&graph);
    EXPECT_EQ(itemsOf<TarvikFlowNodeItem>(view).size(), 2u);
    const auto edges = itemsOf<TarvikFlowEdgeItem>(view);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->colour(), tarvikFlowTaskColor(0));
    // The curve leaves the right edge of the first box, at x = 0 + 250, and enters the left edge
    // of the second at x = 400. Both ends sit 76 below the top of their boxes.
    EXPECT_EQ(edges[0]->startPoint(), QPointF(250, 76));
    EXPECT_EQ(edges[0]->endPoint(), QPointF(400, 76));
    EXPECT_EQ(boxOf(view, b)->pos(), QPointF(400, 0));
    // A link naming a missing node cannot be ordered: no box is numbered.
    EXPECT_EQ(graph.find_node(b)->order_number, 0);
    graph.links.pop_back();
    view.refreshNodes();
    // With the bad link gone the graph can be ordered again: the input node comes first and ground
    // filtering second.
    EXPECT_EQ(graph.find_node(b)->order_number, 2);
    EXPECT_EQ(view.flowScene()->sceneRect(), QRectF(-4000, -3000, 8000, 6000));
}

TEST(FlowView, AddedNodesAvoidOccupiedSpotsAndReportAtOnce)
{
    WorkflowGraph graph;
    graph.add_node(T::InputLas, 0, 0);
    TarvikFlowView view;
    Recorder record;
    record.bind(view);
    view.setGraph(&graph);
    view.addNodeAt(T::GroundFiltering, QPointF(0, 0));
    // Checked without settle, because adding a node reports within the call, unlike linking.
    EXPECT_EQ(record.changes, 1);
    ASSERT_EQ(graph.nodes.size(), 2u);
    // The wanted spot is taken, so the box moves one step left and up. A step is the box size plus
    // a gap of 34: 250 + 34 = 284 and 118 + 34 = 152.
    EXPECT_EQ(QPointF(graph.nodes[1].x, graph.nodes[1].y), QPointF(-284, -152));
    EXPECT_EQ(itemsOf<TarvikFlowNodeItem>(view).size(), 2u);
}

TEST(FlowView, DroppedTasksLandThreePerRowAndPluginsExactlyAtTheDropPoint)
{
    WorkflowGraph graph;
    TarvikFlowView view;
    Recorder record;
    record.bind(view);
    view.setGraph(&graph);
    // The second number of each entry is the task type, and the last field is the plug-in id,
    // empty for built-in tools.
    const auto payload = tarvikFlowDragPayload({{0, 0, "Input LAS/LAZ", {}},
                                                {1, 2, "Ground filtering", {}},
                                                {2, 3, "DTM", {}},
                                                {3, 8, "CHM", {}}});
    ASSERT_TRUE(view.dropPayload(payload.get(), QPointF(1000, 1000)));
    // Columns are 284 apart and rows 152 apart, so the fourth tool wraps to x = 1000, y = 1152.
    EXPECT_EQ(positions(graph), (std::vector<QPointF>{{1000, 1000}, {1284, 1000}, {1568, 1000}, {1000, 1152}}));
    EXPECT_EQ(record.changes, 4); // one report per dropped tool
    EXPECT_TRUE(graph.links.empty());

    // A second drop on the same point moves each tool off the boxes already there.
    const auto single = tarvikFlowDragPayload({{0, 6, "Cloud metrics", {}}});
    view.dropPayload(single.get(), QPointF(1000, 1000));
    // The drop point is occupied, so the tool lands at 1000 - 284 = 716 and 1000 - 152 = 848.
    EXPECT_EQ(positions(graph).back(), QPointF(716, 848));

    // Stands in for the plug-in registry. An empty optional means the id is unknown, which the
    // "gone" drop below relies on.
    view.findPlugin = [](const QString& id) -> std::optional<TarvikFlowPluginInfo> {
        if (id != "roads")
            return std::nullopt;
        TarvikFlowPluginInfo info;
        info.catalog = false;
        info.required_buffer_m = 35.0;
        QJsonObject width;
        width.insert(QStringLiteral("name"), QStringLiteral("width"));
        // The default becomes the node's starting value: a parameter named width with default 4 is
        // stored as {"width":4}.
        width.insert(QStringLiteral("default"), 4);
        info.parameters.append(width);
        return info;
    };
    const auto plugin = tarvikFlowDragPayload({{5, 62, "Road finder", "roads"}});
    view.dropPayload(plugin.get(), QPointF(1000, 1000));
    const WorkflowNode& made = graph.nodes.back();
    // A box already stands at this point, so an unchanged position shows that plug-ins skip the
    // search for a free spot.
    EXPECT_EQ(QPointF(made.x, made.y), QPointF(1000, 1000));
    EXPECT_EQ(made.type, T::PluginTool);
    EXPECT_EQ(made.plugin_id, "roads");
    EXPECT_EQ(made.name, "Road finder");
    EXPECT_FALSE(made.catalog_capable);
    EXPECT_DOUBLE_EQ(made.buffer, 35.0);
    EXPECT_EQ(made.plugin_parameters, R"({"width":4})");

    // An id the registry does not know keeps the node defaults; the
    // single-item plug-in formats serve when the array is unreadable.
    QMimeData fallback;
    fallback.setData(kFlowTasksMime, "not json");
    fallback.setData(kFlowTaskMime, "62");
    fallback.setData(kFlowPluginIdMime, "gone");
    fallback.setData(kFlowPluginNameMime, "Old plug-in");
    view.dropPayload(&fallback, QPointF(-500, -500));
    const WorkflowNode& unknown = graph.nodes.back();
    EXPECT_EQ(unknown.plugin_id, "gone");
    EXPECT_EQ(unknown.name, "Old plug-in");
    EXPECT_TRUE(unknown.catalog_capable);
    // The buffer of 15 and the empty parameter object are the node's own defaults, since no
    // plug-in info was found to replace them.
    EXPECT_DOUBLE_EQ(unknown.buffer, 15.0);
    EXPECT_EQ(unknown.plugin_parameters, "{}");

    QMimeData taskOnly;
    // An empty array is readable JSON but lists no tool, so the single-task format is used here
    // too. Type 65 needs no plug-in id.
    taskOnly.setData(kFlowTasksMime, "[]");
    taskOnly.setData(kFlowTaskMime, "65");
    view.dropPayload(&taskOnly, QPointF(-2000, -2000));
    EXPECT_EQ(graph.nodes.back().type, T::Hillshade);

    QMimeData text;
    text.setText("Ground filtering");
    // Plain text that happens to be a tool's name is not a task payload, so the drop is declined.
    EXPECT_FALSE(view.dropPayload(&text, QPointF(0, 0)));
}

// Three unlinked boxes in a row, 400 apart. The graph is declared before the view, so it is
// destroyed after it and the view's pointer stays valid for the view's whole life. The recorder is
// bound before setGraph, so a report made while loading would show up in the counts.
struct LinkFixture : ::testing::Test {
    WorkflowGraph graph;
    TarvikFlowView view;
    Recorder record;
    std::uint32_t input = 0, ground = 0, dtm = 0;

    void SetUp() override
    {
        input = graph.add_node(T::InputLas, 0, 0);
        ground = graph.add_node(T::GroundFiltering, 400, 0);
        dtm = graph.add_node(T::Dtm, 800, 0);
        record.bind(view);
        view.setGraph(&graph);
    }
};

TEST_F(LinkFixture, ClickLinkFromLaterToEarlierRunsInRunOrder)
{
    // The click order is ground first, then input, but the link must run from input to ground
    // because input comes earlier in the run order.
    view.beginConnect(ground);
    EXPECT_EQ(view.pendingLinkSource(), ground);
    view.finishConnectToNode(input);
    EXPECT_EQ(view.pendingLinkSource(), 0u);
    ASSERT_EQ(graph.links.size(), 1u);
    EXPECT_EQ(graph.links[0].from_node, input);
    EXPECT_EQ(graph.links[0].to_node, ground);
    EXPECT_EQ(record.changes, 0); // the rebuild and report wait for the next turn
    settle();
    EXPECT_EQ(record.changes, 1);
    EXPECT_EQ(itemsOf<TarvikFlowEdgeItem>(view).size(), 1u);
}

TEST_F(LinkFixture, RefusedDirectionTriesTheReverse)
{
    // The later input node runs after the DTM node, but an input node takes no
    // links: the DTM-to-input direction is refused and the reverse is made.
    const auto late = graph.add_node(T::InputLas, 0, 300);
    // The node was added behind the view's back, so the scene and the run order need refreshing
    // before linking starts.
    view.rebuildScene();
    view.beginConnect(dtm);
    view.finishConnectToNode(late);
    ASSERT_EQ(graph.links.size(), 1u);
    EXPECT_EQ(graph.links[0].from_node, late);
    EXPECT_EQ(graph.links[0].to_node, dtm);
    // A refusal of the first direction stays silent when the reverse succeeds. Only a double
    // refusal is reported.
    EXPECT_TRUE(record.rejections.isEmpty());
}

TEST_F(LinkFixture, LinkingABoxToItselfNeverReachesTheGraph)
{
    view.beginConnect(ground);
    view.finishConnectToNode(ground);
    EXPECT_EQ(view.pendingLinkSource(), 0u);
    view.beginConnect(ground);
    // The port route needs its own check, because it does not go through finishConnectToNode's
    // choice of direction in this test.
    view.finishConnectToPort(ground, "cloud");
    EXPECT_EQ(view.pendingLinkSource(), 0u);
    settle();
    EXPECT_TRUE(graph.links.empty());
    EXPECT_TRUE(record.rejections.isEmpty());
    EXPECT_EQ(record.changes, 0);
}

TEST_F(LinkFixture, BothDirectionsRefusedReportsTheFirstReason)
{
    graph.find_node(input)->name = "A";
    const auto second = graph.add_node(T::InputLas, 0, 300);
    graph.find_node(second)->name = "B";
    view.rebuildScene();
    view.beginConnect(second);
    view.finishConnectToNode(input);
    EXPECT_TRUE(graph.links.empty());
    ASSERT_EQ(record.rejections.size(), 1);
    // The clicks went from B to A, but run order puts A first, so A to B is tried first and the
    // reason names B. The refusal of B to A is not reported.
    EXPECT_EQ(record.rejections[0], "No compatible unconnected input on 'B'.");
    EXPECT_EQ(view.pendingLinkSource(), 0u);

    view.beginConnect(input);
    // A named port that does not exist gives one more rejection, with the reason for that port.
    view.finishConnectToPort(dtm, "nope");
    ASSERT_EQ(record.rejections.size(), 2);
    EXPECT_EQ(record.rejections[1], "Target port 'nope' does not exist.");
}

TEST_F(LinkFixture, DeletingASelectedLinkRemovesItsDuplicates)
{
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    // The copy is pushed directly to get two identical links, which the scene draws as two curves:
    // three edges in all.
    graph.links.push_back(graph.links[0]);
    view.rebuildScene();
    auto edges = itemsOf<TarvikFlowEdgeItem>(view);
    ASSERT_EQ(edges.size(), 3u);
    for (TarvikFlowEdgeItem* edge : edges)
        if (edge->targetId() == ground) {
            // Only one of the two matching curves is selected. Deletion goes by what the link
            // joins, so its twin must disappear as well.
            edge->setSelected(true);
            break;
        }
    view.deleteSelection();
    // The graph is already changed here, while the report and the redrawn scene are checked only
    // after settle.
    ASSERT_EQ(graph.links.size(), 1u);
    EXPECT_EQ(graph.links[0].to_node, dtm);
    settle();
    EXPECT_EQ(record.changes, 1);
    EXPECT_EQ(itemsOf<TarvikFlowEdgeItem>(view).size(), 1u);
}

TEST_F(LinkFixture, DeleteAndBackspaceRemoveSelectedBoxesWithTheirLinks)
{
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    view.rebuildScene();
    boxOf(view, ground)->setSelected(true);
    // Selecting a box in code reports its id straight away, without a turn of the event loop.
    EXPECT_EQ(record.selected, (std::vector<std::uint32_t>{ground}));
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(&view, &del);
    EXPECT_EQ(graph.nodes.size(), 2u);
    EXPECT_TRUE(graph.links.empty());
    // The old boxes no longer point into the changed node list.
    view.grab();
    // The grab above paints while the rebuild is still queued, so the old boxes are drawn after
    // their nodes have been removed. Settling then replaces them.
    settle();
    EXPECT_EQ(itemsOf<TarvikFlowNodeItem>(view).size(), 2u);
    EXPECT_EQ(record.changes, 1);

    // Escape must drop a link that has been started but not finished.
    view.beginConnect(input);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&view, &escape);
    EXPECT_EQ(view.pendingLinkSource(), 0u);
}

TEST_F(LinkFixture, CycleShowsADashOnEveryBadge)
{
    ASSERT_TRUE(graph.connect(input, ground));
    // Closes the loop from ground back to input by writing the link directly. The DTM node is
    // outside the loop, yet it loses its number too, since no run order exists for the graph.
    graph.links.push_back({ground, input, "cloud", "cloud"});
    view.rebuildScene();
    for (const WorkflowNode& node : graph.nodes)
        EXPECT_EQ(tarvikFlowBadgeText(node.order_number), QStringLiteral("\u2014"));
}

TEST_F(LinkFixture, DragFromAnOutputPortToAnotherBoxLinksThem)
{
    view.resize(900, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle();
    // Mapped only after the window is shown and settled, because the view's transform must be
    // final. The point (250, 76) is the input box's output port, and (525, 59) is the middle of
    // the ground box: 400 + 125 and 118 / 2.
    const QPoint from = view.mapFromScene(QPointF(250, 76));
    const QPoint to = view.mapFromScene(QPointF(525, 59));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, from);
    EXPECT_EQ(view.pendingLinkSource(), input);
    // Dragging from a port draws the link and leaves the box in place.
    for (const QPoint& at : {from + QPoint(40, 30), to}) {
        // In a Qt move event the changed button is NoButton and the held buttons are listed
        // separately. LeftButton there makes this a drag and not a hover.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), view.viewport()->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
    }
    EXPECT_EQ(QPointF(graph.find_node(input)->x, graph.find_node(input)->y), QPointF(0, 0));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(boxOf(view, input)->pos(), QPointF(0, 0));
    ASSERT_EQ(graph.links.size(), 1u);
    EXPECT_EQ(graph.links[0].to_node, ground);
    settle();
    EXPECT_EQ(record.changes, 1);

    // Released over empty canvas the link stays pending; a click on a box ends it.
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(QPointF(650, 76)));
    // Ground's output port lies at 400 + 250 = 650, so this press starts a new link from ground.
    EXPECT_EQ(view.pendingLinkSource(), ground);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(QPointF(600, 300)));
    EXPECT_EQ(view.pendingLinkSource(), ground);
    // A click inside the DTM box, away from its ports, is enough to finish the link. The graph
    // picks the input port.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(QPointF(925, 40)));
    EXPECT_EQ(view.pendingLinkSource(), 0u);
    ASSERT_EQ(graph.links.size(), 2u);
    EXPECT_EQ(graph.links[1].from_node, ground);
    EXPECT_EQ(graph.links[1].to_node, dtm);
    // The queued rebuild has to run before the double click, so that the click meets the new
    // boxes.
    settle();

    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(QPointF(525, 40)));
    EXPECT_EQ(record.doubleClicked, (std::vector<std::uint32_t>{ground}));
}

TEST_F(LinkFixture, EmptyCanvasClickCancelsAndPanModeDragsTheView)
{
    view.resize(600, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle();
    view.beginConnect(input);
    // The boxes end at y = 118, so y = 300 is empty canvas.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(QPointF(500, 300)));
    EXPECT_EQ(view.pendingLinkSource(), 0u);

    view.scale(3.0, 3.0); // zoomed in, so there is room to scroll
    view.beginConnect(input);
    // Entering pan mode also drops the pending link, so a drag cannot finish it by accident.
    view.setPanMode(true);
    EXPECT_EQ(view.pendingLinkSource(), 0u);
    EXPECT_EQ(view.viewport()->cursor().shape(), Qt::OpenHandCursor);
    const int before = view.horizontalScrollBar()->value();
    const QPoint start(300, 200);
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(start - QPoint(40, 0)),
                     view.viewport()->mapToGlobal(QPointF(start - QPoint(40, 0))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, start - QPoint(40, 0));
    // Dragging 40 pixels to the left moves the content with the mouse, which raises the scroll
    // value by the same 40.
    EXPECT_EQ(view.horizontalScrollBar()->value(), before + 40);
    // Nothing moved or linked: panning leaves the graph alone.
    EXPECT_EQ(QPointF(graph.find_node(input)->x, graph.find_node(input)->y), QPointF(0, 0));
    EXPECT_TRUE(graph.links.empty());
}

TEST_F(LinkFixture, MovingABoxStoresItsPlaceAndBendsItsLinks)
{
    ASSERT_TRUE(graph.connect(input, ground));
    view.rebuildScene();
    // Puts ground straight below input. The item itself writes its new position to the node, so a
    // move made in code is stored just like one made with the mouse.
    boxOf(view, ground)->setPos(0, 400);
    EXPECT_FLOAT_EQ(graph.find_node(ground)->x, 0.0f);
    EXPECT_FLOAT_EQ(graph.find_node(ground)->y, 400.0f);
    const auto edges = itemsOf<TarvikFlowEdgeItem>(view);
    ASSERT_EQ(edges.size(), 1u);
    // For stacked boxes the link leaves the bottom edge, at y = 118, and enters the top edge, at y
    // = 400, instead of using the sides. The two ends are 70 in from opposite sides: 250 - 70 =
    // 180, and 70.
    EXPECT_EQ(edges[0]->startPoint(), QPointF(180, 118));
    EXPECT_EQ(edges[0]->endPoint(), QPointF(70, 400));
}

TEST(FlowView, WheelZoomsAboutTheMouseWithinItsLimits)
{
    TarvikFlowView view;
    view.resize(400, 300);
    view.setTransform(QTransform::fromScale(3.4, 3.4));
    auto wheel = [&view](int delta) {
        QWheelEvent event(QPointF(200, 150), view.mapToGlobal(QPoint(200, 150)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &event);
    };
    wheel(120);
    // One notch multiplies the scale by 1.14: 3.4 * 1.14 = 3.876.
    EXPECT_NEAR(view.transform().m11(), 3.876, 1e-9);
    wheel(120);
    // Another notch would give about 4.42, which is over the limit. The step is refused whole and
    // not cut down to the limit, so the scale stays at 3.876.
    EXPECT_NEAR(view.transform().m11(), 3.876, 1e-9);
    wheel(0);
    // Only a positive delta zooms in. Zero takes the other branch and divides by 1.14, which
    // brings back 3.4.
    EXPECT_NEAR(view.transform().m11(), 3.4, 1e-9);
}

TEST(FlowView, PictureShowsBoxesOnTheGridAndFitsThem)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(T::InputLas, 0, 0);
    const auto b = graph.add_node(T::GroundFiltering, 330, 0);
    const auto c = graph.add_node(T::Dtm, 660, 0);
    const auto d = graph.add_node(T::TreeDetection, 330, 200);
    ASSERT_TRUE(graph.connect(a, b));
    ASSERT_TRUE(graph.connect(b, c));
    ASSERT_TRUE(graph.connect(a, d));
    // No assertion reads these two values. They only affect how the DTM box looks in the saved
    // picture.
    graph.find_node(c)->run_state = 2;
    graph.find_node(c)->progress = 40.0f;
    TarvikFlowView view;
    view.resize(1000, 500);
    view.setGraph(&graph);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle();
    // Fitted: every box lies inside the viewport.
    const QRect shown = view.mapFromScene(QRectF(0, 0, 910, 318)).boundingRect();
    EXPECT_TRUE(view.viewport()->rect().contains(shown));
    const QImage image = view.grab().toImage();
    tarvik::test::saveArtefact(image, QStringLiteral("workflow_canvas"));
    const QPoint header = view.mapFromScene(QPointF(100, 3));
    EXPECT_EQ(image.pixelColor(header).rgb(), tarvikFlowTaskColor(0).rgb());
    // The same spot within its box as the first sample: 330 + 100 and 200 + 3, inside the coloured
    // strip at the top of the tree box.
    const QPoint treeHeader = view.mapFromScene(QPointF(430, 203));
    EXPECT_EQ(image.pixelColor(treeHeader).rgb(), tarvikFlowTaskColor(9).rgb());
    // A spot near the viewport's corner must differ from the header colour, so an image filled
    // with that one colour cannot pass.
    const QPoint empty = view.viewport()->rect().bottomRight() - QPoint(3, 3);
    EXPECT_NE(image.pixelColor(empty).rgb(), tarvikFlowTaskColor(0).rgb());
}

} // namespace
} // namespace tarvik
