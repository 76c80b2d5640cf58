#pragma once
// The decisions of one 3D frame that need no OpenGL: which background a theme
// draws, the scene bounds that drive the camera (with the cached bounds of the
// displayed resident points), the frame values handed to the drawing stages
// and the optional per-stage timing. TarvikPointCloudView::paintGL runs them
// in frame order and does the drawing; keeping them here lets the tests check
// every rule without a context.

#include <QColor>

#include <array>
#include <cstdint>
#include <functional>

#include "view3d/camera_math.h"

namespace tarvik {

class QtSceneModel;

// --- Background ------------------------------------------------------------------------------------

// What the background of a frame is after the clear: nothing more, a picture
// over the whole viewport, or a vertical gradient.
struct BackgroundPlan {
    enum class Kind { ClearOnly, Texture, Gradient };
    Kind kind = Kind::ClearOnly;
    unsigned int texture = 0; // Kind::Texture
    QColor top;               // Kind::Gradient
    QColor bottom;
};

// The background of theme `theme` (0..8) with the sky, sunset-sky and custom
// picture textures as they stand (0 = not loaded). A picture theme without
// its picture falls back to the sunset gradient, as does any unknown theme of
// 4 or more; negative themes draw only the clear colour.
BackgroundPlan planBackground(int theme, unsigned int skyTexture, unsigned int sunsetSkyTexture,
                              unsigned int customTexture);

// The theme that shows the user's own picture.
inline constexpr int kCustomImageTheme = 7;

// --- Scene bounds ----------------------------------------------------------------------------------

// Bounds of the displayed resident points, rebuilt only when their key changes.
struct DisplayedBoundsCache {
    bool keyValid = false; // `key` holds the key of the last computation
    bool valid = false;    // at least one displayed point went into min/max
    std::uint64_t key = 0;
    Vec3 min{0.0, 0.0, 0.0};
    Vec3 max{0.0, 0.0, 0.0};
};

// The key of the resident-point state the displayed bounds depend on: point
// storage and count, the height-display switches, the elevation companion
// array, the display revision and every source's enabled bit.
std::uint64_t displayedBoundsKey(const QtSceneModel& model);

// Recomputes the displayed bounds when the key changed; true when it did.
bool refreshDisplayedBounds(const QtSceneModel& model, DisplayedBoundsCache& cache);

// True when a raster layer with georeferenced bounds is visible, shown in 3D
// and used as the terrain surface or draped on it, so the DTM is drawn in 3D.
// A layer without bounds cannot be placed and so shows no terrain.
bool terrainShownIn3D(const QtSceneModel& model);

// The box the camera frames: the catalog or cloud extent, the displayed
// resident points, and, unless an extent already decided it, the DTM, raster
// and vector layers; then the trees and forest placements. Invalid when
// nothing is shown. Refreshes `cache` as a side effect.
SceneBounds composeSceneBounds(const QtSceneModel& model, DisplayedBoundsCache& cache);

// --- Frame values ----------------------------------------------------------------------------------

// What every drawing stage of a frame with bounds receives: the bounds, the
// normalisation n(p) = (p - centre) / scale, the ground level of the layer
// stage (normalised, just under the lowest point) and the vertical
// exaggeration.
struct FrameContext {
    SceneBounds bounds;
    Vec3 centre{0.0, 0.0, 0.0};
    double scale = 1.0;
    double groundLevel = 0.0;
    double exaggeration = 1.0;
};
FrameContext makeFrameContext(const SceneBounds& bounds, double verticalExaggeration);

// --- Stage timing ----------------------------------------------------------------------------------

inline constexpr int kFrameStageCount = 6;

// Whether frames are profiled: decided the first time it is asked in the
// process (the variable "TARVIK_FRAME_PROFILE" set, even to an empty value)
// and never changed afterwards.
bool frameProfilingEnabled();

// Stage marks of one frame. Mark i stores the milliseconds since the previous
// mark into stageMs[i] (stored, not accumulated); `finish` runs first so the
// pending GPU work of the stage is counted. Without profiling marks do nothing.
class FrameStageClock {
public:
    FrameStageClock(bool profiling, std::array<double, kFrameStageCount>& stageMs, std::function<void()> finish);
    void mark(int stage);

private:
    bool profiling_;
    std::array<double, kFrameStageCount>& stageMs_;
    std::function<void()> finish_;
    std::int64_t lastNs_ = 0;
};

} // namespace tarvik
