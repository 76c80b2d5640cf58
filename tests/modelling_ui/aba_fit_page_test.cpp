// Page 03 of the modelling window: refusals, the OLS fit behind the busy
// dialog checked against the simple-regression closed form, the text report,
// the log line, log fits, other algorithms and model numbering, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <QRegularExpression>

#include <clocale>
#include <cmath>

#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// y = 2 + 3x + a fixed wobble, x = 1 … 30; "zero" repeats y but for one 0.
struct Plots {
    // Entries with the same index belong to the same plot.
    std::vector<double> x;
    std::vector<double> y;
};

// The wobble is a sine and not random, so each run sees the same data. It stays within ± 1.5,
// which leaves residuals for the statistics to measure yet keeps y above 3.5, so y can be
// log-transformed.
Plots synthetic()
{
    Plots p;
    for (int i = 1; i <= 30; ++i) {
        p.x.push_back(i);
        p.y.push_back(2.0 + 3.0 * i + 1.5 * std::sin(i * 1.7));
    }
    return p;
}

// Writes the plots as CSV and returns the path. 17 significant digits bring each double back
// unchanged, which the 1e-9 comparisons rely on. Row P8 carries the 0 of "zero"; x2 is 7x modulo
// 11 (7, 3, 10, …), a predictor that is not a multiple of x; "twice" is exactly 2x, for the
// collinear case. The file is closed when the function returns, so the rows are on disk before a
// test loads them.
QString writePlots(const QTemporaryDir& dir, const Plots& p)
{
    const QString path = dir.filePath(QStringLiteral("plots.csv"));
    QFile file(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // path.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plot,x,y,zero,x2,twice\n");
    for (std::size_t i = 0; i < p.x.size(); ++i)
        file.write(QStringLiteral("P%1,%2,%3,%4,%5,%6\n")
                       .arg(i + 1)
                       .arg(p.x[i])
                       .arg(p.y[i], 0, 'g', 17)
                       .arg(i == 7 ? 0.0 : p.y[i], 0, 'g', 17)
                       .arg(std::fmod(p.x[i] * 7.0, 11.0))
                       .arg(2.0 * p.x[i])
                       .toUtf8());
    return path;
}

// Sets the state of each row, so names left out of the list are unticked and earlier ticks do not
// carry over. A name missing from the table is passed over silently.
void tick(QTableWidget* table, const QStringList& names)
{
    for (int r = 0; r < table->rowCount(); ++r)
        table->item(r, 0)->setCheckState(names.contains(table->item(r, 0)->text()) ? Qt::Checked : Qt::Unchecked);
}

// Gives each test its own main window, modelling window and CSV. The file is written but not
// loaded, so the body decides when loading happens. The folder is declared first and therefore
// outlives the windows that read from it.
void withWindow(const std::function<void(TarvikMainWindow&, AbaModelingWindow&, const QString&)>& body)
{
    QTemporaryDir dir;
    const QString path = writePlots(dir, synthetic());
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) { body(main, w, path); });
}

TEST(AbaFitPage, RefusalsInOrder)
{
    withWindow([](TarvikMainWindow&, AbaModelingWindow& w, const QString& path) {
        // Clicks Fit and returns the text of the message box, or an empty string if none came. The
        // answerer is created before the click because the modal box opens inside it.
        const auto refusal = [&w] {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            w.fitPage.fitButton->click();
            EXPECT_EQ(answer.seen().size(), 1u);
            return answer.seen().empty() ? QString() : answer.seen()[0].text;
        };
        // Each step supplies just what the previous refusal asked for, so the next check in the
        // chain is the one that answers.
        EXPECT_EQ(refusal(), QStringLiteral("Import the plots CSV first."));
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        EXPECT_EQ(refusal(), QStringLiteral("Choose a response column."));
        w.responseCombo->setCurrentText(QStringLiteral("zero"));
        EXPECT_EQ(refusal(), QStringLiteral("Check at least one predictor column on the Variables page."));
        tick(w.predictorTable, {QStringLiteral("x")});
        // The response and a predictor are in place by now, so what is left to refuse is the
        // single 0 in the column, which has no logarithm.
        w.fitPage.logCheck->setChecked(true);
        EXPECT_EQ(refusal(), QStringLiteral("Log-transform requires a strictly positive response. 'zero' contains zero "
                                            "or negative values."));
        // The refused attempts must leave neither a fit nor a history entry.
        EXPECT_FALSE(w.state->hasFit());
        EXPECT_TRUE(w.state->fitHistory->empty());
    });
}

TEST(AbaFitPage, OlsLeaveOneOutMatchesTheClosedForm)
{
    withWindow([](TarvikMainWindow& main, AbaModelingWindow& w, const QString& path) {
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        w.responseCombo->setCurrentText(QStringLiteral("y"));
        tick(w.predictorTable, {QStringLiteral("x")});
        QStringList logged;
        // Attached after the table is loaded, so the list starts with what the fit reports.
        main.logListener = [&logged](const QString& line) { logged << line; };
        bool sawProgress = false;
        // Queued before the click, as the click returns only once the fit is there. The timer
        // fires when events are processed during the fit, while the dialog is up. A maximum of 0
        // is Qt's form of a progress bar without a known end.
        QTimer::singleShot(0, &w, [&sawProgress] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QProgressDialog*>(widget);
                    dialog && dialog->objectName() == QStringLiteral("ModelFitProgress"))
                    sawProgress = dialog->isVisible() && dialog->maximum() == 0 &&
                                  dialog->windowTitle() == QStringLiteral("Fit model");
        });
        w.fitPage.fitButton->click();
        EXPECT_TRUE(sawProgress);
        ASSERT_TRUE(w.state->hasFit());
        const tarvik_aba::FitReport& fit = *w.state->currentFit;

        // Closed form of simple regression: b = Sxy / Sxx, a = ȳ − b x̄.
        const Plots p = synthetic();
        double xm = 0.0, ym = 0.0;
        for (std::size_t i = 0; i < 30; ++i) {
            xm += p.x[i] / 30.0;
            ym += p.y[i] / 30.0;
        }
        // Sums of squares about the means: Sxx and Sxy give the slope, and SST is the total that
        // R² is measured against.
        double sxx = 0.0, sxy = 0.0, sst = 0.0;
        for (std::size_t i = 0; i < 30; ++i) {
            sxx += (p.x[i] - xm) * (p.x[i] - xm);
            sxy += (p.x[i] - xm) * (p.y[i] - ym);
            sst += (p.y[i] - ym) * (p.y[i] - ym);
        }
        const double b = sxy / sxx;
        const double a = ym - b * xm;
        // The residual sum of squares gives R² = 1 − SSE / SST. The RMSE divides it by the 30
        // observations, not by the 28 degrees of freedom.
        double sse = 0.0;
        for (std::size_t i = 0; i < 30; ++i)
            sse += std::pow(p.y[i] - a - b * p.x[i], 2);
        ASSERT_EQ(fit.coefficients.size(), 1u);
        // The tolerance is relative to the coefficient, so it does not depend on the size of the
        // numbers.
        EXPECT_NEAR(fit.coefficients[0], b, 1e-9 * std::fabs(b));
        EXPECT_NEAR(fit.intercept, a, 1e-9 * std::fabs(a));
        EXPECT_NEAR(fit.fit_stats.r2, 1.0 - sse / sst, 1e-9);
        EXPECT_NEAR(fit.fit_stats.rmse, std::sqrt(sse / 30.0), 1e-9);
        // Leave-one-out holds back one row at a time, so 30 rows make 30 folds.
        EXPECT_EQ(fit.folds, 30);

        const QString report = w.fitPage.reportBox->toPlainText();
        EXPECT_TRUE(report.startsWith(QStringLiteral("Algorithm: Ordinary Least Squares\nResponse: y\nPredictors: "
                                                     "x\nObservations used: 30\n\nIntercept: ") +
                                      QString::number(a, 'g', 6) + QStringLiteral("\n  x: ") +
                                      QString::number(b, 'g', 6) + QStringLiteral("\n\n")))
            << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("(leave-one-out)\n")));
        EXPECT_TRUE(report.contains(QString::fromUtf8("Apparent  R\u00b2=") + QString::number(fit.fit_stats.r2, 'f', 3)));
        ASSERT_FALSE(logged.isEmpty());
        // The cross-validated R² is taken from the fit itself, since the closed form above covers
        // the apparent statistics alone.
        EXPECT_EQ(logged.back(), QString::fromUtf8("ALS Area-Based Modeling & Mapping (CSV): fit Ordinary Least Squares "
                                                   "for 'y' on 30 rows, R\u00b2=%1, CV R\u00b2=%2")
                                     .arg(QString::number(fit.fit_stats.r2, 'f', 3),
                                          QString::number(fit.cv_stats.r2, 'f', 3)));
        // The OLS checks take the plain residual chart's place; the summary fills.
        EXPECT_FALSE(w.fitPage.olsGroup->isHidden());
        // isHidden asks for the widget's own flag; isVisible would also depend on which tab
        // happens to be open.
        EXPECT_TRUE(w.fitPage.residualFigure->isHidden());
        EXPECT_TRUE(w.fitPage.summaryBox->toHtml().contains(QStringLiteral("Ordinary least squares")));
        EXPECT_FALSE(w.fitPage.observedFigure->figure().isNull());
        EXPECT_FALSE(w.fitPage.importanceFigure->figure().isNull());
        ASSERT_EQ(w.state->fitHistory->size(), 1u);
        EXPECT_EQ(w.state->fitHistory->front().label, QStringLiteral("Model 1 - Ordinary Least Squares"));
        EXPECT_EQ(w.state->fitHistory->front().fit, w.state->currentFit);
    });
}

TEST(AbaFitPage, LogFitBackTransformsAndOtherAlgorithmsIgnoreIt)
{
    withWindow([](TarvikMainWindow&, AbaModelingWindow& w, const QString& path) {
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        w.responseCombo->setCurrentText(QStringLiteral("y"));
        tick(w.predictorTable, {QStringLiteral("x"), QStringLiteral("x2")});
        w.fitPage.logCheck->setChecked(true);
        // Entry 1 is k-fold and takes its number from the spin box; entry 0, used further down, is
        // leave-one-out.
        w.fitPage.crossValidationCombo->setCurrentIndex(1);
        w.fitPage.foldsSpin->setValue(5);
        w.fitPage.fitButton->click();
        ASSERT_TRUE(w.state->hasFit());
        const tarvik_aba::FitReport& fit = *w.state->currentFit;
        const Plots p = synthetic();
        // The model is fitted on log(y), but the report holds the observed values back on the
        // scale of y, up to rounding.
        for (std::size_t i = 0; i < 30; ++i)
            EXPECT_NEAR(fit.observed[i], p.y[i], 1e-9 * p.y[i]);
        // Recomputing from the stored series shows that the statistics belong to the
        // back-transformed values, so the RMSE is in units of y and not of log(y).
        const tarvik_aba::FitStatistics apparent = abaFitStatistics(fit.observed, fit.fitted);
        EXPECT_DOUBLE_EQ(fit.fit_stats.rmse, apparent.rmse);
        EXPECT_DOUBLE_EQ(fit.cv_stats.r2, abaFitStatistics(fit.observed, fit.cv_predicted).r2);
        const QString report = w.fitPage.reportBox->toPlainText();
        EXPECT_TRUE(report.startsWith(QStringLiteral("Algorithm: Ordinary Least Squares (log-transformed response)\n")));
        EXPECT_TRUE(report.contains(QStringLiteral("Intercept (log space): ")));
        EXPECT_TRUE(report.contains(QStringLiteral("(5-fold)\n")));
        EXPECT_EQ(w.state->fitHistory->back().label, QStringLiteral("Model 1 - Ordinary Least Squares (log)"));
        EXPECT_TRUE(w.state->fitHistory->back().logResponse);
        EXPECT_TRUE(w.fitPage.summaryBox->toHtml().contains(QStringLiteral("log(y)")));

        // Random Forest ignores the (now hidden) log tick; the summary tab goes.
        w.fitPage.algorithmCombo->setCurrentIndex(1);
        EXPECT_FALSE(w.fitPage.tabs->isTabVisible(w.fitPage.summaryTab));
        // isVisibleTo asks whether the strip would show if that parent were shown, so the answer
        // does not depend on the open tab.
        EXPECT_TRUE(w.fitPage.forestStrip->isVisibleTo(w.fitPage.fitButton->parentWidget()));
        w.fitPage.forestTrees->setValue(20);
        EXPECT_EQ(abaModelSpec(w.fitPage).rf_num_trees, 20);
        // The options of an algorithm that is not chosen stay at their defaults in the spec, here
        // k = 5.
        EXPECT_EQ(abaModelSpec(w.fitPage).knn_k, 5);
        w.fitPage.fitButton->click();
        const QString forest = w.fitPage.reportBox->toPlainText();
        // The log box was never unticked, yet the name is followed directly by the line end and
        // not by "(log-transformed response)".
        EXPECT_TRUE(forest.startsWith(QStringLiteral("Algorithm: Random Forest\n")));
        EXPECT_TRUE(forest.contains(QStringLiteral("Variable importance:\n")));
        // Numbers run on across algorithms: the log OLS fit was Model 1.
        EXPECT_EQ(w.state->fitHistory->back().label, QStringLiteral("Model 2 - Random Forest"));
        EXPECT_TRUE(w.fitPage.olsGroup->isHidden());
        EXPECT_TRUE(w.fitPage.summaryBox->toPlainText().contains(
            QStringLiteral("Coefficient inference is available for OLS models.")));

        // k-NN keeps every other option at its default.
        w.fitPage.algorithmCombo->setCurrentIndex(2);
        w.fitPage.knnK->setValue(3);
        const tarvik_aba::ModelSpec knn = abaModelSpec(w.fitPage);
        EXPECT_EQ(knn.knn_k, 3);
        // The spin box still holds the 20 trees set above, so 1000 shows that the forest's options
        // are not read for k-NN.
        EXPECT_EQ(knn.rf_num_trees, 1000);
        w.fitPage.crossValidationCombo->setCurrentIndex(0);
        // A fold count of 1 stands for leave-one-out, as the report of the next fit confirms. The
        // folds box has no effect in this mode and is disabled.
        EXPECT_EQ(abaFoldCount(w.fitPage), 1);
        EXPECT_FALSE(w.fitPage.foldsSpin->isEnabled());
        w.fitPage.fitButton->click();
        const QString neighbours = w.fitPage.reportBox->toPlainText();
        EXPECT_FALSE(neighbours.contains(QStringLiteral("Intercept")));
        EXPECT_FALSE(neighbours.contains(QStringLiteral("Variable importance")));
        EXPECT_TRUE(neighbours.contains(QStringLiteral("(leave-one-out)")));
        EXPECT_EQ(w.state->fitHistory->back().number, 3);
    });
}

TEST(AbaFitPage, CollinearPredictorsLeaveTheFitWithoutInference)
{
    withWindow([](TarvikMainWindow&, AbaModelingWindow& w, const QString& path) {
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        w.responseCombo->setCurrentText(QStringLiteral("y"));
        // "twice" is exactly 2x, so the two columns carry the same information and the normal
        // equations have no unique solution.
        tick(w.predictorTable, {QStringLiteral("x"), QStringLiteral("twice")});
        // No button is arranged, because no box is expected: the reason appears in the summary box
        // instead.
        test::ModalAnswerer answer(1000);
        w.fitPage.fitButton->click();
        // The least-squares fit takes the minimum-norm solution; only the
        // inference needs an invertible design.
        ASSERT_TRUE(w.state->hasFit());
        EXPECT_TRUE(answer.seen().empty());
        EXPECT_EQ(w.state->fitHistory->size(), 1u);
        // With no inference the two charts swap back: the OLS checks are hidden and the plain
        // residual chart is shown.
        EXPECT_TRUE(w.fitPage.olsGroup->isHidden());
        EXPECT_FALSE(w.fitPage.residualFigure->isHidden());
        EXPECT_EQ(w.fitPage.summaryBox->toPlainText(),
                  QStringLiteral("OLS inference unavailable: Singular design matrix (collinear predictors) -- prune "
                                 "correlated predictors first."));
    });
}

TEST(AbaFitPage, ImportanceChartFollowsTheModel)
{
    // The report is filled in by hand, so the chart data is tested without running a fit.
    tarvik_aba::FitReport fit;
    fit.spec.kind = tarvik_aba::NeuralNetwork;
    AbaImportanceSeries series = abaFitImportance(fit);
    EXPECT_TRUE(series.values.empty());
    EXPECT_EQ(series.note, QStringLiteral("Not available for Neural Network."));
    fit.spec.kind = tarvik_aba::RandomForest;
    // Fractions come out as percentages: 0.25 becomes 25.
    fit.importances = {0.25, 0.75};
    series = abaFitImportance(fit);
    EXPECT_EQ(series.values, (std::vector<double>{25.0, 75.0}));
    EXPECT_TRUE(series.note.startsWith(QStringLiteral("Tree split frequency")));
    // Emptied so that the OLS value can come from nothing but the coefficient.
    fit.importances.clear();
    fit.spec.kind = tarvik_aba::Ols;
    fit.coefficients = {2.0};
    fit.predictors = {"x"};
    fit.response = "y";
    fit.training.columns = {"x", "y"};
    // x = 1, 2, 3 has a standard deviation of 1. y = 1, 5, 3 deviates from its mean by −2, 2 and
    // 0, which gives √(8 / 2) = 2.
    fit.training.rows = {{"1", "1"}, {"2", "5"}, {"3", "3"}};
    // |b| s_x / s_y = 2 · 1 / 2.
    series = abaFitImportance(fit);
    ASSERT_EQ(series.values.size(), 1u);
    EXPECT_DOUBLE_EQ(series.values[0], 1.0);
    EXPECT_TRUE(series.note.startsWith(QStringLiteral("OLS |standardized coefficient|")));
}

TEST(AbaFitPage, FitStatisticsAndNumbering)
{
    // The errors, predicted minus observed, are 1, 0, 0, 1: the bias is 2 / 4 and the squared sum
    // 2. About the mean 2.5 the observed values sum to 5, so R² is 1 − 2 / 5 = 0.6.
    const tarvik_aba::FitStatistics s = abaFitStatistics({1, 2, 3, 4}, {2, 2, 3, 5});
    EXPECT_DOUBLE_EQ(s.bias, 0.5);
    EXPECT_DOUBLE_EQ(s.rmse, std::sqrt(2.0 / 4.0));
    EXPECT_DOUBLE_EQ(s.r2, 1.0 - 2.0 / 5.0);
    // Constant observations have no variance to divide by, so R² is set to 0.
    EXPECT_EQ(abaFitStatistics({3, 3}, {3, 4}).r2, 0.0);
    // Two entries numbered 2 and 3 must lead to 4. Counting the entries would give 3 again and
    // make two models share a number.
    std::vector<AbaFitHistoryEntry> history(2);
    history[0].number = 2;
    history[1].number = 3;
    EXPECT_EQ(abaNextModelNumber(history), 4);
    EXPECT_EQ(abaNextModelNumber({}), 1);
    EXPECT_EQ(abaFitLabel(4, 3, false), QStringLiteral("Model 4 - Neural Network"));
    tarvik_aba::Table table;
    table.columns = {"y"};
    // A padded number, a text and a row without cells: the first is transformed despite its
    // spaces, the text is kept as it is, and the missing cell does not make the call fail.
    table.rows = {{" 2.5 "}, {"n/a"}, {}};
    tarvik_aba::Table out;
    ASSERT_TRUE(abaLogTransformResponse(table, "y", out));
    EXPECT_EQ(out.rows[0][0], QString::number(std::log(2.5), 'g', 17).toStdString());
    EXPECT_EQ(out.rows[1][0], "n/a");
    // One negative value makes the whole transform fail, whereas the text cell above did not.
    table.rows.push_back({"-1"});
    EXPECT_FALSE(abaLogTransformResponse(table, "y", out));
}

// A German number locale must not turn the report's or the log cells'
// decimal points into commas.
TEST(AbaFitPage, NumberTextIgnoresTheProcessLocale)
{
    // Passing a null pointer only queries the locale. The name is copied because a later setlocale
    // call may overwrite the returned text.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // A failed setlocale changes nothing, so the skip has nothing to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no de_DE locale available";
    tarvik_aba::Table table;
    table.columns = {"x", "y"};
    // The first y is 1.5 + 0.25 = 1.75, the value whose logarithm is checked below.
    for (int i = 1; i <= 8; ++i)
        table.rows.push_back({std::to_string(i), QString::number(1.5 * i + 0.25 * (i % 3), 'g', 6).toStdString()});
    tarvik_aba::Table logged;
    ASSERT_TRUE(abaLogTransformResponse(table, "y", logged));
    tarvik_aba::FitReport fit;
    std::string error;
    ASSERT_TRUE(tarvik_aba::fit_model(logged, "y", {"x"}, tarvik_aba::ModelSpec{}, 4, 42, fit, error)) << error;
    const QString report = abaFitReportText(fit, {QStringLiteral("x")}, true);
    // The transform, the fit and the report have all run under the comma locale by now. It is put
    // back before the expectations, so a failing one cannot leave it set for later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(logged.rows[0][1], QString::number(std::log(1.75), 'g', 17).toStdString());
    EXPECT_NE(logged.rows[0][1].find('.'), std::string::npos);
    EXPECT_EQ(fit.n, 8);
    EXPECT_TRUE(report.contains(QStringLiteral("Intercept (log space): ") + QString::number(fit.intercept, 'g', 6)));
    // Finds a comma between two digits, as in "0,56"; commas followed by a space do not match.
    EXPECT_FALSE(report.contains(QRegularExpression(QStringLiteral("[0-9],[0-9]"))));
}

} // namespace
} // namespace tarvik
