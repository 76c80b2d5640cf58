#pragma once
// Writing resident points back to LAS/LAZ with the header of the file the
// cloud was loaded from.
//
// Both writers carry every attribute a resident Point holds (returns, GPS
// time, scan angle, user data, point source ID, flags, scanner channel and
// colour). A class above 31, a return number above 7, a scanner channel or an
// overlap flag cannot be stored in the legacy point formats 0 to 5; the
// output then moves to LAS 1.4 and the matching format 6 to 10 rather than
// change the value. The output appears under its final name only once it was
// written completely.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"

namespace tarvik {

// Called after every 262,144 points written with (points written, points in
// total), so that an interactive caller can show progress. Runs on the
// writing thread.
using LasExportProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

inline constexpr std::uint64_t kLasExportProgressInterval = 262144;

// Writes the whole resident cloud with the point format, scales, offsets and
// every VLR of the cloud's primary source (upgraded to LAS 1.4 when a point
// needs it). Extra Bytes attributes of the source are filled from the
// resident columns of the same name; bytes without a column stay zero. z_is_height: the z values are heights above ground, so the z
// shift is not taken off. allow_subset: a cloud holding fewer points than its
// sources (a thinned cloud) may be written. tree_ids, when it holds one id
// per point, is written into the point source ID field (0 = no tree; ids above
// 65535 wrap, as the field has 16 bits), as tree products carry it.
bool export_classification_las(const PointCloud& cloud, const std::filesystem::path& output, std::string& error,
                               bool z_is_height, bool allow_subset, const LasExportProgress& progress = {},
                               const std::vector<std::uint32_t>* tree_ids = nullptr);

// Writes the given points as LAS 1.2 format 3, or LAS 1.4 format 7 when the
// source uses formats 6 to 10 or a point needs the extended layout, with the
// source's scales, offsets and CRS records only. The z shift is left out when
// the cloud holds heights above ground.
bool write_points_las(const PointCloud& cloud, const std::vector<Point>& points, const std::filesystem::path& output,
                      std::string& error);

// True when one of the points cannot be stored in formats 0 to 5 without
// losing a value.
bool points_need_extended_format(const std::vector<Point>& points);

// Format 6 to 10 that holds every field of a legacy format 0 to 5 (0 and 1
// give 6, 2 and 3 give 7, 4 gives 9, 5 gives 10); extended formats map to
// themselves.
std::uint8_t extended_point_format_for(std::uint8_t format);

} // namespace tarvik
