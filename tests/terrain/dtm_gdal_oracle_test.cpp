// Independent checks against GDAL's gdal_grid on the same ground points: its
// Delaunay linear interpolation and its nearest-neighbour inverse-distance
// weighting. Skipped with a message when gdal_grid is not installed.

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "runtime/number_text.h"
#include "runtime/process.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

double rolling(double x, double y) { return 100.0 + 5.0 * std::sin(x / 7.0) + 3.0 * std::cos(y / 5.0) + 0.004 * x * y; }

fs::path find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec))
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

struct GdalGrid {
    int cols = 0, rows = 0;
    double gt[6] = {};
    std::vector<double> values;
    double nodata = -9999.0;
    bool nodata_at(int i, int j) const { return values[static_cast<std::size_t>(j) * cols + i] == nodata; }
    double at(int i, int j) const { return values[static_cast<std::size_t>(j) * cols + i]; }
};

// Writes the ground points as CSV behind an OGR VRT and runs gdal_grid over the
// DTM's own lattice. Numbers are written by the runtime formatter, so the
// file reads the same under any process locale.
bool run_gdal_grid(const test::TempDir& dir, const std::vector<TerrainWorkPoint>& ground, const DTMGrid& lattice,
                   const std::string& algorithm, GdalGrid& out, std::string& error)
{
    std::string csv = "x,y,z\n";
    for (const TerrainWorkPoint& p : ground)
        csv += format_number(p.x) + "," + format_number(p.y) + "," + format_number(p.z) + "\n";
    test::write_text_file(dir / "ground.csv", csv);
    test::write_text_file(dir / "ground.vrt",
                          "<OGRVRTDataSource><OGRVRTLayer name=\"ground\"><SrcDataSource>" +
                              (dir / "ground.csv").string() +
                              "</SrcDataSource><GeometryType>wkbPoint</GeometryType>"
                              "<GeometryField encoding=\"PointFromColumns\" x=\"x\" y=\"y\" z=\"z\"/>"
                              "</OGRVRTLayer></OGRVRTDataSource>\n");
    const fs::path tif = dir / (algorithm.substr(0, algorithm.find(':')) + ".tif");
    const double x0 = lattice.origin_x, y0 = lattice.origin_y;
    const double x1 = x0 + lattice.cols * static_cast<double>(lattice.cell_size);
    const double y1 = y0 + lattice.rows * static_cast<double>(lattice.cell_size);
    const std::vector<std::string> args = {"-q", "-a", algorithm, "-txe", format_number(x0), format_number(x1), "-tye",
                                           format_number(y0), format_number(y1), "-outsize",
                                           std::to_string(lattice.cols), std::to_string(lattice.rows), "-ot",
                                           "Float64", "-of", "GTiff", "-l", "ground", (dir / "ground.vrt").string(),
                                           tif.string()};
    if (!run_external_process(find_program("gdal_grid"), args, 120000, &error))
        return false;
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    if (!ds) {
        error = "gdal_grid wrote no readable raster";
        return false;
    }
    out.cols = GDALGetRasterXSize(ds);
    out.rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, out.gt);
    out.values.resize(static_cast<std::size_t>(out.cols) * out.rows);
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, out.cols, out.rows, out.values.data(),
                                    out.cols, out.rows, GDT_Float64, 0, 0);
    GDALClose(ds);
    return err == CE_None;
}

struct Comparison {
    int compared = 0;
    int ours_missing = 0;
    double worst = 0.0;
};

// Compares every gdal_grid pixel that has a value with our cell at the same
// centre; with `inside`, only pixels whose centre lies in it (x0, y0, x1, y1).
Comparison compare(const GdalGrid& g, const DTMGrid& ours, const std::array<double, 4>* inside = nullptr)
{
    Comparison c;
    for (int j = 0; j < g.rows; ++j)
        for (int i = 0; i < g.cols; ++i) {
            if (g.nodata_at(i, j))
                continue;
            const double x = g.gt[0] + (i + 0.5) * g.gt[1];
            const double y = g.gt[3] + (j + 0.5) * g.gt[5];
            if (inside && !(x > (*inside)[0] && y > (*inside)[1] && x < (*inside)[2] && y < (*inside)[3]))
                continue;
            const int col = static_cast<int>(std::floor((x - ours.origin_x) / ours.cell_size));
            const int row = static_cast<int>(std::floor((y - ours.origin_y) / ours.cell_size));
            if (col < 0 || col >= ours.cols || row < 0 || row >= ours.rows)
                continue;
            const std::size_t k = static_cast<std::size_t>(row) * ours.cols + col;
            if (!ours.valid[k]) {
                ++c.ours_missing;
                continue;
            }
            c.worst = std::max(c.worst, std::fabs(ours.values[k] - g.at(i, j)));
            ++c.compared;
        }
    return c;
}

class DtmGdalOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (find_program("gdal_grid").empty())
            GTEST_SKIP() << "gdal_grid not found on PATH; the GDAL oracle checks are skipped";
    }
    test::ScopedHome home_; // run_external_process keeps its output under the logs folder
    test::TempDir dir_;
};

void check_tin_against_gdal(const test::TempDir& dir)
{
    const auto scene = test::make_dtm_scene(0, 0, 60, 60, 1.5, rolling, true, {}, 21);
    DTMParams p;
    p.method = 4;
    p.resolution = 0.5f;
    p.clip_to_data_footprint = false;
    const DTMGrid ours = build_dtm(scene.points, scene.mask, p, {});
    ASSERT_TRUE(ours.usable());
    GdalGrid theirs;
    std::string error;
    ASSERT_TRUE(run_gdal_grid(dir, test::ground_xyz(scene), ours, "linear:radius=0:nodata=-9999", theirs, error))
        << error;
    ASSERT_EQ(theirs.cols, ours.cols);
    ASSERT_EQ(theirs.rows, ours.rows);
    // Our TIN ends at the data's outline: the slivers of the convex hull
    // between the outermost points (less than a point spacing from the
    // edge) are left to the extrapolation, which gdal_grid does not make.
    const std::array<double, 4> outline = {1.0, 1.0, 59.0, 59.0};
    const Comparison c = compare(theirs, ours, &outline);
    EXPECT_GT(c.compared, 13000);
    EXPECT_EQ(c.ours_missing, 0);
    EXPECT_LE(c.worst, 1e-3);
}

TEST_F(DtmGdalOracle, TinAgreesWithGdalLinearInsideTheHull)
{
    check_tin_against_gdal(dir_);
}

TEST_F(DtmGdalOracle, KnnIdwAgreesWithGdalInverseDistanceNearestNeighbour)
{
    const auto scene = test::make_dtm_scene(0, 0, 60, 60, 2.0, rolling, false, {}, 5);
    for (const auto& [k, radius, min_points] : {std::tuple{10, 10.0f, 3}, std::tuple{4, 6.0f, 1}}) {
        DTMParams p;
        p.method = 2;
        p.resolution = 1.0f;
        p.clip_to_data_footprint = false;
        p.idw_k = k;
        p.idw_power = 2.0f;
        p.idw_rmax = radius;
        p.minimum_neighbors = min_points;
        const DTMGrid ours = build_dtm(scene.points, scene.mask, p, {});
        ASSERT_TRUE(ours.usable());
        GdalGrid theirs;
        std::string error;
        const std::string algorithm = "invdistnn:power=2:smoothing=0:radius=" + format_number(radius) +
                                      ":max_points=" + std::to_string(k) + ":min_points=" +
                                      std::to_string(min_points) + ":nodata=-9999";
        ASSERT_TRUE(run_gdal_grid(dir_, test::ground_xyz(scene), ours, algorithm, theirs, error)) << error;
        const Comparison c = compare(theirs, ours);
        EXPECT_GT(c.compared, 3000) << k;
        EXPECT_EQ(c.ours_missing, 0) << k;
        EXPECT_LE(c.worst, 1e-3) << k;
    }
}

// Qt sets the user's locale on Linux; a decimal-comma locale must change no
// number the engine reads or writes.
TEST_F(DtmGdalOracle, DecimalCommaLocaleChangesNothing)
{
    const auto scene = test::make_dtm_scene(0, 0, 40, 40, 1.0, rolling, true, {}, 9);
    DTMParams p;
    p.method = 7;
    p.resolution = 1.0f;
    const DTMGrid before = build_dtm(scene.points, scene.mask, p, {});

    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    const char* env_saved = std::getenv("LC_ALL");
    const std::string env_value = env_saved ? env_saved : "";
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(format_number(0.5), "0.5");
    const DTMGrid after = build_dtm(scene.points, scene.mask, p, {});
    check_tin_against_gdal(dir_);
    std::setlocale(LC_ALL, saved.c_str());
    if (env_saved)
        setenv("LC_ALL", env_value.c_str(), 1);
    else
        unsetenv("LC_ALL");

    ASSERT_EQ(before.valid, after.valid);
    for (std::size_t i = 0; i < before.values.size(); ++i) {
        if (before.valid[i]) {
            ASSERT_EQ(before.values[i], after.values[i]);
        }
    }
}

} // namespace
} // namespace tarvik
