/*
 * Converts two columns of a table to rasters, then proves the first raster against the table it
 * came from. readBack opens both files, uses the raster's geotransform to find the cell under each
 * table row and counts the rows whose value agrees. The run function turns those counts into
 * result lines; the second raster is only counted, not read.
 */
#include "selfcheck/csv_to_grid_check.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <gdal_priv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "raster_vector_ui/raster_tool_dialogs.h"

namespace tarvik {

namespace {

// Lets unique_ptr release a dataset through GDALClose, as GDAL requires, on every return path.
struct GdalCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};

// How the first raster agrees with the table.
struct ReadBack {
    // The defaults describe a failed read. An early return leaves `rows` at 0, which the caller
    // treats as a failure.
    bool geotransform = false;
    bool crs = false;
    int width = 0;
    int height = 0;
    double pixelWidth = 0.0;
    // Counts only the rows actually compared with a cell; `matched` is the part of them that
    // agreed.
    int rows = 0;
    int matched = 0;
};

// Walks the table once and reads a single pixel per row, so the rows may come in any order.
ReadBack readBack(const QString& tablePath, const QString& rasterPath)
{
    ReadBack result;
    QFile table(tablePath);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return result;
    QTextStream in(&table);
    // A plain split on commas: column names must match exactly, and a quoted field containing a
    // comma would shift the columns after it. A missing name gives -1.
    const QStringList header = in.readLine().split(QLatin1Char(','));
    const int xIndex = header.indexOf(QStringLiteral("center_x"));
    const int yIndex = header.indexOf(QStringLiteral("center_y"));
    const int zIndex = header.indexOf(QStringLiteral("zmean"));

    static std::once_flag registered;
    // Drivers must be registered before a dataset can be opened; once per process is enough.
    std::call_once(registered, [] { GDALAllRegister(); });
    const std::unique_ptr<GDALDataset, GdalCloser> raster(
        GDALDataset::Open(rasterPath.toStdString().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    std::array<double, 6> transform{};
    if (raster) {
        result.width = raster->GetRasterXSize();
        result.height = raster->GetRasterYSize();
        result.geotransform = raster->GetGeoTransform(transform.data()) == CE_None;
        const char* projection = raster->GetProjectionRef();
        // Looks for the code's digits anywhere in the projection text, after ruling out a null or
        // empty one.
        result.crs = projection && *projection && std::string(projection).find("26910") != std::string::npos;
        result.pixelWidth = result.geotransform ? transform[1] : 0.0;
    }
    // Without one of the three columns no row can be placed.
    if (!result.geotransform || xIndex < 0 || yIndex < 0 || zIndex < 0 || transform[1] == 0.0 || transform[5] == 0.0)
        return result;
    // A row needs more fields than the highest index used: with columns 0, 1 and 4, rows of fewer
    // than five fields are passed over.
    const int needed = std::max({xIndex, yIndex, zIndex});
    GDALRasterBand* band = raster->GetRasterBand(1);
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(QLatin1Char(','));
        if (fields.size() <= needed)
            continue;
        bool zRead = false;
        const double z = fields[zIndex].trimmed().toDouble(&zRead);
        // A row whose value is blank or not a number has nothing to compare, so it does not count
        // as a mismatch.
        if (!zRead)
            continue;
        const double x = fields[xIndex].trimmed().toDouble();
        const double y = fields[yIndex].trimmed().toDouble();
        // A cell centre lands halfway between whole numbers, so rounding down is stable. With an
        // origin of 500000 and 20 m cells, x = 500010 gives 0.5, column 0. For rows the height is
        // usually negative: from 4200000 with -20, y = 4199970 gives 1.5, row 1.
        const double column = std::floor((x - transform[0]) / transform[1]);
        const double row = std::floor((y - transform[3]) / transform[5]);
        // Written as a negated test so that NaN, which fails each comparison, is also turned away
        // before the casts to int.
        if (!(column >= 0 && row >= 0 && column < result.width && row < result.height))
            continue; // outside the raster: the cell cannot be read
        float cell = 0.0f;
        if (band->RasterIO(GF_Read, static_cast<int>(column), static_cast<int>(row), 1, 1, &cell, 1, 1, GDT_Float32,
                           0, 0) != CE_None)
            continue;
        ++result.rows;
        // The cell is read as a 32-bit float and the table value is a double, so they are rarely
        // equal: 12.3 comes back as about 12.3000002. The tolerance absorbs that.
        result.matched += std::fabs(static_cast<double>(cell) - z) < 0.001 ? 1 : 0;
    }
    return result;
}

} // namespace

bool tarvikRunCsvToGridCheck(TarvikMainWindow& window, const QString& tablePath, const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;

    QStringList written;
    QString error;
    const bool converted = tarvikConvertCsvToGrid(window, tablePath, QStringLiteral("center_x"),
                                                  QStringLiteral("center_y"),
                                                  {QStringLiteral("zmean"), QStringLiteral("canopy_cover_pct")}, 0.0,
                                                  QStringLiteral("EPSG:26910"), outputFolder, written, error);
    tarvikCheckResultLine(lines, passed, converted && written.size() == 2,
                          QStringLiteral("two rasters written (%1)%2")
                              .arg(written.size())
                              .arg(error.isEmpty() ? QString() : QStringLiteral(" - ") + error));
    if (converted && !written.isEmpty()) {
        // The first raster is compared with "zmean", so that column has to stay first in the list
        // passed to the conversion.
        const ReadBack back = readBack(tablePath, written.first());
        lines << QStringLiteral("INFO raster %1 x %2, cell %3 m")
                     .arg(back.width)
                     .arg(back.height)
                     .arg(QString::number(back.pixelWidth, 'g'));
        // Without the test for at least one row, an unreadable raster would pass as 0 of 0.
        tarvikCheckResultLine(lines, passed, back.rows > 0 && back.matched == back.rows,
                              QStringLiteral("every table value sits in its own raster cell (%1 of %2)")
                                  .arg(back.matched)
                                  .arg(back.rows));
        tarvikCheckResultLine(lines, passed, back.crs, QStringLiteral("the raster carries the chosen CRS (EPSG:26910)"));
    }
    lines << QStringLiteral("CSV TO GRID CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));

    // The verdict file is the check's product: one that cannot be written
    // fails the check.
    const QString resultPath = QDir(outputFolder).filePath(QStringLiteral("csv_to_grid_check.txt"));
    std::string writeError;
    // The folder is created first. If that fails the write is not attempted and `writeError` stays
    // empty, which is why the log line tests it.
    const bool saved = QDir().mkpath(outputFolder) &&
                       write_file_atomically(tarvikFsPath(resultPath),
                                             (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                                             &writeError);
    if (!saved)
        write_log_line("ERROR", "The CSV to Grid check could not write " + resultPath.toStdString() +
                                    (writeError.empty() ? std::string() : ": " + writeError));
    return passed && saved;
}

} // namespace tarvik
