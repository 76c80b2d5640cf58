/*
 * Works in two stages that meet at the cell files on disk. On the calling thread,
 * downloadEptCellsToLaz drives CellDownload, whose pump, finished and retryTimeout keep requests
 * moving inside processEvents; once no cell is missing it starts writeUsgs3depLaz on a worker
 * thread. Both threads share one Usgs3depCropJob: the atomics carry stop, progress and the error
 * flag while the worker runs, and the plain result fields are read after the join. Points go to a
 * part file that is renamed over the output at the end, so a failed or cancelled run leaves an
 * older output in place.
 */
#include "download/ept_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <ogr_spatialref.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "download/usgs3dep_web.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

constexpr int kMaxCellsInFlight = 8;
// Retries after the first attempt, so one cell is requested at most four times.
constexpr int kMaxRetries = 3;
constexpr int kCellTimeoutMs = 120000;
std::atomic<int> retryDelayUnitMs{1000};

const QString kCancelledText = QStringLiteral("cancelled; the cells already downloaded are kept to continue later");

// Record lengths of LAS point formats 0 to 10 without extra bytes, for example 30 for format 6 and
// 36 for format 7. The worker strips extra bytes from its points, so the header must state exactly
// these lengths.
std::uint16_t standardRecordLength(std::uint8_t format)
{
    static const std::uint16_t lengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return format <= 10 ? lengths[format] : 67;
}

double floorToThousand(double centre)
{
    return std::floor(centre / 1000.0) * 1000.0;
}

// Turns a coordinate into the integer a LAS record holds: 512345.678 with offset 512000 becomes
// 34568. The 0.01 must equal the scale set in the output header. The range test is written negated
// so that NaN fails it too; on false, out is left untouched.
bool toStored(double value, double offset, std::int32_t& out)
{
    const double scaled = std::round((value - offset) / 0.01);
    if (!(scaled >= std::numeric_limits<std::int32_t>::min() && scaled <= std::numeric_limits<std::int32_t>::max()))
        return false;
    out = static_cast<std::int32_t>(scaled);
    return true;
}

// The text is complete before the flag goes up, because the waiting thread reacts to the flag.
// Swapping the two lines would announce an error whose text is still being written.
void recordError(Usgs3depCropJob& job, std::string text)
{
    job.error = std::move(text);
    job.errorRecorded.store(true);
}

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

} // namespace

// Negative values count as zero, which makes a retry due as soon as the event loop runs again.
void usgs3depSetRetryDelayUnitMs(int milliseconds)
{
    retryDelayUnitMs.store(std::max(0, milliseconds));
}

std::vector<std::uint8_t> usgs3depWktRecordData(const std::string& wkt)
{
    std::vector<std::uint8_t> data(wkt.begin(), wkt.end());
    data.push_back(0);
    if (data.size() > 65535)
        data.resize(65535);
    return data;
}

// The rings form a union: one ring inside another does not cut a hole. An empty set means that no
// polygon limits the crop, so the box alone decides.
bool polygonsContain(const LonLatRings& polygons, double x, double y)
{
    if (polygons.empty())
        return true;
    for (const auto& ring : polygons)
        if (!ring.empty() && ringContains(ring, x, y))
            return true;
    return false;
}

bool polygonsToCrs(const LonLatRings& polygons, const QString& crs, LonLatRings& out)
{
    out.clear();
    if (polygons.empty())
        return true;
    // makeCrsTransform sets x/y axis order on both sides, so longitude goes in as x although
    // EPSG:4326 itself lists latitude first.
    CrsTransformPtr transform = makeCrsTransform(QStringLiteral("EPSG:4326"), crs);
    if (!transform)
        return false;
    for (const auto& ring : polygons) {
        std::vector<double> xs, ys;
        for (const QPointF& p : ring) {
            xs.push_back(p.x());
            ys.push_back(p.y());
        }
        // The whole ring is transformed in place in one call, and a ring that fails is skipped as
        // a whole rather than kept with some corners missing.
        if (xs.empty() || !transform->Transform(static_cast<int>(xs.size()), xs.data(), ys.data()))
            continue;
        std::vector<QPointF> moved;
        for (std::size_t i = 0; i < xs.size(); ++i)
            moved.emplace_back(xs[i], ys[i]);
        out.push_back(std::move(moved));
    }
    return true;
}

// Streams the cells one after another, holding the points of one cell in memory at a time. The
// outcome is left in the job: a fatal problem goes through recordError, a damaged cell goes into
// unreadable and the loop carries on, and success is set last. The caller owns the part file and
// removes or renames it after the join.
void writeUsgs3depLaz(Usgs3depCropJob& job)
{
    CrsTransformPtr transform =
        makeCrsTransform(QString::fromStdString(job.sourceCrs), QString::fromStdString(job.outputCrs));
    if (!transform) {
        recordError(job, "no transformation from the dataset CRS to " + job.outputCrs);
        return;
    }
    std::string wkt;
    {
        OGRSpatialReference srs;
        // The limitations option keeps SetFromUserInput from treating the CRS text as a file name
        // or a network address.
        srs.SetFromUserInput(job.outputCrs.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get());
        char* text = nullptr;
        if (srs.exportToWkt(&text) == OGRERR_NONE && text)
            wkt = text;
        // exportToWkt allocates the text with GDAL's allocator, so CPLFree has to release it, also
        // after a failed export.
        CPLFree(text);
    }
    las::LasWriter writer;
    if (job.cellPaths.empty())
        return;
    const auto& ob = job.outputBox;
    const auto& db = job.datasetBox;
    std::vector<las::LasPoint> kept;
    std::vector<double> xs, ys, zs, heights;
    std::vector<int> transformed;
    for (std::size_t cell = 0; cell < job.cellPaths.size(); ++cell) {
        // Stop is looked at between cells, so a cancel takes effect once the current cell is
        // finished.
        if (job.stop.load())
            break;
        las::LasReader reader;
        if (!reader.open_reader(job.cellPaths[cell])) {
            job.unreadable.push_back(cell);
            // An unreadable cell still counts as processed; otherwise the waiting thread would
            // never see its full count.
            job.processed.fetch_add(1);
            continue;
        }
        const las::LasHeader& in = reader.header();
        // The writer is opened at the first readable cell because the output header takes its
        // point format and identification fields from that cell.
        if (!writer.is_open()) {
            las::LasHeader header;
            header.version_major = 1;
            header.version_minor = 4;
            header.file_source_id = in.file_source_id;
            header.project_guid = in.project_guid;
            header.system_identifier = in.system_identifier;
            header.file_creation_day = in.file_creation_day;
            header.file_creation_year = in.file_creation_year;
            // LAZ marks compression in the top bits of the format byte; the mask leaves the plain
            // format number that standardRecordLength expects.
            header.point_data_format = in.point_data_format & 0x3f;
            header.point_data_record_length = standardRecordLength(header.point_data_format);
            header.scale_x = header.scale_y = header.scale_z = 0.01;
            header.offset_x = floorToThousand((ob[0] + ob[2]) / 2.0);
            header.offset_y = floorToThousand((ob[1] + ob[3]) / 2.0);
            header.offset_z = 0.0;
            // Bit 0 says how GPS times are to be read and is copied because the times are copied
            // unchanged. Bit 4, the 16, declares that the CRS is stored as WKT, which the record
            // added below supplies.
            header.global_encoding = static_cast<std::uint16_t>((in.global_encoding & 1u) | 16u);
            header.generating_software = "Tarvik 3DEP";
            writer.keep_generating_software();
            if (!writer.set_header(header) ||
                !writer.add_vlr("LASF_Projection", 2112, "OGC WKT", usgs3depWktRecordData(wkt))) {
                recordError(job, "the LAZ header could not be written");
                return;
            }
            if (!writer.open_writer(job.partPath, true)) {
                recordError(job, "the file could not be created: " + job.partPath);
                return;
            }
        }
        const std::uint64_t count = reader.point_count();
        kept.clear();
        xs.clear();
        ys.clear();
        zs.clear();
        bool readToEnd = true;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!reader.read_point()) {
                readToEnd = false;
                break;
            }
            const las::LasPoint& p = reader.point();
            // Records hold integers that make sense only with the scale and offset of their own
            // cell's header, so real coordinates are computed here, before the output header's
            // values come into play.
            const double x = p.x * in.scale_x + in.offset_x;
            const double y = p.y * in.scale_y + in.offset_y;
            const double z = p.z * in.scale_z + in.offset_z;
            // A cheap first cut in the dataset CRS, edges included, that spares far-off points the
            // transformation. The exact crop follows in the output CRS.
            if (x < db[0] || x > db[2] || y < db[1] || y > db[3])
                continue;
            kept.push_back(p);
            // The output record has the standard length, with no room for extra bytes.
            kept.back().extra_bytes.clear();
            xs.push_back(x);
            ys.push_back(y);
            zs.push_back(z);
        }
        reader.close_reader();
        // Points read before the damage still pass through the loop below, but the entry in
        // unreadable makes the caller throw the part file away.
        if (!readToEnd)
            job.unreadable.push_back(cell);
        if (!kept.empty()) {
            // Heights stay as the cells store them: the output CRS is
            // horizontal, and a datum shift of z would move every point.
            heights = zs;
            // One flag per point, so a point that cannot be transformed drops out alone without
            // costing the rest of the cell.
            transformed.assign(kept.size(), 0);
            transform->Transform(static_cast<int>(kept.size()), xs.data(), ys.data(), zs.data(), nullptr,
                                 transformed.data());
            for (std::size_t i = 0; i < kept.size(); ++i) {
                const double x = xs[i], y = ys[i];
                if (!transformed[i] || !std::isfinite(x) || !std::isfinite(y))
                    continue;
                if (x < ob[0] || y < ob[1])
                    continue;
                // With halfOpen, neighbouring boxes share no point: for boxes 0 to 1000 and 1000
                // to 2000, x = 1000 goes to the second one only, since west and south edges are
                // kept.
                if (job.halfOpen ? (x >= ob[2] || y >= ob[3]) : (x > ob[2] || y > ob[3]))
                    continue;
                if (!polygonsContain(job.polygons, x, y))
                    continue;
                if (job.mask && job.mask->covers(x, y))
                    continue;
                // The copy keeps the point's other attributes; x, y and z are then stored anew
                // against the output header's offsets and scale.
                las::LasPoint out = kept[i];
                const las::LasHeader& h = writer.header();
                if (!toStored(x, h.offset_x, out.x) || !toStored(y, h.offset_y, out.y) ||
                    !toStored(heights[i], h.offset_z, out.z)) {
                    recordError(job, "a point could not be written");
                    // The break leaves just the point loop. Raising stop ends the cell loop as
                    // well and makes the code below discard the file.
                    job.stop.store(true);
                    break;
                }
                writer.set_point(out);
                if (!writer.update_inventory() || !writer.write_point()) {
                    recordError(job, "a point could not be written");
                    job.stop.store(true);
                    break;
                }
                ++job.pointsWritten;
            }
        }
        job.processed.fetch_add(1);
    }
    if (writer.is_open()) {
        if (!job.errorRecorded.load() && job.pointsWritten > 0 && !job.stop.load()) {
            if (!writer.close_writer()) {
                recordError(job, las::with_writer_error("the file could not be created: " + job.partPath, writer));
                return;
            }
        } else {
            writer.discard();
        }
        // Checked again after closing, since the calling thread may raise stop while the file is
        // being finished.
        job.success = !job.errorRecorded.load() && job.pointsWritten > 0 && !job.stop.load();
    }
}

namespace {

// The state of one cell download; everything here lives on the calling
// thread and changes only inside its event processing.
struct CellDownload {
    const EptDownloadJob& job;
    const std::function<bool()>& cancelled;
    QNetworkAccessManager manager;
    // Receiver of the reply connections and retry timers. It is declared after manager and so
    // destroyed before it, which means that replies torn down with the manager can no longer call
    // back into this object.
    QObject context;
    std::vector<QString> paths;
    // Indexed like paths, attempts and job.cells; false once the cell's file is on disk.
    std::vector<bool> toFetch;
    std::vector<int> attempts;
    std::deque<std::size_t> retryQueue;
    std::size_t nextFirstPass = 0;
    // Open requests plus cells waiting for their retry timer. The wait in downloadEptCellsToLaz
    // ends when this reaches zero, so each increment needs exactly one matching decrement.
    int inFlight = 0;
    // Includes cells found on disk from an earlier run, whereas bytes counts what this run
    // fetched.
    std::size_t done = 0;
    qint64 bytes = 0;
    QString firstError;

    CellDownload(const EptDownloadJob& j, const std::function<bool()>& c) : job(j), cancelled(c) {}

    bool isCancelled() const { return cancelled && cancelled(); }

    // Fills the free slots. New cells go first and failed ones wait until the first pass is
    // through, so a few bad cells do not hold up the others. A cell already on disk is passed over
    // without taking a slot.
    void pump()
    {
        while (inFlight < kMaxCellsInFlight) {
            std::size_t i = 0;
            if (nextFirstPass < paths.size()) {
                i = nextFirstPass++;
            } else if (!retryQueue.empty()) {
                i = retryQueue.front();
                retryQueue.pop_front();
            } else {
                return;
            }
            if (!toFetch[i])
                continue;
            ++inFlight;
            const QUrl url(job.baseUrl + QStringLiteral("ept-data/") + job.cells[i].first + QStringLiteral(".laz"));
            QNetworkReply* reply = manager.get(usgs3depRequest(url, kCellTimeoutMs));
            QObject::connect(reply, &QNetworkReply::finished, &context, [this, reply, i] { finished(reply, i); });
        }
    }

    // Gives back the request's slot, then stores the cell, schedules a retry or gives the cell up,
    // and refills the slots. Aborted requests end here too; because isCancelled is then true, they
    // are neither retried nor replaced.
    void finished(QNetworkReply* reply, std::size_t i)
    {
        --inFlight;
        // An aborted reply is already closed, and reading from a closed device would only produce
        // a warning.
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        if (reply->error() != QNetworkReply::NoError || body.isEmpty()) {
            const int count = ++attempts[i];
            // Failures 1 to 3 wait one, two and three delay units; the fourth falls through and
            // leaves the cell missing.
            if (count <= kMaxRetries && !isCancelled()) {
                // The reply is still emitting its signal here, so it is deleted later by the event
                // loop instead of at once.
                reply->deleteLater();
                ++inFlight; // the wait counts as a request
                QTimer::singleShot(count * retryDelayUnitMs.load(), &context, [this, i] { retryTimeout(i); });
                return;
            }
            if (firstError.isEmpty())
                firstError = usgs3depFriendlyError(reply->error() != QNetworkReply::NoError
                                                       ? reply->errorString()
                                                       : QStringLiteral("empty answer for ") + reply->url().toString());
            reply->deleteLater();
        } else {
            reply->deleteLater();
            std::string writeError;
            // A later run takes a non-empty file as a finished cell, so a cell must not appear
            // under its final name before it is whole. A failed write is not retried; the cell
            // stays uncounted and the total check reports it.
            if (write_file_atomically(localPath(paths[i]), std::string_view(body.constData(), body.size()),
                                      &writeError)) {
                ++done;
                bytes += body.size();
                toFetch[i] = false;
            } else if (firstError.isEmpty()) {
                firstError = QString::fromStdString(writeError);
            }
        }
        if (!isCancelled())
            pump();
    }

    // Releases the slot held during the wait before queueing the cell, so that pump has room to
    // send it. After a cancel the slot is merely released, which lets the outer wait end.
    void retryTimeout(std::size_t i)
    {
        --inFlight;
        retryQueue.push_back(i);
        if (!isCancelled())
            pump();
    }
};

} // namespace

// Blocks its caller but keeps handling the calling thread's events, so other slots, including the
// user interface's, can run during the call. Progress runs from 0 to 0.8 for the download and from
// there to 1 for the crop. The cell files stay in place after success; removing them is up to the
// caller.
bool downloadEptCellsToLaz(const EptDownloadJob& job, quint64& pointsWritten, quint64& cellsAlready, QString* error,
                           const std::function<bool()>& cancelled,
                           const std::function<void(double fraction, const QString& text)>& progress)
{
    pointsWritten = 0;
    cellsAlready = 0;
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const auto report = [&](double fraction, const QString& text) {
        if (progress)
            progress(fraction, text);
    };
    if (job.cells.empty())
        return fail(usgs3depNoPointsReason);
    // The keys become parts of file names and URLs. The pattern admits no slash or dot, so a key
    // cannot lead out of the cells folder.
    for (const auto& cell : job.cells)
        if (!eptIsOctreeKey(cell.first))
            return fail(QStringLiteral("the octree key \"%1\" is not valid").arg(cell.first));
    QDir().mkpath(job.cellsFolder);
    QDir().mkpath(QFileInfo(job.outputFile).absolutePath());

    CellDownload download(job, cancelled);
    const std::size_t total = job.cells.size();
    download.paths.reserve(total);
    download.toFetch.assign(total, true);
    download.attempts.assign(total, 0);
    for (std::size_t i = 0; i < total; ++i) {
        download.paths.push_back(QDir(job.cellsFolder).filePath(job.cells[i].first + QStringLiteral(".laz")));
        const QFileInfo info(download.paths.back());
        // An empty file does not count as a finished cell and is fetched again.
        if (info.exists() && info.size() != 0) {
            download.toFetch[i] = false;
            ++download.done;
            ++cellsAlready;
        }
    }
    download.pump();
    while (download.inFlight > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        const QString already =
            cellsAlready > 0 ? QStringLiteral(", %1 already downloaded").arg(cellsAlready) : QString();
        // With 50 of 200 cells done this gives 0.2, a quarter of the download's share.
        report(0.8 * static_cast<double>(download.done) / static_cast<double>(total),
               QStringLiteral("%1: %2 of %3 octree cells (%4 MB)%5")
                   .arg(job.name, QString::number(download.done), QString::number(total),
                        QString::number(static_cast<double>(download.bytes) / 1e6, 'f', 1), already));
        // The loop goes on after aborting until the handlers have brought inFlight to zero. Retry
        // timers are not aborted; they run out, and retryTimeout then sends nothing new.
        if (download.isCancelled()) {
            const QList<QNetworkReply*> open = download.manager.findChildren<QNetworkReply*>();
            for (QNetworkReply* reply : open)
                if (reply->isRunning())
                    reply->abort();
        }
        QThread::msleep(10);
    }
    if (download.isCancelled())
        return fail(kCancelledText);
    if (download.done < total)
        return fail(QStringLiteral("%1 of %2 octree cells could not be downloaded: %3")
                        .arg(static_cast<qulonglong>(total - download.done))
                        .arg(static_cast<qulonglong>(total))
                        .arg(download.firstError));

    const QFileInfo output(job.outputFile);
    // completeBaseName drops just the last suffix, which matters because the names contain
    // decimals: "a_40.1234.laz" becomes "a_40.1234_part.laz". The part file shares the output's
    // folder, so the rename stays within one file system.
    const QString partPath = output.absoluteDir().filePath(output.completeBaseName() + QStringLiteral("_part.laz"));
    // The worker holds a reference to this object, so it must outlive the thread; the join below
    // comes before any return once the thread runs.
    Usgs3depCropJob crop;
    crop.sourceCrs = job.meta.srs.toStdString();
    crop.outputCrs = job.outputCrs.toStdString();
    for (const QString& path : download.paths)
        crop.cellPaths.push_back(path.toStdString());
    crop.outputBox = job.outputBox;
    crop.datasetBox = job.datasetBox;
    crop.partPath = partPath.toStdString();
    crop.halfOpen = job.halfOpen;
    crop.polygons = job.polygons;
    crop.mask = job.mask;

    std::thread worker;
    try {
        worker = std::thread([&crop] { writeUsgs3depLaz(crop); });
    } catch (const std::system_error& e) {
        QFile::remove(partPath);
        return fail(QStringLiteral("the crop worker could not be started: ") + QString::fromLocal8Bit(e.what()));
    }
    const int cellCount = static_cast<int>(total);
    // The stop and error flags are needed beside the count, because a worker that ends early never
    // reaches it.
    while (crop.processed.load() < cellCount && !crop.stop.load() && !crop.errorRecorded.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        report(0.8 + 0.2 * crop.processed.load() / static_cast<double>(cellCount),
               QStringLiteral("%1: cropping and reprojecting to %2 (%3 of %4 cells)")
                   .arg(job.name, job.outputCrs, QString::number(crop.processed.load()),
                        QString::number(cellCount)));
        if (download.isCancelled())
            crop.stop.store(true);
        QThread::msleep(20);
    }
    // From here on the worker's plain fields can be read without a lock.
    worker.join();

    // Cancellation is tested first: a stopped worker has no success and no error text, and would
    // otherwise be reported as having found no points.
    if (download.isCancelled()) {
        QFile::remove(partPath);
        return fail(kCancelledText);
    }
    if (!crop.unreadable.empty()) {
        // A damaged cell must not read as "no points": drop the cell files so
        // that the next run fetches them again, and report the failure.
        QFile::remove(partPath);
        for (std::size_t i : crop.unreadable)
            QFile::remove(download.paths[i]);
        return fail(QStringLiteral("%1 of %2 octree cells could not be read")
                        .arg(static_cast<qulonglong>(crop.unreadable.size()))
                        .arg(static_cast<qulonglong>(total)));
    }
    if (crop.success) {
        // rename(2) replaces the older output in one step; when it fails both
        // the older output and the new part file stay.
        std::error_code ec;
        std::filesystem::rename(localPath(partPath), localPath(job.outputFile), ec);
        if (ec)
            return fail(QStringLiteral("the file could not be renamed to ") + QDir::toNativeSeparators(job.outputFile));
        pointsWritten = crop.pointsWritten;
        return true;
    }
    QFile::remove(partPath);
    // Neither success nor an error text means that the cells were read and no point survived the
    // crop.
    return fail(crop.error.empty() ? usgs3depNoPointsReason : QString::fromStdString(crop.error));
}

// Recognises the bucket in both S3 address styles: as the first folder of the path behind the
// regional host, or as the start of the host name. For another address the user name and password
// are removed before it is put in the text.
QString usgs3depDataOriginLine(const QString& url)
{
    const QString head = QStringLiteral("Data: U.S. Geological Survey 3D Elevation Program (3DEP), public domain, ");
    const QUrl address(url.trimmed());
    const bool bucket = address.host().compare(QLatin1String("s3-us-west-2.amazonaws.com"), Qt::CaseInsensitive) == 0
                            ? address.path().startsWith(QLatin1String("/usgs-lidar-public/"))
                            : address.host().startsWith(QLatin1String("usgs-lidar-public.s3"), Qt::CaseInsensitive);
    if (bucket)
        return head + QStringLiteral("from the usgs-lidar-public bucket on AWS.");
    return head + QStringLiteral("read from ") + address.toDisplayString(QUrl::RemoveUserInfo) + QLatin1Char('.');
}

} // namespace tarvik
