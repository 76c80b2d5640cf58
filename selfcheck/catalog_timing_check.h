#pragma once
// The "--catalog-timing-check" self-check: one Catalog run of a workflow with
// terrain, clip metrics, grid metrics, a canopy height model and tree
// detection, in a fresh project. Around the run it checks the panel's
// tile-size hint, follows the 2D map's legend and tile badges, measures the
// run and the window's longest pause, checks the completion message, the
// optional processing report and the per-tile tree lists, and copies the
// Catalog's timing lines into "catalog_timing_check.txt".

#include <QString>
#include <QStringList>

#include <map>
#include <set>

namespace tarvik {

class TarvikMainWindow;
struct CatalogDisplayState;

// What the stage watcher has seen of the 2D map during one run.
struct CatalogMapWatch {
    int lastPercent = -1;
    int timesBack = 0;
    int highestBeforeEnd = -1;
    bool reached100BeforeEnd = false;
    std::map<QString, std::set<int>> statesByCaption;
    QString lastCaption;
    QStringList captions; // in order of appearance; a caption that returns is appended again
    int mapShots = 0;
};

// One look at the map's legend and tiles (no screenshot); nothing for an
// empty caption.
void tarvikCheckWatchCatalogMap(CatalogMapWatch& watch, const CatalogDisplayState& display);

// Whether the map followed a run that used the parallel stages: computed
// tiles wait for collection while tiles are processed, collected tiles wait
// for the final products, none is green before the end, all are green and the
// caption tells the workflow is complete at the end.
bool tarvikCatalogStageOrderHolds(const CatalogMapWatch& watch, const CatalogDisplayState& now);

bool tarvikRunCatalogTimingCheck(TarvikMainWindow& window, const QString& input, const QString& polygonFile,
                                 const QString& nameField, double tileSize, int tilesAtOnce,
                                 const QString& outputFolder);

} // namespace tarvik
