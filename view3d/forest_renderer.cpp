// The virtual forest renderer: per frame and per placed object, the level
// (full model, reduced model or picture), the cross-fade between levels, the
// cached base elevations, the contact shadows and the order of the drawing
// calls of forest_gpu.cpp.

#include "view3d/forest_renderer.h"

#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLShaderProgram>
#include <QOpenGLVersionFunctionsFactory>
#include <QHash>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "scene/forest_mesh_reduction.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {

namespace {

// Turns the placements of the scene's forest into per-model instance lists and draws them, one
// frame per call of drawForest. Visible placements within the detail radius first get a base
// elevation and a projected height. forestChooseLevels then ranks the candidates against a cap on
// full models, and the contact shadows are drawn before the models and their pictures. Tree base
// elevations are kept in forestBaseCache, which is indexed like forest.placements and emptied when
// forestBaseSignature no longer matches the scene. Mesh reduction must run before the level
// choice, because that choice asks each model whether it has a reduced mesh.
bool forestTraceEnabled()
{
    // The static is set on the first call, so changing the environment later in the run has no
    // effect. The presence of the variable counts, whatever its value.
    static const bool enabled = std::getenv("TARVIK_FOREST_TRACE") != nullptr;
    return enabled;
}

// Selects thresholds without a picture level, and makes the full mesh the fallback for models that
// have no reduced one.
bool forestLegacyLod()
{
    static const bool enabled = std::getenv("TARVIK_FOREST_LEGACY_LOD") != nullptr;
    return enabled;
}

double nowMs()
{
    // A steady clock keeps the difference of two readings free of changes to the system time.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lowest ground under a placement: at its foot and on a ring of 12 points
// of radius r; false when no sample is found.
bool lowestGroundAround(QtSceneModel& model, double x, double y, double r, double& lowest)
{
    // The first hit overwrites lowest and later hits can just lower it. Without a hit the caller's
    // value stays untouched, so the result has to be checked before lowest is used.
    bool found = false;
    auto sample = [&](double px, double py) {
        double z = 0.0;
        if (model.groundElevationAt(px, py, z) && std::isfinite(z)) {
            lowest = found ? std::min(lowest, z) : z;
            found = true;
        }
    };
    sample(x, y);
    for (int i = 0; i < 12; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 12.0;
        sample(x + r * std::cos(a), y + r * std::sin(a));
    }
    return found;
}

// Stem radius in world units. Magnitudes are taken because a mirrored placement has a negative
// scale: scales of -2 and 1.5 with a stem radius of 0.3 give 0.6.
double placementRadiusBase(const ForestPlacement& p, const ForestModelAsset& m)
{
    return std::max(std::abs(static_cast<double>(p.scaleX)), std::abs(static_cast<double>(p.scaleY))) *
           static_cast<double>(m.stemRadius);
}

// Sets the base below the lowest sampled ground so that the foot does not hover on a slope. The
// sink depth grows with the vertical scale, the sine term makes up for the edge of a tilted foot
// lifting, and a fixed 0.12 s is taken off on top.
double baseFromLowest(const QtSceneModel& model, const ForestPlacement& p, const ForestModelAsset& m, double lowest,
                      double r, double s)
{
    // Pitch and roll combine into one angle: 3 and 4 degrees make 5, which lowers the base by
    // about 0.087 for r = 1. The cap of 1.45 rad, about 83 degrees, stays below the quarter turn
    // after which the sine would fall again.
    const double tilt = std::min(std::hypot(static_cast<double>(p.pitch), static_cast<double>(p.roll)) *
                                     std::numbers::pi / 180.0,
                                 1.45);
    return lowest + model.forestVerticalOffset - std::abs(static_cast<double>(p.scaleZ)) * m.sinkDepth -
           std::sin(tilt) * r - 0.12 * s;
}

} // namespace

// --- Plain rules ------------------------------------------------------------------------------------

ForestLodThresholds forestLodThresholds(bool legacy, bool moving, bool hybrid)
{
    // Movement raises the height a full model needs and lowers the cap, so fewer full meshes are
    // drawn: 180 pixels and 400 models at rest become 320 pixels and 160 models. The hybrid flag
    // doubles or more than doubles the cap at rest and has no effect while moving.
    if (legacy)
        return moving ? ForestLodThresholds{140.0, -1.0, 96} : ForestLodThresholds{48.0, -1.0, hybrid ? 3000u : 1200u};
    return moving ? ForestLodThresholds{320.0, 90.0, 160} : ForestLodThresholds{180.0, 90.0, hybrid ? 800u : 400u};
}

double forestProjectedHeight(const std::array<float, 16>& pv, double viewportHeight, const std::array<double, 3>& base,
                             const std::array<double, 3>& top)
{
    // Just the y and w rows of the column-major matrix are needed, hence the indices 1, 5, 9, 13
    // and 3, 7, 11, 15.
    auto clip = [&](const std::array<double, 3>& p, double& y, double& w) {
        y = pv[1] * p[0] + pv[5] * p[1] + pv[9] * p[2] + pv[13];
        w = pv[3] * p[0] + pv[7] * p[1] + pv[11] * p[2] + pv[15];
    };
    double yb = 0, wb = 0, yt = 0, wt = 0;
    clip(base, yb, wb);
    clip(top, yt, wt);
    // Dividing by a w of zero or less would give a meaningless or mirrored position. The negated
    // comparison also rejects a NaN viewport height.
    if (wb <= 1e-6 || wt <= 1e-6 || !(viewportHeight > 0.0))
        return 0.0;
    // Maps both ends from the range -1 to 1 onto pixel rows. In a viewport 800 pixels tall, ends
    // at 0.5 and -0.5 fall on rows 200 and 600, a height of 400.
    return std::abs((1.0 - yt / wt) * viewportHeight / 2.0 - (1.0 - yb / wb) * viewportHeight / 2.0);
}

double forestCrossFade(double P, double T)
{
    // With T = 90 the band runs from 90 to 144 pixels, and P = 117 gives 27 / 54 = 0.5. A negative
    // T, as in legacy mode, skips the band and yields 2.
    if (T > 0.0 && P < 1.6 * T)
        return std::clamp((P - T) / (0.6 * T), 0.0, 1.0);
    return 2.0;
}

std::array<float, 16> forestInstanceMatrix(const ForestPlacement& p, double baseZ)
{
    // Each call multiplies on the right, so a vertex is scaled first, then rolled, pitched and
    // yawed, and moved last. Changing the order of the calls changes the pose.
    QMatrix4x4 m;
    m.translate(p.x, p.y, static_cast<float>(baseZ));
    m.rotate(p.yaw, 0.0f, 0.0f, 1.0f);
    m.rotate(p.pitch, 1.0f, 0.0f, 0.0f);
    m.rotate(p.roll, 0.0f, 1.0f, 0.0f);
    m.scale(p.scaleX, p.scaleY, p.scaleZ);
    std::array<float, 16> out{};
    // constData returns the elements column by column, the layout the instance matrix is declared
    // to have.
    std::copy(m.constData(), m.constData() + 16, out.begin());
    return out;
}

double forestDtmFingerprint(const std::vector<float>& values)
{
    double sum = 0.0;
    if (values.empty())
        return sum;
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < 64; ++k) {
        // The integer division spreads the samples from the first to the last value: with n =
        // 1000, k = 1 reads index 15 and k = 63 reads index 999. With a single value every sample
        // reads index 0.
        const double v = values[k * (n - 1) / 63];
        // One NaN would make the sum NaN, which is unequal even to itself, and the cached
        // elevations would then be dropped on each frame.
        if (std::isfinite(v))
            sum += static_cast<double>(k + 1) * v;
    }
    return sum;
}

void forestChooseLevels(std::vector<ForestCandidate>& candidates, const std::vector<bool>& modelHasReduced,
                        bool legacy, std::size_t maxFull, std::vector<ForestLevelLists>& lists)
{
    // The largest keys claim the capped full slots first. Stability keeps equal keys in placement
    // order, so objects of the same height do not swap levels between frames.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ForestCandidate& a, const ForestCandidate& b) { return a.key > b.key; });
    std::size_t fullCount = 0;
    for (const ForestCandidate& c : candidates) {
        // The model index addresses lists, so a candidate outside it is dropped before the access.
        if (c.model >= lists.size())
            continue;
        ForestLevelLists& out = lists[c.model];
        const bool hasReduced = c.model < modelHasReduced.size() && modelHasReduced[c.model];
        enum class Level { Full, Reduced, Picture };
        // The fallback applies when a candidate does not ask for the full mesh or the cap is used
        // up. In legacy mode a model without a reduced mesh falls back to full, and such instances
        // are not counted against maxFull.
        const Level fallback = hasReduced ? Level::Reduced : (legacy ? Level::Full : Level::Picture);
        Level level = fallback;
        if (c.useFull && fullCount < maxFull) {
            level = Level::Full;
            ++fullCount;
        } else if (fallback == Level::Picture) {
            // A picture standing in for the model is complete by itself, so the cross-fade is
            // skipped and the instance keeps the fade it came with.
            out.picture.push_back(c.instance);
            continue;
        }
        std::vector<ForestInstance>& chosen = level == Level::Full ? out.full : out.reduced;
        // A value above 1 means no blending, so the instance goes into one list. From 0 to 1 it
        // goes into two, the model with the positive share and the picture with the negative: 0.5
        // gives fades of 0.5 and -0.5.
        if (c.crossFade > 1.0) {
            chosen.push_back(c.instance);
            continue;
        }
        ForestInstance model = c.instance;
        model.fade = static_cast<float>(c.crossFade);
        chosen.push_back(model);
        // The picture's copy keeps the cells the model's copy leaves out; at a
        // cross-fade of 0 it carries the whole object undithered.
        ForestInstance picture = c.instance;
        picture.fade = c.crossFade > 0.0 ? static_cast<float>(-c.crossFade) : 2.0f;
        out.picture.push_back(picture);
    }
}

// --- Base elevations --------------------------------------------------------------------------------

double TarvikPointCloudView::placementBaseElevation(const ForestPlacement& p, const ForestModelAsset& m)
{
    // Without a model, or with ground following switched off, the stored elevation of the
    // placement stands as it is.
    if (!model || !model->forestFollowsGround)
        return p.z;
    const double s = std::max(model->scale, 1e-6);
    // Keeps the sampling ring usable for very thin and very thick stems: with s = 1, a radius of
    // 0.05 becomes 0.2 and one of 5 becomes 2.
    const double r = std::clamp(placementRadiusBase(p, m), 0.2 * s, 2.0 * s);
    double lowest = 0.0;
    if (!lowestGroundAround(*model, p.x, p.y, r, lowest))
        return p.z;
    return baseFromLowest(*model, p, m, lowest, r, s);
}

double TarvikPointCloudView::treeBaseElevation(const TarvikTreeAttribute& tree, const ForestPlacement& p,
                                               const ForestModelAsset& m, double* lowestGround)
{
    if (!model || !model->forestFollowsGround)
        return p.z;
    // The output starts from the stored elevation, so it holds a usable value even when no ground
    // is found. The early return above leaves it unwritten, so callers should set it beforehand.
    if (lowestGround)
        *lowestGround = p.z;
    const double s = std::max(model->scale, 1e-6);
    const double treeHeight = std::isfinite(tree.HMAX) ? static_cast<double>(tree.HMAX) : 1.0;
    // The ring may widen with the tree: at s = 1 a height of 30 allows up to 2.4, while heights
    // below 18.75 keep the limit of 1.5. The upper bound is at least 1.5 s and so stays above the
    // lower one, as std::clamp requires.
    const double r = std::clamp(placementRadiusBase(p, m), 0.2 * s, std::max(0.08 * std::max(treeHeight, 1.0), 1.5 * s));
    double lowest = 0.0;
    if (!lowestGroundAround(*model, p.x, p.y, r, lowest))
        return p.z;
    if (lowestGround)
        *lowestGround = lowest;
    return baseFromLowest(*model, p, m, lowest, r, s);
}

// Looks up the elevation of one placement outside the drawing pass, computing it afresh instead of
// reading the cache. z is written on success alone; a bad index, a missing model or a non-finite
// result returns false.
bool TarvikPointCloudView::forestObjectBaseElevation(std::size_t index, double& z)
{
    if (!model)
        return false;
    const VirtualForestScene& forest = model->forestScene;
    if (index >= forest.placements.size())
        return false;
    const ForestPlacement& p = forest.placements[index];
    if (p.modelIndex >= forest.models.size())
        return false;
    const ForestModelAsset& m = forest.models[p.modelIndex];
    const auto tree = std::find_if(model->trees.begin(), model->trees.end(),
                                   [&](const TarvikTreeAttribute& t) { return std::int64_t(t.tree_id) == p.treeId; });
    // Placements that belong to no tree record take the fixed ring limits, since there is no tree
    // height to widen them.
    const double v = tree != model->trees.end() ? treeBaseElevation(*tree, p, m) : placementBaseElevation(p, m);
    if (!std::isfinite(v))
        return false;
    z = v;
    return true;
}

// --- The frame's forest -----------------------------------------------------------------------------

bool TarvikPointCloudView::drawForest(double centreX, double centreY, double centreZ, double scale)
{
    const bool trace = forestTraceEnabled();
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    // Waits for earlier GPU work, so that it is not charged to the forest's timings.
    if (trace && ctx)
        ctx->functions()->glFinish();
    const double startMs = nowMs();
    // The counters are cleared before the early returns, so a frame that draws nothing does not
    // report the numbers of the previous one.
    forestDrawCounts = {0, 0, 0};
    forestObjectsDrawn = 0;
    if (!model || !tarvikForestMeshProgram(*this))
        return false;
    VirtualForestScene& forest = model->forestScene;
    // Each model is reduced once; later frames only walk the model list.
    tarvikReduceMesh(forest);
    QOpenGLExtraFunctions* f = ctx ? ctx->extraFunctions() : nullptr;
    // The immediate-mode calls below need the desktop OpenGL 2.1 functions. On OpenGL ES the
    // pointer stays null and the forest is not drawn.
    QOpenGLFunctions_2_1* gl =
        ctx && !ctx->isOpenGLES() ? QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(ctx) : nullptr;
    if (forest.models.empty() || forest.placements.empty() || !f || !gl)
        return false;

    // The hash holds pointers into model->trees, so that vector must not be changed while this
    // function runs.
    QHash<std::int64_t, const TarvikTreeAttribute*> treeById;
    for (const TarvikTreeAttribute& t : model->trees)
        treeById.insert(static_cast<std::int64_t>(t.tree_id), &t); // the last record of an id counts

    const double lodRadius = tarvikForestLodRadius(*model, scale);
    const bool moving = cameraMovedWithin(240) || isWalkerMoving();
    // In hybrid mode, objects within this horizontal distance of the centre ask for the full mesh
    // whatever their projected height. Zero switches the rule off.
    const double nearRadius = model->hybridLod && scale > 0.0 ? std::max(model->lodDistance * scale, 2.0) : 0.0;
    const bool legacy = forestLegacyLod();
    const ForestLodThresholds thresholds = forestLodThresholds(legacy, moving, model->hybridLod);
    std::array<float, 16> pv{};
    {
        // The QMatrix4x4 constructor reads its array row by row, so the column-major matrices
        // arrive transposed and are turned back before they are multiplied.
        QMatrix4x4 projection(lastProjection.data());
        QMatrix4x4 view(lastModelView.data());
        const QMatrix4x4 product = projection.transposed() * view.transposed();
        std::copy(product.constData(), product.constData() + 16, pv.begin());
    }
    const double H = std::max(1, lastViewport[3] > 0 ? lastViewport[3] : height());

    // Base elevations are cached per placement while the scene signature holds.
    const DTMGrid& dtm = model->dtm;
    // Addresses and sizes reveal replaced arrays, and the fingerprint reveals values edited in
    // place. The placement count must be part of it, because the cache is indexed by placement and
    // has to be resized with it.
    const std::array<double, 12> signature{
        static_cast<double>(reinterpret_cast<std::uintptr_t>(dtm.values.data())),
        static_cast<double>(dtm.values.size()),
        forestDtmFingerprint(dtm.values),
        static_cast<double>(dtm.min_value),
        model->verticalExaggeration,
        model->elevationOffset,
        model->forestFollowsGround ? 1.0 : 0.0,
        static_cast<double>(reinterpret_cast<std::uintptr_t>(model->points.data())),
        static_cast<double>(model->points.size()),
        (model->heightAboveGroundCloud ? 2.0 : 0.0) + (model->normalizedDisplay ? 1.0 : 0.0),
        model->scale,
        static_cast<double>(forest.placements.size())};
    bool same = true;
    for (std::size_t i = 0; i < signature.size(); ++i)
        same = same && signature[i] == forestBaseSignature[i];
    if (!same) {
        forestBaseSignature = signature;
        forestBaseCache.assign(forest.placements.size(), ForestBaseCacheEntry{});
    }

    const std::size_t modelCount = forest.models.size();
    std::vector<ForestLevelLists> lists(modelCount);
    std::vector<ForestCandidate> candidates;
    std::size_t counted = 0;
    // For 512 placements or fewer the box test is left out.
    const bool cull = forest.placements.size() > 512;
    for (std::size_t i = 0; i < forest.placements.size(); ++i) {
        const ForestPlacement& p = forest.placements[i];
        if (!p.visible || p.modelIndex >= modelCount)
            continue;
        const ForestModelAsset& m = forest.models[p.modelIndex];
        const TarvikTreeAttribute* tree = treeById.value(p.treeId, nullptr);
        if (!tarvikWithinRadius(p.x, p.y, centreX, centreY, lodRadius))
            continue;
        // The minimum extents keep a tiny or flat model from shrinking to a box that the view test
        // could miss.
        const double halfWidth =
            std::max(0.5 * std::max(m.boundsMax[0] - m.boundsMin[0], m.boundsMax[1] - m.boundsMin[1]) *
                         std::max(p.scaleX, p.scaleY),
                     0.6);
        const double boxHeight = std::max(std::max(static_cast<double>(m.height), 0.5) *
                                              std::max(static_cast<double>(p.scaleZ), 0.001),
                                          1.0);
        double z = p.z;
        if (tree) {
            ForestBaseCacheEntry& e = forestBaseCache[i];
            const float treeHeight = tree->HMAX;
            // The entry is reused just while position, horizontal scales, tree height and stem
            // radius equal those it was computed from. This saves 13 ground samples per tree and
            // frame.
            if (e.valid && e.x == p.x && e.y == p.y && e.scaleX == p.scaleX && e.scaleY == p.scaleY &&
                e.treeHeight == treeHeight && e.trunkRadius == m.stemRadius) {
                z = e.base;
            } else {
                z = treeBaseElevation(*tree, p, m);
                e = {p.x, p.y, p.scaleX, p.scaleY, treeHeight, m.stemRadius, z, true};
            }
        } else {
            z = placementBaseElevation(p, m);
        }
        // This test has to follow the elevation, because the box stands on the computed base.
        if (cull && treeBoxInView && !treeBoxInView(p.x, p.y, z, halfWidth, boxHeight))
            continue;
        double P = 0.0;
        // Both ends are brought into the frame's normalised coordinates, the ones pv expects. If
        // scale is not positive, P stays 0 and the object counts as very small.
        if (scale > 0.0)
            P = forestProjectedHeight(pv, H,
                                      {(p.x - centreX) / scale, (p.y - centreY) / scale, (z - centreZ) / scale},
                                      {(p.x - centreX) / scale, (p.y - centreY) / scale,
                                       (z + boxHeight - centreZ) / scale});
        const bool near = nearRadius > 0.0 && std::hypot(p.x - centreX, p.y - centreY) <= nearRadius;
        ForestCandidate c;
        c.model = p.modelIndex;
        c.instance.matrix = forestInstanceMatrix(p, z);
        c.instance.opacity = p.opacity;
        c.instance.fade = 2.0f;
        ++counted;
        // The selected tree goes straight into the full list, past the thresholds and the cap, and
        // takes no slot from the others.
        if (treeSelected && p.treeId == selectedTreeId) {
            c.instance.fade = 3.0f;
            lists[p.modelIndex].full.push_back(c.instance);
            continue;
        }
        if (!near) {
            // Small objects are settled here and never reach the sorting. A near object skips this
            // block and keeps its default cross-fade of 2, so it is not blended with a picture.
            if (thresholds.picture > 0.0 && P < thresholds.picture) {
                lists[p.modelIndex].picture.push_back(c.instance);
                continue;
            }
            c.crossFade = forestCrossFade(P, thresholds.picture);
        }
        // A model without a reduced mesh asks for the full one at any height, then competes for
        // the cap by its key.
        c.useFull = near || P >= thresholds.full || !m.hasReducedMesh();
        // The offset puts near objects ahead of all others, and P still orders them among
        // themselves.
        c.key = near ? P + 1e12 : P;
        candidates.push_back(c);
    }
    std::vector<bool> hasReduced(modelCount);
    for (std::size_t k = 0; k < modelCount; ++k)
        hasReduced[k] = forest.models[k].hasReducedMesh();
    forestChooseLevels(candidates, hasReduced, legacy, thresholds.maxFull, lists);
    forestObjectsDrawn = counted;

    if (counted > 0) {
        const double drawStartMs = nowMs();
        // Contact shadows under the trees, only while the camera rests.
        gl->glDisable(GL_LIGHTING);
        gl->glEnable(GL_BLEND);
        gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        // The shadows are blended, so they must not write depth and hide what is drawn after them.
        gl->glDepthMask(GL_FALSE);
        const std::size_t maxShadows = moving ? 0 : 200;
        std::size_t shadows = 0;
        for (std::size_t i = 0; i < forest.placements.size() && shadows < maxShadows; ++i) {
            const ForestPlacement& p = forest.placements[i];
            if (!p.visible || p.modelIndex >= modelCount)
                continue;
            const TarvikTreeAttribute* tree = treeById.value(p.treeId, nullptr);
            if (!tree || !tarvikWithinRadius(tree->x, tree->y, centreX, centreY, lodRadius))
                continue;
            const double crown = std::isfinite(tree->CRAD) ? static_cast<double>(tree->CRAD) : 0.0;
            const double th = std::isfinite(tree->HMAX) ? static_cast<double>(tree->HMAX) : 0.0;
            if (cull && treeBoxInView &&
                !treeBoxInView(tree->x, tree->y, 0.5 * th, std::max(crown, 0.75), std::max(th, 1.0)))
                continue;
            double ground = p.z;
            // Called for its side result: ground receives the lowest ground itself, without the
            // sink and tilt that lower the returned base.
            treeBaseElevation(*tree, p, forest.models[p.modelIndex], &ground);
            // A crown radius of 5 gives a shadow radius of 1.6. Crowns below 0.875 or without a
            // finite value get 0.28.
            const double r = std::max(0.32 * crown, 0.28) / scale;
            const double cx = (p.x - centreX) / scale, cy = (p.y - centreY) / scale;
            // The small lift, in normalised units, keeps the shadow from coinciding with the
            // ground surface.
            const double cz = (ground - centreZ) / scale + 0.0006;
            gl->glBegin(GL_TRIANGLE_FAN);
            gl->glColor4f(0.0f, 0.0f, 0.0f, 0.16f);
            gl->glVertex3d(cx, cy, cz);
            gl->glColor4f(0.0f, 0.0f, 0.0f, 0.0f);
            // The fifteenth rim point repeats the first and closes the fan. The colour fades from
            // an alpha of 0.16 at the centre to 0 on the rim.
            for (int j = 0; j <= 14; ++j) {
                const double a = 2.0 * std::numbers::pi * j / 14.0;
                gl->glVertex3d(cx + r * std::cos(a), cy + r * std::sin(a), cz);
            }
            gl->glEnd();
            ++shadows;
        }
        gl->glDepthMask(GL_TRUE);
        forestShadowCount = shadows;

        forestFrameCentre = {centreX, centreY, centreZ};
        forestFrameScale = scale;
        // Uniforms are set on the bound program, so binding comes before the uniform calls. The
        // frame's centre and scale are stored before that.
        forestProgram->bind();
        applyForestFrameUniforms();
        forestProgram->setUniformValue("uUnpremultiply", false);
        gl->glEnable(GL_DEPTH_TEST);
        gl->glEnable(GL_BLEND);
        gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        if (model->forestWireframe) {
            gl->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            gl->glLineWidth(1.6f);
        }
        // Models with pictures get their full level first, which the bake
        // draws from; a level of an older revision is brought up to date so
        // that a new picture shows the model's current geometry.
        const std::array<std::size_t, 3> counts = forestDrawCounts;
        for (std::size_t k = 0; k < modelCount; ++k) {
            if (lists[k].picture.empty() || !forest.models[k].valid)
                continue;
            const ForestMeshEntry& entry = forestMeshCache[forest.models[k].sourcePath];
            if (!entry.fullVao || entry.fullRevision != forest.models[k].revision) {
                // One instance with a zero matrix and no opacity runs the full-level drawing path
                // without leaving a visible mark.
                ForestInstance hidden;
                hidden.matrix.fill(0.0f);
                hidden.opacity = 0.0f;
                drawForestModelInstances(k, {hidden}, false);
            }
        }
        // Restores the counters so that the hidden instances do not appear in the frame's
        // statistics.
        forestDrawCounts = counts;
        // The program is tested again before each call, because a drawing call may have dropped
        // it.
        for (std::size_t k = 0; k < modelCount && forestProgram; ++k) {
            drawForestModelInstances(k, lists[k].full, false);
            if (forestProgram)
                drawForestModelInstances(k, lists[k].reduced, true);
            if (forestProgram)
                drawForestPictures(k, lists[k].picture);
        }
        if (trace) {
            gl->glFinish();
            std::size_t full = 0, reduced = 0, pictures = 0;
            for (const ForestLevelLists& l : lists) {
                // These are list entries, not objects: a cross-fading object counts once as a
                // model and once as a picture.
                full += l.full.size();
                reduced += l.reduced.size();
                pictures += l.picture.size();
            }
            std::fprintf(stderr, "forest: %zu full, %zu reduced, %zu pictures; sorting %.1f ms, drawing %.1f ms%s\n",
                         full, reduced, pictures, drawStartMs - startMs, nowMs() - drawStartMs,
                         moving ? " (moving)" : "");
        }
        gl->glBindTexture(GL_TEXTURE_2D, 0);
        // Line width and polygon mode are context state and would otherwise turn later drawing
        // into wireframe.
        if (model->forestWireframe) {
            gl->glLineWidth(1.0f);
            gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        }
        gl->glDisable(GL_BLEND);
        if (forestProgram)
            forestProgram->release();
        else
            f->glUseProgram(0);
    }
    return true;
}

} // namespace tarvik
