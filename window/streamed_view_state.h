#pragma once
// What the main window remembers of the streamed-view results it applied:
// the region of the last view-based result (a later result inside it may
// extend the resident points instead of replacing them), the read time, the
// adaptive-display announcement and the holds that keep results out.

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

namespace tarvik {

struct StreamedDisplayTasks; // streamed_display.h

struct StreamedViewState {
    std::array<double, 4> streamedExtent{}; // min x, min y, max x, max y
    bool streamedExtentValid = false;
    int streamedZoomBucket = 0;
    std::uint64_t streamedRevision = 0;
    double lastReadMs = 0.0;
    int announcedAdaptiveMode = -1; // refreshFor3D when last announced
    bool fitCameraOnResult = false;
    // The region of the read now running was planned before the last region
    // was forgotten: its result must not make the next refresh a skip.
    bool runningReadOutdated = false;
    QPointer<QWidget> previewProgress;
    bool flightDisplayHold = false;
    // The refresh task's watcher, the overview timer and the pyramid flags.
    std::shared_ptr<StreamedDisplayTasks> tasks;
};

} // namespace tarvik
