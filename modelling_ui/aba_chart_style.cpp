/*
 * Holds the look that the figures share and the helpers that apply it. A fixed palette table
 * supplies colour stops, which are sampled by position for gradients or taken one by one for
 * groups. One mutable style object decides ink, background and group colours; it is read afresh at
 * each call, so a change shows only in what is painted afterwards. A figure usually asks for a
 * canvas first, then paints in logical units with the shared font, axes and number texts. The
 * style has no lock, whereas the palette table and the font substitutes are set up once behind
 * thread-safe guards.
 */
#include "modelling_ui/aba_chart_style.h"

#include <QComboBox>
#include <QFont>
#include <QFontMetricsF>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <mutex>

namespace tarvik {

namespace {

QList<QColor> rgbStops(std::initializer_list<std::array<int, 3>> values)
{
    QList<QColor> stops;
    for (const auto& v : values)
        stops.append(QColor(v[0], v[1], v[2]));
    return stops;
}

// The names are "#rrggbb" strings; QColor turns one it cannot parse into an invalid colour without
// raising an error.
QList<QColor> namedStops(std::initializer_list<const char*> names)
{
    QList<QColor> stops;
    for (const char* name : names)
        stops.append(QColor(QString::fromLatin1(name)));
    return stops;
}

// The order is part of the contract: stored palette indices point into it, and abaGroupColors
// takes entries 16 and 17 by number. A new palette therefore belongs at the end. The names matter
// too, because abaPaletteIsCategorical decides by their text.
std::vector<AbaPalette> buildPaletteTable()
{
    return {
        {QStringLiteral("Viridis"),
         rgbStops({{68, 1, 84}, {65, 68, 135}, {42, 120, 142}, {34, 168, 132}, {122, 209, 81}, {253, 231, 37}})},
        {QStringLiteral("Plasma"), rgbStops({{13, 8, 135}, {126, 3, 168}, {204, 71, 120}, {248, 148, 65}, {240, 249, 33}})},
        {QStringLiteral("Inferno"),
         rgbStops({{0, 0, 4}, {66, 10, 104}, {147, 38, 103}, {221, 81, 58}, {252, 165, 10}, {252, 255, 164}})},
        {QStringLiteral("Cividis (color-vision friendly)"),
         rgbStops({{0, 34, 78}, {67, 78, 108}, {125, 124, 120}, {188, 173, 108}, {254, 232, 56}})},
        {QStringLiteral("YlGn"), rgbStops({{255, 255, 229}, {199, 233, 180}, {120, 198, 121}, {35, 132, 67}, {0, 69, 41}})},
        {QStringLiteral("Blues"), rgbStops({{247, 251, 255}, {158, 202, 225}, {66, 146, 198}, {8, 81, 156}, {8, 48, 107}})},
        {QStringLiteral("Greens"), rgbStops({{247, 252, 245}, {161, 217, 155}, {65, 171, 93}, {0, 109, 44}, {0, 68, 27}})},
        {QStringLiteral("Spectral"),
         rgbStops({{158, 1, 66}, {244, 109, 67}, {255, 255, 191}, {102, 194, 165}, {94, 79, 162}})},
        {QStringLiteral("Greyscale"), rgbStops({{255, 255, 255}, {187, 187, 187}, {102, 102, 102}, {17, 17, 17}})},
        {QStringLiteral("Red / white / blue"), namedStops({"#b2182b", "#f5f5f5", "#2166ac"})},
        {QStringLiteral("Purple / white / green"), namedStops({"#762a83", "#f5f5f5", "#1b7837"})},
        {QStringLiteral("Brown / white / teal"), namedStops({"#8c510a", "#f5f5f5", "#01665e"})},
        {QStringLiteral("Magma"), namedStops({"#000004", "#51127c", "#b73779", "#fc8961", "#fcfdbf"})},
        {QStringLiteral("YlOrRd"), namedStops({"#ffffcc", "#fed976", "#fd8d3c", "#e31a1c", "#800026"})},
        {QStringLiteral("Purples"), namedStops({"#fcfbfd", "#bcbddc", "#807dba", "#54278f", "#3f007d"})},
        {QStringLiteral("Muted categorical"),
         namedStops({"#7aa8d8", "#e09344", "#6fbf8f", "#c46e96", "#a38cde", "#d6c45a", "#78c4c4", "#969696"})},
        {QString::fromUtf8("Okabe\u2013Ito (color-vision friendly)"),
         namedStops({"#56B4E9", "#E69F00", "#009E73", "#CC79A7", "#0072B2", "#F0E442", "#D55E00", "#999999"})},
        {QStringLiteral("Set 2 categorical"),
         namedStops({"#66c2a5", "#fc8d62", "#8da0cb", "#e78ac3", "#a6d854", "#ffd92f", "#e5c494", "#b3b3b3"})},
    };
}

// The same eight colours as the "Muted categorical" entry of the table, in the same order. There
// must be eight, since abaGroupColor indexes up to abaLastGroupColorIndex().
const QList<QColor>& mutedGroupColors()
{
    static const QList<QColor> colors =
        rgbStops({{122, 168, 216}, {224, 147, 68}, {111, 191, 143}, {196, 110, 150}, {163, 140, 222}, {214, 196, 90},
                  {120, 196, 196}, {150, 150, 150}});
    return colors;
}

// The negated test is what catches NaN: every ordered comparison with NaN is false, so a plain t
// <= 0.0 would let it through.
double clamp01(double t)
{
    // NaN goes to the first stop rather than through the integer cast.
    if (!(t > 0.0))
        return 0.0;
    return t < 1.0 ? t : 1.0;
}

} // namespace

const std::vector<AbaPalette>& abaPaletteTable()
{
    // Built on the first call and unchanged afterwards, so references into the table stay valid
    // while the program runs.
    static const std::vector<AbaPalette> table = buildPaletteTable();
    return table;
}

QList<QColor> abaPaletteStops(int index)
{
    const std::vector<AbaPalette>& table = abaPaletteTable();
    // With 18 palettes, -1 becomes 0 and 40 becomes 17. The upper bound relies on the table not
    // being empty.
    index = std::clamp(index, 0, static_cast<int>(table.size()) - 1);
    return table[static_cast<std::size_t>(index)].stops;
}

QColor abaBlendColor(const QColor& a, const QColor& b, double t)
{
    t = clamp01(t);
    // From 245 to 33 at t = 0.3 gives 181.4, stored as 181. At t = 1 the result is exactly the
    // second colour's channel; the alpha of both inputs is ignored.
    const auto channel = [t](int from, int to) { return static_cast<int>(from + (to - from) * t); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()), 255);
}

// No stops give an invalid colour and a single stop is returned for every t; both cases leave
// early because the interpolation needs a pair of neighbours.
QColor abaPaletteColorAt(const QList<QColor>& stops, double t)
{
    const auto n = static_cast<int>(stops.size());
    if (n == 0)
        return QColor();
    if (n == 1)
        return stops.front();
    t = clamp01(t);
    const double c = (n - 1) * t;
    // Five stops at t = 0.6 give c = 2.4, so stops 2 and 3 are mixed with weight 0.4. The cap at n
    // - 2 matters at t = 1: c is 4, i stays 3 and the weight becomes 1, which yields the last stop
    // without reading past the list.
    const int i = std::clamp(static_cast<int>(c), 0, n - 2);
    return abaBlendColor(stops[i], stops[i + 1], c - i);
}

bool abaPaletteIsCategorical(const QString& name)
{
    // "Okabe" is tested separately because that entry's name lacks the word "categorical".
    // Renaming a palette can switch it between blocks and gradient.
    return name.contains(QStringLiteral("categorical")) || name.contains(QStringLiteral("Okabe"));
}

// Items are appended without clearing the combo box, so item index equals palette index only if
// the box was empty before. A null pointer is ignored.
void abaFillPaletteCombo(QComboBox* combo)
{
    if (!combo)
        return;
    combo->setIconSize(QSize(92, 16));
    combo->setMaxVisibleItems(18);
    for (const AbaPalette& palette : abaPaletteTable()) {
        // 184 × 32 pixels at ratio 2 make a strip of 92 × 16 logical units, the icon size set
        // above; the loop paints in those logical units.
        QPixmap strip(184, 32);
        strip.setDevicePixelRatio(2.0);
        strip.fill(Qt::transparent);
        QPainter painter(&strip);
        const auto n = static_cast<int>(palette.stops.size());
        const bool blocks = abaPaletteIsCategorical(palette.name);
        for (int i = 0; i < 92; ++i) {
            // Integer division forms the blocks: with eight stops, columns 0 to 11 give 0 and
            // column 12 gives 96 / 92 = 1. The gradient divides by 91 so that the last column
            // lands exactly on the last stop.
            const QColor colour =
                blocks ? palette.stops[std::min(i * n / 92, n - 1)] : abaPaletteColorAt(palette.stops, i / 91.0);
            painter.fillRect(QRectF(i, 0, 1, 16), colour);
        }
        // Painting has to be finished before the pixmap is handed to the icon.
        painter.end();
        combo->addItem(QIcon(strip), palette.name);
    }
    combo->setToolTip(QStringLiteral(
        "Choose a palette. Diverging palettes suit signed correlations; categorical palettes distinguish groups."));
}

AbaChartStyle& abaChartStyle()
{
    static AbaChartStyle style;
    return style;
}

// Only lightFigures is consulted here and in the three functions below; a custom figureBackground
// does not change the inks.
QColor abaChartInkColor()
{
    return abaChartStyle().lightFigures ? QColor(38, 48, 54) : QColor(235, 243, 248);
}

QColor abaChartMutedInkColor()
{
    return abaChartStyle().lightFigures ? QColor(95, 110, 120) : QColor(145, 164, 178);
}

QColor abaChartGridColor()
{
    return abaChartStyle().lightFigures ? QColor(205, 214, 220) : QColor(55, 66, 75);
}

QColor abaChartAxisColor()
{
    return abaChartStyle().lightFigures ? QColor(122, 134, 142) : QColor(192, 207, 216);
}

double abaFigureScale(int w, int h)
{
    // The longer side decides: 820 × 680 would give 4.99 and is capped at 4, 2048 gives 2, and
    // 5000 is raised to 1. A size of zero or less returns 4 and avoids the division.
    const int longest = std::max(w, h);
    if (longest <= 0)
        return 4.0;
    return std::clamp(4096.0 / longest, 1.0, 4.0);
}

QImage abaFigureImage(int w, int h)
{
    w = std::max(w, 1);
    h = std::max(h, 1);
    const double s = abaFigureScale(w, h);
    // Rounding up keeps the last partial pixel: 1500 × 1000 has scale 2.73, and its height of
    // 2730.67 becomes 2731 pixels.
    QImage image(static_cast<int>(std::ceil(w * s)), static_cast<int>(std::ceil(h * s)), QImage::Format_ARGB32);
    image.setDevicePixelRatio(s);
    // A new QImage holds uninitialised pixels, so each branch has to fill it. A valid
    // figureBackground wins over lightFigures; the transparent case needs the alpha channel of the
    // format chosen above.
    const AbaChartStyle& style = abaChartStyle();
    if (style.figureBackground.isValid())
        image.fill(style.figureBackground);
    else if (style.lightFigures)
        image.fill(QColor(255, 255, 255));
    else
        image.fill(Qt::transparent);
    return image;
}

QString abaNumberText(double value)
{
    if (std::fabs(value) < 1e-12)
        return QStringLiteral("0");
    // 12345.6 becomes "12346", but 123456 would become "1.2346e+05", which is why abaTickText
    // handles large values itself.
    return QString::number(value, 'g', 5);
}

QString abaTickText(double value, double step)
{
    if (std::fabs(value) >= 100000.0) {
        // One decimal more than the step's leading digit needs, within 0 to 6: step 0.05 gives 2 +
        // 1 = 3, step 2.5 gives 1 and step 250 gives 0. The floor of 1e-12 keeps a zero step out
        // of the logarithm.
        const int decimals =
            std::clamp(static_cast<int>(std::ceil(-std::log10(std::max(std::fabs(step), 1e-12)))) + 1, 0, 6);
        return QString::number(value, 'f', decimals);
    }
    return abaNumberText(value);
}

QString abaRelativeToMeanText(double x, const std::vector<double>& series)
{
    double sum = 0.0;
    double largest = 0.0;
    std::size_t count = 0;
    for (const double v : series) {
        // Gaps and infinities are left out of both the sum and the count, so they do not pull the
        // mean.
        if (!std::isfinite(v))
            continue;
        sum += v;
        largest = std::max(largest, std::fabs(v));
        ++count;
    }
    if (count == 0 || !std::isfinite(x))
        return QStringLiteral("n/a");
    const double mean = sum / static_cast<double>(count);
    // The tolerance grows with the data: for values around a million, a mean of up to 1e-6 counts
    // as zero, since it may be mere rounding residue.
    if (std::fabs(mean) <= std::max(largest, 1.0) * 1e-12)
        return QStringLiteral("n/a");
    // Dividing by the size of the mean keeps the sign of x: -2 against a mean of -8 gives
    // "-25.00%".
    return QString::number(x * 100.0 / std::fabs(mean), 'f', 2) + QLatin1Char('%');
}

QFont abaFigureFont(double points, bool bold)
{
    // Done here so that a figure font is never created before its substitute is registered.
    abaInstallFontSubstitutes();
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(points);
    if (bold)
        font.setWeight(QFont::DemiBold);
    return font;
}

void abaDrawAxes(QPainter& painter, const QRectF& plot, double xMin, double xMax, double yMin, double yMax,
                 const QString& xLabel, const QString& yLabel)
{
    // Font, pen and the rotation for the y title all change below; the matching restore returns
    // the painter to the caller as it was.
    painter.save();
    painter.setFont(abaFigureFont(9.0));
    const double left = plot.left();
    const double bottom = plot.bottom();
    const double xStep = (xMax - xMin) / 4.0;
    const double yStep = (yMax - yMin) / 4.0;
    for (int k = 0; k <= 4; ++k) {
        // One fraction serves both directions. The y position is counted up from the bottom
        // because painter coordinates grow downwards, so yMin ends up at the lower edge.
        const double f = k / 4.0;
        const double x = left + f * plot.width();
        const double y = bottom - f * plot.height();
        painter.setPen(QPen(abaChartGridColor(), 0.7, Qt::SolidLine));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, bottom));
        painter.drawLine(QPointF(left, y), QPointF(plot.right(), y));
        painter.setPen(abaChartAxisColor());
        painter.drawText(QRectF(x - 42, bottom + 8, 84, 20), Qt::AlignHCenter | Qt::AlignTop,
                         abaTickText(xMin + (xMax - xMin) * f, xStep));
        // The box runs from 18 to eight units left of the plot, so the plot's left edge must leave
        // room for the numbers: at left = 80 the box is 54 wide.
        painter.drawText(QRectF(18, y - 10, left - 26, 20), Qt::AlignRight | Qt::AlignVCenter,
                         abaTickText(yMin + (yMax - yMin) * f, yStep));
    }
    // Drawn after the loop so that the axis lines lie on top of the grid lines at the left and
    // bottom edges.
    painter.setPen(abaChartAxisColor());
    painter.drawLine(QPointF(left, bottom), QPointF(plot.right(), bottom));
    painter.drawLine(QPointF(left, plot.top()), QPointF(left, bottom));
    // An axis title is centred on its axis and as long as it needs: the plot
    // of a long, narrow grid is shorter than the title on one side.
    const QFontMetricsF metrics(painter.font());
    const double xWidth = std::max(plot.width(), metrics.horizontalAdvance(xLabel) + 8.0);
    painter.drawText(QRectF(plot.center().x() - xWidth / 2.0, bottom + 34, xWidth, 24), Qt::AlignCenter, xLabel);
    // The origin moves to the middle of the y axis before turning, so the title's rectangle can
    // simply be centred on zero.
    painter.translate(16, plot.center().y());
    painter.rotate(-90.0);
    const double yWidth = std::max(plot.height(), metrics.horizontalAdvance(yLabel) + 8.0);
    painter.drawText(QRectF(-yWidth / 2.0, -12, yWidth, 24), Qt::AlignCenter, yLabel);
    painter.restore();
}

QList<QColor> abaGroupColors()
{
    const AbaChartStyle& style = abaChartStyle();
    const std::vector<AbaPalette>& table = abaPaletteTable();
    // Every path of this function returns eight colours, which abaGroupColor relies on. An index
    // outside the table, -1 included, selects one of the fixed sets.
    if (style.groupPalette < 0 || style.groupPalette >= static_cast<int>(table.size())) {
        if (style.defaultGroupSet == 1)
            return table[16].stops;
        if (style.defaultGroupSet == 2)
            return table[17].stops;
        return mutedGroupColors();
    }
    const QList<QColor>& stops = table[static_cast<std::size_t>(style.groupPalette)].stops;
    if (stops.size() == 8)
        return stops;
    // A palette of another length is sampled at 0, 1/7 … 1, so its first and last stops are both
    // kept.
    QList<QColor> derived;
    for (int i = 0; i <= abaLastGroupColorIndex(); ++i)
        derived.append(abaPaletteColorAt(stops, i / 7.0));
    return derived;
}

QColor abaGroupColor(const QStringList& groups, const QString& group, bool byName)
{
    const QList<QColor> colors = abaGroupColors();
    if (!byName)
        return colors.front();
    qsizetype i = groups.indexOf(group);
    if (i < 0)
        i = groups.size();
    // Positions from 7 on share the eighth colour, so a long group list cannot index past the
    // colours.
    return i < abaLastGroupColorIndex() ? colors[i] : colors[abaLastGroupColorIndex()];
}

void abaInstallFontSubstitutes()
{
    // Each abaFigureFont call comes through here; the flag lets only the first one write to Qt's
    // substitution table.
    static std::once_flag once;
    std::call_once(once, [] {
        QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"));
        QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"));
    });
}

QFrame* abaCardFrame(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    // A style sheet can select the frame by this object name, so renaming it would detach such a
    // rule.
    frame->setObjectName(QStringLiteral("AbaCard"));
    return frame;
}

// The parent owns the tile and the tile owns both labels. The returned value label is for later
// setText calls and is valid only as long as the tile exists.
std::pair<QFrame*, QLabel*> abaStatTile(QWidget* parent, const QString& caption)
{
    auto* tile = new QFrame(parent);
    tile->setObjectName(QStringLiteral("AbaStatTile"));
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(2);
    auto* label = new QLabel(caption.toUpper(), tile);
    label->setObjectName(QStringLiteral("AbaStatLabel"));
    auto* value = new QLabel(QStringLiteral("--"), tile);
    value->setObjectName(QStringLiteral("AbaStatValue"));
    layout->addWidget(label);
    layout->addWidget(value);
    return {tile, value};
}

} // namespace tarvik
