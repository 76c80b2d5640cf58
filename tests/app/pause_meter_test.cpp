#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "app/pause_meter.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

TEST(PauseMeter, TickKeepsTheLongestGapBetweenTicks)
{
    QElapsedTimer clock;
    clock.start();
    qint64 longest = 0;
    // A last tick far in the future of the clock cannot shorten the longest
    // gap, and one far in its past makes the gap that long.
    qint64 last = clock.elapsed() + 100000;
    tarvikCheckPauseTick(clock, longest, last);
    EXPECT_EQ(longest, 0);
    EXPECT_LE(last, clock.elapsed());
    last -= 400;
    tarvikCheckPauseTick(clock, longest, last);
    EXPECT_GE(longest, 400);
    const qint64 kept = longest;
    tarvikCheckPauseTick(clock, longest, last);
    EXPECT_EQ(longest, kept);
}

TEST(PauseMeter, ABlockedGuiThreadIsMeasuredAsAtLeastItsLength)
{
    GuiPauseMeter meter;
    meter.start(5);
    EXPECT_TRUE(meter.isRunning());
    ASSERT_TRUE(test::processEventsUntil([&] { return meter.elapsedMs() > 20; }, 5000));
    QThread::msleep(300);
    // The first tick after the block measures it; the meter's own stop counts
    // the stretch since its last tick as well.
    QCoreApplication::processEvents();
    meter.stop();
    EXPECT_FALSE(meter.isRunning());
    EXPECT_GE(meter.longestPauseMs(), 300);
    EXPECT_GE(meter.longestPauseEndMs(), 300);
    EXPECT_LE(meter.longestPauseEndMs(), meter.elapsedMs());

    // Starting again forgets the last run's pause.
    meter.start(5);
    EXPECT_EQ(meter.longestPauseMs(), 0);
    EXPECT_EQ(meter.longestPauseEndMs(), 0);
    meter.stop();
}

} // namespace
} // namespace tarvik
