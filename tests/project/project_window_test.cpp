// The project commands on a main window started offscreen: opening a project
// folder, saving with its products, autosave, the moved-project repair, a
// damaged state file, the New Project command and the reset.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <functional>

#include <gdal_priv.h>

#include "app/project_file.h"
#include "app/recent_projects.h"
#include "editor/flow_editor.h"
#include "project/project_commands.h"
#include "project/project_paths.h"
#include "project/project_state.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/source_subset_scope.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Gives an empty list both for a file that cannot be opened and for an empty one, so callers check
// the size before they index. SkipEmptyParts drops blank lines and the empty piece after the final
// newline: a five-line file that ends in a newline counts as 5, not 6.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The messages of a log file, without their time stamps.
QStringList logMessages(const QString& path)
{
    QStringList messages;
    // Field 0 is the time stamp, and section() returns everything from field 1 to the end, so a
    // message that itself holds " | " stays whole. A line without the separator gives an empty
    // string but keeps its place in the list.
    for (const QString& line : readLines(path))
        messages.append(line.section(QStringLiteral(" | "), 1));
    return messages;
}

// Matches by prefix, since many log lines go on with a path or a count. The colon in a head
// matters: "Project saved: " does not match "Project saved with errors: ", so the two outcomes are
// counted apart.
int countStartingWith(const QStringList& lines, const QString& head)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(head) ? 1 : 0;
    return n;
}

// A project made as the shell makes it, inside `parent`.
struct MadeProject {
    // The path of the .tarvk file; the folder below is the project's own one, not the parent it
    // was made in. The tests hand both to openProject.
    QString file;
    QString folder;
};
// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one. If the creation fails, the error text is reported and the test goes
// on with whatever the two paths hold.
MadeProject makeProject(const QString& parent, const QString& name)
{
    MadeProject p;
    QString error;
    EXPECT_TRUE(tarvikCreateProject(parent, name, p.file, p.folder, error)) << error.toStdString();
    return p;
}

// One session of the application: the window member is complete before the constructor body
// installs the project commands on it. Tests that need to prove something came from disk make a
// second ProjectWindow, which shares no scene or controls with the first.
struct ProjectWindow {
    TarvikMainWindow window;
    ProjectWindow() { tarvikInstallProjectCommands(window); }
};

// Opens over a session that already carries a run log and a modified mark, to show that neither
// passes into the project. The folder holds only a state file and no P.tarvk, and the name is
// passed empty; the title and the log must still say P.
TEST(ProjectOpen, FoldersTitleLogAndStatus)
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("P"));
    QDir().mkpath(dir);
    // The temporary QSettings is destroyed at the end of this statement and writes its file then,
    // so the state is on disk before openProject reads it. The stored mode 4 has to come back as
    // tab index 2 at the end of the test: the stored number is not the tab's index.
    QSettings(dir + QStringLiteral("/project_state.ini"), QSettings::IniFormat)
        .setValue(QStringLiteral("workspace/mode"), 4);
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.runLogPath = tmp.filePath(QStringLiteral("old_run/processing_log.txt"));
    // A mark from before the opening must not survive it; otherwise an autosave could follow for a
    // project in which nothing has changed. The checks on projectModified and autosaveTimer below
    // cover both halves.
    w.markProjectModified(QStringLiteral("before"));
    w.openProject(dir, dir + QStringLiteral("/P.tarvk"), QString());

    for (const QString& sub : tarvikOpeningSubfolders())
        EXPECT_TRUE(QFileInfo(dir + QLatin1Char('/') + sub).isDir()) << sub.toStdString();
    // Folders outside the opening list are not made by the opening.
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/Modeling")));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - P"));
    EXPECT_TRUE(w.runLogPath.isEmpty());
    EXPECT_TRUE(w.appLogPath.startsWith(dir + QStringLiteral("/Logs/Tarvik_")));
    EXPECT_TRUE(w.appLogPath.endsWith(QStringLiteral(".log")));
    const QStringList log = logMessages(w.appLogPath);
    // Looks for the whole message, and indexOf gives -1 when it is absent. The two asserts keep
    // opened + 1 and opened + 2 inside the list, so a missing line fails the test instead of
    // reading out of range. The three lines must follow each other directly.
    const qsizetype opened = log.indexOf(QStringLiteral("Project opened: P"));
    ASSERT_GE(opened, 0);
    ASSERT_LT(opened + 2, log.size());
    EXPECT_EQ(log.at(opened + 1), QStringLiteral("Project workspace: ") + dir);
    EXPECT_EQ(log.at(opened + 2), QStringLiteral("Project file: ") + dir + QStringLiteral("/P.tarvk"));
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project ready: P"));
    EXPECT_FALSE(w.projectModified);
    EXPECT_FALSE(w.autosaveTimer->isActive());
    EXPECT_EQ(w.workspaceModeBar->currentIndex(), 2);
}

// Covers the choice of the folder when the root written in the project file no longer exists, and
// the message for a file that cannot be read.
TEST(ProjectOpen, OpenProjectFileChoosesFolderAndRefusesMissingOnes)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    // Moved: the recorded root is gone, the file's folder opens.
    const QString moved = tmp.filePath(QStringLiteral("Moved"));
    // Renaming the folder changes nothing inside P.tarvk, so its root= line still names the old
    // place.
    ASSERT_TRUE(QDir().rename(p.folder, moved));
    ProjectWindow pw;
    tarvikOpenProjectFile(pw.window, moved + QStringLiteral("/P.tarvk"));
    EXPECT_EQ(pw.window.projectFolderPath, moved);
    EXPECT_EQ(pw.window.projectName, QStringLiteral("P"));

    // A modal box holds up the call that shows it, so the answer has to be queued before the
    // command runs. The boxes that appeared are read from seen() afterwards.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    tarvikOpenProjectFile(pw.window, tmp.filePath(QStringLiteral("nothing.tarvk")));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Open Project"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Could not read the selected project file."));
}

// Opening makes its folders and logs only where the project is: a file that
// is no project file, or a folder that holds no project, opens nothing and
// writes nothing; a Logs folder that links elsewhere is not written through.
TEST(ProjectOpen, WritesOnlyIntoAFolderThatHoldsTheProject)
{
    test::ScopedHome home; // the logs of a project without its own Logs folder go here
    QTemporaryDir tmp;
    // A temporary folder stands in for a system folder.
    const QString system = tmp.filePath(QStringLiteral("etc"));
    QDir().mkpath(system);
    test::write_text_file((system + QStringLiteral("/passwd")).toStdString(), "root:x:0:0:root:/root:/bin/bash\n");
    // Lists the whole tree by path, hidden entries included, and sorts it because QDirIterator
    // promises no order. Two equal lists therefore mean that no entry was added, removed or
    // renamed between the two calls.
    const auto entries = [](const QString& folder) {
        QStringList found;
        for (QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            found << it.next();
        found.sort();
        return found;
    };
    const QStringList before = entries(system);
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;

    // The menu's Open Project on a file that is no project file.
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        tarvikOpenProjectFile(w, system + QStringLiteral("/passwd"));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text,
                  QStringLiteral("This is not a valid Tarvik project: select a .tarvk project file."));
    }
    // A project file elsewhere that names the system folder as its root.
    const QString downloads = tmp.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    // This one is a proper project file, but its root= names an existing folder that holds no
    // project. The folder of the file itself must be opened instead, so the window ends up in
    // downloads.
    test::write_text_file((downloads + QStringLiteral("/x.tarvk")).toStdString(),
                          "BRENNIC_PROJECT 1\nname=passwd\nroot=" + system.toStdString() + "\n");
    tarvikOpenProjectFile(w, downloads + QStringLiteral("/x.tarvk"));
    EXPECT_EQ(w.projectFolderPath, downloads);
    // The opening itself, asked for the system folder directly.
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // Closes the downloads project first. Without this, the empty projectFolderPath expected
        // after the refusal could not be told from a path left over from the step before.
        w.resetToNewProject();
        w.openProject(system, system + QStringLiteral("/passwd"), QStringLiteral("passwd"));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Not opened: "))) << answer.seen()[0].text.toStdString();
        EXPECT_TRUE(w.projectFolderPath.isEmpty());
    }
    // After all three attempts the folder still has exactly the entries it began with: no
    // subfolders, no log and no state file.
    EXPECT_EQ(entries(system), before);

    // A project whose Logs folder links to another folder.
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    // The real Logs folder has to go first, because a link cannot be made under a name that is
    // already taken.
    ASSERT_TRUE(QDir(p.folder + QStringLiteral("/Logs")).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere, p.folder + QStringLiteral("/Logs")));
    w.resetToNewProject();
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    // The linked Logs folder does not stop the opening; only the log is written somewhere else.
    // The line appended next must be found through appLogPath, which shows that it was redirected
    // and not dropped.
    EXPECT_EQ(w.projectFolderPath, p.folder);
    w.appendLog(QStringLiteral("a line after opening"));
    EXPECT_TRUE(entries(elsewhere).isEmpty()) << entries(elsewhere).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(w.appLogPath.startsWith(p.folder)) << w.appLogPath.toStdString();
    EXPECT_TRUE(logMessages(w.appLogPath).contains(QStringLiteral("a line after opening")));
}

// Follows one project through repeated saves: the first full save, an unchanged one, one after the
// GeoTIFF was deleted, one after a tree was edited and one after the results were cleared. Each
// step builds on the files left by the step before.
TEST(ProjectSave, ProjectFileStateAndProducts)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    QtSceneModel& scene = *w.sceneModel;
    scene.dtm.cols = 10;
    scene.dtm.rows = 10;
    scene.dtm.origin_x = 100.0f;
    scene.dtm.origin_y = 200.0f;
    // A 10 by 10 grid needs 100 values and 100 validity flags. Flag 3 is set to 0 so that the grid
    // also has a cell without data.
    scene.dtm.values.assign(100, 5.0f);
    scene.dtm.valid.assign(100, 1);
    scene.dtm.valid[3] = 0;
    scene.trees.resize(2);
    scene.trees[1].tree_id = 2;
    scene.trees[1].HMAX = 18.5f;
    // The custom palette belongs to the process, not to the window. It is copied here and put back
    // right after the save, so that later tests in the same run do not see the three stops set for
    // this one.
    const std::vector<TarvikPaletteStop> savedPalette = tarvikCustomPaletteCopy();
    tarvikSetCustomPaletteStops({{0.0, QColor(10, 20, 30)}, {0.25, QColor(255, 0, 0)}, {1.0, QColor(0, 0, 255)}});
    w.saveProject();
    tarvikSetCustomPaletteStops(savedPalette);

    const QStringList projectLines = readLines(p.file);
    ASSERT_EQ(projectLines.size(), 5);
    EXPECT_EQ(projectLines[0], QStringLiteral("BRENNIC_PROJECT 1"));
    EXPECT_EQ(projectLines[1], QStringLiteral("name=P"));
    EXPECT_EQ(projectLines[2], QStringLiteral("root=") + p.folder);
    EXPECT_EQ(projectLines[3], QStringLiteral("version=0.1.8.11"));
    // mid(9) skips "modified=", which is nine characters long, and leaves only the time. The T
    // stands in quotes in the format so that it is read as a plain letter.
    EXPECT_TRUE(QDateTime::fromString(projectLines[4].mid(9), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).isValid())
        << projectLines[4].toStdString();
    EXPECT_TRUE(projectLines[4].startsWith(QStringLiteral("modified=")));

    QSettings state(p.folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("project/name")).toString(), QStringLiteral("P"));
    EXPECT_EQ(state.value(QStringLiteral("project/file")).toString(), p.file);
    EXPECT_EQ(state.value(QStringLiteral("display/colorMode")).toInt(), 1);
    EXPECT_EQ(state.value(QStringLiteral("display/paletteMode")).toInt(), 14);
    EXPECT_TRUE(state.contains(QStringLiteral("streaming/budget")));
    EXPECT_TRUE(state.contains(QStringLiteral("transform/shiftX")));
    EXPECT_TRUE(state.contains(QStringLiteral("project/crs")));
    // The process-wide custom palette goes with the project, one entry per stop.
    EXPECT_EQ(state.value(QStringLiteral("display/customPaletteColors")).toStringList(),
              (QStringList{QStringLiteral("#0a141e"), QStringLiteral("#ff0000"), QStringLiteral("#0000ff")}));
    const QVariantList positions = state.value(QStringLiteral("display/customPalettePositions")).toList();
    ASSERT_EQ(positions.size(), 3);
    EXPECT_DOUBLE_EQ(positions[1].toDouble(), 0.25);

    const QString dtmPath = p.folder + QStringLiteral("/State/DTM/merged_DTM.tif");
    {
        // GDAL cannot open a file before its drivers are registered. Registering them again in the
        // same process does no harm.
        GDALAllRegister();
        GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(dtmPath.toUtf8().constData(), GA_ReadOnly));
        ASSERT_NE(ds, nullptr);
        GDALRasterBand* band = ds->GetRasterBand(1);
        EXPECT_EQ(band->GetRasterDataType(), GDT_Float32);
        int hasNoData = 0;
        // GetNoDataValue returns a number even when the band has none set, so the flag it fills is
        // checked as well.
        EXPECT_DOUBLE_EQ(band->GetNoDataValue(&hasNoData), -9999.0);
        EXPECT_TRUE(hasNoData);
        int bx = 0, by = 0;
        // A block of 256 by 256 shows that the file is tiled. The blocks keep that size although
        // the raster is only 10 by 10 cells, because GeoTIFF tiles are padded to their full size.
        band->GetBlockSize(&bx, &by);
        EXPECT_EQ(bx, 256);
        EXPECT_EQ(by, 256);
        GDALClose(ds);
    }
    const QStringList csv = readLines(p.folder + QStringLiteral("/State/Trees/project_individual_trees.csv"));
    ASSERT_EQ(csv.size(), 3);
    EXPECT_EQ(csv[0], QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height"));
    EXPECT_EQ(csv[2], QStringLiteral("2,0,0,18.5,0,0"));
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), QStringLiteral("Project saved: ") + p.file), 1);

    // Unchanged: the GeoTIFF is left alone; deleted: written again.
    const QDateTime first = QFileInfo(dtmPath).lastModified();
    // More than a second passes, so a file written again would carry a later time even on a file
    // system that stores whole seconds. The equal time below therefore means that the file was not
    // touched.
    QTest::qWait(1100);
    w.saveProject();
    EXPECT_EQ(QFileInfo(dtmPath).lastModified(), first);
    // The grid itself has not changed here, so the save has to notice that the file is gone and
    // not rely on the data alone when it decides to skip the write.
    ASSERT_TRUE(QFile::remove(dtmPath));
    w.saveProject();
    EXPECT_TRUE(QFileInfo::exists(dtmPath));

    // An edited crown base height reaches the CSV.
    scene.trees[1].CBH = 7.0f;
    // Only one attribute of one tree differs from the last save, and that must be enough to write
    // the table again. value(2) gives an empty string for a file that is too short, so the
    // comparison fails without reading out of range.
    w.saveProject();
    EXPECT_EQ(readLines(p.folder + QStringLiteral("/State/Trees/project_individual_trees.csv")).value(2),
              QStringLiteral("2,0,0,18.5,0,7"));

    // Cleared results do not come back at the next opening.
    scene.dtm = DTMGrid{};
    scene.trees.clear();
    // With nothing left to store, the save must also take away the products of earlier saves. The
    // DTM is no longer under its own name but is kept beside it as .bak, while the tree table is
    // gone.
    w.saveProject();
    EXPECT_FALSE(QFileInfo::exists(dtmPath));
    EXPECT_TRUE(QFileInfo::exists(dtmPath + QStringLiteral(".bak")));
    EXPECT_FALSE(QFileInfo::exists(p.folder + QStringLiteral("/State/Trees/project_individual_trees.csv")));
}

// Shows a save refused for lack of a project, then one that leaves temporary clip layers out of
// the state.
TEST(ProjectSave, QuickClipLayersAndNoProject)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;

    // No project: the information box, nothing written.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // The project exists on disk but was not opened in this window. The save must tell the user so
    // and must not write into the folder.
    w.saveProject();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Save Project"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("This session was not opened from a .tarvk project. Create/open a "
                                                    "project from the Tarvik Home page first."));
    EXPECT_FALSE(QFileInfo::exists(p.folder + QStringLiteral("/project_state.ini")));

    w.openProject(p.folder, p.file, QStringLiteral("P"));
    // Two of the three sources lie in the project's Cache/QuickClip folder. They are left out of
    // the stored list, and the log line gives their number, 2, so the user learns that they are
    // not part of the saved project.
    w.sceneModel->source_paths = {"/data/a.laz", (p.folder + QStringLiteral("/Cache/QuickClip/c1.laz")).toStdString(),
                                  (p.folder + QStringLiteral("/Cache/QuickClip/c2.laz")).toStdString()};
    w.saveProject();
    const QSettings state(p.folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
    // QSettings writes a list with one entry to an ini file like a plain string; toStringList
    // turns it back into a list of one.
    EXPECT_EQ(state.value(QStringLiteral("layers/pointcloud")).toStringList(), QStringList{QStringLiteral("/data/a.laz")});
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath),
                                QStringLiteral("Quick Clip cache: 2 temporary clip layer(s) were not saved with the "
                                               "project. Their cache files are deleted")),
              1);
}

// The project CRS the user chose is what the state keeps, also beside a
// cloud in another CRS; only an unset one is saved as the first cloud's.
TEST(ProjectSave, AChosenProjectCrsIsKeptBesideACloudOfAnotherCrs)
{
    namespace fs = std::filesystem;
    const fs::path sample = test::shared_data_file("Megaplot.laz");
    if (sample.empty())
        GTEST_SKIP() << "shared data folder not available";
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    // The test works on a copy in its own folder, so whatever is written beside the cloud does not
    // end up in the shared data.
    const fs::path cloud = fs::path(tmp.path().toStdString()) / "Megaplot.laz";
    fs::copy_file(sample, cloud);
    ProjectWindow pw;
    pw.window.openProject(p.folder, p.file, QStringLiteral("P"));
    pw.window.sceneModel->source_paths = {cloud};
    const QString state = p.folder + QStringLiteral("/project_state.ini");
    // The chosen CRS differs on purpose from the cloud's EPSG:26917, so the stored value tells
    // which of the two the save took.
    pw.window.projectCrs = QStringLiteral("EPSG:26910");
    pw.window.saveProject();
    EXPECT_EQ(tarvikReadProjectState(state).projectCrs, QStringLiteral("EPSG:26910"));
    // With no CRS chosen, the save falls back to the one read from the first cloud. The check
    // looks only at the start of the text, so more may follow the code.
    pw.window.projectCrs.clear();
    pw.window.saveProject();
    EXPECT_TRUE(tarvikReadProjectState(state).projectCrs.startsWith(QStringLiteral("EPSG:26917")));
}

// Saves in one window and reads back in another, so every value checked at the end has passed
// through the files on disk.
TEST(ProjectSave, RoundTripKeepsLayersAndViewState)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    {
        ProjectWindow pw;
        pw.window.openProject(p.folder, p.file, QStringLiteral("P"));
        QtSceneModel& scene = *pw.window.sceneModel;
        scene.source_paths = {"/data/a.laz", "/data/b.laz"};
        RasterLayerRecord r;
        r.path = QStringLiteral("/data/chm.tif");
        scene.rasters.push_back(r);
        VectorLayerRecord v;
        v.path = QStringLiteral("/data/plots.shp");
        scene.vectors.push_back(v);
        // Values unlike those of a fresh session, where colorMode is 1 for example, so that a
        // setting that was not restored cannot pass by chance.
        scene.colorMode = 3;
        scene.paletteIndex = 5;
        scene.reversePalette = true;
        scene.pointCloudVisible = false;
        pw.window.projectCrs = QStringLiteral("EPSG:3067");
        pw.window.saveProject();
    }
    ProjectWindow again;
    tarvikOpenProjectFile(again.window, p.file);
    // Read after the second opening, so an opening that wrote the state back without some of its
    // layers would show up here. The test creates none of the listed files; the paths must be kept
    // all the same.
    const ProjectStateValues v = tarvikReadProjectState(p.folder + QStringLiteral("/project_state.ini"));
    EXPECT_EQ(v.pointClouds, QStringList({QStringLiteral("/data/a.laz"), QStringLiteral("/data/b.laz")}));
    EXPECT_EQ(v.rasters, QStringList{QStringLiteral("/data/chm.tif")});
    EXPECT_EQ(v.vectors, QStringList{QStringLiteral("/data/plots.shp")});
    const QtSceneModel& scene = *again.window.sceneModel;
    EXPECT_EQ(scene.colorMode, 3);
    EXPECT_EQ(scene.paletteIndex, 5);
    EXPECT_TRUE(scene.reversePalette);
    EXPECT_FALSE(scene.pointCloudVisible);
    EXPECT_EQ(again.window.projectCrs, QStringLiteral("EPSG:3067"));
    // Putting back the saved values changes the scene and the controls, but it must not count as
    // an edit. If it did, each opening would be followed by an autosave.
    EXPECT_FALSE(again.window.projectModified);
}

// What a run after reopening depends on comes back as it was saved: the
// Catalog run name and own-tiles mode, the workflow's Catalog and report
// boxes and the 2D map; the Home list stamps the project with its last use.
TEST(ProjectOpen, RunSettingsAndTheMapViewSurviveReopening)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(p.folder, p.file, QStringLiteral("P"));
        // These controls are used through pointers right below, so the test stops here if one of
        // them is missing.
        ASSERT_TRUE(w.catalogPanel && w.catalogPanel->runNameEdit && w.catalogPanel->ownTilesCheck);
        ASSERT_TRUE(w.workflowEditor);
        w.catalogPanel->runNameEdit->setText(QStringLiteral("Stand 12"));
        w.catalogPanel->ownTilesCheck->setChecked(true);
        w.workflowEditor->runWithCatalogBox()->setChecked(true);
        w.workflowEditor->reportAfterRunBox()->setChecked(true);
        // Shows the 2D map. It is stored as view mode 0, where 1 is the 3D view, and the second
        // window must come up with 0 in both viewMode and rememberedViewMode.
        w.showMapView(false);
        w.saveProject();
    }
    // The first window has already opened this project and the recent list outlives it. Removing
    // the stamp makes sure that the one read below was written by the second opening.
    QSettings().remove(tarvikRecentProjectTimeKey(p.file));
    // One second is taken off so that a stamp stored without its fraction still counts as later.
    // Opened at 10:00:05.400 and stored as 10:00:05, it is compared with 10:00:04.400.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ProjectWindow again;
    TarvikMainWindow& w = again.window;
    tarvikOpenProjectFile(w, p.file);
    EXPECT_EQ(w.catalogPanel->runNameEdit->text(), QStringLiteral("Stand 12"));
    EXPECT_TRUE(w.catalogPanel->ownTilesCheck->isChecked());
    EXPECT_TRUE(w.workflowEditor->runWithCatalog());
    EXPECT_TRUE(w.workflowEditor->generateReportAfterRun());
    EXPECT_EQ(w.viewMode, 0);
    EXPECT_EQ(w.rememberedViewMode, 0);
    const QDateTime stamped = QSettings().value(tarvikRecentProjectTimeKey(p.file)).toDateTime();
    EXPECT_TRUE(stamped.isValid() && stamped >= before) << stamped.toString().toStdString();
    // The project opened last stands first in the recent list.
    EXPECT_EQ(QSettings().value(QStringLiteral("recentProjects")).toStringList().value(0), p.file);

    // A state file of an older version keeps the controls' defaults and
    // shows the 3D view.
    ProjectWindow plain;
    // Q was created but never saved from a window, so no window has stored run settings or a view
    // for it.
    const MadeProject q = makeProject(tmp.path(), QStringLiteral("Q"));
    plain.window.openProject(q.folder, q.file, QStringLiteral("Q"));
    EXPECT_EQ(plain.window.catalogPanel->runNameEdit->text(), QStringLiteral("Run"));
    EXPECT_FALSE(plain.window.workflowEditor->runWithCatalog());
    EXPECT_EQ(plain.window.viewMode, 1);
}

// Checks the autosave's delay from both sides: marks made close together end in one save, timed
// from the last of them, and no second save follows.
TEST(ProjectAutosave, OneSaveAfterTheLastMark)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    const QString saved = QStringLiteral("Project saved: ");

    // While restoring, a change neither marks nor starts the timer.
    w.modificationSuspended = true;
    // This mark must leave no trace at all; had it only been put off, the save count further down
    // would be too high.
    w.markProjectModified(QStringLiteral("during restore"));
    w.modificationSuspended = false;
    EXPECT_FALSE(w.projectModified);
    EXPECT_FALSE(w.autosaveTimer->isActive());

    w.setStatus(QStringLiteral("Working"), 40);
    QElapsedTimer clock;
    clock.start();
    w.markProjectModified(QStringLiteral("first"));
    // No event loop in the gap: the first mark's autosave timer cannot fire
    // before the second mark restarts it, however slow the machine is.
    QThread::msleep(500);
    w.markProjectModified(QStringLiteral("second"));
    const qint64 secondMark = clock.elapsed();
    EXPECT_EQ(w.modificationReason, QStringLiteral("second"));
    // The wait can end only through a new log line, because nothing has logged "Project saved: "
    // in this test so far. Processing events is also what lets the autosave timer fire.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return countStartingWith(logMessages(w.appLogPath), saved) > 0; }, 4000));
    const qint64 savedAt = clock.elapsed() - secondMark;
    // The time is counted from the second mark. If a save came 1000 ms after its mark, a timer
    // restarted at 500 ms would save at 1500 ms and give 1000 here. A timer still running from the
    // first mark would save at 1000 ms, give only 500 and fail the lower bound.
    EXPECT_GE(savedAt, 850);
    EXPECT_LT(savedAt, 2000);
    // Long enough for a second timer run, had the first mark left one pending. The count must
    // still be 1.
    QTest::qWait(1200);
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), 1);
    EXPECT_FALSE(w.projectModified);
    EXPECT_TRUE(w.modificationReason.isEmpty());
    // Autosave leaves the status bar as it was.
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Working"));
    EXPECT_EQ(w.statusProgress->value(), 40);
}

// A tool run on some of the checked sources holds only their points in the
// scene; a save meanwhile (the autosave of a change made during the run)
// would write the subset's source list and drop the other sources.
TEST(ProjectAutosave, WaitsWhileARunHoldsASubsetOfTheSources)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    QtSceneModel& scene = *w.sceneModel;
    scene.source_paths = {"/data/a.laz", "/data/b.laz", "/data/c.laz"};
    for (std::uint32_t source = 0; source < 3; ++source)
        for (int i = 0; i < 4; ++i) {
            Point pt;
            // Four points per source, with x from 0 to 3, 10 to 13 and 20 to 23. source_index ties
            // each point to its entry in source_paths.
            pt.x = static_cast<float>(source * 10 + i);
            pt.source_index = source;
            scene.points.push_back(pt);
        }
    scene.point_total = scene.points.size();
    const QString state = p.folder + QStringLiteral("/project_state.ini");
    const QStringList all{QStringLiteral("/data/a.laz"), QStringLiteral("/data/b.laz"), QStringLiteral("/data/c.laz")};
    // A complete save to compare with: the stored list has all three sources, and savesBefore is
    // the count from which later saves are measured.
    w.saveProject();
    ASSERT_EQ(tarvikReadProjectState(state).pointClouds, all);
    const QString saved = QStringLiteral("Project saved: ");
    const int savesBefore = countStartingWith(logMessages(w.appLogPath), saved);

    {
        // As the tool frame does for a run on the checked source b.laz.
        SourceSubsetScope subset(scene, {1}, false);
        ASSERT_TRUE(subset.isActive());
        // Set by hand because the scope is given only the scene and knows nothing of the window.
        w.subsetActive = true;
        ASSERT_EQ(scene.source_paths.size(), 1u);
        w.markProjectModified(QStringLiteral("Catalog overlay visibility"));
        // A direct save and not only the timer's: this one must be held back as well.
        w.saveProject();
        // Nothing written; the save is tried again once the timer runs out.
        EXPECT_EQ(tarvikReadProjectState(state).pointClouds, all);
        EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), savesBefore);
        EXPECT_TRUE(w.projectModified);
        EXPECT_TRUE(w.autosaveTimer->isActive());
        // The sources are put back before the flag is cleared. In the other order the window would
        // count as free to save while the scene still held the short list.
        subset.mergeBack(true);
        w.subsetActive = false;
    }
    ASSERT_EQ(scene.source_paths.size(), 3u);
    // No further mark is made. The save that was held back has to happen through the timer that
    // kept running, and it has to happen exactly once.
    ASSERT_TRUE(test::processEventsUntil([&] { return !w.projectModified; }, 4000));
    EXPECT_EQ(tarvikReadProjectState(state).pointClouds, all);
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), savesBefore + 1);
}

// A change made during a run starts the autosave timer; the save waits until
// the run has ended, and then leaves the run's closing status line in place.
TEST(ProjectAutosave, WaitsForTheRunAndKeepsItsClosingStatus)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    const QString saved = QStringLiteral("Project saved: ");
    const int savesBefore = countStartingWith(logMessages(w.appLogPath), saved);
    struct Case {
        const char* run;
        // Switches the run state on or off in the window, so that one loop can take all three
        // kinds of run through the same steps.
        std::function<void(bool)> set;
    };
    // The window has a separate sign for each kind of run: two flags and, for tools, a depth that
    // is above 0 while one is running. Any one of them alone must hold the autosave back.
    const Case cases[] = {
        {"workflow", [&w](bool on) { w.workflowRunning = on; }},
        {"Catalog", [&w](bool on) { w.catalogRunInProgress = on; }},
        {"tool", [&w](bool on) { w.toolRunDepth = on ? 1 : 0; }},
    };
    int saves = savesBefore;
    for (const Case& c : cases) {
        c.set(true);
        w.setStatus(QStringLiteral("Running"), 40);
        w.markProjectModified(QStringLiteral("layer added by the run"));
        // Well past the timer's interval: it keeps waiting while the run goes on.
        QTest::qWait(2000);
        EXPECT_TRUE(w.projectModified) << c.run;
        EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), saves) << c.run;
        EXPECT_TRUE(w.autosaveTimer->isActive()) << c.run;
        // As at the end of a real run, the closing line is set before the run state is dropped.
        // The save that follows must not replace it or move the progress from 100.
        w.setStatus(QStringLiteral("Run complete"), 100);
        c.set(false);
        ASSERT_TRUE(test::processEventsUntil([&] { return !w.projectModified; }, 10000)) << c.run;
        // The count carries over from case to case, so each run must add exactly one save, however
        // often the timer fired while it was waiting.
        ++saves;
        EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), saves) << c.run;
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Run complete")) << c.run;
        EXPECT_EQ(w.statusProgress->value(), 100) << c.run;
    }
    // The save a finished run asks for keeps its closing line too.
    w.setStatus(QStringLiteral("TarvikFlow complete"), 100);
    // This save happens within the call, so its log line is counted without waiting for events.
    w.saveProjectKeepingStatus();
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), saved), saves + 1);
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("TarvikFlow complete"));
}

// The workflow built in the editor is saved with the project and comes back
// when the project is opened again.
TEST(ProjectSave, TheEditorsWorkflowGoesWithTheProject)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    std::size_t nodes = 0;
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(p.folder, p.file, QStringLiteral("P"));
        ASSERT_NE(w.workflowEditor, nullptr);
        WorkflowGraph& graph = w.workflowEditor->graph;
        // The editor is expected to start with a default workflow. back() on an empty list would
        // be undefined, hence the assert.
        ASSERT_FALSE(graph.nodes.empty());
        nodes = graph.nodes.size();
        // A value the default workflow does not have, used as a mark to recognise this graph after
        // it is reopened. Only the value changes, so the node count stays that of the default.
        graph.nodes.back().resolution = 0.37;
        w.saveProject();
    }
    const QString autosave = p.folder + QStringLiteral("/TarvikFlow/Workflows/project_autosave.tfw");
    ASSERT_TRUE(QFileInfo::exists(autosave));
    EXPECT_EQ(QSettings(p.folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat)
                  .value(QStringLiteral("workflow/autosave"))
                  .toString(),
              autosave);

    ProjectWindow again;
    // The new window starts with a default workflow that has the same number of nodes. Emptying it
    // first means that the count below can only come from the project's file.
    again.window.workflowEditor->graph.nodes.clear();
    again.window.openProject(p.folder, p.file, QStringLiteral("P"));
    const WorkflowGraph& graph = again.window.workflowEditor->graph;
    ASSERT_EQ(graph.nodes.size(), nodes);
    EXPECT_DOUBLE_EQ(graph.nodes.back().resolution, 0.37);

    // A new project starts from the default workflow again.
    again.window.resetToNewProject();
    // The same count as before but without the 0.37 shows that the default workflow was built anew
    // and the project's graph was not kept.
    ASSERT_EQ(again.window.workflowEditor->graph.nodes.size(), nodes);
    EXPECT_NE(again.window.workflowEditor->graph.nodes.back().resolution, 0.37);
}

// An autosave that could not write every part says so and keeps the project
// modified; it never passes for a completed save.
TEST(ProjectAutosave, AnIncompleteSaveIsReportedAndTriedAgain)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    QtSceneModel& scene = *w.sceneModel;
    scene.dtm.cols = 4;
    scene.dtm.rows = 4;
    scene.dtm.values.assign(16, 5.0f);
    scene.dtm.valid.assign(16, 1);
    // A file where the DTM's folder belongs: the merged DTM cannot be written.
    QDir().mkpath(p.folder + QStringLiteral("/State"));
    {
        // Opening it for writing creates an empty file, and the end of the block closes it. As
        // long as a file has this name, no folder of that name can be made.
        QFile blocker(p.folder + QStringLiteral("/State/DTM"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    w.setStatus(QStringLiteral("Working"), 40);
    w.markProjectModified(QStringLiteral("DTM complete"));
    const QString incomplete = QStringLiteral("Project saved with errors: ") + p.file;
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return countStartingWith(logMessages(w.appLogPath), incomplete) > 0; }, 4000));
    const QStringList log = logMessages(w.appLogPath);
    EXPECT_EQ(countStartingWith(log, QStringLiteral("Could not save merged DTM: ")), 1);
    // A save with errors must not also log the line of a completed save.
    EXPECT_EQ(countStartingWith(log, QStringLiteral("Project saved: ")), 0);
    EXPECT_TRUE(w.projectModified);
    // The project stays modified, but the timer does not run on by itself. The next mark is what
    // starts another attempt, so a lasting error does not fill the log.
    EXPECT_FALSE(w.autosaveTimer->isActive());
    // Unlike a completed autosave, which leaves the status alone, a failed one replaces "Working"
    // so that the user sees it.
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved with errors; see the log"));
    // The rest of the project was written.
    EXPECT_TRUE(tarvikReadProjectState(p.folder + QStringLiteral("/project_state.ini")).readable);

    // Once the folder can be made, the next change saves everything.
    ASSERT_TRUE(QFile::remove(p.folder + QStringLiteral("/State/DTM")));
    w.markProjectModified(QStringLiteral("DTM style"));
    ASSERT_TRUE(test::processEventsUntil([&] { return !w.projectModified; }, 4000));
    EXPECT_TRUE(QFileInfo::exists(p.folder + QStringLiteral("/State/DTM/merged_DTM.tif")));
    EXPECT_EQ(countStartingWith(logMessages(w.appLogPath), QStringLiteral("Project saved: ") + p.file), 1);
}

// Copies a folder with everything in it and stops with false at the first file that cannot be
// copied. QFile::copy does not overwrite, so the target should not yet hold files of the same
// names.
bool copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // What is left after cutting the source path keeps its leading slash. From /t/P, the entry
        // /t/P/Logs/a.log leaves /Logs/a.log, which becomes /t/Copy/Logs/a.log.
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir()) {
            // Folders are made for themselves and not only as parents of files, so empty ones are
            // copied too.
            QDir().mkpath(target);
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

// Opens a project copied to another place, opens it again where it is, then moves it once more.
// Only the two changes of place may rewrite the saved paths, and the backup must stay the one made
// at the first of them.
TEST(ProjectMoved, RepairOnceAndKeepTheFirstBackup)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    {
        ProjectWindow pw;
        pw.window.openProject(p.folder, p.file, QStringLiteral("P"));
        // Both paths lie inside the project folder, so they point to the wrong place once the
        // project is somewhere else.
        pw.window.sceneModel->source_paths = {(p.folder + QStringLiteral("/data/a.laz")).toStdString()};
        RasterLayerRecord r;
        r.path = p.folder + QStringLiteral("/Standalone/Products/dtm.tif");
        pw.window.sceneModel->rasters.push_back(r);
        pw.window.saveProject();
    }
    const QString copy = tmp.filePath(QStringLiteral("Copy"));
    // A copy, so the old folder still exists and P.tarvk in the copy still names it as root. The
    // project must open in the folder of the chosen file all the same.
    ASSERT_TRUE(copyTree(p.folder, copy));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    tarvikOpenProjectFile(w, copy + QStringLiteral("/P.tarvk"));
    ASSERT_EQ(w.projectFolderPath, copy);
    // The number of repaired paths follows this text in the log, so it is used as a prefix and the
    // end of the line is checked separately.
    const QString expected = QStringLiteral("Project moved from %1 to %2: ").arg(p.folder, copy);
    QStringList log = logMessages(w.appLogPath);
    ASSERT_EQ(countStartingWith(log, expected), 1) << log.join(QLatin1Char('\n')).toStdString();
    const QString line = log.filter(expected).front();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" saved path(s) now point into this folder (the original state is kept "
                                             "as project_state.ini.before_move).")));
    const QString backup = copy + QStringLiteral("/project_state.ini.before_move");
    EXPECT_TRUE(QFileInfo::exists(backup));
    const ProjectStateValues v = tarvikReadProjectState(copy + QStringLiteral("/project_state.ini"));
    EXPECT_EQ(v.pointClouds, QStringList{copy + QStringLiteral("/data/a.laz")});
    EXPECT_EQ(v.rasters, QStringList{copy + QStringLiteral("/Standalone/Products/dtm.tif")});

    // A second opening finds nothing to repair (log files of one second are shared,
    // so lines are counted over all of them).
    auto movedLines = [&] {
        int n = 0;
        for (const QString& name : QDir(w.projectFolderPath + QStringLiteral("/Logs")).entryList({QStringLiteral("*.log")}))
            n += countStartingWith(logMessages(w.projectFolderPath + QStringLiteral("/Logs/") + name),
                                   QStringLiteral("Project moved from"));
        return n;
    };
    tarvikOpenProjectFile(w, copy + QStringLiteral("/P.tarvk"));
    EXPECT_EQ(movedLines(), 1);

    // A second move keeps the first backup.
    const QByteArray firstBackup = [&] {
        QFile f(backup);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }();
    const QString second = tmp.filePath(QStringLiteral("Second"));
    ASSERT_TRUE(QDir().rename(copy, second));
    tarvikOpenProjectFile(w, second + QStringLiteral("/P.tarvk"));
    // The logs moved along with the folder: one line from the first repair and one new line make
    // 2.
    EXPECT_EQ(movedLines(), 2);
    QFile f(second + QStringLiteral("/project_state.ini.before_move"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Byte for byte the first backup, so the state from before any repair is still there after the
    // second one.
    EXPECT_EQ(f.readAll(), firstBackup);
}

// A state file that cannot be parsed must not stop the opening, and its content must not be lost
// either.
TEST(ProjectOpen, DamagedStateFileIsKeptAside)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    const QString state = p.folder + QStringLiteral("/project_state.ini");
    {
        QFile f(state);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Breaks off inside a section header, as a write cut short would leave it.
        f.write("[project]\nname=P\n[disp");
    }
    ProjectWindow pw;
    pw.window.openProject(p.folder, p.file, QStringLiteral("P"));
    // The file is renamed, not copied: nothing is left under the state's own name until the next
    // save writes it.
    EXPECT_FALSE(QFileInfo::exists(state));
    QFile aside(state + QStringLiteral(".damaged"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("[project]\nname=P\n[disp"));
    EXPECT_EQ(countStartingWith(logMessages(pw.window.appLogPath),
                                QStringLiteral("The project state file could not be read; it was kept as ")),
              1);
    EXPECT_EQ(pw.window.statusLabel->text(), QStringLiteral("Project ready: P"));
    // The save writes a new state that can be read and leaves the damaged file where it is.
    pw.window.saveProject();
    EXPECT_TRUE(tarvikReadProjectState(state).readable);
    EXPECT_TRUE(QFileInfo::exists(state + QStringLiteral(".damaged")));
}

// Puts values unlike the defaults into the scene and the window, then expects a fresh session
// after the reset: no results, the default settings and no project.
TEST(ProjectNew, ResetClearsTheSessionAndTheProject)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    QtSceneModel& scene = *w.sceneModel;
    scene.dtm.cols = scene.dtm.rows = 2;
    scene.dtm.values.assign(4, 1.0f);
    scene.chm.cols = 1;
    scene.terrainClasses = QStringLiteral("2");
    scene.scale = 0.5;
    scene.colorMode = 4;
    w.runLogPath = tmp.filePath(QStringLiteral("run.txt"));
    w.resetToNewProject();
    // scene was bound before the reset and is read after it, so the reset has to clear the
    // window's model in place and not put a new one there.
    EXPECT_FALSE(scene.dtm.usable());
    EXPECT_TRUE(scene.chm.empty());
    EXPECT_EQ(scene.terrainClasses, QStringLiteral("2,9"));
    EXPECT_DOUBLE_EQ(scene.scale, 1.0);
    EXPECT_EQ(scene.colorMode, 1);
    EXPECT_TRUE(w.projectFolderPath.isEmpty());
    EXPECT_TRUE(w.runLogPath.isEmpty());
    // Without a project the title carries the program's description where the project name would
    // stand.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 | Airborne LiDAR Processing & Forest Analytics"));
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("New empty project"));
}

// Another project opens with its own run settings, or the defaults where it
// stored none, and a created one starts from the defaults: neither keeps the
// run boxes, the Catalog legend, the product list or the map measures of the
// project that was open before.
TEST(ProjectNew, AnotherProjectKeepsNothingOfThePreviousRunSettingsAndMap)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    const MadeProject q = makeProject(tmp.path(), QStringLiteral("Q")); // a state that stored no run settings
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    ASSERT_TRUE(w.catalogPanel && w.catalogPanel->runNameEdit && w.catalogPanel->ownTilesCheck);
    ASSERT_TRUE(w.workflowEditor && w.mapCanvas);
    CatalogWindow& panel = *w.catalogPanel;
    TarvikFlowEditor& editor = *w.workflowEditor;
    QtSceneModel& scene = *w.sceneModel;
    const auto setRunSettings = [&] {
        panel.runNameEdit->setText(QStringLiteral("Stand 12"));
        panel.ownTilesCheck->setChecked(true);
        editor.runWithCatalogBox()->setChecked(true);
        editor.reportAfterRunBox()->setChecked(true);
    };
    // What a finished Catalog run and a measure leave on the map.
    const auto leaveRunOnTheMap = [&] {
        scene.catalogPlanStatusText = QStringLiteral("Catalog finished: 4 of 4 tiles");
        scene.catalogProgressPercent = 100;
        scene.catalogRunStage = 3;
        scene.catalogParallelRun = true;
        scene.catalogStageFraction = 1.0f;
        w.catalogProductFiles = {p.folder + QStringLiteral("/Catalog/Run/DTM/final_DTM.tif")};
        w.catalogRunSignature = QStringLiteral("signature");
        w.mapCanvas->distancePoints = {QPointF(0, 0), QPointF(30, 40)};
        w.mapCanvas->foresterMarkerVisible = true;
    };
    // The text passed in names the step, since the same checks run after several different
    // commands and a failure would otherwise not tell which one it was.
    const auto expectDefaults = [&](const char* after) {
        EXPECT_EQ(panel.runNameEdit->text(), QStringLiteral("Run")) << after;
        EXPECT_FALSE(panel.ownTilesCheck->isChecked()) << after;
        EXPECT_FALSE(editor.runWithCatalog()) << after;
        EXPECT_FALSE(editor.generateReportAfterRun()) << after;
    };
    const auto expectMapCleared = [&](const char* after) {
        EXPECT_TRUE(scene.catalogPlanStatusText.isEmpty()) << after;
        // -1 stands for no progress to show, which differs from a run that is at 0 percent.
        EXPECT_EQ(scene.catalogProgressPercent, -1) << after;
        EXPECT_EQ(scene.catalogRunStage, 0) << after;
        EXPECT_FALSE(scene.catalogParallelRun) << after;
        EXPECT_EQ(scene.catalogStageFraction, 0.0f) << after;
        EXPECT_TRUE(w.catalogProductFiles.isEmpty()) << after;
        EXPECT_TRUE(w.catalogRunSignature.isEmpty()) << after;
        EXPECT_TRUE(w.mapCanvas->distancePoints.empty()) << after;
        EXPECT_FALSE(w.mapCanvas->foresterMarkerVisible) << after;
    };

    w.openProject(p.folder, p.file, QStringLiteral("P"));
    setRunSettings();
    w.saveProject();
    // Set after the save, so none of this goes into P's files. It exists only in the window, and
    // the next opening has to clear it.
    leaveRunOnTheMap();
    tarvikOpenProjectFile(w, q.file);
    ASSERT_EQ(w.projectName, QStringLiteral("Q"));
    expectDefaults("Open Project of a project that stored none");
    expectMapCleared("Open Project of a project that stored none");

    tarvikOpenProjectFile(w, p.file);
    ASSERT_EQ(w.projectName, QStringLiteral("P"));
    // P's own settings come back. The defaults shown for Q in between must not have been written
    // into P's state.
    EXPECT_EQ(panel.runNameEdit->text(), QStringLiteral("Stand 12"));
    EXPECT_TRUE(panel.ownTilesCheck->isChecked());
    EXPECT_TRUE(editor.runWithCatalog());
    EXPECT_TRUE(editor.generateReportAfterRun());

    leaveRunOnTheMap();
    test::ModalAnswerer answer;
    // Two dialogs are expected in this order: the choice between creating and clearing, then the
    // form. Name and location are filled in before OK is pressed, because the form is read when it
    // is accepted.
    answer.pressNamed(QStringLiteral("NewProjectCreate")).then([&tmp](QWidget& dialog) {
        dialog.findChild<QLineEdit*>(QStringLiteral("NewProjectName"))->setText(QStringLiteral("Fresh"));
        dialog.findChild<QLineEdit*>(QStringLiteral("NewProjectLocation"))->setText(tmp.path());
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    QStringList log;
    // The window changes to another log file with the project it opens. Collecting the lines as
    // they are logged keeps those before and after the change together.
    w.logListener = [&log](const QString& line) { log.append(line); };
    w.newProject();
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].objectName, QStringLiteral("CreateNewProjectDialog"));
    ASSERT_EQ(w.projectName, QStringLiteral("Fresh"));
    expectDefaults("Create a new project");
    expectMapCleared("Create a new project");
    // The mode went back quietly: the editor shows the new default workflow.
    EXPECT_EQ(countStartingWith(log, QStringLiteral("New project created at ")), 1);
    // Unticking the Catalog box for the new project is not a choice made by the user, so the
    // message for such a choice must not appear.
    EXPECT_EQ(countStartingWith(log, QStringLiteral("TarvikFlow: Full-data mode selected")), 0);
}

// The 3D view's picked point, its measure and its marked tree lie in the
// data's frame: neither another project nor a created one shows them over
// its own cloud.
TEST(ProjectNew, AnotherProjectKeepsNoPickOfThe3DView)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    const MadeProject q = makeProject(tmp.path(), QStringLiteral("Q"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    ASSERT_TRUE(w.cloudView);
    TarvikPointCloudView& view = *w.cloudView;
    // Sets what a click leaves in the view. measureMode is not touched here, so the second round
    // below sets it as well to test the case of a measure that was not finished.
    const auto pick = [&view] {
        // A Point Query answered (its mode over), and a marked tree.
        view.measurePoints = {{12.0, 30.0, 4.5}};
        view.pickedPointIndex = 7;
        view.treeSelected = true;
        view.selectedTreeId = 82;
    };
    const auto expectNone = [&view](const char* after) {
        EXPECT_TRUE(view.measurePoints.empty()) << after;
        EXPECT_EQ(view.pickedPointIndex, -1) << after;
        EXPECT_EQ(view.measureMode, 0) << after;
        EXPECT_FALSE(view.treeSelected) << after;
        EXPECT_EQ(view.selectedTreeId, 0) << after;
    };
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    pick();
    tarvikOpenProjectFile(w, q.file);
    ASSERT_EQ(w.projectName, QStringLiteral("Q"));
    expectNone("Open Project");

    pick();
    view.measureMode = 2; // a distance half measured
    test::ModalAnswerer answer;
    answer.pressNamed(QStringLiteral("NewProjectCreate")).then([&tmp](QWidget& dialog) {
        dialog.findChild<QLineEdit*>(QStringLiteral("NewProjectName"))->setText(QStringLiteral("Fresh"));
        dialog.findChild<QLineEdit*>(QStringLiteral("NewProjectLocation"))->setText(tmp.path());
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    w.newProject();
    ASSERT_EQ(w.projectName, QStringLiteral("Fresh"));
    expectNone("Create a new project");
}

// Clearing differs from a reset: the folder, the file and the title stay, and only the content
// goes.
TEST(ProjectNew, ClearThisProjectKeepsFolderAndMarksModified)
{
    QTemporaryDir tmp;
    const MadeProject p = makeProject(tmp.path(), QStringLiteral("P"));
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(p.folder, p.file, QStringLiteral("P"));
    test::ModalAnswerer answer;
    answer.pressNamed(QStringLiteral("NewProjectClear"));
    w.newProject();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("NewProjectChoice"));
    EXPECT_EQ(w.projectFolderPath, p.folder);
    EXPECT_EQ(w.projectFilePath, p.file);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - P"));
    // The emptied scene no longer matches what is stored, so it has to count as a change that
    // still needs saving.
    EXPECT_TRUE(w.projectModified);
    // value(0) gives an empty string when no line matches, so a missing message fails the
    // comparison and does not read out of range.
    EXPECT_EQ(logMessages(w.appLogPath).filter(QStringLiteral("Project cleared: ")).value(0),
              QStringLiteral("Project cleared: layers, results and workflow were removed; products keep going to ") +
                  p.folder + QStringLiteral("."));
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project cleared: P"));
}

// Goes through the answers for one name after another: not valid, cleaned up, taken by an ordinary
// folder, and taken by the open project, which is kept, replaced or opened.
TEST(ProjectNew, CreateValidateOpenAndOverwrite)
{
    QTemporaryDir tmp;
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    QString file;
    QString folder;

    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // Nothing usable is left of this name, so the user gets a message and no project is made.
        EXPECT_FALSE(tarvikConfirmNewProject(w, &w, QStringLiteral("..."), tmp.path(), file, folder));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Enter a valid project name."));
    }
    // The colon becomes an underscore and the blank before the location is dropped, which gives
    // the folder a_b in the temporary folder. No answer is queued, because a free name must go
    // through without a question.
    ASSERT_TRUE(tarvikConfirmNewProject(w, &w, QStringLiteral("a:b"), QStringLiteral(" ") + tmp.path(), file, folder));
    EXPECT_EQ(folder, tmp.filePath(QStringLiteral("a_b")));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/a_b.tarvk")).isFile());
    w.openProject(folder, file, QStringLiteral("a_b"));
    // An empty file among the old project's products. Whether it still exists shows below if the
    // folder was kept or replaced.
    QFile marker(folder + QStringLiteral("/Standalone/Products/old.tif"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    // A folder of that name that is not a project is never trashed.
    QDir().mkpath(tmp.filePath(QStringLiteral("plain")));
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikConfirmNewProject(w, &w, QStringLiteral("plain"), tmp.path(), file, folder));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Create New Project"));
        EXPECT_TRUE(QFileInfo(tmp.filePath(QStringLiteral("plain"))).isDir());
    }

    // Overwriting the open project: declining keeps everything.
    {
        test::ModalAnswerer answer;
        // Two questions come one after the other: first what to do with the existing project, then
        // a confirmation because it is the one that is open. Cancel at the second must leave the
        // files and the open project as they were.
        answer.pressNamed(QStringLiteral("ProjectExistsOverwrite")).pressButton(QMessageBox::Cancel);
        EXPECT_FALSE(tarvikConfirmNewProject(w, &w, QStringLiteral("a_b"), tmp.path(), file, folder));
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].objectName, QStringLiteral("OverwriteOpenProjectConfirm"));
        EXPECT_TRUE(QFileInfo::exists(marker.fileName()));
        EXPECT_EQ(w.projectName, QStringLiteral("a_b"));
    }
    // Confirmed: the old folder goes to the trash and a new empty project exists.
    {
        test::ModalAnswerer answer;
        answer.pressNamed(QStringLiteral("ProjectExistsOverwrite")).pressButton(QMessageBox::Yes);
        ASSERT_TRUE(tarvikConfirmNewProject(w, &w, QStringLiteral("a_b"), tmp.path(), file, folder));
        EXPECT_TRUE(w.projectFolderPath.isEmpty()); // the open project was reset first
    }
    EXPECT_FALSE(QFileInfo::exists(marker.fileName()));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/a_b.tarvk")).isFile());
    // The freedesktop trash of the sandboxed user (wherever the data folder is).
    bool found = false;
    // The whole home folder is searched, hidden folders included. Only the end of the path is
    // compared, because the trash may rename the folder when its name is already taken there.
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext() && !found) {
        const QString path = it.next();
        found = path.contains(QStringLiteral("/Trash/files/")) && path.endsWith(QStringLiteral("/Standalone/Products/old.tif"));
    }
    EXPECT_TRUE(found);

    // "Open the existing project" hands back its file.
    {
        test::ModalAnswerer answer;
        answer.pressNamed(QStringLiteral("ProjectExistsOpen"));
        // Fresh strings, so the path checked below cannot be left over from the earlier calls.
        QString openFile;
        QString openFolder;
        ASSERT_TRUE(tarvikConfirmNewProject(w, &w, QStringLiteral("a_b"), tmp.path(), openFile, openFolder));
        EXPECT_EQ(openFile, tmp.filePath(QStringLiteral("a_b/a_b.tarvk")));
    }
}

// Works in the user's documents folder, because that is where the dialog proposes a new project,
// and not in a temporary folder as the other tests do.
TEST(ProjectNew, DialogProposesTheFirstFreeName)
{
    const QString documents = tarvikDocumentsFolder();
    // Takes the plain name and the one with 1, so the first free proposal is the one with 2.
    // mkpath also succeeds if the folder is already there from an earlier run.
    QDir(documents).mkpath(QStringLiteral("New_Tarvik_Project"));
    QDir(documents).mkpath(QStringLiteral("New_Tarvik_Project1"));
    // A project of the expected name left by an earlier case (or an earlier
    // repetition) in the shared documents folder would move the proposal on.
    QDir(QDir(documents).filePath(QStringLiteral("New_Tarvik_Project2"))).removeRecursively();
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    QString proposed;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("NewProjectName"));
        // Read before OK closes the dialog. If the field is not found, the text stays empty and
        // the comparison below fails without a crash.
        proposed = name ? name->text() : QString();
        // Accepts the form unchanged, so the project that opens must have exactly the proposed
        // name and location.
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    w.newProject(); // no project open: the create dialog at once
    EXPECT_EQ(proposed, QStringLiteral("New_Tarvik_Project2"));
    EXPECT_EQ(w.projectName, QStringLiteral("New_Tarvik_Project2"));
    EXPECT_EQ(w.projectFolderPath, QDir(documents).filePath(QStringLiteral("New_Tarvik_Project2")));
    EXPECT_TRUE(QFileInfo(w.projectFolderPath + QStringLiteral("/New_Tarvik_Project2.tarvk")).isFile());
}

} // namespace
} // namespace tarvik
