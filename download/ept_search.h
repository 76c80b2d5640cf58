#pragma once
// Which cloud-optimised 3DEP datasets cover an area, newest first, and how
// many points each would give there: counted from the octree hierarchy for
// small searches, estimated from the dataset's total for large ones.

#include <QString>

#include <array>
#include <functional>
#include <vector>

#include "download/ept_index.h"
#include "download/usgs3dep_records.h"

namespace tarvik {

// Searches larger than this (square degrees) or with more candidates than
// kEptCountModeMaxCandidates estimate instead of counting.
inline constexpr double kEptCountModeMaxArea = 0.1;
inline constexpr int kEptCountModeMaxCandidates = 12;

// Fills `entries` (cleared first). False only when the coverage list cannot
// be had; `error` then carries its text.
bool searchUsgsEptDatasets(const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                           const LonLatRings& areaPolygons, const std::function<void(const QString&)>& statusHook,
                           std::vector<Usgs3depTile>& entries, QString* error);

} // namespace tarvik
