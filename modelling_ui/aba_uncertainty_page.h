#pragma once
// Page 07 of the modelling window: how uncertain the map of page 06 is, per
// cell and per area. The page inherits the model chosen for mapping, the grid
// metrics and the grid's CRS, lists what is still missing, runs the engine on
// a worker behind a cancellable progress dialog, shows the area table and the
// six per-cell maps with stand outlines, and exports the product set. The
// decisions are plain functions tested without a window.

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>

#include "modelling/uncertainty.h"
#include "modelling_ui/aba_uncertainty_export.h"

class OGRSpatialReference;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTextBrowser;
class QWidget;

namespace tarvik {

class AbaAdaptiveTabs;
class AbaFigureLabel;
class AbaModelingWindow;

struct AbaUncertaintyPage {
    QLabel* modelLabel = nullptr;
    QPushButton* settingsButton = nullptr;
    QGroupBox* settingsGroup = nullptr;
    QFormLayout* form = nullptr;
    QComboBox* standSource = nullptr;
    QComboBox* standColumn = nullptr;
    QWidget* standFileRow = nullptr;
    QLineEdit* standFile = nullptr;
    QPushButton* browseButton = nullptr;
    QComboBox* polygonLayer = nullptr;
    QComboBox* polygonIdField = nullptr;
    QWidget* polygonCrsRow = nullptr;
    QComboBox* polygonCrs = nullptr;
    QPushButton* selectCrsButton = nullptr; // "SelectPolygonCrs"
    QCheckBox* independentCheck = nullptr;
    QComboBox* methodCombo = nullptr;
    QWidget* bootstrapRow = nullptr;
    QSpinBox* replicates = nullptr;
    QSpinBox* seed = nullptr;
    QComboBox* resamplingUnit = nullptr;
    QDoubleSpinBox* intervalLevel = nullptr;
    QCheckBox* densityCheck = nullptr;
    QPushButton* coverageButton = nullptr;
    QPushButton* calculateButton = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* exportEveryButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* banner = nullptr;
    QPushButton* missingButton = nullptr;
    AbaAdaptiveTabs* tabs = nullptr;
    QTableWidget* areaTable = nullptr;
    QComboBox* areaCombo = nullptr;
    QComboBox* layerCombo = nullptr;
    QComboBox* paletteCombo = nullptr;
    QCheckBox* boundariesCheck = nullptr;
    QPushButton* outlineButton = nullptr;
    QPushButton* fillButton = nullptr;
    QSpinBox* transparency = nullptr;
    QDoubleSpinBox* lineWidth = nullptr;
    AbaFigureLabel* map = nullptr;
    QTextBrowser* methodText = nullptr;
    QColor outlineColor = QColor(0xff, 0x66, 0x55);
    QColor fillColor = QColor(0xff, 0x66, 0x55);
    // The readiness warnings last written to the log.
    QString lastGridLog;
    QString lastNoteLog;
};

void abaBuildUncertaintyPage(AbaModelingWindow& window);

// A CRS text as the page reads it: the first run of 4 to 6 digits anywhere
// makes it "EPSG:<digits>" (a list entry and a bare code alike); then GDAL's
// user-input reading in GIS axis order. False for an empty or unknown text.
bool abaParseCrsText(const QString& text, OGRSpatialReference& srs);
// "EPSG:<code>" when GDAL identifies one, else the CRS's name, else "an
// unnamed CRS".
QString abaCrsDisplayText(const OGRSpatialReference& srs);

// What the readiness check looks at.
struct AbaUncertaintyInputs {
    bool modelSelected = false;
    bool modelFitted = false;
    int gridRows = 0;
    bool xyDistinct = false;
    QStringList missingPredictors; // in model order
    QString outputCrs;
    // Polygon stands only (source 2 with a file).
    int standSource = 0;
    QString standFile;
    QString polygonLayer;     // empty: the first layer
    QString assignedCrs;      // the combo's text
    QString fileCrsEntryText; // the text of the combo's first entry
};

struct AbaUncertaintyReadiness {
    QStringList missing;
    QString comparison; // the stand/grid CRS line, empty without one
    QString note;       // a CRS warning, empty without one
    bool gridWithoutCrs = false;
};

AbaUncertaintyReadiness abaUncertaintyReadiness(const AbaUncertaintyInputs& inputs);

// The banner's HTML for missing items.
QString abaUncertaintyMissingBanner(const QStringList& missing);
// The rail row that fixes the items: 4 (grid metrics) when an item names page
// 05, the grid metrics or the cell centres, else 5 (map and export).
int abaUncertaintyMissingRow(const QStringList& missing);

// The status line of a complete run and the method text of the last tab.
QString abaUncertaintyStatusText(const tarvik_aba::UncertaintyResult& result,
                                 const tarvik_aba::UncertaintyOptions& request);
QString abaUncertaintyMethodText(const QString& modelLabel, const tarvik_aba::UncertaintyResult& result);
// The initial text of the "Method && assumptions" tab.
QString abaUncertaintyInitialMethodText();

// The 13 numbers of an area's table row (valid ha … unmapped ha); polygon and
// unmapped hectares only for polygon stands past the first row.
std::vector<double> abaUncertaintyAreaRow(const tarvik_aba::StandSummary& area, int row, int standSource);
// A table cell: "—" for a non-finite value, else 7 significant digits.
QString abaUncertaintyCellText(double value);

// The uncertainty map of one area and layer, with stand outlines when asked;
// a null image when the area has no valid cell of that layer.
QImage abaPaintUncertaintyMap(const tarvik_aba::UncertaintyResult& result, int layer, int area,
                              const QList<QColor>& palette, const QString& title, bool preview,
                              const AbaBoundaryStyle* boundaries);

// Handlers of the page, as its buttons and the step refresh run them.
void abaUpdateUncertaintyInputs(AbaModelingWindow& window);
void abaInvalidateUncertainty(AbaModelingWindow& window);
void abaUpdateStandRows(AbaModelingWindow& window);
// Takes the chosen stand file (the "Browse…" dialog's answer).
void abaSetStandFile(AbaModelingWindow& window, const QString& path);
void abaLoadStandLayer(AbaModelingWindow& window);
void abaShowMissingUncertaintyInputs(AbaModelingWindow& window);
void abaCalculateUncertainty(AbaModelingWindow& window, bool coverageOnly);
void abaUncertaintySummaryText(AbaModelingWindow& window);
void abaPaintUncertaintyPreview(AbaModelingWindow& window);

// The export of the current area into `folder`; the new folder's path or the
// reason in `message`.
bool abaExportUncertainty(AbaModelingWindow& window, const QString& folder, QString& message);
// "Export results…" and "Export every area…" with the folder already chosen.
void abaExportUncertaintyResultsTo(AbaModelingWindow& window, const QString& folder);
void abaExportUncertaintyPerAreaTo(AbaModelingWindow& window, const QString& folder);

} // namespace tarvik
