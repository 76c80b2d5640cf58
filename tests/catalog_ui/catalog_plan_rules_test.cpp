// The Catalog panel's rules without a window: time left, tile display codes,
// the tiles-at-a-time suggestion on injected machines, the small-tile warning
// and the cores texts.

#include <gtest/gtest.h>

#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_plan_rules.h"

namespace tarvik {
namespace {

TEST(CatalogPlanRules, TimeLeftText)
{
    struct Case {
        double elapsed;
        double fraction;
        const char* text;
    };
    // The time left follows from elapsed * (1 - fraction) / fraction: 100 s at 0.25 leaves 300 s,
    // shown as 5 min. Seconds go up to the next multiple of five, so 61 becomes 65, and 4000 s is
    // 66.7 min, shown as 1 h 07. The text stays empty for the rows with under 10 s elapsed, a
    // fraction of 0.02 or less, or a finished run.
    const Case cases[]{
        {60, 0.5, "about 60 s left"},     {61, 0.5, "about 65 s left"},   {100, 0.5, "about 2 min left"},
        {100, 0.25, "about 5 min left"},  {4000, 0.5, "about 1 h 07 min left"},
        {7200, 0.5, "about 2 h 00 min left"},
        {5, 0.5, ""},                     {100, 0.01, ""},                {100, 0.02, ""},
        {100, 1.0, ""},                   {9.99, 0.9, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(catalogTimeLeftText(c.elapsed, c.fraction), QString::fromUtf8(c.text))
            << c.elapsed << " s, " << c.fraction;
}

TEST(CatalogPlanRules, TileDisplayCodesAndColours)
{
    struct Case {
        std::int32_t state;
        bool finished;
        bool run;
        bool parallel;
        int code;
    };
    // The parallel flag matters only for a done tile during a run: it shows 4 until the tile loop
    // has finished with it, then 5. Without parallel stages such a tile is 5 at once, and outside
    // a run it is 2 whatever the flag says. A failed tile stays 3 even in a parallel run.
    const Case cases[]{
        {kTilePending, false, false, false, 0}, {1, false, true, true, 0},
        {kTileRunning, false, true, false, 1},  {kTileDone, false, false, false, 2},
        {kTileDone, false, false, true, 2},     {kTileFailed, false, true, true, 3},
        {kTileDone, false, true, true, 4},      {kTileDone, true, true, true, 5},
        {kTileDone, false, true, false, 5},
    };
    for (const Case& c : cases) {
        CatalogPlanTile tile;
        tile.state = c.state;
        tile.finished_in_run = c.finished;
        EXPECT_EQ(tarvikCatalogTileDisplayCode(tile, c.run, c.parallel), c.code) << c.state << c.run << c.parallel;
    }
    // The fourth number is the alpha. It is below 255 for every code, so the colours are
    // translucent.
    EXPECT_EQ(tarvikCatalogTileDisplayColor(0), QColor(140, 148, 156, 110));
    EXPECT_EQ(tarvikCatalogTileDisplayColor(1), QColor(245, 150, 35, 170));
    EXPECT_EQ(tarvikCatalogTileDisplayColor(2), QColor(45, 180, 90, 160));
    EXPECT_EQ(tarvikCatalogTileDisplayColor(3), QColor(215, 55, 55, 170));
    EXPECT_EQ(tarvikCatalogTileDisplayColor(4), QColor(66, 133, 244, 160));
    EXPECT_EQ(tarvikCatalogTileDisplayColor(5), QColor(150, 95, 215, 160));
}

TEST(CatalogPlanRules, ReadyText)
{
    // Lengths are given to one decimal, so 123.45 reads 123.5. A manual buffer of zero is still
    // written out.
    EXPECT_EQ(tarvikCatalogPlanReadyText(4, 250.0, true, 30.0),
              QStringLiteral("4 active chunks | tile 250.0 m | auto buffer 30.0 m | buffer shown as dashed lines"));
    EXPECT_EQ(tarvikCatalogPlanReadyText(12, 123.45, false, 0.0),
              QStringLiteral("12 active chunks | tile 123.5 m | manual buffer 0.0 m | buffer shown as dashed lines"));
}

TEST(CatalogPlanRules, TilesAtOnceSuggestion)
{
    // Decimal gigabytes, so 16 * GB reads as 16.0 GB in the texts.
    const std::uint64_t GB = 1'000'000'000;
    struct Case {
        const char* what;
        int threads;
        int setting;
        std::uint64_t freeBytes;
        std::vector<std::uint64_t> tiles;
        int result;
        const char* text;
    };
    // One large tile among nine tiny ones: the estimate must follow the largest tile, not the
    // average.
    const std::vector<std::uint64_t> tenLarge{20'000'000, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // A setting of 0 leaves one core free, so 8 threads give 7, while a setting of 4 is used in
    // full. A setting of 16 on 2 threads counts as 2 cores and gives 1. Three planned tiles cap
    // the result at 3. With 8 GB free and 3.73 GB per tile, plain division would allow 2, but 1 is
    // expected, so not all free memory is handed out. Even 2 GB, less than one tile needs, still
    // gives 1.
    const std::vector<Case> cases{
        {"no plan", 8, 0, 16 * GB, {}, 7,
         "Suggested: 7 - one core left for the window (8 cores, 16.0 GB free, about 0.76 GB per tile before the "
         "tiles are planned)"},
        {"three small tiles", 8, 0, 16 * GB, {1000, 2000, 3000}, 3,
         "Suggested: 3 - all 3 tiles at once (8 cores, 16.0 GB free, about 0.13 GB per tile, 3 tiles)"},
        {"memory limits", 8, 0, 8 * GB, tenLarge, 1,
         "Suggested: 1 - limited by memory (8 cores, 8.0 GB free, about 3.73 GB per tile, 10 tiles)"},
        {"memory below one tile", 8, 0, 2 * GB, tenLarge, 1,
         "Suggested: 1 - one core left for the window (8 cores, 2.0 GB free, about 3.73 GB per tile, 10 tiles)"},
        {"four cores set", 8, 4, 64 * GB, {}, 4,
         "Suggested: 4 - the 4 cores set to be used (4 cores, 64.0 GB free, about 0.76 GB per tile before the "
         "tiles are planned)"},
        {"setting above the machine", 2, 16, 64 * GB, {}, 1,
         "Suggested: 1 - one core left for the window (2 cores, 64.0 GB free, about 0.76 GB per tile before the "
         "tiles are planned)"},
    };
    for (const Case& c : cases) {
        const TilesAtOnceSuggestion s = tarvikSuggestTilesAtOnce({c.threads, c.setting, c.freeBytes, c.tiles});
        EXPECT_EQ(s.tiles, c.result) << c.what;
        EXPECT_EQ(s.text, QString::fromUtf8(c.text)) << c.what;
    }
    EXPECT_NEAR(tarvikGbPerTile({}), 0.758, 1e-12);
    // The figures fit 0.128 GB plus 180 bytes for each point of the largest tile: 20,000,000
    // points make 3.6 + 0.128 = 3.728. Adding the nine other points would already exceed the
    // tolerance.
    EXPECT_NEAR(tarvikGbPerTile(tenLarge), 3.728, 1e-12);
}

// Builds n equal counts and overwrites the last with the largest. n must be at least 1, since
// back() on an empty vector is undefined.
std::vector<std::uint64_t> largestOf(std::size_t n, std::uint64_t each, std::uint64_t largest)
{
    std::vector<std::uint64_t> points(n, each);
    points.back() = largest;
    return points;
}

TEST(CatalogPlanRules, SmallTilesWarning)
{
    const std::vector<std::uint64_t> many = largestOf(400, 40'000, 60'000);
    QString text;
    // A 50 m tile with 25 m on each side reads 100 x 100 m, 4 times its area. At 300 m it reads
    // 350 x 350 m, 1.36 times. The 400 tiles cover 1,000,000 square metres, about 11 tiles of 300
    // m, and 36 times the area turns 40,000 points into 1,440,000.
    EXPECT_DOUBLE_EQ(tarvikSmallTilesSuggestion(50.0, 25.0, many, 1, &text), 300.0);
    EXPECT_EQ(text, QStringLiteral("Many small tiles: 400 tiles of 50 m with a 25 m buffer. Each tile reads 4.0 times "
                                   "its own area and holds about 40,000 points, so most of the work is repeated in "
                                   "the buffers. Suggested: 300 m tiles (about 11 tiles, each reading 1.36 times its "
                                   "area, about 1,440,000 points each)."));

    struct Case {
        const char* what;
        double size;
        double buffer;
        std::vector<std::uint64_t> points;
        int tilesAtOnce;
    };
    // Inputs that must give no warning. In the last one, a side 20 % above 260 m would be 312 m.
    const std::vector<Case> none{
        {"five tiles, two at a time", 50, 25, std::vector<std::uint64_t>(5, 40'000), 2},
        {"no buffer, dense tiles", 50, 0, std::vector<std::uint64_t>(400, 250'000), 1},
        {"one tile", 50, 25, {40'000}, 1},
        {"no tile size", 0, 25, std::vector<std::uint64_t>(400, 40'000), 1},
        {"no side 20 % above the tile size", 260, 100, largestOf(400, 1'500'000, 20'000'000), 1},
    };
    for (const Case& c : none) {
        // Filled beforehand to show that the function clears the text itself when it has nothing
        // to suggest.
        text = QStringLiteral("stale");
        EXPECT_EQ(tarvikSmallTilesSuggestion(c.size, c.buffer, c.points, c.tilesAtOnce, &text), 0.0) << c.what;
        EXPECT_TRUE(text.isEmpty()) << c.what;
    }
}

TEST(CatalogPlanRules, CoresTexts)
{
    // One core for three tiles divides to less than one, so the share is raised to 1 and the text
    // says the cores are shared. The memory is tiles times GB per tile: 3 * 0.758 gives 2.3, and 4
    // * 3.728 gives 14.9, which is above the 10 GB free and brings the advice.
    EXPECT_EQ(tarvikCoresDialogInfo(1, 3, 0.758, 16.0),
              QStringLiteral("Each tile gets 1 core(s), and more tiles than cores share them. The tiles take about "
                             "2.3 GB of memory at once (16.0 GB free)."));
    EXPECT_EQ(tarvikCoresDialogInfo(8, 4, 3.728, 10.0),
              QStringLiteral("Each tile gets 2 core(s). The tiles take about 14.9 GB of memory at once (10.0 GB "
                             "free) - more than is free: run fewer tiles at a time."));
    // The share is rounded down: 7 cores over 3 tiles give 2 each.
    EXPECT_EQ(tarvikCatalogCoresLine(QStringLiteral("Suggested: x"), 7, 8, 3),
              QStringLiteral("Suggested: x\nCores: 7 of 8 used, 2 per tile at 3 tile(s) at a time."));
    // Zero means all cores of the machine, and a setting above the machine's count is cut to it.
    EXPECT_EQ(tarvikAllowedCores(0, 8), 8);
    EXPECT_EQ(tarvikAllowedCores(4, 8), 4);
    EXPECT_EQ(tarvikAllowedCores(12, 8), 8);
    // The value is rounded to a whole number before the commas are set.
    EXPECT_EQ(tarvikGroupedCount(1'440'000.4), QStringLiteral("1,440,000"));
    EXPECT_EQ(tarvikGroupedCount(999), QStringLiteral("999"));
}

} // namespace
} // namespace tarvik
