// Walk mode on a view that is never shown: the physics check, the keys, stems
// and the ground's edge, placing the forester, leaving walk mode, the DTM
// sample and the context menu's walk views. No frame is drawn: the tests
// drive walkStep with fixed time steps as the built-in check does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_interpolation.h"
#include "view3d/point_cloud_view.h"
#include "view3d/walk_mode.h"

namespace tarvik {
namespace {

// A flat DTM of 40 x 40 one-metre cells at 50 m over [0, 40] x [0, 40].
void flatDtm(QtSceneModel& model, float z = 50.0f)
{
    DTMGrid& g = model.dtm;
    g.cols = g.rows = 40;
    g.cell_size = 1.0f;
    g.origin_x = g.origin_y = 0.0f;
    g.values.assign(40 * 40, z);
    g.valid.assign(40 * 40, 1);
    g.min_value = g.max_value = z;
}

struct WalkView : ::testing::Test {
    test::ScopedHome home;
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;
    std::vector<bool> walkCalls;
    std::vector<double> heightCalls;

    void SetUp() override
    {
        for (int i = 0; i <= 4; ++i) {
            Point p;
            p.x = p.y = static_cast<float>(10 * i);
            p.z = 50.0f;
            model->points.push_back(p);
        }
        model->extent = {0.0, 0.0, 50.0, 40.0, 40.0, 50.0};
        flatDtm(*model);
        view = std::make_unique<TarvikPointCloudView>(model, nullptr);
        // Other tests of this program may have stored another speed.
        view->walkSpeedMps = 1.6;
        view->onWalkModeChanged = [this](bool on) { walkCalls.push_back(on); };
        view->onForesterHeightChanged = [this](double h) { heightCalls.push_back(h); };
    }

    // The forester on the ground at (x, y) facing north, first person, no
    // key held and the walk timer at rest.
    void standAt(double x, double y)
    {
        ASSERT_TRUE(view->placeForesterAt(x, y, 0.0));
        view->setWalkView(0);
        view->walkTimer->stop();
        view->heldWalkKeys.clear();
    }
};

TEST_F(WalkView, PhysicsCheckPassesAndRestoresTheScene)
{
    QString text = QStringLiteral("untouched");
    EXPECT_TRUE(view->runWalkPhysicsCheck(&text)) << text.toStdString();
    EXPECT_EQ(text, QStringLiteral("untouched"));
    EXPECT_EQ(model->points.size(), 5u);
    EXPECT_EQ(model->dtm.cols, 40);
    EXPECT_FLOAT_EQ(model->dtm.values.front(), 50.0f);
    EXPECT_EQ(view->walkBody, 1);
    EXPECT_EQ(view->walkSkinTone, 2);
    // The two step rates give the same jump: about 0.585 s.
    const double T = 2.0 * std::sqrt(2.0 * 9.81 * 0.42) / 9.81;
    EXPECT_NEAR(view->jumpAirTime(1.0 / 60.0), T, 0.15);
    EXPECT_NEAR(view->jumpAirTime(0.2), T, 0.15);

    // A speed the check must refuse: a walk that ignores the setting.
    view->walkSpeedMps = 1.6;
    view->runFactor = 1.0;
    EXPECT_FALSE(view->runWalkPhysicsCheck(&text));
    EXPECT_EQ(text, QStringLiteral("Shift no longer runs faster than a walk."));
    EXPECT_EQ(model->points.size(), 5u);
}

TEST_F(WalkView, StepsCoverTheSpeedWhateverTheFrameRate)
{
    standAt(20.0, 5.0);
    view->heldWalkKeys = {Qt::Key_W};
    const struct { int steps; double dt; } rates[] = {{60, 1.0 / 60.0}, {5, 0.2}};
    for (const auto& r : rates) {
        standAt(20.0, 5.0);
        view->heldWalkKeys = {Qt::Key_W};
        for (int k = 0; k < r.steps; ++k)
            view->walkStep(r.dt);
        EXPECT_NEAR(view->foresterY - 5.0, 1.6, 1e-9) << r.steps;
        EXPECT_NEAR(view->foresterX, 20.0, 1e-9);
        EXPECT_NEAR(view->foresterEyeZ, 51.7, 1e-4) << "the eyes follow the ground";
    }
}

TEST_F(WalkView, KeysMoveJumpRaiseAndLeave)
{
    standAt(20.0, 5.0);
    // W and S cancel: the forester stands.
    QTest::keyPress(view.get(), Qt::Key_W);
    QTest::keyPress(view.get(), Qt::Key_S);
    view->walkTimer->stop();
    const double y0 = view->foresterY;
    view->walkStep(0.5);
    EXPECT_DOUBLE_EQ(view->foresterY, y0);
    EXPECT_FALSE(view->walkMoving);
    QTest::keyRelease(view.get(), Qt::Key_S);
    // W and D: diagonal at the normal speed.
    QTest::keyPress(view.get(), Qt::Key_D);
    view->walkTimer->stop();
    double x0 = view->foresterX, y1 = view->foresterY;
    view->walkStep(0.5);
    EXPECT_NEAR(std::hypot(view->foresterX - x0, view->foresterY - y1), 0.8, 1e-9);
    EXPECT_NEAR(view->foresterHeadingDeg, 45.0, 1e-9);
    QTest::keyRelease(view.get(), Qt::Key_D);
    QTest::keyRelease(view.get(), Qt::Key_W);
    EXPECT_TRUE(view->heldWalkKeys.empty());

    // Shift runs 2.3 times as fast.
    QTest::keyPress(view.get(), Qt::Key_W, Qt::ShiftModifier);
    view->walkTimer->stop();
    y1 = view->foresterY;
    view->walkStep(0.5);
    EXPECT_NEAR(view->foresterY - y1, 0.8 * 2.3, 1e-9);
    // A focus loss releases the keys.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(view.get(), &out);
    EXPECT_TRUE(view->heldWalkKeys.empty());
    EXPECT_FALSE(view->walkMoving);

    // Space jumps once; a second Space in the air does nothing.
    QTest::keyPress(view.get(), Qt::Key_Space);
    view->walkTimer->stop();
    EXPECT_TRUE(view->airborne);
    const double vs = view->verticalSpeed;
    QTest::keyPress(view.get(), Qt::Key_Space);
    view->walkTimer->stop();
    EXPECT_DOUBLE_EQ(view->verticalSpeed, vs);
    for (int k = 0; k < 100 && view->airborne; ++k)
        view->walkStep(1.0 / 60.0);
    EXPECT_FALSE(view->airborne);
    EXPECT_NEAR(view->foresterEyeZ, view->groundEyeZ, 1e-12);

    // Page Up 700 times stops at 300 m; Home returns to 0.
    for (int k = 0; k < 700; ++k)
        QTest::keyClick(view.get(), Qt::Key_PageUp);
    view->walkTimer->stop();
    EXPECT_DOUBLE_EQ(view->foresterHeightOffset, 300.0);
    EXPECT_DOUBLE_EQ(heightCalls.back(), 300.0);
    view->walkStep(0.016);
    EXPECT_NEAR(view->foresterEyeZ, 351.7, 1e-9);
    QTest::keyClick(view.get(), Qt::Key_Home);
    view->walkTimer->stop();
    EXPECT_DOUBLE_EQ(view->foresterHeightOffset, 0.0);
    EXPECT_DOUBLE_EQ(heightCalls.back(), 0.0);

    // Escape leaves walk mode: pivot at the forester's eyes, zoom at least 0.4.
    view->walkStep(0.016);
    const double fx = view->foresterX, fy = view->foresterY, fz = view->foresterEyeZ;
    view->camera.zoom = 0.01f;
    walkCalls.clear();
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_FALSE(view->walkMode);
    EXPECT_EQ(walkCalls, std::vector<bool>{false});
    EXPECT_GE(view->camera.zoom, 0.4f);
    EXPECT_EQ(view->camera.pivot, (Vec3{fx, fy, fz}));
    EXPECT_FALSE(view->walkTimer->isActive());
}

TEST_F(WalkView, StemsStopAndTheGroundsEdgeRefuses)
{
    // One tree with a 0.2 m stem at (20, 20).
    model->virtualForestVisible = true;
    TarvikTreeAttribute tree;
    tree.tree_id = 1;
    tree.x = tree.y = 20.0f;
    tree.HMAX = 20.0f;
    tree.CRAD = 3.0f;
    model->trees = {tree};
    standAt(20.0, 15.0);
    const std::vector<TreePickTarget> targets = view->treePickTargets(0);
    ASSERT_EQ(targets.size(), 1u);
    const double radius = targets.front().trunkRadius;
    view->heldWalkKeys = {Qt::Key_W};
    for (int k = 0; k < 300; ++k)
        view->walkStep(1.0 / 60.0);
    EXPECT_NEAR(view->foresterX, 20.0, 1e-9);
    EXPECT_LE(20.0 - view->foresterY, radius + 0.3 + 0.03);
    EXPECT_GE(20.0 - view->foresterY, radius + 0.3);
    EXPECT_FALSE(view->walkMoving);

    // Walking diagonally against it slides along one axis and gets past it.
    standAt(19.6, 19.0);
    view->camera.yawDeg = 45.0f;
    view->heldWalkKeys = {Qt::Key_W};
    double closest = 1e9;
    for (int k = 0; k < 120; ++k) {
        view->walkStep(1.0 / 60.0);
        closest = std::min(closest, std::hypot(view->foresterX - 20.0, view->foresterY - 20.0));
    }
    EXPECT_GE(closest, radius + 0.3);
    EXPECT_GT(view->foresterX, 21.0);
    EXPECT_GT(view->foresterY, 20.0);

    // The ground ends a little north of y = 40: the forester stops at its edge.
    standAt(5.0, 38.0);
    view->camera.yawDeg = 0.0f;
    view->heldWalkKeys = {Qt::Key_W};
    for (int k = 0; k < 600; ++k)
        view->walkStep(1.0 / 60.0);
    double z = 0.0;
    EXPECT_TRUE(model->groundElevationAt(view->foresterX, view->foresterY, z));
    EXPECT_FALSE(model->groundElevationAt(view->foresterX, view->foresterY + 1.6 / 60.0, z));
    EXPECT_LT(view->foresterY, 50.0);
    EXPECT_FALSE(view->walkMoving);
}

TEST_F(WalkView, PlacingNeedsAnElevation)
{
    model->dtm = DTMGrid{};
    model->points.clear();
    model->pointGroundSurface = GroundSurfaceGrid{};
    view->camera.pivot = {1.0, 2.0, 3.0};
    EXPECT_FALSE(view->placeForesterAt(500.0, 500.0, 30.0));
    EXPECT_FALSE(view->walkMode);
    EXPECT_FALSE(view->foresterPlaced);
    EXPECT_EQ(view->camera.pivot, (Vec3{1.0, 2.0, 3.0}));
    EXPECT_TRUE(walkCalls.empty());
}

TEST_F(WalkView, PlacingStandsTheForesterAndTheChaseCameraFollows)
{
    ASSERT_TRUE(view->placeForesterAt(10.0, 10.0, 370.0));
    EXPECT_EQ(walkCalls, std::vector<bool>{true});
    EXPECT_TRUE(view->foresterPlaced);
    EXPECT_DOUBLE_EQ(view->foresterHeadingDeg, 10.0);
    EXPECT_DOUBLE_EQ(view->foresterEyeZ, 51.7);
    EXPECT_EQ(view->walkView, 1);
    EXPECT_TRUE(view->chaseValid);
    // The chase camera stands 5.5 m behind the forester at chest height + 0.5 m.
    const double psi = 10.0 * M_PI / 180.0;
    EXPECT_NEAR(view->chaseEye[0], 10.0 - 5.5 * std::sin(psi), 1e-9);
    EXPECT_NEAR(view->chaseEye[1], 10.0 - 5.5 * std::cos(psi), 1e-9);
    EXPECT_NEAR(view->chaseEye[2], 52.2, 1e-9);
    double x = 0, y = 0, eye = 0, heading = 0;
    EXPECT_TRUE(view->walkState(x, y, eye, heading));
    EXPECT_DOUBLE_EQ(x, 10.0);

    // The wheel brings the chase camera closer, by 0.86 a step, to 2.5 m at most.
    QWheelEvent wheel(QPointF(50, 50), view->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.get(), &wheel);
    EXPECT_NEAR(view->thirdPersonDistance, 5.5 * 0.86, 1e-9);
    EXPECT_NEAR(std::hypot(view->chaseEye[0] - 10.0, view->chaseEye[1] - 10.0), 5.5 * 0.86, 1e-9);
    for (int k = 0; k < 20; ++k)
        QApplication::sendEvent(view.get(), &wheel);
    EXPECT_DOUBLE_EQ(view->thirdPersonDistance, 2.5);

    // Inside the dead zone the camera stays; beyond it the camera follows.
    view->walkTimer->stop();
    view->heldWalkKeys = {Qt::Key_W};
    view->camera.yawDeg = 0.0f;
    view->placeChaseCamera();
    const Vec3 target = view->chaseTarget;
    view->walkStep(0.5);
    EXPECT_EQ(view->chaseTarget, target);
    for (int k = 0; k < 10; ++k)
        view->walkStep(0.5);
    EXPECT_GT(view->chaseTarget[1], target[1] + 2.0);
    EXPECT_LE(view->foresterY - view->chaseTarget[1], 5.0 + 1e-9);
}

TEST_F(WalkView, EnteringStandsTheForesterOnTheGround)
{
    // With a DTM: on the DTM below the pivot, whatever the pivot's height.
    view->camera.pivot = {20.0, 20.0, 75.0};
    view->camera.pivotValid = true;
    view->setWalkMode(true);
    EXPECT_NEAR(view->foresterEyeZ, 51.7, 1e-4);
    EXPECT_DOUBLE_EQ(view->camera.pitchDeg, -14.0);
    view->setWalkMode(false);
    // Without one: on the ground the points give, not at the pivot's height.
    model->dtm = DTMGrid{};
    view->camera.pivot = {20.0, 20.0, 75.0};
    view->setWalkMode(true);
    EXPECT_NEAR(view->foresterEyeZ, 51.7, 1e-4);
    EXPECT_TRUE(view->foresterPlaced);
    EXPECT_TRUE(walkCalls.empty()) << "setWalkMode fires no callback";
}

TEST_F(WalkView, NearPointsAndTheWalkPointSize)
{
    standAt(0.0, 0.0);
    std::vector<std::uint32_t> near;
    view->walkNearPointIndices(near);
    // Points (0,0) .. (40,40) on the diagonal: within 40 m are the first three.
    EXPECT_EQ(near, (std::vector<std::uint32_t>{0, 1, 2}));
    // A move of 5 m or less keeps the list; more rebuilds it.
    view->foresterX = view->foresterY = 3.5;
    view->walkNearPointIndices(near);
    EXPECT_EQ(near.size(), 3u);
    view->foresterX = view->foresterY = 20.0;
    view->walkNearPointIndices(near);
    EXPECT_EQ(near.size(), 5u);

    // 5 points over 40 x 40 m: spacing min(sqrt(1600 / 5), 1) = 1 m.
    view->resize(400, 300);
    const double expected = 1.0 / std::tan(M_PI / 8.0) * 1.0 * 0.33 / 50.0 * 0.5 * 300.0;
    EXPECT_NEAR(view->walkPointSize(50.0), expected, 1e-4);
    EXPECT_EQ(view->walkPointSize(0.0), 0.0f);
    model->points.clear();
    EXPECT_EQ(view->walkPointSize(50.0), 0.0f);
}

// Walking over the terrain model of a real delivery: a stand on flat ground
// and a tile on a slope. Holding W for 30 s the eyes stay 1.7 m above the
// DTM the terrain engine built from the file's own ground class.
TEST(WalkRealTerrain, EyesStayAboveTheGroundOfARealDtm)
{
    const struct {
        const char* file;
        double shiftX, shiftY; // a local frame near the data keeps float precision
        double minimumClimb;   // metres of elevation the walk must cover
    } cases[] = {{"MixedConifer.laz", -481260.0, -3812921.0, 0.0}, {"bcts/bcts_1.laz", -885000.0, -629150.0, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = test::shared_data_file(c.file);
        if (path.empty()) {
            std::cout << "skipped " << c.file << ": not in the shared data folder\n";
            continue;
        }
        test::ScopedHome home;
        auto model = std::make_shared<QtSceneModel>();
        std::string error;
        PointCloudLoadTransform transform;
        transform.shift_x = c.shiftX;
        transform.shift_y = c.shiftY;
        ASSERT_TRUE(model->load(path, 100'000'000, transform, error)) << error;
        std::vector<std::uint8_t> ground(model->points.size());
        for (std::size_t i = 0; i < ground.size(); ++i)
            ground[i] = model->points[i].classification == 2;
        DTMParams params;
        params.resolution = 1.0f;
        model->dtm = build_dtm(model->points, ground, params, {});
        ASSERT_TRUE(model->dtm.usable());

        TarvikPointCloudView view(model, nullptr);
        view.walkSpeedMps = 1.6;
        const DTMGrid& g = model->dtm;
        // From the south-west quarter towards the north-east, inside the grid.
        const double x0 = g.origin_x + 0.3 * g.cols * g.cell_size;
        const double y0 = g.origin_y + 0.3 * g.rows * g.cell_size;
        ASSERT_TRUE(view.placeForesterAt(x0, y0, 45.0));
        view.setWalkView(0);
        view.walkTimer->stop();
        view.heldWalkKeys = {Qt::Key_W};
        double lowest = view.foresterEyeZ, highest = view.foresterEyeZ;
        for (int step = 0; step < 120; ++step) {
            view.walkStep(0.25);
            bool ok = false;
            const double groundZ = g.sample_bilinear(static_cast<float>(view.foresterX),
                                                     static_cast<float>(view.foresterY), &ok);
            ASSERT_TRUE(ok) << "step " << step;
            ASSERT_NEAR(view.foresterEyeZ - groundZ, 1.7, 0.05) << "step " << step;
            lowest = std::min(lowest, view.foresterEyeZ);
            highest = std::max(highest, view.foresterEyeZ);
        }
        EXPECT_NEAR(std::hypot(view.foresterX - x0, view.foresterY - y0), 120 * 0.25 * 1.6, 0.5)
            << "stems may stop the walker, not here";
        EXPECT_GE(highest - lowest, c.minimumClimb);
    }
}

TEST_F(WalkView, SampleDtmBilinearUsesTheValidCellsOnly)
{
    DTMGrid g;
    g.cols = g.rows = 2;
    g.cell_size = 2.0f;
    g.values = {0.0f, 4.0f, 8.0f, 12.0f};
    g.valid = {1, 1, 1, 1};
    double z = 0.0;
    ASSERT_TRUE(tarvikSampleDtmBilinear(g, 2.0, 2.0, z));
    EXPECT_DOUBLE_EQ(z, 6.0);
    // At the grid's edge only the cells inside count, renormalised.
    ASSERT_TRUE(tarvikSampleDtmBilinear(g, 0.0, 1.0, z));
    EXPECT_DOUBLE_EQ(z, 0.0);
    g.valid = {0, 1, 1, 1};
    ASSERT_TRUE(tarvikSampleDtmBilinear(g, 2.0, 2.0, z));
    EXPECT_DOUBLE_EQ(z, 8.0);
    g.valid = {0, 0, 0, 0};
    EXPECT_FALSE(tarvikSampleDtmBilinear(g, 2.0, 2.0, z));
    g.cell_size = 0.0f;
    g.valid = {1, 1, 1, 1};
    EXPECT_FALSE(tarvikSampleDtmBilinear(g, 2.0, 2.0, z));
}

TEST_F(WalkView, ContextMenuSwitchesTheWalkView)
{
    QMenu menu;
    view->populateContextMenu(menu);
    QMenu* walk = nullptr;
    for (QAction* a : menu.actions())
        if (a->text() == QStringLiteral("Walk mode"))
            walk = a->menu();
    ASSERT_NE(walk, nullptr);
    QAction* first = nullptr;
    QAction* third = nullptr;
    for (QAction* a : walk->actions()) {
        if (a->text() == QStringLiteral("First person"))
            first = a;
        if (a->text() == QString::fromUtf8("Third person \u2014 show forester"))
            third = a;
    }
    ASSERT_NE(first, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_FALSE(first->isChecked());
    EXPECT_TRUE(third->isChecked());
    first->trigger();
    EXPECT_TRUE(view->walkMode);
    EXPECT_EQ(view->walkView, 0);
    EXPECT_FALSE(view->chaseValid);
    EXPECT_EQ(walkCalls, std::vector<bool>{true});
    EXPECT_EQ(view->camera.pivot, (Vec3{view->foresterX, view->foresterY, view->foresterEyeZ}));
}

} // namespace
} // namespace tarvik
