// The overview cache: how the sample is drawn from the sources, the .tkc file
// and its reader.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/overview_cache.h"
#include "catalog_fixture.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so no byte is translated and the size of the string is the
// size of the file. A file that can't be opened gives an empty string, not a failure, and shows up
// later as a wrong size.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are on disk before the caller opens the file for reading.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the eight-byte little-endian point count that follows the four magic bytes. A count of 3
// becomes the byte 3 and then seven zero bytes.
std::string count_bytes(std::uint64_t n) {
    std::string s(8, '\0');
    las::detail::store_le<std::uint64_t>(reinterpret_cast<std::uint8_t*>(s.data()), n);
    return s;
}

// A failed ASSERT_TRUE here returns from this helper only. The test is marked as failed, but the
// caller carries on without an index.
void save_tile_index(const fs::path& source, double cell) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, cell, error)) << error;
    ASSERT_TRUE(index.save(spatial_index_path(source), error)) << error;
}

// Compares with exact equality, floating-point fields included. That works because both sides come
// from the same conversion or from a lossless write and read; a NaN in one of these fields would
// make a record differ even from itself.
bool same_record(const Point& a, const Point& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity &&
           a.classification == b.classification && a.red == b.red && a.green == b.green && a.blue == b.blue &&
           a.has_rgb == b.has_rgb && a.return_number == b.return_number &&
           a.number_of_returns == b.number_of_returns && a.flags == b.flags && a.user_data == b.user_data &&
           a.scanner_channel == b.scanner_channel && a.point_source_id == b.point_source_id &&
           a.scan_angle == b.scan_angle && a.gps_time == b.gps_time && a.source_index == b.source_index &&
           a.tree_id == b.tree_id;
}

// A source's share is its point count times the target, divided by the total: 9,000,000 *
// 1,000,000 / 10,000,000 = 900,000. The result is raised to at least 64, even for a source of 10
// points, and a total of zero gives that minimum as well.
TEST(OverviewCache, SharesFollowTheSourceSizes) {
    EXPECT_EQ(overview_source_share(9'000'000, 1'000'000, 10'000'000), 900'000u);
    EXPECT_EQ(overview_source_share(1'000'000, 1'000'000, 10'000'000), 100'000u);
    EXPECT_EQ(overview_source_share(10, 1'000'000, 100'000'000), 64u);
    EXPECT_EQ(overview_source_share(0, 1000, 0), 64u);
}

TEST(OverviewCache, FileHoldsOneFixedRecordPerPoint) {
    test::TempDir dir;
    std::vector<Point> points(3);
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point& p = points[i];
        p.x = 1.5f + i;
        p.y = -2.25f;
        p.z = 1e6f;
        p.tree_id = 77; // not stored
        p.intensity = 65535;
        p.classification = 18;
        p.red = 1;
        p.green = 2;
        p.blue = 3;
        // Gives the three points the values 0, 3 and 2. The reader must bring back 0, 1 and 1,
        // since only zero or non-zero survives the file.
        p.has_rgb = static_cast<std::uint8_t>(i == 1 ? 3 : i);
        p.return_number = 4;
        p.number_of_returns = 5;
        p.flags = 0x3f;
        p.user_data = 200;
        p.scanner_channel = 2;
        p.point_source_id = 4321;
        p.scan_angle = -12.5f;
        // Needs about 30 significant bits, more than a float holds, so storing the time in single
        // precision would fail the comparison. The fraction .125 is exact in binary.
        p.gps_time = 123456789.125 + i;
        // Above 65,535, so a source index cut down to 16 bits would be noticed.
        p.source_index = 70000 + static_cast<std::uint32_t>(i);
    }
    const fs::path path = dir / "c.tkc";
    std::string error;
    ASSERT_TRUE(write_overview_file(path, points, error)) << error;
    const std::string bytes = file_bytes(path);
    // Twelve header bytes, four of magic and eight of count, then 42 bytes per point: 138 bytes
    // for three points. A change to the record layout has to change this number too.
    EXPECT_EQ(bytes.size(), 12u + 42u * points.size());
    EXPECT_EQ(bytes.substr(0, 4), "TKC3");
    EXPECT_EQ(bytes.substr(4, 8), count_bytes(3));

    StreamingProjectCatalog catalog;
    ASSERT_TRUE(catalog.read_overview_cache(path, error)) << error;
    ASSERT_EQ(catalog.overview_points.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point expected = points[i];
        expected.tree_id = 0;
        expected.has_rgb = points[i].has_rgb ? 1 : 0;
        EXPECT_TRUE(same_record(catalog.overview_points[i], expected)) << i;
    }
}

TEST(OverviewCache, ReaderRefusesDamagedFiles) {
    test::TempDir dir;
    std::vector<Point> three(3);
    std::string error;
    ASSERT_TRUE(write_overview_file(dir / "good.tkc", three, error)) << error;
    const std::string good = file_bytes(dir / "good.tkc");
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const char* message;
        // Tells how far the reader got: 5 means it refused the file before touching the catalog's
        // points, 0 means the old points were already dropped. A failed read can therefore leave
        // the overview empty.
        std::size_t points_after; // the catalog starts with 5 overview points
    };
    // The limits are tested from both sides: a count of 10,000,001 is refused by size alone, while
    // 10,000,000 passes that check and fails when the records run out. Cutting five bytes from the
    // 138 leaves two complete records, yet none of them is kept. A file that ends right after the
    // magic counts as a valid empty cache.
    const Case cases[] = {
        {"short magic", "TKC", false, "Invalid Tarvik .tkc cache.", 5},
        {"wrong magic", "TKC2" + good.substr(4), false, "Invalid Tarvik .tkc cache.", 5},
        {"magic only", "TKC3", true, "", 0},
        {"empty", "TKC3" + count_bytes(0), true, "", 0},
        {"too many", "TKC3" + count_bytes(10'000'001), false, "Tarvik .tkc cache is unreasonable in size.", 5},
        {"cut in the last record", good.substr(0, good.size() - 5), false, "Truncated Tarvik .tkc cache.", 0},
        {"count beyond the file", "TKC3" + count_bytes(10'000'000) + good.substr(12), false,
         "Truncated Tarvik .tkc cache.", 0},
    };
    for (const Case& c : cases) {
        write_bytes(dir / "x.tkc", c.bytes);
        StreamingProjectCatalog catalog;
        catalog.overview_points.resize(5);
        // Drops the message of the previous case, so that it can't be taken for the result of this
        // one.
        error.clear();
        EXPECT_EQ(catalog.read_overview_cache(dir / "x.tkc", error), c.ok) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(catalog.overview_points.size(), c.points_after) << c.name;
    }
    // A file that doesn't exist gives the same message as one with a wrong magic.
    StreamingProjectCatalog catalog;
    EXPECT_FALSE(catalog.read_overview_cache(dir / "missing.tkc", error));
    EXPECT_EQ(error, "Invalid Tarvik .tkc cache.");
}

// A large compressed tile a with a fine tile index (one sample per cell), a
// small tile b with a one-cell index (one rectangle read) and a small tile c
// with only a sidecar (no sample).
struct Collection {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed last, after the catalog.
    test::TempDir dir;
    fs::path a = dir / "a.laz", b = dir / "b.las", c = dir / "c.las";
    StreamingProjectCatalog catalog;
    // The tiles come first, because the indexes and the sidecar are built from them, and the
    // catalog is opened once all are in place. The checks use EXPECT_TRUE because the ASSERT
    // macros return from the function, which a constructor doesn't allow.
    Collection() {
        test::write_tile(a, {.origin_x = 500000.0, .density = 8.0, .seed = 1, .compress = true});
        test::write_tile(b, {.origin_x = 500060.0, .width = 8.0, .depth = 8.0, .seed = 2});
        test::write_tile(c, {.origin_x = 500070.0, .width = 8.0, .depth = 8.0, .seed = 3});
        save_tile_index(a, 1.0);
        save_tile_index(b, 30.0);
        std::string error;
        EXPECT_TRUE(build_lax_sidecar(c, 10.0, error)) << error;
        // Moves the tiles close to the origin: an x of 500,060 becomes 60 in the catalog frame.
        PointCloudLoadTransform t;
        t.shift_x = -500000.0;
        t.shift_y = -6000000.0;
        EXPECT_TRUE(catalog.open({a, b, c}, t, error)) << error;
    }
};

// The file points of a tile in the catalog frame, keyed by their GPS time.
std::vector<Point> tile_points(const StreamingProjectCatalog& catalog, std::uint32_t g) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(catalog.sources[g].path));
    std::vector<Point> points(reader.point_count());
    for (Point& p : points) {
        EXPECT_TRUE(reader.read_point());
        // Uses the catalog's own transform, so that the coordinates can be compared exactly with
        // the sampled points.
        las_record_to_point(p, reader.point(), reader.header(), catalog.transform);
        // The conversion isn't told which source it reads, so the index is set here; same_record
        // compares it.
        p.source_index = g;
    }
    return points;
}

TEST(OverviewCache, SamplesIndexedSourcesAndReadsBack) {
    Collection c;
    const fs::path path = c.dir / "project.tkc";
    std::vector<std::string> texts;
    std::string error;
    // 500 is raised to 1,000.
    ASSERT_TRUE(write_overview_cache(c.catalog, path, 500, error, [&](double, const std::string& t) {
        texts.push_back(t);
        return true;
    })) << error;
    // Every source is announced in catalog order, even c, which adds no points.
    const std::vector<std::string> expected_texts = {
        "Building adaptive display cache: a.laz", "Building adaptive display cache: b.las",
        "Building adaptive display cache: c.las", "Adaptive display cache ready"};
    EXPECT_EQ(texts, expected_texts);
    // a's share of about 990 samples and b's minimum share of 64 exceed the
    // target, so the level-of-detail order thins them to exactly 1,000.
    const std::vector<Point>& overview = c.catalog.overview_points;
    EXPECT_EQ(overview.size(), 1000u);
    std::size_t per_source[3] = {0, 0, 0};
    for (const Point& p : overview)
        ++per_source[p.source_index];
    EXPECT_GT(per_source[0], 0u);
    EXPECT_GT(per_source[1], 0u);
    EXPECT_EQ(per_source[2], 0u); // a sidecar alone gives no sample

    // Every sampled point is a point of its tile, attributes included.
    for (std::uint32_t g = 0; g < 2; ++g) {
        const std::vector<Point> truth = tile_points(c.catalog, g);
        for (const Point& p : overview) {
            if (p.source_index != g)
                continue;
            const bool found = std::any_of(truth.begin(), truth.end(), [&](const Point& q) { return same_record(p, q); });
            EXPECT_TRUE(found) << g << " " << p.x << " " << p.y;
        }
    }

    EXPECT_EQ(file_bytes(path).size(), 12u + 42u * 1000u);
    // This catalog has no sources open: the cache can be read back by itself, and the points must
    // return in the order they were written.
    StreamingProjectCatalog reread;
    ASSERT_TRUE(reread.read_overview_cache(path, error)) << error;
    ASSERT_EQ(reread.overview_points.size(), overview.size());
    for (std::size_t i = 0; i < overview.size(); ++i)
        EXPECT_TRUE(same_record(reread.overview_points[i], overview[i])) << i;
}

TEST(OverviewCache, TargetsAboveTheTotalReadEveryPointOfIndexedTiles) {
    Collection c;
    std::string error;
    // Shares beyond a's index cells make a rectangle read of the whole tile.
    ASSERT_TRUE(write_overview_cache(c.catalog, c.dir / "all.tkc", c.catalog.total_points * 2, error)) << error;
    // With a target of twice the total, a source of n points gets a share of 2n. The exact counts
    // below show that such a share is capped at the points the tile has, with none left out.
    std::size_t from[3] = {0, 0, 0};
    for (const Point& p : c.catalog.overview_points)
        ++from[p.source_index];
    EXPECT_EQ(from[0], c.catalog.sources[0].header.point_count);
    EXPECT_EQ(from[1], c.catalog.sources[1].header.point_count);
    EXPECT_EQ(from[2], 0u);
}

TEST(OverviewCache, CancelWritesNothingAndAnUnwritableFileIsReported) {
    Collection c;
    std::string error;
    const fs::path path = c.dir / "cancelled.tkc";
    // The callback gets the progress as a fraction, and returning false stops the work. Here it
    // goes on until the first report of one half or more.
    EXPECT_FALSE(write_overview_cache(c.catalog, path, 1000, error, [](double f, const std::string&) {
        return f < 0.5;
    }));
    EXPECT_EQ(error, "Overview cache cancelled.");
    EXPECT_FALSE(fs::exists(path));

    // The parent directory doesn't exist, so the file can't be created. The sample is still in the
    // catalog afterwards, so a failed write doesn't cost the caller the overview.
    EXPECT_FALSE(write_overview_cache(c.catalog, c.dir / "missing" / "x.tkc", 1000, error));
    EXPECT_EQ(error, "Could not create .tkc overview cache.");
    EXPECT_EQ(c.catalog.overview_points.size(), 1000u);

    // Without sources the call succeeds but creates no file, so a true result doesn't prove that a
    // cache exists.
    StreamingProjectCatalog empty;
    EXPECT_TRUE(write_overview_cache(empty, c.dir / "empty.tkc", 1000, error));
    EXPECT_FALSE(fs::exists(c.dir / "empty.tkc"));
}

TEST(OverviewCache, RealTilesAndCopcWriteAndReadBack) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : {"bcts_1", "bcts_2"}) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        paths.push_back(dir / (std::string(name) + ".laz"));
        // Links put the tiles in the temporary directory without copying them, and the index path
        // below is derived from the link.
        fs::create_symlink(tile, paths.back());
    }
    TARVIK_REQUIRE_SHARED_FILE(copc, "1.2-with-color.copc.laz");
    paths.push_back(dir / "colour.copc.laz");
    fs::create_symlink(copc, paths.back());
    // Only the first tile gets an index. The second shows that a plain tile without one adds
    // nothing, while the COPC file is sampled without this step.
    save_tile_index(paths[0], 5.0);
    StreamingProjectCatalog catalog;
    std::string error;
    PointCloudLoadTransform t;
    t.shift_x = -629000.0;
    t.shift_y = -5.4e6;
    ASSERT_TRUE(catalog.open(paths, t, error)) << error;
    const fs::path path = dir / "project.tkc";
    ASSERT_TRUE(write_overview_cache(catalog, path, 20'000, error)) << error;
    std::size_t per_source[3] = {0, 0, 0};
    for (const Point& p : catalog.overview_points)
        ++per_source[p.source_index];
    EXPECT_GT(per_source[0], 1000u);
    EXPECT_EQ(per_source[1], 0u); // no tile index
    EXPECT_GT(per_source[2], 0u);
    // The header bounds are in file coordinates, so the same shifts are applied before comparing.
    // The 0.01 allows for rounding in the converted coordinates.
    const LasHeaderInfo& h = catalog.sources[0].header;
    for (const Point& p : catalog.overview_points) {
        if (p.source_index != 0)
            continue;
        EXPECT_GE(p.x, h.min_x - 629000.0 - 0.01);
        EXPECT_LE(p.y, h.max_y - 5.4e6 + 0.01);
    }
    StreamingProjectCatalog reread;
    ASSERT_TRUE(reread.read_overview_cache(path, error)) << error;
    ASSERT_EQ(reread.overview_points.size(), catalog.overview_points.size());
    for (std::size_t i = 0; i < reread.overview_points.size(); ++i)
        ASSERT_TRUE(same_record(reread.overview_points[i], catalog.overview_points[i])) << i;
}

} // namespace
} // namespace tarvik
