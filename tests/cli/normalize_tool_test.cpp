// The height normalisation tool: option parsing and whole runs over a sloping
// ground plane whose heights are known.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/normalize_tool.h"
#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;
using test::run_cli_tool;

// Options and error are filled in place, so each caller passes new objects to keep values from an
// earlier parse out of its checks.
bool parse_normalize(const CommandLine& line, NormalizeCliOptions& options, std::string& error) {
    return parse_normalize_cli(line.argc(), line.argv(), options, error);
}

TEST(NormalizeCliParse, DefaultsAndOptions) {
    NormalizeCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_normalize(CommandLine{"--tool", "normalize", "--input", "/d/g.LAZ"}, options, error)) << error;
    const HeightNormalizationParams& p = options.params;
    EXPECT_EQ(p.method, 0);
    EXPECT_EQ(p.edge_fallback, 2);
    EXPECT_EQ(p.fallback_k, 3);
    EXPECT_FLOAT_EQ(p.fallback_power, 1.0f);
    EXPECT_FALSE(p.clamp_tiny_negative);
    EXPECT_FALSE(p.clamp_all_negative);
    EXPECT_EQ(p.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
    // The default output stands beside the input, with "_normalized" added to the stem and the
    // extension in lower case: g.LAZ becomes g_normalized.laz.
    EXPECT_EQ(options.output, std::filesystem::path("/d/g_normalized.laz"));

    NormalizeCliOptions set;
    ASSERT_TRUE(parse_normalize(CommandLine{"--tool", "normalize", "-i", "g.las", "--method", "idw", "--edge-fallback",
                                            "nearest", "--use-class", "2,300,8", "--clamp-tiny", "1", "--tiny-tolerance",
                                            "0.2", "--idw-k", "4", "--fallback-radius", "9"},
                                set, error))
        << error;
    EXPECT_EQ(set.params.method, 1);
    EXPECT_EQ(set.params.edge_fallback, 1);
    // 300 does not fit the 8-bit class type and is dropped without an error, while 2 and 8 are
    // kept. The parse fails only when no class remains, as the refusals below show for "300"
    // alone.
    EXPECT_EQ(set.params.terrain_classes, (std::vector<std::uint8_t>{2, 8}));
    EXPECT_TRUE(set.params.clamp_tiny_negative);
    EXPECT_FLOAT_EQ(set.params.tiny_negative_tolerance, 0.2f);
    EXPECT_EQ(set.params.idw_k, 4);
    EXPECT_FLOAT_EQ(set.params.fallback_radius, 9.0f);
    EXPECT_EQ(set.output, std::filesystem::path("g_normalized.las"));
}

TEST(NormalizeCliParse, RefusalsNameTheProblem) {
    // Method names are case-sensitive, so "IDW" is refused although "idw" is accepted above. The
    // two numeric cases cover text that is no number and a number below the allowed range, and
    // each message quotes the value as typed.
    const std::pair<CommandLine, std::string> cases[] = {
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--use-class", "300"},
         "At least one terrain class is required."},
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--method", "IDW"},
         "Unknown normalization method: IDW"},
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--edge-fallback", "far"},
         "Unknown edge fallback: far"},
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--output", "a.las"}, "Output must differ from input."},
        {CommandLine{"--tool", "normalize"}, "--input is required."},
        {CommandLine{"--tool", "dtm", "--input", "a.las"}, "Use --tool normalize."},
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--fallback-k", "x"},
         "Invalid value for --fallback-k: \"x\" (expected a whole number >= 1)"},
        {CommandLine{"--tool", "normalize", "--input", "a.las", "--idw-radius", "-1"},
         "Invalid value for --idw-radius: \"-1\" (expected a number >= 0)"},
    };
    for (const auto& [line, message] : cases) {
        NormalizeCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_normalize(line, options, error)) << message;
        EXPECT_EQ(error, message);
    }
}

// Ground (class 2) on the plane z = 250 + 0.1 x over 20 x 10 m, plus points of
// class 5 at known heights above it.
struct PlaneCloud {
    std::vector<las::LasPoint> points;
    // Runs parallel to points: entry i belongs to point i, and the run test compares by that
    // index.
    std::vector<double> heights; // expected height of each point
};

// Rises 0.1 m per metre of x and does not depend on y. At whole metres the height is a multiple of
// 0.01, so ground points lose nothing when stored at that scale.
double plane(double x) { return 250.0 + 0.1 * x; }

// Formats from 6 up need the 1.4 header and 30-byte records; below that, this uses 1.2 and the 28
// bytes of format 1. Other formats under 6 would need another length.
PlaneCloud write_plane(const std::filesystem::path& path, std::uint8_t format) {
    const bool extended = format >= 6;
    las::LasHeader header;
    header.version_minor = extended ? 4 : 2;
    header.point_data_format = format;
    header.point_data_record_length = extended ? 30 : 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 6000000.0;
    header.offset_z = 100.0;
    PlaneCloud cloud;
    auto add = [&](double x, double y, double height, std::uint8_t cls) {
        las::LasPoint p;
        // The x and y passed in are local metres, and the header offsets move them to the real
        // position. Rounding matters because a product such as 0.29 * 100 can fall just under the
        // whole number, and a plain cast would then lose a unit.
        p.x = static_cast<std::int32_t>(std::lround(x * 100));
        p.y = static_cast<std::int32_t>(std::lround(y * 100));
        // The z offset of 100 is taken off before scaling. For x = 5.5 and height 12.34 this gives
        // (250.55 + 12.34 - 100) * 100 = 16289.
        p.z = static_cast<std::int32_t>(std::lround((plane(x) + height - 100.0) * 100));
        // Intensity and GPS time carry the point's index, so the run test notices points that are
        // reordered or mixed up.
        p.intensity = static_cast<std::uint16_t>(cloud.points.size());
        p.gps_time = 10.0 + static_cast<double>(cloud.points.size());
        p.return_number = p.number_of_returns = 1;
        // The class goes into a different field for the extended formats, and the run test has to
        // read it back from the same one.
        if (extended) {
            p.extended_point_type = 1;
            p.extended_classification = cls;
            p.extended_return_number = p.extended_number_of_returns = 1;
        } else {
            p.classification = cls;
        }
        cloud.points.push_back(p);
        cloud.heights.push_back(height);
    };
    // 11 rows of 21 points give 231 ground points, the number of terrain nodes the run test
    // expects. The three points added afterwards have classes 5 and 1, outside the default terrain
    // classes 2 and 9, so they are normalised without shaping the terrain.
    for (int y = 0; y <= 10; ++y)
        for (int x = 0; x <= 20; ++x)
            add(x, y, 0.0, 2);
    add(5.5, 5.5, 12.34, 5);
    add(10.25, 2.75, 3.5, 5);
    add(15.5, 8.5, 20.0, 1);
    header.legacy_point_count = static_cast<std::uint32_t>(cloud.points.size());
    if (extended)
        header.extended_point_count = cloud.points.size();
    header.min_x = 500000.0;
    header.max_x = 500020.0;
    header.min_y = 6000000.0;
    header.max_y = 6000010.0;
    // The z range encloses the cloud: the ground starts at 250, and the highest point is at 251.55
    // + 20 = 271.55.
    header.min_z = 250.0;
    header.max_z = 275.0;
    test::write_las_file(path, header, cloud.points, extended);
    return cloud;
}

TEST(NormalizeCliRun, HeightsAboveThePlaneWithZOffsetZeroAndOtherFieldsKept) {
    for (const std::uint8_t format : {std::uint8_t{1}, std::uint8_t{6}}) {
        SCOPED_TRACE("point format " + std::to_string(format));
        test::TempDir dir;
        const std::filesystem::path input = dir / "g.laz";
        const PlaneCloud cloud = write_plane(input, format);
        const std::filesystem::path output = dir / "n.laz";
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine{"--tool", "normalize", "--input", input.string(), "--output",
                                        output.string()});
        });
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string n = std::to_string(cloud.points.size());
        // Both counts are 234, the 231 ground points and three others, so no point may be skipped.
        // The two times change from run to run and are matched as any text without spaces. The
        // pattern ends with the end of the output, so this must be the last line.
        EXPECT_TRUE(std::regex_search(run.err, std::regex("\nNormalized points: " + n + " / " + n +
                                                          R"( \| unsupported/skipped: 0 \(0%\) \| terrain nodes: 231 \| terrain build: \S+ s \| streaming write: \S+ s\n$)")))
            << run.err;

        las::LasHeader header;
        std::vector<las::LasPoint> points;
        test::read_las_file(output, header, points);
        ASSERT_EQ(points.size(), cloud.points.size());
        // With the offset at zero, raw z times the scale is already the height, which is why the
        // loop below adds no offset. The input's offset was 100.
        EXPECT_EQ(header.offset_z, 0.0);
        EXPECT_EQ(header.scale_z, 0.01);
        EXPECT_EQ(header.point_data_format, format);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The tolerance allows for rounding twice, half a unit of 0.005 on writing the input
            // and again on writing the height. The point at x = 10.25, for instance, has z =
            // 254.525, which a scale of 0.01 cannot hold.
            EXPECT_NEAR(points[i].z * header.scale_z, cloud.heights[i], 0.011) << i;
            EXPECT_EQ(points[i].x, cloud.points[i].x);
            EXPECT_EQ(points[i].intensity, cloud.points[i].intensity);
            EXPECT_EQ(points[i].gps_time, cloud.points[i].gps_time);
            if (format >= 6)
                EXPECT_EQ(points[i].extended_classification, cloud.points[i].extended_classification);
            else
                EXPECT_EQ(points[i].classification, cloud.points[i].classification);
        }
    }
}

TEST(NormalizeCliRun, WithoutAnEdgeFallbackPointsInsideTheGroundHullKeepAHeight) {
    // Ground on a 20 x 10 m grid and one ground point 40 m east of it: the
    // long outer triangles to it are peeled off the TIN. A point between them
    // lies inside the hull of the ground and is normalised; one beyond the
    // far point lies outside and is skipped.
    test::TempDir dir;
    // The offsets are left alone here, so z is stored without subtracting 100 as write_plane does.
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    std::vector<las::LasPoint> points;
    auto add = [&](double x, double y, double height, std::uint8_t cls) {
        las::LasPoint p;
        p.x = static_cast<std::int32_t>(std::lround(x * 100));
        p.y = static_cast<std::int32_t>(std::lround(y * 100));
        p.z = static_cast<std::int32_t>(std::lround((plane(x) + height) * 100));
        p.return_number = p.number_of_returns = 1;
        p.classification = cls;
        points.push_back(p);
    };
    for (int y = 0; y <= 10; ++y)
        for (int x = 0; x <= 20; ++x)
            add(x, y, 0.0, 2);
    add(60.0, 5.0, 0.0, 2);
    add(40.0, 5.0, 3.0, 5);  // inside the hull, under a peeled triangle
    add(70.0, 5.0, 3.0, 5);  // outside the hull
    header.legacy_point_count = static_cast<std::uint32_t>(points.size());
    // The bounds must reach the farthest point: x = 70, where the plane is at 257 and the point 3
    // m above it gives the maximum z of 260.
    header.max_x = 70.0;
    header.max_y = 10.0;
    header.min_z = 250.0;
    header.max_z = 260.0;
    const std::filesystem::path input = dir / "gap.las";
    test::write_las_file(input, header, points, false);
    const std::filesystem::path output = dir / "n.las";
    const test::Captured run = capture_console([&] {
        return run_cli_tool(CommandLine{"--tool", "normalize", "--input", input.string(), "--output", output.string(),
                                    "--edge-fallback", "none"});
    });
    ASSERT_EQ(run.code, 0) << run.err;
    las::LasHeader out_header;
    std::vector<las::LasPoint> out;
    test::read_las_file(output, out_header, out);
    // Of the 234 points written, only the one at x = 70 may be missing.
    ASSERT_EQ(out.size(), points.size() - 1) << run.err;
    // Output keeps the input order, so once the last point is skipped the point at x = 40 comes
    // last; its raw x is 40 * 100 = 4000.
    const las::LasPoint& inside = out[out.size() - 1];
    EXPECT_EQ(inside.x, 4000);
    // The tolerance is wide but still tells interpolation across the gap from copying the height
    // of one side. The point is at 254 + 3 = 257; measured from the ground at x = 20 (252) it
    // would be 5 m high, and from x = 60 (256) only 1 m, both 2 m off.
    EXPECT_NEAR(inside.z * out_header.scale_z, 3.0, 1.5);
}

TEST(NormalizeCliRun, FailuresExitOneAndWriteNothing) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "g.las";
    write_plane(input, 1);
    struct Case {
        CommandLine line;
        std::string message;
        std::filesystem::path output;
    };
    // The cloud holds no point of class 7, so the first case parses well and fails only once the
    // points are examined. It gives no --output, hence the default name is the one checked for
    // absence.
    const Case cases[] = {
        {CommandLine{"--tool", "normalize", "--input", input.string(), "--use-class", "7"},
         "ERROR: Too few terrain-support points in the requested classes.\n", dir / "g_normalized.las"},
        {CommandLine{"--tool", "normalize", "--input", input.string(), "--output", (dir / "r.txt").string()},
         "ERROR: Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ.\n",
         dir / "r.txt"},
    };
    for (const Case& c : cases) {
        const test::Captured run = capture_console([&] { return run_cli_tool(c.line); });
        EXPECT_EQ(run.code, 1);
        // The message may follow other text in the error stream, so it is looked for anywhere, not
        // just at the start.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(c.output));
    }
    // A write that fails part way (a full disk, a spent quota; here a
    // file-size limit) names the system's reason and leaves no output.
    {
        const std::filesystem::path output = dir / "limited.las";
        test::Captured run;
        {
            // The records alone take 234 * 28 = 6552 bytes, so a limit of 2048 stops the write
            // part way. The input was written earlier, outside the limit. The inner scope ends the
            // limit object's life before the checks, and run is declared outside it to keep the
            // result.
            test::FileSizeLimit limit(2048);
            // If the limit could not be set, the run would go through and the checks below would
            // fail for a misleading reason.
            ASSERT_TRUE(limit.ready);
            run = capture_console([&] {
                return run_cli_tool(CommandLine{"--tool", "normalize", "--input", input.string(), "--output",
                                            output.string()});
            });
        }
        EXPECT_EQ(run.code, 1);
        // EFBIG is the system's error for a file grown past its limit. Its text differs between
        // systems, so it is looked up and not written out.
        EXPECT_NE(run.err.find(std::strerror(EFBIG)), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    const test::Captured usage = capture_console(
        [&] { return run_cli_tool(CommandLine{"--tool", "normalize", "--input", "a.las", "--use-class", "300"}); });
    // A command line that cannot be parsed exits with 2, unlike the 1 of a run that fails later.
    // The blank line required after the message separates it from whatever text follows.
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err.rfind("ERROR: At least one terrain class is required.\n\n", 0), 0u) << usage.err;
}

} // namespace
} // namespace tarvik
