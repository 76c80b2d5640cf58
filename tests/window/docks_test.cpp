// The docks and tool windows of the main window, offscreen: the layout at
// start, the workspace pages and their width toggle, the Catalog overlay
// reorder, the Log / Console panel (log filling, console commands, collapse,
// expand, Ctrl+L, the tool-window shelf), the Catalog window's form, the
// workflow editor's callbacks, the assistant window's start state and the
// profile dock.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/tool_window_shelf.h"
#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/adaptive_tabs.h"
#include "window/assistant_window.h"
#include "window/catalog_window.h"
#include "window/dock_rules.h"
#include "window/log_console_panel.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"

namespace tarvik {
namespace {

// A shown window after one turn of the event loop (the zero-delay timers of
// the docks have run).
struct ShownWindow {
    // Shows the window and then handles pending events twice, so that events queued during the
    // first pass are delivered as well before a test reads sizes or visibility.
    ShownWindow()
    {
        window.show();
        QApplication::processEvents();
        QApplication::processEvents();
    }
    TarvikMainWindow window;
};

// Searches the whole tree below root by object name. The result is null when no child has both
// that name and type T, so callers that go on to use it should check it first.
template <typename T>
T* named(QWidget& root, const QString& name)
{
    return root.findChild<T*>(name);
}

// Checks the layout rules as plain functions, with no window. The tests further down rely on the
// same numbers when they click the real controls.
TEST(DockRules, WidthsHeightsOrderAndSelection)
{
    // The threshold is 400: a width below it grows to 430, a width from 400 upwards shrinks to
    // 310.
    EXPECT_EQ(tarvikWorkspaceToggledWidth(399), 430);
    EXPECT_EQ(tarvikWorkspaceToggledWidth(400), 310);
    EXPECT_EQ(tarvikWorkspaceToggledWidth(560), 310);
    EXPECT_EQ(tarvikLogPanelRestoredHeight(100), 120);
    EXPECT_EQ(tarvikLogPanelRestoredHeight(250), 250);
    // The height is 0.72 of the window but at least 320. For 400 that would be 288, so 320 wins;
    // for 1001 it is 720.72, and the fraction is dropped.
    EXPECT_EQ(tarvikLogPanelExpandedHeight(400), 320);
    EXPECT_EQ(tarvikLogPanelExpandedHeight(1001), 720);

    const QList<QString> order{"catalogsourcefootprints", "catalogcore", "catalogbuffer"};
    // The second name is the overlay being moved, the third its target, and the flag says after
    // (true) or before (false). Moving the core overlay after the buffer overlay puts it last.
    EXPECT_EQ(tarvikReorderCatalogOverlays(order, "catalogcore", "catalogbuffer", true),
              (QList<QString>{"catalogsourcefootprints", "catalogbuffer", "catalogcore"}));
    EXPECT_EQ(tarvikReorderCatalogOverlays(order, "catalogbuffer", "catalogsourcefootprints", false),
              (QList<QString>{"catalogbuffer", "catalogsourcefootprints", "catalogcore"}));
    // Names are compared with their case, so "CatalogBuffer" matches no entry. The result is then
    // empty instead of an unchanged list, which lets a caller tell that nothing moved.
    EXPECT_FALSE(tarvikReorderCatalogOverlays(order, "catalogcore", "CatalogBuffer", true).has_value());

    // Two flags for three sources do not fit, so the selection falls back to every source switched
    // on. A list of the right length is kept as it is.
    EXPECT_EQ(tarvikWorkflowInputSelection({true, false}, 3), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(tarvikWorkflowInputSelection({true, false, true}, 3), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(tarvikWorkflowInputSelection({}, 0).empty());
    // One less than the given count, but at least 1: 8 gives 7, and 1 stays 1.
    EXPECT_EQ(tarvikDefaultTilesAtOnce(1), 1);
    EXPECT_EQ(tarvikDefaultTilesAtOnce(8), 7);

    EXPECT_EQ(tarvikAssistantVolume(150), 100);
    EXPECT_EQ(tarvikAssistantVolume(-5), 0);
    // The speaking icon needs both the replies switched on and a volume above zero; either one
    // missing shows the mute icon.
    EXPECT_EQ(tarvikSpeakerIconName(true, 0), QStringLiteral("mute"));
    EXPECT_EQ(tarvikSpeakerIconName(true, 1), QStringLiteral("speak"));
    EXPECT_EQ(tarvikSpeakerIconName(false, 80), QStringLiteral("mute"));
    EXPECT_TRUE(tarvikSpeakerToolTip(true).startsWith(QStringLiteral("Voice replies are ON")));
    // Widths below 0.01 are raised to 0.01 and larger ones pass unchanged.
    EXPECT_EQ(tarvikMapCorridorWidth(0.001), 0.01);
    EXPECT_EQ(tarvikMapCorridorWidth(0.1), 0.1);
}

// Checks the window as it first appears, then the width toggle, the page switching and the return
// of the workspace dock. The later steps change the state that the earlier checks read, so they
// have to stay last.
TEST(DockLayout, StartLayoutPagesAndWidthToggle)
{
    ShownWindow shown;
    TarvikMainWindow& w = shown.window;
    struct Row {
        const char* name;
        const char* title; // nullptr: not checked
        bool visible;
    };
    const Row rows[] = {
        {"WorkspaceTabsDock", nullptr, true},
        {"ConsoleDock", nullptr, true},
        {"CatalogWindow", "LAS Catalog / Tiling", false},
        {"TarvikFlowPopup", "TarvikFlow - Workflow Editor", false},
        {"TarvikAIWindow", "TarvikAI | Agentic LiDAR Assistant", false},
        {"PropertiesDock", nullptr, false},
        {"DatasetDock", "Point Cloud Information", false},
        {"ProfileDock", "Point Cloud Profile", false},
    };
    for (const Row& row : rows) {
        // Looked up as a plain QWidget because the rows mix docks with separate tool windows.
        QWidget* widget = named<QWidget>(w, QString::fromLatin1(row.name));
        ASSERT_NE(widget, nullptr) << row.name;
        // A widget counts as visible only while its parents are shown too, which is why this test
        // works on a shown window.
        EXPECT_EQ(widget->isVisible(), row.visible) << row.name;
        if (row.title) {
            EXPECT_EQ(widget->windowTitle(), QString::fromLatin1(row.title)) << row.name;
        }
    }
    EXPECT_EQ(w.workspaceDock->width(), 440);
    // The workspace tab bar keeps its three pages whole; only the two-tab
    // Log / Console bar is fixed to the width of its tabs (a bar fixed to the
    // first two of three tabs would cut "Reports" off).
    QTabBar* pages = w.workspaceModeBar;
    ASSERT_EQ(pages->count(), 3);
    // The sum of two tab widths plus 2 is the width given to the Log / Console bar. Being wider
    // than that shows that the fixed width was not applied to this bar.
    EXPECT_GT(pages->width(), pages->tabRect(0).width() + pages->tabRect(1).width() + 2);
    for (int tab = 0; tab < pages->count(); ++tab)
        EXPECT_TRUE(pages->rect().contains(pages->tabRect(tab))) << pages->tabText(tab).toStdString();
    EXPECT_EQ(w.dockWidgetArea(w.workspaceDock), Qt::LeftDockWidgetArea);
    EXPECT_EQ(w.dockWidgetArea(w.consoleDock), Qt::BottomDockWidgetArea);
    // The dock has its place on the left although it is hidden at the start.
    EXPECT_EQ(w.dockWidgetArea(w.datasetDock), Qt::LeftDockWidgetArea);
    EXPECT_TRUE(w.propertiesDock->isFloating());
    EXPECT_TRUE(w.profileDock->isFloating());
    EXPECT_EQ(w.profileDock->allowedAreas(), Qt::NoDockWidgetArea);
    EXPECT_EQ(w.catalogWindow->size(), QSize(430, 620));
    EXPECT_EQ(w.workflowWindow->size(), QSize(1100, 720));
    EXPECT_EQ(w.assistantWindow->size(), QSize(600, 760));
    // With this attribute off, Qt does not count the window when it decides whether the last
    // window has closed, so a leftover tool window does not keep the program running.
    EXPECT_FALSE(w.assistantWindow->testAttribute(Qt::WA_QuitOnClose));
    EXPECT_FALSE(w.workflowWindow->testAttribute(Qt::WA_QuitOnClose));
    // The two manager docks gave their content to the pages and left the window.
    for (QDockWidget* dock : {w.productManagerDock, w.reportsDock}) {
        EXPECT_EQ(w.dockWidgetArea(dock), Qt::NoDockWidgetArea) << dock->objectName().toStdString();
        EXPECT_FALSE(dock->isVisible());
    }
    ASSERT_EQ(w.workspaceStack->count(), 3);
    // The trees must sit inside the stack's pages; being a descendant of the page proves that the
    // content really moved there.
    EXPECT_TRUE(w.workspaceStack->widget(0)->isAncestorOf(w.layerTree));
    EXPECT_TRUE(w.workspaceStack->widget(1)->isAncestorOf(w.productsTree));
    EXPECT_TRUE(w.workspaceStack->widget(1)->isAncestorOf(w.historyTree));
    EXPECT_TRUE(w.workspaceStack->widget(2)->isAncestorOf(w.reportsTree));
    // The first page carries no title label, unlike the two manager pages.
    EXPECT_EQ(w.workspaceStack->widget(0)->findChild<QLabel*>(QStringLiteral("ManagerPageTitle")), nullptr);
    EXPECT_EQ(w.workspaceStack->widget(1)->findChild<QLabel*>(QStringLiteral("ManagerPageTitle"))->text(),
              QStringLiteral("Product Manager / History"));
    EXPECT_EQ(w.workspaceStack->widget(2)->findChild<QLabel*>(QStringLiteral("ManagerPageTitle"))->text(),
              QStringLiteral("Reports"));
    EXPECT_EQ(w.workspaceStack->currentIndex(), 0);
    // Each page shows the content its dock gave it, not just its title.
    w.workspaceStack->setCurrentIndex(1);
    // A stack shows just its current page, so the page has to be switched before the visibility of
    // its content means anything.
    EXPECT_TRUE(w.productsTree->isVisible());
    EXPECT_TRUE(w.historyTree->isVisible());
    EXPECT_TRUE(w.openProductsFolderButton->isVisible());
    w.workspaceStack->setCurrentIndex(2);
    EXPECT_TRUE(w.reportsTree->isVisible());
    // Goes back to the first page, so that the saved picture and the steps below start from the
    // layout seen at start.
    w.workspaceStack->setCurrentIndex(0);
    EXPECT_EQ(w.layerTree->objectName(), QStringLiteral("LayerTreeWidget"));
    EXPECT_EQ(w.layerTree->dragDropMode(), QAbstractItemView::DragDrop);
    EXPECT_FALSE(w.openProductsFolderButton->isEnabled());
    test::saveArtefact(w.grab().toImage(), QStringLiteral("main_window_docks"));

    // "Expand / Restore" from 440 asks for 310, which the dock's minimum
    // width of 410 holds back (the 399 / 400 threshold is checked on the rule).
    w.toggleWorkspaceDockWidth();
    QApplication::processEvents();
    EXPECT_EQ(w.workspaceDock->width(), 410);
    EXPECT_TRUE(w.workspaceDock->isVisible());

    // Pages follow the manager tab bar; hiding the information dock on the
    // Data page brings the workspace dock back to the front.
    w.workspaceModeBar->setCurrentIndex(2);
    // Moving the tab bar alone has to switch the stack, as nothing else here touches the page.
    EXPECT_EQ(w.workspaceStack->currentIndex(), 2);
    // The dock comes back only on the Data page, so the page is set before the information dock is
    // opened and hidden.
    w.setManagerPage(0);
    w.showDatasetInformation();
    QApplication::processEvents();
    EXPECT_TRUE(w.datasetDock->isVisible());
    // Hidden first, so that its being visible at the end can only come from hiding the information
    // dock.
    w.workspaceDock->hide();
    w.datasetDock->hide();
    QApplication::processEvents();
    EXPECT_TRUE(w.workspaceDock->isVisible());
}

// Calls the drop handler directly and checks both the order in the scene model and the project's
// modified state.
TEST(DockLayout, CatalogOverlayDropReorders)
{
    TarvikMainWindow w;
    w.sceneModel->catalogOverlayOrder = {"catalogsourcefootprints", "catalogcore", "catalogbuffer"};
    // Cleared so that a later true can only come from a drop.
    w.projectModified = false;
    // An unknown target leaves the order alone and must not mark the project as modified.
    w.onCatalogOverlayDropped("catalogcore", "nothere", true);
    EXPECT_FALSE(w.projectModified);
    EXPECT_EQ(w.sceneModel->catalogOverlayOrder.at(1), QStringLiteral("catalogcore"));
    w.onCatalogOverlayDropped("catalogcore", "catalogbuffer", true);
    EXPECT_EQ(w.sceneModel->catalogOverlayOrder,
              (QList<QString>{"catalogsourcefootprints", "catalogbuffer", "catalogcore"}));
    EXPECT_TRUE(w.projectModified);
    EXPECT_EQ(w.modificationReason, QStringLiteral("Catalog overlay order"));
}

// Follows one window through logging, switching pages, running a command, clearing and closing.
// Each part works on the text that the part before it left behind.
TEST(LogConsolePanel, LogFillsAndConsoleRunsCommands)
{
    ShownWindow shown;
    TarvikMainWindow& w = shown.window;
    LogConsolePanel* panel = w.logConsolePanel;
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(named<QWidget>(w, "ConsoleNativeStyleHeader")->height(), 32);
    EXPECT_EQ(w.consoleDock->toolTip(), QStringLiteral("Log and command console"));
    // An empty title bar widget of no height takes the place of the dock's usual title bar,
    // leaving the panel's own header.
    EXPECT_EQ(w.consoleDock->titleBarWidget()->height(), 0);
    EXPECT_EQ(panel->tabBar->width(), panel->tabBar->tabRect(0).width() + panel->tabBar->tabRect(1).width() + 2);
    // The tab widget's own bar is hidden and a separate bar in the header stands in for it. The
    // two must stay in step, which is checked in both directions below.
    EXPECT_TRUE(panel->contentTabs->tabBar()->isHidden());
    for (const char* name : {"ConsoleCaptionMinimize", "ConsoleCaptionExpand", "ConsoleCaptionClose"})
        EXPECT_EQ(named<QToolButton>(w, name)->size(), QSize(46, 30)) << name;

    // The log view is the window's Log panel: the start line is there and
    // later lines follow.
    EXPECT_EQ(w.logPanel, panel->logView);
    EXPECT_TRUE(panel->logView->toPlainText().contains(QStringLiteral("Tarvik backend initialized")));
    w.appendLog(QStringLiteral("Dock check line"));
    // The check covers the end of the line because a prefix comes before the separator.
    EXPECT_TRUE(panel->logView->toPlainText().endsWith(QStringLiteral(" | Dock check line")));

    // The Console page is the command console.
    EXPECT_EQ(w.consoleEdit, panel->consoleView);
    EXPECT_EQ(panel->consoleView->toPlainText(),
              QStringLiteral("Tarvik CLI 0.1.8.11\nType help for commands.\n\n> "));
    panel->tabBar->setCurrentIndex(1);
    EXPECT_EQ(panel->contentTabs->currentWidget(), panel->consoleView);
    panel->contentTabs->setCurrentIndex(0);
    EXPECT_EQ(panel->tabBar->currentIndex(), 0);
    panel->tabBar->setCurrentIndex(1);
    // The command is what follows the last prompt, so the cursor has to be at the end of the text
    // before anything is inserted.
    panel->consoleView->moveCursor(QTextCursor::End);
    panel->consoleView->insertPlainText(QStringLiteral("help"));
    QTest::keyClick(panel->consoleView, Qt::Key_Return);
    EXPECT_TRUE(panel->consoleView->toPlainText().contains(QStringLiteral("> help\nTarvik Console\n")));
    // After the output a new prompt is added on its own line, ready for the next command.
    EXPECT_TRUE(panel->consoleView->toPlainText().endsWith(QStringLiteral("\n> ")));

    // Ctrl+L clears the visible page: the console keeps its prompt.
    w.activateWindow();
    // The shortcut works only while the focus is inside its widget or one of its children, so the
    // console view takes the focus first.
    panel->consoleView->setFocus();
    QTest::keyClick(panel->consoleView, Qt::Key_L, Qt::ControlModifier);
    if (panel->consoleView->toPlainText() != QStringLiteral("> ")) {
        // Without an active window the shortcut map does not deliver; the
        // shortcut itself is what is checked then.
        auto* shortcut = w.consoleDock->findChild<QShortcut*>();
        ASSERT_NE(shortcut, nullptr);
        EXPECT_EQ(shortcut->key(), QKeySequence(QStringLiteral("Ctrl+L")));
        EXPECT_EQ(shortcut->context(), Qt::WidgetWithChildrenShortcut);
        // Emitting the signal runs the connected handler just as the key would, so the checks
        // below hold on either path.
        emit shortcut->activated();
    }
    EXPECT_EQ(panel->consoleView->toPlainText(), QStringLiteral("> "));
    // Position 2 is right behind the two characters of the prompt, so typing can go on there.
    EXPECT_EQ(panel->consoleView->textCursor().position(), 2);
    // The console was the visible page, so the log keeps its lines. The next steps do the reverse
    // with the log in front.
    EXPECT_FALSE(panel->logView->toPlainText().isEmpty());
    panel->tabBar->setCurrentIndex(0);
    panel->clearVisiblePage();
    EXPECT_TRUE(panel->logView->toPlainText().isEmpty());
    EXPECT_EQ(panel->consoleView->toPlainText(), QStringLiteral("> "));

    // The close caption hides the dock; the toolbar's Log / Console shows it.
    panel->closeButton->click();
    EXPECT_FALSE(w.consoleDock->isVisible());
}

// Clicks through collapse, restore and expand on the real buttons. The state lives in properties
// of the two buttons: "panelCollapsed" and "previousHeight" on one, "panelMaximized" on the other.
TEST(LogConsolePanel, CollapseRestoreExpand)
{
    ShownWindow shown;
    TarvikMainWindow& w = shown.window;
    LogConsolePanel* panel = w.logConsolePanel;
    QToolButton* minimize = panel->minimizeButton;
    QToolButton* expand = panel->expandButton;
    // Dock sizes settle while events are handled, so heights are read only after these two passes.
    const auto settle = [] {
        QApplication::processEvents();
        QApplication::processEvents();
    };

    w.resizeDocks({w.consoleDock}, {200}, Qt::Vertical);
    settle();
    // The layout may not grant exactly 200, so the real height is measured and compared with the
    // stored one.
    const int start = w.consoleDock->height();
    minimize->click();
    settle();
    EXPECT_TRUE(minimize->property("panelCollapsed").toBool());
    EXPECT_EQ(minimize->property("previousHeight").toInt(), start);
    EXPECT_TRUE(panel->contentTabs->isHidden());
    // With the pages hidden, the dock shrinks to the height of its header.
    EXPECT_EQ(w.consoleDock->height(), panel->header->height());
    EXPECT_EQ(minimize->toolTip(), QStringLiteral("Restore Log / Console panel"));

    // A stored height below 120 restores to 120.
    minimize->setProperty("previousHeight", 100);
    minimize->click();
    settle();
    EXPECT_FALSE(minimize->property("panelCollapsed").toBool());
    EXPECT_FALSE(panel->contentTabs->isHidden());
    EXPECT_EQ(w.consoleDock->height(), 120);
    EXPECT_EQ(minimize->toolTip(), QStringLiteral("Minimize Log / Console panel"));

    // Expanding takes max(0.72 x window height, 320); again returns.
    const int before = w.consoleDock->height();
    expand->click();
    settle();
    EXPECT_TRUE(expand->property("panelMaximized").toBool());
    EXPECT_EQ(w.consoleDock->height(), tarvikLogPanelExpandedHeight(w.height()));
    EXPECT_EQ(expand->toolTip(), QStringLiteral("Restore Log / Console panel"));
    expand->click();
    settle();
    EXPECT_FALSE(expand->property("panelMaximized").toBool());
    EXPECT_EQ(w.consoleDock->height(), before);

    // Expanding a collapsed panel restores it first; collapse ends the expanded state.
    expand->click();
    settle();
    minimize->click();
    settle();
    EXPECT_FALSE(expand->property("panelMaximized").toBool());
    expand->click();
    settle();
    EXPECT_FALSE(minimize->property("panelCollapsed").toBool());
    EXPECT_TRUE(expand->property("panelMaximized").toBool());
    EXPECT_EQ(w.consoleDock->height(), tarvikLogPanelExpandedHeight(w.height()));
}

// Covers the ways a tool window gets onto the shelf and off it: minimising, asking for it again,
// removal, closing and destruction. The number of shelved windows returns to zero between the
// cases.
TEST(LogConsolePanel, ShelvingAToolWindowShowsTheDock)
{
    ShownWindow shown;
    TarvikMainWindow& w = shown.window;
    ToolWindowShelf* shelf = w.toolWindowShelf;
    ASSERT_NE(shelf, nullptr);
    EXPECT_EQ(w.workflowWindow->property("shelfTitle").toString(), QStringLiteral("TarvikFlow"));
    EXPECT_EQ(w.catalogWindow->property("shelfTitle").toString(), QStringLiteral("Catalog"));
    EXPECT_EQ(w.assistantWindow->property("shelfTitle").toString(), QStringLiteral("TarvikAI"));

    // Hidden beforehand, so that its being visible after the shelving shows that the shelf brought
    // it back.
    w.consoleDock->hide();
    w.showWorkflowEditor();
    EXPECT_TRUE(w.workflowWindow->isVisible());
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("TarvikFlow editor ready"));
    const QRect before = w.workflowWindow->geometry();
    w.workflowWindow->showMinimized();
    // The minimised state may arrive a little later as an event, so the test waits up to three
    // seconds for the button instead of checking at once.
    ASSERT_TRUE(test::processEventsUntil([&] { return shelf->shelvedCount() == 1; }, 3000));
    EXPECT_TRUE(w.consoleDock->isVisible());
    // A shelved window is hidden altogether, not left minimised.
    EXPECT_FALSE(w.workflowWindow->isVisible());
    EXPECT_TRUE(shelf->isShelved(w.workflowWindow));
    auto* button = shelf->findChild<QToolButton*>(QStringLiteral("RestoreToolWindow"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("TarvikFlow"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Restore TarvikFlow"));
    // Minimising it again adds no second button.
    shelf->addRestoreButton(w.workflowWindow);
    EXPECT_EQ(shelf->shelvedCount(), 1);

    // Asking for the editor again restores it through the shelf.
    w.showWorkflowEditor();
    EXPECT_EQ(shelf->shelvedCount(), 0);
    EXPECT_TRUE(w.workflowWindow->isVisible());
    EXPECT_FALSE(w.workflowWindow->isMinimized());
    // The size has to survive the trip through the shelf; the position is not compared.
    EXPECT_EQ(w.workflowWindow->geometry().size(), before.size());

    // A window removed from the shelf loses its button.
    QWidget tool;
    tool.resize(400, 300);
    // Registering gives the shelf the title, and the next call shelves the window and hides it.
    shelf->registerToolWindow(&tool, QStringLiteral("Tool"));
    shelf->addRestoreButton(&tool);
    EXPECT_EQ(shelf->shelvedCount(), 1);
    EXPECT_FALSE(tool.isVisible());
    shelf->removeWindow(&tool);
    EXPECT_EQ(shelf->shelvedCount(), 0);

    // Closing a shelved dialog runs its reject path and drops its button.
    QDialog dialog(&w);
    dialog.resize(400, 300);
    bool rejected = false;
    // The flag shows that closing through the shelf ends the dialog by its reject path instead of
    // merely hiding it.
    QObject::connect(&dialog, &QDialog::rejected, [&] { rejected = true; });
    shelf->registerToolWindow(&dialog, QStringLiteral("Dialog"));
    shelf->addRestoreButton(&dialog);
    ASSERT_TRUE(shelf->isShelved(&dialog));
    shelf->closeWindow(&dialog);
    EXPECT_TRUE(rejected);
    EXPECT_FALSE(shelf->isShelved(&dialog));
    {
        // A destroyed shelved window loses its button.
        auto* gone = new QWidget;
        gone->resize(400, 300);
        shelf->registerToolWindow(gone, QStringLiteral("Gone"));
        shelf->addRestoreButton(gone);
        ASSERT_EQ(shelf->shelvedCount(), 1);
        // Nothing tells the shelf about this beforehand; it has to notice the destruction by
        // itself and drop the entry.
        delete gone;
        EXPECT_EQ(shelf->shelvedCount(), 0);
    }
}

// Works on a window that is never shown, so the hidden checks look at widgets hidden on purpose
// instead of at what is on screen.
TEST(CatalogWindowForm, DefaultsRulesAndCalls)
{
    TarvikMainWindow w;
    CatalogWindow* c = w.catalogPanel;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->tileSizeBox->value(), 500.0);
    EXPECT_EQ(c->manualBufferBox->value(), 25.0);
    EXPECT_EQ(c->runNameEdit->text(), QStringLiteral("Run"));
    // Qt may report no usable thread count, so the expected maximum is kept at 1 or more.
    EXPECT_EQ(c->tilesAtOnceBox->maximum(), std::max(QThread::idealThreadCount(), 1));
    EXPECT_EQ(c->tilesAtOnceBox->minimum(), 1);
    EXPECT_TRUE(c->autoLoadCheck->isChecked());
    EXPECT_FALSE(c->progressiveCheck->isChecked());
    EXPECT_TRUE(c->resumeCheck->isChecked());
    EXPECT_TRUE(c->retryCheck->isChecked());
    EXPECT_FALSE(c->stopButton->isEnabled());
    EXPECT_TRUE(c->tileSizeHintRow->isHidden());
    EXPECT_TRUE(c->planView->isHidden());
    EXPECT_EQ(c->statusLabel->text(), QStringLiteral("Open a point cloud, then build the catalog."));
    EXPECT_EQ(c->productsLabel->text(), QStringLiteral("Products: not generated yet"));
    for (const char* name : {"CatalogTileSizeHint", "CatalogTileSizeUse", "CatalogRetryFailedTiles",
                             "CatalogUseSuggestedTiles", "CatalogSetUpCores", "CatalogTilesHint",
                             "CatalogShowSourceBoundaries", "CatalogShowTileBoundaries",
                             "CatalogShowBufferBoundaries", "CatalogOpenTarvikFlow"})
        EXPECT_NE(c->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;

    int stale = 0;
    // Puts a counter in place of the window command, so that each change to the form that makes
    // the tile plan out of date is counted.
    w.windowCommands[QStringLiteral("markTilePlanStale")] = [&] { ++stale; };
    EXPECT_TRUE(c->tileSizeBox->isEnabled());
    c->ownTilesCheck->setChecked(true);
    // Using the files' own tiles switches off the tile size and the adaptive choice, but the
    // buffer width still applies.
    EXPECT_FALSE(c->tileSizeBox->isEnabled());
    EXPECT_FALSE(c->adaptiveCheck->isEnabled());
    EXPECT_TRUE(c->manualBufferBox->isEnabled());
    c->ownTilesCheck->setChecked(false);
    EXPECT_TRUE(c->tileSizeBox->isEnabled());
    EXPECT_TRUE(c->adaptiveCheck->isEnabled());
    c->autoBufferCheck->setChecked(true);
    EXPECT_FALSE(c->manualBufferBox->isEnabled());
    c->tileSizeBox->setValue(250.0);
    // The four changes are own tiles on, own tiles off, automatic buffer on and the new tile size.
    // Fields that are merely enabled or disabled add nothing.
    EXPECT_EQ(stale, 4);

    // Overlay checks change the map's flags and mark the project.
    w.projectModified = false;
    // Flips whatever state the box has, because setting a box to the state it already has sends no
    // signal.
    c->showTilesCheck->setChecked(!c->showTilesCheck->isChecked());
    EXPECT_EQ(w.sceneModel->showCatalogCore, c->showTilesCheck->isChecked());
    EXPECT_EQ(w.modificationReason, QStringLiteral("Catalog overlay visibility"));

    // Buttons of the Catalog area say what they need until it arrives.
    c->buildButton->click();
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Build / Rebuild: not available in this build yet."));
    c->openFlowButton->click();
    EXPECT_TRUE(w.workflowWindow->isVisible());
}

// Calls the editor's callbacks directly and checks their effect on the main window, which shows
// that they are connected.
TEST(WorkflowEditorWindow, CallbacksReachTheWindow)
{
    TarvikMainWindow w;
    TarvikFlowEditor* editor = w.workflowEditor;
    ASSERT_NE(editor, nullptr);
    // The editor shows the default workflow in the popup window.
    EXPECT_EQ(editor->parentWidget(), w.workflowWindow);
    EXPECT_EQ(editor->graph.nodes.size(), 9u);
    w.sceneModel->source_paths = {"/data/a.laz", "/data/b.laz", "/data/c.laz"};
    w.workflowInputSources = {true, false};
    // The stored list has two flags for three sources, so the editor gets all of them switched on.
    // The check after it shows that reading does not rewrite the stored list.
    EXPECT_EQ(editor->inputSelectionCallback(), (QList<bool>{true, true, true}));
    EXPECT_EQ(w.workflowInputSources, (std::vector<bool>{true, false}));
    editor->applyInputSelectionCallback({false, true, true});
    // Once the editor applies a list of the right length, the same list comes back.
    EXPECT_EQ(editor->inputSelectionCallback(), (QList<bool>{false, true, true}));
    EXPECT_EQ(editor->sourcePathsCallback(), (QStringList{"/data/a.laz", "/data/b.laz", "/data/c.laz"}));
    w.sceneModel->extra_dimensions["Amplitude"] = {};
    w.sceneModel->extra_dimensions["Deviation"] = {};
    // The attribute names are the keys of the scene's extra dimensions; the values are left empty
    // and play no part here.
    EXPECT_EQ(editor->pointAttributesCallback(), (QStringList{"Amplitude", "Deviation"}));

    w.statusProgress->setValue(37);
    editor->statusCallback(QStringLiteral("x"));
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("TarvikFlow: x"));
    // A status text from the editor must not disturb a progress value that is already showing.
    EXPECT_EQ(w.statusProgress->value(), 37);
    EXPECT_EQ(w.lastLogMessage, QStringLiteral("TarvikFlow: x"));
    EXPECT_TRUE(w.logPanel->toPlainText().endsWith(QStringLiteral(" | TarvikFlow: x")));
    // The text goes to both the status label and the log, but must appear in the log exactly once.
    EXPECT_EQ(w.logPanel->toPlainText().count(QStringLiteral("TarvikFlow: x")), 1);

    int catalogModeCalls = 0;
    w.windowCommands[QStringLiteral("ensureOutputWorkspaceFolders")] = [&] { ++catalogModeCalls; };
    editor->executionModeCallback(true);
    editor->executionModeCallback(false);
    // Only switching catalog mode on asks for the output folders, so two calls count as one.
    EXPECT_EQ(catalogModeCalls, 1);

    w.stopRequested = false;
    w.runStopRequested = false;
    editor->stopCallback();
    // Stopping sets both flags, and both are cleared beforehand so that old values cannot pass the
    // check.
    EXPECT_TRUE(w.stopRequested);
    EXPECT_TRUE(w.runStopRequested);

    editor->showCatalogCallback();
    EXPECT_TRUE(w.catalogWindow->isVisible());
}

// Builds the assistant window alone from given settings, without the main window. Choices made
// later in the test are written to the stored settings, which are removed again near the end.
TEST(AssistantWindowFrame, StartStateFromSettings)
{
    QWidget parent;
    struct Case {
        bool speak;
        int volume;
        int slider;
        const char* icon;
        bool onTip;
    };
    // Volumes are clamped to 0 to 100. With replies on and no volume the icon is mute while the
    // tooltip still says ON, since the tooltip follows the switch and the icon follows both.
    for (const Case& k : {Case{false, 150, 100, "mute", false}, Case{true, -5, 0, "mute", true},
                          Case{true, 0, 0, "mute", true}, Case{true, 60, 60, "speak", true}}) {
        AssistantStartSettings settings;
        settings.speakReplies = k.speak;
        settings.volume = k.volume;
        // The third argument affects which speech input is selected at the start, as the later
        // window with true shows. The last is the callback that receives operation names, empty
        // here.
        AssistantWindow window(&parent, settings, false, {});
        EXPECT_EQ(window.volumeSlider->value(), k.slider) << k.volume;
        EXPECT_EQ(window.speakButton->property("tarvikIconName").toString(), QString::fromLatin1(k.icon)) << k.volume;
        EXPECT_EQ(window.speakButton->toolTip().startsWith(QStringLiteral("Voice replies are ON")), k.onTip);
    }

    AssistantStartSettings settings;
    settings.provider = QStringLiteral("nope");
    settings.voiceInputEngine = QStringLiteral("whisper");
    QStringList operations;
    AssistantWindow window(&parent, settings, false,
                           [&](const QString& operation, const QString&) { operations << operation; });
    // A provider name that matches no entry falls back to the local models.
    EXPECT_EQ(window.providerCombo->currentText(), QStringLiteral("Local models"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Not connected"));
    EXPECT_EQ(window.statusLabel->objectName(), QStringLiteral("TarvikAIConnectionStatus"));
    ASSERT_EQ(window.bubbles().size(), 1);
    EXPECT_EQ(window.bubbles().first()->text(),
              QStringLiteral("<b>TarvikAI</b><br><br>Hello. I am TarvikAI. Tell me what product you need. I can run standalone tools or "
                             "build and run a connected TarvikFlow, with or without Catalog."));
    // The local choice leaves the key and endpoint fields switched off, and the endpoint is hidden
    // as well.
    EXPECT_FALSE(window.apiKeyEdit->isEnabled());
    EXPECT_FALSE(window.endpointEdit->isEnabled());
    EXPECT_TRUE(window.endpointEdit->isHidden());
    EXPECT_TRUE(window.volumeSlider->isHidden());
    EXPECT_EQ(window.apiKeyEdit->echoMode(), QLineEdit::Password);
    QStringList replies;
    for (int i = 0; i < window.voiceReplyCombo->count(); ++i)
        replies << window.voiceReplyCombo->itemData(i).toString();
    EXPECT_EQ(replies, (QStringList{"provider", "piper", "windows"}));
    EXPECT_EQ(window.voiceInputCombo->currentData().toString(), QStringLiteral("whisper"));
    // A stored "whisper" counts as the user's own choice, unlike the "sapi" used further down.
    EXPECT_TRUE(window.userChoseInputEngine);
    EXPECT_EQ(window.findChildren<QWidget*>(QStringLiteral("TarvikAIVoiceMode")).size(), 1);

    // Unticking the provider group shrinks it to its title.
    window.providerGroup->setChecked(false);
    EXPECT_EQ(window.providerGroup->maximumHeight(), 30);
    window.providerGroup->setChecked(true);
    // 16777215 is Qt's largest widget size, which means no limit, so the group can grow again.
    EXPECT_EQ(window.providerGroup->maximumHeight(), 16777215);

    // "Clear" during an answer changes nothing; otherwise only the thinking
    // row and the stretch stay.
    window.appendBubble(QStringLiteral("user"), QStringLiteral("hi"));
    window.answerRunning = true;
    window.clearButton->click();
    // The greeting and the new message are both still there, because clearing is refused while an
    // answer is running.
    EXPECT_EQ(window.bubbles().size(), 2);
    window.answerRunning = false;
    window.clearButton->click();
    EXPECT_TRUE(window.bubbles().isEmpty());
    EXPECT_EQ(window.chatLayout->count(), 2);
    // The thinking row has to survive the clearing, as it is used again for the next answer.
    EXPECT_EQ(window.chatLayout->itemAt(0)->widget(), window.thinkingRow);

    // Controls of the assistant's own handlers name their operation.
    window.sendButton->click();
    EXPECT_EQ(operations.last(), QStringLiteral("sendTarvikAIMessage"));

    // A stored provider that exists is selected; choices are stored.
    settings.provider = QStringLiteral("gemini");
    settings.voiceInputEngine = QStringLiteral("sapi");
    AssistantWindow gemini(&parent, settings, false, {});
    EXPECT_EQ(gemini.providerCombo->currentData().toString(), QStringLiteral("gemini"));
    // The stored name "sapi" selects the entry "windows" and does not count as a choice the user
    // made.
    EXPECT_EQ(gemini.voiceInputCombo->currentData().toString(), QStringLiteral("windows"));
    EXPECT_FALSE(gemini.userChoseInputEngine);
    AssistantWindow withWhisper(&parent, settings, true, {});
    // With the third argument true, the same stored "sapi" starts on the whisper entry instead.
    EXPECT_EQ(withWhisper.voiceInputCombo->currentData().toString(), QStringLiteral("whisper"));
    gemini.providerCombo->setCurrentIndex(1);
    // The selection is stored at once, with no separate save step, so reading the settings afresh
    // already gives the new value.
    EXPECT_EQ(tarvikReadAssistantSettings().provider, QStringLiteral("openai"));
    gemini.voiceReplyCombo->setCurrentIndex(1);
    EXPECT_EQ(tarvikReadAssistantSettings().voiceReplyEngine, QStringLiteral("piper"));
    // A speech-to-text engine the user picks is remembered as a choice.
    ASSERT_FALSE(gemini.userChoseInputEngine);
    // Looks the entry up by its data, so the test does not depend on the order of the list.
    gemini.voiceInputCombo->setCurrentIndex(gemini.voiceInputCombo->findData(QStringLiteral("whisper")));
    EXPECT_TRUE(gemini.userChoseInputEngine);
    EXPECT_EQ(tarvikReadAssistantSettings().voiceInputEngine, QStringLiteral("whisper"));
    // The endpoint is stored trimmed when its editing ends.
    gemini.endpointEdit->setText(QStringLiteral("  http://127.0.0.1:8080/v1/chat/completions "));
    // Setting the text from code does not send this signal, so it is sent by hand to trigger the
    // storing.
    emit gemini.endpointEdit->editingFinished();
    EXPECT_EQ(QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
                  .value(QStringLiteral("tarvikAI/endpoint"))
                  .toString(),
              QStringLiteral("http://127.0.0.1:8080/v1/chat/completions"));
    // Removes everything stored under this group, so that later tests do not start from the
    // choices made here.
    QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("tarvikAI"));

    // The thinking row counts the whole seconds since the question, beside
    // what the assistant is doing.
    gemini.activityText = QStringLiteral("Reading the project");
    // The clock gives the elapsed time and the timer refreshes the row, so both have to be
    // started. The text first appears when the timer fires, hence the wait.
    gemini.answerClock.start();
    gemini.thinkingTimer->start();
    EXPECT_EQ(gemini.thinkingTimer->interval(), 1000);
    ASSERT_TRUE(test::processEventsUntil([&] { return !gemini.thinkingText->text().isEmpty(); }, 20000));
    // Any number of seconds is accepted, because a slow machine may show the row later than after
    // the first second.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Reading the project \u00b7 \\d+ s$"))
                    .match(gemini.thinkingText->text())
                    .hasMatch())
        << gemini.thinkingText->text().toStdString();
    gemini.thinkingTimer->stop();
}

// Here the values travel through the stored settings, so the main window's own reading of them is
// covered, including the clamping of 150 to 100.
TEST(AssistantWindowFrame, MainWindowReadsTheStoredVolume)
{
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    settings.setValue(QStringLiteral("tarvikAI/volume"), 150);
    settings.setValue(QStringLiteral("tarvikAI/speakReplies"), true);
    // Writes the values out before the window is created, since the window reads them while it is
    // being built.
    settings.sync();
    TarvikMainWindow w;
    EXPECT_EQ(w.assistantPanel->volumeSlider->value(), 100);
    EXPECT_EQ(w.assistantPanel->speakButton->property("tarvikIconName").toString(), QStringLiteral("speak"));
    settings.remove(QStringLiteral("tarvikAI"));
    // The toolbar's TarvikAI opens it.
    w.windowCommands.value(QStringLiteral("showAssistantWindow"))();
    EXPECT_TRUE(w.assistantWindow->isVisible());
}

// Follows profile settings from the panel to the view, the map and the scene model. Later steps
// build on earlier ones; the 7 grid columns, for example, must survive the figure dialog.
TEST(ProfileDock, WidthExportAndFigureState)
{
    TarvikMainWindow w;
    ProfileDockPanel* p = w.profilePanel;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->widthBox->value(), 4.0);
    EXPECT_EQ(p->pointSizeBox->value(), 2);
    EXPECT_EQ(p->stepBox->value(), 5.0);
    EXPECT_EQ(p->transectColorButton->styleSheet(), QStringLiteral("QPushButton{border-bottom:3px solid #ff4628;}"));
    EXPECT_EQ(p->bufferColorButton->styleSheet(), QStringLiteral("QPushButton{border-bottom:3px solid #ffa528;}"));
    EXPECT_EQ(w.profileDock->size(), QSize(1260, 430));
    EXPECT_EQ(w.profileDock->minimumSize(), QSize(760, 260));

    // The corridor width reaches the view and the map.
    p->widthBox->setValue(0.1);
    EXPECT_DOUBLE_EQ(p->view->corridorWidth, 0.1);
    // The map has a lower limit of 0.01 for the corridor, so 0.1 reaches it unchanged.
    EXPECT_DOUBLE_EQ(w.mapCanvas->profileCorridorWidth, 0.1);

    // LAZ export of an empty profile: the writer's warning, no file.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.laz"));
    // Has to exist before the export is called, because the message box blocks until someone
    // answers it.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(w.exportProfileLaz(path));
    // Ends the test if no message or more than one appeared, before the first entry is read.
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Profile"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The profile contains no points."));
    EXPECT_FALSE(QFileInfo::exists(path));

    // Moving without a transect says so.
    p->movePlusButton->click();
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Create a profile transect first"));

    // Menu entries and hidden check boxes mirror each other.
    QAction* grid = nullptr;
    QStringList entries;
    for (QAction* action : p->propertiesMenu->actions()) {
        if (!action->isSeparator())
            entries << action->text();
        if (action->text() == QStringLiteral("Grid"))
            grid = action;
    }
    EXPECT_EQ(entries, (QStringList{"Match 3D colors", "Follow layer filter", "Grid", "Scale bar",
                                    "Color bar / legend", "Figure properties..."}));
    ASSERT_NE(grid, nullptr);
    // Goes from the menu entry to the check box and on to the view. Unticking the box next takes
    // the opposite way, and both must end in the same state.
    grid->trigger();
    EXPECT_TRUE(p->gridCheck->isChecked());
    EXPECT_TRUE(p->view->showGrid);
    p->gridCheck->setChecked(false);
    EXPECT_FALSE(grid->isChecked());
    EXPECT_FALSE(p->view->showGrid);
    // The casts give the three pointers one common type, which the braced list in this loop needs.
    for (QWidget* hidden : {static_cast<QWidget*>(p->matchColorsCheck), static_cast<QWidget*>(p->gridXBox),
                            static_cast<QWidget*>(p->xTitleEdit)})
        EXPECT_TRUE(hidden->isHidden());
    p->followFilterCheck->setChecked(false);
    EXPECT_FALSE(w.sceneModel->profileFollowsFilter);

    // The figure dialog applies only on OK; OK without changes keeps the state.
    p->gridXBox->setValue(7);
    EXPECT_EQ(p->view->gridColumns, 7);
    test::ModalAnswerer cancel;
    cancel.then([](QWidget& dialog) {
        // Changes the colour mode in the dialog and then cancels, so the view must stay at mode 1.
        dialog.findChild<QComboBox*>()->setCurrentIndex(3);
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    p->showFigureProperties();
    EXPECT_EQ(p->view->colourMode, 1);
    test::ModalAnswerer ok;
    ok.then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Profile Figure Properties"));
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    p->showFigureProperties();
    EXPECT_EQ(p->view->colourMode, 1);
    // Confirming without a change must hand back the value set outside the dialog, not a default.
    EXPECT_EQ(p->view->gridColumns, 7);
    EXPECT_EQ(p->view->xAxisTitle, QStringLiteral("Distance (m)"));
    test::ModalAnswerer change;
    change.then([](QWidget& dialog) {
        dialog.findChild<QComboBox*>()->setCurrentIndex(3);
        // The title field is found by its present text, so this works only while the title is
        // still "Distance (m)".
        for (QLineEdit* edit : dialog.findChildren<QLineEdit*>())
            if (edit->text() == QStringLiteral("Distance (m)"))
                edit->setText(QStringLiteral("Along transect (m)"));
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    p->showFigureProperties();
    EXPECT_EQ(p->view->colourMode, 3);
    EXPECT_EQ(p->view->xAxisTitle, QStringLiteral("Along transect (m)"));
    // The hidden title field must follow the dialog, as it holds the same setting as the view.
    EXPECT_EQ(p->xTitleEdit->text(), QStringLiteral("Along transect (m)"));

    // View > Profile Panel shows the dock floating, at least 760 x 260.
    w.windowCommands.value(QStringLiteral("showProfileDock"))();
    EXPECT_TRUE(w.profileDock->isVisible());
    EXPECT_TRUE(w.profileDock->isFloating());
    EXPECT_GE(w.profileDock->width(), 760);
    EXPECT_GE(w.profileDock->height(), 260);
}

// Runs the zoom commands in map, split and 3D mode, and compares both views to see which one
// reacted.
TEST(ZoomCommands, ZoomTheViewOfTheMode)
{
    TarvikMainWindow w;
    // Looking up a name that is not there would give an empty function, so all three are checked
    // before they are called.
    for (const char* name : {"zoomIn", "zoomOut", "zoomToData"})
        ASSERT_TRUE(w.windowCommands.value(QString::fromLatin1(name))) << name;
    w.showMapView(false);
    w.mapCanvas->view.unitsPerPixel = 2.0;
    const double zoom3D = w.cloudView->cameraState().zoom;
    w.windowCommands.value(QStringLiteral("zoomIn"))();
    // Fewer units per pixel means a closer view: one step takes 2.0 to 1.56.
    EXPECT_DOUBLE_EQ(w.mapCanvas->view.unitsPerPixel, 2.0 * 0.78);
    EXPECT_EQ(w.cloudView->cameraState().zoom, zoom3D);
    w.windowCommands.value(QStringLiteral("zoomOut"))();
    // Asks just that the value rises above 1.56 again; the factor for zooming out is not fixed
    // here.
    EXPECT_GT(w.mapCanvas->view.unitsPerPixel, 2.0 * 0.78);

    // Split mode zooms the map too; the 3D view zooms only in 3D mode.
    w.viewMode = 2;
    // Changing the mode number alone does not rearrange the views, so the mode has to be applied
    // before the command runs.
    w.applyViewMode();
    const double split = w.mapCanvas->view.unitsPerPixel;
    w.windowCommands.value(QStringLiteral("zoomIn"))();
    EXPECT_LT(w.mapCanvas->view.unitsPerPixel, split);
    w.show3DView(false);
    const double in3D = w.mapCanvas->view.unitsPerPixel;
    const double before = w.cloudView->cameraState().zoom;
    w.windowCommands.value(QStringLiteral("zoomIn"))();
    EXPECT_EQ(w.mapCanvas->view.unitsPerPixel, in3D);
    // In the 3D view too, zooming in makes the value smaller.
    EXPECT_LT(w.cloudView->cameraState().zoom, before);
    w.windowCommands.value(QStringLiteral("zoomOut"))();
    EXPECT_GT(w.cloudView->cameraState().zoom, before * 0.82);

    // Full Extent fits the map whatever the view mode: no data, 1 unit a pixel.
    w.windowCommands.value(QStringLiteral("zoomToData"))();
    // The window is still in 3D mode here, yet the command sets the map's scale.
    EXPECT_DOUBLE_EQ(w.mapCanvas->view.unitsPerPixel, 1.0);
}

} // namespace
} // namespace tarvik
