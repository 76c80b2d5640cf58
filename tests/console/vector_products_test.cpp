// Every vector product of the console tools, made from cuts of real files as a
// user makes them (ground, normalize, dtm and chm first), opened through OGR:
// each feature valid by GEOS, none empty or degenerate, each layer in the
// source's CRS.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "cli/cli_test_util.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/vector_import.h"
#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::CommandLine;

// A rectangle of a source, in its own units, written as a LAZ of its own.
void write_cut(const fs::path& source, const fs::path& cut, double min_x, double min_y, double max_x,
               double max_y) {
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(source, header, points);
    std::vector<las::LasPoint> kept;
    header.legacy_points_by_return = {};
    bool first = true;
    for (const las::LasPoint& p : points) {
        const double x = p.x * header.scale_x + header.offset_x;
        const double y = p.y * header.scale_y + header.offset_y;
        const double z = p.z * header.scale_z + header.offset_z;
        if (x < min_x || x >= max_x || y < min_y || y >= max_y)
            continue;
        kept.push_back(p);
        if (first) {
            header.min_x = header.max_x = x;
            header.min_y = header.max_y = y;
            header.min_z = header.max_z = z;
            first = false;
        }
        header.min_x = std::min(header.min_x, x);
        header.max_x = std::max(header.max_x, x);
        header.min_y = std::min(header.min_y, y);
        header.max_y = std::max(header.max_y, y);
        header.min_z = std::min(header.min_z, z);
        header.max_z = std::max(header.max_z, z);
        const int r = std::clamp<int>(p.return_number, 1, 5);
        ++header.legacy_points_by_return[static_cast<std::size_t>(r - 1)];
    }
    header.legacy_point_count = static_cast<std::uint32_t>(kept.size());
    ASSERT_GT(kept.size(), 1000u) << source;
    test::write_las_file(cut, header, kept, true);
}

// Runs the built console program as a user does; its output streams land in
// `logs`.
test::ProgramRun run_tool(const std::vector<std::string>& args, const fs::path& logs) {
    fs::create_directories(logs);
    return test::run_program(args, logs);
}

// A square plot in the middle of the cut, in a GeoJSON without a CRS: the
// plot products take the cloud's.
void write_plot(double cx, double cy, double half, const fs::path& path) {
    const auto corner = [](double x, double y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; };
    test::write_text_file(path, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"Id":1},)"
                                R"("geometry":{"type":"Polygon","coordinates":[[)" +
                                    corner(cx - half, cy - half) + "," + corner(cx + half, cy - half) + "," +
                                    corner(cx + half, cy + half) + "," + corner(cx - half, cy + half) + "," +
                                    corner(cx - half, cy - half) + "]]}}]}");
}

// The horizontal part of a CRS: vector products carry x and y only.
OGRSpatialReference horizontal(const OGRSpatialReference& srs) {
    OGRSpatialReference copy(srs);
    if (copy.IsCompound())
        copy.StripVertical();
    return copy;
}

std::string proj_text(const OGRSpatialReference& srs) {
    char* text = nullptr;
    std::string result;
    if (srs.exportToProj4(&text) == OGRERR_NONE && text != nullptr)
        result = text;
    CPLFree(text);
    return result;
}

// The same CRS for the product's coordinates: equivalent to PROJ, or one
// that puts the point (x, y) of the source within a thousandth of a unit of
// where the source's CRS puts it (GDAL reads the Autzen datum back under its
// EPSG name, and a GeoTIFF of it as the EPSG entry whose false easting differs
// by 1.6 micrometres).
bool same_crs(const OGRSpatialReference& read, const OGRSpatialReference& source, double x, double y) {
    const char* criteria[] = {"CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS", nullptr};
    if (read.IsSame(&source, criteria))
        return true;
    OGRSpatialReference from(source);
    OGRSpatialReference to(read);
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformation* transform = OGRCreateCoordinateTransformation(&from, &to);
    if (transform == nullptr)
        return false;
    double tx = x, ty = y;
    const bool done = transform->Transform(1, &tx, &ty) != FALSE;
    OGRCoordinateTransformation::DestroyCT(transform);
    return done && std::fabs(tx - x) < 1e-3 && std::fabs(ty - y) < 1e-3;
}

// Every layer of the file: a CRS equal to the source's, and every feature
// valid, not empty and of some length or area.
void expect_gis_ready(const fs::path& product, const OGRSpatialReference& source_crs, double x, double y,
                      const std::string& name) {
    SCOPED_TRACE(name + ": " + product.filename().string());
    GDALDatasetH dataset =
        GDALOpenEx(product.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    ASSERT_NE(dataset, nullptr);
    std::size_t features = 0;
    for (int l = 0; l < GDALDatasetGetLayerCount(dataset); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(dataset, l);
        OGRSpatialReferenceH crs = OGR_L_GetSpatialRef(layer);
        ASSERT_NE(crs, nullptr) << "layer without a CRS";
        const OGRSpatialReference expected = horizontal(source_crs);
        const OGRSpatialReference read = horizontal(*OGRSpatialReference::FromHandle(crs));
        EXPECT_TRUE(same_crs(read, expected, x, y)) << "read as " << proj_text(read) << ", not " << proj_text(expected);
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            ++features;
            OGRGeometryH g = OGR_F_GetGeometryRef(feature);
            const GIntBig fid = OGR_F_GetFID(feature);
            EXPECT_NE(g, nullptr) << fid;
            if (g != nullptr) {
                EXPECT_FALSE(OGR_G_IsEmpty(g)) << fid;
                EXPECT_TRUE(OGR_G_IsValid(g)) << fid;
                const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(g));
                if (type == wkbLineString) {
                    EXPECT_GE(OGR_G_GetPointCount(g), 2) << fid;
                    EXPECT_GT(OGR_G_Length(g), 0.0) << fid;
                    for (int i = 1; i < OGR_G_GetPointCount(g); ++i)
                        EXPECT_FALSE(OGR_G_GetX(g, i) == OGR_G_GetX(g, i - 1) &&
                                     OGR_G_GetY(g, i) == OGR_G_GetY(g, i - 1))
                            << fid << ": repeated vertex " << i;
                } else {
                    EXPECT_TRUE(type == wkbPolygon || type == wkbMultiPolygon) << fid;
                    EXPECT_GT(OGR_G_Area(g), 0.0) << fid;
                }
            }
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(dataset);
    EXPECT_GT(features, 0u);
}

struct SourceCase {
    const char* name;
    const char* file;
    double min_x, min_y, max_x, max_y; // the cut, in the file's units
    const char* interval;              // contour interval
};

TEST(VectorProducts, EveryToolWritesValidFeaturesInTheSourcesCrs) {
    // MixedConifer (EPSG code in GeoTIFF keys), bcts (EPSG code with a
    // vertical CRS) and Autzen (a WKT no EPSG entry matches, in feet).
    const SourceCase cases[] = {
        {"MixedConifer", "MixedConifer.laz", 481270.0, 3812930.0, 481340.0, 3813000.0, "0.05"},
        {"bcts_1", "bcts/bcts_1.laz", 885070.0, 629260.0, 885150.0, 629340.0, "1"},
        {"autzen_trim", "autzen_trim.laz", 636350.0, 849050.0, 636750.0, 849350.0, "1"},
    };
    register_ogr_drivers();
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TARVIK_REQUIRE_SHARED_FILE(source, c.file);
        test::TempDir dir;
        const fs::path cut = dir / "cut.laz";
        write_cut(source, cut, c.min_x, c.min_y, c.max_x, c.max_y);
        OGRSpatialReference source_crs;
        ASSERT_EQ(source_crs.SetFromUserInput(las_path_crs_text(source).c_str()), OGRERR_NONE);

        const auto step = [&](const std::vector<std::string>& words) {
            const test::ProgramRun run = run_tool(words, dir / "logs");
            EXPECT_EQ(run.code, 0) << words[1] << ": " << run.err;
            return run;
        };
        const std::string ground = (dir / "ground.laz").string();
        const std::string normalized = (dir / "normalized.laz").string();
        const std::string dtm = (dir / "dtm.tif").string();
        const std::string chm = (dir / "chm.tif").string();
        step({"--tool", "ground", "--input", cut.string(), "--output", ground});
        step({"--tool", "normalize", "--input", ground, "--output", normalized});
        step({"--tool", "dtm", "--input", ground, "--output", dtm});
        step({"--tool", "chm", "--input", normalized, "--output", chm});

        const fs::path crowns = dir / "crowns.geojson";
        const fs::path table = dir / "trees.csv";
        const test::ProgramRun trees = step({"--tool", "trees", "--input", normalized, "--metrics-csv",
                                             table.string(), "--crowns-geojson", crowns.string()});
        // Both counts and why they differ: a segment too small to measure, a
        // crown without area.
        EXPECT_NE(trees.err.find("\nTrees measured: "), std::string::npos) << trees.err;
        EXPECT_NE(trees.err.find("\nCrown polygons: "), std::string::npos) << trees.err;
        // The measurement builds no crown shape here: volume and surface are
        // empty cells, never a 0 m3 crown.
        const std::vector<std::string> rows = test::lines_of(test::read_text_file(table));
        ASSERT_GT(rows.size(), 1u);
        for (std::size_t r = 1; r < rows.size(); ++r)
            EXPECT_NE(rows[r].find(",,"), std::string::npos) << rows[r];

        const fs::path contours = dir / "contours.geojson";
        step({"--tool", "contours", "--input", dtm, "--output", contours.string(), "--interval", c.interval});
        const fs::path gaps = dir / "gaps";
        step({"--tool", "canopy-gap", "--input", chm, "--output", gaps.string()});
        const fs::path folder = dir / "in";
        fs::create_directories(folder);
        fs::copy_file(normalized, folder / "plot_cloud.laz");
        write_plot((c.min_x + c.max_x) / 2, (c.min_y + c.max_y) / 2, (c.max_x - c.min_x) / 5, dir / "plot.geojson");
        const fs::path plots = dir / "plots";
        step({"--tool", "plot-products", "--input-dir", folder.string(), "--shape", (dir / "plot.geojson").string(),
              "--output-dir", plots.string()});

        std::vector<fs::path> products = {crowns, contours, gaps / "canopy_gaps.gpkg",
                                          plots / "plot_cloudmetrics.geojson"};
        // The other segmentation methods share the crown writer; one cloud
        // shows their crowns too.
        if (&c == &cases[0]) {
            for (const char* method : {"silva2016", "dalponte2016", "ams3d"}) {
                const fs::path path = dir / (std::string(method) + "_crowns.geojson");
                step({"--tool", "trees", "--method", method, "--input", normalized, "--output",
                      (dir / (std::string(method) + ".laz")).string(), "--crowns-geojson", path.string()});
                products.push_back(path);
            }
        }
        for (const fs::path& product : products)
            expect_gis_ready(product, source_crs, (c.min_x + c.max_x) / 2, (c.min_y + c.max_y) / 2, c.name);
    }
}

} // namespace
} // namespace tarvik
