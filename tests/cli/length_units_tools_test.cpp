// Lengths are metres whatever the units of the file: every tool run with the
// same options on a cloud in a metre CRS and on the same points in feet (x, y
// and z divided by 0.3048, a CRS in international feet) gives the same
// products, each in its own file's units.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_spatialref.h>
#include <gtest/gtest.h>

#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/length_units.h"
#include "runtime/number_text.h"
#include "support/product_crs.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::Captured;
using test::CommandLine;

constexpr double kFoot = 0.3048;

std::string wkt_of(int epsg) {
    std::string wkt = test::wkt_of_crs("EPSG:" + std::to_string(epsg));
    EXPECT_FALSE(wkt.empty()) << epsg;
    return wkt;
}

// The synthetic stand written twice with the same records: once in NAD83 /
// Oregon LCC (metres), once with every scale and offset divided by 0.3048 in
// NAD83 / Oregon GIC Lambert (international feet).
void write_stand(const fs::path& path, const test::SyntheticCloud& cloud, double unit_m, int epsg) {
    las::LasHeader header;
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.001 / unit_m;
    header.offset_x = 400000.0 / unit_m;
    header.offset_y = 300000.0 / unit_m;
    header.offset_z = 0.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    const std::string wkt = wkt_of(epsg);
    std::vector<std::uint8_t> bytes(wkt.begin(), wkt.end());
    bytes.push_back(0);
    ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "", bytes));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint p;
        // The same integers in both files: only the scales and offsets differ.
        p.x = static_cast<std::int32_t>(std::llround((s.x - 400000.0) / 0.001));
        p.y = static_cast<std::int32_t>(std::llround((s.y - 300000.0) / 0.001));
        p.z = static_cast<std::int32_t>(std::llround(s.z / 0.001));
        p.classification = s.classification == test::kClassBuilding ? 6 : s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point());
        ASSERT_TRUE(writer.update_inventory());
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// Runs one tool of the console program as its entry does.
Captured run_named_tool(const std::string& name, std::vector<std::string> args) {
    const CliTool* tool = find_cli_tool(cli_tools(), name, kConsoleProgram);
    EXPECT_NE(tool, nullptr) << name;
    if (tool == nullptr)
        return {};
    args.insert(args.begin(), {"--tool", name});
    std::vector<std::string> texts{"TarvikCLI"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& t : texts)
        argv.push_back(t.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());
    return capture_console([&] {
        switch (tool->kind) {
        case CliToolKind::Utility: {
            int code = -1;
            run_point_cloud_utility_cli(std::span<const CliTool>(tool, 1), tool->name, argc, argv.data(), code);
            return code;
        }
        case CliToolKind::Options: return run_cli_options_tool(*tool, argc, argv.data());
        case CliToolKind::Arguments: return tool->run_arguments(argc, argv.data());
        }
        return -1;
    });
}

struct Raster {
    int cols = 0, rows = 0;
    std::array<double, 6> gt{};
    std::vector<float> values;
    double nodata = 0.0;
    bool has_nodata = false;
};

Raster read_raster(const fs::path& path) {
    Raster r;
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << path;
    if (ds == nullptr)
        return r;
    r.cols = GDALGetRasterXSize(ds);
    r.rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, r.gt.data());
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    r.nodata = GDALGetRasterNoDataValue(band, &has);
    r.has_nodata = has != 0;
    r.values.resize(static_cast<std::size_t>(r.cols) * r.rows);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return r;
}

// The same raster in metres and in feet: cell count, extent and cell size
// equal after conversion, the same cells valid, values equal after the z
// conversion (`z_unit` = metres per unit of the values; 0 for unit-free
// values such as ids and codes).
void expect_same_raster(const fs::path& metres, const fs::path& feet, double z_unit, double tolerance,
                        const std::string& what, std::size_t allowed = 0) {
    const Raster m = read_raster(metres);
    const Raster f = read_raster(feet);
    ASSERT_EQ(m.cols, f.cols) << what;
    ASSERT_EQ(m.rows, f.rows) << what;
    ASSERT_GT(m.cols * m.rows, 0) << what;
    for (int k : {0, 1, 3, 5})
        // A cell of 1 m is 3.28084 ft in single precision: at 400 km from the
        // origin its lattice lies 1.3 cm from the metre lattice.
        EXPECT_NEAR(f.gt[static_cast<std::size_t>(k)] * kFoot, m.gt[static_cast<std::size_t>(k)], 0.02) << what << k;
    std::size_t valid = 0, mismatched = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        const bool mv = !(m.has_nodata && m.values[i] == m.nodata) && std::isfinite(m.values[i]);
        const bool fv = !(f.has_nodata && f.values[i] == f.nodata) && std::isfinite(f.values[i]);
        if (mv != fv) {
            ++mismatched;
            continue;
        }
        if (!mv)
            continue;
        ++valid;
        const double fm = z_unit > 0.0 ? f.values[i] * z_unit : f.values[i];
        worst = std::max(worst, std::fabs(fm - m.values[i]));
        if (!(std::fabs(fm - m.values[i]) <= tolerance))
            ++mismatched;
    }
    EXPECT_GT(valid, 0u) << what;
    EXPECT_LE(mismatched, allowed) << what << ": cells that differ beyond " << tolerance << " of " << valid
                              << ", worst " << worst;
}

std::map<int, std::uint64_t> class_counts(const fs::path& path) {
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(path, header, points);
    std::map<int, std::uint64_t> counts;
    for (const las::LasPoint& p : points)
        ++counts[p.classification];
    return counts;
}

std::vector<int> point_classes(const fs::path& path) {
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(path, header, points);
    std::vector<int> classes;
    classes.reserve(points.size());
    for (const las::LasPoint& p : points)
        classes.push_back(p.classification);
    return classes;
}

std::vector<double> z_values(const fs::path& path, double unit_m) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    std::vector<double> z;
    const las::LasHeader h = reader.header();
    while (reader.read_point())
        z.push_back((reader.point().z * h.scale_z + h.offset_z) * unit_m);
    return z;
}

std::string value_after(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size();
    const std::size_t end = text.find_first_of(" \n\r|", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class LengthUnitsTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        test::SyntheticCloudOptions o;
        // Off the lattice of whole metres, so that no point lies on a cell edge.
        o.origin_x = 400100.3;
        o.origin_y = 300100.3;
        o.width = 60.0;
        o.depth = 60.0;
        o.density = 6.0;
        o.tree_count = 8;
        o.min_tree_height = 14.0;
        o.max_tree_height = 24.0;
        o.noise_points = 0;
        o.crown_echoes = true;
        const test::SyntheticCloud cloud = test::make_synthetic_cloud(o);
        for (const char* unit : {"m", "ft"}) {
            fs::create_directories(folder(unit));
            write_stand(input(unit), cloud, unit == std::string("m") ? 1.0 : kFoot, unit == std::string("m") ? 2991
                                                                                                              : 2992);
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path folder(const std::string& unit) { return dir_->path() / unit; }
    static fs::path input(const std::string& unit) { return folder(unit) / "stand.las"; }
    static fs::path out(const std::string& unit, const std::string& name) { return dir_->path() / (unit + "_" + name); }

    // Runs the tool on both files with the same options ("{in}" and "{out:<name>}"
    // stand for the unit's input and outputs); both runs succeed and the feet
    // run says once which conversion it applied.
    static std::array<Captured, 2> run_both(const std::string& tool, const std::vector<std::string>& args) {
        std::array<Captured, 2> results;
        int k = 0;
        for (const char* unit : {"m", "ft"}) {
            std::vector<std::string> filled;
            for (std::string a : args) {
                if (a == "{in}")
                    a = input(unit).string();
                else if (a == "{dir}")
                    a = folder(unit).string();
                else if (a.rfind("{out:", 0) == 0)
                    a = out(unit, a.substr(5, a.size() - 6)).string();
                filled.push_back(a);
            }
            results[static_cast<std::size_t>(k)] = run_named_tool(tool, filled);
            const Captured& r = results[static_cast<std::size_t>(k)];
            EXPECT_EQ(r.code, 0) << tool << " " << unit << "\n" << r.err << r.out;
            // The feet run says its conversion once; the metre run has none to say.
            EXPECT_EQ(occurrences(r.err, "Length units:"), unit == std::string("ft") ? 1u : 0u)
                << tool << " " << unit << "\n" << r.err;
            ++k;
        }
        EXPECT_NE(results[1].err.find("converted to file units"), std::string::npos) << tool << results[1].err;
        return results;
    }

    static std::unique_ptr<test::TempDir> dir_;
};

std::unique_ptr<test::TempDir> LengthUnitsTools::dir_;

TEST_F(LengthUnitsTools, TerrainToolsGiveTheSameProductsInFeet) {
    // Ground: the same points are ground with the progressive TIN (the
    // default) and with AMT, as many and point for point. (The progressive
    // TIN once swapped a pair here: its seed cells and the cells that decide
    // which candidates a pass revisits were floored to whole feet, off the
    // metre lattice.)
    for (const char* method : {"ptd", "amt"}) {
        const std::string name = std::string("ground_") + method + ".las";
        run_both("ground", {"--input", "{in}", "--output", "{out:" + name + "}", "--method", method});
        const std::vector<int> ground_m = point_classes(out("m", name));
        const std::vector<int> ground_ft = point_classes(out("ft", name));
        ASSERT_EQ(ground_m.size(), ground_ft.size()) << method;
        std::size_t differ = 0, ground = 0;
        for (std::size_t i = 0; i < ground_m.size(); ++i) {
            differ += ground_m[i] != ground_ft[i];
            ground += ground_m[i] == 2;
        }
        EXPECT_EQ(differ, 0u) << method << ": points classified otherwise in feet, of " << ground_m.size();
        EXPECT_EQ(ground, static_cast<std::size_t>(std::count(ground_ft.begin(), ground_ft.end(), 2))) << method;
        EXPECT_GT(ground, 1000u) << method;
    }

    // DTM at the default 1 m: 1-m cells in the metre file, 3.2808-ft cells in the feet file.
    run_both("dtm", {"--input", "{in}", "--output", "{out:dtm.tif}"});
    // The cell is the single-precision resolution as typed (3.28084).
    EXPECT_NEAR(read_raster(out("ft", "dtm.tif")).gt[1], 1.0 / kFoot, 1e-6);
    // Values within 1 cm: the lattices lie 1.3 cm apart (see above).
    expect_same_raster(out("m", "dtm.tif"), out("ft", "dtm.tif"), kFoot, 0.01, "dtm");

    // Contours: the interval is in the DTM's z unit, so 1 m is 1/0.3048 ft.
    const Captured cm = run_named_tool("contours", {"--input", out("m", "dtm.tif").string(), "--output",
                                              out("m", "contours.geojson").string(), "--interval", "1"});
    const Captured cf = run_named_tool("contours", {"--input", out("ft", "dtm.tif").string(), "--output",
                                              out("ft", "contours.geojson").string(), "--interval",
                                              format_number(1.0 / kFoot)});
    ASSERT_EQ(cm.code, 0) << cm.err;
    ASSERT_EQ(cf.code, 0) << cf.err;
    EXPECT_NE(cf.err.find("in the DTM's z unit (foot)"), std::string::npos) << cf.err;
    EXPECT_EQ(value_after(cm.err, "Contour segments: "), value_after(cf.err, "Contour segments: "));

    // Normalisation: the same heights, in each file's units.
    run_both("normalize", {"--input", "{in}", "--output", "{out:norm.las}", "--max-triangle-edge", "30"});
    const std::vector<double> zm = z_values(out("m", "norm.las"), 1.0);
    const std::vector<double> zf = z_values(out("ft", "norm.las"), kFoot);
    ASSERT_EQ(zm.size(), zf.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < zm.size(); ++i)
        worst = std::max(worst, std::fabs(zm[i] - zf[i]));
    EXPECT_LT(worst, 2.5e-3);

    // The fused terrain pipeline: the same DTM.
    run_both("terrain-pipeline", {"--input", "{in}", "--output-dir", "{out:fused}"});
    expect_same_raster(out("m", "fused") / "stand_DTM.tif", out("ft", "fused") / "stand_DTM.tif", kFoot, 0.01,
                       "terrain-pipeline dtm");

    // The DTM of the catalog pipeline, from the stored classes.
    run_both("catalog-pipeline", {"--input-dir", "{dir}", "--output-dir", "{out:catalog}", "--products", "dtm",
                                  "--ground-method", "existing", "--terrain-cache", "0", "--workers", "1",
                                  "--threads", "1"});
    expect_same_raster(out("m", "catalog") / "Tarvik_FINAL_MERGED_DTM.tif", out("ft", "catalog") / "Tarvik_FINAL_MERGED_DTM.tif", kFoot, 0.01,
                       "catalog-pipeline dtm");
}

TEST_F(LengthUnitsTools, ForestToolsGiveTheSameProductsInFeet) {
    run_both("normalize", {"--input", "{in}", "--output", "{out:heights.las}"});

    // CHM at 0.5 m with the pit-free layers at 0, 2, 5, 10, 15 m.
    run_both("chm", {"--input", "{out:heights.las}", "--output", "{out:chm.tif}", "--method", "pitfree",
                     "--resolution", "0.5"});
    // Returns stored to the millimetre lie on the edges of 0.5 m cells; in
    // feet such a tie may fall to the other cell. At most one cell in a
    // thousand differs so.
    expect_same_raster(out("m", "chm.tif"), out("ft", "chm.tif"), kFoot, 2e-3, "chm", 15);

    // Canopy gaps under 10 m of at least 1 m2: the same gaps, with the table in metres.
    const auto gaps = run_both("canopy-gap", {"--input", "{out:chm.tif}", "--output", "{out:gaps}", "--threshold",
                                              "10", "--min-area", "1"});
    EXPECT_EQ(value_after(gaps[0].out, "gaps="), value_after(gaps[1].out, "gaps="));
    EXPECT_NE(value_after(gaps[0].out, "gaps="), "0");
    EXPECT_NEAR(std::stod(value_after(gaps[1].out, "gap_area_m2=")), std::stod(value_after(gaps[0].out, "gap_area_m2=")),
                1e-3 * std::stod(value_after(gaps[0].out, "gap_area_m2=")));
    {
        const std::vector<std::string> lm = test::lines_of(test::read_text_file(out("m", "gaps") / "canopy_gap_statistics.csv"));
        const std::vector<std::string> lf = test::lines_of(test::read_text_file(out("ft", "gaps") / "canopy_gap_statistics.csv"));
        ASSERT_EQ(lm.size(), lf.size());
        ASSERT_GT(lm.size(), 1u);
        const auto fields = [](const std::string& line) {
            std::vector<double> v;
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = line.find(',', start);
                v.push_back(std::stod(line.substr(start, comma - start)));
                if (comma == std::string::npos)
                    return v;
                start = comma + 1;
            }
        };
        for (std::size_t i = 1; i < lm.size(); ++i) {
            const std::vector<double> a = fields(lm[i]);
            const std::vector<double> b = fields(lf[i]);
            ASSERT_EQ(a.size(), b.size());
            // area_m2, perimeter_m, equivalent_diameter_m, chm_*_m and the threshold in metres.
            for (std::size_t k : {2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 14u})
                EXPECT_NEAR(b[k], a[k], 0.005 * std::max(1.0, std::fabs(a[k]))) << "row " << i << " column " << k;
        }
    }

    // Trees (Li 2012 with its metre defaults): the same trees.
    const auto trees = run_both("trees", {"--input", "{out:heights.las}", "--output", "{out:trees.las}"});
    EXPECT_EQ(value_after(trees[0].err, "Trees="), value_after(trees[1].err, "Trees="));
    EXPECT_GE(std::stoi(value_after(trees[0].err, "Trees=")), 6);

    // Vegetation classification: the same points are vegetation.
    run_both("vegetation-classify", {"--input", "{in}", "--output", "{out:veg.las}"});
    EXPECT_EQ(class_counts(out("m", "veg.las")), class_counts(out("ft", "veg.las")));
}

TEST_F(LengthUnitsTools, PointAndAreaToolsGiveTheSameProductsInFeet) {
    // Homogenize: 2 m cells capped at 3 points a square metre keep the same points.
    const auto thin = run_both("homogenize", {"--input", "{in}", "--output", "{out:thin.las}", "--cell-size", "2",
                                              "--target-density", "3"});
    EXPECT_EQ(value_after(thin[0].out, "kept="), value_after(thin[1].out, "kept="));
    EXPECT_LT(std::stoull(value_after(thin[0].out, "kept=")), std::stoull(value_after(thin[0].out, "input_points=")));

    // Tiles of 25 m with a 5 m buffer: the same tiles with the same points.
    const auto tiles = run_both("tiles", {"--input", "{in}", "--output-dir", "{out:tiles}", "--tile-size", "25",
                                          "--buffer", "5"});
    EXPECT_EQ(value_after(tiles[0].out, "written="), value_after(tiles[1].out, "written="));
    EXPECT_EQ(value_after(tiles[0].out, "written="), "9");

    // Area metrics on a 10 m grid: the same cells, densities per square metre.
    run_both("area-metrics", {"--input-dir", "{dir}", "--output-dir", "{out:area}", "--grid-resolution", "10",
                              "--chm-resolution", "1"});
    const std::vector<std::string> gm = test::lines_of(test::read_text_file(out("m", "area") / "grid_metrics.csv"));
    const std::vector<std::string> gf = test::lines_of(test::read_text_file(out("ft", "area") / "grid_metrics.csv"));
    ASSERT_EQ(gm.size(), gf.size());
    ASSERT_GT(gm.size(), 30u);
    const auto column = [](const std::string& line, std::size_t k) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < k; ++i)
            start = line.find(',', start) + 1;
        return std::stod(line.substr(start, line.find(',', start) - start));
    };
    for (std::size_t i = 1; i < gm.size(); ++i) {
        EXPECT_EQ(column(gm[i], 4), column(gf[i], 4)) << "points of row " << i;
        EXPECT_NEAR(column(gm[i], 5), column(gf[i], 5), 1e-6 * column(gm[i], 5)) << "point_density of row " << i;
    }

    // Plot metrics of one 30 m x 20 m plot on the heights: its area in
    // square metres and its density per square metre in both files.
    for (const char* unit : {"m", "ft"})
        fs::create_directories(out(unit, "plot_heights"));
    run_both("normalize", {"--input", "{in}", "--output", "{out:plot_heights/stand.las}"});
    for (const char* unit : {"m", "ft"}) {
        const double u = unit == std::string("m") ? 1.0 : kFoot;
        const auto corner = [u](double x, double y) {
            return "[" + format_number(x / u) + "," + format_number(y / u) + "]";
        };
        test::write_text_file(out(unit, "plots.geojson"),
                              "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\","
                              "\"properties\":{\"ID\":\"P1\"},\"geometry\":{\"type\":\"Polygon\","
                              "\"coordinates\":[[" + corner(400110.0, 300110.0) + "," + corner(400140.0, 300110.0) +
                                  "," + corner(400140.0, 300130.0) + "," + corner(400110.0, 300130.0) + "," +
                                  corner(400110.0, 300110.0) + "]]}}]}\n");
    }
    run_both("plot-products", {"--input-dir", "{out:plot_heights}", "--shape", "{out:plots.geojson}",
                               "--output-dir", "{out:plots}"});
    const auto plotValue = [](const std::string& unit, const std::string& name) {
        const std::vector<std::string> lines =
            test::lines_of(test::read_text_file(out(unit, "plots") / "plot_cloudmetrics.csv"));
        EXPECT_EQ(lines.size(), 2u) << unit;
        if (lines.size() < 2)
            return std::nan("");
        std::size_t k = 0;
        for (std::size_t start = 0, comma = 0; comma != std::string::npos; start = comma + 1, ++k) {
            comma = lines[0].find(',', start);
            if (lines[0].substr(start, comma - start) == name)
                break;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < k; ++i)
            start = lines[1].find(',', start) + 1;
        return std::stod(lines[1].substr(start, lines[1].find(',', start) - start));
    };
    EXPECT_NEAR(plotValue("m", "polygon_area"), 600.0, 1e-6);
    EXPECT_NEAR(plotValue("ft", "polygon_area"), 600.0, 1e-3);
    EXPECT_NEAR(plotValue("ft", "point_density"), plotValue("m", "point_density"), 1e-6 * plotValue("m", "point_density"));
    EXPECT_GT(plotValue("m", "point_density"), 1.0);
}

TEST_F(LengthUnitsTools, LengthsInTheFilesUnitsAreTakenAsTheyAre) {
    // 3.28084 ft given in feet is the 1 m the metre run takes by default.
    const Captured feet = run_named_tool("dtm", {"--input", input("ft").string(), "--output", out("ft", "dtm_ft.tif").string(),
                                           "--resolution", format_number(1.0 / kFoot), "--length-units", "file"});
    ASSERT_EQ(feet.code, 0) << feet.err;
    EXPECT_NE(feet.err.find("lengths given in the file's units (foot), used as they are"), std::string::npos)
        << feet.err;
    const Captured metres = run_named_tool("dtm", {"--input", input("m").string(), "--output", out("m", "dtm_m.tif").string()});
    ASSERT_EQ(metres.code, 0) << metres.err;
    expect_same_raster(out("m", "dtm_m.tif"), out("ft", "dtm_ft.tif"), kFoot, 0.01, "dtm in file units");

    const Captured refused = run_named_tool("dtm", {"--input", input("ft").string(), "--length-units", "feet"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--length-units"), std::string::npos) << refused.err;
}

// The unit factor comes from the CRS: international and US survey feet differ.
TEST(LengthConversion, FactorsComeFromTheCrsUnits) {
    struct Case {
        const char* crs;
        double unit_m;
    };
    const Case cases[] = {
        {"EPSG:2992", 0.3048},          // international foot
        {"EPSG:2285", 1200.0 / 3937.0}, // US survey foot
        {"EPSG:2991", 1.0},
        {"", 1.0}, // no CRS counts as metres
    };
    for (const Case& c : cases) {
        const LengthConversion l = crs_length_conversion(c.crs, LengthUnits::Metres);
        EXPECT_NEAR(l.horizontal, 1.0 / c.unit_m, 1e-12) << c.crs;
        EXPECT_NEAR(l.vertical, 1.0 / c.unit_m, 1e-12) << c.crs;
        EXPECT_NEAR(l.area(1.0), 1.0 / (c.unit_m * c.unit_m), 1e-12) << c.crs;
        EXPECT_NEAR(l.x_metres(l.x(2.0)), 2.0, 1e-12) << c.crs;
        const LengthConversion same = crs_length_conversion(c.crs, LengthUnits::File);
        EXPECT_TRUE(same.identity()) << c.crs;
        EXPECT_NEAR(same.x_metres(1.0), c.unit_m, 1e-12) << c.crs;
    }
    // Metres across, feet up: heights take the vertical unit alone.
    CoordinateUnits mixed;
    mixed.vertical_m = kFoot;
    mixed.vertical_name = "foot";
    const LengthConversion m = length_conversion(mixed, LengthUnits::Metres);
    EXPECT_DOUBLE_EQ(m.x(2.0), 2.0);
    EXPECT_NEAR(m.z(2.0), 2.0 / kFoot, 1e-12);
    EXPECT_NE(m.describe().find("metre, z in foot"), std::string::npos) << m.describe();
}

} // namespace
} // namespace tarvik
