// The fit diagnostic figures: canvas sizes, the histogram's whole-number
// y scale, importance ordering by magnitude, and the figures' empty forms.

#include <gtest/gtest.h>

#include <QImage>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_fit_figures.h"

namespace tarvik {
namespace {

// Paints the diagnostic charts straight into images, without a window, and checks them by logical
// size and by single pixels. Both helpers divide out or multiply in the image's device pixel
// ratio, so the tests can work in the chart's own coordinates whatever resolution it is painted
// at. The pixel positions repeat the margins and plot sizes of the painting code, so a change of
// layout there has to be carried over here.
QSize logicalSize(const QImage& image)
{
    return (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
}

QColor at(const QImage& image, double x, double y)
{
    const double s = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * s), static_cast<int>(y * s));
}

TEST(AbaFitFigures, CanvasSizes)
{
    const std::vector<double> v = {1, 2, 3};
    // The requested 300 × 280 is raised to 660 × 520, while the larger 760 × 570 below is kept.
    EXPECT_EQ(logicalSize(abaPaintObservedVsPredicted(v, v, 1, 0, 0, QStringLiteral("t"), 300, 280, QStringLiteral("y"))),
              QSize(660, 520));
    EXPECT_EQ(logicalSize(abaPaintObservedVsPredicted(v, v, 1, 0, 0, QStringLiteral("t"), 760, 570, QStringLiteral("y"))),
              QSize(760, 570));
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("m" + std::to_string(i));
    EXPECT_EQ(logicalSize(abaPaintImportance(ten, std::vector<double>(10, 1.0), QStringLiteral("t"), QString())),
              QSize(940, 530));
    EXPECT_EQ(logicalSize(abaPaintImportance({"a", "b", "c"}, {1, 2, 3}, QStringLiteral("t"), QString())), QSize(940, 340));
    EXPECT_EQ(logicalSize(abaPaintHistogram(v, QStringLiteral("y"), QStringLiteral("t"), Qt::red)), QSize(620, 440));
    EXPECT_EQ(logicalSize(abaPaintPredictionDensities(v, v, QStringLiteral("y"))), QSize(780, 500));
    // Empty diagnostics still return a canvas of the full size.
    EXPECT_EQ(logicalSize(abaPaintResidualsVsFitted(tarvik_aba::OlsDiagnostics{})), QSize(620, 440));
}

TEST(AbaFitFigures, HistogramScaleAndBars)
{
    // The top is the count rounded up to a multiple of 4 and is at least 4: 5 gives 8 and 0 gives
    // 4.
    const int cases[][2] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}};
    for (const auto& c : cases)
        EXPECT_EQ(abaHistogramTop(c[0]), c[1]) << c[0];
    // One value: every count in bin 8 over value ± 0.5, y maximum 4.
    const QImage one = abaPaintHistogram({7, 7}, QStringLiteral("y"), QStringLiteral("t"), QColor(200, 0, 0));
    // 16 bins share 510 px, 31.875 px each, so bin 8 starts at x = 80 + 255 = 335 and is sampled
    // at 340.
    const double binWidth = 510.0 / 16.0;
    // Two of four is half the plot height.
    EXPECT_EQ(at(one, 80 + 8 * binWidth + 5, 368 - 130), QColor(200, 0, 0));
    EXPECT_NE(at(one, 80 + 8 * binWidth + 5, 368 - 150), QColor(200, 0, 0));
    // Just 8 px above the base line, even a low bar in bin 7 would show here.
    EXPECT_NE(at(one, 80 + 7 * binWidth + 5, 360), QColor(200, 0, 0));
}

TEST(AbaFitFigures, ImportanceRanksByMagnitude)
{
    // The style is shared by the charts, so a copy is kept and put back at the end; palette 0
    // matches the table entry read below.
    AbaChartStyle saved = abaChartStyle();
    abaChartStyle().figurePalette = 0;
    // 2, −5, 5 sort as −5, 5, 2: two full bars, then a shorter one.
    const QImage image = abaPaintImportance({"a", "b", "c"}, {2, -5, 5}, QStringLiteral("t"), QStringLiteral("coefficient"));
    const double e = (340 - 95 - 85) / 3.0;
    const QList<QColor>& stops = abaPaletteTable()[0].stops;
    // The axis ends at 5.75 for a largest magnitude of 5, so a full bar is about 452 px long,
    // measured from x = 235.
    const double full = 5.0 / 5.75 * 520;
    EXPECT_EQ(at(image, 235 + full - 3, 85 + 0.5 * e), abaPaletteColorAt(stops, 1.0));
    EXPECT_EQ(at(image, 235 + full - 3, 85 + 1.5 * e), abaPaletteColorAt(stops, 1.0));
    // The colour follows the share of the largest magnitude, 2 / 5 = 0.4, and the bar is about 181
    // px long.
    EXPECT_EQ(at(image, 235 + 2.0 / 5.75 * 520 - 3, 85 + 2.5 * e), abaPaletteColorAt(stops, 0.4));
    EXPECT_NE(at(image, 235 + full - 3, 85 + 2.5 * e), abaPaletteColorAt(stops, 0.4));
    abaChartStyle() = saved;
}

TEST(AbaFitFigures, MismatchedSeriesDrawNoPlot)
{
    // Observed and predicted of different lengths: no axes in the plot area.
    const QImage image =
        abaPaintObservedVsPredicted({1, 2, 3}, {1, 2}, 0, 0, 0, QStringLiteral("t"), 300, 280, QStringLiteral("y"));
    // Alpha 0 means nothing was painted at that point. The grid starts below and to the right of
    // the canvas edge, leaving the title out of the check.
    for (int x = 90; x < 400; x += 7)
        for (int y = 100; y < 400; y += 7)
            ASSERT_EQ(at(image, x, y).alpha(), 0) << x << "," << y;
    const QImage residuals = abaPaintResiduals({1, 2}, {1}, QStringLiteral("t"));
    for (int x = 0; x < 620; x += 11)
        for (int y = 0; y < 440; y += 11)
            ASSERT_EQ(at(residuals, x, y).alpha(), 0);
}

} // namespace
} // namespace tarvik
