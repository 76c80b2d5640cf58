#pragma once
// The flight path seen from the side: distance along the path across,
// elevation in metres up, with the ground, the canopy band, the camera line
// and one draggable marker per waypoint. Dragging a marker up or down edits
// its camera height, left or right moves an inner waypoint along the path.
// The widget changes no data itself; its owner hears the edits through the
// callbacks and repaints it.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "flight/flight_path_profile.h"

namespace tarvik {

class FlightProfileWidget : public QWidget {
public:
    explicit FlightProfileWidget(QWidget* parent = nullptr);
    ~FlightProfileWidget() override;

    std::function<void(int index, double height)> heightChanged;
    std::function<void()> editFinished;
    std::function<void(int index, double distance)> waypointMoving;
    std::function<void(int index, double distance)> waypointMoved;

    std::shared_ptr<const FlightPathProfile> profile;
    const std::vector<double>* heights = nullptr; // metres, owned by the window
    double elevationOffset = 0.0;                 // added to z / unitsPerMetre
    double valueMin = 0.0;
    double valueMax = 1.0;
    double cursorDistance = 0.0;
    bool dragging = false;
    bool cursorVisible = false;
    int dragIndex = -1;
    int hoverIndex = -1;
    int dragMode = 0; // 0 undecided, 1 height, 2 along the path
    QPointF pressPos;
    double dragDistance = 0.0;

    bool ready() const;
    QRectF plotRect() const;
    double xForDistance(double distance) const;
    double yForValue(double value) const;
    double valueAtY(double y) const;
    void updateScale();
    QPointF waypointPoint(int index) const;
    int waypointAt(const QPointF& point) const;
    // The waypoint distances with a waypoint being dragged along the path at its new place.
    std::vector<double> effectiveDistances() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double shown(double z) const;
};

} // namespace tarvik
