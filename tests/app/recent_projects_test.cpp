/*
 * Tests the recent-projects list from both ends: the functions that keep it in QSettings, and the
 * welcome window's table that shows and edits it. The two sides meet only in the settings, where
 * one key holds the ordered paths and a group of per-path keys holds the last-opened stamps. A
 * test seeds those keys first, through tarvikRememberRecentProject or by writing them directly,
 * because constructing the window already validates the list and fills the table. It then emits
 * the table's signals by hand or calls the window's slots, and checks both the visible rows and
 * the stored list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QSettings>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "app/project_file.h"
#include "app/recent_projects.h"
#include "app/welcome_window.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

class RecentProjects : public ::testing::Test {
protected:
    // QSettings outlives a single test and even the process, so entries left by an earlier run
    // would shift the rows and counts expected below.
    void SetUp() override
    {
        QSettings settings;
        settings.remove(QStringLiteral("recentProjects"));
        // Stamps live under keys such as "recentLastOpened/<number>"; removing the group name
        // removes those child keys too.
        settings.remove(QStringLiteral("recentLastOpened"));
    }

    // Makes a project under the temporary folder; returns its file.
    QString makeProject(const QString& name)
    {
        // EXPECT is used because ASSERT needs a function returning void; on failure the test goes
        // on with whatever path came back.
        QString file, root, error;
        EXPECT_TRUE(tarvikCreateProject(q(dir_.path()), name, file, root, error)) << error.toStdString();
        return file;
    }

    // QSettings objects for the same application share their state within the process, so a fresh
    // one sees writes at once, without a sync.
    static QStringList stored() { return QSettings().value(QStringLiteral("recentProjects")).toStringList(); }

    test::TempDir dir_;
};

TEST_F(RecentProjects, RemembersTheEightNewestWithoutDuplicates)
{
    // Nine paths are one more than the list holds. None of them is created on disk, so remembering
    // a path must not depend on the file being there.
    QStringList paths;
    for (int i = 1; i <= 9; ++i) {
        paths << QStringLiteral("/projects/P%1/P%1.tarvk").arg(i);
        tarvikRememberRecentProject(paths.last());
    }
    QStringList expected;
    // Newest first: P9 down to P2, with P1 pushed out. The index is i - 1 because paths starts at
    // P1.
    for (int i = 9; i >= 2; --i)
        expected << paths[i - 1];
    EXPECT_EQ(stored(), expected);

    // P5 is already in the list, fifth from the front. It has to move, giving P5, P9, P8, P7, P6,
    // P4, P3, P2, rather than be added a second time and push P2 out.
    tarvikRememberRecentProject(paths[4]);
    const QStringList again = stored();
    EXPECT_EQ(again.size(), 8);
    EXPECT_EQ(again.front(), paths[4]);
    EXPECT_EQ(again.count(paths[4]), 1);

    // The stamp key follows the path (exact text), not the list position.
    const QString key = tarvikRecentProjectTimeKey(paths[4]);
    EXPECT_EQ(key, tarvikRecentProjectTimeKey(QStringLiteral("/projects/P5/P5.tarvk")));
    EXPECT_NE(key, tarvikRecentProjectTimeKey(QStringLiteral("/projects/p5/P5.tarvk")));
    EXPECT_TRUE(key.startsWith(QStringLiteral("recentLastOpened/")));
    bool numeric = false;
    // 17 is the length of "recentLastOpened/", so this parses the rest of the key; an empty or
    // non-decimal rest leaves numeric false.
    key.mid(17).toULongLong(&numeric);
    EXPECT_TRUE(numeric) << key.toStdString();
    const QDateTime stamp = QSettings().value(key).toDateTime();
    EXPECT_TRUE(stamp.isValid());
    EXPECT_LE(std::abs(stamp.secsTo(QDateTime::currentDateTime())), 5);
}

TEST_F(RecentProjects, ValidationDropsWhatNoLongerResolvesAndStoresResolvedForms)
{
    const QString valid = makeProject(QStringLiteral("Valid"));
    const QString deleted = makeProject(QStringLiteral("Gone"));
    const QString byFolder = makeProject(QStringLiteral("ByFolder"));
    fs::remove(deleted.toStdString());
    // Written directly so that the list can hold a folder path and a dead path side by side. The
    // deleted project's folder still exists; only its file is gone.
    QSettings().setValue(QStringLiteral("recentProjects"),
                         QStringList{valid, deleted, QFileInfo(byFolder).absolutePath()});
    // Only the first project gets a stamp, at a fixed time that cannot be mistaken for the
    // modification time of a file just created.
    QSettings().setValue(tarvikRecentProjectTimeKey(valid), QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53)));

    const QList<TarvikRecentProject> rows = tarvikValidateRecentProjects();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].file, valid);
    EXPECT_EQ(rows[0].name, "Valid");
    EXPECT_EQ(rows[0].lastOpened, QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53)));
    EXPECT_EQ(rows[1].file, byFolder);
    // No stamp: the file's last-modified time stands in.
    EXPECT_EQ(rows[1].lastOpened, QFileInfo(byFolder).lastModified());
    // Validation also writes back: the dead path is gone, the folder has become its project file,
    // and the order is kept.
    EXPECT_EQ(stored(), (QStringList{valid, byFolder}));
}

TEST_F(RecentProjects, TableShowsRowsAndThePlaceholder)
{
    const QString valid = makeProject(QStringLiteral("Birch"));
    const QString deleted = makeProject(QStringLiteral("Gone"));
    fs::remove(deleted.toStdString());
    // The dead entry comes first, so finding Birch in row 0 shows that it was dropped and not
    // merely skipped over, leaving a gap.
    QSettings().setValue(QStringLiteral("recentProjects"), QStringList{deleted, valid});
    QSettings().setValue(tarvikRecentProjectTimeKey(valid), QDateTime(QDate(2025, 3, 14), QTime(21, 5, 0)));

    TarvikWelcomeWindow window;
    QTableWidget* table = window.recentTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->columnCount(), 5);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->rowHeight(0), 52);
    EXPECT_EQ(table->item(0, 0)->text(), "Birch");
    EXPECT_FALSE(table->item(0, 0)->icon().isNull());
    EXPECT_EQ(table->item(0, 1)->text(), QFileInfo(valid).absolutePath());
    EXPECT_EQ(table->item(0, 1)->foreground().color(), QColor(0xb7, 0xb7, 0xb7));
    EXPECT_EQ(table->item(0, 2)->text(), "Mar 14, 2025");
    EXPECT_EQ(table->item(0, 3)->text(), "09:05 PM");
    EXPECT_EQ(table->item(0, 4)->text(), "Remove");
    EXPECT_EQ(table->item(0, 4)->textAlignment(), int(Qt::AlignCenter));
    // The path is stored in each of the five cells, so it can be read from whichever column was
    // clicked.
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(table->item(0, c)->data(Qt::UserRole).toString(), valid);
    EXPECT_EQ(stored(), QStringList{valid});

    // Changing the settings does not touch an open window; the table follows only after
    // fillRecentProjects. The table pointer stays valid because the widget is refilled, not
    // replaced.
    QSettings().setValue(QStringLiteral("recentProjects"), QStringList{});
    window.fillRecentProjects();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "No recent projects yet");
    EXPECT_EQ(table->item(0, 0)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(table->item(0, 0)->foreground().color(), QColor(0x74, 0x83, 0x7c));
    EXPECT_EQ(table->columnSpan(0, 0), 5);
    // The missing path is what sets the placeholder apart from a project row, since both make
    // rowCount 1.
    EXPECT_TRUE(table->item(0, 0)->data(Qt::UserRole).isNull());

    // Clicking the placeholder or asking for its menu does nothing.
    test::ModalAnswerer answer(500);
    emit table->cellClicked(0, 0);
    emit table->cellClicked(0, 4);
    bool popup = false;
    // If a menu did open, it could block inside showRecentMenu; this timer would then fire in the
    // menu's own event loop, record the popup and close it, so the test fails instead of hanging.
    QTimer::singleShot(50, [&] {
        if (QWidget* menu = QApplication::activePopupWidget()) {
            popup = true;
            menu->close();
        }
    });
    window.showRecentMenu(table->visualItemRect(table->item(0, 0)).center());
    // The condition is never true, so events run for the full wait. That lets the 50 ms timer fire
    // while the local variables it captures by reference still exist.
    test::processEventsUntil([] { return false; }, 120);
    EXPECT_FALSE(popup);
    EXPECT_TRUE(answer.seen().empty());
    EXPECT_NE(window.result(), QDialog::Accepted);
    EXPECT_EQ(table->rowCount(), 1);
}

TEST_F(RecentProjects, RemoveCellDropsEntryAndStampButKeepsTheProject)
{
    const QString keep = makeProject(QStringLiteral("Keep"));
    const QString drop = makeProject(QStringLiteral("Drop"));
    tarvikRememberRecentProject(keep);
    tarvikRememberRecentProject(drop);
    TarvikWelcomeWindow window;
    QTableWidget* table = window.recentTable();
    ASSERT_EQ(table->rowCount(), 2);
    ASSERT_EQ(table->item(0, 0)->text(), "Drop");

    // Column 4 is the Remove cell. Drop was remembered last, so it is row 0.
    emit table->cellClicked(0, 4);
    EXPECT_EQ(stored(), QStringList{keep});
    EXPECT_FALSE(QSettings().contains(tarvikRecentProjectTimeKey(drop)));
    EXPECT_TRUE(QSettings().contains(tarvikRecentProjectTimeKey(keep)));
    EXPECT_TRUE(fs::exists(drop.toStdString()));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "Keep");
    EXPECT_NE(window.result(), QDialog::Accepted);

    // Out-of-range rows are ignored.
    window.removeRecentProject(5);
    window.removeRecentProject(-1);
    window.openRecentRow(7);
    EXPECT_EQ(stored(), QStringList{keep});
}

TEST_F(RecentProjects, ContextMenuRemovesTheRow)
{
    const QString project = makeProject(QStringLiteral("Menu"));
    tarvikRememberRecentProject(project);
    TarvikWelcomeWindow window;
    window.show();
    QTableWidget* table = window.recentTable();
    ASSERT_EQ(table->rowCount(), 1);
    QStringList entries;
    QTimer poll;
    poll.setInterval(10);
    // showRecentMenu does not return until the menu closes, so the menu has to be driven from a
    // timer started beforehand. Ticks that find no popup just wait for the next one.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr)
            return;
        // Stopped before the click, so that events handled during the click cannot run this
        // handler again and collect the entries twice.
        poll.stop();
        for (QAction* action : menu->actions())
            entries << action->text();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(1)).center());
    });
    poll.start();
    // Column 2 is used to show that the menu belongs to the whole row. The position is in viewport
    // coordinates, as visualItemRect returns them.
    window.showRecentMenu(table->visualItemRect(table->item(0, 2)).center());
    EXPECT_EQ(entries, (QStringList{"Open project", "Remove from this list"}));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(table->item(0, 0)->text(), "No recent projects yet");
    EXPECT_TRUE(fs::exists(project.toStdString()));
}

TEST_F(RecentProjects, ClickingARowOpensItOrDropsItWhenStale)
{
    const QString a = makeProject(QStringLiteral("Alpha"));
    const QString b = makeProject(QStringLiteral("Beta"));
    tarvikRememberRecentProject(a);
    tarvikRememberRecentProject(b);
    {
        TarvikWelcomeWindow window;
        window.show();
        QTableWidget* table = window.recentTable();
        ASSERT_EQ(table->item(1, 0)->text(), "Alpha");
        emit table->cellClicked(1, 1);
        EXPECT_EQ(window.result(), QDialog::Accepted);
        EXPECT_EQ(window.projectFile(), a);
        EXPECT_EQ(window.projectName(), "Alpha");
        // Opening counts as a use: Alpha moves ahead of Beta. The next block relies on this, as
        // Alpha is then row 0.
        EXPECT_EQ(stored(), (QStringList{a, b}));
    }
    {
        TarvikWelcomeWindow window;
        window.show();
        QTableWidget* table = window.recentTable();
        // The order matters: removed before the window is built, the file would already be dropped
        // by validation and there would be no stale row to click.
        fs::remove(a.toStdString()); // stops resolving after the fill
        test::ModalAnswerer answer;
        // Set up before the click, because the message box blocks until it is answered.
        answer.pressButton(QMessageBox::Ok);
        emit table->cellClicked(0, 0);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, "Open Project");
        EXPECT_EQ(answer.seen()[0].text, "Select a Tarvik .tarvk project file or its project folder.");
        EXPECT_NE(window.result(), QDialog::Accepted);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(table->rowCount(), 1);
        EXPECT_EQ(table->item(0, 0)->text(), "Beta");
        EXPECT_EQ(stored(), QStringList{b});
    }
}

TEST_F(RecentProjects, HoverTintsTheUnselectedCellsOfOneRow)
{
    tarvikRememberRecentProject(makeProject(QStringLiteral("One")));
    tarvikRememberRecentProject(makeProject(QStringLiteral("Two")));
    tarvikRememberRecentProject(makeProject(QStringLiteral("Three")));
    TarvikWelcomeWindow window;
    QTableWidget* table = window.recentTable();
    ASSERT_EQ(table->rowCount(), 3);
    // The newest project is on top, so the rows are Three, Two, One and the selected row is One.
    table->selectRow(2);
    const QColor tint(40, 62, 34, 110);
    emit table->cellEntered(0, 3);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(table->item(0, c)->background().color(), tint);
        // A default QBrush is opaque black, so alpha 0 means that a transparent brush was set on
        // this row, unlike the selected row, which keeps its default of no brush.
        EXPECT_EQ(table->item(1, c)->background().color().alpha(), 0);
        EXPECT_EQ(table->item(2, c)->background().style(), Qt::NoBrush); // selected: untouched
    }
    // Entering another row must also clear the previous one, or tints would pile up as the mouse
    // moves.
    emit table->cellEntered(1, 0);
    EXPECT_EQ(table->item(1, 0)->background().color(), tint);
    EXPECT_EQ(table->item(0, 0)->background().color().alpha(), 0);
}

} // namespace
} // namespace tarvik
