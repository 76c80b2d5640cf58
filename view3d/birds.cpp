// Bird flights over the virtual forest: the flight area, the pose of every
// bird at any moment, the drawing (a forest model named like a bird, else a
// small procedural bird with flapping wings) and the fauna check's figures.

#include "view3d/birds.h"

#include <QOpenGLFunctions_2_1>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "scene/scene_model.h"
#include "view3d/forest_gpu.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The sign of v carries over to the result, so it lies in 0..1 only for v >= 0; that holds for the
// bird indices from 0 upward used here.
double frac(double v) { return std::fmod(v, 1.0); }

// Brings a into 0..m for a positive m. std::fmod keeps the sign of a, so a negative remainder is
// moved up by one m: wrap(-3, 10) gives 7. Birds on a westward or southward course depend on this.
double wrap(double a, double m)
{
    const double r = std::fmod(a, m);
    return r < 0.0 ? r + m : r;
}

// The values are ordered min x, y, z, then max x, y, z. The header's extent wins over the model's
// own when there is one.
const Extent6& cloudExtent(const QtSceneModel& model)
{
    return model.has_header_extent ? model.header_extent : model.extent;
}

} // namespace

// A setting of zero or less still gives one bird, and 500 gives 100.
int tarvikBirdCount(int setting) { return std::clamp(setting, 1, 100); }

BirdPose tarvikBirdPose(const BirdFlightArea& area, int i, double t, double s,
                        const std::function<double(double, double)>& ground)
{
    const double W = area.maxX - area.minX;
    const double H = area.maxY - area.minY;
    // A margin of 2 % of the longer side is kept free on each edge. An area of 1000 by 500 gives g
    // = 20 and leaves 960 by 460 to fly in. The floor of 1e-6 keeps the modulus passed to wrap()
    // positive when the margins use up a narrow side.
    const double g = 0.02 * std::max(W, H);
    const double w1 = std::max(1e-6, W - 2.0 * g);
    const double h1 = std::max(1e-6, H - 2.0 * g);
    const double L = std::hypot(w1, h1);
    // The course depends on the index alone and stays fixed for the whole flight. Bird 1 gets 0.11
    // + 0.1732 = 0.2832 of a turn, about 102 degrees.
    const double theta = kTwoPi * frac((i % 3) * 0.11 + i * 0.17320508076);
    // The speed is the larger of two: crossing the diagonal in 50 to 65 seconds, or 9 to 12.6 m/s.
    // With the diagonal of 1064 from a 960 by 460 field and s = 1, bird 0 flies at 21.3 rather
    // than 9.
    const double v = std::max(L / (5.0 * (i % 4) + 50.0), (0.9 * (i % 5) + 9.0) * s);
    const double d = v * t;
    // The sideways offset swings around the course by at most 60 m or 8 % of the shorter inner
    // side, whichever is less, so a small area is not crossed by the weaving alone.
    const double weave = std::sin((0.03 * (i % 4) + 0.21) * t + 1.3 * i) * std::min(60.0 * s, 0.08 * std::min(w1, h1));
    BirdPose pose;
    // The start point, the distance along (cos, sin) and the weave along (-sin, cos) are added
    // before wrapping. Each axis wraps by itself, so a bird leaving on one side comes back on the
    // opposite one with its other coordinate unchanged.
    pose.x = area.minX + g +
             wrap(frac(0.61803398875 * i + 0.137) * w1 + std::cos(theta) * d - std::sin(theta) * weave, w1);
    pose.y = area.minY + g +
             wrap(frac(0.41421356237 * i + 0.291) * h1 + std::sin(theta) * d + std::cos(theta) * weave, h1);
    pose.heading = theta;
    const double c = area.canopy;
    // b swings between 0 and 1 with a period of 24 to 42 seconds, and 2.1 * i shifts the birds
    // against each other.
    const double b = 0.5 * std::sin(kTwoPi / (3.0 * (i % 7) + 24.0) * t + 2.1 * i) + 0.5;
    // The lowest flight is a quarter of the canopy height but at least 2.5 m, which stays above
    // the 2 m limit that tarvikBirdPoseStatistics tests.
    const double low = std::max(0.25 * c, 2.5 * s);
    const double high = (2.0 * (i % 5) + 8.0) * s + c;
    // The cubic b * b * (3 - 2b) flattens both ends, so birds linger near their lowest and highest
    // levels. With canopy 25, s = 1 and bird 0, low is 6.25 and high is 33; b = 0.25 gives a
    // factor of 0.156 and a height of about 10.4 above the ground.
    pose.z = ground(pose.x, pose.y) + low + (3.0 - 2.0 * b) * b * b * (high - low);
    return pose;
}

// --- The view's flight ------------------------------------------------------------------------------

void TarvikPointCloudView::updateBirdFlightArea(double centreX, double centreY, double size)
{
    if (!model)
        return;
    const QtSceneModel& m = *model;
    const auto& trees = m.trees;
    const auto& placements = m.forestScene.placements;
    // The stored area is kept while the tree array's address and the three counts are unchanged.
    // Code that edits trees or placements in place has to clear birdArea.valid to get a new area,
    // as tarvikBirdPoseStatistics does.
    if (birdArea.valid && birdArea.treeData == static_cast<const void*>(trees.data()) &&
        birdArea.treeCount == trees.size() && birdArea.placementCount == placements.size() &&
        birdArea.pointCount == m.points.size())
        return;
    BirdFlightArea area;
    const Extent6& e = cloudExtent(m);
    // The cloud's extent is used only when there are points and it has a real width and depth.
    // Otherwise the trees and placements span the area, and with none of those a square around the
    // view's centre serves.
    if (!m.points.empty() && e[0] < e[3] && e[1] < e[4]) {
        area.minX = e[0];
        area.minY = e[1];
        area.maxX = e[3];
        area.maxY = e[4];
    } else if (!trees.empty() || !placements.empty()) {
        // Starting from inverted infinities lets the first grow() call set all four sides.
        area.minX = area.minY = std::numeric_limits<double>::infinity();
        area.maxX = area.maxY = -std::numeric_limits<double>::infinity();
        auto grow = [&](double x, double y) {
            area.minX = std::min(area.minX, x);
            area.minY = std::min(area.minY, y);
            area.maxX = std::max(area.maxX, x);
            area.maxY = std::max(area.maxY, y);
        };
        for (const TarvikTreeAttribute& t : trees)
            grow(t.x, t.y);
        for (const ForestPlacement& p : placements)
            grow(p.x, p.y);
    } else {
        area.minX = centreX - size / 2.0;
        area.maxX = centreX + size / 2.0;
        area.minY = centreY - size / 2.0;
        area.maxY = centreY + size / 2.0;
    }
    const double s = std::max(m.scale, 1e-6);
    double tallest = 0.0;
    // Heights that are not finite are skipped, since a single infinite one would lift the canopy,
    // and the birds with it, without limit.
    for (const TarvikTreeAttribute& t : trees)
        if (std::isfinite(t.HMAX))
            tallest = std::max(tallest, static_cast<double>(t.HMAX));
    // Without a positive tree height the canopy is taken as 25 m.
    area.canopy = !trees.empty() && tallest > 0.0 ? tallest : 25.0 * s;
    area.treeData = trees.data();
    area.treeCount = trees.size();
    area.placementCount = placements.size();
    area.pointCount = m.points.size();
    area.valid = true;
    birdArea = area;
}

// The terrain answers first. Where it has no finite height, clouds whose heights already count
// from the ground use 0, and others use the lowest z of the extent. The model must be set, because
// it is dereferenced without a test.
double TarvikPointCloudView::birdGroundAt(double x, double y)
{
    double z = 0.0;
    if (model->groundElevationAt(x, y, z) && std::isfinite(z))
        return z;
    if (model->heightAboveGroundCloud || model->normalizedDisplay)
        return 0.0;
    return cloudExtent(*model)[2];
}

// Reads the stored birdArea, so updateBirdFlightArea has to run first. The height comes back both
// in z and as the result.
double TarvikPointCloudView::birdPose(int index, double seconds, double& x, double& y, double& z, double& heading)
{
    const double s = std::max(model ? model->scale : 1.0, 1e-6);
    const BirdPose pose = tarvikBirdPose(birdArea, index, seconds, s,
                                         [this](double px, double py) { return birdGroundAt(px, py); });
    x = pose.x;
    y = pose.y;
    z = pose.z;
    heading = pose.heading;
    return z;
}

namespace {

struct BirdColour {
    float r, g, b;
};

void colour(QOpenGLFunctions_2_1* gl, BirdColour c) { gl->glColor4f(c.r, c.g, c.b, 0.98f); }

// The procedural bird in its own axes (+Y forward, +X right, +Z up), `U` its
// size unit in frame units.
void drawProceduralBird(QOpenGLFunctions_2_1* gl, int i, double t, double U)
{
    // r is the body's radius and C about half its length: the beak ends at 1.02 C and the tail at
    // -0.98 C. The wings reach 1.8 U to each side.
    const double r = 0.2 * U;
    const double C = 1.25 * U;
    // One wing cycle is 3.4 long: a full beat up to 1.9, then a glide with the wings held at the
    // fixed lift and bend below. Bird 0 runs at 0.8 a second, so it flaps for about 2.4 s and
    // glides for about 1.9 s. The 1.7 * i term starts neighbours half a cycle apart.
    const double phi = std::fmod((0.8 + 0.09 * (i % 3)) * t + 1.7 * i, 3.4);
    double lift = 0.05 * U;
    double bend = 0.02 * U;
    if (phi < 1.9) {
        lift = 0.55 * U * std::sin(kTwoPi * phi / 1.9);
        // The bend lags the lift by 0.28 of phase, so the wing tips trail the beat of the inner
        // wing.
        bend = 0.32 * U * std::sin(kTwoPi * (phi - 0.28) / 1.9);
    }
    auto ring = [](int k) { return kTwoPi * k / 8.0; };
    // Front and rear body: between the middle ring and a narrower ring.
    auto body = [&](double y1, double sx, double sz, BirdColour c) {
        colour(gl, c);
        gl->glBegin(GL_TRIANGLES);
        // Each of the eight sides is a quad split into two triangles, from the middle ring at y =
        // 0 to the ring at y1. ring(8) is a full turn, so the last side closes the body.
        for (int k = 0; k < 8; ++k) {
            const double a0 = ring(k), a1 = ring(k + 1);
            const double p0[3] = {r * std::cos(a0), 0.0, r * std::sin(a0)};
            const double p1[3] = {r * std::cos(a1), 0.0, r * std::sin(a1)};
            const double q0[3] = {sx * r * std::cos(a0), y1, sz * r * std::sin(a0)};
            const double q1[3] = {sx * r * std::cos(a1), y1, sz * r * std::sin(a1)};
            gl->glVertex3dv(p0);
            gl->glVertex3dv(p1);
            gl->glVertex3dv(q1);
            gl->glVertex3dv(p0);
            gl->glVertex3dv(q1);
            gl->glVertex3dv(q0);
        }
        gl->glEnd();
    };
    body(0.7 * C, 0.42, 0.95, {0.27f, 0.25f, 0.22f});
    body(-0.58 * C, 0.36, 0.55, {0.46f, 0.43f, 0.37f});
    colour(gl, {0.3f, 0.28f, 0.25f});
    // The head is a cone that opens forward: its point sits where the front body ends and its rim
    // lies at 0.92 C.
    gl->glBegin(GL_TRIANGLES);
    for (int k = 0; k < 8; ++k) {
        gl->glVertex3d(0.0, 0.7 * C, 0.0);
        gl->glVertex3d(0.6 * r * std::cos(ring(k)), 0.92 * C, 0.6 * r * std::sin(ring(k)));
        gl->glVertex3d(0.6 * r * std::cos(ring(k + 1)), 0.92 * C, 0.6 * r * std::sin(ring(k + 1)));
    }
    gl->glEnd();
    colour(gl, {0.92f, 0.8f, 0.36f});
    gl->glBegin(GL_TRIANGLES);
    gl->glVertex3d(0.0, 1.02 * C, 0.0);
    gl->glVertex3d(-0.2 * r, 0.88 * C, 0.0);
    gl->glVertex3d(0.2 * r, 0.88 * C, 0.0);
    gl->glEnd();
    colour(gl, {0.35f, 0.33f, 0.3f});
    gl->glBegin(GL_TRIANGLES);
    gl->glVertex3d(0.0, -0.56 * C, 0.0);
    gl->glVertex3d(-1.15 * r, -0.98 * C, 0.0);
    gl->glVertex3d(1.15 * r, -0.98 * C, 0.0);
    gl->glEnd();
    // Each wing is mirrored by sigma and built from three pairs of points. The root stays fixed,
    // lift moves the middle and the tip, and bend is added at the tip alone.
    for (int sigma : {1, -1}) {
        gl->glBegin(GL_QUAD_STRIP);
        colour(gl, {0.3f, 0.28f, 0.25f});
        gl->glVertex3d(0.85 * r * sigma, 0.5 * r, 0.3 * r);
        gl->glVertex3d(0.85 * r * sigma, -0.5 * r, 0.3 * r);
        colour(gl, {0.34f, 0.32f, 0.29f});
        gl->glVertex3d(0.95 * U * sigma, 0.42 * r, 0.3 * r + lift);
        gl->glVertex3d(0.95 * U * sigma, -0.42 * r, 0.3 * r + lift);
        colour(gl, {0.38f, 0.36f, 0.33f});
        gl->glVertex3d(1.8 * U * sigma, 0.16 * r, 0.3 * r + lift + bend);
        gl->glVertex3d(1.8 * U * sigma, -0.16 * r, 0.3 * r + lift + bend);
        gl->glEnd();
    }
}

} // namespace

void TarvikPointCloudView::drawBirds(double centreX, double centreY, double centreZ, double S)
{
    // Both results are cleared before the early returns, so a frame that draws nothing reports no
    // birds.
    birdsDrawn = 0;
    birdModelDrawn = false;
    // Written as !(S > 0.0) so that NaN is refused as well; S divides every position below.
    if (!model || !model->showBirds || !(S > 0.0))
        return;
    QOpenGLFunctions_2_1* gl = tarvikFixedFunctions();
    if (!gl)
        return;
    const int n = tarvikBirdCount(model->birdCount);
    const double t = sceneClock.isValid() ? sceneClock.elapsed() / 1000.0 : 0.0;
    const ForestModelAsset* birdModel = nullptr;
    for (const ForestModelAsset& m : model->forestScene.models) {
        const QString name = m.name.toLower();
        // The first model with a matching name wins, in any letter case. If it yields no display
        // list, the procedural bird is drawn instead.
        if (name.contains(QLatin1String("eagle")) || name.contains(QLatin1String("bird"))) {
            birdModel = &m;
            break;
        }
    }
    unsigned int list = birdModel ? tarvikForestDisplayList(*this, *birdModel, 1.0f) : 0;
    gl->glEnable(GL_DEPTH_TEST);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Wings, tail and beak are single flat sheets that must show from both sides.
    gl->glDisable(GL_CULL_FACE);
    // Has to come before the first birdPose call, which reads the area set here.
    updateBirdFlightArea(centreX, centreY, S);
    const double s = std::max(model->scale, 1e-6);
    // 1.4 % of the camera distance: the smallest a bird is drawn, so that
    // birds seen from afar stay visible.
    const double far = static_cast<double>(camera.zoom) * 0.014 * S;
    gl->glMatrixMode(GL_MODELVIEW);
    for (int i = 0; i < n; ++i) {
        double x = 0, y = 0, z = 0, heading = 0;
        birdPose(i, t, x, y, z, heading);
        gl->glPushMatrix();
        gl->glTranslated((x - centreX) / S, (y - centreY) / S, (z - centreZ) / S);
        // The bird's nose points along +Y while a heading of 0 means +X, hence the quarter turn
        // back.
        gl->glRotated(heading * 180.0 / std::numbers::pi - 90.0, 0.0, 0.0, 1.0);
        gl->glRotated(7.0 * std::sin(1.7 * i + 0.65 * t), 1.0, 0.0, 0.0);
        if (list != 0) {
            // The lower bound keeps the division by width defined for a model with no horizontal
            // size.
            const double width = std::max({static_cast<double>(birdModel->boundsMax[0] - birdModel->boundsMin[0]),
                                           static_cast<double>(birdModel->boundsMax[1] - birdModel->boundsMin[1]),
                                           0.0001});
            const double size = std::max(1.6 * far, (1.7 + 0.18 * (i % 4)) * s);
            // Scales the model's width to the wanted size in view units. A model 2 wide, drawn at
            // 1.7 in a scene with S = 170, gets k = 0.005.
            const double k = size / width / S;
            gl->glScaled(k, k, k);
            // Issued after the scaling, so it acts first and in the model's own units; it puts the
            // middle of the model's height on the pose.
            gl->glTranslated(0.0, 0.0, -(birdModel->boundsMin[2] + birdModel->boundsMax[2]) / 2.0);
            gl->glCallList(list);
            birdModelDrawn = true;
        } else {
            double bx = 0, by = 0, before = 0, after = 0, h = 0;
            // The height change over half a second tilts the nose by 38 degrees per frame unit. A
            // rise of 0.5 gives 19 degrees, and the clamp at 30 also limits the tilt when a bird
            // wraps to an edge with different ground.
            birdPose(i, t - 0.25, bx, by, before, h);
            birdPose(i, t + 0.25, bx, by, after, h);
            gl->glRotated(std::clamp(38.0 * (after - before), -30.0, 30.0), 1.0, 0.0, 0.0);
            const double U = std::max(0.5 * far, (0.55 + 0.05 * (i % 4)) * s) / S;
            drawProceduralBird(gl, i, t, U);
        }
        gl->glPopMatrix();
        ++birdsDrawn;
    }
    gl->glDisable(GL_BLEND);
}

// --- The fauna check's figures ----------------------------------------------------------------------

bool tarvikBirdPoseStatistics(TarvikPointCloudView& view, QString* text)
{
    if (!view.model)
        return false;
    QtSceneModel& m = *view.model;
    const Extent6& e = cloudExtent(m);
    // Forces a fresh area, so the figures do not rest on one stored for earlier content.
    view.birdArea.valid = false;
    view.updateBirdFlightArea((e[0] + e[3]) / 2.0, (e[1] + e[4]) / 2.0,
                              std::max({e[3] - e[0], e[4] - e[1], 1e-6}));
    const double s = std::max(m.scale, 1e-6);
    const double c = view.birdArea.canopy;
    const int n = tarvikBirdCount(m.birdCount);
    std::int64_t poses = 0, outside = 0, stems = 0, over = 0, low = 0;
    double lowest = std::numeric_limits<double>::infinity();
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step <= 240; ++step) {
        const double t = 0.5 * step;
        for (int i = 0; i < n; ++i) {
            double x = 0, y = 0, z = 0, heading = 0;
            view.birdPose(i, t, x, y, z, heading);
            ++poses;
            if (x < e[0] || x > e[3] || y < e[1] || y > e[4])
                ++outside;
            const double h = z - view.birdGroundAt(x, y);
            // Heights between 85 % and 100 % of the canopy count as neither among the stems nor
            // over the canopy.
            if (h < 0.85 * c)
                ++stems;
            else if (h > c)
                ++over;
            if (h < 2.0 * s)
                ++low;
            lowest = std::min(lowest, h / s);
        }
    }
    // The measured time covers the whole loop, including the second ground lookup and the
    // counting, not the pose alone.
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        std::max<std::int64_t>(poses, 1);
    // Multiplying by ten keeps the one-tenth tests in whole numbers: 5 birds over 241 instants
    // make 1205 poses, so 121 of each kind are needed.
    const bool passed = poses > 0 && outside == 0 && low == 0 && stems * 10 >= poses && over * 10 >= poses &&
                        micros < 50.0;
    if (text)
        *text = QStringLiteral("%1 poses of %2 bird(s): %3 outside the data extent, %4% among the stems (below the "
                               "crowns), %5% over the canopy, lowest %6 m above the ground, %7 us per pose")
                    .arg(poses)
                    .arg(n)
                    .arg(outside)
                    .arg(QString::number(100.0 * stems / std::max<std::int64_t>(poses, 1), 'f', 1))
                    .arg(QString::number(100.0 * over / std::max<std::int64_t>(poses, 1), 'f', 1))
                    .arg(QString::number(std::isfinite(lowest) ? lowest : 0.0, 'f', 2))
                    .arg(QString::number(micros, 'f', 2));
    return passed;
}

} // namespace tarvik
