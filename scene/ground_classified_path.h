#pragma once
// Where a ground classification of the loaded cloud is offered to be saved.

#include <QString>

#include "pointcloud/point_cloud.h"

namespace tarvik {

// "<folder of the first source>/<its stem>_ground_classified.laz"; without a
// source path "<home>/Tarvik_ground_classified.laz".
QString tarvikGroundClassifiedPath(const PointCloud& cloud);

} // namespace tarvik
