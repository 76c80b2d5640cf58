/*
 * Writes a finished uncertainty result to a new time-stamped folder holding a CSV of all areas,
 * one GeoTIFF per layer for the selected area and a JSON record of the settings. The files are
 * built in a temporary folder inside the target, and a rename at the end makes them appear
 * together; an earlier failure leaves no finished folder. The CSV text, the JSON record, the layer
 * names and the folder names come from separate functions that can be called without running an
 * export.
 */
#include "modelling_ui/aba_uncertainty_export.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <limits>

#include <cpl_error.h>
#include <gdal.h>

#include "modelling/prediction_raster.h"
#include "modelling/regression_model.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

// Stands for "no value" in the area numbers; csvNumber() turns it into an empty field.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Finite numbers with 15 significant digits (a count stays a plain integer);
// anything else is an empty field.
QString csvNumber(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 15) : QString();
}

// Quotes inside the text are doubled, so an area named 5" plot is written as "5"" plot" and a
// comma in a name does not split the field.
QString csvQuoted(const QString& text)
{
    QString doubled = text;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QJsonArray stringArray(const QStringList& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

// Settings of all model families are written whatever the kind is; the "algorithm" entry tells
// which model the record belongs to.
QJsonObject modelParameters(const tarvik_aba::ModelSpec& spec)
{
    QJsonObject p;
    p.insert(QStringLiteral("algorithm"), qs(tarvik_aba::model_kind_name(spec.kind)));
    p.insert(QStringLiteral("ann_epochs"), spec.ann_epochs);
    p.insert(QStringLiteral("ann_hidden_units"), spec.ann_hidden_units);
    p.insert(QStringLiteral("ann_learning_rate"), spec.ann_learning_rate);
    p.insert(QStringLiteral("gbt_learning_rate"), spec.gbt_learning_rate);
    p.insert(QStringLiteral("gbt_max_depth"), spec.gbt_max_depth);
    p.insert(QStringLiteral("gbt_min_leaf"), spec.gbt_min_leaf);
    p.insert(QStringLiteral("gbt_num_trees"), spec.gbt_num_trees);
    p.insert(QStringLiteral("knn_k"), spec.knn_k);
    p.insert(QStringLiteral("rf_max_depth"), spec.rf_max_depth);
    p.insert(QStringLiteral("rf_min_leaf"), spec.rf_min_leaf);
    p.insert(QStringLiteral("rf_mtry"), spec.rf_mtry);
    p.insert(QStringLiteral("rf_num_trees"), spec.rf_num_trees);
    return p;
}

// A negative index means no area was selected and falls back to the first one. The upper end is
// not checked here, so callers compare with the number of stands where they index directly.
std::size_t areaOf(const AbaUncertaintyExport& e)
{
    return e.areaIndex < 0 ? 0 : static_cast<std::size_t>(e.areaIndex);
}

// Labels a written layer with the run's method and names its band.
bool labelLayer(const QString& path, const QString& layerName, const AbaUncertaintyExport& e)
{
    // Drivers have to be registered before GDALOpen can recognise the file.
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    // Opened for update, so the tags are added to the raster that was just written and its pixels
    // stay as they are.
    GdalDatasetCloser dataset(GDALOpen(QFile::encodeName(path).constData(), GA_Update));
    if (!dataset)
        return false;
    const tarvik_aba::UncertaintyResult& r = *e.result;
    const QByteArray confidence = QString::number(e.request.confidence, 'g', 6).toUtf8();
    const QByteArray model = e.modelLabel.toUtf8();
    // In this chain the call stands to the left of "&& ok", so each item is still attempted after
    // an earlier one failed, while a single failure keeps ok false.
    bool ok = GDALSetMetadataItem(dataset.get(), "METHOD", r.method.c_str(), nullptr) == CE_None;
    ok = GDALSetMetadataItem(dataset.get(), "MODEL", model.constData(), nullptr) == CE_None && ok;
    ok = GDALSetMetadataItem(dataset.get(), "ESTIMAND", r.estimand.c_str(), nullptr) == CE_None && ok;
    ok = GDALSetMetadataItem(dataset.get(), "INTERVAL_TYPE", r.pixel_interval.c_str(), nullptr) == CE_None && ok;
    ok = GDALSetMetadataItem(dataset.get(), "CONFIDENCE", confidence.constData(), nullptr) == CE_None && ok;
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    if (band == nullptr)
        return false;
    // GDALSetDescription returns no status, so it cannot contribute to ok.
    GDALSetDescription(band, layerName.toUtf8().constData());
    // Closing flushes the metadata; an error raised by the flush is a failed write.
    CPLErrorReset();
    // release() hands the dataset over, so the closer does not close it a second time. Closing by
    // hand is needed because the error state has to be read afterwards.
    GDALClose(dataset.release());
    return ok && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
}

} // namespace

// The position in this list is also the layer number passed to uncertainty_layer(), and the text
// is both the file name and the band name. Reordering the list alone would put the wrong name on a
// layer.
const QStringList& abaUncertaintyLayerNames()
{
    static const QStringList names = {
        QStringLiteral("prediction"),  QStringLiteral("standard_error"), QStringLiteral("relative_se_percent"),
        QStringLiteral("lower_limit"), QStringLiteral("upper_limit"),    QStringLiteral("outside_predictor_ranges"),
    };
    return names;
}

// The 13 values follow the CSV header's order after "area", so a change here needs the same change
// in the header. Without a polygon the last two are NaN.
std::vector<double> abaUncertaintyAreaNumbers(const tarvik_aba::StandSummary& a, bool withPolygon)
{
    return {a.valid_ha,
            static_cast<double>(a.cells.size()),
            a.mean,
            a.spatial_sd,
            a.variance_of_mean,
            a.se,
            a.se_percent,
            a.lower,
            a.upper,
            a.total,
            a.total_se,
            withPolygon ? a.polygon_ha : kNaN,
            withPolygon ? std::max(0.0, a.polygon_ha - a.valid_ha) : kNaN};
}

// Gives one line per area below the header; a result without areas gives the header alone.
QString abaUncertaintyAreaSummaryCsv(const tarvik_aba::UncertaintyResult& result)
{
    QString csv = QStringLiteral("area,valid_ha,cells,mean,spatial_sd,variance_of_mean,se,se_percent,lower,upper,"
                                 "total,total_se,polygon_ha,unmapped_ha\n");
    for (const tarvik_aba::StandSummary& s : result.stands) {
        // A polygon area of 0 means that the area has no polygon, so its last two fields stay
        // empty. With a polygon of 12.5 ha and 12.0 ha valid, unmapped_ha is 0.5; a valid area
        // larger than the polygon gives 0, not a negative number.
        const std::vector<double> values = abaUncertaintyAreaNumbers(s, s.polygon_ha > 0.0);
        csv += csvQuoted(qs(s.name));
        for (const double v : values)
            csv += QLatin1Char(',') + csvNumber(v);
        csv += QLatin1Char('\n');
    }
    return csv;
}

// Combines the request, which says what was asked for, with the result, which says what was done;
// requested and successful replicates are therefore separate entries. QJsonObject keeps its keys
// sorted, so the order of the inserts does not affect the output.
QJsonObject abaUncertaintyMethodRecord(const AbaUncertaintyExport& e)
{
    const tarvik_aba::UncertaintyOptions& q = e.request;
    // An empty result stands in when there is none, so the record can still be built from the
    // request and the code below needs no null checks.
    static const tarvik_aba::UncertaintyResult none;
    const tarvik_aba::UncertaintyResult& r = e.result != nullptr ? *e.result : none;
    const std::size_t area = areaOf(e);
    QJsonObject o;
    o.insert(QStringLiteral("area_interval"), qs(r.area_interval));
    o.insert(QStringLiteral("assumptions"), qs(r.assumptions));
    o.insert(QStringLiteral("boundary_cells"),
             QStringLiteral("Maps show intersecting cells in full; summary weights use fractional polygon "
                            "intersections. No raster reprojection is performed."));
    o.insert(QStringLiteral("boundary_fill"), e.boundaries.fill.name(QColor::HexRgb));
    o.insert(QStringLiteral("boundary_outline"), e.boundaries.outline.name(QColor::HexRgb));
    o.insert(QStringLiteral("boundary_transparency_percent"), e.boundaries.transparencyPercent);
    o.insert(QStringLiteral("boundary_width"), e.boundaries.width);
    o.insert(QStringLiteral("cluster_column"), qs(q.cluster_column));
    o.insert(QStringLiteral("confidence"), q.confidence);
    o.insert(QStringLiteral("coverage_report"), qs(r.coverage_report));
    o.insert(QStringLiteral("crs"), qs(q.crs));
    o.insert(QStringLiteral("density_per_hectare"), q.density_per_hectare);
    o.insert(QStringLiteral("estimand"), qs(r.estimand));
    o.insert(QStringLiteral("extrapolation"),
             QStringLiteral("1 if any predictor is outside its individual training range; 0 otherwise. Joint "
                            "predictor support is not tested."));
    o.insert(QStringLiteral("failed_replicates"), r.failed_replicates);
    o.insert(QStringLiteral("grid_files"), stringArray(e.gridFiles));
    o.insert(QStringLiteral("independent_stand_summaries"), q.independent_stand_summaries);
    o.insert(QStringLiteral("log_response"), q.log_response);
    o.insert(QStringLiteral("method"), qs(r.method));
    o.insert(QStringLiteral("model"), e.modelLabel);
    // Without a fitted mapping model the keys "parameters", "predictors" and "response" are
    // absent, not empty, so a reader has to allow for that.
    if (e.mappingModel && e.mappingModel->fit) {
        const tarvik_aba::FitReport& fit = *e.mappingModel->fit;
        o.insert(QStringLiteral("parameters"), modelParameters(fit.spec));
        QStringList predictors;
        for (const std::string& name : fit.predictors)
            predictors << qs(name);
        o.insert(QStringLiteral("predictors"), stringArray(predictors));
        o.insert(QStringLiteral("response"), qs(fit.response));
    }
    o.insert(QStringLiteral("pixel_interval"), qs(r.pixel_interval));
    o.insert(QStringLiteral("polygon_crs_override"), qs(q.polygon_crs_override));
    o.insert(QStringLiteral("polygon_id"), qs(q.polygon_id));
    o.insert(QStringLiteral("polygon_layer"), qs(q.polygon_layer));
    // Names the area shown in the rasters, chosen by the same areaOf() index as the export uses.
    // An index past the last stand gives an empty name.
    o.insert(QStringLiteral("raster_area"), area < r.stands.size() ? qs(r.stands[area].name) : QString());
    o.insert(QStringLiteral("repeated_polygon_ha"), r.repeated_polygon_ha);
    o.insert(QStringLiteral("replicates_requested"), q.replicates);
    o.insert(QStringLiteral("sampling_units"), r.sampling_units);
    o.insert(QStringLiteral("seed"), q.seed);
    o.insert(QStringLiteral("stand_column"), qs(q.stand_column));
    // The path goes through its wide form, so characters outside the local 8-bit code page survive
    // on Windows.
    o.insert(QStringLiteral("stand_file"), QString::fromStdWString(q.stand_file.wstring()));
    o.insert(QStringLiteral("stand_source"), q.stand_source);
    o.insert(QStringLiteral("successful_replicates"), r.successful_replicates);
    o.insert(QStringLiteral("training_plots"), r.training_plots);
    o.insert(QStringLiteral("version"), QStringLiteral("1.8.71"));
    o.insert(QStringLiteral("x_column"), qs(q.x_column));
    o.insert(QStringLiteral("y_column"), qs(q.y_column));
    return o;
}

QString abaUncertaintyCleanAreaName(const QString& areaName)
{
    // The "+" makes a whole run of other characters one underscore: "Stand 4 / b" becomes
    // "Stand_4_b". Letters outside A-Z and a-z are replaced as well. The expression is static, so
    // it is compiled once.
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_.-]+"));
    QString cleaned = areaName;
    cleaned.replace(others, QStringLiteral("_"));
    return cleaned;
}

// The number is 1-based and padded to two digits, so index 0 with "North stand" gives
// "01_North_stand" and index 99 starts with "100_". It also keeps folders apart when two names
// clean to the same text.
QString abaUncertaintyAreaFolderName(int index, const QString& areaName)
{
    const QString cleaned = abaUncertaintyCleanAreaName(areaName);
    return QStringLiteral("%1_%2")
        .arg(index + 1, 2, 10, QLatin1Char('0'))
        .arg(cleaned.isEmpty() ? QStringLiteral("area") : cleaned);
}

// On success the message holds the path of the new folder, on failure the text to show, so the
// caller must look at the return value first.
bool abaExportUncertaintyFolder(const AbaUncertaintyExport& e, const QString& folder, QString& message)
{
    if (e.result == nullptr) {
        message = QStringLiteral("Calculate current uncertainty results first.");
        return false;
    }
    // The target itself is not created; only the new folder inside it is.
    if (!QFileInfo(folder).isDir()) {
        message = QStringLiteral("Output directory does not exist.");
        return false;
    }
    const QDir target(folder);
    const QString finalName =
        QStringLiteral("Uncertainty_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss_zzz"));
    // Removes itself with everything in it unless the export completes.
    QTemporaryDir staging(target.filePath(QStringLiteral(".uncertainty-XXXXXX")));
    // The staging folder lies inside the target, so the final rename stays on one volume and does
    // not have to copy files.
    if (!staging.isValid()) {
        message = QStringLiteral("Could not create the output directory.");
        return false;
    }
    const QDir work(staging.path());

    QFile csv(work.filePath(QStringLiteral("area_summary.csv")));
    if (!csv.open(QIODevice::WriteOnly | QIODevice::Text)) {
        message = csv.errorString();
        return false;
    }
    const QByteArray csvBytes = abaUncertaintyAreaSummaryCsv(*e.result).toUtf8();
    // Writes are buffered, so a full byte count alone does not show that the data reached the
    // file; flush() brings out errors such as a full disk.
    if (csv.write(csvBytes) != csvBytes.size() || !csv.flush()) {
        message = QStringLiteral("Could not write the complete summary CSV.");
        return false;
    }
    csv.close();
    // The error is read after close(), so a failure while closing also ends the export.
    if (csv.error() != QFileDevice::NoError) {
        message = QStringLiteral("Could not write the complete summary CSV.");
        return false;
    }

    const std::size_t area = areaOf(e);
    const QStringList& layers = abaUncertaintyLayerNames();
    for (int k = 0; k < layers.size(); ++k) {
        // The CSV covers all areas, but the rasters show only the selected one.
        const tarvik_aba::PredictedGrid layer = tarvik_aba::uncertainty_layer(*e.result, k, area);
        const QString path = work.filePath(layers[k] + QStringLiteral(".tif"));
        std::string error;
        // The file has to be complete before labelLayer() runs, because that function reopens it
        // from disk.
        if (!tarvik_aba::write_prediction_geotiff(layer, QFile::encodeName(path).toStdString(), e.request.crs,
                                                  error)) {
            message = qs(error);
            return false;
        }
        if (!labelLayer(path, layers[k], e)) {
            message = QStringLiteral("Could not write raster metadata.");
            return false;
        }
    }

    QFile json(work.filePath(QStringLiteral("method.json")));
    const QByteArray record = QJsonDocument(abaUncertaintyMethodRecord(e)).toJson(QJsonDocument::Indented);
    // The conditions run from left to right, so nothing is written to a file that failed to open,
    // and a short write counts as a failure.
    if (!json.open(QIODevice::WriteOnly) || json.write(record) != record.size() || !json.flush()) {
        message = QStringLiteral("Could not write method metadata.");
        return false;
    }
    // Closed before the rename, as Windows refuses to rename a folder while a file in it is open.
    json.close();

    // A rename onto an existing folder is refused, never merged: an export of
    // the same millisecond must not mix its files with the first one's.
    const QString finalPath = target.filePath(finalName);
    if (QFileInfo::exists(finalPath) || !QDir().rename(staging.path(), finalPath)) {
        message = QStringLiteral("Could not finalize export folder.");
        return false;
    }
    // Reached only after the rename. On the failure returns above, automatic removal is still on
    // and the destructor clears the partial files.
    staging.setAutoRemove(false);
    message = finalPath;
    return true;
}

} // namespace tarvik
