/*
 * Builds the Log / Console panel as a header row above two text pages. The header has its own tab
 * bar, and the tab bar of the page widget is hidden; two mirrored connections keep both on the
 * same index. The constructor creates every child widget and leaves the caption buttons
 * unconnected, so the owner of the panel gives them their actions. clearVisiblePage works on
 * whichever page is showing.
 */
#include "window/log_console_panel.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTabBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/tool_window_shelf.h"
#include "window/adaptive_tabs.h"

namespace tarvik {

namespace {

const char* const kCaptionStyle =
    "QToolButton{min-width:0px;max-width:46px;min-height:0px;max-height:30px;padding:0px;border:0px;"
    "background:transparent;} QToolButton:hover{background:#333941;} QToolButton:pressed{background:#46505a;}";

// The style sheet is the shared caption style followed by extraStyle. A later rule with the same
// selector wins, which is how the close button gets its red hover and pressed colours.
QToolButton* captionButton(QWidget* parent, const QString& name, QStyle::StandardPixmap icon, const QString& tip,
                           const QString& extraStyle = QString())
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setToolTip(tip);
    button->setIconSize(QSize(12, 12));
    button->setStyleSheet(QString::fromLatin1(kCaptionStyle) + extraStyle);
    // The sheet's min-width:0 keeps the theme's button minimum away; polished
    // first, so the fixed size set afterwards is the one that holds.
    button->ensurePolished();
    button->setFixedSize(46, 30);
    return button;
}

} // namespace

QString tarvikConsoleStartText(const QString& version)
{
    return QStringLiteral("Tarvik CLI %1\nType help for commands.\n\n> ").arg(version);
}

LogConsolePanel::LogConsolePanel(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header = new QWidget(this);
    header->setObjectName(QStringLiteral("ConsoleNativeStyleHeader"));
    header->setFixedHeight(32);
    header->setAttribute(Qt::WA_StyledBackground, true);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(0);

    tabBar = new QTabBar(header);
    tabBar->addTab(QStringLiteral("Log"));
    tabBar->addTab(QStringLiteral("Console"));
    tabBar->setExpanding(false);
    tabBar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    tabBar->setFixedHeight(31);
    headerLayout->addWidget(tabBar);
    // The tabs know their widths only once the style has laid them out.
    QTimer::singleShot(0, tabBar, [bar = tabBar] {
        // Tabs 40 and 70 pixels wide give a bar of 112. The tab bar is the timer's context object,
        // so the call is dropped if the bar is destroyed first.
        bar->setFixedWidth(bar->tabRect(0).width() + bar->tabRect(1).width() + 2);
    });

    captionBox = new QWidget(header);
    captionBox->setFixedHeight(30);
    auto* captionLayout = new QHBoxLayout(captionBox);
    captionLayout->setContentsMargins(2, 0, 2, 0);
    captionLayout->setSpacing(1);
    // Created in the caption box, then moved between the tab bar and the stretch.
    shelf = new ToolWindowShelf(captionBox);
    // Adding the shelf to this layout also makes the header its parent in place of the caption
    // box.
    headerLayout->addWidget(shelf);
    headerLayout->addStretch(1);

    minimizeButton = captionButton(captionBox, QStringLiteral("ConsoleCaptionMinimize"),
                                   QStyle::SP_TitleBarMinButton, QStringLiteral("Minimize Log / Console panel"));
    expandButton = captionButton(captionBox, QStringLiteral("ConsoleCaptionExpand"), QStyle::SP_TitleBarNormalButton,
                                 QStringLiteral("Expand / restore Log / Console panel"));
    closeButton = captionButton(captionBox, QStringLiteral("ConsoleCaptionClose"), QStyle::SP_TitleBarCloseButton,
                                QStringLiteral("Close Log / Console panel"),
                                QStringLiteral(" QToolButton:hover{background:#c42b1c;} "
                                               "QToolButton:pressed{background:#a51d12;}"));
    captionLayout->addWidget(minimizeButton);
    captionLayout->addWidget(expandButton);
    captionLayout->addWidget(closeButton);
    headerLayout->addWidget(captionBox);
    layout->addWidget(header);

    contentTabs = new AbaAdaptiveTabs(this);
    contentTabs->setObjectName(QStringLiteral("ConsoleContentTabs"));
    contentTabs->setDocumentMode(true);
    // The tab bar in the header does the switching, so the widget's own bar would be a second,
    // duplicate one.
    contentTabs->tabBar()->hide();
    logView = new QPlainTextEdit(contentTabs);
    logView->setReadOnly(true);
    consoleView = new QPlainTextEdit(contentTabs);
    consoleView->setPlaceholderText(QStringLiteral(
        "Tarvik command console. Type help for commands. Press Enter or Ctrl+Enter to run the last line."));
    // The pages go in the same order as the header tabs, Log at 0 and Console at 1, because the
    // connections below pass bare indices between the two.
    abaAddAdaptiveTab(contentTabs, logView, QStringLiteral("Log"));
    abaAddAdaptiveTab(contentTabs, consoleView, QStringLiteral("Console"));
    layout->addWidget(contentTabs, 1);

    // Each side changes the other only when the indices differ, which stops the two handlers from
    // calling each other in a circle.
    connect(tabBar, &QTabBar::currentChanged, contentTabs, [this](int index) {
        if (contentTabs->currentIndex() != index)
            contentTabs->setCurrentIndex(index);
    });
    connect(contentTabs, &QTabWidget::currentChanged, tabBar, [this](int index) {
        if (tabBar->currentIndex() != index)
            tabBar->setCurrentIndex(index);
    });
}

void LogConsolePanel::clearVisiblePage()
{
    // Whatever is current other than the console view counts as the log page.
    if (contentTabs->currentWidget() != consoleView) {
        logView->clear();
        return;
    }
    consoleView->clear();
    // The view is empty at this point, so the prompt becomes its first line. The cursor then moves
    // behind it, so that typing continues after "> ".
    consoleView->appendPlainText(QStringLiteral("> "));
    consoleView->moveCursor(QTextCursor::End);
}

} // namespace tarvik
