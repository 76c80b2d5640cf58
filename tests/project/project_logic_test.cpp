// Project files without a window: the folder choice of an opened project, the
// project file's keys and text, the moved-project repair, new-project names,
// signatures, the tree CSV and the state file written and read back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/project_file.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "scene/scene_model.h"

namespace tarvik {
namespace {

// Writes a small file for a test, making its parent folders first so that a test can name a deep
// path at once. WriteOnly empties an existing file, and the file is closed on return, so a reader
// called next sees the whole text. A failed ASSERT leaves this helper only; the calling test goes
// on.
void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of stopping the test.
QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

TEST(ProjectPaths, OpeningFoldersLeaveOutModelling)
{
    const QStringList folders = tarvikOpeningSubfolders();
    // The count and both ends are pinned, so a folder added to or dropped from the list shows up
    // here even when the name check below still passes.
    EXPECT_EQ(folders.size(), 12);
    EXPECT_EQ(folders.front(), QStringLiteral("State"));
    EXPECT_EQ(folders.back(), QStringLiteral("Catalog"));
    for (const QString& f : folders)
        EXPECT_FALSE(f.startsWith(QLatin1String("Modeling"))) << f.toStdString();
}

TEST(ProjectPaths, ProjectFileKeysTrimmedLastWins)
{
    // One text covers several rules: blanks around key and value go, a "\r" line end does no harm,
    // and the last entry of a key counts. "Root" is not "root", since keys are matched by case, so
    // the result is /b and not /ignored.
    const ProjectFileKeys keys = tarvikParseProjectFileKeys(
        QStringLiteral("BRENNIC_PROJECT 1\n  name= First \nroot=/a\r\nname=Second\nRoot=/ignored\nroot= /b \n"));
    EXPECT_EQ(keys.name, QStringLiteral("Second"));
    EXPECT_EQ(keys.root, QStringLiteral("/b"));
    // A file with only its header line gives an empty root, the case in which the folder choice
    // below falls back to the file's own folder.
    EXPECT_TRUE(tarvikParseProjectFileKeys(QStringLiteral("BRENNIC_PROJECT 1\n")).root.isEmpty());
}

TEST(ProjectPaths, FolderChoiceForMovedAndForeignProjectFiles)
{
    QTemporaryDir tmp;
    const QString own = tmp.filePath(QStringLiteral("own"));
    const QString recorded = tmp.filePath(QStringLiteral("recorded"));
    const QString unrelated = tmp.filePath(QStringLiteral("unrelated"));
    QDir().mkpath(own);
    QDir().mkpath(unrelated);
    // This also creates the recorded folder. The P.tarvk in it is what makes it count as holding
    // project P; the unrelated folder exists but stays empty.
    writeText(recorded + QStringLiteral("/P.tarvk"), "BRENNIC_PROJECT 1\n");

    // Recorded root gone: the file's folder.
    EXPECT_EQ(tarvikChooseProjectFolder(tmp.filePath(QStringLiteral("gone")), own, QStringLiteral("P")), own);
    // Empty root: the file's folder.
    EXPECT_EQ(tarvikChooseProjectFolder(QString(), own, QStringLiteral("P")), own);
    // A live workspace holding this project, the file kept apart: the recorded root.
    EXPECT_EQ(tarvikChooseProjectFolder(recorded, own, QStringLiteral("P")), recorded);
    // An existing folder that holds no project is never adopted.
    EXPECT_EQ(tarvikChooseProjectFolder(unrelated, own, QStringLiteral("P")), own);
    // The file's own folder has a state file: it wins.
    writeText(own + QStringLiteral("/project_state.ini"), "[project]\n");
    // The arguments are those of the third check, which gave the recorded root. Only the state
    // file written just before turns the answer, so that write has to come after the other checks.
    EXPECT_EQ(tarvikChooseProjectFolder(recorded, own, QStringLiteral("P")), own);
}

TEST(ProjectPaths, MovedRepairRewritesAllSpellingsButNotSiblings)
{
    // After C++ escaping, the rasters line holds single backslashes and the vectors line doubled
    // ones, as an INI file stores them inside quotes. The old root is taken from the file= entry:
    // /data/P/P.tarvk without its file name.
    const QString text = QStringLiteral("[project]\nfile=/data/P/P.tarvk\n"
                                        "[layers]\npointcloud=/data/P/a.laz, /data/P2/b.laz\n"
                                        "rasters=C:\\data\\P\\x.tif\n"
                                        "vectors=\"C:\\\\data\\\\P\\\\v.shp\"\n"
                                        "root=/data/P\n");
    const MovedPathRepair repair = tarvikRepairMovedPaths(text, QStringLiteral("/new/Q"));
    EXPECT_EQ(repair.oldRoot, QStringLiteral("/data/P"));
    EXPECT_EQ(repair.newRoot, QStringLiteral("/new/Q"));
    EXPECT_TRUE(repair.text.contains(QStringLiteral("file=/new/Q/P.tarvk")));
    EXPECT_TRUE(repair.text.contains(QStringLiteral("/new/Q/a.laz")));
    // /data/P2 begins with the same characters as the old root. A match counts only where the
    // folder name ends, at a separator or, as in the root= entry, at the end of the line.
    EXPECT_TRUE(repair.text.contains(QStringLiteral("/data/P2/b.laz"))) << "sibling folder must stay";
    EXPECT_TRUE(repair.text.contains(QStringLiteral("root=/new/Q\n")));
    // Three "/" spellings, the "\" spelling and the doubled "\\" spelling.
    EXPECT_EQ(repair.replacements, 5);
    // A second repair finds the new root already recorded and changes nothing, so running it at
    // each opening does not pile up edits.
    EXPECT_EQ(tarvikRepairMovedPaths(repair.text, QStringLiteral("/new/Q")).replacements, 0);

    // The root is recorded with doubled backslashes here, while other entries use "/" or single
    // ones. It is reported in the "/" form, C:/old/P, and all spellings are matched against it:
    // one in file=, two in rasters= and one in v= make the four replacements.
    const QString windows = QStringLiteral("file=C:\\\\old\\\\P\\\\P.tarvk\nrasters=C:/old/P/a.tif, C:\\old\\P\\b.tif\n"
                                           "v=C:\\\\old\\\\P\\\\c.shp\n");
    const MovedPathRepair fromWindows = tarvikRepairMovedPaths(windows, QStringLiteral("/home/u/P"));
    EXPECT_EQ(fromWindows.oldRoot, QStringLiteral("C:/old/P"));
    EXPECT_EQ(fromWindows.replacements, 4);
    EXPECT_FALSE(fromWindows.text.contains(QStringLiteral("old")));

    // Without a recorded project file there is no old root to look for, so the text is left alone.
    EXPECT_EQ(tarvikRepairMovedPaths(QStringLiteral("[a]\nx=1\n"), QStringLiteral("/x")).replacements, 0);
}

TEST(ProjectPaths, NewProjectNamesAndProductsLabel)
{
    QTemporaryDir tmp;
    EXPECT_EQ(tarvikProposedProjectName(tmp.path()), QStringLiteral("New_Tarvik_Project"));
    QDir(tmp.path()).mkdir(QStringLiteral("New_Tarvik_Project"));
    // A plain file blocks a name just as a folder does. With the bare name and the suffix 1 both
    // taken, the next proposal ends in 2.
    writeText(tmp.filePath(QStringLiteral("New_Tarvik_Project1")), "file, not folder");
    EXPECT_EQ(tarvikProposedProjectName(tmp.path()), QStringLiteral("New_Tarvik_Project2"));

    EXPECT_EQ(tarvikSanitizeProjectName(QStringLiteral("a:b")), QStringLiteral("a_b"));
    // A name of nothing but dots or blanks cannot name a project folder, so it comes back empty
    // and the caller can tell that it was refused.
    EXPECT_TRUE(tarvikSanitizeProjectName(QStringLiteral("...")).isEmpty());
    EXPECT_TRUE(tarvikSanitizeProjectName(QStringLiteral("   ")).isEmpty());
    // The label trims the parent folder and cleans the name by the same rule as above, so the user
    // reads the folder a_b and not the typed a:b.
    EXPECT_EQ(tarvikProductsLocationText(QStringLiteral(" /home/u "), QStringLiteral("a:b")),
              QStringLiteral("Products will be saved in /home/u/a_b/ (Standalone, TarvikFlow and Catalog)."));

    // The folder already exists here. It holds a project only once a .tarvk file with the
    // project's name lies in it, which the next write adds.
    EXPECT_FALSE(tarvikFolderHoldsProject(tmp.filePath(QStringLiteral("New_Tarvik_Project")), QStringLiteral("New_Tarvik_Project")));
    writeText(tmp.filePath(QStringLiteral("New_Tarvik_Project/New_Tarvik_Project.tarvk")), "BRENNIC_PROJECT 1\n");
    EXPECT_TRUE(tarvikFolderHoldsProject(tmp.filePath(QStringLiteral("New_Tarvik_Project")), QStringLiteral("New_Tarvik_Project")));
}

TEST(ProjectPaths, QuickClipCacheIsThisProjectsOnly)
{
    QTemporaryDir tmp;
    const QString project = tmp.filePath(QStringLiteral("P"));
    QDir().mkpath(project + QStringLiteral("/Cache/QuickClip"));
    // The clip file itself is never created: the answer depends on where the path lies, not on
    // whether the file exists.
    EXPECT_TRUE(tarvikIsQuickClipCachePath(project + QStringLiteral("/Cache/QuickClip/clip_1.laz"), project));
    EXPECT_FALSE(tarvikIsQuickClipCachePath(tmp.filePath(QStringLiteral("Other/Cache/QuickClip/a.laz")), project));
    EXPECT_FALSE(tarvikIsQuickClipCachePath(tmp.filePath(QStringLiteral("QuickClip/mine.las")), project));
    // QuickClipX shares the beginning of the cache folder's name, so a bare text prefix test would
    // wrongly take it for the cache.
    EXPECT_FALSE(tarvikIsQuickClipCachePath(project + QStringLiteral("/Cache/QuickClipX/a.laz"), project));
}

TEST(ProjectSignatures, GridSignatureFollowsContentAndIgnoresSignOfZero)
{
    std::vector<float> values(10000, 1.5f);
    const std::uint64_t base = tarvikGridSignature(100, 100, 10.0, 20.0, 1.0, values);
    EXPECT_EQ(base, tarvikGridSignature(100, 100, 10.0, 20.0, 1.0, values));
    EXPECT_NE(base, tarvikGridSignature(100, 100, 10.0, 20.5, 1.0, values));
    // 50 by 200 cells also make 10000 values, so only the dimensions differ. A signature over the
    // values alone would miss this reshaping.
    EXPECT_NE(base, tarvikGridSignature(50, 200, 10.0, 20.0, 1.0, values));
    std::vector<float> changed = values;
    changed[0] = 2.0f;
    EXPECT_NE(base, tarvikGridSignature(100, 100, 10.0, 20.0, 1.0, changed));
    // -0.0 and 0.0 compare equal but differ in their sign bit. A hash over raw bytes would tell
    // them apart and report a change where there is none, so the sign has to be dropped first, in
    // the origin as well as in the values.
    EXPECT_EQ(tarvikGridSignature(1, 1, -0.0, 0.0, 1.0, {-0.0f}), tarvikGridSignature(1, 1, 0.0, 0.0, 1.0, {0.0f}));
    // FNV-1a over the value's eight bytes (the standard library's hash of an
    // integer would be the integer itself).
    std::uint64_t expected = 0xcbf29ce484222325ULL;
    const std::uint64_t five = 5;
    for (std::size_t i = 0; i < sizeof five; ++i) {
        // The byte is mixed in before the multiplication; the other order is plain FNV-1 and gives
        // another result. The product wraps modulo 2^64, which is well defined for unsigned
        // integers.
        expected ^= reinterpret_cast<const unsigned char*>(&five)[i];
        expected *= 0x100000001b3ULL;
    }
    EXPECT_EQ(tarvikFnv1a(five), expected);
    EXPECT_NE(tarvikFnv1a(five), five);
}

TEST(ProjectSignatures, TreeSignatureCoversEveryWrittenField)
{
    std::vector<TarvikTreeAttribute> trees(3);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        trees[i].tree_id = static_cast<std::uint32_t>(i + 1);
        trees[i].x = 1.0f + i;
        trees[i].HMAX = 20.0f;
        trees[i].CRAD = 2.0f;
        trees[i].CBH = 8.0f;
    }
    const std::uint64_t base = tarvikTreeListSignature(trees);
    // Each edit works on a copy and touches the middle tree, so base stays valid for every
    // comparison and a signature that looked only at the first or last tree would fail.
    auto edited = [&](auto edit) {
        auto copy = trees;
        edit(copy[1]);
        return tarvikTreeListSignature(copy);
    };
    EXPECT_NE(base, edited([](TarvikTreeAttribute& t) { t.CBH = 9.0f; }));
    EXPECT_NE(base, edited([](TarvikTreeAttribute& t) { t.tree_id = 77; }));
    EXPECT_NE(base, edited([](TarvikTreeAttribute& t) { t.HMAX = 21.0f; }));
    // CPA has no column in the tree CSV, so a change to it would not alter the written file and
    // must not make the list look changed.
    EXPECT_EQ(base, edited([](TarvikTreeAttribute& t) { t.CPA = 99.0f; })); // not written
}

TEST(ProjectFiles, ProjectFileTextAndTreeCsv)
{
    const QString text = tarvikProjectFileText(QStringLiteral("P"), QStringLiteral("/d/P"),
                                               QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
    EXPECT_EQ(text, QStringLiteral("BRENNIC_PROJECT 1\nname=P\nroot=/d/P\nversion=0.1.8.11\nmodified=2024-03-05T07:08:09\n"));

    TarvikTreeAttribute t;
    // Above 2147483647, the largest signed 32-bit value, so the id comes out negative if it is
    // ever written through a signed int.
    t.tree_id = 4000000000u;
    t.x = 1234567.0f;
    t.y = -0.5f;
    t.HMAX = 23.25f;
    // One third needs eight digits, 0.33333334, to give the same float again. Six-digit formatting
    // would write 0.333333, and would turn the x above into 1.23457e+06.
    t.CRAD = 1.0f / 3.0f;
    t.CBH = 0.0f;
    EXPECT_EQ(tarvikTreeListCsv({t}), QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height\n"
                                                     "4000000000,1234567,-0.5,23.25,0.33333334,0\n"));
}

// Tree positions of the state file come back where they stood: Megaplot and
// bcts coordinates held unshifted, and a far-off position of a shifted frame.
TEST(ProjectFiles, TreeCsvPositionsReadBackExactly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<TarvikTreeAttribute> trees(4);
    // These values are rounded when they become floats: near 5017773 floats are 0.5 apart, so
    // 5017773.08 is held as 5017773. The test asks for that float back, not for the decimal
    // written here.
    const float positions[4][2] = {
        {684766.39f, 5017773.08f}, {684993.29f, 5018007.25f}, {885022.5f, 629157.18f}, {-3183570.25f, 1.0f / 3.0f}};
    for (std::size_t i = 0; i < trees.size(); ++i) {
        trees[i].tree_id = static_cast<std::uint32_t>(i + 1);
        trees[i].x = positions[i][0];
        trees[i].y = positions[i][1];
        trees[i].HMAX = 29.97f;
        trees[i].CRAD = 2.3f;
    }
    const QString path = dir.filePath(QStringLiteral("trees.csv"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tarvikTreeListCsv(trees).toUtf8());
    // Closed before reading, because buffered text might otherwise not yet be on disk.
    file.close();
    std::vector<TarvikTreeAttribute> read;
    ASSERT_TRUE(tarvikReadTreeListCsv(path, false, 0.0, 0.0, 1.0, read));
    ASSERT_EQ(read.size(), trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
        // Compared exactly and not within a tolerance: the CSV must carry enough digits for each
        // float to return bit for bit, or positions would drift with every save and reopening.
        EXPECT_EQ(read[i].x, trees[i].x) << i;
        EXPECT_EQ(read[i].y, trees[i].y) << i;
        EXPECT_EQ(read[i].HMAX, trees[i].HMAX) << i;
        EXPECT_EQ(read[i].CRAD, trees[i].CRAD) << i;
    }
}

// A scene with something for each saving rule: clips in the project's cache between ordinary
// clouds, a raster with a path and one without, and display, transform and streaming values that
// differ from the defaults.
QtSceneModel sceneWithLayers()
{
    QtSceneModel scene;
    scene.source_paths = {"/data/a.laz", "/proj/Cache/QuickClip/c1.laz", "/data/b.laz", "/proj/Cache/QuickClip/c2.laz"};
    RasterLayerRecord r;
    r.path = QStringLiteral("/data/dtm.tif");
    r.name = QStringLiteral("DTM");
    r.nirBand = 4;
    r.crs = QStringLiteral("EPSG:3067");
    scene.rasters.push_back(r);
    scene.rasters.push_back(RasterLayerRecord{}); // in memory: no path, not saved
    VectorLayerRecord v;
    v.path = QStringLiteral("/data/stands.gpkg");
    scene.vectors.push_back(v);
    scene.colorMode = 3;
    scene.paletteIndex = 7;
    scene.shiftX = -350000.0;
    scene.scale = 0.3048;
    scene.streamingBudget = 3'000'000;
    // The CRS text contains a tab, which is also the separator between the fields of a saved
    // assignment. It has to survive the round trip.
    scene.crsAssignments.insert(QStringLiteral("/data/a.laz"), QStringLiteral("EPSG:\t3067"));
    return scene;
}

TEST(ProjectStateFile, WrittenWholeAndReadBack)
{
    QTemporaryDir tmp;
    const QString project = QStringLiteral("/proj");
    const QString path = tmp.filePath(QStringLiteral("project_state.ini"));
    QtSceneModel scene = sceneWithLayers();
    ProjectStateWindowValues w;
    w.projectName = QStringLiteral("P");
    w.projectFile = QStringLiteral("/proj/P.tarvk");
    w.projectFolder = project;
    w.workspaceMode = 4;
    // The flags go by position in source_paths, skipped clips included. The third one is false and
    // belongs to /data/b.laz; counting only the saved clouds would pick the wrong file.
    w.sourceIncluded = {true, true, false, true};
    const ProjectStateWriteResult result = tarvikWriteProjectState(path, scene, w);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // Both clips lie below Cache/QuickClip of the project folder given above. They are left out of
    // the saved list and counted, so that the caller can report them.
    EXPECT_EQ(result.quickClipSkipped, 2);

    const QString text = readText(path);
    for (const char* section : {"[project]", "[streaming]", "[transform]", "[display]"})
        EXPECT_TRUE(text.contains(QLatin1String(section))) << section;
    EXPECT_TRUE(text.contains(QStringLiteral("colorMode=3")));
    EXPECT_TRUE(text.contains(QStringLiteral("scale=0.3048")));
    EXPECT_TRUE(text.contains(QStringLiteral("file=/proj/P.tarvk")));
    EXPECT_TRUE(text.contains(QStringLiteral("nirBand=4")));

    const ProjectStateValues v = tarvikReadProjectState(path);
    EXPECT_TRUE(v.readable);
    EXPECT_EQ(v.pointClouds, QStringList({QStringLiteral("/data/a.laz"), QStringLiteral("/data/b.laz")}));
    EXPECT_EQ(v.rasters, QStringList{QStringLiteral("/data/dtm.tif")});
    EXPECT_EQ(v.vectors, QStringList{QStringLiteral("/data/stands.gpkg")});
    EXPECT_EQ(v.excludedSources, QStringList{QStringLiteral("/data/b.laz")});
    EXPECT_EQ(v.colorMode, 3);
    EXPECT_EQ(v.paletteMode, 7);
    EXPECT_DOUBLE_EQ(v.shiftX, -350000.0);
    EXPECT_DOUBLE_EQ(v.scale, 0.3048);
    EXPECT_EQ(v.streamingBudget, 3'000'000u);
    EXPECT_TRUE(v.hasWorkspaceMode);
    EXPECT_EQ(tarvikWorkspaceTabForMode(v.workspaceMode), 2);
    // Raster and point cloud assignments share one list, so each entry starts with its kind,
    // followed by path and CRS.
    EXPECT_TRUE(v.crsAssignments.contains(QStringLiteral("raster\t/data/dtm.tif\tEPSG:3067")));
    EXPECT_TRUE(v.crsAssignments.contains(QStringLiteral("pointcloud\t/data/a.laz\tEPSG:\t3067")));

    // A rewrite with fewer layers leaves no stale entries behind.
    scene.rasters.clear();
    ASSERT_TRUE(tarvikWriteProjectState(path, scene, w).ok);
    EXPECT_FALSE(readText(path).contains(QStringLiteral("dtm.tif")));
    EXPECT_TRUE(tarvikReadProjectState(path).rasters.isEmpty());
    // The state is written to a temporary file that then replaces the target. Hidden files are
    // listed too, so a leftover under a dotted name would be found.
    EXPECT_TRUE(QDir(tmp.path()).entryList(QStringList{QStringLiteral("*.part")}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST(ProjectStateFile, FailedWriteLeavesTheTargetAndNoTemporary)
{
    QTemporaryDir tmp;
    // A folder where the state file should be: the finished file cannot
    // replace it, and nothing else is touched.
    const QString path = tmp.filePath(QStringLiteral("project_state.ini"));
    // writeText makes the parent folders, so this call turns project_state.ini into a folder, and
    // one with content, which a file cannot replace.
    writeText(path + QStringLiteral("/keep.txt"), "kept");
    const ProjectStateWriteResult result = tarvikWriteProjectState(path, QtSceneModel{}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(readText(path + QStringLiteral("/keep.txt")), QStringLiteral("kept"));
    // The blocked folder must be the only entry left, which shows that the temporary file was
    // removed after the failure.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("project_state.ini")});
}

TEST(ProjectStateFile, ListsAreReadOnceEachWithoutSpecialFilesAndASpecialStateIsUnreadable)
{
    QTemporaryDir tmp;
    const QString fifo = tmp.filePath(QStringLiteral("layer.tif"));
    // Opening a FIFO for reading waits until someone opens it for writing. A reader that opened
    // such a layer path would hang the test, so the file type has to be checked first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString path = tmp.filePath(QStringLiteral("s.ini"));
    QString clouds;
    // With the closing /data/a.laz this makes 2001 entries but only two different paths. The
    // result keeps each once, in the order of first appearance.
    for (int i = 0; i < 2000; ++i)
        clouds += (i % 2 == 0 ? QStringLiteral("/data/a.laz, ") : QStringLiteral("/data/b.laz, "));
    {
        // The surrounding block closes the file before it is read back.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("[layers]\npointcloud=" + clouds + "/data/a.laz\nrasters=" + fifo + ", /data/dtm.tif, " + fifo +
                    "\nvectors=" + fifo + "\n")
                       .toUtf8());
    }
    const ProjectStateValues v = tarvikReadProjectState(path);
    EXPECT_TRUE(v.readable);
    EXPECT_EQ(v.pointClouds, QStringList({QStringLiteral("/data/a.laz"), QStringLiteral("/data/b.laz")}));
    // /data/dtm.tif need not exist: a missing path stays in the list, and only the special file is
    // dropped, at both of its places.
    EXPECT_EQ(v.rasters, QStringList{QStringLiteral("/data/dtm.tif")});
    EXPECT_TRUE(v.vectors.isEmpty());

    // The state itself a FIFO: refused at once, not waited on.
    const QString fifoState = tmp.filePath(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoState).constData(), 0600), 0);
    EXPECT_FALSE(tarvikReadProjectState(fifoState).readable);
}

TEST(ProjectStateFile, DefaultsLimitsAndTilesAtOnce)
{
    QTemporaryDir tmp;
    const ProjectStateValues missing = tarvikReadProjectState(tmp.filePath(QStringLiteral("none.ini")));
    // A missing state file is not an error. It reads as a project with default values, unlike the
    // FIFO above, which is reported as unreadable.
    EXPECT_TRUE(missing.readable);
    EXPECT_EQ(missing.colorMode, 1);
    EXPECT_EQ(missing.paletteMode, 14);
    EXPECT_TRUE(missing.pointCloudVisible);
    EXPECT_TRUE(missing.streamingEnabled);
    EXPECT_EQ(missing.streamingBudget, 2'000'000u);
    EXPECT_DOUBLE_EQ(missing.scale, 1.0);
    EXPECT_FALSE(missing.hasWorkspaceMode);
    // No tile count is saved here, so the fallback of 3 applies; the last argument, 8, is the
    // upper limit.
    EXPECT_EQ(tarvikOpeningTilesAtOnce(missing, 3, 8), 3);

    const QString path = tmp.filePath(QStringLiteral("s.ini"));
    // Each value is out of range in its own way: the budget of 100 is raised to 250000, zero tiles
    // become 1, and a scale that is not a number falls back to 1, since it would spoil every
    // coordinate computed with it.
    writeText(path, "[streaming]\nbudget=100\n[catalog]\ntilesAtOnce=0\n[transform]\nscale=nan\n");
    const ProjectStateValues v = tarvikReadProjectState(path);
    EXPECT_EQ(v.streamingBudget, 250'000u);
    EXPECT_DOUBLE_EQ(v.scale, 1.0);
    EXPECT_EQ(tarvikOpeningTilesAtOnce(v, 3, 8), 1);
    ProjectStateValues many = v;
    many.tilesAtOnce = 99;
    EXPECT_EQ(tarvikOpeningTilesAtOnce(many, 3, 8), 8);
}

TEST(ProjectStateFile, CutAtAnyByteNeverBreaksTheReaders)
{
    QTemporaryDir tmp;
    const QString full = tmp.filePath(QStringLiteral("full.ini"));
    ProjectStateWindowValues w;
    w.projectFile = QStringLiteral("/proj/P.tarvk");
    ASSERT_TRUE(tarvikWriteProjectState(full, sceneWithLayers(), w).ok);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda has
    // to return the bytes.
    const QByteArray bytes = [&] {
        QFile f(full);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }();
    // Guards the loop below: with an empty or tiny file it would pass without having tried any
    // real cut.
    ASSERT_GT(bytes.size(), 500);
    const QString cut = tmp.filePath(QStringLiteral("cut.ini"));
    int unreadable = 0;
    // Runs from the empty file to the whole one, both included. The same cut text also goes
    // through the path repair, which must cope with half a path or half a UTF-8 character.
    for (qsizetype n = 0; n <= bytes.size(); ++n) {
        writeText(cut, bytes.left(n));
        const ProjectStateValues v = tarvikReadProjectState(cut);
        unreadable += v.readable ? 0 : 1;
        // The budget is saved as 3000000, so a cut within the number can leave just 3. The lower
        // limit has to hold for such remains too.
        EXPECT_GE(v.streamingBudget, 250'000u);
        (void)tarvikRepairMovedPaths(QString::fromUtf8(bytes.left(n)), QStringLiteral("/elsewhere/P"));
    }
    // A cut inside a section title is reported as unreadable.
    EXPECT_GT(unreadable, 0);
}

} // namespace
} // namespace tarvik
