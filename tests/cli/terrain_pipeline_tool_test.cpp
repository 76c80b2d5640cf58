// The fused terrain pipeline tool: parsing and one whole run that yields both
// products in the default folder.

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cli/terrain_pipeline_tool.h"
#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

bool parse_terrain_pipeline(const CommandLine& line, TerrainPipelineCliOptions& options, std::string& error) {
    return parse_terrain_pipeline_cli(line.argc(), line.argv(), options, error);
}

TEST(TerrainPipelineCliParse, SharedOptionsFillBothParameterSets) {
    TerrainPipelineCliOptions options;
    std::string error;
    // The folder option is --output-dir; --output is another tool's and refused.
    EXPECT_FALSE(parse_terrain_pipeline(CommandLine{"--tool", "terrain-pipeline", "--input", "/d/Tile_07.laz", "--output", "x"},
                                        options, error));
    EXPECT_EQ(error, "Unknown option --output (did you mean --output-dir?)");
    ASSERT_TRUE(parse_terrain_pipeline(CommandLine{"--tool", "terrain-pipeline", "--input", "/d/Tile_07.laz", "--fallback-k", "6",
                                                   "--edge-fallback", "none", "--use-class", "2,400"},
                                       options, error))
        << error;
    // No folder option was given, so the default is built from the input: its parent folder, its
    // stem and the suffix _terrain_pipeline.
    EXPECT_EQ(options.output_folder, std::filesystem::path("/d/Tile_07_terrain_pipeline"));
    // Neither the method nor the resolution is on the command line, so these two lines pin the
    // tool's defaults.
    EXPECT_EQ(options.dtm.method, 4);
    EXPECT_FLOAT_EQ(options.dtm.resolution, 1.0f);
    // The single --fallback-k 6 has to reach both parameter sets, or the raster and the normalized
    // heights would be filled from different neighbour counts at the edges.
    EXPECT_EQ(options.dtm.tin_extrapolate_k, 6);
    EXPECT_EQ(options.normalization.fallback_k, 6);
    // The one word none is stored in two forms: a cleared flag for the raster and mode 0 for the
    // normalization.
    EXPECT_FALSE(options.dtm.tin_extrapolate);
    EXPECT_EQ(options.normalization.edge_fallback, 0);
    // Class 400 does not fit the 8-bit class type. It must be dropped, not wrapped to 400 - 256 =
    // 144, and the valid 2 beside it stays.
    EXPECT_EQ(options.normalization.terrain_classes, (std::vector<std::uint8_t>{2}));

    // With 400 as the sole class nothing is left after the drop, so the parse fails instead of
    // running with an empty list. The IDW case shows that an unknown fallback word is quoted back
    // as typed.
    const std::pair<CommandLine, std::string> refusals[] = {
        {CommandLine{"--tool", "terrain-pipeline", "--input", "a.las", "--use-class", "400"},
         "At least one terrain class is required."},
        {CommandLine{"--tool", "terrain-pipeline", "--input", "a.las", "--edge-fallback", "IDW"},
         "Unknown edge fallback: IDW"},
        {CommandLine{"--tool", "terrain-pipeline"}, "--input is required."},
        {CommandLine{"--tool", "normalize", "--input", "a.las"}, "Use --tool terrain-pipeline."},
    };
    for (const auto& [line, message] : refusals) {
        // Fresh options for each case keep values parsed from one line out of the next.
        TerrainPipelineCliOptions each;
        EXPECT_FALSE(parse_terrain_pipeline(line, each, error));
        EXPECT_EQ(error, message);
    }
}

TEST(TerrainPipelineCliRun, WritesTheDtmAndTheNormalizedCloudFromOneTerrain) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "g.las";
    {
        las::LasHeader header;
        header.version_minor = 2;
        header.point_data_format = 1;
        header.point_data_record_length = 28;
        header.scale_x = header.scale_y = header.scale_z = 0.01;
        header.offset_x = 500000.0;
        header.offset_y = 6000000.0;
        std::vector<las::LasPoint> points;
        // 21 columns by 11 rows give 231 points. A raw step of 100 at scale 0.01 is 1 m, so x
        // spans 20 m and y 10 m, as the header bounds below say.
        for (int y = 0; y <= 10; ++y)
            for (int x = 0; x <= 20; ++x) {
                las::LasPoint p;
                p.x = x * 100;
                p.y = y * 100;
                // The ground is a tilted plane, 250.00 m at x = 0 and 252.00 m at x = 20, so a
                // normalization that subtracted one constant height would fail the check at the
                // end.
                p.z = 25000 + 10 * x;
                p.classification = 2;
                points.push_back(p);
            }
        header.legacy_point_count = static_cast<std::uint32_t>(points.size());
        header.min_x = 500000.0;
        header.max_x = 500020.0;
        header.min_y = 6000000.0;
        header.max_y = 6000010.0;
        header.min_z = 250.0;
        header.max_z = 252.0;
        test::write_las_file(input, header, points, false);
    }
    const CommandLine line{"--tool", "terrain-pipeline", "--input", input.string()};
    const test::Captured run = capture_console([&] {
        bool handled = false;
        return run_cli_if_requested(line.argc(), line.argv(), handled);
    });
    ASSERT_EQ(run.code, 0) << run.err;
    // The times vary from run to run and are matched loosely, while the counts are exact. The
    // closing anchor requires this summary to be the last line on stderr.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(\nShared terrain nodes: 231 \| points: 231 / 231 \| unsupported/skipped: 0 \| terrain build: \S+ s \| DTM: \S+ s \| streaming normalization/write: \S+ s \| total fused pipeline: \S+ s\n$)")))
        << run.err;
    const std::filesystem::path folder = dir / "g_terrain_pipeline";
    EXPECT_TRUE(std::filesystem::exists(folder / "g_DTM.tif"));
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(folder / "g_normalized.laz", header, points);
    // Stops the test here on a wrong count, since the loop below would pass on an empty cloud.
    ASSERT_EQ(points.size(), 231u);
    for (const las::LasPoint& p : points)
        EXPECT_NEAR(p.z * header.scale_z + header.offset_z, 0.0, 0.011);
}

} // namespace
} // namespace tarvik
