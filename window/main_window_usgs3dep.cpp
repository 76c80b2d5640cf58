// The main window's side of the USGS 3DEP download: its state lives in the
// window (it outlives the dialog), the work in the download engine.

#include <QNetworkAccessManager>

#include "download/ept_area_download.h"
#include "download/ept_search.h"
#include "download/usgs3dep_web.h"
#include "window/main_window.h"

namespace tarvik {

QString TarvikMainWindow::usgs3depProjectCrs() const
{
    QString crs = projectCrsText().trimmed();
    if (crs.isEmpty())
        crs = projectCrs.trimmed();
    if (crs.isEmpty())
        crs = firstDataCrs().trimmed();
    return crs;
}

bool TarvikMainWindow::queryUsgsTnmProducts(const std::array<double, 4>& area, QString* message)
{
    QNetworkAccessManager manager;
    return tarvik::queryUsgsTnmProducts(manager, area, usgs3depEntries, message);
}

bool TarvikMainWindow::searchUsgsEptDatasets(const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                                             QString* error)
{
    return tarvik::searchUsgsEptDatasets(area, spacing, mostRecentOnly, usgs3depAreaPolygons, usgs3depStatusHook,
                                         usgs3depEntries, error);
}

bool TarvikMainWindow::downloadUsgsEpt(const Usgs3depTile& entry, const std::array<double, 4>& area, double spacing,
                                       const QString& folder, QString& outFile, QString* error,
                                       const std::function<bool()>& cancelled,
                                       const std::function<void(double, const QString&)>& progress)
{
    QNetworkAccessManager manager;
    Usgs3depAreaSettings settings;
    settings.areaPolygons = usgs3depAreaPolygons;
    settings.areaName = usgs3depAreaName;
    settings.projectCrs = usgs3depProjectCrs();
    settings.appendLog = [this](const QString& line) { appendLog(line); };
    return tarvik::downloadUsgsEpt(manager, entry, area, spacing, folder, settings, outFile, error, cancelled,
                                   progress);
}

} // namespace tarvik
