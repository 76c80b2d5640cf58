// Rectangle reads of a source: the sidecar, .tkx-runs and full-scan paths agree
// with each other and with a brute-force filter; budgets, frames and buffers.

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FixturePoint;
using test::WorldPoint;

using Key = std::tuple<float, float, float, std::uint8_t, std::uint16_t>;

// Sorting the keys makes the comparison independent of order, since an index may return the same
// points in another sequence than a scan does. Duplicates stay in the list, so a point returned
// twice shows up as a difference. Coordinates are compared as exact floats, and colour is not part
// of the key.
std::vector<Key> sorted_keys(const std::vector<Point>& points) {
    std::vector<Key> keys;
    keys.reserve(points.size());
    for (const Point& p : points)
        keys.emplace_back(p.x, p.y, p.z, p.classification, p.intensity);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The three read paths of one source, set up in a private folder.
struct ReadPaths {
    // Members are destroyed in reverse order: the readers go first, then the index whose address
    // tkx_reader was opened with, and the folders holding the files last. Keep the folders and the
    // index declared ahead of the readers.
    test::TempDir lax_dir, tkx_dir;
    fs::path with_lax, with_tkx;
    SpatialIndex index;
    // lax_reader opens the copy with a sidecar beside it and tkx_reader the other copy with the
    // built index. scan_reader opens that second copy too, but with no index, so nothing is left
    // for it but a scan.
    SpatialLasReader lax_reader, tkx_reader, scan_reader;
};

// Fills a ReadPaths in place. The ASSERT macros return from this function only, so a caller has to
// test HasFatalFailure before it uses the readers. An empty foreign_lax means that a sidecar is
// built instead of copied.
void set_up_paths(ReadPaths& paths, const fs::path& source, const fs::path& foreign_lax) {
    std::string error;
    paths.with_lax = test::link_source(source, paths.lax_dir.path());
    if (!foreign_lax.empty())
        fs::copy_file(foreign_lax, lax_path(paths.with_lax));
    else
        ASSERT_TRUE(build_lax_sidecar(paths.with_lax, 10.0, error)) << error;
    // A sidecar that does not fit its file makes a read fall back to a scan, which would still
    // give the right points. Without this check the comparison could pass with the sidecar never
    // having been used.
    ASSERT_TRUE(check_lax_sidecar(paths.with_lax, &error)) << error;
    paths.with_tkx = test::link_source(source, paths.tkx_dir.path());
    ASSERT_TRUE(paths.index.build(paths.with_tkx, 10.0, error)) << error;
    // The second folder must hold no usable sidecar. Otherwise the reader opened below without an
    // index could pick one up, and the scan would no longer be an independent reference.
    ASSERT_FALSE(check_lax_sidecar(paths.with_tkx));
    ASSERT_TRUE(paths.lax_reader.open(paths.with_lax, nullptr, error)) << error;
    ASSERT_TRUE(paths.tkx_reader.open(paths.with_tkx, &paths.index, error)) << error;
    ASSERT_TRUE(paths.scan_reader.open(paths.with_tkx, nullptr, error)) << error;
}

// Draws rectangles from a seeded generator, so a failing rectangle number can be reproduced. The
// scan is checked against a brute-force count, and the two indexed reads are then checked against
// the scan point by point.
void expect_paths_agree(const fs::path& source, ReadPaths& paths, const std::vector<WorldPoint>& all,
                        std::uint32_t seed, int rectangles) {
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(source, info, error)) << error;
    std::mt19937_64 rng(seed);
    // The lower corner may fall up to 10 beyond the header's box on each side, so some rectangles
    // straddle the edge of the file and some can miss it altogether. Empty answers have to agree
    // as well.
    std::uniform_real_distribution<double> ux(info.min_x - 10, info.max_x + 10), uy(info.min_y - 10, info.max_y + 10);
    std::uniform_real_distribution<double> us(1.0, 60.0);
    for (int r = 0; r < rectangles; ++r) {
        LaxRectangleReadOptions o;
        o.min_x = ux(rng);
        o.min_y = uy(rng);
        o.max_x = o.min_x + us(rng);
        o.max_y = o.min_y + us(rng);
        o.attribute_bits = kRectReadIntensity | kRectReadClassification;
        std::vector<Point> via_lax, via_tkx, via_scan;
        ASSERT_TRUE(paths.lax_reader.read_rect_replace(o, via_lax, error)) << error;
        ASSERT_TRUE(paths.tkx_reader.read_rect_replace(o, via_tkx, error)) << error;
        // The flag is cleared only after both indexed reads have run with the default. The options
        // are made anew for each rectangle, so the change does not reach the next one.
        o.use_index = false;
        ASSERT_TRUE(paths.scan_reader.read_rect_replace(o, via_scan, error)) << error;
        // The filter repeats the reader's edge rule, which widens the rectangle by one coordinate
        // unit on each side. With a scale of 0.01 and min_x 5.003 the limit becomes 4.993: a point
        // at 5.00 counts, one at 4.99 does not.
        std::size_t brute = 0;
        for (const WorldPoint& p : all)
            if (p.x >= o.min_x - info.scale_x && p.x <= o.max_x + info.scale_x && p.y >= o.min_y - info.scale_y &&
                p.y <= o.max_y + info.scale_y)
                ++brute;
        EXPECT_EQ(via_scan.size(), brute) << source << " rectangle " << r;
        const std::vector<Key> scan = sorted_keys(via_scan);
        EXPECT_EQ(sorted_keys(via_lax), scan) << source << " rectangle " << r << " (sidecar)";
        EXPECT_EQ(sorted_keys(via_tkx), scan) << source << " rectangle " << r << " (.tkx runs)";
    }
}

// Convenience form for a source used by a single test: the paths live only for this call, and
// their folders go with them.
void expect_paths_agree(const fs::path& source, const fs::path& foreign_lax, std::uint32_t seed, int rectangles) {
    ReadPaths paths;
    set_up_paths(paths, source, foreign_lax);
    // A failed ASSERT in set_up_paths has only left that function, so without this return the
    // comparison would go on with readers that may not be open.
    if (::testing::Test::HasFatalFailure())
        return;
    expect_paths_agree(source, paths, test::read_world_points(source), seed, rectangles);
}

// The four adjacent bcts tiles with their own sidecars: the read paths of
// each and all its points, set up once for the cases that read every tile
// (each setting-up decodes every tile twice).
class RectReadBctsTiles : public ::testing::Test {
protected:
    // Tiles are held by unique_ptr, so a Tile keeps its address while the vector grows. That
    // matters because tkx_reader was opened with the address of the index inside the same Tile.
    struct Tile {
        fs::path source;
        ReadPaths paths;
        std::vector<WorldPoint> points;
    };

    // Runs once before the first case and ends in one of three states: missing_ names an absent
    // file, ready_ is true after all four tiles are set up, or neither holds because a step
    // failed. SetUp turns these into a skip, a run or a failure.
    static void SetUpTestSuite() {
        tiles_ = new std::vector<std::unique_ptr<Tile>>;
        for (const char* name : {"bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz", "bcts/bcts_4.laz"}) {
            const fs::path source = test::shared_data_file(name);
            if (source.empty()) {
                missing_ = name;
                return;
            }
            auto tile = std::make_unique<Tile>();
            tile->source = source;
            // Each tile is paired with the .lax of the same stem in its own folder, so bcts_1.laz
            // gets bcts_1.lax. The path is passed non-empty, which makes set_up_paths copy it
            // rather than build one.
            set_up_paths(tile->paths, source, source.parent_path() / (source.stem().string() + ".lax"));
            if (::testing::Test::HasFatalFailure())
                return;
            tile->points = test::read_world_points(source);
            tiles_->push_back(std::move(tile));
        }
        // Set only after the loop has finished. Both early returns leave it false, so a partly
        // filled tiles_ is not taken for the full set.
        ready_ = true;
    }
    // Deleting the vector destroys the readers and then the private folders of each tile. It also
    // holds after an early return from the set-up, because the vector is allocated before anything
    // can fail.
    static void TearDownTestSuite() {
        delete tiles_;
        tiles_ = nullptr;
        ready_ = false;
    }
    // The missing file is tested first because ready_ is false in that case too; the other way
    // round, absent sample data would count as a failure instead of a skip. Either outcome keeps
    // the test body from running, so tiles_ is complete there.
    void SetUp() override {
        if (!missing_.empty())
            GTEST_SKIP() << "sample data file '" << missing_ << "' not found (../shared/data is absent)";
        ASSERT_TRUE(ready_) << "the read paths of the bcts tiles could not be set up";
    }

    static std::vector<std::unique_ptr<Tile>>* tiles_;
    static bool ready_;
    static std::string missing_;
};

std::vector<std::unique_ptr<RectReadBctsTiles::Tile>>* RectReadBctsTiles::tiles_ = nullptr;
bool RectReadBctsTiles::ready_ = false;
std::string RectReadBctsTiles::missing_;

// Many rectangles over the small plot, a few over each large tile.
TEST(RectRead, AllPathsAgreeOnRealFilesWithTheirOwnSidecars) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.las");
    TARVIK_REQUIRE_SHARED_FILE(sidecar, "MixedConifer.lax");
    expect_paths_agree(source, sidecar, 11, 12);
}

TEST_F(RectReadBctsTiles, AllPathsAgreeOnTheTilesWithTheirOwnSidecars) {
    // Each tile gets a seed of its own, 12 to 15 in the order of the list, so the four tiles are
    // not probed with the same sequence of random numbers.
    std::uint32_t seed = 12;
    for (const std::unique_ptr<Tile>& tile : *tiles_)
        expect_paths_agree(tile->source, tile->paths, tile->points, seed++, 4);
}

TEST(RectRead, AllPathsAgreeWithSidecarsWeBuild) {
    for (const char* name : {"MixedConifer.laz", "las14_pdrf6.laz", "autzen_trim.laz"}) {
        TARVIK_REQUIRE_SHARED_FILE(source, name);
        // The empty path asks set_up_paths to build the sidecar itself, so these files need no
        // .lax in the shared data.
        expect_paths_agree(source, {}, 99, 4);
    }
}

TEST_F(RectReadBctsTiles, RectanglesAcrossTheFourAdjacentTilesCoverEachPointOnce) {
    // The bounds start inverted, so the first point sets all four. They come from the points
    // themselves and not from the headers, as the grid below must enclose what is being counted.
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    std::size_t points = 0;
    for (const std::unique_ptr<Tile>& tile : *tiles_) {
        points += tile->points.size();
        for (const WorldPoint& p : tile->points) {
            min_x = std::min(min_x, p.x);
            max_x = std::max(max_x, p.x);
            min_y = std::min(min_y, p.y);
            max_y = std::max(max_y, p.y);
        }
    }
    ASSERT_EQ(tiles_->size(), 4u);
    // Half-open rectangles in a grid that straddles the tile seams: together
    // the reads must return every point of the four tiles exactly once. The
    // reads use a local frame so that single precision keeps centimetres, and
    // the edges lie half a coordinate unit off the 0.01 grid of the points.
    const int n = 3;
    // Rounds a third of the extent up to whole hundredths and adds at least one. For an extent of
    // 100.00 this is ceil(3333.33 + 1) / 100 = 33.35, and three steps give 100.05, past the last
    // point even after the origin's shift of 0.005. Whole hundredths also keep the inner edges
    // half a unit off the points.
    const double step_x = std::ceil((max_x - min_x) / n * 100.0 + 1.0) / 100.0;
    const double step_y = std::ceil((max_y - min_y) / n * 100.0 + 1.0) / 100.0;
    const double origin_x = min_x - 0.005, origin_y = min_y - 0.005;
    std::size_t total = 0;
    std::string error;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x0 = i * step_x, y0 = j * step_y;
            LaxRectangleReadOptions o;
            o.min_x = origin_x + x0;
            o.min_y = origin_y + y0;
            o.max_x = o.min_x + step_x;
            o.max_y = o.min_y + step_y;
            o.transform = true;
            // Moves the grid's origin to zero, so results can be compared with x0 and y0 directly.
            // Near 500 000 neighbouring floats are 0.03125 apart, too coarse for points on a 0.01
            // grid.
            o.shift_x = -origin_x;
            o.shift_y = -origin_y;
            // Each rectangle is read from each tile, since one that crosses a seam gets its points
            // from more than one file. The shares are added up in total.
            for (const std::unique_ptr<Tile>& tile : *tiles_) {
                ReadPaths* p = &tile->paths;
                std::vector<TerrainWorkPoint> via_lax, via_tkx;
                ASSERT_TRUE(p->lax_reader.read_rect_xyz(o, via_lax, error)) << error;
                ASSERT_TRUE(p->tkx_reader.read_rect_xyz(o, via_tkx, error)) << error;
                ASSERT_EQ(via_lax.size(), via_tkx.size());
                // Only the sidecar's points are counted; the .tkx read is held to the same number
                // above. As no point lies on an edge, the tiny rounding difference between x0 +
                // step_x and the next x0 cannot count a point twice or lose it.
                for (const TerrainWorkPoint& w : via_lax)
                    // Keep the half-open share of this rectangle (the read
                    // widens by one coordinate unit on each side).
                    if (w.x >= x0 && w.x < x0 + step_x && w.y >= y0 && w.y < y0 + step_y)
                        ++total;
            }
        }
    // An exact total catches both mistakes: a point dropped at a seam makes it too small, and one
    // returned by two neighbours makes it too large.
    EXPECT_EQ(total, points);
}

// A count keeps no point but must find the points a full read returns: on
// the sidecar path, a file without an index and a COPC file, for a
// rectangle inside the extent, one across its corner and one around it all.
TEST(RectRead, CountFindsThePointsOfTheFullRead) {
    for (const char* name : {"bcts/bcts_1.laz", "MixedConifer.las", "autzen_trim.laz", "lone-star.copc.laz"}) {
        TARVIK_REQUIRE_SHARED_FILE(path, name);
        std::string error;
        LasFileInfo info;
        ASSERT_TRUE(inspect_las_file(path, info, error)) << name << ": " << error;
        SpatialLasReader reader;
        ASSERT_TRUE(reader.open(path, nullptr, error)) << error;
        const double w = info.max_x - info.min_x, h = info.max_y - info.min_y;
        // The corners are built from the extent of each file, so the same three shapes work for
        // sources of any size and position: one well inside, one reaching past the lower left
        // corner, and one with a margin of 1 all round.
        const std::array<std::array<double, 4>, 3> rects = {{
            {info.min_x + 0.3 * w, info.min_y + 0.2 * h, info.min_x + 0.55 * w, info.min_y + 0.6 * h},
            {info.min_x - 0.1 * w, info.min_y - 0.1 * h, info.min_x + 0.25 * w, info.min_y + 0.3 * h},
            {info.min_x - 1.0, info.min_y - 1.0, info.max_x + 1.0, info.max_y + 1.0},
        }};
        for (const auto& r : rects) {
            LaxRectangleReadOptions o;
            o.min_x = r[0];
            o.min_y = r[1];
            o.max_x = r[2];
            o.max_y = r[3];
            o.exact_edges = true;
            std::vector<Point> read;
            ASSERT_TRUE(reader.read_rect(o, read, true, error)) << name << ": " << error;
            // Starts at a value other than zero, so a count that was added to the old content, or
            // never written, would differ from the size of the full read.
            std::uint64_t count = 7;
            ASSERT_TRUE(reader.count_rect(o, count, error)) << name << ": " << error;
            EXPECT_EQ(count, read.size()) << name << " x " << r[0] << ".." << r[2];
            // Two reads that both found nothing would also agree, so an empty result is ruled out
            // here.
            EXPECT_GT(count, 0u) << name;
        }
    }
}

// A record beyond the header's box marks a damaged file: the count, which
// streams the records chunk by chunk on several threads, fails with the
// message of the full read, naming the first such record, in LAS and in LAZ
// (three chunks, the damaged record in the second).
TEST(RectRead, CountRefusesARecordOutsideTheHeaderBoxAsTheFullReadDoes) {
    test::TempDir dir;
    std::vector<FixturePoint> points;
    for (int i = 0; i < 120000; ++i)
        points.push_back({i % 100, (i / 100) % 100, i % 7});
    // Two far records give the word "first" a meaning: whichever thread gets to its chunk soonest,
    // the message has to name 70000 and not 90000.
    points[70000].x = 90000;
    points[90000].x = 90000;
    for (const bool compress : {false, true}) {
        const fs::path file = dir / (compress ? "damaged.laz" : "damaged.las");
        test::write_fixture_las(file, points, 0.01, 0.0, 1, compress);
        // The box the writer stored, made to leave out the far records.
        {
            // Opening for input and output together patches the file in place; output alone would
            // truncate it. The enclosing block closes the stream, so the change is on disk before
            // the reader opens the file.
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            const double max_x = 0.99;
            // In a LAS header the double at byte 179 is max x. The ordinary points reach 99 units,
            // which is 0.99 at a scale of 0.01, so the new box fits them exactly and leaves out
            // only the two far records. The bytes are written as they lie in memory, which suits a
            // little-endian host.
            f.seekp(179);
            f.write(reinterpret_cast<const char*>(&max_x), sizeof max_x);
        }
        SpatialLasReader reader;
        std::string read_error, count_error;
        // Opening succeeds, because the damage lies in the records and shows only when they are
        // read.
        ASSERT_TRUE(reader.open(file, nullptr, read_error));
        LaxRectangleReadOptions o;
        // The rectangle ends at x 0.5, far from the bad records at x 900. The reads must fail all
        // the same: a record outside the header's box is an error even when the caller did not ask
        // for that place.
        o.min_x = -1.0;
        o.min_y = -1.0;
        o.max_x = 0.5;
        o.max_y = 2.0;
        std::vector<Point> read;
        EXPECT_FALSE(reader.read_rect(o, read, true, read_error));
        std::uint64_t count = 0;
        EXPECT_FALSE(reader.count_rect(o, count, count_error));
        // 90000 units at a scale of 0.01 are 900. Comparing the message with that of the full read
        // alone would not show which record it names.
        EXPECT_NE(count_error.find("Point 70000 lies at x 900"), std::string::npos) << count_error;
        EXPECT_EQ(count_error, read_error) << (compress ? "LAZ" : "LAS");
    }
}

TEST(RectRead, PreviewBlocksSpreadOverTheCandidates) {
    // A budget of 1000 is shared among 384 windows, about 2.6 points each, rounded up to 3.
    // Together they hold 1152 points, more than the budget, so whoever reads the blocks has to
    // stop at the budget.
    const std::vector<PreviewBlock> blocks = plan_preview_blocks(1000000, 1000);
    ASSERT_EQ(blocks.size(), 384u);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(blocks[k].length, 3u);
        // Window k is centred in its share of the candidates. For k = 0 the centre is 0.5 *
        // 1000000 / 384 = 1302, so the three points are 1301 to 1303 and the offset is one below
        // the centre.
        const std::uint64_t centre = static_cast<std::uint64_t>((k + 0.5) * 1000000.0 / 384.0);
        EXPECT_EQ(blocks[k].offset, centre - 1);
    }
    // A budget larger than the number of candidates gives a single block with all of them. No
    // candidates or no budget gives no block at all.
    EXPECT_EQ(plan_preview_blocks(4, 10), (std::vector<PreviewBlock>{{0, 4}}));
    EXPECT_TRUE(plan_preview_blocks(0, 10).empty());
    EXPECT_TRUE(plan_preview_blocks(10, 0).empty());
    // Windows that overlap are joined.
    // Nine windows of one point over ten candidates: touching windows join,
    // the skipped candidate 4 keeps two blocks apart.
    EXPECT_EQ(plan_preview_blocks(10, 9), (std::vector<PreviewBlock>{{0, 4}, {5, 5}}));
}

// Each test gets a fresh folder and a file of 100 points stored row by row: record y * 10 + x lies
// at (x, y) metres with z of x + y hundredths. Its class is 2 where x + y is divisible by 3 and 1
// elsewhere. Several tests rely on this order.
class RectReadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A 10 x 10 grid at 1 m, plus points just beyond x = 9 by half a unit and two units.
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                points.push_back({x * 100, y * 100, x + y, static_cast<std::uint8_t>((x + y) % 3 == 0 ? 2 : 1)});
        test::write_fixture_las(source, points);
        std::string error;
        ASSERT_TRUE(reader.open(source, nullptr, error)) << error;
    }
    test::TempDir dir;
    // Initialised from dir, so dir must stay declared before it.
    fs::path source = dir / "grid.las";
    std::vector<FixturePoint> points;
    SpatialLasReader reader;
};

TEST_F(RectReadFixture, EdgesCountAsInsideWidenedByOneUnit) {
    LaxRectangleReadOptions o;
    o.min_x = 0.0;
    o.min_y = 0.0;
    o.max_y = 0.0;
    std::vector<Point> out;
    std::string error;
    // The rectangle is the single row y = 0. A max_x of 4.995 widens to 5.005 and still takes the
    // point at 5, giving six points from 0 to 5. A max_x of 4.98 widens only to 4.99, so the point
    // at 5 drops out and five remain.
    const struct {
        double max_x;
        std::size_t expected;
    } cases[] = {{5.0, 6}, {4.995, 6}, {4.98, 5}};
    for (const auto& c : cases) {
        o.max_x = c.max_x;
        ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
        EXPECT_EQ(out.size(), c.expected) << c.max_x;
    }
}

TEST_F(RectReadFixture, ClipOffReturnsEveryCandidate) {
    LaxRectangleReadOptions o;
    // A rectangle shrunk to the point (2, 2) would return one point if clipped. No index exists
    // for this file, so its candidates are all the records, and without clipping all of them come
    // back.
    o.min_x = o.max_x = 2.0;
    o.min_y = o.max_y = 2.0;
    o.clip = false;
    std::vector<TerrainWorkPoint> out;
    std::string error;
    ASSERT_TRUE(reader.read_rect_xyz(o, out, error)) << error;
    EXPECT_EQ(out.size(), points.size());
}

TEST_F(RectReadFixture, RectangleOutsideTheExtentEmptiesAReplaceRead) {
    LaxRectangleReadOptions o;
    o.min_x = 100.0;
    o.max_x = 200.0;
    o.max_y = 5.0;
    // The vector starts with three elements to show that a replace read clears old content even
    // when it finds nothing. An empty answer is a success, not an error.
    std::vector<Point> out(3);
    std::string error;
    ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
    EXPECT_TRUE(out.empty());
}

TEST_F(RectReadFixture, BudgetsSampleEvenlyExceptForClassReads) {
    LaxRectangleReadOptions o;
    o.min_x = -1;
    o.min_y = -1;
    o.max_x = 20;
    o.max_y = 20;
    o.point_budget = 10;
    std::vector<Point> out;
    std::string error;
    ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
    EXPECT_EQ(out.size(), 10u);
    // Spread over the file rather than its first rows.
    EXPECT_GT(out.back().y, 5.0f);

    std::vector<TerrainWorkPoint> xyz;
    std::vector<std::uint8_t> ground;
    // The budget of 10 is still set in the options, yet all 100 points come back. They arrive in
    // file order, which is why ground[i] can be checked against points[i].
    ASSERT_TRUE(reader.read_rect_xyz_class(o, xyz, ground, error)) << error;
    EXPECT_EQ(xyz.size(), points.size());
    ASSERT_EQ(ground.size(), xyz.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(ground[i], points[i].classification == 2 ? 1 : 0);
}

TEST_F(RectReadFixture, ClassReadsNeedAlignedBuffers) {
    // The read appends to both vectors, and entry i of one belongs to entry i of the other. With
    // ten against nine entries each new pair would be out of step, so the call is refused and both
    // buffers keep their size.
    std::vector<TerrainWorkPoint> xyz(10);
    std::vector<std::uint8_t> ground(9);
    std::string error;
    LaxRectangleReadOptions o;
    o.max_x = o.max_y = 20;
    EXPECT_FALSE(reader.read_rect_xyz_class(o, xyz, ground, error));
    EXPECT_EQ(error, "XYZ/ground append buffers are not aligned.");
    EXPECT_EQ(xyz.size(), 10u);
    EXPECT_EQ(ground.size(), 9u);
}

TEST_F(RectReadFixture, TransformMovesIntoTheResidentFrameAndAttributeBitsSelect) {
    LaxRectangleReadOptions o;
    // A rectangle of zero size still finds its point, thanks to the widening by 0.01, and no
    // neighbour, since the grid is 1 m wide.
    o.min_x = 3;
    o.min_y = 4;
    o.max_x = 3;
    o.max_y = 4;
    o.transform = true;
    o.shift_x = -3;
    o.shift_y = -4;
    o.shift_z = 1;
    o.scale = 2;
    o.attribute_bits = kRectReadIntensity;
    std::vector<Point> out;
    std::string error;
    ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 0.0f);
    EXPECT_EQ(out[0].y, 0.0f);
    // The shift is added before scaling: z is (3 + 4) hundredths, so (0.07 + 1) * 2 = 2.14.
    // Scaling first would give 1.14.
    EXPECT_FLOAT_EQ(out[0].z, (0.07 + 1) * 2);
    // The record at (3, 4) has class 1, so a 0 here comes from the mask and not from the file.
    EXPECT_EQ(out[0].classification, 0) << "classification excluded by the bits";

    o.scale = 0.0; // used as 1e-15
    // With the shift of -3 still in place x would be 0 for any scale. Without it the result is 3 *
    // 1e-15, which shows the smallest scale at work.
    o.shift_x = 0;
    ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].x, static_cast<float>(3.0 * 1e-15));
}

// Bits count from 0: bit 1 intensity, bit 2 class, bit 3 colour; bit 0 (the
// default) and higher bits import nothing.
TEST(RectReadAttributes, MaskBitsSelectIntensityClassAndColour) {
    test::TempDir dir;
    const fs::path source = dir / "rgb.las";
    {
        // Point format 3 is used because it carries colour; its records are 34 bytes long. The
        // writer lives in a block of its own and is closed before the reader opens the file.
        las::LasHeader header;
        header.point_data_format = 3;
        header.point_data_record_length = 34;
        header.scale_x = header.scale_y = header.scale_z = 0.01;
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(source, false)) << writer.get_error();
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        // 100 units at a scale of 0.01 put the point at (1, 1), inside the rectangle from 0 to 2
        // that the cases read.
        p.x = p.y = 100;
        p.return_number = p.number_of_returns = 1;
        p.intensity = 300;
        p.classification = 5;
        // File colours have 16 bits and points keep 8. A multiple of 257 repeats the same byte
        // twice, so 10 * 257 = 2570 comes back as 10 whether it is divided by 257 or shifted right
        // by 8.
        p.rgb = {10 * 257, 20 * 257, 30 * 257, 0};
        ASSERT_TRUE(writer.update_inventory() && writer.write_point());
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }
    SpatialLasReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(source, nullptr, error)) << error;
    // Each row gives a mask and what must arrive with it; fields that are not selected stay at 0.
    // The last row sets bits 4 and 0 together, which select nothing.
    const struct {
        std::int32_t bits;
        std::uint16_t intensity;
        std::uint8_t classification;
        bool colour;
    } cases[] = {
        {LaxRectangleReadOptions{}.attribute_bits, 0, 0, false},
        {0, 0, 0, false},
        {1, 0, 0, false},
        {kRectReadIntensity, 300, 0, false},
        {kRectReadClassification, 0, 5, false},
        {kRectReadColour, 0, 0, true},
        {kRectReadIntensity | kRectReadColour, 300, 0, true},
        {kRectReadIntensity | kRectReadClassification | kRectReadColour, 300, 5, true},
        {1 << 4 | 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        LaxRectangleReadOptions o;
        o.min_x = o.min_y = 0.0;
        o.max_x = o.max_y = 2.0;
        o.attribute_bits = c.bits;
        std::vector<Point> out;
        ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].intensity, c.intensity);
        EXPECT_EQ(out[0].classification, c.classification);
        EXPECT_EQ(out[0].has_rgb != 0, c.colour);
        // A point whose colour was not imported is white, 255 in each channel, with has_rgb at 0.
        // It is not black, so the two have to be told apart by has_rgb.
        const std::array<int, 3> rgb = {out[0].red, out[0].green, out[0].blue};
        EXPECT_EQ(rgb, c.colour ? (std::array<int, 3>{10, 20, 30}) : (std::array<int, 3>{255, 255, 255}));
    }
}

TEST_F(RectReadFixture, WholeFileRectangleReadsInFileOrderEvenWithASidecar) {
    std::string error;
    // The fixture's reader has been open since SetUp, before this sidecar existed. The rectangle
    // covers the whole file, and its points are then expected record by record in file order.
    ASSERT_TRUE(build_lax_sidecar(source, 1.0, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = -1;
    o.min_y = -1;
    o.max_x = 20;
    o.max_y = 20;
    std::vector<TerrainWorkPoint> whole;
    ASSERT_TRUE(reader.read_rect_xyz(o, whole, error)) << error;
    ASSERT_EQ(whole.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_FLOAT_EQ(whole[i].x, points[i].x * 0.01f);
        EXPECT_FLOAT_EQ(whole[i].y, points[i].y * 0.01f);
    }
    // A rectangle inside the extent goes through the sidecar and finds what a scan finds.
    o.min_x = 0.5;
    std::vector<TerrainWorkPoint> inner, scanned;
    ASSERT_TRUE(reader.read_rect_xyz(o, inner, error)) << error;
    o.use_index = false;
    ASSERT_TRUE(reader.read_rect_xyz(o, scanned, error)) << error;
    // Even widened to 0.49, the new edge leaves out the column x = 0. Nine columns of ten rows
    // remain.
    EXPECT_EQ(inner.size(), 90u);
    ASSERT_EQ(inner.size(), scanned.size());
    // Compared by position and without sorting, so the read with the index on must also return the
    // points in the same order as the scan.
    for (std::size_t i = 0; i < inner.size(); ++i)
        EXPECT_EQ(inner[i].x, scanned[i].x);
}

TEST(RectReadOpen, SourceWithoutPointsHasNoBoundsAndReadsNothing) {
    test::TempDir dir;
    const fs::path empty = dir / "empty.las";
    test::write_fixture_las(empty, {});
    SpatialLasReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(empty, nullptr, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = 1e6;
    o.max_x = 2e6;
    // The two elements are there to be kept: with false as the third argument read_rect appends,
    // so a read that finds nothing leaves the vector as it was. The rectangle lies far away, yet a
    // source without points answers with success.
    std::vector<Point> out(2);
    ASSERT_TRUE(reader.read_rect(o, out, false, error)) << error;
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(RectReadFixture, BudgetBlocksMapOntoTheIndexRunsInOrder) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, 2.0, error)) << error;
    SpatialLasReader indexed;
    ASSERT_TRUE(indexed.open(source, &index, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = 0.0;
    o.max_x = 1.5;
    o.min_y = 0.0;
    o.max_y = 9.0;
    o.clip = false; // every candidate read counts, so the blocks are seen exactly
    o.point_budget = 5;
    // The test asks the index for the same rectangle as the reader does, so both start from the
    // same runs. More than one run is needed, otherwise positions among the candidates and record
    // numbers would differ by a constant at most.
    const std::vector<PointRun> runs = index.query_rect(o.min_x, o.min_y, o.max_x, o.max_y);
    ASSERT_GT(runs.size(), 1u);
    // Lists the record numbers of the runs one after another. Preview blocks count positions in
    // this list, not records: with runs 0 to 1 and 10 to 11, a block at offset 1 of length 2 means
    // records 1 and 10.
    std::vector<std::uint64_t> candidates;
    for (const PointRun& run : runs)
        for (std::uint64_t i = run.first; i < run.first + run.count; ++i)
            candidates.push_back(i);
    std::vector<std::uint64_t> expected;
    // The blocks may hold more points than the budget because window lengths are rounded up, so
    // the inner loop also stops once the budget is reached. The reader has to cut off at the same
    // place.
    for (const PreviewBlock& b : plan_preview_blocks(candidates.size(), o.point_budget))
        for (std::uint64_t k = b.offset; k < b.offset + b.length && expected.size() < o.point_budget; ++k)
            expected.push_back(candidates[k]);

    std::vector<TerrainWorkPoint> out;
    ASSERT_TRUE(indexed.read_rect_xyz(o, out, error)) << error;
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_FLOAT_EQ(out[k].x, points[expected[k]].x * 0.01f) << k;
        EXPECT_FLOAT_EQ(out[k].y, points[expected[k]].y * 0.01f) << k;
    }
}

TEST(RectReadBudget, BlocksLongerThanOnePointCrossRunBoundariesOfARealFile) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const std::vector<WorldPoint> all = test::read_world_points(source);
    test::TempDir dir;
    // The source is linked into a folder of its own, so the index built here stays apart from
    // whatever lies beside the shared file.
    const fs::path linked = test::link_source(source, dir.path());
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(linked, 5.0, error)) << error;
    SpatialLasReader reader;
    ASSERT_TRUE(reader.open(linked, &index, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = index.header.min_x + 20;
    o.min_y = index.header.min_y + 20;
    o.max_x = o.min_x + 40;
    o.max_y = o.min_y + 40;
    o.clip = false;
    o.point_budget = 1000;
    std::vector<std::uint64_t> candidates;
    for (const PointRun& run : index.query_rect(o.min_x, o.min_y, o.max_x, o.max_y))
        for (std::uint64_t i = run.first; i < run.first + run.count; ++i)
            candidates.push_back(i);
    // Over 3000 candidates put the centres of 384 windows more than 7 apart, so windows of 3
    // points neither touch nor join. That keeps the blocks many, and each longer than one point.
    ASSERT_GT(candidates.size(), 3000u);
    std::vector<std::uint64_t> expected;
    for (const PreviewBlock& b : plan_preview_blocks(candidates.size(), o.point_budget)) {
        ASSERT_GE(b.length, 2u);
        for (std::uint64_t k = b.offset; k < b.offset + b.length && expected.size() < o.point_budget; ++k)
            expected.push_back(candidates[k]);
    }
    std::vector<Point> out;
    ASSERT_TRUE(reader.read_rect_replace(o, out, error)) << error;
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Exact equality is right here: no transform is set, so the reader's value is the file's
        // coordinate narrowed to float once, just as on the right-hand side.
        ASSERT_EQ(out[k].x, static_cast<float>(all[expected[k]].x)) << k;
        ASSERT_EQ(out[k].y, static_cast<float>(all[expected[k]].y)) << k;
    }
}

TEST(RectReadGround, ExtendedClassesOfFormatSix) {
    test::TempDir dir;
    const fs::path source = dir / "f6.las";
    // Classes 2 and 9 count as ground, 18 and 1 do not. 18 is 16 + 2, so a read that kept only the
    // low four bits would take it for class 2 and mark it as ground.
    test::write_fixture_las(source, {{0, 0, 0, 9}, {100, 0, 0, 18}, {200, 0, 0, 2}, {300, 0, 0, 1}}, 0.01, 0.0, 6);
    SpatialLasReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(source, nullptr, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = -1;
    o.max_x = 5;
    o.min_y = -1;
    o.max_y = 1;
    std::vector<TerrainWorkPoint> xyz;
    std::vector<std::uint8_t> ground;
    ASSERT_TRUE(reader.read_rect_xyz_class(o, xyz, ground, error)) << error;
    EXPECT_EQ(ground, (std::vector<std::uint8_t>{1, 0, 1, 0}));
}

TEST(RectReadOpen, MissingSourcesAndCopcRouting) {
    SpatialLasReader reader;
    std::string error;
    // The same reader object is opened again further down, so a failed open must leave it fit for
    // another one.
    EXPECT_FALSE(reader.open("/nonexistent/tile.laz", nullptr, error));
    EXPECT_EQ(error, "Point-cloud file not found");

    TARVIK_REQUIRE_SHARED_FILE(copc, "1.2-with-color.copc.laz");
    ASSERT_TRUE(reader.open(copc, nullptr, error)) << error;
    LaxRectangleReadOptions o;
    o.min_x = -1e9;
    o.min_y = -1e9;
    o.max_x = 1e9;
    o.max_y = 1e9;
    std::vector<Point> out;
    std::vector<Point> reference;
    bool colour = false;
    std::string copc_error;
    CopcReadRequest request;
    request.use_bounds = true;
    request.min_x = o.min_x;
    request.min_y = o.min_y;
    request.max_x = o.max_x;
    request.max_y = o.max_y;
    // The rectangle options set here limit only x and y, so the direct request gets a z range wide
    // enough to leave nothing out.
    request.min_z = -1e300;
    request.max_z = 1e300;
    // The direct read is the reference whether it succeeds or fails. On success the two sizes must
    // match, on failure the two messages, so the test does not depend on this file being readable.
    const bool copc_ok = read_copc_points(copc, request, reference, colour, copc_error);
    // COPC sources go to the COPC reader: same success and the same answer.
    EXPECT_EQ(reader.read_rect_replace(o, out, error), copc_ok);
    if (copc_ok)
        EXPECT_EQ(out.size(), reference.size());
    else
        EXPECT_EQ(error, copc_error);
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// An index that does not fit its file (a .lax quadtree over other bounds, a
// COPC cube that overflows or lies beside the points) is not used: the
// rectangle is answered by a scan, with every point inside it.
TEST(RectReadDamagedIndex, IndexesThatDoNotFitTheFileFallBackToAScan) {
    TARVIK_REQUIRE_SHARED_FILE(las, "MixedConifer.las");
    TARVIK_REQUIRE_SHARED_FILE(lax, "MixedConifer.lax");
    TARVIK_REQUIRE_SHARED_FILE(copc, "1.2-with-color.copc.laz");
    struct Case {
        const char* name;
        fs::path source;
        fs::path sidecar;      // copied beside the source when not empty
        std::uint64_t offset;  // of the damaged double or float
        double value;
        bool single_precision;
        double rect[4];
    };
    // 375 bytes of LAS 1.4 header and 54 bytes of record header come before the payload of the
    // COPC info record, which has to be the first record. It opens with the cube's centre; the
    // half size follows three doubles later, at 24.
    const double copc_info = 375 + 54; // the info record's payload
    // The rectangles lie where the files have points. A half size of 1e308 is itself a finite
    // double, but the full width of 2e308 is not, and a centre at x 700000 puts the cube far from
    // points near 637000.
    const Case cases[] = {
        {"lax shrunk to its west edge", las, lax, 40, 481230.0, true, {481280, 3812940, 481320, 3812980}},
        {"lax grown a hundredfold", las, lax, 40, 481220.0 + 16000.0, true, {481280, 3812940, 481320, 3812980}},
        {"copc half size 1e308", copc, {}, static_cast<std::uint64_t>(copc_info) + 24, 1e308, false,
         {636000, 849000, 638000, 852000}},
        {"copc centre moved", copc, {}, static_cast<std::uint64_t>(copc_info), 700000.0, false,
         {636000, 849000, 638000, 852000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The copy keeps its file name, because the sidecar's path is derived from it. Working on
        // a copy also leaves the shared file untouched when bytes are overwritten.
        const fs::path source = dir / c.source.filename();
        fs::copy_file(c.source, source);
        // The expected answer: a scan of the untouched file.
        LaxRectangleReadOptions o;
        // This reference read must come before the damage, because in the COPC cases the source
        // file itself is altered.
        o.min_x = c.rect[0], o.min_y = c.rect[1], o.max_x = c.rect[2], o.max_y = c.rect[3];
        o.use_index = false;
        o.attribute_bits = kRectReadIntensity | kRectReadClassification;
        std::string error;
        SpatialLasReader plain;
        std::vector<Point> expected;
        ASSERT_TRUE(plain.open(source, nullptr, error)) << error;
        ASSERT_TRUE(plain.read_rect(o, expected, true, error)) << error;
        // Demands a fair number of points, so a reader that trusted the damaged index and found
        // nothing could not pass.
        ASSERT_GT(expected.size(), 100u);

        // What gets damaged is the sidecar's copy if the case has one, and otherwise the copied
        // source, whose index is inside it.
        fs::path damaged = source;
        if (!c.sidecar.empty()) {
            damaged = lax_path(source);
            fs::copy_file(c.sidecar, damaged);
        }
        // The .lax cases patch a 4-byte float and the COPC cases an 8-byte double. Writing the
        // wrong width would spill into the next field or change only half of this one.
        if (c.single_precision) {
            const float v = static_cast<float>(c.value);
            test::overwrite_bytes(damaged, c.offset, &v, sizeof v);
        } else {
            test::overwrite_bytes(damaged, c.offset, &c.value, sizeof c.value);
        }
        if (!c.sidecar.empty()) {
            std::string reason;
            EXPECT_FALSE(check_lax_sidecar(source, &reason));
            EXPECT_NE(reason.find("does not fit the file's bounds"), std::string::npos) << reason;
        }
        // A fresh reader opens the file after the damage, so nothing it learned from the sound
        // file can help. The index is switched on again, since with it off the fallback would not
        // be tested.
        SpatialLasReader reader;
        std::vector<Point> got;
        o.use_index = true;
        ASSERT_TRUE(reader.open(source, nullptr, error)) << error;
        ASSERT_TRUE(reader.read_rect(o, got, true, error)) << error;
        EXPECT_EQ(sorted_keys(got), sorted_keys(expected));
    }
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// Compares position by position and exactly, so a different order counts as a difference. Sizes
// are tested first because std::equal walks b for the length of a. Returning a bool lets the
// caller report sizes instead of printing whole clouds.
bool same_xyz(const std::vector<TerrainWorkPoint>& a, const std::vector<TerrainWorkPoint>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& p, const auto& q) {
               return p.x == q.x && p.y == q.y && p.z == q.z;
           });
}

// One request of a shared pass and the read that would serve it on its own.
struct PassCase {
    const char* name;
    // Relative to the header's minimum, so one table serves both files in spite of their different
    // coordinates. The flags bytes, tags and classes say which extra outputs the case asks for.
    double rect[4]; // offsets from the header's min x/y, metres
    bool clip, use_index, exact_edges, bytes, tags;
    RecordByte byte;
    bool classes = false; // the class each record stores, too
};

TEST(RectRead, OnePassGivesEachRectangleWhatItsOwnReadGives) {
    // The order of the rows matters: rows 0, 1, 3, 7 and the last are looked up by position in the
    // checks below. Row 0 gets the whole file despite its rectangle of zero size, because both
    // clipping and the index are off.
    const PassCase cases[] = {
        {"whole file in file order, classes", {0, 0, 0, 0}, false, false, false, true, false, RecordByte::GroundClass,
         true},
        {"strip along the south edge", {-5, -5, 400, 20}, true, true, false, false, false, RecordByte::GroundClass},
        {"strip along the west edge, returns, tags", {-5, -5, 15, 400}, true, true, false, true, true,
         RecordByte::LastOrSingleReturn, true},
        {"strip along the north edge, stored classes only", {-5, 60, 400, 400}, true, true, false, false, false,
         RecordByte::GroundClass, true},
        {"inner box, tags only", {40, 40, 70, 90}, true, true, false, false, true, RecordByte::GroundClass},
        {"inner box, exact edges, classes", {40, 40, 70, 90}, true, true, true, true, false, RecordByte::GroundClass},
        {"inner box without the index", {10, 30, 50, 45}, true, false, false, true, true, RecordByte::GroundClass},
        {"covers the whole file", {-50, -50, 5000, 5000}, true, true, false, false, false, RecordByte::GroundClass},
        {"beyond the file", {-900, -900, -800, -800}, true, true, false, true, true, RecordByte::GroundClass},
    };
    const char* pairs[][2] = {{"MixedConifer.las", "MixedConifer.lax"}, {"bcts/bcts_1.laz", "bcts/bcts_1.lax"}};
    for (const auto& pair : pairs) {
        // Every path on the small plot; the sidecar on the large LAZ tile.
        const bool small = &pair == &pairs[0];
        TARVIK_REQUIRE_SHARED_FILE(source, pair[0]);
        TARVIK_REQUIRE_SHARED_FILE(sidecar, pair[1]);
        ReadPaths paths;
        set_up_paths(paths, source, sidecar);
        if (::testing::Test::HasFatalFailure())
            return;
        LasHeaderInfo info;
        std::string error;
        ASSERT_TRUE(read_las_header(source, info, error)) << error;
        for (const SpatialLasReader* reader : {&paths.lax_reader, &paths.tkx_reader, &paths.scan_reader}) {
            if (!small && reader != &paths.lax_reader)
                continue;
            const std::size_t n = std::size(cases);
            // Sized once and never resized, because the targets keep pointers to the elements.
            // Each output exists twice: filled by the shared pass, and by the request's own read.
            std::vector<std::vector<TerrainWorkPoint>> xyz(n), own_xyz(n);
            std::vector<std::vector<std::uint8_t>> bytes(n), own_bytes(n);
            std::vector<std::vector<std::uint64_t>> tags(n), own_tags(n);
            std::vector<std::vector<std::uint8_t>> classes(n), own_classes(n);
            std::vector<RectXyzTarget> targets;
            for (std::size_t k = 0; k < n; ++k) {
                const PassCase& c = cases[k];
                RectXyzTarget t;
                t.options.min_x = info.min_x + c.rect[0];
                t.options.min_y = info.min_y + c.rect[1];
                t.options.max_x = info.min_x + c.rect[2];
                t.options.max_y = info.min_y + c.rect[3];
                t.options.clip = c.clip;
                t.options.use_index = c.use_index;
                t.options.exact_edges = c.exact_edges;
                t.options.transform = true;
                t.options.shift_x = -info.min_x;
                t.options.shift_y = -info.min_y;
                t.options.shift_z = -300.0;
                t.byte = c.byte;
                t.xyz = &xyz[k];
                // A null pointer marks an output that is not wanted. Its vector stays empty here
                // and in the separate read, so the comparisons below hold for it too.
                t.bytes = c.bytes ? &bytes[k] : nullptr;
                t.tags = c.tags ? &tags[k] : nullptr;
                t.classes = c.classes ? &classes[k] : nullptr;
                targets.push_back(t);
                // Picks the separate read that can deliver what the case wants. Tags are tested
                // first because only the tagged call returns them, and it takes bytes and classes
                // as optional extras. Classes come next, with bytes optional, then bytes alone and
                // last plain coordinates.
                if (c.tags)
                    ASSERT_TRUE(reader->read_rect_xyz_tagged(t.options, own_xyz[k], c.bytes ? &own_bytes[k] : nullptr,
                                                             own_tags[k], error, c.byte,
                                                             c.classes ? &own_classes[k] : nullptr))
                        << error;
                else if (c.classes)
                    ASSERT_TRUE(reader->read_rect_xyz_bytes(t.options, own_xyz[k], c.bytes ? &own_bytes[k] : nullptr,
                                                            &own_classes[k], error, c.byte))
                        << error;
                else if (c.bytes)
                    ASSERT_TRUE(reader->read_rect_xyz_class(t.options, own_xyz[k], own_bytes[k], error, c.byte))
                        << error;
                else
                    ASSERT_TRUE(reader->read_rect_xyz(t.options, own_xyz[k], error)) << error;
            }
            // shares_passes tells whether this reader can serve several rectangles together, so it
            // is asked before the joint read. A COPC source answers no, as checked at the end.
            ASSERT_TRUE(reader->shares_passes());
            ASSERT_TRUE(reader->read_rects_xyz(targets, error)) << error;
            for (std::size_t k = 0; k < n; ++k) {
                SCOPED_TRACE(std::string(pair[0]) + ": " + cases[k].name);
                EXPECT_TRUE(same_xyz(xyz[k], own_xyz[k])) << xyz[k].size() << " against " << own_xyz[k].size();
                EXPECT_EQ(bytes[k], own_bytes[k]);
                EXPECT_EQ(tags[k], own_tags[k]);
                EXPECT_EQ(classes[k], own_classes[k]);
                if (cases[k].classes)
                    EXPECT_EQ(classes[k].size(), xyz[k].size());
            }
            // The stored classes are the records' own, as a full read gives
            // them; the ground byte follows them (2 and 9).
            LaxRectangleReadOptions every = targets[0].options;
            // The default mask imports no attributes, so without this line the classes would all
            // read 0.
            every.attribute_bits = kRectReadClassification;
            std::vector<Point> points;
            ASSERT_TRUE(reader->read_rect(every, points, true, error)) << error;
            ASSERT_EQ(points.size(), classes[0].size());
            std::size_t ground = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                ASSERT_EQ(classes[0][i], points[i].classification) << i;
                ASSERT_EQ(bytes[0][i], classes[0][i] == 2 || classes[0][i] == 9 ? 1 : 0) << i;
                ground += bytes[0][i];
            }
            // Both ground and other points must occur, or the check of the byte against the class
            // would have seen only one of its two results.
            EXPECT_GT(ground, 0u);
            EXPECT_LT(ground, points.size());
            // The file holds points everywhere but beyond its box.
            EXPECT_EQ(xyz[0].size(), info.point_count);
            EXPECT_GT(xyz[1].size(), 0u);
            EXPECT_LT(xyz[1].size(), xyz[0].size());
            // Row 7 encloses the whole file with clipping and the index on, and must find as many
            // points as row 0, which uses neither.
            EXPECT_EQ(xyz[7].size(), xyz[0].size());
            EXPECT_GT(xyz[3].size(), 0u);
            EXPECT_TRUE(xyz.back().empty());
        }
        // A budget cannot be met in one pass; the caller is told to read on its own.
        std::vector<TerrainWorkPoint> xyz;
        // Only xyz is set as an output. The rectangle is the file's own box, so the budget is what
        // sets this request apart from those that succeeded above.
        RectXyzTarget budget;
        budget.options.min_x = info.min_x;
        budget.options.min_y = info.min_y;
        budget.options.max_x = info.max_x;
        budget.options.max_y = info.max_y;
        budget.options.point_budget = 100;
        budget.xyz = &xyz;
        EXPECT_FALSE(paths.lax_reader.read_rects_xyz({budget}, error));
    }
    TARVIK_REQUIRE_SHARED_FILE(copc, "lone-star.copc.laz");
    SpatialLasReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(copc, nullptr, error)) << error;
    // For a COPC source the caller has to read each rectangle on its own, even though opening it
    // worked like any other file.
    EXPECT_FALSE(reader.shares_passes());
}

} // namespace
} // namespace tarvik
