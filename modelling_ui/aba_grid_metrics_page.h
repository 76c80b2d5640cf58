#pragma once
// Page 05 of the modelling window (second in the page stack): the study-area
// metrics the fitted model is later applied to.

#include <QStringList>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tarvik {

class AbaModelingWindow;

struct AbaGridMetricsPage {
    QPushButton* addButton = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* clearButton = nullptr;
    QComboBox* xCombo = nullptr;
    QComboBox* yCombo = nullptr;
    QTableWidget* preview = nullptr;
};

void abaBuildGridMetricsPage(AbaModelingWindow& window);

// Imports the loaded files and `paths` together; on failure a warning box
// and nothing changes.
bool abaAddGridMetricFiles(AbaModelingWindow& window, const QStringList& paths);
void abaClearGridMetricFiles(AbaModelingWindow& window);

} // namespace tarvik
