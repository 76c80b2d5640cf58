#pragma once
// The progress dialog of the Voxel Metrics jobs of a Catalog run's tiles
// ("Catalog Voxel Metrics" while a tile's voxels accumulate, "Writing tile
// Voxel Metrics" while its table is written). The tiles run on worker
// threads: each job reports to a board that only records, and the dialog,
// on the GUI thread, reads the board every 100 ms. No widget is touched from
// a worker. A Cancel (or a stop of the run) cancels the jobs at work: each
// fails its tile with "Cancelled; no in-memory changes committed" at its next
// report, or "Cancelled" when it ends without reporting again.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/tile_step_options.h"

class QProgressDialog;
class QTimer;
class QWidget;

namespace tarvik {

// The text a job's progress report throws once the job was cancelled.
inline constexpr char kCatalogStepJobCancelledText[] = "Cancelled; no in-memory changes committed";

// The jobs at work, as the tile workers report them. Thread-safe.
class CatalogStepJobBoard {
public:
    struct Job {
        std::uint64_t id = 0;
        std::uint64_t tile = 0; // the tile's index
        std::uint32_t node = 0;
        std::string title;
        int percent = 0;
        std::string message; // empty until the job's first report
        bool cancelled = false;
    };

    std::uint64_t begin(std::uint64_t tile, std::uint32_t node, const std::string& title);
    // Records the report; throws std::runtime_error once the job was cancelled.
    void progress(std::uint64_t id, int percent, const std::string& message);
    // Removes the job; true when it was cancelled.
    bool end(std::uint64_t id);
    // Cancels every job at work now; later jobs run as usual.
    void cancelRunning();
    // The jobs at work that were not cancelled, oldest first.
    std::vector<Job> running() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::vector<Job> jobs_;
};

// The monitor of the run's options that reports to `board`.
CatalogStepJobMonitor tarvikCatalogStepJobMonitor(const std::shared_ptr<CatalogStepJobBoard>& board);

// What the dialog shows of the jobs at work: the oldest one's title, its
// latest message (its title until it reports), and its percent in 0..100.
struct CatalogStepJobView {
    bool visible = false;
    QString title;
    QString label;
    int value = 0;
};
CatalogStepJobView tarvikCatalogStepJobView(const std::vector<CatalogStepJobBoard::Job>& running);

// The dialog: application-modal, "Cancel", range 0..100, at least 480 pixels
// wide, shown while a job is at work and hidden in between. It lives as long
// as the tile loop; `stopRequested` is asked at every tick.
class CatalogVoxelProgressDialog : public QObject {
public:
    CatalogVoxelProgressDialog(QWidget* parent, std::shared_ptr<CatalogStepJobBoard> board,
                               std::function<bool()> stopRequested);
    ~CatalogVoxelProgressDialog() override;

    // One look at the board (the timer calls it every 100 ms).
    void tick();
    QProgressDialog* dialog() const { return dialog_; }

private:
    QWidget* parent_ = nullptr;
    std::shared_ptr<CatalogStepJobBoard> board_;
    std::function<bool()> stopRequested_;
    QPointer<QProgressDialog> dialog_;
    QTimer* timer_ = nullptr;
};

} // namespace tarvik
