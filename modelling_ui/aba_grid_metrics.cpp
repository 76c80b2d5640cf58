/*
 * Turns a list of chosen files into one in-memory table of grid cells. The entry point sorts the
 * paths into tables and rasters by suffix, refuses a mixture and hands the list to one of two
 * importers. One appends the rows of tables with equal columns; the other checks each raster
 * against the first, holds the bands in memory and then writes them out cell by cell. Both fill a
 * local result, so the caller's table changes only once the whole import has succeeded. A separate
 * helper guesses the coordinate columns by name.
 */
#include "modelling_ui/aba_grid_metrics.h"

#include <QFileInfo>

#include <gdal_priv.h>

#include <cmath>
#include <vector>

#include "modelling/table_files.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "scene/project_crs.h"

namespace tarvik {

namespace {

// Decides by the last suffix alone, in any case, so "zmax.TIF" is a raster. Every other suffix, or
// none, sends the file to the table reader.
bool isRasterPath(const QString& path)
{
    static const QStringList suffixes = {QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("img"),
                                         QStringLiteral("asc"), QStringLiteral("bil"), QStringLiteral("vrt")};
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

// Writes six fixed decimals, never an exponent: 500010 becomes "500010.000000", and a magnitude
// below 0.0000005 is written as zero.
QString cellText(double value)
{
    // Always a decimal point, whatever the user's locale.
    return QString::number(value, 'f', 6);
}

// Takes the first file's columns as the reference and appends the rows of the others in path
// order. Rows are not compared, so a cell present in two files appears twice. On failure `result`
// may already hold earlier files.
bool mergeTables(const QStringList& paths, tarvik_aba::Table& result, QString& error)
{
    for (int i = 0; i < paths.size(); ++i) {
        std::vector<std::string> header;
        std::vector<TableTextRow> rows;
        std::string message;
        if (!tarvikReadTableFile(paths[i].toStdString(), header, rows, message)) {
            error = QString::fromStdString(message);
            return false;
        }
        tarvik_aba::Table table = tarvikToAbaTable(header, rows);
        if (i == 0) {
            result = std::move(table);
            continue;
        }
        // The names must match in the same order, because rows are appended by position without
        // any realignment.
        if (table.columns != result.columns) {
            error = QStringLiteral("'") + QFileInfo(paths[i]).fileName() +
                    QStringLiteral("' has different columns than the first file -- all grid metrics files must share "
                                   "the same columns to be merged.");
            return false;
        }
        result.rows.insert(result.rows.end(), std::make_move_iterator(table.rows.begin()),
                           std::make_move_iterator(table.rows.end()));
    }
    return true;
}

// Works in two passes: the first checks and reads each raster, the second turns the bands into
// rows. Holding the bands back is necessary because a later raster can still rule out a cell that
// was valid in all earlier ones.
bool importRasters(const QStringList& paths, tarvik_aba::Table& result, QString& error, QString& crs)
{
    int width = 0;
    int height = 0;
    double geo[6] = {};
    std::string firstProjection;
    QStringList names;
    std::vector<std::vector<float>> bands;
    std::vector<std::uint8_t> valid;
    for (int i = 0; i < paths.size(); ++i) {
        const QString& path = paths[i];
        const GdalDatasetCloser opened(
            GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        GDALDataset* dataset = GDALDataset::FromHandle(opened.get());
        if (!dataset) {
            error = QStringLiteral("Could not open raster: ") + path;
            return false;
        }
        double g[6] = {};
        const int w = dataset->GetRasterXSize();
        const int h = dataset->GetRasterYSize();
        if (dataset->GetGeoTransform(g) != CE_None || w < 1 || h < 1) {
            error = QStringLiteral("Raster has no valid georeferencing: ") + path;
            return false;
        }
        // The negated comparisons also refuse a NaN cell size, which a plain `<= 0` test would let
        // through.
        if (dataset->GetRasterCount() != 1 || std::fabs(g[2]) > 1e-12 || std::fabs(g[4]) > 1e-12 || !(g[1] > 0.0) ||
            !(g[5] < 0.0)) {
            error = QStringLiteral("Use north-up, single-band metric rasters with positive X spacing: ") + path;
            return false;
        }
        const char* projection = dataset->GetProjectionRef();
        if (i > 0 && !tarvikSameCrs(QString::fromStdString(firstProjection), QString::fromUtf8(projection))) {
            error = QStringLiteral("Metric rasters must use the same coordinate system: ") + path;
            return false;
        }
        // The file name without its last suffix becomes the column name, so "zmax.tif" from two
        // folders would give two equal columns. "x" and "y" are reserved for the cell centres.
        const QString name = QFileInfo(path).completeBaseName();
        if (name == QStringLiteral("x") || name == QStringLiteral("y") || names.contains(name)) {
            error = QStringLiteral("Each metric raster needs a unique name, excluding x and y: ") + path;
            return false;
        }
        // The first raster sets the reference grid; later ones must match its size, its origin
        // within 1e-6 and its cell size within 1e-9. The cell size limit is tighter because its
        // error adds up: 1e-9 over 10000 columns shifts the far edge by 1e-5.
        if (i == 0) {
            width = w;
            height = h;
            std::copy(g, g + 6, geo);
            firstProjection = projection ? projection : "";
            crs = QString::fromStdString(tarvikNormalizeCrsText(firstProjection));
            // Multiplied in 64 bits, since 50000 x 50000 cells already overflow a 32-bit int.
            // Checked before the mask and the band buffer are allocated.
            const std::uint64_t cells = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
            if (cells > kAbaMaxGridCells) {
                error = QStringLiteral("Raster grid is too large (%1 x %2 cells; at most %3): %4")
                            .arg(w)
                            .arg(h)
                            .arg(kAbaMaxGridCells)
                            .arg(path);
                return false;
            }
            // One flag per cell, shared by all rasters. It starts at 1 and is only ever cleared.
            valid.assign(static_cast<std::size_t>(cells), 1);
        } else if (w != width || h != height || std::fabs(g[0] - geo[0]) > 1e-6 || std::fabs(g[3] - geo[3]) > 1e-6 ||
                   std::fabs(g[1] - geo[1]) > 1e-9 || std::fabs(g[5] - geo[5]) > 1e-9) {
            error = QStringLiteral("Raster '") + QFileInfo(path).fileName() +
                    QStringLiteral("' does not share the same grid (size/origin/cell size) as the first raster.");
            return false;
        }
        GDALRasterBand* band = dataset->GetRasterBand(1);
        std::vector<float> values(valid.size());
        if (!band || band->RasterIO(GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float32, 0, 0) != CE_None) {
            error = QStringLiteral("Could not read raster band: ") + path;
            return false;
        }
        int hasNodata = 0;
        const double nodata = band->GetNoDataValue(&hasNodata);
        // A NaN nodata value needs no comparison, as the loop rejects non-finite cells anyway.
        const bool useNodata = hasNodata && std::isfinite(nodata);
        for (std::size_t c = 0; c < values.size(); ++c) {
            const double v = values[c];
            if (!std::isfinite(v) || (useNodata && std::fabs(v - nodata) <= 1e-6))
                valid[c] = 0;
        }
        names << name;
        bands.push_back(std::move(values));
    }

    result = tarvik_aba::Table();
    result.columns = {"x", "y"};
    for (const QString& name : names)
        result.columns.push_back(name.toStdString());
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Row-major index, matching the order in which RasterIO fills the buffer: with width
            // 100, row 2 and column 5 give cell 205.
            const std::size_t cell = static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + c;
            if (!valid[cell])
                continue;
            std::vector<std::string> row;
            row.reserve(result.columns.size());
            // The half-cell offsets move from the corner to the centre. With origin (500000,
            // 9000000) and cell size 20 by -20, the first cell gets x 500010 and y 8999990.
            row.push_back(cellText(geo[0] + (c + 0.5) * geo[1] + (r + 0.5) * geo[2]).toStdString());
            row.push_back(cellText(geo[3] + (c + 0.5) * geo[4] + (r + 0.5) * geo[5]).toStdString());
            for (const std::vector<float>& band : bands)
                row.push_back(cellText(static_cast<double>(band[cell])).toStdString());
            result.rows.push_back(std::move(row));
        }
    }
    if (result.rows.empty()) {
        error = QStringLiteral("No valid (non-nodata) cells found across the selected rasters.");
        return false;
    }
    return true;
}

} // namespace

// `crs` is emptied even when the import fails, whereas `table` is left as it was. `error` is
// written on failure only.
bool abaImportMetricFiles(const QStringList& paths, tarvik_aba::Table& table, QString& error, QString& crs)
{
    crs.clear();
    if (paths.isEmpty()) {
        error = QStringLiteral("No files selected.");
        return false;
    }
    QStringList rasters;
    QStringList tables;
    for (const QString& path : paths)
        (isRasterPath(path) ? rasters : tables) << path;
    if (!rasters.isEmpty() && !tables.isEmpty()) {
        error = QStringLiteral("Mix of table and raster files selected -- import one kind at a time.");
        return false;
    }
    tarvik::ensure_gdal_registered();
    tarvik_aba::Table result;
    QString rasterCrs;
    const bool ok = tables.isEmpty() ? importRasters(rasters, result, error, rasterCrs) : mergeTables(tables, result, error);
    if (!ok)
        return false;
    table = std::move(result);
    crs = rasterCrs;
    return true;
}

// The first match in column order wins, even over a later exact name: for "id", "Center_X", "x"
// the X guess is 1.
int abaGuessCentreColumn(const QStringList& columns, bool yAxis)
{
    const QString axis = yAxis ? QStringLiteral("y") : QStringLiteral("x");
    for (int i = 0; i < columns.size(); ++i) {
        const QString lower = columns[i].toLower();
        if (lower == axis || lower.contains(QStringLiteral("center_") + axis) || lower == QLatin1Char('c') + axis)
            return i;
    }
    return -1;
}

} // namespace tarvik
