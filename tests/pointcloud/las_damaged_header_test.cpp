// Headers that would place the points nowhere meaningful are refused when the
// file opens, with the field and its value, so no tool runs on garbage; and
// inputs that are not regular files are refused before anything blocks on them.

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Byte positions of the public header block.
constexpr std::uint64_t kRecordLength = 105;
constexpr std::uint64_t kScaleX = 131, kScaleY = 139, kScaleZ = 147;
constexpr std::uint64_t kOffsetX = 155, kOffsetZ = 171;
constexpr std::uint64_t kMaxX = 179, kMinY = 203, kMinZ = 219;

struct DoublePatch {
    const char* what;
    std::uint64_t at;
    double value;
    const char* message; // start of the refusal
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const DoublePatch kDoublePatches[] = {
    {"x scale NaN", kScaleX, kNan, "Damaged LAS header: the x scale factor is nan;"},
    {"y scale 0", kScaleY, 0.0, "Damaged LAS header: the y scale factor is 0;"},
    {"z scale infinite", kScaleZ, kInf, "Damaged LAS header: the z scale factor is inf;"},
    {"x scale absurd", kScaleX, 1e300, "Damaged LAS header: the x scale factor is 1e+300;"},
    {"y scale vanishing", kScaleY, 1e-300, "Damaged LAS header: the y scale factor is 1e-300;"},
    {"x scale negative", kScaleX, -0.01, "Damaged LAS header: the x scale factor is -0.01;"},
    {"x offset NaN", kOffsetX, kNan, "Damaged LAS header: the x offset is nan;"},
    {"z offset absurd", kOffsetZ, -1e300, "Damaged LAS header: the z offset is -1e+300;"},
    {"max x NaN", kMaxX, kNan, "Damaged LAS header: the bounding box max x is nan."},
    {"min y infinite", kMinY, -kInf, "Damaged LAS header: the bounding box min y is -inf."},
    {"min z NaN", kMinZ, kNan, "Damaged LAS header: the bounding box min z is nan."},
};

// Every reader of the system refuses the patched file with the same message.
void expect_refused_everywhere(const fs::path& path, const std::string& message, const std::string& what) {
    las::LasReader reader;
    EXPECT_FALSE(reader.open_reader(path)) << what;
    EXPECT_EQ(reader.get_error().rfind(message, 0), 0u) << what << ": " << reader.get_error();

    LasHeaderInfo info;
    std::string error;
    EXPECT_FALSE(read_las_header(path, info, error)) << what;

    PointCloud cloud;
    EXPECT_FALSE(cloud.load(path, 1000000, PointCloudLoadTransform{}, error)) << what;
    EXPECT_NE(error.find(message), std::string::npos) << what << ": " << error;
    EXPECT_TRUE(cloud.points.empty());
}

TEST(LasDamagedHeader, CoordinateFieldsOfASyntheticFileAreChecked) {
    test::TempDir dir;
    std::vector<test::FixturePoint> points;
    for (int i = 0; i < 50; ++i)
        points.push_back({i * 100, i * 50, i * 10});
    const fs::path good = dir / "good.las";
    test::write_fixture_las(good, points, 0.01, 500000.0);
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(good)) << reader.get_error();
    reader.close_reader();

    for (const DoublePatch& p : kDoublePatches) {
        const fs::path bad = dir / "bad.las";
        fs::copy_file(good, bad, fs::copy_options::overwrite_existing);
        test::overwrite_bytes(bad, p.at, &p.value, sizeof p.value);
        expect_refused_everywhere(bad, p.message, p.what);
    }
    // Real surveys sit within the limits: a geographic scale of 1e-7 with a
    // large negative offset, and a coarse 1 m scale, both open.
    const double fine = 1e-7, far = -1.2e7, coarse = 1.0;
    const fs::path edge = dir / "edge.las";
    fs::copy_file(good, edge);
    test::overwrite_bytes(edge, kScaleX, &fine, 8);
    test::overwrite_bytes(edge, kOffsetX, &far, 8);
    test::overwrite_bytes(edge, kScaleZ, &coarse, 8);
    EXPECT_TRUE(reader.open_reader(edge)) << reader.get_error();
}

TEST(LasDamagedHeader, ARecordFarOutsideTheHeaderBoxIsRefusedByEveryReadPath) {
    // One record 1,175 km north of the box: every grid over the points would
    // follow it. Records within the box's rounding still read.
    test::TempDir dir;
    std::vector<test::FixturePoint> points;
    for (int i = 0; i < 50; ++i)
        points.push_back({i * 100, i * 50, i * 10});
    const fs::path good = dir / "good.las";
    test::write_fixture_las(good, points, 0.01, 500000.0);
    std::uint32_t data_offset = 0;
    {
        std::ifstream in(good, std::ios::binary);
        in.seekg(96);
        in.read(reinterpret_cast<char*>(&data_offset), 4);
    }
    const auto patched_y = [&](const std::string& name, std::int32_t y) {
        const fs::path path = dir / name;
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        test::overwrite_bytes(path, data_offset + 7 * 28 + 4, &y, sizeof y);
        return path;
    };
    const fs::path stray = patched_y("stray.las", 117500000);
    const std::string message = "Point 7 lies at x 500007, y 1675000, outside the header's bounding box";

    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(stray)) << reader.get_error();
    bool read_all = true;
    for (std::uint64_t i = 0; i < reader.point_count() && read_all; ++i)
        read_all = reader.read_point();
    EXPECT_FALSE(read_all);
    EXPECT_EQ(reader.get_error().rfind(message, 0), 0u) << reader.get_error();
    EXPECT_EQ(reader.current_index(), 7u);

    PointCloud cloud;
    std::string error;
    EXPECT_FALSE(cloud.load(stray, 1000000, PointCloudLoadTransform{}, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;

    SpatialLasReader rect;
    ASSERT_TRUE(rect.open(stray, nullptr, error)) << error;
    LaxRectangleReadOptions whole;
    whole.min_x = 499000.0;
    whole.min_y = 499000.0;
    whole.max_x = 501000.0;
    whole.max_y = 501000.0;
    std::vector<Point> read;
    EXPECT_FALSE(rect.read_rect(whole, read, true, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;

    // A record a few coordinate steps beyond the box (a writer's rounding) reads.
    const fs::path rounded = patched_y("rounded.las", 49 * 50 + 3);
    ASSERT_TRUE(reader.open_reader(rounded)) << reader.get_error();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i)
        ASSERT_TRUE(reader.read_point()) << reader.get_error();
}

TEST(LasDamagedHeader, RealSamplesWithPatchedFieldsAreRefused) {
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.las");
    TARVIK_REQUIRE_SHARED_FILE(compressed, "MixedConifer.laz");
    test::TempDir dir;
    for (const fs::path& source : {sample, compressed}) {
        const fs::path bad = dir / source.filename();
        for (const DoublePatch& p : kDoublePatches) {
            fs::copy_file(source, bad, fs::copy_options::overwrite_existing);
            test::overwrite_bytes(bad, p.at, &p.value, sizeof p.value);
            expect_refused_everywhere(bad, p.message, source.filename().string() + ", " + p.what);
        }
    }
}

TEST(LasDamagedHeader, RecordsShorterThanTheirExtraBytesAreRefused) {
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.las");
    test::TempDir dir;
    // Format 1 (28 bytes) plus the 8-byte double its Extra Bytes record
    // declares: 36. Shorter lengths would misplace every record after the first.
    struct Case {
        std::uint16_t length;
        const char* message;
    };
    const Case cases[] = {
        {35, "Damaged LAS header: the point record length 35 is shorter than point data format 1 (28 bytes) plus "
             "the 8 bytes its Extra Bytes descriptors declare."},
        {30, "Damaged LAS header: the point record length 30 is shorter than point data format 1 (28 bytes) plus "
             "the 8 bytes its Extra Bytes descriptors declare."},
        {20, "The point record length 20 is smaller than the 28 bytes point data format 1 needs."},
    };
    for (const Case& c : cases) {
        const fs::path bad = dir / "short.las";
        fs::copy_file(sample, bad, fs::copy_options::overwrite_existing);
        test::overwrite_bytes(bad, kRecordLength, &c.length, sizeof c.length);
        expect_refused_everywhere(bad, c.message, std::to_string(c.length));
    }
}

TEST(LasDamagedHeader, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    test::TempDir dir;
    // A link named like a point cloud that leads to a device is the device.
    const test::NonRegularFiles special(dir.path(), "las", "/dev/zero");
    ASSERT_TRUE(special.ready);
    for (const auto& c : special.entries) {
        const std::string message = "The input " + c.path.string() + " is a " + c.kind + ", not a regular file.";
        expect_refused_everywhere(c.path, message, c.kind);
        LasFileInfo info;
        std::string error;
        EXPECT_FALSE(inspect_las_file(c.path, info, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

} // namespace
} // namespace tarvik
