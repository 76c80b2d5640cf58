// Opening a streamed collection and preparing its spatial indexes, on small
// synthetic tiles and on the real bcts tiles.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/streaming_project_catalog.h"
#include "catalog_fixture.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// These tests open small generated tiles, and a few real ones, as one streamed collection and
// check what opening records for each source and for the whole. Opening reads the headers, joins
// their bounds, applies the load transform and looks for an existing spatial index; a later call
// builds the indexes that are absent, reporting progress through a callback that can cancel.
// Indexes live on disk, as .lax sidecars or .tkx tile indexes, so what one catalog builds another
// finds when it opens the same sources. ProgressCall records one callback so that a whole sequence
// can be compared at once.
struct ProgressCall {
    double fraction;
    std::string text;
    bool operator==(const ProgressCall&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of the type.
void PrintTo(const ProgressCall& c, std::ostream* os) { *os << "(" << c.fraction << ", \"" << c.text << "\")"; }

// Two tiles side by side: a.las west of b.las.
struct TwoTiles {
    // Has to be declared before the two paths, since members are initialised in declaration order
    // and both paths are built from it.
    test::TempDir dir;
    fs::path a = dir / "a.las";
    fs::path b = dir / "b.las";
    TwoTiles() {
        test::write_tile(a, {.origin_x = 500000.0, .seed = 1});
        // Starts 60 units east of the first tile, so the western bound of the pair comes from
        // a.las and the eastern one from b.las.
        test::write_tile(b, {.origin_x = 500060.0, .seed = 2});
    }
};

TEST(StreamingProjectCatalog, OpensSourcesInOrderWithTheirUnionAndTotal) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;
    transform.shift_x = -500000.0;
    transform.shift_y = -6000000.0;
    transform.shift_z = -200.0;
    std::string error;
    // The eastern tile is passed first, so a catalog that sorted its sources by name or position
    // would fail the checks below.
    ASSERT_TRUE(catalog.open({tiles.b, tiles.a}, transform, error)) << error;
    ASSERT_EQ(catalog.sources.size(), 2u);
    const CatalogSource& b = catalog.sources[0];
    const CatalogSource& a = catalog.sources[1];
    EXPECT_EQ(b.path, tiles.b);
    // Without an index folder the index belongs beside the source, with .tkx in place of the
    // source's extension.
    EXPECT_EQ(b.index_path, tiles.dir / "b.tkx");
    EXPECT_FALSE(b.has_spatial_index);
    EXPECT_FALSE(b.cloud_optimized);
    EXPECT_FALSE(b.clip_product);
    EXPECT_EQ(catalog.total_points, a.header.point_count + b.header.point_count);
    EXPECT_GT(a.header.point_count, 1000u);
    // The union takes its western edge from the second source and its eastern edge from the first,
    // so neither header alone could supply both.
    EXPECT_DOUBLE_EQ(catalog.source_bounds.min_x, a.header.min_x);
    EXPECT_DOUBLE_EQ(catalog.source_bounds.max_x, b.header.max_x);
    EXPECT_DOUBLE_EQ(catalog.source_bounds.min_z, std::min(a.header.min_z, b.header.min_z));
    EXPECT_DOUBLE_EQ(catalog.source_bounds.max_z, std::max(a.header.max_z, b.header.max_z));
    // Local bounds are the source bounds after the shift. With no scale set, a western edge at
    // 500000 would become 0.
    EXPECT_DOUBLE_EQ(catalog.local_bounds.min_x, a.header.min_x - 500000.0);
    EXPECT_DOUBLE_EQ(catalog.local_bounds.max_y, catalog.source_bounds.max_y - 6000000.0);
    // The per-source lists are sized by opening, one slot for each source, and no pyramid is
    // marked as failed yet.
    EXPECT_EQ(catalog.pyramids.size(), 2u);
    EXPECT_EQ(catalog.pyramid_failed, std::vector<std::uint8_t>(2, 0));

    // Reopening starts from an empty list and drops what belonged to the old one.
    catalog.overview_points.resize(5);
    // Plants stale data for two sources. If reopening kept it, entry 0 would show points of a
    // source that is no longer at that place.
    catalog.top_surface_entries.assign(2, std::make_shared<const std::vector<Point>>(3));
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    EXPECT_EQ(catalog.sources.size(), 1u);
    EXPECT_TRUE(catalog.overview_points.empty());
    EXPECT_EQ(catalog.top_surface_entry(0), nullptr);
    EXPECT_EQ(catalog.pyramids.size(), 1u);
}

// A scale that is zero, nearly zero or not finite is replaced by 1, since it would collapse the
// coordinates or make them meaningless. A negative scale is kept, but it mirrors the axes, so the
// local minimum and maximum have to be put back in order.
TEST(StreamingProjectCatalog, SanitisesTheScaleAndOrdersLocalBounds) {
    TwoTiles tiles;
    struct Case {
        double scale;
        double stored;
        bool flipped;
    };
    const Case cases[] = {
        {0.0, 1.0, false},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, false},
        {1e-16, 1.0, false},
        {std::numeric_limits<double>::infinity(), 1.0, false},
        {-2.0, -2.0, true},
        {0.5, 0.5, false},
    };
    for (const Case& c : cases) {
        StreamingProjectCatalog catalog;
        PointCloudLoadTransform t;
        t.shift_x = -500000.0;
        t.scale = c.scale;
        std::string error;
        ASSERT_TRUE(catalog.open({tiles.a}, t, error)) << error;
        EXPECT_EQ(catalog.transform.scale, c.stored) << c.scale;
        const LasHeaderInfo& h = catalog.sources[0].header;
        // The shift is applied before the scale. With a scale of -2, edges at 500000 and 500050
        // become 0 and -100, so the eastern edge turns into the local minimum.
        const double lo = (h.min_x - 500000.0) * c.stored;
        const double hi = (h.max_x - 500000.0) * c.stored;
        EXPECT_DOUBLE_EQ(catalog.local_bounds.min_x, c.flipped ? hi : lo) << c.scale;
        EXPECT_DOUBLE_EQ(catalog.local_bounds.max_x, c.flipped ? lo : hi) << c.scale;
        // The scale covers the height as well, so the mirrored case has to reorder z too.
        EXPECT_LE(catalog.local_bounds.min_z, catalog.local_bounds.max_z);
    }
}

TEST(StreamingProjectCatalog, RefusesAnEmptyListAndAnUnreadableSource) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    std::string error;
    EXPECT_FALSE(catalog.open({}, {}, error));
    EXPECT_EQ(error, "No LAS/LAZ sources were supplied to the streaming catalog.");

    test::write_text_file(tiles.dir / "broken.las", "not a point cloud");
    // The first source is readable and the second is not. One bad file fails the whole call, and
    // the checks below make sure that the good one isn't left behind in a half-opened catalog.
    EXPECT_FALSE(catalog.open({tiles.a, tiles.dir / "broken.las"}, {}, error));
    // The header cache's fixed text leads; the reader's reason follows it.
    EXPECT_EQ(error.rfind("Could not read LAS/LAZ header", 0), 0u) << error;
    EXPECT_NE(error.find("LASF"), std::string::npos) << error;
    EXPECT_TRUE(catalog.sources.empty());
    EXPECT_EQ(catalog.total_points, 0u);
}

TEST(StreamingProjectCatalog, AdoptsAnIndexLeftUnderTheOlderName) {
    TwoTiles tiles;
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(tiles.a, 10.0, error)) << error;
    // The older name keeps the source's extension: a.las.tkx instead of a.tkx. Opening moves such
    // a file to the present name, so it doesn't have to be built again.
    ASSERT_TRUE(index.save(tiles.dir / "a.las.tkx", error)) << error;

    StreamingProjectCatalog catalog;
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    EXPECT_TRUE(fs::exists(tiles.dir / "a.tkx"));
    EXPECT_FALSE(fs::exists(tiles.dir / "a.las.tkx"));
    EXPECT_TRUE(catalog.sources[0].has_spatial_index);

    // An index that no longer describes its source counts as absent.
    fs::last_write_time(tiles.a, fs::last_write_time(tiles.a) + std::chrono::seconds(5));
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    EXPECT_FALSE(catalog.sources[0].has_spatial_index);
}

TEST(StreamingProjectCatalog, EnsureIndexesBuildsMissingSidecarsThenReusesThem) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    std::string error;
    // Called before open, this reports an error instead of succeeding with nothing to do.
    EXPECT_FALSE(catalog.ensure_indexes(10.0, error));
    EXPECT_EQ(error, "Streaming catalog is empty.");

    ASSERT_TRUE(catalog.open({tiles.a, tiles.b}, {}, error)) << error;
    ASSERT_TRUE(catalog.ensure_indexes(10.0, error)) << error;
    EXPECT_TRUE(check_lax_sidecar(tiles.a));
    EXPECT_TRUE(check_lax_sidecar(tiles.b));
    // The flags change in the open catalog itself, so no reopening is needed after a build.
    EXPECT_TRUE(catalog.sources[0].has_spatial_index && catalog.sources[1].has_spatial_index);

    std::vector<ProgressCall> calls;
    ASSERT_TRUE(catalog.ensure_indexes(10.0, error, [&](double f, const std::string& text) {
        calls.push_back({f, text});
        return true;
    })) << error;
    // Each source reports twice, at its start and at its end. With two sources the first runs from
    // 0/2 to 1/2 and the second from 1/2 to 2/2, so 0.5 appears twice, and a closing text follows
    // at 1.0. These fractions are exact in binary, which lets the test compare them with plain
    // equality.
    const std::vector<ProgressCall> expected = {
        {0.0, "Preparing spatial index: a.las"}, {0.5, "a.las | Reusing existing .lax"},
        {0.5, "Preparing spatial index: b.las"}, {1.0, "b.las | Reusing existing .lax"},
        {1.0, "Spatial indexes ready"},
    };
    EXPECT_EQ(calls, expected);

    // A separate catalog has no memory of the build, so its flags can come only from the sidecars
    // on disk.
    StreamingProjectCatalog reopened;
    ASSERT_TRUE(reopened.open({tiles.a, tiles.b}, {}, error)) << error;
    EXPECT_TRUE(reopened.sources[0].has_spatial_index && reopened.sources[1].has_spatial_index);
}

TEST(StreamingProjectCatalog, CancelStopsBeforeTheNextSourceAndKeepsEarlierIndexes) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({tiles.a, tiles.b}, {}, error)) << error;
    const bool ok = catalog.ensure_indexes(10.0, error, [](double, const std::string& text) {
        // Returning false cancels. The refused text is the one that opens the second source, by
        // which time the first sidecar is complete and stays valid.
        return text != "Preparing spatial index: b.las";
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Index preparation cancelled.");
    EXPECT_TRUE(check_lax_sidecar(tiles.a));
    EXPECT_FALSE(fs::exists(lax_path(tiles.b)));
}

TEST(StreamingProjectCatalog, CancelInsideTheSidecarBuildFallsBackToTheTileIndex) {
    TwoTiles tiles;
    // Accepts the texts that start a source and refuses those with a bar, which come from the work
    // on a single file. The cancel therefore lands inside a build and not between two sources.
    auto refuse_builds = [](double, const std::string& text) { return text.find(" | ") == std::string::npos; };
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    // Without a tile index the cancelled sidecar leads to an index build,
    // which is cancelled too and reports its own text.
    EXPECT_FALSE(catalog.ensure_indexes(10.0, error, refuse_builds));
    EXPECT_FALSE(error.empty());
    // The text differs from the one for a cancel between sources, so callers can't recognise every
    // cancel by comparing with that one message.
    EXPECT_NE(error, "Index preparation cancelled.");
    EXPECT_FALSE(catalog.sources[0].has_spatial_index);

    // A matching tile index serves instead.
    SpatialIndex index;
    ASSERT_TRUE(index.build(tiles.a, 10.0, error)) << error;
    ASSERT_TRUE(index.save(tiles.dir / "a.tkx", error)) << error;
    // The catalog was not reopened after the index was saved, so this call has to look at the disk
    // again. It succeeds although the callback still refuses the sidecar, because a usable index
    // is already there.
    ASSERT_TRUE(catalog.ensure_indexes(10.0, error, refuse_builds)) << error;
    EXPECT_TRUE(catalog.sources[0].has_spatial_index);
    EXPECT_FALSE(fs::exists(lax_path(tiles.a)));
}

// The names of the entries of a folder, sorted.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StreamingProjectCatalog, TileIndexesGoToTheIndexFolderAndLeaveTheSourceFolderAlone) {
    TwoTiles tiles;
    test::TempDir cache;
    const fs::path folder = cache / "Cache" / "TileIndexes";
    std::string error;
    {
        StreamingProjectCatalog catalog;
        // Has to be set before open, which is where each source is given its index path.
        catalog.index_folder = folder;
        ASSERT_TRUE(catalog.open({tiles.a, tiles.b}, {}, error)) << error;
        ASSERT_TRUE(catalog.ensure_tile_indexes(10.0, error)) << error;
        for (const CatalogSource& s : catalog.sources) {
            // The path follows from the folder and the source path alone, so a later catalog with
            // the same folder arrives at the same file.
            EXPECT_EQ(s.index_path, spatial_index_cache_path(folder, s.path)) << s.path;
            EXPECT_EQ(s.index_path.parent_path(), folder);
            EXPECT_TRUE(s.has_spatial_index) << s.path;
        }
    }
    // Source folders may be shared or read-only, so neither a tile index nor a .lax sidecar may
    // appear there.
    EXPECT_EQ(entry_names(tiles.dir.path()), (std::vector<std::string>{"a.las", "b.las"}));
    EXPECT_EQ(entry_names(folder).size(), 2u);

    // A catalog opened again with the same folder finds them; one without
    // it does not.
    StreamingProjectCatalog again;
    again.index_folder = folder;
    ASSERT_TRUE(again.open({tiles.a, tiles.b}, {}, error)) << error;
    for (const CatalogSource& s : again.sources)
        EXPECT_TRUE(s.has_spatial_index) << s.path;
    // Without the folder, the catalog looks only beside the source, where nothing was written.
    StreamingProjectCatalog plain;
    ASSERT_TRUE(plain.open({tiles.a}, {}, error)) << error;
    EXPECT_FALSE(plain.sources[0].has_spatial_index);
}

TEST(StreamingProjectCatalog, AnIndexBesideTheSourceIsStillReadWhereTheFolderHasNone) {
    TwoTiles tiles;
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(tiles.a, 10.0, error)) << error;
    ASSERT_TRUE(index.save(tiles.dir / "a.tkx", error)) << error;
    test::TempDir cache;
    StreamingProjectCatalog catalog;
    catalog.index_folder = cache / "idx";
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    // The path points to the index that was found, not to the place in the folder where a new one
    // would go.
    EXPECT_EQ(catalog.sources[0].index_path, tiles.dir / "a.tkx");
    EXPECT_TRUE(catalog.sources[0].has_spatial_index);
    ASSERT_TRUE(catalog.ensure_tile_indexes(10.0, error)) << error;
    // The index beside the source was reused, so nothing was written and the folder was not even
    // created.
    EXPECT_FALSE(fs::exists(cache / "idx"));
}

// Tiles in different folders often share a file name, so the cache name needs a part that depends
// on the whole source path; the stem is added for people who look into the folder.
TEST(SpatialIndexCachePath, SameNamedSourcesOfTwoFoldersKeepApart) {
    const fs::path folder = "/cache";
    const fs::path one = spatial_index_cache_path(folder, "/data/a/tile_1.laz");
    const fs::path two = spatial_index_cache_path(folder, "/data/b/tile_1.laz");
    EXPECT_NE(one, two);
    EXPECT_EQ(one.parent_path(), folder);
    EXPECT_EQ(one.extension(), ".tkx");
    // Sixteen characters that depend on the path, an underscore, the six letters of "tile_1" and
    // the four of ".tkx" make 27.
    EXPECT_EQ(one.filename().string().size(), 16u + 1u + 6u + 4u);
    EXPECT_EQ(one.filename().string().substr(16), "_tile_1.tkx");
    // A "./" in the path makes no difference, so two spellings of one source share one index.
    EXPECT_EQ(one, spatial_index_cache_path(folder, "/data/a/./tile_1.laz"));
}

TEST(StreamingProjectCatalog, RecognisesClipProductPaths) {
    // A path counts when Clip directly follows Products, or when a folder is called QuickClip.
    // Case and the kind of slash don't matter, but whole folder names have to match, so "Clipping"
    // fails. QuickClip as a file name isn't enough, and an earlier Products folder without Clip
    // doesn't end the search.
    const std::pair<const char*, bool> cases[] = {
        {"/data/project/Products/Clip/x.laz", true},
        {"/data/project/products/clip/x.laz", true},
        {"/data/PRODUCTS/CLIP/sub/x.laz", true},
        {"C:\\work\\Products\\Clip\\x.laz", true},
        {"/data/project/QuickClip/x.laz", true},
        {"/data/quickclip/deep/er/x.laz", true},
        {"/data/Products/Other/Products/Clip/x.laz", true},
        {"/data/project/products/clipped.las", false},
        {"/data/project/Products/Clipping/x.laz", false},
        {"/data/project/Clip/x.laz", false},
        {"QuickClip.laz", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(is_clip_product_path(path), expected) << path;
}

TEST(StreamingProjectCatalog, RectangleAndFilterTests) {
    LasHeaderInfo h;
    h.min_x = 10.0;
    h.min_y = 20.0;
    h.max_x = 30.0;
    h.max_y = 40.0;
    // Edges belong to both rectangles: the header ends at x = 30 and the query starts there, so
    // they meet. The arguments are the two minimums, then the two maximums.
    EXPECT_TRUE(header_intersects_rect(h, 30.0, 25.0, 35.0, 30.0)); // touches the east edge
    EXPECT_TRUE(header_intersects_rect(h, 0.0, 0.0, 10.0, 20.0));   // touches a corner
    EXPECT_TRUE(header_intersects_rect(h, 0.0, 0.0, 100.0, 100.0));
    EXPECT_FALSE(header_intersects_rect(h, 30.001, 25.0, 35.0, 30.0));
    // The x ranges overlap, 12 to 14 within 10 to 30, but y starts at 40.5, above the header's 40.
    // Both axes have to meet.
    EXPECT_FALSE(header_intersects_rect(h, 12.0, 40.5, 14.0, 50.0));

    // No filter lets every source through, while an empty list lets none through. The two must not
    // be swapped when a selection is cleared.
    EXPECT_TRUE(source_in_filter(std::nullopt, 7));
    EXPECT_TRUE(source_in_filter(std::vector<std::uint64_t>{1, 7}, 7));
    EXPECT_FALSE(source_in_filter(std::vector<std::uint64_t>{1, 7}, 2));
    EXPECT_FALSE(source_in_filter(std::vector<std::uint64_t>{}, 0));
}

TEST(StreamingProjectCatalog, CopcSourceIsIndexedWithoutSidecars) {
    TARVIK_REQUIRE_SHARED_FILE(copc, "1.2-with-color.copc.laz");
    test::TempDir dir;
    const fs::path linked = dir / "cloud.copc.laz";
    // Links the shared file into the temporary folder, so a sidecar written by mistake would turn
    // up here and be noticed.
    fs::create_symlink(copc, linked);
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({linked}, {}, error)) << error;
    // A COPC file carries its own octree, so it counts as indexed from the moment it is opened,
    // and preparing indexes has nothing to write.
    EXPECT_TRUE(catalog.sources[0].cloud_optimized);
    EXPECT_TRUE(catalog.sources[0].has_spatial_index);
    ASSERT_TRUE(catalog.ensure_indexes(10.0, error)) << error;
    EXPECT_FALSE(fs::exists(lax_path(linked)));
    EXPECT_FALSE(fs::exists(catalog.sources[0].index_path));
}

const char* const kBcts[] = {"bcts_1", "bcts_2", "bcts_3", "bcts_4"};

TEST(StreamingProjectCatalog, RealTilesReuseTheirSidecars) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : kBcts) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        TARVIK_REQUIRE_SHARED_FILE(sidecar, std::string("bcts/") + name + ".lax");
        // Linked tile, copied sidecar: the sidecar is newer than the tile, as
        // where it was made after the tile.
        paths.push_back(dir / (std::string(name) + ".laz"));
        fs::create_symlink(tile, paths.back());
        fs::copy_file(sidecar, dir / (std::string(name) + ".lax"));
    }
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open(paths, {}, error)) << error;
    EXPECT_EQ(catalog.total_points, 2'834'350u);
    for (const CatalogSource& s : catalog.sources)
        EXPECT_TRUE(s.has_spatial_index) << s.path;
    EXPECT_NEAR(catalog.source_bounds.min_z, 325.12, 0.01);
    std::vector<std::string> texts;
    ASSERT_TRUE(catalog.ensure_indexes(25.0, error, [&](double, const std::string& t) {
        texts.push_back(t);
        return true;
    })) << error;
    // Two texts for each of the four tiles and the closing one make nine. Index 7 is therefore the
    // second text of the fourth tile.
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[7], "bcts_4.laz | Reusing existing .lax");
    // With valid sidecars in place no tile index is needed, so none may appear beside the links.
    for (const char* name : kBcts)
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".tkx")));
}

// The same real tiles, linked without their sidecars, so opening finds no index and the build has
// to run on real data instead of the small generated tiles.
TEST(StreamingProjectCatalog, RealTilesWithoutSidecarsGetThemBuilt) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : kBcts) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        paths.push_back(dir / (std::string(name) + ".laz"));
        fs::create_symlink(tile, paths.back());
    }
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open(paths, {}, error)) << error;
    for (const CatalogSource& s : catalog.sources)
        EXPECT_FALSE(s.has_spatial_index);
    ASSERT_TRUE(catalog.ensure_indexes(25.0, error)) << error;
    for (const CatalogSource& s : catalog.sources) {
        EXPECT_TRUE(s.has_spatial_index);
        // Checks the file on disk as well as the flag, since a flag set without a usable sidecar
        // would mislead the next catalog.
        EXPECT_TRUE(check_lax_sidecar(s.path)) << s.path;
    }
}

} // namespace
} // namespace tarvik
