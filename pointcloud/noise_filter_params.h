#pragma once
// Settings of noise removal: a point is noise when it has too few neighbours
// within a radius, or lies outside the enabled Z limits. The record is shared
// by the tool, the workflow node and the Catalog tile stages; the defaults
// live here and nowhere else.

#include <cstdint>

namespace tarvik {

struct NoiseFilterParams {
    bool use_spatial = true;        // apply the neighbour-count test
    double radius = 1.0;            // neighbour search radius
    std::int32_t min_neighbors = 2; // fewest neighbours within `radius` for a point to stay
    bool use_min_z = false;
    bool use_max_z = false;
    double min_z = 0.0;
    double max_z = 80.0;
    std::int32_t noise_class = 7; // LAS class given to noise points (low noise)
};

} // namespace tarvik
