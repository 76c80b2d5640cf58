#pragma once
// Page 06 of the modelling window: applies the fit chosen for mapping to the
// grid-metric table, shows the predicted map, its distribution and six
// summary tiles, writes the map as a GeoTIFF labelled with the grid's CRS and
// adds it to the 2D map. The page also owns the output CRS text that the
// uncertainty step and the report read. The decisions are plain functions
// tested without a window.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "modelling/grid_prediction.h"
#include "modelling_ui/aba_wizard_state.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarvik {

class AbaAdaptiveTabs;
class AbaFigureLabel;
class AbaModelingWindow;

struct AbaMapPage {
    QComboBox* modelCombo = nullptr; // "AbaMappingModel"
    QLabel* summaryLabel = nullptr;
    QLabel* readinessLabel = nullptr;
    QPushButton* reviewButton = nullptr;
    QComboBox* paletteCombo = nullptr;
    QComboBox* crsPicker = nullptr;     // "AbaCrsPicker"
    QToolButton* crsDropDown = nullptr; // "AbaCrsDropDown"
    QPushButton* applyButton = nullptr;
    QLineEdit* outputPath = nullptr;
    QPushButton* browseButton = nullptr;
    QPushButton* saveButton = nullptr;
    QLabel* crsNote = nullptr;
    QCheckBox* displayCheck = nullptr;
    // Valid cells, Mean, SD, Median, Min, Max.
    QList<QLabel*> tiles;
    AbaAdaptiveTabs* tabs = nullptr;
    AbaFigureLabel* mapFigure = nullptr;
    AbaFigureLabel* distributionFigure = nullptr;
    // The output CRS text; never shown, edited through the picker.
    QLineEdit* crsText = nullptr;
};

void abaBuildMapPage(AbaModelingWindow& window);

// The retained fit behind the mapping list's current item; none without one.
std::optional<AbaFitHistoryEntry> abaSelectedMappingModel(const AbaModelingWindow& window);

// The picker's typed or completed text as an output CRS text: "No CRS
// selected…" clears it, "EPSG:n …" (any case) and bare digits give "EPSG:n",
// anything else stays as typed.
QString abaCrsTextFromPicker(const QString& text);
// The EPSG geographic 2D and projected systems that are not deprecated, in
// database order, as list text ("EPSG:<code> — <name>") and code; read once
// per process (several thousand entries).
struct AbaCrsEntry {
    QString text;
    QString code;
};
const std::vector<AbaCrsEntry>& abaEpsgCrsEntries();

// Whether GDAL reads the CRS text (no files or network).
bool abaCrsTextRecognised(const QString& text);

// "<folder>/Predicted_<base>.tif" with the characters Windows refuses in file
// names replaced by "_"; an empty base becomes "output".
QString abaPredictionFilePath(const QString& folder, const QString& baseName);

// What the readiness of the page looks at.
struct AbaMappingInputs {
    bool modelSelected = false;
    bool modelFitted = false;
    int gridRows = 0;
    QStringList missingPredictors;
    bool xyDistinct = false;
    QString crsText;
};

struct AbaMappingReadiness {
    QStringList issues;
    bool applyEnabled = false;
    QString text;
    QString styleSheet;
    bool reviewVisible = false;
};

AbaMappingReadiness abaMappingReadiness(const AbaMappingInputs& inputs);

// The six tiles over the valid cells: the population SD and the upper median.
struct AbaPredictionSummary {
    int count = 0;
    double mean = 0.0;
    double sd = 0.0;
    double median = 0.0;
    double min = 0.0;
    double max = 0.0;
};
AbaPredictionSummary abaSummarisePrediction(const tarvik_aba::PredictedGrid& grid);

// A log-response fit maps e^v: every valid value is transformed in double
// precision and the smallest and largest valid value are found again.
void abaBackTransformLogPrediction(tarvik_aba::PredictedGrid& grid);

// The "Apply to Grid (creates raster)..." handler.
void abaMapExport(AbaModelingWindow& window);
// The re-save handler with the file already chosen; false when nothing was written.
bool abaSavePredictionMapTo(AbaModelingWindow& window, const QString& path);
// Redraws both figures while a prediction is ready.
void abaRedrawPredictionPreview(AbaModelingWindow& window);
// Sets the output path from the chosen model while it is automatic.
void abaUpdatePredictionFileName(AbaModelingWindow& window);
// The readiness part of the step refresh.
void abaRefreshMappingReadiness(AbaModelingWindow& window);

} // namespace tarvik
