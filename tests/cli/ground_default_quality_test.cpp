// What a user gets from the ground tool on real clouds, with AMT v2 and with
// the tool's default method (PTD, the default of every path), judged as a
// user judges ground: the 1 m TIN terrain model of the tool's
// ground points against the same model of the data provider's class-2 points.
// Each cloud is classified once. Topography is sparse and steep, bcts_1 a dense
// forest, autzen_trim an urban cloud whose coordinates are in feet (its model
// is judged on a 1 m lattice in its own units, its figures in metres).
//
// The limits sit a little above the figures measured when they were set.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/ground_tool.h"
#include "cli_test_util.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_interpolation.h"

namespace tarvik {
namespace {

struct Limits {
    double rmse_m;
    double share_over_1m;
};

// Ground mask of the points whose class is 2.
std::vector<std::uint8_t> class_two(const std::vector<Point>& points) {
    std::vector<std::uint8_t> mask(points.size(), 0);
    for (std::size_t i = 0; i < points.size(); ++i)
        mask[i] = points[i].classification == 2;
    return mask;
}

// `method` empty: the tool's default.
void check_default_ground(const std::filesystem::path& input, const Limits& limits, const std::string& method) {
    test::TempDir dir;
    const std::filesystem::path output = dir / "ground.laz";
    const test::CommandLine line =
        method.empty() ? test::CommandLine{"--tool", "ground", "--input", input.string(), "--output", output.string()}
                       : test::CommandLine{"--tool", "ground", "--input", input.string(), "--output",
                                           output.string(), "--method", method};
    GroundCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_ground_cli(line.argc(), line.argv(), options, error)) << error;
    const test::Captured run = test::capture_console([&] { return run_ground_cli(options); });
    ASSERT_EQ(run.code, 0) << run.err;

    // Both files hold the same records in the same order: the provider's
    // classes in the input, the tool's ground in the output.
    PointCloud provider, classified;
    PointCloudLoadTransform provider_transform, classified_transform;
    ASSERT_TRUE(load_cli_point_cloud(input, provider, provider_transform, error)) << error;
    ASSERT_TRUE(load_cli_point_cloud(output, classified, classified_transform, error)) << error;
    ASSERT_EQ(provider.points.size(), classified.points.size());

    GroundParams units;
    const CoordinateUnits found = apply_input_units(input, units);
    DTMParams dtm;
    dtm.method = static_cast<std::int32_t>(DtmMethod::Tin);
    dtm.resolution = static_cast<float>(1.0 / found.horizontal_m);
    dtm.align_origin_x = provider_transform.shift_x;
    dtm.align_origin_y = provider_transform.shift_y;
    const DTMGrid reference = build_dtm(provider.points, class_two(provider.points), dtm, {});
    const DTMGrid ours = build_dtm(provider.points, class_two(classified.points), dtm, {});
    ASSERT_TRUE(reference.usable());
    ASSERT_TRUE(ours.usable());

    const DtmDifference d = compare_dtm_grids(ours, reference, 1.0 / found.vertical_m);
    ASSERT_GT(d.cells, 0u);
    const double rmse = d.rmse * found.vertical_m;
    std::printf("%s: RMSE %.3f m, 95th percentile %.3f m, %.2f %% of %llu cells more than 1 m off\n",
                input.filename().string().c_str(), rmse, d.p95 * found.vertical_m, 100.0 * d.share_over,
                static_cast<unsigned long long>(d.cells));
    EXPECT_LE(rmse, limits.rmse_m);
    EXPECT_LE(d.share_over, limits.share_over_1m);
}

TEST(GroundDefaultQuality, SparseSteepTerrain) {
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    check_default_ground(path, Limits{0.30, 0.015}, "amt");
}

TEST(GroundDefaultQuality, DenseForestOnASlope) {
    TARVIK_REQUIRE_SHARED_FILE(path, "bcts/bcts_1.laz");
    check_default_ground(path, Limits{0.20, 0.003}, "amt");
}

TEST(GroundDefaultQuality, UrbanCloudInFeet) {
    TARVIK_REQUIRE_SHARED_FILE(path, "autzen_trim.laz");
    // Measured 0.203 m, 0.71 % with the filter's cells laid from the cloud's
    // corner; 0.212 m, 0.91 % with them on the world lattice every tile shares.
    check_default_ground(path, Limits{0.22, 0.010}, "amt");
}

// The default method, on the forest (measured: RMSE 0.212 m, 0.08 % over
// 1 m) and the sparse steep terrain (0.304 m, 1.45 %: the model covers the
// footprint of every return, so its edge cells count too).
TEST(GroundDefaultQuality, DefaultMethodOnForestAndSteepTerrain) {
    TARVIK_REQUIRE_SHARED_FILE(forest, "bcts/bcts_1.laz");
    check_default_ground(forest, Limits{0.23, 0.003}, "");
    TARVIK_REQUIRE_SHARED_FILE(steep, "Topography.laz");
    check_default_ground(steep, Limits{0.32, 0.016}, "");
}

} // namespace
} // namespace tarvik
