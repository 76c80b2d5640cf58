#pragma once
// Progress of one tool run and the runner that moves engine work off the GUI
// thread. The GUI thread waits in a local event loop while the work runs, so
// the window stays usable; progress crosses threads as the newest pending
// report only, never queued, and the GUI never waits on a lock a worker holds
// for longer than a copy of that report.

#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// Ends a tool run that the user stopped. Deliberately outside the std::exception
// family, so engine code that catches std::exception cannot swallow a stop.
struct ProcessingCancelled {};

using ToolProgress = std::function<void(int percent, const std::string& message)>;
using ContinuingToolProgress = std::function<bool(int percent, const std::string& message)>;
using CountedToolProgress = std::function<void(int done, int total, const std::string& message)>;
using OffWindowWork = std::function<void(const ToolProgress& progress)>;

// Runs `work` on Qt's global thread pool while the calling (GUI) thread runs a
// local event loop. Every `intervalMs` the latest report of the work is handed
// to `progress` on the calling thread (`progress` may be empty). Returns when
// the work has ended and rethrows whatever it threw.
void tarvikRunOffWindowThread(const OffWindowWork& work, const ToolProgress& progress, int intervalMs = 100);

// Throttle state of one run's progress reporter.
struct ToolProgressThrottle {
    int lastPercent = -100;
    std::chrono::steady_clock::time_point lastTime = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    QString lastStageMessage;
};

// Whether a report reaches the window: always at 100 %, on a rise of at least
// 3 points, or 150 ms after the last forwarded report. Records the forward.
bool toolProgressForward(ToolProgressThrottle& state, int percent, std::chrono::steady_clock::time_point now);

// Height normalisation logs each new stage once; answers the line to log, or
// an empty text when the message equals the last logged one.
QString toolProgressStageLine(ToolProgressThrottle& state, const QString& tool, int percent, const QString& message);

// Shared by the run frame and every tool body of one run.
struct ToolRunContext {
    ToolRunContext(TarvikMainWindow& window, QString tool);

    TarvikMainWindow& window;
    QString tool;
    ToolProgressThrottle throttle;
    bool isDtmAnalysisTool = false;
    // The run's two flags as the frame received them; the dialog pieces read them.
    bool interactive = false;
    bool useCheckedInputs = false;
    // Input page of the tool dialog.
    bool inputPageAdded = false;
    QStringList checkedInputs;
    // The checked sources of a tool that reads them from their files while
    // only a display sample of them is resident (Merge Point Clouds of a
    // collection read from disk), in source order; empty means every source.
    std::vector<std::filesystem::path> checkedSourceFiles;
    int dtmSource = 0; // 0 loaded DTM, 1 GeoTIFF file
    QString dtmPath;
    // True once the user cancelled the tool dialog: the run never started.
    bool dialogCancelled = false;
    // Output group of the tool dialog.
    bool saveOutput = false;
    QString outputPath;

    // Resolves the checked input paths into a source subset (the input page
    // calls it); false after telling the user why.
    std::function<bool(const QStringList&)> resolveCheckedInputs;

    // Throws ProcessingCancelled once the window's stop flag is raised. Safe
    // to call on a worker thread.
    void stopCheck() const;
    std::function<void()> stopCheckFunction() const;
};

// The run's progress reporter; GUI thread only (it processes pending events).
// Throws ProcessingCancelled when a stop was requested, forwarded or not.
void toolRunProgress(ToolRunContext& run, int percent, const std::string& message);

// Adapters for engines with other progress shapes. `cancelled` may be empty.
ContinuingToolProgress continuingToolProgress(ToolRunContext& run, std::function<bool()> cancelled = {});
CountedToolProgress countedToolProgress(ToolRunContext& run);

// The GUI-side callable for tarvikRunOffWindowThread: status text and tool
// progress; never throws.
ToolProgress toolRunProgressDisplay(TarvikMainWindow& window, const QString& tool);

// Runs one engine call off the window: the engine's progress is stored for the
// GUI and followed by the run's stop check on the worker.
void runToolOffWindow(ToolRunContext& run, const OffWindowWork& work);

// The window's stop as a query an engine polls itself (thread-safe, never
// throws).
std::function<bool()> toolStopQuery(const ToolRunContext& run);

// Runs one engine call that polls toolStopQuery itself off the window: its
// progress is stored for the GUI and never throws, so a stop never unwinds
// through the engine or its threads. The caller checks the stop once the call
// has returned, on the calling thread.
void runStoppableToolOffWindow(ToolRunContext& run, const OffWindowWork& work);

} // namespace tarvik
