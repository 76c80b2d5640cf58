// The explore step's figures: canvas sizes, sampled cell and bar colours,
// the scree's ten-bar limit, the biplot's twelve vectors and the density
// panel's rules for tiny and many groups.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_exploration_figures.h"

namespace tarvik {
namespace {

struct StyleGuard {
    AbaChartStyle saved = abaChartStyle();
    ~StyleGuard() { abaChartStyle() = saved; }
};

QSize logicalSize(const QImage& image)
{
    return (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
}

// The colour at a logical point of a high-resolution canvas.
QColor at(const QImage& image, double x, double y)
{
    const double s = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * s), static_cast<int>(y * s));
}

tarvik_aba::CorrelationMatrix matrix(const std::vector<std::string>& names, const std::vector<double>& values)
{
    tarvik_aba::CorrelationMatrix m;
    m.names = names;
    m.values = values;
    m.n = 10;
    return m;
}

TEST(AbaExplorationFigures, CorrelationMatrixSizeAndCellColours)
{
    StyleGuard guard;
    abaChartStyle().correlationPalette = -1;
    // Short names keep the label column at its 70-unit minimum.
    const auto two = matrix({"a", "b"}, {1.0, -0.5, -0.5, 1.0});
    const QImage image = abaPaintCorrelationMatrix(two);
    EXPECT_EQ(logicalSize(image), QSize(120 + 70 + 28, 120 + 180));
    const AbaChartStyle& style = abaChartStyle();
    // Cell corners carry the fill only: r = 1 on the diagonal, −0.5 off it.
    EXPECT_EQ(at(image, 70 + 2, 108 + 2), style.correlationPositiveColor);
    EXPECT_EQ(at(image, 70 + 60 + 2, 108 + 60 + 2), style.correlationPositiveColor);
    EXPECT_EQ(at(image, 70 + 60 + 2, 108 + 2),
              abaBlendColor(style.correlationZeroColor, style.correlationNegativeColor, 0.5));
    EXPECT_TRUE(abaPaintCorrelationMatrix(tarvik_aba::CorrelationMatrix{}).isNull());

    const auto three = matrix({"a", "b", "c"}, std::vector<double>(9, 0.0));
    EXPECT_EQ(logicalSize(abaPaintCorrelationMatrix(three)), QSize(180 + 70 + 28, 180 + 180));
}

TEST(AbaExplorationFigures, RankedCorrelationBarsByMagnitude)
{
    // a: r −0.8, b: r 0.3 with the response y.
    const auto m = matrix({"a", "b", "y"}, {1.0, 0.1, -0.8, 0.1, 1.0, 0.3, -0.8, 0.3, 1.0});
    const QImage image = abaPaintRankedCorrelation(m, QStringLiteral("y"), 99);
    EXPECT_EQ(logicalSize(image), QSize(580, 2 * 34 + 150));
    // The palette index is clamped to the last palette.
    const QList<QColor>& stops = abaPaletteTable().back().stops;
    // The first bar is |−0.8| long, the second 0.3.
    EXPECT_EQ(at(image, 198 + 292 * 0.8 - 3, 40 + 16), abaPaletteColorAt(stops, 0.8));
    EXPECT_EQ(at(image, 198 + 292 * 0.3 - 3, 74 + 16), abaPaletteColorAt(stops, 0.3));
    EXPECT_EQ(at(image, 198 + 292 * 0.3 + 40, 74 + 16).alpha(), 0);
    EXPECT_EQ(logicalSize(abaPaintRankedCorrelation(matrix({"y"}, {1.0}), QStringLiteral("y"), 0)), QSize(580, 150));
}

TEST(AbaExplorationFigures, ScreeShowsAtMostTenComponents)
{
    StyleGuard guard;
    tarvik_aba::PcaResult pca;
    pca.explained.assign(12, 100.0 / 12.0);
    pca.explained[0] = 50.0;
    const QImage image = abaPaintScree(pca);
    EXPECT_EQ(logicalSize(image), QSize(540, 400));
    const QList<QColor>& stops = abaPaletteTable()[0].stops;
    // Ten slots of 44 units; bar 10 (i = 9) is the last, tinted at 0.8.
    EXPECT_EQ(at(image, 68 + 9 * 44 + 10, 340), abaPaletteColorAt(stops, 0.25 + 0.55));
    EXPECT_EQ(at(image, 68 + 10 * 44 + 2, 340).alpha(), 0);
    // PC1 at 50 % is 144 units tall.
    EXPECT_EQ(at(image, 68 + 10, 342 - 140), abaPaletteColorAt(stops, 0.25));

    // Two components: slots of 220, bars 212 wide.
    pca.explained = {70.0, 30.0};
    const QImage two = abaPaintScree(pca);
    EXPECT_EQ(at(two, 68 + 6 + 211, 340), abaPaletteColorAt(stops, 0.25));
    EXPECT_EQ(at(two, 68 + 6 + 213, 340).alpha(), 0);
}

TEST(AbaExplorationFigures, BiplotDrawsTwelveVectors)
{
    tarvik_aba::PcaResult pca;
    const int k = 13;
    for (int j = 0; j < k; ++j)
        pca.names.push_back("m" + std::to_string(j));
    pca.explained = {60.0, 40.0};
    // Every vector climbs by the same PC2 loading and spreads along PC1.
    pca.loadings.assign(2, std::vector<double>(k, 0.0));
    for (int j = 0; j < k; ++j) {
        pca.loadings[0][j] = -0.9 + 0.15 * j;
        pca.loadings[1][j] = 0.5;
    }
    pca.scores = {{-1.0, -1.0}, {1.0, 1.0}, {0.5, -0.5}};
    const QImage image = abaPaintPcaBiplot(pca);
    EXPECT_EQ(logicalSize(image), QSize(820, 680));
    const QColor loading = abaChartStyle().pcaLoadingColor;
    // Half way along each vector, where no label or point lies.
    const auto middle = [&](int j) {
        return QPointF(80 + 205 + 0.41 * 205 * pca.loadings[0][j], 82 + 205 - 0.41 * 205 * 0.5);
    };
    EXPECT_EQ(at(image, middle(11).x(), middle(11).y()), loading);
    EXPECT_NE(at(image, middle(12).x(), middle(12).y()), loading);

    tarvik_aba::PcaResult empty;
    EXPECT_EQ(logicalSize(abaPaintPcaBiplot(empty)), QSize(820, 680));
}

tarvik_aba::Table groupedTable(const std::vector<std::pair<std::string, std::string>>& rows)
{
    tarvik_aba::Table table;
    table.columns = {"v", "g"};
    for (const auto& [v, g] : rows)
        table.rows.push_back({v, g});
    return table;
}

// Whether a curve's fill shows inside the density plot: the grid and axes
// are near-grey, the viridis group colours are not.
bool curveDrawn(const QImage& image)
{
    for (int x = 104; x < 566; x += 2)
        for (int y = 300; y < 362; y += 2)
            if (at(image, x, y).alpha() > 0 && at(image, x, y).hsvSaturation() > 120)
                return true;
    return false;
}

TEST(AbaExplorationFigures, GroupDensitiesNeedTwoValuesPerGroup)
{
    StyleGuard guard;
    abaChartStyle().groupPalette = 0;
    // Groups of one value each: axes and footnote, no curve.
    const auto singles = groupedTable({{"1", "a"}, {"2", "b"}, {"3", "c"}});
    const QImage lonely = abaPaintGroupDensities(singles, QStringLiteral("v"), QStringLiteral("g"), QStringLiteral("v"), {});
    EXPECT_EQ(logicalSize(lonely), QSize(620, 440));
    EXPECT_FALSE(curveDrawn(lonely));
    const auto pairs = groupedTable({{"1", "a"}, {"2", "a"}, {"3", "b"}, {"3.5", "b"}});
    EXPECT_TRUE(curveDrawn(abaPaintGroupDensities(pairs, QStringLiteral("v"), QStringLiteral("g"), QStringLiteral("v"), {})));
    // Without a grouping column every row is one group.
    EXPECT_TRUE(curveDrawn(abaPaintGroupDensities(singles, QStringLiteral("v"), QString(), QStringLiteral("v"), {})));
    // Nine groups pool the eighth and ninth: two values each then make a curve
    // in the last group colour, which the singles alone would not.
    std::vector<std::pair<std::string, std::string>> nine;
    for (int g = 0; g < 9; ++g)
        nine.emplace_back(std::to_string(g), "g" + std::to_string(g));
    const QImage pooled = abaPaintGroupDensities(groupedTable(nine), QStringLiteral("v"), QStringLiteral("g"),
                                                 QStringLiteral("v"), {});
    EXPECT_TRUE(curveDrawn(pooled));
    const QImage missing = abaPaintGroupDensities(singles, QStringLiteral("w"), QString(), QStringLiteral("w"), {});
    EXPECT_FALSE(curveDrawn(missing));
}

TEST(AbaExplorationFigures, GaussianKernelDensity)
{
    const double peak = 1.0 / std::sqrt(2.0 * 3.14159265358979323846);
    EXPECT_NEAR(abaGaussianKde({0.0}, 1.0, 0.0), peak, 1e-15);
    EXPECT_NEAR(abaGaussianKde({0.0, 2.0}, 2.0, 1.0), std::exp(-0.125) * peak / 2.0, 1e-15);
    EXPECT_EQ(abaGaussianKde({}, 1.0, 0.0), 0.0);
    EXPECT_EQ(abaGaussianKde({1.0}, 0.0, 1.0), 0.0);
}

} // namespace
} // namespace tarvik
