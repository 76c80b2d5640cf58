/*
 * Works the window's own Fit button through a growing list of predictors, then opens the
 * comparison. The handler cuts the working plots down to rows usable for every checked metric,
 * ranks the metrics on them and works out how many fits the validation setting leaves room for.
 * The plots and ticks that the window shares are replaced during the loop and put back before the
 * models are compared. Whether a fit was kept is read from the growth of the fit history.
 */
#include "modelling_ui/aba_incremental_fit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>

#include <algorithm>
#include <cmath>

#include "modelling/exploration.h"
#include "modelling_ui/aba_modeling_window.h"
#include "window/adaptive_tabs.h"

namespace tarvik {

namespace {

constexpr int kValidationRow = 3;
constexpr int kComparisonTab = 2;

} // namespace

tarvik_aba::Table abaCompletePlots(const tarvik_aba::Table& table, const std::string& response,
                                   const QStringList& predictors, bool logResponse)
{
    tarvik_aba::Table complete;
    complete.columns = table.columns;
    // The response first, so that each kept row's value [0] is the response.
    std::vector<int> columns{table.column_index(response)};
    for (const QString& name : predictors)
        columns.push_back(table.column_index(name.toStdString()));
    // A missing column gives a table with column names but no rows, which the handler then reports
    // as too few plots.
    if (std::any_of(columns.begin(), columns.end(), [](int c) { return c < 0; }))
        return complete;
    std::vector<std::size_t> rows;
    // rows receives the source index of each entry in values, so whole table rows can be copied,
    // including columns that take no part in the fit.
    const std::vector<std::vector<double>> values = tarvik_aba::complete_rows(table, columns, &rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!logResponse || values[i][0] > 0.0)
            complete.rows.push_back(table.rows[rows[i]]);
    return complete;
}

// Updates means and sums of squares row by row, which avoids subtracting two large totals. For x =
// 1, 2, 3 and y = 2, 4, 6 the sums end at sxx = 2, syy = 8 and sxy = 4, so r = 4 / sqrt(16) = 1. A
// log fit relies on abaCompletePlots having dropped responses of zero or less.
double abaAbsoluteCorrelationWithResponse(const tarvik_aba::Table& complete, const std::string& predictor,
                                          const std::string& response, bool logResponse)
{
    const int xc = complete.column_index(predictor);
    const int yc = complete.column_index(response);
    if (xc < 0 || yc < 0)
        return 0.0;
    double mx = 0.0, my = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    int n = 0;
    for (std::size_t r = 0; r < complete.rows.size(); ++r) {
        double x = 0.0, y = 0.0;
        if (!complete.try_number(r, xc, x) || !complete.try_number(r, yc, y))
            continue;
        if (logResponse)
            y = std::log(y);
        ++n;
        // dx and dy use the means before this row, the second factors below the means after it, so
        // the order of these lines matters.
        const double dx = x - mx;
        const double dy = y - my;
        mx += dx / n;
        my += dy / n;
        sxx += dx * (x - mx);
        syy += dy * (y - my);
        sxy += dx * (y - my);
    }
    // Written as a negation so that a NaN sum also gives 0.
    if (!(sxx > 0.0) || !(syy > 0.0))
        return 0.0;
    return std::fabs(sxy / std::sqrt(sxx * syy));
}

// Keeps the smallest training set larger than the number of predictors. With n = 10 and 2 folds,
// perFold is 5 and the limits are 10 - 3 = 7 and 10 - 5 - 1 = 4, so eight ticked metrics with a
// maximum of 6 give 4 steps. The result can be zero or negative, which the caller must treat as no
// fit.
int abaIncrementalStepCount(int n, int m, int maximum, bool kFold, int folds)
{
    if (n <= 0)
        return 0;
    const int k = kFold ? std::max(1, std::min(n, folds)) : n;
    const int perFold = (n + k - 1) / k;
    return std::min({m, maximum, n - 3, n - perFold - 1});
}

void abaFitPredictorSubsets(AbaModelingWindow& w)
{
    AbaFitPage& p = w.fitPage;
    AbaWizardState& state = *w.state;
    QTableWidget* table = w.predictorTable;
    const QStringList ticked = abaCheckedPredictors(w.responseCombo, table);
    if (ticked.isEmpty() || state.workingPlots->rows.empty()) {
        p.incrementalStatus->setText(QStringLiteral("Import plot data and check candidate predictors first."));
        return;
    }
    const std::string response = w.responseCombo->currentText().toStdString();
    const bool logResponse = p.algorithmCombo->currentIndex() == 0 && p.logCheck->isChecked();
    // Built from all ticked metrics at once, so a plot lacking only the last metric is left out of
    // the first fit too.
    const tarvik_aba::Table complete = abaCompletePlots(*state.workingPlots, response, ticked, logResponse);
    const int n = static_cast<int>(complete.rows.size());
    if (n < 5) {
        p.incrementalStatus->setText(QStringLiteral("At least five complete usable plots are needed across all checked "
                                                    "metrics (positive response for a log fit)."));
        return;
    }
    std::vector<std::pair<QString, double>> ordered;
    for (const QString& name : ticked)
        ordered.emplace_back(name, abaAbsoluteCorrelationWithResponse(complete, name.toStdString(), response, logResponse));
    // Stable, so metrics with equal |r| keep their order in ticked.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const int steps = abaIncrementalStepCount(n, static_cast<int>(ticked.size()), p.maxPredictors->value(),
                                              p.crossValidationCombo->currentIndex() == 1, p.foldsSpin->value());
    if (steps < 1) {
        p.incrementalStatus->setText(QStringLiteral("Too few training plots in each CV fold for incremental fitting."));
        return;
    }
    std::vector<Qt::CheckState> saved;
    for (int r = 0; r < table->rowCount(); ++r)
        saved.push_back(table->item(r, 0) ? table->item(r, 0)->checkState() : Qt::Unchecked);

    QProgressDialog progress(QStringLiteral("Fitting predictor subsets. Cancel stops after the current fit."),
                             QStringLiteral("Cancel"), 0, steps, &w);
    progress.setObjectName(QStringLiteral("PredictorSubsetsProgress"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    p.incrementalButton->setEnabled(false);

    // A full copy, since the shared table is overwritten next. The loop is left by break and not
    // by return, so the restore after it is reached.
    const tarvik_aba::Table original = *state.workingPlots;
    *state.workingPlots = complete;
    int retained = 0;
    bool cancelled = false;
    for (int i = 1; i <= steps; ++i) {
        progress.setLabelText(QString::fromUtf8("Fitting %1 of %2: %1 predictors \u00b7 %3 common plots")
                                  .arg(i)
                                  .arg(steps)
                                  .arg(n));
        progress.setValue(i - 1);
        // Lets a click on Cancel reach the dialog before it is asked.
        QApplication::processEvents();
        if (progress.wasCanceled()) {
            cancelled = true;
            break;
        }
        {
            // Without this, each changed tick would emit the table's itemChanged signal.
            const QSignalBlocker blocker(table);
            for (int r = 0; r < table->rowCount(); ++r) {
                QTableWidgetItem* item = table->item(r, 0);
                if (!item)
                    continue;
                const bool on = std::any_of(ordered.begin(), ordered.begin() + i,
                                            [&](const auto& o) { return o.first == item->text(); });
                item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
            }
        }
        // The click returns no result, so an unchanged history size is the sign that no fit was
        // kept; larger sets are then not tried.
        const std::size_t before = state.fitHistory->size();
        p.fitButton->click();
        if (state.fitHistory->size() == before)
            break;
        ++retained;
    }
    // A Cancel pressed during the last fit still counts for the summary.
    cancelled = cancelled || progress.wasCanceled();
    *state.workingPlots = original;
    {
        const QSignalBlocker blocker(table);
        for (int r = 0; r < table->rowCount() && r < static_cast<int>(saved.size()); ++r)
            if (QTableWidgetItem* item = table->item(r, 0))
                item->setCheckState(saved[static_cast<std::size_t>(r)]);
    }
    // Closing a QProgressDialog counts as cancelling it, so wasCanceled has to be read before
    // this.
    progress.close();
    p.incrementalButton->setEnabled(true);
    abaCompareModels(w);
    w.explorePage.statusLabel->setText(QStringLiteral("%1 checked metrics restored after comparison.").arg(ticked.size()));
    QStringList added;
    for (int i = 0; i < steps; ++i)
        added.append(ordered[static_cast<std::size_t>(i)].first);
    p.incrementalStatus->setText(QStringLiteral("%1 fits retained on %2 common plots%3. Added metrics in order: %4. "
                                                "Comparison does not include selection uncertainty; validate the winner "
                                                "independently.")
                                     .arg(retained)
                                     .arg(n)
                                     .arg(cancelled ? QStringLiteral(" (cancelled after the current fit)") : QString())
                                     .arg(added.join(QStringLiteral(", "))));
    w.rail->setCurrentRow(kValidationRow);
    w.validationPage.tabs->setCurrentIndex(kComparisonTab);
}

} // namespace tarvik
