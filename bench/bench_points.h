#pragma once
// The points of the benchmark inputs in memory.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"

namespace tarvik::bench {

// The points of several files in one frame: shifted by the first file's
// lower-left corner. False, with a message on stderr, when a file cannot be
// read.
inline bool load_points_in_one_frame(const std::vector<std::filesystem::path>& paths, std::vector<Point>& points)
{
    std::string error;
    LasFileInfo info;
    if (!inspect_las_file(paths.front(), info, error)) {
        std::fprintf(stderr, "%s: %s\n", paths.front().string().c_str(), error.c_str());
        return false;
    }
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    for (const std::filesystem::path& path : paths) {
        PointCloud cloud;
        if (!cloud.load(path, UINT64_MAX, transform, error)) {
            std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
            return false;
        }
        points.insert(points.end(), cloud.points.begin(), cloud.points.end());
    }
    return true;
}

} // namespace tarvik::bench
