#pragma once
// The "--animation-check" self-check: on a real forest cloud it drives the
// Animation button, the Spin window (speed, directions, centre, video), the
// virtual forest while spinning, and the Flight Through window (drawing a
// path on the 2D map, the height profile and its panel, the preview, the
// video, line and waypoint shapefiles as paths, saving and reading back, the
// default height and its canopy note), and writes "animation_check.txt".

#include <QImage>
#include <QPointF>
#include <QString>

#include <array>
#include <utility>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// The share of an image that differs from its background (the pixel at
// (2, 2)) by more than 40 in the sum of the channel differences, from every
// second sample of every second row; 0 for a null image.
double tarvikAnimDrawnFraction(const QImage& image);
// Samples at x, y = 0, step, 2 step, ... whose 32-bit RGB values differ; 0
// when the sizes differ.
long long tarvikAnimChangedSamples(const QImage& a, const QImage& b, int step);
// The files "frame_*.png" of a folder (not folders); 0 without the folder.
int tarvikAnimCountFrameFiles(const QString& folder);
// True when one of the 29 pixels from (x, y - 14) to (x, y + 14) (widget
// units, device pixels by `ratio`) has the blue of the camera line.
bool tarvikAnimHasCameraLine(const QImage& image, double ratio, double x, double y);
// The point at fractions (fx, fy) of an extent (min x, min y, min z, max x, max y, max z).
QPointF tarvikAnimExtentPoint(const std::array<double, 6>& extent, double fx, double fy);
// The test tree model: a cone of 11 vertices and 10 triangles, 1 unit high,
// as the lines of a Wavefront OBJ file.
QString tarvikAnimTreeModelText();

// A shapefile of line strings (`lines`) or points (the first point of each
// feature) with real fields (width 12, precision 3) named by the first
// feature's attributes; coordinates already in project units. `crsText`
// empty: no spatial reference. False when the file was not made.
bool tarvikAnimWriteShapefile(const QString& path, bool lines, const std::vector<std::vector<QPointF>>& geometries,
                              const std::vector<std::vector<std::pair<QString, double>>>& attributes,
                              const QString& crsText);

bool tarvikRunAnimationCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder);

} // namespace tarvik
