#pragma once
// Pieces of the forest frame-rate check that need no window: the synthetic
// stand it plants over a cloud and the median of a list of frame times.

#include <vector>

#include "canopy/tree_attributes.h"

#include "terrain/dtm_grid.h"

namespace tarvik {

// About 7,700 trees on a jittered square grid over the x and y range of a
// stand (scene frame), heights 20-45 m with crowns in proportion, the same for
// every run (a Mersenne Twister seeded with 7). Lengths are metres times
// `scale` (taken as at least 1e-6).
std::vector<TarvikTreeAttribute> tarvikFpsSyntheticStand(double minX, double minY, double maxX, double maxY,
                                                          double scale);

// The middle of a list of frame times: the element at index count / 2 once
// sorted (the upper middle for an even count); 0 for an empty list.
double tarvikFpsMedian(std::vector<double> frameTimes);

// A steep spot of the terrain for the ground views: the slope (rise over
// run), its place (scene frame) and the uphill heading in degrees clockwise
// from +y.
struct FpsSlopeSpot {
    double slope = 0.0;
    double x = 0.0;
    double y = 0.0;
    double heading = 0.0;
};

// The steepest spots of a DTM, at most three, each more than `spacing`
// (scene units) from those chosen before it, steepest first. Slopes are
// sampled on a lattice of step max(columns, rows) / 60 (at least 4 cells)
// inside the outer eighths of the grid, from each lattice cell to its
// neighbours one step east and one step north; cells outside the grid or
// without a terrain value give no spot.
std::vector<FpsSlopeSpot> tarvikFpsSlopeSpots(const DTMGrid& dtm, double spacing);

// Where the forester tries to start walking, attempt k of 12: the stand
// centre first, then six points every 60 degrees (counted from +x towards
// +y) on a ring of max(2 % of the larger side, 2) scene units, then six on a
// ring twice as wide.
void tarvikFpsWalkStart(int k, double width, double height, double centreX, double centreY, double& x, double& y);

// Whether the walked distance measures the frame rate rather than the walk: a
// walk tick never advances more than the walk's longest step, so at fewer
// frames a second than one such step a second the forester falls behind the
// clock however free its way is.
bool tarvikFpsWalkBoundByFrameRate(double framesPerSecond);

} // namespace tarvik
