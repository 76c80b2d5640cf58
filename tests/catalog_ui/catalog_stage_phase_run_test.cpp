// What the parallel-stage step logs as it starts: its start line, then the
// tile memory warning when the tiles taken at once may not fit the free
// memory together.

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdint>
#include <string>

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

} // namespace
} // namespace tarvik
