#pragma once
// What the desktop memory benchmarks share: the main window built and shown
// as the program starts it, the display's terms (the scene's points, their
// level of detail, the 3D view's vertex copies) and the printed rows.

#include <QApplication>
#include <QElapsedTimer>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "../bench_process.h"
#include "app/gui_startup.h"
#include "desktop/desktop_startup.h"
#include "lod/point_vertex_fill.h"
#include "lod/prebuilt_point_lod.h"
#include "runtime/startup_environment.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik::bench {

inline constexpr double kMB = 1024.0 * 1024.0;

// As the desktop program starts: its heap settings and the surface format,
// before the application object and any window.
inline void prepare_desktop_startup()
{
    configure_startup_environment();
    QSurfaceFormat::setDefaultFormat(tarvikDefaultSurfaceFormat());
}

// The program's main window at 1600x900, shown and exposed; none (with a
// message) when the display never exposes it. The application must exist.
inline std::unique_ptr<TarvikMainWindow> shown_main_window()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    window->resize(1600, 900);
    window->show();
    if (!tarvikCheckPumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                              10000)) {
        std::printf("the window was never exposed (is there a display?)\n");
        return nullptr;
    }
    return window;
}

// What the display holds now: the scene's points, the level of detail the
// view built or has waiting, and its vertex copies (the GPU buffers, which a
// software renderer keeps in the process).
struct DisplayTerms {
    double points = 0.0;
    double displayed = 0.0;
    double lod = 0.0;
    double vertices = 0.0;
    double sum() const { return displayed + lod + vertices; }
};

inline DisplayTerms display_terms(const TarvikMainWindow& window)
{
    DisplayTerms terms;
    terms.points = static_cast<double>(window.sceneModel->points.size());
    terms.displayed = terms.points * sizeof(Point);
    const auto lodBytes = [](const PointLodIndex& index, const ProgressivePointOrder& order) {
        return static_cast<double>(index.order.size() + order.order.size()) * sizeof(LodPointIndex) +
               static_cast<double>(index.chunks.size()) * sizeof(LodChunk);
    };
    if (const TarvikPointCloudView* view = window.cloudView) {
        // The view's own orders once it drew, else the ones built for it beforehand.
        terms.lod = lodBytes(view->lodIndex, view->pointOrder);
        if (view->pendingLod)
            terms.lod += lodBytes(view->pendingLod->index, view->pendingLod->order);
        if (view->pointBufferReady)
            terms.vertices = terms.points * sizeof(PointVertex) * (view->progressiveBufferValid ? 2.0 : 1.0);
    }
    return terms;
}

inline void print_memory_row(const char* what, double bytes, double points, int width = 58)
{
    std::printf("%-*s %8.0f MB %8.1f B/point\n", width, what, bytes / kMB, points > 0.0 ? bytes / points : 0.0);
}

// The --trace lines: the resident size and the peak at every log line of the
// window, and at every step of 16 MB or more with what `holding` says the
// window holds then. `steps` polls every 20 ms and must outlive the trace.
inline void trace_resident_steps(TarvikMainWindow& window, const QElapsedTimer& clock, QTimer& steps,
                                 std::function<std::string()> holding)
{
    window.logListener = [&clock](const QString& line) {
        std::printf("%6.2f s  RSS %5.0f MB  peak %5.0f MB  %s\n", clock.elapsed() / 1000.0,
                    status_bytes("VmRSS") / kMB, status_bytes("VmHWM") / kMB, line.left(110).toStdString().c_str());
    };
    QObject::connect(&steps, &QTimer::timeout,
                     [&clock, holding = std::move(holding), lastStep = status_bytes("VmRSS")]() mutable {
                         const double rss = status_bytes("VmRSS");
                         if (std::abs(rss - lastStep) < 16.0 * kMB)
                             return;
                         lastStep = rss;
                         std::printf("%6.2f s  RSS %5.0f MB  peak %5.0f MB  (%s)\n", clock.elapsed() / 1000.0,
                                     rss / kMB, status_bytes("VmHWM") / kMB, holding().c_str());
                     });
    steps.start(20);
}

} // namespace tarvik::bench
