// The height profile over a DTM the console tool makes from the real
// Topography scan follows that DTM as GDAL reads it, in a shifted frame.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>

#include <gtest/gtest.h>

#include "cli/dtm_tool.h"
#include "flight/flight_path_profile.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

int runDtm(const fs::path& input, const fs::path& output)
{
    const std::vector<std::string> words{"TarvikCLI", "--tool", "dtm", "--input", input.string(), "--output",
                                         output.string()};
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    DtmCliOptions options;
    std::string error;
    EXPECT_TRUE(parse_dtm_cli(static_cast<int>(words.size()), argv.data(), options, error)) << error;
    return run_dtm_cli(options);
}

} // namespace

TEST(FlightPathRealData, TerrainFollowsTheDtmUnderThePath)
{
    TARVIK_REQUIRE_SHARED_FILE(sample, "Topography.laz");
    test::TempDir dir;
    // The tool writes index sidecars beside the cloud it reads.
    const fs::path cloud = dir / "Topography.laz";
    fs::copy_file(sample, cloud);
    const fs::path dtmPath = dir / "dtm.tif";
    ASSERT_EQ(runDtm(cloud, dtmPath), 0);

    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.shiftX = -273300.0;
    scene.shiftY = -5274300.0;
    scene.shiftZ = 0.0;
    scene.scale = 1.0;
    SurfaceGrid grid;
    QString error;
    ASSERT_TRUE(tarvikReadGeoTiffSurface(QString::fromStdString(dtmPath.string()), true, scene, grid, &error))
        << error.toStdString();
    scene.dtm.cols = grid.cols;
    scene.dtm.rows = grid.rows;
    scene.dtm.origin_x = grid.originX;
    scene.dtm.origin_y = grid.originY;
    scene.dtm.cell_size = grid.cellSize;
    scene.dtm.values = grid.values;
    scene.dtm.valid = grid.valid;
    scene.dtm.update_range();

    // A path with a turn across the hills, in the local frame.
    const std::vector<QPointF> path{QPointF(90, 90), QPointF(300, 280), QPointF(320, 120)};
    const auto profile = tarvikBuildFlightPathProfile(scene, path);
    ASSERT_GT(profile->pathLength, 400.0);
    ASSERT_EQ(profile->terrain.size(), static_cast<std::size_t>(profile->pathLength) + 1);

    // GDAL's own reading of the cell under each sample.
    GDALDatasetH ds = GDALOpen(dtmPath.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    double sumDiff = 0.0;
    double lowest = 1e9;
    double highest = -1e9;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < profile->terrain.size(); ++i) {
        const double wx = profile->sampleX[i] - scene.shiftX;
        const double wy = profile->sampleY[i] - scene.shiftY;
        const int col = static_cast<int>(std::floor((wx - gt[0]) / gt[1]));
        const int row = static_cast<int>(std::floor((wy - gt[3]) / gt[5]));
        if (col < 0 || row < 0 || col >= GDALGetRasterXSize(ds) || row >= GDALGetRasterYSize(ds))
            continue;
        float value = 0.0f;
        ASSERT_EQ(GDALRasterIO(band, GF_Read, col, row, 1, 1, &value, 1, 1, GDT_Float32, 0, 0), CE_None);
        if (hasNoData && value == noData)
            continue;
        const double diff = std::abs(profile->terrain[i] - value);
        // Bilinear between cell centres against the cell's own value: apart by
        // at most the rise over one cell on these slopes.
        EXPECT_LT(diff, 1.5) << "sample " << i << " at " << wx << ", " << wy;
        sumDiff += diff;
        lowest = std::min(lowest, profile->terrain[i]);
        highest = std::max(highest, profile->terrain[i]);
        ++compared;
    }
    GDALClose(ds);
    ASSERT_GT(compared, profile->terrain.size() * 9 / 10);
    EXPECT_LT(sumDiff / static_cast<double>(compared), 0.3);
    // The path crosses real relief inside the scan's elevation range.
    EXPECT_GT(highest - lowest, 5.0);
    EXPECT_GE(lowest, 788.0);
    EXPECT_LE(highest, 830.0);
    // The camera keeps its height above the smoothed DTM.
    const std::vector<double> heights{30.0, 30.0, 30.0};
    for (std::size_t i = 0; i < profile->terrain.size(); i += 50) {
        const double d = static_cast<double>(i) * profile->sampleStep;
        EXPECT_GE(profile->cameraHeightAt(d, heights), profile->terrainSmooth[i] + 30.0 - 1e-6);
        EXPECT_GE(profile->cameraHeightAt(d, heights), profile->terrain[i] + 1.0 - 1e-6);
    }
}
