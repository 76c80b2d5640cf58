// Walk mode: the forester walks, runs and jumps over the ground surface in
// first or third person, is stopped by tree stems and by the edge of the
// ground, and moves by real elapsed time so that speed and jump time do not
// depend on the frame rate. Also the built-in walk physics check.

#include "view3d/walk_mode.h"

#include <QCursor>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_set_aside.h"

namespace tarvik {

namespace {

// Multiplying by this turns degrees into radians. walkStep also divides by it to turn atan2
// results back into degrees.
constexpr double kDegree = std::numbers::pi / 180.0;

bool isMovementKey(int key)
{
    switch (key) {
    case Qt::Key_W:
    case Qt::Key_A:
    case Qt::Key_S:
    case Qt::Key_D:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
        return true;
    default:
        return false;
    }
}

// Two keys serve one direction, and holding both counts once, so W together with the Up arrow adds
// no extra length to the walk direction.
bool heldAny(const std::set<int>& keys, int a, int b) { return keys.count(a) > 0 || keys.count(b) > 0; }

} // namespace

// --- Plain rules ------------------------------------------------------------------------------------

bool tarvikSampleDtmBilinear(const DTMGrid& dtm, double x, double y, double& z)
{
    // Writing the test as a negated "greater than" also rejects a NaN cell size, which a plain "<=
    // 0" test would let through to the division below.
    if (dtm.cols <= 0 || dtm.rows <= 0 || dtm.values.empty() || !(dtm.cell_size > 0.0f))
        return false;
    // Heights belong to cell centres, hence the half cell. With origin -30 and cell size 1, x = 0
    // gives u = 29.5, so c0 = 29 and fx = 0.5: halfway between the centres at -0.5 and 0.5.
    const double u = (x - dtm.origin_x) / dtm.cell_size - 0.5;
    const double v = (y - dtm.origin_y) / dtm.cell_size - 0.5;
    const double c0 = std::floor(u), r0 = std::floor(v);
    const double fx = u - c0, fy = v - r0;
    const double cells[4][3] = {{c0, r0, (1 - fx) * (1 - fy)},
                                {c0 + 1, r0, fx * (1 - fy)},
                                {c0, r0 + 1, (1 - fx) * fy},
                                {c0 + 1, r0 + 1, fx * fy}};
    double sum = 0.0, weights = 0.0;
    for (const auto& cell : cells) {
        // The bounds are tested while the indices are still doubles, so a negative column or row
        // is dropped before the cast to an unsigned type could wrap it.
        if (cell[0] < 0 || cell[1] < 0 || cell[0] >= dtm.cols || cell[1] >= dtm.rows)
            continue;
        const std::size_t i = static_cast<std::size_t>(cell[1]) * static_cast<std::size_t>(dtm.cols) +
                              static_cast<std::size_t>(cell[0]);
        // Cells past the end of the valid array count as valid, so a grid without validity flags
        // still works.
        if (i >= dtm.values.size() || (i < dtm.valid.size() && !dtm.valid[i]) || !std::isfinite(dtm.values[i]))
            continue;
        sum += cell[2] * dtm.values[i];
        weights += cell[2];
    }
    // Corners that were skipped leave the weights summing to less than 1, and dividing by that sum
    // lets the remaining corners carry the result. With a single usable corner, z is that corner's
    // height. When next to no weight is left there is no ground here and z stays untouched.
    if (!(weights > 1e-9))
        return false;
    z = sum / weights;
    return true;
}

// Sums one unit vector per held direction. Yaw 0 looks along +y with +x to the right, and yaw 90
// looks along +x. Opposite keys cancel to about zero, and W with D gives a length of 1.41, so the
// caller must divide by the length before using it as a direction.
std::array<double, 2> walkDirection(const std::set<int>& keys, double yawDeg)
{
    const double psi = yawDeg * kDegree;
    const double f[2] = {std::sin(psi), std::cos(psi)};
    const double r[2] = {std::cos(psi), -std::sin(psi)};
    std::array<double, 2> d{0.0, 0.0};
    auto add = [&](const double v[2], double sign) {
        d[0] += sign * v[0];
        d[1] += sign * v[1];
    };
    if (heldAny(keys, Qt::Key_W, Qt::Key_Up))
        add(f, 1.0);
    if (heldAny(keys, Qt::Key_S, Qt::Key_Down))
        add(f, -1.0);
    if (heldAny(keys, Qt::Key_D, Qt::Key_Right))
        add(r, 1.0);
    if (heldAny(keys, Qt::Key_A, Qt::Key_Left))
        add(r, -1.0);
    return d;
}

// A step is refused when it ends inside the stem's radius plus clearance and also closer to the
// stem than it began. The second condition lets a forester who already stands too close walk away.
// With radius 0.2 and clearance 0.3 the limit is 0.5: going from 0.40 to 0.45 is allowed, from
// 0.40 to 0.35 is not.
bool walkStepHitsStem(const std::vector<WalkStem>& stems, const std::vector<int>& candidates, double nx, double ny,
                      double ox, double oy, double clearance)
{
    for (int index : candidates) {
        if (index < 0 || static_cast<std::size_t>(index) >= stems.size())
            continue;
        const WalkStem& s = stems[static_cast<std::size_t>(index)];
        const double toNew = std::hypot(nx - s.x, ny - s.y);
        if (toNew < s.radius + clearance && toNew < std::hypot(ox - s.x, oy - s.y))
            return true;
    }
    return false;
}

// Packs column and row into one number as column * 1000003 + row. Floor keeps cells on the two
// sides of zero apart, where a plain cast would merge them. With cell 4 the point (-1, 9) is
// column -1, row 2, which gives -1000001. Two cells share a key if their rows differ by a matching
// multiple of 1000003.
std::int64_t walkStemCellKey(double x, double y, double cell)
{
    return static_cast<std::int64_t>(std::floor(x / cell)) * 1000003 + static_cast<std::int64_t>(std::floor(y / cell));
}

// --- The view's walk --------------------------------------------------------------------------------

double TarvikPointCloudView::walkMetre() const { return std::max(model ? model->scale : 1.0, 1e-6); }

// A jump counts as moving even with no key held, because walkMoving reflects horizontal steps
// alone.
bool TarvikPointCloudView::isWalkerMoving() const { return walkMode && (walkMoving || airborne); }

void TarvikPointCloudView::emitStatusMessage(const QString& text)
{
    if (onStatusMessage)
        onStatusMessage(text);
}

double TarvikPointCloudView::walkSpeed(bool running) const { return running ? walkSpeedMps * runFactor : walkSpeedMps; }

// On false the four outputs keep whatever the caller had in them.
bool TarvikPointCloudView::walkState(double& x, double& y, double& eyeZ, double& heading) const
{
    if (!walkMode || !foresterPlaced)
        return false;
    x = foresterX;
    y = foresterY;
    eyeZ = foresterEyeZ;
    heading = foresterHeadingDeg;
    return true;
}

// While nobody is walking, the position and heading keep the defaults of WalkState, so callers
// should test the walking flag first.
TarvikPointCloudView::WalkState TarvikPointCloudView::walkState() const
{
    WalkState state;
    state.walking = walkMode && foresterPlaced;
    if (state.walking) {
        state.x = foresterX;
        state.y = foresterY;
        state.heading = foresterHeadingDeg;
    }
    return state;
}

// Enters or leaves the walk and resets the state of the jump, keys, clock and chase camera. It
// does not call onWalkModeChanged itself. stopWalk, placeForesterAt and the Escape key do that
// after it returns, so a new caller that needs the notice must send it too.
void TarvikPointCloudView::setWalkMode(bool on)
{
    walkMode = on;
    if (walkButton && walkButton->isChecked() != on) {
        // Without the blocker, setting the button's state here would send its toggle signal as
        // though the user had pressed it.
        const QSignalBlocker block(walkButton);
        walkButton->setChecked(on);
    }
    const double s = walkMetre();
    if (on) {
        if (!camera.pivotValid && model) {
            const Extent6& e = model->has_header_extent ? model->header_extent : model->extent;
            // The extent holds the three minima and then the three maxima, so this is the middle
            // in plan at the lowest height.
            camera.pivot = {(e[0] + e[3]) / 2.0, (e[1] + e[4]) / 2.0, e[2]};
            camera.pivotValid = true;
        }
        bool onGround = false;
        if (model && model->dtm.cols > 0 && model->dtm.rows > 0 && !model->dtm.values.empty()) {
            const DTMGrid& dtm = model->dtm;
            double v = 0.0;
            bool found = tarvikSampleDtmBilinear(dtm, camera.pivot[0], camera.pivot[1], v);
            if (!found) {
                // The centre of the valid cell nearest to the pivot.
                double best = std::numeric_limits<double>::infinity();
                for (int r = 0; r < dtm.rows; ++r)
                    for (int c = 0; c < dtm.cols; ++c) {
                        const std::size_t i = static_cast<std::size_t>(r) * dtm.cols + c;
                        if (i >= dtm.values.size() || (i < dtm.valid.size() && !dtm.valid[i]) ||
                            !std::isfinite(dtm.values[i]))
                            continue;
                        const double cx = dtm.origin_x + (c + 0.5) * dtm.cell_size;
                        const double cy = dtm.origin_y + (r + 0.5) * dtm.cell_size;
                        const double d2 = (cx - camera.pivot[0]) * (cx - camera.pivot[0]) +
                                          (cy - camera.pivot[1]) * (cy - camera.pivot[1]);
                        if (d2 < best) {
                            best = d2;
                            camera.pivot[0] = cx;
                            camera.pivot[1] = cy;
                            v = dtm.values[i];
                            found = true;
                        }
                    }
            }
            if (found) {
                // Heights are stretched about the grid's minimum, as the drawn surface needs. With
                // minimum 100, value 110 and exaggeration 2, the ground stands at 120.
                camera.pivot[2] = (v - dtm.min_value) * model->verticalExaggeration + dtm.min_value;
                onGround = true;
            }
        }
        // Without a DTM the forester still stands on the ground known from
        // the points (else it would hang at the orbit pivot's height, often
        // mid-canopy, until its first step).
        double ground = 0.0;
        if (!onGround && groundOrPointElevation(camera.pivot[0], camera.pivot[1], ground))
            camera.pivot[2] = ground;
        // The pivot has been the ground under the feet up to here and becomes the eye. walkMetre
        // gives scene units per metre, so lengths set in metres are multiplied by it.
        camera.pivot[2] += s * walkEyeHeightM;
        foresterX = camera.pivot[0];
        foresterY = camera.pivot[1];
        // Three heights start out equal: the eye now, the eye when standing on the ground, and the
        // level a jump is measured from. walkStep relies on the last two agreeing whenever the
        // forester is not airborne.
        foresterEyeZ = groundEyeZ = jumpBaseZ = camera.pivot[2];
        foresterPlaced = true;
        foresterHeadingDeg = camera.yawDeg;
        jumpHeight = verticalSpeed = 0.0;
        airborne = chaseRecentring = chaseValid = false;
        setWalkCameraDistance();
        camera.pitchDeg = -14.0f;
        if (walkView == 1)
            placeChaseCamera();
        heldWalkKeys.clear();
        walkClock.invalidate();
        walkPhase = 0.0;
        walkMoving = false;
        setCursor(Qt::PointingHandCursor);
        // The focus moves once the event loop runs, so that entering and
        // leaving at once leaves the focus where it was.
        QTimer::singleShot(0, this, [this] {
            // The mode may have been left again between queuing this call and the event loop
            // running it.
            if (!walkMode)
                return;
            setFocus(Qt::OtherFocusReason);
            raise();
        });
    } else {
        walkTimer->stop();
        heldWalkKeys.clear();
        walkClock.invalidate();
        // In third person the pivot is the chase target, so it is put back on the forester before
        // foresterPlaced is cleared.
        if (foresterPlaced)
            camera.pivot = {foresterX, foresterY, foresterEyeZ};
        foresterPlaced = airborne = chaseRecentring = chaseValid = false;
        jumpHeight = verticalSpeed = 0.0;
        walkMoving = false;
        // The walk uses a very small zoom, down to 1e-7, at which an orbit view would sit almost
        // on its pivot.
        camera.zoom = std::max(camera.zoom, 0.4f);
        unsetCursor();
        clearPickHighlight(0);
    }
    restartDetail();
}

// Puts the forester at a chosen spot and starts the walk if needed. Returns false and changes
// nothing when no height is known there.
bool TarvikPointCloudView::placeForesterAt(double x, double y, double headingDegrees)
{
    double z = 0.0;
    if (!model || !groundOrPointElevation(x, y, z))
        return false;
    // Read before setWalkMode turns the flag on, so that a move within a running walk sends no
    // second notice.
    const bool wasWalking = walkMode;
    const double s = walkMetre();
    // setWalkMode starts from the pivot, so the spot has to be in place before that call.
    camera.pivot = {x, y, z};
    endFlyCamera();
    camera.pivotValid = true;
    setWalkMode(true);
    // Brings the heading into -180 to 180, so 270 becomes -90.
    const double h = std::remainder(headingDegrees, 360.0);
    // setWalkMode may have shifted the pivot or taken its height from another source, so the
    // requested position and the height found above are written again.
    foresterX = x;
    foresterY = y;
    foresterEyeZ = groundEyeZ = jumpBaseZ = z + s * walkEyeHeightM;
    camera.yawDeg = static_cast<float>(h);
    foresterHeadingDeg = h;
    camera.pivot = {x, y, foresterEyeZ};
    foresterHeightOffset = 0.0;
    jumpHeight = verticalSpeed = 0.0;
    airborne = chaseRecentring = chaseValid = false;
    // The camera placed inside setWalkMode used the old yaw and position, so it has to be worked
    // out again.
    if (walkView == 1)
        placeChaseCamera();
    restartDetail();
    if (!wasWalking && onWalkModeChanged)
        onWalkModeChanged(true);
    return true;
}

// The mode is off before the callback runs, so a callback that calls stopWalk again returns at
// once.
void TarvikPointCloudView::stopWalk()
{
    if (!walkMode)
        return;
    setWalkMode(false);
    if (onWalkModeChanged)
        onWalkModeChanged(false);
}

// Asks the model's ground first and falls back to the lowest point in a square reaching 3 m each
// way, since higher points there may belong to trees. The fallback reads the whole cloud, so it
// suits single placements rather than every frame. On false z is unchanged.
bool TarvikPointCloudView::groundOrPointElevation(double x, double y, double& z)
{
    if (!model)
        return false;
    double g = 0.0;
    if (model->groundElevationAt(x, y, g) && std::isfinite(g)) {
        z = g;
        return true;
    }
    const double reach = 3.0 * walkMetre();
    bool found = false;
    double lowest = 0.0;
    for (const Point& p : model->points) {
        if (std::abs(p.x - x) > reach || std::abs(p.y - y) > reach || !std::isfinite(p.z))
            continue;
        lowest = found ? std::min(lowest, static_cast<double>(p.z)) : static_cast<double>(p.z);
        found = true;
    }
    if (found)
        z = lowest;
    return found;
}

// Finds where the line of sight through a pixel first goes under the ground, using the matrices of
// the last drawn frame. It walks the line in coarse steps and then narrows down the crossing. On
// false x and y are unchanged.
bool TarvikPointCloudView::groundPointAtPixel(QPoint pixel, double& x, double& y)
{
    if (!matricesValid || !(dataScale > 0.0) || width() < 1 || height() < 1 || !model)
        return false;
    const Mat4 pv = multiply(widenMatrix(lastProjection.data()), widenMatrix(lastModelView.data()));
    const std::optional<Mat4> inverse = invert(pv);
    if (!inverse)
        return false;
    // Pixels become coordinates from -1 to 1. Pixel 200 of 800 gives -0.5. The vertical axis is
    // flipped because widget rows count downwards.
    const double nx = 2.0 * pixel.x() / width() - 1.0;
    const double ny = 1.0 - 2.0 * pixel.y() / height();
    // Undoes the projection and then the scaling and centring of the data, so the result is in
    // scene coordinates and can be compared with the ground. The small floor on w avoids a
    // division by zero.
    auto unproject = [&](double depth) {
        const auto h = transformHomogeneous(*inverse, nx, ny, depth, 1.0);
        const double w = std::abs(h[3]) > 1e-300 ? h[3] : 1e-300;
        return Vec3{h[0] / w * dataScale + dataCentre[0], h[1] / w * dataScale + dataCentre[1],
                    h[2] / w * dataScale + dataCentre[2]};
    };
    // Depth -1 is the near plane and 1 the far plane, so fractions from 0 to 1 run away from the
    // viewer.
    const Vec3 A = unproject(-1.0), B = unproject(1.0);
    auto at = [&](double f) { return Vec3{A[0] + f * (B[0] - A[0]), A[1] + f * (B[1] - A[1]), A[2] + f * (B[2] - A[2])}; };
    // Places without known ground count as not below, so the line may pass over holes and the
    // outside of the grid before it meets the surface.
    auto below = [&](double f) {
        const Vec3 p = at(f);
        double g = 0.0;
        return model->groundElevationAt(p[0], p[1], g) && std::isfinite(g) && p[2] <= g;
    };
    double miss = 0.0;
    double hit = -1.0;
    // Going from near to far and stopping at the first hit picks the slope facing the viewer and
    // not one behind it. miss keeps the last sample before the hit.
    for (int i = 1; i <= 800; ++i) {
        const double f = i / 800.0;
        if (below(f)) {
            hit = f;
            break;
        }
        miss = f;
    }
    if (hit < 0.0)
        return false;
    // Each round halves the bracket of 1/800 of the line, which after 24 rounds is below 1e-10 of
    // it. hit stays a tested point under the ground throughout, so it is the end to return.
    for (int k = 0; k < 24; ++k) {
        const double mid = (miss + hit) / 2.0;
        (below(mid) ? hit : miss) = mid;
    }
    const Vec3 p = at(hit);
    x = p[0];
    y = p[1];
    return true;
}

// Values up to 0 select first person and larger ones third person. During a walk the pivot changes
// meaning too, from the chase target to the forester's eye or back.
void TarvikPointCloudView::setWalkView(int view)
{
    walkView = view <= 0 ? 0 : 1;
    chaseRecentring = false;
    if (walkMode && foresterPlaced) {
        if (walkView == 1) {
            placeChaseCamera();
        } else {
            camera.pivot = {foresterX, foresterY, foresterEyeZ};
            chaseValid = false;
        }
    }
    if (walkMode)
        setWalkCameraDistance();
    restartDetail();
}

void TarvikPointCloudView::setWalkCameraDistance()
{
    // Zoom is a distance divided by the size of the data. Before that size is known, the longest
    // side of the extent stands in for it, at least 1. In first person with scale 1 and a size of
    // 500, 0.05 m gives a zoom of 0.0001.
    double L = dataScale;
    if (!(L > 1e-9)) {
        L = 1.0;
        if (model) {
            const Extent6& e = model->has_header_extent ? model->header_extent : model->extent;
            L = std::max({e[3] - e[0], e[4] - e[1], e[5] - e[2], 1.0});
        }
    }
    const double metres = walkView == 1 ? thirdPersonDistance : 0.05;
    camera.zoom = static_cast<float>(std::clamp(walkMetre() * metres / L, 1e-7, 0.75));
    camera.panX = camera.panY = 0.0f;
}

// Puts the camera eye behind the forester along the view direction, half a metre above his own
// eye, and aims it at a point straight over or under him. The pitch sets only the height of that
// point, which is kept from sinking more than 0.9 m below his eye.
void TarvikPointCloudView::placeChaseCamera()
{
    if (!foresterPlaced)
        return;
    const double s = walkMetre();
    const double psi = camera.yawDeg * kDegree;
    // The limit of 78 degrees keeps the tangent below about 4.7. Near 90 degrees the target would
    // shoot up without bound.
    const double pitch = std::clamp(static_cast<double>(camera.pitchDeg), -25.0, 78.0) * kDegree;
    const double D = s * thirdPersonDistance;
    const double M = foresterEyeZ + 0.5 * s;
    chaseTarget = {foresterX, foresterY, std::max(M + D * std::tan(pitch), foresterEyeZ - 0.9 * s)};
    chaseEye = {foresterX - D * std::sin(psi), foresterY - D * std::cos(psi), M};
    chaseValid = true;
    // The clearance may raise the target, so the pivot is copied from it afterwards.
    walkChaseClearance();
    camera.pivot = chaseTarget;
}

// Lifts the chase camera until its eye is 1.4 m above the ground and the line from target to eye
// clears it by 0.45 m at twelve points. Eye and target rise by the same amount, which keeps the
// viewing angle. With scale 1, ground at 100 and the eye at 101, the lift is at least 0.4.
void TarvikPointCloudView::walkChaseClearance()
{
    if (!model)
        return;
    const double s = walkMetre();
    double e = 0.0;
    double g = 0.0;
    if (model->groundElevationAt(chaseEye[0], chaseEye[1], g) && std::isfinite(g))
        e = std::max(0.0, g + 1.4 * s - chaseEye[2]);
    for (int i = 1; i <= 12; ++i) {
        const double f = i / 12.0;
        const double x = chaseTarget[0] + f * (chaseEye[0] - chaseTarget[0]);
        const double y = chaseTarget[1] + f * (chaseEye[1] - chaseTarget[1]);
        if (model->groundElevationAt(x, y, g) && std::isfinite(g))
            e = std::max(e, g + 0.45 * s - (chaseTarget[2] + (chaseEye[2] - chaseTarget[2]) * f));
    }
    if (e > 0.0) {
        chaseEye[2] += e;
        chaseTarget[2] += e;
    }
}

// Tells whether a step runs into a trunk. The stems are gathered once into a grid of cells, and
// each call looks only at the cells around the new position. With the virtual forest hidden there
// is nothing to bump into.
bool TarvikPointCloudView::walkStemBlocked(double newX, double newY, double oldX, double oldY)
{
    if (!model || !model->virtualForestVisible)
        return false;
    const double s = walkMetre();
    // The key mixes the addresses and counts of the tree and placement arrays with the rendering
    // family, and a different key triggers a rebuild. Positions themselves are not part of it.
    const std::uint64_t key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(model->trees.data())) ^
                              (static_cast<std::uint64_t>(model->trees.size()) * 0x9E3779B97F4A7C15ull) ^
                              (static_cast<std::uint64_t>(model->forestScene.placements.size()) * 0xC2B2AE3D27D4EB4Full) ^
                              (static_cast<std::uint64_t>(model->forestRenderingFamily) << 56) ^
                              static_cast<std::uint64_t>(
                                  reinterpret_cast<std::uintptr_t>(model->forestScene.placements.data()));
    // Nine cells of 4 m reach at least 4 m beyond the forester on each side, which covers a trunk
    // as long as its radius plus the 0.3 m clearance stays within that.
    const double cell = 4.0 * s;
    if (!walkStemsBuilt || key != walkStemKey) {
        walkStems.clear();
        walkStemGrid.clear();
        for (const TreePickTarget& t : treePickTargets(0)) {
            // The index is the list's size before the push on the next line, so these two
            // statements must keep their order.
            walkStemGrid[walkStemCellKey(t.x, t.y, cell)].push_back(static_cast<int>(walkStems.size()));
            walkStems.push_back({t.x, t.y, t.trunkRadius});
        }
        walkStemKey = key;
        walkStemsBuilt = true;
    }
    if (walkStems.empty())
        return false;
    const std::int64_t cx = static_cast<std::int64_t>(std::floor(newX / cell));
    const std::int64_t cy = static_cast<std::int64_t>(std::floor(newY / cell));
    std::vector<int> candidates;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            // This repeats the formula of walkStemCellKey for the neighbouring cells. Both have to
            // change together, or lookups will miss the stored stems.
            const auto it = walkStemGrid.find((cx + dx) * 1000003 + (cy + dy));
            if (it != walkStemGrid.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        }
    return walkStepHitsStem(walkStems, candidates, newX, newY, oldX, oldY, 0.3 * s);
}

// Takes the first step at once, so a key press shows without waiting for the timer. While the
// timer runs this does nothing, so repeated key events cannot add extra steps.
void TarvikPointCloudView::startWalkTimer()
{
    if (walkTimer->isActive())
        return;
    walkClock.start();
    walkTimer->start();
    walkTick();
}

void TarvikPointCloudView::walkTick()
{
    if (!walkMode || !foresterPlaced) {
        walkMoving = false;
        walkTimer->stop();
        return;
    }
    double dt = 0.016;
    if (!walkClock.isValid()) {
        walkClock.start();
    } else {
        const std::int64_t ms = walkClock.restart();
        // Less than a millisecond has usually passed on the tick made by startWalkTimer, and the
        // default of 0.016 s then gives a normal first step.
        if (ms >= 1)
            dt = ms / 1000.0;
    }
    // After a stall the time is cut to the longest allowed step, so the forester does not leap
    // ahead by the whole pause.
    walkStep(std::clamp(dt, 0.001, kWalkLongestStepSeconds));
    update();
}

// Advances the forester by dt seconds: first the step over the ground, then the jump, then the eye
// height, and the camera last because it follows the result. The physics check calls it directly
// with fixed times, so it must not read a clock for the motion.
void TarvikPointCloudView::walkStep(double dt)
{
    if (!model)
        return;
    const double s = walkMetre();
    const double psi = camera.yawDeg * kDegree;
    bool moved = false;
    const std::array<double, 2> d = walkDirection(heldWalkKeys, camera.yawDeg);
    const double length = std::hypot(d[0], d[1]);
    if (length >= 1e-9) {
        // The arguments are x first and then y, matching a heading counted from +y towards +x. A
        // move along +x gives 90 degrees.
        foresterHeadingDeg = std::atan2(d[0], d[1]) / kDegree;
        const bool running = (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) || walkRunHeld;
        double speed = walkSpeed(running) * s;
        if (airborne)
            speed *= airControl;
        // Dividing by the length makes a diagonal walk as fast as a straight one. W with D would
        // otherwise be 1.41 times faster.
        const double sx = dt * speed * d[0] / length;
        const double sy = dt * speed * d[1] / length;
        double tx = foresterX + sx, ty = foresterY + sy;
        // Against a stem the step slides along x, else along y; a slide
        // with no length along its axis is no step at all.
        bool blocked = walkStemBlocked(tx, ty, foresterX, foresterY);
        // Standing still never brings the forester closer to a stem, so a slide of zero length
        // would pass the test and count as a successful step.
        if (blocked && std::abs(sx) > 1e-12) {
            tx = foresterX + sx;
            ty = foresterY;
            blocked = walkStemBlocked(tx, ty, foresterX, foresterY);
        }
        if (blocked && std::abs(sy) > 1e-12) {
            tx = foresterX;
            ty = foresterY + sy;
            blocked = walkStemBlocked(tx, ty, foresterX, foresterY);
        }
        double g = 0.0;
        if (blocked) {
            // The forester also stays put where the target has no known ground, in the last branch
            // below, and this is how the edge of the terrain holds him.
            walkMoving = false;
        } else if (model->groundElevationAt(tx, ty, g) && std::isfinite(g)) {
            const double step = std::hypot(tx - foresterX, ty - foresterY);
            foresterX = tx;
            foresterY = ty;
            // In the air the standing height is left alone. The landing code below reads the
            // ground afresh.
            if (!airborne)
                groundEyeZ = g + s * walkEyeHeightM;
            walkMoving = true;
            moved = true;
            // The phase grows by pi for every 0.78 m actually covered, so the gait follows
            // distance and not time. A slide along a stem advances it by the shorter step.
            walkPhase += step / (0.78 * s) * std::numbers::pi;
            stampBoth();
        } else {
            walkMoving = false;
        }
    } else {
        walkMoving = false;
    }

    if (airborne) {
        const double gravity = 9.81 * s;
        double t = dt;
        // The jump is worked out in slices of at most 0.02 s, so a slow frame follows nearly the
        // same arc as fast ones. A step of 0.2 s becomes ten slices. The cap of 24 covers 0.48 s.
        for (int k = 0; k < 24 && t > 1e-6; ++k) {
            const double h = std::min(0.02, t);
            verticalSpeed -= gravity * h;
            jumpHeight += verticalSpeed * h;
            t -= h;
            // The speed test keeps the take-off, where the height is still near zero but the
            // forester is rising, from counting as a landing.
            if (jumpHeight <= 0.0 && verticalSpeed < 0.0) {
                jumpHeight = verticalSpeed = 0.0;
                break;
            }
        }
        double g = 0.0;
        const double zg = model->groundElevationAt(foresterX, foresterY, g) && std::isfinite(g)
                              ? g + s * walkEyeHeightM
                              : groundEyeZ;
        // He lands on returning to the take-off level or when rising ground meets him earlier.
        // With a base of 101.7 and a height of 0.3 his eye is at 102.0, so ground that puts a
        // standing eye at 102.1 ends the jump. If the ground has dropped away, the eye goes down
        // to its level here.
        if (jumpHeight <= 0.0 || zg >= jumpHeight + jumpBaseZ) {
            groundEyeZ = zg;
            jumpHeight = verticalSpeed = 0.0;
            airborne = false;
        }
    }
    // On the ground the base follows the terrain, which lets the next line serve both walking and
    // jumping.
    if (!airborne)
        jumpBaseZ = groundEyeZ;
    foresterEyeZ = s * foresterHeightOffset + jumpHeight + jumpBaseZ;

    if (walkView == 0) {
        camera.pivot = {foresterX, foresterY, foresterEyeZ};
        chaseValid = false;
        if (heldWalkKeys.empty() && !airborne) {
            walkTimer->stop();
            walkClock.invalidate();
        }
    } else {
        if (!chaseValid)
            placeChaseCamera();
        // Turns the forester's offset from the chase target into camera axes: a is how far ahead
        // he is, b how far to the right.
        const double dx = foresterX - chaseTarget[0], dy = foresterY - chaseTarget[1];
        const double a = std::sin(psi) * dx + std::cos(psi) * dy;
        const double b = std::cos(psi) * dx - std::sin(psi) * dy;
        // The camera rests while he stays in this zone, from 1.35 m behind the target to 5 m ahead
        // and 2.6 m to either side.
        auto inside = [s](double fa, double fb) { return fa >= -1.35 * s && fa <= 5.0 * s && std::abs(fb) <= 2.6 * s; };
        if (chaseRecentring || !inside(a, b)) {
            chaseRecentring = true;
            const double pitch = std::clamp(static_cast<double>(camera.pitchDeg), -25.0, 78.0) * kDegree;
            const double D = s * thirdPersonDistance;
            const double M = foresterEyeZ + 0.5 * s;
            const double Z = std::max(M + D * std::tan(pitch), foresterEyeZ - 0.9 * s);
            // What remains after the clamp is the part outside the zone. With scale 1 and a = 5.8,
            // a1 is 0.8, and the target moves 0.8 forward, just enough to bring him back to the
            // border.
            const double a1 = a - std::clamp(a, -1.35 * s, 5.0 * s);
            const double b1 = b - std::clamp(b, -2.6 * s, 2.6 * s);
            // Rotates the excess from camera axes back to scene axes, the reverse of the turn that
            // gave a and b.
            chaseTarget[0] += std::cos(psi) * b1 + std::sin(psi) * a1;
            chaseTarget[1] += std::cos(psi) * a1 - std::sin(psi) * b1;
            // Height changes are limited to 10 m per second, or 0.16 m in a step of 0.016 s, so
            // the view glides over steps in the terrain.
            const double maxRise = 10.0 * s * dt;
            chaseTarget[2] += std::clamp(Z - chaseTarget[2], -maxRise, maxRise);
            // Subtracting the wanted height difference between target and eye keeps the pitch
            // while the target is still on its way up or down.
            chaseEye = {chaseTarget[0] - D * std::sin(psi), chaseTarget[1] - D * std::cos(psi),
                        chaseTarget[2] - (Z - M)};
            chaseValid = true;
            walkChaseClearance();
            camera.pivot = chaseTarget;
            const double ex = foresterX - chaseTarget[0], ey = foresterY - chaseTarget[1];
            // Recentring goes on over several steps until he is back in the zone and the height is
            // within 3 cm. The small remainder is then closed at once.
            if (inside(std::sin(psi) * ex + std::cos(psi) * ey, std::cos(psi) * ex - std::sin(psi) * ey) &&
                std::abs(Z - chaseTarget[2]) < 0.03 * s) {
                chaseTarget[2] = Z;
                chaseRecentring = false;
            }
        }
        // The timer outlives the last key release until the camera has settled and any jump has
        // ended.
        if (heldWalkKeys.empty() && !chaseRecentring && !airborne) {
            walkTimer->stop();
            walkClock.invalidate();
        }
    }
    if (moved || chaseRecentring || airborne) {
        lastCameraMoveMs = interactionClock.isValid() ? interactionClock.elapsed() : 0;
        lastAnimationMoveMs = animationClock.isValid() ? animationClock.elapsed() : 0;
    }
    camera.panX = camera.panY = 0.0f;
    restartDetail();
}

// The speed comes from v = sqrt(2gh), which makes the rise end at jumpHeightM. A height of 0.5 m
// needs 3.13 m/s. The caller checks that the forester is on the ground, since a call in mid-air
// would start a new jump from the old base.
void TarvikPointCloudView::startJump()
{
    airborne = true;
    jumpBaseZ = groundEyeZ;
    verticalSpeed = walkMetre() * std::sqrt(2.0 * 9.81 * jumpHeightM);
}

// Handles walk keys and passes the rest to the base widget. Movement keys are only noted as held,
// and the timer does the moving, so the key repeat rate has no effect on speed.
void TarvikPointCloudView::keyPressEvent(QKeyEvent* event)
{
    if (!walkMode) {
        QOpenGLWidget::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    walkRunHeld = event->modifiers() & Qt::ShiftModifier;
    if (key == Qt::Key_Escape) {
        setWalkMode(false);
        if (onWalkModeChanged)
            onWalkModeChanged(false);
    } else if (key == Qt::Key_Space) {
        // Ignoring repeats means that holding Space gives one jump, not a new one at every
        // landing.
        if (!event->isAutoRepeat() && !airborne) {
            startJump();
            startWalkTimer();
        }
    } else if (key == Qt::Key_PageUp || key == Qt::Key_E || key == Qt::Key_PageDown || key == Qt::Key_Q ||
               key == Qt::Key_Home) {
        if (key == Qt::Key_Home)
            foresterHeightOffset = 0.0;
        else
            foresterHeightOffset = std::clamp(
                foresterHeightOffset + ((key == Qt::Key_PageUp || key == Qt::Key_E) ? 0.5 : -0.5), -100.0, 300.0);
        startWalkTimer();
        if (onForesterHeightChanged)
            onForesterHeightChanged(foresterHeightOffset);
        update();
    } else if (isMovementKey(key)) {
        if (!event->isAutoRepeat())
            heldWalkKeys.insert(key);
        startWalkTimer();
    } else {
        QOpenGLWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TarvikPointCloudView::keyReleaseEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Other keys go to the base widget, but their modifiers are read first so that the run flag
    // follows Shift.
    if (!walkMode || (key != Qt::Key_Space && !isMovementKey(key))) {
        if (walkMode)
            walkRunHeld = event->modifiers() & Qt::ShiftModifier;
        QOpenGLWidget::keyReleaseEvent(event);
        return;
    }
    // A held key can produce release events while repeating. Acting on them would drop the key
    // from the set and interrupt the walk.
    if (isMovementKey(key) && !event->isAutoRepeat())
        heldWalkKeys.erase(key);
    if (heldWalkKeys.empty()) {
        walkMoving = false;
        // In third person the timer is left running, because walkStep may still have to finish
        // recentring and stops the timer itself.
        if (walkView == 0 && !airborne)
            walkTimer->stop();
    }
    update();
    event->accept();
}

// Once the focus is gone, key releases arrive elsewhere, so held keys are dropped here or the
// forester would walk on by himself. A jump or a recentring under way keeps its timer and runs to
// its end.
void TarvikPointCloudView::focusOutEvent(QFocusEvent* event)
{
    heldWalkKeys.clear();
    walkRunHeld = false;
    walkMoving = false;
    if (!airborne && !chaseRecentring) {
        walkTimer->stop();
        walkClock.invalidate();
    }
    if (walkMode && walkView == 0 && foresterPlaced)
        camera.pivot = {foresterX, foresterY, foresterEyeZ};
    update();
    QOpenGLWidget::focusOutEvent(event);
}

// Sets a fixed scene for looking at the figure: standing at the origin on ground at height 100, in
// mid-walk, heading along +y. No timer or clock is started.
void TarvikPointCloudView::setupWalkTestPose(int pose, int body)
{
    walkMode = true;
    walkView = 1;
    foresterPlaced = true;
    foresterX = foresterY = 0.0;
    walkSkinTone = 1;
    walkBody = std::clamp(body, 0, 1);
    jumpHeight = verticalSpeed = 0.0;
    airborne = false;
    walkPhase = std::numbers::pi / 2.0;
    foresterHeadingDeg = 0.0;
    walkMoving = true;
    chaseValid = true;
    const double eye = walkEyeHeightM + 100.0;
    groundEyeZ = jumpBaseZ = foresterEyeZ = eye;
    chaseTarget = {0.0, 0.0, eye - 0.25};
    if (pose == 0) {
        // He faces +y, so this camera looks at him from the front. The next pose views him from
        // his right side, and the last from about 1.4 m away, aimed slightly above eye height.
        chaseEye = {0.0, 4.4, eye + 0.15};
    } else if (pose == 1) {
        chaseEye = {4.4, 0.0, eye + 0.15};
    } else {
        chaseEye = {0.35, 1.35, eye + 0.16};
        chaseTarget[2] = eye + 0.12;
    }
    clearPickHighlight(0);
    update();
}

// --- Points near the forester and their size -------------------------------------------------------

void TarvikPointCloudView::walkNearPointIndices(std::vector<std::uint32_t>& indices)
{
    if (!model || model->points.empty())
        return;
    const double s = walkMetre();
    const auto& points = model->points;
    // The list is kept until the point array changes or the forester is more than 5 m from where
    // it was made, since a rebuild reads every point. With a reach of 40 m, it still covers at
    // least 35 m around him.
    if (walkNearData != static_cast<const void*>(points.data()) || walkNearSize != points.size() ||
        std::hypot(foresterX - walkNearX, foresterY - walkNearY) > 5.0 * s) {
        walkNearIndices.clear();
        const double reach = 40.0 * s;
        for (std::size_t i = 0; i < points.size(); ++i)
            if (std::hypot(points[i].x - foresterX, points[i].y - foresterY) <= reach)
                walkNearIndices.push_back(static_cast<std::uint32_t>(i));
        walkNearData = points.data();
        walkNearSize = points.size();
        walkNearX = foresterX;
        walkNearY = foresterY;
    }
    indices = walkNearIndices;
}

float TarvikPointCloudView::walkPointSize(double sceneScale) const
{
    if (!model || model->points.empty() || !(sceneScale > 0.0))
        return 0.0f;
    const double s = walkMetre();
    const Extent6& e = model->has_header_extent ? model->header_extent : model->extent;
    const double area = std::max((e[3] - e[0]) * (e[4] - e[1]), 1e-9);
    // Estimates the mean distance between points from the area per point, in metres. A million
    // points on 100 by 100 m give 0.1 m. The limits stop very dense or sparse clouds from
    // producing extreme sizes.
    const double spacing = std::clamp(std::sqrt(area / static_cast<double>(model->points.size())) / s, 0.05, 1.0);
    const double H = std::max(1, lastViewport[3] > 0 ? lastViewport[3] : height());
    // 1 / tan(pi / 8) is the projection factor for a vertical field of view of 45 degrees, and
    // half the viewport height turns the result into pixels.
    return static_cast<float>((1.0 / std::tan(std::numbers::pi / 8.0)) * s * spacing * 0.33 / sceneScale * 0.5 * H);
}

// --- The walk physics check -------------------------------------------------------------------------

void TarvikPointCloudView::resetWalkerForCheck()
{
    foresterX = foresterY = 0.0;
    // The 100 matches the flat ground that runWalkPhysicsCheck builds, and the two have to agree.
    groundEyeZ = jumpBaseZ = foresterEyeZ = 100.0 + walkEyeHeightM;
    jumpHeight = verticalSpeed = 0.0;
    airborne = false;
}

// Counts whole steps, so the result is rounded up to a multiple of the step: a flight of 0.5 s in
// steps of 0.2 s counts as 0.6. The loop ends after 2000 steps even without a landing, and the
// airborne flag then tells the caller.
double TarvikPointCloudView::jumpAirTime(double step)
{
    resetWalkerForCheck();
    startJump();
    double t = 0.0;
    for (int k = 0; k < 2000 && airborne; ++k) {
        walkStep(step);
        t += step;
    }
    return t;
}

bool TarvikPointCloudView::runWalkPhysicsCheck(QString* text)
{
    if (!model) {
        if (text)
            *text = QStringLiteral("The 3D view has no scene to check.");
        return false;
    }
    // Has to come before the lines below overwrite the model's terrain, scale and exaggeration.
    const ScopedSceneSetAside setAside(*model);
    const auto fail = [text](const QString& message) {
        if (text)
            *text = message;
        return false;
    };

    DTMGrid& dtm = model->dtm;
    // A flat grid from -30 to 34 on both axes. It leaves room around the origin, so the test walks
    // along +y do not reach its edge at ordinary walking speeds.
    dtm.cols = dtm.rows = 64;
    dtm.cell_size = 1.0f;
    dtm.origin_x = dtm.origin_y = -30.0f;
    dtm.values.assign(64 * 64, 100.0f);
    dtm.valid.assign(64 * 64, 1);
    dtm.min_value = dtm.max_value = 100.0f;
    model->scale = 1.0;
    model->verticalExaggeration = 1.0;

    walkMode = true;
    walkView = 1;
    foresterPlaced = true;
    resetWalkerForCheck();
    heldWalkKeys = {Qt::Key_W};
    camera.yawDeg = 0.0f;
    const bool runHeld = walkRunHeld;
    walkRunHeld = false;

    const double v = walkSpeedMps;
    // One second of walking is run as 60 short steps and then as 5 long ones from the same start.
    // Both must come within a quarter of the set speed, which shows that distance follows time and
    // not the number of frames.
    for (int k = 0; k < 60; ++k)
        walkStep(1.0 / 60.0);
    const double d60 = foresterY;
    resetWalkerForCheck();
    for (int k = 0; k < 5; ++k)
        walkStep(0.2);
    const double d5 = foresterY;
    const auto two = [](double x) { return QString::number(x, 'f', 2); };
    if (std::abs(d60 - v) > 0.25 * v)
        return fail(QStringLiteral("One second of walking covered %1 m at 60 fps instead of about %2 m.")
                        .arg(two(d60), two(v)));
    if (std::abs(d5 - v) > 0.25 * v)
        return fail(QStringLiteral("One second of walking covered %1 m at 5 fps instead of about %2 m, so the speed "
                                   "still depends on the frame rate.")
                        .arg(two(d5), two(v)));

    // The expected flight time is twice the take-off speed divided by gravity. For a jump height
    // of 0.5 m that is 2 * 3.13 / 9.81, or about 0.64 s.
    const double T = 2.0 * std::sqrt(2.0 * 9.81 * jumpHeightM) / 9.81;
    // With no key held the jump goes straight up, so the ground below stays the same.
    heldWalkKeys.clear();
    const double t60 = jumpAirTime(1.0 / 60.0);
    // Both results of the first jump are saved here because the second call to jumpAirTime resets
    // the walker.
    const bool landed60 = !airborne;
    const double eyeGap60 = std::abs(foresterEyeZ - groundEyeZ);
    const double t5 = jumpAirTime(0.2);
    heldWalkKeys = {Qt::Key_W};
    if (std::abs(t60 - T) > 0.15)
        return fail(QStringLiteral("The jump lasted %1 s at 60 fps instead of about %2 s.").arg(two(t60), two(T)));
    if (std::abs(t5 - T) > 0.15)
        return fail(QStringLiteral("The jump lasted %1 s at 5 fps instead of about %2 s, so the frame rate still "
                                   "stretches the air time.")
                        .arg(two(t5), two(T)));
    if (!landed60 || airborne)
        return fail(QStringLiteral("The forester never landed after the jump."));
    if (eyeGap60 > 1e-6 || std::abs(foresterEyeZ - groundEyeZ) > 1e-6)
        return fail(QStringLiteral("After landing the forester did not return to the terrain height."));

    resetWalkerForCheck();
    for (int k = 0; k < 3; ++k)
        walkStep(1.0 / 60.0);
    // Compares the same 0.2 s step on the ground and just after take-off. The airborne one must
    // cover less than 0.6 of the distance, which tests that airControl is applied.
    double before = foresterY;
    walkStep(0.2);
    const double g = foresterY - before;
    resetWalkerForCheck();
    walkStep(1.0 / 60.0);
    startJump();
    before = foresterY;
    walkStep(0.2);
    const double a = foresterY - before;
    if (!(a < 0.6 * g))
        return fail(QStringLiteral("A step taken in the air covered %1 m against %2 m on the ground, so the forester "
                                   "floats forward.")
                        .arg(QString::number(a, 'f', 3), QString::number(g, 'f', 3)));
    if (!(walkSpeed(true) > 1.5 * walkSpeed(false)))
        return fail(QStringLiteral("Shift no longer runs faster than a walk."));
    if (std::abs(walkSpeed(false) - walkSpeedMps) > 1e-9)
        return fail(QStringLiteral("The walking speed setting is not the speed used for a walk."));

    walkBody = 1;
    walkSkinTone = 2;
    heldWalkKeys.clear();
    // The flag was cleared for the test walks and gets back the value it had before them.
    walkRunHeld = runHeld;
    resetWalkerForCheck();
    return true;
}

} // namespace tarvik
