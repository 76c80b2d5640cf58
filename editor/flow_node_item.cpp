/*
 * Draws one workflow node as a box on the canvas and turns mouse input into moves, selections and
 * links. The item borrows its node and its view: paint reads the node, a drag writes the new
 * position back to it, and links and selections are passed to the view by node id. A link can be
 * made by dragging from a port to another box or by a press on the source port and a later press
 * on the target. The pending source lives in the view, so the boxes share it; the item itself
 * remembers only whether its own press started a link. After detachFromNode the item must not
 * touch the node again, so methods that need it test for null first.
 */
#include "editor/flow_node_item.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include "app/theme.h"
#include "editor/flow_canvas_logic.h"
#include "editor/flow_look.h"
#include "editor/flow_view.h"
#include "gui/flow_box_colour.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// The four ports on the top and bottom edges: links arrive at x 70 and leave
// at x 180.
const QPointF kEdgePorts[4] = {QPointF(70.0, 0.0), QPointF(70.0, kFlowBoxHeight), QPointF(180.0, 0.0),
                               QPointF(180.0, kFlowBoxHeight)};

QPen flatPen(const QColor& colour, double width)
{
    return QPen(QBrush(colour), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// Text cut to its box with an ellipsis: the box clips, and a word cut off
// mid-letter reads as a different label. The tooltip has the full texts.
void drawFitted(QPainter* painter, const QRectF& box, int flags, const QString& text)
{
    // The text is measured with the painter's current font, so the font must be set before the
    // call.
    painter->drawText(box, flags, QFontMetricsF(painter->font()).elidedText(text, Qt::ElideRight, box.width()));
}

// A font sized in pixels reports a point size of -1, and 9 stands in for it. At 9 points, paint's
// first call gives max(9 - 1, 8) = 8 for the category, and its second gives max(8 - 2, 6) = 6 for
// the port labels.
QFont smallerFont(QFont font, double points, double floor)
{
    const double size = font.pointSizeF() > 0.0 ? font.pointSizeF() : 9.0;
    font.setPointSizeF(std::max(size - points, floor));
    return font;
}

} // namespace

// The node must not be null, as its id is copied here and so stays readable after the node is
// forgotten. No flags or hover events are switched on here; Qt sends hover events and position
// changes only to items that have them enabled.
TarvikFlowNodeItem::TarvikFlowNodeItem(WorkflowNode* node, TarvikFlowView* view)
    : node_(node), view_(view), id_(node->id)
{
}

TarvikFlowNodeItem::~TarvikFlowNodeItem() = default;

// The pointer is cleared before hiding, because hide can call back into itemChange, which must no
// longer reach the node.
void TarvikFlowNodeItem::detachFromNode()
{
    node_ = nullptr;
    hide();
}

// A detached box answers with the place of the first port on this side, so edges still get a
// usable point until the rebuild.
QPointF TarvikFlowNodeItem::inputPortPos(const std::string& key) const
{
    return node_ ? tarvikFlowInputPortPos(node_->type, key) : QPointF(0.0, 76.0);
}

QPointF TarvikFlowNodeItem::outputPortPos(const std::string& key) const
{
    return node_ ? tarvikFlowOutputPortPos(node_->type, key) : QPointF(kFlowBoxWidth, 76.0);
}

// Must enclose everything paint draws as well as the shape, or Qt leaves traces behind when the
// box moves. The port circles reach 11 beyond the edge plus half a pen width, at most 12.5, which
// is inside the margin of 24.
QRectF TarvikFlowNodeItem::boundingRect() const
{
    return QRectF(-24.0, -24.0, kFlowBoxWidth + 48.0, kFlowBoxHeight + 48.0);
}

// The hit area is the box plus a disc around each port, so the half of a port that sticks out can
// be pressed too. The discs use the hit radius, not the drawn radius.
QPainterPath TarvikFlowNodeItem::shape() const
{
    QPainterPath path;
    // The discs overlap the box, and the default odd-even rule would turn each overlap into a hole
    // that ignores the mouse.
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(QRectF(0.0, 0.0, kFlowBoxWidth, kFlowBoxHeight), 8.0, 8.0);
    if (!node_)
        return path;
    auto ring = [&path](QPointF centre) { path.addEllipse(centre, kFlowPortHitRadius, kFlowPortHitRadius); };
    const auto inputs = workflow_input_ports(node_->type);
    // Ports start at y 76 and are 18 apart, so the third sits at 76 + 36 = 112. paint repeats
    // these numbers, and the two must change together.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        ring(QPointF(0.0, 76.0 + 18.0 * static_cast<double>(i)));
    const auto outputs = workflow_output_ports(node_->type);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        ring(QPointF(kFlowBoxWidth, 76.0 + 18.0 * static_cast<double>(i)));
    for (const QPointF& port : kEdgePorts)
        ring(port);
    return path;
}

// Paints from back to front: body, header band, title and badge, category, status, then the ports
// over the box's edge. Labels are drawn every time, but port circles only while the box is
// hovered, selected or the source of a pending link.
void TarvikFlowNodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    if (!node_)
        return;
    const WorkflowNode& node = *node_;
    const QColor boxColour = tarvikFlowBoxColor();
    const bool light = tarvikFlowLightLook(boxColour, tarvikLightThemeActive());
    const bool pendingSource = view_ && view_->pendingLinkSource() == node.id;
    const TarvikFlowBoxState state{hovered_, isSelected()};
    const bool emphasised = state.hovered || state.selected || pendingSource;
    const QColor taskColour = tarvikFlowTaskColor(static_cast<std::int32_t>(node.type));
    const QRectF box(0.0, 0.0, kFlowBoxWidth, kFlowBoxHeight);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);

    const TarvikFlowBorder border = tarvikFlowBoxBorder(node, light, state);
    painter->setPen(flatPen(border.colour, border.width));
    painter->setBrush(tarvikFlowBoxFill(boxColour, light, state));
    painter->drawRoundedRect(box, 8.0, 8.0);

    // Header band: rounded on top, squared where it meets the body.
    painter->setPen(Qt::NoPen);
    painter->setBrush(taskColour);
    painter->drawRoundedRect(QRectF(0.0, 0.0, kFlowBoxWidth, 25.0), 8.0, 8.0);
    painter->drawRect(QRectF(0.0, 17.0, kFlowBoxWidth, 8.0));

    QFont titleFont = painter->font();
    titleFont.setBold(true);
    painter->setFont(titleFont);
    // The tree task's header is a light green, where white text would vanish.
    painter->setPen(node.type == WorkflowTaskType::TreeDetection ? QColor(33, 28, 18) : QColor(Qt::white));
    const QString title = tarvikFlowNodeTitle(node);
    // The title ends at x 212, short of the badge, whose circle begins at 224.
    drawFitted(painter, QRectF(10.0, 2.0, 202.0, 22.0), Qt::AlignLeft | Qt::AlignVCenter, title);

    painter->setPen(Qt::NoPen);
    painter->setBrush(node.enabled ? QColor(24, 31, 38, 220) : QColor(70, 74, 78, 220));
    painter->drawEllipse(QPointF(235.0, 12.5), 11.0, 11.0);
    painter->setPen(Qt::white);
    painter->drawText(QRectF(224.0, 1.5, 22.0, 22.0), Qt::AlignCenter, tarvikFlowBadgeText(node.order_number));

    QFont categoryFont = titleFont;
    categoryFont.setBold(false);
    categoryFont = smallerFont(categoryFont, 1.0, 8.0);
    painter->setFont(categoryFont);
    painter->setPen(light ? QColor(80, 90, 100) : QColor(190, 199, 208));
    const QString category = QString::fromUtf8(workflow_task_category(node.type));
    drawFitted(painter, QRectF(10.0, 30.0, 230.0, 18.0), Qt::AlignCenter, category);

    const TarvikFlowStatusLine status = tarvikFlowStatusLine(node, light);
    painter->setPen(status.colour);
    drawFitted(painter, QRectF(10.0, 48.0, 230.0, 18.0), Qt::AlignLeft | Qt::AlignVCenter, status.text);

    // Starts from the category font, not the title font, so port labels are not bold.
    painter->setFont(smallerFont(categoryFont, 2.0, 6.0));
    const QPen circlePen = pendingSource ? flatPen(QColor(255, 205, 80), 3.0)
                                         : flatPen(light ? QColor(95, 105, 115) : QColor(210, 220, 228), 2.2);
    const QPen labelPen(light ? QColor(60, 70, 80) : QColor(180, 190, 200));
    const auto inputs = workflow_input_ports(node.type);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double y = 76.0 + 18.0 * static_cast<double>(i);
        if (emphasised) {
            painter->setPen(circlePen);
            if (inputs[i].required)
                painter->setBrush(light ? QColor(205, 212, 220) : QColor(56, 63, 72));
            else
                painter->setBrush(light ? QColor(225, 229, 234) : QColor(45, 50, 56));
            painter->drawEllipse(QPointF(0.0, y), 11.0, 11.0);
        }
        painter->setPen(labelPen);
        // Input labels run from x 10 to 121 and output labels from 129 to 240, so two labels in
        // the same row cannot overlap.
        drawFitted(painter, QRectF(10.0, y - 8.0, 111.0, 16.0), Qt::AlignLeft | Qt::AlignVCenter,
                   tarvikFlowPortLabel(QString::fromStdString(inputs[i].label)));
    }
    const auto outputs = workflow_output_ports(node.type);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const double y = 76.0 + 18.0 * static_cast<double>(i);
        if (emphasised) {
            painter->setPen(circlePen);
            painter->setBrush(taskColour.lighter(135));
            painter->drawEllipse(QPointF(kFlowBoxWidth, y), 11.0, 11.0);
        }
        painter->setPen(labelPen);
        drawFitted(painter, QRectF(129.0, y - 8.0, 111.0, 16.0), Qt::AlignRight | Qt::AlignVCenter,
                   tarvikFlowPortLabel(QString::fromStdString(outputs[i].label)));
    }
    if (emphasised) {
        painter->setPen(circlePen);
        for (int i = 0; i < 4; ++i) {
            // Relies on the order of kEdgePorts: the first two are where links arrive and are
            // grey, the last two are where links leave and take the task's colour.
            painter->setBrush(i < 2 ? QColor(105, 115, 125) : taskColour.lighter(135));
            painter->drawEllipse(kEdgePorts[i], 11.0, 11.0);
        }
    }
    painter->restore();
    setToolTip(tarvikFlowNodeTooltip(node));
}

void TarvikFlowNodeItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event)
{
    hovered_ = true;
    update();
    QGraphicsItem::hoverEnterEvent(event);
}

void TarvikFlowNodeItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event)
{
    hovered_ = false;
    update();
    QGraphicsItem::hoverLeaveEvent(event);
}

// Tries the meanings of a left press in order: finish a pending link, start one on a port, or let
// Qt select and move the box. The pending link is tested first, so a press on a port of the target
// finishes the link and does not start a second one.
void TarvikFlowNodeItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !view_ || !node_) {
        QGraphicsItem::mousePressEvent(event);
        return;
    }
    if (view_->pendingLinkSource() != 0) {
        // The rebuild this may cause is deferred, so this item outlives the call.
        view_->finishConnectToNode(id_);
        event->accept();
        return;
    }
    // The press is not passed to the base class, so starting a link does not select the box.
    // Accepting it makes this item the mouse grabber, which brings it the moves and the release.
    if (tarvikFlowPressStartsLink(node_->type, event->pos())) {
        linkDragArmed_ = true;
        view_->beginConnect(id_);
        event->accept();
        return;
    }
    QGraphicsItem::mousePressEvent(event);
}

void TarvikFlowNodeItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    // A drag that started on a port draws a link: the box stays where it is.
    if (linkDragArmed_) {
        event->accept();
        return;
    }
    QGraphicsItem::mouseMoveEvent(event);
}

// The release comes to the box where the drag began, wherever the cursor is, so the target has to
// be looked up in the scene.
void TarvikFlowNodeItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !linkDragArmed_ || !view_) {
        QGraphicsItem::mouseReleaseEvent(event);
        return;
    }
    linkDragArmed_ = false;
    TarvikFlowNodeItem* target = nullptr;
    if (QGraphicsScene* owner = scene()) {
        // Items come topmost first; the hit test uses each item's shape.
        for (QGraphicsItem* item : owner->items(event->scenePos())) {
            if (auto* box = dynamic_cast<TarvikFlowNodeItem*>(item)) {
                target = box;
                break;
            }
        }
    }
    // Releasing on empty canvas or on the source box makes no call to the view. The pending link
    // is left as it is, and a later press on another box can finish it.
    if (target && target->nodeId() != view_->pendingLinkSource())
        view_->finishConnectToPort(target->nodeId(), std::string());
    event->accept();
}

void TarvikFlowNodeItem::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event)
{
    if (view_ && view_->onNodeDoubleClicked)
        view_->onNodeDoubleClicked(id_);
    event->accept();
}

// Writes a drag back to the node and redraws its links, and reports the box when it becomes
// selected, but not when it loses the selection.
QVariant TarvikFlowNodeItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (view_ && node_) {
        // While the view rebuilds, boxes are being placed by the program, and those positions must
        // not be written back as if the user had moved them.
        if (change == ItemPositionHasChanged && !view_->isRebuilding()) {
            const QPointF at = value.toPointF();
            node_->x = static_cast<float>(at.x());
            node_->y = static_cast<float>(at.y());
            view_->updateEdgeGeometry();
        } else if (change == ItemSelectedHasChanged && value.toBool() && view_->onNodeSelected) {
            view_->onNodeSelected(id_);
        }
    }
    return QGraphicsItem::itemChange(change, value);
}

} // namespace tarvik
