#pragma once
// "Noise Removal": gives the noise class to resident points that are isolated
// in 3D or lie beyond a vertical threshold. Only classification bytes change;
// the source files stay as they are and a classified copy is written only
// through the dialog's Output group. Runs on the GUI thread, kept responsive
// (and stoppable) by the run's progress reports.

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "pointcloud/noise_filter_params.h"
#include "pointcloud/point.h"

namespace tarvik {

class PointCloud;
struct ToolRunContext;

// What one classification pass found.
struct NoiseRemovalCounts {
    std::uint64_t applied = 0;  // points given the noise class
    std::uint64_t isolated = 0; // too few neighbours within the radius
    std::uint64_t below = 0;    // added by the minimum threshold
    std::uint64_t above = 0;    // added by the maximum threshold
};

// How resident coordinates relate to the metres the settings are given in:
// local = (source + shift) x scale. Heights above ground carry no shift.
struct NoiseRemovalFrame {
    double scale = 1.0;
    double shiftZ = 0.0;
    bool heightsAboveGround = false;
    // With heights: the cloud whose validity mask says which points hold a
    // real height (the others keep their elevation); none = all of them.
    const PointCloud* heightValidity = nullptr;
};

// Classifies `points` in place with `params` (radius and thresholds in source
// units). `progress` (may be empty) receives percentages 5..75 during the
// isolated-point search and may throw to stop, before any class is written.
NoiseRemovalCounts tarvikClassifyNoise(std::vector<Point>& points, const NoiseFilterParams& params,
                                       const NoiseRemovalFrame& frame, const std::function<void(int)>& progress = {});

// The log line of a finished run.
QString tarvikNoiseRemovalLogLine(const NoiseRemovalCounts& counts, const NoiseFilterParams& params,
                                  bool heightsAboveGround);

// The tool's body for the run frame.
bool tarvikRunNoiseRemovalBody(ToolRunContext& run, bool interactive, bool useCheckedInputs);

// Registers "Noise Removal" and "Homogenize Point Density" with the run frame.
void tarvikRegisterPointCleaningToolBodies();

} // namespace tarvik
