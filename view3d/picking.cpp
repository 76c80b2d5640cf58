/*
 * Turns positions on the 3D view into picked points, trees and clip outlines, and formats the text
 * reported for them. A point pick runs from widget position to device pixel, to a window of depth
 * values, to the nearest pixel holding a surface, and back through the inverted camera matrices to
 * a local position. A tree pick shoots a ray at stacked cylinders derived from tree metrics or
 * placed models, with screen distance as a fallback. A quick clip cleans the drawn ring, projects
 * it onto a horizontal plane and then sorts the visible points into inside and outside. The
 * functions share no mutable state: camera, model and intermediate results are passed in, so they
 * must all belong to the same frame.
 */
#include "view3d/picking.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "canopy/tree_attributes.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/point_cloud.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Returns the clip coordinates undivided so that callers can test w first; dividing by a zero or
// negative w would give a meaningless or mirrored position. The matrices expect normalised
// coordinates, hence the conversion of the local point.
std::array<double, 4> clipOf(const FrameCamera& camera, const Vec3& local)
{
    const Mat4 viewProjection = multiply(widenMatrix(camera.projection.data()), widenMatrix(camera.modelView.data()));
    const Vec3 n = camera.toNormalised(local);
    return transformHomogeneous(viewProjection, n[0], n[1], n[2], 1.0);
}

// The near and far points of the ray through normalised device (x, y);
// false when either lies at infinity (|w| at or below `minW`).
bool nearFar(const Mat4& inverse, double ndcX, double ndcY, double minW, Vec3& nearPoint, Vec3& farPoint,
             bool strict)
{
    // Normalised depth -1 is the near plane and 1 the far plane, as in OpenGL. The two output
    // points are in normalised data coordinates, and stay unchanged when the function returns
    // false.
    const auto a = transformHomogeneous(inverse, ndcX, ndcY, -1.0, 1.0);
    const auto b = transformHomogeneous(inverse, ndcX, ndcY, 1.0, 1.0);
    // The two modes differ only when |w| equals minW exactly: strict rejects it, the other accepts
    // it.
    const bool bad = strict ? (std::abs(a[3]) <= minW || std::abs(b[3]) <= minW)
                            : (std::abs(a[3]) < minW || std::abs(b[3]) < minW);
    if (bad)
        return false;
    nearPoint = {a[0] / a[3], a[1] / a[3], a[2] / a[3]};
    farPoint = {b[0] / b[3], b[1] / b[3], b[2] / b[3]};
    return true;
}

// The decimals a source coordinate needs: three, or more when the source's
// scale factor has finer steps, so that no recorded digit is lost.
int coordinateDecimals(const QtSceneModel& model, std::int64_t index, int axis)
{
    // Three decimals is also the answer when the index is not resident, the source is unknown or
    // its header cannot be read, so a failed lookup never blocks the text.
    int decimals = 3;
    if (index < 0 || static_cast<std::uint64_t>(index) >= model.points.size())
        return decimals;
    const std::uint32_t source = model.points[static_cast<std::size_t>(index)].source_index;
    if (source >= model.source_paths.size())
        return decimals;
    LasHeaderInfo info;
    std::string error;
    if (!read_las_header_cached(model.source_paths[source], info, error))
        return decimals;
    const double scale = axis == 0 ? info.scale_x : axis == 1 ? info.scale_y : info.scale_z;
    return std::max(decimals, scale_decimals(scale));
}

QString fixedText(double value, int decimals) { return QString::number(value, 'f', decimals); }

} // namespace

// --- Frame camera ---------------------------------------------------------------------------------

bool FrameCamera::usable() const
{
    // Callers divide by the scale and the widget size, so both need a positive lower limit. The
    // comparisons are phrased positively so that a NaN makes the camera unusable.
    return matricesValid && dataScale > 0.0 && widgetWidth >= 1.0 && widgetHeight >= 1.0;
}

// Maps normalised device coordinates to normalised data coordinates, not to local ones; results
// still need the division by w and then toLocal. Empty when the combined matrix cannot be
// inverted.
std::optional<Mat4> FrameCamera::inverseViewProjection() const
{
    return invert(multiply(widenMatrix(projection.data()), widenMatrix(modelView.data())));
}

// Requires dataScale to be non-zero, which usable() guarantees. With centre 100 and scale 50,
// local 125 becomes 0.5.
Vec3 FrameCamera::toNormalised(const Vec3& local) const
{
    return {(local[0] - dataCentre[0]) / dataScale, (local[1] - dataCentre[1]) / dataScale,
            (local[2] - dataCentre[2]) / dataScale};
}

// Exact counterpart of toNormalised: 0.5 x 50 + 100 gives 125 again. It is for positions; a
// direction must only be multiplied by the scale, without the centre.
Vec3 FrameCamera::toLocal(const Vec3& n) const
{
    return {n[0] * dataScale + dataCentre[0], n[1] * dataScale + dataCentre[1], n[2] * dataScale + dataCentre[2]};
}

// --- Point pick -------------------------------------------------------------------------------------

PickPixel pickDevicePixel(const FrameCamera& camera, QPointF widgetPosition)
{
    // Sizes below 2 count as 1, which avoids a division by zero and keeps the upper clamp limits
    // below at 0 or more.
    const double W = camera.widgetWidth < 2.0 ? 1.0 : camera.widgetWidth;
    const double H = camera.widgetHeight < 2.0 ? 1.0 : camera.widgetHeight;
    const int vw = camera.viewport[2] < 2 ? 1 : camera.viewport[2];
    const int vh = camera.viewport[3] < 2 ? 1 : camera.viewport[3];
    PickPixel pixel;
    // Scales by the ratio of viewport to widget, which covers high-density screens. In an 800 x
    // 600 widget with a 1600 x 1200 viewport, (400, 150) gives column 800 and row 900, because
    // device rows count from the bottom. The clamp matters at the edge: x = 800 gives 1600 and is
    // held at 1599.
    pixel.column = std::clamp(static_cast<int>(std::lround(widgetPosition.x() / W * vw)), 0, vw - 1);
    pixel.row = std::clamp(static_cast<int>(std::lround((1.0 - widgetPosition.y() / H) * vh)), 0, vh - 1);
    return pixel;
}

// At most 17 x 17 pixels around the centre, cut at the viewport edges. Both ends are included,
// hence the + 1: centre column 3 in a viewport 100 wide gives column0 = 0 and 11 - 0 + 1 = 12
// columns. The centre must already lie inside the viewport, as pickDevicePixel ensures.
DepthWindow pickDepthWindow(const FrameCamera& camera, PickPixel centre)
{
    const int vw = camera.viewport[2] < 2 ? 1 : camera.viewport[2];
    const int vh = camera.viewport[3] < 2 ? 1 : camera.viewport[3];
    DepthWindow window;
    window.column0 = std::max(centre.column - 8, 0);
    window.row0 = std::max(centre.row - 8, 0);
    window.columns = std::min(centre.column + 8, vw - 1) - window.column0 + 1;
    window.rows = std::min(centre.row + 8, vh - 1) - window.row0 + 1;
    return window;
}

std::optional<DepthPick> nearestDepthPixel(const std::vector<float>& depths, const DepthWindow& window,
                                           PickPixel centre)
{
    std::optional<DepthPick> best;
    long long bestDistance = 0;
    for (int j = 0; j < window.rows; ++j) {
        for (int i = 0; i < window.columns; ++i) {
            // The depths are expected row by row, starting at window.row0, with no padding between
            // rows.
            const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(window.columns) +
                                  static_cast<std::size_t>(i);
            // A buffer shorter than the window ends the search with the best pixel so far instead
            // of reading past its end.
            if (k >= depths.size())
                return best;
            const float d = depths[k];
            // Values at or next to 1 are treated as background where nothing was drawn. The
            // negated form also skips NaN.
            if (!(d > 0.0f && d < 0.999999f))
                continue;
            const int column = window.column0 + i;
            const int row = window.row0 + j;
            const long long dc = column - centre.column;
            const long long dr = row - centre.row;
            const long long distance = dc * dc + dr * dr;
            // Closeness to the cursor comes first, and depth only breaks ties: of the pixels one
            // to the right and one above, both at squared distance 1, the one nearer to the camera
            // wins. This keeps a front surface several pixels away from stealing the pick.
            if (!best || distance < bestDistance || (distance == bestDistance && d < best->depth)) {
                best = DepthPick{column, row, d};
                bestDistance = distance;
            }
        }
    }
    return best;
}

std::optional<Vec3> unprojectDepthPixel(const FrameCamera& camera, int column, int row, float depth)
{
    const std::optional<Mat4> inverse = camera.inverseViewProjection();
    if (!inverse)
        return std::nullopt;
    const double vw = std::max(camera.viewport[2], 1);
    const double vh = std::max(camera.viewport[3], 1);
    // Undoes the viewport transform: column 1200 in a viewport 1600 wide starting at 0 gives 1200
    // / 1600 x 2 - 1 = 0.5.
    const double ndcX = (column - camera.viewport[0]) / vw * 2.0 - 1.0;
    const double ndcY = (row - camera.viewport[1]) / vh * 2.0 - 1.0;
    // Depth values run from 0 to 1 while device z runs from -1 to 1, so a depth of 0.5 becomes 0.
    const auto p = transformHomogeneous(*inverse, ndcX, ndcY, 2.0 * depth - 1.0, 1.0);
    if (std::abs(p[3]) < 1e-8)
        return std::nullopt;
    return camera.toLocal({p[0] / p[3], p[1] / p[3], p[2] / p[3]});
}

// The ray is returned in normalised coordinates, unlike the local position from
// unprojectDepthPixel. The direction is not of unit length: it spans near to far plane, so
// parameters 0 to 1 cover the visible depth. Both outputs stay untouched on failure.
bool devicePixelRay(const FrameCamera& camera, int column, int row, Vec3& origin, Vec3& direction)
{
    const std::optional<Mat4> inverse = camera.inverseViewProjection();
    if (!inverse)
        return false;
    const double vw = std::max(camera.viewport[2], 1);
    const double vh = std::max(camera.viewport[3], 1);
    const double ndcX = (column - camera.viewport[0]) / vw * 2.0 - 1.0;
    const double ndcY = (row - camera.viewport[1]) / vh * 2.0 - 1.0;
    Vec3 nearPoint, farPoint;
    if (!nearFar(*inverse, ndcX, ndcY, 1e-8, nearPoint, farPoint, true))
        return false;
    origin = nearPoint;
    direction = {farPoint[0] - nearPoint[0], farPoint[1] - nearPoint[1], farPoint[2] - nearPoint[2]};
    return true;
}

double pickRadiusNormalised(double zoom, double widgetHeight, double pointSize)
{
    const double H = std::max(widgetHeight, 1.0);
    // Large points get a wider catch area, but it is never less than 8 pixels.
    const double pixels = std::max(3.0 * pointSize, 8.0);
    // The first factors give the height of one pixel at distance zoom for a 45-degree vertical
    // field of view. Zoom 2, height 800 and point size 2 give 0.4142 x 2 x 2 / 800 x 8, about
    // 0.0166. The lower limit keeps the radius usable at extreme close-up.
    return std::max(std::tan(kPi / 8.0) * 2.0 * std::max(zoom, 1e-7) / H * pixels, 2e-5);
}

bool pickablePoint(const QtSceneModel& model, std::uint64_t index)
{
    // The mask restricts picking only while a height-above-ground cloud is shown normalised; in
    // other displays, or without a mask, the answer is true for any index.
    if (!(model.normalizedDisplay && model.heightAboveGroundCloud) || model.visibility_mask.empty())
        return true;
    return point_visible(model, static_cast<std::size_t>(index));
}

// The point's own field takes priority over an extra dimension, and 0 means no tree.
std::uint64_t pointTreeId(const QtSceneModel& model, std::size_t index)
{
    if (index >= model.points.size())
        return 0;
    if (model.points[index].tree_id != 0)
        return model.points[index].tree_id;
    for (const auto& [name, values] : model.extra_dimensions) {
        // Case and underscores are ignored, so "Tree_ID" and "treeid" both match. A matching
        // column too short for this index is passed over, but the first one that covers it
        // decides, even if its value names no tree.
        QString key = QString::fromStdString(name).toLower();
        key.remove(QLatin1Char('_'));
        if (key != QLatin1String("treeid") || index >= values.size())
            continue;
        // The column's no-data value (often the largest double) and
        // fractions name no tree.
        const double v = values[index];
        // The range is checked before the cast because converting a double outside the target's
        // range is undefined behaviour. The upper limit is the largest 32-bit id.
        if (std::isfinite(v) && v >= 1.0 && v <= 4294967295.0 && v == std::floor(v))
            return static_cast<std::uint64_t>(v);
        return 0;
    }
    return 0;
}

QString pointInformationText(const QtSceneModel& model, const Vec3& picked, std::int64_t index)
{
    // Display coordinates are (source + shift) x scale, so the source value is the picked one
    // divided by k minus the shift. With scale 2 and shift -1000, a picked x of 50 reads 50 / 2 +
    // 1000 = 1025. The lower limit prevents a division by zero.
    const double k = std::max(model.transform.scale, 1e-15);
    const double sx = model.transform.shift_x;
    const double sy = model.transform.shift_y;
    const double sz = model.transform.shift_z;
    const bool resident = index >= 0 && static_cast<std::uint64_t>(index) < model.points.size();
    const std::size_t i = resident ? static_cast<std::size_t>(index) : 0;
    const double X = picked[0] / k - sx;
    const double Y = picked[1] / k - sy;
    double Z = picked[2] / k - sz;
    // NaN stands for "no height known" and suppresses the HAG line further down.
    double hag = std::numeric_limits<double>::quiet_NaN();
    if (model.heightAboveGroundCloud) {
        // In the normalised display the vertical axis shows height, so the picked z is the height
        // itself and the elevation has to come from pointElevations. That array is in display
        // units as well, hence the same scale and shift.
        if (model.normalizedDisplay) {
            hag = picked[2] / k;
            if (index >= 0 && static_cast<std::uint64_t>(index) < model.pointElevations.size())
                Z = model.pointElevations[static_cast<std::size_t>(index)] / k - sz;
        } else if (resident) {
            // Here the picked z remains the elevation, and the height is read from the point
            // record, which needs a resident index.
            hag = model.points[i].z / k;
        }
    }
    QString text = QStringLiteral("X: %1\nY: %2\nElevation Z: %3 m")
                       .arg(fixedText(X, coordinateDecimals(model, index, 0)),
                            fixedText(Y, coordinateDecimals(model, index, 1)),
                            fixedText(Z, coordinateDecimals(model, index, 2)));
    if (std::isfinite(hag))
        text += QStringLiteral("\nHAG: %1 m").arg(fixedText(hag, 3));
    // Attributes exist only for a point in memory. An index of -1 therefore gives just the
    // coordinate lines, with three decimals.
    if (resident) {
        const Point& p = model.points[i];
        text += QString::fromUtf8("\nIntensity: %1\nClassification: %2\nReturn: %3 / %4\nScan angle: %5\u00b0\nTree ID: %6")
                    .arg(static_cast<uint>(p.intensity))
                    .arg(static_cast<uint>(p.classification))
                    .arg(static_cast<uint>(p.return_number))
                    .arg(static_cast<uint>(p.number_of_returns))
                    .arg(fixedText(p.scan_angle, 2))
                    .arg(static_cast<qulonglong>(pointTreeId(model, i)));
        if (p.has_rgb)
            text += QStringLiteral("\nRGB: %1, %2, %3").arg(static_cast<uint>(p.red)).arg(static_cast<uint>(p.green)).arg(static_cast<uint>(p.blue));
    }
    return text;
}

// --- Mouse rules -----------------------------------------------------------------------------------------

bool movedBeyond(QPoint from, QPoint to, int limit) { return (to - from).manhattanLength() > limit; }

// movedBeyond tests for strictly greater on the Manhattan length: a move of (3, 2) counts 5 and
// exceeds the normal limit of 4, but not the walk-mode limit of 8.
int leftDragLimit(bool walkMode) { return walkMode ? 8 : 4; }

bool treeClickDistance(QPoint press, QPoint release, bool walkMode)
{
    // The limit is inclusive, so (6, 4) with length 10 still counts as a click. It is wider than
    // leftDragLimit, so a move may exceed the drag limit and still pass here.
    return (release - press).manhattanLength() <= (walkMode ? 12 : 10);
}

QPointF overlayDragAnchor(QPoint position, int widgetWidth, int widgetHeight)
{
    const double w = std::max(widgetWidth, 1);
    const double h = std::max(widgetHeight, 1);
    // The anchor is a fraction of the widget size, so it stays valid across resizes. The clamp
    // holds it off the borders: x = 0 gives 0.02. Dividing by doubles matters, since integer
    // division would yield 0 nearly everywhere.
    return {std::clamp(position.x() / w, 0.02, 0.96), std::clamp(position.y() / h, 0.04, 0.96)};
}

// --- Trees ----------------------------------------------------------------------------------------------------

std::vector<TreePickTarget> treePickTargets(QtSceneModel& model, std::uint32_t filter)
{
    std::vector<TreePickTarget> targets;
    const double s = std::max(model.scale, 1e-6);
    const VirtualForestScene& forest = model.forestScene;
    // A filter of 0 accepts all trees; any other value accepts that one id.
    const auto matches = [filter](std::uint32_t id) { return filter == 0 || id == filter; };
    const auto placementUsable = [&](const ForestPlacement& p) {
        return p.visible && p.modelIndex < forest.models.size() && matches(static_cast<std::uint32_t>(p.treeId));
    };
    // The terrain height is used only when it exists and is finite; otherwise the caller's
    // fallback becomes the tree's base.
    const auto ground = [&](double x, double y, double fallback) {
        double z = 0.0;
        if (kPlaceTreesOnTerrain && model.groundElevationAt(x, y, z) && std::isfinite(z))
            return z;
        return fallback;
    };
    // The size a placed model gives a tree: top, crown radius, trunk radius.
    const auto modelShape = [&](const ForestPlacement& p, double g, TreePickTarget& t) {
        // The index is unchecked here, so placementUsable must have accepted the placement first.
        // The lower limits, in units of the display scale, keep a tiny or empty model clickable.
        const ForestModelAsset& m = forest.models[p.modelIndex];
        const double sxy = std::max(p.scaleX, p.scaleY);
        const double extent = std::max(m.boundsMax[0] - m.boundsMin[0], m.boundsMax[1] - m.boundsMin[1]);
        t.x = p.x;
        t.y = p.y;
        t.topZ = g + std::max(s, static_cast<double>(p.scaleZ) * m.height);
        // Half the larger side times the larger horizontal scale: bounds of 4 x 6 with scales 1
        // and 1.5 give 6 / 2 x 1.5 = 4.5.
        t.crownRadius = std::max(0.6 * s, extent / 2.0 * sxy);
        t.trunkRadius = std::max(0.05 * s, static_cast<double>(m.stemRadius) * sxy);
    };

    // Holds pointers into forest.placements, so that vector must not change while the map is in
    // use. The first usable placement of an id wins. Outside rendering family 2 the map stays
    // empty and the trees keep the sizes from their metrics.
    QHash<std::uint32_t, const ForestPlacement*> placementOf;
    if (model.forestRenderingFamily == 2 && !forest.models.empty())
        for (const ForestPlacement& p : forest.placements)
            if (placementUsable(p) && !placementOf.contains(static_cast<std::uint32_t>(p.treeId)))
                placementOf.insert(static_cast<std::uint32_t>(p.treeId), &p);

    for (const TarvikTreeAttribute& tree : model.trees) {
        const double height = tree.HMAX;
        if (!matches(tree.tree_id) || !std::isfinite(tree.x) || !std::isfinite(tree.y) || !std::isfinite(height) ||
            !(height > 0.0))
            continue;
        TreePickTarget t;
        t.treeId = tree.tree_id;
        t.x = tree.x;
        t.y = tree.y;
        t.groundZ = ground(tree.x, tree.y, kTreeBaseFallback);
        const double g = t.groundZ;
        t.topZ = g + height;
        // The order of the arguments matters: if CRAD is NaN the comparison inside std::max is
        // false and the lower limit is returned.
        t.crownRadius = std::max(0.25 * s, static_cast<double>(tree.CRAD));
        // Trunk radius follows from height: 20 high with thickness 1 gives 20 x 0.0105 = 0.21.
        t.trunkRadius = std::max(0.05 * s, std::max(model.trunkThickness, 0.1) * height * 0.0105);
        const double crownBase = std::isfinite(tree.CBH) ? static_cast<double>(tree.CBH) : 0.45 * height;
        // Replaces position, top and radii with those of the placed model, while the base stays at
        // the ground height found for the tree's own position.
        if (const ForestPlacement* p = placementOf.value(tree.tree_id, nullptr))
            modelShape(*p, g, t);
        // Must follow modelShape, because the limit depends on the final top. It leaves at least a
        // fifth of the tree as crown: height 20 with a crown base of 18 is cut to 16, and a
        // missing crown base gives 0.45 x 20 = 9.
        t.crownBaseZ = g + std::min(0.8 * (t.topZ - g), std::clamp(crownBase, 0.0, height));
        t.hasMetrics = true;
        targets.push_back(t);
    }
    // Placements serve as targets only when the model has no tree list at all, not when the filter
    // or bad metrics rejected its entries. These targets are marked as having no metrics.
    if (model.trees.empty()) {
        for (const ForestPlacement& p : forest.placements) {
            if (!placementUsable(p))
                continue;
            TreePickTarget t;
            t.treeId = static_cast<std::uint32_t>(p.treeId);
            t.groundZ = ground(p.x, p.y, p.z);
            modelShape(p, t.groundZ, t);
            t.crownBaseZ = t.groundZ + 0.35 * (t.topZ - t.groundZ);
            t.hasMetrics = false;
            targets.push_back(t);
        }
    }
    return targets;
}

std::array<VerticalCylinder, 4> treePickCylinders(const TreePickTarget& tree, double displayScale)
{
    const double u = std::max(displayScale, 1e-6);
    const double cb = tree.crownBaseZ;
    const double G = std::max(tree.topZ - cb, 0.0);
    const double x = tree.x, y = tree.y, r = tree.crownRadius;
    // A trunk and three narrowing tiers approximate a tapering crown. Crown radius 5 from 10 to 22
    // gives radii 4, 3 and 1.75 with tops at 14, 18 and 22. The trunk has a minimum radius so that
    // thin stems can be hit, and reaches slightly into the crown so that no gap opens between
    // them.
    return {VerticalCylinder{x, y, std::max(1.2 * tree.trunkRadius, 0.35 * u), tree.groundZ, cb + 0.01 * u},
            VerticalCylinder{x, y, 0.8 * r, cb, cb + G / 3.0},
            VerticalCylinder{x, y, 0.6 * r, cb + G / 3.0, cb + 2.0 * G / 3.0},
            VerticalCylinder{x, y, 0.35 * r, cb + 2.0 * G / 3.0, tree.topZ}};
}

// Clips the segment o + t x v, with t from 0 to 1, first against the endless cylinder and then
// against its bottom and top; what remains is the part inside. The vector v must span the whole
// segment, since t is measured in its length. An empty height range gives no hit, which drops the
// tiers of a tree without a crown.
std::optional<CylinderEntry> cylinderEntry(const Vec3& o, const Vec3& v, const VerticalCylinder& c)
{
    if (!(c.bottom < c.top))
        return std::nullopt;
    double t0 = 0.0, t1 = 1.0;
    const double dx = o[0] - c.x, dy = o[1] - c.y;
    const double a = v[0] * v[0] + v[1] * v[1];
    // A vertical ray has no quadratic to solve: it is inside the circle for its whole length or
    // not at all.
    if (a < 1e-24) {
        if (dx * dx + dy * dy > c.radius * c.radius)
            return std::nullopt;
    } else {
        // Solves for the two crossings of the circle. From (0, 0, 5) along (10, 0, 0), a cylinder
        // at x = 4 with radius 1 gives a = 100, b = -80, cc = 15 and root 20, so t runs from 0.3
        // to 0.5, which is x = 3 to 5.
        const double b = 2.0 * (dx * v[0] + dy * v[1]);
        const double cc = dx * dx + dy * dy - c.radius * c.radius;
        const double discriminant = b * b - 4.0 * a * cc;
        if (discriminant < 0.0)
            return std::nullopt;
        const double root = std::sqrt(discriminant);
        t0 = std::max(t0, (-b - root) / (2.0 * a));
        t1 = std::min(t1, (-b + root) / (2.0 * a));
    }
    if (std::abs(v[2]) < 1e-24) {
        if (o[2] < c.bottom || o[2] > c.top)
            return std::nullopt;
    } else {
        const double tb = (c.bottom - o[2]) / v[2];
        const double tt = (c.top - o[2]) / v[2];
        // The ray may go up or down, so the smaller of the two crossings is the entry.
        t0 = std::max(t0, std::min(tb, tt));
        t1 = std::min(t1, std::max(tb, tt));
    }
    if (t0 > t1)
        return std::nullopt;
    // An entry at or almost at 0 means the segment starts inside the cylinder; pickTreeAt treats
    // that differently from a hit.
    return CylinderEntry{t0, !(t0 > 1e-4)};
}

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const double ex = b.x() - a.x(), ey = b.y() - a.y();
    const double length2 = ex * ex + ey * ey;
    // With a and b in the same place, t stays 0 and the result is the plain distance to a.
    double t = 0.0;
    if (length2 > 0.0)
        t = std::clamp(((p.x() - a.x()) * ex + (p.y() - a.y()) * ey) / length2, 0.0, 1.0);
    return std::hypot(p.x() - (a.x() + t * ex), p.y() - (a.y() + t * ey));
}

std::optional<QPointF> projectToWidgetPixels(const FrameCamera& camera, const Vec3& local)
{
    if (!camera.usable())
        return std::nullopt;
    const auto c = clipOf(camera, local);
    // A point behind the eye has negative w, and dividing by it would mirror the point into the
    // picture.
    if (c[3] <= 1e-6)
        return std::nullopt;
    const double ndcZ = c[2] / c[3];
    // Depth must lie between the near and far planes, but x and y are not limited: a tree's foot
    // or top may be off screen and still define its line.
    if (!(ndcZ >= -1.0 && ndcZ <= 1.0))
        return std::nullopt;
    return QPointF(camera.widgetWidth * (c[0] / c[3] + 1.0) / 2.0, camera.widgetHeight * (1.0 - c[1] / c[3]) / 2.0);
}

std::optional<TreePick> pickTreeAt(const FrameCamera& camera, const std::vector<TreePickTarget>& targets,
                                   QPointF widgetPosition, double displayScale)
{
    if (!camera.usable())
        return std::nullopt;
    const std::optional<Mat4> inverse = camera.inverseViewProjection();
    if (!inverse)
        return std::nullopt;
    // Half a pixel is added so that the ray passes through the middle of the pixel; y is turned
    // over because widget rows count downwards.
    const double ndcX = (widgetPosition.x() + 0.5) * 2.0 / camera.widgetWidth - 1.0;
    const double ndcY = 1.0 - (widgetPosition.y() + 0.5) * 2.0 / camera.widgetHeight;
    Vec3 nearPoint, farPoint;
    if (!nearFar(*inverse, ndcX, ndcY, 1e-12, nearPoint, farPoint, false))
        return std::nullopt;
    const Vec3 o = camera.toLocal(nearPoint);
    const double k = camera.dataScale;
    // A difference of two positions only needs scaling; applying toLocal would wrongly add the
    // data centre.
    const Vec3 v{(farPoint[0] - nearPoint[0]) * k, (farPoint[1] - nearPoint[1]) * k, (farPoint[2] - nearPoint[2]) * k};

    // Three candidates in falling priority: the nearest tree hit by the ray, the tree whose
    // projected stem line is within 8 pixels, and the first tree whose cylinders contain the start
    // of the ray.
    const TreePickTarget* rayWinner = nullptr;
    double rayT = 0.0;
    const TreePickTarget* screenCandidate = nullptr;
    double screenDistance = 8.0;
    const TreePickTarget* lastResort = nullptr;
    for (const TreePickTarget& tree : targets) {
        bool hit = false;
        bool eyeInside = false;
        double nearest = 0.0;
        for (const VerticalCylinder& cylinder : treePickCylinders(tree, displayScale)) {
            const std::optional<CylinderEntry> entry = cylinderEntry(o, v, cylinder);
            if (!entry)
                continue;
            // A cylinder around the ray's start is not a hit; otherwise a camera inside a crown
            // would pick that tree at every click and hide those beyond it.
            if (entry->eyeInside) {
                eyeInside = true;
            } else if (!hit || entry->t < nearest) {
                hit = true;
                nearest = entry->t;
            }
        }
        if (hit) {
            if (!rayWinner || nearest < rayT) {
                rayWinner = &tree;
                rayT = nearest;
            }
            continue;
        }
        // Once a ray hit exists the weaker candidates cannot win, so the projections are skipped.
        if (rayWinner)
            continue;
        if (eyeInside && !lastResort)
            lastResort = &tree;
        const std::optional<QPointF> foot = projectToWidgetPixels(camera, {tree.x, tree.y, tree.groundZ});
        const std::optional<QPointF> top = projectToWidgetPixels(camera, {tree.x, tree.y, tree.topZ});
        if (foot && top) {
            const double d = distanceToSegment(widgetPosition, *foot, *top);
            // A distance of exactly 8 still counts, and of two equal distances the later tree
            // wins.
            if (d <= screenDistance) {
                screenDistance = d;
                screenCandidate = &tree;
            }
        }
    }
    const TreePickTarget* chosen = rayWinner ? rayWinner : screenCandidate ? screenCandidate : lastResort;
    if (!chosen)
        return std::nullopt;
    return TreePick{chosen->treeId, chosen->hasMetrics};
}

bool treeBoxInCameraView(const FrameCamera& camera, double x, double y, double z, double halfWidth, double height)
{
    // Without a valid camera the answer is true, so a tree is not dropped merely because the view
    // is not ready.
    if (!camera.matricesValid || !(camera.dataScale > 0.0))
        return true;
    const double h = std::max(halfWidth, 0.75);
    const double e = std::max(height, 0.75);
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of corner choose the side on each axis; z is the base of the box, which
        // extends upwards by e.
        const Vec3 local{(corner & 1) ? x + h : x - h, (corner & 2) ? y + h : y - h, (corner & 4) ? z + e : z};
        const auto c = clipOf(camera, local);
        if (c[3] <= 1e-6)
            continue;
        const double nx = c[0] / c[3], ny = c[1] / c[3], nz = c[2] / c[3];
        // One corner in range is enough. The limits exceed 1 so that trees just outside the
        // picture still count as in view.
        if (std::abs(nx) <= 1.6 && std::abs(ny) <= 1.6 && std::abs(nz) <= 1.25)
            return true;
    }
    return false;
}

std::optional<QPointF> projectToWidgetPosition(const FrameCamera& camera, const Vec3& local)
{
    if (!camera.usable())
        return std::nullopt;
    const auto c = clipOf(camera, local);
    // Unlike projectToWidgetPixels, this rejects only w near zero, so a point behind the eye or
    // beyond the depth range still yields a position.
    if (std::abs(c[3]) < 1e-8)
        return std::nullopt;
    const double r = std::max(camera.devicePixelRatio, 1.0);
    const double vw = std::max(camera.viewport[2], 1);
    const double vh = std::max(camera.viewport[3], 1);
    const double x = vw * (c[0] / c[3] + 1.0) / 2.0 / r;
    // Device pixels become widget pixels on division by r, and y is turned over: a viewport height
    // of 1200, ratio 2 and device y of 0.5 give 600 - 450 = 150.
    const double y = vh / r - vh * (c[1] / c[3] + 1.0) / 2.0 / r;
    if (!std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    return QPointF(x, y);
}

std::optional<Vec3> cameraEyePosition(const FrameCamera& camera)
{
    if (!camera.matricesValid || !(camera.dataScale > 0.0))
        return std::nullopt;
    const std::optional<Mat4> inverse = invert(widenMatrix(camera.modelView.data()));
    if (!inverse)
        return std::nullopt;
    // The eye is the origin of eye space, so the inverse of the model-view matrix alone locates
    // it; the projection plays no part.
    const auto p = transformHomogeneous(*inverse, 0.0, 0.0, 0.0, 1.0);
    if (std::abs(p[3]) < 1e-12)
        return std::nullopt;
    return camera.toLocal({p[0] / p[3], p[1] / p[3], p[2] / p[3]});
}

double pickHighlightRadius(const TreePickTarget& tree, double displayScale)
{
    const double s = std::max(displayScale, 1e-6);
    // Slightly wider than the trunk so that the highlight encloses it: trunk radius 0.2 at scale 1
    // gives 0.27 + 0.15 = 0.42.
    return std::clamp(1.35 * tree.trunkRadius + 0.15 * s, 0.2 * s, 10.0 * s);
}

// --- 3D Quick Clip ---------------------------------------------------------------------------------------------

std::vector<QPointF> cleanQuickClipRing(const std::vector<QPointF>& ring)
{
    std::vector<QPointF> kept;
    kept.reserve(ring.size());
    const auto distance = [](QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); };
    // Distance is measured from the last kept point, not the previous input, so a slow drag in
    // tiny steps still leaves vertices: of x = 0, 0.6 and 1.2, the first and third are kept.
    for (const QPointF& p : ring)
        if (kept.empty() || distance(p, kept.back()) > 1.0)
            kept.push_back(p);
    // Removes an end point that merely closes the outline, so the returned ring does not repeat
    // its first vertex.
    if (kept.size() >= 3 && distance(kept.back(), kept.front()) <= 1.0)
        kept.pop_back();
    return kept;
}

QuickClipShape quickClipShape(const std::vector<QPointF>& cleanRing, bool polygon)
{
    QuickClipShape shape;
    if (!polygon) {
        shape.vertices = static_cast<int>(cleanRing.size());
        return shape;
    }
    std::vector<QPointF> closed = cleanRing;
    if (closed.size() >= 3 &&
        std::hypot(closed.front().x() - closed.back().x(), closed.front().y() - closed.back().y()) > 0.5)
        closed.push_back(closed.front());
    // The closed ring holds its first vertex twice, so a triangle has 4 entries and counts 3
    // vertices.
    shape.vertices = closed.size() <= 1 ? 0 : static_cast<int>(closed.size()) - 1;
    if (shape.vertices >= 3) {
        double sum = 0.0;
        const std::size_t n = static_cast<std::size_t>(shape.vertices);
        for (std::size_t i = 0; i < n; ++i) {
            const QPointF& a = closed[i];
            const QPointF& b = closed[(i + 1) % n];
            // Shoelace sum, twice the signed area. A square of side 10 gives 200 or -200 depending
            // on drawing direction; the absolute half is 100.
            sum += a.x() * b.y() - b.x() * a.y();
        }
        shape.areaPx2 = 0.5 * std::abs(sum);
    }
    return shape;
}

MapRingStatus quickClipMapRing(const FrameCamera& camera, const std::vector<QPointF>& screenRing, double planeZ,
                               std::vector<QPointF>& mapRing)
{
    // Cleared first and filled only on success, so the caller never sees a partial ring. One
    // vertex that fails rejects the whole outline.
    mapRing.clear();
    if (screenRing.size() < 3 || !camera.usable())
        return MapRingStatus::NoShape;
    const std::optional<Mat4> inverse = camera.inverseViewProjection();
    if (!inverse)
        return MapRingStatus::NoShape;
    const double r = std::max(camera.devicePixelRatio, 1.0);
    const double vw = std::max(camera.viewport[2], 1);
    const double vh = std::max(camera.viewport[3], 1);
    std::vector<QPointF> ring;
    ring.reserve(screenRing.size());
    for (const QPointF& p : screenRing) {
        const double ndcX = p.x() * r / vw * 2.0 - 1.0;
        const double ndcY = (camera.widgetHeight - p.y()) * r / vh * 2.0 - 1.0;
        Vec3 nearPoint, farPoint;
        if (!nearFar(*inverse, ndcX, ndcY, 1e-8, nearPoint, farPoint, false))
            return MapRingStatus::NoShape;
        const Vec3 a = camera.toLocal(nearPoint);
        const Vec3 b = camera.toLocal(farPoint);
        const double dz = b[2] - a[2];
        // The ray runs level with the plane and never meets it; dividing by dz would give a huge
        // or infinite t.
        if (std::abs(dz) < 1e-9)
            return MapRingStatus::Parallel;
        // t is 0 on the near plane and 1 on the far plane. Values above 1 are accepted, so ground
        // beyond the far plane can still be outlined.
        const double t = (planeZ - a[2]) / dz;
        // A vertex drawn above the horizon meets the plane behind the eye;
        // taking that point would fold the ring over and clip ground the
        // user never outlined.
        if (!(t > 0.0) || !std::isfinite(t))
            return MapRingStatus::OffGround;
        ring.emplace_back(a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]));
    }
    mapRing = std::move(ring);
    return MapRingStatus::Ok;
}

QuickClipSelection quickClipSelect(const QtSceneModel& model, const std::vector<QPointF>& mapRing, bool keepInside)
{
    using Clock = std::chrono::system_clock;
    const auto start = Clock::now();
    QuickClipSelection selection;
    // A ring without an area selects nothing, even when the points outside are wanted.
    if (mapRing.size() >= 3) {
        // The clip engine's own polygon test decides, so a 3D clip keeps
        // exactly the points a clip layer of the same ring would keep.
        std::vector<ClipVertex> ring;
        ring.reserve(mapRing.size());
        double minX = mapRing.front().x(), maxX = minX, minY = mapRing.front().y(), maxY = minY;
        for (const QPointF& p : mapRing) {
            ring.push_back({p.x(), p.y()});
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
        const std::size_t n = model.points.size();
        // Keeping the outside usually selects most points, so full space is reserved; for the
        // inside the advance reservation is capped at 4 million and the vector grows if needed.
        selection.points.reserve(keepInside ? std::min<std::size_t>(n, 4'000'000) : n);
        const bool maskApplies =
            model.normalizedDisplay && model.heightAboveGroundCloud && !model.visibility_mask.empty();
        for (std::size_t i = 0; i < n; ++i) {
            const Point& p = model.points[i];
            const double x = p.x, y = p.y;
            const bool inBox = x >= minX && x <= maxX && y >= minY && y <= maxY;
            // The bounding box spares most points the polygon test. When the outside is kept, a
            // point beyond the box must go on, since it belongs to the selection.
            if (!inBox && keepInside)
                continue;
            if (maskApplies && !point_visible(model, i))
                continue;
            // Hidden points are neither counted nor selected in either mode, so keeping the
            // outside does not bring them back.
            if (!model.isPointVisible(p, i))
                continue;
            const bool inside = inBox && point_in_polygon(ring, x, y);
            // Counts inside points in both modes: with 100 visible points, 30 of them inside,
            // keeping the outside gives insideCount 30 and 70 selected.
            if (inside)
                ++selection.insideCount;
            if (inside == keepInside)
                selection.points.push_back(p);
        }
    }
    selection.selectMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return selection;
}

QString quickClipTimingLine(std::size_t resident, std::int64_t insideCount, std::size_t selected,
                            std::size_t mapRingSize, double selectMs)
{
    // Each arg call fills the lowest marker still left, so the calls must stay in the order of the
    // text.
    return QStringLiteral("3D Quick Clip timing | resident=%1 | inside=%2 | selected=%3 | ring_vertices=%4 | "
                          "select=%5 ms")
        .arg(resident)
        .arg(insideCount)
        .arg(selected)
        .arg(mapRingSize)
        .arg(QString::number(selectMs, 'f', 0));
}

QString quickClipSummaryLine(bool polygon, const QuickClipShape& shape, std::size_t resident,
                             std::int64_t insideCount, std::size_t selected, const std::vector<QPointF>& mapRing)
{
    // An empty ring prints zeros. The two pairs are the first and last vertices of the ring, not
    // its extent.
    const QPointF first = mapRing.empty() ? QPointF() : mapRing.front();
    const QPointF last = mapRing.empty() ? QPointF() : mapRing.back();
    return QStringLiteral("3D Quick Clip | mode=%1 | vertices=%2 | area_px2=%3 | resident=%4 | inside=%5 | "
                          "selected=%6 | map_ring=[%7,%8 .. %9,%10]")
        .arg(polygon ? QStringLiteral("polygon") : QStringLiteral("rectangle"))
        .arg(shape.vertices)
        .arg(QString::number(shape.areaPx2, 'f', 1))
        .arg(resident)
        .arg(insideCount)
        .arg(selected)
        .arg(QString::number(first.x(), 'f', 2), QString::number(first.y(), 'f', 2),
             QString::number(last.x(), 'f', 2), QString::number(last.y(), 'f', 2));
}

QString quickClipOffGroundMessage() { return QStringLiteral("3D Clip: draw the outline on the ground"); }

} // namespace tarvik
