/*
 * Runs the desktop program's start-up inside the test process, from the slow-event trace and the
 * settings migration to complete runs that open and close the main window. The trace tests install
 * a collecting callback in the process-wide tarvikSlowEventSink and fire timers that sleep past
 * the threshold. The complete runs block in tarvikRunNormalRoad, so whatever answers a dialog or
 * closes the window must be set up before the call and does its work from inside the event loop.
 * Results are copied out to local variables there, because the window is gone when the call
 * returns.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/gui_startup.h"
#include "app/project_file.h"
#include "app/slow_event_sink.h"
#include "app/tarvik_application.h"
#include "app/welcome_window.h"
#include "desktop/desktop_startup.h"
#include "editor/flow_editor.h"
#include "runtime/log.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Collects slow-event reports for the life of the object.
class SinkCapture {
public:
    SinkCapture()
    {
        // The callback holds a pointer to this object, so the object must stay where it is for as
        // long as the callback is installed.
        tarvikSlowEventSink() = [this](const QString& text) { reports << text; };
    }
    // The sink is emptied, not set back to an earlier one, so two captures must not overlap: the
    // first to go would silence the other. Without this line a later slow event would call into a
    // destroyed object.
    ~SinkCapture() { tarvikSlowEventSink() = nullptr; }
    QStringList reports;
};

// Runs one single-shot timer whose handler is `slot`, until it has fired.
void fireTimer(QTimer& timer, const std::function<void()>& slot)
{
    bool fired = false;
    timer.setSingleShot(true);
    // An interval of 0 fires on the next pass of the event loop, and the reports quote it, so the
    // expected texts below depend on this value.
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        slot();
        fired = true;
    });
    timer.start();
    // The timer fires while this call processes events. After a timeout of 10 seconds the
    // assertion leaves this helper but not the calling test, whose own checks on the reports then
    // run.
    ASSERT_TRUE(test::processEventsUntil([&] { return fired; }, 10000));
}

TEST(SlowEventTrace, AnEmptySwitchTurnsItOnAndSlowTimerEventsAreReported)
{
    // The trace has to be on already, or the report counts below would be 0. The cast is
    // unchecked, so the running application object must be a TarvikApplication.
    ASSERT_TRUE(tarvikSlowEventTraceRequested());
    EXPECT_TRUE(static_cast<TarvikApplication*>(qApp)->traceEnabled());

    SinkCapture sink;
    QTimer orphan;
    // The threshold is 500 ms, so a sleep of 600 must give exactly one report.
    fireTimer(orphan, [] { QThread::msleep(600); });
    ASSERT_EQ(sink.reports.size(), 1) << sink.reports.join(QLatin1Char('\n')).toStdString();
    // Event type 1 is Qt's timer event. The pattern covers the whole line from start to end, so
    // extra text on either side would fail it.
    static const QRegularExpression form(
        QStringLiteral("^Slow event \\| (\\d+) ms \\| depth 0 \\| event type 1 \\| QTimer \\(interval 0 ms, "
                       "parent none\\)$"));
    const QRegularExpressionMatch match = form.match(sink.reports.first());
    ASSERT_TRUE(match.hasMatch()) << sink.reports.first().toStdString();
    EXPECT_GE(match.captured(1).toInt(), 600);

    // A named timer with a parent says so.
    sink.reports.clear();
    QObject owner;
    QTimer named(&owner);
    named.setObjectName(QStringLiteral("settle"));
    fireTimer(named, [] { QThread::msleep(520); });
    ASSERT_EQ(sink.reports.size(), 1);
    EXPECT_TRUE(sink.reports.first().endsWith(QStringLiteral("| QTimer 'settle' (interval 0 ms, parent QObject)")))
        << sink.reports.first().toStdString();

    // A single-shot timer is gone when its slow timeout returns.
    sink.reports.clear();
    bool fired = false;
    // The timer here belongs to Qt and the test holds no pointer to it. The report is written
    // after the handler returns, so it cannot describe the receiver and has to say that it is
    // gone.
    QTimer::singleShot(10, &owner, [&fired] {
        QThread::msleep(520);
        fired = true;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return fired; }, 10000));
    ASSERT_EQ(sink.reports.size(), 1);
    EXPECT_TRUE(sink.reports.first().endsWith(QStringLiteral("| (deleted while handling the event)")))
        << sink.reports.first().toStdString();

    // Well below the threshold: nothing.
    sink.reports.clear();
    QTimer quick;
    // Half of the 500 ms threshold leaves room for a slow test machine to add delay without
    // causing a report.
    fireTimer(quick, [] { QThread::msleep(250); });
    EXPECT_TRUE(sink.reports.isEmpty()) << sink.reports.join(QLatin1Char('\n')).toStdString();
}

TEST(SlowEventTrace, NestedDeliveriesReportTheirDepthAndNoSinkMeansNoReport)
{
    {
        // The inner scope ends the capture before the second half of the test, which needs an
        // empty sink.
        SinkCapture sink;
        QTimer outer;
        fireTimer(outer, [] {
            // A local event loop inside the handler, as a modal run has.
            QTimer inner;
            bool innerDone = false;
            inner.setSingleShot(true);
            QObject::connect(&inner, &QTimer::timeout, [&] {
                QThread::msleep(550);
                innerDone = true;
            });
            inner.start(0);
            QElapsedTimer waited;
            waited.start();
            // Processing events inside the outer handler delivers the inner timeout while the
            // outer one is still being handled, which makes the depth 1. The 10 second limit keeps
            // a lost timeout from hanging the test.
            while (!innerDone && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        });
        // The inner delivery returns first and is reported first, at depth 1. The outer one
        // contains its 550 ms, so it passes the threshold as well without any sleep of its own and
        // follows at depth 0.
        ASSERT_EQ(sink.reports.size(), 2) << sink.reports.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(sink.reports.at(0).contains(QStringLiteral("| depth 1 |"))) << sink.reports.at(0).toStdString();
        EXPECT_TRUE(sink.reports.at(1).contains(QStringLiteral("| depth 0 |"))) << sink.reports.at(1).toStdString();
    }
    ASSERT_FALSE(tarvikSlowEventSink());
    QTimer unreported;
    fireTimer(unreported, [] { QThread::msleep(520); }); // measured, reported nowhere, no crash
}

TEST(SlowEventTrace, ReportTextAndThreshold)
{
    // The threshold is inclusive: 499 ms gives an empty string and 500 ms gives a report.
    EXPECT_EQ(tarvikSlowEventReport(499, 0, 1, QStringLiteral("QTimer")), QString());
    EXPECT_EQ(tarvikSlowEventReport(500, 0, 1, QStringLiteral("QTimer")),
              QStringLiteral("Slow event | 500 ms | depth 0 | event type 1 | QTimer"));
    EXPECT_EQ(tarvikSlowEventReport(1234, 2, 12, QStringLiteral("?")),
              QStringLiteral("Slow event | 1234 ms | depth 2 | event type 12 | ?"));
    // A null receiver is named with a question mark instead of being read, and that text can be
    // passed on to the report as it is.
    EXPECT_EQ(tarvikSlowEventReceiver(nullptr), QStringLiteral("?"));
    QWidget panel;
    panel.setObjectName(QStringLiteral("panel"));
    // An object that is not a timer is described by its class and its quoted name, without the
    // interval and parent that a timer gets.
    EXPECT_EQ(tarvikSlowEventReceiver(&panel), QStringLiteral("QWidget 'panel'"));
}

TEST(SettingsMigration, TheNativeStoresAreCopiedOnceFromTheEarlierProduct)
{
    // A separate organisation keeps this apart from the stores other tests
    // fill; the stores are the platform's native ones in the sandboxed home.
    const QString organisation = QStringLiteral("MorthaneMigrationTest");
    // The temporary object is asked for its file name alone; the values are written further down.
    const QString earlierPath = QSettings(organisation, QStringLiteral("Brennic")).fileName();
    const QString currentPath = QSettings(organisation, QStringLiteral("Tarvik")).fileName();
    EXPECT_TRUE(currentPath.endsWith(QStringLiteral("/MorthaneMigrationTest/Tarvik.conf")))
        << currentPath.toStdString();
    {
        // The block matters: the destructor writes pending changes to disk, so the migration finds
        // both values in the file.
        QSettings earlier(organisation, QStringLiteral("Brennic"));
        earlier.setValue(QStringLiteral("gui/theme"), QStringLiteral("Light"));
        earlier.setValue(QStringLiteral("x/y"), 1);
    }
    // The result is the number of values copied, here gui/theme and x/y.
    EXPECT_EQ(tarvikMigrateEarlierProductSettings(organisation), 2);
    EXPECT_EQ(QSettings(organisation, QStringLiteral("Tarvik")).value(QStringLiteral("gui/theme")).toString(),
              QStringLiteral("Light"));
    {
        QSettings earlier(organisation, QStringLiteral("Brennic"));
        // Changing the earlier store shows that a second migration does not copy again: it returns
        // 0, and the current store still holds 1 and not 7. A value changed by the user since the
        // first copy is thus not overwritten.
        earlier.setValue(QStringLiteral("x/y"), 7);
    }
    EXPECT_EQ(tarvikMigrateEarlierProductSettings(organisation), 0);
    EXPECT_EQ(QSettings(organisation, QStringLiteral("Tarvik")).value(QStringLiteral("x/y")).toInt(), 1);
    EXPECT_TRUE(QFile::exists(earlierPath));
}

// --- The normal road --------------------------------------------------------------------------

TarvikMainWindow* visibleMainWindow()
{
    // A window that has been built but not shown is passed over, so the poller below does not act
    // on a main window before it is on screen.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<TarvikMainWindow*>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

// Unlike the function above this also finds hidden windows, so a false result after a run means
// that no main window was left in memory.
bool anyMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<TarvikMainWindow*>(widget))
            return true;
    return false;
}

// Waits inside the road's event loop for its main window, hands it to `look`
// once the start-up panel has gone, then closes it. A loop that never shows a
// window ends with 99.
class MainWindowCloser {
public:
    // The clock starts here, but ticks arrive only while an event loop is running. The object is
    // therefore created before the start-up call and does its work during it.
    explicit MainWindowCloser(std::function<void(TarvikMainWindow&)> look) : look_(std::move(look))
    {
        elapsed_.start();
        QObject::connect(&poll_, &QTimer::timeout, [this] { tick(); });
        poll_.start(50);
    }
    bool sawWindow = false;

private:
    void tick()
    {
        TarvikMainWindow* window = visibleMainWindow();
        if (window && !sawWindow) {
            // Set at the first sighting and not cleared, so the waiting time below is counted once
            // from that moment, and the test can tell afterwards that a window did appear.
            sawWindow = true;
            shownAt_ = elapsed_.elapsed();
        }
        // With the window first seen at 1200 ms, this holds once the clock passes 1900 ms, so at
        // the first tick after that.
        if (window && elapsed_.elapsed() - shownAt_ > 700) {
            // Polling stops before the callback runs. The callback may process events, and another
            // tick would then enter it a second time.
            poll_.stop();
            look_(*window);
            window->close();
        } else if (elapsed_.elapsed() > 60000) {
            // The limit of 60 seconds counts from construction, not from the start of the event
            // loop. The unusual code lets the test tell this ending from a normal close, which
            // gives 0.
            poll_.stop();
            QApplication::exit(99);
        }
    }
    std::function<void(TarvikMainWindow&)> look_;
    QTimer poll_;
    QElapsedTimer elapsed_;
    qint64 shownAt_ = 0;
};

std::string diagnosticsLog()
{
    return test::read_text_file(logs_directory() / "Tarvik.log");
}

TEST(NormalRoad, AnUnresolvableProjectArgumentEndsWithThreeBeforeAnyWindow)
{
    test::TempDir dir;
    // The message box blocks the start-up call, so its answer has to be arranged beforehand.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    const int code = tarvikRunNormalRoad(q(dir / "missing.TARVK"));
    EXPECT_EQ(code, 3);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Open Tarvik Project"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Select a Tarvik .tarvk project file or its project folder."));
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answer.seen()[0].buttons, QStringLiteral("OK"));
    // Hidden windows count too, so the argument must have been turned down before a main window
    // was even built.
    EXPECT_FALSE(anyMainWindow());
}

TEST(NormalRoad, ClosingTheHomeWindowEndsWithZeroAndNoMainWindow)
{
    test::ModalAnswerer answer;
    QImage home;
    bool wasHome = false;
    // Runs while the Home window is open. The picture has to be taken before reject(), since the
    // widget is not available once the start-up call has returned.
    answer.then([&](QWidget& widget) {
        wasHome = dynamic_cast<TarvikWelcomeWindow*>(&widget) != nullptr;
        home = widget.grab().toImage();
        static_cast<QDialog&>(widget).reject();
    });
    EXPECT_EQ(tarvikRunNormalRoad(QString()), 0);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_TRUE(wasHome);
    EXPECT_FALSE(anyMainWindow());
    // The Home window painted something: not one flat colour.
    ASSERT_FALSE(home.isNull());
    const QRgb first = home.pixel(0, 0);
    bool varied = false;
    // Every seventh pixel in both directions is enough to find a second colour, and both loops
    // stop at the first one that differs from the corner.
    for (int y = 0; y < home.height() && !varied; y += 7)
        for (int x = 0; x < home.width() && !varied; x += 7)
            varied = home.pixel(x, y) != first;
    EXPECT_TRUE(varied);
    test::saveArtefact(home, QStringLiteral("desktop_home_window"));
}

// Every control of the Catalog window, of the other docks and tool windows
// and every request of the workflow editor window reaches an operation of
// the program's window: none of them ends in "not available".
TEST(ProgramWindow, CatalogDocksAndWorkflowEditorWindowsReachTheirOperations)
{
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    const char* operations[] = {
        // Catalog window controls.
        "selectCatalogWorkspace", "ensureOutputWorkspaceFolders", "markTilePlanStale", "useSuggestedCatalogTileSize",
        "useSuggestedTilesAtOnce", "updateCatalogSuggestion", "showCatalogCoresDialog", "showInputFileSelection",
        "buildCatalogPlan", "runCatalogWithRescue", "requestCatalogStop", "refreshCatalogProcessingTree",
        // Product Manager and Reports pages.
        "openCatalogProductsFolder", "openProductFile", "refreshReportsTree",
        // Profile dock.
        "showProfileDock", "startProfileTool", "clearProfileLine",
        // TarvikAI window.
        "connectTarvikAIProvider", "listTarvikAIModels", "setTarvikAIModel", "showLocalModelsDialog",
        "showLocalVoiceToolsDialog", "sendTarvikAIMessage", "stopTarvikAIAnswer", "exportTarvikAIChat",
        "startVoiceRecording", "setSpeakReplies", "setReplyVolume", "setVoiceConversation",
        // Workflow editor window and its callers.
        "showWorkflowEditor", "runTarvikFlow",
        // Saving, and the basemap window and layer.
        "saveProject", "showEarthImageryDialog"};
    // Looking up a name that is not in the map gives an empty command, which counts as false. A
    // missing entry and an entry with nothing behind it therefore fail in the same way.
    for (const char* name : operations)
        EXPECT_TRUE(window->windowCommands.value(QString::fromLatin1(name))) << name;
    ASSERT_NE(window->workflowEditor, nullptr);
    // These three are set on the editor itself and not in the window's command table, so the loop
    // above does not cover them.
    EXPECT_TRUE(window->workflowEditor->runCallback);
    EXPECT_TRUE(window->workflowEditor->openNodeToolCallback);
    EXPECT_TRUE(window->workflowEditor->applyInputSelectionCallback);
}

// Every entry of the Point Cloud, Raster and Vector submenus of Tools that
// opens a dialog of its own (rather than the tool runner) reaches it in the
// built program: none says "not available".
TEST(ProgramWindow, ToolsMenuDialogsAreAllConnected)
{
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    QMenu* tools = nullptr;
    for (QAction* action : window->menuBar()->actions())
        if (action->text() == QStringLiteral("&Tools"))
            tools = action->menu();
    ASSERT_NE(tools, nullptr);
    QStringList operations;
    // The function has to call itself for nested submenus, which a plain lambda cannot do by name,
    // so it is held in a std::function and captured by reference.
    const std::function<void(QMenu*)> visit = [&](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->menu()) {
                visit(action->menu());
                continue;
            }
            // An action without the property gives an empty string and is left out, as separators
            // are. Entries of the shared tool runner are left out too, because they do not open a
            // dialog of their own.
            const QString operation = action->property("tarvikOperation").toString();
            if (!operation.isEmpty() && operation != QStringLiteral("runProcessingTool"))
                operations << operation;
        }
    };
    // Other submenus of Tools are not visited. The titles are compared exactly, so a renamed
    // submenu would drop out of the walk.
    for (QAction* action : tools->actions())
        if (action->menu() && QStringList{QStringLiteral("Point Cloud"), QStringLiteral("Raster"),
                                          QStringLiteral("Vector")}
                                  .contains(action->text()))
            visit(action->menu());
    EXPECT_TRUE(operations.contains(QStringLiteral("showTextToLasTool")));
    // The minimum keeps the loop below from passing because nothing was collected, for instance
    // after a submenu title changed.
    EXPECT_GE(operations.size(), 19);
    for (const QString& operation : operations)
        EXPECT_TRUE(window->windowCommands.value(operation)) << operation.toStdString();
}

TEST(NormalRoad, AProjectArgumentOpensTheMainWindowWithItsProjectCommands)
{
    test::TempDir dir;
    QString file;
    QString root;
    QString error;
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral("Stand A"), file, root, error))
        << error.toStdString();
    // The suffix in capitals is a project file too.
    const QString capitals = root + QStringLiteral("/Stand A.TARVK");
    // The original name no longer exists after this, so the run can succeed only through the
    // capital suffix.
    ASSERT_TRUE(QFile::rename(file, capitals));

    QString openedFolder;
    QString openedName;
    bool maximised = false;
    QStringList commands;
    QStringList saveLog;
    // Called inside the start-up run shortly before the window is closed. The values are copied
    // because the window does not outlive the run.
    MainWindowCloser closer([&](TarvikMainWindow& window) {
        openedFolder = window.projectFolderPath;
        openedName = window.projectName;
        maximised = window.isMaximized();
        for (const char* name : {"newProject", "openProjectDialog", "saveProject"})
            if (window.windowCommands.value(QString::fromLatin1(name)))
                commands << QString::fromLatin1(name);
        // The File menu's Save Project reaches the project area.
        window.logListener = [&](const QString& line) { saveLog << line; };
        for (QAction* menu : window.menuBar()->actions()) {
            if (!menu->menu())
                continue;
            for (QAction* entry : menu->menu()->actions())
                if (entry->text() == QStringLiteral("Save Project"))
                    entry->trigger();
        }
        window.logListener = nullptr;
    });

    const int code = tarvikRunNormalRoad(capitals);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(closer.sawWindow);
    EXPECT_EQ(openedFolder, root);
    EXPECT_EQ(openedName, QStringLiteral("Stand A"));
    EXPECT_TRUE(maximised);
    EXPECT_EQ(commands, QStringList({QStringLiteral("newProject"), QStringLiteral("openProjectDialog"),
                                     QStringLiteral("saveProject")}));
    // Exactly one such line shows that the menu entry ran the save, and that it ran once.
    EXPECT_EQ(saveLog.filter(QStringLiteral("Project saved: ")).size(), 1)
        << saveLog.join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(diagnosticsLog().find("[INFO] Tarvik Qt closed with code 0"), std::string::npos);
    // The window is gone with the road.
    EXPECT_FALSE(anyMainWindow());
}

TEST(NormalRoad, TheHomeWindowsProjectIsOpened)
{
    test::TempDir dir;
    QString file;
    QString root;
    QString error;
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral("Plot B"), file, root, error));

    test::ModalAnswerer answer;
    // Handles the Home window from inside its modal run. Opening the project there must also end
    // the dialog, since nothing else closes it and the start-up call would otherwise keep waiting.
    answer.then([&](QWidget& widget) {
        auto& home = static_cast<TarvikWelcomeWindow&>(widget);
        home.tryOpenProject(file);
    });
    QString openedFolder;
    MainWindowCloser closer([&](TarvikMainWindow& window) { openedFolder = window.projectFolderPath; });
    // A first argument that is no project file goes to the main window as a
    // point-cloud path; the Home window still comes first.
    EXPECT_EQ(tarvikRunNormalRoad(q(dir / "cloud.laz")), 0);
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(openedFolder, root);
}

} // namespace
} // namespace tarvik
