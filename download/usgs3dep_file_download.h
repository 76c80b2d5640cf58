#pragma once
// A run over the ticked entries of the found 3DEP data, one after the other:
// a whole LAZ file of the USGS file server is fetched into
// "<folder>/<project>/<file>" through "<file>.part", resumed from the bytes
// already on disk (Range requests) and after dropped connections; an EPT
// dataset entry is extracted whole for the area by the caller's function.
// Every step runs on the GUI thread from the event loop, so the window stays
// responsive and a cancel takes effect at the next answer.

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "download/usgs3dep_records.h"

class QNetworkReply;

namespace tarvik {

struct Usgs3depFileRunHooks {
    std::function<void(const QString&)> status;
    // 0 ... 1000, or -1 for a busy bar.
    std::function<void(int)> progressBar;
    // Entry index, state (0 waiting, 1 downloading, 2 done, 3 failed), fraction.
    std::function<void(quint64, int, double)> entryProgress;
    std::function<void(const QString&)> log;
    // Extracts an EPT dataset entry whole for the download area into the
    // folder; false with the error set when no file was written.
    std::function<bool(const Usgs3depTile& entry, const QString& folder, QString& outFile, QString* error,
                       const std::function<bool()>& cancelled,
                       const std::function<void(double, const QString&)>& progress)>
        downloadEpt;
    // The run ended: the files it downloaded (complete files found on disk
    // included) and whether it was cancelled.
    std::function<void(const QStringList& files, bool stopped)> finished;
};

// "1.0 TB", "999.9 GB", "0.1 GB": decimal units with one decimal.
QString usgs3depSizeText(double bytes);

class Usgs3depFileRun : public std::enable_shared_from_this<Usgs3depFileRun> {
public:
    static std::shared_ptr<Usgs3depFileRun> create() { return std::shared_ptr<Usgs3depFileRun>(new Usgs3depFileRun); }

    // Starts a run over `queue` (indices into `entries`, which must outlive
    // the run) writing into `folder`. The counters start afresh.
    void start(std::vector<Usgs3depTile>* entries, std::vector<quint64> queue, const QString& folder,
               Usgs3depFileRunHooks hooks);
    // Stops the run: the request in flight is aborted and its part kept.
    void cancel();
    bool running() const { return running_; }

    // The pause before resume attempt n is n times this (2, 4 and 6 s).
    int retryDelayMs = 2000;
    int transferTimeoutMs = 120000;

    int attempts = 0;
    qint64 expectedBytes = -1;
    QNetworkAccessManager network;
    QPointer<QNetworkReply> reply;
    QFile partFile;
    std::vector<quint64> queue;
    std::size_t next = 0;
    qint64 bytesDone = 0;
    qint64 bytesListed = 0;
    QStringList files;
    QStringList failures;
    bool stop = false;

    // The final path of an entry inside `folder`: its project folder and the
    // file name of its address, both made safe; empty when it would leave
    // the folder.
    static QString finalPathOf(const Usgs3depTile& entry, const QString& folder);
    // Whether a file's LAS header reads and reports at least one point.
    static bool lasFileUsable(const QString& path);

private:
    Usgs3depFileRun() = default;
    void step();
    void scheduleStep(int delayMs);
    void endRun();
    void finishFile(bool ok, const QString& reason);
    void onHeaders(qint64 offset);
    void onData(quint64 index);
    void onFinished(quint64 index);
    void report(quint64 index, int state, double fraction);

    std::vector<Usgs3depTile>* entries_ = nullptr;
    QString folder_;
    Usgs3depFileRunHooks hooks_;
    QString finalPath_;
    qint64 requestOffset_ = 0;
    // Only the body of a 200, or of a 206 that starts where we asked, is part
    // of the file: error pages and misplaced ranges would corrupt it.
    bool writeBody_ = false;
    QElapsedTimer fileTimer_;
    bool running_ = false;
};

} // namespace tarvik
