#pragma once
// One node box of the workflow canvas: a rounded box with the task's coloured
// header, title, run-order badge, category, status line and its ports. It
// moves and selects its node, opens it on double-click and starts links from
// its output and leaving edge ports. Every paint reads the node afresh.

#include <cstdint>
#include <string>

#include <QGraphicsItem>

namespace tarvik {

struct WorkflowNode;
class TarvikFlowView;

class TarvikFlowNodeItem : public QGraphicsItem {
public:
    TarvikFlowNodeItem(WorkflowNode* node, TarvikFlowView* view);
    ~TarvikFlowNodeItem() override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    std::uint32_t nodeId() const { return id_; }
    // Null once detached.
    const WorkflowNode* node() const { return node_; }
    // Forgets the node and hides the box: called when the graph's node list
    // changes under the scene, until the rebuild replaces the items.
    void detachFromNode();
    // Port centres in item coordinates (see tarvikFlowInputPortPos).
    QPointF inputPortPos(const std::string& key) const;
    QPointF outputPortPos(const std::string& key) const;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    WorkflowNode* node_;
    TarvikFlowView* view_;
    std::uint32_t id_;
    bool hovered_ = false;
    bool linkDragArmed_ = false;
};

} // namespace tarvik
