// The main window's tool-window shelf: where it sits, registering tool windows
// built later, and showing a tool window again through the shelf.

#include <gtest/gtest.h>

#include <QDockWidget>
#include <QStatusBar>
#include <QToolButton>

#include "app/tool_window_shelf.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

TEST(MainWindowShelf, ToolWindowsMinimiseOntoTheShelfAndComeBackThroughIt)
{
    TarvikMainWindow window;
    ASSERT_NE(window.toolWindowShelf, nullptr);
    EXPECT_EQ(window.findChild<ToolWindowShelf*>(QStringLiteral("ToolWindowShelf")), window.toolWindowShelf);
    // Without a console dock holding tabs the shelf sits in the status bar.
    EXPECT_EQ(window.toolWindowShelf->parentWidget(), window.statusBar());

    // A new button brings the dock that holds the shelf forward.
    auto* dock = new QDockWidget(QStringLiteral("Log / Console"), &window);
    window.consoleDock = dock;
    window.addDockWidget(Qt::BottomDockWidgetArea, dock);
    dock->hide();
    window.show();

    QWidget tool;
    window.registerToolWindow(&tool, QStringLiteral("TarvikFlow"));
    window.registerToolWindow(nullptr, QStringLiteral("ignored"));
    tool.setGeometry(30, 30, 900, 700);
    tool.show();
    tool.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(test::processEventsUntil([&] { return window.toolWindowShelf->isShelved(&tool); }, 3000));
    EXPECT_FALSE(tool.isVisible());
    EXPECT_TRUE(dock->isVisible());
    const QList<QToolButton*> buttons =
        window.toolWindowShelf->findChildren<QToolButton*>(QStringLiteral("RestoreToolWindow"));
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.first()->text(), QStringLiteral("TarvikFlow"));

    // Asking for the tool again restores it where it was.
    tool.setGeometry(0, 0, 400, 300);
    window.showToolWindow(&tool);
    EXPECT_EQ(window.toolWindowShelf->shelvedCount(), 0);
    EXPECT_TRUE(tool.isVisible());
    EXPECT_FALSE(tool.isMinimized());
    EXPECT_EQ(tool.geometry(), QRect(30, 30, 900, 700));

    // A hidden tool that is not shelved is simply shown.
    tool.hide();
    window.showToolWindow(&tool);
    EXPECT_TRUE(tool.isVisible());
    EXPECT_EQ(window.toolWindowShelf->shelvedCount(), 0);
}

} // namespace
} // namespace tarvik
