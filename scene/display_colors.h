#pragma once
// The colour rules every view shares: the named colour ramps and the user's
// custom ramp, the six point colour modes, identifier colours, the polygon test
// of clipping and the percentile of the colour stretch. The 2D map, the 3D view,
// the profile and the report figures all colour through these, so they agree.
//
// The per-point functions (tarvikPointColor, tarvikColorByMode, tarvikRampColor)
// run inside parallel loops: they read tables built once behind thread-safe
// statics and never allocate.

#include <QColor>
#include <QPointF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class QtSceneModel;

// Index of the custom palette, one past the named ones.
inline constexpr int kTarvikCustomPalette = 30;
// The palette used wherever nothing else is chosen ("Height").
inline constexpr int kTarvikDefaultPalette = 14;

// One stop of the custom palette: position in [0, 1] and its colour.
using TarvikPaletteStop = std::pair<double, QColor>;

// The 30 palette names in index order.
const std::vector<QString>& tarvikPaletteNames();

// Colour of t in [0, 1] on a palette (0..29 named, 30 custom). Non-finite t
// gives grey (128, 128, 128); t and the palette index are clamped.
QColor tarvikRampColor(double t, int palette, bool reverse);

// Ramp colour of value mapped from [low, high] to [0, 1].
QColor tarvikRampColorInRange(double value, int palette, bool reverse, double low, double high);

// The five stops the custom palette starts from.
std::vector<TarvikPaletteStop> tarvikDefaultCustomPaletteStops();
// The process-wide custom palette, sorted by position. Replace it through
// tarvikSetCustomPaletteStops so that it stays sorted.
std::vector<TarvikPaletteStop>& tarvikCustomPaletteStops();
std::vector<TarvikPaletteStop> tarvikCustomPaletteCopy();
// Positions are clamped to [0, 1] and sorted; fewer than two stops leave the
// palette as it was.
void tarvikSetCustomPaletteStops(const std::vector<TarvikPaletteStop>& stops);

// The mean and the sample standard deviation (divided by n - 1, or by 1 for a
// single value) of a non-empty list: the "mean +/- k sd" colour stretches.
template <class Values>
std::pair<double, double> tarvikMeanAndStdDev(const Values& values)
{
    double sum = 0.0;
    for (const auto v : values)
        sum += static_cast<double>(v);
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (const auto v : values)
        squares += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
    return {mean, std::sqrt(squares / static_cast<double>(std::max<std::size_t>(values.size() - 1, 1)))};
}

// Colour at t on an ascending stop list; white when the list is empty.
QColor tarvikInterpolateStops(double t, const std::vector<TarvikPaletteStop>& stops);

// Colour of one point in modes 0 (RGB) to 4 (tree ID); any other mode colours
// by elevation. Mode 5 (single colour) is the caller's.
QColor tarvikColorByMode(const Point& point, int mode, double low, double high, int palette, bool reverse);

// Display colour of a point with the colour style of its source.
QColor tarvikPointColor(const QtSceneModel& model, const Point& point, double low, double high);

// The stretch ranges a drawing pass colours with: low and high of the global
// colour mode, and the elevation or intensity range of its own for sources
// whose style colours by a value the global mode does not (an intensity
// source in an elevation scene would otherwise map its intensities onto
// metres).
struct PointColorRanges {
    double low = 0.0, high = 1.0;
    bool ownElevation = false;
    double elevationLow = 0.0, elevationHigh = 1.0;
    bool ownIntensity = false;
    double intensityLow = 0.0, intensityHigh = 1.0;
};

// The ranges for one pass: low and high as the caller found them for the
// global mode; a source-only range is computed only when a current source
// style asks for it.
PointColorRanges tarvikPointColorRanges(const QtSceneModel& model, double low, double high);

// Display colour of a point with the colour style of its source and the range
// of that style's value.
QColor tarvikPointColor(const QtSceneModel& model, const Point& point, const PointColorRanges& ranges);

// A distinct colour per integer identifier (golden-angle hues); non-finite ids
// get the amber (255, 190, 30).
QColor tarvikIdColor(double id, int alpha);

// Odd-even test of (x, y) against a ring; near-duplicate vertices and a
// repeated closing vertex are dropped first, and fewer than three distinct
// vertices contain nothing.
bool tarvikPolygonContains(double x, double y, const std::vector<QPointF>& ring);

// Linear-interpolated percentile (0..100) of an ascending, non-empty list.
double tarvikPercentileSorted(const std::vector<double>& sorted, double percent);

} // namespace tarvik
