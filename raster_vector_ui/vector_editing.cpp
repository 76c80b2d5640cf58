/*
 * Decides, apart from any dialog, how the vector editors filter cells, name features, propose
 * export paths and CRS, and turn vertices into text and back. The functions keep no state between
 * calls; what they need comes in as arguments. Most only compute a value, but
 * tarvikAppendDrawnPolygon changes the layer it is given and tarvikBackupVectorSource writes to
 * disk. A backup takes two calls: tarvikAttributeBackupFolder forms the folder name, then
 * tarvikBackupVectorSource creates that folder and fills it.
 */
#include "raster_vector_ui/vector_editing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include "window/window_rules.h"

namespace tarvik {

bool tarvikAttributeFilterMatches(const QString& cell, AttributeFilterOp op, const QString& value)
{
    // Both strings are taken as they stand here, blanks included. An empty filter value is
    // contained in every cell, so it lets all rows through.
    if (op == AttributeFilterOp::Contains)
        return cell.contains(value, Qt::CaseInsensitive);
    const QString c = cell.trimmed();
    bool cellIsNumber = false;
    bool valueIsNumber = false;
    // QString::toDouble reads the C locale whatever the user's locale is.
    const double a = c.toDouble(&cellIsNumber);
    const double b = value.toDouble(&valueIsNumber);
    // One side that is no number sends both to the text comparison. "10" is greater than "9" as
    // numbers, but against "9a" it is compared as text and comes first, because "1" sorts before
    // "9".
    if (cellIsNumber && valueIsNumber) {
        switch (op) {
        case AttributeFilterOp::Equal:
            return a == b;
        case AttributeFilterOp::NotEqual:
            return !(a == b);
        case AttributeFilterOp::Greater:
            return a > b;
        case AttributeFilterOp::GreaterOrEqual:
            return a >= b;
        case AttributeFilterOp::Less:
            return a < b;
        case AttributeFilterOp::LessOrEqual:
            return a <= b;
        // Contains has already returned above; the case is listed so that the switch names every
        // operator.
        case AttributeFilterOp::Contains:
            break;
        }
        return false;
    }
    // Only the cell was trimmed, so blanks around the filter value still count here. An empty cell
    // is no number and lands here too, where it sorts before any non-empty value.
    const int order = QString::compare(c, value, Qt::CaseInsensitive);
    switch (op) {
    case AttributeFilterOp::Equal:
        return order == 0;
    case AttributeFilterOp::NotEqual:
        return order != 0;
    case AttributeFilterOp::Greater:
        return order > 0;
    case AttributeFilterOp::GreaterOrEqual:
        return order >= 0;
    case AttributeFilterOp::Less:
        return order < 0;
    case AttributeFilterOp::LessOrEqual:
        return order <= 0;
    case AttributeFilterOp::Contains:
        break;
    }
    return false;
}

QStringList tarvikAttributeTableColumns(const VectorLayerRecord& layer, const std::vector<QtVectorFeature>& features)
{
    QStringList columns;
    // The first source to give a name fixes its position; later repeats are dropped, with case
    // taken into account.
    const auto add = [&columns](const QString& name) {
        if (!columns.contains(name))
            columns.append(name);
    };
    for (const QString& name : layer.attributeNames)
        add(name);
    for (auto it = layer.attributeTypes.constBegin(); it != layer.attributeTypes.constEnd(); ++it)
        add(it.key());
    for (const QtVectorFeature& feature : features)
        for (auto it = feature.attributes.constBegin(); it != feature.attributes.constEnd(); ++it)
            add(it.key());
    return columns;
}

QString tarvikFeatureGeometryName(const QtVectorFeature& feature)
{
    // Closed is tested first, so a closed feature is a polygon whatever its vertex count. An open
    // feature without vertices falls through to "Line".
    if (feature.closed)
        return QStringLiteral("Polygon");
    return feature.vertices.size() == 1 ? QStringLiteral("Point") : QStringLiteral("Line");
}

void tarvikAppendDrawnPolygon(VectorLayerRecord& layer, const std::vector<QPointF>& ring)
{
    // Counted before the append: a layer with two features gets feature_id 3 and "Feature 3".
    const int n = static_cast<int>(layer.features.size()) + 1;
    QtVectorFeature feature;
    feature.vertices = ring;
    feature.closed = true;
    feature.attributes.insert(QStringLiteral("feature_id"), QString::number(n));
    feature.attributes.insert(QStringLiteral("name"), QStringLiteral("Feature %1").arg(n));
    layer.features.push_back(std::move(feature));
}

VectorLayerRecord tarvikLayerInSourceCoordinates(const VectorLayerRecord& layer, double shiftX, double shiftY,
                                                 double scale)
{
    // The scene's layer must stay in the local frame, so only the copy is converted. With scale 2
    // and shift -100, a local x of 12 becomes 12 / 2 + 100 = 106.
    VectorLayerRecord copy = layer;
    for (QtVectorFeature& feature : copy.features)
        for (QPointF& p : feature.vertices)
            p = QPointF(tarvikSourceCoordinate(p.x(), scale, shiftX), tarvikSourceCoordinate(p.y(), scale, shiftY));
    return copy;
}

QString tarvikExportVectorDefaultPath(const QString& projectFolder, const QString& layerName)
{
    // simplified() trims the ends and folds each run of white space into one blank, so "  My
    // layer " becomes "My_layer".
    QString name = layerName.simplified();
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return QDir(projectFolder).filePath(QStringLiteral("Standalone/Products/Vector/") + name + QStringLiteral(".gpkg"));
}

QString tarvikExportVectorInitialPath(const QString& sourcePath, const QString& layerName,
                                      const QString& projectFolder)
{
    // The closing slash limits the prefix test to the folder itself: a sibling such as "StateMaps"
    // does not match.
    const QString state = QDir(projectFolder).absoluteFilePath(QStringLiteral("State")) + QLatin1Char('/');
    if (!sourcePath.isEmpty() && !QFileInfo(sourcePath).absoluteFilePath().startsWith(state))
        return sourcePath;
    return tarvikExportVectorDefaultPath(projectFolder, layerName);
}

QString tarvikExportVectorInitialCrs(const QString& ownCrs, const QString& fallbackCrs, const QString& statusCrsLabel)
{
    if (!ownCrs.isEmpty())
        return ownCrs;
    if (!fallbackCrs.isEmpty())
        return fallbackCrs;
    // mid(5) drops the five characters of "CRS: ", so "CRS: EPSG:4326" gives "EPSG:4326".
    if (statusCrsLabel.startsWith(QLatin1String("CRS: ")) && !statusCrsLabel.endsWith(QLatin1String("Unknown")))
        return statusCrsLabel.mid(5);
    return QString();
}

QString tarvikAttributeBackupFolder(const QString& sourcePath, const QDateTime& when)
{
    // completeBaseName() cuts only the last suffix: "roads.v2.shp" gives a folder name that starts
    // with "roads.v2_backup_".
    const QFileInfo source(sourcePath);
    return source.absoluteDir().filePath(source.completeBaseName() + QStringLiteral("_backup_") +
                                         when.toString(QStringLiteral("yyyyMMdd_HHmmss")));
}

bool tarvikBackupVectorSource(const QString& sourcePath, const QString& backupFolder, QString& error)
{
    const QFileInfo source(sourcePath);
    if (!source.isFile()) {
        error = QStringLiteral("the source file %1 does not exist").arg(QDir::toNativeSeparators(sourcePath));
        return false;
    }
    if (!QDir().mkpath(backupFolder)) {
        error = QStringLiteral("the backup folder %1 could not be created").arg(QDir::toNativeSeparators(backupFolder));
        return false;
    }
    // Compared as plain text: a base name may hold characters that a
    // wildcard pattern would read as a pattern.
    const QString head = source.completeBaseName() + QLatin1Char('.');
    // Subfolders are not searched. Hidden files are asked for explicitly, as QDir::Files alone
    // leaves them out.
    const QFileInfoList entries = source.absoluteDir().entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // The dot at the end of `head` keeps neighbours out: for "roads.shp" it takes "roads.dbf"
        // and "roads.shp.xml" but not "roads2.dbf".
        if (!entry.fileName().startsWith(head))
            continue;
        const QString target = QDir(backupFolder).filePath(entry.fileName());
        // QFile::copy does not overwrite, so a file of that name already in the folder makes the
        // backup fail. Files copied before a failure stay there.
        if (!QFile::copy(entry.absoluteFilePath(), target)) {
            error = QStringLiteral("%1 could not be copied into the backup folder %2")
                        .arg(entry.fileName(), QDir::toNativeSeparators(backupFolder));
            return false;
        }
    }
    return true;
}

QString tarvikVertexText(double value) { return QString::number(value, 'g', 15); }

double tarvikVertexValue(const QString& text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

} // namespace tarvik
