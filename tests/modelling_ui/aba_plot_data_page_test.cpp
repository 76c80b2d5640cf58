// Page 01 of the modelling window: importing a plots table, the preview, the
// response choice and the sample selection's controls and dialog, offscreen.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

QString writePlots(const QTemporaryDir& dir, const QString& name, int rows)
{
    // The path stays valid as long as the caller's temporary directory does, since that directory
    // removes its contents when destroyed.
    const QString path = dir.filePath(name);
    QFile file(path);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Row i holds P<i>, site A for odd and b for even i, 10 + i, i / 2 and i mod 7. The tests
    // below derive their expected counts from this pattern. The long fourth name is there for the
    // column width check.
    file.write("plot,site,BA_m2ha,a_very_long_column_name_describing_the_ninety_fifth_percentile_of_heights_in_metres,z\n");
    for (int i = 1; i <= rows; ++i)
        file.write(QStringLiteral("P%1,%2,%3,%4,%5\n")
                       .arg(i)
                       .arg(i % 2 ? QStringLiteral("A") : QStringLiteral("b"))
                       .arg(10 + i)
                       .arg(i * 0.5)
                       .arg(i % 7)
                       .toUtf8());
    return path;
}

void withWindow(const std::function<void(AbaModelingWindow&)>& body)
{
    // Each call gets a main window and modelling window of its own, so no table, tick or filter
    // carries over between tests. A failed ASSERT in the body leaves just the body.
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, body);
}

TEST(AbaPlotDataPage, ImportPreviewResponseAndGate)
{
    QTemporaryDir dir;
    const QString path = writePlots(dir, QStringLiteral("plots.csv"), 1000);
    withWindow([&](AbaModelingWindow& w) {
        AbaPlotDataPage& p = w.plotPage;
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("No table loaded."));
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("1000 rows, 5 columns loaded from plots.csv."));
        // The preview stops at 50 rows, while the working plots checked below hold all 1000.
        EXPECT_EQ(p.preview->rowCount(), 50);
        EXPECT_EQ(p.preview->columnCount(), 5);
        // A short header gets a width of 120 and the very long one 260, so one name cannot take
        // over the preview.
        EXPECT_EQ(p.preview->columnWidth(0), 120);
        EXPECT_EQ(p.preview->columnWidth(3), 260);
        // The five columns are offered but none is chosen for the user; the gate on the forward
        // button relies on this empty choice.
        EXPECT_EQ(p.responseCombo->currentIndex(), -1);
        EXPECT_EQ(p.responseCombo->count(), 5);
        EXPECT_EQ(p.filterColumnCombo->count(), 5);
        EXPECT_EQ(p.summaryLabel->text(), QStringLiteral("Using 1000 of 1000 row(s) - no filter applied"));
        EXPECT_EQ(w.state->workingPlots->rows.size(), 1000u);
        // One tick per imported row, in import order, so a row's index also finds its tick.
        EXPECT_EQ(w.state->rowTicks->size(), 1000u);
        // No response yet: the first step cannot be left.
        EXPECT_FALSE(w.forwardButton->isEnabled());
        p.responseCombo->setCurrentIndex(2);
        EXPECT_TRUE(w.forwardButton->isEnabled());
        EXPECT_EQ(w.stepLabel->text(), QStringLiteral("Step 1 of 8"));

        // The selection controls rebuild the working plots.
        p.filterColumnCombo->setCurrentText(QStringLiteral("site"));
        // Lower case on purpose: the file has "A", and the match must ignore case. Rows 3 to 10
        // are one-based and inclusive, and the odd ones among them, 3, 5, 7 and 9, belong to site
        // A, which makes four.
        p.valueEdit->setText(QStringLiteral("a"));
        p.firstEdit->setText(QStringLiteral("3"));
        p.lastEdit->setText(QStringLiteral("10"));
        p.operatorCombo->setCurrentIndex(1); // "=" rebuilds at once
        EXPECT_EQ(p.summaryLabel->text(), QStringLiteral("Using 4 of 1000 row(s) - column site = a | rows 3-10"));
        EXPECT_EQ(w.state->workingPlots->rows.size(), 4u);
        EXPECT_EQ(p.preview->rowCount(), 4);
        EXPECT_EQ(p.preview->item(0, 0)->text(), QStringLiteral("P3"));
        // The import stays as it was read.
        EXPECT_EQ(w.state->importedPlots->rows.size(), 1000u);

        // Besides rebuilding the plots, the button puts the operator back to its first entry,
        // which means no filter, and empties the row range.
        p.useAllButton->click();
        EXPECT_EQ(p.operatorCombo->currentIndex(), 0);
        EXPECT_TRUE(p.firstEdit->text().isEmpty());
        EXPECT_EQ(p.summaryLabel->text(), QStringLiteral("Using 1000 of 1000 row(s) - no filter applied"));

        // A second import starts everything again.
        const QString small = writePlots(dir, QStringLiteral("small.csv"), 3);
        // The response chosen for the first file must not survive, even though the new file has
        // the same columns; the step is gated again until the user picks one.
        ASSERT_TRUE(abaLoadPlotTable(w, small));
        EXPECT_EQ(p.responseCombo->currentIndex(), -1);
        EXPECT_EQ(p.summaryLabel->text(), QStringLiteral("Using 3 of 3 row(s) - no filter applied"));
        EXPECT_FALSE(w.forwardButton->isEnabled());

        // A file that cannot be read: a warning with the reader's text, nothing changes.
        test::ModalAnswerer answer;
        // The answer is queued before the call, because the warning is modal and the load does not
        // return until it is closed.
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(abaLoadPlotTable(w, dir.filePath(QStringLiteral("missing.csv"))));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("ALS Area-Based Modeling & Mapping"));
        EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Could not open ")));
        EXPECT_EQ(w.state->importedPlots->rows.size(), 3u);
    });
}

TEST(AbaPlotDataPage, HandTickingDialog)
{
    QTemporaryDir dir;
    const QString path = writePlots(dir, QStringLiteral("big.csv"), 5000);
    withWindow([&](AbaModelingWindow& w) {
        {
            // The inner scope ends this answerer before the second one is created for the dialogs
            // further down.
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            w.plotPage.manualButton->click();
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Import the plots table first."));
        }
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        (*w.state->rowTicks)[4000] = false;
        // Copied out of the callback, since the dialog and its table belong to the click and are
        // checked after it has returned.
        int shownRows = 0;
        test::ModalAnswerer answer;
        // Two windows follow one click: the OK answers the notice about the table's size, and the
        // callback then works the selection dialog itself.
        answer.pressButton(QMessageBox::Ok).then([&](QWidget& dialog) {
            auto* table = dialog.findChild<QTableWidget*>();
            ASSERT_NE(table, nullptr);
            shownRows = table->rowCount();
            // The label joins the one-based row number and the row's first cell; the tick box sits
            // in column 0.
            EXPECT_EQ(table->item(1, 1)->text(), QStringLiteral("2   P2"));
            for (QPushButton* b : dialog.findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("Invert"))
                    b->click();
            // The order matters: the inversion has just unticked this row, so ticking it first
            // would have been undone.
            table->item(1, 0)->setCheckState(Qt::Checked);
            test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        });
        w.plotPage.manualButton->click();
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("This table has 5000 rows.")));
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Select plots to use"));
        // The dialog lists the first 3000 rows. Of these 2999 end up unticked, and row 4001 makes
        // 3000; row 2 and the other 1999 rows past the limit give the 2000 in use.
        EXPECT_EQ(shownRows, 3000);
        // Rows 1 and 3 … 3000 unticked by the inversion, row 2 ticked again by
        // hand; rows past 3000 keep their ticks (row 4001 stays unticked).
        EXPECT_EQ(w.plotPage.summaryLabel->text(),
                  QStringLiteral("Using 2000 of 5000 row(s) - 3000 row(s) unticked by hand"));
        EXPECT_TRUE((*w.state->rowTicks)[1]);
        EXPECT_FALSE((*w.state->rowTicks)[4000]);
    });
}

TEST(AbaPlotDataPage, ResponseIsNeverACandidatePredictor)
{
    // A bare table is enough here, as the function takes the table and the response name and needs
    // no window. Only column 0 is given items.
    QTableWidget predictors(3, 3);
    for (int r = 0; r < 3; ++r) {
        auto* item = new QTableWidgetItem(QStringLiteral("m%1").arg(r));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        predictors.setItem(r, 0, item);
    }
    // The row whose name equals the response is both unticked and disabled, so the user cannot
    // tick it back while it is the response.
    abaApplyResponseToPredictors(&predictors, QStringLiteral("m1"));
    EXPECT_EQ(predictors.item(1, 0)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(predictors.item(1, 0)->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(predictors.item(0, 0)->checkState(), Qt::Checked);
    // Changing the response frees the old row but does not restore its tick: m1 can be chosen
    // again yet stays out until the user ticks it, while m2 loses its own tick.
    abaApplyResponseToPredictors(&predictors, QStringLiteral("m2"));
    EXPECT_TRUE(predictors.item(1, 0)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(predictors.item(1, 0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(predictors.item(1, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(predictors.item(2, 0)->checkState(), Qt::Unchecked);
}

} // namespace
} // namespace tarvik
