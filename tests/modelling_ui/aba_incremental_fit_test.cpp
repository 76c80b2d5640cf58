// Incremental predictor sets: step counts, the complete plots, the |r| order,
// a run that is cancelled after its third fit, and the restored ticks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cmath>

#include "modelling_ui/aba_incremental_fit.h"
#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The number of nested fits is the smallest of several limits: the metrics available, the maximum
// asked for, and what the plot count allows, both overall and with one fold held out.
TEST(AbaIncrementalFit, StepCounts)
{
    struct Case {
        int n, m, maximum;
        bool kFold;
        int folds, expected;
    };
    // With kFold false a single plot is held out; otherwise the largest fold is, ⌈n / folds⌉
    // plots. In the fourth row the 4 metrics are the limit, as 30 − 3 − 1 = 26 leaves ample room.
    // In the last row 4 − 1 − 1 = 2 would allow two steps, and the limit on the plot count itself
    // brings it down to 1.
    const Case cases[] = {
        {12, 20, 10, true, 10, 9}, // min(20, 10, 9, 12 − 2 − 1)
        {5, 3, 10, false, 10, 2},  // min(3, 10, 2, 5 − 1 − 1)
        {5, 3, 10, true, 2, 1},    // ⌈5 / 2⌉ = 3: 5 − 3 − 1
        {30, 4, 10, true, 10, 4},
        {4, 3, 10, false, 10, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(abaIncrementalStepCount(c.n, c.m, c.maximum, c.kFold, c.folds), c.expected) << c.n << " " << c.m;
}

TEST(AbaIncrementalFit, CompletePlotsAndCorrelationOrder)
{
    tarvik_aba::Table table;
    table.columns = {"y", "a", "b"};
    // The second row has a zero response, the third has text in column a, and the fifth ends
    // before column b. Rows 1, 2, 4 and 6 are complete, and the log fit loses row 2 as well.
    table.rows = {{"1", "1", "4"}, {"0", "2", "3"}, {"3", "x", "2"}, {"4", "4", "1"}, {"5", "5"}, {"6", "6", "0.5"}};
    const tarvik_aba::Table plain = abaCompletePlots(table, "y", {QStringLiteral("a"), QStringLiteral("b")}, false);
    EXPECT_EQ(plain.rows.size(), 4u); // the text cell and the short row drop out
    const tarvik_aba::Table logged = abaCompletePlots(table, "y", {QStringLiteral("a"), QStringLiteral("b")}, true);
    EXPECT_EQ(logged.rows.size(), 3u); // and the zero response for a log fit
    // A predictor that the table does not have makes every plot incomplete, so the result is
    // empty.
    EXPECT_TRUE(abaCompletePlots(table, "y", {QStringLiteral("missing")}, false).rows.empty());
    // y = a on the log-complete rows (1, 4, 6): |r| = 1; b falls as y rises.
    tarvik_aba::Table exact;
    exact.columns = {"y", "a"};
    // Here a = 2y, so r = 1. The reversed column that follows has r = −1, which the absolute value
    // turns into 1 too.
    exact.rows = {{"1", "2"}, {"2", "4"}, {"3", "6"}};
    EXPECT_NEAR(abaAbsoluteCorrelationWithResponse(exact, "a", "y", false), 1.0, 1e-15);
    exact.rows = {{"1", "3"}, {"2", "2"}, {"3", "1"}};
    EXPECT_NEAR(abaAbsoluteCorrelationWithResponse(exact, "a", "y", false), 1.0, 1e-15);
    // A constant column has no variance, and the plain formula would divide 0 by 0. The function
    // must return exactly 0, as a NaN would fail this comparison and could not be sorted.
    exact.rows = {{"1", "3"}, {"2", "3"}, {"3", "3"}};
    EXPECT_EQ(abaAbsoluteCorrelationWithResponse(exact, "a", "y", false), 0.0);
}

// y follows m7 most tightly, then m6, … m0, against the table order; one
// plot lacks m7, and the run's common plots leave it out.
QString writePlots(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("plots.csv"));
    QStringList header{QStringLiteral("y")};
    for (int k = 0; k < 8; ++k)
        header << QStringLiteral("m%1").arg(k);
    std::vector<QStringList> rows;
    // The 25 plots have y = 10 to 34. The wave added to metric k has an amplitude of (8 − k) ×
    // 1.7, that is 13.6 for m0 and 1.7 for m7, which fixes the order of the correlations without
    // random numbers. The blank cell is m7 of the fourth plot.
    for (int i = 0; i < 25; ++i) {
        const double y = 10.0 + i;
        rows.push_back({QString::number(y)});
        for (int k = 0; k < 8; ++k)
            rows.back() << (k == 7 && i == 3 ? QString()
                                             : QString::number(y + (8 - k) * 1.7 * std::sin(i * 2.1 + k), 'g', 12));
    }
    test::writeCsv(path, header, rows);
    return path;
}

// The run fits growing sets of metrics on the plots complete for all of them. Cancelling it must
// keep the finished fits and still put back the ticks and the full plot table.
TEST(AbaIncrementalFit, CancelAfterTheThirdFitRestoresTicksAndPlots)
{
    QTemporaryDir dir;
    const QString path = writePlots(dir);
    TarvikMainWindow main;
    test::openModelingWindowWithPlots(main, path, QStringLiteral("y"), [&](AbaModelingWindow& w) {
        // Row 0 stays unticked. The other rows are the eight metrics m0 to m7 that the status text
        // counts at the end.
        QTableWidget* table = w.predictorTable;
        for (int r = 1; r < table->rowCount(); ++r)
            table->item(r, 0)->setCheckState(Qt::Checked);
        // The run works on a reduced plot table, so columns and row count are recorded now for the
        // comparison afterwards.
        const std::vector<std::string> before = w.state->workingPlots->columns;
        const std::size_t rowsBefore = w.state->workingPlots->rows.size();
        w.fitPage.crossValidationCombo->setCurrentIndex(1);
        // With 24 common plots, five folds hold out at most 5, which allows 24 − 5 − 1 = 18 steps.
        // The folds therefore do not shorten the plan of eight.
        w.fitPage.foldsSpin->setValue(5);

        int fits = 0;
        std::size_t rowsDuringRun = 0;
        // The log line of each fit is the hook into the running loop: the listener is called
        // during the click and can look at the window's state in the middle of the run.
        main.logListener = [&](const QString& line) {
            if (!line.startsWith(QStringLiteral("ALS Area-Based Modeling & Mapping (CSV): fit ")))
                return;
            ++fits;
            // Read here because the full table is back by the time the click returns.
            rowsDuringRun = w.state->workingPlots->rows.size();
            // Cancelling while the third fit reports itself must keep that fit and start no
            // fourth. The progress dialog belongs to the run, so it is found by its object name
            // among the top-level widgets.
            if (fits == 3)
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QProgressDialog*>(widget);
                        dialog && dialog->objectName() == QStringLiteral("PredictorSubsetsProgress"))
                        dialog->cancel();
        };
        // The click returns when the run is over, so the checks can follow directly.
        w.fitPage.incrementalButton->click();
        EXPECT_EQ(fits, 3);
        // The 25 plots less the one without m7.
        EXPECT_EQ(rowsDuringRun, 24u);
        EXPECT_EQ(w.state->fitHistory->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(w.state->fitHistory->at(i).fit->predictors.size(), i + 1);
        // The most correlated metrics come first, each fit adding the next.
        const std::vector<std::string> first = w.state->fitHistory->at(0).fit->predictors;
        EXPECT_EQ(first, std::vector<std::string>{"m7"});
        // The metrics were added as m7, m6, m5, but a fit lists its predictors in the table's
        // order.
        EXPECT_EQ(w.state->fitHistory->at(2).fit->predictors, (std::vector<std::string>{"m5", "m6", "m7"}));
        const QString status = w.fitPage.incrementalStatus->text();
        EXPECT_TRUE(status.startsWith(QStringLiteral("3 fits retained on 24 common plots (cancelled after the current "
                                                     "fit). Added metrics in order: ") +
                                      QString::fromStdString(first[0]) + QStringLiteral(", ")))
            << status.toStdString();
        // Eight names have seven separators between them, so the status also names the five
        // metrics that were never fitted.
        EXPECT_EQ(status.count(QStringLiteral(", ")), 7); // all eight planned metrics are listed
        EXPECT_EQ(w.explorePage.statusLabel->text(), QStringLiteral("8 checked metrics restored after comparison."));
        for (int r = 1; r < table->rowCount(); ++r)
            EXPECT_EQ(table->item(r, 0)->checkState(), Qt::Checked) << r;
        EXPECT_EQ(w.state->workingPlots->columns, before);
        EXPECT_EQ(w.state->workingPlots->rows.size(), rowsBefore);
        EXPECT_EQ(w.rail->currentRow(), 3);
        EXPECT_EQ(w.validationPage.tabs->currentIndex(), 2);
        EXPECT_TRUE(w.fitPage.incrementalButton->isEnabled());

        // Nothing ticked: the hint says so and nothing runs.
        w.explorePage.selectNoneButton->click();
        // The history still has its three fits after this click, which shows that no run was
        // started.
        w.fitPage.incrementalButton->click();
        EXPECT_EQ(w.fitPage.incrementalStatus->text(),
                  QStringLiteral("Import plot data and check candidate predictors first."));
        EXPECT_EQ(w.state->fitHistory->size(), 3u);
    });
}

} // namespace
} // namespace tarvik
