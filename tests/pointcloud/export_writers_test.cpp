#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "export_test_util.h"
#include <ogr_spatialref.h>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::las_point_at;
using test::make_las_header;
using test::read_las_file;
using test::write_las_file;

// A resident point at world coordinates for a cloud with shift 0 and scale 1.
Point resident(float x, float y, float z, std::uint8_t cls = 1) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    p.has_rgb = 0;
    return p;
}

// A cloud whose primary source is a small LAS file with the given header.
PointCloud cloud_over(const std::filesystem::path& source, const las::LasHeader& header, std::vector<Point> points) {
    write_las_file(source, header, {las_point_at(0, 0, 0)});
    PointCloud cloud;
    cloud.primary_path = source;
    cloud.points = std::move(points);
    cloud.point_total = cloud.points.size();
    return cloud;
}

TEST(LasExport, RefusesBeforeWriting) {
    test::TempDir dir;
    const auto source = dir / "src.las";
    write_las_file(source, make_las_header(1), {las_point_at(0, 0, 0)});
    struct Case {
        bool with_source;
        std::size_t resident;
        std::uint64_t total;
        bool allow_subset;
        const char* message;
    };
    const Case cases[] = {
        {false, 3, 3, false, "No source LAS/LAZ is associated with the loaded point cloud."},
        {true, 0, 0, false, "The current point cloud is empty."},
        {true, 400000, 1000000, false,
         "Only a display subset is resident in memory. Export classifications after processing a fully resident "
         "cloud, or use catalog export for large datasets."},
    };
    for (const Case& c : cases) {
        PointCloud cloud;
        if (c.with_source)
            cloud.primary_path = source;
        cloud.points.assign(c.resident, resident(1, 2, 3));
        cloud.point_total = c.total;
        std::string error = "stale";
        const auto out = dir / "out.las";
        EXPECT_FALSE(export_classification_las(cloud, out, error, false, c.allow_subset));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The same subset is written when the caller allows it, and a total of 0 never refuses.
    for (std::uint64_t total : {std::uint64_t{1000000}, std::uint64_t{0}}) {
        PointCloud cloud;
        cloud.primary_path = source;
        cloud.points.assign(4, resident(1, 2, 3));
        cloud.point_total = total;
        std::string error;
        EXPECT_TRUE(export_classification_las(cloud, dir / "subset.las", error, false, total != 0)) << error;
        EXPECT_EQ(read_las_file(dir / "subset.las").points.size(), 4u);
    }

    PointCloud empty_profile;
    std::string error;
    EXPECT_FALSE(write_points_las(empty_profile, {}, dir / "p.las", error));
    EXPECT_EQ(error, "The profile contains no points.");
    EXPECT_FALSE(write_points_las(empty_profile, {resident(1, 2, 3)}, dir / "p.las", error));
    EXPECT_EQ(error, "No source LAS/LAZ header is available for profile export.");
}

// Loading a file and exporting the resident cloud gives back every record:
// coordinates, returns, classes, flags, scan angle, GPS time, user data,
// point source IDs, colours and Extra Bytes attributes.
TEST(LasExport, ExportOfALoadedCloudKeepsEveryAttribute) {
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    (void)autzen;
    test::TempDir dir;
    for (const char* name : {"autzen_trim.laz", "las14_pdrf6.laz", "MixedConifer.laz", "extra_byte.las"}) {
        SCOPED_TRACE(name);
        const auto source = test::shared_data_file(name);
        if (source.empty())
            continue;
        const test::LasContent original = read_las_file(source);
        PointCloudLoadTransform transform;
        // Keep the float frame small, as the program does, so no precision is lost.
        transform.shift_x = -original.header.min_x;
        transform.shift_y = -original.header.min_y;
        transform.shift_z = -original.header.min_z;
        PointCloud cloud;
        std::string error;
        ASSERT_TRUE(cloud.load(source, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        ASSERT_EQ(cloud.points.size(), original.points.size());

        const auto out = dir / "export.laz";
        ASSERT_TRUE(export_classification_las(cloud, out, error, false, false)) << error;
        const test::LasContent copy = read_las_file(out);
        EXPECT_TRUE(copy.compressed);
        EXPECT_EQ(copy.header.point_data_format, original.header.point_data_format);
        ASSERT_EQ(copy.points.size(), original.points.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < copy.points.size(); ++i) {
            const las::LasPoint& a = original.points[i];
            const las::LasPoint& b = copy.points[i];
            const bool same = a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity &&
                              a.return_number == b.return_number && a.number_of_returns == b.number_of_returns &&
                              a.classification == b.classification && a.scan_angle_rank == b.scan_angle_rank &&
                              a.user_data == b.user_data && a.point_source_id == b.point_source_id &&
                              a.gps_time == b.gps_time && a.scan_direction_flag == b.scan_direction_flag &&
                              a.edge_of_flight_line == b.edge_of_flight_line && a.synthetic_flag == b.synthetic_flag &&
                              a.keypoint_flag == b.keypoint_flag && a.withheld_flag == b.withheld_flag &&
                              a.extended_classification == b.extended_classification &&
                              a.extended_return_number == b.extended_return_number &&
                              a.extended_number_of_returns == b.extended_number_of_returns &&
                              a.extended_classification_flags == b.extended_classification_flags &&
                              a.extended_scanner_channel == b.extended_scanner_channel &&
                              a.extended_scan_angle == b.extended_scan_angle &&
                              // Colours are resident as 8 bits.
                              a.rgb[0] / 257 == b.rgb[0] / 257 && a.rgb[1] / 257 == b.rgb[1] / 257 &&
                              a.rgb[2] / 257 == b.rgb[2] / 257 && a.extra_bytes == b.extra_bytes;
            if (!same && ++differing <= 3)
                ADD_FAILURE() << "point " << i << " differs";
        }
        EXPECT_EQ(differing, 0u);
    }
}

// Values the legacy formats cannot hold move the output to LAS 1.4 instead of
// being cut; a class is never taken modulo 32.
TEST(LasExport, ValuesBeyondLegacyFormatsUpgradeToLas14) {
    test::TempDir dir;
    struct Case {
        const char* what;
        Point point;
    };
    std::vector<Case> cases;
    Point p = resident(1, 2, 3, 40);
    cases.push_back({"class 40", p});
    p = resident(1, 2, 3);
    p.return_number = 9;
    p.number_of_returns = 12;
    cases.push_back({"return 9 of 12", p});
    p = resident(1, 2, 3);
    p.scanner_channel = 2;
    cases.push_back({"scanner channel 2", p});
    p = resident(1, 2, 3);
    p.flags = kPointFlagOverlap | kPointFlagWithheld;
    cases.push_back({"overlap flag", p});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Point> points = {resident(0, 0, 0, 2), c.point};
        const PointCloud cloud = cloud_over(dir / "src.las", make_las_header(3), points);
        std::string error;
        ASSERT_TRUE(export_classification_las(cloud, dir / "full.las", error, false, false)) << error;
        ASSERT_TRUE(write_points_las(cloud, points, dir / "profile.las", error)) << error;
        for (const char* name : {"full.las", "profile.las"}) {
            SCOPED_TRACE(name);
            const test::LasContent out = read_las_file(dir / name);
            EXPECT_EQ(out.header.version_minor, 4);
            EXPECT_EQ(out.header.point_data_format, 7); // format 3 holds RGB and GPS time, so does 7
            ASSERT_EQ(out.points.size(), 2u);
            const las::LasPoint& q = out.points[1];
            EXPECT_EQ(q.extended_classification, c.point.classification);
            EXPECT_EQ(q.classification, c.point.classification < 32 ? c.point.classification : 0);
            EXPECT_EQ(q.extended_return_number, c.point.return_number);
            EXPECT_EQ(q.extended_number_of_returns, c.point.number_of_returns);
            EXPECT_EQ(q.extended_scanner_channel, c.point.scanner_channel);
            EXPECT_EQ(q.extended_classification_flags, c.point.flags & 15);
            EXPECT_EQ(out.points[0].extended_classification, 2);
        }
    }

    // Nothing beyond the legacy range: a LAS 1.2 source stays LAS 1.2 (profile: format 3).
    std::vector<Point> plain = {resident(0, 0, 0, 31), resident(1, 1, 1, 2)};
    plain[0].return_number = 7;
    plain[0].number_of_returns = 7;
    const PointCloud cloud = cloud_over(dir / "src.las", make_las_header(1), plain);
    std::string error;
    ASSERT_TRUE(export_classification_las(cloud, dir / "full.las", error, false, false)) << error;
    ASSERT_TRUE(write_points_las(cloud, plain, dir / "profile.las", error)) << error;
    const test::LasContent full = read_las_file(dir / "full.las");
    const test::LasContent profile = read_las_file(dir / "profile.las");
    EXPECT_EQ(full.header.version_minor, 2);
    EXPECT_EQ(full.header.point_data_format, 1);
    EXPECT_EQ(profile.header.version_minor, 2);
    EXPECT_EQ(profile.header.point_data_format, 3);
    EXPECT_EQ(profile.header.point_data_record_length, 34);
    EXPECT_EQ(full.points[0].classification, 31);
    EXPECT_EQ(full.points[0].return_number, 7);
}

std::vector<std::uint8_t> record_bytes(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<std::uint8_t> geokey_bytes(const char* crs_text) {
    CrsInfo crs;
    EXPECT_TRUE(crs_info_from_text(crs_text, crs)) << crs_text;
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t v : geo_key_directory_for(crs)) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

std::string wkt_of(const char* crs_text) {
    CrsInfo crs;
    EXPECT_TRUE(crs_info_from_text(crs_text, crs)) << crs_text;
    return crs.wkt;
}

// A transverse Mercator grid that no registry knows, as WKT without any code.
const char* const kSiteGridWkt =
    "PROJCS[\"site grid\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-81.3],PARAMETER[\"scale_factor\",0.9999],"
    "PARAMETER[\"false_easting\",123456],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";

// The upgrade to LAS 1.4 turns the CRS into the one WKT record that formats 6
// to 10 allow, and every reader of the output finds the CRS the source had.
TEST(LasExport, UpgradeToLas14CarriesTheCrsAsWkt) {
    test::TempDir dir;
    const struct {
        const char* what;
        std::vector<las::LasVlr> records;
    } cases[] = {
        {"GeoTIFF keys", {{0, "LASF_Projection", 34735, "", geokey_bytes("EPSG:26912")}}},
        {"WKT without a code", {{0, "LASF_Projection", 2112, "", record_bytes(kSiteGridWkt)}}},
        {"keys beside a coded WKT",
         {{0, "LASF_Projection", 34735, "", geokey_bytes("EPSG:32104")},
          {0, "LASF_Projection", 34736, "", std::vector<std::uint8_t>(16, 0)},
          {0, "LASF_Projection", 2112, "", record_bytes(wkt_of("EPSG:2249"))}}},
    };
    const std::vector<Point> points = {resident(0, 0, 0, 2), resident(1, 2, 3, 40)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        las::LasHeader header = make_las_header(1);
        header.vlrs = c.records;
        const PointCloud cloud = cloud_over(dir / "src.las", header, points);
        LasHeaderInfo before;
        std::string error;
        ASSERT_TRUE(read_las_header(dir / "src.las", before, error));
        ASSERT_FALSE(before.crs.empty());
        ASSERT_TRUE(export_classification_las(cloud, dir / "full.las", error, false, false)) << error;
        ASSERT_TRUE(write_points_las(cloud, points, dir / "profile.las", error)) << error;
        for (const char* name : {"full.las", "profile.las"}) {
            SCOPED_TRACE(name);
            const test::LasContent out = read_las_file(dir / name);
            ASSERT_TRUE(las::is_extended_point_format(out.header.point_data_format));
            EXPECT_NE(out.header.global_encoding & las::kGlobalEncodingWkt, 0);
            ASSERT_EQ(out.header.vlrs.size(), 1u);
            EXPECT_EQ(out.header.vlrs[0].record_id, las::kWktRecordId);
            LasHeaderInfo after;
            ASSERT_TRUE(read_las_header(dir / name, after, error));
            EXPECT_EQ(after.crs, before.crs);
            OGRSpatialReference was;
            OGRSpatialReference is;
            ASSERT_EQ(was.SetFromUserInput(las_header_crs_text(before).c_str()), OGRERR_NONE);
            ASSERT_EQ(is.SetFromUserInput(las_header_crs_text(after).c_str()), OGRERR_NONE);
            EXPECT_TRUE(was.IsSame(&is)) << las_header_crs_text(after);
        }
    }

    // Without any CRS there is nothing to convert and nothing is invented.
    const PointCloud bare = cloud_over(dir / "bare.las", make_las_header(1), points);
    std::string error;
    ASSERT_TRUE(export_classification_las(bare, dir / "bare_out.las", error, false, false)) << error;
    EXPECT_TRUE(read_las_file(dir / "bare_out.las").header.vlrs.empty());
}

TEST(LasExport, ScanAnglesAreRoundedAndClamped) {
    test::TempDir dir;
    struct Case {
        float degrees;
        int rank;
        int extended;
    };
    const Case cases[] = {{95.4f, 90, 15900}, {-91.0f, -90, -15167}, {12.5f, 13, 2083}, {-0.4f, 0, -67}};
    std::vector<Point> points;
    for (const Case& c : cases) {
        Point p = resident(1, 1, 1, 40); // class 40 gives format 7, so both fields are written
        p.scan_angle = c.degrees;
        points.push_back(p);
    }
    const PointCloud cloud = cloud_over(dir / "src.las", make_las_header(1), points);
    std::string error;
    ASSERT_TRUE(write_points_las(cloud, points, dir / "angles.las", error)) << error;
    const test::LasContent out = read_las_file(dir / "angles.las");
    ASSERT_EQ(out.points.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out.points[i].extended_scan_angle, cases[i].extended) << cases[i].degrees;
    // The rank as the profile writer computes it, seen in a legacy output.
    std::vector<Point> legacy;
    for (const Case& c : cases) {
        Point p = resident(1, 1, 1);
        p.scan_angle = c.degrees;
        legacy.push_back(p);
    }
    const PointCloud plain = cloud_over(dir / "src.las", make_las_header(1), legacy);
    ASSERT_TRUE(write_points_las(plain, legacy, dir / "ranks.las", error)) << error;
    const test::LasContent ranks = read_las_file(dir / "ranks.las");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ranks.points[i].scan_angle_rank, cases[i].rank) << cases[i].degrees;
}

TEST(LasExport, ProfileKeepsOnlyProjectionRecords) {
    test::TempDir dir;
    las::LasHeader header = make_las_header(1, 2);
    header.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(1) + 4);
    const std::vector<std::uint8_t> extra(192, 0);
    header.vlrs.push_back({0, "LASF_Spec", 4, "Extra Bytes", extra});
    header.vlrs.push_back({0, "LASF_Projection", 2112, "OGC WKT", std::vector<std::uint8_t>(100, 'w')});
    header.vlrs.push_back({0, "other", 7, "", std::vector<std::uint8_t>(10, 1)});
    header.vlrs.push_back({0, "LASF_Projection", 34735, "GeoKeyDirectoryTag", std::vector<std::uint8_t>(32, 0)});
    const std::vector<Point> points = {resident(5, 6, 7)};
    PointCloud cloud = cloud_over(dir / "src.las", header, points);
    std::string error;
    ASSERT_TRUE(write_points_las(cloud, points, dir / "profile.las", error)) << error;
    test::LasContent out = read_las_file(dir / "profile.las");
    ASSERT_EQ(out.header.vlrs.size(), 2u);
    EXPECT_EQ(out.header.vlrs[0].record_id, 2112);
    EXPECT_EQ(out.header.vlrs[1].record_id, 34735);
    EXPECT_EQ(out.header.offset_to_point_data, 227u + (54 + 100) + (54 + 32));

    // Only an Extra Bytes record: no VLR at all, points right after the header.
    las::LasHeader only_extra = make_las_header(1, 2);
    only_extra.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(1) + 4);
    only_extra.vlrs.push_back({0, "LASF_Spec", 4, "Extra Bytes", extra});
    cloud = cloud_over(dir / "src2.las", only_extra, points);
    ASSERT_TRUE(write_points_las(cloud, points, dir / "profile2.las", error)) << error;
    out = read_las_file(dir / "profile2.las");
    EXPECT_TRUE(out.header.vlrs.empty());
    EXPECT_EQ(out.header.offset_to_point_data, 227u);
    EXPECT_EQ(out.points[0].rgb[0], 0); // no colour on the point: written as 0
}

// Coordinates go back through the cloud's shift and scale and the source's
// scale and offset; heights above ground leave the z shift out.
TEST(LasExport, CoordinatesFollowShiftScaleAndHeightFlag) {
    test::TempDir dir;
    const las::LasHeader header = make_las_header(1, 2, 0.01, 1000.0, 2000.0, 100.0);
    Point p = resident(0.0f, 0.0f, 0.0f);
    // local = (world + shift) x scale with shift (-1000, -2000, -150), scale 2.
    p.x = static_cast<float>((1012.34 - 1000.0) * 2.0);
    p.y = static_cast<float>((2005.67 - 2000.0) * 2.0);
    p.z = 20.0f; // 10 m above ground, or world 160 m
    PointCloud cloud = cloud_over(dir / "src.las", header, {p});
    cloud.transform.shift_x = -1000.0;
    cloud.transform.shift_y = -2000.0;
    cloud.transform.shift_z = -150.0;
    cloud.transform.scale = 2.0;
    struct Case {
        bool heights;
        std::int32_t z;
    };
    for (const Case& c : {Case{true, (10 - 100) * 100}, Case{false, (160 - 100) * 100}}) {
        std::string error;
        ASSERT_TRUE(export_classification_las(cloud, dir / "full.las", error, c.heights, false)) << error;
        cloud.vertical_domain_hag = c.heights;
        ASSERT_TRUE(write_points_las(cloud, cloud.points, dir / "profile.las", error)) << error;
        for (const char* name : {"full.las", "profile.las"}) {
            const test::LasContent out = read_las_file(dir / name);
            ASSERT_EQ(out.points.size(), 1u);
            EXPECT_EQ(out.points[0].x, 1234) << name;
            EXPECT_EQ(out.points[0].y, 567) << name;
            EXPECT_EQ(out.points[0].z, c.z) << name << " heights=" << c.heights;
        }
    }
}

TEST(LasExport, FailureLeavesTheEarlierOutput) {
    test::TempDir dir;
    const auto out = dir / "out.las";
    test::write_text_file(out, "earlier output");
    // A point far outside what 32-bit coordinates of scale 0.01 can store.
    const std::vector<Point> points = {resident(1, 1, 1), resident(3.0e9f, 1, 1)};
    const PointCloud cloud = cloud_over(dir / "src.las", make_las_header(1), points);
    std::string error;
    EXPECT_FALSE(export_classification_las(cloud, out, error, false, false));
    EXPECT_NE(error.find("Point 1"), std::string::npos) << error;
    EXPECT_FALSE(write_points_las(cloud, points, out, error));
    EXPECT_EQ(test::read_text_file(out), "earlier output");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(LasExport, ReportsProgressInsteadOfPumpingEvents) {
    test::TempDir dir;
    const std::size_t n = kLasExportProgressInterval + 1000;
    std::vector<Point> points(n, resident(1, 2, 3));
    const PointCloud cloud = cloud_over(dir / "src.las", make_las_header(0), std::move(points));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    std::string error;
    ASSERT_TRUE(export_classification_las(cloud, dir / "out.las", error, false, false,
                                          [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }))
        << error;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, kLasExportProgressInterval);
    EXPECT_EQ(calls[0].second, n);
}

} // namespace
} // namespace tarvik
