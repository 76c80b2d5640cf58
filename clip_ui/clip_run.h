#pragma once
// The clip run of the Clip tool: the LAZ outputs it asks of the polygon clip
// engine for boxes or vector shapes, and the engine call itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/polygon_clip.h"

namespace tarvik {

enum class ClipGeometry { Boxes, Vector };

// Boxes: per-box files "bbox_<name>.laz" or one "ALL_BOUNDING_BOXES.laz";
// vector shapes: "clip_<name>.laz" or one "ALL_POLYGONS.laz". Empty outputs
// are not kept; a point in several shapes goes into the merged file once.
ClipOutputSpec tarvikClipOutputSpec(const std::filesystem::path& folder, ClipGeometry geometry, bool separate);
// Raw elevations with no height limit, so that no point is left out.
CloudMetricsParams tarvikClipMetricsParams();

struct ClipRunResult {
    std::vector<std::filesystem::path> written;
    // Points selected summed over the shapes: a point inside two overlapping
    // shapes counts twice.
    std::uint64_t memberships = 0;
    std::string error; // empty when the engine ran through
};

ClipRunResult tarvikRunClip(const std::vector<std::filesystem::path>& inputs, const std::vector<MetricPolygon>& shapes,
                            const std::filesystem::path& folder, ClipGeometry geometry, bool separate,
                            const ClipProgress& progress = {});

} // namespace tarvik
