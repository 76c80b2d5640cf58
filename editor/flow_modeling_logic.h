#pragma once
// What the modelling node dialog of the workflow editor decides without its
// widgets: the column names of a calibration file, the layers and fields of
// a vector file, the stored comma lists and the refusal of incomplete
// settings.

#include <string>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tarvik {

// The columns of a delimited header line: decoded as UTF-8 and trimmed, a
// leading byte-order mark dropped; split at tabs when the line holds more
// tabs than commas, else at commas, keeping empty parts; each part trimmed
// and one pair of enclosing double quotes removed.
QStringList tarvikFlowHeaderColumns(const QByteArray& line);

// The calibration sources of the "Calibration source" list.
inline constexpr int kFlowPlotSource = 0;
inline constexpr int kFlowSpreadsheetSource = 1;

// The column names of a calibration file: an Excel file (".xlsx", ".xls",
// ".xlsm", whatever the source) gives the fields of its first layer; the
// spreadsheet source otherwise reads the first line as a delimited header;
// plot polygons give the fields of the layer at `layerIndex` (0 when
// negative). A file that does not open, or has no layers, gives none.
QStringList tarvikFlowCalibrationColumns(int source, const QString& path, int layerIndex);

// The layers of a vector file, the one chosen and its fields: the chosen
// layer and field are those whose names equal the saved ones exactly, else
// the first.
struct FlowVectorLayers {
    bool opened = false;
    QStringList layers;
    int layer = -1;
    QStringList fields;
    int field = -1;
};
FlowVectorLayers tarvikFlowReadVectorLayers(const QString& path, const QString& savedLayer,
                                            const QString& savedField);

// A stored comma list: parts trimmed, empty parts dropped.
QStringList tarvikFlowSplitStoredList(const std::string& text);

// The settings the OK button checks. Empty text: they are complete.
struct FlowModelingChoice {
    int source = kFlowPlotSource;
    QString spreadsheetPath;
    QString joinColumn;
    QString plotPath;
    QString plotIdField;
    int responses = 0;  // checked response columns
    int variableSelection = 0;
    int predictors = 0; // checked predictors
};
QString tarvikFlowModelingRefusal(const FlowModelingChoice& choice);

} // namespace tarvik
