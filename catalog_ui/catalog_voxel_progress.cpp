/*
 * Carries the progress of jobs on worker threads to a dialog on the GUI thread through a
 * mutex-guarded board. Workers begin, report and end jobs through the monitor's callbacks, while a
 * timer copies the board's running jobs, picks the oldest and updates the dialog. Cancelling goes
 * the other way: it only marks the jobs, and each worker learns of it from the exception at its
 * next report or from the result of end().
 */
#include "catalog_ui/catalog_voxel_progress.h"

#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <stdexcept>

namespace tarvik {

std::uint64_t CatalogStepJobBoard::begin(std::uint64_t tile, std::uint32_t node, const std::string& title)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Job job;
    // Ids count up from 1, so 0 is not given to a job. Appending keeps the list in order of begin,
    // which running() and the view rely on for the oldest job.
    job.id = ++next_;
    job.tile = tile;
    job.node = node;
    job.title = title;
    jobs_.push_back(job);
    return job.id;
}

// The exception is raised on the reporting worker's own thread, and the job stays on the board
// until end() removes it. An id not on the board is ignored.
void CatalogStepJobBoard::progress(std::uint64_t id, int percent, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& job : jobs_) {
        if (job.id != id)
            continue;
        if (job.cancelled)
            throw std::runtime_error(kCatalogStepJobCancelledText);
        job.percent = percent;
        job.message = message;
        return;
    }
}

bool CatalogStepJobBoard::end(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; });
    if (it == jobs_.end())
        return false;
    // Read before the erase, which invalidates the iterator. False means either not cancelled or
    // not found.
    const bool cancelled = it->cancelled;
    jobs_.erase(it);
    return cancelled;
}

void CatalogStepJobBoard::cancelRunning()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Jobs are marked rather than removed, since progress() and end() must still find them to pass
    // the cancel on.
    for (Job& job : jobs_)
        job.cancelled = true;
}

std::vector<CatalogStepJobBoard::Job> CatalogStepJobBoard::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Job> out;
    for (const Job& job : jobs_)
        if (!job.cancelled)
            out.push_back(job);
    return out;
}

CatalogStepJobMonitor tarvikCatalogStepJobMonitor(const std::shared_ptr<CatalogStepJobBoard>& board)
{
    CatalogStepJobMonitor m;
    // Each callback holds its own shared pointer, so the board lives as long as a copy of the
    // monitor does.
    m.begin = [board](std::uint64_t tile, std::uint32_t node, const std::string& title) {
        return board->begin(tile, node, title);
    };
    m.progress = [board](std::uint64_t id, int percent, const std::string& message) {
        board->progress(id, percent, message);
    };
    m.end = [board](std::uint64_t id) { return board->end(id); };
    return m;
}

CatalogStepJobView tarvikCatalogStepJobView(const std::vector<CatalogStepJobBoard::Job>& running)
{
    CatalogStepJobView view;
    if (running.empty())
        return view;
    // When the oldest job ends the next one takes over, so the bar can go back, for example from
    // 80 to another job's 20.
    const CatalogStepJobBoard::Job& job = running.front();
    view.visible = true;
    view.title = QString::fromStdString(job.title);
    view.label = QString::fromStdString(job.message.empty() ? job.title : job.message);
    view.value = std::clamp(job.percent, 0, 100);
    return view;
}

CatalogVoxelProgressDialog::CatalogVoxelProgressDialog(QWidget* parent, std::shared_ptr<CatalogStepJobBoard> board,
                                                       std::function<bool()> stopRequested)
    : parent_(parent), board_(std::move(board)), stopRequested_(std::move(stopRequested))
{
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
}

CatalogVoxelProgressDialog::~CatalogVoxelProgressDialog()
{
    timer_->stop();
    // The dialog belongs to the parent widget, which may have deleted it already; the QPointer is
    // then null and nothing is deleted twice.
    if (dialog_) {
        dialog_->hide();
        delete dialog_.data();
    }
}

void CatalogVoxelProgressDialog::tick()
{
    // Runs before the board is read, so jobs cancelled by a stop leave the dialog in this same
    // tick.
    if (stopRequested_ && stopRequested_())
        board_->cancelRunning();
    const CatalogStepJobView view = tarvikCatalogStepJobView(board_->running());
    if (!view.visible) {
        if (dialog_ && dialog_->isVisible())
            dialog_->hide();
        return;
    }
    if (!dialog_) {
        dialog_ = new QProgressDialog(view.title, QStringLiteral("Cancel"), 0, 100, parent_);
        dialog_->setObjectName(QStringLiteral("catalogVoxelProgressDialog"));
        dialog_->setWindowModality(Qt::ApplicationModal);
        dialog_->setMinimumDuration(0);
        // With auto close and auto reset off, a job reaching 100 does not hide the dialog; tick()
        // does that once no job is running.
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setMinimumWidth(480);
        // A press cancels the jobs at work; the workers notice it at their
        // next report, and the dialog stays away until a new job begins.
        const std::shared_ptr<CatalogStepJobBoard> board = board_;
        QObject::connect(dialog_.data(), &QProgressDialog::canceled, dialog_.data(),
                         [board] { board->cancelRunning(); });
    }
    if (!dialog_->isVisible()) {
        // Clears the cancelled state and the old bar value left from an earlier showing before the
        // dialog appears again.
        dialog_->reset();
        dialog_->show();
    }
    dialog_->setWindowTitle(view.title);
    dialog_->setLabelText(view.label);
    // On a modal dialog setValue() may process events, a Cancel press among them, so it comes
    // after the title and label are set.
    dialog_->setValue(view.value);
}

} // namespace tarvik
