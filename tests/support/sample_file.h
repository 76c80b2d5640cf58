#pragma once
// The synthetic scan the demo runs on, written as a LAS/LAZ file the way a
// classified delivery comes: ground, vegetation, buildings and noise carry
// their ASPRS classes, and pulses that meet a crown return from inside it too.
// The demo's tools still find the ground themselves; the other classes let
// the tree detection keep to vegetation, as it does on delivered data.

#include <filesystem>
#include <string>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"
#include "support/synthetic_cloud.h"

namespace tarvik::test {

// The scene options of the demo sample (the generator's defaults with echoes
// from inside the crowns).
SyntheticCloudOptions sample_file_options();

// The header of a sample file: LAS 1.2, point format 1, 1 cm scale, offsets
// at the whole kilometre below the scene's origin.
las::LasHeader sample_file_header(const SyntheticCloudOptions& options);

// The record of one synthetic point in a file with `header`: position, return
// numbers, intensity, GPS time and the point's true class.
las::LasPoint sample_file_point(const SyntheticPoint& point, const las::LasHeader& header);

// Writes `cloud` with that header and those records (compressed when the
// name ends in .laz). False with a message when the file cannot be written.
bool write_sample_file(const SyntheticCloud& cloud, const std::filesystem::path& path, std::string& error);

} // namespace tarvik::test
