// The menu bar, the Quick Access toolbar and the command console of the main
// window, offscreen: entries and their wiring, the responsive toolbar, clearing
// drawings, workspace pages, and console commands with a fake console program.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QLabel>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Every action under `menu`, submenus first-level expanded, with its menu path.
void collectActions(QMenu* menu, const QString& path, QList<QPair<QString, QAction*>>& out)
{
    // The recursion goes to any depth, so an entry two submenus down gets a path of three titles
    // before its own text. A submenu's own action is not listed, only the entries below it, and an
    // empty submenu adds nothing.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        if (QMenu* sub = action->menu())
            collectActions(sub, path + QStringLiteral(" > ") + sub->title(), out);
        else
            out.append({path + QStringLiteral(" > ") + action->text(), action});
    }
}

// Flattens the whole menu bar into pairs of path and action, in menu order. The actions still
// belong to the window, so the list must not be used after the window is gone.
QList<QPair<QString, QAction*>> menuBarActions(TarvikMainWindow& window)
{
    QList<QPair<QString, QAction*>> out;
    for (QAction* top : window.menuBar()->actions())
        if (top->menu())
            collectActions(top->menu(), top->menu()->title(), out);
    return out;
}

// Compares the raw action text, so an ampersand shown in the menu has to be written as "&&" here.
// The first match in menu order wins. A missing entry gives nullptr, which callers that trigger
// the result at once do not check.
QAction* findEntry(TarvikMainWindow& window, const QString& text)
{
    for (const auto& [path, action] : menuBarActions(window))
        if (action->text() == text)
            return action;
    return nullptr;
}

// Puts a shell script where the window looks for its console program. An existing file is
// overwritten, and the owner's execute bit is set after closing, without which the script could
// not be started. Returns false if the file cannot be opened or its permissions cannot be set.
bool writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + body);
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Types a command at the end of the console, presses Return and gives back the text from the
// command's first character on, so expected strings begin with the command itself and end with the
// next prompt. Output of a child process is included because the key press returns only when the
// run is over.
QString typeCommand(TarvikMainWindow& window, const QString& command)
{
    QPlainTextEdit* edit = window.consoleEdit;
    edit->moveCursor(QTextCursor::End);
    edit->insertPlainText(command);
    // Taken after the insertion, so the command's length is subtracted to find where it starts:
    // with "> " and "help" that is 6 - 4 = 2, and mid(2) begins at "help".
    const qsizetype before = edit->toPlainText().size() - command.size();
    QTest::keyClick(edit, Qt::Key_Return);
    return edit->toPlainText().mid(before);
}

TEST(MenuBar, MenusEntriesAndToolWiring)
{
    TarvikMainWindow window;
    QStringList titles;
    for (QAction* top : window.menuBar()->actions())
        titles << top->text();
    EXPECT_EQ(titles, QStringList({"&File", "&View", "&Tools", "&Plugins", "&Help"}));

    QStringList received;
    // The recorder takes the place of the real runner, so triggering every tool entry below only
    // notes its name and starts no processing.
    window.processingToolRunner = [&](const QString& name) { received << name; };
    QStringList toolNames;
    for (const auto& [path, action] : menuBarActions(window)) {
        // The tarvikOperation property tells the processing tools from the other entries, which
        // must not be triggered in this loop.
        if (action->property("tarvikOperation").toString() != QLatin1String("runProcessingTool"))
            continue;
        action->trigger();
        toolNames << path;
    }
    // Counts calls rather than distinct names. On failure the message lists the menu paths that
    // were triggered, which shows the entry that was added or lost.
    EXPECT_EQ(received.size(), 22) << toolNames.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(received.contains(QStringLiteral("Individual Tree Detection & Extraction")));
    EXPECT_TRUE(received.contains(QStringLiteral("Create Virtual Forest")));
    // The menu text doubles the ampersand because Qt reads a single one as a shortcut mark. The
    // runner received the name with one ampersand, so the tool name is not simply the action's
    // text.
    EXPECT_NE(findEntry(window, QStringLiteral("Individual Tree Detection && Extraction")), nullptr);
    EXPECT_NE(findEntry(window, QStringLiteral("Create Virtual Forest")), nullptr);
    EXPECT_NE(window.menuBar()->findChild<QMenu*>(QStringLiteral("newProcessingToolsMenu")), nullptr);
    EXPECT_NE(window.menuBar()->findChild<QMenu*>(QStringLiteral("builtInToolExtensionsMenu")), nullptr);
    ASSERT_NE(window.exportSelectedLayerAction, nullptr);
    // A new window has no layer selected, so there is nothing to export yet.
    EXPECT_FALSE(window.exportSelectedLayerAction->isEnabled());

    // A registered operation is called; an unregistered one says so.
    int saved = 0;
    // The handler is put in after the window and its menus were built, so this passes only if the
    // entry looks its operation up when it is triggered.
    window.windowCommands[QStringLiteral("saveProject")] = [&] { ++saved; };
    findEntry(window, QStringLiteral("Save Project"))->trigger();
    EXPECT_EQ(saved, 1);
    findEntry(window, QStringLiteral("Import Data..."))->trigger();
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Import Data...: not available in this build yet."));
}

// The entries whose features arrive with later areas, by operation: each says
// it is not available when triggered, and this list shows what is still open.
TEST(MenuBar, UnconnectedEntriesSayNotAvailable)
{
    TarvikMainWindow window;
    QStringList unconnected;
    QList<QAction*> entries;
    for (const auto& [path, action] : menuBarActions(window))
        entries << action;
    // The toolbar's drop-down buttons keep their entries in menus of their own, which the
    // toolbar's action list does not show, so they are gathered through the button widget. The
    // menu of the overflow button is left out.
    for (QAction* action : window.quickAccessToolbar->actions()) {
        if (auto* button = qobject_cast<QToolButton*>(window.quickAccessToolbar->widgetForAction(action)))
            if (button->menu() && button->objectName() != QLatin1String("toolbarOverflowButton"))
                for (QAction* inner : button->menu()->actions())
                    entries << inner;
        entries << action;
    }
    for (QAction* action : entries) {
        const QString operation = action->property("tarvikOperation").toString();
        // Entries without an operation have nothing to look up, and the processing tools go
        // through their own runner, so neither belongs in this list.
        if (operation.isEmpty() || operation == QLatin1String("runProcessingTool") || action->isSeparator())
            continue;
        // Operations the window's own docks registered are served already.
        if (window.windowCommands.contains(operation))
            continue;
        // Emptied before each trigger, so that the message of the entry before cannot satisfy the
        // check for this one.
        window.statusLabel->setText(QString());
        // A disabled action ignores trigger(), and several entries may start disabled, so each is
        // enabled first.
        action->setEnabled(true);
        window.sceneModel->streaming = true; // the streaming entries act only on a streamed collection
        action->trigger();
        EXPECT_TRUE(window.statusLabel->text().endsWith(QStringLiteral(": not available in this build yet.")))
            << operation.toStdString() << " " << window.statusLabel->text().toStdString();
        // The same operation can sit both in a menu and on the toolbar. Each is tested there, but
        // it is counted once.
        if (!unconnected.contains(operation))
            unconnected << operation;
    }
    std::sort(unconnected.begin(), unconnected.end());
    std::cout << "Entries waiting for their feature: " << unconnected.join(QStringLiteral(", ")).toStdString()
              << std::endl;
    // A lower bound, not an exact number: operations can be connected without touching this test
    // until fewer than 30 distinct ones are left.
    EXPECT_GE(unconnected.size(), 30);
}

TEST(MenuBar, CanopySwitchVersionAndGuides)
{
    TarvikMainWindow window;
    QAction* canopy = findEntry(window, QStringLiteral("2D Map: Show the Canopy Top"));
    ASSERT_NE(canopy, nullptr);
    const bool start = canopy->isChecked();
    EXPECT_EQ(start, window.sceneModel->planViewCanopy);
    // Triggering twice flips the switch and flips it back, so the scene model and the stored
    // setting both end at the state the window opened with, and the test leaves the setting as it
    // found it.
    canopy->trigger();
    canopy->trigger();
    // A separate settings object reads the value back, which shows that the switch was stored and
    // not just kept in the window.
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    EXPECT_EQ(settings.value(QStringLiteral("display/planViewCanopy")).toBool(), canopy->isChecked());
    EXPECT_EQ(window.sceneModel->planViewCanopy, start);
    EXPECT_EQ(window.statusProgress->value(), 0);

    test::ModalAnswerer answer;
    // The three answers are queued before the first trigger, because a modal box holds the call
    // that opened it until it is closed. They are used up in the order of the entries below.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    findEntry(window, QStringLiteral("Version information"))->trigger();
    findEntry(window, QStringLiteral("User Guide"))->trigger();
    findEntry(window, QStringLiteral("Plugin Developer Guide"))->trigger();
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Version information"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Tarvik v0.1.8.11\nAirborne LiDAR Processing & Forest Analytics."));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("User Guide"));
    // The expected path is built from the folder of the running test program, so the check does
    // not depend on where it was built. It needs that folder to have no Documentation folder with
    // the guide in it.
    EXPECT_EQ(answer.seen()[1].text,
              QStringLiteral("The guide was not found in the application Documentation folder: ") +
                  QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/Documentation/Tarvik_User_Guide.html")));
    EXPECT_EQ(answer.seen()[2].text,
              QStringLiteral("The local Plugin Developer Guide was not found in the application Documentation folder."));
}

TEST(QuickAccessToolbar, PropertiesAndResponsiveLayout)
{
    TarvikMainWindow window;
    QToolBar* toolbar = window.findChild<QToolBar*>(QStringLiteral("QuickAccessToolbar"));
    ASSERT_NE(toolbar, nullptr);
    EXPECT_TRUE(toolbar->property("tarvikResponsiveRibbon").toBool());
    EXPECT_EQ(toolbar->windowTitle(), QStringLiteral("Quick Access"));
    ASSERT_EQ(window.responsiveToolbarActions.size(), 18);
    auto* overflow = window.findChild<QToolButton*>(QStringLiteral("toolbarOverflowButton"));
    ASSERT_NE(overflow, nullptr);
    // The button's holder action: the toolbar's own extension may hide the
    // widget itself when a forced width cuts it off.
    QAction* overflowItem = nullptr;
    for (QAction* action : toolbar->actions())
        if (toolbar->widgetForAction(action) == overflow)
            overflowItem = action;
    ASSERT_NE(overflowItem, nullptr);
    EXPECT_FALSE(window.stopAction->isEnabled());
    EXPECT_EQ(window.minimumWidth(), 1180);
    for (const char* name : {"importExportDropdown", "viewDropdown", "animationDropdown", "zoomDropdown"})
        EXPECT_NE(toolbar->findChild<QToolButton*>(QString::fromLatin1(name)), nullptr) << name;

    // Wide enough for all 18 items, so the overflow button has nothing to offer and its holder
    // action must be hidden.
    window.resize(1780, 1040);
    window.show();
    QApplication::processEvents();
    for (QAction* action : window.responsiveToolbarActions)
        EXPECT_TRUE(action->isVisible());
    EXPECT_FALSE(overflowItem->isVisible());

    // Force a very narrow toolbar: the eleven items from Log / Console on go.
    window.resize(1180, 1040);
    // The window cannot go below its minimum width of 1180, so the toolbar itself is limited to
    // reach a width at which nearly nothing fits.
    toolbar->setMaximumWidth(200);
    QApplication::processEvents();
    window.layoutResponsiveToolbar();
    // Items 0 to 6 stay even when they do not fit. Items 7 to 17, eleven in all, move to the
    // overflow menu.
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(window.responsiveToolbarActions.at(i)->isVisible(), i < 7) << i;
    EXPECT_TRUE(overflowItem->isVisible());

    // At 1180 wide the window hides from the end of the list only.
    toolbar->setMaximumWidth(QWIDGETSIZE_MAX);
    QApplication::processEvents();
    window.layoutResponsiveToolbar();
    // How many items fit at this width depends on fonts and style, so the pattern is tested and
    // not a number. Once one item is hidden, each later one must be too: 0 to 11 shown and 12 to
    // 17 hidden passes, while a shown item after a hidden one fails.
    bool seenHidden = false;
    for (int i = 0; i < 18; ++i) {
        const bool visible = window.responsiveToolbarActions.at(i)->isVisible();
        if (i < 7)
            EXPECT_TRUE(visible) << i;
        if (seenHidden)
            EXPECT_FALSE(visible) << "hidden items form the end of the list: " << i;
        seenHidden = seenHidden || !visible;
    }
    EXPECT_EQ(overflowItem->isVisible(), seenHidden);

    // This time the layout function is not called by hand, so the resize alone has to bring the
    // hidden items back.
    window.resize(1800, 1040);
    QApplication::processEvents();
    for (QAction* action : window.responsiveToolbarActions)
        EXPECT_TRUE(action->isVisible());
    EXPECT_FALSE(overflowItem->isVisible());
}

TEST(QuickAccessToolbar, ClearDrawingsAndWorkspacePages)
{
    TarvikMainWindow window;
    // The drawn layer has no file path and the loaded one has. Together with editableLayerIndex
    // this decides what clearDrawings removes.
    VectorLayerRecord drawn;
    drawn.name = QStringLiteral("Editable polygons");
    VectorLayerRecord loaded;
    loaded.name = QStringLiteral("stands");
    loaded.path = QStringLiteral("/data/stands.shp");
    window.sceneModel->vectors = {loaded, drawn};
    window.editableLayerIndex = 1;
    window.sceneModel->roiPolygon = {QPointF(0, 0), QPointF(1, 0), QPointF(1, 1)};
    ASSERT_NE(window.cloudView, nullptr);
    window.cloudView->startMeasureDistance();
    ASSERT_TRUE(window.cloudView->measureActive);
    window.clearDrawings();
    EXPECT_FALSE(window.cloudView->measureActive) << "the 3D measuring is ended too";
    ASSERT_EQ(window.sceneModel->vectors.size(), 1u);
    EXPECT_EQ(window.sceneModel->vectors[0].name, QStringLiteral("stands"));
    // The index pointed at the removed layer, so it has to go back to -1 and not be left on a
    // position that no longer exists.
    EXPECT_EQ(window.editableLayerIndex, -1);
    EXPECT_TRUE(window.sceneModel->roiPolygon.empty());
    EXPECT_EQ(window.lastLogMessage,
              QStringLiteral("Clear: 1 drawn vector layer(s) that were not saved were removed from the 2D view; saved "
                             "or loaded vector files stay (untick them to hide them)."));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Measurements, drawings and drawn vectors cleared"));
    EXPECT_EQ(window.statusProgress->value(), 100);

    // An exported editable layer stays.
    window.sceneModel->vectors[0].path.clear();
    window.sceneModel->vectors.push_back(loaded);
    window.editableLayerIndex = 1;
    window.lastLogMessage.clear();
    window.clearDrawings();
    EXPECT_EQ(window.sceneModel->vectors.size(), 2u);
    EXPECT_TRUE(window.lastLogMessage.isEmpty());

    // Each pair is a page code and the tab expected for it. Codes 4 and 3 have tabs of their own,
    // while 2, 5 and -1 all fall back to tab 0.
    for (const auto& [code, tab] : {std::pair{4, 2}, {3, 1}, {2, 0}, {5, 0}, {-1, 0}}) {
        window.setManagerPage(code);
        EXPECT_EQ(window.workspaceModeBar->currentIndex(), tab) << code;
    }
    // Leaving the Data page saves the view mode; Products to Reports does not.
    window.setManagerPage(0);
    window.viewMode = 2;
    window.setManagerPage(4);
    EXPECT_EQ(window.rememberedViewMode, 2);
    // The 0 is there to be noticed: if the steps from page 4 to 3 and back saved the view mode,
    // the remembered value would change from 2 to 0.
    window.viewMode = 0;
    window.setManagerPage(3);
    window.setManagerPage(4);
    EXPECT_EQ(window.rememberedViewMode, 2);

    // The Catalog window is placed on its first showing only.
    QWidget catalog;
    // A starting size unlike the expected 460 x 650, so the check below can only pass if the first
    // showing sets the size.
    catalog.resize(300, 300);
    window.catalogWindow = &catalog;
    window.setManagerPage(1);
    EXPECT_EQ(catalog.size(), QSize(460, 650));
    EXPECT_TRUE(catalog.isVisible());
    const QRect area = window.screen()->availableGeometry();
    // One pixel of difference is allowed because halving an odd width rounds.
    EXPECT_LE(std::abs(catalog.geometry().center().x() - area.center().x()), 1);
    catalog.move(10, 10);
    window.setManagerPage(1);
    EXPECT_EQ(catalog.pos(), QPoint(10, 10));
    // The catalog widget is a local declared after the window and is destroyed first, so the
    // window must not keep a pointer to it.
    window.catalogWindow = nullptr;
}

// Gives each console test its own window, editor and empty temporary folder. The window looks for
// TarvikCLI in that folder, so a test decides by writing a script there whether the program exists
// and what it does. Names of tools started in the window are collected in tools.
class CommandConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a usable folder.
        ASSERT_TRUE(folder.isValid());
        window.consoleProgramFolder = folder.path();
        window.attachConsoleEditor(&edit);
        window.processingToolRunner = [this](const QString& name) { tools << name; };
    }
    QTemporaryDir folder;
    TarvikMainWindow window;
    QPlainTextEdit edit;
    QStringList tools;
};

TEST_F(CommandConsole, CommandsAndChildProcess)
{
    // Attaching the editor already wrote the first prompt, before anything was typed.
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("> "));
    EXPECT_EQ(typeCommand(window, QStringLiteral("itd --help")),
              QStringLiteral("itd --help\nTarvikCLI was not found: ") +
                  QDir::toNativeSeparators(folder.filePath(QStringLiteral("TarvikCLI"))) + QStringLiteral("\n> "));

    // The script prints the arguments it was given and ends with 7, a code that could not be
    // mistaken for a default, so both directions of the call can be read from the console text.
    ASSERT_TRUE(writeScript(folder.filePath(QStringLiteral("TarvikCLI")), "echo \"ARGS:$*\"\nexit 7\n"));
    const QString out = typeCommand(window, QStringLiteral("itd --help"));
    // The short name "itd" is turned into the arguments "--tool trees", and the rest of the line
    // is passed on behind it.
    EXPECT_TRUE(out.contains(QString::fromUtf8("\nRunning trees\u2026  (this may take a while; use Stop to cancel)\n"
                                               "ARGS:--tool trees --help\n")))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith(QStringLiteral("\nDone. Exit code: 7\n> "))) << out.toStdString();
    // After the child has ended, Stop must be off and the process pointer cleared, or the window
    // would still look busy.
    EXPECT_FALSE(window.stopAction->isEnabled());
    EXPECT_EQ(window.consoleProcess, nullptr);

    // This form hands the arguments over as typed, without the Running line and with its own exit
    // message. The quotes are taken off before the program sees them.
    EXPECT_EQ(typeCommand(window, QStringLiteral("brenniccli --tool las-info --input \"a b.las\"")),
              QStringLiteral("brenniccli --tool las-info --input \"a b.las\"\nARGS:--tool las-info --input a b.las\n"
                             "CLI exit code: 7\n> "));

    // Upper case and a closing semicolon are accepted. This command goes to the window's tool
    // runner and not to the child program, so it shows up in tools.
    typeCommand(window, QStringLiteral("GROUND;"));
    EXPECT_EQ(tools, QStringList{QStringLiteral("Ground Filtering")});
    EXPECT_EQ(typeCommand(window, QStringLiteral("catalog foo")),
              QStringLiteral("catalog foo\n'catalog' is not a recognized tool. Type help for the full list, or "
                             "'catalog --help' for its parameters.\n> "));
    EXPECT_TRUE(typeCommand(window, QStringLiteral("help")).startsWith(QStringLiteral("help\nTarvik Console\n")));
    EXPECT_EQ(typeCommand(window, QString()), QStringLiteral("\n> "));

    // History: the same command twice is stored once; Up then Down returns to an empty line.
    typeCommand(window, QStringLiteral("help"));
    // The five are itd, brenniccli, GROUND;, catalog foo and help. The second itd and the second
    // help repeat the entry before them, and the empty line between the two help commands is not
    // stored.
    EXPECT_EQ(window.consoleHistory.size(), 5);
    QTest::keyClick(&edit, Qt::Key_Up);
    EXPECT_TRUE(edit.toPlainText().endsWith(QStringLiteral("\n> help")));
    QTest::keyClick(&edit, Qt::Key_Up);
    EXPECT_TRUE(edit.toPlainText().endsWith(QStringLiteral("\n> catalog foo")));
    QTest::keyClick(&edit, Qt::Key_Down);
    QTest::keyClick(&edit, Qt::Key_Down);
    EXPECT_TRUE(edit.toPlainText().endsWith(QStringLiteral("\n> ")));

    // A run is only claimed when something carries it out.
    EXPECT_EQ(typeCommand(window, QStringLiteral("tarvikflow")),
              QStringLiteral("tarvikflow\nTarvikFlow run: not available in this build yet.\n> "));
    int runs = 0;
    // The handler refers to the local counter, while the window belongs to the fixture and
    // outlives the test body, so it is taken out again below.
    window.windowCommands.insert(QStringLiteral("runTarvikFlow"), [&runs] { ++runs; });
    EXPECT_EQ(typeCommand(window, QStringLiteral("tarvikflow")),
              QStringLiteral("tarvikflow\nTarvikFlow run requested.\n> "));
    EXPECT_EQ(runs, 1);
    window.windowCommands.remove(QStringLiteral("runTarvikFlow"));

    typeCommand(window, QStringLiteral("clear"));
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("> "));
}

TEST(CommandConsoleAssistant, CtrlReturnSendsAndHidingSilences)
{
    TarvikMainWindow window;
    ASSERT_NE(window.assistantPanel, nullptr);
    int sent = 0;
    int silenced = 0;
    window.windowCommands[QStringLiteral("sendTarvikAIMessage")] = [&] { ++sent; };
    window.windowCommands[QStringLiteral("stopTarvikAISpeech")] = [&] { ++silenced; };
    QPlainTextEdit* message = window.assistantPanel->messageEdit;
    message->setPlainText(QStringLiteral("hello"));
    // The cursor is put behind the text, so the line break from the plain Return lands at the end,
    // where the later check expects it.
    message->moveCursor(QTextCursor::End);
    QTest::keyClick(message, Qt::Key_Return);
    EXPECT_EQ(sent, 0) << "a plain Return is a line break";
    QTest::keyClick(message, Qt::Key_Return, Qt::ControlModifier);
    // Return and the keypad's Enter are different keys in Qt, and both must send when Ctrl is
    // held.
    QTest::keyClick(message, Qt::Key_Enter, Qt::ControlModifier);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(message->toPlainText(), QStringLiteral("hello\n")) << "the send key is consumed";

    window.assistantPanel->show();
    QApplication::processEvents();
    // Read after the panel was shown, so only calls made by hiding it count. One or more calls are
    // accepted.
    const int before = silenced;
    window.assistantPanel->hide();
    EXPECT_GT(silenced, before);
    EXPECT_FALSE(window.assistantPanel->isVisible());
}

TEST_F(CommandConsole, StopEndsTheChild)
{
    // With exec the shell is replaced by sleep, so ending the child process ends the sleep itself
    // and leaves no second process behind.
    ASSERT_TRUE(writeScript(folder.filePath(QStringLiteral("TarvikCLI")), "exec sleep 60\n"));
    QElapsedTimer stopClock;
    qint64 stopToEnd = -1;
    bool enabledWhileRunning = false;
    // Stop is pressed once the child has had 400 ms to start and the action
    // is live: a loaded machine may take longer than that to start it.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QTimer press;
    press.setInterval(20);
    // typeCommand does not return while the child runs, so Stop can only be pressed from a timer
    // that fires while the console waits. This also shows that the window still handles events
    // during a run.
    QObject::connect(&press, &QTimer::timeout, &window, [&] {
        if (sinceStart.elapsed() < 400 || !window.stopAction->isEnabled())
            return;
        // The timer is stopped first so that Stop is pressed once, and the clock starts right
        // before the press so that it measures only the time from Stop to the console's return.
        press.stop();
        enabledWhileRunning = true;
        stopClock.start();
        window.stopAction->trigger();
    });
    press.start();
    QElapsedTimer total;
    total.start();
    const QString out = typeCommand(window, QStringLiteral("trees --input x.laz"));
    stopToEnd = stopClock.elapsed();
    EXPECT_TRUE(enabledWhileRunning);
    // Far below the script's 60 seconds, so the run must have been cut short and cannot have ended
    // by itself.
    EXPECT_LT(total.elapsed(), 10000);
    EXPECT_LT(stopToEnd, 1500);
    EXPECT_TRUE(out.endsWith(QStringLiteral("\nCancelled.\n> "))) << out.toStdString();
    EXPECT_FALSE(window.stopAction->isEnabled());
    // The request is reset when the run is over, so it does not stay raised in the window.
    EXPECT_FALSE(window.stopRequested);
    EXPECT_EQ(window.lastLogMessage,
              QStringLiteral("Stop requested by user. Current tool, TarvikFlow, Catalog, and embedded CLI were asked "
                             "to stop."));
}

} // namespace
} // namespace tarvik
