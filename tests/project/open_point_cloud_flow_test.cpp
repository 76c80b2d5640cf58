// The whole open of point clouds: selection, the resident and the streamed
// open on the real sample files (copied into a temporary folder, since the
// open writes .lax, .tkp and .tkc files beside its sources), the spatial
// indexes after opening, default colours, the .tkp reopen and the folder
// import, with the modal boxes answered by the shared answerer.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/point_cloud.h"
#include "project/open_options.h"
#include "project/open_point_clouds.h"
#include "project/source_removal.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window_test_support.h"
#include "window/main_window.h"
#include "window/window_rules.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;



// Reads at most n bytes and cuts the string to the count that arrived. A missing or shorter file
// therefore gives a shorter string, down to an empty one, and the signature checks below fail
// instead of comparing zero padding.
std::string firstBytes(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// --- Decisions without a window ---------------------------------------------------------------

TEST(OpenPointCloudRules, SelectionKeepsExistingLasFilesOnceSortedIgnoringCase) {
    // The three files hold one byte each, so the selection can only judge path, existence and
    // extension, not content. A broken file passes this stage and is refused later, when its
    // header is read.
    test::TempDir dir;
    for (const char* name : {"b.LAZ", "A.las", "c.txt"})
        std::ofstream(dir.path() / name) << "x";
    const QString d = QString::fromStdString(dir.path().string());
    // "/./A.las" and "/A.las" name the same file and must come out as one entry in the tidy form.
    // The text file, the missing file and the folder itself drop out, which leaves two of six, and
    // upper-case extensions count.
    const QStringList selected = tarvikSelectPointCloudPaths(
        {d + "/b.LAZ", d + "/./A.las", d + "/A.las", d + "/missing.las", d + "/c.txt", d});
    EXPECT_EQ(selected, (QStringList{d + "/A.las", d + "/b.LAZ"}));
    EXPECT_TRUE(tarvikSelectPointCloudPaths({d + "/missing.laz"}).isEmpty());
}

TEST(OpenPointCloudRules, BudgetsWorkersStridesSizesAndTitles) {
    // Each row is two inputs and the expected result, the smaller of the second input and a cap
    // chosen by the first. The cap is 1,500,000 up to and including 50,000,000, then 1,000,000 up
    // to and including 200,000,000, then 750,000. The row with 800,000 shows that a request below
    // the cap is kept.
    const std::uint64_t budgets[][3] = {{50'000'000, 3'000'000, 1'500'000},
                                        {50'000'000, 800'000, 800'000},
                                        {50'000'001, 3'000'000, 1'000'000},
                                        {200'000'000, 3'000'000, 1'000'000},
                                        {200'000'001, 3'000'000, 750'000}};
    for (const auto& b : budgets)
        EXPECT_EQ(tarvikDisplayBudget(b[0], b[1]), b[2]) << b[0];

    // The rows agree with half the first number, held between 1 and 4 and not above the second. So
    // 16 and 10 give 4, 16 and 3 give 3, 6 and 9 give 3, and a first number of 0 still gives one
    // worker.
    const int workers[][3] = {{1, 1, 1}, {16, 10, 4}, {16, 3, 3}, {0, 5, 1}, {6, 9, 3}};
    for (const auto& w : workers)
        EXPECT_EQ(tarvikIndexWorkerCount(w[0], w[1]), w[2]) << w[0] << " " << w[1];

    // The rows agree with whole division by 400,000 and a floor of 1: 3,000,000 gives 7, 799,999
    // gives 1 and 800,000 gives 2. The floor matters for the input 0, since a stride of 0 would
    // keep a sampling loop from advancing.
    const std::uint64_t strides[][2] = {{3'000'000, 7}, {700'000, 1}, {799'999, 1}, {800'000, 2}, {0, 1}};
    for (const auto& s : strides)
        EXPECT_EQ(tarvikColourSampleStride(s[0]), s[1]) << s[0];

    // Units step by 1024, and plain bytes carry no decimals. TB is the last unit, so 2 to the
    // power 50 stays 1024.00 TB instead of moving on to a larger one.
    EXPECT_EQ(tarvikFormatByteSize(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(tarvikFormatByteSize(1024), QStringLiteral("1.00 KB"));
    EXPECT_EQ(tarvikFormatByteSize(3'221'225'472ull), QStringLiteral("3.00 GB"));
    EXPECT_EQ(tarvikFormatByteSize(1ull << 50), QStringLiteral("1024.00 TB"));

    // The four values agree with 125,000 points for each source, held between 300,000 and
    // 1,000,000: three sources give 375,000, one is lifted to the minimum, and eight already reach
    // the maximum. The four-tile test below relies on the same rule for its 500,000.
    EXPECT_EQ(tarvikOverviewBudget(1), 300'000u);
    EXPECT_EQ(tarvikOverviewBudget(3), 375'000u);
    EXPECT_EQ(tarvikOverviewBudget(8), 1'000'000u);
    EXPECT_EQ(tarvikOverviewBudget(20), 1'000'000u);

    // Either condition is enough alone: twelve files of almost no size are large, and so are
    // eleven files of 11 GiB. Eleven files of 100 bytes meet neither.
    EXPECT_TRUE(tarvikFolderCollectionIsLarge(12, 100));
    EXPECT_TRUE(tarvikFolderCollectionIsLarge(11, 11ull << 30));
    EXPECT_FALSE(tarvikFolderCollectionIsLarge(11, 100));

    // A given name wins over the files. Without one, a single file lends its name without the
    // folder, and several files are only counted.
    EXPECT_EQ(tarvikOpenTitleName({QStringLiteral("/d/a.las")}, QString()), QStringLiteral("a.las"));
    EXPECT_EQ(tarvikOpenTitleName({"/a.las", "/b.las", "/c.las"}, QString()), QStringLiteral("3 files"));
    EXPECT_EQ(tarvikOpenTitleName({"/a.las"}, QStringLiteral("Plot")), QStringLiteral("Plot"));
}

// Checks the display filter on eight points, one for each class from 0 to 7, whose heights rise
// with the class. Class and elevation conditions can then be told apart by which points are left,
// and a combined case must satisfy both.
TEST(OpenPointCloudRules, DisplayFilterKeepsClassesAndElevationsWithTheirExtraValues) {
    PointCloud cloud;
    for (int c = 0; c < 8; ++c) {
        Point p;
        p.classification = static_cast<std::uint8_t>(c);
        p.z = static_cast<float>(-60 + 20 * c); // -60 .. 80
        cloud.points.push_back(p);
    }
    // The value is 100 plus the class, so the surviving list names the surviving points. If the
    // filter removed points without removing the same rows here, the values would no longer belong
    // to their points.
    std::vector<double> ids(8);
    for (int i = 0; i < 8; ++i)
        ids[static_cast<std::size_t>(i)] = 100 + i;
    cloud.extra_dimensions["treeID"] = ids;
    // The limits in the options are source heights while the points hold local ones. With this
    // shift and scale, 100 becomes 100 - 150 = -50 and 200 becomes 50, so the points at -40 to 40,
    // classes 1 to 5, remain.
    cloud.transform.shift_z = -150.0;
    cloud.transform.scale = 1.0;

    struct Case {
        int filter;
        bool byZ;
        std::vector<double> kept; // treeID values left
    };
    const Case cases[] = {{2, false, {103, 104, 105}},
                          {1, false, {102}},
                          {3, false, {100, 101}},
                          {4, false, {106}}, // custom class 6
                          {0, true, {101, 102, 103, 104, 105}}, // local z -40..40 within -50..50
                          {2, true, {103, 104, 105}},
                          {0, false, {100, 101, 102, 103, 104, 105, 106, 107}}};
    for (const Case& c : cases) {
        // The filter changes the cloud in place, so each case starts from a fresh copy. Sharing
        // one cloud would let an earlier case remove points that a later one expects.
        PointCloud copy = cloud;
        OpenOptionsState state;
        state.classFilter = c.filter;
        // The custom class is set in every case but only matters for filter 4. The other rows show
        // that it is ignored there: filter 1 still leaves class 2 alone.
        state.customClass = 6;
        state.filterByElevation = c.byZ;
        state.minimumZ = 100.0;
        state.maximumZ = 200.0;
        tarvikApplyOpenDisplayFilter(copy, state);
        EXPECT_EQ(copy.extra_dimensions["treeID"], c.kept) << c.filter << " " << c.byZ;
        EXPECT_EQ(copy.points.size(), c.kept.size());
    }
}

// Decides the colour style of each source from the share of its points that carry colour. The two
// sources sit on either side of the limit, 9 % and 10 %, and the function is then called with
// different starting sources to show which ones it touches.
TEST(OpenPointCloudRules, DefaultColoursNeedTenPercentColouredSamples) {
    LoggedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    scene.source_paths = {"/d/a.las", "/d/b.las"};
    for (std::uint32_t s = 0; s < 2; ++s)
        for (int i = 0; i < 1000; ++i) {
            Point p;
            p.source_index = s;
            // Exactly 10 % must count as coloured, so the limit is inclusive: 100 of 1000 gives
            // RGB, 90 of 1000 gives Elevation.
            const int coloured = s == 0 ? 90 : 100; // 9 % and 10 %
            p.has_rgb = i < coloured ? 1 : 0;
            if (i == 999 && s == 1) { // flagged but black: not coloured
                p.has_rgb = 1;
                p.red = p.green = p.blue = 0;
            }
            scene.points.push_back(p);
        }
    const std::uint64_t generation = scene.colorStyleGeneration;
    // The second argument is the index of the first source to style. Starting at 0 covers the
    // whole scene and also sets the scene's own mode, which becomes 0 (RGB) here although the
    // first source is styled by elevation.
    tarvikApplyDefaultPointColors(w.window, 0);
    EXPECT_EQ(scene.colorMode, 0);
    EXPECT_GT(scene.colorStyleGeneration, generation);
    EXPECT_EQ(scene.colorStyleFor(0).mode, 1);
    EXPECT_EQ(scene.colorStyleFor(1).mode, 0);
    EXPECT_EQ(w.log.last(), QStringLiteral("Point-cloud colours: a.las=Elevation, b.las=RGB"));

    // Added sources leave the scene's mode alone.
    scene.colorMode = 3;
    // Starting at 1 leaves out a.las, so the log names b.las alone.
    tarvikApplyDefaultPointColors(w.window, 1);
    EXPECT_EQ(scene.colorMode, 3);
    EXPECT_EQ(w.log.last(), QStringLiteral("Point-cloud colours: b.las=RGB"));
    const qsizetype lines = w.log.size();
    // Index 2 lies past the last source. There is nothing to style, and no log line may appear,
    // not even an empty one.
    tarvikApplyDefaultPointColors(w.window, 2);
    EXPECT_EQ(w.log.size(), lines);
}

// --- The open flow on the real files ---------------------------------------------------------

TEST(OpenPointCloudFlow, ResidentOpenBuildsThenReusesTheLaxSidecar) {
    // Opens the same file twice in one window. The first open has no sidecar and must build it,
    // the second must find that sidecar and start no job. The work is done on a copy, because the
    // index is written beside the source.
    test::TempDir dir;
    const QStringList paths = test::copySamples(dir.path(), {"MixedConifer.laz"});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    // Products of an earlier Catalog run do not belong to the new data.
    w.window.catalogOutputFolder = QStringLiteral("/old/Catalog");
    w.window.catalogRunFolder = QStringLiteral("/old/Catalog/run_1");
    w.window.catalogProductFiles = {QStringLiteral("/old/Catalog/run_1/DTM/final_DTM.tif")};
    // With true as the last argument the open runs without the options dialog, so no answerer is
    // needed here. Error boxes still appear in this mode, as the test of refused selections shows.
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), true));
    EXPECT_TRUE(w.window.catalogOutputFolder.isEmpty());
    EXPECT_TRUE(w.window.catalogRunFolder.isEmpty());
    EXPECT_TRUE(w.window.catalogProductFiles.isEmpty());
    const QtSceneModel& scene = *w.window.sceneModel;
    EXPECT_EQ(scene.points.size(), 37'657u);
    EXPECT_FALSE(scene.streaming);
    EXPECT_TRUE(scene.pointCloudVisible);
    // The memory figure agrees with 48 bytes a point: 37,657 x 48 = 1,807,536 bytes, or 1.7 when
    // divided by 1,048,576. The streamed test gives 129.7 for 2,834,350 points by the same sum. A
    // change to the size of a point moves both texts.
    EXPECT_TRUE(w.logged(QStringLiteral("DISPLAY DATASET | mode=FULL_RESIDENT | source_points=37657 | "
                                        "resident_points=37657 | estimated_full_ram_mb=1.7 | display_sampling=none")));
    EXPECT_TRUE(w.logged(QStringLiteral(
        "Automatic .lax creation started | required=1 | parallel_workers=1 | UI refresh=10 Hz")));
    const fs::path sidecar = lax_path(paths[0].toStdString());
    EXPECT_TRUE(w.logged(QStringLiteral("Standard .lax rebuilt automatically after loading: ") +
                         QString::fromStdString(sidecar.string())));
    // The log line alone would not prove that the file was written, so its first bytes are read
    // back as well.
    EXPECT_EQ(firstBytes(sidecar, 4), "LASX");
    EXPECT_TRUE(w.logged(QStringLiteral("Point-cloud colours: MixedConifer.laz=Elevation")));
    EXPECT_TRUE(w.logged(QStringLiteral(
        "Registered 37657 source points across 1 file(s); resident display points=37657.")));
    // This line closes the open. Anything logged after it breaks the check, so steps added to the
    // flow must do their logging before it.
    EXPECT_EQ(w.log.last(), QStringLiteral("Point-cloud collection finalization complete."));
    // The load's own status is followed by the end of the import run.
    EXPECT_EQ(w.window.statusLabel->text(), QStringLiteral("Finished: Point-cloud collection ready"));
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - MixedConifer.laz"));
    EXPECT_TRUE(w.window.crsLabel->text().startsWith(QStringLiteral("CRS: ")));
    // A resident open leaves 1 here, whereas the streamed open of four tiles below leaves 0.
    EXPECT_EQ(w.window.rememberedViewMode, 1);

    // Without clearing, lines of the first open would still be in the log, and the check that no
    // creation started would fail on them.
    w.log.clear();
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QStringLiteral("Plot"), true));
    EXPECT_TRUE(w.logged(QStringLiteral("Reused standard .lax: ") + QString::fromStdString(sidecar.string())));
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Automatic .lax creation started")).isEmpty());
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - Plot"));
}

// Goes through the dialogs of an open by hand: the options, with a class filter and the 8-bit
// colour switch, and then the question about the shift. The checks cover what the filter leaves,
// the colours and the position of the frame.
TEST(OpenPointCloudFlow, InteractiveOpenWithGroundFilterInUsFeet) {
    test::TempDir dir;
    const QStringList paths = test::copySamples(dir.path(), {"autzen_trim.laz"});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    ModalAnswerer answer;
    // The answers are queued before the call because the open blocks in its modal dialogs and
    // returns only after the last one has closed. They are used in order, the options first and
    // the shift second.
    answer
        .then([](QWidget& dialog) {
            EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Open LAS File"));
            dialog.findChild<QComboBox*>(QStringLiteral("classificationFilter"))->setCurrentIndex(1);
            // This file keeps 8-bit colour values in the 16-bit fields.
            dialog.findChild<QCheckBox*>(QStringLiteral("loadForce8bit"))->setChecked(true);
            // The choices above must be made before this click, since it accepts the dialog with
            // the state it has at that moment.
            dialog.findChild<QPushButton*>(QStringLiteral("openLasApply"))->click();
        })
        .pressNamed(QStringLiteral("globalShiftYes"));
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), false));
    // An answer left over would mean that one of the two dialogs did not appear, even if the open
    // itself succeeded.
    EXPECT_EQ(answer.pending(), 0u);
    const QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_FALSE(scene.points.empty());
    // The file has 110,000 points, and the filter must have removed some of them. The registration
    // line at the end still reports the full 110,000, since it counts the source and not the
    // display.
    EXPECT_LT(scene.points.size(), 110'000u);
    for (const Point& p : scene.points)
        ASSERT_EQ(p.classification, 2);
    // Each extra dimension must have shrunk together with the points, or its values would be read
    // for the wrong ones.
    for (const auto& [name, values] : scene.extra_dimensions)
        EXPECT_EQ(values.size(), scene.points.size()) << name;
    EXPECT_TRUE(w.logged(QStringLiteral("Point-cloud colours: autzen_trim.laz=RGB")));
    EXPECT_EQ(scene.colorMode, 0);
    // Oregon state plane in US survey feet keeps its own units: the frame is centred.
    EXPECT_TRUE(scene.worldOffsetValid);
    // The sum of two opposite ends is twice their middle, so the limit of 10,000 allows the centre
    // to lie at most 5,000 units from the origin. Uncentred state plane coordinates are far larger
    // than that.
    EXPECT_LT(std::abs(scene.extent[0] + scene.extent[3]), 10000.0);
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Registered 110000 source points across 1 file(s); resident display "
                                                    "points="))
                    .size() > 0);
}

// Follows a collection of several files from the streamed open, through the cache files it leaves,
// to a second window that starts from the .tkp alone. The second half depends on the first,
// because it opens the file that the first open wrote.
TEST(OpenPointCloudFlow, FourTilesOpenAsAStreamedCollectionAndReopenFromTheTkp) {
    test::TempDir dir;
    const QStringList paths =
        test::copySamples(dir.path(), {"bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz", "bcts/bcts_4.laz"});
    // Two tiles bring their sidecars (copied after the tiles, so not older).
    if (paths.isEmpty() || test::copySamples(dir.path(), {"bcts/bcts_1.lax", "bcts/bcts_2.lax"}).isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    // The project folder must be set before the open, since the cache files are placed by it. The
    // test does not create the folder, so the open has to.
    const fs::path project = dir.path() / "project";
    w.window.projectFolderPath = QString::fromStdString(project.string());
    w.window.projectName = QStringLiteral("Stand");
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QStringLiteral("bcts"), true));
    // The clouds are part of the open project, which keeps naming the window.
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - Stand"));
    const QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(scene.catalog);
    EXPECT_TRUE(scene.streaming);
    // The display after loading streams in the background; a result may
    // already be in place, within the budget of several sources.
    EXPECT_LE(scene.points.size(), 2'500'000u);
    // The request to fit the camera stays up until the first streamed result arrives. Background
    // work may finish before or after this line, so the flag is compared with the empty display
    // instead of with a fixed value.
    EXPECT_EQ(w.window.streamedView.fitCameraOnResult, scene.points.empty());
    EXPECT_EQ(scene.source_paths.size(), 4u);
    EXPECT_TRUE(w.logged(QStringLiteral("DISPLAY DATASET | mode=SPATIAL_STREAMING | source_points=2834350 | "
                                        "resident_points=0 | estimated_full_ram_mb=129.7 | display_sampling=active")));
    // A streamed collection reports the memory it was weighed against.
    const QString memory = w.firstStartingWith(QStringLiteral("DISPLAY MEMORY | estimated_working_set_gib="));
    EXPECT_TRUE(memory.contains(QStringLiteral(" | available_ram_gib=")) &&
                !memory.contains(QStringLiteral("available_ram_gib=0.00")) && !memory.contains(QStringLiteral("gib=0.00 |")))
        << memory.toStdString();
    EXPECT_TRUE(w.logged(QStringLiteral("STREAMED OPEN | source collection registered | overview requested | visible "
                                        "area is read on demand | TarvikFlow/Catalog source access remains available.")));
    EXPECT_TRUE(w.logged(QStringLiteral("Point-cloud colours: bcts_1.laz=Elevation, bcts_2.laz=Elevation, "
                                        "bcts_3.laz=Elevation, bcts_4.laz=Elevation")));
    // Several files open from their headers: existing sidecars are used, the
    // missing ones are left for processing.
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Automatic .lax creation started")).isEmpty());
    // The sources are in path order, so positions 0 and 1 are the two tiles that came with
    // sidecars. The count is asserted first because the next lines index the list.
    ASSERT_EQ(scene.catalog->sources.size(), 4u);
    EXPECT_TRUE(scene.catalog->sources[0].has_spatial_index);
    EXPECT_TRUE(scene.catalog->sources[1].has_spatial_index);
    EXPECT_EQ(w.window.statusLabel->text(), QStringLiteral("Finished: Point-cloud collection ready"));
    EXPECT_EQ(w.window.rememberedViewMode, 0);
    // The program's own files go to the project's cache; beside the sources
    // stay only the sources and the .lax sidecars their format defines.
    const fs::path tkp = project / "Cache" / "bcts.tkp";
    const fs::path tkc = project / "Cache" / "bcts.tkc";
    // The iterator does not descend, so it sees only what lies directly beside the tiles. The
    // project folder is the one entry allowed without a .laz or .lax extension, and a .tkp or .tkc
    // here would fail.
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
        const std::string ext = e.path().extension().string();
        EXPECT_TRUE(e.path() == project || ext == ".laz" || ext == ".lax") << e.path();
    }
    for (const CatalogSource& s : scene.catalog->sources)
        if (!check_lax_sidecar(s.path))
            EXPECT_EQ(s.index_path.parent_path(), project / "Cache" / "TileIndexes") << s.path;
    EXPECT_EQ(firstBytes(tkp, 25), "BRENNIC_PROJECT_CATALOG\t1");
    EXPECT_EQ(firstBytes(tkc, 4), "TKC3");
    EXPECT_TRUE(w.logged(QStringLiteral("Persistent .tkc overview cache ready: %1 representative points")
                             .arg(scene.catalog->overview_points.size())));
    // Every tile, those read through a .lax included, adds its share (four
    // sources: 500,000 points, spread by size).
    EXPECT_GE(scene.catalog->overview_points.size(), 450'000u);
    // The upper bound is the budget for four sources, 4 x 125,000 = 500,000. The lower bound of
    // 450,000 leaves room for rounding and sampling while still noticing a tile whose share is
    // missing.
    EXPECT_LE(scene.catalog->overview_points.size(), 500'000u);
    std::vector<std::size_t> perSource(4, 0);
    // at() throws for a source index above 3, so a wrong index ends the test instead of writing
    // past the four counters.
    for (const Point& p : scene.catalog->overview_points)
        ++perSource.at(p.source_index);
    for (std::size_t s = 0; s < 4; ++s)
        EXPECT_GT(perSource[s], 50'000u) << "source " << s;
    // The bound works out to 18,900,012 bytes, so a cache holding little more than its signature
    // fails even though the check of the first bytes passed.
    EXPECT_GT(fs::file_size(tkc), 12u + 42u * 450'000u);

    // A separate window ensures that nothing is left over from the first open, so what it shows
    // can only come from the files on disk. It has no project name either, which is why its title
    // takes the name of the collection.
    LoggedWindow reopened;
    ASSERT_TRUE(tarvikOpenStreamingProject(reopened.window, QString::fromStdString(tkp.string())));
    const QtSceneModel& again = *reopened.window.sceneModel;
    EXPECT_TRUE(again.streaming);
    EXPECT_TRUE(again.points.empty());
    EXPECT_FALSE(again.pointCloudVisible);
    EXPECT_EQ(again.source_paths.size(), 4u);
    // Both windows must place the data in the same local frame. A different shift would move the
    // reopened collection against anything positioned in the first one.
    EXPECT_EQ(again.shiftX, scene.shiftX);
    EXPECT_EQ(reopened.window.statusLabel->text(),
              QStringLiteral("Streamed collection opened: 2834350 source points | boundaries only | point display off"));
    EXPECT_EQ(reopened.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - bcts"));

    // An unreadable .tkp says why and changes nothing.
    ModalAnswerer refused;
    refused.pressButton(QMessageBox::Ok);
    // The file does not exist, so the call must return false after one message box. The reference
    // to the scene stays valid, and its four sources must still be there.
    EXPECT_FALSE(tarvikOpenStreamingProject(reopened.window, QString::fromStdString((dir.path() / "none.tkp").string())));
    ASSERT_EQ(refused.seen().size(), 1u);
    EXPECT_EQ(refused.seen()[0].title, QStringLiteral("Streaming Project"));
    EXPECT_EQ(again.source_paths.size(), 4u);
}

// A user's click on the toolbar button of an operation, delivered to the
// window as the platform delivers it: a modal window in front drops it there.
bool clickToolbarButton(TarvikMainWindow& window, const QString& operation) {
    // Actions are found by their operation property and not by their visible text, so a changed
    // label does not break the search. An operation without a button gives false at the end.
    for (QAction* action : window.quickAccessToolbar->actions()) {
        if (action->property("tarvikOperation").toString() != operation)
            continue;
        QWidget* button = window.quickAccessToolbar->widgetForAction(action);
        // A button may exist but be hidden, for instance when the toolbar is too narrow for it. A
        // click at its position would then hit something else, so the caller is told instead.
        if (!button || !button->isVisible())
            return false;
        // The click goes to the native window and not to the button, because Qt applies the
        // blocking by modal windows on that path. The centre of the button is mapped to the
        // window, as the position is relative to it.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
        return true;
    }
    return false;
}

// While an open shows its progress, a toolbar click that changes nothing under
// it is carried out (the workflow editor opens) and one that would change the
// data (New) is refused with the logged box; the progress window drops
// neither, whichever step of the open it shows.
TEST(OpenPointCloudFlow, ToolbarClicksDuringTheOpenAreCarriedOutOrRefused) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> samples;
        const char* progress; // the object name of the progress window up at the clicks
    };
    // Each row opens its files anew and waits for a different progress window, so the same two
    // clicks fall into registration, loading, indexing and the first frame.
    const std::vector<Case> cases{
        {"streamed collection, registration", {"bcts/bcts_1.laz", "bcts/bcts_2.laz"}, "loadingPointCloudDialog"},
        {"resident cloud, load", {"MixedConifer.laz"}, "loadingPointCloudDialog"},
        {"resident cloud, spatial index", {"MixedConifer.laz"}, "spatialIndexDialog"},
        {"resident cloud, first 3D frame", {"MixedConifer.laz"}, "preparingVisualizationDialog"},
    };
    int number = 0;
    for (const Case& c : cases) {
        // A copy of its own each, so that every open builds the index.
        const QStringList paths = test::copySamples(dir.path() / std::to_string(number++), c.samples);
        if (paths.isEmpty())
            GTEST_SKIP() << "shared sample data not found";
        LoggedWindow w;
        // The window is made wide so that the buttons fit into the toolbar. It must also be
        // exposed before the open starts, or the helper would report them as not visible.
        w.window.resize(1600, 1000);
        w.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window)) << c.name;
        ASSERT_FALSE(w.window.workflowWindow->isVisible()) << c.name;
        ModalAnswerer answers;
        // The progress windows are modal too. If the answerer did not pass over them, it would
        // spend its one answer on a progress window and leave the refusal box waiting.
        answers.ignoreProgressDialogs().pressButton(QMessageBox::Ok);
        bool clicked = false;
        bool editorOpened = false;
        QTimer poll;
        // The open blocks this function, so the clicks must come from a timer that runs whenever
        // the open handles events. An interval of 0 gives it the best chance of catching a
        // progress window that is only up briefly.
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const auto* progress = w.window.findChild<QProgressDialog*>(QString::fromLatin1(c.progress));
            if (clicked || !progress || !progress->isVisible())
                return;
            // Set before the clicks, because the refusal box runs an event loop of its own in
            // which this timer keeps firing. Setting it afterwards would start the clicks again
            // from inside the box.
            clicked = true;
            ASSERT_TRUE(clickToolbarButton(w.window, QStringLiteral("showWorkflowEditor"))) << c.name;
            // Noted at once, while the open is still working, so the later check proves that the
            // editor opened during the run and not after it.
            editorOpened = w.window.workflowWindow->isVisible();
            ASSERT_TRUE(clickToolbarButton(w.window, QStringLiteral("newProject"))) << c.name;
        });
        poll.start();
        const bool opened = tarvikOpenPointCloudPaths(w.window, paths, QString(), true);
        poll.stop();
        EXPECT_TRUE(opened) << c.name;
        // If the progress window never showed, no click took place and the checks below would have
        // nothing to judge.
        ASSERT_TRUE(clicked) << c.name;
        EXPECT_TRUE(editorOpened) << c.name;
        ASSERT_EQ(answers.seen().size(), 1u) << c.name;
        EXPECT_EQ(answers.seen()[0].title, QStringLiteral("A run is working")) << c.name;
        EXPECT_EQ(answers.seen()[0].text, tarvikBusyRunRefusalText(QStringLiteral("New"))) << c.name;
        EXPECT_EQ(w.log.filter(QStringLiteral("Refused while a run works: \"New\" is not available")).size(), 1)
            << c.name;
        // The open went on to the end with its own data.
        EXPECT_EQ(w.window.sceneModel->source_paths.size(), c.samples.size()) << c.name;
        // The depth must be back at 0, or later commands would be refused as if a run were still
        // working.
        EXPECT_EQ(w.window.toolRunDepth, 0) << c.name;
    }
}

// Calls the index step by itself on three files that need three different treatments: one has its
// sidecar, one lacks it, and one is a COPC file with its own hierarchy.
TEST(OpenPointCloudFlow, IndexStepOnAStreamedCollectionBuildsTheMissingSidecarsAndRefreshesTheCatalog) {
    test::TempDir dir;
    const QStringList paths = test::copySamples(dir.path(), {"bcts/bcts_1.laz", "bcts/bcts_2.laz", "1.2-with-color.copc.laz"});
    if (paths.isEmpty() || test::copySamples(dir.path(), {"bcts/bcts_1.lax"}).isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggedWindow w;
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), true));
    const QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(scene.catalog);
    // The open of several files does not build sidecars, so the file must be missing here.
    // Otherwise the step below would have nothing to create.
    EXPECT_FALSE(fs::exists(dir.path() / "bcts_2.lax"));
    w.log.clear();
    tarvikEnsureIndexesAfterOpen(w.window, paths, 25.0, scene.transform);
    EXPECT_TRUE(w.logged(QStringLiteral("COPC: using embedded hierarchy for 1.2-with-color.copc.laz")));
    EXPECT_TRUE(w.logged(QStringLiteral("Reused standard .lax: ") +
                         QString::fromStdString((dir.path() / "bcts_1.lax").string())));
    // Only one of the three files needs a job, and one job gets one worker even on a machine with
    // many cores.
    EXPECT_TRUE(w.logged(QStringLiteral(
        "Automatic .lax creation started | required=1 | parallel_workers=1 | UI refresh=10 Hz")));
    const fs::path built = dir.path() / "bcts_2.lax";
    EXPECT_TRUE(w.logged(QStringLiteral("Standard .lax rebuilt automatically after loading: ") +
                         QString::fromStdString(built.string())));
    EXPECT_EQ(firstBytes(built, 4), "LASX");
    EXPECT_EQ(w.log.last(), QStringLiteral("Streaming collection refreshed after automatic .lax creation."));
    EXPECT_TRUE(scene.catalog->sources[1].has_spatial_index);

    // All reused now: no job, no refresh.
    w.log.clear();
    tarvikEnsureIndexesAfterOpen(w.window, paths, 25.0, scene.transform);
    // One line for each of the three files and nothing more: the COPC line and two reused
    // sidecars.
    EXPECT_EQ(w.log.size(), 3);
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Streaming collection refreshed")).isEmpty());
}

// With nine sources the open writes the .tkp but leaves out the .tkc, which the test with four
// tiles gets at once. The overview would need a pass over every source, and that is put off to
// keep the open short.
TEST(OpenPointCloudFlow, NineSourcesDeferTheOverviewCache) {
    test::TempDir dir;
    const QStringList one = test::copySamples(dir.path(), {"MixedConifer.laz"});
    if (one.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    QStringList paths;
    for (int i = 1; i <= 9; ++i) {
        // The copies need names of their own, since the selection keeps a path only once. Nine
        // equal paths would open as one resident file.
        const fs::path copy = dir.path() / ("plot_" + std::to_string(i) + ".laz");
        fs::copy_file(one[0].toStdString(), copy);
        paths.append(QString::fromStdString(copy.string()));
    }
    LoggedWindow w;
    w.window.projectFolderPath = QString::fromStdString((dir.path() / "project").string());
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), true));
    EXPECT_TRUE(w.logged(QStringLiteral("Large streamed collection: deferred full overview-cache construction; source "
                                        "tiles and any existing .lax/COPC indexes will be used on demand.")));
    // No name was passed for the collection, so the cache file gets the default name while the
    // window title counts the files. It must lie in the project's cache and not beside the
    // sources.
    EXPECT_TRUE(fs::exists(dir.path() / "project" / "Cache" / "Tarvik_Project.tkp"));
    EXPECT_FALSE(fs::exists(dir.path() / "project" / "Cache" / "Tarvik_Project.tkc"));
    EXPECT_FALSE(fs::exists(dir.path() / "Tarvik_Project.tkp"));
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - 9 files"));
}

TEST(OpenPointCloudFlow, RefusedSelectionsAndBrokenHeaders) {
    test::TempDir dir;
    LoggedWindow w;
    const fs::path broken = dir.path() / "broken.las";
    std::ofstream(broken) << "LASF but not really";
    ModalAnswerer answer;
    // One box for each of the two failing opens. The first fails in the selection because the path
    // does not exist, the second passes the selection and fails when the header is read.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikOpenPointCloudPaths(w.window, {QStringLiteral("/no/such.las")}, QString(), true));
    EXPECT_FALSE(
        tarvikOpenPointCloudPaths(w.window, {QString::fromStdString(broken.string())}, QString(), true));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Open Point Cloud"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No valid LAS/LAZ files were selected."));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Open LAS File"));
    // The message begins with the path on a line of its own, so that the user can tell which file
    // was refused. The reason after it is left open here.
    EXPECT_TRUE(answer.seen()[1].text.startsWith(QString::fromStdString(broken.string()) + QStringLiteral("\n")));
    EXPECT_TRUE(w.window.sceneModel->source_paths.empty());
}

// Takes the folder import through its possible ends: nothing found, cancelled at the summary, and
// carried on into the open. The same window serves all three, so the first two must leave it ready
// for the last.
TEST(OpenPointCloudFlow, FolderImportSummaryAndItsAnswers) {
    test::TempDir dir;
    LoggedWindow w;
    const fs::path nested = dir.path() / "only_nested";
    fs::create_directories(nested / "sub");
    // The only LAS file lies one level down. A scan that went into subfolders would find it and
    // show the summary in place of the refusal.
    std::ofstream(nested / "sub" / "a.las") << "x";
    ModalAnswerer nothing;
    nothing.pressButton(QMessageBox::Ok);
    tarvikOpenPointCloudFolder(w.window, QString::fromStdString(nested.string()));
    ASSERT_EQ(nothing.seen().size(), 1u);
    EXPECT_EQ(nothing.seen()[0].title, QStringLiteral("Point Cloud Folder"));
    EXPECT_EQ(nothing.seen()[0].text, QStringLiteral("No .las or .laz files were found directly in the selected "
                                                     "folder. Subfolders are intentionally not scanned."));

    // Twelve small files make a large collection: "Proceed + Open Catalog" is the default.
    const fs::path small = test::shared_data_file("extra_byte.las");
    if (small.empty())
        GTEST_SKIP() << "shared sample data not found";
    const fs::path many = dir.path() / "many";
    fs::create_directories(many);
    for (int i = 0; i < 12; ++i)
        fs::copy_file(small, many / ("t" + std::to_string(i) + ".LAS"));
    QString defaultButton;
    ModalAnswerer summary;
    // The default button has to be read while the box is still open, so this answer is a function
    // and copies the text out. The cast relies on the summary being a QMessageBox.
    summary.then([&](QWidget& widget) {
        auto& box = static_cast<QMessageBox&>(widget);
        if (box.defaultButton())
            defaultButton = box.defaultButton()->text();
        EXPECT_TRUE(box.informativeText().startsWith(QStringLiteral("This is a relatively large collection.")));
        box.button(QMessageBox::Cancel)->click();
    });
    tarvikOpenPointCloudFolder(w.window, QString::fromStdString(many.string()));
    EXPECT_EQ(summary.pending(), 0u);
    EXPECT_EQ(defaultButton, QStringLiteral("Proceed + Open Catalog"));
    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, QStringLiteral("Point Cloud Folder Summary"));
    // The files come to about 3 KB each, so it is their number, twelve, and not their size that
    // makes the collection large. The copies end in .LAS, which shows that the extension is
    // matched in either case.
    EXPECT_TRUE(summary.seen()[0].text.startsWith(QStringLiteral("12 LAS/LAZ file(s) found\nTotal size: 36.34 KB\n")))
        << summary.seen()[0].text.toStdString();
    EXPECT_EQ(w.log.last(), QStringLiteral("Folder import cancelled by user after summary."));

    // Two real files proceed into the open, which streams them.
    const fs::path pair = dir.path() / "pair";
    fs::create_directories(pair);
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "shared sample data not found";
    fs::copy_file(source, pair / "a.laz");
    fs::copy_file(source, pair / "b.laz");
    ModalAnswerer open;
    // Three dialogs follow each other: the summary, the options and the shift. The folder import
    // uses the interactive open, unlike most tests above.
    open.pressNamed(QStringLiteral("folderProceed"))
        .pressNamed(QStringLiteral("openLasApply"))
        .pressNamed(QStringLiteral("globalShiftYes"));
    tarvikOpenPointCloudFolder(w.window, QString::fromStdString(pair.string()));
    EXPECT_EQ(open.pending(), 0u);
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Folder import approved: 2 file(s), ")).size() > 0);
    // The same file opened alone is resident, so here it is the second file that leads to
    // streaming, not the number of points.
    EXPECT_TRUE(w.window.sceneModel->streaming);
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Tarvik v0.1.8.11 - pair (2 files)"));
    // Named after the collection, kept in the project's cache.
    const fs::path cache = fs::path(w.window.projectFolder().toStdString()) / "Cache";
    EXPECT_TRUE(fs::exists(cache / "pair (2 files).tkp")) << cache;
    EXPECT_FALSE(fs::exists(pair / "pair (2 files).tkp"));
}

// Runs the check for unreadable files twice, once directly to learn the reasons and once within
// the folder import, and compares the two. The summary box and the log must both give the reasons
// that the direct call returned.
TEST(OpenPointCloudFlow, FolderImportSkipsUnreadableFilesAndSaysWhich) {
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    const fs::path las = test::shared_data_file("extra_byte.las");
    if (source.empty() || las.empty())
        GTEST_SKIP() << "shared sample data not found";
    test::TempDir dir;
    LoggedWindow w;
    const fs::path folder = dir.path() / "tiles";
    fs::create_directories(folder);
    // Two sound tiles; a LAZ cut short in copying (its header is whole, its
    // chunk table is gone), a LAS cut inside its point records and a file
    // with no header at all.
    fs::copy_file(source, folder / "a.laz");
    fs::copy_file(source, folder / "b.laz");
    fs::copy_file(source, folder / "c_cut.laz");
    fs::resize_file(folder / "c_cut.laz", fs::file_size(source) / 2);
    fs::copy_file(las, folder / "d_cut.las");
    // Ten bytes less damage only the last record: the header still declares 62 points while 61
    // whole ones remain, which is what the expected reason says.
    fs::resize_file(folder / "d_cut.las", fs::file_size(las) - 10);
    std::ofstream(folder / "e_empty.las") << "LASF";

    struct Case {
        const char* file;
        const char* reason; // how the reason starts
    };
    const Case cases[] = {
        {"c_cut.laz", "The LAZ chunk table lies outside the file"},
        {"d_cut.las", "The header declares 62 points, but the point data holds only 61"},
        {"e_empty.las", ""},
    };
    // The folder list holds all five files. The next call takes the unreadable ones out of this
    // same list and returns them with their reasons, in the order of the cases above.
    QStringList paths = tarvikPointCloudFilesInFolder(QString::fromStdString(folder.string()));
    std::uint64_t bytes = 1'000'000'000;
    const std::vector<SkippedPointCloudFile> skipped = tarvikTakeUnreadablePointClouds(paths, bytes);
    // The sizes are asserted because the later loop uses one index for both the cases and the
    // skipped files.
    ASSERT_EQ(skipped.size(), std::size(cases));
    ASSERT_EQ(paths.size(), 2);
    EXPECT_TRUE(paths[0].endsWith(QStringLiteral("/a.laz")));
    EXPECT_TRUE(paths[1].endsWith(QStringLiteral("/b.laz")));

    ModalAnswerer open;
    open.pressNamed(QStringLiteral("folderProceed"))
        .pressNamed(QStringLiteral("openLasApply"))
        .pressNamed(QStringLiteral("globalShiftYes"));
    tarvikOpenPointCloudFolder(w.window, QString::fromStdString(folder.string()));
    EXPECT_EQ(open.pending(), 0u);
    ASSERT_GE(open.seen().size(), 1u);
    const QString summary = open.seen()[0].text;
    // The summary counts all files found, the unreadable ones included, and then says how many of
    // them are skipped. The log line of approval below counts only the two that remain.
    EXPECT_TRUE(summary.startsWith(QStringLiteral("5 LAS/LAZ file(s) found\n"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("3 file(s) cannot be read and will be skipped:"))) << summary.toStdString();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(skipped[i].path.endsWith(QString::fromLatin1(c.file)));
        EXPECT_TRUE(skipped[i].reason.startsWith(QString::fromLatin1(c.reason))) << skipped[i].reason.toStdString();
        EXPECT_FALSE(skipped[i].reason.isEmpty());
        // The summary names the file with its reason; the log has a line for it.
        EXPECT_TRUE(summary.contains(QString::fromLatin1(c.file) + QStringLiteral(": ") + skipped[i].reason));
        EXPECT_EQ(w.firstStartingWith(QStringLiteral("Folder import: skipped ") +
                                      QString::fromStdString((folder / c.file).string())),
                  QStringLiteral("Folder import: skipped ") + QString::fromStdString((folder / c.file).string()) +
                      QStringLiteral(": ") + skipped[i].reason);
    }
    EXPECT_TRUE(w.firstStartingWith(QStringLiteral("Folder import approved: 2 file(s), "))
                    .endsWith(QStringLiteral(" | skipped: 3 unreadable file(s)")));
    // Only the readable tiles joined, with their points alone.
    ASSERT_EQ(w.window.sceneModel->source_paths.size(), 2u);
    // Two copies of the same file give 2 x 37,657 = 75,314 points. Points of the cut files, partly
    // readable as they are, would raise the total.
    EXPECT_EQ(w.window.sceneModel->point_total, 2u * 37657u);

    // A folder of nothing readable imports nothing and says why.
    const fs::path broken = dir.path() / "broken";
    fs::create_directories(broken);
    fs::copy_file(folder / "c_cut.laz", broken / "c_cut.laz");
    ModalAnswerer refused;
    refused.pressButton(QMessageBox::Ok);
    tarvikOpenPointCloudFolder(w.window, QString::fromStdString(broken.string()));
    ASSERT_EQ(refused.seen().size(), 1u);
    EXPECT_EQ(refused.seen()[0].title, QStringLiteral("Point Cloud Folder"));
    EXPECT_TRUE(refused.seen()[0].text.contains(QStringLiteral("c_cut.laz: The LAZ chunk table lies outside the file")));
    // The sources of the import before are still open: a refused folder must not clear the scene.
    EXPECT_EQ(w.window.sceneModel->source_paths.size(), 2u);
}

TEST(OpenPointCloudFlow, OpenCommandsAreRegistered) {
    TarvikMainWindow window;
    tarvikInstallPointCloudOpenCommands(window);
    // value() returns a default-constructed entry for a name that is not registered, and such an
    // entry tests false. A misspelt or forgotten command therefore fails here with its name.
    for (const char* name : {"openPointCloud", "openPointCloudFolder", "openStreamingProject", "removeSelectedSources"})
        EXPECT_TRUE(window.windowCommands.value(QString::fromLatin1(name))) << name;
}

// --- Source removal ----------------------------------------------------------------------------

TEST(SourceRemoval, QuestionListsTwelveNamesThenTheRest) {
    // Fifteen names pass the limit of twelve, so the question lists t1 to t12 and counts the other
    // 15 - 12 = 3. The question stays short however many files are selected.
    QStringList names;
    for (int i = 1; i <= 15; ++i)
        names.append(QStringLiteral("t%1.laz").arg(i));
    const QString text = tarvikRemoveSourcesQuestion(names, false);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Remove these 15 files from this project?\n\nt1.laz\nt2.laz\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("t12.laz\n... and 3 more\n\nThe LAS/LAZ files on disk are not deleted.")));
    EXPECT_FALSE(text.contains(QStringLiteral("t13.laz")));
    // With true the text warns that Quick Clip products are deleted from disk, which the plain
    // form rules out. A single file is named in the sentence itself instead of in a list.
    EXPECT_EQ(tarvikRemoveSourcesQuestion({QStringLiteral("a.las")}, true),
              QStringLiteral("Remove a.las from this project?\n\nTemporary Quick Clip products are deleted from the "
                             "cache as well. Use Save this layer as LAS/LAZ... first to keep one; other LAS/LAZ files "
                             "on disk are not deleted."));
}

// Removing a source normally leaves its file on disk; only a Quick Clip product in the project's
// own cache is deleted. The test refuses, declines and confirms in turn on one scene, and each
// refusal must leave all four sources in place for the next step.
TEST(SourceRemoval, RemovesStreamedSourcesKeepsFilesAndDeletesOnlyQuickClipProducts) {
    test::TempDir dir;
    const QStringList tiles = test::copySamples(dir.path(), {"bcts/bcts_1.laz", "bcts/bcts_2.laz"});
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    if (tiles.isEmpty() || source.empty())
        GTEST_SKIP() << "shared sample data not found";
    // A Quick Clip product of this project, and a folder of that name elsewhere.
    const fs::path project = dir.path() / "Project";
    const fs::path clip = project / "Cache" / "QuickClip" / "clip1" / "clip.laz";
    // The path ends in the same folder names as the project's cache but lies under another root.
    // Deleting by folder name alone would destroy this file, so the project folder has to be part
    // of the decision.
    const fs::path foreign = dir.path() / "Other" / "Cache" / "QuickClip" / "mine.laz";
    for (const fs::path& p : {clip, foreign}) {
        fs::create_directories(p.parent_path());
        fs::copy_file(source, p);
    }
    QStringList paths = tiles;
    paths << QString::fromStdString(clip.string()) << QString::fromStdString(foreign.string());
    LoggedWindow w;
    w.window.projectFolderPath = QString::fromStdString(project.string());
    ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), true));
    QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_EQ(scene.source_paths.size(), 4u);

    // Busy: refused with a message.
    w.window.stopAction->setEnabled(true);
    ModalAnswerer busy;
    busy.pressButton(QMessageBox::Ok);
    // The third argument true asks the user first. Work in progress is checked before that, so the
    // only box is the one about waiting.
    EXPECT_FALSE(tarvikRemoveSources(w.window, {0}, true));
    ASSERT_EQ(busy.seen().size(), 1u);
    EXPECT_EQ(busy.seen()[0].text,
              QStringLiteral("Wait for processing to finish or stop it before removing input sources."));
    w.window.stopAction->setEnabled(false);
    // A run's record refuses too, Stop offered or not.
    const std::vector<std::pair<const char*, std::function<void(bool)>>> runs = {
        {"workflow run", [&w](bool on) { w.window.workflowRunning = on; }},
        {"tool run", [&w](bool on) { w.window.toolRunDepth = on ? 1 : 0; }},
        {"Catalog run offering Stop",
         [&w](bool on) {
             w.window.catalogRunInProgress = on;
             w.window.stopAction->setEnabled(on);
         }},
    };
    // Each state is set alone and cleared again before the next one, so a refusal can only come
    // from the state named in the message. Four remaining sources show that nothing was removed.
    for (const auto& [name, mark] : runs) {
        mark(true);
        ModalAnswerer refused;
        refused.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikRemoveSources(w.window, {0}, true)) << name;
        EXPECT_EQ(refused.seen().size(), 1u) << name;
        EXPECT_EQ(scene.source_paths.size(), 4u) << name;
        mark(false);
    }

    // "No" keeps everything.
    ModalAnswerer no;
    no.pressButton(QMessageBox::No);
    EXPECT_FALSE(tarvikRemoveSources(w.window, {0, 1}, true));
    EXPECT_EQ(scene.source_paths.size(), 4u);
    ASSERT_EQ(no.seen().size(), 1u);
    EXPECT_EQ(no.seen()[0].title, QStringLiteral("Remove Source from Project"));

    // Sorted by path: Other/.../mine.laz, Project/.../clip.laz, bcts_1, bcts_2.
    const std::size_t clipIndex = std::find(scene.source_paths.begin(), scene.source_paths.end(), clip) -
                                  scene.source_paths.begin();
    const std::size_t foreignIndex = std::find(scene.source_paths.begin(), scene.source_paths.end(), foreign) -
                                     scene.source_paths.begin();
    // find() gives the end for a path that is not there, which would make the index 4. The check
    // stops the test before such an index reaches the removal.
    ASSERT_LT(clipIndex, 4u);
    ASSERT_LT(foreignIndex, 4u);
    ModalAnswerer yes;
    yes.pressButton(QMessageBox::Yes);
    // The clip is named twice on purpose. Repeated indices must count once, so two sources go, two
    // stay, and the log speaks of 2 files.
    EXPECT_TRUE(tarvikRemoveSources(w.window, {clipIndex, foreignIndex, clipIndex}, true));
    ASSERT_EQ(yes.seen().size(), 1u);
    EXPECT_TRUE(yes.seen()[0].text.contains(QStringLiteral("Temporary Quick Clip products are deleted")));
    EXPECT_EQ(scene.source_paths.size(), 2u);
    // The catalog must lose the same sources as the scene, because both are indexed by the same
    // source number.
    EXPECT_EQ(scene.catalog->sources.size(), 2u);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(clip.parent_path())); // emptied and removed
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(w.log.last(), QStringLiteral("Removed 2 point-cloud file(s) from the project."));
    EXPECT_TRUE(w.logged(QStringLiteral("Removed source from project (file retained on disk): ") +
                         QString::fromStdString(foreign.string())));

    // The tree's selection: the clicked source alone when it is not selected.
    auto* a = new QTreeWidgetItem(w.window.layerTree);
    // The item's kind is stored under UserRole and the source index one role higher, which is what
    // the lookup reads.
    a->setData(0, Qt::UserRole, QStringLiteral("cloudsource"));
    a->setData(0, Qt::UserRole + 1, 0);
    auto* b = new QTreeWidgetItem(w.window.layerTree);
    b->setData(0, Qt::UserRole, QStringLiteral("cloudsource"));
    b->setData(0, Qt::UserRole + 1, 1);
    auto* bad = new QTreeWidgetItem(w.window.layerTree);
    bad->setData(0, Qt::UserRole, QStringLiteral("cloudsource"));
    // Only two sources are left, so 7 is out of range. The item is selected along with the valid
    // one, and its index must be left out of the results.
    bad->setData(0, Qt::UserRole + 1, 7);
    a->setSelected(true);
    bad->setSelected(true);
    EXPECT_EQ(tarvikSourceIndicesOfItem(w.window, b), (std::vector<std::uint64_t>{1}));
    // An item that is part of the selection stands for the whole selection, which here comes down
    // to source 0 once the bad index is dropped.
    EXPECT_EQ(tarvikSourceIndicesOfItem(w.window, a), (std::vector<std::uint64_t>{0}));
    b->setSelected(true);
    // Without an item the selection alone decides, as for a command that was not started from a
    // clicked row.
    EXPECT_EQ(tarvikSourceIndicesOfItem(w.window, nullptr), (std::vector<std::uint64_t>{0, 1}));

    // With false no question is asked, so no answerer is needed. The last sources may go too,
    // which leaves an empty scene while both tiles stay on disk.
    EXPECT_TRUE(tarvikRemoveSources(w.window, {0, 1}, false));
    EXPECT_TRUE(scene.source_paths.empty());
    EXPECT_TRUE(fs::exists(tiles[0].toStdString()));
    EXPECT_TRUE(fs::exists(tiles[1].toStdString()));
}

} // namespace
} // namespace tarvik
