#pragma once
// How long the GUI thread stops serving its event loop. A repeating timer on
// the GUI thread reads one running clock at every tick; a tick that comes late
// because the window was busy measures that pause. The built-in checks report
// the longest pause of the window while they drive it.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace tarvik {

// One tick: raises `longestPauseMs` to the time since `lastTickMs` when that
// is longer, then makes now the last tick. Both are milliseconds of `clock`.
void tarvikCheckPauseTick(const QElapsedTimer& clock, qint64& longestPauseMs, qint64& lastTickMs);

class GuiPauseMeter : public QObject {
public:
    explicit GuiPauseMeter(QObject* parent = nullptr);

    // Starts the clock and a timer ticking every `intervalMs` on this
    // thread; the longest pause starts at 0 again.
    void start(int intervalMs);
    void stop();
    bool isRunning() const { return timer_.isActive(); }

    qint64 longestPauseMs() const { return longestPauseMs_; }
    // Milliseconds of the meter's clock at the end of the longest pause.
    qint64 longestPauseEndMs() const { return longestPauseEndMs_; }
    qint64 elapsedMs() const { return clock_.isValid() ? clock_.elapsed() : 0; }

private:
    void tick();

    QElapsedTimer clock_;
    QTimer timer_;
    qint64 longestPauseMs_ = 0;
    qint64 longestPauseEndMs_ = 0;
    qint64 lastTickMs_ = 0;
};

} // namespace tarvik
