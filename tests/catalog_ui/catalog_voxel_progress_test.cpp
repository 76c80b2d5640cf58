// The window's dialog of the tiles' voxel jobs: the board the workers report
// to (cancel reaches only the jobs at work), what the dialog shows of it, and
// the dialog itself fed from a worker thread: shown while a job runs, its
// texts, Cancel and a stop of the run failing the job at its next report.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "catalog_ui/catalog_voxel_progress.h"

namespace tarvik {
namespace {

// Processes events until `done` holds; false after 60 s.
bool waitFor(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(CatalogVoxelProgress, TheBoardCancelsOnlyTheJobsAtWorkAndTheViewShowsTheOldest)
{
    CatalogStepJobBoard board;
    EXPECT_FALSE(tarvikCatalogStepJobView(board.running()).visible);
    const std::uint64_t a = board.begin(0, 7, "Catalog Voxel Metrics");
    const std::uint64_t b = board.begin(3, 7, "Writing tile Voxel Metrics");
    // Until its first report the oldest job shows its title.
    CatalogStepJobView view = tarvikCatalogStepJobView(board.running());
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(view.title, QStringLiteral("Catalog Voxel Metrics"));
    EXPECT_EQ(view.label, QStringLiteral("Catalog Voxel Metrics"));
    EXPECT_EQ(view.value, 0);
    board.progress(a, 140, "Accumulating voxels");
    view = tarvikCatalogStepJobView(board.running());
    EXPECT_EQ(view.label, QStringLiteral("Accumulating voxels"));
    EXPECT_EQ(view.value, 100) << "clamped for the dialog";

    board.cancelRunning();
    EXPECT_TRUE(board.running().empty());
    const std::uint64_t c = board.begin(4, 8, "Catalog Voxel Metrics");
    try {
        board.progress(a, 50, "more");
        ADD_FAILURE() << "a cancelled job's report must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled; no in-memory changes committed");
    }
    EXPECT_NO_THROW(board.progress(c, 10, "fresh")) << "a job begun after the cancel runs";
    EXPECT_TRUE(board.end(a));
    EXPECT_TRUE(board.end(b)) << "cancelled although it never reported again";
    EXPECT_FALSE(board.end(c));
    EXPECT_FALSE(board.end(c)) << "an unknown job";

    // The monitor of the run's options reaches the same board.
    const auto shared = std::make_shared<CatalogStepJobBoard>();
    const CatalogStepJobMonitor monitor = tarvikCatalogStepJobMonitor(shared);
    ASSERT_TRUE(static_cast<bool>(monitor));
    const std::uint64_t d = monitor.begin(1, 2, "Catalog Voxel Metrics");
    monitor.progress(d, 30, "half");
    ASSERT_EQ(shared->running().size(), 1u);
    EXPECT_EQ(shared->running()[0].tile, 1u);
    EXPECT_EQ(shared->running()[0].node, 2u);
    EXPECT_FALSE(monitor.end(d));
}

// Joins a worker on every way out of a test, cancelling its job first.
struct JoinOnExit {
    std::thread& thread;
    CatalogStepJobBoard& board;
    ~JoinOnExit()
    {
        board.cancelRunning();
        if (thread.joinable())
            thread.join();
    }
};

// A worker's job shows the dialog with the job's texts; Cancel fails the job
// at its next report and hides the dialog; the next job shows it again, and a
// stop of the run cancels that one.
TEST(CatalogVoxelProgress, TheDialogFollowsAWorkersJobAndCancelsIt)
{
    QWidget window;
    const auto board = std::make_shared<CatalogStepJobBoard>();
    std::atomic<bool> stop{false};
    CatalogVoxelProgressDialog progress(&window, board, [&stop] { return stop.load(); });
    const CatalogStepJobMonitor monitor = tarvikCatalogStepJobMonitor(board);

    // A worker that reports until its report throws, then ends its job.
    const auto work = [&monitor](const char* title, std::string& error, std::atomic<bool>& ended) {
        const std::uint64_t job = monitor.begin(0, 5, title);
        try {
            for (;;) {
                monitor.progress(job, 40, "Accumulating voxels");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        monitor.end(job);
        ended = true;
    };

    std::string error;
    std::atomic<bool> ended{false};
    std::thread worker([&] { work("Catalog Voxel Metrics", error, ended); });
    const JoinOnExit joinWorker{worker, *board};
    ASSERT_TRUE(waitFor([&] {
        return progress.dialog() && progress.dialog()->isVisible() &&
               progress.dialog()->labelText() == QStringLiteral("Accumulating voxels");
    }));
    QProgressDialog& dialog = *progress.dialog();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Catalog Voxel Metrics"));
    EXPECT_EQ(dialog.value(), 40);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_GE(dialog.minimumWidth(), 480);
    EXPECT_EQ(dialog.maximum(), 100);
    EXPECT_FALSE(dialog.autoClose());
    EXPECT_FALSE(dialog.autoReset());
    // The user's press of the dialog's button.
    QPushButton* cancel = dialog.findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    cancel->click();
    ASSERT_TRUE(waitFor([&] { return ended.load(); }));
    worker.join();
    EXPECT_EQ(error, "Cancelled; no in-memory changes committed");
    ASSERT_TRUE(waitFor([&] { return !dialog.isVisible(); }));

    // The next job, the tile table, shows the dialog again; a stop of the
    // run cancels it as well.
    std::string second;
    std::atomic<bool> secondEnded{false};
    std::thread writer([&] { work("Writing tile Voxel Metrics", second, secondEnded); });
    const JoinOnExit joinWriter{writer, *board};
    ASSERT_TRUE(waitFor([&] {
        return dialog.isVisible() && dialog.windowTitle() == QStringLiteral("Writing tile Voxel Metrics");
    }));
    EXPECT_FALSE(dialog.wasCanceled());
    stop = true;
    ASSERT_TRUE(waitFor([&] { return secondEnded.load(); }));
    writer.join();
    EXPECT_EQ(second, "Cancelled; no in-memory changes committed");
    ASSERT_TRUE(waitFor([&] { return !dialog.isVisible(); }));
}

} // namespace
} // namespace tarvik
