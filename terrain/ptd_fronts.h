#pragma once
// Ground method 0 over a whole cloud: the tiled run for large clouds first,
// else one progressive TIN densification engine over every point, with the
// engine's answer turned into a ground mask and the reusable ground TIN.

#include <string>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/ground_params.h"
#include "terrain/ptd_densifier.h"

namespace tarvik {

// The engine settings of a ground classification. `max_iterations` is at least
// 1, so a ground run always densifies.
PtdSettings ptd_settings_from(const GroundParams& params, std::int32_t threads, bool report_progress);

// Full `Point` records. The engine's parameter errors (std::invalid_argument)
// and run failures (std::runtime_error) propagate to the caller.
GroundResult run_ptd(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress);
// The same run, messages and failures over compact XYZ records: the same mask
// for the same coordinates.
GroundResult run_ptd(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress);
// That run without the terrain mesh, for callers that keep only the mask: the
// triangles are neither gathered nor held. The same mask and messages.
GroundResult run_ptd_mask(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                          GroundProgressCallback progress);

// Compact XYZ records. Catches every standard exception itself: it then sends
// (100, "Compact PTD failed: " + text) and returns the result as built so far,
// whose mask holds one byte per record.
GroundResult filter_ptd_xyz(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                            GroundProgressCallback progress);

// Maps the engine's densification lines into the 45 to 90 band of the caller's
// progress: iteration k fills three quarters of what remains of the band, by
// the percentage in the line. A line without a percentage keeps the previous
// value, and the value never decreases.
int ptd_progress_percent(const std::string& message, int previous);

} // namespace tarvik
