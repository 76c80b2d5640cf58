// Quick Clip: names and folders of the clip cache, the ring test, the
// resident and full-resolution writers on a real cloud (counts checked point
// by point against the source), the floating toolbar's states, the targets
// dialog and the clipping of raster targets.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QToolBar>
#include <QTreeWidget>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "project/quick_clip_sources.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "clip_ui/clip_overlap.h"
#include "clip_ui/quick_clip.h"
#include "clip_ui/quick_clip_files.h"
#include "view3d/point_buffer.h"
#include "view3d/point_cloud_view.h"
#include "views/map_painting.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

// MixedConifer lies near (481300, 3812960); the shift keeps its centimetres in floats.
PointCloudLoadTransform mixedConiferTransform()
{
    // The shift is added to source coordinates, so (481300, 3812960) becomes (300, 960). A float
    // near 3812960 can only step by 0.25, while near 960 it steps by less than 0.0001, which is
    // why counts against a ring can be exact in the local frame.
    PointCloudLoadTransform t;
    t.shift_x = -481000.0;
    t.shift_y = -3812000.0;
    return t;
}

// Hands the scene the same shift and scale the points were loaded with. Rings in these tests are
// given in the local frame, so scene and cloud must agree on it or a clip would be cut somewhere
// else in source coordinates.
void setSceneFrame(QtSceneModel& scene, const PointCloudLoadTransform& t)
{
    scene.shiftX = t.shift_x;
    scene.shiftY = t.shift_y;
    scene.scale = t.scale;
}

// A box in the local frame across the middle of MixedConifer.
std::vector<QPointF> middleBox() { return {{280.0, 940.0}, {320.0, 940.0}, {320.0, 985.0}, {280.0, 985.0}}; }

// Reloads a file from disk, so a product is judged by what was really written and not by what the
// scene holds. The largest possible limit is passed because the callers compare exact totals. A
// failed load is recorded as a test failure and the size of whatever was read is still returned.
std::uint64_t countOf(const fs::path& file)
{
    PointCloud cloud;
    std::string error;
    EXPECT_TRUE(cloud.load(file, UINT64_MAX, mixedConiferTransform(), error)) << error;
    return cloud.points.size();
}

// The points of the file inside (or outside) the ring, counted one by one.
std::uint64_t bruteForce(const fs::path& file, const std::vector<QPointF>& ring, bool inside)
{
    PointCloud cloud;
    std::string error;
    EXPECT_TRUE(cloud.load(file, UINT64_MAX, mixedConiferTransform(), error)) << error;
    // Each point adds one when its membership equals the wanted side, so for one ring the inside
    // count and the outside count add up to the size of the cloud. Points on an edge follow the
    // rule of pointInPolygon and land on exactly one side.
    std::uint64_t n = 0;
    for (const Point& p : cloud.points)
        n += pointInPolygon(ring, p.x, p.y) == inside ? 1 : 0;
    return n;
}

std::string firstBytes(const fs::path& file, std::size_t n)
{
    std::ifstream in(file, std::ios::binary);
    // The string starts as n zero bytes, so a missing or short file yields a string that fails the
    // comparison with the expected signature instead of a read past the end.
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

// A window on a throwaway project, shared by the window tests. The home and the temporary folder
// are declared before the window, so they are built first and destroyed after it, and the window
// has valid folders for its whole life. The log collects the lines the window reports, and the
// source stays empty until a sample has been copied.
struct ClipWindow {
    test::ScopedHome home;
    test::TempDir dir;
    TarvikMainWindow window;
    QStringList log;
    fs::path source;
    ClipWindow()
    {
        window.logListener = [this](const QString& line) { log.append(line); };
        // The project folder lies under the temporary folder and is set on the window before Quick
        // Clip is installed. clipFiles() looks for products below this same folder, so the two
        // paths have to change together.
        fs::create_directories(dir / "project");
        window.projectFolderPath = QString::fromStdString((dir / "project").string());
        tarvikInstallQuickClip(window);
    }
    bool copySample()
    {
        // Works on a copy, so the tests can check that a clip leaves its source alone without
        // touching the shared data. The spaces and brackets in the new name also force the product
        // name to be cleaned. False means the sample is absent, and callers skip the test then.
        const fs::path original = test::shared_data_file("MixedConifer.laz");
        if (original.empty())
            return false;
        source = dir / "plot 7 (north).laz";
        fs::copy_file(original, source);
        return true;
    }
    // The copy loaded as the window's resident cloud.
    bool loadSample()
    {
        if (!copySample())
            return false;
        std::string error;
        // The scene gets the frame right after the load, with the same transform. Every later
        // comparison with bruteForce() relies on that, since it loads the file with this transform
        // too.
        EXPECT_TRUE(window.sceneModel->load(source, UINT64_MAX, mixedConiferTransform(), error)) << error;
        setSceneFrame(*window.sceneModel, mixedConiferTransform());
        return true;
    }
    QString lastLogStartingWith(const QString& head) const
    {
        // Searches from the newest line back, so a repeated message gives its latest wording. With
        // no match the result is an empty string, which callers can test with isEmpty().
        for (auto it = log.crbegin(); it != log.crend(); ++it)
            if (it->startsWith(head))
                return *it;
        return {};
    }
    std::vector<fs::path> clipFiles() const
    {
        std::vector<fs::path> files;
        // A missing cache folder counts as no files, because the directory iterator would throw on
        // a path that does not exist. This lets tests ask for products after a clip that wrote
        // nothing.
        const fs::path root = dir / "project" / "Cache" / "QuickClip";
        if (!fs::exists(root))
            return files;
        // The walk is recursive because each clip gets a folder of its own below the root.
        // Directory order is unspecified, so callers check that there is exactly one file before
        // they use the first.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.path().extension() == ".laz")
                files.push_back(e.path());
        return files;
    }
};

} // namespace

// In "plot 7 (north)" the space and bracket before "north" become one underscore, the closing
// bracket becomes another, and the suffix brings its own, hence the double underscore in
// "plot_7_north__clip.laz". Only the last extension is dropped, so "a.b.laz" keeps its inner dot.
// A name with nothing before the extension falls back to the index counted from one: index 2 gives
// "point_cloud_3".
TEST(QuickClipFiles, OutputNames)
{
    struct Case {
        const char* path;
        std::size_t index;
        bool in;
        const char* name;
    };
    const Case cases[] = {
        {"/d/plot 7 (north).laz", 0, true, "plot_7_north__clip.laz"},
        {"/d/plot 7 (north).laz", 0, false, "plot_7_north__clip_out.laz"},
        {"/d/a.b.laz", 0, true, "a.b_clip.laz"},
        {"/d/.laz", 2, true, "point_cloud_3_clip.laz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikQuickClipOutputName(QString::fromLatin1(c.path), c.index, c.in), QString::fromLatin1(c.name))
            << c.path;
}

TEST(QuickClipFiles, SameNamesAndSameMillisecondStayApart)
{
    // The set is passed in by the caller and grows with each name handed out. That is what makes
    // the second request for "a_clip.laz" return "_2" and the third "_3"; a fresh set per call
    // would give the same name each time.
    QSet<QString> used;
    EXPECT_EQ(tarvikUniqueFileName(QStringLiteral("a_clip.laz"), used), QStringLiteral("a_clip.laz"));
    EXPECT_EQ(tarvikUniqueFileName(QStringLiteral("a_clip.laz"), used), QStringLiteral("a_clip_2.laz"));
    EXPECT_EQ(tarvikUniqueFileName(QStringLiteral("a_clip.laz"), used), QStringLiteral("a_clip_3.laz"));

    test::TempDir dir;
    const QString root = QString::fromStdString((dir / "Cache" / "QuickClip").string());
    // A fixed time makes the folder names predictable: 5:06:07 and 89 milliseconds become
    // "050607_089", with the milliseconds padded to three digits. The first call creates its
    // folder on disk, and the second call, given the same time, has to step aside to "_2".
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
    const QString first = tarvikMakeQuickClipFolder(root, when, true);
    const QString second = tarvikMakeQuickClipFolder(root, when, true);
    EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("clip_2026-03-04_050607_089"));
    EXPECT_EQ(QFileInfo(second).fileName(), QStringLiteral("clip_2026-03-04_050607_089_2"));
    EXPECT_TRUE(QDir(second).exists());
    // Full-resolution folders are named to the second and get the same counter.
    EXPECT_EQ(QFileInfo(tarvikMakeQuickClipFolder(root, when, false)).fileName(),
              QStringLiteral("clip_2026-03-04_050607"));
    EXPECT_EQ(QFileInfo(tarvikMakeQuickClipFolder(root, when, false)).fileName(),
              QStringLiteral("clip_2026-03-04_050607_2"));
}

// A path counts as a cache file by where it lies: none of the files named here is created. The
// comparison respects case, so "/cache/quickclip/" is refused. An empty path is refused too, and
// without a project the cache root moves to the application data folder.
TEST(QuickClipFiles, CachePaths)
{
    test::ScopedHome home;
    test::TempDir dir;
    const QString project = QString::fromStdString((dir / "p").string());
    QDir().mkpath(project + QStringLiteral("/Cache/QuickClip"));
    EXPECT_TRUE(tarvikIsQuickClipCacheFile(project + QStringLiteral("/Cache/QuickClip/x.laz"), project));
    EXPECT_FALSE(tarvikIsQuickClipCacheFile(project + QStringLiteral("/cache/quickclip/x.laz"), project));
    EXPECT_FALSE(tarvikIsQuickClipCacheFile(QString(), project));
    const QString appData = QString::fromStdString((home.app_data() / "QuickClip" / "clip_1" / "a.laz").string());
    EXPECT_TRUE(tarvikIsQuickClipCacheFile(appData, QString()));
    EXPECT_EQ(tarvikQuickClipCacheRoot(QString()), QString::fromStdString((home.app_data() / "QuickClip").string()));
}

// Pins down the edge rule: the left and bottom edges belong to the square, the right and top edges
// do not. With this half-open rule two boxes sharing an edge cannot both claim a point on it. A
// ring without vertices contains nothing.
TEST(QuickClipFiles, PointInPolygonOnTheUnitSquare)
{
    const std::vector<QPointF> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    struct Case {
        double x, y;
        bool in;
    };
    for (const Case& c : {Case{0, 0.5, true}, Case{1, 0.5, false}, Case{0.5, 0, true}, Case{0.5, 1, false},
                          Case{0.5, 0.5, true}, Case{1.5, 0.5, false}})
        EXPECT_EQ(pointInPolygon(square, c.x, c.y), c.in) << c.x << "," << c.y;
    EXPECT_FALSE(pointInPolygon({}, 0.5, 0.5));
}

// Follows one session through start, redraw, cancel and a new start, and checks at each stage
// which part of the window's clip state is kept and which is reset.
TEST(QuickClip, ToolbarStatesAndCancel)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    // An editable polygon started and left unfinished hands over to the clip.
    w.editablePolygonDrawing = true;
    // The arguments after the window are the shape (1 for a box, 0 for a polygon), whether to keep
    // the inside, and whether to clip in 3D. So 1, false, false gives a 2D box that removes its
    // inside, shown as "2D | OUT".
    tarvikStartQuickClip(w, 1, false, false);
    EXPECT_FALSE(w.editablePolygonDrawing);
    auto* bar = w.findChild<QToolBar*>(QStringLiteral("QuickClipFloatingToolbar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("Quick Clip | 2D | OUT"));
    // Nothing has been drawn yet, so there is nothing to apply or redraw, and both actions have to
    // stay disabled until a preview exists.
    EXPECT_FALSE(w.quickClip.applyAction->isEnabled());
    EXPECT_FALSE(w.quickClip.redrawAction->isEnabled());
    EXPECT_TRUE(w.quickClip.rectangleAction->isChecked());
    EXPECT_TRUE(w.mapCanvas->clipRectangleMode);

    // Sets by hand what the targets dialog would leave behind, then restarts with the other shape.
    // The restart has to switch the canvas from box to polygon mode without losing this choice.
    w.quickClip.targetsChosen = true;
    w.quickClip.rasterTargets = {0};
    tarvikRestartQuickClip(w, 0);
    EXPECT_EQ(w.quickClip.rasterTargets, QSet<int>{0}) << "a redraw keeps the chosen targets";
    EXPECT_TRUE(w.mapCanvas->clipPolygonMode);

    tarvikCancelQuickClip(w);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(w.quickClip.targetsChosen);
    EXPECT_FALSE(w.mapCanvas->clipPolygonMode);
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Quick Clip cancelled. Source cloud unchanged."));
    // Starts again after the cancel, this time in the polygon shape, to show that the new session
    // begins without the raster chosen before.
    tarvikStartQuickClip(w, 0, true, false);
    EXPECT_TRUE(w.quickClip.rasterTargets.isEmpty()) << "cancel forgets the chosen targets";
}

// The drop-down's entries start their modes through the window's commands.
TEST(QuickClip, MenuEntriesStartTheirModes)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    // The first string selects the mode and the second is the text of the menu entry, which also
    // opens the status line checked below. The second command runs while the first mode is still
    // active, so it also shows that a new mode replaces a running one without a cancel in between.
    w.runWindowCommand(QStringLiteral("quickClip3DOutBox"), QStringLiteral("3D Clip OUT box (Segment)"));
    EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("Quick Clip | 3D | OUT"));
    EXPECT_TRUE(w.quickClip.in3D);
    EXPECT_EQ(w.quickClip.shape, 1);
    w.runWindowCommand(QStringLiteral("quickClipInPolygon"), QStringLiteral("Clip IN polygon"));
    EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("Quick Clip | 2D | IN"));
    EXPECT_EQ(w.statusLabel->text(),
              QStringLiteral("Clip IN polygon: draw boundary and double-click to finish, then review with the "
                             "floating toolbar"));
}

// Resident points: the preview marks the points inside the box, apply writes
// exactly those (or those outside) into the project's clip cache with the
// source's CRS and registers the clip layer.
TEST(QuickClip, ResidentClipWritesExactlyTheDrawnPoints)
{
    // Both modes use the same box and run in a fresh window each, so the files, layers and folders
    // of one pass cannot be counted in the other.
    for (const bool keepInside : {true, false}) {
        ClipWindow t;
        if (!t.loadSample())
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        TarvikMainWindow& w = t.window;
        QtSceneModel& scene = *w.sceneModel;
        const std::vector<QPointF> box = middleBox();
        // The reference count comes from the file, not from the scene, so it does not depend on
        // the code under test. When the inside is removed, the product must hold the rest of the
        // cloud, that is the total minus this count.
        const std::uint64_t inside = bruteForce(t.source, box, true);
        const std::uint64_t expected = keepInside ? inside : scene.points.size() - inside;
        // Guards against an empty comparison: if the box missed the cloud, a writer that did
        // nothing could still match a count of zero.
        ASSERT_GT(inside, 1000u);

        tarvikStartQuickClip(w, 1, keepInside, false);
        // Writing the ring into the scene takes the place of drawing it with the mouse; the
        // preview reads it from there. The order start, ring, preview, apply is the one the user
        // goes through.
        scene.roiPolygon = box;
        tarvikPreviewQuickClipDrawing(w);
        // The second number is the points inside the box in both modes, the third is what will be
        // written. They are equal when keeping and differ when removing. The status line below
        // also reports the points inside, not those to be saved.
        EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("2D | %1 %2 | Save %3 pts")
                                                 .arg(keepInside ? "Keep" : "Remove")
                                                 .arg(inside)
                                                 .arg(expected));
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Quick Clip preview: %1 highlighted point(s). Green = keep, red "
                                                        "= remove. Source unchanged.")
                                             .arg(inside));
        EXPECT_TRUE(w.quickClip.applyAction->isEnabled());

        tarvikApplyQuickClip(w);
        const std::vector<fs::path> files = t.clipFiles();
        // This must be a fatal check, since the lines below index the first file.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename().string(), keepInside ? "plot_7_north__clip.laz" : "plot_7_north__clip_out.laz");
        EXPECT_EQ(firstBytes(files[0], 4), "LASF");
        EXPECT_EQ(countOf(files[0]), expected);
        EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(files[0]), las_path_crs_text(t.source)));
        // One new clip layer and one new source: the original stays at index 0 and the product is
        // appended, which is why the last input flag is the one that belongs to the clip.
        EXPECT_EQ(scene.clip_layers.size(), 1u);
        EXPECT_EQ(scene.source_paths.size(), 2u);
        EXPECT_FALSE(w.workflowInputSources.back()) << "a clip layer is not a processing input";
        EXPECT_EQ(w.quickClip.temporaryFolders.size(), 1);
        // Both sides are cut to 80 characters, which ends before the folder path begins. The
        // comparison therefore covers the count and the wording; the folder's existence follows
        // from the product found above.
        EXPECT_EQ(t.lastLogStartingWith(QStringLiteral("Quick Clip: ")).left(80),
                  QStringLiteral("Quick Clip: %1 point(s) selected into 1 clip layer(s); the product file(s) are in %2")
                      .arg(expected)
                      .arg(w.quickClip.temporaryFolders.front())
                      .left(80));
        EXPECT_FALSE(w.quickClip.toolbar->isVisible());
        EXPECT_EQ(w.statusLabel->text(),
                  QStringLiteral("Quick Clip finished: %1 point(s) written without reloading the source dataset")
                      .arg(expected));
        // The source itself is untouched.
        EXPECT_EQ(countOf(t.source), scene.points.size());
    }
}

// A drawing over clip products alone writes nothing and says why.
TEST(QuickClip, OnlyEarlierClipProductsWriteNothing)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    QtSceneModel& scene = *w.sceneModel;
    // The path lies in the project's clip cache but no file is created there. Being in that folder
    // is what makes the scene's only source an earlier product, so the selected point has no input
    // data to be taken from.
    const fs::path product = t.dir / "project" / "Cache" / "QuickClip" / "clip_1" / "a_clip.laz";
    scene.primary_path = product;
    scene.source_paths = {product};
    Point p;
    scene.points = {p};
    // The answerer must be armed before the call, because the message box waits in its own event
    // loop and the test would otherwise hang there. It also records title and text, which are
    // checked afterwards.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikAddClippedSelectionAsSource(w, {p}, QStringLiteral("Quick Clip"), middleBox()));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Clip"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Only previous Quick Clip products fall inside this "
                                                                "drawing.\n\nA clip is always taken from the project's "
                                                                "input data, so nothing was written.")));
    // The product path itself was never written, so an empty list proves that the refused clip
    // left no file behind.
    EXPECT_TRUE(t.clipFiles().empty());
}

namespace {

// The window streams the copied cloud as a one-source collection.
bool streamSource(TarvikMainWindow& w, const fs::path& source)
{
    // Sets the scene up from the catalog's totals and bounds and does not load the cloud into the
    // scene's resident points. Returns false after recording a failure, and callers stop there
    // with a fatal assertion.
    QtSceneModel& scene = *w.sceneModel;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    std::string error;
    if (!catalog->open({source}, mixedConiferTransform(), error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources({source}, catalog->total_points,
                           Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z}, mixedConiferTransform());
    setSceneFrame(scene, mixedConiferTransform());
    scene.catalog = catalog;
    scene.streaming = true;
    // The window keeps one display flag and one processing flag per source, so the lists get a
    // single entry to match the single source described above.
    w.sourceDisplayFlags = {true};
    w.workflowInputSources = {true};
    // Finished files are handed back to the window through this hook, here wired straight to the
    // function that adds them as sources. The hook is stored in the window it refers to, so the
    // captured reference stays valid as long as the hook does.
    w.addClippedFilesAsSourcesHook = [&w](const QStringList& paths, const QString& label, bool fromClip) {
        return tarvikAddClippedFilesAsSources(w, paths, label, fromClip);
    };
    return true;
}

} // namespace

// Streamed data: apply rereads the file at full resolution; the written file
// holds exactly the points inside (IN) or outside (OUT) the drawing and is
// added to the collection.
TEST(QuickClip, FullResolutionClipWritesExactlyTheDrawnPoints)
{
    for (const bool keepInside : {true, false}) {
        ClipWindow t;
        if (!t.copySample())
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        TarvikMainWindow& w = t.window;
        ASSERT_TRUE(streamSource(w, t.source));
        // A triangle with slanted edges, so that a writer which compared points with the ring's
        // bounding box alone would give a different count.
        const std::vector<QPointF> ring{{280.0, 940.0}, {330.0, 950.0}, {300.0, 990.0}};
        tarvikStartQuickClip(w, 0, keepInside, false);
        // The start itself chooses the full-resolution route because the scene is streaming; the
        // test does not set this flag.
        EXPECT_TRUE(w.quickClip.fullResolution);
        QString message;
        // Calls the writer directly and passes the ring along, so neither the scene's drawing nor
        // a preview is needed here. The message is filled by the call and carries the count that
        // is compared below.
        ASSERT_TRUE(tarvikClipStreamedSourcesFullResolution(w, ring, keepInside, QStringLiteral("Quick Clip"), message))
            << message.toStdString();
        const std::vector<fs::path> files = t.clipFiles();
        ASSERT_EQ(files.size(), 1u);
        // The reference is counted over the whole source file with the same edge rule. With
        // keepInside false this is the number of points outside, not a subtraction.
        const std::uint64_t expected = bruteForce(t.source, ring, keepInside);
        EXPECT_EQ(countOf(files[0]), expected);
        EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(files[0]), las_path_crs_text(t.source)));
        EXPECT_TRUE(message.startsWith(QStringLiteral("Quick Clip: %1 point(s) written from 1 source file(s) at full "
                                                      "resolution into ")
                                           .arg(expected)))
            << message.toStdString();
        EXPECT_EQ(w.sceneModel->source_paths.size(), 2u) << "the clip is added as a streamed source";
        // No temporary left beside the product.
        EXPECT_EQ(std::distance(fs::directory_iterator(files[0].parent_path()), fs::directory_iterator{}), 1);
    }
}

// Checks three different reasons for refusing, each told apart by its message. All of them return
// false and none may leave a registered folder behind.
TEST(QuickClip, FullResolutionRefusals)
{
    ClipWindow t;
    if (!t.copySample())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    TarvikMainWindow& w = t.window;
    ASSERT_TRUE(streamSource(w, t.source));
    tarvikStartQuickClip(w, 1, true, false);
    QString message;
    // The cloud lies at a few hundred metres in the local frame, so a box at 5000 misses the
    // bounds of the source and the clip can stop before any point is read.
    const std::vector<QPointF> far{{5000, 5000}, {5010, 5000}, {5010, 5010}, {5000, 5010}};
    EXPECT_FALSE(tarvikClipStreamedSourcesFullResolution(w, far, true, QStringLiteral("Quick Clip"), message));
    EXPECT_EQ(message, QStringLiteral("None of the selected files overlaps the drawing, so nothing was written."));
    // The bounds meet, the polygon holds no point: the empty folder goes again.
    const std::vector<QPointF> sliver{{300.0, 950.0}, {300.001, 950.0}, {300.001, 950.001}};
    // Taken before the call so that the comparison shows the list unchanged. A folder that was
    // created for the sliver and then deleted must not remain registered, or the clean-up on exit
    // would count it.
    const int before = w.quickClip.temporaryFolders.size();
    EXPECT_FALSE(tarvikClipStreamedSourcesFullResolution(w, sliver, true, QStringLiteral("Quick Clip"), message));
    EXPECT_EQ(message, QStringLiteral("Quick Clip: no source point fell inside the drawing."));
    EXPECT_EQ(w.quickClip.temporaryFolders.size(), before);
    // The catalog is left in place and only the flag is cleared, so the flag alone has to be
    // enough for the refusal.
    w.sceneModel->streaming = false;
    EXPECT_FALSE(tarvikClipStreamedSourcesFullResolution(w, sliver, true, QStringLiteral("Quick Clip"), message));
    EXPECT_EQ(message, QStringLiteral("This project is not a streamed collection, so the full-resolution clip is "
                                      "unavailable."));
}

// Exit removes this session's folders of the project cache; the restore purge
// keeps them but removes stale leftovers.
TEST(QuickClip, ExitCleanUpAndRestorePurge)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    const QString cache = w.projectFolderPath + QStringLiteral("/Cache/QuickClip");
    // The session folder is empty and the stale one holds a file, so what protects a folder from
    // the purge is its entry in temporaryFolders and not its contents.
    const QString session = tarvikMakeQuickClipFolder(cache, QDateTime::currentDateTime(), true);
    const QString stale = cache + QStringLiteral("/clip_2020-01-01_000000_000");
    QDir().mkpath(stale);
    test::write_text_file(tarvikFsPath(stale + QStringLiteral("/a_clip.laz")), "x");
    test::write_text_file(tarvikFsPath(cache + QStringLiteral("/loose.laz")), "x");
    test::write_text_file(tarvikFsPath(cache + QStringLiteral("/orphan.lax")), "x");
    w.quickClip.temporaryFolders = {session};
    // The three are the product in the stale folder, the loose .laz file and the orphaned .lax
    // index. The emptied stale folder disappears as well but is not part of the count.
    EXPECT_EQ(tarvikPurgeQuickClipCacheFiles(w), 3);
    EXPECT_TRUE(QDir(session).exists());
    EXPECT_FALSE(QDir(stale).exists());

    // This folder belongs to the session too, but lies in the application data folder and not in
    // the project's cache. The exit clean-up leaves it on disk, reports it as "1 left in place",
    // and still empties the list.
    const QString appFolder = tarvikMakeQuickClipFolder(tarvikQuickClipCacheRoot(QString()), QDateTime::currentDateTime(), true);
    w.quickClip.temporaryFolders.append(appFolder);
    tarvikRemoveQuickClipCacheOnExit(w);
    EXPECT_FALSE(QDir(session).exists());
    EXPECT_TRUE(QDir(appFolder).exists());
    EXPECT_TRUE(w.quickClip.temporaryFolders.isEmpty());
    EXPECT_TRUE(t.log.contains(QStringLiteral("Quick Clip cache: 1 temporary clip folder(s) removed on exit (1 left "
                                              "in place). Exported copies are untouched.")));
}

// The window's own connection runs that clean-up when the program quits.
TEST(QuickClip, QuittingTheProgramRemovesTheSessionsClipFolders)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    const QString session = tarvikMakeQuickClipFolder(w.projectFolderPath + QStringLiteral("/Cache/QuickClip"),
                                                      QDateTime::currentDateTime(), true);
    ASSERT_TRUE(QDir(session).exists());
    w.quickClip.temporaryFolders = {session};
    // The timer fires once the event loop is running. Calling quit() before exec() would have no
    // effect and the loop would then run on without an end.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    // The test calls no clean-up function itself, so a missing folder here means the connection
    // made by the window did the work. With nothing left over, the message has no "left in place"
    // part.
    EXPECT_FALSE(QDir(session).exists());
    EXPECT_TRUE(w.quickClip.temporaryFolders.isEmpty());
    EXPECT_TRUE(t.log.contains(QStringLiteral("Quick Clip cache: 1 temporary clip folder(s) removed on exit. Exported "
                                              "copies are untouched.")));
}

// Checks which layers the dialog offers and that a 3D clip refuses a raster even if its row is
// ticked.
TEST(QuickClip, TargetsDialog)
{
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    QtSceneModel& scene = *w.sceneModel;
    scene.source_paths = {t.dir / "a.laz", t.dir / "b.laz"};
    const fs::path rasterFile = t.dir / "r.tif";
    // The raster only has to exist to be listed, so its content need not be a real image. The
    // second record points to a file that was never made and must not appear among the rows.
    test::write_text_file(rasterFile, "x");
    RasterLayerRecord present, missing;
    present.name = QStringLiteral("present");
    present.path = tarvikQtPath(rasterFile);
    missing.name = QStringLiteral("missing");
    missing.path = tarvikQtPath(t.dir / "gone.tif");
    scene.rasters = {present, missing};
    tarvikStartQuickClip(w, 0, true, true);

    QStringList rows;
    QString rasterTip;
    // Starts as true so that the check below fails if the dialog shows no raster row at all.
    bool rasterEnabled = true;
    test::ModalAnswerer answer;
    // Runs while the dialog is open, inside the call to tarvikChooseQuickClipTargets(). The
    // captured locals are filled there and are read only after that call has returned.
    answer.then([&](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Quick Clip Targets"));
        auto* tree = dialog.findChild<QTreeWidget*>();
        for (int r = 0; r < tree->topLevelItemCount(); ++r) {
            QTreeWidgetItem* item = tree->topLevelItem(r);
            rows << item->text(0) + QLatin1Char('|') + item->text(1);
            if (item->text(1) == QStringLiteral("Raster")) {
                rasterTip = item->toolTip(0);
                rasterEnabled = !item->isDisabled();
                // A disabled row can still be ticked from code. The label must show 0 rasters all
                // the same, so the dialog has to look at whether the row is enabled and not just
                // at its tick.
                item->setCheckState(0, Qt::Checked);
            }
        }
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    tarvikChooseQuickClipTargets(w);
    EXPECT_EQ(rows, (QStringList{"a.laz|LAS/LAZ", "b.laz|LAS/LAZ", "present|Raster"}));
    EXPECT_FALSE(rasterEnabled);
    EXPECT_EQ(rasterTip, QStringLiteral("Raster and vector targets require a 2D map polygon or box."));
    // Both point sources count as chosen although the test ticks neither of them: the dialog
    // offers them ticked from the start.
    EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("Quick Clip | 2 point, 0 raster, 0 vector target(s)"));
    EXPECT_TRUE(w.quickClip.targetsChosen);
}

namespace {

// A north-up GeoTIFF of 100 x 100 one-metre cells from (0, 0) to (100, 100).
void writeRaster(const fs::path& path, GDALDataType type, int bands, double value, double west = 0.0,
                 double north = 100.0)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = driver->Create(path.string().c_str(), 100, 100, bands, type, nullptr);
    // The origin is the north-west corner and the rows run south: column c starts at west + c and
    // row r at north - r. With the defaults, row 0 covers y from 99 to 100.
    double gt[6] = {west, 1.0, 0.0, north, 0.0, -1.0};
    ds->SetGeoTransform(gt);
    ds->SetProjection(
        "PROJCS[\"WGS 84 / UTM zone 11N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
        "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-117],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
        "AUTHORITY[\"EPSG\",\"32611\"]]");
    for (int b = 1; b <= bands; ++b)
        ds->GetRasterBand(b)->Fill(value);
    // Closing writes the file out and frees the dataset. It has to happen before the clip opens
    // the same path.
    GDALClose(ds);
}

// What a test needs to know of a raster after it has been closed. The values are kept per band,
// row after row from the north, and all sizes stay zero when the file could not be opened.
struct RasterInfo {
    int width = 0, height = 0, bands = 0;
    double gt[6]{};
    std::vector<std::vector<double>> values;
    std::vector<double> noData;
};

RasterInfo readRaster(const fs::path& path)
{
    RasterInfo info;
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.string().c_str(), GA_ReadOnly));
    // A missing file gives a result with no bands, so the check on the band count fails before any
    // cell is looked up.
    if (!ds)
        return info;
    info.width = ds->GetRasterXSize();
    info.height = ds->GetRasterYSize();
    info.bands = ds->GetRasterCount();
    ds->GetGeoTransform(info.gt);
    for (int b = 1; b <= info.bands; ++b) {
        std::vector<double> v(static_cast<std::size_t>(info.width) * info.height);
        // Every band is read as 64-bit floating point whatever its stored type, so byte and float
        // rasters can be compared with the same expected numbers.
        EXPECT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, info.width, info.height, v.data(), info.width,
                                                 info.height, GDT_Float64, 0, 0),
                  CE_None);
        info.values.push_back(std::move(v));
        info.noData.push_back(ds->GetRasterBand(b)->GetNoDataValue());
    }
    GDALClose(ds);
    return info;
}

} // namespace

// Raster targets: IN crops to the ring's box with no-data outside the ring,
// OUT keeps the extent with every band's cells under the ring set to a
// no-data value the band can hold. The mask does not outlive the clip.
TEST(QuickClip, RasterTargets)
{
    // A byte band cannot hold -9999, so the byte cases expect 0 as no-data. The fill value 7
    // differs from both, which lets a masked cell be told from a kept one.
    struct Case {
        bool in;
        GDALDataType type;
        int bands;
        double noData;
    };
    for (const Case& c : {Case{true, GDT_Float32, 1, -9999.0}, Case{false, GDT_Float32, 1, -9999.0},
                          Case{false, GDT_Byte, 3, 0.0}, Case{true, GDT_Byte, 3, 0.0}}) {
        ClipWindow t;
        TarvikMainWindow& w = t.window;
        // The inner dot checks that only the last extension is removed: the product is
        // "grid.v1_clip.tif", not "grid_clip.tif".
        const fs::path source = t.dir / "grid.v1.tif";
        writeRaster(source, c.type, c.bands, 7.0);
        RasterLayerRecord layer;
        layer.name = QStringLiteral("grid");
        layer.path = tarvikQtPath(source);
        w.sceneModel->rasters = {layer};
        w.quickClip.keepInside = c.in;
        w.quickClip.rasterTargets = {0};
        // A box from (20, 30) to (60, 70) in source coordinates, drawn in a shifted local frame.
        w.sceneModel->shiftX = 10.0;
        w.sceneModel->shiftY = -5.0;
        // Source coordinates are local ones minus the shift: x runs from 30 - 10 = 20 to 70 - 10 =
        // 60, and y from 25 + 5 = 30 to 65 + 5 = 70. A clip that ignored the shift would give the
        // wrong origin below.
        const std::vector<QPointF> ring{{30, 25}, {70, 25}, {70, 65}, {30, 65}};
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok); // a failing layer load would warn
        EXPECT_TRUE(tarvikClipQuickClipRasterVectorTargets(w, ring));
        const QString folder = w.projectFolderPath + QStringLiteral("/Standalone/Products/QuickClip");
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/quick_clip_mask.gpkg")));
        const fs::path output = tarvikFsPath(folder + (c.in ? QStringLiteral("/grid.v1_clip.tif")
                                                            : QStringLiteral("/grid.v1_clip_out.tif")));
        const RasterInfo out = readRaster(output);
        // Fatal on purpose, because the lambda and the loops below index the bands without
        // checking.
        ASSERT_EQ(out.bands, c.bands) << output;
        for (int b = 0; b < c.bands; ++b)
            EXPECT_EQ(out.noData[static_cast<std::size_t>(b)], c.noData);
        // Turns source coordinates into a cell through the raster's own origin, so the same point
        // works for both extents. For (40.5, 50.5) the cropped raster gives column 20, row 19, and
        // the full one column 40, row 49. Cell centres are used so that cutting off the fraction
        // cannot slip into a neighbour.
        const auto cell = [&](int b, double x, double y) {
            const int col = static_cast<int>((x - out.gt[0]) / out.gt[1]);
            const int row = static_cast<int>((y - out.gt[3]) / out.gt[5]);
            return out.values[static_cast<std::size_t>(b)][static_cast<std::size_t>(row) * out.width + col];
        };
        if (c.in) {
            // The box is 60 - 20 = 40 cells wide and 70 - 30 = 40 high, and its north-west corner
            // (20, 70) becomes the new origin.
            EXPECT_EQ(out.width, 40);
            EXPECT_EQ(out.height, 40);
            EXPECT_DOUBLE_EQ(out.gt[0], 20.0);
            EXPECT_DOUBLE_EQ(out.gt[3], 70.0);
            for (int b = 0; b < c.bands; ++b)
                EXPECT_EQ(cell(b, 40.5, 50.5), 7.0);
        } else {
            EXPECT_EQ(out.width, 100);
            EXPECT_EQ(out.height, 100);
            for (int b = 0; b < c.bands; ++b) {
                // The first point lies in the ring and must be blanked in each band, not just in
                // the first. The second, (5.5, 5.5), lies outside and must keep the fill value.
                EXPECT_EQ(cell(b, 40.5, 50.5), c.noData) << "band " << b + 1;
                EXPECT_EQ(cell(b, 5.5, 5.5), 7.0);
            }
        }
        EXPECT_EQ(w.sceneModel->rasters.size(), 2u) << "the clip is added as a layer";
    }
}

TEST(QuickClip, NothingToClipWritesNothing)
{
    // Having nothing to do counts as success, so an apply without such targets is not reported as
    // failed. The second call names raster 0 in a scene that has no rasters. In neither case may
    // the product folder be created.
    ClipWindow t;
    TarvikMainWindow& w = t.window;
    EXPECT_TRUE(tarvikClipQuickClipRasterVectorTargets(w, {{0, 0}, {1, 1}}));
    w.quickClip.rasterTargets = {0};
    EXPECT_TRUE(tarvikClipQuickClipRasterVectorTargets(w, {{0, 0}, {1, 1}}));
    EXPECT_FALSE(QFileInfo::exists(w.projectFolderPath + QStringLiteral("/Standalone/Products/QuickClip")));
}

namespace {

// Feature count and summed area of a vector file's first layer.
std::pair<int, double> featuresAndArea(const fs::path& path)
{
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpenEx(path.string().c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    // A count of -1 marks a file that could not be opened and keeps it apart from a readable layer
    // without features, which gives 0.
    if (!ds)
        return {-1, 0.0};
    OGRLayer* layer = ds->GetLayer(0);
    int n = 0;
    double area = 0.0;
    for (auto& feature : *layer) {
        ++n;
        if (const OGRGeometry* g = feature->GetGeometryRef())
            area += g->toSurface() ? g->toSurface()->get_Area() : dynamic_cast<const OGRMultiPolygon*>(g)->get_Area();
    }
    GDALClose(ds);
    return {n, area};
}

} // namespace

// Vector targets: IN keeps the parts inside the drawing; OUT keeps outside
// features whole, cuts the overlapping one and drops the inside one.
TEST(QuickClip, VectorTargets)
{
    // Keeping gives feature 1 whole (4) and the part of feature 3 from x = 8 to 10 (2 x 2 = 4).
    // Removing gives feature 2 whole (4) and the part from x = 10 to 12 (4). Both modes therefore
    // expect two features with a total area of 8.
    for (const bool keepInside : {true, false}) {
        ClipWindow t;
        TarvikMainWindow& w = t.window;
        const fs::path source = t.dir / "stands.geojson";
        // Inside (area 4), outside (area 4) and across the box's east edge (area 8, half inside).
        test::write_text_file(source, R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"id":1},"geometry":{"type":"Polygon","coordinates":[[[2,2],[4,2],[4,4],[2,4],[2,2]]]}},
{"type":"Feature","properties":{"id":2},"geometry":{"type":"Polygon","coordinates":[[[20,2],[22,2],[22,4],[20,4],[20,2]]]}},
{"type":"Feature","properties":{"id":3},"geometry":{"type":"Polygon","coordinates":[[[8,6],[12,6],[12,8],[8,8],[8,6]]]}}]})");
        VectorLayerRecord layer;
        layer.name = QStringLiteral("stands");
        layer.path = tarvikQtPath(source);
        w.sceneModel->vectors = {layer};
        w.quickClip.keepInside = keepInside;
        w.quickClip.vectorTargets = {0};
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // No shift is set in this test, so the ring and the features share one set of coordinates.
        // The east edge at x = 10 is the one that cuts feature 3.
        EXPECT_TRUE(tarvikClipQuickClipRasterVectorTargets(w, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
        const fs::path output = tarvikFsPath(w.projectFolderPath + QStringLiteral("/Standalone/Products/QuickClip/") +
                                             (keepInside ? "stands_clip.gpkg" : "stands_clip_out.gpkg"));
        const auto [count, area] = featuresAndArea(output);
        EXPECT_EQ(count, 2) << (keepInside ? "IN" : "OUT");
        EXPECT_NEAR(area, 8.0, 1e-9) << (keepInside ? "IN" : "OUT");
    }
}

// Streamed data with a raster target: apply rereads the points at full
// resolution and clips the raster too, instead of leaving the chosen raster
// out while reporting success.
TEST(QuickClip, FullResolutionApplyAlsoClipsRasterTargets)
{
    ClipWindow t;
    if (!t.copySample())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    TarvikMainWindow& w = t.window;
    ASSERT_TRUE(streamSource(w, t.source));
    const fs::path raster = t.dir / "chm.tif";
    // The raster covers x from 481250 to 481350 and y from 3812920 to 3813020 in source
    // coordinates, so the whole drawn box falls within it.
    writeRaster(raster, GDT_Float32, 1, 12.5, 481250.0, 3813020.0);
    RasterLayerRecord layer;
    layer.name = QStringLiteral("chm");
    layer.path = tarvikQtPath(raster);
    w.sceneModel->rasters = {layer};

    tarvikStartQuickClip(w, 1, true, false);
    w.quickClip.rasterTargets = {0};
    w.sceneModel->roiPolygon = middleBox();
    tarvikPreviewQuickClipDrawing(w);
    // Apply works on the preview, so the test stops here if the drawing did not produce one.
    ASSERT_TRUE(w.quickClip.previewActive);
    tarvikApplyQuickClip(w);

    const std::vector<fs::path> files = t.clipFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::uint64_t expected = bruteForce(t.source, middleBox(), true);
    EXPECT_EQ(countOf(files[0]), expected);
    // This wording belongs to the full-resolution writer, so finding it shows that the streamed
    // points were reread and not taken from a resident selection.
    EXPECT_FALSE(t.lastLogStartingWith(
                     QStringLiteral("Quick Clip: %1 point(s) written from 1 source file(s) at full resolution").arg(expected))
                     .isEmpty());
    const RasterInfo out =
        readRaster(tarvikFsPath(w.projectFolderPath + QStringLiteral("/Standalone/Products/QuickClip/chm_clip.tif")));
    // The local box from (280, 940) to (320, 985) is 40 by 45 cells and starts at 481280 in source
    // coordinates. Reaching these numbers takes both the crop and the undone shift.
    EXPECT_EQ(out.width, 40);
    EXPECT_EQ(out.height, 45);
    EXPECT_DOUBLE_EQ(out.gt[0], 481280.0);
    // A session that succeeded ends like a cancelled one: the toolbar goes away and the chosen
    // targets are forgotten.
    EXPECT_FALSE(w.quickClip.toolbar->isVisible());
    EXPECT_FALSE(w.quickClip.targetsChosen);
}

// The four adjacent bcts tiles streamed: a polygon across all of them writes
// one file per tile holding exactly that tile's points inside the polygon.
TEST(QuickClip, FullResolutionClipAcrossFourTiles)
{
    ClipWindow t;
    std::vector<fs::path> tiles;
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + ".laz";
        const fs::path original = test::shared_data_file("bcts/" + name);
        if (original.empty())
            GTEST_SKIP() << "sample data file 'bcts/" << name << "' not found (../shared/data is absent)";
        fs::copy_file(original, t.dir / name);
        tiles.push_back(t.dir / name);
    }
    // These tiles lie elsewhere than MixedConifer and need a shift of their own. The same
    // transform serves the catalog, the scene and the reloads below, so the ring means the same
    // place in all of them.
    PointCloudLoadTransform transform;
    transform.shift_x = -885000.0;
    transform.shift_y = -629000.0;
    TarvikMainWindow& w = t.window;
    QtSceneModel& scene = *w.sceneModel;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    std::string error;
    ASSERT_TRUE(catalog->open(tiles, transform, error)) << error;
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources(tiles, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           transform);
    scene.catalog = catalog;
    scene.streaming = true;
    w.sourceDisplayFlags.assign(4, true);
    tarvikStartQuickClip(w, 0, true, false);

    const std::vector<QPointF> ring{{50, 300}, {200, 350}, {180, 1100}, {60, 1000}};
    QString message;
    ASSERT_TRUE(tarvikClipStreamedSourcesFullResolution(w, ring, true, QStringLiteral("Quick Clip"), message))
        << message.toStdString();
    // The clip registers its folder at the end of the list, so the last entry is the one just
    // written.
    const fs::path folder = tarvikFsPath(w.quickClip.temporaryFolders.back());
    std::uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        PointCloud source;
        ASSERT_TRUE(source.load(tiles[static_cast<std::size_t>(i)], UINT64_MAX, transform, error)) << error;
        std::uint64_t inside = 0;
        // Counted per tile and not over the whole collection, so points written into a neighbour's
        // file would show even if the total were right.
        for (const Point& p : source.points)
            inside += pointInPolygon(ring, p.x, p.y) ? 1 : 0;
        const fs::path written = folder / ("bcts_" + std::to_string(i + 1) + "_clip.laz");
        PointCloud clip;
        ASSERT_TRUE(clip.load(written, UINT64_MAX, transform, error)) << error;
        // Makes sure the ring really reaches this tile; otherwise the test would no longer cover
        // four files.
        EXPECT_GT(inside, 0u);
        EXPECT_EQ(clip.points.size(), inside) << written;
        EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(written), las_path_crs_text(tiles[static_cast<std::size_t>(i)])));
        total += inside;
    }
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("Quick Clip: %1 point(s) written from 4 source file(s) at full resolution").arg(total)))
        << message.toStdString();
}

// Three sources, two of the same file name, held as heights above ground: one
// file per source in ascending order, none overwriting another, each with that
// source's selected points at their original elevations.
TEST(QuickClip, ResidentClipOfThreeSourcesKeepsEachFileAndTheElevations)
{
    ClipWindow t;
    if (!t.loadSample())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    TarvikMainWindow& w = t.window;
    QtSceneModel& scene = *w.sceneModel;
    std::string error;
    std::vector<fs::path> sources;
    // Three copies of one cloud under different folders. Two share the name "plots.laz", so their
    // products would both be "plots_clip.laz" without the counter.
    for (const char* name : {"a/plots.laz", "b/plots.laz", "c/stand.laz"}) {
        fs::create_directories((t.dir / name).parent_path());
        fs::copy_file(t.source, t.dir / name);
        sources.push_back(t.dir / name);
    }
    scene.source_paths = sources;
    scene.primary_path = sources[0];
    scene.pointElevations.clear();
    // Deals the resident points out in turn, so each source owns every third point across the
    // whole area and the box meets all three. The elevations are stored before the height is
    // lowered and stay parallel to the points: entry i belongs to point i.
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        Point& p = scene.points[i];
        p.source_index = static_cast<std::uint32_t>(i % 3);
        scene.pointElevations.push_back(p.z);
        p.z -= 100.0f; // shown as heights above a ground 100 m down
    }
    scene.heightAboveGroundCloud = true;
    scene.set_vertical_domain_hag(true);

    tarvikStartQuickClip(w, 1, true, false);
    scene.roiPolygon = middleBox();
    tarvikPreviewQuickClipDrawing(w);
    const std::vector<Point> selection = w.quickClip.selection;
    // An empty selection would let the loops below pass without comparing anything.
    ASSERT_FALSE(selection.empty());
    tarvikApplyQuickClip(w);

    ASSERT_EQ(w.quickClip.temporaryFolders.size(), 1);
    const fs::path folder = tarvikFsPath(w.quickClip.temporaryFolders.front());
    const char* names[] = {"plots_clip.laz", "plots_clip_2.laz", "stand_clip.laz"};
    for (std::uint32_t s = 0; s < 3; ++s) {
        // Collects the expected elevations in scene order. The comparison further down goes point
        // by point, so the writer has to keep that order within each source.
        std::vector<float> want;
        for (std::size_t i = 0; i < scene.points.size() && i < scene.pointElevations.size(); ++i)
            if (scene.points[i].source_index == s &&
                tarvikPolygonContains(scene.points[i].x, scene.points[i].y, middleBox()))
                want.push_back(scene.pointElevations[i]);
        PointCloud clip;
        ASSERT_TRUE(clip.load(folder / names[s], UINT64_MAX, mixedConiferTransform(), error)) << names[s] << error;
        ASSERT_EQ(clip.points.size(), want.size()) << names[s];
        // Allows for rounding to whole centimetres (at most 0.005) and a little float error. If
        // the heights above ground had been written instead, each value would be off by 100.
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(clip.points[i].z, want[i], 0.006) << names[s] << " point " << i;
        // The layers follow the order of the sources, so layer s must name source s as its parent,
        // even where two sources share a file name.
        EXPECT_TRUE(same_source_path(scene.clip_layers[s].parent_path, sources[s]));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 3);
}

// A 3D drawing reaches the preview through the 3D view's callbacks; raster
// targets cannot be cut by it, so apply clips the points and reports failure.
TEST(QuickClip, ThreeDSelectionPreviewsAndRefusesRasterTargets)
{
    ClipWindow t;
    if (!t.loadSample())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    TarvikMainWindow& w = t.window;
    QtSceneModel& scene = *w.sceneModel;
    // Both callbacks are called directly below, so the test stops here if installing Quick Clip
    // did not set them.
    ASSERT_TRUE(w.cloudView->onQuickClipRing && w.cloudView->onQuickClipPoints);
    tarvikStartQuickClip(w, 0, true, true);
    w.quickClip.rasterTargets = {0};
    std::vector<Point> inside;
    for (const Point& p : scene.points)
        if (pointInPolygon(middleBox(), p.x, p.y))
            inside.push_back(p);
    // The ring comes first and is kept as the outline on the ground; the points follow and form
    // the selection. Here the test picks the points itself, in place of the 3D view.
    w.cloudView->onQuickClipRing(middleBox(), true);
    w.cloudView->onQuickClipPoints(inside);
    EXPECT_EQ(w.quickClip.label->text(), QStringLiteral("3D | Keep %1 | Save %1 pts").arg(inside.size()));
    EXPECT_EQ(w.quickClip.groundRing.size(), 4u);
    tarvikApplyQuickClip(w);
    ASSERT_EQ(t.clipFiles().size(), 1u);
    // The points are written in full although the apply ends as failed, so a refused raster does
    // not cost the user the point clip.
    EXPECT_EQ(countOf(t.clipFiles()[0]), inside.size());
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("3D Clip failed"));
}

namespace {

// Indices of the resident points the 2D map and the 3D view would draw.
std::vector<std::uint32_t> shownPoints(const QtSceneModel& scene)
{
    // Visibility is asked with the point and its index, since a clip layer lists its members by
    // index. The result is in ascending order, and the test compares it directly with the layer's
    // own list.
    std::vector<std::uint32_t> shown;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        if (scene.isPointVisible(scene.points[i], i))
            shown.push_back(static_cast<std::uint32_t>(i));
    return shown;
}

// Indices of the points the 3D view's vertex buffer draws.
std::vector<std::uint32_t> bufferedPoints(const QtSceneModel& scene)
{
    // One vertex slot and one mark per scene point, so position i in the marks means point i and
    // the result can be compared with shownPoints().
    std::vector<PointVertex> vertices(scene.points.size());
    std::vector<std::uint8_t> drawn(scene.points.size());
    fillScenePointVertices(scene, 0.0, 1.0, pointDisplayShift(scene), vertices, drawn);
    return markedPointIndices(drawn);
}

// Points the 2D map's point pass splats with the whole cloud in view.
std::uint64_t mapDrawnPoints(const QtSceneModel& scene)
{
    const Extent6& e = scene.extent;
    // The extent holds the three minima and then the three maxima, so the longer of width and
    // depth is spread over 900 of the 1000 pixels. Centred in the image, that leaves about 50
    // pixels on each side, and no point at the rim is lost to the clip rectangle.
    const double unitsPerPixel = std::max(e[3] - e[0], e[4] - e[1]) / 900.0;
    QImage image(1000, 1000, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    MapPointPassInput in;
    in.width = in.height = 1000;
    in.pixelClip = image.rect();
    in.unitsPerPixel = unitsPerPixel;
    in.pointSpan = tarvikMapPointSpan(scene);
    in.projector = MapPointProjector((e[0] + e[3]) * 0.5, (e[1] + e[4]) * 0.5, unitsPerPixel, 0.0,
                                     QRectF(0, 0, 1000, 1000));
    const MapPointPassStats stats = tarvikPaintMapPoints(image, scene, in);
    // A stride above one would skip points, and the drawn count could then no longer be compared
    // with the size of the clip.
    EXPECT_EQ(stats.stride, 1u);
    return stats.drawn;
}

} // namespace

// Hiding the source a clip was cut from leaves the clip's own points on show,
// in the visibility test, the 3D view's buffer and the 2D map alike: for a
// drawn clip (2D and 3D, keep and remove) and for a selection registered
// without an outline.
TEST(QuickClip, ClipLayerShowsExactlyItsPointsWhileItsSourceIsHidden)
{
    struct Case {
        const char* name;
        bool in3D;
        bool keepInside;
        bool outline;
    };
    // The last case has no ring, so its layer can be told from the source by its listed points
    // alone.
    const Case cases[] = {{"2D keep", false, true, true},
                          {"2D remove", false, false, true},
                          {"3D keep", true, true, true},
                          {"listed selection", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipWindow t;
        if (!t.loadSample())
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        TarvikMainWindow& w = t.window;
        QtSceneModel& scene = *w.sceneModel;
        // A slanted outline whose corners sit on the centimetre grid, so that
        // points fall on its edges and vertices.
        const std::vector<QPointF> ring{{280.0, 940.0}, {320.0, 950.0}, {310.0, 985.0}, {285.0, 975.0}};
        if (!c.outline) {
            std::vector<Point> selection;
            // Every third point, spread over the whole cloud: no polygon could describe this
            // selection, and the empty ring passed below says that there is none.
            for (std::size_t i = 0; i < scene.points.size(); i += 3)
                selection.push_back(scene.points[i]);
            ASSERT_TRUE(tarvikAddClippedSelectionAsSource(w, std::move(selection), QStringLiteral("Listed"), {}));
        } else if (c.in3D) {
            tarvikStartQuickClip(w, 0, c.keepInside, true);
            std::vector<Point> inside;
            for (const Point& p : scene.points)
                if (pointInPolygon(ring, p.x, p.y))
                    inside.push_back(p);
            w.cloudView->onQuickClipRing(ring, true);
            w.cloudView->onQuickClipPoints(inside);
            tarvikApplyQuickClip(w);
        } else {
            tarvikStartQuickClip(w, 0, c.keepInside, false);
            scene.roiPolygon = ring;
            tarvikPreviewQuickClipDrawing(w);
            tarvikApplyQuickClip(w);
        }
        ASSERT_EQ(scene.clip_layers.size(), 1u);
        // A copy of the list, taken before any source is hidden, so the checks compare with the
        // state right after the clip.
        const std::vector<std::uint32_t> clip = scene.clip_layers[0].indices;
        ASSERT_GT(clip.size(), 1000u);
        ASSERT_EQ(t.clipFiles().size(), 1u);
        EXPECT_EQ(countOf(t.clipFiles()[0]), clip.size());

        // Every shown point splatted, not the highest of each pixel cell.
        scene.planViewCanopy = false;
        // Source 0 is the original cloud and the clip was appended as source 1. The clip's points
        // are also points of the hidden source, so they have to stay visible through the layer.
        w.setSourceDisplayed(0, false);
        EXPECT_EQ(shownPoints(scene), clip);
        EXPECT_EQ(bufferedPoints(scene), clip);
        EXPECT_EQ(mapDrawnPoints(scene), clip.size());

        // The clip hidden as well: nothing is left on show.
        w.setSourceDisplayed(1, false);
        EXPECT_TRUE(shownPoints(scene).empty());
        EXPECT_EQ(mapDrawnPoints(scene), 0u);
    }
}
