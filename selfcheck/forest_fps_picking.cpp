/*
 * Aims synthetic mouse clicks at trees drawn in the 3D view and checks that each click selects a
 * tree and opens a popup card. Points on the stem and crown of the scene's trees are projected to
 * widget pixels, sorted by distance from the camera and clicked nearest first. After each click
 * the view's selection and the active popup are read into a set of counts, which decides the
 * verdict. The projected pixels hold only while the camera stays put, so they are computed once,
 * just before the clicking.
 */
#include "selfcheck/forest_fps_picking.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Lets the window work for `ms`: event slices of at most 20 ms with 10 ms
// sleeps between them.
void waitSliced(int ms)
{
    // The time is tested only between slices, so the wait can overrun `ms` by a slice and a sleep,
    // or by more if one event handler is slow.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// A tree to click, in widget pixels. A crown of (-1, -1) means there is no crown point to click;
// `distance` is horizontal and in scene units.
struct PickTarget {
    std::uint32_t treeId = 0;
    QPointF stem;
    QPointF crown{-1.0, -1.0};
    double distance = 0.0;
};

void click(QWidget* view, const QPointF& at)
{
    // sendEvent delivers synchronously, so both events can live on the stack. The release carries
    // NoButton as its held buttons because Qt reports the state after the event.
    const QPointF global = view->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(view, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                        QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(view, &release);
}

// Returns a pointer into `trees`, valid only until that vector changes, or null when the id is
// absent.
const TarvikTreeAttribute* findTree(const std::vector<TarvikTreeAttribute>& trees, std::uint32_t id)
{
    for (const TarvikTreeAttribute& tree : trees)
        if (tree.tree_id == id)
            return &tree;
    return nullptr;
}

// The window with the 3D view's own picture and the card painted in.
void saveCardShot(TarvikMainWindow& window, TarvikPointCloudView* view, QWidget* card, const QString& path)
{
    QImage image = window.grab().toImage();
    {
        // The inner scope ends the painter before the image is saved. The card goes on last, over
        // the view, and is placed through global coordinates because a popup is a window of its
        // own.
        QPainter painter(&image);
        if (view && view->isVisible())
            painter.drawImage(view->mapTo(&window, QPoint(0, 0)), view->grabFramebuffer());
        painter.drawImage(window.mapFromGlobal(card->mapToGlobal(QPoint(0, 0))), card->grab().toImage());
    }
    image.save(path);
}

} // namespace

// Zero clicks fail, so a view without clickable trees can't pass. With 10 clicks, 6 hits and 4
// trees in front pass, while 4 hits and 6 in front fail; the half rounds down, so 5 clicks need 2
// hits.
bool tarvikFpsPickingPassed(const FpsPickingCounts& c)
{
    return c.clicks > 0 && c.selections == c.clicks && c.cards == c.clicks && c.hits + c.inFront == c.clicks &&
           c.hits >= c.clicks / 2;
}

void tarvikFpsPickingCheck(FpsPickingContext& context, const QString& label, int nearest, const QString& shotName,
                           bool crownOnly)
{
    TarvikPointCloudView* view = context.window.cloudView;
    QtSceneModel& scene = *context.window.sceneModel;
    // Scene units per metre; the floor keeps the divisions in the log messages away from zero.
    const double s = std::max(context.scale, 1e-6);
    if (view)
        view->repaint();
    waitSliced(200);

    Vec3 eye{0.0, 0.0, 0.0};
    if (!view || !view->cameraEye(eye)) {
        context.log.record(false, label + QStringLiteral(": the camera position is known"));
        return;
    }

    // Keeps clicks 40 pixels off the edges: an 800 x 600 view allows x 40 to 760 and y 40 to 560.
    const QRectF inner(40.0, 40.0, view->width() - 80.0, view->height() - 80.0);
    auto inside = [&inner](const QPointF& p) {
        return p.x() >= inner.left() && p.x() <= inner.right() && p.y() >= inner.top() && p.y() <= inner.bottom();
    };
    std::vector<PickTarget> targets;
    for (const TarvikTreeAttribute& tree : scene.trees) {
        double g = 0.0;
        if (!scene.groundElevationAt(tree.x, tree.y, g))
            continue;
        const double h = tree.height;
        std::array<double, 2> pixel{};
        // The stem point sits at 8% of the height, capped at 1.5 m: 0.8 m up a 10 m tree, but 1.5
        // m up a 25 m one.
        if (!view->projectToWidgetPixels(tree.x, tree.y, g + std::min(0.08 * h, 1.5 * s), pixel))
            continue;
        PickTarget target;
        target.treeId = tree.tree_id;
        target.stem = QPointF(pixel[0], pixel[1]);
        if (view->projectToWidgetPixels(tree.x, tree.y, g + (crownOnly ? 0.8 : 0.7) * h, pixel))
            target.crown = QPointF(pixel[0], pixel[1]);
        // A stem outside the margin drops the tree, even with `crownOnly`; a crown outside it
        // costs only the crown click.
        if (!inside(target.stem))
            continue;
        if (!inside(target.crown))
            target.crown = QPointF(-1.0, -1.0);
        target.distance = std::hypot(tree.x - eye[0], tree.y - eye[1]);
        targets.push_back(target);
    }
    std::stable_sort(targets.begin(), targets.end(),
                     [](const PickTarget& a, const PickTarget& b) { return a.distance < b.distance; });
    // Cutting after the sort keeps the nearest trees. A negative `nearest` counts as 0, which
    // leaves no clicks and so fails the check.
    if (targets.size() > static_cast<std::size_t>(std::max(nearest, 0)))
        targets.resize(static_cast<std::size_t>(std::max(nearest, 0)));

    FpsPickingCounts counts;
    bool cardSaved = false;
    for (const PickTarget& target : targets) {
        for (const QPointF& point : {target.stem, target.crown}) {
            if (point.x() < 0.0 || (crownOnly && point == target.stem))
                continue;
            ++counts.clicks;
            click(view, point);
            waitSliced(250);
            if (view->treeSelected && view->selectedTreeId != 0) {
                const auto v = static_cast<std::uint32_t>(view->selectedTreeId);
                ++counts.selections;
                if (v == target.treeId) {
                    ++counts.hits;
                } else {
                    // Another tree is accepted only if it stands nearer than the one aimed at.
                    // Aiming at 30 m and getting a tree at 22 m counts as in front; one at 35 m
                    // adds to neither count, which fails the verdict.
                    for (const TarvikTreeAttribute& tree : scene.trees)
                        if (tree.tree_id == v && std::hypot(tree.x - eye[0], tree.y - eye[1]) < target.distance)
                            ++counts.inFront;
                    const TarvikTreeAttribute* aimed = findTree(scene.trees, target.treeId);
                    const TarvikTreeAttribute* got = findTree(scene.trees, v);
                    if (aimed && got)
                        context.log.info(
                            QStringLiteral("  %1: aimed at tree %2 (%3 m away, %4 m tall) at (%5,%6), got tree %7 %8 m "
                                           "from it, %9 m from the viewer")
                                .arg(label)
                                .arg(target.treeId)
                                .arg(target.distance / s, 0, 'f', 1)
                                .arg(aimed->height / s, 0, 'f', 1)
                                .arg(point.x(), 0, 'f', 0)
                                .arg(point.y(), 0, 'f', 0)
                                .arg(v)
                                .arg(std::hypot(got->x - aimed->x, got->y - aimed->y) / s, 0, 'f', 1)
                                .arg(std::hypot(got->x - eye[0], got->y - eye[1]) / s, 0, 'f', 1));
                }
            }
            if (QWidget* card = QApplication::activePopupWidget()) {
                ++counts.cards;
                if (!cardSaved) {
                    cardSaved = true;
                    saveCardShot(context.window, view, card, QDir(context.folder).filePath(shotName));
                }
                // Closed before the next click, or the same popup would still be active and be
                // counted again.
                card->close();
                waitSliced(120);
            }
        }
    }

    // arg() fills the lowest remaining number first, so the text for %8 must come last although it
    // appears early in the sentence.
    context.log.record(tarvikFpsPickingPassed(counts),
                       QStringLiteral("%1: clicks on the %8 of the %2 nearest trees select a tree every time (%3 of %4: "
                                      "%5 the tree aimed at, %6 a tree in front of it) and open its attribute window "
                                      "(%7)")
                           .arg(label)
                           .arg(targets.size())
                           .arg(counts.selections)
                           .arg(counts.clicks)
                           .arg(counts.hits)
                           .arg(counts.inFront)
                           .arg(counts.cards)
                           .arg(crownOnly ? QStringLiteral("crown") : QStringLiteral("stem and the crown")));
}

} // namespace tarvik
