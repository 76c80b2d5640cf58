#pragma once
// Page 04 of the modelling window: the cross-validated accuracy of the latest
// fit (tiles, scatter, histograms, densities) and the table of every retained
// fit, ranked among the fits made on the same plots, response and folds.

#include <QByteArray>
#include <QString>

#include <vector>

#include "modelling/fit_model.h"
#include "modelling_ui/aba_wizard_state.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tarvik {

class AbaAdaptiveTabs;
class AbaFigureLabel;
class AbaModelingWindow;

struct AbaValidationPage {
    QWidget* tileStrip = nullptr;
    QLabel* cvR2Tile = nullptr;
    QLabel* cvRmseTile = nullptr;
    QLabel* cvBiasTile = nullptr;
    QLabel* apparentR2Tile = nullptr;
    QLabel* descriptionLabel = nullptr;
    AbaAdaptiveTabs* tabs = nullptr;
    AbaFigureLabel* crossValidationFigure = nullptr;
    AbaFigureLabel* observedHistogram = nullptr;
    AbaFigureLabel* predictedHistogram = nullptr;
    AbaFigureLabel* densityFigure = nullptr;
    QComboBox* rankCombo = nullptr;
    QComboBox* filterCombo = nullptr;
    QPushButton* useBestButton = nullptr;
    QLabel* comparisonStatus = nullptr;
    QTableWidget* comparisonTable = nullptr;
    QPushButton* useSelectedButton = nullptr;
    QPushButton* removeButton = nullptr;
    int bestNumber = -1;
};

void abaBuildValidationPage(AbaModelingWindow& window);

// Mean |cross-validated prediction − observed|; NaN unless both series are
// equally long, non-empty and finite.
double abaCrossValidatedMae(const tarvik_aba::FitReport& fit);
// SHA-256 over the response, the fold count and the training rows (response
// cells as the observed values to 10 significant digits): fits with equal
// signatures share plots, response and folds.
QByteArray abaFitSignature(const tarvik_aba::FitReport& fit);
// "%1-fold" below one fold per row, else "leave-one-out".
QString abaCrossValidationText(const tarvik_aba::FitReport& fit);

// The ranked candidates among the retained fits: those comparable with the
// last one (and of `kind` when it is 0 or more), ordered by the chosen rank
// (0 CV RMSE, 1 CV MAE, 2 highest CV R², 3 smallest |CV bias|), fewer
// predictors and then the lower number first. Numbers in rank order.
std::vector<int> abaRankFits(const std::vector<AbaFitHistoryEntry>& history, int rank, int kind);

// Updates the page for a newly retained fit and appends its table row.
void abaRecordFitOnValidationPage(AbaModelingWindow& window, const AbaFitHistoryEntry& entry,
                                  const QString& reportText);
// Recomputes ranks, the best fit and the status label.
void abaCompareModels(AbaModelingWindow& window);
// The "Remove selected model" handler (asks first).
void abaRemoveModel(AbaModelingWindow& window);
// Draws every figure that exists again with the current chart colours: the
// fit and validation figures, the exploration figures, then the prediction
// and uncertainty previews.
void abaValidationFigures(AbaModelingWindow& window);

} // namespace tarvik
