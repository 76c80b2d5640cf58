/*
 * Checks the table written from voxel accumulators by comparing its header and rows as text.
 * Points usually pass through compute_voxel_metrics and then the CSV writer with the same
 * settings, while some tests fill accumulators by hand to reach exact counts, sizes or votes. The
 * expected rows fix the column order, the number format, the treatment of missing values and the
 * class names. Further tests cover the source's decimals, the locale, failed writes, progress
 * calls and a table joined from partition files. The locale test changes state of the whole
 * process and has to put it back before it checks anything.
 */
#include <clocale>
#include <cmath>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_csv.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"
#include "metrics_test_util.h"

using namespace tarvik;

namespace {

using test::lines_of;
using test::make_point;

// Returns the written table as one string. The file is read before dir goes out of scope and takes
// the folder with it.
std::string csv_of(const VoxelAccumulatorMap& map, const VoxelMetricSettings& settings, bool header = true)
{
    test::TempDir dir;
    write_voxel_metrics_csv(dir / "voxel_metrics.csv", map, settings, header);
    return test::read_text_file(dir / "voxel_metrics.csv");
}

} // namespace

TEST(VoxelCsv, HeaderFollowsTheSelection)
{
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean","z_p95"]})j");
    // No voxel is needed for a header, which depends on the settings alone. Count, the class vote
    // columns, the names and class_counts appear although they were not selected.
    const auto lines = lines_of(csv_of(VoxelAccumulatorMap{}, s));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,count,z_mean,class_vote_fraction,"
                        "class_tie,voxel_class,voxel_type,z_p95,voxel_class_name,voxel_type_name,class_counts");
    // Without a header and without voxels the file exists but is empty.
    EXPECT_EQ(csv_of(VoxelAccumulatorMap{}, s, false), "");
}

TEST(VoxelCsv, RowOfTwoPoints)
{
    const VoxelMetricSettings s =
        parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean","z_sd_population","intensity_mean"]})j");
    // Both points fall in voxel 0,0,0 of the default 2 by 1 grid.
    const std::vector<Point> points = {make_point(0.5f, 0.5f, 0.25f, 2, 10), make_point(0.5f, 0.5f, 0.75f, 5, 30)};
    const auto lines = lines_of(csv_of(compute_voxel_metrics(points, {}, s), s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,count,z_mean,z_sd_population,"
                        "intensity_mean,class_vote_fraction,class_tie,voxel_class,voxel_type,voxel_class_name,"
                        "voxel_type_name,class_counts");
    // The centre is (0 + 0.5) * 2 = 1 across and 0.5 in height. The mean of 0.25 and 0.75 is 0.5,
    // both lie 0.25 from it, so the population deviation is 0.25, and the intensity mean is (10 +
    // 30) / 2 = 20. One vote each gives a fraction of 0.5 and class_tie 1, with class 2 reported.
    EXPECT_EQ(lines[1], "0,0,0,1,1,0.5,2,1,2,0.5,0.25,20,0.5,1,2,2,Ground,Ground,2:1;5:1");
}

TEST(VoxelCsv, CentresNamesAndEmptyValues)
{
    VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"selected_metrics":["planarity","majority_class"]})j");
    VoxelAccumulatorMap map;
    // A negative index checks the centre on the other side of the origin: (-1 + 0.5) * 2 = -1. In
    // height, (3 + 0.5) * 1 = 3.5.
    VoxelAccumulator& a = map[VoxelKey{-1, 0, 3, 0}];
    a.key = VoxelKey{-1, 0, 3, 0};
    a.count = 2;
    a.class_votes = {{20, 2}};
    // Set but not selected, so it must not show up as a column.
    a.z_mean = 3.5;
    VoxelAccumulator& b = map[VoxelKey{4, 4, 4, 0}];
    b.key = VoxelKey{4, 4, 4, 0};
    b.count = 3;
    // The sizes come from the accumulator and not from the settings: (4 + 0.5) * 0.5 = 2.25 and (4
    // + 0.5) * 0.25 = 1.125.
    b.size_xy = 0.5;
    b.size_z = 0.25;
    b.class_votes = {{2, 14 - 12}, {5, 1}};
    const auto lines = lines_of(csv_of(map, s));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,count,majority_class,"
                        "class_vote_fraction,class_tie,voxel_class,voxel_type,pca_valid,planarity,"
                        "voxel_class_name,voxel_type_name,class_counts");
    // Fewer than three points: pca_valid 0 and an empty PCA column.
    EXPECT_EQ(lines[1], "-1,0,3,-1,1,3.5,2,1,2,20,1,0,20,0,0,,LAS class 20,Other,20:2");
    // The count is 3, but the PCA state was not filled by hand, so pca_valid is 0 here as well.
    // The fraction 2 / 3 is written with enough digits to read back as the same double.
    EXPECT_EQ(lines[2], "4,4,4,2.25,2.25,1.125,0.5,0.25,3,2,0.6666666666666666,0,2,2,0,,Ground,Ground,2:2;5:1");
}

TEST(VoxelCsv, VotedClassAndTypeNames)
{
    EXPECT_EQ(las_class_name(2), "Ground");
    EXPECT_EQ(las_class_name(0), "Never classified");
    EXPECT_EQ(las_class_name(12), "Reserved");
    // 18 still has a name of its own, while 19 and negative codes fall back to the number.
    EXPECT_EQ(las_class_name(18), "High noise");
    EXPECT_EQ(las_class_name(19), "LAS class 19");
    EXPECT_EQ(las_class_name(-4), "LAS class -4");
    EXPECT_EQ(voxel_type_name(9), "Water");
    // Voxel types have their own names: class 0 is "Never classified", type 0 is "Other".
    EXPECT_EQ(voxel_type_name(0), "Other");
    VoxelAccumulatorMap map;
    VoxelAccumulator& a = map[VoxelKey{}];
    a.count = 17;
    a.class_votes = {{2, 14}, {5, 3}};
    // Default settings select nothing and so give many more columns; the check looks just for the
    // names and votes that end the row.
    const auto lines = lines_of(csv_of(map, VoxelMetricSettings{}, false));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(",Ground,Ground,2:14;5:3"), std::string::npos) << lines[0];
}

TEST(VoxelCsv, MinimumCountDropsVoxelsAndExpressionsFill)
{
    // The catalogue's percentiles are percentiles of the voxel's elevations.
    VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"points":2,"selected_metrics":["z_p50","z_p95"]})j");
    const std::vector<Point> points = {make_point(0.5f, 0.5f, 0.25f, 2), make_point(0.5f, 0.5f, 0.75f, 2),
                                       make_point(5.5f, 0.5f, 0.5f, 2)};
    const auto lines = lines_of(csv_of(compute_voxel_metrics(points, {}, s), s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].find("voxel_type,")), "voxel_type,z_p50,z_p95,voxel_class_name,"
                                                             "voxel_type_name,class_counts");
    // Percentiles interpolate between the sorted heights: the 95th of 0.25 and 0.75 is 0.25 + 0.95
    // * 0.5 = 0.725.
    EXPECT_EQ(lines[1], "0,0,0,1,1,0.5,2,1,2,1,0,2,2,0.5,0.725,Ground,Ground,2:2");
}

TEST(VoxelCsv, PointHeightsKeepTheSourcesDigits)
{
    // Heights held as shifted single-precision values come back with noise
    // below the source's centimetre; z_min and z_max are heights of points
    // and are written at the source's decimals, z_mean stays as computed.
    VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"selected_metrics":["z_min","z_max"]})j");
    PointCloudLoadTransform frame;
    frame.shift_z = -345.095986;
    // 330.3 - 345.095986 is -14.795986. Floats of that size are about 0.00000095 apart, so undoing
    // the shift gives 330.3 with an error far below a centimetre but visible in the digits. Both
    // heights lie in the same one-metre layer.
    const std::vector<Point> points = {make_point(0.5f, 0.5f, static_cast<float>(330.3 - 345.095986), 2),
                                       make_point(0.5f, 0.5f, static_cast<float>(330.87 - 345.095986), 2)};
    const VoxelAccumulatorMap map = compute_voxel_metrics(points, frame, s);
    const auto noisy = lines_of(csv_of(map, s));
    ASSERT_EQ(noisy.size(), 2u);
    EXPECT_EQ(noisy[1].find(",330.3,"), std::string::npos) << noisy[1]; // the noise is there without a scale
    // Set after the accumulation, so the map still holds the noisy heights and the rounding has to
    // happen while writing.
    s.source_scale_z = 0.01;
    const auto lines = lines_of(csv_of(map, s));
    ASSERT_EQ(lines.size(), 2u);
    const std::string header = lines[0];
    // Finds a column's index by counting the commas before its name: in "ix,iy" one comma precedes
    // iy, so its index is 1. The name must be in the header and must not occur earlier as part of
    // another name.
    const auto column = [&header](const std::string& name) {
        std::size_t index = 0;
        for (std::size_t at = 0; at < header.find(name); ++at)
            index += header[at] == ',' ? 1 : 0;
        return index;
    };
    std::vector<std::string> fields;
    std::stringstream row(lines[1]);
    for (std::string field; std::getline(row, field, ',');)
        fields.push_back(field);
    ASSERT_GT(fields.size(), column("z_max"));
    EXPECT_EQ(fields[column("z_min")], "330.3");
    EXPECT_EQ(fields[column("z_max")], "330.87");
    // Known while the points are accumulated, the scale gives every point its
    // height as the file holds it.
    const VoxelAccumulatorMap exact = compute_voxel_metrics(points, frame, s);
    ASSERT_EQ(exact.size(), 1u);
    // Exact equality is intended: rounded to the scale, the height must be the very double that
    // 330.3 denotes.
    EXPECT_EQ(exact.begin()->second.z_min, 330.3);
    EXPECT_EQ(exact.begin()->second.z_max, 330.87);
}

TEST(VoxelCsv, NumbersIgnoreTheLocale)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the text behind the returned pointer.
    const std::string saved = previous ? previous : "C";
    // A failed call leaves the locale unchanged, so skipping here needs no clean-up.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    std::locale::global(std::locale("de_DE.UTF-8"));
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"selected_metrics":["z_mean"],"xy":0.5})j");
    const std::vector<Point> points = {make_point(0.1f, 0.1f, 0.25f, 2), make_point(0.1f, 0.1f, 0.75f, 2)};
    const auto lines = lines_of(csv_of(compute_voxel_metrics(points, {}, s), s));
    // Both calls come before the checks, since a failing ASSERT returns at once and would leave
    // the German locale to later tests. Their order matters too: setting the global C++ locale
    // also resets the C locale, which the second call then restores.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(lines.size(), 2u);
    // A decimal comma would turn 0.25 into two fields and shift all columns after it.
    EXPECT_EQ(lines[1], "0,0,0,0.25,0.25,0.5,0.5,1,2,0.5,1,0,2,2,Ground,Ground,2:2");
}

TEST(VoxelCsv, FailuresThrowAndLeaveNoPartialFile)
{
    test::TempDir dir;
    VoxelMetricSettings bad;
    // "count" is already the name of a stored column, so the settings are refused before a file
    // appears.
    bad.custom = {{"count", "mean(Z)"}};
    try {
        write_voxel_metrics_csv(dir / "v.csv", VoxelAccumulatorMap{}, bad);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid, duplicate or reserved voxel metric name: count");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "v.csv"));
    test::write_text_file(dir / "blocker", "x");
    EXPECT_THROW(write_voxel_metrics_csv(dir / "blocker" / "v.csv", VoxelAccumulatorMap{}, VoxelMetricSettings{}),
                 std::filesystem::filesystem_error);
    // An expression that fails on a real voxel stops the write; the old table stays.
    test::write_text_file(dir / "old.csv", "old");
    VoxelMetricSettings s;
    s.custom = {{"q", "quantile(Z, 2, 3)"}};
    VoxelAccumulatorMap map;
    // The faulty expression needs a voxel to be evaluated on; with an empty map the write would
    // not reach it.
    map[VoxelKey{}].count = 1;
    EXPECT_THROW(write_voxel_metrics_csv(dir / "old.csv", map, s), std::runtime_error);
    EXPECT_EQ(test::read_text_file(dir / "old.csv"), "old");
    // Just "blocker" and "old.csv" remain, without a temporary file from the failed writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(VoxelCsv, PartitionFilesJoinIntoTheWholeTable)
{
    TARVIK_REQUIRE_SHARED_FILE(tile1, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(tile2, "bcts/bcts_2.laz");
    // Two real tiles in one local frame; each goes through its own cache file,
    // and the partitions are merged and written one file each, header on the first.
    PointCloudLoadTransform transform;
    std::string error;
    LasFileInfo info;
    ASSERT_TRUE(inspect_las_file(tile1, info, error)) << error;
    // The shift comes from the first tile and is used for both, so a place in either tile gets the
    // same voxel key. Rounding down makes it a whole number of units.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud a, b;
    ASSERT_TRUE(a.load(tile1, UINT64_MAX, transform, error)) << error;
    ASSERT_TRUE(b.load(tile2, UINT64_MAX, transform, error)) << error;
    const VoxelMetricSettings s = parse_voxel_metric_settings(R"j({"xy":5,"z":2,"pca":true})j");
    test::TempDir dir;
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "t1.vxc", compute_voxel_metrics(a.points, transform, s), error));
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "t2.vxc", compute_voxel_metrics(b.points, transform, s), error));
    std::string joined;
    for (std::uint32_t k = 0; k < 64; ++k) {
        VoxelAccumulatorMap partition;
        ASSERT_TRUE(read_voxel_accumulator_partition(dir / "t1.vxc", k, partition, error)) << error;
        ASSERT_TRUE(read_voxel_accumulator_partition(dir / "t2.vxc", k, partition, error)) << error;
        const auto part = dir / ("part_" + std::to_string(k) + ".csv");
        // The header goes on the first file even if partition 0 holds no voxels, so the joined
        // text has exactly one.
        write_voxel_metrics_csv(part, partition, s, k == 0);
        joined += test::read_text_file(part);
    }
    std::vector<Point> all = a.points;
    all.insert(all.end(), b.points.begin(), b.points.end());
    const auto whole = lines_of(csv_of(compute_voxel_metrics(all, transform, s), s));
    const auto parts = lines_of(joined);
    ASSERT_EQ(parts.size(), whole.size());
    EXPECT_EQ(parts[0], whole[0]);
    // Rows equal one pass over both tiles, apart from the last digits of the
    // pairwise-merged moments: compare the integer part of each row exactly.
    const auto head = [](const std::string& row) {
        // Keeps ix, iy, iz, the count (field 8) and the class counts after the last comma. The
        // field number rises before the test, so a comma goes with the field that follows it:
        // "0,0,0,1,1,0.5,2,1,2,0.5,2:1;5:1" becomes "0,0,0,2,2:1;5:1".
        std::string out;
        int field = 0;
        for (char c : row) {
            if (c == ',')
                ++field;
            if (field < 3 || field == 8)
                out += c;
        }
        return out + row.substr(row.rfind(','));
    };
    // The joined rows come partition by partition, in another order than in the whole table. A
    // multiset ignores the order but still notices a row that appears twice.
    std::multiset<std::string> p, w;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        p.insert(head(parts[i]));
        w.insert(head(whole[i]));
    }
    EXPECT_EQ(p, w);
    EXPECT_GT(whole.size(), 1000u);
}

TEST(VoxelCsv, ProgressEveryThousandVoxels)
{
    VoxelAccumulatorMap map;
    for (std::int64_t i = 0; i < 2500; ++i) {
        VoxelAccumulator& a = map[VoxelKey{i, 0, 0, 0}];
        a.key = VoxelKey{i, 0, 0, 0};
        a.count = 1;
        a.class_votes[1] = 1;
    }
    test::TempDir dir;
    std::vector<std::pair<int, std::string>> calls;
    write_voxel_metrics_csv(dir / "v.csv", map, VoxelMetricSettings{},
                            [&](int percent, const std::string& message) { calls.push_back({percent, message}); });
    const std::string text = "Evaluating and writing voxel attributes";
    // The calls come at voxels 1, 1025 and 2049, so 1024 apart. Integer division gives 0, 41 and
    // 81 percent, and no closing call with 100 follows.
    EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{
                         {1 * 100 / 2500, text}, {1025 * 100 / 2500, text}, {2049 * 100 / 2500, text}}));
    const auto lines = lines_of(test::read_text_file(dir / "v.csv"));
    ASSERT_EQ(lines.size(), 2501u);
    EXPECT_EQ(lines[1].substr(0, 6), "0,0,0,");
    EXPECT_EQ(lines[2500].substr(0, 9), "2499,0,0,");
}
