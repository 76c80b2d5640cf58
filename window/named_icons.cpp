/*
 * Resolves an icon name to a QIcon by one of two routes. A name in the painted list is drawn with
 * QPainter on a 64 x 64 transparent pixmap; any other name becomes a PNG path looked up in the
 * resources. On a light theme both routes pass the pixels through the same recolouring step,
 * except for three painted icons that keep their colours. Nothing is cached here, so each call
 * paints or loads again and follows the theme active at that moment.
 */
#include "window/named_icons.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <array>

#include "app/resource_lookup.h"
#include "app/theme.h"

namespace tarvik {

namespace {

// Keep this list in step with the branches of paintedIcon: a name added here without a branch
// there is drawn as the microphone, and a branch without an entry here is not reached through
// tarvikIcon.
constexpr std::array<const char*, 9> kPaintedNames{"reload",    "usgs3dep", "pixel_modeling",
                                                   "voxel_modeling", "assign_crs", "reproject_vector",
                                                   "play",      "pause",    "mic"};

QPen pen(const QColor& colour, double width, Qt::PenCapStyle cap, Qt::PenJoinStyle join)
{
    return QPen(QBrush(colour), width, Qt::SolidLine, cap, join);
}

QPolygonF poly(std::initializer_list<QPointF> points)
{
    return QPolygonF(QList<QPointF>(points));
}

// Like the other paint functions, this one works in the pixmap's 64 x 64 coordinates and sets its
// own pen and brush, since the painter arrives with only antialiasing switched on.
void paintReload(QPainter& p)
{
    p.setPen(pen(QColor(105, 220, 118), 7, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Qt takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock. This
    // arc runs from 35 to 250 degrees and the next from 215 to 360, so they overlap and leave one
    // gap between 0 and 35.
    p.drawArc(QRectF(11, 11, 42, 42), 35 * 16, 215 * 16);
    p.drawArc(QRectF(11, 11, 42, 42), 215 * 16, 145 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(151, 242, 83));
    p.drawPolygon(poly({{49, 8}, {55, 25}, {38, 21}}));
    p.setBrush(QColor(52, 164, 79));
    p.drawPolygon(poly({{15, 56}, {9, 39}, {26, 43}}));
}

void paintUsgs3dep(QPainter& p)
{
    const QColor outline(18, 30, 38);
    QPainterPath hill;
    hill.moveTo(3, 61);
    hill.cubicTo(14, 40, 24, 33, 32, 33);
    hill.cubicTo(40, 33, 50, 40, 61, 61);
    hill.closeSubpath();
    p.setPen(pen(outline, 2.5, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(64, 168, 104));
    p.drawPath(hill);
    p.setPen(pen(outline, 1.6, Qt::SquareCap, Qt::BevelJoin));
    p.setBrush(QColor(246, 196, 64));
    // The centres mirror each other about x = 32, the middle of the pixmap: 9 pairs with 55 and 18
    // with 46.
    for (const QPointF c : {QPointF(9, 46), QPointF(18, 37), QPointF(46, 37), QPointF(55, 46)})
        p.drawEllipse(c, 4.2, 4.2);
    p.setPen(pen(outline, 2.5, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(78, 160, 236));
    // Drawn last so it lies over the hill; its tip at (32, 30) ends just above the summit at (32,
    // 33).
    p.drawPolygon(poly({{26, 2}, {38, 2}, {38, 15}, {47, 15}, {32, 30}, {17, 15}, {26, 15}}));
}

void paintPixelModeling(QPainter& p)
{
    p.setPen(pen(QColor(12, 28, 35), 1, Qt::SquareCap, Qt::BevelJoin));
    const std::array<QColor, 4> palette{QColor(45, 196, 187), QColor(91, 218, 151), QColor(242, 190, 64),
                                        QColor(79, 135, 211)};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Stepping two colours per column and one per row keeps neighbouring cells different:
            // row 0 uses colours 0, 2, 0, 2 and row 1 uses 1, 3, 1, 3.
            p.setBrush(palette[static_cast<std::size_t>((r + 2 * c) % 4)]);
            // Cells are 11 wide at a pitch of 13, which leaves gaps of 2; the last one spans 46 to
            // 57.
            p.drawRoundedRect(QRectF(7 + 13 * c, 7 + 13 * r, 11, 11), 2, 2);
        }
    }
    p.setPen(pen(QColor(250, 252, 253), 4, Qt::RoundCap, Qt::BevelJoin));
    p.drawLine(QPointF(10, 48), QPointF(23, 35));
    p.drawLine(QPointF(23, 35), QPointF(36, 38));
    p.drawLine(QPointF(36, 38), QPointF(54, 17));
}

void paintVoxelModeling(QPainter& p)
{
    p.setPen(pen(QColor(9, 29, 34), 2, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(99, 221, 180));
    // The three faces meet at (30, 34) and share their edge points, so moving one corner means
    // changing it in each polygon that uses it.
    p.drawPolygon(poly({{12, 23}, {30, 13}, {48, 23}, {30, 34}}));
    p.setBrush(QColor(37, 139, 151));
    p.drawPolygon(poly({{12, 23}, {30, 34}, {30, 55}, {12, 44}}));
    p.setBrush(QColor(57, 180, 115));
    p.drawPolygon(poly({{30, 34}, {48, 23}, {48, 44}, {30, 55}}));
    p.setPen(pen(QColor(214, 255, 239), 2, Qt::SquareCap, Qt::BevelJoin));
    p.drawLine(QPointF(30, 13), QPointF(30, 34));
    p.drawLine(QPointF(12, 34), QPointF(30, 44));
    p.drawLine(QPointF(30, 44), QPointF(48, 34));
}

void paintAssignCrs(QPainter& p)
{
    p.setPen(pen(QColor(111, 213, 190), 3, Qt::SquareCap, Qt::BevelJoin));
    p.setBrush(QColor(24, 62, 72));
    p.drawRoundedRect(QRectF(8, 11, 48, 42), 5, 5);
    p.setPen(pen(QColor(147, 236, 213), 2, Qt::SquareCap, Qt::BevelJoin));
    p.drawLine(QPointF(18, 22), QPointF(46, 22));
    p.drawLine(QPointF(18, 32), QPointF(46, 32));
    // Shorter than the two lines above it, which leaves room for the tick that starts at x = 42.
    p.drawLine(QPointF(18, 42), QPointF(36, 42));
    p.setPen(pen(QColor(255, 207, 71), 4, Qt::RoundCap, Qt::BevelJoin));
    p.drawLine(QPointF(42, 40), QPointF(49, 47));
    p.drawLine(QPointF(49, 47), QPointF(58, 35));
}

void paintReprojectVector(QPainter& p)
{
    const QColor globe(23, 58, 75);
    p.setPen(pen(QColor(116, 207, 230), 3, Qt::SquareCap, Qt::BevelJoin));
    p.setBrush(globe);
    p.drawEllipse(QRectF(9, 10, 31, 31));
    p.setPen(pen(QColor(178, 238, 250), 2, Qt::SquareCap, Qt::BevelJoin));
    p.drawLine(QPointF(10, 25), QPointF(40, 25));
    p.drawEllipse(QRectF(18, 10, 13, 31));
    p.setPen(pen(QColor(255, 199, 69), 5, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(28, 49), QPointF(53, 49));
    // The brush is still the globe colour, so the arrow head is filled dark and outlined in the
    // yellow of its shaft.
    p.drawPolygon(poly({{53, 49}, {44, 41}, {44, 57}}));
}

void paintPlayPause(QPainter& p, bool play)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(7, 7, 50, 50));
    p.setBrush(QColor(26, 58, 77));
    if (play) {
        // Both symbols span y 20 to 44, centred on the disc's middle at 32, so the button doesn't
        // appear to jump when it switches between play and pause.
        p.drawPolygon(poly({{27, 20}, {27, 44}, {45, 32}}));
    } else {
        p.drawRoundedRect(QRectF(24, 20, 7, 24), 3, 3);
        p.drawRoundedRect(QRectF(34, 20, 7, 24), 3, 3);
    }
}

void paintMic(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(76, 195, 138));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(27, 13, 10, 20), 5, 5);
    p.setPen(pen(Qt::white, 3, Qt::RoundCap, Qt::BevelJoin));
    p.setBrush(Qt::NoBrush);
    // Half a turn from nine o'clock through six o'clock gives the lower half of the ellipse. Its
    // lowest point is (32, 37), where the stem begins.
    p.drawArc(QRectF(23, 20, 18, 17), 180 * 16, 180 * 16);
    p.drawLine(QPointF(32, 37), QPointF(32, 44));
    p.drawLine(QPointF(25, 44), QPointF(39, 44));
}

QIcon paintedIcon(const QString& name)
{
    QPixmap pixmap(64, 64);
    // A new QPixmap has undefined content, so it must be cleared before shapes that leave parts of
    // it uncovered are drawn.
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is read or copied below; a pixmap
        // should not be used that way while it is still being painted on.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        if (name == QLatin1String("reload"))
            paintReload(p);
        else if (name == QLatin1String("usgs3dep"))
            paintUsgs3dep(p);
        else if (name == QLatin1String("pixel_modeling"))
            paintPixelModeling(p);
        else if (name == QLatin1String("voxel_modeling"))
            paintVoxelModeling(p);
        else if (name == QLatin1String("assign_crs"))
            paintAssignCrs(p);
        else if (name == QLatin1String("reproject_vector"))
            paintReprojectVector(p);
        else if (name == QLatin1String("play"))
            paintPlayPause(p, true);
        else if (name == QLatin1String("pause"))
            paintPlayPause(p, false);
        else
            paintMic(p);
    }
    // The media and microphone buttons keep their own colours on light themes.
    const bool keepColours = name == QLatin1String("play") || name == QLatin1String("pause") ||
                             name == QLatin1String("mic");
    if (tarvikLightThemeActive() && !keepColours)
        return QIcon(QPixmap::fromImage(tarvikRecolorIconForTheme(pixmap.toImage())));
    return QIcon(pixmap);
}

} // namespace

bool tarvikIconIsPainted(const QString& name)
{
    // An exact comparison, so "Play" is not a painted name and is looked up as a PNG instead.
    for (const char* painted : kPaintedNames)
        if (name == QLatin1String(painted))
            return true;
    return false;
}

QIcon tarvikIcon(const QString& name)
{
    // Painted names are settled first, so a PNG of the same name in the resources is not used.
    if (tarvikIconIsPainted(name))
        return paintedIcon(name);
    const QString path = tarvikResourcePath(QStringLiteral("icons/") + name + QStringLiteral(".png"));
    if (!tarvikLightThemeActive())
        return QIcon(path);
    // Recolouring needs the pixels, so the file is loaded here. If it can't be read, the icon is
    // made from the path as on a dark theme, and a null image never reaches the recolouring.
    const QImage image(path);
    if (image.isNull())
        return QIcon(path);
    return QIcon(QPixmap::fromImage(tarvikRecolorIconForTheme(image)));
}

} // namespace tarvik
