/*
 * Drives the welcome window as a user would, by keys, mouse events, its close button and its open
 * and create commands, and compares the dialog result, the project it reports, the message boxes
 * and the painted pixels. A message box blocks the command that opens it, so the tests queue their
 * answers in a ModalAnswerer before the call and read what it saw afterwards. The fixture clears
 * the stored recent projects and supplies a temporary folder for project trees. The card and
 * background widgets are also tested on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QInputDialog>
#include <QPainter>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTest>

#include "app/detail/home_widgets.h"
#include "app/project_file.h"
#include "app/welcome_window.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The recent projects live in the persistent default settings store, so they would carry over from
// one test to the next. Clearing them lets a test expect an exact list.
class HomeWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings settings;
        settings.remove(QStringLiteral("recentProjects"));
        settings.remove(QStringLiteral("recentLastOpened"));
    }
    test::TempDir dir_;
};

// The close button (the window's only push button, found by its type).
detail::HomeCloseButton* closeButtonOf(QWidget& window)
{
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // Unlike qobject_cast, dynamic_cast does not need the target class to declare its own
        // meta-object.
        if (auto* close = dynamic_cast<detail::HomeCloseButton*>(button))
            return close;
    }
    return nullptr;
}

// Sends a mouse event at a position in the window's coordinates.
void sendMouse(QWidget& target, QEvent::Type type, const QPoint& local, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // Worked out from where the window stands at the time of sending, so once a drag has moved the
    // window, the same local point gives another global one.
    const QPointF global = target.mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, button, buttons, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so a test can read the effect at once and
    // the event may live on the stack.
    QApplication::sendEvent(&target, &event);
}

TEST_F(HomeWindow, IsAFixedFramelessModalDialog)
{
    TarvikWelcomeWindow window;
    EXPECT_EQ(window.objectName(), "TarvikWelcomeWindow");
    EXPECT_EQ(window.windowTitle(), "Tarvik");
    EXPECT_TRUE(window.isModal());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::Dialog));
    // Equal minimum and maximum sizes are what make the window fixed.
    EXPECT_EQ(window.minimumSize(), QSize(1400, 900));
    EXPECT_EQ(window.maximumSize(), QSize(1400, 900));
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_TRUE(window.projectFile().isEmpty());

    // The labels are matched by their whole text, line breaks included, so it does not matter
    // where in the window they sit.
    QStringList texts;
    for (const QLabel* label : window.findChildren<QLabel*>())
        texts << label->text();
    for (const char* expected : {"Airborne LiDAR Toolkit", "RECENT PROJECTS", "Click a recent project to open it",
                                 "Tarvik   v0.1.8.11", "NEW PROJECT", "OPEN PROJECT",
                                 "Create a new LiDAR\nanalysis project", "Open an existing\nTarvik project"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    EXPECT_EQ(window.findChildren<QFrame*>(QStringLiteral("HomeProjectCard")).size(), 2);
    EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("HomeRecentPanel")), nullptr);
}

TEST_F(HomeWindow, EscapeAndCloseButtonReject)
{
    {
        TarvikWelcomeWindow window;
        window.show();
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_EQ(window.result(), QDialog::Rejected);
        // A new QDialog already has the result Rejected, so it is the hidden window that proves
        // the key was acted on.
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(window.projectFile().isEmpty());
    }
    {
        TarvikWelcomeWindow window;
        window.show();
        auto* close = closeButtonOf(window);
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->toolTip(), "Close");
        EXPECT_EQ(close->size(), QSize(44, 38));
        close->click();
        EXPECT_EQ(window.result(), QDialog::Rejected);
        EXPECT_FALSE(window.isVisible());
    }
}

TEST_F(HomeWindow, DragsOnlyFromTheTopBand)
{
    TarvikWelcomeWindow window;
    window.move(100, 100);
    window.show();
    // Row 64 is the last one that drags and row 65 the first that does not; row 5 then shows that
    // dragging still works after a refused press.
    const struct {
        int pressY;
        bool moves;
    } cases[] = {{64, true}, {65, false}, {5, true}};
    for (const auto& c : cases) {
        // The window is not put back between cases, so each one starts from wherever the last left
        // it.
        const QPoint start = window.pos();
        sendMouse(window, QEvent::MouseButtonPress, QPoint(300, c.pressY), Qt::LeftButton, Qt::LeftButton);
        sendMouse(window, QEvent::MouseMove, QPoint(350, c.pressY + 30), Qt::NoButton, Qt::LeftButton);
        // Read before the release, so that the position is the work of the move alone.
        const QPoint moved = window.pos();
        sendMouse(window, QEvent::MouseButtonRelease, QPoint(350, c.pressY + 30), Qt::LeftButton, Qt::NoButton);
        // The pointer goes from (300, y) to (350, y + 30), so a dragged window must shift by
        // exactly (50, 30).
        EXPECT_EQ(moved, c.moves ? start + QPoint(50, 30) : start) << "press at y=" << c.pressY;
        // After the release a move no longer drags.
        sendMouse(window, QEvent::MouseMove, QPoint(400, 200), Qt::NoButton, Qt::NoButton);
        EXPECT_EQ(window.pos(), moved);
    }
    // A move without the left button held does not drag.
    const QPoint start = window.pos();
    sendMouse(window, QEvent::MouseButtonPress, QPoint(300, 10), Qt::LeftButton, Qt::LeftButton);
    // The left press at y = 10 lies in the band, but this move reports just the right button as
    // held, and that must not drag.
    sendMouse(window, QEvent::MouseMove, QPoint(330, 40), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(window.pos(), start);
    sendMouse(window, QEvent::MouseButtonRelease, QPoint(330, 40), Qt::LeftButton, Qt::NoButton);
}

TEST_F(HomeWindow, OpeningANonProjectWarnsAndStays)
{
    // The suffix is right but the first line is not that of a project file, so the content is what
    // gets it refused.
    test::write_text_file(dir_.path() / "bad.tarvk", "hello\n");
    TarvikWelcomeWindow window;
    window.show();
    test::ModalAnswerer answer;
    // Queued before the call, because tryOpenProject does not return until its warning has been
    // closed.
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(window.tryOpenProject(q(dir_.path() / "bad.tarvk")));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, "Open Project");
    EXPECT_EQ(answer.seen()[0].text, "This is not a valid Tarvik project.");
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answer.seen()[0].buttons, "OK");
    EXPECT_TRUE(window.isVisible());
    // The window stays open for another try, so it must neither report success nor hold the
    // refused path.
    EXPECT_NE(window.result(), QDialog::Accepted);
    EXPECT_TRUE(window.projectFile().isEmpty());
}

TEST_F(HomeWindow, OpeningAProjectAcceptsAndRemembersIt)
{
    QString file, root, error;
    ASSERT_TRUE(tarvikCreateProject(q(dir_.path()), QStringLiteral("Spruce"), file, root, error));
    TarvikWelcomeWindow window;
    window.show();
    // The project folder is given and not the file; the window finds the file in it and reports
    // both.
    EXPECT_TRUE(window.tryOpenProject(root));
    EXPECT_EQ(window.result(), QDialog::Accepted);
    EXPECT_EQ(window.projectFile(), file);
    EXPECT_EQ(window.projectFolder(), root);
    EXPECT_EQ(window.projectName(), "Spruce");
    // An exact one-entry list can be expected because SetUp removed what was stored before.
    EXPECT_EQ(QSettings().value(QStringLiteral("recentProjects")).toStringList(), QStringList{file});
}

TEST_F(HomeWindow, NewProjectWithAnEmptyNameWarnsOnly)
{
    TarvikWelcomeWindow window;
    window.show();
    test::ModalAnswerer answer;
    // The typed text is not empty, but cleaning strips its spaces and dots and leaves nothing. The
    // answers are used in the order of the boxes: the name prompt first, then the warning.
    answer.enterText(QStringLiteral(" ... ")).pressButton(QMessageBox::Ok);
    window.newProject();
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, "Create New Project");
    EXPECT_EQ(answer.seen()[0].text, "Project name:");
    EXPECT_EQ(answer.seen()[1].title, "Create New Project");
    EXPECT_EQ(answer.seen()[1].text, "Enter a valid project name.");
    EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(window.isVisible());

    // Cancelling the name ends the command without any further box.
    test::ModalAnswerer cancel;
    // Checks the name offered by default and then cancels the prompt. A failed ASSERT in here
    // leaves just this lambda and not the test.
    cancel.then([](QWidget& w) {
        auto* input = qobject_cast<QInputDialog*>(&w);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->textValue(), "New_Tarvik_Project");
        input->reject();
    });
    window.newProject();
    // One box seen means that neither a folder prompt nor a warning followed the cancelled name.
    EXPECT_EQ(cancel.seen().size(), 1u);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(HomeWindow, NewProjectInAnExistingFolderAsksFirst)
{
    // Named as the cleaned form of the \"Stand:7\" typed below, so that the command meets a folder
    // that is already there.
    const fs::path root = dir_.path() / "Stand_7";
    test::write_text_file(root / "notes.txt", "keep");
    test::write_text_file(root / "Stand_7.tarvk", "old\n");
    {
        TarvikWelcomeWindow window;
        window.show();
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::No);
        EXPECT_FALSE(window.createProjectIn(QStringLiteral("Stand:7"), q(dir_.path())));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, "Project Folder Exists");
        EXPECT_EQ(answer.seen()[0].text, "The project folder already exists. Use this folder?");
        // Answering No must come before any writing: the old project file keeps its text and no
        // subfolder appears.
        EXPECT_EQ(test::read_text_file(root / "Stand_7.tarvk"), "old\n");
        EXPECT_FALSE(fs::exists(root / "Catalog"));
        EXPECT_TRUE(window.isVisible());
    }
    {
        TarvikWelcomeWindow window;
        window.show();
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Yes);
        EXPECT_TRUE(window.createProjectIn(QStringLiteral("Stand:7"), q(dir_.path())));
        EXPECT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(window.result(), QDialog::Accepted);
        EXPECT_EQ(window.projectFile(), q(root / "Stand_7.tarvk"));
        EXPECT_EQ(window.projectName(), "Stand_7");
        // Using an existing folder adds the project tree around the files already in it.
        EXPECT_EQ(test::read_text_file(root / "notes.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(root / "Modeling" / "pixel-based-modeling"));
    }
}

TEST_F(HomeWindow, NewProjectReportsAFolderThatCannotBeMade)
{
    test::write_text_file(dir_.path() / "Blocked", "a file, not a folder");
    TarvikWelcomeWindow window;
    window.show();
    test::ModalAnswerer answer;
    // The path exists, though as a plain file, so the question about the folder comes first; the
    // error box follows once Yes has let the creation go ahead and fail.
    answer.pressButton(QMessageBox::Yes).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(window.createProjectIn(QStringLiteral("Blocked"), q(dir_.path())));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, "Create New Project");
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Unable to create project folder: ") + q(dir_.path() / "Blocked"));
    EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Critical);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(HomeWindow, CardsRunTheirCommandOnALeftPress)
{
    int runs = 0;
    detail::ProjectCard card(nullptr, QStringLiteral("home_new_project.png"), QStringLiteral("T"),
                             QStringLiteral("S"), [&runs] { ++runs; });
    EXPECT_EQ(card.objectName(), "HomeProjectCard");
    EXPECT_EQ(card.minimumSize(), QSize(270, 235));
    EXPECT_EQ(card.maximumHeight(), 265);
    // A right press comes first, so the count of 1 after the left press can only stem from the
    // left one.
    sendMouse(card, QEvent::MouseButtonPress, QPoint(20, 20), Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(runs, 0);
    sendMouse(card, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    // A card without a command has to accept the press quietly; the test passes by getting past
    // it.
    detail::ProjectCard empty(nullptr, QStringLiteral("x.png"), QStringLiteral("T"), QStringLiteral("S"), {});
    sendMouse(empty, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
}

TEST_F(HomeWindow, PaintsTheBackgroundAndAPlainFillWithoutIt)
{
    // The braces matter: with round brackets this would declare a function. A null pixmap stands
    // for a missing picture.
    detail::BackgroundWidget plain{QPixmap()};
    plain.resize(120, 80);
    // grab() renders the widget without it having to be shown.
    const QImage fill = plain.grab().toImage();
    for (const QPoint p : {QPoint(0, 0), QPoint(60, 40), QPoint(119, 79)})
        EXPECT_EQ(QColor(fill.pixel(p)), QColor(0x01, 0x07, 0x0b));

    // A 2:1 picture in a 1:1 widget: scaled to cover, centred.
    QPixmap stripes(200, 100);
    {
        // The scope ends the painter before the pixmap is handed on, as a pixmap should not be
        // used elsewhere while it is being painted.
        QPainter p(&stripes);
        p.fillRect(0, 0, 50, 100, Qt::red);
        p.fillRect(50, 0, 100, 100, Qt::green);
        p.fillRect(150, 0, 50, 100, Qt::blue);
    }
    detail::BackgroundWidget covered(stripes);
    covered.resize(100, 100);
    const QImage shot = covered.grab().toImage();
    // At full height the picture keeps its 200 pixels of width and loses 50 on each side, which
    // leaves just the green part from 50 to 149. Stretching it to fit would show red here and blue
    // at 97.
    EXPECT_EQ(QColor(shot.pixel(2, 50)), QColor(Qt::green));
    EXPECT_EQ(QColor(shot.pixel(97, 50)), QColor(Qt::green));

    HomeWindow::SetUp();
    TarvikWelcomeWindow window;
    window.show();
    const QImage home = window.grab().toImage();
    // grab() delivers device pixels, so this size and the positions below assume a device pixel
    // ratio of 1.
    EXPECT_EQ(home.size(), QSize(1400, 900));
    EXPECT_FALSE(test::saveArtefact(home, QStringLiteral("home_window")).isEmpty());
    // Bright sky behind the title at the top left, dark ground at the bottom.
    EXPECT_GT(QColor(home.pixel(20, 60)).lightness(), 200);
    // lightness() runs from 0 to 255, and row 895 lies just above the lower edge of the 900-pixel
    // window.
    EXPECT_LT(QColor(home.pixel(20, 895)).lightness(), 60);
    // The cross of the close button is drawn in near white.
    auto* close = closeButtonOf(window);
    const QImage cross = close->grab().toImage();
    // The two strokes meet at the middle of the button, so that pixel belongs to the cross.
    EXPECT_GT(QColor(cross.pixel(cross.width() / 2, cross.height() / 2)).lightness(), 150);
}

} // namespace
} // namespace tarvik
