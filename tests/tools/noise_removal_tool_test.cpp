// "Noise Removal" run through the tool frame on small synthetic clouds: which
// points become noise and how they are counted, the log line, the dialog's OK
// check, Cancel and Stop, and settings given in metres on a scaled and
// shifted load.

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <array>
#include <vector>

#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/gui/image_checks.h"
#include "support/gui/modal_answerer.h"
#include "tools/noise_removal_tool.h"
#include "tools/run_frame.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "views/map_view_state.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

struct NoiseFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    NoiseFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikRegisterPointCleaningToolBodies();
    }
    ~NoiseFixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // Source coordinates in metres, stored in the scene's local frame.
    void cloud(const std::vector<std::array<double, 3>>& source, double scale = 1.0, double shiftZ = 0.0)
    {
        scene().scale = scale;
        scene().shiftZ = shiftZ;
        scene().points.clear();
        for (const auto& s : source) {
            Point p;
            p.x = static_cast<float>(s[0] * scale);
            p.y = static_cast<float>(s[1] * scale);
            p.z = static_cast<float>((s[2] + shiftZ) * scale);
            p.classification = 2;
            scene().points.push_back(p);
        }
        scene().point_total = scene().points.size();
        scene().source_paths = {"/nonexistent/noise.laz"};
    }
    std::vector<int> classes() const
    {
        std::vector<int> out;
        for (const Point& p : window.sceneModel->points)
            out.push_back(p.classification);
        return out;
    }
    QStringList noiseLines() const { return log.filter(QStringLiteral("Noise Removal: classified")); }
    bool run(bool interactive) { return tarvikExecuteProcessingTool(window, QStringLiteral("Noise Removal"), interactive, false); }
};

// A 6 x 6 lattice of 0.5 m at elevation `z`, whose points all have neighbours.
std::vector<std::array<double, 3>> lattice(double z)
{
    std::vector<std::array<double, 3>> out;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            out.push_back({i * 0.5, j * 0.5, z});
    return out;
}

template <class T>
T* child(QWidget& w, const char* name)
{
    return w.findChild<T*>(QString::fromLatin1(name));
}

void pressOk(QWidget& dialog)
{
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

TEST(NoiseRemovalTool, DefaultsFlagPointsWithFewerThanTwoNeighboursWithinOneMetre)
{
    NoiseFixture f;
    auto source = lattice(10.0);
    // Three points in a line 1 m apart: the middle one has exactly two
    // neighbours at the radius and stays; the ends see only one.
    source.push_back({50.0, 0.0, 10.0});
    source.push_back({51.0, 0.0, 10.0});
    source.push_back({52.0, 0.0, 10.0});
    source.push_back({80.0, 80.0, 10.0}); // alone
    f.cloud(source);
    f.scene().groundMask.assign(source.size(), 1);
    f.scene().groundPointCount = source.size();

    ASSERT_TRUE(f.run(false));
    std::vector<int> expected(36, 2);
    expected.insert(expected.end(), {7, 2, 7, 7});
    EXPECT_EQ(f.classes(), expected);
    ASSERT_EQ(f.noiseLines().size(), 1);
    EXPECT_EQ(f.noiseLines().front(), QStringLiteral("Noise Removal: classified 3 point(s) as class 7 | spatial=3 | "
                                                     "below-threshold additions=0 | above-threshold additions=0 | "
                                                     "vertical domain=elevation Z"));
    EXPECT_TRUE(f.log.join('\n').contains(QStringLiteral("Noise removal complete")));
    // The ground-filter result is not touched by a class change.
    EXPECT_EQ(f.scene().groundPointCount, source.size());
    EXPECT_EQ(f.scene().groundMask, std::vector<std::uint8_t>(source.size(), 1));
}

// The classes change in place; the views must show the new ones, not the
// pictures and buffers they built before the run.
TEST(NoiseRemovalTool, ViewsShowTheNewClassesAfterTheRun)
{
    NoiseFixture f;
    auto source = lattice(10.0);
    source.push_back({8.0, 8.0, 10.0}); // alone
    f.cloud(source);
    f.scene().colorMode = 3; // classification
    f.scene().pointCloudVisible = true;
    TarvikMapCanvas* map = f.window.mapCanvas;
    map->resize(400, 300);
    map->view = MapViewState{4.0, 4.0, 0.05, 0.0, true};
    Point noise;
    noise.classification = 7;
    const QColor noiseColour = tarvikColorByMode(noise, 3, 0.0, 1.0, 0, false);
    EXPECT_EQ(test::countPixelsOfColour(map->grab().toImage(), noiseColour), 0);
    TarvikPointCloudView* view = f.window.cloudView;
    ASSERT_NE(view, nullptr);
    view->pointBufferReady = true; // as after the last frame
    view->pointsDirty = false;

    ASSERT_TRUE(f.run(false));
    ASSERT_EQ(f.classes().back(), 7);
    // The lone point is drawn in the noise class colour on the 2D map ...
    EXPECT_GT(test::countPixelsOfColour(map->grab().toImage(), noiseColour), 0);
    // ... and the 3D view uploads its points again at the next frame.
    EXPECT_FALSE(view->pointBufferReady);
    EXPECT_TRUE(view->pointsDirty);
}

TEST(NoiseRemovalTool, DialogThresholdsInMetresOnAScaledShiftedLoad)
{
    NoiseFixture f;
    auto source = lattice(110.0);
    source.push_back({1.0, 1.0, 109.5});                   // has neighbours, below 109.8
    source.push_back({30.0, 30.0, 150.0});                 // isolated and above: counts as isolated
    source.push_back({60.0, 60.0, 140.5});                 // a small cluster above 140
    source.push_back({60.0, 60.0, 140.6});
    source.push_back({60.0, 60.0, 140.7});
    f.cloud(source, 2.0, -100.0); // local z = (z - 100) x 2; the radius spans 2 local units

    test::ModalAnswerer answer;
    answer.then([](QWidget& w) {
        child<QCheckBox>(w, "NoiseMinimum")->setChecked(true);
        child<QDoubleSpinBox>(w, "NoiseMinimumValue")->setValue(109.8);
        child<QCheckBox>(w, "NoiseMaximum")->setChecked(true);
        child<QDoubleSpinBox>(w, "NoiseMaximumValue")->setValue(140.0);
        child<QSpinBox>(w, "NoiseClass")->setValue(18);
        pressOk(w);
    });
    ASSERT_TRUE(f.run(true));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Noise Removal Parameters"));
    std::vector<int> expected(36, 2);
    expected.insert(expected.end(), {18, 18, 18, 18, 18});
    EXPECT_EQ(f.classes(), expected);
    ASSERT_EQ(f.noiseLines().size(), 1);
    EXPECT_EQ(f.noiseLines().front(),
              QStringLiteral("Noise Removal: classified 5 point(s) as class 18 | spatial=1 | below-threshold "
                             "additions=1 | above-threshold additions=3 | vertical domain=elevation Z | min=109.8 m | "
                             "max=140 m"));
}

TEST(NoiseRemovalTool, HeightsAboveGroundCarryNoShift)
{
    std::vector<Point> points(4);
    const float heights[] = {-1.0f, 0.5f, 30.0f, 81.0f};
    for (int i = 0; i < 4; ++i) {
        points[i].x = static_cast<float>(i * 100); // far apart: all isolated if asked
        points[i].z = heights[i] * 2.0f;           // heights in a load of scale 2
    }
    NoiseFilterParams params;
    params.use_spatial = false;
    params.use_min_z = true;
    params.min_z = 0.0;
    params.use_max_z = true;
    params.max_z = 80.0;
    const NoiseRemovalCounts counts = tarvikClassifyNoise(points, params, {2.0, -500.0, true});
    EXPECT_EQ(counts.applied, 2u);
    EXPECT_EQ(counts.below, 1u);
    EXPECT_EQ(counts.above, 1u);
    EXPECT_EQ(counts.isolated, 0u);
    EXPECT_EQ(points[0].classification, 7);
    EXPECT_EQ(points[1].classification, 0);
    EXPECT_EQ(points[3].classification, 7);
    EXPECT_TRUE(tarvikNoiseRemovalLogLine(counts, params, true).contains(QStringLiteral("vertical domain=HAG | min=0 m")));

    // A radius below the cell floor still finds the neighbours within it.
    std::vector<Point> close(2);
    close[1].x = 0.01f;
    NoiseFilterParams tiny;
    tiny.radius = 0.02;
    tiny.min_neighbors = 1;
    EXPECT_EQ(tarvikClassifyNoise(close, tiny, {}).applied, 0u);
}

// After normalisation a point without a valid height keeps its elevation: a
// height threshold must not turn it into noise.
TEST(NoiseRemovalTool, PointsWithoutAValidHeightAreNotJudgedByHeightThresholds)
{
    PointCloud cloud;
    cloud.points.resize(3);
    const float z[] = {5.0f, 312.0f, 90.0f}; // a height, an elevation (height invalid), a height
    for (int i = 0; i < 3; ++i) {
        cloud.points[i].x = static_cast<float>(i * 100);
        cloud.points[i].z = z[i];
    }
    cloud.set_visibility_mask({1, 0, 1});
    NoiseFilterParams params;
    params.use_spatial = false;
    params.use_max_z = true;
    params.max_z = 80.0;
    const NoiseRemovalCounts counts =
        tarvikClassifyNoise(cloud.points, params, {1.0, 0.0, true, &cloud});
    EXPECT_EQ(counts.above, 1u);
    EXPECT_EQ(cloud.points[1].classification, 0);
    EXPECT_EQ(cloud.points[2].classification, 7);
}

TEST(NoiseRemovalTool, OkCheckWarnsAndKeepsTheDialogOpen)
{
    NoiseFixture f;
    f.cloud(lattice(10.0));
    QStringList warnings;
    bool disabledWithoutCriterion = false;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        auto* spatial = child<QCheckBox>(w, "NoiseSpatial");
        spatial->setChecked(false);
        disabledWithoutCriterion = !child<QDoubleSpinBox>(w, "NoiseRadius")->isEnabled() &&
                                   !child<QDoubleSpinBox>(w, "NoiseMinimumValue")->isEnabled();
        {
            // The warnings open while this handler runs; a second answerer
            // with its own timer closes them.
            test::ModalAnswerer inner;
            inner.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
            pressOk(w);
            EXPECT_TRUE(w.isVisible());
            child<QCheckBox>(w, "NoiseMinimum")->setChecked(true);
            child<QCheckBox>(w, "NoiseMaximum")->setChecked(true);
            child<QDoubleSpinBox>(w, "NoiseMinimumValue")->setValue(50.0);
            child<QDoubleSpinBox>(w, "NoiseMaximumValue")->setValue(50.0);
            pressOk(w);
            EXPECT_TRUE(w.isVisible());
            for (const auto& seen : inner.seen())
                warnings.append(seen.title + QLatin1Char('|') + seen.text);
        }
        child<QDoubleSpinBox>(w, "NoiseMinimumValue")->setValue(5.0);
        pressOk(w);
    });
    ASSERT_TRUE(f.run(true));
    EXPECT_TRUE(disabledWithoutCriterion);
    EXPECT_EQ(warnings, (QStringList{QStringLiteral("Noise Removal|Enable at least one noise criterion."),
                                     QStringLiteral("Noise Removal|Minimum threshold must be lower than maximum "
                                                    "threshold.")}));
    // Only the thresholds ran; the lattice lies between them.
    EXPECT_EQ(f.classes(), std::vector<int>(36, 2));
    ASSERT_EQ(f.noiseLines().size(), 1);
    EXPECT_TRUE(f.noiseLines().front().endsWith(QStringLiteral("| min=5 m | max=50 m")));
}

TEST(NoiseRemovalTool, CancelAndStopChangeNothing)
{
    NoiseFixture f;
    auto source = lattice(10.0);
    source.push_back({80.0, 80.0, 10.0});
    f.cloud(source);
    const std::vector<int> before = f.classes();

    {
        test::ModalAnswerer answer;
        answer.reject();
        EXPECT_FALSE(f.run(true));
        EXPECT_EQ(answer.seen().size(), 1u);
    }
    EXPECT_EQ(f.classes(), before);
    EXPECT_TRUE(f.noiseLines().isEmpty());
    EXPECT_FALSE(f.log.join('\n').contains(QStringLiteral("Noise removal failed")));

    // Stop raised before the search: the first progress report ends the run
    // before any class is written.
    {
        test::ModalAnswerer answer;
        answer.then([&f](QWidget& w) {
            f.window.stopRequested.store(true);
            pressOk(w);
        });
        EXPECT_FALSE(f.run(true));
    }
    EXPECT_EQ(f.classes(), before);
    EXPECT_TRUE(f.noiseLines().isEmpty());
    EXPECT_TRUE(f.log.contains(QStringLiteral("Noise Removal: processing stopped by user")));
}

TEST(NoiseRemovalTool, EmptyCloudFailsWithoutABox)
{
    NoiseFixture f;
    ToolRunContext run(f.window, QStringLiteral("Noise Removal"));
    f.window.runningToolName = run.tool;
    EXPECT_FALSE(tarvikRunNoiseRemovalBody(run, false, false));
    EXPECT_TRUE(f.log.join('\n').contains(QStringLiteral("Noise removal failed")));
}

} // namespace
} // namespace tarvik
