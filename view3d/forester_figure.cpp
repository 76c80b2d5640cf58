// The forester figure of the third-person walk view: a person in a green
// jacket with an orange high-visibility vest, a yellow hard hat, a backpack
// and a radio, with a soft shadow, swinging legs and arms while walking and
// a fixed pose in the air. Drawn in immediate mode, modelled in metres.

#include <QColor>
#include <QOpenGLFunctions_2_1>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {

namespace {

// Draws a walking person from frusta, boxes and spheres, posed by a few joint angles.
// drawForesterFigure places a local frame in metres at the feet, with x to the side, y towards the
// face and z up. It asks tarvikForesterGait for the pose and then draws the shadow, legs, upper
// body and head through the three shape helpers. Limbs hang from nested matrices, so pushes and
// pops must stay paired and each joint's translation must come before its rotation.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

void colour(QOpenGLFunctions_2_1* gl, const QColor& c) { gl->glColor4f(c.redF(), c.greenF(), c.blueF(), 1.0f); }

// Draws an upright cone section between two heights as a side strip and two closing discs. The
// loops run to n inclusive, so the last point meets the first and no gap is left.
void drawFrustum(QOpenGLFunctions_2_1* gl, double x, double y, double z0, double z1, double r0, double r1,
                 const QColor& c, int n = 12)
{
    colour(gl, c);
    gl->glBegin(GL_QUAD_STRIP);
    for (int i = 0; i <= n; ++i) {
        const double a = kTwoPi * i / n;
        gl->glVertex3d(x + r0 * std::cos(a), y + r0 * std::sin(a), z0);
        gl->glVertex3d(x + r1 * std::cos(a), y + r1 * std::sin(a), z1);
    }
    gl->glEnd();
    gl->glBegin(GL_TRIANGLE_FAN);
    gl->glVertex3d(x, y, z0);
    // The lower disc runs backwards so that, seen from outside, it winds the same way as the upper
    // one.
    for (int i = n; i >= 0; --i) {
        const double a = kTwoPi * i / n;
        gl->glVertex3d(x + r0 * std::cos(a), y + r0 * std::sin(a), z0);
    }
    gl->glEnd();
    gl->glBegin(GL_TRIANGLE_FAN);
    gl->glVertex3d(x, y, z1);
    for (int i = 0; i <= n; ++i) {
        const double a = kTwoPi * i / n;
        gl->glVertex3d(x + r1 * std::cos(a), y + r1 * std::sin(a), z1);
    }
    gl->glEnd();
}

void drawBox(QOpenGLFunctions_2_1* gl, double x0, double x1, double y0, double y1, double z0, double z1,
             const QColor& c)
{
    colour(gl, c);
    // Corners 0 to 3 go round the bottom and 4 to 7 lie directly above them, so adding 4 to an
    // index moves it to the top.
    const double v[8][3] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                            {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
    // Each face lists its corners counter-clockwise as seen from outside, provided the lower bound
    // of each axis is passed first.
    const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};
    gl->glBegin(GL_QUADS);
    for (const auto& f : faces)
        for (int k : f)
            gl->glVertex3dv(v[k]);
    gl->glEnd();
}

// Builds the ball from seven latitude bands of about 25.7 degrees, running from the south pole to
// the north. In the first and last band one edge shrinks to the pole, so its quads become
// triangles.
void drawSphere(QOpenGLFunctions_2_1* gl, double x, double y, double z, double r, const QColor& c)
{
    colour(gl, c);
    for (int k = 0; k < 7; ++k) {
        const double lat0 = k * std::numbers::pi / 7.0 - std::numbers::pi / 2.0;
        const double lat1 = (k + 1) * std::numbers::pi / 7.0 - std::numbers::pi / 2.0;
        gl->glBegin(GL_QUAD_STRIP);
        for (int j = 0; j <= 12; ++j) {
            const double lon = kTwoPi * j / 12.0;
            gl->glVertex3d(x + r * std::cos(lat0) * std::cos(lon), y + r * std::cos(lat0) * std::sin(lon),
                           z + r * std::sin(lat0));
            gl->glVertex3d(x + r * std::cos(lat1) * std::cos(lon), y + r * std::cos(lat1) * std::sin(lon),
                           z + r * std::sin(lat1));
        }
        gl->glEnd();
    }
}

} // namespace

// Returns the joint angles in degrees and the lift of the upper body. A positive hip angle swings
// the hanging leg forward, and a negative knee angle bends the lower leg back.
ForesterGait tarvikForesterGait(bool moving, bool inAir, double phase)
{
    ForesterGait g;
    // The airborne pose takes precedence over walking and ignores the phase.
    if (inAir) {
        g.hip = {14.0, -6.0};
        g.knee = {-22.0, -14.0};
        g.arm = {-22.0, -22.0};
        g.rearLeg = 1;
        return g;
    }
    // Standing still uses t = 0, which leaves hips and arms straight and both knees bent by 6
    // degrees.
    const double t = moving ? std::sin(phase) : 0.0;
    // The absolute value lifts the body twice per cycle, once for each leg's stride.
    g.bob = 0.045 * std::abs(t);
    g.hip = {29.0 * t, -29.0 * t};
    // The leg swinging back bends more. At a phase of a quarter turn t is 1: the hips are at 29
    // and -29 degrees, the knees at -6 and -36, and leg 1 is the rear one.
    g.knee = {-(30.0 * std::clamp(-t, 0.0, 1.0) + 6.0), -(30.0 * std::clamp(t, 0.0, 1.0) + 6.0)};
    // Each arm swings against the leg on its own side.
    g.arm = {-30.0 * t, 30.0 * t};
    g.rearLeg = g.hip[0] < g.hip[1] ? 0 : 1;
    return g;
}

void TarvikPointCloudView::drawForesterFigure(double cx, double cy, double cz, double S)
{
    // Written as a negated comparison, the test on S also rejects NaN, and it protects the
    // divisions by S below.
    if (!walkMode || walkView != 1 || !foresterPlaced || !(S > 0.0) || !model)
        return;
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl)
        return;
    // World units per metre. The lower limit keeps the division of the jump height by m defined.
    const double m = std::max(model->scale, 1e-6);
    // The tone indexes arrays of three colours, so a setting outside 0 to 2 is brought into range
    // first.
    const int tone = std::clamp(walkSkinTone, 0, 2);
    const QColor skins[3] = {QColor(233, 196, 166), QColor(196, 146, 105), QColor(122, 80, 54)};
    const QColor hairs[3] = {QColor(96, 72, 50), QColor(52, 38, 28), QColor(26, 20, 18)};
    const QColor skin = skins[tone], hair = hairs[tone], nose = skin.darker(110);
    const QColor jacket(48, 82, 66), trouserFront(65, 78, 57), trouserRear(48, 59, 42), shell(34, 42, 29);
    const QColor sole(24, 22, 18), upper(42, 38, 32), vest(236, 118, 28), band(244, 236, 155);
    const QColor pack(46, 60, 42), pocket(72, 88, 59), sidePocket(58, 70, 48), hat(246, 188, 48);
    const QColor eyes(238, 236, 230), pupils(58, 45, 32), mouth(150, 86, 80), radio(35, 38, 35);

    // The depth test's earlier state is remembered because the figure needs it on, and it is
    // switched off again at the end if it was off.
    const bool depthWasOn = gl->glIsEnabled(GL_DEPTH_TEST);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDepthMask(GL_TRUE);
    gl->glDisable(GL_LIGHTING);
    gl->glDisable(GL_TEXTURE_2D);
    gl->glMatrixMode(GL_MODELVIEW);
    gl->glPushMatrix();
    // The stored position is that of the eye, so the eye height, converted to world units, is
    // taken off to put the origin at the feet.
    gl->glTranslated((foresterX - cx) / S, (foresterY - cy) / S, (foresterEyeZ - m * walkEyeHeightM - cz) / S);
    // OpenGL turns counter-clockwise about z, and the minus sign makes the heading run clockwise:
    // at 90 degrees the face, modelled towards +y, looks along +x.
    gl->glRotated(-foresterHeadingDeg, 0.0, 0.0, 1.0);
    // From here on lengths are in metres: m converts them to world units and 1 / S to the
    // normalised frame.
    gl->glScaled(m / S, m / S, m / S);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // Shadow on the ground, kept there during a jump.
    gl->glDepthMask(GL_FALSE);
    // The origin rises with the feet, so the jump height in metres is subtracted again. A jump of
    // 0.5 with m = 1 puts the shadow at -0.494, still 0.006 above the ground.
    const double h = 0.006 - jumpHeight / m;
    gl->glBegin(GL_TRIANGLE_FAN);
    gl->glColor4f(0.0f, 0.0f, 0.0f, airborne ? 0.2f : 0.34f);
    gl->glVertex3d(0.0, 0.0, h);
    gl->glColor4f(0.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i <= 16; ++i) {
        const double a = kTwoPi * i / 16.0;
        gl->glVertex3d(0.37 * std::cos(a), 0.25 * std::sin(a), h);
    }
    gl->glEnd();
    gl->glDepthMask(GL_TRUE);

    const ForesterGait gait = tarvikForesterGait(walkMoving, airborne, walkPhase);
    // Narrows the torso, pack and shoulders for body type 1. The head and legs keep their size.
    const double w = walkBody == 1 ? 0.86 : 1.0;
    for (int leg = 0; leg < 2; ++leg) {
        const QColor trousers = leg == gait.rearLeg ? trouserRear : trouserFront;
        gl->glPushMatrix();
        // The hip joint sits 0.86 m above the feet, and the leg is modelled downwards from it so
        // that the rotation pivots there.
        gl->glTranslated(leg == 0 ? -0.14 : 0.14, 0.0, 0.86);
        gl->glRotated(gait.hip[static_cast<std::size_t>(leg)], 1.0, 0.0, 0.0);
        drawFrustum(gl, 0, 0, -0.345, 0.012, 0.119, 0.129, shell);
        drawFrustum(gl, 0, 0, -0.34, 0.0, 0.105, 0.115, trousers);
        // Moves on to the knee in the already rotated frame of the thigh, so the lower leg and the
        // boot follow both joints.
        gl->glTranslated(0.0, 0.0, -0.34);
        gl->glRotated(gait.knee[static_cast<std::size_t>(leg)], 1.0, 0.0, 0.0);
        drawFrustum(gl, 0, 0, -0.345, 0.01, 0.103, 0.113, shell);
        drawFrustum(gl, 0, 0, -0.34, 0.0, 0.09, 0.1, trousers);
        drawBox(gl, -0.12, 0.12, -0.19, 0.24, -0.485, -0.305, sole);
        drawBox(gl, -0.11, 0.11, -0.18, 0.23, -0.47, -0.32, upper);
        gl->glPopMatrix();
    }
    gl->glPushMatrix();
    // The lift applies to everything above the legs, which were drawn beforehand and keep their
    // hip height.
    gl->glTranslated(0.0, 0.0, gait.bob);
    drawFrustum(gl, 0, 0, 0.8, 1.43, 0.18 * w, 0.245 * w, jacket, 14);
    drawBox(gl, -0.225 * w, 0.225 * w, -0.205, 0.205, 0.91, 1.39, vest);
    drawBox(gl, -0.234 * w, 0.234 * w, -0.214, 0.214, 1.08, 1.15, band);
    drawBox(gl, -0.19 * w, 0.19 * w, -0.31, -0.19, 0.91, 1.36, pack);
    drawBox(gl, -0.12 * w, 0.12 * w, -0.335, -0.3, 1.18, 1.31, pocket);
    drawBox(gl, -0.24 * w, -0.18 * w, -0.3, -0.18, 0.98, 1.19, sidePocket);
    for (int arm = 0; arm < 2; ++arm) {
        gl->glPushMatrix();
        // The shoulder is the pivot. The hand is drawn inside the same matrix and therefore swings
        // with the sleeve.
        gl->glTranslated(arm == 0 ? -0.29 * w : 0.29 * w, 0.0, 1.34);
        gl->glRotated(gait.arm[static_cast<std::size_t>(arm)], 1.0, 0.0, 0.0);
        drawFrustum(gl, 0, 0, -0.4, 0.0, 0.065, 0.075, jacket);
        drawSphere(gl, 0, 0, -0.43, 0.072, skin);
        gl->glPopMatrix();
    }
    drawFrustum(gl, 0, 0, 1.39, 1.5, 0.065, 0.07, skin);
    drawSphere(gl, 0, 0.01, 1.59, 0.145, skin);
    // The two hair styles differ in depth and height, and body type 1 adds a strand down the back
    // of the neck.
    if (walkBody == 1) {
        drawBox(gl, -0.14, 0.14, -0.295, -0.03, 1.53, 1.69, hair);
        drawFrustum(gl, 0, -0.012, 1.638, 1.7, 0.15, 0.16, hair, 14);
        drawBox(gl, -0.07, 0.07, -0.345, -0.265, 1.36, 1.56, hair);
    } else {
        drawBox(gl, -0.14, 0.14, -0.285, -0.04, 1.55, 1.685, hair);
        drawFrustum(gl, 0, -0.012, 1.65, 1.7, 0.146, 0.154, hair, 14);
    }
    // Ears, eyes and pupils are mirrored across the middle. The pupils sit further forward than
    // the eyeballs so that they show in front of them.
    for (double side : {-1.0, 1.0}) {
        drawSphere(gl, side * 0.145, 0.005, 1.585, 0.032, skin);
        drawSphere(gl, side * 0.054, 0.13, 1.617, 0.028, eyes);
        drawSphere(gl, side * 0.056, 0.15, 1.617, 0.011, pupils);
    }
    drawBox(gl, -0.086, -0.024, 0.132, 0.146, 1.652, 1.659, hair);
    drawBox(gl, 0.024, 0.086, 0.132, 0.146, 1.652, 1.659, hair);
    drawSphere(gl, 0, 0.16, 1.594, 0.024, nose);
    drawSphere(gl, 0, 0.18, 1.586, 0.019, nose);
    drawBox(gl, -0.033, 0.033, 0.148, 0.166, 1.552, 1.562, mouth);
    drawFrustum(gl, 0, 0.01, 1.68, 1.75, 0.17, 0.12, hat, 16);
    // A wide, flat disc around the lower edge of the hat forms its brim.
    drawFrustum(gl, 0, 0.01, 1.67, 1.7, 0.225, 0.225, hat, 18);
    drawBox(gl, 0.18 * w, 0.245 * w, -0.225, -0.18, 1.28, 1.42, radio);
    gl->glLineWidth(2.0f);
    gl->glColor4f(0.12f, 0.13f, 0.12f, 1.0f);
    gl->glBegin(GL_LINES);
    gl->glVertex3d(0.215, -0.2, 1.42);
    gl->glVertex3d(0.245, -0.2, 1.58);
    gl->glEnd();
    gl->glLineWidth(1.0f);
    // Closes the matrix of the upper body. The last pop below returns to the caller's matrix.
    gl->glPopMatrix();
    gl->glDisable(GL_BLEND);
    gl->glPopMatrix();
    if (!depthWasOn)
        gl->glDisable(GL_DEPTH_TEST);
}

} // namespace tarvik
