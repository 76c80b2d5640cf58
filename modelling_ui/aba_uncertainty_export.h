#pragma once
// The uncertainty product set of the modelling window: one folder per export
// with the area table as CSV, the six per-cell layers of one area as GeoTIFFs
// labelled with the grid's CRS and the run's method, and a JSON record of how
// the numbers were made. The folder is assembled under a hidden temporary name
// in the chosen folder and renamed into place only when every file is
// complete, so a failure never leaves a partial export behind.

#include <QColor>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "modelling/uncertainty.h"
#include "modelling_ui/aba_wizard_state.h"

namespace tarvik {

// How stand boundaries are drawn over the uncertainty maps.
struct AbaBoundaryStyle {
    QColor outline = QColor(0xff, 0x66, 0x55);
    QColor fill = QColor(0xff, 0x66, 0x55);
    int transparencyPercent = 100;
    double width = 1.5;
};

// Everything one export reads; the result is that of the last complete run.
struct AbaUncertaintyExport {
    const tarvik_aba::UncertaintyResult* result = nullptr;
    tarvik_aba::UncertaintyOptions request;
    QString modelLabel;
    QStringList gridFiles;
    // The model chosen for mapping when the export runs; none without one.
    std::optional<AbaFitHistoryEntry> mappingModel;
    // The area whose layers are written; negative means the first.
    int areaIndex = 0;
    AbaBoundaryStyle boundaries;
};

// The six layers in export order, as file base names.
const QStringList& abaUncertaintyLayerNames();

// An area's 13 numbers (valid ha, cells, mean, spatial SD, variance of the
// mean, SE, SE %, lower, upper, total, total SE, polygon ha, unmapped ha);
// the last two are not-a-number unless `withPolygon`, and unmapped hectares
// are never negative.
std::vector<double> abaUncertaintyAreaNumbers(const tarvik_aba::StandSummary& area, bool withPolygon);

// "area_summary.csv": the header and one line per area, each ending in "\n".
QString abaUncertaintyAreaSummaryCsv(const tarvik_aba::UncertaintyResult& result);

// The "method.json" object.
QJsonObject abaUncertaintyMethodRecord(const AbaUncertaintyExport& exportInputs);

// The sub-folder of area `index` (from 0) for "Export every area…": the
// number from 1 with at least two digits, "_", and the name with every run of
// characters other than ASCII letters, digits, "_", "." and "-" made one "_"
// ("area" when nothing is left).
QString abaUncertaintyAreaFolderName(int index, const QString& areaName);
// The cleaned area name of that folder name.
QString abaUncertaintyCleanAreaName(const QString& areaName);

// Writes "Uncertainty_<yyyyMMdd_hhmmss_zzz>" with its eight files inside
// `folder`. True with the new folder's path in `message`, or false with the
// reason; nothing of a failed export remains in `folder`.
bool abaExportUncertaintyFolder(const AbaUncertaintyExport& exportInputs, const QString& folder, QString& message);

} // namespace tarvik
