/*
 * Drives a walk through a real point cloud with synthetic drags, clicks and key presses, and
 * compares the walker's state with the terrain and the returns around it. The cloud is opened
 * first, because the target spots are fractions of its extent. The steps then run in a fixed order
 * on one window: the marker count taken before the first drop is the base for later counts, and
 * several steps compare the walker with where the step before left it. Events are pumped between
 * the steps so that the views can catch up before they are read.
 */
#include "selfcheck/forester_check.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Halves go away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3.
double roundAway(double v)
{
    return v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
}

// The limits are applied while the value is still a double, since casting a double outside the int
// range is undefined behaviour.
int clampedInt(double v)
{
    return static_cast<int>(std::clamp(roundAway(v), static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

QPoint wholePixel(const QPointF& p)
{
    return QPoint(clampedInt(p.x()), clampedInt(p.y()));
}

// IEEE remainder by 360: an angle difference in [-180, 180].
double angleGap(double degrees)
{
    // For example 350 becomes -10, so headings on either side of north compare as close.
    return std::remainder(degrees, 360.0);
}

// A snapshot of the walk in scene units, with z at the eyes and the heading in degrees clockwise
// from +y. Without a view it keeps these defaults, so it reads as not walking.
struct Walker {
    bool walking = false;
    double x = 0.0, y = 0.0, z = 0.0, heading = 0.0;
};

// Holds one check run: the window it drives, the result log, and the helpers that send input and
// read back the walker. The map and the view are looked up anew on each use, and most helpers
// tolerate their absence; run() stops early if either is missing.
class ForesterRun {
public:
    ForesterRun(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, QStringLiteral("forester_check.txt"))
    {
    }

    bool run(const QString& cloud);

private:
    TarvikMapCanvas* map() const { return window_.mapCanvas; }
    TarvikPointCloudView* view() const { return window_.cloudView; }

    // Writes the log after every line, so the results so far are on disk even if a later step
    // never returns.
    void record(bool ok, const QString& text)
    {
        log_.record(ok, text);
        log_.write();
    }
    void shot(const QString& name) { window_.grab().save(QDir(folder_).filePath(name)); }

    Walker walker() const
    {
        Walker w;
        if (view())
            w.walking = view()->walkState(w.x, w.y, w.z, w.heading);
        return w;
    }
    bool ground(double x, double y, double& z) const { return view() && view()->groundOrPointElevation(x, y, z); }

    QPointF screen(double x, double y) const { return map() ? map()->mapToScreen(x, y) : QPointF(); }

    int markerPixels() const
    {
        if (!map())
            return 0;
        // The button, with a margin of 4 pixels, is left out so that its own colours do not count
        // as the marker on the map.
        QRect excluded;
        if (map()->foresterButton)
            excluded = map()->foresterButton->geometry().adjusted(-4, -4, 4, 4);
        return tarvikForesterAmberPixels(map()->grab().toImage(), excluded);
    }

    void drag(const QPointF& from, const QPointF& to);
    double probe(const QString& label, double spotX, double spotY, double wanted);
    void tapKey(int key);
    double eyeHeight() const;
    void click(QWidget* target, const QPointF& at, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void altClickAhead();

    TarvikMainWindow& window_;
    QString folder_;
    CheckResultLog log_;
    // Scene units per metre. It divides distances throughout, so run() sets it to at least 1e-6
    // before the first measurement.
    double s_ = 1.0;
};

// Sends press and release straight to the widget, without moving the real pointer. The press lists
// the left button as held; the release lists none, as Qt does once the last button is up.
void ForesterRun::click(QWidget* target, const QPointF& at, Qt::KeyboardModifiers modifiers)
{
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, modifiers,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, modifiers,
                        QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(target, &release);
}

// Plays the sequence that Qt delivers for a real drag: enter, ten moves, drop. The line from start
// to end matters as much as its end, because the walker is expected to face the way it was
// dragged.
void ForesterRun::drag(const QPointF& from, const QPointF& to)
{
    TarvikMapCanvas* canvas = map();
    if (!canvas)
        return;
    QMimeData mime;
    mime.setData(QStringLiteral("application/x-tarvik-forester"), QByteArray("forester"));
    QDragEnterEvent enter(wholePixel(from), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &enter);
    for (int i = 1; i <= 10; ++i) {
        // The tenth step lands exactly on the target, so the last move and the drop agree.
        const QPointF p = from + (to - from) * (i / 10.0);
        QDragMoveEvent move(wholePixel(p), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &move);
        tarvikCheckPumpEvents(15);
    }
    QDropEvent drop(to, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &drop);
    // Leaves time for the switch to the 3D view and the placing of the walker before the caller
    // reads the state.
    tarvikCheckPumpEvents(900);
}

// Records two lines for the walker's present place: one on distance, eye height and heading, one
// on the feet against nearby returns. Returns the ground elevation there in metres, which lets the
// caller compare spots.
double ForesterRun::probe(const QString& label, double spotX, double spotY, double wanted)
{
    const Walker w = walker();
    double groundZ = 0.0;
    // The ground is asked for only while walking; otherwise the 0 is a mere placeholder for the
    // text, and groundOk makes the line fail.
    const bool groundOk = w.walking && ground(w.x, w.y, groundZ);
    if (!groundOk)
        groundZ = 0.0;
    const double distance = std::hypot(w.x - spotX, w.y - spotY) / s_;
    const double eyes = (w.z - groundZ) / s_;
    const double headingError = std::abs(angleGap(w.heading - wanted));
    const QtSceneModel& scene = *window_.sceneModel;
    // The ground in the data's own elevations.
    const double elevation = groundZ / s_ - (scene.transform.enabled ? scene.transform.shift_z : 0.0);
    const double eyeSetting = view() ? view()->walkEyeHeightM : 0.0;
    record(w.walking && groundOk && distance < 1.5 && std::abs(eyes - eyeSetting) < 0.05 && headingError < 6.0,
           QStringLiteral("%1: walking %2 m from the spot, eyes %3 m above the ground (elevation %4 m), facing %5 deg "
                          "(wanted %6)")
               .arg(label)
               .arg(distance, 0, 'f', 2)
               .arg(eyes, 0, 'f', 2)
               .arg(elevation, 0, 'f', 1)
               .arg(std::fmod(w.heading + 360.0, 360.0), 0, 'f', 1)
               .arg(std::fmod(wanted + 360.0, 360.0), 0, 'f', 0));

    // The feet against the returns around them: ground returns when there
    // are any, else the lowest; noise never counts.
    std::vector<double> all, groundReturns;
    const double reach = 1.5 * s_;
    for (const Point& p : scene.points) {
        // In the LAS classification 7 and 18 are noise and 2 is ground. Noise below the terrain
        // would otherwise become the lowest return and drag the reference down.
        if (p.classification == 7 || p.classification == 18)
            continue;
        if (std::hypot(p.x - w.x, p.y - w.y) > reach)
            continue;
        all.push_back(p.z);
        if (p.classification == 2)
            groundReturns.push_back(p.z);
    }
    // Stays NaN when no return lies within reach; the feet then come out as NaN too, and the
    // isfinite test below fails the line.
    double reference = std::numeric_limits<double>::quiet_NaN();
    if (!groundReturns.empty()) {
        double sum = 0.0;
        for (const double z : groundReturns)
            sum += z;
        reference = sum / static_cast<double>(groundReturns.size());
    } else if (!all.empty()) {
        reference = *std::min_element(all.begin(), all.end());
    }
    const double feet = (groundZ - reference) / s_;
    record(std::isfinite(feet) && feet > -0.75 && feet < 1.5,
           QStringLiteral("%1: the feet are %2 m from the %3 returns within 1.5 m (%4 of them)")
               .arg(label)
               .arg(feet, 0, 'f', 2)
               .arg(groundReturns.empty() ? QStringLiteral("lowest") : QStringLiteral("ground"))
               .arg(groundReturns.empty() ? all.size() : groundReturns.size()));
    return elevation;
}

void ForesterRun::tapKey(int key)
{
    if (view()) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &release);
    }
    tarvikCheckPumpEvents(250);
}

// Height of the eyes over the ground in metres, measured afresh at the walker's current place, so
// readings at one spot differ only by what the keys changed.
double ForesterRun::eyeHeight() const
{
    const Walker w = walker();
    double groundZ = 0.0;
    if (!ground(w.x, w.y, groundZ))
        groundZ = 0.0;
    return (w.z - groundZ) / s_;
}

// Predicts where an Alt+click should take the walker, clicks, and compares. The prediction has to
// be finished before the click, since the click moves the camera and the same pixel then shows
// another place.
void ForesterRun::altClickAhead()
{
    tarvikCheckPumpEvents(600);
    TarvikPointCloudView* v = view();
    const Walker before = walker();
    const double h0 = before.heading * std::numbers::pi / 180.0;
    // The heading counts clockwise from +y, so sine goes with x and cosine with y: at 90 degrees
    // the target lies 15 m towards +x.
    const double tx = before.x + 15.0 * s_ * std::sin(h0);
    const double ty = before.y + 15.0 * s_ * std::cos(h0);
    double tz = 0.0;
    if (!ground(tx, ty, tz))
        tz = 0.0;
    QPointF at(v ? 0.5 * v->width() : 0.0, v ? 0.6 * v->height() : 0.0);
    QPointF projected;
    if (v && v->projectToWidget(tx, ty, tz, projected))
        at = projected;
    // The expected place is the ground actually seen at that pixel, which is nearer than 15 m when
    // a rise hides the target. The target itself is used only if the pixel hits no ground.
    double ex = tx, ey = ty;
    double hitX = 0.0, hitY = 0.0;
    if (v && v->groundPointAtPixel(wholePixel(at), hitX, hitY)) {
        ex = hitX;
        ey = hitY;
    }
    if (v)
        click(v, at, Qt::AltModifier);
    tarvikCheckPumpEvents(600);
    const Walker after = walker();
    double g1 = 0.0;
    if (!ground(after.x, after.y, g1))
        g1 = 0.0;
    const double moved = std::hypot(after.x - before.x, after.y - before.y) / s_;
    const double direction = std::atan2(after.x - before.x, after.y - before.y) * 180.0 / std::numbers::pi;
    const double expected = std::hypot(ex - before.x, ey - before.y) / s_;
    const double eyeSetting = v ? v->walkEyeHeightM : 0.0;
    // The step must be longer than 3 m, since the direction of a very short move says little. The
    // walker has to keep its heading to 6 degrees and face its actual path to 1 degree.
    record(after.walking && expected > 3.0 && std::abs(moved - expected) < 1.0 &&
               std::abs(angleGap(after.heading - before.heading)) < 6.0 &&
               std::abs((after.z - g1) / s_ - eyeSetting) < 0.05 && std::abs(angleGap(after.heading - direction)) < 1.0,
           QStringLiteral("Alt+click on the ground ahead (15 m, or where the terrain hides it, %1 m) moves the walker "
                          "%2 m, on the ground, facing the way it went (%3 deg, was %4)")
               .arg(expected, 0, 'f', 1)
               .arg(moved, 0, 'f', 1)
               .arg(std::fmod(360.0 + after.heading, 360.0), 0, 'f', 0)
               .arg(std::fmod(360.0 + before.heading, 360.0), 0, 'f', 0));
}

// Runs the steps in order and returns whether the log was written and all its lines passed. A
// cloud that does not open ends the run with one failed line, because the later steps use the map
// and the view without asking again.
bool ForesterRun::run(const QString& cloud)
{
    window_.projectFolderPath = folder_;
    s_ = std::max(window_.sceneModel->scale, 1e-6);
    window_.resize(1500, 950);
    window_.show();
    tarvikCheckPumpEvents(200);

    // A cloud that does not open says so in a box; nobody is there to close it.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &window_, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("Forester check closed a message box: " + box.text()).toStdString());
            box.reject();
        });
    });
    answerer.start(100);
    const bool opened = tarvikOpenPointCloudPaths(window_, {cloud}, QFileInfo(cloud).fileName(), true);
    answerer.stop();
    if (!opened || !map() || !view()) {
        record(false, QStringLiteral("the point cloud opens"));
        return log_.write() && log_.passed();
    }
    tarvikCheckPumpEvents(1500);
    const QtSceneModel& scene = *window_.sceneModel;
    // Elements 0 and 1 are the smallest x and y, 3 and 4 the largest. For an extent of 1000 x 500
    // from the origin, spot A is (300, 200), spot B (700, 360) and the outside spot (1150, 250).
    const Extent6 e = scene.has_header_extent ? scene.header_extent : scene.extent;
    const double W = e[3] - e[0], H = e[4] - e[1];
    const double ax = e[0] + 0.3 * W, ay = e[1] + 0.4 * H;
    const double bx = e[0] + 0.7 * W, by = e[1] + 0.72 * H;
    const double cx = e[0] + 0.45 * W, cy = e[1] + 0.55 * H;
    const double dx = e[0] + 0.55 * W, dy = e[1] + 0.25 * H;
    const double ox = e[3] + 0.15 * W, oy = (e[1] + e[4]) / 2.0;

    window_.showMapView(false);
    map()->zoomToData();
    tarvikCheckPumpEvents(800);
    ForesterButton* button = map()->foresterButton;
    record(button && button->isVisible() && QRect(0, 0, map()->width(), map()->height()).contains(button->geometry()),
           QStringLiteral("the 2D map has the forester button"));
    QWidget* compass = nullptr;
    // The compass is recognised among the map's visible children by its width of 126 pixels, so a
    // change of that width makes the next check fail.
    for (QObject* child : map()->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget != button && widget->isVisible() && widget->width() == 126)
            compass = widget;
    }
    record(button && compass && button->geometry().bottom() < compass->geometry().top() &&
               std::abs(button->geometry().center().x() - compass->geometry().center().x()) <= 2,
           QStringLiteral("the forester button is right above the compass, Street View style"));
    shot(QStringLiteral("forester_0_map_button.png"));
    // Taken before the first drop, so it holds whatever amber the map shows without a walker; both
    // later counts are judged against it.
    const int m0 = markerPixels();

    QPointF p = screen(ax, ay);
    drag(p - QPointF(90, 0), p);
    record(view()->isWalking() && window_.viewMode == 1, QStringLiteral("the drop switches to the 3D view in walk mode"));
    const double eA = probe(QStringLiteral("dragged east onto spot A"), ax, ay, 90.0);
    shot(QStringLiteral("forester_1_walk_east.png"));

    // The drop left the window in the 3D view, so the map is brought back before it is used again.
    window_.showMapView(false);
    tarvikCheckPumpEvents(500);
    const int shown = markerPixels();
    record(markerPixels() > m0 + 40,
           QStringLiteral("while walking, the 2D map shows the forester and the view cone (%1 px, %2 without it)")
               .arg(shown)
               .arg(m0));
    map()->grab().save(QDir(folder_).filePath(QStringLiteral("forester_2_marker_on_map.png")));

    p = screen(bx, by);
    // Screen y grows downwards, so a start 90 pixels below the spot makes this a drag towards the
    // north, heading 0.
    drag(p + QPointF(0, 90), p);
    const double eB = probe(QStringLiteral("dragged north onto spot B"), bx, by, 0.0);
    // Needs a cloud whose ground differs between the two spots; on level terrain this line fails.
    record(std::abs(eA - eB) > 0.01,
           QStringLiteral("each spot stands on its own ground (%1 m and %2 m)").arg(eA, 0, 'f', 1).arg(eB, 0, 'f', 1));
    shot(QStringLiteral("forester_3_walk_north.png"));

    window_.showMapView(false);
    map()->setRotation(40.0);
    tarvikCheckPumpEvents(400);
    // Both ends are converted after the rotation. The start lies 60 m east and 60 m north of the
    // spot, so the drag runs south-west in map terms, heading -135, although it looks different on
    // the turned screen.
    p = screen(cx, cy);
    const QPointF q = screen(cx + 60.0 * s_, cy + 60.0 * s_);
    drag(q, p);
    probe(QStringLiteral("dragged south-west on a map rotated by 40 deg"), cx, cy, -135.0);

    window_.showMapView(false);
    map()->setRotation(0.0);
    tarvikCheckPumpEvents(300);
    if (button) {
        click(button, QPointF(button->width() / 2.0, button->height() / 2.0));
        tarvikCheckPumpEvents(100);
    }
    record(map()->walkPickArmed, QStringLiteral("a click on the button turns the map cursor into the forester"));
    shot(QStringLiteral("forester_4_click_to_place.png"));
    click(map(), screen(dx, dy));
    tarvikCheckPumpEvents(900);
    // A click has no direction to take over, so the walker is expected to face north.
    probe(QStringLiteral("clicked onto spot D"), dx, dy, 0.0);

    const double G = eyeHeight();
    // Three presses should add 1.5 m, that is 0.5 m each; one step down leaves 1.0 m and Home
    // returns to the start. From 1.7 m the readings would be 3.2, 2.7 and 1.7.
    for (int i = 0; i < 3; ++i)
        tapKey(Qt::Key_PageUp);
    const double Hh = eyeHeight();
    tapKey(Qt::Key_PageDown);
    const double I = eyeHeight();
    shot(QStringLiteral("forester_4b_raised.png"));
    tapKey(Qt::Key_Home);
    const double J = eyeHeight();
    record(std::abs(Hh - G - 1.5) < 0.05 && std::abs(I - G - 1.0) < 0.05 && std::abs(J - G) < 0.05,
           QStringLiteral("Page Up x3, Page Down and Home move the eyes %1 -> %2 -> %3 -> %4 m above the ground")
               .arg(G, 0, 'f', 2)
               .arg(Hh, 0, 'f', 2)
               .arg(I, 0, 'f', 2)
               .arg(J, 0, 'f', 2));

    altClickAhead();
    shot(QStringLiteral("forester_5_after_alt_click.png"));

    window_.showMapView(false);
    // The outside spot lies 15 % of the width beyond the east edge, so the map has to show more
    // than the data before a drop there is possible. If the spot still falls off the map, no drag
    // is made and the line fails.
    for (int i = 0; i < 3; ++i)
        map()->zoomOut();
    tarvikCheckPumpEvents(400);
    const Walker before = walker();
    p = screen(ox, oy);
    const bool inside = QRect(0, 0, map()->width(), map()->height()).contains(wholePixel(p));
    if (inside)
        drag(p - QPointF(60, 0), p);
    const Walker after = walker();
    record(inside && std::hypot(after.x - before.x, after.y - before.y) < 1e-9,
           QStringLiteral("a drop outside the point-cloud extent leaves the walker where it was"));

    // Returns to the zoom at which the base count was taken, so the last marker count can be
    // compared with it.
    map()->zoomToData();
    tarvikCheckPumpEvents(300);
    window_.show3DView(false);
    tarvikCheckPumpEvents(300);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view(), &escape);
    tarvikCheckPumpEvents(500);
    record(!view()->isWalking(), QStringLiteral("Esc ends the walk"));

    window_.showMapView(false);
    tarvikCheckPumpEvents(500);
    const int left = markerPixels();
    record(markerPixels() <= m0 + 20,
           QStringLiteral("after the walk the forester is no longer on the map (%1 px, %2 without it)").arg(left).arg(m0));
    return log_.write() && log_.passed();
}

} // namespace

// Counts pixels close to a strong amber outside the excluded rectangle. Red and green must differ
// by more than 20, which keeps plain yellow out: (255, 200, 60) counts, (250, 240, 60) does not.
int tarvikForesterAmberPixels(const QImage& image, const QRect& excluded)
{
    // Gives each pixel the 32-bit layout of QRgb, which the cast of the scan line below depends
    // on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if (excluded.contains(x, y))
                continue;
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            count += std::abs(r - 255) < 40 && std::abs(g - 200) < 45 && b < 130 && std::abs(r - g) > 20;
        }
    }
    return count;
}

bool tarvikRunForesterCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder)
{
    // The folder has to exist before the run, which writes its log and pictures into it.
    QDir().mkpath(folder);
    ForesterRun run(window, folder);
    return run.run(cloud);
}

} // namespace tarvik
