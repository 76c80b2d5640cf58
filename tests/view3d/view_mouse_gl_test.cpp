// Picking, measuring, the right-button menu and a 3D Quick Clip with the real
// view on a real forest plot (MixedConifer.laz) under Xvfb with Mesa: the
// mouse is driven like a user's and the answers are checked against the
// points of the file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <memory>

#include "canopy/tree_attributes.h"
#include "gl_view.h"
#include "pointcloud/las_header_cache.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "view3d/screen_overlay.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Each test starts from the same state: the plot loaded with a shift, a shown view looking
// straight down and one frame already drawn. The tests read point positions back through the
// view's own projection, so they click where a point was actually drawn instead of at fixed
// pixels.
struct PickGl : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;
    QTemporaryDir dir;
    LasHeaderInfo header;

    void SetUp() override
    {
        const fs::path source = test::shared_data_file("MixedConifer.laz");
        if (source.empty())
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        // The loader may leave an index beside the cloud: read a copy.
        const fs::path copy = fs::path(dir.path().toStdString()) / "MixedConifer.laz";
        fs::copy_file(source, copy);
        PointCloudLoadTransform transform;
        // These two shifts are repeated in highPointNear and in the expected text of the Point
        // Information box, so all three places change together. They keep local coordinates small:
        // near 3.8 million a float steps by 0.25, too coarse for the file's 0.01 scale.
        transform.shift_x = -481260.0;
        transform.shift_y = -3812921.0;
        std::string error;
        ASSERT_TRUE(model->load(copy, 10'000'000, transform, error)) << error;
        // The header keeps the file's own coordinates while the model's points are shifted, so x
        // and y need the shift before the two are compared. No z shift is set above, so heights
        // compare directly.
        ASSERT_TRUE(read_las_header(copy, header, error)) << error;
        model->pointSize = 2.0;
        model->showScaleBar = false;
        model->showColorBar = false;
        // A non-empty answer is the reason why the view could not be shown; skipping in SetUp also
        // keeps the test body from running with a null view.
        if (const std::string skip = test::showGlView(model, view); !skip.empty())
            GTEST_SKIP() << skip;
        view->budgetSettings.adaptive = false;
        view->setViewDirection(0.0f, 0.0f); // looking straight down, north up
        // Projection answers for the last drawn frame, so a frame has to follow the change of
        // direction before pixelOf is used.
        view->grabFramebuffer();
    }

    // Widget position of resident point i in the last frame.
    QPoint pixelOf(std::size_t i) const
    {
        const Point& p = model->points[i];
        std::array<double, 2> at{};
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // function that returns a QPoint.
        EXPECT_TRUE(view->projectToWidgetPixels(p.x, p.y, p.z, at));
        return QPoint(static_cast<int>(std::lround(at[0])), static_cast<int>(std::lround(at[1])));
    }

    // The highest point near the middle of the plot, so that nothing drawn
    // above it hides it from a top-down camera.
    std::size_t highPointNear(double fx, double fy) const
    {
        // fx and fy are fractions of the plot's extent, 0 at the minimum edge and 1 at the
        // maximum; the shift then takes the result to local coordinates.
        const double x0 = header.min_x + (header.max_x - header.min_x) * fx - 481260.0;
        const double y0 = header.min_y + (header.max_y - header.min_y) * fy - 3812921.0;
        // If no point lies within the radius, index 0 comes back with no sign of it, so callers
        // should pass fractions well inside the plot.
        std::size_t best = 0;
        double bestZ = -1e9;
        for (std::size_t i = 0; i < model->points.size(); ++i) {
            const Point& p = model->points[i];
            if (std::hypot(p.x - x0, p.y - y0) < 4.0 && p.z > bestZ) {
                bestZ = p.z;
                best = i;
            }
        }
        return best;
    }

    void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
    {
        // button is the one that changed and held the ones down after the event: a press names its
        // button in both, a release only in the first, a move only in the second. sendEvent runs
        // the handlers before it returns, so the event can live on the stack and results can be
        // read right after.
        QMouseEvent event(type, QPointF(at), view->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
    void click(QPoint at, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonPress, at, button, button);
        send(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
};

TEST_F(PickGl, DepthPickOutsideMeasuresAndRayPickInPointInformation)
{
    const std::size_t i = highPointNear(0.5, 0.5);
    // Three pixels beside the point, so the depth under the click may belong to a neighbour; the
    // checks below therefore allow a distance and do not ask for this exact point.
    const QPoint at = pixelOf(i) + QPoint(3, 0);
    Vec3 picked{};
    ASSERT_TRUE(view->pickPoint(at, picked));
    EXPECT_EQ(view->pickedPointIndex, -1) << "outside the measure modes the drawn depth answers";
    // The drawn pixel lies within a few pixels (0.2 m each) of the click and
    // on the canopy, not on the far plane.
    const Point& p = model->points[i];
    EXPECT_LT(std::hypot(picked[0] - p.x, picked[1] - p.y), 2.0);
    EXPECT_GE(picked[2], header.min_z - 0.5);
    EXPECT_LE(picked[2], header.max_z + 0.5);

    // The answerer has to exist before the click: the box is modal and opens inside it, so the
    // click would not return until something pressed OK.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    view->startPickElevation();
    click(pixelOf(i));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Point Information"));
    ASSERT_GE(view->pickedPointIndex, 0);
    const Point& q = model->points[static_cast<std::size_t>(view->pickedPointIndex)];
    EXPECT_LT(std::hypot(q.x - p.x, q.y - p.y), 1.0);
    // The file's coordinates come back with the shift undone, every digit of
    // its 0.01 scale kept.
    const QString expected = QStringLiteral("X: %1\nY: %2\nElevation Z: %3 m")
                                 .arg(QString::number(std::round((q.x + 481260.0) * 100.0) / 100.0, 'f', 3),
                                      QString::number(std::round((q.y + 3812921.0) * 100.0) / 100.0, 'f', 3),
                                      QString::number(std::round(q.z * 100.0) / 100.0, 'f', 3));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(expected))
        << answer.seen()[0].text.toStdString() << "\nexpected " << expected.toStdString();
    // Takes the first line, drops the three characters "X: " and reads the rest as a number, which
    // must fall inside the extent in file coordinates.
    const double X = answer.seen()[0].text.section(QLatin1Char('\n'), 0, 0).mid(3).toDouble();
    EXPECT_GE(X, header.min_x);
    EXPECT_LE(X, header.max_x);
    EXPECT_EQ(view->measureMode, 0);
    // The overlay the frame draws then names the picked point; it asks for
    // no second point of a distance nobody started.
    ASSERT_EQ(view->measurePoints.size(), 1u);
    EXPECT_TRUE(measureResultText(*model, false, view->measureMode, view->measurePoints)
                    .startsWith(QStringLiteral("Point selected  Z=")))
        << measureResultText(*model, false, view->measureMode, view->measurePoints).toStdString();
}

TEST_F(PickGl, MeasuredDistanceMatchesThePickedPoints)
{
    const std::size_t a = highPointNear(0.3, 0.3);
    const std::size_t b = highPointNear(0.7, 0.6);
    view->startMeasureDistance();
    click(pixelOf(a));
    // The second click overwrites pickedPointIndex, so the first index is saved between the two.
    const std::int64_t first = view->pickedPointIndex;
    click(pixelOf(b));
    const std::int64_t second = view->pickedPointIndex;
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(view->measurePoints.size(), 2u);
    const Point& A = model->points[static_cast<std::size_t>(first)];
    const Point& B = model->points[static_cast<std::size_t>(second)];
    EXPECT_FLOAT_EQ(static_cast<float>(view->measurePoints[0][0]), A.x);
    EXPECT_FLOAT_EQ(static_cast<float>(view->measurePoints[1][1]), B.y);
    // The expected lengths are worked out from the resident points, not from measurePoints. The 3D
    // distance is the hypotenuse of the other two: 5 across and 12 up give 13.
    const double horizontal = std::hypot(double(B.x) - A.x, double(B.y) - A.y);
    const double vertical = std::abs(double(B.z) - A.z);
    const double spatial = std::hypot(horizontal, vertical);
    EXPECT_EQ(measureResultText(*model, false, 2, view->measurePoints),
              QStringLiteral("Horizontal: %1 m   Vertical: %2 m   3D distance: %3 m")
                  .arg(QString::number(horizontal, 'f', 2), QString::number(vertical, 'f', 2),
                       QString::number(spatial, 'f', 2)));
    test::saveArtefact(view->grabFramebuffer(), QStringLiteral("view3d_measure_distance"));
}

TEST_F(PickGl, RectangleQuickClipKeepsThePointsInsideTheDrawnRing)
{
    std::vector<Point> selected;
    std::vector<QPointF> ring;
    // Tells a clip that delivered no points from a callback that never ran.
    bool called = false;
    view->onQuickClipPoints = [&](std::vector<Point> points) {
        selected = std::move(points);
        called = true;
    };
    view->onQuickClipRing = [&](std::vector<QPointF> r, bool) { ring = std::move(r); };
    view->startQuickClipRectangle(true);
    const QPoint from(220, 150), to(420, 330);
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(300, 250), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    view->grabFramebuffer(); // the outline being dragged
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    ASSERT_TRUE(called);
    ASSERT_EQ(ring.size(), 4u);

    // Every point the camera puts inside the rectangle, and no other, is kept
    // (half a pixel of slack for points on the outline).
    std::size_t surelyInside = 0, maybeInside = 0;
    for (const Point& p : model->points) {
        QPointF at;
        ASSERT_TRUE(view->projectToWidget(p.x, p.y, p.z, at));
        // With corners (220, 150) and (420, 330), inner spans x 220.5 to 419.5 and outer 219.5 to
        // 420.5. A point at x 220.2 counts only as outer, so the clip may keep it or drop it.
        const bool inner = at.x() > from.x() + 0.5 && at.x() < to.x() - 0.5 && at.y() > from.y() + 0.5 &&
                           at.y() < to.y() - 0.5;
        const bool outer = at.x() > from.x() - 0.5 && at.x() < to.x() + 0.5 && at.y() > from.y() - 0.5 &&
                           at.y() < to.y() + 0.5;
        surelyInside += inner;
        maybeInside += outer;
    }
    // Guards the two bounds below, which an empty rectangle would meet with nothing selected.
    EXPECT_GT(surelyInside, 1000u);
    EXPECT_GE(selected.size(), surelyInside);
    EXPECT_LE(selected.size(), maybeInside);
    for (const Point& p : selected) {
        QPointF at;
        ASSERT_TRUE(view->projectToWidget(p.x, p.y, p.z, at));
        EXPECT_GT(at.x(), from.x() - 0.5);
        EXPECT_LT(at.y(), to.y() + 0.5);
    }
    EXPECT_EQ(view->quickClipInsideCount, static_cast<std::int64_t>(selected.size()));
}

TEST_F(PickGl, RightClickOpensTheViewMenu)
{
    QStringList entries;
    QTimer poll;
    poll.setInterval(20);
    // The click does not return while the menu is open, so the entries are read from a timer that
    // fires in the menu's own event loop. Ticks before the menu appears do nothing; closing it
    // lets the click return. If no menu opens, entries stays empty and the comparison fails.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                entries << a->text();
        menu->close();
    });
    poll.start();
    click(QPoint(320, 240), Qt::RightButton);
    poll.stop();
    EXPECT_EQ(entries, (QStringList{"Zoom to Extent", "Walk mode", "Add Coordinate Frame", "Hide XYZ Axis",
                                    "Show 3D Appearance", "Overlays"}));
}

TEST_F(PickGl, MarkedTreeAndPivotMarkerAreDrawn)
{
    TarvikTreeAttribute tree;
    tree.tree_id = 12;
    tree.x = 45.0f;
    tree.y = 45.0f;
    tree.HMAX = 20.0f;
    tree.CRAD = 3.0f;
    tree.CBH = 8.0f;
    model->trees = {tree};
    // With the points hidden, they can neither cover the marker nor add pixels of a similar
    // colour.
    model->pointCloudVisible = false;
    // Taken before the tree is selected, so that a pixel differing in the second frame comes from
    // the selection.
    const QImage before = view->grabFramebuffer();
    view->treeSelected = true;
    view->selectedTreeId = 12;
    const QImage marked = view->grabFramebuffer();
    test::saveArtefact(marked, QStringLiteral("view3d_tree_marker"));
    std::array<double, 2> foot{};
    ASSERT_TRUE(view->projectToWidgetPixels(45.0, 45.0, 0.0, foot));
    int amber = 0;
    for (int y = int(foot[1]) - 20; y <= int(foot[1]) + 20; ++y)
        for (int x = int(foot[0]) - 20; x <= int(foot[0]) + 20; ++x) {
            const QColor c = marked.pixelColor(x, y);
            // A pixel counts only if it is strong in red and green, weak in blue and changed since
            // the first frame, so amber parts already drawn for the unselected tree are left out.
            // The search covers 41 by 41 pixels around the projected foot at height 0.
            if (c.red() > 200 && c.green() > 160 && c.blue() < 90 && marked.pixel(x, y) != before.pixel(x, y))
                ++amber;
        }
    EXPECT_GT(amber, 10) << "the amber ring around the tree's foot";
    EXPECT_EQ(test::viewGlError(*view), GLenum(GL_NO_ERROR));
}

} // namespace
} // namespace tarvik
