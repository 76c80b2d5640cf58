#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/segmentation_bridge.h"
#include "canopy/tree_ams3d.h"
#include "chm_scenes.h"
#include "terrain/cancel_context.h"

namespace tarvik {
namespace {

// Points on a cone crown on a square lattice (heights above ground), plus a
// ground return under every lattice node.
void add_cone(std::vector<Point>& out, float cx, float cy, float top, float base, float radius, float spacing)
{
    test::for_each_cone_lattice_point(cx, cy, top, base, radius, spacing, [&](float x, float y, float z) {
        Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        p.classification = 5;
        out.push_back(p);
        p.z = 0.0f;
        p.classification = 2;
        out.push_back(p);
    });
}

std::vector<forestseg::PointInput> inputs_of(const std::vector<Point>& points)
{
    std::vector<forestseg::PointInput> out;
    for (const Point& p : points) out.push_back({p.x, p.y, p.z, 1, p.classification, 0});
    return out;
}

TEST(Ams3d, TwoConesGiveTwoTreesTallestFirstWithHullCrowns)
{
    std::vector<Point> points;
    add_cone(points, 10.0f, 10.0f, 15.0f, 6.0f, 3.0f, 0.3f);
    add_cone(points, 18.0f, 10.0f, 20.0f, 8.0f, 3.0f, 0.3f);
    const TreeDetectionOutput out = segment_trees_ams3d(points, DTMGrid{}, true, FerrazParams{}, {});
    ASSERT_EQ(out.trees.size(), 2u);
    ASSERT_EQ(out.crowns.size(), 2u);
    EXPECT_EQ(out.trees[0].tree_id, 1u);
    EXPECT_FLOAT_EQ(out.trees[0].HMAX, 20.0f);
    EXPECT_FLOAT_EQ(out.trees[1].HMAX, 15.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::int32_t expected = points[i].classification == 2 ? 0 : (points[i].x > 14.0f ? 1 : 2);
        ASSERT_EQ(out.labels[i], expected) << "point " << i;
    }
    // Crown k is the hull of tree k + 1: it encloses that tree's top and
    // covers about the cone's footprint.
    for (std::size_t k = 0; k < 2; ++k) {
        float min_x = 1e9f, max_x = -1e9f;
        for (const auto& [x, y] : out.crowns[k]) {
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
        }
        EXPECT_LT(min_x, out.trees[k].x);
        EXPECT_GT(max_x, out.trees[k].x);
        EXPECT_NEAR(out.trees[k].CPA, 3.14159f * 9.0f, 2.5f);
    }

    // The core itself names the method and lists the same trees.
    const forestseg::Result core = forestseg::segment_ams3d(inputs_of(points), ams3d_forestseg_params(FerrazParams{}));
    EXPECT_EQ(core.method, "Ferraz et al. 2016 AMS3D");
    ASSERT_EQ(core.trees.size(), 2u);
    EXPECT_EQ(core.trees[0].height, 20.0);
    EXPECT_TRUE(core.crown_raster.labels.empty());
    EXPECT_EQ(core.crown_raster.cols, 0);
}

TEST(Ams3d, FrontRaisesSmallSettingsToTheirFloors)
{
    FerrazParams user;
    user.ferraz_max_iterations = 0;
    user.ferraz_min_points_per_tree = -3;
    user.ferraz_mode_merge_distance = 0.0f;
    user.ferraz_mode_merge_vertical = -1.0f;
    const ForestSegParams p = ams3d_forestseg_params(user);
    EXPECT_EQ(p.ferraz_max_iterations, 1);
    EXPECT_EQ(p.ferraz_min_points_per_tree, 1);
    EXPECT_DOUBLE_EQ(p.ferraz_mode_merge_distance, 0.01);
    EXPECT_DOUBLE_EQ(p.ferraz_mode_merge_vertical, 0.01);
    // Fields the front leaves at the core defaults.
    EXPECT_DOUBLE_EQ(p.ferraz_vertical_offset_factor, 0.5);
    EXPECT_TRUE(p.ferraz_emit_crown_polygons);
    // Through the front, the tree-detection defaults arrive.
    const ForestSegParams d = ams3d_forestseg_params(FerrazParams{});
    EXPECT_EQ(d.ferraz_max_iterations, 30);
    EXPECT_DOUBLE_EQ(d.ferraz_mode_merge_distance, 0.75);
    EXPECT_DOUBLE_EQ(d.ferraz_min_tree_height, 2.0);
    EXPECT_EQ(d.ferraz_min_points_per_tree, 8);
}

TEST(Ams3d, MergeDistancesThatAreNotNumbersWorkAsTheFloor)
{
    FerrazParams user;
    user.ferraz_mode_merge_distance = NAN;
    user.ferraz_mode_merge_vertical = NAN;
    const ForestSegParams p = ams3d_forestseg_params(user);
    EXPECT_DOUBLE_EQ(p.ferraz_mode_merge_distance, 0.01);
    EXPECT_DOUBLE_EQ(p.ferraz_mode_merge_vertical, 0.01);

    // The core takes the same floor when handed such settings directly.
    std::vector<Point> points;
    add_cone(points, 5.0f, 5.0f, 12.0f, 4.0f, 2.0f, 0.3f);
    const std::vector<forestseg::PointInput> inputs = inputs_of(points);
    ForestSegParams floor = ams3d_forestseg_params(FerrazParams{});
    floor.ferraz_mode_merge_distance = 0.01;
    floor.ferraz_mode_merge_vertical = 0.01;
    ForestSegParams not_a_number = floor;
    not_a_number.ferraz_mode_merge_distance = NAN;
    not_a_number.ferraz_mode_merge_vertical = NAN;
    EXPECT_EQ(forestseg::segment_ams3d(inputs, not_a_number).point_labels,
              forestseg::segment_ams3d(inputs, floor).point_labels);
}

TEST(Ams3d, NoCandidateGivesNoTreesAndNonFinitePointsStayOut)
{
    const ForestSegParams params = ams3d_forestseg_params(FerrazParams{});
    const forestseg::Result empty = forestseg::segment_ams3d({}, params);
    EXPECT_EQ(empty.method, "Ferraz et al. 2016 AMS3D");
    EXPECT_TRUE(empty.trees.empty());
    EXPECT_TRUE(empty.crowns.empty());

    std::vector<forestseg::PointInput> low = {{0, 0, 1.0}, {1, 1, 0.0}, {2, 2, -5.0}};
    const forestseg::Result none = forestseg::segment_ams3d(low, params);
    EXPECT_EQ(none.point_labels, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_TRUE(none.trees.empty());

    std::vector<Point> points;
    add_cone(points, 5.0f, 5.0f, 12.0f, 4.0f, 2.0f, 0.3f);
    std::vector<forestseg::PointInput> inputs = inputs_of(points);
    inputs.push_back({5.0, 5.0, NAN});
    inputs.push_back({NAN, 5.0, 11.0});
    inputs.push_back({5.0, INFINITY, 11.0});
    const forestseg::Result r = forestseg::segment_ams3d(inputs, params);
    ASSERT_EQ(r.trees.size(), 1u);
    for (std::size_t k = inputs.size() - 3; k < inputs.size(); ++k) EXPECT_EQ(r.point_labels[k], 0);
}

TEST(Ams3d, ShiftKeepsItsStartWhenNoPointWeighsAndUsesTheKernelFloor)
{
    std::vector<forestseg::PointInput> inputs = {{0.0, 0.0, 0.3}, {10.0, 0.0, 0.3}};
    const forestseg::ModeGrid grid(inputs, {0, 1});
    EXPECT_EQ(grid.cols, 11);
    EXPECT_EQ(grid.rows, 1);
    ForestSegParams params;
    // A start far above every point: the vertical kernel holds no point.
    const forestseg::Mode lonely = forestseg::ams3d_shift_to_mode(grid, {0.0, 0.0, 30.0}, params);
    EXPECT_EQ(lonely.z, 30.0);
    // At 0.3 m the crown diameter would be 0.075 m, so the 0.05 m floor holds:
    // a neighbour 0.06 m away adds nothing, one 0.04 m away pulls the mode.
    for (const auto& [offset, moves] : {std::pair{0.06, false}, std::pair{0.04, true}}) {
        std::vector<forestseg::PointInput> pair = {{0.0, 0.0, 0.3}, {offset, 0.0, 0.3}};
        const forestseg::ModeGrid g(pair, {0, 1});
        params.ferraz_max_iterations = 1;
        const forestseg::Mode m = forestseg::ams3d_shift_to_mode(g, {0.0, 0.0, 0.3}, params);
        EXPECT_EQ(m.x > 0.0, moves) << offset;
    }
}

TEST(Ams3d, ModesJoinOnlyThroughChainsWithinBothDistances)
{
    // Two modes 0.3 m apart across and 2.5 m apart vertically.
    std::vector<forestseg::Mode> modes = {{0.0, 0.0, 10.0}, {0.3, 0.0, 12.5}};
    EXPECT_EQ(forestseg::cluster_modes(modes, 0.75, 2.0), (std::vector<std::uint32_t>{0, 1}));
    // A third mode between them makes a chain of steps within both distances.
    modes.push_back({0.15, 0.0, 11.25});
    EXPECT_EQ(forestseg::cluster_modes(modes, 0.75, 2.0), (std::vector<std::uint32_t>{0, 0, 0}));
    // Labels are the smallest index of the component.
    const std::vector<forestseg::Mode> spread = {{5, 0, 0}, {0, 0, 0}, {5.5, 0, 0}, {0.5, 0, 0}};
    EXPECT_EQ(forestseg::cluster_modes(spread, 0.75, 2.0), (std::vector<std::uint32_t>{0, 1, 0, 1}));
}

TEST(Ams3d, SmallClustersGetNoIdAndEqualTopsKeepInputOrder)
{
    ForestSegParams params = ams3d_forestseg_params(FerrazParams{});
    std::vector<Point> points;
    add_cone(points, 30.0f, 5.0f, 12.0f, 4.0f, 2.5f, 0.3f); // equal height, later in the input
    add_cone(points, 5.0f, 5.0f, 12.0f, 4.0f, 2.5f, 0.3f);
    const std::size_t small_first = points.size();
    for (int k = 0; k < 4; ++k) { // a four-point cluster in between
        Point p;
        p.x = 17.0f + 0.1f * static_cast<float>(k);
        p.y = 5.0f;
        p.z = 20.0f;
        points.push_back(p);
    }
    const forestseg::Result r = forestseg::segment_ams3d(inputs_of(points), params);
    ASSERT_EQ(r.trees.size(), 2u);
    // Equal tops: the one with the lower input index comes first.
    EXPECT_NEAR(r.trees[0].x, 30.0, 1e-4);
    EXPECT_NEAR(r.trees[1].x, 5.0, 1e-4);
    EXPECT_EQ(r.trees[0].id, 1u);
    EXPECT_EQ(r.trees[1].id, 2u);
    for (std::size_t k = small_first; k < points.size(); ++k) EXPECT_EQ(r.point_labels[k], 0);
    std::set<std::int32_t> ids(r.point_labels.begin(), r.point_labels.end());
    EXPECT_EQ(ids, (std::set<std::int32_t>{0, 1, 2}));

    params.ferraz_min_points_per_tree = 4; // now the small cluster is a tree, and the tallest
    const forestseg::Result with_small = forestseg::segment_ams3d(inputs_of(points), params);
    ASSERT_EQ(with_small.trees.size(), 3u);
    EXPECT_EQ(with_small.point_labels[small_first], 1);
    // A line of points has a degenerate hull: area and diameter 0.
    EXPECT_EQ(with_small.trees[0].crown_area, 0.0);
    EXPECT_EQ(with_small.trees[0].crown_diameter, 0.0);
}

// Points low enough that every kernel is small: 40000 candidates on a
// 200 x 200 lattice, so that the mean shift runs in three blocks.
std::vector<Point> lattice_of_40000()
{
    std::vector<Point> points;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) {
            Point p;
            p.x = static_cast<float>(i);
            p.y = static_cast<float>(j);
            p.z = 2.0f + 0.001f * static_cast<float>((i * 7 + j * 13) % 100);
            points.push_back(p);
        }
    return points;
}

TEST(Ams3d, ProgressComesFromTheFrontAndThroughTheCancelContext)
{
    const std::vector<Point> points = lattice_of_40000();
    std::vector<std::pair<int, std::string>> reports;
    CancelContext context;
    context.progress_callback = [&](int percent, const std::string& message) { reports.emplace_back(percent, message); };
    CancelContextScope scope(context);
    segment_trees_ams3d(points, DTMGrid{}, true, FerrazParams{},
                        [&](int percent, const std::string& message) { reports.emplace_back(percent, message); });
    const std::vector<std::pair<int, std::string>> expected = {
        {5, "Ferraz 2016 AMS3D: adaptive mean-shift segmentation"},
        {5, "Ferraz 2016 AMS3D: mean shift (0 of 40000 points)"},
        {39, "Ferraz 2016 AMS3D: mean shift (16384 of 40000 points)"},
        {74, "Ferraz 2016 AMS3D: mean shift (32768 of 40000 points)"},
        {100, "Ferraz et al. 2016 AMS3D complete"},
    };
    EXPECT_EQ(reports, expected);
}

TEST(Ams3d, CancellingDuringTheMeanShiftEndsTheRunWithoutTheFinalReport)
{
    const std::vector<Point> points = lattice_of_40000();
    std::vector<int> percents;
    std::atomic<bool> stop{false};
    CancelContext context;
    context.cancelled = [&] { return stop.load(); };
    context.progress_callback = [&](int percent, const std::string&) {
        percents.push_back(percent);
        if (percent >= 39) stop = true; // asked to stop during the second block
    };
    CancelContextScope scope(context);
    std::string message;
    try {
        segment_trees_ams3d(points, DTMGrid{}, true, FerrazParams{},
                            [&](int percent, const std::string&) { percents.push_back(percent); });
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "Tree processing cancelled");
    EXPECT_EQ(percents, (std::vector<int>{5, 5, 39}));

    // The core itself throws the cancellation exception.
    stop = true;
    EXPECT_THROW(forestseg::segment_ams3d(inputs_of(points), ForestSegParams{}), forestseg::Cancelled);
}

TEST(Ams3d, TheBridgeRunsTheCoreForItsCode)
{
    std::vector<Point> points;
    add_cone(points, 10.0f, 10.0f, 15.0f, 6.0f, 3.0f, 0.3f);
    std::string error;
    const TreeDetectionOutput out = run_forestseg(kForestSegAms3d, points, HeightGrid{}, DTMGrid{}, true,
                                                  ams3d_forestseg_params(FerrazParams{}), error, {});
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(out.trees.size(), 1u);
    EXPECT_EQ(forestseg_method_for(6), kForestSegAms3d);
}

} // namespace
} // namespace tarvik
