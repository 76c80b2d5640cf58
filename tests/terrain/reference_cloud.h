#pragma once
// A real file whose own ground class is the reference for the ground filters,
// with each point's height above the nearest reference ground point.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/point.h"

namespace tarvik::test {

struct ReferenceCloud {
    std::vector<Point> points;
    std::vector<bool> reference_ground;
    // Height above the nearest reference ground point within 4 m; NaN when none.
    std::vector<float> height_above_reference;
};

inline bool load_reference_cloud(const std::filesystem::path& path, ReferenceCloud& cloud, std::string& error)
{
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        error = reader.get_error();
        return false;
    }
    const las::LasHeader& h = reader.header();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point()) {
            error = reader.get_error();
            return false;
        }
        const las::LasPoint& lp = reader.point();
        Point p;
        // Local frame: shifted to the south-west corner, as the loaders do.
        p.x = static_cast<float>(lp.x * h.scale_x + h.offset_x - h.min_x);
        p.y = static_cast<float>(lp.y * h.scale_y + h.offset_y - h.min_y);
        p.z = static_cast<float>(lp.z * h.scale_z + h.offset_z);
        p.classification = lp.classification;
        cloud.points.push_back(p);
        cloud.reference_ground.push_back(lp.classification == 2);
    }

    // Nearest reference ground point from a 2 m bucket grid.
    const float cell = 2.0f;
    const int cols = static_cast<int>((h.max_x - h.min_x) / cell) + 1;
    const int rows = static_cast<int>((h.max_y - h.min_y) / cell) + 1;
    std::vector<std::vector<std::size_t>> buckets(static_cast<std::size_t>(cols) * rows);
    const auto col_of = [&](float v) { return std::min(cols - 1, std::max(0, static_cast<int>(v / cell))); };
    const auto row_of = [&](float v) { return std::min(rows - 1, std::max(0, static_cast<int>(v / cell))); };
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud.reference_ground[i])
            buckets[static_cast<std::size_t>(row_of(cloud.points[i].y)) * cols + col_of(cloud.points[i].x)]
                .push_back(i);
    cloud.height_above_reference.assign(cloud.points.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const Point& p = cloud.points[i];
        const int c0 = col_of(p.x), r0 = row_of(p.y);
        float best = 4.0f;
        for (int r = std::max(0, r0 - 2); r <= std::min(rows - 1, r0 + 2); ++r)
            for (int c = std::max(0, c0 - 2); c <= std::min(cols - 1, c0 + 2); ++c)
                for (const std::size_t j : buckets[static_cast<std::size_t>(r) * cols + c]) {
                    const float d = std::hypot(cloud.points[j].x - p.x, cloud.points[j].y - p.y);
                    if (j != i && d <= best) {
                        best = d;
                        cloud.height_above_reference[i] = p.z - cloud.points[j].z;
                    }
                }
    }
    return true;
}

// The reference cloud of a file, loaded once per test program: the quality
// tests of several methods score against the same files. Null with `error`
// set when the file cannot be read. Test bodies run on one thread.
inline const ReferenceCloud* shared_reference_cloud(const std::filesystem::path& path, std::string& error)
{
    static std::map<std::filesystem::path, std::unique_ptr<ReferenceCloud>> loaded;
    std::unique_ptr<ReferenceCloud>& cloud = loaded[path];
    if (!cloud) {
        auto fresh = std::make_unique<ReferenceCloud>();
        if (!load_reference_cloud(path, *fresh, error)) {
            loaded.erase(path);
            return nullptr;
        }
        cloud = std::move(fresh);
    }
    return cloud.get();
}

} // namespace tarvik::test
