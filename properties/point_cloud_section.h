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

struct CatalogSource;
struct CatalogBounds;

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

// "<b>LAS/LAZ source information</b>..." of one streamed source.
QString tarvikSourceInformationText(const CatalogSource& source);

// "<b>Streamed collection information</b>..." of a collection; the bounds
// read "Unavailable" without a catalog (null bounds).
QString tarvikCollectionInformationText(std::size_t files, std::uint64_t totalPoints, std::size_t displayed,
                                        const CatalogBounds* local, const CatalogBounds* source);

// The refusal of a stretch that cannot map colours; empty when it can.
QString tarvikStretchError(int mode, double lowPercent, double highPercent, double userMin, double userMax);

} // namespace tarvik
