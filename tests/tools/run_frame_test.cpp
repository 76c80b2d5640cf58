// The tool run frame and its progress: the runner that moves work off the GUI
// thread, the progress throttle, the full-data guard, dispatch and the
// failure handlers, on a window started offscreen.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "scene/scene_model.h"
#include "pointcloud/las_export.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/geotiff_writer.h"
#include "tools/delegated_tools.h"
#include "tools/tool_output.h"
#include "tools/run_frame.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Drives the tool run frame on a real window and checks what a run leaves behind. A test sets up a
// scene through the fixture, registers a small body for a tool kind and starts the tool by name
// with tarvikExecuteProcessingTool. It then reads the collected log lines, the status bar, the
// answered message boxes and the scene to see which path the run took. Two tests at the top call
// the worker-thread runner, the throttle and the progress functions directly. Registered bodies
// live outside the window and capture test locals by reference, so the fixture clears them when it
// ends. Answers to modal boxes must be queued before the call that opens them, because that call
// blocks.
struct RunFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    RunFixture()
    {
        // The window borrows this action and does not own it. It starts disabled, so a later check
        // that it is disabled means either that the run never enabled it or that the frame
        // switched it off again.
        window.stopAction = &stop;
        stop.setEnabled(false);
        window.logListener = [this](const QString& m) { log.append(m); };
    }
    ~RunFixture()
    {
        // The registry takes no window argument and outlasts the fixture. A body left in it would
        // still hold references to locals of a finished test.
        tarvikClearToolBodies();
        // Members are destroyed in reverse order, so the action goes before the window. Clearing
        // the pointer keeps the window's own teardown from reaching a destroyed action.
        window.stopAction = nullptr;
    }
    void residentCloud(std::size_t resident, std::uint64_t source, int files = 1)
    {
        // The guard compares these two counts. With 10 and 20 the cloud is partly resident and a
        // tool that needs full data would have to load; with 100 and 100 it is complete and no
        // load is needed.
        window.sceneModel->points.assign(resident, Point{});
        window.sceneModel->point_total = source;
        window.sceneModel->source_paths.clear();
        // The paths point at nothing, so a test using them cannot pass by quietly reading a file.
        // The tests that expect no load also check that the point count is unchanged.
        for (int i = 0; i < files; ++i)
            window.sceneModel->source_paths.emplace_back("/nonexistent/tile_" + std::to_string(i) + ".laz");
    }
    QStringList linesStarting(const QString& head) const
    {
        // Matches keep the order of the log, which lets a test use last() to ask which run ended
        // last.
        QStringList out;
        for (const QString& l : log)
            if (l.startsWith(head))
                out.append(l);
        return out;
    }
};

TEST(OffWindowRunner, DeliversNewestReportAndRethrows)
{
    std::vector<int> seen;
    const Qt::HANDLE gui = QThread::currentThreadId();
    Qt::HANDLE worker = nullptr;
    Qt::HANDLE callback = nullptr;
    // The three reports are made while the GUI thread is held in a queued
    // call, so no progress tick can fall between them even when a loaded
    // machine stalls the worker: only the newest may arrive.
    std::atomic<bool> guiHeld{false};
    std::atomic<bool> reported{false};
    QObject context;
    // The test starts no event loop itself, so this timer can fire only while the runner processes
    // GUI events as it waits for the worker. Both flags are atomic because the two threads read
    // and write them at the same time.
    QTimer::singleShot(0, &context, [&] {
        guiHeld = true;
        // The wait is bounded at 20000 sleeps of 1 ms, at least 20 seconds, so a broken runner
        // makes the test fail instead of hanging it.
        for (int i = 0; i < 20000 && !reported; ++i)
            std::this_thread::sleep_for(1ms);
    });
    tarvikRunOffWindowThread(
        [&](const ToolProgress& report) {
            worker = QThread::currentThreadId();
            for (int i = 0; i < 20000 && !guiHeld; ++i)
                std::this_thread::sleep_for(1ms);
            report(10, "a");
            report(20, "b");
            report(30, "c");
            // Set after the third report, this releases the GUI thread. Setting it earlier would
            // let a progress tick fall between two reports and deliver 10 or 20 as well.
            reported = true;
            // Keeps the work alive after the last report, so a progress tick has time to deliver
            // it while the worker is still running.
            std::this_thread::sleep_for(250ms);
        },
        [&](int p, const std::string& m) {
            callback = QThread::currentThreadId();
            seen.push_back(p);
            EXPECT_EQ(m, "c");
        });
    // The reports 10 and 20 are overwritten before the GUI thread is free, so 30 is the one value
    // delivered. The thread ids then show that the work left the GUI thread while the callback
    // stayed on it.
    EXPECT_EQ(seen, std::vector<int>{30});
    EXPECT_NE(worker, gui);
    EXPECT_EQ(callback, gui);

    // An error of the work comes back unchanged after the worker has ended.
    try {
        tarvikRunOffWindowThread([](const ToolProgress&) { throw std::runtime_error("boom"); }, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // Empty progress callable: reports are discarded, the work still runs.
    bool ran = false;
    tarvikRunOffWindowThread([&](const ToolProgress& r) { r(50, "x"); ran = true; }, {});
    EXPECT_TRUE(ran);
    // Calling an empty std::function throws std::bad_function_call, which is not a
    // std::runtime_error. The runner therefore has to check for empty work itself to satisfy this
    // line.
    EXPECT_THROW(tarvikRunOffWindowThread({}, {}), std::runtime_error);
}

TEST(ToolProgress, ThrottleStageLogAndStop)
{
    ToolProgressThrottle t;
    // One fixed time is passed to the calls below, so elapsed time cannot be what lets a value
    // through until 150 ms are added on purpose.
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> forwarded;
    // The first value passes. After 5, the values 6 and 7 are one and two steps ahead and are held
    // back, and 8 is three steps ahead and passes.
    for (int p : {5, 6, 7, 8})
        if (toolProgressForward(t, p, now))
            forwarded.push_back(p);
    EXPECT_EQ(forwarded, (std::vector<int>{5, 8}));
    EXPECT_TRUE(toolProgressForward(t, 100, now));
    EXPECT_FALSE(toolProgressForward(t, 50, now)); // falling alone never forwards
    // The same falling value that was refused a line earlier passes once 150 ms have gone by, so a
    // display that restarts at a lower percentage still catches up.
    EXPECT_TRUE(toolProgressForward(t, 50, now + 150ms));

    // A fresh throttle, so the stage text starts out unset. The first text gives a line; a higher
    // percentage with the same text gives none, and neither does the later call for DTM with a
    // different text.
    ToolProgressThrottle s;
    const QString tool = QStringLiteral("Height Normalization");
    EXPECT_EQ(toolProgressStageLine(s, tool, 10, QStringLiteral("gridding")),
              QStringLiteral("Height Normalization stage [10%]: gridding"));
    EXPECT_TRUE(toolProgressStageLine(s, tool, 40, QStringLiteral("gridding")).isEmpty());
    EXPECT_TRUE(toolProgressStageLine(s, QStringLiteral("DTM"), 40, QStringLiteral("other")).isEmpty());

    RunFixture f;
    ToolRunContext run(f.window, tool);
    toolRunProgress(run, 10, "stage one");
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Height Normalization: stage one"));
    EXPECT_EQ(f.linesStarting(QStringLiteral("Height Normalization stage")).size(), 1);
    // 11 is one step past 10, too small an advance for the throttle to forward. The exception
    // shows that the stop check does not wait for a report that gets through.
    f.window.stopRequested.store(true);
    EXPECT_THROW(toolRunProgress(run, 11, "throttled"), ProcessingCancelled);
    // The flag has to be cleared first, or the next report would throw as well. The counted form
    // takes a done count and a total, here 50 of 100, which shows as 50 percent.
    f.window.stopRequested.store(false);
    countedToolProgress(run)(50, 100, "counted");
    EXPECT_EQ(f.window.statusProgress->value(), 50);
}

TEST(ToolRunFrame, StartLineAndDispatchTable)
{
    // Facts that are not set here, such as streaming, normalized and the CHM size, are printed as
    // zeros and not left out, so the line has the same fields whatever the scene holds.
    ToolStartFacts f;
    f.tool = QStringLiteral("Foo");
    f.residentPoints = 1000;
    f.sourcePoints = 1000;
    f.files = 1;
    f.dtmCols = 3;
    f.dtmRows = 4;
    f.logPath = QStringLiteral("/tmp/log.txt");
    EXPECT_EQ(tarvikToolStartLine(f),
              QStringLiteral("TOOL START | name=Foo | interactive=0 | resident_points=1000 | source_points=1000 | "
                             "files=1 | streaming=0 | normalized=0 | DTM=3x4 | CHM=0x0 | approx_point_memory_mb=0.0 | "
                             "log=/tmp/log.txt"));
    EXPECT_EQ(tarvikToolKind(QStringLiteral("Contours")), ToolKind::Contours);
    EXPECT_EQ(tarvikToolKind(QStringLiteral("Slope")), ToolKind::DtmAnalysis);
    // Crown Delineation shares its kind with tree detection, so a body registered for that kind
    // also serves this name. A rule that must tell the two apart has to look at the name.
    EXPECT_EQ(tarvikToolKind(QStringLiteral("Crown Delineation")), ToolKind::TreeDetection);
    // Names are matched with their exact case, so a lower-case name is unknown and would be
    // treated as an unconnected tool.
    EXPECT_EQ(tarvikToolKind(QStringLiteral("dtm")), ToolKind::Unknown);
    EXPECT_TRUE(tarvikIsDtmAnalysisTool(QStringLiteral("Terrain Position / Landforms")));

    struct Case {
        FullDataGuardInput in;
        FullDataDecision want;
    };
    // Columns are three flags, then resident points, source points and source files. The limit is
    // inclusive: 30,000,000 source points are loaded and one more is refused. A partly resident
    // cloud without source files is refused because there is nothing to load from, and equal
    // counts need no load. The last three rows set one flag at a time on counts of 1000 and 2000,
    // and any one of them is enough to skip the guard.
    const Case cases[] = {
        {{false, false, false, 1000, 30'000'001, 1}, FullDataDecision::Refuse},
        {{false, false, false, 1000, 30'000'000, 1}, FullDataDecision::Load},
        {{false, false, false, 1000, 2000, 0}, FullDataDecision::Refuse},
        {{false, false, false, 1000, 1000, 1}, FullDataDecision::Skip},
        {{true, false, false, 1000, 2000, 1}, FullDataDecision::Skip},
        {{false, true, false, 1000, 2000, 1}, FullDataDecision::Skip},
        {{false, false, true, 1000, 2000, 1}, FullDataDecision::Skip},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFullDataDecision(c.in), c.want);
}

TEST(ToolRunFrame, UnconnectedToolWarnsAndNeverStarts)
{
    RunFixture f;
    // Equal counts keep the full-data guard out of the way, so the missing connection is the
    // reason for the refusal.
    f.residentCloud(1000, 1000);
    test::ModalAnswerer answer;
    // The box is modal and blocks the call below, so its answer has to be waiting before the tool
    // starts.
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Foo"), false, false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Foo"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("This tool is not yet connected to the Qt controller."));
    // Nothing ran: neither a start nor an end line, and the status bar does
    // not stay at "Preparing".
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL START")).isEmpty());
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL END")).isEmpty());
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Ready"));
    EXPECT_FALSE(f.stop.isEnabled());

    // An unknown name on a partly resident cloud is refused without loading.
    f.log.clear();
    // With 10 of 20 points resident and one source file, a known tool would go on to a load. The
    // absence of FULL-DATA lines shows that the name is checked before the guard.
    f.residentCloud(10, 20);
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Foo"), false, false));
    EXPECT_TRUE(f.linesStarting(QStringLiteral("FULL-DATA")).isEmpty());
    EXPECT_EQ(f.window.sceneModel->points.size(), 10u);
}

TEST(ToolRunFrame, ClipWithoutItsDialogChangesNothing)
{
    RunFixture f;
    f.residentCloud(10, 20);
    QtSceneModel& scene = *f.window.sceneModel;
    // Two by two cells with four values make a usable grid. The grid, the tree ids and the ground
    // mask stand for products that a reload of the cloud would make stale, so their survival shows
    // that none took place.
    scene.dtm.cols = 2;
    scene.dtm.rows = 2;
    scene.dtm.values.assign(4, 1.0f);
    scene.pointTreeIds.assign(10, 7);
    scene.groundMask.assign(10, 1);
    // The tool's body is registered but the window has no clip dialog hook. The run must therefore
    // stop with the same message as an unknown tool, before it touches the partly resident cloud.
    tarvikRegisterDelegatedToolBodies();
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Clip Point Cloud"), true, false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("This tool is not yet connected to the Qt controller."));
    EXPECT_TRUE(f.linesStarting(QStringLiteral("FULL-DATA")).isEmpty());
    // The short prefix covers start and end lines together: a refused clip does not count as a
    // run.
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL")).isEmpty());
    EXPECT_EQ(scene.points.size(), 10u);
    EXPECT_TRUE(scene.dtm.usable());
    EXPECT_EQ(scene.pointTreeIds.size(), 10u);
    EXPECT_EQ(scene.groundMask.size(), 10u);
    EXPECT_FALSE(f.stop.isEnabled());
}

// The clip reads files: opening and cancelling its dialog on a partly
// resident cloud loads nothing and keeps the derived products.
TEST(ToolRunFrame, ACancelledClipKeepsAPartlyResidentCloudAsItWas)
{
    RunFixture f;
    f.residentCloud(10, 20);
    QtSceneModel& scene = *f.window.sceneModel;
    scene.dtm.cols = 2;
    scene.dtm.rows = 2;
    scene.dtm.values.assign(4, 1.0f);
    scene.pointTreeIds.assign(10, 7);
    tarvikRegisterDelegatedToolBodies();
    std::size_t residentAtDialog = 0;
    // Stands in for the clip dialog: it notes how many points are resident at the moment the
    // dialog would open, and returning false is a cancel. A load made before the dialog would show
    // up here as a count other than 10.
    f.window.showClipToolHook = [&] {
        residentAtDialog = scene.points.size();
        return false;
    };
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Clip Point Cloud"), true, false));
    EXPECT_EQ(residentAtDialog, 10u);
    EXPECT_TRUE(f.linesStarting(QStringLiteral("FULL-DATA")).isEmpty());
    EXPECT_EQ(scene.points.size(), 10u);
    EXPECT_TRUE(scene.dtm.usable());
    EXPECT_EQ(scene.pointTreeIds.size(), 10u);
    EXPECT_FALSE(f.stop.isEnabled());
}

TEST(ToolRunFrame, PreconditionAndCanopyGap)
{
    RunFixture f;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // The scene is still empty, with neither points nor a DTM, so the precondition fails before a
    // body is looked for; none is registered yet.
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("DTM"), false, false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Open a LAS/LAZ point cloud, or load a DTM for DTM Analysis "
                                                    "tools, before running this tool."));

    // A DTM-analysis tool with a DTM and no points passes and skips the guard.
    f.window.sceneModel->dtm.cols = 2;
    f.window.sceneModel->dtm.rows = 2;
    f.window.sceneModel->dtm.values.assign(4, 1.0f);
    // No resident points, 500 source points and no source files would make the guard refuse. The
    // run passes only because a DTM-analysis tool works on the grid and is exempt.
    f.window.sceneModel->point_total = 500;
    bool ran = false;
    tarvikRegisterToolBody(ToolKind::DtmAnalysis, [&](ToolRunContext& run, bool, bool) {
        // The flag is copied from the run context, so it becomes true only if the body ran and the
        // frame had recognised Slope as a DTM-analysis tool.
        ran = run.isDtmAnalysisTool;
        return true;
    });
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Slope"), false, false));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(f.linesStarting(QStringLiteral("FULL-DATA")).isEmpty());

    f.log.clear();
    f.residentCloud(10, 10);
    // Canopy Gap runs its body and reports success, yet the frame writes no start line for it. The
    // log was cleared above so that the Slope run cannot disturb this check.
    tarvikRegisterToolBody(ToolKind::CanopyGap, [](ToolRunContext&, bool, bool) { return true; });
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Canopy Gap"), false, false));
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL START")).isEmpty());
}

TEST(ToolRunFrame, GuardRefusesAboveLimit)
{
    RunFixture f;
    // One point above the limit. No body is registered for Ground Filtering, and none is needed,
    // because the guard ends the run first.
    f.residentCloud(1000, 30'000'001);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Ground Filtering"), false, false));
    // The estimate agrees with 48 bytes a point: 30,000,001 x 48 = 1,440,000,048 bytes, and
    // divided by 1,048,576 that is 1373.3.
    EXPECT_EQ(f.linesStarting(QStringLiteral("FULL-DATA REQUIRED")),
              QStringList{QStringLiteral("FULL-DATA REQUIRED | tool=Ground Filtering | resident=1000 | "
                                         "source=30000001 | estimated_compact_point_memory_mb=1373.3")});
    EXPECT_EQ(f.linesStarting(QStringLiteral("PROCESSING BLOCKED")),
              QStringList{QStringLiteral("PROCESSING BLOCKED: full source is not resident. No reduced processing "
                                         "allowed. Use Catalog. tool=Ground Filtering | source=30000001")});
    // The head and the tail of the end line are compared separately, which leaves the fields
    // between them open.
    const QStringList end = f.linesStarting(QStringLiteral("TOOL END | name=Ground Filtering | success=0 |"));
    ASSERT_EQ(end.size(), 1);
    EXPECT_TRUE(end[0].endsWith(QStringLiteral("| status=Ground Filtering requires Catalog")));
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Failed: Ground Filtering requires Catalog"));
    EXPECT_FALSE(f.stop.isEnabled());
}

TEST(ToolRunFrame, FailureHandlers)
{
    RunFixture f;
    f.residentCloud(100, 100);
    struct Case {
        std::function<void()> fail;
        QString logLine;
        QString boxStart;
        bool endLine;
    };
    const QString tool = QStringLiteral("Grid Metrics");
    // One case for each kind of throw. std::bad_alloc is itself a std::exception, so its handler
    // has to come before the general one or the memory message would never appear. The thrown int
    // is no std::exception and reaches the catch-all.
    const Case cases[] = {
        {[] { throw std::runtime_error("x"); }, QStringLiteral("FATAL Grid Metrics exception: x"),
         QStringLiteral("Grid Metrics failed safely: x\n\nDiagnostic log: "), true},
        {[] { throw std::bad_alloc(); },
         QStringLiteral("FATAL Grid Metrics: insufficient memory while preparing or processing the dataset"),
         QStringLiteral("Grid Metrics could not allocate enough memory."), true},
        {[] { throw 7; }, QStringLiteral("FATAL Grid Metrics: unknown exception"),
         QStringLiteral("Grid Metrics failed safely because of an unexpected"), true},
    };
    for (const Case& c : cases) {
        f.log.clear();
        // Registering again for the same kind replaces the body of the previous case. The
        // reference to the case stays valid because the body runs within this pass of the loop.
        tarvikRegisterToolBody(ToolKind::GridMetrics, [&](ToolRunContext&, bool, bool) -> bool {
            c.fail();
            return true;
        });
        // A new answerer for each case keeps its list of seen boxes at one entry.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, tool, false, false));
        EXPECT_TRUE(f.log.contains(c.logLine)) << c.logLine.toStdString();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(answer.seen()[0].text.startsWith(c.boxStart)) << answer.seen()[0].text.toStdString();
        EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Grid Metrics | success=0")).size(), 1);
        // The end line need not be the last one in the log, so the status is accepted either on
        // the last line or on the first TOOL END line.
        EXPECT_TRUE(f.log.last().endsWith(QStringLiteral("status=Grid Metrics failed")) ||
                    f.linesStarting(QStringLiteral("TOOL END"))[0].endsWith(QStringLiteral("status=Grid Metrics failed")));
        EXPECT_FALSE(f.stop.isEnabled());
    }
}

TEST(ToolRunFrame, StopEndsTheRunWithItsEndLine)
{
    RunFixture f;
    f.residentCloud(100, 100);
    bool stopWasEnabled = false;
    tarvikRegisterToolBody(ToolKind::Dtm, [&](ToolRunContext& run, bool, bool) -> bool {
        stopWasEnabled = f.stop.isEnabled();
        // A stop raised while the work runs off the window ends it at its
        // next progress report.
        runToolOffWindow(run, [&](const ToolProgress& report) {
            report(10, "working");
            // The flag is atomic, which allows the worker to raise it here in place of a user
            // pressing Stop.
            f.window.stopRequested.store(true);
            report(20, "still working");
            ADD_FAILURE() << "the stop check did not end the work";
        });
        return true;
    });
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("DTM"), false, false));
    EXPECT_TRUE(stopWasEnabled);
    EXPECT_TRUE(f.log.contains(QStringLiteral("DTM: processing stopped by user")));
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL START | name=DTM |")).size(), 1);
    const QStringList end = f.linesStarting(QStringLiteral("TOOL END | name=DTM | success=0 |"));
    ASSERT_EQ(end.size(), 1);
    EXPECT_TRUE(end[0].endsWith(QStringLiteral("| status=DTM stopped by user")));
    // The run leaves through an exception, and still has exactly one end line: neither missing nor
    // written twice.
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END")).size(), 1);
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Processing stopped"));
    EXPECT_EQ(f.window.statusProgress->value(), 0);
    EXPECT_FALSE(f.stop.isEnabled());
    // The frame clears the flag itself. If it stayed set, the next run would be cancelled at its
    // first progress report.
    EXPECT_FALSE(f.window.stopRequested.load());
}

TEST(ToolRunFrame, NestedRunsOnlyFromTheRunningBody)
{
    RunFixture f;
    f.residentCloud(100, 100);
    int dtmRuns = 0;
    tarvikRegisterToolBody(ToolKind::Dtm, [&](ToolRunContext& run, bool, bool) {
        ++dtmRuns;
        // This body writes its end line itself through finishToolRun, and the frame must not add a
        // second one. The outer body below just returns true and leaves its end line to the frame.
        run.window.finishToolRun(QStringLiteral("DTM complete"), true);
        return true;
    });
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    tarvikRegisterToolBody(ToolKind::HeightNormalization, [&](ToolRunContext& run, bool, bool) {
        // A run started from elsewhere while this one is open is refused.
        EXPECT_FALSE(tarvikExecuteProcessingTool(run.window, QStringLiteral("DTM"), true, true));
        // The same tool that was refused a line earlier is accepted when the open body asks for it
        // as a prerequisite. The count of one DTM run below shows that the refused start did not
        // reach the body.
        EXPECT_TRUE(tarvikRunPrerequisiteTool(run.window, QStringLiteral("DTM")));
        return true;
    });
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Height Normalization"), false, false));
    EXPECT_EQ(dtmRuns, 1);
    // The prerequisite run and the run around it each have one start and one
    // end; the outer run's end comes last.
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL START | name=DTM |")).size(), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=DTM | success=1")).size(), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL START | name=Height Normalization |")).size(), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Height Normalization | success=1")).size(), 1);
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL END")).last().contains(QStringLiteral("Height Normalization")));
    ASSERT_EQ(answer.seen().size(), 1u);
    // Both counters must return to zero. A depth left above zero would make later starts look like
    // nested ones.
    EXPECT_EQ(f.window.toolRunDepth, 0);
    EXPECT_EQ(f.window.toolNestedRunsAllowed, 0);
    EXPECT_FALSE(f.stop.isEnabled());
}

// A run on some of the loaded sources: the CHM tool's new CHM is its
// product and stays; any other tool sees the CHM cropped to its sources,
// and the project's whole CHM comes back after it.
TEST(ToolRunFrame, ACheckedSubsetKeepsOnlyTheChmToolsChm)
{
    // The last column is the width of the CHM after the run: 3 for the grid made by the body, 4
    // for the project's own grid put back.
    const struct {
        const char* tool;
        ToolKind kind;
        int colsAfter;
    } cases[] = {
        {"CHM", ToolKind::Chm, 3},
        {"Ground Filtering", ToolKind::GroundFiltering, 4},
    };
    for (const auto& c : cases) {
        RunFixture f;
        f.residentCloud(8, 8, 2);
        QtSceneModel& scene = *f.window.sceneModel;
        // The points lie on a diagonal from (0,0) to (7,7). The first four belong to source 0 and
        // the rest to source 1, so choosing the first file must leave four points.
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            scene.points[i].x = static_cast<float>(i);
            scene.points[i].y = static_cast<float>(i);
            scene.points[i].source_index = i < 4 ? 0u : 1u;
        }
        scene.chm.cols = scene.chm.rows = 4;
        scene.chm.values.assign(16, 1.0f);
        const QString first = QString::fromStdString(scene.source_paths[0].string());
        std::size_t pointsSeen = 0;
        tarvikRegisterToolBody(c.kind, [&](ToolRunContext& run, bool, bool) {
            // The context offers this callable to narrow the scene to the checked files. It is
            // tested for being set before it is called, since calling an empty std::function would
            // throw.
            if (!run.resolveCheckedInputs || !run.resolveCheckedInputs({first}))
                return false;
            QtSceneModel& inside = *run.window.sceneModel;
            pointsSeen = inside.points.size();
            // Both tools overwrite the CHM with the same 3 x 3 grid, so any difference afterwards
            // comes from how the frame treats the tool and not from the body.
            inside.chm = HeightGrid{};
            inside.chm.cols = inside.chm.rows = 3;
            inside.chm.values.assign(9, 7.0f);
            run.window.finishToolRun(run.tool + QStringLiteral(" complete"), true);
            return true;
        });
        EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QString::fromLatin1(c.tool), false, true)) << c.tool;
        EXPECT_EQ(pointsSeen, 4u) << c.tool;
        // The narrowing lasts as long as the run: all eight points are back for either tool.
        EXPECT_EQ(scene.points.size(), 8u) << c.tool;
        EXPECT_EQ(scene.chm.cols, c.colsAfter) << c.tool;
        EXPECT_EQ(scene.chm.values.size(), static_cast<std::size_t>(c.colsAfter * c.colsAfter)) << c.tool;
    }
}

TEST(ToolRunFrame, OverlappingTilesLoadWithTheirBufferCopiesCountedOnce)
{
    // Two tiles of one 20 x 10 m grid whose buffer strips (x 8 to 12) hold the
    // same returns; every return has its own GPS time, so only the strip
    // copies are exact copies.
    TARVIK_REQUIRE_SHARED_FILE(headerSource, "MixedConifer.las");
    test::TempDir dir;
    // The tiles are written with the same transform that the scene is given further down, so the
    // loaded points return to the local coordinates used here.
    PointCloudLoadTransform transform;
    transform.shift_x = -481200.0;
    transform.shift_y = -3812900.0;
    PointCloud templ;
    templ.primary_path = headerSource;
    templ.transform = transform;
    std::vector<Point> west, east;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 10; ++y) {
            Point p;
            p.x = 60.0f + static_cast<float>(x);
            p.y = 21.0f + static_cast<float>(y);
            p.z = static_cast<float>((x * 3 + y) % 7);
            // y stays below 10, so the times cannot collide: x=7, y=9 gives 1079 and x=8, y=0
            // gives 1080.
            p.gps_time = 1000.0 + x * 10 + y;
            p.intensity = static_cast<std::uint16_t>(x + y);
            p.classification = 1;
            p.return_number = 1;
            p.number_of_returns = 1;
            // The west tile takes columns 0 to 12, 130 points, and the east tile columns 8 to 19,
            // 120 points. Columns 8 to 12 go into both, which makes 50 of the 250 written points
            // copies and leaves 200 distinct ones.
            if (x <= 12)
                west.push_back(p);
            if (x >= 8)
                east.push_back(p);
        }
    const std::filesystem::path a = dir / "tile_west.las";
    const std::filesystem::path b = dir / "tile_east.las";
    std::string error;
    ASSERT_TRUE(write_points_las(templ, west, a, error)) << error;
    ASSERT_TRUE(write_points_las(templ, east, b, error)) << error;
    ASSERT_EQ(west.size() + east.size(), 250u);

    RunFixture f;
    QtSceneModel& scene = *f.window.sceneModel;
    scene.points.assign(40, Point{}); // the streamed display sample
    scene.point_total = 250;
    scene.source_paths = {a, b};
    scene.transform = transform;
    scene.streaming = true;
    // These products belong to the 40-point sample. They must be gone after the load, because the
    // mask has one entry per sample point and the grids were not made from the full cloud.
    scene.dtm.cols = scene.dtm.rows = 2;
    scene.dtm.values.assign(4, 1.0f);
    scene.chm.cols = scene.chm.rows = 2;
    scene.groundMask.assign(40, 1);
    scene.groundPointCount = 40;
    scene.groundMethod = QStringLiteral("earlier run");
    std::size_t pointsSeen = 0;
    tarvikRegisterToolBody(ToolKind::GroundFiltering, [&](ToolRunContext& run, bool, bool) {
        pointsSeen = run.window.sceneModel->points.size();
        run.window.finishToolRun(QStringLiteral("Ground Filtering complete"), true);
        return true;
    });

    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Ground Filtering"), false, false));
    // Comparing the whole list also fixes the order: required, loaded, ready. The source count
    // falls from 250 to 200, so the total is corrected along with the points and the run is not
    // taken for a reduced one.
    EXPECT_EQ(f.linesStarting(QStringLiteral("FULL-DATA")),
              (QStringList{QStringLiteral("FULL-DATA REQUIRED | tool=Ground Filtering | resident=40 | source=250 | "
                                          "estimated_compact_point_memory_mb=0.0"),
                           QStringLiteral("FULL-DATA LOAD | 50 point(s) in the buffer strips of overlapping tiles "
                                          "were exact copies of points in the neighbouring tile and were counted "
                                          "once."),
                           QStringLiteral("FULL-DATA READY | tool=Ground Filtering | processing_points=200 | "
                                          "source_points=200 | reduced=0")}));
    EXPECT_EQ(pointsSeen, 200u);
    EXPECT_FALSE(scene.streaming);
    EXPECT_EQ(scene.catalog, nullptr);
    EXPECT_FALSE(scene.dtm.usable());
    EXPECT_EQ(scene.chm.cols, 0);
    EXPECT_EQ(scene.chm.rows, 0);
    // The mask is rebuilt from the loaded classes, which hold no ground.
    EXPECT_EQ(scene.groundMask.size(), 200u);
    EXPECT_EQ(scene.groundPointCount, 0u);
    EXPECT_TRUE(scene.groundMethod.isEmpty());
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Ground Filtering | success=1")).size(), 1);
}

TEST(ToolRunFrame, SavedTerrainIsRecoveredForNormalisationAndTreeTools)
{
    RunFixture f;
    f.residentCloud(100, 100);
    QStringList asked;
    // Plays a project with a saved DTM and no saved CHM: it records what it is asked for, fills a
    // 3 x 3 grid for the DTM and reports failure for the CHM. The runs must succeed in spite of
    // that failure.
    f.window.recoverToolProductHook = [&](const QString& kind, const QStringList& candidates) {
        asked.append(kind + QStringLiteral(": ") + candidates.join(QLatin1Char(',')));
        if (kind == QStringLiteral("DTM")) {
            f.window.sceneModel->dtm.cols = f.window.sceneModel->dtm.rows = 3;
            f.window.sceneModel->dtm.values.assign(9, 2.0f);
        }
        return kind == QStringLiteral("DTM");
    };
    bool dtmBeforeBody = false;
    const ToolBody body = [&](ToolRunContext& run, bool, bool) {
        dtmBeforeBody = run.window.sceneModel->dtm.usable();
        return true;
    };
    for (ToolKind kind : {ToolKind::HeightNormalization, ToolKind::TreeDetection, ToolKind::TreeMetrics,
                          ToolKind::Dtm, ToolKind::Chm})
        tarvikRegisterToolBody(kind, body);

    struct Case {
        const char* tool;
        bool recovers;
    };
    // Crown Delineation has the same kind as Individual Tree Detection but asks for nothing, so
    // recovery is decided by the tool's name and not by its kind.
    const Case cases[] = {
        {"Height Normalization", true},  {"Individual Tree Detection", true}, {"Individual Tree Metrics", true},
        {"Crown Delineation", false},    {"DTM", false},                      {"CHM", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        asked.clear();
        // The grid recovered in the previous case has to be dropped, or the next tool would start
        // with a DTM already in memory.
        f.window.sceneModel->dtm = DTMGrid{};
        dtmBeforeBody = false;
        EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QString::fromLatin1(c.tool), false, false));
        if (c.recovers) {
            // The DTM is asked for before the CHM, and the candidate names run from the final grid
            // over the merged one to the plain one.
            EXPECT_EQ(asked, (QStringList{QStringLiteral("DTM: final_DTM.tif,merged_DTM.tif,DTM.tif"),
                                          QStringLiteral("CHM: final_CHM.tif,merged_CHM.tif,CHM.tif")}));
            EXPECT_TRUE(dtmBeforeBody);
        } else {
            EXPECT_TRUE(asked.isEmpty());
            EXPECT_FALSE(dtmBeforeBody);
        }
    }
}

TEST(ToolRunFrame, TreeToolRecoversTheProjectsFinalDtm)
{
    // A Catalog run left final_DTM.tif in the project's products; a tree tool
    // started with no DTM in memory finds it before its body runs.
    test::TempDir project;
    const std::filesystem::path saved = project / "Catalog" / "Products" / "DTM" / "final_DTM.tif";
    std::filesystem::create_directories(saved.parent_path());
    std::string error;
    // Six cells of 412.5, a value that a float holds exactly, so the body can recognise the grid
    // by its first cell.
    ASSERT_TRUE(tarvikWriteGeoTiff(saved, 3, 2, 0.0f, 0.0f, 1.0f, std::vector<float>(6, 412.5f),
                                   std::vector<std::uint8_t>(6, 1), 0.0, 0.0, error))
        << error;

    RunFixture f;
    f.residentCloud(100, 100);
    f.window.projectFolderPath = QString::fromStdString(project.path().string());
    // Installs the real recovery in place of the recording hook used in the test before, so the
    // file is searched for and read from disk.
    tarvikInstallToolProductRecovery(f.window);
    float seen = 0.0f;
    tarvikRegisterToolBody(ToolKind::TreeMetrics, [&](ToolRunContext& run, bool, bool) {
        const DTMGrid& dtm = run.window.sceneModel->dtm;
        // Zero means that the body found no usable grid, which cannot be confused with the saved
        // 412.5.
        seen = dtm.usable() ? dtm.values[0] : 0.0f;
        return true;
    });
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Metrics"), false, false));
    EXPECT_FLOAT_EQ(seen, 412.5f);
    EXPECT_EQ(f.window.sceneModel->dtm.cols, 3);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Recovered DTM from ")),
              QStringList{QStringLiteral("Recovered DTM from ") + QString::fromStdString(saved.string())});
    // No CHM was saved: nothing recovered, nothing logged for it.
    EXPECT_TRUE(f.linesStarting(QStringLiteral("Recovered CHM")).isEmpty());
}

} // namespace
} // namespace tarvik
