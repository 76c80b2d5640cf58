/*
 * Checks the progress text, tile share and refresh throttling of a Catalog run as plain
 * calculations, with no window and no waiting. Each time is handed in as an argument, so the
 * limits are tested to the millisecond. The share computed for a tile feeds the decision whether
 * to refresh, and the gate separately spaces refreshes by what the last one cost. The gate keeps
 * state between calls, so the order of its steps matters.
 */
#include "catalog_ui/catalog_tile_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace tarvik;
using namespace std::chrono_literals;

TEST(CatalogTileProgress, TextAndPercentFollowTheModeAndTheEstimatedPoints)
{
    struct Case {
        const char* name;
        // In order: estimated points in all, points of finished tiles, whether products are being
        // collected, tile number and tile count.
        CatalogProgressContext context;
        double tilePoints;
        bool collected;
        double percent;
        double seconds;
        const char* text;
        int overall;
    };
    // The first case has 250 points done plus half of a 250-point tile, 375 of 1000, shown as 35.
    // Collecting starts at 85: 500 of 1000 gives 90, and 750 gives 92. Without an estimate the bar
    // stays at its start and no time left appears, even after 600 s.
    const Case cases[] = {
        {"computed tile half done", {1000.0, 250.0, false, 2, 4}, 250.0, false, 50.0, 5.0,
         "Processing tiles - tile 2 of 4 - Ground | 40 %", 35},
        {"percent clamped to 100", {1000.0, 0.0, false, 1, 4}, 250.0, false, 250.0, 0.0,
         "Processing tiles - tile 1 of 4 - Ground | 40 %", 23},
        {"collected tile has no label", {1000.0, 500.0, true, 3, 4}, 250.0, true, 0.0, 1.0,
         "Collecting the products of each tile - tile 3 of 4", 90},
        {"computed tile while collecting", {1000.0, 500.0, true, 3, 4}, 250.0, false, 100.0, 1.0,
         "Collecting the products of each tile - tile 3 of 4 | Ground | 40 %", 92},
        {"no estimate while collecting", {0.0, 0.0, true, 1, 1}, 0.0, true, 100.0, 600.0,
         "Collecting the products of each tile - tile 1 of 1", 85},
        {"no estimate while processing", {0.0, 0.0, false, 1, 1}, 0.0, false, 100.0, 600.0,
         "Processing tiles - tile 1 of 1 - Ground | 40 %", 0},
        {"time left after ten seconds", {1000.0, 500.0, false, 3, 4}, 0.0, false, 0.0, 20.0,
         "Processing tiles - tile 3 of 4 - Ground | 40 % | about 20 s left", 47},
    };
    for (const Case& c : cases) {
        const CatalogProgressReport report = catalog_progress_text(c.context, c.tilePoints, c.collected, c.percent,
                                                                   QStringLiteral("Ground | 40 %"), c.seconds);
        EXPECT_EQ(report.text.toStdString(), c.text) << c.name;
        EXPECT_EQ(report.percent, c.overall) << c.name;
    }
}

TEST(CatalogTileProgress, ShareOfTheChainAndRefreshesOfAComputedTile)
{
    struct Case {
        int base;
        int steps;
        double percent;
        int share;
    };
    // The percent fills one step's slice above the base: 40 + 50 / 5 = 50. Zero steps count as
    // one. 29 gives 28 because 0.29 * 100 falls just below 29 in floating point and is cut, not
    // rounded.
    const Case shares[] = {{0, 1, 29.0, 28}, {0, 1, 100.0, 100}, {40, 5, 50.0, 50}, {80, 5, 100.0, 100},
                           {0, 0, 10.0, 10}, {20, 5, 0.0, 20}};
    for (const Case& c : shares)
        EXPECT_EQ(catalog_tile_share(c.base, c.steps, c.percent), c.share) << c.base << " " << c.steps << " " << c.percent;

    // An engine reporting 1 to 4 % within 150 ms refreshes at 1 % and 4 %.
    int last = -100;
    // Starting at -100 makes the first report due; after 1 %, only 4 % is three points further.
    std::vector<int> refreshedAt;
    for (int p = 1; p <= 4; ++p) {
        const int share = catalog_tile_share(0, 1, p);
        if (catalog_tile_refresh_due(share, last, 10ms)) {
            refreshedAt.push_back(p);
            last = share;
        }
    }
    EXPECT_EQ(refreshedAt, (std::vector<int>{1, 4}));
    // Reaching 100 is due at once, even one point on.
    EXPECT_TRUE(catalog_tile_refresh_due(100, 99, 0ms));
    EXPECT_TRUE(catalog_tile_refresh_due(50, 50, 150ms));
    EXPECT_FALSE(catalog_tile_refresh_due(50, 49, 149ms));
}

TEST(CatalogTileProgress, RefreshGateWaitsFourTimesTheLastRefreshAndAtLeast150Ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    RefreshGate gate;
    ASSERT_TRUE(refresh_gate_try(gate, t0)) << "the gate starts open";
    refresh_gate_done(gate, t0 + 10ms);
    EXPECT_FALSE(refresh_gate_try(gate, t0 + 10ms + 149ms));
    EXPECT_TRUE(refresh_gate_try(gate, t0 + 10ms + 150ms));
    // A slow refresh of 100 ms closes the gate for 400 ms.
    const Clock::time_point t1 = t0 + 160ms;
    refresh_gate_done(gate, t1 + 100ms);
    EXPECT_EQ(gate.lastDuration, std::chrono::nanoseconds(100ms));
    EXPECT_FALSE(refresh_gate_try(gate, t1 + 100ms + 399ms));
    EXPECT_TRUE(refresh_gate_try(gate, t1 + 100ms + 400ms));
    // An end noted without a recorded start moves the end, not the duration.
    refresh_gate_done(gate, t1 + 500ms);
    // No try came between these two ends, so the closing time now counts from the second.
    refresh_gate_done(gate, t1 + 600ms);
    EXPECT_EQ(gate.lastDuration, 0ns);
    EXPECT_FALSE(refresh_gate_try(gate, t1 + 600ms + 149ms));
}
