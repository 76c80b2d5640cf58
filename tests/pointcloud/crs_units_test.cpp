// Length units of a cloud's coordinates, from a CRS text and from the CRS
// records of real LAS/LAZ files.

#include <string>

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

} // namespace
} // namespace tarvik
