// The streamed display: the rectangle and budget of a refresh for the 2D map
// and the 3D view, the skip rule, the background read on the four real tiles
// and a whole refresh through the window, the tree ids painted from a tree
// list, and the per-file answers of the parallel .lax preparation.

#include <gtest/gtest.h>

#include <QAction>
#include <QFutureWatcher>
#include <QLabel>
#include <QTimer>

#include <filesystem>

#include "catalog/process_cancel.h"
#include "catalog/streaming_project_catalog.h"
#include "lod/prebuilt_point_lod.h"
#include "pointcloud/lax_index.h"
#include "scene/scene_model.h"
#include "support/bcts_tiles.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/parallel_lax_indexes.h"
#include "window/streamed_display.h"
#include "window/tree_id_painting.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// --- Rectangle and budget ---------------------------------------------------------------------

TEST(StreamedDisplayPlan, MapBudgetGrowsWithTheZoomAndRectangleIsCutToTheCollection) {
    const std::array<double, 4> collection{0, 0, 1000, 1000};
    StreamedRegionRequest r;
    // The whole collection in view: 0.57 x the display budget.
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({0, 0, 1000, 1000}, collection, false, 800, 600, 1.0, 2'500'000, r));
    EXPECT_EQ(r.main, (std::array<double, 4>{0, 0, 1000, 1000}));
    EXPECT_EQ(r.budget, 1'425'000u);
    // Deep zoom stops growing at 1.89 x (4,725,000, not 5,000,000).
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({500, 500, 510, 510}, collection, false, 800, 600, 1.0, 2'500'000, r));
    EXPECT_DOUBLE_EQ(r.main[0], 498.8); // 12 % on each side
    EXPECT_DOUBLE_EQ(r.main[2], 511.2);
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({500, 500, 505, 505}, collection, false, 800, 600, 1.0, 2'500'000, r));
    EXPECT_DOUBLE_EQ(r.main[0], 499.0); // at least 1.0
    EXPECT_EQ(r.budget, 4'725'000u);
    // Small display budgets stay above 250,000.
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({0, 0, 1000, 1000}, collection, false, 800, 600, 1.0, 100'000, r));
    EXPECT_EQ(r.budget, 250'000u);
    // Several sources or pyramids: 1.5 points per device pixel, within 1.5 M .. 6 M.
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({0, 0, 1000, 1000}, collection, true, 1000, 800, 2.0, 2'500'000, r));
    EXPECT_EQ(r.budget, 4'800'000u);
    ASSERT_TRUE(tarvikPlanStreamed2DRegion({0, 0, 1000, 1000}, collection, true, 100, 100, 1.0, 2'500'000, r));
    EXPECT_EQ(r.budget, 1'500'000u);
    // A view wholly outside the collection reads nothing.
    EXPECT_FALSE(tarvikPlanStreamed2DRegion({2000, 2000, 2100, 2100}, collection, false, 800, 600, 1.0, 2'500'000, r));
}

TEST(StreamedDisplayPlan, ThreeDUsesTheFootprintAndFocusWindowOfSeveralSources) {
    const std::array<double, 4> all{0, 0, 1000, 1000};
    const std::array<double, 4> focus{400, 400, 500, 500};
    // One source without pyramid: the whole union, up to the 3D threshold.
    StreamedRegionRequest one = tarvikPlanStreamed3DRegion(all, 20'000'000, 1, false, true, std::nullopt, focus,
                                                           2'500'000, true, 0);
    EXPECT_EQ(one.main, all);
    EXPECT_FALSE(one.hasSecond);
    EXPECT_EQ(one.budget, 15'000'000u);
    EXPECT_EQ(tarvikPlanStreamed3DRegion(all, 900'000, 1, false, true, std::nullopt, focus, 2'500'000, false, 500)
                  .budget,
              1'000'000u);
    // Several sources: the widened footprint, then the focus window as the main rectangle.
    const StreamedRegionRequest many = tarvikPlanStreamed3DRegion(
        all, 20'000'000, 4, false, true, std::array<double, 4>{100, 100, 700, 700}, focus, 2'500'000, true, 0);
    EXPECT_TRUE(many.hasSecond);
    EXPECT_EQ(many.second, (std::array<double, 4>{10, 10, 790, 790}));
    EXPECT_EQ(many.main, focus);
    EXPECT_EQ(many.budget, 2'500'000u);
    // A focus window covering a quarter or more of the footprint: one rectangle.
    const StreamedRegionRequest wide = tarvikPlanStreamed3DRegion(
        all, 20'000'000, 4, false, true, std::array<double, 4>{350, 350, 550, 550},
        std::array<double, 4>{300, 300, 500, 500}, 2'500'000, true, 0);
    EXPECT_FALSE(wide.hasSecond);
    // One source with a pyramid: 5,000,000.
    EXPECT_EQ(tarvikPlanStreamed3DRegion(all, 90'000'000, 1, true, true, std::nullopt, focus, 2'500'000, true, 0)
                  .budget,
              5'000'000u);
}

TEST(StreamedDisplayPlan, PanningInsideTheLastRegionAtTheSameLevelSkips) {
    StreamedViewState state;
    state.streamedExtent = {0, 0, 100, 100};
    state.streamedExtentValid = true;
    state.streamedRevision = 3;
    state.streamedZoomBucket = tarvikStreamedZoomBucket({0, 0, 100, 100});
    EXPECT_TRUE(tarvikStreamedRefreshSkips(state, {0, 0, 100, 100}, 3, false));
    EXPECT_TRUE(tarvikStreamedRefreshSkips(state, {1e-7, 0, 100 + 1e-7, 100}, 3, false));
    EXPECT_FALSE(tarvikStreamedRefreshSkips(state, {0, 0, 100, 100}, 4, false)); // data changed
    EXPECT_FALSE(tarvikStreamedRefreshSkips(state, {0, 0, 100, 100}, 3, true));  // nothing resident
    EXPECT_FALSE(tarvikStreamedRefreshSkips(state, {10, 10, 60, 60}, 3, false)); // zoomed in: new level
    EXPECT_FALSE(tarvikStreamedRefreshSkips(state, {50, 0, 150, 100}, 3, false)); // outside
    state.streamedExtentValid = false;
    EXPECT_FALSE(tarvikStreamedRefreshSkips(state, {0, 0, 100, 100}, 3, false));
}

// --- On the four real tiles ---------------------------------------------------------------------

using Tiles = test::BctsTiles;

TEST(StreamedDisplayRead, RegionOfTheFourTilesStaysInsideTheBudget) {
    Tiles tiles;
    if (tiles.paths.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    set_process_cancel_requested(false); // raised by windows of earlier tests
    const auto catalog = tiles.open();
    ASSERT_TRUE(catalog);
    for (const CatalogSource& s : catalog->sources)
        EXPECT_TRUE(s.has_spatial_index) << s.path; // through their .lax
    const CatalogBounds& b = catalog->local_bounds;

    StreamingTaskInputs in;
    in.catalog = catalog;
    in.selected = {0, 1, 2, 3};
    in.revision = 9;
    in.request.main = {b.min_x, b.min_y, b.max_x, b.max_y};
    in.request.budget = 1'000'000;
    in.topView = true;
    StreamingViewResult r = tarvikStreamVisibleRegion(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.points.size(), 500'000u);
    EXPECT_LE(r.points.size(), 1'000'000u);
    EXPECT_EQ(r.selectionRevision, 9u);
    EXPECT_EQ(r.catalog, catalog);
    EXPECT_TRUE(r.viewBased);
    EXPECT_FALSE(r.lod); // the map needs no level of detail
    std::vector<bool> seen(4, false);
    for (const Point& p : r.points) {
        ASSERT_LT(p.source_index, 4u);
        seen[p.source_index] = true;
        ASSERT_GE(p.x, b.min_x - 1.0);
        ASSERT_LE(p.x, b.max_x + 1.0);
    }
    EXPECT_EQ(seen, std::vector<bool>(4, true));

    // The 3D view with two sources selected gets a prebuilt level of detail.
    in.topView = false;
    in.selected = {1, 2};
    in.request.budget = 400'000;
    r = tarvikStreamVisibleRegion(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_LE(r.points.size(), 400'000u);
    EXPECT_GT(r.points.size(), 200'000u);
    ASSERT_TRUE(r.lod);
    EXPECT_TRUE(r.lod->matches(r.points.data(), r.points.size()));
    for (const Point& p : r.points)
        ASSERT_TRUE(p.source_index == 1 || p.source_index == 2);
}

TEST(StreamedDisplayWindow, RefreshStreamsTheCollectionAppliesItAndSkipsAnUnchangedView) {
    Tiles tiles;
    if (tiles.paths.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::ScopedHome home;
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    window.projectFolderPath = QString::fromStdString((tiles.dir.path() / "project").string());
    QtSceneModel& scene = *window.sceneModel;
    scene.catalog = tiles.open();
    ASSERT_TRUE(scene.catalog);
    scene.streaming = true;
    scene.pointCloudVisible = true;
    scene.point_total = scene.catalog->total_points;
    window.sourceDisplayFlags.assign(4, true);
    window.refreshFor3D = true;

    window.refreshStreamingView();
    EXPECT_TRUE(window.streamingRefreshRunning);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Streaming stable 3D display from 4 selected source file(s)..."));
    ASSERT_TRUE(test::processEventsUntil([&] { return !window.streamingRefreshRunning; }, 60000));
    EXPECT_FALSE(scene.points.empty());
    EXPECT_LE(scene.points.size(), 2'500'000u); // several sources, with a 3D view: 2.5 M
    EXPECT_TRUE(window.statusLabel->text().startsWith(QStringLiteral("Display: %1 / 2834350 points | Adaptive display")
                                                          .arg(scene.points.size())))
        << window.statusLabel->text().toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Adaptive display ready (3D)")).size(), 1);
    // The finished read keeps no second copy of the displayed points.
    ASSERT_TRUE(window.streamedView.tasks && window.streamedView.tasks->watcher);
    EXPECT_EQ(window.streamedView.tasks->watcher->future().resultCount(), 0);

    // The tiles' top surface is built once in the background and saved in
    // the project's cache; the next refresh is then asked for.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !log.filter(QStringLiteral("Display overview: the top surface of 4 tile(s)")).isEmpty(); },
        60000));
    EXPECT_TRUE(fs::exists(tiles.dir.path() / "project" / "Cache" / "display_top_surface.bin"));
    EXPECT_FALSE(scene.catalog->needs_display_index());
    test::processEventsUntil([&] { return !window.streamingRefreshRunning && !window.streamingRefreshTimer->isActive(); },
                             60000);

    // An unchanged 2D view after a 2D result reads nothing new.
    window.refreshFor3D = false;
    window.mapCanvas->resize(800, 600);
    window.streamedView.streamedExtentValid = false;
    window.mapCanvas->zoomToData(); // asks for a refresh of the map
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !window.streamingRefreshRunning && !window.streamingRefreshTimer->isActive(); }, 60000));
    ASSERT_TRUE(window.streamedView.streamedExtentValid);
    const std::size_t resident = scene.points.size();
    window.refreshStreamingView();
    EXPECT_FALSE(window.streamingRefreshRunning);
    EXPECT_EQ(scene.points.size(), resident);

    // With no source shown the resident points go and the layer is hidden.
    window.sourceDisplayFlags.assign(4, false);
    window.refreshStreamingView();
    EXPECT_TRUE(scene.points.empty());
    EXPECT_FALSE(scene.pointCloudVisible);

    // While a tool owns the resident points the refresh waits.
    scene.pointCloudVisible = true;
    window.sourceDisplayFlags.assign(4, true);
    window.stopAction->setEnabled(true);
    window.refreshStreamingView();
    EXPECT_FALSE(window.streamingRefreshRunning);
    EXPECT_TRUE(window.streamingRefreshDeferred);
    window.stopAction->setEnabled(false);
}

TEST(StreamedDisplayWindow, PyramidProgressStopsOnceAStopIsAsked) {
    set_process_cancel_requested(false); // raised by windows of earlier tests
    StreamedDisplayShared shared;
    EXPECT_TRUE(tarvikDisplayPyramidMayContinue(shared));
    set_process_cancel_requested(true);
    EXPECT_FALSE(tarvikDisplayPyramidMayContinue(shared));
    set_process_cancel_requested(false);
    shared.stopPyramidBuild = true;
    EXPECT_FALSE(tarvikDisplayPyramidMayContinue(shared));
    // The window's tasks raise the stop when they go, for a build that outlives them.
    auto tasks = std::make_shared<StreamedDisplayTasks>();
    const std::shared_ptr<StreamedDisplayShared> flags = tasks->shared;
    tasks.reset();
    EXPECT_TRUE(flags->stopPyramidBuild.load());
}

// --- Tree ids from the tree list ------------------------------------------------------------------

TarvikTreeAttribute tree(std::uint32_t id, float x, float y, float radius) {
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.x = x;
    t.y = y;
    t.CRAD = radius;
    return t;
}

Point at(float x, float y, float z, std::uint8_t cls = 1) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    p.tree_id = 77;
    return p;
}

TEST(TreeIdsFromTreeList, NearestCrownWinsAndGroundClassesKeepNone) {
    const std::vector<TarvikTreeAttribute> trees{tree(10, 0, 0, 2.0f), tree(20, 4, 0, 2.0f),
                                                 tree(30, 20, 20, 0.0f), tree(40, 40, 40, std::nanf(""))};
    const TreeIdGround flat = [](float, float, float& g) {
        g = 0.0f;
        return true;
    };
    struct Case {
        Point point;
        std::uint32_t id;
        const char* why;
    };
    const std::vector<Case> cases{
        {at(0.5f, 0, 10), 10, "inside the first crown"},
        {at(3.5f, 0, 10), 20, "nearer the second tree"},
        {at(2.0f, 0, 10), 10, "on both circles: the earlier tree"},
        {at(6.0f, 0, 10), 20, "exactly on the circle"},
        {at(6.1f, 0, 10), 0, "outside every crown"},
        {at(20.2f, 20, 10), 30, "radius 0 claims 0.25"},
        {at(40.0f, 40.2f, 10), 40, "NaN radius claims 0.25"},
        {at(20.3f, 20, 10), 0, "beyond 0.25"},
        {at(0.5f, 0, 10, 2), 0, "ground"},
        {at(0.5f, 0, 10, 7), 0, "low noise"},
        {at(0.5f, 0, 10, 9), 0, "water"},
        {at(0.5f, 0, 10, 18), 0, "high noise"},
        {at(0.5f, 0, 0.4f), 0, "less than half a unit above ground"},
    };
    std::vector<Point> points;
    for (const Case& c : cases)
        points.push_back(c.point);
    std::vector<std::uint32_t> ids;
    tarvikPaintTreeIds(points, ids, trees, flat, 0.5);
    ASSERT_EQ(ids.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(points[i].tree_id, cases[i].id) << cases[i].why;
        EXPECT_EQ(ids[i], cases[i].id) << cases[i].why;
    }

    // An empty list changes nothing.
    std::vector<std::uint32_t> untouched{5};
    std::vector<Point> one{at(0, 0, 10)};
    tarvikPaintTreeIds(one, untouched, {}, flat, 0.5);
    EXPECT_EQ(one[0].tree_id, 77u);
    EXPECT_EQ(untouched, std::vector<std::uint32_t>{5});
}

TEST(TreeIdsFromTreeList, WindowUsesTheDtmFileOrTheLocalMinima) {
    test::ScopedHome home;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.trees = {tree(5, 1, 1, 3.0f)};
    // No DTM anywhere: the lowest point of the 3 x 3 cell is the ground.
    scene.points = {at(1, 1, 100.0f), at(1.2f, 1, 100.3f), at(1.1f, 1.1f, 112.0f)};
    tarvikPaintTreeIdFromTreeList(window);
    EXPECT_EQ(scene.points[0].tree_id, 0u);
    EXPECT_EQ(scene.points[1].tree_id, 0u);
    EXPECT_EQ(scene.points[2].tree_id, 5u);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{0, 0, 5}));
    // Normalised heights: ground 0.
    scene.normalizedDisplay = true;
    tarvikPaintTreeIdFromTreeList(window);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{5, 5, 5}));
}

// Trees detected on some tiles of some sources claim only the points there:
// points of other sources, and of tiles no run processed, keep no id; the
// count the callers log is of the points that could take one.
TEST(TreeIdsFromTreeList, OnlyPointsOfTheTreeIdAreaTakeIds) {
    test::ScopedHome home;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.source_paths = {"/data/a.laz", "/data/b.laz"};
    // A tree on the border of two 10 m tiles; its crown reaches both.
    scene.trees = {tree(9, 10, 5, 3.0f)};
    scene.normalizedDisplay = true;
    const auto of = [](float x, std::uint32_t source) {
        Point p = at(x, 5, 10);
        p.source_index = source;
        return p;
    };
    scene.points = {of(9, 0), of(11, 0), of(9, 1)};
    // Everywhere while no area is set.
    EXPECT_EQ(tarvikPaintTreeIdFromTreeList(window), 3u);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{9, 9, 9}));
    // Source a, tile (0, 0) of a 2 x 1 grid processed.
    scene.treeIdArea.sources = {"/data/a.laz"};
    scene.treeIdArea.origin_x = 0;
    scene.treeIdArea.origin_y = 0;
    scene.treeIdArea.tile_size = 10;
    scene.treeIdArea.cols = 2;
    scene.treeIdArea.rows = 1;
    scene.treeIdArea.processed = {1, 0};
    EXPECT_EQ(tarvikPaintTreeIdFromTreeList(window), 1u);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{9, 0, 0}));
    EXPECT_EQ(scene.points[1].tree_id, 0u);
    EXPECT_EQ(scene.points[2].tree_id, 0u);
}

// The grid's corner is the collection's bounds in the local frame (a
// double), the points are floats: the southernmost point of the bcts tiles
// (local y -531.15, -531.15002 as a float) lies a float's rounding outside
// the grid and must still count as a point of its tile; a point a whole
// centimetre outside is none.
TEST(TreeIdsFromTreeList, PointsOnTheCollectionsEdgeBelongToTheEdgeTile) {
    test::ScopedHome home;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.source_paths = {"/data/a.laz"};
    scene.normalizedDisplay = true;
    const double minX = 885022.37 - 885125.625, minY = 629157.18 - 629688.33;
    scene.trees = {tree(4, static_cast<float>(minX + 2.0), static_cast<float>(minY + 2.0), 5.0f)};
    scene.treeIdArea.sources = {"/data/a.laz"};
    scene.treeIdArea.origin_x = minX;
    scene.treeIdArea.origin_y = minY;
    scene.treeIdArea.tile_size = 500;
    scene.treeIdArea.cols = 1;
    scene.treeIdArea.rows = 3;
    scene.treeIdArea.processed = {1, 1, 1};
    const float edgeX = static_cast<float>(minX), edgeY = static_cast<float>(minY);
    ASSERT_LT(static_cast<double>(edgeY), minY); // the case: rounded outside
    scene.points = {at(edgeX, edgeY, 3), at(edgeX + 1.0f, edgeY + 1.0f, 3),
                    at(edgeX, static_cast<float>(minY + 1500.0), 3), at(edgeX, edgeY - 0.01f, 3)};
    EXPECT_EQ(tarvikPaintTreeIdFromTreeList(window), 3u);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{4, 4, 0, 0}));
}

// --- Parallel .lax preparation ----------------------------------------------------------------------

TEST(ParallelLaxIndexes, JobProgressAndJobsAtOnce) {
    LaxIndexJob job;
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(tarvikLaxJobProgress(job, 0.4995, cancel));
    EXPECT_EQ(job.progressPermille.load(), 500); // half away from zero
    EXPECT_TRUE(tarvikLaxJobProgress(job, 1.7, cancel));
    EXPECT_EQ(job.progressPermille.load(), 1000);
    EXPECT_TRUE(tarvikLaxJobProgress(job, -0.2, cancel));
    EXPECT_EQ(job.progressPermille.load(), 0);
    cancel = true;
    EXPECT_FALSE(tarvikLaxJobProgress(job, 0.5, cancel));

    EXPECT_EQ(tarvikLaxJobsAtOnce(0, 8, 4), 3);
    EXPECT_EQ(tarvikLaxJobsAtOnce(0, 2, 16), 2);
    EXPECT_EQ(tarvikLaxJobsAtOnce(1, 8, 16), 1);
    EXPECT_EQ(tarvikLaxJobsAtOnce(0, 8, 1), 1);
}

TEST(ParallelLaxIndexes, BuildsTheMissingSidecarsAndNamesAFileThatIsNoLas) {
    const fs::path a = test::shared_data_file("MixedConifer.laz");
    const fs::path b = test::shared_data_file("Topography.laz");
    if (a.empty() || b.empty())
        GTEST_SKIP() << "sample data not found (../shared/data is absent)";
    test::ScopedHome home;
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const fs::path& p : {a, b}) {
        fs::copy_file(p, dir.path() / p.filename());
        paths.push_back(dir.path() / p.filename());
    }
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    QString error;
    int built = -1;
    EXPECT_TRUE(tarvikEnsureLaxIndexesParallel(window, {}, nullptr, &error, &built, 0));
    EXPECT_EQ(built, 0);
    ASSERT_TRUE(tarvikEnsureLaxIndexesParallel(window, paths, nullptr, &error, &built, 2)) << error.toStdString();
    EXPECT_EQ(built, 2);
    for (const fs::path& p : paths)
        EXPECT_TRUE(check_lax_sidecar(p)) << p;
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Spatial indexes (.lax): 2 of 2 built in ")));
    EXPECT_TRUE(log.last().endsWith(QStringLiteral(" s, 2 at a time")));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Building .lax indexes: 2/2"));

    test::write_text_file(dir.path() / "broken.laz", "not a point cloud");
    paths.push_back(dir.path() / "broken.laz");
    EXPECT_FALSE(tarvikEnsureLaxIndexesParallel(window, paths, nullptr, &error, &built, 0));
    EXPECT_EQ(built, 2);
    EXPECT_TRUE(error.startsWith(QStringLiteral("broken.laz: "))) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1Char('\n')));
}

} // namespace
} // namespace tarvik
