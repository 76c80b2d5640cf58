/*
 * Runs the grid metrics writers, mostly on small results built by hand, and checks what they leave
 * on disk. CSV files are read back as text lines; GeoTIFFs go through read_band, which opens them
 * with GDAL, or through the gdalinfo program when it is on the PATH. The writers report failure by
 * returning false with a message in an error string, which the tests stream into their asserts.
 * Output goes to temporary folders, and two tests count the entries to show that nothing extra was
 * left. One test takes a real point file through loading, computing and writing.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "metrics/grid_metrics.h"
#include "metrics/grid_metrics_output.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/gdal_registration.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/worker_pool.h"
#include "support/test_support.h"
#include "metrics_test_util.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

using test::lines_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the first regular file of that name in PATH order, or an empty path when PATH is unset
// or nothing matches, which the caller takes as the sign to skip.
fs::path program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        // With an error_code, a folder that cannot be read counts as no match and does not throw.
        std::error_code ec;
        if (!folder.empty() && fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return {};
}

// Blanks inside quoted strings are dropped too, so a search text must be written without them.
std::string without_blanks(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            out += c;
    return out;
}

// Centres assume 2-unit cells from origin 0, so column 2 gets 5. Tests that change the origin or
// cell size keep these centres, and the CSV writer prints them as stored.
GridMetricsCell cell(int col, int row, std::map<std::string, double> metrics)
{
    GridMetricsCell c;
    c.col = col;
    c.row = row;
    c.center_x = col * 2.0 + 1.0;
    c.center_y = row * 2.0 + 1.0;
    c.metrics = std::move(metrics);
    return c;
}

// Fills three of the six cells with differing metric sets, so the writers have to deal with absent
// cells, absent metrics, NaN and infinity. Row 0 is the southern row.
GridMetricsResult small_result()
{
    GridMetricsResult r;
    r.cols = 3;
    r.rows = 2;
    r.origin_x = 0.0;
    r.origin_y = 0.0;
    r.cell_size = 2.0f;
    r.cells.push_back(cell(0, 0, {{"zmax", 0.1}, {"n", 3}, {"zmean", kNaN}}));
    r.cells.push_back(cell(2, 0, {{"zmax", 1e-7}, {"zq50", 1.0 / 3.0}}));
    r.cells.push_back(cell(1, 1, {{"zmax", 12.5}, {"n", std::numeric_limits<double>::infinity()}}));
    return r;
}

// Sets the global limit for one scope. The old value is saved before the constructor body
// overwrites it, and the destructor restores it even when a fatal assert leaves the test early.
struct WorkerCap {
    explicit WorkerCap(int n) : saved(processing_cores_limit) { processing_cores_limit = n; }
    ~WorkerCap() { processing_cores_limit = saved; }
    int saved;
};

struct Band {
    int cols = 0, rows = 0;
    GDALDataType type = GDT_Unknown;
    double transform[6] = {};
    double nodata = 0;
    std::string description;
    int overviews = 0;
    std::vector<float> pixels;
};

// A file that cannot be opened gives a default Band with zero columns, and a failed read gives no
// pixels, so the caller's comparisons fail. Pixels come in file order, top row first.
Band read_band(const fs::path& path)
{
    // GDAL has no drivers to open the file with until they are registered.
    ensure_gdal_registered();
    Band b;
    GdalDatasetCloser ds(GDALOpen(path.c_str(), GA_ReadOnly));
    if (!ds)
        return b;
    b.cols = GDALGetRasterXSize(ds.get());
    b.rows = GDALGetRasterYSize(ds.get());
    GDALGetGeoTransform(ds.get(), b.transform);
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    b.type = GDALGetRasterDataType(band);
    b.nodata = GDALGetRasterNoDataValue(band, nullptr);
    b.description = GDALGetDescription(band);
    b.overviews = GDALGetOverviewCount(band);
    b.pixels.resize(static_cast<std::size_t>(b.cols) * b.rows);
    if (GDALRasterIO(band, GF_Read, 0, 0, b.cols, b.rows, b.pixels.data(), b.cols, b.rows, GDT_Float32, 0, 0) !=
        CE_None)
        b.pixels.clear();
    return b;
}

} // namespace

TEST(GridMetricsOutput, CsvHasSortedColumnsShortestNumbersAndEmptyFields)
{
    test::TempDir dir;
    const fs::path path = dir / "grid_metrics.csv";
    std::string error;
    ASSERT_TRUE(write_grid_metrics_csv(small_result(), path, error)) << error;
    const std::vector<std::string> lines = lines_of(test::read_text_file(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "col,row,center_x,center_y,n,zmax,zmean,zq50");
    // A metric the cell lacks gives an empty field, while a stored NaN is printed as nan. Cell (0,
    // 0) has no zq50, hence the trailing comma.
    EXPECT_EQ(lines[1], "0,0,1,1,3,0.1,nan,");
    EXPECT_EQ(lines[2], "2,0,5,1,,1e-07,,0.3333333333333333");
    EXPECT_EQ(lines[3], "1,1,3,3,inf,12.5,,");

    GridMetricsResult with_id = small_result();
    with_id.grid_id_column = true;
    ASSERT_TRUE(write_grid_metrics_csv(with_id, path, error)) << error;
    const std::vector<std::string> id_lines = lines_of(test::read_text_file(path));
    // rfind with position 0 can match only at the start, so it tests a prefix. The id counts from
    // 1 as row * cols + col + 1: cell (2, 0) gives 3 and cell (1, 1) gives 3 + 1 + 1 = 5.
    EXPECT_EQ(id_lines[0].rfind("grid_id,col,row,center_x,center_y,", 0), 0u);
    EXPECT_EQ(id_lines[2].rfind("3,2,0,", 0), 0u);
    EXPECT_EQ(id_lines[3].rfind("5,1,1,", 0), 0u);

    // A name that is not an identifier cannot shift the columns after it.
    GridMetricsResult odd = small_result();
    odd.cells[0].metrics["a,b"] = 1.0;
    ASSERT_TRUE(write_grid_metrics_csv(odd, path, error)) << error;
    EXPECT_EQ(lines_of(test::read_text_file(path))[0], "col,row,center_x,center_y,\"a,b\",n,zmax,zmean,zq50");
}

TEST(GridMetricsOutput, ChunkedCsvKeepsCellOrderWhateverTheWorkerCount)
{
    GridMetricsResult r;
    r.cols = 100;
    r.rows = 21;
    r.cell_size = 1.0f;
    for (int i = 0; i < 2049; ++i)
        r.cells.push_back(cell(i % 100, i / 100, {{"v", i * 0.5}}));
    test::TempDir dir;
    std::string texts[2];
    int k = 0;
    for (int cap : {1, 4}) {
        WorkerCap limit(cap);
        const fs::path path = dir / ("grid_" + std::to_string(cap) + ".csv");
        std::string error;
        ASSERT_TRUE(write_grid_metrics_csv(r, path, error)) << error;
        texts[k++] = test::read_text_file(path);
    }
    EXPECT_EQ(texts[0], texts[1]);
    const std::vector<std::string> lines = lines_of(texts[0]);
    ASSERT_EQ(lines.size(), 2050u);
    // Samples every 256th cell up to the last one, 2048. For i = 256 the line is 56,2,113,5,128:
    // column, row, the two centres from the 2-unit helper, and 256 * 0.5.
    for (int i = 0; i < 2049; i += 256)
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], std::to_string(i % 100) + "," + std::to_string(i / 100) +
                                                              "," + std::to_string(i % 100 * 2 + 1) + "," +
                                                              std::to_string(i / 100 * 2 + 1) + "," +
                                                              (i % 2 ? std::to_string(i / 2) + ".5"
                                                                     : std::to_string(i / 2)));
    EXPECT_EQ(lines.back(), "48,20,97,41,1024");
}

TEST(GridMetricsOutput, ZeroCellsGiveAHeaderOnlyCsvAndNoRaster)
{
    GridMetricsResult empty;
    empty.cols = 4;
    empty.rows = 4;
    test::TempDir dir;
    std::string error;
    ASSERT_TRUE(write_grid_metrics_csv(empty, dir / "g.csv", error)) << error;
    // Without cells there are no metric names, so only the four fixed columns remain.
    EXPECT_EQ(test::read_text_file(dir / "g.csv"), "col,row,center_x,center_y\n");
    ASSERT_TRUE(write_grid_metrics_light_profile_csv(empty, dir / "l.csv", error)) << error;
    EXPECT_EQ(lines_of(test::read_text_file(dir / "l.csv")).size(), 1u);
    // A result without cells is refused, unlike a metric name that no cell holds, which still
    // gives a raster.
    EXPECT_FALSE(write_grid_metric_geotiffs(empty, "zmax", dir / "zmax.tif", "", error));
    EXPECT_EQ(error, "No GridMetrics raster is available");
    EXPECT_FALSE(fs::exists(dir / "zmax.tif"));
}

TEST(GridMetricsOutput, LightProfileCsvWritesOneLinePerLayerWithSeventeenDigits)
{
    GridMetricsResult r = small_result();
    LaiLayer a;
    a.z0 = 1.0f;
    a.z1 = 1.1f;
    a.z_mid = 1.05f;
    a.entering_rays = 10;
    a.exiting_rays = 7;
    a.hits = 3;
    a.gap_fraction = 0.1;
    LaiLayer b = a;
    b.z0 = 2.0f;
    // Only the cell at (1, 1) gets layers, so the other two add no lines. The layers differ just
    // in z0, which shows whether their order is kept.
    r.cells[2].light_profile = {a, b};
    test::TempDir dir;
    std::string error;
    ASSERT_TRUE(write_grid_metrics_light_profile_csv(r, dir / "l.csv", error)) << error;
    const std::vector<std::string> lines = lines_of(test::read_text_file(dir / "l.csv"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "grid_id,col,row,center_x,center_y,z0,z1,z_mid,entering_rays,exiting_rays,hits,gap_fraction,"
              "effective_lad,corrected_lad,relative_lad_pct,cumulative_lai_above,light_transmittance,"
              "layer_light_absorption");
    // z1 is the float nearest 1.1, which shows at 17 digits as 1.1000000238418579. The leading 5
    // is the cell id, written here although grid_id_column is not set, and the last six fields are
    // values the test never assigned.
    EXPECT_EQ(lines[1], "5,1,1,3,3,1,1.1000000238418579,1.0499999523162842,10,7,3,0.10000000000000001,0,0,0,0,1,0");
    EXPECT_EQ(lines[2].substr(0, 12), "5,1,1,3,3,2,");
}

TEST(GridMetricsOutput, GeoTiffPlacesTheNorthRowFirstAndKeepsNoDataForMissingValues)
{
    GridMetricsResult r = small_result();
    r.origin_x = 500000.0;
    r.origin_y = 6000000.0;
    test::TempDir dir;
    std::string error;
    const fs::path path = dir / "zmax.tif";
    ASSERT_TRUE(write_grid_metric_geotiffs(r, "zmax", path, "EPSG:32633", error)) << error;
    const Band b = read_band(path);
    EXPECT_EQ(b.cols, 3);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(b.type, GDT_Float32);
    EXPECT_EQ(b.nodata, -9999.0);
    EXPECT_EQ(b.description, "zmax");
    EXPECT_GE(b.overviews, 1); // a tiny raster stops at the level that reaches one pixel
    // The transform starts at the top left corner: the top edge is 6000000 + 2 rows * 2 = 6000004,
    // and each row steps down by 2.
    const double expected_transform[6] = {500000.0, 2.0, 0.0, 6000004.0, 0.0, -2.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(b.transform[i], expected_transform[i]) << i;
    // Row 1 comes first, with 12.5 in its middle column; row 0 follows with 0.1 and 1e-7 on either
    // side of a cell that is not in the result.
    const std::vector<float> expected{-9999.0f, 12.5f, -9999.0f, 0.1f, -9999.0f, 1e-7f};
    EXPECT_EQ(b.pixels, expected);

    // NaN and infinite values and cells outside the grid stay no-data.
    GridMetricsResult odd = small_result();
    odd.cells.push_back(cell(7, 0, {{"n", 5}}));
    // A coordinate system text that cannot be understood does not make the write fail.
    ASSERT_TRUE(write_grid_metric_geotiffs(odd, "n", dir / "n.tif", "not a coordinate system", error)) << error;
    const Band n = read_band(dir / "n.tif");
    const std::vector<float> expected_n{-9999.0f, -9999.0f, -9999.0f, 3.0f, -9999.0f, -9999.0f};
    EXPECT_EQ(n.pixels, expected_n);
    // A metric no cell holds gives an all no-data raster, not a failure.
    ASSERT_TRUE(write_grid_metric_geotiffs(odd, "absent", dir / "absent.tif", "", error)) << error;
    const Band absent = read_band(dir / "absent.tif");
    EXPECT_EQ(absent.pixels, std::vector<float>(6, -9999.0f));
    // Only the finished files are left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    // One file for each of the three writes; a leftover temporary or a side file next to a raster
    // would raise the count.
    EXPECT_EQ(entries, 3u);
}

TEST(GridMetricsOutput, SeveralMetricsCanBeWrittenAtOnce)
{
    const GridMetricsResult r = small_result();
    const std::vector<std::string> names = grid_metric_names(r);
    ASSERT_EQ(names, (std::vector<std::string>{"n", "zmax", "zmean", "zq50"}));
    test::TempDir dir;
    std::vector<std::string> errors(names.size());
    // The element type is int because vector<bool> packs flags together, and two workers setting
    // neighbouring flags would race. Each index uses its own flag, error string and output file.
    std::vector<int> ok(names.size(), 0);
    parallel_for(names.size(), 4, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i)
            ok[i] = write_grid_metric_geotiffs(r, names[i], dir / ("grid_" + names[i] + ".tif"), "EPSG:32633",
                                               errors[i]);
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(ok[i]) << names[i] << ": " << errors[i];
        EXPECT_EQ(read_band(dir / ("grid_" + names[i] + ".tif")).description, names[i]);
    }
}

TEST(GridMetricsOutput, GdalInfoSeesTypeNoDataDescriptionOverviewsAndCompression)
{
    const fs::path gdalinfo = program_on_path("gdalinfo");
    if (gdalinfo.empty())
        GTEST_SKIP() << "gdalinfo not found on PATH; GDAL tool check skipped";
    test::ScopedHome home;
    test::TempDir dir;
    std::string error;
    const fs::path path = dir / "zmax.tif";
    GridMetricsResult r = small_result();
    // A 3 x 2 raster reaches one pixel early and cuts the overviews short, so the grid is
    // enlarged. The three cells stay where they were.
    r.cols = 64;
    r.rows = 48;
    ASSERT_TRUE(write_grid_metric_geotiffs(r, "zmax", path, "EPSG:32633", error)) << error;
    ASSERT_TRUE(run_external_process(gdalinfo, {"-json", path.string()}, 60000, &error)) << error;
    // The tool's output is read from the log file left by the run. Dropping blanks makes the
    // search texts independent of how the JSON is indented.
    const std::string info = without_blanks(test::read_text_file(logs_directory() / "last_external_tool_output.txt"));
    // The maximum is given without its closing quote, so more digits after 12.5 still match.
    for (const char* item : {"\"type\":\"Float32\"", "\"noDataValue\":-9999", "\"description\":\"zmax\"",
                             "\"COMPRESSION\":\"DEFLATE\"", "\"PREDICTOR\":\"3\"", "\"STATISTICS_MAXIMUM\":\"12.5",
                             "32633"})
        EXPECT_NE(info.find(item), std::string::npos) << item << "\n" << info;
    std::size_t overviews = 0;
    const std::string marker = "\"overviews\":[";
    const std::size_t at = info.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::size_t stop = info.find("}]", at);
    // Counts the size entries before the end of the overview array. When none is left, find
    // returns npos, the largest size_t, which also ends the loop.
    for (std::size_t i = info.find("{\"size\"", at); i < stop; i = info.find("{\"size\"", i + 1))
        ++overviews;
    EXPECT_EQ(overviews, 4u) << info.substr(at, 400);
}

TEST(GridMetricsOutput, FailuresLeaveEarlierFilesUntouched)
{
    test::TempDir dir;
    std::string error;
    // The writers do not create parent folders, and each one reports its own message.
    const fs::path missing = dir / "no" / "such" / "folder";
    EXPECT_FALSE(write_grid_metrics_csv(small_result(), missing / "g.csv", error));
    EXPECT_EQ(error, "Cannot open output CSV");
    EXPECT_FALSE(write_grid_metrics_light_profile_csv(small_result(), missing / "l.csv", error));
    EXPECT_EQ(error, "Cannot open Grid Metrics light-profile CSV");
    EXPECT_FALSE(write_grid_metric_geotiffs(small_result(), "zmax", missing / "z.tif", "", error));
    EXPECT_EQ(error, "Cannot create GeoTIFF");

    // A target that cannot be replaced (a folder of that name) keeps its place
    // and nothing temporary is left beside it.
    fs::create_directories(dir / "taken.csv" / "inside");
    EXPECT_FALSE(write_grid_metrics_csv(small_result(), dir / "taken.csv", error));
    EXPECT_TRUE(fs::exists(dir / "taken.csv" / "inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(error.empty());
}

TEST(GridMetricsOutput, RealForestAtTwentyMetresMatchesItsPoints)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    std::string error;
    LasFileInfo info;
    ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
    PointCloudLoadTransform transform;
    // Whole-number shifts bring coordinates close to 0, where floats have finer steps: a minimum
    // of 1234.6 gives a shift of -1234 and a local 0.6.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    ASSERT_TRUE(cloud.load(path, UINT64_MAX, transform, error)) << error;

    GridMetricsParams params;
    // Source coordinate 0 lies at (0 + shift) * scale in the local frame. Aligning the grid to
    // that point puts its lines on multiples of the cell size in source coordinates.
    params.align_origin_x = transform.shift_x * transform.scale;
    params.align_origin_y = transform.shift_y * transform.scale;
    std::vector<std::string> messages;
    const GridMetricsResult local =
        compute_grid_metrics(cloud.points, params, nullptr, {}, messages, {}, nullptr, nullptr, true, &transform);
    ASSERT_FALSE(local.cells.empty());
    const GridMetricsResult world = to_world_grid_metrics(local, -transform.shift_x, -transform.shift_y, 1.0);
    // The grid falls on multiples of 20 m in source coordinates.
    EXPECT_DOUBLE_EQ(std::fmod(world.origin_x, 20.0), 0.0);
    EXPECT_DOUBLE_EQ(std::fmod(world.origin_y, 20.0), 0.0);

    // Independent per-cell maxima and counts straight from the points.
    std::map<std::pair<int, int>, std::pair<double, std::uint64_t>> truth;
    for (const Point& p : cloud.points) {
        // z is taken as the height itself, and points outside 0 to 80 are left out; the computed
        // counts have to agree with that range.
        const double h = p.z;
        if (h < 0.0 || h > 80.0)
            continue;
        // A point on the far border would get the index cols, so it is clamped into the last
        // column, and likewise for rows. The 20.0 has to match the cell size that params leaves at
        // its default.
        const int c = std::min(local.cols - 1, static_cast<int>((p.x - local.origin_x) / 20.0));
        const int r = std::min(local.rows - 1, static_cast<int>((p.y - local.origin_y) / 20.0));
        auto& t = truth[{c, r}];
        t.first = t.second == 0 ? h : std::max(t.first, h);
        ++t.second;
    }
    std::size_t compared = 0;
    for (const GridMetricsCell& c : local.cells) {
        // at() throws for a cell that got no points here, and the size comparison after the loop
        // catches the reverse, a cell with points that the result lacks.
        const auto& t = truth.at({c.col, c.row});
        EXPECT_EQ(c.point_count, t.second);
        EXPECT_DOUBLE_EQ(c.metrics.at("zmax"), t.first);
        ++compared;
    }
    EXPECT_EQ(compared, truth.size());

    test::TempDir dir;
    ASSERT_TRUE(write_grid_metrics_csv(world, dir / "grid_metrics.csv", error)) << error;
    ASSERT_TRUE(write_grid_metric_geotiffs(world, "zmax", dir / grid_metric_raster_file_name("zmax", 20.0),
                                           "EPSG:26912", error))
        << error;
    // The literal name also checks what grid_metric_raster_file_name returned for the size 20.
    const Band b = read_band(dir / "zmax_20m.tif");
    EXPECT_EQ(b.cols, world.cols);
    EXPECT_DOUBLE_EQ(b.transform[0], world.origin_x);
    // -1 lies between the no-data value -9999 and the lowest kept height 0, so a raster without
    // data would show up as -1.
    float top = -1;
    for (float v : b.pixels)
        top = std::max(top, v);
    double expected_top = 0;
    for (const auto& [key, t] : truth)
        expected_top = std::max(expected_top, t.first);
    // The raster stores Float32, so the double maximum is narrowed before the exact comparison.
    EXPECT_EQ(top, static_cast<float>(expected_top));
}

TEST(GridMetricsOutput, RasterFileNamesAreSanitisedWithTheGridSize)
{
    EXPECT_EQ(grid_metric_raster_file_name("zmax", 20.0), "zmax_20m.tif");
    // Slash and blank become underscores, while dots and hyphens stay. The size is printed without
    // trailing zeros and shortened: 20.0 gives 20, and 1/3 gives 0.33333333.
    EXPECT_EQ(grid_metric_raster_file_name("a/b c", 2.5), "a_b_c_2.5m.tif");
    EXPECT_EQ(grid_metric_raster_file_name("p0.5-x", 1.0 / 3.0), "p0.5-x_0.33333333m.tif");
}
