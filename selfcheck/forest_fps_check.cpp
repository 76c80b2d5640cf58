/*
 * Opens a point cloud, plants a synthetic stand of the given tree model on it, checks that the
 * trees touch the ground, and measures how fast the 3D view draws the scene while still, orbited,
 * zoomed, panned, walked and flown through. Rates come from a tally raised by the view's
 * frameSwapped signal while timers or a held key keep the picture moving; still frames are timed
 * one at a time. The order of the steps matters: extent and scale are read once the cloud is open
 * and place everything after it, and the camera saved before the still frames is the one later
 * steps return to. Findings go to one log, which is also written when a missing prerequisite ends
 * the run early.
 */
#include "selfcheck/forest_fps_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointingDevice>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "animation/flight_path_commands.h"
#include "animation/frame_export.h"
#include "selfcheck/animation_check.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "selfcheck/forest_fps_picking.h"
#include "selfcheck/forest_fps_stand.h"
#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/forest_model_import.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// An unset variable and one set to nothing both count as not set; any other value, even "0",
// switches the option on.
bool environmentSet(const char* name)
{
    return !qEnvironmentVariableIsEmpty(name);
}

// Counts the frames the 3D view presents and adds up the stage times of each.
struct FrameTally {
    // The totals only grow during a run. A measurement notes them at its start and subtracts, so
    // several can follow one another without a reset.
    int frames = 0;
    std::array<double, kFrameStageCount> stages{};
};

// Result of comparing the planted models' bases with the ground under them. Models without a
// ground sample are counted apart and do not enter `measured`.
struct BaseMeasure {
    int measured = 0;
    int above = 0;
    int noGround = 0;
    // Low enough that the first difference replaces it, even a negative one; it stays at this
    // value when nothing could be measured.
    double worst = -1e30;
    double worstX = 0.0;
    double worstY = 0.0;
};

class ForestFpsRun {
public:
    ForestFpsRun(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, QStringLiteral("forest_fps_check.txt")),
          picking_{window, log_, folder, 1.0}
    {
    }

    bool run(const QString& cloud, const QString& treeModel, const QString& dtm);

private:
    TarvikPointCloudView* view() const { return window_.cloudView; }
    QtSceneModel& scene() const { return *window_.sceneModel; }
    QString file(const QString& name) const { return QDir(folder_).filePath(name); }
    // Writing comes first, so the log reaches the disk after a failed step too, and a log that
    // cannot be written fails the run.
    bool finish() { return log_.write() && log_.passed(); }

    void wait(int ms) { tarvikCheckPumpEvents(ms); }
    // The 3D view's own picture; false when it has none (no OpenGL, hidden)
    // or it could not be saved.
    bool saveViewShot(const QString& name)
    {
        TarvikPointCloudView* v = view();
        if (!v || !v->isVisible())
            return false;
        // The picture is taken from the view's framebuffer, not from the screen, so windows lying
        // over the view do not appear in it.
        const QImage image = v->grabFramebuffer();
        return !image.isNull() && image.save(file(name));
    }
    double timeFrame();
    double timeFrames(int count);
    double measureRate(int ms);
    void frameProfile(const FrameTally& snapshot, const QString& label);
    BaseMeasure measureBases();
    void saveCamera() { saved_ = view() ? view()->cameraState() : CameraView{}; }
    void restoreCamera()
    {
        if (view())
            view()->setCameraState(saved_, false);
    }
    // Sent straight to the view and handled before the call returns. It is not marked as
    // auto-repeat, so one press stands for a key held down until the matching release.
    void sendKey(QEvent::Type type, int key)
    {
        if (!view())
            return;
        QKeyEvent event(type, key, Qt::NoModifier, QString(), false);
        QCoreApplication::sendEvent(view(), &event);
    }
    // The position is given both in view and in global coordinates, since a handler may read
    // either. For a move, `button` is none and `buttons` holds what is still pressed.
    void sendMouse(QEvent::Type type, const QPointF& at, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        if (!view())
            return;
        QMouseEvent event(type, at, view()->mapToGlobal(at), button, buttons, Qt::NoModifier,
                          QPointingDevice::primaryPointingDevice());
        QCoreApplication::sendEvent(view(), &event);
    }
    bool startWalk(double x, double y, double heading) { return view() && view()->placeForesterAt(x, y, heading); }
    bool walker(double& x, double& y) const
    {
        double z = 0.0, heading = 0.0;
        return view() && view()->walkState(x, y, z, heading);
    }
    // Puts the camera at a distance along the flight path, in the path's own units. When the path
    // has no camera for that distance, the view is left as it was. `moving` is true for the live
    // preview and false for still pictures and the export.
    void placeFlightCamera(double distance, bool moving)
    {
        FlightCamera camera;
        if (view() && window_.flightPath.cameraAt(distance, camera))
            view()->setFlyCamera({camera.eye.x, camera.eye.y, camera.eye.z},
                                 {camera.target.x, camera.target.y, camera.target.z}, moving);
    }

    void setUpTerrain(const QString& dtm);
    bool plantStand(const QString& treeModel);
    void groundContact();
    void stillFrames();
    void orbitZoomPan(double& orbit, double& zoom, double& pan);
    void walking(double& rate, bool& started);
    void groundViews();
    void walkIntoTree();
    void flight();

    TarvikMainWindow& window_;
    QString folder_;
    CheckResultLog log_;
    FpsPickingContext picking_;
    FrameTally tally_;
    // Scene units per metre: lengths in metres are multiplied by it before use and measured scene
    // distances are divided by it for the log.
    double s_ = 1.0;
    double minX_ = 0.0, minY_ = 0.0, maxX_ = 0.0, maxY_ = 0.0;
    double w_ = 0.0, h_ = 0.0, cx_ = 0.0, cy_ = 0.0;
    // Set by setUpTerrain; it stays false when no DTM was given, and the ground views are then
    // left out.
    bool dtmValid_ = false;
    // Written by saveCamera and read by restoreCamera. There is a single slot, so a later save
    // replaces the earlier one.
    CameraView saved_;
};

// Draws one frame at once and returns its time in milliseconds. A hidden or invalid view draws
// nothing, and the result is then close to zero.
double ForestFpsRun::timeFrame()
{
    QElapsedTimer clock;
    clock.start();
    if (TarvikPointCloudView* v = view(); v && v->isVisible() && v->isValid()) {
        v->repaint();
        v->makeCurrent();
        if (QOpenGLContext* context = v->context())
            if (QOpenGLFunctions* f = context->functions())
                f->glFinish();
        v->doneCurrent();
    }
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

double ForestFpsRun::timeFrames(int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(timeFrame());
    // The median keeps one slow frame from moving the result: 10, 11 and 90 ms give 11, where the
    // mean would be 37.
    return tarvikFpsMedian(times);
}

// Frames presented per second while events run for `ms` milliseconds. It starts no motion itself,
// so the caller must have a timer running or a key held. The real elapsed time is the divisor: 90
// frames in 4500 ms make 20 a second, even if 4000 ms were asked for.
double ForestFpsRun::measureRate(int ms)
{
    const int noted = tally_.frames;
    QElapsedTimer clock;
    clock.start();
    tarvikCheckPumpFor(ms);
    double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    if (elapsed < 2.0)
        elapsed = 1.0;
    return (tally_.frames - noted) * 1000.0 / elapsed;
}

// Logs the mean time per drawing stage since `snapshot`, and only when the profiling variable is
// set. The caller must have copied the tally before the motion began.
void ForestFpsRun::frameProfile(const FrameTally& snapshot, const QString& label)
{
    if (!environmentSet("TARVIK_FRAME_PROFILE"))
        return;
    int k = tally_.frames - snapshot.frames;
    // With no new frame the division would be by zero, so one is used.
    if (k < 2)
        k = 1;
    std::array<QString, kFrameStageCount> values;
    for (int i = 0; i < kFrameStageCount; ++i)
        values[static_cast<std::size_t>(i)] =
            fixed((tally_.stages[static_cast<std::size_t>(i)] - snapshot.stages[static_cast<std::size_t>(i)]) / k, 1);
    // The texts are passed in a single arg() call, so a percent sign inside one of them is not
    // taken for a placeholder.
    log_.info(QStringLiteral("  %1, ms a frame: start %2, points %3, terrain %4, scene %5, forest and overlays %6, "
                             "finish %7")
                  .arg(label, values[0], values[1], values[2], values[3], values[4], values[5]));
}

// Compares, for each placement, the base elevation the view reports with the ground at the same
// spot. It draws nothing, which lets groundContact repeat it for many settings. Placements for
// which the view gives no base are passed over without being counted.
BaseMeasure ForestFpsRun::measureBases()
{
    BaseMeasure m;
    const std::vector<ForestPlacement>& placements = scene().forestScene.placements;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        double b = 0.0;
        if (!view() || !view()->forestObjectBaseElevation(i, b))
            continue;
        double g = 0.0;
        if (!scene().groundElevationAt(placements[i].x, placements[i].y, g)) {
            ++m.noGround;
            continue;
        }
        // Positive means the base hovers over the ground. A base at 101.30 over ground at 101.20
        // gives 0.10 and counts as above; one at 100.90 gives -0.30, is sunk in, and does not.
        const double d = b - g;
        ++m.measured;
        if (d > 0.05)
            ++m.above;
        if (d > m.worst) {
            m.worst = d;
            m.worstX = placements[i].x;
            m.worstY = placements[i].y;
        }
    }
    return m;
}

// Loads the DTM as elevation data first and then drapes a picture on it. For "site.tif" that
// picture is "site_hillshade.tif" in the same folder, or the DTM itself when there is no such
// file.
void ForestFpsRun::setUpTerrain(const QString& dtm)
{
    const bool ok1 = window_.addGeoTiffLayer(dtm, QStringLiteral("DTM"));
    const QFileInfo info(dtm);
    const QString hillshade = info.dir().filePath(info.completeBaseName() + QStringLiteral("_hillshade.tif"));
    const bool ok2 = window_.addRasterLayer(QFileInfo::exists(hillshade) ? hillshade : dtm, false);
    // The raster just added is taken to be the last in the list, and is marked here as the
    // hillshade lying on the terrain.
    if (ok2 && !scene().rasters.empty()) {
        scene().rasters.back().role = QStringLiteral("Hillshade");
        scene().rasters.back().terrain = true;
    }
    // Judged by the grid in the scene and not by the loader's return value alone, because later
    // steps read that grid.
    dtmValid_ = scene().dtm.cols > 0 && scene().dtm.rows > 0 && !scene().dtm.values.empty();
    log_.record(ok1 && ok2 && dtmValid_, QStringLiteral("the DTM loads as the terrain, with its hillshade draped on it"));
    window_.refreshLayerTree();
    window_.refreshViews(0);
    wait(1000);
}

// Replaces whatever stand the scene holds with synthetic trees over the cloud's extent, all placed
// from the one imported model. Returns false when the model cannot be imported, which ends the
// run.
bool ForestFpsRun::plantStand(const QString& treeModel)
{
    QtSceneModel& sc = scene();
    sc.trees = tarvikFpsSyntheticStand(minX_, minY_, maxX_, maxY_, s_);

    ForestModelAsset asset;
    QString error;
    if (!tarvikImportModelAsset(treeModel, asset, error)) {
        log_.record(false, QStringLiteral("the tree model loads: ") + error);
        return false;
    }
    // Counted now because the asset is moved into the scene a few lines below and must not be read
    // afterwards.
    const std::size_t triangles = asset.indices.size() / 3;
    sc.forestScene.clear();
    sc.forestScene.clearPlacements();
    sc.forestScene.addModel(std::move(asset));
    ForestPlacementOptions options;
    QtSceneModel* model = &sc;
    // Placement asks the scene's own ground function, the same one measureBases compares against,
    // so planting and checking share one surface. A spot without ground returns false together
    // with a height of 0.
    options.groundElevation = [model](double x, double y) {
        double z = 0.0;
        const bool found = model->groundElevationAt(x, y, z);
        return std::pair<bool, double>(found, z);
    };
    // The model has to be in the forest scene by now, as the trees are placed from the models held
    // there.
    sc.forestScene.placeTrees(sc.trees, sc.dtm, sc.heightAboveGroundCloud, options);
    sc.forestRenderingFamily = 2;
    sc.virtualForestVisible = true;
    sc.showBirds = true;
    window_.refreshViews(0);
    window_.refreshLayerTree();
    window_.show3DView(false);
    wait(1500);

    log_.info(QStringLiteral("%1 trees of %2 (%3 triangles per tree), birds on, %4%5")
                  .arg(sc.forestScene.placements.size())
                  .arg(QFileInfo(treeModel).fileName())
                  .arg(triangles)
                  .arg(dtmValid_ ? QStringLiteral("DTM terrain with hillshade") : QStringLiteral("no DTM"))
                  .arg(environmentSet("TARVIK_FOREST_LEGACY_LOD") ? QStringLiteral(", the levels of detail of v0.1.74")
                                                                  : QString()));
    // Goes through the indices rather than the vertices, so a vertex that belongs to no triangle
    // cannot pass for the lowest drawn point. Indices beyond the vertex list are skipped.
    auto lowest = [](const std::vector<ForestVertex>& vertices, const std::vector<std::uint32_t>& indices) {
        if (vertices.empty())
            return 0.0;
        double z = std::numeric_limits<float>::max();
        for (const std::uint32_t i : indices)
            if (i < vertices.size())
                z = std::min(z, static_cast<double>(vertices[i].z));
        return z;
    };
    // The lowest points are logged side by side because a reduced mesh that ends higher than the
    // full one would make distant trees seem to float.
    for (const ForestModelAsset& m : sc.forestScene.models) {
        if (m.hasReducedMesh())
            log_.info(QStringLiteral("  %1: reduced mesh %2 of %3 triangles; lowest drawn vertex full %4, reduced %5, "
                                     "model base %6")
                          .arg(m.name)
                          .arg(m.reducedIndices.size() / 3)
                          .arg(m.indices.size() / 3)
                          .arg(fixed(lowest(m.vertices, m.indices), 3))
                          .arg(fixed(lowest(m.reducedVertices, m.reducedIndices), 3))
                          .arg(fixed(m.boundsMin[2], 3)));
        else
            log_.info(QStringLiteral("  %1: no reduced mesh, drawn at full detail everywhere").arg(m.name));
    }
    // Timed apart from the rest, so that its one-off preparation does not enter the later frame
    // times.
    log_.info(QStringLiteral("first frame (prepares the levels of detail): %1 ms").arg(fixed(timeFrame(), 0)));
    return true;
}

// Checks the contact between trees and terrain in three ways: with the present settings, under a
// grid of level-of-detail settings, and by pictures for a person to look at.
void ForestFpsRun::groundContact()
{
    QtSceneModel& sc = scene();
    const std::size_t n = sc.forestScene.placements.size();
    const BaseMeasure m = measureBases();
    log_.info(QStringLiteral("  ground contact: %1 of %2 planted models checked, the worst base stands %3 m above the "
                             "drawn terrain at (%4, %5), %6 above 0.05 m, %7 without a ground sample")
                  .arg(m.measured)
                  .arg(n)
                  .arg(fixed(m.worst, 3))
                  .arg(fixed(m.worstX, 1))
                  .arg(fixed(m.worstY, 1))
                  .arg(m.above)
                  .arg(m.noGround));
    // Requiring at least one measured base keeps an empty stand from passing.
    log_.record(m.measured > 0 && m.above == 0,
                QStringLiteral("every planted tree stands on the terrain that is drawn (%1 of %2 stand above it)")
                    .arg(m.above)
                    .arg(m.measured));

    // Twelve rendering configurations, measured without drawing.
    const bool keptHybrid = sc.hybridLod;
    const double keptFraction = sc.lodDistance;
    const double keptDistance = sc.treeDrawDistance;
    int measuredTotal = 0, aboveTotal = 0;
    double worst = -1e30;
    QStringList faults;
    // Three distances, two fractions and hybrid on or off make 3 x 2 x 2 = 12 combinations. The
    // loop writes straight into the scene's settings, which is why they were copied first and are
    // put back after it.
    for (const double distance : {0.0, 400.0, 2000.0})
        for (const double fraction : {0.05, 1.0})
            for (const bool hybrid : {false, true}) {
                sc.treeDrawDistance = distance;
                sc.lodDistance = fraction;
                sc.hybridLod = hybrid;
                const BaseMeasure c = measureBases();
                measuredTotal += c.measured;
                aboveTotal += c.above;
                worst = std::max(worst, c.worst);
                if (c.above > 0)
                    faults << QStringLiteral("hybrid LOD %1, drawn distance %2 m, model fraction %3: %4 of %5 base(s) "
                                             "above the terrain")
                                  .arg(hybrid ? 1 : 0)
                                  .arg(fixed(distance, 0))
                                  .arg(fixed(fraction, 2))
                                  .arg(c.above)
                                  .arg(c.measured);
            }
    sc.hybridLod = keptHybrid;
    sc.lodDistance = keptFraction;
    sc.treeDrawDistance = keptDistance;
    log_.info(QStringLiteral("  deep inspection: %1 rendering configurations (hybrid LOD on and off; drawn distance "
                             "none, 400 m, 2 km; model fraction 5%%, 100%%), %2 base(s) measured, worst base %3 m above "
                             "the drawn terrain, %4 above it in total")
                  .arg(12)
                  .arg(measuredTotal)
                  .arg(fixed(worst, 3))
                  .arg(aboveTotal));
    log_.record(measuredTotal > 0 && aboveTotal == 0,
                faults.isEmpty()
                    ? QStringLiteral("every planted tree stands on the drawn terrain in all %1 rendering configurations")
                          .arg(12)
                    : faults.join(QStringLiteral(" | ")));

    // Ground-level captures around three planted models.
    saveCamera();
    int capture = 0;
    // The test on n also protects n - 1 below, which would wrap round for an empty stand.
    for (int k = 0; k < 3 && n > 0; ++k) {
        // Takes the model in the middle of each third of the list: with 300 placements these are
        // numbers 50, 150 and 250. A stand of one gives number 0 three times.
        const std::size_t i = std::min(n - 1, static_cast<std::size_t>((k + 0.5) * static_cast<double>(n) / 3.0));
        const ForestPlacement& p = sc.forestScene.placements[i];
        double g = 0.0;
        if (!sc.groundElevationAt(p.x, p.y, g) || !view())
            continue;
        // Two distances and six directions give 12 pictures a place and 36 in all. The 30 asked
        // for below therefore need all three places: two of them yield only 24.
        for (int z = 0; z < 2; ++z)
            for (int j = 0; j < 6; ++j) {
                CameraView c;
                c.yaw = j * 60.0;
                c.pitch = 5.0;
                c.zoom = z == 0 ? 12.0 : 40.0;
                c.pivotX = p.x;
                c.pivotY = p.y;
                // The camera turns about a point 1.7 above the ground, so the foot of the stem is
                // in the picture.
                c.pivotZ = g + 1.7;
                view()->setCameraState(c, false);
                // Events are handled before and after the forced repaint, so that the grab shows
                // the camera just set and not the previous one.
                QCoreApplication::processEvents();
                view()->update();
                view()->repaint();
                QCoreApplication::processEvents();
                // Only a picture that was written counts as a capture.
                if (saveViewShot(QStringLiteral("contact_%1_place%2_dir%3_zoom%4.png")
                                     .arg(capture + 1, 2, 10, QLatin1Char('0'))
                                     .arg(k)
                                     .arg(j * 60)
                                     .arg(z)))
                    ++capture;
            }
    }
    restoreCamera();
    log_.info(QStringLiteral("  ground-contact captures: %1 screen shots of the stand from ground level (%2 places, %3 "
                             "directions each, 12 m and 40 m) written as contact_*.png")
                  .arg(capture)
                  .arg(3)
                  .arg(6));
    log_.record(capture >= 30,
                QStringLiteral("at least 30 ground-level captures of the stand were written for inspection (%1)")
                    .arg(capture));
}

// Times the overview whole, then without the forest, then without the points. The differences show
// what each layer costs: 40 ms whole and 12 ms without the forest put the forest at about 28. The
// camera saved here is the one restoreCamera returns to for the rest of the run.
void ForestFpsRun::stillFrames()
{
    saveCamera();
    const double overview = timeFrames(12);
    saveViewShot(QStringLiteral("fps_1_overview.png"));
    log_.info(QStringLiteral("overview, still: %1 ms a frame").arg(fixed(overview, 1)));
    // Setting the flag is enough, because timeFrame forces a repaint that reads it.
    scene().virtualForestVisible = false;
    const double withoutForest = timeFrames(8);
    scene().virtualForestVisible = true;
    scene().pointCloudVisible = false;
    const double withoutPoints = timeFrames(8);
    scene().pointCloudVisible = true;
    log_.info(QStringLiteral("overview, still: without the forest %1 ms, without the points %2 ms")
                  .arg(fixed(withoutForest, 1), fixed(withoutPoints, 1)));
}

// Measures three motions and returns their rates through the parameters. With the orbit-only
// variable set it returns after the first, leaving zoom and pan as the caller set them.
void ForestFpsRun::orbitZoomPan(double& orbit, double& zoom, double& pan)
{
    TarvikPointCloudView* v = view();
    // Orbit: the left button held while the pointer swings left and right.
    const QPointF centre(v ? v->width() / 2.0 : 0.0, v ? v->height() / 2.0 : 0.0);
    sendMouse(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
    // Copied after the press and before the first move, so the profile covers the orbit alone.
    const FrameTally snapshot = tally_;
    const std::int64_t rebuilds = v ? v->uploadCount : 0;
    {
        QTimer timer;
        int n = 0;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++n;
            // The pointer swings up to 120 pixels to either side. A full swing takes 2 pi / 0.02,
            // about 314 ticks, or some 5 seconds at 16 ms, so the 4 seconds cover most of one.
            sendMouse(QEvent::MouseMove, QPointF(centre.x() + 120.0 * std::sin(0.02 * n), centre.y()), Qt::NoButton,
                      Qt::LeftButton);
        });
        timer.start(16);
        orbit = measureRate(4000);
        timer.stop();
    }
    saveViewShot(QStringLiteral("fps_2_orbit.png"));
    frameProfile(snapshot, QStringLiteral("orbiting"));
    if (environmentSet("TARVIK_FRAME_PROFILE"))
        log_.info(QStringLiteral("  orbiting: %1 point buffer rebuilds in %2 frames, last frame drew %3 points")
                      .arg((v ? v->uploadCount : 0) - rebuilds)
                      .arg(tally_.frames - snapshot.frames)
                      .arg(v ? v->lastDrawnPointCount : 0));
    // The button has to be let go before the next part, or the view would still be in the middle
    // of a drag.
    sendMouse(QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
    log_.info(QStringLiteral("overview, orbiting: %1 frames a second").arg(fixed(orbit, 1)));
    if (environmentSet("TARVIK_FPS_ORBIT_ONLY"))
        return;

    // Zoom: eight steps in, eight out, in turn.
    restoreCamera();
    wait(400);
    // Four steps in beforehand, so that the in-and-out cycle starts nearer to the trees than the
    // overview.
    for (int i = 0; i < 4 && v; ++i)
        v->zoomIn();
    {
        QTimer timer;
        int c = 0;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (!view())
                return;
            // Ticks 0 to 7 give 0 and zoom in, 8 to 15 give 1 and zoom out, and so on. At 40 ms a
            // tick the direction changes about every third of a second.
            if ((c / 8) % 2 == 1)
                view()->zoomOut();
            else
                view()->zoomIn();
            ++c;
        });
        timer.start(40);
        zoom = measureRate(4000);
        timer.stop();
    }
    saveViewShot(QStringLiteral("fps_2b_zoom.png"));
    log_.info(QStringLiteral("zooming in and out: %1 frames a second").arg(fixed(zoom, 1)));

    // Pan along a slowly turning direction.
    {
        QTimer timer;
        int n = 0;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // Each tick moves the picture 6 pixels in a direction that turns by 0.02 radians, so
            // the view travels round a wide circle instead of drifting out of the stand.
            ++n;
            if (view())
                view()->panByPixels(static_cast<float>(6.0 * std::cos(0.02 * n)),
                                    static_cast<float>(6.0 * std::sin(0.02 * n)));
        });
        timer.start(16);
        pan = measureRate(4000);
        timer.stop();
    }
    saveViewShot(QStringLiteral("fps_2c_pan.png"));
    log_.info(QStringLiteral("panning: %1 frames a second").arg(fixed(pan, 1)));
}

// Puts the forester in the stand, holds the forward key for four seconds and compares the ground
// covered with the walking speed. `started` must be false on entry and tells the caller whether
// `rate` means anything.
void ForestFpsRun::walking(double& rate, bool& started)
{
    restoreCamera();
    wait(400);
    for (int k = 0; k < 12 && !started; ++k) {
        double x = 0.0, y = 0.0;
        // Up to twelve candidate spots are tried, and the first one the view accepts is used.
        tarvikFpsWalkStart(k, w_, h_, cx_, cy_, x, y);
        started = startWalk(x, y, 30.0);
    }
    // Logged as information and not as a failure: a stand without a walkable surface has no
    // walking rate to judge.
    if (!started) {
        log_.info(QStringLiteral("the forester could not start walking in the stand (no ground surface near its "
                                 "centre), so the walking frames are skipped"));
        return;
    }
    wait(800);
    saveViewShot(QStringLiteral("fps_3_walk_still.png"));
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    walker(x0, y0);
    view()->setFocus(Qt::OtherFocusReason);
    sendKey(QEvent::KeyPress, Qt::Key_W);
    QElapsedTimer clock;
    clock.start();
    rate = measureRate(4000);
    // Read before the key is released, so that the time matches the span in which the forester was
    // moving.
    const double t = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    sendKey(QEvent::KeyRelease, Qt::Key_W);
    walker(x1, y1);
    saveViewShot(QStringLiteral("fps_4_walking.png"));
    log_.info(QStringLiteral("walking: %1 frames a second").arg(fixed(rate, 1)));
    const double distance = std::hypot(x1 - x0, y1 - y0) / s_;
    const double speed = view()->walkSpeed(false);
    // A quarter is allowed for starting up and for obstacles. At 1.5 m/s over 4 s the full
    // distance is 6 m, and more than 4.5 m has to be covered. The distance is the straight line
    // between start and end.
    const bool covered = distance > 0.75 * speed * t / 1000.0;
    const QString coveredText =
        QStringLiteral("the forester covers the distance of the walking speed in real time: %1 m in %2 s (%3 m "
                       "at %4 m/s)")
            .arg(fixed(distance, 1), fixed(t / 1000.0, 1), fixed(speed * t / 1000.0, 1), fixed(speed, 1));
    // Below the frame rate at which a walk tick can keep pace with the clock
    // the line measures the frame rate, and is one of the frame-rate steps.
    if (tarvikFpsWalkBoundByFrameRate(rate))
        FrameRateSteps(log_, tarvikCheckRendererName(view())).record(covered, coveredText);
    else
        log_.record(covered, coveredText);
    tarvikFpsPickingCheck(picking_, QStringLiteral("walking"), 8, QStringLiteral("fps_4b_walk_tree_selected.png"),
                          false);
    sendKey(QEvent::KeyPress, Qt::Key_Escape);
    wait(300);
}

// Takes pictures from walking height at the chosen slopes, looking along and across each. The
// points are hidden so that trees and terrain can be seen meeting, and are shown again at the end.
void ForestFpsRun::groundViews()
{
    QtSceneModel& sc = scene();
    sc.pointCloudVisible = false;
    if (view())
        view()->update();
    const std::vector<FpsSlopeSpot> spots = tarvikFpsSlopeSpots(sc.dtm, 80.0 * s_);
    for (std::size_t m = 0; m < spots.size(); ++m) {
        const FpsSlopeSpot& spot = spots[m];
        for (const bool across : {false, true}) {
            // A spot the view refuses costs its picture and nothing else.
            if (!startWalk(spot.x, spot.y, spot.heading + (across ? 90.0 : 0.0)))
                continue;
            wait(1200);
            saveViewShot(QStringLiteral("fps_ground_%1_%2.png")
                             .arg(m + 1)
                             .arg(across ? QStringLiteral("across_slope") : QStringLiteral("along_slope")));
            sendKey(QEvent::KeyPress, Qt::Key_Escape);
            wait(300);
        }
        // The slope is rise over run, so the arctangent turns it into an angle: 1.0 is 45 degrees
        // and 0.5 about 27.
        log_.info(QStringLiteral("ground view %1: slope %2 degrees")
                      .arg(m + 1)
                      .arg(fixed(std::atan(spot.slope) * 180.0 / std::numbers::pi, 0)));
    }
    // The first chosen spot is the steepest of all.
    if (!spots.empty() && startWalk(spots[0].x, spots[0].y, 90.0 + spots[0].heading)) {
        wait(1200);
        tarvikFpsPickingCheck(picking_, QStringLiteral("on the ground"), 1,
                              QStringLiteral("fps_ground_tree_selected.png"), false);
        sendKey(QEvent::KeyPress, Qt::Key_Escape);
        wait(300);
    }
    sc.pointCloudVisible = true;
    if (view())
        view()->update();
    wait(200);
}

// Walks straight at the tree nearest the centre among those taller than 15 m, and checks that the
// forester is held up by its trunk. Without such a tree, or without a start in front of it, the
// step is left out.
void ForestFpsRun::walkIntoTree()
{
    const TarvikTreeAttribute* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const TarvikTreeAttribute& tree : scene().trees) {
        // Written as a negation so that a height that is not a number is passed over too.
        if (!(tree.height > 15.0 * s_))
            continue;
        const double d = std::hypot(tree.x - cx_, tree.y - cy_);
        if (d < best) {
            best = d;
            nearest = &tree;
        }
    }
    if (!nearest)
        return;
    // Copied, because the waits below run events, and a pointer into the tree list would dangle if
    // the list were rebuilt meanwhile.
    const TarvikTreeAttribute tree = *nearest;
    // Starts 3 m from the stem on the side of smaller y and walks towards larger y, which is what
    // the comparison with tree.y below relies on.
    if (!startWalk(tree.x, tree.y - 3.0 * s_, 0.0))
        return;
    wait(600);
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    walker(x0, y0);
    view()->setFocus(Qt::OtherFocusReason);
    sendKey(QEvent::KeyPress, Qt::Key_W);
    wait(2000);
    sendKey(QEvent::KeyRelease, Qt::Key_W);
    wait(300);
    walker(x1, y1);
    saveViewShot(QStringLiteral("fps_walk_into_tree.png"));
    const double stopped = std::hypot(x1 - tree.x, y1 - tree.y) / s_;
    log_.info(QStringLiteral("walking at tree %1 from %2 m: stopped %3 m from its stem, %4 m short of it along the walk")
                  .arg(tree.tree_id)
                  .arg(fixed(std::hypot(x0 - tree.x, y0 - tree.y) / s_, 1))
                  .arg(fixed(stopped, 2))
                  .arg(fixed((tree.y - y1) / s_, 2)));
    // Both conditions are needed. With a scale of 1 and a stem at y = 100, stopping at 99.5
    // passes; reaching 101 is just as clear of the stem but means the forester went through it.
    log_.record(y1 < tree.y && stopped > 0.25,
                QStringLiteral("the forester does not walk through a trunk (stopped %1 m from the stem)")
                    .arg(fixed(stopped, 2)));
    sendKey(QEvent::KeyPress, Qt::Key_Escape);
    wait(300);
}

// Runs the steps in their fixed order and ends early, through finish(), when the cloud, the tree
// model or the flight path is not to be had. The rates are collected on the way and judged
// together at the end.
bool ForestFpsRun::run(const QString& cloud, const QString& treeModel, const QString& dtm)
{
    window_.projectFolderPath = folder_;
    // Context object for the frame counter: it is destroyed when this method returns, which cuts
    // the connection before the tally it writes to can disappear.
    QObject frameWatch;
    if (view())
        QObject::connect(view(), &QOpenGLWidget::frameSwapped, &frameWatch, [this] {
            ++tally_.frames;
            // The view holds the stage times of its latest frame, so they are added at each swap
            // before the next frame replaces them.
            for (int i = 0; i < kFrameStageCount; ++i)
                tally_.stages[static_cast<std::size_t>(i)] += view()->frameStageMs[static_cast<std::size_t>(i)];
        });
    // A fixed size keeps the number of pixels, and with it the frame times, comparable between
    // runs.
    window_.resize(1500, 950);
    window_.show();
    wait(200);

    // Nobody is there to close a box (a cloud or raster that does not read):
    // each one is logged and closed.
    QTimer answerer;
    // Must be running before the cloud is opened, since a message box would otherwise hold up the
    // opening.
    QObject::connect(&answerer, &QTimer::timeout, &window_, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("Forest frame-rate check closed a message box: " + box.text()).toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    answerer.start(100);

    if (!tarvikOpenPointCloudPaths(window_, {cloud}, QFileInfo(cloud).fileName(), true) || !view()) {
        log_.record(false, QStringLiteral("the point cloud opens"));
        return finish();
    }
    wait(1500);
    if (!dtm.isEmpty())
        setUpTerrain(dtm);

    QtSceneModel& sc = scene();
    // The lower bound keeps the later divisions by the scale away from zero.
    s_ = std::max(sc.scale, 1e-6);
    picking_.scale = s_;
    // The extent from the file's header is preferred; the scene's own extent serves when there is
    // none. Entries 0, 1, 3 and 4 are the smallest x and y and the largest x and y.
    const Extent6& e = sc.has_header_extent ? sc.header_extent : sc.extent;
    minX_ = e[0];
    minY_ = e[1];
    maxX_ = e[3];
    maxY_ = e[4];
    w_ = maxX_ - minX_;
    h_ = maxY_ - minY_;
    cx_ = (minX_ + maxX_) / 2.0;
    cy_ = (minY_ + maxY_) / 2.0;

    if (!plantStand(treeModel))
        return finish();
    groundContact();
    stillFrames();

    double orbit = 0.0, zoom = 0.0, pan = 0.0, walk = 0.0;
    orbitZoomPan(orbit, zoom, pan);
    if (environmentSet("TARVIK_FPS_ORBIT_ONLY"))
        return finish();

    bool walkStarted = false;
    walking(walk, walkStarted);
    if (dtmValid_)
        groundViews();
    walkIntoTree();

    restoreCamera();
    wait(400);
    if (view()) {
        // Works on a copy, so the saved overview stays available. A smaller zoom value is a closer
        // view: 500 becomes 90.
        CameraView close = saved_;
        close.zoom *= 0.18;
        view()->setCameraState(close, false);
    }
    wait(600);
    tarvikFpsPickingCheck(picking_, QStringLiteral("close overview"), 8,
                          QStringLiteral("fps_4c_overview_tree_selected.png"), true);
    restoreCamera();
    wait(300);

    // Flight through the stand.
    tarvikSetFlightPath(window_,
                        {QPointF(minX_ + 0.08 * w_, cy_), QPointF(minX_ + 0.35 * w_, cy_ + 0.05 * h_),
                         QPointF(minX_ + 0.55 * w_, cy_), QPointF(minX_ + 0.62 * w_, cy_),
                         QPointF(minX_ + 0.8 * w_, cy_ - 0.04 * h_)},
                        QStringLiteral("the frame-rate check"));
    // One height for each of the five waypoints: the flight comes down from 120 and spends its
    // last three points at 3, among the trees. If the path did not keep five points, its own
    // heights remain.
    if (window_.flightPath.heights.size() == 5)
        window_.flightPath.heights = {120.0, 70.0, 3.0, 3.0, 3.0};
    window_.flightPath.settings.lookAhead = 40.0;
    window_.flightPath.settings.lookDown = 8.0;
    // The profile is derived from the points, heights and settings, so it is rebuilt after the
    // last of them has changed and before it is read.
    tarvikRebuildFlightPathProfile(window_);
    const std::shared_ptr<const FlightPathProfile> profile = window_.flightPath.profile;
    // The negated comparison also turns away a length that is not a number.
    if (!profile || !(profile->pathLength > 0.0)) {
        log_.record(false, QStringLiteral("the flight path is made"));
        return finish();
    }
    const double L = profile->pathLength;

    double flightRate = 0.0;
    {
        QElapsedTimer clock;
        clock.start();
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // The place on the path follows the clock and not the number of ticks, so a slow
            // renderer shows fewer positions but the flight still takes 8 seconds: after 4 s it is
            // halfway. The minimum holds the camera at the end of the path.
            placeFlightCamera(std::min(static_cast<double>(clock.elapsed()) / 8000.0, 1.0) * L, true);
        });
        timer.start(33);
        flightRate = measureRate(8000);
        timer.stop();
    }
    log_.info(QStringLiteral("flight through, preview: %1 frames a second (%2 m path)")
                  .arg(fixed(flightRate, 1), fixed(L / s_, 0)));

    const double fractions[] = {0.05, 0.35, 0.55, 0.62, 0.75, 0.92};
    for (int p = 1; p <= 6; ++p) {
        const double fraction = fractions[p - 1];
        // The small addition keeps a product that falls just short of a whole number from being
        // cut down to the number below.
        const int percent = static_cast<int>(fraction * 100.0 + 1e-9);
        placeFlightCamera(fraction * L, false);
        if (view())
            view()->repaint();
        wait(150);
        saveViewShot(QStringLiteral("fps_5_flight_%1_at_%2pct.png").arg(p).arg(percent));
        // The second picture is taken from the same camera without the points, so the trees can be
        // judged alone.
        sc.pointCloudVisible = false;
        if (view())
            view()->repaint();
        wait(150);
        saveViewShot(QStringLiteral("fps_5_flight_%1_at_%2pct_trees.png").arg(p).arg(percent));
        sc.pointCloudVisible = true;
    }

    const QString video = file(QStringLiteral("flight_test.mp4"));
    // The size of this file is what later tells whether a video was made, so one from an earlier
    // run must not remain.
    QFile::remove(video);
    QElapsedTimer clock;
    clock.start();
    tarvikExportCameraAnimation(
        window_, &window_, QStringLiteral("Flight Through"), video, 60, 15,
        [this, L](int i, int n) { placeFlightCamera(i * L / std::max(n - 1, 1), false); }, nullptr, false);
    const double msFrame = static_cast<double>(clock.elapsed()) / 60.0;
    log_.info(QStringLiteral("flight through, video export: %1 ms a frame, encoding included (%2 frames, %3)")
                  .arg(fixed(msFrame, 0))
                  .arg(60)
                  .arg(QFileInfo(video).size() > 1000 ? QStringLiteral("MP4 made")
                                                      : QStringLiteral("frames only, no FFmpeg")));
    // An export that made neither the video nor its frames did not export.
    const bool exported = QFileInfo(video).size() > 1000 ||
                          tarvikAnimCountFrameFiles(file(QStringLiteral("flight_test_frames"))) == 60;
    // The time a frame is the renderer's speed, one of the frame-rate steps;
    // an export that wrote nothing fails whatever draws it.
    FrameRateSteps rates(log_, tarvikCheckRendererName(view()));
    const QString exportText =
        QStringLiteral("the flight video exports at %1 ms a frame (at most 400)").arg(fixed(msFrame, 0));
    if (exported)
        rates.record(msFrame <= 400.0, exportText);
    else
        log_.record(false, exportText);

    // Twenty frames a second leave 50 ms for each frame; the same limit holds for the five
    // motions.
    rates.record(orbit >= 20.0, QStringLiteral("orbiting the whole stand stays smooth (%1 frames a second, at least 20)")
                                   .arg(fixed(orbit, 1)));
    rates.record(zoom >= 20.0,
                QStringLiteral("zooming stays smooth (%1 frames a second, at least 20)").arg(fixed(zoom, 1)));
    rates.record(pan >= 20.0, QStringLiteral("panning stays smooth (%1 frames a second, at least 20)").arg(fixed(pan, 1)));
    // When the forester never started, the rate is still 0 and the step passes, in line with
    // walking(), which only reports that case.
    rates.record(!walkStarted || walk >= 20.0,
                QStringLiteral("walking in the stand stays smooth (%1 frames a second, at least 20)").arg(fixed(walk, 1)));
    rates.record(flightRate >= 20.0, QStringLiteral("flying through the stand stays smooth (%1 frames a second, at least "
                                                   "20)")
                                        .arg(fixed(flightRate, 1)));
    return finish();
}

} // namespace

// The folder is created first, since the log and the pictures are written into it.
bool tarvikRunForestFpsCheck(TarvikMainWindow& window, const QString& cloud, const QString& treeModel,
                             const QString& folder, const QString& dtm)
{
    QDir().mkpath(folder);
    ForestFpsRun run(window, folder);
    return run.run(cloud, treeModel, dtm);
}

} // namespace tarvik
