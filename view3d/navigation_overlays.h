#pragma once
// The navigation instruments that float over the 3D view: the view cube (a
// painted, clickable chamfered cube that shows the camera's orientation and
// turns the camera to the side clicked, or orbits it when dragged), the
// compass rose (shows the heading; a click or drag sets it) and the pictures
// of the view toolbar. Plain QPainter widgets: they know nothing of the view,
// which pushes its angles into them every frame and connects their callbacks
// to its camera operations.

#include <QColor>
#include <QIcon>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace tarvik {

// One clickable piece of the cube: a face, an edge or a corner.
struct ViewCubeElement {
    std::array<float, 3> direction{};     // each component -1, 0 or 1
    std::array<float, 3> unitDirection{}; // outward normal
    std::vector<std::array<float, 3>> polygon; // outline on the chamfered cube
    QColor colour;
    QString label;    // "TOP", "SOUTH", "TOP NORTH-EAST" ...
    QString faceName; // "TOP", "BOTTOM", "S", "N", "E", "W"; empty for edges and corners
    std::array<float, 3> uAxis{};
    std::array<float, 3> vAxis{};
};

// The 26 pieces, built once: the six faces (TOP, BOTTOM, S, N, E, W), then the
// twelve edges and eight corners. Their order is the hit-test order.
const std::vector<ViewCubeElement>& tarvikViewCubeGeometry();

// Yaw and pitch that put the camera on the side of direction (x, y, z), which
// points from the scene towards the camera.
std::pair<float, float> viewAnglesForDirection(float x, float y, float z);

// "TOP"/"BOTTOM" followed by the compass word of the horizontal part, e.g.
// (1, 1, 1) "TOP NORTH-EAST", (1, -1, 0) "SOUTH-EAST".
QString viewCubeDirectionLabel(float x, float y, float z);

// The label of the cube piece a camera at (yaw, pitch) looks from, "ISO" for
// the isometric view, or empty.
QString viewCubeViewName(float yawDeg, float pitchDeg);

inline constexpr int kViewCubeIsoHit = 100;

class ViewCubeWidget : public QWidget {
public:
    explicit ViewCubeWidget(QWidget* parent);
    ~ViewCubeWidget() override;

    std::function<void(float yaw, float pitch)> onLookAt;
    std::function<void(float dx, float dy)> onOrbit;

    // Stores the camera angles and repaints unless both changed by less than 0.01.
    void setCameraAngles(float yaw, float pitch);
    // Index of the piece under a widget position, kViewCubeIsoHit for the ISO
    // button, -1 for nothing.
    int hitTest(QPointF position) const;
    // The label of the piece the camera looks from, "ISO", or empty.
    QString currentViewName() const;
    // Widget position of a piece's centre.
    QPointF elementScreenCentre(const ViewCubeElement& element) const;
    // Widget position of a cube-space point.
    QPointF project(const std::array<float, 3>& point) const;
    // The ISO button's rectangle in widget pixels.
    QRectF isoButtonRect() const;

    float yawDeg = 35.0f;
    float pitchDeg = -35.0f;
    int hoverIndex = -1;
    bool pressed = false;
    bool dragging = false;
    QPointF pressPos;
    QPointF lastPos;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<float, 3> rotate(const std::array<float, 3>& p) const;
    bool facesViewer(const ViewCubeElement& element) const;
    void paintRing(class QPainter& painter) const;
};

class CompassRoseWidget : public QWidget {
public:
    explicit CompassRoseWidget(QWidget* parent);
    ~CompassRoseWidget() override;

    std::function<void(double heading)> onHeadingChanged;

    // Wraps into [0, 360) and repaints unless it changed by less than 0.01.
    void setHeading(double degrees);
    // The text in the middle: the rounded heading, 360 for north, and "°".
    QString headingText() const;
    // 0.44 x the smaller side.
    double roseRadius() const;
    // Widget position of the letter of a bearing (0, 90, 180, 270).
    QPointF letterCentre(double bearing) const;

    double headingDeg = 0.0;
    bool dragging = false;
    double lastDragAngle = 0.0;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// The 28 x 28 pictures of the view toolbar ("fit", "top", "front", "back",
// "left", "right", "bottom", "iso", "pts", "edl", "walk").
QIcon tarvikViewPresetIcon(const QString& name);

} // namespace tarvik
