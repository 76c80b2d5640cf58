// The orbit camera's formulas without OpenGL: operations and their limits,
// wheel steps, focus rules, the animated turn, projection, model-view, the
// ground footprint and the pick ray.

#include <gtest/gtest.h>

#include <cmath>

#include "view3d/camera_math.h"

namespace tarvik {
namespace {

constexpr double kTanEighthPi = 0.41421356237309503;

std::array<double, 4> apply(const Mat4& m, double x, double y, double z)
{
    return {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
            m[2] * x + m[6] * y + m[10] * z + m[14], m[3] * x + m[7] * y + m[11] * z + m[15]};
}

std::array<float, 16> toFloat(const Mat4& m)
{
    std::array<float, 16> out{};
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<float>(m[i]);
    return out;
}

SceneBounds box(double x0, double y0, double z0, double x1, double y1, double z1)
{
    SceneBounds b;
    b.add(x0, y0, z0);
    b.add(x1, y1, z1);
    return b;
}

TEST(CameraMath, ConstructionStateAndStateRecord)
{
    OrbitCamera camera;
    const CameraView v = camera.state();
    EXPECT_FLOAT_EQ(v.yaw, 35.0);
    EXPECT_FLOAT_EQ(v.pitch, -35.0);
    EXPECT_FLOAT_EQ(v.zoom, 2.4);
    EXPECT_EQ(v.panX, 0.0);
    EXPECT_EQ(v.panY, 0.0);
    EXPECT_EQ(v.pivotX, 0.0);
    EXPECT_FALSE(camera.pivotValid);

    struct Case {
        double pitchIn, zoomIn, pitchOut, zoomOut;
    };
    const Case cases[] = {{270.0, 0.0, -90.0, 1e-7}, {-200.0, 5.0, 160.0, 5.0}, {180.0, -3.0, 180.0, 1e-7},
                          {10.0, 1e9, 10.0, 1e9}};
    for (const Case& c : cases) {
        camera.flyCamera = true;
        camera.setState({12.0, c.pitchIn, c.zoomIn, 0.1, -0.2, 1.0, 2.0, 3.0});
        EXPECT_FALSE(camera.flyCamera);
        EXPECT_TRUE(camera.pivotValid);
        EXPECT_FLOAT_EQ(camera.pitchDeg, static_cast<float>(c.pitchOut)) << c.pitchIn;
        EXPECT_FLOAT_EQ(camera.zoom, static_cast<float>(c.zoomOut)) << c.zoomIn;
        const CameraView back = camera.state();
        EXPECT_FLOAT_EQ(back.yaw, 12.0);
        EXPECT_FLOAT_EQ(back.panY, -0.2);
        EXPECT_EQ(back.pivotZ, 3.0);
    }

    camera.flyCamera = true;
    camera.reset();
    EXPECT_TRUE(camera.flyCamera); // the reset leaves the free camera alone
    EXPECT_FALSE(camera.pivotValid);
    EXPECT_FLOAT_EQ(camera.zoom, 2.4f);
}

TEST(CameraMath, OperationsAndLimits)
{
    OrbitCamera camera;
    camera.zoomIn();
    EXPECT_FLOAT_EQ(camera.zoom, 2.4f * 0.82f);
    camera.zoom = kCameraMinZoom;
    camera.zoomIn();
    EXPECT_FLOAT_EQ(camera.zoom, kCameraMinZoom);
    camera.zoom = kCameraMaxZoom;
    camera.zoomOut();
    EXPECT_FLOAT_EQ(camera.zoom, kCameraMaxZoom);
    camera.scaleZoom(1e-20);
    EXPECT_FLOAT_EQ(camera.zoom, kCameraMinZoom);

    // Yaw accumulates; pitch stays within a half turn either side.
    camera.orbitBy(400.0f, 0.0f);
    EXPECT_FLOAT_EQ(camera.yawDeg, 435.0f);
    camera.orbitBy(400.0f, -200.0f);
    EXPECT_FLOAT_EQ(camera.yawDeg, 835.0f);
    EXPECT_FLOAT_EQ(camera.pitchDeg, 125.0f);

    // A drag across the whole widget moves 1.5 units; tiny sizes count as 1.
    camera.panByPixels(800.0f, 300.0f, 800, 600);
    EXPECT_FLOAT_EQ(camera.panX, 1.5f);
    EXPECT_FLOAT_EQ(camera.panY, -0.75f);
    camera.panByPixels(1.0f, 1.0f, 1, 0);
    EXPECT_FLOAT_EQ(camera.panX, 3.0f);
    EXPECT_FLOAT_EQ(camera.panY, -2.25f);
    camera.setViewDirection(90.0f, -90.0f);
    EXPECT_EQ(camera.panX, 0.0f);
    EXPECT_FLOAT_EQ(camera.yawDeg, 90.0f);

    const double headings[][2] = {{-30.0, 330.0}, {725.0, 5.0}, {360.0, 0.0}, {0.0, 0.0}, {-720.0, 0.0}};
    for (const auto& h : headings) {
        camera.setHeading(h[0]);
        EXPECT_FLOAT_EQ(camera.yawDeg, static_cast<float>(h[1])) << h[0];
    }
    EXPECT_DOUBLE_EQ(wrapDegrees360(-1e-20), 0.0);
}

TEST(CameraMath, WheelSteps)
{
    struct Case {
        double angle, pixel;
        bool pixelNull;
        double factor; // 0 = no zoom
    };
    const Case cases[] = {
        {0, 0, true, 0},                         // nothing in either delta
        {0, 0, false, 0},                        // a pixel delta of zero
        {120, 0, true, 0.86},                    // one notch away: closer
        {-240, 0, true, std::pow(0.86, -2.0)},   // two notches towards the user
        {1200, 0, true, std::pow(0.86, 8.0)},    // ten notches count as eight
        {-1200, 0, true, std::pow(0.86, -8.0)},
        {0, 60, false, std::pow(0.86, 0.5)},     // touchpad pixels when the angle says nothing
        {0, 60, true, 0},
    };
    for (const Case& c : cases) {
        const auto factor = wheelZoomFactor(c.angle, c.pixel, c.pixelNull);
        if (c.factor == 0) {
            EXPECT_FALSE(factor.has_value()) << c.angle << " " << c.pixel;
        } else {
            ASSERT_TRUE(factor.has_value()) << c.angle << " " << c.pixel;
            EXPECT_NEAR(*factor, c.factor, 1e-12);
        }
    }
}

TEST(CameraMath, FocusRules)
{
    OrbitCamera camera;
    const FrameNormalisation frame{{50.0, 50.0, 10.0}, 100.0};
    camera.focusOn(0, 0, 10, 10, 0, 5, frame);
    EXPECT_TRUE(camera.pivotValid);
    EXPECT_EQ(camera.pivot, (Vec3{5.0, 5.0, 2.5}));
    EXPECT_FLOAT_EQ(camera.panX, 0.45f);
    EXPECT_FLOAT_EQ(camera.panY, 0.45f);
    EXPECT_FLOAT_EQ(camera.zoom, 0.265f);
    EXPECT_FLOAT_EQ(camera.yawDeg, 35.0f); // the angles stay
    camera.focusOn(-500, -500, 500, 500, 0, 1, frame);
    EXPECT_FLOAT_EQ(camera.zoom, 2.8f);
    camera.focusOn(0, 0, 1e-9, 1e-9, 0, 0, frame);
    EXPECT_FLOAT_EQ(camera.zoom, 1e-6f);

    // The full-density square of the streaming refresh on a 10 m cloud: the
    // 20 m floor wins at the default zoom, 0.75 of the extent once the camera
    // is far enough out.
    struct Case {
        float zoom;
        bool pivotValid;
        double half, cx;
    };
    const Case cases[] = {{2.4f, false, 20.0, 5.0}, {4.0f, false, 7.5, 5.0}, {3.5f, true, 7.5, 100.0},
                          {0.0f, false, 20.0, 5.0}};
    for (const Case& c : cases) {
        OrbitCamera cam;
        cam.zoom = c.zoom;
        cam.pivotValid = c.pivotValid;
        cam.pivot = {100.0, 200.0, 0.0};
        const auto w = cameraFocusWindow(0, 0, 10, 10, cam);
        EXPECT_NEAR(w[2] - w[0], 2 * c.half, 1e-9) << c.zoom;
        EXPECT_NEAR(0.5 * (w[0] + w[2]), c.cx, 1e-9) << c.zoom;
    }
}

TEST(CameraMath, AnimatedTurnTakesTheShortWay)
{
    OrbitCamera camera;
    camera.yawDeg = 170.0f;
    camera.pitchDeg = -90.0f;
    camera.panX = 0.4f;
    camera.panY = -0.2f;
    const ViewTurn turn = ViewTurn::towards(camera, -170.0f, 180.0f);
    EXPECT_FLOAT_EQ(turn.deltaYaw, 20.0f);
    EXPECT_FLOAT_EQ(turn.deltaPitch, -90.0f);
    turn.apply(camera, 0.5);
    EXPECT_FLOAT_EQ(camera.yawDeg, 180.0f);
    EXPECT_FLOAT_EQ(camera.panX, 0.2f);
    EXPECT_FLOAT_EQ(camera.panY, -0.1f);
    turn.apply(camera, 1.0);
    EXPECT_FLOAT_EQ(camera.yawDeg, 190.0f);
    EXPECT_FLOAT_EQ(camera.pitchDeg, -180.0f);
    EXPECT_EQ(camera.panX, 0.0f);
    EXPECT_EQ(camera.panY, 0.0f);
    camera.pitchDeg = 200.0f;
    ViewTurn::finish(camera);
    EXPECT_FLOAT_EQ(camera.pitchDeg, -160.0f);
}

TEST(CameraMath, FrameNormalisation)
{
    const FrameNormalisation f = normaliseFrame(box(100, 200, 5, 300, 250, 45));
    EXPECT_EQ(f.centre, (Vec3{200.0, 225.0, 25.0}));
    EXPECT_EQ(f.scale, 200.0);
    EXPECT_EQ(normaliseFrame(box(1, 1, 1, 1.5, 1.2, 1)).scale, 1.0);
}

TEST(CameraMath, ProjectionKinds)
{
    const SceneBounds bounds = box(0, 0, 0, 100, 100, 20);
    const FrameNormalisation frame = normaliseFrame(bounds);
    OrbitCamera camera;
    camera.pivot = frame.centre;
    camera.zoom = 2.0f;
    ProjectionInputs inputs;
    inputs.width = 800;
    inputs.height = 400;

    // Orbit: orthographic, half height tan(pi/8) x zoom, width by the aspect.
    const Mat4 ortho = cameraProjectionMatrix(camera, frame, bounds, inputs);
    EXPECT_NEAR(ortho[5], 1.0 / (kTanEighthPi * 2.0), 1e-9);
    EXPECT_NEAR(ortho[0], 1.0 / (2.0 * kTanEighthPi * 2.0), 1e-9);
    EXPECT_EQ(ortho[11], 0.0);
    EXPECT_EQ(ortho[15], 1.0);
    // Depth: max(6, R + zoom + 4), R the farthest corner from the pivot + 0.35.
    const double r = std::sqrt(0.5 * 0.5 + 0.5 * 0.5 + 0.1 * 0.1) + 0.35;
    EXPECT_NEAR(ortho[10], -1.0 / std::max(6.0, r + 2.0 + 4.0), 1e-9);

    // A zero-height widget counts as square.
    inputs.height = 0;
    EXPECT_NEAR(cameraProjectionMatrix(camera, frame, bounds, inputs)[0],
                cameraProjectionMatrix(camera, frame, bounds, inputs)[5], 1e-12);
    inputs.height = 400;

    // Fly and walk: perspective with a 45-degree vertical field of view.
    camera.flyCamera = true;
    camera.flyEye = {50, -50, 30};
    const Mat4 fly = cameraProjectionMatrix(camera, frame, bounds, inputs);
    EXPECT_NEAR(fly[5], 1.0 / kTanEighthPi, 1e-9);
    EXPECT_NEAR(fly[0], 1.0 / kTanEighthPi / 2.0, 1e-9);
    EXPECT_EQ(fly[11], -1.0);
    // near from the matrix: n = m14 / (m10 - 1); 0.35 m at scale 100.
    EXPECT_NEAR(fly[14] / (fly[10] - 1.0), 0.0035, 1e-9);
    camera.flyCamera = false;
    inputs.walkMode = true;
    inputs.displayScale = 2.0; // two units per metre
    const Mat4 walk = cameraProjectionMatrix(camera, frame, bounds, inputs);
    EXPECT_EQ(walk[11], -1.0);
    EXPECT_NEAR(walk[14] / (walk[10] - 1.0), 0.007, 1e-9);
}

TEST(CameraMath, ModelViewTurnsAboutThePivot)
{
    const SceneBounds bounds = box(0, 0, 0, 100, 100, 20);
    const FrameNormalisation frame = normaliseFrame(bounds);
    OrbitCamera camera;
    camera.pivot = {80.0, 30.0, 10.0};
    const Vec3 pn{(80.0 - 50.0) / 100.0, (30.0 - 50.0) / 100.0, 0.0};
    camera.panX = static_cast<float>(-pn[0]);
    camera.panY = static_cast<float>(-pn[1]);
    for (float yaw : {0.0f, 35.0f, -120.0f})
        for (float pitch : {0.0f, -35.0f, -90.0f}) {
            camera.yawDeg = yaw;
            camera.pitchDeg = pitch;
            const auto eye = apply(cameraModelViewMatrix(camera, frame), pn[0], pn[1], pn[2]);
            EXPECT_NEAR(eye[0], 0.0, 1e-6) << yaw << " " << pitch;
            EXPECT_NEAR(eye[1], 0.0, 1e-6);
            EXPECT_NEAR(eye[2], -camera.zoom, 1e-6);
        }

    // Yaw 0, pitch -90 looks north from the south: a point north of the pivot
    // lies farther away, a higher point higher on the screen; yaw -90 puts the
    // camera in the east.
    camera.panX = camera.panY = 0.0f;
    camera.pivot = frame.centre;
    camera.yawDeg = 0.0f;
    camera.pitchDeg = -90.0f;
    Mat4 mv = cameraModelViewMatrix(camera, frame);
    EXPECT_LT(apply(mv, 0, 0.1, 0)[2], apply(mv, 0, 0, 0)[2]);
    EXPECT_GT(apply(mv, 0, 0, 0.1)[1], apply(mv, 0, 0, 0)[1]);
    camera.yawDeg = -90.0f;
    mv = cameraModelViewMatrix(camera, frame);
    EXPECT_GT(apply(mv, 0.1, 0, 0)[2], apply(mv, 0, 0, 0)[2]);

    // Fly camera: the eye maps to the origin and the target straight ahead.
    camera.flyCamera = true;
    camera.flyEye = {50, -50, 30};
    camera.flyTarget = {50, 50, 0};
    mv = cameraModelViewMatrix(camera, frame);
    const auto eye = apply(mv, 0.0, -1.0, 0.2);
    EXPECT_NEAR(std::hypot(eye[0], eye[1], eye[2]), 0.0, 1e-9);
    const auto target = apply(mv, 0.0, 0.0, -0.1);
    EXPECT_NEAR(target[0], 0.0, 1e-9);
    EXPECT_NEAR(target[1], 0.0, 1e-9);
    EXPECT_LT(target[2], 0.0);
}

TEST(CameraMath, InverseOfAProduct)
{
    const SceneBounds bounds = box(0, 0, 0, 100, 100, 20);
    const FrameNormalisation frame = normaliseFrame(bounds);
    OrbitCamera camera;
    camera.pivot = frame.centre;
    const Mat4 m = multiply(cameraProjectionMatrix(camera, frame, bounds, {}), cameraModelViewMatrix(camera, frame));
    const auto inv = invert(m);
    ASSERT_TRUE(inv.has_value());
    const Mat4 id = multiply(m, *inv);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(id[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-9) << i;
    EXPECT_FALSE(invert(Mat4{}).has_value());
}

TEST(CameraMath, GroundFootprint)
{
    const SceneBounds bounds = box(-50, -50, 0, 50, 50, 10);
    const FrameNormalisation frame = normaliseFrame(bounds); // centre (0, 0, 5), scale 100
    OrbitCamera camera;
    camera.pivot = {0, 0, 0};
    camera.pivotValid = true;
    camera.pitchDeg = 0.0f; // straight down
    camera.yawDeg = 0.0f;
    camera.zoom = 1.0f;
    camera.panX = 0.0f;
    camera.panY = 0.0f;
    const auto projection = toFloat(cameraProjectionMatrix(camera, frame, bounds, {}));
    auto modelView = toFloat(cameraModelViewMatrix(camera, frame));
    std::array<double, 4> rect{-1, -1, -1, -1};
    ASSERT_TRUE(groundFootprint(modelView.data(), projection.data(), frame, 0.0, rect));
    const double half = kTanEighthPi * 100.0;
    EXPECT_NEAR(rect[0], -half, 1e-3);
    EXPECT_NEAR(rect[1], -half, 1e-3);
    EXPECT_NEAR(rect[2], half, 1e-3);
    EXPECT_NEAR(rect[3], half, 1e-3);

    // Looking at the horizon through the free camera: the rays that never
    // meet the ground end at the far plane, or 8 normalised units from the
    // near plane when the far plane lies beyond that.
    camera.flyCamera = true;
    struct Case {
        double eyeY, minReach, maxReach;
    };
    const Case cases[] = {{-50.0, 200.0, 400.0}, {-2000.0, 600.0, 801.0}};
    for (const Case& c : cases) {
        camera.flyEye = {0, c.eyeY, 2};
        camera.flyTarget = {0, c.eyeY + 100.0, 2};
        const auto flyProjection = toFloat(cameraProjectionMatrix(camera, frame, bounds, {}));
        modelView = toFloat(cameraModelViewMatrix(camera, frame));
        ASSERT_TRUE(groundFootprint(modelView.data(), flyProjection.data(), frame, 0.0, rect));
        EXPECT_GT(rect[3] - c.eyeY, c.minReach) << c.eyeY;
        EXPECT_LE(rect[3] - c.eyeY, c.maxReach) << c.eyeY;
        EXPECT_LT(rect[1] - c.eyeY, 10.0) << c.eyeY; // the lower corners meet the ground close by
    }

    // A singular matrix says nothing; the rectangle stays as it was.
    const std::array<float, 16> zero{};
    std::array<double, 4> untouched{1, 2, 3, 4};
    EXPECT_FALSE(groundFootprint(zero.data(), projection.data(), frame, 0.0, untouched));
    EXPECT_EQ(untouched, (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(CameraMath, PickRay)
{
    const SceneBounds bounds = box(-50, -50, 0, 50, 50, 10);
    const FrameNormalisation frame = normaliseFrame(bounds);
    OrbitCamera camera;
    camera.pivot = frame.centre;
    camera.pitchDeg = 0.0f;
    camera.yawDeg = 0.0f;
    camera.zoom = 1.0f;
    ProjectionInputs inputs;
    inputs.width = 400;
    inputs.height = 200;
    const auto projection = toFloat(cameraProjectionMatrix(camera, frame, bounds, inputs));
    const auto modelView = toFloat(cameraModelViewMatrix(camera, frame));
    const int viewport[4] = {0, 0, 400, 200};
    Vec3 origin{}, direction{};
    ASSERT_TRUE(pickRay(modelView.data(), projection.data(), viewport, 200, 100, origin, direction));
    EXPECT_NEAR(origin[0], 0.0, 1e-6);
    EXPECT_NEAR(origin[1], 0.0, 1e-6);
    EXPECT_NEAR(direction[2], -1.0, 1e-9);
    // The right edge of the picture: x = aspect x half height.
    ASSERT_TRUE(pickRay(modelView.data(), projection.data(), viewport, 400, 100, origin, direction));
    EXPECT_NEAR(origin[0], 2.0 * kTanEighthPi, 1e-6);
    // The top edge lies north.
    ASSERT_TRUE(pickRay(modelView.data(), projection.data(), viewport, 200, 200, origin, direction));
    EXPECT_NEAR(origin[1], kTanEighthPi, 1e-6);
    const int empty[4] = {0, 0, 0, 0};
    EXPECT_FALSE(pickRay(modelView.data(), projection.data(), empty, 0, 0, origin, direction));
}

} // namespace
} // namespace tarvik
