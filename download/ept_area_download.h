#pragma once
// The whole-area EPT download: the points of one dataset inside the download
// area as one LAZ file named after the dataset and the area, with a summary
// beside it. A complete file makes a rerun a no-op; an interrupted run leaves
// its cells in ".ept_cells" for the next one.

#include <QString>

#include <array>
#include <functional>

#include "download/ept_index.h"
#include "download/usgs3dep_records.h"

class QNetworkAccessManager;

namespace tarvik {

// What the download reads of the main window's 3DEP state.
struct Usgs3depAreaSettings {
    LonLatRings areaPolygons; // lon/lat rings; empty when the area is the box
    QString areaName;         // where the polygons came from
    QString projectCrs;       // the project's CRS text, trimmed; may be empty
    std::function<void(const QString&)> appendLog;
};

// "<project>_<W>_<S>_<E>_<N>[_polygons].laz" with 4 decimals.
QString usgs3depAreaFileName(const QString& project, const std::array<double, 4>& area, bool polygons);

bool downloadUsgsEpt(QNetworkAccessManager& manager, const Usgs3depTile& entry, const std::array<double, 4>& area,
                     double spacing, const QString& folder, const Usgs3depAreaSettings& settings, QString& outFile,
                     QString* error, const std::function<bool()>& cancelled,
                     const std::function<void(double, const QString&)>& progress);

} // namespace tarvik
