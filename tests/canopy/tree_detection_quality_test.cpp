#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/tree_chm_watershed.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_silva2016.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

struct Method {
    const char* name;
    std::function<TreeDetectionOutput(const std::vector<Point>&, const HeightGrid&, const DTMGrid&, bool)> run;
};

std::vector<Method> methods()
{
    return {
        {"Silva 2016", [](const auto& p, const auto& chm, const auto& dtm, bool n) {
             return segment_trees_silva2016(p, chm, dtm, n, Silva2016Params{}, {});
         }},
        {"Dalponte 2016", [](const auto& p, const auto& chm, const auto& dtm, bool n) {
             return segment_trees_dalponte2016(p, chm, dtm, n, DalponteParams{}, {});
         }},
        {"Watershed", [](const auto& p, const auto& chm, const auto& dtm, bool n) {
             return segment_trees_watershed(p, chm, dtm, n, WatershedParams{}, {});
         }},
        {"Region growing", [](const auto& p, const auto& chm, const auto& dtm, bool n) {
             return segment_trees_region_growing(p, chm, dtm, n, RegionGrowParams{}, {});
         }},
    };
}

// The reference tree under a detected top: the reference id of the highest
// point within 1 m of it (0 when that point belongs to no tree).
class ReferenceLookup {
public:
    ReferenceLookup(const std::vector<Point>& points, const std::vector<int>& ids) : points_(points), ids_(ids)
    {
        for (std::size_t i = 0; i < points.size(); ++i) buckets_[key(points[i].x, points[i].y)].push_back(i);
    }

    int at(float x, float y) const
    {
        float best = -1e30f;
        int id = 0;
        const long bx = static_cast<long>(std::floor(x));
        const long by = static_cast<long>(std::floor(y));
        for (long dy = -1; dy <= 1; ++dy) {
            for (long dx = -1; dx <= 1; ++dx) {
                const auto it = buckets_.find({bx + dx, by + dy});
                if (it == buckets_.end()) continue;
                for (const std::size_t i : it->second) {
                    const Point& p = points_[i];
                    if (std::hypot(p.x - x, p.y - y) > 1.0f || p.z <= best) continue;
                    best = p.z;
                    id = ids_[i];
                }
            }
        }
        return id;
    }

private:
    static std::pair<long, long> key(float x, float y)
    {
        return {static_cast<long>(std::floor(x)), static_cast<long>(std::floor(y))};
    }

    const std::vector<Point>& points_;
    const std::vector<int>& ids_;
    std::map<std::pair<long, long>, std::vector<std::size_t>> buckets_;
};

// Share of the reference trees that hold exactly one detected top.
double matched_share(const TreeDetectionOutput& out, const ReferenceLookup& lookup, int reference_trees)
{
    std::map<int, int> tops;
    for (const TarvikTreeAttribute& t : out.trees) {
        const int id = lookup.at(t.x, t.y);
        if (id > 0) ++tops[id];
    }
    int matched = 0;
    for (const auto& [id, count] : tops)
        if (count == 1) ++matched;
    return static_cast<double>(matched) / static_cast<double>(reference_trees);
}

// MixedConifer carries a reference segmentation of 205 trees. With default
// parameters on a 0.5 m pit-free CHM each method must find a plausible
// number of trees and match at least the share of reference trees noted per
// method one to one. The methods find 162 to 198 trees and match 78 to 88 %
// of the reference trees; the floors sit 0.1 below each method's share, so
// that they catch a broken method without holding a tuning result.
TEST(TreeDetectionQuality, MixedConiferAgainstItsReferenceTrees)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    std::string error;
    LasFileInfo info;
    ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    ASSERT_TRUE(cloud.load(path, UINT64_MAX, transform, error)) << error;
    const auto column = cloud.extra_dimensions.find("treeID");
    ASSERT_NE(column, cloud.extra_dimensions.end());
    std::vector<int> ids(cloud.points.size(), 0);
    int reference_trees = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const double v = column->second[i];
        if (std::isfinite(v) && v > 0.0 && v < 1e6) ids[i] = static_cast<int>(v);
        reference_trees = std::max(reference_trees, ids[i]);
    }
    ASSERT_EQ(reference_trees, 205);

    ChmParams chm_params;
    chm_params.resolution = 0.5f;
    const HeightGrid chm = run_chm(cloud.points, true, chm_params, {});
    ASSERT_FALSE(chm.empty());
    const ReferenceLookup lookup(cloud.points, ids);

    const std::map<std::string, double> floors = {
        {"Silva 2016", 0.73}, {"Dalponte 2016", 0.75}, {"Watershed", 0.68}, {"Region growing", 0.78}};
    for (const Method& method : methods()) {
        const TreeDetectionOutput out = method.run(cloud.points, chm, DTMGrid{}, true);
        const double share = matched_share(out, lookup, reference_trees);
        std::printf("[ quality  ] MixedConifer %-15s trees %4zu  matched one-to-one %5.1f %%\n", method.name,
                    out.trees.size(), 100.0 * share);
        EXPECT_GE(out.trees.size(), 140u) << method.name;
        EXPECT_LE(out.trees.size(), 260u) << method.name;
        EXPECT_GE(share, floors.at(method.name)) << method.name;
        // No ground return carries a tree.
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            if (cloud.points[i].classification == 2) ASSERT_EQ(out.labels[i], 0) << method.name;
    }
}

// The height-variable treetop window is a crown diameter in metres, turned
// into cells by the CHM's cell size: the same stand on a 1 m and a 0.5 m
// pit-free CHM gives nearly the same trees (203 and 202 on MixedConifer),
// where a window counted in cells finds far more tops on the finer grid
// (149 and 254 with a 5-cell window), which the second check shows.
TEST(TreeDetectionQuality, SilvaVariableWindowHoldsAcrossChmResolutions)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    std::string error;
    LasFileInfo info;
    ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    ASSERT_TRUE(cloud.load(path, UINT64_MAX, transform, error)) << error;
    Silva2016Params variable;
    ASSERT_TRUE(variable.silva_height_variable_window);
    Silva2016Params in_cells;
    in_cells.silva_height_variable_window = false;
    std::size_t variable_counts[2] = {};
    std::size_t cell_counts[2] = {};
    const float resolutions[2] = {1.0f, 0.5f};
    for (int i = 0; i < 2; ++i) {
        ChmParams chm_params;
        chm_params.resolution = resolutions[i];
        const HeightGrid chm = run_chm(cloud.points, true, chm_params, {});
        ASSERT_FALSE(chm.empty());
        variable_counts[i] = segment_trees_silva2016(cloud.points, chm, DTMGrid{}, true, variable, {}).trees.size();
        cell_counts[i] = segment_trees_silva2016(cloud.points, chm, DTMGrid{}, true, in_cells, {}).trees.size();
        std::printf("[ quality  ] MixedConifer Silva 2016 at %.1f m: variable window %zu trees, 5-cell window %zu\n",
                    resolutions[i], variable_counts[i], cell_counts[i]);
    }
    ASSERT_GT(variable_counts[0], 0u);
    ASSERT_GT(cell_counts[0], 0u);
    const double variable_ratio = static_cast<double>(variable_counts[1]) / static_cast<double>(variable_counts[0]);
    const double cell_ratio = static_cast<double>(cell_counts[1]) / static_cast<double>(cell_counts[0]);
    EXPECT_NEAR(variable_ratio, 1.0, 0.08);
    EXPECT_GT(cell_ratio, 1.3);
}

// Synthetic cone trees on sloping terrain, heights above ground taken from a
// DTM of the true terrain: every method finds every tree once and nothing
// else (the CHM leaves out noise and the building roof), and ground and noise
// returns carry no tree.
TEST(TreeDetectionQuality, SyntheticTreesWithKnownApexes)
{
    test::SyntheticCloudOptions options;
    options.tree_count = 16;
    options.density = 10.0;
    const test::SyntheticCloud truth = test::make_synthetic_cloud(options);

    std::vector<Point> raw;
    std::vector<Point> normalised;
    for (const test::SyntheticPoint& sp : truth.points) {
        Point p;
        p.x = static_cast<float>(sp.x - options.origin_x);
        p.y = static_cast<float>(sp.y - options.origin_y);
        p.z = static_cast<float>(sp.z - options.base_z);
        p.classification = sp.classification;
        raw.push_back(p);
        p.z = static_cast<float>(sp.z - truth.terrain_z(sp.x, sp.y));
        normalised.push_back(p);
    }
    DTMGrid dtm;
    dtm.cols = 101;
    dtm.rows = 101;
    dtm.cell_size = 1.0f;
    dtm.origin_x = -0.5f;
    dtm.origin_y = -0.5f;
    for (int r = 0; r < dtm.rows; ++r)
        for (int c = 0; c < dtm.cols; ++c) {
            dtm.values.push_back(static_cast<float>(truth.terrain_z(options.origin_x + c, options.origin_y + r) - options.base_z));
            dtm.valid.push_back(1);
        }
    dtm.update_range();

    std::vector<std::uint8_t> vegetation(normalised.size());
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        const std::uint8_t cls = normalised[i].classification;
        vegetation[i] = cls != test::kClassHighNoise && cls != test::kClassLowNoise && cls != test::kClassBuilding;
    }
    ChmParams chm_params;
    chm_params.resolution = 0.5f;
    const HeightGrid chm = run_chm(normalised, true, chm_params, {}, &vegetation);
    ASSERT_FALSE(chm.empty());

    for (const Method& method : methods()) {
        const TreeDetectionOutput out = method.run(raw, chm, dtm, false);
        std::vector<int> tops_per_tree(truth.trees.size(), 0);
        int unmatched = 0;
        for (const TarvikTreeAttribute& t : out.trees) {
            bool found = false;
            for (std::size_t k = 0; k < truth.trees.size(); ++k) {
                const double dx = t.x + options.origin_x - truth.trees[k].x;
                const double dy = t.y + options.origin_y - truth.trees[k].y;
                if (std::hypot(dx, dy) <= truth.trees[k].crown_radius) {
                    ++tops_per_tree[k];
                    found = true;
                    // The cones fall 2.7 m per metre from the apex and the
                    // returns lie up to 0.3 m below the surface, so the
                    // highest return of a 0.5 m cell may sit 2 m below the apex.
                    EXPECT_LE(t.HMAX, truth.trees[k].height + 0.05) << method.name;
                    EXPECT_GE(t.HMAX, truth.trees[k].height - 2.5) << method.name;
                }
            }
            if (!found) ++unmatched;
        }
        int once = 0;
        for (const int n : tops_per_tree) once += n == 1;
        std::printf("[ quality  ] synthetic   %-15s trees %4zu  one top per true tree %d/%zu, tops outside crowns %d\n",
                    method.name, out.trees.size(), once, truth.trees.size(), unmatched);
        EXPECT_EQ(once, static_cast<int>(truth.trees.size())) << method.name;
        EXPECT_EQ(unmatched, 0) << method.name;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const std::uint8_t cls = raw[i].classification;
            if (cls == test::kClassGround || cls == test::kClassLowNoise || cls == test::kClassHighNoise)
                ASSERT_EQ(out.labels[i], 0) << method.name << " point " << i;
        }
    }
}

} // namespace
} // namespace tarvik
