// The modelling figures' toolkit: palettes, blending, the canvas, number
// texts, group colours and the palette combo.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

#include "modelling_ui/aba_chart_style.h"

namespace tarvik {
namespace {

// Restores the process-wide style after a test that changes it.
struct StyleGuard {
    // The copy is taken on construction, so the guard must be declared before the first change to
    // the style. Its destructor also runs when an ASSERT leaves the test early.
    AbaChartStyle saved = abaChartStyle();
    ~StyleGuard() { abaChartStyle() = saved; }
};

TEST(AbaChartStyle, PaletteSamplingAndBlending)
{
    const QList<QColor> three = {QColor(0, 0, 0), QColor(100, 150, 200), QColor(255, 255, 255)};
    struct Case {
        double t;
        QColor expected;
    };
    // Positions outside 0 to 1 take the nearer end and NaN takes the first stop. 0.25 lies halfway
    // between the first two stops, which gives (50, 75, 100).
    const Case cases[] = {
        {0.5, QColor(100, 150, 200)}, {-1.0, QColor(0, 0, 0)},       {2.0, QColor(255, 255, 255)},
        {0.0, QColor(0, 0, 0)},       {1.0, QColor(255, 255, 255)}, {0.25, QColor(50, 75, 100)},
        {std::numeric_limits<double>::quiet_NaN(), QColor(0, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(abaPaletteColorAt(three, c.t), c.expected) << c.t;
    EXPECT_EQ(abaBlendColor(QColor(0, 0, 0), QColor(255, 255, 255), 0.5), QColor(127, 127, 127));
    // Truncation toward zero: 127.5 going down is 127 too.
    EXPECT_EQ(abaBlendColor(QColor(255, 255, 255), QColor(0, 0, 0), 0.5), QColor(127, 127, 127));
    EXPECT_EQ(abaBlendColor(QColor(0, 0, 0), QColor(255, 255, 255), 0.999), QColor(254, 254, 254));
    // Both colours are the same, so the weight of 3.0 cannot change red, green or blue; the result
    // is opaque although both inputs have alpha 40.
    EXPECT_EQ(abaBlendColor(QColor(10, 20, 30, 40), QColor(10, 20, 30, 40), 3.0).alpha(), 255);
}

TEST(AbaChartStyle, PaletteStopsClampTheIndexIntoTheTable)
{
    const auto& table = abaPaletteTable();
    const struct {
        int index;
        std::size_t entry;
    } cases[] = {{0, 0}, {9, 9}, {17, 17}, {-1, 0}, {-40, 0}, {18, 17}, {1000, 17}};
    for (const auto& c : cases)
        EXPECT_EQ(abaPaletteStops(c.index), table[c.entry].stops) << c.index;
}

TEST(AbaChartStyle, PaletteTableHoldsTheEighteenPalettesInOrder)
{
    const auto& table = abaPaletteTable();
    ASSERT_EQ(table.size(), 18u);
    EXPECT_EQ(table[0].name, QStringLiteral("Viridis"));
    // Positions matter as well as contents: the explore page's correlation selector starts on
    // index 9 and the default group sets 1 and 2 use entries 16 and 17, so a palette inserted
    // earlier would shift them.
    EXPECT_EQ(table[9].name, QStringLiteral("Red / white / blue"));
    EXPECT_EQ(table[9].stops.front(), QColor(QStringLiteral("#b2182b")));
    EXPECT_EQ(table[16].stops.size(), 8);
    for (const AbaPalette& p : table) {
        EXPECT_GE(p.stops.size(), 3) << p.name.toStdString();
        EXPECT_LE(p.stops.size(), 8) << p.name.toStdString();
    }
    int categorical = 0;
    for (const AbaPalette& p : table)
        categorical += abaPaletteIsCategorical(p.name);
    EXPECT_EQ(categorical, 3);
}

TEST(AbaChartStyle, CanvasSizeAndRatio)
{
    struct Case {
        int w, h;
        int pw, ph;
        double ratio;
    };
    // The ratio is 4096 over the longer side, held between 1 and 4, and pixel sizes round up. For
    // 660 × 520, 4096 / 660 = 6.2 becomes 4; for 940 × 1502 the ratio is 2.727 and the width
    // 2563.4 becomes 2564.
    const Case cases[] = {
        {660, 520, 2640, 2080, 4.0},
        {940, 1502, 2564, 4096, 4096.0 / 1502.0},
        // 4096 / 4000 is still above 1: the longer side fills 4096 pixels.
        {4000, 100, 4096, 103, 4096.0 / 4000.0},
        // Longer than 4096 logical units: one pixel per unit, never less.
        {5000, 10, 5000, 10, 1.0},
    };
    for (const Case& c : cases) {
        const QImage image = abaFigureImage(c.w, c.h);
        EXPECT_EQ(image.size(), QSize(c.pw, c.ph)) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(image.devicePixelRatio(), c.ratio) << c.w << "x" << c.h;
        EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    }
}

TEST(AbaChartStyle, CanvasBackgroundFollowsTheStyle)
{
    StyleGuard guard;
    struct Case {
        bool light;
        QColor background;
        QRgb expected;
    };
    // A valid background colour wins over the light flag. With the invalid QColor() the flag
    // decides: white for light figures, fully transparent otherwise.
    const Case cases[] = {
        {false, QColor(), qRgba(0, 0, 0, 0)},
        {true, QColor(), qRgb(255, 255, 255)},
        {false, QColor(10, 20, 30), qRgb(10, 20, 30)},
        {true, QColor(10, 20, 30), qRgb(10, 20, 30)},
    };
    for (const Case& c : cases) {
        abaChartStyle().lightFigures = c.light;
        abaChartStyle().figureBackground = c.background;
        EXPECT_EQ(abaFigureImage(100, 80).pixel(5, 5), c.expected) << c.light;
    }
    // The last case leaves figureBackground at (10, 20, 30), so the ink colours below are seen to
    // follow lightFigures even with a custom background.
    abaChartStyle().lightFigures = false;
    EXPECT_EQ(abaChartInkColor(), QColor(235, 243, 248));
    abaChartStyle().lightFigures = true;
    EXPECT_EQ(abaChartInkColor(), QColor(38, 48, 54));
    EXPECT_EQ(abaChartMutedInkColor(), QColor(95, 110, 120));
}

TEST(AbaChartStyle, NumberTexts)
{
    struct Case {
        double value;
        const char* expected;
    };
    // Magnitudes as small as 1e-13 collapse to a bare 0 without a sign; the other values keep five
    // significant digits, so 1234567 turns into 1.2346e+06.
    const Case cases[] = {
        {1e-13, "0"}, {-1e-13, "0"}, {0.0, "0"}, {123.456789, "123.46"}, {1234567.0, "1.2346e+06"},
        {0.000123456, "0.00012346"}, {-2.5, "-2.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(abaNumberText(c.value), QString::fromLatin1(c.expected)) << c.value;

    // Axis ticks: large values fixed-point with decimals from the step.
    EXPECT_EQ(abaTickText(125000.0, 25000.0), QStringLiteral("125000"));
    // A step of 0.25 needs two decimals, so 100000.5 is padded to 100000.50. The small value on
    // the next line takes the short form, without padding.
    EXPECT_EQ(abaTickText(100000.5, 0.25), QStringLiteral("100000.50"));
    EXPECT_EQ(abaTickText(12.5, 0.25), QStringLiteral("12.5"));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(abaRelativeToMeanText(5.0, {10.0, 30.0}), QStringLiteral("25.00%"));
    // The mean of -20 counts by its magnitude, which keeps the percentage positive.
    EXPECT_EQ(abaRelativeToMeanText(5.0, {-10.0, -30.0}), QStringLiteral("25.00%"));
    // A zero mean has no ratio; neither has an empty series or a NaN value, and these give n/a
    // instead of a number.
    EXPECT_EQ(abaRelativeToMeanText(5.0, {0.0, 0.0, 0.0}), QStringLiteral("n/a"));
    EXPECT_EQ(abaRelativeToMeanText(5.0, {}), QStringLiteral("n/a"));
    EXPECT_EQ(abaRelativeToMeanText(nan, {10.0}), QStringLiteral("n/a"));
    // Non-finite values of the series are left out of the mean.
    EXPECT_EQ(abaRelativeToMeanText(5.0, {10.0, nan, 30.0}), QStringLiteral("25.00%"));
}

TEST(AbaChartStyle, GroupColours)
{
    StyleGuard guard;
    const auto& table = abaPaletteTable();
    // -1 means that no palette is chosen, so defaultGroupSet decides the colours until
    // groupPalette is set further down.
    abaChartStyle().groupPalette = -1;
    abaChartStyle().defaultGroupSet = 0;
    EXPECT_EQ(abaGroupColors().front(), QColor(122, 168, 216));
    abaChartStyle().defaultGroupSet = 1;
    EXPECT_EQ(abaGroupColors(), table[16].stops);
    abaChartStyle().defaultGroupSet = 2;
    EXPECT_EQ(abaGroupColors(), table[17].stops);

    abaChartStyle().groupPalette = 0; // Viridis, 6 stops: eight samples
    const QList<QColor> viridis = abaGroupColors();
    ASSERT_EQ(viridis.size(), 8);
    // Dividing by 7.0 puts sample 0 at t = 0 and sample 7 at t = 1, so both end stops appear among
    // the eight.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(viridis[i], abaPaletteColorAt(table[0].stops, i / 7.0)) << i;
    EXPECT_EQ(viridis.front(), table[0].stops.front());
    EXPECT_EQ(viridis.back(), table[0].stops.back());
    abaChartStyle().groupPalette = 16;
    EXPECT_EQ(abaGroupColors(), table[16].stops);

    const QStringList groups = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    const QList<QColor> colours = abaGroupColors();
    // With false as the last argument the position is ignored and the first colour is used; with
    // true, c at index 2 takes colours[2].
    EXPECT_EQ(abaGroupColor(groups, "c", false), colours[0]);
    EXPECT_EQ(abaGroupColor(groups, "c", true), colours[2]);
    EXPECT_EQ(abaGroupColor(groups, "g", true), colours[6]);
    EXPECT_EQ(abaGroupColor(groups, "h", true), colours[7]);
    EXPECT_EQ(abaGroupColor(groups, "i", true), colours[7]);
    EXPECT_EQ(abaGroupColor(groups, "unknown", true), colours[7]);
    // An unknown name ranks just after the known ones: index 2 here, and index 9 in the nine-name
    // list above, which is held at 7.
    EXPECT_EQ(abaGroupColor({"a", "b"}, "unknown", true), colours[2]);
}

TEST(AbaChartStyle, PaletteComboListsEveryPaletteWithItsStrip)
{
    QComboBox combo;
    abaFillPaletteCombo(&combo);
    ASSERT_EQ(combo.count(), 18);
    EXPECT_EQ(combo.iconSize(), QSize(92, 16));
    EXPECT_EQ(combo.maxVisibleItems(), 18);
    for (int i = 0; i < combo.count(); ++i)
        EXPECT_EQ(combo.itemText(i), abaPaletteTable()[static_cast<std::size_t>(i)].name);

    // A categorical strip shows eight blocks: the first and last columns
    // carry the first and last stops; a gradient's ends too.
    const QImage blocks = combo.itemIcon(16).pixmap(QSize(92, 16), 2.0).toImage();
    // At ratio 2.0 each of the 92 columns covers two pixels, so the width is 184. The ASSERT keeps
    // the pixel reads below inside the image.
    ASSERT_EQ(blocks.width(), 184);
    EXPECT_EQ(QColor(blocks.pixel(1, 10)), abaPaletteTable()[16].stops.front());
    EXPECT_EQ(QColor(blocks.pixel(182, 10)), abaPaletteTable()[16].stops.back());
    // Column 11 (pixels 22, 23) is still the first block: 11 × 8 / 92 = 0.
    EXPECT_EQ(QColor(blocks.pixel(23, 10)), abaPaletteTable()[16].stops[0]);
    // Pixel 25 is in column 12, and 12 × 8 / 92 = 1.04 gives block 1.
    EXPECT_EQ(QColor(blocks.pixel(25, 10)), abaPaletteTable()[16].stops[1]);
    const QImage gradient = combo.itemIcon(0).pixmap(QSize(92, 16), 2.0).toImage();
    EXPECT_EQ(QColor(gradient.pixel(0, 10)), abaPaletteTable()[0].stops.front());
    EXPECT_EQ(QColor(gradient.pixel(183, 10)), abaPaletteTable()[0].stops.back());
}

TEST(AbaChartStyle, AxesDrawGridAndTicks)
{
    const QImage blank = abaFigureImage(400, 300);
    // QImage shares its pixels until one copy is written to; painting detaches this one and leaves
    // blank as the reference.
    QImage image = blank;
    {
        QPainter painter(&image);
        abaDrawAxes(painter, QRectF(70, 20, 300, 220), 0.0, 10.0, 100000.0, 200000.0, QStringLiteral("x"),
                    QStringLiteral("y"));
    }
    // The x axis line lies on the bottom edge of the plot, in the axis colour.
    const double s = image.devicePixelRatio();
    // The bottom edge is 20 + 220 = 240 and x = 200 lies between 70 and 370. At ratio 4 that is
    // pixel (800, 960).
    EXPECT_EQ(QColor(image.pixel(static_cast<int>(200 * s), static_cast<int>(240 * s))).rgb(),
              QColor(192, 207, 216).rgb());
    EXPECT_NE(image, blank);
}

// The inked extent, in device-independent pixels, of a band of the image:
// along x for a band of rows, along y for a band of columns.
double inkExtent(const QImage& image, const QImage& blank, int from, int to, bool alongX)
{
    const double s = image.devicePixelRatio();
    const int length = alongX ? image.width() : image.height();
    int first = length;
    int last = -1;
    for (int along = 0; along < length; ++along)
        for (int across = static_cast<int>(from * s); across < static_cast<int>(to * s); ++across) {
            const int x = alongX ? along : across;
            const int y = alongX ? across : along;
            if (image.pixel(x, y) != blank.pixel(x, y)) {
                first = std::min(first, along);
                last = std::max(last, along);
            }
        }
    // Both end pixels count, hence the + 1: pixels 40 to 119 at ratio 4 give 80 / 4 = 20 units.
    return last < first ? 0.0 : (last - first + 1) / s;
}

TEST(AbaChartStyle, AxisTitlesLongerThanTheirAxisAreWhole)
{
    // The frame of a long, narrow prediction grid: short on one side.
    const QString xTitle = QStringLiteral("X coordinate (CRS units)");
    const QString yTitle = QStringLiteral("Y coordinate (CRS units)");
    const QFontMetricsF metrics(abaFigureFont(9.0));
    struct Case {
        QRectF plot;
        bool xShort;
    };
    for (const Case& c : {Case{QRectF(90, 90, 590, 50), false}, Case{QRectF(90, 90, 60, 450), true}}) {
        const QImage blank = abaFigureImage(900, 630);
        QImage image = blank;
        {
            QPainter painter(&image);
            abaDrawAxes(painter, c.plot, 885000.0, 885200.0, 629000.0, 630000.0, xTitle, yTitle);
        }
        // Only the titles reach these bands: left of the tick values, and
        // below the tick values of the x axis.
        const double y = inkExtent(image, blank, 4, 17, false);
        // The bottom is 140 for the first plot and 540 for the second, so the band covers rows 176
        // to 198 or 576 to 598, both inside the canvas height of 630.
        const int bottom = static_cast<int>(c.plot.bottom());
        const double x = inkExtent(image, blank, bottom + 36, bottom + 58, true);
        // The 0.85 leaves room for ink being narrower than the font's advance width, yet a title
        // cut to its short axis would still fail.
        EXPECT_GT(y, 0.85 * metrics.horizontalAdvance(yTitle)) << c.plot.height();
        EXPECT_GT(x, 0.85 * metrics.horizontalAdvance(xTitle)) << c.plot.width();
        // Either is shorter than its title on one side only.
        EXPECT_LT(c.xShort ? c.plot.width() : c.plot.height(), 0.85 * metrics.horizontalAdvance(xTitle));
    }
}

TEST(AbaChartStyle, CardAndStatTile)
{
    QWidget parent;
    EXPECT_EQ(abaCardFrame(&parent)->objectName(), QStringLiteral("AbaCard"));
    const auto [tile, value] = abaStatTile(&parent, QStringLiteral("Mean error"));
    EXPECT_EQ(tile->objectName(), QStringLiteral("AbaStatTile"));
    EXPECT_EQ(value->objectName(), QStringLiteral("AbaStatValue"));
    EXPECT_EQ(value->text(), QStringLiteral("--"));
    // abaStatTile returns the tile and the value label, so the caption has to be looked up by its
    // object name.
    auto* caption = tile->findChild<QLabel*>(QStringLiteral("AbaStatLabel"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QStringLiteral("MEAN ERROR"));
}

} // namespace
} // namespace tarvik
