#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/tree_ams3d.h"
#include "canopy/tree_li2012.h"
#include "chm_scenes.h"
#include "mixedconifer_reference.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Points on the surface of a cone crown on a square lattice: apex `top` above
// (cx, cy), falling linearly to `base` at `radius`.
void add_cone(std::vector<LiPoint>& out, float cx, float cy, float top, float base, float radius, float spacing)
{
    test::for_each_cone_lattice_point(cx, cy, top, base, radius, spacing,
                                      [&](float x, float y, float z) { out.push_back({x, y, z}); });
}

std::vector<LiPoint> two_cones()
{
    std::vector<LiPoint> points;
    add_cone(points, 10.0f, 10.0f, 15.0f, 6.0f, 3.0f, 0.3f);  // the lower tree first in the input
    add_cone(points, 18.0f, 10.0f, 20.0f, 8.0f, 3.0f, 0.3f);
    return points;
}

TEST(Li2012, TwoConesGiveOneTreeEachNumberedByHeight)
{
    const std::vector<LiPoint> points = two_cones();
    const std::vector<std::uint32_t> labels = segment_trees_li2012(TreeSegParams{}, points, nullptr, {});
    ASSERT_EQ(labels.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint32_t expected = points[i].x > 14.0f ? 1u : 2u;
        ASSERT_EQ(labels[i], expected) << "point " << i << " at height " << points[i].height;
    }
}

TEST(Li2012, SettingsComeFromTheTreeDetectionGroup)
{
    Li2012Params li;
    li.li_dt1 = 0.7f;
    li.li_speed_up = 4.0f;
    li.li_include_class6_stems = false;
    const TreeSegParams p = tree_seg_params_from(li);
    EXPECT_EQ(p.dt1, 0.7f);
    EXPECT_EQ(p.dt2, li.li_dt2);
    EXPECT_EQ(p.speed_up, 4.0f);
    EXPECT_EQ(p.lower_attach_radius, li.li_lower_attach_radius);
    EXPECT_FALSE(p.include_class6_stems);
}

// A stem of points straight below a seed at 10 m, plus one extra point.
struct ExtraPointCase {
    const char* name;
    LiPoint extra;
    std::uint8_t extra_class;
    bool include_lower_points;
    std::uint32_t expected;
};

TEST(Li2012, WhichPointsMayJoinATree)
{
    const ExtraPointCase cases[] = {
        {"ordinary point below the seed", {0.0f, 0.0f, 5.0f}, 1, true, 1},
        {"ground class", {0.0f, 0.0f, 5.0f}, 2, true, 0},
        {"low noise class", {0.0f, 0.0f, 5.0f}, 7, true, 0},
        {"water class", {0.0f, 0.0f, 5.0f}, 9, true, 0},
        {"high noise class", {0.0f, 0.0f, 5.0f}, 18, true, 0},
        {"lower than half a metre", {0.0f, 0.0f, 0.4f}, 1, true, 0},
        {"lower point 0.8 m from the stem", {0.8f, 0.0f, 1.0f}, 1, true, 1},
        {"lower point 1.2 m from the stem", {1.2f, 0.0f, 1.0f}, 1, true, 0},
        {"lower point without lower points", {0.0f, 0.0f, 1.0f}, 1, false, 0},
        {"lower point alone never starts a tree", {30.0f, 0.0f, 1.5f}, 1, true, 0},
    };
    for (const ExtraPointCase& c : cases) {
        std::vector<LiPoint> points;
        std::vector<std::uint8_t> classes;
        for (float h = 10.0f; h >= 2.0f; h -= 1.0f) {
            points.push_back({0.0f, 0.0f, h});
            classes.push_back(1);
        }
        points.push_back(c.extra);
        classes.push_back(c.extra_class);
        TreeSegParams params;
        params.include_lower_points = c.include_lower_points;
        const std::vector<std::uint32_t> labels = segment_trees_li2012(params, points, &classes, {});
        EXPECT_EQ(labels.front(), 1u) << c.name;
        EXPECT_EQ(labels.back(), c.expected) << c.name;
    }
}

// A chain of points 1.5 m apart falling away from a seed at 20 m, and one
// last point 1.5 m beyond the chain's end, 10.5 m from the seed: it joins the
// seed's tree only when the crown limit reaches it. Otherwise it stays out
// while a higher neighbour lies within the local-top radius, and starts a
// tree of its own when the local-top test is off or finds no higher point.
TEST(Li2012, CrownLimitAndLocalTopDecideAboutAPointBeyondTheSeedsReach)
{
    std::vector<LiPoint> points;
    for (int k = 0; k <= 6; ++k)
        points.push_back({1.5f * static_cast<float>(k), 0.0f, 20.0f - 0.1f * static_cast<float>(k)});
    points.push_back({10.5f, 0.0f, 19.0f});
    struct Case {
        float speed_up;
        float search_radius;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {10.0f, 2.2f, 0}, // the neighbour is in a tree whose seed lies beyond the crown limit
        {11.0f, 2.2f, 1}, // a wider crown limit lets it join
        {10.0f, 0.0f, 2}, // no local-top test: an unattached ordinary point starts a tree
        {10.0f, 1.0f, 2}, // no higher point within 1 m: a local top starts a tree
    };
    for (const Case& c : cases) {
        TreeSegParams params;
        params.speed_up = c.speed_up;
        params.search_radius = c.search_radius;
        const std::vector<std::uint32_t> labels = segment_trees_li2012(params, points, nullptr, {});
        for (std::size_t i = 0; i + 1 < points.size(); ++i) EXPECT_EQ(labels[i], 1u) << i;
        EXPECT_EQ(labels.back(), c.expected) << "speed_up " << c.speed_up << " radius " << c.search_radius;
    }
}

TEST(Li2012, VegetationOnlyModeAndClassSixStems)
{
    // Stem column of class 5 above 2 m, a class-6 point and a class-1 point
    // under it at 3 m.
    std::vector<LiPoint> points = {{0, 0, 10}, {0, 0, 8}, {0, 0, 6}, {0.3f, 0, 3}, {0.5f, 0, 3}};
    std::vector<std::uint8_t> classes = {5, 5, 5, 6, 1};
    TreeSegParams params;
    EXPECT_EQ(segment_trees_li2012(params, points, &classes, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 0}));
    params.include_class6_stems = false;
    EXPECT_EQ(segment_trees_li2012(params, points, &classes, {}), (std::vector<std::uint32_t>{1, 1, 1, 0, 0}));
    params.vegetation_only = false; // every class takes part as an ordinary point
    EXPECT_EQ(segment_trees_li2012(params, points, &classes, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
    // Without any vegetation class the mode stays off.
    params.vegetation_only = true;
    classes = {1, 1, 1, 6, 1};
    EXPECT_EQ(segment_trees_li2012(params, points, &classes, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
}

TEST(Li2012, VoxelRepresentativeLabelsTheWholeVoxel)
{
    std::vector<LiPoint> points = two_cones();
    const std::size_t plain = points.size();
    // Two extra points sharing a voxel of 0.5 m with the apex of the taller tree.
    points.push_back({18.05f, 10.05f, 19.9f});
    points.push_back({18.1f, 10.1f, 19.8f});
    TreeSegParams params;
    params.optimization_voxel = 0.5f;
    std::vector<std::string> messages;
    std::int32_t last_done = 0, last_total = 0;
    const std::vector<std::uint32_t> labels =
        segment_trees_li2012(params, points, nullptr, [&](std::int32_t done, std::int32_t total, const std::string& m) {
            if (messages.empty() || messages.back() != m) messages.push_back(m);
            last_done = done;
            last_total = total;
        });
    EXPECT_EQ(labels[plain], labels[plain + 1]);
    EXPECT_NE(labels[plain], 0u);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Li et al. segmentation with lower-stem attachment");
    EXPECT_EQ(messages[1], "Transferring complete tree IDs to full-resolution cloud");
    EXPECT_EQ(last_done, last_total);
    EXPECT_EQ(last_total, static_cast<std::int32_t>(points.size()));
    // Every point of a voxel carries one label.
    std::map<std::tuple<int, int, int>, std::set<std::uint32_t>> by_voxel;
    for (std::size_t i = 0; i < points.size(); ++i)
        by_voxel[{static_cast<int>(std::floor(points[i].x / 0.5f)), static_cast<int>(std::floor(points[i].y / 0.5f)),
                  static_cast<int>(std::floor(points[i].height / 0.5f))}]
            .insert(labels[i]);
    for (const auto& [voxel, ids] : by_voxel) EXPECT_EQ(ids.size(), 1u);
}

TEST(Li2012, SparseNeighbourGridGivesTheDenseLabels)
{
    std::vector<LiPoint> points;
    for (int t = 0; t < 12; ++t)
        add_cone(points, 5.0f + 9.0f * static_cast<float>(t % 4), 5.0f + 9.0f * static_cast<float>(t / 4),
                 12.0f + static_cast<float>((t * 7) % 9), 4.0f, 3.5f + 0.1f * static_cast<float>(t % 3), 0.35f);
    const std::vector<std::uint32_t> dense = segment_trees_li2012(TreeSegParams{}, points, nullptr, {});
    const std::vector<std::uint32_t> sparse =
        segment_trees_li2012_with_layout(TreeSegParams{}, points, nullptr, {}, Li2012Layout{.dense_cell_limit = 0});
    EXPECT_EQ(dense, sparse);
    EXPECT_EQ(*std::max_element(dense.begin(), dense.end()), 12u);

    // Two stands 9 km apart need about 81 million cells: the map of occupied
    // cells takes over and each stand keeps its trees.
    std::vector<LiPoint> far = points;
    for (const LiPoint& p : points) far.push_back({p.x + 9000.0f, p.y + 9000.0f, p.height - 0.001f});
    const std::vector<std::uint32_t> both = segment_trees_li2012(TreeSegParams{}, far, nullptr, {});
    std::set<std::uint32_t> ids(both.begin(), both.end());
    ids.erase(0);
    EXPECT_EQ(ids.size(), 24u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(dense[i] == 0, both[i] == 0);
        EXPECT_EQ(dense[i] == 0, both[i + points.size()] == 0);
    }
}

TEST(Li2012, NoUsablePointGivesAllZeroWithoutProgress)
{
    int reports = 0;
    const LiProgress count = [&](std::int32_t, std::int32_t, const std::string&) { ++reports; };
    EXPECT_TRUE(segment_trees_li2012(TreeSegParams{}, {}, nullptr, count).empty());
    const std::vector<LiPoint> low = {{0, 0, 0.2f}, {1, 1, -1000000.0f}, {2, 2, NAN}};
    EXPECT_EQ(segment_trees_li2012(TreeSegParams{}, low, nullptr, count), (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(reports, 0);
}

TEST(Li2012, HeightsComeFromTheTerrainWhenNotNormalised)
{
    DTMGrid dtm;
    dtm.cols = 2;
    dtm.rows = 2;
    dtm.cell_size = 10.0f;
    dtm.values = {100.0f, 100.0f, 100.0f, 100.0f};
    dtm.valid = {1, 1, 1, 1};
    std::vector<Point> cloud(2);
    cloud[0].x = 5.0f;
    cloud[0].y = 5.0f;
    cloud[0].z = 112.0f;
    cloud[1].x = 500.0f; // outside the terrain
    cloud[1].z = 112.0f;
    const std::vector<LiPoint> raw = li2012_points(cloud, dtm, false);
    EXPECT_FLOAT_EQ(raw[0].height, 12.0f);
    EXPECT_EQ(raw[1].height, -1000000.0f);
    EXPECT_FLOAT_EQ(li2012_points(cloud, dtm, true)[1].height, 112.0f);
}

// --- the same labels however the work is laid out ---------------------------

// The rules one point after the other, as plainly as they read, for clouds
// without vegetation classes and without a voxel: the cells around a point
// are walked row by row and column by column, each cell from its most
// recently processed point, and a join candidate replaces the one found only
// when it is strictly nearer.
std::vector<std::uint32_t> li2012_one_by_one(const TreeSegParams& p, const std::vector<LiPoint>& points,
                                             const std::vector<std::uint8_t>& classes)
{
    const float dt1 = std::max(p.dt1, 0.01f), dt2 = std::max(p.dt2, 0.01f);
    const float radius = std::max(p.search_radius, 0.0f), attach = std::max(p.lower_attach_radius, 0.05f);
    const float reach = std::max({dt1, dt2, radius, attach, 0.1f});
    const double crown_sq = static_cast<double>(std::max(p.speed_up, reach)) * std::max(p.speed_up, reach);
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint8_t c = classes[i];
        if (c == 2 || c == 7 || c == 9 || c == 18 || !(points[i].height >= 0.5f)) continue;
        if (p.include_lower_points || points[i].height >= p.min_height) work.push_back(i);
    }
    std::stable_sort(work.begin(), work.end(),
                     [&](std::size_t a, std::size_t b) { return points[a].height > points[b].height; });
    std::vector<std::uint32_t> labels(points.size(), 0);
    if (work.empty()) return labels;
    double min_x = points[work[0]].x, max_x = min_x, min_y = points[work[0]].y, max_y = min_y;
    for (const std::size_t i : work) {
        min_x = std::min<double>(min_x, points[i].x);
        max_x = std::max<double>(max_x, points[i].x);
        min_y = std::min<double>(min_y, points[i].y);
        max_y = std::max<double>(max_y, points[i].y);
    }
    const double cell = std::clamp(0.5 * static_cast<double>(reach), 0.2, 1.0);
    const long cols = static_cast<long>(std::floor((max_x - min_x) / cell)) + 1;
    const long rows = static_cast<long>(std::floor((max_y - min_y) / cell)) + 1;
    const auto index = [](double v, long count) { return std::clamp(static_cast<long>(std::floor(v)), 0L, count - 1); };
    std::vector<std::vector<std::size_t>> grid(static_cast<std::size_t>(cols * rows));
    std::vector<std::size_t> seeds(1, 0);
    for (const std::size_t i : work) {
        const LiPoint& pt = points[i];
        const bool ordinary = pt.height >= p.min_height;
        const float join = !ordinary ? attach : (pt.height > p.upper_height ? dt2 : dt1);
        const float query = std::max(join, radius);
        const long span = static_cast<long>(std::ceil(static_cast<double>(query) / cell));
        const long col = index((pt.x - min_x) / cell, cols), row = index((pt.y - min_y) / cell, rows);
        bool top = true;
        long found = -1;
        double best = 0.0;
        for (long r = std::max(row - span, 0L); r <= std::min(row + span, rows - 1); ++r)
            for (long c = std::max(col - span, 0L); c <= std::min(col + span, cols - 1); ++c) {
                const std::vector<std::size_t>& in_cell = grid[static_cast<std::size_t>(r * cols + c)];
                for (auto q = in_cell.rbegin(); q != in_cell.rend(); ++q) {
                    const double dx = static_cast<double>(points[*q].x) - pt.x;
                    const double dy = static_cast<double>(points[*q].y) - pt.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 > static_cast<double>(query) * query) continue;
                    if (ordinary && radius > 0.0f && d2 <= static_cast<double>(radius) * radius) top = false;
                    if (labels[*q] == 0 || d2 > static_cast<double>(join) * join) continue;
                    if (!ordinary && !(points[*q].height >= p.min_height)) continue;
                    if (found < 0 || d2 < best) {
                        found = static_cast<long>(*q);
                        best = d2;
                    }
                }
            }
        std::uint32_t tree = 0;
        if (found >= 0) {
            const LiPoint& seed = points[seeds[labels[static_cast<std::size_t>(found)]]];
            const double dx = static_cast<double>(seed.x) - pt.x, dy = static_cast<double>(seed.y) - pt.y;
            if (dx * dx + dy * dy <= crown_sq) tree = labels[static_cast<std::size_t>(found)];
        }
        if (tree == 0 && ordinary && (radius == 0.0f || top || found < 0)) {
            tree = static_cast<std::uint32_t>(seeds.size());
            seeds.push_back(i);
        }
        labels[i] = tree;
        grid[static_cast<std::size_t>(row * cols + col)].push_back(i);
    }
    return labels;
}

// A real stand: every point of MixedConifer for the layouts, a 35 m square of
// it for the one-by-one reading (its coordinates sit on the file's 1 cm grid,
// so equal distances, whose order the rules fix, do occur). Settings whose
// local-top radius lies beyond, between and below the join distances, and
// layouts from one point per batch on one worker (nothing decided in a batch
// but the point itself) to the whole cloud in one batch on several workers.
// A stand of lattice crowns adds many equal distances and heights.
TEST(Li2012, LabelsDoNotDependOnWorkersOrBatchesAndFollowThePlainReading)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    test::ReferenceStand stand;
    ASSERT_TRUE(test::load_reference_stand(path, stand));
    std::vector<LiPoint> all = li2012_points(stand.cloud.points, DTMGrid{}, true);
    std::vector<std::uint8_t> all_classes;
    for (const Point& p : stand.cloud.points) all_classes.push_back(p.classification);
    const float x0 = stand.cloud.points.front().x, y0 = stand.cloud.points.front().y;
    std::vector<LiPoint> cut;
    std::vector<std::uint8_t> cut_classes;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (std::abs(all[i].x - x0) < 35.0f && std::abs(all[i].y - y0) < 35.0f) {
            cut.push_back(all[i]);
            cut_classes.push_back(all_classes[i]);
        }
    ASSERT_GT(cut.size(), 3000u);

    // Crowns on a square lattice: many equal distances and equal heights.
    std::vector<LiPoint> lattice;
    for (int t = 0; t < 9; ++t)
        add_cone(lattice, 4.0f + 5.5f * static_cast<float>(t % 3), 4.0f + 5.5f * static_cast<float>(t / 3),
                 10.0f + static_cast<float>(t % 4), 3.0f, 3.5f, 0.25f);
    const std::vector<std::uint8_t> lattice_classes(lattice.size(), 1);

    struct Setting {
        const char* name;
        float search_radius;
        float speed_up;
        bool include_lower_points;
    };
    const Setting settings[] = {
        {"defaults", 2.2f, 10.0f, true},
        {"local-top radius between the join distances, narrow crowns", 1.5f, 2.5f, true},
        {"local-top radius below every join distance, narrow crowns", 0.6f, 2.0f, false},
        {"no local-top test", 0.0f, 10.0f, true},
    };
    const Li2012Layout layouts[] = {
        {.batch_points = 1, .workers = 1},
        {.workers = 1},
        {.batch_points = 7, .workers = 3},
        {.batch_points = 1000, .workers = 4},
        {.batch_points = 1u << 30, .workers = 8},
        {.dense_cell_limit = 0, .batch_points = 300, .workers = 2},
    };
    for (const Setting& s : settings) {
        TreeSegParams params;
        params.search_radius = s.search_radius;
        params.speed_up = s.speed_up;
        params.include_lower_points = s.include_lower_points;
        const std::vector<std::uint32_t> plain = li2012_one_by_one(params, cut, cut_classes);
        ASSERT_GT(*std::max_element(plain.begin(), plain.end()), 20u) << s.name;
        EXPECT_EQ(segment_trees_li2012(params, cut, &cut_classes, {}), plain) << s.name;
        const std::vector<std::uint32_t> plain_lattice = li2012_one_by_one(params, lattice, lattice_classes);
        ASSERT_GE(*std::max_element(plain_lattice.begin(), plain_lattice.end()), 9u) << s.name;
        EXPECT_EQ(segment_trees_li2012(params, lattice, &lattice_classes, {}), plain_lattice) << s.name;

        const std::vector<std::uint32_t> whole =
            segment_trees_li2012_with_layout(params, all, &all_classes, {}, Li2012Layout{.batch_points = 1, .workers = 1});
        for (const Li2012Layout& layout : layouts)
            EXPECT_EQ(segment_trees_li2012_with_layout(params, all, &all_classes, {}, layout), whole)
                << s.name << ", batches of " << layout.batch_points << " on " << layout.workers << " workers";
    }
}

// --- quality on a real stand -------------------------------------------------

// MixedConifer carries a reference segmentation of 205 trees. With default
// settings the point-based methods must find a plausible number of trees and
// match a share of the reference trees one to one; the floors sit 0.1 below
// the shares measured when the methods were written (Li 2012 78.5 %, AMS3D
// 62 %), so they catch a broken method without holding a tuning result. The
// height of a matched tree is its highest return, compared with the highest
// return of its reference tree.
TEST(PointTreeSegmentationQuality, MixedConiferAgainstItsReferenceTrees)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    test::ReferenceStand stand;
    ASSERT_TRUE(test::load_reference_stand(path, stand));
    ASSERT_EQ(stand.tree_count, 205);
    const PointCloud& cloud = stand.cloud;

    // Li et al. 2012: the top of a tree is its highest labelled point.
    std::vector<std::uint8_t> classes;
    for (const Point& p : cloud.points) classes.push_back(p.classification);
    const std::vector<std::uint32_t> labels = segment_trees_li2012(
        tree_seg_params_from(Li2012Params{}), li2012_points(cloud.points, DTMGrid{}, true), &classes, {});
    std::map<std::uint32_t, TarvikTreeAttribute> li_tops;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == 0) continue;
        ASSERT_NE(cloud.points[i].classification, 2);
        const Point& p = cloud.points[i];
        TarvikTreeAttribute& top = li_tops[labels[i]];
        if (top.tree_id == 0 || p.z > top.HMAX) {
            top.tree_id = labels[i];
            top.x = p.x;
            top.y = p.y;
            top.HMAX = p.z;
        }
    }
    TreeDetectionOutput li_out;
    for (const auto& [id, top] : li_tops) li_out.trees.push_back(top);
    const TreeDetectionOutput& li = li_out;

    const TreeDetectionOutput ams = segment_trees_ams3d(cloud, DTMGrid{}, true, FerrazParams{}, {});
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud.points[i].classification == 2) ASSERT_EQ(ams.labels[i], 0);

    // AMS3D's height error is dominated by a few small clusters under a
    // reference crown whose own top went to a neighbouring cluster.
    for (const auto& [name, out, floor, rmse] :
         {std::tuple{"Li 2012", &li, 0.68, 1.0}, std::tuple{"AMS3D", &ams, 0.52, 3.0}}) {
        const test::DetectionQuality q = test::detection_quality(stand, *out);
        std::printf("[ quality  ] MixedConifer %-8s trees %4zu  matched one-to-one %5.1f %%  height RMSE %.2f m\n",
                    name, out->trees.size(), 100.0 * q.matched_share, q.height_rmse);
        EXPECT_GE(out->trees.size(), 140u) << name;
        EXPECT_LE(out->trees.size(), 320u) << name;
        EXPECT_GE(q.matched_share, floor) << name;
        EXPECT_LT(q.height_rmse, rmse) << name;
    }
}

} // namespace
} // namespace tarvik
