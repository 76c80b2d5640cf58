/*
 * Draws the navigation controls laid over the 3D view, a view cube and a compass rose, and paints
 * the toolbar icons. The cube's parts come from one table built on first use, and their table
 * index serves painting, hovering and clicking alike. Neither widget turns the camera itself: a
 * click or drag is reported through a callback, and the new angles come back through
 * setCameraAngles or setHeading, which repaint. viewAnglesForDirection and ViewCubeWidget::rotate
 * must keep the same angle convention, or a clicked part would not end up facing the viewer.
 */
#include "view3d/navigation_overlays.h"

#include <QLinearGradient>
#include <QMap>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "view3d/camera_math.h"

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;
using Vec3f = std::array<float, 3>;

// Averages the colours of the faces a direction touches, so bevels blend their neighbours. The
// edge {1, 0, 1} mixes side (86, 94, 112) and top (162, 112, 58) into (124, 103, 85). The divisor
// is at least 1, so a zero direction gives black instead of a division by zero.
QColor meanColour(const Vec3f& d)
{
    const QColor top(162, 112, 58);
    const QColor bottom(112, 102, 92);
    const QColor side(86, 94, 112);
    std::vector<QColor> parts;
    if (d[0] != 0.0f)
        parts.push_back(side);
    if (d[1] != 0.0f)
        parts.push_back(side);
    if (d[2] > 0.0f)
        parts.push_back(top);
    if (d[2] < 0.0f)
        parts.push_back(bottom);
    int r = 0, g = 0, b = 0;
    for (const QColor& c : parts) {
        r += c.red();
        g += c.green();
        b += c.blue();
    }
    const int n = std::max<int>(1, static_cast<int>(parts.size()));
    return QColor(r / n, g / n, b / n);
}

// A zero vector comes back unchanged, since it has no direction to scale.
Vec3f unit(const Vec3f& d)
{
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return len > 0.0f ? Vec3f{d[0] / len, d[1] / len, d[2] / len} : d;
}

// Builds a cube from -1 to 1 with bevelled edges and corners: 6 faces, then 12 edges and 8
// corners. Neighbouring parts use the same corner points made from 0.84 and 0.56, so the surface
// closes without gaps; changing one of these numbers means changing it in all three shapes.
std::vector<ViewCubeElement> buildCubeGeometry()
{
    struct FaceRow {
        Vec3f direction;
        const char* name;
        Vec3f u;
        Vec3f v;
    };
    // The order matters: top and bottom must stay at indices 0 and 1, because mouseReleaseEvent
    // recognises them by `hit < 2`. `u` points right and `v` up as the face is read from outside,
    // which keeps its lettering from being mirrored.
    const FaceRow faces[] = {
        {{0, 0, 1}, "TOP", {1, 0, 0}, {0, 1, 0}},   {{0, 0, -1}, "BOTTOM", {1, 0, 0}, {0, -1, 0}},
        {{0, -1, 0}, "S", {1, 0, 0}, {0, 0, 1}},    {{0, 1, 0}, "N", {-1, 0, 0}, {0, 0, 1}},
        {{1, 0, 0}, "E", {0, 1, 0}, {0, 0, 1}},     {{-1, 0, 0}, "W", {0, -1, 0}, {0, 0, 1}},
    };
    const float octagon[8][2] = {{0.84f, -0.56f}, {0.84f, 0.56f},   {0.56f, 0.84f},   {-0.56f, 0.84f},
                                 {-0.84f, 0.56f}, {-0.84f, -0.56f}, {-0.56f, -0.84f}, {0.56f, -0.84f}};
    std::vector<ViewCubeElement> table;
    table.reserve(26);
    for (const FaceRow& row : faces) {
        ViewCubeElement e;
        e.direction = row.direction;
        e.unitDirection = unit(row.direction);
        for (const auto& st : octagon) {
            Vec3f p{};
            // Places the flat outline on the face. For east, the outline point (0.84, -0.56)
            // becomes (1, 0.84, -0.56).
            for (int k = 0; k < 3; ++k)
                p[k] = row.direction[k] + st[0] * row.u[k] + st[1] * row.v[k];
            e.polygon.push_back(p);
        }
        e.colour = meanColour(row.direction);
        e.faceName = QString::fromLatin1(row.name);
        // A side face shows a single letter but is reported by its full word, for example "S" and
        // "SOUTH".
        e.label = row.direction[2] != 0.0f
                      ? e.faceName
                      : viewCubeDirectionLabel(row.direction[0], row.direction[1], row.direction[2]);
        e.uAxis = row.u;
        e.vAxis = row.v;
        table.push_back(std::move(e));
    }
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z) {
                // The number of non-zero components tells the kinds apart: two make an edge, three
                // a corner. The centre has none and the faces, already added, have one, so 20 of
                // the 27 combinations remain.
                const int nonZero = (x != 0) + (y != 0) + (z != 0);
                if (nonZero < 2)
                    continue;
                ViewCubeElement e;
                e.direction = {float(x), float(y), float(z)};
                e.unitDirection = unit(e.direction);
                e.colour = meanColour(e.direction);
                e.label = viewCubeDirectionLabel(float(x), float(y), float(z));
                if (nonZero == 2) {
                    // `k0` is the axis the edge runs along and the other two follow in cyclic
                    // order. For (1, 0, 1) that is y, then z and x, so the first row becomes the
                    // point (0.84, 0.56, 1).
                    const int k0 = x == 0 ? 0 : y == 0 ? 1 : 2;
                    const int k1 = (k0 + 1) % 3;
                    const int k2 = (k0 + 2) % 3;
                    const float a = e.direction[k1];
                    const float b = e.direction[k2];
                    const float rows[4][3] = {
                        {0.56f, a, 0.84f * b}, {0.56f, 0.84f * a, b}, {-0.56f, 0.84f * a, b}, {-0.56f, a, 0.84f * b}};
                    for (const auto& r : rows) {
                        Vec3f p{};
                        p[k0] = r[0];
                        p[k1] = r[1];
                        p[k2] = r[2];
                        e.polygon.push_back(p);
                    }
                } else {
                    const float sx = float(x), sy = float(y), sz = float(z);
                    // The six points go round the corner, two on each adjoining face. The winding
                    // flips with the signs, which does no harm because visibility is judged by
                    // `unitDirection` and not by winding.
                    e.polygon = {{sx, 0.84f * sy, 0.56f * sz},        {sx, 0.56f * sy, 0.84f * sz},
                                 {0.84f * sx, 0.56f * sy, sz},        {0.56f * sx, 0.84f * sy, sz},
                                 {0.56f * sx, sy, 0.84f * sz},        {0.84f * sx, sy, 0.56f * sz}};
                }
                table.push_back(std::move(e));
            }
    return table;
}

// Factors above 1 occur: a face lit at 1.16 with the gradient's 1.1 reaches about 1.28, which
// would lift a channel of 219 to 279. The cap holds it at 255.
QColor shaded(const QColor& base, double factor)
{
    auto channel = [factor](int v) { return std::min(255, static_cast<int>(v * factor)); };
    return QColor(channel(base.red()), channel(base.green()), channel(base.blue()), 255);
}

// Differences are taken round the circle, so 179.8 and -179.9 degrees are 0.3 apart and count as
// close. When looking straight up or down the yaw merely spins the picture, so `vertical` leaves
// it out.
bool closeAngles(float ey, float ep, float yaw, float pitch, bool vertical)
{
    if (!(std::abs(std::remainder(static_cast<double>(ep) - pitch, 360.0)) < 0.6))
        return false;
    return vertical || std::abs(std::remainder(static_cast<double>(ey) - yaw, 360.0)) < 0.6;
}

} // namespace

// The table is never changed after it is built, so references to it and indices into it stay good
// for the whole run.
const std::vector<ViewCubeElement>& tarvikViewCubeGeometry()
{
    static const std::vector<ViewCubeElement> table = buildCubeGeometry();
    return table;
}

// Gives the camera angles that make a direction point at the viewer; its length does not matter.
// South (0, -1, 0) gives yaw 0 and pitch -90, straight above gives 0 and 0, and the corner (1, -1,
// 1) gives yaw -45 and pitch about -54.7. A vertical direction has no bearing, so its yaw is set
// to 0.
std::pair<float, float> viewAnglesForDirection(float x, float y, float z)
{
    const double h = std::hypot(static_cast<double>(x), static_cast<double>(y));
    const double yaw =
        h > 1e-6 ? std::remainder(-90.0 - std::atan2(static_cast<double>(y), static_cast<double>(x)) * 180.0 / kPi,
                                  360.0)
                 : 0.0;
    const double pitch = -(90.0 - std::atan2(static_cast<double>(z), h) * 180.0 / kPi);
    return {static_cast<float>(yaw), static_cast<float>(pitch)};
}

// Only the signs count, so (1, -1, 1) reads "TOP SOUTH-EAST". North or south has to be appended
// before east or west, because the word table has keys such as "SE" but none such as "ES". A zero
// direction gives an empty text.
QString viewCubeDirectionLabel(float x, float y, float z)
{
    static const QMap<QString, QString> words = {
        {QStringLiteral("N"), QStringLiteral("NORTH")},       {QStringLiteral("S"), QStringLiteral("SOUTH")},
        {QStringLiteral("E"), QStringLiteral("EAST")},        {QStringLiteral("W"), QStringLiteral("WEST")},
        {QStringLiteral("NE"), QStringLiteral("NORTH-EAST")}, {QStringLiteral("NW"), QStringLiteral("NORTH-WEST")},
        {QStringLiteral("SE"), QStringLiteral("SOUTH-EAST")}, {QStringLiteral("SW"), QStringLiteral("SOUTH-WEST")}};
    QStringList parts;
    if (z > 0)
        parts << QStringLiteral("TOP");
    else if (z < 0)
        parts << QStringLiteral("BOTTOM");
    QString abbreviation;
    if (y > 0)
        abbreviation += QLatin1Char('N');
    else if (y < 0)
        abbreviation += QLatin1Char('S');
    if (x > 0)
        abbreviation += QLatin1Char('E');
    else if (x < 0)
        abbreviation += QLatin1Char('W');
    if (!abbreviation.isEmpty())
        parts << words.value(abbreviation);
    return parts.join(QLatin1Char(' '));
}

// --- View cube ----------------------------------------------------------------------------------

ViewCubeWidget::ViewCubeWidget(QWidget* parent) : QWidget(parent) {}

ViewCubeWidget::~ViewCubeWidget()
{
    onLookAt = nullptr;
    onOrbit = nullptr;
}

void ViewCubeWidget::setCameraAngles(float yaw, float pitch)
{
    // The comparison is with the angles last stored, not last received, so a slow drift adds up
    // and is shown once it reaches 0.01 degrees.
    if (std::abs(yaw - yawDeg) < 0.01f && std::abs(pitch - pitchDeg) < 0.01f)
        return;
    yawDeg = yaw;
    pitchDeg = pitch;
    update();
}

// Turns about the vertical axis by the yaw, then about the screen's horizontal axis by the pitch;
// swapping the two would tilt the horizon. In the result x points right, y up and z towards the
// viewer. At yaw 0 and pitch -90 north (0, 1, 0) becomes z = -1, facing away.
std::array<float, 3> ViewCubeWidget::rotate(const std::array<float, 3>& p) const
{
    const double yr = yawDeg * kPi / 180.0;
    const double pr = pitchDeg * kPi / 180.0;
    const double cy = std::cos(yr), sy = std::sin(yr);
    const double cp = std::cos(pr), sp = std::sin(pr);
    const double x1 = cy * p[0] - sy * p[1];
    const double y1 = sy * p[0] + cy * p[1];
    const double z1 = p[2];
    return {static_cast<float>(x1), static_cast<float>(cp * y1 - sp * z1), static_cast<float>(sp * y1 + cp * z1)};
}

// A parallel projection that drops the depth, at 25 pixels per unit. The y axis is flipped because
// widget coordinates grow downwards. The centre stays 64 pixels below the top whatever the
// widget's height.
QPointF ViewCubeWidget::project(const std::array<float, 3>& point) const
{
    const auto q = rotate(point);
    return QPointF(width() / 2.0 + 25.0 * q[0], 64.0 - 25.0 * q[1]);
}

// The small margin drops parts seen almost edge-on, which would be slivers. The bevelled cube is
// convex, so the parts that pass do not cover one another and need no depth sorting.
bool ViewCubeWidget::facesViewer(const ViewCubeElement& element) const
{
    return rotate(element.unitDirection)[2] > 0.03f;
}

// Painting and hit testing both take the button from here, so the clickable area follows the drawn
// one. It ends 4 pixels above the bottom edge.
QRectF ViewCubeWidget::isoButtonRect() const { return QRectF(width() / 2.0 - 24.0, height() - 24.0, 48.0, 20.0); }

// Gives the table index of the part under the position, kViewCubeIsoHit for the button or -1 for
// neither. The button is tested first and so wins over a part beneath it. Parts use the same
// visibility test and projection as the painting, so what is seen is what is hit.
int ViewCubeWidget::hitTest(QPointF position) const
{
    if (isoButtonRect().contains(position))
        return kViewCubeIsoHit;
    const auto& table = tarvikViewCubeGeometry();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!facesViewer(table[i]))
            continue;
        QPolygonF polygon;
        for (const auto& p : table[i].polygon)
            polygon << project(p);
        if (polygon.containsPoint(position, Qt::OddEvenFill))
            return static_cast<int>(i);
    }
    return -1;
}

QString viewCubeViewName(float yawDeg, float pitchDeg)
{
    // The elements are named first: the isometric view looks along the
    // south-east top corner, so it reads as that corner ("TOP SOUTH-EAST").
    for (const ViewCubeElement& e : tarvikViewCubeGeometry()) {
        const auto [ey, ep] = viewAnglesForDirection(e.direction[0], e.direction[1], e.direction[2]);
        const bool vertical = e.direction[0] == 0.0f && e.direction[1] == 0.0f;
        if (closeAngles(ey, ep, yawDeg, pitchDeg, vertical))
            return e.label;
    }
    const auto [isoYaw, isoPitch] = viewAnglesForDirection(1.0f, -1.0f, 1.0f);
    if (closeAngles(isoYaw, isoPitch, yawDeg, pitchDeg, false))
        return QStringLiteral("ISO");
    return {};
}

QString ViewCubeWidget::currentViewName() const { return viewCubeViewName(yawDeg, pitchDeg); }

// Averages the corners in cube space and projects once, which equals averaging the projected
// corners because the projection has no perspective. An empty polygon yields the centre of the
// cube.
QPointF ViewCubeWidget::elementScreenCentre(const ViewCubeElement& element) const
{
    std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
    for (const auto& p : element.polygon)
        for (int k = 0; k < 3; ++k)
            mean[k] += p[k];
    const float n = element.polygon.empty() ? 1.0f : static_cast<float>(element.polygon.size());
    for (float& v : mean)
        v /= n;
    return project(mean);
}

// Draws the compass ring in the plane of the cube's bottom face, so it tilts and turns with the
// cube. Angle 0 is north and angles grow towards east, hence sine for x and cosine for y. The
// painter's pen, brush and font stay changed on return.
void ViewCubeWidget::paintRing(QPainter& painter) const
{
    QPolygonF ring;
    for (int i = 0; i < 72; ++i) {
        const double a = i * 2.0 * kPi / 72.0;
        ring << project({static_cast<float>(1.72 * std::sin(a)), static_cast<float>(1.72 * std::cos(a)), -1.0f});
    }
    painter.setPen(QPen(QColor(190, 192, 200, 140), 1.3));
    painter.setBrush(QColor(18, 18, 22, 90));
    painter.drawPolygon(ring);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSizeF(7.0);
    painter.setFont(font);
    const char* letters[] = {"N", "E", "S", "W"};
    for (int i = 0; i < 4; ++i) {
        const double a = i * kPi / 2.0;
        const float sa = static_cast<float>(std::sin(a));
        const float ca = static_cast<float>(std::cos(a));
        const QColor colour = i == 0 ? QColor(245, 158, 11, 255) : QColor(205, 207, 214, 220);
        QPen pen(colour, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        // The ticks run from 1.6 to 1.84 and so cross the ring at 1.72. The letters sit farther
        // out and are drawn without a transform, so they stay upright at any view.
        painter.drawLine(project({1.6f * sa, 1.6f * ca, -1.0f}), project({1.84f * sa, 1.84f * ca, -1.0f}));
        const QPointF at = project({2.14f * sa, 2.14f * ca, -1.0f});
        painter.drawText(QRectF(at.x() - 8.0, at.y() - 7.0, 16.0, 14.0), Qt::AlignCenter, QString::fromLatin1(letters[i]));
    }
}

void ViewCubeWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(30, 30, 36, 150));
    painter.drawRoundedRect(QRectF(4, 4, width() - 8, height() - 8), 10, 10);

    // The camera's up axis seen in cube space: from above, the ring lies
    // behind the cube.
    const double pr = pitchDeg * kPi / 180.0;
    // Nothing sorts by depth, so the drawing order has to be right. At pitch 0, seen from above,
    // the cosine is 1 and the ring goes first; at -180, from below, it is -1 and the ring is drawn
    // over the cube.
    const bool ringBehind = std::cos(pr) >= 0.0;
    if (ringBehind)
        paintRing(painter);

    // The light is fixed to the viewer, up and to the left, and is compared with rotated normals.
    // The shading therefore changes as the cube turns.
    double lx = -0.38, ly = 0.55, lz = 0.74;
    const double ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    lx /= ll;
    ly /= ll;
    lz /= ll;
    const auto& table = tarvikViewCubeGeometry();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ViewCubeElement& e = table[i];
        const auto n = rotate(e.unitDirection);
        if (!(n[2] > 0.03f))
            continue;
        const QColor base = static_cast<int>(i) == hoverIndex ? QColor(219, 128, 20) : e.colour;
        // Brightness runs from 0.66 for parts turned away from the light to 1.16 for parts facing
        // it, so no visible part goes black.
        const double light = std::clamp(lx * n[0] + ly * n[1] + lz * n[2], 0.0, 1.0) * 0.5 + 0.66;
        QPolygonF polygon;
        for (const auto& p : e.polygon)
            polygon << project(p);
        painter.setPen(QPen(QColor(204, 205, 212, 220), 0.9, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        if (e.faceName.isEmpty()) {
            painter.setBrush(shaded(base, light));
        } else {
            // Faces get a gradient along their own up axis, lighter at the top; the two ends are
            // projected so that it turns with the face.
            std::array<float, 3> from{}, to{};
            for (int k = 0; k < 3; ++k) {
                from[k] = e.unitDirection[k] + 0.9f * e.vAxis[k];
                to[k] = e.unitDirection[k] - 0.9f * e.vAxis[k];
            }
            QLinearGradient gradient(project(from), project(to));
            gradient.setColorAt(0.0, shaded(base, light * 1.1));
            gradient.setColorAt(1.0, shaded(base, light * 0.86));
            painter.setBrush(gradient);
        }
        painter.drawPolygon(polygon);
    }

    // Lettering needs a second pass, after all the polygons, so that no later polygon covers it.
    // Its limit of 0.22 is stricter than the 0.03 for drawing, so text disappears before its face
    // is squeezed flat.
    for (const ViewCubeElement& e : table) {
        if (e.faceName.isEmpty())
            continue;
        const auto n = rotate(e.unitDirection);
        if (!(n[2] >= 0.22f))
            continue;
        const auto u = rotate(e.uAxis);
        const auto v = rotate(e.vAxis);
        const QPointF centre = project(e.unitDirection);
        painter.save();
        // Lays the text into the face: text x follows the projected `u`, and text y, which grows
        // downwards, follows minus `v`. For the south face at yaw 0 and pitch -90 this is the
        // identity plus a shift to the face centre.
        painter.setTransform(QTransform(u[0], -u[1], -v[0], v[1], centre.x(), centre.y()));
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(e.faceName.size() < 3 ? 12 : 9);
        painter.setFont(font);
        // Opacity fades from 255 for a face seen head-on to 149 at the limit of 0.22. Rounding can
        // push `n[2]` just above 1, and the minimum keeps the alpha within 255.
        painter.setPen(QColor(248, 248, 246, static_cast<int>(std::min(n[2], 1.0f) * 135.0f + 120.0f)));
        painter.drawText(QRectF(-24, -8, 48, 16), Qt::AlignCenter, e.faceName);
        painter.restore();
    }

    if (!ringBehind)
        paintRing(painter);

    // While the cube is dragged the caption is left out, so names do not flash up as the view
    // passes them.
    const QString caption = dragging ? QString() : currentViewName();
    if (!caption.isEmpty()) {
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(9);
        painter.setFont(font);
        painter.setPen(QColor(236, 238, 242, 230));
        painter.drawText(QRectF(0, height() - 46, width(), 16), Qt::AlignCenter, caption);
    }

    painter.setPen(QPen(QColor(236, 236, 240, 140), 1));
    painter.setBrush(hoverIndex == kViewCubeIsoHit ? QColor(217, 119, 6, 255) : QColor(70, 72, 82, 235));
    painter.drawRoundedRect(isoButtonRect(), 10, 10);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(10);
    painter.setFont(font);
    painter.setPen(QColor(245, 245, 244, 255));
    painter.drawText(isoButtonRect(), Qt::AlignCenter, QStringLiteral("ISO"));
}

void ViewCubeWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A press reports nothing yet. Whether it is a click or a drag is settled by the movement that
    // follows, and a click acts on release.
    pressPos = lastPos = event->position();
    pressed = true;
    dragging = false;
    event->accept();
}

void ViewCubeWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF at = event->position();
    if (pressed && (event->buttons() & Qt::LeftButton)) {
        if (!dragging) {
            const QPointF d = at - pressPos;
            // Movements of up to 4 pixels still count as a click. `lastPos` stays at the press
            // point until then, so the first orbit step includes the distance covered so far: a
            // jump from 3 to 6 pixels reports 6, not 3.
            if (std::hypot(d.x(), d.y()) > 4.0) {
                dragging = true;
                hoverIndex = -1;
                setCursor(Qt::ClosedHandCursor);
            }
        }
        if (dragging) {
            const QPointF d = at - lastPos;
            lastPos = at;
            if (onOrbit)
                onOrbit(static_cast<float>(d.x()), static_cast<float>(d.y()));
            update();
        }
        // With the left button held, hovering is not updated, even before the drag starts.
        return;
    }
    const int hit = hitTest(at);
    if (hit != hoverIndex) {
        hoverIndex = hit;
        setCursor(hit == -1 ? Qt::OpenHandCursor : Qt::PointingHandCursor);
        update();
    }
}

void ViewCubeWidget::mouseReleaseEvent(QMouseEvent* event)
{
    // A release without a matching left press goes to the base class and triggers no view change.
    if (event->button() != Qt::LeftButton || !pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed = false;
    event->accept();
    // A finished drag must not also act as a click, or the view would jump to the part under the
    // cursor.
    if (dragging) {
        dragging = false;
        setCursor(Qt::OpenHandCursor);
        update();
        return;
    }
    if (!onLookAt)
        return;
    // The position of the release decides, not that of the press; they can differ by the 4 pixels
    // a click allows.
    const int hit = hitTest(event->position());
    if (hit == kViewCubeIsoHit) {
        const auto [yaw, pitch] = viewAnglesForDirection(1.0f, -1.0f, 1.0f);
        onLookAt(yaw, pitch);
    } else if (hit >= 0) {
        const ViewCubeElement& e = tarvikViewCubeGeometry()[static_cast<std::size_t>(hit)];
        auto [yaw, pitch] = viewAnglesForDirection(e.direction[0], e.direction[1], e.direction[2]);
        if (hit < 2)
            yaw = 0.0f; // top and bottom: north up whatever the current yaw
        onLookAt(yaw, pitch);
    }
}

void ViewCubeWidget::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // A drag may leave the widget and go on, and its highlight was already cleared when it began.
    if (dragging)
        return;
    hoverIndex = -1;
    update();
}

// --- Compass rose -------------------------------------------------------------------------------

CompassRoseWidget::CompassRoseWidget(QWidget* parent) : QWidget(parent) {}

CompassRoseWidget::~CompassRoseWidget() { onHeadingChanged = nullptr; }

void CompassRoseWidget::setHeading(double degrees)
{
    // Wrapping comes first, so 370 and 10 are the same heading and cause no repaint.
    const double wrapped = wrapDegrees360(degrees);
    if (std::abs(wrapped - headingDeg) < 0.01)
        return;
    headingDeg = wrapped;
    update();
}

QString CompassRoseWidget::headingText() const
{
    // North reads 360 and not 0. A heading of 359.7 rounds to 360, becomes 0 through the remainder
    // and is then shown as 360.
    long shown = std::lround(headingDeg) % 360;
    if (shown == 0)
        shown = 360;
    return QString::number(shown) + QChar(0x00B0);
}

double CompassRoseWidget::roseRadius() const { return 0.44 * std::min(width(), height()); }

// The rose turns against the heading so that the current heading is on top. Taking off 90 moves
// angle 0 from the right to the top, and with y growing downwards larger angles run clockwise. At
// heading 90, east gets -90 and sits at the top, while north gets -180 and sits on the left.
QPointF CompassRoseWidget::letterCentre(double bearing) const
{
    const double a = (bearing - headingDeg - 90.0) * kPi / 180.0;
    const double r = 0.72 * roseRadius();
    return QPointF(width() / 2.0 + r * std::cos(a), height() / 2.0 + r * std::sin(a));
}

void CompassRoseWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QPointF c(width() / 2.0, height() / 2.0);
    const double r = roseRadius();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(12, 14, 18, 105));
    painter.drawEllipse(c, 0.47 * r, 0.47 * r);

    // Sixteen ticks, 22.5 degrees apart, use the same angle rule as letterCentre and so turn with
    // the letters. The north tick starts farther in, at 0.738 of the radius instead of 0.82, and
    // is therefore longer.
    for (int i = 0; i < 16; ++i) {
        const double a = (22.5 * i - headingDeg - 90.0) * kPi / 180.0;
        const double inner = (i == 0 ? 0.738 : 0.82) * r;
        const QPointF dir(std::cos(a), std::sin(a));
        painter.setPen(i == 0 ? QPen(QColor(245, 173, 0, 255), 2.0) : QPen(QColor(150, 156, 166, 145), 1.4));
        painter.drawLine(c + inner * dir, c + 0.96 * r * dir);
    }

    QFont letterFont = font();
    // Font sizes follow the widget's height down to a lower limit that keeps them readable: a
    // height of 115 gives 10 points, and below 92 it stays at 8.
    letterFont.setPointSizeF(std::max(height() / 11.5, 8.0));
    letterFont.setWeight(QFont::DemiBold);
    painter.setFont(letterFont);
    painter.setPen(QColor(205, 210, 218, 255));
    const char* letters[] = {"N", "E", "S", "W"};
    for (int i = 0; i < 4; ++i) {
        const QPointF at = letterCentre(90.0 * i);
        painter.drawText(QRectF(at.x() - 15.0, at.y() - 11.0, 30.0, 22.0), Qt::AlignCenter,
                         QString::fromLatin1(letters[i]));
    }

    QFont headingFont = font();
    headingFont.setPointSizeF(std::max(height() / 9.0, 10.0));
    headingFont.setBold(true);
    painter.setFont(headingFont);
    painter.setPen(QColor(245, 173, 0, 255));
    painter.drawText(QRectF(c.x() - 34.0, c.y() - 18.0, 68.0, 28.0), Qt::AlignCenter, headingText());
}

void CompassRoseWidget::mousePressEvent(QMouseEvent* event)
{
    const QPointF at = event->position();
    const QPointF c(width() / 2.0, height() / 2.0);
    const double r = roseRadius();
    // The centre is tested before the letters because the two areas can overlap. With a radius of
    // 44 it reaches 15.8 pixels out, while a letter's 18 pixel circle starts 13.7 pixels from the
    // middle. A click here asks for north.
    if (std::hypot(at.x() - c.x(), at.y() - c.y()) <= 0.36 * r) {
        if (onHeadingChanged)
            onHeadingChanged(0.0);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const QPointF letter = letterCentre(90.0 * i);
        if (std::hypot(at.x() - letter.x(), at.y() - letter.y()) <= 18.0) {
            if (onHeadingChanged)
                onHeadingChanged(90.0 * i);
            return;
        }
    }
    // Anything that is neither the centre nor a letter starts turning the rose. The starting angle
    // is kept so that the rose does not jump to the cursor.
    dragging = true;
    lastDragAngle = std::atan2(at.y() - c.y(), at.x() - c.x()) * 180.0 / kPi;
    setCursor(Qt::ClosedHandCursor);
}

void CompassRoseWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging)
        return;
    const QPointF at = event->position();
    const double a = std::atan2(at.y() - height() / 2.0, at.x() - width() / 2.0) * 180.0 / kPi;
    double delta = a - lastDragAngle;
    // atan2 jumps at the left side of the circle. Going from 179 to -179 degrees gives -358, which
    // is corrected to the real step of 2.
    if (delta > 180.0)
        delta -= 360.0;
    else if (delta < -180.0)
        delta += 360.0;
    lastDragAngle = a;
    // Turning the rose clockwise lowers the heading, hence the minus. `headingDeg` is not changed
    // here: the receiver has to pass the value back through setHeading before the next move,
    // because each step holds just the change since the last one.
    if (onHeadingChanged)
        onHeadingChanged(wrapDegrees360(headingDeg - delta));
}

void CompassRoseWidget::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
    setCursor(Qt::PointingHandCursor);
}

// --- Toolbar pictures ---------------------------------------------------------------------------

QIcon tarvikViewPresetIcon(const QString& name)
{
    // The icon is drawn on a transparent square of 28 pixels, and all coordinates below are fixed
    // to that size. Names with no picture of their own fall through to the cube at the end.
    QPixmap pixmap(28, 28);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor light(215, 220, 225);
    const QColor accent(82, 170, 230);
    auto pen = [](const QColor& colour, double width, Qt::PenCapStyle cap = Qt::SquareCap,
                  Qt::PenJoinStyle join = Qt::BevelJoin) { return QPen(colour, width, Qt::SolidLine, cap, join); };

    if (name == QLatin1String("fit")) {
        p.setPen(pen(light, 1.7));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(5, 5, 14, 14));
        p.drawLine(QPointF(18, 18), QPointF(24, 24));
        p.setPen(pen(accent, 1.4));
        p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(3, 3), QPointF(8, 3)}));
        p.drawPolyline(QPolygonF({QPointF(20, 3), QPointF(25, 3), QPointF(25, 8)}));
        p.drawPolyline(QPolygonF({QPointF(3, 20), QPointF(3, 25), QPointF(8, 25)}));
    } else if (name == QLatin1String("walk")) {
        p.setPen(pen(light, 1.2, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(244, 184, 54));
        p.drawEllipse(QRectF(10, 2.5, 8, 7));
        p.drawLine(QPointF(8.5, 8), QPointF(19.5, 8));
        p.setBrush(QColor(235, 126, 36));
        p.drawRoundedRect(QRectF(8.5, 9, 11, 9), 2, 2);
        p.setPen(pen(QColor(245, 235, 150), 2.0));
        p.drawLine(QPointF(9.5, 14), QPointF(18.5, 14));
        p.setPen(pen(light, 2.3, Qt::RoundCap));
        p.drawLine(QPointF(9, 11), QPointF(4.5, 17));
        p.drawLine(QPointF(19, 11), QPointF(23, 16));
        p.setPen(pen(QColor(75, 91, 67), 2.8, Qt::RoundCap));
        p.drawLine(QPointF(12, 18), QPointF(8, 25));
        p.drawLine(QPointF(16, 18), QPointF(21, 24));
    } else if (name == QLatin1String("pts")) {
        p.setPen(Qt::NoPen);
        const QPointF dots[] = {{6, 8}, {13, 5}, {20, 8}, {9, 15}, {17, 14}, {6, 21}, {14, 22}, {22, 20}};
        for (const QPointF& d : dots) {
            // The dots in the upper part get the accent colour: three of the eight have y below
            // 12.
            p.setBrush(d.y() < 12 ? accent : light);
            p.drawEllipse(d, 2.0, 2.0);
        }
    } else if (name == QLatin1String("edl")) {
        p.setPen(pen(light, 1.5));
        p.setBrush(QColor(50, 55, 62));
        p.drawEllipse(QRectF(3, 8, 22, 12));
        p.setBrush(accent);
        p.drawEllipse(QRectF(10, 9, 8, 10));
        p.setBrush(QColor(18, 20, 24));
        p.drawEllipse(QRectF(12, 11, 4, 6));
    } else {
        // The small cube shows only three faces, so opposite views share one: left and back light
        // up the left face, right and front the right one. The bottom view greys the top and
        // lights both sides. The letter tells the shared ones apart.
        const QColor highlight(245, 174, 65);
        QColor top(110, 145, 205), left(210, 183, 140), right(224, 137, 55);
        if (name == QLatin1String("top"))
            top = highlight;
        else if (name == QLatin1String("left") || name == QLatin1String("back"))
            left = highlight;
        else if (name == QLatin1String("right") || name == QLatin1String("front"))
            right = highlight;
        else if (name == QLatin1String("bottom")) {
            top = QColor(120, 125, 135);
            left = right = highlight;
        }
        p.setPen(pen(light, 1.0));
        p.setBrush(top);
        p.drawPolygon(QPolygonF({QPointF(14, 3), QPointF(24, 8), QPointF(14, 13), QPointF(4, 8)}));
        p.setBrush(left);
        p.drawPolygon(QPolygonF({QPointF(4, 8), QPointF(14, 13), QPointF(14, 25), QPointF(4, 19)}));
        p.setBrush(right);
        p.drawPolygon(QPolygonF({QPointF(14, 13), QPointF(24, 8), QPointF(24, 19), QPointF(14, 25)}));
        static const QMap<QString, QString> letters = {
            {QStringLiteral("front"), QStringLiteral("F")}, {QStringLiteral("back"), QStringLiteral("B")},
            {QStringLiteral("left"), QStringLiteral("L")},  {QStringLiteral("right"), QStringLiteral("R")},
            {QStringLiteral("top"), QStringLiteral("T")},   {QStringLiteral("bottom"), QStringLiteral("D")},
            {QStringLiteral("iso"), QStringLiteral("I")}};
        // An unknown name finds no entry and leaves the cube without a letter. B already stands
        // for back, so bottom is marked D.
        const QString letter = letters.value(name);
        if (!letter.isEmpty()) {
            QFont font = p.font();
            font.setBold(true);
            font.setPointSizeF(6.0);
            p.setFont(font);
            p.setPen(QColor(25, 25, 28));
            p.drawText(QRectF(8, 9, 12, 11), Qt::AlignCenter, letter);
        }
    }
    // Painting ends before the pixmap goes into the icon, so the painter no longer holds it when
    // it is copied.
    p.end();
    return QIcon(pixmap);
}

} // namespace tarvik
