/*
 * Derives and formats values the map draws with, as free functions that share no mutable state and
 * can be called in any order. Unusable grid steps, negative digit counts, unknown pen indexes,
 * non-finite opacities and tiny heights are replaced by defaults or limits, not reported, so
 * callers get no error signal. Both coordinate formats take their letter from one helper, so they
 * agree on a value's hemisphere.
 */
#include "views/map_helpers.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>


#include <algorithm>
#include <cmath>
#include <memory>

namespace tarvik {

double tarvikNiceStep(double raw)
{
    if (!std::isfinite(raw) || raw <= 0.0)
        return 1.0;
    // p is the power of ten at or below raw, which leaves q between 1 and 10 to pick the
    // multiplier. For 0.03, p is 0.01 and q is 3, so the step is 0.05; for 730 the factor is 10
    // and the step 1000.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double q = raw / p;
    const double factor = q <= 1.0 ? 1.0 : q <= 2.0 ? 2.0 : q <= 5.0 ? 5.0 : 10.0;
    return p * factor;
}

namespace {

QString hemisphere(double value, bool isLatitude)
{
    // Zero counts as N or E. The callers print the magnitude, so this letter alone carries the
    // sign.
    if (isLatitude)
        return value < 0 ? QStringLiteral("S") : QStringLiteral("N");
    return value < 0 ? QStringLiteral("W") : QStringLiteral("E");
}

} // namespace

QString tarvikCoordinateText(double value, int decimals, bool isLatitude)
{
    return QStringLiteral("%1%2").arg(QString::number(std::abs(value), 'f', std::max(decimals, 0)),
                                      hemisphere(value, isLatitude));
}

QString tarvikDmsText(double value, int decimals, bool isLatitude)
{
    const double a = std::abs(value);
    // Each remainder is carried down by 60: -12.2625 as a longitude gives 12, then 15.75 minutes,
    // then 45 seconds, so 12°15′45″W with no decimals.
    const double degrees = std::floor(a);
    const double minutes = (a - degrees) * 60.0;
    const double seconds = (minutes - std::floor(minutes)) * 60.0;
    return QStringLiteral("%1°%2′%3″%4")
        .arg(static_cast<long long>(degrees))
        .arg(static_cast<long long>(std::floor(minutes)), 2, 10, QLatin1Char('0'))
        .arg(QString::number(seconds, 'f', std::max(decimals, 0)))
        .arg(hemisphere(value, isLatitude));
}

QString tarvikParseEpsgText(QString text)
{
    text = text.trimmed();
    // The pattern is not anchored, so the first code inside a longer text is found too: "WGS 84
    // (epsg: 4326)" gives "EPSG:4326".
    static const QRegularExpression epsg(QStringLiteral("EPSG\\s*:\\s*(\\d+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = epsg.match(text);
    if (match.hasMatch())
        return QStringLiteral("EPSG:%1").arg(match.captured(1));
    return text;
}

Qt::PenStyle tarvikPenStyleForIndex(int index)
{
    switch (index) {
    case 1:
        return Qt::DashLine;
    case 2:
        return Qt::DotLine;
    case 3:
        return Qt::DashDotLine;
    default:
        return Qt::SolidLine;
    }
}

QColor tarvikScaledAlpha(const QColor& colour, double opacity)
{
    QColor result = colour;
    // The check comes before the clamp because clamping NaN returns NaN. A non-finite opacity
    // leaves the alpha as it was.
    const double o = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0;
    result.setAlphaF(static_cast<float>(colour.alphaF() * o));
    return result;
}

QPixmap tarvikForesterPixmap(int height)
{
    const int h = std::max(height, 16);
    const int w = static_cast<int>(std::floor(0.62 * h));
    const qreal ratio = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is allocated in physical pixels: height 42 at ratio 1.5 needs 39 by 63. The ratio
    // must be set before the painter opens, so that drawing uses device-independent units.
    QPixmap pixmap(QSize(static_cast<int>(std::ceil(w * ratio)), static_cast<int>(std::ceil(h * ratio))));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);

    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below use a fixed grid of 26 by 42 units. They are painted back to front, so the
    // body covers the tops of the legs.
    p.scale(w / 26.0, h / 42.0);
    const QPen outline(QColor(30, 30, 30), 1.4);
    p.setPen(outline);

    p.setBrush(QColor(70, 85, 60)); // legs
    p.drawRoundedRect(QRectF(8.5, 27, 4, 13), 1.5, 1.5);
    p.drawRoundedRect(QRectF(13.5, 27, 4, 13), 1.5, 1.5);
    p.setBrush(QColor(60, 150, 70)); // body
    p.drawRoundedRect(QRectF(6, 14, 14, 15), 4, 4);
    p.setPen(QPen(QColor(235, 200, 40), 1.6)); // belt
    p.drawLine(QPointF(7.5, 22), QPointF(18.5, 22));
    p.setPen(outline);
    p.setBrush(QColor(60, 150, 70)); // arms
    p.drawRoundedRect(QRectF(2.5, 15, 4, 10), 2, 2);
    p.drawRoundedRect(QRectF(19.5, 15, 4, 10), 2, 2);
    p.setBrush(QColor(240, 200, 165)); // head
    p.drawEllipse(QRectF(8, 5, 10, 10));
    p.setBrush(QColor(250, 170, 20)); // hard hat and brim
    // Angles count in sixteenths of a degree, so this is the upper half of the ellipse.
    p.drawChord(QRectF(6.5, 1.5, 13, 11), 0, 180 * 16);
    p.drawRect(QRectF(5, 6.5, 16, 1.6));
    return pixmap;
}

} // namespace tarvik
