#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>

#include "export_test_util.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_tiles.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "vector_test_util.h"

namespace tarvik {
namespace {

using test::FixtureLayer;
using test::write_vector_fixture;

// ---- crs_identify ------------------------------------------------------------

TEST(CrsIdentify, LabelsCodesWithTheirOwnAuthority) {
    register_ogr_drivers();
    EXPECT_EQ(crs_identify("EPSG:26910"), "EPSG:26910 (NAD83 / UTM zone 10N)");
    // A WKT without an authority node is identified by its content.
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32633), OGRERR_NONE);
    utm.StripVertical();
    char* wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    std::string plain = wkt;
    CPLFree(wkt);
    EXPECT_EQ(crs_identify(plain).rfind("EPSG:32633 (", 0), 0u) << crs_identify(plain);
    // An ESRI code is not an EPSG code.
    const std::string esri = crs_identify("ESRI:102039");
    EXPECT_EQ(esri.rfind("ESRI:102039 (", 0), 0u) << esri;
}

TEST(CrsIdentify, GivesTheNameWithoutACodeAndNothingForNonsense) {
    const std::string proj = "+proj=tmerc +lat_0=0 +lon_0=16.3 +k=0.9996 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m";
    OGRSpatialReference srs;
    ASSERT_EQ(srs.SetFromUserInput(proj.c_str()), OGRERR_NONE);
    ASSERT_NE(srs.GetName(), nullptr);
    EXPECT_EQ(crs_identify(proj), srs.GetName());
    EXPECT_EQ(crs_identify(""), "");
    EXPECT_EQ(crs_identify("nonsense"), "");
    // Outside texts never make GDAL read a file.
    test::TempDir dir;
    const auto prj = dir / "utm.prj";
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(26910), OGRERR_NONE);
    char* wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    test::write_text_file(prj, wkt);
    CPLFree(wkt);
    EXPECT_EQ(crs_identify(prj.string()), "");
}

// ---- geojson_crs_member ------------------------------------------------------

TEST(GeoJsonCrsMember, NamesTheEpsgCodeOfCodesAndOfCodelessTexts) {
    const auto member = [](const std::string& code) {
        return R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::)" + code + R"("}},)";
    };
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(26912), OGRERR_NONE);
    char* wkt = nullptr;
    ASSERT_EQ(utm.exportToWkt(&wkt), OGRERR_NONE);
    const std::string utm_wkt = wkt;
    CPLFree(wkt);
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"EPSG:26912", member("26912")},
        {utm_wkt, member("26912")},
        // GeoJSON without the member already means WGS 84.
        {"EPSG:4326", ""},
        // A code of another authority keeps its authority.
        {"ESRI:102039", R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:ESRI::102039"}},)"},
        {"", ""},
        {"nonsense", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(geojson_crs_member(c.text), c.expected) << c.text;
}

TEST(GeoJsonCrsMember, EsriWktOfALasFileGetsItsEquivalentCode) {
    // The file's WKT (NAD83_2011_Nebraska_ft, written by ESRI software) names
    // no code; the header summary shows EPSG:6880 for it, and vector products
    // of the file must say the same.
    TARVIK_REQUIRE_SHARED_FILE(source, "file_with_both_wkt_and_geotiff_vlrs.las");
    const test::LasContent in = test::read_las_file(source);
    const std::string text = las_file_crs_text(in.header);
    ASSERT_EQ(text, las::wkt_text(in.header));
    EXPECT_EQ(geojson_crs_member(text), R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::6880"}},)");
}

// What a GeoJSON reader takes the member for: the CRS GDAL opens a collection
// carrying it in, as it does for any GeoJSON product.
TEST(GeoJsonCrsMember, GdalOpensTheCollectionInTheSourcesCrs) {
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    TARVIK_REQUIRE_SHARED_FILE(bcts, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(conifer, "MixedConifer.laz");
    test::TempDir dir;
    register_ogr_drivers();
    int index = 0;
    // The Autzen WKT is a user-defined Lambert projection in feet that no
    // database entry matches: without its WKT in the member, GDAL would take
    // the collection for WGS 84.
    for (const std::filesystem::path& source : {autzen, bcts, conifer}) {
        const std::string crs = las_path_crs_text(source);
        ASSERT_FALSE(crs.empty()) << source;
        const std::filesystem::path path = dir / ("c" + std::to_string(index++) + ".geojson");
        const std::string member = geojson_crs_member(crs);
        ASSERT_FALSE(member.empty()) << source;
        test::write_text_file(path, R"({"type":"FeatureCollection",)" + member +
                                        R"("features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1,2]}}]})");
        GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        ASSERT_NE(dataset, nullptr) << source;
        OGRSpatialReferenceH read = OGR_L_GetSpatialRef(GDALDatasetGetLayer(dataset, 0));
        ASSERT_NE(read, nullptr) << source;
        // The same CRS for the file's coordinates: its centre stays where it
        // is (GDAL reads the Autzen datum back under its EPSG name, so an
        // equivalence test of the definitions would fail on the name alone).
        OGRSpatialReference expected;
        ASSERT_EQ(expected.SetFromUserInput(crs.c_str()), OGRERR_NONE) << source;
        expected.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        OGRSpatialReference opened(*OGRSpatialReference::FromHandle(read));
        opened.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        EXPECT_FALSE(opened.IsGeographic()) << source;
        LasHeaderInfo info;
        std::string error;
        ASSERT_TRUE(read_las_header(source, info, error)) << error;
        double x = (info.min_x + info.max_x) / 2, y = (info.min_y + info.max_y) / 2;
        OGRCoordinateTransformation* transform = OGRCreateCoordinateTransformation(&expected, &opened);
        ASSERT_NE(transform, nullptr) << source << ": " << member;
        EXPECT_TRUE(transform->Transform(1, &x, &y)) << source;
        OGRCoordinateTransformation::DestroyCT(transform);
        EXPECT_NEAR(x, (info.min_x + info.max_x) / 2, 1e-3) << source << ": " << member;
        EXPECT_NEAR(y, (info.min_y + info.max_y) / 2, 1e-3) << source << ": " << member;
        GDALClose(dataset);
    }
}

// ---- reproject_raster --------------------------------------------------------

// A 64 x 64 checkerboard of 8-pixel squares (values 10 and 200) in UTM 10N.
void write_checkerboard(const std::filesystem::path& path) {
    register_ogr_drivers();
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    ASSERT_NE(gtiff, nullptr);
    GdalDatasetCloser ds(GDALCreate(gtiff, path.c_str(), 64, 64, 1, GDT_Byte, nullptr));
    ASSERT_TRUE(ds);
    double transform[6] = {500000.0, 2.0, 0.0, 4000128.0, 0.0, -2.0};
    ASSERT_EQ(GDALSetGeoTransform(ds.get(), transform), CE_None);
    OGRSpatialReference utm;
    ASSERT_EQ(utm.importFromEPSG(32610), OGRERR_NONE);
    ASSERT_EQ(GDALSetSpatialRef(ds.get(), OGRSpatialReference::ToHandle(&utm)), CE_None);
    std::vector<unsigned char> pixels(64 * 64);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            pixels[r * 64 + c] = ((r / 8 + c / 8) % 2 == 0) ? 10 : 200;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Write, 0, 0, 64, 64, pixels.data(), 64, 64, GDT_Byte,
                           0, 0),
              CE_None);
}

std::set<int> raster_values(GDALDatasetH ds) {
    const int w = GDALGetRasterXSize(ds);
    const int h = GDALGetRasterYSize(ds);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h);
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, w, h, pixels.data(), w, h, GDT_Byte, 0, 0),
              CE_None);
    return {pixels.begin(), pixels.end()};
}

TEST(ReprojectRaster, ResamplingIndexIsClampedToFourMethods) {
    const std::vector<std::pair<int, GDALResampleAlg>> cases = {
        {-1, GRA_NearestNeighbour}, {0, GRA_NearestNeighbour}, {1, GRA_Bilinear},
        {2, GRA_Cubic},             {3, GRA_Lanczos},          {7, GRA_Lanczos},
    };
    for (const auto& [index, expected] : cases)
        EXPECT_EQ(raster_resampling_for_index(index), expected) << index;
}

TEST(ReprojectRaster, WritesATiledDeflateGeoTiffInTheTargetCrs) {
    test::TempDir dir;
    const auto source = dir / "utm.tif";
    write_checkerboard(source);
    const auto output = dir / "wgs.tif";
    std::string error;
    ASSERT_TRUE(reproject_raster(source, output, "EPSG:32610", "EPSG:4326", error, -1)) << error;

    GdalDatasetCloser out(GDALOpen(output.c_str(), GA_ReadOnly));
    ASSERT_TRUE(out);
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(out.get())), "GTiff");
    const char* compression = GDALGetMetadataItem(out.get(), "COMPRESSION", "IMAGE_STRUCTURE");
    ASSERT_NE(compression, nullptr);
    EXPECT_STREQ(compression, "DEFLATE");
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(GDALGetRasterBand(out.get(), 1), &block_x, &block_y);
    EXPECT_EQ(block_x, 256);
    EXPECT_EQ(block_y, 256);
    OGRSpatialReference wgs;
    ASSERT_EQ(wgs.importFromEPSG(4326), OGRERR_NONE);
    const OGRSpatialReferenceH written = GDALGetSpatialRef(out.get());
    ASSERT_NE(written, nullptr);
    const char* const ignore_axes[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    EXPECT_TRUE(OGRSpatialReference::FromHandle(written)->IsSame(&wgs, ignore_axes));
    // Nearest neighbour only copies source values (0 is the fill outside).
    for (int v : raster_values(out.get()))
        EXPECT_TRUE(v == 10 || v == 200 || v == 0) << v;

    // Lanczos (index 7 is clamped to it) blends across the square edges, and an
    // empty source CRS means the raster's own.
    const auto smooth = dir / "smooth.tif";
    ASSERT_TRUE(reproject_raster(source, smooth, "", "EPSG:4326", error, 7)) << error;
    GdalDatasetCloser blended(GDALOpen(smooth.c_str(), GA_ReadOnly));
    ASSERT_TRUE(blended);
    const std::set<int> values = raster_values(blended.get());
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 20 && v < 190; }));
    // Nothing but the outputs was left in the folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 3u);
}

TEST(ReprojectRaster, FailuresLeaveAnEarlierOutputUntouched) {
    test::TempDir dir;
    const auto source = dir / "utm.tif";
    write_checkerboard(source);
    const auto output = dir / "out.tif";
    test::write_text_file(output, "earlier");
    struct Case {
        std::filesystem::path source;
        std::string source_crs, target_crs, message;
    };
    const std::vector<Case> cases = {
        {dir / "absent.tif", "EPSG:32610", "EPSG:4326", "Could not open the source raster."},
        {source, "EPSG:32610", "nonsense", "Source or target CRS is not recognized."},
        {source, "nonsense", "EPSG:4326", "Source or target CRS is not recognized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string error;
        EXPECT_FALSE(reproject_raster(c.source, output, c.source_crs, c.target_crs, error, 0));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(test::read_text_file(output) == "earlier");
    }
    std::string error;
    ASSERT_TRUE(reproject_raster(source, output, "EPSG:32610", "EPSG:3857", error, 1)) << error;
    GdalDatasetCloser replaced(GDALOpen(output.c_str(), GA_ReadOnly));
    EXPECT_TRUE(replaced);
}

// ---- reproject_vector --------------------------------------------------------

std::vector<FixtureLayer> utm_layers() {
    return {{"plots", "EPSG:32610", wkbPoint, {{"plot_id"}, {"description_of_plot"}},
             {{"POINT (500000 4000000)", {{"plot_id", "P1"}, {"description_of_plot", "open"}}},
              {"POINT (500250 4000500)", {{"plot_id", "P2"}, {"description_of_plot", "dense"}}}}},
            {"stands", "EPSG:32610", wkbPolygon, {{"name"}},
             {{"POLYGON ((500000 4000000, 500100 4000000, 500100 4000100, 500000 4000000))", {{"name", "S1"}}}}}};
}

TEST(ReprojectVector, TransformsEveryFeatureOfEveryLayerIntoAGeoPackage) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.gpkg";
    write_vector_fixture(source, "GPKG", utm_layers());
    const auto output = dir / "out.gpkg";
    test::write_text_file(output, "an earlier output");
    std::string error;
    ASSERT_TRUE(reproject_vector(source, output, "", "EPSG:4326", error)) << error;

    VectorImport original;
    VectorImport moved;
    ASSERT_TRUE(load_vector_features(source, "", original, error)) << error;
    ASSERT_TRUE(load_vector_features(output, "", moved, error)) << error;
    ASSERT_EQ(moved.parts.size(), original.parts.size());
    for (std::size_t i = 0; i < moved.parts.size(); ++i) {
        EXPECT_EQ(moved.parts[i].name, original.parts[i].name);
        EXPECT_EQ(moved.parts[i].attributes, original.parts[i].attributes);
        ASSERT_EQ(moved.parts[i].points.size(), original.parts[i].points.size());
        for (std::size_t k = 0; k < moved.parts[i].points.size(); ++k) {
            VectorVertex v = original.parts[i].points[k];
            ASSERT_TRUE(test::ogr_transform("EPSG:32610", "EPSG:4326", v.x, v.y, v.z));
            EXPECT_NEAR(moved.parts[i].points[k].x, v.x, 1e-9);
            EXPECT_NEAR(moved.parts[i].points[k].y, v.y, 1e-9);
        }
    }
    GdalDatasetCloser out(GDALOpenEx(output.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(GDALDatasetGetLayerCount(out.get()), 2);
    EXPECT_STREQ(OGR_L_GetName(GDALDatasetGetLayer(out.get(), 1)), "stands");
}

TEST(ReprojectVector, ChoosesTheFormatByExtensionInAnyCaseAndRefusesOthers) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.gpkg";
    std::vector<FixtureLayer> one = utm_layers();
    one.resize(1);
    write_vector_fixture(source, "GPKG", one);
    struct Case {
        std::string file;
        const char* driver; // null: refused
    };
    const std::vector<Case> cases = {
        {"a.gpkg", "GPKG"}, {"b.Gpkg", "GPKG"}, {"c.GPKG", "GPKG"},
        {"d.shp", "ESRI Shapefile"}, {"e.SHP", "ESRI Shapefile"},
        {"f.geojson", nullptr}, {"g", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto output = dir / c.file;
        std::string error;
        const bool ok = reproject_vector(source, output, "EPSG:32610", "EPSG:3857", error);
        if (c.driver == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("Unsupported vector output format"), std::string::npos) << error;
            EXPECT_FALSE(std::filesystem::exists(output));
            continue;
        }
        ASSERT_TRUE(ok) << error;
        GdalDatasetCloser out(GDALOpenEx(output.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
        ASSERT_TRUE(out);
        EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(out.get())), c.driver);
    }
}

TEST(ReprojectVector, AShapefileTakesOneLayerUnderItsOwnNameWithEveryField) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.gpkg";
    write_vector_fixture(source, "GPKG", utm_layers());
    const auto roads = dir / "roads.shp";
    std::string error;
    EXPECT_FALSE(reproject_vector(source, roads, "", "EPSG:4326", error));
    EXPECT_NE(error.find("Shapefile holds one layer"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(roads));

    const auto single = dir / "single.gpkg";
    std::vector<FixtureLayer> one = utm_layers();
    one.resize(1);
    write_vector_fixture(single, "GPKG", one);
    ASSERT_TRUE(reproject_vector(single, roads, "", "EPSG:4326", error)) << error;
    VectorImport moved;
    ASSERT_TRUE(load_vector_features(roads, "", moved, error)) << error;
    ASSERT_EQ(moved.parts.size(), 2u);
    // The long field name is shortened by the format but keeps its values.
    EXPECT_EQ(moved.parts[1].attributes.at("plot_id"), "P2");
    EXPECT_EQ(moved.parts[1].attributes.at("descriptio"), "dense");
    GdalDatasetCloser out(GDALOpenEx(roads.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    ASSERT_TRUE(out);
    EXPECT_STREQ(OGR_L_GetName(GDALDatasetGetLayer(out.get(), 0)), "roads");
}

TEST(ReprojectVector, FailuresAreReportedAndLeaveAnEarlierOutput) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.gpkg";
    write_vector_fixture(source, "GPKG", utm_layers());
    const auto bare = dir / "bare.gpkg";
    write_vector_fixture(bare, "GPKG", {{"bare", "", wkbPoint, {}, {{"POINT (1 2)", {}}}}});
    const auto polar = dir / "polar.gpkg";
    write_vector_fixture(polar, "GPKG", {{"p", "EPSG:4326", wkbPoint, {}, {{"POINT (-123 95)", {}}}}});
    const auto output = dir / "out.gpkg";
    test::write_text_file(output, "earlier");
    struct Case {
        std::filesystem::path source;
        std::string source_crs, target_crs, message;
    };
    const std::vector<Case> cases = {
        {dir / "absent.gpkg", "", "EPSG:4326", "Could not open the source vector dataset."},
        {source, "", "nonsense", "Source or target CRS is not recognized."},
        {source, "nonsense", "EPSG:4326", "Source or target CRS is not recognized."},
        {bare, "", "EPSG:4326", "Layer \"bare\" has no CRS of its own; give the source CRS."},
        {polar, "", "EPSG:32610", "A vector geometry could not be transformed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string error;
        EXPECT_FALSE(reproject_vector(c.source, output, c.source_crs, c.target_crs, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(test::read_text_file(output) == "earlier");
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 4u); // the three sources and the earlier output
}

// ---- reproject_las -----------------------------------------------------------

std::vector<std::uint8_t> le_bytes(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

// The synthetic cloud in UTM 10N as LAS (format 1 on LAS 1.2 or format 6 on
// 1.4), with its CRS record and one VLR of another kind.
void write_synthetic_utm(const std::filesystem::path& path, std::uint8_t format, bool compress = false) {
    test::SyntheticCloudOptions options;
    options.origin_x = 520000.0;
    options.origin_y = 4100000.0;
    options.width = 60.0;
    options.depth = 60.0;
    options.density = 2.0;
    options.tree_count = 4;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    las::LasHeader header = test::make_las_header(format, -1, 0.01, 520000.0, 4100000.0, 0.0);
    CrsInfo crs;
    ASSERT_TRUE(crs_info_from_text("EPSG:32610", crs));
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    if (format >= 6) {
        std::vector<std::uint8_t> wkt(crs.wkt.begin(), crs.wkt.end());
        wkt.push_back(0);
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "OGC WKT", wkt));
    } else {
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "GeoKeyDirectoryTag",
                                   le_bytes(geo_key_directory_for(crs))));
    }
    ASSERT_TRUE(writer.add_vlr("TarvikTest", 7, "kept", {1, 2, 3}));
    ASSERT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint p = test::las_point_at(static_cast<std::int32_t>(std::lround((s.x - 520000.0) * 100)),
                                             static_cast<std::int32_t>(std::lround((s.y - 4100000.0) * 100)),
                                             static_cast<std::int32_t>(std::lround(s.z * 100)), s.classification);
        p.intensity = s.intensity;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        p.extended_classification = s.classification;
        p.extended_return_number = s.return_number;
        p.extended_number_of_returns = s.number_of_returns;
        p.extended_point_type = format >= 6 ? 1 : 0;
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

std::vector<const las::LasVlr*> projection_records(const las::LasHeader& header) {
    std::vector<const las::LasVlr*> records;
    for (const las::LasVlr& vlr : header.vlrs)
        if (las::user_id_equals(vlr.user_id, las::kProjectionUserId))
            records.push_back(&vlr);
    return records;
}

// Every output point lies within one scale step of OGR's own transform of
// the source point, and the header bounds are those of the points.
void expect_points_transformed(const test::LasContent& in, const test::LasContent& out, const std::string& from,
                               const std::string& to) {
    ASSERT_EQ(out.points.size(), in.points.size());
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    OGRSpatialReference a, b;
    a.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    b.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    ASSERT_EQ(a.SetFromUserInput(from.c_str()), OGRERR_NONE);
    ASSERT_EQ(b.SetFromUserInput(to.c_str()), OGRERR_NONE);
    std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&a, &b));
    ASSERT_TRUE(t);
    const las::LasHeader& hi_ = in.header;
    const las::LasHeader& ho = out.header;
    for (std::size_t i = 0; i < in.points.size(); ++i) {
        double x = in.points[i].x * hi_.scale_x + hi_.offset_x;
        double y = in.points[i].y * hi_.scale_y + hi_.offset_y;
        double z = in.points[i].z * hi_.scale_z + hi_.offset_z;
        ASSERT_TRUE(t->Transform(1, &x, &y, &z));
        const double ox = out.points[i].x * ho.scale_x + ho.offset_x;
        const double oy = out.points[i].y * ho.scale_y + ho.offset_y;
        const double oz = out.points[i].z * ho.scale_z + ho.offset_z;
        ASSERT_LE(std::abs(ox - x), ho.scale_x) << "point " << i;
        ASSERT_LE(std::abs(oy - y), ho.scale_y) << "point " << i;
        ASSERT_LE(std::abs(oz - z), ho.scale_z) << "point " << i;
        const double w[3] = {ox, oy, oz};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], w[k]);
            hi[k] = std::max(hi[k], w[k]);
        }
        // Every other attribute travels unchanged.
        EXPECT_EQ(out.points[i].intensity, in.points[i].intensity);
        EXPECT_EQ(out.points[i].classification, in.points[i].classification);
        EXPECT_EQ(out.points[i].gps_time, in.points[i].gps_time);
        EXPECT_EQ(out.points[i].return_number, in.points[i].return_number);
        EXPECT_EQ(out.points[i].number_of_returns, in.points[i].number_of_returns);
    }
    EXPECT_NEAR(ho.min_x, lo[0], 1e-9 * std::max(1.0, std::abs(lo[0])));
    EXPECT_NEAR(ho.max_x, hi[0], 1e-9 * std::max(1.0, std::abs(hi[0])));
    EXPECT_NEAR(ho.min_y, lo[1], 1e-9 * std::max(1.0, std::abs(lo[1])));
    EXPECT_NEAR(ho.max_y, hi[1], 1e-9 * std::max(1.0, std::abs(hi[1])));
    EXPECT_NEAR(ho.min_z, lo[2], 1e-9 * std::max(1.0, std::abs(lo[2])));
    EXPECT_NEAR(ho.max_z, hi[2], 1e-9 * std::max(1.0, std::abs(hi[2])));
}

TEST(ReprojectLas, UtmToGeographicAndBackOnLas12) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.las";
    write_synthetic_utm(source, 1);
    const auto wgs = dir / "wgs.las";
    std::string error;
    ASSERT_TRUE(reproject_las(source, wgs, "", "EPSG:4326", error)) << error;

    const test::LasContent in = test::read_las_file(source);
    const test::LasContent out = test::read_las_file(wgs);
    expect_points_transformed(in, out, "EPSG:32610", "EPSG:4326");
    EXPECT_EQ(out.header.scale_x, 1e-7);
    EXPECT_EQ(out.header.scale_y, 1e-7);
    EXPECT_EQ(out.header.version_minor, 2);
    EXPECT_EQ(out.header.point_data_format, 1);

    // One CRS record, GeoTIFF keys for LAS 1.2, naming the target.
    const auto records = projection_records(out.header);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->record_id, las::kGeoKeyDirectoryRecordId);
    EXPECT_EQ(las::geo_key_directory(out.header)[15], 4326);
    ASSERT_NE(las::find_vlr(out.header, "TarvikTest", 7), nullptr);
    EXPECT_EQ(las::find_vlr(out.header, "TarvikTest", 7)->data, (std::vector<std::uint8_t>{1, 2, 3}));
    LasHeaderInfo info;
    ASSERT_TRUE(read_las_header(wgs, info, error)) << error;
    EXPECT_EQ(info.crs, crs_identify("EPSG:4326"));

    // Back to UTM: millimetre steps, and within a step of where the points began.
    const auto back = dir / "back.laz";
    ASSERT_TRUE(reproject_las(wgs, back, "", "EPSG:32610", error)) << error;
    const test::LasContent round = test::read_las_file(back);
    EXPECT_TRUE(round.compressed);
    EXPECT_EQ(round.header.scale_x, 0.001);
    expect_points_transformed(out, round, "EPSG:4326", "EPSG:32610");
    for (std::size_t i = 0; i < in.points.size(); ++i) {
        const double x0 = in.points[i].x * in.header.scale_x + in.header.offset_x;
        const double x1 = round.points[i].x * round.header.scale_x + round.header.offset_x;
        ASSERT_NEAR(x0, x1, 0.02) << i; // 1e-7 degree is about a centimetre
    }
    ASSERT_TRUE(read_las_header(back, info, error)) << error;
    EXPECT_EQ(info.crs, crs_identify("EPSG:32610"));
}

TEST(ReprojectLas, Las14GetsAWktRecordWithItsBit) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm14.laz";
    write_synthetic_utm(source, 6, true);
    const auto output = dir / "wgs14.laz";
    std::string error;
    ASSERT_TRUE(reproject_las(source, output, "", "EPSG:4326", error)) << error;
    const test::LasContent in = test::read_las_file(source);
    const test::LasContent out = test::read_las_file(output);
    expect_points_transformed(in, out, "EPSG:32610", "EPSG:4326");
    EXPECT_EQ(out.header.point_data_format, 6);
    EXPECT_NE(out.header.global_encoding & las::kGlobalEncodingWkt, 0);
    const auto records = projection_records(out.header);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->record_id, las::kWktRecordId);
    OGRSpatialReference written, wgs;
    ASSERT_EQ(written.importFromWkt(las::wkt_text(out.header).c_str()), OGRERR_NONE);
    ASSERT_EQ(wgs.importFromEPSG(4326), OGRERR_NONE);
    EXPECT_TRUE(written.IsSame(&wgs));
    for (std::size_t i = 0; i < in.points.size(); ++i)
        ASSERT_EQ(out.points[i].extended_classification, in.points[i].extended_classification);
}

TEST(ReprojectLas, FailuresAreReportedAndLeaveNoOutput) {
    register_ogr_drivers();
    test::TempDir dir;
    const auto source = dir / "utm.las";
    write_synthetic_utm(source, 1);
    const auto bare = dir / "bare.las";
    test::write_las_file(bare, test::make_las_header(0), {test::las_point_at(1, 2, 3)});
    // Latitude 95 cannot reach UTM: the second point fails.
    const auto polar = dir / "polar.las";
    test::write_las_file(polar, test::make_las_header(0, -1, 1e-7),
                         {test::las_point_at(-1230000000, 450000000, 0), test::las_point_at(-1230000000, 950000000, 0)});
    const auto output = dir / "out.las";
    test::write_text_file(output, "earlier");
    struct Case {
        std::filesystem::path source;
        std::string source_crs, target_crs, message_part;
    };
    const std::vector<Case> cases = {
        {source, "", "", "No target CRS"},
        {source, "", "EPSG:4326", "Unsupported point cloud output format"},
        {source, "", "nonsense", "Source or target CRS is not recognized."},
        {source, "nonsense", "EPSG:4326", "Source or target CRS is not recognized."},
        {dir / "absent.las", "", "EPSG:4326", "Could not open the source"},
        {bare, "", "EPSG:4326", "declares no CRS"},
        {polar, "EPSG:4326", "EPSG:32610", "Point 1 could not be transformed"},
        {source, "", "EPSG:4326", "must not replace its source"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.message_part);
        const auto target = k + 1 == cases.size() ? source : (k == 1 ? dir / "out.txt" : output);
        std::string error;
        EXPECT_FALSE(reproject_las(c.source, target, c.source_crs, c.target_crs, error));
        EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
        EXPECT_TRUE(test::read_text_file(output) == "earlier");
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 4u); // three sources and the earlier output
    // A given source CRS overrides a file without one.
    std::string error;
    ASSERT_TRUE(reproject_las(bare, output, "EPSG:32610", "EPSG:4326", error)) << error;
}

TEST(ReprojectLas, TheWktRecordDecidesWhenTheFileCarriesBoth) {
    TARVIK_REQUIRE_SHARED_FILE(source, "file_with_both_wkt_and_geotiff_vlrs.las");
    register_ogr_drivers();
    const test::LasContent in = test::read_las_file(source);
    // The GeoTIFF keys name EPSG:32104 (metres); the WKT says US feet.
    const std::string wkt = las::wkt_text(in.header);
    ASSERT_FALSE(wkt.empty());
    EXPECT_EQ(las_file_crs_text(in.header), wkt);
    test::TempDir dir;
    const auto output = dir / "wgs.las";
    std::string error;
    ASSERT_TRUE(reproject_las(source, output, "", "EPSG:4326", error)) << error;
    const test::LasContent out = test::read_las_file(output);
    expect_points_transformed(in, out, wkt, "EPSG:4326");
    // Read as metres (the GeoTIFF keys' code) the points would land far away.
    double x = in.header.min_x, y = in.header.min_y, z = 0;
    if (test::ogr_transform("EPSG:32104", "EPSG:4326", x, y, z))
        EXPECT_GT(std::abs(out.header.min_x - x) + std::abs(out.header.min_y - y), 1.0);
}

TEST(ReprojectLas, AutzenFeetReachOregon) {
    TARVIK_REQUIRE_SHARED_FILE(source, "autzen_trim.las");
    register_ogr_drivers();
    test::TempDir dir;
    const auto output = dir / "autzen_wgs.laz";
    std::string error;
    ASSERT_TRUE(reproject_las(source, output, "", "EPSG:4326", error)) << error;
    const test::LasContent in = test::read_las_file(source);
    const test::LasContent out = test::read_las_file(output);
    // Its GeoTIFF keys are user-defined, so the WKT record is the CRS.
    expect_points_transformed(in, out, las::wkt_text(in.header), "EPSG:4326");
    // Autzen Stadium, Eugene, Oregon.
    EXPECT_GT(out.header.min_x, -123.2);
    EXPECT_LT(out.header.max_x, -122.9);
    EXPECT_GT(out.header.min_y, 43.9);
    EXPECT_LT(out.header.max_y, 44.2);
    // The libLAS copy of the old WKT went with the other CRS records.
    EXPECT_EQ(las::find_vlr(out.header, "liblas", las::kWktRecordId), nullptr);
    EXPECT_EQ(projection_records(out.header).size(), 1u);
}

} // namespace
} // namespace tarvik
