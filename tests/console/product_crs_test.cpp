// Every georeferenced product of the console tools carries the CRS of its
// source: each tool run on two real clouds (one with an EPSG code in GeoTIFF
// keys, one with a WKT record beside them), every raster, vector and LAS/LAZ
// file it wrote read back through GDAL, OGR or the header. A source without a
// CRS gives products without one and a warning line.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_test_util.h"
#include "pointcloud/las_header_cache.h"
#include "program_run.h"
#include "support/bcts_strip.h"
#include "support/product_crs.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;

// Runs the built console program as a user does; its output streams land in
// `logs`.
ProgramRun run_tool(const std::vector<std::string>& args, const fs::path& logs) {
    fs::create_directories(logs);
    return test::run_program(args, logs);
}

// A square plot in the middle of the cloud, in a GeoJSON without a CRS: the
// plot products then take the cloud's.
void write_plot(const fs::path& source, const fs::path& path) {
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(source, info, error)) << error;
    const double cx = (info.min_x + info.max_x) / 2.0;
    const double cy = (info.min_y + info.max_y) / 2.0;
    auto corner = [](double x, double y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; };
    test::write_text_file(path, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"Id":1},)"
                                R"("geometry":{"type":"Polygon","coordinates":[[)" +
                                    corner(cx - 10, cy - 10) + "," + corner(cx + 10, cy - 10) + "," +
                                    corner(cx + 10, cy + 10) + "," + corner(cx - 10, cy + 10) + "," +
                                    corner(cx - 10, cy - 10) + "]]}}]}");
}

struct ToolRun {
    const char* tool;
    std::vector<std::string> args;
    std::vector<fs::path> products; // must exist after the run
};

// One run of every tool that writes a georeferenced product, with small
// options; later runs read the DTM and CHM of earlier ones.
std::vector<ToolRun> tool_runs(const fs::path& source, const fs::path& in, const fs::path& out) {
    const std::string src = source.string();
    const std::string stem = source.stem().string();
    auto o = [&](const std::string& name) { return (out / name).string(); };
    return {
        {"dtm", {"--tool", "dtm", "--input", src, "--output", o("dtm.tif"), "--resolution", "2"}, {out / "dtm.tif"}},
        {"chm", {"--tool", "chm", "--input", src, "--output", o("chm.tif"), "--resolution", "2"}, {out / "chm.tif"}},
        {"chm folder",
         {"--tool", "chm", "--input-dir", in.string(), "--output-dir", o("chm_dir"), "--method", "p2r", "--resolution",
          "2"},
         {out / "chm_dir" / "CHM_p2r.tif"}},
        {"hillshade", {"--tool", "hillshade", "--input", o("dtm.tif"), "--output", o("hillshade.tif")},
         {out / "hillshade.tif"}},
        {"slope", {"--tool", "slope", "--input", o("dtm.tif"), "--output", o("slope.tif")}, {out / "slope.tif"}},
        {"aspect", {"--tool", "aspect", "--input", o("dtm.tif"), "--output", o("aspect.tif")}, {out / "aspect.tif"}},
        {"contours",
         {"--tool", "contours", "--input", o("dtm.tif"), "--output", o("contours.geojson"), "--interval", "5"},
         {out / "contours.geojson"}},
        {"canopy-gap", {"--tool", "canopy-gap", "--input", o("chm.tif"), "--output", o("gaps")},
         {out / "gaps" / "canopy_gap_ids.tif", out / "gaps" / "canopy_gaps.gpkg"}},
        {"trees",
         {"--tool", "trees", "--method", "dalponte2016", "--input", src, "--output", o("trees.laz"),
          "--crowns-geojson", o("crowns.geojson")},
         {out / "trees.laz", out / "crowns.geojson"}},
        {"ground", {"--tool", "ground", "--input", src, "--output", o("ground.laz"), "--method", "pmf"},
         {out / "ground.laz"}},
        {"normalize", {"--tool", "normalize", "--input", src, "--output", o("normalized.laz")},
         {out / "normalized.laz"}},
        {"terrain-pipeline",
         {"--tool", "terrain-pipeline", "--input", src, "--output-dir", o("pipeline"), "--resolution", "2"},
         {out / "pipeline" / (stem + "_DTM.tif"), out / "pipeline" / (stem + "_normalized.laz")}},
        {"catalog-pipeline",
         {"--tool", "catalog-pipeline", "--input-dir", in.string(), "--output-dir", o("catalog"), "--products",
          "terrain", "--ground-method", "existing", "--keep-dtm-tiles", "1", "--resolution", "2"},
         {out / "catalog" / "Tarvik_FINAL_MERGED_DTM.tif", out / "catalog" / "dtm_tiles" / (stem + "_DTM.tif"),
          out / "catalog" / "normalized" / (stem + "_normalized.laz")}},
        {"area-metrics",
         {"--tool", "area-metrics", "--input-dir", in.string(), "--output-dir", o("area"), "--chm-method", "p2r",
          "--chm-resolution", "2", "--grid-resolution", "20", "--grid-rasters", "1"},
         {out / "area" / "CHM_p2r.tif", out / "area" / "grid_zmax.tif", out / "area" / "grid_point_density.tif"}},
        // Plot metrics count heights above ground: the catalog run's normalised tile.
        {"plot-products",
         {"--tool", "plot-products", "--input-dir", (out / "catalog" / "normalized").string(), "--shape",
          (out / "plot.geojson").string(), "--output-dir", o("plots")},
         {out / "plots" / "plot_cloudmetrics.geojson"}},
        {"homogenize",
         {"--tool", "homogenize", "--input", src, "--output", o("homogenized.laz"), "--target-density", "2"},
         {out / "homogenized.laz"}},
        {"merge", {"--tool", "merge", "--input", src, "--output", o("merged.laz")}, {out / "merged.laz"}},
        {"tiles", {"--tool", "tiles", "--input", src, "--output-dir", o("tiles"), "--tile-size", "100"}, {}},
        {"vegetation-classify", {"--tool", "vegetation-classify", "--input", src, "--output", o("vegetation.laz")},
         {out / "vegetation.laz"}},
    };
}

bool is_georeferenced_product(const fs::path& path) {
    static const char* const kExtensions[] = {".tif", ".laz", ".las", ".geojson", ".gpkg"};
    const std::string extension = path.extension().string();
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&](const char* e) { return extension == e; });
}

TEST(ProductCrs, EveryToolsProductsCarryTheSourcesEpsgCode) {
    struct Source {
        const char* name;
        int epsg;
        bool inStrip; // read as its part of the narrow strip across the four bcts tiles
    };
    // bcts_1's part of the narrow strip keeps its header and CRS records on a
    // fraction of its points.
    const Source sources[] = {{"MixedConifer.laz", 26912, false}, {"bcts/bcts_1.laz", 3005, true}};
    for (const Source& s : sources) {
        TARVIK_REQUIRE_SHARED_FILE(shared, s.name);
        const fs::path source = s.inStrip ? test::shared_bcts_narrow_strip() / "bcts_1.las" : shared;
        SCOPED_TRACE(s.name);
        ASSERT_EQ(test::product_epsg(source), s.epsg);
        test::TempDir dir;
        // The tools read a copy in a folder holding only this cloud: indexes
        // they build beside their input never reach the shared data.
        const fs::path in = dir / "in";
        const fs::path out = dir / "out";
        fs::create_directories(in);
        fs::create_directories(out);
        const fs::path copy = in / source.filename();
        fs::copy_file(source, copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
        write_plot(copy, out / "plot.geojson");

        for (const ToolRun& run : tool_runs(copy, in, out)) {
            SCOPED_TRACE(run.tool);
            const ProgramRun result = run_tool(run.args, dir / "logs");
            ASSERT_EQ(result.code, 0) << result.err;
            EXPECT_EQ(result.err.find("declares no coordinate system"), std::string::npos) << result.err;
            for (const fs::path& product : run.products)
                EXPECT_TRUE(fs::is_regular_file(product)) << product;
        }
        std::size_t checked = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
            if (!entry.is_regular_file() || !is_georeferenced_product(entry.path()) ||
                entry.path() == out / "plot.geojson")
                continue;
            ++checked;
            EXPECT_EQ(test::product_epsg(entry.path()), s.epsg) << entry.path();
        }
        EXPECT_GE(checked, 30u);
    }
}

TEST(ProductCrs, ASourceWithoutACrsGivesProductsWithoutOneAndAWarning) {
    test::TempDir dir;
    const fs::path source = dir / "plain.las";
    test::write_patch(source);
    ASSERT_EQ(test::product_epsg(source), 0);
    const fs::path chm = dir / "chm.tif";
    const ProgramRun made =
        run_tool({"--tool", "chm", "--input", source.string(), "--output", chm.string()}, dir / "logs");
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.err.find("WARNING: " + source.string() + " declares no coordinate system"), std::string::npos)
        << made.err;
    EXPECT_EQ(test::product_epsg(chm), 0);

    const fs::path slope = dir / "slope.tif";
    const ProgramRun derived =
        run_tool({"--tool", "slope", "--input", chm.string(), "--output", slope.string()}, dir / "logs");
    ASSERT_EQ(derived.code, 0) << derived.err;
    EXPECT_NE(derived.err.find("WARNING: " + chm.string() + " declares no coordinate system"), std::string::npos)
        << derived.err;
    EXPECT_EQ(test::product_epsg(slope), 0);
}

} // namespace
} // namespace tarvik
