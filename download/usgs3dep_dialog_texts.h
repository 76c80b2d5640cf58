#pragma once
// What the 3DEP download dialog says about the found entries and the tile
// plan: the project choice, the selection and plan summaries, the outcome of
// Find data and the large-area warning. Plain functions of the records, so
// the wording is tested without a window.

#include <QString>

#include <array>
#include <utility>
#include <vector>

#include "download/usgs3dep_records.h"

namespace tarvik {

// The point spacing (metres) of a density choice: 0 all points, 0.35 about
// 8 points/m2, 0.7 about 2 points/m2; other indices are clamped.
double usgs3depSpacingForDensity(int index);

// The items of the Project choice: (label, project filter); the first is
// "All projects (<n> tiles)" with an empty filter.
std::vector<std::pair<QString, QString>> usgs3depProjectChoiceItems(const std::vector<Usgs3depTile>& entries);

// The number of distinct projects.
int usgs3depProjectCount(const std::vector<Usgs3depTile>& entries);

// "<k> of <n> tile(s) selected, <x> GB to download; <y> GB free on the disk."
// (free bytes below 0: not known).
QString usgs3depSelectionSummary(const std::vector<Usgs3depTile>& entries, double freeBytes);

// The tile-plan label; empty when tiles are off.
QString usgs3depPlanSummary(const Usgs3depPlan& plan, bool tiled);

// Whether an area of these points must be downloaded as tiles.
bool usgs3depNeedsTiles(const std::vector<Usgs3depTile>& entries);

// The status after a search of the cloud-optimised source that found entries.
QString usgs3depCloudFoundText(const std::vector<Usgs3depTile>& entries, bool tiles);
// The status after a whole-file search, an empty result or a failure.
QString usgs3depFilesFoundText(const std::vector<Usgs3depTile>& entries, bool ok, const QString& error);
// The log line of a search.
QString usgs3depSearchLogLine(const std::vector<Usgs3depTile>& entries, const std::array<double, 4>& box,
                              const QString& error);
// The large-area warning, or empty when the area is not large.
QString usgs3depLargeAreaText(const std::array<double, 4>& box, double points, double freeBytes);

} // namespace tarvik
