#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "export_test_util.h"
#include "pointcloud/las_merge.h"
#include "pointcloud/las_tiles.h"
#include "runtime/worker_pool.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::las_point_at;
using test::make_las_header;
using test::read_las_file;
using test::write_las_file;

std::vector<las::LasPoint> points_from(int first, int count) {
    std::vector<las::LasPoint> points;
    for (int i = first; i < first + count; ++i) {
        las::LasPoint p = las_point_at(i * 10, i * 20, i * 30, static_cast<std::uint8_t>(i % 7));
        p.gps_time = i;
        p.intensity = static_cast<std::uint16_t>(i);
        points.push_back(p);
    }
    return points;
}

TEST(LasMerge, ConcatenatesUnderTheFirstHeader) {
    test::TempDir dir;
    las::LasHeader first = make_las_header(1, 2);
    first.system_identifier = "first input";
    first.vlrs.push_back({0, "LASF_Projection", 34735, "GeoKeyDirectoryTag", std::vector<std::uint8_t>(32, 3)});
    las::LasHeader other = make_las_header(1, 2);
    other.system_identifier = "other input";
    other.vlrs.push_back({0, "someone", 9, "", {1}});
    write_las_file(dir / "a.las", first, points_from(0, 5));
    write_las_file(dir / "b.laz", other, points_from(5, 7), true);
    write_las_file(dir / "c.las", other, points_from(12, 3));

    for (const char* name : {"merged.laz", "merged.las"}) {
        SCOPED_TRACE(name);
        std::string error;
        ASSERT_TRUE(merge_las_files({dir / "a.las", dir / "b.laz", dir / "c.las"}, dir / name, error)) << error;
        const test::LasContent merged = read_las_file(dir / name);
        EXPECT_EQ(merged.compressed, std::string(name) == "merged.laz");
        EXPECT_EQ(merged.header.point_count(), 15u);
        EXPECT_EQ(merged.header.system_identifier, "first input");
        std::size_t projection = 0, foreign = 0;
        for (const las::LasVlr& vlr : merged.header.vlrs) {
            projection += las::user_id_equals(vlr.user_id, "LASF_Projection");
            foreign += las::user_id_equals(vlr.user_id, "someone");
        }
        EXPECT_EQ(projection, 1u);
        EXPECT_EQ(foreign, 0u);
        const std::vector<las::LasPoint> expected = points_from(0, 15);
        ASSERT_EQ(merged.points.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(merged.points[i].x, expected[i].x) << i;
            EXPECT_EQ(merged.points[i].gps_time, expected[i].gps_time) << i;
            EXPECT_EQ(merged.points[i].classification, expected[i].classification) << i;
        }
        // Counts and bounds are those of the points written.
        EXPECT_DOUBLE_EQ(merged.header.max_x, 14 * 10 * 0.01);
        EXPECT_DOUBLE_EQ(merged.header.min_z, 0.0);
    }
}

// Inputs of several LAZ chunks and plain blocks are decoded a window at a time
// by the workers and written in file order: every record in its place, for
// one worker (several windows per input) and for three.
TEST(LasMerge, RecordsOfManyChunksKeepTheirOrderOnAnyWorkerCount) {
    test::TempDir dir;
    const las::LasHeader header = make_las_header(1, 2);
    write_las_file(dir / "a.laz", header, points_from(0, 130000), true); // three chunks
    write_las_file(dir / "b.las", header, points_from(130000, 140000));  // three plain blocks
    const test::LasContent a = read_las_file(dir / "a.laz");
    const test::LasContent b = read_las_file(dir / "b.las");
    for (const int workers : {1, 3}) {
        thread_worker_override = workers;
        std::string error;
        const bool merged_ok = merge_las_files({dir / "a.laz", dir / "b.las"}, dir / "merged.las", error);
        thread_worker_override = 0;
        ASSERT_TRUE(merged_ok) << error;
        const test::LasContent merged = read_las_file(dir / "merged.las");
        ASSERT_EQ(merged.records.size(), a.records.size() + b.records.size()) << workers;
        EXPECT_TRUE(std::equal(a.records.begin(), a.records.end(), merged.records.begin())) << workers;
        EXPECT_TRUE(std::equal(b.records.begin(), b.records.end(), merged.records.begin() + a.records.size()))
            << workers;
        EXPECT_EQ(merged.header.point_count(), 270000u) << workers;
    }
}

TEST(LasMerge, EmptyFirstInputStillGivesTheHeader) {
    test::TempDir dir;
    las::LasHeader first = make_las_header(1, 2);
    first.system_identifier = "empty first";
    write_las_file(dir / "a.las", first, {});
    write_las_file(dir / "b.las", make_las_header(1, 2), points_from(0, 4));
    std::string error;
    ASSERT_TRUE(merge_las_files({dir / "a.las", dir / "b.las"}, dir / "m.las", error)) << error;
    const test::LasContent merged = read_las_file(dir / "m.las");
    EXPECT_EQ(merged.header.system_identifier, "empty first");
    EXPECT_EQ(merged.points.size(), 4u);
}

// Every input is checked before the output is touched: a missing or
// incompatible input leaves an earlier output as it was.
TEST(LasMerge, RefusesMissingAndIncompatibleInputs) {
    test::TempDir dir;
    write_las_file(dir / "a.las", make_las_header(1, 2), points_from(0, 3));
    struct Case {
        const char* what;
        las::LasHeader header;
        const char* message_part;
    };
    las::LasHeader format3 = make_las_header(3, 2);
    las::LasHeader longer = make_las_header(1, 2);
    longer.point_data_record_length = 32;
    las::LasHeader scale = make_las_header(1, 2, 0.001);
    las::LasHeader offset = make_las_header(1, 2, 0.01, 0.0, 1000.0);
    const Case cases[] = {
        {"format", format3, "point data format 3 instead of 1"},
        {"record length", longer, "point record length 32 instead of 28"},
        {"scale", scale, "x scale factor 0.001 instead of 0.01"},
        {"offset", offset, "y offset 1000 instead of 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_las_file(dir / "b.las", c.header, points_from(3, 2));
        test::write_text_file(dir / "m.las", "earlier output");
        std::string error;
        EXPECT_FALSE(merge_las_files({dir / "a.las", dir / "b.las"}, dir / "m.las", error));
        EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
        EXPECT_EQ(test::read_text_file(dir / "m.las"), "earlier output");
    }

    std::string error;
    EXPECT_FALSE(merge_las_files({dir / "a.las", dir / "missing.las"}, dir / "m.las", error));
    EXPECT_EQ(error, "Could not open input tile: Could not open " + (dir / "missing.las").string() +
                         ": No such file or directory");
    EXPECT_EQ(test::read_text_file(dir / "m.las"), "earlier output");
    EXPECT_FALSE(merge_las_files({dir / "a.las", dir / "missing.las"}, dir / "new.las", error));
    EXPECT_FALSE(std::filesystem::exists(dir / "new.las"));

    EXPECT_FALSE(merge_las_files({}, dir / "m.las", error));
    EXPECT_EQ(error, "No LAS/LAZ tiles");
    EXPECT_FALSE(merge_las_files({dir / "a.las"}, dir / "a.las", error));
    EXPECT_EQ(read_las_file(dir / "a.las").points.size(), 3u);
    // Nothing but the inputs and the earlier output is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

// A write that fails part way (a full disk, a spent quota; here a file-size
// limit) fails the merge and the tile with the system's reason, keeps the
// earlier output and leaves no temporary file.
TEST(LasMerge, FailedWritesOfMergeAndTileNameTheReason) {
    test::TempDir dir;
    write_las_file(dir / "a.las", make_las_header(1, 2), points_from(0, 3000));
    write_las_file(dir / "b.las", make_las_header(1, 2), points_from(3000, 3000));
    using Write = std::function<bool(const std::filesystem::path&, std::string&)>;
    const Write merge = [&](const std::filesystem::path& out, std::string& e) {
        return merge_las_files({dir / "a.las", dir / "b.las"}, out, e);
    };
    const Write tile = [&](const std::filesystem::path& out, std::string& e) {
        return write_las_tile(dir / "a.las", nullptr, -1e9, -1e9, 1e9, 1e9, out, e, {}, "");
    };
    const std::pair<const char*, const Write*> cases[] = {
        {"m.las", &merge}, {"m.laz", &merge}, {"t.las", &tile}, {"t.laz", &tile}};
    for (const auto& [name, write] : cases) {
        SCOPED_TRACE(name);
        test::write_text_file(dir / name, "earlier output");
        std::string error;
        bool ok = false;
        {
            test::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ready);
            ok = (*write)(dir / name, error);
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        EXPECT_EQ(test::read_text_file(dir / name), "earlier output");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
                  3);
        std::filesystem::remove(dir / name);
    }
}

// Four tiles cut from a real file with shared edges merge back to every
// source record, the edge points twice.
TEST(LasMerge, TilesOfARealFileMergeBack) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    const test::LasContent src = read_las_file(source);
    const las::LasHeader& h = src.header;
    const double mx = 0.5 * (h.min_x + h.max_x);
    const double my = 0.5 * (h.min_y + h.max_y);
    const double rects[4][4] = {
        {h.min_x, h.min_y, mx, my}, {mx, h.min_y, h.max_x, my}, {h.min_x, my, mx, h.max_y}, {mx, my, h.max_x, h.max_y}};
    std::vector<std::filesystem::path> tiles;
    std::size_t expected = 0;
    for (int t = 0; t < 4; ++t) {
        tiles.push_back(dir / ("tile_" + std::to_string(t) + ".laz"));
        std::string error;
        ASSERT_TRUE(write_las_tile(source, nullptr, rects[t][0], rects[t][1], rects[t][2], rects[t][3], tiles.back(),
                                   error, {}, ""))
            << error;
        for (const las::LasPoint& p : src.points) {
            const double x = p.x * h.scale_x + h.offset_x, y = p.y * h.scale_y + h.offset_y;
            expected += x >= rects[t][0] && x <= rects[t][2] && y >= rects[t][1] && y <= rects[t][3];
        }
    }
    std::string error;
    ASSERT_TRUE(merge_las_files(tiles, dir / "merged.las", error)) << error;
    const test::LasContent merged = read_las_file(dir / "merged.las");
    EXPECT_FALSE(merged.compressed);
    EXPECT_GE(expected, src.points.size());
    EXPECT_EQ(merged.records.size(), expected);
    std::vector<std::vector<std::uint8_t>> a = merged.records, b = src.records;
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    EXPECT_TRUE(a == b) << "the distinct merged records differ from the source's";
    EXPECT_DOUBLE_EQ(merged.header.min_x, h.min_x);
    EXPECT_DOUBLE_EQ(merged.header.max_y, h.max_y);
}

} // namespace
} // namespace tarvik
