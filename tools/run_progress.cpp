/*
 * Carries engine progress and the user's stop between a worker thread and the GUI.
 * tarvikRunOffWindowThread starts the work on a pool thread, shares one OffWindowShared with it
 * and polls that from a timer until the work has ended. runToolOffWindow adds a report that throws
 * on the worker after a stop, while runStoppableToolOffWindow leaves the polling to the engine.
 * Work on the GUI thread reports through toolRunProgress, which throttles, updates the window and
 * then checks the stop. Both ways depend on the same flag, window.stopRequested.
 */
#include "tools/run_progress.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "terrain/cancel_context.h"
#include "tools/off_window_calls.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Lives on the waiting caller's stack. The lock covers the two pending fields; error needs none,
// because it is written before done is set and read after the task has been waited for.
struct OffWindowShared {
    std::mutex lock;
    int pendingPercent = -1;
    std::string pendingMessage;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

} // namespace

void tarvikRunOffWindowThread(const OffWindowWork& work, const ToolProgress& progress, int intervalMs)
{
    OffWindowShared shared;
    QFuture<void> task = QtConcurrent::run(QThreadPool::globalInstance(), [&shared, &work] {
        const ToolProgress report = [&shared](int percent, const std::string& message) {
            std::lock_guard<std::mutex> guard(shared.lock);
            shared.pendingPercent = percent;
            shared.pendingMessage = message;
        };
        // Whatever is thrown is kept here, including ProcessingCancelled, which is no
        // std::exception. Nothing leaves the lambda early, so done is still set after a failure
        // and the waiting loop can end.
        try {
            if (!work)
                throw std::runtime_error("No work was given to the processing thread.");
            work(report);
        } catch (...) {
            shared.error = std::current_exception();
        }
        shared.done.exchange(true);
    });

    {
        QEventLoop loop;
        QTimer timer;
        timer.setInterval(intervalMs);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            int percent = -1;
            std::string message;
            {
                // The lock is released before progress runs, so a slow window update does not hold
                // up a worker that is reporting.
                std::lock_guard<std::mutex> guard(shared.lock);
                percent = shared.pendingPercent;
                message.swap(shared.pendingMessage);
                shared.pendingPercent = -1;
            }
            if (percent >= 0 && progress)
                progress(percent, message);
            if (shared.done.load())
                loop.quit();
        });
        timer.start();
        // Work that has already ended skips the loop, which would otherwise wait a whole interval
        // for the first tick to quit it.
        if (!shared.done.load())
            loop.exec(QEventLoop::AllEvents);
        timer.stop();
    }
    // The worker uses shared and work by reference, and done is raised while its lambda is still
    // running. The wait is therefore for the task itself, not just for the flag.
    task.waitForFinished();
    if (shared.error)
        std::rethrow_exception(shared.error);
}

// With lastPercent at 40, a report of 42 within 150 ms is held back and 43 passes. A first report
// of 0 passes because lastPercent starts at -100. A falling percentage has to wait for the time
// rule.
bool toolProgressForward(ToolProgressThrottle& state, int percent, std::chrono::steady_clock::time_point now)
{
    const bool forward = percent >= 100 || percent - state.lastPercent >= 3 ||
                         now - state.lastTime >= std::chrono::milliseconds(150);
    if (forward) {
        state.lastPercent = percent;
        state.lastTime = now;
    }
    return forward;
}

QString toolProgressStageLine(ToolProgressThrottle& state, const QString& tool, int percent, const QString& message)
{
    if (tool != QStringLiteral("Height Normalization") || message == state.lastStageMessage)
        return {};
    state.lastStageMessage = message;
    return QStringLiteral("Height Normalization stage [%1%]: %2").arg(percent).arg(message);
}

ToolRunContext::ToolRunContext(TarvikMainWindow& runWindow, QString toolName)
    : window(runWindow), tool(std::move(toolName))
{
}

void ToolRunContext::stopCheck() const
{
    if (window.stopRequested.load())
        throw ProcessingCancelled{};
}

// Captures the address of the flag, not the context, so the function may outlive the
// ToolRunContext but not the window.
std::function<void()> ToolRunContext::stopCheckFunction() const
{
    const std::atomic<bool>* flag = &window.stopRequested;
    return [flag] {
        if (flag->load())
            throw ProcessingCancelled{};
    };
}

void toolRunProgress(ToolRunContext& run, int percent, const std::string& message)
{
    if (toolProgressForward(run.throttle, percent, std::chrono::steady_clock::now())) {
        const QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
        run.window.setStatus(text, percent);
        run.window.reportToolProgress(run.tool, text, percent);
        const QString stage = toolProgressStageLine(run.throttle, run.tool, percent, text);
        if (!stage.isEmpty())
            run.window.appendLog(stage);
        // Lets a waiting click on Stop be handled now, so that the check below sees it within the
        // same call.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    run.stopCheck();
}

// A run can end in two ways here: the window's stop throws out of toolRunProgress, while
// `cancelled` makes the answer false. The context is held by reference and must outlive the
// returned callable.
ContinuingToolProgress continuingToolProgress(ToolRunContext& run, std::function<bool()> cancelled)
{
    return [&run, cancelled = std::move(cancelled)](int percent, const std::string& message) {
        toolRunProgress(run, percent, message);
        return !(cancelled && cancelled());
    };
}

CountedToolProgress countedToolProgress(ToolRunContext& run)
{
    return [&run](int done, int total, const std::string& message) {
        toolRunProgress(run, tarvikCountPercent(done, total), message);
    };
}

// Called from a timer handler inside a Qt event loop, and exceptions must not pass through Qt's
// event handling; hence the catch that swallows them.
ToolProgress toolRunProgressDisplay(TarvikMainWindow& window, const QString& tool)
{
    return [&window, tool](int percent, const std::string& message) noexcept {
        try {
            const QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
            window.setStatus(text, percent);
            window.reportToolProgress(tool, text, percent);
        } catch (...) {
        }
    };
}

// A stop thrown by the progress callable unwinds the engine on the worker, is stored there and
// rethrown on the calling thread. It passes the handler below untouched, since that catches
// std::exception.
void runToolOffWindow(ToolRunContext& run, const OffWindowWork& work)
{
    const std::function<void()> stop = run.stopCheckFunction();
    const std::atomic<bool>* flag = &run.window.stopRequested;
    try {
        tarvikRunOffWindowThread(
            [&work, stop, flag](const ToolProgress& report) {
                const ToolProgress progress = [&report, &stop](int percent, const std::string& message) {
                    if (!report)
                        throw std::bad_function_call();
                    report(percent, message);
                    stop();
                };
                // Kernels that poll the thread's cancel context (the mean
                // shift, the wavelet detection, contouring) see the Stop
                // action there, between their progress reports.
                CancelContext context;
                context.cancelled = [flag] { return flag->load(); };
                context.progress_callback = [&report](int percent, const std::string& message) {
                    report(percent, message);
                };
                const CancelContextScope scope(context);
                work(progress);
            },
            toolRunProgressDisplay(run.window, run.tool));
    } catch (const std::exception&) {
        // An engine that gave up because of the stop (its own cancel
        // exception, or a failure text wrapped around it) ends the run as
        // stopped, not as failed.
        if (flag->load())
            throw ProcessingCancelled{};
        throw;
    }
}

std::function<bool()> toolStopQuery(const ToolRunContext& run)
{
    const std::atomic<bool>* flag = &run.window.stopRequested;
    return [flag] { return flag->load(); };
}

void runStoppableToolOffWindow(ToolRunContext& run, const OffWindowWork& work)
{
    const std::atomic<bool>* flag = &run.window.stopRequested;
    tarvikRunOffWindowThread(
        [&work, flag](const ToolProgress& report) {
            CancelContext context;
            context.cancelled = [flag] { return flag->load(); };
            context.progress_callback = [&report](int percent, const std::string& message) {
                report(percent, message);
            };
            const CancelContextScope scope(context);
            work(report);
        },
        toolRunProgressDisplay(run.window, run.tool));
}

} // namespace tarvik
