#pragma once
// The orbit camera of the 3D view as plain values: its state, the operations
// the view and its navigation panel call, the frame normalisation, the
// projection and model-view matrices, the ground footprint of the picture and
// the pick ray under a window position. No Qt and no OpenGL: the view keeps
// one OrbitCamera, hands it to these functions and loads the matrices they
// return, so every formula is testable without a context.
//
// Angles: yaw 0 looks north from the south, yaw -90 looks from the east;
// pitch 0 looks straight down, -90 horizontally, -180 straight up.
// Normalised coordinates are n = (p - centre) / scale of the frame's bounds,
// where p is in the cloud's local frame. Matrices are column-major.

#include <array>
#include <optional>

namespace tarvik {

using Mat4 = std::array<double, 16>;
using Vec3 = std::array<double, 3>;

// One orbit camera for exchange (camera animation keyframes): yaw, pitch
// (degrees), zoom, pan x, pan y, pivot x, y, z, in this order.
struct CameraView {
    double yaw = 0.0;
    double pitch = 0.0;
    double zoom = 0.0;
    double panX = 0.0;
    double panY = 0.0;
    double pivotX = 0.0;
    double pivotY = 0.0;
    double pivotZ = 0.0;
};

inline constexpr float kCameraMinZoom = 1e-7f;
inline constexpr float kCameraMaxZoom = 1e6f;
inline constexpr float kDefaultYawDeg = 35.0f;
inline constexpr float kDefaultPitchDeg = -35.0f;
inline constexpr float kDefaultZoom = 2.4f;

// Degrees into [0, 360): the remainder of the division by 360, plus 360 when
// negative.
double wrapDegrees360(double degrees);

// Axis-aligned box in the local frame; empty until the first point is added.
struct SceneBounds {
    Vec3 min{0.0, 0.0, 0.0};
    Vec3 max{0.0, 0.0, 0.0};
    bool valid = false;

    void add(double x, double y, double z);
};

// Centre and normalising length of one frame: scale = max(extent x, y, z, 1).
struct FrameNormalisation {
    Vec3 centre{0.0, 0.0, 0.0};
    double scale = 1.0;
};
FrameNormalisation normaliseFrame(const SceneBounds& bounds);

struct OrbitCamera {
    float yawDeg = kDefaultYawDeg;     // not wrapped except where said
    float pitchDeg = kDefaultPitchDeg; // kept in [-180, 180] where said
    float zoom = kDefaultZoom;         // eye distance, normalised units
    float panX = 0.0f;
    float panY = 0.0f;
    Vec3 pivot{0.0, 0.0, 0.0}; // orbit centre, local frame
    bool pivotValid = false;   // false: the next frame centres it on the data
    bool flyCamera = false;    // the free eye/target camera is in force
    Vec3 flyEye{0.0, 0.0, 0.0};
    Vec3 flyTarget{0.0, 0.0, 0.0};

    CameraView state() const;
    // Fly camera off; pitch by the IEEE remainder with 360; zoom at least the
    // minimum; the pivot becomes valid.
    void setState(const CameraView& view);
    // The construction camera (yaw 35, pitch -35, zoom 2.4, no pan); the pivot
    // is re-centred on the data by the next frame. The fly camera is left alone.
    void reset();
    void zoomIn();
    void zoomOut();
    // A drag across the whole widget moves the scene by 1.5 normalised units;
    // sizes below 2 pixels count as 1.
    void panByPixels(float dx, float dy, int width, int height);
    // Yaw accumulates without wrapping; pitch by the IEEE remainder with 360.
    void orbitBy(float dYaw, float dPitch);
    // Both angles, pan back to 0.
    void setViewDirection(float yaw, float pitch);
    // Yaw = the compass heading wrapped into [0, 360).
    void setHeading(double headingDeg);
    // Multiplies the zoom, limited to [1e-7, 1e6].
    void scaleZoom(double factor);
    // Pivot on the frame's centre, no pan, fly camera off.
    void centrePivotOn(const Vec3& dataCentre);
    // Looks at the rectangle [x0, x1] x [y0, y1] over the elevations [z0, z1]
    // of the frame `frame`: pivot at its centre, pan so that the pivot sits in
    // the middle of the picture, zoom to fit (within [1e-6, 2.8]). Yaw, pitch
    // and the fly camera stay. The caller has checked that the rectangle is
    // not empty.
    void focusOn(double x0, double y0, double x1, double y1, double z0, double z1, const FrameNormalisation& frame);
};

// Wheel steps of one wheel event (angle delta / 120, else pixel delta / 120
// when the angle delta says nothing) turned into a zoom factor
// 0.86 ^ clamp(steps, -8, 8); nothing when the event carries no steps.
std::optional<double> wheelZoomFactor(double angleDeltaY, double pixelDeltaY, bool pixelDeltaNull);

// The animated turn to a view direction: start angles and pan, and the short
// way round (IEEE remainder with 360) to the target.
struct ViewTurn {
    float startYaw = 0.0f;
    float startPitch = 0.0f;
    float deltaYaw = 0.0f;
    float deltaPitch = 0.0f;
    float startPanX = 0.0f;
    float startPanY = 0.0f;

    static ViewTurn towards(const OrbitCamera& camera, float targetYaw, float targetPitch);
    // Eased progress t in [0, 1]: angles along the turn, pan eased back to 0.
    void apply(OrbitCamera& camera, double t) const;
    // The last step: pitch back into [-180, 180].
    static void finish(OrbitCamera& camera);
};

// Mouse drags. Left: yaw follows x at 0.4 degrees a pixel (not wrapped),
// pitch follows y (IEEE remainder with 360). Right or middle: the scene
// follows the cursor at the orbit target's distance in a widget `height`
// pixels high. Walk mode: 0.3 and 0.25 degrees a pixel, pitch within
// [-78, 78], no pan.
void orbitDrag(OrbitCamera& camera, int dx, int dy);
void panDrag(OrbitCamera& camera, int dx, int dy, int height);
void walkLookDrag(OrbitCamera& camera, int dx, int dy);

// After a pan: moves the pivot to the point that now lies in the middle of
// the picture at the pivot's depth and changes pan and zoom so that the
// picture stays as it is; later orbits turn about that point. False (and no
// change) without a valid pivot, a usable frame, or when the new zoom would
// not be positive.
bool recentreOrbitPivot(OrbitCamera& camera, const FrameNormalisation& frame);

// What the projection depends on besides the camera.
struct ProjectionInputs {
    int width = 1;
    int height = 1;
    double displayScale = 1.0; // local units per metre
    bool walkMode = false;
};

// The projection of a frame: orthographic for the orbit camera (a 45-degree
// frustum's height at the eye distance), perspective with a 45-degree
// vertical field of view for the fly camera and walk mode.
Mat4 cameraProjectionMatrix(const OrbitCamera& camera, const FrameNormalisation& frame, const SceneBounds& bounds,
                            const ProjectionInputs& inputs);

// The orbit model-view: translate (pan x, pan y, -zoom), turn about the pivot
// by pitch about X and yaw about Z. With the fly camera on, the look-at from
// the eye to the target with +Z up.
Mat4 cameraModelViewMatrix(const OrbitCamera& camera, const FrameNormalisation& frame);

Mat4 lookAtMatrix(const Vec3& eye, const Vec3& target, const Vec3& up);
// glOrtho's matrix, and a perspective with a 45-degree vertical field of view.
Mat4 orthographicMatrix(double left, double right, double bottom, double top, double nearPlane, double farPlane);
Mat4 perspectiveMatrix(double aspect, double nearPlane, double farPlane);
Mat4 multiply(const Mat4& a, const Mat4& b);
// m x (x, y, z, w).
std::array<double, 4> transformHomogeneous(const Mat4& m, double x, double y, double z, double w);
// A matrix as OpenGL records it (floats) and back.
Mat4 widenMatrix(const float m[16]);
std::array<float, 16> narrowMatrix(const Mat4& m);
std::optional<Mat4> invert(const Mat4& m);

// The x/y rectangle (min x, min y, max x, max y, local frame) of ground at
// height groundZ that the picture of the recorded matrices shows; each corner
// ray is cut at 8 normalised units. False for a singular matrix, a degenerate
// projection or an empty rectangle.
bool groundFootprint(const float modelView[16], const float projection[16], const FrameNormalisation& frame,
                     double groundZ, std::array<double, 4>& rectangle);

// The ray through a window position (OpenGL window coordinates: origin at the
// bottom left of the viewport's window) in normalised coordinates: origin on
// the near plane, unit direction towards the far plane. False for a singular
// matrix or an empty viewport.
bool pickRay(const float modelView[16], const float projection[16], const int viewport[4], double windowX,
             double windowY, Vec3& origin, Vec3& direction);

// The square (min x, min y, max x, max y) the streaming refresh loads at full
// density: around the pivot (else the extent's centre), with a = max(extent
// width, height, 1) and f = max(zoom x 0.22, 0.02) x a, the half size is 0.75 a
// when f exceeds that, else max(f, 20).
std::array<double, 4> cameraFocusWindow(double extentMinX, double extentMinY, double extentMaxX, double extentMaxY,
                                        const OrbitCamera& camera);

} // namespace tarvik
