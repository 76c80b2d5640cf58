#pragma once
// Point loading of the console tools: the frame their points are held in and
// the whole-file loader of the tools that work on resident points (ground, DTM).

#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las_loading.h"
#include "pointcloud/load_transform.h"

namespace tarvik {

class PointCloud;

// The frame of the console tools' resident and support points: shifted by
// minus the centre of the header extent, at scale 1, so single-precision
// coordinates keep their detail; classification imported, colour and
// intensity not.
PointCloudLoadTransform cli_centred_transform(const LasFileInfo& info);

// Loads every point of the file in the frame of cli_centred_transform. The
// transform used is left in `transform` for converting results back to file
// coordinates.
// COPC files are read record by record, so the i-th point is the i-th record of
// the file as it is for every other input.
bool load_cli_point_cloud(const std::filesystem::path& input, PointCloud& cloud, PointCloudLoadTransform& transform,
                          std::string& error);

// The CRS text the products of these sources carry: the CRS the first source
// declares (las_path_crs_text); empty when it declares none. A first source
// without one, and a later source that declares another CRS, are named in a
// warning line on standard error; no CRS is ever made up.
std::string cli_source_crs(const std::vector<std::filesystem::path>& sources);

// The warning line of a source (point cloud or raster) that declares no CRS:
// its products carry none.
void cli_warn_no_crs(const std::filesystem::path& source);

} // namespace tarvik
