/*
 * Paints a predicted grid as a map figure with axes, north arrow, colour legend and scale bar, and
 * optionally a histogram of the same values. One check decides whether a grid can be drawn, and
 * both the frame geometry and the painting depend on it. The frame then fixes a single
 * pixels-per-unit scale that the raster and the scale bar share. Colours come from the position of
 * a value between the grid's stored minimum and maximum, in the map as in the legend.
 */
#include "modelling_ui/aba_prediction_map.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <vector>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_fit_figures.h"

namespace tarvik {

namespace {

// The frame starts at (90, 90) and reaches at most x = 680 and y = 540. That leaves room for the
// legend from x = 720 and the scale bar at y = 594, so these limits and those positions depend on
// each other.
constexpr double kFrameLeft = 90.0;
constexpr double kFrameTop = 90.0;
constexpr double kFrameMaxWidth = 590.0;
constexpr double kFrameMaxHeight = 450.0;
const QColor kNoDataColor(47, 56, 64);

QColor frameBackground()
{
    return abaChartStyle().lightFigures ? QColor(233, 238, 241) : kNoDataColor;
}

} // namespace

bool abaPredictionGridDrawable(const tarvik_aba::PredictedGrid& grid)
{
    // Written as !(dx > 0) so that NaN is rejected along with zero and negative cell sizes.
    if (grid.cols < 1 || grid.rows < 1 || !(grid.dx > 0.0) || !(grid.dy > 0.0))
        return false;
    // Widening before multiplying avoids int overflow on large grids. The size match lets the
    // painting code index values and valid without further checks.
    const auto cells = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
    return grid.values.size() == cells && grid.valid.size() == grid.values.size();
}

QRectF abaPredictionMapFrame(const tarvik_aba::PredictedGrid& grid)
{
    if (!abaPredictionGridDrawable(grid))
        return {};
    const double width = grid.cols * grid.dx;
    const double height = grid.rows * grid.dy;
    // One scale serves both directions, so cells keep their proportions and the tighter limit
    // wins. For 1000 by 500 units the candidates are 450 / 500 = 0.9 and 590 / 1000 = 0.59, which
    // gives a frame of 590 by 295.
    const double s = std::min(kFrameMaxHeight / height, kFrameMaxWidth / width);
    return QRectF(kFrameLeft, kFrameTop, s * width, s * height);
}

double abaScaleBarLength(double width)
{
    const double quarter = width / 4.0;
    if (!(quarter > 0.0) || !std::isfinite(quarter))
        return 0.0;
    // For a width of 1000 the quarter is 250, the power 100 and the ratio 2.5, so the bar becomes
    // 2 * 100 = 200 units. A zero, negative or NaN width has already returned 0, which keeps it
    // out of the logarithm.
    const double power = std::pow(10.0, std::floor(std::log10(quarter)));
    const double ratio = quarter / power;
    const double multiple = ratio >= 5.0 ? 5.0 : ratio >= 2.0 ? 2.0 : 1.0;
    return multiple * power;
}

QImage abaPaintPredictionMap(const tarvik_aba::PredictedGrid& grid, const QList<QColor>& palette,
                             const QString& title, QImage* distribution, const QString& valueLabel)
{
    QImage image = abaFigureImage(900, 630);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink = abaChartInkColor();
    const QColor muted = abaChartMutedInkColor();
    painter.setFont(abaFigureFont(12, true));
    painter.setPen(ink);
    painter.drawText(QPointF(22, 28), title);
    // An undrawable grid gives a figure with title and message only, and distribution is not
    // written.
    if (!abaPredictionGridDrawable(grid)) {
        painter.drawText(QPointF(22, 70), QStringLiteral("No prediction grid available."));
        return image;
    }

    const int cols = grid.cols;
    const int rows = grid.rows;
    const double mapWidth = cols * grid.dx;
    const double mapHeight = rows * grid.dy;
    const QRectF frame = abaPredictionMapFrame(grid);
    const double s = frame.width() / mapWidth;
    // x0 and y0 are treated as the centre of the first cell, so half a cell is subtracted to reach
    // the outer edge: x0 = 5 with dx = 10 puts the west edge at 0.
    const double west = grid.x0 - grid.dx / 2.0;
    const double south = grid.y0 - grid.dy / 2.0;
    abaDrawAxes(painter, frame, west, west + mapWidth, south, south + mapHeight,
                QStringLiteral("X coordinate (CRS units)"), QStringLiteral("Y coordinate (CRS units)"));
    painter.fillRect(frame, frameBackground());

    const double smallest = grid.min;
    const double range = static_cast<double>(grid.max) - smallest;
    // The raster has twice the frame's resolution in each direction, and at least one pixel so
    // that the image is valid.
    const int w = std::max(1, static_cast<int>(2.0 * frame.width()));
    const int h = std::max(1, static_cast<int>(2.0 * frame.height()));
    QImage raster(w, h, QImage::Format_ARGB32);
    raster.fill(Qt::transparent);
    for (int i = 0; i < h; ++i) {
        // The top of the image is the grid's north edge.
        const int row = rows - 1 - std::min(static_cast<int>(static_cast<long long>(rows) * i / h), rows - 1);
        auto* line = reinterpret_cast<QRgb*>(raster.scanLine(i));
        for (int j = 0; j < w; ++j) {
            const int col = std::min(static_cast<int>(static_cast<long long>(cols) * j / w), cols - 1);
            const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + col;
            // Skipped pixels stay transparent, so the frame background shows through them.
            if (grid.valid[index] == 0)
                continue;
            // A grid with one constant value has no range to divide by and takes the middle of the
            // palette. The legend gradient makes the same choice, so the two agree.
            const double t = range > 0.0 ? (grid.values[index] - smallest) / range : 0.5;
            line[j] = abaPaletteColorAt(palette, t).rgba();
        }
    }
    painter.drawImage(frame, raster);
    painter.setPen(muted);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame);

    // North arrow.
    {
        const double x = frame.right() - 24.0;
        const double y = frame.top() + 46.0;
        QPen pen(ink, 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        painter.drawLine(QPointF(x, y + 18), QPointF(x, y - 18));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        const QPointF head[] = {QPointF(x, y - 24), QPointF(x - 6, y - 12), QPointF(x + 6, y - 12)};
        painter.drawPolygon(head, 3);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(ink);
        painter.setFont(abaFigureFont(10, true));
        painter.drawText(QRectF(x - 12, y - 48, 24, 18), Qt::AlignCenter, QStringLiteral("N"));
    }

    // Legend column: the largest value at the top of the bar.
    painter.setFont(abaFigureFont(10, true));
    painter.setPen(ink);
    painter.drawText(QPointF(720, 90), valueLabel);
    QLinearGradient gradient(QPointF(0, 110), QPointF(0, 420));
    for (int k = 0; k <= 10; ++k)
        gradient.setColorAt(k / 10.0, abaPaletteColorAt(palette, range > 0.0 ? 1.0 - k / 10.0 : 0.5));
    painter.fillRect(QRectF(720, 110, 24, 310), gradient);
    painter.setFont(abaFigureFont(9));
    // Labels run from the maximum down in quarters: for 20 to 40 they read 40, 35, 30, 25, 20.
    // Ticks span the same 110 to 420 as the gradient.
    for (int k = 0; k <= 4; ++k) {
        const double y = 110 + std::floor(310.0 * k / 4.0);
        painter.setPen(ink);
        painter.drawLine(QPointF(744, y), QPointF(750, y));
        painter.drawText(QPointF(757, y + 5), abaNumberText(static_cast<double>(grid.max) - k * range * 0.25));
    }
    painter.fillRect(QRectF(720, 455, 18, 14), kNoDataColor);
    painter.drawText(QPointF(746, 468), QStringLiteral("No data"));
    painter.drawText(QPointF(720, 500), QStringLiteral("%1 valid cells").arg(grid.count));

    // Scale bar: a quarter of the map's width, rounded down to 1, 2 or 5 × 10^n.
    const double length = abaScaleBarLength(mapWidth);
    // Using the map's own scale keeps the bar true: 200 units at 0.59 pixels per unit are 118
    // pixels, drawn as two halves of 59.
    const double bar = length * s;
    painter.fillRect(QRectF(90, 594, bar / 2.0, 6), ink);
    painter.fillRect(QRectF(90 + bar / 2.0, 594, bar / 2.0, 6), QColor(103, 122, 137));
    painter.drawText(QPointF(90, 616), QStringLiteral("0"));
    painter.drawText(QPointF(bar + 100, 604), abaNumberText(length) + QStringLiteral(" CRS units"));
    painter.drawText(QPointF(430, 604), QString::fromUtf8("Up = +Y  \u2022  coordinates follow the output CRS"));
    painter.end();

    if (distribution) {
        std::vector<double> values;
        // The stored count only sizes the reservation, limited to 0 because a negative number
        // would turn into a huge size. The validity flags decide which values are included.
        values.reserve(static_cast<std::size_t>(std::max(grid.count, 0)));
        for (std::size_t i = 0; i < grid.values.size(); ++i)
            if (grid.valid[i] != 0)
                values.push_back(grid.values[i]);
        const AbaChartStyle& style = abaChartStyle();
        const QColor barColor = style.customColors ? style.mapHistogramColor : abaPaletteColorAt(palette, 0.6);
        *distribution = abaPaintHistogram(values, title, QStringLiteral("Distribution of predicted values"), barColor);
    }
    return image;
}

} // namespace tarvik
