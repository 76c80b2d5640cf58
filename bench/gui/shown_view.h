#pragma once
// The 3D view benchmarks show their view at 1280 x 720, wait until its
// window is exposed and time frames with their read-back.

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "view3d/point_cloud_view.h"

namespace tarvik::bench {

// True once the view is exposed (within 10 s); prints why not otherwise.
inline bool showForFrames(TarvikPointCloudView& view)
{
    view.resize(1280, 720);
    view.show();
    QElapsedTimer wait;
    wait.start();
    while (!(view.windowHandle() && view.windowHandle()->isExposed()) && wait.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (view.windowHandle() && view.windowHandle()->isExposed())
        return true;
    std::printf("the view was never exposed\n");
    return false;
}

// The median wall time in milliseconds of `frames` frames drawn and read back.
inline double medianFrameMs(TarvikPointCloudView& view, int frames)
{
    std::vector<double> times;
    for (int k = 0; k < frames; ++k) {
        QElapsedTimer t;
        t.start();
        view.grabFramebuffer();
        times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace tarvik::bench
