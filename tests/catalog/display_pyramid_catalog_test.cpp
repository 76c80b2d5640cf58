// The catalog's display pyramids: eligibility, attaching existing pairs at
// open, building the missing ones with preview points, the record conversion
// and the preview query; and pyramids of the real bcts tiles.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/display_pyramid_builder.h"
#include "catalog/display_pyramid_reader.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las_conversion.h"
#include "pyramid_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs a catalog's display pyramids from decision to query. Eligibility is checked on plain
// numbers. Collection then supplies three sources that a catalog opens, builds pyramids for and
// attaches again on a later open, since pairs are looked up in open() and a changed source time
// shows only there. Two further tests need no files: they set the catalog's transform or preview
// points directly and check record conversion and the preview filter. The last test calls the
// builder, index reader and query without a catalog, and compares their output with the points of
// the source.
TEST(CatalogDisplayPyramids, EligibilityBySizeCollectionAndKind) {
    struct Case {
        bool copc, clip;
        std::uint64_t points;
        std::size_t sources;
        std::uint64_t total;
        bool eligible;
    };
    // The rows come in near pairs around each limit. One source needs 8,000,000 points. Smaller
    // ones qualify from 250,000 points each when the collection totals at least 8,000,000 in at
    // most 200 sources: 249,999 fails even with 100,000,000 in total, and 201 sources fail where
    // 200 pass. The last two rows would pass by size, so only the COPC or clip flag can refuse
    // them.
    const Case cases[] = {
        {false, false, 7'999'999, 1, 7'999'999, false},
        {false, false, 8'000'000, 1, 8'000'000, true},
        {false, false, 300'000, 200, 60'000'000, true},
        {false, false, 300'000, 201, 60'300'000, false},
        {false, false, 250'000, 40, 10'000'000, true},
        {false, false, 249'999, 40, 100'000'000, false},
        {false, false, 300'000, 20, 7'999'999, false},
        {true, false, 50'000'000, 1, 50'000'000, false},
        {false, true, 50'000'000, 1, 50'000'000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(display_pyramid_eligible(c.copc, c.clip, c.points, c.sources, c.total), c.eligible)
            << c.points << " points, " << c.sources << " sources, " << c.total << " in total";
}

// Two tiles of 250,000 points and a clip product whose header counts
// 8,000,000 points (a sparse file that is never read), so that the tiles form
// a large collection of few files.
struct Collection {
    // Members are built in this order and destroyed in reverse, so the sandbox is in place before
    // a path is used and outlives the source folder.
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    // The position in this list is the source index used throughout the tests. The third file has
    // enough points to qualify on its own, so its refusal comes from being a clip product and not
    // from its size.
    std::vector<fs::path> paths{dir / "a.las", dir / "b.las", dir / "Products" / "Clip" / "big.las"};
    PointCloudLoadTransform transform;

    Collection() {
        test::write_grid_las(paths[0], {.columns = 500, .rows = 500, .spacing = 0.5});
        // The first tile's columns run from 500000.0 to 500249.5, so this origin continues the
        // same half-metre grid without sharing a column.
        test::write_grid_las(paths[1], {.columns = 500, .rows = 500, .origin_x = 500250.0, .spacing = 0.5});
        fs::create_directories(paths[2].parent_path());
        // Format 0 has 20-byte records, which the file size computed below relies on. One point is
        // enough to get a complete header to patch.
        test::write_grid_las(paths[2], {.columns = 1, .rows = 1, .format = 0});
        // Opening for both reading and writing keeps the existing content; an output stream alone
        // would truncate the file.
        std::fstream f(paths[2], std::ios::in | std::ios::out | std::ios::binary);
        std::uint8_t head[227];
        f.read(reinterpret_cast<char*>(head), sizeof head);
        // In the LAS header, offset 96 holds the start of the point data, 107 the number of point
        // records and 111 the count of first returns. Both counts are raised together so that they
        // agree.
        const std::uint32_t data_offset = las::detail::load_le<std::uint32_t>(head + 96);
        las::detail::store_le<std::uint32_t>(head + 107, 8'000'000);
        las::detail::store_le<std::uint32_t>(head + 111, 8'000'000);
        // A file stream shares one position between reading and writing, so it has to be moved
        // back before the header is written over itself.
        f.seekp(0);
        f.write(reinterpret_cast<const char*>(head), sizeof head);
        // Closing flushes the patched header before the file is resized by path.
        f.close();
        // The length must match the promised count: the header and whatever precedes the points,
        // plus 160,000,000 bytes of records.
        fs::resize_file(paths[2], data_offset + 8'000'000ull * 20);
        // The shifts bring coordinates near 500000 and 6000000 down to small numbers, which a
        // float can hold with fine resolution. Preview rectangles in these tests are given in this
        // shifted frame.
        transform.shift_x = -500000.0;
        transform.shift_y = -6000000.0;
        transform.shift_z = -150.0;
    }
    // A failing ASSERT leaves only this helper, and the calling test goes on, so the first message
    // is the one to read.
    void open(StreamingProjectCatalog& catalog) const {
        std::string error;
        ASSERT_TRUE(catalog.open(paths, transform, error)) << error;
        // Two tiles of 250,000 and the 8,000,000 promised by the patched header. This total is
        // what lifts the two small tiles over the collection limit.
        ASSERT_EQ(catalog.total_points, 8'500'000u);
    }
};

TEST(CatalogDisplayPyramids, BuildsTheMissingPyramidsWithPreviewsAndReattachesThemAtOpen) {
    Collection c;
    StreamingProjectCatalog catalog;
    c.open(catalog);
    EXPECT_TRUE(catalog.needs_display_pyramid(0));
    EXPECT_TRUE(catalog.needs_display_pyramid(1));
    EXPECT_FALSE(catalog.needs_display_pyramid(2)) << "clip products never get one";
    // Index 3 is one past the last source; the question is answered with false instead of reading
    // out of range.
    EXPECT_FALSE(catalog.needs_display_pyramid(3));
    EXPECT_FALSE(catalog.has_display_pyramid());
    EXPECT_FALSE(catalog.display_pyramid(0));

    // Both callbacks only record what they see; the checks follow after the build, when the
    // complete sequence is known.
    std::vector<std::pair<double, std::string>> calls;
    std::vector<std::size_t> preview_sizes;
    std::vector<std::uint32_t> preview_sources;
    std::string error;
    const bool ok = catalog.build_pyramids(
        error,
        [&](double f, const std::string& text) {
            calls.emplace_back(f, text);
            return true;
        },
        [&] {
            std::vector<Point> seen;
            // Budget 0 means no thinning here, unlike in query_display_pyramid, where it means
            // level 0 alone. The rectangle is far larger than the tiles, so the result is the
            // whole preview held at that moment.
            catalog.preview_points_in_rect(-1e6, -1e6, 1e6, 1e6, 0, std::nullopt, seen);
            preview_sizes.push_back(seen.size());
            // The value 99 marks an empty preview, as back() may not be called on an empty vector
            // and no source here has that index.
            preview_sources.push_back(seen.empty() ? 99 : seen.back().source_index);
        });
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(error.empty());
    // Sources under 3,000,000 points preview every point; the first source's
    // preview stays while the second is built.
    EXPECT_EQ(preview_sizes, (std::vector<std::size_t>{250'000, 500'000}));
    // The last point seen belongs to the source just read, so previews are appended in source
    // order.
    EXPECT_EQ(preview_sources, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(catalog.preview_points.empty());
    // clear() alone would keep the allocation, so the capacity is what proves that the memory was
    // given back.
    EXPECT_EQ(catalog.preview_points.capacity(), 0u) << "released once the pyramids serve";

    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(0.0, std::string("a.las | Reading source points")));
    EXPECT_EQ(calls.back(), std::make_pair(1.0, std::string("b.las | Display pyramid ready")));
    // The two builds share one progress range: a.las fills 0 to 0.5 and b.las 0.5 to 1. The value
    // 0.5 itself is allowed to both.
    for (const auto& [f, text] : calls)
        EXPECT_TRUE(text.rfind("a.las | ", 0) == 0 ? f <= 0.5 : f >= 0.5) << f << " " << text;

    EXPECT_TRUE(catalog.has_display_pyramid());
    // With a list, one listed source that has a pyramid is enough. Source 7 does not exist and is
    // passed over; source 2 exists but has none; an empty list matches nothing.
    EXPECT_TRUE(catalog.has_display_pyramid(std::vector<std::uint64_t>{1, 7}));
    EXPECT_FALSE(catalog.has_display_pyramid(std::vector<std::uint64_t>{2, 7}));
    EXPECT_FALSE(catalog.has_display_pyramid(std::vector<std::uint64_t>{}));
    ASSERT_TRUE(catalog.display_pyramid(1));
    EXPECT_EQ(catalog.display_pyramid(1)->point_count, 250'000u);
    EXPECT_FALSE(catalog.needs_display_pyramid(0));
    EXPECT_FALSE(catalog.display_pyramid(2));

    // A new catalog over the same files attaches the pairs at once; a source
    // touched since loses its pair and needs a new one.
    StreamingProjectCatalog reopened;
    c.open(reopened);
    EXPECT_TRUE(reopened.display_pyramid(0));
    EXPECT_TRUE(reopened.display_pyramid(1));
    // The size stays the same, so the changed time alone has to make the pair stale.
    fs::last_write_time(c.paths[0], fs::last_write_time(c.paths[0]) + std::chrono::seconds(2));
    // The catalog still holds the pyramid from its previous open, so this also shows that opening
    // again drops it.
    c.open(reopened);
    EXPECT_FALSE(reopened.display_pyramid(0));
    EXPECT_TRUE(reopened.needs_display_pyramid(0));
    EXPECT_TRUE(reopened.display_pyramid(1));
}

TEST(CatalogDisplayPyramids, APairBesideTheSourceIsStillReadAndAStaleOneHidesNoCurrentOne) {
    Collection c;
    StreamingProjectCatalog catalog;
    c.open(catalog);
    std::string error;
    // Both callbacks may be empty; the build then runs without progress or preview.
    ASSERT_TRUE(catalog.build_pyramids(error, {}, {})) << error;
    // The walk is recursive so that files beside the clip product in its subfolder are noticed
    // too.
    for (const auto& entry : fs::recursive_directory_iterator(c.dir.path()))
        EXPECT_TRUE(entry.path().extension() == ".las" || entry.is_directory()) << entry.path() << " beside the sources";

    // A pair an earlier build left beside the first source is read as it is.
    const fs::path beside = display_pyramid_sidecar_index_path(c.paths[0]);
    const fs::path cached = display_pyramid_cache_index_path(c.paths[0]);
    // Index and data must move together, because the data path is derived from the index path. The
    // cache then holds no pair for this source, so a hit can only come from the one beside it.
    fs::rename(cached, beside);
    fs::rename(display_pyramid_data_path(cached), display_pyramid_data_path(beside));
    StreamingProjectCatalog reopened;
    c.open(reopened);
    ASSERT_TRUE(reopened.display_pyramid(0));
    EXPECT_EQ(reopened.display_pyramid(0)->point_count, 250'000u);

    // The source changes: the new pair goes to the cache and is chosen, the
    // stale one beside the source is left alone.
    fs::last_write_time(c.paths[0], fs::last_write_time(c.paths[0]) + std::chrono::seconds(2));
    // The moved pair no longer matches the source time, and the cache has nothing for it yet, so
    // the source needs a build again.
    c.open(reopened);
    EXPECT_TRUE(reopened.needs_display_pyramid(0));
    ASSERT_TRUE(reopened.build_pyramids(error, {}, {})) << error;
    EXPECT_TRUE(fs::exists(cached));
    EXPECT_TRUE(fs::exists(beside));
    // A fresh catalog has only the files to go by. With both pairs present, the lookup has to pass
    // over the stale one and go on to the cache.
    StreamingProjectCatalog again;
    c.open(again);
    ASSERT_TRUE(again.display_pyramid(0)) << "a stale pair beside the source does not hide the current one";
    EXPECT_FALSE(again.needs_display_pyramid(0));
}

TEST(CatalogDisplayPyramids, FailedBuildsAreSkippedUntilReopenedAndOneBuildRunsAtATime) {
    Collection c;
    StreamingProjectCatalog catalog;
    c.open(catalog);

    // A build already running: nothing happens, and that counts as success.
    catalog.pyramid_build_running = true;
    int calls = 0;
    // The comma expression counts the call and then returns true, which tells the build to
    // continue.
    const CatalogProgress count = [&](double, const std::string&) { return ++calls, true; };
    std::string error;
    EXPECT_TRUE(catalog.build_pyramids(error, count));
    EXPECT_EQ(calls, 0);
    // The skipped call must not mark a source as failed, or the builds further down would have
    // nothing to do.
    EXPECT_TRUE(catalog.needs_display_pyramid(0));
    // The flag was set by hand, so it has to be cleared by hand; otherwise the next call would
    // return early as well.
    catalog.pyramid_build_running = false;

    // Cancel: every source fails with the builder's text and is not retried.
    EXPECT_FALSE(catalog.build_pyramids(error, [](double, const std::string&) { return false; }));
    EXPECT_EQ(error, "Display pyramid build cancelled.");
    EXPECT_FALSE(catalog.pyramid_build_running);
    // One entry per source. The second tile is marked although the first was already cancelled, so
    // the loop went on to it; the clip product was never tried and stays 0.
    EXPECT_EQ(catalog.pyramid_failed, (std::vector<std::uint8_t>{1, 1, 0}));
    EXPECT_FALSE(catalog.needs_display_pyramid(0));
    error.clear();
    // With both tiles marked as failed no work is left, which again counts as success and makes no
    // progress call.
    EXPECT_TRUE(catalog.build_pyramids(error, count));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(catalog.has_display_pyramid());

    c.open(catalog);
    // Opening again sizes the list to the sources and clears the marks, which is what allows
    // another attempt.
    EXPECT_EQ(catalog.pyramid_failed, (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_TRUE(catalog.needs_display_pyramid(0));
}

TEST(CatalogDisplayPyramids, RecordsEnterTheFloatFrameWithTheLoadOptions) {
    // The conversion needs the transform but no open source, so the catalog stays closed.
    StreamingProjectCatalog catalog;
    // The shift is applied before the scale. For x: 150 * 0.1 + 1000 = 1015, minus 1000 is 15,
    // times 2 is 30. For z: 12.34 - 10 = 2.34, times 2 is 4.68.
    catalog.transform.shift_x = -1000.0;
    catalog.transform.shift_y = -2000.0;
    catalog.transform.shift_z = -10.0;
    catalog.transform.scale = 2.0;
    PyramidRecord r;
    r.x = 150, r.y = 250, r.z = 1234;
    r.intensity = 900;
    r.classification = 5;
    r.flags = 0x11;
    // The low four bits hold the return number, 2, and the high four the number of returns, 3.
    r.returns = 0x32;
    r.has_colour = 1;
    // Sixteen-bit colours are reduced to their high byte: 65535 gives 255, 300 gives 1 and 514
    // gives 2.
    r.red = 65535, r.green = 300, r.blue = 514;
    Point p;
    catalog.point_from_pyramid_record(p, r, 0.1, 0.1, 0.01, 1000.0, 2000.0, 0.0, 4);
    EXPECT_FLOAT_EQ(p.x, 30.0f);
    EXPECT_FLOAT_EQ(p.y, 50.0f);
    EXPECT_FLOAT_EQ(p.z, 4.68f);
    EXPECT_EQ(p.intensity, 900);
    EXPECT_EQ(p.classification, 5);
    EXPECT_EQ(p.flags, 0x11);
    EXPECT_EQ(p.return_number, 2);
    EXPECT_EQ(p.number_of_returns, 3);
    EXPECT_EQ(p.has_rgb, 1);
    EXPECT_EQ(p.red, 255);
    EXPECT_EQ(p.green, 1);
    EXPECT_EQ(p.blue, 2);
    EXPECT_EQ(p.source_index, 4u);
    EXPECT_EQ(p.gps_time, 0.0);

    // With force8bit the value is taken as it is and capped: 300 becomes 255, neither its high
    // byte 1 nor its low byte 44.
    catalog.transform.force8bit = true;
    catalog.point_from_pyramid_record(p, r, 0.1, 0.1, 0.01, 1000.0, 2000.0, 0.0, 4);
    EXPECT_EQ(p.red, 255);
    EXPECT_EQ(p.green, 255);

    // The same point is passed in again. Its red still reads 255 with colour switched off, so
    // has_rgb is the field that tells whether the colour counts.
    catalog.transform.import_rgb = false;
    catalog.transform.import_intensity = false;
    // Clearing the return number gives 1 but leaves the number of returns at 3. Clearing the scan
    // direction removes bit 0x10, so 0x11 becomes 0x01.
    catalog.transform.fields &= ~(kLoadFieldReturnNumber | kLoadFieldScanDirection);
    catalog.point_from_pyramid_record(p, r, 0.1, 0.1, 0.01, 1000.0, 2000.0, 0.0, 4);
    EXPECT_EQ(p.has_rgb, 0);
    EXPECT_EQ(p.red, 255);
    EXPECT_EQ(p.intensity, 0);
    EXPECT_EQ(p.return_number, 1);
    EXPECT_EQ(p.number_of_returns, 3);
    EXPECT_EQ(p.flags, 0x01);
}

TEST(CatalogDisplayPyramids, PreviewQueryUsesATolerantRectangleFilterAndEvenThinning) {
    StreamingProjectCatalog catalog;
    const auto point = [](float x, float y, std::uint32_t source) {
        Point p;
        p.x = x, p.y = y, p.source_index = source;
        return p;
    };
    // A 1000 x 500 rectangle: the tolerance is 0.1.
    catalog.preview_points = {point(-0.05f, 10.0f, 0), point(-0.2f, 10.0f, 0), point(500.0f, 500.08f, 1),
                              point(1000.0f, 0.0f, 2)};
    // Of the four points, x = -0.05 and y = 500.08 lie outside by less than 0.1 and pass, x = -0.2
    // does not, and the point on the corner at x = 1000 counts as inside.
    std::vector<Point> out;
    EXPECT_TRUE(catalog.preview_points_in_rect(0.0, 0.0, 1000.0, 500.0, 0, std::nullopt, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].x, -0.05f);
    EXPECT_EQ(out[1].source_index, 1u);
    // The query appends to its output, so earlier results have to be cleared before the next
    // check.
    out.clear();
    // An empty list differs from std::nullopt: nullopt switches the filter off, while an empty
    // list is a filter that no source passes.
    catalog.preview_points_in_rect(0.0, 0.0, 1000.0, 500.0, 0, std::vector<std::uint64_t>{}, out);
    EXPECT_TRUE(out.empty()) << "an empty filter list admits nothing";
    catalog.preview_points_in_rect(0.0, 0.0, 1000.0, 500.0, 0, std::vector<std::uint64_t>{2}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source_index, 2u);

    catalog.preview_points.clear();
    for (int i = 0; i < 10; ++i)
        catalog.preview_points.push_back(point(static_cast<float>(i), 0.0f, 0));
    out = {point(-1.0f, 0.0f, 9)}; // the output is appended to, then thinned as a whole
    // One existing point and ten matches make 11, so the stride is 11 / 4 = 2.75 and the multiples
    // are rounded down. The existing point takes position 0, which is why position 2 holds x = 1.
    catalog.preview_points_in_rect(0.0, 0.0, 100.0, 100.0, 4, std::nullopt, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].x, -1.0f);
    EXPECT_EQ(out[1].x, 1.0f); // positions 0, 2, 5, 8 of 11 (stride 2.75)
    EXPECT_EQ(out[2].x, 4.0f);
    EXPECT_EQ(out[3].x, 7.0f);
}

// ---------------------------------------------------------------- real tiles

TEST(CatalogDisplayPyramids, BctsTilesGiveEveryPointOnceAndStayWithinTheBudget) {
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    for (const char* name : {"bcts_1", "bcts_2", "bcts_3", "bcts_4"}) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        const fs::path source = dir / (std::string(name) + ".laz");
        // The link gives the tile a source path inside the temporary folder while the shared file
        // itself stays where it is.
        fs::create_symlink(tile, source);
        std::string error;
        std::vector<PyramidRecord> overview;
        ASSERT_TRUE(build_display_pyramid(source, error, {},
                                          [&](std::vector<PyramidRecord>&& r) { overview = std::move(r); }))
            << name << ": " << error;
        fs::path index;
        ASSERT_TRUE(find_display_pyramid(source, index));
        EXPECT_EQ(index.parent_path(), display_pyramid_directory()) << "in the cache, never beside the shared data";
        DisplayPyramid pyramid;
        ASSERT_TRUE(read_display_pyramid_index(pyramid, index, source, error)) << error;

        // Both coordinate lists are compared in sorted order, because the pyramid stores points by
        // node and not in source order.
        const std::vector<test::RawXyz> all = test::source_xyz(source);
        ASSERT_EQ(all.size(), pyramid.point_count) << name;
        EXPECT_EQ(overview.size(), all.size()) << "below 3,000,000 points the preview is every point";

        LasHeaderInfo h;
        ASSERT_TRUE(read_las_header_cached(source, h, error));
        std::vector<PyramidRecord> out;
        // The budget equals the point count, so nothing may be thinned, and the header's own box
        // has to include points lying exactly on its edges.
        ASSERT_TRUE(query_display_pyramid(pyramid, h.min_x, h.min_y, h.max_x, h.max_y, pyramid.point_count, out,
                                          error))
            << error;
        EXPECT_TRUE(test::record_xyz(out) == all) << name << ": every point exactly once";

        // Budget 0: level 0 alone. More of it inside than a small budget: exactly that many.
        ASSERT_TRUE(query_display_pyramid(pyramid, h.min_x, h.min_y, h.max_x, h.max_y, 0, out, error));
        const std::size_t level0 = out.size();
        // node_index maps a node key to its place in nodes. Level 0 has the single square 0, 0, so
        // its count must equal the result for budget 0.
        const PyramidNodeEntry& root = pyramid.nodes[pyramid.node_index.at(pyramid_node_key(0, 0, 0))];
        EXPECT_EQ(level0, root.point_count) << name;
        // The root must hold more than 1,000 points, otherwise the next query would not have to
        // thin level 0.
        ASSERT_GT(level0, 1'000u);
        ASSERT_TRUE(query_display_pyramid(pyramid, h.min_x, h.min_y, h.max_x, h.max_y, 1'000, out, error));
        EXPECT_EQ(out.size(), 1'000u) << name;

        // Deeper budgets read whole levels and thin the next one by its
        // estimate: never more than the budget, and close to it.
        const double mx = (h.min_x + h.max_x) / 2, my = (h.min_y + h.max_y) / 2;
        struct Window {
            double x1, y1;
            std::uint64_t budget;
        };
        // Both windows start at the lower left corner of the header box. The first covers all of
        // it, the second its lower left quarter with a tenth of the points as budget.
        for (const Window& w : {Window{h.max_x, h.max_y, 100'000}, Window{mx, my, all.size() / 10}}) {
            ASSERT_TRUE(query_display_pyramid(pyramid, h.min_x, h.min_y, w.x1, w.y1, w.budget, out, error));
            EXPECT_LE(out.size(), w.budget) << name;
            // The share kept of the last level rests on an estimate, so up to five percent may be
            // missing, while the upper bound is strict.
            EXPECT_GE(out.size(), w.budget * 95 / 100) << name;
            const std::vector<test::RawXyz> got = test::record_xyz(out);
            // The tiles hold a few points that share x, y and z (bcts_1 three,
            // bcts_3 five), so "no point twice" means no source point more
            // often than the source holds it.
            EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << "no point twice";
            for (const PyramidRecord& r : out) {
                // The records keep the source's raw integers, so its own scale and offset turn
                // them back into the coordinates that the window was compared with.
                const double x = r.x * h.scale_x + h.offset_x, y = r.y * h.scale_y + h.offset_y;
                ASSERT_TRUE(x >= h.min_x && x <= w.x1 && y >= h.min_y && y <= w.y1);
            }
        }
    }
}

} // namespace
} // namespace tarvik
