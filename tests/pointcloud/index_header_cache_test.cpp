// Header summaries, their CRS text and the process-wide header cache.

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include "index_test_util.h"
#include "pointcloud/las_header_cache.h"
#include "support/product_crs.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FixturePoint;

// A GeoKeyDirectory record: header (1, 1, 0, declared) then the entries.
std::vector<std::uint8_t> geokeys(const std::vector<std::array<std::uint16_t, 4>>& entries, int declared = -1) {
    std::vector<std::uint16_t> values = {1, 1, 0,
                                         static_cast<std::uint16_t>(declared < 0 ? entries.size() : declared)};
    for (const auto& e : entries)
        values.insert(values.end(), e.begin(), e.end());
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

las::LasHeader header_with(const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& records) {
    las::LasHeader header;
    for (const auto& [id, data] : records) {
        las::LasVlr vlr;
        vlr.user_id = "LASF_Projection";
        vlr.record_id = id;
        vlr.data = data;
        header.vlrs.push_back(vlr);
    }
    return header;
}

std::string epsg_name(int code) {
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromEPSG(code), OGRERR_NONE);
    return srs.GetName();
}

std::vector<std::uint8_t> wkt_bytes(const std::string& wkt, std::size_t padding = 0) {
    std::vector<std::uint8_t> bytes(wkt.begin(), wkt.end());
    bytes.resize(bytes.size() + padding, 0);
    return bytes;
}

std::string wkt_of(const char* user_input) { return test::wkt_of_crs(user_input); }

TEST(LasCrs, GeoKeysPickProjectedThenGeographicCodes) {
    const std::string wgs84 = "EPSG:4326 (" + epsg_name(4326) + ")";
    const std::string utm = "EPSG:26912 (" + epsg_name(26912) + ")";
    const struct {
        const char* what;
        std::vector<std::uint8_t> record;
        std::string expected;
    } cases[] = {
        {"user-defined projected", geokeys({{3072, 0, 1, 32767}, {2048, 0, 1, 4326}}), wgs84},
        {"projected wins", geokeys({{2048, 0, 1, 4326}, {3072, 0, 1, 26912}}), utm},
        {"value in another tag", geokeys({{3072, 34736, 1, 26912}, {2048, 0, 1, 4326}}), wgs84},
        {"later entry replaces", geokeys({{3072, 0, 1, 4326}, {3072, 0, 1, 26912}}), utm},
        {"zero code", geokeys({{3072, 0, 1, 0}}), ""},
        {"header only", geokeys({}, 0), ""},
        {"count beyond the record", geokeys({{3072, 0, 1, 26912}}, 40), utm},
    };
    for (const auto& c : cases) {
        const las::LasHeader header = header_with({{34735, c.record}});
        EXPECT_EQ(las_crs_from_vlrs(&header), c.expected) << c.what;
    }
    EXPECT_EQ(wgs84, "EPSG:4326 (WGS 84)");
    EXPECT_EQ(las_crs_from_vlrs(nullptr), "");
    const las::LasHeader none;
    EXPECT_EQ(las_crs_from_vlrs(&none), "");
}

TEST(LasCrs, WktComesFirstAndFallsBackToGeoKeys) {
    const std::string utm33 = wkt_of("EPSG:32633");
    ASSERT_FALSE(utm33.empty());
    const las::LasHeader padded = header_with({{2112, wkt_bytes(utm33, 40)}, {34735, geokeys({{2048, 0, 1, 4326}})}});
    EXPECT_EQ(las_crs_from_vlrs(&padded), "EPSG:32633 (" + epsg_name(32633) + ")");

    const las::LasHeader local =
        header_with({{2112, wkt_bytes("LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]")},
                     {34735, geokeys({{2048, 0, 1, 4326}})}});
    EXPECT_EQ(las_crs_from_vlrs(&local), "EPSG:4326 (" + epsg_name(4326) + ")");
    // When the header declares the WKT as its CRS, keys beside it are not
    // used: a WKT without a code answers with its own name and hands over its
    // text.
    las::LasHeader declared = local;
    declared.global_encoding = 0x10;
    EXPECT_EQ(las_crs_from_vlrs(&declared), "site grid");
    EXPECT_EQ(las_crs_summary(&declared).wkt, "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");
    las::LasHeader extended_format = local;
    extended_format.point_data_format = 6;
    EXPECT_EQ(las_crs_from_vlrs(&extended_format), "site grid");
    // Without keys to fall back on, the WKT is the CRS even undeclared.
    const las::LasHeader only_wkt = header_with({{2112, wkt_bytes("LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]")}});
    EXPECT_EQ(las_crs_from_vlrs(&only_wkt), "site grid");
    // A declared WKT that does not parse still keeps the keys out.
    las::LasHeader broken = header_with({{2112, wkt_bytes("not a crs")}, {34735, geokeys({{2048, 0, 1, 4326}})}});
    broken.global_encoding = 0x10;
    EXPECT_EQ(las_crs_from_vlrs(&broken), "");
    // The summary's text for CRS readers: the WKT where there is one, else the code.
    EXPECT_EQ(las_crs_summary(&local).wkt, "");
    LasHeaderInfo info;
    info.crs = las_crs_from_vlrs(&local);
    EXPECT_EQ(las_header_crs_text(info), "EPSG:4326");
    info.crs = "site grid";
    info.crs_wkt = las_crs_summary(&declared).wkt;
    EXPECT_EQ(las_header_crs_text(info), info.crs_wkt);
    las::LasHeader declared_utm = padded;
    declared_utm.global_encoding = 0x10;
    EXPECT_EQ(las_crs_from_vlrs(&declared_utm), "EPSG:32633 (" + epsg_name(32633) + ")");

    const las::LasHeader garbage = header_with({{2112, wkt_bytes("not a crs")}});
    EXPECT_EQ(las_crs_from_vlrs(&garbage), "");
}

// Survey software that closes COMPD_CS[ right after the horizontal system
// and writes the vertical one behind it makes a WKT GDAL refuses; the
// horizontal system still reaches the products, and nothing else is guessed.
TEST(LasCrs, ACompoundClosedTooEarlyKeepsItsHorizontalSystem) {
    const std::string utm33 = wkt_of("EPSG:32633");
    ASSERT_EQ(utm33.rfind("PROJCS[", 0), 0u);
    const std::string vertical = R"(VERT_CS["NAVD88 [geoid]", VERT_DATUM["geoid.bin", 1 ], UNIT [ "metres", 1.0]])";
    const std::string closed_early = "COMPD_CS[\"Projected\", " + utm33 + " ], " + vertical + " ]";
    OGRSpatialReference check;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const OGRErr refused = check.importFromWkt(closed_early.c_str());
    CPLPopErrorHandler();
    ASSERT_NE(refused, OGRERR_NONE);
    las::LasHeader header = header_with({{2112, wkt_bytes(closed_early)}});
    header.global_encoding = 0x10;
    EXPECT_EQ(las_crs_from_vlrs(&header), "EPSG:32633 (" + epsg_name(32633) + ")");
    EXPECT_EQ(las_crs_summary(&header).wkt, utm33);

    // Texts that are no compound CRS, or whose horizontal part is cut off,
    // stay without a CRS.
    const std::string unrecoverable[] = {"not a crs", "PROJCS[\"x\", ] ]",
                                         "COMPD_CS[\"x\", PROJCS[\"UTM\", GEOGCS[\"WGS84\""};
    for (const std::string& text : unrecoverable) {
        las::LasHeader broken = header_with({{2112, wkt_bytes(text)}});
        broken.global_encoding = 0x10;
        EXPECT_EQ(las_crs_from_vlrs(&broken), "") << text;
        EXPECT_EQ(las_crs_summary(&broken).wkt, "") << text;
    }

    // A Leica file of the samples is written this way: UTM 10N on WGS 84.
    TARVIK_REQUIRE_SHARED_FILE(sample, "las14_pdrf6.laz");
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(sample, info, error)) << error;
    EXPECT_EQ(info.crs, "UTM_10N");
    EXPECT_EQ(info.crs_wkt.rfind("PROJCS[\"UTM_10N\"", 0), 0u) << info.crs_wkt;
    OGRSpatialReference srs;
    ASSERT_EQ(srs.importFromWkt(info.crs_wkt.c_str()), OGRERR_NONE);
    EXPECT_TRUE(srs.IsProjected());
    EXPECT_EQ(srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), -123.0);
}

TEST(LasCrs, CodesOfOtherAuthoritiesKeepTheirAuthorityName) {
    const std::string esri = wkt_of("ESRI:102039");
    if (esri.empty() || esri.find("ESRI") == std::string::npos)
        GTEST_SKIP() << "this PROJ database does not carry ESRI:102039";
    const las::LasHeader header = header_with({{2112, wkt_bytes(esri)}});
    EXPECT_EQ(las_crs_from_vlrs(&header).rfind("ESRI:102039", 0), 0u) << las_crs_from_vlrs(&header);
}

TEST(LasHeaderSummary, RealFilesAndTheirCrs) {
    TARVIK_REQUIRE_SHARED_FILE(laz, "MixedConifer.laz");
    LasHeaderInfo info;
    std::string error = "kept";
    ASSERT_TRUE(read_las_header(laz, info, error));
    EXPECT_EQ(error, "kept");
    EXPECT_EQ(info.path, laz);
    EXPECT_EQ(info.point_count, 37657u);
    EXPECT_EQ(info.point_data_format, 1);
    EXPECT_EQ(info.point_data_record_length, 36);
    EXPECT_TRUE(info.compressed);
    EXPECT_NEAR(info.min_x, 481260.0, 0.01);
    EXPECT_EQ(info.crs, "EPSG:26912 (" + epsg_name(26912) + ")");

    TARVIK_REQUIRE_SHARED_FILE(las, "MixedConifer.las");
    ASSERT_TRUE(read_las_header(las, info, error));
    EXPECT_FALSE(info.compressed);

    // Its GeoTIFF keys name EPSG:32104 (metres) while its declared WKT says
    // US feet: the keys' code must not be reported as the file's CRS.
    // The WKT names no code, but GDAL finds its one equivalent in EPSG's
    // registry; readers of the CRS get the WKT itself.
    TARVIK_REQUIRE_SHARED_FILE(both, "file_with_both_wkt_and_geotiff_vlrs.las");
    ASSERT_TRUE(read_las_header(both, info, error));
    EXPECT_EQ(info.crs.find("32104"), std::string::npos) << info.crs;
    EXPECT_EQ(info.crs, "EPSG:6880 (NAD83_2011_Nebraska_ft)");
    EXPECT_EQ(info.crs_wkt.rfind("PROJCS[\"NAD83_2011_Nebraska_ft\"", 0), 0u) << info.crs_wkt;
    EXPECT_EQ(las_header_crs_text(info), info.crs_wkt);

    // Its WKT has no equivalent with a code: the WKT's name alone.
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim_7.las");
    ASSERT_TRUE(read_las_header(autzen, info, error));
    EXPECT_EQ(info.crs, "NAD_1983_HARN_Lambert_Conformal_Conic");
    EXPECT_EQ(info.crs_wkt.rfind("PROJCS[\"NAD_1983_HARN_Lambert_Conformal_Conic\"", 0), 0u) << info.crs_wkt;

    LasHeaderInfo untouched;
    untouched.point_count = 7;
    EXPECT_FALSE(read_las_header("/nonexistent/a.las", untouched, error));
    EXPECT_EQ(error, "Could not read LAS/LAZ header");
    EXPECT_EQ(untouched.point_count, 7u);
}

TEST(LasHeaderSummary, ExtendedCountZeroFallsBackToTheLegacyCount) {
    test::TempDir dir;
    // A LAS 1.4 file whose 64-bit count is 0 and whose legacy count holds the points.
    const fs::path v14 = dir / "b.las";
    test::write_fixture_las(v14, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 0.01, 0.0, 6);
    const std::uint32_t legacy = 3;
    const std::uint64_t zero = 0;
    test::overwrite_bytes(v14, 107, &legacy, 4);
    test::overwrite_bytes(v14, 247, &zero, 8);
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(v14, info, error)) << error;
    EXPECT_EQ(info.version_minor, 4);
    EXPECT_EQ(info.point_count, 3u);
}

class HeaderCache : public ::testing::Test {
protected:
    void SetUp() override { write(1000); }
    void write(std::int32_t z) { test::write_fixture_las(source, {{0, 0, z}, {100, 100, 0}}); }
    test::TempDir dir;
    fs::path source = dir / "c.las";
};

TEST_F(HeaderCache, DotSegmentsShareOneEntryAndHitsKeepTheFillingPath) {
    LasHeaderInfo first, second;
    std::string error;
    const fs::path dotted = dir.path() / "." / "c.las";
    ASSERT_TRUE(read_las_header_cached(dotted, first, error)) << error;
    const std::size_t entries = las_header_cache_entry_count();
    error = "stale";
    ASSERT_TRUE(read_las_header_cached(source, second, error));
    EXPECT_EQ(error, "") << "a hit clears the error";
    EXPECT_EQ(las_header_cache_entry_count(), entries);
    EXPECT_EQ(second.path, dotted);
}

TEST_F(HeaderCache, TrustsUnchangedSizeAndTimeAndRereadsChangedFiles) {
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header_cached(source, info, error)) << error;
    EXPECT_DOUBLE_EQ(info.max_z, 10.0);
    const auto time = fs::last_write_time(source);

    // Same size, same time: the cache answers with what it holds.
    write(2000);
    fs::last_write_time(source, time);
    ASSERT_TRUE(read_las_header_cached(source, info, error)) << error;
    EXPECT_DOUBLE_EQ(info.max_z, 10.0);

    // A new time makes it read again.
    fs::last_write_time(source, time + std::chrono::seconds(2));
    ASSERT_TRUE(read_las_header_cached(source, info, error)) << error;
    EXPECT_DOUBLE_EQ(info.max_z, 20.0);

    EXPECT_FALSE(read_las_header_cached(dir / "absent.las", info, error));
    EXPECT_EQ(error, "Could not read LAS/LAZ header");
}

TEST_F(HeaderCache, ConcurrentReadersAgree) {
    const fs::path other = dir / "d.las";
    test::write_fixture_las(other, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                LasHeaderInfo info;
                std::string error;
                const bool first = (t + k) % 2 == 0;
                if (!read_las_header_cached(first ? source : other, info, error) ||
                    info.point_count != (first ? 2u : 3u))
                    ++failures;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(HeaderCache, EmptiesWholeBeyondTwentyThousandEntries) {
    LasHeaderInfo info;
    std::string error;
    // Every hard link is a key of its own.
    int made = 0;
    auto read_new_key = [&] {
        const fs::path link = dir / ("l" + std::to_string(made++) + ".las");
        fs::create_hard_link(source, link);
        ASSERT_TRUE(read_las_header_cached(link, info, error)) << error;
    };
    ASSERT_TRUE(read_las_header_cached(source, info, error)) << error;
    ASSERT_LE(las_header_cache_entry_count(), 20000u);
    while (las_header_cache_entry_count() < 20000u)
        read_new_key();
    read_new_key();
    EXPECT_EQ(las_header_cache_entry_count(), 20001u);
    read_new_key();
    EXPECT_EQ(las_header_cache_entry_count(), 1u);
}

} // namespace
} // namespace tarvik
