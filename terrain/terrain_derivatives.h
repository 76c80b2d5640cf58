#pragma once
// Raster operators that derive terrain products from a DTM: optional
// smoothing before a product is derived, slope and aspect, and shaded relief.
// All three are pure functions on the calling thread. Derivatives use Horn's
// 3 x 3 weights; a missing neighbour (beyond the grid border or invalid) takes
// the centre cell's value.

#include <cstdint>
#include <vector>

#include "terrain/dtm_grid.h"

namespace tarvik {

struct DtmSmoothingOptions {
    bool enabled = false;
    std::int32_t method = 1; // 0 mean, 1 Gaussian, 2 median, 3 bilateral (edge preserving)
    std::int32_t window = 3; // edge length in cells; clamped to 1..31 and made odd
    std::int32_t passes = 1; // clamped to 1..10
    float sigma_z = 0.5f;    // bilateral elevation sigma, elevation units
};

struct SlopeAspectGrids {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    float cell_size = 1.0f;
    std::vector<float> slope;  // degrees; 0 where not computed
    // Degrees clockwise from north of the downslope direction (the way the
    // slope faces): a plane rising to the east faces west, 270; rising to the
    // north, 180. -1 for flat cells, 0 where not computed.
    std::vector<float> aspect;
    std::vector<std::uint8_t> valid; // 1 where slope and aspect were computed
};

// An exact copy when smoothing is disabled or the grid is empty; otherwise
// the smoothed values over the valid cells (invalid cells keep theirs) with
// the value range recomputed.
DTMGrid smooth_dtm(const DTMGrid& dtm, const DtmSmoothingOptions& options);

// `z_per_xy` is the length of one z unit in horizontal units (0.3048 for
// heights in feet over metre coordinates), so that a slope is a true angle
// whatever units the DTM's heights and coordinates count in; a value that is
// not a positive number counts as 1.
SlopeAspectGrids dtm_slope_aspect(const DTMGrid& dtm, double z_per_xy = 1.0);

// Shaded relief 0..255 per input value (0 where not computed). Azimuth is
// clockwise from north, both angles in degrees. Gamma is clamped to
// [0.25, 3], the z-factor to [0.01, 100] and the ambient light to [0, 0.95].
std::vector<float> dtm_hillshade(const DTMGrid& dtm, float azimuth, float altitude, bool multidirectional,
                                 float gamma, float z_factor, float ambient);

} // namespace tarvik
