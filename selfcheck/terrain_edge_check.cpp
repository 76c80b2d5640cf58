/*
 * Runs ground filtering and the DTM on one cloud, then tests whether the terrain the scene draws
 * reaches the cloud's edge. The numbers come first: grid spans against the data extent, and eight
 * probe points just inside it. The 3D view is then put at the far corner in orbit, walk and
 * flight, and each grabbed image is measured for coloured pixels. The steps build on each other
 * through the shared scene, with event pumping between them so the window can catch up, and every
 * finding goes into one result log.
 */
#include "selfcheck/terrain_edge_check.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "tools/run_frame.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString twoDecimals(double v) { return QString::number(v, 'f', 2); }
QString yesNo(bool v) { return v ? QStringLiteral("yes") : QStringLiteral("no"); }

// A box stays noted on every tick it is still up.
void answerMessageBoxes(CheckResultLog& log)
{
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        QString text = box.text().left(160);
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        log.info(QStringLiteral("message box: ") + text);
        // A box without an OK button is rejected, so that it cannot hold up the check.
        if (QAbstractButton* ok = box.button(QMessageBox::Ok))
            ok->click();
        else
            box.reject();
    });
}

// The drawn ground grid: the DTM completed from the points, or the DTM
// itself while the 3D view has swapped the two.
const DTMGrid& drawnGround(const QtSceneModel& scene)
{
    return scene.groundSurfaceSwapped ? scene.dtm : scene.dtmGroundSurface;
}

} // namespace

std::array<std::array<double, 2>, 8> tarvikTerrainEdgeProbes(double minX, double minY, double maxX, double maxY)
{
    // The margin moves the probes off the exact border. An extent of 0..1000 by 0..500 gives m =
    // 20, corners at 20 and 980 by 20 and 480, and middles at x = 500 and y = 250. The lower bound
    // keeps m above zero for an extent without size.
    const double m = std::max(0.02 * std::max(maxX - minX, maxY - minY), 1e-6);
    const double x0 = minX + m, x1 = maxX - m, y0 = minY + m, y1 = maxY - m;
    const double xm = 0.5 * (x0 + x1), ym = 0.5 * (y0 + y1);
    return {{{x1, y1}, {x0, y1}, {x1, y0}, {x0, y0}, {x1, ym}, {x0, ym}, {xm, y1}, {xm, y0}}};
}

double tarvikLowerViewCoverage(const QImage& image, const QColor& background)
{
    // A missing image counts as 0 % and therefore fails the coverage test of the views.
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return 0.0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    long long samples = 0, coloured = 0;
    for (int y = rgb.height() / 2; y < rgb.height(); y += 4)
        for (int x = 0; x < rgb.width(); x += 4) {
            const QRgb p = rgb.pixel(x, y);
            ++samples;
            // The limit is exclusive: on a white background (245, 245, 245) differs by 30 and is
            // not counted, while (244, 245, 245) differs by 31 and is.
            const int delta = std::abs(qRed(p) - background.red()) + std::abs(qGreen(p) - background.green()) +
                              std::abs(qBlue(p) - background.blue());
            coloured += delta > 30 ? 1 : 0;
        }
    return samples == 0 ? 0.0 : 100.0 * static_cast<double>(coloured) / static_cast<double>(samples);
}

bool tarvikRunTerrainEdgeCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("terrain_edge_check.txt"));
    window.projectFolderPath = outputFolder;
    QtSceneModel& scene = *window.sceneModel;
    QTimer watcher;
    watcher.setInterval(300);
    // A modal box runs its own event loop, in which this timer still fires; that is how a box
    // raised inside a tool gets its answer. The log is declared before the timer and so outlives
    // it.
    QObject::connect(&watcher, &QTimer::timeout, &window, [&log] { answerMessageBoxes(log); });
    watcher.start();
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);

    if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true)) {
        log.record(false, QStringLiteral("the point cloud opens"));
        watcher.stop();
        // The log is still written, but the result is false whatever write() returns.
        return log.write() && false;
    }
    tarvikCheckPumpEvents(1200);
    const bool ground = tarvikExecuteProcessingTool(window, QStringLiteral("Ground Filtering"), false, false);
    tarvikCheckPumpEvents(600);
    log.info(QStringLiteral("ground filtering: %1 ground points (%2)")
                 .arg(static_cast<qulonglong>(scene.groundPointCount))
                 .arg(scene.groundMethod));
    // The DTM is tried only after ground filtering succeeded; otherwise dtmBuilt stays false and
    // the record below fails.
    const bool dtmBuilt = ground && tarvikExecuteProcessingTool(window, QStringLiteral("DTM"), false, false);
    tarvikCheckPumpEvents(600);
    const DTMGrid& dtm = scene.dtm;
    log.record(dtmBuilt && dtm.cols > 0 && dtm.rows > 0 && !dtm.values.empty(),
               QStringLiteral("the DTM the terrain is drawn from is built (%1 x %2 cells at %3 m)")
                   .arg(dtm.cols)
                   .arg(dtm.rows)
                   .arg(twoDecimals(dtm.cell_size)));

    // The extent from the header is preferred where there is one. Its layout is minimum x, y, z
    // followed by maximum x, y, z, hence the indices 0, 1, 3 and 4.
    const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
    const double minX = e[0], minY = e[1], maxX = e[3], maxY = e[4];
    // Scales the camera distances used further down; the lower bound keeps them from collapsing to
    // zero.
    const double s = std::max(tarvikSceneLoadScale(scene), 1e-6);
    // The origin is the lower corner of the grid, so the end lies a full cols * cell_size away:
    // 100 columns of 0.5 m from 200 end at 250.
    const double dtmEndX = dtm.origin_x + static_cast<double>(dtm.cols) * dtm.cell_size;
    const double dtmEndY = dtm.origin_y + static_cast<double>(dtm.rows) * dtm.cell_size;
    log.info(QStringLiteral("the DTM grid spans x[%1..%2] y[%3..%4]; the cloud spans x[%5..%6] y[%7..%8]")
                 .arg(oneDecimal(dtm.origin_x), oneDecimal(dtmEndX), oneDecimal(dtm.origin_y), oneDecimal(dtmEndY),
                      oneDecimal(minX), oneDecimal(maxX), oneDecimal(minY), oneDecimal(maxY)));
    // A DTM that stops short of the cloud is only noted, not failed; the verdict is about the
    // drawn surface tested below.
    const bool short_ = maxX > dtmEndX + 1e-6 || maxY > dtmEndY + 1e-6 || dtm.origin_x - 1e-6 > minX ||
                        dtm.origin_y - 1e-6 > minY;
    log.info(QStringLiteral("the DTM grid %1 the whole cloud, so the drawn terrain %2reach past the DTM edge to the trees")
                 .arg(short_ ? QStringLiteral("does not reach") : QStringLiteral("already reaches"),
                      short_ ? QStringLiteral("has to ") : QStringLiteral("does not have to ")));

    scene.virtualForestVisible = true;
    scene.forestFollowsGround = true;
    const bool surfaceBuilt = scene.ensureGroundSurface();
    // Chosen after the surface is built, because the swap flag decides which of the two grids is
    // the drawn one.
    const DTMGrid& surface = drawnGround(scene);
    log.record(surfaceBuilt, QStringLiteral("the grid the scene draws and plants on is built (%1 x %2 cells at %3 m)")
                                 .arg(surface.cols)
                                 .arg(surface.rows)
                                 .arg(twoDecimals(surface.cell_size)));
    const double sx0 = surface.origin_x, sy0 = surface.origin_y;
    const double sx1 = sx0 + static_cast<double>(surface.cols) * surface.cell_size;
    const double sy1 = sy0 + static_cast<double>(surface.rows) * surface.cell_size;
    log.info(QStringLiteral("the drawn terrain spans x[%1..%2] y[%3..%4]")
                 .arg(oneDecimal(sx0), oneDecimal(sx1), oneDecimal(sy0), oneDecimal(sy1)));
    // One millimetre of slack absorbs rounding. In the message a side that reaches beyond the data
    // counts as 0.0, so only a real shortfall is shown.
    log.record(sx0 <= minX + 0.001 && sy0 <= minY + 0.001 && sx1 >= maxX - 0.001 && sy1 >= maxY - 0.001,
               QStringLiteral("the drawn terrain reaches the full data extent the trees stand on (short by %1 m in x, "
                              "%2 m in y)")
                   .arg(twoDecimals(std::max({sx0 - minX, maxX - sx1, 0.0})),
                        twoDecimals(std::max({sy0 - minY, maxY - sy1, 0.0}))));

    const auto probes = tarvikTerrainEdgeProbes(minX, minY, maxX, maxY);
    int covered = 0, onGround = 0;
    for (const auto& probe : probes) {
        covered += scene.hasGroundNear(probe[0], probe[1]) ? 1 : 0;
        double z = 0.0;
        // Counted apart from the coverage above: a probe has to pass both questions, and z itself
        // is not used.
        onGround += scene.groundElevationAt(probe[0], probe[1], z) ? 1 : 0;
    }
    log.record(covered == 8,
               QStringLiteral("%1 of %2 points along the data edge are covered by the drawn terrain").arg(covered).arg(8));
    log.record(onGround == 8, QStringLiteral("%1 of %2 points along the data edge stand on ground (not zero, not a gap)")
                                  .arg(onGround)
                                  .arg(8));

    bool terrainLayer = false;
    for (RasterLayerRecord& raster : scene.rasters)
        if (raster.terrain || raster.drape || raster.chmBase) {
            // Both flags are set on each terrain, drape or CHM base layer, but only one that has
            // an extent satisfies the record below.
            raster.visible = true;
            raster.visible3d = true;
            terrainLayer = terrainLayer || raster.hasExtent;
        }
    window.refreshLayerTree();
    window.show3DView(true);
    tarvikCheckPumpEvents(1500);
    log.record(terrainLayer,
               QStringLiteral("the terrain layer is visible in the 3D scene, so the ground can be seen under the trees"));

    TarvikPointCloudView* view = window.cloudView;
    const double farX = probes[0][0], farY = probes[0][1];
    const auto viewShot = [&](const QString& name) {
        // Without a view the image stays null, nothing is saved and the coverage is 0, so the
        // corner record fails instead of crashing.
        const QImage image = view ? view->grab().toImage() : QImage();
        if (!image.isNull())
            image.save(QDir(outputFolder).filePath(name));
        return tarvikLowerViewCoverage(image, scene.backgroundColor);
    };
    const auto farCorner = [&](const char* head, const char* what, double coverage, bool extra) {
        const bool near = scene.hasGroundNear(farX, farY);
        double z = 0.0;
        const bool stands = scene.groundElevationAt(farX, farY, z);
        // Coverage is a percentage, so 0.5 means half a percent: an 800 x 600 image gives 75 * 200
        // = 15000 samples, of which at least 76 must be coloured. The extra flag lets the walk
        // view also demand that the forester was placed.
        log.record(extra && near && stands && coverage > 0.5,
                   QStringLiteral("%1: %2 (%3 of the lower view coloured, terrain covers it: %4, it stands on ground: %5)")
                       .arg(QLatin1String(head), QLatin1String(what), oneDecimal(coverage), yesNo(near), yesNo(stands)));
    };

    if (view)
        view->resetCamera();
    tarvikCheckPumpEvents(900);
    // Frames a square of 30 * s around the far corner, which puts the data edge in the middle of
    // the view.
    if (view)
        view->focusOnExtent(farX - 15.0 * s, farY - 15.0 * s, farX + 15.0 * s, farY + 15.0 * s);
    tarvikCheckPumpEvents(1200);
    farCorner("orbit", "the far corner is drawn ground", viewShot(QStringLiteral("terrain_edge_orbit.png")), true);

    bool placed = false;
    if (view) {
        view->setWalkMode(true);
        // Stands 2 * s short of the far corner on both axes, inside the data. Without a view,
        // placed stays false and the walk record fails.
        placed = view->placeForesterAt(farX - 2.0 * s, farY - 2.0 * s, 45.0);
    }
    tarvikCheckPumpEvents(1200);
    farCorner("walk", "standing near the far corner it is ground underfoot",
              viewShot(QStringLiteral("terrain_edge_walk.png")), placed);

    double farZ = 0.0;
    // The fallback height only gives the camera a usable target; farCorner asks for the ground
    // again and fails the record if there is none.
    if (!scene.groundElevationAt(farX, farY, farZ))
        farZ = 0.0;
    // The eye is straight above its target at a height of 40 * s, so the camera looks vertically
    // down.
    if (view)
        view->setFlyCamera({farX, farY, farZ + 40.0 * s}, {farX, farY, farZ});
    tarvikCheckPumpEvents(1800);
    farCorner("flight", "looking down at the far corner it is drawn ground",
              viewShot(QStringLiteral("terrain_edge_flight.png")), true);
    // Ended only after the flight image was taken.
    if (view)
        view->endFlyCamera();
    watcher.stop();
    // A verdict that cannot be written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
