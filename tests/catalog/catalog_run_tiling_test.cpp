// The tiling record of a Catalog run folder: what it keeps of the panel and
// the plan, the record read back exactly, files that are not a record
// refused, and when two runs cut the same tiles.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_plan.h"
#include "catalog/catalog_run_tiling.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// A 2 x 2 grid of 150 m cores over a 206 x 243 extent from an awkward
// origin; the south-west cell holds no point.
CatalogPlan plan150()
{
    CatalogPlan plan;
    plan.tile_size = 150.0;
    plan.buffer = 25.0;
    plan.cols = 2;
    plan.rows = 2;
    const double x0 = -103.25500000000466, y0 = -531.14999999990687;
    // Ids run row by row from 1: row 1, column 0 gives 1 * 2 + 0 + 1 = 3. The checks below that
    // index the kept tiles rely on this order.
    for (std::uint32_t r = 0; r < 2; ++r)
        for (std::uint32_t c = 0; c < 2; ++c) {
            CatalogPlanTile t;
            t.id = r * 2 + c + 1;
            t.row = r;
            t.col = c;
            t.min_x = x0 + c * 150.0;
            t.min_y = y0 + r * 150.0;
            // The last column and row stop at the extent, not at the full 150 m: column 1 is
            // 206.51 - 150 = 56.51 m wide and row 1 is 243 - 150 = 93 m high.
            t.max_x = std::min(t.min_x + 150.0, x0 + 206.51);
            t.max_y = std::min(t.min_y + 150.0, y0 + 243.0);
            // Tile 1 gets no points and so drops out of the tiling; tiles 2, 3 and 4 remain with
            // 2000, 3000 and 4000.
            t.points = t.id == 1 ? 0 : 1000 * t.id;
            plan.tiles.push_back(t);
        }
    return plan;
}

void writeText(const fs::path& path, const std::string& text)
{
    // Binary mode keeps each line end a single '\n' on every platform, and opening truncates, so a
    // shorter text leaves no tail of a longer one written before it. The stream closes on return,
    // before a reader opens the file.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(CatalogRunTiling, TheRecordKeepsThePanelAndThePlanExactly)
{
    // The manual buffer of 12.5 m differs from the plan's 25 m, so a mix-up of the setting with
    // the buffer in use would show in the wording and in the values read back.
    const CatalogTileSettings settings{150.0, false, false, true, 12.5};
    const CatalogRunTiling tiling = catalog_run_tiling(settings, plan150());
    // Only the tiles that hold points are the run's.
    ASSERT_EQ(tiling.tiles.size(), 3u);
    EXPECT_EQ(tiling.tiles.front().id, 2u);
    EXPECT_EQ(catalog_run_tiling_words(tiling), "3 tile(s) of 150 m with a 25 m buffer");

    test::TempDir dir;
    const fs::path run = dir.path() / "Run";
    const fs::path file = catalog_run_tiling_path(run);
    EXPECT_EQ(file, run / "TarvikFlow" / "catalog_tiling.txt");
    // The output stream creates no folders; without this the write would fail silently and the
    // read after it would find no file.
    fs::create_directories(file.parent_path());
    writeText(file, catalog_run_tiling_text(tiling));
    CatalogRunTiling read;
    std::string error;
    ASSERT_TRUE(read_catalog_run_tiling(file, read, error)) << error;
    EXPECT_EQ(read.settings.tile_size, 150.0);
    EXPECT_FALSE(read.settings.adaptive_tile_size);
    EXPECT_FALSE(read.settings.own_tiles);
    EXPECT_TRUE(read.settings.automatic_buffer);
    EXPECT_EQ(read.settings.manual_buffer, 12.5);
    EXPECT_EQ(read.tile_size, 150.0);
    EXPECT_EQ(read.buffer, 25.0);
    EXPECT_EQ(read.cols, 2);
    EXPECT_EQ(read.rows, 2);
    ASSERT_EQ(read.tiles.size(), tiling.tiles.size());
    for (std::size_t i = 0; i < read.tiles.size(); ++i) {
        EXPECT_EQ(read.tiles[i].id, tiling.tiles[i].id);
        // Bit for bit, as the plan computed them.
        EXPECT_EQ(read.tiles[i].min_x, tiling.tiles[i].min_x);
        EXPECT_EQ(read.tiles[i].min_y, tiling.tiles[i].min_y);
        EXPECT_EQ(read.tiles[i].max_x, tiling.tiles[i].max_x);
        EXPECT_EQ(read.tiles[i].max_y, tiling.tiles[i].max_y);
    }
    EXPECT_TRUE(catalog_run_tilings_match(read, tiling));

    // A copy, so that only the flag differs: the wording then counts input files and leaves out
    // the tile size.
    CatalogRunTiling own = tiling;
    own.settings.own_tiles = true;
    EXPECT_EQ(catalog_run_tiling_words(own), "3 input file(s) as their own tiles with a 25 m buffer");
}

TEST(CatalogRunTiling, AFileThatIsNoRecordIsRefused)
{
    test::TempDir dir;
    const std::string good = catalog_run_tiling_text(catalog_run_tiling({150.0, false, false, false, 25.0}, plan150()));
    // Swaps the first match only. Text that isn't found is reported here and returned unchanged,
    // since replacing at npos would throw.
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // The record with its first tile's line in place of tile 2's.
    const auto tileLine = [&good](const std::string& line) {
        std::string text = good;
        const std::size_t at = text.find("tile=2,");
        // Stops short of the line end, so the following tile's line stays a line of its own.
        return text.replace(at, text.find('\n', at) - at, line);
    };
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text departs from the good record in one place, so a refusal can be put down to that
    // place. The newline in front of "buffer=25" keeps the search from hitting the end of
    // "manual_buffer=25", and dropping the "2," after "tile=" takes away the id and leaves the
    // four core numbers.
    const std::vector<Case> cases = {
        {"another format", replaced("tarvik catalog tiling 1", "tarvik catalog tiling 9")},
        {"no first line", good.substr(good.find('\n') + 1)},
        {"a tile size below the panel's range", replaced("tile_size=150\n", "tile_size=0.5\n")},
        {"a manual buffer above the panel's range", replaced("manual_buffer=25", "manual_buffer=5000")},
        {"a buffer that is no number", replaced("\nbuffer=25", "\nbuffer=nan")},
        {"a flag that is neither true nor false", replaced("own_tiles=false", "own_tiles=1")},
        {"a missing setting", replaced("adaptive_tile_size=false\n", "")},
        {"a grid without rows", replaced("grid=2x2", "grid=2")},
        {"a tile of four numbers", replaced("tile=2,", "tile=")},
        {"a tile whose core is turned round", tileLine("tile=2,10,0,5,1")},
        {"a line without a value", good + "tile\n"},
    };
    const fs::path file = dir.path() / "catalog_tiling.txt";
    for (const Case& c : cases) {
        writeText(file, c.text);
        CatalogRunTiling read;
        // A marker unlike the record's 2 columns: it would show a reader that fills the value in
        // before it has checked the whole file.
        read.cols = 77;
        std::string error;
        EXPECT_FALSE(read_catalog_run_tiling(file, read, error)) << c.what;
        EXPECT_NE(error.find(file.string()), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(read.cols, 77) << c.what << ": a refused record leaves the value as it was";
    }
    // A folder in the record's place, and no file at all.
    CatalogRunTiling read;
    std::string error;
    EXPECT_FALSE(read_catalog_run_tiling(dir.path(), read, error));
    EXPECT_FALSE(read_catalog_run_tiling(dir.path() / "none.txt", read, error));
}

TEST(CatalogRunTiling, TwoRunsCutTheSameTilesOnlyWithTheSameGridBufferAndCores)
{
    const CatalogRunTiling base = catalog_run_tiling({150.0, false, false, false, 25.0}, plan150());
    struct Case {
        const char* what;
        std::function<void(CatalogRunTiling&)> change;
        bool same;
    };
    // Kept tiles sit at index id - 2, so tiles[1] is tile 3 and tiles[2] is tile 4. The two core
    // cases bracket the tolerance: a shift of 1e-11 m still matches, one of 0.01 m doesn't.
    const std::vector<Case> cases = {
        {"nothing changed", [](CatalogRunTiling&) {}, true},
        // The panel's way to the plan is not the tiling: the automatic
        // buffer that comes to 25 m cuts the same tiles.
        {"the same buffer reached automatically",
         [](CatalogRunTiling& t) {
             t.settings.automatic_buffer = true;
             t.settings.manual_buffer = 60.0;
         },
         true},
        {"a core a rounding away", [](CatalogRunTiling& t) { t.tiles[1].max_x += 1e-11; }, true},
        {"another buffer", [](CatalogRunTiling& t) { t.buffer = 30.0; }, false},
        {"the files as their own tiles", [](CatalogRunTiling& t) { t.settings.own_tiles = true; }, false},
        {"another grid", [](CatalogRunTiling& t) { t.cols = 1; }, false},
        {"a core moved", [](CatalogRunTiling& t) { t.tiles[2].min_y += 0.01; }, false},
        {"a tile fewer", [](CatalogRunTiling& t) { t.tiles.pop_back(); }, false},
        {"another tile id", [](CatalogRunTiling& t) { t.tiles[0].id = 1; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so changes don't pile up.
        CatalogRunTiling other = base;
        c.change(other);
        EXPECT_EQ(catalog_run_tilings_match(base, other), c.same) << c.what;
        // The comparison has to be symmetric: with a tile fewer, a check that walked just one
        // side's tiles could miss the extra one in one of the two orders.
        EXPECT_EQ(catalog_run_tilings_match(other, base), c.same) << c.what;
    }
    // 500 m tiles over the same extent: one tile where there were three.
    CatalogPlan wide = plan150();
    wide.tile_size = 500.0;
    wide.cols = wide.rows = 1;
    // What remains is tile 1, which starts at the extent's origin but holds no points; it needs
    // the count set below, or the tiling would drop it and be left with no tiles.
    wide.tiles.resize(1);
    wide.tiles[0].max_x = wide.tiles[0].min_x + 206.51;
    wide.tiles[0].max_y = wide.tiles[0].min_y + 243.0;
    wide.tiles[0].points = 4000;
    EXPECT_FALSE(catalog_run_tilings_match(base, catalog_run_tiling({500.0, false, false, false, 25.0}, wide)));
}

} // namespace
} // namespace tarvik
