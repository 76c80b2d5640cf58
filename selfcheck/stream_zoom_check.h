#pragma once
// The "--stream-3d-zoom-check" self-check: a streamed tile collection in the
// 3D view, its first display and overview timed, then three zooms onto the
// collection's centre, each of which must keep the centre's point density and
// keep the window responding.

#include <QString>

#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// Points per square metre of the resident points within `half` of the centre
// on both axes (edges included); 0 for a half side that is not above 0.
double tarvikCentreDensity(const std::vector<Point>& points, double centreX, double centreY, double half);

bool tarvikRunStream3DZoomCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder);

} // namespace tarvik
