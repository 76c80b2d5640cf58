#pragma once
// The "--terrain-edge-check" self-check: the ground the 3D scene draws (and
// plants the virtual forest on) must reach the loaded cloud's full extent, so
// that trees at the data edge stand on drawn ground in the orbit view, in walk
// mode and under a flight camera. Verdict: "terrain_edge_check.txt".

#include <QColor>
#include <QString>

#include <array>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// The eight probes along a data extent (min x, min y, max x, max y) shrunk by
// 2 % of its larger side: the far corner (max, max), (min, max), (max, min),
// (min, min), then the middles of the max-x, min-x, max-y and min-y edges.
std::array<std::array<double, 2>, 8> tarvikTerrainEdgeProbes(double minX, double minY, double maxX, double maxY);

// Percentage of the samples of an image's lower half (every fourth row from
// the middle down, every fourth column) whose |dR| + |dG| + |dB| against the
// background is above 30; 0 without samples.
double tarvikLowerViewCoverage(const QImage& image, const QColor& background);

bool tarvikRunTerrainEdgeCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
