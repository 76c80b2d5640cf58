#pragma once
// One link of the workflow canvas: a cubic curve from the source box to the
// target box with a colour gradient, an arrowhead and round end markers. It
// can be selected and removed with "Disconnect".

#include <cstdint>
#include <string>

#include <QColor>
#include <QGraphicsPathItem>

namespace tarvik {

class TarvikFlowEdgeItem : public QGraphicsPathItem {
public:
    TarvikFlowEdgeItem(std::uint32_t sourceId, std::uint32_t targetId, std::string sourcePort, std::string targetPort,
                       QColor colour);
    ~TarvikFlowEdgeItem() override;

    // Sets where the curve leaves and enters (scene points) and its path.
    void setEnds(QPointF start, QPointF end);

    std::uint32_t sourceId() const { return sourceId_; }
    std::uint32_t targetId() const { return targetId_; }
    const std::string& sourcePort() const { return sourcePort_; }
    const std::string& targetPort() const { return targetPort_; }
    QColor colour() const { return colour_; }
    QPointF startPoint() const { return start_; }
    QPointF endPoint() const { return end_; }

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void contextMenuEvent(QGraphicsSceneContextMenuEvent* event) override;

private:
    std::uint32_t sourceId_;
    std::uint32_t targetId_;
    std::string sourcePort_;
    std::string targetPort_;
    QColor colour_;
    QPointF start_;
    QPointF end_;
};

} // namespace tarvik
