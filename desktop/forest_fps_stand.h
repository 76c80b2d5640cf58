#pragma once
// Pieces of the forest frame-rate check that need no window: the synthetic
// stand it plants over a cloud and the median of a list of frame times.

#include <vector>

#include "canopy/tree_attributes.h"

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

} // namespace tarvik
