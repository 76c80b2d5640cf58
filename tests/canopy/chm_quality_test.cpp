#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/chm_registry.h"
#include "chm_scenes.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

std::vector<Point> load_local(const std::filesystem::path& path)
{
    std::string error;
    LasFileInfo info;
    EXPECT_TRUE(inspect_las_file(path, info, error)) << error;
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    EXPECT_TRUE(cloud.load(path, UINT64_MAX, transform, error)) << error;
    return std::move(cloud.points);
}

struct Summary {
    double mean = 0.0;
    double sd = 0.0;
    std::size_t cells = 0;
    std::size_t pits = 0;
};

Summary summarise(const HeightGrid& g)
{
    Summary s;
    double sum = 0.0;
    double sq = 0.0;
    for (std::size_t i = 0; i < g.values.size(); ++i) {
        if (!g.valid[i]) continue;
        sum += g.values[i];
        sq += static_cast<double>(g.values[i]) * g.values[i];
        ++s.cells;
    }
    if (s.cells > 0) {
        s.mean = sum / static_cast<double>(s.cells);
        s.sd = std::sqrt(std::max(0.0, sq / static_cast<double>(s.cells) - s.mean * s.mean));
    }
    s.pits = test::count_pits(g, 1.0f, true);
    return s;
}

// Every algorithm on the real height-normalised forest plots at 0.5 m; the
// pit-free and spike-free surfaces must close most of the pits (cells more
// than 1 m below all eight neighbours, empty cells counting as 0 m) that
// penetrating first returns and empty cells leave in the plain maximum.
struct Plot {
    const char* file;
    float resolution;
    // False where the plain maximum is too sparse at this resolution to show
    // pits (most of its cells are empty, so few cells have eight neighbours).
    bool compare_pits;
    // The spike-free freeze distance must exceed the usual spacing of the
    // returns, or lower returns pass through the coarse triangles as pits.
    float freeze_distance;
};

class ChmRealForest : public testing::TestWithParam<Plot> {};

TEST_P(ChmRealForest, PitFreeAndSpikeFreeCloseMostPits)
{
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    const std::vector<Point> points = load_local(path);
    ASSERT_GT(points.size(), 10000u);
    const chm::Registry registry = chm::make_builtin_registry();
    std::size_t p2r_pits = 0;
    std::size_t pitfree_pits = 0;
    std::size_t spikefree_pits = 0;
    std::printf("%s at %.1f m (spike-free freeze distance %.1f m): algorithm, mean, sd, valid cells, pits\n",
                GetParam().file, static_cast<double>(GetParam().resolution),
                static_cast<double>(GetParam().freeze_distance));
    for (const auto& entry : registry.entries()) {
        ChmParams p;
        p.method_id = entry.id;
        p.resolution = GetParam().resolution;
        p.spike_freeze_distance = GetParam().freeze_distance;
        testing::internal::CaptureStderr(); // the spike-free timing line
        const HeightGrid g = run_chm(points, true, p, {});
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(g.empty()) << entry.id;
        const Summary s = summarise(g);
        std::printf("  %-18s %7.3f %7.3f %8zu %6zu\n", entry.id.c_str(), s.mean, s.sd, s.cells, s.pits);
        EXPECT_GT(s.mean, 1.0) << entry.id;
        EXPECT_LE(g.max_value, 40.0f) << entry.id;
        if (entry.id == "p2r") p2r_pits = s.pits;
        if (entry.id == "pitfree") pitfree_pits = s.pits;
        if (entry.id == "spikefree") spikefree_pits = s.pits;
    }
    if (!GetParam().compare_pits) return;
    EXPECT_GT(p2r_pits, 50u);
    EXPECT_LT(pitfree_pits * 4, p2r_pits);
    EXPECT_LT(spikefree_pits * 4, p2r_pits);
}

INSTANTIATE_TEST_SUITE_P(Plots, ChmRealForest,
                         testing::Values(Plot{"MixedConifer.laz", 0.5f, true, 1.5f},
                                         Plot{"Megaplot.laz", 0.5f, false, 3.0f},
                                         Plot{"Megaplot.laz", 1.0f, true, 3.0f}));


// A tile of a Catalog, a LAZ chunk or a reversed file hand the same returns
// over in another order; the surface must be the same cell for cell.
struct OrderCase {
    const char* file;
    const char* method;
    float resolution;
};

class ChmPointOrder : public testing::TestWithParam<OrderCase> {};

std::size_t differing_cells(const HeightGrid& a, const HeightGrid& b)
{
    if (a.cols != b.cols || a.rows != b.rows || a.values.size() != b.values.size()) return SIZE_MAX;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.valid[i] != b.valid[i] || (a.valid[i] && a.values[i] != b.values[i])) ++n;
    return n;
}

TEST_P(ChmPointOrder, SameSurfaceWhateverOrderThePointsArriveIn)
{
    const OrderCase& c = GetParam();
    TARVIK_REQUIRE_SHARED_FILE(path, c.file);
    const std::vector<Point> points = load_local(path);
    ASSERT_GT(points.size(), 10000u);
    const std::vector<Point> reversed(points.rbegin(), points.rend());
    std::vector<Point> shuffled = points;
    std::mt19937 random(20261217u);
    std::shuffle(shuffled.begin(), shuffled.end(), random);

    ChmParams p;
    p.method_id = c.method;
    p.resolution = c.resolution;
    const HeightGrid in_file_order = run_chm(points, true, p, {});
    ASSERT_FALSE(in_file_order.empty());
    const HeightGrid in_reverse = run_chm(reversed, true, p, {});
    const HeightGrid in_random_order = run_chm(shuffled, true, p, {});
    EXPECT_EQ(differing_cells(in_file_order, in_reverse), 0u) << c.method << " reversed, of "
                                                              << in_file_order.values.size();
    EXPECT_EQ(differing_cells(in_file_order, in_random_order), 0u) << c.method << " shuffled, of "
                                                                   << in_file_order.values.size();
}

INSTANTIATE_TEST_SUITE_P(Methods, ChmPointOrder,
                         testing::Values(OrderCase{"MixedConifer.laz", "pitfree", 0.5f},
                                         OrderCase{"MixedConifer.laz", "pitfree", 0.25f},
                                         OrderCase{"MixedConifer.laz", "tin", 0.5f},
                                         OrderCase{"MixedConifer.laz", "p2r", 0.5f},
                                         OrderCase{"MixedConifer.laz", "p2r-subcircle", 0.5f},
                                         OrderCase{"MixedConifer.laz", "p2r-tin-fill", 0.5f},
                                         OrderCase{"Megaplot.laz", "pitfree", 0.5f}));

} // namespace
} // namespace tarvik
