// The top surface of the tiles of a collection and its cache file.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/process_cancel.h"
#include "catalog/top_surface.h"
#include "catalog_fixture.h"
#include "pointcloud/las/detail/byte_io.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Checks how tiles are thinned to the highest point per grid cell and how the result survives a
// round trip through disk. The pure functions are tested first on points made by hand, then
// Collection writes synthetic tiles into a temporary folder and opens them in a catalog. From
// there the order is fixed: open, build the entries, write the cache from them, then read it into
// another opened catalog. needs_display_index() tells whether entries are still wanted, and
// top_surface_entry() gives one source's points or null.
Point at(float x, float y, float z, std::uint16_t intensity = 0) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.intensity = intensity;
    return p;
}

// A file that cannot be opened gives an empty string, so callers notice it by size or content.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read back at once.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Tile k starts at x = 500000 + 60k and has its own seed, so the tiles differ in place and
// content. The transform moves them near zero: tile 1 starts at 60. dir is declared first and so
// destroyed last, after the catalog member has let go of its reference.
struct Collection {
    test::TempDir dir;
    std::vector<fs::path> paths;
    std::shared_ptr<StreamingProjectCatalog> catalog = std::make_shared<StreamingProjectCatalog>();
    PointCloudLoadTransform transform;
    explicit Collection(int tiles) {
        for (int k = 0; k < tiles; ++k) {
            paths.push_back(dir / ("t" + std::to_string(k) + ".las"));
            test::write_tile(paths.back(), {.origin_x = 500000.0 + 60.0 * k, .seed = std::uint64_t(k + 1)});
        }
        transform.shift_x = -500000.0;
        transform.shift_y = -6000000.0;
        transform.shift_z = -200.0;
        open(*catalog);
    }
    // A separate void method because ASSERT_TRUE returns from the enclosing function, which a
    // constructor does not allow. A failure ends only this call; the test itself goes on.
    void open(StreamingProjectCatalog& c) const {
        std::string error;
        ASSERT_TRUE(c.open(paths, transform, error)) << error;
    }
};

TEST(TopSurface, CellTargetIsSharedBetweenTheTiles) {
    // The expected values follow 4,000,000 / tiles held between 2,000 and 20,000: 200 tiles give
    // exactly 20,000, 300 give 13,333, and 3,000 would give 1,333 but stay at 2,000.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 20'000}, {1, 20'000}, {100, 20'000}, {200, 20'000}, {300, 13'333}, {2'000, 2'000}, {3'000, 2'000},
    };
    for (const auto& [tiles, target] : cases)
        EXPECT_EQ(top_surface_cell_target(tiles), target) << tiles;
}

TEST(TopSurface, KeepsTheHighestPointOfEachCellInCellOrder) {
    // Four points on a 2 x 2 grid of 1 m cells (target 4 over a 1 x 1 extent
    // gives cells of 0.5 m, so columns and rows are 3 each).
    std::vector<Point> points = {
        at(0.0f, 0.0f, 5.0f, 1), at(0.1f, 0.1f, 7.0f, 2), at(0.2f, 0.2f, 7.0f, 3), // one cell, tie: first 7 stays
        at(1.0f, 0.0f, 1.0f, 4),                                                   // last column, first row
        at(0.0f, 1.0f, 2.0f, 5),                                                   // first column, last row
    };
    const std::vector<Point> kept = highest_point_per_cell(points, 4);
    ASSERT_EQ(kept.size(), 3u);
    // Intensity serves as the identity of the input point. Points 2 and 3 tie at height 7, so a
    // later point must be strictly higher to replace the kept one.
    EXPECT_EQ(kept[0].intensity, 2);
    // The cell order runs along x first, then y: (1, 0) comes before (0, 1).
    EXPECT_EQ(kept[1].intensity, 4);
    EXPECT_EQ(kept[2].intensity, 5);
    EXPECT_TRUE(highest_point_per_cell({}, 100).empty());

    // Points along one line: the smallest cell size gives a grid of billions
    // of cells; the result still has one point per occupied cell.
    std::vector<Point> line;
    for (int i = 0; i < 5000; ++i)
        line.push_back(at(static_cast<float>(i) * 0.25f, 3.0f, static_cast<float>(i % 7)));
    const std::vector<Point> thin = highest_point_per_cell(line, 2000);
    // The target of 2000 only steers the cell size and is no cap on the result: the 5000 points,
    // 0.25 m apart, fall into 5000 different cells.
    EXPECT_EQ(thin.size(), line.size());
    EXPECT_TRUE(std::is_sorted(thin.begin(), thin.end(), [](const Point& a, const Point& b) { return a.x < b.x; }));
}

TEST(TopSurface, BuildFillsEveryTileAndKeepsItsHighestPoint) {
    Collection c(2);
    StreamingProjectCatalog single;
    std::string error;
    ASSERT_TRUE(single.open({c.paths[0]}, {}, error)) << error;
    // A collection of one tile asks for no top surface, so the build is tested on two.
    EXPECT_FALSE(single.needs_display_index());

    EXPECT_TRUE(c.catalog->needs_display_index());
    build_top_surface_overview(c.catalog, 2);
    EXPECT_FALSE(c.catalog->needs_display_index());
    for (std::uint32_t s = 0; s < 2; ++s) {
        const auto entry = c.catalog->top_surface_entry(s);
        ASSERT_TRUE(entry);
        const LasHeaderInfo& h = c.catalog->sources[s].header;
        EXPECT_GT(entry->size(), 100u);
        EXPECT_LE(entry->size(), h.point_count);
        float top = -1e30f;
        for (const Point& p : *entry) {
            EXPECT_EQ(p.source_index, s);
            EXPECT_EQ(p.has_rgb, 1);
            // Entries hold shifted coordinates while the header keeps those of the file, so the
            // shift is applied to the bounds here. The 0.01 leaves room for rounding.
            EXPECT_GE(p.x, h.min_x - 500000.0 - 0.01);
            EXPECT_LE(p.x, h.max_x - 500000.0 + 0.01);
            top = std::max(top, p.z);
        }
        // Thinning must not lose the tile's summit: the highest kept z equals the header's maximum
        // less the 200 m shift.
        EXPECT_NEAR(top, h.max_z - 200.0, 0.005);
    }
    // An index past the last source gives null.
    EXPECT_EQ(c.catalog->top_surface_entry(2), nullptr);
}

TEST(TopSurface, ClipProductsAndACancelledProcessGetNoEntry) {
    Collection c(2);
    c.catalog->sources[1].clip_product = true;
    // The request is state of the whole process. It must be taken back before the second build
    // below, and before other tests run in the same process.
    set_process_cancel_requested(true);
    build_top_surface_overview(c.catalog, 4);
    set_process_cancel_requested(false);
    EXPECT_TRUE(c.catalog->needs_display_index());
    EXPECT_EQ(c.catalog->top_surface_entry(0), nullptr);

    build_top_surface_overview(c.catalog, 4);
    // Tile 1 has no entry, yet nothing more is wanted: a clip product does not count as waiting
    // for one.
    EXPECT_FALSE(c.catalog->needs_display_index());
    EXPECT_NE(c.catalog->top_surface_entry(0), nullptr);
    EXPECT_EQ(c.catalog->top_surface_entry(1), nullptr);
}

TEST(TopSurface, CacheWritesAndRestoresEntriesOfUnchangedSources) {
    Collection c(2);
    build_top_surface_overview(c.catalog, 2);
    const fs::path cache = c.dir / "Cache" / "display_top_surface.bin";
    ASSERT_TRUE(write_top_surface_cache(*c.catalog, cache));
    const std::string bytes = file_bytes(cache);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), "TKTOP001");
    EXPECT_EQ(las::detail::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(bytes.data() + 8)), 2u);
    std::uint64_t records = 0;
    for (std::uint32_t s = 0; s < 2; ++s)
        records += c.catalog->top_surface_entry(s)->size();
    std::uint64_t path_bytes = 0;
    for (const fs::path& p : c.paths)
        path_bytes += p.string().size();
    // The file is a header of 16 bytes (8 of signature, 8 of entry count), then per entry 20 bytes
    // beside the path text, and 20 bytes per point.
    EXPECT_EQ(bytes.size(), 16 + 2 * 20 + path_bytes + 20 * records);
    // Writing must leave nothing else in the folder, such as a partial file.
    for (const auto& entry : fs::directory_iterator(cache.parent_path()))
        EXPECT_EQ(entry.path().filename(), "display_top_surface.bin");

    StreamingProjectCatalog restored;
    c.open(restored);
    EXPECT_TRUE(restored.needs_display_index());
    EXPECT_EQ(read_top_surface_cache(restored, cache), 2u);
    EXPECT_FALSE(restored.needs_display_index());
    for (std::uint32_t s = 0; s < 2; ++s) {
        const auto& built = *c.catalog->top_surface_entry(s);
        const auto& read = *restored.top_surface_entry(s);
        ASSERT_EQ(read.size(), built.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_NEAR(read[i].x, built[i].x, 1e-3);
            EXPECT_NEAR(read[i].z, built[i].z, 1e-3);
            EXPECT_EQ(read[i].intensity, built[i].intensity);
            EXPECT_EQ(read[i].red, built[i].red);
            EXPECT_EQ(read[i].has_rgb, 1);
            EXPECT_EQ(read[i].source_index, s);
            // Return number and GPS time are compared with constants, not with the built point.
            EXPECT_EQ(read[i].return_number, 1);
            EXPECT_EQ(read[i].gps_time, 0.0);
        }
    }

    // A catalog of other order and size restores by path.
    StreamingProjectCatalog reordered;
    std::string error;
    ASSERT_TRUE(reordered.open({c.paths[1]}, c.transform, error)) << error;
    EXPECT_EQ(read_top_surface_cache(reordered, cache), 1u);
    ASSERT_TRUE(reordered.top_surface_entry(0));
    // The tile was source 1 when cached and is source 0 here, so the index must come from the
    // reading catalog.
    EXPECT_EQ(reordered.top_surface_entry(0)->front().source_index, 0u);

    // A rewritten source of another size is left for the next build.
    test::write_tile(c.paths[0], {.origin_x = 500000.0, .density = 3.0, .seed = 9});
    StreamingProjectCatalog changed;
    // Opened after the rewrite, so this catalog knows the new file while the cache still describes
    // the old one.
    c.open(changed);
    EXPECT_EQ(read_top_surface_cache(changed, cache), 1u);
    EXPECT_EQ(changed.top_surface_entry(0), nullptr);
    EXPECT_NE(changed.top_surface_entry(1), nullptr);
}

TEST(TopSurface, DamagedCacheFilesRestoreOnlyWhatCameBefore) {
    Collection c(2);
    build_top_surface_overview(c.catalog, 2);
    const fs::path cache = c.dir / "top.bin";
    ASSERT_TRUE(write_top_surface_cache(*c.catalog, cache));
    const std::string good = file_bytes(cache);
    // Offset just past the first entry: 16 of header, 4 of path length, the path, 16 more bytes,
    // then 20 per point.
    const std::size_t first_entry = 16 + 4 + c.paths[0].string().size() + 16 +
                                    20 * c.catalog->top_surface_entry(0)->size();
    const fs::path bad = c.dir / "bad.bin";
    // Opens a new catalog per call, so entries restored from one damaged file cannot hide the
    // result of the next.
    auto restored_from = [&](const std::string& bytes) {
        write_bytes(bad, bytes);
        StreamingProjectCatalog fresh;
        c.open(fresh);
        return read_top_surface_cache(fresh, bad);
    };
    EXPECT_EQ(restored_from("TKTOP002" + good.substr(8)), 0u);
    // Twelve bytes end in the middle of the entry count.
    EXPECT_EQ(restored_from(good.substr(0, 12)), 0u);
    EXPECT_EQ(restored_from(good.substr(0, good.size() - 1)), 1u); // second entry cut
    // Three bytes short of the first entry's end: its last point is incomplete, so the whole entry
    // is dropped.
    EXPECT_EQ(restored_from(good.substr(0, first_entry - 3)), 0u);
    EXPECT_EQ(restored_from(""), 0u);
    EXPECT_EQ(read_top_surface_cache(*c.catalog, c.dir / "missing.bin"), 0u);

    // Counts that the file cannot hold end the reading without sizing
    // anything by them.
    std::string absurd_entries = good;
    // The entry count stands at offset 8. Both entries behind it are intact, yet none is restored,
    // so the count is refused before any entry is taken.
    las::detail::store_le<std::uint64_t>(reinterpret_cast<std::uint8_t*>(absurd_entries.data() + 8), 10'000'001);
    EXPECT_EQ(restored_from(absurd_entries), 0u);
    std::string huge_records = good;
    // The point count is the second 8-byte value after an entry's path, hence the + 8 after the
    // path length and the path.
    const std::size_t second_count = first_entry + 4 + c.paths[1].string().size() + 8;
    las::detail::store_le<std::uint64_t>(reinterpret_cast<std::uint8_t*>(huge_records.data() + second_count),
                                         99'999'999);
    // The first entry was complete before the bad count was met, so it stays restored.
    EXPECT_EQ(restored_from(huge_records), 1u);
    std::string long_path = good;
    // Offset 16 is the path length of the first entry. Without a usable length the start of the
    // second entry is unknown, so nothing is restored.
    las::detail::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(long_path.data() + 16), 65'537);
    EXPECT_EQ(restored_from(long_path), 0u);
}

TEST(TopSurface, RealTilesBuildAndRestoreTheirTopSurface) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : {"bcts_1", "bcts_2"}) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        paths.push_back(dir / (std::string(name) + ".laz"));
        // Links give the tiles paths inside the test's own folder.
        fs::create_symlink(tile, paths.back());
    }
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    PointCloudLoadTransform t;
    t.shift_x = -629000.0;
    t.shift_y = -5.4e6;
    std::string error;
    ASSERT_TRUE(catalog->open(paths, t, error)) << error;
    build_top_surface_overview(catalog, 2);
    ASSERT_FALSE(catalog->needs_display_index());
    for (std::uint32_t s = 0; s < 2; ++s) {
        const auto entry = catalog->top_surface_entry(s);
        // About the cell target, less where a tile's grid has empty cells.
        EXPECT_GT(entry->size(), 15'000u);
        // The target for two tiles is 20,000, but a grid has one more column and row than fit
        // whole: a square tile gets about 142 x 142 = 20,164 cells, so the bound lies above the
        // target.
        EXPECT_LE(entry->size(), 21'000u);
    }
    const fs::path cache = dir / "Cache" / "display_top_surface.bin";
    ASSERT_TRUE(write_top_surface_cache(*catalog, cache));
    StreamingProjectCatalog restored;
    ASSERT_TRUE(restored.open(paths, t, error)) << error;
    EXPECT_EQ(read_top_surface_cache(restored, cache), 2u);
    EXPECT_EQ(restored.top_surface_entry(1)->size(), catalog->top_surface_entry(1)->size());
}

} // namespace
} // namespace tarvik
