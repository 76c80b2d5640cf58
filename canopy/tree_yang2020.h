#pragma once
// Yang et al. 2020 tree segmentation: a marker-controlled watershed of the
// smoothed canopy raster cuts the canopy into segments; inside each segment,
// height profiles of its points along the principal horizontal axis and along
// directions rotated from it, smoothed by a natural cubic spline, give the
// tree tops, and a seeded 3D k-means shares the segment's points among them.

#include <array>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"

namespace forestseg {

// Natural cubic spline (second derivative zero at both ends) through knots
// with strictly increasing positions.
class CubicSpline {
public:
    // False, leaving the spline empty, for fewer than two knots or lists of
    // different lengths.
    bool fit(const std::vector<double>& x, const std::vector<double>& y);
    // The cubic of the interval holding t; before the first knot the first
    // interval's cubic, after the last knot the last one's.
    double evaluate(double t) const;
    bool empty() const { return x_.size() < 2; }

private:
    std::vector<double> x_;
    std::vector<double> a_;
    std::vector<double> b_;
    std::vector<double> c_;
    std::vector<double> d_;
};

// The tree tops (x, y, height) of one segment's points, highest first; empty
// when no profile direction gives a candidate. Reads the yang_ profile and
// apex fields; the angle step and bin must be positive.
std::vector<std::array<double, 3>> yang_find_apexes(const PointInputs& points,
                                                    const tarvik::ForestSegParams& params);

// The core (reads the yang_ fields). Result method key
// "YangEtAl2020_Watershed_PCA_CubicProfiles_KMeans"; crowns indexed by tree
// id. Throws std::invalid_argument for a window that is not positive and odd,
// a sigma that is not positive, or a profile angle step or bin that is not a
// positive number (a zero step would never finish the directions).
Result segment_yang2020(const Raster& raster, const PointInputs& points,
                        const tarvik::ForestSegParams& params);

} // namespace forestseg
