/*
 * Lets a check wait on the GUI thread while events are still served, for a fixed time or until a
 * condition holds.
 */
#include "selfcheck/support/check_waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace tarvik {

void tarvikCheckPumpEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool tarvikCheckPumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    // WaitForMoreEvents blocks until something arrives, so without this 5 ms timer an idle program
    // could sleep past both the condition and the limit.
    wake.start(5);
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

void tarvikCheckPumpFor(int ms)
{
    tarvikCheckPumpUntil([] { return false; }, ms);
}

} // namespace tarvik
