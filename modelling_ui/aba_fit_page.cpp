/*
 * Builds the model-fitting page and carries one fit from its settings to the report, charts and
 * history entry. The widgets are read into a model spec and fold count, a copy of the plots table
 * goes to a worker thread, and a nested event loop keeps the window painting until the result is
 * back. A fit on a logged response is then returned to original units. After that a single shared
 * pointer hands the report to the window state, the history and the chart renderers, so changes to
 * its contents belong before that point. The algorithm combo's index doubles as the model kind
 * throughout.
 */
#include "modelling_ui/aba_fit_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <exception>

#include "modelling/exploration.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_fit_figures.h"
#include "modelling_ui/aba_incremental_fit.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_ols_summary.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QSpinBox* spin(QWidget* parent, int lo, int hi, int value, int step = 1)
{
    auto* box = new QSpinBox(parent);
    // The range has to be set before the value, because a spin box clamps to its current range: a
    // default of 1000 trees set first would be cut to Qt's initial maximum of 99.
    box->setRange(lo, hi);
    box->setSingleStep(step);
    box->setValue(value);
    return box;
}

// Puts a figure label inside a card on a new tab and returns the label. A caller that wants to
// place more widgets in the same card passes `cardLayout` to receive the card's inner layout.
AbaFigureLabel* addChartTab(AbaAdaptiveTabs* tabs, const QString& title, QVBoxLayout** cardLayout = nullptr)
{
    auto* panel = new QWidget();
    auto* layout = new QVBoxLayout(panel);
    QFrame* card = abaCardFrame(panel);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(8, 8, 8, 8);
    auto* label = new AbaFigureLabel(card);
    label->setMinimumSize(280, 260);
    inner->addWidget(label);
    layout->addWidget(card);
    abaAddAdaptiveTab(tabs, panel, title);
    if (cardLayout)
        *cardLayout = inner;
    return label;
}

// Creates the settings widgets that abaModelSpec and abaFoldCount later read. Options of one
// algorithm share a strip, so abaUpdateAlgorithmOptions can show or hide them with a single call.
void buildConfiguration(AbaModelingWindow& w, QWidget* tab)
{
    AbaFitPage& p = w.fitPage;
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Algorithm"), tab);
    auto* form = new QFormLayout(group);
    p.algorithmCombo = new QComboBox(group);
    // Items are added in kind order so that the combo index equals the model kind. Sorting or
    // inserting entries here would make abaModelSpec fit a different algorithm from the one
    // displayed.
    for (int kind = 0; kind <= 4; ++kind)
        p.algorithmCombo->addItem(QString::fromStdString(tarvik_aba::model_kind_name(kind)));
    form->addRow(QStringLiteral("Algorithm"), p.algorithmCombo);
    QHBoxLayout* row = nullptr;
    // `row` is reused for each strip: abaStrip points it at the new strip's layout, so the
    // addWidget calls after it must stay ahead of the next abaStrip call.
    p.forestStrip = abaStrip(group, row);
    p.forestTrees = spin(p.forestStrip, 10, 5000, 1000);
    p.forestMtry = spin(p.forestStrip, 0, 50, 0);
    // The special text replaces the minimum value on screen, so "auto" is still read as 0 and goes
    // into the spec as 0.
    p.forestMtry->setSpecialValueText(QStringLiteral("auto"));
    row->addWidget(new QLabel(QStringLiteral("Trees"), p.forestStrip));
    row->addWidget(p.forestTrees);
    row->addWidget(new QLabel(QStringLiteral("mtry"), p.forestStrip));
    row->addWidget(p.forestMtry);
    form->addRow(p.forestStrip);
    p.knnLabel = new QLabel(QStringLiteral("k (neighbors)"), group);
    p.knnK = spin(group, 1, 50, 5);
    form->addRow(p.knnLabel, p.knnK);
    p.networkStrip = abaStrip(group, row);
    p.hiddenUnits = spin(p.networkStrip, 1, 200, 40);
    p.epochs = spin(p.networkStrip, 50, 20000, 2000, 50);
    row->addWidget(new QLabel(QStringLiteral("Hidden units"), p.networkStrip));
    row->addWidget(p.hiddenUnits);
    row->addWidget(new QLabel(QStringLiteral("Epochs"), p.networkStrip));
    row->addWidget(p.epochs);
    form->addRow(p.networkStrip);
    p.boostStrip = abaStrip(group, row);
    p.boostTrees = spin(p.boostStrip, 10, 5000, 300);
    p.boostLearningRate = new QDoubleSpinBox(p.boostStrip);
    p.boostLearningRate->setRange(0.001, 1.0);
    p.boostLearningRate->setSingleStep(0.01);
    p.boostLearningRate->setValue(0.1);
    row->addWidget(new QLabel(QStringLiteral("Trees"), p.boostStrip));
    row->addWidget(p.boostTrees);
    row->addWidget(new QLabel(QStringLiteral("Learning rate"), p.boostStrip));
    row->addWidget(p.boostLearningRate);
    form->addRow(p.boostStrip);
    p.crossValidationCombo = new QComboBox(group);
    // The order matters: index 1 must remain k-fold, since abaFoldCount and
    // abaUpdateAlgorithmOptions test for that index.
    p.crossValidationCombo->addItems({QStringLiteral("Leave-one-out"), QStringLiteral("k-fold")});
    form->addRow(QStringLiteral("Cross-validation"), p.crossValidationCombo);
    p.foldsSpin = spin(group, 2, 50, 10);
    form->addRow(QStringLiteral("Folds (k-fold only)"), p.foldsSpin);
    p.logCheck = new QCheckBox(QStringLiteral("Log-transform response (natural log; back-transformed for R²/RMSE/bias, "
                                              "charts and the map)"),
                               group);
    form->addRow(p.logCheck);
    layout->addWidget(group);

    p.fitButton = new QPushButton(QStringLiteral("Fit Model"), tab);
    p.fitButton->setProperty("primary", true);
    layout->addWidget(p.fitButton);
    p.reportBox = new QPlainTextEdit(tab);
    p.reportBox->setReadOnly(true);
    p.reportBox->setMinimumHeight(300);
    p.reportBox->setPlaceholderText(QStringLiteral("Model diagnostics appear here after fitting."));
    layout->addWidget(p.reportBox, 1);

    auto* incremental = new QHBoxLayout();
    p.incrementalButton = new QPushButton(QString::fromUtf8("Fit increasing predictor sets\u2026"), tab);
    p.maxPredictors = spin(tab, 1, 50, 10);
    incremental->addWidget(p.incrementalButton);
    incremental->addWidget(new QLabel(QStringLiteral("Maximum predictors"), tab));
    incremental->addWidget(p.maxPredictors);
    incremental->addStretch(1);
    layout->addLayout(incremental);
    p.incrementalStatus = new QLabel(
        QStringLiteral("Adds one checked metric per fit, ordered by |Pearson r| with the response. Uses the same "
                       "complete plots and CV folds for all subsets. Compare retained fits in Validation; verify the "
                       "winner independently."),
        tab);
    p.incrementalStatus->setWordWrap(true);
    layout->addWidget(p.incrementalStatus);
}

// Creates the three chart tabs. The residual card holds two alternatives, the general residual
// figure and the OLS group, and showInference decides after each fit which of them is visible.
void buildCharts(AbaModelingWindow& w, QWidget* tab)
{
    AbaFitPage& p = w.fitPage;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    p.chartTabs = new AbaAdaptiveTabs(tab);
    layout->addWidget(p.chartTabs);
    p.observedFigure = addChartTab(p.chartTabs, QStringLiteral("Observed vs. fitted"));
    p.importanceFigure = addChartTab(p.chartTabs, QStringLiteral("Importance"));
    QVBoxLayout* residualCard = nullptr;
    p.residualFigure = addChartTab(p.chartTabs, QStringLiteral("Residuals"), &residualCard);

    p.olsGroup = new QGroupBox(QStringLiteral("OLS assumption checks (shown when the fitted algorithm is OLS)"));
    auto* groupLayout = new QVBoxLayout(p.olsGroup);
    groupLayout->setAlignment(Qt::AlignTop);
    p.olsPanelLabel = new QLabel(QStringLiteral("Fit an OLS model to see residual diagnostics."), p.olsGroup);
    p.olsPanelLabel->setWordWrap(true);
    p.olsPanelLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    groupLayout->addWidget(p.olsPanelLabel);
    QFrame* card = abaCardFrame(p.olsGroup);
    card->setMaximumHeight(360);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(8, 8, 8, 8);
    p.olsFigure = new AbaFigureLabel(card);
    p.olsFigure->setMinimumSize(220, 180);
    p.olsFigure->setMaximumHeight(340);
    cardLayout->addWidget(p.olsFigure);
    groupLayout->addWidget(card);
    // Inserting at index 0 places the OLS group above the residual figure already in the card and
    // gives the group, created without a parent, its owner.
    residualCard->insertWidget(0, p.olsGroup);
    p.olsGroup->hide();
}

QStringList namesOf(const std::vector<std::string>& names)
{
    QStringList out;
    for (const std::string& name : names)
        out.append(QString::fromStdString(name));
    return out;
}

// Step 1 of the inference update and the OLS part of it.
void showInference(AbaModelingWindow& w, const tarvik_aba::FitReport& fit, const QString& response,
                   const QStringList& predictors, bool logResponse)
{
    // Chooses between the general residual chart and the OLS diagnostics. The page is first put
    // back to its non-OLS state, so a failed diagnosis or another algorithm after an OLS fit
    // leaves no old OLS results on display.
    AbaFitPage& p = w.fitPage;
    // Undoes the hide() that an earlier successful OLS fit applied to this figure.
    p.residualFigure->show();
    p.summaryBox->setHtml(QStringLiteral("<p>Coefficient inference is available for OLS models.</p>"));
    if (fit.spec.kind != tarvik_aba::Ols) {
        p.olsGroup->hide();
        return;
    }
    tarvik_aba::OlsDiagnostics diagnostics;
    std::string error;
    // When the diagnostics fail the fit itself still stands: the general residual chart stays
    // visible and the summary tab gives the reason, escaped because the box interprets HTML.
    if (!tarvik_aba::ols_diagnostics(fit.training, fit.response, fit.predictors, diagnostics, error)) {
        p.olsGroup->hide();
        p.summaryBox->setHtml(QStringLiteral("<p>OLS inference unavailable: ") +
                              QString::fromStdString(error).toHtmlEscaped() + QStringLiteral("</p>"));
        return;
    }
    p.olsGroup->show();
    p.residualFigure->hide();
    p.olsFigure->setFigure(QPixmap::fromImage(abaPaintResidualsVsFitted(diagnostics)));
    // The diagnostics are captured by value because they are local to this call, while the
    // renderer stays stored in the label after it returns.
    p.olsFigure->renderer = [diagnostics] { return abaPaintResidualsVsFitted(diagnostics); };
    p.olsPanelLabel->setText(abaOlsPanelText(diagnostics, logResponse));
    p.summaryBox->setHtml(abaOlsSummaryHtml(diagnostics, response, predictors, logResponse));
}

void drawFitCharts(AbaModelingWindow& w, const std::shared_ptr<const tarvik_aba::FitReport>& fit,
                   const QString& response)
{
    AbaFitPage& p = w.fitPage;
    // Each lambda holds the shared pointer, so the report stays alive for as long as a label keeps
    // its renderer, even after a newer fit has replaced it in the window state.
    const auto observed = [fit, response] {
        return abaPaintObservedVsPredicted(fit->observed, fit->fitted, fit->fit_stats.r2, fit->fit_stats.rmse,
                                           fit->fit_stats.bias, QStringLiteral("a) Observed vs. predicted"), 300, 280,
                                           response);
    };
    const auto importance = [fit] {
        const AbaImportanceSeries series = abaFitImportance(*fit);
        return abaPaintImportance(fit->predictors, series.values, QStringLiteral("b) Variable importance"), series.note);
    };
    const auto residuals = [fit] {
        return abaPaintResiduals(fit->observed, fit->fitted, QStringLiteral("c) Residuals vs. fitted"));
    };
    const std::pair<AbaFigureLabel*, std::function<QImage()>> charts[] = {
        {p.observedFigure, observed}, {p.importanceFigure, importance}, {p.residualFigure, residuals}};
    // The same function paints the figure now and is kept as the renderer, so a later repaint uses
    // this fit's data with whatever chart style is current by then.
    for (const auto& [label, draw] : charts) {
        label->setFigure(QPixmap::fromImage(draw()));
        label->renderer = draw;
    }
}

} // namespace

// Picks the importance measure by what the report contains: split shares first, then standardized
// coefficients. With neither, `values` stays empty and the note says that the model kind has no
// measure.
AbaImportanceSeries abaFitImportance(const tarvik_aba::FitReport& fit)
{
    AbaImportanceSeries series;
    if (!fit.importances.empty()) {
        // Shares are turned into percentages to match the note, so 0.25 is charted as 25. The text
        // report prints the same share unscaled, as 0.250.
        for (const double v : fit.importances)
            series.values.push_back(v * 100.0);
        series.note =
            QStringLiteral("Tree split frequency (% of all splits). Descriptive, not permutation importance.");
    } else if (!fit.coefficients.empty()) {
        series.values = abaStandardizedCoefficients(fit);
        series.note = QStringLiteral("OLS |standardized coefficient|: absolute effect per predictor SD, in response SDs "
                                     "(fitted response scale).");
    } else {
        series.note = QStringLiteral("Not available for %1.")
                          .arg(QString::fromStdString(tarvik_aba::model_kind_name(fit.spec.kind)));
    }
    return series;
}

// Computes bias, RMSE and R² over the rows that both series have. Observed 10, 20, 30 against
// predicted 12, 18, 33 gives errors 2, -2, 3, so bias is 1, RMSE is sqrt(17 / 3), about 2.38, and
// R² is 1 - 17 / 200 = 0.915. With no rows the default-constructed statistics are returned.
tarvik_aba::FitStatistics abaFitStatistics(const std::vector<double>& observed, const std::vector<double>& predicted)
{
    tarvik_aba::FitStatistics stats;
    const std::size_t n = std::min(observed.size(), predicted.size());
    if (observed.empty() || n == 0)
        return stats;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        mean += observed[i];
    mean /= static_cast<double>(n);
    double sse = 0.0;
    double sst = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Predicted minus observed, so a positive bias means overprediction. The report text
        // states the same sign convention.
        const double e = predicted[i] - observed[i];
        sse += e * e;
        sum += e;
        sst += (observed[i] - mean) * (observed[i] - mean);
    }
    const double count = static_cast<double>(n);
    stats.bias = sum / count;
    stats.rmse = std::sqrt(sse / count);
    // A practically constant observed series has no variation to explain, and dividing by its
    // near-zero sum of squares would give a meaningless or infinite value, so R² is reported as 0.
    stats.r2 = sst > 1e-12 ? 1.0 - sse / sst : 0.0;
    return stats;
}

// Shows the options that belong to the selected kind and enables the fold count for k-fold. The
// literals are combo indices and must follow the order in which buildConfiguration fills the
// combo. Hidden widgets keep their values, so switching algorithms back and forth loses no
// settings.
void abaUpdateAlgorithmOptions(AbaFitPage& p)
{
    const int kind = p.algorithmCombo->currentIndex();
    p.forestStrip->setVisible(kind == 1);
    p.knnLabel->setVisible(kind == 2);
    p.knnK->setVisible(kind == 2);
    p.networkStrip->setVisible(kind == 3);
    p.boostStrip->setVisible(kind == 4);
    p.logCheck->setVisible(kind == 0);
    p.foldsSpin->setEnabled(p.crossValidationCombo->currentIndex() == 1);
}

// Shows the OLS summary tab while OLS is selected in the combo. This follows the selection and not
// the last fit, so the tab can disappear before a new model is fitted.
void abaUpdateOlsSummaryTab(AbaFitPage& p)
{
    const bool ols = p.algorithmCombo->currentIndex() == 0;
    // Leaves the summary tab before it is hidden, so that the page moves to Configuration, which
    // is index 0 because abaBuildFitPage adds it first.
    if (!ols && p.tabs->currentIndex() == p.summaryTab)
        p.tabs->setCurrentIndex(0);
    p.tabs->setTabVisible(p.summaryTab, ols);
}

// Copies just the selected algorithm's settings. Fields of the other algorithms keep the defaults
// of ModelSpec, so values in hidden widgets do not reach the fit.
tarvik_aba::ModelSpec abaModelSpec(const AbaFitPage& p)
{
    tarvik_aba::ModelSpec spec;
    spec.kind = p.algorithmCombo->currentIndex();
    switch (spec.kind) {
    case tarvik_aba::RandomForest:
        spec.rf_num_trees = p.forestTrees->value();
        spec.rf_mtry = p.forestMtry->value();
        break;
    case tarvik_aba::Knn:
        spec.knn_k = p.knnK->value();
        break;
    case tarvik_aba::NeuralNetwork:
        spec.ann_hidden_units = p.hiddenUnits->value();
        spec.ann_epochs = p.epochs->value();
        break;
    case tarvik_aba::GradientBoostedTrees:
        spec.gbt_num_trees = p.boostTrees->value();
        spec.gbt_learning_rate = p.boostLearningRate->value();
        break;
    default:
        break;
    }
    return spec;
}

// Returns 1 for leave-one-out. The folds box starts at 2, so 1 cannot be confused with a k-fold
// choice.
int abaFoldCount(const AbaFitPage& p)
{
    return p.crossValidationCombo->currentIndex() == 1 ? p.foldsSpin->value() : 1;
}

// Writes to `out` a copy of the table with the natural log of the response, leaving the source
// table as it was. A cell "100" becomes about 4.605 and "1" becomes 0. A single zero or negative
// number makes it return false with `out` untouched. If the column is not found, `out` is an
// unchanged copy and the result is true.
bool abaLogTransformResponse(const tarvik_aba::Table& table, const std::string& response, tarvik_aba::Table& out)
{
    tarvik_aba::Table copy = table;
    const int c = copy.column_index(response);
    if (c >= 0)
        for (auto& row : copy.rows) {
            // Rows may be shorter than the header; one that does not reach the response column is
            // left alone.
            if (static_cast<std::size_t>(c) >= row.size())
                continue;
            std::string& cell = row[static_cast<std::size_t>(c)];
            bool ok = false;
            const double value = QString::fromStdString(cell).trimmed().toDouble(&ok);
            // Empty or non-numeric cells are kept as they are, so missing values do not cause the
            // transform to be refused.
            if (!ok)
                continue;
            if (value <= 0.0)
                return false;
            // The table stores text, and 17 significant digits are enough for a double to survive
            // the trip through text unchanged.
            cell = QString::number(std::log(value), 'g', 17).toStdString();
        }
    out = std::move(copy);
    return true;
}

// Formats a finished fit as plain text. For a logged response the series and statistics must
// already be back-transformed, as abaFitModel does, while the intercept and coefficients stay in
// log space, which is why the intercept is labelled so.
QString abaFitReportText(const tarvik_aba::FitReport& fit, const QStringList& predictors, bool logResponse)
{
    const auto f3 = [](double v) { return QString::number(v, 'f', 3); };
    QString text = QStringLiteral("Algorithm: %1%2\n")
                       .arg(QString::fromStdString(tarvik_aba::model_kind_name(fit.spec.kind)),
                            logResponse ? QStringLiteral(" (log-transformed response)") : QString());
    text += QStringLiteral("Response: %1\nPredictors: %2\nObservations used: %3\n\n")
                .arg(QString::fromStdString(fit.response), predictors.join(QStringLiteral(", ")))
                .arg(fit.n);
    if (!fit.coefficients.empty()) {
        text += (logResponse ? QStringLiteral("Intercept (log space): %1\n") : QStringLiteral("Intercept: %1\n"))
                    .arg(QString::number(fit.intercept, 'g', 6));
        // Stopping at the shorter list keeps the indexing in range if names and coefficients
        // differ in number.
        for (std::size_t i = 0; i < fit.coefficients.size() && i < fit.predictors.size(); ++i)
            text += QStringLiteral("  %1: %2\n")
                        .arg(QString::fromStdString(fit.predictors[i]), QString::number(fit.coefficients[i], 'g', 6));
        text += QLatin1Char('\n');
    } else if (!fit.importances.empty()) {
        text += QStringLiteral("Variable importance:\n");
        for (std::size_t i = 0; i < fit.importances.size() && i < fit.predictors.size(); ++i)
            text += QStringLiteral("  %1: %2\n").arg(QString::fromStdString(fit.predictors[i]), f3(fit.importances[i]));
        text += QLatin1Char('\n');
    }
    if (logResponse)
        text += QString::fromUtf8("(R\u00b2/RMSE/bias below are computed on the back-transformed, original-units "
                                  "response.)\n");
    text += QString::fromUtf8("Apparent  R\u00b2=%1  RMSE=%2  bias=%3\n")
                .arg(f3(fit.fit_stats.r2), f3(fit.fit_stats.rmse), f3(fit.fit_stats.bias));
    // As many folds as rows is leave-one-out, and is named so.
    const QString scheme = fit.folds >= fit.n ? QStringLiteral("leave-one-out") : QStringLiteral("%1-fold").arg(fit.folds);
    text += QString::fromUtf8("Cross-val R\u00b2=%1  RMSE=%2  bias=%3  (%4)\n")
                .arg(f3(fit.cv_stats.r2), f3(fit.cv_stats.rmse), f3(fit.cv_stats.bias), scheme);
    // Both the apparent and the cross-validated errors are divided by the mean of the same
    // observed series. An RMSE of 5 with a mean of 50 is 10 percent.
    text += QString::fromUtf8("Apparent RMSE: %1 | Bias: %2\nCV RMSE: %3 | Bias: %4\nPercent = 100 \u00d7 error / |mean "
                              "observed|; n/a when the mean is zero. Bias = predicted \u2212 observed.\n")
                .arg(abaRelativeToMeanText(fit.fit_stats.rmse, fit.observed),
                     abaRelativeToMeanText(fit.fit_stats.bias, fit.observed),
                     abaRelativeToMeanText(fit.cv_stats.rmse, fit.observed),
                     abaRelativeToMeanText(fit.cv_stats.bias, fit.observed));
    return text;
}

// Runs on the worker thread. The inputs are taken by value, so it shares no table or settings with
// the GUI, and exceptions become a false result with a message, so that abaFitModel handles them
// like an ordinary failed fit.
bool abaRunFit(tarvik_aba::Table table, std::string response, std::vector<std::string> predictors,
               tarvik_aba::ModelSpec spec, int folds, tarvik_aba::FitReport& report, std::string& error)
{
    try {
        return tarvik_aba::fit_model(table, response, predictors, spec, folds, 42, report, error);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Model fitting failed unexpectedly.";
    }
    return false;
}

// One above the largest number in use, so gaps are not filled: entries 1 and 3 give 4. An empty
// history gives 1. If the highest entry has been removed, its number is given out again.
int abaNextModelNumber(const std::vector<AbaFitHistoryEntry>& history)
{
    int largest = 0;
    for (const AbaFitHistoryEntry& entry : history)
        largest = std::max(largest, entry.number);
    return largest + 1;
}

QString abaFitLabel(int number, int kind, bool logResponse)
{
    return QStringLiteral("Model %1 - %2%3")
        .arg(number)
        .arg(QString::fromStdString(tarvik_aba::model_kind_name(kind)), logResponse ? QStringLiteral(" (log)") : QString());
}

// Validates the inputs, fits on a worker thread and then publishes the result. Until the fit has
// succeeded the current fit, charts and history are not touched, so a refusal or failure leaves
// the previous model in place.
void abaFitModel(AbaModelingWindow& w)
{
    AbaWizardState& state = *w.state;
    AbaFitPage& p = w.fitPage;
    const auto refuse = [&w](const QString& text) { abaWarn(w, text); };
    if (state.workingPlots->columns.empty())
        return refuse(QStringLiteral("Import the plots CSV first."));
    const QString response = w.responseCombo ? w.responseCombo->currentText() : QString();
    if (response.isEmpty())
        return refuse(QStringLiteral("Choose a response column."));
    const QStringList predictors = abaCheckedPredictors(w.responseCombo, w.predictorTable);
    if (predictors.isEmpty())
        return refuse(QStringLiteral("Check at least one predictor column on the Variables page."));
    const tarvik_aba::ModelSpec spec = abaModelSpec(p);
    // The check box is merely hidden for other algorithms and may still be checked, so the kind
    // has to be tested as well.
    const bool logResponse = p.logCheck->isChecked() && spec.kind == tarvik_aba::Ols;
    tarvik_aba::Table table;
    if (logResponse) {
        if (!abaLogTransformResponse(*state.workingPlots, response.toStdString(), table))
            return refuse(QStringLiteral("Log-transform requires a strictly positive response. '%1' contains zero or "
                                         "negative values.")
                              .arg(response));
    } else {
        // The fit works on a copy, so the worker does not read the working table while the event
        // loop is running.
        table = *state.workingPlots;
    }
    std::vector<std::string> names;
    for (const QString& name : predictors)
        names.push_back(name.toStdString());
    const int folds = abaFoldCount(p);

    // The 0 to 0 range gives a busy indicator, since the fit reports no progress. The task has no
    // way to be cancelled, so the cancel and close buttons are removed. Application modality
    // blocks input to the other windows while the dialog is visible, which keeps a second fit from
    // being started from the page.
    QProgressDialog progress(QStringLiteral("Fitting model and calculating cross-validation\u2026"), QString(), 0, 0, &w);
    progress.setObjectName(QStringLiteral("ModelFitProgress"));
    progress.setWindowTitle(QStringLiteral("Fit model"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.setCancelButton(nullptr);
    progress.setWindowFlags(progress.windowFlags() & ~Qt::WindowCloseButtonHint);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.show();
    // Lets the dialog appear before the work starts, without handling clicks or key presses that
    // are already queued.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &progress, [&progress, &clock] {
        // Integer division drops the fraction, so 2600 ms is shown as 2 seconds.
        progress.setLabelText(QStringLiteral("Fitting model and calculating cross-validation\u2026\nElapsed: %1 seconds")
                                  .arg(clock.elapsed() / 1000));
    });
    tick.start(500);

    auto report = std::make_shared<tarvik_aba::FitReport>();
    std::string error;
    QFutureWatcher<bool> watcher;
    QEventLoop loop;
    // Connected before setFuture, so that the finished signal cannot be missed by the loop.
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
    const std::string responseName = response.toStdString();
    // `table` is moved into the task and must not be used below. `error` is captured by reference,
    // which holds because this function does not go on until the task has finished. The report is
    // shared, and the GUI thread does not read it before then.
    watcher.setFuture(QtConcurrent::run([table = std::move(table), responseName, names, spec, folds, report, &error] {
        return abaRunFit(table, responseName, names, spec, folds, *report, error);
    }));
    // The GUI thread waits in an event loop instead of blocking, so the timer and the dialog keep
    // updating. The loop is skipped if the task is already done.
    if (!watcher.isFinished())
        loop.exec();
    const bool ok = watcher.result();
    tick.stop();
    progress.hide();
    if (!ok)
        return refuse(QString::fromStdString(error));

    tarvik_aba::FitReport& fit = *report;
    // The model was fitted to logs, so its series are brought back with exp: 4.605 becomes about
    // 100. Both sets of statistics are then recomputed, because errors in log units cannot be
    // converted into errors in original units.
    if (logResponse) {
        for (std::vector<double>* series : {&fit.observed, &fit.fitted, &fit.cv_predicted})
            for (double& v : *series)
                v = std::exp(v);
        fit.fit_stats = abaFitStatistics(fit.observed, fit.fitted);
        fit.cv_stats = abaFitStatistics(fit.observed, fit.cv_predicted);
    }
    // From here on the report is shared. The history entry and the chart renderers hold this same
    // object, so a later edit would alter what they show.
    state.currentFit = report;
    const QString text = abaFitReportText(fit, predictors, logResponse);
    p.reportBox->setPlainText(text);
    drawFitCharts(w, report, response);

    AbaFitHistoryEntry entry;
    // The number is taken before the entry is appended, since it is derived from the entries
    // already there.
    entry.number = abaNextModelNumber(*state.fitHistory);
    entry.label = abaFitLabel(entry.number, fit.spec.kind, logResponse);
    entry.fit = report;
    entry.logResponse = logResponse;
    state.fitHistory->push_back(entry);
    if (w.recordFit)
        w.recordFit(entry, text);

    showInference(w, fit, response, predictors, logResponse);
    // Runs last, so the refresh steps find the new current fit and its history entry in place.
    abaRun(state.refreshSteps);
    w.mainWindow.appendLog(QString::fromUtf8("ALS Area-Based Modeling & Mapping (CSV): fit %1 for '%2' on %3 rows, "
                                             "R\u00b2=%4, CV R\u00b2=%5")
                               .arg(QString::fromStdString(tarvik_aba::model_kind_name(fit.spec.kind)), response)
                               .arg(fit.n)
                               .arg(QString::number(fit.fit_stats.r2, 'f', 3), QString::number(fit.cv_stats.r2, 'f', 3)));
}

// Builds the tabs, hands the page to the wizard and then connects the handlers. Configuration must
// stay the first tab, because abaUpdateOlsSummaryTab falls back to index 0.
void abaBuildFitPage(AbaModelingWindow& w)
{
    AbaFitPage& p = w.fitPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    p.tabs = new AbaAdaptiveTabs(page);
    layout->addWidget(p.tabs, 1);
    auto* configuration = new QWidget();
    buildConfiguration(w, configuration);
    abaAddAdaptiveTab(p.tabs, configuration, QStringLiteral("Configuration"));
    auto* charts = new QWidget();
    buildCharts(w, charts);
    abaAddAdaptiveTab(p.tabs, charts, QStringLiteral("Fit charts"));
    p.summaryBox = new QTextEdit();
    p.summaryBox->setReadOnly(true);
    p.summaryBox->setStyleSheet(QStringLiteral("QTextEdit{background:#181d21;color:#e3edf4;border:0;padding:12px;}"));
    p.summaryBox->setHtml(
        QStringLiteral("<p>Fit an OLS model to view coefficient estimates, uncertainty and model statistics.</p>"));
    // The returned index is kept so that the tab can be shown or hidden later. It has to be known
    // before abaUpdateOlsSummaryTab first runs.
    p.summaryTab = abaAddAdaptiveTab(p.tabs, p.summaryBox, QStringLiteral("OLS summary"));
    w.addWizardPage(page, layout);

    AbaModelingWindow* window = &w;
    // Passing the window as context ends these connections when it is destroyed, so the captured
    // pointer is not used after that.
    QObject::connect(p.algorithmCombo, &QComboBox::currentIndexChanged, &w, [window](int) {
        abaUpdateAlgorithmOptions(window->fitPage);
        abaUpdateOlsSummaryTab(window->fitPage);
    });
    // The enabled state of the folds box depends on this combo, so a change here runs the same
    // update as a change of algorithm.
    QObject::connect(p.crossValidationCombo, &QComboBox::currentIndexChanged, &w,
                     [window](int) { abaUpdateAlgorithmOptions(window->fitPage); });
    QObject::connect(p.fitButton, &QPushButton::clicked, &w, [window] { abaFitModel(*window); });
    QObject::connect(p.incrementalButton, &QPushButton::clicked, &w, [window] { abaFitPredictorSubsets(*window); });
    // The combos were filled before the handlers were connected, so their first selection
    // triggered nothing. These two calls bring the page into line with it.
    abaUpdateAlgorithmOptions(p);
    abaUpdateOlsSummaryTab(p);
}

} // namespace tarvik
