/*
 * Scans the points inside a closed rectangle for their lowest and highest displayed elevation, and
 * samples the DTM grid only when no point qualified. Both passes feed one running range, which the
 * first finite value starts. The outputs are written in a single place after both passes.
 */
#include "view3d/view_focus.h"

#include <algorithm>
#include <cmath>

#include "scene/scene_model.h"

namespace tarvik {

bool tarvikFocusElevationRange(const QtSceneModel& model, double x0, double y0, double x1, double y1, double& zmin,
                               double& zmax)
{
    // A point's displayed elevation: its z, or the elevation kept from before
    // normalisation while the cloud holds heights but the display shows
    // elevations.
    const bool useElevations = model.heightAboveGroundCloud && !model.normalizedDisplay;
    const bool heightMask = model.normalizedDisplay && model.heightAboveGroundCloud;
    bool found = false;
    double lo = 0.0, hi = 0.0;
    const std::size_t n = model.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = model.points[i];
        if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1)
            continue;
        if (heightMask && !point_visible(model, i))
            continue;
        const double z = useElevations && i < model.pointElevations.size() ? model.pointElevations[i] : p.z;
        if (!std::isfinite(z))
            continue;
        // The first accepted value replaces the starting 0.0, so a range of 310 to 420 is not
        // stretched down to zero.
        lo = found ? std::min(lo, z) : z;
        hi = found ? std::max(hi, z) : z;
        found = true;
    }
    if (!found && model.dtm.usable()) {
        const DTMGrid& dtm = model.dtm;
        // Integer division gives the stride: 1000 columns step by 15 and visit 67 of them, while
        // 50 columns give 0, which is raised to 1 so that the loop advances.
        const int stepC = std::max(1, dtm.cols / 64);
        const int stepR = std::max(1, dtm.rows / 64);
        // A validity mask whose size differs from the values is ignored.
        const bool haveMask = dtm.valid.size() == dtm.values.size();
        for (int r = 0; r < dtm.rows; r += stepR)
            for (int c = 0; c < dtm.cols; c += stepC) {
                const double cx = dtm.origin_x + (c + 0.5) * dtm.cell_size;
                const double cy = dtm.origin_y + (r + 0.5) * dtm.cell_size;
                if (cx < x0 || cx > x1 || cy < y0 || cy > y1)
                    continue;
                const std::size_t k = static_cast<std::size_t>(r) * dtm.cols + c;
                if (k >= dtm.values.size() || (haveMask && !dtm.valid[k]))
                    continue;
                const double z = dtm.values[k];
                if (!std::isfinite(z))
                    continue;
                lo = found ? std::min(lo, z) : z;
                hi = found ? std::max(hi, z) : z;
                found = true;
            }
    }
    if (found) {
        zmin = lo;
        zmax = hi;
    }
    return found;
}

} // namespace tarvik
