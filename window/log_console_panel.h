#pragma once
// The content of the bottom Log / Console dock: a compact header that looks
// like a native caption (the Log / Console tab switcher, the tool-window
// shelf and three caption buttons) above the two pages, the application log
// and the command console. The window owns the panel state (collapsed,
// expanded) through dynamic properties of the caption buttons; see
// TarvikMainWindow::toggleLogPanelCollapsed and toggleLogPanelMaximized.

#include <QWidget>

class QPlainTextEdit;
class QTabBar;
class QToolButton;

namespace tarvik {

class AbaAdaptiveTabs;
class ToolWindowShelf;

class LogConsolePanel : public QWidget {
public:
    explicit LogConsolePanel(QWidget* parent);

    QWidget* header = nullptr;          // "ConsoleNativeStyleHeader"
    QTabBar* tabBar = nullptr;          // "Log", "Console"
    ToolWindowShelf* shelf = nullptr;
    QWidget* captionBox = nullptr;
    QToolButton* minimizeButton = nullptr; // "ConsoleCaptionMinimize"
    QToolButton* expandButton = nullptr;   // "ConsoleCaptionExpand"
    QToolButton* closeButton = nullptr;    // "ConsoleCaptionClose"
    AbaAdaptiveTabs* contentTabs = nullptr; // "ConsoleContentTabs"
    QPlainTextEdit* logView = nullptr;
    QPlainTextEdit* consoleView = nullptr;

    // Ctrl+L: empties the log view, or leaves only the prompt on the console page.
    void clearVisiblePage();
};

// The console's first text for a version: "Tarvik CLI <version>", the help
// hint and an empty prompt.
QString tarvikConsoleStartText(const QString& version);

} // namespace tarvik
