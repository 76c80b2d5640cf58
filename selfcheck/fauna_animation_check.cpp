/*
 * Builds an artificial stand in the scene, then grabs the 3D view without birds, twice with them
 * and once more after they are turned off. Counting the pixels that changed between these pictures
 * shows whether the birds appear, move and vanish. A frame counter running while nothing else
 * happens shows whether the view repaints by itself. The ground and trees stay the same
 * throughout, so the bird setting and the passing time are what the pictures are meant to differ
 * by.
 */
#include "selfcheck/fauna_animation_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <cmath>

#include "canopy/tree_attributes.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/birds.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

// Unset gives 400, " 120 " gives 120, and both "12" and "abc" end as 50, the latter by way of 0.
double tarvikFaunaStandSide(const QString& text, bool set)
{
    double side = 400.0;
    if (set) {
        bool ok = false;
        side = text.trimmed().toDouble(&ok);
        if (!ok)
            side = 0.0;
    }
    // Written as "above 50, else 50" so that a value which is not a number also ends as 50,
    // because any comparison with it is false.
    return side > 50.0 ? side : 50.0;
}

// The spacing grows with the side, so the number of points hardly changes: about 181 by 181, or
// 32,761, which fits in the reserved 40,000. At a side of 400 the step is about 2.22. The height
// stays between -0.4 and 0.4.
std::vector<Point> tarvikFaunaGroundPoints(double side)
{
    std::vector<Point> points;
    points.reserve(40000);
    const double step = side / 180.0;
    for (double y = 0.0; y <= side; y += step)
        for (double x = 0.0; x <= side; x += step) {
            Point p;
            p.x = static_cast<float>(x);
            p.y = static_cast<float>(y);
            p.z = static_cast<float>(0.2 * std::cos(0.04 * y) + 0.2 * std::sin(0.05 * x));
            p.classification = 2;
            p.return_number = 1;
            p.number_of_returns = 1;
            p.intensity = 0;
            p.has_rgb = 0;
            points.push_back(p);
        }
    return points;
}

namespace {

// Pixels that differ in any channel by more than the checks' threshold; -1
// when either capture is missing or the sizes differ.
long long changedPixels(const QImage& first, const QImage& second)
{
    if (first.isNull() || second.isNull() || first.size() != second.size())
        return -1;
    const QImage a = first.convertToFormat(QImage::Format_RGB32);
    const QImage b = second.convertToFormat(QImage::Format_RGB32);
    long long changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // The three channel differences are summed before the test: 10, 10 and 10 make 30 and
            // do not count, 11, 10 and 10 do.
            changed += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30;
        }
    return changed;
}

} // namespace

bool tarvikRunFaunaAnimationCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("fauna_animation_check.txt"));
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "Fauna animation check answered: " + box.text().toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    window.resize(1500, 900);
    window.show();
    QCoreApplication::processEvents();

    const double side =
        tarvikFaunaStandSide(qEnvironmentVariable("TARVIK_FAUNA_SIDE_M"), qEnvironmentVariableIsSet("TARVIK_FAUNA_SIDE_M"));
    QtSceneModel& scene = *window.sceneModel;
    scene.clear();
    // The total, the extent and the colour flags set below describe these points, so they have to
    // follow this assignment.
    scene.points = tarvikFaunaGroundPoints(side);
    scene.source_paths = {std::filesystem::path("fauna_fixture.las")};
    scene.primary_path = scene.source_paths.front();
    scene.transform = PointCloudLoadTransform{};
    scene.point_total = scene.points.size();
    scene.update_extent();
    scene.update_colour_flags();
    scene.trees.clear();
    std::uint32_t id = 1;
    // Rows start at 10% of the side and advance by a ninth of it, the eighth lying at about 87.8%.
    // That gives 8 by 8, or 64 trees, for any side, with a free margin around them.
    for (double y = 0.1 * side; y < 0.9 * side; y += side / 9.0)
        for (double x = 0.1 * side; x < 0.9 * side; x += side / 9.0) {
            TarvikTreeAttribute tree;
            tree.tree_id = id++;
            tree.x = static_cast<float>(x);
            tree.y = static_cast<float>(y);
            tree.HMAX = 22.0f;
            tree.CRAD = 3.0f;
            tree.CBH = 9.0f;
            scene.trees.push_back(tree);
        }
    scene.forestRenderingFamily = 0;
    scene.virtualForestVisible = true;
    scene.showBirds = false;
    scene.birdCount = 20;
    window.show3DView(true);
    window.refreshViews(0);
    tarvikCheckPumpEvents(1500);

    TarvikPointCloudView* view = window.cloudView;
    // Gives a null image when there is no view. The comparison then returns -1, which is below the
    // limits for visible and moving birds, so those steps fail.
    const auto grab = [&](const QString& name) {
        if (view)
            view->repaint();
        QCoreApplication::processEvents();
        const QImage image = view ? view->grabFramebuffer().convertToFormat(QImage::Format_RGB32) : QImage();
        if (!image.isNull())
            image.save(QDir(outputFolder).filePath(name));
        return image;
    };
    const QImage a = grab(QStringLiteral("fauna_0_without_birds.png"));
    scene.showBirds = true;
    if (view)
        view->update();
    // Lets the change to birds settle before frames are counted, so that the repaint requested
    // here does not add to the figure.
    tarvikCheckPumpEvents(600);
    int frames = 0;
    if (view)
        QObject::connect(view, &QOpenGLWidget::frameSwapped, view, [&frames] { ++frames; });
    tarvikCheckPumpEvents(1000);
    // Copied before the next grab, whose own repaint could raise the counter further.
    const int f = frames;
    const QImage b = grab(QStringLiteral("fauna_1_birds_t0.png"));
    tarvikCheckPumpEvents(1000);
    const QImage c = grab(QStringLiteral("fauna_2_birds_t1.png"));
    const long long g = changedPixels(a, b), h = changedPixels(b, c);
    // The limits scale with the picture: at 1,000,000 pixels the birds must change 250 to count as
    // visible and 125 to count as moving. The fallback of 1 makes both limits 0, which the -1 of a
    // missing picture still misses.
    const long long pixels = b.isNull() ? 1 : static_cast<long long>(b.width()) * b.height();
    // A frame rate: on a renderer that draws on the processor it measures the
    // machine's load, so there it is reported, not judged.
    FrameRateSteps(log, tarvikCheckRendererName(view))
        .record(f >= 8, QStringLiteral("the view repaints by itself while birds are on (%1 frames in 1 s, no input)").arg(f));
    log.record(g >= pixels / 4000, QStringLiteral("the birds are visible in the overview of a %1 m stand (%2 px of %3)")
                                       .arg(QString::number(side, 'f', 0))
                                       .arg(g)
                                       .arg(pixels));
    log.record(h >= pixels / 8000, QStringLiteral("the birds move between two frames 1 s apart (%1 px changed)").arg(h));
    QString statistics;
    const bool posed = view && tarvikBirdPoseStatistics(*view, &statistics);
    log.record(posed, QStringLiteral("the birds fly within the data, among the stems and over the canopy: ") + statistics);
    scene.showBirds = false;
    tarvikCheckPumpEvents(300);
    const QImage d = grab(QStringLiteral("fauna_3_birds_off.png"));
    const long long stale = changedPixels(a, d);
    // The picture without birds need not return exactly: at 1,000,000 pixels up to 50 may differ,
    // and below 400,000 pixels the floor of 20 applies.
    log.record(stale <= std::max(pixels / 20000, 20LL),
               QStringLiteral("turning the birds off removes them (%1 px differ from the frame without birds)").arg(stale));
    // The counter's connection ends with this run: the window outlives it.
    if (view)
        QObject::disconnect(view, &QOpenGLWidget::frameSwapped, view, nullptr);
    // The log is written first, so a failed run leaves its file too, and a log that cannot be
    // written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
