// The input and shared-clip groups of the UI regression run. The first keeps
// every standard LAS attribute on every road into the program (resident
// collection, single file with fields deselected, streamed catalog with its
// index and overview cache), checks the import dialog's field choice, file
// visibility without reloading, the 3D camera, sampling and the input
// selectors; it leaves the two fixtures resident with both files checked.
// The second proves that the workflow Clip node uses the standalone Clip
// dialog and settings, that OK only stores them and that the stored settings
// clip merged and separate outputs with the right point counts.

#include "selfcheck/ui_regression_input_groups.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/overview_cache.h"
#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "selfcheck/ui_regression_run.h"
#include "editor/flow_editor.h"
#include "workflow/workflow_node.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/spatial_index.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "flow_run/clip_dialog.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The fraction .125 is a power of two, so a double holds this value exactly and the attribute
// checks can compare it with ==.
constexpr double kGpsTime = 123456789.125;
// 53 is 32 + 16 + 4 + 1, so exactly four bits are set, one for each flag the fixture writer sets
// to 1.
constexpr std::uint8_t kFixtureFlags = 53; // synthetic, withheld, scan direction, edge of flight line

// The input selection the input group found before it checked both files;
// the shared-clip group puts it back when it ends.
std::vector<bool>& keptInputSelection()
{
    // Created empty on first use and then shared by both groups. The clip group copies it back
    // unconditionally, so the input group has to run first.
    static std::vector<bool> kept;
    return kept;
}

// Covers only the fields every fixture point shares. User data, scan angle and return numbers are
// compared separately on one resident point.
bool standardAttributes(const Point& p)
{
    return p.gps_time == kGpsTime && p.point_source_id == 513 && p.flags == kFixtureFlags;
}

// Takes the active modal dialog; null when none is open.
QDialog* activeDialog()
{
    // The cast also yields null when the active modal widget is not a QDialog.
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

// The result of saving is not looked at, so a screenshot that fails to write does not change any
// check.
void saveDialog(QWidget* dialog, const QString& folder, const char* name)
{
    dialog->grab().save(QDir(folder).filePath(QLatin1String(name)));
}

// The import dialog: "Unselect all" clears "GPS Time", "Select all" ticks it.
void answerImportDialog(bool& flag, const QString& folder)
{
    // Runs from a timer while the dialog blocks its caller. Without a dialog the flag keeps the
    // caller's false, and the caller's check then fails.
    QDialog* dialog = activeDialog();
    if (!dialog)
        return;
    QPushButton* selectAll = nullptr;
    QPushButton* unselectAll = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (!selectAll && button->text() == QStringLiteral("Select all"))
            selectAll = button;
        if (!unselectAll && button->text() == QStringLiteral("Unselect all"))
            unselectAll = button;
    }
    // Searches the dialog afresh on each call, so no checkbox pointer is held across a button
    // click. If several boxes carry the text, the last one counts.
    const auto gpsTimeBox = [dialog] {
        QCheckBox* last = nullptr;
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("GPS Time"))
                last = box;
        return last;
    };
    if (selectAll && unselectAll) {
        unselectAll->click();
        const QCheckBox* box = gpsTimeBox();
        // Both states are tested. A box that was ticked from the start and ignored both buttons
        // would pass if only the final state were checked.
        const bool cleared = box && !box->isChecked();
        selectAll->click();
        box = gpsTimeBox();
        flag = cleared && box && box->isChecked();
    }
    saveDialog(dialog, folder, "las_import.png");
    // Closing the dialog ends its event loop, which lets the blocked call in the input group
    // return.
    dialog->reject();
}

void answerCatalogSelector(bool& flag, const QString& folder)
{
    QDialog* dialog = activeDialog();
    if (!dialog)
        return;
    // Finding the dialog is enough to pass, unless a button below clears the flag again. Matching
    // part of the text also catches labels with extra characters such as dots.
    flag = true;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text().contains(QStringLiteral("Add Files")) || button->text().contains(QStringLiteral("Add Folder")))
            flag = false;
    saveDialog(dialog, folder, "catalog_selector.png");
    dialog->reject();
}

// The Clip dialog in edit mode: two bounding boxes over the first fixture,
// merged output into the Clip output folder, OK.
void answerClipDialog(bool& flag, const QString& folder, const QString& clipFolder)
{
    QDialog* dialog = activeDialog();
    if (!dialog)
        return;
    auto* geometry = dialog->findChild<QComboBox*>(QStringLiteral("ClipGeometry"));
    auto* boxes = dialog->findChild<QTableWidget*>(QStringLiteral("ClipBoxes"));
    auto* output = dialog->findChild<QLineEdit*>(QStringLiteral("ClipOutputDirectory"));
    auto* separate = dialog->findChild<QCheckBox*>(QStringLiteral("ClipSeparateFiles"));
    // The flag doubles as a null guard: the widgets are only filled in when the dialog has the
    // expected name and all four were found.
    flag = dialog->objectName() == QStringLiteral("SharedClipDialog") && geometry && boxes && output && separate;
    // isHidden is used because a button that exists but has been hidden is acceptable; only one
    // left showing fails the check.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Browse LAS/LAZ...") && !button->isHidden())
            flag = false;
    QPushButton* ok = nullptr;
    if (flag) {
        geometry->setCurrentIndex(0);
        // The rows must exist before setItem is called, because the table does not accept items
        // outside its range. It owns the items it accepts.
        boxes->setRowCount(2);
        // Fixture A has points at (0,0), (1,1) up to (11,11). The first box takes 0 to 5 and the
        // second 6 to 11, six points each. Edges on half units keep points off the borders, and
        // fixture B, starting at x = 100, lies outside both boxes.
        const double rows[2][4] = {{-0.5, -0.5, 5.5, 5.5}, {5.5, 5.5, 11.5, 11.5}};
        for (int r = 0; r < 2; ++r) {
            boxes->setItem(r, 0, new QTableWidgetItem(QStringLiteral("Part_%1").arg(r + 1)));
            // Column 0 holds the box name, so the four coordinates go into columns 1 to 4.
            for (int c = 0; c < 4; ++c)
                boxes->setItem(r, c + 1, new QTableWidgetItem(QString::number(rows[r][c], 'g', 6)));
        }
        output->setText(clipFolder);
        separate->setChecked(false);
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (!ok && button->text() == QStringLiteral("OK"))
                ok = button;
    }
    // The picture is taken after filling in and before the click, while the dialog is still open
    // with its final values.
    saveDialog(dialog, folder, "shared_workflow_clip.png");
    // ok stays null when a widget was missing or no OK button was found. The dialog is then
    // rejected, so the waiting call still returns.
    if (ok)
        ok->click();
    else
        dialog->reject();
}

// Here button is the one that changed and held is the state after the event. A move therefore
// passes NoButton with the right button held, and a release passes the right button with none
// held.
void sendMouse(QWidget* view, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, view->mapToGlobal(at), button, held, Qt::NoModifier);
    // sendEvent delivers before it returns, so the event can live on the stack and the camera can
    // be read straight after the last call.
    QApplication::sendEvent(view, &event);
}

// Counts points that pass the scene's visibility test. Comparing this with scene.points.size()
// tells hidden points from removed ones.
std::size_t visiblePoints(const QtSceneModel& scene)
{
    std::size_t visible = 0;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        if (scene.isPointVisible(scene.points[i], i))
            ++visible;
    return visible;
}

// Takes both fixtures through the streamed route: open the catalog, index each source, write and
// reread the overview cache, then query a region. Once a step fails, ok stays false and the &&
// chains skip the remaining work.
bool overviewKeepsAttributes(const QString& pathA, const QString& pathB, const QString& folder)
{
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    std::string error;
    bool ok = catalog->open({tarvikFsPath(pathA), tarvikFsPath(pathB)}, PointCloudLoadTransform{}, error);
    if (ok)
        for (const auto& source : catalog->sources) {
            SpatialIndex index;
            fs::path indexPath = source.path;
            // The index is saved beside its source under the same base name, so source_a.las gets
            // source_a.tkx.
            indexPath.replace_extension(".tkx");
            ok = ok && index.build(source.path, 5.0, error) && index.save(indexPath, error);
        }
    const fs::path cache = tarvikFsPath(QDir(folder).filePath(QStringLiteral("attributes.tkc")));
    // The order matters, since the read needs the file that the write has just produced. A failed
    // write skips the read.
    ok = ok && write_overview_cache(*catalog, cache, 1000, error) && catalog->read_overview_cache(cache, error);
    std::vector<Point> points;
    // The region encloses both fixtures: A spans x 0 to 11, B spans x 100 to 111, and y runs from
    // 0 to 11 in each.
    ok = ok && stream_catalog_region(catalog, -1.0, -1.0, 112.0, 12.0, 1000, 15, points, error);
    // Without this test an empty result would pass, because the loop below would have nothing to
    // reject.
    ok = ok && !points.empty();
    // has_rgb must hold for the black first point of each file too, so zero colour values must not
    // be taken as missing colour.
    for (const Point& p : points)
        ok = ok && standardAttributes(p) && p.has_rgb;
    return ok;
}

} // namespace

// Writes 12 points on a diagonal, with nonzero values in the attributes under test so that a
// dropped field shows up as zero. Returns the path, or an empty string if any step failed.
QString tarvikUiRegressionWriteLasFixture(const QString& folder, const QString& fileName, double xOffset)
{
    const QString path = QDir(folder).filePath(fileName);
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 2;
    header.header_size = 227;
    // Point data starts right after the 227-byte header, as no variable length records are written
    // between them.
    header.offset_to_point_data = 227;
    // Format 3 carries both GPS time and RGB: 20 base bytes, 8 for the time and 6 for the colour
    // give the record length of 34.
    header.point_data_format = 3;
    header.point_data_record_length = 34;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(tarvikFsPath(path), false))
        return QString();
    bool ok = true;
    for (int i = 0; i < 12; ++i) {
        las::LasPoint& p = writer.point();
        // The writer's point is reused on each pass, so it is reset to keep values from the
        // previous point out.
        p = las::LasPoint{};
        // Raw values are hundredths. With i = 3 and xOffset = 100 this stores 300 + 10000 = 10300,
        // which is x = 103.00.
        p.x = static_cast<std::int32_t>(100 * i + 100 * xOffset);
        p.y = 100 * i;
        p.z = 1000 + 100 * i;
        p.return_number = 2;
        p.number_of_returns = 3;
        p.scan_direction_flag = 1;
        p.edge_of_flight_line = 1;
        // The class also marks the file of origin, 2 for offset zero and 5 otherwise. The sampling
        // check relies on this.
        p.classification = xOffset == 0.0 ? 2 : 5;
        p.synthetic_flag = 1;
        p.withheld_flag = 1;
        p.scan_angle_rank = -12;
        p.user_data = 42;
        p.point_source_id = 513;
        p.gps_time = kGpsTime;
        // The first point is pure black to test that black counts as a real colour. The others use
        // full red and half green to test the scaling to 8 bits.
        p.rgb = i == 0 ? std::array<std::uint16_t, 4>{0, 0, 0, 0} : std::array<std::uint16_t, 4>{65535, 32768, 0, 0};
        // ok comes last so that the remaining points are still written after a failure, while the
        // result stays false.
        ok = writer.write_point() && writer.update_inventory() && ok;
    }
    // The close call stands on the left so that it runs even when an earlier write failed.
    ok = writer.close_writer() && ok;
    return ok ? path : QString();
}

void tarvikUiRegressionInputGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    QtSceneModel& scene = *window.sceneModel;
    const QString pathA = tarvikUiRegressionWriteLasFixture(folder, QStringLiteral("source_a.las"), 0.0);
    const QString pathB = tarvikUiRegressionWriteLasFixture(folder, QStringLiteral("source_b.las"), 100.0);
    record.check(!pathA.isEmpty() && !pathB.isEmpty(), QStringLiteral("LAS fixtures created"));

    std::string error;
    // The limit of 100 is above the 24 fixture points, so the whole collection can be resident.
    const bool loaded =
        scene.load_many({tarvikFsPath(pathA), tarvikFsPath(pathB)}, 100, PointCloudLoadTransform{}, error, {});
    record.check(loaded, QStringLiteral("resident collection loaded"));
    record.check(scene.points.size() == 24, QStringLiteral("fixture point count"));

    // Guards the indexing below. If loading failed, the checks are recorded as failed instead of
    // reading past the end.
    const bool two = scene.points.size() >= 2;
    const Point p1 = two ? scene.points[1] : Point{};
    // Green 32768 scales to 127.5 and is expected as 127; simply dropping the low byte would give
    // 128. Point 0 is the black one and must still report colour.
    record.check(two && p1.red == 255 && p1.green == 127 && p1.has_rgb && scene.points[0].has_rgb,
                 QStringLiteral("16-bit RGB conversion including valid black"));
    record.check(two && standardAttributes(p1) && p1.user_data == 42 && p1.scan_angle == -12.0f &&
                     p1.return_number == 2 && p1.number_of_returns == 3,
                 QStringLiteral("standard LAS attributes retained"));

    PointCloudLoadTransform bare;
    bare.import_rgb = false;
    bare.import_classification = false;
    bare.import_intensity = false;
    bare.fields = 0;
    PointCloud single;
    const bool bareLoaded = single.load(tarvikFsPath(pathA), 100, bare, error, {});
    // The file holds a GPS time, set flags, colour and class 2, so zeros here can only come from
    // the deselected fields.
    record.check(bareLoaded && !single.points.empty() && single.points[0].gps_time == 0.0 &&
                     single.points[0].flags == 0 && !single.points[0].has_rgb && single.points[0].classification == 0,
                 QStringLiteral("attribute deselection honored"));
    // With true the value already counts as 8-bit and 200 stays 200. With false the 16-bit range
    // is scaled down, so 65535 becomes 255.
    record.check(las_color_to_8bit(200, true) == 200 && las_color_to_8bit(65535, false) == 255,
                 QStringLiteral("explicit 8-bit color option"));
    record.check(overviewKeepsAttributes(pathA, pathB, folder),
                 QStringLiteral("overview cache preserves standard attributes"));

    bool imported = false;
    // The timer must be queued before the next call, which blocks in the dialog. The dialog's own
    // event loop then fires it.
    QTimer::singleShot(0, &window, [&imported, folder] { answerImportDialog(imported, folder); });
    tarvikOpenPointCloudPaths(window, {pathA}, QStringLiteral("Attribute regression"), false);
    record.check(imported, QStringLiteral("import field Select all and Unselect all"));

    TarvikPointCloudView* view = window.cloudView;
    bool panned = false;
    if (view) {
        const CameraView before = view->cameraState();
        sendMouse(view, QEvent::MouseButtonPress, QPointF(100, 100), Qt::RightButton, Qt::RightButton);
        // The drag goes 40 pixels across and 20 down, so both pan values have to change while yaw
        // and pitch stay equal.
        sendMouse(view, QEvent::MouseMove, QPointF(140, 120), Qt::NoButton, Qt::RightButton);
        sendMouse(view, QEvent::MouseButtonRelease, QPointF(140, 120), Qt::RightButton, Qt::NoButton);
        const CameraView after = view->cameraState();
        panned = after.panX != before.panX && after.panY != before.panY && after.yaw == before.yaw &&
                 after.pitch == before.pitch;
    }
    record.check(panned, QStringLiteral("right drag pans without rotating the scene"));

    window.setSourceDisplayed(0, false);
    record.check(visiblePoints(scene) == 12 && scene.points.size() == 24,
                 QStringLiteral("resident file visibility without discarding/reloading points"));
    // repaint draws at once, and processEvents then handles queued events before the camera is
    // read.
    if (view)
        view->repaint();
    QApplication::processEvents();
    record.check(view && view->cameraState().pivotX > 50.0,
                 QStringLiteral("3D camera recenters on the checked source extent, not the complete collection"));

    // Shows the first source again before the tree is rebuilt, so the scene ends the group with
    // both files displayed.
    window.setSourceDisplayed(0, true);
    window.refreshLayerTree();
    int checkable = 0;
    if (window.layerTree)
        for (QTreeWidgetItemIterator it(window.layerTree); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString() == QStringLiteral("cloudsource") &&
                ((*it)->flags() & Qt::ItemIsUserCheckable))
                ++checkable;
    record.check(checkable == 2, QStringLiteral("individual collection files have checkboxes"));

    // A separate cloud is used so that sampling leaves the resident scene and its 24 points alone.
    PointCloud sampled;
    // A limit of 7 is below the 12 points of even one file, which forces sampling.
    const bool sampledLoaded =
        sampled.load_many({tarvikFsPath(pathA), tarvikFsPath(pathB)}, 7, PointCloudLoadTransform{}, error, {});
    record.check(sampledLoaded, QStringLiteral("sampled fixture loaded"));
    sampled.set_source_enabled(0, false);
    bool membership = true;
    // With source 0 off, a point must be displayed exactly when its class is 5, the mark of the
    // second file. This works whichever points the sampling kept.
    for (std::size_t i = 0; i < sampled.points.size(); ++i)
        membership = membership && sampled.is_point_displayed(i) == (sampled.points[i].classification == 5);
    record.check(membership, QStringLiteral("file membership survives reservoir sampling"));

    // The editor's input page: only the source list, no import, two sources.
    record.check(window.workflowEditor &&
                     window.workflowEditor->capturePaletteScreenshots(
                         QDir(folder).filePath(QStringLiteral("input_inspector.png"))),
                 QStringLiteral("Input inspector contains only layer source selection"));
    // Compares the whole vector, so it must hold exactly two entries, the first source off and the
    // second on. It is read after the capture call above.
    record.check(window.workflowInputSources == std::vector<bool>{false, true},
                 QStringLiteral("Input selection callback"));

    bool noImport = false;
    QTimer::singleShot(0, &window, [&noImport, folder] { answerCatalogSelector(noImport, folder); });
    window.callCommandIfRegistered(QStringLiteral("showInputFileSelection"));
    record.check(noImport, QStringLiteral("Catalog selector has no import buttons"));

    // The selection is copied before the next line overwrites it.
    keptInputSelection() = window.workflowInputSources;
    window.workflowInputSources = {true, true};
}

void tarvikUiRegressionSharedClipGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QString clipFolder = QDir(folder).filePath(QStringLiteral("SharedClipOutputs"));
    WorkflowNode node;
    node.id = 50;
    node.type = WorkflowTaskType::Clip;
    node.name = "Clip and export";

    bool dialogOk = false;
    QTimer::singleShot(0, &window, [&dialogOk, folder, clipFolder] { answerClipDialog(dialogOk, folder, clipFolder); });
    ClipToolCall edit;
    // The call works on this local node through the pointer. The settings stored by the dialog are
    // read from it for the roundtrip and both runs below.
    edit.node = &node;
    const bool stored = tarvikShowClipTool(window, edit);
    // The missing folder is the evidence that OK ran nothing. This needs a run folder without clip
    // output from an earlier run.
    record.check(stored && dialogOk && !QFileInfo::exists(clipFolder),
                 QStringLiteral("workflow Clip uses shared standalone settings and OK saves without executing"));

    WorkflowGraph saved;
    saved.nodes.push_back(node);
    // push_back stored a copy, so only the saved node is disabled and the one executed below is
    // unaffected.
    saved.nodes.back().enabled = false;
    const fs::path flowPath = tarvikFsPath(QDir(folder).filePath(QStringLiteral("clip_settings.tarvikflow")));
    std::string error;
    WorkflowGraph reloaded;
    const bool roundTrip = saved.save(flowPath, error) && reloaded.load(flowPath, error);
    // Guards against a graph that loaded without nodes, for which front() would be undefined.
    const WorkflowNode* back = reloaded.nodes.empty() ? nullptr : &reloaded.nodes.front();
    record.check(roundTrip && back && !back->enabled && back->tool_state_json == node.tool_state_json,
                 QStringLiteral("clip geometry/output settings and disabled state survive roundtrip"));

    ClipToolCall run;
    run.node = &node;
    // No timer is queued to answer a dialog here, so this run has to finish on the stored settings
    // alone.
    run.autoRun = true;
    record.check(tarvikShowClipTool(window, run), QStringLiteral("shared workflow clip executes saved bounding-box "
                                                                 "settings"));
    LasFileInfo merged;
    // Each box holds six points of the first fixture, giving 6 + 6 = 12. An unclipped result would
    // hold all 24.
    record.check(inspect_las_file(tarvikFsPath(QDir(clipFolder).filePath(QStringLiteral("ALL_BOUNDING_BOXES.laz"))),
                                  merged, error) &&
                     merged.point_count == 12,
                 QStringLiteral("merged BBox clip contains exactly 12 selected source points"));

    QJsonObject settings = QJsonDocument::fromJson(QByteArray::fromStdString(node.tool_state_json)).object();
    // Inserting replaces the value under this key and leaves the rest of the stored JSON,
    // including the boxes, as the dialog wrote it.
    settings.insert(QStringLiteral("separate"), true);
    node.tool_state_json = QJsonDocument(settings).toJson(QJsonDocument::Compact).toStdString();
    const QString separateFolder = QDir(clipFolder).filePath(QStringLiteral("Separate"));
    // A folder of its own keeps the merged file from the first run out of the count, as the
    // listing below does not descend or look upward.
    node.output_directory = separateFolder.toStdString();
    // run still points at the same node, so the new output mode and folder apply without building
    // another call.
    record.check(tarvikShowClipTool(window, run), QStringLiteral("shared workflow clip executes separate output mode"));

    const QFileInfoList files = QDir(separateFolder).entryInfoList({QStringLiteral("*.laz")}, QDir::Files, QDir::Unsorted);
    std::uint64_t total = 0;
    for (const QFileInfo& file : files) {
        LasFileInfo info;
        // A file that cannot be read adds nothing, so the total falls short of 12 and the check
        // fails.
        if (inspect_las_file(tarvikFsPath(file.absoluteFilePath()), info, error))
            total += info.point_count;
    }
    record.check(files.size() == 2 && total == 12, QStringLiteral("two BBoxes produce two files with 12 total points"));

    WorkflowNode progress;
    progress.progress = 9.0f;
    progress.current_tile = 1;
    progress.tile_count = 3;
    // The tile number is printed as stored, so current_tile 1 of 3 reads 1/3 with nothing added.
    record.check(workflow_node_caption(progress) == "Running 9% - tile 1/3",
                 QStringLiteral("node progress identifies the Catalog tile and total"));

    window.workflowInputSources = keptInputSelection();
}

} // namespace tarvik
