#pragma once
// Page 02 of the modelling window: the candidate-predictor table with its
// multi-row ticking rule, the exploration run (correlation with the response,
// variance inflation, PCA and per-variable distributions with their figures)
// and the variable-selection tab that re-ticks the table.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "modelling/predictor_selection.h"
#include "modelling/table.h"

class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;

namespace tarvik {

class AbaAdaptiveTabs;
class AbaFigureLabel;
class AbaModelingWindow;

struct AbaExplorePage {
    QLabel* statusLabel = nullptr;
    AbaAdaptiveTabs* tabs = nullptr;
    QPushButton* selectAllButton = nullptr;
    QPushButton* selectNoneButton = nullptr;
    QLineEdit* searchEdit = nullptr;
    QTableWidget* predictorTable = nullptr;
    QPushButton* computeButton = nullptr;   // "ComputeExploration"
    QComboBox* groupCombo = nullptr;
    AbaAdaptiveTabs* figureTabs = nullptr;
    AbaFigureLabel* correlationFigure = nullptr;
    AbaFigureLabel* rankedFigure = nullptr;
    AbaFigureLabel* screeFigure = nullptr;
    AbaFigureLabel* biplotFigure = nullptr;
    QComboBox* correlationPalette = nullptr;  // "CorrelationPalette"
    QComboBox* rankPalette = nullptr;         // "AbaRankPalette"
    QComboBox* screePalette = nullptr;        // "ScreePalette"
    QComboBox* groupPalette = nullptr;        // "PcaPalette"
    QComboBox* distributionPalette = nullptr; // "DistributionPalette"
    QGridLayout* distributionGrid = nullptr;
    QHBoxLayout* legendRow = nullptr;
    // Variable selection.
    QPushButton* correlationButton = nullptr;
    QDoubleSpinBox* correlationThreshold = nullptr;
    QPushButton* vifButton = nullptr;
    QDoubleSpinBox* vifThreshold = nullptr;
    QPushButton* forwardButton = nullptr;
    QPushButton* backwardButton = nullptr;
    QPushButton* importanceButton = nullptr;
    QSpinBox* keepTop = nullptr;
    QPlainTextEdit* selectionLog = nullptr;
};

// Builds page 02, appends it to the window's stack and hands the window its
// predictor table and grouping combo box.
void abaBuildExplorePage(AbaModelingWindow& window);

// The ticked candidate names in row order, hidden rows included, never the
// current response.
QStringList abaCheckedPredictors(const QComboBox* response, const QTableWidget* predictors);

// Ticking one of several selected rows gives them all its state; the step
// refresh runs once for the user's change.
void abaPredictorTickChanged(AbaModelingWindow& window, QTableWidgetItem* item);

// The exploration run of the Compute button.
void abaRefreshExploration(AbaModelingWindow& window);

// Variance inflation of each predictor against the others, from the in-sample
// R² of an OLS fit over the rows where all of them are numbers (999 when that
// R² reaches 0.999999); empty when the fit fails or there are no others.
std::vector<std::optional<double>> abaVarianceInflation(const tarvik_aba::Table& table,
                                                        const std::vector<std::string>& predictors);

// The distinct values of a column in order of first appearance; rows too
// short for it are skipped, an empty cell is a value of its own.
QStringList abaGroupValues(const tarvik_aba::Table& table, const QString& column);

// Runs one of the five selection methods (0 correlation screen, 1 VIF, 2
// forward, 3 backward, 4 Random Forest importance) on the ticked candidates.
void abaRunVariableSelection(AbaModelingWindow& window, int method);

// Ticks exactly the selected names, lists the steps and updates the status.
void abaApplySelectionResult(AbaModelingWindow& window, const tarvik_aba::SelectionResult& result);

} // namespace tarvik
