#pragma once
// The "--edl-render-test" check: a streamed collection project in the 3D view,
// whose elevation colour stretch should stay put while the camera moves, and
// whose picture eye-dome lighting must visibly change.

#include <QString>

class QImage;

namespace tarvik {

class TarvikMainWindow;

struct EdlImageDifference {
    double meanChannelDifference = 0.0; // mean over the pixels of the mean |R|, |G|, |B| difference
    double pixelsChangedPercent = 0.0;  // pixels whose mean difference is above 4
    bool changes = false;               // both above their limits (2 % and 0.35)
};
// Compares two images of the same size over the first one's pixels.
EdlImageDifference tarvikEdlImageDifference(const QImage& off, const QImage& on);

bool tarvikRunEdlRenderTest(TarvikMainWindow& window, const QString& project, const QString& imagePrefix);

} // namespace tarvik
