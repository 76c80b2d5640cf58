// The plot and area products tools: grid metrics over the union extent, the
// density cap, the CHM/voxel outputs, the option and exit table, and plot
// clips with per-plot cloud metrics (synthetic squares and real plots).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "cli/area_products.h"
#include "cli/products_tool.h"
#include "cli_test_util.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/polygon_cloud_metrics.h"
#include "metrics/voxel_accumulation.h"
#include "pointcloud/vector_import.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::Captured;
using test::CommandLine;
using test::lines_of;
using test::read_text_file;
using test::TempDir;

struct Pt {
    double x, y, z;
    int rn = 1;
    int nr = 1;
    std::uint16_t intensity = 7;
    int cls = 1;
};

void write_points(const fs::path& path, const std::vector<Pt>& pts, bool compress = false,
                  const std::string& wkt = {}) {
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.001;
    if (!wkt.empty())
        test::set_wkt_crs(header, wkt);
    std::vector<las::LasPoint> points;
    for (const Pt& p : pts) {
        las::LasPoint q;
        q.x = static_cast<std::int32_t>(std::llround(p.x * 1000));
        q.y = static_cast<std::int32_t>(std::llround(p.y * 1000));
        q.z = static_cast<std::int32_t>(std::llround(p.z * 1000));
        q.return_number = static_cast<std::uint8_t>(p.rn);
        q.number_of_returns = static_cast<std::uint8_t>(p.nr);
        q.intensity = p.intensity;
        q.classification = static_cast<std::uint8_t>(p.cls);
        points.push_back(q);
    }
    test::write_las_file(path, header, points, compress);
}

Captured run_products_tool(bool plot_mode, std::initializer_list<std::string> args) {
    std::vector<std::string> all = {"--tool", plot_mode ? "plot-products" : "area-metrics"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv = {"TarvikCLI"};
    for (const std::string& a : all)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    return test::capture_console([&] { return run_products_cli(argc, argv.data(), plot_mode); });
}

// The CSV as rows of named cells.
std::vector<std::map<std::string, std::string>> read_csv(const fs::path& path) {
    const std::vector<std::string> lines = lines_of(read_text_file(path));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty())
        return rows;
    auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::string cell;
        for (char c : line) {
            if (c == ',') {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        cells.push_back(cell);
        return cells;
    };
    const std::vector<std::string> header = split(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = split(lines[i]);
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c)
            row[header[c]] = cells[c];
        rows.push_back(row);
    }
    return rows;
}

// One pixel of band 1, counted from the top-left corner.
float raster_pixel(const fs::path& path, int col, int row_from_top) {
    ensure_gdal_registered();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << path;
    if (ds == nullptr)
        return 0.0f;
    float value = 0.0f;
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, col, row_from_top, 1, 1, &value, 1, 1, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return value;
}

// A GeoPackage layer "plots" (or, with driver "ESRI Shapefile", a shapefile)
// of geometries given as WKT, with a text field.
void write_polygon_layer(const fs::path& path, const std::string& field,
                         const std::vector<std::pair<std::string, std::string>>& features, int epsg = 26912,
                         const char* driver_name = "GPKG") {
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName(driver_name);
    ASSERT_NE(driver, nullptr);
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "plots", srs, wkbUnknown, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefnH defn = OGR_Fld_Create(field.c_str(), OFTString);
    OGR_L_CreateField(layer, defn, TRUE);
    OGR_Fld_Destroy(defn);
    for (const auto& [id, wkt] : features) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldString(feature, 0, id.c_str());
        OGRGeometryH geometry = nullptr;
        char* text = const_cast<char*>(wkt.c_str());
        ASSERT_EQ(OGR_G_CreateFromWkt(&text, srs, &geometry), OGRERR_NONE) << wkt;
        if (wkt.rfind("POINT", 0) == 0) {
            // A point stands for a circular plot of the radius after it.
            OGRGeometryH circle = OGR_G_Buffer(geometry, 11.28, 60);
            OGR_G_DestroyGeometry(geometry);
            geometry = circle;
        }
        OGR_F_SetGeometry(feature, geometry);
        ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
        OGR_G_DestroyGeometry(geometry);
        OGR_F_Destroy(feature);
    }
    OSRDestroySpatialReference(srs);
    GDALClose(ds);
}

using XyzKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

std::multiset<XyzKey> laz_points(const fs::path& path) {
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(path, header, points);
    std::multiset<XyzKey> out;
    for (const las::LasPoint& p : points)
        out.insert({p.x, p.y, p.z});
    return out;
}

// ---------------------------------------------------------------------------
// Grid metrics

// Union x and y from 100.4 to 139.6 with 20 m cells: origin 100, 2 x 2 cells.
// South-west: one point at z 0. South-east: returns 2 and later only, one of
// them exactly at the threshold. North-west: empty. North-east: one point.
std::vector<Pt> grid_case_points() {
    return {
        {100.4, 100.4, 0.0, 1, 1, 7},
        {125.0, 105.0, 2.0, 2, 2, 10},
        {126.0, 106.0, 1.0, 2, 2, 20},
        {127.0, 107.0, 5.0, 2, 3, 30},
        {139.6, 139.6, 10.0, 1, 1, 5},
    };
}

TEST(AreaMetrics, GridMetricsCsvFollowsTheCellRules) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "a.las", grid_case_points());
    const Captured r = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir", (dir / "out").string(),
                                        "--grid-rasters", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Area-metrics: 1 LAS/LAZ files, 0 polygons\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("AREA_METRICS_OK plots=0 clips=0 points=5 seconds="), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "CHM_p2r-subcircle.tif"));
    EXPECT_EQ(read_text_file(dir / "out" / "CHM_p2r-subcircle.txt").rfind("method=p2r-subcircle\nbackend=", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "out" / "plots"));
    EXPECT_TRUE(fs::is_empty(dir / "out" / "plots"));

    const std::string csv = read_text_file(dir / "out" / "grid_metrics.csv");
    const std::vector<std::string> lines = lines_of(csv);
    ASSERT_EQ(lines.size(), 4u) << csv; // header and three cells with points
    EXPECT_EQ(lines[0],
              "col,row,center_x,center_y,n,point_density,zmean,zmin,zmax,zsd,zcv,canopy_cover_pct,all_returns_above_"
              "threshold_pct,all_returns_above_threshold_count,all_returns_below_threshold_count,density_above_canopy,"
              "density_below_canopy,first_return_count,first_return_density,first_returns_above_canopy,"
              "intensity_mean,p10,p25,p50,p75,p90,p95,p98,p99");
    // One point at height 0: no spread, every percentile its height, no
    // coefficient of variation.
    EXPECT_EQ(lines[1], "0,0,110,110,1,0.0025,0,0,0,0,nan,0,0,0,1,0,0.0025,1,0.0025,0,7,0,0,0,0,0,0,0,0");
    const auto rows = read_csv(dir / "out" / "grid_metrics.csv");
    const auto& east = rows[1];
    EXPECT_EQ(east.at("col"), "1");
    EXPECT_EQ(east.at("row"), "0");
    EXPECT_EQ(east.at("center_x"), "130");
    EXPECT_EQ(east.at("canopy_cover_pct"), "nan");
    EXPECT_EQ(east.at("first_return_count"), "0");
    EXPECT_EQ(east.at("all_returns_above_threshold_count"), "2"); // 2.0 counts as above
    EXPECT_EQ(east.at("all_returns_below_threshold_count"), "1");
    EXPECT_EQ(east.at("zsd"), "2.08167");
    EXPECT_EQ(east.at("p10"), "1.2");
    EXPECT_EQ(east.at("p50"), "2");
    EXPECT_EQ(east.at("intensity_mean"), "20");
    EXPECT_EQ(rows[2].at("col"), "1");
    EXPECT_EQ(rows[2].at("row"), "1");
    EXPECT_EQ(rows[2].at("center_y"), "130");

    const char* names[] = {"point_density", "zmean", "zmin", "zmax", "zsd", "zcv", "canopy_cover_pct",
                           "all_returns_above_threshold_pct", "density_above_canopy", "density_below_canopy",
                           "first_return_density", "intensity_mean", "p10", "p25", "p50", "p75", "p90", "p95",
                           "p98", "p99"};
    for (const char* name : names) {
        const fs::path tif = dir / "out" / (std::string("grid_") + name + ".tif");
        ASSERT_TRUE(fs::is_regular_file(tif)) << tif;
        EXPECT_EQ(raster_pixel(tif, 0, 0), -9999.0f) << name; // the empty north-west cell
    }
    EXPECT_TRUE(std::isnan(raster_pixel(dir / "out" / "grid_zcv.tif", 0, 1)));
    EXPECT_FLOAT_EQ(raster_pixel(dir / "out" / "grid_zmax.tif", 1, 0), 10.0f);
    EXPECT_FLOAT_EQ(raster_pixel(dir / "out" / "grid_zmean.tif", 1, 1), 8.0f / 3.0f);

    const std::vector<std::string> manifest = lines_of(read_text_file(dir / "out" / "area_metrics_manifest.csv"));
    std::vector<std::string> keys;
    for (const std::string& line : manifest)
        keys.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "source_files", "source_points", "polygons",
                                              "clip_outputs", "plot_clip_metrics_seconds", "chm_grid_metrics_seconds",
                                              "total_seconds", "chm_resolution", "chm_method", "external_chm_plugins",
                                              "grid_resolution", "voxel_xy", "voxel_z", "occupied_voxels"}));
    EXPECT_EQ(manifest[0], "product,value");
    EXPECT_EQ(manifest[3], "source_points,5");
    EXPECT_EQ(manifest[10], "chm_method,p2r-subcircle");
    EXPECT_EQ(manifest[15], "occupied_voxels,0");
}

TEST(AreaMetrics, PointsOnTheFarEdgesFallIntoTheLastCell) {
    ProductsCliOptions options;
    ProductBounds bounds{100.4, 139.6, 100.4, 139.6};
    AreaProductState state;
    std::string error;
    int code = 0;
    options.chm_method = "p2r";
    ASSERT_TRUE(setup_area_products(state, options, bounds, 1, chm::make_builtin_registry(), true, error, code))
        << error;
    EXPECT_EQ(state.origin_x, 100.0);
    EXPECT_EQ(state.cols, 2);
    EXPECT_EQ(state.rows, 2);
    consume_area_point(state, 140.0, 140.0, 3.0, 1, 1, 1, 1, 0.01, 0.01, 0, 0);
    consume_area_point(state, 99.0, 160.0, 4.0, 1, 1, 1, 1, 0.01, 0.01, 0, 0);
    EXPECT_EQ(state.cells[3].n, 1u); // (1, 1)
    EXPECT_EQ(state.cells[2].n, 1u); // clamped into (0, 1)
}

TEST(AreaMetrics, LinearPercentileInterpolatesBetweenRanks) {
    struct Case {
        std::vector<float> values;
        double p;
        double expected;
    };
    const Case cases[] = {
        {{3, 1, 2}, 50, 2},       {{1, 2, 3, 4}, 25, 1.75}, {{5}, 99, 5},          {{1, 2}, -10, 1},
        {{1, 2}, 150, 2},         {{4, 1, 3, 2}, 100, 4},   {{10, 20}, 10, 11},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(linear_percentile(c.values, c.p), c.expected) << c.p;
    EXPECT_TRUE(std::isnan(linear_percentile({}, 50)));
}

// ---------------------------------------------------------------------------
// Density cap

// Cells of 10, 20, 30 and 40 points in a row of 20 m cells.
void write_density_cells(const fs::path& path) {
    std::vector<Pt> pts;
    const int counts[] = {10, 20, 30, 40};
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < counts[c]; ++i)
            pts.push_back({c * 20.0 + 0.5 + (i % 10) * 1.9, 0.5 + (i / 10) * 4.0, static_cast<double>(i), 1, 1});
    write_points(path, pts, true);
}

TEST(AreaMetrics, AutoDensityCapKeepsTheFifthPercentileDensity) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_density_cells(dir / "in" / "cells.laz");
    const Captured r = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir", (dir / "out").string(),
                                        "--homogenize-density", "auto"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Forest-products: point density homogenization enabled, target=0.02875 pts/m^2, cell=20 m, "
                         "cells=4\n"),
              std::string::npos)
        << r.err;
    const auto rows = read_csv(dir / "out" / "grid_metrics.csv");
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> n;
    for (const auto& row : rows)
        n.push_back(row.at("n"));
    EXPECT_EQ(n, (std::vector<std::string>{"10", "12", "12", "12"}));

    // A fixed density with trailing text is read from its leading number.
    const Captured fixed = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir",
                                            (dir / "out2").string(), "--homogenize-density", "5abc"});
    ASSERT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_NE(fixed.err.find("target=5 pts/m^2, cell=20 m, cells=4"), std::string::npos) << fixed.err;
}

TEST(AreaMetrics, DensityCapKeepsAnEvenlySpreadSubsetInReadingOrder) {
    AreaProductState state;
    ProductsCliOptions options;
    std::string error;
    int code = 0;
    options.chm_method = "p2r";
    ASSERT_TRUE(setup_area_products(state, options, ProductBounds{0, 19, 0, 19}, 10, chm::make_builtin_registry(),
                                    true, error, code));
    state.density_cap = true;
    state.cap_cell = 20.0;
    const std::uint64_t key = density_cap_key(5.0, 5.0, 20.0);
    state.counted[key] = 10;
    state.cap[key] = 3;
    for (int k = 0; k < 10; ++k)
        consume_area_point(state, 5.0, 5.0, k, 1, 1, 1, 1, 0.01, 0.01, 0, 0);
    // A point of a cell the counting pass never saw goes nowhere.
    consume_area_point(state, 45.0, 5.0, 99.0, 1, 1, 1, 1, 0.01, 0.01, 0, 0);
    EXPECT_EQ(state.cells[0].heights, (std::vector<float>{0, 4, 7}));
}

// ---------------------------------------------------------------------------
// Options and exit codes

TEST(ProductsTool, OptionAndExitTable) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "in" / "sub");
    write_points(dir / "in" / "a.las", grid_case_points());
    write_points(dir / "in" / "sub" / "hidden.las", grid_case_points());
    const std::string in = (dir / "in").string();
    const std::string out = (dir / "out").string();
    const std::string density_error =
        "ERROR: --homogenize-density must be 'off', 'auto', or a positive points/m^2 value\n";
    struct Case {
        bool plot;
        std::vector<std::string> args;
        int code;
        std::string err_begins;
    };
    const Case cases[] = {
        {false, {"--input-dir", in, "--output-dir", out, "--shape", "p.gpkg"}, 2,
         "ERROR: --shape belongs to plot-products; area-metrics works on the whole input extent\nTarvik area-metrics "
         "v0.1.8.11\n"},
        {false, {"--input-dir", (dir / "empty").string(), "--output-dir", out}, 2, "ERROR: no LAS/LAZ files\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--chm-method", "p2r,tin"}, 2,
         "Area-metrics: 1 LAS/LAZ files, 0 polygons\nERROR: unknown CHM method p2r,tin\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--chm-method", "auto"}, 2,
         "Area-metrics: 1 LAS/LAZ files, 0 polygons\nERROR: unknown CHM method auto\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--homogenize-density", "0"}, 2, density_error},
        {false, {"--input-dir", in, "--output-dir", out, "--homogenize-density", "-1"}, 2, density_error},
        {false, {"--input-dir", in, "--output-dir", out, "--homogenize-density", "AUTO"}, 2, density_error},
        {false, {"--input-dir", in}, 2, "ERROR: --input-dir and --output-dir are required\nTarvik area-metrics"},
        {true, {"--input-dir", in, "--output-dir", out}, 2,
         "ERROR: --input-dir, --shape and --output-dir are required\nTarvik plot-products v0.1.8.11\n"},
        {false, {"--input-dir", in, "--output-dir"}, 2, "ERROR: Missing value after --output-dir\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--grid-resolution", "0"}, 2,
         "ERROR: Invalid value for --grid-resolution: \"0\" (expected a number > 0)\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--chm-resolution", "x"}, 2,
         "ERROR: Invalid value for --chm-resolution: \"x\" (expected a number > 0)\n"},
        {false, {"--input-dir", in, "--output-dir", out, "--chm-subcircle", "-0.5"}, 2,
         "ERROR: Invalid value for --chm-subcircle: \"-0.5\" (expected a number >= 0)\n"},
        {true, {"--input-dir", in, "--output-dir", out, "--shape", "p.gpkg", "--id-feld", "Id"}, 2,
         "ERROR: Unknown option --id-feld (did you mean --id-field?)\n"},
        {true, {"--input-dir", in, "--output-dir", out, "--shape", "p.gpkg", "--homogenize-density", "auto"}, 2,
         "ERROR: --homogenize-density belongs to area-metrics"},
        {true, {"--input-dir", in, "--output-dir", out, "--shape", (dir / "missing.gpkg").string()}, 3, "ERROR: "},
        {false, {"--help", "--chm-resolution", "x"}, 0, "Tarvik area-metrics v0.1.8.11\nUsage: TarvikCLI --tool"},
        {true, {"-h"}, 0, "Tarvik plot-products v0.1.8.11\nUsage: TarvikCLI --tool plot-products"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = {"--tool", c.plot ? "plot-products" : "area-metrics"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<const char*> argv = {"TarvikCLI"};
        for (const std::string& a : all)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const Captured r = test::capture_console(
            [&] { return run_products_cli(static_cast<int>(argv.size()) - 1, argv.data(), c.plot); });
        EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
        // Help answers on standard output, refusals on standard error.
        const bool help = c.code == 0;
        EXPECT_EQ((help ? r.out : r.err).rfind(c.err_begins, 0), 0u) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE((help ? r.err : r.out).empty()) << r.out;
    }
    // Nothing was computed by the refused runs.
    EXPECT_FALSE(fs::exists(dir / "out" / "grid_metrics.csv"));

}

TEST(ProductsTool, ParserReadsValuesAsTheToolDefinesThem) {
    struct Case {
        std::vector<std::string> args;
        bool grid_rasters;
        bool clip_separate;
        std::string method;
        double voxel_z;
    };
    const Case cases[] = {
        {{}, false, true, "p2r-subcircle", 0.0},
        {{"--grid-rasters", "yes", "--clip-separate", "2"}, false, true, "p2r-subcircle", 0.0},
        {{"--grid-rasters", "2", "--clip-separate", "0"}, false, false, "p2r-subcircle", 0.0},
        {{"--grid-rasters", "1"}, true, true, "p2r-subcircle", 0.0},
        {{"--chm-method", "tin", "--list-chm-methods", "1"}, false, true, "__list__", 0.0},
        {{"--list-chm-methods", "1", "--chm-method", "tin"}, false, true, "tin", 0.0},
        {{"--chm-method", "tin", "--list-chm-methods", "0"}, false, true, "tin", 0.0},
        {{"--voxel-z", "0.5", "--voxel-z", "2.5x"}, false, true, "p2r-subcircle", 2.5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = {"--tool", "plot-products", "--input-dir", "i", "--output-dir", "o", "--shape",
                                        "s.shp"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<const char*> argv = {"TarvikCLI"};
        for (const std::string& a : all)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        ProductsCliOptions o;
        std::string error;
        ASSERT_TRUE(parse_products_cli(static_cast<int>(argv.size()) - 1, argv.data(), o, error, true)) << error;
        EXPECT_EQ(o.grid_rasters, c.grid_rasters);
        EXPECT_EQ(o.clip_separate, c.clip_separate);
        EXPECT_EQ(o.chm_method, c.method);
        EXPECT_EQ(o.voxel_z, c.voxel_z);
        EXPECT_EQ(o.id_field, "Id");
        EXPECT_EQ(o.report, "none");
    }
    const std::string area_usage = print_products_usage(false);
    EXPECT_NE(area_usage.find("\n  --homogenize-density <auto|pts_per_m2> Opt-in: cap point density per grid cell "
                              "before CHM/GridMetrics (default off)\n  --report <none|html|pdf>"),
              std::string::npos);
    // Both usages end with the shared --length-units line.
    EXPECT_NE(area_usage.find("\n  --length-units metres|file"), std::string::npos);
    EXPECT_EQ(lines_of(area_usage).size(), 21u);
    EXPECT_EQ(lines_of(print_products_usage(true)).size(), 13u);
}

TEST(AreaMetrics, ListsTheRegisteredChmMethodsOnStandardOutput) {
    TempDir dir;
    const Captured r = run_products_tool(false, {"--input-dir", (dir / "none").string(), "--output-dir",
                                        (dir / "out").string(), "--list-chm-methods", "1"});
    EXPECT_EQ(r.code, 0);
    const std::vector<std::string> ids = lines_of(r.out);
    ASSERT_EQ(ids.size(), 13u) << r.out;
    EXPECT_EQ(ids.front(), chm::make_builtin_registry().entries().front().id);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(AreaMetrics, VoxelMetricsLandInTheirFixedFolder) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "a.las", grid_case_points());
    const Captured r = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir", (dir / "out").string(),
                                        "--voxel-xy", "2", "--chm-method", "all"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Five points in five voxels of 2 x 2 x 1 m.
    const fs::path csv = dir / "out" / "Products" / "VoxelMetrics" / "17" / "final_voxel_metrics.csv";
    EXPECT_NE(r.err.find("VOXEL_METRICS_OK voxels=5 path=" + csv.string() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(read_text_file(csv)).size(), 6u);
    const std::string manifest = read_text_file(dir / "out" / "area_metrics_manifest.csv");
    EXPECT_NE(manifest.find("\nvoxel_xy,2\nvoxel_z,0\noccupied_voxels,5\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\nchm_method,all\n"), std::string::npos);
    // "all" writes a raster and a note per result id.
    const chm::Registry registry = chm::make_builtin_registry();
    for (const chm::RegistryEntry& entry : registry.entries()) {
        if (entry.id == "p2r-knn-idw-fill")
            continue; // an alias whose result carries the id p2r-knnidw-fill
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / ("CHM_" + entry.id + ".tif"))) << entry.id;
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / ("CHM_" + entry.id + ".txt"))) << entry.id;
    }
}

TEST(AreaMetrics, PluginAlgorithmsJoinTheBuiltInOnes) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "plugins");
    write_points(dir / "in" / "a.las", grid_case_points());
    fs::copy_file(TARVIK_TEST_CHM_PLUGIN_GOOD, dir / "plugins" / "libgood.so");
    fs::copy_file(TARVIK_TEST_CHM_PLUGIN_WRONG_ABI, dir / "plugins" / "libwrong.so");
    const std::string in = (dir / "in").string();
    const std::string plugins = (dir / "plugins").string();

    const Captured list = run_products_tool(false, {"--input-dir", in, "--output-dir", (dir / "out").string(),
                                           "--chm-plugin-dir", plugins, "--list-chm-methods", "1"});
    EXPECT_EQ(list.code, 0);
    const std::vector<std::string> ids = lines_of(list.out);
    ASSERT_EQ(ids.size(), 14u) << list.out; // the plug-in replaces p2r and adds one
    EXPECT_EQ(ids.back(), "test-const");
    EXPECT_NE(list.err.find("CHM_PLUGIN: "), std::string::npos) << list.err; // the library of another version

    const Captured run = run_products_tool(false, {"--input-dir", in, "--output-dir", (dir / "out").string(),
                                          "--chm-plugin-dir", plugins, "--chm-method", "test-const"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "CHM_test-const.tif"));
    const std::string manifest = read_text_file(dir / "out" / "area_metrics_manifest.csv");
    EXPECT_NE(manifest.find("\nexternal_chm_plugins,1\n"), std::string::npos) << manifest;
}

// Every file of the folder was asked for: one that cannot be read, is cut
// short or has a scale that is no number fails the run with its name, and no
// product claims the whole folder.
TEST(AreaMetrics, AFileThatCannotBeReadFailsTheRunAndIsNamed) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "a.las", grid_case_points());
    std::vector<Pt> many;
    for (int i = 0; i < 400; ++i)
        many.push_back({100.0 + i * 0.1, 100.0 + i * 0.05, 3.0});
    write_points(dir / "in" / "whole.las", many);
    const std::string whole = read_text_file(dir / "in" / "whole.las");
    fs::remove(dir / "in" / "whole.las");
    std::string nan_scaled = whole;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::memcpy(nan_scaled.data() + 131, &nan, sizeof nan); // the x scale factor
    const std::pair<const char*, std::string> cases[] = {
        {"not a LAS file", "not a LAS file"},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"scale is no number", nan_scaled},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        test::write_text_file(dir / "in" / "b.las", bytes);
        const fs::path out = dir / "out";
        const Captured r = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir", out.string()});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((dir / "in" / "b.las").string()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("AREA_METRICS_OK"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out / "grid_metrics.csv"));
        EXPECT_FALSE(fs::exists(out / "area_metrics_manifest.csv"));
    }
}

TEST(AreaMetrics, AGridTableThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "a.las", grid_case_points());
    fs::create_directories(dir / "out" / "grid_metrics.csv" / "blocked");
    const Captured r = run_products_tool(false, {"--input-dir", (dir / "in").string(), "--output-dir", (dir / "out").string()});
    EXPECT_EQ(r.code, 5);
    EXPECT_NE(r.err.find("ERROR: could not write " + (dir / "out" / "grid_metrics.csv").string()), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("AREA_METRICS_OK"), std::string::npos);
}

TEST(AreaMetrics, GeoTiffIsNorthUpWithTheGivenProjection) {
    TempDir dir;
    const std::vector<float> cells = {1, 2, 3, 4, 5, 6}; // 3 x 2, row 0 south
    std::string error;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 26912);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    const std::string projection = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    ASSERT_TRUE(write_products_geotiff(dir / "r.tif", 3, 2, 500.0, 700.0, 2.0, cells, projection, error)) << error;
    EXPECT_EQ(raster_pixel(dir / "r.tif", 0, 0), 4.0f);
    EXPECT_EQ(raster_pixel(dir / "r.tif", 2, 1), 3.0f);
    GDALDatasetH ds = GDALOpen((dir / "r.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    double gt[6];
    GDALGetGeoTransform(ds, gt);
    EXPECT_EQ(gt[0], 500.0);
    EXPECT_EQ(gt[3], 704.0);
    EXPECT_EQ(gt[5], -2.0);
    EXPECT_NE(std::string(GDALGetProjectionRef(ds)).find("26912"), std::string::npos);
    int has_nodata = 0;
    EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(ds, 1), &has_nodata), -9999.0);
    GDALClose(ds);

    EXPECT_FALSE(write_products_geotiff(dir / "no" / "r.tif", 3, 2, 0, 0, 1, cells, "", error));
    EXPECT_EQ(error.rfind("Could not create", 0), 0u) << error;
}

// ---------------------------------------------------------------------------
// Plot mode

struct PlotFolder {
    TempDir dir;
    std::vector<Pt> west, east;

    PlotFolder() {
        fs::create_directories(dir / "in");
        // Two 50 x 50 m tiles side by side, a point every 2.5 m.
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j) {
                const double z = (i * 7 + j * 3) % 25 * 1.0;
                west.push_back({1000.0 + 1.25 + i * 2.5, 5000.0 + 1.25 + j * 2.5, z, 1, 2, 10, 1});
                east.push_back({1050.0 + 1.25 + i * 2.5, 5000.0 + 1.25 + j * 2.5, z + 0.5, 2, 2, 20, 5});
            }
        write_points(dir / "in" / "west.laz", west, true);
        write_points(dir / "in" / "east.las", east, false);
        // A straddles both tiles, B lies in the east tile.
        write_polygon_layer(dir / "plots.gpkg", "ID",
                            {{"A", "POLYGON((1040 5010,1060 5010,1060 5030,1040 5030,1040 5010))"},
                             {"B", "POLYGON((1070 5020,1090 5020,1090 5040,1070 5040,1070 5020))"}});
    }
};

std::multiset<XyzKey> inside(const std::vector<Pt>& points, double x0, double y0, double x1, double y1) {
    std::multiset<XyzKey> out;
    for (const Pt& p : points)
        if (p.x > x0 && p.x < x1 && p.y > y0 && p.y < y1)
            out.insert({static_cast<std::int32_t>(std::llround(p.x * 1000)),
                        static_cast<std::int32_t>(std::llround(p.y * 1000)),
                        static_cast<std::int32_t>(std::llround(p.z * 1000))});
    return out;
}

TEST(PlotProducts, ClipsEveryPlotAndMeasuresIt) {
    PlotFolder f;
    const fs::path out = f.dir / "out";
    const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape",
                                       (f.dir / "plots.gpkg").string(), "--output-dir", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Plot-products: 2 LAS/LAZ files, 2 polygons\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PLOT_PRODUCTS_OK plots=2 clips=3 points=800 seconds="), std::string::npos) << r.err;

    std::multiset<XyzKey> a = inside(f.west, 1040, 5010, 1060, 5030);
    const std::multiset<XyzKey> a_east = inside(f.east, 1040, 5010, 1060, 5030);
    a.insert(a_east.begin(), a_east.end());
    const std::multiset<XyzKey> b = inside(f.east, 1070, 5020, 1090, 5040);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(laz_points(out / "plots" / "plot_A.laz"), a);
    EXPECT_EQ(laz_points(out / "plots" / "plot_B.laz"), b);
    std::multiset<XyzKey> all = a;
    all.insert(b.begin(), b.end());
    EXPECT_EQ(laz_points(out / "plots" / "ALL_PLOTS.laz"), all);

    const auto rows = read_csv(out / "plot_cloudmetrics.csv");
    EXPECT_EQ(read_text_file(out / "plot_cloudmetrics.csv").rfind("polygon_id,polygon_name,point_count", 0), 0u);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("polygon_name"), "\"A\"");
    EXPECT_EQ(rows[0].at("point_count"), "64");
    EXPECT_EQ(rows[1].at("polygon_name"), "\"B\"");
    EXPECT_EQ(rows[1].at("point_count"), std::to_string(b.size()));
    // Heights are the stored Z values.
    double zmax = 0;
    for (const Pt& p : f.east)
        if (p.x > 1070 && p.x < 1090 && p.y > 5020 && p.y < 5040)
            zmax = std::max(zmax, p.z);
    EXPECT_EQ(std::stod(rows[1].at("zmax")), zmax);
    const std::string geojson = read_text_file(out / "plot_cloudmetrics.geojson");
    EXPECT_NE(geojson.find("\"polygon_name\":\"B\""), std::string::npos);
    EXPECT_NE(geojson.find("26912"), std::string::npos);

    const std::vector<std::string> manifest = lines_of(read_text_file(out / "plot_products_manifest.csv"));
    ASSERT_EQ(manifest.size(), 16u);
    EXPECT_EQ(manifest[0], "product,value");
    EXPECT_EQ(manifest[1], "version,0.1.8.11");
    EXPECT_EQ(manifest[2], "source_files,2");
    EXPECT_EQ(manifest[3], "source_points,800");
    EXPECT_EQ(manifest[4], "polygons,2");
    EXPECT_EQ(manifest[5], "clip_outputs,3");
    EXPECT_EQ(manifest[6].rfind("plot_clip_metrics_seconds,", 0), 0u);
    EXPECT_EQ(manifest[8].rfind("total_seconds,", 0), 0u);
    EXPECT_EQ(manifest[15], "occupied_voxels,0");
    EXPECT_FALSE(fs::exists(out / "grid_metrics.csv"));

    // Metrics only: no LAZ at all, the table still written. The id field
    // names the plots in any letter case; a plot without it keeps its own name.
    write_polygon_layer(f.dir / "coded.gpkg", "code",
                        {{"X", "POLYGON((1040 5010,1060 5010,1060 5030,1040 5030,1040 5010))"},
                         {"", "POLYGON((1070 5020,1090 5020,1090 5040,1070 5040,1070 5020))"}});
    const fs::path bare = f.dir / "bare";
    const Captured none = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape",
                                          (f.dir / "coded.gpkg").string(), "--output-dir", bare.string(),
                                          "--clip-separate", "0", "--clip-merged", "0", "--id-field", "CODE"});
    ASSERT_EQ(none.code, 0) << none.err;
    EXPECT_NE(none.err.find("PLOT_PRODUCTS_OK plots=2 clips=0 points=800"), std::string::npos) << none.err;
    EXPECT_TRUE(fs::is_empty(bare / "plots"));
    const auto bare_rows = read_csv(bare / "plot_cloudmetrics.csv");
    ASSERT_EQ(bare_rows.size(), 2u);
    EXPECT_EQ(bare_rows[0].at("polygon_name"), "\"X\"");
    EXPECT_EQ(bare_rows[1].at("polygon_name"), "\"2\""); // the feature's own name
    EXPECT_EQ(bare_rows[1].at("point_count"), "64");
}

TEST(PlotProducts, AnUnwritablePlotLayerFailsTheRun) {
    PlotFolder f;
    fs::create_directories(f.dir / "out" / "plot_cloudmetrics.geojson" / "blocked");
    const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape",
                                       (f.dir / "plots.gpkg").string(), "--output-dir", (f.dir / "out").string()});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err.find("PLOT_PRODUCTS_OK"), std::string::npos);
}

TEST(PlotProducts, PolygonLayerWithoutPolygonsIsRefused) {
    PlotFolder f;
    write_polygon_layer(f.dir / "lines.gpkg", "ID", {{"L", "LINESTRING(1040 5010,1060 5030)"}});
    const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape",
                                       (f.dir / "lines.gpkg").string(), "--output-dir", (f.dir / "out").string()});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("ERROR: no polygons\n"), std::string::npos) << r.err;
}

// A plot layer whose file is damaged: the plot that cannot be read is named
// and the run fails, instead of the tables silently lacking it (or, with the
// attribute table gone, the plots being renumbered).
TEST(PlotProducts, ADamagedPlotLayerFailsTheRunAndNamesThePlot) {
    PlotFolder f;
    struct Case {
        const char* what;
        std::size_t at; // byte of the second record, counted from its header
        std::int32_t value;
        std::string named;
    };
    const Case cases[] = {
        {"parts -1", 44, -1, "(ID=B)"},
        {"parts 2^31-1", 44, 2147483647, "(ID=B)"},
        {"points -1", 48, -1, "(ID=B)"},
        {"null shape", 8, 0, "plot B"},
        {"shape type 99", 8, 99, "plot B"},
        {"last record cut short", 0, 0, "(ID=B)"},
        {"attribute table emptied", 0, 0, "plots.dbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = f.dir / "shape";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path shp = folder / "plots.shp";
        write_polygon_layer(shp, "ID",
                            {{"A", "POLYGON((1040 5010,1060 5010,1060 5030,1040 5030,1040 5010))"},
                             {"B", "POLYGON((1070 5020,1090 5020,1090 5040,1070 5040,1070 5020))"}},
                            26912, "ESRI Shapefile");
        // The .shx gives the second record's offset in 16-bit words, big-endian.
        const std::string index = read_text_file(folder / "plots.shx");
        ASSERT_GE(index.size(), 116u);
        std::size_t record = 0;
        for (int b = 0; b < 4; ++b)
            record = record * 256 + static_cast<unsigned char>(index[108 + b]);
        record *= 2;
        std::string bytes = read_text_file(shp);
        ASSERT_GT(bytes.size(), record + 52);
        if (std::string(c.what) == "last record cut short") {
            bytes.resize(record + 48);
        } else if (std::string(c.what) == "attribute table emptied") {
            test::write_text_file(folder / "plots.dbf", "");
        } else {
            std::memcpy(bytes.data() + record + c.at, &c.value, sizeof c.value);
        }
        test::write_text_file(shp, bytes);

        const fs::path out = f.dir / "out";
        const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape", shp.string(),
                                           "--output-dir", out.string(), "--id-field", "ID"});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("PLOT_PRODUCTS_OK"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out / "plot_cloudmetrics.csv"));
    }
}

// Plots that cannot be clipped, a plot file without its parts, and clouds
// that hold elevations: each is refused and named instead of a run that
// reports OK over tables of nothing.
TEST(PlotProducts, PlotsAndCloudsThatCannotBeMeasuredAreRefused) {
    PlotFolder f;
    const std::string square = "POLYGON((1040 5010,1060 5010,1060 5030,1040 5030,1040 5010))";
    const struct {
        const char* what;
        std::string wkt;
        const char* shapefile_damage; // "dbf": the .dbf removed; "prj": the .prj garbled
        const char* named;
    } cases[] = {
        {"a ring of no area", "POLYGON((1040 5010,1060 5010,1080 5010,1040 5010))", nullptr,
         "plot P of *plots* has a ring of no area"},
        {"a bow-tie", "POLYGON((1040 5010,1060 5030,1060 5010,1040 5030,1040 5010))", nullptr,
         "plot P of *plots* has a ring that crosses itself"},
        {"no attribute table", square, "dbf", "has no attribute table (.dbf)"},
        {"a garbled CRS", square, "prj", "plots.prj cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = f.dir / "layer";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path layer = folder / (c.shapefile_damage ? "plots.shp" : "plots.gpkg");
        write_polygon_layer(layer, "ID", {{"P", c.wkt}}, 26912, c.shapefile_damage ? "ESRI Shapefile" : "GPKG");
        if (c.shapefile_damage && std::string(c.shapefile_damage) == "dbf")
            fs::remove(folder / "plots.dbf");
        if (c.shapefile_damage && std::string(c.shapefile_damage) == "prj")
            test::write_text_file(folder / "plots.prj", "PROJCS[garbage");
        const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape", layer.string(),
                                           "--output-dir", (f.dir / "out").string(), "--id-field", "ID"});
        EXPECT_EQ(r.code, 3) << r.err;
        std::string named = c.named;
        if (const std::size_t star = named.find("*plots*"); star != std::string::npos)
            named.replace(star, 7, layer.string());
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("PLOT_PRODUCTS_OK"), std::string::npos) << r.err;
    }
    // A vertex that is no number, patched into the first record of a
    // shapefile (GDAL cannot write one): the plot would get no clip.
    {
        SCOPED_TRACE("a vertex that is not a number");
        const fs::path folder = f.dir / "nan";
        fs::create_directories(folder);
        const fs::path shp = folder / "plots.shp";
        write_polygon_layer(shp, "ID", {{"P", square}}, 26912, "ESRI Shapefile");
        std::string bytes = read_text_file(shp);
        // File header 100, record header 8, type 4, box 32, parts 4, points 4,
        // one part index 4: the first vertex's x.
        constexpr std::size_t first_x = 100 + 8 + 4 + 32 + 4 + 4 + 4;
        ASSERT_GT(bytes.size(), first_x + 8);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::memcpy(bytes.data() + first_x, &nan, sizeof nan);
        test::write_text_file(shp, bytes);
        const Captured r = run_products_tool(true, {"--input-dir", (f.dir / "in").string(), "--shape", shp.string(),
                                           "--output-dir", (f.dir / "out_nan").string(), "--id-field", "ID"});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("plot P of " + shp.string() + " has a vertex that is not a number"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(f.dir / "out_nan" / "plot_cloudmetrics.csv"));
    }
    // Clouds in UTM 12N and a shapefile whose .prj says UTM 33N: the plots
    // would clip other ground, so the run is refused naming both CRSs.
    {
        SCOPED_TRACE("plots in another CRS than the clouds");
        OGRSpatialReference utm12;
        utm12.importFromEPSG(26912);
        char* wkt = nullptr;
        utm12.exportToWkt(&wkt);
        const std::string cloud_wkt = wkt;
        CPLFree(wkt);
        const fs::path in = f.dir / "in_crs";
        fs::create_directories(in);
        write_points(in / "west.las", f.west, false, cloud_wkt);
        const fs::path folder = f.dir / "other_crs";
        fs::create_directories(folder);
        const fs::path shp = folder / "plots.shp";
        write_polygon_layer(shp, "ID", {{"P", square}}, 32633, "ESRI Shapefile");
        const Captured r = run_products_tool(true, {"--input-dir", in.string(), "--shape", shp.string(), "--output-dir",
                                           (f.dir / "out_crs").string(), "--id-field", "ID"});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("the plots of " + shp.string() + " are in WGS 84 / UTM zone 33N but the clouds in NAD83 / "
                             "UTM zone 12N"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(f.dir / "out_crs" / "plot_cloudmetrics.csv"));
        // The same plots with the clouds' own CRS are measured.
        const fs::path same = f.dir / "same_crs";
        fs::create_directories(same);
        write_polygon_layer(same / "plots.shp", "ID", {{"P", square}}, 26912, "ESRI Shapefile");
        const Captured ok = run_products_tool(true, {"--input-dir", in.string(), "--shape", (same / "plots.shp").string(),
                                            "--output-dir", (f.dir / "out_same").string(), "--id-field", "ID"});
        EXPECT_EQ(ok.code, 0) << ok.err;
    }
    // Elevations of 300 m and more: every plot would count no point.
    const fs::path high = f.dir / "high";
    fs::create_directories(high);
    std::vector<Pt> raised = f.west;
    for (Pt& p : raised)
        p.z += 300.0;
    write_points(high / "west.las", raised);
    const Captured r = run_products_tool(true, {"--input-dir", high.string(), "--shape", (f.dir / "plots.gpkg").string(),
                                       "--output-dir", (f.dir / "out_high").string()});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("ERROR: the clouds hold z from 300 to 324, outside the heights 0 to 80 m that the plot "
                         "metrics count: normalise them to heights above ground first"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(f.dir / "out_high" / "plot_cloudmetrics.csv"));
}

TEST(PlotProducts, IdFieldMatchesAnyAsciiCase) {
    MetricPolygon polygon;
    polygon.name = "own";
    polygon.attributes = {{"Plot_ID", "P7"}, {"plot_id", "p8"}, {"other", "x"}};
    EXPECT_EQ(find_plot_attribute(polygon, "PLOT_ID"), "P7"); // first in the map's order
    EXPECT_EQ(find_plot_attribute(polygon, "missing"), "");
}

// Circular plots over a real stand: the tool's per-plot metrics equal those
// of the resident polygon run on the same points, and each clip holds exactly
// the points inside its polygon.
TEST(PlotProducts, RealStandPlotsMatchTheResidentRun) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_symlink(source, dir / "in" / "MixedConifer.laz");
    write_polygon_layer(dir / "plots.gpkg", "plot_id",
                        {{"P1", "POINT(481280 3812940)"}, {"P2", "POINT(481320 3812985)"},
                         {"P3", "POINT(481300 3812960)"}});
    const fs::path out = dir / "out";
    const Captured r = run_products_tool(true, {"--input-dir", (dir / "in").string(), "--shape", (dir / "plots.gpkg").string(),
                                       "--output-dir", out.string(), "--id-field", "PLOT_ID"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("PLOT_PRODUCTS_OK plots=3 clips=4 points=37657 "), std::string::npos) << r.err;

    VectorImport import;
    std::string error;
    ASSERT_TRUE(load_vector_features(dir / "plots.gpkg", "", import, error)) << error;
    std::vector<MetricPolygon> polygons = build_plot_polygons(import);
    ASSERT_EQ(polygons.size(), 3u);

    las::LasHeader header;
    std::vector<las::LasPoint> records;
    test::read_las_file(source, header, records);
    PointCloudLoadTransform transform;
    transform.shift_x = -481300.0;
    transform.shift_y = -3812960.0;
    std::vector<Point> resident;
    std::vector<std::multiset<XyzKey>> expected(polygons.size());
    for (const las::LasPoint& p : records) {
        const double x = p.x * header.scale_x + header.offset_x;
        const double y = p.y * header.scale_y + header.offset_y;
        Point q;
        q.x = static_cast<float>(x + transform.shift_x);
        q.y = static_cast<float>(y + transform.shift_y);
        q.z = static_cast<float>(p.z * header.scale_z + header.offset_z);
        q.intensity = p.intensity;
        q.return_number = p.return_number;
        q.number_of_returns = p.number_of_returns;
        q.classification = p.classification;
        q.scan_angle = p.scan_angle_rank;
        resident.push_back(q);
        for (std::size_t i = 0; i < polygons.size(); ++i)
            if (polygon_contains_point(x, y, polygons[i]))
                expected[i].insert({p.x, p.y, p.z});
    }
    CloudMetricsParams params;
    params.height_mode = 0;
    params.exact_percentiles = true;
    CloudMetricsResult reference;
    run_polygon_cloud_metrics(reference, resident, polygons, nullptr, params, {}, {}, nullptr, false, &transform,
                              nullptr, true);
    const auto rows = read_csv(out / "plot_cloudmetrics.csv");
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(reference.rows.size(), 3u);
    const char* names[] = {"P1", "P2", "P3"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].at("polygon_name"), std::string("\"") + names[i] + "\"");
        EXPECT_EQ(rows[i].at("point_count"), std::to_string(reference.rows[i].point_count));
        EXPECT_EQ(reference.rows[i].point_count, expected[i].size());
        EXPECT_GT(expected[i].size(), 1000u);
        int compared = 0;
        for (const auto& [name, value] : reference.rows[i].metrics) {
            if (!std::isfinite(value))
                continue;
            ASSERT_TRUE(rows[i].count(name)) << name;
            EXPECT_NEAR(std::stod(rows[i].at(name)), value, 1e-3 * std::max(1.0, std::fabs(value))) << name;
            ++compared;
        }
        EXPECT_GT(compared, 50);
        EXPECT_EQ(laz_points(out / "plots" / ("plot_" + std::string(names[i]) + ".laz")), expected[i]) << names[i];
    }
}

} // namespace
} // namespace tarvik
