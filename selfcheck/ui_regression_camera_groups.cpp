// The camera and window layout groups of the UI regression run: the CHM
// inspector, the zoom drop-down, measuring picks that leave the camera alone,
// the right-drag pan with its centre cross and pivot relocation, rotations
// about the chosen pivot; then the floating workflow editor, Catalog, Profile
// and assistant windows, which can neither displace nor dock over the 3D
// workspace, and the tree methods of installed plug-ins.

#include "selfcheck/ui_regression_camera_groups.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QFrame>
#include <QMatrix4x4>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSplitter>
#include <QToolButton>
#include <QVector4D>

#include <algorithm>
#include <cmath>

#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_chm_inspector.h"
#include "selfcheck/ui_regression_run.h"
#include "tools/tree_detection_tool.h"
#include "tools/tree_plugin_manager.h"
#include "view3d/camera_math.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The central splitter's geometry noted by the camera group before any
// floating window moves; the window layout group compares against it.
QRect& notedSplitterGeometry()
{
    // Built on the first call and returned by reference, so the camera group can assign through
    // the call and the layout group reads the same object later. Until that assignment it holds a
    // null QRect, so the layout group's comparisons depend on the camera group having run first.
    static QRect geometry;
    return geometry;
}

// The check frame: the scene cloud's extent centre and its largest size (at
// least 1).
struct CheckFrame {
    float cx = 0.0f, cy = 0.0f, cz = 0.0f;
    float s = 1.0f;
};

CheckFrame checkFrame(const QtSceneModel& scene)
{
    // Indices 0 to 2 hold the low x, y, z and 3 to 5 the high ones. For an extent of 100 x 40 x 20
    // starting at zero, the centre is (50, 20, 10) and s is 100, so x = 100 becomes 0.5 in the
    // frame.
    const Extent6& e = scene.extent;
    CheckFrame frame;
    frame.cx = float((e[0] + e[3]) / 2.0);
    frame.cy = float((e[1] + e[4]) / 2.0);
    frame.cz = float((e[2] + e[5]) / 2.0);
    // The floor of 1.0 keeps the later divisions by s defined for a flat or single-point cloud.
    frame.s = float(std::max({e[3] - e[0], e[4] - e[1], e[5] - e[2], 1.0}));
    return frame;
}

// Identity, translate (pan x, pan y, -zoom), translate p, rotate pitch about
// x, rotate yaw about z, translate -p, with p the pivot in the check frame.
QMatrix4x4 cameraMatrix(const CheckFrame& frame, const CameraView& view)
{
    const float px = float((view.pivotX - frame.cx) / frame.s);
    const float py = float((view.pivotY - frame.cy) / frame.s);
    const float pz = float((view.pivotZ - frame.cz) / frame.s);
    // QMatrix4x4 calls multiply on the right, so the last call acts first on a point: the pivot
    // goes to the origin, yaw and pitch turn about it, it moves back, then pan and zoom apply. The
    // pivot itself therefore lands on p + (panX, panY, -zoom) whatever the angles are, which the
    // centre cross check relies on.
    QMatrix4x4 m;
    m.translate(float(view.panX), float(view.panY), float(-view.zoom));
    m.translate(px, py, pz);
    m.rotate(float(view.pitch), 1.0f, 0.0f, 0.0f);
    m.rotate(float(view.yaw), 0.0f, 0.0f, 1.0f);
    m.translate(-px, -py, -pz);
    return m;
}

// The widget position of resident point `index` under the check projection.
QPointF projectPoint(const QtSceneModel& scene, const TarvikPointCloudView& view, const CheckFrame& frame,
                     std::size_t index)
{
    const Point& point = scene.points[index];
    double h = point.z;
    // A cloud held as height above ground but displayed unnormalised is projected at its
    // elevations. The size test guarantees one elevation per point before indexing; otherwise the
    // point's own z stands.
    if (scene.vertical_domain_hag && !scene.normalizedDisplay && scene.pointElevations.size() == scene.points.size())
        h = scene.pointElevations[index];
    QMatrix4x4 projection;
    projection.perspective(45.0f, float(view.width()) / float(std::max(1, view.height())), 0.15f, 5.15f);
    QMatrix4x4 camera;
    // This fixed camera matches the start state set in the camera group (yaw 35, pitch -35, zoom
    // 2.4, pivot at the frame centre). The result agrees with the widget only while the view keeps
    // that state; change both places together.
    camera.translate(0.0f, 0.0f, -2.4f);
    camera.rotate(-35.0f, 1.0f, 0.0f, 0.0f);
    camera.rotate(35.0f, 0.0f, 0.0f, 1.0f);
    const QVector4D clip = (projection * camera) * QVector4D(float((point.x - frame.cx) / frame.s),
                                                              float((point.y - frame.cy) / frame.s),
                                                              float((h - frame.cz) / frame.s), 1.0f);
    // Dividing by w gives coordinates from -1 to 1. In a view 800 wide, ndcX = 0.5 gives x = 600.
    // The y axis is flipped because widget rows count downwards, so ndcY = 1 is row 0.
    const double ndcX = clip.x() / clip.w();
    const double ndcY = clip.y() / clip.w();
    return {view.width() * (ndcX + 1.0) / 2.0, view.height() * (1.0 - ndcY) / 2.0};
}

void sendMouse(QWidget& widget, QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // sendEvent delivers synchronously, so the handler has finished on return and callers may read
    // the camera on the next line. By Qt's convention a move carries NoButton with the held
    // buttons, and a release no longer lists the released button as held.
    QMouseEvent event(type, position, widget.mapToGlobal(position), button, held, modifiers);
    QCoreApplication::sendEvent(&widget, &event);
}

bool sameCamera(const CameraView& a, const CameraView& b)
{
    // Exact equality without a tolerance: a camera that was left alone must return the very same
    // doubles, and even a tiny drift counts as movement.
    return a.yaw == b.yaw && a.pitch == b.pitch && a.zoom == b.zoom && a.panX == b.panX && a.panY == b.panY &&
           a.pivotX == b.pivotX && a.pivotY == b.pivotY && a.pivotZ == b.pivotZ;
}

bool samePivot(const CameraView& a, const CameraView& b)
{
    return a.pivotX == b.pivotX && a.pivotY == b.pivotY && a.pivotZ == b.pivotZ;
}

void processEventsOnce()
{
    // Runs the show, resize and layout events already queued, so geometry read afterwards is
    // settled.
    QCoreApplication::processEvents();
}

QRect splitterGeometry(const TarvikMainWindow& window)
{
    return window.viewSplitter ? window.viewSplitter->geometry() : QRect();
}

// Equals Qt's default maximum widget width (QWIDGETSIZE_MAX), so a widget still reporting it has
// had no cap applied.
constexpr int kNoWidthCap = 16777215;

} // namespace

// Works through one chain of camera snapshots: c0 at the start, a during the pan, b after release,
// d after rotation, e during the Shift drag. Checks compare a snapshot with an earlier one, so the
// order of the gestures matters.
void tarvikUiRegressionCameraGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QDir out(folder);
    // Must be set before show(): the window is then laid out and counts as visible without
    // appearing on the desktop.
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.resize(1280, 800);
    window.show();
    window.show3DView(false);
    processEventsOnce();

    record.check(window.workflowEditor &&
                     tarvikCheckChmInspector(*window.workflowEditor, out.filePath(QStringLiteral("chm_method_fields.png"))),
                 QStringLiteral("CHM inspector shows only the selected method parameters for all 12 methods"));

    // Noted after the resize, show and event pass, so it is the settled layout that the floating
    // windows must not disturb.
    notedSplitterGeometry() = splitterGeometry(window);
    TarvikPointCloudView* view = window.cloudView;
    QtSceneModel& scene = *window.sceneModel;
    const CheckFrame frame = checkFrame(scene);
    if (view) {
        view->repaint();
        CameraView start;
        start.yaw = 35.0;
        start.pitch = -35.0;
        start.zoom = 2.4;
        start.pivotX = frame.cx;
        start.pivotY = frame.cy;
        start.pivotZ = frame.cz;
        view->setCameraState(start, false);
        view->repaint();
    }

    const auto* zoom = window.findChild<QToolButton*>(QStringLiteral("zoomDropdown"));
    record.check(zoom && zoom->menu() && zoom->menu()->actions().size() == 3,
                 QStringLiteral("Zoom dropdown contains Zoom In, Zoom Out and Full Extent"));

    // Without a view there is nothing to drive, so one failed record stands for the gestures
    // below.
    if (!view) {
        record.check(false, QStringLiteral("right-drag shows a fixed viewport-center cross"));
        return;
    }
    const CameraView c0 = view->cameraState();
    // Measuring a height needs two different points, so a smaller cloud adds no measuring records.
    if (scene.points.size() > 1) {
        view->startMeasureHeight();
        // The first and last points are clicked at their projected positions. The 3 pixel move
        // between press and release imitates a shaky hand, which must still count as a pick and
        // not as a rotation.
        for (const std::size_t index : {std::size_t(0), scene.points.size() - 1}) {
            const QPointF p = projectPoint(scene, *view, frame, index);
            sendMouse(*view, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
            sendMouse(*view, QEvent::MouseMove, p + QPointF(3, 3), Qt::NoButton, Qt::LeftButton);
            sendMouse(*view, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
            view->repaint();
        }
        record.check(sameCamera(view->cameraState(), c0),
                     QStringLiteral("measurement picks and small mouse drags preserve the full camera state"));
        // The count and the image are taken while the measurement is still active, before
        // cancelMeasure().
        record.check(view->measurePoints.size() == 2, QStringLiteral("vertical height records two actual LiDAR points"));
        view->grabFramebuffer().save(out.filePath(QStringLiteral("measurement_endpoints.png")));
        view->cancelMeasure();
    }

    sendMouse(*view, QEvent::MouseButtonPress, QPointF(200, 150), Qt::RightButton, Qt::RightButton);
    sendMouse(*view, QEvent::MouseMove, QPointF(260, 190), Qt::NoButton, Qt::RightButton);
    // Taken with the right button still down, because the pivot is expected to move on release.
    // panDragging is read in the same state.
    const CameraView a = view->cameraState();
    record.check(view->panDragging, QStringLiteral("right-drag shows a fixed viewport-center cross"));
    view->grabFramebuffer().save(out.filePath(QStringLiteral("center_cross_pan.png")));

    sendMouse(*view, QEvent::MouseButtonRelease, QPointF(260, 190), Qt::RightButton, Qt::NoButton);
    const CameraView b = view->cameraState();
    // Release may change the pivot only if the pan and zoom make up for it, so the full matrices
    // are compared instead of the separate fields. The 1e-5 tolerance absorbs float rounding over
    // the 16 entries.
    const QMatrix4x4 ma = cameraMatrix(frame, a);
    const QMatrix4x4 mb = cameraMatrix(frame, b);
    bool sameMatrix = true;
    for (int i = 0; i < 16; ++i)
        sameMatrix = sameMatrix && std::abs(double(ma.constData()[i]) - double(mb.constData()[i])) < 1e-5;
    // The pivot must also have moved in x or y; otherwise an unchanged camera would pass the
    // matrix comparison trivially.
    record.check(sameMatrix && (a.pivotX != b.pivotX || a.pivotY != b.pivotY),
                 QStringLiteral("right-drag release relocates rotation center without a scene jump"));

    const QVector4D pivot(float((b.pivotX - frame.cx) / frame.s), float((b.pivotY - frame.cy) / frame.s),
                          float((b.pivotZ - frame.cz) / frame.s), 1.0f);
    // Eye-space x = y = 0 is the viewing axis, which projects to the viewport centre. Since the
    // pivot maps to px + panX, a pivot at px = 0.2 needs panX = -0.2.
    const QVector4D onAxis = mb * pivot;
    record.check(std::abs(onAxis.x()) < 1e-5f && std::abs(onAxis.y()) < 1e-5f,
                 QStringLiteral("new rotation center projects onto the fixed center cross"));

    sendMouse(*view, QEvent::MouseButtonPress, QPointF(400, 220), Qt::LeftButton, Qt::LeftButton);
    sendMouse(*view, QEvent::MouseMove, QPointF(440, 240), Qt::NoButton, Qt::LeftButton);
    sendMouse(*view, QEvent::MouseButtonRelease, QPointF(440, 240), Qt::LeftButton, Qt::NoButton);
    const CameraView d = view->cameraState();
    // The yaw must differ as well, which proves that the 40 pixel drag really rotated the view.
    record.check(samePivot(d, b) && d.yaw != b.yaw,
                 QStringLiteral("ordinary rotation keeps the chosen world-space pivot fixed"));

    sendMouse(*view, QEvent::MouseButtonPress, QPointF(400, 220), Qt::RightButton, Qt::RightButton, Qt::ShiftModifier);
    sendMouse(*view, QEvent::MouseMove, QPointF(440, 240), Qt::NoButton, Qt::RightButton, Qt::ShiftModifier);
    const CameraView e = view->cameraState();
    // Read before the release below, since a release is where relocation takes place.
    record.check(samePivot(e, d) && view->panDragging,
                 QStringLiteral("right drag with Shift also keeps the pivot fixed until release"));
    sendMouse(*view, QEvent::MouseButtonRelease, QPointF(440, 240), Qt::RightButton, Qt::NoButton, Qt::ShiftModifier);
    // Puts back the camera from before the rotation and the Shift drag, so later groups start from
    // b.
    view->setCameraState(b, false);
}

void tarvikUiRegressionWindowLayoutGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QRect noted = notedSplitterGeometry();
    QWidget* flow = window.findChild<QWidget*>(QStringLiteral("TarvikFlowPopup"));
    // Set before showWorkflowEditor(), so the popup is already marked when it is first shown.
    if (flow)
        flow->setAttribute(Qt::WA_DontShowOnScreen, true);
    window.showWorkflowEditor();
    processEventsOnce();
    // A floating dock is also a window, so the cast is needed to rule one out.
    record.check(flow && flow->isWindow() && !flow->isModal() && !qobject_cast<QDockWidget*>(flow),
                 QStringLiteral("TarvikFlow is a modeless popup, not a dock"));

    if (flow) {
        flow->move(10, 10);
        flow->resize(800, 500);
    }
    processEventsOnce();
    record.check(flow && splitterGeometry(window) == noted,
                 QStringLiteral("moving and resizing TarvikFlow cannot displace the viewer"));
    record.check(flow && flow->windowFlags().testFlag(Qt::WindowMaximizeButtonHint),
                 QStringLiteral("TarvikFlow exposes the native maximize button"));

    if (flow)
        flow->showMaximized();
    processEventsOnce();
    record.check(flow && flow->isMaximized() && splitterGeometry(window) == noted,
                 QStringLiteral("TarvikFlow maximizes independently of the main workspace"));
    if (flow)
        flow->showNormal();
    processEventsOnce();
    // The limit of 640 lies below the 800 requested earlier, leaving room for the window system to
    // adjust the restored size.
    record.check(flow && !flow->isMaximized() && flow->width() >= 640,
                 QStringLiteral("TarvikFlow restores to a resizable popup"));

    // The popup is searched and shown again further down, so close() must hide it and not delete
    // it.
    if (flow)
        flow->close();
    processEventsOnce();
    auto* tools = flow ? flow->findChild<QSplitter*>(QStringLiteral("TarvikFlowToolsSplitter")) : nullptr;
    record.check(tools && tools->count() > 0 && tools->widget(0)->maximumWidth() > 500,
                 QStringLiteral("TarvikFlow Tools pane has no restrictive width cap"));
    if (tools) {
        flow->show();
        // Sizes are set with the popup shown, so the splitter has a real width to share out. It
        // scales 420 and 360 to fit, and the limit of 350 allows for the handle and margins.
        tools->setSizes({420, 360});
        processEventsOnce();
        record.check(tools->count() > 0 && tools->widget(0)->width() >= 350,
                     QStringLiteral("TarvikFlow Tools divider expands the tool names pane"));
        flow->close();
    }

    QSplitter* central = window.viewSplitter;
    // handle(1) is the divider between the first and second panes, and the count test guards its
    // use. A visible cloud panel, a hidden map panel and a disabled handle together leave nothing
    // to drag.
    record.check(central && central->geometry() == noted && window.cloudPanel && window.cloudPanel->isVisible() &&
                     window.mapPanel && !window.mapPanel->isVisible() && central->count() > 1 &&
                     central->handle(1) && !central->handle(1)->isEnabled(),
                 QStringLiteral("3D-only workspace has no movable empty splitter region"));

    auto* console = window.findChild<QDockWidget*>(QStringLiteral("ConsoleDock"));
    auto* profile = window.findChild<QDockWidget*>(QStringLiteral("ProfileDock"));
    record.check(console && profile && console->allowedAreas() == Qt::BottomDockWidgetArea &&
                     profile->allowedAreas() == Qt::NoDockWidgetArea,
                 QStringLiteral("auxiliary panels cannot dock above the 3D workspace"));

    auto* catalog = window.findChild<QWidget*>(QStringLiteral("CatalogWindow"));
    record.check(catalog && catalog->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) &&
                     catalog->maximumWidth() == kNoWidthCap,
                 QStringLiteral("Catalog has an enabled native maximize/restore control"));
    record.check(profile && profile->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) &&
                     profile->maximumWidth() == kNoWidthCap,
                 QStringLiteral("Profile has an enabled native maximize/restore control"));
    // X11 has no native window styles to read: the frame is resizable when
    // the window manager is told neither a fixed size nor a missing maximise
    // control.
    record.check(profile && profile->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) &&
                     profile->minimumSize() != profile->maximumSize(),
                 QStringLiteral("Profile native Windows frame is maximizable and resizable"));
    QWidget* assistant = window.assistantWindow;
    record.check(assistant && assistant->windowFlags().testFlag(Qt::WindowMinimizeButtonHint) &&
                     assistant->windowFlags().testFlag(Qt::WindowMaximizeButtonHint),
                 QStringLiteral("TarvikAI exposes the same native minimize/maximize controls as the main window"));

    auto* methods = flow ? flow->findChild<QComboBox*>(QStringLiteral("tarvikFlowTreeMethod")) : nullptr;
    const bool plugin = TreePluginManager::instance().isInstalled(QString::fromLatin1(kAms3dV2PluginId));
    // The expected count follows the installation state, 9 with the plug-in and 8 without, so the
    // check holds on either kind of machine. Adding a built-in method means raising both numbers.
    record.check(methods && methods->count() == (plugin ? 9 : 8),
                 QStringLiteral("TarvikFlow tree methods reflect currently installed plugins only"));

    // Grabbed before hide(), which ends the shown state begun by the camera group.
    window.grab().save(QDir(folder).filePath(QStringLiteral("fixed_workspace.png")));
    window.hide();
}

} // namespace tarvik
