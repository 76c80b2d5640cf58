#pragma once
// MixedConifer.laz with its reference segmentation (205 trees, "treeID"
// extra dimension) and the matching of detected tree tops against it, for
// the quality checks of the tree-detection methods.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/segmentation_types.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"

namespace tarvik::test {

struct ReferenceStand {
    PointCloud cloud;
    std::vector<int> ids;        // reference tree per point, 0 = none
    std::vector<float> heights;  // highest return per reference tree, index id - 1
    HeightGrid chm;              // 0.5 m canopy model of the normalised heights
    int tree_count = 0;
    // Points in 1 m buckets, for the lookup of the tree under a top.
    std::map<std::pair<long, long>, std::vector<std::size_t>> buckets;

    // The reference tree under (x, y): that of the highest point within 1 m
    // (0 when that point belongs to no tree).
    int tree_at(float x, float y) const
    {
        float best = -1e30f;
        int id = 0;
        const long bx = static_cast<long>(std::floor(x));
        const long by = static_cast<long>(std::floor(y));
        for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
                const auto it = buckets.find({bx + dx, by + dy});
                if (it == buckets.end()) continue;
                for (const std::size_t i : it->second) {
                    const Point& p = cloud.points[i];
                    if (std::hypot(p.x - x, p.y - y) > 1.0f || p.z <= best) continue;
                    best = p.z;
                    id = ids[i];
                }
            }
        return id;
    }
};

// Loads the stand; false (with a gtest failure) when the file cannot be read.
inline bool load_reference_stand(const std::filesystem::path& path, ReferenceStand& stand)
{
    std::string error;
    LasFileInfo info;
    if (!inspect_las_file(path, info, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    if (!stand.cloud.load(path, UINT64_MAX, transform, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const auto column = stand.cloud.extra_dimensions.find("treeID");
    if (column == stand.cloud.extra_dimensions.end()) {
        ADD_FAILURE() << "no treeID dimension";
        return false;
    }
    const std::vector<Point>& points = stand.cloud.points;
    stand.ids.assign(points.size(), 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double v = column->second[i];
        if (std::isfinite(v) && v > 0.0 && v < 1e6) stand.ids[i] = static_cast<int>(v);
        stand.tree_count = std::max(stand.tree_count, stand.ids[i]);
    }
    stand.heights.assign(static_cast<std::size_t>(stand.tree_count), 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (stand.ids[i] > 0)
            stand.heights[static_cast<std::size_t>(stand.ids[i] - 1)] =
                std::max(stand.heights[static_cast<std::size_t>(stand.ids[i] - 1)], points[i].z);
        stand.buckets[{static_cast<long>(std::floor(points[i].x)), static_cast<long>(std::floor(points[i].y))}]
            .push_back(i);
    }
    ChmParams chm_params;
    chm_params.resolution = 0.5f;
    stand.chm = run_chm(points, true, chm_params, {});
    return !stand.chm.empty();
}

struct DetectionQuality {
    double matched_share = 0.0; // reference trees holding exactly one detected top
    double height_rmse = 0.0;   // detected height against the reference tree's top, matched trees
    int matched = 0;
};

inline DetectionQuality detection_quality(const ReferenceStand& stand, const TreeDetectionOutput& out)
{
    std::map<int, std::vector<float>> tops;
    for (const TarvikTreeAttribute& t : out.trees) {
        const int id = stand.tree_at(t.x, t.y);
        if (id > 0) tops[id].push_back(t.HMAX);
    }
    DetectionQuality quality;
    double squares = 0.0;
    for (const auto& [id, heights] : tops) {
        if (heights.size() != 1) continue;
        ++quality.matched;
        const double d = heights[0] - stand.heights[static_cast<std::size_t>(id - 1)];
        squares += d * d;
    }
    quality.matched_share = static_cast<double>(quality.matched) / std::max(1, stand.tree_count);
    quality.height_rmse = quality.matched > 0 ? std::sqrt(squares / quality.matched) : 0.0;
    return quality;
}

} // namespace tarvik::test
