#pragma once
// Small helpers of the 2D map that its painting, grid labels and basemap
// share: grid steps, coordinate texts, point transformation between
// coordinate systems, EPSG texts, pen styles and the forester figure.

#include <QColor>
#include <QPixmap>
#include <QString>

#include "imagery/web_tiles.h" // tarvikTransformPoint

namespace tarvik {

// The next "nice" grid step at or above raw: 1, 2 or 5 times a power of ten;
// 1 for zero, negative or non-finite input.
double tarvikNiceStep(double raw);

// "12.35E": the magnitude with `decimals` digits and its hemisphere letter.
QString tarvikCoordinateText(double value, int decimals, bool isLatitude);
// "45°30′45.0″S": degrees, two-digit minutes, seconds with `decimals` digits.
QString tarvikDmsText(double value, int decimals, bool isLatitude);


// "EPSG:<code>" for texts such as "  epsg : 32633", else the trimmed text.
QString tarvikParseEpsgText(QString text);

// 0 solid, 1 dash, 2 dot, 3 dash-dot; anything else solid.
Qt::PenStyle tarvikPenStyleForIndex(int index);
// The colour with its alpha scaled by opacity (clamped to 0..1).
QColor tarvikScaledAlpha(const QColor& colour, double opacity);

// The forester figure at the given height (at least 16) in device-independent
// pixels, width 0.62 of the height, on a transparent background.
QPixmap tarvikForesterPixmap(int height);

} // namespace tarvik
