// The .tkx tile index: build, file layout, reload, staleness and queries.

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "pointcloud/spatial_index.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FixturePoint;

// An index with header min (0, 0), cell size 10 and the given cells.
SpatialIndex hand_made_index(const std::map<std::pair<int, int>, std::vector<PointRun>>& cells) {
    SpatialIndex index;
    index.cell_size = 10.0;
    for (const auto& [where, runs] : cells) {
        SpatialIndexCell cell;
        cell.cx = where.first;
        cell.cy = where.second;
        cell.runs = runs;
        for (const PointRun& r : runs)
            cell.point_count += r.count;
        index.cell_map[spatial_cell_key(cell.cx, cell.cy)] = cell;
    }
    return index;
}

class TkxIndex : public ::testing::Test {
protected:
    void SetUp() override {
        // A 100 x 60 m block scanned in rows, with one point below the header minimum.
        for (int row = 0; row < 30; ++row)
            for (int col = 0; col < 50; ++col)
                points.push_back({col * 200, row * 200, (row + col) * 10});
        test::write_fixture_las(source, points);
    }
    test::TempDir dir;
    fs::path source = dir / "tile_1.las";
    std::vector<FixturePoint> points;
};

TEST_F(TkxIndex, BuildCoversEveryPointOnceInAscendingRuns) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, 25.0, error)) << error;
    std::vector<int> seen(points.size(), 0);
    std::uint64_t total = 0;
    for (const auto& [key, cell] : index.cell_map) {
        EXPECT_EQ(key, spatial_cell_key(cell.cx, cell.cy));
        std::uint64_t in_cell = 0;
        for (std::size_t r = 0; r < cell.runs.size(); ++r) {
            if (r > 0)
                EXPECT_GT(cell.runs[r].first, cell.runs[r - 1].first + cell.runs[r - 1].count - 1);
            for (std::uint64_t i = cell.runs[r].first; i < cell.runs[r].first + cell.runs[r].count; ++i) {
                ++seen[i];
                const double x = points[i].x * 0.01, y = points[i].y * 0.01;
                EXPECT_EQ(static_cast<int>(std::floor(x / 25.0)), cell.cx);
                EXPECT_EQ(static_cast<int>(std::floor(y / 25.0)), cell.cy);
            }
            in_cell += cell.runs[r].count;
        }
        EXPECT_EQ(in_cell, cell.point_count);
        total += cell.point_count;
    }
    EXPECT_EQ(total, points.size());
    for (int s : seen)
        ASSERT_EQ(s, 1);
}

TEST_F(TkxIndex, FileLayoutAndReloadKeepEveryStoredField) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, 30.0, error)) << error;
    EXPECT_EQ(index.cell_size, 30.0);
    const fs::path path = spatial_index_path(source);
    EXPECT_EQ(path, dir / "tile_1.tkx");
    ASSERT_TRUE(index.save(path, error)) << error;

    std::uint64_t expected_size = kSpatialIndexFileHeaderBytes;
    for (const auto& [key, cell] : index.cell_map)
        expected_size += 24 + 16 * cell.runs.size();
    EXPECT_EQ(fs::file_size(path), expected_size);
    EXPECT_EQ(test::read_text_file(path).substr(0, 4), "TKX2");

    SpatialIndex back;
    back.header.min_z = 123.0; // not stored: left as it was
    ASSERT_TRUE(load_spatial_index(back, path, error)) << error;
    EXPECT_EQ(back.cell_size, index.cell_size);
    EXPECT_EQ(back.source_size, index.source_size);
    EXPECT_EQ(back.source_time, index.source_time);
    EXPECT_EQ(back.header.point_count, index.header.point_count);
    EXPECT_EQ(back.header.min_x, index.header.min_x);
    EXPECT_EQ(back.header.min_y, index.header.min_y);
    EXPECT_EQ(back.header.max_x, index.header.max_x);
    EXPECT_EQ(back.header.max_y, index.header.max_y);
    EXPECT_EQ(back.header.min_z, 123.0);
    ASSERT_EQ(back.cell_map.size(), index.cell_map.size());
    for (const auto& [key, cell] : index.cell_map) {
        const auto found = back.cell_map.find(key);
        ASSERT_NE(found, back.cell_map.end());
        EXPECT_EQ(found->second.point_count, cell.point_count);
        EXPECT_EQ(found->second.runs, cell.runs);
    }
    EXPECT_TRUE(spatial_index_matches_source(back, source));
}

TEST_F(TkxIndex, StalenessFollowsSizeAndTimeOnly) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, 25.0, error)) << error;
    EXPECT_TRUE(spatial_index_matches_source(index, source));
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(3));
    EXPECT_FALSE(spatial_index_matches_source(index, source));
    EXPECT_FALSE(spatial_index_matches_source(index, dir / "absent.las"));
}

TEST_F(TkxIndex, LoadRefusesWrongMagicAndTruncation) {
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(source, 25.0, error)) << error;
    const fs::path path = dir / "i.tkx";
    ASSERT_TRUE(index.save(path, error)) << error;
    const std::string bytes = test::read_text_file(path);

    for (const std::string& bad : {std::string("TKX1") + bytes.substr(4), std::string("TK"), std::string()}) {
        test::write_text_file(path, bad);
        SpatialIndex back;
        error.clear();
        EXPECT_FALSE(load_spatial_index(back, path, error));
        EXPECT_EQ(error, "Invalid Tarvik index");
    }
    SpatialIndex back;
    EXPECT_FALSE(load_spatial_index(back, dir / "absent.tkx", error));
    EXPECT_EQ(error, "Invalid Tarvik index");
    for (std::size_t cut : {std::size_t{20}, std::size_t{76}, bytes.size() - 3}) {
        test::write_text_file(path, bytes.substr(0, cut));
        EXPECT_FALSE(load_spatial_index(back, path, error)) << cut;
    }
}

TEST_F(TkxIndex, RequestedCellSizesBelowOneOrNotANumberBecomeOne) {
    const struct {
        double requested;
        double used;
    } cases[] = {{0.5, 1.0}, {0.0, 1.0}, {-1.0, 1.0}, {std::numeric_limits<double>::quiet_NaN(), 1.0}, {30.0, 30.0}};
    for (const auto& c : cases) {
        SpatialIndex index;
        std::string error;
        ASSERT_TRUE(index.build(source, c.requested, error)) << error;
        EXPECT_EQ(index.cell_size, c.used) << c.requested;
    }
}

TEST_F(TkxIndex, CellEdgesAndPointsBelowTheHeaderMinimum) {
    // Header min x/y come from the points: (0, 0). x = 10.00 lies on the edge
    // of column 0 and 1 with cell 10: it belongs to column 1.
    const fs::path edge = dir / "edge.las";
    test::write_fixture_las(edge, {{0, 0, 0}, {1000, 500, 0}, {1999, 1999, 0}});
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(edge, 10.0, error)) << error;
    EXPECT_EQ(index.cell_map.count(spatial_cell_key(1, 0)), 1u);
    EXPECT_EQ(index.cell_map.at(spatial_cell_key(1, 0)).runs.front().first, 1u);


    // A header minimum above the first point puts it in column -1, row -1; it
    // is still indexed.
    const double raised = 0.5;
    test::overwrite_bytes(edge, 187, &raised, 8); // min x
    test::overwrite_bytes(edge, 203, &raised, 8); // min y
    ASSERT_TRUE(index.build(edge, 10.0, error)) << error;
    ASSERT_EQ(index.cell_map.count(spatial_cell_key(-1, -1)), 1u);
    EXPECT_EQ(index.cell_map.at(spatial_cell_key(-1, -1)).runs, (std::vector<PointRun>{{0, 1}}));
    EXPECT_EQ(index.query_rect(-0.1, -0.1, 0.1, 0.1), (std::vector<PointRun>{{0, 1}}));
}

TEST(TkxQuery, ColumnRangesIncludeTheCellStartingOnTheMaximumEdge) {
    const SpatialIndex index = hand_made_index({{{0, 0}, {{0, 4}}}, {{1, 0}, {{100, 4}}}, {{2, 0}, {{200, 4}}}});
    const struct {
        double min_x, max_x;
        std::vector<PointRun> expected;
    } cases[] = {
        {5.0, 10.0, {{0, 4}, {100, 4}}},
        {10.0, 10.0, {{100, 4}}},
        {25.0, 29.0, {{200, 4}}},
        {-50.0, -20.0, {}},
        {10.0, 5.0, {}}, // inverted
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.query_rect(c.min_x, 0.0, c.max_x, 5.0), c.expected) << c.min_x << ".." << c.max_x;
    // A rectangle far larger than the stored cells finds the same cells.
    EXPECT_EQ(index.query_rect(-1e12, -1e12, 1e12, 1e12), (std::vector<PointRun>{{0, 4}, {100, 4}, {200, 4}}));
}

TEST(TkxQuery, TouchingRunsJoinAndGapsStay) {
    EXPECT_EQ(hand_made_index({{{0, 0}, {{0, 10}}}, {{1, 0}, {{10, 5}}}}).query_rect(0, 0, 15, 5),
              (std::vector<PointRun>{{0, 15}}));
    EXPECT_EQ(hand_made_index({{{0, 0}, {{0, 10}}}, {{1, 0}, {{11, 5}}}}).query_rect(0, 0, 15, 5),
              (std::vector<PointRun>{{0, 10}, {11, 5}}));
    // Overlapping runs from cells in different rows.
    EXPECT_EQ(hand_made_index({{{0, 0}, {{0, 10}, {30, 2}}}, {{0, 1}, {{5, 20}}}}).query_rect(0, 0, 5, 15),
              (std::vector<PointRun>{{0, 25}, {30, 2}}));
}

TEST(TkxSample, EvenlySpreadCellsInRowOrder) {
    std::map<std::pair<int, int>, std::vector<PointRun>> cells;
    // Ten cells: five columns by two rows; each cell's first run starts at 100 * k.
    int k = 0;
    for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 5; ++cx, ++k)
            cells[{cx, cy}] = {{static_cast<std::uint64_t>(100 * k), 10}, {1000u + k, 1}};
    const SpatialIndex index = hand_made_index(cells);
    EXPECT_EQ(index.sample_runs(3), (std::vector<std::uint64_t>{5, 305, 605}));
    EXPECT_EQ(index.sample_runs(0).size(), 10u);
    EXPECT_EQ(index.sample_runs(50).size(), 10u);
    EXPECT_EQ(index.cells().size(), 10u);
}

TEST(TkxBuild, EmptySourceBuildsWithoutCellsAndReportsStartAndEnd) {
    test::TempDir dir;
    const fs::path empty = dir / "empty.las";
    test::write_fixture_las(empty, {});
    std::vector<double> fractions;
    SpatialIndex index;
    std::string error;
    ASSERT_TRUE(index.build(empty, 25.0, error, [&](double f, const std::string&) {
        fractions.push_back(f);
        return true;
    })) << error;
    EXPECT_TRUE(index.cell_map.empty());
    EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));

    EXPECT_FALSE(index.build(empty, 25.0, error, [](double, const std::string&) { return false; }));
    EXPECT_EQ(error, "Index build cancelled");
}

TEST(TkxBuild, SourcesThatCannotBeIndexedAreNamedWithTheReason) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.las";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path text = dir / "notes.las";
    test::write_text_file(text, "not a point cloud");
    struct Case {
        fs::path source;
        std::string reason;
    };
    const Case cases[] = {
        {dir / "absent.las", "Could not read LAS/LAZ header"},
        {fifo, "is a FIFO, not a regular file."},
        {text, ""},
    };
    for (const Case& c : cases) {
        SpatialIndex index;
        std::string error;
        EXPECT_FALSE(index.build(c.source, 25.0, error)) << c.source;
        EXPECT_EQ(error.rfind("Could not open " + c.source.string() + " to build its index: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

} // namespace
} // namespace tarvik
