#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"

namespace tarvik {
namespace {

Point at(float x, float y, float z, std::uint32_t source = 0) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.source_index = source;
    return p;
}

TEST(PointRecord, DefaultValues) {
    static_assert(sizeof(Point) == 48);
    std::vector<Point> grown;
    grown.resize(1);
    const Point& p = grown[0];
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.tree_id, 0u);
    EXPECT_EQ(p.red, 255);
    EXPECT_EQ(p.green, 255);
    EXPECT_EQ(p.blue, 255);
    EXPECT_EQ(p.has_rgb, 0);
    EXPECT_EQ(p.return_number, 1);
    EXPECT_EQ(p.number_of_returns, 1);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.gps_time, 0.0);
    EXPECT_EQ(p.source_index, 0u);

    const PointCloud cloud;
    EXPECT_EQ(cloud.clip_index_layer_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cloud.transform.scale, 1.0);
    EXPECT_EQ(cloud.transform.fields, 8191u);
    EXPECT_EQ(cloud.transform.rgb_channels, 7);
    EXPECT_TRUE(cloud.transform.import_all_extra_bytes);
}

TEST(PointCloud, ExtentSkipsNonFiniteValues) {
    PointCloud cloud;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cloud.points = {at(1, 5, nan), at(-2, 7, nan), at(std::numeric_limits<float>::infinity(), 6, nan)};
    cloud.update_extent();
    const Extent6 expected = {-2, 5, 0, 1, 7, 0};
    EXPECT_EQ(cloud.extent, expected);
    cloud.points.clear();
    cloud.update_extent();
    EXPECT_EQ(cloud.extent, Extent6{});
}

TEST(PointCloud, AllBlackSourceCountsAsUncoloured) {
    PointCloud cloud;
    Point black = at(0, 0, 0, 0);
    black.has_rgb = 1;
    black.red = black.green = black.blue = 0;
    Point red = at(1, 1, 1, 1);
    red.has_rgb = 1;
    red.red = 200;
    red.green = red.blue = 0;
    cloud.points = {black, red, black};
    cloud.update_colour_flags();
    EXPECT_EQ(cloud.points[0].has_rgb, 0);
    EXPECT_EQ(cloud.points[2].has_rgb, 0);
    EXPECT_EQ(cloud.points[1].has_rgb, 1);
    EXPECT_TRUE(cloud.has_rgb);

    cloud.points = {black};
    cloud.update_colour_flags();
    EXPECT_FALSE(cloud.has_rgb);
}

// A cloud large enough for its passes to be shared among workers in several
// stretches: the extremes, a coloured point and the black source's points lie
// in different stretches, and any worker count gives the same answer.
TEST(PointCloud, ExtentAndColourFlagsOfALargeCloudDoNotDependOnTheWorkers) {
    constexpr std::size_t n = 1200000;
    Point black = at(0, 0, 0, 0);
    black.has_rgb = 1;
    black.red = black.green = black.blue = 0;
    Point dark = black;
    dark.source_index = 1;
    for (const int workers : {1, 4}) {
        thread_worker_override = workers;
        PointCloud cloud;
        cloud.points.assign(n, black);
        for (std::size_t i = n / 2; i < n; ++i) {
            cloud.points[i] = dark;
            cloud.points[i].x = static_cast<float>(i % 1000);
        }
        cloud.points[n - 3].red = 9; // the one coloured point of source 1
        cloud.points[10].y = -50.0f;
        cloud.points[n - 1].z = 75.0f;
        cloud.points[n / 3].x = std::numeric_limits<float>::quiet_NaN();
        cloud.update_extent();
        cloud.update_colour_flags();
        thread_worker_override = 0;
        const Extent6 expected = {0, -50, 0, 999, 0, 75};
        EXPECT_EQ(cloud.extent, expected) << workers;
        EXPECT_TRUE(cloud.has_rgb) << workers;
        std::size_t coloured = 0;
        for (std::size_t i = 0; i < n; ++i) coloured += cloud.points[i].has_rgb;
        EXPECT_EQ(coloured, n - n / 2) << workers; // source 1 keeps its flags, black source 0 loses them
        EXPECT_EQ(cloud.points[0].has_rgb, 0) << workers;
    }
}

TEST(PointCloud, SourceEnabledBeyondTheSourcesStaysSet) {
    PointCloud cloud;
    cloud.source_paths = {"a.las", "b.las", "c.las"};
    cloud.set_source_enabled(5, false);
    EXPECT_EQ(cloud.source_enabled, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(cloud.is_source_enabled(5));
    cloud.set_source_enabled(1, false);
    EXPECT_FALSE(cloud.is_source_enabled(1));
    EXPECT_TRUE(cloud.is_source_enabled(2));

    cloud.points = {at(0, 0, 0, 1), at(0, 0, 0, 2)};
    EXPECT_FALSE(cloud.is_point_displayed(0)); // unticked and no clip layer selects it
    EXPECT_TRUE(cloud.is_point_displayed(1));
    EXPECT_TRUE(cloud.is_point_displayed(7));
}

TEST(PointCloud, VisibilityMaskStoresOnlyWhenSomeFlagIsZero) {
    PointCloud cloud;
    cloud.points.resize(130);
    std::vector<std::uint8_t> flags(130, 1);
    cloud.set_visibility_mask(flags);
    EXPECT_TRUE(cloud.visibility_mask.empty());
    flags[129] = 0;
    cloud.set_visibility_mask(flags);
    ASSERT_EQ(cloud.visibility_mask.size(), 3u);
    for (std::size_t i = 0; i < 129; ++i)
        EXPECT_TRUE(point_visible(cloud, i)) << i;
    EXPECT_FALSE(point_visible(cloud, 129));
    EXPECT_FALSE(point_visible(cloud, 64 * 3)); // beyond the words

    cloud.set_vertical_domain_hag(true);
    EXPECT_EQ(cloud.visibility_mask.size(), 3u);
    cloud.set_vertical_domain_hag(false);
    EXPECT_TRUE(cloud.visibility_mask.empty());
}

TEST(PointCloud, WorldConversionsUndoShiftAndScale) {
    PointCloud cloud;
    cloud.transform.shift_x = 10;
    EXPECT_DOUBLE_EQ(cloud.to_world_x(0.0), -10.0);
    cloud.transform.scale = 0.0;
    EXPECT_DOUBLE_EQ(cloud.to_world_x(1.0), 1e15 - 10.0);
    cloud.transform.scale = 2.0;
    cloud.transform.shift_y = -5;
    cloud.transform.shift_z = 1;
    EXPECT_DOUBLE_EQ(cloud.to_world_y(4.0), 7.0);
    EXPECT_DOUBLE_EQ(cloud.to_world_z(4.0), 1.0);
    EXPECT_DOUBLE_EQ(cloud.to_world_length(4.0), 2.0);
}

TEST(PointCloud, AdoptPointsKeepsTheHeaderExtent) {
    PointCloud cloud;
    cloud.describe_sources({"a.laz"}, 1000, {0, 0, 0, 100, 100, 10}, {});
    cloud.extra_dimensions["Amplitude"] = {1.0};
    cloud.adopt_points({});
    EXPECT_TRUE(cloud.extra_dimensions.empty());
    EXPECT_EQ(cloud.extent, (Extent6{0, 0, 0, 100, 100, 10}));

    cloud.source_enabled = {false};
    cloud.adopt_points({at(5, 5, 5)});
    EXPECT_EQ(cloud.extent, (Extent6{0, 0, 0, 100, 100, 10}));
    EXPECT_TRUE(cloud.source_enabled.empty());
    EXPECT_EQ(cloud.point_total, 1000u);
}

TEST(PointCloud, ClearKeepsTransformAndClipSnapshotAndFreesThePoints) {
    PointCloud cloud;
    PointCloudLoadTransform t;
    t.shift_x = 3;
    cloud.assign_points({at(1, 2, 3), at(4, 5, 6)}, {"a.las", "b.las"}, t);
    EXPECT_EQ(cloud.primary_path, "a.las");
    EXPECT_EQ(cloud.point_total, 2u);
    EXPECT_EQ(cloud.extent, (Extent6{1, 2, 3, 4, 5, 6}));
    cloud.duplicates_removed = 4;
    cloud.clip_index_layer_count = 9;
    cloud.display_visible_indices = {1};
    cloud.points.reserve(1000);
    cloud.clear();
    EXPECT_TRUE(cloud.points.empty());
    EXPECT_EQ(cloud.points.capacity(), 0u) << "a cleared cloud keeps no storage of its points";
    EXPECT_TRUE(cloud.source_paths.empty());
    EXPECT_EQ(cloud.point_total, 0u);
    EXPECT_EQ(cloud.transform.shift_x, 3.0);
    EXPECT_EQ(cloud.duplicates_removed, 4u);
    EXPECT_EQ(cloud.clip_index_layer_count, 9u);
    EXPECT_EQ(cloud.display_visible_indices.size(), 1u);
}

TEST(PointCloud, ExtraDimensionsOfTheWrongLengthAreDropped) {
    PointCloud cloud;
    cloud.points.resize(2);
    cloud.set_extra_dimensions({{"good", {1, 2}}, {"short", {1}}});
    ASSERT_EQ(cloud.extra_dimensions.size(), 1u);
    EXPECT_EQ(cloud.extra_dimensions.begin()->first, "good");
}

} // namespace
} // namespace tarvik
