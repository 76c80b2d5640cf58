#pragma once
// The flat overlays painted over every finished 3D frame with a QPainter: the
// centre cross while the right button pans, the scale bar, the colour bar,
// the XYZ orientation axis, the coordinate frame of the scene bounds with its
// grid, labels and dimensions, the measure line and its result, the Quick Clip
// outline and prompt, and the attribution of web imagery.
//
// The pass keeps no state: it paints what the inputs and the scene model say
// at the time of the frame. Positions are widget pixels (x right, y down); a
// text drawn at (x, y) starts at x on the baseline y. The value rules are free
// functions so that they can be checked without a painter, and the whole pass
// paints onto any QPainter (the view's, or a plain image in the tests).

#include <QColor>
#include <QPointF>
#include <QString>

#include <array>
#include <optional>
#include <vector>

#include "view3d/camera_math.h"

class QPainter;

namespace tarvik {

class PointCloud;
class QtSceneModel;
struct RasterLayerRecord;

// What the pass reads of the view and the frame.
struct ScreenOverlayInputs {
    int width = 0; // widget pixels
    int height = 0;
    bool boundsValid = false; // the frame had scene bounds
    SceneBounds bounds;       // local frame
    double yawDeg = 0.0;
    double pitchDeg = 0.0;
    double zoom = 1.0;
    bool flyCamera = false;
    bool walkMode = false;
    Vec3 dataCentre{0.0, 0.0, 0.0};
    double dataScale = 1.0;
    // Metres per local unit (0.3048 for a cloud in feet loaded at scale 1):
    // the scale bar is labelled in metres whatever the cloud's unit.
    double metresPerUnit = 1.0;
    std::array<float, 16> modelView{}; // of the last frame with bounds, column-major
    std::array<float, 16> projection{};
    bool matricesValid = false;
    bool rightPressActive = false;
    int measureMode = 0;           // 1 height, 2 distance, 3 slope, 4 point information
    std::vector<Vec3> measurePoints; // at most two, local frame
    bool quickClipPolygonMode = false;
    bool quickClipRectangleMode = false;
    bool quickClipDragging = false;
    std::vector<QPointF> quickClipVertices; // widget pixels
    QPointF quickClipRectStart;
    QPointF quickClipRectEnd;
};

// Paints the whole pass in its order. Saves and restores the painter's state.
void paintScreenOverlay(QPainter& painter, const QtSceneModel& model, const ScreenOverlayInputs& in);

// --- Value rules ------------------------------------------------------------------------------------

// Grey 25 on a background lighter than lightness 155, else grey 245.
QColor overlayInkColour(const QColor& background);

// The largest of p, 2p, 5p, 10p (p the power of ten at or below the target)
// that is not above the target; p when none is.
double scaleBarValue(double target);

struct ScaleBarGeometry {
    double value = 0.0; // metres
    int length = 0;     // pixels, 45..180
    int x0 = 0;         // left end
    int y0 = 0;
};
// The bar for a box of largest extent D (at least 1 local unit) seen at
// `zoom`: 120 pixels' worth of metres rounded down to a nice value, given how
// many metres one local unit measures (a value that is not a positive number
// counts as 1).
ScaleBarGeometry scaleBarGeometry(const SceneBounds& bounds, int width, int height, double zoom,
                                  QPointF anchorFraction, double metresPerUnit = 1.0);
// The bar's label: its length in metres ("500 m").
QString scaleBarLabel(const ScaleBarGeometry& bar);

// Height of the colour bar in a widget `height` pixels high: h / 4 within 90..170.
int colourBarHeight(int height);

// What the colour bar shows; `shown` false when nothing has a palette.
struct ColourBarLegend {
    bool shown = false;
    int palette = 0;
    bool reverse = false;
    double low = 0.0;
    double high = 1.0;
    QString title;
    int decimals = 1;
};
ColourBarLegend colourBarLegend(const QtSceneModel& model);

// The automatic grid step for a largest dimension m: the first of p, 2p, 5p,
// 10p not below m / 8 (1 for a non-positive m).
double autoGridSpacing(double m);

// Tick positions (local units) of one axis of range [lo, hi], first candidate
// e0 and local step t: at most 200, strictly inside the range by 5 % of a step.
std::vector<double> frameGridTicks(double lo, double hi, double e0, double t);

// The measure result line; empty when there is nothing to say.
QString measureResultText(const PointCloud& cloud, bool heightsAboveGround, int measureMode,
                          const std::vector<Vec3>& points);

// "3D Clip: drag two opposite corners" or "3D Clip: click to add vertices,
// double-click to finish".
QString quickClipPrompt(bool rectangleMode);

// The trimmed attribution of the last visible imagery raster that has one.
QString imageryAttributionText(const std::vector<RasterLayerRecord>& rasters);

// The end of one arm of the orientation axis drawn from `origin` for the
// direction (a, b, c) at the camera angles (degrees); arms are 28 pixels.
QPointF orientationAxisEnd(QPointF origin, double yawDeg, double pitchDeg, const Vec3& direction);

// Widget position of a local point by the recorded matrices. The lenient form
// sends a point with |w| < 1e-8 to (-1e9, -1e9); the strict form refuses a
// point behind the eye or outside the depth range.
QPointF projectOverlayPoint(const ScreenOverlayInputs& in, const Vec3& local);
std::optional<QPointF> projectOverlayPointStrict(const ScreenOverlayInputs& in, const Vec3& local);

} // namespace tarvik
