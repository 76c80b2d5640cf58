// Length units of a cloud's coordinates, from a CRS text and from the CRS
// records of real LAS/LAZ files.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/crs_units.h"
#include "pointcloud/las/las_reader.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

constexpr double kFoot = 0.3048;
constexpr double kUsFoot = 1200.0 / 3937.0;

TEST(CrsUnits, FromCrsTexts)
{
    const struct {
        const char* crs;
        double horizontal;
        double vertical;
    } cases[] = {
        {"EPSG:32610", 1.0, 1.0},              // UTM, metres
        {"EPSG:2927", kUsFoot, kUsFoot},       // state plane in US survey feet, heights taken as feet
        {"EPSG:2286+6360", kUsFoot, kUsFoot},  // compound with NAVD88 height in US feet
        {"EPSG:2927+5703", kUsFoot, 1.0},      // feet across, NAVD88 height in metres
        {"EPSG:4326", 1.0, 1.0},               // geographic: no linear unit, metres assumed
        {"", 1.0, 1.0},                        // no CRS
        {"not a crs", 1.0, 1.0},
    };
    for (const auto& c : cases) {
        const CoordinateUnits u = crs_coordinate_units(c.crs);
        EXPECT_NEAR(u.horizontal_m, c.horizontal, 1e-9) << c.crs;
        EXPECT_NEAR(u.vertical_m, c.vertical, 1e-9) << c.crs;
    }
    EXPECT_TRUE(crs_coordinate_units("EPSG:32610").metres());
    EXPECT_FALSE(crs_coordinate_units("EPSG:2927").metres());
}

TEST(CrsUnits, FromSampleFiles)
{
    const struct {
        const char* file;
        double horizontal;
        double vertical;
    } cases[] = {
        {"autzen_trim.laz", kFoot, kFoot},   // user-defined LCC in feet, from its WKT record
        {"autzen_trim_7.las", kFoot, kFoot}, // the same CRS as LAS 1.4 WKT
        {"bcts/bcts_1.laz", 1.0, 1.0},       // EPSG:3005 with a vertical system in metres
        {"Topography.laz", 1.0, 1.0},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = test::shared_data_file(c.file);
        if (path.empty())
            GTEST_SKIP() << "sample data file '" << c.file << "' not found (../shared/data is absent)";
        las::LasHeader header;
        ASSERT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr)) << c.file;
        const CoordinateUnits u = las_coordinate_units(header);
        EXPECT_NEAR(u.horizontal_m, c.horizontal, 1e-6) << c.file;
        EXPECT_NEAR(u.vertical_m, c.vertical, 1e-6) << c.file;
    }
}

void expect_same_units(const CoordinateUnits& a, const CoordinateUnits& b, const std::string& what)
{
    // Bit for bit: the factors feed every length the engines convert.
    EXPECT_EQ(a.horizontal_m, b.horizontal_m) << what;
    EXPECT_EQ(a.vertical_m, b.vertical_m) << what;
    EXPECT_EQ(a.horizontal_name, b.horizontal_name) << what;
    EXPECT_EQ(a.vertical_name, b.vertical_name) << what;
}

// Reading the CRS records ourselves gives GDAL's answer on every sample file,
// and does tell on those whose records name their units.
TEST(CrsUnits, RecordsAgreeWithGdalOnSampleFiles)
{
    const struct {
        const char* file;
        bool told; // the records alone answer
    } cases[] = {
        {"autzen_trim.laz", true},                          // WKT in feet beside user-defined keys
        {"autzen_trim_7.las", true},                        // LAS 1.4 WKT in feet
        {"file_with_both_wkt_and_geotiff_vlrs.las", true},  // ESRI WKT in US feet, keys for z
        {"1.2-with-color.copc.laz", true},                  // compound, metres across, US feet up
        {"simple_with_page.copc.laz", true},
        {"las14_pdrf6.laz", false},                         // brackets that do not balance: GDAL's lenient reading
        {"las_with_several_extra_byte_bloc.laz", true},     // WKT2
        {"lone-star.copc.laz", true},                       // geocentric
        {"MixedConifer.laz", true},                         // EPSG code with its unit keys
        {"Megaplot.laz", true},
        {"extra_byte.las", true},                           // user-defined projection keys
        {"bcts/bcts_1.laz", true},                          // vertical system code beside its unit key
        {"Topography.laz", false},                          // EPSG code alone: only PROJ knows its unit
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = test::shared_data_file(c.file);
        if (path.empty())
            GTEST_SKIP() << "sample data file '" << c.file << "' not found (../shared/data is absent)";
        las::LasHeader header;
        ASSERT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr)) << c.file;
        const std::optional<CoordinateUnits> read = las_coordinate_units_from_records(header);
        EXPECT_EQ(read.has_value(), c.told) << c.file;
        const CoordinateUnits through_gdal = las_coordinate_units_through_gdal(header);
        if (read)
            expect_same_units(*read, through_gdal, c.file);
        expect_same_units(las_coordinate_units(header), through_gdal, c.file);
    }
}

las::LasVlr projection_record(std::uint16_t id, std::vector<std::uint8_t> data)
{
    las::LasVlr vlr;
    vlr.user_id = "LASF_Projection";
    vlr.record_id = id;
    vlr.data = std::move(data);
    return vlr;
}

las::LasVlr geokeys(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& keys)
{
    std::vector<std::uint16_t> v = {1, 1, 0, static_cast<std::uint16_t>(keys.size())};
    for (const auto& [key, value] : keys)
        v.insert(v.end(), {key, 0, 1, value});
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t x : v) {
        bytes.push_back(static_cast<std::uint8_t>(x & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(x >> 8));
    }
    return projection_record(34735, bytes);
}

las::LasVlr wkt(const std::string& text)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return projection_record(2112, bytes);
}

TEST(CrsUnits, RecordsAgreeWithGdalOnMadeHeaders)
{
    const std::string utm_feet =
        R"w(PROJCS["WGS 84 / UTM 10N (ft)",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)w"
        R"w(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)w"
        R"w(PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",-123],PARAMETER["scale_factor",0.9996],)w"
        R"w(PARAMETER["false_easting",1640416.667],PARAMETER["false_northing",0],UNIT["US survey foot",0.3048006096012])w";
    const struct {
        const char* label;
        std::vector<las::LasVlr> vlrs;
        bool told;
        double horizontal;
        double vertical;
    } cases[] = {
        {"no CRS", {}, true, 1.0, 1.0},
        {"code with its unit keys", {geokeys({{3072, 26910}, {3076, 9001}, {4099, 9002}})}, true, 1.0, kFoot},
        {"code in US feet", {geokeys({{3072, 2927}, {3076, 9003}, {4099, 9001}})}, true, kUsFoot, 1.0},
        {"user-defined in US feet", {geokeys({{3072, 32767}, {3076, 9003}})}, true, kUsFoot, kUsFoot},
        {"vertical code without unit", {geokeys({{3072, 26910}, {3076, 9001}, {4096, 5703}})}, false, 1.0, 1.0},
        {"code without unit", {geokeys({{3072, 26910}})}, false, 1.0, 1.0},
        {"WKT in US feet (short digits)", {wkt(utm_feet + "]")}, true, kUsFoot, kUsFoot},
        {"WKT in US feet, metre heights", {wkt(utm_feet + "]"), geokeys({{4099, 9001}})}, true, kUsFoot, 1.0},
        {"compound WKT", {wkt("COMPD_CS[\"x\"," + utm_feet + "],VERT_CS[\"h\",VERT_DATUM[\"d\",2005],"
                              "UNIT[\"metre\",1],AXIS[\"Up\",UP]]]")}, true, kUsFoot, 1.0},
        {"WKT against other keys", {wkt(utm_feet + "]"), geokeys({{3072, 26910}, {3076, 9001}})}, false, 1.0, 1.0},
        {"broken WKT", {wkt(utm_feet)}, false, 1.0, 1.0},
        {"geographic WKT with unit keys", {wkt(R"w(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,)w"
                                              R"w(298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])w"),
                                          geokeys({{3076, 9002}})}, true, kFoot, kFoot},
    };
    for (const auto& c : cases) {
        las::LasHeader header;
        header.version_major = 1;
        header.version_minor = 2;
        header.vlrs = c.vlrs;
        const std::optional<CoordinateUnits> read = las_coordinate_units_from_records(header);
        EXPECT_EQ(read.has_value(), c.told) << c.label;
        const CoordinateUnits through_gdal = las_coordinate_units_through_gdal(header);
        if (read)
            expect_same_units(*read, through_gdal, c.label);
        const CoordinateUnits units = las_coordinate_units(header);
        EXPECT_NEAR(units.horizontal_m, c.horizontal, 1e-9) << c.label;
        EXPECT_NEAR(units.vertical_m, c.vertical, 1e-9) << c.label;
    }
}

} // namespace
} // namespace tarvik
