/*
 * Checks the streaming LAS/LAZ rewrites: classes set by a ground mask, elevations turned into
 * heights above a terrain source or a reference grid, and the opening, watching and read-back
 * around them. Most tests write a small source into a temporary folder, run a rewrite on it and
 * read the result back. The fake terrain and the fake grid answer from the same slope the small
 * source is built on, so the expected heights are the offsets that were added to that slope.
 * Several failing rewrites are also checked for what they leave at the output path.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "export_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/streaming_rewrite.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::las_point_at;
using test::make_las_header;
using test::read_las_file;
using test::write_las_file;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The frame of the tests: shift (-1000, -2000, -50), scale 2.
PointCloudLoadTransform test_transform() {
    // A world coordinate enters the frame as (world + shift) * scale, so x = 1005 becomes (1005 -
    // 1000) * 2 = 10. frame_terrain spells out the same shift and scale by hand, so these numbers
    // have to change together with it.
    PointCloudLoadTransform t;
    t.shift_x = -1000.0;
    t.shift_y = -2000.0;
    t.shift_z = -50.0;
    t.scale = 2.0;
    return t;
}

// Terrain of the tests in world coordinates, and the same in the frame.
double world_terrain(double x) { return 100.0 + 0.5 * (x - 1000.0); }
// Takes frame x back to world x, reads the slope there and carries the elevation through the z
// part of the transform. For frame x = 10 the world x is 1005, the terrain 102.5 and the result
// (102.5 - 50) * 2 = 105.
double frame_terrain(double xf) { return (world_terrain(xf / 2.0 + 1000.0) - 50.0) * 2.0; }

// A TIN that serves every x below `tin_until` (frame), with recorded calls.
class FakeTerrain : public TerrainHeightSource {
public:
    double tin_until = kInf;
    // Only has_tin reports this; tin_height answers whatever it holds. The tests that leave it
    // false still expect heights from tin_height, so it matters for the extrapolation, not for the
    // ordinary lookup.
    bool tin = false;
    float own_edge = 7.5f;
    // The unset answers are not finite, so a height built on one of them could not match an
    // expected value by accident.
    double extrapolated = kNaN;
    double nearest = kInf;
    double idw = kInf;
    // The overrides are const, so the call records have to be mutable. Each keeps its arguments in
    // call order, which lets a test look at the first edge length or count how often a fallback
    // was asked.
    mutable std::vector<float> edges;
    mutable std::vector<double> nearest_radius;
    mutable std::vector<std::tuple<std::int32_t, double, double, std::int32_t>> idw_args;

    bool has_tin() const override { return tin; }
    float max_triangle_edge() const override { return own_edge; }
    // The slope runs along x, so y is ignored. NaN stands for "no triangle here" and is what sends
    // the rewrite on to extrapolation and the fallbacks.
    double tin_height(double x, double, float edge) const override {
        edges.push_back(edge);
        return x < tin_until ? frame_terrain(x) : kNaN;
    }
    double tin_height_extrapolated(double, double, float) const override { return extrapolated; }
    double nearest_height(double, double, double radius) const override {
        nearest_radius.push_back(radius);
        return nearest;
    }
    double idw_height(double, double, std::int32_t k, double power, double radius, std::int32_t min) const override {
        idw_args.emplace_back(k, power, radius, min);
        return idw;
    }
};

class FakeGrid : public ReferenceHeightGrid {
public:
    bool is_empty = false;
    double valid_until = kInf; // frame x
    bool empty() const override { return is_empty; }
    // Says "no data" twice, by the flag and by NaN, so a sample used in spite of a false flag
    // could not pass for a height.
    double sample_bilinear(double x, double, bool& valid) const override {
        valid = x < valid_until;
        return valid ? frame_terrain(x) : kNaN;
    }
};

// Points at world x = 1001 .. 1005, each at its height above the terrain.
const std::vector<double> kHeights = {-0.03, -0.2, 1.5, 0.0, 12.345};

// Writes one point for each entry of kHeights and returns the path. Point 0 lies at x = 1001 over
// terrain 100.5, so its elevation is 100.47 and its stored z is (100.47 - 500) / 0.001 = -399530.
// Classes alternate 5, 2, 5, 2, 5 and times run from 10 to 14, so a test can tell which point it
// is looking at.
std::filesystem::path write_height_source(const test::TempDir& dir, std::uint8_t format = 1) {
    const las::LasHeader header = make_las_header(format, -1, 0.001, 1000.0, 2000.0, 500.0);
    std::vector<las::LasPoint> points;
    for (std::size_t i = 0; i < kHeights.size(); ++i) {
        const double x = 1001.0 + static_cast<double>(i);
        const double z = world_terrain(x) + kHeights[i];
        las::LasPoint p = las_point_at(static_cast<std::int32_t>(std::lround((x - 1000.0) / 0.001)), 0,
                                       static_cast<std::int32_t>(std::lround((z - 500.0) / 0.001)),
                                       i % 2 ? 2 : 5);
        p.gps_time = 10.0 + i;
        points.push_back(p);
    }
    const auto path = dir / "heights_source.las";
    write_las_file(path, header, points);
    return path;
}

// Decodes with the header of the same file. A height rewrite changes the z offset from 500 to 0,
// so the source's header must not be used for its output.
std::vector<double> heights_of(const test::LasContent& content) {
    std::vector<double> h;
    for (const las::LasPoint& p : content.points)
        h.push_back(p.z * content.header.scale_z + content.header.offset_z);
    return h;
}

// The size check is fatal because the loop indexes actual by the length of expected. It leaves
// only this helper, and the calling test goes on. The tolerance is one and a half of the source's
// 0.001 steps.
void expect_heights(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 0.0015) << "point " << i;
}

TEST(StreamingRewrite, GroundMaskClassRule) {
    test::TempDir dir;
    struct Case {
        std::uint8_t class_in;
        std::uint8_t mask;
        std::uint8_t class_out;
    };
    // A set mask gives class 2 whatever came in. A clear mask turns class 2 into 1 and keeps other
    // classes, so 6 stays 6 and 40 stays 40.
    const Case cases[] = {{2, 0, 1}, {6, 0, 6}, {6, 1, 2}, {2, 1, 2}, {1, 0, 1}, {40, 1, 2}, {40, 0, 40}};
    for (std::uint8_t format : {std::uint8_t{1}, std::uint8_t{6}}) {
        SCOPED_TRACE("format " + std::to_string(format));
        std::vector<las::LasPoint> points;
        std::vector<std::uint8_t> mask;
        for (const Case& c : cases) {
            // Formats below 6 have five bits for the class, so 40 does not fit and its two rows
            // are left out. The checking loop further down must skip the same rows, or it would
            // compare a point with the wrong case.
            if (c.class_in > 31 && format < 6)
                continue;
            las::LasPoint p = las_point_at(static_cast<std::int32_t>(points.size()), 1, 2, c.class_in);
            p.withheld_flag = 1;
            p.intensity = 77;
            // Formats from 6 on have a full byte for the class and their own return and flag
            // fields, so these are filled in beside the older ones.
            if (format >= 6) {
                p.extended_point_type = 1;
                p.extended_classification = c.class_in;
                p.extended_return_number = 1;
                p.extended_number_of_returns = 1;
                p.extended_classification_flags = las::kExtendedFlagWithheld;
            }
            points.push_back(p);
            mask.push_back(c.mask);
        }
        write_las_file(dir / "src.las", make_las_header(format), points);
        std::string error;
        ASSERT_TRUE(stream_rewrite_classification(dir / "src.las", dir / "out.laz", mask, error)) << error;
        const test::LasContent src = read_las_file(dir / "src.las");
        const test::LasContent out = read_las_file(dir / "out.laz");
        EXPECT_TRUE(out.compressed);
        ASSERT_EQ(out.points.size(), points.size());
        // Counts points, not cases: for format 1 it ends at 5 while the table has 7 rows.
        std::size_t k = 0;
        for (const Case& c : cases) {
            if (c.class_in > 31 && format < 6)
                continue;
            const las::LasPoint& p = out.points[k];
            if (format >= 6) {
                EXPECT_EQ(p.extended_classification, c.class_out) << int(c.class_in);
                EXPECT_EQ(out.records[k][16], c.class_out);
            } else {
                EXPECT_EQ(p.classification, c.class_out) << int(c.class_in);
            }
            EXPECT_EQ(p.withheld_flag, 1);
            // Everything but the class is the source's record.
            std::vector<std::uint8_t> a = out.records[k], b = src.records[k];
            // In the older formats the class follows 12 bytes of coordinates, 2 of intensity and 1
            // of return bits, hence byte 15; formats from 6 on put a byte of flags before it. The
            // low five bits of byte 15 are the class and the top three are flags, so masking with
            // 0xE0 blanks the class and still compares the withheld bit.
            const std::size_t class_byte = format >= 6 ? 16 : 15;
            if (format < 6) {
                a[class_byte] &= 0xE0;
                b[class_byte] &= 0xE0;
            } else {
                a[class_byte] = b[class_byte] = 0;
            }
            EXPECT_EQ(a, b) << "point " << k;
            ++k;
        }
    }
}

// A mask of the wrong length is refused before the output is touched.
TEST(StreamingRewrite, MaskLengthIsCheckedFirst) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    // Four entries for five points, the smallest mismatch on the short side.
    const std::vector<std::uint8_t> short_mask(kHeights.size() - 1, 0);
    test::write_text_file(dir / "out.las", "earlier output");
    std::string error;
    EXPECT_FALSE(stream_rewrite_classification(source, dir / "out.las", short_mask, error));
    EXPECT_EQ(error, "Streaming classification mask does not match source point count.");
    EXPECT_EQ(test::read_text_file(dir / "out.las"), "earlier output");

    // The height rewrite has its own message for the same mask. The empty edge record shows that
    // it refuses before asking the terrain about a single point.
    auto terrain = std::make_shared<FakeTerrain>();
    EXPECT_FALSE(stream_rewrite_normalized(source, dir / "out.las", test_transform(), terrain, short_mask, {}, error));
    EXPECT_EQ(error, "Streaming normalization mask does not match source point count.");
    EXPECT_EQ(test::read_text_file(dir / "out.las"), "earlier output");
    EXPECT_TRUE(terrain->edges.empty());

    // The system's reason for the failed open has to come through to the caller, after the path of
    // the source.
    EXPECT_FALSE(stream_rewrite_classification(dir / "missing.las", dir / "out.las", {}, error));
    EXPECT_EQ(error, "Could not open source LAS/LAZ for streaming rewrite: " + (dir / "missing.las").string() +
                         ": Could not open " + (dir / "missing.las").string() + ": No such file or directory");
    // This mask has the right length, so the refusal is about writing onto the source itself,
    // which must still read back with its five points. The folder then holds only the source and
    // out.las: none of the four refusals left a temporary file.
    EXPECT_FALSE(stream_rewrite_classification(source, source, std::vector<std::uint8_t>(kHeights.size()), error));
    EXPECT_EQ(read_las_file(source).points.size(), kHeights.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(StreamingRewrite, HeightsAboveTheInterpolatorWithClamps) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    // Ground by the mask are points 0 and 3, ground by the stored class are points 1 and 3. Points
    // 0 and 1 therefore disagree in opposite directions and show that the mask decides.
    const std::vector<std::uint8_t> mask = {1, 0, 0, 1, 0};
    struct Case {
        const char* what;
        bool tiny;
        bool all;
        std::vector<double> heights;
    };
    // The tiny clamp lifts -0.03 to 0 but leaves -0.2, which is too far below the ground for it.
    // The full clamp lifts both, and with neither setting both stay negative.
    const Case cases[] = {
        {"defaults", true, false, {0.0, -0.2, 1.5, 0.0, 12.345}},
        {"clamp all", true, true, {0.0, 0.0, 1.5, 0.0, 12.345}},
        {"no clamp", false, false, {-0.03, -0.2, 1.5, 0.0, 12.345}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamNormalizationSettings settings;
        settings.clamp_tiny_negative = c.tiny;
        settings.clamp_all_negative = c.all;
        std::string error;
        auto terrain = std::make_shared<FakeTerrain>();
        // The test does not make the folder "sub", so the first case needs the rewrite to create
        // it. The later cases replace the file left by the case before.
        const auto out = dir / "sub" / "normalized.las";
        ASSERT_TRUE(stream_rewrite_normalized(source, out, test_transform(), terrain, mask, settings, error)) << error;
        const test::LasContent result = read_las_file(out);
        EXPECT_EQ(result.header.offset_z, 0.0);
        expect_heights(heights_of(result), c.heights);
        // The header bound has to follow the new heights; the source elevation of that same point
        // was 102.5 + 12.345 = 114.845.
        EXPECT_NEAR(result.header.max_z, 12.345, 1e-9);
        EXPECT_EQ(result.points[0].classification, 2); // ground by the mask
        EXPECT_EQ(result.points[1].classification, 1); // class 2 outside the mask
        EXPECT_EQ(result.points[2].classification, 5);
        EXPECT_EQ(result.points[4].gps_time, 14.0);
        // The interpolator's own edge when the settings give none.
        ASSERT_FALSE(terrain->edges.empty());
        EXPECT_EQ(terrain->edges.front(), 7.5f);
    }
}

// Where the TIN gives nothing: the extrapolation (with a TIN), then the
// configured fallback; points left without terrain are not written.
TEST(StreamingRewrite, EdgeFallbacksAndMissingTerrain) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    const std::vector<std::uint8_t> mask(kHeights.size(), 0);
    // Frame x of the last point is (1005 - 1000) x 2 = 10: the TIN stops before it.
    const double terrain_of_last = frame_terrain(10.0);
    struct Case {
        const char* what;
        bool tin;
        double extrapolated;
        std::uint8_t fallback;
        std::size_t written;
    };
    // The points lie at frame x 2, 4, 6, 8 and 10, so a TIN that ends at 9 misses only the last
    // one. Fallback 0 stands for none, 1 for the nearest height and 2 for idw. Only the row with
    // neither a TIN nor a fallback loses that point and writes 4.
    const Case cases[] = {
        {"extrapolated", true, terrain_of_last, 0, 5},
        {"no fallback", false, kNaN, 0, 4},
        {"nearest", false, kNaN, 1, 5},
        {"idw", false, kNaN, 2, 5},
        {"extrapolation fails, idw", true, kNaN, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new source for each case, so the recorded calls checked below belong to this case
        // alone.
        auto terrain = std::make_shared<FakeTerrain>();
        terrain->tin_until = 9.0;
        terrain->tin = c.tin;
        terrain->extrapolated = c.extrapolated;
        // Both fallbacks hold the right answer in every case. When "no fallback" still drops the
        // last point, it is because the setting kept them from being used, not because they had
        // nothing to give.
        terrain->nearest = terrain_of_last;
        terrain->idw = terrain_of_last;
        StreamNormalizationSettings settings;
        settings.edge_fallback = c.fallback;
        settings.max_triangle_edge = 3.0f;
        std::string error;
        ASSERT_TRUE(stream_rewrite_normalized(source, dir / "n.laz", test_transform(), terrain, mask, settings, error))
            << error;
        const test::LasContent result = read_las_file(dir / "n.laz");
        EXPECT_EQ(result.points.size(), c.written);
        if (c.written == 5)
            EXPECT_NEAR(heights_of(result).back(), 12.345, 0.0015);
        EXPECT_EQ(terrain->edges.front(), 3.0f);
        // One call means that the fallback is asked for the missing point alone and not for the
        // four the TIN serves. The radius of 50 is what the rewrite passes when the test sets
        // none.
        if (c.fallback == 1) {
            ASSERT_EQ(terrain->nearest_radius.size(), 1u);
            EXPECT_EQ(terrain->nearest_radius[0], 50.0);
        }
        // The recorded values are k, power, radius and minimum, in the parameter order of
        // idw_height. The test sets none of them, so a changed default shows up here.
        if (c.fallback == 2 && !std::isfinite(c.extrapolated)) {
            ASSERT_EQ(terrain->idw_args.size(), 1u);
            EXPECT_EQ(terrain->idw_args[0], std::make_tuple(3, 1.0, 50.0, 1));
        }
    }

    // No interpolator at all: nothing has terrain, and nothing appears.
    std::string error;
    EXPECT_FALSE(stream_rewrite_normalized(source, dir / "none.las", test_transform(), nullptr, mask, {}, error));
    EXPECT_EQ(error, "No points had valid buffered terrain support.");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.las"));
}

TEST(StreamingRewrite, HeightsAboveAReferenceRaster) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    FakeGrid grid;
    grid.valid_until = 9.0; // the last point lies over invalid cells
    std::string error;
    ASSERT_TRUE(stream_rewrite_normalized_raster(source, dir / "r.las", test_transform(), grid, error)) << error;
    const test::LasContent result = read_las_file(dir / "r.las");
    // Negative heights are kept, classes are unchanged.
    expect_heights(heights_of(result), {-0.03, -0.2, 1.5, 0.0});
    // Classes are compared index by index, which works because the dropped point is the last of
    // the source. Dropping an earlier one would pair each later point with the wrong record.
    const test::LasContent src = read_las_file(source);
    for (std::size_t i = 0; i < result.points.size(); ++i)
        EXPECT_EQ(result.points[i].classification, src.points[i].classification);
    EXPECT_EQ(result.header.offset_z, 0.0);

    // The points start at frame x = 2, so a limit of -1 leaves none with valid cells. The rewrite
    // then has nothing to write and must not replace the file already there.
    grid.valid_until = -1.0;
    test::write_text_file(dir / "r.las", "earlier output");
    EXPECT_FALSE(stream_rewrite_normalized_raster(source, dir / "r.las", test_transform(), grid, error));
    EXPECT_EQ(error, "No points overlapped valid reference-DTM support.");
    EXPECT_EQ(test::read_text_file(dir / "r.las"), "earlier output");

    // The limit is still -1, so no point would overlap either. The different message shows that an
    // empty grid is reported ahead of missing overlap.
    grid.is_empty = true;
    EXPECT_FALSE(stream_rewrite_normalized_raster(source, dir / "r.las", test_transform(), grid, error));
    EXPECT_EQ(error, "Reference DTM is empty.");
}

TEST(StreamingRewrite, ReadBackCheckOfTheWrittenCount) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    std::string error;
    // The check takes a path and a count, so the source itself can play the written file.
    EXPECT_TRUE(verify_rewritten_point_count(source, kHeights.size(), error)) << error;
    EXPECT_FALSE(verify_rewritten_point_count(source, 7, error));
    EXPECT_EQ(error, "Normalized output verification failed, point count mismatch for " + source.string() +
                         " expected=7 actual=" + std::to_string(kHeights.size()));
    EXPECT_FALSE(verify_rewritten_point_count(dir / "missing.las", 1, error));
    EXPECT_EQ(error, "Normalized output verification failed, could not reopen: " + (dir / "missing.las").string());
}

TEST(StreamingRewrite, OpenGivesAHeightHeaderAndRefusesAFolderInTheWay) {
    test::TempDir dir;
    const auto source = write_height_source(dir);
    {
        StreamRewriteHandles handles;
        std::string error;
        ASSERT_TRUE(stream_rewrite_open(source, dir / "open.las", true, handles, error)) << error;
        EXPECT_TRUE(handles.writer_open);
        // With the flag set to true the writer starts from a z offset of 0, while source_header
        // keeps the 500 that is needed to decode the source's stored z values.
        EXPECT_EQ(handles.writer->header().offset_z, 0.0);
        EXPECT_EQ(handles.source_header.offset_z, 500.0);
        handles.close();
        // Closing without finishing leaves no file under the final name.
        EXPECT_FALSE(std::filesystem::exists(dir / "open.las"));
    }
    // A folder under the output name is refused and kept. The flag is false this time, so the
    // refusal does not hinge on asking for a height header.
    std::filesystem::create_directory(dir / "taken.las");
    StreamRewriteHandles handles;
    std::string error;
    EXPECT_FALSE(stream_rewrite_open(source, dir / "taken.las", false, handles, error));
    EXPECT_EQ(error, "Could not replace existing normalized output: " + (dir / "taken.las").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.las"));
}

// A write that fails part way (a full disk, a spent quota; here a file-size
// limit) fails every rewrite with the system's reason, keeps the earlier
// output and leaves no temporary file behind.
TEST(StreamingRewrite, FailedWritesNameTheReasonAndKeepTheEarlierOutput) {
    test::TempDir dir;
    const las::LasHeader header = make_las_header(1, -1, 0.001, 1000.0, 2000.0, 500.0);
    // The products below are computed in 32 bits. The largest, 19999 * 104729 = 2094475271, stays
    // just under the limit of 2147483647; from i = 20506 on it would overflow, so the count cannot
    // grow much without wider arithmetic.
    std::vector<las::LasPoint> points;
    // Scattered values, so that even the compressed output outgrows the limit.
    for (std::int32_t i = 0; i < 20000; ++i)
        points.push_back(las_point_at((i * 7919) % 100000, (i * 104729) % 100000, (i * 31337) % 50000, i % 2 ? 2 : 1));
    const auto source = dir / "source.las";
    write_las_file(source, header, points);
    const std::vector<std::uint8_t> mask(points.size(), 1);
    const auto terrain = std::make_shared<FakeTerrain>();
    const FakeGrid grid;

    using Rewrite = std::function<bool(const std::filesystem::path&, std::string&)>;
    const Rewrite classify = [&](const std::filesystem::path& out, std::string& e) {
        return stream_rewrite_classification(source, out, mask, e);
    };
    const Rewrite heights = [&](const std::filesystem::path& out, std::string& e) {
        return stream_rewrite_normalized(source, out, test_transform(), terrain, mask, {}, e);
    };
    const Rewrite raster = [&](const std::filesystem::path& out, std::string& e) {
        return stream_rewrite_normalized_raster(source, out, test_transform(), grid, e);
    };
    // The run member is a reference to one of the three named functions above, which live until
    // the end of the test. Two rows share classify and differ only in the extension, covering
    // plain and compressed output.
    struct Case {
        const char* name;
        const char* output;
        const Rewrite& run;
    };
    const Case cases[] = {
        {"classification", "classified.las", classify},
        {"classification compressed", "classified.laz", classify},
        {"heights", "normalized.las", heights},
        {"heights above a raster", "raster.laz", raster},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = dir / c.output;
        test::write_text_file(output, "earlier output");
        std::string error;
        bool ok = false;
        {
            // The limit is in force for the rewrite alone: the earlier output is written before
            // this block and the checks run after it. The plain output would need 20000 records of
            // 28 bytes, 560000 bytes against the 8192 allowed.
            test::FileSizeLimit limit(8 * 1024);
            ASSERT_TRUE(limit.ready);
            ok = c.run(output, error);
        }
        EXPECT_FALSE(ok);
        // Only the system's text for EFBIG is looked for, so the wording around it may differ
        // between the rewrites.
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        EXPECT_EQ(test::read_text_file(output), "earlier output");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so both lists are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {"source.las", c.output};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        // Without this the next case would find an extra file in its listing.
        std::filesystem::remove(output);
    }
}

// The watch of a height rewrite hears a rising percent up to 100 and leaves
// the output as an unwatched rewrite writes it; its stop, at the start or
// midway, ends the rewrite "Stopped" with the earlier output untouched and no
// temporary file left.
TEST(StreamingRewrite, AWatchedHeightRewriteTellsItsPercentAndStops) {
    test::TempDir dir;
    const las::LasHeader header = make_las_header(1, -1, 0.001, 1000.0, 2000.0, 500.0);
    std::vector<las::LasPoint> points;
    for (std::int32_t i = 0; i < 5000; ++i)
        points.push_back(las_point_at((i * 7919) % 100000, (i * 104729) % 100000, (i * 31337) % 50000, i % 2 ? 2 : 1));
    const auto source = dir / "source.las";
    write_las_file(source, header, points);
    const std::vector<std::uint8_t> mask(points.size(), 1);
    const auto terrain = std::make_shared<FakeTerrain>();

    std::string error;
    const auto plain = dir / "plain.las";
    ASSERT_TRUE(stream_rewrite_normalized(source, plain, test_transform(), terrain, mask, {}, error)) << error;
    std::vector<int> percents;
    StreamRewriteWatch watch;
    watch.progress = [&percents](int percent) { percents.push_back(percent); };
    watch.stop = [] { return false; };
    const auto watched = dir / "watched.las";
    // The plain run leaves the argument before the watch at its default and this one passes 7; the
    // files must still be equal byte for byte.
    ASSERT_TRUE(stream_rewrite_normalized(source, watched, test_transform(), terrain, mask, {}, error, 7, &watch))
        << error;
    EXPECT_EQ(test::read_text_file(watched), test::read_text_file(plain));
    // A percent may repeat or be skipped, so the order is checked as sorted and the number of
    // calls only as at least 50. The first and last values are fixed.
    ASSERT_GE(percents.size(), 50u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);

    for (const int stop_at : {0, 40}) {
        SCOPED_TRACE(stop_at);
        const auto output = dir / "stopped.las";
        test::write_text_file(output, "earlier output");
        // Starts below both limits, so the stop answers false until a percent has been reported.
        // With stop_at 0 the very first report of 0 triggers it; with 40 the run goes on through
        // the lower values.
        int highest = -1;
        StreamRewriteWatch stopping;
        stopping.progress = [&highest](int percent) { highest = percent; };
        stopping.stop = [&highest, stop_at] { return highest >= stop_at; };
        EXPECT_FALSE(stream_rewrite_normalized(source, output, test_transform(), terrain, mask, {}, error, 7,
                                               &stopping));
        EXPECT_EQ(error, kStreamRewriteStopped);
        // Equality holds only if the stop is asked before a higher percent is reported, and if 40
        // itself is reported and not jumped over.
        EXPECT_EQ(highest, stop_at);
        EXPECT_EQ(test::read_text_file(output), "earlier output");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"plain.las", "source.las", "stopped.las", "watched.las"}));
    }
}

// A real file rewritten with its own ground points as the mask comes back
// record for record.
TEST(StreamingRewrite, RealFilesKeepEveryRecord) {
    TARVIK_REQUIRE_SHARED_FILE(first, "MixedConifer.laz");
    (void)first;
    test::TempDir dir;
    for (const char* name : {"MixedConifer.laz", "las14_pdrf6.laz"}) {
        SCOPED_TRACE(name);
        const auto source = test::shared_data_file(name);
        // The requirement at the top covers the first file only, so the second is passed over
        // where it is not available.
        if (source.empty())
            continue;
        const test::LasContent src = read_las_file(source);
        // Each entry repeats the point's own class test, read from the extended field where the
        // point has one. Masked points are class 2 already and the others are not, so neither side
        // of the class rule changes a byte. A mask that missed one ground point would turn it into
        // class 1.
        std::vector<std::uint8_t> mask;
        for (const las::LasPoint& p : src.points)
            mask.push_back((p.extended_point_type ? p.extended_classification : p.classification) == 2);
        std::string error;
        ASSERT_TRUE(stream_rewrite_classification(source, dir / "copy.laz", mask, error)) << error;
        const test::LasContent out = read_las_file(dir / "copy.laz");
        ASSERT_EQ(out.records.size(), src.records.size());
        EXPECT_TRUE(out.records == src.records);
        EXPECT_EQ(out.header.point_data_format, src.header.point_data_format);
        EXPECT_EQ(out.header.vlrs.size(), src.header.vlrs.size());
    }
}

} // namespace
} // namespace tarvik
