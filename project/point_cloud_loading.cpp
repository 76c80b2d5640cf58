/*
 * Carries out a point-cloud load plan under one modeless progress dialog and hands the result to
 * the scene. A streamed plan opens its catalog on the GUI thread and then replaces the resident
 * points with an empty set. A resident plan reads into a cloud of its own on a pool thread while a
 * local event loop delivers progress and the Cancel click. Both routes build their result beside
 * the scene and install it after success. The GUI thread reads the worker's cloud and error text
 * only once the future has finished, which is why neither needs a lock.
 */
#include "project/point_cloud_loading.h"

#include <QApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QProgressBar>
#include <QProgressDialog>
#include <QThreadPool>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <memory>

#include "catalog/streaming_project_catalog.h"
#include "project/open_options.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/project_cache_folders.h"

namespace tarvik {
namespace {

const QString kImportTool = QStringLiteral("Import Point Cloud");

// Keeps the order and the count of the list: registerStreamed sizes the per-source display flags
// from the result.
std::vector<std::filesystem::path> toPaths(const QStringList& paths) {
    std::vector<std::filesystem::path> out;
    out.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& p : paths)
        out.emplace_back(p.toStdString());
    return out;
}

// Holds references, so it must not outlive the dialog of the call that made it. Progress arrives
// in per mille to match the dialog's range of 0 to 1000 and is cut to whole percent for the status
// bar: 280 shows as 28.
struct RegistrationReporter {
    TarvikMainWindow& window;
    QProgressDialog& dialog;
    qsizetype files;
    std::uint64_t points;

    void operator()(int perMille, const QString& step, const QString& detail) const {
        dialog.setValue(perMille);
        dialog.setLabelText(QStringLiteral("%1\n%2\n\nSource collection: %3 files | %4 points")
                                .arg(step, detail)
                                .arg(files)
                                .arg(static_cast<qulonglong>(points)));
        window.setStatus(step, perMille / 10);
        window.reportToolProgress(kImportTool, detail, perMille / 10);
        // Registration occupies the GUI thread, and QProgressDialog handles events in setValue()
        // only when it is modal. Without this call the step texts would not be painted until the
        // registration is over.
        QApplication::processEvents();
    }
};

// Only opening the catalog can fail here. The four reports mark fixed points of the work, not
// measured progress.
bool registerStreamed(TarvikMainWindow& window, const PointCloudLoadPlan& plan, QProgressDialog& dialog,
                      std::string& error) {
    QtSceneModel& scene = *window.sceneModel;
    const RegistrationReporter report{window, dialog, plan.paths.size(), plan.headerPoints};
    report(80, QStringLiteral("Step 1 of 4: Reading source metadata"),
           QStringLiteral("Scanning LAS/LAZ headers, extents, CRS and available indexes..."));
    window.appendLog(QStringLiteral("Streamed collection import: %1 files, %2 source points. Original point records "
                                    "remain in their source LAS/LAZ files; Catalog is optional.")
                         .arg(plan.paths.size())
                         .arg(static_cast<qulonglong>(plan.headerPoints)));
    // The catalog is opened aside and installed only once it opened, so that a
    // failed registration leaves the scene as it was.
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    // Set before open(), so the folder is in place while the sources are being opened.
    catalog->index_folder = tarvikTileIndexFolder(window);
    const std::vector<std::filesystem::path> paths = toPaths(plan.paths);
    if (!catalog->open(paths, plan.transform, error))
        return false;
    // The first change to the scene. No step below reports a failure, so everything that can
    // refuse the plan has to stay above this line.
    scene.catalog = catalog;

    report(280, QStringLiteral("Step 2 of 4: Building collection index"),
           QStringLiteral("Creating the logical spatial collection without merging the source files..."));
    // Extent6 takes the three minima first and the three maxima after them, not a pair for each
    // axis.
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources(paths, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           plan.transform);
    window.sourceDisplayFlags.assign(paths.size(), false); // no source is shown until the open flow says so

    report(480, QStringLiteral("Step 3 of 4: Registering source footprints"),
           QStringLiteral("Preparing file/tile boundaries and collection extent. No point records are loaded for "
                          "display yet..."));
    // An empty set takes the place of the resident points, so that points of the previous data do
    // not remain beside the new catalog.
    scene.adopt_points({});
    scene.pointCloudVisible = false;

    report(760, QStringLiteral("Step 4 of 4: Collection ready"),
           QStringLiteral("Source files are registered for TarvikFlow/Catalog processing. Point visualization will start "
                          "only when you check or drag the point-cloud collection into a view."));
    return true;
}

// Either view may be absent. The calls belong in pairs: a return added between the two in
// loadResident would leave the map and the 3D view without repaints.
void setViewUpdates(TarvikMainWindow& window, bool on) {
    for (QWidget* view : {static_cast<QWidget*>(window.mapCanvas), static_cast<QWidget*>(window.cloudView)})
        if (view)
            view->setUpdatesEnabled(on);
}

// Does not return before the worker has ended, yet keeps handling GUI events meanwhile. The cancel
// flag belongs to the caller and has to live until then.
bool loadResident(TarvikMainWindow& window, const PointCloudLoadPlan& plan, QProgressDialog& dialog,
                  std::atomic<bool>& cancel, std::string& error) {
    QtSceneModel& scene = *window.sceneModel;
    window.setStatus(QStringLiteral("Loading point-cloud collection..."), 0);
    window.reportToolProgress(kImportTool, QStringLiteral("Reading %1 LAS/LAZ file(s)").arg(plan.paths.size()), 0);
    window.appendLog(QStringLiteral("Loading input collection: %1 file(s)").arg(plan.paths.size()));
    // A range of 0 to 0 makes the bar a busy indicator; the range of 0 to 100 comes back below
    // after success and failure alike.
    if (window.statusProgress)
        window.statusProgress->setRange(0, 0);
    setViewUpdates(window, false);

    // The worker fills a cloud of its own; the scene takes it on the GUI
    // thread once the load succeeded, so the views never see a half-read cloud
    // and a cancelled or failed load leaves the scene's data in place.
    auto loaded = std::make_shared<PointCloud>();
    // The task copies its captures, so the cloud and the error text are shared through pointers to
    // bring the results back to this thread.
    auto taskError = std::make_shared<std::string>();
    const std::vector<std::filesystem::path> paths = toPaths(plan.paths);
    QProgressDialog* target = &dialog;
    const std::function<void()> before = plan.beforeProgress;
    // Runs on the loader's thread and therefore posts the new value and text to the dialog instead
    // of touching it. The return value tells the loader whether to go on, so Cancel takes effect
    // at the next progress report, not at the click.
    const LoadProgress progress = [target, &cancel, before](std::uint64_t done, std::uint64_t total,
                                                             const std::string& message) {
        if (before)
            before();
        const int perMille = tarvikLoadPerMille(done, total);
        const QString text = tarvikLoadProgressText(QString::fromStdString(message), done, total);
        // The call runs later, hence the copied values. The dialog is also its context object: a
        // call still queued when the dialog is destroyed is dropped.
        QMetaObject::invokeMethod(
            target,
            [target, perMille, text] {
                target->setValue(perMille);
                target->setLabelText(text);
            },
            Qt::QueuedConnection);
        return !cancel.load();
    };
    const std::uint64_t maxPoints = plan.maxPoints;
    const PointCloudLoadTransform transform = plan.transform;
    QFuture<bool> future = QtConcurrent::run(QThreadPool::globalInstance(), [=] {
        return tarvikRunPointCloudLoadTask(paths, *loaded, maxPoints, transform, *taskError, progress);
    });
    QFutureWatcher<bool> watcher;
    QEventLoop loop;
    // Connected before setFuture(), so that the end of a very short load is not missed.
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    // The loop can also end early, for example when the application quits. The wait keeps the
    // worker from using the cancel flag and the dialog after they are gone.
    future.waitForFinished();
    const bool ok = future.result();
    if (ok) {
        // The scene shows either a catalog or resident points, so the old catalog goes as the new
        // points come in.
        scene.catalog.reset();
        // Moves into the PointCloud base alone; the layers, grids and settings that QtSceneModel
        // adds to it keep their values.
        static_cast<PointCloud&>(scene) = std::move(*loaded);
        scene.colorMode = 1;
        ++scene.colorStyleGeneration;
    } else {
        error = *taskError;
    }
    setViewUpdates(window, true);
    if (window.statusProgress)
        window.statusProgress->setRange(0, 100);
    return ok;
}

} // namespace

bool tarvikRunPointCloudLoadTask(const std::vector<std::filesystem::path>& paths, PointCloud& target,
                                 std::uint64_t maxPoints, const PointCloudLoadTransform& transform, std::string& error,
                                 const LoadProgress& progress) {
    // Keeps paths.front() below from being taken of an empty list; the target is left untouched.
    if (paths.empty()) {
        error = "No point-cloud file was given.";
        return false;
    }
    if (paths.size() == 1)
        return target.load(paths.front(), maxPoints, transform, error, progress);
    return target.load_many(paths, maxPoints, transform, error, progress);
}

// The task captures by reference, which holds only because this function waits for it before
// returning. No progress callback is passed, so the load cannot be cancelled halfway.
bool tarvikRunPointCloudLoadTaskHoldingInput(const std::vector<std::filesystem::path>& paths, PointCloud& target,
                                             std::uint64_t maxPoints, const PointCloudLoadTransform& transform,
                                             std::string& error) {
    std::string taskError;
    QFuture<bool> future = QtConcurrent::run(QThreadPool::globalInstance(), [&] {
        // Turns a standard exception into a false result with its text; otherwise the future would
        // throw it again on the GUI thread.
        try {
            return tarvikRunPointCloudLoadTask(paths, target, maxPoints, transform, taskError);
        } catch (const std::exception& e) {
            taskError = e.what();
            return false;
        }
    });
    QFutureWatcher<bool> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    // Qt holds the excluded input back rather than discarding it, so clicks made during the load
    // are delivered by a later loop. Painting and timers go on.
    if (!future.isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    future.waitForFinished();
    const bool ok = future.result();
    if (!ok)
        error = taskError;
    return ok;
}

// Call it before the dialog is shown: Qt does not apply a changed modality to a visible window.
void tarvikLetWindowAnswerDuringOpen(QProgressDialog& dialog) { dialog.setWindowModality(Qt::NonModal); }

bool tarvikLoadPointCloudsWithProgress(TarvikMainWindow& window, const PointCloudLoadPlan& plan, QString& error) {
    QProgressDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("loadingPointCloudDialog"));
    dialog.setWindowTitle(QStringLiteral("Loading point cloud"));
    dialog.setCancelButtonText(QStringLiteral("Cancel"));
    dialog.setRange(0, 1000);
    dialog.setValue(0);
    tarvikLetWindowAnswerDuringOpen(dialog);
    dialog.setMinimumDuration(0);
    // Both are on by default and would hide the dialog as soon as it reaches 1000, before the
    // finalizing text set after the load could be read.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setMinimumSize(560, 155);
    const QString total = QString::number(static_cast<qulonglong>(plan.headerPoints));
    dialog.setLabelText(plan.streamed
                            ? QStringLiteral("Preparing spatial streaming for %1 point(s)...").arg(total)
                            : QStringLiteral("Loading %1 point(s) at full resolution...\nPreserving original XYZ "
                                             "precision and building the display hierarchy after loading.")
                                  .arg(total));
    dialog.show();
    QApplication::processEvents();
    // Written on the GUI thread by Cancel and polled on the loader's thread, hence atomic.
    std::atomic<bool> cancel{false};
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [&cancel] { cancel.store(true); });

    std::string message;
    const bool ok = plan.streamed ? registerStreamed(window, plan, dialog, message)
                                  : loadResident(window, plan, dialog, cancel, message);
    if (ok) {
        if (plan.streamed) {
            dialog.setValue(1000);
            dialog.setLabelText(QStringLiteral("Collection metadata ready.\nFinalizing source footprints and processing "
                                               "references...\n\nNo point records have been loaded for display."));
        } else {
            dialog.setRange(0, 1000);
            dialog.setValue(1000);
            dialog.setLabelText(QStringLiteral("Point data loaded successfully (100%).\nFinalizing indexes and preparing "
                                               "the 3D display...\n\nPlease wait, Tarvik is preparing the visualization."));
        }
        QApplication::processEvents();
    } else {
        error = QString::fromStdString(message);
    }
    // QProgressDialog emits canceled() when it is closed. That sets the flag once more without
    // effect, as the outcome is already held in ok.
    dialog.close();
    // Only the cancel signal: the style sheet machinery listens for destroyed()
    // and must still hear it, or the next theme change touches a freed dialog.
    QObject::disconnect(&dialog, &QProgressDialog::canceled, nullptr, nullptr);
    // Takes the closed dialog off the screen without letting a waiting click start a command
    // before the caller has dealt with the result.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return ok;
}

} // namespace tarvik
