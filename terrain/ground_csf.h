#pragma once
// Ground method 2, the cloth simulation filter: the front that turns a cloud
// into the cloth engine's frame, runs the engine and maps its ground list into
// a ground mask. One instance per record kind; both read only x, y and z and
// give the same mask for the same coordinates.

#include <algorithm>
#include <cmath>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/cloth_filter.h"
#include "terrain/ground_params.h"

namespace tarvik {

// The engine settings of a ground classification: rigidness clamped to 1..3,
// iterations at least 1, the rest copied.
ClothSettings cloth_settings_from(const GroundParams& params);

// How far, in metres, the cloth's verdict on a point depends on the data
// around it at this cloth resolution (metres): the cloth is one elastic sheet,
// and where it hangs over gaps its particles stay movable for long and feel
// the sheet's edge from afar.
inline double csf_cloth_reach_m(double cloth_resolution)
{
    const double r = std::isfinite(cloth_resolution) && cloth_resolution > 0.0 ? cloth_resolution : 0.5;
    return std::max(50.0, 100.0 * r);
}

// Sends (10, "CSF: building inverted cloth surface") and
// (95, "CSF: cloth-to-cloud classification"); the engine's own step lines go to
// standard error, never to standard output. Records with a non-finite
// coordinate take no part and stay non-ground. Engine exceptions (bad
// resolution, memory) propagate to the caller.
GroundResult run_csf(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress);
GroundResult run_csf(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress);

} // namespace tarvik
