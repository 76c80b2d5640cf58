/*
 * Checks how points are gathered into voxels: which cell a point falls in, which points are
 * dropped, what each accumulator collects and which settings are refused. Most tests build a few
 * points, run compute_voxel_metrics and inspect the returned map, whose accumulators feed the base
 * metrics and custom expressions. The helpers turn a map into a comparable key set, fetch one
 * voxel or capture an error message. The last test ties the parts together by showing that
 * accumulators from separate runs can be merged into the result of a single pass.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_metric_values.h"
#include "terrain/dtm_grid.h"
#include "metrics_test_util.h"

using namespace tarvik;

namespace {

using test::make_point;

// Returns the text of a std::runtime_error so that a refusal can be compared in one line.
// Exceptions of other types pass through and fail the calling test.
std::string run_message(const std::vector<Point>& points, const VoxelMetricSettings& settings,
                        const DTMGrid* dtm = nullptr, PointCloudLoadTransform transform = {})
{
    try {
        (void)compute_voxel_metrics(points, transform, settings, {}, dtm);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

using KeySet = std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>>;

// Collects the keys into an ordered set, so comparisons do not depend on the map's iteration
// order. The class comes first here, so expected sets read {class, ix, iy, iz}, while VoxelKey
// takes the class last. It also checks that each accumulator carries the key it is stored under.
KeySet keys_of(const VoxelAccumulatorMap& map)
{
    KeySet keys;
    for (const auto& [key, a] : map) {
        EXPECT_EQ(a.key, key);
        keys.insert({key.class_key, key.ix, key.iy, key.iz});
    }
    return keys;
}

// A missing voxel throws from map.at and fails the test. The reference points into the map, so the
// map must outlive it.
const VoxelAccumulator& at(const VoxelAccumulatorMap& map, std::int64_t ix, std::int64_t iy, std::int64_t iz,
                           std::int64_t class_key = 0)
{
    return map.at(VoxelKey{ix, iy, iz, class_key});
}

} // namespace

TEST(VoxelAccumulation, FourPointsWithDefaultSettings)
{
    const std::vector<Point> points = {make_point(-0.1f, -0.1f, -0.1f), make_point(0, 0, 0.2f, 2, 10),
                                       make_point(0, 0, 0.8f, 5, 30), make_point(2, 0, 1)};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, VoxelMetricSettings{});
    // Voxels measure 2 in x and y and 1 in z by default. The first point gives floor(-0.05) = -1
    // in x and y and floor(-0.1) = -1 in z; the last, at (2, 0, 1), lands in (1, 0, 1).
    EXPECT_EQ(keys_of(map), (KeySet{{0, -1, -1, -1}, {0, 0, 0, 0}, {0, 1, 0, 1}}));
    const VoxelAccumulator& a = at(map, 0, 0, 0);
    EXPECT_EQ(a.count, 2u);
    EXPECT_NEAR(a.z_mean, 0.5, 1e-7);
    // z_m2 is the sum of squared deviations, not the variance: heights 0.2 and 0.8 give 0.09 +
    // 0.09 = 0.18, and dividing by the count gives 0.09. The tolerance covers 0.2f and 0.8f, which
    // float cannot hold exactly.
    EXPECT_NEAR(a.z_m2 / a.count, 0.09, 1e-7);
    EXPECT_NEAR(a.intensity_sum / a.count, 20.0, 1e-12);
    EXPECT_EQ(a.ground_count, 1u);
    EXPECT_EQ(a.vegetation_count, 1u);
    EXPECT_EQ(a.size_xy, 2.0);
    EXPECT_EQ(a.size_z, 1.0);
}

TEST(VoxelAccumulation, MomentsAndExtremesOfOneVoxel)
{
    std::vector<Point> points;
    for (float z : {1.0f, 2.0f, 3.0f, 4.0f})
        points.push_back(make_point(0.5f, 0.5f, z));
    VoxelMetricSettings s;
    // A height of 10 keeps the four points in one voxel; the default of 1 would put each in its
    // own.
    s.z = 10;
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    ASSERT_EQ(map.size(), 1u);
    const VoxelAccumulator& a = map.begin()->second;
    EXPECT_EQ(a.count, 4u);
    // Exact comparison works because the values on the way are exact in binary: the running mean
    // goes 1, 1.5, 2, 2.5 and the squared sum 0, 0.5, 2, 5.
    EXPECT_EQ(a.z_mean, 2.5);
    EXPECT_EQ(a.z_m2, 5.0);
    EXPECT_EQ(a.z_min, 1.0);
    EXPECT_EQ(a.z_max, 4.0);
    // Metric 3 is the standard deviation over the count, sqrt(5 / 4), not the sample form sqrt(5 /
    // 3).
    EXPECT_DOUBLE_EQ(voxel_base_metric(a, 3, s), std::sqrt(1.25));
}

TEST(VoxelAccumulation, BoundariesGoUpAndNegativeCoordinatesGoDown)
{
    const std::vector<Point> points = {make_point(-0.5f, 0, 0), make_point(0, 0, 0), make_point(2, 0, 0)};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, VoxelMetricSettings{});
    // A point on a boundary belongs to the upper cell, so x = 2 opens cell 1, while x = -0.5 goes
    // down to cell -1 instead of joining cell 0.
    EXPECT_EQ(keys_of(map), (KeySet{{0, -1, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}}));
}

TEST(VoxelAccumulation, HeightLimitsAndClassesFilterPoints)
{
    VoxelMetricSettings s;
    s.maximum_height = 5.0;
    s.minimum_height = -1.0;
    s.allowed_classes = {2, 5};
    const std::vector<Point> points = {make_point(0, 0, 5.0f, 2),   make_point(0, 0, 5.001f, 2),
                                       make_point(0, 0, -1.0f, 5),  make_point(0, 0, -1.001f, 5),
                                       make_point(0, 0, 1.0f, 6),   make_point(NAN, 0, 1.0f, 2),
                                       make_point(0, 0, INFINITY, 2)};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    // The two accepted points lie at z = 5 and z = -1 and so in different voxels; the counts are
    // summed over the map. The others fail by a millimetre of height, by class 6, or by a
    // coordinate that is not finite.
    std::uint64_t total = 0;
    for (const auto& [key, a] : map)
        total += a.count;
    EXPECT_EQ(total, 2u); // exactly the two points on the limits
}

TEST(VoxelAccumulation, ClassDimensionsKeyVoxelsByClass)
{
    VoxelMetricSettings s;
    // Giving one class its own size puts the class into the key of every voxel here: class 2 keeps
    // the default size but is stored under 2, not 0. The same position then yields different
    // cells, as x = 1.5 is cell 1 at size 1 and cell 0 at size 2, and z = 0.7 is cell 1 at size
    // 0.5 and cell 0 at size 1.
    s.class_dimensions[5] = {1.0, 0.5};
    const std::vector<Point> points = {make_point(1.5f, 0.2f, 0.7f, 5), make_point(1.5f, 0.2f, 0.7f, 2),
                                       make_point(1.2f, 0.9f, 0.6f, 5)};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    EXPECT_EQ(keys_of(map), (KeySet{{2, 0, 0, 0}, {5, 1, 0, 1}}));
    EXPECT_EQ(at(map, 1, 0, 1, 5).count, 2u);
    EXPECT_EQ(at(map, 1, 0, 1, 5).size_xy, 1.0);
    EXPECT_EQ(at(map, 1, 0, 1, 5).size_z, 0.5);
    EXPECT_EQ(at(map, 0, 0, 0, 2).size_xy, 2.0);
}

TEST(VoxelAccumulation, ClassAttributesChooseTheVote)
{
    Point p = make_point(0, 0, 0, 3);
    // This id is above the int32 range, so the vote must stop at 2147483647; plain wrapping would
    // turn it into -294967296.
    p.tree_id = 4000000000u;
    p.user_data = 17;
    p.point_source_id = 900;
    p.scanner_channel = 2;
    // The expected values differ from one another, so reading the wrong field cannot pass by
    // chance.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"Classification", 3}, {"TreeID", 2147483647}, {"UserData", 17}, {"PointSourceID", 900}, {"ScannerChannel", 2}};
    for (const auto& [attribute, expected] : cases) {
        VoxelMetricSettings s;
        s.class_attribute = attribute;
        const VoxelAccumulatorMap map = compute_voxel_metrics({p}, PointCloudLoadTransform{}, s);
        ASSERT_EQ(map.size(), 1u);
        const auto& votes = map.begin()->second.class_votes;
        ASSERT_EQ(votes.size(), 1u) << attribute;
        EXPECT_EQ(votes.begin()->first, expected) << attribute;
        EXPECT_EQ(map.begin()->second.vegetation_count, 1u) << attribute; // always from the LAS class
    }
    // An Extra Bytes column: values within 1e-6 of an integer vote, others are skipped.
    std::vector<Point> points(4, p);
    const std::vector<double> column = {4.0000000001, 4.5, NAN, -7.0};
    VoxelMetricSettings s;
    s.class_attribute = "Extra:species";
    // The settings hold a pointer to the column, which must stay alive and keep one value per
    // point for as long as they are used.
    s.class_values = &column;
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    ASSERT_EQ(map.size(), 1u);
    // A negative value votes for the point's LAS class instead.
    EXPECT_EQ(map.begin()->second.class_votes, (std::map<std::int32_t, std::uint64_t>{{3, 1}, {4, 1}}));
    const std::vector<double> short_column = {1.0};
    s.class_values = &short_column;
    EXPECT_EQ(run_message(points, s),
              "The selected LAS Extra Bytes class column is unavailable or is not aligned with the point records.");
}

TEST(VoxelAccumulation, ShiftAndScaleGiveTheSameVoxels)
{
    // Source coordinates on a quarter-metre lattice that keeps off voxel
    // boundaries, exact in float in both frames.
    std::vector<std::array<double, 3>> source;
    // The 1200 points cover 10 by 15 metre cells, so at least 150 voxels are occupied. Offsets of
    // 0.125 keep the remainders inside a cell at 0.125, 0.375, 0.625 or 0.875, away from the edges
    // where rounding could decide.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 30; ++j)
            source.push_back({500000.125 + i * 0.25, 6000000.125 + j * 0.5, 300.125 + ((i * 7 + j) % 23) * 0.25});
    PointCloudLoadTransform shifted;
    shifted.shift_x = -500000.0;
    shifted.shift_y = -6000000.0;
    shifted.shift_z = -300.0;
    shifted.scale = 4.0;
    PointCloudLoadTransform plain;
    plain.shift_x = -499000.0;
    plain.shift_y = -5999000.0;
    std::vector<Point> a;
    std::vector<Point> b;
    for (const auto& c : source) {
        // The shift is applied in double before the cast. Near 6000000 a float has steps of 0.5,
        // so casting first would lose the 0.125.
        a.push_back(make_point(static_cast<float>((c[0] + shifted.shift_x) * shifted.scale),
                               static_cast<float>((c[1] + shifted.shift_y) * shifted.scale),
                               static_cast<float>((c[2] + shifted.shift_z) * shifted.scale)));
        b.push_back(make_point(static_cast<float>(c[0] + plain.shift_x), static_cast<float>(c[1] + plain.shift_y),
                               static_cast<float>(c[2])));
    }
    VoxelMetricSettings s;
    s.xy = 1.0;
    s.z = 0.5;
    const VoxelAccumulatorMap ma = compute_voxel_metrics(a, shifted, s);
    const VoxelAccumulatorMap mb = compute_voxel_metrics(b, plain, s);
    EXPECT_EQ(keys_of(ma), keys_of(mb));
    EXPECT_GT(ma.size(), 100u);
    // Keys count from the source origin, not from the shifted one. The first source point is
    // stored as (0.5, 0.5, 0.5); undoing scale and shift gives z = 300.125, and at height 0.5 that
    // is cell 600.
    EXPECT_TRUE(ma.count(VoxelKey{500000, 6000000, 600, 0}));
    for (const auto& [key, acc] : ma)
        EXPECT_EQ(acc.count, mb.at(key).count);
}

TEST(VoxelAccumulation, SettingChecksFailBeforeAnyPoint)
{
    const std::vector<Point> points = {make_point(0, 0, 0)};
    struct Case {
        VoxelMetricSettings settings;
        std::string message;
    };
    std::vector<Case> cases;
    // Each case starts from fresh defaults and changes one thing, so the message can be traced to
    // that change. The parameter is auto because each lambda has a type of its own.
    const auto add = [&](auto change, const std::string& message) {
        VoxelMetricSettings s;
        change(s);
        cases.push_back({s, message});
    };
    const std::string dims = "Voxel dimensions and minimum count must be positive";
    add([](VoxelMetricSettings& s) { s.xy = 0; }, dims);
    add([](VoxelMetricSettings& s) { s.z = -1; }, dims);
    add([](VoxelMetricSettings& s) { s.points = 0; }, dims);
    // Infinity is greater than zero and NaN fails every ordered comparison, so a plain test for
    // values at or below zero would let both through.
    add([](VoxelMetricSettings& s) { s.xy = INFINITY; }, dims);
    add([](VoxelMetricSettings& s) { s.z = NAN; }, dims);
    add([](VoxelMetricSettings& s) { s.class_dimensions[3] = {1.0, 0.0}; },
        "Every class-specific voxel dimension must be positive");
    add([](VoxelMetricSettings& s) { s.custom = {{"size_xy", "mean(Z)"}}; },
        "Invalid, duplicate or reserved voxel metric name: size_xy");
    add([](VoxelMetricSettings& s) { s.custom = {{"h", "mean(HAG)"}}; }, "Custom HAG metrics require a matching DTM.");
    add([](VoxelMetricSettings& s) { s.attribute_metrics = {{"Height", "h", 1}}; },
        "Point attribute 'Height' is unavailable or not aligned with the point records.");
    for (const Case& c : cases) {
        int progress_calls = 0;
        try {
            (void)compute_voxel_metrics(points, PointCloudLoadTransform{}, c.settings,
                                        [&](int, const std::string&) { ++progress_calls; });
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A normal run reports 0 percent at its start, so no calls at all means the settings were
        // refused before the work began.
        EXPECT_EQ(progress_calls, 0) << c.message;
    }
    PointCloudLoadTransform bad_scale;
    bad_scale.scale = 0.0;
    EXPECT_EQ(run_message(points, VoxelMetricSettings{}, nullptr, bad_scale), "Invalid coordinate scale");
    // HAG inside a longer identifier is no reference to the height above ground.
    VoxelMetricSettings s;
    s.custom = {{"hx", "mean(Z) + 0 * n_HAG_ok"}};
    // The unknown name may still cause another error; what matters is that it is not mistaken for
    // a request for terrain heights.
    EXPECT_NE(run_message(points, s), "Custom HAG metrics require a matching DTM.");
}

TEST(VoxelAccumulation, HeightAboveGroundFromTheDtm)
{
    DTMGrid dtm;
    dtm.cols = 4;
    dtm.rows = 4;
    dtm.origin_x = 0;
    dtm.origin_y = 0;
    dtm.cell_size = 1;
    dtm.values.assign(16, 100.0f);
    dtm.valid.assign(16, 1);
    // One corner cell is marked as having no ground, both in the value and in the validity flag.
    // The range is updated after the last of these direct writes.
    dtm.values[15] = NAN;
    dtm.valid[15] = 0;
    dtm.update_range();
    // Two points over ground 100 in one voxel; one far outside the grid.
    const std::vector<Point> points = {make_point(1.5f, 1.5f, 104.0f), make_point(1.2f, 1.4f, 106.0f),
                                       make_point(40.0f, 40.0f, 110.0f)};
    VoxelMetricSettings s;
    // With cells of 4 by 4 by 100, the heights 104 and 106 share voxel (0, 0, 1), and the far
    // point lands in (10, 10, 1). Over ground at 100 the first two stand 4 and 6 high, mean 5.
    s.xy = 4;
    s.z = 100;
    s.custom = {{"hag_mean", "mean(HAG)"}};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s, {}, &dtm);
    const auto inside = evaluate_voxel_expressions(at(map, 0, 0, 1), s);
    EXPECT_DOUBLE_EQ(inside.at("hag_mean"), 5.0);
    const auto outside = evaluate_voxel_expressions(at(map, 10, 10, 1), s);
    EXPECT_TRUE(std::isnan(outside.at("hag_mean"))); // no ground: a missing value, the run continues
}

TEST(VoxelAccumulation, AttributeMetricsCollectSeries)
{
    std::vector<Point> points;
    const std::uint32_t trees[] = {7, 7, 9, 7};
    for (std::uint32_t t : trees) {
        Point p = make_point(0.5f, 0.5f, 0.5f);
        p.tree_id = t;
        points.push_back(p);
    }
    const std::vector<double> heights = {10, 20, 30, 40};
    VoxelMetricSettings s;
    // The last number selects the statistic. For the trees, 0 must give 7, the most frequent id,
    // where a mean would give 7.5; for the heights, 1 gives the mean, 100 / 4 = 25.
    s.attribute_metrics = {{"TreeID", "tree", 0}, {"Extra:Height", "height_mean", 1}};
    s.extra_attributes["Extra:Height"] = &heights;
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    const auto values = evaluate_voxel_expressions(map.begin()->second, s);
    EXPECT_EQ(values.at("tree"), 7.0);
    EXPECT_EQ(values.at("height_mean"), 25.0);
    const std::vector<double> misaligned = {1, 2};
    // The same name now points to two values for four points, which must be refused like a missing
    // column.
    s.extra_attributes["Extra:Height"] = &misaligned;
    EXPECT_EQ(run_message(points, s),
              "Point attribute 'Extra:Height' is unavailable or not aligned with the point records.");
}

TEST(VoxelAccumulation, OccupiedVoxelCeiling)
{
    EXPECT_EQ(kMaxOccupiedVoxels, 10'000'000u);
    // The ceiling counts distinct voxels: repeats of existing voxels pass, the
    // first new voxel beyond it fails.
    std::vector<Point> points = {make_point(0, 0, 0), make_point(3, 0, 0), make_point(5, 0, 0), make_point(0.5f, 0, 0)};
    // The inner function takes the ceiling as an argument, so 3 stands in for ten million. At
    // width 2 the x values 0, 3, 5 and 0.5 fall in cells 0, 1, 2 and 0, just three voxels; x = 7
    // then opens a fourth.
    EXPECT_NO_THROW((void)detail::compute_voxel_metrics_limited(points, {}, VoxelMetricSettings{}, {}, nullptr, 3));
    points.push_back(make_point(7, 0, 0));
    try {
        (void)detail::compute_voxel_metrics_limited(points, {}, VoxelMetricSettings{}, {}, nullptr, 3);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Voxel grid exceeds ten million occupied cells; increase voxel dimensions");
    }
}

TEST(VoxelAccumulation, ProgressAndCoordinateRange)
{
    // 70000 points pass the reporting step of 65536 exactly once, which leaves three calls: start,
    // one in between and end. The middle one is 65536 * 99 / 70000 = 92 after truncation; the
    // factor 99 keeps 100 for the final message.
    std::vector<Point> points(70000, make_point(1, 1, 1));
    std::vector<std::pair<int, std::string>> calls;
    (void)compute_voxel_metrics(points, PointCloudLoadTransform{}, VoxelMetricSettings{},
                                [&](int percent, const std::string& message) { calls.push_back({percent, message}); });
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(0, std::string("Computing occupied voxel metrics")));
    EXPECT_EQ(calls[1].first, static_cast<int>(65536ull * 99 / 70000));
    EXPECT_EQ(calls[2], std::make_pair(100, std::string("Voxel metrics complete")));

    VoxelMetricSettings tiny;
    // The index would be 100000 / 1e-12 = 1e17. That still fits a 64-bit integer but lies beyond
    // 2^53, where a double no longer tells neighbouring integers apart, so it must be refused.
    tiny.xy = 1e-12;
    EXPECT_EQ(run_message({make_point(100000, 0, 0)}, tiny), "Coordinate outside supported grid range");
}

TEST(VoxelAccumulation, SplitRunsMergeToOnePass)
{
    std::vector<Point> points;
    for (int i = 0; i < 200; ++i) {
        Point p = make_point(static_cast<float>((i * 37) % 50) * 0.1f, static_cast<float>((i * 11) % 40) * 0.1f,
                             static_cast<float>((i * 13) % 30) * 0.1f, static_cast<std::uint8_t>(2 + i % 5),
                             static_cast<std::uint16_t>(i * 3));
        points.push_back(p);
    }
    VoxelMetricSettings s;
    // PCA fills the shape sums and the quantile makes the voxels keep their Z values, so the merge
    // is tested on these optional parts too.
    s.pca = true;
    s.custom = {{"zq", "quantile(Z,50)"}};
    const VoxelAccumulatorMap whole = compute_voxel_metrics(points, PointCloudLoadTransform{}, s);
    const std::vector<Point> first(points.begin(), points.begin() + 77);
    const std::vector<Point> second(points.begin() + 77, points.end());
    VoxelAccumulatorMap merged = compute_voxel_metrics(first, PointCloudLoadTransform{}, s);
    for (const auto& [key, a] : compute_voxel_metrics(second, PointCloudLoadTransform{}, s))
        merge_voxel_accumulators(merged[key], a);
    ASSERT_EQ(merged.size(), whole.size());
    for (const auto& [key, w] : whole) {
        const VoxelAccumulator& m = merged.at(key);
        EXPECT_EQ(m.key, key);
        EXPECT_EQ(m.count, w.count);
        EXPECT_EQ(m.class_votes, w.class_votes);
        EXPECT_EQ(m.ground_count, w.ground_count);
        EXPECT_EQ(m.vegetation_count, w.vegetation_count);
        EXPECT_EQ(m.building_count, w.building_count);
        EXPECT_EQ(m.z_min, w.z_min);
        EXPECT_EQ(m.z_max, w.z_max);
        EXPECT_EQ(m.intensity_sum, w.intensity_sum);
        // Means and squared sums are combined by formula during a merge and may round differently
        // from a single pass, hence the tolerance. Counts, extremes and sums of whole intensities
        // must match exactly.
        EXPECT_NEAR(m.z_mean, w.z_mean, 1e-12);
        EXPECT_NEAR(m.z_m2, w.z_m2, 1e-12);
        EXPECT_EQ(m.shape.n, w.shape.n);
        EXPECT_NEAR(m.shape.c_xy, w.shape.c_xy, 1e-12);
        EXPECT_NEAR(m.shape.c_zz, w.shape.c_zz, 1e-12);
        EXPECT_NEAR(m.shape.mean_x, w.shape.mean_x, 1e-12);
        // Series hold the same values; their order follows the runs.
        std::vector<double> ms = m.variables.attributes.at("Z");
        std::vector<double> ws = w.variables.attributes.at("Z");
        std::sort(ms.begin(), ms.end());
        std::sort(ws.begin(), ws.end());
        EXPECT_EQ(ms, ws);
    }
    // Merging an empty accumulator changes nothing; merging into one copies.
    VoxelAccumulator copy = whole.begin()->second;
    merge_voxel_accumulators(copy, VoxelAccumulator{});
    EXPECT_EQ(copy.count, whole.begin()->second.count);
    VoxelAccumulator empty;
    merge_voxel_accumulators(empty, whole.begin()->second);
    EXPECT_EQ(empty.key, whole.begin()->first);
    // Exact equality is fair here, because merging into an empty accumulator takes the values over
    // without recomputing them.
    EXPECT_EQ(empty.z_m2, whole.begin()->second.z_m2);
    EXPECT_EQ(empty.variables.attributes, whole.begin()->second.variables.attributes);
}
