// What the parallel-stage step logs as it starts: its start line, then the
// tile memory warning when the tiles taken at once may not fit the free
// memory together; and which tiles it finished are not read again.

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

#include "catalog/catalog_pipeline.h"
#include "catalog_ui/catalog_stage_phase_run.h"

namespace tarvik {
namespace {

TEST(CatalogStagePhaseStartLines, TheWarningFollowsTheStartLineOnlyWhenAskedAndMemoryIsShort)
{
    const QString line = QStringLiteral("Catalog parallel stages: 5 tile(s), 4 at a time, 2 thread(s) each, for "
                                        "Ground filtering, DTM.");
    const QString warningHead = QStringLiteral("Tile memory warning: the largest tile holds about 10.0 million "
                                               "point(s) and needs roughly 1.9 GB at work; 4 tile(s) at a time want "
                                               "about 7.7 GB and this computer has about 8.0 GB free.");
    constexpr std::uint64_t eightGb = 8'000'000'000ull;
    struct Case {
        const char* name;
        QString line;
        bool warn;
        std::uint64_t largest;
        int atATime;
        std::uint64_t freeBytes;
        int lines;
        bool warning;
    };
    const Case cases[] = {
        {"large tiles, little memory", line, true, 10'000'000, 4, eightGb, 2, true},
        {"retry off (or the retry pass)", line, false, 10'000'000, 4, eightGb, 1, false},
        {"three at a time fit", line, true, 10'000'000, 3, eightGb, 1, false},
        {"plenty of memory", line, true, 10'000'000, 4, 64 * eightGb, 1, false},
        {"no start line", QString(), true, 10'000'000, 4, eightGb, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogStagePhaseStart start;
        start.line = c.line;
        start.memoryWarning = c.warn;
        start.largestPoints = c.largest;
        start.freeBytes = c.freeBytes;
        const QStringList lines = tarvikCatalogStagePhaseStartLines(start, c.atATime);
        ASSERT_EQ(lines.size(), c.lines) << lines.join('\n').toStdString();
        if (!c.line.isEmpty())
            EXPECT_EQ(lines.front(), c.line);
        if (c.warning)
            EXPECT_TRUE(lines.back().startsWith(warningHead)) << lines.back().toStdString();
        else
            EXPECT_FALSE(lines.back().startsWith(QStringLiteral("Tile memory warning"))) << lines.back().toStdString();
    }
}

// A tile the step completed whole is not read again, unless its core
// touches a plot and its held result lacks the plot points, or it is the
// report's sample tile.
TEST(CatalogTilesNotReadAgain, ATileTouchingAPlotNeedsItsPlotPoints)
{
    CatalogPipelineRun run;
    run.options.products = "terrain";
    run.transform.shift_x = -1000.0;
    run.transform.shift_y = -2000.0;
    run.transform.scale = 1.0;
    // Three tiles side by side, 100 m each; one plot box on tile 0 and one on
    // the shared edge of tiles 1 and 2 (closed bounds: both touch it).
    for (int i = 0; i < 3; ++i)
        run.extents.push_back({1000.0 + 100.0 * i, 2000.0, 1100.0 + 100.0 * i, 2100.0});
    run.plot_rects = {{10.0, 10.0, 30.0, 30.0}, {200.0, 40.0, 220.0, 60.0}};
    run.staged.assign(3, 1);
    for (int i = 0; i < 3; ++i)
        run.completed_in_step.push_back(std::make_unique<CatalogPipelineTileResult>());
    EXPECT_EQ(tarvikCatalogTilesNotReadAgain(run, false), 0u) << "no tile kept its plot points";
    run.completed_in_step[0]->plot_points_collected = true;
    run.completed_in_step[2]->plot_points_collected = true;
    run.completed_in_step[2]->plot_points_on_disk = true;
    EXPECT_EQ(tarvikCatalogTilesNotReadAgain(run, false), 2u);
    run.plot_rects.pop_back();
    EXPECT_EQ(tarvikCatalogTilesNotReadAgain(run, false), 3u) << "tile 1 touches no plot now";
    run.sample_tile = 0;
    EXPECT_EQ(tarvikCatalogTilesNotReadAgain(run, true), 2u);
}

} // namespace
} // namespace tarvik
