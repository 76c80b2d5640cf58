#pragma once
// The Height Normalization tool of the desktop program: its dialog, the
// terrain checks (a DTM made on demand for the DTM-based methods), the engine
// call off the window on the original elevations, and the application of the
// heights above ground to the resident cloud and the views.

namespace tarvik {

struct HeightNormalizationParams;
struct ToolRunContext;
class QtSceneModel;

// The record a run starts from: the defaults, the remembered method (clamped
// to 0..3) and classes, and the ground mask exactly when a current
// ground-filter result exists.
HeightNormalizationParams tarvikHeightNormalizationStartParams(const QtSceneModel& scene);

// The body registered for "Height Normalization": true when the heights were
// applied and, if asked for, saved.
bool tarvikRunHeightNormalizationTool(ToolRunContext& run);

} // namespace tarvik
