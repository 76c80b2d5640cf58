// The tiles tool: grid, names and contents of the tiles, the tile index kept
// beside the source, reuse of existing tiles, refusals, and the round trip of
// the bcts sample tiles through tiling and merging.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tiles_tool.h"
#include "cli/tool_entry.h"
#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/atomic_file.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "utility_tool_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::raw_records;
using test::Record;
using test::run_tool;

// Points on a 1 m grid over [x0, x0 + w] x [y0, y0 + h] (both edges
// included), scale 0.01, each with its own intensity and GPS time.
void write_grid(const fs::path& path, double x0, double y0, int w, int h, int step = 1) {
    // The offsets are not set here and world_xy adds none, so stored integers are simply
    // hundredths of a metre.
    las::LasHeader header;
    header.point_data_format = 1;
    // Point format 1 takes 28 bytes: the 20-byte base record plus an 8-byte GPS time. The raw
    // record comparisons in these tests rely on that length.
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    std::vector<las::LasPoint> points;
    // Both loops include their end, so a 450 x 200 grid has 451 x 201 = 90651 points.
    for (int j = 0; j <= h; j += step)
        for (int i = 0; i <= w; i += step) {
            las::LasPoint p;
            // Rounding instead of truncating keeps a product that falls just short of a whole
            // number, as 320.4 * 100 may, on 32040.
            p.x = static_cast<std::int32_t>(std::llround((x0 + i) * 100));
            p.y = static_cast<std::int32_t>(std::llround((y0 + j) * 100));
            p.z = static_cast<std::int32_t>(points.size() % 5000);
            // Intensity wraps after 65536 points, so large grids repeat it. The GPS time is the
            // plain running index and stays distinct, which lets the comparisons tell every two
            // points apart.
            p.intensity = static_cast<std::uint16_t>(points.size());
            p.return_number = p.number_of_returns = 1;
            p.gps_time = static_cast<double>(points.size());
            points.push_back(p);
        }
    test::write_las_file(path, header, points, false);
}

// A LAS record starts with x and y as 32-bit integers. They are copied out with memcpy because the
// byte buffer promises no alignment. The factor must match the scale that write_grid uses.
std::array<double, 2> world_xy(const Record& r) {
    std::int32_t x = 0, y = 0;
    std::memcpy(&x, r.data(), 4);
    std::memcpy(&y, r.data() + 4, 4);
    return {x * 0.01, y * 0.01};
}

// Takes a copy, so the caller's order is kept. Comparing two sorted lists ignores order but still
// notices a lost or a doubled record.
std::vector<Record> sorted(std::vector<Record> records) {
    std::sort(records.begin(), records.end());
    return records;
}

TEST(TilesTool, CutsThreeBufferedTilesNamedByCoreCorner) {
    test::TempDir dir;
    const fs::path plot = dir / "plot.las";
    // x runs from 1000 to 1450 and y from 2000 to 2200. At 200 m that is three columns and one
    // row: the points at y = 2200 lie on the outer edge and stay in that row instead of opening
    // another.
    write_grid(plot, 1000, 2000, 450, 200);
    const fs::path out = dir / "out";
    // No tile size or buffer is given, so the expected tiles below also pin the defaults of 200 m
    // and 15 m.
    const test::Captured first = run_tool(
        CommandLine{"--tool", "tiles", "--input", plot.string(), "--output-dir", out.string()});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "TILES_OK written=3 reused=0 empty_positions_skipped=0 folder=" + out.string() + "\n");
    EXPECT_NE(first.err.find("Building spatial index for plot.las...\n"), std::string::npos);
    EXPECT_EQ(test::read_text_file(dir / "plot.tkx").substr(0, 4), "TKX2");

    // Core x ranges [1000,1200), [1200,1400), [1400,1450]; widened by 15 m, a
    // point on a shared edge belonging east of it.
    const std::vector<Record> source = raw_records(plot);
    const std::array<const char*, 3> names = {"plot_1000_2000.laz", "plot_1200_2000.laz", "plot_1400_2000.laz"};
    // Limits after widening: 1200 - 15 = 1185, 1200 + 15 = 1215, and likewise 1385 and 1415 around
    // 1400. The outermost sides are left open with +-1e300 since no neighbour lies there.
    const std::array<double, 3> lo = {-1e300, 1185, 1385};
    const std::array<double, 3> hi = {1215, 1415, 1e300};
    std::size_t total = 0;
    for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(fs::exists(out / names[t])) << names[t];
        EXPECT_EQ(test::read_text_file(out / names[t]).substr(0, 4), "LASF");
        // The LASF signature is the same for LAS and LAZ, so the reader has to be asked whether
        // the content is compressed.
        bool compressed = false;
        las::LasReader probe;
        ASSERT_TRUE(probe.open_reader(out / names[t], &compressed));
        EXPECT_TRUE(compressed);
        std::vector<Record> expected;
        for (const Record& r : source) {
            const double x = world_xy(r)[0];
            // Half-open on the upper side: a point at x = 1215 is outside the first tile, whose
            // last column is 1214.
            if (x >= lo[t] && x < hi[t])
                expected.push_back(r);
        }
        const std::vector<Record> tile = raw_records(out / names[t]);
        total += tile.size();
        EXPECT_EQ(sorted(tile), sorted(expected)) << names[t];
    }
    // The tiles hold 215, 230 and 66 columns, 511 in all against 451 in the source. The extra 60
    // columns of 201 points are the two overlaps, 1185 to 1214 and 1385 to 1414.
    EXPECT_EQ(total, source.size() + 2 * 30 * 201) << "two overlaps of 30 columns of 201 points";

    // The GUI program's --tool entry reaches the same tool.
    const CommandLine rerun{"--tool", "tiles", "--input", plot.string(), "--output-dir", out.string(),
                            "--skip-existing", "1"};
    bool handled = false;
    const test::Captured again =
        capture_console([&] { return run_cli_if_requested(rerun.argc(), rerun.argv(), handled); });
    // The entry reports through this flag that it recognised the command line. The exit code alone
    // would not show that.
    EXPECT_TRUE(handled);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "TILES_OK written=0 reused=3 empty_positions_skipped=0 folder=" + out.string() + "\n");
    EXPECT_EQ(again.err.find("Building"), std::string::npos) << "the saved index is reused";
}

TEST(TilesTool, WithoutBufferTilesHoldEverySourcePointOnce) {
    test::TempDir dir;
    const fs::path plot = dir / "plot.las";
    write_grid(plot, 1000, 2000, 450, 200);
    const std::vector<Record> source = sorted(raw_records(plot));
    for (const char* buffer : {"0"}) {
        const fs::path out = dir / (std::string("out") + buffer);
        const test::Captured run = run_tool(CommandLine{"--tool", "tiles", "--input", plot.string(), "--output-dir",
                                                        out.string(), "--buffer", buffer, "--tile-size", "100"});
        ASSERT_EQ(run.code, 0) << run.err;
        // At 100 m the 450 m width needs five columns and the 200 m height two rows, ten tiles in
        // all.
        EXPECT_EQ(run.out, "TILES_OK written=10 reused=0 empty_positions_skipped=0 folder=" + out.string() + "\n");
        std::vector<Record> all;
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            if (entry.path().extension() != ".laz")
                continue; // the tile manifest
            const std::vector<Record> tile = raw_records(entry.path());
            all.insert(all.end(), tile.begin(), tile.end());
        }
        // With no buffer the tiles must partition the source. Points on an inner border, such as x
        // = 1100, may appear in one tile only, or the combined list would be longer than the
        // source.
        EXPECT_EQ(sorted(all), source) << "--buffer " << buffer;
    }
}

TEST(TilesTool, CountsEmptyPositionsAndHandlesSmallSources) {
    test::TempDir dir;
    // Two clusters 440 m apart: the middle column of the 200 m grid holds nothing.
    const fs::path two = dir / "two.las";
    {
        las::LasHeader header;
        header.point_data_format = 1;
        header.point_data_record_length = 28;
        std::vector<las::LasPoint> points;
        for (int k = 0; k < 10; ++k) {
            las::LasPoint p;
            // The first five points have x from 1000 to 1004, the others from 1445 to 1449.
            // Counted from the source's minimum of 1000 these are the columns starting at 1000 and
            // 1400, so 1200 stays empty.
            p.x = (k < 5 ? 1000 + k : 1440 + k) * 100;
            p.y = 200000 + k * 100;
            points.push_back(p);
        }
        test::write_las_file(two, header, points, false);
    }
    const fs::path small = dir / "small.las";
    // 7 x 5 = 35 points that fit in one tile. The corner 320.4, 710.5 has fractions, so the tile
    // name below also shows the rounding.
    write_grid(small, 320.4, 710.5, 30, 20, 5);
    const fs::path out = dir / "out";
    // --input takes several files separated by commas, and the counts in the result line are
    // summed over them: two tiles from the first, one from the second.
    const test::Captured run = run_tool(CommandLine{"--tool", "tiles", "--input", two.string() + "," + small.string(),
                                                   "--output-dir", out.string(), "--buffer", "0", "--assign-crs",
                                                   "EPSG:26910"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "TILES_OK written=3 reused=0 empty_positions_skipped=1 folder=" + out.string() + "\n");
    EXPECT_TRUE(fs::exists(out / "two_1000_2000.laz"));
    EXPECT_TRUE(fs::exists(out / "two_1400_2000.laz"));
    EXPECT_FALSE(fs::exists(out / "two_1200_2000.laz"));
    EXPECT_EQ(raw_records(out / "small_320_711.laz").size(), raw_records(small).size());
    // Sources without a CRS give it to their tiles.
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(out / "small_320_711.laz", info, error)) << error;
    // Finding the text at position 0 is a prefix check, so anything that follows the code in the
    // CRS description is accepted.
    EXPECT_EQ(info.crs.rfind("EPSG:26910", 0), 0u) << info.crs;
}

TEST(TilesTool, RefusesSourcesSharingAStemAndTilesOverSources) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The two grids start at x = 0 and x = 100, so their tiles would get different names. The
    // refusal goes by the shared stem alone, not by an actual clash of tile names.
    write_grid(dir / "a" / "plot.las", 0, 0, 20, 20);
    write_grid(dir / "b" / "plot.las", 100, 0, 20, 20);
    const fs::path out = dir / "out";
    const test::Captured same = run_tool(CommandLine{"--tool", "tiles", "--input",
                                                    (dir / "a" / "plot.las").string() + "," +
                                                        (dir / "b" / "plot.las").string(),
                                                    "--output-dir", out.string()});
    // Exit code 2 marks a request refused up front, with nothing on standard output and no tile
    // written. Failures met while working on the sources give 3, as in the second half of this
    // test.
    EXPECT_EQ(same.code, 2);
    EXPECT_EQ(same.out, "");
    EXPECT_NE(same.err.find("share the file name \"plot\""), std::string::npos) << same.err;
    EXPECT_FALSE(fs::exists(out / "plot_0_0.laz"));

    // A second source named like the first one's tile would be overwritten.
    write_grid(dir / "a" / "plot_0_0.laz", 500, 0, 5, 5);
    const std::vector<Record> before = raw_records(dir / "a" / "plot_0_0.laz");
    // The output folder is the source folder. Tiling plot.las would produce plot_0_0.laz, which is
    // itself one of the sources found there.
    const test::Captured over = run_tool(CommandLine{"--tool", "tiles", "--input-dir", (dir / "a").string(),
                                                    "--output-dir", (dir / "a").string()});
    EXPECT_EQ(over.code, 3);
    EXPECT_NE(over.err.find("would replace the source"), std::string::npos) << over.err;
    // The refusal has to come before the write: the source must still hold the same records.
    EXPECT_EQ(raw_records(dir / "a" / "plot_0_0.laz"), before);
}

TEST(TilesTool, AnInterruptedRunIsVisibleAndOnlyListedTilesAreKept) {
    test::TempDir dir;
    const fs::path plot = dir / "plot.las";
    write_grid(plot, 1000, 2000, 450, 200);
    const fs::path out = dir / "out";
    const fs::path manifest = out / kTilesManifestName;
    // The tile size and --skip-existing vary between the runs. Source, folder and buffer stay the
    // same, so these two decide what may be reused.
    const auto tiles_run = [&](const char* tile_size, const char* skip) {
        return run_tool(CommandLine{"--tool", "tiles", "--input", plot.string(), "--output-dir", out.string(),
                                    "--tile-size", tile_size, "--skip-existing", skip});
    };

    // A first, finished run with 100 m tiles: plot_1000_2000.laz holds the
    // 100 m core around the same corner a 200 m run names the same way.
    ASSERT_EQ(tiles_run("100", "0").code, 0);
    TilesManifest listed;
    ASSERT_TRUE(read_tiles_manifest(manifest, listed));
    EXPECT_TRUE(listed.complete);
    EXPECT_EQ(listed.tile_size, "100");
    EXPECT_EQ(listed.tiles.size(), 10u);
    // Kept for its size. With the 15 m buffer this tile covers 1000 to 1114 and 2000 to 2114, that
    // is 115 x 115 = 13225 points.
    const std::vector<Record> small_tile = raw_records(out / "plot_1000_2000.laz");

    // A 200 m run that fails at its third tile (a folder is in the way), as a
    // killed run stops: the manifest says "running" and lists the two tiles
    // that were finished; the stale 100 m tile of the same name was not kept.
    fs::remove(out / "plot_1400_2000.laz");
    // The 100 m run left a file of this name, so it is removed first. A folder in its place cannot
    // be replaced by a tile, which stops the run at a known point.
    fs::create_directory(out / "plot_1400_2000.laz");
    const test::Captured cut = tiles_run("200", "1");
    EXPECT_EQ(cut.code, 3);
    EXPECT_NE(cut.err.find("not a regular file"), std::string::npos) << cut.err;
    ASSERT_TRUE(read_tiles_manifest(manifest, listed));
    EXPECT_FALSE(listed.complete);
    EXPECT_EQ(listed.tile_size, "200");
    // Asserted instead of expected because at() below throws when the name is missing.
    ASSERT_EQ(listed.tiles.count("plot_1000_2000.laz"), 1u);
    ASSERT_EQ(listed.tiles.count("plot_1200_2000.laz"), 1u);
    EXPECT_EQ(listed.tiles.count("plot_1400_2000.laz"), 0u);
    EXPECT_EQ(listed.tiles.at("plot_1000_2000.laz").source, plot.string());
    const std::vector<Record> rewritten = raw_records(out / "plot_1000_2000.laz");
    // The 200 m tile spans 215 columns and 201 rows, 43215 points against 13225. Reuse by file
    // name alone would have kept the smaller one.
    EXPECT_GT(rewritten.size(), small_tile.size()) << "the 100 m tile was not reused as a 200 m tile";
    // The manifest records the point count of each finished tile. A later run compares it with the
    // file to decide whether the tile can be kept.
    EXPECT_EQ(listed.tiles.at("plot_1000_2000.laz").points, rewritten.size());
    // No half-written file may remain under its temporary .part name after the failure.
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();

    // The rerun keeps the two finished tiles, writes the third and closes the
    // manifest with exactly the tile set of the run.
    fs::remove(out / "plot_1400_2000.laz");
    // The obstacle is gone and the settings equal those of the stopped run, so its two listed
    // tiles qualify for reuse.
    const test::Captured resumed = tiles_run("200", "1");
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "TILES_OK written=1 reused=2 empty_positions_skipped=0 folder=" + out.string() + "\n");
    ASSERT_TRUE(read_tiles_manifest(manifest, listed));
    EXPECT_TRUE(listed.complete);
    EXPECT_EQ(listed.tiles.size(), 3u);
    // Reused means left alone: the records are the same as after the stopped run.
    EXPECT_EQ(raw_records(out / "plot_1000_2000.laz"), rewritten);

    // A listed tile whose file changed since (another count) is written again,
    // as is a tile the manifest does not know.
    write_grid(out / "plot_1200_2000.laz", 0, 0, 3, 3);
    fs::remove(manifest);
    // The tile size, the default buffer of 15 and the empty CRS match the coming run, so the tile
    // lines alone decide. The first has the right count, the second a wrong one. The third tile is
    // named as stale, and its own line is cut off mid-name like a torn write, so it does not count
    // as finished.
    ASSERT_TRUE(write_file_atomically(manifest,
                                      "TARVIK_TILES_MANIFEST 1\nstate=complete\ntile_size=200\nbuffer=15\n"
                                      "assign_crs=\ntile=plot_1000_2000.laz\tpoints=" +
                                          std::to_string(rewritten.size()) + "\tsource=" + plot.string() +
                                          "\ntile=plot_1200_2000.laz\tpoints=99999\tsource=" + plot.string() +
                                          "\nstale=plot_1400_2000.laz\ntile=plot_1400_2000.la",
                                      nullptr));
    const test::Captured checked = tiles_run("200", "1");
    ASSERT_EQ(checked.code, 0) << checked.err;
    // Reused is the first tile. Written are the one with the wrong count and the stale one.
    EXPECT_EQ(checked.out, "TILES_OK written=2 reused=1 empty_positions_skipped=0 folder=" + out.string() + "\n");
}

// The names of the tiles in a folder, the manifest left out.
std::vector<std::string> tile_names(const fs::path& folder) {
    std::vector<std::string> names;
    // Everything but the manifest is returned, so a leftover of any kind makes a comparison fail.
    // Directory order is unspecified, hence the sort below.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != kTilesManifestName)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TilesTool, ARetilingLeavesOnlyItsOwnTileSetAlsoAfterAKilledRun) {
    test::TempDir dir;
    const fs::path plot = dir / "plot.las";
    write_grid(plot, 1000, 2000, 450, 200);
    const fs::path out = dir / "out";
    // --skip-existing is left out here, so these runs write every tile of their grid and the test
    // concerns which older files are removed.
    const auto tiles_run = [&](const char* tile_size) {
        return run_tool(CommandLine{"--tool", "tiles", "--input", plot.string(), "--output-dir", out.string(),
                                    "--tile-size", tile_size});
    };
    // In sorted order, to compare directly with tile_names.
    const std::vector<std::string> set_200 = {"plot_1000_2000.laz", "plot_1200_2000.laz", "plot_1400_2000.laz"};

    // A finished 100 m set, then a 200 m set over it: only the 200 m set stays.
    ASSERT_EQ(tiles_run("100").code, 0);
    ASSERT_EQ(tile_names(out).size(), 10u);
    const test::Captured over = tiles_run("200");
    ASSERT_EQ(over.code, 0) << over.err;
    // Three of the ten 100 m names also occur in the 200 m set and are written over. The other
    // seven have to be deleted by the run.
    EXPECT_EQ(tile_names(out), set_200);

    // A 100 m run stopped at its third tile, as a killed run stops: both sets
    // are in the folder, and the manifest names the 200 m tiles it did not
    // write again as stale. The next run removes them.
    fs::remove(out / "plot_1200_2000.laz");
    // The 100 m grid reaches plot_1200_2000.laz after the 1000 and 1100 columns, so
    // plot_1400_2000.laz is still the old 200 m tile when the run stops.
    fs::create_directory(out / "plot_1200_2000.laz"); // a folder in the way of the third tile
    const test::Captured cut = tiles_run("100");
    EXPECT_EQ(cut.code, 3);
    TilesManifest listed;
    ASSERT_TRUE(read_tiles_manifest(out / kTilesManifestName, listed));
    EXPECT_FALSE(listed.complete);
    // The stale list lets the next run tell its own leftovers from foreign files. An old tile
    // leaves the list once it is written again or removed.
    EXPECT_EQ(listed.stale.count("plot_1400_2000.laz"), 1u);
    EXPECT_TRUE(fs::exists(out / "plot_1400_2000.laz"));
    fs::remove(out / "plot_1200_2000.laz");
    const test::Captured resumed = tiles_run("100");
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    ASSERT_TRUE(read_tiles_manifest(out / kTilesManifestName, listed));
    EXPECT_TRUE(listed.complete);
    // A completed run has settled each old tile, so none may still be listed as stale.
    EXPECT_TRUE(listed.stale.empty());
    EXPECT_EQ(listed.tiles.size(), 10u);
    EXPECT_EQ(tile_names(out).size(), 10u);
    // plot_1400_2000.laz is a 100 m tile again: the 200 m one was written over.
    EXPECT_EQ(raw_records(out / "plot_1400_2000.laz").size(), listed.tiles.at("plot_1400_2000.laz").points);

    // Tiles no manifest lists belong to another run: the tool refuses to
    // write among them and touches nothing.
    fs::remove(out / kTilesManifestName);
    const test::Captured foreign = tiles_run("200");
    EXPECT_EQ(foreign.code, 3);
    // The message names the first three tiles in sorted order and counts the others: 10 - 3 = 7.
    EXPECT_EQ(foreign.err, "ERROR: " + out.string() +
                               " holds tiles that its tile manifest does not list (plot_1000_2000.laz, "
                               "plot_1000_2100.laz, plot_1100_2000.laz and 7 more); they belong to another run. "
                               "Remove them or choose another --output-dir.\n");
    EXPECT_EQ(tile_names(out).size(), 10u);
    // The refusal comes before a new manifest is started. Otherwise a second attempt could take
    // the folder for its own.
    EXPECT_FALSE(fs::exists(out / kTilesManifestName));
}

TEST(TilesTool, RefusesATileSizeOrBufferOutsideItsRange) {
    test::TempDir dir;
    const fs::path plot = dir / "plot.las";
    write_grid(plot, 0, 0, 20, 20);
    const fs::path out = dir / "out";
    // The values cover different ways past a range check. nan compares false with everything, so a
    // test for "less than 1" would let it through. 1e-9 is positive yet below the minimum, and
    // 1e308 is finite but far above the upper limit.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--tile-size", "0"}, "Invalid value for --tile-size: \"0\" (expected a number >= 1)"},
        {{"--tile-size", "-1"}, "Invalid value for --tile-size: \"-1\" (expected a number >= 1)"},
        {{"--tile-size", "nan"}, "Invalid value for --tile-size: \"nan\" (expected a number >= 1)"},
        {{"--tile-size", "-inf"}, "Invalid value for --tile-size: \"-inf\" (expected a number >= 1)"},
        {{"--tile-size", "1e-9"}, "Invalid value for --tile-size: \"1e-9\" (expected a number >= 1)"},
        {{"--buffer", "-5"}, "Invalid value for --buffer: \"-5\" (expected a number from 0 to 10000)"},
        {{"--buffer", "1e308"}, "Invalid value for --buffer: \"1e308\" (expected a number from 0 to 10000)"},
    };
    for (const auto& [options, message] : cases) {
        const test::Captured run = run_tool(CommandLine{"--tool", "tiles", "--input", plot.string(), "--output-dir",
                                                        out.string(), options[0], options[1]});
        EXPECT_EQ(run.code, 2) << message;
        EXPECT_EQ(run.err, "ERROR: " + message + "\n");
        // Options are checked before the output folder is created, so a refused call leaves no
        // trace on disk.
        EXPECT_FALSE(fs::exists(out)) << message;
    }
}

TEST(TilesTool, UsageAndMissingOptions) {
    // --input is missing on purpose: --help is answered before the required options are checked,
    // on standard output and with exit code 0.
    const test::Captured help = run_tool(CommandLine{"--tool", "tiles", "--output-dir", "x", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kTilesUsage);
    // A folder that does not exist yields no sources, so the third line ends in the same message
    // as giving no input at all.
    for (const CommandLine& line : {CommandLine{"--tool", "tiles", "--output-dir", "x"},
                                    CommandLine{"--tool", "tiles", "--input", "a.laz"},
                                    CommandLine{"--tool", "tiles", "--input-dir", "/nonexistent/k4", "--output-dir", "x"}}) {
        const test::Captured run = run_tool(line);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err, "ERROR: --input (or --input-dir) and --output-dir are required. Use --help.\n");
    }
    test::TempDir dir;
    // A file that is named but absent passes the command line check and fails when it is read,
    // hence exit code 3 and a message that starts with its path.
    const test::Captured missing =
        run_tool(CommandLine{"--tool", "tiles", "--input", (dir / "absent.las").string(), "--output-dir",
                             (dir / "out").string()});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err.rfind("ERROR: " + (dir / "absent.las").string() + ": ", 0), 0u) << missing.err;
}

TEST(TilesTool, NamesRoundHalvesAwayFromZero) {
    // A half in either direction: 710.5 becomes 711 and -0.5 becomes -1, whereas -10.4 goes to the
    // nearer -10. Negative corners keep their sign in the name.
    EXPECT_EQ(tile_file_name("plot", 320.4, 710.5), "plot_320_711.laz");
    EXPECT_EQ(tile_file_name("p", -0.5, -10.4), "p_-1_-10.laz");
    EXPECT_EQ(tile_file_name("p", 885022.37, 629157.18), "p_885022_629157.laz");
}

// The strip across the four bcts tiles (four files, the three borders between
// them), cut into tiles of 100 m that straddle the files.
TEST(TilesTool, BctsTilesMergeBackToEverySourcePointOnce) {
    test::TempDir dir;
    // Copies, so that the tile indexes land beside them.
    const fs::path sources = dir / "sources";
    // An empty list means the sample data is not installed. The test is then skipped instead of
    // failed, since the skip macro returns from it.
    const std::vector<fs::path> files = test::copy_bcts_strip(sources);
    if (files.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    std::uint64_t points = 0;
    for (const fs::path& file : files)
        points += test::las_point_count(file);
    const fs::path tiles = dir / "tiles";
    // The buffer has to be 0 here. With overlaps the merged file would hold the border points more
    // than once and could not equal the sources.
    const test::Captured cut = run_tool(CommandLine{"--tool", "tiles", "--input-dir", sources.string(), "--output-dir",
                                                   tiles.string(), "--tile-size", "100", "--buffer", "0"});
    ASSERT_EQ(cut.code, 0) << cut.err;
    // Only the start is compared, because the number of tiles depends on the sample data.
    ASSERT_EQ(cut.out.rfind("TILES_OK written=", 0), 0u) << cut.out;
    EXPECT_TRUE(fs::exists(sources / "bcts_1.tkx"));

    const fs::path merged = dir / "merged.las";
    const test::Captured merge = run_tool(
        CommandLine{"--tool", "merge", "--input-dir", tiles.string(), "--output", merged.string()});
    ASSERT_EQ(merge.code, 0) << merge.err;
    // The spaces around the number keep a longer count that merely contains these digits from
    // matching.
    EXPECT_NE(merge.out.find(" points=" + std::to_string(points) + " "), std::string::npos) << merge.out;

    // Fixed-size records keep the million points of each side compact.
    using Flat = std::vector<std::array<std::uint8_t, 28>>;
    // Returns void so that ASSERT can be used inside. A failure there leaves just the lambda, not
    // the test, so the size check after the loop catches a source that was read short.
    const auto flat_records = [](const fs::path& path, Flat& records) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(path)) << reader.get_error();
        // The copy below takes 28 bytes, so a file with another record length must be rejected
        // before the loop.
        ASSERT_EQ(reader.header().point_data_record_length, 28);
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_record()) << reader.get_error();
            std::array<std::uint8_t, 28> r;
            std::memcpy(r.data(), reader.record().data(), 28);
            records.push_back(r);
        }
    };
    Flat expected;
    for (int k = 1; k <= 4; ++k)
        flat_records(sources / ("bcts_" + std::to_string(k) + ".las"), expected);
    ASSERT_EQ(expected.size(), points);
    // Guards the sample itself: a cut-down strip could pass the comparison without proving much.
    ASSERT_GT(points, 1'000'000u);
    Flat actual;
    flat_records(merged, actual);
    // Tiling groups the points by tile and the merge follows that grouping, so both sides are
    // brought into one order first.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    // Compares all 28 bytes of each record. Coordinates are stored as scaled integers, so equality
    // also requires that tiling and merging leave those integers unchanged.
    EXPECT_TRUE(actual == expected);
}

} // namespace
} // namespace tarvik
