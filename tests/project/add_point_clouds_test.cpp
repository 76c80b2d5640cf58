// Adding point clouds to an open project and registering generated tiles: the
// vertical-domain decision on hand-made points, then the whole add and the
// tile registration on copies of the real sample files.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "pointcloud/point_cloud.h"
#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window_test_support.h"
#include "terrain/dtm_grid.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;


DTMGrid flatDtm(float height) {
    DTMGrid dtm;
    dtm.cols = 10;
    dtm.rows = 10;
    dtm.origin_x = 0.0f;
    dtm.origin_y = 0.0f;
    dtm.cell_size = 1.0f;
    dtm.values.assign(100, height);
    dtm.valid.assign(100, 1);
    dtm.min_value = dtm.max_value = height;
    return dtm;
}

std::vector<Point> column(float z0, float z1, int n) {
    std::vector<Point> points(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        points[static_cast<std::size_t>(i)].x = 5.0f;
        points[static_cast<std::size_t>(i)].y = 5.0f;
        points[static_cast<std::size_t>(i)].z = z0 + (z1 - z0) * static_cast<float>(i) / static_cast<float>(n - 1);
    }
    return points;
}

// --- Decisions without a window --------------------------------------------------------------

TEST(AddPointCloudRules, FifthPercentileMagnitude) {
    EXPECT_EQ(tarvikFifthPercentileMagnitude({-5.0f, 1.0f, 2.0f}), 5.0f);
    EXPECT_TRUE(std::isinf(tarvikFifthPercentileMagnitude({})));
    std::vector<float> forty;
    for (int i = 40; i >= 1; --i)
        forty.push_back(static_cast<float>(-i));
    // Index 40 / 20 = 2 of the ascending order: -38.
    EXPECT_EQ(tarvikFifthPercentileMagnitude(forty), 38.0f);
}

TEST(AddPointCloudRules, AddedFilesReadEveryColumnInTheCloudsFrame) {
    PointCloudLoadTransform cloud;
    cloud.shift_x = -500000.0;
    cloud.shift_y = -4000000.0;
    cloud.shift_z = -100.0;
    cloud.scale = 2.0;
    cloud.force8bit = true;
    cloud.import_rgb = false;
    cloud.fields = 3;
    cloud.rgb_channels = 1;
    cloud.import_all_extra_bytes = false;
    cloud.extra_byte_names = {"treeID"};
    const PointCloudLoadTransform t = tarvikAddedFilesTransform(cloud);
    EXPECT_EQ(t.shift_x, -500000.0);
    EXPECT_EQ(t.shift_y, -4000000.0);
    EXPECT_EQ(t.shift_z, -100.0);
    EXPECT_EQ(t.scale, 2.0);
    EXPECT_TRUE(t.force8bit);
    EXPECT_TRUE(t.import_rgb && t.import_classification && t.import_intensity && t.import_all_extra_bytes);
    EXPECT_EQ(t.rgb_channels, 7);
    EXPECT_EQ(t.fields, 8191u);
    EXPECT_TRUE(t.extra_byte_names.empty());
}

TEST(AddPointCloudRules, HeightAboveGroundSceneTellsHeightsFromElevations) {
    const DTMGrid dtm = flatDtm(100.0f);
    // Elevations 100 .. 130 over a 100 m DTM are normalised.
    std::vector<Point> elevations = column(100.0f, 130.0f, 40);
    AddedPointValues e = tarvikPrepareAddedPoints(elevations, dtm, true, 1.0, 0.0);
    EXPECT_FALSE(e.heights);
    EXPECT_FLOAT_EQ(elevations.back().z, 30.0f);
    EXPECT_FLOAT_EQ(e.elevations.back(), 130.0f);
    EXPECT_FLOAT_EQ(e.ground.front(), 100.0f);

    // Heights 0 .. 30 stay heights and get elevations from the DTM.
    std::vector<Point> heights = column(0.0f, 30.0f, 40);
    AddedPointValues h = tarvikPrepareAddedPoints(heights, dtm, true, 1.0, 0.0);
    EXPECT_TRUE(h.heights);
    EXPECT_FLOAT_EQ(heights.back().z, 30.0f);
    EXPECT_FLOAT_EQ(h.elevations.back(), 130.0f);

    // A point far off the DTM keeps its z and is flagged invalid.
    std::vector<Point> outside = column(100.0f, 130.0f, 40);
    outside[3].x = outside[3].y = 1.0e6f;
    const float kept = outside[3].z;
    AddedPointValues o = tarvikPrepareAddedPoints(outside, dtm, true, 1.0, 0.0);
    EXPECT_EQ(o.valid[3], 0);
    EXPECT_TRUE(std::isnan(o.ground[3]));
    EXPECT_FLOAT_EQ(outside[3].z, kept);
    EXPECT_EQ(o.valid[4], 1);

    // Outside a HAG scene z stays and the ground is sampled where the DTM is.
    std::vector<Point> plain = column(100.0f, 130.0f, 5);
    AddedPointValues p = tarvikPrepareAddedPoints(plain, dtm, false, 1.0, 0.0);
    EXPECT_FLOAT_EQ(plain.back().z, 130.0f);
    EXPECT_FLOAT_EQ(p.ground.back(), 100.0f);
    std::vector<Point> noDtm = column(100.0f, 130.0f, 5);
    AddedPointValues n = tarvikPrepareAddedPoints(noDtm, DTMGrid{}, false, 1.0, 0.0);
    EXPECT_TRUE(std::isnan(n.ground.front()));
}

// --- Adding files to the open project -----------------------------------------------------------

TEST(AddPointClouds, AddsFilesAsOptInLayersWithoutMovingTheView) {
    test::TempDir dir;
    const QStringList paths =
        test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "a.laz"}, {"MixedConifer.las", "b.las"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    tarvikInstallPointCloudOpenCommands(w.window);
    ASSERT_TRUE(w.window.addPointCloudPathsHook);
    // Nothing loaded yet: the add is an open.
    ASSERT_TRUE(w.window.addPointCloudPathsHook({paths[0]}, QString(), true));
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_EQ(scene.source_paths.size(), 1u);
    ASSERT_TRUE(scene.worldOffsetValid);
    const std::size_t before = scene.points.size();
    const double shiftX = scene.shiftX;
    w.window.mapCanvas->zoomToExtent(scene.extent[0], scene.extent[1], scene.extent[0] + 10.0, scene.extent[1] + 10.0);
    const std::array<double, 4> view = w.window.mapCanvas->visibleMapExtent();

    // The same file through a link and through a relative spelling.
    fs::create_symlink(paths[0].toStdString(), dir.path() / "link.laz");
    const QString relative = QString::fromStdString((dir.path() / "sub" / ".." / "a.laz").string());
    fs::create_directories(dir.path() / "sub");
    w.log.clear();
    EXPECT_FALSE(tarvikAddPointCloudPaths(
        w.window, {QString::fromStdString((dir.path() / "link.laz").string()), relative}, QString(), true));
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: already a layer of this project, not added again: link.laz, a.laz")));

    // Files that are no LAS/LAZ: nothing to add.
    std::ofstream(dir.path() / "x.las.bak") << "x";
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {QString::fromStdString((dir.path() / "x.las.bak").string())},
                                          QString(), true));

    w.log.clear();
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[1], paths[1]}, QString(), true));
    ASSERT_EQ(scene.source_paths.size(), 2u);
    EXPECT_EQ(scene.points.size(), 2 * before);
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: 1 file(s) added as layer(s) | added_points=%1 | total_layers=2 | "
                                        "resident_points=%2 | all columns read | the added layer(s) are opt-in for "
                                        "Catalog processing.")
                             .arg(before)
                             .arg(2 * before)));
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Import Data: adding 1 file(s), %1 point(s) to the open project in "
                                                   "its own transform local=(source + [")
                                        .arg(before))
                    .endsWith(QStringLiteral("]) * 1. Existing layers are kept.")));
    EXPECT_EQ(w.window.statusLabel->text(), QStringLiteral("Added 1 file(s) to the project | 2 layer(s)"));
    EXPECT_EQ(w.window.workflowInputSources, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.window.sourceDisplayFlags, (std::vector<bool>{true, true}));
    EXPECT_EQ(scene.shiftX, shiftX);
    EXPECT_EQ(w.window.mapCanvas->visibleMapExtent(), view);
    EXPECT_TRUE(w.window.projectModified);
    EXPECT_EQ(w.window.modificationReason, QStringLiteral("Point cloud added"));
    // The same points from the twin file land on the same local coordinates.
    EXPECT_FLOAT_EQ(scene.points[before].x, scene.points[0].x);
    EXPECT_EQ(scene.points[before].source_index, 1u);
    EXPECT_EQ(scene.extra_dimensions.begin()->second.size(), scene.points.size());
}

TEST(AddPointClouds, AFileInAnotherCrsJoinsOnlyWhenTheUserSaysSo) {
    test::TempDir dir;
    const QStringList paths =
        test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "a.laz"}, {"MixedConifer.las", "b.las"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, {paths[0]}, QString(), true));
    // The same plot, declared to be in the neighbouring UTM zone.
    scene.crsAssignments.insert(paths[1], QStringLiteral("EPSG:26911"));
    const QString question = QStringLiteral(
        "b.las is in EPSG:26911, the project in EPSG:26912.\n\nPoint clouds are not reprojected when they are added: "
        "the clouds will not line up, and products that combine them mix two coordinate systems.\n\nAdd the file "
        "anyway?");

    // Without dialogs, and when the user says No: nothing is added.
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), true));
    ModalAnswerer no;
    no.pressButton(QMessageBox::No);
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), false));
    ASSERT_EQ(no.seen().size(), 1u);
    EXPECT_EQ(no.seen()[0].text, question);
    EXPECT_EQ(scene.source_paths.size(), 1u);
    EXPECT_EQ(w.log.count(QStringLiteral("Import Data: not added - b.las is in EPSG:26911, the project in EPSG:26912.")),
              2);

    ModalAnswerer yes;
    yes.pressButton(QMessageBox::Yes);
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), false));
    EXPECT_EQ(scene.source_paths.size(), 2u);
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: b.las is added in EPSG:26911 although the project is in "
                                        "EPSG:26912, as confirmed; the clouds are not reprojected.")));
}

// The two Autzen files carry one coordinate system in WKT that spells its
// datum name differently ("..._Regional_Network", "..._Reference_Network"):
// the second file, the same points stored as LAS 1.4, joins without a
// question.
TEST(AddPointClouds, AFileWhoseCrsIsSpelledOtherwiseJoinsWithoutAQuestion) {
    test::TempDir dir;
    const QStringList paths =
        test::copySamplesAs(dir.path(), {{"autzen_trim.laz", "autzen_trim.laz"}, {"autzen_trim_7.las", "autzen_trim_7.las"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, {paths[0]}, QString(), true));
    const std::size_t before = scene.points.size();
    ASSERT_GT(before, 0u);
    ModalAnswerer answers;
    answers.pressButton(QMessageBox::No);
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), false));
    // No question about another coordinate system (the add may still report).
    for (const test::SeenModal& seen : answers.seen())
        EXPECT_FALSE(seen.text.contains(QStringLiteral("Add the file anyway?"))) << seen.text.toStdString();
    EXPECT_EQ(scene.source_paths.size(), 2u);
    EXPECT_EQ(w.log.filter(QStringLiteral("Import Data: not added")).size(), 0);
    EXPECT_EQ(w.log.filter(QStringLiteral("although the project is in")).size(), 0);
    EXPECT_EQ(scene.points.size(), 2 * before);
}

TEST(AddPointClouds, RefusesAHeightAboveGroundSceneWithoutDtm) {
    test::TempDir dir;
    const QStringList paths = test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "a.laz"}, {"MixedConifer.las", "b.las"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, {paths[0]}, QString(), true));
    QtSceneModel& scene = *w.window.sceneModel;
    scene.set_vertical_domain_hag(true);
    const std::size_t before = scene.points.size();
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), true));
    EXPECT_TRUE(w.logged(QStringLiteral(
        "Import Data: not added - the resident cloud is height above ground and the project has no DTM.")));
    EXPECT_EQ(scene.points.size(), before);
    EXPECT_EQ(scene.source_paths.size(), 1u);

    // With a DTM under the plot the elevations of the added file are normalised.
    DTMGrid dtm;
    dtm.cols = dtm.rows = 4;
    dtm.cell_size = static_cast<float>(std::max(scene.extent[3] - scene.extent[0], scene.extent[4] - scene.extent[1]));
    dtm.origin_x = static_cast<float>(scene.extent[0] - dtm.cell_size);
    dtm.origin_y = static_cast<float>(scene.extent[1] - dtm.cell_size);
    const float ground = static_cast<float>(scene.extent[2]);
    dtm.values.assign(16, ground);
    dtm.valid.assign(16, 1);
    dtm.min_value = dtm.max_value = ground;
    scene.dtm = dtm;
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), true));
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: the project is shown as height above ground; the file(s) hold "
                                        "elevations, so they were normalized with the project DTM.")));
    EXPECT_FLOAT_EQ(scene.points[before].z, scene.points[0].z - ground);

    // A DTM under the south-west quarter only: the added points beyond it keep
    // their elevations, so they are hidden and left out of height products
    // while every point already there stays shown.
    const QStringList third = test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "c.laz"}});
    ASSERT_FALSE(third.isEmpty());
    ASSERT_TRUE(scene.visibility_mask.empty());
    DTMGrid quarter = dtm;
    quarter.cols = quarter.rows = 1;
    quarter.cell_size = dtm.cell_size / 2.0f;
    quarter.origin_x = static_cast<float>(scene.extent[0]);
    quarter.origin_y = static_cast<float>(scene.extent[1]);
    quarter.values.assign(1, ground);
    quarter.valid.assign(1, 1);
    scene.dtm = quarter;
    const std::size_t resident = scene.points.size();
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, third, QString(), true));
    std::size_t hiddenOld = 0;
    std::size_t hiddenNew = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        if (!point_visible(scene, i))
            ++(i < resident ? hiddenOld : hiddenNew);
    EXPECT_EQ(hiddenOld, 0u);
    EXPECT_GT(hiddenNew, 0u);
    EXPECT_LT(hiddenNew, scene.points.size() - resident);
}

TEST(AddPointClouds, AStreamedCollectionTakesTheFilesAsFurtherSources) {
    test::TempDir dir;
    const QStringList paths = test::copySamplesAs(dir.path(), {{"bcts/bcts_1.laz", "bcts_1.laz"},
                                                  {"bcts/bcts_2.laz", "bcts_2.laz"},
                                                  {"bcts/bcts_3.laz", "bcts_3.laz"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    tarvikInstallPointCloudOpenCommands(w.window);
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths.mid(0, 2), QString(), true));
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(scene.streaming);
    ASSERT_TRUE(scene.catalog);
    const std::uint64_t before = scene.point_total;
    w.window.workflowInputSources = {true, false};
    // Points the display showed of the two files: the new source list drops
    // them, and their memory with them, before the display reads the next.
    scene.points.assign(100'000, Point{});
    w.log.clear();
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[2], paths[0]}, QString(), true));
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: already a layer of this project, not added again: bcts_1.laz")));
    EXPECT_TRUE(w.logged(QStringLiteral(
        "Import Data: file(s) added to the project source list | added=1 | total_sources=3 | shown=yes")));
    EXPECT_EQ(scene.source_paths.size(), 3u);
    EXPECT_GT(scene.point_total, before);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_EQ(scene.points.capacity(), 0u);
    EXPECT_EQ(w.window.workflowInputSources, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(w.window.sourceDisplayFlags.size(), 3u);
    EXPECT_TRUE(w.window.sourceDisplayFlags[2]);
    EXPECT_EQ(w.window.statusLabel->text(), QStringLiteral("Added 1 file(s) to the project | 3 layer(s)"));
}

// --- Registering generated tiles -------------------------------------------------------------------

TEST(RegisterTiles, FourTilesBecomeTheStreamedCollection) {
    test::TempDir dir;
    const QStringList tiles = test::copyBctsSamples(dir.path() / "tiles");
    if (tiles.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    ASSERT_TRUE(tarvikRegisterTileCollection(w.window, tiles, QStringLiteral("Tiles")));
    const QtSceneModel& scene = *w.window.sceneModel;
    EXPECT_TRUE(scene.streaming);
    ASSERT_TRUE(scene.catalog);
    EXPECT_EQ(scene.source_paths.size(), 4u);
    EXPECT_EQ(scene.point_total, 2'834'350u);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_EQ(scene.colorMode, 1);
    EXPECT_EQ(scene.streamingBudget, 1'000'000u);
    EXPECT_TRUE(scene.worldOffsetValid);
    EXPECT_EQ(w.window.sourceDisplayFlags, std::vector<bool>(4, true));
    EXPECT_EQ(w.window.workflowInputSources, std::vector<bool>(4, true));
    EXPECT_EQ(w.window.statusLabel->text(),
              QStringLiteral("Generated tile collection ready: 4 files, 2834350 source points | showing an overview; "
                             "zoom in for detail"));
    EXPECT_TRUE(w.logged(QStringLiteral("Generated tiles registered safely | files=4 | header_points=2834350 | "
                                        "catalog_points=2834350 | overview display requested | detail is read from "
                                        "the source as you zoom")));
    EXPECT_TRUE(QFileInfo::exists(w.window.projectFolder() + QStringLiteral("/Cache/Tiles.tkp")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString((dir.path() / "tiles" / "Tiles.tkp").string())));
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - Tiles"));
    // The tiles' centre is the local origin.
    const Extent6 local = scene.extent;
    EXPECT_NEAR((local[0] + local[3]) / 2.0, 0.0, 1.0);
    EXPECT_NEAR((local[1] + local[4]) / 2.0, 0.0, 1.0);
    EXPECT_NEAR(scene.worldOffsetX, -scene.shiftX, 1e-9);
    EXPECT_GT(scene.worldOffsetX, 100000.0);
}

TEST(RegisterTiles, OneUnreadableTileRegistersNothing) {
    test::TempDir dir;
    const QStringList tiles = test::copySamplesAs(dir.path() / "tiles", {{"bcts/bcts_1.laz", "bcts_1.laz"},
                                                             {"bcts/bcts_2.laz", "bcts_2.laz"},
                                                             {"bcts/bcts_3.laz", "bcts_3.laz"}});
    const QStringList previous = test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "a.laz"}});
    if (tiles.isEmpty() || previous.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    const fs::path broken = dir.path() / "tiles" / "bcts_4.laz";
    std::ofstream(broken) << "not a LAS file";
    LoggedWindow w;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, previous, QString(), true));
    const std::size_t before = w.window.sceneModel->points.size();
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    QStringList all = tiles;
    all.append(QString::fromStdString(broken.string()));
    EXPECT_FALSE(tarvikRegisterTileCollection(w.window, all, QStringLiteral("Tiles")));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Create Tiles LAS/LAZ"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Could not read generated tile ") +
                                                  QString::fromStdString(broken.string())));
    EXPECT_EQ(w.window.sceneModel->points.size(), before);
    EXPECT_EQ(w.window.sceneModel->source_paths.size(), 1u);
    EXPECT_FALSE(w.window.sceneModel->streaming);
}

} // namespace
} // namespace tarvik
