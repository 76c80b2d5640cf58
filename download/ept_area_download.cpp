/*
 * Fetches the points of one longitude/latitude area from an octree dataset into a single LAZ file,
 * with a text summary beside it. The file name is derived from the project and the area, so an
 * existing file ends the work before any request. Otherwise the metadata gives the dataset's CRS,
 * the area is converted to that CRS and to the output CRS, the index is listed, a depth is chosen
 * and the cells are downloaded. A failed step returns false and leaves the cells folder in place;
 * it is removed only after success, so a later attempt can continue.
 */
#include "download/ept_area_download.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <string>

#include "download/ept_download.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"

namespace tarvik {

QString usgs3depAreaFileName(const QString& project, const std::array<double, 4>& area, bool polygons)
{
    const auto d4 = [](double v) { return QString::number(v, 'f', 4); };
    // Four decimals of a degree are about 11 m of latitude, and areas equal to that precision
    // share a name, for example Test_-123.1500_46.9800_-123.0800_47.0200.laz. All values go into
    // one arg() call, so a percent sign in the project name is not taken for a placeholder.
    return QStringLiteral("%1_%2_%3_%4_%5%6.laz")
        .arg(project, d4(area[0]), d4(area[1]), d4(area[2]), d4(area[3]),
             polygons ? QStringLiteral("_polygons") : QString());
}

// The area is west, south, east, north in degrees; a spacing of zero or less means all points.
// outFile is set only when the result is true.
bool downloadUsgsEpt(QNetworkAccessManager& manager, const Usgs3depTile& entry, const std::array<double, 4>& area,
                     double spacing, const QString& folder, const Usgs3depAreaSettings& settings, QString& outFile,
                     QString* error, const std::function<bool()>& cancelled,
                     const std::function<void(double, const QString&)>& progress)
{
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    // A negative fraction marks a message for which no share of the work is known yet.
    const auto report = [&](double fraction, const QString& text) {
        if (progress)
            progress(fraction, text);
    };
    // The project name comes from a downloaded list: it names one folder
    // inside the download folder and nothing else.
    const QString project = usgs3depSafeName(entry.project, QStringLiteral("dataset"));
    const QString datasetFolder = QDir(folder).filePath(project);
    const QString name = usgs3depAreaFileName(project, area, !settings.areaPolygons.empty());
    const QString output = QDir(datasetFolder).filePath(name);
    if (!usgs3depPathInside(folder, output))
        return fail(QStringLiteral("The dataset name \"%1\" cannot be used as a folder name.").arg(entry.project));

    const QFileInfo existing(output);
    // An empty file does not count as a finished download and is fetched again.
    if (existing.isFile() && existing.size() >= 1) {
        outFile = output;
        report(1.0, entry.title + QStringLiteral(": already downloaded for this area"));
        return true;
    }

    EptDownloadJob job;
    // Keeps everything up to and including the last slash: data/set/ept.json becomes data/set/.
    // Without a slash the base is empty.
    job.baseUrl = entry.url.left(entry.url.lastIndexOf(QLatin1Char('/')) + 1);
    job.name = entry.title;
    QString metaError;
    if (!readEptMetadata(manager, job.baseUrl, job.meta, &metaError))
        return fail(metaError);
    if (job.meta.srsAssumed) {
        const QString assumed = entry.title + QStringLiteral(": its ept.json names no CRS; EPSG:3857 (Web Mercator, "
                                                             "what Entwine writes by default) is assumed.");
        write_log_line("WARNING", "USGS 3DEP: " + assumed.toStdString());
        report(-1.0, assumed);
    }
    // The same area is needed twice: in the dataset's CRS to find the cells, and in the output CRS
    // for the file to be written.
    if (!lonLatBoxToCrs(area, job.meta.srs, job.datasetBox))
        return fail(QStringLiteral("The area cannot be expressed in the dataset's CRS."));
    job.outputCrs = usgs3depOutputCrs(settings.projectCrs, area);
    if (!lonLatBoxToCrs(area, job.outputCrs, job.outputBox))
        return fail(QStringLiteral("The area cannot be expressed in ") + job.outputCrs + QLatin1Char('.'));
    if (!polygonsToCrs(settings.areaPolygons, job.outputCrs, job.polygons))
        return fail(QStringLiteral("The area polygons cannot be expressed in ") + job.outputCrs + QLatin1Char('.'));

    report(-1.0, QStringLiteral("Reading the index of ") + entry.title + QStringLiteral("..."));
    // The middle latitude stands for the whole area, 47.0 for 46.98 to 47.02. It matters because
    // Web Mercator stretches lengths with latitude, twofold at 60 degrees.
    const double latitude = (area[1] + area[3]) / 2.0;
    const int depth = job.meta.depthForSpacing(spacing, latitude);
    double estimate = 0.0;
    QString cellsError;
    const bool listed = eptCells(
        manager, job.baseUrl, job.meta, job.datasetBox, depth, job.cells, estimate, &cellsError, cancelled,
        [&](int pages, quint64 cells) {
            report(-1.0, QStringLiteral("Reading the index of %1 - %2 page(s) read, %3 cell(s) of points found")
                             .arg(entry.title, QString::number(pages), QString::number(cells)));
        });
    // An empty std::function must not be called, so it is tested first. A cancelled listing gets
    // its own text instead of cellsError.
    if (!listed)
        return fail(cancelled && cancelled()
                        ? QStringLiteral("cancelled; the cells already downloaded are kept to continue later")
                        : cellsError);
    if (job.cells.empty())
        return fail(QStringLiteral("The dataset has no points in this area."));
    // Has to follow the listing, because it works on the cells found and their estimate.
    eptChooseDepth(job.meta, job.datasetBox, spacing, latitude, job.cells, estimate);

    const QString cellsFolder = QDir(datasetFolder).filePath(QStringLiteral(".ept_cells"));
    job.cellsFolder = cellsFolder;
    job.outputFile = output;
    quint64 points = 0;
    quint64 already = 0;
    // The download gets the error pointer itself, so its own text is kept and fail() is not used
    // here.
    if (!downloadEptCellsToLaz(job, points, already, error, cancelled, progress))
        return false;
    outFile = output;

    const auto d6 = [](double v) { return QString::number(v, 'f', 6); };
    QString summary;
    summary += QStringLiteral("Dataset: ") + entry.title + QLatin1Char('\n');
    summary += QStringLiteral("Source: ") + entry.url + QLatin1Char('\n');
    if (!job.polygons.empty())
        summary += QStringLiteral("Area: the polygons of ") + settings.areaName + QLatin1Char('\n');
    summary += QStringLiteral("Area extent (WGS84): W %1 S %2 E %3 N %4\n")
                   .arg(d6(area[0]), d6(area[1]), d6(area[2]), d6(area[3]));
    summary += QStringLiteral("Output CRS: ") + job.outputCrs + QLatin1Char('\n');
    summary += QStringLiteral("Density: ") +
               (spacing > 0.0 ? QStringLiteral("reduced, point spacing about %1 m").arg(QString::number(spacing, 'f', 2))
                              : QStringLiteral("all points")) +
               QLatin1Char('\n');
    summary += QStringLiteral("Octree cells: %1 (%2 from an earlier download)\n")
                   .arg(QString::number(job.cells.size()), QString::number(already));
    summary += QStringLiteral("Points written: ") + QString::number(points) + QLatin1Char('\n');
    // The first 19 characters hold the date and time down to the seconds.
    summary += QStringLiteral("Downloaded: ") + QDateTime::currentDateTime().toString(Qt::ISODate).left(19) +
               QLatin1Char('\n');
    summary += usgs3depDataOriginLine(entry.url) + QLatin1Char('\n');
    const QFileInfo outInfo(output);
    // completeBaseName() cuts just the last suffix. The coordinates contain dots, so baseName()
    // would stop inside the first one, at Test_-123.
    const QString summaryPath =
        outInfo.absoluteDir().filePath(outInfo.completeBaseName() + QStringLiteral("_3DEP_summary.txt"));
    const QByteArray summaryBytes = summary.toUtf8();
    std::string ignored;
    // The points are already on disk, so a summary that cannot be written does not fail the
    // download.
    write_file_atomically(summaryPath.toStdString(), std::string_view(summaryBytes.constData(), summaryBytes.size()),
                          &ignored);

    QDir(cellsFolder).removeRecursively();
    if (settings.appendLog)
        settings.appendLog(QStringLiteral("USGS 3DEP (AWS): %1 | %2 points in %3 | %4 octree cells | %5")
                               .arg(entry.title, QString::number(points), job.outputCrs,
                                    QString::number(job.cells.size()), QDir::toNativeSeparators(output)));
    report(1.0, QStringLiteral("%1: %2 points written").arg(entry.title, QString::number(points)));
    return true;
}

} // namespace tarvik
