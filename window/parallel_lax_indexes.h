#pragma once
// Missing or stale .lax sidecars built several at a time before a Catalog run
// reads tiles by rectangle: a private thread pool runs one job per file while
// the GUI thread keeps a progress dialog and the status bar alive and watches
// for a cancel (the dialog's Cancel or the window's run stop request).

#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QProgressDialog;

namespace tarvik {

class TarvikMainWindow;

// One file's job, shared by the GUI thread and the worker that runs it.
struct LaxIndexJob {
    std::filesystem::path path;
    std::atomic<std::int32_t> progressPermille{0};
    std::atomic<bool> finished{false};
    bool ok = false;
    std::string message;
};

// The per-file progress answer of a job: stores the fraction (clamped to
// 0..1) as per mille, rounded halves away from zero; false once the batch's
// cancel flag is set.
bool tarvikLaxJobProgress(LaxIndexJob& job, double fraction, const std::atomic<bool>& cancel);

// Jobs at once: the given value when at least 1, else
// max(1, min(jobs, ideal threads - 1)).
int tarvikLaxJobsAtOnce(int requested, std::size_t jobs, int idealThreads);

// Builds or reuses the .lax of every path, `jobsAtOnce` at a time (0:
// automatic). True when every index is valid at the end; false with
// "cancelled" after a cancel, else with one "<file>: <message>" line per
// failed file. `built` receives the number of valid indexes. `progress`
// (may be empty) is told the share of the batch done, 0..1, as the dialog is.
bool tarvikEnsureLaxIndexesParallel(TarvikMainWindow& window, const std::vector<std::filesystem::path>& paths,
                                    QProgressDialog* dialog, QString* error, int* built, int jobsAtOnce,
                                    const std::function<void(double)>& progress = {}, double cellSize = 25.0);

} // namespace tarvik
