#pragma once
// The "--point-color-check" self-check: every file of a project starts with
// its own colour mode, a file's "Color by" choice changes that file only, a
// project-wide colour change reaches every file, and removing two selected
// files removes exactly those.

#include <QString>

#include <cstdint>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// True when the source has resident points and at least one in ten of them
// carries a colour other than black.
bool tarvikSourceCarriesColours(const std::vector<Point>& points, std::uint32_t source);

bool tarvikRunPointColorCheck(TarvikMainWindow& window, const QString& first, const QString& second,
                              const QString& outputFolder);

} // namespace tarvik
