#pragma once
// What the 3D view does with the mouse, as plain values: the camera of the
// last frame as the pick rules read it, the point pick (device pixel, depth
// window, unprojection, pick radius), the point-information text, the tree
// pick targets and the ray-and-cylinder tree pick, the box-in-view test of
// the forest renderer, the drag rules of orbit, pan and walk-look, and the
// 3D Quick Clip (screen ring to ground ring, selection and its log lines).
//
// TarvikPointCloudView fills a FrameCamera from the members its last frame
// recorded and calls these; none of them touches OpenGL, so every rule is
// testable with matrices written by hand.

#include <QPoint>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pointcloud/point.h"
#include "view3d/camera_math.h"

namespace tarvik {

class QtSceneModel;

// The matrices, viewport and frame of the last frame drawn, with the widget's
// logical size. Normalised coordinates are (local - dataCentre) / dataScale.
struct FrameCamera {
    std::array<float, 16> modelView{};
    std::array<float, 16> projection{};
    std::array<int, 4> viewport{}; // x, y, width, height in device pixels
    bool matricesValid = false;
    Vec3 dataCentre{0.0, 0.0, 0.0};
    double dataScale = 1.0;
    double widgetWidth = 0.0; // logical pixels
    double widgetHeight = 0.0;
    double devicePixelRatio = 1.0;

    // A frame was drawn with a usable scale into a widget of at least 1 x 1.
    bool usable() const;
    // The inverse of projection x model-view; none when singular.
    std::optional<Mat4> inverseViewProjection() const;
    Vec3 toNormalised(const Vec3& local) const;
    Vec3 toLocal(const Vec3& normalised) const;
};

// --- Point pick ------------------------------------------------------------------------------------

// The device pixel under a widget position: column and row of the viewport,
// rows counted upwards from the bottom, clamped into the viewport.
struct PickPixel {
    int column = 0;
    int row = 0;
};
PickPixel pickDevicePixel(const FrameCamera& camera, QPointF widgetPosition);

// The window of depth values read around a pick pixel (at most 17 x 17).
struct DepthWindow {
    int column0 = 0;
    int row0 = 0;
    int columns = 0;
    int rows = 0;
};
DepthWindow pickDepthWindow(const FrameCamera& camera, PickPixel centre);

// The drawn pixel of a depth window (row by row upwards, left to right) that
// is nearest to the pick pixel; on equal distance the nearer depth wins.
// Depths of 0 and of 0.999999 or more count as background.
struct DepthPick {
    int column = 0;
    int row = 0;
    float depth = 1.0f;
};
std::optional<DepthPick> nearestDepthPixel(const std::vector<float>& depths, const DepthWindow& window,
                                           PickPixel centre);

// The local point drawn at a device pixel with a depth value; none when the
// matrices cannot be inverted or the point lies at infinity.
std::optional<Vec3> unprojectDepthPixel(const FrameCamera& camera, int column, int row, float depth);

// The ray through a device pixel from the near to the far plane, normalised
// coordinates; the direction is far - near (not of unit length).
bool devicePixelRay(const FrameCamera& camera, int column, int row, Vec3& origin, Vec3& direction);

// The ray pick's reach in normalised units: the larger of three point sizes
// and 8 pixels at the distance of the orbit target, at least 2e-5.
double pickRadiusNormalised(double zoom, double widgetHeight, double pointSize);

// Whether a picked point of a normalised cloud shown as heights may be
// picked: its bit of the height-validity mask must be set.
bool pickablePoint(const QtSceneModel& model, std::uint64_t index);

// The text of the "Point Information" box for a picked local point and its
// resident index (-1 for none). Coordinates are the source's: the global
// shift undone, with the decimals the source's scale needs (at least 3).
QString pointInformationText(const QtSceneModel& model, const Vec3& picked, std::int64_t index);

// The tree of a resident point: the id the session's segmentation gave it,
// else the file's own tree id read from an Extra Bytes column named treeID
// (any letter case, with or without "_"); 0 when neither names a tree.
std::uint64_t pointTreeId(const QtSceneModel& model, std::size_t index);

// --- Mouse rules -------------------------------------------------------------------------------------

// A press has become a drag once it moved more than `limit` pixels
// (Manhattan distance).
bool movedBeyond(QPoint from, QPoint to, int limit);
// The left-button drag limit: 4 pixels, 8 in walk mode.
int leftDragLimit(bool walkMode);
// A left release still counts as a click on a tree: at most 10 pixels from
// the press, 12 in walk mode.
bool treeClickDistance(QPoint press, QPoint release, bool walkMode);
// The normalised anchor of a dragged overlay: within [0.02, 0.96] x [0.04, 0.96].
QPointF overlayDragAnchor(QPoint position, int widgetWidth, int widgetHeight);

// --- Trees --------------------------------------------------------------------------------------------

// One pickable tree, lengths in local units.
struct TreePickTarget {
    std::uint32_t treeId = 0;
    double x = 0.0;
    double y = 0.0;
    double groundZ = 0.0;
    double topZ = 0.0;
    double crownBaseZ = 0.0;
    double crownRadius = 0.0;
    double trunkRadius = 0.0;
    bool hasMetrics = false; // the tree comes from the LiDAR tree list
};

// The trees of the tree list (shaped by their placed model when realistic
// models are drawn), or, without a tree list, the placed models; `filter` 0
// keeps every tree. Ground elevations come from the scene's terrain.
std::vector<TreePickTarget> treePickTargets(QtSceneModel& model, std::uint32_t filter);

// An upright cylinder in local units.
struct VerticalCylinder {
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    double bottom = 0.0;
    double top = 0.0;
};
// The trunk and three crown slices a tree is picked by.
std::array<VerticalCylinder, 4> treePickCylinders(const TreePickTarget& tree, double displayScale);

// Where the segment origin + t v (t in [0, 1]) enters a cylinder: nothing for
// a miss; `eyeInside` is set when the entry lies at t <= 1e-4.
struct CylinderEntry {
    double t = 0.0;
    bool eyeInside = false;
};
std::optional<CylinderEntry> cylinderEntry(const Vec3& origin, const Vec3& v, const VerticalCylinder& cylinder);

// Pixel distance from p to the segment a-b (the nearest point clamped to it).
double distanceToSegment(QPointF p, QPointF a, QPointF b);

// A local point's logical widget position; none behind the eye (clip w of
// 1e-6 or less) or outside the depth range.
std::optional<QPointF> projectToWidgetPixels(const FrameCamera& camera, const Vec3& local);

// The tree under a widget position: the nearest cylinder hit along the ray,
// else the nearest trunk line within 8 pixels, else a tree the eye stands in.
struct TreePick {
    std::uint32_t treeId = 0;
    bool hasMetrics = false;
};
std::optional<TreePick> pickTreeAt(const FrameCamera& camera, const std::vector<TreePickTarget>& targets,
                                   QPointF widgetPosition, double displayScale);

// Whether any corner of the box around (x, y) from z to z + height (half
// width at least 0.75, height at least 0.75) lies near the picture; true for
// an unusable camera, which must hide nothing.
bool treeBoxInCameraView(const FrameCamera& camera, double x, double y, double z, double halfWidth, double height);

// A local point's logical widget position by the viewport and the device
// pixel ratio, for the Quick Clip checks; none without a usable frame, for a
// point at infinity (|w| < 1e-8) or a result that is not finite.
std::optional<QPointF> projectToWidgetPosition(const FrameCamera& camera, const Vec3& local);

// The eye position in the local frame; none without a usable model-view.
std::optional<Vec3> cameraEyePosition(const FrameCamera& camera);

// The radius of the ring that marks a picked tree.
double pickHighlightRadius(const TreePickTarget& tree, double displayScale);

// --- 3D Quick Clip ----------------------------------------------------------------------------------------

// The drawn shape with near-duplicate points (1 pixel or less from the last
// kept one, and a last point on the first) dropped.
std::vector<QPointF> cleanQuickClipRing(const std::vector<QPointF>& ring);

// Vertices and area of the drawn shape for the log: a polygon is closed and
// measured by the shoelace sum; a rectangle counts its corners with area 0.
struct QuickClipShape {
    int vertices = 0;
    double areaPx2 = 0.0;
};
QuickClipShape quickClipShape(const std::vector<QPointF>& cleanRing, bool polygon);

// How a screen ring became a ground ring.
enum class MapRingStatus {
    Ok,
    NoShape,   // fewer than 3 points, no frame, or singular matrices
    Parallel,  // a view ray runs parallel to the ground plane
    OffGround, // a view ray meets the plane behind the eye (drawn above the horizon)
};

// Projects a screen ring (logical widget pixels) onto the horizontal plane
// z = planeZ (local frame) along each pixel's view ray; the ring is empty
// unless the status is Ok.
MapRingStatus quickClipMapRing(const FrameCamera& camera, const std::vector<QPointF>& screenRing, double planeZ,
                               std::vector<QPointF>& mapRing);

// The visible resident points inside the ground ring (keepInside) or outside
// it, in point order, with the count found inside and the time taken.
struct QuickClipSelection {
    std::vector<Point> points;
    std::int64_t insideCount = 0;
    double selectMs = 0.0;
};
QuickClipSelection quickClipSelect(const QtSceneModel& model, const std::vector<QPointF>& mapRing, bool keepInside);

// The two information-log lines of a finished clip.
QString quickClipTimingLine(std::size_t resident, std::int64_t insideCount, std::size_t selected,
                            std::size_t mapRingSize, double selectMs);
QString quickClipSummaryLine(bool polygon, const QuickClipShape& shape, std::size_t resident,
                             std::int64_t insideCount, std::size_t selected, const std::vector<QPointF>& mapRing);

// The status text shown when the drawn outline does not lie on the ground.
QString quickClipOffGroundMessage();

} // namespace tarvik
