#pragma once
// The decisions of the point-cloud section of the Properties panel, apart from
// its widgets: whose colour style an item edits, the class names and quick
// class selections of the display filter, the visible-point summary and the
// check of a colour stretch.

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

// The source whose colour style an item edits: its own index for
// "cloudsource", 0 for "cloud", -1 (every source) for "cloudcollection".
std::int64_t tarvikColorTargetFor(const QString& kind, int index);

// "2  Ground" for the LAS codes 0 to 18, "Class 25" above.
QString tarvikClassLabel(int code);

// The class codes present among the points, ascending.
std::vector<int> tarvikPresentClasses(const std::vector<Point>& points);

// The class buttons: "All", "Ground", "Vegetation", "Non-ground", "Buildings",
// "Noise", "Invert", "Clear". False for an unknown name (nothing changed).
bool tarvikApplyClassSelection(std::array<bool, 256>& visible, const QString& button);

// "Visible: n / N (x.x%)", 0 % without points.
QString tarvikVisiblePointsText(std::uint64_t visible, std::uint64_t total);

// The refusal of a stretch that cannot map colours; empty when it can.
QString tarvikStretchError(int mode, double lowPercent, double highPercent, double userMin, double userMax);

} // namespace tarvik
