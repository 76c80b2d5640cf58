#include <gtest/gtest.h>

#include <QWindow>

#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindowStateChangeEvent>
#include <QtTest/qtestspontaneevent.h>

#include <memory>

#include "app/tool_window_shelf.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

QList<QToolButton*> restoreButtons(const ToolWindowShelf& shelf)
{
    return shelf.findChildren<QToolButton*>(QStringLiteral("RestoreToolWindow"));
}

// A window that refuses to close while `refuse` is set.
class StubbornWindow : public QWidget {
public:
    bool refuse = false;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (refuse)
            event->ignore();
        else
            event->accept();
    }
};

class SwallowStateChanges : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::WindowStateChange; }
};

class Shelf : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelf_.onShelfChanged = [this] { ++changes_; };
        shelf_.show();
    }

    // Shows the window at a fixed place and size, then minimises it and lets
    // the shelf's posted step run.
    static void showThenMinimise(QWidget& window, const QRect& geometry)
    {
        window.setGeometry(geometry);
        window.show();
        window.setWindowState(window.windowState() | Qt::WindowMinimized);
    }

    // The window system tells the window it is minimised, as a window
    // manager does once it has carried out a minimise: the state is set
    // unseen and then announced by a spontaneous state-change event.
    void reportMinimisedByWindowSystem(QWidget& window)
    {
        const Qt::WindowStates before = window.windowState();
        {
            // Filters installed last see events first: this one keeps the
            // program's own state-change event from the shelf.
            SwallowStateChanges unseen;
            window.installEventFilter(&unseen);
            window.setWindowState(before | Qt::WindowMinimized);
            window.removeEventFilter(&unseen);
        }
        QWindowStateChangeEvent event(before);
        QSpontaneKeyEvent::setSpontaneous(&event);
        // Straight to notify(): sendEvent() would mark it the program's own.
        QCoreApplication::instance()->notify(&window, &event);
    }

    static void runPostedSteps()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    bool waitShelved(QWidget& window, bool shelved = true)
    {
        return test::processEventsUntil([&] { return shelf_.isShelved(&window) == shelved; }, 3000);
    }

    ToolWindowShelf shelf_{nullptr};
    int changes_ = 0;
};

TEST_F(Shelf, MinimisingShelvesAndTheButtonRestoresAtTheOldPlace)
{
    EXPECT_EQ(shelf_.objectName(), QStringLiteral("ToolWindowShelf"));
    QWidget window;
    shelf_.registerToolWindow(&window, QStringLiteral("W"));
    EXPECT_EQ(window.property("shelfTitle").toString(), QStringLiteral("W"));

    const QRect place(40, 50, 800, 600);
    showThenMinimise(window, place);
    ASSERT_TRUE(waitShelved(window));
    EXPECT_EQ(shelf_.shelvedCount(), 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(changes_, 1);
    ASSERT_TRUE(tarvikSavedToolWindowGeometry().contains(&window));

    const QList<QToolButton*> buttons = restoreButtons(shelf_);
    ASSERT_EQ(buttons.size(), 1);
    QToolButton* button = buttons.first();
    EXPECT_EQ(button->text(), QStringLiteral("W"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Restore W"));
    EXPECT_EQ(button->height(), 26);
    EXPECT_EQ(button->contextMenuPolicy(), Qt::CustomContextMenu);

    // Somewhere else meanwhile; the restore gives back the remembered place.
    window.setGeometry(10, 10, 300, 300);
    button->click();
    EXPECT_EQ(shelf_.shelvedCount(), 0);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(window.size(), QSize(800, 600));
    EXPECT_EQ(window.geometry(), place);
    EXPECT_FALSE(tarvikSavedToolWindowGeometry().contains(&window));
    EXPECT_TRUE(test::processEventsUntil([&] { return restoreButtons(shelf_).isEmpty(); }, 3000));
}

// A window manager carries out a minimise when it gets to it, and may report
// it after the program has restored the window and hidden it again. A hidden
// window is withdrawn: the late report shelves nothing and leaves the window
// unminimised for its next show, while the same report for a shown window
// shelves it.
TEST_F(Shelf, ALateMinimiseReportForAHiddenWindowShelvesNothing)
{
    QWidget window;
    shelf_.registerToolWindow(&window, QStringLiteral("W"));
    window.setGeometry(40, 50, 800, 600);
    window.show();
    window.hide();
    reportMinimisedByWindowSystem(window);
    runPostedSteps();
    EXPECT_FALSE(shelf_.isShelved(&window));
    EXPECT_EQ(shelf_.shelvedCount(), 0);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(changes_, 0);

    window.show();
    runPostedSteps();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_FALSE(shelf_.isShelved(&window));

    reportMinimisedByWindowSystem(window);
    ASSERT_TRUE(waitShelved(window));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(changes_, 1);
}

// The window system reports states in the order of its events. A minimise
// the program asked for may be reported only after the program has shelved
// the window and restored it again (from its button or by a plain show),
// before the restored window is on screen: that report describes the window
// before the restore and is taken back. Once the window is on screen, the same
// report is a minimise and shelves it.
TEST_F(Shelf, AMinimiseReportBeforeTheRestoredWindowIsOnScreenIsTakenBack)
{
    const QRect place(30, 40, 800, 600);
    for (const bool plainShow : {false, true}) {
        SCOPED_TRACE(plainShow ? "plain show" : "restore button");
        QWidget window;
        shelf_.registerToolWindow(&window, QStringLiteral("TarvikFlow"));
        window.setGeometry(place);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.setWindowState(window.windowState() | Qt::WindowMinimized);
        ASSERT_TRUE(waitShelved(window));

        if (plainShow)
            window.show();
        else
            shelf_.restoreWindow(&window);
        ASSERT_NE(window.windowHandle(), nullptr);
        ASSERT_FALSE(window.windowHandle()->isExposed());
        reportMinimisedByWindowSystem(window);
        runPostedSteps();
        EXPECT_FALSE(shelf_.isShelved(&window));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
        EXPECT_EQ(window.geometry(), place);

        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        reportMinimisedByWindowSystem(window);
        ASSERT_TRUE(waitShelved(window));
        EXPECT_FALSE(window.isVisible());
        shelf_.restoreWindow(&window);
        EXPECT_EQ(shelf_.shelvedCount(), 0);
    }
}

TEST_F(Shelf, ASecondMinimiseAddsNoSecondButton)
{
    QWidget window;
    shelf_.registerToolWindow(&window, QStringLiteral("Catalog"));
    showThenMinimise(window, QRect(0, 0, 640, 480));
    ASSERT_TRUE(waitShelved(window));
    // Minimised again while shelved (the state change is seen once more).
    window.setWindowState(Qt::WindowNoState);
    window.setWindowState(Qt::WindowMinimized);
    QTest::qWait(30);
    EXPECT_EQ(shelf_.shelvedCount(), 1);
    shelf_.addRestoreButton(&window);
    EXPECT_EQ(shelf_.shelvedCount(), 1);
    EXPECT_EQ(restoreButtons(shelf_).size(), 1);
}

TEST_F(Shelf, DestroyingAShelvedWindowDropsItsButton)
{
    auto window = std::make_unique<QWidget>();
    shelf_.registerToolWindow(window.get(), QStringLiteral("TarvikAI"));
    showThenMinimise(*window, QRect(0, 0, 640, 480));
    ASSERT_TRUE(waitShelved(*window));
    QWidget* key = window.get();
    window.reset();
    EXPECT_EQ(shelf_.shelvedCount(), 0);
    EXPECT_FALSE(tarvikSavedToolWindowGeometry().contains(key));
    EXPECT_TRUE(test::processEventsUntil([&] { return restoreButtons(shelf_).isEmpty(); }, 3000));
}

TEST_F(Shelf, SmallWindowsGetNoSavedGeometry)
{
    const QRect sizes[] = {QRect(0, 0, 400, 150), QRect(0, 0, 200, 400)};
    for (const QRect& size : sizes) {
        QWidget window;
        shelf_.registerToolWindow(&window, QStringLiteral("small"));
        showThenMinimise(window, size);
        ASSERT_TRUE(waitShelved(window));
        EXPECT_FALSE(tarvikSavedToolWindowGeometry().contains(&window)) << size.width() << "x" << size.height();
        shelf_.restoreWindow(&window);
        EXPECT_EQ(shelf_.shelvedCount(), 0);
    }
}

TEST_F(Shelf, ShowingAWindowByProgramRestoresItThroughTheShelf)
{
    QWidget window;
    shelf_.registerToolWindow(&window, QStringLiteral("TarvikFlow"));
    showThenMinimise(window, QRect(20, 20, 700, 500));
    ASSERT_TRUE(waitShelved(window));

    // Shown by the program while still minimised: restored through the shelf.
    window.show();
    ASSERT_TRUE(waitShelved(window, false));
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.geometry(), QRect(20, 20, 700, 500));

    // A plain show() of a shelved window never maps it minimised: a window
    // system without a window manager would keep the window iconic and report
    // it minimised again after the restore. (The restore posted by the show
    // above runs first.)
    QCoreApplication::sendPostedEvents();
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(waitShelved(window));
    ASSERT_NE(window.windowHandle(), nullptr);
    std::vector<Qt::WindowStates> mappedAs;
    QObject::connect(window.windowHandle(), &QWindow::visibleChanged, &window, [&](bool visible) {
        if (visible)
            mappedAs.push_back(window.windowHandle()->windowStates());
    });
    window.show();
    EXPECT_FALSE(window.isMinimized());
    ASSERT_EQ(mappedAs.size(), 1u);
    EXPECT_FALSE(mappedAs[0].testFlag(Qt::WindowMinimized));
    ASSERT_TRUE(waitShelved(window, false));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(window.geometry(), QRect(20, 20, 700, 500));

    // Shown while not minimised: any button it had goes at once.
    shelf_.addRestoreButton(&window);
    ASSERT_EQ(shelf_.shelvedCount(), 1);
    window.show();
    EXPECT_EQ(shelf_.shelvedCount(), 0);
}

TEST_F(Shelf, ClosingRejectsDialogsAndKeepsTheButtonWhenRefused)
{
    QDialog dialog;
    bool rejected = false;
    QObject::connect(&dialog, &QDialog::rejected, [&] { rejected = true; });
    shelf_.registerToolWindow(&dialog, QStringLiteral("3DEP LiDAR"));
    showThenMinimise(dialog, QRect(0, 0, 600, 400));
    ASSERT_TRUE(waitShelved(dialog));
    shelf_.closeWindow(&dialog);
    EXPECT_TRUE(rejected);
    EXPECT_EQ(shelf_.shelvedCount(), 0);

    StubbornWindow window;
    window.refuse = true;
    shelf_.registerToolWindow(&window, QStringLiteral("Modeling"));
    showThenMinimise(window, QRect(0, 0, 600, 400));
    ASSERT_TRUE(waitShelved(window));
    shelf_.closeWindow(&window);
    EXPECT_EQ(shelf_.shelvedCount(), 1);
    window.refuse = false;
    shelf_.closeWindow(&window);
    EXPECT_EQ(shelf_.shelvedCount(), 0);

    // Null windows change nothing.
    shelf_.closeWindow(nullptr);
    shelf_.restoreWindow(nullptr);
    shelf_.addRestoreButton(nullptr);
    EXPECT_EQ(shelf_.shelvedCount(), 0);
}

TEST_F(Shelf, TheButtonMenuOffersRestoreAndClose)
{
    struct Case {
        int downPresses; // 1 = "Restore", 2 = "Close"
        bool visibleAfter;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        QWidget window;
        shelf_.registerToolWindow(&window, QStringLiteral("W"));
        showThenMinimise(window, QRect(0, 0, 640, 480));
        ASSERT_TRUE(waitShelved(window));
        QToolButton* button = restoreButtons(shelf_).value(0);
        ASSERT_NE(button, nullptr);

        QStringList entries;
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                entries << action->text();
            for (int i = 0; i < c.downPresses; ++i)
                QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        button->customContextMenuRequested(QPoint(2, 2));
        EXPECT_EQ(entries, QStringList({QStringLiteral("Restore"), QStringLiteral("Close")}));
        EXPECT_EQ(shelf_.shelvedCount(), 0);
        EXPECT_EQ(window.isVisible(), c.visibleAfter);
    }
}

TEST_F(Shelf, AWindowDestroyedWhileItsButtonMenuIsOpenTakesOnlyItsButton)
{
    auto* window = new QWidget;
    shelf_.registerToolWindow(window, QStringLiteral("Catalog"));
    showThenMinimise(*window, QRect(0, 0, 640, 480));
    ASSERT_TRUE(waitShelved(*window));
    QToolButton* button = restoreButtons(shelf_).value(0);
    ASSERT_NE(button, nullptr);

    bool menuSeen = false;
    QTimer::singleShot(50, [&] {
        menuSeen = QApplication::activePopupWidget() != nullptr;
        // The window goes while the menu is open; its button goes with it.
        delete window;
        QTimer::singleShot(50, [] {
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        });
    });
    button->customContextMenuRequested(QPoint(2, 2));
    EXPECT_TRUE(menuSeen);
    EXPECT_EQ(shelf_.shelvedCount(), 0);
    EXPECT_TRUE(test::processEventsUntil([&] { return restoreButtons(shelf_).isEmpty(); }, 3000));
}

} // namespace
} // namespace tarvik
