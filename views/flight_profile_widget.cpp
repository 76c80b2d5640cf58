/*
 * Plots terrain, canopy and camera height along a flight path and lets the user drag its waypoints
 * up or down for height, or sideways along the path. A press picks the nearest marker, the first
 * clear movement fixes the drag's direction, and release ends it. The widget does not change
 * heights or distances itself: it reports edits through callbacks and meanwhile draws a sideways
 * drag from its own dragDistance. Vertical positions rely on valueMin and valueMax, which painting
 * refreshes except while a drag is running.
 */
#include "views/flight_profile_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {

namespace {

constexpr double kLeft = 54.0;
constexpr double kTop = 22.0;
constexpr double kHitRadius = 10.0;
constexpr double kDragThreshold = 4.0;
constexpr int kMaxCameraPoints = 800;

const QColor kCameraBlue(40, 120, 230);
const QColor kHighlight(255, 150, 30);

} // namespace

FlightProfileWidget::FlightProfileWidget(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
}

FlightProfileWidget::~FlightProfileWidget() = default;

// Guards the code that dereferences profile and heights; a path of zero length is not ready
// either, since distances are scaled by its length.
bool FlightProfileWidget::ready() const
{
    return profile && heights != nullptr && profile->pathLength > 0.0 && !profile->terrain.empty() &&
           !heights->empty();
}

// Profile heights are in path units; the offset is added after the division, so it is in metres.
// Requires a profile.
double FlightProfileWidget::shown(double z) const
{
    return z / profile->unitsPerMetre + elevationOffset;
}

QRectF FlightProfileWidget::plotRect() const
{
    // The margins are 54 left, 22 top, 16 right and 24 bottom: a 400 x 200 widget gets a plot of
    // 330 x 154. The lower limit of 40 keeps the size positive in a tiny widget.
    return QRectF(kLeft, kTop, std::max(40, width() - 70), std::max(40, height() - 46));
}

double FlightProfileWidget::xForDistance(double distance) const
{
    const double length = profile ? profile->pathLength : 0.0;
    return kLeft + plotRect().width() * distance / std::max(length, 1e-12);
}

double FlightProfileWidget::yForValue(double value) const
{
    const double h = plotRect().height();
    // Pixels grow downward, so valueMin lies on the bottom edge. With a range of 100 to 200 and a
    // plot 154 high, 150 gives 22 + 154 - 77 = 99, and valueAtY turns 99 back into 150.
    return kTop + h - (value - valueMin) * h / std::max(valueMax - valueMin, 1e-9);
}

double FlightProfileWidget::valueAtY(double y) const
{
    if (!ready())
        return 0.0;
    const double h = plotRect().height();
    return (h + kTop - y) / std::max(h, 1.0) * (valueMax - valueMin) + valueMin;
}

std::vector<double> FlightProfileWidget::effectiveDistances() const
{
    std::vector<double> distances = profile ? profile->waypointDistance : std::vector<double>{};
    // Only a sideways drag replaces a distance, so the curve and markers follow the mouse before
    // the profile itself changes.
    if (dragMode == 2 && dragIndex > 0 && dragIndex < static_cast<int>(distances.size()))
        distances[static_cast<std::size_t>(dragIndex)] = dragDistance;
    return distances;
}

void FlightProfileWidget::updateScale()
{
    // Held during a drag: a rescale would change the height that a still mouse points at.
    if (dragging || !ready())
        return;
    double top = -std::numeric_limits<double>::infinity();
    double bottom = std::numeric_limits<double>::infinity();
    for (double z : profile->canopyTop)
        top = std::max(top, shown(z));
    for (double z : profile->terrain)
        bottom = std::min(bottom, shown(z));
    const std::vector<double> distances = effectiveDistances();
    for (double d : distances)
        top = std::max(top, shown(profile->cameraHeightAt(d, *heights, &distances)));
    // With values from 100 to 150, 8 % is 4, so the margin is 5 and the scale runs from 95 to 160.
    const double margin = std::max(5.0, 0.08 * (top - bottom));
    // Twice the margin above, so the height labels over the markers fit.
    valueMax = top + 2.0 * margin;
    valueMin = bottom - margin;
}

QPointF FlightProfileWidget::waypointPoint(int index) const
{
    if (!profile || heights == nullptr || index < 0 || index >= static_cast<int>(profile->waypointDistance.size()))
        return {};
    const std::vector<double> distances = effectiveDistances();
    const double d = distances[static_cast<std::size_t>(index)];
    return {xForDistance(d), yForValue(shown(profile->cameraHeightAt(d, *heights, &distances)))};
}

int FlightProfileWidget::waypointAt(const QPointF& point) const
{
    if (!ready())
        return -1;
    int best = -1;
    double bestDistance = kHitRadius;
    // The two lists may differ in length; only indices present in both can be picked.
    const int count = static_cast<int>(std::min(profile->waypointDistance.size(), heights->size()));
    for (int i = 0; i < count; ++i) {
        const QPointF p = waypointPoint(i);
        const double d = std::hypot(p.x() - point.x(), p.y() - point.y());
        // A later marker wins only when strictly nearer.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

void FlightProfileWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !ready())
        return;
    const int k = waypointAt(event->position());
    if (k < 0)
        return;
    dragIndex = k;
    dragging = true;
    pressPos = event->position();
    dragMode = 0;
    dragDistance = profile->waypointDistance[static_cast<std::size_t>(k)];
    event->accept();
}

void FlightProfileWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF pos = event->position();
    if (!dragging || dragIndex < 0) {
        const int k = waypointAt(pos);
        if (k == hoverIndex)
            return;
        hoverIndex = k;
        setCursor(k >= 0 ? Qt::SizeVerCursor : Qt::ArrowCursor);
        update();
        return;
    }
    if (!ready())
        return;
    const QRectF plot = plotRect();
    const int last = static_cast<int>(profile->waypointDistance.size()) - 1;
    if (dragMode == 0) {
        const double dx = pos.x() - pressPos.x();
        const double dy = pos.y() - pressPos.y();
        // With dx 2 and dy 1 the sum 3 is still below 4, so no direction is chosen yet. Once set,
        // the mode lasts until release.
        if (std::abs(dx) + std::abs(dy) < kDragThreshold)
            return;
        // The ends of the path stay where they are: they only go up and down.
        const bool along = std::abs(dy) < std::abs(dx) && dragIndex > 0 && dragIndex < last && waypointMoving;
        // A sideways drag also needs the waypointMoving callback; without it, or when dx and dy
        // are equal, the drag changes the height.
        dragMode = along ? 2 : 1;
        setCursor(along ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    }
    if (dragMode == 2) {
        const double x = std::clamp(pos.x(), plot.left(), plot.right());
        // The inverse of xForDistance: 165 pixels into a plot 330 wide on a path of 1000 gives
        // 500.
        double distance = (x - plot.left()) * profile->pathLength / std::max(plot.width(), 1.0);
        const double a = profile->waypointDistance[static_cast<std::size_t>(dragIndex - 1)];
        const double b = profile->waypointDistance[static_cast<std::size_t>(dragIndex + 1)];
        // Keeps the point 1 % of the gap away from both neighbours, so the order of the waypoints
        // holds: between 100 and 300 it can reach 102 to 298.
        const double gap = b - a;
        if (distance > b - 0.01 * gap)
            distance = b - 0.01 * gap;
        else if (distance < a + 0.01 * gap)
            distance = a + 0.01 * gap;
        dragDistance = distance;
        if (waypointMoving)
            waypointMoving(dragIndex, distance);
    } else {
        const double y = std::clamp(pos.y(), plot.top(), plot.bottom());
        const double d = profile->waypointDistance[static_cast<std::size_t>(dragIndex)];
        // The height counts from the smoothed terrain, not from the ground line drawn in the plot,
        // and is clamped only after the subtraction.
        const double above = valueAtY(y) - shown(profile->valueAt(profile->terrainSmooth, d));
        const double height = std::clamp(above, kFlightMinHeight, kFlightMaxHeight);
        if (heightChanged)
            heightChanged(dragIndex, height);
    }
    update();
}

void FlightProfileWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragging || dragIndex < 0)
        return;
    // The drag is copied and cleared before the callbacks run, so code they call sees no drag in
    // progress and the scale may refresh again.
    const int mode = dragMode;
    const int index = dragIndex;
    const double distance = dragDistance;
    dragMode = 0;
    dragIndex = -1;
    dragging = false;
    unsetCursor();
    update();
    if (mode == 2) {
        if (waypointMoved)
            waypointMoved(index, distance);
    } else if (editFinished) {
        editFinished();
    }
    event->accept();
}

void FlightProfileWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().base());
    const QColor text = palette().text().color();
    if (!ready()) {
        p.setPen(text);
        p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("No flight path yet.\nDraw one on the 2D map or use a line layer."));
        return;
    }
    // Must come before the first yForValue, which reads the scale it sets.
    updateScale();
    const QRectF plot = plotRect();
    const FlightPathProfile& pr = *profile;
    const std::size_t n = pr.terrain.size();

    QPolygonF ground;
    for (std::size_t i = 0; i < n; ++i)
        ground << QPointF(xForDistance(static_cast<double>(i) * pr.sampleStep), yForValue(shown(pr.terrain[i])));
    QPolygonF groundArea = ground;
    groundArea << plot.bottomRight() << plot.bottomLeft();
    QPolygonF canopy = ground;
    // Runs back from the right end so that ground and canopy form one closed outline; testing
    // before the decrement lets the unsigned index stop at 0. canopyTop needs an entry for each
    // terrain sample.
    for (std::size_t i = n; i-- > 0;)
        canopy << QPointF(xForDistance(static_cast<double>(i) * pr.sampleStep), yForValue(shown(pr.canopyTop[i])));

    const std::vector<double> distances = effectiveDistances();
    // No more points than terrain samples, and at most 800. The divisor m - 1 puts the last point
    // on the path's end; a single sample leaves only d = 0.
    const int m = static_cast<int>(std::min<std::size_t>(n, kMaxCameraPoints));
    QPolygonF camera;
    for (int j = 0; j < m; ++j) {
        const double d = j * pr.pathLength / std::max(1, m - 1);
        camera << QPointF(xForDistance(d), yForValue(shown(pr.cameraHeightAt(d, *heights, &distances))));
    }

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 160, 70, 110));
    p.drawPolygon(canopy);
    p.setBrush(QColor(140, 100, 60, 150));
    p.drawPolygon(groundArea);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(110, 75, 40), 1.5));
    p.drawPolyline(ground);

    p.setPen(QPen(text, 1));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.topLeft(), plot.bottomLeft());
    QFont small = font();
    // A font sized in pixels reports -1 points, which the lower limit of 7 covers.
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 1.0));
    p.setFont(small);
    for (int k = 0; k <= 4; ++k) {
        const double value = valueMin + (valueMax - valueMin) * k / 4.0;
        const double y = yForValue(value);
        p.drawLine(QPointF(plot.left() - 3, y), QPointF(plot.left(), y));
        p.drawText(QRectF(0, y - 8, 49, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(value, 'f', 0));
    }
    for (int j = 0; j <= 5; ++j) {
        const double d = j * pr.pathLength / 5.0;
        const double x = xForDistance(d);
        p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 3));
        const QString label = QStringLiteral("%1 m").arg(QString::number(d / pr.unitsPerMetre, 'f', 0));
        const double top = plot.bottom() + 4;
        // The outer labels are aligned inward, so they stay within the plot's width instead of
        // centring on its ends.
        if (j == 0)
            p.drawText(QRectF(x, top, 80, 14), Qt::AlignLeft | Qt::AlignTop, label);
        else if (j == 5)
            p.drawText(QRectF(x - 80, top, 80, 14), Qt::AlignRight | Qt::AlignTop, label);
        else
            p.drawText(QRectF(x - 40, top, 80, 14), Qt::AlignHCenter | Qt::AlignTop, label);
    }
    p.save();
    p.translate(10, plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-60, -8, 120, 16), Qt::AlignCenter, QStringLiteral("Elevation (m)"));
    p.restore();
    p.drawText(QRectF(plot.left() + 6, 2, plot.width() - 12, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Camera height along the path - drag a blue point up or down for its height, or left "
                              "or right to move it along the path"));

    p.setPen(QPen(kCameraBlue, 2.2));
    p.drawPolyline(camera);

    const int count = static_cast<int>(std::min(pr.waypointDistance.size(), heights->size()));
    for (int k = 0; k < count; ++k) {
        const QPointF c = waypointPoint(k);
        const bool hot = k == dragIndex || k == hoverIndex;
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(hot ? kHighlight : kCameraBlue);
        const double r = hot ? 7.0 : 5.5;
        p.drawEllipse(c, r, r);
        p.setPen(text);
        // Shows the waypoint's entry in heights, while its position on the axis is an elevation.
        p.drawText(QRectF(c.x() - 40, c.y() - 24, 80, 14), Qt::AlignHCenter | Qt::AlignBottom,
                   QStringLiteral("%1 m").arg(QString::number((*heights)[static_cast<std::size_t>(k)], 'f', 0)));
    }
    // Drawn last so that the cursor line crosses over the curves and markers.
    if (cursorVisible) {
        p.setPen(QPen(kHighlight, 2));
        const double x = xForDistance(cursorDistance);
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
}

} // namespace tarvik
