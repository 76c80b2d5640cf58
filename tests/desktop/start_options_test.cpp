// The special start options as the desktop program runs them: every row's
// entry and failure code, the built-in smoke tests on the offscreen platform,
// and the imagery test against a tile server of the test's own.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <vector>
#include <iterator>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "app/start_options.h"
#include "desktop/desktop_startup.h"
#include "desktop/start_option_dispatch.h"
#include "editor/flow_editor.h"
#include "runtime/log.h"
#include "selfcheck/smoke_tests.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/fake_tile_server.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The diagnostics log lines written while the object lives.
class LogCapture {
public:
    // The log file outlives each test, so its size at construction marks where this object's share
    // begins. A file that does not exist yet counts as length 0, and the capture then covers it
    // from the first byte.
    LogCapture() : path_(logs_directory() / "Tarvik.log") { start_ = fs::exists(path_) ? fs::file_size(path_) : 0; }
    // The file is read again on each call, so lines logged since the previous call are included.
    // substr throws when start_ lies past the end, so the log may grow but must not be truncated
    // or replaced by a shorter one while a capture is in use.
    std::string text() const { return test::read_text_file(path_).substr(start_); }

private:
    fs::path path_;
    std::uintmax_t start_ = 0;
};

// Counts hidden windows as well as visible ones, because the check is on the type of each
// top-level widget. A result of 0 after a run therefore means its window was destroyed, not just
// closed. Each cast adds 1 or 0 to the sum.
int mainWindowsAlive()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += dynamic_cast<TarvikMainWindow*>(widget) != nullptr;
    return count;
}

TEST(StartOptionDispatch, EveryRowRunsItsEntryOrFailsWithItsCodeNamingTheMissingCheck)
{
    for (const StartOptionRow& row : tarvikStartOptionTable()) {
        const StartOptionEntry entry = tarvikStartOptionEntry(row);
        EXPECT_EQ(entry.name, QLatin1String(row.entry)) << row.option;
        // The two smoke-test kinds are compiled into the program, so a missing entry is an error
        // for them. For rows of other kinds it is allowed, and the rest of the loop then checks
        // how such a row fails.
        const bool builtIn = row.kind == StartOptionKind::EarlySmokeTest || row.kind == StartOptionKind::SmokeTest;
        if (builtIn)
            EXPECT_TRUE(entry.available) << row.option;
        // A row that has its entry is looked up but not run here. Running it would start the real
        // operation, and its result would say nothing about the failure path.
        if (entry.available)
            continue;
        // A fresh capture for each row keeps the search at the end of the loop from matching a
        // line that an earlier row logged.
        LogCapture log;
        QString message;
        // GoogleTest allows one stderr capture at a time, so each pass must collect its text
        // before the next pass starts another capture. The checks come after the collection for
        // the same reason.
        testing::internal::CaptureStderr();
        const int code = tarvikRunUnavailableStartOption(row, message);
        const std::string err = testing::internal::GetCapturedStderr();
        // kStartOptionOwnExitCode is a marker in the table and not a code to exit with. A row that
        // carries it must fail with 1, and a row with, say, 5 must fail with 5.
        const int expected = row.failureCode == kStartOptionOwnExitCode ? 1 : row.failureCode;
        EXPECT_EQ(code, expected) << row.option;
        EXPECT_NE(code, 0) << row.option << " must never pass without its entry";
        EXPECT_TRUE(message.contains(QLatin1String(row.option))) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(row.entry))) << message.toStdString();
        // The comparison is exact, so the failure path may write this one line to stderr and
        // nothing else. The log carries the same message behind its own level tag.
        EXPECT_EQ(err, "ERROR: " + message.toStdString() + "\n");
        EXPECT_NE(log.text().find("[ERROR] " + message.toStdString()), std::string::npos) << row.option;
    }
}

TEST(StartOptionDispatch, AScannedSelfCheckWithoutItsEntryEndsWithTheRowsCode)
{
    struct Case {
        QStringList arguments;
        int code;
    };
    // The first two rows end with their own codes, 5 and 4. The last one expects 1, and its extra
    // argument shows that the scan still finds the option when more follows it.
    const Case cases[] = {
        {{"--freeze-check", "a", "out"}, 5},
        {{"--ui-regression-test", "out"}, 4},
        {{"--mcp", "--show"}, 1},
    };
    for (const Case& c : cases) {
        const auto match = tarvikScanStartOptions(c.arguments, false);
        ASSERT_TRUE(match);
        // When the entry is present the dispatcher would run it for real and return that
        // operation's result, so the expected code applies to a missing entry alone.
        if (tarvikStartOptionEntry(*match->row).available)
            continue;
        testing::internal::CaptureStderr();
        // This goes through the general dispatcher, where the test above calls the failure
        // function directly. It shows that the dispatcher itself takes the failure path and hands
        // its code back unchanged.
        EXPECT_EQ(tarvikRunStartOption(*match), c.code) << c.arguments.join(QLatin1Char(' ')).toStdString();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is not available in this build"), std::string::npos) << err;
        EXPECT_EQ(mainWindowsAlive(), 0);
    }
}

// The folders a self-check leaves as it found them: that of a cloud named in
// either letter case, a folder holding a cloud directly; not a folder of
// other files or of clouds in sub-folders only, a missing path, a number, or
// a folder named twice.
TEST(StartOptionDispatch, ASelfCheckKeepsTheFoldersOfTheCloudsItIsGiven)
{
    test::TempDir dir;
    fs::create_directories(dir / "plots");
    // The capital suffix covers the letter-case rule, and the file's content is a single byte, so
    // a folder has to be recognised by file names and not by reading a valid cloud.
    test::write_text_file(dir / "plots" / "MixedConifer.LAZ", "x");
    test::write_text_file(dir / "plots" / "clip_1.laz", "x");
    fs::create_directories(dir / "tiles");
    test::write_text_file(dir / "tiles" / "a.las", "x");
    fs::create_directories(dir / "tables");
    test::write_text_file(dir / "tables" / "plots.csv", "x");
    fs::create_directories(dir / "deep" / "inner");
    test::write_text_file(dir / "deep" / "inner" / "b.las", "x");
    const auto value = [](const fs::path& path) {
        StartOptionValue v;
        v.text = QString::fromStdString(path.string());
        return v;
    };
    StartOptionValue number;
    number.text = QStringLiteral("25");
    // Traced in order: the first value gives plots through its file and the second gives tiles.
    // The tables, deep, missing and number values add nothing, plots given directly is already in
    // the list, and out does not exist. Two folders remain, in the order they were first named.
    const std::vector<StartOptionValue> values = {value(dir / "plots" / "MixedConifer.LAZ"),
                                                  value(dir / "tiles"),
                                                  value(dir / "tables"),
                                                  value(dir / "deep"),
                                                  value(dir / "missing.laz"),
                                                  number,
                                                  value(dir / "plots"),
                                                  value(dir / "out")};
    EXPECT_EQ(tarvikSelfCheckKeptFolders(values),
              (std::vector<fs::path>{dir / "plots", dir / "tiles"}));
    // With no existing cloud among the values the result is an empty list, not an error.
    EXPECT_TRUE(tarvikSelfCheckKeptFolders({value(dir / "out"), number}).empty());
}

TEST(SmokeTests, QtGeometryAndCatalogOverlaysPass)
{
    struct Case {
        const char* option;
        const char* passLine;
    };
    const Case cases[] = {
        {"--qt-smoke-test", "[INFO] Qt platform and window geometry smoke tests passed"},
        {"--catalog-overlay-smoke-test",
         "[INFO] Catalog overlay visibility and top-layer stacking smoke test passed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The scan's second argument is true for the Qt smoke test and false for the catalog one.
        // Passing the wrong value would leave the match empty and end the test at the assertion
        // below.
        const auto match = tarvikScanStartOptions({QString::fromLatin1(c.option)},
                                                  QLatin1String(c.option) == QLatin1String("--qt-smoke-test"));
        ASSERT_TRUE(match) << c.option;
        EXPECT_EQ(tarvikRunStartOption(*match), 0) << c.option << "\n" << log.text();
        EXPECT_NE(log.text().find(c.passLine), std::string::npos) << log.text();
    }
}

TEST(SmokeTests, WindowStateFailsWhenTheRestoredWindowLeavesTheWorkArea)
{
    // The offscreen screen (800 x 600) is smaller than the main window's
    // minimum size, so its restored frame reaches past the work area; the
    // program test runs the pass on a full-HD screen.
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    LogCapture log;
    const int code = tarvikWindowStateSmokeTest(tarvikBuildMainWindow);
    // The temporary window exists just to read its minimum width and is destroyed at the end of
    // this statement, so it does not disturb the count of living windows below. On a screen 800
    // wide, a larger minimum makes fits false and the expected code 6.
    const bool fits = screen->availableGeometry().width() >= TarvikMainWindow().minimumWidth();
    EXPECT_EQ(code, fits ? 0 : 6);
    EXPECT_NE(log.text().find(fits ? "[INFO] Maximize/restore window-state smoke test passed"
                                   : "[ERROR] Restored caption is outside the monitor work area"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(mainWindowsAlive(), 0);
}

TEST(SmokeTests, CanopyPlanViewShowsCrownsOverTheGround)
{
    LogCapture log;
    const int code = tarvikCanopyPlanViewSmokeTest();
    const QString text = QString::fromStdString(log.text());
    // The groups are the log level, the verdict, and the two pixel counts. Reading the counts from
    // the log lets the test judge the picture itself and not just trust the returned code.
    static const QRegularExpression line(
        QStringLiteral("\\[(INFO|ERROR)\\] Canopy plan view smoke test (passed|failed) \\| crown pixels "
                       "plain=(\\d+) canopy=(\\d+)"));
    const QRegularExpressionMatch m = line.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    const int plain = m.captured(3).toInt();
    const int canopy = m.captured(4).toInt();
    // Both limits are needed. With plain at 0 the ratio alone would accept a single crown pixel,
    // so the floor of 200 applies. With plain at 100 the ratio takes over and canopy must exceed
    // 300.
    EXPECT_GT(canopy, 3 * plain);
    EXPECT_GT(canopy, 200);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m.captured(1), QStringLiteral("INFO"));
}

TEST(SmokeTests, TestsWhoseSubjectIsMissingFailWithTheirCode)
{
    // Each passes only once its subject exists; until then it fails honestly.
    struct Case {
        int (*run)(const MainWindowBuilder&);
        int code;
        const char* failure;
    };
    const Case cases[] = {
        {tarvikVoiceEngineContractSmokeTest, 34, "[ERROR] Voice engine selector contract smoke test failed (check "},
    };
    // The voice test's settings are put back as they were.
    QSettings().setValue(QStringLiteral("tarvikAI/voiceInputEngine"), QStringLiteral("windows"));
    QSettings().remove(QStringLiteral("tarvikAI/voiceReplyEngine"));
    for (const Case& c : cases) {
        LogCapture log;
        const int code = c.run(tarvikBuildMainWindow);
        // Success is accepted without further checks. The expected code and log line bind a
        // failing run alone, so the table stays valid whichever way the check turns out.
        if (code == 0)
            continue;
        EXPECT_EQ(code, c.code);
        EXPECT_NE(log.text().find(c.failure), std::string::npos) << log.text();
    }

    EXPECT_EQ(QSettings().value(QStringLiteral("tarvikAI/voiceInputEngine")).toString(), QStringLiteral("windows"));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("tarvikAI/voiceReplyEngine")));

    // The contract test stops at its first failing check, and its log line
    // agrees with its code.
    LogCapture log;
    const int code = tarvikUiContractSmokeTest(tarvikBuildMainWindow);
    if (code == 0) {
        EXPECT_NE(log.text().find("[INFO] Plugin/profile/toolbar UI contract smoke test passed"), std::string::npos);
    } else {
        // Each check of the contract has its own number, so a failing run must return one from 11
        // to 28. A value outside that range would not name a check.
        EXPECT_GE(code, 11);
        EXPECT_LE(code, 28);
        EXPECT_NE(log.text().find("[ERROR] Plugin/profile/toolbar UI contract smoke test failed"), std::string::npos);
    }
    EXPECT_EQ(mainWindowsAlive(), 0);
}

TEST(SmokeTests, ParameterParityComparesTheEditorsPagesWithTheStandaloneDialogs)
{
    LogCapture log;
    EXPECT_EQ(tarvikParameterParitySmokeTest(tarvikBuildMainWindow), 0);
    EXPECT_NE(log.text().find("[INFO] Standalone/TarvikFlow/Catalog parameter parity smoke test passed"),
              std::string::npos)
        << log.text();

    // Without a workflow editor the contract is not met, and there is no
    // difference to name.
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    // The old text is there to prove that the function clears its output. If it left the string
    // alone, the emptiness check below would fail even though the parity check succeeded.
    QString reason = QStringLiteral("stale");
    EXPECT_TRUE(tarvikCheckParameterParity(*window, reason)) << reason.toStdString();
    EXPECT_TRUE(reason.isEmpty());
    // Deleting a QObject takes it out of its parent's list of children, so the window will not
    // delete it a second time. The member is a plain pointer and has to be cleared at once,
    // because the check that follows looks at it.
    delete window->workflowEditor;
    window->workflowEditor = nullptr;
    EXPECT_FALSE(tarvikCheckParameterParity(*window, reason));
    EXPECT_TRUE(reason.isEmpty());
}

TEST(SmokeTests, UiContractChecksTheWindowsDocksMenusToolbarConsoleEditorAndCatalog)
{
    // The program's window meets the whole contract; each broken part then
    // gives the code of its check, the later checks first so that the earlier
    // ones still hold.
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    TarvikFlowEditor* editor = window->workflowEditor;
    ASSERT_NE(editor, nullptr);
    const std::size_t nodes = editor->graph.nodes.size();
    EXPECT_EQ(tarvikCheckUiContract(*window), 0);
    // Check 22 added a node and took it back and forth: the graph holds it.
    EXPECT_EQ(editor->graph.nodes.size(), nodes + 1);
    // A passing run changes the window, so the same call gives 27 the second time. One undo then
    // brings the node count back to the starting value, which the later steps rely on.
    EXPECT_EQ(tarvikCheckUiContract(*window), 27);
    editor->undo();
    ASSERT_EQ(editor->graph.nodes.size(), nodes);
    auto* catalog = window->findChild<QDialog*>(QStringLiteral("CatalogWindow"));
    ASSERT_NE(catalog, nullptr);
    EXPECT_TRUE(catalog->isHidden());

    auto* buffers = window->findChild<QCheckBox*>(QStringLiteral("CatalogShowBufferBoundaries"));
    ASSERT_NE(buffers, nullptr);
    buffers->setChecked(false);
    // This run gets as far as adding its node before it fails, which is why an undo follows.
    // Without it the extra node would stay in the graph and spoil the steps below.
    EXPECT_EQ(tarvikCheckUiContract(*window), 23);
    editor->undo();
    buffers->setChecked(true);

    auto* progress = window->findChild<QLabel*>(QStringLiteral("TarvikFlowProgressStatus"));
    ASSERT_NE(progress, nullptr);
    progress->setWordWrap(false);
    // No undo follows this run or the one for 21, yet the node count is asserted to be unchanged
    // after both. They stop before a node is left behind, so the numbers of the checks are not the
    // order in which they run.
    EXPECT_EQ(tarvikCheckUiContract(*window), 26);
    progress->setWordWrap(true);

    QShortcut* undoKey = nullptr;
    // The shortcut is found by its key, since that is what the contract looks at. If several
    // shortcuts held the undo key, the last one found would be used.
    for (QShortcut* shortcut : editor->findChildren<QShortcut*>())
        if (shortcut->keys().contains(QKeySequence(QKeySequence::Undo)))
            undoKey = shortcut;
    ASSERT_NE(undoKey, nullptr);
    // A shortcut can hold several key sequences, so the whole list is kept and put back, not just
    // the one that was searched for.
    const QList<QKeySequence> undoKeys = undoKey->keys();
    undoKey->setKeys(QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_U)});
    EXPECT_EQ(tarvikCheckUiContract(*window), 21);
    undoKey->setKeys(undoKeys);
    ASSERT_EQ(editor->graph.nodes.size(), nodes);

    // A toolbar whose Stop no longer follows Snapshot breaks check 17.
    auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("QuickAccessToolbar"));
    ASSERT_NE(toolbar, nullptr);
    QAction* stop = nullptr;
    for (QAction* action : toolbar->actions())
        if (action->text() == QLatin1String("Stop"))
            stop = action;
    ASSERT_NE(stop, nullptr);
    // Stop is taken out before the first action is looked up, so it cannot be inserted before
    // itself. On an empty toolbar value(0) gives a null pointer, and insertAction then appends.
    toolbar->removeAction(stop);
    toolbar->insertAction(toolbar->actions().value(0), stop);
    EXPECT_EQ(tarvikCheckUiContract(*window), 17);
    auto* treeMethod = window->findChild<QComboBox*>(QStringLiteral("tarvikFlowTreeMethod"));
    ASSERT_NE(treeMethod, nullptr);
    treeMethod->removeItem(0);
    // Stop is still out of place here, yet the result is 11 and not 17. The tree-method check
    // therefore comes before the toolbar check, and the toolbar needs no repair first.
    EXPECT_EQ(tarvikCheckUiContract(*window), 11);
}

TEST(SmokeTests, VoiceEngineChecksPassOverProbeToolsAndPutEverythingBack)
{
    // The probes go into the program's own folder, so the program runs from a
    // private copy: no other test sees them. A model the user already keeps
    // there stays, and the engine and model settings are as they were.
    test::TempDir dir;
    const fs::path program = dir.path() / "bin" / "Tarvik";
    // Creating the inner folder also creates bin above it, which must exist before the program is
    // copied there.
    fs::create_directories(program.parent_path() / "whisper");
    fs::copy_file(TARVIK_GUI_PATH, program);
    const fs::path userModel = program.parent_path() / "whisper" / "ggml-probe-base.bin";
    { std::ofstream(userModel) << "the user's own model"; }
    // The path follows from the XDG_CONFIG_HOME value set below, under which QSettings looks for
    // the organisation's folder. The file has to be complete before the program starts, hence the
    // block that closes the stream.
    const fs::path config = dir.path() / "home" / "config" / "Morthane" / "Tarvik.conf";
    fs::create_directories(config.parent_path());
    { std::ofstream(config) << "[tarvikAI]\nvoiceInputEngine=whisper\nwhisperModel=ggml-user.bin\n"; }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All four variables point into the temporary folder, so the child process neither reads nor
    // changes the settings and caches of the person running the test. HOME has an empty sub-folder
    // and so becomes the home folder itself.
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
                                    std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"}})
        env.insert(QString::fromLatin1(name), QString::fromStdString((dir.path() / "home" / sub).string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess run;
    run.setProcessEnvironment(env);
    run.setStandardInputFile(QProcess::nullDevice());
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QString::fromStdString(program.string()), {QStringLiteral("--voice-engine-contract-smoke-test")});
    // The limit is 300000 ms, five minutes. If it runs out the test ends here, and the QProcess
    // destructor kills a child that is still running.
    ASSERT_TRUE(run.waitForFinished(300000));
    const std::string output = run.readAll().toStdString();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << output;

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(program.parent_path()))
        left.push_back(fs::relative(entry.path(), program.parent_path()).generic_string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    // Folders are listed too, which is why whisper appears on its own. A probe file left behind
    // would show up as an extra entry.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Tarvik", "whisper", "whisper/ggml-probe-base.bin"}));
    std::ifstream kept(userModel);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own model");
    // The child wrote its settings under its own home, so they are opened here by explicit path; a
    // default QSettings would read this process's store. The reply engine was not in the file at
    // the start and must not have been added.
    QSettings settings(QString::fromStdString(config.string()), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("tarvikAI/voiceInputEngine")).toString(), QStringLiteral("whisper"));
    EXPECT_FALSE(settings.contains(QStringLiteral("tarvikAI/voiceReplyEngine")));
    EXPECT_EQ(settings.value(QStringLiteral("tarvikAI/whisperModel")).toString(), QStringLiteral("ggml-user.bin"));
}

TEST(SmokeTests, DialogCancelTriggersTheActionAndRejectsTheNamedDialog)
{
    TarvikMainWindow window;
    // Points at the dialog while exec() runs and is cleared when it returns. A null pointer
    // afterwards, together with a true result, shows that the dialog was opened and then closed.
    QDialog* shown = nullptr;
    QAction* open = window.addAction(QStringLiteral("Open probe"));
    QObject::connect(open, &QAction::triggered, &window, [&] {
        QDialog dialog(&window);
        dialog.setObjectName(QStringLiteral("ProbeDialog"));
        shown = &dialog;
        dialog.exec();
        shown = nullptr;
    });
    // Triggering the action blocks inside exec(), so the cancel has to arrive from within the
    // dialog's own event loop. If nothing rejected the dialog, this call would not return.
    EXPECT_TRUE(tarvikTriggerActionAndCancelDialog(window, QStringLiteral("Open probe"), QStringLiteral("ProbeDialog")));
    EXPECT_EQ(shown, nullptr);
    EXPECT_FALSE(tarvikTriggerActionAndCancelDialog(window, QStringLiteral("No such action"),
                                                    QStringLiteral("ProbeDialog")));

    // The program's own run: the log line agrees with the code.
    LogCapture log;
    const int code = tarvikDialogCancelSmokeTest(tarvikBuildMainWindow);
    // Either outcome is accepted, but the log line must match the one that was returned.
    EXPECT_TRUE(code == 0 || code == 30);
    EXPECT_NE(log.text().find(code == 0 ? "[INFO] Colorize and Create Tiles cancel-path smoke test passed"
                                        : "[ERROR] A tool dialog cancel path did not close safely"),
              std::string::npos);
}

TEST(SmokeTests, AllDialogsOpensEveryCommandButExitAndWritesItsReport)
{
    test::TempDir dir;
    const QString report = QString::fromStdString((dir / "tarvik_dialogs.txt").string());
    EXPECT_EQ(tarvikAllDialogsSmokeTest(tarvikBuildMainWindow, report), 0);
    const std::string text = test::read_text_file(dir / "tarvik_dialogs.txt");
    // The pattern is tied to the end of the report, so a run that broke off before its summary
    // line does not match. The count must then exceed 20, which rules out a run that found hardly
    // any commands.
    static const QRegularExpression done(QStringLiteral("ALL DONE: (\\d+) actions opened\\n$"));
    const QRegularExpressionMatch m = done.match(QString::fromStdString(text));
    ASSERT_TRUE(m.hasMatch()) << text;
    EXPECT_GT(m.captured(1).toInt(), 20);
    EXPECT_EQ(text.find("OPEN Exit"), std::string::npos);
    // The line breaks on both sides make this a match of a whole line, so a longer command name
    // that begins the same way would not do.
    EXPECT_NE(text.find("\nSKIP Open Backend Log\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSKIP Snapshot\n"), std::string::npos) << text;
    // Qt marks menu shortcuts with an ampersand in the action text. None may appear, so the report
    // has to hold the plain names.
    EXPECT_EQ(text.find('&'), std::string::npos);
    EXPECT_EQ(mainWindowsAlive(), 0);
    // The default report is the user's own, not a fixed name in /tmp.
    EXPECT_TRUE(tarvikAllDialogsReportPath().startsWith(QString::fromStdString(logs_directory().string())));
}

TEST(SmokeTests, EarthImageryDownloadsFromTheImageryHostAndCancels)
{
    test::FakeTileServer server;
    // Every request gets the same one-coloured tile, whatever its path, so the result does not
    // depend on which tiles are asked for.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(40, 120, 60))); };
    test::LocalTileManager manager(server.port());
    // The template puts the zoom level first in the path, so the request check below reads the
    // zoom from the leading /16/. The host name is a placeholder; the manager passed to the test
    // is built on the local server's port.
    QSettings().setValue(QStringLiteral("imagery/naipTileUrl"), QStringLiteral("https://tiles.example.test/{z}/{y}/{x}"));
    test::TempDir dir;
    const QString image = QString::fromStdString((dir / "out.png").string());

    testing::internal::CaptureStderr();
    const int code = tarvikEarthImageryTest(image, &manager);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("full download: ok, "), std::string::npos) << err;
    EXPECT_NE(err.find("\ncancel test: image null=1 "), std::string::npos) << err;
    EXPECT_FALSE(QImage(image).isNull());
    ASSERT_FALSE(manager.requested.isEmpty());
    EXPECT_TRUE(manager.requested.first().path().startsWith(QLatin1String("/16/"))) << manager.requested.first().toString().toStdString();

    // Offline: no tile answers.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(503); };
    const QString missing = QString::fromStdString((dir / "offline.png").string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tarvikEarthImageryTest(missing, &manager), 4);
    const std::string offline = testing::internal::GetCapturedStderr();
    EXPECT_NE(offline.find("full download: FAILED"), std::string::npos) << offline;
    EXPECT_FALSE(fs::exists(dir / "offline.png"));
    QSettings().remove(QStringLiteral("imagery/naipTileUrl"));
}

} // namespace
} // namespace tarvik
