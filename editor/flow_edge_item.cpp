/*
 * Draws one link of the canvas and offers to disconnect it. Setting the ends stores both points
 * and builds the curve, from which the bounds, the hit area and the painting are derived; painting
 * also uses the stored points for the gradient and the end markers. The item does not remove
 * itself: its menu makes it the only selected item and asks the view to delete the selection.
 */
#include "editor/flow_edge_item.h"

#include <QGraphicsScene>
#include <QGraphicsSceneContextMenuEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPointer>

#include "app/theme.h"
#include "editor/flow_canvas_logic.h"
#include "editor/flow_view.h"

namespace tarvik {

TarvikFlowEdgeItem::TarvikFlowEdgeItem(std::uint32_t sourceId, std::uint32_t targetId, std::string sourcePort,
                                       std::string targetPort, QColor colour)
    : sourceId_(sourceId), targetId_(targetId), sourcePort_(std::move(sourcePort)),
      targetPort_(std::move(targetPort)), colour_(colour)
{
    // Below the boxes (z 2), so a press on a box never lands on a curve.
    setZValue(-5.0);
    setFlag(ItemIsSelectable, true);
    setToolTip(QStringLiteral("Click to select; Delete or right-click to disconnect"));
    // paint copies this pen, so the round cap and the unselected width come from here, while the
    // colour is replaced there in both states.
    setPen(QPen(QBrush(QColor(135, 155, 175)), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
}

TarvikFlowEdgeItem::~TarvikFlowEdgeItem() = default;

void TarvikFlowEdgeItem::setEnds(QPointF start, QPointF end)
{
    // The points and the path must change together, or the markers and gradient would part from
    // the curve. Scene points serve directly as item coordinates, which holds only while the item
    // itself is not moved.
    start_ = start;
    end_ = end;
    setPath(tarvikFlowLinkPath(start, end));
}

QRectF TarvikFlowEdgeItem::boundingRect() const
{
    // The end markers reach furthest beyond the curve: radius 5.5 plus half of a 2.2 pen is 6.6,
    // within the 7 added here. Larger markers need a larger margin, or repaints leave traces
    // behind.
    return QGraphicsPathItem::boundingRect().adjusted(-7.0, -7.0, 7.0, 7.0);
}

QPainterPath TarvikFlowEdgeItem::shape() const
{
    QPainterPathStroker stroker;
    // Accepts a press up to 7 to either side of the thin line. Only the stroke is returned, so a
    // press in the hollow of a bend does not hit the link.
    stroker.setWidth(14.0);
    return stroker.createStroke(path());
}

void TarvikFlowEdgeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    const bool light = tarvikLightThemeActive();
    const bool selected = isSelected();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);

    QPen line = pen();
    if (selected) {
        line.setColor(light ? QColor(30, 120, 200) : QColor(100, 190, 255));
        line.setWidthF(3.5);
    } else {
        // The link's colour holds until just past the arrowhead at 60 % and then fades to grey at
        // the target.
        QLinearGradient gradient(start_, end_);
        if (light) {
            gradient.setColorAt(0.0, colour_);
            gradient.setColorAt(0.62, colour_.darker(115));
            gradient.setColorAt(1.0, QColor(110, 122, 135));
        } else {
            gradient.setColorAt(0.0, colour_.lighter(125));
            gradient.setColorAt(0.62, colour_);
            gradient.setColorAt(1.0, QColor(145, 154, 164));
        }
        line.setBrush(gradient);
    }
    painter->setPen(line);
    // With a brush set, drawPath would fill the area between the curve and the straight line
    // joining its ends.
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(path());

    const QPolygonF arrow = tarvikFlowArrowHead(path(), selected);
    if (!arrow.isEmpty()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? QColor(190, 225, 255) : QColor(145, 154, 164));
        painter->drawPolygon(arrow);
    }

    // The markers are drawn last so that they cover the ends of the line.
    painter->setPen(QPen(QBrush(selected ? QColor(190, 225, 255) : QColor(215, 223, 230)), selected ? 2.2 : 1.6,
                         Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(selected ? QColor(100, 190, 255) : colour_.lighter(125));
    painter->drawEllipse(start_, 5.5, 5.5);
    painter->setBrush(selected ? QColor(100, 190, 255) : QColor(105, 115, 125));
    painter->drawEllipse(end_, 5.5, 5.5);
    painter->restore();
}

void TarvikFlowEdgeItem::contextMenuEvent(QGraphicsSceneContextMenuEvent* event)
{
    // Accepting keeps the scene from offering the event to items underneath.
    event->accept();
    // The menu runs its own event loop, in which a pending rebuild may delete
    // this item; after it only the scene (guarded) is touched.
    QPointer<QGraphicsScene> owner = scene();
    if (!owner)
        return;
    // Deletion is asked for by selection, not by link, so anything else still selected has to be
    // dropped first.
    owner->clearSelection();
    setSelected(true);
    QMenu menu;
    QAction* disconnect = menu.addAction(QStringLiteral("Disconnect"));
    // A dismissed menu returns null, which differs from the action. The owner is tested after exec
    // because the scene may have gone while the menu was open.
    if (menu.exec(event->screenPos()) != disconnect || !owner)
        return;
    // The view rebuilds on the next turn of the event loop, after this handler
    // has returned, so deleting this item is safe.
    const auto views = owner->views();
    if (!views.isEmpty()) {
        // Only the scene's first view is asked; if it is of another type the cast gives null and
        // the link stays.
        if (auto* canvas = dynamic_cast<TarvikFlowView*>(views.first()))
            canvas->deleteSelection();
    }
}

} // namespace tarvik
