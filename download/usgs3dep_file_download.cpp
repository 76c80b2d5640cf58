/*
 * Downloads a queue of tiles one at a time and checks that each result is a point cloud. step()
 * takes queue[next] and either hands a cloud entry to a hook or starts a request, whose signals
 * then drive onHeaders, onData and onFinished. An entry ends by advancing `next` and posting
 * another step; a dropped connection posts a step without advancing, so the same file continues
 * from its ".part". The handlers share the reply, the part file and the counters, which works
 * because only one request runs at a time. endRun reports the outcome when the queue is used up or
 * `stop` is set.
 */
#include "download/usgs3dep_file_download.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "download/usgs3dep_web.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/atomic_file.h"

namespace tarvik {
namespace {

std::filesystem::path fsPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

QString mb(double bytes)
{
    return QString::number(bytes / 1e6, 'f', 1);
}

// Errors after which asking for the rest of the same file makes sense. Others, such as a missing
// file, end the entry without another attempt.
bool resumableError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
        return true;
    default:
        return false;
    }
}

// Only chooses the wording of a failure. A time-out is in both lists and gets here once the
// attempts are used up.
bool unreachableError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return true;
    default:
        return false;
    }
}

// The decimal number after the last "/" of a Content-Range value, -1 when
// there is none.
qint64 contentRangeTotal(const QByteArray& value)
{
    const qsizetype slash = value.lastIndexOf('/');
    if (slash < 1)
        return -1;
    bool ok = false;
    const qint64 total = value.mid(slash + 1).trimmed().toLongLong(&ok);
    return ok ? total : -1;
}

// The first byte of a Content-Range value "bytes <first>-<last>/<total>".
qint64 contentRangeStart(const QByteArray& value)
{
    QByteArray text = value.trimmed();
    if (text.startsWith("bytes"))
        text = text.mid(5).trimmed();
    const qsizetype dash = text.indexOf('-');
    if (dash < 1)
        return -1;
    bool ok = false;
    const qint64 start = text.left(dash).toLongLong(&ok);
    return ok ? start : -1;
}

} // namespace

// Nothing smaller than GB is used: 2e8 bytes read "0.2 GB", 1.5e12 bytes "1.5 TB".
QString usgs3depSizeText(double bytes)
{
    if (bytes >= 1e12)
        return QString::number(bytes / 1e12, 'f', 1) + QStringLiteral(" TB");
    return QString::number(bytes / 1e9, 'f', 1) + QStringLiteral(" GB");
}

// Folder and file name are made from texts of the entry, so the joined path must still prove to
// lie inside `folder`. An empty result means that it does not, and step() ends the entry as a
// failure.
QString Usgs3depFileRun::finalPathOf(const Usgs3depTile& entry, const QString& folder)
{
    const QString entryFolder = QDir(folder).filePath(usgs3depSafeName(entry.project, QStringLiteral("dataset")));
    const QString path =
        QDir(entryFolder).filePath(usgs3depSafeName(usgs3depFileNameFromUrl(entry.url), QStringLiteral("tile.laz")));
    return usgs3depPathInside(folder, path) ? path : QString();
}

// The header test comes first because it is cheaper and turns down a file without points, for
// which there is no last point to seek.
bool Usgs3depFileRun::lasFileUsable(const QString& path)
{
    LasHeaderInfo info;
    std::string error;
    if (!read_las_header_cached(fsPath(path), info, error) || info.point_count < 1)
        return false;
    // The header alone does not tell a LAZ cut short: its last point must read.
    las::LasReader reader;
    return reader.open_reader(fsPath(path)) && reader.seek_point(reader.point_count() - 1) && reader.read_point();
}

// `entries` is borrowed, not copied: the vector must outlive the run and must not shrink, since
// the handlers index it without a check. The object must already be owned by a shared_ptr, or
// shared_from_this() throws in scheduleStep().
void Usgs3depFileRun::start(std::vector<Usgs3depTile>* entries, std::vector<quint64> queueIn, const QString& folder,
                            Usgs3depFileRunHooks hooks)
{
    entries_ = entries;
    folder_ = folder;
    hooks_ = std::move(hooks);
    queue = std::move(queueIn);
    next = 0;
    bytesDone = 0;
    bytesListed = 0;
    // Unknown (negative) sizes count as 0, and indices past the list are left out, as step()
    // passes over them too.
    for (quint64 index : queue)
        if (index < entries_->size())
            bytesListed += std::max<qint64>(0, (*entries_)[static_cast<std::size_t>(index)].sizeBytes);
    files.clear();
    failures.clear();
    stop = false;
    attempts = 0;
    running_ = true;
    // Runs at once, so hooks can be called before start() returns; an empty queue even reaches
    // `finished` here.
    step();
}

// `stop` must be set before abort(), because that makes the reply emit finished, and onFinished
// would otherwise take the abort for a time-out and try again. Between two files there is no
// reply, and the step already posted sees the flag.
void Usgs3depFileRun::cancel()
{
    stop = true;
    if (reply)
        reply->abort();
}

// Going through the event loop keeps the call stack flat over a long queue and lets other events
// in between. The captured pointer keeps the run alive until the timer fires.
void Usgs3depFileRun::scheduleStep(int delayMs)
{
    auto self = shared_from_this();
    QTimer::singleShot(delayMs, &network, [self] { self->step(); });
}

// States sent from here: 1 in progress, 2 done, 3 failed, and 0 for an entry put back after a
// cancel.
void Usgs3depFileRun::report(quint64 index, int state, double fraction)
{
    if (hooks_.entryProgress)
        hooks_.entryProgress(index, state, fraction);
}

// `files` also holds tiles that were complete on disk before the run, so the number called
// downloaded includes them.
void Usgs3depFileRun::endRun()
{
    running_ = false;
    QString text = QStringLiteral("%1 tile(s) downloaded").arg(files.size());
    if (!failures.isEmpty())
        text += QStringLiteral(", %1 failed").arg(failures.size());
    if (stop)
        text += QStringLiteral(" - cancelled; click Download selected to continue where it stopped");
    text += QLatin1Char('.');
    if (hooks_.status)
        hooks_.status(text);
    if (hooks_.log)
        hooks_.log(QStringLiteral("USGS 3DEP: ") + text +
                   (failures.isEmpty() ? QString() : QStringLiteral(" | ") + failures.join(QStringLiteral("; "))));
    if (hooks_.finished)
        hooks_.finished(files, stop);
}

void Usgs3depFileRun::step()
{
    if (!running_)
        return;
    if (stop || next >= queue.size()) {
        endRun();
        return;
    }
    const quint64 index = queue[next];
    // Passed over silently: the index names no entry that a failure could be reported for.
    if (index >= entries_->size()) {
        ++next;
        scheduleStep(0);
        return;
    }
    const Usgs3depTile entry = (*entries_)[static_cast<std::size_t>(index)];
    if (entry.cloud) {
        QString outFile, error;
        bool ok = false;
        // The hook does its work within this call. The two callbacks hold a plain `this`, so the
        // hook must not keep them after it returns.
        if (hooks_.downloadEpt) {
            const auto cancelled = [this] { return stop; };
            const auto progress = [this](double fraction, const QString& text) {
                // The bar counts in thousandths, so 0.5 becomes 500; a negative fraction is passed
                // on as -1.
                if (hooks_.progressBar)
                    hooks_.progressBar(fraction < 0.0 ? -1 : static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000.0));
                if (hooks_.status)
                    hooks_.status(text);
            };
            ok = hooks_.downloadEpt(entry, folder_, outFile, &error, cancelled, progress);
        } else {
            error = QStringLiteral("no extraction is available");
        }
        // An extraction that ends because of a cancel is not listed as a failure.
        if (ok)
            files.append(outFile);
        else if (!stop)
            failures.append(entry.title + QStringLiteral(" (") + error + QLatin1Char(')'));
        ++next;
        scheduleStep(0);
        return;
    }

    finalPath_ = finalPathOf(entry, folder_);
    const QString name = QFileInfo(finalPath_).fileName();
    if (finalPath_.isEmpty()) {
        finishFile(false, QStringLiteral("the file name leaves the download folder"));
        return;
    }
    QDir().mkpath(QFileInfo(finalPath_).absolutePath());
    report(index, 1, entry.progress);
    const QFileInfo finalInfo(finalPath_);
    // A file already there is complete when it has the listed size or reads
    // as a whole point cloud; without a listed size only the second test
    // tells (a download cut short leaves a file of some size too).
    if (finalInfo.isFile() &&
        ((entry.sizeBytes > 0 && finalInfo.size() == entry.sizeBytes) || lasFileUsable(finalPath_))) {
        // Counted as if just downloaded, because bytesListed includes this file as well.
        bytesDone += finalInfo.size();
        files.append(finalPath_);
        report(index, 2, 1.0);
        ++next;
        scheduleStep(0);
        return;
    }
    const QString partPath = finalPath_ + QStringLiteral(".part");
    partFile.setFileName(partPath);
    // The length of the part is the resume point. Offsets count from 0, so with 3000000 bytes on
    // disk "bytes=3000000-" asks for the first one missing.
    const qint64 offset = QFileInfo(partPath).isFile() ? QFileInfo(partPath).size() : 0;
    // ReadWrite keeps the existing content, whereas WriteOnly alone would empty the part.
    if (!partFile.open(QIODevice::ReadWrite)) {
        finishFile(false, QStringLiteral("cannot write ") + QDir::toNativeSeparators(partPath));
        return;
    }
    partFile.seek(offset);
    // Nothing may carry over from the previous request: the total is unknown and no body is
    // written until onHeaders has accepted the answer.
    expectedBytes = -1;
    requestOffset_ = offset;
    writeBody_ = false;

    const QUrl url(entry.url);
    // QNetworkAccessManager also serves schemes such as file:, so the address is tested before it
    // is requested.
    if (!usgs3depIsWebUrl(url)) {
        partFile.close();
        finishFile(false, QStringLiteral("the address is not a web address"));
        return;
    }
    QNetworkRequest request = usgs3depRequest(url, transferTimeoutMs);
    if (offset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
    reply = network.get(request);
    if (hooks_.status)
        hooks_.status(QStringLiteral("Downloading %1 (%2 of %3)%4")
                          .arg(name)
                          .arg(next + 1)
                          .arg(queue.size())
                          .arg(offset >= 1 ? QStringLiteral(", continuing from %1 MB").arg(mb(offset)) : QString()));
    fileTimer_.start();
    // Each handler holds a shared pointer, so the run cannot be destroyed while the reply exists.
    // The connections, and these references with them, go when the reply is deleted.
    auto self = shared_from_this();
    QNetworkReply* r = reply;
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [self, offset] { self->onHeaders(offset); });
    QObject::connect(r, &QNetworkReply::readyRead, r, [self, index] { self->onData(index); });
    QObject::connect(r, &QNetworkReply::finished, r, [self, index] { self->onFinished(index); });
}

// Decides from the HTTP status whether the body belongs in the part file. For statuses other than
// 200 and 206 writeBody_ stays false, so the text of an error page never gets into the tile.
void Usgs3depFileRun::onHeaders(qint64 offset)
{
    if (!reply)
        return;
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    writeBody_ = false;
    if (code == 200) {
        // The server ignored the range and sends the whole file.
        if (offset > 0) {
            partFile.resize(0);
            partFile.seek(0);
        }
        if (reply->hasRawHeader("Content-Length"))
            expectedBytes = reply->rawHeader("Content-Length").trimmed().toLongLong();
        writeBody_ = true;
    } else if (code == 206) {
        const QByteArray range = reply->rawHeader("Content-Range");
        // Content-Length would count only the remaining bytes of a partial answer, so the size of
        // the whole file is taken from Content-Range.
        const qint64 total = contentRangeTotal(range);
        if (total >= 0)
            expectedBytes = total;
        // A body that begins anywhere but at the current end of the part would leave a gap or
        // repeat bytes, so it is not written.
        writeBody_ = contentRangeStart(range) == partFile.pos();
    } else if (code == 416) {
        // The range asked for starts at or beyond the end of the file. The total is kept for
        // onFinished, which compares it with the part.
        const qint64 total = contentRangeTotal(reply->rawHeader("Content-Range"));
        if (total >= 0)
            expectedBytes = total;
    }
}

void Usgs3depFileRun::onData(quint64 index)
{
    if (!reply)
        return;
    // The bytes are read even when they are not written, so that an unwanted body does not pile up
    // in the reply.
    const QByteArray chunk = reply->isOpen() ? reply->readAll() : QByteArray();
    if (writeBody_ && partFile.isOpen())
        partFile.write(chunk);
    // Writing goes on at the end of the part, so the position is its full size, including bytes
    // from earlier attempts.
    const qint64 size = partFile.isOpen() ? partFile.pos() : 0;
    const Usgs3depTile& entry = (*entries_)[static_cast<std::size_t>(index)];
    // Limits entry reports to about one every 300 ms. The server's total is preferred to the
    // listed size for the fraction.
    if (fileTimer_.elapsed() > 300) {
        fileTimer_.restart();
        double fraction = 0.0;
        if (expectedBytes > 0)
            fraction = static_cast<double>(size) / static_cast<double>(expectedBytes);
        else if (entry.sizeBytes > 0)
            fraction = static_cast<double>(size) / static_cast<double>(entry.sizeBytes);
        report(index, 1, std::clamp(fraction, 0.0, 1.0));
    }
    // Progress over the whole queue in thousandths: 250 MB of 1000 MB listed gives 250.
    // Multiplying first keeps the integer division from giving 0; without listed sizes the bar
    // stays at 0.
    if (hooks_.progressBar)
        hooks_.progressBar(bytesListed < 1 ? 0 : static_cast<int>((size + bytesDone) * 1000 / bytesListed));
    if (hooks_.status)
        hooks_.status(QStringLiteral("Downloading %1 (%2 of %3): %4 of %5 MB")
                          .arg(QFileInfo(finalPath_).fileName())
                          .arg(next + 1)
                          .arg(queue.size())
                          .arg(mb(size), mb(entry.sizeBytes)));
}

// Settles one request. The checks run in order: cancel, a 416 answer, a part that is too long,
// another attempt, success, failure. `reply` is cleared before any of them, so that cancel()
// cannot abort a finished reply.
void Usgs3depFileRun::onFinished(quint64 index)
{
    QNetworkReply* r = reply;
    if (!r)
        return;
    // Bytes can still be waiting that onData has not read.
    const QByteArray rest = r->isOpen() ? r->readAll() : QByteArray();
    if (writeBody_ && partFile.isOpen())
        partFile.write(rest);
    qint64 size = partFile.isOpen() ? partFile.pos() : 0;
    partFile.close();
    QNetworkReply::NetworkError error = r->error();
    const QString errorText = r->errorString();
    const int code = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // This runs inside a signal of the reply, so deleting it directly would destroy the sender
    // while it is still emitting.
    r->deleteLater();
    reply = nullptr;
    const Usgs3depTile& entry = (*entries_)[static_cast<std::size_t>(index)];
    const QString name = QFileInfo(finalPath_).fileName();
    const QString partPath = finalPath_ + QStringLiteral(".part");

    if (stop) {
        finishFile(false, QStringLiteral("cancelled; the part is kept to continue later"));
        return;
    }
    // Our transfer time-out aborts the request; without a cancel that is a
    // time-out like any other.
    if (error == QNetworkReply::OperationCanceledError)
        error = QNetworkReply::TimeoutError;
    // The server's total wins over the listed size; a value below 1 means that neither is known.
    const qint64 e = expectedBytes >= 1 ? expectedBytes : entry.sizeBytes;
    if (code == 416 && size > 0) {
        // The part should already hold the whole file. Only a part of the
        // right size is complete; any other is started again from zero.
        if (e < 1 || size == e) {
            bytesDone += size;
            finishFile(true, QString());
            return;
        }
        // With an empty part the next step sends no Range header. NoError together with code 416
        // makes the case count as resumable below, so it uses up one attempt.
        QFile::resize(partPath, 0);
        size = 0;
        error = QNetworkReply::NoError;
    }
    if (error == QNetworkReply::NoError && e >= 1 && size > e) {
        // Longer than the file: resuming after it could never give the file.
        QFile::remove(partPath);
        finishFile(false, QStringLiteral("incomplete: %1 of %2 bytes").arg(size).arg(e));
        return;
    }
    // A reply can end without an error and still be short, for instance 900 of 1200 bytes; that is
    // treated like a dropped connection.
    const bool resumable =
        resumableError(error) || (error == QNetworkReply::NoError && (code == 416 || (e >= 1 && size < e)));
    // Attempts are counted per file, as finishFile() resets them, and `next` stays put so that
    // step() reopens the same part.
    if (resumable && attempts < 3) {
        ++attempts;
        if (hooks_.status)
            hooks_.status(QStringLiteral("The connection was dropped at %1 of %2 MB; continuing from there (attempt "
                                         "%3 of 3)...")
                              .arg(mb(size), mb(entry.sizeBytes))
                              .arg(attempts));
        if (hooks_.log)
            hooks_.log(QStringLiteral("USGS 3DEP: %1 dropped at %2 of %3 bytes (%4); continuing, attempt %5 of 3.")
                           .arg(name)
                           .arg(size)
                           .arg(entry.sizeBytes)
                           .arg(error == QNetworkReply::NoError ? QStringLiteral("incomplete") : errorText)
                           .arg(attempts));
        // The wait grows with each attempt: one, two, then three times retryDelayMs.
        scheduleStep(attempts * retryDelayMs);
        return;
    }
    if (error == QNetworkReply::NoError) {
        // Without a known total, an end without error has to count as complete; finishFile() still
        // tests the header.
        if (code != 416 && (e < 1 || size == e)) {
            bytesDone += size;
            finishFile(true, QString());
        } else {
            finishFile(false, QStringLiteral("incomplete: %1 of %2 bytes").arg(size).arg(e));
        }
        return;
    }
    if (unreachableError(error)) {
        finishFile(false, QStringLiteral("the USGS file server could not be reached (") + errorText +
                              QStringLiteral("); try again later, the downloaded part is kept"));
        return;
    }
    finishFile(false, errorText);
}

// Ends the entry at queue[next], well or badly, and moves the queue on. The part file must be
// closed by now, since on success it is renamed to the final name.
void Usgs3depFileRun::finishFile(bool ok, const QString& reason)
{
    attempts = 0;
    const quint64 index = next < queue.size() ? queue[next] : 0;
    const QString name = QFileInfo(finalPath_).fileName();
    bool done = false;
    if (ok) {
        const std::filesystem::path part = fsPath(finalPath_ + QStringLiteral(".part"));
        const std::filesystem::path target = fsPath(finalPath_);
        std::string targetError;
        std::error_code renameError;
        // rename(2) replaces an older final file in one step; a failed rename
        // keeps both the part and the old file.
        bool renamed = check_output_target(target, &targetError);
        if (renamed) {
            std::filesystem::rename(part, target, renameError);
            renamed = !renameError;
        }
        // A complete transfer can still be something other than a point cloud, such as an error
        // page sent with status 200, so the header must read and hold at least one point.
        LasHeaderInfo info;
        std::string headerError;
        if (renamed && read_las_header_cached(target, info, headerError) && info.point_count >= 1) {
            files.append(finalPath_);
            if (hooks_.log)
                hooks_.log(QStringLiteral("USGS 3DEP: %1 | %2 points | CRS %3")
                               .arg(name)
                               .arg(static_cast<qulonglong>(info.point_count))
                               .arg(info.crs.empty() ? QStringLiteral("not recorded") : QString::fromStdString(info.crs)));
            done = true;
        } else {
            // Left under its final name, a file of the listed size would be taken as complete by
            // the next run. A ".bad" that already exists is not replaced.
            const QString bad = finalPath_ + QStringLiteral(".bad");
            if (renamed && !QFileInfo::exists(bad))
                QFile::rename(finalPath_, bad);
            failures.append(name + QStringLiteral(" (the file is not a readable LAS/LAZ)"));
        }
    } else if (!stop) {
        failures.append(name + QStringLiteral(" (") + reason + QLatin1Char(')'));
    }
    // A cancelled entry returns to state 0 rather than 3, because it did not fail and its part is
    // kept.
    if (done)
        report(index, 2, 1.0);
    else if (stop && !ok)
        report(index, 0, 0.0);
    else
        report(index, 3, 0.0);
    ++next;
    scheduleStep(0);
}

} // namespace tarvik
