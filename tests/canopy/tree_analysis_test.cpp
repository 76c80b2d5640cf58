#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancelled.h"
#include "canopy/segmentation_bridge.h"
#include "canopy/tree_analysis.h"
#include "canopy/tree_falkowski2006.h"
#include "mixedconifer_reference.h"
#include "runtime/worker_pool.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using Reports = std::vector<std::pair<int, std::string>>;

TreeAnalysisProgress recorder(Reports& reports)
{
    return [&reports](int percent, const std::string& text) { reports.emplace_back(percent, text); };
}

// Runs the calling thread as the only worker, so that every tree reports.
class OneWorker {
public:
    OneWorker() : saved_(thread_worker_override) { thread_worker_override = 1; }
    ~OneWorker() { thread_worker_override = saved_; }

private:
    int saved_;
};

double unit(std::mt19937& generator) { return static_cast<double>(generator()) / 4294967296.0; }

// An upright tree at (cx, cy) on ground at `ground`: a stem of radius 0.15 m
// up to 60 % of the height and a cone crown from 45 % of the height to the
// top, 2.5 m in radius at its base; 421 returns.
std::vector<Point> upright_tree(double cx, double cy, double height, double ground, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<Point> points;
    for (int i = 0; i < 120; ++i) {
        const double h = 0.6 * height * unit(generator);
        const double a = 2.0 * 3.14159265358979 * unit(generator);
        Point p;
        p.x = static_cast<float>(cx + 0.15 * std::cos(a));
        p.y = static_cast<float>(cy + 0.15 * std::sin(a));
        p.z = static_cast<float>(ground + h);
        points.push_back(p);
    }
    // Crown returns on the cone's surface (their density grows with the
    // surface towards the base) and one on the leader at the top.
    for (int i = 0; i < 300; ++i) {
        const double h = height - 0.55 * height * std::sqrt(unit(generator));
        const double radius = 2.5 * (height - h) / (0.55 * height) * (0.8 + 0.2 * unit(generator));
        const double a = 2.0 * 3.14159265358979 * unit(generator);
        Point p;
        p.x = static_cast<float>(cx + radius * std::cos(a));
        p.y = static_cast<float>(cy + radius * std::sin(a));
        p.z = static_cast<float>(ground + h);
        points.push_back(p);
    }
    Point top;
    top.x = static_cast<float>(cx);
    top.y = static_cast<float>(cy);
    top.z = static_cast<float>(ground + height);
    points.push_back(top);
    return points;
}

// The same tree fallen along +x: its length on the ground, its crown a
// low cone of 0.8 m around the trunk line.
std::vector<Point> fallen_tree(double cx, double cy, double length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<Point> points;
    for (int i = 0; i < 420; ++i) {
        const double along = length * unit(generator);
        const double spread = along < 0.45 * length ? 0.15 : 0.8 * (length - along) / (0.55 * length);
        const double a = 3.14159265358979 * unit(generator);
        Point p;
        p.x = static_cast<float>(cx + along);
        p.y = static_cast<float>(cy + spread * std::cos(a));
        p.z = static_cast<float>(0.2 + spread * std::sin(a));
        points.push_back(p);
    }
    return points;
}

void append(std::vector<Point>& points, std::vector<std::uint32_t>& labels, const std::vector<Point>& tree,
            std::uint32_t label)
{
    points.insert(points.end(), tree.begin(), tree.end());
    labels.insert(labels.end(), tree.size(), label);
}

DTMGrid flat_dtm(float elevation)
{
    DTMGrid dtm;
    dtm.cols = 60;
    dtm.rows = 60;
    dtm.cell_size = 1.0f;
    dtm.values.assign(60 * 60, elevation);
    dtm.valid.assign(60 * 60, 1);
    dtm.update_range();
    return dtm;
}

ForestSegParams falkowski2006_params() { return falkowski2006_forestseg_params(FalkowskiParams{}); }

bool default_measures(const TarvikTreeAttribute& t)
{
    const TarvikTreeAttribute d;
    return t.HMAX == d.HMAX && t.CRAD == d.CRAD && t.CBH == d.CBH && t.CPA == d.CPA && t.condition == d.condition &&
           t.cbh_method == d.cbh_method && t.crown_point_fraction == d.crown_point_fraction && t.x == d.x &&
           t.lean_deg == d.lean_deg;
}

TEST(TreeAnalysis, OneRecordPerLabelUpToTheLargest)
{
    std::vector<Point> points(2);
    const std::vector<std::uint32_t> labels = {0, 3};
    const std::vector<TarvikTreeAttribute> records =
        analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{});
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tree_id, i + 1);
        EXPECT_TRUE(default_measures(records[i])) << i;
    }

    for (const std::vector<std::uint32_t>& none : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{0, 0}}) {
        Reports reports;
        EXPECT_TRUE(analyze_segmented_trees(points, none, DTMGrid{}, true, TreeAnalysisParams{}, recorder(reports))
                        .empty());
        EXPECT_EQ(reports, (Reports{{100, "Tree-level structural analysis complete"}}));
    }
}

TEST(TreeAnalysis, CancelAtOnceThrowsBeforeAnyProgress)
{
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    append(points, labels, upright_tree(10, 10, 20, 0, 1), 1);
    Reports reports;
    EXPECT_THROW(analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{}, recorder(reports),
                                         [] { return true; }),
                 forestseg::Cancelled);
    EXPECT_TRUE(reports.empty());
}

TEST(TreeAnalysis, CancelSeenAfterATreeSkipsTheRestAndThrows)
{
    OneWorker one;
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    for (std::uint32_t t = 1; t <= 4; ++t) append(points, labels, upright_tree(10.0 * t, 10, 15, 0, t), t);
    Reports reports;
    int polls = 0;
    // Polled at the start and at the first point; true from the first tree on.
    EXPECT_THROW(analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{}, recorder(reports),
                                         [&polls] { return ++polls > 2; }),
                 forestseg::Cancelled);
    EXPECT_EQ(reports, (Reports{{25, "Tree 1 of 4: stem, crown and volume metrics"}}));
    EXPECT_EQ(polls, 4);
}

TEST(TreeAnalysis, CancelSeenOnlyDuringTheLoopStillThrows)
{
    // A request that the callback reports once (a flag cleared on reading)
    // must not let the records of the skipped trees escape.
    OneWorker one;
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    for (std::uint32_t t = 1; t <= 3; ++t) append(points, labels, upright_tree(10.0 * t, 10, 15, 0, t), t);
    int polls = 0;
    EXPECT_THROW(analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{}, {},
                                         [&polls] { return ++polls == 3; }),
                 forestseg::Cancelled);
    EXPECT_EQ(polls, 4);
}

TEST(TreeAnalysis, ProgressCountsTreesThenCompletes)
{
    OneWorker one;
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    for (std::uint32_t t = 1; t <= 3; ++t) append(points, labels, upright_tree(10.0 * t, 10, 15, 0, t), t);
    Reports reports;
    const auto records =
        analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{}, recorder(reports));
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(reports, (Reports{{33, "Tree 1 of 3: stem, crown and volume metrics"},
                                {66, "Tree 2 of 3: stem, crown and volume metrics"},
                                {100, "Tree 3 of 3: stem, crown and volume metrics"},
                                {100, "Tree-level structural analysis complete"}}));
}

TEST(TreeAnalysis, HeightsAboveTheTerrain)
{
    // A tree of exactly `min_points` returns on ground at 100 m, plus one
    // more return: the tree is measured only when that return is kept.
    const std::vector<Point> tree = upright_tree(20, 20, 18, 100, 5);
    TreeAnalysisParams settings;
    settings.min_points = static_cast<std::int32_t>(tree.size()) + 1;
    DTMGrid with_hole = flat_dtm(100.0f);
    for (std::size_t r = 38; r <= 42; ++r)
        for (std::size_t c = 38; c <= 42; ++c) {
            with_hole.values[r * 60 + c] = std::numeric_limits<float>::quiet_NaN();
            with_hole.valid[r * 60 + c] = 0;
        }
    struct Case {
        const char* what;
        float x;
        float z;
        const DTMGrid* dtm;
        bool measured;
    };
    const DTMGrid flat = flat_dtm(100.0f);
    const std::vector<Case> cases = {
        {"0.2 m below the ground counts as 0", 20.0f, 99.8f, &flat, true},
        {"0.4 m below the ground is dropped", 20.0f, 99.6f, &flat, false},
        {"not finite is dropped", 20.0f, std::numeric_limits<float>::quiet_NaN(), &flat, false},
        // Where the terrain has no value the elevation is no height.
        {"no terrain under the return", 40.2f, 101.0f, &with_hole, false},
        {"outside the terrain", 70.0f, 101.0f, &flat, false},
    };
    for (const Case& c : cases) {
        std::vector<Point> points = tree;
        Point extra;
        extra.x = c.x;
        extra.y = c.x;
        extra.z = c.z;
        points.push_back(extra);
        const std::vector<std::uint32_t> labels(points.size(), 1);
        const auto records = analyze_segmented_trees(points, labels, *c.dtm, false, settings);
        ASSERT_EQ(records.size(), 1u) << c.what;
        if (c.measured) {
            EXPECT_NEAR(records[0].HMAX, 18.0f, 0.5f) << c.what;
        } else {
            EXPECT_TRUE(default_measures(records[0])) << c.what;
        }
    }

    // Normalised heights, or no terrain at all: z is the height.
    const std::vector<Point> normalised = upright_tree(20, 20, 18, 0, 5);
    const std::vector<std::uint32_t> labels(normalised.size(), 1);
    for (const auto& [dtm, flag] : {std::pair{flat_dtm(100.0f), true}, std::pair{DTMGrid{}, false}}) {
        const auto records = analyze_segmented_trees(normalised, labels, dtm, flag, TreeAnalysisParams{});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NEAR(records[0].HMAX, 18.0f, 0.5f);
    }
}

TEST(TreeAnalysis, LabelsAndPointsOfDifferentLengths)
{
    std::vector<Point> points = upright_tree(20, 20, 18, 0, 9);
    // Labels for the first 40 returns only: too few for a measurement.
    TreeAnalysisParams settings;
    settings.min_points = 41;
    auto records = analyze_segmented_trees(points, std::vector<std::uint32_t>(40, 1), DTMGrid{}, true, settings);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(default_measures(records[0]));
    // More labels than returns: the extra labels neither add records nor points.
    std::vector<std::uint32_t> labels(points.size(), 1);
    labels.push_back(7);
    records = analyze_segmented_trees(points, labels, DTMGrid{}, true, settings);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_FALSE(default_measures(records[0]));
    EXPECT_TRUE(default_measures(records[6]));
}

TEST(TreeAnalysis, TopFromTheNextReturnBelowAnIsolatedOne)
{
    std::vector<Point> points = upright_tree(20, 20, 20, 0, 4);
    Point apex;
    apex.x = 20.0f;
    apex.y = 20.0f;
    apex.z = 20.0f;
    points.push_back(apex);
    Point stray = apex;
    stray.z = 25.0f;
    points.push_back(stray);
    const auto records = analyze_segmented_trees(points, std::vector<std::uint32_t>(points.size(), 1), DTMGrid{},
                                                 true, TreeAnalysisParams{});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FLOAT_EQ(records[0].HMAX, 20.0f);
}

TEST(TreeAnalysis, SyntheticStandUprightAndFallen)
{
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    const std::vector<std::pair<double, double>> sites = {{10, 10}, {25, 12}, {12, 30}, {30, 30}};
    for (std::size_t k = 0; k < sites.size(); ++k)
        append(points, labels, upright_tree(sites[k].first, sites[k].second, 14.0 + 3.0 * k, 0, 20 + k),
               static_cast<std::uint32_t>(k + 1));
    append(points, labels, fallen_tree(35, 45, 16, 99), 5);
    const auto records = analyze_segmented_trees(points, labels, DTMGrid{}, true, TreeAnalysisParams{});
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const TarvikTreeAttribute& t = records[k];
        EXPECT_STREQ(tree_condition_name(t.condition), "Upright") << k;
        EXPECT_LT(t.lean_deg, 5.0f) << k;
        EXPECT_NEAR(t.x, sites[k].first, 0.3) << k;
        EXPECT_NEAR(t.y, sites[k].second, 0.3) << k;
        EXPECT_NEAR(t.HMAX, 14.0 + 3.0 * k, 0.5) << k;
        // The crown starts at 45 % of the height and is 2.5 m wide at its base.
        EXPECT_GT(t.CBH, 0.25f * t.HMAX) << k;
        EXPECT_LT(t.CBH, 0.65f * t.HMAX) << k;
        EXPECT_GT(t.CRAD, 1.0f) << k;
        EXPECT_LT(t.CRAD, 3.0f) << k;
        EXPECT_GT(t.CPA, 3.0f) << k;
        EXPECT_LT(t.CPA, 25.0f) << k;
    }
    EXPECT_STREQ(tree_condition_name(records[4].condition), "Fallen");
    EXPECT_GE(records[4].lean_deg, 80.0f);

    test::TempDir dir;
    std::string error;
    ASSERT_TRUE(write_tree_metrics_csv(dir / "trees.csv", records, 0.0, 0.0, 1.0, &error)) << error;
    const std::string text = test::read_text_file(dir / "trees.csv");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

// Per-tree heights that the analysis measures on MixedConifer (settings of
// the detection paths: 3 points at least, fast mode). On the reference
// segmentation itself a tree's height is its highest return unless the tree
// is too small or its top is isolated. On the labels of Yang et al. 2020 and Falkowski et
// al. 2006 the heights of the reference trees matched one to one are
// compared with the highest return of the reference tree; the bounds sit
// about 1 m above the errors measured when the loop was built.
TEST(TreeAnalysisQuality, MixedConiferHeightsOfMatchedTrees)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    test::ReferenceStand stand;
    ASSERT_TRUE(test::load_reference_stand(path, stand));
    TreeAnalysisParams settings;
    settings.min_points = 3;

    const std::vector<std::uint32_t> reference_labels(stand.ids.begin(), stand.ids.end());
    const std::vector<TarvikTreeAttribute> reference =
        analyze_segmented_trees(stand.cloud.points, reference_labels, DTMGrid{}, true, settings);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(stand.tree_count));
    double squares = 0.0;
    std::size_t exact = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double d = reference[i].HMAX - stand.heights[i];
        squares += d * d;
        EXPECT_LE(reference[i].HMAX, stand.heights[i]) << i;
        exact += std::fabs(d) < 0.01;
    }
    const double reference_rmse = std::sqrt(squares / static_cast<double>(reference.size()));
    std::printf("[ quality  ] MixedConifer reference labels: %zu trees, %zu at their highest return, HMAX RMSE %.2f m\n",
                reference.size(), exact, reference_rmse);
    // The others are trees of one or two returns, and tops more than 2 m
    // above the next return, which the measurement trims.
    EXPECT_GE(exact, reference.size() - 10);

    struct Detector {
        const char* name;
        std::int32_t method;
        ForestSegParams params;
        double bound;
    };
    const std::vector<Detector> detectors = {
        {"Yang 2020", kForestSegYang2020, TreeDetectionParams{}.forestseg, 3.5},
        {"Falkowski 2006", kForestSegFalkowski2006, falkowski2006_params(), 1.5},
    };
    for (const Detector& detector : detectors) {
        std::string error;
        TreeDetectionOutput out = run_forestseg(detector.method, stand.cloud, stand.chm, DTMGrid{}, true,
                                                detector.params, error, {});
        ASSERT_TRUE(error.empty()) << error;
        const std::vector<std::uint32_t> labels(out.labels.begin(), out.labels.end());
        const std::vector<TarvikTreeAttribute> measured =
            analyze_segmented_trees(stand.cloud.points, labels, DTMGrid{}, true, settings);
        // Records end at the largest label that holds a point.
        ASSERT_LE(measured.size(), out.trees.size()) << detector.name;
        // The detection's tops locate the trees; the analysis gives heights.
        for (std::size_t i = 0; i < out.trees.size(); ++i)
            out.trees[i].HMAX = i < measured.size() ? measured[i].HMAX : 0.0f;
        const test::DetectionQuality q = test::detection_quality(stand, out);
        std::printf("[ quality  ] MixedConifer %s labels + tree analysis: matched %d trees, HMAX RMSE %.2f m\n",
                    detector.name, q.matched, q.height_rmse);
        EXPECT_GT(q.matched, 100) << detector.name;
        EXPECT_LT(q.height_rmse, detector.bound) << detector.name;
    }
}

} // namespace
} // namespace tarvik
