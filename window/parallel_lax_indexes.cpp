/*
 * Runs one index job per file on a local thread pool while the calling GUI thread polls. Workers
 * report through atomics in their job; the GUI thread sums these for the dialog, the status bar
 * and the callback, and sets a shared cancel flag that the workers see at their next progress
 * report. Results are read once every job has finished, then sorted into built, tolerated and
 * failed. The call blocks until then, even after a cancel.
 */
#include "window/parallel_lax_indexes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <memory>

#include "pointcloud/las/las_messages.h"
#include "pointcloud/lax_index.h"
#include "window/main_window.h"

namespace tarvik {

bool tarvikLaxJobProgress(LaxIndexJob& job, double fraction, const std::atomic<bool>& cancel) {
    // NaN and infinities count as 0, because clamping does not remove a NaN and rounding one gives
    // no defined number. A fraction of 0.4567 is stored as 457.
    const double f = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    job.progressPermille = static_cast<std::int32_t>(std::lround(f * 1000.0));
    return !cancel.load();
}

int tarvikLaxJobsAtOnce(int requested, std::size_t jobs, int idealThreads) {
    if (requested >= 1)
        return requested;
    // One thread is left for the GUI: with 8 ideal threads, 12 files run 7 at a time and 3 files
    // run 3 at a time. On a single-thread machine the minimum is 0, which the outer max lifts to
    // 1.
    return std::max(1, static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(jobs), idealThreads - 1)));
}

bool tarvikEnsureLaxIndexesParallel(TarvikMainWindow& window, const std::vector<std::filesystem::path>& paths,
                                    QProgressDialog* dialog, QString* error, int* built, int jobsAtOnce,
                                    const std::function<void(double)>& progress, double cellSize) {
    if (built)
        *built = 0;
    if (paths.empty())
        return true;
    std::vector<std::shared_ptr<LaxIndexJob>> jobs;
    for (const auto& path : paths) {
        auto job = std::make_shared<LaxIndexJob>();
        job->path = path;
        jobs.push_back(std::move(job));
    }
    const int atOnce = tarvikLaxJobsAtOnce(jobsAtOnce, jobs.size(), QThread::idealThreadCount());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    QThreadPool pool;
    pool.setMaxThreadCount(atOnce);
    pool.setExpiryTimeout(-1);
    QElapsedTimer clock;
    clock.start();
    for (const auto& job : jobs) {
        // The job and the flag are captured as shared pointers, so each worker holds its own share
        // of what it writes to and reads.
        pool.start([job, cancel, cellSize] {
            job->ok = ensure_lax_sidecar(job->path, cellSize, job->message, [&](double f, const std::string&) {
                return tarvikLaxJobProgress(*job, f, *cancel);
            });
            // Set whatever the outcome, so a job that failed or reported no progress still counts
            // as complete and the total reaches 1.
            job->progressPermille = 1000;
            // Must stay the last write: ok and message are plain fields, and the GUI thread may
            // read them only because this atomic store comes after them.
            job->finished = true;
        });
    }

    const std::size_t total = jobs.size();
    if (dialog)
        dialog->setRange(0, 1000);
    for (;;) {
        std::size_t done = 0;
        std::int64_t permille = 0;
        for (const auto& job : jobs) {
            done += job->finished ? 1 : 0;
            permille += job->progressPermille;
        }
        // Four jobs at 1000, 500, 0 and 0 give 1500 / 4000 = 0.375, shown as 375 in the dialog and
        // 37 in the status bar.
        const double fraction = static_cast<double>(permille) / (static_cast<double>(total) * 1000.0);
        if (progress)
            progress(fraction);
        if (dialog) {
            dialog->setValue(static_cast<int>(fraction * 1000.0));
            dialog->setLabelText(QStringLiteral("Preparing spatial indexes before Catalog processing\n%1 of %2 .lax "
                                                "index(es) built, %3 at a time\n\nEach index is built once and saved "
                                                "next to its file; later runs reuse it.")
                                     .arg(done)
                                     .arg(total)
                                     .arg(atOnce));
            if (dialog->wasCanceled())
                *cancel = true;
        }
        // A cancel only sets the flag. The loop goes on until each job, queued ones included, has
        // marked itself finished.
        if (window.runStopRequested || window.stopRequested)
            *cancel = true;
        window.setStatus(QStringLiteral("Building .lax indexes: %1/%2").arg(done).arg(total),
                         static_cast<int>(fraction * 100.0));
        if (done == total)
            break;
        // Handling events here lets a click on Cancel arrive and the window repaint; the sleep
        // keeps the polling from using a whole core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 25);
        QThread::msleep(50);
    }
    pool.waitForDone();

    int ok = 0;
    QStringList failures;
    for (const auto& job : jobs) {
        // A job whose sidecar could not be written is neither counted as built nor listed as a
        // failure, so the function can return true with `built` below the number of paths.
        if (job->ok) {
            ++ok;
        } else if (job->message == las::kMsgLaxWriteTemporaryFailed) {
            // A read-only or shared source folder takes no sidecar: the tiles
            // read that source without one, which costs time, not results.
            window.appendLog(QStringLiteral("Spatial index (.lax) not written beside %1: its folder takes no file; "
                                            "the source is read without a .lax.")
                                 .arg(QString::fromStdString(job->path.string())));
        } else if (job->message != "LAX build cancelled.")
            failures << QString::fromStdString(job->path.filename().string()) + QStringLiteral(": ") +
                            QString::fromStdString(job->message);
    }
    window.appendLog(QStringLiteral("Spatial indexes (.lax): %1 of %2 built in %3 s, %4 at a time")
                         .arg(ok)
                         .arg(total)
                         .arg(QString::number(static_cast<double>(clock.elapsed()) / 1000.0, 'f', 1))
                         .arg(atOnce));
    if (built)
        *built = ok;
    // Tested before the failures, so a cancel is reported as such even if some files failed or all
    // of them finished.
    if (*cancel) {
        if (error)
            *error = QStringLiteral("cancelled");
        return false;
    }
    if (!failures.isEmpty()) {
        if (error)
            *error = failures.join(QLatin1Char('\n'));
        return false;
    }
    return true;
}

} // namespace tarvik
