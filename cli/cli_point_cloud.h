#pragma once
// The whole-file point loader of the console tools that work on resident
// points (ground, DTM).

#include <filesystem>
#include <string>

#include "pointcloud/load_transform.h"

namespace tarvik {

class PointCloud;

// Loads every point of the file, with the classification and neither colour nor
// intensity, shifted by minus the centre of the header extent. The transform
// used is left in `transform` for converting results back to file coordinates.
// COPC files are read record by record, so the i-th point is the i-th record of
// the file as it is for every other input.
bool load_cli_point_cloud(const std::filesystem::path& input, PointCloud& cloud, PointCloudLoadTransform& transform,
                          std::string& error);

} // namespace tarvik
