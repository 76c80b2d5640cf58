// The main window started offscreen: start-up state and log, the log rewrite
// through the window, status and streamed-refresh merging, view modes, the
// map frame dialog, dialog helpers, forester placement, snapshots and teardown.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "catalog/streaming_project_catalog.h"
#include "runtime/streaming_cancel.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/image_checks.h"
#include "support/gui/modal_answerer.h"
#include "scene/display_colors.h"
#include "views/map_canvas.h"
#include "views/map_view_state.h"
#include "views/profile_view.h"
#include "view3d/point_cloud_view.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"
#include "window/map_frame_dialog.h"
#include "window/profile_dock_panel.h"

namespace tarvik {
namespace {

// Drives real main windows, dialogs and helpers from the inside: a case builds its window, sets
// public members or calls methods and callbacks directly, then reads back labels, flags, pictures
// and the log files on disk. Modal boxes are answered by a ModalAnswerer queued beforehand, and
// window commands are swapped for recorders where only the dispatch matters. Some state outlives a
// window, namely the log folder, the stored settings, processing_cores_limit and
// streamingCancelRequested, so cases that depend on it reset it first or put it back at the end.
// The folder returned here is where the start-up case looks for the application log.
QString logFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Logs");
}

// A file that cannot be opened and an empty file both give an empty list, so a caller that takes
// last() needs a log that has been written. Skipping empty parts drops the piece after the final
// newline, which makes last() the newest log line.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Cuts the timestamp off the newest line. Section 1 runs to the end of the line, so later
// separators survive: "<time> | LAS header | x" gives "LAS header | x". An empty or unreadable log
// gives an empty string instead of failing on last().
QString lastLoggedText(const QString& path)
{
    const QStringList lines = readLines(path);
    return lines.isEmpty() ? QString() : lines.last().section(QStringLiteral(" | "), 1);
}

// Covers a window that has been built but never shown, with no log left by earlier cases.
TEST(MainWindow, StartUpStateAndBackendLine)
{
    // Must come before the window is built: the application log is expected right after
    // construction, and logs of earlier cases would break the count of exactly one.
    QDir(logFolder()).removeRecursively();
    TarvikMainWindow window;

    const QStringList logs = QDir(logFolder()).entryList({QStringLiteral("Tarvik_*.log")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QDir(logFolder()).entryList({QStringLiteral("TarvikAI_*.jsonl")}, QDir::Files).isEmpty());
    EXPECT_EQ(window.appLogPath, logFolder() + QLatin1Char('/') + logs.first());
    const QStringList lines = readLines(window.appLogPath);
    ASSERT_FALSE(lines.isEmpty());
    // Anchored at both ends, so the whole first line has to fit: a timestamp with milliseconds,
    // the version, some Qt 6 release, the thread count and the log path. Parts that depend on the
    // machine are matched by pattern only.
    const QRegularExpression first(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \| Tarvik backend initialized \| version=0\.1\.8\.11 \| )"
        R"(Qt=6\.\d+\.\d+ \| threads=\d+ \| log=.+\.log$)"));
    EXPECT_TRUE(first.match(lines.first()).hasMatch()) << lines.first().toStdString();

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 | Airborne LiDAR Processing & Forest Analytics"));
    EXPECT_EQ(window.size(), QSize(1780, 1040));
    EXPECT_EQ(window.minimumSize(), QSize(1180, 720));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Ready"));
    EXPECT_EQ(window.coordinatesLabel->text(), QStringLiteral("X: --   Y: --"));
    EXPECT_EQ(window.crsLabel->text(), QStringLiteral("CRS: Unknown"));
    EXPECT_EQ(window.statusProgress->value(), 0);
    // Mode 1 is the 3D view, which agrees with the hidden map panel and the shown cloud panel
    // checked below. The other cases use 0 for the map and 2 for the split view.
    EXPECT_EQ(window.viewMode, 1);
    EXPECT_EQ(window.managerPage, 0);
    EXPECT_TRUE(window.viewStatsTimer->isActive());
    EXPECT_TRUE(window.projectFolderPath.isEmpty());
    EXPECT_EQ(window.mapPanel->objectName(), QStringLiteral("MapViewPanel"));
    EXPECT_EQ(window.cloudPanel->objectName(), QStringLiteral("Cloud3DViewPanel"));
    // isHidden() reads the widget's own hide state. isVisible() would be false for both panels
    // here, because the window itself has not been shown.
    EXPECT_TRUE(window.mapPanel->isHidden());
    EXPECT_FALSE(window.cloudPanel->isHidden());
    ASSERT_NE(window.findChild<QTabBar*>(QStringLiteral("WorkspaceModeBar")), nullptr);
    EXPECT_EQ(window.workspaceModeBar->count(), 3);

    // The cursor on the map shows source coordinates; leaving the map clears them.
    window.sceneModel->transform.shift_x = -500;
    window.sceneModel->transform.shift_y = -400;
    // Source coordinates are the scene position minus the shift: 12.3456 - (-500) = 512.3456 is
    // shown as 512.35, and 7.891 - (-400) = 407.891 as 407.89.
    window.mapCanvas->onCursorMoved(QPointF(12.3456, 7.891));
    EXPECT_EQ(window.coordinatesLabel->text(), QStringLiteral("X: 512.35   Y: 407.89"));
    window.mapCanvas->onCursorLeft();
    EXPECT_EQ(window.coordinatesLabel->text(), QStringLiteral("X: --   Y: --"));
}

// Builds one window per row of settings and checks what construction makes of them, including
// values out of range and keys that are absent.
TEST(MainWindow, SettingsAtConstruction)
{
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    // An invalid QVariant stands for a key that is not stored. The rows expect -3 cores to become
    // 0, a threshold of 500000 to be raised to 1000000, a missing threshold to become 15000000,
    // and 6 cores or 30000000 points to be taken as they are.
    const struct {
        QVariant cores;
        int limit;
        QVariant threshold;
        std::uint64_t points;
    } cases[] = {
        {-3, 0, 500000, 1'000'000},
        {6, 6, QVariant(), 15'000'000},
        {QVariant(), 0, 30'000'000, 30'000'000},
    };
    for (const auto& c : cases) {
        // Both keys are removed first, otherwise a row with an absent key would still find the
        // value stored by the row before it.
        settings.remove(QStringLiteral("processing/cores"));
        settings.remove(QStringLiteral("display/full3DThresholdPoints"));
        if (c.cores.isValid())
            settings.setValue(QStringLiteral("processing/cores"), c.cores);
        if (c.threshold.isValid())
            settings.setValue(QStringLiteral("display/full3DThresholdPoints"), c.threshold);
        settings.sync();
        // Built only after the values are stored, since the checks concern what construction picks
        // up. It is destroyed at the end of the pass, so no two windows overlap.
        TarvikMainWindow window;
        EXPECT_EQ(processing_cores_limit, c.limit);
        EXPECT_EQ(window.sceneModel->full3DThresholdPoints, c.points);
    }
    // The stored settings and the global core limit outlast this case, so both are reset for the
    // windows that later cases build.
    settings.clear();
    processing_cores_limit = 0;
}

// Follows one message along three ways: the copy kept in memory, the application log and the log
// of the current run.
TEST(MainWindow, AppendLogRewritesAndReachesBothFiles)
{
    TarvikMainWindow window;
    QTemporaryDir dir;
    window.runLogPath = dir.filePath(QStringLiteral("processing_log.txt"));

    window.appendLog(QStringLiteral("LAS HEADER | x"));
    // The window remembers the message as it was passed in; the rewriting to "LAS header" shows up
    // only in the text read back from the file.
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("LAS HEADER | x"));
    EXPECT_EQ(lastLoggedText(window.appLogPath), QStringLiteral("LAS header | x"));
    // Compares whole lines, timestamp included, so both files must receive the same finished line
    // and not two lines stamped separately.
    EXPECT_EQ(readLines(window.appLogPath).last(), readLines(window.runLogPath).last());

    window.appendLog(QStringLiteral("TARVIKFLOW NODE TIME | n=1"));
    // Node timings are also collected, in their original capitals, while the run log gets the
    // rewritten wording.
    EXPECT_EQ(window.nodeTimingLines, QStringList{QStringLiteral("TARVIKFLOW NODE TIME | n=1")});
    EXPECT_EQ(lastLoggedText(window.runLogPath), QStringLiteral("TarvikFlow node time | n=1"));

    // The run log equal to the application log receives the line once.
    window.runLogPath = window.appLogPath;
    // Counted after the two paths were made equal. Writing once for each path would give before +
    // 2.
    const int before = readLines(window.appLogPath).size();
    window.appendLog(QStringLiteral("once"));
    EXPECT_EQ(readLines(window.appLogPath).size(), before + 1);
}

// While a run works, the operations that would replace or add its data are
// refused with a box that says why, and the refusal is logged; the others run.
TEST(MainWindow, DataChangingCommandsWaitForTheRun)
{
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&log](const QString& line) { log << line; };
    QStringList ran;
    // The recorders are stored under the real command names, so a command that is let through only
    // adds its name to the list and opens no dialog.
    for (const char* name : {"newProject", "openProjectDialog", "openPointCloud", "openPointCloudFolder",
                             "showImportDataDialog", "saveProject"})
        window.windowCommands.insert(QString::fromLatin1(name), [&ran, name] { ran << QString::fromLatin1(name); });
    // Each case raises a single sign of a running job; the name is printed with a failed check to
    // tell which of them was in force.
    struct Case {
        const char* what;
        std::function<void()> set;
    };
    const std::vector<Case> runs{
        {"workflow run", [&] { window.workflowRunning = true; }},
        {"Catalog run", [&] { window.catalogRunInProgress = true; }},
        {"tool run", [&] { window.toolRunDepth = 1; }},
    };
    for (const Case& c : runs) {
        // All three signs are cleared before one is set, so each refusal is proved to come from
        // that sign alone and not from one left by the previous pass.
        window.workflowRunning = false;
        window.catalogRunInProgress = false;
        window.toolRunDepth = 0;
        c.set();
        ran.clear();
        log.clear();
        // Answers have to be queued before the commands run, because a modal box holds the call
        // until it is closed. Five are needed, one for each refused command; saveProject goes
        // through without a box.
        test::ModalAnswerer answers;
        for (int i = 0; i < 5; ++i)
            answers.pressButton(QMessageBox::Ok);
        window.runWindowCommand(QStringLiteral("openPointCloudFolder"), QStringLiteral("Import Folder..."));
        window.runWindowCommand(QStringLiteral("newProject"), QStringLiteral("New Project"));
        window.runWindowCommand(QStringLiteral("openProjectDialog"), QStringLiteral("Open Project..."));
        window.runWindowCommand(QStringLiteral("openPointCloud"), QStringLiteral("Open Point Cloud..."));
        window.runWindowCommand(QStringLiteral("showImportDataDialog"), QStringLiteral("Import Data..."));
        window.runWindowCommand(QStringLiteral("saveProject"), QStringLiteral("Save Project"));
        // Saving is called last and is the only name recorded, which shows both that the five
        // others were held back and that a save is allowed during a run.
        EXPECT_EQ(ran, QStringList{QStringLiteral("saveProject")}) << c.what;
        ASSERT_EQ(answers.seen().size(), 5u) << c.what;
        EXPECT_EQ(answers.seen()[0].title, QStringLiteral("A run is working"));
        // The command title arrives as "Import Folder..." and is quoted without its trailing dots.
        EXPECT_EQ(answers.seen()[0].text,
                  QStringLiteral("\"Import Folder\" is not available while a workflow, Catalog or tool run or an "
                                 "import of point clouds is working: it would change the data under it.\n\nWait "
                                 "until it ends, or stop or cancel it, then try again."));
        EXPECT_EQ(log.filter(QStringLiteral("Refused while a run works: ")).size(), 5) << c.what;
    }
    // Once the run has ended they run again.
    window.toolRunDepth = 0;
    // The loop ended with the tool-run case, so once the depth is back at 0 none of the three
    // signs is set. No answer is queued here because no box is expected.
    ran.clear();
    window.runWindowCommand(QStringLiteral("openPointCloudFolder"), QStringLiteral("Import Folder..."));
    EXPECT_EQ(ran, QStringList{QStringLiteral("openPointCloudFolder")});
}

// Checks how progress values are limited, when background messages may use the status bar, and
// what the end of a tool run resets.
TEST(MainWindow, StatusProgressAndToolEnd)
{
    TarvikMainWindow window;
    // Tool progress is limited to 0 to 100: -5 shows as 0, and 250 further down as 100.
    window.reportToolProgress(QStringLiteral("DTM"), QStringLiteral("gridding"), -5);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("DTM: gridding"));
    EXPECT_EQ(window.statusProgress->value(), 0);
    window.reportToolProgress(QStringLiteral("DTM"), QStringLiteral("gridding"), 250);
    EXPECT_EQ(window.statusProgress->value(), 100);
    // In setStatus a progress of -1 means leave the bar alone, so it stays at 100. This differs
    // from reportToolProgress, which turned -5 into 0.
    window.setStatus(QStringLiteral("text only"), -1);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("text only"));
    EXPECT_EQ(window.statusProgress->value(), 100);

    QAction stop;
    window.stopAction = &stop;
    stop.setEnabled(true);
    window.setBackgroundStatus(QStringLiteral("pyramid"), 40);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("text only"));

    window.runningToolName = QStringLiteral("X");
    // A start of 0 is logged as duration_ms=0, which lets the whole log line be compared as fixed
    // text.
    window.toolStartMs = 0;
    window.finishToolRun(QStringLiteral("m"), true);
    EXPECT_FALSE(stop.isEnabled());
    EXPECT_EQ(lastLoggedText(window.appLogPath), QStringLiteral("Tool end | name=X | success=1 | duration_ms=0 | status=m"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Finished: m"));
    EXPECT_EQ(window.statusProgress->value(), 100);
    EXPECT_TRUE(window.runningToolName.isEmpty());
    EXPECT_TRUE(window.projectModified);

    // The same background call now gets through, because finishToolRun disabled the stop action.
    // Its 140 is limited to 100.
    window.setBackgroundStatus(QStringLiteral("pyramid"), 140);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("pyramid"));
    EXPECT_EQ(window.statusProgress->value(), 100);

    // Without a running tool nothing is logged, and a failure shows progress 0.
    const QString lastBefore = window.lastLogMessage;
    window.finishToolRun(QStringLiteral("bad"), false);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Failed: bad"));
    EXPECT_EQ(window.statusProgress->value(), 0);
    EXPECT_EQ(window.lastLogMessage, lastBefore);
    // Locals are destroyed in reverse order, so stop goes before window. The pointer is cleared so
    // that the window does not keep the address of a destroyed action during its own teardown.
    window.stopAction = nullptr;
}

// Checks that requests made close together end in one refresh, and that a request made during a
// running refresh is kept until a tool run ends.
TEST(MainWindow, StreamedRefreshRequestsMergeAndDefer)
{
    TarvikMainWindow window;
    window.sceneModel->streaming = true;
    window.sceneModel->catalog = std::make_shared<StreamingProjectCatalog>();
    int runs = 0;
    QElapsedTimer sinceSecond;
    qint64 delay = -1;
    // Takes the place of the real refresh: it counts the runs and notes the time since the second
    // request. The clock is started after that request and before events are processed, so it is
    // valid when a timer calls this.
    window.streamingViewRunner = [&](bool) {
        ++runs;
        delay = sinceSecond.elapsed();
    };

    window.requestStreamingRefresh();
    EXPECT_EQ(window.statusLabel->text(),
              QStringLiteral("Preparing a fast point-cloud preview in the background; you can continue navigating."));
    // The gap passes without an event loop, so the first request's timer
    // cannot fire early however long a loaded machine stretches it: the
    // second request must restart it.
    QThread::msleep(100);
    EXPECT_EQ(runs, 0);
    window.requestStreamingRefresh();
    sinceSecond.start();
    EXPECT_TRUE(test::processEventsUntil([&] { return runs > 0; }, 2000));
    // Events keep running after the first refresh, so a timer that was not merged would get the
    // chance to fire and push the count to 2.
    QTest::qWait(300);
    EXPECT_EQ(runs, 1);
    // The delay is counted from the second request, so a timer still running from the first one,
    // at least 100 ms older, would show up here as a shorter delay.
    EXPECT_GE(delay, 170);
    EXPECT_LT(delay, 1000);

    // A request while a task runs is remembered, not started.
    window.streamingRefreshRunning = true;
    window.requestStreamingRefresh();
    EXPECT_TRUE(window.streamingRefreshDeferred);
    EXPECT_FALSE(window.streamingRefreshTimer->isActive());
    // Clearing the running flag by hand does not replay the request; the deferred flag stays set
    // until finishToolRun looks at it, clears it and starts the timer.
    window.streamingRefreshRunning = false;

    // The end of a tool run replays the remembered request.
    window.finishToolRun(QStringLiteral("done"), true);
    EXPECT_FALSE(window.streamingRefreshDeferred);
    EXPECT_TRUE(window.streamingRefreshTimer->isActive());
}

// Goes through map, split and 3D in turn and checks the panels, the splitter handle and the logged
// text for each.
TEST(MainWindow, ViewModesSwitchPanelsAndLog)
{
    TarvikMainWindow window;
    // The window has to be shown here, since isVisible() is false for children of a window that is
    // not.
    window.show();
    window.showMapView(false);
    EXPECT_EQ(window.viewMode, 0);
    EXPECT_TRUE(window.mapPanel->isVisible());
    EXPECT_FALSE(window.cloudPanel->isVisible());
    EXPECT_EQ(lastLoggedText(window.appLogPath), QStringLiteral("Switched to 2D map."));

    // Assigning the mode changes only the number; applyViewMode() is what moves the panels, sets
    // the handle and writes the log line.
    window.viewMode = 2;
    window.applyViewMode();
    EXPECT_TRUE(window.mapPanel->isVisible());
    EXPECT_TRUE(window.cloudPanel->isVisible());
    EXPECT_EQ(window.viewSplitter->handleWidth(), 4);
    EXPECT_TRUE(window.viewSplitter->handle(1)->isEnabled());
    EXPECT_EQ(lastLoggedText(window.appLogPath), QStringLiteral("Switched to split 2D/3D view."));

    window.show3DView(false);
    EXPECT_FALSE(window.mapPanel->isVisible());
    EXPECT_TRUE(window.cloudPanel->isVisible());
    // With a single panel there is nothing to drag, so the handle shrinks to 0 and is disabled; in
    // split view it is 4 wide and enabled.
    EXPECT_EQ(window.viewSplitter->handleWidth(), 0);
    EXPECT_FALSE(window.viewSplitter->handle(1)->isEnabled());
    EXPECT_EQ(lastLoggedText(window.appLogPath), QStringLiteral("Switched to 3D view."));
    // No streamed collection: the 3D switch requests nothing.
    EXPECT_FALSE(window.refreshFor3D);

    // A map failure also reaches the status bar; other messages only the log.
    window.mapCanvas->onStatusMessage(QStringLiteral("Basemap tile load Failed"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Basemap tile load Failed"));
    window.mapCanvas->onStatusMessage(QStringLiteral("Basemap ready"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Basemap tile load Failed"));
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("Basemap ready"));

    // The tab index is not the page number: tab 1 opens page 3 and tab 2 opens page 4.
    window.workspaceModeBar->setCurrentIndex(1);
    EXPECT_EQ(window.managerPage, 3);
    window.workspaceModeBar->setCurrentIndex(2);
    EXPECT_EQ(window.managerPage, 4);
}

// Points of one class on a 21 x 21 lattice of 0.5 m around the origin.
void classLattice(QtSceneModel& scene, std::uint8_t classification)
{
    scene.points.clear();
    // Indices -10 to 10 times 0.5 give coordinates from -5 to 5 on both axes, 441 points in all,
    // each at height 10.
    for (int i = -10; i <= 10; ++i)
        for (int j = -10; j <= 10; ++j) {
            Point p;
            p.x = static_cast<float>(i) * 0.5f;
            p.y = static_cast<float>(j) * 0.5f;
            p.z = 10.0f;
            p.classification = classification;
            scene.points.push_back(p);
        }
    // The total is stored apart from the vector, so it has to be set again whenever the points are
    // replaced.
    scene.point_total = scene.points.size();
}

// A tool changes classes or heights in place; the refresh level it asks for
// decides what the views build again from the points.
TEST(MainWindow, RefreshLevelsRebuildWhatThePointsFeed)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.colorMode = 3; // classification
    scene.pointCloudVisible = true;
    classLattice(scene, 2);
    TarvikMapCanvas* map = window.mapCanvas;
    map->resize(400, 300);
    map->view = MapViewState{0.0, 0.0, 0.05, 0.0, true};
    Point ground;
    ground.classification = 2;
    Point noise;
    noise.classification = 7;
    // The expected colours come from the colouring function with the same mode 3 as the scene, so
    // no palette values are written into the test.
    const QColor groundColour = tarvikColorByMode(ground, 3, 0.0, 1.0, 0, false);
    const QColor noiseColour = tarvikColorByMode(noise, 3, 0.0, 1.0, 0, false);
    // If the two classes shared a colour, the pixel counts below could not tell old from new, so
    // the case stops here.
    ASSERT_NE(groundColour.rgb(), noiseColour.rgb());

    const QImage before = map->grab().toImage();
    EXPECT_GT(test::countPixelsOfColour(before, groundColour), 100);
    EXPECT_EQ(test::countPixelsOfColour(before, noiseColour), 0);

    // Noise removal: every point becomes class 7 in place.
    for (Point& p : scene.points)
        p.classification = 7;
    window.refreshViews(1);
    const QImage after = map->grab().toImage();
    EXPECT_EQ(test::countPixelsOfColour(after, groundColour), 0);
    // Equal counts mean that the ground pixels became noise pixels one for one: the recolouring
    // neither lost nor added points on the map.
    EXPECT_EQ(test::countPixelsOfColour(after, noiseColour), test::countPixelsOfColour(before, groundColour));

    // The 3D view: a colour change drops the uploaded buffer; a change of the
    // geometry or the resident set also rebuilds the orders built on the old
    // heights.
    TarvikPointCloudView* view = window.cloudView;
    ASSERT_NE(view, nullptr);
    // Puts the view into the state of a finished upload before each level is tried, so that the
    // flags read afterwards are the work of that one refresh.
    const auto uploaded = [view] {
        view->pointBufferReady = true;
        view->pointsDirty = false;
    };
    uploaded();
    window.refreshViews(0);
    EXPECT_TRUE(view->pointBufferReady);
    // Levels 1 and 2 drop only the buffer, while 3 and 4 below also mark the points dirty. Level 0
    // above leaves both the buffer and the points as they are.
    for (unsigned level : {1u, 2u}) {
        uploaded();
        window.refreshViews(level);
        EXPECT_FALSE(view->pointBufferReady) << level;
        EXPECT_FALSE(view->pointsDirty) << level;
    }
    for (unsigned level : {3u, 4u}) {
        uploaded();
        window.refreshViews(level);
        EXPECT_FALSE(view->pointBufferReady) << level;
        EXPECT_TRUE(view->pointsDirty) << level;
    }
}

// Uses the number of profile samples to tell whether a refresh level extracted the profile again.
TEST(MainWindow, RefreshLevelsExtractTheProfileAgain)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    classLattice(scene, 2);
    QtProfileView* profile = window.profilePanel->view;
    // The width box and the width passed with the line are both 1.0, so the counts compared below
    // belong to the same corridor.
    window.profilePanel->widthBox->setValue(1.0);
    profile->setProfileLine(QPointF(-5, 0), QPointF(5, 0), 1.0);
    const std::size_t first = profile->samples.size();
    ASSERT_GT(first, 0u);

    // Half the lattice moves out of the corridor.
    for (Point& p : scene.points)
        if (p.x < 0)
            p.y += 100.0f;
    scene.profileFollowsFilter = false;
    // The points have moved, yet with profileFollowsFilter off neither level 0 nor level 1
    // extracts again, so the old count remains. With the flag on, the same level 1 does.
    window.refreshViews(0);
    window.refreshViews(1);
    EXPECT_EQ(profile->samples.size(), first);
    scene.profileFollowsFilter = true;
    window.refreshViews(1);
    const std::size_t followed = profile->samples.size();
    EXPECT_LT(followed, first);

    // Undoes the move: shifted points lie between 95 and 105 and the others between -5 and 5, so
    // 50 separates them. Half-metre steps are exact in float, so each point returns to its exact
    // place.
    for (Point& p : scene.points)
        p.y -= p.y > 50.0f ? 100.0f : 0.0f;
    scene.profileFollowsFilter = false;
    // Level 2 extracts again even with the flag off. The full count can only come from a new
    // extraction, because the previous one had found fewer samples.
    window.refreshViews(2);
    EXPECT_EQ(profile->samples.size(), first);
}

// Calls the canvas callback directly in place of drawing with the mouse, and records which command
// it leads to.
TEST(MainWindow, DrawingFinishedClipsOrFinishesTheEditablePolygon)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    QStringList called;
    for (const char* name : {"applyQuickClipFromDrawing", "finishEditablePolygon"})
        window.windowCommands.insert(QString::fromLatin1(name), [&called, name] { called << QString::fromLatin1(name); });
    ASSERT_TRUE(window.mapCanvas->onClipGeometryAdded);

    // Both flags start opposite to the expected result, so the checks below prove that the
    // callback changed them.
    scene.filter3DToRoi = true;
    scene.roiVisible = false;
    scene.roiPolygon = {QPointF(0, 0), QPointF(1, 0), QPointF(1, 1)};
    window.mapCanvas->onClipGeometryAdded();
    EXPECT_FALSE(scene.filter3DToRoi);
    EXPECT_TRUE(scene.roiVisible);
    EXPECT_EQ(called, QStringList{QStringLiteral("applyQuickClipFromDrawing")});

    called.clear();
    // The same three-point polygon now goes to finishEditablePolygon alone; the drawing flag takes
    // the place of the quick clip and does not add to it.
    window.editablePolygonDrawing = true;
    window.mapCanvas->onClipGeometryAdded();
    EXPECT_EQ(called, QStringList{QStringLiteral("finishEditablePolygon")});

    called.clear();
    window.editablePolygonDrawing = false;
    // Two points enclose no area, so neither command may run.
    scene.roiPolygon = {QPointF(0, 0), QPointF(1, 0)};
    window.mapCanvas->onClipGeometryAdded();
    EXPECT_TRUE(called.isEmpty());
}

// Starts the tool once without points and once with them, then delivers the line as the map would.
TEST(MainWindow, ProfileToolNeedsPointsAndShowsTheDockWithTheLine)
{
    TarvikMainWindow window;
    // Starts in 3D so that the mode tells the two attempts apart: the refused one leaves it at 1,
    // the accepted one switches to the map, mode 0.
    window.show3DView(false);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    window.startProfileTool();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Profile"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Open a point cloud first."));
    EXPECT_FALSE(window.mapCanvas->profilePlacing);
    EXPECT_EQ(window.viewMode, 1);

    classLattice(*window.sceneModel, 2);
    window.profilePanel->widthBox->setValue(1.0);
    window.startProfileTool();
    EXPECT_EQ(window.viewMode, 0);
    EXPECT_TRUE(window.mapCanvas->profilePlacing);
    // Starting the tool only arms the map for two clicks; the dock stays hidden until the line
    // callback below delivers both ends.
    EXPECT_TRUE(window.profileDock->isHidden());
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Profile: click two points on the 2D map"));

    window.mapCanvas->onProfileLineChanged(QPointF(-5, 0), QPointF(5, 0));
    EXPECT_FALSE(window.profileDock->isHidden());
    ASSERT_TRUE(window.profilePanel->view->hasProfile());
    EXPECT_EQ(window.statusLabel->text(),
              QStringLiteral("Profile: %1 points").arg(window.profilePanel->view->samples.size()));
    EXPECT_EQ(window.statusProgress->value(), 100);
}

// Tells a drawn picture from a blank one by comparing every third pixel in both directions with
// the top-left one. Detail that falls between the sampled pixels is missed, and the image must not
// be null because pixel (0, 0) is read at once.
bool imageHasVariation(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

TEST(MainWindow, SnapshotWritesPngAndJpeg)
{
    TarvikMainWindow window;
    QTemporaryDir dir;

    // Nothing shown yet: the user is told so and nothing is written.
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(window.exportDisplaySnapshotTo(dir.filePath(QStringLiteral("none"))));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Snapshot"));
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Open a 2D, 3D, or Split display first."));
    }

    window.show();
    window.showMapView(false);
    // Lets pending layout and paint events run before the picture is taken, so that it has the
    // final size of the panels.
    QApplication::processEvents();
    // The name has no suffix, and the file is then expected as map.png.
    ASSERT_TRUE(window.exportDisplaySnapshotTo(dir.filePath(QStringLiteral("map"))));
    const QString png = dir.filePath(QStringLiteral("map.png"));
    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.read(4), QByteArray("\x89PNG", 4));
    const QImage mapImage(png);
    // In map mode the picture is the canvas alone; in split mode, checked below, it covers the
    // whole splitter with both panels.
    EXPECT_EQ(mapImage.size(), window.mapCanvas->size());
    EXPECT_TRUE(imageHasVariation(mapImage));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Snapshot exported"));
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("Display snapshot saved: ") + QDir::toNativeSeparators(png));
    test::saveArtefact(mapImage, QStringLiteral("window_2d_placeholder"));

    window.viewMode = 2;
    window.applyViewMode();
    QApplication::processEvents();
    const QString jpeg = dir.filePath(QStringLiteral("split.JPEG"));
    // The suffix is recognised whatever its case: the first bytes FF D8 FF show that the content
    // really is JPEG and not a PNG under another name.
    ASSERT_TRUE(window.exportDisplaySnapshotTo(jpeg));
    QFile jpegFile(jpeg);
    ASSERT_TRUE(jpegFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(jpegFile.read(3), QByteArray("\xFF\xD8\xFF", 3));
    EXPECT_EQ(QImage(jpeg).size(), window.viewSplitter->size());
    test::saveArtefact(window.grab().toImage(), QStringLiteral("window_split"));

    // The suggested folder without a project is the pictures folder; with one,
    // the project's snapshot folder.
    EXPECT_EQ(window.snapshotFolder(), QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    window.projectFolderPath = dir.path();
    EXPECT_EQ(window.snapshotFolder(), dir.filePath(QStringLiteral("Exports/Snapshots")));
    // Asking for the folder also creates it inside the project.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("Exports/Snapshots"))).exists());
}

// Tries a spot near the only point, one outside the extent, and one inside it without ground, then
// stops the walk.
TEST(MainWindow, ForesterPlacement)
{
    TarvikMainWindow window;
    QtSceneModel& model = *window.sceneModel;
    model.source_paths = {"a.las"};
    model.extent = {0, 0, 0, 100, 100, 30};
    model.worldOffsetValid = true;
    model.shiftX = -500;
    model.shiftY = -400;
    model.scale = 1.0;
    Point ground;
    // The only point lies at (12, 8), about 0.36 from the first spot (12.3456, 7.891), so that
    // spot has ground beneath it.
    ground.x = 12.0f;
    ground.y = 8.0f;
    model.points.push_back(ground);

    window.viewMode = 2;
    window.applyViewMode();
    // The heading is brought into the range of a full circle, so -90 is reported as 270. The log
    // line has two decimals and the status text one: 512.3456 gives 512.35 and 512.3.
    ASSERT_TRUE(window.placeForester(12.3456, 7.891, -90));
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("Forester placed at X 512.35, Y 407.89, facing 270 deg."));
    EXPECT_TRUE(window.statusLabel->text().startsWith(QStringLiteral("Walking at X 512.3, Y 407.9, facing 270 deg")));
    EXPECT_EQ(window.viewMode, 2);
    EXPECT_TRUE(window.foresterMirrorTimer->isActive());

    EXPECT_FALSE(window.placeForester(150, 10, 0));
    EXPECT_EQ(window.lastLogMessage,
              QStringLiteral("Forester: the spot is outside the point-cloud extent, so the walk was not started."));

    // On the extent's edge but far from any point: accepted, yet no ground.
    window.viewMode = 0;
    window.applyViewMode();
    // The extent ends at 100 and includes its edge, so this spot passes that check. The only point
    // is about 127 away, so the ground check refuses it.
    EXPECT_FALSE(window.placeForester(100, 100, 0));
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("Forester: no ground under the spot, so the walk was not started."));
    // The view has changed from the map to 3D although the walk was refused for lack of ground.
    EXPECT_EQ(window.viewMode, 1);

    // The 2D marker follows the walker, then hides when the walk stops.
    EXPECT_TRUE(test::processEventsUntil([&] { return window.mapCanvas->foresterMarkerVisible; }, 5000));
    window.cloudView->stopWalk();
    EXPECT_EQ(window.lastLogMessage, QStringLiteral("Walk mode stopped; full point detail is restored."));
    // The marker is read only after the mirror timer has stopped, which takes some event
    // processing after stopWalk().
    EXPECT_TRUE(test::processEventsUntil([&] { return !window.foresterMirrorTimer->isActive(); }, 2000));
    EXPECT_FALSE(window.mapCanvas->foresterMarkerVisible);

    TarvikMainWindow empty;
    EXPECT_FALSE(empty.placeForester(0, 0, 0));
}

TEST(MainWindow, MapFrameDialogEditsOnlyOnOk)
{
    TarvikMainWindow window;
    // A copy by value, so it keeps the state from before the dialog for comparison.
    const MapFrameSettings defaults = window.mapCanvas->frameSettings;

    // Cancel after changes keeps the settings.
    {
        test::ModalAnswerer answer;
        answer.then([](QWidget& dialog) {
            dialog.findChildren<QCheckBox*>().first()->setChecked(true);
            test::ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
        });
        window.showMapFrameGridDialog();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("2D Map Frame / Grid"));
    }
    EXPECT_EQ(window.mapCanvas->frameSettings, defaults);

    // OK without changes stores the shown spacings of 100.
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        window.showMapFrameGridDialog();
    }
    EXPECT_EQ(window.mapCanvas->frameSettings.xGridSpacing, 100.0);
    EXPECT_EQ(window.mapCanvas->frameSettings.yGridSpacing, 100.0);
    // The spacings are stored even though automatic spacing stays on.
    EXPECT_TRUE(window.mapCanvas->frameSettings.autoGridSpacing);
}

// Feeds the dialog values outside its ranges and reads the result through settings() without
// running it.
TEST(MapFrameDialog, ControlsFollowTheSettings)
{
    MapFrameSettings stored;
    // Format 7 is beyond the list and lands on the last entry, index 3; the margin of 10 is raised
    // to 28.
    stored.coordinateFormat = 7;
    stored.frameMargin = 10;
    MapFrameDialog dialog(stored, nullptr);
    const QList<QDoubleSpinBox*> spacings = dialog.findChildren<QDoubleSpinBox*>();
    ASSERT_EQ(spacings.size(), 2);
    EXPECT_FALSE(spacings[0]->isEnabled());
    EXPECT_FALSE(spacings[1]->isEnabled());
    EXPECT_EQ(dialog.findChild<QComboBox*>()->currentText(), QStringLiteral("Degrees / minutes / seconds"));

    QCheckBox* automatic = nullptr;
    for (QCheckBox* box : dialog.findChildren<QCheckBox*>())
        if (box->text() == QStringLiteral("Automatic grid spacing"))
            automatic = box;
    ASSERT_NE(automatic, nullptr);
    automatic->setChecked(false);
    EXPECT_TRUE(spacings[0]->isEnabled() && spacings[1]->isEnabled());
    spacings[0]->setValue(25.5);
    // Switching back to automatic disables the spacing boxes but keeps their content, so the 25.5
    // typed before is still returned below.
    automatic->setChecked(true);
    EXPECT_FALSE(spacings[0]->isEnabled());

    const MapFrameSettings read = dialog.settings();
    EXPECT_EQ(read.coordinateFormat, 3);
    EXPECT_EQ(read.frameMargin, 28);
    EXPECT_EQ(read.xGridSpacing, 25.5);
    EXPECT_EQ(read.yGridSpacing, 100.0);
    EXPECT_EQ(read.xAxisTitle, QStringLiteral("X coordinate"));
}

// Checks which widgets move into the scroll area, first for a box layout and then for a form.
TEST(DialogHelpers, ScrollableKeepsFirstButtonBoxOutside)
{
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* shown = new QLabel(QStringLiteral("shown"), &dialog);
    auto* hidden = new QLabel(QStringLiteral("hidden"), &dialog);
    hidden->hide();
    auto* firstBox = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    auto* secondBox = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(shown);
    layout->addWidget(hidden);
    layout->addWidget(firstBox);
    layout->addWidget(secondBox);

    tarvikMakeDialogScrollable(dialog, 500, 400);
    auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("ToolDialogScroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(firstBox->parentWidget(), &dialog);
    // Only the first button box stays directly in the dialog; a second one is treated as content
    // and scrolls with the rest.
    EXPECT_EQ(secondBox->parentWidget(), scroll->widget());
    EXPECT_EQ(shown->parentWidget(), scroll->widget());
    // Moving a widget to a new parent must not lose an explicit hide, nor hide a widget that was
    // not hidden.
    EXPECT_TRUE(hidden->isHidden());
    EXPECT_FALSE(shown->isHidden());
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), scroll);
    EXPECT_EQ(layout->itemAt(1)->widget(), firstBox);
    // The two numbers act differently: 500 is a lower bound for the width, 400 an upper bound for
    // the height.
    EXPECT_GE(dialog.width(), 500);
    EXPECT_LE(dialog.height(), 400);

    // A second call changes nothing.
    tarvikMakeDialogScrollable(dialog, 500, 400);
    EXPECT_EQ(dialog.findChildren<QScrollArea*>().size(), 1);

    // A form keeps its row order (an inserted first row stays first) and its
    // labels beside their fields; its button box stays below the scroll area.
    QDialog formDialog;
    auto* form = new QFormLayout(&formDialog);
    auto* cell = new QLineEdit(&formDialog);
    form->addRow(QStringLiteral("Cell size"), cell);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &formDialog);
    form->addRow(buttons);
    auto* inserted = new QLabel(QStringLiteral("input page"), &formDialog);
    form->insertRow(0, inserted);
    tarvikMakeDialogScrollable(formDialog, 500, 400);
    auto* formScroll = formDialog.findChild<QScrollArea*>(QStringLiteral("ToolDialogScroll"));
    ASSERT_NE(formScroll, nullptr);
    auto* moved = qobject_cast<QFormLayout*>(formScroll->widget()->layout());
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(moved->rowCount(), 2);
    EXPECT_EQ(moved->itemAt(0, QFormLayout::SpanningRole)->widget(), inserted);
    // addRow() with a text creates the label itself, so it has to be fetched from the layout by
    // its role.
    auto* label = qobject_cast<QLabel*>(moved->itemAt(1, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Cell size"));
    EXPECT_EQ(moved->itemAt(1, QFormLayout::FieldRole)->widget(), cell);
    ASSERT_EQ(form->rowCount(), 2);
    EXPECT_EQ(form->itemAt(0, QFormLayout::SpanningRole)->widget(), formScroll);
    EXPECT_EQ(form->itemAt(1, QFormLayout::SpanningRole)->widget(), buttons);
}

// Takes the delegate through one edit by hand, without a table view, then checks the window
// helper.
TEST(DialogHelpers, ModelDelegateAndResizableFrame)
{
    // The delegate gets the address of this list, so the list is declared first and outlives it.
    const std::vector<std::string> names{"Spruce A", "Pine B"};
    ForestModelComboDelegate delegate(&names, nullptr);
    QStandardItemModel model(1, 1);
    // Differs from the list entry in case only, and the editor is still expected to select "Pine
    // B".
    model.setData(model.index(0, 0), QStringLiteral("pine b"), Qt::EditRole);
    QWidget parent;
    QWidget* editor = delegate.createEditor(&parent, QStyleOptionViewItem(), model.index(0, 0));
    auto* combo = qobject_cast<QComboBox*>(editor);
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Auto"));
    delegate.setEditorData(editor, model.index(0, 0));
    EXPECT_EQ(combo->currentText(), QStringLiteral("Pine B"));
    // A name that is not in the list falls back to entry 0, "Auto".
    model.setData(model.index(0, 0), QStringLiteral("Oak"), Qt::EditRole);
    delegate.setEditorData(editor, model.index(0, 0));
    EXPECT_EQ(combo->currentIndex(), 0);
    // "Auto" takes entry 0, so combo index 1 is the first name of the list, "Spruce A".
    combo->setCurrentIndex(1);
    delegate.setModelData(editor, &model, model.index(0, 0));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::EditRole).toString(), QStringLiteral("Spruce A"));

    QWidget tool;
    // A small maximum would keep the window from growing; the helper lifts it to 16777215, the
    // largest size Qt gives a widget.
    tool.setMaximumSize(100, 100);
    tarvikMakeNativeResizable(&tool);
    tarvikMakeNativeResizable(nullptr);
    EXPECT_EQ(tool.maximumSize(), QSize(16'777'215, 16'777'215));
    EXPECT_TRUE(tool.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(tool.isWindow());
}

TEST(MainWindow, TeardownWaitsForReportJobsAndRaisesCancelFlags)
{
    streamingCancelRequested = false;
    // Created on the heap so that the case decides when the destructor runs.
    auto* window = new TarvikMainWindow;
    window->busyJobs = 1;
    bool handled = false;
    // The timer can fire only if the destructor processes events while busyJobs is above 0. It
    // then ends the wait by setting the count to 0, with the window's members still alive.
    QTimer::singleShot(100, qApp, [&] {
        handled = true;
        window->busyJobs = 0;
    });
    delete window;
    EXPECT_TRUE(handled);
    EXPECT_TRUE(streamingCancelRequested.load());
    // The flag is global and the teardown has raised it, so it is lowered again for whatever runs
    // next.
    streamingCancelRequested = false;
}

} // namespace
} // namespace tarvik
