#pragma once
// Page 03 of the modelling window: the algorithm and cross-validation
// settings, the fit on a worker thread behind a busy dialog, the text report,
// the three fit charts and the OLS assumption panel and summary. A successful
// fit becomes the current fit and is retained under the next model number.

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "modelling/fit_model.h"
#include "modelling/table.h"
#include "modelling_ui/aba_wizard_state.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QWidget;

namespace tarvik {

class AbaAdaptiveTabs;
class AbaFigureLabel;
class AbaModelingWindow;

struct AbaFitPage {
    AbaAdaptiveTabs* tabs = nullptr;
    int summaryTab = -1;
    QComboBox* algorithmCombo = nullptr;
    QWidget* forestStrip = nullptr;
    QSpinBox* forestTrees = nullptr;
    QSpinBox* forestMtry = nullptr;
    QLabel* knnLabel = nullptr;
    QSpinBox* knnK = nullptr;
    QWidget* networkStrip = nullptr;
    QSpinBox* hiddenUnits = nullptr;
    QSpinBox* epochs = nullptr;
    QWidget* boostStrip = nullptr;
    QSpinBox* boostTrees = nullptr;
    QDoubleSpinBox* boostLearningRate = nullptr;
    QComboBox* crossValidationCombo = nullptr;
    QSpinBox* foldsSpin = nullptr;
    QCheckBox* logCheck = nullptr;
    QPushButton* fitButton = nullptr;
    QPlainTextEdit* reportBox = nullptr;
    QPushButton* incrementalButton = nullptr;
    QSpinBox* maxPredictors = nullptr;
    QLabel* incrementalStatus = nullptr;
    AbaAdaptiveTabs* chartTabs = nullptr;
    AbaFigureLabel* observedFigure = nullptr;
    AbaFigureLabel* importanceFigure = nullptr;
    AbaFigureLabel* residualFigure = nullptr;
    QGroupBox* olsGroup = nullptr;
    QLabel* olsPanelLabel = nullptr;
    AbaFigureLabel* olsFigure = nullptr;
    QTextEdit* summaryBox = nullptr;
};

void abaBuildFitPage(AbaModelingWindow& window);

// Shows the option rows of the chosen algorithm; folds only for k-fold.
void abaUpdateAlgorithmOptions(AbaFitPage& page);
// The "OLS summary" tab is offered for OLS only.
void abaUpdateOlsSummaryTab(AbaFitPage& page);

// The specification the page sends: only the chosen kind's own fields leave
// their defaults.
tarvik_aba::ModelSpec abaModelSpec(const AbaFitPage& page);
// The "Folds" value for k-fold, 1 (one fold per row) for leave-one-out.
int abaFoldCount(const AbaFitPage& page);

// A copy of the table with every positive response cell replaced by its
// natural log (17 significant digits); false, with the table untouched, when
// a response cell is a number at or below zero.
bool abaLogTransformResponse(const tarvik_aba::Table& table, const std::string& response, tarvik_aba::Table& out);

// R², RMSE and bias of predicted against observed, paired by position.
tarvik_aba::FitStatistics abaFitStatistics(const std::vector<double>& observed, const std::vector<double>& predicted);

// What the importance chart of a fit shows: tree split shares in per cent,
// OLS absolute standardised coefficients, or no bars; the note names which.
struct AbaImportanceSeries {
    std::vector<double> values;
    QString note;
};
AbaImportanceSeries abaFitImportance(const tarvik_aba::FitReport& fit);

// The fit's text report as the diagnostics box and the comparison tooltip show it.
QString abaFitReportText(const tarvik_aba::FitReport& fit, const QStringList& predictors, bool logResponse);

// The worker body: the engine fit with seed 42; exceptions become the error.
bool abaRunFit(tarvik_aba::Table table, std::string response, std::vector<std::string> predictors,
               tarvik_aba::ModelSpec spec, int folds, tarvik_aba::FitReport& report, std::string& error);

// The "Fit Model" handler: checks, the fit behind "ModelFitProgress" and
// every display update of a new fit.
void abaFitModel(AbaModelingWindow& window);

// The number a new fit gets (one more than the largest retained) and its
// label "Model %1 - %2%3".
int abaNextModelNumber(const std::vector<AbaFitHistoryEntry>& history);
QString abaFitLabel(int number, int kind, bool logResponse);

} // namespace tarvik
