// Page 04 of the modelling window: tiles and figures of a new fit, the
// comparison table's ranking among comparable fits, numbering and removal.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cmath>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_validation_page.h"
#include "open_window.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// A retained fit on the same two training rows unless told otherwise.
AbaFitHistoryEntry entry(int number, double cvRmse, std::size_t predictors, double cvR2 = 0.5, int folds = 2)
{
    // The statistics are set by hand and are not derived from the observed and predicted values. A
    // test can thus vary one ranking key and keep the rest equal. Two folds on two rows count as
    // leave-one-out.
    auto fit = std::make_shared<tarvik_aba::FitReport>();
    fit->response = "y";
    fit->training.columns = {"y", "a", "b", "c"};
    fit->training.rows = {{"1", "2", "3", "4"}, {"2", "3", "4", "5"}};
    fit->observed = {1, 2};
    fit->cv_predicted = {1.5, 2.5};
    fit->n = 2;
    fit->folds = folds;
    fit->cv_stats.rmse = cvRmse;
    fit->cv_stats.r2 = cvR2;
    // Only the number of predictors matters for the ranking, so the same name is repeated.
    fit->predictors.assign(predictors, "a");
    AbaFitHistoryEntry e;
    e.number = number;
    e.label = abaFitLabel(number, 0, false);
    e.fit = fit;
    return e;
}

// Calls the ranking and signature functions without a window. The arguments after the history are
// the criterion (0 CV RMSE, 1 MAE, 2 CV R²) and the algorithm kind, where -1 keeps all kinds; the
// result lists model numbers, best first.
TEST(AbaValidationPage, RankingAmongComparableFits)
{
    // Equal CV RMSE: fewer predictors first, then the lower number.
    std::vector<AbaFitHistoryEntry> history = {entry(1, 2.0, 3), entry(2, 1.0, 2), entry(3, 2.0, 2), entry(4, 2.0, 2)};
    // Model 2 leads with 1.0. The other three tie at 2.0: models 3 and 4 have two predictors and
    // go by number, and model 1 with three comes last.
    EXPECT_EQ(abaRankFits(history, 0, -1), (std::vector<int>{2, 3, 4, 1}));
    // Highest CV R² ranks by minus R².
    history = {entry(1, 1.0, 1, 0.2), entry(2, 1.0, 1, 0.9), entry(3, 1.0, 1, 0.5)};
    EXPECT_EQ(abaRankFits(history, 2, -1), (std::vector<int>{2, 3, 1}));
    // Another fold count is not comparable with the latest fit.
    history = {entry(1, 1.0, 1, 0.5, 5), entry(2, 2.0, 1, 0.5, 2)};
    // The last entry sets the standard, so model 1 is left out although its RMSE of 1.0 is the
    // lower one.
    EXPECT_EQ(abaRankFits(history, 0, -1), (std::vector<int>{2}));
    // The algorithm filter keeps one kind.
    history = {entry(1, 1.0, 1), entry(2, 2.0, 1)};
    history[0].fit->spec.kind = 1;
    EXPECT_EQ(abaRankFits(history, 0, 0), (std::vector<int>{2}));
    // A non-finite MAE drops the fit from an MAE ranking.
    history[1].fit->cv_predicted = {NAN, 2.0};
    // One NaN prediction makes the whole mean NaN; the row is not skipped. Model 2 then leaves the
    // ranking, although as the latest fit it still decides what is comparable.
    EXPECT_TRUE(std::isnan(abaCrossValidatedMae(*history[1].fit)));
    EXPECT_EQ(abaRankFits(history, 1, -1), (std::vector<int>{1}));
    // Both predictions miss by 0.5 (1 against 1.5 and 2 against 2.5), so the mean absolute error
    // is 0.5.
    EXPECT_NEAR(abaCrossValidatedMae(*entry(1, 1, 1).fit), 0.5, 1e-15);

    // The signature follows the observed values, not the response cells' text.
    const AbaFitHistoryEntry a = entry(1, 1, 1);
    const AbaFitHistoryEntry b = entry(2, 1, 1);
    b.fit->training.rows[0][0] = "0"; // the log fit's table holds log values
    EXPECT_EQ(abaFitSignature(*a.fit), abaFitSignature(*b.fit));
    // The observed values do count: changing one from 1 to 1.5 means other data, so the two fits
    // may no longer be ranked together.
    b.fit->observed[0] = 1.5;
    EXPECT_NE(abaFitSignature(*a.fit), abaFitSignature(*b.fit));
    EXPECT_EQ(abaFitSignature(*a.fit).size(), 32);
    EXPECT_EQ(abaCrossValidationText(*a.fit), QStringLiteral("leave-one-out"));
    // The wording depends on the folds against the plots: 2 folds of 2 plots is leave-one-out,
    // while 2 folds of 10 plots is "2-fold".
    a.fit->n = 10;
    EXPECT_EQ(abaCrossValidationText(*a.fit), QStringLiteral("2-fold"));
}

// Writes 20 plots with y = 5 + 2x plus a cosine ripple, so a line in x fits well but not
// perfectly. x2 cycles through 2, 4, 1, 3, 0 and serves as a second predictor. The file is closed
// when the function returns, before anyone reads it.
QString writePlots(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("plots.csv"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x,x2,y\n");
    for (int i = 1; i <= 20; ++i)
        file.write(QStringLiteral("%1,%2,%3\n").arg(i).arg((i * 7) % 5).arg(5 + 2.0 * i + std::cos(i * 2.3), 0, 'g', 17).toUtf8());
    return path;
}

// Opens the modelling window on these plots with the first predictor ticked, then runs the body
// while the window is open. The directory is declared before the main window, so it is removed
// after it.
void withFits(const std::function<void(TarvikMainWindow&, AbaModelingWindow&)>& body)
{
    QTemporaryDir dir;
    const QString path = writePlots(dir);
    TarvikMainWindow main;
    test::openModelingWindowWithPlots(main, path, QStringLiteral("y"), [&](AbaModelingWindow& w) {
        w.predictorTable->item(0, 0)->setCheckState(Qt::Checked);
        body(main, w);
    });
}

// Makes four fits in a row and reads the comparison table afterwards. Nothing is removed, so model
// n sits in row n - 1.
TEST(AbaValidationPage, NewFitsFillTilesTableAndRanks)
{
    withFits([](TarvikMainWindow&, AbaModelingWindow& w) {
        AbaValidationPage& p = w.validationPage;
        EXPECT_EQ(p.comparisonStatus->text(), QStringLiteral("Fit models to compare their held-out errors."));
        w.fitPage.fitButton->click();
        // Used only until the next fit is made, since that one becomes the current fit.
        const tarvik_aba::FitReport& plain = *w.state->currentFit;
        EXPECT_EQ(p.cvR2Tile->text(), QString::number(plain.cv_stats.r2, 'f', 3));
        EXPECT_EQ(p.cvRmseTile->text(), abaNumberText(plain.cv_stats.rmse) + QLatin1Char('\n') +
                                            abaRelativeToMeanText(plain.cv_stats.rmse, plain.observed));
        EXPECT_TRUE(p.descriptionLabel->text().startsWith(
            QString::fromUtf8("Model 1 - Ordinary Least Squares | y\nCross-validation: leave-one-out  |  Apparent "
                              "(in-sample) R\u00b2=")));
        EXPECT_FALSE(p.crossValidationFigure->figure().isNull());
        EXPECT_FALSE(p.densityFigure->figure().isNull());

        // The log fit of the same plots and folds ranks with the plain one.
        w.fitPage.logCheck->setChecked(true);
        w.fitPage.fitButton->click();
        // Two predictors, 5-fold: not comparable with the earlier fits.
        w.fitPage.logCheck->setChecked(false);
        w.predictorTable->item(1, 0)->setCheckState(Qt::Checked);
        w.fitPage.crossValidationCombo->setCurrentIndex(1);
        w.fitPage.foldsSpin->setValue(5);
        w.fitPage.fitButton->click();
        // The settings go back to those of the first fit, so the fourth fit is comparable with
        // fits 1 and 2, and fit 3 is the one left out.
        w.fitPage.crossValidationCombo->setCurrentIndex(0);
        w.predictorTable->item(1, 0)->setCheckState(Qt::Unchecked);
        w.fitPage.fitButton->click();

        QTableWidget* table = p.comparisonTable;
        ASSERT_EQ(table->rowCount(), 4);
        EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("Model 2 - Ordinary Least Squares (log)"));
        EXPECT_EQ(table->item(1, 0)->data(Qt::UserRole).toInt(), 2);
        EXPECT_TRUE(table->item(0, 0)->toolTip().startsWith(QStringLiteral("Algorithm: Ordinary Least Squares\n")));
        EXPECT_EQ(table->item(2, 9)->text(), QStringLiteral("Not compared"));
        const std::vector<int> ranked = abaRankFits(*w.state->fitHistory, 0, -1);
        ASSERT_EQ(ranked.size(), 3u);
        // Every row except that of the 5-fold fit has to carry a rank.
        for (const int row : {0, 1, 3})
            EXPECT_NE(table->item(row, 9)->text(), QStringLiteral("Not compared")) << row;
        // Turns the best model's number into its row: model 1 is in row 0 and model 4 in row 3.
        const int bestRow = ranked.front() == 4 ? 3 : ranked.front() - 1;
        EXPECT_EQ(table->item(bestRow, 9)->text(), QString::fromUtf8("1 \u00b7 Best"));
        // The highlight covers all ten columns of the best row, while a row outside the comparison
        // keeps no background brush.
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(table->item(bestRow, c)->background().color(), QColor(39, 79, 73));
        EXPECT_EQ(table->item(2, 0)->background().style(), Qt::NoBrush);
        EXPECT_TRUE(p.comparisonStatus->text().startsWith(QStringLiteral("Best by Lowest CV RMSE: ")));
        EXPECT_TRUE(p.comparisonStatus->text().contains(QStringLiteral("as Model 4.")));
        EXPECT_TRUE(p.useBestButton->isEnabled());
        // The newest fit is selected by itself, which is also what enables the button for the
        // selected model.
        EXPECT_EQ(table->currentRow(), 3);
        EXPECT_TRUE(p.useSelectedButton->isEnabled());

        // The comparison tab hides the tiles and the description.
        w.rail->setCurrentRow(3);
        p.tabs->setCurrentIndex(2);
        EXPECT_TRUE(p.tileStrip->isHidden());
        test::saveArtefact(w.grab().toImage(), QStringLiteral("modelling_window_comparison"));
        // Rail rows count from zero, so row 2 is page 03; the tabs of page 04 keep their state
        // meanwhile.
        w.rail->setCurrentRow(2);
        w.fitPage.tabs->setCurrentIndex(1);
        test::saveArtefact(w.grab().toImage(), QStringLiteral("modelling_window_fit_charts"));
        p.tabs->setCurrentIndex(0);
        EXPECT_FALSE(p.tileStrip->isHidden());
    });
}

// Removes the first of three equal fits, once declined and once confirmed, then checks that the
// remaining numbers are left alone.
TEST(AbaValidationPage, RemovalAndNumbering)
{
    withFits([](TarvikMainWindow& main, AbaModelingWindow& w) {
        AbaValidationPage& p = w.validationPage;
        for (int i = 0; i < 3; ++i)
            w.fitPage.fitButton->click();
        ASSERT_EQ(p.comparisonTable->rowCount(), 3);
        QStringList logged;
        main.logListener = [&logged](const QString& line) { logged << line; };
        p.comparisonTable->selectRow(0);
        {
            // Declining must change nothing. The inner scope ends this answerer before the next
            // one, with the opposite answer, is set up.
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::No);
            p.removeButton->click();
            EXPECT_EQ(p.comparisonTable->rowCount(), 3);
        }
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Yes);
        p.removeButton->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Remove fitted model"));
        EXPECT_TRUE(answer.seen()[0].text.startsWith(
            QStringLiteral("Remove Model 1 - Ordinary Least Squares from the model table?\n\nThe model is dropped")));
        EXPECT_EQ(p.comparisonTable->rowCount(), 2);
        EXPECT_EQ(w.state->fitHistory->size(), 2u);
        // The remaining models keep their numbers and move up a row, so row 0 now holds Model 2
        // and becomes the current row.
        EXPECT_EQ(w.state->fitHistory->front().number, 2);
        EXPECT_EQ(p.comparisonTable->currentRow(), 0);
        ASSERT_FALSE(logged.isEmpty());
        EXPECT_EQ(logged.back(), QStringLiteral("ABA: removed fitted model Model 1 - Ordinary Least Squares from the "
                                                "model table"));
        // The current fit stays; the next fit continues the numbering.
        EXPECT_TRUE(w.state->hasFit());
        // Two fits are left, so counting entries would give a second "Model 3". The numbering goes
        // on after the highest number used, which yields Model 4.
        w.fitPage.fitButton->click();
        EXPECT_EQ(w.state->fitHistory->back().label, QStringLiteral("Model 4 - Ordinary Least Squares"));
    });
}

// Records a hand-made fit on the page directly, because real plots would not give a mean of
// exactly zero.
TEST(AbaValidationPage, ZeroObservedMeanShowsNotAvailable)
{
    withFits([](TarvikMainWindow&, AbaModelingWindow& w) {
        AbaFitHistoryEntry e = entry(1, 1.0, 1, 0.12345);
        // The mean of -1 and 1 is 0, so an error relative to the mean would divide by zero. The
        // tiles and both relative columns show "n/a" in its place, while the absolute figures
        // remain.
        e.fit->observed = {-1.0, 1.0};
        e.fit->cv_predicted = {-0.5, 0.5};
        e.fit->cv_stats.bias = 0.1;
        w.state->fitHistory->push_back(e);
        abaRecordFitOnValidationPage(w, e, QStringLiteral("report"));
        AbaValidationPage& p = w.validationPage;
        EXPECT_EQ(p.cvR2Tile->text(), QStringLiteral("0.123"));
        EXPECT_TRUE(p.cvRmseTile->text().endsWith(QStringLiteral("\nn/a")));
        EXPECT_TRUE(p.cvBiasTile->text().endsWith(QStringLiteral("\nn/a")));
        EXPECT_EQ(p.comparisonTable->item(0, 5)->text(), QStringLiteral("n/a"));
        EXPECT_EQ(p.comparisonTable->item(0, 6)->text(), QStringLiteral("n/a"));
        EXPECT_EQ(p.comparisonTable->item(0, 0)->toolTip(), QStringLiteral("report"));
    });
}

} // namespace
} // namespace tarvik
