// The project's coordinate frame: which files may join it, when opening may
// keep it, and the sequence on real files that once put a cloud three
// million metres from the origin of a float frame (its Y kept to 0.25 m).

#include <gtest/gtest.h>

#include <QLabel>
#include <QDir>
#include <QMessageBox>
#include <QSettings>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_export.h"
#include "app/project_file.h"
#include "pointcloud/global_shift.h"
#include "pointcloud/point_cloud_collection.h"
#include "project/add_point_clouds.h"
#include "project/global_shift_dialog.h"
#include "project/open_point_clouds.h"
#include "project/project_commands.h"
#include "project/project_frame.h"
#include "project/project_state.h"
#include "project/source_removal.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window_test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;

// The MixedConifer plot (EPSG:26912) and the first bcts tile (EPSG:3005), as
// their headers describe them.
FrameFile plot(const char* crs, double eastShift = 0.0) {
    FrameFile f;
    f.name = QStringLiteral("plot.laz");
    f.crs = QString::fromLatin1(crs);
    f.minX = 481260.00 + eastShift, f.maxX = 481349.99 + eastShift;
    f.minY = 3812921.09, f.maxY = 3813010.99;
    f.minZ = 0.0, f.maxZ = 32.07;
    f.resolutionX = f.resolutionY = f.resolutionZ = 0.01;
    return f;
}

FrameFile tile(const char* crs) {
    FrameFile f;
    f.name = QStringLiteral("tile.laz");
    f.crs = QString::fromLatin1(crs);
    f.minX = 885022.0, f.maxX = 885229.0;
    f.minY = 629157.18, f.maxY = 629399.99;
    f.minZ = 325.83, f.maxZ = 358.28;
    f.resolutionX = f.resolutionY = f.resolutionZ = 0.01;
    return f;
}

// The frame the shift dialog proposes for the plot: its centre.
const ProjectFrame kPlotFrame{-481305.0, -3812966.04, -16.035, 1.0};

TEST(ProjectFrame, FloatStepsOfTheLocalFrame) {
    // bcts_1 in the plot's frame: Y about -3.18e6, where floats are 0.25 apart.
    EXPECT_EQ(tarvikFrameStep(629157.18, 629399.99, kPlotFrame.shiftY, 1.0), 0.25);
    // The plot around its own centre keeps micrometres.
    EXPECT_LT(tarvikFrameStep(3812921.09, 3813010.99, kPlotFrame.shiftY, 1.0), 1e-5);
    // A frame scale of 2 halves the local step but the source step is the same.
    EXPECT_EQ(tarvikFrameStep(629157.18, 629399.99, kPlotFrame.shiftY, 2.0), 0.25);

    const FrameFit far = tarvikFrameFit(kPlotFrame, tile("EPSG:3005"));
    EXPECT_FALSE(far.kept);
    EXPECT_EQ(far.step, 0.25);
    EXPECT_EQ(far.resolution, 0.01);
    EXPECT_TRUE(tarvikFrameFit(kPlotFrame, plot("EPSG:26912")).kept);
    // 60 km east still keeps a centimetre (floats 0.0039 apart); 200 km does not.
    EXPECT_TRUE(tarvikFrameFit(kPlotFrame, plot("", 60'000.0)).kept);
    EXPECT_FALSE(tarvikFrameFit(kPlotFrame, plot("", 200'000.0)).kept);
}

TEST(ProjectFrame, DecisionForArrivingFiles) {
    struct Case {
        const char* name;
        bool joining;
        bool frameValid;
        const char* projectCrs;
        FrameFile file;
        FrameJoin join;
        bool reuseFrame;
        bool crsDiffers;
    };
    const Case cases[] = {
        {"same CRS near", true, true, "EPSG:26912", plot("EPSG:26912"), FrameJoin::Join, false, false},
        {"label and code name one CRS", true, true, "EPSG:26912 (NAD83 / UTM zone 12N)", plot("EPSG:26912"),
         FrameJoin::Join, false, false},
        {"same CRS far", true, true, "EPSG:26912", plot("EPSG:26912", 200'000.0), FrameJoin::TooFar, false, false},
        {"other CRS near", true, true, "EPSG:26912", plot("EPSG:3005"), FrameJoin::OtherCrs, false, true},
        {"other CRS far", true, true, "EPSG:26912", tile("EPSG:3005"), FrameJoin::TooFar, false, true},
        {"no CRS near", true, true, "EPSG:26912", plot(""), FrameJoin::Join, false, false},
        {"no project CRS", true, true, "", plot("EPSG:3005"), FrameJoin::Join, false, false},
        {"no CRS far", true, true, "", tile(""), FrameJoin::TooFar, false, false},
        {"no frame recorded", true, false, "EPSG:26912", tile("EPSG:3005"), FrameJoin::Open, false, true},
        {"after removal, far", false, true, "", tile("EPSG:3005"), FrameJoin::Open, false, false},
        {"after removal, near", false, true, "", plot("EPSG:26912"), FrameJoin::Open, true, false},
    };
    for (const Case& c : cases) {
        ProjectFrameState project;
        project.joining = c.joining;
        project.frameValid = c.frameValid;
        project.frame = kPlotFrame;
        project.crs = QString::fromLatin1(c.projectCrs);
        const FrameDecision d = tarvikDecideProjectFrame(project, {plot("EPSG:26912"), c.file});
        EXPECT_EQ(d.join, c.join) << c.name;
        EXPECT_EQ(d.reuseFrame, c.reuseFrame) << c.name;
        EXPECT_EQ(d.crsDiffers, c.crsDiffers) << c.name;
        if (c.join == FrameJoin::TooFar || c.join == FrameJoin::OtherCrs)
            EXPECT_EQ(d.file, c.file.name) << c.name;
    }
}

TEST(ProjectFrame, AProjectReopensInAFrameThatKeepsItsClouds) {
    // Saved while the far tile could still join the plot's frame: the tile
    // reopens centred on itself, with the saved scale.
    const ProjectFrame far = tarvikReopeningFrame(kPlotFrame, {tile("EPSG:3005")});
    EXPECT_DOUBLE_EQ(far.shiftX, -(885022.0 + 885229.0) / 2.0);
    EXPECT_DOUBLE_EQ(far.shiftY, -(629157.18 + 629399.99) / 2.0);
    EXPECT_EQ(far.scale, 1.0);
    EXPECT_TRUE(tarvikFrameFit(far, tile("")).kept);
    // A frame that keeps them stays as saved.
    const ProjectFrame same = tarvikReopeningFrame(kPlotFrame, {plot("EPSG:26912")});
    EXPECT_EQ(same.shiftX, kPlotFrame.shiftX);
    EXPECT_EQ(same.shiftY, kPlotFrame.shiftY);
    EXPECT_EQ(tarvikReopeningFrame(kPlotFrame, {}).shiftY, kPlotFrame.shiftY);
}

TEST(ProjectFrame, TheFrameIsReleasedWithTheLastCloudUnlessALayerLivesInIt) {
    QtSceneModel scene;
    scene.shiftX = -481305.0;
    scene.shiftY = -3812966.0;
    scene.worldOffsetValid = true;
    scene.rasters.emplace_back();
    EXPECT_FALSE(tarvikReleaseUnusedFrame(scene));
    EXPECT_TRUE(scene.worldOffsetValid);
    scene.rasters.clear();
    scene.trees.emplace_back();
    EXPECT_FALSE(tarvikReleaseUnusedFrame(scene));
    scene.trees.clear();
    EXPECT_TRUE(tarvikReleaseUnusedFrame(scene));
    EXPECT_FALSE(scene.worldOffsetValid);
    EXPECT_EQ(scene.shiftX, 0.0);
    EXPECT_EQ(scene.shiftY, 0.0);
    EXPECT_EQ(scene.scale, 1.0);
}

TEST(ProjectFrame, AnOpenWithoutShiftFarFromTheOriginAsksFirst) {
    LoggedWindow w;
    PointCloudCollectionSummary utm;
    utm.min_x = 500'000, utm.max_x = 501'000;
    utm.min_y = 5'000'000, utm.max_y = 5'002'000;
    utm.min_z = 100, utm.max_z = 300;
    GlobalShiftChoice none;
    none.no_shift = true;
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::No);
    EXPECT_FALSE(tarvikConfirmFrameFit(w.window, utm, none, true));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Global shift/scale"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral(
        "With this shift the points keep their coordinates only in steps of 0.5, coarser than the files' own "
        "resolution of 0.01")))
        << answer.seen()[0].text.toStdString();
    // Without dialogs the load goes on with a warning in the log.
    EXPECT_TRUE(tarvikConfirmFrameFit(w.window, utm, none, false));
    EXPECT_TRUE(w.logged(QStringLiteral("Global transform warning: the points keep their coordinates only in steps of "
                                        "0.5, coarser than the files' resolution of 0.01.")));
    // The centre shift keeps them: no question.
    EXPECT_TRUE(tarvikConfirmFrameFit(w.window, utm, suggested_center_shift(collection_center(utm)), true));
    EXPECT_EQ(answer.seen().size(), 1u);
}

TEST(ProjectFrame, AProjectSavedWithAFarCloudInAnotherFrameReopensCentredOnIt) {
    test::ScopedHome home;
    test::TempDir dir;
    const QStringList paths = test::copySamplesAs(dir.path() / "data", {{"bcts/bcts_1.laz", "bcts_1.laz"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    QString file;
    QString folder;
    QString error;
    ASSERT_TRUE(tarvikCreateProject(QString::fromStdString(dir.path().string()), QStringLiteral("P"), file, folder, error));
    // As an earlier version saved it: bcts_1 left alone in the plot's frame,
    // with a tree list in that frame.
    {
        QSettings s(folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
        s.setValue(QStringLiteral("layers/pointcloud"), QStringList{paths[0]});
        s.setValue(QStringLiteral("streaming/enabled"), false);
        s.setValue(QStringLiteral("transform/shiftX"), kPlotFrame.shiftX);
        s.setValue(QStringLiteral("transform/shiftY"), kPlotFrame.shiftY);
        s.setValue(QStringLiteral("transform/shiftZ"), kPlotFrame.shiftZ);
    }
    const double treeX = 885100.0 + kPlotFrame.shiftX;
    const double treeY = 629300.0 + kPlotFrame.shiftY;
    QDir().mkpath(folder + QStringLiteral("/State/Trees"));
    test::write_text_file((folder + QStringLiteral("/State/Trees/project_individual_trees.csv")).toStdString(),
                          "tree_id,x,y,height,crown_radius\n1," + std::to_string(treeX) + "," + std::to_string(treeY) +
                              ",20,2\n");

    LoggedWindow w;
    tarvikInstallProjectCommands(w.window);
    tarvikInstallPointCloudOpenCommands(w.window);
    w.window.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.window.sceneModel;
    EXPECT_TRUE(w.logged(QStringLiteral("Project restore: the saved coordinate frame would keep the point clouds' "
                                        "coordinates coarser than their files hold them; they were opened in a frame "
                                        "centred on them, and the saved layers follow it.")));
    ASSERT_FALSE(scene.points.empty());
    EXPECT_NEAR(scene.shiftY, -(629157.18 + 629399.99) / 2.0, 0.01);
    EXPECT_TRUE(tarvikFrameFit(ProjectFrame{scene.shiftX, scene.shiftY, scene.shiftZ, scene.scale}, tile("")).kept);
    // The tree stays where it stood.
    ASSERT_EQ(scene.trees.size(), 1u);
    EXPECT_NEAR(scene.trees[0].x / scene.scale - scene.shiftX, 885100.0, 0.5);
    EXPECT_NEAR(scene.trees[0].y / scene.scale - scene.shiftY, 629300.0, 0.5);
}

// The integer coordinates of every point of a LAS/LAZ file.
bool readCoordinates(const fs::path& path, std::vector<std::array<double, 3>>& xyz, double& resolution) {
    las::LasReader reader;
    if (!reader.open_reader(path))
        return false;
    const las::LasHeader& h = reader.header();
    resolution = h.scale_y;
    xyz.clear();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point())
            return false;
        const las::LasPoint& p = reader.point();
        xyz.push_back({p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, p.z * h.scale_z + h.offset_z});
    }
    return true;
}

TEST(ProjectFrame, AFarCloudNeverJoinsAndTheOneLeftWritesItsOwnCoordinates) {
    test::TempDir dir;
    const QStringList paths =
        test::copySamplesAs(dir.path(), {{"MixedConifer.laz", "MixedConifer.laz"}, {"bcts/bcts_1.laz", "bcts_1.laz"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    tarvikInstallPointCloudOpenCommands(w.window);
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, {paths[0]}, QString(), true));
    const std::size_t plotPoints = scene.points.size();

    // bcts_1 three million metres away and in another CRS: refused, with the
    // reason, and nothing of the project changes.
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Import Data"));
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("kept only in steps of 0.25, coarser than the file's own "
                                                              "resolution of 0.01")))
        << answer.seen()[0].text.toStdString();
    EXPECT_TRUE(answer.seen()[0].text.contains(
        QStringLiteral("It is also in another coordinate system (EPSG:3005) than the project (EPSG:26912).")));
    EXPECT_TRUE(w.logged(QStringLiteral("Import Data: not added - bcts_1.laz lies too far from the project's point "
                                        "clouds: its coordinates would be kept only in steps of 0.25 in the project's "
                                        "frame (the file's resolution is 0.01).")));
    EXPECT_EQ(scene.source_paths.size(), 1u);
    EXPECT_EQ(scene.points.size(), plotPoints);

    // Without its cloud the frame is released, and the state file says so.
    ASSERT_TRUE(tarvikRemoveSources(w.window, {0}, false));
    EXPECT_FALSE(scene.worldOffsetValid);
    const QString state = QString::fromStdString((dir.path() / "project_state.ini").string());
    ASSERT_TRUE(tarvikWriteProjectState(state, scene, ProjectStateWindowValues{}).ok);
    const ProjectStateValues saved = tarvikReadProjectState(state);
    EXPECT_EQ(saved.shiftX, 0.0);
    EXPECT_EQ(saved.shiftY, 0.0);
    EXPECT_EQ(w.window.crsLabel->text(), QStringLiteral("CRS: Unknown"));

    // bcts_1 now sets its own frame, and the cloud written from the project
    // holds the file's own coordinates.
    ASSERT_TRUE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), true));
    ASSERT_EQ(scene.source_paths.size(), 1u);
    EXPECT_TRUE(w.window.crsLabel->text().startsWith(QStringLiteral("CRS: EPSG:3005"))) << w.window.crsLabel->text().toStdString();
    const fs::path written = dir.path() / "written.laz";
    std::string error;
    ASSERT_TRUE(export_classification_las(scene, written, error, false, false)) << error;
    std::vector<std::array<double, 3>> source, copy;
    double resolution = 0.0;
    ASSERT_TRUE(readCoordinates(paths[1].toStdString(), source, resolution));
    ASSERT_TRUE(readCoordinates(written, copy, resolution));
    ASSERT_EQ(copy.size(), source.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < source.size(); ++i)
        for (int a = 0; a < 3; ++a)
            worst = std::max(worst, std::fabs(copy[i][a] - source[i][a]));
    EXPECT_LT(worst, resolution / 2.0);
}

// A project CRS known only by its WKT (autzen's Lambert conformal conic in
// feet) is named in the refusal, not spelled out as a WKT text a message box
// cannot wrap.
TEST(ProjectFrame, TheRefusalNamesACrsThatHasNoEpsgCode) {
    test::TempDir dir;
    const QStringList paths = test::copySamplesAs(
        dir.path(), {{"autzen_trim.laz", "autzen_trim.laz"}, {"Topography.laz", "Topography.laz"}});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    tarvikInstallPointCloudOpenCommands(w.window);
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, {paths[0]}, QString(), true));

    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikAddPointCloudPaths(w.window, {paths[1]}, QString(), false));
    ASSERT_EQ(answer.seen().size(), 1u);
    const QString text = answer.seen()[0].text;
    EXPECT_TRUE(text.contains(QStringLiteral(
        "It is also in another coordinate system (EPSG:2949) than the project (NAD_1983_HARN_Lambert_Conformal_Conic).")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("PROJCS"))) << text.toStdString();
    EXPECT_EQ(w.window.sceneModel->source_paths.size(), 1u);
}

} // namespace
} // namespace tarvik
