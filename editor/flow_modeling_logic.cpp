/*
 * Turns calibration and vector files into lists of column, layer and field names, and checks the
 * modelling settings for gaps, all without widgets. A path is trimmed and tested for being a
 * regular file, then goes either to GDAL, which lists layers and fields, or to a plain read of its
 * first line. Failures come back as empty lists or an unopened result, not as errors. No state is
 * kept between calls: each one opens the file again and closes it before returning.
 */
#include "editor/flow_modeling_logic.h"

#include <filesystem>

#include <QFile>
#include <QFileInfo>

#include <gdal.h>
#include <ogr_api.h>

#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// Opens a vector file for reading without GDAL's error chatter; null when it
// is not a regular file (a FIFO would block the GUI thread) or GDAL cannot
// read it.
GdalDatasetCloser openVector(const QString& path)
{
    // The check and the open use the same encoded bytes, so both look at the same file.
    const QByteArray name = QFile::encodeName(path);
    if (!check_regular_dataset(std::filesystem::path(name.toStdString()), nullptr))
        return GdalDatasetCloser();
    // GDAL can open nothing until its drivers are registered, so this comes before GDALOpenEx.
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    return GdalDatasetCloser(
        GDALOpenEx(name.constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

// An index outside the dataset's layers gives an empty list. The definitions belong to the open
// dataset, so the names are copied into QStrings while the caller still holds it.
QStringList layerFields(GDALDatasetH dataset, int index)
{
    QStringList fields;
    if (index < 0 || index >= GDALDatasetGetLayerCount(dataset))
        return fields;
    OGRFeatureDefnH definition = OGR_L_GetLayerDefn(GDALDatasetGetLayer(dataset, index));
    for (int f = 0; f < OGR_FD_GetFieldCount(definition); ++f)
        fields << QString::fromUtf8(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(definition, f)));
    return fields;
}

QStringList vectorColumns(const QString& path, int layerIndex)
{
    const GdalDatasetCloser dataset = openVector(path);
    if (!dataset)
        return {};
    return layerFields(dataset.get(), layerIndex);
}

} // namespace

QStringList tarvikFlowHeaderColumns(const QByteArray& line)
{
    QString text = QString::fromUtf8(line).trimmed();
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // A tie goes to the comma. "ID, \t m" has one of each and splits at the comma, while a line
    // with two tabs and one comma splits at the tabs and keeps the comma inside its column name.
    const QChar separator = text.count(QLatin1Char('\t')) > text.count(QLatin1Char(',')) ? QLatin1Char('\t')
                                                                                          : QLatin1Char(',');
    QStringList columns;
    // Empty parts stay so that a column's position in the list matches its position in the file:
    // "ID,,Volume" gives three columns, the second empty.
    for (QString part : text.split(separator, Qt::KeepEmptyParts)) {
        part = part.trimmed();
        // The size test keeps a part that is one lone quote character from being taken as an
        // enclosing pair.
        if (part.size() > 1 && part.startsWith(QLatin1Char('"')) && part.endsWith(QLatin1Char('"')))
            part = part.mid(1, part.size() - 2);
        columns << part;
    }
    return columns;
}

QStringList tarvikFlowCalibrationColumns(int source, const QString& path, int layerIndex)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return {};
    // The suffix is tested before the source because a workbook is not delimited text. It goes to
    // GDAL even for the spreadsheet source, and the layer index is then ignored in favour of the
    // first layer.
    const QString suffix = QFileInfo(trimmed).suffix().toLower();
    if (suffix == QLatin1String("xlsx") || suffix == QLatin1String("xls") || suffix == QLatin1String("xlsm"))
        return vectorColumns(trimmed, 0);
    if (source == kFlowSpreadsheetSource) {
        // Opening a FIFO could block here just as it could in openVector, so the same check comes
        // before the plain read.
        if (!check_regular_dataset(std::filesystem::path(QFile::encodeName(trimmed).toStdString()), nullptr))
            return {};
        QFile file(trimmed);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return tarvikFlowHeaderColumns(file.readLine());
    }
    return vectorColumns(trimmed, layerIndex < 0 ? 0 : layerIndex);
}

FlowVectorLayers tarvikFlowReadVectorLayers(const QString& path, const QString& savedLayer,
                                            const QString& savedField)
{
    FlowVectorLayers result;
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return result;
    const GdalDatasetCloser dataset = openVector(trimmed);
    if (!dataset)
        return result;
    // Set before the layers are listed, so a file that opens but holds no layers can be told from
    // one that could not be read.
    result.opened = true;
    for (int l = 0; l < GDALDatasetGetLayerCount(dataset.get()); ++l)
        result.layers << QString::fromUtf8(OGR_L_GetName(GDALDatasetGetLayer(dataset.get(), l)));
    if (result.layers.isEmpty())
        return result;
    // indexOf gives -1 for a name that is not found, and max turns that into 0. With layers
    // "plots" and "stands", a saved "Stands" differs in case and so selects "plots". The field
    // below follows the same rule, but stays -1 when the layer has no fields.
    result.layer = std::max(0, static_cast<int>(result.layers.indexOf(savedLayer)));
    result.fields = layerFields(dataset.get(), result.layer);
    if (!result.fields.isEmpty())
        result.field = std::max(0, static_cast<int>(result.fields.indexOf(savedField)));
    return result;
}

QStringList tarvikFlowSplitStoredList(const std::string& text)
{
    QStringList parts;
    // SkipEmptyParts drops only parts of zero length, so a blank part needs the second test after
    // trimming: "zmax, ,zq95," gives "zmax" and "zq95".
    for (const QString& part : QString::fromStdString(text).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            parts << trimmed;
    }
    return parts;
}

QString tarvikFlowModelingRefusal(const FlowModelingChoice& choice)
{
    // Only the path and join column of the chosen source count; values left over in the other
    // source's fields neither help nor hurt.
    const bool spreadsheet = choice.source == kFlowSpreadsheetSource;
    const bool incomplete = spreadsheet
                                ? choice.spreadsheetPath.trimmed().isEmpty() || choice.joinColumn.isEmpty()
                                : choice.plotPath.trimmed().isEmpty() || choice.plotIdField.isEmpty();
    if (incomplete || choice.responses == 0)
        return spreadsheet
                   ? QStringLiteral("Choose a spreadsheet, its CloudMetrics join ID, and at least one response column.")
                   : QStringLiteral("Choose plot polygons, their CloudMetrics join ID, and at least one response "
                                    "attribute.");
    // Reached only once the calibration data is complete, so one message shows at a time.
    // Selection 0 is the manual one; other values need no checked predictors.
    if (choice.variableSelection == 0 && choice.predictors == 0)
        return QStringLiteral("Select at least one upstream metric for manual predictor selection.");
    return {};
}

} // namespace tarvik
