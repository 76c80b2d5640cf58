#pragma once
// The toolkit every figure of the area-based modelling window shares: the
// named colour palettes, the process-wide chart style, the high-resolution
// figure canvas, the axes with their five-step grid, number texts, group
// colours and the two small page building blocks (card frame, statistic tile).
// GUI thread only, except the palette table, which is built once thread-safely.

#include <QColor>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

class QComboBox;
class QFont;
class QFrame;
class QLabel;
class QPainter;
class QRectF;
class QWidget;

namespace tarvik {

struct AbaPalette {
    QString name;
    QList<QColor> stops; // 3 to 8 stops, in order
};

// The 18 named palettes in their fixed order; everything stores a palette by
// its index here. 0 is the default numerical palette, 9 the default
// correlation palette, 15 to 17 the categorical sets.
const std::vector<AbaPalette>& abaPaletteTable();
// The stops of the palette at `index`, clamped into the table, so that a
// combo box without a selection (-1) or a stale stored index still draws.
QList<QColor> abaPaletteStops(int index);

// The palette sampled at t (clamped to 0 … 1): 0 the first stop, 1 the last.
QColor abaPaletteColorAt(const QList<QColor>& stops, double t);
// a + (b − a) × t per channel, truncated; t clamped to 0 … 1; opaque.
QColor abaBlendColor(const QColor& a, const QColor& b, double t);

// Fills a combo box with every palette (icon strip and name), item index =
// palette index.
void abaFillPaletteCombo(QComboBox* combo);

// Categorical palettes are drawn as blocks, the others as gradients.
bool abaPaletteIsCategorical(const QString& name);

struct AbaChartStyle {
    QColor observedColor{122, 168, 216};
    QColor predictedColor{224, 147, 68};
    QColor mapHistogramColor{48, 174, 147};
    QColor trendLineColor{122, 205, 191};
    QColor referenceLineColor{236, 168, 92};
    QColor correlationNegativeColor{178, 24, 43};
    QColor correlationZeroColor{245, 245, 245};
    QColor correlationPositiveColor{33, 102, 172};
    QColor residualColor{122, 168, 216};
    QColor flaggedResidualColor{224, 90, 80};
    QColor pcaLoadingColor{231, 198, 129};
    QColor distributionMeanColor{238, 241, 245};
    std::int32_t screePalette = 0;
    // −1: the three correlation colours above instead of a palette.
    std::int32_t correlationPalette = 9;
    // −1: the fixed set chosen by defaultGroupSet.
    std::int32_t groupPalette = -1;
    // 1 Okabe–Ito, 2 Set 2, anything else the muted set.
    std::int32_t defaultGroupSet = 0;
    std::int32_t figurePalette = 0;
    bool customColors = false;
    // Figures for a light surface (white background, dark ink).
    bool lightFigures = false;
    // Background of every canvas when valid.
    QColor figureBackground;
};

// The one process-wide style; it lives in memory for the run of the program.
AbaChartStyle& abaChartStyle();

// Ink of the current figure style: titles and values, and the muted ink of
// statistics lines, legends and notes.
QColor abaChartInkColor();
QColor abaChartMutedInkColor();
QColor abaChartGridColor();
QColor abaChartAxisColor();

// Pixel scale of a canvas of logical size w × h: 4096 / max(w, h) in 1 … 4.
double abaFigureScale(int w, int h);
// A canvas of logical size w × h at that device-pixel ratio, filled with the
// style's background (transparent on the dark workspace).
QImage abaFigureImage(int w, int h);

// The figures' font "Segoe UI" at a point size, weight 600 when bold.
QFont abaFigureFont(double points, bool bold = false);

// Five grid lines per axis with their tick values, the axis lines and labels.
void abaDrawAxes(QPainter& painter, const QRectF& plot, double xMin, double xMax, double yMin, double yMax,
                 const QString& xLabel, const QString& yLabel);
// A tick value: fixed-point with decimals from the step when |value| ≥ 100000,
// else abaNumberText.
QString abaTickText(double value, double step);

// Five significant digits ('g'); anything below 1e-12 in size is "0".
QString abaNumberText(double value);
// x as a percentage of the series' mean, "n/a" when the mean is (about) zero
// or x is not finite.
QString abaRelativeToMeanText(double x, const std::vector<double>& series);

// The eight group colours of the current style.
QList<QColor> abaGroupColors();
constexpr int abaLastGroupColorIndex() { return 7; }
// The colour of a group: the first colour unless byName; then by position,
// groups from the eighth on (and unknown names) sharing the last colour.
QColor abaGroupColor(const QStringList& groups, const QString& group, bool byName);

// "Segoe UI" and "Consolas" are Windows fonts; figures name them, so the
// Linux program maps them to DejaVu once.
void abaInstallFontSubstitutes();

QFrame* abaCardFrame(QWidget* parent);
// The tile frame and its value label ("--" until the page sets it).
std::pair<QFrame*, QLabel*> abaStatTile(QWidget* parent, const QString& caption);

} // namespace tarvik
