// A tile read with its buffer out of a larger cloud classifies its core as
// the whole cloud does, also where the collection's outline is stepped, so
// that the tile's own box ends short of the whole cloud's there.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/synthetic_cloud.h"
#include "terrain/ground_csf.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_fronts.h"

namespace tarvik {
namespace {

// Terrain rising by `slope` eastwards (a fifth of it northwards) under 40
// crowns, 160 x 240 m, less the points east of x = 120 south of y = 180: the
// cloud's east side steps out by 40 m in its north.
std::vector<Point> stepped_scene(double slope)
{
    test::SyntheticCloudOptions o;
    o.width = 160.0;
    o.depth = 240.0;
    o.density = 4.0;
    o.slope_x = slope;
    o.slope_y = 0.2 * slope;
    o.tree_count = 40;
    o.min_tree_height = 5.0;
    o.max_tree_height = 25.0;
    o.building = false;
    o.noise_points = 0;
    o.seed = 5;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(o);
    std::vector<Point> out;
    out.reserve(cloud.points.size());
    for (const test::SyntheticPoint& sp : cloud.points) {
        Point p;
        p.x = static_cast<float>(sp.x - o.origin_x);
        p.y = static_cast<float>(sp.y - o.origin_y);
        p.z = static_cast<float>(sp.z);
        if (!(p.x > 120.0f && p.y < 180.0f))
            out.push_back(p);
    }
    return out;
}

void box_of(const std::vector<Point>& points, double box[4])
{
    box[0] = box[1] = 1e300;
    box[2] = box[3] = -1e300;
    for (const Point& p : points) {
        box[0] = std::min(box[0], static_cast<double>(p.x));
        box[1] = std::min(box[1], static_cast<double>(p.y));
        box[2] = std::max(box[2], static_cast<double>(p.x));
        box[3] = std::max(box[3], static_cast<double>(p.y));
    }
}

// The PTD laid its ring of virtual points around each tile's own box (5 of
// 30,908 core points otherwise at a slope of 0.6), the cloth ended at the
// tile's points (3,833 otherwise at 0.3).
TEST(GroundTileParity, ATileAlongASteppedOutlineClassifiesItsCoreAsTheWholeCloud)
{
    struct Case {
        const char* name;
        std::int32_t algorithm;
        double slope;
    };
    const Case cases[] = {{"PTD", 0, 0.6}, {"CSF", 2, 0.3}};
    for (const Case& c : cases) {
        const std::vector<Point> whole = stepped_scene(c.slope);
        double box[4];
        box_of(whole, box);
        ASSERT_GT(box[2], 150.0);
        double lowest = 1e300;
        for (const Point& p : whole)
            lowest = std::min(lowest, static_cast<double>(p.z));
        GroundParams params;
        params.algorithm = c.algorithm;
        params.csf_cloth_resolution = 1.0f;
        // The collection is the whole cloud, as a Catalog run over tiles cut
        // from it and the ground tool on it both give it.
        place_ground_grids(params, 0.0, 0.0, 1.0, 0.0, lowest);
        place_ground_collection(params, box[0], box[1], box[2], box[3], whole.size(), 0.0, 0.0, 1.0);
        // The tile: core y < 60, read with the filter's reach as buffer. Its
        // points end at x = 120, the whole cloud's at 160.
        const double core_top = 60.0;
        const double window_top = core_top + ground_filter_reach(params);
        std::vector<Point> tile;
        std::vector<std::pair<std::size_t, std::size_t>> core; // whole's index, tile's index
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (whole[i].y >= window_top)
                continue;
            if (whole[i].y < core_top)
                core.emplace_back(i, tile.size());
            tile.push_back(whole[i]);
        }
        ASSERT_LT(window_top, 180.0) << c.name << ": the tile must end short of the step";
        GroundParams tile_params = params;
        place_ground_window(tile_params, box[0] - 1.0, box[1] - 1.0, box[2] + 1.0, window_top, 0.0, 0.0, 1.0);

        const GroundResult a = c.algorithm == 0 ? run_ptd(whole, params, {}) : run_csf(whole, params, {});
        const GroundResult b =
            c.algorithm == 0 ? run_ptd(tile, tile_params, {}) : run_csf(tile, tile_params, {});
        ASSERT_EQ(a.mask.size(), whole.size()) << c.name;
        ASSERT_EQ(b.mask.size(), tile.size()) << c.name;
        std::size_t differ = 0, ground = 0;
        for (const auto& [i, j] : core) {
            ground += a.mask[i];
            differ += a.mask[i] != b.mask[j];
        }
        EXPECT_GT(ground, core.size() / 2) << c.name;
        EXPECT_EQ(differ, 0u) << c.name << ": core points classified otherwise in the tile, of " << ground
                              << " ground points";
    }
}

} // namespace
} // namespace tarvik
