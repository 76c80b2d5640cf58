/*
 * Paints the model-fit figures into images: observed against predicted, histogram, residuals,
 * ranked importance and prediction densities. Each painter lays out its figure in pixel
 * coordinates, lets a shared helper draw the axes or draws them itself, and then maps the data by
 * hand onto the same rectangle, so the rectangle and the numbers in the mapping must change
 * together. Empty input or series of unequal length end the painting early with a blank image, a
 * header or a short message; the density figure accepts unequal lengths. Palette and line colours
 * are read from the chart style at the time of painting.
 */
#include "modelling_ui/aba_fit_figures.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_exploration_figures.h"

namespace tarvik {

namespace {

// Leaves the bold title font and the ink colour set on the painter; messages drawn straight after
// the title rely on them.
void drawTitle(QPainter& painter, const QString& title)
{
    painter.setFont(abaFigureFont(12, true));
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(22, 28), title);
}

QPen dashedPen(const QColor& color, double width, Qt::PenStyle style = Qt::DashLine)
{
    QPen pen(color, width);
    pen.setStyle(style);
    return pen;
}

// Drops NaN and infinities and keeps the order of the rest, so that one such value cannot spoil a
// range or a mean.
std::vector<double> finiteValues(const std::vector<double>& series)
{
    std::vector<double> out;
    for (const double v : series)
        if (std::isfinite(v))
            out.push_back(v);
    return out;
}

// The residual axes shared by both residual figures; returns the scale e.
void residualFrame(QPainter& painter, const std::vector<double>& fitted, const std::vector<double>& residuals,
                   const QString& yLabel, double& xMin, double& xMax, double& e)
{
    // Both series must hold at least one value, since the iterators are dereferenced at once; the
    // callers return early on empty input.
    xMin = *std::min_element(fitted.begin(), fitted.end());
    xMax = *std::max_element(fitted.begin(), fitted.end());
    // Equal fitted values would make the mapping divide by zero. Widening the range to the right
    // puts those points on the left edge of the plot.
    if (xMax - xMin < 1e-9)
        xMax = xMin + 1.0;
    const auto [lo, hi] = std::minmax_element(residuals.begin(), residuals.end());
    // The largest absolute residual sets both ends of the axis: residuals from -2 to 5 give -5 to
    // 5. This keeps zero at mid-height, whatever the balance of signs. If all residuals are
    // practically zero, 1 is used to avoid dividing by zero.
    e = std::max(std::fabs(*lo), std::fabs(*hi));
    if (e < 1e-9)
        e = 1.0;
    abaDrawAxes(painter, QRectF(80, 60, 510, 300), xMin, xMax, -e, e, QStringLiteral("Fitted response"), yLabel);
    painter.setPen(dashedPen(abaChartStyle().referenceLineColor, 1.8));
    // The zero line lies at 60 + 300 / 2 = 210, the middle of the plot rectangle; the point
    // mapping of both callers uses the same 210.
    painter.drawLine(QPointF(80, 210), QPointF(590, 210));
}

} // namespace

int abaHistogramTop(int largestCount)
{
    const int count = std::max(largestCount, 1);
    // Integer division rounds up to a multiple of 4: 8 stays 8 and 9 becomes 12. An empty
    // histogram counts as 1 and gets 4, so the result can always be divided by.
    return std::max((count + 3) / 4 * 4, 4);
}

QImage abaPaintObservedVsPredicted(const std::vector<double>& observed, const std::vector<double>& predicted, double r2,
                                   double rmse, double bias, const QString& title, int width, int height,
                                   const QString& response)
{
    // Sizes below 660 x 520 are raised to it, which keeps room for the header, the square plot and
    // the legend column.
    const int w = std::max(width, 660);
    const int h = std::max(height, 520);
    QImage image = abaFigureImage(w, h);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawTitle(painter, title);
    painter.setFont(abaFigureFont(9));
    painter.setPen(abaChartMutedInkColor());
    // The three statistics are printed as passed in and not recomputed from the points, so they
    // have to belong to the same two series.
    painter.drawText(QPointF(22, 52), QString::fromUtf8("R\u00b2  %1     RMSE  %2     Bias  %3     n  %4")
                                          .arg(abaNumberText(r2), abaNumberText(rmse), abaNumberText(bias))
                                          .arg(observed.size()));
    painter.drawText(QPointF(22, 72), QStringLiteral("RMSE: ") + abaRelativeToMeanText(rmse, observed) +
                                          QStringLiteral("     Bias: ") + abaRelativeToMeanText(bias, observed) +
                                          QStringLiteral("     (% of |mean observed|)"));
    if (observed.empty() || observed.size() != predicted.size())
        return image;
    std::vector<std::pair<double, double>> pairs;
    // A pair is dropped as a whole when either side is not finite, so the remaining values stay
    // matched.
    for (std::size_t i = 0; i < observed.size(); ++i)
        if (std::isfinite(observed[i]) && std::isfinite(predicted[i]))
            pairs.emplace_back(observed[i], predicted[i]);
    if (pairs.empty())
        return image;
    // One range covers observed and predicted values together. Both axes use it, which makes the
    // 1:1 line the diagonal of the square.
    double lo = pairs.front().first;
    double hi = lo;
    for (const auto& [x, y] : pairs) {
        lo = std::min({lo, x, y});
        hi = std::max({hi, x, y});
    }
    // Adds 5 % on each side: values from 10 to 30 give a range of 9 to 31. Identical values use a
    // span of 1, so the range is still 0.1 wide and the mapping never divides by zero.
    double span = hi - lo;
    if (span < 1e-9)
        span = 1.0;
    lo -= 0.05 * span;
    hi += 0.05 * span;
    // The largest square that leaves 170 pixels of height and 220 of width free: at 660 x 520 this
    // is min(350, 440) = 350.
    const int u = std::min(h - 170, w - 220);
    const QRectF plot(84, 84, u, u);
    abaDrawAxes(painter, plot, lo, hi, lo, hi, QStringLiteral("Observed: ") + response,
                QStringLiteral("Predicted: ") + response);
    // Image rows grow downwards, so y is subtracted from the bottom edge: lo lands at 84 + u and
    // hi at 84.
    const auto map = [&](double x, double y) {
        return QPointF(84 + (x - lo) / (hi - lo) * u, 84 + u - (y - lo) / (hi - lo) * u);
    };
    // Splits the padded range into 16 equal steps: with 9 to 31, the value 20 lies halfway and
    // goes to bin 8. The clamp keeps rounding at the edges inside the array.
    const auto binOf = [&](double v) { return std::clamp(static_cast<int>((v - lo) / (hi - lo) * 16), 0, 15); };
    // The first index is the predicted bin and the second the observed one; the colour lookup
    // below has to use the same order.
    int bins[16][16] = {};
    for (const auto& [x, y] : pairs)
        ++bins[binOf(y)][binOf(x)];
    int maxCount = 1;
    for (const auto& row : bins)
        for (const int c : row)
            maxCount = std::max(maxCount, c);
    const QList<QColor> stops = abaPaletteStops(abaChartStyle().figurePalette);
    painter.save();
    // The fitted line can run out of the square at steep slopes, so drawing is clipped to it. The
    // restore() after the lines lifts the clip again for the legend.
    painter.setClipRect(plot);
    painter.setPen(Qt::NoPen);
    for (const auto& [x, y] : pairs) {
        const int count = bins[binOf(y)][binOf(x)];
        // A point alone in its bin gets 0 and one in the fullest bin gets 1; with a maximum of 5,
        // a count of 3 gives 0.5. When no bin holds more than one point the divisor would be zero,
        // so all points take the middle colour.
        const double t = maxCount == 1 ? 0.5 : static_cast<double>(count - 1) / (maxCount - 1);
        painter.setBrush(abaPaletteColorAt(stops, t));
        painter.drawEllipse(map(x, y), 3.2, 3.2);
    }
    const AbaChartStyle& style = abaChartStyle();
    const QPen referencePen = dashedPen(style.referenceLineColor, 1.8);
    const QPen fitPen(style.trendLineColor, 2.0);
    painter.setPen(referencePen);
    painter.drawLine(map(lo, lo), map(hi, hi));
    // Sums for the least-squares line of predicted on observed. The pairs (1, 2) and (3, 4) give a
    // denominator of 2 * 10 - 4 * 4 = 4, a slope of 1 and an intercept of 1.
    const double n = static_cast<double>(pairs.size());
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (const auto& [x, y] : pairs) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double denominator = n * sxx - sx * sx;
    // The denominator vanishes when all observed values are equal, where no slope exists. The flag
    // then leaves out both the line and its legend entry.
    const bool fitLine = pairs.size() >= 2 && std::fabs(denominator) > 1e-9;
    if (fitLine) {
        const double b = (n * sxy - sx * sy) / denominator;
        const double a = (sy - b * sx) / n;
        painter.setPen(fitPen);
        painter.drawLine(map(lo, a + b * lo), map(hi, a + b * hi));
    }
    painter.restore();

    const double q = 84 + u + 24;
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(q, 96), QStringLiteral("Reference"));
    painter.setPen(referencePen);
    painter.drawLine(QPointF(q, 115), QPointF(q + 25, 115));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(q + 32, 119), QStringLiteral("1:1"));
    if (fitLine) {
        painter.setPen(fitPen);
        painter.drawLine(QPointF(q, 141), QPointF(q + 25, 141));
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QPointF(q + 32, 145), QStringLiteral("Linear fit"));
    }
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(q, 187), QStringLiteral("Local density"));
    painter.drawText(QPointF(q, 205), QStringLiteral("Points / bin"));
    // Gradient position 0 is the top, so the palette is sampled in reverse to put the densest
    // colour beside the maximum count. The scale ends at 1 because a drawn point shares its bin at
    // least with itself.
    QLinearGradient gradient(q, 220, q, 350);
    for (int k = 0; k <= 10; ++k)
        gradient.setColorAt(k / 10.0, abaPaletteColorAt(stops, 1.0 - k / 10.0));
    painter.fillRect(QRectF(q, 220, 18, 130), gradient);
    painter.drawText(QPointF(q + 26, 230), QString::number(maxCount));
    painter.drawText(QPointF(q + 26, 350), QStringLiteral("1"));
    painter.drawText(QPointF(q, 375), QString::fromUtf8("16 \u00d7 16 bins"));
    return image;
}

QImage abaPaintHistogram(const std::vector<double>& series, const QString& xLabel, const QString& title,
                         const QColor& barColor)
{
    QImage image = abaFigureImage(620, 440);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawTitle(painter, title);
    const std::vector<double> values = finiteValues(series);
    if (values.empty()) {
        painter.drawText(QPointF(22, 65), QStringLiteral("No finite values available."));
        return image;
    }
    double lo = *std::min_element(values.begin(), values.end());
    double hi = *std::max_element(values.begin(), values.end());
    // A constant series gets a range of width 1 around its value: 3 gives 2.5 to 3.5, and the
    // whole count falls into bin 8.
    if (hi - lo < 1e-9) {
        lo -= 0.5;
        hi += 0.5;
    }
    int counts[16] = {};
    for (const double v : values)
        ++counts[std::clamp(static_cast<int>((v - lo) / (hi - lo) * 16), 0, 15)];
    const double n = static_cast<double>(values.size());
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
    double ss = 0.0;
    for (const double v : values)
        ss += (v - mean) * (v - mean);
    // Divides by n, so a single value gives 0; the density figure divides by n - 1 instead.
    const double sd = std::sqrt(ss / n);
    const int top = abaHistogramTop(*std::max_element(std::begin(counts), std::end(counts)));
    abaDrawAxes(painter, QRectF(80, 88, 510, 280), lo, hi, 0.0, top, xLabel, QStringLiteral("Count"));
    const double binWidth = 510.0 / 16.0;
    for (int i = 0; i < 16; ++i) {
        // Bars grow up from the baseline at 88 + 280 = 368. A largest count of 9 gives an axis top
        // of 12 and a bar of 210 pixels. One pixel taken off each side leaves a gap of two between
        // neighbours.
        const double height = static_cast<double>(counts[i]) / top * 280.0;
        painter.fillRect(QRectF(80 + i * binWidth + 1, 368 - height, binWidth - 2, height), barColor);
    }
    const AbaChartStyle& style = abaChartStyle();
    const QPen meanPen = dashedPen(style.distributionMeanColor, 1.8);
    const QPen sdPen = dashedPen(style.referenceLineColor, 1.8, Qt::DotLine);
    // A marker outside the data range is left out, which happens with skewed data: 0, 0, 0, 4 has
    // mean 1 and SD 1.73, so the lower marker at -0.73 is not drawn.
    const auto marker = [&](double v, const QPen& pen) {
        if (v < lo || v > hi)
            return;
        const double x = 80 + (v - lo) / (hi - lo) * 510;
        painter.setPen(pen);
        painter.drawLine(QPointF(x, 88), QPointF(x, 368));
    };
    marker(mean, meanPen);
    marker(mean - sd, sdPen);
    marker(mean + sd, sdPen);
    painter.setFont(abaFigureFont(9));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(22, 54), QStringLiteral("n = %1     Mean = %2     SD = %3")
                                          .arg(values.size())
                                          .arg(abaNumberText(mean), abaNumberText(sd)));
    painter.setPen(meanPen);
    painter.drawLine(QPointF(80, 72), QPointF(108, 72));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(116, 76), QStringLiteral("Mean"));
    painter.setPen(sdPen);
    painter.drawLine(QPointF(220, 72), QPointF(248, 72));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(256, 76), QString::fromUtf8("Mean \u00b1 1 SD"));
    return image;
}

QImage abaPaintResiduals(const std::vector<double>& observed, const std::vector<double>& fitted, const QString& title)
{
    QImage image = abaFigureImage(620, 440);
    if (observed.empty() || observed.size() != fitted.size())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setFont(abaFigureFont(7));
    // Observed minus fitted, so a point above the zero line was underestimated by the model:
    // observed 12 with fitted 10 gives +2.
    std::vector<double> residuals(observed.size());
    for (std::size_t i = 0; i < observed.size(); ++i)
        residuals[i] = observed[i] - fitted[i];
    double xMin = 0.0, xMax = 0.0, e = 1.0;
    residualFrame(painter, fitted, residuals, QStringLiteral("Observed - fitted"), xMin, xMax, e);
    painter.setPen(Qt::NoPen);
    painter.setBrush(abaChartStyle().residualColor);
    // Half the plot height, 150 pixels, stands for e. With e = 4 a residual of 2 is drawn at 210 -
    // 75 = 135, and one equal to e touches the upper edge at 60.
    for (std::size_t i = 0; i < residuals.size(); ++i)
        painter.drawEllipse(QPointF(80 + (fitted[i] - xMin) / (xMax - xMin) * 510, 210 - residuals[i] / e * 150), 1.8,
                            1.8);
    painter.setFont(abaFigureFont(8, true));
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(6, 12), title);
    painter.setFont(abaFigureFont(7));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(80, 38), QStringLiteral("Dashed reference: residual = 0"));
    return image;
}

QImage abaPaintImportance(const std::vector<std::string>& names, const std::vector<double>& values,
                          const QString& title, const QString& note)
{
    const int n = static_cast<int>(names.size());
    // Each predictor adds 36 pixels to 170 for header and axis: ten names give 530, while four
    // would give 314 and are raised to 340.
    const int h = std::max(36 * n + 170, 340);
    QImage image = abaFigureImage(940, h);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawTitle(painter, title);
    painter.setFont(abaFigureFont(9));
    // Without usable values the note serves as the explanation. Otherwise it becomes the caption
    // and also decides the axis title. Past this check n is at least 1, so the row height can be
    // divided by it.
    if (values.empty() || values.size() != names.size()) {
        painter.setPen(abaChartInkColor());
        painter.drawText(QRectF(22, 60, 896, 150), Qt::TextWordWrap,
                         note.isEmpty() ? QStringLiteral("Importance is not available for this model.") : note);
        return image;
    }
    // Sorts positions instead of values, so each name stays with its value. The ranking uses the
    // magnitude, and the stable sort leaves ties in the order they were passed.
    std::vector<int> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return std::fabs(values[a]) > std::fabs(values[b]); });
    double d = 0.0;
    for (const double v : values)
        if (std::isfinite(v))
            d = std::max(d, std::fabs(v));
    // The axis runs 15 % past the largest magnitude, so the longest bar takes about 452 of the 520
    // pixels and leaves room for its number. With nothing but zeros the axis ends at 1.
    const double c = d > 0.0 ? 1.15 * d : 1.0;
    const int b = h - 95;
    // Shares the height between 85 and the axis evenly among the rows: ten names give b = 435 and
    // rows of 35 pixels.
    const double e = static_cast<double>(b - 85) / n;
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(22, 57), QStringLiteral("Ranked predictors"));
    painter.drawText(QRectF(235, 40, 681, 36), Qt::TextWordWrap, note);
    for (int k = 0; k <= 4; ++k) {
        const int x = 235 + 130 * k;
        painter.setPen(QColor(48, 60, 70));
        painter.drawLine(QPointF(x, 85), QPointF(x, b));
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QRectF(x - 35, b + 8, 70, 22), Qt::AlignCenter, abaNumberText(k * c / 4.0));
    }
    painter.drawLine(QPointF(235, 85), QPointF(235, b));
    painter.drawLine(QPointF(235, b), QPointF(755, b));
    QString axisTitle = QStringLiteral("Importance");
    // The axis title follows from words in the note, in any case, with "coefficient" tested before
    // "split". Rewording a note can therefore change the title.
    if (note.contains(QStringLiteral("coefficient"), Qt::CaseInsensitive))
        axisTitle = QStringLiteral("Absolute standardized coefficient");
    else if (note.contains(QStringLiteral("split"), Qt::CaseInsensitive))
        axisTitle = QStringLiteral("Share of tree splits (%)");
    painter.drawText(QRectF(235, b + 38, 520, 24), Qt::AlignCenter, axisTitle);
    const QList<QColor> stops = abaPaletteStops(abaChartStyle().figurePalette);
    // The metrics are taken after the font has been set, so that names are shortened for the font
    // they are drawn in.
    const QFontMetrics metrics(painter.font());
    for (int i = 0; i < n; ++i) {
        const int index = order[static_cast<std::size_t>(i)];
        const double magnitude = std::fabs(values[static_cast<std::size_t>(index)]);
        const double top = 85 + static_cast<int>(i * e);
        const double length = magnitude / c * 520;
        painter.setPen(abaChartInkColor());
        painter.drawText(QRectF(12, top, 209, e), Qt::AlignRight | Qt::AlignVCenter,
                         metrics.elidedText(QString::fromStdString(names[static_cast<std::size_t>(index)]),
                                            Qt::ElideRight, 209));
        // Length is measured against the padded axis but colour against the largest magnitude
        // itself, so the top bar reaches the end of the palette and agrees with the legend, whose
        // labels run from d down to 0.
        painter.fillRect(QRectF(235, top + 0.15 * e, length, 0.7 * e), abaPaletteColorAt(stops, d > 0 ? magnitude / d : 0.0));
        painter.drawText(QRectF(235 + length + 7, top, 75, e), Qt::AlignLeft | Qt::AlignVCenter,
                         abaNumberText(magnitude));
    }
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(812, 68), QStringLiteral("Magnitude"));
    const int legendHeight = std::min(b - 85, 230);
    QLinearGradient gradient(822, 85, 822, 85 + legendHeight);
    for (int k = 0; k <= 10; ++k)
        gradient.setColorAt(k / 10.0, abaPaletteColorAt(stops, 1.0 - k / 10.0));
    painter.fillRect(QRectF(822, 85, 20, legendHeight), gradient);
    for (int k = 0; k <= 4; ++k)
        painter.drawText(QPointF(850, 90 + k * legendHeight / 4.0), abaNumberText((1.0 - k / 4.0) * d));
    return image;
}

QImage abaPaintPredictionDensities(const std::vector<double>& observed, const std::vector<double>& predicted,
                                   const QString& response)
{
    QImage image = abaFigureImage(780, 500);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawTitle(painter, QStringLiteral("Observed & cross-validated prediction densities"));
    // The two series are filtered separately, not pair by pair, so their counts may differ; the
    // caption prints both.
    const std::vector<double> sets[2] = {finiteValues(observed), finiteValues(predicted)};
    if (sets[0].empty() || sets[1].empty()) {
        painter.drawText(QPointF(22, 75), QStringLiteral("Fit a model to compare distributions."));
        return image;
    }
    double bandwidth[2] = {};
    double lo = sets[0].front();
    double hi = lo;
    for (int s = 0; s < 2; ++s) {
        const std::vector<double>& v = sets[s];
        const double n = static_cast<double>(v.size());
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
        double ss = 0.0;
        for (const double x : v) {
            ss += (x - mean) * (x - mean);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        const double sd = v.size() >= 2 ? std::sqrt(ss / (n - 1.0)) : 0.0;
        // The usual normal-reference rule, 1.06 * sd * n^(-1/5): 32 values with an SD of 2 give
        // 1.06. A single value or a constant series has no spread, so 1 % of its mean is used, at
        // least 0.01; a constant 20 gives 0.2.
        bandwidth[s] = v.size() >= 2 && sd > 1e-10 ? 1.06 * sd * std::pow(n, -0.2) : std::max(std::fabs(mean) * 0.01, 0.01);
    }
    const double hmax = std::max(bandwidth[0], bandwidth[1]);
    // Three times the wider bandwidth is added on both sides, where a Gaussian kernel has almost
    // died out, so both curves come down close to zero inside the plot.
    const double gridLo = lo - 3 * hmax;
    const double gridHi = hi + 3 * hmax;
    std::vector<double> density[2];
    double top = 0.0;
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 256; ++k) {
            // The 256 samples span 255 steps, so the last falls on gridHi. Both curves share this
            // grid, which lets the drawing loop turn the index k straight into a horizontal
            // position.
            density[s].push_back(abaGaussianKde(sets[s], bandwidth[s], gridLo + k * (gridHi - gridLo) / 255.0));
            top = std::max(top, density[s].back());
        }
    // Leaves 12 % of headroom above the higher of the two peaks; both curves use this one scale
    // and can be compared directly.
    const double ymax = top > 0.0 ? 1.12 * top : 1.0;
    const QRectF plot(90, 110, 650, 305);
    abaDrawAxes(painter, plot, gridLo, gridHi, 0.0, ymax, response, QStringLiteral("Probability density"));
    const AbaChartStyle& style = abaChartStyle();
    const QColor colors[2] = {style.observedColor, style.predictedColor};
    const QPen pens[2] = {QPen(colors[0], 2.4), dashedPen(colors[1], 2.4)};
    painter.save();
    painter.setClipRect(plot);
    for (int s = 0; s < 2; ++s) {
        QPainterPath curve;
        for (int k = 0; k < 256; ++k) {
            const QPointF point(90 + 650.0 * k / 255.0, 415 - 305.0 * density[s][static_cast<std::size_t>(k)] / ymax);
            if (k == 0)
                curve.moveTo(point);
            else
                curve.lineTo(point);
        }
        // The filled area is a copy of the curve closed along the baseline at 110 + 305 = 415.
        // Stroking the open curve separately keeps the baseline and the sides free of an outline.
        QPainterPath area = curve;
        area.lineTo(740, 415);
        area.lineTo(90, 415);
        area.closeSubpath();
        QColor fill = colors[s];
        // A low alpha keeps the first area visible where the second covers it.
        fill.setAlpha(40);
        painter.fillPath(area, fill);
        painter.strokePath(curve, pens[s]);
    }
    painter.restore();
    painter.setFont(abaFigureFont(10));
    const int xs[2] = {136, 441};
    const QString names[2] = {QStringLiteral("Observed"), QStringLiteral("Predicted (cross-validated)")};
    for (int s = 0; s < 2; ++s) {
        painter.setPen(pens[s]);
        painter.drawLine(QPointF(xs[s] - 44, 62), QPointF(xs[s] - 9, 62));
        painter.setPen(abaChartInkColor());
        painter.drawText(QPointF(xs[s], 67), names[s]);
    }
    painter.setFont(abaFigureFont(9));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(92, 90), QString::fromUtf8("Gaussian KDE \u00b7 n = %1 / %2 \u00b7 each curve integrates to 1")
                                          .arg(sets[0].size())
                                          .arg(sets[1].size()));
    painter.drawText(QPointF(22, 480), QStringLiteral("Compare location, spread, and tails; overlapping distributions "
                                                      "alone do not establish predictive accuracy."));
    return image;
}

QImage abaPaintResidualsVsFitted(const tarvik_aba::OlsDiagnostics& d)
{
    QImage image = abaFigureImage(620, 440);
    // Returning here also meets the need of residualFrame() for non-empty series.
    if (d.fitted.empty() || d.residuals.size() != d.fitted.size())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setFont(abaFigureFont(7));
    double xMin = 0.0, xMax = 0.0, e = 1.0;
    residualFrame(painter, d.fitted, d.residuals, QStringLiteral("Residual"), xMin, xMax, e);
    const AbaChartStyle& style = abaChartStyle();
    painter.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < d.fitted.size(); ++i) {
        // The influential list holds zero-based positions in the fitted series. A listed point
        // changes colour and grows from a radius of 1.8 to 3, so it stands out by size as well.
        const bool flagged =
            std::find(d.influential.begin(), d.influential.end(), static_cast<int>(i)) != d.influential.end();
        painter.setBrush(flagged ? style.flaggedResidualColor : style.residualColor);
        const double radius = flagged ? 3.0 : 1.8;
        painter.drawEllipse(QPointF(80 + (d.fitted[i] - xMin) / (xMax - xMin) * 510, 210 - d.residuals[i] / e * 150),
                            radius, radius);
    }
    painter.setFont(abaFigureFont(9));
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(6, 12), QStringLiteral("Residuals vs. fitted"));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(80, 38), QString::fromUtf8("Dashed line: residual = 0  \u2022  larger highlighted points: "
                                                        "flagged outliers or influential observations"));
    return image;
}

} // namespace tarvik
