#pragma once
// The "--catalog-replace-check" self-check: a project whose point clouds are
// all removed and replaced by another file gets a Catalog plan and a 2D map
// of the new file only.

#include <QString>

#include <array>

namespace tarvik {

class TarvikMainWindow;

// True when the tile centre (file coordinates) lies within the header extent
// (min x, min y, max x, max y) widened by 50 on every side, edges included.
bool tarvikTileCentreOnFile(double x, double y, const std::array<double, 4>& headerExtent);

bool tarvikRunCatalogReplaceCheck(TarvikMainWindow& window, const QString& firstCloud, const QString& replacement,
                                  const QString& outputFolder);

} // namespace tarvik
