#pragma once
// Page 01 of the modelling window: the plots table import with its preview
// and response choice, and the optional sample selection's widgets, rebuild
// and hand-ticking dialog.

#include <QString>

#include "modelling/table.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace tarvik {

class AbaModelingWindow;

struct AbaPlotDataPage {
    QPushButton* importButton = nullptr;
    QLabel* statusLabel = nullptr;
    QComboBox* responseCombo = nullptr;
    QComboBox* filterColumnCombo = nullptr;
    QComboBox* operatorCombo = nullptr;
    QLineEdit* valueEdit = nullptr;
    QLineEdit* firstEdit = nullptr;
    QLineEdit* lastEdit = nullptr;
    QPushButton* manualButton = nullptr;
    QPushButton* applyButton = nullptr;
    QPushButton* useAllButton = nullptr;
    QLabel* summaryLabel = nullptr;
    QTableWidget* preview = nullptr;
};

// Builds the page, appends it to the window's stack and connects its
// controls to the window's wizard state.
void abaBuildPlotDataPage(AbaModelingWindow& window);

// Fills a read-only preview: the first 50 rows, columns 120 to 260 px wide.
void abaFillTableWidget(QTableWidget* table, const tarvik_aba::Table& data);

// The label "Table preview …" and the read-only preview table below it,
// appended to a page's layout with stretch 1.
QTableWidget* abaAddPreviewTable(QWidget* page, QVBoxLayout* layout);

// The response can never be a candidate predictor: its row is unticked and
// disabled; every other row is enabled with its tick kept.
void abaApplyResponseToPredictors(QTableWidget* predictors, const QString& response);

// Reads a plots table into the wizard; a warning box names a file that
// cannot be read, and nothing changes then.
bool abaLoadPlotTable(AbaModelingWindow& window, const QString& path);

// Rebuilds the working plots from the imported ones and the page's settings.
void abaApplySampleSelection(AbaModelingWindow& window);

// The hand-ticking dialog of the first 3000 imported rows.
void abaSampleSelectionDialog(AbaModelingWindow& window);

} // namespace tarvik
