#pragma once
// The "--point-plot-check" self-check: forest inventory plots given as a
// vector file over a LiDAR collection. The plot (and buffer) layers must be
// drawn on the plots, the 2D map around a plot must fill and keep answering,
// the shared Clip dialog must cut circles, squares or the polygons at the
// plots, and the layers must stay on the plots after a second cloud changes
// the global shift. Verdict: "point_plot_check.txt".

#include <QColor>
#include <QString>

#include <cstdint>
#include <vector>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// One plot of the plot file, in the file's coordinates.
struct PlotRecord {
    double centreX = 0.0, centreY = 0.0;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    double radius = 0.0;
};

struct PlotFile {
    std::vector<PlotRecord> plots;
    bool points = false;  // plot centres (Point or MultiPoint), else polygons
    QString radiusField;  // empty: none
};
PlotFile tarvikReadPlotFile(const QString& path);

// The last field whose lower-cased name contains "radi" or "radu"; empty
// when none does.
QString tarvikPlotRadiusField(const QStringList& fieldNames);

// Percent of every second pixel of every second row that differs from the
// pixel at (2, 2) by more than 60 (sum over red, green and blue).
double tarvikMapCoverage(const QImage& image);
// Percent of the centre half (every second pixel and row) away from the
// map's dark background (34, 38, 42) by 5 or more.
double tarvikMapCentreCoverage(const QImage& image);

// The median of the ratios: the one at index k / 2 after sorting; 0 when
// there is none.
double tarvikPlotRatioMedian(std::vector<double> ratios);

bool tarvikRunPointPlotCheck(TarvikMainWindow& window, const QString& cloud, const QString& plots,
                             const QString& buffer, const QString& outputFolder);

} // namespace tarvik
