/*
 * Runs a workflow in the GUI thread while a second thread minimises the editor and watches from
 * outside how the window behaves. The two threads share one structure: the GUI thread's timer
 * leaves ticks and window states in it, the watchdog adds samples and the whitest frame. A GUI
 * thread blocked by the run misses its ticks, which is how a stall shows. The samples are judged
 * only after the watchdog has been joined. The verdict also covers the metrics files the run had
 * to leave.
 */
#include "selfcheck/flow_run_minimise_check.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/tool_window_shelf.h"
#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/flow_display_check.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_shots.h"
#include "selfcheck/support/check_waits.h"
#include "selfcheck/support/native_window_probe.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Counted from the start of the run, so the minimise arrives while the workflow is at work.
constexpr qint64 kMinimiseAfterMs = 3000;
// Counted from the minimise; the end of the run stops the sampling earlier.
constexpr qint64 kSampleForMs = 25000;
constexpr qint64 kNotRespondingMs = 5000;

void processEventsFor(int ms)
{
    tarvikCheckPumpFor(ms);
}

// One look of the watchdog at the window, with the time in milliseconds on the shared clock.
// `white` stays 0 when no picture could be taken.
struct Sample {
    qint64 time = 0;
    bool iconic = false, visible = false, hung = false;
    double white = 0.0;
};

// What the GUI thread and the watchdog share.
struct Shared {
    // Started before the watchdog exists and only read from then on, so both threads measure on
    // the same scale.
    QElapsedTimer clock;
    std::atomic<bool> runStarted{false}, stop{false};
    // Stays -1 when the minimise was never sent.
    std::atomic<qint64> minimiseSent{-1};
    // The GUI thread's last event-loop tick and the editor's state as the
    // GUI thread last saw it (for platforms without native queries).
    std::atomic<qint64> lastTick{0};
    std::atomic<bool> guiIconic{false}, guiVisible{true};
    // Guards the samples and the worst frame while both threads run; the other shared fields are
    // atomic, apart from the clock.
    std::mutex mutex;
    std::vector<Sample> samples;
    // Below any real share, so the first captured frame is kept even when nothing in it is white.
    double worstWhite = -1.0;
    std::vector<std::uint32_t> worstFrame;
};

// Holds one run: the lines and the verdict pile up in the object, so a second run needs a new one.
class RunMinimiseCheck {
public:
    RunMinimiseCheck(TarvikMainWindow& window, const QString& input, const QString& workflow, const QString& folder)
        : window_(window), input_(input), workflow_(workflow), folder_(QDir(folder).absolutePath())
    {
    }

    bool run();

private:
    TarvikMainWindow& window_;
    QString input_, workflow_, folder_;
    QStringList lines_;
    bool passed_ = true;

    void record(bool ok, const QString& text)
    {
        lines_ << (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        passed_ = passed_ && ok;
    }
    // Opens, appends and closes for each step, so the last step reached is on disk even when the
    // run hangs or crashes. Entries of earlier runs stay in the file, and a file that cannot be
    // opened is passed over.
    void step(const QString& text) const
    {
        QFile file(QDir(folder_).filePath(QStringLiteral("run_minimise_steps.txt")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return;
        QTextStream(&file) << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) << ' ' << text << '\n';
    }
    // Each way out of run() ends here, so an early failure still leaves a result file with a
    // verdict line.
    bool finish()
    {
        lines_ << QStringLiteral("TARVIKFLOW RUN MINIMISE CHECK RESULT: %1")
                      .arg(passed_ ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
        const QString path = QDir(folder_).filePath(QStringLiteral("run_minimise_check.txt"));
        std::string error;
        if (!write_file_atomically(tarvikFsPath(path), (lines_.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                                   &error)) {
            write_log_line("ERROR", "The workflow run minimise check could not write " + path.toStdString() + ": " +
                                        error);
            return false;
        }
        return passed_;
    }
    // A folder becomes the list of its cloud files. Anything else, even a path that does not
    // exist, is handed on as it is and left for the opening step to judge.
    QStringList inputPaths() const
    {
        const QFileInfo info(input_);
        if (!info.isDir())
            return {input_};
        return tarvikCheckCloudFiles(input_);
    }
    void productLines();
};

// Runs in its own thread and must not call into widgets directly. The window number and the screen
// area are therefore fetched by the GUI thread beforehand, and the window's state comes from the
// probe or from the shared atomics.
void watchdog(Shared& shared, NativeWindowProbe* probe, unsigned long nativeWindow, QPointer<QWidget> editor,
              QRect area)
{
    using namespace std::chrono_literals;
    while (!shared.runStarted && !shared.stop)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(kMinimiseAfterMs));
    // A short run gets no minimise: one of 1 s plus the 1.5 s of waiting after it is over before
    // the 3 s are. The minimise time then stays -1 and the assertion on it fails.
    if (shared.stop)
        return;
    if (probe) {
        probe->minimise(nativeWindow);
    } else {
        // No window system to ask: the minimise waits in the GUI thread's
        // queue like any other window-system event.
        QWidget* target = editor.data();
        if (target)
            QMetaObject::invokeMethod(
                target,
                [editor] {
                    // Runs in the GUI thread some time later, when the window may be gone, hence
                    // the second test. Adding the flag keeps the other states, such as maximised.
                    if (editor)
                        editor->setWindowState(editor->windowState() | Qt::WindowMinimized);
                },
                Qt::QueuedConnection);
    }
    const qint64 sent = shared.clock.elapsed();
    shared.minimiseSent = sent;
    std::vector<std::uint32_t> frame;
    while (!shared.stop && shared.clock.elapsed() - sent < kSampleForMs) {
        Sample sample;
        sample.time = shared.clock.elapsed();
        bool native = false;
        if (probe)
            native = probe->state(nativeWindow, sample.iconic, sample.visible);
        // The fallback is what the GUI thread saw at its last tick, so it stands still while that
        // thread is blocked.
        if (!native) {
            sample.iconic = shared.guiIconic;
            sample.visible = shared.guiVisible;
        }
        // Judged by the age of the last tick: a tick at 4000 ms and a sample at 9200 ms are 5200
        // ms apart, so the window counts as hung.
        sample.hung = sample.time - shared.lastTick >= kNotRespondingMs;
        const bool captured = probe && probe->capture(area.x(), area.y(), area.width(), area.height(), frame);
        sample.white = captured ? tarvikWhiteShareOfFrame(frame, area.width(), area.height()) : 0.0;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.samples.push_back(sample);
            // The frame is copied because its buffer is used again for the next capture. Of
            // equally white frames the first is kept.
            if (captured && sample.white > shared.worstWhite) {
                shared.worstWhite = sample.white;
                shared.worstFrame = frame;
            }
        }
        // About 200 ms between samples, slept in slices so that a stop is noticed within one
        // slice.
        for (int i = 0; i < 10 && !shared.stop; ++i)
            std::this_thread::sleep_for(20ms);
    }
}

bool RunMinimiseCheck::run()
{
    QDir().mkpath(folder_);
    // Sends the products to the folder in which productLines() looks for them.
    window_.projectFolderPath = folder_;
    step(QStringLiteral("start"));
    window_.showMaximized();
    processEventsFor(300);
    step(QStringLiteral("main window shown"));

    const QStringList paths = inputPaths();
    if (paths.isEmpty() || !tarvikOpenPointCloudPaths(window_, paths, QFileInfo(input_).fileName(), true)) {
        record(false, QStringLiteral("the point cloud opens"));
        return finish();
    }
    step(QStringLiteral("point cloud opened (%1 file(s))").arg(paths.size()));
    window_.showWorkflowEditor();
    step(QStringLiteral("TarvikFlow shown"));
    processEventsFor(400);
    step(QStringLiteral("pumped"));
    TarvikFlowEditor* editor = window_.workflowEditor;
    // Falls back to the editor's top-level window when it has no workflow window of its own.
    QWidget* editorWindow = window_.workflowWindow ? window_.workflowWindow : (editor ? editor->window() : nullptr);
    if (!editor || !editorWindow || !editor->loadFromFile(workflow_)) {
        record(false, QStringLiteral("the workflow loads"));
        return finish();
    }
    step(QStringLiteral("workflow loaded"));
    // A folder stored in the workflow could lead products away from the project folder, where they
    // are looked for afterwards.
    for (WorkflowNode& node : editor->graph.nodes)
        node.output_directory.clear();
    processEventsFor(400);

    // The native side: on X11 the watchdog asks the window system itself, so
    // a GUI thread blocked in the run is still observed.
    std::unique_ptr<NativeWindowProbe> probe;
    if (QGuiApplication::platformName() == QStringLiteral("xcb"))
        probe = NativeWindowProbe::open();
    // winId() creates the native window if need be and belongs in the GUI thread, so it is called
    // before the watchdog starts.
    const unsigned long nativeWindow = static_cast<unsigned long>(editorWindow->winId());
    const QRect area = editorWindow->frameGeometry();

    Shared shared;
    shared.clock.start();
    // Set before the thread starts, together with the window state, so that samples taken before
    // the first tick have something to go by.
    shared.lastTick = shared.clock.elapsed();
    shared.guiVisible = editorWindow->isVisible();
    shared.guiIconic = editorWindow->isMinimized();
    // The thread uses `shared` and the probe by reference and pointer. Both live until the end of
    // this function, so it must not be left before the join below.
    std::thread thread(watchdog, std::ref(shared), probe.get(), nativeWindow, QPointer<QWidget>(editorWindow), area);

    qint64 longestStall = 0, stallEnd = 0;
    QString lastState;
    QStringList states;
    QPointer<QWidget> guarded(editorWindow);
    auto sampler = std::make_unique<QTimer>();
    // Fires only while the GUI thread handles events. The gap between two calls is thus about 50
    // ms in a responsive window and as long as the stall in a blocked one.
    QObject::connect(sampler.get(), &QTimer::timeout, [&] {
        const qint64 t = shared.clock.elapsed();
        if (guarded) {
            const bool shelved = window_.toolWindowShelf && window_.toolWindowShelf->isShelved(guarded);
            shared.guiVisible = guarded->isVisible();
            shared.guiIconic = guarded->isMinimized();
            const QString text = QStringLiteral("vis=%1 min=%2 shelf=%3 state=%4")
                                     .arg(guarded->isVisible() ? 1 : 0)
                                     .arg(guarded->isMinimized() ? 1 : 0)
                                     .arg(shelved ? 1 : 0)
                                     .arg(static_cast<int>(guarded->windowState()));
            // Only changes are noted, which keeps the result file short.
            if (text != lastState) {
                states << QStringLiteral("%1 ms: %2").arg(t).arg(text);
                lastState = text;
            }
        }
        // Compared before the tick is renewed: after a tick at 1000 ms, the next at 3400 ms
        // records a stall of 2400 ms that ended at 3400.
        if (t - shared.lastTick > longestStall) {
            longestStall = t - shared.lastTick;
            stallEnd = t;
        }
        shared.lastTick = t;
    });
    auto answerer = std::make_unique<QTimer>();
    QObject::connect(answerer.get(), &QTimer::timeout, [] { tarvikCheckDismissMessageBoxes(); });
    sampler->start(50);
    answerer->start(300);

    // Set last, with both timers running, so that the watchdog's countdown starts with the run.
    shared.runStarted = true;
    const qint64 runStart = shared.clock.elapsed();
    step(QStringLiteral("run starting"));
    tarvikRunTarvikFlow(window_);
    window_.waitWhileBusy();
    step(QStringLiteral("run finished"));
    const qint64 runEnd = shared.clock.elapsed();
    // The sampler needs another tick to measure a stall that lasted until the end of the run, and
    // a waiting minimise needs the event loop to take effect.
    processEventsFor(1500);
    shared.stop = true;
    // Once the thread is joined nobody else writes the samples, so they are read below without the
    // lock.
    thread.join();
    sampler->stop();
    answerer->stop();

    const qint64 sent = shared.minimiseSent;
    bool hung = false;
    qint64 wentAway = -1;
    double worst = 0.0;
    for (const Sample& s : shared.samples) {
        hung = hung || s.hung;
        // The first sample in which the window is iconic or hidden gives the delay; -1 means that
        // it never went away.
        if (wentAway < 0 && sent >= 0 && s.time >= sent && (s.iconic || !s.visible))
            wentAway = s.time - sent;
        worst = std::max(worst, s.white);
    }
    lines_ << QStringLiteral("INFO minimise sent at %1 ms").arg(sent);
    QString before;
    for (const Sample& s : shared.samples) {
        const QString text = QStringLiteral("iconic=%1 visible=%2 hung=%3 white=%4")
                                 .arg(s.iconic ? 1 : 0)
                                 .arg(s.visible ? 1 : 0)
                                 .arg(s.hung ? 1 : 0)
                                 .arg(QString::number(s.white, 'f', 2));
        // Equal neighbours are folded into one line. The white share is rounded to two decimals
        // first, so tiny changes add none.
        if (text != before)
            lines_ << QStringLiteral("NATIVE %1 ms: %2").arg(s.time).arg(text);
        before = text;
    }
    for (const QString& state : states)
        lines_ << QStringLiteral("QT ") + state;
    const int width = area.width(), height = area.height();
    if (!shared.worstFrame.empty() && width > 0 && height > 0) {
        // This image only borrows the frame's memory, with four bytes per pixel and no padding
        // between rows. copy() gives the saved picture pixels of its own.
        QImage frame(reinterpret_cast<const uchar*>(shared.worstFrame.data()), width, height, width * 4,
                     QImage::Format_RGB32);
        tarvikCheckSaveImage(frame.copy(), QDir(folder_).filePath(QStringLiteral("run_minimise_worst_frame.png")));
    }
    const bool captures = probe != nullptr;
    lines_ << QStringLiteral("INFO run took %1 s | minimise sent %2 s after the run started | longest UI stall %3 ms "
                             "(at %4 s) | editor went away %5 ms after the click | worst white share %6 | Windows "
                             "marked it not responding: %7 | samples %8")
                  .arg(QString::number((runEnd - runStart) / 1000.0, 'f', 1),
                       QString::number((sent - runStart) / 1000.0, 'f', 1))
                  .arg(longestStall)
                  .arg(QString::number((stallEnd - runStart) / 1000.0, 'f', 1))
                  .arg(wentAway)
                  .arg(QString::number(worst, 'f', 3), hung ? QStringLiteral("yes") : QStringLiteral("no"))
                  .arg(shared.samples.size());

    // The lower bound turns down -1, which would otherwise pass as a very fast minimise.
    record(wentAway >= 0 && wentAway <= 1000,
           QStringLiteral("the running editor minimises within 1 s of the click (%1 ms)").arg(wentAway));
    productLines();
    // Without a screen to read, whiteness is not measured: that is no pass.
    record(captures && worst < 0.5,
           captures ? QStringLiteral("the editor never turns into a blank white window while the workflow runs "
                                     "(worst %1)")
                          .arg(QString::number(worst, 'f', 3))
                    : QStringLiteral("the editor never turns into a blank white window while the workflow runs "
                                     "(worst not measured: this window system gives no screen capture)"));
    record(longestStall < kNotRespondingMs,
           QStringLiteral("the window never stops responding long enough for Windows to mark it Not Responding and "
                          "paint it white (5 s): longest UI stall %1 ms")
               .arg(longestStall));
    return finish();
}

// Asserts only for metrics nodes that are present and enabled; a workflow without them adds no
// line here.
void RunMinimiseCheck::productLines()
{
    bool cloudMetrics = false, gridMetrics = false;
    if (TarvikFlowEditor* editor = window_.workflowEditor)
        for (const WorkflowNode& node : editor->graph.nodes) {
            cloudMetrics = cloudMetrics || (node.enabled && node.type == WorkflowTaskType::CloudMetrics);
            gridMetrics = gridMetrics || (node.enabled && node.type == WorkflowTaskType::GridMetrics);
        }
    const QDir products(QDir(folder_).filePath(QStringLiteral("TarvikFlow/Products")));
    if (cloudMetrics) {
        qulonglong rows = 0, withPoints = 0, sum = 0;
        QFile file(products.filePath(QStringLiteral("CloudMetrics/cloud_metrics.csv")));
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QTextStream in(&file);
            const QStringList header = in.readLine().split(QLatin1Char(','));
            // The column is found by name, so its position may change. If it is missing the index
            // is -1, no row is read and the assertion on the rows fails.
            const qsizetype column = header.indexOf(QStringLiteral("point_count"));
            while (column >= 0 && !in.atEnd()) {
                const QStringList fields = in.readLine().split(QLatin1Char(','));
                // Skips lines too short to hold the column, such as an empty last one.
                if (fields.size() <= column)
                    continue;
                ++rows;
                // Text that is no whole number reads as 0, so "12.0" counts as a plot without
                // points.
                const qulonglong count = fields[column].trimmed().toULongLong();
                if (count != 0)
                    ++withPoints;
                sum += count;
            }
        }
        // A file that is missing or has no rows would satisfy the equality with 0 of 0, hence the
        // first condition.
        record(rows > 0 && withPoints == rows,
               QStringLiteral("Cloud metrics gives every plot its points (%1 of %2 plots, %3 points)")
                   .arg(withPoints)
                   .arg(rows)
                   .arg(sum));
    }
    if (gridMetrics)
        record(QFileInfo::exists(products.filePath(QStringLiteral("GridMetrics/grid_metrics.csv"))),
               QStringLiteral("Grid metrics wrote grid_metrics.csv"));
}

} // namespace

double tarvikWhiteShareOfFrame(const std::vector<std::uint32_t>& pixels, int width, int height)
{
    // The columns run from 10 to width - 11, so at least 21 are needed. A buffer smaller than the
    // frame also gives 0 instead of being read past its end.
    if (width <= 20 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return 0.0;
    long samples = 0, white = 0;
    // Leaves out the top 40 rows and a margin of 10 at the other sides, and takes every sixth
    // pixel both ways. A frame of 100 by 100 gives 14 columns and 9 rows, so 126 samples.
    for (int y = 40; y < height - 10; y += 6)
        for (int x = 10; x <= width - 11; x += 6) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x)];
            ++samples;
            // All three channels must exceed 235, so very light grey counts as white while a
            // bright colour with one darker channel does not.
            if (((p >> 16) & 0xff) > 235 && ((p >> 8) & 0xff) > 235 && (p & 0xff) > 235)
                ++white;
        }
    // A frame of 50 rows or fewer has no row to sample, and the test avoids dividing by zero.
    return samples == 0 ? 0.0 : static_cast<double>(white) / static_cast<double>(samples);
}

bool tarvikRunFlowRunMinimiseCheck(TarvikMainWindow& window, const QString& input, const QString& workflow,
                                   const QString& outputFolder)
{
    RunMinimiseCheck check(window, input, workflow, outputFolder);
    return check.run();
}

} // namespace tarvik
