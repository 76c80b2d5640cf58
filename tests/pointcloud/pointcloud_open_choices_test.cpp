// The load transform as the loaders apply it, the header summary of a
// collection, the "Loading" tab's field choices and the global shift.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pointcloud/global_shift.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/load_field_selection.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/point_cloud_collection.h"
#include "pointcloud_test_files.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::TempDir;
using test::TestLasSpec;
using test::write_test_las;

// Every optional attribute set, so that each reset shows.
las::LasPoint busy_point(std::uint8_t format) {
    las::LasPoint p = test::test_las_point(100, 200, 300, 40, 12.5);
    p.return_number = 2;
    p.number_of_returns = 3;
    p.scan_direction_flag = 1;
    p.edge_of_flight_line = 1;
    p.synthetic_flag = 1;
    p.keypoint_flag = 1;
    p.withheld_flag = 1;
    p.scan_angle_rank = 12;
    p.user_data = 7;
    p.point_source_id = 99;
    p.classification = 5;
    if (format >= 6) {
        p.extended_point_type = 1;
        p.extended_return_number = 2;
        p.extended_number_of_returns = 3;
        p.extended_classification = 5;
        p.extended_classification_flags = 0x0F; // synthetic, keypoint, withheld, overlap
        p.extended_scanner_channel = 2;
        p.extended_scan_angle = 2000;
    }
    return p;
}

TEST(LoadTransformRules, LoaderStoresOnlyUsableScales) {
    TempDir dir;
    const auto path = dir / "scale.las";
    write_test_las(path, {}, test::numbered_points(2));
    struct Case {
        double given;
        double stored;
    };
    const Case cases[] = {{0.0, 1.0},
                          {1e-16, 1.0},
                          {std::numeric_limits<double>::infinity(), 1.0},
                          {std::nan(""), 1.0},
                          {1e-15, 1e-15},
                          {-2.0, -2.0}};
    for (const Case& c : cases) {
        PointCloudLoadTransform t;
        t.scale = c.given;
        PointCloud cloud;
        std::string error;
        ASSERT_TRUE(cloud.load(path, 10, t, error)) << error;
        EXPECT_EQ(cloud.transform.scale, c.stored) << c.given;
        EXPECT_EQ(sanitized_load_scale(c.given), c.stored) << c.given;
    }
}

TEST(LoadTransformRules, ColourFollowsFormatAndEightBitChoice) {
    TempDir dir;
    TestLasSpec spec;
    spec.format = 3;
    las::LasPoint a = busy_point(3), b = busy_point(3);
    a.rgb = {300, 65535, 256, 0};
    b.rgb = {0, 0, 0, 0};
    write_test_las(dir / "rgb.las", spec, {a, b});

    struct Case {
        bool force8bit;
        std::uint8_t channels;
        int red, green, blue;
    };
    const Case cases[] = {{false, 7, 1, 255, 0}, {true, 7, 255, 255, 255}, {false, 2, 0, 255, 0}};
    for (const Case& c : cases) {
        PointCloudLoadTransform t;
        t.force8bit = c.force8bit;
        t.rgb_channels = c.channels;
        PointCloud cloud;
        std::string error;
        ASSERT_TRUE(cloud.load(dir / "rgb.las", 10, t, error)) << error;
        EXPECT_EQ(cloud.points[0].red, c.red) << c.force8bit << int(c.channels);
        EXPECT_EQ(cloud.points[0].green, c.green);
        EXPECT_EQ(cloud.points[0].blue, c.blue);
        EXPECT_EQ(cloud.points[0].has_rgb, 1);
        EXPECT_TRUE(cloud.has_rgb);
    }

    // Format 1 has no colour fields: nothing is made up although RGB is asked for.
    write_test_las(dir / "f1.las", {}, {busy_point(1)});
    PointCloud cloud;
    std::string error;
    ASSERT_TRUE(cloud.load(dir / "f1.las", 10, {}, error)) << error;
    EXPECT_EQ(cloud.points[0].has_rgb, 0);
    EXPECT_FALSE(cloud.has_rgb);
}

TEST(LoadTransformRules, ClearedFieldBitsResetTheirAttributes) {
    for (std::uint8_t format : {std::uint8_t{1}, std::uint8_t{6}}) {
        TempDir dir;
        TestLasSpec spec;
        spec.format = format;
        write_test_las(dir / "fields.las", spec, {busy_point(format)});
        std::string error;

        PointCloud all;
        ASSERT_TRUE(all.load(dir / "fields.las", 10, {}, error)) << error;
        const Point& kept = all.points[0];
        EXPECT_EQ(kept.return_number, 2);
        EXPECT_NE(kept.flags, 0);
        EXPECT_EQ(kept.point_source_id, 99);

        PointCloudLoadTransform none;
        none.fields = 0;
        PointCloud cloud;
        ASSERT_TRUE(cloud.load(dir / "fields.las", 10, none, error)) << error;
        const Point& p = cloud.points[0];
        EXPECT_EQ(p.return_number, 1) << int(format);
        EXPECT_EQ(p.number_of_returns, 1);
        EXPECT_EQ(p.scan_angle, 0.0f);
        EXPECT_EQ(p.gps_time, 0.0);
        EXPECT_EQ(p.user_data, 0);
        EXPECT_EQ(p.point_source_id, 0);
        EXPECT_EQ(p.scanner_channel, 0);
        EXPECT_EQ(p.flags, 0);
        // Classification and intensity have their own switches.
        EXPECT_EQ(p.classification, 5);
        EXPECT_EQ(p.intensity, 40);
    }
}

TEST(LoadTransformRules, ExtraBytesNamesMatchCaseSensitively) {
    TempDir dir;
    TestLasSpec spec;
    spec.extra_bytes = 2;
    spec.extra_bytes_vlrs = {test::extra_bytes_entry(3, 0, "Amp")}; // unsigned short
    auto points = test::numbered_points(2);
    for (auto& p : points)
        p.extra_bytes = {7, 0};
    write_test_las(dir / "amp.las", spec, points);

    struct Case {
        std::vector<std::string> names;
        bool loaded;
    };
    const Case cases[] = {{{"amp"}, false}, {{"AMP", "Other"}, false}, {{"Amp"}, true}};
    for (const Case& c : cases) {
        PointCloudLoadTransform t;
        t.import_all_extra_bytes = false;
        t.extra_byte_names = c.names;
        PointCloud cloud;
        std::string error;
        ASSERT_TRUE(cloud.load(dir / "amp.las", 10, t, error)) << error;
        EXPECT_EQ(cloud.extra_dimensions.count("Amp"), c.loaded ? 1u : 0u) << c.names.front();
        EXPECT_EQ(cloud.extra_dimensions.size(), c.loaded ? 1u : 0u);
    }
}

PointCloudCollectionSummary format0_summary() {
    PointCloudCollectionSummary s;
    s.file_count = 1;
    s.point_format = 0;
    return s;
}

TEST(LoadingTab, FormatZeroOffersNoColourGpsTimeOrLas14Fields) {
    const LoadingTabState state = initial_loading_tab(format0_summary());
    for (const LoadingCheck& c : {state.red, state.green, state.blue, state.force8bit}) {
        EXPECT_FALSE(c.checked);
        EXPECT_FALSE(c.enabled);
    }
    for (std::size_t i = 0; i < kLoadFieldCount; ++i) {
        const std::uint32_t bit = kLoadFieldDisplayOrder[i];
        const bool offered = bit != kLoadFieldGpsTime && bit != kLoadFieldOverlap && bit != kLoadFieldScannerChannel;
        EXPECT_EQ(state.fields[i].enabled, offered) << load_field_label(bit);
        EXPECT_EQ(state.fields[i].checked, offered) << load_field_label(bit);
    }
    const PointCloudLoadTransform t = build_load_transform(state, {});
    EXPECT_FALSE(t.import_rgb);
    EXPECT_EQ(t.rgb_channels, 0);
    EXPECT_EQ(t.fields, 1919u); // 8191 without 128, 2048 and 4096
    EXPECT_TRUE(t.import_intensity);
    EXPECT_TRUE(t.import_classification);
    EXPECT_FALSE(t.import_all_extra_bytes);
    EXPECT_TRUE(t.extra_byte_names.empty());
    EXPECT_EQ(extra_bytes_selection_log_text(state), "LAS Extra Bytes selection: 0 of 0 scalar column(s) selected");
}

TEST(LoadingTab, DisplayOrderPutsOverlapAfterGpsTime) {
    EXPECT_STREQ(load_field_label(kLoadFieldDisplayOrder[10]), "GPS Time");
    EXPECT_STREQ(load_field_label(kLoadFieldDisplayOrder[11]), "Overlap flag (LAS 1.4)");
    EXPECT_STREQ(load_field_label(kLoadFieldDisplayOrder[12]), "Scanner channel (LAS 1.4)");
    std::uint32_t all = 0;
    for (std::uint32_t bit : kLoadFieldDisplayOrder)
        all |= bit;
    EXPECT_EQ(all, kLoadFieldsAll);
}

TEST(LoadingTab, SelectAllLeavesDisabledBoxesAndBuildsTheMasks) {
    PointCloudCollectionSummary s = format0_summary();
    s.extra_bytes = {{"amp", "Amplitude"}, {"width", ""}};
    LoadingTabState state = initial_loading_tab(s);
    set_all_loading_choices(state, false);
    EXPECT_FALSE(state.intensity.checked);
    EXPECT_FALSE(state.extra_columns[0].checked);
    set_all_loading_choices(state, true);
    EXPECT_FALSE(state.fields[10].checked); // "GPS Time" stays disabled and cleared
    EXPECT_FALSE(state.red.checked);
    EXPECT_TRUE(state.extra_columns[1].checked);

    set_all_extra_columns(state, false);
    state.extra_columns[1].checked = true;
    PointCloudCollectionSummary rgb = s;
    rgb.any_rgb = true;
    LoadingTabState colour = initial_loading_tab(rgb);
    colour.green.checked = false;
    colour.force8bit.checked = true;
    colour.extra_columns = state.extra_columns;
    GlobalShiftChoice shift;
    shift.shift_x = -10.0;
    shift.scale = 2.0;
    PointCloudLoadTransform t = build_load_transform(colour, shift);
    EXPECT_TRUE(t.import_rgb);
    EXPECT_EQ(t.rgb_channels, 5);
    EXPECT_TRUE(t.force8bit);
    EXPECT_EQ(t.extra_byte_names, std::vector<std::string>{"width"});
    EXPECT_EQ(t.shift_x, -10.0);
    EXPECT_EQ(t.scale, 2.0);
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(extra_bytes_selection_log_text(colour), "LAS Extra Bytes selection: 1 of 2 scalar column(s) selected");

    shift.no_shift = true;
    t = build_load_transform(colour, shift);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.shift_x, 0.0);
    EXPECT_EQ(t.scale, 1.0);
}

TEST(CollectionSummary, ExtraBytesUnionIsSortedAndFirstDescriptionWins) {
    std::vector<ExtraBytesColumnInfo> columns;
    merge_extra_bytes_columns(columns, {{"width", "first"}, {"Amp", "a"}, {"", "unnamed"}});
    merge_extra_bytes_columns(columns, {{"width", "second"}, {"amp", "lower"}});
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "Amp"); // byte order: capitals first
    EXPECT_EQ(columns[1].name, "amp");
    EXPECT_EQ(columns[2].name, "width");
    EXPECT_EQ(columns[2].description, "first");
}

TEST(CollectionSummary, StreamingRecommendation) {
    PointCloudCollectionSummary s;
    s.file_count = 1;
    s.total_points = 60'000'000;
    s.disk_bytes = 4ull << 30;
    EXPECT_FALSE(streaming_recommended(s, true));
    EXPECT_TRUE(streaming_recommended(s, false));
    s.file_count = 2;
    EXPECT_TRUE(streaming_recommended(s, true));
    s.total_points = 49'999'999;
    s.disk_bytes = (3ull << 30) - 1;
    EXPECT_FALSE(streaming_recommended(s, true));
    s.disk_bytes = 3ull << 30;
    EXPECT_TRUE(streaming_recommended(s, true));
}

TEST(GlobalShift, ProposesTheCentreAndPreviewsIt) {
    PointCloudCollectionSummary s;
    s.min_x = 500'000, s.max_x = 501'000;
    s.min_y = 5'000'000, s.max_y = 5'002'000;
    s.min_z = 100, s.max_z = 300;
    const auto center = collection_center(s);
    GlobalShiftChoice c = suggested_center_shift(center);
    EXPECT_EQ(c.shift_x, -500'500.0);
    EXPECT_EQ(c.shift_y, -5'001'000.0);
    EXPECT_EQ(c.shift_z, -200.0);
    EXPECT_EQ(c.scale, 1.0);
    EXPECT_EQ(local_preview(center, c), (std::array<double, 3>{0.0, 0.0, 0.0}));
    c.scale = 2.0;
    EXPECT_EQ(local_preview(center, c), (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(global_transform_log_text(suggested_center_shift(center)),
              "Global transform: local=(source + [-500500.000000,-5001000.000000,-200.000000]) * 1");

    // "No shift" previews the centre itself times the scale, which the preset resets to 1.
    apply_shift_preset(GlobalShiftPreset::NoShift, center, nullptr, c);
    EXPECT_EQ(local_preview(center, c), center);

    GlobalShiftChoice before = c;
    apply_shift_preset(GlobalShiftPreset::PreviousSession, center, nullptr, c);
    EXPECT_EQ(c.shift_x, before.shift_x);
    GlobalShiftChoice remembered;
    remembered.shift_x = -1.25, remembered.shift_y = -2.5, remembered.shift_z = -3.75, remembered.scale = 0.5;
    apply_shift_preset(GlobalShiftPreset::PreviousSession, center, &remembered, c);
    EXPECT_EQ(c.shift_x, -1.25);
    EXPECT_EQ(c.shift_z, -3.75);
    EXPECT_EQ(c.scale, 0.5);
    apply_shift_preset(GlobalShiftPreset::Input, center, &remembered, c);
    EXPECT_EQ(c.scale, 0.5);
    apply_shift_preset(GlobalShiftPreset::SuggestedCenter, center, &remembered, c);
    EXPECT_EQ(c.shift_y, -5'001'000.0);
    EXPECT_EQ(c.scale, 1.0);

    GlobalShiftChoice odd;
    odd.shift_x = 0.5, odd.scale = 0.001;
    EXPECT_EQ(global_transform_log_text(odd), "Global transform: local=(source + [0.500000,0.000000,0.000000]) * 0.001");
}

// Real projected files: the proposed shift brings the collection near the
// origin, and every point's source coordinate comes back from the float frame
// within half the file's coordinate step.
TEST(GlobalShift, RealFilesRoundTripThroughTheFloatFrame) {
    struct Case {
        std::vector<std::string> files;
    };
    const Case cases[] = {{{"MixedConifer.laz"}},
                          {{"bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz", "bcts/bcts_4.laz"}},
                          {{"autzen_trim.laz"}}}; // US survey feet
    for (const Case& c : cases) {
        std::vector<std::filesystem::path> paths;
        for (const std::string& f : c.files) {
            const auto p = test::shared_data_file(f);
            if (p.empty())
                GTEST_SKIP() << "shared sample data not found: " << f;
            paths.push_back(p);
        }
        PointCloudCollectionSummary s;
        std::string error;
        ASSERT_TRUE(summarize_point_cloud_files(paths, s, error)) << error;
        EXPECT_EQ(s.file_count, paths.size());
        ASSERT_GT(std::fabs(s.min_y), 1e5) << "a projected file that needs a shift";
        const GlobalShiftChoice shift = suggested_center_shift(collection_center(s));
        LoadingTabState tab = initial_loading_tab(s);
        const PointCloudLoadTransform t = build_load_transform(tab, shift);

        EXPECT_NEAR(shift.shift_y, -(s.min_y + s.max_y) / 2.0, 1e-9);
        for (const auto& path : paths) {
            PointCloud cloud;
            ASSERT_TRUE(cloud.load(path, s.total_points + 16, t, error)) << error;
            las::LasReader reader;
            ASSERT_TRUE(reader.open_reader(path)) << reader.get_error();
            const las::LasHeader& h = reader.header();
            ASSERT_EQ(cloud.points.size(), h.point_count());
            const double half_step = 0.5 * std::max({h.scale_x, h.scale_y, h.scale_z});
            double worst = 0.0, farthest = 0.0;
            for (const Point& p : cloud.points) {
                ASSERT_TRUE(reader.read_point());
                const las::LasPoint& lp = reader.point();
                const double sx = lp.x * h.scale_x + h.offset_x, sy = lp.y * h.scale_y + h.offset_y;
                const double sz = lp.z * h.scale_z + h.offset_z;
                worst = std::max({worst, std::fabs(source_from_local(p.x, t.scale, t.shift_x) - sx),
                                  std::fabs(source_from_local(p.y, t.scale, t.shift_y) - sy),
                                  std::fabs(source_from_local(p.z, t.scale, t.shift_z) - sz)});
                farthest = std::max({farthest, std::fabs(double(p.x)), std::fabs(double(p.y))});
            }
            EXPECT_LT(worst, half_step) << path;
            // Without the shift a UTM northing in float is off by up to 0.25 m.
            EXPECT_LT(farthest, 5000.0) << path;
        }
    }
}

} // namespace
} // namespace tarvik
