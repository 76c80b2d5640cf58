// Own-tiles planning: the overlap measured between neighbouring files, the
// buffer chosen from it and the plan of one tile per file.

#include <gtest/gtest.h>

#include "catalog/own_tiles_plan.h"
#include "pointcloud/load_transform.h"

namespace tarvik {
namespace {

// The corner is the lower left one; the upper right follows from `side`, so square(960, 0, 1000)
// spans x 960 to 1960. The path is the same for each square because these tests tell files apart
// by position.
OwnTileFile square(double x, double y, double side, std::uint64_t points = 100)
{
    return {"t.laz", x, y, x + side, y + side, points};
}

TEST(OwnTilesPlan, OverlapsOfSideBySidePairsOnly)
{
    struct Case {
        const char* what;
        std::vector<OwnTileFile> files;
        std::vector<double> overlaps;
    };
    // The first pair shares x 960 to 1000 over the full height, hence 40. A corner contact
    // overlaps on both axes by less than a side and gives no measurement. The 2 x 2 block has six
    // pairs: four side by side at 1000 - 980 = 20, and two diagonal ones that must add nothing.
    const std::vector<Case> cases{
        {"40 m along x", {square(0, 0, 1000), square(960, 0, 1000)}, {40.0}},
        {"1 m along y", {square(0, 0, 1000), square(0, 999, 1000)}, {1.0}},
        {"30 x 40 corner", {square(0, 0, 1000), square(970, 960, 1000)}, {}},
        {"touching edges", {square(0, 0, 1000), square(1000, 0, 1000)}, {}},
        {"one covers the other", {square(0, 0, 1000), square(100, 100, 500)}, {}},
        {"2 x 2 block with 20 m overlaps",
         {square(0, 0, 1000), square(980, 0, 1000), square(0, 980, 1000), square(980, 980, 1000)},
         {20.0, 20.0, 20.0, 20.0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(own_tile_overlaps(c.files), c.overlaps) << c.what;
}

TEST(OwnTilesPlan, BufferFromTheDetectedOverlapOrTheRecommendation)
{
    const std::vector<OwnTileFile> forty{square(0, 0, 1000), square(960, 0, 1000)};
    // The second file starts at 999, so the pair measures 1 m, under the 2.00 m threshold.
    const std::vector<OwnTileFile> one{square(0, 0, 1000), square(999, 0, 1000)};
    const std::vector<OwnTileFile> corner{square(0, 0, 1000), square(970, 960, 1000)};
    struct Case {
        const char* what;
        std::vector<OwnTileFile> files;
        bool manual;
        double manualValue;
        double buffer;
        std::string reason;
    };
    // The manual cases reuse the pair that measures 40 m, so a result of 0 or 12.5 shows that the
    // override wins over a measurement. A negative manual value is raised to 0. The reason is
    // compared word for word, so rewording it in the planner means changing it here.
    const std::vector<Case> cases{
        {"reliable overlap", forty, false, 0.0, 40.0,
         "reliably detected tile overlap -- median of 1 neighbor-pair measurements"},
        {"overlap below the threshold", one, false, 0.0, 30.0,
         "detected overlap 1.00 m is below the 2.00 m reliability threshold -- using the recommended "
         "analysis-context buffer instead"},
        {"no measurement", corner, false, 0.0, 30.0,
         "no overlap detected between files -- using the standard recommended analysis-context buffer instead"},
        {"manual 0", forty, true, 0.0, 0.0, "manual override"},
        {"manual negative", forty, true, -5.0, 0.0, "manual override"},
        {"manual 12.5", forty, true, 12.5, 12.5, "manual override"},
    };
    for (const Case& c : cases) {
        // The last argument is the recommended buffer, the 30 expected when no usable overlap is
        // found.
        const OwnTilesBuffer b = own_tiles_buffer(c.files, c.manual, c.manualValue, 30.0);
        EXPECT_DOUBLE_EQ(b.buffer, c.buffer) << c.what;
        EXPECT_EQ(b.reason, c.reason) << c.what;
    }
}

TEST(OwnTilesPlan, OneTilePerFileInOneRow)
{
    // The second file is 1000 wide and 600 high, so the mean of the longer sides is 1000, while
    // the heights would give 800. Its point count is 0.
    const std::vector<OwnTileFile> files{square(0, 0, 1000, 500), {"b.laz", 960, 0, 1960, 600, 0}};
    CatalogPlan plan;
    // Stale tiles are put in first: the plan must end with two tiles, not eleven or nine.
    plan.tiles.resize(9);
    plan_from_own_tiles(files, 40.0, plan);
    EXPECT_EQ(plan.rows, 1);
    EXPECT_EQ(plan.cols, 2);
    ASSERT_EQ(plan.tiles.size(), 2u);
    EXPECT_DOUBLE_EQ(plan.buffer, 40.0);
    EXPECT_DOUBLE_EQ(plan.tile_size, 1000.0); // mean of the longer sides
    // Ids count from 1, columns and rows from 0.
    EXPECT_EQ(plan.tiles[1].id, 2u);
    EXPECT_EQ(plan.tiles[1].col, 1u);
    EXPECT_EQ(plan.tiles[1].row, 0u);
    EXPECT_DOUBLE_EQ(plan.tiles[1].min_x, 960.0);
    EXPECT_DOUBLE_EQ(plan.tiles[1].max_y, 600.0);
    EXPECT_EQ(plan.tiles[0].points, 500u);
    EXPECT_EQ(plan.tiles[0].state_text, "Waiting");
    // A file without points still gets a populated tile, but only one of the two tiles counts as
    // active.
    EXPECT_TRUE(plan.tiles[1].populated);
    EXPECT_EQ(plan.active_tile_count(), 1u);
}

TEST(OwnTilesPlan, AnUnreadableHeaderNamesTheFileAndKeepsNothing)
{
    // One entry is present beforehand, so the empty list below proves that a failed read clears
    // it.
    std::vector<OwnTileFile> files{square(0, 0, 1)};
    std::string error;
    EXPECT_FALSE(read_own_tile_files({"/nonexistent/dir/a.laz"}, PointCloudLoadTransform{}, files, error));
    EXPECT_TRUE(files.empty());
    // A result of 0 from rfind with start 0 means the text begins with this prefix; the cause
    // after the colon is left open.
    EXPECT_EQ(error.rfind("Could not read header for /nonexistent/dir/a.laz: ", 0), 0u) << error;
}

} // namespace
} // namespace tarvik
