#pragma once
// Adding LAS/LAZ files to the open project as further sources, in the
// resident cloud's own transform so that layers, surfaces and the camera stay
// where they are; registering a freshly generated tile set as the project's
// streamed collection. The decisions that need no window (the vertical domain
// of added points, the merge of per-point arrays) are free functions.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;
struct DTMGrid;

// |v| of the element a full ascending sort would put at index n / 20;
// positive infinity for an empty list.
float tarvikFifthPercentileMagnitude(std::vector<float> values);

// The transform the added files are read with: the cloud's shift, scale and
// 8-bit colour choice, every column imported.
PointCloudLoadTransform tarvikAddedFilesTransform(const PointCloudLoadTransform& cloud);

// The per-point arrays of added points, and what was decided about them.
struct AddedPointValues {
    std::vector<float> elevations;  // elevation per point
    std::vector<float> ground;      // DTM ground under each point, NaN = none
    std::vector<std::uint8_t> valid; // height above ground is valid
    bool heights = false;            // the files held heights above ground
};

// Brings added points into the scene's vertical domain. With `hag` the scene
// shows heights above ground and `dtm` is usable: the files are taken to hold
// heights when the 5th-percentile magnitude of z - ground exceeds that of
// z - scale x shiftZ; elevations are normalised with the DTM. Without `hag`
// z stays, the elevation is z and the ground is sampled where a DTM exists.
AddedPointValues tarvikPrepareAddedPoints(std::vector<Point>& points, const DTMGrid& dtm, bool hag, double scale,
                                          double shiftZ);

// Adds the files as sources of the open project (hands over to the open flow
// when nothing is loaded or no global transform is recorded). `quiet` shows no
// box and no progress dialog. True when files were added.
bool tarvikAddPointCloudPaths(TarvikMainWindow& window, const QStringList& paths, const QString& label, bool quiet);

// Makes generated tiles the project's header-only streamed collection, centred
// on the tiles. Nothing changes when a tile cannot be read or opened.
bool tarvikRegisterTileCollection(TarvikMainWindow& window, const QStringList& tilePaths, const QString& projectName);

// Fills the window's hooks for adding point clouds, registering tiles and the
// Quick Clip cache services (adding files to a streamed collection, purging).
void tarvikInstallAddPointCloudHooks(TarvikMainWindow& window);

} // namespace tarvik
