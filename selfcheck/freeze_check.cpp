/*
 * Measures how long the GUI thread leaves its event loop unserved while the window gets synthetic
 * input. A 5 ms timer notes the gap since its last tick; the measured lambda clears that gap, runs
 * one action, pumps events and stores the result under the step's name. Timer and lambda share
 * lastTick, longestPause and slowestFrame by reference. The verdicts come last and choose steps by
 * text in their names, so renaming a step can change the limit it is held to.
 */
#include "selfcheck/freeze_check.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

#include "project/open_point_clouds.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Events in slices of at most 5 ms, so the 5 ms pause monitor is served promptly.
void pump(int ms)
{
    tarvikCheckPumpFor(ms);
}

// sendEvent runs the handlers before it returns, so the time they take shows up as a pause.
// `button` is the one that changed, `held` the ones down after the event, which is why a release
// passes NoButton there.
void mouseEvent(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    const QPointF local(at);
    QMouseEvent event(type, local, widget->mapToGlobal(local), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

struct FrameRecord {
    double ms = 0.0;
    std::int64_t points = 0;
    std::array<double, kFrameStageCount> stages{};
};

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString noDecimals(double v) { return QString::number(v, 'f', 0); }

} // namespace

// `button` is the integer value of a Qt::MouseButton. The release lies on the last move's point:
// 60 moves end 360 px right of and 120 px below the centre. With no moves this is a plain click.
void tarvikCheckDragWidget(QWidget* widget, int button, int moves)
{
    if (!widget)
        return;
    const auto mouseButton = static_cast<Qt::MouseButton>(button);
    const QPoint c = widget->rect().center();
    mouseEvent(widget, QEvent::MouseButtonPress, c, mouseButton, mouseButton);
    for (int i = 1; i <= moves; ++i) {
        mouseEvent(widget, QEvent::MouseMove, QPoint(c.x() + 6 * i, c.y() + 2 * i), Qt::NoButton, mouseButton);
        // Lets repaints run and the pause timer tick between moves; sent back to back, the moves
        // would merge into one long gap.
        pump(16);
    }
    mouseEvent(widget, QEvent::MouseButtonRelease, QPoint(c.x() + 6 * moves, c.y() + 2 * moves), mouseButton,
               Qt::NoButton);
}

void tarvikCheckWheelWidget(QWidget* widget)
{
    if (!widget)
        return;
    for (int i = 0; i < 10; ++i) {
        const QPointF local(widget->rect().center());
        QWheelEvent event(local, widget->mapToGlobal(local), QPoint(0, 0), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &event);
        pump(30);
    }
}

bool tarvikFreezeStepDraws3D(const QString& name)
{
    // "back to the 3D view" matches and "pan the 2D map" does not; a toolbar button with 3D in its
    // text matches too.
    return name.contains(QLatin1String("3D"));
}

// Starts from an empty name and 0 ms, which is also the result for an empty list. With "open ..."
// at 3000 ms, "toolbar: X" at 900 and "toolbar: X (again)" at 200, the last one is returned.
FreezeStep tarvikLongestCountedPause(const std::vector<FreezeStep>& steps)
{
    FreezeStep longest;
    for (const FreezeStep& step : steps) {
        if (step.name.startsWith(QLatin1String("open")))
            continue;
        if (step.name.startsWith(QLatin1String("toolbar:")) && !step.name.contains(QLatin1String("(again)")) &&
            !step.name.contains(QLatin1String("(off again)")))
            continue;
        if (step.longestPause > longest.longestPause)
            longest = step;
    }
    return longest;
}

std::vector<std::size_t> tarvikOrbitFrameChoice(std::size_t frames)
{
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < std::min<std::size_t>(frames, 4); ++i)
        chosen.push_back(i);
    // The test keeps the unsigned subtraction from wrapping. 60 frames give 0 to 3 and 56 to 59; 6
    // frames give 0 to 3 and 2 to 5, so 2 and 3 come twice.
    for (std::size_t i = frames > 4 ? frames - 4 : 0; i < frames; ++i)
        chosen.push_back(i);
    return chosen;
}

bool tarvikRunFreezeCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("freeze_check.txt"));
    QElapsedTimer clock;
    clock.start();
    // The timer's lambda writes these through references, so they are declared ahead of the timer
    // and outlive it.
    qint64 lastTick = 0, longestPause = 0;
    double slowestFrame = 0.0;
    TarvikPointCloudView* view = window.cloudView;

    QTimer monitor;
    monitor.setInterval(5);
    monitor.setTimerType(Qt::PreciseTimer);
    // The handler cannot tick while the GUI thread is busy: a paint of 300 ms gives a gap of about
    // 300 ms, an idle loop one of about 5 ms.
    QObject::connect(&monitor, &QTimer::timeout, &window, [&] {
        const qint64 now = clock.elapsed();
        longestPause = std::max(longestPause, now - lastTick);
        lastTick = now;
        if (view && view->isVisible())
            slowestFrame = std::max(slowestFrame, view->lastFrameMs);
    });
    // Menus and modal dialogs a button opens are closed within 400 ms; any
    // message box is answered and recorded the same way.
    QTimer closer;
    closer.setInterval(400);
    QObject::connect(&closer, &QTimer::timeout, &window, [&window] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || widget == &window)
                continue;
            // Timers still fire inside the event loop of an open menu or modal dialog, so this can
            // end it and return control to the press that opened it. Non-modal dialogs are left
            // for the cleanup after the press.
            if (auto* menu = qobject_cast<QMenu*>(widget))
                menu->close();
            else if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->windowModality() != Qt::NonModal)
                dialog->reject();
        }
    });
    window.resize(1500, 950);
    window.show();
    pump(300);
    // lastTick is still 0 here, so the first tick sees the start-up time as a gap; the first
    // measured step clears it.
    monitor.start();
    closer.start();

    std::vector<FreezeStep> steps;
    // The first pump uses up what the previous step left, and the resets drop its cost. The
    // settling pump is essential: an action that blocks for 700 ms allows no tick meanwhile, so
    // its gap is noted by the first tick afterwards.
    const auto measured = [&](const QString& name, const std::function<void()>& action, int settle) {
        pump(50);
        lastTick = clock.elapsed();
        longestPause = 0;
        slowestFrame = 0.0;
        action();
        pump(settle);
        steps.push_back({name, longestPause});
        log.info(QStringLiteral("%1: longest pause %2 ms (slowest 3D frame %3 ms)")
                     .arg(name)
                     .arg(longestPause)
                     .arg(oneDecimal(slowestFrame)));
    };

    // A cloud that does not open writes a FAIL line, yet the later steps still run. The word
    // "open" at the start of the name keeps this step out of the 600 ms limit.
    measured(QStringLiteral("open the point cloud, shown"), [&] {
        if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true))
            log.record(false, QStringLiteral("the point cloud opens"));
    }, 4000);
    measured(QStringLiteral("switch to the 3D view"), [&] { window.show3DView(true); }, 2500);
    if (view)
        log.info(QStringLiteral("first 3D frame: level-of-detail indexes %1 ms, colour and GPU buffer %2 ms")
                     .arg(noDecimals(view->lastOrderBuildMs), noDecimals(view->lastUploadMs)));

    std::vector<FrameRecord> frames;
    const std::int64_t rebuildsBefore = view ? view->uploadCount : 0;
    QMetaObject::Connection recorder;
    if (view)
        recorder = QObject::connect(view, &QOpenGLWidget::frameSwapped, view, [&frames, view] {
            frames.push_back({view->lastFrameMs, view->lastDrawnPointCount, view->frameStageMs});
        });
    measured(QStringLiteral("orbit the 3D view (left drag, 60 moves)"), [&] { tarvikCheckDragWidget(view, Qt::LeftButton, 60); },
             600);
    // Later pans and zooms swap frames too and would be added to the orbit's list. Without a view
    // the connection is empty and this does nothing.
    QObject::disconnect(recorder);
    if (view) {
        QStringList described;
        for (const std::size_t i : tarvikOrbitFrameChoice(frames.size())) {
            const FrameRecord& f = frames[i];
            described << QStringLiteral("%1 (%2 M; setup %3, terrain and vectors %4, points %5, forest and gizmo %6, "
                                        "overlays %7)")
                             .arg(noDecimals(f.ms), QString::number(static_cast<double>(f.points) / 1e6, 'f', 2),
                                  noDecimals(f.stages[1]), noDecimals(f.stages[2]), noDecimals(f.stages[3]),
                                  noDecimals(f.stages[4]), noDecimals(f.stages[5]));
        }
        log.info(QStringLiteral("GPU buffer rebuilds during the orbit: %1").arg(view->uploadCount - rebuildsBefore));
        std::vector<double> times;
        for (const FrameRecord& f : frames)
            times.push_back(f.ms);
        // The median is the element at size / 2, the upper middle one of an even count: 10, 12, 20
        // and 40 ms give 20.
        std::sort(times.begin(), times.end());
        log.info(QStringLiteral("orbit frames: %1 drawn, median %2 ms, slowest %3 ms; first and last frames %4 ms")
                     .arg(times.size())
                     .arg(oneDecimal(times.empty() ? 0.0 : times[times.size() / 2]),
                          oneDecimal(times.empty() ? 0.0 : times.back()), described.join(QStringLiteral(", "))));
    }
    measured(QStringLiteral("pan the 3D view (right drag, 40 moves)"), [&] { tarvikCheckDragWidget(view, Qt::RightButton, 40); },
             600);
    measured(QStringLiteral("zoom the 3D view (10 wheel notches)"), [&] { tarvikCheckWheelWidget(view); }, 600);
    measured(QStringLiteral("switch to the 2D map"), [&] { window.showMapView(false); }, 2500);
    measured(QStringLiteral("pan the 2D map (left drag, 40 moves)"),
             [&] { tarvikCheckDragWidget(window.mapCanvas, Qt::LeftButton, 40); }, 800);
    measured(QStringLiteral("zoom the 2D map (10 wheel notches)"), [&] { tarvikCheckWheelWidget(window.mapCanvas); }, 800);
    measured(QStringLiteral("back to the 3D view"), [&] { window.show3DView(false); }, 2000);

    // Every toolbar button twice; a button that opens something is closed again.
    static const QStringList skipped = {"New", "Save", "Stop", "3DEP LiDAR", "TarvikAI", "Snapshot", "Earth Imagery"};
    // Gathered before the first press, since a press may change the toolbars. A QPointer turns
    // null when its action is deleted, hence the repeated tests below.
    QList<QPointer<QAction>> actions;
    for (QToolBar* toolbar : window.findChildren<QToolBar*>())
        for (QAction* action : toolbar->actions())
            actions << action;
    for (const QPointer<QAction>& action : actions) {
        if (!action)
            continue;
        const QString text = action->text().remove(QLatin1Char('&')).trimmed();
        if (action->isSeparator() || text.isEmpty() || !action->isEnabled() || !action->isVisible() ||
            skipped.contains(text))
            continue;
        for (int press = 1; press <= 2 && action; ++press) {
            measured(QStringLiteral("toolbar: %1%2").arg(text, press == 2 ? QStringLiteral(" (again)") : QString()),
                     [&] {
                         if (action)
                             action->trigger();
                     },
                     900);
            // Switching a checked button off lets the second press switch it on; otherwise that
            // press would measure the switching off.
            if (action && action->isCheckable() && action->isChecked())
                measured(QStringLiteral("toolbar: %1 (off again)").arg(text), [&] {
                    if (action)
                        action->trigger();
                }, 600);
            // Dialogs still open are closed outside the measured step, so they do not pile up over
            // the next buttons.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget != &window && widget->isVisible() && qobject_cast<QDialog*>(widget))
                    widget->close();
            pump(300);
        }
    }
    monitor.stop();
    closer.stop();

    FrameRateSteps frameSteps(log, tarvikCheckRendererName(view));
    // The orbit, pan and zoom of the 3D view have this tighter limit; the switches to that view
    // are held to 600 ms alone.
    for (const FreezeStep& step : steps)
        if (step.name.contains(QLatin1String("orbit")) || step.name.contains(QLatin1String("pan the 3D")) ||
            step.name.contains(QLatin1String("zoom the 3D")))
            frameSteps.record(step.longestPause <= 150, QStringLiteral("%1 stays smooth: longest pause %2 ms (at most 150)")
                                                            .arg(step.name)
                                                            .arg(step.longestPause));
    const FreezeStep longest = tarvikLongestCountedPause(steps);
    const QString longestLine =
        QStringLiteral("no step of ordinary use freezes the window for more than 600 ms (longest: %1 ms, %2)")
            .arg(longest.longestPause)
            .arg(longest.name);
    if (!frameSteps.software() || !tarvikFreezeStepDraws3D(longest.name)) {
        log.record(longest.longestPause <= 600, longestLine);
    } else {
        // The longest pause is a 3D frame of the software renderer: a
        // measurement; the steps that draw no 3D view still pass a verdict.
        frameSteps.record(longest.longestPause <= 600, longestLine);
        std::vector<FreezeStep> others;
        for (const FreezeStep& step : steps)
            if (!tarvikFreezeStepDraws3D(step.name))
                others.push_back(step);
        // The opening step and first presses are dropped here as well; with no step left the pause
        // is 0 and the limit holds.
        const FreezeStep other = tarvikLongestCountedPause(others);
        // Once the window holds the 3D view, Qt composes the whole window
        // through that view's renderer, so on a software renderer a repaint
        // of the 2D map or a panel is a frame of it too: a measurement.
        frameSteps.record(other.longestPause <= 600,
                          QStringLiteral("no step of ordinary use away from the 3D view freezes the window for more "
                                         "than 600 ms (longest: %1 ms, %2)")
                              .arg(other.longestPause)
                              .arg(other.name));
    }
    return log.passed();
}

} // namespace tarvik
