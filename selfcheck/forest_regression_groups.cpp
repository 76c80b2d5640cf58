// The virtual forest groups of the UI regression run, shared with the
// "--virtual-forest-check" self-check: the Virtual Forest dialog as it opens,
// tree picking, the forest's distance limit and the walk physics, six
// forester pictures, the Virtual Forest layer's properties panel, and the
// ground the forest stands on without a DTM.

#include "selfcheck/forest_regression_groups.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <QTreeWidgetItem>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_run.h"
#include "view3d/point_cloud_view.h"
#include "view3d/point_detail.h"
#include "view3d/scene_set_aside.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

Point fixturePoint(float x, float y, float z)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Builds a tree whose id is fixed at 1, which is enough because the stands made from it hold a
// single tree. A stand with several would need distinct ids. Both height fields get the same
// value.
TarvikTreeAttribute fixtureTree(float x, float y, float height, float crownRadius, float crownBase)
{
    TarvikTreeAttribute tree;
    tree.tree_id = 1;
    tree.x = x;
    tree.y = y;
    tree.HMAX = height;
    tree.height = height;
    tree.CRAD = crownRadius;
    tree.CBH = crownBase;
    return tree;
}

// Searches the labels at any depth below the dialog. isVisibleTo asks whether a label would show
// if the dialog itself were shown, so a label inside a hidden group does not count, while the
// state of the dialog's own window does not matter.
bool visibleLabelContains(const QWidget* dialog, const QString& text, Qt::CaseSensitivity cs = Qt::CaseSensitive)
{
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->isVisibleTo(dialog) && label->text().contains(text, cs))
            return true;
    return false;
}

// What the dialog looked like while it was open.
struct DialogSeen {
    // Stays false until the first dialog that is not a message box has been seen. The other flags
    // also start as false, so a dialog that never opens, or lacks the expected controls, fails the
    // checks built on them.
    bool handled = false;
    QSize frame;
    QString title;
    QStringList others;
    bool svsHidden = false;
    bool linesAndRings = false;
    bool linesHidden = false;
};

// Runs from the timer while the dialog's modal loop is active. It records size, title and other
// windows first, before touching any control, then switches the tree family twice, noting visible
// labels and saving a picture each time, and closes the dialog at the end.
void inspectDialog(QDialog* dialog, const TarvikMainWindow& window, const QString& folder, DialogSeen& seen)
{
    // Set before anything else, so that later timer ticks take the branch that merely closes a
    // dialog.
    seen.handled = true;
    seen.frame = dialog->frameGeometry().size();
    seen.title = dialog->windowTitle();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == dialog || widget == &window || !widget->isVisible())
            continue;
        const QSize size = widget->frameGeometry().size();
        // Skips a widget only when both sides are under 60 pixels: 40 x 30 is ignored, but a 300 x
        // 40 strip is still reported as a second window.
        if (size.width() < 60 && size.height() < 60)
            continue;
        // Windows without a title are named by their Qt class, so that the result line can still
        // tell them apart.
        const QString name = widget->windowTitle().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                             : widget->windowTitle();
        seen.others << QStringLiteral("%1 %2x%3").arg(name).arg(size.width()).arg(size.height());
    }
    QComboBox* family = nullptr;
    // The family box is found by one of its entries, not by its position, so other combo boxes may
    // come before it in the dialog.
    for (QComboBox* combo : dialog->findChildren<QComboBox*>())
        if (combo->findText(QStringLiteral("Simple geometric trees"), Qt::MatchExactly) >= 0) {
            family = combo;
            break;
        }
    if (family) {
        // Entry 0 is inspected as the simple family and entry 1 as the SVS family, so the order of
        // the entries matters here. Events are processed after each switch so that the labels and
        // the picture show the new state.
        family->setCurrentIndex(0);
        QApplication::processEvents();
        seen.svsHidden = !visibleLabelContains(dialog, QStringLiteral("SVS catalog"));
        seen.linesAndRings = visibleLabelContains(dialog, QStringLiteral("Vertical crown lines")) &&
                             visibleLabelContains(dialog, QStringLiteral("Horizontal crown rings"));
        dialog->grab().save(QDir(folder).filePath(QStringLiteral("virtual_forest_simple.png")));
        family->setCurrentIndex(1);
        QApplication::processEvents();
        seen.linesHidden = !visibleLabelContains(dialog, QStringLiteral("Vertical crown lines"));
        dialog->grab().save(QDir(folder).filePath(QStringLiteral("virtual_forest_svs.png")));
    }
    // Closes without accepting, which ends the modal loop that the tool is waiting in.
    dialog->reject();
}

// Puts the walker into the given pose and body, draws it at once with repaint, lets pending events
// run, and only then grabs the picture. Returns false without a view or when the file cannot be
// saved.
bool foresterSnapshot(TarvikMainWindow& window, const QString& folder, int pose, int body, const QString& name)
{
    TarvikPointCloudView* view = window.cloudView;
    if (!view)
        return false;
    view->setupWalkTestPose(pose, body);
    view->repaint();
    QApplication::processEvents();
    return view->grab().save(QDir(folder).filePath(name));
}

} // namespace

// Opens the tool on a tiny scene and judges it from what the timer callback stored in the local
// record. The tool call does not return while its dialog is open, so the inspection has to happen
// inside that call; the result lines are written after it.
void tarvikUiRegressionForestPanelGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    QtSceneModel& scene = *window.sceneModel;
    const auto line = [&record](bool ok, const QString& text) { record.check(ok, text); };
    // The tool's dialog as it opens, on a one-point, one-tree scene.
    const ScopedSceneSetAside aside(scene);
    std::vector<Point> points{fixturePoint(1.0f, 1.0f, 10.0f)};
    scene.assign_points(std::move(points), {std::filesystem::path("forest_fixture.las")}, PointCloudLoadTransform());
    scene.trees = {fixtureTree(1.0f, 1.0f, 20.0f, 3.0f, 8.0f)};
    DialogSeen seen;
    // The first dialog is looked at and closed; message boxes on the way
    // are answered and anything opening after it is closed, so the tool
    // never waits on a user.
    QTimer watcher;
    // Runs on the event loop, including the nested loop of a modal dialog, and does nothing as
    // long as no dialog is active. The order of the tests matters: a message box is a QDialog too
    // and would otherwise be inspected as if it were the panel.
    QObject::connect(&watcher, &QTimer::timeout, &window, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            write_log_line("INFO", ("Virtual forest check answered a message box: " + box->text()).toStdString());
            box->reject();
        } else if (!seen.handled) {
            inspectDialog(dialog, window, folder, seen);
        } else {
            dialog->reject();
        }
    });
    // Must start before the tool does, because the next call blocks as soon as a dialog opens. An
    // interval of 0 fires whenever the event loop has nothing else to do, so the first size seen
    // is close to the one at opening.
    watcher.start(0);
    window.runProcessingTool(QStringLiteral("Virtual Forest"));
    watcher.stop();
    line(seen.svsHidden && seen.linesHidden, QStringLiteral("virtual forest hides other rendering-family controls"));
    line(seen.linesAndRings, QStringLiteral("simple crown line and ring counts available"));
    // A default QSize is invalid, so this line also fails when no dialog was seen at all. The list
    // of other windows is empty in that case, so the next line alone would not show it.
    line(seen.frame.isValid() && seen.frame.width() >= 880 && seen.frame.height() >= 600,
         QStringLiteral("the Virtual Forest panel is already at its full size when it opens, with no small window "
                        "first (%1x%2, \"%3\")")
             .arg(seen.frame.width())
             .arg(seen.frame.height())
             .arg(seen.title));
    line(seen.others.isEmpty(), QStringLiteral("no second window appears while the Virtual Forest panel opens (%1)")
                                    .arg(seen.others.isEmpty() ? QStringLiteral("none")
                                                               : seen.others.join(QStringLiteral(", "))));
}

// Relies on the view's own picking and walk checks for most of the work, and tests the distance
// limit directly through the two radius functions. A missing view counts as a failure, and the
// fallback texts are used when a check leaves no message.
void tarvikUiRegressionForestPickingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString&)
{
    QtSceneModel& scene = *window.sceneModel;
    TarvikPointCloudView* view = window.cloudView;
    const auto line = [&record](bool ok, const QString& text) { record.check(ok, text); };
    // Tree picking and the forest's distance limit.
    {
        QString message;
        const bool picked = view && view->runForestPickingCheck(&message);
        line(picked, message.isEmpty() ? QStringLiteral("realistic model reduction, tree picking and highlight marker")
                                       : message);
        // Kept so that the limits tried below do not stay in the scene.
        const double limit = scene.treeDrawDistance;
        scene.treeDrawDistance = 0.0;
        line(tarvikForestLodRadius(scene, 1000.0) == 0.0, QStringLiteral("no limit draws every tree"));
        scene.treeDrawDistance = 1.0;
        // A radius of 0 stands for no limit, so a limit too small for the stand is dropped instead
        // of hiding all trees.
        line(tarvikForestLodRadius(scene, 1000.0) == 0.0, QStringLiteral("a 1 m limit in a 1 km stand cannot empty the scene"));
        scene.treeDrawDistance = 400.0;
        const double radius = tarvikForestLodRadius(scene, 1000.0);
        line(std::abs(radius - 400.0) < 1e-9, QStringLiteral("a usable limit is kept"));
        // With the radius of 400, a tree 10 units away is inside and one 900 away is outside.
        line(tarvikWithinRadius(0.0, 0.0, 10.0, 0.0, radius) && !tarvikWithinRadius(0.0, 0.0, 900.0, 0.0, radius),
             QStringLiteral("instances inside the limit are drawn and instances outside it are skipped"));
        line(tarvikWithinRadius(0.0, 0.0, 900.0, 0.0, 0.0), QStringLiteral("an unlimited scene draws distant trees"));
        scene.treeDrawDistance = limit;
    }
    // The walking forester's physics.
    QString message;
    const bool walked = view && view->runWalkPhysicsCheck(&message);
    line(walked, message.isEmpty() ? QStringLiteral("walk speed, jump arc, air control and run modifier") : message);
}

void tarvikUiRegressionForesterCapturesGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                             const QString& folder)
{
    QtSceneModel& scene = *window.sceneModel;
    TarvikPointCloudView* view = window.cloudView;
    const auto line = [&record](bool ok, const QString& text) { record.check(ok, text); };
    // Pictures of the forester on a flat stand.
    const ScopedSceneSetAside aside(scene);
    DTMGrid& dtm = scene.dtm;
    // 48 cells of 1 unit starting at -24 cover -24 to 24 on both axes, so the walker, the four
    // points and the tree at (7, 7) are placed around the middle. Both arrays need cols * rows
    // entries.
    dtm.cols = dtm.rows = 48;
    dtm.cell_size = 1.0f;
    dtm.origin_x = dtm.origin_y = -24.0f;
    dtm.values.assign(48 * 48, 100.0f);
    dtm.valid.assign(48 * 48, 1);
    dtm.min_value = dtm.max_value = 100.0f;
    // The points lie at the same height of 100 as the terrain, so cloud and DTM agree about where
    // the ground is.
    std::vector<Point> points{fixturePoint(-8, -8, 100), fixturePoint(8, -8, 100), fixturePoint(-8, 8, 100),
                              fixturePoint(8, 8, 100)};
    scene.assign_points(std::move(points), {std::filesystem::path("forester_capture.las")},
                        PointCloudLoadTransform());
    scene.trees = {fixtureTree(7.0f, 7.0f, 18.0f, 3.0f, 7.0f)};
    scene.virtualForestVisible = true;
    bool saved = view != nullptr;
    if (view) {
        view->setWalkMode(true);
        // In the order pose, body, file name: pose 0 is the front, 1 the side and 2 the face, and
        // body 0 is the man and 1 the woman.
        const struct {
            int pose, body;
            const char* name;
        } shots[] = {{0, 0, "walk_forester_man_front.png"},  {1, 0, "walk_forester_man_side.png"},
                     {0, 1, "walk_forester_woman_front.png"}, {1, 1, "walk_forester_woman_side.png"},
                     {2, 0, "walk_forester_man_face.png"},   {2, 1, "walk_forester_woman_face.png"}};
        // The snapshot stands before the && so that it is taken even after an earlier one failed;
        // the other way round, one failed save would skip the rest.
        for (const auto& shot : shots)
            saved = foresterSnapshot(window, folder, shot.pose, shot.body, QString::fromLatin1(shot.name)) && saved;
        view->setWalkMode(false);
    }
    line(saved, QStringLiteral("forester faces and stride captured for inspection"));
}

// Feeds a layer item to the properties hook, then drives the controls it finds in the dock and
// compares the scene with them. The first spin box is taken to be the vertical offset and the
// first combo box the placement, so reordering the panel breaks these checks.
void tarvikUiRegressionForestLayerPanelGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString&)
{
    QtSceneModel& scene = *window.sceneModel;
    const auto line = [&record](bool ok, const QString& text) { record.check(ok, text); };
    // The Virtual Forest layer's properties panel.
    auto item = std::make_unique<QTreeWidgetItem>(QStringList{QStringLiteral("Virtual Forest")});
    // The user role carries the key of the layer; the visible text is only its caption. The item
    // belongs to no tree widget, so the unique_ptr owns it until the group ends.
    item->setData(0, Qt::UserRole, QStringLiteral("virtualforest"));
    if (window.updatePropertiesHook)
        window.updatePropertiesHook(item.get());
    QApplication::processEvents();
    QWidget* panel = window.propertiesDock ? window.propertiesDock->widget() : nullptr;
    line(panel != nullptr, QStringLiteral("the Virtual Forest layer opens a properties panel"));
    if (panel) {
        const auto combos = panel->findChildren<QComboBox*>();
        const auto spins = panel->findChildren<QDoubleSpinBox*>();
        const auto checks = panel->findChildren<QCheckBox*>();
        line(combos.size() >= 1 && spins.size() >= 2 && checks.isEmpty(),
             QStringLiteral("the panel exposes placement, vertical offset and model opacity, and no rendering "
                            "switches (%1 combo, %2 spin, %3 check)")
                 .arg(combos.size())
                 .arg(spins.size())
                 .arg(checks.size()));
        bool crown = false;
        for (const QLabel* label : panel->findChildren<QLabel*>())
            crown = crown || label->text().contains(QStringLiteral("crown"), Qt::CaseInsensitive);
        line(!crown, QStringLiteral("the panel leaves the procedural crown detail to the Create Virtual Forest dialog"));
        // Keeps the code below from calling first() on an empty list, and records a failure of its
        // own.
        if (spins.size() < 2) {
            line(false, QStringLiteral("the panel has the expected number of controls"));
        } else {
            // A spin box signals only when its value changes, so the test value has to differ from
            // the current one. 3.25 also survives rounding to two decimals.
            spins.first()->setValue(3.25);
            QApplication::processEvents();
            line(std::abs(scene.forestVerticalOffset - 3.25) < 1e-9,
                 QStringLiteral("a change in the panel reaches the scene (vertical offset)"));
            if (!combos.isEmpty()) {
                QComboBox* combo = combos.first();
                const int was = combo->currentIndex();
                // Moves to the other entry in either case, 0 to 1 or anything else to 0, because
                // setting the current index again would send no signal.
                combo->setCurrentIndex(was == 0 ? 1 : 0);
                QApplication::processEvents();
                // Entry 0 means that the trees follow the ground, so the flag must equal that
                // comparison whichever entry was chosen.
                line(scene.forestFollowsGround == (combo->currentIndex() == 0),
                     QStringLiteral("a combo change reaches the scene (tree placement)"));
                combo->setCurrentIndex(was);
                QApplication::processEvents();
            }
            spins.first()->setValue(0.0);
            QApplication::processEvents();
        }
    }
    if (window.propertiesDock)
        window.propertiesDock->hide();
}

// Replaces the scene's cloud with a slope of known height and asks the scene for the ground at
// single places. There is no early return, so the DTM, the offset and the height-above-ground flag
// are put back whatever the checks find.
void tarvikUiRegressionForestGroundGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString&)
{
    QtSceneModel& scene = *window.sceneModel;
    const auto line = [&record](bool ok, const QString& text) { record.check(ok, text); };
    // The ground under the forest without a DTM: the cloud's own surface.
    const DTMGrid dtm = scene.dtm;
    const bool hag = scene.heightAboveGroundCloud;
    scene.dtm = DTMGrid();
    scene.dtm.cols = scene.dtm.rows = 0;
    scene.dtm.origin_x = scene.dtm.origin_y = 0.0f;
    scene.dtm.cell_size = 1.0f;
    scene.heightAboveGroundCloud = false;
    std::vector<Point> points;
    points.reserve(1600);
    // z is 100 + i and x is 10 i, a rise of 1 in 10 along x and level along y. The ground should
    // thus be 102 at x = 20 and 136 at x = 360.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
            points.push_back(fixturePoint(10.0f * i, 10.0f * j, static_cast<float>(0.1 * 10.0 * i + 100.0)));
    scene.assign_points(std::move(points), {std::filesystem::path("virtual_forest_ground_check.las")},
                        PointCloudLoadTransform());
    scene.set_vertical_domain_hag(false);
    // A mask made for the previous cloud does not describe these 1600 points.
    scene.visibility_mask.clear();
    double low = 0.0, high = 0.0;
    const bool lowOk = scene.groundElevationAt(20.0, 20.0, low);
    const bool highOk = scene.groundElevationAt(360.0, 360.0, high);
    // The 4 m tolerance leaves room for a coarse surface, but a flat one at the mean height of
    // 119.5 m would miss both values.
    line(lowOk && highOk && std::abs(low - 102.0) <= 4.0 && std::abs(high - 136.0) <= 4.0 && high - low > 25.0,
         QStringLiteral("without a DTM the forest ground follows the point cloud (%1 m low / %2 m high)")
             .arg(low, 0, 'f', 1)
             .arg(high, 0, 'f', 1));
    // The offset the ground lookup adds for everything the 3D view stands on
    // the ground, the forest included.
    const double offset = scene.elevationOffset;
    // Compared with the low value measured above, not with 102, so the surface's own error cancels
    // out. This needs the offset before the change to be 0.
    scene.elevationOffset = 2.5;
    double lifted = 0.0;
    const bool liftedOk = scene.groundElevationAt(20.0, 20.0, lifted);
    line(liftedOk && std::abs(lifted - (low + 2.5)) < 0.01, QStringLiteral("the vertical offset lifts the derived ground"));
    scene.elevationOffset = offset;
    line(scene.groundSurfaceDescription().contains(QStringLiteral("point-cloud ground surface")),
         QStringLiteral("the layer panel names the derived ground source"));
    scene.heightAboveGroundCloud = true;
    // Starts at 1 so that a lookup that reports success without writing a height fails the check.
    double plane = 1.0;
    const bool planeOk = scene.groundElevationAt(10.0, 0.0, plane);
    line(planeOk && std::abs(plane) <= 1e-6,
         QStringLiteral("a height-above-ground cloud plants the forest on the zero ground plane"));
    scene.heightAboveGroundCloud = hag;
    scene.dtm = dtm;
}

} // namespace tarvik
