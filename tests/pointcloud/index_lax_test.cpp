// The .lax quadtree sidecar: reading files written by other tools, our own
// builder and writer, and the rules that decide when a sidecar is trusted.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/source_index_place.h"
#include "pointcloud/spatial_index.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FixturePoint;
using test::WorldPoint;

// Checks the .lax quadtree index from two sides: the answers it gives and the rules by which a
// sidecar is accepted, rebuilt or removed. For the answers, samples are read as world points,
// random rectangles are put to the index, and a direct scan of the points confirms that none
// inside a rectangle is left out. The sidecar tests share a fixture that writes a small grid file
// into a temporary folder, then damage, age, cancel or redirect its index and compare the exact
// messages. A sidecar has to be written after its source, because file times take part in the
// validity check.
struct SampleWithSidecar {
    const char* source;
    const char* sidecar;
};

// Pairs of a source and the sidecar that came with it. The test of built sidecars uses only the
// source column and makes its own index.
const SampleWithSidecar kSamples[] = {
    {"MixedConifer.las", "MixedConifer.lax"}, {"bcts/bcts_1.laz", "bcts/bcts_1.lax"},
    {"bcts/bcts_2.laz", "bcts/bcts_2.lax"},   {"bcts/bcts_3.laz", "bcts/bcts_3.lax"},
    {"bcts/bcts_4.laz", "bcts/bcts_4.lax"},
};

// Needs intervals sorted by first and free of overlaps, so that one candidate is enough: the last
// interval starting at or before i. With {0..4} and {10..12}, i = 7 finds {10..12} as the first
// later start, steps back to {0..4} and fails since 4 < 7. An empty list, or an i before the first
// interval, gives begin() and counts as not covered.
bool covered(const std::vector<LaxInterval>& intervals, std::uint64_t i) {
    auto it = std::upper_bound(intervals.begin(), intervals.end(), i,
                               [](std::uint64_t v, const LaxInterval& iv) { return v < iv.first; });
    return it != intervals.begin() && std::prev(it)->last >= i;
}

// Every point inside each random rectangle must lie in the intervals the index
// returns for it; returns the share of points the index made us read.
double expect_superset_on_random_rectangles(const LaxIndex& index, const std::vector<WorldPoint>& points,
                                            const std::string& what) {
    // The box starts inverted so that the first point sets all four sides. The points must not be
    // empty: the box would stay inverted and the share at the end would be zero divided by zero.
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (const WorldPoint& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The fixed seed repeats the same rectangles on each run, so a reported rectangle number can
    // be found again.
    std::mt19937_64 rng(20261216);
    // Lower corners may fall up to 5 units outside the box of the points, so rectangles across the
    // border and beside the data are tried too. Sides run from 0.5 to 30 units.
    std::uniform_real_distribution<double> ux(min_x - 5, max_x + 5), uy(min_y - 5, max_y + 5), us(0.5, 30);
    double read = 0, total = 0;
    for (int r = 0; r < 40; ++r) {
        const double x0 = ux(rng), y0 = uy(rng);
        const double x1 = x0 + us(rng), y1 = y0 + us(rng);
        const std::vector<LaxInterval> intervals = index.query_rect(x0, y0, x1, y1);
        // Neighbouring intervals must leave a gap of at least one point. {0..4} followed by {5..9}
        // fails, because 5 is not greater than 4 + 1; {0..4} followed by {6..9} passes. This also
        // secures the sorted order that covered() depends on.
        for (std::size_t k = 1; k < intervals.size(); ++k)
            EXPECT_GT(intervals[k].first, intervals[k - 1].last + 1) << what << ": intervals not joined";
        // Both ends belong to the interval, hence the + 1: {10..12} reads 3 points.
        for (const LaxInterval& iv : intervals)
            read += iv.last - iv.first + 1;
        // The whole file counts once per rectangle, so the result is the share averaged over all
        // 40 rectangles.
        total += static_cast<double>(points.size());
        for (const WorldPoint& p : points)
            if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
                if (!covered(intervals, p.index)) {
                    // One missed point settles the matter, so the scan stops here instead of
                    // reporting thousands. The returned 1.0 also fails the callers' limit of 0.9.
                    ADD_FAILURE() << what << ": point " << p.index << " missed by rectangle " << r;
                    return 1.0;
                }
    }
    return read / total;
}

// The reader gets the sidecar alone, without its source, so file times play no part here. A
// superset is enough for correctness, since an interval may include points outside the rectangle;
// the share limit keeps an index that returns nearly everything from passing.
TEST(LaxIndex, ReadsSidecarsOfOtherToolsAndAnswersSupersetsOfBruteForce) {
    for (const SampleWithSidecar& s : kSamples) {
        TARVIK_REQUIRE_SHARED_FILE(source, s.source);
        TARVIK_REQUIRE_SHARED_FILE(sidecar, s.sidecar);
        LaxIndex index;
        std::string error;
        ASSERT_TRUE(index.read(sidecar, error)) << s.sidecar << ": " << error;
        const std::vector<WorldPoint> points = test::read_world_points(source);
        std::uint64_t counted = 0;
        // Cell counts must add up to the number of points in the file. A lost cell or a point
        // counted twice would change the sum.
        for (const LaxCell& cell : index.cells)
            counted += cell.point_count;
        EXPECT_EQ(counted, points.size()) << s.sidecar;
        const double share = expect_superset_on_random_rectangles(index, points, s.sidecar);
        EXPECT_LT(share, 0.9) << s.sidecar << ": the index should narrow small rectangles";
        std::cout << s.sidecar << ": " << index.cells.size() << " cells, share read " << share << "\n";
    }
}

TEST(LaxIndex, BuiltSidecarsOfRealFilesAreValidAndAnswerSupersets) {
    for (const SampleWithSidecar& s : kSamples) {
        TARVIK_REQUIRE_SHARED_FILE(source, s.source);
        test::TempDir dir;
        // The index is built through a path in the temporary folder, so the sidecar lands there
        // and not beside the shared sample. No sidecar exists there yet, which is why built must
        // come out true.
        const fs::path linked = test::link_source(source, dir.path());
        std::string error;
        bool built = false;
        ASSERT_TRUE(ensure_lax_sidecar(linked, 10.0, error, {}, &built)) << error;
        EXPECT_TRUE(built);
        // Starts non-empty so that the later check proves a passing test clears the reason.
        std::string reason = "unset";
        LaxIndex index;
        ASSERT_TRUE(check_lax_sidecar(linked, &reason, &index)) << reason;
        EXPECT_TRUE(reason.empty());
        const std::vector<WorldPoint> points = test::read_world_points(source);
        std::uint64_t counted = 0;
        for (const LaxCell& cell : index.cells)
            counted += cell.point_count;
        EXPECT_EQ(counted, points.size());
        const double share = expect_superset_on_random_rectangles(index, points, s.source);
        EXPECT_LT(share, 0.9) << s.source;
        std::cout << s.source << ": " << index.cells.size() << " cells, share read " << share << "\n";
    }
}

TEST(LaxIndex, WrittenIndexReloadsUnchanged) {
    LaxIndexBuilder builder;
    // The bounds go in as min x, max x, min y, max y, followed by the leaf size.
    ASSERT_TRUE(builder.setup(0.0, 100.0, 0.0, 50.0, 10.0f));
    builder.prepare(2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ux(0, 100), uy(0, 50);
    // Positions are random while indices rise by one, so successive points mostly fall into
    // different cells. That leaves many short runs of indices for the completion to join.
    for (std::uint32_t i = 0; i < 5000; ++i)
        builder.add(ux(rng), uy(rng), i);
    const LaxIndex index = builder.complete(100, -2);
    test::TempDir dir;
    std::string error;
    ASSERT_TRUE(index.write(dir / "a.lax", error)) << error;
    LaxIndex back;
    ASSERT_TRUE(back.read(dir / "a.lax", error)) << error;
    EXPECT_EQ(back.quadtree.levels, index.quadtree.levels);
    EXPECT_EQ(back.quadtree.min_x, index.quadtree.min_x);
    EXPECT_EQ(back.quadtree.max_y, index.quadtree.max_y);
    // Stops the test on a mismatch, because the loop below uses the same position in both cell
    // lists.
    ASSERT_EQ(back.cells.size(), index.cells.size());
    std::uint64_t intervals = 0;
    for (std::size_t c = 0; c < index.cells.size(); ++c) {
        EXPECT_EQ(back.cells[c].index, index.cells[c].index);
        EXPECT_EQ(back.cells[c].point_count, index.cells[c].point_count);
        ASSERT_EQ(back.cells[c].intervals.size(), index.cells[c].intervals.size());
        intervals += index.cells[c].intervals.size();
    }
    // The completion bounds the intervals to two per cell on average.
    EXPECT_LE(intervals, 2 * index.cells.size());
}

TEST(LaxIndex, GarbageAndTruncatedFilesAreRefused) {
    TARVIK_REQUIRE_SHARED_FILE(sidecar, "bcts/bcts_1.lax");
    std::ifstream in(sidecar, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    test::TempDir dir;
    std::string error;
    // Cuts run from an empty file to one that lacks only its last byte, so even the smallest loss
    // must be noticed. The sample has to be longer than 100 bytes: substr would otherwise return
    // it whole and the read would rightly succeed.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{40}, std::size_t{60}, std::size_t{100},
                            bytes.size() - 1}) {
        test::write_text_file(dir / "cut.lax", bytes.substr(0, cut));
        LaxIndex index;
        EXPECT_FALSE(index.read(dir / "cut.lax", error)) << "cut at " << cut;
    }
    std::string garbage = bytes;
    // Only the first byte changes and the length stays the same, so the refusal has to come from
    // the content.
    garbage[0] = 'X';
    test::write_text_file(dir / "bad.lax", garbage);
    LaxIndex index;
    EXPECT_FALSE(index.read(dir / "bad.lax", error));
}

// ---------------------------------------------------------------------------
// Sidecar rules

class LaxSidecar : public ::testing::Test {
protected:
    // Lays 400 points out as a 20 by 20 grid, with i % 20 as the column and i / 20 as the row.
    // Point 45 gets the raw values (500, 200, 45), which the default scale of 0.01 turns into
    // (5.0, 2.0, 0.45). The box therefore runs from 0 to 19 in x and y.
    void SetUp() override {
        std::vector<FixturePoint> points;
        for (int i = 0; i < 400; ++i)
            points.push_back({(i % 20) * 100, (i / 20) * 100, i});
        test::write_fixture_las(source, points);
    }
    // Must stay declared before source, whose initializer uses it; members are initialized in the
    // order of declaration.
    test::TempDir dir;
    fs::path source = dir / "tile_1.las";
};

// Each step repairs the failure before it, so that the next rule is the one that answers.
TEST_F(LaxSidecar, ValidityTestsNameTheFirstFailingRule) {
    std::string reason;
    EXPECT_FALSE(check_lax_sidecar(dir / "absent.las", &reason));
    EXPECT_EQ(reason, "Source LAS/LAZ does not exist.");
    EXPECT_FALSE(check_lax_sidecar(source, &reason));
    EXPECT_EQ(reason, "LAX sidecar is missing.");

    // 63 bytes is one short of the smallest accepted size. The 64 bytes written next pass that
    // rule and get as far as the reader, which refuses their content.
    test::write_text_file(lax_path(source), std::string(63, 'L'));
    EXPECT_FALSE(check_lax_sidecar(source, &reason));
    EXPECT_EQ(reason, "LAX sidecar is too small.");

    test::write_text_file(lax_path(source), std::string(64, 'L'));
    EXPECT_FALSE(check_lax_sidecar(source, &reason));
    EXPECT_EQ(reason, "LASzip could not read the standard .lax sidecar.");

    std::string error;
    ASSERT_TRUE(build_lax_sidecar(source, 1.0, error)) << error;
    ASSERT_TRUE(check_lax_sidecar(source, &reason)) << reason;
    const auto source_time = fs::last_write_time(source);
    fs::last_write_time(lax_path(source), source_time);
    EXPECT_TRUE(check_lax_sidecar(source, &reason)) << "equal times pass";
    // Copied together, a sidecar written a moment before its source is current.
    fs::last_write_time(lax_path(source), source_time - std::chrono::microseconds(40));
    EXPECT_TRUE(check_lax_sidecar(source, &reason)) << reason;
    // A lead of 40 microseconds is forgiven and a full second is not. The exact tolerance between
    // the two is left open here.
    fs::last_write_time(lax_path(source), source_time - std::chrono::seconds(1));
    EXPECT_FALSE(check_lax_sidecar(source, &reason));
    EXPECT_EQ(reason, "LAX sidecar is older than the source LAS/LAZ.");
}

TEST_F(LaxSidecar, ASidecarOfOtherPointsOrWithLostCellsIsRefusedAndRebuilt) {
    std::string error;
    ASSERT_TRUE(build_lax_sidecar(source, 1.0, error)) << error;
    // Another file over the same box: the border points of the grid only.
    std::vector<FixturePoint> border;
    // The border of a 20 by 20 grid has 4 * 20 - 4 = 76 points, the number expected in the
    // message. The copied sidecar still names points up to 399, far beyond that file's last index
    // of 75.
    for (int i = 0; i < 400; ++i)
        if (i % 20 == 0 || i % 20 == 19 || i / 20 == 0 || i / 20 == 19)
            border.push_back({(i % 20) * 100, (i / 20) * 100, i});
    const fs::path other = dir / "border.las";
    test::write_fixture_las(other, border);
    // Copied after the new source is written, so the sidecar is not the older file and the refusal
    // comes from what it holds.
    fs::copy_file(lax_path(source), lax_path(other));
    std::string reason;
    EXPECT_FALSE(check_lax_sidecar(other, &reason));
    EXPECT_EQ(reason.rfind("The .lax sidecar names point ", 0), 0u) << reason;
    EXPECT_NE(reason.find(" but the file holds 76 points: the index belongs to other data or is damaged."),
              std::string::npos)
        << reason;

    // The sidecar's cell count set to 0: its intervals are gone.
    const fs::path lost = dir / "lost.las";
    fs::copy_file(source, lost);
    fs::copy_file(lax_path(source), lax_path(lost));
    const std::int32_t none = 0;
    // Overwriting in place keeps the file's length, so the size rule still passes and the count of
    // points has to catch the loss.
    test::overwrite_bytes(lax_path(lost), 60, &none, sizeof none); // the cell count
    EXPECT_FALSE(check_lax_sidecar(lost, &reason));
    EXPECT_EQ(reason, "The cells of the .lax sidecar hold 0 points but the file holds 400: the index belongs to "
                      "other data or is damaged.");

    for (const fs::path& refused : {other, lost}) {
        bool built = false;
        ASSERT_TRUE(ensure_lax_sidecar(refused, 1.0, error, {}, &built)) << error;
        EXPECT_TRUE(built) << refused;
        EXPECT_TRUE(check_lax_sidecar(refused, &reason)) << reason;
    }
}

TEST_F(LaxSidecar, EnsureBuildsOnceThenReuses) {
    std::vector<std::pair<double, std::string>> calls;
    // Returning true lets the build go on; returning false cancels it, as the tests below do.
    auto progress = [&](double f, const std::string& text) {
        calls.emplace_back(f, text);
        return true;
    };
    std::string error;
    bool built = false;
    ASSERT_TRUE(ensure_lax_sidecar(source, 5.0, error, progress, &built)) << error;
    EXPECT_TRUE(built);
    // Guards the access to calls[1] below.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().second, "Building missing .lax");
    EXPECT_EQ(calls[1].second, "Building .lax");
    EXPECT_EQ(calls.back().second, "LAX index ready");
    EXPECT_EQ(calls.back().first, 1.0);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tarvik-indexing-"), std::string::npos)
            << entry.path();

    calls.clear();
    // built is still true from the first call, so the false expected next shows that reuse sets it
    // too.
    ASSERT_TRUE(ensure_lax_sidecar(source, 5.0, error, progress, &built)) << error;
    EXPECT_FALSE(built);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, "Reusing existing .lax");
    EXPECT_EQ(calls[0].first, 1.0);
}

// A run that keeps the folder of its sources as it found them: the index
// is built, found and reused in the run's own folder, and nothing appears
// beside the source; files of other folders keep their indexes beside them,
// and after the run the rule is the usual one again.
TEST_F(LaxSidecar, AKeptFolderGetsNoIndexBesideItsFilesWhileTheRunLasts) {
    // Declared outside the inner block, so the folder outlives the redirect that points to it.
    test::TempDir indexes;
    fs::create_directories(dir / "out");
    // Lies in a subfolder of the kept folder. Its index still goes beside it, so the redirect
    // covers the listed folder itself and not the folders below it.
    const fs::path other = dir / "out" / "tile_2.las";
    fs::copy_file(source, other);
    {
        const SourceIndexRedirect redirect({dir.path()}, indexes.path());
        const fs::path sidecar = lax_path(source);
        EXPECT_EQ(sidecar.parent_path(), indexes.path());
        EXPECT_EQ(sidecar.extension(), ".lax");
        EXPECT_EQ(spatial_index_path(source).parent_path(), indexes.path());
        // The same file named another way has the same index.
        EXPECT_EQ(lax_path(dir / "out" / ".." / "tile_1.las"), sidecar);
        EXPECT_EQ(lax_path(other), dir / "out" / "tile_2.lax");
        std::string error;
        bool built = false;
        ASSERT_TRUE(ensure_lax_sidecar(source, 5.0, error, {}, &built)) << error;
        EXPECT_TRUE(built);
        EXPECT_TRUE(fs::is_regular_file(sidecar));
        EXPECT_TRUE(check_lax_sidecar(source));
        ASSERT_TRUE(ensure_lax_sidecar(source, 5.0, error, {}, &built)) << error;
        EXPECT_FALSE(built);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order. It also doesn't descend, so tile_2.las inside
        // out is not expected in the list.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"out", "tile_1.las"}));
    }
    EXPECT_EQ(lax_path(source), dir / "tile_1.lax");
    EXPECT_EQ(spatial_index_path(source), dir / "tile_1.tkx");
    // The index built during the run stays in the other folder, so under the usual rule the source
    // has none.
    EXPECT_FALSE(check_lax_sidecar(source));
}

TEST_F(LaxSidecar, CancelledRebuildLeavesNoSidecar) {
    // Long enough for the size rule but unreadable, so ensure has to start a rebuild. The old file
    // is invalid and is not kept when that rebuild is cancelled.
    test::write_text_file(lax_path(source), std::string(100, 'x'));
    std::string error;
    bool built = true;
    EXPECT_FALSE(ensure_lax_sidecar(source, 5.0, error, [](double, const std::string&) { return false; }, &built));
    EXPECT_EQ(error, "LAX build cancelled.");
    EXPECT_FALSE(built);
    EXPECT_FALSE(fs::exists(lax_path(source)));
}

TEST_F(LaxSidecar, BuildRefusesEmptyCloudsAndNonFiniteCoordinates) {
    std::string error;
    const fs::path empty = dir / "empty.las";
    test::write_fixture_las(empty, {});
    test::write_text_file(lax_path(empty), std::string(100, 'x'));
    EXPECT_FALSE(build_lax_sidecar(empty, 5.0, error));
    EXPECT_EQ(error, "Cannot build .lax for an empty point cloud.");
    EXPECT_FALSE(fs::exists(lax_path(empty))) << "the old sidecar is removed first";

    // A scale so huge that a coordinate would overflow to infinity is refused
    // when the source opens, naming the field, before any point is indexed.
    std::vector<FixturePoint> points(20);
    // With the scale set below, this raw value becomes 1000 * 1e306 = 1e309, beyond the largest
    // double of about 1.8e308.
    points[12].x = 1000;
    const fs::path bad = dir / "bad.las";
    test::write_fixture_las(bad, points, 1.0);
    const double huge_scale = 1e306, min_x = 0.0, max_x = 1.0;
    test::overwrite_bytes(bad, 131, &huge_scale, 8); // x scale factor
    test::overwrite_bytes(bad, 179, &max_x, 8);
    test::overwrite_bytes(bad, 187, &min_x, 8);
    EXPECT_FALSE(build_lax_sidecar(bad, 5.0, error));
    // Finding the text at position 0 tests only the start of the message and leaves its ending
    // free.
    EXPECT_EQ(error.rfind("Could not open source with LASzip while building .lax. Damaged LAS header: the x scale "
                          "factor is 1e+306",
                          0),
              0u)
        << error;
    EXPECT_FALSE(fs::exists(lax_path(bad)));

    EXPECT_FALSE(build_lax_sidecar(dir / "absent.las", 5.0, error));
    EXPECT_EQ(error, "Source LAS/LAZ does not exist: " + (dir / "absent.las").string());
}

TEST_F(LaxSidecar, AValidSidecarStaysUntilItsRebuildIsComplete) {
    std::string error;
    ASSERT_TRUE(build_lax_sidecar(source, 5.0, error)) << error;
    const std::string before = test::read_text_file(lax_path(source));

    // Half-way through a rebuild (where a killed run stops) the old sidecar is
    // still there and valid; a rebuild that then fails keeps it unchanged.
    bool checked_midway = false;
    // Runs inside the build, at the first report strictly between 0 and 1, and looks at the
    // sidecar as another reader would find it at that moment. It then cancels, and the flag proves
    // that such a report came at all.
    const auto stop_midway = [&](double fraction, const std::string&) {
        if (fraction > 0.0 && fraction < 1.0 && !checked_midway) {
            checked_midway = true;
            std::string reason;
            EXPECT_TRUE(check_lax_sidecar(source, &reason)) << reason;
            EXPECT_EQ(test::read_text_file(lax_path(source)), before);
            return false;
        }
        return true;
    };
    // Asks for leaves of 1.0 where the existing sidecar has 5.0. A finished build would write
    // different bytes, so equal bytes afterwards show that the old file was left alone.
    EXPECT_FALSE(build_lax_sidecar(source, 1.0, error, stop_midway));
    EXPECT_EQ(error, "LAX build cancelled.");
    EXPECT_TRUE(checked_midway);
    EXPECT_EQ(test::read_text_file(lax_path(source)), before);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tarvik-indexing-"), std::string::npos) << entry.path();

    // A complete rebuild replaces it; an invalid sidecar is still removed
    // before the build, as it was.
    ASSERT_TRUE(build_lax_sidecar(source, 1.0, error)) << error;
    EXPECT_NE(test::read_text_file(lax_path(source)), before) << "rebuilt with other leaves";
    test::write_text_file(lax_path(source), std::string(100, 'x'));
    // Cancelled at its first report, yet the invalid sidecar is gone, unlike the valid one above.
    EXPECT_FALSE(build_lax_sidecar(source, 1.0, error, [](double, const std::string&) { return false; }));
    EXPECT_FALSE(fs::exists(lax_path(source)));
}

TEST(LaxQuadtree, SmallLeafRequestsUseLeavesOfAtLeastOneUnit) {
    LaxIndexBuilder coarse, fine;
    ASSERT_TRUE(coarse.setup(0, 64, 0, 64, 1.0f));
    // A build asks for max(cell size, 1): 0.2 gives the tree of 1.0.
    test::TempDir dir;
    std::vector<FixturePoint> points;
    // Points on a diagonal one unit apart, from 0 to 63 in x and y. That is the box given to the
    // comparison tree below.
    for (int i = 0; i < 64; ++i)
        points.push_back({i * 100, i * 100, 0});
    const fs::path source = dir / "d.las";
    test::write_fixture_las(source, points);
    std::string error;
    ASSERT_TRUE(build_lax_sidecar(source, 0.2, error)) << error;
    LaxIndex index;
    ASSERT_TRUE(index.read(lax_path(source), error)) << error;
    LaxQuadtree one;
    ASSERT_TRUE(one.setup(0.0, 63.0, 0.0, 63.0, 1.0f));
    // Leaves of 0.2 would need 63 / 0.2 = 315 across instead of 63 and so a deeper tree; equal
    // levels and equal width show that the request was raised to 1.0.
    EXPECT_EQ(index.quadtree.levels, one.levels);
    EXPECT_EQ(index.quadtree.max_x - index.quadtree.min_x, one.max_x - one.min_x);
}

} // namespace
} // namespace tarvik
