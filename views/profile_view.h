#pragma once
// QtProfileView: the vertical profile (transect) of the point cloud along a
// line drawn on the 2D map. Every point within half the corridor width of the
// line is shown at its distance along the line against its elevation (or its
// height above ground), coloured like the scene, with an optional grid, a
// draggable legend and scale bar, and exports to CSV, text and PNG.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <algorithm>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class QtSceneModel;

struct ProfileSample {
    double distance = 0.0;  // along the line from A, map units
    double elevation = 0.0; // metres: elevation or height above ground
    Point point;
    std::uint64_t index = 0; // in the list the point was taken from
};

// The samples of `source` within half of `corridorWidth` of the line A-B,
// sorted by distance; empty for a line shorter than 1e-9. `keep` (optional)
// rejects points by their index; `elevationOf` turns a kept point into its
// shown elevation.
std::vector<ProfileSample> tarvikProfileSamples(const std::vector<Point>& source, const QPointF& a, const QPointF& b,
                                                double corridorWidth,
                                                const std::function<bool(const Point&, std::size_t)>& keep,
                                                const std::function<double(const Point&, std::size_t)>& elevationOf);

// Drawing stride of the profile points: every m-th sample, m = max(1, n / 400000).
std::size_t tarvikProfileDrawStride(std::size_t sampleCount);
// Scale-bar step in metres for a profile D long, and its length in pixels
// on a plot `plotWidth` wide.
double tarvikProfileScaleStep(double profileLength);
double tarvikProfileScaleBarLength(double plotWidth, double profileLength);
// Legend name of a LAS class ("Class %1" above 18).
QString tarvikProfileClassName(int cls);
// The distinct classes, and the distinct non-zero tree IDs, of the samples, ascending.
std::vector<int> tarvikProfileClasses(const std::vector<ProfileSample>& samples);
std::vector<std::uint32_t> tarvikProfileTreeIds(const std::vector<ProfileSample>& samples);
// The export texts (header and one line per sample); the text form takes the
// load transform to give x and y in real coordinates.
QByteArray tarvikProfileCsv(const std::vector<ProfileSample>& samples);
QByteArray tarvikProfileText(const std::vector<ProfileSample>& samples, double loadScale, double shiftX, double shiftY);

class QtProfileView : public QWidget {
public:
    QtProfileView(std::shared_ptr<QtSceneModel> model, QWidget* parent);

    std::shared_ptr<QtSceneModel> model;
    QPointF lineA;
    QPointF lineB;
    double corridorWidth = 4.0;
    bool hasLine = false;
    bool followSceneColours = true;
    bool showGrid = false;
    bool showScaleBar = true;
    bool showLegend = false;
    int gridColumns = 5;
    int gridRows = 5;
    QString xAxisTitle = QStringLiteral("Distance (m)");
    QString yAxisTitle = QStringLiteral("Elevation / height (m)");
    int colourMode = 1; // own mode when not following the scene
    std::vector<ProfileSample> samples;
    QColor backgroundColour{28, 31, 35};
    QColor gridColour{90, 95, 100, 110};
    QColor textColour{180, 185, 190};
    int pointSize = 1;
    QPointF legendPos{0.91, 0.16};
    QPointF scaleBarPos{0.08, 0.86};
    QRectF legendRect;
    QRectF scaleBarRect;
    int dragTarget = 0; // 0 none, 1 legend, 2 scale bar
    QPoint dragLastPos;

    void setProfileLine(const QPointF& a, const QPointF& b, double width);
    void setCorridorWidth(double width);
    void setPointSize(int size) { pointSize = std::max(1, size); update(); }
    bool hasProfile() const { return hasLine; }
    void clearProfile();
    void extractProfile();
    std::vector<Point> profilePoints() const;
    bool exportCsv(const QString& path) const;
    bool exportText(const QString& path) const;
    bool savePng(const QString& path) const;

    // The plot rectangle (70, 34, width - 150, height - 78).
    QRectF plotArea() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

} // namespace tarvik
