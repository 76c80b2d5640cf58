/*
 * Runs long work on a pool thread while a progress dialog keeps the GUI responsive, and holds the
 * tree, label and raster helpers used around such runs. tarvikRunModalTask is the core: the worker
 * writes percent and message into a shared ModalGeometryTask, a GUI timer copies them to the
 * dialog, and the cancelled flag travels the other way. tarvikRunTreeBackground adds the dialog
 * and a CancelContext for the kernels, then turns the outcome into a normal return or an
 * exception. The tool and segmentation wrappers build on it. Since the call blocks until the
 * worker ends, the lambdas can capture the caller's locals by reference.
 */
#include "tools/modal_progress.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "canopy/tree_ams3d.h"
#include "canopy/tree_falkowski2006.h"
#include "scene/scene_model.h"
#include "terrain/cancel_context.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The context's callbacks hold references to report, so this object must stay in place while they
// are in use; a copy's callbacks would still point at the original's report.
struct TreeBackgroundState {
    ModalGeometryTask report;
    CancelContext context;
};

// One bit per point, lowest bit first: point 70 is bit 6 of word 1. An empty mask means every
// point is valid, whereas a point beyond the end of a non-empty mask is invalid.
bool heightValid(const std::vector<std::uint64_t>& mask, std::size_t i)
{
    if (mask.empty())
        return true;
    const std::size_t word = i / 64;
    return word < mask.size() && ((mask[word] >> (i % 64)) & 1u) != 0;
}

// Stops at the first invalid point. A non-empty mask too short for count answers false, and a
// count of zero answers true.
bool everyHeightValid(const std::vector<std::uint64_t>& mask, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!heightValid(mask, i))
            return false;
    return true;
}

template <class Layer>
void removeNamed(std::vector<Layer>& layers, const QString& name)
{
    layers.erase(std::remove_if(layers.begin(), layers.end(), [&name](const Layer& l) { return l.name == name; }),
                 layers.end());
}

} // namespace

std::exception_ptr tarvikRunModalTask(QProgressDialog& dialog, ModalGeometryTask& task, int intervalMs,
                                      const std::function<bool()>& stop, const ToolProgress& forward,
                                      const std::function<void()>& work)
{
    // The connection is kept so that it can be cut before the dialog is closed at the end.
    const QMetaObject::Connection cancelConnection =
        QObject::connect(&dialog, &QProgressDialog::canceled, [&task] { task.cancelled.store(true); });

    QEventLoop loop;
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);

    QTimer timer;
    timer.setInterval(intervalMs);
    QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
        if (stop && stop())
            task.cancelled.store(true);
        // The message is copied under the lock and shown after its release, so the worker is not
        // blocked while the dialog updates or forward runs.
        std::string message;
        {
            std::lock_guard<std::mutex> guard(task.lock);
            message = task.message;
        }
        const int percent = task.percent.load();
        dialog.setLabelText(QString::fromStdString(message));
        dialog.setValue(percent);
        if (forward) {
            // An exception must not escape from a slot into Qt's event loop, so a failure here
            // becomes a cancel request.
            try {
                forward(percent, message);
            } catch (...) {
                task.cancelled.store(true);
            }
        }
    });
    timer.start();

    std::exception_ptr error;
    // The exception is caught on the pool thread and stored in error, which keeps its original
    // type. The GUI thread reads error only after waitForFinished, so the two threads do not touch
    // it at the same time.
    QFuture<void> future = QtConcurrent::run(QThreadPool::globalInstance(), [&work, &error] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    });
    watcher.setFuture(future);

    dialog.show();
    // A task that is already done skips the loop. One that ends between this test and exec still
    // ends the loop, because the watcher delivers finished through the GUI thread's event queue.
    if (!future.isFinished())
        loop.exec(QEventLoop::AllEvents);
    future.waitForFinished();

    timer.stop();
    // QProgressDialog emits canceled when it is closed. Without disconnecting first, closing the
    // dialog after a successful run would raise task.cancelled and the caller would report a
    // cancellation.
    QObject::disconnect(cancelConnection);
    dialog.close();
    return error;
}

void tarvikRunTreeBackground(QWidget* parent, const QString& label,
                             const std::function<void(const TreeTaskProgress&)>& task,
                             const TreeTaskProgress& progress, const std::function<bool()>& cancel)
{
    QProgressDialog dialog(label, QStringLiteral("Cancel"), 0, 100, parent);
    dialog.setObjectName(QStringLiteral("treeBackgroundProgress"));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumDuration(0);
    // With auto close and auto reset on, a report of 100 percent would reset and hide the dialog
    // while the task may still be working.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setMinimumWidth(500);

    TreeBackgroundState state;
    ModalGeometryTask& report = state.report;
    // The first tick shows report.message, so it starts as the label; otherwise the dialog text
    // would go blank until the first report.
    report.message = label.toStdString();
    // The kernels also ask the caller's stop query themselves (it reads an
    // atomic flag), so a Stop reaches them without waiting for the next tick.
    state.context.cancelled = [&report, &cancel] { return report.cancelled.load() || (cancel && cancel()); };
    // Runs on the reporting thread and only stores the values; the timer tick does the GUI work.
    // Percent and message are stored separately, so a tick may briefly pair a new percent with the
    // previous message.
    state.context.progress_callback = [&report](int percent, const std::string& message) {
        report.percent.store(percent);
        std::lock_guard<std::mutex> guard(report.lock);
        report.message = message;
    };

    const std::exception_ptr error = tarvikRunModalTask(dialog, report, 75, cancel, progress, [&state, &task] {
        // The kernels poll the thread's context; the pool thread gets its own
        // previous context back however the task ends.
        const CancelContextScope scope(state.context);
        const TreeTaskProgress progressReport = state.context.progress_callback;
        task(progressReport);
    });

    // A kernel that saw the stop query itself may end with its own error text;
    // the run still ends as cancelled.
    if (report.cancelled.load() || (cancel && cancel()))
        throw forestseg::Cancelled();
    if (error)
        std::rethrow_exception(error);
}

TreeTaskProgress treeBackgroundStatus(ToolRunContext& run)
{
    return plainToolProgress(run);
}

// Captures the address of the window's flag and not run itself, so the query may outlive run but
// not the window.
std::function<bool()> treeBackgroundStop(ToolRunContext& run)
{
    const std::atomic<bool>* flag = &run.window.stopRequested;
    return [flag] { return flag->load(); };
}

// Translates forestseg::Cancelled into ProcessingCancelled. The stop flag is set here because the
// dialog's Cancel button raises only the task's own flag. Other exceptions pass through unchanged.
void tarvikRunToolTreeTask(ToolRunContext& run, const QString& label,
                           const std::function<void(const TreeTaskProgress&)>& task)
{
    try {
        tarvikRunTreeBackground(&run.window, label, task, treeBackgroundStatus(run), treeBackgroundStop(run));
    } catch (const forestseg::Cancelled&) {
        run.window.stopRequested.store(true);
        throw ProcessingCancelled{};
    }
}

void tarvikFerrazTreeBackground(QWidget* parent, const QString& label, const QtSceneModel& scene,
                                const std::vector<Point>& points, const FerrazParams& params,
                                std::optional<TreeDetectionOutput>& result, TreeTaskProgress progress,
                                std::function<bool()> cancel)
{
    // A run stopped after the kernel finished still ends as cancelled, so the
    // result is handed over only when the task ended normally.
    std::optional<TreeDetectionOutput> made;
    tree_background(
        parent, label,
        [&](const TreeTaskProgress& report) {
            made = segment_trees_ams3d(points, scene.dtm, scene.vertical_domain_hag, params, report);
        },
        std::move(progress), std::move(cancel));
    // Reached only when tree_background returned normally; if it throws, result keeps whatever it
    // held before.
    result = std::move(made);
}

void tarvikFalkowskiTreeBackground(QWidget* parent, const QString& label, const QtSceneModel& scene,
                                   const std::vector<Point>& points, const FalkowskiParams& params,
                                   std::optional<TreeDetectionOutput>& result, TreeTaskProgress progress,
                                   std::function<bool()> cancel)
{
    std::optional<TreeDetectionOutput> made;
    tree_background(
        parent, label,
        [&](const TreeTaskProgress& report) {
            made = segment_trees_falkowski2006(points, scene.chm, scene.dtm, scene.vertical_domain_hag, params,
                                               report);
        },
        std::move(progress), std::move(cancel));
    result = std::move(made);
}

// The returned reference points either into model.points or to scratch, so both must outlive its
// use. Points are copied only when some height is invalid, and indices stay the same, so labels
// computed from the copy still match the model's points.
const std::vector<Point>& tarvikMaskPointsWithoutHag(bool apply, const QtSceneModel& model,
                                                     std::vector<Point>& scratch)
{
    const std::vector<Point>& points = model.points;
    if (!apply || points.empty() || everyHeightValid(model.visibility_mask, points.size()))
        return points;
    scratch = points;
    for (std::size_t i = 0; i < scratch.size(); ++i)
        if (!heightValid(model.visibility_mask, i))
            scratch[i].z = -1000000.0f;
    return scratch;
}

// An empty mask counts as all valid and leaves the labels alone. Labels are matched to mask bits
// by index, so they must be in the model's point order.
void tarvikClearLabelsWithoutHag(std::vector<std::int32_t>& labels, bool apply, const QtSceneModel& model)
{
    if (!apply || model.visibility_mask.empty())
        return;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (!heightValid(model.visibility_mask, i))
            labels[i] = 0;
}

std::uint64_t tarvikCountLabelled(const std::vector<std::int32_t>& labels)
{
    return static_cast<std::uint64_t>(std::count_if(labels.begin(), labels.end(), [](std::int32_t l) { return l != 0; }));
}

// Covers only cells present in both arrays; values beyond the end of valid are left as they are.
void tarvikApplyDtmMask(DTMGrid& grid)
{
    const std::size_t n = std::min(grid.values.size(), grid.valid.size());
    for (std::size_t i = 0; i < n; ++i)
        if (grid.valid[i] == 0)
            grid.values[i] = std::numeric_limits<float>::quiet_NaN();
}

void tarvikRemoveRasterLayersNamed(std::vector<RasterLayerRecord>& layers, const QString& name)
{
    removeNamed(layers, name);
}

void tarvikRemoveVectorLayersNamed(std::vector<VectorLayerRecord>& layers, const QString& name)
{
    removeNamed(layers, name);
}

// Mode 1 builds a 128-bin height histogram per tree in one pass over the points, then reads the
// percentile from it, so no heights are stored or sorted. Trees whose HMAX is not finite or not
// positive keep their old CBH and CL and are not counted as fallbacks.
std::uint64_t tarvikEstimateCrownBaseHeights(std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                                             const std::vector<std::uint32_t>& labels, const QtSceneModel& model,
                                             int mode, double percentile, double fraction)
{
    if (mode == 0)
        return 0;
    constexpr int kBins = 128;
    std::vector<std::array<std::uint32_t, kBins>> histograms;
    std::vector<std::uint32_t> counted;
    // If labels and points differ in size, the histograms stay empty and each tree with a usable
    // height falls back to the fraction.
    if (mode == 1 && labels.size() == points.size()) {
        histograms.assign(trees.size(), {});
        counted.assign(trees.size(), 0);
        std::unordered_map<std::uint32_t, std::size_t> indexOf;
        // emplace keeps the first entry, so if a tree_id repeats, its points go to the first tree
        // with that id.
        for (std::size_t t = 0; t < trees.size(); ++t)
            indexOf.emplace(trees[t].tree_id, t);
        const bool heights = model.vertical_domain_hag;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (labels[i] == 0)
                continue;
            const auto it = indexOf.find(labels[i]);
            if (it == indexOf.end())
                continue;
            const Point& p = points[i];
            const int cls = p.classification;
            // In LAS class codes these are ground, low noise, water and high noise, none of which
            // belongs to a crown.
            if (cls == 2 || cls == 7 || cls == 9 || cls == 18)
                continue;
            // NaN marks a height that cannot be determined: a masked point in a cloud of heights,
            // or no usable ground value under an elevation point. The finite test below drops such
            // points.
            double h = std::numeric_limits<double>::quiet_NaN();
            if (heights) {
                if (heightValid(model.visibility_mask, i))
                    h = p.z;
            } else {
                bool ok = false;
                const float ground = model.dtm.usable() ? model.dtm.sample_bilinear(p.x, p.y, &ok) : 0.0f;
                if (ok && std::isfinite(ground))
                    h = static_cast<double>(p.z) - ground;
            }
            const double H = trees[it->second].HMAX;
            if (!std::isfinite(h) || !std::isfinite(H) || H <= 0.0 || h < 2.0 || h > H)
                continue;
            // Bins span 0 to HMAX: with H = 20, a point at 10 falls in bin 64. A point exactly at
            // HMAX would give 128, so it is moved to bin 127.
            const int bin = std::min(kBins - 1, static_cast<int>(kBins * h / H));
            ++histograms[it->second][static_cast<std::size_t>(bin)];
            ++counted[it->second];
        }
    }

    std::uint64_t fallbacks = 0;
    const double f = std::clamp(fraction, 0.0, 0.95);
    const double p = std::clamp(percentile, 1.0, 50.0);
    for (std::size_t t = 0; t < trees.size(); ++t) {
        TarvikTreeAttribute& tree = trees[t];
        const double H = tree.HMAX;
        if (!std::isfinite(H) || H <= 0.0)
            continue;
        double base = H * f;
        if (mode == 1) {
            const std::uint32_t count = counted.empty() ? 0 : counted[t];
            if (count < 20) {
                ++fallbacks;
            } else {
                // k is the rank of the wanted point, counted from the lowest and at least 1: 50
                // points at 10 percent give rank 5.
                const auto k = static_cast<std::uint64_t>(std::max(1.0, std::ceil(count * p / 100.0)));
                std::uint64_t running = 0;
                for (int i = 0; i < kBins; ++i) {
                    running += histograms[t][static_cast<std::size_t>(i)];
                    if (running >= k) {
                        // Uses the middle of the bin that reaches rank k: bin 40 with H = 20 gives
                        // 40.5 * 20 / 128, about 6.33.
                        base = (i + 0.5) * H / kBins;
                        break;
                    }
                }
            }
        }
        // Keeps the base below the top, so the crown length is at least about 1 percent of the
        // height. The middle of bin 127 is about 0.996 H and is therefore lowered to 0.99 H.
        const double cbh = std::clamp(base, 0.0, 0.99 * H);
        tree.CBH = static_cast<float>(cbh);
        tree.CL = static_cast<float>(H - cbh);
    }
    return fallbacks;
}

} // namespace tarvik
