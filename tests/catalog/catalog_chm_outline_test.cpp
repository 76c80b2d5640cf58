// The Catalog CHM along the collection's outline: the whole collection's
// lowest pit-free layer spans the hull of all its samples, which along the
// stepped west edge of the bcts tiles joins corners far apart. On a strip of
// that edge across bcts_2 to bcts_4, the tiles of a run with the ground
// method's buffer hold a value in exactly the cells the tiles of a run whose
// buffer takes in the whole strip (every tile then triangulates the whole
// collection) do, and within 1 cm of them almost everywhere. An unchanged
// rerun over the same stages rewrites no CHM tile and gives the same files;
// a run stopped before the pass along the outline keeps its tiles and makes
// that pass when it runs again.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/parallel_stage_fixture.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

struct OutlineRun {
    bool ok = false;
    std::vector<MosaicGrid> chm; // per tile, in input order
    std::string text;            // the run's report
    fs::path chm_folder;
    std::size_t outline_left = 0; // tiles whose CHM a stop left without the outline
};

// `stopAfterTiles`: the stop comes once every tile has ended, before the
// pass along the outline.
OutlineRun run_strip(const fs::path& input, const fs::path& root, double buffer, bool stopAfterTiles = false)
{
    OutlineRun out;
    CatalogPipelineRun run;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> ended{0};
    if (stopAfterTiles) {
        run.stop = &stop;
        run.tile_event = [&](std::uint64_t, bool finished) {
            if (finished && ++ended == run.results.size())
                stop = true;
        };
    }
    // Two tiles at a time: the outline pass runs beside another tile.
    test::set_terrain_run_options(run, input, root, 2);
    run.options.keep_buffered_grids = false;
    run.options.chm_params.method_id = "pitfree";
    run.options.chm_params.resolution = 0.5f;
    run.options.chm_params.subcircle_radius = 0.15f;
    run.options.buffer = buffer > 0.0 ? buffer : catalog_ground_buffer(run.options);
    out.chm_folder = run.options.output_dir / run.options.chm_tiles_folder;
    run.message = [&out](const std::string& line) { out.text += line; };
    std::string error;
    if (!prepare_catalog_pipeline(run, error)) {
        ADD_FAILURE() << error;
        return out;
    }
    run_catalog_pipeline_tiles(run);
    out.ok = true;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        EXPECT_TRUE(run.results[t].ok) << run.inputs[t] << ": " << run.results[t].error;
        out.ok = out.ok && run.results[t].ok;
        out.chm.push_back(run.results[t].chm_tile);
        out.outline_left += run.results[t].chm_outline_left ? 1 : 0;
    }
    return out;
}

struct CellCounts {
    std::size_t both = 0, within_cm = 0, one_sided = 0;
};

// Every cell of `b` against the cell of `a` at its centre.
void compare_tile(const MosaicGrid& a, const MosaicGrid& b, CellCounts& c)
{
    for (std::uint64_t row = 0; row < b.rows; ++row)
        for (std::uint64_t col = 0; col < b.columns; ++col) {
            const double x = b.origin_x + (static_cast<double>(col) + 0.5) * b.cell_size;
            const double y = b.origin_y + (static_cast<double>(row) + 0.5) * b.cell_size;
            const double ac = std::floor((x - a.origin_x) / a.cell_size);
            const double ar = std::floor((y - a.origin_y) / a.cell_size);
            const float vb = b.values[row * b.columns + col];
            float va = a.no_data;
            if (ac >= 0.0 && ar >= 0.0 && ac < static_cast<double>(a.columns) && ar < static_cast<double>(a.rows))
                va = a.values[static_cast<std::uint64_t>(ar) * a.columns + static_cast<std::uint64_t>(ac)];
            const bool ha = a.is_valid(va), hb = b.is_valid(vb);
            if (ha != hb) {
                ++c.one_sided;
            }
            else if (ha) {
                ++c.both;
                c.within_cm += std::fabs(va - vb) <= 0.01f;
            }
        }
}

std::map<fs::path, std::string> chm_files(const fs::path& folder)
{
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

TEST(CatalogChmOutline, TilesAlongASteppedOutlineHoldTheWholeCollectionsCanopyCells)
{
    test::TempDir dir;
    // The west 30 m of the column, where the tiles' returns end in steps.
    const std::vector<fs::path> strip = test::write_bcts_strip(dir.path() / "strip", 885020.0, 885050.0);
    if (strip.empty())
        GTEST_SKIP() << "bcts tiles not found (../shared/data is absent)";
    // bcts_2 to bcts_4: at the south-west corner of bcts_1 the heights of a
    // tile's window differ from the whole strip's (the terrain's own edge),
    // which is not the outline of the canopy's lowest layer.
    fs::remove(strip.front());
    // Every tile's window takes in the whole strip: each triangulates the
    // whole collection.
    const OutlineRun whole = run_strip(dir.path() / "strip", dir.path() / "whole", 2000.0);
    const OutlineRun tiled = run_strip(dir.path() / "strip", dir.path() / "tiled", 0.0);
    ASSERT_TRUE(whole.ok && tiled.ok);
    ASSERT_EQ(whole.chm.size(), 3u);
    ASSERT_EQ(tiled.chm.size(), 3u);
    CellCounts c;
    for (std::size_t t = 0; t < 3; ++t)
        compare_tile(whole.chm[t], tiled.chm[t], c);
    std::printf("strip CHM: %zu cells both hold, %zu within 1 cm, %zu on one side only\n", c.both, c.within_cm,
                c.one_sided);
    EXPECT_GT(c.both, 70000u);
    // Without the outline, about a thousand cells along the steps.
    EXPECT_EQ(c.one_sided, 0u);
    // Along the strip's cut east edge the terrain of a tile's window differs
    // a little from the whole strip's: not every cell is within 1 cm.
    EXPECT_GE(static_cast<double>(c.within_cm), 0.998 * static_cast<double>(c.both));
    EXPECT_NE(tiled.text.find("along the collection's outline"), std::string::npos) << tiled.text;

    // The same run again over its stages: the rebuilt CHM stages are read
    // back and no CHM tile is written again.
    const fs::path tiles = tiled.chm_folder;
    const std::map<fs::path, std::string> before = chm_files(tiles);
    std::map<fs::path, fs::file_time_type> times;
    for (const auto& [name, bytes] : before)
        times[name] = fs::last_write_time(tiles / name);
    const OutlineRun again = run_strip(dir.path() / "strip", dir.path() / "tiled", 0.0);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(chm_files(tiles), before);
    for (const auto& [name, time] : times)
        EXPECT_EQ(fs::last_write_time(tiles / name), time) << name;
    for (std::size_t t = 0; t < 3; ++t)
        EXPECT_EQ(again.chm[t].values, tiled.chm[t].values) << t;
}

// A stop after the tiles' chains, before the pass along the outline: every
// tile stays ok, its CHM tile the chain's, and is told to lack the outline;
// running again over the same stages makes the pass and gives the files of a
// run never stopped, byte for byte.
TEST(CatalogChmOutline, AStopBeforeThePassKeepsTheTilesAndTheNextRunMakesIt)
{
    test::TempDir dir;
    const std::vector<fs::path> strip = test::write_bcts_strip(dir.path() / "strip", 885020.0, 885050.0);
    if (strip.empty())
        GTEST_SKIP() << "bcts tiles not found (../shared/data is absent)";
    fs::remove(strip.front());
    const OutlineRun whole = run_strip(dir.path() / "strip", dir.path() / "through", 0.0);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.outline_left, 0u);
    const OutlineRun stopped = run_strip(dir.path() / "strip", dir.path() / "stopped", 0.0, true);
    ASSERT_TRUE(stopped.ok) << stopped.text;
    // The strip is the west edge: the outline reaches every tile.
    EXPECT_EQ(stopped.outline_left, 3u) << stopped.text;
    EXPECT_EQ(stopped.text.find("along the collection's outline"), std::string::npos) << stopped.text;
    ASSERT_EQ(stopped.chm.size(), whole.chm.size());
    std::size_t differ = 0;
    for (std::size_t t = 0; t < stopped.chm.size(); ++t)
        differ += stopped.chm[t].values != whole.chm[t].values ? 1 : 0;
    EXPECT_GT(differ, 0u) << "the chains' CHM tiles lack the outline";
    const OutlineRun resumed = run_strip(dir.path() / "strip", dir.path() / "stopped", 0.0);
    ASSERT_TRUE(resumed.ok);
    EXPECT_EQ(resumed.outline_left, 0u);
    EXPECT_NE(resumed.text.find("along the collection's outline"), std::string::npos) << resumed.text;
    EXPECT_EQ(chm_files(resumed.chm_folder), chm_files(whole.chm_folder));
}

} // namespace
} // namespace tarvik
