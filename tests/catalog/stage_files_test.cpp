// The stage cache files of the tiled runs: layouts, round trips, the checks
// that turn damaged or foreign files into "not cached", and the naming rules.

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/stage_files.h"
#include "runtime/signature_hash.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// These tests write stage cache files into a fresh temporary folder, then read them back or
// inspect their raw bytes. A vector file is four magic bytes, an eight-byte element count and the
// elements; a grid file has its own magic, then its size, five floats and two counted arrays.
// Readers return false for a file they don't accept and leave the output as it was, so a caller
// can treat damage like a missing file. The last tests cover the stage keys, the file names built
// from them and the marker that stands for a finished metrics table.
std::string file_bytes(const fs::path& path) { return test::read_text_file(path); }

// Returns bare file names, so a test can compare a whole folder with a literal list and notice a
// leftover temporary.
std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StageFiles, EmptyVectorFileIsMagicAndZeroCount) {
    test::TempDir dir;
    // Neither "deep" nor "er" exists yet, so the write has to create the whole parent chain first.
    const fs::path path = dir / "deep/er/ground_x.bin";
    ASSERT_TRUE(write_stage_bytes(path, {}));
    const std::string bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "1VFT");
    EXPECT_EQ(bytes.substr(4), std::string(8, '\0'));
    // The junk contents show that a successful read of an empty file clears the output rather than
    // leaving it alone.
    std::vector<std::uint8_t> back{9, 9};
    EXPECT_TRUE(read_stage_bytes(path, back, 0));
    EXPECT_TRUE(back.empty());
    // Only the file itself is left in the folder, no temporary.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<fs::path>{"ground_x.bin"});
}

TEST(StageFiles, VectorsRoundTripAndCheckTheirCount) {
    test::TempDir dir;
    const std::vector<std::uint8_t> bytes{0, 1, 1, 0, 255};
    // Values that a conversion or an ordinary comparison could hide: a negative zero, a NaN and a
    // number near the top of the float range.
    const std::vector<float> floats{1.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 3e38f};
    const std::vector<std::uint32_t> labels{0, 7, 0xFFFFFFFFu};
    // The last value needs 48 bits, so it would be cut if the elements were stored as 32-bit
    // numbers.
    const std::vector<std::uint64_t> keep{2, 5, 0xFFFFFFFFFFFFull};

    ASSERT_TRUE(write_stage_bytes(dir / "b.bin", bytes));
    ASSERT_TRUE(write_stage_floats(dir / "f.bin", floats));
    // The float writer also takes 32-bit labels. 0xFFFFFFFF has no exact float value, so the round
    // trip holds only if the bits are stored without conversion.
    ASSERT_TRUE(write_stage_floats(dir / "l.bin", labels));
    ASSERT_TRUE(write_stage_u64(dir / "u.bin", keep));
    // The header takes 12 bytes, 4 of magic and 8 of count. Four floats then make 28 bytes, and
    // the three 64-bit values below make 36.
    EXPECT_EQ(fs::file_size(dir / "f.bin"), 12u + 4u * 4u);
    EXPECT_EQ(fs::file_size(dir / "u.bin"), 12u + 3u * 8u);

    std::vector<std::uint8_t> b;
    EXPECT_TRUE(read_stage_bytes(dir / "b.bin", b, 5));
    EXPECT_EQ(b, bytes);
    std::vector<float> f;
    // An expected count of 0 turns the count check off: this file holds four floats and is still
    // accepted. Pass the real count wherever a stale file must be refused.
    EXPECT_TRUE(read_stage_floats(dir / "f.bin", f, 0));
    ASSERT_EQ(f.size(), 4u);
    // Compares bytes, because NaN is unequal to itself and -0.0 equals 0.0, so comparing the
    // vectors by value would fail on the first and miss a lost sign on the second.
    EXPECT_EQ(std::memcmp(f.data(), floats.data(), 16), 0);
    std::vector<std::uint32_t> l;
    EXPECT_TRUE(read_stage_floats(dir / "l.bin", l, 3));
    EXPECT_EQ(l, labels);
    std::vector<std::uint64_t> u;
    EXPECT_TRUE(read_stage_u64(dir / "u.bin", u));
    EXPECT_EQ(u, keep);

    // A file of a tile whose point count changed is not taken, and the
    // output keeps what it held.
    std::vector<std::uint8_t> kept{42};
    EXPECT_FALSE(read_stage_bytes(dir / "b.bin", kept, 6));
    EXPECT_EQ(kept, std::vector<std::uint8_t>{42});
    // A missing file, and a file of another layout.
    EXPECT_FALSE(read_stage_bytes(dir / "none.bin", kept, 0));
    // f.bin is a valid vector file, so its magic is what keeps it from being read as a grid.
    DTMGrid grid;
    EXPECT_FALSE(read_stage_grid(dir / "f.bin", grid));
}

// Fixes the 48-byte point record. Padding must be written as zeros so that equal points give equal
// files, whatever the memory held before.
TEST(StageFiles, PointsKeepEveryFieldAndZeroTheirPadding) {
    test::TempDir dir;
    std::vector<Point> points(3);
    // Must come before the fields are set, since it overwrites the whole objects. Afterwards only
    // the bytes that no field covers still hold 0xAB.
    std::memset(static_cast<void*>(points.data()), 0xAB, sizeof(Point) * points.size()); // padding holds junk
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point& p = points[i];
        p.x = 1.25f + i;
        p.y = -2.5f;
        p.z = 300.0f;
        // The ids 17, 18 and 19 differ by record, so a wrong record stride shows up in the byte
        // check further down.
        p.tree_id = 17 + i;
        p.intensity = 900;
        p.classification = 5;
        p.red = 10;
        p.green = 20;
        p.blue = 30;
        p.has_rgb = 1;
        p.return_number = 2;
        p.number_of_returns = 3;
        p.flags = kPointFlagWithheld | kPointFlagEdgeOfFlightLine;
        p.user_data = 7;
        p.scanner_channel = 1;
        p.scan_angle = -12.5f;
        p.gps_time = 123456.789;
        p.point_source_id = 4242;
        p.source_index = 3;
    }
    const fs::path path = dir / "plot_points_v1_k.bin";
    ASSERT_TRUE(write_stage_points(path, points));
    const std::string bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 12u + 3u * 48u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Bytes 42 and 43 of each record belong to no field. For the second record they lie at 12
        // + 48 + 42 = 102 and 103 in the file.
        EXPECT_EQ(bytes[12 + i * 48 + 42], '\0');
        EXPECT_EQ(bytes[12 + i * 48 + 43], '\0');
    }
    std::uint32_t tree_id = 0;
    // Skips the 12-byte header, one whole record and the three floats x, y and z, which leads to
    // offset 72, the tree id of the second point: 17 + 1 = 18.
    std::memcpy(&tree_id, bytes.data() + 12 + 48 + 12, 4);
    EXPECT_EQ(tree_id, 18u);

    std::vector<Point> back;
    ASSERT_TRUE(read_stage_points(path, back, 3));
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].x, points[i].x);
        EXPECT_EQ(back[i].tree_id, points[i].tree_id);
        EXPECT_EQ(back[i].flags, points[i].flags);
        EXPECT_EQ(back[i].scan_angle, points[i].scan_angle);
        EXPECT_EQ(back[i].gps_time, points[i].gps_time);
        EXPECT_EQ(back[i].point_source_id, points[i].point_source_id);
        EXPECT_EQ(back[i].source_index, points[i].source_index);
        EXPECT_EQ(back[i].has_rgb, 1);
    }
}

// A grid of 3 by 2 cells whose fourth cell is a gap: NaN in the values and 0 in the valid mask.
// The minimum and maximum are set by hand to fit the other cells, so a test that changes the
// values must not rely on them.
DTMGrid small_grid() {
    DTMGrid g;
    g.cols = 3;
    g.rows = 2;
    g.origin_x = -10.5f;
    g.origin_y = 20.25f;
    g.cell_size = 2.0f;
    g.min_value = 1.0f;
    g.max_value = 6.0f;
    g.values = {1, 2, 3, std::numeric_limits<float>::quiet_NaN(), 5, 6};
    g.valid = {1, 1, 1, 0, 1, 1};
    return g;
}

TEST(StageFiles, GridsRoundTripWithTheirLayout) {
    test::TempDir dir;
    const DTMGrid g = small_grid();
    const fs::path path = dir / "dtm_k.bin";
    ASSERT_TRUE(write_stage_grid(path, g));
    const std::string bytes = file_bytes(path);
    EXPECT_EQ(bytes.substr(0, 4), "1GFT");
    // In order: magic, columns and rows, five floats, the value count, six floats, the mask count
    // and six mask bytes, 78 bytes together.
    EXPECT_EQ(bytes.size(), 4u + 8u + 20u + 8u + 6u * 4u + 8u + 6u);
    DTMGrid back;
    ASSERT_TRUE(read_stage_grid(path, back));
    EXPECT_EQ(back.cols, 3);
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.origin_x, g.origin_x);
    EXPECT_EQ(back.origin_y, g.origin_y);
    EXPECT_EQ(back.cell_size, g.cell_size);
    EXPECT_EQ(back.min_value, 1.0f);
    EXPECT_EQ(back.max_value, 6.0f);
    EXPECT_EQ(back.valid, g.valid);
    // The gap has to come back as NaN, which an equality check can't confirm.
    EXPECT_TRUE(std::isnan(back.values[3]));
    EXPECT_EQ(back.values[5], 6.0f);

    // A CHM is stored the same way; reading keeps its texts.
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 1;
    chm.values = {3.0f, 4.0f};
    chm.valid = {1, 1};
    chm.method = "pitfree";
    ASSERT_TRUE(write_stage_grid(dir / "chm_k.bin", chm));
    HeightGrid chm_back;
    // The method text is not part of the file. The reader fills the numeric fields and leaves this
    // one, so a caller has to set it separately.
    chm_back.method = "kept";
    ASSERT_TRUE(read_stage_grid(dir / "chm_k.bin", chm_back));
    EXPECT_EQ(chm_back.values, chm.values);
    EXPECT_EQ(chm_back.method, "kept");
    // A grid file read as a vector is refused.
    std::vector<std::uint8_t> bytes_out;
    EXPECT_FALSE(read_stage_bytes(dir / "chm_k.bin", bytes_out, 0));
}

TEST(StageFiles, EmptyOrUnevenGrids) {
    test::TempDir dir;
    // Starts out filled, so that a refused read which still changed the output would be noticed.
    DTMGrid back = small_grid();
    // Grids without columns, rows or values are never taken, even when written so.
    DTMGrid g = small_grid();
    // Only the column count is wrong here, while all six values are still written. The refusal
    // therefore rests on the size and not on missing data.
    g.cols = 0;
    ASSERT_TRUE(write_stage_grid(dir / "a.bin", g));
    EXPECT_FALSE(read_stage_grid(dir / "a.bin", back));
    g = small_grid();
    g.values.clear();
    g.valid.clear();
    ASSERT_TRUE(write_stage_grid(dir / "b.bin", g));
    EXPECT_FALSE(read_stage_grid(dir / "b.bin", back));
    EXPECT_EQ(back.cols, 3); // untouched
    ASSERT_TRUE(write_stage_grid(dir / "c.bin", DTMGrid{}));
    EXPECT_FALSE(read_stage_grid(dir / "c.bin", back));
    // Counts are not cross-checked with the grid size.
    g = small_grid();
    // The grid still says 3 by 2, so six cells, but carries four values and two mask entries. The
    // read succeeds, so code that indexes by column and row has to check the array sizes itself.
    g.values.resize(4);
    g.valid.resize(2);
    ASSERT_TRUE(write_stage_grid(dir / "d.bin", g));
    ASSERT_TRUE(read_stage_grid(dir / "d.bin", back));
    EXPECT_EQ(back.values.size(), 4u);
    EXPECT_EQ(back.valid.size(), 2u);
}

TEST(StageFiles, DamagedFilesReadAsNotCached) {
    test::TempDir dir;
    ASSERT_TRUE(write_stage_floats(dir / "f.bin", std::vector<float>(100, 1.0f)));
    ASSERT_TRUE(write_stage_grid(dir / "g.bin", small_grid()));
    const std::string vector_bytes = file_bytes(dir / "f.bin");
    const std::string grid_bytes = file_bytes(dir / "g.bin");
    std::vector<float> out{7.0f};
    DTMGrid grid;
    // Every cut short of the full length is refused.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{11}, std::size_t{12}, vector_bytes.size() - 1}) {
        test::write_text_file(dir / "cut.bin", vector_bytes.substr(0, cut));
        EXPECT_FALSE(read_stage_floats(dir / "cut.bin", out, 0)) << cut;
        EXPECT_EQ(out, std::vector<float>{7.0f});
    }
    // 20 ends inside the five floats, 40 right after the value count, 50 within the values, and
    // the last cut drops just the final mask byte.
    for (std::size_t cut : {std::size_t{20}, std::size_t{40}, std::size_t{50}, grid_bytes.size() - 1}) {
        test::write_text_file(dir / "cut.bin", grid_bytes.substr(0, cut));
        EXPECT_FALSE(read_stage_grid(dir / "cut.bin", grid)) << cut;
    }
    // A count the file cannot hold is refused before anything is allocated,
    // the largest allowed one included; a count above the limit always is.
    for (std::uint64_t count : {std::uint64_t{101}, std::uint64_t{999'999'999}, std::uint64_t{1'000'000'001},
                                std::numeric_limits<std::uint64_t>::max()}) {
        std::string forged = vector_bytes;
        // Overwrites the count behind the magic and leaves the 400 bytes of data alone. A count of
        // 101 would need 404 bytes, so it is refused for a single missing element.
        std::memcpy(forged.data() + 4, &count, 8);
        test::write_text_file(dir / "forged.bin", forged);
        EXPECT_FALSE(read_stage_floats(dir / "forged.bin", out, 0)) << count;
    }
    std::string forged_grid = grid_bytes;
    const std::uint64_t huge = 999'999'999;
    // Offset 32 is the value count: 4 bytes of magic, 8 of size and 20 of floats come before it.
    std::memcpy(forged_grid.data() + 32, &huge, 8);
    test::write_text_file(dir / "forged.bin", forged_grid);
    EXPECT_FALSE(read_stage_grid(dir / "forged.bin", grid));
    // Wrong magic.
    std::string wrong = vector_bytes;
    wrong[0] = '2';
    test::write_text_file(dir / "wrong.bin", wrong);
    EXPECT_FALSE(read_stage_floats(dir / "wrong.bin", out, 0));
}

// A folder that can't be created is reported by an exception and not by a false result, so callers
// have to handle both.
TEST(StageFiles, FolderThatCannotBeMadeThrows) {
    test::TempDir dir;
    test::write_text_file(dir / "file", "x");
    try {
        // "file" is a regular file, so no folder can be made beneath it. The exception names the
        // folder that was wanted, not the cache file.
        write_stage_bytes(dir / "file/sub/ground_k.bin", {1});
        FAIL() << "expected a filesystem error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), dir / "file/sub") << e.what();
    }
}

// A fixed key listed for a tile wins over the computed one. Otherwise the key is a hash of the
// signature, a bar and the tile id, so a change to either gives a new file name and the old file
// is no longer found.
TEST(StageFiles, KeysAndNames) {
    const std::string signature = "cloud|tile=7|buffer=25";
    const std::unordered_map<std::int32_t, std::string> fixed{{4, "00000000000000aa"}};
    EXPECT_EQ(catalog_stage_key(fixed, signature, 4), "00000000000000aa");
    const std::string key = catalog_stage_key(fixed, signature, 12);
    EXPECT_EQ(key, signature_hash_hex("cloud|tile=7|buffer=25|12"));
    EXPECT_EQ(key.size(), 16u);
    EXPECT_NE(key, catalog_stage_key({}, signature, -12));

    const fs::path folder = "/run/Cache/TarvikFlow/tile_7";
    EXPECT_EQ(catalog_stage_file(folder, key, kStageGround), folder / ("ground_" + key + ".bin"));
    const fs::path points = catalog_stage_file(folder, key, kStageTreePoints);
    // The labels file is named from the path of the points file, keeping its folder and key, so
    // the two belong together without the key being passed again.
    EXPECT_EQ(tree_point_labels_file(points), folder / ("tree_point_labels_v1_" + key + ".bin"));
    EXPECT_EQ(grid_metrics_done_marker(folder, key), folder / ("gridmetrics_aligned_v2_" + key + ".done"));
    EXPECT_EQ(grid_metrics_tile_csv("/gm", 12), fs::path("/gm/tile_12.csv"));
    EXPECT_EQ(voxel_metrics_tile_csv("/vx", 3), fs::path("/vx/tile_3_voxel_metrics.csv"));
}

// The marker alone is not enough: the stage counts as cached only while both the marker and its
// table exist, so deleting either one makes it run again.
TEST(StageFiles, GridMetricsMarkerHoldsTheKeyAndNeedsItsTable) {
    test::TempDir dir;
    const fs::path marker = grid_metrics_done_marker(dir / "tile_1", "0123456789abcdef");
    const fs::path csv = grid_metrics_tile_csv(dir / "gm", 1);
    ASSERT_TRUE(write_grid_metrics_done_marker(marker, "0123456789abcdef"));
    EXPECT_EQ(file_bytes(marker), "0123456789abcdef");
    EXPECT_FALSE(grid_metrics_stage_cached(marker, csv));
    test::write_text_file(csv, "grid_id,col,row,center_x,center_y\n");
    EXPECT_TRUE(grid_metrics_stage_cached(marker, csv));
    fs::remove(marker);
    EXPECT_FALSE(grid_metrics_stage_cached(marker, csv));
}

} // namespace
} // namespace tarvik
