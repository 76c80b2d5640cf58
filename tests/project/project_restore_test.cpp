// Restoring a saved project: the decisions of the restore on their own, then
// whole save-and-reopen round trips on a window started offscreen, with the
// point clouds copied from the real sample files.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/project_file.h"
#include "pointcloud/las/las_reader.h"
#include "project/layer_import_export.h"
#include "project/add_point_clouds.h"
#include "project/crs_dialogs.h"
#include "project/open_point_clouds.h"
#include "project/project_commands.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "runtime/memory_rule.h"
#include "runtime/worker_pool.h"
#include "scene/display_colors.h"
#include "scene/layer_sources.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "support/test_support.h"
#include "window_test_support.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/profile_dock_panel.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// --- Decisions without a window ---------------------------------------------------------------

TEST(ProjectRestoreRules, MissingFilesLineShowsFiveOfSeven) {
    // Seven made-up paths, "/no/such/a" to "/no/such/g", two more than the log line spells out.
    QStringList missing;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"})
        missing.append(QStringLiteral("/no/such/%1").arg(QLatin1String(name)));
    // The seven paths are split over the three arguments as a to c, d to e, and f to g plus an
    // empty string. Equality with the original list shows two rules at once: the order of the
    // arguments is kept, and an empty path is not counted as a missing file.
    const QStringList found = tarvikMissingLayerFiles(missing.mid(0, 3), missing.mid(3, 2), missing.mid(5) << QString());
    EXPECT_EQ(found, missing);
    // The count is the full seven while the names stop after the fifth, so f and g show up as ";
    // ...".
    EXPECT_EQ(tarvikMissingLayerFilesLine(found),
              QStringLiteral("Project restore: 7 saved layer file(s) were not found and were left out: /no/such/a; "
                             "/no/such/b; /no/such/c; /no/such/d; /no/such/e; ..."));
    // Exactly five names is the boundary: they are listed in full and no "..." follows.
    EXPECT_EQ(tarvikMissingLayerFilesLine(missing.mid(0, 5)),
              QStringLiteral("Project restore: 5 saved layer file(s) were not found and were left out: /no/such/a; "
                             "/no/such/b; /no/such/c; /no/such/d; /no/such/e"));
    // With nothing missing the line is empty, so a caller can tell from the text alone that there
    // is nothing to report.
    EXPECT_TRUE(tarvikMissingLayerFilesLine({}).isEmpty());
}

// Pins the choice between a streamed and a resident restore, and the point limit a resident one
// gets, by calling the two functions with plain values. No window, file or memory query is
// involved, so the table can be read as the rule itself.
TEST(ProjectRestoreRules, ModeAndResidentLimit) {
    struct Case {
        // Number of saved point cloud paths. Two or more decide the result on their own in the
        // rows below.
        qsizetype paths;
        bool preference;
        // Number of points in the sources. The table has a row with 0 beside those with a real
        // count.
        std::uint64_t count;
        bool fits;
        bool streamed;
    };
    // Both rows with two paths stream, whatever the preference and the fit. With one path and the
    // preference off the cloud is resident, even when it does not fit. With one path and the
    // preference on it streams, except in the row where 100,000 points are counted and fit in
    // memory.
    const Case cases[] = {{2, false, 0, false, true},       {2, true, 100, true, true},
                          {1, true, 100'000, true, false},  {1, true, 0, false, true},
                          {1, true, 100'000, false, true},  {1, false, 0, false, false},
                          {1, false, 100'000, false, false}};
    // The inputs are streamed into the failure message because the rows share one EXPECT, and the
    // line number alone would not tell which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(tarvikRestoreStreamed(c.paths, c.preference, c.count, c.fits), c.streamed)
            << c.paths << " " << c.preference << " " << c.count << " " << c.fits;
    // With the flag on and a known count, the limit follows the count and not the 250,000 passed
    // last: 100,000 points give 100,017, slightly more than the cloud holds.
    EXPECT_EQ(tarvikRestoreResidentLimit(100'000, 1, true, 250'000), 100'017u);
    // Turning the flag off for the same cloud gives 5,000,000, far above both the count and the
    // last argument.
    EXPECT_EQ(tarvikRestoreResidentLimit(100'000, 1, false, 250'000), 5'000'000u);
    // A count of 0 gives nothing to size the limit from, so the last argument comes back
    // unchanged.
    EXPECT_EQ(tarvikRestoreResidentLimit(0, 1, true, 7'000'000), 7'000'000u);
}

TEST(ProjectRestoreRules, PaletteStopsCrsEntriesAndStyles) {
    // Colours and positions arrive as two parallel lists and are paired by index: "#000000" with
    // 0.0 and "#ff0000" with 1.0.
    const std::vector<TarvikPaletteStop> two =
        tarvikRestoredPaletteStops({QStringLiteral("#000000"), QStringLiteral("#ff0000")}, {0.0, 1.0});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].second, QColor(255, 0, 0));
    // Three colours against two positions cannot be paired. The whole palette is dropped rather
    // than cut to the two stops that would match.
    EXPECT_TRUE(tarvikRestoredPaletteStops({QStringLiteral("#000000"), QStringLiteral("#ff0000"), QStringLiteral("#fff")},
                                           {0.0, 1.0})
                    .empty());
    // One name that is not a colour also rejects the whole palette, although the first stop is
    // fine by itself.
    EXPECT_TRUE(tarvikRestoredPaletteStops({QStringLiteral("#000000"), QStringLiteral("nonsense")}, {0.0, 1.0}).empty());

    QString kind;
    QString path;
    QString crs;
    // An entry is kind, path and CRS separated by tabs. This one has no third field, so it is
    // refused.
    EXPECT_FALSE(tarvikParseCrsAssignment(QStringLiteral("raster\t/a.tif"), kind, path, crs));
    // The CRS text itself holds a tab here. Just the first two tabs separate fields, so the rest,
    // "LOCAL\tCS", stays in one piece.
    ASSERT_TRUE(tarvikParseCrsAssignment(QStringLiteral("vector\t/v.shp\tLOCAL\tCS"), kind, path, crs));
    EXPECT_EQ(kind, QStringLiteral("vector"));
    EXPECT_EQ(path, QStringLiteral("/v.shp"));
    EXPECT_EQ(crs, QStringLiteral("LOCAL\tCS"));

    // A missing style sub-key keeps the current value.
    QTemporaryDir tmp;
    // The settings live in an ini file of the temporary folder, so the test does not touch the
    // settings of the user who runs it.
    QSettings s(tmp.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    CatalogOverlayStyle written{QColor(1, 2, 3), QColor(4, 5, 6), 2.5, 3, true, 0.5};
    // The same function saves and loads: the last argument is true here to write the style under
    // the key prefix and false below to read it back. One list of sub-keys therefore serves both
    // directions.
    tarvikVectorStyleKeys(s, QStringLiteral("display/catalogCoreStyle2"), written, true);
    s.remove(QStringLiteral("display/catalogCoreStyle2/opacity"));
    // Each starting value differs from the written one, so a sub-key that was not read would show
    // up in the checks below.
    CatalogOverlayStyle read{QColor(9, 9, 9), QColor(9, 9, 9), 1.0, 0, false, 0.9};
    tarvikVectorStyleKeys(s, QStringLiteral("display/catalogCoreStyle2"), read, false);
    EXPECT_EQ(read.lineColor, QColor(1, 2, 3));
    EXPECT_EQ(read.fillColor, QColor(4, 5, 6));
    EXPECT_EQ(read.lineWidth, 2.5);
    EXPECT_EQ(read.lineStyle, 3);
    EXPECT_TRUE(read.fillEnabled);
    // The file held 0.5 before the key was removed. 0.9 is the value the style had before the
    // read, so a missing key neither resets the field nor fails the load.
    EXPECT_EQ(read.opacity, 0.9);
}

TEST(ProjectRestoreRules, TreeListColumnsFramesAndShortLines) {
    QTemporaryDir tmp;
    // The list is put two folders below "Catalog", so that the search further down has to descend
    // to find it.
    const QString output = tmp.filePath(QStringLiteral("Catalog/run1/Trees"));
    QDir().mkpath(output);
    const QString finalCsv = output + QStringLiteral("/final_individual_trees.csv");
    // The header mixes case and has blanks around names, which must not stop a column from being
    // found. Of the three rows, "short,1" has too few cells and is skipped, and the last one has
    // an ID that is no number and lacks the sixth cell.
    test::write_text_file(finalCsv.toStdString(),
                          " Tree_ID , X ,y,height,crown_radius,crown_base_height\n7,500100,200,25.5,3,8\nshort,1\n"
                          "x,500000.5,250,20,2\n");
    std::vector<TarvikTreeAttribute> trees;
    // With the flag on, the coordinates are taken as source coordinates and moved into the local
    // frame by the shifts and the scale: x is 500100 - 500000 = 100 and y is 200 - 200 = 0, at
    // scale 1.
    ASSERT_TRUE(tarvikReadTreeListCsv(finalCsv, true, -500000.0, -200.0, 1.0, trees));
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees[0].tree_id, 7u);
    EXPECT_FLOAT_EQ(trees[0].x, 100.0f);
    EXPECT_FLOAT_EQ(trees[0].y, 0.0f);
    EXPECT_FLOAT_EQ(trees[0].HMAX, 25.5f);
    EXPECT_FLOAT_EQ(trees[0].CBH, 8.0f);
    EXPECT_EQ(trees[1].tree_id, 0u); // not a number
    // The row ends before crown_base_height. That column is optional, so the tree is kept with 0.
    EXPECT_FLOAT_EQ(trees[1].CBH, 0.0f);
    // The same value in the project's own list stays as it is.
    ASSERT_TRUE(tarvikReadTreeListCsv(finalCsv, false, -500000.0, -200.0, 1.0, trees));
    // With the flag off the shifts are passed all the same and must be ignored: x stays 500100
    // instead of becoming 100.
    EXPECT_FLOAT_EQ(trees[0].x, 500100.0f);

    // Without a "tree_id" header the IDs come from column 0.
    const QString noId = tmp.filePath(QStringLiteral("no_id.csv"));
    test::write_text_file(noId.toStdString(), "id,x,y,height,crown_radius\n42,1,2,3,4\n");
    ASSERT_TRUE(tarvikReadTreeListCsv(noId, false, 0, 0, 1, trees));
    // The vector still held the two trees of the previous file. A size of 1 shows that a read
    // replaces its contents and does not append.
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0].tree_id, 42u);
    EXPECT_FLOAT_EQ(trees[0].CRAD, 4.0f);
    // A file that cannot be opened is reported through the return value, which sets it apart from
    // a list that holds no trees.
    EXPECT_FALSE(tarvikReadTreeListCsv(tmp.filePath(QStringLiteral("missing.csv")), false, 0, 0, 1, trees));

    EXPECT_EQ(tarvikFindTreeListFile(tmp.filePath(QStringLiteral("Catalog"))), finalCsv);
    EXPECT_TRUE(tarvikFindTreeListFile(tmp.filePath(QStringLiteral("nothing"))).isEmpty());

    // The Catalog output wins when it holds a list; otherwise the project's
    // own saved list is read.
    const QString saved = tmp.filePath(QStringLiteral("State/Trees/project_individual_trees.csv"));
    QDir().mkpath(tmp.filePath(QStringLiteral("State/Trees")));
    // This list has a header and no rows. That is enough, since the checks below concern which
    // path is chosen and not what the file contains.
    test::write_text_file(saved.toStdString(), "tree_id,x,y,height,crown_radius\n");
    QDir().mkpath(tmp.filePath(QStringLiteral("Empty")));
    EXPECT_EQ(tarvikRestoreTreeListFile(tmp.path(), tmp.filePath(QStringLiteral("Catalog"))), finalCsv);
    EXPECT_EQ(tarvikRestoreTreeListFile(tmp.path(), tmp.filePath(QStringLiteral("Empty"))), saved);
    // A project with no Catalog output folder recorded passes an empty string, which leads to the
    // saved list just as an output folder without a list does.
    EXPECT_EQ(tarvikRestoreTreeListFile(tmp.path(), QString()), saved);
}

// --- Round trips on a window ------------------------------------------------------------------

// Memory figures fixed so the full-resident rule does not depend on the machine.
std::optional<std::uint64_t> plentyOfMemory() {
    // The value is widened to 64 bits before the shift, since 16 << 30 is 17,179,869,184 and does
    // not fit in a 32-bit integer. It stands for 16 GiB.
    return std::uint64_t{16} << 30;
}

// Scope guard for the process-wide memory query: it puts the fixed figures in place when it is
// built and the previous query back when it goes. The tests declare it ahead of their windows, so
// it is destroyed after them and the figures hold for the whole life of each window.
struct MemoryFixed {
    // The setter returns the query that was active before, which makes one line do both the swap
    // and the saving of the old value.
    PhysicalMemoryQuery before = set_physical_memory_query(&plentyOfMemory);
    ~MemoryFixed() { set_physical_memory_query(before); }
};

// A window as the program makes it.
struct ProjectWindow {
    TarvikMainWindow window;
    QStringList log;
    // Connects the window to the project and point cloud commands and starts collecting its log.
    // The tests then use window hooks such as addPointCloudPathsHook without setting them up
    // themselves.
    ProjectWindow() {
        tarvikInstallProjectCommands(window);
        tarvikInstallPointCloudOpenCommands(window);
        // The listener keeps the address of this object. A ProjectWindow therefore has to stay
        // where it was built; a copy or a move would leave the lines going to the old log.
        window.logListener = [this](const QString& line) { log.append(line); };
    }
    // QStringList::contains compares complete lines, so the wording, the numbers and the
    // punctuation of a message are all part of the check.
    bool logged(const QString& line) const { return log.contains(line); }
    // Picks the phase names out of the collected log. A timing line has fields separated by " | ",
    // and field 1, counted from 0, is the label; the fields after it are ignored because durations
    // differ from run to run. Labels keep the order in which they were logged, so the result can
    // be compared directly with kPhaseOrder.
    QStringList timingLabels() const {
        QStringList labels;
        for (const QString& line : log)
            if (line.startsWith(QStringLiteral("PROJECT RESTORE TIMING | ")))
                labels.append(line.section(QStringLiteral(" | "), 1, 1));
        return labels;
    }
};


// Writes a 4 by 4 raster with one float band and returns its path, so a call can stand where the
// path is needed. The file gets no CRS; a test that needs one has to add it afterwards.
QString writeTinyGeoTiff(const QString& path) {
    // Drivers have to be registered before GetDriverByName can find "GTiff". Repeating the call in
    // each helper is harmless and keeps the helpers independent of the order in which tests run.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = driver->Create(path.toUtf8().constData(), 4, 4, 1, GDT_Float32, nullptr);
    // GDAL's order is left edge, cell width, rotation, top edge, rotation, cell height. The
    // negative height makes rows run southward, so the raster covers x 481220 to 481260 and y
    // 3813010 to 3813050.
    double transform[6] = {481220.0, 10.0, 0.0, 3813050.0, 0.0, -10.0};
    ds->SetGeoTransform(transform);
    float values[16];
    // The cells hold 0 to 15 in row order, so the raster has a real value range and is not one
    // flat value.
    for (int i = 0; i < 16; ++i)
        values[i] = static_cast<float>(i);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 4, values, 4, 4, GDT_Float32, 0, 0), CE_None);
    // Closing the dataset is what writes out the remaining data. Until then another open of the
    // same path could find an incomplete file.
    GDALClose(ds);
    return path;
}

// Writes one polygon feature, a triangle. Its ring has four positions because GeoJSON wants the
// first one repeated at the end.
QString writeTinyGeoJson(const QString& path) {
    test::write_text_file(path.toStdString(),
                          R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"plot"},)"
                          R"("geometry":{"type":"Polygon","coordinates":[[[481250,3812900],[481300,3812900],)"
                          R"([481300,3812950],[481250,3812900]]]}}]})");
    return path;
}

// The phases a restore logs, in order, for a project without a tree list. It is compared as a
// whole list, so a phase that is added, dropped, renamed or moved makes the test fail and has to
// be changed here too.
const QStringList kPhaseOrder = {
    QStringLiteral("point clouds"),        QStringLiteral("voxel previews"),
    QStringLiteral("rasters"),             QStringLiteral("categorical rasters"),
    QStringLiteral("vectors"),             QStringLiteral("DTM and CHM surfaces"),
    QStringLiteral("tree list read"),      QStringLiteral("tree colours"),
    QStringLiteral("point colours"),       QStringLiteral("Catalog plan"),
    QStringLiteral("views reset"),         QStringLiteral("Catalog products and history"),
    QStringLiteral("Quick Clip cache"),    QStringLiteral("layer list"),
    QStringLiteral("dataset info and views"), QStringLiteral("colours and the rest")};

// Tells whether the middle of the map's data lies inside the visible part of the map. It does not
// ask for the whole extent to be visible: for data from 0 to 10, a view from 4 to 6 passes because
// it holds 5. A map without data has no extent and counts as not covered.
bool viewCoversData(const TarvikMapCanvas& map) {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    if (!map.dataExtent(minX, minY, maxX, maxY))
        return false;
    // The visible extent is read as left, bottom, right, top: indexes 0 and 2 bound x, 1 and 3
    // bound y.
    const std::array<double, 4> v = map.visibleMapExtent();
    const double cx = (minX + maxX) / 2.0;
    const double cy = (minY + maxY) / 2.0;
    return v[0] <= cx && cx <= v[2] && v[1] <= cy && cy <= v[3];
}

// A fresh home and a new project "P" in a temporary folder, as the New
// Project dialog makes it; each case adds its own files beside it.
class ProjectRestore : public ::testing::Test {
protected:
    // Creates the project through the same function for each test. A failure here uses ASSERT, and
    // GoogleTest then skips the test body, so no test runs with empty paths.
    void SetUp() override {
        QString error;
        ASSERT_TRUE(tarvikCreateProject(QString::fromStdString(dir.path().string()), QStringLiteral("P"), file, folder,
                                        error))
            << error.toStdString();
    }

    // Declared first, so the replaced home is in place before the other members are built and is
    // given back after they are gone.
    test::ScopedHome home;
    test::TempDir dir;
    // SetUp has tarvikCreateProject fill these two, and the tests hand them to openProject
    // unchanged. Reopening means passing the same pair to a new window.
    QString file;
    QString folder;
};

// Runs three sessions on one project: add and save, reopen and check, then replace the clouds by
// tiles and reopen again. Each window lives in its own block and is destroyed before the next one
// opens, so what a later session knows has to come from the project on disk.
TEST_F(ProjectRestore, TwoAddedCloudsThenATileCollectionComeBackWithTheirLayersAndColours) {
    MemoryFixed memory;
    const QStringList clouds = test::copySamplesAs(dir.path() / "data", {{"MixedConifer.laz", "a.laz"}, {"MixedConifer.las", "b.las"}});
    const QStringList tiles = test::copyBctsSamples(dir.path() / "tiles");
    if (clouds.isEmpty() || tiles.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    const QString raster = writeTinyGeoTiff(QString::fromStdString((dir.path() / "data" / "chm.tif").string()));
    const QString vector = writeTinyGeoJson(QString::fromStdString((dir.path() / "data" / "plots.geojson").string()));

    // Kept outside the block because the shift is compared after the first window is gone.
    std::array<double, 4> savedShift{};
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        // The clouds are added in two separate calls, so the second has to join the first instead
        // of replacing it. The size check below confirms that both are there.
        ASSERT_TRUE(w.addPointCloudPathsHook({clouds[0]}, QString(), true));
        ASSERT_TRUE(w.addPointCloudPathsHook({clouds[1]}, QString(), true));
        QtSceneModel& scene = *w.sceneModel;
        ASSERT_EQ(scene.source_paths.size(), 2u);
        ASSERT_TRUE(w.addRasterLayer(raster, false));
        ASSERT_TRUE(w.addVectorLayer(vector, false));
        // The changed fields get unusual values so that a field left at its default would fail
        // after reopening. visible3d is not touched and is expected to be true later, which shows
        // that the two visibility flags are stored apart.
        scene.rasters[0].opacity = 0.4;
        scene.rasters[0].visible2d = false;
        scene.rasters[0].palette = 3;
        scene.rasters[0].crs = QStringLiteral("EPSG:26911");
        scene.vectors[0].visible = false;
        scene.vectors[0].lineWidth = 3.0;
        scene.colorMode = 3;
        scene.paletteIndex = 5;
        scene.reversePalette = true;
        // Just the second cloud, index 1, gets its own style here. Source 0 is checked later as
        // well, so a style saved under the wrong index would be noticed.
        scene.updateColorStyle(1, [](QtSceneModel::SourceColorStyle& style) {
            style.mode = 5;
            style.colour = QColor(0x11, 0x22, 0x33);
        });
        scene.crsAssignments.insert(clouds[0], QStringLiteral("EPSG:26911"));
        // The custom palette is set through a free function and belongs to the process, not to a
        // window. It would therefore survive the end of this block without being saved at all.
        tarvikSetCustomPaletteStops({{0.0, QColor(0, 0, 0)}, {1.0, QColor(255, 0, 0)}});
        savedShift = {scene.shiftX, scene.shiftY, scene.shiftZ, scene.scale};
        w.saveProject();
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    }
    // Overwrites the shared palette between the sessions. If the restore did not read it from the
    // project, palette[1] would be (2, 2, 2) below and not the saved red.
    tarvikSetCustomPaletteStops({{0.0, QColor(1, 1, 1)}, {1.0, QColor(2, 2, 2)}});

    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        const QtSceneModel& scene = *w.sceneModel;
        EXPECT_EQ(pw.timingLabels(), kPhaseOrder);
        // The log file shows the timing head in sentence case.
        const QString logText = QString::fromStdString(test::read_text_file(w.appLogPath.toStdString()));
        EXPECT_TRUE(logText.contains(QStringLiteral(" | Project restore timing | point clouds | ")));
        EXPECT_TRUE(logText.contains(QStringLiteral(" | Display dataset | restored_mode=SPATIAL_STREAMING | ")));
        EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 2 point-cloud source(s), 1 saved raster(s), 1 "
                                             "vector(s), 0 tree record(s).")));
        // Two saved files always come back as a streamed collection.
        EXPECT_TRUE(scene.streaming);
        ASSERT_TRUE(scene.catalog);
        ASSERT_EQ(scene.source_paths.size(), 2u);
        EXPECT_EQ(QString::fromStdString(scene.source_paths[0].string()), clouds[0]);
        EXPECT_EQ(QString::fromStdString(scene.source_paths[1].string()), clouds[1]);
        // 75314 is twice the 37657 points of the sample plot, as the .laz and the .las are two
        // copies of it. No point is resident yet when this line is logged.
        EXPECT_TRUE(pw.logged(QStringLiteral("DISPLAY DATASET | restored_mode=SPATIAL_STREAMING | source_points=75314 | "
                                             "resident_view_cache=0 | source_files=2 | display_requested=1")));
        EXPECT_EQ(w.sourceDisplayFlags, (std::vector<bool>{true, true}));
        // Both clouds are displayed but just the first is a workflow input. The two flag lists are
        // independent and must not be filled from one another.
        EXPECT_EQ(w.workflowInputSources, (std::vector<bool>{true, false}));
        EXPECT_TRUE(scene.pointCloudVisible);
        const std::array<double, 4> shift{scene.shiftX, scene.shiftY, scene.shiftZ, scene.scale};
        // The doubles are compared for exact equality. The saved shift has to be reused without
        // loss of digits; a shift computed afresh from the clouds could move everything that was
        // saved in local coordinates.
        EXPECT_EQ(shift, savedShift);
        EXPECT_TRUE(scene.worldOffsetValid);
        // The world offset is the shift with its sign turned, since the shift is added to a world
        // coordinate to get a local one.
        EXPECT_EQ(scene.worldOffsetX, -scene.shiftX);
        // Colours.
        EXPECT_EQ(scene.colorMode, 3);
        EXPECT_EQ(scene.paletteIndex, 5);
        EXPECT_TRUE(scene.reversePalette);
        EXPECT_EQ(scene.colorStyleFor(1).mode, 5);
        EXPECT_EQ(scene.colorStyleFor(1).colour, QColor(0x11, 0x22, 0x33));
        // The open gave the uncoloured plot its elevation style; that override is kept too.
        EXPECT_EQ(scene.colorStyleFor(0).mode, 1);
        const std::vector<TarvikPaletteStop> palette = tarvikCustomPaletteCopy();
        ASSERT_EQ(palette.size(), 2u);
        EXPECT_EQ(palette[1].second, QColor(255, 0, 0));
        // Layers, their visibility and CRS.
        ASSERT_EQ(scene.rasters.size(), 1u);
        EXPECT_EQ(scene.rasters[0].opacity, 0.4);
        EXPECT_FALSE(scene.rasters[0].visible2d);
        EXPECT_TRUE(scene.rasters[0].visible3d);
        EXPECT_EQ(scene.rasters[0].palette, 3);
        EXPECT_EQ(scene.rasters[0].crs, QStringLiteral("EPSG:26911"));
        ASSERT_EQ(scene.vectors.size(), 1u);
        EXPECT_FALSE(scene.vectors[0].visible);
        EXPECT_EQ(scene.vectors[0].lineWidth, 3.0);
        EXPECT_EQ(scene.crsAssignments.value(clouds[0]), QStringLiteral("EPSG:26911"));
        // The view is on the data, and the restore left nothing to save.
        EXPECT_TRUE(viewCoversData(*w.mapCanvas));
        // The restore sets many of the fields that a user could change. None of that may count as
        // an edit, or a project would ask to be saved right after opening and the autosave would
        // start.
        EXPECT_FALSE(w.projectModified);
        EXPECT_FALSE(w.autosaveTimer->isActive());

        // The tile collection replaces the clouds, and is saved in its turn.
        ASSERT_TRUE(w.registerTileCollectionHook(tiles, QStringLiteral("P")));
        w.saveProject();
    }

    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        const QtSceneModel& scene = *w.sceneModel;
        // The four tiles have replaced the two clouds, while the raster and the vector of the
        // first session are still part of the project.
        EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 4 point-cloud source(s), 1 saved raster(s), 1 "
                                             "vector(s), 0 tree record(s).")));
        EXPECT_TRUE(scene.streaming);
        ASSERT_EQ(scene.source_paths.size(), 4u);
        EXPECT_EQ(scene.point_total, 2'834'350u);
        EXPECT_EQ(w.sourceDisplayFlags, std::vector<bool>(4, true));
        // With the tile collection all four sources are inputs, unlike the separately added clouds
        // above, where just the first was.
        EXPECT_EQ(w.workflowInputSources, std::vector<bool>(4, true));
        // The mode saved in the first session was 3. The collection brought its own mode, and that
        // is what the second save kept.
        EXPECT_EQ(scene.colorMode, 1);
        const Extent6 local = scene.extent;
        // Indexes 0 and 1 are the minimum x and y, 3 and 4 the maximum. A midpoint within 1 of
        // zero shows that the frame was centred on the tiles and did not keep the shift of the
        // earlier clouds.
        EXPECT_NEAR((local[0] + local[3]) / 2.0, 0.0, 1.0);
        EXPECT_NEAR((local[1] + local[4]) / 2.0, 0.0, 1.0);
        EXPECT_EQ(scene.rasters.size(), 1u);
        EXPECT_TRUE(viewCoversData(*w.mapCanvas));
        EXPECT_FALSE(w.projectModified);
    }
}

// A point shapefile (with its .prj) of the given CRS.
QString writePointShapefile(const QString& path, int epsg, const std::vector<QPointF>& points) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    // A vector dataset is created with zero width, height and bands and no pixel type.
    GDALDataset* ds = driver->Create(path.toUtf8().constData(), 0, 0, 0, GDT_Unknown, nullptr);
    EXPECT_NE(ds, nullptr);
    // EXPECT_NE records the failure but goes on, and ASSERT cannot be used in a function that
    // returns a value. The explicit return keeps the null dataset from being used below.
    if (!ds)
        return path;
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    OGRLayer* layer = ds->CreateLayer("plots", &srs, wkbPoint, nullptr);
    OGRFieldDefn field("name", OFTString);
    // The field has to be part of the layer before the first feature is made, because features
    // take their fields from the layer definition.
    layer->CreateField(&field);
    int n = 0;
    for (const QPointF& p : points) {
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("name", QStringLiteral("plot %1").arg(++n).toUtf8().constData());
        OGRPoint point(p.x(), p.y());
        // SetGeometry stores a copy, so the point can live on the stack and end with this pass of
        // the loop.
        feature->SetGeometry(&point);
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        // CreateFeature writes the feature but does not take ownership of it, so the caller has to
        // destroy it.
        OGRFeature::DestroyFeature(feature);
    }
    GDALClose(ds);
    return path;
}

// The world position of a layer's vertex (the map works in the local frame).
QPointF worldOf(const QtSceneModel& scene, const QPointF& local) {
    // Inverts local = (world + shift) * scale. With a shift of -500000 and a scale of 1, local x
    // 100 gives 100 + 500000 = 500100.
    return {local.x() / scene.scale - scene.shiftX, local.y() / scene.scale - scene.shiftY};
}

// A DTM in feet opened with no point cloud gives the scene its unit, and
// the saved project gives it back on reopening; the next project starts from
// metres again, not from the last surface's unit.
TEST_F(ProjectRestore, ASurfaceOpenedOnItsOwnKeepsItsUnitOnReopeningAndANewProjectForgetsIt) {
    const QString dtm = writeTinyGeoTiff(QString::fromStdString((dir.path() / "feet_dtm.tif").string()));
    {
        // The helper writes no CRS, so this block adds one in feet to the finished file. It ends
        // with the dataset closed, before the window opens the same path.
        OGRSpatialReference feet;
        ASSERT_EQ(feet.importFromEPSG(2992), OGRERR_NONE); // NAD83 / Oregon GIC Lambert (ft)
        char* wkt = nullptr;
        // exportToWkt allocates the text and hands it to the caller, which has to release it with
        // CPLFree.
        feet.exportToWkt(&wkt);
        GDALDataset* ds = GDALDataset::Open(dtm.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(ds->SetProjection(wkt), CE_None);
        GDALClose(ds);
        CPLFree(wkt);
    }
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(folder, file, QStringLiteral("P"));
    ASSERT_TRUE(w.addGeoTiffLayer(dtm, QStringLiteral("DTM")));
    // The scene has no point cloud to take a unit from, so the 0.3048 metres of a foot can come
    // only from the CRS of the surface.
    EXPECT_NEAR(tarvikSceneMetresPerUnit(*w.sceneModel), 0.3048, 1e-9);
    w.saveProject();
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    {
        // The project's own copy of the surface keeps the surface's CRS.
        const QString saved = QDir(folder).filePath(QStringLiteral("State/DTM/merged_DTM.tif"));
        GDALDataset* ds = GDALDataset::Open(saved.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(ds, nullptr) << saved.toStdString();
        // The returned pointer belongs to the dataset. The unit is read before GDALClose, after
        // which the pointer must not be used.
        const OGRSpatialReference* srs = ds->GetSpatialRef();
        ASSERT_NE(srs, nullptr);
        EXPECT_NEAR(srs->GetLinearUnits(), 0.3048, 1e-9);
        GDALClose(ds);
    }
    w.resetToNewProject();
    // Resetting has to bring the factor back to 1.0. Had 0.3048 remained, the next project's
    // lengths would be scaled as feet.
    EXPECT_DOUBLE_EQ(tarvikSceneMetresPerUnit(*w.sceneModel), 1.0);

    ProjectWindow reopened;
    reopened.window.openProject(folder, file, QStringLiteral("P"));
    // Confirms that the reopened project still has no source, so the unit checked next was
    // restored through the surface.
    ASSERT_TRUE(reopened.window.sceneModel->source_paths.empty());
    EXPECT_NEAR(tarvikSceneMetresPerUnit(*reopened.window.sceneModel), 0.3048, 1e-9);
}

TEST_F(ProjectRestore, PlotCentresInOtherCrsLandOnTheTilesAndStayThereAfterReopening) {
    MemoryFixed memory;
    const QStringList tiles = test::copyBctsSamples(dir.path() / "tiles");
    if (tiles.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    // Plot centres as a GPS export gives them (RFC 7946: WGS 84 longitude,
    // latitude, no "crs" member), and the same stand as a UTM 9N shapefile.
    // Their BC Albers positions, the tiles' CRS, are from gdaltransform.
    const QString geojson = QString::fromStdString((dir.path() / "plots.geojson").string());
    test::write_text_file(geojson.toStdString(),
                          R"({"type":"FeatureCollection","features":[)"
                          R"({"type":"Feature","properties":{"name":"A"},"geometry":{"type":"Point","coordinates":[-127.6265,50.6663]}},)"
                          R"({"type":"Feature","properties":{"name":"B"},"geometry":{"type":"Point","coordinates":[-127.6258,50.6668]}},)"
                          R"({"type":"Feature","properties":{"name":"C"},"geometry":{"type":"Point","coordinates":[-127.6251,50.6672]}},)"
                          R"({"type":"Feature","properties":{"name":"D"},"geometry":{"type":"Point","coordinates":[-127.6264,50.6713]}}]})");
    // Expected positions, in the order of the features in the file. The comparison goes by index,
    // so a feature added above needs its position added here.
    const std::vector<QPointF> geojsonAlbers{{885100.483, 629247.903}, {885151.202, 629302.414},
                                             {885201.665, 629345.796}, {885120.333, 629804.211}};
    const QString shapefile = writePointShapefile(QString::fromStdString((dir.path() / "plots_utm.shp").string()), 26909,
                                                  {{597065.230513, 5613619.284431}, {597113.134835, 5613671.265234},
                                                   {597062.397770, 5614169.081321}});
    const std::vector<QPointF> shapefileAlbers{{885100.0, 629250.0}, {885150.0, 629300.0}, {885120.0, 629800.0}};

    // Checks the features of one layer against known world positions. An ASSERT inside a lambda
    // leaves just the lambda, so a wrong feature count stops this layer's checks but not the test.
    // The size is asserted first because the loop indexes the features by the expected list.
    const auto expectOnTheTiles = [](const QtSceneModel& scene, const VectorLayerRecord& layer,
                                     const std::vector<QPointF>& expected) {
        ASSERT_EQ(layer.features.size(), expected.size()) << layer.name.toStdString();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(layer.features[i].vertices.size(), 1u);
            // Vertices are kept in the scene's local frame, which depends on the shift. Turning
            // them back into world coordinates makes the check hold whichever shift the window
            // uses.
            const QPointF world = worldOf(scene, layer.features[i].vertices[0]);
            EXPECT_NEAR(world.x(), expected[i].x(), 0.05) << layer.name.toStdString() << " " << i;
            EXPECT_NEAR(world.y(), expected[i].y(), 0.05) << layer.name.toStdString() << " " << i;
            // Inside the four tiles' extent.
            EXPECT_TRUE(world.x() > 885022.0 && world.x() < 885229.0 && world.y() > 629157.0 && world.y() < 630219.0);
        }
    };
    // Set in the first session and read by the checks after reopening, so it has to outlive that
    // window.
    QString mapCrs;
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        // The tiles come first so that the map has a CRS by the time the vectors are added and
        // they can be reprojected as they load.
        ASSERT_TRUE(w.registerTileCollectionHook(tiles, QStringLiteral("P")));
        mapCrs = w.projectCrsText();
        // Compared by meaning and not as text, because the map's CRS may be written out in another
        // form than the EPSG code.
        ASSERT_TRUE(tarvikSameCrs(mapCrs, QStringLiteral("EPSG:3005"))) << mapCrs.toStdString();
        ASSERT_TRUE(w.addVectorLayer(geojson, false));
        ASSERT_TRUE(w.addVectorLayer(shapefile, false));
        const QtSceneModel& scene = *w.sceneModel;
        ASSERT_EQ(scene.vectors.size(), 2u);
        expectOnTheTiles(scene, scene.vectors[0], geojsonAlbers);
        expectOnTheTiles(scene, scene.vectors[1], shapefileAlbers);
        // After loading, crs names the frame the vertices are in now, which is the map's, while
        // fileCrs remembers the frame of the file. Mixing the two up would make a later step
        // reproject the wrong way.
        EXPECT_EQ(scene.vectors[0].crs, mapCrs);
        EXPECT_EQ(scene.vectors[0].fileCrs, QStringLiteral("EPSG:4326"));
        EXPECT_EQ(scene.vectors[1].fileCrs, QStringLiteral("EPSG:26909"));
        EXPECT_TRUE(pw.logged(QStringLiteral("Vector layer plots.geojson reprojected from EPSG:4326 to %1 for the map")
                                  .arg(mapCrs)));
        // The map frames them with the tiles.
        double minX = 0, minY = 0, maxX = 0, maxY = 0;
        ASSERT_TRUE(w.mapCanvas->dataExtent(minX, minY, maxX, maxY));
        // The tiles span about 207 by 1062 units, so the limits leave some room. A point left at
        // longitude -127 and latitude 50 would stretch the extent by hundreds of thousands of
        // units.
        EXPECT_LT(maxX - minX, 400.0);
        EXPECT_LT(maxY - minY, 1200.0);
        w.saveProject();
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    }
    // Opens the project in a new window and runs the same checks without saving. It is called
    // twice, with the state file edited in between, and the argument goes into the messages to
    // tell the two calls apart.
    const auto reopenAndCheck = [&](const char* what) {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        const QtSceneModel& scene = *w.sceneModel;
        ASSERT_EQ(scene.source_paths.size(), 4u) << what;
        ASSERT_EQ(scene.vectors.size(), 2u) << what;
        expectOnTheTiles(scene, scene.vectors[0], geojsonAlbers);
        expectOnTheTiles(scene, scene.vectors[1], shapefileAlbers);
        // The layers come back in the map's CRS, not relabelled with their files' own.
        EXPECT_EQ(scene.vectors[0].crs, mapCrs) << what;
        EXPECT_EQ(scene.vectors[1].crs, mapCrs) << what;
    };
    reopenAndCheck("as saved");
    // A project saved before layers were reprojected kept each file's own
    // CRS as the layer's.
    {
        // The block makes QSettings write the file when it is destroyed, before the next window
        // reads it.
        QSettings state(folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
        const QChar tab(QLatin1Char('\t'));
        // The entries have the form kind, tab, path, tab, CRS that tarvikParseCrsAssignment takes
        // apart.
        state.setValue(QStringLiteral("layers/crsAssignments"),
                       QStringList{QStringLiteral("vector") + tab + geojson + tab + QStringLiteral("EPSG:4326"),
                                   QStringLiteral("vector") + tab + shapefile + tab + QStringLiteral("EPSG:26909")});
    }
    // The expectations are unchanged: the old entries name EPSG:4326 and EPSG:26909, yet the
    // layers must still be drawn in the right place and carry the map's CRS.
    reopenAndCheck("with the files' own CRS saved");
}

// Plot centres added before any point cloud: the map has no CRS yet, and
// setting the project CRS moves nothing, so they keep their file's frame until
// the cloud arrives and gives the map its CRS. A CRS the user then assigns to
// the layer comes back on reopening, with the points where they were.
TEST_F(ProjectRestore, AVectorAddedBeforeTheCloudFollowsItAndItsAssignedCrsSurvivesReopening) {
    MemoryFixed memory;
    const QStringList clouds = test::copySamples(dir.path() / "data", {"bcts/bcts_1.laz"});
    if (clouds.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    const QString geojson = QString::fromStdString((dir.path() / "plots.geojson").string());
    test::write_text_file(geojson.toStdString(),
                          R"({"type":"FeatureCollection","features":[)"
                          R"({"type":"Feature","properties":{"name":"A"},"geometry":{"type":"Point","coordinates":[-127.6265,50.6663]}},)"
                          R"({"type":"Feature","properties":{"name":"B"},"geometry":{"type":"Point","coordinates":[-127.6258,50.6668]}}]})");
    // gdaltransform -s_srs EPSG:4326 -t_srs EPSG:3005
    const std::vector<QPointF> albers{{885100.483, 629247.903}, {885151.202, 629302.414}};
    // Used at several stages of the same layer's life, with the stage in the message. The expected
    // world positions stay the same throughout, so any unwanted move between stages shows up.
    const auto expectOnTheTile = [&](const QtSceneModel& scene, const char* what) {
        ASSERT_EQ(scene.vectors.size(), 1u) << what;
        ASSERT_EQ(scene.vectors[0].features.size(), albers.size()) << what;
        for (std::size_t i = 0; i < albers.size(); ++i) {
            const QPointF world = worldOf(scene, scene.vectors[0].features[i].vertices[0]);
            EXPECT_NEAR(world.x(), albers[i].x(), 0.05) << what << " " << i;
            EXPECT_NEAR(world.y(), albers[i].y(), 0.05) << what << " " << i;
        }
    };
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        ASSERT_TRUE(w.addVectorLayer(geojson, false));
        const QtSceneModel& scene = *w.sceneModel;
        // Sets a project CRS different from both the file's and the cloud's, to show that this
        // setting alone does not reproject the layer.
        w.projectCrs = QStringLiteral("EPSG:26909");
        w.refreshLayerTree();
        EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:4326"));
        // The vertex is still the raw longitude and latitude from the file.
        EXPECT_EQ(scene.vectors[0].features[0].vertices[0], QPointF(-127.6265, 50.6663));

        ASSERT_TRUE(w.addPointCloudPathsHook(clouds, QString(), true));
        const QString mapCrs = w.projectCrsText();
        // The map's CRS now comes from the cloud and not from the EPSG:26909 set by hand above.
        ASSERT_TRUE(tarvikSameCrs(mapCrs, QStringLiteral("EPSG:3005"))) << mapCrs.toStdString();
        expectOnTheTile(scene, "when the cloud arrives");
        EXPECT_EQ(scene.vectors[0].crs, mapCrs);
        EXPECT_TRUE(pw.logged(
            QStringLiteral("Vector layer plots.geojson reprojected from EPSG:4326 to %1 for the map").arg(mapCrs)));

        // Assign CRS labels the layer and moves nothing.
        QComboBox combo;
        combo.setEditable(true);
        // Stands for what a user would type into the panel. The code is deliberately not the
        // map's, so the label and the real frame of the points disagree from here on.
        combo.setEditText(QStringLiteral("EPSG:26910"));
        const LayerCrsPanelValues values = tarvikLayerCrsPanelValues(scene, QStringLiteral("vector"), 0, {},
                                                                     [](const QString&) { return QString(); });
        QLabel label;
        QString assigned;
        ASSERT_TRUE(tarvikAssignLayerCrs(w, &combo, nullptr, values, &label, assigned));
        EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:26910"));
        // The points have to stay where they are although the layer is now labelled as another UTM
        // zone. A reprojection here would move them far off the tile.
        expectOnTheTile(scene, "after Assign CRS");
        w.saveProject();
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    }
    // Each pass ends with a save, so the second one reads a state written by a restored window. An
    // error that appears just when a restored layer is saved again is caught in that pass.
    for (const char* what : {"reopened", "reopened after a second save"}) {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        const QtSceneModel& scene = *w.sceneModel;
        ASSERT_EQ(scene.source_paths.size(), 1u) << what;
        expectOnTheTile(scene, what);
        EXPECT_EQ(scene.vectors[0].crs, QStringLiteral("EPSG:26910")) << what;
        w.saveProject();
    }
}

// Every record of a LAS/LAZ file as coordinates, in file order.
std::vector<std::array<double, 3>> recordCoordinates(const fs::path& path) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    std::vector<std::array<double, 3>> out;
    const las::LasHeader& h = reader.header();
    while (reader.read_point()) {
        const las::LasPoint& p = reader.point();
        // LAS records hold integers; multiplying by the header's scale and adding its offset gives
        // the coordinate. Two files with different offsets can therefore still be compared.
        out.push_back({p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, p.z * h.scale_z + h.offset_z});
    }
    return out;
}

// Two clouds added in an order that is not the alphabetical one: the export
// after reopening (a collection read from disk) holds the same records in the
// same order as the export of the resident cloud before.
TEST_F(ProjectRestore, TheExportAfterReopeningKeepsTheCloudsInTheirOrder) {
    MemoryFixed memory;
    // z.laz is listed before a.laz, so a restore or an export that sorted the names would swap the
    // two.
    const QStringList clouds =
        test::copySamplesAs(dir.path() / "data", {{"bcts/bcts_2.laz", "z.laz"}, {"bcts/bcts_1.laz", "a.laz"}});
    if (clouds.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    const fs::path before = dir.path() / "before.laz";
    const fs::path after = dir.path() / "after.laz";
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        ASSERT_TRUE(w.addPointCloudPathsHook({clouds[0]}, QString(), true));
        ASSERT_TRUE(w.addPointCloudPathsHook({clouds[1]}, QString(), true));
        // Equal counts mean that the whole cloud is in memory, so the first export is written from
        // the resident points.
        ASSERT_EQ(w.sceneModel->points.size(), w.sceneModel->point_total);
        ASSERT_TRUE(tarvikExportPointCloudTo(w, QString::fromStdString(before.string())));
        w.saveProject();
    }
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.sceneModel;
    ASSERT_TRUE(scene.streaming);
    ASSERT_EQ(scene.source_paths.size(), 2u);
    EXPECT_EQ(QString::fromStdString(scene.source_paths[0].string()), clouds[0]);
    // Fewer points in memory than in total: an export from memory would now lose points, so this
    // one has to go through the source files.
    ASSERT_LT(scene.points.size(), scene.point_total);
    ASSERT_TRUE(tarvikExportPointCloudTo(w, QString::fromStdString(after.string())));
    EXPECT_TRUE(pw.logged(QStringLiteral("Point cloud exported from its 2 source file(s): ") +
                          QString::fromStdString(after.string())));
    const std::vector<std::array<double, 3>> a = recordCoordinates(before);
    const std::vector<std::array<double, 3>> b = recordCoordinates(after);
    ASSERT_EQ(a.size(), 1'355'607u);
    // Asserted, not expected, because the loop below uses the indexes of a on b.
    ASSERT_EQ(b.size(), a.size());
    // z.laz (the tile north of y = 629400) comes first in both.
    EXPECT_GE(b.front()[1], 629400.0);
    // Differences are counted and checked once. With about four million coordinates, one EXPECT
    // per value could flood the output when the order is wrong.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (std::abs(a[i][k] - b[i][k]) > 1e-6)
                ++differing;
    EXPECT_EQ(differing, 0u);
}

TEST(ProjectRestoreRules, WhatTheReloadedCloudsNoLongerHold) {
    // No ground filter and no normalised heights means that nothing was lost, so there is no line
    // to log.
    EXPECT_TRUE(tarvikCloudStateNotRestoredLine(QString(), false).isEmpty());
    EXPECT_EQ(tarvikCloudStateNotRestoredLine(QStringLiteral("PTD"), true),
              QStringLiteral("Project restore: the point clouds were reloaded from their files, which do not hold the "
                             "ground classification (PTD) and height normalisation of the last session; run Ground "
                             "Filtering and Height Normalization again before tools that need it. The DTM, CHM, tree "
                             "list and layers saved with the project are restored as saved."));
    // With the heights alone lost, the advice names just the normalisation step. The ground filter
    // is not mentioned when its name is empty.
    EXPECT_TRUE(tarvikCloudStateNotRestoredLine(QString(), true).contains(QStringLiteral("run Height Normalization again")));
}

TEST_F(ProjectRestore, TreeLayersCrsAndTheUnsavedCloudStateAfterReopening) {
    MemoryFixed memory;
    const QStringList clouds = test::copySamplesAs(dir.path() / "data", {{"MixedConifer.laz", "plot.laz"}});
    if (clouds.isEmpty())
        GTEST_SKIP() << "shared sample data not found";

    // Copies of the vertices, kept outside the block to compare against after the first window is
    // gone.
    std::vector<QPointF> tops;
    std::vector<QPointF> ring;
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        ASSERT_TRUE(w.addPointCloudPathsHook({clouds[0]}, QString(), true));
        QtSceneModel& scene = *w.sceneModel;
        // What ground filtering, normalisation and tree detection leave.
        scene.groundMethod = QStringLiteral("PTD");
        scene.groundPointCount = 5820;
        scene.heightAboveGroundCloud = true;
        scene.normalizedDisplay = true;
        TarvikTreeAttribute tree;
        tree.tree_id = 1;
        tree.x = 1.5f;
        tree.y = -2.5f;
        tree.HMAX = 20.0f;
        tree.CRAD = 2.0f;
        scene.trees = {tree};
        VectorLayerRecord topLayer;
        topLayer.name = QStringLiteral("Tree Tops");
        QtVectorFeature top;
        // Same position as the tree above, so the tree and its top must still agree after
        // reopening.
        top.vertices = {QPointF(1.5, -2.5)};
        topLayer.features.push_back(top);
        VectorLayerRecord crownLayer;
        crownLayer.name = QStringLiteral("Crown Boundaries");
        QtVectorFeature crown;
        // A triangle that repeats its first vertex at the end, within 1 unit of the tree top on
        // each axis.
        crown.vertices = {QPointF(0.5, -3.5), QPointF(2.5, -3.5), QPointF(2.5, -1.5), QPointF(0.5, -3.5)};
        crown.closed = true;
        crownLayer.features.push_back(crown);
        // The two layers were built in memory and have no source file. Saving must write their
        // geometry itself, or nothing could be read back.
        scene.vectors = {topLayer, crownLayer};
        tops = scene.vectors[0].features[0].vertices;
        ring = scene.vectors[1].features[0].vertices;
        w.saveProject();
        EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Project saved"));
    }
    // Reads the state file before a window opens it. If a later check fails, this shows whether
    // the value was lost in saving or in restoring.
    const ProjectStateValues saved = tarvikReadProjectState(folder + QStringLiteral("/project_state.ini"));
    // The test sets no project CRS itself; the value was taken over from the cloud.
    EXPECT_EQ(saved.projectCrs, QStringLiteral("EPSG:26912"));
    EXPECT_EQ(saved.vectors.size(), 2);
    EXPECT_EQ(saved.groundFilter, QStringLiteral("PTD"));

    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.sceneModel;
    EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 1 point-cloud source(s), 0 saved raster(s), 2 vector(s), 1 "
                                         "tree record(s).")));
    EXPECT_EQ(w.projectCrs, QStringLiteral("EPSG:26912"));
    EXPECT_TRUE(w.crsLabel->text().startsWith(QStringLiteral("CRS: EPSG:26912"))) << w.crsLabel->text().toStdString();
    // The tree layers come back where they were, beside their trees.
    ASSERT_EQ(scene.vectors.size(), 2u);
    EXPECT_EQ(scene.vectors[0].name, QStringLiteral("Tree Tops"));
    EXPECT_EQ(scene.vectors[1].name, QStringLiteral("Crown Boundaries"));
    ASSERT_EQ(scene.vectors[0].features.size(), 1u);
    EXPECT_NEAR(scene.vectors[0].features[0].vertices[0].x(), tops[0].x(), 1e-6);
    EXPECT_NEAR(scene.vectors[0].features[0].vertices[0].y(), tops[0].y(), 1e-6);
    ASSERT_EQ(scene.vectors[1].features.size(), 1u);
    // At least three vertices are asked for, not four, so the check holds whether or not the
    // closing point comes back as a vertex of its own.
    ASSERT_GE(scene.vectors[1].features[0].vertices.size(), 3u);
    EXPECT_NEAR(scene.vectors[1].features[0].vertices[1].x(), ring[1].x(), 1e-6);
    ASSERT_EQ(scene.trees.size(), 1u);
    // The points are the file's again, and the project says what is gone
    // instead of claiming heights it does not show.
    EXPECT_FALSE(scene.heightAboveGroundCloud);
    EXPECT_FALSE(scene.normalizedDisplay);
    // The expected line is built by the function whose wording is pinned in the test above, so a
    // change of text has to be made in one place.
    EXPECT_TRUE(pw.logged(tarvikCloudStateNotRestoredLine(QStringLiteral("PTD"), true)));
    EXPECT_FALSE(w.projectModified);
}

TEST_F(ProjectRestore, OneFileResidentMissingFilesTreesAndTreeIdFallback) {
    MemoryFixed memory;
    const QStringList clouds = test::copySamplesAs(dir.path() / "data", {{"MixedConifer.laz", "a.laz"}});
    if (clouds.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    // A temporary Quick Clip product listed by an older save.
    QDir().mkpath(folder + QStringLiteral("/Cache/QuickClip"));
    // The clip is a valid copy of the plot. It is dropped because it lies in the project's
    // Cache/QuickClip folder, not because it cannot be read.
    const QString clip = folder + QStringLiteral("/Cache/QuickClip/clip.laz");
    ASSERT_TRUE(QFile::copy(clouds[0], clip));
    // Left-overs of an earlier session: a sidecar without its file and a clip folder.
    test::write_text_file((folder + QStringLiteral("/Cache/QuickClip/gone.lax")).toStdString(), "LASX");
    QDir().mkpath(folder + QStringLiteral("/Cache/QuickClip/clip_1"));
    test::write_text_file((folder + QStringLiteral("/Cache/QuickClip/clip_1/part.laz")).toStdString(), "x");
    QStringList rasters;
    // Six rasters that do not exist, which with gone.laz below makes the seven missing files of
    // the log line.
    for (const char* name : {"r1", "r2", "r3", "r4", "r5", "r6"})
        rasters.append(QStringLiteral("/no/such/%1.tif").arg(QLatin1String(name)));
    {
        // The state is written by hand to get combinations that a normal save would not leave. The
        // block closes the file before the window opens it.
        QSettings s(folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
        // Of the three entries just the first remains: the clip is dropped as temporary and the
        // last file does not exist. That leaves one source, which is what allows a resident
        // restore.
        s.setValue(QStringLiteral("layers/pointcloud"), QStringList{clouds[0], clip, QStringLiteral("/no/such/gone.laz")});
        s.setValue(QStringLiteral("layers/rasters"), rasters);
        s.setValue(QStringLiteral("display/colorMode"), 4);
        s.setValue(QStringLiteral("streaming/budget"), 100);
        s.setValue(QStringLiteral("transform/shiftX"), -481000.0);
        s.setValue(QStringLiteral("transform/shiftY"), -3812000.0);
        // A Catalog output folder without trees does not hide the project's own list.
        s.setValue(QStringLiteral("catalog/outputDir"), folder + QStringLiteral("/Catalog/run_without_trees"));
    }
    QDir().mkpath(folder + QStringLiteral("/Catalog/run_without_trees/DTM"));
    QDir().mkpath(folder + QStringLiteral("/State/Trees"));
    test::write_text_file((folder + QStringLiteral("/State/Trees/project_individual_trees.csv")).toStdString(),
                          "tree_id,x,y,height,crown_radius,crown_base_height\n1,10,20,30,2,5\n2,11,21,25,2,4\n");

    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.sceneModel;
    // The missing cloud is listed ahead of the rasters, so r5 and r6 are the two that fall behind
    // the "...".
    EXPECT_TRUE(pw.logged(QStringLiteral("Project restore: 7 saved layer file(s) were not found and were left out: "
                                         "/no/such/gone.laz; /no/such/r1.tif; /no/such/r2.tif; /no/such/r3.tif; "
                                         "/no/such/r4.tif; ...")));
    EXPECT_TRUE(pw.logged(QStringLiteral("Quick Clip cache: dropped the temporary clip layer \"clip.laz\" while "
                                         "restoring the project; it was never saved as a layer, so it is not a project "
                                         "source.")));
    // The three products are clip.laz, the sidecar gone.lax and the folder clip_1, which counts
    // once whatever it contains.
    EXPECT_TRUE(pw.logged(QStringLiteral("Quick Clip cache: removed 3 unused temporary product(s) left in the project "
                                         "cache by an earlier session. Use Save this layer as LAS/LAZ... to keep a clip "
                                         "you want to retain.")));
    EXPECT_FALSE(QFileInfo::exists(clip));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/Cache/QuickClip/clip_1")));
    // The saved budget of 100 is raised to 250,000, so a tiny saved value cannot leave a streamed
    // view almost empty.
    EXPECT_EQ(scene.streamingBudget, 250'000u);
    EXPECT_TRUE(pw.logged(QStringLiteral("Project display upgraded to FULL_RESIDENT: loading all 37657 source points "
                                         "once; camera navigation will not replace them.")));
    EXPECT_TRUE(pw.logged(QStringLiteral("DISPLAY DATASET | restored_mode=FULL_RESIDENT | source_points=37657 | "
                                         "resident_points=37657 | display_sampling=none")));
    EXPECT_FALSE(scene.streaming);
    EXPECT_EQ(scene.points.size(), 37'657u);
    EXPECT_EQ(scene.shiftX, -481000.0);
    // The shift is kept in the scene and again in its transform. Both have to be restored, as a
    // difference would put points and layers in different frames.
    EXPECT_EQ(scene.transform.shift_x, -481000.0);
    // The tree list came back; no point carries its IDs, so the colours fall back.
    ASSERT_EQ(scene.trees.size(), 2u);
    // The x of 11 is unchanged although a shift of -481000 is in force, because the project's own
    // list is already in the local frame.
    EXPECT_FLOAT_EQ(scene.trees[1].x, 11.0f);
    // This label is not in kPhaseOrder: the phase is logged here, where a list was loaded, and not
    // in the test that restores a project without trees.
    EXPECT_TRUE(pw.timingLabels().contains(QStringLiteral("tree list")));
    EXPECT_TRUE(pw.logged(QStringLiteral(
        "Saved Tree ID colors are unavailable in reloaded source files; restored RGB/elevation display.")));
    EXPECT_EQ(scene.colorMode, 1); // the plot has no colour
    // The two counts work differently. The point cloud number is what was opened, 1 of 3 entries,
    // while the raster number is what the project had saved, 6, although none of those files was
    // found.
    EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 1 point-cloud source(s), 6 saved raster(s), 0 vector(s), 2 "
                                         "tree record(s).")));
    EXPECT_FALSE(w.projectModified);
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

TEST_F(ProjectRestore, FailedStreamedOpenIsReportedAndNotCounted) {
    const QStringList clouds = test::copySamplesAs(dir.path() / "data", {{"MixedConifer.laz", "a.laz"}});
    if (clouds.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    // The file exists but is no LAS file, so it passes the check for missing files and fails
    // later, when it is opened.
    const QString broken = QString::fromStdString((dir.path() / "data" / "broken.laz").string());
    test::write_text_file(broken.toStdString(), "not a LAS file");
    // The temporary QSettings is destroyed at the end of the statement, which writes the file
    // before the window below reads it. Two paths are listed, so the restore streams whatever the
    // memory of the machine, and no fixed memory figures are needed.
    QSettings(folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat)
        .setValue(QStringLiteral("layers/pointcloud"), QStringList{clouds[0], broken});
    ProjectWindow pw;
    pw.window.openProject(folder, file, QStringLiteral("P"));
    bool warned = false;
    // Just the start of the line is compared, because the rest carries the reason for the failure.
    for (const QString& line : pw.log)
        warned = warned || line.startsWith(QStringLiteral("Project point-cloud restore warning: "));
    EXPECT_TRUE(warned);
    // One unreadable file leaves the project without a collection: the good a.laz is not opened
    // alone, and the summary below counts 0 sources, not 1.
    EXPECT_FALSE(pw.window.sceneModel->catalog);
    EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 0 point-cloud source(s), 0 saved raster(s), 0 vector(s), 0 "
                                         "tree record(s).")));
}

TEST_F(ProjectRestore, SurfacesCatalogControlsWorkflowAndVoxelLayersRoundTrip) {
    QStringList savedWorkflows;
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        // The hook stands in for the workflow editor. It records the path in a list outside the
        // block and writes a small file there, so that the path exists when the project is
        // reopened.
        w.saveWorkflowFileHook = [&savedWorkflows](const QString& path) {
            savedWorkflows.append(path);
            test::write_text_file(path.toStdString(), "TARVIKFLOW,15\n");
            return true;
        };
        VectorLayerRecord voxels;
        voxels.name = QStringLiteral("Voxels");
        voxels.attributeArrays[QStringLiteral("count")] = {1.0, 2.0};
        // Eighteen numbers for two voxels, nine each, matching the two entries of "count". The
        // arrays have to keep this ratio.
        voxels.voxelBoxes = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 2, 1, 1, 0, 0, 0};
        w.sceneModel->vectors.push_back(voxels);
        w.catalogPanel->autoLoadCheck->setChecked(false);
        w.catalogPanel->progressiveCheck->setChecked(true);
        w.catalogPanel->retryCheck->setChecked(false);
        w.profilePanel->widthBox->setValue(7.5);
        w.catalogOutputFolder = folder + QStringLiteral("/Catalog/run1");
        w.saveProject();
    }
    // The list below must hold exactly this path, so one save calls the hook once.
    const QString autosave = folder + QStringLiteral("/TarvikFlow/Workflows/project_autosave.tfw");
    EXPECT_EQ(savedWorkflows, QStringList{autosave});
    const QStringList savedVoxels{folder + QStringLiteral("/Cache/VoxelPreviews/voxel_0.bin")};
    EXPECT_TRUE(QFileInfo::exists(savedVoxels[0]));
    {
        QSettings s(folder + QStringLiteral("/project_state.ini"), QSettings::IniFormat);
        EXPECT_EQ(s.value(QStringLiteral("workflow/autosave")).toString(), autosave);
        EXPECT_EQ(s.value(QStringLiteral("layers/voxelPreviews")).toStringList(), savedVoxels);
        EXPECT_FALSE(s.value(QStringLiteral("catalog/autoLoadFinal")).toBool());
        EXPECT_EQ(s.value(QStringLiteral("profile/width")).toDouble(), 7.5);
        // Far more tiles than a machine can work on, to check that a saved number is limited when
        // it is loaded.
        s.setValue(QStringLiteral("catalog/tilesAtOnce"), 100000);
    }
    // A merged DTM in the project's State folder comes back as the surface and a layer.
    QDir().mkpath(folder + QStringLiteral("/State/DTM"));
    // Written after the save, so the restore has to find the surface by its place in the State
    // folder; the saved raster list does not name it.
    const QString merged = writeTinyGeoTiff(folder + QStringLiteral("/State/DTM/merged_DTM.tif"));
    // The tree list of the last Catalog run is in source coordinates.
    QDir().mkpath(folder + QStringLiteral("/Catalog/run1"));
    test::write_text_file((folder + QStringLiteral("/Catalog/run1/final_individual_trees.csv")).toStdString(),
                          "tree_id,x,y,height,crown_radius\n5,500100,0,20,2\n");

    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    QStringList loadedWorkflows;
    // The hooks are set before openProject because the restore calls them while it runs.
    w.loadWorkflowFileHook = [&loadedWorkflows](const QString& path) {
        loadedWorkflows.append(path);
        return true;
    };
    bool defaultWorkflow = false;
    w.loadDefaultWorkflowHook = [&defaultWorkflow] { defaultWorkflow = true; };
    w.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.sceneModel;
    EXPECT_EQ(loadedWorkflows, QStringList{autosave});
    ASSERT_EQ(scene.vectors.size(), 1u);
    EXPECT_EQ(scene.vectors[0].name, QStringLiteral("Voxels"));
    EXPECT_EQ(scene.vectors[0].voxelBoxes.size(), 18u);
    EXPECT_EQ(scene.vectors[0].attributeArrays.at(QStringLiteral("count")), (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(w.catalogPanel->autoLoadCheck->isChecked());
    EXPECT_TRUE(w.catalogPanel->progressiveCheck->isChecked());
    EXPECT_FALSE(w.catalogPanel->retryCheck->isChecked());
    // The saved 100000 is cut to the number of workers or to the box's own maximum, whichever is
    // smaller, so the result depends on the machine and is computed here too.
    EXPECT_EQ(w.catalogPanel->tilesAtOnceBox->value(), std::min(worker_count(), w.catalogPanel->tilesAtOnceBox->maximum()));
    EXPECT_EQ(w.profilePanel->widthBox->value(), 7.5);
    // The corridor width lives in the panel's box and in the map. Restoring one without the other
    // would draw a corridor that differs from the number shown.
    EXPECT_EQ(w.mapCanvas->profileCorridorWidth, 7.5);
    EXPECT_EQ(scene.dtm.cols, 4);
    EXPECT_EQ(scene.dtm.rows, 4);
    ASSERT_EQ(scene.rasters.size(), 1u);
    EXPECT_EQ(scene.rasters[0].name, QStringLiteral("DTM"));
    EXPECT_EQ(scene.rasters[0].role, QStringLiteral("Terrain"));
    EXPECT_TRUE(scene.rasters[0].terrain);
    EXPECT_TRUE(pw.logged(QStringLiteral("Project: the DTM saved with this project was added back to the layer list.")));
    ASSERT_EQ(scene.trees.size(), 1u);
    EXPECT_FLOAT_EQ(scene.trees[0].x, 500100.0f); // no shift recorded: the local frame is the source frame
    EXPECT_EQ(w.catalogPanel->productsLabel->text(),
              QStringLiteral("Products restored from: ") + folder + QStringLiteral("/Catalog/run1"));
    // The summary counts layers from the saved lists. The voxel layer and the re-added DTM come
    // back by ways of their own, so both numbers are 0 although the scene holds one vector and one
    // raster.
    EXPECT_TRUE(pw.logged(QStringLiteral("Project restored: 0 point-cloud source(s), 0 saved raster(s), 0 vector(s), 1 "
                                         "tree record(s).")));

    // The reset empties what the restore brought back.
    w.workflowInputSources = {true};
    // The flight path is held twice, by the map for drawing and by the window with its heights and
    // settings, and the reset has to empty both.
    w.mapCanvas->setFlightPath({QPointF(0, 0), QPointF(10, 10)});
    w.flightPath.waypoints = {QPointF(0, 0), QPointF(10, 10)};
    w.flightPath.heights = {30.0, 30.0};
    w.flightPath.settings.speed = 12.0;
    w.capturedViews.resize(2);
    w.resetToNewProject();
    EXPECT_TRUE(w.mapCanvas->flightPath.empty());
    EXPECT_TRUE(w.flightPath.waypoints.empty());
    EXPECT_TRUE(w.flightPath.heights.empty());
    EXPECT_TRUE(w.capturedViews.empty());
    // The speed is a setting and not project content, so it survives while the waypoints and
    // heights are cleared.
    EXPECT_DOUBLE_EQ(w.flightPath.settings.speed, 12.0);
    EXPECT_TRUE(w.catalogOutputFolder.isEmpty());
    EXPECT_TRUE(w.workflowInputSources.empty());
    EXPECT_EQ(w.catalogPanel->productsLabel->text(), QStringLiteral("Products: not generated yet"));
    EXPECT_EQ(w.catalogPanel->statusLabel->text(), QStringLiteral("Open a point cloud, then build the catalog."));
    // Checked after the reset, once the window has returned to an empty project with the default
    // workflow.
    EXPECT_TRUE(defaultWorkflow);
}


TEST_F(ProjectRestore, RunProductsAndTheElevationRangeExclusionsComeBackOnce) {
    // What a run leaves: its DTM and CHM files shown as the surfaces, a
    // hillshade and contour lines, and the saved copies of both surfaces.
    QDir().mkpath(folder + QStringLiteral("/TarvikFlow/Products/DTM"));
    QDir().mkpath(folder + QStringLiteral("/TarvikFlow/Products/CHM"));
    const QString dtm = writeTinyGeoTiff(folder + QStringLiteral("/TarvikFlow/Products/DTM/final_DTM.tif"));
    const QString chm = writeTinyGeoTiff(folder + QStringLiteral("/TarvikFlow/Products/CHM/final_CHM.tif"));
    const QString shade = writeTinyGeoTiff(folder + QStringLiteral("/TarvikFlow/Products/DTM/hillshade.tif"));
    const QString contours = writeTinyGeoJson(folder + QStringLiteral("/TarvikFlow/Products/contours.geojson"));
    {
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        ASSERT_TRUE(w.addRasterLayer(dtm, false));
        ASSERT_TRUE(w.addRasterLayer(chm, false));
        ASSERT_TRUE(w.addRasterLayer(shade, false));
        ASSERT_TRUE(w.addVectorLayer(contours, false));
        QtSceneModel& scene = *w.sceneModel;
        ASSERT_EQ(scene.rasters.size(), 3u);
        // The roles are set by hand in place of a run. The DTM is marked as terrain, the CHM as a
        // CHM, and the hillshade as neither, so it must not be taken for a surface later.
        scene.rasters[0].name = QStringLiteral("DTM");
        scene.rasters[0].terrain = true;
        scene.rasters[1].name = QStringLiteral("CHM");
        scene.rasters[1].isChm = true;
        scene.rasters[1].terrain = false;
        scene.rasters[2].name = QStringLiteral("Hillshade");
        scene.rasters[2].terrain = false;
        // A clip's file of heights stays out of the elevation colours.
        scene.excludeFromElevationRange(folder + QStringLiteral("/Catalog/clip/normalized/tile_1.laz"));
        w.saveProject();
    }
    QDir().mkpath(folder + QStringLiteral("/State/DTM"));
    QDir().mkpath(folder + QStringLiteral("/State/CHM"));
    // Each surface now exists twice, as the run's file in the saved layer list and as the copy in
    // State. The restore may show it once only.
    writeTinyGeoTiff(folder + QStringLiteral("/State/DTM/merged_DTM.tif"));
    writeTinyGeoTiff(folder + QStringLiteral("/State/CHM/merged_CHM.tif"));

    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.openProject(folder, file, QStringLiteral("P"));
    const QtSceneModel& scene = *w.sceneModel;
    QStringList rasters;
    int terrains = 0;
    int chms = 0;
    // Collects the file names in layer order and counts the surface roles, so a duplicate would
    // show both as an extra name and as a count of 2.
    for (const RasterLayerRecord& r : scene.rasters) {
        rasters.append(QFileInfo(r.path).fileName());
        terrains += r.terrain ? 1 : 0;
        chms += r.isChm ? 1 : 0;
    }
    EXPECT_EQ(rasters, (QStringList{QStringLiteral("final_DTM.tif"), QStringLiteral("final_CHM.tif"),
                                    QStringLiteral("hillshade.tif")}));
    EXPECT_EQ(terrains, 1);
    EXPECT_EQ(chms, 1);
    // The surface itself is loaded too, not just its layer: 4 columns as in the tiny raster.
    EXPECT_EQ(scene.dtm.cols, 4);
    // The test above expects this line, because there no saved raster layer stood for the DTM.
    // Here final_DTM.tif does, so the copy must not be added as a second layer.
    EXPECT_FALSE(pw.logged(QStringLiteral("Project: the DTM saved with this project was added back to the layer list.")));
    EXPECT_FALSE(pw.logged(QStringLiteral("Project: the CHM saved with this project was added back to the layer list.")));
    ASSERT_EQ(scene.vectors.size(), 1u);
    EXPECT_EQ(QFileInfo(scene.vectors[0].path).fileName(), QStringLiteral("contours.geojson"));
    // Sources are compared as absolute paths. The expected value is made with QFileInfo so that it
    // has the same form, and the file itself does not have to exist.
    EXPECT_EQ(scene.rangeExcludedSources,
              QList<QString>{QFileInfo(folder + QStringLiteral("/Catalog/clip/normalized/tile_1.laz")).absoluteFilePath()});
}

} // namespace
} // namespace tarvik
