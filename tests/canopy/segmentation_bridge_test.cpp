#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/segmentation_bridge.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_silva2016.h"
#include "chm_scenes.h"
#include "runtime/cancelled.h"
#include "runtime/worker_pool.h"

namespace tarvik {
namespace {

// A CHM of a single cone-shaped crown with its apex at (apex_x, apex_y).
HeightGrid cone_chm(std::int32_t cols, std::int32_t rows, float cell, float apex_x, float apex_y, float height)
{
    HeightGrid chm;
    chm.cols = cols;
    chm.rows = rows;
    chm.cell_size = cell;
    chm.origin_x = 100.0f;
    chm.origin_y = 200.0f;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            const float x = chm.origin_x + (static_cast<float>(c) + 0.5f) * cell;
            const float y = chm.origin_y + (static_cast<float>(r) + 0.5f) * cell;
            chm.values.push_back(std::max(0.0f, height - 2.0f * std::hypot(x - apex_x, y - apex_y)));
            chm.valid.push_back(1);
        }
    }
    return chm;
}

Point make_point(float x, float y, float z, std::uint8_t cls = 1)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    return p;
}

TEST(ForestSegBridge, MethodCodesAndNames)
{
    const std::vector<std::pair<int, int>> codes = {{0, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 0}, {5, 3}, {6, 4}, {7, 2}, {8, 0}, {-1, 0}};
    for (const auto& [tree, forestseg] : codes) EXPECT_EQ(forestseg_method_for(tree), forestseg) << tree;
    const std::vector<std::string> names = {"Silva et al. 2016", "Dalponte & Coomes 2016", "Yang et al. 2020",
                                            "Falkowski et al. 2006", "Ferraz et al. 2016"};
    for (int code = 0; code < 5; ++code) EXPECT_EQ(forestseg_method_name(code), names[static_cast<std::size_t>(code)]);
    EXPECT_STREQ(forestseg_method_name(5), "Unknown");
    ASSERT_EQ(tree_detection_methods().size(), 8u);
    EXPECT_STREQ(tree_detection_methods()[7].dialog_text, "Yang et al. 2020 watershed + 3D profiles");
    EXPECT_FALSE(tree_detection_methods()[1].uses_chm);
}

TEST(ForestSegBridge, ParameterDefaults)
{
    const TreeDetectionParams tree;
    EXPECT_EQ(tree.method, 0);
    EXPECT_TRUE(tree.crown_from_segments);
    EXPECT_EQ(tree.silva2016.silva_treetop_window, 5);
    EXPECT_TRUE(tree.silva2016.silva_height_variable_window);
    EXPECT_FLOAT_EQ(tree.dalponte2016.dalponte_th_seed, 0.55f);
    EXPECT_EQ(tree.watershed.watershed_treetop_window, 9);
    EXPECT_EQ(tree.regiongrow.regiongrow_treetop_window, 7);
    EXPECT_FLOAT_EQ(tree.falkowski2006.falkowski_min_tree_height, 5.0f);
    EXPECT_EQ(tree.ferraz2016.ferraz_min_points_per_tree, 8);
    EXPECT_FLOAT_EQ(tree.li2012.li_search_radius, 2.2f);
    // The tree-detection copy of the core record differs in three Yang values.
    EXPECT_EQ(tree.forestseg.yang_local_max_window, 11);
    EXPECT_EQ(tree.forestseg.yang_apex_merge_distance, 2.0);
    EXPECT_EQ(tree.forestseg.yang_apex_min_height_difference, 3.0);
    const ForestSegParams core;
    EXPECT_EQ(core.yang_local_max_window, 7);
    EXPECT_EQ(core.silva_smoothing_window, 3);
    EXPECT_EQ(core.silva_min_tree_height, 1.37);
    EXPECT_EQ(core.dalponte_max_crown_diameter, 40.0);
    EXPECT_EQ(core.falkowski_crown_diameter_step, 0.1);
    EXPECT_TRUE(core.falkowski_block_convolution);
    EXPECT_EQ(core.ferraz_max_iterations, 500);
}

TEST(ForestSegBridge, CanopyRasterIsNorthUpWithInvalidCellsAsNoData)
{
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 3;
    chm.cell_size = 0.5f;
    chm.origin_x = 10.0f;
    chm.origin_y = 20.0f;
    chm.values = {1, 2, 3, std::numeric_limits<float>::quiet_NaN(), 5, 6};
    chm.valid = {1, 1, 0, 1, 1}; // one entry short
    const forestseg::Raster raster = forestseg_canopy_raster(chm);
    EXPECT_EQ(raster.cols, 2);
    EXPECT_EQ(raster.rows, 3);
    EXPECT_DOUBLE_EQ(raster.x_min, 10.0);
    EXPECT_DOUBLE_EQ(raster.y_max, 21.5);
    EXPECT_EQ(raster.values, (std::vector<float>{5, -9999, -9999, -9999, 1, 2}));

    chm.valid.clear();
    for (const float v : forestseg_canopy_raster(chm).values) EXPECT_EQ(v, -9999.0f);

    const forestseg::Raster empty = forestseg_canopy_raster(HeightGrid{});
    EXPECT_EQ(empty.cols, 0);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.cell_size, 0.5);
}

TEST(ForestSegBridge, MethodWithoutCoreGivesZeroLabelsOfTheCloudsLength)
{
    const HeightGrid chm = cone_chm(10, 8, 1.0f, 105.0f, 204.0f, 20.0f);
    std::vector<Point> points(7, make_point(105.0f, 204.0f, 19.0f));
    std::string error = "stale";
    for (const int code : {9, -1, 5}) {
        const TreeDetectionOutput out = run_forestseg(code, points, chm, DTMGrid{}, true, ForestSegParams{}, error, {});
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(out.labels, std::vector<std::int32_t>(7, 0));
        EXPECT_EQ(out.crown_raster, std::vector<std::int32_t>(80, 0));
        EXPECT_TRUE(out.trees.empty());
        EXPECT_TRUE(out.crowns.empty());
    }
}

TEST(ForestSegBridge, ExcludedClassesAndLowPointsNeverCarryATree)
{
    // The apex on a cell centre, so that one cell holds the top.
    const HeightGrid chm = cone_chm(20, 20, 0.5f, 105.25f, 205.25f, 15.0f);
    std::vector<Point> points = {
        make_point(105.1f, 205.1f, 14.0f, 1), make_point(105.1f, 205.1f, 14.0f, 2),  make_point(105.1f, 205.1f, 14.0f, 7),
        make_point(105.1f, 205.1f, 14.0f, 9), make_point(105.1f, 205.1f, 14.0f, 18), make_point(105.1f, 205.1f, 0.49f, 5),
        make_point(105.1f, 205.1f, 0.5f, 5),
    };
    std::string error;
    std::vector<std::pair<int, std::string>> reports;
    const TreeDetectionOutput out = run_forestseg(kForestSegSilva2016, points, chm, DTMGrid{}, true, ForestSegParams{},
                                                  error, [&](int p, const std::string& t) { reports.emplace_back(p, t); });
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(out.trees.size(), 1u);
    EXPECT_EQ(out.labels, (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 1}));
    // The crown raster comes back in the CHM's row order.
    ASSERT_EQ(out.crown_raster.size(), chm.values.size());
    EXPECT_EQ(out.crown_raster[10 * 20 + 10], 1);
    EXPECT_EQ(out.trees[0].tree_id, 1u);
    EXPECT_NEAR(out.trees[0].x, 105.25f, 1e-4);
    EXPECT_NEAR(out.trees[0].HMAX, chm.values[10 * 20 + 10], 1e-5);
    EXPECT_NEAR(out.trees[0].CBH, 0.5f, 1e-6);
    EXPECT_GT(out.trees[0].CRAD, 0.0f);
    EXPECT_FLOAT_EQ(out.trees[0].crown_diameter, 2.0f * out.trees[0].CRAD);
    EXPECT_EQ(out.crowns.size(), 2u); // indexed by tree id
    EXPECT_TRUE(out.crowns[0].empty());
    EXPECT_GE(out.crowns[1].size(), 3u);
    // The bridge's own messages, in order, around the core's.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0], std::make_pair(15, std::string("Silva 2016: preparing point attributes (7/7)")));
    EXPECT_EQ(reports[1], std::make_pair(16, std::string("Silva 2016: preparing canopy raster")));
    EXPECT_EQ(reports.back(), std::make_pair(96, std::string("Silva 2016: converting segmentation results")));
}

// The CHM methods' passes over the points and the canopy raster (the
// subcircle surface, the point inputs, the lowest return of each tree) run on
// the workers: on one, three or eight workers every point keeps its tree,
// every tree its measures and every crown its outline, and the crown base is
// the lowest labelled return of its tree, as a plain reading gives it.
TEST(ForestSegBridge, SilvaAndDalponteTreesDoNotDependOnTheWorkers)
{
    // About 200,000 points: several stretches of the passes.
    const test::ConeScene scene = test::make_cone_scene(40.0, 0.2);
    ASSERT_GT(scene.points.size(), 150000u);
    ChmParams chm_params;
    chm_params.method_id = "p2r-subcircle";
    chm_params.resolution = 0.5f;
    chm_params.subcircle_radius = 0.15f;
    const auto run = [&](bool silva, int workers) {
        const int saved = thread_worker_override;
        thread_worker_override = workers;
        const HeightGrid chm = run_chm(scene.points, true, chm_params, {});
        TreeDetectionOutput out =
            silva ? segment_trees_silva2016(scene.points, chm, DTMGrid{}, true, Silva2016Params{}, {})
                  : segment_trees_dalponte2016(scene.points, chm, DTMGrid{}, true, DalponteParams{}, {});
        thread_worker_override = saved;
        return out;
    };
    for (const bool silva : {true, false}) {
        SCOPED_TRACE(silva ? "silva2016" : "dalponte2016");
        const TreeDetectionOutput one = run(silva, 1);
        ASSERT_GE(one.trees.size(), 5u);
        ASSERT_EQ(one.labels.size(), scene.points.size());
        // The crown base: the lowest return carrying the tree's label.
        std::vector<float> lowest(one.trees.size() + 1, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < one.labels.size(); ++i)
            if (one.labels[i] > 0)
                lowest[static_cast<std::size_t>(one.labels[i])] =
                    std::min(lowest[static_cast<std::size_t>(one.labels[i])], scene.points[i].z);
        std::size_t with_base = 0;
        for (const TarvikTreeAttribute& tree : one.trees) {
            ASSERT_LT(tree.tree_id, lowest.size());
            const float low = lowest[tree.tree_id];
            EXPECT_EQ(tree.CBH, std::isfinite(low) && low > 0.0f ? low : 0.0f) << tree.tree_id;
            with_base += tree.CBH > 0.0f;
        }
        EXPECT_GT(with_base, 0u);
        for (const int workers : {3, 8}) {
            SCOPED_TRACE(workers);
            const TreeDetectionOutput other = run(silva, workers);
            EXPECT_EQ(other.labels, one.labels);
            EXPECT_EQ(other.crown_raster, one.crown_raster);
            EXPECT_EQ(other.crowns, one.crowns);
            ASSERT_EQ(other.trees.size(), one.trees.size());
            for (std::size_t t = 0; t < one.trees.size(); ++t) {
                const TarvikTreeAttribute& a = one.trees[t];
                const TarvikTreeAttribute& b = other.trees[t];
                EXPECT_EQ(std::make_tuple(b.tree_id, b.x, b.y, b.HMAX, b.CPA, b.CRAD, b.CBH, b.crown_diameter),
                          std::make_tuple(a.tree_id, a.x, a.y, a.HMAX, a.CPA, a.CRAD, a.CBH, a.crown_diameter))
                    << t;
            }
        }
    }
}

TEST(ForestSegBridge, CHMWithoutMaskFindsNoTrees)
{
    HeightGrid chm = cone_chm(20, 20, 0.5f, 105.0f, 205.0f, 15.0f);
    chm.valid.clear();
    std::vector<Point> points(3, make_point(105.1f, 205.1f, 14.0f));
    std::string error;
    const TreeDetectionOutput out = run_forestseg(kForestSegDalponte2016, points, chm, DTMGrid{}, true, ForestSegParams{}, error, {});
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(out.trees.empty());
    EXPECT_EQ(out.labels, std::vector<std::int32_t>(3, 0));
}

TEST(ForestSegBridge, CoreExceptionGivesEmptyOutputAndItsMessage)
{
    const HeightGrid chm = cone_chm(10, 10, 1.0f, 105.0f, 205.0f, 15.0f);
    std::vector<Point> points(4, make_point(105.0f, 205.0f, 14.0f));
    ForestSegParams params;
    params.silva_smoothing_window = 0;
    std::string error;
    TreeDetectionOutput out = run_forestseg(kForestSegSilva2016, points, chm, DTMGrid{}, true, params, error, {});
    EXPECT_EQ(error, "window must be positive odd");
    EXPECT_TRUE(out.labels.empty());
    EXPECT_TRUE(out.crown_raster.empty());
    EXPECT_TRUE(out.trees.empty());
    EXPECT_TRUE(out.crowns.empty());

    // A cancelled run reports the cancellation text.
    params = ForestSegParams{};
    out = run_forestseg(kForestSegSilva2016, points, chm, DTMGrid{}, true, params, error,
                        [](int percent, const std::string&) {
                            if (percent == 30) throw forestseg::Cancelled();
                        });
    EXPECT_EQ(error, "Tree processing cancelled");
    EXPECT_TRUE(out.labels.empty());

    // A CHM with a cell size of 0 is refused instead of dividing by it.
    HeightGrid bad = chm;
    bad.cell_size = 0.0f;
    run_forestseg(kForestSegSilva2016, points, bad, DTMGrid{}, true, params, error, {});
    EXPECT_FALSE(error.empty());
}

TEST(ForestSegBridge, HeightsFromTheDTMWhenNotNormalised)
{
    DTMGrid dtm;
    dtm.cols = 4;
    dtm.rows = 4;
    dtm.cell_size = 1.0f;
    dtm.values.assign(16, 300.0f);
    dtm.valid.assign(16, 1);
    dtm.update_range();
    std::vector<Point> points = {make_point(2.0f, 2.0f, 312.5f), make_point(50.0f, 2.0f, 312.5f)};
    points[0].return_number = 0;
    const std::vector<forestseg::PointInput> inputs = forestseg_point_inputs(points, dtm, false, {});
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_NEAR(inputs[0].z, 12.5, 1e-4);
    EXPECT_EQ(inputs[1].z, -1000000.0);
    EXPECT_EQ(inputs[0].return_number, 1); // return number 0 read as 1
    // Normalised heights are never sampled.
    EXPECT_NEAR(forestseg_point_inputs(points, dtm, true, {})[1].z, 312.5, 1e-4);
}

// Heights above ground are read from the cloud's points without a copy: the
// view gives, point for point, the records a copy would hold, by index and in
// order.
TEST(ForestSegBridge, NormalisedPointsAreReadAsTheRecordsACopyHolds)
{
    std::vector<Point> points = {make_point(2.25f, -3.5f, 12.75f), make_point(1e5f, 7.0f, 0.0f),
                                 make_point(-4.0f, 0.125f, -2.5f)};
    points[0].return_number = 0;
    points[1].return_number = 3;
    points[1].classification = 5;
    points[1].intensity = 65535;
    points[2].classification = 2;
    points[2].intensity = 17;
    const std::vector<forestseg::PointInput> copy = forestseg_point_inputs(points, DTMGrid{}, true, {});
    const forestseg::PointInputs view(points.data(), points.size());
    ASSERT_EQ(view.size(), copy.size());
    std::size_t i = 0;
    for (const forestseg::PointInput& in : view) {
        ASSERT_LT(i, copy.size());
        for (const forestseg::PointInput& got : {in, view[i]}) {
            EXPECT_EQ(got.x, copy[i].x) << i;
            EXPECT_EQ(got.y, copy[i].y) << i;
            EXPECT_EQ(got.z, copy[i].z) << i;
            EXPECT_EQ(got.return_number, copy[i].return_number) << i;
            EXPECT_EQ(got.classification, copy[i].classification) << i;
            EXPECT_EQ(got.intensity, copy[i].intensity) << i;
        }
        ++i;
    }
    EXPECT_EQ(i, copy.size());
    EXPECT_EQ(view[0].return_number, 1); // return number 0 read as 1
    EXPECT_EQ(view[1].return_number, 3);
    // A list of records is read as it is.
    const forestseg::PointInputs list(copy);
    ASSERT_EQ(list.size(), copy.size());
    EXPECT_EQ(list[2].z, -2.5);
    EXPECT_TRUE(forestseg::PointInputs().empty());
}

TEST(ForestSegBridge, ConversionDerivesCrownRadiusAndFlipsRows)
{
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 2;
    chm.values.assign(4, 5.0f);
    chm.valid.assign(4, 1);
    forestseg::Result result;
    result.trees.push_back({1, 1.0, 1.0, 20.0, 12.566371, 0.0});
    result.trees.push_back({2, 1.5, 0.5, -3.0, 0.0, 6.0});
    result.crown_raster.cols = 2;
    result.crown_raster.rows = 2;
    result.crown_raster.labels = {1, 1, 0, 2};
    result.point_labels = {1, 2, 2, 0};
    result.crowns = {{}, {{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}}};
    const std::vector<forestseg::PointInput> inputs = {{0, 0, 4.0}, {0, 0, 7.0}, {0, 0, std::nan("")}, {0, 0, 1.0}};
    const TreeDetectionOutput out = forestseg_convert_result(std::move(result), inputs, chm);
    EXPECT_EQ(out.crown_raster, (std::vector<std::int32_t>{0, 2, 1, 1}));
    ASSERT_EQ(out.trees.size(), 2u);
    EXPECT_FLOAT_EQ(out.trees[0].CRAD, 2.0f);
    EXPECT_FLOAT_EQ(out.trees[0].crown_diameter, 4.0f);
    EXPECT_FLOAT_EQ(out.trees[0].CBH, 4.0f);
    EXPECT_FLOAT_EQ(out.trees[0].top_height, 20.0f);
    EXPECT_FLOAT_EQ(out.trees[1].HMAX, 0.0f);
    EXPECT_FLOAT_EQ(out.trees[1].CRAD, 3.0f);
    EXPECT_FLOAT_EQ(out.trees[1].CBH, 7.0f);
    EXPECT_EQ(out.trees[1].crown_point_fraction, 1.0f);
    EXPECT_EQ(out.trees[1].cbh_method, 1);
    ASSERT_EQ(out.crowns.size(), 2u);
    EXPECT_EQ(out.crowns[1].size(), 3u);

    // A crown raster of another size leaves the output raster empty of trees.
    forestseg::Result odd;
    odd.crown_raster.cols = 3;
    odd.crown_raster.rows = 1;
    odd.crown_raster.labels = {1, 1, 1};
    EXPECT_EQ(forestseg_convert_result(std::move(odd), {}, chm).crown_raster, std::vector<std::int32_t>(4, 0));
}

} // namespace
} // namespace tarvik
