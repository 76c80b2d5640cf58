/*
 * Paints the exploration figures of correlations, principal components and group densities into
 * images. Each painting function takes a canvas from the shared chart toolkit, lays its content
 * out in fixed logical coordinates and returns the finished image; nothing is cached, so a changed
 * style or changed data needs a new call. Colours come from the shared style and palettes at the
 * moment of painting. Without usable data a figure carries a short message instead, except the
 * correlation matrix, which returns a null image. Many positions are literals that must agree with
 * one another, such as a plot rectangle and the curves drawn into it.
 */
#include "modelling_ui/aba_exploration_figures.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "modelling_ui/aba_chart_style.h"

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Render hints belong to the painter and not to the image, so each new painter needs them before
// it draws.
void beginPainting(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
}

QColor correlationColor(double r)
{
    const AbaChartStyle& style = abaChartStyle();
    // Without a palette the scale has two halves that meet in the zero colour; a negative r is
    // negated so that it serves as the blend weight towards the negative colour.
    if (style.correlationPalette < 0) {
        if (r >= 0.0)
            return abaBlendColor(style.correlationZeroColor, style.correlationPositiveColor, r);
        return abaBlendColor(style.correlationZeroColor, style.correlationNegativeColor, -r);
    }
    // Moves -1 … 1 onto the palette's 0 … 1: r = -0.5 samples at 0.25 and r = 0 at the middle.
    // Values slightly out of range are clamped by the sampler.
    return abaPaletteColorAt(abaPaletteStops(style.correlationPalette), (r + 1.0) / 2.0);
}

// The values are stored row by row: with four names, row 1 and column 2 is entry 6. An entry
// beyond the stored values reads as NaN, which the matrix figure shows as "n/a".
double matrixValue(const tarvik_aba::CorrelationMatrix& m, std::size_t i, std::size_t j)
{
    const std::size_t n = m.names.size();
    const std::size_t at = i * n + j;
    return at < m.values.size() ? m.values[at] : std::nan("");
}

} // namespace

QImage abaPaintCorrelationMatrix(const tarvik_aba::CorrelationMatrix& matrix)
{
    const int n = static_cast<int>(matrix.names.size());
    if (n == 0)
        return QImage();
    const QFont body = abaFigureFont(10);
    const QFontMetrics metrics(body);
    // The row label column follows the widest name but stays between 70 and 194 units, so one long
    // name cannot stretch the figure without limit.
    int labelWidth = 70;
    for (const std::string& name : matrix.names)
        labelWidth = std::max(labelWidth,
                              std::min(metrics.horizontalAdvance(QString::fromStdString(name)) + 14, 194));
    // Each variable takes 60 units. The 180 extra units of height hold the titles and column names
    // above the cells, which start at 108, and the colour bar with its ticks below them.
    const int c = 60 * n;
    QImage image = abaFigureImage(c + labelWidth + 28, c + 180);
    QPainter painter(&image);
    beginPainting(painter);
    painter.setPen(abaChartInkColor());
    painter.setFont(abaFigureFont(12, true));
    painter.drawText(QPointF(22, 28), QStringLiteral("Pearson correlation matrix"));
    painter.setFont(body);
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QRectF(labelWidth, 42, c, 20), Qt::AlignCenter, QStringLiteral("Variables (columns)"));
    painter.save();
    // 108 is the top of the cells, so the turned title is centred on the matrix and not on the
    // whole canvas.
    painter.translate(15, c / 2.0 + 108);
    painter.rotate(-90.0);
    painter.drawText(QRectF(-c / 2.0, -10, c, 20), Qt::AlignCenter, QStringLiteral("Variables (rows)"));
    painter.restore();

    painter.setPen(abaChartInkColor());
    for (int k = 0; k < n; ++k) {
        const QString name = QString::fromStdString(matrix.names[static_cast<std::size_t>(k)]);
        // The same 108 + 60 × index places the cells further down; both must change together or
        // the names slip off their rows.
        const int y = 108 + 60 * k;
        painter.drawText(QRectF(28, y, labelWidth - 42, 60), Qt::AlignRight | Qt::AlignVCenter,
                         metrics.elidedText(name, Qt::ElideRight, labelWidth - 42));
        painter.save();
        // A column name starts above the middle of its column, 30 units into the 60, and rises to
        // the right; the save and restore around it keep the rotations from adding up.
        painter.translate(labelWidth + 30 + 60 * k, 100);
        painter.rotate(-50.0);
        painter.drawText(QPointF(0, 0), metrics.elidedText(name, Qt::ElideRight, 110));
        painter.restore();
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double r = matrixValue(matrix, static_cast<std::size_t>(i), static_cast<std::size_t>(j));
            // Cells are 58 wide on a 60 unit pitch, which leaves the thin gaps between them.
            const QRectF cell(labelWidth + 60 * j, 108 + 60 * i, 58, 58);
            // A missing correlation takes the colour of r = 0, so only the text "n/a" tells it
            // from a true zero.
            const QColor fill = std::isfinite(r) ? correlationColor(r) : correlationColor(0.0);
            painter.fillRect(cell, fill);
            // The text follows the fill's lightness: the default zero colour has 245 and gets
            // black, the default negative colour has (178 + 24) / 2 = 101 and gets white.
            painter.setPen(fill.lightness() >= 140 ? QColor(Qt::black) : QColor(Qt::white));
            painter.drawText(cell, Qt::AlignCenter,
                             std::isfinite(r) ? QString::number(r, 'f', 2) : QStringLiteral("n/a"));
        }

    const AbaChartStyle& style = abaChartStyle();
    // The gradient's ends are the logical x positions of the bar filled below, so the scale spans
    // exactly the width of the cells.
    QLinearGradient gradient(labelWidth, 0, labelWidth + c, 0);
    gradient.setColorAt(0.0, style.correlationNegativeColor);
    gradient.setColorAt(0.5, style.correlationZeroColor);
    gradient.setColorAt(1.0, style.correlationPositiveColor);
    if (style.correlationPalette >= 0) {
        const QList<QColor> stops = abaPaletteStops(style.correlationPalette);
        for (int i = 0; i < stops.size(); ++i)
            gradient.setColorAt(stops.size() > 1 ? static_cast<double>(i) / (stops.size() - 1) : 0.0, stops[i]);
    }
    painter.fillRect(QRectF(labelWidth, c + 130, c, 12), gradient);
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(12, c + 142), QStringLiteral("Pearson r"));
    // Five ticks from -1.0 to 1.0, a quarter of the bar apart; subtracting 23 centres each 46 wide
    // box on its tick.
    for (int i = 0; i <= 4; ++i)
        painter.drawText(QRectF(labelWidth + i * c / 4.0 - 23, c + 147, 46, 22), Qt::AlignCenter,
                         QString::number(-1.0 + 0.5 * i, 'f', 1));
    return image;
}

// The response is taken to be the last variable of the matrix; the text passed as response only
// goes into the title and is not looked up.
QImage abaPaintRankedCorrelation(const tarvik_aba::CorrelationMatrix& matrix, const QString& response,
                                 int paletteIndex)
{
    const std::size_t m = matrix.names.size();
    struct Entry {
        QString name;
        double r;
    };
    std::vector<Entry> entries;
    // Reads the last column for every row but the last, which leaves out the response's
    // correlation with itself. Writing k + 1 < m instead of k < m - 1 keeps an empty matrix from
    // wrapping the unsigned count.
    for (std::size_t k = 0; k + 1 < m; ++k)
        entries.push_back({QString::fromStdString(matrix.names[k]), matrixValue(matrix, k, m - 1)});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::fabs(a.r) > std::fabs(b.r); });
    const int n = static_cast<int>(entries.size());
    const QList<QColor> stops = abaPaletteStops(paletteIndex);

    // Each bar takes 34 units; the other 150 hold the title above and the axis, its title and the
    // colour strip below.
    QImage image = abaFigureImage(580, std::max(140, 34 * n + 150));
    QPainter painter(&image);
    beginPainting(painter);
    painter.setPen(abaChartInkColor());
    painter.setFont(abaFigureFont(8, true));
    painter.drawText(QPointF(8, 16), QStringLiteral("Ranked |r| with %1").arg(response));
    painter.setFont(abaFigureFont(10));
    if (n == 0) {
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QPointF(8, 40), QStringLiteral("Run Compute Correlation + PCA first."));
        return image;
    }
    for (int k = 0; k < n; ++k) {
        const double r = entries[static_cast<std::size_t>(k)].r;
        // Length and colour show only the size of r, so its sign appears in the printed number
        // alone. A non-finite r gets length zero.
        const double a = std::isfinite(r) ? std::fabs(r) : 0.0;
        const int y = 40 + 34 * k;
        // 292 units stand for |r| = 1, so r = -0.5 gives a bar of 146. The minimum of 1 keeps a
        // trace of a bar for values near zero.
        const int width = std::max(1, static_cast<int>(292 * a));
        painter.fillRect(QRectF(198, y + 3, width, 26), abaPaletteColorAt(stops, a));
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QRectF(8, y, 182, 34), Qt::AlignRight | Qt::AlignVCenter,
                         entries[static_cast<std::size_t>(k)].name);
        // 204 is the bar's left edge of 198 plus a gap of six, so the number follows the end of
        // its bar.
        painter.drawText(QPointF(204 + static_cast<int>(292 * a), y + 26), QString::number(r, 'f', 2));
    }
    const int b = 34 * n;
    painter.setPen(abaChartMutedInkColor());
    painter.drawLine(QPointF(198, b + 48), QPointF(490, b + 48));
    // 73 is a quarter of 292, and 176 + 22 is the left edge 198, so every number is centred under
    // its value.
    for (int g = 0; g <= 4; ++g)
        painter.drawText(QRectF(176 + 73 * g, b + 53, 44, 20), Qt::AlignCenter, QString::number(0.25 * g, 'g', 2));
    painter.drawText(QRectF(198, b + 74, 292, 20), Qt::AlignCenter, QStringLiteral("Absolute Pearson correlation |r|"));
    // The strip samples the palette just as the bars do, so a bar's colour can be read off it;
    // dividing by 291 brings the last column to 1.
    for (int i = 0; i < 292; ++i)
        painter.fillRect(QRectF(198 + i, b + 101, 1, 12), abaPaletteColorAt(stops, i / 291.0));
    painter.drawText(QPointF(178, b + 113), QStringLiteral("0"));
    painter.drawText(QPointF(496, b + 113), QStringLiteral("1"));
    return image;
}

QImage abaPaintScree(const tarvik_aba::PcaResult& pca)
{
    QImage image = abaFigureImage(540, 400);
    QPainter painter(&image);
    beginPainting(painter);
    painter.setPen(abaChartInkColor());
    painter.setFont(abaFigureFont(8, true));
    painter.drawText(QPointF(8, 16), QStringLiteral("Scree -- variance explained"));
    painter.setPen(QColor(90, 98, 105));
    painter.drawLine(QPointF(70, 342), QPointF(510, 342));
    painter.setFont(abaFigureFont(9));
    for (int g = 0; g <= 4; ++g) {
        // 72 units per 25 percent make 288 units for 100 percent; the bar heights below use the
        // same 288.
        const int y = 342 - 72 * g;
        painter.setPen(QColor(55, 66, 75));
        painter.drawLine(QPointF(70, y), QPointF(510, y));
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QRectF(14, y - 10, 48, 20), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(25 * g) + QLatin1Char('%'));
    }
    // At most ten components are drawn; any later ones are left out and the shown percentages are
    // not rescaled.
    const int m = std::min(static_cast<int>(pca.explained.size()), 10);
    // The whole width of 440 is shared out in whole units: ten bars get 44 each and three get 146.
    // The lower bound of 1 avoids dividing by zero when there is no result.
    const int d = 440 / std::max(m, 1);
    // Divisor for the colour steps: the last of five bars samples at 0.25 + 0.55 = 0.80. A single
    // bar needs the 1 here, because m - 1 would be zero.
    const double e = m >= 3 ? m - 1 : 1;
    const QList<QColor> stops = abaPaletteStops(abaChartStyle().screePalette);
    for (int i = 0; i < m; ++i) {
        const double percent = pca.explained[static_cast<std::size_t>(i)];
        const int x = 68 + i * d;
        // The explained values are percentages, not fractions: 45 gives 129.6, cut to 129 units.
        const int h = static_cast<int>(percent / 100.0 * 288.0);
        painter.fillRect(QRectF(x + 6, 342 - h, d - 8, h), abaPaletteColorAt(stops, 0.25 + 0.55 * i / e));
        painter.setPen(abaChartInkColor());
        painter.drawText(QRectF(x, 328 - h, d + 4, 12), Qt::AlignCenter,
                         QString::number(percent, 'f', 0) + QLatin1Char('%'));
        painter.drawText(QRectF(x, 346, d + 4, 12), Qt::AlignCenter, QStringLiteral("PC%1").arg(i + 1));
    }
    painter.setPen(abaChartMutedInkColor());
    if (m == 0)
        painter.drawText(QPointF(8, 200), QStringLiteral("Run Compute Correlation + PCA first."));
    painter.drawText(QRectF(70, 376, 440, 20), Qt::AlignCenter, QStringLiteral("Principal component"));
    // The origin and rotation are not restored, so this title has to stay the last thing painted.
    painter.translate(16, 198);
    painter.rotate(-90.0);
    painter.drawText(QRectF(-144, -10, 288, 20), Qt::AlignCenter, QStringLiteral("Explained variance (%)"));
    return image;
}

QImage abaPaintPcaBiplot(const tarvik_aba::PcaResult& pca)
{
    QImage image = abaFigureImage(820, 680);
    QPainter painter(&image);
    beginPainting(painter);
    painter.setPen(abaChartInkColor());
    painter.setFont(abaFigureFont(12, true));
    painter.drawText(QPointF(22, 28), QString::fromUtf8("Principal components \u2022 scores & loadings"));
    if (pca.scores.empty()) {
        painter.drawText(QPointF(22, 66), QStringLiteral("Compute PCA to view this figure."));
        return image;
    }
    // Finds the largest finite score on the first two components. Starting at 1e-6 instead of zero
    // keeps the divisions by t defined when all scores are zero.
    double t = 1e-6;
    for (const auto& row : pca.scores)
        for (std::size_t c = 0; c < std::min<std::size_t>(2, row.size()); ++c)
            if (std::isfinite(row[c]))
                t = std::max(t, std::fabs(row[c]));
    // Leaves a margin: with a largest score of 5 the axes run to 5.6, and that point lies 183 of
    // the 205 units from the centre.
    t *= 1.12;
    // A square plot with one range for both axes, so that a distance means the same along PC1 and
    // PC2.
    const QRectF plot(80, 82, 410, 410);
    const QPointF centre = plot.center();
    // From score units to canvas units: 205 is half the plot's side, and b is subtracted because y
    // grows downwards.
    const auto map = [&](double a, double b) { return QPointF(centre.x() + a / t * 205, centre.y() - b / t * 205); };
    // A component without a stored share is labelled with 0.0 percent.
    const auto explained = [&](std::size_t c) { return c < pca.explained.size() ? pca.explained[c] : 0.0; };
    abaDrawAxes(painter, plot, -t, t, -t, t, QStringLiteral("PC1 (%1% variance)").arg(explained(0), 0, 'f', 1),
                QStringLiteral("PC2 (%1% variance)").arg(explained(1), 0, 'f', 1));

    // Groups are used only if there is one label per score row and a group list; otherwise all
    // plots form a single bucket in the first group colour.
    const bool grouping = pca.labels.size() == pca.scores.size() && !pca.groups.empty();
    QStringList groupNames;
    for (const std::string& g : pca.groups)
        groupNames.append(QString::fromStdString(g));
    const int buckets = grouping ? std::min(kAbaMaxGroups, static_cast<int>(groupNames.size())) : 1;
    // The bucket of each score row, worked out once and used for both the ellipses and the points,
    // so the two cannot disagree.
    std::vector<int> bucketOf(pca.scores.size(), 0);
    if (grouping)
        for (std::size_t r = 0; r < pca.scores.size(); ++r)
            bucketOf[r] = std::min(7, static_cast<int>(groupNames.indexOf(QString::fromStdString(pca.labels[r]))));
    const auto bucketColor = [&](int bucket) {
        return grouping ? abaGroupColor(groupNames, groupNames[bucket], true) : abaGroupColors().front();
    };

    painter.save();
    // Ellipses, points and vectors are cut off at the plot's edge. The restore after the vectors
    // lifts the clip; without it the legend to the right would not appear.
    painter.setClipRect(plot);
    if (grouping)
        for (int b = 0; b < buckets; ++b) {
            std::vector<std::pair<double, double>> points;
            for (std::size_t r = 0; r < pca.scores.size(); ++r)
                if (bucketOf[r] == b && pca.scores[r].size() >= 2)
                    points.emplace_back(pca.scores[r][0], pca.scores[r][1]);
            // Matches the note under the plot. Two points lie on a line in any case, and a single
            // one would make the divisor count - 1 zero.
            if (points.size() < 3)
                continue;
            const double count = static_cast<double>(points.size());
            double mx = 0.0;
            double my = 0.0;
            for (const auto& [a, c] : points) {
                mx += a;
                my += c;
            }
            mx /= count;
            my /= count;
            double sxx = 0.0;
            double syy = 0.0;
            double sxy = 0.0;
            for (const auto& [a, c] : points) {
                // Sums of squares and products about the means, which is why the means need a pass
                // of their own first. Dividing by count - 1 turns them into sample variances and
                // the covariance.
                sxx += (a - mx) * (a - mx);
                syy += (c - my) * (c - my);
                sxy += (a - mx) * (c - my);
            }
            sxx /= count - 1.0;
            syy /= count - 1.0;
            sxy /= count - 1.0;
            // The eigenvalues of the 2 × 2 covariance matrix in closed form. With sxx = 5, syy = 2
            // and sxy = 2 the root is hypot(3, 4) = 5, so l1 = 6 and l2 = 1. The limits at zero
            // absorb a slightly negative rounding result before the square roots.
            const double root = std::hypot(sxx - syy, 2.0 * sxy);
            const double l1 = std::max(0.0, (sxx + syy + root) / 2.0);
            const double l2 = std::max(0.0, (sxx + syy - root) / 2.0);
            // Points on a line have no width across it, so no ellipse is drawn for them; their
            // dots still are.
            if (std::sqrt(l2) < 1e-9)
                continue;
            // Direction of the longer axis, measured from PC1; for the numbers above atan2(4, 3) /
            // 2 is about 26.6 degrees.
            const double theta = std::atan2(2.0 * sxy, sxx - syy) / 2.0;
            QPolygonF polygon;
            // 81 points, the last one back at the start. The half axes are the square roots of the
            // eigenvalues, that is one standard deviation; the shape is turned and shifted in
            // score units and only then mapped to the canvas.
            for (int k = 0; k <= 80; ++k) {
                const double a = k * 2.0 * kPi / 80.0;
                const double u = std::sqrt(l1) * std::cos(a);
                const double v = std::sqrt(l2) * std::sin(a);
                polygon << map(mx + u * std::cos(theta) - v * std::sin(theta),
                               my + u * std::sin(theta) + v * std::cos(theta));
            }
            QColor fill = bucketColor(b);
            fill.setAlpha(28);
            painter.setPen(QPen(bucketColor(b), 1.5));
            painter.setBrush(fill);
            painter.drawPolygon(polygon);
        }
    // The points come after all ellipses, so no fill covers them.
    painter.setPen(Qt::NoPen);
    for (std::size_t r = 0; r < pca.scores.size(); ++r) {
        if (pca.scores[r].size() < 2)
            continue;
        painter.setBrush(bucketColor(grouping ? bucketOf[r] : 0));
        painter.drawEllipse(map(pca.scores[r][0], pca.scores[r][1]), 3.5, 3.5);
    }

    const QColor loadingColor = abaChartStyle().pcaLoadingColor;
    // Only the first twelve variables get a vector, in the order of the names and not by length.
    // The list on the right states how many more there are.
    const int maxVectors = std::min(static_cast<int>(pca.names.size()), 12);
    int drawn = 0;
    std::vector<QRectF> placed;
    painter.setFont(abaFigureFont(9));
    for (int k = 0; k < maxVectors; ++k) {
        // Loadings are stored by component first and variable second. The loop ends where the
        // first component has no value left, so drawn can be smaller than maxVectors.
        if (pca.loadings.empty() || static_cast<std::size_t>(k) >= pca.loadings[0].size())
            break;
        const double l1 = pca.loadings[0][static_cast<std::size_t>(k)];
        const double l2 = pca.loadings.size() > 1 && static_cast<std::size_t>(k) < pca.loadings[1].size()
                              ? pca.loadings[1][static_cast<std::size_t>(k)]
                              : 0.0;
        // A loading of 1 reaches 82 percent of the way from the centre to the edge, about 168
        // units. The vectors therefore do not follow the numbers on the axes.
        const QPointF end(centre.x() + 0.82 * 205 * l1, centre.y() - 0.82 * 205 * l2);
        painter.setPen(QPen(loadingColor, 1.6));
        painter.drawLine(centre, end);
        painter.setPen(Qt::NoPen);
        painter.setBrush(loadingColor);
        painter.drawEllipse(end, 3.0, 3.0);
        // First choice for the key number: just to the upper right of the vector's tip.
        QRectF box(end.x() + 5, end.y() - 18, 22, 18);
        double j = 18.0;
        int s = 0;
        // A box that leaves the plot counts as a clash as well, because the clip would cut its
        // number off.
        const auto clashes = [&](const QRectF& rect) {
            if (!plot.contains(rect))
                return true;
            return std::any_of(placed.begin(), placed.end(), [&](const QRectF& p) { return p.intersects(rect); });
        };
        // Tries positions around the tip, turning by a fixed angle and moving two units further
        // out each time, from 18 up to 80. After 32 moves the last position is kept even if it
        // still clashes, so the loop is sure to end.
        while (clashes(box)) {
            box.moveTopLeft(QPointF(end.x() + j * std::cos(2.39996323 * s), end.y() + j * std::sin(2.39996323 * s)));
            j += 2.0;
            s += 1;
            if (j >= 82.0)
                break;
        }
        // Recorded before the next vector is handled, so earlier numbers keep their place and
        // later ones give way.
        placed.push_back(box);
        painter.setPen(QPen(loadingColor, 0.7));
        // The thin line ties the number to its tip, which matters once the box has been moved away
        // from it.
        painter.drawLine(end, box.center());
        painter.setPen(loadingColor);
        painter.drawText(box, Qt::AlignCenter, QString::number(k + 1));
        ++drawn;
    }
    painter.restore();

    painter.setFont(abaFigureFont(9));
    const QFontMetrics metrics(painter.font());
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(530, 86), QStringLiteral("GROUPS"));
    int y = 110;
    // Each call moves the shared y down by 21, so the entries must be added in display order; the
    // loading list below starts from the y that is left.
    const auto legendEntry = [&](const QColor& color, const QString& text) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(534, y - 4), 4.0, 4.0);
        painter.setPen(abaChartInkColor());
        painter.drawText(QPointF(548, y), metrics.elidedText(text, Qt::ElideRight, 245));
        y += 21;
    };
    if (grouping)
        for (int b = 0; b < buckets; ++b) {
            const QString& value = groupNames[b];
            // The eighth entry stands for the shared bucket and not for a single group. An empty
            // group name is shown as "(blank)", since its dot would otherwise have no text.
            legendEntry(bucketColor(b), b == 7 ? QStringLiteral("Other groups")
                                               : (value.isEmpty() ? QStringLiteral("(blank)") : value));
        }
    else
        legendEntry(abaGroupColors().front(), QStringLiteral("All plots"));
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(530, y + 16), QStringLiteral("LOADING VECTORS"));
    int line = y + 39;
    // Runs over the vectors actually drawn, so the numbers here match the keys painted at the
    // tips.
    for (int k = 0; k < drawn; ++k, line += 18)
        painter.drawText(QPointF(530, line),
                         QStringLiteral("%1  ").arg(k + 1) +
                             metrics.elidedText(QString::fromStdString(pca.names[static_cast<std::size_t>(k)]),
                                                Qt::ElideRight, 235));
    if (static_cast<int>(pca.names.size()) > drawn)
        painter.drawText(QPointF(530, line),
                         QStringLiteral("+ %1 additional variables").arg(static_cast<int>(pca.names.size()) - drawn));
    painter.drawText(QPointF(80, 594),
                     QStringLiteral("Group ellipses: one SD of scores (at least 3 plots); not confidence intervals."));
    painter.drawText(QPointF(80, 618),
                     QStringLiteral("Axes show standardized-data scores. Vectors are rescaled loadings, keyed at right."));
    return image;
}

// The average of one normal curve of width h around each sample, taken at x. The divisor gives the
// curve an area of one whatever the sample count; a single sample at x with h = 1 gives 0.399. No
// samples, or an h that is zero, negative or NaN, gives 0.
double abaGaussianKde(const std::vector<double>& samples, double h, double x)
{
    if (samples.empty() || !(h > 0.0))
        return 0.0;
    double sum = 0.0;
    for (const double s : samples) {
        const double u = (x - s) / h;
        sum += std::exp(-0.5 * u * u);
    }
    return sum / (static_cast<double>(samples.size()) * h * std::sqrt(2.0 * kPi));
}

QImage abaPaintGroupDensities(const tarvik_aba::Table& table, const QString& variable, const QString& groupColumn,
                              const QString& title, const QStringList& groups)
{
    QImage image = abaFigureImage(620, 440);
    QPainter painter(&image);
    beginPainting(painter);
    painter.setPen(abaChartInkColor());
    painter.setFont(abaFigureFont(8, true));
    painter.drawText(QPointF(6, 14), title);
    painter.setFont(abaFigureFont(7));
    const int column = table.column_index(variable.toStdString());
    if (column < 0) {
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QPointF(6, 40), QStringLiteral("Column not found."));
        return image;
    }
    // Without a group column name, or if that column is not found, all values fall into the one
    // group "All".
    const int groupCol = groupColumn.isEmpty() ? -1 : table.column_index(groupColumn.toStdString());
    std::vector<std::pair<QString, double>> values;
    for (const auto& row : table.rows) {
        if (static_cast<std::size_t>(column) >= row.size())
            continue;
        bool ok = false;
        const double v = QString::fromStdString(row[static_cast<std::size_t>(column)]).toDouble(&ok);
        if (!ok || !std::isfinite(v))
            continue;
        QString label = QStringLiteral("All");
        // A row too short to have the group cell counts as blank, and so falls together with rows
        // whose cell is empty.
        if (groupCol >= 0)
            label = static_cast<std::size_t>(groupCol) < row.size()
                        ? QString::fromStdString(row[static_cast<std::size_t>(groupCol)])
                        : QString();
        values.emplace_back(label, v);
    }
    // A list from the caller fixes the order and with it the colours. Values of groups not in that
    // list get no curve, yet they still count towards the range of the x axis.
    QStringList labels = groups;
    if (labels.isEmpty())
        for (const auto& [label, v] : values)
            if (!labels.contains(label))
                labels.append(label);
    if (values.size() < 2) {
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QPointF(6, 40), QStringLiteral("Not enough data."));
        return image;
    }
    const QString pooled = QStringLiteral("Other groups");
    QStringList kept = labels;
    // With too many groups the last place goes to a pooled entry, so the number of curves never
    // exceeds kAbaMaxGroups.
    if (labels.size() > kAbaMaxGroups) {
        kept = labels.mid(0, kAbaMaxGroups - 1);
        kept.append(pooled);
    }
    double lo = values.front().second;
    double hi = lo;
    for (const auto& [label, v] : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    struct Curve {
        QColor color;
        QString legend;
        std::vector<double> samples;
        double h = 0.0;
        std::vector<double> density;
    };
    std::vector<Curve> curves;
    for (const QString& label : kept) {
        Curve curve;
        for (const auto& [l, v] : values) {
            // The pooled curve takes the labels from position kAbaMaxGroups - 1 on, exactly those
            // cut from kept above, so no value is counted in two curves.
            const bool member = label == pooled && labels.size() > kAbaMaxGroups
                                    ? labels.indexOf(l) >= kAbaMaxGroups - 1
                                    : l == label;
            if (member)
                curve.samples.push_back(v);
        }
        const double n = static_cast<double>(curve.samples.size());
        // One value has no spread, and n - 1 would be zero below; such a group gets neither a
        // curve nor a legend entry.
        if (curve.samples.size() < 2)
            continue;
        const double mean = std::accumulate(curve.samples.begin(), curve.samples.end(), 0.0) / n;
        double ss = 0.0;
        for (const double v : curve.samples)
            ss += (v - mean) * (v - mean);
        const double s = std::sqrt(ss / (n - 1.0));
        // The smoothing width shrinks with the fifth root of the count: n = 32 and s = 2 give 0.9
        // × 2 × 0.5 = 0.9. The floor is a hundredth of the whole data range, 0.2 for a range of
        // 20, so a group of equal values still gets a positive width.
        curve.h = std::max(0.9 * s * std::pow(n, -0.2), std::max(1e-6, hi - lo) / 100.0);
        // The colour goes by the position in kept, so a group left out for lack of values does not
        // shift the colours of those after it.
        curve.color = kept.size() == 1 ? abaGroupColors().front() : abaGroupColor(kept, label, true);
        curve.legend = QStringLiteral("%1 (n=%2)").arg(label).arg(curve.samples.size());
        curves.push_back(std::move(curve));
    }
    // The x axis reaches three times the widest smoothing width beyond the data, where a sample's
    // own curve has fallen to about one percent of its peak, so the tails are not cut off visibly.
    double hmax = 0.0;
    for (const Curve& curve : curves)
        hmax = std::max(hmax, curve.h);
    const double gridLo = lo - 3.0 * hmax;
    const double gridHi = hi + 3.0 * hmax;
    double top = 0.0;
    // All densities are computed before any is drawn, because the common y scale needs the highest
    // point of all curves.
    for (Curve& curve : curves) {
        curve.density.resize(256);
        for (int i = 0; i < 256; ++i) {
            curve.density[static_cast<std::size_t>(i)] =
                abaGaussianKde(curve.samples, curve.h, gridLo + i * (gridHi - gridLo) / 255.0);
            top = std::max(top, curve.density[static_cast<std::size_t>(i)]);
        }
    }
    // Five percent of headroom above the highest curve; the lower bound keeps the scale above zero
    // when no group had enough values.
    const double ymax = std::max(1e-9, 1.05 * top);
    abaDrawAxes(painter, QRectF(100, 90, 470, 274), gridLo, gridHi, 0.0, ymax, variable,
                QStringLiteral("Probability density"));
    for (const Curve& curve : curves) {
        // The path starts and ends on the base line so that the area under the curve closes. Its
        // literals repeat the rectangle passed to abaDrawAxes: left 100, right 100 + 470 = 570,
        // bottom 90 + 274 = 364.
        QPainterPath path(QPointF(100, 364));
        for (int i = 0; i < 256; ++i)
            path.lineTo(100 + 470.0 * i / 255.0, 364 - 274.0 * curve.density[static_cast<std::size_t>(i)] / ymax);
        path.lineTo(570, 364);
        path.closeSubpath();
        QColor fill = curve.color;
        // The translucent fill lets overlapping groups show through each other; the outline below
        // keeps the full colour.
        fill.setAlpha(55);
        painter.fillPath(path, fill);
        painter.strokePath(path, QPen(curve.color, 1.4));
    }
    painter.setFont(abaFigureFont(7));
    painter.setPen(abaChartMutedInkColor());
    painter.drawText(QPointF(18, 434), QStringLiteral("Shared density scale; each group has unit area."));
    painter.setFont(abaFigureFont(8));
    const QFontMetrics metrics(painter.font());
    double x = 8;
    double y = 32;
    for (const Curve& curve : curves) {
        const int w = metrics.horizontalAdvance(curve.legend);
        // An entry needs its text width plus 28 for the swatch and the gap. With texts 200 wide,
        // entries start at 8 and 236; the third would end at 692 and moves to a new row.
        if (x + w + 28 > 610) {
            x = 8;
            y += 18;
        }
        painter.fillRect(QRectF(x, y - 8, 10, 10), curve.color);
        painter.setPen(abaChartMutedInkColor());
        painter.drawText(QPointF(x + 16, y + 1), curve.legend);
        x += w + 28;
    }
    return image;
}

} // namespace tarvik
