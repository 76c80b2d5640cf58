// The pieces every tool dialog shares (product paths, the Output group, the
// input page and its check through the run frame's checked-input resolution),
// the explicit LAS/LAZ input loading and the delegated tools, on a window
// started offscreen. Small dialogs built here stand in for the tools' own.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <cpl_error.h>
#include <gdal_priv.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_loading.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/delegated_tools.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/standalone_input.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "flow_run/tool_runner_install.h"
#include "window/main_window.h"
#include "window/processing_files.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The path goes through std::string, which fromStdString reads as UTF-8. The result is not
// normalised, so a path built with "/./" keeps it, and the tests use that to offer one file under
// two spellings.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A window with the few things a tool run touches: a stop action, a listener that collects its
// log, and a temporary project folder. Members are destroyed in reverse order, so the directory,
// the log and the stop action go before the window; the destructor therefore has to detach
// whatever the window still points to.
struct DialogFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    test::TempDir dir;
    DialogFixture()
    {
        // The window only borrows the action, which lives in this fixture. Tests read its enabled
        // state to tell whether a run was started and left open.
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        // Default product paths are derived from this folder, so a tool that saves to its default
        // path writes below the temporary directory.
        window.projectFolderPath = q(dir.path() / "project");
    }
    ~DialogFixture()
    {
        // Tool bodies are registered without naming a window, so they outlive this one. The bodies
        // of these tests capture locals by reference and would dangle in the next test if they
        // stayed registered.
        tarvikClearToolBodies();
        // `stop` is declared after `window` and so destroyed before it; without this the window
        // would hold a dangling pointer during its own destruction.
        window.stopAction = nullptr;
    }
    // Returns the logged messages that begin with `head`, case-sensitively and in log order. Tests
    // compare the whole list, so one check covers the text as well as the number of lines. The log
    // grows over the whole test; a test that counts lines of a later run clears it first.
    QStringList linesStarting(const QString& head) const
    {
        QStringList out;
        for (const QString& l : log)
            if (l.startsWith(head))
                out.append(l);
        return out;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
};

// A LAS 1.2 tile of n x n points spread over the given extent (corners included).
void writeTile(const fs::path& path, double minX, double minY, double maxX, double maxY, int n)
{
    // The extent in the header is taken from the arguments and not gathered from the points. Both
    // agree because the grid puts points on the corners. The ASSERT macros in this helper leave
    // only the helper, so the calling test goes on after a failure unless it checks for one.
    las::LasHeader h;
    h.point_data_format = 0;
    // Point format 0 has 20 bytes per record. writeClaimingTile relies on this size when it works
    // out where the records begin.
    h.point_data_record_length = 20;
    h.scale_x = h.scale_y = h.scale_z = 0.01;
    // Whole-number offsets derived from the minimum corner: tiles that start at the same corner
    // get the same offsets. The merge tests need that, since they expect the stored records to be
    // copied unchanged.
    h.offset_x = std::floor(minX);
    h.offset_y = std::floor(minY);
    h.min_x = minX;
    h.min_y = minY;
    h.max_x = maxX;
    h.max_y = maxY;
    h.min_z = h.max_z = 100.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(h));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            las::LasPoint p;
            // The divisor is n - 1 so that the last point falls on the maximum; n must therefore
            // be at least 2. With n = 5 over 1000..1010 the x values are 1000, 1002.5, 1005,
            // 1007.5 and 1010.
            const double x = minX + (maxX - minX) * i / (n - 1);
            const double y = minY + (maxY - minY) * j / (n - 1);
            // Coordinates are stored as whole steps of the scale above the offset: 1002.5 with
            // offset 1000 becomes 250. Rounding is needed because dividing by 0.01 is inexact and
            // a plain cast could land one step lower.
            p.x = static_cast<std::int32_t>(std::lround((x - h.offset_x) / 0.01));
            p.y = static_cast<std::int32_t>(std::lround((y - h.offset_y) / 0.01));
            // 10000 steps of 0.01 are the 100.0 that the header gives as both its lowest and
            // highest z.
            p.z = 10000;
            p.return_number = 1;
            p.number_of_returns = 1;
            // Classes alternate like a chessboard between 2 (ground) and 5 (high vegetation), so
            // both are present in every tile. With n = 5 that makes 13 ground and 12 vegetation
            // points.
            p.classification = (i + j) % 2 == 0 ? 2 : 5;
            writer.set_point(p);
            ASSERT_TRUE(writer.write_point()) << writer.get_error();
        }
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// A 3 x 2 north-up Float32 GeoTIFF of elevations.
void writeDtmGeoTiff(const fs::path& path)
{
    // Drivers must be registered before one can be looked up by name. Calling this again in the
    // same process does no harm.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    GDALDataset* ds = driver->Create(path.c_str(), 3, 2, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    // Origin at the upper left corner (1000, 2002) with cells of 1 x 1; the negative last term
    // makes rows run southwards. The raster covers x 1000..1003 and y 2000..2002.
    double transform[6] = {1000.0, 1.0, 0.0, 2002.0, 0.0, -1.0};
    ds->SetGeoTransform(transform);
    // Row by row from the north: 10, 11, 12 in the upper row and 13, 14, 15 in the lower one.
    float values[6] = {10, 11, 12, 13, 14, 15};
    // An EXPECT and not an ASSERT, so that the dataset is still closed when writing fails.
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 3, 2, values, 3, 2, GDT_Float32, 0, 0, nullptr),
              CE_None);
    // Closing flushes the raster to disk and frees the dataset; the tests open the file by its
    // path afterwards and need it complete.
    GDALClose(ds);
}

// The limit of 100 million points lies far above what these tests load, so every point becomes
// resident. The tests of streamed collections call load_many themselves with a limit of 50 or 60
// to get only a sample.
void loadIntoScene(QtSceneModel& scene, const std::vector<fs::path>& paths)
{
    std::string error;
    ASSERT_TRUE(scene.load_many(paths, 100'000'000, PointCloudLoadTransform{}, error)) << error;
}

// A point-cloud tool's dialog in miniature: a form and OK/Cancel.
bool runMiniDialog(ToolRunContext& run, QWidget& parent, bool withOutput)
{
    // The order matters: the tool's own rows and buttons come first, then prepareToolDialog puts
    // the shared parts around them (the scroll area and, where the tool has one, the input page as
    // the first row), and execToolDialog shows the result. The return value is true only if the
    // dialog was accepted and its input check passed, so a tool body can stop on false.
    QDialog dialog(&parent);
    dialog.setWindowTitle(run.tool);
    auto* form = new QFormLayout(&dialog);
    form->addRow(QStringLiteral("Cell size"), new QSpinBox(&dialog));
    // The group writes the user's choices straight into `run`, so nothing has to be read back from
    // the widgets after the dialog closes.
    if (withOutput)
        form->addRow(buildToolOutputGroup(run, &dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    prepareToolDialog(run, dialog);
    return execToolDialog(run, dialog);
}

// Pins the complete table of default folders, file names and file filters. Users' projects are
// laid out by these names, so a changed row here means that products land somewhere else than
// before.
TEST(ToolOutputPaths, DefaultPathAndFilterOfEveryTool)
{
    struct Row {
        const char* tool;
        const char* folder;
        const char* file;
        const char* filter;
    };
    const char* las = "LAS/LAZ (*.las *.laz)";
    const char* tif = "GeoTIFF (*.tif *.tiff)";
    const char* csv = "CSV (*.csv)";
    const char* json = "GeoJSON (*.geojson)";
    // File names are mostly the tool name in lower case with spaces and slashes turned into
    // underscores, which gives "Terrain Position / Landforms" three underscores in a row;
    // parentheses stay. Folders often follow the same rule but several are shorter, such as
    // "ground" for "Ground Filtering", and so are listed separately.
    const Row rows[] = {
        {"Classification", "classification", "classification.laz", las},
        {"Geometry Classification", "classification", "geometry_classification.laz", las},
        {"Voxel Metrics", "voxel_metrics", "voxel_metrics.csv", csv},
        {"Canopy Gap", "canopy_gap", "canopy_gap.laz", las},
        {"Merge Point Clouds", "merge_point_clouds", "merge_point_clouds.laz", las},
        {"Clip Point Cloud", "clip", "clip_point_cloud.laz", las},
        {"Noise Removal", "noise_removal", "noise_removal.laz", las},
        {"Homogenize Point Density", "density", "homogenize_point_density.laz", las},
        {"Ground Filtering", "ground", "ground_filtering.laz", las},
        {"DTM", "dtm", "dtm.tif", tif},
        {"Height Normalization", "normalization", "height_normalization.laz", las},
        {"CHM", "chm", "chm.tif", tif},
        {"Individual Tree Detection", "individual_tree_detection", "individual_tree_detection.laz", las},
        {"Crown Delineation", "crown_delineation", "crown_delineation.laz", las},
        {"Individual Tree Detection & Extraction", "tree_detection", "individual_tree_detection_extraction.laz", las},
        {"Individual Tree Metrics", "tree_metrics", "individual_tree_metrics.csv", csv},
        {"Grid Metrics", "grid_metrics", "grid_metrics.csv", csv},
        {"Cloud Metrics", "cloud_metrics", "cloud_metrics.csv", csv},
        {"Boundary", "boundary", "boundary.geojson", json},
        {"Virtual Forest", "virtual_forest", "virtual_forest.laz", las},
        {"Create Virtual Forest", "create_virtual_forest", "create_virtual_forest.laz", las},
        {"Slope", "slope", "slope.tif", tif},
        {"Aspect", "aspect", "aspect.tif", tif},
        {"Hillshade", "hillshade", "hillshade.tif", tif},
        {"Curvature", "curvature", "curvature.tif", tif},
        {"Profile Curvature", "profile_curvature", "profile_curvature.tif", tif},
        {"Plan Curvature", "plan_curvature", "plan_curvature.tif", tif},
        {"Roughness", "roughness", "roughness.tif", tif},
        {"Terrain Ruggedness Index (TRI)", "terrain_ruggedness_index_(tri)", "terrain_ruggedness_index_(tri).tif", tif},
        {"Topographic Position Index (TPI)", "topographic_position_index_(tpi)",
         "topographic_position_index_(tpi).tif", tif},
        {"Terrain Position / Landforms", "terrain_position___landforms", "terrain_position___landforms.tif", tif},
        {"Relative Elevation", "relative_elevation", "relative_elevation.tif", tif},
        {"Contours", "contours", "contours.geojson", json},
    };
    // Keeps the table from losing or gaining a row unnoticed; a tool added to it has to be counted
    // here as well.
    ASSERT_EQ(std::size(rows), 33u);
    const QString project = QStringLiteral("/data/projects/Forest A");
    DialogFixture f;
    for (const Row& r : rows) {
        const QString tool = QString::fromUtf8(r.tool);
        // For "DTM" this gives "/data/projects/Forest A/Standalone/Products/dtm/dtm.tif". The
        // project folder is not created: only the text of the path is compared, and its space has
        // to survive.
        const QString want = project + QStringLiteral("/Standalone/Products/") + QString::fromUtf8(r.folder) +
                             QLatin1Char('/') + QString::fromUtf8(r.file);
        EXPECT_EQ(tarvikToolDefaultOutputPath(project, tool), want) << r.tool;
        EXPECT_EQ(tarvikToolOutputFileFilter(tool), QString::fromUtf8(r.filter)) << r.tool;
        // The running tool's path lies under the window's project folder.
        ToolRunContext run(f.window, tool);
        // The overload that takes a run must agree with the plain function for the window's own
        // folder, which differs from `project` above; a result that ignored the window would show
        // here.
        EXPECT_EQ(toolDefaultOutputPath(run), tarvikToolDefaultOutputPath(f.window.projectFolderPath, tool));
        EXPECT_EQ(toolOutputFileFilter(run), QString::fromUtf8(r.filter));
    }
    // Any other name with "metrics" in any case is a table; names compare
    // case-sensitively otherwise.
    EXPECT_EQ(tarvikToolOutputFileName(QStringLiteral("Stand metrics")), QStringLiteral("stand_metrics.csv"));
    // Lower-case "dtm" is not the tool "DTM", so it misses the GeoTIFF entry and gets the general
    // .laz suffix. In the same way "ground filtering" below gets a folder made from its own name
    // and not the short "ground".
    EXPECT_EQ(tarvikToolOutputFileName(QStringLiteral("dtm")), QStringLiteral("dtm.laz"));
    EXPECT_EQ(tarvikToolOutputFolder(QStringLiteral("ground filtering")), QStringLiteral("ground_filtering"));
}

// Follows the group's state in both directions: the widgets show the defaults, and the run
// receives only what the user changes. The dialog is never shown; enabled states and signals work
// without that.
TEST(ToolOutputGroup, TickEnablesThePathAndEditsAreStoredTrimmed)
{
    DialogFixture f;
    ToolRunContext run(f.window, QStringLiteral("CHM"));
    QDialog dialog(&f.window);
    QGroupBox* group = buildToolOutputGroup(run, &dialog);
    EXPECT_EQ(group->title(), QStringLiteral("Output"));
    auto* save = group->findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"));
    auto* path = group->findChild<QLineEdit*>(QStringLiteral("ToolOutputPath"));
    auto* browse = group->findChild<QPushButton*>(QStringLiteral("ToolOutputBrowse"));
    // Later lines dereference all three, so a renamed widget must end the test here.
    ASSERT_TRUE(save && path && browse);
    EXPECT_EQ(save->text(), QStringLiteral("Save output after processing"));
    EXPECT_EQ(browse->text(), QStringLiteral("Browse..."));
    EXPECT_FALSE(save->isChecked());
    // The field shows the default path from the start, even while it is disabled, so the user can
    // see where a saved product would go before ticking the box.
    EXPECT_EQ(path->text(), f.window.projectFolderPath + QStringLiteral("/Standalone/Products/chm/chm.tif"));
    EXPECT_FALSE(path->isEnabled());
    EXPECT_FALSE(browse->isEnabled());
    // The default text is not an edit: the run keeps the default path.
    EXPECT_TRUE(run.outputPath.isEmpty());

    save->setChecked(true);
    EXPECT_TRUE(run.saveOutput);
    EXPECT_TRUE(path->isEnabled());
    EXPECT_TRUE(browse->isEnabled());
    path->clear();
    // Typed with key events because QLineEdit emits textEdited only for user edits; clear() and
    // setText() emit just textChanged. The spaces at both ends test the trimming.
    QTest::keyClicks(path, QStringLiteral("  /tmp/out/my chm  "));
    EXPECT_EQ(run.outputPath, QStringLiteral("/tmp/out/my chm"));

    // "Browse...": a cancelled save dialog changes nothing; a choice fills
    // field and run.
    const ToolFileDialogs savedDialogs = toolFileDialogs();
    // Stays a null string for the first click, which is what a cancelled file dialog returns. The
    // hook captures it by reference, so assigning it later changes what the second click gets.
    QString answer;
    QStringList asked;
    // The file dialogs are shared hooks and not members of the window; the copy taken above is put
    // back after the second click so that later tests do not call a lambda whose captures are
    // gone.
    toolFileDialogs().saveFile = [&](QWidget*, const QString& caption, const QString& start, const QString& filter) {
        asked << caption << start << filter;
        return answer;
    };
    browse->click();
    // The dialog starts from the text as it stands in the field, spaces included; only the copy
    // kept in the run is trimmed. One entry each for caption, start and filter also shows that the
    // first click asked exactly once.
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Save output"), QStringLiteral("  /tmp/out/my chm  "),
                                  QStringLiteral("GeoTIFF (*.tif *.tiff)")}));
    EXPECT_EQ(run.outputPath, QStringLiteral("/tmp/out/my chm"));
    answer = QStringLiteral("/tmp/out/b.tif");
    browse->click();
    toolFileDialogs() = savedDialogs;
    EXPECT_EQ(path->text(), QStringLiteral("/tmp/out/b.tif"));
    EXPECT_EQ(run.outputPath, QStringLiteral("/tmp/out/b.tif"));

    save->setChecked(false);
    EXPECT_FALSE(run.saveOutput);
    EXPECT_FALSE(path->isEnabled());
    EXPECT_FALSE(browse->isEnabled());
}

// Goes through the input page by building the run context directly, without the run frame. The
// blocks depend on each other's order: the first two need a scene without a DTM, the second leaves
// one loaded, the third starts on it and then removes it.
TEST(ToolInputPage, DtmSourceChoiceOfDtmAnalysisTools)
{
    DialogFixture f;
    const fs::path tif = f.dir / "dtm.tif";
    writeDtmGeoTiff(tif);
    // The flags are set by hand because no run frame prepares this context. The page appears only
    // when the run is interactive and also on the checked inputs; the last block of the test
    // switches each off in turn.
    const auto slopeRun = [&](bool interactive, bool checked) {
        auto run = std::make_unique<ToolRunContext>(f.window, QStringLiteral("Slope"));
        run->isDtmAnalysisTool = true;
        run->interactive = interactive;
        run->useCheckedInputs = checked;
        return run;
    };

    // No DTM: the page opens on the GeoTIFF source with Browse enabled, and OK
    // without a file is refused.
    {
        auto run = slopeRun(true, true);
        test::ModalAnswerer answer;
        // Answers are used up in order, one for each modal window: the first handles the tool
        // dialog, the second closes the message box that follows. seen() records them in the same
        // order, so index 0 is the dialog and index 1 the box.
        answer
            .then([&](QWidget& w) {
                auto* source = w.findChild<QComboBox*>(QStringLiteral("ToolInputDtmSource"));
                auto* browse = w.findChild<QPushButton*>(QStringLiteral("ToolInputDtmBrowse"));
                auto* path = w.findChild<QLineEdit*>(QStringLiteral("ToolInputDtmPath"));
                ASSERT_TRUE(source && browse && path);
                EXPECT_EQ(source->currentText(), QStringLiteral("GeoTIFF DTM file..."));
                EXPECT_TRUE(browse->isEnabled());
                EXPECT_TRUE(path->isReadOnly());
                // The page is the dialog's first row, above the tool's own.
                auto* scroll = w.findChild<QScrollArea*>(QStringLiteral("ToolDialogScroll"));
                ASSERT_TRUE(scroll);
                // prepareToolDialog has moved the tool's form into the scroll area, so the rows
                // are found through the scroll area's widget and not through the dialog's own
                // layout.
                auto* rows = qobject_cast<QFormLayout*>(scroll->widget()->layout());
                ASSERT_TRUE(rows);
                EXPECT_EQ(rows->itemAt(0, QFormLayout::SpanningRole)->widget()->objectName(),
                          QStringLiteral("ToolInputGroup"));
                test::saveArtefact(w.grab().toImage(), QStringLiteral("tool_dialog_slope_input_page"));
                test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
            })
            .pressButton(QMessageBox::Ok);
        // OK was pressed, yet the result is false: the refused input check decides, not the
        // button.
        EXPECT_FALSE(runMiniDialog(*run, f.window, true));
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Input"));
        EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Choose a DTM GeoTIFF first."));
        EXPECT_TRUE(run->inputPageAdded);
        // 1 is the GeoTIFF source and 0 the loaded DTM, the same numbers as the entries of the
        // combo box.
        EXPECT_EQ(run->dtmSource, 1);
    }
    // A file chosen with "Browse..." is loaded as the scene's DTM; one that
    // holds no raster is refused with a word.
    const ToolFileDialogs savedDialogs = toolFileDialogs();
    // The missing file has to come first. Once the good file is loaded the scene has a usable DTM,
    // and then the check that a refused file leaves none behind would fail and the page would open
    // with Browse disabled.
    for (const bool good : {false, true}) {
        const QString chosen = good ? q(tif) : q(f.dir / "missing.tif");
        QStringList asked;
        toolFileDialogs().openFile = [&](QWidget*, const QString& title, const QString&, const QString& filter) {
            asked << title << filter;
            return chosen;
        };
        auto run = slopeRun(true, true);
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            auto* path = w.findChild<QLineEdit*>(QStringLiteral("ToolInputDtmPath"));
            w.findChild<QPushButton*>(QStringLiteral("ToolInputDtmBrowse"))->click();
            EXPECT_EQ(path->text(), chosen);
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        });
        // Only the refused file brings up a message box. An answer queued for the good file would
        // wait for a window that never comes.
        if (!good)
            answer.pressButton(QMessageBox::Ok);
        EXPECT_EQ(runMiniDialog(*run, f.window, false), good);
        EXPECT_EQ(asked, (QStringList{QStringLiteral("Select DTM input"), QStringLiteral("GeoTIFF (*.tif *.tiff)")}));
        // The chosen path is stored in the run even if its file is refused afterwards; storing and
        // loading are separate steps.
        EXPECT_EQ(run->dtmPath, chosen);
        if (!good) {
            ASSERT_EQ(answer.seen().size(), 2u);
            EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Input"));
            EXPECT_FALSE(f.scene().dtm.usable());
        }
    }
    toolFileDialogs() = savedDialogs;
    // The 3 x 2 size of the raster written above shows that the scene's DTM came from the chosen
    // file.
    EXPECT_EQ(f.scene().dtm.cols, 3);
    EXPECT_EQ(f.scene().dtm.rows, 2);
    // A loaded DTM: the page starts on it with Browse disabled and passes;
    // switching to the file source enables Browse.
    {
        auto run = slopeRun(true, true);
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            auto* source = w.findChild<QComboBox*>(QStringLiteral("ToolInputDtmSource"));
            auto* browse = w.findChild<QPushButton*>(QStringLiteral("ToolInputDtmBrowse"));
            EXPECT_EQ(source->currentText(), QStringLiteral("Current loaded DTM"));
            EXPECT_FALSE(browse->isEnabled());
            // The switch to the file source and back happens while the dialog is open: the run has
            // to follow each change at once, and ending on index 0 lets OK pass without a file.
            source->setCurrentIndex(1);
            EXPECT_TRUE(browse->isEnabled());
            EXPECT_EQ(run->dtmSource, 1);
            source->setCurrentIndex(0);
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        });
        EXPECT_TRUE(runMiniDialog(*run, f.window, false));
        // The loaded-DTM source with the DTM gone is refused.
        f.scene().dtm = DTMGrid{};
        test::ModalAnswerer box;
        box.pressButton(QMessageBox::Ok);
        // The check is called directly, without a dialog: the run still holds source 0 from
        // before, but the DTM it names has been removed in the meantime.
        EXPECT_FALSE(resolveToolInput(*run));
        ASSERT_EQ(box.seen().size(), 1u);
        EXPECT_EQ(box.seen()[0].text, QStringLiteral("No DTM is loaded."));
    }
    // Not interactive, or not on the checked inputs, or a tool without a
    // page: no page, and the check passes.
    struct Case {
        const char* tool;
        bool interactive;
        bool checked;
    };
    // The first two cases each switch off one condition for a tool that otherwise has a page; the
    // other three meet both conditions and still get no page because of the tool itself.
    for (const Case c : {Case{"Slope", false, true}, Case{"Slope", true, false}, Case{"Virtual Forest", true, true},
                         Case{"Create Virtual Forest", true, true}, Case{"Clip Point Cloud", true, true}}) {
        ToolRunContext run(f.window, QString::fromUtf8(c.tool));
        run.interactive = c.interactive;
        run.useCheckedInputs = c.checked;
        QDialog dialog(&f.window);
        // A plain box layout instead of a form: preparing a dialog must also work when there are
        // no form rows to put a page above. The scroll area is expected in every case, page or
        // not.
        new QVBoxLayout(&dialog);
        prepareToolDialog(run, dialog);
        EXPECT_FALSE(run.inputPageAdded) << c.tool;
        EXPECT_EQ(dialog.findChild<QGroupBox*>(QStringLiteral("ToolInputGroup")), nullptr) << c.tool;
        EXPECT_EQ(dialog.findChild<QWidget*>(QStringLiteral("ProcessingFiles")), nullptr) << c.tool;
        EXPECT_TRUE(resolveToolInput(run)) << c.tool;
        EXPECT_TRUE(dialog.findChild<QWidget*>(QStringLiteral("ToolDialogScroll"))) << c.tool;
    }
}

// Runs a registered body through the run frame to follow the checked files all the way: the page
// is read when OK is pressed, the scene is narrowed to the checked sources before the body goes
// on, and the full cloud is put back when the run ends.
TEST(ToolInputPage, CheckedSourcesBecomeTheRunInput)
{
    DialogFixture f;
    const fs::path a = f.dir / "tile_a.las";
    const fs::path b = f.dir / "tile_b.las";
    // 5 x 5 and 4 x 4 points make 25 and 16, together 41. The counts differ, so the number of
    // points in the scene tells which tiles are in it.
    writeTile(a, 1000, 2000, 1010, 2010, 5);
    writeTile(b, 1011, 2000, 1020, 2010, 4);
    loadIntoScene(f.scene(), {a, b});
    ASSERT_EQ(f.scene().points.size(), 41u);

    std::size_t seenPoints = 0;
    std::function<void(ToolRunContext&)> inBody;
    // Stands in for the real tool. A false result from the dialog must be passed on before the
    // scene is touched; after a true one the scene holds the checked subset, which is why the
    // count is taken here and not after the run.
    tarvikRegisterToolBody(ToolKind::CloudMetrics, [&](ToolRunContext& run, bool, bool) {
        if (!runMiniDialog(run, f.window, false))
            return false;
        seenPoints = f.scene().points.size();
        // Lets a single block run extra steps while the run is active and the subset in force; the
        // other blocks leave it empty.
        if (inBody)
            inBody(run);
        f.window.finishToolRun(QStringLiteral("Cloud Metrics complete"), true);
        return true;
    });
    // Makes an answer for the tool dialog that unticks the given rows and presses OK. The rows are
    // captured by value because the parameter is gone by the time the dialog opens; an empty list
    // leaves every file checked.
    const auto untick = [](std::vector<int> rows) {
        return [rows](QWidget& w) {
            auto* list = w.findChild<QListWidget*>(QStringLiteral("ProcessingFileChecklist"));
            ASSERT_TRUE(list);
            ASSERT_EQ(list->count(), 2);
            for (int row : rows)
                list->item(row)->setCheckState(Qt::Unchecked);
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        };
    };

    // Only the first tile checked: the body sees its 25 points, the whole
    // cloud comes back afterwards.
    {
        test::ModalAnswerer answer;
        answer.then(untick({1}));
        EXPECT_TRUE(tarvikRunProcessingTool(f.window, QStringLiteral("Cloud Metrics")));
        EXPECT_EQ(seenPoints, 25u);
        // The restore belongs to the end of the run: the body saw 25 points, the scene has all 41
        // again and the window no longer counts as working on a subset.
        EXPECT_EQ(f.scene().points.size(), 41u);
        EXPECT_EQ(f.linesStarting(QStringLiteral("Processing checked input")),
                  QStringList{QStringLiteral("Processing checked input: 1 file(s): ") + q(a)});
        EXPECT_FALSE(f.window.subsetActive);
    }
    // Nothing checked.
    {
        test::ModalAnswerer answer;
        answer.then(untick({0, 1})).pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikRunProcessingTool(f.window, QStringLiteral("Cloud Metrics")));
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Processing input"));
        EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Check at least one loaded input file."));
        EXPECT_EQ(f.scene().points.size(), 41u);
    }
    // A checked path that names no loaded source; a deleted source is still
    // matched by its absolute path.
    {
        bool unknownRefused = false;
        bool deletedMatched = false;
        // Called from within the body, where every file is still checked. A refused request has to
        // leave the 41 points untouched, so the next request can start from the complete cloud.
        inBody = [&](ToolRunContext& run) {
            test::ModalAnswerer box;
            box.pressButton(QMessageBox::Ok);
            unknownRefused = !run.resolveCheckedInputs({q(f.dir / "other.las")});
            EXPECT_EQ(box.seen().size(), 1u);
            if (!box.seen().empty())
                EXPECT_EQ(box.seen()[0].text, QStringLiteral("A checked source is no longer loaded."));
            EXPECT_EQ(f.scene().points.size(), 41u);
            // The points of tile_b are already in memory, so the file itself is not needed to
            // select them. With the file gone, the path with "/./" in it can be matched only by
            // its text made absolute, and the 16 points of that tile remain.
            fs::remove(b);
            deletedMatched = run.resolveCheckedInputs({q(f.dir / "." / "tile_b.las")});
            EXPECT_EQ(f.scene().points.size(), 16u);
        };
        test::ModalAnswerer answer;
        answer.then(untick({}));
        EXPECT_TRUE(tarvikRunProcessingTool(f.window, QStringLiteral("Cloud Metrics")));
        EXPECT_TRUE(unknownRefused);
        EXPECT_TRUE(deletedMatched);
        EXPECT_EQ(f.scene().points.size(), 41u);
        // The lambda refers to the two flags of this block, which end with it; a later run of the
        // body must not call it.
        inBody = {};
    }
    // Resolved but not every point resident (a streamed collection).
    {
        // Claims 1000 points while 41 are resident, which is how a collection looks when only a
        // sample of it was loaded. This block comes last because the total is not set back.
        f.scene().point_total = 1000;
        test::ModalAnswerer answer;
        answer.then(untick({})).pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikRunProcessingTool(f.window, QStringLiteral("Cloud Metrics")));
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Processing input"));
        EXPECT_EQ(answer.seen()[1].text,
                  QStringLiteral("Complete source points are required. Use Catalog for this dataset."));
    }
}

// Explicit loading replaces the scene, so the test first fills in leftovers of earlier work and
// then checks that they are gone. The later parts all fail to load and must each leave the 25
// points alone; they share one answerer, whose count of seen boxes rises from 1 to 3.
TEST(StandaloneInput, TilesLoadCentredOnTheirUnionExtent)
{
    DialogFixture f;
    const fs::path a = f.dir / "west.las";
    const fs::path b = f.dir / "EAST.LAS";
    // 9 and 16 points. Together the tiles span x 499990..500010 and y 5999990..6000010, so the
    // centre is (500000, 6000000). Neither tile alone is centred there, which shows that the union
    // is used.
    writeTile(a, 499990, 5999990, 500000, 6000010, 3);
    writeTile(b, 500000, 5999995, 500010, 6000005, 4);
    // A small DTM, three trees and the height flag belong to the previous cloud. Kept beside the
    // new one they would describe other ground, so loading has to clear them.
    f.scene().dtm.cols = f.scene().dtm.rows = 2;
    f.scene().dtm.values.assign(4, 1.0f);
    f.scene().trees.resize(3);
    f.scene().heightAboveGroundCloud = true;

    // One good file with a capital suffix, one good file, the same file spelled with "/./", a file
    // that does not exist and one with the wrong suffix.
    const QStringList given{q(b), q(a), q(f.dir / "." / "west.las"), q(f.dir / "missing.las"),
                            q(f.dir / "notes.txt")};
    // The text file must exist, so that it is dropped for its suffix and not for being absent.
    test::write_text_file(f.dir / "notes.txt", "x");
    // The order given is kept, east before west, and the second spelling of west.las is recognised
    // as a repeat.
    EXPECT_EQ(tarvikStandaloneInputCandidates(given), (QStringList{q(b), q(a)}));

    ASSERT_TRUE(tarvikLoadStandaloneInputFiles(f.window, given));
    QtSceneModel& scene = f.scene();
    EXPECT_EQ(scene.points.size(), 25u);
    // The shift is what gets added to file coordinates and so is the negative centre; the world
    // offset below is the way back and has the opposite sign.
    EXPECT_DOUBLE_EQ(scene.transform.shift_x, -500000.0);
    EXPECT_DOUBLE_EQ(scene.transform.shift_y, -6000000.0);
    // Only x and y are centred. Heights keep their values from the file, and the scale stays 1.
    EXPECT_DOUBLE_EQ(scene.transform.shift_z, 0.0);
    EXPECT_DOUBLE_EQ(scene.transform.scale, 1.0);
    EXPECT_TRUE(scene.worldOffsetValid);
    EXPECT_DOUBLE_EQ(scene.worldOffsetX, 500000.0);
    EXPECT_DOUBLE_EQ(scene.worldOffsetY, 6000000.0);
    EXPECT_DOUBLE_EQ(scene.shiftX, -500000.0);
    // The local frame is centred: the union extent runs -10..10 in x.
    EXPECT_NEAR(scene.extent[0], -10.0, 1e-3);
    EXPECT_NEAR(scene.extent[3], 10.0, 1e-3);
    EXPECT_FALSE(scene.dtm.usable());
    EXPECT_TRUE(scene.trees.empty());
    EXPECT_FALSE(scene.heightAboveGroundCloud);
    EXPECT_FALSE(scene.streaming);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Standalone explicit input loaded")),
              QStringList{QStringLiteral("Standalone explicit input loaded: 2 file(s), 25 points. Catalog and "
                                         "TarvikFlow configuration were not changed.")});

    // Two names that differ only in case are two files on this system.
    const fs::path upper = f.dir / "WEST.las";
    // A byte-for-byte copy: if the candidates were compared by content or by lower-cased name,
    // only one would be left.
    fs::copy_file(a, upper);
    EXPECT_EQ(tarvikStandaloneInputCandidates({q(a), q(upper)}).size(), 2);

    // Nothing usable: one warning, the scene unchanged.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikLoadStandaloneInputFiles(f.window, {q(f.dir / "missing.las"), q(f.dir / "notes.txt")}));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Standalone Input"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No valid LAS/LAZ input files were selected."));
    EXPECT_EQ(scene.points.size(), 25u);

    // Not while a tool works on a checked-source subset.
    f.window.subsetActive = true;
    // A valid file this time, so the refusal can come only from the active subset. The flag is
    // reset right after the call, before the next case.
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikLoadStandaloneInputFiles(f.window, {q(a)}));
    f.window.subsetActive = false;
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Standalone Input"));

    // A file that is no LAS: the inspection error, the scene unchanged.
    const fs::path broken = f.dir / "broken.laz";
    // The suffix is accepted, so the file gets past the choice of candidates and fails only when
    // its header is read.
    test::write_text_file(broken, "not a point cloud");
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikLoadStandaloneInputFiles(f.window, {q(broken)}));
    ASSERT_EQ(answer.seen().size(), 3u);
    // Only the start is compared: the path and the line break are fixed, while the reason after
    // them comes from the reader.
    EXPECT_TRUE(answer.seen()[2].text.startsWith(QStringLiteral("Could not inspect ") + q(broken) + "\n"));
    EXPECT_EQ(scene.points.size(), 25u);
}

// A tile whose header declares `declared` points; the records beyond the
// first few are a hole of the sparse file, so no disk space is used.
void writeClaimingTile(const fs::path& path, std::uint32_t declared)
{
    // A real tile with 2 x 2 points provides a valid header; only the count and the file length
    // are changed afterwards.
    writeTile(path, 0, 0, 1, 1, 2);
    // Four records of 20 bytes end the file, so its size less 80 is the number of bytes in front
    // of the records.
    const std::uintmax_t header = fs::file_size(path) - 4 * 20;
    {
        std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(107); // legacy number of point records
        // The count is stored with its lowest byte first, as LAS requires: 30000001 is hexadecimal
        // 01C9C381 and is written as 81, C3, C9, 01. Shifting gives this order on any machine.
        const unsigned char bytes[4] = {static_cast<unsigned char>(declared),
                                        static_cast<unsigned char>(declared >> 8),
                                        static_cast<unsigned char>(declared >> 16),
                                        static_cast<unsigned char>(declared >> 24)};
        io.write(reinterpret_cast<const char*>(bytes), 4);
    }
    // The length has to fit the declared count, here 30000001 x 20 = 600000020 bytes after the
    // header. The stream above is closed by its block before the resize. The count is widened
    // before multiplying, as 32 bits would overflow from about 214 million points on.
    fs::resize_file(path, header + static_cast<std::uintmax_t>(declared) * 20);
}

// The question is asked from the header's count alone, before points are read, so a tile that only
// claims its points is enough. A small file is loaded first to have something that No must
// preserve.
TEST(StandaloneInput, LargeInputAsksFirst)
{
    DialogFixture f;
    const fs::path kept = f.dir / "kept.las";
    writeTile(kept, 10, 10, 20, 20, 3);
    ASSERT_TRUE(tarvikLoadStandaloneInputFiles(f.window, {q(kept)}));
    const fs::path above = f.dir / "above.las";
    writeClaimingTile(above, 30'000'001);

    // Above the limit: the question, and No keeps everything as it was.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::No);
    EXPECT_FALSE(tarvikLoadStandaloneInputFiles(f.window, {q(above)}));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Large Standalone Input"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("The selected input contains 30000001 points.")))
        << answer.seen()[0].text.toStdString();
    // The recorded buttons are joined by "|", so two parts mean that the box offers exactly two
    // choices.
    EXPECT_EQ(answer.seen()[0].buttons.split(QLatin1Char('|')).size(), 2);
    EXPECT_EQ(f.scene().points.size(), 9u);
    // The source list is checked as well as the 9 points: a load that replaced the paths first and
    // asked afterwards would be caught here.
    EXPECT_EQ(f.scene().source_paths.front(), kept);
}

TEST(StandaloneInput, RealLazFileWithCapitalSuffix)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    DialogFixture f;
    const fs::path copy = f.dir / "MIXEDCONIFER.LAZ";
    fs::copy_file(source, copy);
    // The expected count and centre are read from the file's own header, so the test holds no
    // numbers that depend on the sample file.
    LasFileInfo info;
    std::string error;
    ASSERT_TRUE(inspect_las_file(copy, info, error)) << error;
    ASSERT_TRUE(tarvikLoadStandaloneInputFiles(f.window, {q(copy)}));
    EXPECT_EQ(f.scene().points.size(), info.point_count);
    EXPECT_DOUBLE_EQ(f.scene().transform.shift_x, -(info.min_x + info.max_x) / 2.0);
    EXPECT_DOUBLE_EQ(f.scene().transform.shift_y, -(info.min_y + info.max_y) / 2.0);
    EXPECT_EQ(f.scene().source_paths.size(), 1u);
}

// Runs Merge Point Clouds from the menu with every file checked, saving to
// `typed`; `choose` may first change the dialog's input page. `info` is the
// merged file's header.
void mergeFromTheMenu(DialogFixture& f, const QString& typed, LasFileInfo& info,
                      const std::function<void(QWidget&)>& choose = {})
{
    // The checks inside the answer run while the dialog is open, within the call to the tool
    // below. `choose` goes first, so that it finds the page as the user would, before the output
    // is set.
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        ASSERT_EQ(w.windowTitle(), QStringLiteral("Merge Point Clouds"));
        if (choose)
            choose(w);
        auto* save = w.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"));
        auto* path = w.findChild<QLineEdit*>(QStringLiteral("ToolOutputPath"));
        ASSERT_TRUE(save && path);
        save->setChecked(true);
        path->setText(typed);
        // setText() does not emit textEdited, the signal for a user's edits, so it is emitted by
        // hand. Without it the field would show the path while the run kept the default one.
        path->textEdited(typed);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), true, true));
    // The tool dialog must be the only window. A second one would be a refusal or a warning, so
    // its title and text are printed with the failure.
    ASSERT_EQ(answer.seen().size(), 1u) << answer.seen().back().title.toStdString() << ": "
                                        << answer.seen().back().text.toStdString();
    std::string error;
    // Read back from the written file, so the callers compare what is on disk and not what the
    // tool reports.
    ASSERT_TRUE(inspect_las_file(typed.toStdString(), info, error)) << error;
}

// A collection read from disk holds only a display sample: run from the menu
// (every file checked) the merged copy is made from its files, every point of
// each, not refused as a subset.
TEST(MergePointClouds, AStreamedCollectionIsMergedFromItsSourceFiles)
{
    DialogFixture f;
    const fs::path a = f.dir / "a.las";
    const fs::path b = f.dir / "b.las";
    // Records are copied as stored: the tiles share their scales and offsets.
    writeTile(a, 1000.0, 2000.0, 1010.0, 2010.0, 20);
    writeTile(b, 1000.0, 2000.0, 1020.0, 2020.0, 20);
    std::string error;
    // A limit of 50 points for 800 leaves only a sample in memory.
    ASSERT_TRUE(f.scene().load_many({a, b}, 50, PointCloudLoadTransform{}, error)) << error;
    ASSERT_EQ(f.scene().point_total, 800u);
    // A condition of the test itself: with every point resident, a merge made from memory would
    // pass as well and prove nothing about the files.
    ASSERT_LT(f.scene().points.size(), f.scene().point_total);
    tarvikRegisterDelegatedToolBodies();
    const QString typed = q(f.dir / "merged.las");
    LasFileInfo info;
    // A failed ASSERT inside the helper ends only the helper; this wrapper ends the test too,
    // before it reads an `info` that was never filled.
    ASSERT_NO_FATAL_FAILURE(mergeFromTheMenu(f, typed, info));
    EXPECT_EQ(info.point_count, 800u);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Saved output: ")), QStringList{QStringLiteral("Saved output: ") + typed});
    EXPECT_LT(f.scene().points.size(), f.scene().point_total) << "the display sample stays as it was";
}

// Only the files left checked on the input page are merged, in source order,
// however few of their points are resident.
TEST(MergePointClouds, ACheckedSubsetOfAStreamedCollectionMergesOnlyTheCheckedFiles)
{
    // Each case is recognised by its result alone: the counts 400, 100 and 25 give a different sum
    // for every choice of files, and the largest x differs from tile to tile.
    DialogFixture f;
    // Shared scales and offsets; every tile has its own count and extent.
    const std::vector<fs::path> tiles{f.dir / "a.las", f.dir / "b.las", f.dir / "c.las"};
    writeTile(tiles[0], 1000.0, 2000.0, 1010.0, 2010.0, 20); // 400 points
    writeTile(tiles[1], 1000.0, 2000.0, 1020.0, 2020.0, 10); // 100
    writeTile(tiles[2], 1000.0, 2000.0, 1030.0, 2030.0, 5);  // 25
    std::string error;
    ASSERT_TRUE(f.scene().load_many(tiles, 60, PointCloudLoadTransform{}, error)) << error;
    ASSERT_EQ(f.scene().point_total, 525u);
    // Kept to check after each merge that the sample has neither been replaced by the subset nor
    // filled up from the files.
    const std::size_t resident = f.scene().points.size();
    ASSERT_LT(resident, f.scene().point_total);
    tarvikRegisterDelegatedToolBodies();
    struct Case {
        std::vector<int> unchecked; // rows of the input page
        std::uint64_t points;
        double maxX;
        QString files;
    };
    // Without the second file 400 + 25 = 425 points remain and the extent reaches 1030; with the
    // second alone it is 100 points and 1020. A merge that took the extent of the whole collection
    // would fail the second case.
    const Case cases[] = {
        {{1}, 425u, 1030.0, QStringLiteral("2 file(s): ") + q(tiles[0]) + "; " + q(tiles[2])},
        {{0, 2}, 100u, 1020.0, QStringLiteral("1 file(s): ") + q(tiles[1])},
    };
    int run = 0;
    for (const Case& c : cases) {
        // Emptied for each case, because the line checks below expect exactly one line from this
        // run. The numbered file name likewise keeps one case from reading the other's result.
        f.log.clear();
        const QString typed = q(f.dir / ("merged_" + std::to_string(++run) + ".las"));
        LasFileInfo info;
        ASSERT_NO_FATAL_FAILURE(mergeFromTheMenu(f, typed, info, [&](QWidget& w) {
            // The widget is found by its object name and then cast without a runtime check, so the
            // name has to belong to this type alone. A null result stays null through the cast and
            // is caught on the next line.
            auto* files = static_cast<ProcessingFiles*>(w.findChild<QWidget*>(QStringLiteral("ProcessingFiles")));
            ASSERT_TRUE(files);
            // Rows follow the order of the source paths, which is what lets the cases name files
            // by row number.
            ASSERT_EQ(files->fileList()->count(), 3);
            for (const int row : c.unchecked)
                files->fileList()->item(row)->setCheckState(Qt::Unchecked);
        }));
        EXPECT_EQ(info.point_count, c.points) << c.files.toStdString();
        EXPECT_DOUBLE_EQ(info.max_x, c.maxX);
        EXPECT_EQ(f.linesStarting(QStringLiteral("Processing checked input: ")),
                  QStringList{QStringLiteral("Processing checked input: ") + c.files});
        EXPECT_EQ(f.linesStarting(QStringLiteral("Saved output: ")),
                  QStringList{QStringLiteral("Saved output: ") + typed});
        // The collection and its display sample stay as they were.
        EXPECT_EQ(f.scene().source_paths, tiles);
        EXPECT_EQ(f.scene().points.size(), resident);
    }
}

// Takes one tool through its possible endings: no dialog, cancelled, saved to the default path,
// saved to a typed path, and failed while saving. The log shows for each whether a run was started
// and how it was closed.
TEST(MergePointClouds, WritesOnlyWhenAskedAndEndsComplete)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    DialogFixture f;
    const fs::path copy = f.dir / "MixedConifer.laz";
    fs::copy_file(source, copy);
    loadIntoScene(f.scene(), {copy});
    const std::size_t resident = f.scene().points.size();
    // All points are resident, so the count of the merged file can be compared with the scene
    // directly.
    ASSERT_EQ(resident, f.scene().point_total);
    tarvikRegisterDelegatedToolBodies();
    const QString product = f.window.projectFolderPath + QStringLiteral(
                                                             "/Standalone/Products/merge_point_clouds/"
                                                             "merge_point_clouds.laz");

    // Not interactive: nothing written, a successful end.
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), false, false));
    const QStringList end = f.linesStarting(QStringLiteral("TOOL END | name=Merge Point Clouds | success=1 |"));
    ASSERT_EQ(end.size(), 1);
    // The status is the last field of the line, so the test can ignore whatever fields lie between
    // it and the success flag.
    EXPECT_TRUE(end[0].endsWith(QStringLiteral("| status=Merge point clouds complete")));
    EXPECT_TRUE(f.linesStarting(QStringLiteral("Saved output")).isEmpty());
    EXPECT_FALSE(QFile::exists(product));

    // Cancelled dialog: false and no end line.
    f.log.clear();
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Cancel);
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), true, false));
        // Cancelling happens before the run is started, so there is nothing to end: no end line,
        // and the stop action stays disabled.
        EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL END")).isEmpty());
        EXPECT_FALSE(f.stop.isEnabled());
    }

    // Interactive with the box ticked: the merged copy at the default path.
    {
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            EXPECT_EQ(w.windowTitle(), QStringLiteral("Merge Point Clouds"));
            auto* save = w.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"));
            ASSERT_TRUE(save);
            // Only the box is ticked and the path left alone, so the run has no path of its own
            // and the product goes to the default one.
            save->setChecked(true);
            test::saveArtefact(w.grab().toImage(), QStringLiteral("tool_dialog_merge_point_clouds"));
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        });
        EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), true, false));
    }
    std::ifstream in(product.toStdString(), std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // LAS and LAZ files both begin with these four letters. The buffer starts out as zeros, so a
    // missing or empty file fails the comparison.
    EXPECT_EQ(std::string(magic, 4), "LASF");
    LasFileInfo info;
    std::string error;
    ASSERT_TRUE(inspect_las_file(product.toStdString(), info, error)) << error;
    EXPECT_EQ(info.point_count, resident);
    // Compression follows from the .laz suffix of the default path.
    EXPECT_TRUE(info.compressed);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Saved output: ")), QStringList{QStringLiteral("Saved output: ") + product});
    // The log was cleared before the cancelled dialog, so this one line belongs to the saving run.
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Merge Point Clouds | success=1")).size(), 1);

    // A typed path is used trimmed, and without a suffix it gets the filter's.
    {
        // The folder "out" does not exist yet and has to be made by the saving step. The name has
        // no suffix, so the tool's LAS/LAZ filter would allow two; the file is expected with .laz.
        const QString typed = q(f.dir / "out" / "merged_copy");
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            w.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"))->setChecked(true);
            auto* path = w.findChild<QLineEdit*>(QStringLiteral("ToolOutputPath"));
            path->clear();
            QTest::keyClicks(path, QStringLiteral(" ") + typed + QStringLiteral(" "));
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        });
        EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), true, false));
        EXPECT_TRUE(QFile::exists(typed + QStringLiteral(".laz")));
    }

    // A path that cannot be written: the writer's warning, false, and the
    // started run ends failed.
    test::write_text_file(f.dir / "plain.txt", "x");
    // Uses a regular file as if it were a folder. No folder can be made there whatever rights the
    // user has, so the failure is certain.
    const QString blocked = q(f.dir / "plain.txt" / "merged.laz");
    f.log.clear();
    {
        test::ModalAnswerer answer;
        answer
            .then([&](QWidget& w) {
                w.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"))->setChecked(true);
                auto* path = w.findChild<QLineEdit*>(QStringLiteral("ToolOutputPath"));
                path->clear();
                QTest::keyClicks(path, blocked);
                test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
            })
            .pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Merge Point Clouds"), true, false));
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Merge Point Clouds"));
        // The rest of the message is the writer's reason and is not fixed here. The same failure
        // has to appear in the log, for runs that nobody watches.
        EXPECT_TRUE(answer.seen()[1].text.startsWith(
            QStringLiteral("Processing completed, but saving the output failed: ")));
        EXPECT_EQ(f.linesStarting(QStringLiteral("Output export failed: ")).size(), 1);
        EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL START | name=Merge Point Clouds")).size(), 1);
        EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Merge Point Clouds | success=0")).size(), 1);
        // Counts end lines of any kind: the failed save must close the run once, not first as
        // complete and then as failed.
        EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END")).size(), 1);
    }
}

TEST(DelegatedTools, ClipBindingAndInstalledRunner)
{
    // Two ways of reaching a tool's body: registering the bodies directly, then installing the
    // runner on a second window, which has to bring the bodies along.
    DialogFixture f;
    f.scene().points.assign(10, Point{});
    f.scene().point_total = 10;
    tarvikRegisterDelegatedToolBodies();
    int clips = 0;
    // Takes the place of the Clip dialog and only counts its calls; returning true reports success
    // to the frame.
    f.window.showClipToolHook = [&] {
        ++clips;
        return true;
    };
    // The Clip dialog chooses its own inputs and runs on its own: no input
    // page, and the frame starts no run it would have to end.
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Clip Point Cloud"), true, true));
    EXPECT_EQ(clips, 1);
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL START")).isEmpty());
    EXPECT_TRUE(f.linesStarting(QStringLiteral("TOOL END")).isEmpty());
    EXPECT_FALSE(f.stop.isEnabled());

    // The installed runner takes the menus' tool names to the frame, where
    // "Merge Point Clouds" has its body.
    tarvikClearToolBodies();
    TarvikMainWindow other;
    other.stopAction = &f.stop;
    QStringList log;
    other.logListener = [&](const QString& m) { log.append(m); };
    const fs::path tile = f.dir / "tile.las";
    writeTile(tile, 0, 0, 4, 4, 3);
    loadIntoScene(*other.sceneModel, {tile});
    tarvikInstallToolRunner(other);
    ASSERT_TRUE(static_cast<bool>(other.processingToolRunner));
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // The window's own entry point, which takes just the tool's name. The single window seen shows
    // that the runner opened the dialog, and OK without a ticked box ends the run without writing.
    other.runProcessingTool(QStringLiteral("Merge Point Clouds"));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Merge Point Clouds"));
    EXPECT_TRUE(log.filter(QStringLiteral("status=Merge point clouds complete")).size() == 1);
    other.stopAction = nullptr;
}

// The Lambert system of the Autzen sample files, as two writers spell it.
constexpr const char* kHarnLcc =
    "PROJCS[\"NAD_1983_HARN_Lambert_Conformal_Conic\",GEOGCS[\"GCS_North_American_1983_HARN\",DATUM[\"NAD83_High_"
    "Accuracy_Regional_Network\",SPHEROID[\"GRS_1980\",6378137,298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],"
    "AUTHORITY[\"EPSG\",\"6152\"]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Lambert_"
    "Conformal_Conic_2SP\"],PARAMETER[\"standard_parallel_1\",43],PARAMETER[\"standard_parallel_2\",45.5],PARAMETER["
    "\"latitude_of_origin\",41.75],PARAMETER[\"central_meridian\",-120.5],PARAMETER[\"false_easting\",1312335.958005249],"
    "PARAMETER[\"false_northing\",0],UNIT[\"foot\",0.3048,AUTHORITY[\"EPSG\",\"9002\"]]]";
// Differs from kHarnLcc in the datum name (Reference for Regional), in "GRS 1980" without the
// underscore and in the last digits of the inverse flattening. The EPSG codes of datum and
// ellipsoid and all projection parameters are the same, which is what makes the two one system.
constexpr const char* kHarnLccOtherNames =
    "PROJCS[\"NAD_1983_HARN_Lambert_Conformal_Conic\",GEOGCS[\"GCS_North_American_1983_HARN\",DATUM[\"NAD83_High_"
    "Accuracy_Reference_Network\",SPHEROID[\"GRS 1980\",6378137,298.2572221010002,AUTHORITY[\"EPSG\",\"7019\"]],"
    "AUTHORITY[\"EPSG\",\"6152\"]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Lambert_"
    "Conformal_Conic_2SP\"],PARAMETER[\"standard_parallel_1\",43],PARAMETER[\"standard_parallel_2\",45.5],PARAMETER["
    "\"latitude_of_origin\",41.75],PARAMETER[\"central_meridian\",-120.5],PARAMETER[\"false_easting\",1312335.958005249],"
    "PARAMETER[\"false_northing\",0],UNIT[\"foot\",0.3048,AUTHORITY[\"EPSG\",\"9002\"]]]";
// Has the ellipsoid, units and projection parameters of kHarnLcc but EPSG datum 6269 instead of
// 6152. A comparison of projection parameters alone would wrongly call them equal.
constexpr const char* kNad83Lcc =
    "PROJCS[\"NAD83 Lambert\",GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\",SPHEROID[\"GRS 1980\",6378137,"
    "298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],AUTHORITY[\"EPSG\",\"6269\"]],PRIMEM[\"Greenwich\",0],UNIT["
    "\"degree\",0.0174532925199433]],PROJECTION[\"Lambert_Conformal_Conic_2SP\"],PARAMETER[\"standard_parallel_1\",43],"
    "PARAMETER[\"standard_parallel_2\",45.5],PARAMETER[\"latitude_of_origin\",41.75],PARAMETER[\"central_meridian\","
    "-120.5],PARAMETER[\"false_easting\",1312335.958005249],PARAMETER[\"false_northing\",0],UNIT[\"foot\",0.3048,"
    "AUTHORITY[\"EPSG\",\"9002\"]]]";

TEST(ToolCrs, SameCrsComparesParsedReferences)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Two empty texts are equal, but a text that cannot be parsed is not equal even to itself:
    // "same" needs two references that were understood. The PROJ string for zone 17 on WGS84 and
    // EPSG:32617 differ in every letter and still match, so the text itself is not what counts.
    const Case cases[] = {
        {"", "", true},
        {"", "EPSG:32617", false},
        {"EPSG:32617", "", false},
        {"EPSG:32617", "EPSG:32617", true},
        {"EPSG:32617", "epsg:32617", true},
        {"EPSG:32617", "EPSG:32618", false},
        {"EPSG:32617", "+proj=utm +zone=17 +datum=WGS84 +units=m +no_defs", true},
        {"not a crs", "not a crs", false},
        // File names are never opened.
        {"/etc/hostname", "/etc/hostname", false},
        // One system whose datum and ellipsoid two writers spell otherwise.
        {kHarnLcc, kHarnLccOtherNames, true},
        // The same projection on NAD83 instead of NAD83(HARN): another datum.
        {kHarnLcc, kNad83Lcc, false},
    };
    // Codes and PROJ strings are no WKT; trying them as WKT first must not
    // leave GDAL errors on standard error ("ERROR 1: missing [").
    static int reported = 0;
    // Static so that the handler can count without capturing, since GDAL takes a plain function
    // pointer. Being static it also keeps its value when the test is repeated in one process,
    // hence the reset.
    reported = 0;
    CPLPushErrorHandler([](CPLErr, CPLErrorNum, const char*) { ++reported; });
    for (const Case& c : cases)
        EXPECT_EQ(tarvikSameCrs(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same) << c.a << " / " << c.b;
    // Handlers form a stack, so the one pushed above is removed before the final check and later
    // tests report GDAL errors as usual.
    CPLPopErrorHandler();
    EXPECT_EQ(reported, 0);
}

} // namespace
} // namespace tarvik
