#pragma once
// The 3D view benchmarks show their view at 1280 x 720 and wait until its
// window is exposed before timing frames.

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <cstdio>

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

} // namespace tarvik::bench
