#pragma once
// Completes the crown-base heights of a tree list before the virtual forest
// is drawn: taken as they are, set to a fixed share of the tree height, or
// estimated from the heights of each tree's segmented points with that share
// as the fallback for trees with too few points.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

struct DTMGrid;
struct TarvikTreeAttribute;

enum class CrownBaseMode : int {
    FromTreeList = 0,      // keep the crown bases of the tree list
    FromPointHeights = 1,  // a low percentile of the tree's crown points
    FractionOfHeight = 2,  // a fixed share of the tree height
};

// How a point's height above ground is found.
struct CrownBaseGround {
    // Elevation-domain clouds: the terrain under each point. Ignored when the
    // heights are normalised.
    const DTMGrid* terrain = nullptr;
    // The resident z values already are heights above ground.
    bool heightsNormalised = false;
    // Bit i of word i / 64 set: point i has a valid height above ground; an
    // empty list (or none) means every point is valid.
    const std::vector<std::uint64_t>* heightValid = nullptr;
    // Points lower than this (stems, understorey, ground returns that slipped
    // through) are not crown. Local frame units: 2 m times the frame's scale.
    double lowestCrownHeight = 2.0;
};

// Fewer usable points than this and a tree takes the fraction instead.
inline constexpr std::size_t kCrownBaseMinimumPoints = 20;

// Changes the crown base (CBH) and crown length (CL) of the trees in place
// and returns how many trees fell back to the fraction (counted in
// FromPointHeights mode only).
//
// FromTreeList changes nothing. Otherwise every tree with a finite height
// (HMAX) above 0 gets height x clamp(fraction, 0, 0.95); in FromPointHeights
// mode a tree with at least kCrownBaseMinimumPoints usable points instead
// gets the given height percentile (clamped to 1 ... 50) of their heights,
// read from a 128-bin histogram of height / tree height at the bin centre.
// Usable points carry the tree's label (labels[i] when labels holds one entry
// per point, else the point's own tree id), are not ground, noise or water
// (classes 2, 7, 9, 18) and stand between lowestCrownHeight and the tree
// height. The crown base is kept within 0 ... 0.99 x height.
std::size_t tarvikEstimateCrownBases(std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                                     const std::vector<std::uint32_t>& labels, const CrownBaseGround& ground,
                                     int mode, double percentile, double fraction);

} // namespace tarvik
