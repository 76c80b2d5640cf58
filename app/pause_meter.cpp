#include "app/pause_meter.h"

namespace tarvik {

void tarvikCheckPauseTick(const QElapsedTimer& clock, qint64& longestPauseMs, qint64& lastTickMs)
{
    const qint64 now = clock.elapsed();
    if (now - lastTickMs > longestPauseMs)
        longestPauseMs = now - lastTickMs;
    lastTickMs = now;
}

GuiPauseMeter::GuiPauseMeter(QObject* parent) : QObject(parent)
{
    // A coarse timer may fire up to 5 % late by design; a pause is what the
    // thread did not serve, not what the timer chose to merge.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void GuiPauseMeter::start(int intervalMs)
{
    longestPauseMs_ = 0;
    longestPauseEndMs_ = 0;
    lastTickMs_ = 0;
    clock_.start();
    timer_.start(intervalMs);
}

void GuiPauseMeter::stop()
{
    // The stretch since the last tick counts too: a check that stops the
    // meter right after a block must still see that block.
    if (timer_.isActive())
        tick();
    timer_.stop();
}

void GuiPauseMeter::tick()
{
    const qint64 before = longestPauseMs_;
    tarvikCheckPauseTick(clock_, longestPauseMs_, lastTickMs_);
    if (longestPauseMs_ != before)
        longestPauseEndMs_ = lastTickMs_;
}

} // namespace tarvik
