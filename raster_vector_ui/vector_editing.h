#pragma once
// What the vector layer editors decide, apart from their dialogs: the drawn
// polygon layer and its features, the attribute-table filter and columns,
// the export path and CRS proposals, the backup kept before a layer is
// written over its file, and the vertex text of the vertex table.

#include <QDateTime>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <vector>

#include "scene/layer_file_io.h"
#include "scene/layer_records.h"

namespace tarvik {

// The filter operators, by their position in the operator box.
enum class AttributeFilterOp { Contains = 0, Equal, NotEqual, Greater, GreaterOrEqual, Less, LessOrEqual };

// One cell against the filter value. "contains" compares text ignoring case;
// the others compare numbers when both sides read as decimal numbers and
// text ignoring case otherwise.
bool tarvikAttributeFilterMatches(const QString& cell, AttributeFilterOp op, const QString& value);

// The table's attribute columns: the layer's column list, then the declared
// names it lacks, then the names only the features carry (feature order,
// each feature's names in name order).
QStringList tarvikAttributeTableColumns(const VectorLayerRecord& layer,
                                        const std::vector<QtVectorFeature>& features);

// "Polygon" for a closed feature, "Point" for one vertex, else "Line".
QString tarvikFeatureGeometryName(const QtVectorFeature& feature);

// Appends `ring` (stored open) as a polygon numbered after the features the
// layer has: feature_id "n" and name "Feature n".
void tarvikAppendDrawnPolygon(VectorLayerRecord& layer, const std::vector<QPointF>& ring);

// A copy of the layer with its vertices turned from the scene's local frame
// (local = (source + shift) x scale) back into source coordinates.
VectorLayerRecord tarvikLayerInSourceCoordinates(const VectorLayerRecord& layer, double shiftX, double shiftY,
                                                 double scale);

// <project>/Standalone/Products/Vector/<name with blanks as "_">.gpkg
QString tarvikExportVectorDefaultPath(const QString& projectFolder, const QString& layerName);
// The output Export Vector proposes: the layer's file, else the default
// path. A file the project keeps of a drawn layer under its "State" folder
// counts as none: it is the project's copy, not a product of the user.
QString tarvikExportVectorInitialPath(const QString& sourcePath, const QString& layerName,
                                      const QString& projectFolder);

// The layer's CRS, else its fallback, else the status bar's "CRS: <text>"
// unless that reads "Unknown"; empty when none is known.
QString tarvikExportVectorInitialCrs(const QString& ownCrs, const QString& fallbackCrs,
                                     const QString& statusCrsLabel);

// Beside the source: "<complete base name>_backup_<yyyyMMdd_HHmmss>".
QString tarvikAttributeBackupFolder(const QString& sourcePath, const QDateTime& when);

// Copies every file of the source's folder named "<complete base name>.<any>"
// (all parts of a Shapefile) into `backupFolder`, made with its parents.
// False, with the reason, when the folder cannot be made or a copy fails:
// the source must then not be written over.
bool tarvikBackupVectorSource(const QString& sourcePath, const QString& backupFolder, QString& error);

// A vertex coordinate as table text: up to 15 significant digits, the
// shorter of fixed and exponent notation.
QString tarvikVertexText(double value);
// Table text as a coordinate; 0 for text that is no finite number.
double tarvikVertexValue(const QString& text);

} // namespace tarvik
