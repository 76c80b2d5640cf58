// The processing checklist and scope group of the UI regression run: the
// checklist lists every loaded file whatever its display state and offers no
// way to add files; the processing scope works on the checked sources, merges
// back what the run changed and restores everything else; the Ground Filtering
// dialog shows the checklist; Classification runs in memory without an export.

#include "selfcheck/ui_regression_processing_group.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <exception>
#include <filesystem>
#include <vector>

#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "scene/source_subset_scope.h"
#include "selfcheck/ui_regression_run.h"
#include "tools/geometry_voxel_run.h"
#include "tools/run_frame.h"
#include "window/main_window.h"
#include "window/processing_files.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// Builds a point on y = 0 with class 1 and RGB marked present. Class 1 is the starting value that
// later checks compare against when they look for a changed or restored class.
Point colouredPoint(float x, float z, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                    std::uint32_t source)
{
    Point point;
    point.x = x;
    point.y = 0.0f;
    point.z = z;
    point.classification = 1;
    point.red = red;
    point.green = green;
    point.blue = blue;
    point.has_rgb = 1;
    point.source_index = source;
    return point;
}

// One point per source: source 0 at x 1, z 10 and source 1 at x 20, z 25. The checks below rely on
// these numbers to tell the points apart. Without colour only the has_rgb flag is cleared; the
// red, green and blue values stay.
std::vector<Point> twoSourcePoints(bool coloured)
{
    std::vector<Point> points = {colouredPoint(1.0f, 10.0f, 20, 80, 30, 0), colouredPoint(20.0f, 25.0f, 40, 100, 50, 1)};
    if (!coloured)
        for (Point& point : points)
            point.has_rgb = 0;
    return points;
}

} // namespace

// The scope steps share the model s1, so each block starts from what the previous one merged back
// and their order matters. In a block the scope narrows the model, the code edits it as a tool
// would, and mergeBack settles the result.
void tarvikUiRegressionProcessingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QDir out(folder);
    const QString pathA = out.filePath(QStringLiteral("source_a.las"));
    const QString pathB = out.filePath(QStringLiteral("source_b.las"));
    const std::vector<std::filesystem::path> sources = {tarvikFsPath(pathA), tarvikFsPath(pathB)};

    // The checklist.
    {
        ProcessingFiles checklist(&window, {pathA, pathB});
        record.check(checklist.fileList()->count() == 2 && checklist.checkedFiles().size() == 2,
                     QStringLiteral("processing checklist lists loaded files independently of display visibility"));
        // Unchecking row 0 must leave just source_b. The size is tested first so that front() is
        // not called on an empty list.
        checklist.fileList()->item(0)->setCheckState(Qt::Unchecked);
        const QList<QString> checked = checklist.checkedFiles();
        record.check(checked.size() == 1 && tarvikPathKey(checked.front()) == tarvikPathKey(pathB),
                     QStringLiteral("unchecked source excluded from processing checklist"));
        // Searches the whole widget tree below the checklist, so a button nested in a layout or
        // sub-widget counts too. The match is case-sensitive and finds "Add" anywhere in the
        // label.
        bool adds = false;
        for (QAbstractButton* button : checklist.findChildren<QAbstractButton*>())
            adds = adds || button->text().contains(QStringLiteral("Add"));
        record.check(!adds, QStringLiteral("processing checklist has no Add files option"));
        checklist.show();
        checklist.adjustSize(); // a child of the hidden window keeps its default size otherwise
        checklist.grab(QRect(QPoint(0, 0), QSize(-1, -1))).save(out.filePath(QStringLiteral("processing_files.png")));
        checklist.hide();
    }

    // The processing scope on a scene of the group's own.
    QtSceneModel s1;
    s1.assign_points(twoSourcePoints(true), sources, PointCloudLoadTransform{});
    // Source 0 starts disabled so that a later check can tell whether the scope put the visibility
    // back.
    s1.set_source_enabled(0, false);
    s1.groundMask = {0, 0};
    s1.colorMode = 0;
    // 64 columns by 8 rows make 512 cells, so both arrays below need exactly 512 entries.
    s1.chm.cols = 64;
    s1.chm.rows = 8;
    s1.chm.values.assign(512, 12.0f);
    s1.chm.valid.assign(512, 1);
    {
        // While this scope lives, s1 holds only the point at x = 20 and its source number changes
        // from 1 to 0. The raster origin must be at 19 or more, which allows one unit of margin
        // left of that point.
        SourceSubsetScope scope(s1, {1}, false);
        record.check(s1.chm.cols < 64 && s1.chm.origin_x >= 19.0f,
                     QStringLiteral("CHM-based tools restrict the working raster to the checked cloud extent"));
        record.check(s1.points.size() == 1 && s1.points[0].x == 20.0f && s1.points[0].source_index == 0,
                     QStringLiteral("processing scope exposes only selected file with local source mapping"));
        // The code runs on after a failed check, so an empty point list has to be caught before
        // indexing.
        if (!s1.points.empty())
            s1.points[0].classification = 2;
        // Both edits stand for what a tool leaves behind: a mask sized for the one scoped point,
        // and a display mode that must not replace the original mode 0.
        s1.groundMask = {1};
        s1.colorMode = 3;
        // Passing true keeps the edits. The checks come after the closing brace, so they see the
        // model once the scope has been destroyed.
        scope.mergeBack(true);
    }
    record.check(s1.source_paths.size() == 2 && s1.points.size() == 2 && !s1.is_source_enabled(0),
                 QStringLiteral("processing preserves unchecked source and its visibility"));
    record.check(s1.chm.cols == 64, QStringLiteral("read-only scoped canopy processing preserves the full project CHM"));
    // The edited point must return to position 1 with class 2 and its source number turned from
    // the local 0 back to 1, while point 0 keeps class 1.
    record.check(s1.points.size() == 2 && s1.points[0].classification == 1 && s1.points[1].classification == 2 &&
                     s1.points[1].source_index == 1,
                 QStringLiteral("classification changes only the checked source"));
    record.check(s1.colorMode == 0, QStringLiteral("selected clip processing preserves the original collection RGB "
                                                   "display mode"));

    {
        QtSceneModel s2;
        // The same steps on points without colour: mode 0 cannot be put back, so mode 1 is
        // expected. The model is declared before the scope because the scope works on it and must
        // be destroyed first.
        s2.assign_points(twoSourcePoints(false), sources, PointCloudLoadTransform{});
        s2.colorMode = 0;
        SourceSubsetScope scope(s2, {1}, false);
        s2.colorMode = 3;
        scope.mergeBack(true);
        record.check(s2.colorMode == 1,
                     QStringLiteral("selected processing falls back from unavailable RGB to elevation display"));
    }

    {
        SourceSubsetScope scope(s1, {0}, false);
        // Class 6 is written inside the scope and then dropped by mergeBack(false), so the point
        // must read class 1 again.
        if (!s1.points.empty())
            s1.points[0].classification = 6;
        scope.mergeBack(false);
    }
    record.check(!s1.points.empty() && s1.points[0].classification == 1,
                 QStringLiteral("cancelled scoped processing restores original classes"));

    // The constructor itself must throw for an empty selection; the flag is set nowhere but in the
    // handler.
    bool refused = false;
    try {
        SourceSubsetScope scope(s1, {}, false);
    } catch (const std::exception&) {
        refused = true;
    }
    record.check(refused, QStringLiteral("empty processing source selection rejected"));

    {
        // Imitates height normalization of source 1: z drops from 25 to 5 while pointElevations
        // keeps the 25. After the merge the list must cover both points as {10, 25}, the 10 being
        // the untouched z of the unchecked point.
        SourceSubsetScope scope(s1, {1}, false);
        s1.pointElevations = {25.0f};
        if (!s1.points.empty())
            s1.points[0].z = 5.0f;
        s1.set_vertical_domain_hag(true);
        s1.heightAboveGroundCloud = true;
        scope.mergeBack(true);
    }
    record.check(s1.vertical_domain_hag && s1.points.size() == 2 && !point_visible(s1, 0) && point_visible(s1, 1) &&
                     s1.pointElevations == std::vector<float>{10.0f, 25.0f},
                 QStringLiteral("partial normalization preserves original elevations and does not invent unchecked "
                                "HAG"));

    // The Ground Filtering dialog and Classification on the window's scene.
    QtSceneModel& scene = *window.sceneModel;
    // The reference aliases the window's own model, so the assignments below replace it in place.
    // The copy is moved back on the last line; an early return added in between would have to
    // restore it first.
    QtSceneModel kept = scene;
    scene = QtSceneModel();
    scene.assign_points(twoSourcePoints(true), sources, PointCloudLoadTransform{});
    // A flat ground grid of 32 by 32 cells, hence 1024 entries in each array. With cell size 1 and
    // origin 0 it spans x from 0 to 32, which takes in the points at x 1 and 20.
    scene.dtm.cols = 32;
    scene.dtm.rows = 32;
    scene.dtm.cell_size = 1.0f;
    scene.dtm.origin_x = 0.0f;
    scene.dtm.origin_y = 0.0f;
    scene.dtm.values.assign(1024, 0.0f);
    scene.dtm.valid.assign(1024, 1);

    // The shot is queued before the tool call because a modal dialog blocks there and runs its own
    // event loop, which then fires the timer. If no dialog is up, the flag stays false and the
    // check fails. Rejecting the dialog lets the call return.
    bool checklistShown = false;
    QTimer::singleShot(0, &window, [&checklistShown, out] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        const auto* list = dialog->findChild<QListWidget*>(QStringLiteral("ProcessingFileChecklist"));
        checklistShown = list && list->count() == 2;
        dialog->grab().save(out.filePath(QStringLiteral("ground_input_checklist.png")));
        dialog->reject();
    });
    tarvikExecuteProcessingTool(window, QStringLiteral("Ground Filtering"), true, true);
    record.check(checklistShown, QStringLiteral("Ground Filtering dialog uses loaded-file checklist"));

    WorkflowNode node;
    node.type = WorkflowTaskType::Classification;
    const QString exportFolder = out.filePath(QStringLiteral("no_classification_export"));
    node.output_directory = exportFolder.toStdString();
    QString captured;
    // A message box would block the run until answered, so every 100 ms an open one is accepted.
    // Its text goes into the record; with several boxes only the last text remains.
    QTimer messages;
    messages.setInterval(100);
    QObject::connect(&messages, &QTimer::timeout, [&captured] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            captured = box->text();
            box->accept();
        }
    });
    messages.start();
    const bool classified = tarvikRunGeometryVoxelTool(window, node, false, {});
    messages.stop();
    if (!captured.isEmpty())
        record.detail(captured);
    // The node names an output folder that nothing here creates, so its absence after a successful
    // run shows that no export was written there.
    record.check(classified && !QFileInfo::exists(exportFolder),
                 QStringLiteral("Classification defaults to in-memory processing without a mandatory LAZ export"));

    scene = std::move(kept);
}

} // namespace tarvik
