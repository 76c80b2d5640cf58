/*
 * Shows a workflow graph as boxes and edges and turns mouse, keyboard and drop input into edits of
 * that graph. The graph is the model: an edit changes it first, then the scene is thrown away and
 * rebuilt from it, and onGraphChanged is called. Boxes point straight at nodes inside the graph,
 * so a change to the node list must be followed by a rebuild before those nodes are used again.
 * Edits that can start in an item's own event handler rebuild later from the event loop, while
 * adding nodes rebuilds at once. A link is made in two steps, with pendingSource_ holding the
 * first node and 0 meaning that none is pending.
 */
#include "editor/flow_view.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGraphicsScene>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include "app/theme.h"
#include "editor/flow_canvas_logic.h"
#include "editor/flow_edge_item.h"
#include "editor/flow_look.h"
#include "editor/flow_node_item.h"
#include "editor/tool_list_widget.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// Needs both boxes to be attached to their nodes, since the end points depend on the node types as
// well as on the positions and ports. After detachFromNode an edge simply stays where it was until
// the rebuild.
void placeEdge(TarvikFlowEdgeItem* edge, const TarvikFlowNodeItem* source, const TarvikFlowNodeItem* target)
{
    if (!source->node() || !target->node())
        return;
    const auto [start, end] =
        tarvikFlowLinkEnds(source->pos(), source->node()->type, edge->sourcePort(), target->pos(),
                           target->node()->type, edge->targetPort());
    edge->setEnds(start, end);
}

// Collected afresh from the scene at each call. The boxes still belong to the scene, so the map
// must not be kept past the next rebuild.
std::map<std::uint32_t, TarvikFlowNodeItem*> boxesById(QGraphicsScene* scene)
{
    std::map<std::uint32_t, TarvikFlowNodeItem*> boxes;
    for (QGraphicsItem* item : scene->items())
        if (auto* box = dynamic_cast<TarvikFlowNodeItem*>(item))
            boxes[box->nodeId()] = box;
    return boxes;
}

bool holdsTaskFormat(const QMimeData* data)
{
    return data && (data->hasFormat(QLatin1String(kFlowTasksMime)) || data->hasFormat(QLatin1String(kFlowTaskMime)));
}

} // namespace

TarvikFlowView::TarvikFlowView(QWidget* parent) : QGraphicsView(parent)
{
    scene_ = new QGraphicsScene(this);
    setScene(scene_);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    setDragMode(QGraphicsView::RubberBandDrag);
    // Zooming keeps the scene point under the cursor in place, whereas a resize keeps the centre.
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setAcceptDrops(true);
    setBackgroundBrush(QColor(27, 31, 36));
    setFrameShape(QFrame::NoFrame);
    // A fixed rectangle, from -4000 to 4000 across and -3000 to 3000 down, keeps the scroll range
    // from changing as boxes are added or moved.
    scene_->setSceneRect(-4000.0, -3000.0, 8000.0, 6000.0);
}

TarvikFlowView::~TarvikFlowView() = default;

// The graph is not owned and must stay alive while it is set. Passing null empties the scene.
void TarvikFlowView::setGraph(WorkflowGraph* graph)
{
    graph_ = graph;
    rebuildScene();
}

void TarvikFlowView::rebuildScene()
{
    // Stays true while items are deleted and created; both ways out of the function have to reset
    // it.
    rebuilding_ = true;
    // Deletes the items themselves, so item pointers from before this call dangle and the
    // selection is lost. This is also why the function must not run inside an event handler of one
    // of those items.
    scene_->clear();
    if (!graph_) {
        rebuilding_ = false;
        return;
    }
    // Numbered before the boxes are made, so that they are built from nodes with a current run
    // order.
    tarvikFlowNumberRunOrder(*graph_);
    std::map<std::uint32_t, TarvikFlowNodeItem*> boxes;
    for (WorkflowNode& node : graph_->nodes) {
        // The box receives the address of the node inside graph_->nodes, which is why the loop
        // takes references and not copies.
        auto* box = new TarvikFlowNodeItem(&node, this);
        box->setFlags(QGraphicsItem::ItemIsMovable | QGraphicsItem::ItemIsSelectable |
                      QGraphicsItem::ItemSendsGeometryChanges);
        box->setAcceptHoverEvents(true);
        box->setCacheMode(QGraphicsItem::NoCache);
        box->setZValue(2.0);
        box->setPos(node.x, node.y);
        scene_->addItem(box);
        boxes[node.id] = box;
    }
    for (const WorkflowLink& link : graph_->links) {
        const auto source = boxes.find(link.from_node);
        const auto target = boxes.find(link.to_node);
        // A link whose end has no box cannot be placed, so it is left undrawn but stays in the
        // graph.
        if (source == boxes.end() || target == boxes.end())
            continue;
        auto* edge = new TarvikFlowEdgeItem(link.from_node, link.to_node, link.from_port, link.to_port,
                                            tarvikFlowTaskColor(static_cast<std::int32_t>(source->second->node()->type)));
        placeEdge(edge, source->second, target->second);
        scene_->addItem(edge);
    }
    rebuilding_ = false;
    fitWhenVisibleLater();
}

// For changes inside existing nodes, not for added or removed ones: the boxes are repainted, not
// rebuilt. The final repaint() draws before returning, so the new state shows even if the caller
// keeps the event loop busy afterwards.
void TarvikFlowView::refreshNodes()
{
    if (graph_)
        tarvikFlowNumberRunOrder(*graph_);
    scene_->update();
    viewport()->update();
    viewport()->repaint();
}

// Rebuilds the scene immediately, so it must not be called from an item's event handler. The
// requested point is a wish; the node lands on the spot that tarvikFlowFreeSpot returns for it.
void TarvikFlowView::addNodeAt(WorkflowTaskType type, QPointF scenePoint)
{
    if (!graph_)
        return;
    const QPointF spot = tarvikFlowFreeSpot(*graph_, scenePoint);
    graph_->add_node(type, static_cast<float>(spot.x()), static_cast<float>(spot.y()));
    rebuildScene();
    if (onGraphChanged)
        onGraphChanged();
}

void TarvikFlowView::addPluginNodeAt(const QString& pluginId, const QString& pluginName, QPointF scenePoint)
{
    if (!graph_)
        return;
    const std::uint32_t id = graph_->add_node(WorkflowTaskType::PluginTool, static_cast<float>(scenePoint.x()),
                                              static_cast<float>(scenePoint.y()));
    if (WorkflowNode* node = graph_->find_node(id)) {
        node->plugin_id = pluginId.toStdString();
        node->name = pluginName.toStdString();
        // The lookup callback may be unset or may not know the plug-in. The node is then still
        // added with its id and name, but keeps its default flag, buffer and parameters.
        const std::optional<TarvikFlowPluginInfo> info = findPlugin ? findPlugin(pluginId) : std::nullopt;
        if (info) {
            // The node's Catalog flag and processing buffer carry the
            // plug-in's Catalog mode and required buffer.
            node->catalog_capable = info->catalog;
            node->buffer = info->required_buffer_m;
            node->plugin_parameters = tarvikFlowPluginParametersJson(info->parameters).toStdString();
        }
    }
    rebuildScene();
    if (onGraphChanged)
        onGraphChanged();
}

void TarvikFlowView::fitAll()
{
    if (scene_->items().isEmpty())
        return;
    // The margin is in scene units, so contents of 1000 by 300 are fitted as 1160 by 460. One
    // scale serves both axes, which keeps the boxes undistorted.
    fitInView(scene_->itemsBoundingRect().adjusted(-80.0, -80.0, 80.0, 80.0), Qt::KeepAspectRatio);
}

void TarvikFlowView::fitWhenVisibleLater()
{
    // With the view as context: dropped if the view is gone by then.
    QTimer::singleShot(0, this, [this] {
        // Visibility is tested when the timer fires, not when the fit was requested. A view that
        // is still hidden is fitted by showEvent instead.
        if (isVisible())
            fitAll();
    });
}

void TarvikFlowView::rebuildAndReportLater()
{
    // The item whose event started this may still be on the stack: the scene
    // is rebuilt once that handler has returned.
    QTimer::singleShot(0, this, [this] {
        rebuildScene();
        if (onGraphChanged)
            onGraphChanged();
    });
}

void TarvikFlowView::restoreCursor()
{
    setCursor(panMode_ ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

// The mode is stored first because cancelConnect restores the cursor from panMode_. Switching
// either way drops a half-made link.
void TarvikFlowView::setPanMode(bool on)
{
    panMode_ = on;
    cancelConnect();
    restoreCursor();
}

// Only remembers the source; a finishConnect call or cancelConnect ends the state. Since 0 means
// "none", a node with id 0 could not start a link.
void TarvikFlowView::beginConnect(std::uint32_t nodeId)
{
    pendingSource_ = nodeId;
    setCursor(Qt::CrossCursor);
    scene_->update();
}

void TarvikFlowView::cancelConnect()
{
    pendingSource_ = 0;
    restoreCursor();
    scene_->update();
}

void TarvikFlowView::finishConnectToPort(std::uint32_t targetId, const std::string& targetPort)
{
    // Ending on the starting node counts as giving up, so it cancels without reporting a
    // rejection.
    if (!graph_ || pendingSource_ == 0 || targetId == pendingSource_) {
        cancelConnect();
        return;
    }
    std::string reason;
    const bool linked = graph_->connect(pendingSource_, targetId, targetPort, &reason);
    // Cleared whether or not the graph took the link, so after a refusal the user starts again
    // from the source.
    pendingSource_ = 0;
    unsetCursor();
    if (linked) {
        rebuildAndReportLater();
        return;
    }
    if (onConnectionRejected && !reason.empty())
        onConnectionRejected(QString::fromStdString(reason));
    scene_->update();
}

// Links two clicked nodes without a chosen port: the empty port name leaves that choice to the
// graph. The suggested direction is tried first and the reverse only if it is refused, so the
// order of the clicks need not match the flow.
void TarvikFlowView::finishConnectToNode(std::uint32_t nodeId)
{
    if (!graph_ || pendingSource_ == 0 || nodeId == pendingSource_) {
        cancelConnect();
        return;
    }
    const auto [from, to] = tarvikFlowClickLinkDirection(*graph_, pendingSource_, nodeId);
    std::string firstReason;
    std::string secondReason;
    bool linked = graph_->connect(from, to, std::string(), &firstReason);
    if (!linked)
        linked = graph_->connect(to, from, std::string(), &secondReason);
    pendingSource_ = 0;
    unsetCursor();
    if (linked) {
        rebuildAndReportLater();
        return;
    }
    // The suggested direction is the likelier intent, so its refusal is the one shown; the reverse
    // attempt's reason serves only when the first gave none.
    const std::string& reason = firstReason.empty() ? secondReason : firstReason;
    if (onConnectionRejected && !reason.empty())
        onConnectionRejected(QString::fromStdString(reason));
    scene_->update();
}

// Edits the graph while the scene stays untouched, so the selected item pointers remain valid
// throughout the loop. Node ids are gathered first and removed after it, because the boxes still
// refer to their nodes until they are detached.
void TarvikFlowView::deleteSelection()
{
    if (!graph_)
        return;
    std::vector<std::uint32_t> nodes;
    bool linksErased = false;
    for (QGraphicsItem* item : scene_->selectedItems()) {
        if (auto* box = dynamic_cast<TarvikFlowNodeItem*>(item)) {
            nodes.push_back(box->nodeId());
        } else if (auto* edge = dynamic_cast<TarvikFlowEdgeItem*>(item)) {
            auto& links = graph_->links;
            const std::size_t before = links.size();
            links.erase(std::remove_if(links.begin(), links.end(),
                                       [edge](const WorkflowLink& link) {
                                           // All four fields must match, so deleting one edge
                                           // leaves other links between the same two nodes, on
                                           // other ports, in place.
                                           return link.from_node == edge->sourceId() &&
                                                  link.to_node == edge->targetId() &&
                                                  link.from_port == edge->sourcePort() &&
                                                  link.to_port == edge->targetPort();
                                       }),
                        links.end());
            linksErased = linksErased || links.size() != before;
        }
    }
    if (!nodes.empty()) {
        // Removing nodes moves the others in the node list, so every box lets
        // go of its node now; the deferred rebuild makes new ones.
        for (auto& [id, box] : boxesById(scene_))
            box->detachFromNode();
        for (std::uint32_t id : nodes)
            graph_->remove_node(id);
    }
    // An empty selection changes nothing, so it triggers neither a rebuild nor a change report.
    if (linksErased || !nodes.empty())
        rebuildAndReportLater();
}

// Moves the existing edges to the present box positions without a rebuild, so items and selection
// survive. An edge with a missing end box is left as it is.
void TarvikFlowView::updateEdgeGeometry()
{
    const auto boxes = boxesById(scene_);
    for (QGraphicsItem* item : scene_->items()) {
        auto* edge = dynamic_cast<TarvikFlowEdgeItem*>(item);
        if (!edge)
            continue;
        const auto source = boxes.find(edge->sourceId());
        const auto target = boxes.find(edge->targetId());
        if (source != boxes.end() && target != boxes.end())
            placeEdge(edge, source->second, target->second);
    }
}

// Tries the formats from richest to plainest: a JSON list of tasks, then a single plug-in, then a
// single task number. Returns false only when neither task format is present. Nodes are added one
// by one, so a list of three entries rebuilds the scene and calls onGraphChanged three times.
bool TarvikFlowView::dropPayload(const QMimeData* data, QPointF scenePoint)
{
    if (!holdsTaskFormat(data))
        return false;
    // If the list format is absent the data is empty and does not parse as an array, which leads
    // on to the single-item formats.
    const QJsonDocument tasks = QJsonDocument::fromJson(data->data(QLatin1String(kFlowTasksMime)));
    if (tasks.isArray() && !tasks.array().isEmpty()) {
        const QJsonArray array = tasks.array();
        for (int i = 0; i < array.size(); ++i) {
            const QJsonObject entry = array.at(i).toObject();
            // The index spreads the entries out, so that they do not all ask for the drop point
            // itself.
            const QPointF slot = tarvikFlowDropSlot(scenePoint, i);
            const QString pluginId = entry.value(QStringLiteral("plugin_id")).toString();
            if (pluginId.isEmpty())
                addNodeAt(static_cast<WorkflowTaskType>(entry.value(QStringLiteral("task")).toInt()), slot);
            else
                addPluginNodeAt(pluginId, entry.value(QStringLiteral("name")).toString(), slot);
        }
    } else if (data->hasFormat(QLatin1String(kFlowPluginIdMime))) {
        // Reached only if the payload also carries one of the task formats, as the check at the
        // top does not look for the plug-in format.
        addPluginNodeAt(QString::fromUtf8(data->data(QLatin1String(kFlowPluginIdMime))),
                        QString::fromUtf8(data->data(QLatin1String(kFlowPluginNameMime))), scenePoint);
    } else {
        addNodeAt(static_cast<WorkflowTaskType>(QString::fromLatin1(data->data(QLatin1String(kFlowTaskMime))).toInt()),
                  scenePoint);
    }
    return true;
}

void TarvikFlowView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton || (event->button() == Qt::LeftButton && panMode_)) {
        panning_ = true;
        // The starting button is remembered so that releasing another one during the drag does not
        // end the pan.
        panButton_ = event->button();
        lastPanPos_ = event->position().toPoint();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    // A press on empty canvas drops a pending link and the selection, and then still reaches the
    // base class, which starts the rubber band.
    if (event->button() == Qt::LeftButton && !itemAt(event->position().toPoint())) {
        if (pendingSource_ != 0)
            cancelConnect();
        scene_->clearSelection();
        viewport()->update();
    }
    QGraphicsView::mousePressEvent(event);
}

void TarvikFlowView::mouseReleaseEvent(QMouseEvent* event)
{
    if (panning_ && event->button() == panButton_) {
        panning_ = false;
        restoreCursor();
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
}

void TarvikFlowView::mouseMoveEvent(QMouseEvent* event)
{
    if (panning_) {
        const QPoint now = event->position().toPoint();
        // Previous minus current position, so the canvas follows the hand. Moving from x = 100 to
        // x = 130 gives -30; the scroll bar goes back by 30 and the content shifts 30 pixels to
        // the right.
        const QPoint delta = lastPanPos_ - now;
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() + delta.y());
        lastPanPos_ = now;
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void TarvikFlowView::wheelEvent(QWheelEvent* event)
{
    // m11 is the current horizontal scale and also the vertical one, as zooming and fitting keep
    // both equal. It is passed in so that the step can depend on the zoom already reached; a
    // factor of 1.0 means no change.
    const double factor = tarvikFlowWheelZoomFactor(transform().m11(), event->angleDelta().y());
    if (factor != 1.0)
        scale(factor, factor);
    // Consumed either way: the wheel zooms, it never scrolls.
    event->accept();
}

void TarvikFlowView::keyPressEvent(QKeyEvent* event)
{
    // Escape is consumed only while a link is pending; otherwise it goes on to the base class.
    if (event->key() == Qt::Key_Escape && pendingSource_ != 0) {
        cancelConnect();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        deleteSelection();
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

// Each resize refits the whole graph, which replaces a zoom or scroll position the user had set.
void TarvikFlowView::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    fitWhenVisibleLater();
}

void TarvikFlowView::dragEnterEvent(QDragEnterEvent* event)
{
    if (holdsTaskFormat(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragEnterEvent(event);
}

void TarvikFlowView::dragMoveEvent(QDragMoveEvent* event)
{
    // Qt asks again on each move over the view, so accepting the enter event alone is not enough
    // for the drop to arrive.
    if (holdsTaskFormat(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragMoveEvent(event);
}

void TarvikFlowView::dropEvent(QDropEvent* event)
{
    if (!holdsTaskFormat(event->mimeData())) {
        QGraphicsView::dropEvent(event);
        return;
    }
    // The event position is in viewport pixels, while nodes are stored in scene coordinates, so it
    // is mapped through the current zoom and scroll.
    dropPayload(event->mimeData(), mapToScene(event->position().toPoint()));
    event->acceptProposedAction();
}

void TarvikFlowView::showEvent(QShowEvent* event)
{
    QGraphicsView::showEvent(event);
    // Deferred until the show handling has returned. It also makes up for fits that were skipped
    // while the view was hidden.
    QTimer::singleShot(0, this, [this] { fitAll(); });
}

void TarvikFlowView::drawBackground(QPainter* painter, const QRectF& rect)
{
    const bool light = tarvikLightThemeActive();
    painter->fillRect(rect, light ? QColor(236, 239, 243) : QColor(27, 31, 36));
    auto grid = [&](double step, const QColor& colour, double width) {
        painter->setPen(QPen(colour, width));
        // Starts at the multiple of the step at or before the edge, so lines stay fixed in the
        // scene whichever part is repainted. With a left edge of -35 and a step of 20,
        // floor(-1.75) is -2 and the first line is at -40.
        for (double x = std::floor(rect.left() / step) * step; x < rect.right(); x += step)
            painter->drawLine(QPointF(x, rect.top()), QPointF(x, rect.bottom()));
        for (double y = std::floor(rect.top() / step) * step; y < rect.bottom(); y += step)
            painter->drawLine(QPointF(rect.left(), y), QPointF(rect.right(), y));
    };
    grid(20.0, light ? QColor(222, 226, 231) : QColor(45, 50, 57), 0.6);
    // Drawn second so that the stronger lines cover the fine ones, which also fall on multiples of
    // 100.
    grid(100.0, light ? QColor(204, 210, 217) : QColor(57, 63, 70), 1.0);
}

} // namespace tarvik
