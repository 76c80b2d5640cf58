/*
 * Holds the viewer's camera arithmetic: orbit, walk and fly movement, the projection and
 * model-view matrices, and the way back from the picture to the scene. Matrices are column-major
 * as in OpenGL, with the element at row r and column c stored at c * 4 + r. Scene positions are
 * first centred and divided by the frame's scale, so pan and zoom are in those normalised units
 * while the pivot stays in frame units. The input functions change an OrbitCamera, the matrix
 * functions read it, and groundFootprint and pickRay invert the combined matrix.
 */
#include "view3d/camera_math.h"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) { return degrees * kPi / 180.0; }

Mat4 identity()
{
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0;
    return m;
}

Mat4 translation(double x, double y, double z)
{
    Mat4 m = identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// Rotation about a coordinate axis, as glRotate builds it.
Mat4 rotationX(double degrees)
{
    const double c = std::cos(radians(degrees));
    const double s = std::sin(radians(degrees));
    Mat4 m = identity();
    m[5] = c;
    m[6] = s;
    m[9] = -s;
    m[10] = c;
    return m;
}

Mat4 rotationZ(double degrees)
{
    const double c = std::cos(radians(degrees));
    const double s = std::sin(radians(degrees));
    Mat4 m = identity();
    m[0] = c;
    m[1] = s;
    m[4] = -s;
    m[5] = c;
    return m;
}

// Maps the given box to -1..1 on each axis. Opposite sides must differ, since their differences
// are divisors.
Mat4 orthographicImpl(double l, double r, double b, double t, double n, double f)
{
    Mat4 m{};
    m[0] = 2.0 / (r - l);
    m[5] = 2.0 / (t - b);
    m[10] = -2.0 / (f - n);
    m[12] = -(r + l) / (r - l);
    m[13] = -(t + b) / (t - b);
    m[14] = -(f + n) / (f - n);
    m[15] = 1.0;
    return m;
}

// The vertical field of view is fixed at 45 degrees, so f = 1 / tan(22.5 degrees), about 2.414.
// The -1 in m[11] puts the distance in front of the eye into w, which makes far things smaller
// after the division.
Mat4 perspectiveImpl(double aspect, double nearPlane, double farPlane)
{
    const double f = 1.0 / std::tan(kPi / 8.0);
    Mat4 m{};
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (nearPlane + farPlane) / (nearPlane - farPlane);
    m[11] = -1.0;
    m[14] = 2.0 * farPlane * nearPlane / (nearPlane - farPlane);
    return m;
}

// The frame's scale must not be zero; normaliseFrame keeps it at 1 or more.
Vec3 normalised(const Vec3& p, const FrameNormalisation& frame)
{
    const double s = frame.scale;
    return {(p[0] - frame.centre[0]) / s, (p[1] - frame.centre[1]) / s, (p[2] - frame.centre[2]) / s};
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

} // namespace

// Gives an angle of at least 0 and below 360: -90 becomes 270 and 720 becomes 0.
double wrapDegrees360(double degrees)
{
    double r = std::fmod(degrees, 360.0);
    if (r < 0.0)
        r += 360.0;
    // fmod of a tiny negative value plus 360 rounds to 360 itself.
    return r >= 360.0 ? 0.0 : r;
}

// The first point sets both corners, so the earlier contents of min and max never enter the
// bounds.
void SceneBounds::add(double x, double y, double z)
{
    if (!valid) {
        min = max = {x, y, z};
        valid = true;
        return;
    }
    min = {std::min(min[0], x), std::min(min[1], y), std::min(min[2], z)};
    max = {std::max(max[0], x), std::max(max[1], y), std::max(max[2], z)};
}

FrameNormalisation normaliseFrame(const SceneBounds& bounds)
{
    FrameNormalisation frame;
    for (int k = 0; k < 3; ++k)
        frame.centre[k] = 0.5 * (bounds.min[k] + bounds.max[k]);
    // The longest side becomes one unit. Bounds of 200 by 100 by 30 give a scale of 200, so x runs
    // from -0.5 to 0.5. The floor of 1 keeps a single point from causing a division by zero.
    frame.scale = std::max({bounds.max[0] - bounds.min[0], bounds.max[1] - bounds.min[1],
                            bounds.max[2] - bounds.min[2], 1.0});
    return frame;
}

CameraView OrbitCamera::state() const
{
    return {yawDeg, pitchDeg, zoom, panX, panY, pivot[0], pivot[1], pivot[2]};
}

// Restoring a view always leaves fly mode. The pitch is brought into -180..180, so 190 becomes
// -170. The zoom is held to its lower limit only.
void OrbitCamera::setState(const CameraView& view)
{
    flyCamera = false;
    yawDeg = static_cast<float>(view.yaw);
    pitchDeg = static_cast<float>(std::remainder(view.pitch, 360.0));
    zoom = std::max(static_cast<float>(view.zoom), kCameraMinZoom);
    panX = static_cast<float>(view.panX);
    panY = static_cast<float>(view.panY);
    pivot = {view.pivotX, view.pivotY, view.pivotZ};
    pivotValid = true;
}

// Marks the pivot as unset but leaves its coordinates and the fly mode as they are.
void OrbitCamera::reset()
{
    yawDeg = kDefaultYawDeg;
    pitchDeg = kDefaultPitchDeg;
    zoom = kDefaultZoom;
    panX = 0.0f;
    panY = 0.0f;
    pivotValid = false;
}

// Zoom acts as a viewing distance, so a smaller value is closer. 0.82 * 1.22 is 1.0004, so one
// step in and one step out nearly cancel.
void OrbitCamera::zoomIn() { zoom = std::max(zoom * 0.82f, kCameraMinZoom); }

void OrbitCamera::zoomOut() { zoom = std::min(zoom * 1.22f, kCameraMaxZoom); }

void OrbitCamera::panByPixels(float dx, float dy, int width, int height)
{
    // A window less than 2 pixels across counts as 1, which avoids dividing by zero. Dragging 400
    // pixels in a window 800 wide pans by 0.75. Window y grows downward, hence the minus for panY.
    const float w = width < 2 ? 1.0f : static_cast<float>(width);
    const float h = height < 2 ? 1.0f : static_cast<float>(height);
    panX += dx / w * 1.5f;
    panY -= dy / h * 1.5f;
}

// The pitch is kept within -180..180 while the yaw may grow without limit; ViewTurn::towards copes
// with that by taking the remainder of the difference.
void OrbitCamera::orbitBy(float dYaw, float dPitch)
{
    yawDeg += dYaw;
    pitchDeg = static_cast<float>(std::remainder(static_cast<double>(pitchDeg) + dPitch, 360.0));
}

void OrbitCamera::setViewDirection(float yaw, float pitch)
{
    yawDeg = yaw;
    pitchDeg = pitch;
    panX = 0.0f;
    panY = 0.0f;
}

void OrbitCamera::setHeading(double headingDeg) { yawDeg = static_cast<float>(wrapDegrees360(headingDeg)); }

// Multiplies in double and clamps before narrowing, so a large factor cannot overflow the float.
void OrbitCamera::scaleZoom(double factor)
{
    zoom = static_cast<float>(std::clamp(static_cast<double>(zoom) * factor, static_cast<double>(kCameraMinZoom),
                                         static_cast<double>(kCameraMaxZoom)));
}

void OrbitCamera::centrePivotOn(const Vec3& dataCentre)
{
    pivot = dataCentre;
    pivotValid = true;
    flyCamera = false;
    panX = 0.0f;
    panY = 0.0f;
}

void OrbitCamera::focusOn(double x0, double y0, double x1, double y1, double z0, double z1,
                          const FrameNormalisation& frame)
{
    const double cx = 0.5 * (x0 + x1);
    const double cy = 0.5 * (y0 + y1);
    pivot = {cx, cy, 0.5 * (z0 + z1)};
    pivotValid = true;
    const double s = std::max(frame.scale, 1e-9);
    // The model-view matrix places the pivot at pan plus its normalised position, so the negative
    // of that position brings the pivot to the middle of the picture.
    panX = static_cast<float>(-(cx - frame.centre[0]) / s);
    panY = static_cast<float>(-(cy - frame.centre[1]) / s);
    // The distance follows the largest side. A box 20 across in a frame of scale 200 gives 2.65 *
    // 20 / 200 = 0.265, which shows about 44 units of height. The result is then held within
    // 1e-6..2.8.
    double z = 2.65 * std::max({x1 - x0, y1 - y0, z1 - z0, 1e-6}) / s;
    if (z > 2.8)
        z = 2.8;
    if (z < 1e-6)
        z = 1e-6;
    zoom = static_cast<float>(z);
}

// Gives the factor for scaleZoom, or nothing when the wheel did not move. A wheel notch is 120
// units, so 240 is two steps and gives 0.86 squared, about 0.74. Pixel deltas serve only when the
// angle delta is practically zero.
std::optional<double> wheelZoomFactor(double angleDeltaY, double pixelDeltaY, bool pixelDeltaNull)
{
    double steps = angleDeltaY / 120.0;
    if (std::abs(steps) < 1e-9 && !pixelDeltaNull)
        steps = pixelDeltaY / 120.0;
    // The negated comparison turns away NaN along with tiny steps.
    if (!(std::abs(steps) >= 1e-9))
        return std::nullopt;
    // Limiting to eight steps keeps one event from scaling by less than about 0.3 or more than
    // about 3.3.
    return std::pow(0.86, std::clamp(steps, -8.0, 8.0));
}

// Taking the remainder picks the shorter way round: from yaw 350 to 10 the turn is +20, not -340.
ViewTurn ViewTurn::towards(const OrbitCamera& camera, float targetYaw, float targetPitch)
{
    ViewTurn turn;
    turn.startYaw = camera.yawDeg;
    turn.startPitch = camera.pitchDeg;
    turn.deltaYaw = static_cast<float>(std::remainder(static_cast<double>(targetYaw) - camera.yawDeg, 360.0));
    turn.deltaPitch = static_cast<float>(std::remainder(static_cast<double>(targetPitch) - camera.pitchDeg, 360.0));
    turn.startPanX = camera.panX;
    turn.startPanY = camera.panY;
    return turn;
}

// Works from the stored start values, not from the camera's current ones, so rounding does not
// build up over the frames. The pan fades to zero as t goes from 0 to 1.
void ViewTurn::apply(OrbitCamera& camera, double t) const
{
    const float f = static_cast<float>(t);
    camera.yawDeg = startYaw + f * deltaYaw;
    camera.pitchDeg = startPitch + f * deltaPitch;
    camera.panX = (1.0f - f) * startPanX;
    camera.panY = (1.0f - f) * startPanY;
}

// A turn may end outside -180..180, such as 170 + 20 = 190. Wrapping it only at the end, to -170,
// keeps the interpolation free of jumps.
void ViewTurn::finish(OrbitCamera& camera)
{
    camera.pitchDeg = static_cast<float>(std::remainder(static_cast<double>(camera.pitchDeg), 360.0));
}

Mat4 cameraProjectionMatrix(const OrbitCamera& camera, const FrameNormalisation& frame, const SceneBounds& bounds,
                            const ProjectionInputs& inputs)
{
    const double aspect =
        inputs.height < 1 ? 1.0 : static_cast<double>(inputs.width) / static_cast<double>(inputs.height);
    const double z = std::max(static_cast<double>(camera.zoom), 1e-7);
    const double s = frame.scale;
    const Vec3 pn = normalised(camera.pivot, frame);
    const Vec3 lo = normalised(bounds.min, frame);
    const Vec3 hi = normalised(bounds.max, frame);
    double radius = 0.0;
    // The three bits of corner choose the low or high side per axis. The distance from the pivot
    // to the farthest corner holds for every rotation about the pivot, so the depth range need not
    // change while orbiting.
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 c{(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2]};
        radius = std::max(radius, length({c[0] - pn[0], c[1] - pn[1], c[2] - pn[2]}));
    }
    radius += 0.35;
    const double metre = std::max(inputs.displayScale, 1e-6);
    // The near plane lies 0.35 m ahead, converted to normalised units. With a display scale of 1
    // and a frame scale of 200 that is 0.00175.
    const double near0 = std::max(1e-7, metre * 0.35 / s);
    double farPlane = std::max(near0 + 1.0, z + radius + 0.25);
    if (camera.flyCamera) {
        // A flying eye can be far from the pivot, so the far plane also covers its distance from
        // the frame's centre plus the whole diagonal of the bounds.
        const double halfDiagonal = 0.5 * length({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        farPlane = std::max(farPlane, length(normalised(camera.flyEye, frame)) + 2.0 * halfDiagonal + 1.0);
    }
    // Walk mode is tested first and so wins over the fly camera when both are set.
    if (inputs.walkMode)
        return perspectiveImpl(aspect, near0, farPlane);
    if (camera.flyCamera)
        return perspectiveImpl(aspect, std::max(near0, metre * 0.25 / s), farPlane);
    // The orbit view is orthographic. Its half height is what a 45 degree perspective would show
    // at distance z, about 0.414 for a zoom of 1, so zooming still changes the picture's size.
    const double halfHeight = std::max(1e-7, std::tan(kPi / 8.0) * z);
    const double halfWidth = std::max(aspect, 0.01) * halfHeight;
    // The range reaches equally far in front of and behind the eye plane, so zooming in close does
    // not cut away the near part of the scene.
    const double depth = std::max(6.0, radius + z + 4.0);
    return orthographicImpl(-halfWidth, halfWidth, -halfHeight, halfHeight, -depth, depth);
}

// Read from right to left for the orbit: move the pivot to the origin, turn by yaw about z, tilt
// by pitch about x, move back, then apply pan and distance. Swapping the two rotations would tilt
// the turning axis along with the scene. The fly camera uses only its eye and target, with z up.
Mat4 cameraModelViewMatrix(const OrbitCamera& camera, const FrameNormalisation& frame)
{
    if (camera.flyCamera)
        return lookAtMatrix(normalised(camera.flyEye, frame), normalised(camera.flyTarget, frame), {0.0, 0.0, 1.0});
    const Vec3 pn = normalised(camera.pivot, frame);
    Mat4 m = translation(camera.panX, camera.panY, -static_cast<double>(camera.zoom));
    m = multiply(m, translation(pn[0], pn[1], pn[2]));
    m = multiply(m, rotationX(camera.pitchDeg));
    m = multiply(m, rotationZ(camera.yawDeg));
    return multiply(m, translation(-pn[0], -pn[1], -pn[2]));
}

// Leaves the result undivided, so callers that need a position have to divide by the fourth value
// and check it first.
std::array<double, 4> transformHomogeneous(const Mat4& m, double x, double y, double z, double w)
{
    return {m[0] * x + m[4] * y + m[8] * z + m[12] * w, m[1] * x + m[5] * y + m[9] * z + m[13] * w,
            m[2] * x + m[6] * y + m[10] * z + m[14] * w, m[3] * x + m[7] * y + m[11] * z + m[15] * w};
}

Mat4 widenMatrix(const float m[16])
{
    Mat4 out{};
    for (int i = 0; i < 16; ++i)
        out[i] = m[i];
    return out;
}

std::array<float, 16> narrowMatrix(const Mat4& m)
{
    std::array<float, 16> out{};
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<float>(m[i]);
    return out;
}

Mat4 orthographicMatrix(double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
    return orthographicImpl(left, right, bottom, top, nearPlane, farPlane);
}

Mat4 perspectiveMatrix(double aspect, double nearPlane, double farPlane)
{
    return perspectiveImpl(aspect, nearPlane, farPlane);
}

// Each pixel turns the view by 0.4 degrees, so a drag of 100 pixels gives 40.
void orbitDrag(OrbitCamera& camera, int dx, int dy)
{
    camera.yawDeg += 0.4f * static_cast<float>(dx);
    camera.pitchDeg = static_cast<float>(std::remainder(camera.pitchDeg + 0.4 * dy, 360.0));
}

void panDrag(OrbitCamera& camera, int dx, int dy, int height)
{
    // 0.41421357 is tan(22.5 degrees), so 2 * zoom * 0.41421357 is the visible height, and g is
    // the share of one pixel. The scene thus follows the pointer at every zoom. With zoom 1 and
    // 828 pixels, g is about 0.001.
    const double g = 2.0 * camera.zoom * 0.41421357 / std::max(height, 1);
    camera.panX = static_cast<float>(camera.panX + dx * g);
    camera.panY = static_cast<float>(camera.panY - dy * g);
}

void walkLookDrag(OrbitCamera& camera, int dx, int dy)
{
    camera.yawDeg += 0.3f * static_cast<float>(dx);
    // The limit of 78 degrees keeps the walker from looking straight up or down.
    camera.pitchDeg = std::clamp(camera.pitchDeg + 0.25f * static_cast<float>(dy), -78.0f, 78.0f);
    camera.panX = 0.0f;
    camera.panY = 0.0f;
}

// Moves the pivot to the point in the middle of the picture, so that later orbiting turns about
// what the user sees there. It answers false and leaves the camera untouched when there is no
// pivot, the frame has no positive scale, or the new zoom would not be positive.
bool recentreOrbitPivot(OrbitCamera& camera, const FrameNormalisation& frame)
{
    if (!camera.pivotValid || !(frame.scale > 0.0))
        return false;
    const Vec3 P = normalised(camera.pivot, frame);
    // With the orbit model-view T(pan, -zoom) T(P) R T(-P), the point P + r
    // with R r = q lies at the picture centre; moving the pivot there and
    // taking pan and zoom as below keeps every other point where it was.
    const Mat4 R = multiply(rotationX(camera.pitchDeg), rotationZ(camera.yawDeg));
    // The zero depth picks, among the points along the picture's centre line, the one level with
    // the old pivot.
    const Vec3 q{-static_cast<double>(camera.panX) - P[0], -static_cast<double>(camera.panY) - P[1], 0.0};
    // R is a rotation: its inverse is its transpose.
    const Vec3 r{R[0] * q[0] + R[1] * q[1] + R[2] * q[2], R[4] * q[0] + R[5] * q[1] + R[6] * q[2],
                 R[8] * q[0] + R[9] * q[1] + R[10] * q[2]};
    // The new pivot sits r[2] higher in normalised z, which the model-view matrix adds to the
    // depth, so the zoom grows by the same amount to cancel it.
    const double zoom = camera.zoom + r[2];
    if (!(zoom > 1e-5))
        return false;
    camera.panX = static_cast<float>(-P[0] - r[0]);
    camera.panY = static_cast<float>(-P[1] - r[1]);
    camera.zoom = static_cast<float>(zoom);
    camera.pivot = {(P[0] + r[0]) * frame.scale + frame.centre[0], (P[1] + r[1]) * frame.scale + frame.centre[1],
                    (P[2] + r[2]) * frame.scale + frame.centre[2]};
    return true;
}

Mat4 lookAtMatrix(const Vec3& eye, const Vec3& target, const Vec3& up)
{
    Vec3 f{target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    const double fl = length(f);
    // With eye and target in one place there is no direction to look along, so only the move to
    // the eye is applied.
    if (fl < 1e-15)
        return translation(-eye[0], -eye[1], -eye[2]);
    f = {f[0] / fl, f[1] / fl, f[2] / fl};
    Vec3 side{f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]};
    double sl = length(side);
    if (sl < 1e-15) {
        // Looking straight along the up axis: any side axis will do.
        side = {1.0, 0.0, 0.0};
        sl = 1.0;
    }
    side = {side[0] / sl, side[1] / sl, side[2] / sl};
    const Vec3 u{side[1] * f[2] - side[2] * f[1], side[2] * f[0] - side[0] * f[2], side[0] * f[1] - side[1] * f[0]};
    // The rows are the side axis, the true up axis and the reversed view direction, because the
    // eye looks along -z.
    Mat4 m = identity();
    m[0] = side[0];
    m[4] = side[1];
    m[8] = side[2];
    m[1] = u[0];
    m[5] = u[1];
    m[9] = u[2];
    m[2] = -f[0];
    m[6] = -f[1];
    m[10] = -f[2];
    return multiply(m, translation(-eye[0], -eye[1], -eye[2]));
}

// The product applies b first and a second to a point.
Mat4 multiply(const Mat4& a, const Mat4& b)
{
    Mat4 r{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = sum;
        }
    return r;
}

// Gives nothing when the matrix is singular or its inverse is not finite; callers have to test the
// result.
std::optional<Mat4> invert(const Mat4& m)
{
    // Gauss-Jordan elimination with partial pivoting on [m | I].
    double a[4][8];
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            // The column-major input is turned into rows here, and the result is turned back at
            // the end.
            a[row][col] = m[col * 4 + row];
            a[row][col + 4] = row == col ? 1.0 : 0.0;
        }
    for (int col = 0; col < 4; ++col) {
        int best = col;
        for (int row = col + 1; row < 4; ++row)
            if (std::abs(a[row][col]) > std::abs(a[best][col]))
                best = row;
        // Also stops on NaN, for which the comparison is false.
        if (!(std::abs(a[best][col]) > 1e-300))
            return std::nullopt;
        // Moving the largest remaining value onto the diagonal avoids dividing by a zero or tiny
        // pivot. The whole row of eight is swapped so that the right half takes part.
        if (best != col)
            for (int k = 0; k < 8; ++k)
                std::swap(a[col][k], a[best][k]);
        const double p = a[col][col];
        for (int k = 0; k < 8; ++k)
            a[col][k] /= p;
        for (int row = 0; row < 4; ++row) {
            if (row == col)
                continue;
            const double f = a[row][col];
            if (f != 0.0)
                for (int k = 0; k < 8; ++k)
                    a[row][k] -= f * a[col][k];
        }
    }
    Mat4 r{};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            r[col * 4 + row] = a[row][col + 4];
    for (double v : r)
        if (!std::isfinite(v))
            return std::nullopt;
    return r;
}

// Follows the view rays through the picture's four corners to the ground height and returns the
// rectangle around the hits as min x, min y, max x, max y. The rectangle is written only on
// success.
bool groundFootprint(const float modelView[16], const float projection[16], const FrameNormalisation& frame,
                     double groundZ, std::array<double, 4>& rectangle)
{
    const double s = frame.scale;
    if (!(s > 0.0))
        return false;
    const std::optional<Mat4> inverse = invert(multiply(widenMatrix(projection), widenMatrix(modelView)));
    if (!inverse)
        return false;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    bool first = true;
    for (int sy = -1; sy <= 1; sy += 2)
        for (int sx = -1; sx <= 1; sx += 2) {
            const auto a = transformHomogeneous(*inverse, sx, sy, -1.0, 1.0);
            const auto b = transformHomogeneous(*inverse, sx, sy, 1.0, 1.0);
            // A w near zero means that the point lies at infinity, so no position can be taken
            // from it.
            if (std::abs(a[3]) < 1e-9 || std::abs(b[3]) < 1e-9)
                return false;
            Vec3 n{}, f{};
            for (int k = 0; k < 3; ++k) {
                n[k] = a[k] / a[3] * s + frame.centre[k];
                f[k] = b[k] / b[3] * s + frame.centre[k];
            }
            const Vec3 d{f[0] - n[0], f[1] - n[1], f[2] - n[2]};
            // This is the fraction of the way from near to far at which the ray meets groundZ.
            // With near z = 100, far z = -300 and ground 0 it is -100 / -400 = 0.25. A level ray
            // gets -1, which counts as no hit.
            const double t0 = std::abs(d[2]) > 1e-12 ? (groundZ - n[2]) / d[2] : -1.0;
            const double span = length(d);
            double tMax = 1.0;
            // Rays are cut at 8 scene sizes, so a view towards the horizon does not give a huge
            // rectangle.
            if (span > 1e-12 && 8.0 * s / span < 1.0)
                tMax = 8.0 * s / span;
            // A ray that meets the ground behind its start or past the cut contributes its cut end
            // instead.
            const double t = (t0 > 0.0 && t0 <= tMax) ? t0 : tMax;
            const double x = n[0] + t * d[0];
            const double y = n[1] + t * d[1];
            if (!std::isfinite(x) || !std::isfinite(y))
                return false;
            if (first) {
                minX = maxX = x;
                minY = maxY = y;
                first = false;
            } else {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    if (!(maxX > minX) || !(maxY > minY))
        return false;
    rectangle = {minX, minY, maxX, maxY};
    return true;
}

// Finds the ray under a window position as a near-plane point and a unit direction, both in
// normalised units and not in frame units. windowY counts upward from the viewport's lower edge,
// as in OpenGL. The outputs are left alone on failure.
bool pickRay(const float modelView[16], const float projection[16], const int viewport[4], double windowX,
             double windowY, Vec3& origin, Vec3& direction)
{
    if (viewport[2] <= 0 || viewport[3] <= 0)
        return false;
    const std::optional<Mat4> inverse = invert(multiply(widenMatrix(projection), widenMatrix(modelView)));
    if (!inverse)
        return false;
    // Maps the window position to -1..1: x = 200 in a viewport 800 wide starting at 0 gives -0.5.
    const double ndcX = 2.0 * (windowX - viewport[0]) / viewport[2] - 1.0;
    const double ndcY = 2.0 * (windowY - viewport[1]) / viewport[3] - 1.0;
    const auto a = transformHomogeneous(*inverse, ndcX, ndcY, -1.0, 1.0);
    const auto b = transformHomogeneous(*inverse, ndcX, ndcY, 1.0, 1.0);
    if (std::abs(a[3]) < 1e-12 || std::abs(b[3]) < 1e-12)
        return false;
    const Vec3 n{a[0] / a[3], a[1] / a[3], a[2] / a[3]};
    const Vec3 f{b[0] / b[3], b[1] / b[3], b[2] / b[3]};
    const Vec3 d{f[0] - n[0], f[1] - n[1], f[2] - n[2]};
    const double len = length(d);
    if (!(len > 1e-12) || !std::isfinite(len))
        return false;
    origin = n;
    direction = {d[0] / len, d[1] / len, d[2] / len};
    return true;
}

// Gives a square around the pivot, or around the extent's middle when no pivot is set, as min x,
// min y, max x, max y.
std::array<double, 4> cameraFocusWindow(double extentMinX, double extentMinY, double extentMaxX, double extentMaxY,
                                        const OrbitCamera& camera)
{
    const double a = std::max({extentMaxX - extentMinX, extentMaxY - extentMinY, 1.0});
    const double cx = camera.pivotValid ? camera.pivot[0] : 0.5 * (extentMinX + extentMaxX);
    const double cy = camera.pivotValid ? camera.pivot[1] : 0.5 * (extentMinY + extentMaxY);
    // The half side is 22 % of the longer extent side per unit of zoom and at least 2 % of it.
    // With a side of 1000, a zoom of 1 gives 220 and a zoom of 0.05 gives 20. Values above three
    // quarters of the side are cut to that share; smaller ones are raised to at least 20.
    const double f = std::max(static_cast<double>(camera.zoom) * 0.22, 0.02) * a;
    const double half = f > 0.75 * a ? 0.75 * a : std::max(f, 20.0);
    return {cx - half, cy - half, cx + half, cy + half};
}

} // namespace tarvik
