// The 2D map's input: navigation by mouse and wheel, the clip, measure,
// profile-line and flight-path tools, the walk-to pick and the drops of the
// forester icon and of layers. The overlays that show the tools are drawn
// here too, called from the paint in map_canvas_paint.cpp.

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "views/map_tools.h"

namespace tarvik {

namespace {

// Mouse, wheel and drag events are turned into tool state, and the draw methods paint from that
// same state. Tool points are kept in map coordinates and go through mapToScreen for painting,
// while the forester trail stays in widget pixels. Presses collect points, and a press goes to the
// first active mode in a fixed order of tests, with panning as the last resort. Two- and
// three-point tools end on their last press; area, clip polygon and flight path end on a double
// click. Results leave through optional callbacks, which are tested before each call.
constexpr double kPi = 3.14159265358979323846;
// dragEnterEvent and dropEvent choose their branch by these two types, so the drag source must use
// exactly the same strings.
const QString kForesterMime = QStringLiteral("application/x-tarvik-forester");
const QString kLayerMime = QStringLiteral("application/x-tarvik-layer");

double length(const QPointF& v)
{
    return std::hypot(v.x(), v.y());
}

double dot(const QPointF& a, const QPointF& b)
{
    return a.x() * b.x() + a.y() * b.y();
}

// A default-constructed QPointF is (0, 0), and it serves as the "no point yet" marker for
// clipRectFirstCorner and flightPathHover.
bool isUnset(const QPointF& p)
{
    return p.x() == 0.0 && p.y() == 0.0;
}

} // namespace

// --- Tool geometry ---------------------------------------------------------------------------------

void tarvikRingAreaPerimeter(const std::vector<QPointF>& ring, double& area, double& perimeter)
{
    // Shoelace sum, in which each vertex is paired with the one before it. For (0,0), (10,0),
    // (10,10), (0,10) the terms are 0, 0, 100 and 100, so twice is 200, the area 100 and the
    // perimeter 40. An empty ring gives zero for both.
    double twice = 0.0;
    perimeter = 0.0;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF& p = ring[i];
        // Adding n before subtracting 1 keeps the unsigned index from wrapping at i = 0, where the
        // partner is the last vertex. That pair also closes the ring, so callers don't repeat the
        // first point.
        const QPointF& q = ring[(i + n - 1) % n];
        perimeter += length(p - q);
        twice += p.y() * q.x() - p.x() * q.y();
    }
    // The sign of the sum depends on the winding, so the absolute value makes clockwise and
    // anticlockwise rings give the same area.
    area = std::abs(twice) / 2.0;
}

// The angle is taken at b, between the arms to a and c, and lies in 0 to 180. With a = (1,0), b =
// (0,0) and c = (0,2) the dot product is 0, so the result is 90. On false, degrees is left
// untouched.
bool tarvikVertexAngleDegrees(const QPointF& a, const QPointF& b, const QPointF& c, double& degrees)
{
    const QPointF u = c - b;
    const QPointF v = a - b;
    const double g = length(u);
    const double h = length(v);
    // Written as a negated "greater than" so that NaN lengths are rejected along with arms of
    // almost no length, before the division below.
    if (!(g * h > 1e-12))
        return false;
    // Rounding can push the quotient slightly past 1 or -1 for collinear points, and acos would
    // then return NaN; the clamp prevents that.
    degrees = std::acos(std::clamp(dot(u, v) / (g * h), -1.0, 1.0)) * 180.0 / kPi;
    return true;
}

// Shifts a two-point line sideways by d along its unit normal. (0,0) to (10,0) with d = 3 has the
// normal (0,1) and becomes (0,3) to (10,3); a negative d moves it to the other side. When it
// returns false, a and b are not written.
bool tarvikOffsetLine(const std::vector<QPointF>& line, double d, QPointF& a, QPointF& b)
{
    if (line.size() != 2 || !std::isfinite(d))
        return false;
    const QPointF dir = line[1] - line[0];
    const double len = length(dir);
    if (!(len > 1e-12))
        return false;
    const QPointF n(-dir.y() / len, dir.x() / len);
    a = line[0] + d * n;
    b = line[1] + d * n;
    return true;
}

// Both the trail and the 2.0 threshold are in widget pixels. Skipping smaller steps keeps a nearly
// still pointer from filling the trail with points that carry no direction.
void tarvikAppendForesterTrail(std::vector<QPointF>& trail, const QPointF& position)
{
    if (!trail.empty() && length(position - trail.back()) < 2.0)
        return;
    trail.push_back(position);
    // Keeps the trail bounded: the 65th point triggers the removal of the oldest 32, leaving 33.
    // The newest points must survive, because the origin search starts from them.
    if (trail.size() >= 65)
        trail.erase(trail.begin(), trail.begin() + 32);
}

// Searches from the newest point back to the first one at least 40 pixels from the drop, so the
// heading follows the last stretch of the drag and not its jitter. A shorter drag falls back to
// the oldest point, and an empty trail returns the drop itself, which dropEvent then treats as
// having no direction.
QPointF tarvikForesterTrailOrigin(const std::vector<QPointF>& trail, const QPointF& drop)
{
    if (trail.empty())
        return drop;
    for (auto it = trail.rbegin(); it != trail.rend(); ++it)
        if (length(*it - drop) >= 40.0)
            return *it;
    return trail.front();
}

// The arguments of atan2 are swapped on purpose, x before y, so that 0 points along +y and angles
// grow towards +x. From (0,0) to (1,0) gives 90, and to (-1,0) gives -90.
double tarvikMapHeadingDegrees(const QPointF& from, const QPointF& to)
{
    return std::atan2(to.x() - from.x(), to.y() - from.y()) * 180.0 / kPi;
}

// --- Public tool operations -----------------------------------------------------------------------------

void TarvikMapCanvas::cancelTools()
{
    // Resets the clip and measure tools with their points and results, which also removes their
    // overlays. The profile line, the flight path and the walk pick are not touched.
    clipPolygonMode = clipRectangleMode = false;
    measureDistanceMode = measureAreaMode = measureAngleMode = false;
    clipPolygonPoints.clear();
    distancePoints.clear();
    areaPoints.clear();
    anglePoints.clear();
    clipRectFirstCorner = QPointF();
    measuredArea = measuredPerimeter = measuredAngle = 0.0;
    unsetCursor();
    update();
}

void TarvikMapCanvas::startClipPolygon()
{
    // The start methods for clipping and measuring switch off the other four modes of that group
    // but clear only their own points. A finished measurement from another tool therefore stays on
    // screen until that tool is started again or cancelTools runs.
    clipPolygonMode = true;
    clipRectangleMode = measureDistanceMode = measureAreaMode = measureAngleMode = false;
    clipPolygonPoints.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::startClipRectangle()
{
    clipRectangleMode = true;
    clipPolygonMode = measureDistanceMode = measureAreaMode = measureAngleMode = false;
    // mousePressEvent tells the first corner from the second by this marker, so it has to be reset
    // whenever the tool starts.
    clipRectFirstCorner = QPointF();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::startMeasureDistance()
{
    measureDistanceMode = true;
    measureAreaMode = measureAngleMode = clipRectangleMode = clipPolygonMode = false;
    distancePoints.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::startMeasureArea()
{
    measureAreaMode = true;
    measureDistanceMode = measureAngleMode = clipRectangleMode = clipPolygonMode = false;
    areaPoints.clear();
    // A zero area also hides the label, since drawMeasures writes the text only when measuredArea
    // is above 0.
    measuredArea = measuredPerimeter = 0.0;
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::startMeasureAngle()
{
    measureAngleMode = true;
    measureDistanceMode = measureAreaMode = clipRectangleMode = clipPolygonMode = false;
    anglePoints.clear();
    measuredAngle = 0.0;
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::setFlightPathDrawing(bool on)
{
    flightPathDrawing = on;
    // Clicks are dropped when switching on and when switching off, so leaving the mode this way
    // abandons the draft. The path in flightPath is kept.
    flightPathClicks.clear();
    flightPathHover = QPointF();
    if (on) {
        clipPolygonMode = clipRectangleMode = false;
        measureDistanceMode = measureAreaMode = measureAngleMode = false;
        // Without tracking, Qt reports moves only while a button is held, and the preview segment
        // to the cursor would not follow between clicks.
        setMouseTracking(true);
        setCursor(Qt::CrossCursor);
    } else {
        unsetCursor();
    }
    update();
}

void TarvikMapCanvas::finishFlightPath()
{
    // With fewer than two clicks nothing changes and drawing goes on, so an early double click or
    // right click doesn't end the mode.
    if (flightPathClicks.size() < 2)
        return;
    flightPathDrawing = false;
    // The draft is copied before it is cleared, and the mode is already off when the callback
    // runs, so a listener sees the finished state.
    flightPath = flightPathClicks;
    flightPathClicks.clear();
    flightPathHover = QPointF();
    unsetCursor();
    update();
    if (onFlightPathDrawn)
        onFlightPathDrawn(flightPath);
}

void TarvikMapCanvas::setFlightPath(const std::vector<QPointF>& points)
{
    // Does not call onFlightPathDrawn, so a listener can write an edited path back without being
    // called again.
    flightPath = points;
    update();
}

void TarvikMapCanvas::setFlightCameraMarker(const QPointF& point, bool visible)
{
    flightCameraMarker = point;
    flightCameraMarkerVisible = visible;
    update();
}

void TarvikMapCanvas::startProfileLine()
{
    profilePlacing = true;
    // The old line must go first: mousePressEvent appends to this vector and finishes as soon as
    // it holds two points.
    profileLine.clear();
    setCursor(Qt::CrossCursor);
    update();
}

void TarvikMapCanvas::clearProfileLine()
{
    profileLine.clear();
    profilePlacing = profileDragging = false;
    unsetCursor();
    update();
}

bool TarvikMapCanvas::offsetProfileLine(double d)
{
    // The new ends go into locals, so a refused offset leaves the profile line as it was. That
    // happens when there is no complete line, when its ends coincide or when d is not finite.
    QPointF a, b;
    if (!tarvikOffsetLine(profileLine, d, a, b))
        return false;
    profileLine = {a, b};
    update();
    if (onProfileLineChanged)
        onProfileLineChanged(a, b);
    return true;
}

// --- Mouse ----------------------------------------------------------------------------------------------

void TarvikMapCanvas::mousePressEvent(QMouseEvent* event)
{
    const QPointF pos = event->position();
    const QPointF p = screenToMap(pos);
    const bool left = event->button() == Qt::LeftButton;

    // An armed walk pick comes before every other tool and lasts for one press. It is disarmed
    // whatever the button, but only the left one sends a target, with heading 0 because a click
    // has no direction.
    if (walkPickArmed) {
        setWalkPickArmed(false);
        if (left && onWalkTo)
            onWalkTo(p, 0.0);
        event->accept();
        return;
    }
    if (flightPathDrawing) {
        if (left) {
            bool add = flightPathClicks.empty();
            if (!add) {
                const QPointF last = mapToScreen(flightPathClicks.back().x(), flightPathClicks.back().y());
                // The gap is measured in screen pixels, so the limit is the same at every zoom. A
                // repeated press within 4 pixels of the last point adds no duplicate vertex.
                add = length(pos - last) > 4.0;
            }
            if (add)
                flightPathClicks.push_back(p);
            update();
            event->accept();
            return;
        }
        // The right button is swallowed here so that it doesn't start a pan; contextMenuEvent uses
        // it to finish the path. The middle button falls through and can still pan while drawing.
        if (event->button() == Qt::RightButton) {
            event->accept();
            return;
        }
    }
    if (measureAngleMode && left) {
        anglePoints.push_back(p);
        if (anglePoints.size() >= 3) {
            // The second click is the vertex of the angle. The points are kept after the mode
            // ends, because drawMeasures goes on showing them with the result.
            tarvikVertexAngleDegrees(anglePoints[0], anglePoints[1], anglePoints[2], measuredAngle);
            measureAngleMode = false;
            unsetCursor();
        }
        update();
        return;
    }
    if (measureAreaMode && left) {
        areaPoints.push_back(p);
        update();
        return;
    }
    if (measureDistanceMode && left) {
        distancePoints.push_back(p);
        if (distancePoints.size() >= 2) {
            measureDistanceMode = false;
            unsetCursor();
        }
        update();
        return;
    }
    if (clipRectangleMode && left) {
        if (isUnset(clipRectFirstCorner)) {
            clipRectFirstCorner = p;
            return;
        }
        const double x1 = clipRectFirstCorner.x(), y1 = clipRectFirstCorner.y();
        if (model)
            model->roiPolygon = {QPointF(x1, y1), QPointF(p.x(), y1), p, QPointF(x1, p.y())};
        clipRectFirstCorner = QPointF();
        clipRectangleMode = false;
        unsetCursor();
        if (onClipGeometryAdded)
            onClipGeometryAdded();
        update();
        return;
    }
    if (profilePlacing && left) {
        profileLine.push_back(p);
        if (profileLine.size() >= 2) {
            profilePlacing = false;
            unsetCursor();
            if (onProfileLineChanged)
                onProfileLineChanged(profileLine[0], profileLine[1]);
        }
        update();
        return;
    }
    if (!profilePlacing && left && profileLine.size() == 2) {
        const QPointF a = mapToScreen(profileLine[0].x(), profileLine[0].y());
        const QPointF b = mapToScreen(profileLine[1].x(), profileLine[1].y());
        const QPointF ab = b - a;
        const double len2 = dot(ab, ab);
        if (len2 > 1e-9) {
            // Projects the cursor onto the line on screen and clamps to its ends, so that only the
            // segment can be grabbed, not its extension. With ends at (0,0) and (100,0) and the
            // cursor at (130,5), t is cut from 1.3 to 1 and the distance is about 30, beyond the
            // 10-pixel reach.
            const double t = std::clamp(dot(pos - a, ab) / len2, 0.0, 1.0);
            if (length(pos - (a + t * ab)) <= 10.0) {
                profileDragging = true;
                // The start point and both ends are saved once, and each move computes the line
                // afresh from them, so rounding doesn't build up during the drag.
                profileDragStart = p;
                profileDragA = profileLine[0];
                profileDragB = profileLine[1];
                setCursor(Qt::SizeAllCursor);
                event->accept();
                return;
            }
        }
    }
    if (clipPolygonMode && left) {
        clipPolygonPoints.push_back(p);
        update();
        return;
    }
    if (event->button() == Qt::RightButton) {
        // Starts a new decision between a right click and a right drag; mouseMoveEvent may set
        // rightDragged, and contextMenuEvent reads it.
        rightPressPos = event->position().toPoint();
        rightDragged = false;
    }
    if (left || event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) {
        panning = true;
        lastPanPos = event->position().toPoint();
        setCursor(Qt::ClosedHandCursor);
    }
}

void TarvikMapCanvas::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = screenToMap(event->position());
    if (flightPathDrawing) {
        flightPathHover = p;
        update();
    }
    if (onCursorMoved)
        onCursorMoved(p);
    if (profileDragging && profileLine.size() == 2) {
        const QPointF dir = profileDragB - profileDragA;
        const double len = length(dir);
        if (len > 1e-12) {
            const QPointF n(-dir.y() / len, dir.x() / len);
            // Only the part of the movement across the line counts, so the line keeps its
            // direction and length. For a line from (0,0) to (10,0), dragging from (5,0) to (7,3)
            // gives d = 3 and the line (0,3) to (10,3).
            const double d = dot(p - profileDragStart, n);
            profileLine = {profileDragA + d * n, profileDragB + d * n};
            if (onProfileLineChanged)
                onProfileLineChanged(profileLine[0], profileLine[1]);
            update();
        }
        event->accept();
        return;
    }
    const QPoint pos = event->position().toPoint();
    if (event->buttons() & Qt::RightButton) {
        const QPoint delta = pos - rightPressPos;
        // More than 4 pixels, horizontal and vertical added, makes it a drag. The flag stays set
        // even if the pointer returns, until the next right press.
        if (std::abs(delta.x()) + std::abs(delta.y()) > 4)
            rightDragged = true;
    }
    if (panning) {
        const int dx = pos.x() - lastPanPos.x();
        const int dy = pos.y() - lastPanPos.y();
        lastPanPos = pos;
        // Turns the pixel movement into map axes so that the map follows the cursor in a rotated
        // view too. The signs differ because screen y grows downwards: with no rotation and 0.5
        // units per pixel, moving 10 right and 4 down changes centerX by -5 and centerY by +2.
        const double t = -view.rotationDeg * kPi / 180.0;
        const double u = view.unitsPerPixel;
        view.centerX -= (dx * std::cos(t) - dy * std::sin(t)) * u;
        view.centerY += (dy * std::cos(t) + dx * std::sin(t)) * u;
        clampZoomToData();
        markInteraction();
        update();
    }
}

void TarvikMapCanvas::mouseReleaseEvent(QMouseEvent*)
{
    // A profile drag doesn't move the view, so it returns before onViewChanged. Any other release
    // reports the view, even after a click without movement.
    if (profileDragging) {
        profileDragging = false;
        unsetCursor();
        update();
        return;
    }
    panning = false;
    unsetCursor();
    if (onViewChanged)
        onViewChanged();
}

void TarvikMapCanvas::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a normal press before the double click, so the final vertex has already been added
    // by mousePressEvent. This override doesn't forward the event to the press handler, as
    // QWidget's own version does, and so no second copy is added.
    if (event->button() != Qt::LeftButton)
        return;
    if (flightPathDrawing) {
        finishFlightPath();
        event->accept();
        return;
    }
    if (measureAreaMode && areaPoints.size() >= 3) {
        tarvikRingAreaPerimeter(areaPoints, measuredArea, measuredPerimeter);
        measureAreaMode = false;
        unsetCursor();
        update();
        return;
    }
    if (clipPolygonMode && clipPolygonPoints.size() >= 3) {
        if (model)
            model->roiPolygon = clipPolygonPoints;
        clipPolygonPoints.clear();
        clipPolygonMode = false;
        if (onClipGeometryAdded)
            onClipGeometryAdded();
        update();
    }
}

void TarvikMapCanvas::contextMenuEvent(QContextMenuEvent* event)
{
    // A right click finishes the flight path, and no menu opens even when there are too few points
    // to finish.
    if (flightPathDrawing) {
        finishFlightPath();
        event->accept();
        return;
    }
    // Suppresses the menu that would otherwise open after panning with the right button.
    if (rightDragged) {
        event->accept();
        return;
    }
    if (onContextMenuRequested) {
        onContextMenuRequested(event->globalPos());
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

// --- Drag and drop ----------------------------------------------------------------------------------------

void TarvikMapCanvas::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* mime = event->mimeData();
    if (mime && mime->hasFormat(kForesterMime)) {
        // Each entry starts a fresh trail, so points from an earlier pass over the map can't
        // affect the heading. The enter event must be accepted for Qt to go on to deliver the
        // drop.
        foresterTrail.clear();
        foresterTrail.push_back(event->position());
        foresterDragActive = true;
        event->acceptProposedAction();
        update();
        return;
    }
    if (mime && mime->hasFormat(kLayerMime)) {
        event->acceptProposedAction();
        return;
    }
    QWidget::dragEnterEvent(event);
}

void TarvikMapCanvas::dragMoveEvent(QDragMoveEvent* event)
{
    const QMimeData* mime = event->mimeData();
    if (mime && mime->hasFormat(kForesterMime)) {
        tarvikAppendForesterTrail(foresterTrail, event->position());
        event->acceptProposedAction();
        update();
        return;
    }
    QWidget::dragMoveEvent(event);
}

void TarvikMapCanvas::dragLeaveEvent(QDragLeaveEvent* event)
{
    // A drag that leaves the widget gets no drop here, so the marker and trail must be removed
    // now.
    foresterDragActive = false;
    foresterTrail.clear();
    update();
    QWidget::dragLeaveEvent(event);
}

void TarvikMapCanvas::dropEvent(QDropEvent* event)
{
    const QMimeData* mime = event->mimeData();
    if (mime && mime->hasFormat(kForesterMime)) {
        const QPointF q = event->position();
        const QPointF c = tarvikForesterTrailOrigin(foresterTrail, q);
        const QPointF to = screenToMap(q);
        double heading = 0.0;
        // Less than 12 pixels of travel is too short to show a direction, so the heading stays 0.
        // The length is tested in pixels, but the heading is computed from map points so that it
        // allows for the view's rotation.
        if (length(c - q) >= 12.0)
            heading = tarvikMapHeadingDegrees(screenToMap(c), to);
        // The drag state is cleared before onWalkTo runs, so the marker is gone whatever the
        // listener does.
        foresterDragActive = false;
        foresterTrail.clear();
        update();
        event->acceptProposedAction();
        if (onWalkTo)
            onWalkTo(to, heading);
        return;
    }
    if (mime && mime->hasFormat(kLayerMime)) {
        // The payload is text with exactly one '|' between its two parts: "ridge|3" passes on
        // "ridge" and 3. A second part that isn't a number arrives as 0, which is what toInt
        // returns on failure.
        const QStringList parts = QString::fromUtf8(mime->data(kLayerMime)).split(QLatin1Char('|'));
        if (parts.size() == 2 && onLayerDropped)
            onLayerDropped(parts[0], parts[1].toInt());
        event->acceptProposedAction();
        return;
    }
    QWidget::dropEvent(event);
}

// --- Overlays ---------------------------------------------------------------------------------------------

void TarvikMapCanvas::drawClipPolygonInProgress(QPainter& painter)
{
    drawShapeOverlay(painter, clipPolygonPoints, QColor(255, 210, 50));
}

void TarvikMapCanvas::drawProfileLine(QPainter& painter)
{
    if (profileLine.size() != 2)
        return;
    const QPointF A = profileLine[0], B = profileLine[1];
    const double L = length(B - A);
    if (!(L > 1e-9))
        return;
    const double half = profileCorridorWidth / 2.0;
    // The normal is scaled to half the corridor width in map units, so the band grows and shrinks
    // with the zoom while the pen widths stay in pixels. From (0,0) to (10,0) with width 4, n is
    // (0,2) and the band runs from y = -2 to y = 2.
    const QPointF n(-(B.y() - A.y()) / L * half, (B.x() - A.x()) / L * half);
    const auto s = [this](const QPointF& m) { return mapToScreen(m.x(), m.y()); };
    QPolygonF band;
    // The corners go round the band; swapping the last two would make the polygon cross itself.
    band << s(A + n) << s(B + n) << s(B - n) << s(A - n);
    painter.save();
    QPen bandPen(profileBufferColor, 2);
    bandPen.setStyle(Qt::DashLine);
    painter.setPen(bandPen);
    QColor fill = profileBufferColor;
    fill.setAlpha(28);
    painter.setBrush(fill);
    painter.drawPolygon(band);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(profileLineColor, 3));
    painter.drawLine(s(A), s(B));
    painter.restore();
}

void TarvikMapCanvas::drawMeasures(QPainter& painter)
{
    const auto s = [this](const QPointF& m) { return mapToScreen(m.x(), m.y()); };
    painter.save();
    if (distancePoints.size() == 2) {
        const QPointF a = s(distancePoints[0]), b = s(distancePoints[1]);
        painter.setPen(QPen(QColor(255, 225, 80), 2));
        painter.drawLine(a, b);
        // Measured between the map points, not the screen points, so the figure doesn't depend on
        // zoom.
        const double d = length(distancePoints[1] - distancePoints[0]);
        painter.drawText((a + b) / 2.0 + QPointF(6, -6),
                         QStringLiteral("Horizontal distance: %1 m").arg(QString::number(d, 'f', 2)));
    }
    if (!areaPoints.empty()) {
        QPolygonF ring;
        for (const QPointF& v : areaPoints)
            ring << s(v);
        painter.setPen(QPen(QColor(255, 185, 50), 2));
        painter.setBrush(QColor(255, 185, 50, 35));
        painter.drawPolygon(ring);
        // The ring is drawn closed while it is still being clicked, but the figures wait for the
        // double click that computes them.
        if (measuredArea > 0.0) {
            const QRectF box = ring.boundingRect();
            const QString text = QStringLiteral("Area: %1 m²\nPerimeter: %2 m")
                                     .arg(QString::number(measuredArea, 'f', 2),
                                          QString::number(measuredPerimeter, 'f', 2));
            painter.drawText(QRectF(box.center() - QPointF(150, 30), QSizeF(300, 60)), Qt::AlignCenter, text);
        }
    }
    if (!anglePoints.empty()) {
        painter.setPen(QPen(QColor(120, 220, 255), 2));
        painter.setBrush(QColor(120, 220, 255, 30));
        QPolygonF line;
        for (const QPointF& v : anglePoints)
            line << s(v);
        if (line.size() >= 2)
            painter.drawPolyline(line);
        for (const QPointF& v : line)
            painter.drawEllipse(v, 4.0, 4.0);
        // line[1] is the vertex, so the label sits beside the angle it describes.
        if (anglePoints.size() == 3)
            painter.drawText(line[1] + QPointF(8, -8),
                             QStringLiteral("Angle: %1°").arg(QString::number(measuredAngle, 'f', 2)));
    }
    painter.restore();
}

void TarvikMapCanvas::drawFlightPath(QPainter& painter)
{
    std::vector<QPointF> points = flightPathDrawing ? flightPathClicks : flightPath;
    // The cursor position is added to the local copy as a provisional last point; flightPathClicks
    // itself is not changed.
    if (flightPathDrawing && !isUnset(flightPathHover))
        points.push_back(flightPathHover);
    if (points.empty())
        return;
    QPolygonF line;
    for (const QPointF& v : points)
        line << mapToScreen(v.x(), v.y());
    painter.save();
    painter.setBrush(Qt::NoBrush);
    // The wide dark stroke has to come first, as it forms the outline that keeps the lighter line
    // on top readable on any background.
    painter.setPen(QPen(QColor(10, 30, 60, 200), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(line);
    painter.setPen(QPen(QColor(90, 200, 255), 3, flightPathDrawing ? Qt::DashLine : Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
    painter.drawPolyline(line);
    QFont font = painter.font();
    // pointSizeF returns -1 for a font sized in pixels, and setPointSizeF needs a positive value;
    // the lower limit of 7 covers that case.
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.0));
    font.setBold(true);
    painter.setFont(font);
    for (int i = 0; i < line.size(); ++i) {
        painter.setPen(QPen(QColor(10, 30, 60), 1.5));
        painter.setBrush(i == 0 ? QColor(80, 220, 120) : QColor(Qt::white));
        const double r = i == 0 ? 7.0 : 5.0;
        painter.drawEllipse(line[i], r, r);
        painter.setPen(Qt::white);
        // The start is marked "S" and the next point is 2, so a label equals the point's place in
        // the path.
        painter.drawText(line[i] + QPointF(8, -6), i == 0 ? QStringLiteral("S") : QString::number(i + 1));
    }
    painter.restore();
}

void TarvikMapCanvas::drawForesterDragMarker(QPainter& painter)
{
    if (!foresterDragActive || foresterTrail.empty())
        return;
    painter.save();
    painter.setPen(QPen(QColor(255, 200, 40), 2));
    painter.setBrush(QColor(255, 200, 40, 60));
    // The trail is already in widget pixels, so it is drawn without mapToScreen.
    painter.drawEllipse(foresterTrail.back(), 14.0, 7.0);
    painter.restore();
}

void TarvikMapCanvas::drawFlightCameraMarker(QPainter& painter)
{
    if (!flightCameraMarkerVisible)
        return;
    painter.save();
    painter.setPen(QPen(QColor(40, 20, 0), 2));
    painter.setBrush(QColor(255, 150, 30));
    // The position is a map point and moves with the view, while the radius of 8 pixels stays the
    // same at any zoom.
    painter.drawEllipse(mapToScreen(flightCameraMarker.x(), flightCameraMarker.y()), 8.0, 8.0);
    painter.restore();
}

} // namespace tarvik
