#pragma once
// The "--flight-views-check" self-check: eight views captured through the
// Flight Through window's own buttons, the time of one preview step and of a
// still redraw, and a preview of the eight views set to 8 s that must keep to
// that duration and draw enough distinct frames; "flight_views_check.txt".

#include <QString>

#include "view3d/camera_math.h"

namespace tarvik {

class TarvikMainWindow;

// Counts the distinct camera states a preview shows: a state equal in all
// eight values to the last one seen is no new frame (a NaN always differs).
struct FlightFrameCounter {
    CameraView last;
    int frames = 0;
    double slowestMs = 0.0;
    double lastChangeMs = 0.0;

    void tick(const CameraView& now, double clockMs);
};

// The captured view i of the check: from c0, yaw turned by 45 i degrees,
// pitch -(35 + 5 (i mod 4)), zoom 0.85 or 0.55 of c0's for even or odd i.
CameraView tarvikFlightCheckView(const CameraView& c0, int i);

bool tarvikRunFlightViewsCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder);

} // namespace tarvik
